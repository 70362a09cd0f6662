#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::Data;
using qvxtest::MetaData;
using qvxtest::RecordingStream;
using qvxtest::Seen;
using qvxtest::Source;
using qvxtest::Video;

namespace {

struct Player {
    explicit Player(int32_t pool, bool autoDrain = true) : stream(autoDrain) {
        subscriber = new Subscriber;
        subscriber->Init(pool, &stream);
        stream.Bind(subscriber);
    }
    ~Player() { Subscriber::Release(&subscriber); }
    RecordingStream stream;
    Subscriber* subscriber;
};

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = CreatePublisherMgr();
        ASSERT_NE(pool, 0);
        manager = FindPublisherMgr(pool);
        manager->SetLiveExecutor(&executor);
    }
    void TearDown() override { RemovePublisherMgr(pool); }

    // A stream with headers and a GOP under way: K at 0, then audio and P frames to 80.
    void StartStream(Source& source, bool declareVideo = true) {
        source.Feed(MetaData(0, declareVideo));
        source.Feed(Video(0, false, true));
        source.Feed(Audio(0, true));
        source.Feed(Video(0, true));
        source.Feed(Audio(20));
        source.Feed(Video(40, false));
        source.Feed(Audio(43));
        source.Feed(Video(80, false));
    }

    qvxtest::InlineExecutor executor;  // outlives the pool's pipes
    int32_t pool = 0;
    PublisherMgr* manager = nullptr;
};

TEST_F(HubTest, LateJoinerGetsMetadataHeadersThenTheGopFromTheLastKeyframe) {
    Source source(pool, "live");
    ASSERT_EQ(source.result, 0u);
    ASSERT_TRUE(source.publisher->Start());
    StartStream(source);
    source.Feed(Video(120, true));
    source.Feed(Audio(140));

    // Nothing to ask for: the start brings the metadata (at 0, where the player's timeline opens) and both
    // headers (with the keyframe's time), in the subscriber's one delivery order, right before the keyframe;
    // and it comes at once, not with the publisher's next packet, which may be long in coming.
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("live", false), 0u);
    player.stream.Pump();
    std::vector<Seen> start = player.stream.Take();
    EXPECT_EQ(player.stream.Wakes(), 1u);
    ASSERT_EQ(start.size(), 6u) << qvxtest::Describe(start);
    source.Feed(Video(160, false));
    player.stream.Pump();
    source.Feed(Audio(180));
    player.stream.Pump();

    std::vector<Seen> seen = start;
    for (const Seen& later : player.stream.Take())
        seen.push_back(later);
    ASSERT_EQ(seen.size(), 8u) << qvxtest::Describe(seen);
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 120u);
    EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
    EXPECT_EQ(seen[2].type, uint32_t(MSG_VIDEO));
    EXPECT_EQ(seen[2].flags & 0x14, 0x14u);
    EXPECT_EQ(seen[3].type, uint32_t(MSG_AUDIO));
    EXPECT_EQ(seen[3].flags & PF_AUDIO_SEQ_HEADER, uint32_t(PF_AUDIO_SEQ_HEADER));
    EXPECT_EQ(seen[1].time, 0u);
    for (int i = 2; i <= 3; ++i)
        EXPECT_EQ(seen[i].time, 120u) << i;
    const uint32_t types[] = {MSG_VIDEO, MSG_AUDIO, MSG_VIDEO, MSG_AUDIO};
    const uint64_t times[] = {120, 140, 160, 180};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[4 + i].what, Seen::SEND) << i;
        EXPECT_EQ(seen[4 + i].type, types[i]) << i;
        EXPECT_EQ(seen[4 + i].time, times[i]) << i;
    }
    EXPECT_EQ(seen[4].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
}

TEST_F(HubTest, SubscriberBeforeTheFirstKeyframeWaitsForIt) {
    Source source(pool, "early");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("early", false), 0u);
    source.Feed(MetaData(0));
    source.Feed(Video(0, false));
    source.Feed(Audio(10));
    source.Feed(Video(40, false));
    player.stream.Pump();
    for (const Seen& s : player.stream.Take())
        EXPECT_NE(s.what, Seen::LIVE_START);
    source.Feed(Video(80, true));
    player.stream.Pump();
    std::vector<Seen> seen = player.stream.Take();
    ASSERT_EQ(seen.size(), 3u) << qvxtest::Describe(seen);
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 80u);
    EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
    EXPECT_EQ(seen[1].time, 0u);
    EXPECT_EQ(seen[2].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
}

TEST_F(HubTest, AudioOnlyStreamStartsAtTheNextAudioPacket) {
    Source source(pool, "radio");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0, false));
    source.Feed(Audio(0, false, 2));
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("radio", false), 0u);
    source.Feed(Audio(26, false, 2));
    player.stream.Pump();
    std::vector<Seen> seen = player.stream.Take();
    ASSERT_EQ(seen.size(), 3u) << qvxtest::Describe(seen);
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 26u);
    EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
    EXPECT_EQ(seen[1].time, 0u);
    EXPECT_EQ(seen[2].type, uint32_t(MSG_AUDIO));
}

