#include "flv/FLVIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "NW/NWBlockingPool.h"
#include "NW/NWStream.h"
#include "NW/NWTask.h"
#include "media/IStreamHandler.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmpmsg/Packet.h"
#include "NW/NWResult.h"
#include "platform/File.h"
#include "platform/FileTime.h"
#include "support/FlvFixture.h"
#include "support/HeldBuild.h"

using namespace FLVUtils;
using qvxtest::TempDir;

namespace {

uint32_t BE(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | uint8_t(s[at + i]);
    return v;
}
uint64_t BE64(const std::string& s, size_t at) { return (uint64_t(BE(s, at, 4)) << 32) | BE(s, at + 4, 4); }
uint32_t LE(const std::string& s, size_t at) {
    return uint8_t(s[at]) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

struct Packet {
    std::string type;
    uint32_t dts;
    uint32_t size;
    uint64_t pos;
    bool key;
};

std::vector<Packet> Probe(const std::string& path) {
    std::vector<Packet> out;
    std::istringstream in(qvxtest::RunCommand(
        "ffprobe -v error -show_entries packet=codec_type,dts,size,pos,flags -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ','))
            f.push_back(x);
        if (f.size() < 5)
            continue;
        out.push_back(Packet{f[0], uint32_t(std::stoul(f[1])), uint32_t(std::stoul(f[2])), std::stoull(f[3]),
                             f[4][0] == 'K'});
    }
    return out;
}

// Fixtures made by ffmpeg once per test program.
class FfmpegFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        s_ok = qvxtest::MakeFfmpegFlv(*s_dir / "h264_aac.flv", 4, "-c:v libx264 -preset veryfast -g 25 -bf 2 -c:a aac -b:a 96k") &&
               qvxtest::MakeFfmpegFlv(*s_dir / "flv1_mp3.flv", 2, "-c:v flv1 -c:a libmp3lame") &&
               qvxtest::MakeFfmpegFlv(*s_dir / "audio.flv", 2, "-c:a aac", false, true) &&
               qvxtest::MakeFfmpegFlv(*s_dir / "offset.flv", 2,
                                      "-c:v libx264 -preset veryfast -g 25 -c:a aac -output_ts_offset 16800");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (!s_ok)
            GTEST_SKIP() << "ffmpeg could not make the fixtures";
    }
    // A copy of a fixture in the test's own folder.
    std::string Copy(const std::string& name, const std::string& as) {
        std::string to = m_dir / as;
        qvxtest::WriteFile(to, qvxtest::ReadFile(*s_dir / name));
        return to;
    }

    static TempDir* s_dir;
    static bool s_ok;
    TempDir m_dir;
};
TempDir* FfmpegFiles::s_dir = nullptr;
bool FfmpegFiles::s_ok = false;

// Two videos of the same size that differ in their times: 150 pictures 50 ms apart with a keyframe
// every tenth (w1), and 30 ms apart with one every fifth (w2).
void WriteSameSizeOtherTimes(qvxtest::FlvWriter& w1, qvxtest::FlvWriter& w2) {
    w1.Headers();
    w2.Headers();
    for (uint32_t f = 0; f < 150; ++f) {
        w1.Media(qvxtest::SynthTag{9, f * 50, f % 10 == 0, 200}, f);
        w2.Media(qvxtest::SynthTag{9, f * 30, f % 5 == 0, 200}, f);
    }
}

}  // namespace

TEST_F(FfmpegFiles, IdxBytesMatchFfprobe)
{
    std::string flv = Copy("h264_aac.flv", "movie.flv");
    ASSERT_GT(FLVIndex::MakeIndexFile(flv.c_str()), 3900);
    std::string idx = qvxtest::ReadFile(flv + ".idx");
    std::string file = qvxtest::ReadFile(flv);
    std::vector<Packet> packets = Probe(flv);
    ASSERT_FALSE(packets.empty());

    ASSERT_GE(idx.size(), 70u);
    EXPECT_EQ(idx.substr(0, 5), std::string("IDX\x03\x05", 5));
    EXPECT_EQ(BE64(idx, 5), file.size());
    EXPECT_EQ(BE(idx, 13, 4), idx.size());
    const size_t i0 = 17;
    uint32_t tagCount = BE(idx, i0 + 47, 4);
    // ffmpeg ends an AVC stream with an end-of-sequence tag (frame type 1, packet type 2) that ffprobe
    // shows no packet for: a video tag to the index, but no keyframe, since it holds no picture.
    ASSERT_EQ(tagCount, packets.size() + 1);
    size_t eos = 70 + 40 * size_t(tagCount - 1);
    EXPECT_EQ(uint8_t(file[LE(idx, eos + 16)]), 0x17);
    EXPECT_EQ(uint8_t(file[LE(idx, eos + 16) + 1]), 2);
    EXPECT_EQ(LE(idx, eos + 24), 5u);
    packets.push_back(Packet{"video", LE(idx, eos + 8), 0, LE(idx, eos + 16) - 11u, false});

    uint32_t previous[2] = {0, 0};
    uint32_t videoTags = 0, keyframes = 0, maxTs = 0, maxVideoTs = 0;
    for (uint32_t i = 0; i < tagCount; ++i) {
        size_t r = 70 + 40 * size_t(i);
        const Packet& p = packets[i];
        SCOPED_TRACE(i);
        bool video = p.type == "video";
        EXPECT_EQ(LE(idx, r), 0u);
        EXPECT_EQ(uint8_t(idx[r + 4]), video ? 9 : 8);
        EXPECT_EQ(LE(idx, r + 8), p.dts);
        EXPECT_EQ(LE(idx, r + 12), p.dts - previous[video]);
        EXPECT_EQ(LE(idx, r + 16), p.pos + 11);
        EXPECT_EQ(LE(idx, r + 20), 0u);
        if (i + 1 < tagCount) {
            EXPECT_EQ(LE(idx, r + 24), p.size + (video ? 5 : 2));
        }
        EXPECT_EQ(uint8_t(idx[r + 28]), video && p.key ? 1 : 0);
        EXPECT_EQ(LE(idx, r + 32), BE(file, p.pos - 4, 4));
        EXPECT_EQ(LE(idx, r + 36), i);
        previous[video] = p.dts;
        maxTs = std::max(maxTs, p.dts);
        if (video) {
            ++videoTags;
            keyframes += p.key;
            maxVideoTs = std::max(maxVideoTs, p.dts);
        }
    }
    EXPECT_EQ(uint8_t(idx[i0 + 8]), 1);  // video seen
    EXPECT_EQ(uint8_t(idx[i0 + 9]), 1);  // audio seen
    EXPECT_EQ(BE(idx, i0 + 10, 4), maxTs);
    EXPECT_EQ(BE(idx, i0 + 14, 4), maxVideoTs);
    EXPECT_EQ(BE(idx, i0 + 18, 2), 360u);
    EXPECT_EQ(BE(idx, i0 + 20, 2), 640u);
    EXPECT_EQ(uint8_t(idx[i0 + 22]), 7);
    EXPECT_EQ(BE(idx, i0 + 27, 2), videoTags * 1000 / maxVideoTs);
    EXPECT_EQ(uint8_t(idx[i0 + 29]), 10);
    EXPECT_EQ(BE(idx, i0 + 30, 4), 44100u);
    EXPECT_EQ(BE(idx, i0 + 34, 4), 16u);
    EXPECT_EQ(BE(idx, i0 + 39, 4), videoTags);
    EXPECT_EQ(BE(idx, i0 + 43, 4), keyframes);
    EXPECT_EQ(uint8_t(idx[i0 + 51]), 1);
    EXPECT_EQ(uint8_t(idx[i0 + 52]), 1);
    // The two header records, each followed by its tag's data as it is in the FLV.
    size_t at = 70 + 40 * size_t(tagCount);
    for (int k = 0; k < 2; ++k) {
        ASSERT_LE(at + 40, idx.size());
        EXPECT_EQ(uint8_t(idx[at + 4]), k == 0 ? 8 : 9);
        uint32_t offset = LE(idx, at + 16), size = LE(idx, at + 24);
        ASSERT_LE(at + 40 + size, idx.size());
        EXPECT_EQ(idx.substr(at + 40, size), file.substr(offset, size));
        EXPECT_EQ(uint8_t(file[offset + 1]), 0);  // AAC / AVC packet type 0
        at += 40 + size;
    }
    EXPECT_EQ(at, idx.size());
}

