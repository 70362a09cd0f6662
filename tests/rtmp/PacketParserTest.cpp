/*
 * Tests feed the chunk parser wire bytes, either produced by the message queue or written by hand,
 * and check what its handler receives. A Collector gets each chunk piece through OnChunk, keeps a
 * copy, and joins the pieces of each chunk stream into a whole message when a last or whole piece
 * arrives. Feed appends bytes to the parser's input buffer and then calls Parse, so a test can
 * split the wire at any byte. ExceptionMessage wraps Feed and returns the thrown message text, or
 * an empty string when parsing succeeds. The cases cover header sizes, piece kinds, extended
 * timestamps, chunk-size changes, limits, rejected headers and a random round trip through queue
 * and parser.
 */
#include "rtmp/PacketParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"
#include "rtmp/MsgQueue.h"
#include "support/ChunkBytes.h"

using namespace RTMP;
using namespace qvxtest;

namespace {

// One handler call: the header as passed, plus the chunk's bytes copied out of the ChunkData view
// so tests can inspect them later.
struct Piece {
    PacketHeader header;
    Bytes data;
};

// A reassembled message. RoundTripProperty compares it field by field against the message that was
// sent.
struct Message {
    uint32_t chunkStreamId, timestamp, typeId, streamId;
    Bytes payload;
};

// Records every piece, and reassembles whole messages per chunk stream as a connection does.
class Collector : public IChunkHandler {
public:
    // A first or whole piece clears the stream's buffer, so bytes of a message dropped midway
    // never leak into the next one. A last or whole piece emits the joined payload with the header
    // of the final piece, and tests take their timestamps from that header.
    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        pieces.push_back(Piece{header, Bytes(data.data, data.data + data.length)});
        Bytes& partial = partials[header.chunkStreamId];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            partial.clear();
        partial.insert(partial.end(), data.data, data.data + data.length);
        if (header.pieceKind == PIECE_LAST || header.pieceKind == PIECE_WHOLE) {
            messages.push_back(Message{header.chunkStreamId, header.timestamp, header.typeId, header.streamId, partial});
            partial.clear();
        }
    }
    std::vector<Piece> pieces;
    std::vector<Message> messages;
    // Keyed by chunk stream id; operator[] creates an empty buffer the first time an id is seen.
    std::map<uint32_t, Bytes> partials;
};

// Bytes are appended to whatever is already in the input buffer. A tail from an earlier Feed that
// did not yet form a full chunk is therefore parsed together with the new bytes.
void Feed(PacketParser& parser, const Bytes& bytes) {
    Fill(parser.GetInputBuffer(), bytes);
    parser.Parse();
}

// An empty result means no exception was thrown, so tests can compare directly against the
// expected error text.
std::string ExceptionMessage(PacketParser& parser, const Bytes& bytes) {
    try {
        Feed(parser, bytes);
    } catch (const NW::NWException& e) {
        return e.Message();
    }
    return "";
}

}  // namespace

// Each wire is the basic header plus the 11-byte format-0 message header, with an empty payload.
// Ids 2 to 63 fit in one byte, 64 to 319 take two and 320 to 65599 take three. For example, 319 is
// the largest two-byte id because its second byte holds 319 - 64 = 255.
TEST(PacketParserTest, BasicHeaderSizesAndIdsRoundTrip) {
    const struct {
        uint32_t id;
        size_t basicBytes;
    } cases[] = {{2, 1}, {63, 1}, {64, 2}, {319, 2}, {320, 3}, {65599, 3}};
    for (const auto& c : cases) {
        MsgQueue queue;
        Bytes wire = Chunk(queue, Header(c.id, 0, MSG_DATA, 0), {});
        ASSERT_EQ(wire.size(), c.basicBytes + 11) << c.id;
        PacketParser parser;
        Collector got;
        parser.SetHandler(&got);
        Feed(parser, wire);
        ASSERT_EQ(got.messages.size(), 1u) << c.id;
        EXPECT_EQ(got.messages[0].chunkStreamId, c.id);
    }
}

