/*
 * Each RTMP control message is checked in both directions: it encodes into a PPacket, filling the
 * payload and header fields such as typeId, length, chunk stream and flags, and then decodes back
 * from that packet. PayloadOf and SetPayload read and replace a packet's payload without moving
 * its read position. Later tests cover the copy constructor, CopyFrom and Init, which each copy or
 * reset a different part of the words array. They also cover the pooled allocator, and decodes
 * that refuse payloads cut short while keeping fields and read position unchanged.
 */
#include "rtmpmsg/Packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace RTMP;

namespace {

typedef std::vector<uint8_t> Bytes;

// Peek copies the readable bytes without consuming them, so a packet can be checked here and then
// decoded. The empty check keeps Peek from being handed the data() of an empty vector.
Bytes PayloadOf(PPacket& packet) {
    Bytes out(packet.payload.GetReadable());
    if (!out.empty())
        packet.payload.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// Clearing first drops any earlier content. In CopiesHaveTheirOwnPayload five bytes of 9 are
// replaced this way before CopyFrom.
void SetPayload(PPacket& packet, const Bytes& bytes) {
    packet.payload.Clear();
    if (!bytes.empty())
        packet.payload.Write(bytes.data(), uint32_t(bytes.size()));
}

}  // namespace

// The four messages that carry one big-endian u32, both ways.
TEST(PacketTest, SingleValueControlMessages) {
    // Each case pairs a message that encodes with a separate one that decodes. read points at the
    // decoding message's field, so one check after DecodeInto works for every type.
    struct Case {
        std::unique_ptr<MBase> out, in;
        uint32_t type;
        uint32_t* read;
    };
    // Raw pointers are kept so the fields' addresses can be taken while ownership passes to the
    // unique_ptrs in the table, which free them.
    auto* chunkSize = new MCtrlChunkSize;
    auto* abort = new MCtrlChunkAbort;
    auto* ack = new MCtrlAckWndSize;
    auto* window = new MCtrlSetWndSize;
    // The expected type ids are 1, 2, 3 and 5, and each constructor is given 0x01020304, so the
    // big-endian payload must read 1, 2, 3, 4.
    Case cases[] = {
        {std::make_unique<MCtrlChunkSize>(0x01020304), std::unique_ptr<MBase>(chunkSize), 1, &chunkSize->m_nChunkSize},
        {std::make_unique<MCtrlChunkAbort>(0x01020304), std::unique_ptr<MBase>(abort), 2, &abort->m_nChunkStreamId},
        {std::make_unique<MCtrlAckWndSize>(0x01020304), std::unique_ptr<MBase>(ack), 3, &ack->m_nSequenceNumber},
        {std::make_unique<MCtrlSetWndSize>(0x01020304), std::unique_ptr<MBase>(window), 5, &window->m_nWindowSize},
    };
    for (Case& c : cases) {
        PPacket packet;
        ASSERT_TRUE(c.out->Encode(packet)) << c.type;
        EXPECT_EQ(PayloadOf(packet), (Bytes{1, 2, 3, 4})) << c.type;
        EXPECT_EQ(packet.header.typeId, c.type);
        EXPECT_EQ(packet.header.length, 4u);
        // Every control message here is expected on chunk stream 2 and message stream 0.
        EXPECT_EQ(packet.header.chunkStreamId, 2u);
        EXPECT_EQ(packet.header.streamId, 0u);
        ASSERT_TRUE(DecodeInto(*c.in, packet)) << c.type;
        EXPECT_EQ(*c.read, 0x01020304u) << c.type;

        // A packet with no payload must be refused rather than decoded as zeros.
        PPacket empty;
        EXPECT_FALSE(c.in->Decode(empty)) << c.type;
    }
}

// The payload length depends on the event. Stream begin and ping request carry a 2-byte event and
// a 4-byte value, 6 bytes in all. Set buffer length adds the 4-byte buffer length, 3000 =
// 0x00000BB8, for 10 bytes.
TEST(PacketTest, UserControlLengths) {
    const struct {
        uint16_t event;
        Bytes payload;
    } cases[] = {
        {CTRL_STREAM_BEGIN, {0, 0, 0, 0, 0, 1}},
        {CTRL_SET_BUFFER_LENGTH, {0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}},
        {CTRL_PING_REQUEST, {0, 6, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        // The buffer length 3000 is passed for every event, but the expected payloads show it is
        // written only for set buffer length.
        MCtrlUserCtrl message(c.event, 1, 3000);
        PPacket packet;
        ASSERT_TRUE(message.Encode(packet));
        EXPECT_EQ(PayloadOf(packet), c.payload) << c.event;
        EXPECT_EQ(packet.header.length, c.payload.size()) << c.event;
        MCtrlUserCtrl back;
        ASSERT_TRUE(back.Decode(packet));
        EXPECT_EQ(back.m_nEventType, c.event);
        EXPECT_EQ(back.m_nEventData, 1u);
    }

    // A payload holding only the event decodes. The event becomes 7, the value CTRL_PING_RESPONSE
    // is checked against, and the data field is reset to 0 rather than keeping the 99 from the
    // constructor.
    PPacket shortPacket;
    SetPayload(shortPacket, {0, 7});
    MCtrlUserCtrl message(5, 99);
    ASSERT_TRUE(message.Decode(shortPacket));
    EXPECT_EQ(message.m_nEventType, CTRL_PING_RESPONSE);
    EXPECT_EQ(message.m_nEventData, 0u);
    PPacket empty;
    EXPECT_FALSE(message.Decode(empty));
}

TEST(PacketTest, BandwidthAndInterServer) {
    // 2500000 is 0x002625A0 in four big-endian bytes, followed by one byte of limit type 2, for 5
    // bytes.
    MCtrlSetBandWidth bandwidth(2500000, 2);
    PPacket packet;
    ASSERT_TRUE(bandwidth.Encode(packet));
    EXPECT_EQ(PayloadOf(packet), (Bytes{0x00, 0x26, 0x25, 0xA0, 0x02}));
    EXPECT_EQ(packet.header.length, 5u);
    MCtrlSetBandWidth back;
    ASSERT_TRUE(back.Decode(packet));
    EXPECT_EQ(back.m_nWindowSize, 2500000u);
    EXPECT_EQ(back.m_nLimitType, 2);

    // Inter-server messages neither decode nor encode. Even so, the failed Encode leaves the
    // header typed MSG_INTER_SERVER, with length 3 taken from the payload already in the packet.
    MCtrlInterServer inter;
    PPacket other;
    SetPayload(other, {1, 2, 3});
    EXPECT_FALSE(inter.Decode(other));
    EXPECT_FALSE(inter.Encode(other));
    EXPECT_EQ(other.header.typeId, MSG_INTER_SERVER);
    EXPECT_EQ(other.header.length, 3u);
}

// m_absolute decides whether PF_ABSOLUTE is set in the header flags, and m_timestamp is carried
// into the header timestamp.
TEST(PacketTest, AbsoluteFlagFollowsTheMessage) {
    MCtrlChunkSize message(4096);
    message.m_absolute = 1;
    message.m_timestamp = 77;
    PPacket packet;
    message.Encode(packet);
    EXPECT_EQ(packet.header.flags & PF_ABSOLUTE, uint32_t(PF_ABSOLUTE));
    EXPECT_EQ(packet.header.timestamp, 77u);
    message.m_absolute = 0;
    // The packet is reset between the two encodes, so the cleared flag is checked on a fresh
    // header.
    packet.Init(0);
    message.Encode(packet);
    EXPECT_EQ(packet.header.flags & PF_ABSOLUTE, 0u);
}

// Each of the three ways of copying treats the words array differently. The copy constructor
// copies every word except words[2]. CopyFrom copies words[0] but leaves the target's words[2].
// Init(0) clears words[1] and words[2] and keeps words[0].
TEST(PacketTest, CopiesHaveTheirOwnPayload) {
    PPacket source;
    SetPayload(source, {1, 2, 3});
    source.header.timestamp = 40;
    source.header.typeId = MSG_VIDEO;
    for (int i = 0; i < 4; ++i)
        source.words[i] = uintptr_t(10 + i);

    PPacket copy(source);
    EXPECT_EQ(copy.header.timestamp, 40u);
    EXPECT_EQ(copy.words[0], 10u);
    EXPECT_EQ(copy.words[1], 11u);
    // The source's words[2] was 12, yet the copy holds 0.
    EXPECT_EQ(copy.words[2], 0u);
    EXPECT_EQ(copy.words[3], 13u);
    // Writing to the copy leaves the source's bytes alone, so the two payloads are separate
    // buffers.
    copy.payload.Write("\x04", 1);
    EXPECT_EQ(PayloadOf(source), (Bytes{1, 2, 3}));
    EXPECT_EQ(PayloadOf(copy), (Bytes{1, 2, 3, 4}));

    PPacket target;
    target.words[2] = 99;
    SetPayload(target, {9, 9, 9, 9, 9});
    // CopyFrom replaces the five bytes already there with the source's three, but the 99 in
    // words[2] survives.
    target.CopyFrom(source);
    EXPECT_EQ(PayloadOf(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(target.words[2], 99u);
    EXPECT_EQ(target.words[0], 10u);

    // Init(0) empties the payload and timestamp, yet words[0] still holds 10.
    target.Init(0);
    EXPECT_EQ(target.header.timestamp, 0u);
    EXPECT_EQ(target.payload.GetReadable(), 0u);
    EXPECT_EQ(target.words[0], 10u);
    EXPECT_EQ(target.words[1], 0u);
    EXPECT_EQ(target.words[2], 0u);

    // Pooled: a deleted packet goes back to "PPacket".
    const uint64_t before = PPacket::FixedAlloc().GetCount();
    // new and delete go through PPacket's fixed allocator: its count rises by one on allocation
    // and falls back on delete.
    PPacket* pooled = new PPacket(source);
    EXPECT_EQ(PPacket::FixedAlloc().GetCount(), before + 1);
    delete pooled;
    EXPECT_EQ(PPacket::FixedAlloc().GetCount(), before);
}

// A control message cut short is refused, whatever its first bytes say, and neither its fields nor the
// packet's read position change; a whole one decodes with the read position where it was.
TEST(PacketTest, ShortControlPayloadsAreRefused) {
    // Fields lists a message's fields in a fixed order, so before and after states can be compared
    // whatever the message type.
    typedef std::vector<uint32_t> Fields;
    // Every message starts with 77 in each field (user control: event 9).
    auto fields = [](MBase& m) -> Fields {
        if (auto* p = dynamic_cast<MCtrlChunkSize*>(&m))
            return {p->m_nChunkSize};
        if (auto* p = dynamic_cast<MCtrlChunkAbort*>(&m))
            return {p->m_nChunkStreamId};
        if (auto* p = dynamic_cast<MCtrlAckWndSize*>(&m))
            return {p->m_nSequenceNumber};
        if (auto* p = dynamic_cast<MCtrlSetWndSize*>(&m))
            return {p->m_nWindowSize};
        if (auto* p = dynamic_cast<MCtrlSetBandWidth*>(&m))
            return {p->m_nWindowSize, p->m_nLimitType};
        // Any message that is none of the five above is read as user control: event, data and
        // buffer length.
        auto* p = dynamic_cast<MCtrlUserCtrl*>(&m);
        return {p->m_nEventType, p->m_nEventData, p->m_nBufferLength};
    };
    // The factories are named objects because each case holds a const reference to one. They must
    // be declared before the table and live as long as it does.
    const std::function<MBase*()> chunkSize = [] { return new MCtrlChunkSize(77); };
    const std::function<MBase*()> abort = [] { return new MCtrlChunkAbort(77); };
    const std::function<MBase*()> ack = [] { return new MCtrlAckWndSize(77); };
    const std::function<MBase*()> window = [] { return new MCtrlSetWndSize(77); };
    const std::function<MBase*()> bandwidth = [] { return new MCtrlSetBandWidth(77, 77); };
    const std::function<MBase*()> user = [] { return new MCtrlUserCtrl(9, 77, 77); };
    const struct {
        const char* name;
        const std::function<MBase*()>& make;
        Bytes payload;
        // An empty list means the decode must fail and every field must keep the 77s (user
        // control: 9, 77, 77) it started with.
        Fields decoded;  // empty: refused
    } cases[] = {
        {"chunk size, 2 bytes", chunkSize, {0x00, 0x10}, {}},
        {"chunk size, 3 bytes", chunkSize, {0x00, 0x10, 0x00}, {}},
        {"chunk size, 4 bytes", chunkSize, {0x00, 0x00, 0x10, 0x00}, {4096}},
        {"abort, 1 byte", abort, {0x05}, {}},
        {"abort, 4 bytes", abort, {0, 0, 0, 5}, {5}},
        {"acknowledgement, 3 bytes", ack, {0x26, 0x25, 0xA0}, {}},
        {"acknowledgement, 4 bytes", ack, {0, 0x26, 0x25, 0xA0}, {2500000}},
        {"window size, 3 bytes", window, {0x26, 0x25, 0xA0}, {}},
        {"window size, 4 bytes", window, {0, 0x26, 0x25, 0xA0}, {2500000}},
        {"bandwidth, 2 bytes", bandwidth, {0x00, 0x26}, {}},
        {"bandwidth, 4 bytes", bandwidth, {0x00, 0x26, 0x25, 0xA0}, {}},
        {"bandwidth, 5 bytes", bandwidth, {0x00, 0x26, 0x25, 0xA0, 2}, {2500000, 2}},
        {"user control, 1 byte", user, {0x06}, {}},
        {"user control, event only", user, {0x00, 0x06}, {6, 0, 77}},
        {"user control, 3 bytes", user, {0x00, 0x06, 0x01}, {}},
        {"user control, 5 bytes", user, {0x00, 0x06, 0, 0, 1}, {}},
        {"user control, 6 bytes", user, {0x00, 0x06, 0, 0, 0, 1}, {6, 1, 77}},
        {"buffer length, no length", user, {0x00, 0x03, 0, 0, 0, 1}, {3, 1, 0}},
        {"buffer length, 8 bytes", user, {0x00, 0x03, 0, 0, 0, 1, 0, 0}, {}},
        {"buffer length, 10 bytes", user, {0x00, 0x03, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}, {3, 1, 3000}},
    };
    // For example, "bandwidth, 4 bytes" holds the whole window but not the limit byte. It is
    // refused, and the fields stay 77, 77.
    for (const auto& c : cases) {
        std::unique_ptr<MBase> message(c.make());
        const Fields before = fields(*message);
        PPacket packet;
        // A byte already read in front of the message: decoding starts at the read position.
        SetPayload(packet, Bytes{0xEE});
        packet.payload.Write(c.payload.data(), uint32_t(c.payload.size()));
        packet.payload.Skip(1);
        EXPECT_EQ(message->Decode(packet), !c.decoded.empty()) << c.name;
        // Whether accepted or refused, the decode leaves the read position at 1, so the message
        // bytes are read without being consumed.
        EXPECT_EQ(packet.payload.GetReadPos(), 1u) << c.name;
        EXPECT_EQ(fields(*message), c.decoded.empty() ? before : c.decoded) << c.name;
    }
}
