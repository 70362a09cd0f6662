// Session descriptions into sessions and subsessions (codecs, fmtp, control URLs, ranges, limits),
// parameter sets from sprop-parameter-sets, and frames out of a subsession's source with their normal
// play time, fed with RTP packets directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Time.h"
#include "rtsp/MediaSession.h"

namespace {

// The session-level control is "*", with a range of 0 to 10.5 s. The first medium is H264 on
// payload 96, with a mixed-case Profile-Level-ID key and a relative control. The second, on
// payload 0, has no rtpmap and an absolute control URL. The third is MPEG4-GENERIC at 44100 Hz
// with 2 channels, and its fmtp pairs are separated by "; ".
const char* kSdp =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-10.5\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;Profile-Level-ID=4d001e;sprop-parameter-sets=Z00AHpZUBQF/LwFAAAADAEAAAAyhAA==,aO48gA==\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:rtsp://other/audio\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1210; sizelength=13\r\n";

// fmtp keys are stored in lower case, so "Profile-Level-ID" is found as "profile-level-id". The
// space after each ';' is dropped, so "mode" is found too.
TEST(MediaSessionTest, ParsesADescription) {
    sdpwire::Session s;
    std::string error;
    ASSERT_TRUE(sdpwire::ParseSdp(kSdp, s, error)) << error;
    EXPECT_EQ(s.control, "*");
    EXPECT_TRUE(s.hasRange);
    EXPECT_DOUBLE_EQ(s.rangeEnd, 10.5);
    ASSERT_EQ(s.media.size(), 3u);
    EXPECT_EQ(s.media[0].medium, "video");
    EXPECT_EQ(s.media[0].codec, "H264");
    EXPECT_EQ(s.media[0].clockRate, 90000u);
    EXPECT_EQ(s.media[0].payloadFormat, 96);
    EXPECT_EQ(s.media[0].control, "stream=0");
    EXPECT_EQ(s.media[0].fmtp.at("profile-level-id"), "4d001e");
    EXPECT_EQ(s.media[1].codec, "PCMU");  // static payload type
    EXPECT_EQ(s.media[1].clockRate, 8000u);
    EXPECT_EQ(s.media[2].codec, "MPEG4-GENERIC");
    EXPECT_EQ(s.media[2].channels, 2u);
    EXPECT_EQ(s.media[2].fmtp.at("config"), "1210");
    EXPECT_EQ(s.media[2].fmtp.at("mode"), "AAC-hbr");
}

TEST(MediaSessionTest, RefusesDescriptionsOverTheLimits) {
    std::string error;
    sdpwire::Session s;
    EXPECT_FALSE(sdpwire::ParseSdp("s=no version\r\n", s, error));
    std::string many = "v=0\r\n";
    // The loop runs kMaxMediaCount + 1 times, one m-line more than allowed.
    for (size_t i = 0; i <= sdpwire::kMaxMediaCount; ++i)
        many += "m=video 0 RTP/AVP 96\r\n";
    EXPECT_FALSE(sdpwire::ParseSdp(many, s, error));
    // "a=x:" plus kMaxSdpLineLength characters makes a line longer than the limit.
    EXPECT_FALSE(sdpwire::ParseSdp("v=0\r\na=x:" + std::string(sdpwire::kMaxSdpLineLength, 'x') + "\r\n", s, error));
    // Odd lines are skipped, not trusted.
    ASSERT_TRUE(sdpwire::ParseSdp("v=0\r\nm=video\r\nm=video 99999 RTP/AVP 300\r\na=rtpmap:x\r\na=fmtp:96\r\n"
                                  "a=range:npt=junk\r\n\r\n=\r\nzz\r\n",
                                  s, error));
    // The bare "m=video" still opens a media entry, so there are two. 99999 is above the 16-bit
    // port range, so port stays 0. 300 is outside the 7-bit RTP payload type range, so
    // payloadFormat stays -1.
    ASSERT_EQ(s.media.size(), 2u);
    EXPECT_EQ(s.media[1].payloadFormat, -1);
    EXPECT_EQ(s.media[1].port, 0);
    std::string fmtp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 ";
    // A thousand key=value pairs are offered; the parser keeps at most kMaxAttributesPerMedia of
    // them.
    for (int i = 0; i < 1000; ++i)
        fmtp += "k" + std::to_string(i) + "=v;";
    ASSERT_TRUE(sdpwire::ParseSdp(fmtp + "\r\n", s, error));
    EXPECT_LE(s.media[0].fmtp.size(), sdpwire::kMaxAttributesPerMedia);
}

TEST(MediaSessionTest, MakesSubsessionsWithTheirAttributes) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    // A description that fails to parse gives no session and leaves a message in the environment.
    EXPECT_EQ(MediaSession::createNew(*env, "garbage"), nullptr);
    EXPECT_STRNE(env->getResultMsg(), "");
    MediaSession* session = MediaSession::createNew(*env, kSdp);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->hasSubsessions());
    MediaSubsessionIterator it(*session);
    MediaSubsession* video = it.next();
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(video->mediumName(), "video");
    EXPECT_STREQ(video->codecName(), "H264");
    EXPECT_STREQ(video->fmtp_spropparametersets(), "Z00AHpZUBQF/LwFAAAADAEAAAAyhAA==,aO48gA==");
    // attrVal_str finds the attribute under a differently cased name, so lookup ignores case.
    EXPECT_STREQ(video->attrVal_str("SPROP-parameter-sets"), video->fmtp_spropparametersets());
    EXPECT_EQ(video->attrVal_unsigned("packetization-mode"), 1u);
    // The subsession's end time comes from the session-level range, since its own m-section has
    // none.
    EXPECT_DOUBLE_EQ(video->playEndTime(), 10.5);
    // initiate opens the receiving side: a client port, a read source and an RTCP instance. The
    // port is expected to be even, as RTP ports are by convention.
    ASSERT_TRUE(video->initiate());
    EXPECT_EQ(video->clientPortNum() % 2, 0);
    EXPECT_NE(video->readSource(), nullptr);
    EXPECT_NE(video->rtcpInstance(), nullptr);
    // The iterator gives subsessions in the order of the m-lines. The absolute control URL is kept
    // exactly as written.
    MediaSubsession* pcmu = it.next();
    EXPECT_STREQ(pcmu->controlPath(), "rtsp://other/audio");
    EXPECT_STREQ(it.next()->fmtp_config(), "1210");
    EXPECT_EQ(it.next(), nullptr);
    // Teardown runs in reverse order of creation: media, then environment, then scheduler.
    Medium::close(session);
    env->reclaim();
    delete scheduler;
}

