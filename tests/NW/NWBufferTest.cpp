#include "NW/NWBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "NW/NWStream.h"

using namespace NW;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 31 + seed + (i >> 8));
    return v;
}

std::vector<uint8_t> ReadAll(NWBuffer& b) {
    std::vector<uint8_t> out(b.GetReadable());
    EXPECT_EQ(b.Read(out.data(), uint32_t(out.size())), out.size());
    return out;
}

// Everything held from offset 0, whatever the read position.
std::vector<uint8_t> Contents(const NWBuffer& b) {
    NWBuffer copy(b);
    return ReadAll(copy);
}

constexpr uint32_t kBlock = 8192;

}  // namespace

TEST(NWBufferTest, MagicWordSetAndClearedWithTheObject) {
    alignas(NWBuffer) unsigned char storage[sizeof(NWBuffer)];
    NWBuffer* b = new (storage) NWBuffer;
    EXPECT_EQ(b->GetMagic(), 0x42554646u);
    EXPECT_TRUE(b->IsMagic(NW_MAGIC_BUFFER));
    const uint32_t word = NW_MAGIC_BUFFER;
    auto holdsWord = [&] {
        for (size_t i = 0; i + 4 <= sizeof storage; ++i)
            if (std::memcmp(storage + i, &word, 4) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(holdsWord());
    b->~NWBuffer();
    EXPECT_FALSE(holdsWord());  // a freed buffer no longer passes a magic test
}

TEST(NWBufferTest, WriteOfExactlyOneBlockAppendsAnEmptyWriteBlock) {
    NWBuffer b;
    auto data = Pattern(kBlock);
    EXPECT_EQ(b.Write(data.data(), kBlock), kBlock);
    EXPECT_EQ(b.GetSize(), kBlock);
    EXPECT_EQ(b.GetBlockCount(), 2u);
    EXPECT_EQ(b.GetCapacity(), 2 * kBlock);
    uint32_t room = 100000;
    uint8_t* w = b.GetWritePtr(&room);
    EXPECT_EQ(room, kBlock);  // the write position is at the start of the empty second block
    EXPECT_NE(w, b.Contiguous());
    EXPECT_EQ(ReadAll(b), data);
}

TEST(NWBufferTest, NullOrEmptyArgumentsDoNothing) {
    NWBuffer b;
    uint8_t x = 1;
    EXPECT_EQ(b.Write(nullptr, 5), 0u);
    EXPECT_EQ(b.Write(&x, 0), 0u);
    EXPECT_EQ(b.Read(nullptr, 5), 0u);
    EXPECT_EQ(b.Peek(&x, 0), 0u);
    EXPECT_EQ(b.GetBlockCount(), 0u);
}

TEST(NWBufferTest, ExtendToCapacityAppendsOneMoreBlock) {
    NWBuffer b;
    auto data = Pattern(100);
    b.Write(data.data(), 100);
    ASSERT_EQ(b.GetCapacity(), kBlock);
    EXPECT_EQ(b.Extend(kBlock - 100), kBlock - 100);
    EXPECT_EQ(b.GetSize(), kBlock);
    EXPECT_EQ(b.GetBlockCount(), 2u);
    // The next write lands in the new block, after the extended bytes.
    uint8_t tail[3] = {1, 2, 3};
    b.Write(tail, 3);
    std::vector<uint8_t> all = ReadAll(b);
    ASSERT_EQ(all.size(), kBlock + 3);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));
    EXPECT_EQ(all[kBlock], 1);
    EXPECT_EQ(all[kBlock + 2], 3);
}

TEST(NWBufferTest, GetWritePtrAndCommitWriteFillBlockByBlock) {
    NWBuffer b;
    auto data = Pattern(3 * kBlock + 17);
    size_t done = 0;
    while (done < data.size()) {
        uint32_t room = uint32_t(data.size() - done);
        uint8_t* p = b.GetWritePtr(&room);
        ASSERT_LE(room, kBlock);
        std::memcpy(p, data.data() + done, room);
        b.CommitWrite(room);
        done += room;
    }
    EXPECT_EQ(b.GetSize(), data.size());
    EXPECT_EQ(ReadAll(b), data);
}

TEST(NWBufferTest, PeekAcrossBlocksMatchesReadAndKeepsPosition) {
    NWBuffer b;
    auto data = Pattern(3 * kBlock);
    b.Write(data.data(), uint32_t(data.size()));
    b.Skip(5000);
    std::vector<uint8_t> peeked(2 * kBlock), read(2 * kBlock);
    EXPECT_EQ(b.Peek(peeked.data(), uint32_t(peeked.size())), peeked.size());
    EXPECT_EQ(b.GetReadPos(), 5000u);
    EXPECT_EQ(b.Read(read.data(), uint32_t(read.size())), read.size());
    EXPECT_EQ(peeked, read);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), data.begin() + 5000));
    EXPECT_EQ(b.GetReadPos(), 5000u + 2 * kBlock);
}

