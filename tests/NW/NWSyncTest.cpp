#include "NW/NWSync.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NW/NWResult.h"
#include "platform/Time.h"
#include "support/Inbox.h"

namespace {

using namespace NW;

using qvxtest::WaitUntil;

struct CondFixture {
    NWCriticalSection lock;
    NWCondition cond{&lock};
    std::mutex orderMutex;
    std::vector<int> order;

    uint32_t Waiters()
    {
        NWLockGuard g(lock);
        return cond.WaiterCount();
    }
    void Woke(int id)
    {
        std::lock_guard<std::mutex> g(orderMutex);
        order.push_back(id);
    }
    size_t WokeCount()
    {
        std::lock_guard<std::mutex> g(orderMutex);
        return order.size();
    }
};

TEST(NWCondition, SignalWakesWaitersInArrivalOrder)
{
    CondFixture f;
    std::vector<std::thread> threads;
    const int kWaiters = 5;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&f, i] {
            NWLockGuard g(f.lock);
            f.cond.Wait();
            f.Woke(i);
        });
        // Start the next waiter only when this one is queued, so arrival order is known.
        ASSERT_TRUE(WaitUntil([&] { return f.Waiters() == static_cast<uint32_t>(i + 1); }));
    }
    for (int i = 0; i < kWaiters; ++i) {
        {
            NWLockGuard g(f.lock);
            f.cond.Signal();
        }
        // One signal wakes exactly one, the oldest; the rest stay queued.
        ASSERT_TRUE(WaitUntil([&] { return f.WokeCount() == static_cast<size_t>(i + 1); }));
        EXPECT_EQ(f.Waiters(), static_cast<uint32_t>(kWaiters - i - 1));
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(f.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(NWCondition, BroadcastWakesAll)
{
    CondFixture f;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&f, i] {
            NWLockGuard g(f.lock);
            f.cond.Wait();
            f.Woke(i);
        });
    ASSERT_TRUE(WaitUntil([&] { return f.Waiters() == 4; }));
    {
        NWLockGuard g(f.lock);
        f.cond.Broadcast();
        f.cond.Signal();  // nobody left: no effect
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(f.WokeCount(), 4u);
    EXPECT_EQ(f.Waiters(), 0u);
}

TEST(NWCondition, TimedOutWaiterLeavesTheQueueFromAnyPlace)
{
    CondFixture f;
    std::atomic<int> timedResult{-1};
    std::thread front([&] {
        NWLockGuard g(f.lock);
        f.cond.Wait();
        f.Woke(0);
    });
    ASSERT_TRUE(WaitUntil([&] { return f.Waiters() == 1; }));
    std::thread timed([&] {
        NWLockGuard g(f.lock);
        timedResult = f.cond.TimedWait(0, 50 * 1000 * 1000);
    });
    timed.join();
    EXPECT_EQ(timedResult.load(), 0);
    EXPECT_EQ(f.Waiters(), 1u);  // only the front waiter remains
    {
        NWLockGuard g(f.lock);
        f.cond.Signal();
    }
    front.join();
    EXPECT_EQ(f.Waiters(), 0u);
}

TEST(NWCondition, TimedWaitMilliseconds)
{
    const struct {
        uint32_t seconds, nanoseconds, ms;
    } cases[] = {
        {0, 0, 0},
        {0, 300000, 0},  // below a millisecond: no wait at all
        {0, 999999, 0},
        {0, 1000000, 1},
        {1, 500000000, 1500},
        {2, 0, 2000},
        {0, 4294967295u, 4294},
        {4294967, 294000000, 4294967294u},
        {4294967, 295000000, 4294967294u},  // would read as the infinite wait
        {4294967295u, 0, 4294967294u},      // past 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(NWCondition::TimeoutMs(c.seconds, c.nanoseconds), c.ms)
            << c.seconds << " s " << c.nanoseconds << " ns";

    // A sub-millisecond wait with nobody to signal times out and leaves the queue.
    CondFixture f;
    NWLockGuard g(f.lock);
    EXPECT_EQ(f.cond.TimedWait(0, 300000), 0);
    EXPECT_EQ(f.cond.WaiterCount(), 0u);
}

// A time-out that meets a signal under way: the waiter either was still queued (returns 0 and nobody
// signalled it) or was already taken off by the signaller (returns 1, consuming that release). Either
// way nothing stale stays behind: the queue is empty and the waiter's semaphore has no extra count.
TEST(NWCondition, TimedWaitRacingSignalLeavesNothingStale)
{
    CondFixture f;
    const int kRounds = 400;
    std::atomic<int> round{-1};
    std::atomic<int> signalled{0};  // signals that took the waiter off the queue
    std::atomic<int> returnedOne{0};
    std::atomic<bool> stale{false};

    std::thread signaller([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() < r)
                plat::YieldThread();
            // Aim at the end of the waiter's 1 ms wait, give or take.
            uint64_t until = plat::MonotonicUs() + static_cast<uint64_t>(700 + (r * 37) % 600);
            while (plat::MonotonicUs() < until) {
            }
            NWLockGuard g(f.lock);
            if (f.cond.Signal())
                signalled.fetch_add(1);
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        NWLockGuard g(f.lock);
        round.store(r);
        if (f.cond.TimedWait(0, 1000000) == 1)
            returnedOne.fetch_add(1);
        // This thread is the only waiter: whatever happened, it must not still be queued.
        if (f.cond.WaiterCount() != 0)
            stale = true;
    }
    signaller.join();
    EXPECT_FALSE(stale.load());
    EXPECT_EQ(returnedOne.load(), signalled.load());
    // No release left over on this thread's wait semaphore.
    NWLockGuard g(f.lock);
    EXPECT_EQ(f.cond.TimedWait(0, 0), 0);
}

// The same race, placed exactly: the signal lands after the time ran out but before the waiter looks.
TEST(NWCondition, SignalInTheTimeoutGapIsTakenAndReturnsOne)
{
    CondFixture f;
    NWCondition::SetTimeoutHook([](NWCondition* c) { c->Signal(); });
    NWLockGuard g(f.lock);
    int r = f.cond.TimedWait(0, 1000000);
    NWCondition::SetTimeoutHook(nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(f.cond.WaiterCount(), 0u);
    // The release was consumed: the next wait times out instead of waking at once.
    EXPECT_EQ(f.cond.TimedWait(0, 1000000), 0);
}

TEST(NWSysEvent, ManualAndAuto)
{
    NWManEvent manual;
    EXPECT_FALSE(manual.WaitFor(0));
    std::thread t([&] { manual.Set(); });
    EXPECT_EQ(manual.Wait(), 0u);
    t.join();
    EXPECT_TRUE(manual.WaitFor(0));
    manual.Reset();
    EXPECT_FALSE(manual.WaitFor(0));

    NWSysEvent autoEvent;
    autoEvent.Create(false, true);
    EXPECT_EQ(autoEvent.Wait(), 0u);
    EXPECT_FALSE(autoEvent.WaitFor(0));
}

TEST(NWSysEvent, UseBeforeCreateThrows)
{
    NWSysEvent e;
    EXPECT_THROW(e.Set(), CWin32Exception);
    EXPECT_THROW(e.Wait(), NWException);
}

// ---- NWRWLock ----

struct RWFixture {
    NWRWLock rw;
    std::mutex m;
    std::vector<std::string> order;
    std::vector<std::thread> threads;

    void Record(const std::string& who)
    {
        std::lock_guard<std::mutex> g(m);
        order.push_back(who);
    }
    // A thread that takes the lock, records itself and lets go.
    void Spawn(const std::string& who, int mode)
    {
        threads.emplace_back([this, who, mode] {
            rw.Lock(mode);
            Record(who);
            rw.Unlock(mode);
        });
    }
    void JoinAll()
    {
        for (auto& t : threads)
            t.join();
    }
};

TEST(NWRWLock, ReadersShareWritersExclude)
{
    NWRWLock rw;
    EXPECT_EQ(rw.GetMagic(), 0x52574C6Bu);
    EXPECT_EQ(rw.Lock(NWRWLock::kShared), 0);
    EXPECT_EQ(rw.Lock(NWRWLock::kShared), 0);  // a second reader passes
    std::atomic<bool> wrote{false};
    std::thread w([&] {
        rw.Lock(NWRWLock::kExclusive);
        wrote = true;
        rw.Unlock(NWRWLock::kExclusive);
    });
    ASSERT_TRUE(WaitUntil([&] { return rw.GetWriteRequests() == 1; }));
    EXPECT_FALSE(wrote.load());
    rw.Unlock(NWRWLock::kShared);
    EXPECT_FALSE(wrote.load());
    rw.Unlock(NWRWLock::kShared);
    w.join();
    EXPECT_TRUE(wrote.load());
}

TEST(NWRWLock, WriterWithEarlierTicketGoesBeforeAReader)
{
    RWFixture f;
    f.rw.Lock(NWRWLock::kExclusive);
    f.Record("W1");
    f.Spawn("W2", NWRWLock::kExclusive);
    ASSERT_TRUE(WaitUntil([&] { return f.rw.GetWriteRequests() == 2; }));
    f.Spawn("R", NWRWLock::kShared);
    ASSERT_TRUE(WaitUntil([&] { return f.rw.GetReadersWaiting() == 1; }));
    f.rw.Unlock(NWRWLock::kExclusive);
    f.JoinAll();
    EXPECT_EQ(f.order, (std::vector<std::string>{"W1", "W2", "R"}));
}

TEST(NWRWLock, AfterFourWritesInARowWaitingReadersGoFirst)
{
    RWFixture f;
    for (int i = 1; i <= 3; ++i) {
        f.rw.Lock(NWRWLock::kExclusive);
        f.Record("W" + std::to_string(i));
        f.rw.Unlock(NWRWLock::kExclusive);
    }
    f.rw.Lock(NWRWLock::kExclusive);  // the fourth write in a row
    f.Record("W4");
    f.Spawn("W5", NWRWLock::kExclusive);
    ASSERT_TRUE(WaitUntil([&] { return f.rw.GetWritersParked() == 1; }));
    f.Spawn("W6", NWRWLock::kExclusive);
    ASSERT_TRUE(WaitUntil([&] { return f.rw.GetWritersParked() == 2; }));
    f.Spawn("R", NWRWLock::kShared);
    ASSERT_TRUE(WaitUntil([&] { return f.rw.GetReadersWaiting() == 1; }));
    f.rw.Unlock(NWRWLock::kExclusive);
    f.JoinAll();
    EXPECT_EQ(f.order, (std::vector<std::string>{"W1", "W2", "W3", "W4", "R", "W5", "W6"}));
}

TEST(NWRWLock, MixedLoadKeepsExclusion)
{
    NWRWLock rw;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> bad{false};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 3 == 0) {
                    NWRWLockGuard g(rw, NWRWLock::kExclusive);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        bad = true;
                    ++counter;
                    writers.fetch_sub(1);
                } else {
                    NWRWLockGuard g(rw, NWRWLock::kShared);
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        bad = true;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(counter, 600);
}

// ---- once, CAS, stamps, random ----

std::atomic<int> g_onceRuns{0};

TEST(NWOnceDo, RunsOnceWhileOthersWait)
{
    static NWOnceControl control;
    std::atomic<int> afterDone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            NWOnceDo(&control, [] {
                plat::SleepMs(20);  // slow on purpose: the others must wait for it
                g_onceRuns.fetch_add(1);
            });
            // Nobody returns before the function has finished.
            if (g_onceRuns.load() == 1)
                afterDone.fetch_add(1);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_onceRuns.load(), 1);
    EXPECT_EQ(afterDone.load(), 8);
    EXPECT_EQ(NWOnceDo(&control, [] { g_onceRuns.fetch_add(1); }), 0);
    EXPECT_EQ(g_onceRuns.load(), 1);
}

TEST(NWInterlockedCompareExchange64, SwapsOnlyOnMatch)
{
    volatile int64_t v = 0x100000000ll;
    EXPECT_EQ(NWInterlockedCompareExchange64(&v, 5, 1), 0x100000000ll);
    EXPECT_EQ(v, 0x100000000ll);
    EXPECT_EQ(NWInterlockedCompareExchange64(&v, -5, 0x100000000ll), 0x100000000ll);
    EXPECT_EQ(v, -5);
}

TEST(TimeStampGenerator, ElapsedAndRestart)
{
    TimeStampGenerator ts;
    uint64_t before = ts.GetStamp();
    plat::SleepMs(10);  // the time measured
    EXPECT_GE(ts.Elapsed(), 10u);
    uint64_t now = ts.Restart();
    EXPECT_GE(now, before + 10);
    EXPECT_EQ(ts.GetStamp(), now);
    EXPECT_LT(ts.Elapsed(), 10000u);
}

TEST(NWRandomAlnum, DigitsAndLettersOnly)
{
    for (uint32_t len : {0u, 1u, 2u, 7u, 8u, 61u}) {
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(NWRandomAlnum(buf, len), len);
        for (uint32_t i = 0; i < len; ++i)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(buf[i]))) << len << " " << i;
        EXPECT_EQ(buf[len], '#');  // no terminator, nothing past the length
    }
}

