// Packetisation of ingested H.264: metadata and the AVC sequence header from the session's parameter
// sets or from in-band ones, one FLV video message per picture with its slices length-prefixed, decode
// times that only go forward with the presentation offset in the composition time, a camera clock that
// jumps, and pictures that arrived cut, or too large, dropped whole; units fed through RTP as a socket
// would feed them (large units, the RTP clock's wrap).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conn/DummySink.h"
#include "support/LogLines.h"

using namespace RTMP;

namespace {

const std::vector<uint8_t> kSps = {0x67, 0x4d, 0x40, 0x1e, 0xd9, 0x00, 0xa0, 0x2f, 0xf9, 0x70, 0x16, 0xa0, 0xc0, 0xc0,
                                   0xd4, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x51, 0xe2, 0xc5, 0xc9};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xcc, 0xb2};
const char* kSprop = "Z01AHtkAoC/5cBagwMDUoAAAAwAgAAAGUeLFyQ==,aOvMsg==";

// Slices: the byte after the header starts with first_mb_in_slice (1 = 0, 010 = 1).
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00};
const std::vector<uint8_t> kIdrPart2 = {0x65, 0x40, 0x84};
const std::vector<uint8_t> kP = {0x41, 0x9a, 0x02};
const std::vector<uint8_t> kB = {0x01, 0x9e, 0x04};  // nal_ref_idc 0

struct Out {
    uint32_t type;
    uint32_t time;
    std::vector<uint8_t> bytes;
    uint32_t cts() const { return uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 8 | bytes[4]; }
};

struct Collect : IQSortListHandler {
    void OnPacket(PPacket* packet) override {
        Out o{packet->header.typeId, packet->header.timestamp, {}};
        o.bytes.resize(packet->payload.GetSize());
        packet->payload.Peek(o.bytes.data(), uint32_t(o.bytes.size()));
        got.push_back(o);
        delete packet;
    }
    std::vector<Out> Video() const {
        std::vector<Out> v;
        for (const Out& o : got)
            if (o.type == MSG_VIDEO && o.bytes[1] == 1)
                v.push_back(o);
        return v;
    }
    std::vector<Out> got;
};

// A unit that arrives at its own time (a camera sending in real time).
void Feed(AVCPacketizer& p, const std::vector<uint8_t>& nal, int64_t ptsMs, bool cut = false) {
    p.OnUnit(nal.data(), nal.size(), ptsMs * 1000, ptsMs * 1000, cut);
}

}  // namespace

TEST(DummySinkTest, SequenceHeaderAndMetadataFromTheSessionParameterSets) {
    Collect out;
    AVCPacketizer p(&out);
    p.SetParameterSets(kSprop);
    Feed(p, kIdr, 0);
    Feed(p, kP, 40);
    p.Flush();
    ASSERT_GE(out.got.size(), 4u);
    EXPECT_EQ(out.got[0].type, MSG_DATA);
    EXPECT_EQ(out.got[1].type, MSG_VIDEO);
    std::vector<uint8_t> want = {0x17, 0x00, 0, 0, 0, 0x01, 0x4d, 0x40, 0x1e, 0xFF, 0xE1, 0x00, uint8_t(kSps.size())};
    want.insert(want.end(), kSps.begin(), kSps.end());
    want.insert(want.end(), {0x01, 0x00, uint8_t(kPps.size())});
    want.insert(want.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(out.got[1].bytes, want);
    EXPECT_EQ(p.Width(), 640u);
    EXPECT_EQ(p.Height(), 360u);
    // The metadata names the codec and the picture size.
    std::string meta(out.got[0].bytes.begin(), out.got[0].bytes.end());
    for (const char* key : {"onMetaData", "videocodecid", "width", "height", "absRecordTime"})
        EXPECT_NE(meta.find(key), std::string::npos) << key;

    std::vector<Out> v = out.Video();
    ASSERT_EQ(v.size(), 2u);
    std::vector<uint8_t> key = {0x17, 0x01, 0, 0, 0, 0, 0, 0, uint8_t(kIdr.size())};
    key.insert(key.end(), kIdr.begin(), kIdr.end());
    EXPECT_EQ(v[0].bytes, key);
    EXPECT_EQ(v[1].bytes[0], 0x27);
    EXPECT_EQ(v[1].time, 40u);
}

TEST(DummySinkTest, InBandParameterSetsMakeTheHeaderAndPicturesBeforeThemAreDropped) {
    Collect out;
    AVCPacketizer p(&out);
    Feed(p, kP, 0);  // nothing to decode it with
    Feed(p, kSps, 40);
    Feed(p, kPps, 40);
    Feed(p, kIdr, 40);
    Feed(p, kP, 80);
    p.Flush();
    EXPECT_EQ(p.DroppedPictures(), 1u);
    ASSERT_GE(out.got.size(), 3u);
    EXPECT_EQ(out.got[0].type, MSG_DATA);
    EXPECT_EQ(out.got[1].bytes[0], 0x17);
    EXPECT_EQ(out.got[1].bytes[1], 0x00);
    std::vector<Out> v = out.Video();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].bytes[0], 0x17);
    // The same sets again change nothing; new ones send a new header before the picture they come with.
    size_t before = out.got.size();
    Feed(p, kSps, 120);
    Feed(p, kPps, 120);
    Feed(p, kIdr, 120);
    Feed(p, kP, 160);
    p.Flush();
    EXPECT_EQ(out.got.size(), before + 2);
    std::vector<uint8_t> pps2 = {0x68, 0xee, 0x3c, 0x80};
    Feed(p, kSps, 200);
    Feed(p, pps2, 200);
    Feed(p, kIdr, 200);
    Feed(p, kP, 240);
    p.Flush();
    ASSERT_EQ(out.got.size(), before + 2 + 4);
    EXPECT_EQ(out.got[before + 2].type, MSG_DATA);
    EXPECT_EQ(out.got[before + 3].bytes[1], 0x00);
    EXPECT_EQ(out.got[before + 4].time, 200u);
}

