/*
 * Decides per packet whether video passes, adding up the timestamp steps of the video it lets
 * through in passed; everything else passes.
 */
#include "media/VideoGate.h"

#include <algorithm>
#include <climits>

namespace RTMP {

bool VideoGate::Accept(const PPacket& packet) {
    if (packet.header.typeId != MSG_VIDEO)
        return true;
    if (limit > 0)
        return true;
    // The first video packet adds nothing; after that, 1000 then 1040 adds 40.
    uint32_t delta = haveTime ? packet.header.timestamp - lastTime : 0;
    if (delta > uint32_t(INT32_MAX))
        delta = 0;  // a step back in time adds nothing
    lastTime = packet.header.timestamp;
    haveTime = true;
    auto add = [&] { passed = int32_t(std::min<int64_t>(int64_t(passed) + delta, INT32_MAX)); };
    bool keyframe = (packet.header.flags & PF_KEYFRAME) && !(packet.header.flags & PF_VIDEO_SEQ_HEADER);
    if (limit < 0 && int64_t(passed) < -int64_t(limit)) {
        if (keyframe)
            open = true;
        if (!open)
            return false;
        add();
        return true;
    }
    // Once passed reaches -limit (or at once with limit 0), an open gate still passes video until
    // the next keyframe, which closes it. passed is not cleared here, so only Reset starts over.
    if (!open)
        return false;
    if (keyframe) {
        open = false;
        return false;
    }
    add();
    return true;
}

}  // namespace RTMP