// At the default chunk size of 128, the 300-byte message splits as 128 + 128 + 44, giving first,
// middle and last pieces. The 100-byte message fits in one chunk, and the zero-length message is
// still delivered as one whole piece with no data.
TEST(PacketParserTest, PieceKindsFollowTheMessage) {
    MsgQueue queue;
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    Bytes big(300), small(100);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i);
    Feed(parser, Chunk(queue, Header(3, 0, MSG_VIDEO, 300), big));
    Feed(parser, Chunk(queue, Header(3, 10, MSG_VIDEO, 100), small));
    Feed(parser, Chunk(queue, Header(3, 20, MSG_VIDEO, 0), {}));
    ASSERT_EQ(got.pieces.size(), 5u);
    const uint32_t kinds[] = {PIECE_FIRST, PIECE_MIDDLE, PIECE_LAST, PIECE_WHOLE, PIECE_WHOLE};
    const uint32_t lengths[] = {128, 128, 44, 100, 0};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got.pieces[i].header.pieceKind, kinds[i]) << i;
        EXPECT_EQ(got.pieces[i].header.chunkLength, lengths[i]) << i;
        EXPECT_EQ(got.pieces[i].data.size(), lengths[i]) << i;
    }
    ASSERT_EQ(got.messages.size(), 3u);
    EXPECT_EQ(got.messages[0].payload, big);
    EXPECT_EQ(got.messages[2].timestamp, 20u);
}

// With a timestamp of exactly 0xFFFFFF, the 3-byte field is all ones and the 4-byte extended field
// follows. The 6 bytes go out in chunks of 4 and 2, and the continuation byte 0xC4 (format 3, id
// 4) is followed by the extended field again before the last 2 bytes.
TEST(PacketParserTest, ExtendedTimestampOnTheWire) {
    MsgQueue queue;
    queue.SetChunkSize(4);
    Bytes wire = Chunk(queue, Header(4, 0xFFFFFF, MSG_AUDIO, 6), Bytes(6, 0xAA));
    const Bytes expected = {0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x06, 0x08, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA,
                            0xC4, 0x00, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA};
    EXPECT_EQ(wire, expected);

    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    parser.SetChunkSize(4);
    Feed(parser, wire);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].timestamp, 0xFFFFFFu);
    EXPECT_EQ(got.messages[0].payload, Bytes(6, 0xAA));
}

TEST(PacketParserTest, UnknownTypeInFormatOneIsRejected) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    // A valid format-0 message on chunk stream 3 comes first, so the format-1 header after it has
    // a previous header to build on. The rejection is then caused only by its type byte.
    Feed(parser, {0x03, 0, 0, 0, 0, 0, 1, MSG_AUDIO, 1, 0, 0, 0, 0x55});
    EXPECT_EQ(ExceptionMessage(parser, {0x43, 0, 0, 5, 0, 0, 1, 10}), "Invalid packet type!");
}

TEST(PacketParserTest, ChunkingIgnoresPayloadBlockBoundaries) {
    NW::NWBuffer payload;
    Bytes bytes(NW::NWBuffer::kBlockSize + 500);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    Fill(payload, bytes);
    // 800 = 300 bytes at the end of the first block + 500 in the next.
    payload.Skip(NW::NWBuffer::kBlockSize - 300);  // 800 readable bytes across the block boundary
    MsgQueue queue;
    queue.SetChunkSize(128);
    NW::NWBuffer out;
    PacketHeader header = Header(8, 0, MSG_VIDEO, 800);
    queue.WriteMessage(out, header, payload);
    EXPECT_EQ(payload.GetReadPos(), NW::NWBuffer::kBlockSize - 300);  // the caller's payload is unchanged

    Bytes wire = Drain(out);
    // 12-byte first header, then 6 continuation headers of one byte between 7 chunks.
    ASSERT_EQ(wire.size(), 12u + 800u + 6u);
    // 800 bytes at 128 per chunk is 6 full chunks plus 32 bytes, so 7 chunks. Chunk k starts after
    // 12 header bytes, k * 128 payload bytes and k - 1 earlier one-byte headers; 0xC8 is format 3
    // on id 8.
    for (size_t chunk = 1; chunk < 7; ++chunk)
        EXPECT_EQ(wire[12 + chunk * 128 + (chunk - 1)], 0xC8) << chunk;

    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    Feed(parser, wire);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].payload, Bytes(bytes.end() - 800, bytes.end()));
}