TEST(DummySinkTest, BFramesKeepDecodeOrderWithTheOffsetInTheCompositionTime) {
    Collect out;
    AVCPacketizer p(&out);
    p.SetParameterSets(kSprop);
    // Decode order of I P B B, twice, with presentation times; the B-frames are non-reference slices.
    const std::vector<std::pair<const std::vector<uint8_t>*, int64_t>> frames = {
        {&kIdr, 0}, {&kP, 120}, {&kB, 40}, {&kB, 80}, {&kP, 240}, {&kB, 160}, {&kB, 200}, {&kP, 360}, {&kB, 280}, {&kB, 320}};
    for (auto& [nal, pts] : frames)
        Feed(p, *nal, pts);
    p.Flush();
    std::vector<Out> v = out.Video();
    ASSERT_EQ(v.size(), frames.size());
    // Decode times are the presentation times in order; presentation moves later by the reordering
    // delay (one picture here), so that none is presented before it is decoded.
    const uint32_t dts[] = {0, 40, 80, 120, 160, 200, 240, 280, 320, 360};
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].time, dts[i]) << i;
        EXPECT_EQ(v[i].time + v[i].cts(), uint32_t(frames[i].second) + 40) << i;
        if (i > 0) {
            EXPECT_LT(v[i - 1].time, v[i].time) << i;
        }
    }
    EXPECT_EQ(v[1].bytes[0], 0x27);
    EXPECT_EQ(v[2].bytes[0], 0x27);  // a non-reference slice still travels, as an inter frame
}

namespace {

// Pictures of I P B B groups in decode order (times in 40 ms frames): P at 3k, then B at 3k-2 and 3k-1.
void AppendIpbb(std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>& frames, int64_t firstFrame, int groups) {
    for (int g = 0; g < groups; ++g) {
        const int64_t p = firstFrame + 3 * g + 2;
        frames.push_back({&kP, p * 40});
        frames.push_back({&kB, (p - 2) * 40});
        frames.push_back({&kB, (p - 1) * 40});
    }
}

// Presentation time minus the source's presentation time, per picture in decode order.
std::vector<int64_t> PresentationOffsets(const std::vector<Out>& v,
                                         const std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>& frames) {
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < v.size() && i < frames.size(); ++i)
        offsets.push_back(int64_t(v[i].time) + int64_t(v[i].cts()) - frames[i].second);
    return offsets;
}

}  // namespace

TEST(DummySinkTest, BFrameDelayFollowsTheReorderingLaterPicturesShow) {
    using Frames = std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>;
    struct Case {
        const char* what;
        Frames frames;
        std::vector<std::pair<size_t, int64_t>> offsets;  // picture (decode order) -> presentation offset
    };
    std::vector<Case> cases;
    {
        // The first P is lost: the first pictures look two frames deep where the stream needs one.
        Frames f = {{&kIdr, 0}, {&kB, 40}, {&kB, 80}};
        AppendIpbb(f, 4, 60);
        cases.push_back({"loss at the start", f, {{0, 80}, {f.size() - 1, 40}}});
    }
    {
        // B-frames, then none for a while, then B-frames again.
        Frames f = {{&kIdr, 0}};
        AppendIpbb(f, 1, 20);
        const size_t ipbbEnd = f.size();
        for (int64_t i = 0; i < 120; ++i)
            f.push_back({&kP, (61 + i) * 40});
        const size_t ipppEnd = f.size();  // the delay rises again once B-frames are held
        AppendIpbb(f, 181, 20);
        cases.push_back({"B-frames stop and come back",
                         f,
                         {{0, 40}, {ipbbEnd - 1, 40}, {ipppEnd - AVCPacketizer::kLookahead - 1, 0}, {f.size() - 1, 40}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collect out;
        AVCPacketizer p(&out);
        p.SetParameterSets(kSprop);
        for (auto& [nal, pts] : c.frames)
            Feed(p, *nal, pts);
        p.Flush();
        std::vector<Out> v = out.Video();
        ASSERT_EQ(v.size(), c.frames.size());
        std::vector<int64_t> offsets = PresentationOffsets(v, c.frames);
        for (const auto& [at, offset] : c.offsets)
            EXPECT_EQ(offsets[at], offset) << "picture " << at;
        std::vector<std::pair<int64_t, int64_t>> shown;  // source time, presentation time
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(v[i - 1].time, v[i].time) << i;
            }
            // Never presented before decoded: the composition time was not cut at 0 to hide it.
            EXPECT_EQ(int64_t(v[i].time) + int64_t(v[i].cts()), c.frames[i].second + offsets[i]) << i;
            EXPECT_GE(offsets[i], 0) << i;
            EXPECT_GE(int64_t(v[i].time) + int64_t(v[i].cts()), int64_t(v[i].time)) << i;
            shown.push_back({c.frames[i].second, int64_t(v[i].time) + int64_t(v[i].cts())});
        }
        // Presented in the source's order: the delay falls slowly enough never to swap two pictures.
        std::sort(shown.begin(), shown.end());
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_LT(shown[i - 1].second, shown[i].second) << "source time " << shown[i].first;
    }
}

TEST(DummySinkTest, PicturesWithoutUsableTimesStaySeparateMessages) {
    Collect out;
    AVCPacketizer p(&out);
    p.SetParameterSets(kSprop);
    // A source whose times do not move: each picture still begins at macroblock 0.
    Feed(p, kIdr, 0);
    Feed(p, kIdrPart2, 0);
    Feed(p, kP, 0);
    Feed(p, kP, 0);
    p.Flush();
    std::vector<Out> v = out.Video();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].bytes.size(), 5 + 4 + kIdr.size() + 4 + kIdrPart2.size());  // two slices, one picture
    EXPECT_LT(v[0].time, v[1].time);
    EXPECT_LT(v[1].time, v[2].time);
}

