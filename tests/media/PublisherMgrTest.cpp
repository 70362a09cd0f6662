/*
 * Tests for the publisher pool registry and its pipes, run against a fresh pool made per test by
 * the fixture. Pipes are found or created by name, reference-counted through ReleasePipe, and
 * their lifecycle is reported to a PublishHandler whose calls are logged as strings so whole
 * sequences can be compared. Other cases check name validation, the pool registry's ids and
 * deferred removal, a waiting subscriber attached to a new application pipe, and that ClearHandler
 * waits for a report already in progress.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

#include "NW/NWMemPool.h"
#include "platform/Time.h"
#include "media/PublisherMgr.h"
#include "support/FakeStream.h"

using namespace RTMP;

namespace {

// Logs each callback as a short string in call order, so a test can compare the exact sequence or
// look only at the last event.
class RecordingHandler : public PublishHandler {
public:
    void OnReady() override { events.push_back("ready"); }
    void OnPipeCreated(PublishPipe* pipe) override { events.push_back(std::string("created ") + pipe->GetName().c_str()); }
    void OnPipeRemoved(PublishPipe* pipe) override { events.push_back(std::string("removed ") + pipe->GetName().c_str()); }
    void OnPipeUnshared(PublishPipe* pipe) override { events.push_back(std::string("unshared ") + pipe->GetName().c_str()); }
    void OnPeerChanged(PublishPipe*, uint32_t count, bool isPublisher) override {
        events.push_back(std::string(isPublisher ? "publishers " : "subscribers ") + std::to_string(count));
    }
    std::vector<std::string> events;
};

// Each test gets its own pool from CreatePublisherMgr, so pipe names and counts never leak between
// tests; TearDown removes it by id.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        id = CreatePublisherMgr();
        ASSERT_NE(id, 0);
        manager = FindPublisherMgr(id);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { RemovePublisherMgr(id); }
    int32_t id = 0;
    PublisherMgr* manager = nullptr;
};

TEST_F(PoolTest, CreatePipeFindsOrCreatesAndReleaseRemoves) {
    RecordingHandler handler;
    manager->SetHandler(&handler);
    PublishPipe* pipe = nullptr;
    // With CREATE_FIND a missing name yields 23, leaves the out pointer null and creates nothing.
    EXPECT_EQ(manager->CreatePipe("cam", &pipe, PublisherMgr::CREATE_FIND), 23u);
    EXPECT_EQ(pipe, nullptr);
    EXPECT_EQ(manager->PipeCount(), 0u);

    ASSERT_EQ(manager->CreatePipe("cam", &pipe, PublisherMgr::CREATE_PUBLISHER), 0u);
    ASSERT_NE(pipe, nullptr);
    PublishPipe* handlers = pipe;
    EXPECT_FALSE(pipe->IsActive());
    EXPECT_EQ(manager->CreatePipe("cam", &pipe, PublisherMgr::CREATE_PUBLISHER), 63u);  // out already holds one
    PublishPipe* again = nullptr;
    ASSERT_EQ(manager->CreatePipe("cam", &again, PublisherMgr::CREATE_FIND), 0u);
    EXPECT_EQ(again, pipe);
    EXPECT_TRUE(manager->IsPublished("cam"));

    // The handler holds a reference of its own: three in all.
    EXPECT_FALSE(manager->ReleasePipe(&again, true));
    EXPECT_NE(again, nullptr);
    // With false the caller's pointer is nulled even though the pipe survives, since the result is
    // still false.
    EXPECT_FALSE(manager->ReleasePipe(&again, false));
    EXPECT_EQ(again, nullptr);
    // Dropping one of the other references does not yet report unshared.
    EXPECT_EQ(std::count(handler.events.begin(), handler.events.end(), "unshared cam"), 0);
    // The handler hears when it may hold the last reference.
    EXPECT_FALSE(manager->ReleasePipe(&pipe, false));
    EXPECT_EQ(handler.events.back(), "unshared cam");
    EXPECT_TRUE(manager->IsPublished("cam"));
    // Only the release of the final reference returns true, and only then does the name stop being
    // published and "removed" follow "unshared".
    EXPECT_TRUE(manager->ReleasePipe(&handlers, true));  // the handler lets go of the last one
    EXPECT_FALSE(manager->IsPublished("cam"));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"ready", "created cam", "unshared cam", "removed cam"}));
    manager->SetHandler(nullptr);
}

TEST_F(PoolTest, ApplicationPipeIsActiveAtOnceAndTakesWaiters) {
    qvxtest::RecordingStream stream;
    Subscriber* subscriber = new Subscriber;
    subscriber->Init(id, &stream);
    stream.Bind(subscriber);
    // Subscribing with true to a name not yet published returns 23 and leaves the subscriber
    // waiting; creating the pipe below must attach it and empty the waiting list.
    EXPECT_EQ(subscriber->Subscribe("app", true), 23u);
    PublishPipe* pipe = nullptr;
    ASSERT_EQ(manager->CreatePipe("app", &pipe, PublisherMgr::CREATE_APPLICATION), 0u);
    EXPECT_TRUE(pipe->IsActive());
    EXPECT_EQ(subscriber->GetPipe(), pipe);
    EXPECT_EQ(manager->WaitingCount(), 0u);

    // Media fed by the application through the pipe's own task.
    pipe->PostPacket(qvxtest::Video(0, true));
    // The packet is delivered on the pipe's own task, so the test polls up to 200 times 5 ms, one
    // second in all, for the stream to be woken before pumping it.
    for (int i = 0; i < 200 && stream.Wakes() == 0; ++i)
        plat::SleepMs(5);
    stream.Pump();
    EXPECT_EQ(stream.Sends().size(), 1u);
    Subscriber::Release(&subscriber);
    EXPECT_TRUE(manager->ReleasePipe(&pipe, false));
}

TEST_F(PoolTest, ListNames) {
    PublishPipe* a = nullptr;
    PublishPipe* b = nullptr;
    NW::StackMemPool memory(false);
    char** names = nullptr;
    // Seeded with 7 so the test can see that an empty pool writes 0 and a null array rather than
    // leaving the count alone.
    uint32_t count = 7;
    ASSERT_EQ(manager->ListNames(&memory, &names, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);
    manager->CreatePipe("one", &a, PublisherMgr::CREATE_PUBLISHER);
    manager->CreatePipe("two", &b, PublisherMgr::CREATE_PUBLISHER);
    ASSERT_EQ(manager->ListNames(&memory, &names, &count), 0u);
    ASSERT_EQ(count, 2u);
    std::vector<std::string> listed = {names[0], names[1]};
    // Sorted because the test does not rely on the order ListNames returns.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"one", "two"}));
    manager->ReleasePipe(&a, false);
    manager->ReleasePipe(&b, false);
}

TEST(PublisherMgrNameTest, HostileNamesAreRefused) {
    struct Case {
        std::string name;
        uint32_t result;
    };
    // Exactly kMaxNameLength characters is accepted and one more is refused; empty names and
    // control bytes such as newline or DEL give 63. An accepted name comes back unchanged in out.
    const Case cases[] = {
        {"live", 0},
        {"Live/Cam-1?x=y", 0},
        {"", 63},
        {std::string("a\nb"), 63},
        {std::string("a\x7f"), 63},
        {std::string(PublisherMgr::kMaxNameLength, 'x'), 0},
        {std::string(PublisherMgr::kMaxNameLength + 1, 'x'), 63},
    };
    for (const Case& c : cases) {
        NW::NWPString out;
        EXPECT_EQ(PublisherMgr::MapName(c.name.c_str(), &out), c.result) << c.name.size();
        if (c.result == 0) {
            EXPECT_EQ(std::string(out.c_str()), c.name);
        }
    }
    NW::NWPString out;
    EXPECT_EQ(PublisherMgr::MapName(nullptr, &out), 63u);
}

TEST(PublisherMgrRegistryTest, DefaultPoolAndIds) {
    // Pool 0 always exists, is the same object on every lookup, and RemovePublisherMgr refuses to
    // remove it.
    PublisherMgr* first = FindPublisherMgr(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(FindPublisherMgr(0), first);
    EXPECT_EQ(first->GetId(), 0);
    EXPECT_FALSE(RemovePublisherMgr(0));
    EXPECT_EQ(FindPublisherMgr(0), first);
    EXPECT_EQ(FindPublisherMgr(987654), nullptr);

    int32_t a = CreatePublisherMgr();
    int32_t b = CreatePublisherMgr();
    // Ids are handed out consecutively, and a second removal of the same id fails.
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(RemovePublisherMgr(a));
    EXPECT_EQ(FindPublisherMgr(a), nullptr);
    EXPECT_TRUE(RemovePublisherMgr(b));
    EXPECT_FALSE(RemovePublisherMgr(b));
}

TEST(PublisherMgrRegistryTest, RemovingAPoolInUseWaitsForItsLastUser) {
    int32_t id = CreatePublisherMgr();
    qvxtest::RecordingStream stream;
    Publisher* publisher = new Publisher;
    ASSERT_EQ(publisher->Init(id, "kept", &stream), 0u);
    ASSERT_TRUE(publisher->Start());
    EXPECT_TRUE(IsNamePublishedAnywhere("kept"));

    // Removal in use returns false but unregisters at once: the id no longer resolves and the name
    // is no longer seen as published, while the publisher keeps its pool until Release.
    EXPECT_FALSE(RemovePublisherMgr(id));  // deferred: the publisher still uses it
    EXPECT_EQ(FindPublisherMgr(id), nullptr);
    EXPECT_FALSE(IsNamePublishedAnywhere("kept"));
    // The publisher goes on working on its (unregistered) pool, then lets it go.
    std::unique_ptr<PPacket> packet(qvxtest::Video(0, true));
    publisher->QueuePacket(*packet);
    Publisher::Release(&publisher);
}

TEST(PublisherMgrRegistryTest, PublisherOfAnUnknownPoolIsRefused) {
    qvxtest::RecordingStream stream;
    Publisher publisher;
    // An unknown pool id makes Init return 63, after which Start fails, and Subscribe on that id
    // is refused the same way.
    EXPECT_EQ(publisher.Init(424242, "x", &stream), 63u);
    EXPECT_FALSE(publisher.Start());
    Subscriber subscriber;
    subscriber.Init(424242, &stream);
    EXPECT_EQ(subscriber.Subscribe("x", false), 63u);
}

}  // namespace

namespace {

// Reports peers slowly, so that a report can be caught in progress.
class SlowHandler : public PublishHandler {
public:
    // Holds inCall true for 150 ms so the test thread can call ClearHandler while a report is
    // still running; both fields are atomic because they are read from the other thread.
    void OnPeerChanged(PublishPipe*, uint32_t, bool) override {
        inCall = true;
        platform_sleep();
        inCall = false;
        ++calls;
    }
    static void platform_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
    std::atomic<bool> inCall{false};
    std::atomic<int> calls{0};
};

}  // namespace

TEST_F(PoolTest, ClearHandlerReturnsOnlyAfterTheReportsInProgressAndStopsLaterOnes) {
    SlowHandler handler;
    manager->SetHandler(&handler);
    Publisher* publisher = new Publisher;
    std::thread reporter([&] {
        ASSERT_EQ(publisher->Init(id, "slow", nullptr), 0u);
        publisher->Start();  // reports the new publisher under the pipe's lock
    });
    // Spins until the reporter thread is inside the handler, so ClearHandler is certain to overlap
    // a report.
    while (!handler.inCall)
        std::this_thread::yield();
    manager->ClearHandler(&handler);
    // ClearHandler must not return until the running report finishes, so inCall is already false
    // and exactly one call was counted.
    EXPECT_FALSE(handler.inCall);
    EXPECT_EQ(handler.calls, 1);
    reporter.join();
    // The publisher's removal would report a peer change, but the cleared handler must not be
    // called again.
    Publisher::Release(&publisher);  // reports to nobody now
    EXPECT_EQ(handler.calls, 1);

    // Only the handler named is cleared.
    RecordingHandler other;
    manager->SetHandler(&other);
    // Clearing with a handler that is not the current one leaves the current handler in place, as
    // the creation event below shows.
    manager->ClearHandler(&handler);
    PublishPipe* pipe = nullptr;
    ASSERT_EQ(manager->CreatePipe("still", &pipe, PublisherMgr::CREATE_APPLICATION), 0u);
    EXPECT_EQ(other.events.back(), "created still");
    manager->ClearHandler(&other);
    manager->ReleasePipe(&pipe, false);
    manager->ReleasePipe(&pipe, false);
}

TEST_F(PoolTest, ClearUserDataClearsOnlyTheValueItHolds) {
    PublishPipe* pipe = nullptr;
    ASSERT_EQ(manager->CreatePipe("user", &pipe, PublisherMgr::CREATE_APPLICATION), 0u);
    pipe->SetUserData(0x1234);
    // ClearUserData only clears when the stored value matches the one given; a mismatch returns
    // false and keeps the value.
    EXPECT_FALSE(pipe->ClearUserData(0x9999));
    EXPECT_EQ(pipe->GetUserData(), 0x1234u);
    EXPECT_TRUE(pipe->ClearUserData(0x1234));
    EXPECT_EQ(pipe->GetUserData(), 0u);
    manager->ReleasePipe(&pipe, false);
}