TEST_F(FfmpegFiles, EndOfSequenceTagIsNoPlaceToStart)
{
    std::string flv = Copy("h264_aac.flv", "movie.flv"), idx = flv + ".idx";
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), idx.c_str(), true), 0u);
    const FLVTag* last = index.GetTag(index.GetTagCount() - 1);
    ASSERT_EQ(last->dataSize, 5u);  // the end-of-sequence tag
    EXPECT_EQ(last->keyframe, 0);
    // Every time past the middle of the last GOP, up to past the end, finds a keyframe with a picture.
    const FLVTag* lastKey = index.GetKeyframe(index.GetKeyframeCount() - 1);
    std::string file = qvxtest::ReadFile(flv);
    for (int64_t t : {int64_t(lastKey->timestamp), int64_t(last->timestamp + lastKey->timestamp) / 2 + 1,
                      int64_t(last->timestamp), int64_t(last->timestamp) + 5000}) {
        uint32_t seq = 0;
        ASSERT_EQ(index.FindKeyframe(t, &seq), 0u);
        const FLVTag* k = index.GetTag(seq);
        EXPECT_EQ(k->timestamp, lastKey->timestamp) << t;
        EXPECT_EQ(uint8_t(file[k->Offset() + 1]), 1) << t;  // AVC packet type 1: a picture
        EXPECT_GT(k->dataSize, 5u);
    }

    // An index stored by a builder that still took the end-of-sequence tag for a keyframe is not used
    // as it is: it is built again.
    std::string good = qvxtest::ReadFile(idx);
    std::string old = good;
    const size_t record = 70 + 40 * size_t(index.GetTagCount() - 1);
    old[record + 28] = 1;
    const size_t keyframes = 17 + 43;
    uint32_t count = BE(old, keyframes, 4) + 1;
    for (int i = 0; i < 4; ++i)
        old[keyframes + i] = char(count >> (24 - 8 * i));
    FLVIndex direct;
    EXPECT_NE(direct.LoadImage(reinterpret_cast<const uint8_t*>(old.data()), old.size()), 0u);
    qvxtest::WriteFile(idx, old);
    int64_t flvTime = 0;
    ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &flvTime));
    ASSERT_TRUE(plat::PathSetModifiedTime(idx.c_str(), flvTime));  // otherwise up to date
    FLVIndex reopened;
    ASSERT_EQ(reopened.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    EXPECT_EQ(qvxtest::ReadFile(idx), good);
    EXPECT_EQ(reopened.GetKeyframeCount(), index.GetKeyframeCount());
}

TEST_F(FfmpegFiles, OtherCodecsAndAudioOnly)
{
    FLVIndex sorenson;
    std::string a = Copy("flv1_mp3.flv", "s.flv");
    ASSERT_EQ(sorenson.Build(a.c_str(), (a + ".idx").c_str(), true), 0u);
    EXPECT_EQ(sorenson.GetInfo().videoCodec, 2);
    EXPECT_EQ(sorenson.GetInfo().width, 640);
    EXPECT_EQ(sorenson.GetInfo().height, 360);
    EXPECT_EQ(sorenson.GetInfo().soundFormat, 2);
    EXPECT_EQ(sorenson.GetInfo().sampleRate, 44100u);
    EXPECT_EQ(sorenson.GetAudioHeader(), nullptr);
    EXPECT_EQ(sorenson.GetVideoHeader(), nullptr);
    std::vector<Packet> packets = Probe(a);
    EXPECT_EQ(sorenson.GetTagCount(), packets.size());
    uint32_t keyframes = 0;
    for (const Packet& p : packets)
        keyframes += p.type == "video" && p.key;
    EXPECT_EQ(sorenson.GetKeyframeCount(), keyframes);

    FLVIndex audio;
    std::string b = Copy("audio.flv", "a.flv");
    ASSERT_EQ(audio.Build(b.c_str(), (b + ".idx").c_str(), true), 0u);
    EXPECT_EQ(audio.GetInfo().videoTagCount, 0u);
    EXPECT_EQ(audio.GetInfo().frameRate, 0);
    EXPECT_EQ(audio.GetInfo().videoInfoSeen, 0);
    EXPECT_GT(audio.GetInfo().maxTimestamp, 1900u);
    uint32_t seq = 0;
    EXPECT_EQ(audio.FindKeyframe(1000, &seq), FLVIndex::kNoKeyframe);
    EXPECT_EQ(audio.FindTag(1000, &seq), 0u);
    EXPECT_GE(audio.GetTag(seq)->timestamp, 1000u);
}

TEST_F(FfmpegFiles, TimesPastTwentyFourBitsUseTheExtensionByte)
{
    std::string flv = Copy("offset.flv", "offset.flv");
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    std::vector<Packet> packets = Probe(flv);
    ASSERT_GE(index.GetTagCount(), packets.size());
    ASSERT_FALSE(packets.empty());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(index.GetTag(uint32_t(i))->timestamp, packets[i].dts) << i;
        EXPECT_GT(packets[i].dts, 0xFFFFFFu);
    }
    // The keyframe nearest to 16801 s, as ffprobe lists them.
    int64_t best = -1;
    for (const Packet& p : packets)
        if (p.type == "video" && p.key && (best < 0 || std::llabs(int64_t(p.dts) - 16801000) < std::llabs(best - 16801000)))
            best = p.dts;
    uint32_t seq = 0;
    ASSERT_EQ(index.FindKeyframe(16801000, &seq), 0u);
    EXPECT_EQ(int64_t(index.GetTag(seq)->timestamp), best);
}

TEST_F(FfmpegFiles, TruncatedFlvEndsBeforeTheCutTag)
{
    std::string whole = qvxtest::ReadFile(*s_dir / "h264_aac.flv");
    std::vector<Packet> packets = Probe(*s_dir / "h264_aac.flv");
    ASSERT_GT(packets.size(), 20u);
    // Cut in the middle of tag 20's data.
    size_t cut = packets[20].pos + 11 + packets[20].size / 2;
    std::string path = m_dir / "cut.flv";
    qvxtest::WriteFile(path, whole.substr(0, cut));
    FLVIndex index;
    ASSERT_EQ(index.Build(path.c_str(), (path + ".idx").c_str(), true), 0u);
    EXPECT_EQ(index.GetTagCount(), 20u);
    EXPECT_EQ(index.GetTag(19)->Offset(), packets[19].pos + 11);
}

TEST(FLVIndexTest, ScriptTagRaisesMaxTimestampButIsNotIndexed)
{
    TempDir dir;
    qvxtest::FlvWriter w;
    w.Tag(8, 0, std::string("\x2F\x00\x00", 3));
    w.Tag(18, 5000, std::string("\x02\x00\x04test", 7));
    w.Tag(8, 26, std::string("\x2F\x00\x00", 3));
    std::string path = dir / "a.flv";
    qvxtest::WriteFile(path, w.Bytes());
    FLVIndex index;
    ASSERT_EQ(index.Build(path.c_str(), (path + ".idx").c_str(), true), 0u);
    EXPECT_EQ(index.GetTagCount(), 2u);
    EXPECT_EQ(index.GetInfo().maxTimestamp, 5000u);
    EXPECT_EQ(index.GetInfo().videoTagCount, 0u);
    EXPECT_EQ(index.GetInfo().frameRate, 0);
    EXPECT_EQ(index.GetTag(1)->delta, 26u);
}

