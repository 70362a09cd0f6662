// RTP without sockets: the header and its hostile lengths, the reordering buffer (order, loss after the
// threshold, duplicates, the sequence-number wrap), the H.264 payload forms and their hostile lengths,
// reception statistics and the RTCP packets a receiver reads and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtsp/RTP.h"

using namespace rtpwire;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint8_t first = 0x80) {
    Bytes p = {first, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 1, 2, 3, 4};
    for (uint8_t b : payload)
        p.push_back(b);
    return p;
}

TEST(RTPTest, ReadsHeadersAndRefusesOverrunningLengths) {
    RtpHeader h;
    Bytes plain = Rtp(0xfffe, 0x01020304, true, {0x65, 1, 2});
    ASSERT_TRUE(ParseRtpHeader(plain.data(), plain.size(), h));
    EXPECT_EQ(h.seq, 0xfffe);
    EXPECT_EQ(h.timestamp, 0x01020304u);
    EXPECT_EQ(h.ssrc, 0x01020304u);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 96);
    EXPECT_EQ(h.payloadOffset, 12u);
    EXPECT_EQ(h.payloadLength, 3u);

    Bytes withAll = Rtp(1, 1, false, {0, 0, 0, 9, /*ext*/ 0xbe, 0xde, 0, 1, 1, 2, 3, 4, /*payload*/ 0x41, 7, 0, 2},
                        0x80 | 0x20 | 0x10 | 1);
    ASSERT_TRUE(ParseRtpHeader(withAll.data(), withAll.size(), h));
    EXPECT_EQ(h.payloadOffset, 12u + 4 + 8);
    EXPECT_EQ(h.payloadLength, 2u);  // two bytes of padding, the last counting itself

    struct Case {
        const char* what;
        Bytes packet;
    } bad[] = {
        {"short", Bytes(11, 0x80)},
        {"version 1", Rtp(1, 1, false, {1}, 0x40)},
        {"csrc past the end", Rtp(1, 1, false, {1, 2, 3}, 0x80 | 15)},
        {"extension length past the end", Rtp(1, 1, false, {0xbe, 0xde, 0xff, 0xff, 1}, 0x90)},
        {"padding longer than the payload", Rtp(1, 1, false, {1, 2, 200}, 0xa0)},
        {"zero padding count", Rtp(1, 1, false, {1, 2, 0}, 0xa0)},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(ParseRtpHeader(c.packet.data(), c.packet.size(), h)) << c.what;
}

// Pops everything that may go at `now`, as sequence numbers (low 16 bits) with their loss marks.
std::vector<std::pair<uint16_t, bool>> Drain(ReorderingBuffer& b, uint64_t now) {
    std::vector<std::pair<uint16_t, bool>> out;
    RtpPacket p;
    bool loss;
    while (b.Pop(now, p, loss))
        out.emplace_back(static_cast<uint16_t>(p.extSeq), loss);
    return out;
}

TEST(RTPTest, ReorderingPutsPacketsBackInOrderAcrossTheWrap) {
    ReorderingBuffer b(100000);
    const uint8_t x = 0;
    using V = std::vector<std::pair<uint16_t, bool>>;
    ASSERT_TRUE(b.Push(65534, 0, false, &x, 1, 0));
    EXPECT_EQ(Drain(b, 0), (V{{65534, false}}));
    ASSERT_TRUE(b.Push(0, 0, false, &x, 1, 10));  // 65535 is late
    EXPECT_TRUE(Drain(b, 20).empty());
    ASSERT_TRUE(b.Push(65535, 0, false, &x, 1, 30));
    EXPECT_EQ(Drain(b, 30), (V{{65535, false}, {0, false}}));
    EXPECT_FALSE(b.Push(65535, 0, false, &x, 1, 40)) << "already given out";
    ASSERT_TRUE(b.Push(2, 0, false, &x, 1, 50));
    EXPECT_FALSE(b.Push(2, 0, false, &x, 1, 51)) << "duplicate";
    // 1 never comes: 2 goes once it has waited the threshold, marked as following a loss.
    EXPECT_TRUE(Drain(b, 50 + 99999).empty());
    EXPECT_EQ(b.NextDeadlineUs(), 50u + 100000);
    EXPECT_EQ(Drain(b, 50 + 100000), (V{{2, true}}));
    EXPECT_FALSE(b.Push(1, 0, false, &x, 1, 60)) << "given up";
}

