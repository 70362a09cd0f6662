/*
 * Supplies the runtime's time helpers, a 1-based binary heap and the timer machinery built on
 * them. Times are 100-nanosecond counts: wall time comes from the platform wall clock shifted to
 * file time, and monotonic time comes from the platform monotonic clock with one second added so
 * it is never 0. NWHeap keeps the scheduled timers ordered by due time and reports every move
 * through a callback, so each timer knows its own heap index. Timer setup, reset and release take
 * the manager lock, and then the timer lock where one is needed, before touching the heap, which
 * the *Locked methods require to be held. The manager's dispatcher thread holds the same lock for
 * each pass: it sends an NWTimerEvent for every due timer, reschedules tickers, and sleeps until
 * the earliest due time or a notify.
 */
#include "NW/NWTimer.h"

#include <chrono>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWSync.h"
#include "NW/NWThread.h"
#include "platform/Time.h"

namespace NW {

NW_FIXED_ALLOC_REGISTER(NWTimerEvent);
NW_FIXED_ALLOC_REGISTER(NWTimer);
NW_FIXED_ALLOC_REGISTER(NWTimerMgr);
NW_FIXED_ALLOC_REGISTER(NWHeap);

namespace {
// File time of 1970-01-01 00:00:00 UTC.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
// 100 ns units, so 10,000,000 per second.
constexpr uint64_t kUnitsPerSecond = 10000000ull;
// Keeps monotonic times clear of the epoch value, which means "no time".
constexpr uint64_t kMonotonicBase = kUnitsPerSecond;

// The default clock; it keeps IsManual false, so the dispatcher sleeps with a deadline.
class MonotonicClock : public NWTimerClock {
public:
    NWTime Now() override {
        NWTime now;
        nw_time_monotonic(&now);
        return now;
    }
};

// One shared instance for every manager created with a null clock.
MonotonicClock& DefaultClock() {
    static MonotonicClock* clock = new MonotonicClock;  // never destroyed: dispatchers may outlive statics
    return *clock;
}
}  // namespace

// ---- time functions ----

uint32_t nw_time_now(NWTime* out) {
    *out = plat::WallUs() * 10 + kUnixEpochFileTime;
    return 0;
}

// Nanoseconds divided by 100 gives units; adding the one-second base turns a platform reading of 0
// into 10,000,000.
uint32_t nw_time_monotonic(NWTime* out) {
    *out = plat::MonotonicNs() / 100 + kMonotonicBase;
    return 0;
}

// On overflow *out is left untouched and NW_R_RANGE is returned.
uint32_t nw_time_add(NWTime time, NWInterval interval, NWTime* out) {
    NWTime sum;
    if (__builtin_add_overflow(time, interval, &sum))
        return NW_R_RANGE;
    *out = sum;
    return 0;
}

int nw_time_compare(NWTime a, NWTime b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Nanoseconds round up to the next unit: seconds 2 and nanoseconds 150 give 20,000,000 + 2 =
// 20,000,002; 100 ns gives exactly 1 unit.
void nw_interval_set(NWInterval* out, uint32_t seconds, uint32_t nanoseconds) {
    *out = static_cast<uint64_t>(seconds) * kUnitsPerSecond + (static_cast<uint64_t>(nanoseconds) + 99) / 100;
}

// Expects a wall time as made by nw_time_now; the division truncates to whole seconds before the
// cast to 32 bits.
uint32_t nw_time_seconds(NWTime time) {
    return static_cast<uint32_t>((time - kUnixEpochFileTime) / kUnitsPerSecond);
}

uint64_t nw_time_microseconds() { return plat::WallUs(); }

// Reads the platform microsecond clock directly, so it has neither the one-second base nor the
// unit of nw_time_monotonic.
void nw_time_monotonic_get(uint32_t* seconds, uint32_t* microseconds) {
    uint64_t us = plat::MonotonicUs();
    *seconds = static_cast<uint32_t>(us / 1000000);
    *microseconds = static_cast<uint32_t>(us % 1000000);
}

// The 32-bit product wraps after 2^32 ms, about 49.7 days.
uint32_t nw_time_milliseconds() {
    uint32_t seconds, microseconds;
    nw_time_monotonic_get(&seconds, &microseconds);
    return seconds * 1000u + microseconds / 1000u;
}

// until must be on the nw_time_monotonic scale, because the remaining time is measured against it.
uint32_t nw_cond_waituntil(NWCondition* condition, NWTime until) {
    NWTime now;
    nw_time_monotonic(&now);
    NWInterval left = until > now ? until - now : 0;
    uint64_t seconds = left / kUnitsPerSecond;
    // More seconds than TimedWait's 32-bit argument can hold: the wait has no time limit, and its
    // result is always 0.
    if (seconds > 0xFFFFFFFFull) {
        condition->Wait();
        return 0;
    }
    // The remainder is below 10,000,000 units, so times 100 it stays below 10^9 and fits in 32
    // bits.
    uint32_t nanoseconds = static_cast<uint32_t>(left % kUnitsPerSecond) * 100u;
    // The wait counts whole milliseconds and drops the rest: round up so it never ends early.
    nanoseconds = (nanoseconds + 999999u) / 1000000u * 1000000u;
    // Rounding can reach a full second: 9,999,999 units is 999,999,900 ns, which rounds up to
    // 1,000,000,000 and carries into seconds.
    if (nanoseconds >= 1000000000u) {
        ++seconds;
        nanoseconds -= 1000000000u;
    }
    return condition->TimedWait(static_cast<uint32_t>(seconds), nanoseconds) ? 0 : 2;
}

// ---- NWHeap ----

NWHeap::NWHeap()
    : NWMagic(NW_MAGIC_HEAP), m_capacity(0), m_growth(1024), m_last(0), m_array(nullptr), m_higher(nullptr),
      m_indexChanged(nullptr) {}

NWHeap::~NWHeap() { delete[] m_array; }

// Only stores the callbacks; the array is allocated on the first Insert, so this always returns 0.
uint32_t NWHeap::Init(HigherFn higher, IndexFn indexChanged, uint32_t growth) {
    m_higher = higher;
    m_indexChanged = indexChanged;
    m_growth = growth ? growth : 1024;
    return 0;
}

// Slot 0 is unused, so a capacity of 1024 holds indices 1 to 1023, and the 1024th element grows
// the array to 2048. On allocation failure the heap is left unchanged.
uint32_t NWHeap::Insert(void* element) {
    uint32_t index = m_last + 1;
    if (index >= m_capacity) {
        uint32_t capacity = m_capacity + m_growth;
        void** array = new (std::nothrow) void*[capacity]();
        if (!array)
            return NW_R_NOMEMORY;
        // The new array is value-initialised, so the slots past m_last start out null.
        for (uint32_t i = 1; i <= m_last; ++i)
            array[i] = m_array[i];
        delete[] m_array;
        m_array = array;
        m_capacity = capacity;
    }
    m_last = index;
    SiftUp(index, element);
    return 0;
}

// The last element fills the hole. It may belong above the removed one or below it, so it is
// compared with the removed element to choose the sift direction. The removed element's index is
// not reported.
void NWHeap::Delete(uint32_t index) {
    if (index == 0 || index > m_last)
        return;
    if (index == m_last) {
        m_array[m_last--] = nullptr;
        return;
    }
    void* removed = m_array[index];
    void* last = m_array[m_last];
    m_array[m_last--] = nullptr;
    if (m_higher(last, removed))
        SiftUp(index, last);
    else
        SiftDown(index, last);
}

// The caller has already changed the element's key; these calls restore the order from its slot.
void NWHeap::Increased(uint32_t index) {
    if (index >= 1 && index <= m_last)
        SiftUp(index, m_array[index]);
}

void NWHeap::Decreased(uint32_t index) {
    if (index >= 1 && index <= m_last)
        SiftDown(index, m_array[index]);
}

void* NWHeap::Element(uint32_t index) const {
    if (index == 0 || index > m_last)
        return nullptr;
    return m_array[index];
}

// Moves ancestors down into the hole instead of swapping, and writes the element once at the end.
// Every move is reported, so each element's stored index stays current.
void NWHeap::SiftUp(uint32_t i, void* element) {
    while (i > 1 && m_higher(element, m_array[i / 2])) {
        m_array[i] = m_array[i / 2];
        m_indexChanged(m_array[i], i);
        i /= 2;
    }
    m_array[i] = element;
    m_indexChanged(element, i);
}

// Runs while i has a child. With m_last 5, index 2 has children 4 and 5, and index 3 has none
// because 3 > 5/2. On a tie the element keeps moving down.
void NWHeap::SiftDown(uint32_t i, void* element) {
    while (i <= m_last / 2) {
        uint32_t j = 2 * i;
        if (j < m_last && m_higher(m_array[j + 1], m_array[j]))
            ++j;
        if (m_higher(element, m_array[j]))
            break;
        m_array[i] = m_array[j];
        m_indexChanged(m_array[i], i);
        i = j;
    }
    m_array[i] = element;
    m_indexChanged(element, i);
}

// ---- NWTimer ----

NWTimer::NWTimer()
    : NWMagic(NW_MAGIC_TIMER), m_manager(nullptr), m_refCount(0), m_idle(0), m_type(NW_TIMER_INACTIVE), m_expiry(0),
      m_interval(0), m_task(nullptr), m_action(nullptr), m_argument(nullptr), m_heapIndex(0), m_due(0) {}

NWTimer::~NWTimer() = default;

// now is read before the lock is taken. For a once timer with an interval, the idle deadline is
// now + interval. Inactive timers are not scheduled but are still listed, so Destroy can unlink
// them. The caller's reference makes the count 1.
uint32_t NWTimer::Create(NWTimerMgr* manager, uint32_t type, const NWTime* expiry, const NWInterval* interval,
                         NWTask* task, NWTaskAction action, void* argument) {
    NWTime now = type == NW_TIMER_INACTIVE ? 0 : manager->Now();
    m_manager = manager;
    m_refCount = 1;
    m_interval = interval ? *interval : 0;
    m_expiry = expiry ? *expiry : 0;
    m_idle = 0;
    if (type == NW_TIMER_ONCE && m_interval != 0 && nw_time_add(now, m_interval, &m_idle) != 0)
        return NW_R_RANGE;
    m_type = type;
    task->Attach(&m_task);
    m_action = action;
    m_argument = argument;
    m_heapIndex = 0;

    plat::ScopedLock lock(manager->m_lock);
    if (type != NW_TIMER_INACTIVE) {
        uint32_t result = manager->ScheduleLocked(this, now, true);
        // Scheduling failed: the task reference is released and the timer is never listed.
        if (result != 0) {
            NWTask::Detach(&m_task);
            return result;
        }
    }
    manager->m_timers.PushBack(this);
    return 0;
}

// Takes the manager lock before the timer lock, the same order Dispatch uses. If the timer is
// already in the heap, ScheduleLocked moves it in place instead of inserting it again.
uint32_t NWTimer::Reset(uint32_t type, const NWTime* expiry, const NWInterval* interval, bool purge) {
    NWTimerMgr* manager = m_manager;
    NWTime now = type == NW_TIMER_INACTIVE ? 0 : manager->Now();
    plat::ScopedLock managerLock(manager->m_lock);
    plat::ScopedLock lock(m_lock);
    if (purge && m_task)
        m_task->Purge(this, NW_TIMEREVENT_FIRST, NW_TIMEREVENT_LAST, 0);
    m_type = type;
    m_expiry = expiry ? *expiry : 0;
    m_interval = interval ? *interval : 0;
    m_idle = 0;
    // The new fields are already stored; the timer is only taken out of the heap.
    if (type == NW_TIMER_ONCE && m_interval != 0 && nw_time_add(now, m_interval, &m_idle) != 0) {
        manager->DescheduleLocked(this);
        return NW_R_RANGE;
    }
    if (type == NW_TIMER_INACTIVE) {
        manager->DescheduleLocked(this);
        return 0;
    }
    return manager->ScheduleLocked(this, now, true);
}

void NWTimer::Attach(NWTimer** out) {
    {
        plat::ScopedLock lock(m_lock);
        ++m_refCount;
    }
    *out = this;
}

// The timer lock is released before the manager lock is taken, which keeps to the
// manager-then-timer order. A manager cleared by Destroy skips the purge, the unscheduling and the
// unlinking.
void NWTimer::Detach(NWTimer** ref) {
    NWTimer* timer = *ref;
    *ref = nullptr;
    if (!timer)
        return;
    {
        plat::ScopedLock lock(timer->m_lock);
        if (--timer->m_refCount > 0)
            return;
    }
    if (NWTimerMgr* manager = timer->m_manager) {
        plat::ScopedLock lock(manager->m_lock);
        if (timer->m_task)
            timer->m_task->Purge(timer, NW_TIMEREVENT_FIRST, NW_TIMEREVENT_LAST, 0);
        manager->DescheduleLocked(timer);
        NWNodeList::Remove(timer);
    }
    NWTask::Detach(&timer->m_task);
    delete timer;
}

uint32_t NWTimer::GetType() {
    plat::ScopedLock lock(m_lock);
    return m_type;
}

// ---- NWTimerMgr ----

NWTimerMgr::NWTimerMgr()
    : NWMagic(NW_MAGIC_TIMERMGR), m_done(false), m_scheduled(0), m_due(0), m_thread(nullptr), m_clock(nullptr),
      m_passes(0) {}

NWTimerMgr::~NWTimerMgr() = default;

// The thread is started before m_thread is set. Dispatch does not read that field, so the order
// does not matter.
uint32_t NWTimerMgr::Create(NWTimerMgr** out, NWTimerClock* clock) {
    *out = nullptr;
    NWTimerMgr* manager;
    try {
        manager = new NWTimerMgr;
    } catch (...) {
        return NW_R_NOMEMORY;
    }
    manager->m_clock = clock ? clock : &DefaultClock();
    if (manager->m_heap.Init(&NWTimerMgr::EarlierDue, &NWTimerMgr::IndexChanged, 0) != 0) {
        delete manager;
        return NW_R_NOMEMORY;
    }
    NWThread* thread = nullptr;
    try {
        thread = new NWThread(&NWTimerMgr::_Dispatch, manager, plat::kPriorityAboveNormal);
        thread->Start();
    } catch (...) {
        delete thread;
        delete manager;
        NWLogError("NWTimer", __LINE__, "NW::NWTimerMgr::Create", "NWTimerMgr::Create() %s", "failed");
        return NW_R_UNEXPECTED;
    }
    manager->m_thread = thread;
    *out = manager;
    return 0;
}

// Notifying both condition variables under the lock releases the dispatcher and any thread blocked
// in Wake, since both check m_done.
void NWTimerMgr::Destroy(NWTimerMgr** ref) {
    NWTimerMgr* manager = *ref;
    *ref = nullptr;
    if (!manager)
        return;
    {
        plat::ScopedLock lock(manager->m_lock);
        manager->m_done = true;
        manager->m_wakeup.notify_all();
        manager->m_passDone.notify_all();
    }
    try {
        manager->m_thread->Join();
    } catch (...) {
    }
    // Timers left behind lose their manager instead of pointing at freed memory.
    while (NWTimer* timer = manager->m_timers.PopFront()) {
        timer->m_manager = nullptr;
        timer->m_heapIndex = 0;
    }
    delete manager;
}

NWTime NWTimerMgr::Now() { return m_clock->Now(); }

// While this lock is held the dispatcher cannot be mid-pass, because it holds the lock for a whole
// pass. So the pass counted here starts after the notify and sees the moved clock. Example: with
// m_passes at 7, this waits for 8.
void NWTimerMgr::Wake() {
    plat::ScopedLock lock(m_lock);
    uint64_t target = m_passes + 1;
    m_wakeup.notify_all();
    while (m_passes < target && !m_done)
        m_passDone.wait(m_lock);
}

uint32_t NWTimerMgr::GetScheduledCount() {
    plat::ScopedLock lock(m_lock);
    return m_scheduled;
}

// An earlier due time lies higher, so index 1 is always the next timer to fire.
bool NWTimerMgr::EarlierDue(void* a, void* b) {
    return static_cast<NWTimer*>(a)->m_due < static_cast<NWTimer*>(b)->m_due;
}

// Index 0 means "not scheduled", because the heap never uses slot 0.
void NWTimerMgr::IndexChanged(void* element, uint32_t index) { static_cast<NWTimer*>(element)->m_heapIndex = index; }

// Computes the due time. A once timer uses the earlier of idle and expiry, or whichever one is
// set. A ticker uses now + interval. A limited timer uses the same, capped at its expiry: now 100,
// interval 30 and expiry 120 give 120.
uint32_t NWTimerMgr::ScheduleLocked(NWTimer* timer, NWTime now, bool signal) {
    NWTime due;
    switch (timer->m_type) {
    case NW_TIMER_ONCE:
        if (timer->m_idle != 0 && (timer->m_expiry == 0 || timer->m_idle < timer->m_expiry))
            due = timer->m_idle;
        else
            due = timer->m_expiry;
        // Neither an idle time nor an expiry: it would fire at once, for ever.
        if (due == 0)
            return NW_R_INVALIDARGS;
        break;
    case NW_TIMER_TICKER:
    case NW_TIMER_LIMITED:
        // A zero interval would be due again at once, for ever.
        if (timer->m_interval == 0)
            return NW_R_INVALIDARGS;
        if (nw_time_add(now, timer->m_interval, &due) != 0)
            return NW_R_RANGE;
        if (timer->m_type == NW_TIMER_LIMITED && timer->m_expiry != 0 && timer->m_expiry < due)
            due = timer->m_expiry;
        break;
    default:
        return NW_R_INVALIDARGS;
    }

    // Measured before this timer is inserted, so it reflects only timers that were already
    // waiting.
    bool hadScheduled = m_scheduled > 0;
    if (timer->m_heapIndex != 0) {
        NWTime old = timer->m_due;
        timer->m_due = due;
        // A later due time for the top timer sends no notify: the dispatcher wakes at the old
        // deadline, finds nothing due and sleeps again.
        if (due < old)
            m_heap.Increased(timer->m_heapIndex);
        else if (due > old)
            m_heap.Decreased(timer->m_heapIndex);
    } else {
        timer->m_due = due;
        if (m_heap.Insert(timer) != 0)
            return NW_R_NOMEMORY;
        ++m_scheduled;
    }
    // Watchdog: a dispatcher this late has missed its wake-up.
    if (signal && hadScheduled && m_due != 0 && m_due + kWatchdog < now) {
        m_wakeup.notify_all();
        signal = false;
    }
    // Only a new top shortens the dispatcher's sleep, so only then is it woken. Dispatch passes
    // signal false because it is the dispatcher.
    if (signal && timer->m_heapIndex == 1)
        m_wakeup.notify_all();
    return 0;
}

// Removing the top wakes the dispatcher so it can recompute its deadline. Delete does not report
// the removed element, so its index is cleared here.
void NWTimerMgr::DescheduleLocked(NWTimer* timer) {
    if (timer->m_heapIndex == 0)
        return;
    uint32_t index = timer->m_heapIndex;
    m_heap.Delete(index);
    timer->m_heapIndex = 0;
    --m_scheduled;
    if (index == 1)
        m_wakeup.notify_all();
}

// The event takes the timer's action, argument and current due time. If allocation fails, the
// error is logged and the event is dropped.
void NWTimerMgr::PostLocked(NWTimer* timer, uint32_t type) {
    NWTaskEvent* event = nullptr;
    try {
        event = new NWTimerEvent(timer, type, timer->m_action, timer->m_argument, timer->m_due);
    } catch (...) {
        event = nullptr;
    }
    if (!event) {
        NWLogError("NWTimer", __LINE__, "NW::NWTimerMgr::_Dispatch", "couldn't allocate event");
        return;
    }
    timer->m_task->Send(&event);
}

void NWTimerMgr::_Dispatch(void* argument) { static_cast<NWTimerMgr*>(argument)->Dispatch(); }

// Holds m_lock for the whole loop except inside the waits. Each pass reads the clock once and
// fires every timer whose due time is at or before that reading.
void NWTimerMgr::Dispatch() {
    m_lock.Enter();
    while (!m_done) {
        NWTime now = m_clock->Now();
        while (m_scheduled > 0) {
            NWTimer* timer = static_cast<NWTimer*>(m_heap.Element(1));
            // The first timer not yet due sets the sleep deadline, which the watchdog also checks.
            if (now < timer->m_due) {
                m_due = timer->m_due;
                break;
            }
            bool reschedule = false;
            switch (timer->m_type) {
            case NW_TIMER_TICKER:
                PostLocked(timer, NW_TIMEREVENT_TICK);
                reschedule = true;
                break;
            case NW_TIMER_LIMITED:
                // No expiry: it ticks like a ticker.
                if (timer->m_expiry == 0 || now < timer->m_expiry) {
                    PostLocked(timer, NW_TIMEREVENT_TICK);
                    reschedule = true;
                } else {
                    PostLocked(timer, NW_TIMEREVENT_LIFE);
                }
                break;
            case NW_TIMER_ONCE:
                // A once timer is never rescheduled after an event. When neither deadline is
                // reached, its idle time was moved and ScheduleLocked recomputes its due time.
                if (timer->m_expiry == 0 || now < timer->m_expiry) {
                    bool idleDue;
                    {
                        plat::ScopedLock timerLock(timer->m_lock);
                        idleDue = timer->m_idle != 0 && now >= timer->m_idle;
                    }
                    if (idleDue)
                        PostLocked(timer, NW_TIMEREVENT_IDLE);
                    else
                        reschedule = true;  // the idle time was moved
                } else {
                    PostLocked(timer, NW_TIMEREVENT_LIFE);
                }
                break;
            default:
                break;
            }
            // The top is removed after its event is posted. A rescheduled timer counts from now,
            // not from its old due: with interval 10, due 100 and a pass at 107, the next due is
            // 117.
            m_heap.Delete(1);
            timer->m_heapIndex = 0;
            --m_scheduled;
            if (reschedule) {
                uint32_t result = ScheduleLocked(timer, now, false);
                if (result != 0)
                    NWLogError("NWTimer", __LINE__, "NW::NWTimerMgr::_Dispatch", "%s: %u", "couldn't schedule timer",
                               result);
            }
        }
        // Counted for Wake after every pass, including passes that fire nothing.
        ++m_passes;
        m_passDone.notify_all();
        if (m_done)
            break;
        // With a real clock the wait runs until m_due, and units times 100 gives nanoseconds. A
        // manual clock or an empty heap waits for a notify from scheduling, Wake or Destroy.
        if (m_scheduled > 0 && !m_clock->IsManual()) {
            NWTime current = m_clock->Now();
            if (m_due > current)
                m_wakeup.wait_for(m_lock, std::chrono::nanoseconds((m_due - current) * 100));
        } else {
            m_wakeup.wait(m_lock);
        }
    }
    m_lock.Leave();
}

}  // namespace NW