// A reader that takes half of what comes keeps its queue full and drops GOP after GOP: after the stall
// limit of that it is given up, while a reader that keeps up is never.
TEST_F(HubTest, AReaderThatKeepsDroppingGopsIsGivenUp) {
    qvxtest::TestHubClock clock;  // the source's pace
    Subscriber::SetStallLimit(200);
    Source source(pool, "slow");
    ASSERT_TRUE(source.publisher->Start());
    StartStream(source);
    Player slow(pool, false), fast(pool);
    ASSERT_EQ(slow.subscriber->Subscribe("slow", false), 0u);
    ASSERT_EQ(fast.subscriber->Subscribe("slow", false), 0u);
    slow.subscriber->SetTimeout(5000);
    bool overflow = false, dropped = false;
    for (uint32_t n = 3; !overflow && n < 1000; ++n) {
        clock.Advance(40);
        source.Feed(Video(n * 40, n % 25 == 0));
        source.Feed(Audio(n * 40 + 20));
        slow.stream.Pump();
        fast.stream.Pump();
        if (n % 2 == 0)
            slow.subscriber->Drain();
        for (const Seen& s : slow.stream.Take()) {
            overflow = overflow || s.what == Seen::OVERFLOW;
            dropped = dropped || s.what == Seen::COUNTS;
        }
        for (const Seen& s : fast.stream.Take())
            ASSERT_TRUE(s.what == Seen::SEND || s.what == Seen::LIVE_START) << qvxtest::Describe({s});
    }
    Subscriber::SetStallLimit(0);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(overflow) << "the slow reader was kept";
}

TEST_F(HubTest, UndeclaredVideoStartsAtAKeyframe) {
    Source source(pool, "undeclared");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0, false));
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("undeclared", false), 0u);
    source.Feed(Audio(0));
    source.Feed(Video(20, false));  // mid-GOP: must not reach the player
    source.Feed(Audio(23));
    source.Feed(Video(40, true));
    source.Feed(Video(80, false));
    player.stream.Pump();
    std::vector<Seen> sends;
    for (const Seen& s : player.stream.Sends())
        if (s.type != MSG_DATA)
            sends.push_back(s);
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[2].type, uint32_t(MSG_VIDEO));
    EXPECT_EQ(sends[2].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
    // A player joining now waits for video too (seen in the packets, not the metadata).
    Player late(pool);
    ASSERT_EQ(late.subscriber->Subscribe("undeclared", false), 0u);
    source.Feed(Audio(90));
    late.stream.Pump();
    std::vector<Seen> seen = late.stream.Take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 40u);
}

TEST_F(HubTest, WaitingSubscriberIsAttachedWhenThePublisherStarts) {
    Player waiter(pool);
    Player other(pool);
    EXPECT_EQ(waiter.subscriber->Subscribe("soon", true), 23u);
    EXPECT_EQ(other.subscriber->Subscribe("later", true), 23u);
    EXPECT_EQ(manager->WaitingCount(), 2u);

    Source source(pool, "soon");
    EXPECT_EQ(manager->WaitingCount(), 2u);  // the pipe exists but nobody publishes yet
    ASSERT_TRUE(source.publisher->Start());
    EXPECT_EQ(manager->WaitingCount(), 1u);
    PublishPipe* pipe = waiter.subscriber->GetPipe();
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->SubscriberCount(), 1u);
    EXPECT_EQ(other.subscriber->GetPipe(), nullptr);

    source.Feed(Video(0, true));
    waiter.stream.Pump();
    EXPECT_EQ(waiter.stream.Sends().size(), 1u);

    // The waiter holds a reference of its own: it leaves cleanly, and the pipe goes with the publisher.
    waiter.subscriber->Unsubscribe();
    EXPECT_EQ(pipe->SubscriberCount(), 0u);
    Publisher::Release(&source.publisher);
    EXPECT_FALSE(manager->IsPublished("soon"));
    Subscriber::Release(&other.subscriber);
    EXPECT_EQ(manager->WaitingCount(), 0u);
}

TEST_F(HubTest, SwitchingPublishersNeverTurnsTimeBack) {
    Source first(pool, "switch");
    Source second(pool, "switch");
    ASSERT_TRUE(first.publisher->Start());
    ASSERT_TRUE(second.publisher->Start());
    EXPECT_EQ(first.publisher->GetPublishId(), 1u);
    EXPECT_EQ(second.publisher->GetPublishId(), 2u);
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("switch", false), 0u);
    PublishPipe* pipe = player.subscriber->GetPipe();

    for (uint32_t t = 10000; t <= 12000; t += 40) {
        first.Feed(Video(t, t % 1000 == 0));
        second.Feed(Video(t - 10000, (t - 10000) % 1000 == 0));  // not current: kept, not fed
    }
    player.stream.Pump();
    std::vector<Seen> before = player.stream.Sends();
    ASSERT_EQ(before.size(), 51u);
    EXPECT_EQ(before.back().time, 12000u);

    EXPECT_EQ(pipe->SetPublishId(3), 63u);
    ASSERT_EQ(pipe->SetPublishId(2), 0u);
    for (uint32_t t = 2040; t <= 3000; t += 40) {
        first.Feed(Video(t + 10000, false));
        second.Feed(Video(t, t % 1000 == 0));
    }
    player.stream.Pump();
    std::vector<Seen> after = player.stream.Sends();
    ASSERT_FALSE(after.empty());
    // The second publisher's pending GOP (from its keyframe at 2000) comes first, one frame on.
    EXPECT_EQ(after[0].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
    EXPECT_EQ(after[0].time, 12040u);
    uint64_t last = 12000;
    for (const Seen& s : after) {
        EXPECT_GE(s.time, last);
        EXPECT_LE(s.time, last + 40);
        last = s.time;
    }
    EXPECT_EQ(after.size(), 26u);
}

