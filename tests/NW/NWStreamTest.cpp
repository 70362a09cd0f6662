/*
 * Tests the NW byte streams in three settings: NWBOStream writing into an NWBuffer that NWBIStream
 * then reads, NWFBIStream reading a fixed byte array, and NWFOStream and NWFIStream working on a
 * file. The checks cover exact byte layouts, the byte counts each call returns, and what happens
 * on short or malformed input, missing storage and owned storage. Big-endian order is the default,
 * LE calls reverse it, and varints are base-128. Each test builds its own streams, and a fresh
 * reader reports Tell as zero.
 */
#include "NW/NWStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NW/NWString.h"
#include "support/TempDir.h"

using namespace NW;

namespace {

// Uses Peek rather than Read so the readable bytes stay in the buffer, which lets a test compare
// the bytes and then still read the same buffer with NWBIStream.
std::vector<uint8_t> Bytes(NWBuffer& b) {
    std::vector<uint8_t> out(b.GetReadable());
    b.Peek(out.data(), uint32_t(out.size()));
    return out;
}

}  // namespace

TEST(NWStreamTest, IntegersAreWrittenInTheirByteOrder) {
    NWBuffer buf;
    NWBOStream out(&buf);
    out.WriteUInt8(0x01);
    out.WriteUInt16(0x0203);
    out.WriteUInt16LE(0x0203);
    out.WriteUInt24(0x040506);
    out.WriteUInt24LE(0x040506);
    out.WriteUInt32(0x0708090A);
    out.WriteUInt32LE(0x0708090A);
    out.WriteUInt64(0x1112131415161718ull);
    out.WriteUInt64LE(0x1112131415161718ull);
    // Each plain write is followed by its LE twin, so the layout alternates big-endian and
    // reversed forms, for example 0x0203 gives 02 03 and then 03 02.
    std::vector<uint8_t> expected = {0x01, 0x02, 0x03, 0x03, 0x02, 0x04, 0x05, 0x06, 0x06, 0x05, 0x04,
                                     0x07, 0x08, 0x09, 0x0A, 0x0A, 0x09, 0x08, 0x07, 0x11, 0x12, 0x13,
                                     0x14, 0x15, 0x16, 0x17, 0x18, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                                     0x12, 0x11};
    EXPECT_EQ(Bytes(buf), expected);

    NWBIStream in(&buf);
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    // Fixed-width reads return the number of bytes consumed: 1, 2, 3 and 8 here.
    EXPECT_EQ(in.ReadUInt8(u8), 1u);
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(in.ReadUInt16(u16), 2u);
    EXPECT_EQ(u16, 0x0203);
    in.ReadUInt16LE(u16);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(in.ReadUInt24(u32), 3u);
    EXPECT_EQ(u32, 0x040506u);
    // Passes over the three bytes of the little-endian 24-bit copy, 06 05 04, which this test
    // never reads.
    in.Skip(3);
    in.ReadUInt32(u32);
    EXPECT_EQ(u32, 0x0708090Au);
    in.ReadUInt32LE(u32);
    EXPECT_EQ(u32, 0x0708090Au);
    EXPECT_EQ(in.ReadUInt64(u64), 8u);
    EXPECT_EQ(u64, 0x1112131415161718ull);
    // The final little-endian 64-bit copy, eight bytes, is still unread, so the stream is not at
    // its end.
    EXPECT_TRUE(in.IsEof() == false);
}

// The 24-bit read puts its three bytes in the low part of the word: 01 02 03 and 00 01 02 03 both
// give 0x010203, and writing that back with the LE writer reverses it to 03 02 01.
TEST(NWStreamTest, TwentyFourBitValuesMatchTheirThirtyTwoBitForm) {
    const uint8_t three[] = {0x01, 0x02, 0x03};
    const uint8_t four[] = {0x00, 0x01, 0x02, 0x03};
    NWFBIStream a(three, 3), b(four, 4);
    uint32_t v24 = 0, v32 = 0;
    a.ReadUInt24(v24);
    b.ReadUInt32(v32);
    EXPECT_EQ(v24, v32);
    NWBuffer buf;
    NWBOStream out(&buf);
    out.WriteUInt24LE(v24);
    EXPECT_EQ(Bytes(buf), (std::vector<uint8_t>{0x03, 0x02, 0x01}));
}