TEST(NWBufferTest, ReadsAreClampedToReadable) {
    NWBuffer b;
    auto data = Pattern(10);
    b.Write(data.data(), 10);
    uint8_t out[20];
    EXPECT_EQ(b.Read(out, 20), 10u);
    EXPECT_EQ(b.Read(out, 20), 0u);
    EXPECT_EQ(b.Skip(5), 0u);
}

TEST(NWBufferTest, ReadChunkStopsAtBlockEdgesAndAtTheEnd) {
    NWBuffer b;
    auto data = Pattern(kBlock + 100);
    b.Write(data.data(), uint32_t(data.size()));
    b.Skip(8000);
    uint32_t len = 0;
    const uint8_t* p = b.ReadChunk(UINT32_MAX, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 192u);
    EXPECT_EQ(std::memcmp(p, data.data() + 8000, len), 0);
    p = b.ReadChunk(50, &len);
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(std::memcmp(p, data.data() + kBlock, 50), 0);
    p = b.ReadChunk(0, &len);  // no limit
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(b.ReadChunk(0, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(NWBufferTest, RewindReadsAgainAndCopiesTakeEverything) {
    NWBuffer b;
    auto data = Pattern(kBlock + 10);
    b.Write(data.data(), uint32_t(data.size()));
    b.Skip(kBlock + 3);
    NWBuffer copy(b), assigned;
    assigned.Write("junk", 4);
    assigned.Assign(b);
    EXPECT_EQ(ReadAll(copy), data);
    EXPECT_EQ(ReadAll(assigned), data);
    b.Rewind();
    EXPECT_EQ(ReadAll(b), data);
}

TEST(NWBufferTest, WriteToLeavesTheReadPosition) {
    NWBuffer src, dst;
    auto data = Pattern(2 * kBlock + 5);
    src.Write(data.data(), uint32_t(data.size()));
    src.Skip(100);
    NWBOStream out(&dst);
    EXPECT_EQ(src.WriteTo(out), data.size() - 100);
    EXPECT_EQ(src.GetReadPos(), 100u);
    EXPECT_EQ(src.GetReadable(), data.size() - 100);
    std::vector<uint8_t> got = ReadAll(dst);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 100));
    // The source still reads on from where it was.
    uint8_t next;
    src.Read(&next, 1);
    EXPECT_EQ(next, data[100]);
}

TEST(NWBufferTest, ReadFromGrowsOnlyByWhatTheInputHad) {
    auto data = Pattern(3000);
    NWFBIStream in(data.data(), uint32_t(data.size()));
    NWBuffer b;
    EXPECT_EQ(b.ReadFrom(in, 20000), 3000u);
    EXPECT_EQ(b.GetSize(), 3000u);
    EXPECT_EQ(ReadAll(b), data);
}

// An input that reports bytes it then cannot deliver must not loop forever or count phantom bytes.
class LyingStream : public NWFBIStream {
public:
    using NWFBIStream::NWFBIStream;
    uint64_t Available() override { return 1000; }
};

TEST(NWBufferTest, ReadFromCountsBytesReadNotPiecesAsked) {
    auto data = Pattern(20000);
    NWFBIStream in(data.data(), uint32_t(data.size()));
    NWBuffer b;
    b.Write(data.data(), 100);  // the first piece is then shorter than a block
    EXPECT_EQ(b.ReadFrom(in, 12000), 12000u);
    EXPECT_EQ(b.GetSize(), 12100u);
    std::vector<uint8_t> all = ReadAll(b);
    EXPECT_TRUE(std::equal(all.begin() + 100, all.end(), data.begin()));

    LyingStream liar(data.data(), 10);
    NWBuffer c;
    EXPECT_EQ(c.ReadFrom(liar, 500), 10u);
    EXPECT_EQ(c.GetSize(), 10u);
}

TEST(NWBufferTest, ResetLowersTheCapacityWithTheBlocks) {
    NWBuffer b;
    auto data = Pattern(3 * kBlock + 1);
    b.Write(data.data(), uint32_t(data.size()));
    ASSERT_EQ(b.GetBlockCount(), 4u);
    b.Reset(1);
    EXPECT_EQ(b.GetBlockCount(), 1u);
    EXPECT_EQ(b.GetCapacity(), kBlock);
    EXPECT_EQ(b.GetSize(), 0u);
    b.Reset(-1);
    EXPECT_EQ(b.GetBlockCount(), 1u);
    // Writing after the reset uses the kept block and stays consistent.
    b.Write(data.data(), uint32_t(data.size()));
    EXPECT_EQ(b.GetCapacity(), b.GetBlockCount() * kBlock);
    EXPECT_EQ(ReadAll(b), data);
}

// Moving blocks whose data ends on a block boundary must leave the target's write position after the
// data, or the next write overwrites the last moved block.
TEST(NWBufferTest, MoveBlocksThenWriteAppendsAfterTheData) {
    struct Case {
        uint32_t size;
        int count;
    } cases[] = {
        {kBlock, -1},          // all, exact multiple
        {2 * kBlock, -1},      // all, exact multiple
        {2 * kBlock + 7, 1},   // partial: the moved blocks are always full
        {3 * kBlock, 2},       // partial of an exact multiple
        {kBlock + 7, -1},      // all, ending inside a block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto data = Pattern(c.size);
        NWBuffer src, dst;
        src.Write(data.data(), c.size);
        uint32_t moved = src.MoveBlocks(&dst, c.count);
        uint32_t movedBytes = std::min(c.size, moved * kBlock);
        EXPECT_EQ(dst.GetSize(), movedBytes);
        EXPECT_EQ(src.GetSize(), c.size - movedBytes);
        uint8_t tail[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
        dst.Write(tail, 5);
        std::vector<uint8_t> got = ReadAll(dst);
        ASSERT_EQ(got.size(), movedBytes + 5);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + movedBytes, got.begin()));
        EXPECT_EQ(std::memcmp(got.data() + movedBytes, tail, 5), 0);
        // What stayed behind is still whole and still writable.
        src.Write(tail, 5);
        std::vector<uint8_t> rest = ReadAll(src);
        ASSERT_EQ(rest.size(), c.size - movedBytes + 5);
        EXPECT_TRUE(std::equal(data.begin() + movedBytes, data.end(), rest.begin()));
        EXPECT_EQ(dst.GetCapacity(), dst.GetBlockCount() * kBlock);
        EXPECT_EQ(src.GetCapacity(), src.GetBlockCount() * kBlock);
    }
}