TEST_F(HubTest, WhenTheCurrentPublisherLeavesTheNextTakesOverWithItsHeadersFirst) {
    auto first = std::make_unique<Source>(pool, "relay");
    Source second(pool, "relay");
    ASSERT_TRUE(first->publisher->Start());
    ASSERT_TRUE(second.publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("relay", false), 0u);
    StartStream(*first);
    StartStream(second);  // kept aside while the first one publishes
    for (uint32_t t = 120; t <= 2000; t += 40) {
        first->Feed(Video(t + 5000, false));
        second.Feed(Video(t, t % 1000 == 0));
        second.Feed(Audio(t + 3));
    }
    player.stream.Pump();
    std::vector<Seen> before = player.stream.Take();
    ASSERT_FALSE(before.empty());
    uint64_t last = 0;
    for (const Seen& s : before)
        if (s.what == Seen::SEND)
            last = std::max(last, s.time);

    first.reset();
    for (uint32_t t = 2040; t <= 2200; t += 40) {
        second.Feed(Video(t, false));
        second.Feed(Audio(t + 3));
    }
    player.stream.Pump();
    std::vector<Seen> after = player.stream.Take();
    SCOPED_TRACE(qvxtest::Describe(after));
    for (const Seen& s : after)
        EXPECT_NE(s.what, Seen::GONE) << "a publisher is still there";
    std::vector<Seen> sends;
    for (const Seen& s : after)
        if (s.what == Seen::SEND)
            sends.push_back(s);
    // Metadata, video header, audio header, then the kept GOP from its keyframe at 2000.
    ASSERT_GE(sends.size(), 5u);
    EXPECT_EQ(sends[0].type, uint32_t(MSG_DATA));
    EXPECT_EQ(sends[1].flags & PF_VIDEO_SEQ_HEADER, uint32_t(PF_VIDEO_SEQ_HEADER));
    EXPECT_EQ(sends[2].flags & PF_AUDIO_SEQ_HEADER, uint32_t(PF_AUDIO_SEQ_HEADER));
    EXPECT_EQ(sends[3].type, uint32_t(MSG_VIDEO));
    EXPECT_EQ(sends[3].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
    // Time goes on from where the first publisher left it.
    size_t media = 0;
    for (size_t i = 3; i < sends.size(); ++i) {
        EXPECT_GT(sends[i].time, last) << i;
        media += sends[i].type == MSG_VIDEO || sends[i].type == MSG_AUDIO;
    }
    EXPECT_EQ(media, 12u);  // video from the keyframe at 2000 to 2200, and its audio

    // The last publisher's leaving is reported as before.
    second.publisher->Stop();
    player.stream.Pump();
    std::vector<Seen> gone = player.stream.Take();
    EXPECT_TRUE(std::any_of(gone.begin(), gone.end(), [](const Seen& s) { return s.what == Seen::GONE; }));
}

TEST_F(HubTest, RepublishContinuesTheClockAndLastPublisherGoneIsReported) {
    auto source = std::make_unique<Source>(pool, "again");
    ASSERT_TRUE(source->publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("again", false), 0u);
    for (uint32_t t = 5000; t <= 6000; t += 40)
        source->Feed(Video(t, t == 5000));
    source.reset();
    player.stream.Pump();
    std::vector<Seen> seen = player.stream.Take();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.what == Seen::GONE; }));

    // A new player is refused while nobody publishes.
    Player refused(pool);
    EXPECT_EQ(refused.subscriber->Subscribe("again", false), 23u);

    Source again(pool, "again");
    ASSERT_TRUE(again.publisher->Start());
    again.Feed(Video(0, true));
    again.Feed(Video(40, false));
    player.stream.Pump();
    std::vector<Seen> sends = player.stream.Sends();
    ASSERT_EQ(sends.size(), 2u) << qvxtest::Describe(sends);
    EXPECT_EQ(sends[0].time, 6040u);
    EXPECT_EQ(sends[1].time, 6080u);
}

