// The event loop: delayed tasks in time order and cancellable, triggers fired from other threads, the
// watch variable that ends the loop from another thread, and sockets handled when readable.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Time.h"
#include "rtsp/UsageEnvironment.h"

namespace {

struct Log {
    std::vector<int> order;
    static void A(void* self) { static_cast<Log*>(self)->order.push_back(1); }
    static void B(void* self) { static_cast<Log*>(self)->order.push_back(2); }
    static void C(void* self) { static_cast<Log*>(self)->order.push_back(3); }
};

// Schedules B, then C, then A with falling delays, so A is due first and B last. C is cancelled
// before any step runs, so only 1 then 2 may be logged.
TEST(UsageEnvironmentTest, RunsDelayedTasksInTimeOrderAndCancelsThem) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew(10000);
    Log log;
    s->scheduleDelayedTask(20000, &Log::B, &log);
    // The token is kept so the task can be cancelled. The test expects unscheduleDelayedTask to
    // clear the very variable it was handed, which is why a second call on it must do nothing.
    TaskToken cancelled = s->scheduleDelayedTask(5000, &Log::C, &log);
    s->scheduleDelayedTask(0, &Log::A, &log);
    s->unscheduleDelayedTask(cancelled);
    EXPECT_EQ(cancelled, nullptr);
    s->unscheduleDelayedTask(cancelled);  // a cleared token is harmless
    // Steps until both remaining tasks have run, bounded by 2000 ms on the monotonic clock, so a
    // task that never fires fails the expectation instead of hanging the test.
    uint64_t end = plat::MonotonicMs() + 2000;
    while (log.order.size() < 2 && plat::MonotonicMs() < end)
        s->SingleStep();
    // One more step with a long bound gives any task still queued a last chance to run. A stray C
    // would then append 3 and break the expected {1, 2}.
    s->SingleStep(30000);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
    delete s;
}

// OwnedTask holds at most one waiting task. schedule replaces it, scheduleIfIdle does nothing
// while one waits, and the owner's destructor removes it. So only B (2) may ever run, and the
// scheduler must be left with no delayed task.
TEST(UsageEnvironmentTest, AnOwnedTaskWaitsOnceAndGoesWithItsOwner) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew(10000);
    Log log;
    {
        OwnedTask task(*s);
        task.schedule(1000, &Log::A, &log);
        task.schedule(1000, &Log::B, &log);         // replaces A
        task.scheduleIfIdle(0, &Log::C, &log);      // B still waits
        EXPECT_TRUE(task.isScheduled());
        EXPECT_EQ(s->DelayedTaskCount(), 1u);
        uint64_t end = plat::MonotonicMs() + 2000;
        while (log.order.empty() && plat::MonotonicMs() < end)
            s->SingleStep();
        EXPECT_FALSE(task.isScheduled());
        // The task is idle now, so this does queue C; the cancel that follows removes it before
        // any step can run it.
        task.scheduleIfIdle(0, &Log::C, &log);
        task.cancel();
        task.cancel();  // twice is harmless
        // A is left waiting on purpose. If the destructor did not unschedule it, DelayedTaskCount
        // would stay 1 and the step below would append 1.
        task.schedule(0, &Log::A, &log);
    }  // the owner goes: so does its waiting task
    EXPECT_EQ(s->DelayedTaskCount(), 0u);
    s->SingleStep(1000);
    EXPECT_EQ(log.order, (std::vector<int>{2}));
    delete s;
}

// runs is atomic because the loop thread increments it while the test thread polls it. lastData
// records the client data the trigger handler was given.
struct TriggerTarget {
    std::atomic<int> runs{0};
    void* lastData = nullptr;
    static void Run(void* data) {
        TriggerTarget* t = static_cast<TriggerTarget*>(data);
        t->lastData = data;
        t->runs.fetch_add(1);
    }
};

// Triggers come from a second thread while a third runs the loop. Storing a nonzero value into the
// watch variable must end doEventLoop.
TEST(UsageEnvironmentTest, TriggersFromOtherThreadsRunOnTheLoopAndTheWatchVariableStopsIt) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew(10000);
    EventTriggerId id = s->createEventTrigger(&TriggerTarget::Run);
    // A zero id is taken as a failed creation.
    ASSERT_NE(id, 0u);
    TriggerTarget target;
    std::atomic<char> watch{0};
    std::thread loop([&] { s->doEventLoop(&watch); });
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            s->triggerEvent(id, &target);
            plat::SleepMs(1);  // triggers spread over time, not a wait
        }
    });
    // Waiting for the first run means stopping the loop cannot race ahead of every trigger;
    // without it, runs could still be 0 when the loop ends.
    other.join();
    uint64_t end = plat::MonotonicMs() + 2000;
    while (target.runs.load() == 0 && plat::MonotonicMs() < end)
        plat::SleepMs(1);
    uint64_t before = plat::MonotonicMs();
    watch.store(1);
    loop.join();
    // The loop must notice the watch variable within 1000 ms of the store, even when no event
    // wakes it.
    EXPECT_LT(plat::MonotonicMs() - before, 1000u);
    EXPECT_GE(target.runs.load(), 1);
    // Triggers fired again before the loop handles the earlier one collapse into one run. So the
    // count may be anywhere from 1 to the 100 fired, never above.
    EXPECT_LE(target.runs.load(), 100);  // triggers fired together run once
    EXPECT_EQ(target.lastData, &target);
    // After deletion the same id must be inert. The step that follows gives a wrongly kept trigger
    // the chance to run and bump the count.
    s->deleteEventTrigger(id);
    // A deleted trigger fires nothing.
    int before2 = target.runs.load();
    s->triggerEvent(id, &target);
    s->SingleStep(1000);
    EXPECT_EQ(target.runs.load(), before2);
    delete s;
}

// One byte is written to a socket pair. The handler must read it once, and after read handling is
// turned off a second byte must go unnoticed.
TEST(UsageEnvironmentTest, HandlesReadableSockets) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew(10000);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Ready counts a read only when the mask reports readability and read returns data, so a
    // spurious wake-up with nothing to read adds nothing.
    struct Reader {
        int fd;
        int reads = 0;
        static void Ready(void* self, int mask) {
            Reader* r = static_cast<Reader*>(self);
            char buf[16];
            if (mask & TaskScheduler::SOCKET_READABLE && read(r->fd, buf, sizeof(buf)) > 0)
                ++r->reads;
        }
    } reader{fds[0]};
    s->turnOnBackgroundReadHandling(fds[0], &Reader::Ready, &reader);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // Up to 50 bounded steps, stopping as soon as the byte has been read.
    for (int i = 0; i < 50 && reader.reads == 0; ++i)
        s->SingleStep(1000);
    // Exactly one read: the single byte "x" is taken in one call, and a second wake-up would find
    // nothing to read.
    EXPECT_EQ(reader.reads, 1);
    // With handling off, "y" stays unread in the socket and Ready is not called again.
    s->turnOffBackgroundReadHandling(fds[0]);
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    s->SingleStep(1000);
    EXPECT_EQ(reader.reads, 1);
    close(fds[0]);
    close(fds[1]);
    delete s;
}

}  // namespace