TEST(NWBufferTest, CompactKeepsTheUnreadBytesAndStaysWritable) {
    for (uint32_t unread : {0u, 1u, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock}) {
        SCOPED_TRACE(unread);
        auto data = Pattern(300 + unread);
        NWBuffer b;
        b.Write(data.data(), uint32_t(data.size()));
        b.Skip(300);
        b.Compact();
        EXPECT_EQ(b.GetReadPos(), 0u);
        EXPECT_EQ(b.GetSize(), unread);
        uint8_t tail[3] = {7, 8, 9};
        b.Write(tail, 3);
        std::vector<uint8_t> got = Contents(b);
        ASSERT_EQ(got.size(), unread + 3);
        EXPECT_TRUE(std::equal(data.begin() + 300, data.end(), got.begin()));
        EXPECT_EQ(std::memcmp(got.data() + unread, tail, 3), 0);
    }
}

TEST(NWBufferTest, ClearEmptiesEverything) {
    NWBuffer b;
    auto data = Pattern(kBlock * 2);
    b.Write(data.data(), uint32_t(data.size()));
    b.Clear();
    EXPECT_EQ(b.GetBlockCount(), 0u);
    EXPECT_EQ(b.GetCapacity(), 0u);
    EXPECT_EQ(b.GetSize(), 0u);
    b.Write(data.data(), 10);
    EXPECT_EQ(b.GetSize(), 10u);
}

TEST(NWBufferTest, NewBlocksAreFilled) {
    NWBuffer b;
    b.Extend(10);  // grows without writing: the bytes show the fill
    uint8_t out[10];
    ASSERT_EQ(b.Read(out, 10), 10u);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0xBE);
}

namespace {

// What a send of the buffer with the slices puts on the wire from `from` on, gathered max runs at a time.
std::vector<uint8_t> Gathered(const NWBuffer& b, const NWSliceList& slices, uint64_t from, int max) {
    std::vector<uint8_t> out;
    const uint8_t* data[16];
    uint32_t length[16];
    while (int n = b.GatherRuns(&slices, from, data, length, max)) {
        for (int i = 0; i < n; ++i) {
            EXPECT_GT(length[i], 0u);
            out.insert(out.end(), data[i], data[i] + length[i]);
            from += length[i];
        }
    }
    return out;
}

}  // namespace