TEST_F(HubTest, AnApplicationFeederCountsAsAPublisherAndIsReportedAsOne) {
    struct Publishers : PublishHandler {
        void OnPeerChanged(PublishPipe*, uint32_t count, bool isPublisher) override {
            if (isPublisher)
                counts.push_back(count);
        }
        std::vector<uint32_t> counts;
    } handler;
    PublishPipe* pipe = nullptr;
    ASSERT_EQ(manager->CreatePipe("fed", &pipe, PublisherMgr::CREATE_APPLICATION), 0u);
    manager->SetHandler(&handler);
    pipe->AddFeeder();
    EXPECT_EQ(pipe->PublisherCount(), 1u);
    {
        Source source(pool, "fed");
        ASSERT_TRUE(source.publisher->Start());
        EXPECT_EQ(pipe->PublisherCount(), 2u);
    }
    pipe->RemoveFeeder();
    pipe->RemoveFeeder();  // one too many: the count stays at 0, unreported
    EXPECT_EQ(pipe->PublisherCount(), 0u);
    EXPECT_EQ(handler.counts, (std::vector<uint32_t>{1, 2, 1, 0}));
    manager->ClearHandler(&handler);
    manager->ReleasePipe(&pipe, false);
}

TEST_F(HubTest, AnOwnerNamedLateReadsWhatWasReportedBeforeAndHearsTheRestOnce) {
    // The handler hears a report only when the pipe names an owner, as the binding's pool does.
    struct Owned : PublishHandler {
        void OnMetaData(PublishPipe* pipe, AMF::AMFVarPtr) override { Note(pipe, "metadata"); }
        void OnAVCSeqHdr(PublishPipe* pipe, const uint8_t*, uint32_t) override { Note(pipe, "avc"); }
        void OnAACSeqHdr(PublishPipe* pipe, const uint8_t*, uint32_t) override { Note(pipe, "aac"); }
        void OnVideoStart(PublishPipe* pipe) override { Note(pipe, "videoStart"); }
        void OnAudioStart(PublishPipe* pipe) override { Note(pipe, "audioStart"); }
        void Note(PublishPipe* pipe, const char* what) {
            if (pipe->GetUserData() != 0)
                heard.push_back(what);
        }
        std::vector<std::string> heard;
    } handler;
    manager->SetHandler(&handler);
    Source source(pool, "early");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0));
    source.Feed(Video(0, false, true));
    source.Feed(Audio(0, true));
    source.Feed(Video(0, true));  // live from its first keyframe: the pipe has heard it all
    PublishPipe* pipe = nullptr;
    ASSERT_EQ(manager->CreatePipe("early", &pipe, PublisherMgr::CREATE_FIND), 0u);
    EXPECT_TRUE(handler.heard.empty());

    PublishPipeReported reported;
    pipe->SetUserDataAndRead(1, &reported);
    ASSERT_TRUE(reported.metadata);
    const std::unique_ptr<PPacket> videoHeader(Video(0, false, true)), audioHeader(Audio(0, true));
    EXPECT_EQ(reported.videoHeader.size(), videoHeader->header.length);
    EXPECT_EQ(reported.audioHeader.size(), audioHeader->header.length);
    EXPECT_TRUE(reported.videoStarted);
    EXPECT_TRUE(reported.audioStarted);
    // What follows is reported to the owner, not read again.
    source.Feed(MetaData(40));
    EXPECT_EQ(handler.heard, (std::vector<std::string>{"metadata"}));

    // Nothing of a session that has not reported it yet.
    PublishPipe* fresh = nullptr;
    ASSERT_EQ(manager->CreatePipe("fresh", &fresh, PublisherMgr::CREATE_APPLICATION), 0u);
    PublishPipeReported none;
    fresh->SetUserDataAndRead(2, &none);
    EXPECT_FALSE(none.metadata);
    EXPECT_TRUE(none.videoHeader.empty() && none.audioHeader.empty());
    EXPECT_FALSE(none.videoStarted || none.audioStarted);

    pipe->ClearUserData(1);
    fresh->ClearUserData(2);
    manager->ClearHandler(&handler);
    manager->ReleasePipe(&pipe, false);
    manager->ReleasePipe(&fresh, false);
}

TEST_F(HubTest, StalledSubscriberDropsWholeGops) {
    qvxtest::TestHubClock clock;
    Source source(pool, "stall");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0));
    Player player(pool, false);  // nothing completes: one packet in flight, the rest queue
    player.subscriber->SetTimeout(5000);
    ASSERT_EQ(player.subscriber->Subscribe("stall", false), 0u);
    // Within the stall limit, on the clock of a live source.
    for (uint32_t t = 0; t < 9000; t += 40) {
        clock.Set(1000 + t);
        source.Feed(Video(t, t % 2000 == 0));
        source.Feed(Audio(t + 20));
        player.stream.Pump();
    }
    uint32_t audio = 0, video = 0;
    for (const Seen& s : player.stream.Take()) {
        if (s.what == Seen::COUNTS) {
            EXPECT_EQ(s.kind, 0u);
            audio += s.audio;
            video += s.video;
        }
        EXPECT_NE(s.what, Seen::OVERFLOW);
    }
    EXPECT_GT(video, 0u);
    EXPECT_GT(audio, 0u);
    EXPECT_LE(player.subscriber->GetQueuedCount(), uint32_t(2 * (5000 + 2000) / 40 + 2));
    // The queue starts at a keyframe: the next packet sent after the one in flight is one.
    player.subscriber->Drain();
    std::vector<Seen> next = player.stream.Sends();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
}