TEST(PacketParserTest, ThreadsChunkOneSharedPayloadAtOnce) {
    // A live packet is written by the players of its stream on several threads at once, without a
    // lock: the writer reads it without moving its read position.
    NW::NWBuffer payload;
    Bytes bytes(2 * NW::NWBuffer::kBlockSize + 700);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13 + 5);
    Fill(payload, bytes);
    payload.Skip(100);
    uint8_t first = 0;
    payload.Peek(&first, 1);  // the shared copy's read position is found before it is shared
    const Bytes expected(bytes.begin() + 100, bytes.end());
    const uint32_t length = uint32_t(expected.size());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each thread has its own queue and parser but writes the same payload. Odd threads use
    // 128-byte chunks, even threads 4096.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t chunkSize = t % 2 ? 128 : 4096;
            MsgQueue queue;
            queue.SetChunkSize(chunkSize);
            PacketParser parser;
            parser.SetChunkSize(chunkSize);
            Collector got;
            parser.SetHandler(&got);
            for (uint32_t round = 0; round < 60; ++round) {
                NW::NWBuffer out;
                PacketHeader header = Header(6, round * 40, MSG_VIDEO, length);
                queue.WriteMessage(out, header, payload);
                try {
                    Feed(parser, Drain(out));
                } catch (const NW::NWException&) {
                    // A parse error ends this thread's loop after counting one failure, since the
                    // parser state can no longer be trusted.
                    ++wrong;  // torn chunks
                    return;
                }
                // Each round must add exactly one message, and its bytes must match the payload
                // past the skipped 100.
                if (got.messages.size() != round + 1 || got.messages.back().payload != expected)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Sixty rounds on six threads leave the shared payload's read position where it started.
    EXPECT_EQ(payload.GetReadPos(), 100u);
}

