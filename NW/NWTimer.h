#pragma once
// Timers and time. One timer manager serves a runtime with a single dispatcher thread that keeps the
// scheduled timers in a binary heap by due time, sleeps until the earliest one and sends timer events to
// the timers' tasks. Timers run on a monotonic clock: a wall-clock step backwards must not stall pings,
// time-outs or the rate limiter. Wall time (file time since 1601) is kept for dates only.
#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "NW/NWBuffer.h"  // NWMagic
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWTask.h"
#include "platform/Sync.h"

namespace NW {

// A point in time in 100-nanosecond units; 0 (the epoch) means no time. Wall times count from
// 1601-01-01 UTC; timer times count on the timer manager's monotonic clock.
typedef uint64_t NWTime;
// A span of time in 100-nanosecond units.
typedef uint64_t NWInterval;

// ---- time functions ----

// Wall clock: the current file time (100 ns units since 1601-01-01 UTC). Always 0.
uint32_t nw_time_now(NWTime* out);
// Monotonic clock in 100 ns units; never the epoch. Always 0.
uint32_t nw_time_monotonic(NWTime* out);
// time + interval; 41 ("out of range") when the sum overflows.
uint32_t nw_time_add(NWTime time, NWInterval interval, NWTime* out);
// -1, 0 or 1.
int nw_time_compare(NWTime a, NWTime b);
inline void nw_time_settoepoch(NWTime* time) { *time = 0; }
inline bool nw_time_isepoch(NWTime time) { return time == 0; }
// seconds * 10,000,000 + ceil(nanoseconds / 100).
void nw_interval_set(NWInterval* out, uint32_t seconds, uint32_t nanoseconds);
inline bool nw_interval_iszero(NWInterval interval) { return interval == 0; }
// Seconds since 1970 of a wall time (32-bit).
uint32_t nw_time_seconds(NWTime time);
// Wall-clock microseconds since 1970-01-01 UTC.
uint64_t nw_time_microseconds();
// Monotonic clock split into seconds and microseconds.
void nw_time_monotonic_get(uint32_t* seconds, uint32_t* microseconds);
// Monotonic milliseconds, 32-bit (wraps).
uint32_t nw_time_milliseconds();

class NWCondition;
// Waits on the condition (its lock held) until signalled or until the monotonic time `until`; a time
// already past waits 0. 2 ("timed out") when the time passed, else 0.
uint32_t nw_cond_waituntil(NWCondition* condition, NWTime until);

// The clock a timer manager schedules on. The default is the monotonic clock; tests inject a manual
// one and call NWTimerMgr::Wake after moving it.
class NWTimerClock {
public:
    virtual ~NWTimerClock() = default;
    // Current time in 100 ns units; never the epoch.
    virtual NWTime Now() = 0;
    // A clock that moves only when told: the dispatcher then waits for Wake instead of a deadline.
    virtual bool IsManual() const { return false; }
};

class NWManualClock : public NWTimerClock {
public:
    explicit NWManualClock(NWTime start = 10000000) : m_now(start) {}
    NWTime Now() override { return m_now.load(); }
    bool IsManual() const override { return true; }
    void Set(NWTime now) { m_now.store(now); }
    void Advance(NWInterval interval) { m_now.fetch_add(interval); }

private:
    std::atomic<NWTime> m_now;
};

// ---- the heap ----

// A 1-based binary heap of pointers; index 0 is never used.
class NWHeap : public NWMagic {
    NW_FIXED_ALLOC(NWHeap, "NWHeap", 100)

public:
    // True when a must lie above b.
    typedef bool (*HigherFn)(void* a, void* b);
    // Told every element's new index as it moves.
    typedef void (*IndexFn)(void* element, uint32_t index);

    NWHeap();
    ~NWHeap() override;
    NWHeap(const NWHeap&) = delete;
    NWHeap& operator=(const NWHeap&) = delete;

    // growth 0 means 1024 elements at a time. 0, or 1 when out of memory.
    uint32_t Init(HigherFn higher, IndexFn indexChanged, uint32_t growth);
    // 1 when out of memory, else 0.
    uint32_t Insert(void* element);
    void Delete(uint32_t index);
    // The element at index moved up (higher priority) or down.
    void Increased(uint32_t index);
    void Decreased(uint32_t index);
    // The element, or null when index is past the last one (or 0).
    void* Element(uint32_t index) const;
    uint32_t GetCount() const { return m_last; }

private:
    void SiftUp(uint32_t i, void* element);
    void SiftDown(uint32_t i, void* element);

