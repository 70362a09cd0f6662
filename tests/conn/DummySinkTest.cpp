// Packetisation of ingested H.264: metadata and the AVC sequence header from the session's parameter
// sets or from in-band ones, one FLV video message per picture with its slices length-prefixed, decode
// times that only go forward with the presentation offset in the composition time, a camera clock that
// jumps, and pictures that arrived cut, or too large, dropped whole; units fed through RTP as a socket
// would feed them (large units, the RTP clock's wrap).
#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

using Frames = std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>;

// Pictures without B-frames, one a frame (40 ms), source times from `fromMs`.
void AppendIp(Frames& frames, int64_t fromMs, int count, bool key = false) {
    for (int i = 0; i < count; ++i)
        frames.push_back({key && i == 0 ? &kIdr : &kP, fromMs + 40 * i});
}

}  // namespace

// A camera whose clock steps (it resynchronised) starts a new timeline: output times go on a frame
// after the last, the presentation offset stays the stream's own, the log says it once; reordering and
// a pause in real time are no jumps.
TEST(DummySinkTest, AClockThatStepsStartsANewTimelineAtTheFrameInterval) {
    struct Unit {
        const std::vector<uint8_t>* nal;
        int64_t ptsMs, arrivalMs;
    };
    struct Case {
        const char* what;
        std::vector<Unit> units;
        uint64_t jumps;
        int64_t maxCtsMs;            // what the stream's own reordering needs
        int64_t gapAtMs, gapMs = 0;  // a decode time step kept (a pause in real time), and where it ends
    };
    auto build = [](const Frames& frames, int64_t pauseAtMs = -1, int64_t pauseMs = 0) {
        std::vector<Unit> units;
        int64_t arrival = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            arrival += (i == 0 ? 0 : 40) + (int64_t(i) == pauseAtMs ? pauseMs : 0);
            units.push_back({frames[i].first, frames[i].second, arrival});
        }
        return units;
    };
    std::vector<Case> cases;
    for (int64_t stepMs : {-10000, -30000, 10000, 60000}) {
        Frames f;
        AppendIp(f, 0, 100, true);
        AppendIp(f, 4000 + stepMs, 100);  // the next picture, by a clock that stepped
        cases.push_back({stepMs < 0 ? "step back" : "step forward", build(f), 1, 0, -1});
    }
    {
        Frames f = {{&kIdr, 0}};
        AppendIpbb(f, 1, 60);
        cases.push_back({"B-frames", build(f), 0, 120, -1});
        Frames g = {{&kIdr, 0}};
        AppendIpbb(g, 1, 30);
        AppendIpbb(g, 91 - 250, 30);  // ten seconds back
        cases.push_back({"B-frames and a step back", build(g), 1, 120, -1});
        // The step between the capture of two B-frames and of their P: the P comes first, by the new clock.
        Frames h = {{&kIdr, 0}};
        AppendIpbb(h, 1, 30);
        h.push_back({&kP, (93 - 250) * 40});
        h.push_back({&kB, 91 * 40});
        h.push_back({&kB, 92 * 40});
        AppendIpbb(h, 94 - 250, 30);
        cases.push_back({"B-frames and a step back inside a group", build(h), 1, 120, -1});
    }
    {
        Frames f;
        AppendIp(f, 0, 50, true);
        AppendIp(f, 50 * 40 + 3000, 50);  // the camera stopped sending for three seconds
        cases.push_back({"a pause in real time", build(f, 50, 3000), 0, 0, 50 * 40 + 3000, 3040});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvxtest::LogLines log;
        Collect out;
        AVCPacketizer p(&out);
        p.SetName("rtsp://cam/x");
        p.SetParameterSets(kSprop);
        for (const Unit& u : c.units)
            p.OnUnit(u.nal->data(), u.nal->size(), u.ptsMs * 1000, u.arrivalMs * 1000, false);
        p.Flush();
        EXPECT_EQ(p.Jumps(), c.jumps);
        EXPECT_EQ(log.Count("rtsp://cam/x: the camera's clock jumped"), c.jumps) << log.All();
        std::vector<Out> v = out.Video();
        ASSERT_EQ(v.size(), c.units.size());
        std::vector<std::pair<int64_t, int64_t>> shown;  // input order position, presentation time
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                // Decode times go on a frame apart (the kept pause aside), never back, never bunched.
                const int64_t step = int64_t(v[i].time) - int64_t(v[i - 1].time);
                EXPECT_EQ(step, int64_t(v[i].time) == c.gapAtMs ? c.gapMs : 40) << "picture " << i;
            }
            EXPECT_LE(int64_t(v[i].cts()), c.maxCtsMs) << "picture " << i;
            shown.push_back({int64_t(v[i].time) + int64_t(v[i].cts()), c.units[i].ptsMs});
        }
        // No two pictures are presented at one time (none is put over one of the old timeline).
        std::sort(shown.begin(), shown.end());
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_LT(shown[i - 1].first, shown[i].first) << i;
    }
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

    // One unit as one packet, or as FU-A fragments of `fragment` bytes; then the loop runs until the
    // sink has taken it.
    void Send(const std::vector<uint8_t>& nal, uint32_t timestamp, size_t fragment = 60000) {
        if (nal.size() <= fragment) {
            _Packet(nal, timestamp);
        } else {
            const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
            for (size_t pos = 1; pos < nal.size(); pos += fragment) {
                const size_t n = std::min(fragment, nal.size() - pos);
                std::vector<uint8_t> fu = {indicator, uint8_t((nal[0] & 0x1F) | (pos == 1 ? 0x80 : 0) |
                                                              (pos + n == nal.size() ? 0x40 : 0))};
                fu.insert(fu.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
                _Packet(fu, timestamp);
            }
        }
        uint64_t before;
        do {
            before = m_sink->Frames();
            m_scheduler->SingleStep(1);
        } while (m_sink->Frames() != before);
    }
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
    void _Packet(const std::vector<uint8_t>& payload, uint32_t timestamp) {
        std::vector<uint8_t> p = {0x80, 96, uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(timestamp >> 24),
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
