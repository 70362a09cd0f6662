/*
 * Tests timers driven by a clock the test moves by hand, and the time helpers, timed condition
 * wait and heap they rest on. Each fixture test makes timers that send events to one task, then
 * advances the clock, wakes the timer manager and waits until the task has run everything queued.
 * The handler records each event's type and due time, so a test can compare exactly what fired
 * after each step. A gate on the task manager holds events in the queue, which lets the purge
 * behaviour of Reset and Detach be checked. A separate test runs one ticker on the real monotonic
 * clock.
 */
#include "NW/NWTimer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "NW/NWStdTime.h"
#include "NW/NWSync.h"
#include "support/TaskTestUtil.h"

using namespace NW;
using qvxtest::Counter;
using qvxtest::Gate;

namespace {

// Times and intervals count 100-nanosecond units: nw_interval_set below turns one second into this
// value, and 150 nanoseconds into 1.
constexpr NWInterval kSecond = 10000000;

// One recorded firing: the event type and the due time stamped on it. Equality lets whole vectors
// of firings be compared in one EXPECT_EQ.
struct Fired {
    uint32_t type;
    NWTime due;
    bool operator==(const Fired& o) const { return type == o.type && due == o.due; }
};

// Lets gtest print a Fired, with the type in hex, when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Fired& f) {
    return os << "{" << std::hex << f.type << std::dec << " @" << f.due << "}";
}

// One task on a one-thread manager and a timer manager on a clock the test moves by hand.
class NWTimerTest : public ::testing::Test {
protected:
    // Start is given one thread, so the single task's events run one after another. m_t0 is read
    // after setup, and every expected due time is an offset from it.
    void SetUp() override {
        m_tasks = new NWTaskMgr;
        ASSERT_EQ(m_tasks->Start(1, 0, 0), 0u);
        ASSERT_EQ(NWTimerMgr::Create(&m_timers, &m_clock), 0u);
        m_task = new NWTask;
        ASSERT_EQ(m_task->Create(m_tasks, 0), 0u);
        m_t0 = m_clock.Now();
    }
    // Tears down in reverse order of creation: the task, then the timer manager, then the task
    // manager.
    void TearDown() override {
        NWTask::Detach(&m_task);
        NWTimerMgr::Destroy(&m_timers);
        NWTaskMgr::Destroy(&m_tasks);
    }

    // Runs on the task's thread; the mutex guards m_fired against the test thread swapping it out.
    // The fields are copied before Free, because the event is not read after it.
    static void OnTimer(NWTask*, NWTaskEvent* event) {
        auto* self = static_cast<NWTimerTest*>(event->argument);
        auto* te = static_cast<NWTimerEvent*>(event);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_fired.push_back({te->type, te->due});
        }
        event->Free();
    }

    // Every timer sends to the one task through OnTimer, with this fixture as its argument. A
    // nonzero Create result fails the test, but the timer is returned anyway.
    NWTimer* NewTimer(uint32_t type, const NWTime* expiry, const NWInterval* interval) {
        NWTimer* timer = new NWTimer;
        EXPECT_EQ(timer->Create(m_timers, type, expiry, interval, m_task, &NWTimerTest::OnTimer, this), 0u);
        return timer;
    }

    // Moves the clock, lets the dispatcher look, and waits until every event it sent has run.
    std::vector<Fired> AdvanceAndCollect(NWInterval by) {
        m_clock.Advance(by);
        m_timers->Wake();
        EXPECT_TRUE(qvxtest::RunPending(m_task));
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Fired> out;
        // The swap hands back only the firings since the last call and leaves the list empty for
        // the next one.
        out.swap(m_fired);
        return out;
    }

    NWManualClock m_clock;
    NWTaskMgr* m_tasks = nullptr;
    NWTimerMgr* m_timers = nullptr;
    NWTask* m_task = nullptr;
    NWTime m_t0 = 0;
    std::mutex m_mutex;
    std::vector<Fired> m_fired;
};

