#include "NW/NWBlockingPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"
#include "support/TaskTestUtil.h"

using NW::NWBlockingPool;
using qvxtest::Counter;

namespace {

// Holds the jobs that wait on it until opened; the test waits (bounded) for them to arrive.
class Latch {
public:
    void Wait() {
        m_arrived.Add();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    }
    bool WaitArrived(int n) { return m_arrived.WaitFor(n); }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    Counter m_arrived;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

struct Runs {
    std::mutex mutex;
    std::vector<std::string> names;
    std::set<std::thread::id> threads;
    Counter count;
    void Add(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(name);
            threads.insert(std::this_thread::get_id());
        }
        count.Add();
    }
};

}  // namespace

// A full queue refuses new work at once instead of blocking the caller; a follow-up of work already
// taken still goes in, and everything taken runs in order.
TEST(NWBlockingPoolTest, AFullQueueRefusesNewWorkButNotAFollowUp) {
    Latch latch;
    Runs runs;
    {
        NWBlockingPool pool(1, 2);
        ASSERT_EQ(pool.Submit([&] {
            latch.Wait();
            runs.Add("a");
        }), 0u);
        ASSERT_TRUE(latch.WaitArrived(1));  // the one thread is busy, the queue empty
        EXPECT_EQ(pool.Submit([&] { runs.Add("b"); }), 0u);
        EXPECT_EQ(pool.Submit([&] { runs.Add("c"); }), 0u);
        EXPECT_EQ(pool.GetQueued(), 2u);
        EXPECT_EQ(pool.Submit([&] { runs.Add("refused"); }), NW::NW_R_QUEUEFULL);
        EXPECT_EQ(pool.Submit([&] { runs.Add("follow-up"); }, true), 0u);
        EXPECT_EQ(pool.GetQueued(), 3u);
        latch.Open();
        ASSERT_TRUE(runs.count.WaitFor(4));
        EXPECT_EQ(pool.GetThreadCount(), 1u);
    }
    EXPECT_EQ(runs.names, (std::vector<std::string>{"a", "b", "c", "follow-up"}));
}

// Threads come as work comes, never more than the limit however many jobs wait; the destructor runs
// what is still queued.
TEST(NWBlockingPoolTest, ManyJobsRunOnAtMostTheLimitOfThreads) {
    Latch latch;
    Runs runs;
    constexpr int kJobs = 12;
    {
        NWBlockingPool pool(3, 100);
        EXPECT_EQ(pool.GetThreadCount(), 0u);
        for (int i = 0; i < kJobs; ++i)
            ASSERT_EQ(pool.Submit([&, i] {
                latch.Wait();
                runs.Add(std::to_string(i));
            }), 0u);
        ASSERT_TRUE(latch.WaitArrived(3));
        EXPECT_EQ(pool.GetThreadCount(), 3u);
        EXPECT_EQ(pool.GetRunning(), 3u);
        EXPECT_EQ(pool.GetQueued(), uint32_t(kJobs - 3));
        ASSERT_EQ(pool.Submit([&] { runs.Add("last"); }), 0u);
        latch.Open();
    }
    EXPECT_EQ(runs.count.Get(), kJobs + 1);
    EXPECT_LE(runs.threads.size(), 3u);
}

// Nothing escapes into the pool's loop: a job that throws is logged and its thread takes the next.
TEST(NWBlockingPoolTest, AJobThatThrowsLeavesItsThreadWorking) {
    Runs runs;
    NWBlockingPool pool(1, 4);
    ASSERT_EQ(pool.Submit([] { throw std::runtime_error("a job that throws"); }), 0u);
    ASSERT_EQ(pool.Submit([&] { runs.Add("after"); }), 0u);
    ASSERT_TRUE(runs.count.WaitFor(1));
    EXPECT_EQ(pool.GetThreadCount(), 1u);
}

TEST(NWBlockingPoolTest, TheSharedPoolIsOneAndBounded) {
    NWBlockingPool* pool = NWBlockingPool::Shared();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool, NWBlockingPool::Shared());
    EXPECT_EQ(pool->GetThreadLimit(), NWBlockingPool::kSharedThreads);
    EXPECT_EQ(pool->GetQueueLimit(), NWBlockingPool::kSharedQueueLimit);
}

// One owner's jobs run on at most kOwnerThreads threads and at most kOwnerJobs are taken; the jobs of
// others go past those that wait on it, and a job of two owners waits for either. Once the owner's jobs
// return, what waited runs.
TEST(NWBlockingPoolTest, AnOwnerHoldsAtMostItsShareAndOthersGoPast) {
    Latch latch;
    Runs runs;
    NWBlockingPool pool(4, 100);
    const NWBlockingPool::Owners client{{"client a", "file x"}};
    const uint32_t share = NWBlockingPool::kOwnerThreads;
    for (uint32_t i = 0; i < NWBlockingPool::kOwnerJobs; ++i)
        ASSERT_EQ(pool.Submit([&] {
            latch.Wait();
            runs.Add("a");
        }, client), 0u);
    EXPECT_EQ(pool.Submit([&] { runs.Add("refused"); }, NWBlockingPool::Owners{{"client a", ""}}),
              NW::NW_R_QUEUEFULL);
    EXPECT_EQ(pool.Submit([&] { runs.Add("refused"); }, NWBlockingPool::Owners{{"", "file x"}}), NW::NW_R_QUEUEFULL);
    ASSERT_TRUE(latch.WaitArrived(int(share)));
    // Another client of the same file waits; another client of another file, and work of nobody, go on.
    ASSERT_EQ(pool.Submit([&] { runs.Add("b of x"); }, NWBlockingPool::Owners{{"client b", "file x"}}, true), 0u);
    ASSERT_EQ(pool.Submit([&] { runs.Add("b of y"); }, NWBlockingPool::Owners{{"client b", "file y"}}), 0u);
    ASSERT_EQ(pool.Submit([&] { runs.Add("nobody"); }), 0u);
    ASSERT_TRUE(runs.count.WaitFor(2));
    // A job counts as running until its thread is back from it, a moment after its last line.
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return pool.GetRunning() == share; })) << pool.GetRunning();
    EXPECT_EQ(pool.GetQueued(), NWBlockingPool::kOwnerJobs - share + 1);
    {
        std::lock_guard<std::mutex> lock(runs.mutex);
        EXPECT_EQ(std::set<std::string>(runs.names.begin(), runs.names.end()),
                  (std::set<std::string>{"b of y", "nobody"}));
    }
    latch.Open();
    ASSERT_TRUE(runs.count.WaitFor(int(NWBlockingPool::kOwnerJobs) + 3));
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return pool.GetRunning() == 0 && pool.GetQueued() == 0; }));
    // The owner's count is back to nothing: it may take its full number again.
    for (uint32_t i = 0; i < NWBlockingPool::kOwnerJobs; ++i)
        ASSERT_EQ(pool.Submit([&] { runs.Add("again"); }, client), 0u);
}

