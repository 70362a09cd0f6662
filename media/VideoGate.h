#pragma once
#include <cstdint>

#include "rtmpmsg/Packet.h"

namespace RTMP {

// The gate a server-side stream puts its video through: with a positive limit all video passes; with a
// negative one the video of the first -limit milliseconds after a keyframe passes; with 0 nothing.
struct VideoGate {
    int32_t limit = 0;
    int32_t passed = 0;
    bool open = false;
    uint32_t lastTime = 0;
    bool haveTime = false;

    void Reset() { *this = VideoGate(); }
    bool Accept(const PPacket& packet);
};

}  // namespace RTMP