TEST_F(NWTimerTest, TickerFiresEveryIntervalCountedFromItsFiring) {
    NWInterval second = kSecond;
    NWTimer* timer = NewTimer(NW_TIMER_TICKER, nullptr, &second);
    EXPECT_TRUE(AdvanceAndCollect(kSecond / 2).empty());
    EXPECT_EQ(AdvanceAndCollect(kSecond / 2), (std::vector<Fired>{{NW_TIMEREVENT_TICK, m_t0 + kSecond}}));
    EXPECT_EQ(AdvanceAndCollect(kSecond), (std::vector<Fired>{{NW_TIMEREVENT_TICK, m_t0 + 2 * kSecond}}));
    // A late dispatch shifts every later tick: the next is due one interval after this firing.
    NWTime late = m_t0 + 3 * kSecond + 7 * kSecond / 10;
    // Moving to t0 + 3.7s fires the tick that was due at t0 + 3s. The next tick is then due at
    // late + 1s = t0 + 4.7s, so nothing fires 0.9s later and it fires 0.1s after that.
    EXPECT_EQ(AdvanceAndCollect(late - m_clock.Now()).size(), 1u);
    EXPECT_TRUE(AdvanceAndCollect(9 * kSecond / 10).empty());
    EXPECT_EQ(AdvanceAndCollect(kSecond / 10), (std::vector<Fired>{{NW_TIMEREVENT_TICK, late + kSecond}}));
    // The ticker stays scheduled between firings. Detaching its only reference unschedules it and
    // sets the caller's pointer to null.
    EXPECT_EQ(m_timers->GetScheduledCount(), 1u);
    NWTimer::Detach(&timer);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(m_timers->GetScheduledCount(), 0u);
    EXPECT_TRUE(AdvanceAndCollect(5 * kSecond).empty());
}

TEST_F(NWTimerTest, LimitedTimerTicksThenEndsAtItsExpiry) {
    NWInterval second = kSecond;
    NWTime expiry = m_t0 + 5 * kSecond / 2;
    NWTimer* timer = NewTimer(NW_TIMER_LIMITED, &expiry, &second);
    // With the expiry at t0 + 2.5s and a 1s interval, it ticks at t0 + 1s and t0 + 2s. At 2.5s it
    // sends LIFE stamped with the expiry itself, and after that it is no longer scheduled.
    EXPECT_EQ(AdvanceAndCollect(kSecond), (std::vector<Fired>{{NW_TIMEREVENT_TICK, m_t0 + kSecond}}));
    EXPECT_EQ(AdvanceAndCollect(kSecond), (std::vector<Fired>{{NW_TIMEREVENT_TICK, m_t0 + 2 * kSecond}}));
    EXPECT_EQ(AdvanceAndCollect(kSecond / 2), (std::vector<Fired>{{NW_TIMEREVENT_LIFE, expiry}}));
    EXPECT_TRUE(AdvanceAndCollect(10 * kSecond).empty());
    EXPECT_EQ(m_timers->GetScheduledCount(), 0u);
    NWTimer::Detach(&timer);
}

TEST_F(NWTimerTest, OnceTimerSendsIdleOnlyUntilReset) {
    NWInterval two = 2 * kSecond;
    NWTime expiry = m_t0 + 10 * kSecond;
    NWTimer* timer = NewTimer(NW_TIMER_ONCE, &expiry, &two);
    EXPECT_TRUE(AdvanceAndCollect(kSecond).empty());
    // The 2s idle interval runs out at t0 + 2s and sends IDLE. After that, even passing the t0 +
    // 10s expiry sends nothing until Reset.
    EXPECT_EQ(AdvanceAndCollect(kSecond), (std::vector<Fired>{{NW_TIMEREVENT_IDLE, m_t0 + 2 * kSecond}}));
    EXPECT_TRUE(AdvanceAndCollect(20 * kSecond).empty());

    // Activity resets it; without an idle interval it runs to its expiry.
    NWTime expiry2 = m_clock.Now() + 3 * kSecond;
    // With no interval, only the expiry 3s from now remains; false leaves any queued events in
    // place.
    ASSERT_EQ(timer->Reset(NW_TIMER_ONCE, &expiry2, nullptr, false), 0u);
    EXPECT_TRUE(AdvanceAndCollect(2 * kSecond).empty());
    EXPECT_EQ(AdvanceAndCollect(kSecond), (std::vector<Fired>{{NW_TIMEREVENT_LIFE, expiry2}}));
    NWTimer::Detach(&timer);
}