TEST(NWStreamTest, FloatsAreBigEndianIEEE) {
    NWBuffer buf;
    NWBOStream out(&buf);
    out.WriteDouble(1.0);
    out.WriteFloat(-2.5f);
    // These are the standard IEEE 754 encodings, written most significant byte first: 1.0 as a
    // double is 3F F0 followed by six zero bytes, and -2.5f is C0 20 00 00.
    EXPECT_EQ(Bytes(buf), (std::vector<uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0x20, 0, 0}));
    NWBIStream in(&buf);
    double d = 0;
    float f = 0;
    // Peek reports the byte count a read would consume but leaves the position at zero.
    EXPECT_EQ(in.PeekDouble(d), 8u);
    EXPECT_EQ(in.Tell(), 0u);
    in.ReadDouble(d);
    in.ReadFloat(f);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(f, -2.5f);
}

// Each byte carries seven bits, lowest first, and its high bit marks that more follow. For
// example, 300 has low seven bits 0x2C, which gives 0xAC with the continuation bit set, and 300 >>
// 7 = 2 gives the last byte. The largest 32-bit value needs five bytes and the largest 64-bit
// value needs ten.
TEST(NWStreamTest, VarIntGoldenValues) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NWBuffer buf;
        NWBOStream out(&buf);
        // Values that fit in 32 bits go through the 32-bit writer, so both writers are checked,
        // while reading always uses the 64-bit decoder.
        if (c.value <= 0xFFFFFFFFull)
            EXPECT_EQ(out.WriteVarUInt32(uint32_t(c.value)), c.bytes.size());
        else
            EXPECT_EQ(out.WriteVarUInt64(c.value), c.bytes.size());
        EXPECT_EQ(Bytes(buf), c.bytes);

        NWBIStream in(&buf);
        // The sentinel 12345 matches no case value, so a read that left the output unset would
        // fail the equality checks.
        uint64_t peeked = 12345, read = 12345;
        EXPECT_EQ(in.PeekVarUInt64(peeked), c.bytes.size());
        EXPECT_EQ(in.Tell(), 0u);
        EXPECT_EQ(in.ReadVarUInt64(read), c.bytes.size());
        EXPECT_EQ(peeked, c.value);
        EXPECT_EQ(read, c.value);
    }
}

// Every case must return zero and leave the preset 77 in place. The cases are empty input, a lone
// continuation byte, continuation bytes that run off the end, and encodings longer than the target
// width allows.
TEST(NWStreamTest, TruncatedOrEndlessVarIntsFailWithoutTouchingTheValue) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool wide;
    } cases[] = {
        {{}, false},
        {{0x80}, false},
        {{0xFF, 0xFF}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false},  // six bytes: too long for 32 bits
        {std::vector<uint8_t>(11, 0xFF), true},         // eleven bytes: too long for 64 bits
        {std::vector<uint8_t>(100, 0x80), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        NWFBIStream in(c.bytes.data(), uint32_t(c.bytes.size()));
        // A separate stream for the peek means any position change left by the failed read cannot
        // influence the peek result.
        NWFBIStream peek(c.bytes.data(), uint32_t(c.bytes.size()));
        if (c.wide) {
            uint64_t v = 77;
            EXPECT_EQ(in.ReadVarUInt64(v), 0u);
            EXPECT_EQ(peek.PeekVarUInt64(v), 0u);
            EXPECT_EQ(v, 77u);
        } else {
            uint32_t v = 77;
            EXPECT_EQ(in.ReadVarUInt32(v), 0u);
            EXPECT_EQ(peek.PeekVarUInt32(v), 0u);
            EXPECT_EQ(v, 77u);
        }
    }
}

// Only two of the four bytes exist. The read returns 2 and forms the value as if the missing low
// bytes were zero, AB CD 00 00 giving 0xABCD0000, with none of the 0xFFFFFFFF preset left. At the
// end of the data, the 64-bit read returns 0 and still sets the output to zero.
TEST(NWStreamTest, ShortFixedReadsFillZerosNotStaleBytes) {
    const uint8_t two[] = {0xAB, 0xCD};
    NWFBIStream in(two, 2);
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(in.ReadUInt32(v), 2u);
    EXPECT_EQ(v, 0xABCD0000u);
    uint64_t w = ~0ull;
    EXPECT_EQ(in.ReadUInt64(w), 0u);
    EXPECT_EQ(w, 0u);
}

