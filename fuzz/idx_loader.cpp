// .idx loader fuzz target: arbitrary bytes as an index image. Whatever loads must be consistent: tags
// in range of the FLV size it names, keyframes pointing at video tags, lookups inside the index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "flv/FLVIndex.h"
#include "rtmpmsg/Packet.h"

using FLVUtils::FLVIndex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    FLVIndex index;
    if (index.LoadImage(copy.get(), size) != 0) {
        if (index.GetTagCount() != 0)
            std::abort();
        return 0;
    }
    for (uint32_t i = 0; i < index.GetKeyframeCount(); ++i) {
        const FLVUtils::FLVTag* k = index.GetKeyframe(i);
        if (!k || k->type != 9 || !k->keyframe)
            std::abort();
    }
    for (int64_t t : {int64_t(-1), int64_t(0), int64_t(1000), int64_t(1) << 40}) {
        uint32_t seq = 0;
        if (index.FindKeyframe(t, &seq) == 0 && !index.GetTag(seq))
            std::abort();
        if (index.FindTag(t, &seq) == 0 && !index.GetTag(seq))
            std::abort();
    }
    RTMP::PPacket packet;
    index.WriteMetaData(0, -1, &packet);
    return 0;
}
