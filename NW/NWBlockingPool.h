#pragma once
// The blocking pool: the few threads on which work that blocks is done, so that no task turn does it
// (NWTask.h: a turn may run on the socket poller). Whole-file reads (index builds and loads, a file's own
// metadata), file-length lookups and the look-ups of files to play (stat and open) come here. Jobs wait
// in a bounded queue and run first in, first out, look-ups (jobs of owners) before whole-file work that
// waits; a full queue refuses a job at once with 46 ("queue
// full"), which the caller answers as a failure, so a burst of requests never blocks the turn that makes
// them nor starts a thread per request. Work bounded by its caller (the file look-ups of plays, which
// are shared per file and limited per folder) comes as a follow-up and is not refused.
// A job answers by posting an event (or telling a reader that posts one); it never waits for a task's
// turn, nor for another job of this pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace NW {

class NWBlockingPool {
public:
    typedef std::function<void()> Job;
    // Whom a job works for, by name (a client, a file): at most kOwnerThreads jobs of one owner run at
    // a time and at most kOwnerJobs are taken (waiting or running), so that one client or one file whose
    // open does not return holds a bounded share of the pool; the jobs of others go past those waiting
    // on such an owner. Empty names count for nobody.
    struct Owners {
        std::string names[2];
    };
    static constexpr uint32_t kOwnerThreads = 2;
    static constexpr uint32_t kOwnerJobs = 16;
    // The process-wide pool: enough threads to keep a disk or two busy, and a queue that a burst of
    // first plays fits in. A job of owners (a look-up: a stat, an open) that has run for kSharedStallMs
    // no longer counts against its threads (on a mount that stopped answering it may never return): the
    // pool starts another for the work waiting, up to kMaxThreads in all. Jobs of nobody (index builds,
    // trims) always count.
    static constexpr uint32_t kSharedThreads = 4;
    static constexpr uint32_t kSharedQueueLimit = 256;
    static constexpr uint32_t kSharedStallMs = 500;
    static constexpr uint32_t kMaxThreads = 64;
    // A thread started past the pool's count (beside stalled jobs) that has had nothing to do for this
    // long ends: once hung calls return, the pool gives their threads back.
    static constexpr uint32_t kSharedIdleMs = 10000;

    // Threads are started as jobs come, up to threads (1 to kMaxThreads); queueLimit jobs may wait.
    // stallMs: how long a job of owners runs before its thread no longer counts (0: always counts).
    // idleMs: how long a thread beyond threads waits for work before it ends (0: never ends).
    NWBlockingPool(uint32_t threads, uint32_t queueLimit, uint32_t stallMs = 0, uint32_t idleMs = 0);
    // Lets the threads run what is queued, then joins them. Never from one of its own jobs.
    ~NWBlockingPool();
    NWBlockingPool(const NWBlockingPool&) = delete;
    NWBlockingPool& operator=(const NWBlockingPool&) = delete;

    // Queues the job: 0; 46 when queueLimit jobs that came under the limit are waiting already, or an
    // owner has kOwnerJobs (the job is dropped unrun); 3 when no thread could be started for it; 22 once
    // the pool is being destroyed. A follow-up finishes work the pool or its caller took and bounded
    // earlier (a look-up's index load, a play's shared look-up): it is queued past the limits and does
    // not count against them, so what was taken is always answered.
    uint32_t Submit(Job job, bool followUp = false);
    uint32_t Submit(Job job, const Owners& owners, bool followUp = false);

    // The pool shared by the index cache and the servers' length lookups; started on first use, it
    // lives until the process ends.
    static NWBlockingPool* Shared();

    uint32_t GetThreadLimit() const { return m_threadLimit; }
    uint32_t GetQueueLimit() const { return m_queueLimit; }
    // Threads there now, jobs waiting, jobs running (tests and diagnostics).
    uint32_t GetThreadCount();
    uint32_t GetQueued();
    uint32_t GetRunning();

private:
    typedef std::chrono::steady_clock Clock;
    struct Entry {
        Job job;
        Owners owners;
        bool limited = false;  // came under the queue limit
    };
    struct Slot {
        std::thread thread;
        Clock::time_point started;  // when its job began; the epoch when idle
        bool live = false;
    };
    struct OwnerCount {
        uint32_t running = 0;
        uint32_t taken = 0;
    };
    void Run(size_t slot);
    void Watch();
    // Under m_lock.
    bool _Runnable(const Entry& entry) const;
    static bool _Owned(const Entry& entry);
    size_t _RunnableCount() const;
    uint32_t _ThreadsAllowed(Clock::time_point now) const;
    bool _StartThread();
    void _Count(const Owners& owners, int running, int taken);

    const uint32_t m_threadLimit;
    const uint32_t m_queueLimit;
    const uint32_t m_stallMs;
    const uint32_t m_idleMs;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_watchWake;
    std::deque<Entry> m_queue;
    std::vector<Slot> m_slots;  // a slot whose thread has ended is taken again by the next one
    std::unordered_map<std::string, OwnerCount> m_owners;
    std::thread m_watcher;
    uint32_t m_live = 0;
    uint32_t m_idle = 0;
    uint32_t m_limited = 0;  // queued jobs that came under the limit
    uint32_t m_running = 0;
    bool m_exiting = false;
};

}  // namespace NW