// The peek takes "hel" without moving, so the following read starts again at 'h'. Each call
// replaces the string's old content instead of appending to it.
TEST(NWStreamTest, StringsReadWithTheirLengthAndZerosForMissingBytes) {
    const char text[] = "hello";
    NWFBIStream in(reinterpret_cast<const uint8_t*>(text), 5);
    NWPString p("old text");
    EXPECT_EQ(in.PeekPString(p, 3), 3u);
    EXPECT_TRUE(p.Equals("hel"));
    EXPECT_EQ(in.ReadPString(p, 5), 5u);
    EXPECT_TRUE(p.Equals("hello"));
    in.Rewind();
    NWString s("previous");
    EXPECT_EQ(in.ReadString(s, 4), 4u);
    EXPECT_TRUE(s.Equals("hell"));
}

// The requested lengths far exceed the three bytes present, yet both reads return 3 and produce
// strings of length 3.
TEST(NWStreamTest, HostileStringLengthAllocatesOnlyWhatIsThere) {
    const uint8_t bytes[] = {'a', 'b', 'c'};
    NWFBIStream in(bytes, 3);
    NWPString p;
    EXPECT_EQ(in.ReadPString(p, 0xFFFFFFF0u), 3u);
    EXPECT_EQ(p.length(), 3u);
    NWString s;
    in.Rewind();
    EXPECT_EQ(in.ReadString(s, 0x7FFFFFFFu), 3u);
    EXPECT_EQ(s.length(), 3u);
}

// WriteCString and WriteString add no terminator, while the Z variants add one zero byte, so "cd"
// counts 3. WriteRepeat writes two bytes three times for 6, a null C string writes nothing, and
// Tell ends at the 19 bytes written.
TEST(NWStreamTest, TextWritersAndZeros) {
    NWBuffer buf;
    NWBOStream out(&buf);
    EXPECT_EQ(out.WriteCString("ab"), 2u);
    EXPECT_EQ(out.WriteCStringZ("cd"), 3u);
    EXPECT_EQ(out.WritePStringZ(NWPString("e")), 2u);
    EXPECT_EQ(out.WriteString(NWString("f")), 1u);
    EXPECT_EQ(out.WriteZeros(5), 5u);
    EXPECT_EQ(out.WriteRepeat("xy", 2, 3), 6u);
    EXPECT_EQ(out.WriteCString(nullptr), 0u);
    std::vector<uint8_t> expected = {'a', 'b', 'c', 'd', 0, 'e', 0, 'f', 0, 0, 0, 0, 0,
                                     'x', 'y', 'x', 'y', 'x', 'y'};
    EXPECT_EQ(Bytes(buf), expected);
    EXPECT_EQ(out.Tell(), expected.size());
}

// Back is clamped to the four bytes written and returns 4. After Rewind and one more write, the
// buffer's readable content is that single byte, held in one block.
TEST(NWStreamTest, BufferOutputBackAndRewind) {
    NWBuffer buf;
    NWBOStream out(&buf);
    out.WriteUInt32(0x01020304);
    EXPECT_EQ(out.Back(10), 4u);
    EXPECT_EQ(out.Tell(), 0u);
    out.WriteUInt16(0x0506);
    out.Rewind();
    out.WriteUInt8(9);
    EXPECT_EQ(Bytes(buf), (std::vector<uint8_t>{9}));
    EXPECT_EQ(buf.GetBlockCount(), 1u);
}

// Passing true makes the stream own the buffer: the count from FixedAlloc rises by one while the
// stream lives and drops back when it is destroyed.
TEST(NWStreamTest, OwnedBufferIsDeletedWithTheStream) {
    uint64_t before = NWBuffer::FixedAlloc().GetCount();
    {
        NWBOStream out(new NWBuffer, true);
        out.WriteUInt8(1);
        EXPECT_EQ(NWBuffer::FixedAlloc().GetCount(), before + 1);
    }
    EXPECT_EQ(NWBuffer::FixedAlloc().GetCount(), before);
}