TEST(RTPTest, ReorderingNeverHoldsMoreThanItsLimit) {
    ReorderingBuffer b(10000000);
    const uint8_t x = 0;
    b.Push(100, 0, false, &x, 1, 0);
    Drain(b, 0);
    // 101 is lost; the rest pile up until the limit forces the gap to be given up.
    size_t given = 0;
    for (uint16_t s = 102; s < 102 + kMaxReorderPackets + 10; ++s) {
        b.Push(s, 0, false, &x, 1, 1);
        given += Drain(b, 1).size();
        EXPECT_LT(b.Size(), kMaxReorderPackets);
    }
    EXPECT_EQ(given, kMaxReorderPackets + 10);
}

TEST(RTPTest, ReorderingFollowsASequenceThatStartsOver) {
    ReorderingBuffer b(1000);
    const uint8_t x = 0;
    for (uint16_t s = 20000; s < 20010; ++s)
        b.Push(s, 0, false, &x, 1, 0);
    Drain(b, 0);
    size_t taken = 0;
    for (uint16_t s = 10; s < 100; ++s) {
        if (b.Push(s, 0, false, &x, 1, 5))
            ++taken;
        Drain(b, 5);
    }
    EXPECT_GT(taken, 40u);
}

std::vector<NalUnit> Units(H264Depacketizer& d) {
    std::vector<NalUnit> out;
    NalUnit u;
    while (d.Pop(u))
        out.push_back(u);
    return out;
}

TEST(RTPTest, DepacketisesSingleStapAndFuA) {
    H264Depacketizer d;
    d.Push(Bytes{0x41, 1, 2, 3}.data(), 4, 100, true, false);
    // STAP-A with an SPS and a PPS.
    Bytes stap = {0x18, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce};
    d.Push(stap.data(), stap.size(), 200, false, false);
    // FU-A: an IDR slice in three parts.
    Bytes a = {0x7c, 0x85, 1, 2}, b = {0x7c, 0x05, 3}, c = {0x7c, 0x45, 4, 5};
    d.Push(a.data(), a.size(), 300, false, false);
    d.Push(b.data(), b.size(), 300, false, false);
    d.Push(c.data(), c.size(), 300, true, false);
    std::vector<NalUnit> u = Units(d);
    ASSERT_EQ(u.size(), 4u);
    EXPECT_EQ(u[0].data, (Bytes{0x41, 1, 2, 3}));
    EXPECT_EQ(u[0].timestamp, 100u);
    EXPECT_EQ(u[1].data, (Bytes{0x67, 0x42, 0x00}));
    EXPECT_EQ(u[2].data, (Bytes{0x68, 0xce}));
    EXPECT_EQ(u[3].data, (Bytes{0x65, 1, 2, 3, 4, 5}));
    EXPECT_EQ(u[3].timestamp, 300u);
    EXPECT_TRUE(u[3].marker);
    EXPECT_EQ(d.DroppedUnits(), 0u);
}

