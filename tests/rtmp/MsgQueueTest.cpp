#include "rtmp/MsgQueue.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "NW/NWResult.h"
#include "support/ChunkBytes.h"
#include "support/RtmpSocketClient.h"
#include "support/TaskTestUtil.h"

using namespace RTMP;
using namespace qvxtest;

namespace {

std::vector<uint32_t> g_notified;
void RecordNotify(Notifier* n) { g_notified.push_back(uint32_t(n->m_userValue)); }

}  // namespace

// Which chunk header the queue picks, given the previous message on the same chunk stream.
TEST(MsgQueueTest, HeaderFormatSelection) {
    const struct {
        const char* name;
        PacketHeader first, second;
        uint32_t format;
    } cases[] = {
        {"new chunk stream", Header(5, 0, MSG_AUDIO, 10), Header(6, 0, MSG_AUDIO, 10), 0},
        {"other message stream", Header(5, 0, MSG_AUDIO, 10), Header(5, 20, MSG_AUDIO, 10, 2), 0},
        {"absolute flag", Header(5, 0, MSG_AUDIO, 10), Header(5, 20, MSG_AUDIO, 10, 1, PF_ABSOLUTE), 0},
        {"time goes back", Header(5, 100, MSG_AUDIO, 10), Header(5, 50, MSG_AUDIO, 10), 0},
        {"other type", Header(5, 0, MSG_AUDIO, 10), Header(5, 20, MSG_VIDEO, 10), 1},
        {"other length", Header(5, 0, MSG_AUDIO, 10), Header(5, 20, MSG_AUDIO, 11), 1},
        {"only the time", Header(5, 0, MSG_AUDIO, 10), Header(5, 20, MSG_AUDIO, 10), 2},
        {"same time after a full header", Header(5, 7, MSG_AUDIO, 10), Header(5, 7, MSG_AUDIO, 10), 2},
    };
    for (const auto& c : cases) {
        MsgQueue queue;
        Chunk(queue, c.first, Bytes(c.first.length));
        Bytes wire = Chunk(queue, c.second, Bytes(c.second.length));
        EXPECT_EQ(wire[0] >> 6, c.format) << c.name;
    }

    // The same delta twice in a row after a delta header gives a bare format-3 header.
    MsgQueue queue;
    Chunk(queue, Header(5, 0, MSG_AUDIO, 10), Bytes(10));
    EXPECT_EQ(Chunk(queue, Header(5, 23, MSG_AUDIO, 10), Bytes(10))[0] >> 6, 2);
    Bytes third = Chunk(queue, Header(5, 46, MSG_AUDIO, 10), Bytes(10));
    EXPECT_EQ(third[0] >> 6, 3);
    EXPECT_EQ(third.size(), 1u + 10u);
}