TEST(MediaSessionTest, ParsesSPropParameterSets) {
    unsigned n = 0;
    // The result is an array allocated with new[]. n counts its records, and the caller frees it
    // with delete[].
    SPropRecord* r = parseSPropParameterSets("Z00AHpZUBQF/LwFAAAADAEAAAAyhAA==,aO48gA==", n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(r[0].sPropBytes[0] & 0x1f, 7);
    EXPECT_EQ(r[1].sPropLength, 4u);
    EXPECT_EQ(r[1].sPropBytes[0], 0x68);
    delete[] r;
    // Broken and empty records are left out; nothing at all gives null.
    r = parseSPropParameterSets("!!!,,aO48gA==,", n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].sPropBytes[0], 0x68);
    delete[] r;
    EXPECT_EQ(parseSPropParameterSets("", n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(parseSPropParameterSets(nullptr, n), nullptr);
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "aO48gA==,";
    // A hundred records are offered; only kMaxSPropRecords of them are returned.
    r = parseSPropParameterSets(many.c_str(), n);
    EXPECT_EQ(n, kMaxSPropRecords);
    delete[] r;
}

// Collects frames given by a source, as a sink does.
class CollectingSink : public MediaSink {
public:
    // The 16-byte buffer is smaller than the 40-byte frame used later, so truncation can be seen.
    CollectingSink(UsageEnvironment& env, MediaSubsession& sub) : MediaSink(env), m_sub(sub), m_buffer(16) {}
    struct Got {
        std::vector<uint8_t> data;
        unsigned truncated;
        double npt;
    };
    std::vector<Got> got;

protected:
    // This is called once by startPlaying and again from _After after every frame, so frames are
    // requested one at a time for as long as the sink plays.
    bool continuePlaying() override {
        fSource->getNextFrame(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), &_After, this, nullptr, nullptr);
        return true;
    }

private:
    // Only size bytes are copied, at most the buffer's 16. The number of bytes cut off and the
    // normal play time the subsession works out from the presentation time are stored with them.
    static void _After(void* self, unsigned size, unsigned truncated, timeval pt, unsigned) {
        CollectingSink* s = static_cast<CollectingSink*>(self);
        s->got.push_back({std::vector<uint8_t>(s->m_buffer.begin(), s->m_buffer.begin() + size), truncated,
                          s->m_sub.getNormalPlayTime(pt)});
        s->continuePlaying();
    }
    MediaSubsession& m_sub;
    std::vector<uint8_t> m_buffer;
};

// The fixed 12-byte RTP header holds version 2, the marker bit with payload type 96, the
// big-endian sequence number and timestamp, and SSRC 1. A 2-byte payload therefore gives the 14
// bytes passed to handlePacket.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p = {0x80, 0x80 | 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 1};
    for (uint8_t b : payload)
        p.push_back(b);
    return p;
}