TEST(FLVIndexTest, BuildRefusesAnExistingIndexAndNonFlv)
{
    TempDir dir;
    std::string flv = dir / "m.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(2, 25, 25, true));
    qvxtest::WriteFile(idx, "keep me");
    FLVIndex index;
    EXPECT_EQ(index.Build(flv.c_str(), idx.c_str(), true), uint32_t(NW::NW_R_FILEEXISTS));
    EXPECT_EQ(qvxtest::ReadFile(idx), "keep me");

    std::string bad = dir / "bad.flv";
    qvxtest::WriteFile(bad, "NOT AN FLV AT ALL");
    EXPECT_EQ(index.Build(bad.c_str(), (bad + ".idx").c_str(), true), uint32_t(NW::NW_R_INVALIDFILE));
    EXPECT_FALSE(plat::PathExists((bad + ".idx").c_str()));
    EXPECT_EQ(FLVIndex::MakeIndexFile(bad.c_str()), -1);
    EXPECT_EQ(FLVIndex::MakeIndexFile((dir / "missing.flv").c_str()), -1);
}

// The desktop tool's progress bar: a build told of its progress hears of it as it goes through the file,
// not only at the end, and writes the same bytes as a build that is told nothing.
TEST(FLVIndexTest, BuildReportsProgressAsItReads)
{
    TempDir dir;
    std::string flv = dir / "m.flv";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(600, 25, 50, true));
    const uint64_t size = qvxtest::ReadFile(flv).size();
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    FLVIndex index;
    index.SetBuildProgress([&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), false), 0u);
    ASSERT_GE(reports.size(), 200u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, size);
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first) << i;
        }
    }
    EXPECT_LE(reports.front().first, size / 100);
    EXPECT_EQ(reports.back().first, size);
    EXPECT_LE(reports.size(), 300u) << "reported per tag rather than per step";

    std::string quiet;
    ASSERT_EQ(FLVIndex::BuildImageFromFile(flv.c_str(), &quiet), 0u);
    std::string told = qvxtest::ReadFile(flv + ".idx");
    EXPECT_TRUE(told == quiet) << "progress changed the index";

    // A stale index is rebuilt with progress too.
    reports.clear();
    qvxtest::WriteFile(flv + ".idx", "stale");
    ASSERT_EQ(index.OpenOrRebuild(flv.c_str(), (flv + ".idx").c_str(), false), 0u);
    EXPECT_GE(reports.size(), 200u);
    EXPECT_TRUE(qvxtest::ReadFile(flv + ".idx") == quiet);
}

TEST(FLVIndexTest, TagsAreHeldInBlocksOfAThousand)
{
    TempDir dir;
    std::string flv = dir / "m.flv";
    qvxtest::FlvWriter w;
    for (uint32_t i = 0; i < 2500; ++i)
        w.Media(qvxtest::SynthTag{9, i * 40, i % 50 == 0, 8}, i);
    qvxtest::WriteFile(flv, w.Bytes());
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    EXPECT_EQ(index.GetTagCount(), 2500u);
    EXPECT_EQ(index.GetBlockCount(), 3u);
    EXPECT_EQ(index.GetKeyframeCount(), 50u);
    EXPECT_EQ(index.GetTag(2499)->timestamp, 2499u * 40);
    EXPECT_EQ(index.GetTag(2500), nullptr);
}

TEST(FLVIndexTest, FirstAvcHeaderIsKept)
{
    TempDir dir;
    qvxtest::FlvWriter w;
    w.Headers();
    w.Media(qvxtest::SynthTag{9, 0, true, 50}, 0);
    // A second, different header in the middle of the stream.
    qvxtest::SpsCase other;
    other.widthMbs = 40;
    other.heightUnits = 30;
    w.Tag(9, 40, std::string(1, char(0x17)) + qvxtest::MakeAvcHeaderBody(qvxtest::MakeSps(other, false)));
    w.Media(qvxtest::SynthTag{9, 80, true, 50}, 1);
    std::string flv = dir / "m.flv";
    qvxtest::WriteFile(flv, w.Bytes());
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    ASSERT_NE(index.GetVideoHeader(), nullptr);
    EXPECT_EQ(index.GetVideoHeader()->timestamp, 0u);
    EXPECT_EQ(index.GetInfo().width, 1280);
    EXPECT_EQ(index.GetTagCount(), 2u);  // headers are stored, not indexed
    FLVIndex loaded;
    ASSERT_EQ(loaded.Load((flv + ".idx").c_str()), 0u);
    EXPECT_EQ(loaded.GetVideoHeader()->payload, index.GetVideoHeader()->payload);
}

TEST(FLVIndexTest, FindKeyframeOnAThreeHourFile)
{
    TempDir dir;
    std::string flv = dir / "long.flv";
    // 3 hours at 1 frame per second, a keyframe every 2 s: (n - 1) * t passes 32 bits.
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(3 * 3600, 1, 2, false, 6));
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    ASSERT_EQ(index.GetKeyframeCount(), 5400u);
    struct Case {
        int64_t t;
        uint32_t keyframeTime;
    } cases[] = {
        {0, 0},
        {-5000, 0},
        {INT64_MIN, 0},
        {999, 0},
        {1001, 2000},
        {2000, 2000},
        {7200000, 7200000},
        {7200999, 7200000},
        {7201001, 7202000},
        {10797000, 10796000},
        {10798000, 10798000},
        {10799999, 10798000},
        {int64_t(1) << 40, 10798000},
        {INT64_MAX, 10798000},
    };
    for (const Case& c : cases) {
        uint32_t seq = 0;
        ASSERT_EQ(index.FindKeyframe(c.t, &seq), 0u) << c.t;
        const FLVTag* tag = index.GetTag(seq);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->keyframe, 1);
        EXPECT_EQ(tag->timestamp, c.keyframeTime) << c.t;
    }
    FLVIndex empty;
    uint32_t seq = 0;
    EXPECT_EQ(empty.FindKeyframe(0, &seq), FLVIndex::kNoKeyframe);
}

TEST(FLVIndexTest, WriteMetaDataDurations)
{
    TempDir dir;
    std::string flv = dir / "m.flv";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(61, 1, 2, true));  // last frame at 60 s
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    ASSERT_EQ(index.GetInfo().maxTimestamp, 60000u);
    struct Case {
        int64_t start, length;
        double duration;
    } cases[] = {
        {5000, 10000, 10}, {70000, 10000, 0}, {-1, -1, 60}, {0, 0, 60}, {5000, -1, 55},
        {60000, -1, 0}, {-1, 100000, 60}, {55000, 10000, 5}, {0, 1234, 1.234},
    };
    for (const Case& c : cases) {
        RTMP::PPacket packet;
        EXPECT_EQ(index.WriteMetaData(c.start, c.length, &packet), 1);
        EXPECT_EQ(packet.header.typeId, 18u);
        EXPECT_EQ(packet.header.length, packet.payload.GetReadable());
        NW::NWBIStream in(&packet.payload);
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        in.SetContext(&ctx);
        AMF::AMFVarPtr name = AMF::Decode(in);
        AMF::AMFVarPtr object = AMF::Decode(in);
        ASSERT_TRUE(object);
        auto* table = dynamic_cast<AMF::AMF0Object*>(object.get());
        ASSERT_NE(table, nullptr);
        std::vector<std::string> names;
        for (auto* e = table->MembersBegin(); e != table->MembersEnd(); e = table->NextMember(e))
            names.emplace_back(e->NameText(), e->NameLength());
        EXPECT_EQ(names, (std::vector<std::string>{"duration", "height", "width", "videocodecid", "videodatarate",
                                                   "framerate", "audiocodecid", "audiosamplerate",
                                                   "audiosamplesize", "stereo", "filesize"}));
        auto* duration = dynamic_cast<AMF::AMFNumber*>(table->GetMember("duration").get());
        ASSERT_NE(duration, nullptr);
        EXPECT_DOUBLE_EQ(duration->GetDouble(), c.duration) << c.start << " " << c.length;
        EXPECT_EQ(in.Available(), 0u);
    }
}