TEST(MsgQueueTest, MessagesShareAnItemUntilANotifier) {
    MsgQueue queue;
    NW::NWBuffer payload;
    Fill(payload, {1, 2, 3});
    PacketHeader h1 = Header(0, 0, MSG_AUDIO, 3);
    queue.Append(h1, payload);
    EXPECT_EQ(h1.chunkStreamId, 2u);  // id 0 means the control stream
    PacketHeader h2 = Header(5, 0, MSG_VIDEO, 3);
    queue.Append(h2, payload);
    EXPECT_EQ(payload.GetReadable(), 3u);
    Notifier n;
    n.Init(139, 7, &RecordNotify, 0, 1);
    queue.Append(n);
    PacketHeader h3 = Header(5, 40, MSG_VIDEO, 3);
    queue.Append(h3, payload);
    ASSERT_EQ(queue.GetItemCount(), 3u);

    MsgItem* first = queue.PopItem();
    EXPECT_EQ(first->m_kind, MSG_AUDIO);
    EXPECT_EQ(first->m_buffer->GetReadable(), 2u * (12 + 3));
    delete first;
    MsgItem* second = queue.PopItem();
    ASSERT_TRUE(second->IsNotifier());
    EXPECT_EQ(second->m_notifier->GetValue(), 7u);
    EXPECT_EQ(second->m_notifier->m_kind, 139u);
    delete second;
    MsgItem* third = queue.PopItem();
    EXPECT_EQ(third->m_kind, MSG_VIDEO);
    EXPECT_EQ(third->m_buffer->GetReadable(), 4u + 3u);  // format 2 against the earlier video message
    delete third;
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(MsgQueueTest, RawItemsStayApartFromChunkedData) {
    MsgQueue queue;
    NW::NWBuffer raw;
    Fill(raw, Bytes(1537, 3));
    raw.Skip(1);
    queue.AppendEx(raw, 144);
    EXPECT_EQ(raw.GetReadable(), 0u);
    queue.AppendEx(raw, 144);  // empty: nothing queued
    NW::NWBuffer payload;
    Fill(payload, {9});
    PacketHeader h = Header(3, 0, MSG_COMMAND, 1);
    queue.Append(h, payload);
    ASSERT_EQ(queue.GetItemCount(), 2u);  // the message does not ride along with the handshake bytes
    EXPECT_EQ(queue.GetAppendedBytes(), 1536u + 12 + 1);  // the raw bytes as they are, then a message
    MsgItem* item = queue.PopItem();
    EXPECT_EQ(item->m_kind, 144u);
    EXPECT_EQ(Drain(*item->m_buffer), Bytes(1536, 3));
    delete item;
    item = queue.PopItem();
    EXPECT_EQ(item->m_kind, MSG_COMMAND);
    delete item;
}

TEST(MsgQueueTest, CancelAndDestroyCallTheNotifiers) {
    g_notified.clear();
    {
        MsgQueue queue;
        for (uint32_t i = 0; i < 5; ++i) {
            Notifier n;
            n.Init(139, i % 2, &RecordNotify, 0, i);
            queue.Append(n);
        }
        EXPECT_EQ(queue.CancelNotifiers(1), 2u);
        EXPECT_EQ(g_notified, (std::vector<uint32_t>{1, 3}));
        EXPECT_EQ(queue.GetItemCount(), 3u);
    }
    EXPECT_EQ(g_notified, (std::vector<uint32_t>{1, 3, 0, 2, 4}));
}

TEST(MsgQueueTest, InvalidChunkStreamIds) {
    MsgQueue queue;
    NW::NWBuffer payload;
    for (uint32_t id : {1u, 65600u}) {
        PacketHeader h = Header(id, 0, MSG_AUDIO, 0);
        EXPECT_THROW(queue.Append(h, payload), NW::NWException) << id;
    }
    EXPECT_TRUE(queue.IsEmpty());
}

// No type id a caller passes and no raw kind makes an item anything but what it was queued as: each
// message of type 0 to 255 is sent as chunked bytes, each raw kind as its bytes, and only the queued
// notifiers are notified. The loop below is what a send pump does with the items.
TEST(MsgQueueTest, EveryTypeIdAndRawKindStaysWhatItWasQueuedAs) {
    g_notified.clear();
    MsgQueue queue;
    for (uint32_t type = 0; type < 256; ++type) {
        NW::NWBuffer payload;
        Fill(payload, {uint8_t(type)});
        PacketHeader h = Header(3, 0, type, 1, 1, PF_ABSOLUTE);
        queue.Append(h, payload);
        NW::NWBuffer raw;
        Fill(raw, {0xEE, uint8_t(type)});
        queue.AppendEx(raw, type);
        Notifier n;
        n.Init(type, 5, &RecordNotify, 0, type);
        queue.Append(n);
    }
    ASSERT_EQ(queue.GetItemCount(), 3u * 256u);
    for (uint32_t type = 0; type < 256; ++type) {
        std::unique_ptr<MsgItem> message(queue.PopItem());
        ASSERT_TRUE(message->IsMessages()) << type;
        ASSERT_NE(message->m_buffer, nullptr) << type;
        EXPECT_EQ(message->m_kind, type);
        const Bytes chunked = Drain(*message->m_buffer);
        ASSERT_EQ(chunked.size(), 12u + 1u) << type;
        EXPECT_EQ(chunked[7], type);   // the type id in the format-0 header
        EXPECT_EQ(chunked[12], type);  // the payload

        std::unique_ptr<MsgItem> raw(queue.PopItem());
        ASSERT_TRUE(raw->IsRaw()) << type;
        ASSERT_NE(raw->m_buffer, nullptr) << type;
        EXPECT_EQ(raw->m_kind, type);
        EXPECT_EQ(Drain(*raw->m_buffer), (Bytes{0xEE, uint8_t(type)})) << type;

        std::unique_ptr<MsgItem> notifier(queue.PopItem());
        ASSERT_TRUE(notifier->IsNotifier()) << type;
        EXPECT_EQ(notifier->m_buffer, nullptr);
        EXPECT_EQ(notifier->m_notifier->m_kind, type);
        notifier->m_notifier->Notify();
    }
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_EQ(g_notified.size(), 256u);
    for (uint32_t type = 0; type < 256; ++type)
        EXPECT_EQ(g_notified[type], type);

    // Messages of any type id share one item until something else is queued.
    for (uint32_t type = 0; type < 256; ++type) {
        NW::NWBuffer payload;
        PacketHeader h = Header(3, 0, type, 0, 1, PF_ABSOLUTE);
        queue.Append(h, payload);
    }
    ASSERT_EQ(queue.GetItemCount(), 1u);
    std::unique_ptr<MsgItem> all(queue.PopItem());
    EXPECT_TRUE(all->IsMessages());
    EXPECT_EQ(all->m_buffer->GetReadable(), 256u * 12u);
}

namespace {

// Everything an item sends: its bytes with the shared payload runs where they go.
Bytes ItemWire(MsgItem& item) {
    item.m_buffer->Flatten(item.m_slices);
    return Drain(*item.m_buffer);
}

}  // namespace

TEST(MsgQueueTest, SharedPayloadsSendTheSameBytesAsCopiedOnes) {
    // Sizes around the chunk sizes and the 8 KB block; times that need the extended field; audio and
    // video on one chunk stream, so every header format appears; a payload read from an offset, so
    // chunks cross its blocks. Three players share each payload, and the payloads go before the bytes
    // are taken from the queues.
    const uint32_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8193, 12289, 70000};
    const uint32_t times[] = {0, 40, 80, 0xFFFFF0, 0x1000000, 0x1000028, 0x1000050};
    for (uint32_t chunkSize : {128u, 1024u, 1500u, 4096u, 65536u}) {
        MsgQueue copying;
        copying.SetChunkSize(chunkSize);
        MsgQueue players[3];
        for (MsgQueue& player : players)
            player.SetChunkSize(chunkSize);
        const uint64_t blocksBefore = NW::NWBufferData::FixedAlloc().GetCount();
        {
            std::vector<std::unique_ptr<NW::NWBuffer>> payloads;
            uint32_t n = 0;
            for (uint32_t size : sizes) {
                for (uint32_t time : times) {
                    Bytes bytes(size + 3000);
                    for (size_t i = 0; i < bytes.size(); ++i)
                        bytes[i] = uint8_t(i * 11 + n);
                    payloads.emplace_back(new NW::NWBuffer);
                    NW::NWBuffer& payload = *payloads.back();
                    Fill(payload, bytes);
                    payload.Skip(3000);
                    const uint32_t type = n % 3 == 0 ? MSG_AUDIO : MSG_VIDEO;
                    PacketHeader header = Header(6, time + n, type, size);
                    copying.Append(header, payload);
                    for (MsgQueue& player : players) {
                        PacketHeader shared = Header(6, time + n, type, size);
                        player.AppendShared(shared, payload);
                    }
                    EXPECT_EQ(payload.GetReadPos(), 3000u);
                    ++n;
                }
            }
        }  // the payloads are gone: the players' items keep what they send
        std::unique_ptr<MsgItem> expected(copying.PopItem());
        ASSERT_NE(expected, nullptr);
        const Bytes wire = Drain(*expected->m_buffer);
        // The count of queued bytes is what goes on the wire, headers and all.
        EXPECT_EQ(copying.GetAppendedBytes(), wire.size()) << chunkSize;
        for (MsgQueue& player : players) {
            std::unique_ptr<MsgItem> item(player.PopItem());
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->m_slices.IsEmpty(), chunkSize < MsgQueue::kMinSharedPiece) << chunkSize;
            const Bytes got = ItemWire(*item);
            EXPECT_EQ(player.GetAppendedBytes(), got.size()) << chunkSize;
            ASSERT_EQ(got.size(), wire.size()) << chunkSize;
            EXPECT_TRUE(got == wire) << chunkSize;
            EXPECT_TRUE(player.IsEmpty());
        }
        expected.reset();
        // Every reference has been let go.
        EXPECT_EQ(NW::NWBufferData::FixedAlloc().GetCount(), blocksBefore) << chunkSize;
    }
}

