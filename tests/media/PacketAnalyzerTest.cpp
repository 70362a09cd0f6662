/*
 * Tests for PacketAnalyzer that feed packets from the fake-stream helpers through Analyze, one at
 * a time. They check either the handler calls that Recorder logs, in order, or what the analyzer
 * keeps: sequence headers, metadata and its made copy, codec flags and the absolute record time.
 * The fixture sets the Recorder as handler before any packet is fed. Feed owns each packet and
 * frees it when Analyze returns, so anything the analyzer keeps must be held apart from the fed
 * packet. Tests index into the recorded calls, so the exact order of callbacks is part of what
 * they check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/PacketAnalyzer.h"
#include "rtmpmsg/AMFCodec.h"
#include "platform/Time.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::Data;
using qvxtest::MetaData;
using qvxtest::Video;

namespace {

// One logged callback; fields a callback does not fill stay zero, so header calls carry only a
// length and start or metadata calls only a name.
struct Call {
    std::string what;
    uint64_t time = 0;
    uint32_t flags = 0;
    uint32_t length = 0;
};

// Appends one Call per callback in arrival order; OnMetaData and OnVideoRefused ignore their
// arguments.
class Recorder : public PAVQueueHandler {
public:
    void OnMetaData(AMF::AMFVarPtr value) override { calls.push_back({"meta"}); }
    void OnAudioHeader(const uint8_t*, uint32_t length) override { calls.push_back({"aheader", 0, 0, length}); }
    void OnVideoHeader(const uint8_t*, uint32_t length) override { calls.push_back({"vheader", 0, 0, length}); }
    void OnAudioStart() override { calls.push_back({"astart"}); }
    void OnVideoStart() override { calls.push_back({"vstart"}); }
    void OnAudio(PPacket& p) override { calls.push_back({"audio", p.header.runningTime, p.header.flags}); }
    void OnVideo(PPacket& p) override { calls.push_back({"video", p.header.runningTime, p.header.flags}); }
    void OnVideoRefused(const char* reason) override { calls.push_back({"refused"}); }

    // Joins the names with single spaces, e.g. "vstart video" for two calls, so a whole sequence
    // compares as one string.
    std::string Names() const {
        std::string out;
        for (const Call& call : calls)
            out += (out.empty() ? "" : " ") + call.what;
        return out;
    }
    std::vector<Call> calls;
};

class AnalyzerTest : public ::testing::Test {
protected:
    AnalyzerTest() { analyzer.SetHandler(&recorder); }
    // The unique_ptr frees the packet as soon as Analyze returns.
    void Feed(PPacket* packet) {
        std::unique_ptr<PPacket> owned(packet);
        analyzer.Analyze(*owned);
    }
    PacketAnalyzer analyzer;
    Recorder recorder;
};

// Headers give aheader and vheader but no audio or video call, and each first media packet is
// preceded by a start call; so calls[2] is the audio at 23 and calls[5] the video at 40.
TEST_F(AnalyzerTest, SequenceHeadersAreStoredAndNotForwarded) {
    Feed(Audio(0, true));
    Feed(Audio(23));
    Feed(Video(0, true, true));
    Feed(Video(40, true));
    EXPECT_EQ(recorder.Names(), "aheader astart audio vheader vstart video");
    EXPECT_EQ(recorder.calls[2].flags & PF_AUDIO_BODY, uint32_t(PF_AUDIO_BODY));
    EXPECT_EQ(recorder.calls[5].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
    ASSERT_NE(analyzer.GetAudioHeader(), nullptr);
    EXPECT_EQ(analyzer.GetAudioHeader()->header.flags & PF_AUDIO_SEQ_HEADER, uint32_t(PF_AUDIO_SEQ_HEADER));
    ASSERT_NE(analyzer.GetVideoHeader(), nullptr);
    EXPECT_EQ(analyzer.GetVideoHeader()->header.flags & 0x14, 0x14u);
    // The stored header is checked with chunk stream id zero.
    EXPECT_EQ(analyzer.GetVideoHeader()->header.chunkStreamId, 0u);
}

// A keyframe with no earlier sequence header still starts video, but leaves the stored header
// null.
TEST_F(AnalyzerTest, FirstVideoKeyframeStoresNoHeader) {
    Feed(Video(0, true));
    EXPECT_EQ(recorder.Names(), "vstart video");
    EXPECT_EQ(analyzer.GetVideoHeader(), nullptr);
}

// The second header at 80 gives a vheader call and replaces the stored one, so the stored length
// is 30, not 10.
TEST_F(AnalyzerTest, MidStreamSequenceHeaderReplacesTheStoredOne) {
    Feed(Video(0, false, true, 10));
    Feed(Video(40, true));
    Feed(Video(80, false, true, 30));
    EXPECT_EQ(recorder.Names(), "vheader vstart video vheader");
    ASSERT_NE(analyzer.GetVideoHeader(), nullptr);
    EXPECT_EQ(analyzer.GetVideoHeader()->header.length, 30u);
}

// Calls are astart, the audio at 100, then the one-byte packet, whose call lacks PF_AUDIO_BODY but
// still carries time 140.
TEST_F(AnalyzerTest, OneByteAudioHasNoBodyButAdvancesTime) {
    Feed(Audio(100, false, 2));
    Feed(qvxtest::NewPacket(MSG_AUDIO, 140, {0x2F}));
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].flags & PF_AUDIO_BODY, 0u);
    EXPECT_EQ(recorder.calls[2].time, 140u);
}

// The first packet's running time is its own timestamp, 1000, not zero; the next ones follow their
// timestamps 1:1.
TEST_F(AnalyzerTest, Mp3StreamRunningTimes) {
    for (uint32_t t : {1000u, 1023u, 1046u})
        Feed(Audio(t, false, 2));
    ASSERT_EQ(recorder.calls.size(), 4u);  // astart + three packets
    EXPECT_EQ(recorder.calls[1].time, 1000u);
    EXPECT_EQ(recorder.calls[2].time, 1023u);
    EXPECT_EQ(recorder.calls[3].time, 1046u);
}

// From 0xFFFFFFF0 to 0x10 is a step of 0x20 across the 32-bit wrap, so running time reaches
// 0xFFFFFFF0 + 0x20 rather than dropping to 0x10.
TEST_F(AnalyzerTest, RunningTimeFollowsTheThirtyTwoBitWrap) {
    Feed(Audio(0xFFFFFFF0u, false, 2));
    Feed(Audio(0x10, false, 2));
    Feed(Audio(0x30, false, 2));
    EXPECT_EQ(recorder.calls[2].time, 0xFFFFFFF0ull + 0x20);
    EXPECT_EQ(recorder.calls[3].time, 0xFFFFFFF0ull + 0x40);
}

// A cue point and new metadata mid-stream keep both headers and the clock; the video at 1040 keeps
// its time.
TEST_F(AnalyzerTest, DataMessageMidStreamKeepsHeadersAndClock) {
    Feed(Audio(0, true));
    Feed(Video(0, false, true));
    Feed(Video(1000, true));
    Feed(Data(1010, "onCuePoint", {{"time", 1}}));
    Feed(MetaData(1020));
    Feed(Video(1040, false));
    EXPECT_NE(analyzer.GetAudioHeader(), nullptr);
    EXPECT_NE(analyzer.GetVideoHeader(), nullptr);
    EXPECT_EQ(recorder.calls.back().what, "video");
    EXPECT_EQ(recorder.calls.back().time, 1040u);
    // The next packets are not taken for first packets again.
    EXPECT_EQ(recorder.Names().find("vstart", recorder.Names().find("meta")), std::string::npos);
}

// The stored packet starts with an AMF0 string marker and a two-byte length (3 bytes) before the
// 10 name bytes, hence 13; 1000.9 truncates to 1000, and videocodecid alone yields only
// CODEC_VIDEO.
TEST_F(AnalyzerTest, SetDataFrameIsStrippedAndAbsRecordTimeTruncated) {
    Feed(Data(0, "onMetaData", {{"absRecordTime", 1000.9}, {"videocodecid", 7}}, true));
    EXPECT_EQ(analyzer.GetAbsRecordTime(), 1000u);
    EXPECT_EQ(analyzer.GetCodecFlags(), uint32_t(CODEC_VIDEO));
    const PPacket& stored = analyzer.GetMetaDataPacket();
    uint8_t head[13];
    ASSERT_EQ(stored.payload.Peek(head, 13), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 3), 10), "onMetaData");
    EXPECT_EQ(stored.header.length, stored.payload.GetReadable());
}

// The base comes from wall clock milliseconds; the made copy's absRecordTime is base plus the
// running time of the latest keyframe, here 2000.
TEST_F(AnalyzerTest, MetaDataPacketCarriesTheStartTimeInTheCopyOnly) {
    uint64_t before = plat::WallUs() / 1000;
    Feed(MetaData(0));
    Feed(Video(0, true));
    Feed(Video(2000, true));
    uint64_t base = analyzer.GetAbsRecordTime();
    EXPECT_GE(base, before);

    PPacket out;
    ASSERT_EQ(analyzer.MakeMetaDataPacket(out), 0u);
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBIStream in(&out.payload);
    in.SetContext(&ctx);
    // The first decoded value is the name; the second is the object.
    AMF::Decode(in);
    AMF::AMFVarPtr object = AMF::Decode(in);
    AMF::AMFVarPtr abs = static_cast<AMF::AMFTable*>(object.get())->GetMember("absRecordTime");
    ASSERT_TRUE(abs);
    EXPECT_EQ(static_cast<AMF::AMFNumber*>(abs.get())->GetDouble(), double(base + 2000));
    // A later joiner gets its own start time, not the first joiner's.
    EXPECT_FALSE(static_cast<AMF::AMFTable*>(analyzer.GetMetaData().get())->GetMember("absRecordTime"));
    Feed(Video(4000, true));
    PPacket later;
    ASSERT_EQ(analyzer.MakeMetaDataPacket(later), 0u);
    NW::NWBIStream in2(&later.payload);
    AMF::AMFCodecCtx ctx2(AMF::AMF_ENCODING_AMF0);
    in2.SetContext(&ctx2);
    AMF::Decode(in2);
    object = AMF::Decode(in2);
    abs = static_cast<AMF::AMFTable*>(object.get())->GetMember("absRecordTime");
    EXPECT_EQ(static_cast<AMF::AMFNumber*>(abs.get())->GetDouble(), double(base + 4000));
}

// A made packet is the metadata of the moment: the same bytes again while nothing changes, and a new
// one once the metadata, the keyframe it starts on or the stream changes.
TEST_F(AnalyzerTest, MadeMetaDataPacketFollowsWhatItIsMadeFrom) {
    // Returns the made payload's bytes, or an empty string when making fails; width is -1 when the
    // object has no width member.
    auto make = [&](double* width, uint64_t* time) {
        PPacket out;
        if (analyzer.MakeMetaDataPacket(out) != 0)
            return std::string();
        *time = out.header.runningTime;
        NW::NWBuffer bytes(out.payload);
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        NW::NWBIStream in(&bytes);
        in.SetContext(&ctx);
        AMF::Decode(in);
        AMF::AMFVarPtr object = AMF::Decode(in);
        AMF::AMFVarPtr member = static_cast<AMF::AMFTable*>(object.get())->GetMember("width");
        *width = member ? static_cast<AMF::AMFNumber*>(member.get())->GetDouble() : -1;
        std::string raw(out.payload.GetSize(), '\0');
        out.payload.Peek(raw.data(), uint32_t(raw.size()));
        return raw;
    };
    double width = 0;
    uint64_t time = 1;
    Feed(Data(0, "onMetaData", {{"width", 320}}));
    Feed(Video(0, true));
    const std::string first = make(&width, &time);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(width, 320);
    EXPECT_EQ(time, 0u);
    // Nothing changed, so the same bytes come back.
    EXPECT_EQ(make(&width, &time), first);

    Feed(Data(40, "onMetaData", {{"width", 640}}));
    EXPECT_NE(make(&width, &time), first);
    EXPECT_EQ(width, 640);
    // New metadata changes the bytes, but the keyframe is still the one at 0.
    EXPECT_EQ(time, 0u);

    Feed(Video(2000, true));
    ASSERT_FALSE(make(&width, &time).empty());
    EXPECT_EQ(width, 640);
    EXPECT_EQ(time, 2000u);

    // After Rebase no packet can be made until metadata arrives again.
    analyzer.Rebase();
    EXPECT_TRUE(make(&width, &time).empty());
    Feed(Data(2040, "onMetaData", {{"width", 160}}));
    ASSERT_FALSE(make(&width, &time).empty());
    EXPECT_EQ(width, 160);
}

TEST_F(AnalyzerTest, NoMetaDataGivesFailure) {
    PPacket out;
    // Failure is code 25, both with no data at all and with only an onTextData message.
    EXPECT_EQ(analyzer.MakeMetaDataPacket(out), 25u);
    Feed(Data(0, "onTextData", {{"x", 1}}));
    EXPECT_EQ(analyzer.MakeMetaDataPacket(out), 25u);
}

TEST_F(AnalyzerTest, VideoSeenMarksTheStreamAsVideoWithoutMetadata) {
    // This metadata gives audio-only flags; a video packet adds CODEC_VIDEO without any new
    // metadata.
    Feed(MetaData(0, false, true));
    EXPECT_EQ(analyzer.GetCodecFlags(), uint32_t(CODEC_AUDIO));
    Feed(Video(0, true));
    EXPECT_EQ(analyzer.GetCodecFlags(), uint32_t(CODEC_AUDIO | CODEC_VIDEO));
}

TEST_F(AnalyzerTest, ExtendedVideoHeaderIsRefusedOnce) {
    PPacket* packet = Video(0, true);
    uint8_t exHeader = 0x80 | 0x10 | 1;  // extended, keyframe, coded frames
    packet->payload.Clear();
    std::vector<uint8_t> bytes = {exHeader, 'h', 'v', 'c', '1', 0, 0, 0};
    packet->payload.Write(bytes.data(), uint32_t(bytes.size()));
    packet->header.length = uint32_t(bytes.size());
    // Only one refused call: the later plain video is not forwarded either.
    Feed(packet);
    Feed(Video(40, false));
    EXPECT_EQ(recorder.Names(), "refused");
    EXPECT_TRUE(analyzer.IsVideoRefused());
}

// After Rebase the new publisher's keyframe at 0 lands one frame (40) after the last time, 5080 +
// 40 = 5120, and its video at 40 becomes 5160.
TEST_F(AnalyzerTest, RebaseContinuesTheClockWithinOneFrame) {
    Feed(Video(5000, true));
    Feed(Video(5040, false));
    Feed(Video(5080, false));
    analyzer.Rebase();
    Feed(Video(0, true));
    Feed(Audio(0, false, 2));  // the new publisher's audio, a little behind its video
    Feed(Video(40, false));
    ASSERT_EQ(recorder.Names(), "vstart video video video vstart video astart audio video");
    EXPECT_EQ(recorder.calls[5].time, 5120u);
    EXPECT_GE(recorder.calls[7].time, 5080u);
    EXPECT_EQ(recorder.calls[8].time, 5160u);
}

// A command message gives no callback at all.
TEST_F(AnalyzerTest, OtherMessageTypesAreDropped) {
    Feed(qvxtest::NewPacket(MSG_COMMAND, 0, {2, 0, 1, 'x'}));
    EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
