#include "NW/NWBlockingPool.h"

#include <algorithm>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace NW {

NWBlockingPool::NWBlockingPool(uint32_t threads, uint32_t queueLimit, uint32_t stallMs, uint32_t idleMs)
    : m_threadLimit(std::clamp<uint32_t>(threads, 1, kMaxThreads)), m_queueLimit(queueLimit), m_stallMs(stallMs),
      m_idleMs(idleMs) {}

NWBlockingPool::~NWBlockingPool() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_exiting = true;
    }
    m_work.notify_all();
    m_watchWake.notify_all();
    for (Slot& slot : m_slots)
        if (slot.thread.joinable())
            slot.thread.join();
    if (m_watcher.joinable())
        m_watcher.join();
}

uint32_t NWBlockingPool::Submit(Job job, bool followUp) { return Submit(std::move(job), Owners(), followUp); }

uint32_t NWBlockingPool::Submit(Job job, const Owners& owners, bool followUp) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_exiting)
        return NW_R_SHUTTINGDOWN;
    if (!followUp) {
        if (m_limited >= m_queueLimit)
            return NW_R_QUEUEFULL;
        for (const std::string& name : owners.names) {
            auto it = name.empty() ? m_owners.end() : m_owners.find(name);
            if (it != m_owners.end() && it->second.taken >= kOwnerJobs)
                return NW_R_QUEUEFULL;
        }
    }
    try {
        for (const std::string& name : owners.names)
            if (!name.empty())
                m_owners.try_emplace(name);
        m_queue.push_back(Entry{std::move(job), owners, !followUp});
    } catch (...) {
        for (const std::string& name : owners.names) {
            auto it = name.empty() ? m_owners.end() : m_owners.find(name);
            if (it != m_owners.end() && it->second.taken == 0)
                m_owners.erase(it);
        }
        return NW_R_NOMEMORY;
    }
    _Count(owners, 0, 1);  // no allocation left: the names are in
    m_limited += followUp ? 0 : 1;
    // A thread more only when none is idle to take the job: a pool that never sees two at once keeps one.
    const size_t runnable = _RunnableCount();
    bool backlog = false;
    if (m_idle < runnable) {
        if (m_live < _ThreadsAllowed(Clock::now())) {
            if (!_StartThread() && m_live == 0) {
                _Count(m_queue.back().owners, 0, -1);
                m_limited -= followUp ? 0 : 1;
                m_queue.pop_back();
                return NW_R_NOTHREADS;
            }
        } else {
            backlog = m_stallMs != 0;
        }
    }
    if (backlog && !m_watcher.joinable()) {
        try {
            m_watcher = std::thread(&NWBlockingPool::Watch, this);
        } catch (...) {
        }
    }
    guard.unlock();
    m_work.notify_one();
    if (backlog)
        m_watchWake.notify_one();
    return 0;
}

bool NWBlockingPool::_Runnable(const Entry& entry) const {
    for (const std::string& name : entry.owners.names) {
        if (name.empty())
            continue;
        auto it = m_owners.find(name);
        if (it != m_owners.end() && it->second.running >= kOwnerThreads)
            return false;
    }
    return true;
}

bool NWBlockingPool::_Owned(const Entry& entry) {
    return !entry.owners.names[0].empty() || !entry.owners.names[1].empty();
}

size_t NWBlockingPool::_RunnableCount() const {
    if (m_owners.empty())
        return m_queue.size();
    size_t n = 0;
    for (const Entry& entry : m_queue)
        n += _Runnable(entry) ? 1 : 0;
    return n;
}

uint32_t NWBlockingPool::_ThreadsAllowed(Clock::time_point now) const {
    if (m_stallMs == 0)
        return m_threadLimit;
    // Jobs of owners that have run past the stall time hold their threads, maybe for good: they do not
    // count.
    const Clock::time_point stalledBefore = now - std::chrono::milliseconds(m_stallMs);
    uint32_t stalled = 0;
    for (const Slot& slot : m_slots)
        stalled += slot.live && slot.started != Clock::time_point() && slot.started < stalledBefore ? 1 : 0;
    return std::min(m_threadLimit + stalled, kMaxThreads);
}

