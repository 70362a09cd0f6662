// FLV tag header, H.264 SPS and AAC configuration fuzz target. The input is parsed five ways: as a run of
// FLV tags (PreviousTagSize + header + data) through ParseTagHeader, as the data of a video tag through
// each picture-size reader, as an SPS, as an AAC AudioSpecificConfig, and as the big-endian form of a tag descriptor. Every read must stay
// inside the bytes given, sizes must be within their ranges, and a descriptor read writes back the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NW/NWStream.h"
#include "flv/FLVUtils.h"

using namespace FLVUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so a read one byte past the input is a heap overflow.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    const uint8_t* p = copy.get();

    FLVStreamInfo info;
    size_t pos = 0;
    while (pos < size) {
        FLVTag tag;
        bool seq = false;
        if (ParseTagHeader(p + pos, size - pos, pos, &tag, &info, &seq) != 0)
            break;
        if (tag.Offset() != pos + kFlvTagPrefix || tag.dataSize > 0xFFFFFF)
            std::abort();
        pos += kFlvTagPrefix + tag.dataSize;
    }
    uint16_t w = 0, h = 0;
    ReadH263Size(p, size, &w, &h);
    ReadScreenVideoSize(p, size, &w, &h);
    ReadVp6Size(p, size, &w, &h);
    ReadVp6AlphaSize(p, size, &w, &h);
    ReadAvcSize(p, size, &w, &h);
    if (ParseAvcSps(p, size, &w, &h) && (w == 0 || h == 0))
        std::abort();
    AacConfig aac;
    if (ParseAacConfig(p, size, &aac) && (aac.sampleRate == 0 || aac.channels > 15))
        std::abort();

    NW::NWFBIStream in(p, uint32_t(size));
    FLVTag descriptor;
    if (descriptor.Read(in) != (size >= FLVTag::kStreamSize))
        std::abort();
    if (size >= FLVTag::kStreamSize) {
        NW::NWBuffer buffer;
        NW::NWBOStream out(&buffer);
        uint8_t back[FLVTag::kStreamSize];
        if (descriptor.Write(out) != FLVTag::kStreamSize || buffer.Read(back, sizeof back) != sizeof back ||
            std::memcmp(back, p, sizeof back) != 0)
            std::abort();
    }
    return 0;
}