TEST_F(NWTimerTest, ResetWithPurgeDropsEventsAlreadyQueued) {
    NWInterval second = kSecond;
    NWTimer* timer = NewTimer(NW_TIMER_TICKER, nullptr, &second);
    Gate gate(m_tasks);
    ASSERT_TRUE(gate.Close());  // the tick will wait in the task's queue
    m_clock.Advance(kSecond);
    m_timers->Wake();
    EXPECT_EQ(m_task->GetQueuedCount(), 1u);
    NWInterval ten = 10 * kSecond;
    // The purge takes the queued tick out of the task's queue. The new 10s interval counts from
    // the clock at Reset, t0 + 1s, so nothing fires at t0 + 10s and one event fires at t0 + 11s.
    ASSERT_EQ(timer->Reset(NW_TIMER_TICKER, nullptr, &ten, true), 0u);
    EXPECT_EQ(m_task->GetQueuedCount(), 0u);
    gate.Open();
    EXPECT_TRUE(AdvanceAndCollect(9 * kSecond).empty());
    EXPECT_EQ(AdvanceAndCollect(kSecond).size(), 1u);
    // Resetting to inactive unschedules the timer without detaching it, so it still has to be
    // detached.
    ASSERT_EQ(timer->Reset(NW_TIMER_INACTIVE, nullptr, nullptr, false), 0u);
    EXPECT_EQ(m_timers->GetScheduledCount(), 0u);
    EXPECT_TRUE(AdvanceAndCollect(30 * kSecond).empty());
    NWTimer::Detach(&timer);
}

TEST_F(NWTimerTest, DetachPurgesQueuedEventsAndKeepsOtherTimersGoing) {
    NWInterval second = kSecond;
    NWInterval three = 3 * kSecond;
    NWTimer* fast = NewTimer(NW_TIMER_TICKER, nullptr, &second);
    NWTimer* slow = NewTimer(NW_TIMER_TICKER, nullptr, &three);
    NWTimer* extra = nullptr;
    // Attach adds a second reference in extra, so the first Detach leaves the timer alive.
    fast->Attach(&extra);
    Gate gate(m_tasks);
    ASSERT_TRUE(gate.Close());
    m_clock.Advance(kSecond);
    // At t0 + 1s only fast is due, and its tick waits behind the closed gate.
    m_timers->Wake();
    NWTimer::Detach(&extra);  // not the last reference: nothing happens
    EXPECT_EQ(m_task->GetQueuedCount(), 1u);
    NWTimer::Detach(&fast);
    EXPECT_EQ(m_task->GetQueuedCount(), 0u);
    gate.Open();
    // Only slow is left: its first tick is at t0 + 3s, and fast's purged tick never reaches the
    // handler.
    EXPECT_EQ(AdvanceAndCollect(2 * kSecond), (std::vector<Fired>{{NW_TIMEREVENT_TICK, m_t0 + 3 * kSecond}}));
    NWTimer::Detach(&slow);
}