// A large message copied out whole (a player without shared slices, or with small chunks) leaves no
// room of its size on the worker that wrote it once that worker runs out of work: every worker would
// otherwise keep the largest message it ever wrote.
TEST(MsgQueueTest, AWorkerGivesBackTheRoomOfALargeCopiedMessageOnceIdle) {
    if (NW::NWFixedAlloc::kSlotsFromHeap)
        GTEST_SKIP() << "the C heap's figures say nothing under AddressSanitizer";
    auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    NW::NWTaskMgr* manager = new NW::NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    NW::NWReleaseFreeMemory();
    const size_t before = inUse();
    static constexpr uint32_t kLength = 8 << 20;
    ASSERT_TRUE(qvxtest::RunOnWorker(manager, [] {
        NW::NWBuffer payload;
        payload.Extend(kLength);
        PacketHeader header = Header(6, 0, MSG_VIDEO, kLength);
        NW::NWBuffer out;
        MsgQueue queue;
        queue.WriteMessage(out, header, payload);
        EXPECT_GT(out.GetReadable(), kLength);
    }));
    // The pools' blocks that carried the message go with a release of free memory; the room stays or not.
    EXPECT_TRUE(qvxtest::Eventually([&] {
        NW::NWReleaseFreeMemory();
        return inUse() < before + kLength / 2;
    }, std::chrono::seconds(2)))
        << (inUse() - before) << " bytes kept";
    NW::NWTaskMgr::Destroy(&manager);
}