// At the 90 kHz video clock, 90000 ticks are one second. Play time is 2.5 s plus the ticks since
// the RTP-Info time, divided by 90000. For example, 0xFFFFF000 + 180000 wraps past 2^32, yet the
// frame still gives 2.5 + 2 = 4.5 s.
TEST(MediaSessionTest, GivesFramesInOrderWithPlayTimeFromRtpInfo) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    MediaSession* session = MediaSession::createNew(*env, kSdp);
    MediaSubsession* video = session->subsessions()[0];
    ASSERT_TRUE(video->initiate());
    // PLAY said: the stream starts at 2.5 s, RTP time 0xFFFFF000 (so the clock wraps during the test).
    video->m_hasPlayRange = true;
    video->m_playStart = 2.5;
    video->m_hasRtpInfo = true;
    video->m_rtpInfoTime = 0xFFFFF000u;
    CollectingSink* sink = new CollectingSink(*env, *video);
    ASSERT_TRUE(sink->startPlaying(*video->readSource(), nullptr, nullptr));

    RTPSource* src = video->rtpSource();
    uint64_t now = plat::MonotonicUs();
    // Seconds 0, 1 (arrives after 2), 2, across the 32-bit wrap; the middle frame is larger than the
    // sink's buffer.
    std::vector<uint8_t> big(40, 0x41);
    // The sequence numbers 65535, 1 and 0 cross the 16-bit wrap and arrive out of order, yet the
    // frames must come out as 65535, 0, 1.
    src->handlePacket(Rtp(65535, 0xFFFFF000u, {0x65, 1}).data(), 14, now);
    src->handlePacket(Rtp(1, 0xFFFFF000u + 180000, {0x41, 3}).data(), 14, now);
    std::vector<uint8_t> p = Rtp(0, 0xFFFFF000u + 90000, big);
    src->handlePacket(p.data(), p.size(), now);
    // Delivery happens in scheduled tasks, so the scheduler is stepped up to 20 times until three
    // frames arrive.
    for (int i = 0; i < 20 && sink->got.size() < 3; ++i)
        scheduler->SingleStep(1000);
    ASSERT_EQ(sink->got.size(), 3u);
    EXPECT_EQ(sink->got[0].data, (std::vector<uint8_t>{0x65, 1}));
    EXPECT_NEAR(sink->got[0].npt, 2.5, 1e-6);
    // The 40-byte frame gives the first 16 bytes, and truncated reports the other 24.
    EXPECT_EQ(sink->got[1].data.size(), 16u);
    EXPECT_EQ(sink->got[1].truncated, 24u);
    EXPECT_NEAR(sink->got[1].npt, 3.5, 1e-6);
    EXPECT_NEAR(sink->got[2].npt, 4.5, 1e-6);
    EXPECT_FALSE(src->hasBeenSynchronizedUsingRTCP());

    // A sender report moves presentation times to the sender's clock; play time goes on unchanged.
    src->noteSenderReport(0xe0000000u, 0, 0xFFFFF000u + 270000);
    src->handlePacket(Rtp(2, 0xFFFFF000u + 270000, {0x41, 4}).data(), 14, now);
    for (int i = 0; i < 20 && sink->got.size() < 4; ++i)
        scheduler->SingleStep(1000);
    ASSERT_EQ(sink->got.size(), 4u);
    EXPECT_TRUE(src->hasBeenSynchronizedUsingRTCP());
    EXPECT_NEAR(sink->got[3].npt, 5.5, 1e-6);

    // The sink is closed before the session whose source it reads.
    Medium::close(sink);
    Medium::close(session);
    env->reclaim();
    delete scheduler;
}

}  // namespace

namespace {

// The handler receives the counter through its void* argument, so each test can count BYEs on its
// own object.
struct ByeSeen {
    int count = 0;
    static void Handler(void* self) { ++static_cast<ByeSeen*>(self)->count; }
};

TEST(MediaSessionTest, ReportsByeOfItsSourceOnceAndBoundsRtcpSize) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    MediaSession* session = MediaSession::createNew(*env, kSdp);
    MediaSubsession* video = session->subsessions()[0];
    ASSERT_TRUE(video->initiate());
    ByeSeen seen;
    video->rtcpInstance()->setByeHandler(&ByeSeen::Handler, &seen);
    uint64_t now = plat::MonotonicUs();
    video->rtpSource()->handlePacket(Rtp(1, 0, {0x41, 1}).data(), 14, now);  // SSRC 1
    // Both are 8-byte RTCP BYE packets (type 203) naming one SSRC in their last four bytes: 2 in
    // the first, 1 in the second. Only SSRC 1 has sent RTP so far.
    const uint8_t otherBye[] = {0x81, 203, 0, 1, 0, 0, 0, 2};
    const uint8_t ourBye[] = {0x81, 203, 0, 1, 0, 0, 0, 1};
    video->rtcpInstance()->handlePacket(otherBye, sizeof(otherBye));
    for (int i = 0; i < 5; ++i)
        scheduler->SingleStep(1000);
    EXPECT_EQ(seen.count, 0) << "a BYE of another sender";
    // The same BYE arrives twice, yet the handler must run only once.
    video->rtcpInstance()->handlePacket(ourBye, sizeof(ourBye));
    video->rtcpInstance()->handlePacket(ourBye, sizeof(ourBye));
    for (int i = 0; i < 5; ++i)
        scheduler->SingleStep(1000);
    EXPECT_EQ(seen.count, 1);