TEST(NWBufferTest, SlicesOutliveTheirBufferAndGoOutWhereTheyWereAdded) {
    const uint64_t blocksBefore = NWBufferData::FixedAlloc().GetCount();
    const auto source = Pattern(3 * kBlock, 9);
    auto* payload = new NWBuffer;
    payload->Write(source.data(), uint32_t(source.size()));
    payload->Skip(100);
    // Headers in their own buffer, the payload's runs between them: one inside a block, one across a
    // block boundary (two slices), one from the last block, and two slices at one place.
    NWBuffer headers;
    NWSliceList slices;
    std::vector<uint8_t> expected;
    auto header = [&](const char* text) {
        headers.Write(text, uint32_t(std::strlen(text)));
        expected.insert(expected.end(), text, text + std::strlen(text));
    };
    auto share = [&](uint32_t offset, uint32_t length) {
        EXPECT_EQ(payload->ShareTo(slices, headers.GetSize(), offset, length), length);
        expected.insert(expected.end(), source.begin() + 100 + offset, source.begin() + 100 + offset + length);
    };
    header("first");
    share(0, 5000);
    header("/");
    share(8000, 1000);
    share(20000, 4000);
    header("end");
    EXPECT_EQ(slices.GetCount(), 4u);
    EXPECT_EQ(slices.GetBytes(), 10000u);
    EXPECT_EQ(payload->GetReadPos(), 100u);  // read as Peek reads
    EXPECT_EQ(payload->ShareTo(slices, 0, 3 * kBlock, 10), 0u);  // nothing past the end
    delete payload;  // the slices keep the blocks they name

    // From any point, a few runs at a time, as the partial writes of a send resume.
    for (uint64_t from : {0ull, 1ull, 5ull, 4000ull, 5005ull, 5006ull, 6000ull, 9000ull, 10008ull})
        for (int max : {1, 2, 16})
            EXPECT_TRUE(Gathered(headers, slices, from, max) ==
                        std::vector<uint8_t>(expected.begin() + from, expected.end()))
                << from << " " << max;
    EXPECT_TRUE(Gathered(headers, slices, expected.size(), 16).empty());

    headers.Flatten(slices);
    EXPECT_TRUE(slices.IsEmpty());
    EXPECT_TRUE(ReadAll(headers) == expected);
    headers.Clear();
    EXPECT_EQ(NWBufferData::FixedAlloc().GetCount(), blocksBefore);
}

TEST(NWBufferTest, ResetLetsSharedBlocksGoInsteadOfWritingOverThem) {
    const auto first = Pattern(2 * kBlock - 10, 1);
    const auto second = Pattern(2 * kBlock - 10, 77);
    NWBuffer b;
    b.Write(first.data(), uint32_t(first.size()));
    NWSliceList slices;
    ASSERT_EQ(b.ShareTo(slices, 0, kBlock - 50, 100), 100u);
    // Kept blocks are written again from the start: the shared ones must not be among them.
    b.Reset(-1);
    EXPECT_EQ(b.GetBlockCount(), 0u);
    b.Write(second.data(), uint32_t(second.size()));
    NWBuffer none;
    EXPECT_TRUE(Gathered(none, slices, 0, 16) ==
                std::vector<uint8_t>(first.begin() + kBlock - 50, first.begin() + kBlock + 50));
    // Unshared blocks are still kept for reuse.
    slices.Clear();
    b.Reset(-1);
    EXPECT_EQ(b.GetBlockCount(), 2u);
}

TEST(NWBufferTest, PlayersOnManyThreadsShareOnePayloadThatGoesBeforeTheyAreDone) {
    // As a live packet: every player takes its slices at once and without a lock, the packet goes, and
    // each player lets its slices go when its send is done, in any order.
    const auto source = Pattern(3 * kBlock + 123, 5);
    constexpr int kPlayers = 6;
    for (int round = 0; round < 40; ++round) {
        auto* payload = new NWBuffer;
        payload->Write(source.data(), uint32_t(source.size()));
        payload->Skip(7);
        uint8_t first;
        payload->Peek(&first, 1);  // located before it is shared, as the hub does
        std::atomic<int> taken{0};
        std::atomic<bool> gone{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> players;
        for (int p = 0; p < kPlayers; ++p) {
            players.emplace_back([&, p] {
                NWBuffer headers;
                NWSliceList slices;
                std::vector<uint8_t> expected;
                const uint32_t piece = 1000 + 700 * p;
                for (uint32_t at = 0; at < payload->GetReadable(); at += piece) {
                    const uint8_t head = uint8_t(0xC0 | p);
                    headers.Write(&head, 1);
                    expected.push_back(head);
                    const uint32_t n = payload->ShareTo(slices, headers.GetSize(), at, piece);
                    expected.insert(expected.end(), source.begin() + 7 + at, source.begin() + 7 + at + n);
                }
                ++taken;
                while (!gone.load())
                    std::this_thread::yield();
                if (Gathered(headers, slices, 0, 16) != expected)
                    ++wrong;
            });
        }
        while (taken.load() < kPlayers)
            std::this_thread::yield();
        delete payload;
        gone = true;
        for (std::thread& player : players)
            player.join();
        EXPECT_EQ(wrong.load(), 0) << round;
    }
}