bool NWBlockingPool::_StartThread() {
    size_t slot = 0;
    while (slot < m_slots.size() && m_slots[slot].live)
        ++slot;
    try {
        if (slot == m_slots.size())
            m_slots.emplace_back();
        Slot& s = m_slots[slot];
        // A thread that ended here has left the lock for good: joining it waits for nothing.
        if (s.thread.joinable())
            s.thread.join();
        s.started = Clock::time_point();
        s.thread = std::thread(&NWBlockingPool::Run, this, slot);
        s.live = true;
        ++m_live;
        return true;
    } catch (...) {
        return false;
    }
}

void NWBlockingPool::_Count(const Owners& owners, int running, int taken) {
    for (const std::string& name : owners.names) {
        if (name.empty())
            continue;
        OwnerCount& count = m_owners[name];
        count.running += running;
        count.taken += taken;
        if (count.taken == 0)
            m_owners.erase(name);
    }
}

void NWBlockingPool::Run(size_t slot) {
    std::unique_lock<std::mutex> guard(m_lock);
    auto ready = [this] { return (m_exiting && m_queue.empty()) || _RunnableCount() != 0; };
    for (;;) {
        ++m_idle;
        // A thread beyond the pool's count (started beside stalled jobs) ends once it has been idle a
        // while: the threads hung calls took are given back after those calls return.
        while (!ready()) {
            if (m_idleMs == 0 || m_live <= m_threadLimit) {
                m_work.wait(guard);
                continue;
            }
            if (m_work.wait_for(guard, std::chrono::milliseconds(m_idleMs)) == std::cv_status::timeout &&
                !ready() && m_live > m_threadLimit) {
                --m_idle;
                --m_live;
                m_slots[slot].live = false;
                return;
            }
        }
        --m_idle;
        if (m_queue.empty())
            return;  // exiting, and nothing left to run
        // First in, first out, past the jobs of owners that have all their threads; a look-up (a job of
        // owners: a stat, an open) goes before whole-file work that waits, so that a burst of plays of
        // many files is not looked up one index load at a time.
        auto it = m_queue.begin();
        if (!m_owners.empty()) {
            auto first = m_queue.end();
            for (auto e = m_queue.begin(); e != m_queue.end(); ++e) {
                if (!_Runnable(*e))
                    continue;
                if (first == m_queue.end())
                    first = e;
                if (_Owned(*e)) {
                    first = e;
                    break;
                }
            }
            it = first;
        }
        Entry entry = std::move(*it);
        m_queue.erase(it);
        m_limited -= entry.limited ? 1 : 0;
        _Count(entry.owners, 1, 0);
        ++m_running;
        // Only a look-up of someone's (a stat, an open) is expected to be quick: an index build may take
        // seconds and keeps counting, so that a burst of them never starts more threads.
        const bool owned = _Owned(entry);
        m_slots[slot].started = owned ? Clock::now() : Clock::time_point();
        guard.unlock();
        // Nothing escapes into the pool's loop: a job that throws is logged and the thread goes on.
        try {
            entry.job();
        } catch (...) {
            NWLogError("NWBlockingPool", __LINE__, "NW::NWBlockingPool::Run", "%s", "Unexpected error occured!");
        }
        entry.job = nullptr;  // what the job held goes before the next one is taken
        guard.lock();
        --m_running;
        m_slots[slot].started = Clock::time_point();
        _Count(entry.owners, -1, -1);
        if (owned)
            m_work.notify_all();  // jobs that waited on these owners may go now
    }
}

void NWBlockingPool::Watch() {
    // Starts a thread for work that waits while every thread is held by a job that has stalled.
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_exiting) {
        if (_RunnableCount() <= m_idle) {
            m_watchWake.wait(guard);
            continue;
        }
        m_watchWake.wait_for(guard, std::chrono::milliseconds(m_stallMs));
        if (m_exiting)
            break;
        if (_RunnableCount() > m_idle && m_live < _ThreadsAllowed(Clock::now()) && _StartThread())
            m_work.notify_one();
    }
}

NWBlockingPool* NWBlockingPool::Shared() {
    static NWBlockingPool* pool = new NWBlockingPool(kSharedThreads, kSharedQueueLimit, kSharedStallMs, kSharedIdleMs);
    return pool;
}

uint32_t NWBlockingPool::GetThreadCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_live;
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
