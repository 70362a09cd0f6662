/*
 * Checks that NWRuntime starts the services chosen by its flags, owns and stops them, and refuses
 * a rate limiter without its managers, leaving nothing behind. An attached runtime only borrows
 * services, so stopping it leaves the owner's services running.
 */
#include "NW/NWRuntime.h"

#include <gtest/gtest.h>

#include "NW/NWRateLimiter.h"
#include "NW/NWResult.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"

using namespace NW;

TEST(NWRuntime, StartsAndStopsEveryService)
{
    NWRuntime rt;
    // The two counts are the thread counts of the first (4) and second (20) task managers.
    ASSERT_EQ(rt.Start(NWRuntime::kAll, 4, 20), 0u);
    ASSERT_NE(rt.GetFirstTaskMgr(), nullptr);
    ASSERT_NE(rt.GetSecondTaskMgr(), nullptr);
    EXPECT_EQ(rt.GetFirstTaskMgr()->GetThreadCount(), 4u);
    EXPECT_EQ(rt.GetSecondTaskMgr()->GetThreadCount(), 20u);
    EXPECT_NE(rt.GetTimerMgr(), nullptr);
    ASSERT_NE(rt.GetSocketMgr(), nullptr);
    EXPECT_GT(rt.GetSocketMgr()->GetWorkerCount(), 0);
    ASSERT_NE(rt.GetRateLimiter(), nullptr);
    EXPECT_NE(rt.GetRateLimiter()->GetTask(), nullptr);
    // After a full start, every service is recorded as owned, so Stop destroys all of them.
    EXPECT_EQ(rt.GetOwnedFlags(), static_cast<uint32_t>(NWRuntime::kAll));
    rt.Stop();
    EXPECT_EQ(rt.GetFirstTaskMgr(), nullptr);
    EXPECT_EQ(rt.GetSecondTaskMgr(), nullptr);
    EXPECT_EQ(rt.GetTimerMgr(), nullptr);
    EXPECT_EQ(rt.GetSocketMgr(), nullptr);
    EXPECT_EQ(rt.GetRateLimiter(), nullptr);
}

TEST(NWRuntime, RateLimiterWithoutItsManagersFailsAndLeavesNothing)
{
    NWRuntime rt;
    // The rate limiter needs the task managers. The timer manager started alongside it is torn
    // down again, so the owned flags drop back to 0.
    EXPECT_EQ(rt.Start(NWRuntime::kRateLimiter | NWRuntime::kTimerMgr, 1, 1), static_cast<uint32_t>(NW_R_UNEXPECTED));
    EXPECT_EQ(rt.GetTimerMgr(), nullptr);
    EXPECT_EQ(rt.GetRateLimiter(), nullptr);
    EXPECT_EQ(rt.GetOwnedFlags(), 0u);
    // Empty flags start nothing and still succeed.
    EXPECT_EQ(rt.Start(0, 1, 1), 0u);
    EXPECT_EQ(rt.GetFirstTaskMgr(), nullptr);
}

TEST(NWRuntime, AnAttachedRuntimeDestroysNothing)
{
    NWRuntime owner;
    ASSERT_EQ(owner.Start(NWRuntime::kAll, 1, 2), 0u);
    NWRuntime borrower;
    // Attach takes the second task manager before the first, the reverse of the getter order used
    // elsewhere.
    EXPECT_EQ(borrower.Attach(owner.GetSecondTaskMgr(), owner.GetFirstTaskMgr(), owner.GetTimerMgr(),
                              owner.GetSocketMgr(), owner.GetRateLimiter()),
              0u);
    EXPECT_EQ(borrower.GetSocketMgr(), owner.GetSocketMgr());
    borrower.Stop();
    EXPECT_EQ(borrower.GetSocketMgr(), nullptr);
    // The owner's services still work.
    NWTask* task = new NWTask;
    // The owner's second task manager still accepts a new task after the borrower stops.
    EXPECT_EQ(task->Create(owner.GetSecondTaskMgr(), 0), 0u);
    NWTask::Detach(&task);
    owner.Stop();
}
