// The RTSP connector front: its options, a connection made right after Init (which waits for the RTSP
// thread), an ingest from the GStreamer test server through the front, and forwarders after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NW/NWOptions.h"
#include "media/PublisherMgr.h"
#include "platform/Time.h"
#include "conn/RTSPConnector.h"
#include "support/RtspServer.h"

using namespace RTMP;

namespace {

// Records what the connector reports to its handler. The connect result and the shutdown flag are
// guarded by m and announced on cv. The video count is atomic because the test thread polls it
// without taking the lock.
class Owner : public RTSPConnHandler {
public:
    // Writes 1 on success and 0 on failure. The initial -1 therefore marks "not called yet", and
    // the test's wait predicate checks for that value.
    void OnConnectDone(bool success, uintptr_t, RTSPConn*, uint32_t) override {
        std::lock_guard<std::mutex> lock(m);
        done = success ? 1 : 0;
        cv.notify_all();
    }
    // Counts only MSG_VIDEO packets but deletes every packet it receives, whatever its type.
    void OnPacket(PPacket* packet, RTSPConn*) override {
        if (packet->header.typeId == MSG_VIDEO)
            ++video;
        delete packet;
    }
    void OnShutdown(RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        shutdown = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int done = -1;
    bool shutdown = false;
    std::atomic<int> video{0};
};

// Sets the three manager options that Init requires; the first case table shows Init returning 63
// when any one is absent.
void SetManagerOptions(NW::NWOptions& options) {
    options.SetInt("OPT_RTSPCONNMGR_ACINTERVAL", 60);
    options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 3600);
    options.SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", 10800);
}

// Returns a heap request for Call. The test deletes one itself only where Call answered 34.
RTSPRequest* Request(const char* name) {
    auto* r = new RTSPRequest;
    r->name = name;
    return r;
}

}  // namespace

TEST(RTSPConnectorTest, InitNeedsItsIntegerOptions) {
    struct Case {
        bool workers, publishId, manager;
        bool workersAsText;
        uint32_t result;
    };
    // Each of the first four cases breaks one requirement: worker count missing, publish id
    // missing, manager options missing, or worker count given as text. Each of those expects 63,
    // and only the complete integer set yields 0.
    const Case cases[] = {{false, true, true, false, 63},
                          {true, false, true, false, 63},
                          {true, true, false, false, 63},
                          {true, true, true, true, 63},
                          {true, true, true, false, 0}};
    for (const Case& c : cases) {
        NW::NWOptions options;
        if (c.workers) {
            if (c.workersAsText)
                options.SetString(RTSPConnector::kOptWorkerCount, "two");
            else
                options.SetInt(RTSPConnector::kOptWorkerCount, 2);
        }
        if (c.publishId)
            options.SetInt(RTSPConnector::kOptPublishId, 0);
        if (c.manager)
            SetManagerOptions(options);
        RTSPConnector front;
        EXPECT_EQ(front.Init(&options), c.result);
        // Stop runs even after a failed Init, so every case ends the same way.
        front.Stop();
    }
}

TEST(RTSPConnectorTest, IngestsThroughTheFrontAndAnswers34AfterStop) {
    qvxtest::GstRtspServer server;
    ASSERT_TRUE(server.Start({}));
    int32_t pool = CreatePublisherMgr();
    NW::NWOptions options;
    options.SetInt(RTSPConnector::kOptWorkerCount, 2);
    options.SetInt(RTSPConnector::kOptPublishId, pool);
    SetManagerOptions(options);
    Owner owner;
    {
        // The inner scope destroys the connector before its publisher pool is removed.
        RTSPConnector front;
        ASSERT_EQ(front.Init(&options), 0u);
        front.SetHandler(&owner);
        EXPECT_EQ(front.SetUserAgent("QVXJS/4.0.1115"), 0u);
        // Right after Init: the connection waits for the RTSP thread.
        uint32_t r = 99;
        // r starts at 99, so expecting 0 proves CreateConnection wrote it.
        RTSPConn* conn = front.CreateConnection(&r);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(r, 0u);
        std::string id = conn->GetId();
        auto* notify = Request("openNotify");
        notify->number = RTSPConn::NOTIFY_PACKET;
        ASSERT_EQ(front.Call(id.c_str(), notify), 0u);
        auto* connect = Request("connect");
        connect->text = server.Url();
        AMF::AMFVarPtr object(new AMF::AMF0Object);
        static_cast<AMF::AMFTable*>(object.get())->SetString("streamName", "front");
        connect->object = object;
        ASSERT_EQ(front.Call(id.c_str(), connect), 0u);
        {
            std::unique_lock<std::mutex> lock(owner.m);
            // The predicate covers a callback that ran before the wait began, as well as spurious
            // wakeups; the wait gives up after 10 s.
            ASSERT_TRUE(owner.cv.wait_for(lock, std::chrono::seconds(10), [&] { return owner.done != -1; }));
            EXPECT_EQ(owner.done, 1);
        }
        // Polls every 20 ms, for at most 5 s, until 10 video packets have arrived.
        uint64_t end = plat::MonotonicMs() + 5000;
        while (owner.video.load() < 10 && plat::MonotonicMs() < end)
            plat::SleepMs(20);
        EXPECT_GE(owner.video.load(), 10);
        EXPECT_EQ(front.GetConnectionCount(), 1u);
        // Stop closes the running ingest and waits for it.
        front.Stop();
        // Read right after Stop with no wait, so OnShutdown must already have run by the time Stop
        // returns.
        EXPECT_TRUE(owner.shutdown);
        // Once stopped, every entry point answers 34, including an id that was valid before.
        EXPECT_EQ(front.CreateConnection(&r), nullptr);
        EXPECT_EQ(r, 34u);
        auto* late = Request("stat");
        EXPECT_EQ(front.Call(id.c_str(), late), 34u);
        delete late;
        EXPECT_EQ(front.Close(id.c_str()), 34u);
        EXPECT_EQ(front.SetUserAgent("x"), 34u);
        EXPECT_EQ(front.GetConnectionCount(), 0u);
    }
    RemovePublisherMgr(pool);
}
