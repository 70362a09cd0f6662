#include "NW/NWRateLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NW/NWResult.h"
#include "support/TaskTestUtil.h"

using namespace NW;

namespace {

struct Conn : NWRateLimiterObject {
    std::vector<int> resumed;  // directions, in order of the calls
    void Resume(int direction) override { resumed.push_back(direction); }
};

// Ticks are driven by calling Tick directly: the arithmetic does not depend on when they come.
NWRateLimiter* Limited(uint64_t totalKBps, uint64_t perObjectKBps = NWRateLimiter::kUnlimited)
{
    auto* l = new NWRateLimiter;
    uint64_t total[2] = {totalKBps, totalKBps};
    uint64_t per[2] = {perObjectKBps, perObjectKBps};
    l->Configure(true, 0, total, per);
    return l;
}

}  // namespace

TEST(NWRateLimiter, TwoObjectsShareTheBudgetUpToTheCeiling)
{
    NWRateLimiter* l = Limited(400);
    Conn a, b;
    l->Register(&a);
    l->Register(&b);
    EXPECT_EQ(a.GetCredit(0), 102400);  // alone at its registration: a quarter of T
    EXPECT_EQ(b.GetCredit(0), 51200);
    l->Tick();
    EXPECT_EQ(a.GetCredit(0), 102400 + 51200);
    EXPECT_EQ(b.GetCredit(0), 51200 + 51200);
    for (int i = 0; i < 20; ++i)
        l->Tick();
    EXPECT_EQ(a.GetCredit(0), 4 * 102400);  // the ceiling: burst factor 4 times W
    EXPECT_EQ(b.GetCredit(1), 4 * 102400);
    // Spending is the object's own business; the next tick gives a its share plus what b, full, could
    // not take.
    EXPECT_EQ(a.Consume(0, 400000), 4 * 102400 - 400000);
    l->Tick();
    EXPECT_EQ(a.GetCredit(0), 4 * 102400 - 400000 + 51200 + 51200);
    EXPECT_EQ(b.GetCredit(0), 4 * 102400);
    l->Unregister(&a);
    l->Unregister(&b);
    EXPECT_EQ(l->GetCount(), 0u);
    delete l;
}

TEST(NWRateLimiter, ALateObjectStartsWithItsShareOfAQuarterSecond)
{
    NWRateLimiter* l = Limited(400, 100);  // per-object cap C = 102400 / 4 = 25600
    Conn a, b, c;
    l->Register(&a);
    l->Register(&b);
    l->Tick();
    EXPECT_EQ(l->GetReserve(0), 0);
    l->Register(&c);
    EXPECT_EQ(c.GetCredit(0), std::min<int64_t>(409600 / 4 / 3, 25600));

    // Without limits nothing is capped below 4294967295 bytes per second.
    NWRateLimiter free;
    Conn d;
    free.Register(&d);
    EXPECT_EQ(d.GetCredit(0), static_cast<int64_t>(std::min<uint64_t>(0xFFFFFFFFull / 4, 0xFFFFFFFFull / 4)));
    free.Unregister(&d);
    l->Unregister(&a);
    l->Unregister(&b);
    l->Unregister(&c);
    delete l;
}

TEST(NWRateLimiter, LeftoverOfFullObjectsGoesToTheOthers)
{
    NWRateLimiter* l = Limited(400);
    Conn full, hungry;
    l->Register(&full);
    l->Register(&hungry);
    for (int i = 0; i < 20; ++i)
        l->Tick();
    hungry.Consume(0, 4 * 102400);  // spent everything
    l->Tick();
    // full stays at the ceiling; what it could not take goes to hungry.
    EXPECT_EQ(full.GetCredit(0), 4 * 102400);
    EXPECT_EQ(hungry.GetCredit(0), 102400);
    l->Unregister(&full);
    l->Unregister(&hungry);
    delete l;
}

TEST(NWRateLimiter, BlockedObjectsResume)
{
    NWRateLimiter* l = Limited(400);
    Conn timeBlocked, creditBlocked;
    l->Register(&timeBlocked);
    l->Register(&creditBlocked);

    timeBlocked.SetBlockTime(1, 600, true);  // ceil(600 / 250) = 3 ticks
    creditBlocked.Consume(0, 1 << 30);
    creditBlocked.SetCredit(0, 100000, true);
    EXPECT_TRUE(creditBlocked.IsBlocked(0));

    l->Tick();  // credit 51200
    l->Tick();  // 102400: enough
    EXPECT_EQ(creditBlocked.resumed, std::vector<int>{0});
    EXPECT_FALSE(creditBlocked.IsBlocked(0));
    EXPECT_TRUE(timeBlocked.resumed.empty());
    l->Tick();
    EXPECT_EQ(timeBlocked.resumed, std::vector<int>{1});
    EXPECT_FALSE(timeBlocked.IsBlocked(1));
    l->Tick();
    EXPECT_EQ(timeBlocked.resumed.size(), 1u);
    l->Unregister(&timeBlocked);
    l->Unregister(&creditBlocked);
    delete l;
}

