/*
 * Tests the FLV helpers: tag-header parsing and the stream summary taken from the first audio and
 * video tags, AAC configuration and AVC SPS picture-size decoding, and the little-endian and
 * big-endian index record layouts. It also covers query parsing, stream-name to file-name mapping,
 * and the header and first-tag checks, which must agree with the index builder. The helpers in the
 * anonymous namespace build one tag as bytes and parse it from an allocation of exactly that size.
 * One FLVStreamInfo accumulates across ParseTagHeader calls, so a test that needs a fresh summary
 * parses each tag through a new Parsed.
 */
#include "flv/FLVUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NW/NWResult.h"
#include "NW/NWStream.h"
#include "flv/FLVIndex.h"
#include "platform/File.h"
#include "support/FlvFixture.h"

using namespace FLVUtils;
using qvxtest::MakeSps;
using qvxtest::SpsCase;

namespace {

// Parses bytes from an allocation of exactly their size, so a read past them is caught by ASan.
struct Exact {
    // An empty string still gets a one-byte allocation while size stays 0, so the parser is given
    // a non-null pointer with a zero length.
    explicit Exact(const std::string& s) : size(s.size()), data(new uint8_t[s.size() ? s.size() : 1]) {
        std::memcpy(data.get(), s.data(), s.size());
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Builds a 4-byte previous tag size of 11, then the 11-byte tag header and the data. declaredSize
// may differ from data.size() to fake a header that claims more or less than follows. For example,
// timestamp 0x12345678 is written as 34 56 78 followed by the extended byte 12.
std::string TagBytes(uint8_t type, uint32_t timestamp, const std::string& data, uint32_t declaredSize) {
    std::string s("\x00\x00\x00\x0B", 4);
    s += char(type);
    s += char(declaredSize >> 16);
    s += char(declaredSize >> 8);
    s += char(declaredSize);
    s += char(timestamp >> 16);
    s += char(timestamp >> 8);
    s += char(timestamp);
    // FLV keeps bits 24 to 31 of the timestamp in a separate byte after the lower 24 bits.
    s += char(timestamp >> 24);
    // Stream id, always zero here.
    s += std::string(3, '\0');
    s += data;
    return s;
}

std::string TagBytes(uint8_t type, uint32_t timestamp, const std::string& data) {
    return TagBytes(type, timestamp, data, uint32_t(data.size()));
}

struct Parsed {
    uint32_t result;
    FLVTag tag;
    FLVStreamInfo info;
    bool sequenceHeader;
};

// Parsed p{} zeroes the summary and the sequence-header flag, so each call sees the tag as the
// first of its stream.
Parsed Parse(const std::string& bytes, uint64_t offset = 13) {
    Exact e(bytes);
    Parsed p{};
    p.result = ParseTagHeader(e.data.get(), e.size, offset, &p.tag, &p.info, &p.sequenceHeader);
    return p;
}

}  // namespace

TEST(FLVTagTest, HeaderFieldsAndExtendedTimestamp)
{
    // 0x27 is frame type 2 (inter) with codec 7 (AVC), and the 0x01 packet type makes it a frame,
    // not a header. Offset() is 1000 + 4 (previous size) + 11 (header) = 1015, where the data
    // starts.
    Parsed p = Parse(TagBytes(9, 0x12345678, std::string("\x27\x01\x00\x00\x00\xAA", 6)), 1000);
    ASSERT_EQ(p.result, 0u);
    EXPECT_EQ(p.tag.prevTagSize, 11u);
    EXPECT_EQ(p.tag.type, 9);
    EXPECT_EQ(p.tag.dataSize, 6u);
    EXPECT_EQ(p.tag.timestamp, 0x12345678u);
    EXPECT_EQ(p.tag.Offset(), 1015u);
    EXPECT_EQ(p.tag.keyframe, 0);
    EXPECT_EQ(p.info.videoCodec, 7);
    EXPECT_FALSE(p.sequenceHeader);
    // Three bytes cannot hold the 15 bytes of previous size and header.
    EXPECT_EQ(Parse("\x00\x00\x00").result, uint32_t(NW::NW_R_UNEXPECTEDEND));
}

TEST(FLVTagTest, AudioFormatsOfTheFirstAudioTag)
{
    // The audio byte packs the format in the high nibble, a rate index in bits 2 and 3, the sample
    // size in bit 1 and stereo in bit 0. For example, 0x25 is format 2, rate index 1 (11025), size
    // bit 0 (8-bit) and stereo bit 1.
    struct Case {
        std::string data;
        uint8_t format;
        uint32_t rate, size;
        uint8_t stereo, header;
    } cases[] = {
        {std::string("\xAF\x00\x12\x10", 4), 10, 44100, 16, 1, 1},  // AAC sequence header
        {std::string("\xAF\x01\x21", 3), 10, 44100, 16, 1, 0},      // AAC raw first: no header found
        {std::string("\x2F", 1), 2, 44100, 16, 1, 0},               // MP3 44 kHz 16-bit stereo
        {std::string("\x22", 1), 2, 5512, 16, 0, 0},
        {std::string("\x25", 1), 2, 11025, 8, 1, 0},
        {std::string("\x2A", 1), 2, 22050, 16, 0, 0},
    };
    // Each Parse starts from a zeroed summary, so every case is the first audio tag of its stream.
    for (const Case& c : cases) {
        Parsed p = Parse(TagBytes(8, 0, c.data));
        SCOPED_TRACE(int(c.data[0]));
        EXPECT_EQ(p.info.audioInfoSeen, 1);
        EXPECT_EQ(p.info.soundFormat, c.format);
        EXPECT_EQ(p.info.sampleRate, c.rate);
        EXPECT_EQ(p.info.sampleSize, c.size);
        EXPECT_EQ(p.info.stereo, c.stereo);
        EXPECT_EQ(p.info.hasAudioHeader, c.header);
        EXPECT_EQ(p.sequenceHeader, c.header == 1);
    }
    // Only the first audio tag is examined: a later AAC header is not one.
    FLVTag tag;
    FLVStreamInfo info;
    bool seq = false;
    std::string first = TagBytes(8, 0, std::string("\xAF\x01\x21", 3));
    std::string second = TagBytes(8, 20, std::string("\xAF\x00\x12\x10", 4));
    // The same info is passed to both calls; after the first, audioInfoSeen is set and the second
    // tag's bytes are not looked at.
    ParseTagHeader(reinterpret_cast<const uint8_t*>(first.data()), first.size(), 0, &tag, &info, &seq);
    ParseTagHeader(reinterpret_cast<const uint8_t*>(second.data()), second.size(), 0, &tag, &info, &seq);
    EXPECT_FALSE(seq);
    EXPECT_EQ(info.hasAudioHeader, 0);
}

// The AAC configuration says what the FLV audio byte of AAC (always 44.1 kHz stereo) does not.
TEST(AacConfigTest, RateAndChannelsOfTheConfiguration)
{
    // The configuration is read as 5 bits of object type, 4 bits of rate index and 4 bits of
    // channels. Escapes are a 24-bit rate after index 15 and 6 more bits after type 31. For
    // example, F8 28 40 gives type 31 + 1 + 1 = 33, rate index 4 and channels 2. For 2B 11 88,
    // type 5 with a 24 kHz core is followed by index 3 and type 2, which are reported.
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t objectType, rate, channels;
    } cases[] = {
        {{0x12, 0x10}, true, 2, 44100, 2},               // AAC LC 44.1 kHz stereo
        {{0x11, 0x88}, true, 2, 48000, 1},               // AAC LC 48 kHz mono
        {{0x17, 0x80, 0x3E, 0x80, 0x08}, true, 2, 32000, 1},  // a rate written out
        {{0x2B, 0x11, 0x88}, true, 2, 48000, 2},         // HE-AAC: 24 kHz core, 48 kHz out
        {{0xF8, 0x28, 0x40}, true, 33, 44100, 2},        // an escaped object type
        {{0x16, 0x90}, false, 0, 0, 0},                  // rate index 13 is reserved
        {{0x12}, false, 0, 0, 0},                        // cut short
        {{}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        AacConfig config;
        // Failure cases leave config unchecked; only the return value matters for them.
        ASSERT_EQ(ParseAacConfig(c.bytes.data(), c.bytes.size(), &config), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(config.objectType, c.objectType);
        EXPECT_EQ(config.sampleRate, c.rate);
        EXPECT_EQ(config.channels, c.channels);
    }
}

TEST(FLVTagTest, PictureSizesOfEachCodec)
{
    // The high nibble of the first data byte is the frame type and the low nibble the codec id;
    // keyframe is expected only where the nibble is 1.
    struct Case {
        const char* name;
        std::string data;  // the video tag's data, first byte included
        uint16_t width, height;
        uint8_t keyframe;
    } cases[] = {
        // Sorenson: start code, version, temporal reference, size code 5 (320x240)
        {"h263 code 5", std::string("\x12\x00\x00\x84\x02\x80\x00\x00\x00\x00", 10), 320, 240, 1},
        // size code 0 with 8-bit width 176 and height 144
        {"h263 code 0", std::string("\x12\x00\x00\x84\x00\x58\x48\x00\x00\x00", 10), 176, 144, 1},
        {"h263 no start code", std::string("\x12\x00\x01\x84\x02\x80\x00\x00\x00\x00", 10), 0, 0, 1},
        {"vp6", std::string("\x14\x48\x00\x00\x0F\x14", 6), 316, 232, 1},
        {"vp6 alpha", std::string("\x15\x48\x00\x00\x00\x00\x00\x0F\x14", 9), 316, 232, 1},
        {"screen video", std::string("\x13\x01\x40\x00\xF0", 5), 320, 240, 1},
        {"screen video 2", std::string("\x26\x02\x80\x01\xE0", 5), 640, 480, 0},
        {"vp6 cut short", std::string("\x14\x48\x00", 3), 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(TagBytes(9, 0, c.data));
        EXPECT_EQ(p.info.width, c.width);
        EXPECT_EQ(p.info.height, c.height);
        EXPECT_EQ(p.tag.keyframe, c.keyframe);
        EXPECT_EQ(p.info.videoInfoSeen, 1);
    }
}

TEST(FLVTagTest, AvcHeaderGivesSizeAndIsASequenceHeader)
{
    // 120 macroblocks wide give 1920. 68 units of 16 rows give 1088, and the crop of 4 removes 8
    // rows in 4:2:0, leaving 1080.
    SpsCase c;
    c.widthMbs = 120;
    c.heightUnits = 68;
    c.crop[3] = 4;
    std::string body = std::string(1, char(0x17)) + qvxtest::MakeAvcHeaderBody(MakeSps(c, false));
    Parsed p = Parse(TagBytes(9, 0, body));
    EXPECT_EQ(p.info.width, 1920);
    EXPECT_EQ(p.info.height, 1080);
    EXPECT_TRUE(p.sequenceHeader);
    EXPECT_EQ(p.info.hasVideoHeader, 1);
    // An AVC keyframe with packet type 1 is a frame, not a header.
    Parsed frame = Parse(TagBytes(9, 40, std::string("\x17\x01\x00\x00\x00\x65", 6)));
    EXPECT_FALSE(frame.sequenceHeader);
    EXPECT_EQ(frame.tag.keyframe, 1);
}

TEST(FLVTagTest, OnlyTagsWithAPictureAreKeyframes)
{
    struct Case {
        const char* name;
        std::string data;
        uint8_t keyframe;
    } cases[] = {
        {"AVC picture", std::string("\x17\x01\x00\x00\x00\x65", 6), 1},
        {"AVC end of sequence", std::string("\x17\x02\x00\x00\x00", 5), 0},
        {"AVC unknown packet type", std::string("\x17\x03\x00\x00\x00\x65", 6), 0},
        {"AVC NAL unit tag without data", std::string("\x17\x01\x00\x00\x00", 5), 0},
        {"AVC keyframe cut after its first byte", std::string("\x17", 1), 0},
        {"AVC inter frame", std::string("\x27\x01\x00\x00\x00\x41", 6), 0},
        {"Sorenson keyframe", std::string("\x12\x00\x00\x84\x00", 5), 1},
        {"VP6 keyframe", std::string("\x14\x00\x00\x00\x00\x00", 6), 1},
        {"VP6 inter frame", std::string("\x24\x00\x00\x00\x00\x00", 6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(TagBytes(9, 40, c.data));
        ASSERT_EQ(p.result, 0u);
        EXPECT_EQ(p.tag.keyframe, c.keyframe);
        EXPECT_FALSE(p.sequenceHeader);
    }
}

TEST(FLVTagTest, ReadsStayInsideTheTagData)
{
    // The header claims more data than there is, or the codec bytes run past the tag: every cut of a
    // real AVC header parses without reading beyond the bytes given (ASan watches) or the tag's size.
    SpsCase c;
    std::string body = std::string(1, char(0x17)) + qvxtest::MakeAvcHeaderBody(MakeSps(c, false));
    std::string whole = TagBytes(9, 0, body);
    // Cutting only the trailing PPS still leaves the complete SPS, so the width may already be
    // known there.
    const size_t kPpsBytes = 7;  // the PPS entry after the SPS: cutting only it still gives the size
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        Parsed p = Parse(whole.substr(0, cut));
        // The parse succeeds exactly when the previous size and the 11 header bytes are present;
        // the data may be cut anywhere.
        EXPECT_EQ(p.result == 0, cut >= 15) << cut;
        if (cut + kPpsBytes < whole.size()) {
            EXPECT_EQ(p.info.width, 0) << cut;
        }
    }
    // A data size smaller than the bytes that follow: the next tag's bytes are not the SPS's.
    for (uint32_t declared = 0; declared + kPpsBytes < body.size(); ++declared) {
        Parsed p = Parse(TagBytes(9, 0, body, declared) + std::string(64, '\xFF'));
        EXPECT_EQ(p.info.width, 0) << declared;
    }
    // Empty audio and video tags leave the summary untouched.
    EXPECT_EQ(Parse(TagBytes(8, 0, "")).info.audioInfoSeen, 0);
    EXPECT_EQ(Parse(TagBytes(9, 0, "")).info.videoInfoSeen, 0);
}

TEST(AvcSpsTest, PictureSizesTable)
{
    struct Case {
        const char* name;
        SpsCase sps;
        bool chromaProfile;
        uint16_t width, height;
    };
    // Builds an SpsCase from the fields the table varies; unlisted crop entries keep their SpsCase
    // defaults.
    auto make = [](uint32_t profile, uint32_t chroma, uint32_t w, uint32_t h, bool frames,
                   std::initializer_list<uint32_t> crop, uint32_t depth = 0, bool scaling = false,
                   uint32_t poc = 0) {
        SpsCase c;
        c.profile = profile;
        c.chroma = chroma;
        c.widthMbs = w;
        c.heightUnits = h;
        c.frameMbsOnly = frames;
        int i = 0;
        for (uint32_t v : crop)
            c.crop[i++] = v;
        c.bitDepth = depth;
        c.scaling = scaling;
        c.pocType = poc;
        return c;
    };
    Case cases[] = {
        {"baseline 1080p crop", make(66, 1, 120, 68, true, {0, 0, 0, 4}), false, 1920, 1080},
        {"high 720p", make(100, 1, 80, 45, true, {}), true, 1280, 720},
        {"high interlaced 1080i", make(100, 1, 120, 34, false, {0, 0, 0, 4}), true, 1920, 1072},
        {"high 4:2:2 crop", make(122, 2, 120, 68, true, {2, 2, 0, 8}), true, 1912, 1080},
        {"high 10 bit depth", make(110, 1, 80, 45, true, {}, 2), true, 1280, 720},
        {"high 4:4:4 with scaling", make(244, 3, 40, 30, true, {1, 1, 2, 2}, 0, true), true, 638, 476},
        {"monochrome crop units", make(100, 0, 40, 30, true, {1, 1, 1, 1}), true, 638, 478},
        {"scaling matrix", make(100, 1, 80, 45, true, {}, 0, true), true, 1280, 720},
        {"poc type 1", make(77, 1, 22, 18, true, {}, 0, false, 1), false, 352, 288},
        {"mvc high 118", make(118, 1, 80, 45, true, {0, 0, 0, 4}), true, 1280, 712},
        {"svc 128", make(128, 2, 80, 45, true, {}), true, 1280, 720},
        {"mvcd 138", make(138, 1, 40, 30, true, {}), true, 640, 480},
        {"139", make(139, 1, 40, 30, true, {}), true, 640, 480},
        {"134", make(134, 1, 40, 30, true, {}), true, 640, 480},
        {"135", make(135, 1, 40, 30, true, {}), true, 640, 480},
    };
    // Each SPS is built fresh by MakeSps from its case, and parsing it must succeed before the
    // sizes are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> sps = MakeSps(c.sps, c.chromaProfile);
        uint16_t w = 0, h = 0;
        ASSERT_TRUE(ParseAvcSps(sps.data(), sps.size(), &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST(AvcSpsTest, TruncatedAndZeroFilledSpsFailQuickly)
{
    SpsCase c;
    c.profile = 100;
    c.scaling = true;
    c.crop[3] = 4;
    std::vector<uint8_t> sps = MakeSps(c, true);
    // The buffer holds one byte more than the length passed, so a read past the length is not an
    // ASan fault but must still be refused. w and h keeping 7 shows that failure writes neither.
    for (size_t cut = 0; cut + 1 < sps.size(); ++cut) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[cut + 1]);
        std::memcpy(exact.get(), sps.data(), cut);
        uint16_t w = 7, h = 7;
        EXPECT_FALSE(ParseAvcSps(exact.get(), cut, &w, &h)) << cut;
        EXPECT_EQ(w, 7);
    }
    // A zero-filled SPS: every Exp-Golomb code is all leading zeros. It must end, and at once.
    std::vector<uint8_t> zeros(1 << 16, 0);
    zeros[0] = 100;
    auto start = std::chrono::steady_clock::now();
    uint16_t w = 0, h = 0;
    EXPECT_FALSE(ParseAvcSps(zeros.data(), zeros.size(), &w, &h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Reading an unending run of zeros yields 0 and marks the reader failed instead of looping.
    BitReader br(zeros.data() + 1, zeros.size() - 1);
    EXPECT_EQ(br.ReadUE(), 0u);
    EXPECT_TRUE(br.Failed());
}

TEST(AvcSpsTest, HostileCountsAreRefused)
{
    // chroma_format_idc out of range, a poc cycle of 1000 entries, absurd picture sizes
    qvxtest::BitWriter w;
    // Profile 100 reaches chroma_format_idc, here 7, which is refused.
    w.Bits(100, 8);
    w.Bits(0, 16);
    w.UE(0);
    w.UE(7);
    w.Trail();
    uint16_t width = 0, height = 0;
    EXPECT_FALSE(ParseAvcSps(w.Bytes().data(), w.Bytes().size(), &width, &height));

    qvxtest::BitWriter p;
    // Profile 66 skips the chroma fields: sps id 0, frame-number bits 0 and poc type 1, then the
    // flag and two offsets before the cycle length of 1000.
    p.Bits(66, 8);
    p.Bits(0, 16);
    p.UE(0);
    p.UE(0);
    p.UE(1);
    p.Bit(0);
    p.SE(0);
    p.SE(0);
    p.UE(1000);
    for (int i = 0; i < 1000; ++i)
        p.SE(1);
    p.Trail();
    EXPECT_FALSE(ParseAvcSps(p.Bytes().data(), p.Bytes().size(), &width, &height));

    SpsCase huge;
    // 100000 macroblocks is 1.6 million pixels, beyond the 16-bit width output.
    huge.widthMbs = 100000;
    std::vector<uint8_t> sps = MakeSps(huge, false);
    EXPECT_FALSE(ParseAvcSps(sps.data(), sps.size(), &width, &height));
    SpsCase overCropped;
    overCropped.crop[0] = 700;
    sps = MakeSps(overCropped, false);
    EXPECT_FALSE(ParseAvcSps(sps.data(), sps.size(), &width, &height));
}

// The raw record is forty little-endian 32-bit words. The 64-bit offset is stored as its low word
// (123) followed by its high word (5), and the 24-bit dataSize fills three bytes of its word.
TEST(FLVIndexRecordTest, RecordAndSummaryRoundTripWithHighOffsets)
{
    FLVTag t;
    t.type = 9;
    t.timestamp = 0x01020304;
    t.delta = 40;
    t.SetOffset((uint64_t(5) << 32) + 123);
    t.dataSize = 0xABCDEF;
    t.keyframe = 1;
    t.prevTagSize = 77;
    t.sequence = 9;
    uint8_t rec[40];
    t.WriteRaw(rec);
    const uint8_t expected[40] = {0, 0, 0, 0, 9, 0, 0, 0, 4, 3, 2, 1, 40, 0, 0, 0, 123, 0, 0, 0,
                                  5, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0, 1, 0, 0, 0, 77, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(rec, expected, 40));
    FLVTag back;
    back.ReadRaw(rec);
    EXPECT_EQ(back.Offset(), (uint64_t(5) << 32) + 123);
    EXPECT_EQ(back.dataSize, 0xABCDEFu);

    FLVStreamInfo info;
    info.fileSize = 0x0102030405060708ull;
    info.width = 640;
    info.height = 360;
    info.sampleRate = 44100;
    info.tagCount = 0xAABBCCDD;
    info.hasVideoHeader = 1;
    // The summary is big-endian: fileSize fills bytes 0 to 7, so b[0] is 0x01 and b[7] is 0x08,
    // and height 360 = 0x0168 sits at 18 and 19.
    uint8_t b[53];
    info.Write(b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(b[18], 0x01);  // height 360 big-endian at 18
    EXPECT_EQ(b[19], 0x68);
    EXPECT_EQ(b[52], 1);
    FLVStreamInfo again;
    again.Read(b);
    EXPECT_EQ(again.fileSize, info.fileSize);
    EXPECT_EQ(again.width, 640);
    EXPECT_EQ(again.tagCount, 0xAABBCCDDu);
}

// The 30-byte stream form is type (1), timestamp, delta, the offset's low then high word,
// dataSize, keyframe (1), prevTagSize and sequence, each big-endian. The offset's low word still
// comes first, as in the raw form.
TEST(FLVIndexRecordTest, BigEndianFormRoundTripsThroughStreams)
{
    FLVTag t;
    t.type = 9;
    t.timestamp = 0x01020304;
    t.delta = 0x0A0B0C0D;
    t.SetOffset((uint64_t(0x11121314) << 32) | 0x15161718);
    t.dataSize = 0xABCDEF;
    t.keyframe = 1;
    t.prevTagSize = 0x21222324;
    t.sequence = 0x31323334;
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    EXPECT_EQ(t.Write(out), FLVTag::kStreamSize);
    ASSERT_EQ(buffer.GetReadable(), FLVTag::kStreamSize);
    uint8_t bytes[FLVTag::kStreamSize];
    buffer.Peek(bytes, sizeof bytes);
    const uint8_t expected[FLVTag::kStreamSize] = {
        9, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x15, 0x16, 0x17, 0x18, 0x11, 0x12,
        0x13, 0x14, 0, 0xAB, 0xCD, 0xEF, 1, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));

    // Read back from the buffer and from a fixed block, from a tag in the pool.
    NW::NWBIStream in(&buffer);
    std::unique_ptr<FLVTag> back(new FLVTag);
    ASSERT_TRUE(back->Read(in));
    EXPECT_EQ(in.Available(), 0u);
    EXPECT_EQ(back->type, t.type);
    EXPECT_EQ(back->timestamp, t.timestamp);
    EXPECT_EQ(back->delta, t.delta);
    EXPECT_EQ(back->Offset(), t.Offset());
    EXPECT_EQ(back->dataSize, t.dataSize);
    EXPECT_EQ(back->keyframe, t.keyframe);
    EXPECT_EQ(back->prevTagSize, t.prevTagSize);
    EXPECT_EQ(back->sequence, t.sequence);
    EXPECT_STREQ(FLVTag::FixedAlloc().GetName(), "FLVTag");
    EXPECT_EQ(FLVTag::FixedAlloc().GetObjectsPerBlock(), 1000u);
    // back was created with new while alive here, so the pool counts at least one object.
    EXPECT_GE(FLVTag::FixedAlloc().GetCount(), 1u);

    // A stream that ends before the last field leaves the tag as it was.
    NW::NWFBIStream cut(expected, FLVTag::kStreamSize - 1);
    FLVTag untouched;
    EXPECT_FALSE(untouched.Read(cut));
    EXPECT_EQ(untouched.timestamp, 0u);
    EXPECT_EQ(untouched.sequence, 0u);
    NW::NWFBIStream whole(expected, FLVTag::kStreamSize);
    ASSERT_TRUE(untouched.Read(whole));
    EXPECT_EQ(untouched.sequence, t.sequence);
}

TEST(PlayItemTest, QueryPairs)
{
    PlayItem item;
    // The name ends at '?' and pairs are split at '&'. Keys match without regard to case, a key
    // without '=' has a null value, and the prefix form with true does match case. "sta" finds
    // "start" but "STA" does not.
    item.ParseQuery("show?start=10&token", 19);
    EXPECT_EQ(item.GetName(), "show");
    ASSERT_EQ(item.GetPairs().size(), 2u);
    EXPECT_STREQ(item.GetQueryArg("START"), "10");
    EXPECT_EQ(item.GetQueryArg("token"), nullptr);
    EXPECT_TRUE(item.HasQueryArg("token"));
    EXPECT_STREQ(item.GetQueryArg("sta", true), "10");
    EXPECT_EQ(item.GetQueryArg("STA", true), nullptr);

    std::string many = "n?";
    for (int i = 0; i < 21; ++i)
        many += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
    item.ParseQuery(many.c_str(), many.size());
    // Only the first 20 pairs are kept; the 21st, k20, is dropped.
    EXPECT_EQ(item.GetPairs().size(), 20u);
    EXPECT_EQ(item.GetQueryArg("k20"), nullptr);
    EXPECT_STREQ(item.GetQueryArg("k19"), "19");

    std::string longText(5000, 'a');
    item.ParseQuery(longText.c_str(), longText.size());
    // The name is cut to kMaxText characters rather than refused.
    EXPECT_EQ(item.GetName().size(), PlayItem::kMaxText);
}

TEST(StreamNameTest, MappingTable)
{
    struct Case {
        std::string name;
        const char* file;  // null: refused
    } cases[] = {
        {"mp4:Clips/Show.MP4", "Clips/Show.MP4"},
        {"MP4:clip.mp4", "clip.mp4"},
        {"mp3:Songs/Track", "Songs/Track.mp3"},
        {"Intro", "Intro.flv"},
        {"Intro.FLV", "Intro.FLV"},
        {"Movie", "Movie.flv"},
        {"movie", "movie.flv"},
        {"clip.flv.bak", "clip.flv.bak.flv"},
        {"a/b/c", "a/b/c.flv"},
        {"news/mp4:x", "news/mp4:x.flv"},  // the prefix only counts at the start
        {"x.mp3:y", "x.mp3:y.flv"},
        {"..flv", "..flv"},
        {"...", "....flv"},
        {"../etc/passwd", nullptr},
        {"mp4:../../secret.mp4", nullptr},
        {"a/../../b", nullptr},
        {"a/..", nullptr},
        {"..", nullptr},
        {"/etc/passwd", nullptr},
        {"mp4:/etc/passwd", nullptr},
        {"mp3:/abs", nullptr},
        {"a\\..\\b", nullptr},
        {std::string("ok\0.flv", 7), nullptr},
        {"line\nbreak", nullptr},
        {"tab\there", nullptr},
        {"del\x7F", nullptr},
        {"", nullptr},
        {"mp4:", nullptr},
        {std::string(kMaxStreamName + 1, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        uint32_t r = StreamNameToFileName(&out, c.name);
        if (c.file) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(out, c.file);
        } else {
            EXPECT_NE(r, 0u);
            EXPECT_EQ(out, "unchanged");
        }
    }
}

// The check the server's look-up and the index builder share: what can be played at all, and why not
// in words.
TEST(FlvCheckTest, HeaderAndFirstTagTable) {
    // "FLV", version 1, flags 5 and a data offset of 9, so the body starts right after the header.
    const std::string header("FLV\x01\x05\x00\x00\x00\x09", 9);
    // One tag file chunk: PreviousTagSize0, type, 24-bit size, seven zero bytes (timestamp,
    // extended byte and stream id), the payload and a trailing previous size.
    auto tag = [](uint8_t type, uint32_t size) {
        std::string t(4, '\0');  // PreviousTagSize0
        t += char(type);
        t += char(size >> 16);
        t += char(size >> 8);
        t += char(size);
        t += std::string(7, '\0');
        return t + std::string(size, 'x') + std::string(4, '\0');
    };
    const struct {
        std::string file;
        const char* why;  // null: it can be played
    } cases[] = {
        {"", "is empty"},
        {"<html>", "is not FLV"},
        {std::string("FLV\x01\x05\x00\x00\x00\x02", 9) + tag(9, 5), "has a broken FLV header"},
        {std::string("FLV\x01\x05\x00\x01\x00\x00", 9), "has a broken FLV header"},  // body past the end
        {header, "holds no tag after its FLV header"},
        {header + std::string(4, '\0') + "\x09\x00", "holds no tag after its FLV header"},
        {header + tag(0x5A, 3), "has a broken tag after its FLV header"},
        {header + tag(0x29, 3), "has a broken tag after its FLV header"},  // filtered (encrypted)
        {header + tag(9, 40).substr(0, 30), "has a broken tag after its FLV header"},  // cut short
        {header + tag(9, 40), nullptr},
        {header + tag(8, 2), nullptr},
        {header + tag(18, 20) + "anything after the first tag", nullptr},
    };
    for (const auto& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.file.data());
        const char* why = "unset";
        uint64_t body = 0;
        // Only the first nine bytes go to the header check, with the file size given apart so a
        // data offset past the end can be caught. The first tag is then checked from body, at its
        // file offset.
        uint32_t r = FLVUtils::CheckFlvHeader(bytes, std::min<size_t>(c.file.size(), 9), c.file.size(), &body, &why);
        if (r == 0) {
            EXPECT_EQ(body, 9u);
            r = FLVUtils::CheckFirstTag(bytes + body, c.file.size() - body, body, c.file.size(), &why);
        }
        EXPECT_EQ(r, c.why ? NW::NW_R_INVALIDFILE : 0u) << c.file.size();
        EXPECT_STREQ(why, c.why) << c.file.size();
        // The index builder agrees.
        std::string image;
        // BuildImage returns 0 for exactly the files the two checks accept.
        EXPECT_EQ(FLVUtils::FLVIndex::BuildImage(bytes, c.file.size(), &image) == 0, c.why == nullptr) << c.file.size();
    }
}