// A stream with no data source returns 0 from reads and writes, but pointer and size accessors
// throw an int instead of returning a value.
TEST(NWStreamTest, StreamsWithoutDataThrowOnPointerRequests) {
    NWBIStream in;
    NWBOStream out;
    EXPECT_FALSE(in.IsOpen());
    EXPECT_TRUE(in.IsEof());
    uint8_t x;
    EXPECT_EQ(in.Read(&x, 1), 0u);
    EXPECT_EQ(out.Write(&x, 1), 0u);
    EXPECT_EQ(out.WriteZeros(5), 0u);
    try {
        in.Data();
        FAIL() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, 62);
    }
    EXPECT_THROW(out.Current(), int);
    NWFIStream fin;
    NWFOStream fout;
    EXPECT_THROW(fin.Data(), int);
    EXPECT_THROW(fout.Capacity(), int);
}

// The byte pattern i*7, truncated to eight bits, varies across the data, so a reordered or skipped
// copy would change the comparison. WriteFrom returns how much it actually copied.
TEST(NWStreamTest, WriteFromCopiesThroughPieces) {
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    NWFBIStream in(data.data(), uint32_t(data.size()));
    NWBuffer buf;
    NWBOStream out(&buf);
    EXPECT_EQ(out.WriteFrom(in, 3000), 3000u);
    EXPECT_EQ(out.WriteFrom(in, 9000), 2000u);  // stops when the input runs dry
    EXPECT_EQ(Bytes(buf), data);
}

// Passing true gives the stream the new[] array. Skip and Back return the distance actually moved,
// clamped to the data, and Peek copies the four available bytes, returns 4 and leaves the position
// unchanged, as Available shows.
TEST(NWStreamTest, ByteBlockStreamClampsAndCanOwn) {
    uint8_t* owned = new uint8_t[4]{1, 2, 3, 4};
    NWFBIStream in(owned, 4, true);
    EXPECT_EQ(in.Skip(3), 3);
    EXPECT_EQ(*in.Current(), 4);
    EXPECT_EQ(in.Skip(10), 1);
    EXPECT_TRUE(in.IsEof());
    EXPECT_EQ(in.Back(10), 4);
    uint8_t out[8];
    EXPECT_EQ(in.Peek(out, 8), 4u);
    EXPECT_EQ(out[4], 0);  // the rest of the destination is zeroed
    EXPECT_EQ(in.Available(), 4u);
}

// The writer lives in its own block so its destructor finishes the file before the reader opens
// it. The file holds 9 bytes: 4 for the word, 2 for the varint 300 and 3 for "xyz". On this file
// stream, Back reports the move as -4, while the byte-block stream returned a positive count.
TEST(NWStreamTest, FileStreamsRoundTripAndMoveBack) {
    qvxtest::TempDir dir("qvx-stream");
    std::string path = dir / "stream.bin";
    {
        NWFOStream out;
        ASSERT_TRUE(out.Open(path.c_str(), "wb"));
        out.WriteUInt32(0xDEADBEEF);
        out.WriteVarUInt32(300);
        out.WriteCString("xyz");
        EXPECT_EQ(out.Tell(), 9u);
    }
    NWFIStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    EXPECT_EQ(in.Size(), 9u);
    uint32_t v = 0;
    EXPECT_EQ(in.PeekUInt32(v), 4u);
    EXPECT_EQ(in.Tell(), 0u);
    EXPECT_EQ(in.ReadUInt32(v), 4u);
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(in.Back(10), -4);
    EXPECT_EQ(in.Tell(), 0u);
    EXPECT_EQ(in.Skip(4), 4);
    uint32_t var = 0;
    EXPECT_EQ(in.ReadVarUInt32(var), 2u);
    EXPECT_EQ(var, 300u);
    EXPECT_EQ(in.Available(), 3u);
    NWPString s;
    in.ReadPString(s, 3);
    EXPECT_TRUE(s.Equals("xyz"));
    EXPECT_TRUE(in.IsEof());
    in.Close();
    EXPECT_FALSE(in.Open((dir / "missing").c_str()));
}
