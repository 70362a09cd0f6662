#pragma once
// The blocking pool: the few threads on which work that blocks is done, so that no task turn does it
// (NWTask.h: a turn may run on the socket poller). Whole-file reads (index builds and loads, a file's own
// metadata), file-length lookups and the look-ups of files to play (stat and open) come here. Jobs wait
// in a bounded queue and run first in, first out; a full queue refuses a job at once with 46 ("queue
// full"), which the caller answers as a failure, so a burst of requests never blocks the turn that makes
// them nor starts a thread per request.
// A job answers by posting an event (or telling a reader that posts one); it never waits for a task's
// turn, nor for another job of this pool.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace NW {

class NWBlockingPool {
public:
    typedef std::function<void()> Job;
    // The process-wide pool: enough threads to keep a disk or two busy, and a queue that a burst of
    // first plays fits in.
    static constexpr uint32_t kSharedThreads = 4;
    static constexpr uint32_t kSharedQueueLimit = 256;
    static constexpr uint32_t kMaxThreads = 64;

    // Threads are started as jobs come, up to threads (1 to kMaxThreads); queueLimit jobs may wait.
    NWBlockingPool(uint32_t threads, uint32_t queueLimit);
    // Lets the threads run what is queued, then joins them. Never from one of its own jobs.
    ~NWBlockingPool();
    NWBlockingPool(const NWBlockingPool&) = delete;
    NWBlockingPool& operator=(const NWBlockingPool&) = delete;

    // Queues the job: 0; 46 when queueLimit jobs are waiting already (the job is dropped unrun); 3 when
    // no thread could be started for it; 22 once the pool is being destroyed. A follow-up finishes
    // work the pool took earlier (a lookup told that the index it waits for is ready): it is queued past
    // the limit, which counted that work when it came, so what was taken is always answered.
    uint32_t Submit(Job job, bool followUp = false);

    // The pool shared by the index cache and the servers' length lookups; started on first use, it
    // lives until the process ends.
    static NWBlockingPool* Shared();

    uint32_t GetThreadLimit() const { return m_threadLimit; }
    uint32_t GetQueueLimit() const { return m_queueLimit; }
    // Threads started so far, jobs waiting, jobs running (tests and diagnostics).
    uint32_t GetThreadCount();
    uint32_t GetQueued();
    uint32_t GetRunning();

private:
    void Run();

    const uint32_t m_threadLimit;
    const uint32_t m_queueLimit;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::deque<Job> m_queue;
    std::vector<std::thread> m_threads;
    uint32_t m_idle = 0;
    uint32_t m_running = 0;
    bool m_exiting = false;
};

}  // namespace NW
