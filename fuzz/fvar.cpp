// Variants read from arbitrary bytes: reading must stop quietly on anything, and whatever was read must
// write, clone and read again without fault, and what it writes must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "NW/NWFVar.h"

namespace {

std::vector<uint8_t> Bytes(NW::NWBuffer& buffer) {
    std::vector<uint8_t> bytes(buffer.GetReadable());
    if (!bytes.empty())
        buffer.Read(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

}  // namespace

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
    if (!copy)
        return 0;
    // Whatever the reader accepted, the writer accepts.
    NW::NWBuffer first;
    NW::NWBOStream out(&first);
    if (!NW::NWWriteVar(out, copy.get()))
        abort();
    std::vector<uint8_t> written = Bytes(first);
    // Those bytes are complete: they read back whole, and the value they give writes the same bytes.
    NW::NWFBIStream again(written.data(), uint32_t(written.size()));
    std::unique_ptr<NW::NWFVar> reread(NW::NWReadVar(again));
    if (!reread || again.Available() != 0)
        abort();
    NW::NWBuffer second;
    NW::NWBOStream out2(&second);
    if (!NW::NWWriteVar(out2, reread.get()))
        abort();
    std::vector<uint8_t> rewritten = Bytes(second);
    if (rewritten != written)
        abort();
    return 0;
}