    uint32_t m_capacity;
    uint32_t m_growth;
    uint32_t m_last;
    void** m_array;
    HigherFn m_higher;
    IndexFn m_indexChanged;
};

// ---- timers ----

class NWTimer;
class NWTimerMgr;

enum : uint32_t {
    NW_TIMER_TICKER = 0,
    NW_TIMER_ONCE = 1,
    NW_TIMER_LIMITED = 2,
    NW_TIMER_INACTIVE = 3,
};

// Timer event types.
enum : uint32_t {
    NW_TIMEREVENT_TICK = 0x10001,  // a ticker's (or a limited timer's) interval elapsed
    NW_TIMEREVENT_IDLE = 0x10002,  // a once timer's idle time elapsed before its expiry
    NW_TIMEREVENT_LIFE = 0x10003,  // the expiry of a once or limited timer was reached
    NW_TIMEREVENT_FIRST = 0x10000,
    NW_TIMEREVENT_LAST = 0x1FFFF,
};

// Sent to the timer's task; sender = the timer. The action frees it.
class NWTimerEvent : public NWTaskEvent {
    NW_FIXED_ALLOC(NWTimerEvent, "NWTimerEvent", 100)

public:
    NWTimerEvent(NWTimer* timer, uint32_t type, NWTaskAction action, void* argument, NWTime due)
        : NWTaskEvent(timer, type, action, argument), due(due) {}

    NWTimer* GetTimer() const { return static_cast<NWTimer*>(sender); }

    NWTime due;  // the timer's due time when it fired, on the manager's clock
};

// A timer. Take it with new, set it up with Create, give it back with Detach (never delete it).
// Times given to a timer (expiry) are on its manager's clock: compute them from NWTimerMgr::Now.
class NWTimer : public NWNodeList::Node, public NWMagic {
    NW_FIXED_ALLOC(NWTimer, "NWTimer", 100)

public:
    NWTimer();
    ~NWTimer() override;
    NWTimer(const NWTimer&) = delete;
    NWTimer& operator=(const NWTimer&) = delete;

    // type: NW_TIMER_*; a null expiry or interval means epoch / zero. Attaches the task. Returns 0, or the
    // scheduling failure (41 due time out of range, 1 out of memory), in which case the task reference is
    // dropped again and the caller deletes the timer.
    uint32_t Create(NWTimerMgr* manager, uint32_t type, const NWTime* expiry, const NWInterval* interval,
                    NWTask* task, NWTaskAction action, void* argument);
    // New type, expiry and interval; with purge set, this timer's events still queued on the task are
    // removed first. An inactive type deschedules the timer.
    uint32_t Reset(uint32_t type, const NWTime* expiry, const NWInterval* interval, bool purge);

    void Attach(NWTimer** out);
    // Drops the reference in *timer and nulls it; the last one purges the timer's queued events,
    // deschedules it, drops its task and frees it.
    static void Detach(NWTimer** timer);

    NWTimerMgr* GetManager() const { return m_manager; }
    NWTask* GetTask() const { return m_task; }
    uint32_t GetType();

private:
    friend class NWTimerMgr;

    NWTimerMgr* m_manager;
    plat::CriticalSection m_lock;
    int32_t m_refCount;
    NWTime m_idle;
    uint32_t m_type;
    NWTime m_expiry;
    NWInterval m_interval;
    NWTask* m_task;
    NWTaskAction m_action;
    void* m_argument;
    uint32_t m_heapIndex;
    NWTime m_due;
};

class NWTimerMgr : public NWMagic {
    NW_FIXED_ALLOC(NWTimerMgr, "NWTimerMgr", 10)

public:
    // A late dispatcher (its due time this far behind) is woken by the next schedule.
    static constexpr NWInterval kWatchdog = 15ull * 10000000ull;

    // Makes a manager and starts its dispatcher thread. clock null = the monotonic clock; an injected
    // clock must outlive the manager. 0; 1 when out of memory; 34 when the thread cannot be had.
    static uint32_t Create(NWTimerMgr** out, NWTimerClock* clock = nullptr);
    // Stops and joins the dispatcher, deletes the manager and nulls *manager. Timers still alive must
    // have been detached first.
    static void Destroy(NWTimerMgr** manager);

    // Current time on this manager's clock.
    NWTime Now();
    // Makes the dispatcher look at the clock again (after a manual clock moved) and waits until it has
    // finished one full pass over the heap, so every timer due by then has had its event sent.
    void Wake();

    uint32_t GetScheduledCount();

private:
    friend class NWTimer;

    NWTimerMgr();
    ~NWTimerMgr() override;

    static void _Dispatch(void* argument);
    void Dispatch();
    uint32_t ScheduleLocked(NWTimer* timer, NWTime now, bool signal);
    void DescheduleLocked(NWTimer* timer);
    // Under the manager lock: send one timer event for the timer.
    void PostLocked(NWTimer* timer, uint32_t type);
    static bool EarlierDue(void* a, void* b);
    static void IndexChanged(void* element, uint32_t index);

    plat::CriticalSection m_lock;
    bool m_done;
    TNodeList<NWTimer> m_timers;
    uint32_t m_scheduled;
    NWTime m_due;
    std::condition_variable_any m_wakeup;
    NWThread* m_thread;
    NWHeap m_heap;
    NWTimerClock* m_clock;
    // Completed dispatcher passes, for Wake.
    uint64_t m_passes;
    std::condition_variable_any m_passDone;
};

}  // namespace NW
