// The statistics object of the pool registry, kept apart from the pools themselves because it builds
// variants, which take their own instances from pools.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "NW/NWFVar.h"
#include "NW/NWFixedAlloc.h"

namespace NW {

namespace {

// These four classes are allocated by building the statistics object itself, so their counts are set
// before the walk and again after it.
const char* const kSelfCounted[] = {"NWRef", "NWFDouble", "NWFTableEntry", "NWPStringData"};

int ByCountDescending(const NWFTableEntry* a, const NWFTableEntry* b) {
    auto value = [](const NWFTableEntry* entry) -> int64_t {
        const NWFVar* v = entry->m_value;
        return v && v->GetType() == NWF_DOUBLE ? static_cast<int64_t>(static_cast<const NWFDouble*>(v)->m_value) : 0;
    };
    const int64_t x = value(a);
    const int64_t y = value(b);
    return x > y ? -1 : (x < y ? 1 : 0);
}

struct Walk {
    NWFixedAlloc* selfCounted[4] = {};
    std::vector<NWFixedAlloc*> live;  // pools with live objects, in registry order
};

}  // namespace

NWFObject* NWFixedAlloc::GetStats() {
    std::unique_ptr<NWFObject> stats(new NWFObject);

    // Pools are never destroyed, so they may be read after the registry lock is left. Nothing is
    // allocated under that lock: a class's first allocation builds its pool, which takes the lock, and
    // doing that from inside the walk could deadlock against another thread building the same pool.
    Walk walk;
    {
        plat::ScopedLock lock(RegistryLock());
        for (int i = 0; i < 4; ++i)
            walk.selfCounted[i] = Find(kSelfCounted[i]);
        bool any = false;
        for (NWFixedAlloc* pool : Pools()) {
            any = true;
            if (pool->GetCount())
                walk.live.push_back(pool);
        }
        if (!any)
            return stats.release();
    }

    auto setSelfCounted = [&] {
        for (int i = 0; i < 4; ++i) {
            NWFixedAlloc* pool = walk.selfCounted[i];
            stats->SetDouble(kSelfCounted[i], pool ? static_cast<double>(pool->GetCount()) : 0.0);
        }
    };
    setSelfCounted();
    stats->SetDouble("totalFixedAlloc", 0);
    // Pools of one name in different libraries (a protocol class and a binding class) make one entry.
    std::vector<std::pair<const char*, double>> counts;
    for (NWFixedAlloc* pool : walk.live) {
        bool merged = false;
        for (auto& entry : counts) {
            if (std::strcmp(entry.first, pool->GetName()) == 0) {
                entry.second += static_cast<double>(pool->GetCount());
                merged = true;
                break;
            }
        }
        if (!merged)
            counts.emplace_back(pool->GetName(), static_cast<double>(pool->GetCount()));
    }
    for (const auto& entry : counts)
        stats->SetDouble(entry.first, entry.second);
    setSelfCounted();
    stats->Sort(ByCountDescending);

    uint64_t total = 0;
    for (NWFixedAlloc* pool : walk.live)
        total += uint64_t(pool->GetObjectSize()) * pool->GetCount();
    stats->SetDouble("totalFixedAlloc", static_cast<double>(total));
    return stats.release();
}

}  // namespace NW
