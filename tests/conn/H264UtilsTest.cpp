// The H.264 helpers on camera input: start codes, Annex B to length-prefixed units, the decoder
// configuration record, exp-Golomb reading and SPS picture sizes, including hostile bytes.
#include <gtest/gtest.h>

#include <vector>

#include "conn/H264Utils.h"

using namespace RTMP;

namespace {
// An SPS of 640x360 (main profile, cropping to 360 lines) and a PPS, as the test server's encoder makes.
const std::vector<uint8_t> kSps = {0x67, 0x4d, 0x40, 0x1e, 0xd9, 0x00, 0xa0, 0x2f, 0xf9, 0x70, 0x16, 0xa0, 0xc0, 0xc0,
                                   0xd4, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x51, 0xe2, 0xc5, 0xc9};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xcc, 0xb2};
}  // namespace

TEST(H264UtilsTest, FindsStartCodesAtEveryAlignment) {
    for (size_t at = 0; at < 12; ++at) {
        std::vector<uint8_t> buf(16, 0x55);
        buf[at] = 0;
        buf[at + 1] = 0;
        buf[at + 2] = 1;
        EXPECT_EQ(H264FindStartCode(buf.data(), buf.data() + buf.size()), buf.data() + at) << at;
    }
    std::vector<uint8_t> none = {0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(H264FindStartCode(none.data(), none.data() + none.size()), none.data() + none.size());
}

TEST(H264UtilsTest, ConvertsAnnexBAndBuildsTheConfigurationRecord) {
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), kSps.begin(), kSps.end());
    annexB.insert(annexB.end(), {0, 0, 1});
    annexB.insert(annexB.end(), kPps.begin(), kPps.end());
    ByteArray units;
    EXPECT_EQ(H264ToLengthPrefixed(annexB.data(), annexB.size(), units), 8 + kSps.size() + kPps.size());
    EXPECT_EQ(units.Data()[3], kSps.size());
    EXPECT_EQ(units.Data()[4], 0x67);

    ByteArray record;
    ASSERT_GT(H264WriteAVCConfig(annexB.data(), annexB.size(), record), 0u);
    std::vector<uint8_t> want = {0x01, 0x4d, 0x40, 0x1e, 0xFF, 0xE1, 0x00, uint8_t(kSps.size())};
    want.insert(want.end(), kSps.begin(), kSps.end());
    want.insert(want.end(), {0x01, 0x00, uint8_t(kPps.size())});
    want.insert(want.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(std::vector<uint8_t>(record.Data(), record.Data() + record.Size()), want);

    // No PPS, an SPS too short to carry a profile, or too little data: no record.
    ByteArray none;
    std::vector<uint8_t> spsOnly = {0, 0, 0, 1, 0x67, 0x4d, 0x40, 0x1e, 0xec};
    EXPECT_EQ(H264WriteAVCConfig(spsOnly.data(), spsOnly.size(), none), 0u);
    std::vector<uint8_t> shortSps = {0x67, 0x4d};
    EXPECT_EQ(H264WriteAVCConfig(shortSps.data(), shortSps.size(), kPps.data(), kPps.size(), none), 0u);
    EXPECT_EQ(H264WriteAVCConfig(annexB.data(), 6, none), 0u);
    EXPECT_EQ(none.Size(), 0u);
}

