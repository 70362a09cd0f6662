// FLV tag header and H.264 SPS fuzz target. The input is parsed three ways: as a run of FLV tags
// (PreviousTagSize + header + data) through ParseTagHeader, as the data of a video tag through each
// picture-size reader, and as an SPS. Every read must stay inside the bytes given, and sizes must be
// within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    return 0;
}
