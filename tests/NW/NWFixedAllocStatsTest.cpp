/*
 * Checks NWFixedAlloc::GetStats, which builds an NWFObject mapping each pool name with live slots
 * to its count as a double, plus "totalFixedAlloc". Pools with nothing live are left out, entries
 * are sorted largest first, and pools sharing a name are merged.
 */
#include "NW/NWFixedAlloc.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NW/NWFVar.h"

namespace NW {
namespace {

// Every stats value is read as an NWFDouble.
double EntryValue(const NWFTableEntry* entry) {
    return static_cast<const NWFDouble*>(entry->m_value)->m_value;
}

TEST(NWFixedAllocStats, ReportsLivePoolsLargestFirstAndTotalBytes) {
    NWFixedAlloc pool("StatsProbePool", 48, 8);
    std::vector<void*> slots;
    for (int i = 0; i < 3; ++i)
        slots.push_back(pool.Alloc());
    // No slot is taken from this pool, so it must not appear.
    NWFixedAlloc idle("StatsIdlePool", 48, 8);

    std::unique_ptr<NWFObject> stats(NWFixedAlloc::GetStats());
    ASSERT_NE(stats, nullptr);
    for (const char* name : {"NWRef", "NWFDouble", "NWFTableEntry", "NWPStringData", "totalFixedAlloc"})
        EXPECT_NE(stats->Get(name), nullptr) << name;
    EXPECT_EQ(stats->Get("StatsIdlePool"), nullptr);
    const NWFVar* probe = stats->Get("StatsProbePool");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(static_cast<const NWFDouble*>(probe)->m_value, 3.0);

    // The total was 0 when the entries were sorted and is filled in afterwards.
    double previous = -1;
    for (const NWFTableEntry* e = stats->Begin(); e; e = stats->Next(e)) {
        if (e->m_name.Equals("totalFixedAlloc"))
            continue;
        if (previous >= 0) {
            EXPECT_LE(EntryValue(e), previous) << e->m_name.c_str();
        }
        previous = EntryValue(e);
    }
    const double total = static_cast<const NWFDouble*>(stats->Get("totalFixedAlloc"))->m_value;
    // The probe pool alone holds 3 slots of 48 bytes, 144 in all.
    EXPECT_GE(total, 3.0 * 48);

    for (void* slot : slots)
        pool.Free(slot);
}

// A protocol class and a binding class may keep pools of one name: the entry counts both.
TEST(NWFixedAllocStats, PoolsOfOneNameMakeOneEntry) {
    NWFixedAlloc first("StatsTwinPool", 32, 8);
    NWFixedAlloc second("StatsTwinPool", 64, 8);
    void* a = first.Alloc();
    void* b = second.Alloc();
    void* c = second.Alloc();

    std::unique_ptr<NWFObject> stats(NWFixedAlloc::GetStats());
    const NWFVar* twin = stats->Get("StatsTwinPool");
    ASSERT_NE(twin, nullptr);
    // One slot from the first pool and two from the second give 3 under a single name.
    EXPECT_EQ(static_cast<const NWFDouble*>(twin)->m_value, 3.0);
    int entries = 0;
    for (const NWFTableEntry* e = stats->Begin(); e; e = stats->Next(e))
        entries += e->m_name.Equals("StatsTwinPool") ? 1 : 0;
    EXPECT_EQ(entries, 1);

    first.Free(a);
    second.Free(b);
    second.Free(c);
}

}  // namespace
}  // namespace NW