// A subscriber that never reads is held to the memory cap by whole GOPs, as one past its time limit: it
// is not given up for it (its lag, or without a bound its stall, decides that) and goes on at a keyframe.
TEST_F(HubTest, SubscriberThatNeverReadsIsKeptWithinTheMemoryCapByWholeGops) {
    Source source(pool, "flood");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool, false);
    ASSERT_EQ(player.subscriber->Subscribe("flood", false), 0u);
    constexpr uint32_t kBytes = 256 * 1024;
    const uint32_t pictures = PPacketQueue::kMaxBytes / kBytes * 3 / 2;  // within a fraction of a second
    for (uint32_t i = 0; i < pictures; ++i) {
        source.Feed(Video(i, i % 25 == 0, false, kBytes));
        player.stream.Pump();
    }
    uint32_t dropped = 0;
    for (const Seen& s : player.stream.Take()) {
        EXPECT_NE(s.what, Seen::OVERFLOW);
        if (s.what == Seen::COUNTS)
            dropped += s.video;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ((dropped + 1) % 25, 0u) << "not whole GOPs (the first keyframe was sent)";
    EXPECT_LE(uint64_t(player.subscriber->GetQueuedCount()) * kBytes, uint64_t(PPacketQueue::kMaxBytes));
    player.subscriber->Drain();
    std::vector<Seen> next = player.stream.Sends();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
}

TEST_F(HubTest, GopCacheAndPendingStayBoundedWithoutKeyframes) {
    Source first(pool, "nokeys");
    Source second(pool, "nokeys");
    ASSERT_TRUE(first.publisher->Start());
    ASSERT_TRUE(second.publisher->Start());
    first.Feed(Video(0, true));
    second.Feed(Video(0, true));
    PublishPipe* pipe = first.publisher->GetPipe();
    for (uint32_t i = 1; i <= 3000; ++i) {
        first.Feed(Video(i * 2, false));
        second.Feed(Video(i * 2, false));
        ASSERT_LE(pipe->GetGopCount(), PublishPipe::kMaxGopFrames);
        ASSERT_LE(second.publisher->GetPendingCount(), Publisher::kMaxPendingFrames);
    }
    // Past the bound the cache is dropped: a late player waits for the next keyframe.
    Player late(pool);
    ASSERT_EQ(late.subscriber->Subscribe("nokeys", false), 0u);
    first.Feed(Video(7000, false));
    late.stream.Pump();
    EXPECT_TRUE(late.stream.Sends().empty());
    first.Feed(Video(7040, true));
    late.stream.Pump();
    EXPECT_EQ(late.stream.Sends().size(), 1u);
}

TEST_F(HubTest, DataMessagesMidStreamKeepTheHeaders) {
    Source source(pool, "cues");
    ASSERT_TRUE(source.publisher->Start());
    StartStream(source);
    source.Feed(Data(100, "onCuePoint", {{"time", 0.1}}));
    source.Feed(MetaData(120));
    source.Feed(Video(160, false));
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("cues", false), 0u);
    player.subscriber->RequestResend(RESEND_AUDIO_HEADER | RESEND_VIDEO_HEADER);
    player.stream.Pump();
    source.Feed(Audio(170));
    player.stream.Pump();
    std::vector<Seen> seen = player.stream.Take();
    ASSERT_GE(seen.size(), 4u);
    SCOPED_TRACE(qvxtest::Describe(seen));
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 0u);  // the GOP survived the data messages
    // The headers asked for follow the start, and the GOP in it still has its own.
    int headers = 0;
    for (const Seen& s : seen)
        headers += s.what == Seen::SEND && (s.flags & (PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER)) != 0;
    EXPECT_EQ(headers, 4);
}

