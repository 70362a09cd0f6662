// FLV index builder fuzz target: arbitrary bytes as an FLV file. The image built from them must load
// back, and every record must point inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "flv/FLVIndex.h"

using FLVUtils::FLVIndex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