TEST(PacketParserTest, ChunkSizeLimits) {
    PacketParser parser;
    // Zero and any value with the top bit set are refused, and the failed calls leave the default
    // of 128 in place.
    for (uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_THROW(parser.SetChunkSize(bad), NW::NWException) << bad;
    EXPECT_EQ(parser.GetChunkSize(), 128u);

    // The largest size allocates nothing up front: a message is handed on as its bytes arrive.
    parser.SetChunkSize(0x7FFFFFFF);
    Collector got;
    parser.SetHandler(&got);
    // The length field 0x0FFFFF is 1048575 bytes. At this chunk size the whole message is one
    // chunk, yet the first 1000 bytes are already handed on as a first piece and the input buffer
    // is emptied.
    Feed(parser, {0x06, 0, 0, 0, 0x0F, 0xFF, 0xFF, MSG_VIDEO, 1, 0, 0, 0});  // a 1 MiB - 1 message
    Feed(parser, Bytes(1000, 1));
    ASSERT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(got.pieces[0].header.pieceKind, PIECE_FIRST);
    EXPECT_EQ(parser.GetInputBuffer().GetReadable(), 0u);

    MsgQueue queue;
    EXPECT_THROW(queue.SetChunkSize(0), NW::NWException);
    // Both sides use chunks of one byte. Id 330 needs a three-byte basic header, and the 5-byte
    // payload comes out as 5 one-byte pieces.
    queue.SetChunkSize(1);
    PacketParser tiny;
    tiny.SetChunkSize(1);
    Collector small;
    tiny.SetHandler(&small);
    Feed(tiny, Chunk(queue, Header(330, 5, MSG_DATA, 5), {1, 2, 3, 4, 5}));
    ASSERT_EQ(small.messages.size(), 1u);
    EXPECT_EQ(small.messages[0].payload, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(small.pieces.size(), 5u);
}

// A chunk size raised in the middle of a message: the piece kinds still follow the bytes.
TEST(PacketParserTest, PieceKindComesFromTheBytesNotTheChunkSize) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    parser.SetChunkSize(4);
    // The first chunk carries 4 of the 10 bytes and arrives as a first piece. After the raise, the
    // remaining 6 fit in one chunk; 4 + 6 equals the length, so that piece is the last.
    Feed(parser, {0x06, 0, 0, 0, 0, 0, 10, MSG_VIDEO, 1, 0, 0, 0, 1, 2, 3, 4});
    parser.SetChunkSize(100);
    Feed(parser, {0xC6, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(got.pieces.size(), 2u);
    EXPECT_EQ(got.pieces[0].header.pieceKind, PIECE_FIRST);
    EXPECT_EQ(got.pieces[1].header.pieceKind, PIECE_LAST);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].payload, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// ffmpeg sends audio and video on their own chunk streams; each keeps its own clock.
TEST(PacketParserTest, TimestampsAcrossTwoChunkStreams) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    Feed(parser, {
        0x04, 0, 0, 0, 0, 0, 1, MSG_AUDIO, 1, 0, 0, 0, 0xA0,         // audio at 0
        0x06, 0, 0, 0, 0, 0, 1, MSG_VIDEO, 1, 0, 0, 0, 0xB0,         // video at 0
        0x84, 0, 0, 23, 0xA1,                                        // audio +23
        0x86, 0, 0, 40, 0xB1,                                        // video +40
        0xC4, 0xA2,                                                  // audio +23 again
        0xC6, 0xB2,                                                  // video +40 again
        0x44, 0, 0, 21, 0, 0, 2, MSG_AUDIO, 0xA3, 0xA3,              // audio +21, new length
        0x06, 0, 0x03, 0xE8, 0, 0, 1, MSG_VIDEO, 1, 0, 0, 0, 0xB3,   // video absolute 1000
        0xC6, 0xB4,                                                  // format 3 after format 0: +1000
    });
    // Format-2 and format-3 headers add a delta to their own stream's last time, giving audio 0,
    // 23, 46 and video 0, 40, 80. The format-1 header adds 21 to 46, giving 67. A format-3 header
    // after the absolute 1000 reuses 1000 as a delta, giving 2000.
    const uint32_t expected[][2] = {{4, 0}, {6, 0}, {4, 23}, {6, 40}, {4, 46}, {6, 80}, {4, 67}, {6, 1000}, {6, 2000}};
    ASSERT_EQ(got.messages.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(got.messages[i].chunkStreamId, expected[i][0]) << i;
        EXPECT_EQ(got.messages[i].timestamp, expected[i][1]) << i;
    }
}

TEST(PacketParserTest, ExtendedTimestampsAcrossChunksAndMessages) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    parser.SetChunkSize(2);
    Feed(parser, {
        0x05, 0xFF, 0xFF, 0xFF, 0, 0, 3, MSG_AUDIO, 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 1, 2,  // at 0x01000000
        0xC5, 0x01, 0x00, 0x00, 0x00, 3,                           // continuation repeats the value
        0x85, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x05, 4, 5,      // delta 0x01000005 (wraps)
        0xC5, 0x01, 0x00, 0x00, 0x05, 6,
        0x85, 0x00, 0x00, 0x10, 7, 8, 0xC5, 9,                     // small delta: no extended field
    });
    // The first message at 0x01000000 takes two chunks of 2 and 1 bytes. The second adds the
    // extended delta 0x01000005, giving 0x02000005. The third adds 0x10, giving 0x02000015.
    ASSERT_EQ(got.messages.size(), 3u);
    EXPECT_EQ(got.messages[0].timestamp, 0x01000000u);
    EXPECT_EQ(got.messages[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(got.messages[1].timestamp, 0x02000005u);
    EXPECT_EQ(got.messages[1].payload, (Bytes{4, 5, 6}));
    EXPECT_EQ(got.messages[2].timestamp, 0x02000015u);
}

TEST(PacketParserTest, NewHeaderMidMessageDropsThePartialMessage) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    parser.SetChunkSize(2);
    Feed(parser, {0x04, 0, 0, 0, 0, 0, 4, MSG_AUDIO, 1, 0, 0, 0, 1, 2});
    // Pending counts the message's full length of 4, not just the 2 bytes received so far.
    EXPECT_EQ(parser.GetPendingBytes(), 4u);
    Feed(parser, {0x84, 0, 0, 5, 7, 8, 0xC4, 9, 10});  // a new message before the first was complete
    EXPECT_EQ(parser.GetPendingBytes(), 0u);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].payload, (Bytes{7, 8, 9, 10}));
    EXPECT_EQ(got.messages[0].timestamp, 5u);
    // The second piece seen is the start of the replacing message, so the dropped one never
    // completes.
    EXPECT_EQ(got.pieces[1].header.pieceKind, PIECE_FIRST);

    // The peer's Abort Message has the same effect.
    Feed(parser, {0xC4, 11, 12});
    parser.AbortChunkStream(4);
    EXPECT_EQ(parser.GetPendingBytes(), 0u);
    Feed(parser, {0xC4, 13, 14, 0xC4, 15, 16});
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[1].payload, (Bytes{13, 14, 15, 16}));
}

