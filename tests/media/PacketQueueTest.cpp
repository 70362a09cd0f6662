/*
 * Tests the queue that holds a subscriber's packets. PushBack returns the span between the oldest
 * and newest arrival, or UINT32_MAX when it refuses the packet. TrimTo and DropPartialGop drop
 * media from the front and add what they dropped to counts, with audio in counts[0] and video in
 * counts[1]. SetMode picks how TrimTo drops: by whole GOPs up to a keyframe when video is in the
 * mode, or packet by packet for audio only. A memory cap applies on top of the time limit, and
 * sequence headers survive every drop.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/PacketQueue.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::Video;

namespace {

// A packet of a live stream that keeps time: it reached the hub at its running time (or at arrival).
PPacketHolder* Hold(PPacket* packet, uint64_t runningTime, bool key = false, uint64_t arrival = UINT64_MAX) {
    // The unique_ptr frees the packet on every return path. Only the wrapper built from it is
    // kept.
    std::unique_ptr<PPacket> owned(packet);
    owned->header.runningTime = runningTime;
    if (key)
        owned->header.flags |= PF_KEYFRAME;
    PPacketWrapper* wrapper = PPacketWrapper::Create(*owned);
    // UINT64_MAX means no arrival was given, so the packet is taken to have arrived at its running
    // time.
    wrapper->SetArrival(arrival == UINT64_MAX ? runningTime : arrival);
    return PPacketHolder::Adopt(wrapper);
}

TEST(PPacketQueueTest, RefusesOtherThanAudioAndVideo) {
    PPacketQueue queue;
    PPacketHolder* holder = Hold(qvxtest::NewPacket(MSG_COMMAND, 0, {1, 2}), 0);
    EXPECT_EQ(queue.PushBack(holder), UINT32_MAX);
    EXPECT_TRUE(queue.IsEmpty());
    delete holder;
}

TEST(PPacketQueueTest, DurationIsNewestMinusOldest) {
    PPacketQueue queue;
    // Arrival equals running time here, so PushBack returns 0, then 1023-1000=23, then
    // 1046-1000=46. After the pop, the oldest is 1023, so the span is 1046-1023=23.
    EXPECT_EQ(queue.PushBack(Hold(Audio(0), 1000)), 0u);
    EXPECT_EQ(queue.PushBack(Hold(Audio(0), 1023)), 23u);
    EXPECT_EQ(queue.PushBack(Hold(Audio(0), 1046)), 46u);
    delete queue.PopFront();
    EXPECT_EQ(queue.GetDuration(), 23u);
    queue.Clear();
    EXPECT_EQ(queue.GetDuration(), 0u);
    EXPECT_EQ(queue.GetBytes(), 0u);
}

// The stream's own times do not make a queue long: a clock that starts late or jumps by an hour between
// two packets that came 40 ms apart leaves 40 ms queued, and nothing to trim.
TEST(PPacketQueueTest, DurationIsTheSpanOfArrivalsWhateverTheStreamTimes) {
    PPacketQueue queue;
    queue.SetMode(CODEC_VIDEO | CODEC_AUDIO);
    // Arrivals are 5000, 5020 and 5040, so the duration is 40 even though the running times jump
    // by 3600000. That is under the 5000 limit, so TrimTo drops nothing.
    queue.PushBack(Hold(Video(0, true), 1800000, true, 5000));
    queue.PushBack(Hold(Audio(0), 1800020, false, 5020));
    queue.PushBack(Hold(Video(0, false), 1800000 + 3600000, false, 5040));
    EXPECT_EQ(queue.GetDuration(), 40u);
    EXPECT_EQ(queue.GetOldestArrival(), 5000u);
    uint32_t counts[2];
    EXPECT_FALSE(queue.TrimTo(5000, counts));
    EXPECT_EQ(counts[0] + counts[1], 0u);
    EXPECT_EQ(queue.GetCount(), 3u);
}

TEST(PPacketQueueTest, GopModeTrimDropsTheWholeOldGop) {
    PPacketQueue queue;
    queue.SetMode(CODEC_VIDEO | CODEC_AUDIO);
    queue.PushBack(Hold(Video(0, true), 0, true));
    for (uint64_t t = 1000; t < 20000; t += 1000) {
        queue.PushBack(Hold(Video(0, false), t));
        queue.PushBack(Hold(Audio(0), t + 10));
    }
    queue.PushBack(Hold(Video(0, true), 20000, true));
    uint32_t counts[2];
    // The span 0..20000 is past 15000, so TrimTo drops the whole GOP up to the keyframe at 20000.
    // That is the keyframe at 0 plus 19 P frames (20 video) and 19 audio packets. TrimTo returns
    // false here; it returns true only in the memory-cap test.
    EXPECT_FALSE(queue.TrimTo(15000, counts));
    EXPECT_EQ(counts[0], 19u);
    EXPECT_EQ(counts[1], 20u);
    ASSERT_EQ(queue.GetCount(), 1u);
    EXPECT_EQ(queue.Front()->GetPacket()->header.runningTime, 20000u);
    // A single holder is never trimmed in GOP mode.
    EXPECT_FALSE(queue.TrimTo(0, counts));
    EXPECT_EQ(queue.GetCount(), 1u);
}

TEST(PPacketQueueTest, GopModeWithoutALaterKeyframeEmpties) {
    PPacketQueue queue;
    queue.SetMode(CODEC_VIDEO);
    queue.PushBack(Hold(Video(0, true), 0, true));
    for (uint64_t t = 40; t <= 20000; t += 40)
        queue.PushBack(Hold(Video(0, false), t));
    uint32_t counts[2];
    // There is no later keyframe, so everything goes: the keyframe at 0 and 500 P frames at
    // 40..20000, 501 video in all.
    queue.TrimTo(15000, counts);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(counts[1], 501u);
}

TEST(PPacketQueueTest, AudioModeTrimsPacketByPacket) {
    PPacketQueue queue;
    queue.SetMode(CODEC_AUDIO);
    for (uint64_t t = 0; t <= 10000; t += 100)
        queue.PushBack(Hold(Audio(0), t));
    uint32_t counts[2];
    // There are 101 packets at 0..10000. Dropping the 50 at 0..4900 leaves 5000..10000, a span of
    // exactly 5000.
    queue.TrimTo(5000, counts);
    EXPECT_EQ(counts[0], 50u);
    EXPECT_EQ(counts[1], 0u);
    EXPECT_EQ(queue.GetDuration(), 5000u);
}

// The memory cap holds within the time limit too, by bytes and by packets: whole GOPs go, up to a
// keyframe.
TEST(PPacketQueueTest, MemoryCapDropsEvenWithinTheTimeLimit) {
    struct Case {
        const char* name;
        uint32_t packetBytes;
        uint32_t gop;  // pictures per GOP
    };
    const uint32_t big = 1u << 20;
    for (const Case& c : {Case{"bytes", big, 10}, Case{"packets", 16, 1000}}) {
        SCOPED_TRACE(c.name);
        PPacketQueue queue;
        queue.SetMode(CODEC_VIDEO);
        // This pushes 5 packets past the cap: 1 MiB packets past kMaxBytes, or 16-byte ones past
        // kMaxPackets. Their running times span only total ms, so the 60000 limit never applies;
        // only the cap drops, and TrimTo returns true.
        const uint64_t total = c.packetBytes == big ? PPacketQueue::kMaxBytes / big + 5 : PPacketQueue::kMaxPackets + 5;
        for (uint64_t i = 0; i < total; ++i)
            queue.PushBack(Hold(Video(0, i % c.gop == 0, false, c.packetBytes), i, i % c.gop == 0));
        uint32_t counts[2];
        EXPECT_TRUE(queue.TrimTo(60000, counts));
        EXPECT_FALSE(queue.OverBounds());
        EXPECT_LE(queue.GetBytes(), uint64_t(PPacketQueue::kMaxBytes));
        EXPECT_EQ(counts[1] % c.gop, 0u) << "not whole GOPs";
        EXPECT_GT(counts[1], 0u);
        EXPECT_EQ(queue.Front()->GetPacket()->header.flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
    }
}

TEST(PPacketQueueTest, DropPartialGop) {
    PPacketQueue queue;
    uint32_t counts[2] = {0, 0};
    EXPECT_EQ(queue.DropPartialGop(counts), 0u);
    queue.PushBack(Hold(Video(0, false), 0));
    queue.PushBack(Hold(Audio(0), 10));
    queue.PushBack(Hold(Video(0, true), 40, true));
    EXPECT_EQ(queue.DropPartialGop(counts), 2u);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(queue.DropPartialGop(counts), 0u);
}

// A sequence header in the queue is configuration for the pictures after it: dropping media never drops
// it, and it leaves the queue before what remains.
TEST(PPacketQueueTest, DroppedMediaKeepsTheSequenceHeadersInIt) {
    auto header = [](bool video, uint64_t t) {
        PPacket* p = video ? Video(0, true, true) : Audio(0, true);
        p->header.flags |= video ? uint32_t(PF_VIDEO_SEQ_HEADER | PF_KEYFRAME) : uint32_t(PF_AUDIO_SEQ_HEADER);
        return Hold(p, t);
    };
    struct Case {
        const char* name;
        bool trim;  // TrimTo; else DropPartialGop
    };
    for (const Case& c : {Case{"trim", true}, Case{"partial GOP", false}}) {
        SCOPED_TRACE(c.name);
        PPacketQueue queue;
        queue.SetMode(CODEC_VIDEO | CODEC_AUDIO);
        if (c.trim)
            queue.PushBack(Hold(Video(0, true), 0, true));
        // Trace for trim: the GOP from the keyframe at 0 to the one at 20000 goes. That is 2 video
        // (the keyframe and P 1000) and 1 audio. The older video header is replaced, not counted.
        // For DropPartialGop there is no keyframe at 0, so only P 1000 and the audio go, giving 1
        // and 1.
        queue.PushBack(header(true, 1000));  // an older header of the same kind, replaced
        queue.PushBack(Hold(Video(0, false), 1000));
        queue.PushBack(header(true, 2000));
        queue.PushBack(header(false, 2000));
        queue.PushBack(Hold(Audio(0), 2000));
        queue.PushBack(Hold(Video(0, true), 20000, true));
        uint32_t counts[2] = {0, 0};
        if (c.trim)
            queue.TrimTo(15000, counts);
        else
            queue.DropPartialGop(counts);
        EXPECT_EQ(counts[0], 1u);
        EXPECT_EQ(counts[1], c.trim ? 2u : 1u);
        // What remains is the newer video header and the audio header, both at 2000, then the
        // keyframe at 20000.
        EXPECT_EQ(queue.GetCount(), 3u);
        std::vector<uint32_t> flags;
        while (PPacketHolder* h = queue.PopFront()) {
            flags.push_back(h->GetPacket()->header.flags & (PF_KEYFRAME | PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER));
            if (flags.size() == 1) {
                EXPECT_EQ(h->GetPacket()->header.runningTime, 2000u);
            }
            delete h;
        }
        EXPECT_EQ(flags, (std::vector<uint32_t>{PF_VIDEO_SEQ_HEADER | PF_KEYFRAME, PF_AUDIO_SEQ_HEADER, PF_KEYFRAME}));
    }
}

}  // namespace
