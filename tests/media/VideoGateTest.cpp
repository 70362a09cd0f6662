/*
 * Feeds short runs of fake audio and video packets through a freshly reset VideoGate, one run per
 * limit, and checks each Accept answer. Each step builds its packet with the Video or Audio
 * helper. It then ORs in the keyframe and sequence-header flags before asking the gate.
 */
#include "media/VideoGate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::Video;

namespace {

TEST(VideoGateTest, Answers) {
    struct Step {
        bool video, key, header;
        uint32_t time;
        bool expected;
    };
    struct Case {
        int32_t limit;
        std::vector<Step> steps;
    };
    // With limit 1, a plain video frame and audio both pass. With limit 0, video is refused even
    // on a keyframe, while audio still passes.
    const Case cases[] = {
        {1, {{true, false, false, 0, true}, {false, false, false, 0, true}}},
        {0, {{true, false, false, 0, false}, {true, true, false, 40, false}, {false, false, false, 50, true}}},
        // -100: a keyframe opens the gate for 100 ms of video, then it closes at the next keyframe.
        {-100,
         {{true, false, false, 0, false},
          {true, true, true, 0, false},  // a sequence header does not open it
          {true, true, false, 40, true},
          {true, false, false, 80, true},
          {true, false, false, 160, true},
          {true, false, false, 200, true},
          {true, true, false, 240, false},
          {true, false, false, 280, false}}},
    };
    for (const Case& c : cases) {
        VideoGate gate;
        gate.Reset();
        gate.limit = c.limit;
        int i = 0;
        for (const Step& step : c.steps) {
            std::unique_ptr<PPacket> packet(step.video ? Video(step.time, step.key) : Audio(step.time));
            // The keyframe flag is ORed on top of whatever the helper set, so a header step with
            // key true carries both flags.
            if (step.key)
                packet->header.flags |= PF_KEYFRAME;
            if (step.header)
                packet->header.flags |= PF_VIDEO_SEQ_HEADER;
            // The message names the limit and step index, so a failing row can be found in the
            // table.
            EXPECT_EQ(gate.Accept(*packet), step.expected) << "limit " << c.limit << " step " << i;
            ++i;
        }
    }
}

}  // namespace
