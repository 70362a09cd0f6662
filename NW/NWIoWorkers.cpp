/*
 * Starts a completion port and its worker threads, capped at kMaxWorkers, and stops them by
 * posting one empty completion per started worker, joining them all, then deleting the port.
 */
#include "NW/NWIoWorkers.h"

#include <algorithm>
#include <cstdlib>

#include "NW/NWLogger.h"

namespace NW {

void NWIoWorkers::Start(bool sockets, NWThread::Procedure entry, void* argument,
                        const char* source, const char* where)
{
    m_port = new plat::CompletionPort(sockets);
    int n = std::min(plat::CompletionPort::DefaultWorkerCount(), kMaxWorkers);
    for (int i = 0; i < n; ++i) {
        try {
            NWThread* t = new NWThread(entry, argument, plat::kPriorityAboveNormal);
            t->Start();
            // Counted only after Start returns, so Stop wakes and joins only threads that started.
            m_workers[m_count++] = t;
        } catch (...) {
            NWLogFatal(source, __LINE__, where, "%s", "couldn't start a worker thread");
            exit(1);
        }
    }
}

void NWIoWorkers::Stop()
{
    for (int i = 0; i < m_count; ++i)
        m_port->PostEmpty();
    for (int i = 0; i < m_count; ++i)
        m_workers[i]->Join();
    delete m_port;
    m_port = nullptr;
}

}  // namespace NW