TEST(DummySinkTest, CutAndOversizedPicturesAreDroppedWholeAndTheStreamGoesOnFromAKeyframe) {
    qvxtest::LogLines log;
    Collect out;
    AVCPacketizer p(&out);
    p.SetName("rtsp://cam/x");
    p.SetParameterSets(kSprop);
    Feed(p, kIdr, 0);
    Feed(p, kP, 40, true);  // arrived incomplete
    Feed(p, kP, 80);        // refers to what was lost
    Feed(p, kIdr, 120);
    std::vector<uint8_t> huge(AVCPacketizer::kMaxPictureBytes / 2 + 16, 0x11);
    huge[0] = 0x41;
    huge[1] = 0x80;
    Feed(p, huge, 160);
    huge[1] = 0x40;  // the same picture's second slice
    Feed(p, huge, 160);
    Feed(p, kP, 200);
    Feed(p, kIdr, 240);
    Feed(p, kP, 280);
    p.Flush();
    EXPECT_EQ(p.DroppedPictures(), 4u);
    std::vector<Out> v = out.Video();
    ASSERT_EQ(v.size(), 4u);
    const uint32_t times[] = {0, 120, 240, 280};
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(v[i].time, times[i]) << i;
    // The picture too large for a message is said, once.
    EXPECT_EQ(log.Count("rtsp://cam/x: a picture larger than"), 1u) << log.All();
}

// How many times the log told of `text`: each line holding it, with the "(N more since the last line)"
// it adds, and the lines of held-back counts alone ("rtsp://cam/x: N more <heldText> ... since the last
// line").
uint64_t Told(const qvxtest::LogLines& log, const std::string& text, const std::string& heldText) {
    uint64_t told = 0;
    std::istringstream lines(log.All());
    std::string line;
    const std::regex held("rtsp://cam/x: ([0-9]+) more " + heldText + ".* since the last line");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, held)) {
            told += std::stoull(m[1].str());
            continue;
        }
        if (line.find(text) == std::string::npos)
            continue;
        ++told;
        const size_t more = line.find(" more since the last line)");
        if (more != std::string::npos)
            told += std::stoull(line.substr(line.rfind('(', more) + 1));
    }
    return told;
}

namespace {

const std::vector<uint8_t> kBRef = {0x21, 0x9e, 0x04};  // a B-frame others refer to (a pyramid's middle)

// A picture in decode order with the time it was captured (ms; 40 a frame).
struct Shot {
    const std::vector<uint8_t>* nal;
    int64_t captureMs;
};

void AppendIpShots(std::vector<Shot>& shots, int64_t fromFrame, int count) {
    for (int i = 0; i < count; ++i)
        shots.push_back({fromFrame + i == 0 ? &kIdr : &kP, (fromFrame + i) * 40});
}

// I P B B: P at 3g+2 of the group's first frame, then its two B-frames.
void AppendIpbbShots(std::vector<Shot>& shots, int64_t firstFrame, int groups) {
    for (int g = 0; g < groups; ++g) {
        const int64_t p = firstFrame + 3 * g + 2;
        shots.insert(shots.end(), {{&kP, p * 40}, {&kB, (p - 2) * 40}, {&kB, (p - 1) * 40}});
    }
}

// Three B-frames as a pyramid (x264's default): P4 B2 b1 b3, the middle one a reference.
void AppendPyramidShots(std::vector<Shot>& shots, int64_t firstFrame, int groups) {
    for (int g = 0; g < groups; ++g) {
        const int64_t b = firstFrame + 4 * g;
        shots.insert(shots.end(), {{&kP, (b + 3) * 40}, {&kBRef, (b + 1) * 40}, {&kB, b * 40}, {&kB, (b + 2) * 40}});
    }
}

// x264's closed groups of 25 pictures with two B-frames: I, then P B B eight times.
void AppendClosedGopShots(std::vector<Shot>& shots, int groups) {
    for (int g = 0; g < groups; ++g) {
        shots.push_back({&kIdr, g * 25 * 40});
        AppendIpbbShots(shots, g * 25 + 1, 8);
    }
}

}  // namespace

