#include "NW/NWBlockingPool.h"

#include <algorithm>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace NW {

NWBlockingPool::NWBlockingPool(uint32_t threads, uint32_t queueLimit)
    : m_threadLimit(std::clamp<uint32_t>(threads, 1, kMaxThreads)), m_queueLimit(queueLimit) {}

NWBlockingPool::~NWBlockingPool() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_exiting = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

uint32_t NWBlockingPool::Submit(Job job, bool followUp) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_exiting)
        return NW_R_SHUTTINGDOWN;
    if (m_queue.size() >= m_queueLimit && !followUp)
        return NW_R_QUEUEFULL;
    // A thread more only when none is idle to take the job: a pool that never sees two at once keeps one.
    if (m_idle <= m_queue.size() && m_threads.size() < m_threadLimit) {
        try {
            m_threads.emplace_back(&NWBlockingPool::Run, this);
        } catch (...) {
            if (m_threads.empty())
                return NW_R_NOTHREADS;
        }
    }
    try {
        m_queue.push_back(std::move(job));
    } catch (...) {
        return NW_R_NOMEMORY;
    }
    guard.unlock();
    m_work.notify_one();
    return 0;
}

void NWBlockingPool::Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        ++m_idle;
        m_work.wait(guard, [this] { return m_exiting || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty())
            return;  // exiting, and nothing left to run
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        guard.unlock();
        // Nothing escapes into the pool's loop: a job that throws is logged and the thread goes on.
        try {
            job();
        } catch (...) {
            NWLogError("NWBlockingPool", __LINE__, "NW::NWBlockingPool::Run", "%s", "Unexpected error occured!");
        }
        job = nullptr;  // what the job held goes before the next one is taken
        guard.lock();
        --m_running;
    }
}

NWBlockingPool* NWBlockingPool::Shared() {
    static NWBlockingPool* pool = new NWBlockingPool(kSharedThreads, kSharedQueueLimit);
    return pool;
}

uint32_t NWBlockingPool::GetThreadCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return uint32_t(m_threads.size());
}

uint32_t NWBlockingPool::GetQueued() {
    std::lock_guard<std::mutex> guard(m_lock);
    return uint32_t(m_queue.size());
}

uint32_t NWBlockingPool::GetRunning() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

}  // namespace NW