// Encoders repeat their sequence headers. An unchanged one leaves the cached group of pictures as it
// was: a player that joins starts on it at once. A changed AVC header drops it, since the pictures before
// it do not decode with it, and joiners start at the next keyframe; a changed AAC header drops only the
// cached sound before it.
TEST_F(HubTest, AnUnchangedHeaderKeepsTheGopAndAChangedOneDropsWhatItNoLongerDecodes) {
    struct Case {
        const char* name;
        bool video;
        uint32_t size;  // of the repeated header: StartStream's are 16 (video) and 8 (audio) bytes
        uint32_t cached;
        std::vector<uint64_t> joined;  // the media a player joining after it gets, to the next keyframe
    };
    const Case cases[] = {
        {"the same AVC header", true, 16, 5, {0, 20, 40, 43, 80, 120, 123, 160}},
        {"a changed AVC header", true, 20, 0, {160}},
        {"the same AAC header", false, 8, 5, {0, 20, 40, 43, 80, 120, 123, 160}},
        {"a changed AAC header", false, 12, 3, {0, 40, 80, 120, 123, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("repeat-") + c.name;
        Source source(pool, name.c_str());
        ASSERT_TRUE(source.publisher->Start());
        Player early(pool);
        ASSERT_EQ(early.subscriber->Subscribe(name.c_str(), false), 0u);
        StartStream(source);
        PublishPipe* pipe = source.publisher->GetPipe();
        ASSERT_EQ(pipe->GetGopCount(), 5u);
        source.Feed(c.video ? Video(100, false, true, c.size) : Audio(100, true, 10, c.size));
        EXPECT_EQ(pipe->GetGopCount(), c.cached);
        source.Feed(Video(120, false));
        source.Feed(Audio(123));
        Player late(pool);
        ASSERT_EQ(late.subscriber->Subscribe(name.c_str(), false), 0u);
        late.stream.Pump();
        std::vector<Seen> seen = late.stream.Take();
        const bool atOnce = !seen.empty() && seen[0].what == Seen::LIVE_START;
        EXPECT_EQ(atOnce, c.joined.front() == 0) << qvxtest::Describe(seen);
        source.Feed(Video(160, true));
        late.stream.Pump();
        early.stream.Pump();
        for (const Seen& s : late.stream.Take())
            seen.push_back(s);
        SCOPED_TRACE(qvxtest::Describe(seen));
        std::vector<uint64_t> media;
        int headers = 0;
        for (const Seen& s : seen) {
            if (s.what != Seen::SEND || (s.type != MSG_AUDIO && s.type != MSG_VIDEO))
                continue;
            if (s.flags & (PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER))
                headers += media.empty();
            else
                media.push_back(s.time);
        }
        EXPECT_EQ(headers, 2) << "the configuration before the first picture";
        EXPECT_EQ(media, c.joined);
        // A player that was there all along misses nothing and gets the header where it came.
        std::vector<uint64_t> all;
        for (const Seen& s : early.stream.Sends())
            if (s.type == MSG_AUDIO || s.type == MSG_VIDEO)
                all.push_back(s.time);
        EXPECT_EQ(all, (std::vector<uint64_t>{0, 0, 0, 20, 40, 43, 80, 80, 120, 123, 160}));
    }
}

TEST_F(HubTest, EnhancedVideoIsRefusedWithAStatus) {
    Source source(pool, "fourcc");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("fourcc", false), 0u);
    PPacket* packet = Video(0, true);
    std::vector<uint8_t> bytes = {0x90, 'h', 'v', 'c', '1', 1, 2, 3};
    packet->payload.Clear();
    packet->payload.Write(bytes.data(), uint32_t(bytes.size()));
    packet->header.length = uint32_t(bytes.size());
    source.Feed(packet);
    source.Feed(Audio(0, false, 2));
    player.stream.Pump();
    EXPECT_FALSE(source.stream.Refusal().empty());
    for (const Seen& s : player.stream.Sends())
        EXPECT_NE(s.type, uint32_t(MSG_VIDEO));
}

TEST_F(HubTest, TimeoutIsClamped) {
    Player player(pool);
    player.subscriber->SetTimeout(1000);
    EXPECT_EQ(player.subscriber->GetMaxQueued(), 5000u);
    player.subscriber->SetTimeout(100000);
    EXPECT_EQ(player.subscriber->GetMaxQueued(), 60000u);
    player.subscriber->SetTimeout(20000);
    EXPECT_EQ(player.subscriber->GetMaxQueued(), 20000u);
}

TEST_F(HubTest, CommandsAndUserControlFanOutAtOnce) {
    Source source(pool, "cmd");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool, false);
    ASSERT_EQ(player.subscriber->Subscribe("cmd", false), 0u);
    source.Feed(Video(0, true));
    source.Feed(Video(40, false));  // queued behind the keyframe in flight
    source.Feed(qvxtest::NewPacket(MSG_COMMAND, 50, {2, 0, 1, 'x'}));
    source.Feed(qvxtest::NewPacket(MSG_USER_CTRL, 50, {0, 0, 0, 0, 0, 1}));
    player.stream.Pump();
    std::vector<Seen> sends = player.stream.Sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[1].type, uint32_t(MSG_COMMAND));
    EXPECT_EQ(sends[2].type, uint32_t(MSG_USER_CTRL));
}