// A camera whose clock steps (it resynchronised, or its RTP offset changed) starts a new timeline,
// however small the step: decode times go on a frame apart at the camera's pace, never back; pictures
// are presented in the order they were captured, never before they are decoded; the lag behind the
// capture stays what it was; the log tells of every step. Reordering and a pause in real time are no
// steps.
TEST(DummySinkTest, AClockThatStepsStartsANewTimelineAtTheFrameInterval) {
    struct Step {
        int64_t at;       // a capture time (ms), or with bySending a position in sending order
        int64_t deltaMs;  // how far the clock stepped
        bool bySending = false;
    };
    struct Case {
        const char* what;
        std::vector<Shot> shots;
        std::vector<Step> steps;
        uint64_t jumps;
        int64_t maxCtsMs;  // what the stream's own reordering needs
        int64_t pauseAt = -1, pauseMs = 0;  // the camera stops sending before this picture (sending order)
    };
    std::vector<Case> cases;
    for (int64_t stepMs : {-10000, -30000, 10000, 60000, -450, -300, 300, -100, -120}) {
        std::vector<Shot> f;
        AppendIpShots(f, 0, 200);
        cases.push_back({"a step without B-frames", f, {{100 * 40, stepMs}}, 1, 0});
    }
    {
        // 0.3 s back every 2 s, and forward.
        std::vector<Shot> f;
        AppendIpShots(f, 0, 1000);
        std::vector<Step> back, forward;
        for (int64_t at = 2000; at < 40000; at += 2000) {
            back.push_back({at, -300});
            forward.push_back({at, 300});
        }
        cases.push_back({"0.3 s back every 2 s", f, back, back.size(), 0});
        cases.push_back({"a step back and forward again a frame later", f, {{2000, -10000}, {2040, 10000}}, 2, 0});
        cases.push_back({"0.3 s forward every 2 s", f, forward, forward.size(), 0});
        std::vector<Shot> g = {{&kIdr, 0}};
        AppendIpbbShots(g, 1, 333);
        cases.push_back({"0.3 s back every 2 s with B-frames", g, back, back.size(), 120});
        std::vector<Shot> h;
        AppendClosedGopShots(h, 40);
        cases.push_back({"0.3 s back every 2 s with B-frames in closed groups", h, back, back.size(), 120});
    }
    {
        std::vector<Shot> f = {{&kIdr, 0}};
        AppendIpbbShots(f, 1, 60);
        cases.push_back({"B-frames", f, {}, 0, 120});
        cases.push_back({"B-frames and a step back", f, {{91 * 40, -10000}}, 1, 120});
        // The step between the capture of two B-frames and of their P: the P comes first, by the new clock.
        cases.push_back({"B-frames and a step back inside a group in capture order", f, {{93 * 40, -10000}}, 1, 120});
        // The sender's offset changed between a P and its B-frames: they come by the new clock.
        cases.push_back({"B-frames and a step back at a B-frame in sending order", f, {{91, -10000, true}}, 1, 120});
        cases.push_back({"B-frames and 0.3 s back at a B-frame in sending order", f, {{91, -300, true}}, 1, 120});
        std::vector<Shot> g = {{&kIdr, 0}};
        AppendPyramidShots(g, 1, 45);
        cases.push_back({"a B-pyramid", g, {}, 0, 200});
        for (int at : {89, 90, 91, 92}) {
            // at a B-frame after the P, inside the pyramid, and at the next P (the group starts at 89)
            cases.push_back({"a B-pyramid and a step back in sending order", g, {{at, -10000, true}}, 1, 200});
        }
        cases.push_back({"a B-pyramid and a step forward in sending order", g, {{90, 10000, true}}, 1, 200});
    }
    {
        // The camera stopped capturing and sending for three seconds.
        std::vector<Shot> f;
        AppendIpShots(f, 0, 50);
        AppendIpShots(f, 50 + 75, 50);
        cases.push_back({"a pause in real time", f, {}, 0, 0, 50, 3000});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(c.steps.empty() ? "" : " " + std::to_string(c.steps[0].deltaMs) + " ms at " +
                                                                  std::to_string(c.steps[0].at)));
        qvxtest::LogLines log;
        Collect out;
        AVCPacketizer p(&out);
        p.SetName("rtsp://cam/x");
        p.SetParameterSets(kSprop);
        int64_t arrival = 0;
        for (size_t i = 0; i < c.shots.size(); ++i) {
            int64_t stamp = c.shots[i].captureMs;
            for (const Step& st : c.steps)
                if (st.bySending ? int64_t(i) >= st.at : c.shots[i].captureMs >= st.at)
                    stamp += st.deltaMs;
            arrival += (i == 0 ? 0 : 40) + (int64_t(i) == c.pauseAt ? c.pauseMs : 0);
            const auto& nal = *c.shots[i].nal;
            p.OnUnit(nal.data(), nal.size(), stamp * 1000, arrival * 1000, false);
        }
        p.Flush();
        const bool pause = c.pauseAt >= 0;
        EXPECT_EQ(p.Jumps(), c.jumps);
        EXPECT_EQ(Told(log, "rtsp://cam/x: the camera's clock jumped", "clock jumps"), c.jumps)
            << log.All();
        std::vector<Out> v = out.Video();
        ASSERT_EQ(v.size(), c.shots.size());
        std::vector<std::pair<int64_t, int64_t>> shown;  // presentation time, capture time
        int64_t lag = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                // Decode times go on a frame apart (the kept pause aside), never back, never bunched.
                const int64_t step = int64_t(v[i].time) - int64_t(v[i - 1].time);
                EXPECT_EQ(step, pause && int64_t(v[i].time) == c.pauseAt * 40 + c.pauseMs ? c.pauseMs + 40 : 40)
                    << "picture " << i;
            }
            EXPECT_LE(int64_t(v[i].cts()), c.maxCtsMs) << "picture " << i;
            const int64_t presented = int64_t(v[i].time) + int64_t(v[i].cts());
            shown.push_back({presented, c.shots[i].captureMs});
            // The lag behind the capture stays the stream's own.
            if (i == 0)
                lag = presented - c.shots[i].captureMs;
            EXPECT_EQ(presented - c.shots[i].captureMs, lag) << "picture " << i;
        }
        // Presented in the order of capture, no two at one time.
        std::sort(shown.begin(), shown.end());
        for (size_t i = 1; i < shown.size(); ++i) {
            EXPECT_LT(shown[i - 1].first, shown[i].first) << i;
            EXPECT_LT(shown[i - 1].second, shown[i].second) << "presented at " << shown[i].first;
        }
    }
}

