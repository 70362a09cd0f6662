// Decodes arbitrary bytes as AMF0 and as AMF3 and re-encodes what decoded. Whatever decodes must encode,
// and what this codec writes must read back and write the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NW/NWStream.h"
#include "rtmpmsg/AMFCodec.h"

namespace {

using Values = std::vector<AMF::AMFVarPtr>;

// Decodes until the data ends or the decode fails; false when it failed.
bool DecodeAll(uint8_t encoding, const uint8_t* data, size_t size, Values& values) {
    AMF::AMFCodecCtx ctx(encoding);
    NW::NWFBIStream in(data, uint32_t(size));
    in.SetContext(&ctx);
    try {
        while (in.Available() > 0)
            values.push_back(AMF::Decode(in));
    } catch (int code) {
        if (code != AMF::AMF_DECODE_ERROR)
            std::abort();
        return false;
    }
    if (ctx.GetEncoding() != encoding || ctx.GetDepth() != 0)
        std::abort();
    return true;
}

std::vector<uint8_t> EncodeAll(uint8_t encoding, const Values& values) {
    AMF::AMFCodecCtx ctx(encoding);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    for (const AMF::AMFVarPtr& value : values)
        AMF::Encode(out, value);
    std::vector<uint8_t> bytes(buffer.GetSize());
    buffer.Rewind();
    if (!bytes.empty())
        buffer.Peek(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

// Live objects of the pools a decode fills; a value left behind would show here (pooled objects are
// out of the leak checker's sight).
uint64_t LiveValues() {
    return AMF::AMFString::FixedAlloc().GetCount() + AMF::AMFNumber::FixedAlloc().GetCount() +
           AMF::AMFNull::FixedAlloc().GetCount() + AMF::AMF0Object::FixedAlloc().GetCount() +
           AMF::AMF3Object::FixedAlloc().GetCount() + AMF::AMF3Array::FixedAlloc().GetCount() +
           AMF::AMF3Traits::FixedAlloc().GetCount() + AMF::AMFTableEntry::FixedAlloc().GetCount() +
           AMF::AMFVarWrapper::FixedAlloc().GetCount() + AMF::AMF0SArray::FixedAlloc().GetCount() +
           NW::NWRef::FixedAlloc().GetCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const uint64_t live = LiveValues();
    for (uint8_t encoding : {AMF::AMF_ENCODING_AMF0, AMF::AMF_ENCODING_AMF3}) {
        Values values;
        DecodeAll(encoding, data, size, values);  // values read before a failure are re-encoded too
        std::vector<uint8_t> first = EncodeAll(encoding, values);
        for (const AMF::AMFVarPtr& value : values) {
            AMF::AMFVarPtr copy = AMF::CloneValue(value);
            EncodeAll(encoding, {copy});
        }
        Values again;
        if (!DecodeAll(encoding, first.data(), first.size(), again))
            std::abort();  // our own bytes must read back
        if (EncodeAll(encoding, again) != first)
            std::abort();
    }
    if (LiveValues() != live)
        std::abort();
    return 0;
}