// A paused subscriber holds no backlog: what is queued and what comes while it is paused goes. On
// resuming it goes on from the cached GOP: from its keyframe, with the headers (not the metadata: it has
// it), when that keyframe is newer than the pictures it was sent, else with what followed what it was
// sent; never with a time it has had, its sound a little ahead of its pictures included.
TEST_F(HubTest, APausedSubscriberHoldsNothingAndResumesAtTheNewestKeyframe) {
    struct Case {
        const char* name;
        bool keyframeWhilePaused;       // a new GOP starts during the pause
        uint32_t soundLead;             // the sound's times ahead of the pictures'
        uint32_t sentUpTo[2];           // the player has taken the sound or the picture at this time (0: none)
        std::vector<uint64_t> resumed;  // the media sent on resuming
        bool headers;                   // with the sequence headers first
    };
    const Case cases[] = {
        {"a new GOP while paused", true, 0, {0, 40}, {200, 210, 240, 250}, true},
        {"the same GOP", false, 0, {0, 40}, {50, 80, 90, 120, 130, 160, 170, 200, 210, 240, 250}, false},
        {"a new GOP, the sound ahead", true, 150, {240, 0}, {200, 360, 240, 400}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("pause-") + c.name;
        Source source(pool, name.c_str());
        ASSERT_TRUE(source.publisher->Start());
        source.Feed(MetaData(0));
        source.Feed(Video(0, false, true));
        source.Feed(Audio(0, true));
        source.Feed(Video(0, true));
        Player player(pool, false);  // the keyframe stays in flight: what follows queues
        ASSERT_EQ(player.subscriber->Subscribe(name.c_str(), false), 0u);
        player.stream.Pump();
        for (uint32_t t : {40, 80, 120, 160}) {
            source.Feed(Video(t, false));
            source.Feed(Audio(t + 10 + c.soundLead));
        }
        player.stream.Pump();
        // The player takes what it was sent up to the given sound or picture: the rest waits.
        std::vector<Seen> sends;
        auto take = [&] {
            for (const Seen& s : player.stream.Sends())
                sends.push_back(s);
        };
        auto reached = [&] {
            for (const Seen& s : sends)
                if ((s.type == MSG_AUDIO || s.type == MSG_VIDEO) && s.time == c.sentUpTo[s.type == MSG_VIDEO] &&
                    !(s.flags & (PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER)))
                    return true;
            return false;
        };
        for (int i = 0; i < 12 && !reached(); ++i) {
            player.subscriber->Drain();
            take();
        }
        ASSERT_TRUE(reached());
        const uint32_t queued = player.subscriber->GetQueuedCount();
        ASSERT_GT(queued, 0u);
        player.subscriber->SetMode(true);
        uint32_t held = 0;
        for (const Seen& s : player.stream.Take())
            if (s.what == Seen::COUNTS && s.kind == 2)
                held += s.audio + s.video;
        EXPECT_EQ(held, queued) << "the queue was kept";
        EXPECT_EQ(player.subscriber->GetQueuedCount(), 0u);
        // While paused, what comes is dropped as it comes.
        for (uint32_t t : {200, 240}) {
            source.Feed(Video(t, t == 200 && c.keyframeWhilePaused));
            source.Feed(Audio(t + 10 + c.soundLead));
        }
        player.stream.Pump();
        EXPECT_EQ(player.subscriber->GetQueuedCount(), 0u);
        player.subscriber->Drain();  // the packet in flight before the pause completes
        EXPECT_TRUE(player.stream.Sends().empty());
        const size_t before = sends.size();
        player.subscriber->SetMode(false);
        player.stream.Pump();
        for (int i = 0; i < 20; ++i) {
            take();
            player.subscriber->Drain();
        }
        SCOPED_TRACE(qvxtest::Describe(sends));
        std::vector<uint64_t> media;
        int headers = 0;
        uint64_t last[2] = {0, 0};
        for (size_t i = 0; i < sends.size(); ++i) {
            const Seen& s = sends[i];
            if (s.type == MSG_VIDEO || s.type == MSG_AUDIO) {
                EXPECT_GE(s.time, last[s.type == MSG_VIDEO]) << "time goes back at " << i;
                last[s.type == MSG_VIDEO] = s.time;
            }
            if (i < before)
                continue;
            EXPECT_NE(s.type, uint32_t(MSG_DATA)) << "metadata again";
            if (s.flags & (PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER)) {
                EXPECT_TRUE(media.empty()) << "a header after the media";
                ++headers;
            } else {
                media.push_back(s.time);
            }
        }
        EXPECT_EQ(headers, c.headers ? 2 : 0);
        EXPECT_EQ(media, c.resumed);
    }
}

TEST_F(HubTest, BatchedDeliveryWakesTheTaskOncePerBatch) {
    Source source(pool, "batch");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("batch", false), 0u);
    for (uint32_t t = 0; t < 400; t += 40)
        source.Feed(Video(t, t == 0));
    EXPECT_EQ(player.stream.Wakes(), 1u);
    player.subscriber->DeliverInbox();
    EXPECT_EQ(player.stream.Sends().size(), 10u);
    source.Feed(Video(400, false));
    EXPECT_EQ(player.stream.Wakes(), 2u);
    player.subscriber->DeliverInbox();
    EXPECT_EQ(player.stream.Sends().size(), 1u);
}