// The log gate holds lines back, never their count: a step back then one forward a frame later, or a
// burst of steps that ends, are counted once the period is over or when the stream ends.
TEST(DummySinkTest, LinesHeldBackAreCountedWhenTheGateOpensOrTheStreamEnds) {
    qvxtest::LogLines log;
    Collect out;
    AVCPacketizer p(&out);
    p.SetName("rtsp://cam/x");
    p.SetParameterSets(kSprop);
    int64_t stamp = 0, arrival = 0;
    auto feed = [&](int frames, int64_t stepMs = 0) {
        stamp += stepMs;
        for (int i = 0; i < frames; ++i, stamp += 40, arrival += 40) {
            const auto& nal = stamp == 0 ? kIdr : kP;
            p.OnUnit(nal.data(), nal.size(), stamp * 1000, arrival * 1000, false);
        }
    };
    feed(50);
    feed(1, -10000);  // back
    feed(1, 10000);   // and forward a frame later: held back
    feed(10, -5000);
    feed(10, 700);
    EXPECT_EQ(p.Jumps(), 4u);
    EXPECT_EQ(Told(log, "rtsp://cam/x: the camera's clock jumped", "clock jumps"), 1u) << log.All();
    // The burst ended; ten seconds after the first line the rest are said, before the stream ends.
    feed(260);
    EXPECT_EQ(Told(log, "rtsp://cam/x: the camera's clock jumped", "clock jumps"), 4u) << log.All();
    EXPECT_EQ(log.Count("rtsp://cam/x: 3 more clock jumps of the camera since the last line"), 1u) << log.All();
    // Steps held back at the end of the stream are said when it ends.
    feed(1, -3000);
    feed(1, 3000);
    EXPECT_EQ(Told(log, "rtsp://cam/x: the camera's clock jumped", "clock jumps"), 4u) << log.All();
    p.Flush();
    EXPECT_EQ(Told(log, "rtsp://cam/x: the camera's clock jumped", "clock jumps"), 6u) << log.All();
}

// Parameter sets that do not parse (random payloads with their type, damaged ones, a PPS naming
// another SPS) never become the stream's header: the one from the session stays, and the log says so.
TEST(DummySinkTest, ParameterSetsThatDoNotParseAreNotTakenForTheHeader) {
    std::vector<uint8_t> forbidden = kSps, unreferenced = kSps, cut(kSps.begin(), kSps.begin() + 8);
    forbidden[0] = 0xE7;
    unreferenced[0] = 0x07;  // nal_ref_idc 0
    const std::vector<std::vector<uint8_t>> bad = {
        {0x67, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc},  // no such profile
        {0x67, 0x4d, 0x40, 0x1e, 0x00, 0x00, 0x00},   // fields run past the end
        forbidden,
        unreferenced,
        cut,
        {0x68, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},   // ids past their range
        {0x68, 0xce},                                // fields run past the end
        {0x68, 0xce, 0xfc, 0x80},                    // weighted_bipred_idc 3
        {0x68, 0xa3, 0x8f, 0x20},                    // names SPS 1
        {0x68, 0xeb, 0xcc, 0xb2, 0x00, 0x00, 0x00},  // trailing zeros are fine: this one is good
    };
    qvxtest::LogLines log;
    Collect out;
    AVCPacketizer p(&out);
    p.SetName("rtsp://cam/x");
    p.SetParameterSets(kSprop);
    int64_t t = 0;
    Feed(p, kIdr, t);
    for (const auto& set : bad) {
        Feed(p, set, t += 40);
        Feed(p, kP, t);
    }
    Feed(p, kIdr, t += 40);
    p.Flush();
    size_t headers = 0;
    for (const Out& o : out.got)
        headers += o.type == MSG_VIDEO && o.bytes[1] == 0;
    // The last one differs from the session's set only in its trailing zeros: a second header.
    EXPECT_EQ(headers, 2u);
    EXPECT_EQ(p.BadParameterSets(), bad.size() - 1);
    EXPECT_EQ(out.Video().size(), bad.size() + 2);
    EXPECT_EQ(Told(log, "rtsp://cam/x: an H.264 ", "H.264 parameter sets"), bad.size() - 1) << log.All();
    EXPECT_EQ(log.Count("rtsp://cam/x: an H.264 SPS that does not parse was ignored"), 1u) << log.All();

    // Session parameter sets that do not parse make no header: in-band ones that do, make it.
    Collect out2;
    AVCPacketizer q(&out2);
    q.SetParameterSets("Z0AAHv////8=,aM4=");
    Feed(q, kIdr, 0);
    Feed(q, kSps, 40);
    Feed(q, kPps, 40);
    Feed(q, kIdr, 40);
    q.Flush();
    EXPECT_EQ(q.BadParameterSets(), 2u);
    ASSERT_EQ(out2.Video().size(), 1u);
    EXPECT_EQ(out2.Video()[0].time, 40u);
}