TEST(PacketParserTest, HostileHeadersAreRejected) {
    const struct {
        const char* name;
        Bytes wire;
        const char* message;
    } cases[] = {
        {"format 3 on a new chunk stream", {0xC5, 1, 2, 3}, "Invalid chunk header."},
        {"format 2 on a new chunk stream", {0x85, 0, 0, 1, 9}, "Invalid chunk header."},
        {"type 0", {0x05, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "Invalid packet type!"},
        {"type 23", {0x05, 0, 0, 0, 0, 0, 1, 23, 0, 0, 0, 0}, "Invalid packet type!"},
    };
    for (const auto& c : cases) {
        PacketParser parser;
        Collector got;
        parser.SetHandler(&got);
        EXPECT_EQ(ExceptionMessage(parser, c.wire), c.message) << c.name;
        EXPECT_TRUE(got.messages.empty()) << c.name;
    }
}

TEST(PacketParserTest, ReassemblyIsCappedPerConnection) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    // Each chunk stream starts a message of 16 MiB - 1 and sends its first chunk.
    std::string error;
    uint32_t opened = 0;
    // Each stream declares a length of 0xFFFFFF and sends one 128-byte chunk. opened is
    // incremented after the failing attempt too, so ids 2 to 6 give 5.
    for (uint32_t id = 2; id < 40 && error.empty(); ++id, ++opened) {
        Bytes wire = {uint8_t(id), 0, 0, 0, 0xFF, 0xFF, 0xFF, MSG_VIDEO, 1, 0, 0, 0};
        wire.resize(wire.size() + 128);
        error = ExceptionMessage(parser, wire);
    }
    EXPECT_EQ(error, "Too much data being reassembled.");
    EXPECT_EQ(opened, 5u);  // four fit under the cap
    EXPECT_LE(parser.GetPendingBytes(), kMaxReassemblyBytes);
}

TEST(PacketParserTest, ChunkStreamCountIsCapped) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    Bytes wire;
    // One more stream than the cap, all using three-byte ids. 0x01 is format 0 with id field 1,
    // followed by id - 64 in low-then-high byte order. Each carries a zero-length data message, so
    // every accepted stream delivers one message before the extra one is refused.
    for (uint32_t id = 320; id < 320 + kMaxChunkStreams + 1; ++id) {
        const uint32_t v = id - 64;
        Bytes one = {0x01, uint8_t(v & 0xFF), uint8_t(v >> 8), 0, 0, 0, 0, 0, 0, MSG_DATA, 0, 0, 0, 0};
        wire.insert(wire.end(), one.begin(), one.end());
    }
    EXPECT_EQ(ExceptionMessage(parser, wire), "Too many chunk streams.");
    EXPECT_EQ(got.messages.size(), kMaxChunkStreams);
}

TEST(PacketParserTest, ResetStartsOver) {
    PacketParser parser;
    Collector got;
    parser.SetHandler(&got);
    parser.SetChunkSize(4096);
    // This leaves a 9-byte message half received at a raised chunk size.
    Feed(parser, {0x04, 0, 0, 0, 0, 0, 9, MSG_AUDIO, 1, 0, 0, 0, 1, 2});
    parser.Reset();
    EXPECT_EQ(parser.GetChunkSize(), 128u);
    EXPECT_EQ(parser.GetChunkStreamCount(), 0u);
    EXPECT_EQ(parser.GetPendingBytes(), 0u);
    // Had the half message survived the reset, these bytes could not start cleanly as a fresh
    // format-0 message with time 9.
    Feed(parser, {0x04, 0, 0, 9, 0, 0, 1, MSG_AUDIO, 1, 0, 0, 0, 7});
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].timestamp, 9u);
}

