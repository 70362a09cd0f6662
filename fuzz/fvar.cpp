// Variants read from arbitrary bytes: reading must stop quietly on anything, and whatever was read must
// write, clone and read again without fault.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "NW/NWFVar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NW::NWFBIStream in(data, uint32_t(size));
    std::unique_ptr<NW::NWFVar> value(NW::NWReadVar(in));
    uint64_t wide = 0;
    uint32_t narrow = 0;
    in.Rewind();
    in.PeekVarUInt64(wide);
    in.ReadVarUInt32(narrow);
    if (!value)
        return 0;
    std::unique_ptr<NW::NWFVar> copy(value->Clone());
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    NW::NWWriteVar(out, copy.get());
    NW::NWBIStream again(&buffer);
    std::unique_ptr<NW::NWFVar> reread(NW::NWReadVar(again));
    return 0;
}
