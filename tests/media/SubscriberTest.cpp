// The lag bound of a live subscriber, on the hub's clock in the test's hands: a source that sends a
// picture and its sound every 40 ms, and a player that takes a given part of what it is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::MetaData;
using qvxtest::RecordingStream;
using qvxtest::Seen;
using qvxtest::Source;
using qvxtest::Video;

namespace {

class SubscriberLagTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = CreatePublisherMgr();
        ASSERT_NE(pool, 0);
        FindPublisherMgr(pool)->SetLiveExecutor(&executor);
    }
    void TearDown() override { RemovePublisherMgr(pool); }

    qvxtest::InlineExecutor executor;
    int32_t pool = 0;
};

// The lag is how long the player's oldest media not taken has waited, not a span of the stream's times
// nor bytes over a rate: a clock from 1,800,000 ms, a jump of an hour or a rise of the bitrate close
// nobody that takes what it is sent; one that takes nothing, or 0.8 or a third of it, is closed once it
// has been behind by the bound for the dwell, and not before its lag reached the bound.
TEST_F(SubscriberLagTest, OnlyAPlayerThatFallsBehindIsGivenUp) {
    constexpr uint32_t kBound = 2000;
    struct Case {
        const char* name;
        uint32_t start;   // the stream's first time
        uint32_t jump;    // added to the times from 5 s on
        uint32_t bigger;  // the pictures' size from 5 s on (they start at 1000 bytes)
        double takes;     // of the bytes sent, from 5 s on
        bool closed;
    };
    const Case cases[] = {
        {"a clock from 1,800,000 ms", 1800000, 0, 1000, 1, false},
        {"a jump of an hour", 0, 3600000, 1000, 1, false},
        {"a bitrate that rises a hundredfold", 0, 0, 100000, 1, false},
        {"takes nothing", 0, 0, 1000, 0, true},
        {"takes 0.8", 0, 0, 1000, 0.8, true},
        {"takes a third", 0, 0, 1000, 1.0 / 3, true},
        {"takes half of a bitrate that rose", 0, 0, 100000, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvxtest::TestHubClock clock(50000);
        const std::string name = std::string("lag-") + c.name;
        Source source(pool, name.c_str());
        ASSERT_TRUE(source.publisher->Start());
        source.Feed(MetaData(0));
        source.Feed(Video(c.start, false, true));
        source.Feed(Audio(c.start, true));
        RecordingStream stream;
        Subscriber* subscriber = new Subscriber;
        subscriber->Init(pool, &stream);
        stream.Bind(subscriber);
        subscriber->SetLagLimit(kBound);
        ASSERT_EQ(subscriber->Subscribe(name.c_str(), false), 0u);
        uint64_t overflowAt = 0;
        uint64_t takenAt5 = 0, sentAt5 = 0;
        for (uint32_t t = 0; t < 20000 && overflowAt == 0; t += 40) {
            clock.Set(50000 + t);
            const uint32_t time = c.start + t + (t >= 5000 ? c.jump : 0);
            const uint32_t bytes = t >= 5000 ? c.bigger : 1000;
            source.Feed(Video(time, t % 1000 == 0, false, bytes));
            source.Feed(Audio(time + 20));
            if (t == 5000) {
                sentAt5 = stream.SentBytes();
                takenAt5 = sentAt5;
            }
            if (t >= 5000)
                stream.SetTaken(takenAt5 + uint64_t(c.takes * double(stream.SentBytes() - sentAt5)));
            stream.Pump();
            for (const Seen& s : stream.Take())
                if (s.what == Seen::OVERFLOW)
                    overflowAt = t;
        }
        if (!c.closed) {
            EXPECT_EQ(overflowAt, 0u) << "given up at " << overflowAt;
        } else {
            // The lag grows by 1 - takes a second once it falls behind at 5 s.
            const double reached = 5000 + kBound / (1 - c.takes);
            EXPECT_GE(double(overflowAt), reached) << "given up before its lag reached the bound";
            EXPECT_LE(double(overflowAt), reached + Subscriber::kLagDwellMs + 2 * Subscriber::kLagCheckMs + 400);
        }
        Subscriber::Release(&subscriber);
    }
}

}  // namespace
