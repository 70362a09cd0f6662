#pragma once
// The completion port of an I/O manager (sockets or files) and the worker threads that serve it: both
// managers start and stop them the same way.
#include "NW/NWThread.h"
#include "platform/CompletionPort.h"

namespace NW {

class NWIoWorkers {
public:
    static constexpr int kMaxWorkers = 20;

    NWIoWorkers() = default;
    NWIoWorkers(const NWIoWorkers&) = delete;
    NWIoWorkers& operator=(const NWIoWorkers&) = delete;

    // Makes the port, then min(processors + 1, 20) workers above normal priority, each running
    // entry(argument) (Port() is set before the first starts). A worker that cannot start is fatal: the
    // process exits after logging it under source and where.
    void Start(bool sockets, NWThread::Procedure entry, void* argument, const char* source,
                                const char* where);
    // Wakes every worker with an empty completion, joins them and deletes the port.
    void Stop();

    plat::CompletionPort* Port() const { return m_port; }
    int Count() const { return m_count; }

private:
    plat::CompletionPort* m_port = nullptr;
    int m_count = 0;
    NWThread* m_workers[kMaxWorkers] = {};
};

}  // namespace NW