// Pictures the network damaged are dropped whole; what refers to a lost picture waits for the next
// keyframe, a lost non-reference picture is dropped alone; the log says what was lost, with counts.
TEST(DummySinkTest, PicturesLostOnTheNetworkAreDroppedWhole) {
    const std::vector<uint8_t> kPSecondSlice = {0x41, 0x40, 0x84};  // first_mb_in_slice 1
    struct Event {
        const std::vector<uint8_t>* nal;  // null: a loss
        int64_t ptsMs;
        uint8_t header = 0;
        uint64_t packets = 0;
        bool inPicture = false;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<uint32_t> sent;  // presentation times that reach the player
        uint64_t lost;               // pictures dropped for losses
        uint64_t packets, units;
    };
    const std::vector<Case> cases = {
        {"a slice of a P picture",
         {{&kIdr, 0}, {&kP, 40}, {&kP, 80}, {nullptr, 80, 0x41, 1, true}, {&kPSecondSlice, 80}, {&kP, 120}, {&kIdr, 160},
          {&kP, 200}},
         {0, 40, 160, 200}, 2, 1, 1},
        {"the end of a picture (its last fragments)",
         {{&kIdr, 0}, {&kP, 40}, {nullptr, 40, 0x41, 3, true}, {&kP, 80}, {&kIdr, 120}},
         {0, 120}, 2, 3, 1},
        {"a non-reference B-frame",
         {{&kIdr, 0}, {&kP, 120}, {&kB, 40}, {nullptr, 40, 0x01, 2, true}, {&kB, 80}, {&kP, 240}, {&kB, 160},
          {&kB, 200}},
         {0, 80, 120, 160, 200, 240}, 1, 2, 1},
        {"a whole keyframe between pictures",
         {{&kIdr, 0}, {&kP, 40}, {nullptr, 80, 0, 9, false}, {&kP, 120}, {&kP, 160}, {&kIdr, 200}, {&kP, 240}},
         {0, 40, 200, 240}, 2, 9, 0},
        {"the first slices of the next picture",
         {{&kIdr, 0}, {&kP, 40}, {nullptr, 80, 0, 1, false}, {&kPSecondSlice, 80}, {&kP, 120}, {&kIdr, 160}},
         {0, 40, 160}, 2, 1, 0},
        {"units between pictures, a whole keyframe after",
         {{&kIdr, 0}, {&kP, 40}, {nullptr, 80, 0, 2, false}, {&kIdr, 80}, {&kP, 120}},
         {0, 40, 80, 120}, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvxtest::LogLines log;
        Collect out;
        AVCPacketizer p(&out);
        p.SetName("rtsp://cam/x");
        p.SetParameterSets(kSprop);
        for (const Event& e : c.events) {
            if (e.nal)
                p.OnUnit(e.nal->data(), e.nal->size(), e.ptsMs * 1000, e.ptsMs * 1000, false);
            else
                p.OnLoss(e.ptsMs * 1000, e.header, e.packets, e.inPicture, e.ptsMs * 1000);
        }
        p.Flush();
        std::vector<uint32_t> sent;
        for (const Out& o : out.Video())
            sent.push_back(o.time + o.cts());
        const uint32_t delay = sent.empty() ? 0 : sent[0];
        for (uint32_t& t : sent)
            t -= delay;
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(p.LostPictures(), c.lost);
        const std::string line = "rtsp://cam/x: " + std::to_string(c.packets) + " RTP packets lost on the network and " +
                                 std::to_string(c.units) + " H.264 units incomplete: " + std::to_string(c.lost) +
                                 " pictures dropped whole";
        EXPECT_EQ(log.Count(line), 1u) << log.All();
    }

    // A loss a second for 30 s: a line at most every 10 s, and every loss counted in one of them.
    qvxtest::LogLines log;
    Collect out;
    AVCPacketizer p(&out);
    p.SetName("rtsp://cam/x");
    p.SetParameterSets(kSprop);
    for (int64_t t = 0; t < 30000; t += 40) {
        if (t % 1000 == 520)
            p.OnLoss(t * 1000, 0x41, 2, true, t * 1000);
        const auto& nal = t % 1000 == 0 ? kIdr : kP;
        p.OnUnit(nal.data(), nal.size(), t * 1000, t * 1000, false);
    }
    p.Flush();
    const std::regex counts("([0-9]+) RTP packets lost on the network and ([0-9]+) H.264 units incomplete: ([0-9]+)");
    std::istringstream lines(log.All());
    std::string line;
    uint64_t lines_ = 0, packets = 0, units = 0, pictures = 0;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, counts)) {
            ++lines_;
            packets += std::stoull(m[1].str());
            units += std::stoull(m[2].str());
            pictures += std::stoull(m[3].str());
        }
    EXPECT_LE(lines_, 4u) << log.All();
    EXPECT_GE(lines_, 3u) << log.All();
    EXPECT_EQ(packets, 60u);
    EXPECT_EQ(units, 30u);
    EXPECT_EQ(pictures, p.LostPictures());
    EXPECT_EQ(p.LostPictures(), 30u * 12);  // the damaged picture and the 11 after it in its second
}

