#pragma once
// The rate limiter shares a byte budget per direction (0 and 1, as the connection code assigns them)
// among the registered objects, one per connection. Every tick (a quarter second) it hands each object
// its share as credit and resumes objects that were blocked waiting for credit or for a blocking time.
// Connections spend their credit themselves.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"
#include "platform/Sync.h"

namespace NW {

class NWRateLimiter;

class NWRateLimiterObject {
public:
    static constexpr int kDirections = 2;

    NWRateLimiterObject();
    virtual ~NWRateLimiterObject();
    NWRateLimiterObject(const NWRateLimiterObject&) = delete;
    NWRateLimiterObject& operator=(const NWRateLimiterObject&) = delete;

    // Called on the limiter's task (its lock held) when a blocked direction may go on. Must not call
    // back into the limiter.
    virtual void Resume(int direction) {}

    // Blocks (or not) the direction until its credit reaches needed bytes.
    void SetCredit(int direction, uint32_t needed, bool blocked);
    // Blocks (or not) the direction for ceil(ms / 250) ticks.
    void SetBlockTime(int direction, uint32_t milliseconds, bool block);
    // Stores the owner's mode; answers the old one.
    uint32_t SetMode(uint32_t mode);
    uint32_t GetMode() const { return m_mode.load(); }

    // Credit in bytes; -1 while none has been assigned.
    int64_t GetCredit(int direction);
    // Spends bytes of credit (none assigned: nothing to spend from); answers the credit left.
    int64_t Consume(int direction, int64_t bytes);
    bool IsBlocked(int direction) const { return m_blocked[direction].load() != 0; }

private:
    friend class NWRateLimiter;

    // Guards the credit and the blocking state below it: owners set them on their own threads while
    // the tick reads and counts them down on the limiter's task.
    plat::CriticalSection m_lock;
    std::atomic<uint32_t> m_mode;
    std::atomic<uint32_t> m_blocked[kDirections];
    int64_t m_credit[kDirections];
    uint64_t m_needed[kDirections];
    uint32_t m_timeBlocked[kDirections];
    uint32_t m_blockTicks[kDirections];
};

class NWRateLimiter {
    NW_FIXED_ALLOC(NWRateLimiter, "NWRateLimiter", 2)

public:
    static constexpr uint32_t kTickMilliseconds = 250;
    static constexpr uint64_t kUnlimited = 0xFFFFFFFFull;

    NWRateLimiter();
    ~NWRateLimiter();
    NWRateLimiter(const NWRateLimiter&) = delete;
    NWRateLimiter& operator=(const NWRateLimiter&) = delete;

    // Makes the limiter's task and its ticker. 0; 1 when no task can be had; the task's error when it
    // cannot join the manager; 34 when the ticker cannot be made.
    // The ticker runs every tickMilliseconds; the arithmetic assumes the quarter second.
    uint32_t Start(NWTaskMgr* taskManager, NWTimerMgr* timerManager, uint32_t tickMilliseconds = kTickMilliseconds);
    // Stops the ticker, lets the task end (a tick that is running finishes first) and waits for it.
    void Shutdown();
    // Shutdown, delete, null the pointer.
    static void Destroy(NWRateLimiter** limiter);

    void Register(NWRateLimiterObject* object);
    void Unregister(NWRateLimiterObject* object);

    // One tick; the ticker calls it on the limiter's task. Public so that its arithmetic can be driven
    // without waiting for a clock.
    void Tick();

    // Limits in kilobytes per second per direction; nothing in the server changes them from unlimited.
    void Configure(bool enabled, uint32_t burstMode, const uint64_t total[2], const uint64_t perObject[2]);

    uint32_t GetCount();
    int64_t GetReserve(int direction);
    NWTask* GetTask() const { return m_task; }

private:
    struct Budget {
        uint64_t perSecond;  // T
        uint64_t perTick;    // W
        uint64_t cap;        // C
        uint64_t ceiling;    // S
    };

    static void _TickAction(NWTask* task, NWTaskEvent* event);
    static void _ShutdownAction(NWTask* task, NWTaskEvent* event);
    Budget BudgetOf(int direction) const;
    uint32_t BurstFactor() const;
    void TickDirection(int direction);
    void ResumeDirection(int direction);

    plat::CriticalSection m_lock;
    NWTask* m_task;
    NWTimer* m_timer;
    bool m_enabled;
    uint32_t m_burstMode;
    uint64_t m_total[2];
    uint64_t m_perObject[2];
    int64_t m_reserve[2];
    std::vector<NWRateLimiterObject*> m_objects;
    std::vector<NWRateLimiterObject*> m_resume[2];
    std::vector<NWRateLimiterObject*> m_candidates;
    std::vector<NWRateLimiterObject*> m_next;

    std::mutex m_doneLock;
    std::condition_variable m_doneCond;
    bool m_taskDone;
};

}  // namespace NW