// Each thread draws from a generator of its own: values in rand()'s range, spread over small residues
// (shared pointers pick their lock stripe by one), and different sequences on different threads.
TEST(NWThreadRand, RangeSpreadAndOneSequencePerThread)
{
    auto draw = [](std::vector<int>* out) {
        for (int i = 0; i < 200; ++i)
            out->push_back(NWThreadRand());
    };
    std::vector<int> mine, other;
    draw(&mine);
    std::thread t(draw, &other);
    t.join();
    bool seen[10] = {};
    for (int v : mine) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, RAND_MAX);
        seen[v % 10] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
    EXPECT_NE(mine, other);
}

// The bytes are the C runtime generator's: seeded, one draw, reseeded with that draw per two bytes.
TEST(NWRandomBytes, FollowTheRuntimeGeneratorsReseedChain)
{
    auto reference = [](uint32_t seed, uint8_t* out, uint32_t length) {
        random_data data{};
        char state[128];
        auto draw = [&](uint32_t s) {
            data = random_data{};
            initstate_r(s, state, sizeof state, &data);
            int32_t v = 0;
            random_r(&data, &v);
            return static_cast<uint32_t>(v);
        };
        uint32_t v = draw(seed) & 0xFFFF;
        for (uint32_t i = 0; i < length;) {
            v = draw(v);
            out[i++] = static_cast<uint8_t>(v);
            if (i < length)
                out[i++] = static_cast<uint8_t>(v >> 8);
        }
    };
    // Zero (seeded as one), words with the top bit set (negative in the seeding's signed arithmetic),
    // and the seeding's modulus with its neighbours.
    for (uint32_t seed : {0u, 1u, 2u, 127773u, 2147483646u, 2147483647u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu,
                          0x9E3779B9u, 1765432109u}) {
        for (uint32_t length : {1u, 2u, 9u, 64u}) {
            uint8_t expected[64], got[64];
            std::memset(got, 0xA5, sizeof got);
            reference(seed, expected, length);
            EXPECT_EQ(NWRandomBytesFrom(seed, got, length), length);
            EXPECT_EQ(std::memcmp(expected, got, length), 0) << seed << " " << length;
            if (length < sizeof got) {
                EXPECT_EQ(got[length], 0xA5);
            }
        }
    }
}

TEST(NWRandomAlnum, UsesTheWholeAlphabet)
{
    bool seen[256] = {};
    for (int i = 0; i < 400; ++i) {
        char buf[8];
        NWRandomAlnum(buf, 8);
        for (char c : buf)
            seen[static_cast<unsigned char>(c)] = true;
    }
    int distinct = 0;
    for (bool s : seen)
        distinct += s;
    EXPECT_GT(distinct, 50);
}

}  // namespace