namespace {

// A script tag body: "onMetaData" and an ECMA array of the members.
std::string OnMetaData(const std::vector<std::pair<std::string, AMF::AMFVarPtr>>& members) {
    NW::NWBuffer buffer;
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    AMF::EncodeString(out, "onMetaData", true);
    AMF::AMFVarPtr array(new AMF::AMF0ECMAArray);
    for (const auto& [key, value] : members)
        AMF::AsTable(array)->SetMember(key.c_str(), value);
    AMF::Encode(out, array);
    std::string body(buffer.GetReadable(), '\0');
    buffer.Read(body.data(), uint32_t(body.size()));
    return body;
}

AMF::AMFTable* DecodeMetaData(RTMP::PPacket& packet, AMF::AMFVarPtr* keep, std::vector<std::string>* names) {
    NW::NWBIStream in(&packet.payload);
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    in.SetContext(&ctx);
    AMF::Decode(in);
    *keep = AMF::Decode(in);
    AMF::AMFTable* table = AMF::AsTable(*keep);
    if (table)
        for (auto* e = table->MembersBegin(); e != table->MembersEnd(); e = table->NextMember(e))
            names->emplace_back(e->NameText(), e->NameLength());
    return table;
}

}  // namespace

// A mono 48 kHz AAC file with its own onMetaData: the metadata sent says mono and 48 kHz (the FLV audio
// byte of AAC says 44.1 kHz stereo), its size, its own length for a whole play (an exact one for a part),
// and keeps every other field of its own once.
TEST(FLVIndexTest, WriteMetaDataSaysWhatTheFileHolds)
{
    TempDir dir;
    std::string flv = dir / "mono.flv";
    qvxtest::FlvWriter w;
    w.Tag(18, 0, OnMetaData({{"duration", AMF::NewAMFNumber(2.5)},
                             {"stereo", AMF::NewAMFBool(true)},
                             {"videodatarate", AMF::NewAMFNumber(480)},
                             {"title", AMF::NewAMFString("mono show")},
                             {"encoder", AMF::NewAMFString("hand")}}));
    qvxtest::SpsCase sps;
    w.Tag(9, 0, std::string(1, char(0x17)) + qvxtest::MakeAvcHeaderBody(qvxtest::MakeSps(sps, false)));
    w.Tag(8, 0, std::string("\xAF\x00\x11\x88", 4));  // AAC LC, 48 kHz, one channel
    for (uint32_t f = 0; f < 60; ++f) {
        w.Media(qvxtest::SynthTag{8, f * 40 + 3, false, 30}, 2 * f);
        w.Media(qvxtest::SynthTag{9, f * 40 + 3, f % 25 == 0, 100}, 2 * f + 1);
    }
    qvxtest::WriteFile(flv, w.Bytes());
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    ASSERT_EQ(index.ReadFileMetaData(flv.c_str()), 0u);
    struct Case {
        int64_t start, length;
        double duration;
    } cases[] = {{-1, -1, 2.5}, {3, -1, 2.5}, {1003, -1, 1.36}, {0, 1234, 1.234}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        RTMP::PPacket packet;
        index.WriteMetaData(c.start, c.length, &packet);
        AMF::AMFVarPtr keep;
        std::vector<std::string> names;
        AMF::AMFTable* meta = DecodeMetaData(packet, &keep, &names);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(names, (std::vector<std::string>{"duration", "height", "width", "videocodecid", "videodatarate",
                                                   "framerate", "audiocodecid", "audiosamplerate",
                                                   "audiosamplesize", "stereo", "filesize", "title", "encoder"}));
        EXPECT_DOUBLE_EQ(AMF::AsNumber(meta->GetMember("duration"))->GetDouble(), c.duration);
        EXPECT_FALSE(AMF::AsBool(meta->GetMember("stereo"))->GetValue());
        EXPECT_EQ(AMF::AsNumber(meta->GetMember("audiosamplerate"))->GetDouble(), 48000);
        EXPECT_EQ(AMF::AsNumber(meta->GetMember("filesize"))->GetDouble(), double(w.Bytes().size()));
        EXPECT_EQ(AMF::AsNumber(meta->GetMember("videodatarate"))->GetDouble(), 480);  // the index knows none
        EXPECT_STREQ(AMF::AsString(meta->GetMember("title"))->c_str(), "mono show");
    }
    // Bytes that are no onMetaData leave the file's fields out and break nothing.
    for (const std::string& bad : {std::string("\x02\x00\x03"), std::string("\x02\x00\x02xx\x00\x00"),
                                   OnMetaData({}).substr(0, 20)}) {
        FLVIndex other;
        EXPECT_NE(other.SetFileMetaData(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), 0u);
    }
}

namespace {

// Bytes that end right before a page that cannot be read, so a read one byte past them faults even
// without a sanitizer.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::string& bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_length = (bytes.size() + page - 1) / page * page + page;
        m_map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m_map, MAP_FAILED);
        uint8_t* guard = static_cast<uint8_t*>(m_map) + m_length - page;
        EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
        m_data = guard - bytes.size();
        std::memcpy(m_data, bytes.data(), bytes.size());
        m_size = bytes.size();
    }
    ~GuardedBytes() { munmap(m_map, m_length); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    void* m_map = nullptr;
    size_t m_length = 0;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// A valid image of a small file, and a way to change its bytes.
struct Image {
    TempDir dir;
    std::string flv = dir / "m.flv";
    std::string idx = flv + ".idx";
    std::string bytes;
    Image() {
        qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(4, 25, 25, true));
        EXPECT_EQ(FLVIndex::BuildImageFromFile(flv.c_str(), &bytes), 0u);
    }
    void PutBE32(std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = char(v >> (24 - 8 * i));
    }
    void PutLE32(std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = char(v >> (8 * i));
    }
};

}  // namespace

TEST(FLVIndexTest, CorruptTruncatedAndHostileIndexesAreRebuilt)
{
    Image img;
    const std::string good = img.bytes;
    const size_t info = 17;
    std::vector<std::pair<const char*, std::function<void(std::string&)>>> cases = {
        {"truncated header", [](std::string& s) { s.resize(40); }},
        {"truncated records", [&](std::string& s) { s.resize(s.size() - 100); img.PutBE32(s, 13, uint32_t(s.size())); }},
        {"empty", [](std::string& s) { s.clear(); }},
        {"magic", [](std::string& s) { s[0] = 'X'; }},
        {"version 2", [](std::string& s) { s[3] = 2; }},
        {"idx size", [&](std::string& s) { img.PutBE32(s, 13, 12345); }},
        {"appended byte", [](std::string& s) { s += 'x'; }},
        {"huge tag count", [&](std::string& s) { img.PutBE32(s, info + 47, 0xFFFFFFF0); }},
        {"tag count one more", [&](std::string& s) { img.PutBE32(s, info + 47, BE(s, info + 47, 4) + 1); }},
        {"keyframes over tags", [&](std::string& s) { img.PutBE32(s, info + 43, BE(s, info + 47, 4) + 1); }},
        {"keyframe count off", [&](std::string& s) { img.PutBE32(s, info + 43, BE(s, info + 43, 4) - 1); }},
        {"record type", [](std::string& s) { s[70 + 4] = 18; }},
        {"offset past flv", [&](std::string& s) { img.PutLE32(s, 70 + 40 + 16, 0x7FFFFFF0); }},
        {"offset high word", [&](std::string& s) { img.PutLE32(s, 70 + 40 + 20, 1); }},
        {"size past flv", [&](std::string& s) { img.PutLE32(s, 70 + 40 + 24, 0xFFFFFF); }},
        {"sequence", [&](std::string& s) { img.PutLE32(s, 70 + 40 + 36, 77); }},
        {"header size", [&](std::string& s) {
             uint32_t n = BE(s, info + 47, 4);
             img.PutLE32(s, 70 + 40 * n + 24, 0x00FFFFFF);
         }},
        {"no header flags", [&](std::string& s) { s[info + 51] = 0; s[info + 52] = 0; }},
        // Without header records the tag records run to the end: one more than fits would be read
        // past the image.
        {"tag count one more, no header records", [&](std::string& s) {
             uint32_t n = BE(s, info + 47, 4);
             s.resize(70 + 40 * size_t(n));
             s[info + 51] = 0;
             s[info + 52] = 0;
             img.PutBE32(s, 13, uint32_t(s.size()));
             img.PutBE32(s, info + 47, n + 1);
         }},
        // The video keyframe of record 1 cut to an AVC end-of-sequence tag's size: an image from a
        // builder that took those tags for keyframes.
        {"keyframe without a picture", [&](std::string& s) { img.PutLE32(s, 70 + 40 + 24, 5); }},
    };
    ASSERT_EQ(uint8_t(good[70 + 40 + 4]), 9);
    ASSERT_EQ(uint8_t(good[70 + 40 + 28]), 1);
    for (auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        std::string bad = good;
        mutate(bad);
        FLVIndex direct;
        // Right before an unreadable page: a read past the image faults in any build.
        GuardedBytes guarded(bad);
        EXPECT_NE(direct.LoadImage(guarded.Data(), guarded.Size()), 0u);
        EXPECT_EQ(direct.GetTagCount(), 0u);
        qvxtest::WriteFile(img.idx, bad);
        FLVIndex index;
        ASSERT_EQ(index.OpenOrRebuild(img.flv.c_str(), img.idx.c_str(), true), 0u);
        EXPECT_EQ(qvxtest::ReadFile(img.idx), good);
        EXPECT_GT(index.GetTagCount(), 100u);
    }
}