TEST_F(HubTest, GatheredMediaWaitsForTheClockOrAFullBatchAndAnythingElseWakesAtOnce) {
    Source source(pool, "gather");
    ASSERT_TRUE(source.publisher->Start());
    Player player(pool);
    player.subscriber->SetGather(true);
    ASSERT_EQ(player.subscriber->Subscribe("gather", false), 0u);
    for (uint32_t t = 0; t < 200; t += 40)
        source.Feed(Video(t, t == 0));
    EXPECT_EQ(player.stream.Wakes(), 0u);
    player.subscriber->WakeGathered();  // the sink's clock
    player.subscriber->WakeGathered();  // a wake-up is pending already
    EXPECT_EQ(player.stream.Wakes(), 1u);
    player.subscriber->DeliverInbox();
    EXPECT_EQ(player.stream.Sends().size(), 5u);
    player.subscriber->WakeGathered();  // nothing waits
    EXPECT_EQ(player.stream.Wakes(), 1u);

    // A command goes out at once, with the media gathered before it, in order.
    source.Feed(Video(200, false));
    source.Feed(qvxtest::NewPacket(MSG_COMMAND, 210, {2, 0, 1, 'x'}));
    EXPECT_EQ(player.stream.Wakes(), 2u);
    player.subscriber->DeliverInbox();
    std::vector<Seen> sends = player.stream.Sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].type, uint32_t(MSG_VIDEO));
    EXPECT_EQ(sends[1].type, uint32_t(MSG_COMMAND));

    // A batch that fills one large write does not wait for the clock.
    const uint32_t size = Subscriber::kGatherBytes / 3 + 1;
    source.Feed(Video(240, false, false, size));
    source.Feed(Video(280, false, false, size));
    EXPECT_EQ(player.stream.Wakes(), 2u);
    source.Feed(Video(320, false, false, size));
    EXPECT_EQ(player.stream.Wakes(), 3u);
    player.subscriber->DeliverInbox();
    EXPECT_EQ(player.stream.Sends().size(), 3u);
}

// Players join, leave and re-join from their own threads while the publisher feeds: run under the
// thread sanitizer this shows the lock order and the reference counts hold.
TEST_F(HubTest, JoinLeaveAndFeedFromManyThreads) {
    Source source(pool, "busy");
    ASSERT_TRUE(source.publisher->Start());
    std::atomic<bool> stop{false};
    std::vector<std::thread> players;
    std::atomic<uint64_t> sent{0};
    for (int i = 0; i < 6; ++i) {
        players.emplace_back([&, i] {
            while (!stop.load()) {
                Player player(pool, i % 3 != 0);
                player.subscriber->Subscribe("busy", i % 4 == 1);
                player.subscriber->RequestResend(RESEND_METADATA | RESEND_VIDEO_HEADER | RESEND_AUDIO_HEADER);
                for (int round = 0; round < 20; ++round) {
                    player.stream.Pump();
                    player.subscriber->DeliverInbox();
                    if (i % 3 == 0)
                        player.subscriber->Drain();
                    std::this_thread::yield();
                }
                sent += player.stream.Sends().size();
                if (i == 5)
                    player.subscriber->Unsubscribe();
            }
        });
    }
    std::thread other([&] {
        // A second publisher comes and goes on the same name, and the current id moves between them.
        while (!stop.load()) {
            Source second(pool, "busy");
            second.publisher->Start();
            for (uint32_t t = 0; t < 400; t += 40)
                second.Feed(Video(t, t == 0));
            if (PublishPipe* pipe = second.publisher->GetPipe())
                pipe->SetPublishId(second.publisher->GetPublishId());
        }
    });
    source.Feed(MetaData(0));
    source.Feed(Video(0, false, true));
    source.Feed(Audio(0, true));
    // Feeds at least 20 s of media, and on until some player has been served: on a loaded machine the
    // players' threads may not have run at all by then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t t = 0; t < 20000 || (sent.load() == 0 && std::chrono::steady_clock::now() < deadline); t += 20) {
        source.Feed(t % 40 == 0 ? Video(t, t % 1000 == 0) : Audio(t));
        if (t % 2000 == 0)
            if (PublishPipe* pipe = source.publisher->GetPipe())
                pipe->SetPublishId(source.publisher->GetPublishId());
    }
    stop = true;
    for (std::thread& t : players)
        t.join();
    other.join();
    EXPECT_GT(sent.load(), 0u);
}


// Waiting players give up (and are deleted) while a publisher comes and goes on the name: an attach out
// of the waiting list and a cancelled wait must never meet on a deleted subscriber.
TEST_F(HubTest, WaitsCancelledWhilePublishersComeAndGo) {
    std::atomic<bool> stop{false};
    std::atomic<int> attached{0};
    std::vector<std::thread> players;
    for (int i = 0; i < 4; ++i) {
        players.emplace_back([&] {
            while (!stop.load()) {
                Player player(pool);
                if (player.subscriber->Subscribe("flaky", true) == 0 || player.subscriber->GetPipe())
                    attached++;
                std::this_thread::yield();
                player.stream.Pump();
            }
        });
    }
    // The players may not have started when the first rounds are over: go on until one attached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 300 || (attached.load() == 0 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        Source source(pool, "flaky");
        source.publisher->Start();
        source.Feed(Video(round * 40, true));
    }
    stop = true;
    for (std::thread& t : players)
        t.join();
    EXPECT_GT(attached.load(), 0);
    EXPECT_EQ(manager->WaitingCount(), 0u);
}

}  // namespace