namespace {

// A sink on a subsession of a described session, fed RTP packets as the socket would; what it posts
// to its connection is collected.
class SinkOnRtp : public NW::NWEventDispatcher {
public:
    SinkOnRtp() {
        m_scheduler = BasicTaskScheduler::createNew();
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                            "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=") +
                                kSprop + "\r\na=control:track1\r\n";
        m_session = MediaSession::createNew(*m_env, sdp.c_str());
        m_video = m_session->subsessions()[0];
        m_video->initiate();
        // A gap is given up at the next packet: these packets never come out of order.
        m_video->rtpSource()->setPacketReorderingThresholdTime(0);
        m_sink = DummySink::createNew(*m_env, *m_video, "rtsp://cam/x", this);
        m_sink->startPlaying(*m_video->readSource(), nullptr, nullptr);
    }
    ~SinkOnRtp() override {
        m_sink->Detach();
        Medium::close(m_sink);
        Medium::close(m_session);
        m_env->reclaim();
        delete m_scheduler;
        for (PPacket* p : m_packets)
            delete p;
    }
    bool Post(const NW::NWEventRecord& record) override {
        m_packets.push_back(reinterpret_cast<PPacket*>(record.p1));
        return true;
    }
    bool OnEvent(NW::NWEventRecord&) override { return false; }

    // One unit as one packet, or as FU-A fragments of `fragment` bytes (the one numbered `lose` lost on
    // the way), the last with the marker bit (the end of its picture); then the loop runs until the sink
    // has taken it.
    void Send(const std::vector<uint8_t>& nal, uint32_t timestamp, size_t fragment = 60000, size_t lose = SIZE_MAX) {
        if (nal.size() <= fragment) {
            _Packet(nal, timestamp, true);
        } else {
            const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
            for (size_t pos = 1; pos < nal.size(); pos += fragment) {
                const size_t n = std::min(fragment, nal.size() - pos);
                std::vector<uint8_t> fu = {indicator, uint8_t((nal[0] & 0x1F) | (pos == 1 ? 0x80 : 0) |
                                                              (pos + n == nal.size() ? 0x40 : 0))};
                fu.insert(fu.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
                if ((pos - 1) / fragment == lose)
                    ++m_seq;
                else
                    _Packet(fu, timestamp, pos + n == nal.size());
            }
        }
        uint64_t before;
        do {
            before = m_sink->Frames();
            m_scheduler->SingleStep(1);
        } while (m_sink->Frames() != before);
    }
    // Packets lost on the way: their sequence numbers go by.
    void Lose(uint16_t packets) { m_seq = uint16_t(m_seq + packets); }
    DummySink& Sink() { return *m_sink; }
    std::vector<Out> Video() {
        m_sink->Packetizer().Flush();
        Collect out;
        for (PPacket* p : m_packets)
            out.OnPacket(p);
        m_packets.clear();
        return out.Video();
    }

private:
    void _Packet(const std::vector<uint8_t>& payload, uint32_t timestamp, bool marker) {
        std::vector<uint8_t> p = {0x80, uint8_t(96 | (marker ? 0x80 : 0)), uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(timestamp >> 24),
                                  uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp), 0, 0, 0, 1};
        p.insert(p.end(), payload.begin(), payload.end());
        ++m_seq;
        m_arrivalUs += 10;
        m_video->rtpSource()->handlePacket(p.data(), p.size(), m_arrivalUs);
    }

    BasicTaskScheduler* m_scheduler;
    UsageEnvironment* m_env;
    MediaSession* m_session;
    MediaSubsession* m_video;
    DummySink* m_sink;
    std::vector<PPacket*> m_packets;
    uint16_t m_seq = 100;
    uint64_t m_arrivalUs = 1000000;
};

// A slice of `size` bytes (the first in its picture).
std::vector<uint8_t> Slice(uint8_t header, size_t size) {
    std::vector<uint8_t> s(size, 0x5a);
    s[0] = header;
    s[1] = 0x88;
    return s;
}

}  // namespace

