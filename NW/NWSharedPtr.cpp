#include "NW/NWSharedPtr.h"

#include <cstdlib>

#include "NW/NWSync.h"

namespace NW {

namespace {

// Built before any control block and never deleted: shared pointers are still released on worker
// threads while static destructors run.
plat::CriticalSection* Stripes() {
    static plat::CriticalSection* stripes = new plat::CriticalSection[NWRef::kStripes];
    return stripes;
}

[[maybe_unused]] plat::CriticalSection* const s_stripesAtStart = Stripes();

}  // namespace

NW_FIXED_ALLOC_REGISTER(NWRef);

NWRef* NWRef::New() {
    NWRef* ref = new NWRef;
    ref->lockIndex = static_cast<uint8_t>(NWThreadRand() % kStripes);
    ref->count = 0;
    return ref;
}

plat::CriticalSection& NWRef::Stripe(uint8_t index) { return Stripes()[index]; }

}  // namespace NW