namespace {

// A unit as the reader sees it: its bytes in hex, or a mark of a loss with its time and the packets
// the network lost there.
std::string Shown(const NalUnit& u) {
    if (u.loss == Loss::kCut || u.loss == Loss::kGap)
        return std::string(u.loss == Loss::kCut ? "cut@" : "gap@") + std::to_string(u.timestamp) + "/" +
               std::to_string(u.lostPackets);
    std::string out;
    char b[4];
    for (uint8_t x : u.data) {
        snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

}  // namespace

// Whatever was lost or came broken is never given as whole: a mark takes its place, in the picture it
// hit (cut) or between pictures (gap), with the count of packets the network lost there.
TEST(RTPTest, DropsBrokenFragmentsAndHostileLengthsAndMarksWhatWasLost) {
    struct Packet {
        Bytes payload;
        uint32_t timestamp;
        bool marker;
        uint64_t lostBefore;
    };
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<std::string> expected;
    } cases[] = {
        {"FU-A without its start (lost)",
         {{{0x41, 1}, 1, true, 0}, {{0x7c, 0x05, 1}, 2, false, 2}, {{0x7c, 0x45, 2}, 2, true, 0}, {{0x41, 9}, 3, true, 0}},
         {"4101", "gap@2/2", "4109"}},
        {"FU-A without its start (never sent)", {{{0x7c, 0x05, 1}, 1, false, 0}, {{0x7c, 0x45, 2}, 1, false, 0}},
         {"cut@1/0", "cut@1/0"}},
        {"FU-A losing a middle part",
         {{{0x7c, 0x85, 1}, 1, false, 0}, {{0x7c, 0x05, 2}, 1, false, 1}, {{0x7c, 0x45, 3}, 1, true, 0}, {{0x41, 9}, 2, true, 0}},
         {"cut@1/1", "4109"}},
        {"FU-A losing its end",
         {{{0x7c, 0x85, 1}, 1, false, 0}, {{0x7c, 0x05, 2}, 1, false, 0}, {{0x41, 9}, 2, true, 3}},
         {"cut@1/3", "gap@2/0", "4109"}},
        {"a slice of a picture lost between two",
         {{{0x41, 0x80}, 1, false, 0}, {{0x41, 0x40}, 1, true, 1}, {{0x41, 0x80}, 2, true, 0}},
         {"4180", "cut@1/1", "4140", "4180"}},
        {"the last slice lost", {{{0x41, 0x80}, 1, false, 0}, {{0x41, 0x80}, 2, true, 1}}, {"4180", "cut@1/1", "gap@2/0", "4180"}},
        {"a whole picture lost", {{{0x41, 0x80}, 1, true, 0}, {{0x41, 0x80}, 3, true, 4}}, {"4180", "gap@3/4", "4180"}},
        {"FU-A cut by a single unit", {{{0x7c, 0x85, 1}, 1, false, 0}, {{0x41, 9}, 1, false, 0}, {{0x7c, 0x45, 3}, 1, false, 0}},
         {"cut@1/0", "4109", "cut@1/0"}},
        {"FU-A new start drops the old",
         {{{0x7c, 0x85, 1}, 1, false, 0}, {{0x7c, 0x81, 7}, 1, false, 0}, {{0x7c, 0x41, 8}, 1, false, 0}},
         {"cut@1/0", "610708"}},
        {"FU-A of one byte", {{{0x7c}, 1, false, 0}}, {"cut@1/0"}},
        {"STAP-A size past the end", {{{0x18, 0, 2, 0x41, 1, 0, 9, 0x41}, 1, false, 0}}, {"4101", "cut@1/0"}},
        {"STAP-A zero size", {{{0x18, 0, 0, 0, 1, 0x41}, 1, false, 0}}, {"cut@1/0"}},
        {"STAP-A with a dangling byte", {{{0x18, 0, 1, 0x09, 0}, 1, false, 0}}, {"09"}},
        {"interleaved-mode types",
         {{{0x19, 0, 0}, 1, false, 0}, {{0x1a, 0}, 1, false, 0}, {{0x1d, 0x80, 1}, 1, false, 0}},
         {"cut@1/0", "cut@1/0", "cut@1/0"}},
        {"type 0", {{{0x00, 1}, 1, false, 0}}, {"cut@1/0"}},
    };
    for (const Case& c : cases) {
        H264Depacketizer d;
        for (const Packet& p : c.packets)
            d.Push(p.payload.data(), p.payload.size(), p.timestamp, p.marker, p.lostBefore);
        std::vector<std::string> got;
        for (const NalUnit& u : Units(d))
            got.push_back(Shown(u));
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(RTPTest, GivesUnitsOverTheSizeLimitAsMissingAndGoesOn) {
    H264Depacketizer d;
    Bytes start = {0x7c, 0x85};
    start.resize(64 * 1024, 0xab);
    Bytes middle = start;
    middle[1] = 0x05;
    d.Push(start.data(), start.size(), 1, false, false, 500);
    for (size_t n = 0; n < kMaxNalUnitSize / middle.size() + 4; ++n)
        d.Push(middle.data(), middle.size(), 1, false, false, 600);
    Bytes end = {0x7c, 0x45, 1};
    d.Push(end.data(), end.size(), 1, true, false, 700);
    d.Push(Bytes{0x41, 9}.data(), 2, 2, true, false, 800);
    // The unit is told as missing (its header byte alone, and how much is missing), once; the rest of
    // its fragments are skipped, and the next unit comes whole.
    std::vector<NalUnit> u = Units(d);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].data, (Bytes{0x65}));
    EXPECT_GT(u[0].missingBytes + 1, kMaxNalUnitSize);
    EXPECT_EQ(u[0].timestamp, 1u);
    EXPECT_EQ(u[0].arrivalUs, 600u);
    EXPECT_EQ(u[1].data, (Bytes{0x41, 9}));
    EXPECT_EQ(u[1].missingBytes, 0u);
    EXPECT_EQ(u[1].arrivalUs, 800u);
    EXPECT_EQ(d.DroppedUnits(), 1u);

    // A unit that finds the queue full (the reader fell behind) is told as missing too.
    H264Depacketizer full;
    const size_t unit = kMaxQueuedNalBytes / 3 + 1;
    for (uint32_t n = 0; n < 3; ++n) {
        Bytes part = {0x7c, 0x85};
        part.resize(60000, 0xab);
        size_t left = unit - 1;
        for (bool first = true; left > 0; first = false) {
            const size_t take = std::min(left, part.size() - 2);
            left -= take;
            part.resize(2 + take);
            part[1] = uint8_t(0x05 | (first ? 0x80 : 0) | (left == 0 ? 0x40 : 0));
            full.Push(part.data(), part.size(), n, left == 0, false);
        }
    }
    u = Units(full);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[1].data.size(), unit);
    EXPECT_EQ(u[2].data, (Bytes{0x65}));
    EXPECT_EQ(u[2].missingBytes, unit - 1);
}

