// FLV index builder fuzz target: arbitrary bytes as an FLV file. The image built from them must load
// back, and every record must point inside the input. The bytes are also taken as a file's own
// onMetaData, which the metadata sent must carry as a well-formed message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "flv/FLVIndex.h"
#include "rtmpmsg/Packet.h"

using FLVUtils::FLVIndex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        FLVIndex own;
        own.SetFileMetaData(data, size);
        RTMP::PPacket packet;
        own.WriteMetaData(0, -1, &packet);
        if (packet.header.length != packet.payload.GetReadable())
            std::abort();
    }
    std::string image;
    if (FLVIndex::BuildImage(data, size, &image) != 0)
        return 0;
    FLVIndex index;
    if (index.LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size()) != 0)
        std::abort();
    for (uint32_t i = 0; i < index.GetTagCount(); ++i) {
        const FLVUtils::FLVTag* tag = index.GetTag(i);
        if (tag->Offset() + tag->dataSize > size || tag->sequence != i)
            std::abort();
    }
    uint32_t seq = 0;
    if (index.FindKeyframe(int64_t(size) * 7, &seq) == 0 && seq >= index.GetTagCount())
        std::abort();
    return 0;
}