TEST(FLVIndexTest, StalenessBySizeAndByTime)
{
    TempDir dir;
    std::string flv = dir / "m.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(4, 25, 25, true));
    ASSERT_GT(FLVIndex::MakeIndexFile(flv.c_str()), 0);
    std::string first = qvxtest::ReadFile(idx);

    // Valid: loaded, not rewritten.
    struct stat before, after;
    stat(idx.c_str(), &before);
    FLVIndex kept;
    ASSERT_EQ(kept.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    stat(idx.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Another size.
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(6, 25, 25, true));
    FLVIndex bigger;
    ASSERT_EQ(bigger.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    EXPECT_GT(bigger.GetInfo().maxTimestamp, 5000u);

    // Same size, other content (other times), written after the index.
    qvxtest::FlvWriter w1, w2;
    WriteSameSizeOtherTimes(w1, w2);
    ASSERT_EQ(w1.Bytes().size(), w2.Bytes().size());
    qvxtest::WriteFile(flv, w1.Bytes());
    ASSERT_EQ(FLVIndex::MakeIndexFile(flv.c_str()), 149 * 50);
    qvxtest::WriteFile(flv, w2.Bytes());
    // Make the video clearly newer than its index, whatever the clock's grain.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 10;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, flv.c_str(), times, 0), 0);
    FLVIndex retimedIndex;
    ASSERT_EQ(retimedIndex.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    EXPECT_EQ(retimedIndex.GetInfo().maxTimestamp, 149u * 30);
    EXPECT_EQ(retimedIndex.GetKeyframeCount(), 30u);

    // Same size, other content, put in place with an older time than the index (cp -p, rsync -t).
    auto setTime = [](const std::string& path, int64_t ns) { ASSERT_TRUE(plat::PathSetModifiedTime(path.c_str(), ns)); };
    int64_t idxTime = 0, flvTime = 0;
    ASSERT_TRUE(plat::PathModifiedTime(idx.c_str(), &idxTime));
    ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &flvTime));
    EXPECT_EQ(idxTime, flvTime);  // the index carries the time of the video it was built from
    qvxtest::WriteFile(flv, w1.Bytes());
    setTime(flv, idxTime - int64_t(86400) * 1000000000);
    FLVIndex olderCopy;
    ASSERT_EQ(olderCopy.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    EXPECT_EQ(olderCopy.GetInfo().maxTimestamp, 149u * 50);
    EXPECT_EQ(olderCopy.GetKeyframeCount(), 15u);
    // The desktop tool's entry reads the same stamp: the index it finds is now up to date.
    ASSERT_TRUE(plat::PathModifiedTime(idx.c_str(), &idxTime));
    ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &flvTime));
    EXPECT_EQ(idxTime, flvTime);
    stat(idx.c_str(), &before);
    EXPECT_EQ(FLVIndex::MakeIndexFile(flv.c_str()), 149 * 50);
    stat(idx.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // ... and one whose time is a nanosecond off is built again, by the tool as by the server.
    qvxtest::WriteFile(flv, w2.Bytes());
    setTime(flv, idxTime + 1);
    EXPECT_EQ(FLVIndex::MakeIndexFile(flv.c_str()), 149 * 30);
}

TEST(FLVIndexTest, UnwritableFolderStillLoadsFromMemory)
{
    TempDir dir;
    std::string flv = dir / "m.flv";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(2, 25, 25, true));
    std::string idx = dir / "no-such-folder/m.flv.idx";
    FLVIndex index;
    EXPECT_EQ(index.Build(flv.c_str(), idx.c_str(), true), uint32_t(NW::NW_R_UNEXPECTED));
    EXPECT_TRUE(index.IsLoaded());
    EXPECT_EQ(index.GetKeyframeCount(), 2u);
}

// A process killed while writing an index leaves its temporary beside it: the next build of that index
// removes it, and no temporary of a process still there, of this one, or of another index. A temporary
// of another host (a folder shared over the network) is that host's to remove, whatever its process
// number says here, until it has been left for a day. Names without a host, of the version before, are
// of this host.
TEST(FLVIndexTest, ABuildRemovesTheTemporariesOfItsIndexLeftByProcessesThatAreGone)
{
    TempDir dir;
    const std::string flv = dir / "m.flv";
    ASSERT_TRUE(qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(2, 25, 25, true)));
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(getppid()), own = std::to_string(getpid());
    // This host as the names of this process's temporaries carry it: "<index>.tmp.<host>.<pid>.<n>".
    const std::string prefix = "m.flv.idx.tmp.", ours = plat::TemporaryName("m.flv.idx");
    const std::string tail = "." + own + ".";
    ASSERT_EQ(ours.rfind(prefix, 0), 0u) << ours;
    ASSERT_NE(ours.rfind(tail), std::string::npos) << ours;
    const std::string host = ours.substr(prefix.size(), ours.rfind(tail) - prefix.size());
    ASSERT_FALSE(host.empty()) << ours;
    ASSERT_EQ(host.find_first_of("./"), std::string::npos) << ours;
    const std::string other = host + "-elsewhere";
    const int64_t day = int64_t(24) * 3600 * 1000000000;
    const struct {
        std::string name;
        bool kept;
        int64_t age;  // ns
    } temporaries[] = {
        {prefix + host + "." + dead + ".0", false, 0},
        {prefix + host + "." + dead + ".17", false, 0},
        {prefix + host + "." + alive + ".0", true, 0},
        {prefix + host + "." + own + ".9999", true, 0},
        {prefix + other + "." + dead + ".0", true, 0},
        {prefix + other + "." + alive + ".0", true, day - 3600 * int64_t(1000000000)},
        {prefix + other + "." + dead + ".1", false, day + 60 * int64_t(1000000000)},
        {prefix + host + "." + alive + ".1", false, 2 * day},
        {prefix + host + "." + own + ".99999", true, 2 * day},
        {prefix + dead + ".0", false, 0},
        {prefix + alive + ".0", true, 0},
        {prefix + own + ".0", true, 0},
        {prefix + "x" + dead + ".0", true, 0},
        {prefix + other + ".x" + dead + ".0", true, 0},
        {prefix + "a." + other + "." + dead + ".0", true, 0},
        {"other.flv.idx.tmp." + host + "." + dead + ".0", true, 0},
        {"other.flv.idx.tmp." + dead + ".0", true, 0},
    };
    int64_t now = 0;
    ASSERT_TRUE(qvxtest::WriteFile(dir / "now", ""));
    ASSERT_TRUE(plat::PathModifiedTime((dir / "now").c_str(), &now));
    for (const auto& t : temporaries) {
        ASSERT_TRUE(qvxtest::WriteFile(dir / t.name, "partial"));
        ASSERT_TRUE(plat::PathSetModifiedTime((dir / t.name).c_str(), now - t.age));
    }
    ASSERT_GT(FLVIndex::MakeIndexFile(flv.c_str()), 0);
    for (const auto& t : temporaries)
        EXPECT_EQ(access((dir / t.name).c_str(), F_OK) == 0, t.kept) << t.name;
}