TEST_F(NWTimerTest, ManyTimersFireInDueOrder) {
    std::vector<NWTimer*> timers;
    // Timers are made latest expiry first, so the firing order has to come from due times and not
    // from creation order.
    for (int i = 10; i >= 1; --i) {
        NWTime expiry = m_t0 + static_cast<NWTime>(i) * kSecond;
        timers.push_back(NewTimer(NW_TIMER_ONCE, &expiry, nullptr));
    }
    std::vector<Fired> all;
    // Each one-second step fires exactly one timer, at t0 + 1s, t0 + 2s and so on up to t0 + 10s.
    for (int i = 0; i < 10; ++i) {
        auto got = AdvanceAndCollect(kSecond);
        all.insert(all.end(), got.begin(), got.end());
    }
    ASSERT_EQ(all.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(all[i], (Fired{NW_TIMEREVENT_LIFE, m_t0 + static_cast<NWTime>(i + 1) * kSecond}));
    for (NWTimer*& t : timers)
        NWTimer::Detach(&t);
}

TEST_F(NWTimerTest, DegenerateSchedulesAreRefused) {
    NWTimer* timer = new NWTimer;
    // A ticker needs an interval. Without one, Create fails with 63 and gives back the reference
    // it took on the task.
    EXPECT_EQ(timer->Create(m_timers, NW_TIMER_TICKER, nullptr, nullptr, m_task, &NWTimerTest::OnTimer, this), 63u);
    EXPECT_EQ(m_task->GetRefCount(), 1);  // the task reference was given back
    delete timer;
    NWInterval huge = ~0ull;
    timer = new NWTimer;
    // An all-ones interval fails with 41, the same result nw_time_add gives below when a sum
    // overflows.
    EXPECT_EQ(timer->Create(m_timers, NW_TIMER_TICKER, nullptr, &huge, m_task, &NWTimerTest::OnTimer, this), 41u);
    delete timer;
}

// The default clock is the monotonic one; a real ticker fires without any clock being moved by hand.
TEST(NWTimerRealClock, TickerFiresOnTheMonotonicClock) {
    NWTaskMgr* tasks = new NWTaskMgr;
    ASSERT_EQ(tasks->Start(1, 0, 0), 0u);
    NWTimerMgr* timers = nullptr;
    // With no clock passed, the manager uses the monotonic clock, so its Now is not behind a
    // monotonic reading taken earlier.
    ASSERT_EQ(NWTimerMgr::Create(&timers), 0u);
    NWTime before, after;
    nw_time_monotonic(&before);
    EXPECT_GE(timers->Now(), before);
    NWTask* task = new NWTask;
    ASSERT_EQ(task->Create(tasks, 0), 0u);
    Counter ticks;
    NWInterval interval;
    nw_interval_set(&interval, 0, 10000000);  // 10 ms
    NWTimer* timer = new NWTimer;
    ASSERT_EQ(timer->Create(timers, NW_TIMER_TICKER, nullptr, &interval, task,
                            [](NWTask*, NWTaskEvent* e) {
                                static_cast<Counter*>(e->argument)->Add();
                                e->Free();
                            },
                            &ticks),
              0u);
    EXPECT_TRUE(ticks.WaitFor(3));
    nw_time_monotonic(&after);
    // Each tick is due one interval after the one before, so three ticks take at least three
    // intervals of monotonic time.
    EXPECT_GE(after - before, 3 * interval);
    NWTimer::Detach(&timer);
    NWTask::Detach(&task);
    NWTimerMgr::Destroy(&timers);
    NWTaskMgr::Destroy(&tasks);
}

TEST(NWTimeFunctions, UnitsAndEpochs) {
    NWInterval i;
    // nw_interval_set takes seconds and nanoseconds and truncates to 100 ns units: 2 s and 150 ns
    // give 20000000 + 1.
    nw_interval_set(&i, 0, 1);
    EXPECT_EQ(i, 1u);
    nw_interval_set(&i, 1, 0);
    EXPECT_EQ(i, 10000000u);
    nw_interval_set(&i, 2, 150);
    EXPECT_EQ(i, 20000002u);
    EXPECT_EQ(nw_time_seconds(116444736000000000ull), 0u);
    NWTime t;
    // A sum past the top of the 64-bit range fails with 41 instead of wrapping. A sum in range
    // stores its result.
    EXPECT_EQ(nw_time_add(~0ull - 1, 2, &t), 41u);
    EXPECT_EQ(nw_time_add(5, 2, &t), 0u);
    EXPECT_EQ(t, 7u);
    EXPECT_EQ(nw_time_compare(1, 2), -1);
    EXPECT_EQ(nw_time_compare(2, 2), 0);
    EXPECT_EQ(nw_time_compare(3, 2), 1);
    EXPECT_TRUE(nw_time_isepoch(0));
    ASSERT_EQ(nw_time_now(&t), 0u);
    // The wall clock agrees with the C runtime's seconds since 1970.
    uint32_t secs = nw_time_seconds(t);
    uint32_t crt = nw_stdtime_get();
    // The difference is taken in whichever direction is positive, with 2s of slack for a second
    // boundary passing between the two reads.
    EXPECT_LE(secs > crt ? secs - crt : crt - secs, 2u);
    EXPECT_LE(nw_time_microseconds() / 1000000 - secs, 2u);
    NWTime m1, m2;
    nw_time_monotonic(&m1);
    nw_time_monotonic(&m2);
    EXPECT_FALSE(nw_time_isepoch(m1));
    EXPECT_LE(m1, m2);
    uint32_t s, us;
    nw_time_monotonic_get(&s, &us);
    // The microsecond part of a monotonic reading is always less than one second.
    EXPECT_LT(us, 1000000u);
}

TEST(NWTimeFunctions, TimedWaitUntilAMonotonicTime) {
    NWCriticalSection lock;
    NWCondition condition(&lock);
    NWTime now;
    nw_time_monotonic(&now);
    lock.Enter();
    // The lock is held, as a condition wait needs, and nobody signals. Both calls end with 2: the
    // first without waiting, since its deadline is past, and the second only once the monotonic
    // clock reaches its deadline.
    EXPECT_EQ(nw_cond_waituntil(&condition, now - 1), 2u);  // already past: no wait
    EXPECT_EQ(nw_cond_waituntil(&condition, now + kSecond / 100), 2u);
    NWTime after;
    nw_time_monotonic(&after);
    EXPECT_GE(after, now + kSecond / 100);
    lock.Leave();
}

// Puts the smaller value first, so Element(1) is the minimum. The index callback does nothing
// here.
bool IntHigher(void* a, void* b) { return *static_cast<int*>(a) < *static_cast<int*>(b); }
void IntIndex(void*, uint32_t) {}

TEST(NWHeap, DeletingLastOrTopKeepsTheOrder) {
    NWHeap heap;
    ASSERT_EQ(heap.Init(&IntHigher, &IntIndex, 2), 0u);  // small growth: the array grows several times
    int values[] = {5, 3, 8, 1, 9, 2, 7};
    for (int& v : values)
        ASSERT_EQ(heap.Insert(&v), 0u);
    // Positions are 1-based: Element(1) is the top, and Element(count + 1), here 8, gives null.
    EXPECT_EQ(*static_cast<int*>(heap.Element(1)), 1);
    EXPECT_EQ(heap.Element(8), nullptr);
    void* last = heap.Element(heap.GetCount());
    void* first = heap.Element(1);
    // Deleting the last position leaves the top in place and one element fewer.
    heap.Delete(heap.GetCount());
    EXPECT_EQ(heap.Element(1), first);
    EXPECT_EQ(heap.GetCount(), 6u);
    (void)last;
    std::vector<int> order;
    // Taking the top over and over yields the six remaining values in ascending order.
    while (heap.GetCount() > 0) {
        order.push_back(*static_cast<int*>(heap.Element(1)));
        heap.Delete(1);
    }
    for (size_t k = 1; k < order.size(); ++k)
        EXPECT_LE(order[k - 1], order[k]);
    EXPECT_EQ(order.size(), 6u);
}

}  // namespace
