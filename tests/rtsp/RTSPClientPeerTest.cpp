// The RTSP client against a real server (GStreamer's RTSP server serving an H.264 test pattern at
// 25 frames per second): DESCRIBE, SETUP and PLAY over UDP and over interleaved TCP, about two seconds
// of frames, parameter sets from the description or in-band, Digest and Basic logins. Each test runs
// the event loop on its own thread for a bounded time; the server is killed by its pid.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/UsageEnvironment.h"
#include "support/RtspServer.h"

namespace {

struct Frame {
    uint8_t nalType;
    unsigned size;
    unsigned truncated;
    double pt;   // presentation time, seconds
    double npt;  // normal play time, seconds
    bool synced;
};

struct Ingest;

// A sink that records every unit it is given.
class RecordingSink : public MediaSink {
public:
    RecordingSink(UsageEnvironment& env, MediaSubsession& sub, Ingest& ingest)
        : MediaSink(env), m_sub(sub), m_ingest(ingest), m_buffer(512 * 1024) {}

protected:
    bool continuePlaying() override {
        if (!fSource)
            return false;
        fSource->getNextFrame(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), &RecordingSink::_After, this,
                              &MediaSink::onSourceClosure, this);
        return true;
    }

private:
    static void _After(void* self, unsigned size, unsigned truncated, timeval pt, unsigned);
    MediaSubsession& m_sub;
    Ingest& m_ingest;
    std::vector<uint8_t> m_buffer;
};

// One ingest, driven as the connections drive the library: DESCRIBE, SETUP of each subsession, PLAY.
struct Ingest : public RTSPClient {
    Ingest(UsageEnvironment& env, const std::string& url, bool tcp)
        : RTSPClient(env, url.c_str(), 0, nullptr, 0, -1), overTcp(tcp) {}
    ~Ingest() override {
        for (MediaSubsession* s : session ? session->subsessions() : std::vector<MediaSubsession*>{})
            Medium::close(s->sink);
        Medium::close(session);
    }

    static void OnDescribe(RTSPClient* c, int code, const char* text) {
        Ingest* self = static_cast<Ingest*>(c);
        if (code != 0) {
            self->Fail("DESCRIBE " + std::to_string(code) + " " + text);
            return;
        }
        self->sdp = text;
        self->session = MediaSession::createNew(self->envir(), text);
        if (!self->session || !self->session->hasSubsessions()) {
            self->Fail("no session");
            return;
        }
        self->iter = new MediaSubsessionIterator(*self->session);
        self->SetupNext();
    }
    void SetupNext() {
        while ((current = iter->next()) != nullptr) {
            if (!current->initiate()) {
                Fail(std::string("initiate: ") + envir().getResultMsg());
                continue;
            }
            sendSetupCommand(*current, &Ingest::OnSetup, false, overTcp);
            return;
        }
        delete iter;
        iter = nullptr;
        sendPlayCommand(*session, &Ingest::OnPlay);
    }
    static void OnSetup(RTSPClient* c, int code, const char* text) {
        Ingest* self = static_cast<Ingest*>(c);
        if (code != 0) {
            self->Fail("SETUP " + std::to_string(code) + " " + text);
        } else {
            ++self->setups;
            self->current->rtpSource()->setPacketReorderingThresholdTime(1000000);
            self->current->sink = new RecordingSink(self->envir(), *self->current, *self);
            self->current->sink->startPlaying(*self->current->readSource(), nullptr, nullptr);
        }
        self->SetupNext();
    }
    static void OnPlay(RTSPClient* c, int code, const char* text) {
        Ingest* self = static_cast<Ingest*>(c);
        if (code != 0)
            self->Fail("PLAY " + std::to_string(code) + " " + text);
        else
            self->playing = true;
    }
    void Fail(const std::string& why) {
        if (error.empty())
            error = why;
    }

    bool overTcp;
    std::string sdp;
    MediaSession* session = nullptr;
    MediaSubsessionIterator* iter = nullptr;
    MediaSubsession* current = nullptr;
    int setups = 0;
    bool playing = false;
    std::string error;
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> parameterSets;  // in-band SPS/PPS
};