// Random messages through the queue, fed to the parser at random split points, come out unchanged.
TEST(PacketParserTest, RoundTripProperty) {
    // More chunk streams than either side keeps in place, so both also go through their maps.
    const uint32_t ids[] = {2, 63, 64, 319, 320, 65599, 3, 4, 5, 6, 7, 100};
    const uint32_t types[] = {MSG_AUDIO, MSG_VIDEO, MSG_DATA, MSG_COMMAND, MSG_AGGREGATE};
    const uint32_t chunkSizes[] = {1, 7, 128, 4096, 65536};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        MsgQueue queue;
        PacketParser parser;
        Collector got;
        parser.SetHandler(&got);
        std::vector<Message> sent;
        std::map<uint32_t, uint32_t> clock;
        Bytes wire;
        std::vector<std::pair<size_t, uint32_t>> sizeChanges;  // wire offset, new chunk size

        const uint32_t count = 50 + pick(100);
        for (uint32_t i = 0; i < count; ++i) {
            if (pick(20) == 0) {
                const uint32_t size = chunkSizes[pick(5)];
                queue.SetChunkSize(size);
                sizeChanges.push_back({wire.size(), size});
            }
            const uint32_t id = ids[pick(uint32_t(sizeof ids / sizeof ids[0]))];
            // Each chunk stream's clock starts just below 0xFFFFFF, so ordinary steps cross into
            // the extended-timestamp range. Subtracting under 100 from a start that is at least
            // 0xFFFFFF - 3000 cannot go below zero.
            uint32_t& ts = clock.try_emplace(id, 0xFFFFFF - 3000 + pick(2000)).first->second;
            switch (pick(6)) {
            case 0: break;                          // same time
            case 1: ts -= pick(100); break;         // back in time
            case 2: ts += 0x01000000; break;        // a delta that needs the extended field
            default: ts += pick(50); break;
            }
            // A quarter of messages are empty. Of the rest, one in three is up to 19999 bytes,
            // spanning many chunks, and the others are under 300.
            const uint32_t length = pick(4) == 0 ? 0 : pick(3) == 0 ? pick(20000) : pick(300);
            Bytes payload(length);
            for (auto& b : payload)
                b = uint8_t(rng());
            // The stream id is 0 to 2, and about one message in ten is flagged absolute.
            PacketHeader header = Header(id, ts, types[pick(5)], length, pick(3), pick(10) == 0 ? uint32_t(PF_ABSOLUTE) : 0u);
            sent.push_back(Message{id, ts, header.typeId, header.streamId, payload});
            Bytes bytes = Chunk(queue, header, payload);
            wire.insert(wire.end(), bytes.begin(), bytes.end());
        }

        size_t pos = 0, change = 0;
        while (pos < wire.size()) {
            // The peer's new chunk size takes effect at the byte where its messages start using it.
            size_t end = std::min(wire.size(), pos + 1 + pick(pick(2) ? 40 : 9000));
            // A read never runs past the offset of a chunk size change, so the parser switches
            // sizes exactly where the queue did.
            if (change < sizeChanges.size() && sizeChanges[change].first <= end) {
                end = sizeChanges[change].first;
            }
            Fill(parser.GetInputBuffer(), Bytes(wire.begin() + pos, wire.begin() + end));
            parser.Parse();
            pos = end;
            // Several changes at one offset are applied in order, so the last one takes effect as
            // it did on the queue.
            while (change < sizeChanges.size() && sizeChanges[change].first == pos)
                parser.SetChunkSize(sizeChanges[change++].second);
        }
        ASSERT_EQ(got.messages.size(), sent.size()) << "seed " << seed;
        for (size_t i = 0; i < sent.size(); ++i) {
            const Message& a = sent[i];
            const Message& b = got.messages[i];
            ASSERT_EQ(b.chunkStreamId, a.chunkStreamId) << "seed " << seed << " message " << i;
            ASSERT_EQ(b.timestamp, a.timestamp) << "seed " << seed << " message " << i;
            ASSERT_EQ(b.typeId, a.typeId) << "seed " << seed << " message " << i;
            ASSERT_EQ(b.streamId, a.streamId) << "seed " << seed << " message " << i;
            ASSERT_EQ(b.payload, a.payload) << "seed " << seed << " message " << i;
        }
        // Every message was completed, so nothing is left in reassembly.
        EXPECT_EQ(parser.GetPendingBytes(), 0u);
    }
}

