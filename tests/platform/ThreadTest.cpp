/*
 * Checks the thread wrapper, the counting semaphore and the event. A created thread waits at a
 * start gate until Resume, Join succeeds once, and waits return Signaled or TimedOut according to
 * count, timeout and reset mode.
 */
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Time.h"

namespace {

TEST(PlatThread, EntryWaitsForTheStartGate)
{
    std::atomic<int> ran{0};
    plat::Thread t;
    // The entry gets the counter's address through the void pointer and adds one each time it
    // runs.
    ASSERT_TRUE(t.Create([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    // Without Resume the entry must not run; give the new thread a fair chance to misbehave.
    for (int i = 0; i < 20; ++i)
        plat::YieldThread();
    EXPECT_EQ(ran.load(), 0);
    t.Resume();
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(t.Id(), 0u);
    EXPECT_FALSE(t.Join());  // nothing left to join
}

TEST(PlatThread, NeverResumedThreadNeverRunsItsEntry)
{
    std::atomic<int> ran{0};
    {
        plat::Thread t;
        ASSERT_TRUE(t.Create([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    }
    // t was destroyed at the closing brace while still waiting at the gate, and a count of 0 shows
    // the entry never ran.
    EXPECT_EQ(ran.load(), 0);
}

TEST(PlatThread, PriorityIsBestEffort)
{
    // A raise an unprivileged process may not make still lets the thread run.
    std::atomic<int> ran{0};
    plat::Thread t;
    ASSERT_TRUE(t.Create([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran,
                         plat::kPriorityHighest));
    t.Resume();
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(ran.load(), 1);
    // Going back to normal priority is expected to succeed even without privilege.
    EXPECT_TRUE(plat::SetCurrentThreadPriority(plat::kPriorityNormal));
}

TEST(PlatSemaphore, CountsAndTimesOut)
{
    // The semaphore starts with two permits and has a maximum of three, so two zero-time waits
    // pass and the third times out.
    plat::Semaphore sem(2, 3);
    EXPECT_EQ(sem.Wait(0), plat::WaitResult::Signaled);
    EXPECT_EQ(sem.Wait(0), plat::WaitResult::Signaled);
    EXPECT_EQ(sem.Wait(0), plat::WaitResult::TimedOut);
    uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(sem.Wait(30), plat::WaitResult::TimedOut);
    // Allowing 29 rather than 30 leaves room for a millisecond clock that rounds the start and end
    // readings apart.
    EXPECT_GE(plat::MonotonicMs() - start, 29u);
    // Releasing 3 from an empty count reaches the maximum exactly, so it is accepted.
    EXPECT_TRUE(sem.Release(3));
    EXPECT_FALSE(sem.Release(1));  // past the maximum: refused, count unchanged
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sem.Wait(0), plat::WaitResult::Signaled);
    EXPECT_EQ(sem.Wait(0), plat::WaitResult::TimedOut);
}

TEST(PlatSemaphore, ReleaseWakesAWaiter)
{
    plat::Semaphore sem;
    std::thread t([&] { sem.Release(); });
    EXPECT_EQ(sem.Wait(plat::kInfinite), plat::WaitResult::Signaled);
    t.join();
}

TEST(PlatEvent, ManualStaysSetAutoLetsOnePass)
{
    // A manual-reset event that starts unset: once Set, every wait passes until Reset.
    plat::Event manual(true, false);
    EXPECT_EQ(manual.Wait(0), plat::WaitResult::TimedOut);
    manual.Set();
    EXPECT_EQ(manual.Wait(0), plat::WaitResult::Signaled);
    EXPECT_EQ(manual.Wait(0), plat::WaitResult::Signaled);
    manual.Reset();
    EXPECT_EQ(manual.Wait(0), plat::WaitResult::TimedOut);

    // An auto-reset event that starts set: the first wait consumes the signal, so the second times
    // out.
    plat::Event autoReset(false, true);
    EXPECT_EQ(autoReset.Wait(0), plat::WaitResult::Signaled);
    EXPECT_EQ(autoReset.Wait(0), plat::WaitResult::TimedOut);
    std::thread t([&] { autoReset.Set(); });
    EXPECT_EQ(autoReset.Wait(plat::kInfinite), plat::WaitResult::Signaled);
    t.join();
    // The wait that woke up consumed the Set, which leaves the event clear.
    EXPECT_FALSE(autoReset.IsSet());
}

}  // namespace