namespace {

struct Reader : RTMP::IStreamHandler {
    std::atomic<int> ready{0};
    void OnIndexReady() override { ++ready; }
};

}  // namespace

TEST(FLVIndexCacheTest, NamesDifferingInCaseAreTwoIndexes)
{
    TempDir dir;
    std::string upper = dir / "Movie.flv", lower = dir / "movie.flv";
    qvxtest::WriteFile(upper, qvxtest::MakeSynthFlv(2, 25, 25, true));
    qvxtest::WriteFile(lower, qvxtest::MakeSynthFlv(5, 10, 10, false));
    Reader a, b;
    NW::NWSharedPtr<FLVIndex> ia, ib;
    ASSERT_EQ(FLVIndex::AcquireNow(&ia, upper.c_str(), (upper + ".idx").c_str(), &a), 0u);
    ASSERT_EQ(FLVIndex::AcquireNow(&ib, lower.c_str(), (lower + ".idx").c_str(), &b), 0u);
    ASSERT_TRUE(ia && ib);
    EXPECT_NE(ia.get(), ib.get());
    EXPECT_TRUE(ia->IsReady());
    EXPECT_EQ(ia->GetFlvPath(), upper);
    EXPECT_EQ(ib->GetFlvPath(), lower);
    EXPECT_NE(ia->GetTagCount(), ib->GetTagCount());
    EXPECT_EQ(ib->GetInfo().maxTimestamp, 4900u);
    // A second reader of one file shares its index.
    Reader c;
    NW::NWSharedPtr<FLVIndex> ic;
    ASSERT_EQ(FLVIndex::AcquireNow(&ic, upper.c_str(), (upper + ".idx").c_str(), &c), 0u);
    EXPECT_EQ(ic.get(), ia.get());
    EXPECT_EQ(ia->GetReaderCount(), 2u);
    size_t cached = FLVIndex::GetCacheSize();
    FLVIndex::Release(&ia, &a);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
    FLVIndex::Release(&ic, &c);
    FLVIndex::Release(&ib, &b);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached - 2);
    EXPECT_FALSE(ia || ib || ic);
}