// A look-up (a job of owners) that has run past the stall time no longer counts against the threads:
// work queued behind look-ups that never return gets a thread of its own once they have stalled, though
// no more work comes. Long jobs of nobody (index builds) keep counting, and so does every job of a pool
// without a stall time.
TEST(NWBlockingPoolTest, StalledLookUpsLeaveTheOthersAThread) {
    {
        Latch stuck;
        Runs runs;
        NWBlockingPool pool(2, 100, 100);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(pool.Submit([&] { stuck.Wait(); },
                                  NWBlockingPool::Owners{{"client " + std::to_string(i), "file hung"}}),
                      0u);
        ASSERT_TRUE(stuck.WaitArrived(2));
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(pool.Submit([&] { runs.Add("healthy"); }), 0u);
        ASSERT_TRUE(runs.count.WaitFor(1));
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));  // not before a stall
        EXPECT_EQ(pool.GetThreadCount(), 3u);
        stuck.Open();
    }
    for (const uint32_t stallMs : {100u, 0u}) {
        SCOPED_TRACE(stallMs);
        Latch stuck;
        Runs runs;
        {
            NWBlockingPool pool(1, 100, stallMs);
            ASSERT_EQ(pool.Submit([&] { stuck.Wait(); }), 0u);
            ASSERT_TRUE(stuck.WaitArrived(1));
            ASSERT_EQ(pool.Submit([&] { runs.Add("after"); }), 0u);
            EXPECT_FALSE(runs.count.WaitFor(1, std::chrono::milliseconds(300)));
            EXPECT_EQ(pool.GetThreadCount(), 1u);
            stuck.Open();
        }
        EXPECT_EQ(runs.count.Get(), 1);
    }
}

// Threads started beside stalled look-ups are given back once those return and the threads have been
// idle a while: the pool is back to its count, which it keeps, and goes on taking work.
TEST(NWBlockingPoolTest, ThreadsStartedBesideStalledJobsAreGivenBack) {
    Latch stuck;
    Runs runs;
    NWBlockingPool pool(1, 100, 50, 200);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pool.Submit([&] { stuck.Wait(); }, NWBlockingPool::Owners{{"file " + std::to_string(i), ""}}), 0u);
    ASSERT_TRUE(stuck.WaitArrived(3));  // each stalled one left the next a thread of its own
    EXPECT_EQ(pool.GetThreadCount(), 3u);
    stuck.Open();
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return pool.GetThreadCount() == 1; })) << pool.GetThreadCount();
    ASSERT_EQ(pool.Submit([&] { runs.Add("after"); }), 0u);
    ASSERT_TRUE(runs.count.WaitFor(1));
    EXPECT_EQ(pool.GetThreadCount(), 1u);
    // Threads come again for more stalled work, and go again.
    Latch again;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(pool.Submit([&] { again.Wait(); }, NWBlockingPool::Owners{{"file " + std::to_string(i), ""}}), 0u);
    ASSERT_TRUE(again.WaitArrived(2));
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    again.Open();
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return pool.GetThreadCount() == 1; }));
}

// A look-up (a job of owners: a stat, an open) goes before whole-file work that waits: plays of many
// files are not looked up one index load at a time. Among each kind, first in, first out.
TEST(NWBlockingPoolTest, ALookUpGoesBeforeWholeFileWorkThatWaits) {
    Latch busy;
    Runs runs;
    {
        NWBlockingPool pool(1, 100);
        ASSERT_EQ(pool.Submit([&] { busy.Wait(); }), 0u);
        ASSERT_TRUE(busy.WaitArrived(1));
        ASSERT_EQ(pool.Submit([&] { runs.Add("load a"); }), 0u);
        ASSERT_EQ(pool.Submit([&] { runs.Add("load b"); }, true), 0u);
        ASSERT_EQ(pool.Submit([&] { runs.Add("look-up x"); }, NWBlockingPool::Owners{{"file x", ""}}), 0u);
        ASSERT_EQ(pool.Submit([&] { runs.Add("look-up y"); }, NWBlockingPool::Owners{{"file y", ""}}, true), 0u);
        busy.Open();
        ASSERT_TRUE(runs.count.WaitFor(4));
    }
    EXPECT_EQ(runs.names, (std::vector<std::string>{"look-up x", "look-up y", "load a", "load b"}));
}
