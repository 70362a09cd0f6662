/*
 * Tests the per-connection statistics record and the manager that hands records out. A new record
 * starts with zero counters and no client id, and lookups by client answer not-implemented. Stream
 * names are kept one per stream id, with a cap on how many streams are held and on text length.
 * Addresses are stored without their list links. Counters are read on one thread while another
 * adds to them.
 */
#include "conn/RTMPStats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"

using namespace RTMP;

TEST(RTMPStatsTest, NewRecordIsEmptyAndManagerLookupsAreNotImplemented)
{
    RTMPStatsMgr mgr;
    RTMPStats* s = mgr.AddStats();
    ASSERT_NE(s, nullptr);
    RTMPStats::Counters c = s->GetCounters();
    EXPECT_EQ(c.messagesReceived + c.messagesSent + c.bytesReceived + c.bytesSent, 0u);
    EXPECT_EQ(s->GetClientId(), "");
    EXPECT_EQ(mgr.GetCount(), 1u);
    // All three client lookups answer NW_R_NOTIMPLEMENTED, whatever the id, with null callbacks or
    // zero arguments.
    EXPECT_EQ(mgr.WithClientStats("x", nullptr, nullptr), uint32_t(NW::NW_R_NOTIMPLEMENTED));
    EXPECT_EQ(mgr.PostToClient("x", 0, 0, 0, 0, 0), uint32_t(NW::NW_R_NOTIMPLEMENTED));
    EXPECT_EQ(mgr.PostToClientEx("x", 0, 0, 0, 0, 0), uint32_t(NW::NW_R_NOTIMPLEMENTED));
    mgr.RemoveStats(s);
    // RemoveStats takes the pointer by reference and clears it, which is why the second call below
    // passes null.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mgr.GetCount(), 0u);
    mgr.RemoveStats(s);  // null is accepted
}

TEST(RTMPStatsTest, StreamInfoHoldsOneNamePerStream)
{
    RTMPStats s;
    s.SetUData("user-7");
    s.SetStreamName(1, "movie");
    s.SetStreamName(2, "live/cam");
    AMF::AMFVarPtr props = s.GetProperties();
    // GetProperties gives an AMF object whose "streamInfo" member holds one member per stream,
    // keyed by the stream id as text.
    auto* obj = dynamic_cast<AMF::AMF0Object*>(props.get());
    ASSERT_NE(obj, nullptr);
    auto* info = dynamic_cast<AMF::AMF0Object*>(obj->GetMember("streamInfo").get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->MemberCount(), 2u);
    EXPECT_TRUE(info->GetMember("1"));
    EXPECT_TRUE(info->GetMember("2"));
    EXPECT_TRUE(obj->GetMember("udata"));

    // Setting names again and again (a player hopping through a play list) keeps one text per stream,
    // and the number of streams shown is bounded.
    for (int i = 0; i < 10000; ++i)
        s.SetStreamName(1, ("item" + std::to_string(i)).c_str());
    // Ids 3 to 999 ask for many more streams than the cap, so the count stops at kMaxStreams.
    for (uint32_t id = 3; id < 1000; ++id)
        s.SetStreamName(id, "x");
    EXPECT_EQ(s.GetStreamCount(), RTMPStats::kMaxStreams);
    // Removing a stream frees one slot below the cap.
    s.RemoveStream(1);
    EXPECT_EQ(s.GetStreamCount(), RTMPStats::kMaxStreams - 1);
    std::string longUrl(100000, 'u');
    s.SetUrl(longUrl.c_str());
    // A URL of 100000 characters is cut to kMaxText.
    EXPECT_EQ(s.GetUrl().size(), RTMPStats::kMaxText);
}

TEST(RTMPStatsTest, AddressesAreCopiedWithoutListLinks)
{
    RTMPStats s;
    NW::NWSockAddr local, peer;
    const uint8_t a[4] = {127, 0, 0, 1};
    const uint8_t b6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    NW::nw_sockaddr_fromin(&local, a, 1935);
    NW::nw_sockaddr_fromin6(&peer, b6, 50000);
    local.next = &peer;  // list links of the caller's record
    peer.prev = &local;
    s.SetAddresses(local, peer);
    NW::NWSockAddr l = s.GetLocalAddress(), p = s.GetPeerAddress();
    EXPECT_TRUE(NW::nw_sockaddr_equal(&l, &local));
    EXPECT_TRUE(NW::nw_sockaddr_equal(&p, &peer));
    EXPECT_EQ(p.length, NW::NWSockAddr::kIn6Length);
    // The copies come back with null links even though the sources pointed at each other.
    EXPECT_EQ(l.next, nullptr);
    EXPECT_EQ(p.prev, nullptr);
}

TEST(RTMPStatsTest, CountersReadWhileWritten)
{
    RTMPStatsMgr mgr;
    RTMPStats* s = mgr.AddStats();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!stop) {
            RTMPStats::Counters c = s->GetCounters();
            // Each update moves both fields together under the lock.
            EXPECT_EQ(c.bytesReceived, c.messagesReceived * 100);
            EXPECT_GE(c.messagesReceived, last);
            last = c.messagesReceived;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Every round adds 1 message and 100 bytes received, and 2 messages and 3 bytes sent.
        // After 20000 rounds that gives 20000 and 40000 messages and 60000 bytes sent.
        s->AddReceived(1, 100);
        s->AddSent(2, 3);
    }
    // Past 32 bits the counters carry on.
    s->AddSent(0, uint64_t(1) << 33);
    stop = true;
    reader.join();
    RTMPStats::Counters c = s->GetCounters();
    EXPECT_EQ(c.messagesReceived, 20000u);
    EXPECT_EQ(c.messagesSent, 40000u);
    // 60000 bytes from the loop plus 2^33 from the last call, a total only 64-bit counters hold.
    EXPECT_EQ(c.bytesSent, 60000u + (uint64_t(1) << 33));
    mgr.RemoveStats(s);
}