// A file changed while its index is cached: a new reader gets an index of the file as it is, while the
// readers of the old one keep it. A change the size and time do not show (same size, time put back) is
// found by a player, which marks the index stale: the next reader gets the .idx built anew.
TEST(FLVIndexCacheTest, AChangedFileGetsANewIndexAndAStaleOneIsBuiltAgain)
{
    TempDir dir;
    std::string flv = dir / "m.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(4, 25, 25, true));
    const size_t cached = FLVIndex::GetCacheSize();
    Reader a, b, c, d;
    NW::NWSharedPtr<FLVIndex> ia, ib, ic, id;
    ASSERT_EQ(FLVIndex::AcquireNow(&ia, flv.c_str(), idx.c_str(), &a), 0u);
    ASSERT_TRUE(ia && ia->IsReady());
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(6, 25, 25, true));  // in place, another size
    ASSERT_EQ(FLVIndex::AcquireNow(&ib, flv.c_str(), idx.c_str(), &b), 0u);
    ASSERT_TRUE(ib && ib->IsReady());
    EXPECT_NE(ia.get(), ib.get());
    EXPECT_GT(ib->GetInfo().maxTimestamp, 5000u);
    EXPECT_LT(ia->GetInfo().maxTimestamp, 4000u);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached + 1);
    FLVIndex::Release(&ia, &a);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached + 1);  // the old one was no longer cached

    // Same size, other times, and the time put back.
    qvxtest::FlvWriter w1, w2;
    WriteSameSizeOtherTimes(w1, w2);
    FLVIndex::Release(&ib, &b);
    qvxtest::WriteFile(flv, w1.Bytes());
    ASSERT_EQ(FLVIndex::AcquireNow(&ic, flv.c_str(), idx.c_str(), &c), 0u);
    ASSERT_EQ(ic->GetInfo().maxTimestamp, 149u * 50);
    int64_t time = 0;
    ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &time));
    qvxtest::WriteFile(flv, w2.Bytes());
    ASSERT_TRUE(plat::PathSetModifiedTime(flv.c_str(), time));
    ic->MarkStale();  // what a player does when a tag's header differs from the index
    ASSERT_EQ(FLVIndex::AcquireNow(&id, flv.c_str(), idx.c_str(), &d), 0u);
    EXPECT_NE(id.get(), ic.get());
    EXPECT_EQ(id->GetInfo().maxTimestamp, 149u * 30);
    FLVIndex::Release(&id, &d);
    FLVIndex::Release(&ic, &c);
    // Found stale when nobody else played it: the next reader builds it again all the same, although
    // the .idx looks valid.
    ASSERT_EQ(FLVIndex::AcquireNow(&ic, flv.c_str(), idx.c_str(), &c), 0u);
    EXPECT_EQ(ic->GetInfo().maxTimestamp, 149u * 30);
    struct stat before, after;
    ASSERT_EQ(stat(idx.c_str(), &before), 0);
    ic->MarkStale();
    FLVIndex::Release(&ic, &c);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
    ASSERT_EQ(FLVIndex::AcquireNow(&ic, flv.c_str(), idx.c_str(), &c), 0u);
    EXPECT_EQ(ic->GetInfo().maxTimestamp, 149u * 30);
    FLVIndex::Release(&ic, &c);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
    ASSERT_EQ(stat(idx.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "the index found stale was not built again";
}

// A video replaced by another of the same size and modification time (cp -p, rsync -t, tar; by a rename
// or written over in place): a new play gets an index of the video as it is, whether a play holds the
// old one (the cache) or none does (the .idx); the play that holds the old index keeps it.
TEST(FLVIndexCacheTest, AFileReplacedWithItsSizeAndTimeGetsAnIndexOfItself)
{
    qvxtest::FlvWriter w1, w2;
    WriteSameSizeOtherTimes(w1, w2);
    ASSERT_EQ(w1.Bytes().size(), w2.Bytes().size());
    const struct {
        const char* name;
        bool rename;
        bool held;
    } cases[] = {
        {"renamed over, held", true, true},
        {"renamed over", true, false},
        {"written over, held", false, true},
        {"written over", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string flv = dir / "m.flv", idx = flv + ".idx", other = dir / "new.flv";
        ASSERT_TRUE(qvxtest::WriteFile(flv, w1.Bytes()));
        Reader a, b;
        NW::NWSharedPtr<FLVIndex> old, now;
        ASSERT_EQ(FLVIndex::AcquireNow(&old, flv.c_str(), idx.c_str(), &a), 0u);
        ASSERT_EQ(old->GetInfo().maxTimestamp, 149u * 50);
        if (!c.held)
            FLVIndex::Release(&old, &a);
        int64_t time = 0;
        ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &time));
        if (c.rename) {
            ASSERT_TRUE(qvxtest::WriteFile(other, w2.Bytes()));
            ASSERT_TRUE(plat::PathSetModifiedTime(other.c_str(), time));
            ASSERT_EQ(::rename(other.c_str(), flv.c_str()), 0);
        } else {
            ASSERT_TRUE(qvxtest::WriteFile(flv, w2.Bytes()));
            ASSERT_TRUE(plat::PathSetModifiedTime(flv.c_str(), time));
        }
        ASSERT_EQ(FLVIndex::AcquireNow(&now, flv.c_str(), idx.c_str(), &b), 0u);
        EXPECT_EQ(now->GetInfo().maxTimestamp, 149u * 30);
        EXPECT_EQ(now->GetKeyframeCount(), 30u);
        plat::FileIdentity current;
        ASSERT_TRUE(plat::PathIdentity(flv.c_str(), &current));
        EXPECT_TRUE(now->DescribesFile(current));
        if (c.held) {
            EXPECT_NE(old.get(), now.get());
            EXPECT_EQ(old->GetInfo().maxTimestamp, 149u * 50);
            EXPECT_FALSE(old->DescribesFile(current));
            FLVIndex::Release(&old, &a);
        }
        FLVIndex::Release(&now, &b);
        // The .idx now on disk is the new video's, and stays valid: it is only checked from here on.
        struct stat before, after;
        ASSERT_EQ(stat(idx.c_str(), &before), 0);
        FLVIndex again;
        ASSERT_EQ(again.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
        EXPECT_EQ(again.GetInfo().maxTimestamp, 149u * 30);
        ASSERT_EQ(stat(idx.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);
    }
}

// A video replaced (same size and time) while its index is built: the index of what was read is not
// stored, or the next open, elsewhere, would take it for the new video's.
TEST(FLVIndexCacheTest, AnIndexOfAVideoReplacedDuringItsBuildIsNotStored)
{
    qvxtest::FlvWriter w1, w2;
    WriteSameSizeOtherTimes(w1, w2);
    TempDir dir;
    static std::string flv, other;
    flv = dir / "m.flv";
    other = dir / "new.flv";
    const std::string idx = flv + ".idx";
    ASSERT_TRUE(qvxtest::WriteFile(flv, w1.Bytes()));
    ASSERT_TRUE(qvxtest::WriteFile(other, w2.Bytes()));
    int64_t time = 0;
    ASSERT_TRUE(plat::PathModifiedTime(flv.c_str(), &time));
    ASSERT_TRUE(plat::PathSetModifiedTime(other.c_str(), time));
    FLVIndex::s_buildHook = [](const char*) { ::rename(other.c_str(), flv.c_str()); };
    FLVIndex first;
    EXPECT_EQ(first.OpenOrRebuild(flv.c_str(), idx.c_str(), true), uint32_t(NW::NW_R_UNEXPECTED));
    FLVIndex::s_buildHook = nullptr;
    EXPECT_EQ(first.GetInfo().maxTimestamp, 149u * 50) << "the build describes what it read";
    FLVIndex again;
    ASSERT_EQ(again.OpenOrRebuild(flv.c_str(), idx.c_str(), true), 0u);
    EXPECT_EQ(again.GetInfo().maxTimestamp, 149u * 30);
}

TEST(FLVIndexCacheTest, FailedOpenLeavesNoEntryAndWakesWaitingReaders)
{
    TempDir dir;
    std::string flv = dir / "later.flv", idx = flv + ".idx";
    Reader first;
    NW::NWSharedPtr<FLVIndex> index;
    size_t cached = FLVIndex::GetCacheSize();
    EXPECT_NE(FLVIndex::AcquireNow(&index, flv.c_str(), idx.c_str(), &first), 0u);
    EXPECT_FALSE(index);
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);

    // A bad file: the builder fails while a second reader waits on the entry.
    qvxtest::WriteFile(flv, "this is not an flv file");
    static std::mutex m;
    static std::condition_variable cv;
    static int stage = 0;
    stage = 0;
    static std::string blocked;
    blocked = flv;
    FLVIndex::s_buildHook = [](const char* path) {
        if (blocked != path)
            return;
        std::unique_lock<std::mutex> lock(m);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [] { return stage == 2; });
    };
    uint32_t builderResult = 0;
    std::thread builder([&] {
        NW::NWSharedPtr<FLVIndex> mine;
        builderResult = FLVIndex::AcquireNow(&mine, flv.c_str(), idx.c_str(), &first);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return stage == 1; });
    }
    Reader waiter;
    NW::NWSharedPtr<FLVIndex> waiting;
    ASSERT_EQ(FLVIndex::Acquire(&waiting, flv.c_str(), idx.c_str(), &waiter), 0u);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->IsReady());
    // Meanwhile other files open: the build holds no lock of the cache.
    std::string other = dir / "other.flv";
    qvxtest::WriteFile(other, qvxtest::MakeSynthFlv(1, 25, 25, true));
    std::thread otherPlay([&] {
        Reader r;
        NW::NWSharedPtr<FLVIndex> o;
        EXPECT_EQ(FLVIndex::AcquireNow(&o, other.c_str(), (other + ".idx").c_str(), &r), 0u);
        EXPECT_TRUE(o && o->IsReady());
        FLVIndex::Release(&o, &r);
        std::lock_guard<std::mutex> lock(m);
        stage = 2;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [] { return stage == 2; }));
    }
    otherPlay.join();
    {
        std::lock_guard<std::mutex> lock(m);
        stage = 2;
        cv.notify_all();
    }
    builder.join();
    FLVIndex::s_buildHook = nullptr;
    EXPECT_EQ(builderResult, uint32_t(NW::NW_R_INVALIDFILE));
    EXPECT_EQ(waiter.ready.load(), 1);
    EXPECT_FALSE(waiting->IsReady());
    EXPECT_EQ(waiting->GetResult(), uint32_t(NW::NW_R_INVALIDFILE));
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
    FLVIndex::Release(&waiting, &waiter);

    // Once the file is good the next play works.
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(2, 25, 25, true));
    ASSERT_EQ(FLVIndex::AcquireNow(&index, flv.c_str(), idx.c_str(), &first), 0u);
    EXPECT_TRUE(index->IsReady());
    FLVIndex::Release(&index, &first);
}

// A play that the socket poller runs (a turn it kept, outside the workers) must not read the whole file
// there: Acquire answers at once with the index not ready, and the reader is told once the build on the
// blocking pool has finished or failed.
TEST(FLVIndexCacheTest, APlayRunByThePollerIsBuiltOnTheBlockingPool)
{
    TempDir dir;
    NW::NWTaskMgr* manager = new NW::NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    NW::NWTask* task = new NW::NWTask;
    ASSERT_EQ(task->Create(manager, 0), 0u);
    static std::mutex m;
    static std::condition_variable cv;
    static bool released;
    FLVIndex::s_buildHook = [](const char*) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [] { return released; });
    };
    struct Case {
        const char* name;
        bool good;
    } cases[] = {{"good.flv", true}, {"bad.flv", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flv = dir / c.name;
        qvxtest::WriteFile(flv, c.good ? qvxtest::MakeSynthFlv(2, 25, 25, true) : std::string("not an flv"));
        released = false;
        struct Play {
            std::string flv;
            Reader reader;
            NW::NWSharedPtr<FLVIndex> index;
            uint32_t result = 99;
            bool readyAtOnce = true;
        } play;
        play.flv = flv;
        NW::NWTaskEvent* ev = new NW::NWTaskEvent(nullptr, 0x100, [](NW::NWTask*, NW::NWTaskEvent* e) {
            auto* p = static_cast<Play*>(e->argument);
            p->result = FLVIndex::Acquire(&p->index, p->flv.c_str(), (p->flv + ".idx").c_str(), &p->reader);
            p->readyAtOnce = p->index && p->index->IsReady();
            e->Free();
        }, &play);
        {
            NW::NWTaskMgr::KeepScope keep(1);
            task->Send(&ev);
        }  // the play runs here, as on the poller
        EXPECT_EQ(play.result, 0u);
        EXPECT_FALSE(play.readyAtOnce);
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
            cv.notify_all();
        }
        for (int i = 0; i < 2000 && play.reader.ready.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(play.reader.ready.load(), 1);
        ASSERT_TRUE(play.index);
        EXPECT_EQ(play.index->IsReady(), c.good);
        EXPECT_EQ(play.index->GetResult(), c.good ? 0u : uint32_t(NW::NW_R_INVALIDFILE));
        FLVIndex::Release(&play.index, &play.reader);
    }
    FLVIndex::s_buildHook = nullptr;
    NW::NWTask::Detach(&task);
    NW::NWTaskMgr::Destroy(&manager);
}

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