TEST(H264UtilsTest, ReadsExpGolombWithinBounds) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t value;
        uint64_t endBit;
    };
    const Case cases[] = {
        {{0x80}, true, 0, 1},                     // 1
        {{0x40}, true, 1, 3},                     // 010
        {{0x60}, true, 2, 3},                     // 011
        {{0x10}, true, 7, 7},                     // 0001000
        {{0x00, 0x00, 0x00, 0x00, 0x01}, false, 0, 40},  // 39 zeros: over 31
        {{0x00, 0x01}, false, 0, 16},             // 15 zeros, then the bits run out
        {{}, false, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t bit = 0;
        uint32_t v = 12345;
        EXPECT_EQ(H264ReadUE(c.bytes.data(), c.bytes.size(), &bit, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(bit, c.endBit);
    }
    // 31 zeros is the longest code there is.
    std::vector<uint8_t> longest = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t bit = 0;
    uint32_t v = 0;
    EXPECT_TRUE(H264ReadUE(longest.data(), longest.size(), &bit, &v));
    EXPECT_EQ(v, 0xFFFFFFFEu);
}

TEST(H264UtilsTest, ParsesPictureSizeAndRefusesHostileParameterSets) {
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(H264ParseSPSSize(kSps.data(), kSps.size(), &w, &h));
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);
    // Not an SPS, under four bytes, all zeros (endless leading zeros), a huge POC cycle.
    std::vector<std::vector<uint8_t>> bad = {kPps, {0x67, 0x4d, 0x40}, std::vector<uint8_t>(64, 0)};
    bad.back()[0] = 0x67;
    std::vector<uint8_t> cycle = {0x67, 0x42, 0x00, 0x1e, 0xf1, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff};
    bad.push_back(cycle);
    for (const auto& b : bad)
        EXPECT_FALSE(H264ParseSPSSize(b.data(), b.size(), &w, &h)) << b.size();
}

// Parameter sets are checked before a stream takes them: x264's own pass (main, high, 4:4:4 with scaling
// lists in the PPS); damaged or random ones, and tools no player decodes, do not.
TEST(H264UtilsTest, ChecksParameterSetsBeforeTheyAreTaken) {
    using Bytes = std::vector<uint8_t>;
    const Bytes highSps = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                           0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60};
    const Bytes yuv444Sps = {0x67, 0xf4, 0x00, 0x0d, 0x91, 0x9b, 0x28, 0x28, 0x3f, 0x60, 0x22, 0x00, 0x00,
                             0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x64, 0x1e, 0x28, 0x53, 0x2c};
    Bytes forbidden = kSps, unreferenced = kSps, badLevel = kSps, reserved = kSps;
    forbidden[0] |= 0x80;
    unreferenced[0] &= 0x9F;
    badLevel[3] = 0x1b;
    reserved[2] |= 0x01;
    struct Case {
        const char* what;
        Bytes sps;
        bool good;
    } spsCases[] = {
        {"main", kSps, true},
        {"high", highSps, true},
        {"4:4:4 predictive", yuv444Sps, true},
        {"forbidden bit", forbidden, false},
        {"nal_ref_idc 0", unreferenced, false},
        {"no such level", badLevel, false},
        {"reserved bits set", reserved, false},
        {"no such profile", {0x67, 0x12, 0x00, 0x1e, 0xff, 0xff}, false},
        {"cut short", Bytes(kSps.begin(), kSps.begin() + 8), false},
        {"a PPS", kPps, false},
    };
    for (const Case& c : spsCases) {
        uint32_t id = 99, w = 0, h = 0;
        EXPECT_EQ(H264CheckSPS(c.sps.data(), c.sps.size(), &id, &w, &h), c.good) << c.what;
        if (c.good) {
            EXPECT_EQ(id, 0u) << c.what;
        }
    }
    // A camera's own first SPS need not be that tidy: only what a decoder needs is asked of it.
    for (const Bytes* sloppy : {&badLevel, &reserved}) {
        uint32_t id = 0, w = 0, h = 0;
        EXPECT_TRUE(H264CheckSPS(sloppy->data(), sloppy->size(), &id, &w, &h, false));
    }
    struct PpsCase {
        const char* what;
        Bytes pps;
        bool good;
        uint32_t spsId;
    } ppsCases[] = {
        {"main", kPps, true, 0},
        {"high, with the 8x8 transform", {0x68, 0xef, 0x8f, 0xcb}, true, 0},
        {"4:4:4 with scaling lists", {0x68, 0xef, 0x8f, 0x19, 0x30, 0x00, 0x19}, true, 0},
        {"trailing zero bytes", {0x68, 0xeb, 0xcc, 0xb2, 0x00, 0x00}, true, 0},
        {"naming SPS 1", {0x68, 0xa3, 0x8f, 0x20}, true, 1},
        {"weighted_bipred_idc 3", {0x68, 0xce, 0xfc, 0x80}, false, 0},
        {"slice groups", {0x68, 0xc7, 0x80}, false, 0},
        {"fields run past the end", {0x68, 0xce}, false, 0},
        {"bits after the last field", {0x68, 0xeb, 0xcc, 0xb3}, false, 0},
        {"all ones", {0x68, 0xff, 0xff, 0xff, 0xff}, false, 0},
        {"an SPS", kSps, false, 0},
    };
    for (const PpsCase& c : ppsCases) {
        uint32_t id = 99, spsId = 99;
        EXPECT_EQ(H264CheckPPS(c.pps.data(), c.pps.size(), &id, &spsId), c.good) << c.what;
        if (c.good) {
            EXPECT_EQ(spsId, c.spsId) << c.what;
        }
    }
}