// Peers differ on whether a format-3 chunk that continues a message with an extended timestamp repeats
// the 4-byte field. Both must parse, wherever the bytes are split, and the next message on another chunk
// stream must come through.
TEST(PacketParserTest, ContinuationChunksWithOrWithoutTheExtendedField) {
    // A 10-byte message at 0x01000000 on chunk stream 5 in chunks of 4, then a message on chunk stream 6.
    // The payload begins each chunk with bytes that match the start of the field, so that a reader
    // deciding on too few bytes goes wrong.
    const Bytes payload = {0x01, 0x00, 0x00, 0xA1, 0x01, 0x00, 0xA2, 0xA3, 0x01, 0xA4};
    // The extended field holding 0x01000000; the 3-byte field in the header below is 0xFFFFFF,
    // which signals that this field follows.
    const Bytes ext = {0x01, 0x00, 0x00, 0x00};
    // Builds the format-0 message, then chunks of 4, each continuation starting with 0xC5 (format
    // 3, id 5) and carrying the field only when repeat is set. The message on chunk stream 6
    // follows.
    auto wire = [&](bool repeat) {
        Bytes w = {0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 10, MSG_VIDEO, 1, 0, 0, 0};
        w.insert(w.end(), ext.begin(), ext.end());
        for (size_t pos = 0; pos < payload.size(); pos += 4) {
            if (pos > 0) {
                w.push_back(0xC5);
                if (repeat)
                    w.insert(w.end(), ext.begin(), ext.end());
            }
            w.insert(w.end(), payload.begin() + long(pos), payload.begin() + long(std::min(pos + 4, payload.size())));
        }
        const Bytes next = {0x06, 0x00, 0x00, 0x07, 0x00, 0x00, 0x02, MSG_AUDIO, 1, 0, 0, 0, 0xB1, 0xB2};
        w.insert(w.end(), next.begin(), next.end());
        return w;
    };
    for (bool repeat : {true, false}) {
        const Bytes bytes = wire(repeat);
        // Feeds the wire cut at the given offsets. An exception fails the case with its text and
        // which variant and split were used.
        auto check = [&](const std::vector<size_t>& cuts, const std::string& how) {
            PacketParser parser;
            Collector got;
            parser.SetHandler(&got);
            parser.SetChunkSize(4);
            const std::string where = (repeat ? "repeated, " : "omitted, ") + how;
            size_t pos = 0;
            try {
                for (size_t cut : cuts) {
                    Feed(parser, Bytes(bytes.begin() + long(pos), bytes.begin() + long(cut)));
                    pos = cut;
                }
                Feed(parser, Bytes(bytes.begin() + long(pos), bytes.end()));
            } catch (const NW::NWException& e) {
                FAIL() << where << ": " << e.Message();
            }
            ASSERT_EQ(got.messages.size(), 2u) << where;
            EXPECT_EQ(got.messages[0].chunkStreamId, 5u) << where;
            EXPECT_EQ(got.messages[0].timestamp, 0x01000000u) << where;
            EXPECT_EQ(got.messages[0].payload, payload) << where;
            EXPECT_EQ(got.messages[1].chunkStreamId, 6u) << where;
            EXPECT_EQ(got.messages[1].timestamp, 7u) << where;
            EXPECT_EQ(got.messages[1].payload, (Bytes{0xB1, 0xB2})) << where;
            EXPECT_EQ(parser.GetPendingBytes(), 0u) << where;
        };
        // Every single cut from 0 to the full size, so the empty feeds at either end are covered
        // as well.
        for (size_t cut = 0; cut <= bytes.size(); ++cut)
            check({cut}, "split at " + std::to_string(cut));
        std::vector<size_t> every;
        for (size_t cut = 1; cut < bytes.size(); ++cut)
            every.push_back(cut);
        // Feeding one byte at a time makes the parser decide on the optional field with the fewest
        // possible bytes available each time.
        check(every, "byte by byte");
    }
}