// A play stopped while its index is being built does not wait for the build: the last reader's Release
// calls it off, the build sees that at its next piece, and no .idx (nor a temporary one) is left.
TEST(FLVIndexCacheTest, TheLastReaderLeavingCallsTheBuildOff)
{
    TempDir dir;
    std::string flv = dir / "long.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(20, 25, 25, true));
    const size_t cached = FLVIndex::GetCacheSize();
    {
        qvxtest::HeldBuild held(flv);
        Reader a, b;
        NW::NWSharedPtr<FLVIndex> ia, ib;
        ASSERT_EQ(FLVIndex::Acquire(&ia, flv.c_str(), idx.c_str(), &a), 0u);
        ASSERT_TRUE(ia);
        EXPECT_FALSE(ia->IsReady());
        ASSERT_TRUE(held.WaitStarted());
        ASSERT_EQ(FLVIndex::Acquire(&ib, flv.c_str(), idx.c_str(), &b), 0u);
        EXPECT_EQ(ib.get(), ia.get());
        FLVIndex::Release(&ia, &a);
        EXPECT_EQ(FLVIndex::GetCacheSize(), cached + 1);  // b still waits for it
        FLVIndex::Release(&ib, &b);
        EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
        held.Open();
        EXPECT_EQ(held.WaitEnded(), uint32_t(NW::NW_R_CANCELED));
        EXPECT_EQ(a.ready.load() + b.ready.load(), 0);  // readers that left are never told
    }
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"long.flv"});
    // The next play builds it anew.
    Reader c;
    NW::NWSharedPtr<FLVIndex> ic;
    ASSERT_EQ(FLVIndex::AcquireNow(&ic, flv.c_str(), idx.c_str(), &c), 0u);
    EXPECT_EQ(ic->GetKeyframeCount(), 20u);
    FLVIndex::Release(&ic, &c);
}

// A hold handed from one reader to another (a look-up's to its stream): the build that ends after it
// tells the new reader and not the one before; the other readers are told as ever.
TEST(FLVIndexCacheTest, AChangedReaderIsToldInsteadOfTheOneBefore)
{
    TempDir dir;
    std::string flv = dir / "handed.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(4, 25, 25, true));
    qvxtest::HeldBuild held(flv);
    Reader lookUp, stream, other;
    NW::NWSharedPtr<FLVIndex> a, b;
    ASSERT_EQ(FLVIndex::Acquire(&a, flv.c_str(), idx.c_str(), &lookUp), 0u);
    ASSERT_TRUE(held.WaitStarted());
    ASSERT_EQ(FLVIndex::Acquire(&b, flv.c_str(), idx.c_str(), &other), 0u);
    FLVIndex::ChangeReader(a.get(), &lookUp, &stream);
    EXPECT_EQ(a->GetReaderCount(), 2u);
    held.Open();
    EXPECT_EQ(held.WaitEnded(), 0u);
    EXPECT_EQ(lookUp.ready.load(), 0);
    EXPECT_EQ(stream.ready.load(), 1);
    EXPECT_EQ(other.ready.load(), 1);
    FLVIndex::Release(&a, &stream);
    FLVIndex::Release(&b, &other);
}

// The load of an index is work for a look-up the pool (or the look-up table) took and bounded already:
// a pool whose queue is full of other work still takes it, and it is ready once the pool gets to it.
TEST(FLVIndexCacheTest, AFullPoolStillTakesTheLoadOfAPlaysIndex)
{
    TempDir dir;
    std::string flv = dir / "m.flv", idx = flv + ".idx";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(2, 25, 25, true));
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int busy = 0;
    auto hold = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++busy;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        --busy;
        cv.notify_all();
    };
    for (uint32_t i = 0; i < pool->GetThreadLimit(); ++i)
        ASSERT_EQ(pool->Submit(hold), 0u);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return busy == int(pool->GetThreadLimit()); }));
    }
    uint32_t r = 0;
    for (uint32_t i = 0; i <= pool->GetQueueLimit() && r == 0; ++i)
        r = pool->Submit([] {});
    ASSERT_EQ(r, uint32_t(NW::NW_R_QUEUEFULL));
    Reader a;
    NW::NWSharedPtr<FLVIndex> ia;
    ASSERT_EQ(FLVIndex::Acquire(&ia, flv.c_str(), idx.c_str(), &a), 0u);
    ASSERT_TRUE(ia);
    EXPECT_FALSE(ia->IsReady());
    {
        // The held jobs use this frame: they are done before it goes.
        std::unique_lock<std::mutex> lock(m);
        open = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return busy == 0; }));
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ia->IsReady() && ia->GetResult() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_TRUE(ia->IsReady());
    EXPECT_EQ(ia->GetResult(), 0u);
    EXPECT_EQ(ia->GetKeyframeCount(), 2u);
    FLVIndex::Release(&ia, &a);
}

TEST(FLVIndexCacheTest, ConcurrentBuildersLeaveAWholeIndex)
{
    TempDir dir;
    std::string flv = dir / "m.flv";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(60, 25, 25, true));
    std::string expected;
    ASSERT_EQ(FLVIndex::BuildImageFromFile(flv.c_str(), &expected), 0u);
    // The video stays newer than every index built, so each call below rebuilds, all at once.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 100;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, flv.c_str(), times, 0), 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                if (FLVIndex::MakeIndexFile(flv.c_str()) < 0)
                    ++failures;
                // A reader sees a whole index, never a torn or missing one.
                if (qvxtest::ReadFile(flv + ".idx") != expected)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string leftovers = qvxtest::RunCommand("ls '" + dir.Path() + "' | grep -c tmp");
    EXPECT_EQ(leftovers, "0\n");
}

TEST(FLVIndexTest, OffsetsPastFourGiBKeepTheirHighWord)
{
    // A sparse FLV: 257 script tags of 16 MiB of holes, then video past 4 GiB.
    TempDir dir;
    std::string flv = dir / "huge.flv";
    FILE* f = std::fopen(flv.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto put = [&](uint64_t at, const std::string& bytes) {
        ASSERT_EQ(fseeko(f, off_t(at), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    };
    put(0, std::string("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13));
    uint64_t at = 13;
    const uint32_t big = 0xFFFFFF;
    for (int i = 0; i < 257; ++i) {
        put(at, std::string("\x12\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00", 11));
        at += 11 + big;
        uint32_t prev = 11 + big;
        put(at, std::string{char(prev >> 24), char(prev >> 16), char(prev >> 8), char(prev)});
        at += 4;
    }
    ASSERT_GT(at, uint64_t(1) << 32);
    uint64_t videoData = at + 11;
    put(at, std::string("\x09\x00\x00\x06\x00\x00\x28\x00\x00\x00\x00\x17\x01\x00\x00\x00\x65\x00\x00\x00\x11", 21));
    std::fclose(f);

    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (flv + ".idx").c_str(), true), 0u);
    ASSERT_EQ(index.GetTagCount(), 1u);
    EXPECT_EQ(index.GetTag(0)->Offset(), videoData);
    EXPECT_EQ(index.GetTag(0)->dataOffsetHigh, 1u);
    std::string idx = qvxtest::ReadFile(flv + ".idx");
    EXPECT_EQ(LE(idx, 70 + 20), 1u);
    EXPECT_EQ(LE(idx, 70 + 16), uint32_t(videoData));
    FLVIndex loaded;
    ASSERT_EQ(loaded.Load((flv + ".idx").c_str()), 0u);
    EXPECT_EQ(loaded.GetTag(0)->Offset(), videoData);
}