// A 4.2 MB key frame (1080p at high quality) is larger than the sink's first buffer: it is taken whole.
// A unit larger than the RTP layer takes is said once, and the stream goes on from the next keyframe.
TEST(DummySinkTest, UnitsLargerThanTheFirstBufferArriveWholeAndLargerThanTheLimitAreSaid) {
    qvxtest::LogLines log;
    SinkOnRtp rtp;
    const std::vector<uint8_t> big = Slice(0x65, 4200000);
    uint32_t ts = 1000;
    rtp.Send(big, ts);
    rtp.Send(kP, ts += 3600);
    rtp.Send(Slice(0x41, rtpwire::kMaxNalUnitSize + 5000), ts += 3600);  // past the limit
    rtp.Send(kP, ts += 3600);                                          // refers to it
    rtp.Send(big, ts += 3600);
    rtp.Send(kP, ts += 3600);
    std::vector<Out> v = rtp.Video();
    ASSERT_EQ(v.size(), 4u);
    const std::vector<std::pair<uint32_t, size_t>> want = {
        {0, big.size()}, {40, kP.size()}, {160, big.size()}, {200, kP.size()}};
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].time, want[i].first) << i;
        EXPECT_EQ(v[i].bytes.size(), 5 + 4 + want[i].second) << i;
    }
    EXPECT_EQ(v[0].bytes[0], 0x17);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), v[0].bytes.begin() + 9));
    EXPECT_EQ(rtp.Sink().CutFrames(), 1u);
    EXPECT_EQ(rtp.Sink().Packetizer().DroppedPictures(), 2u);
    // The buffer grew to the unit it needed, not to the limit.
    EXPECT_GE(rtp.Sink().BufferSize(), big.size());
    EXPECT_LT(rtp.Sink().BufferSize(), rtpwire::kMaxNalUnitSize);
    EXPECT_EQ(log.Count("rtsp://cam/x: "), 1u) << log.All();
    EXPECT_EQ(log.Count("an H.264 unit larger than " + std::to_string(rtpwire::kMaxNalUnitSize) + " bytes was dropped"),
              1u)
        << log.All();
}

// RTP time from the wire: its 32-bit wrap is no jump; a step back across it is one.
TEST(DummySinkTest, TheRtpClockWrapIsNoJumpAndAStepBackAcrossItIs) {
    qvxtest::LogLines log;
    SinkOnRtp rtp;
    uint32_t ts = 0xFFFFFFFFu - 2 * 90000;  // two seconds before the wrap
    rtp.Send(kIdr, ts);
    for (int i = 1; i < 100; ++i)
        rtp.Send(kP, ts += 3600);
    EXPECT_EQ(rtp.Sink().Packetizer().Jumps(), 0u);
    ts -= 10 * 90000;  // back across the wrap
    for (int i = 0; i < 50; ++i)
        rtp.Send(kP, ts += 3600);
    std::vector<Out> v = rtp.Video();
    ASSERT_EQ(v.size(), 150u);
    for (size_t i = 1; i < v.size(); ++i) {
        EXPECT_EQ(v[i].time - v[i - 1].time, 40u) << i;
        EXPECT_EQ(v[i].cts(), 0u) << i;
    }
    EXPECT_EQ(rtp.Sink().Packetizer().Jumps(), 1u);
    EXPECT_EQ(log.Count("rtsp://cam/x: the camera's clock jumped back by 9.960 s"), 1u) << log.All();
}

// Losses seen by their RTP sequence numbers: a picture after whole packets went missing waits for the
// next keyframe, one that lost a fragment is dropped whole, and the log counts the packets.
TEST(DummySinkTest, SequenceGapsDropWhatTheyDamagedAndAreCounted) {
    qvxtest::LogLines log;
    SinkOnRtp rtp;
    const std::vector<uint8_t> key = Slice(0x65, 5000), p = Slice(0x41, 3000);
    uint32_t ts = 1000;
    rtp.Send(key, ts, 1000);
    rtp.Send(p, ts += 3600, 1000);
    rtp.Lose(2);                         // a whole picture of two packets
    rtp.Send(p, ts += 7200, 1000);       // refers to it
    rtp.Send(key, ts += 3600, 1000);
    rtp.Send(p, ts += 3600, 1000, 1);    // loses a middle fragment
    rtp.Send(p, ts += 3600, 1000);       // refers to it
    rtp.Send(key, ts += 3600, 1000, 0);  // loses its start
    rtp.Send(p, ts += 3600, 1000);
    rtp.Send(key, ts += 3600, 1000);
    std::vector<Out> v = rtp.Video();
    const std::vector<uint32_t> want = {0, 40, 160, 360};
    ASSERT_EQ(v.size(), want.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].time, want[i]) << i;
        EXPECT_EQ(v[i].bytes.size(), 5 + 4 + (want[i] == 40 ? p.size() : key.size())) << i;
    }
    // The picture after the gap, the cut one and the one after it, the one after the keyframe that lost
    // its start (which never became a picture: all of its units were skipped).
    EXPECT_EQ(rtp.Sink().Packetizer().LostPictures(), 4u);
    const std::regex counts("([0-9]+) RTP packets lost on the network and ([0-9]+) H.264 units incomplete: ([0-9]+)");
    std::istringstream lines(log.All());
    std::string line;
    uint64_t packets = 0, units = 0, pictures = 0;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, counts)) {
            packets += std::stoull(m[1].str());
            units += std::stoull(m[2].str());
            pictures += std::stoull(m[3].str());
        }
    EXPECT_EQ(packets, 4u) << log.All();
    EXPECT_EQ(units, 1u) << log.All();
    EXPECT_EQ(pictures, 4u) << log.All();
}