void RecordingSink::_After(void* self, unsigned size, unsigned truncated, timeval pt, unsigned) {
    RecordingSink* s = static_cast<RecordingSink*>(self);
    Frame f;
    f.nalType = size > 0 ? (s->m_buffer[0] & 0x1f) : 0;
    f.size = size;
    f.truncated = truncated;
    f.pt = static_cast<double>(pt.tv_sec) + pt.tv_usec / 1e6;
    f.npt = s->m_sub.getNormalPlayTime(pt);
    f.synced = s->m_sub.rtpSource()->hasBeenSynchronizedUsingRTCP();
    s->m_ingest.frames.push_back(f);
    if ((f.nalType == 7 || f.nalType == 8) && s->m_ingest.parameterSets.size() < 8)
        s->m_ingest.parameterSets.emplace_back(s->m_buffer.begin(), s->m_buffer.begin() + size);
    s->continuePlaying();
}

struct LoopStop {
    std::atomic<char>* watch;
    static void Fire(void* self) { static_cast<LoopStop*>(self)->watch->store(1); }
};

// Runs one ingest for about `seconds` of play (bounded overall) and returns what it saw.
struct Result {
    std::string error, sdp;
    int setups = 0;
    bool playing = false;
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> parameterSets;
    std::string sprop;
    uint64_t reports = 0;  // receiver reports sent for the video
};

Result RunIngest(const std::string& url, bool tcp, double seconds) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    Ingest* ingest = new Ingest(*env, url, tcp);
    ingest->setUserAgentString("QVXJS/test");
    ingest->sendDescribeCommand(&Ingest::OnDescribe);
    std::atomic<char> watch{0};
    LoopStop stop{&watch};
    uint64_t deadline = plat::MonotonicMs() + 10000;
    uint64_t playAt = 0;
    // Step the loop by hand so the run ends a fixed time after PLAY, or on failure, or at the deadline.
    while (plat::MonotonicMs() < deadline) {
        scheduler->SingleStep();
        if (!ingest->error.empty() && !ingest->playing && ingest->iter == nullptr)
            break;
        if (ingest->playing && playAt == 0)
            playAt = plat::MonotonicMs();
        if (playAt && plat::MonotonicMs() - playAt > seconds * 1000)
            break;
    }
    (void)stop;
    Result r;
    r.error = ingest->error;
    r.sdp = ingest->sdp;
    r.setups = ingest->setups;
    r.playing = ingest->playing;
    r.frames = ingest->frames;
    r.parameterSets = ingest->parameterSets;
    if (ingest->session && ingest->session->hasSubsessions()) {
        MediaSubsession* video = ingest->session->subsessions()[0];
        r.sprop = video->fmtp_spropparametersets();
        if (video->rtcpInstance())
            r.reports = video->rtcpInstance()->reportsSent();
    }
    if (ingest->session)
        ingest->sendTeardownCommand(*ingest->session, nullptr);
    Medium::close(ingest);
    env->reclaim();
    delete scheduler;
    return r;
}

// Frames per picture: the count of distinct presentation times of slices.
int PictureCount(const std::vector<Frame>& frames) {
    std::map<double, int> pts;
    for (const Frame& f : frames)
        if (f.nalType == 1 || f.nalType == 5)
            ++pts[f.pt];
    return static_cast<int>(pts.size());
}

class RTSPClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(qvxtest::GstRtspServer::Script().c_str(), R_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no RTSP test server";
    }
    bool StartServer(const std::vector<std::string>& extra) { return m_server.Start(extra); }
    std::string Url(const std::string& login = "") const {
        return "rtsp://" + login + "127.0.0.1:" + std::to_string(m_server.Port()) + "/test";
    }

    void ExpectGoodStream(const Result& r, bool spropExpected) {
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.setups, 1);
        ASSERT_TRUE(r.playing);
        // 25 pictures a second for about two seconds; the first key frame may take a moment.
        int pictures = PictureCount(r.frames);
        EXPECT_GE(pictures, 30);
        EXPECT_LE(pictures, 75);
        bool key = false;
        for (const Frame& f : r.frames) {
            EXPECT_EQ(f.truncated, 0u);
            key = key || f.nalType == 5;
        }
        EXPECT_TRUE(key);
        if (spropExpected) {
            unsigned n = 0;
            SPropRecord* rec = parseSPropParameterSets(r.sprop.c_str(), n);
            ASSERT_GE(n, 2u);
            EXPECT_EQ(rec[0].sPropBytes[0] & 0x1f, 7);
            EXPECT_EQ(rec[1].sPropBytes[0] & 0x1f, 8);
            delete[] rec;
        } else {
            EXPECT_TRUE(r.sprop.empty());
        }
        // In-band parameter sets come with every key frame in this stream.
        bool sps = false, pps = false;
        for (const auto& p : r.parameterSets) {
            sps = sps || (p[0] & 0x1f) == 7;
            pps = pps || (p[0] & 0x1f) == 8;
        }
        EXPECT_TRUE(sps && pps);
        // Without B-frames, presentation and play times never go back, before or after a sender report.
        double lastPt = 0, lastNpt = -1;
        bool lastSynced = false;
        for (const Frame& f : r.frames) {
            if (f.synced == lastSynced) {
                EXPECT_GE(f.pt, lastPt);
            }
            EXPECT_GE(f.npt, lastNpt - 1e-6);
            EXPECT_GE(f.npt, 0.0);
            lastPt = f.pt;
            lastNpt = f.npt;
            lastSynced = f.synced;
        }
        EXPECT_GT(lastNpt, 1.0);
        EXPECT_LT(lastNpt, 5.0);
        EXPECT_GE(r.reports, 1u) << "receiver reports go out from the first second on";
    }

    qvxtest::GstRtspServer m_server;
};

TEST_F(RTSPClientPeerTest, PlaysOverUdp) {
    ASSERT_TRUE(StartServer({}));
    ExpectGoodStream(RunIngest(Url(), false, 2.0), true);
}

TEST_F(RTSPClientPeerTest, PlaysInterleavedOverTcp) {
    ASSERT_TRUE(StartServer({}));
    ExpectGoodStream(RunIngest(Url(), true, 2.0), true);
}

TEST_F(RTSPClientPeerTest, TakesParameterSetsInBandWithoutSprop) {
    ASSERT_TRUE(StartServer({"--no-sprop"}));
    ExpectGoodStream(RunIngest(Url(), true, 2.0), false);
}

TEST_F(RTSPClientPeerTest, KeepsDecodeOrderWithBFrames) {
    ASSERT_TRUE(StartServer({"2"}));
    Result r = RunIngest(Url(), false, 2.0);
    EXPECT_TRUE(r.error.empty()) << r.error;
    int pictures = PictureCount(r.frames);
    EXPECT_GE(pictures, 30);
    EXPECT_LE(pictures, 75);
    // Units come in decode order, so play time steps back at B-frames; it never runs far from the rate.
    int backwards = 0;
    double last = -1;
    for (const Frame& f : r.frames) {
        if (f.npt < last - 1e-6)
            ++backwards;
        EXPECT_GT(f.npt, -0.5);
        EXPECT_LT(f.npt, 5.0);
        last = f.npt;
    }
    EXPECT_GT(backwards, 0) << "no B-frames seen";
}

TEST_F(RTSPClientPeerTest, LogsInWithDigest) {
    ASSERT_TRUE(StartServer({"--auth", "user:se cret"}));
    Result wrong = RunIngest(Url("user:bad@"), true, 0.5);
    EXPECT_NE(wrong.error.find("401"), std::string::npos) << wrong.error;
    EXPECT_FALSE(wrong.playing);
    Result none = RunIngest(Url(), true, 0.5);
    EXPECT_NE(none.error.find("401"), std::string::npos) << none.error;
    ExpectGoodStream(RunIngest(Url("user:se%20cret@"), true, 2.0), true);
}

TEST_F(RTSPClientPeerTest, LogsInWithBasic) {
    ASSERT_TRUE(StartServer({"--auth", "user:pw", "--basic"}));
    Result wrong = RunIngest(Url("user:bad@"), false, 0.5);
    EXPECT_NE(wrong.error.find("401"), std::string::npos) << wrong.error;
    ExpectGoodStream(RunIngest(Url("user:pw@"), false, 2.0), true);
}

}  // namespace