TEST(NWRateLimiter, ReserveAfterUnregisterIsTakenFromTheNextNewcomer)
{
    NWRateLimiter* l = Limited(400);
    Conn a, b, c;
    l->Register(&a);
    l->Register(&b);
    l->Tick();                  // a 153600, b 102400
    a.Consume(0, 153600 - 20000);
    l->Unregister(&a);          // its tick share 102400 / 2 = 51200, of which 31200 were spent
    EXPECT_EQ(l->GetReserve(0), 51200 - 20000);
    EXPECT_EQ(l->GetReserve(1), 0);  // a still held more than a share in direction 1
    l->Register(&c);            // share 409600 / 4 / 2 = 51200, less the reserve
    EXPECT_EQ(c.GetCredit(0), 20000);
    EXPECT_EQ(l->GetReserve(0), 0);
    EXPECT_EQ(c.GetCredit(1), 51200);
    // A reserve larger than the share leaves the newcomer nothing; the tick clears it.
    Conn d;
    c.Consume(0, 1 << 30);
    b.Consume(0, 1 << 30);
    l->Unregister(&c);
    l->Unregister(&b);
    EXPECT_EQ(l->GetReserve(0), 51200 + 102400);
    l->Register(&d);
    EXPECT_EQ(d.GetCredit(0), 0);
    l->Tick();
    EXPECT_EQ(l->GetReserve(0), 0);
    l->Unregister(&d);
    delete l;
}

TEST(NWRateLimiter, ALimitOfZeroAssignsNoCreditAndBlocksNobodyForIt)
{
    NWRateLimiter* l = Limited(0);
    Conn a, timed;
    l->Register(&a);
    l->Register(&timed);
    EXPECT_EQ(a.GetCredit(0), -1);
    EXPECT_EQ(a.Consume(0, 500), -1);  // nothing to spend from
    a.SetCredit(0, 1000, true);
    timed.SetBlockTime(1, 500, true);
    l->Tick();
    EXPECT_EQ(a.GetCredit(0), -1);
    // No budget applies, so waiting for credit ends at the next tick; a block time still runs out.
    EXPECT_EQ(a.resumed, std::vector<int>{0});
    EXPECT_FALSE(a.IsBlocked(0));
    EXPECT_TRUE(timed.resumed.empty());
    l->Tick();
    EXPECT_EQ(timed.resumed, std::vector<int>{1});
    l->Unregister(&a);
    l->Unregister(&timed);
    EXPECT_EQ(l->GetReserve(0), 0);  // credit -1 leaves nothing unspent behind
    delete l;
}

namespace {

struct CountingConn : NWRateLimiterObject {
    qvxtest::Counter resumed;
    void Resume(int) override { resumed.Add(); }
};

}  // namespace

// The ticker, not the test, drives Tick: a credit-blocked object is resumed and credit grows.
TEST(NWRateLimiter, ItsTickerDrivesTheTicksOnItsOwnTask)
{
    auto* tasks = new NWTaskMgr;
    ASSERT_EQ(tasks->Start(2, 0, 2), 0u);
    NWTimerMgr* timers = nullptr;
    ASSERT_EQ(NWTimerMgr::Create(&timers), 0u);
    auto* l = Limited(400);
    ASSERT_EQ(l->Start(tasks, timers, 5), 0u);
    CountingConn a;
    l->Register(&a);
    a.Consume(0, 1 << 30);
    a.SetCredit(0, 60000, true);  // two ticks' worth
    // Owners block and unblock themselves on their own threads while the ticks run.
    std::atomic<bool> stop{false};
    CountingConn busy;
    l->Register(&busy);
    std::thread owner([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            busy.SetCredit(1, i % 5000, (i & 1) != 0);
            busy.SetBlockTime(0, i % 700, (i & 2) != 0);
            busy.SetMode(i);
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(a.resumed.WaitFor(1, std::chrono::seconds(10)));
    EXPECT_FALSE(a.IsBlocked(0));
    EXPECT_GE(a.GetCredit(0), 60000);
    stop = true;
    owner.join();
    l->Unregister(&a);
    l->Unregister(&busy);
    NWRateLimiter::Destroy(&l);
    EXPECT_EQ(l, nullptr);
    NWTimerMgr::Destroy(&timers);
    NWTaskMgr::Destroy(&tasks);
}

// Without configured limits, connections that come and go leave no debt behind: a newcomer can send at
// once instead of waiting a tick for credit.
TEST(NWRateLimiter, WithoutLimitsANewcomerNeverStartsWithoutCredit)
{
    NWRateLimiter free;
    std::vector<Conn> conns(8);
    for (Conn& c : conns)
        free.Register(&c);
    for (size_t i = 1; i < conns.size(); ++i) {
        conns[i].Consume(0, 1000);
        free.Unregister(&conns[i]);
    }
    Conn late;
    free.Register(&late);
    EXPECT_GT(late.GetCredit(0), 1000);
    free.Unregister(&late);
    free.Unregister(&conns[0]);
}