TEST(RTPTest, ReceptionStatsCountLossAcrossTheWrap) {
    ReceptionStats s;
    for (uint32_t i = 0; i < 20; ++i)
        if (i != 5 && i != 6)
            s.OnPacket(static_cast<uint16_t>(65530 + i), i * 3000, i * 33000, 90000);
    ReceptionStats::Block b = s.MakeBlock(1000000);
    EXPECT_EQ(b.cumulativeLost, 2);
    EXPECT_EQ(b.extHighestSeq, 65536u + 13);
    EXPECT_EQ(b.fractionLost, 2 * 256 / 20);
    EXPECT_EQ(b.lastSr, 0u);
    s.OnSenderReport(0x12345678, 0x9abcdef0, 2000000);
    b = s.MakeBlock(2500000);
    EXPECT_EQ(b.lastSr, 0x56789abcu);
    EXPECT_EQ(b.delaySinceLastSr, 32768u);  // half a second in 1/65536 s
    EXPECT_EQ(b.fractionLost, 0);           // nothing new lost since the last report
}

TEST(RTPTest, ReadsSenderReportsAndByeAndWritesReceiverReports) {
    Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 7, 0xe0, 0, 0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    Bytes bye = {0x81, 203, 0, 1, 0, 0, 0, 7};
    Bytes both = sr;
    both.insert(both.end(), bye.begin(), bye.end());
    RtcpInfo info;
    ASSERT_TRUE(ParseRtcp(both.data(), both.size(), info));
    EXPECT_TRUE(info.hasSenderReport);
    EXPECT_EQ(info.senderSsrc, 7u);
    EXPECT_EQ(info.ntpMsw, 0xe0000001u);
    EXPECT_EQ(info.ntpLsw, 0x80000000u);
    EXPECT_EQ(info.rtpTimestamp, 0x10000u);
    EXPECT_TRUE(info.bye);
    ASSERT_EQ(info.byeSsrcs.size(), 1u);
    EXPECT_EQ(info.byeSsrcs[0], 7u);

    Bytes overrun = {0x80, 200, 0, 40, 0, 0, 0, 7};
    EXPECT_FALSE(ParseRtcp(overrun.data(), overrun.size(), info));
    EXPECT_FALSE(info.hasSenderReport);
    Bytes byeCountTooBig = {0x9f, 203, 0, 1, 0, 0, 0, 9};
    ASSERT_TRUE(ParseRtcp(byeCountTooBig.data(), byeCountTooBig.size(), info));
    EXPECT_EQ(info.byeSsrcs.size(), 1u);

    ReceptionStats::Block block{10, 3, 70000, 5, 0x11223344, 99};
    Bytes rr = BuildReceiverReport(0xaabbccdd, true, 0x01020304, block, "host", true);
    ASSERT_GE(rr.size(), 32u + 12 + 8);
    EXPECT_EQ(rr[0], 0x81);
    EXPECT_EQ(rr[1], 201);
    EXPECT_EQ(rr[3], 7);
    EXPECT_EQ(rr[8], 0x01);   // the source reported on
    EXPECT_EQ(rr[12], 10);    // fraction lost
    EXPECT_EQ(rr[15], 3);     // cumulative lost
    EXPECT_EQ(rr[18], 0x11);  // highest sequence 70000 = 0x00011170
    EXPECT_EQ(rr[19], 0x70);
    // The whole compound packet walks cleanly by its own lengths and ends in our BYE.
    ASSERT_TRUE(ParseRtcp(rr.data(), rr.size(), info));
    EXPECT_TRUE(info.bye);
    EXPECT_EQ(info.byeSsrcs, (std::vector<uint32_t>{0xaabbccdd}));
    EXPECT_EQ(rr.size() % 4, 0u);
}

}  // namespace