    // The RTCP size limit only ever grows, and interleaved packets above it are not read.
    unsigned before = maxRTCPPacketSize();
    EXPECT_GE(before, 1450u);
    setMaxRTCPPacketSize(100);
    EXPECT_EQ(maxRTCPPacketSize(), before);
    setMaxRTCPPacketSize(before + 1000);
    EXPECT_EQ(maxRTCPPacketSize(), before + 1000);
    // The packet is 2000 bytes over the old limit and 1000 over the new one. Its first eight bytes
    // form the same BYE from SSRC 1 as above.
    std::vector<uint8_t> big(before + 2000, 0);
    big[0] = 0x81;
    big[1] = 203;
    big[3] = 1;
    big[7] = 1;
    // A new counter keeps this count apart from the BYE seen earlier.
    ByeSeen again;
    video->rtcpInstance()->setByeHandler(&ByeSeen::Handler, &again);
    video->rtcpInstance()->handleInterleavedPacket(big.data(), big.size());
    for (int i = 0; i < 5; ++i)
        scheduler->SingleStep(1000);
    EXPECT_EQ(again.count, 0);
    // The same bytes cut to 8 are within the limit, so the BYE is read and counted.
    video->rtcpInstance()->handleInterleavedPacket(big.data(), 8);
    for (int i = 0; i < 5; ++i)
        scheduler->SingleStep(1000);
    EXPECT_EQ(again.count, 1);

    Medium::close(session);
    env->reclaim();
    delete scheduler;
}

}  // namespace

namespace {

TEST(MediaSessionTest, ASinkMayOutliveItsClosedSession) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    MediaSession* session = MediaSession::createNew(*env, kSdp);
    MediaSubsession* video = session->subsessions()[0];
    ASSERT_TRUE(video->initiate());
    CollectingSink* sink = new CollectingSink(*env, *video);
    ASSERT_TRUE(sink->startPlaying(*video->readSource(), nullptr, nullptr));
    video->rtpSource()->handlePacket(Rtp(1, 0, {0x41, 1}).data(), 14, plat::MonotonicUs());
    // A frame delivery is still waiting in the scheduler when the session goes. The step that
    // follows must run without the session, and the sink is stopped and closed afterwards.
    Medium::close(session);  // with a delivery still scheduled
    scheduler->SingleStep(1000);
    sink->stopPlaying();
    Medium::close(sink);
    env->reclaim();
    delete scheduler;
}

}  // namespace

namespace {

// Without a play range the play time starts at 0. RTP-Info time 1000 matches the first frame, so
// frame i should play at i × 2^30 / 90000, about i × 11930.46 s.
TEST(MediaSessionTest, PlayTimeKeepsGrowingForHoursPastHalfTheRtpClock) {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    MediaSession* session = MediaSession::createNew(*env, kSdp);
    MediaSubsession* video = session->subsessions()[0];
    ASSERT_TRUE(video->initiate());
    video->m_hasRtpInfo = true;
    video->m_rtpInfoTime = 1000;
    CollectingSink* sink = new CollectingSink(*env, *video);
    ASSERT_TRUE(sink->startPlaying(*video->readSource(), nullptr, nullptr));
    // Frames a quarter of the 32-bit clock apart (about 3.3 hours at 90 kHz each).
    const uint32_t step = 1u << 30;
    for (uint16_t i = 0; i < 6; ++i) {
        // The timestamp is computed in 32 bits, so it passes 2^31 at i = 2 and wraps to 1000 again
        // at i = 4. The play times must still keep growing.
        video->rtpSource()->handlePacket(Rtp(i, 1000 + i * step, {0x41, 1}).data(), 14, plat::MonotonicUs());
        for (int k = 0; k < 20 && sink->got.size() < i + 1u; ++k)
            scheduler->SingleStep(1000);
    }
    ASSERT_EQ(sink->got.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(sink->got[i].npt, i * (step / 90000.0), 1e-3) << i;
    Medium::close(sink);
    Medium::close(session);
    env->reclaim();
    delete scheduler;
}

}  // namespace
