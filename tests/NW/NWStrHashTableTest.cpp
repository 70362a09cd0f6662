/*
 * Unit tests for a string-keyed hash table with pluggable hash functions, for a thin
 * cell-returning wrapper over it and for a typed map template on top. The tests drive the table
 * through Set, Get, Count, BucketCount and FreeCount, plus First/Next iteration. They compare it
 * against standard containers under random operations and check that removed entries are recycled.
 * They also check that the wrapper's cells come from a named fixed-size pool, and that shared
 * values held by the typed map are released on Remove and Clear.
 */
#include "NW/NWStrHashTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "NW/NWSharedPtr.h"

using NW::NWHashTable;
using NW::NWStrHashMap;
using NW::NWStrHashTable;

namespace {
// Turns a small integer into a fake pointer, so stored values can be compared without allocating;
// zero yields null, which Set treats as removal.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }
}  // namespace

TEST(NWHashTable, HashFunctions) {
    // A length of -1 asks the hash to measure the string itself and report the measured length
    // back through the pointer.
    int len = -1;
    // Times-33 starting from zero: 'a'=97, then 97*33+98=3299.
    EXPECT_EQ(NWHashTable::HashTimes33("ab", &len), 3299u);
    EXPECT_EQ(len, 2);
    len = 1;
    // With the length forced to 1, only 'a' is hashed, giving 97.
    EXPECT_EQ(NWHashTable::HashTimes33("ab", &len), 97u);
    len = -1;
    EXPECT_EQ(NWHashTable::HashCrc32("123456789", &len), 0xCBF43926u);
    EXPECT_EQ(len, 9);
    len = 0;
    EXPECT_EQ(NWHashTable::HashCrc32("", &len), 0u);
    // Bytes above 0x7F hash as unsigned values.
    len = 1;
    EXPECT_EQ(NWHashTable::HashTimes33("\xFF", &len), 255u);
}

// Each of the three table types is checked against the same growth schedule.
TEST(NWHashTable, ExpandsWhenTheCountPassesTheMask) {
    for (int type : {0, 1, 2}) {
        NWHashTable table(type);
        for (int i = 0; i < 15; ++i)
            table.Set(std::to_string(i).c_str(), -1, P(i + 1));
        // Fifteen entries still fit in 16 buckets, because the count has not passed the mask of
        // 15.
        EXPECT_EQ(table.BucketCount(), 16u);
        table.Set("15", -1, P(16));
        // The sixteenth entry makes the count 16, which is greater than 15, so the bucket array
        // doubles.
        EXPECT_EQ(table.BucketCount(), 32u);
        for (int i = 16; i < 33; ++i)
            table.Set(std::to_string(i).c_str(), -1, P(i + 1));
        // Entry 33 passes the mask of 31, so it doubles again to 64.
        EXPECT_EQ(table.BucketCount(), 64u);
        for (int i = 0; i < 33; ++i)
            EXPECT_EQ(table.Get(std::to_string(i).c_str(), -1), P(i + 1)) << i;
        EXPECT_EQ(table.Count(), 33u);
    }
}

TEST(NWHashTable, AgreesWithAStandardMapUnderRandomOperations) {
    NWHashTable table;
    std::unordered_map<std::string, uintptr_t> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        // Short keys collide often; some keys carry embedded zero bytes.
        std::string key(1 + rng() % 3, '\0');
        for (char& c : key)
            c = char(rng() % 6);
        // A value of zero, about one step in four, is a null Set, which removes the key; the model
        // mirrors it with erase.
        const uintptr_t value = rng() % 4 == 0 ? 0 : step + 1;
        // The explicit size lets keys with embedded zero bytes hash and compare past the first
        // zero.
        table.Set(key.data(), int(key.size()), P(value));
        if (value)
            model[key] = value;
        else
            model.erase(key);
        ASSERT_EQ(table.Count(), model.size());
    }
    for (const auto& [key, value] : model)
        ASSERT_EQ(table.Get(key.data(), int(key.size())), P(value));
    // Iteration order is unspecified, so results are gathered into an ordered map before
    // comparing.
    std::map<std::string, uintptr_t> seen;
    for (NWHashTable::Iterator* it = table.First(); it; it = table.Next(it)) {
        const char* key;
        uint32_t len;
        void* value;
        NWHashTable::This(it, &key, &len, &value);
        seen[std::string(key, len)] = reinterpret_cast<uintptr_t>(value);
    }
    const std::map<std::string, uintptr_t> expected(model.begin(), model.end());
    EXPECT_EQ(seen, expected);
}

TEST(NWHashTable, RemovedEntriesAreReusedWhenTheKeyFits) {
    NWHashTable table;
    table.Set("missing", -1, nullptr);  // removing a missing key changes nothing
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.FreeCount(), 0u);
    table.Set("longkey", -1, P(1));
    table.Set("longkey", -1, P(2));  // replacement
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Get("longkey", -1), P(2));
    // Removing an entry keeps it on a free list instead of releasing it.
    table.Set("longkey", -1, nullptr);
    EXPECT_EQ(table.FreeCount(), 1u);
    table.Set("short", -1, P(3));
    EXPECT_EQ(table.FreeCount(), 0u) << "the freed entry's key copy was large enough";
    table.Set("short", -1, nullptr);
    // "short" freed an entry whose key copy is too small for this key, so a fresh entry is made
    // and the free one stays.
    table.Set("much longer key", -1, P(4));
    EXPECT_EQ(table.FreeCount(), 1u) << "a longer key needs a new entry";
    EXPECT_EQ(table.Get("short", -1), nullptr);
    EXPECT_EQ(table.Get("much longer key", -1), P(4));
    table.Clear();
    EXPECT_EQ(table.Count(), 0u);
    // Clear moves the live entry onto the free list too: one already free plus one cleared makes
    // two.
    EXPECT_EQ(table.FreeCount(), 2u);
    EXPECT_EQ(table.First(), nullptr);
    EXPECT_EQ(table.Get("much longer key", -1), nullptr);
}

TEST(NWHashTable, CurrentEntryMayBeRemovedWhileIterating) {
    NWHashTable table;
    for (int i = 0; i < 100; ++i)
        table.Set(std::to_string(i).c_str(), -1, P(i + 1));
    NW::StackMemPool pool;
    // The pool is set up before First takes it.
    NW::NWMemPool::Create(pool);
    int visited = 0;
    for (NWHashTable::Iterator* it = table.First(&pool); it; it = table.Next(it)) {
        const char* key;
        NWHashTable::This(it, &key, nullptr, nullptr);
        // Removing the entry the iterator points at must not stop Next from reaching the rest; all
        // 100 must be visited.
        table.Set(key, -1, nullptr);
        ++visited;
    }
    EXPECT_EQ(visited, 100);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(NWStrHashTable, InsertFindRemove) {
    NWStrHashTable table;
    // Insert returns the value cell for the key, zeroed when the key is new.
    void** cell = table.Insert("app");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(*cell, nullptr);
    *cell = P(42);
    EXPECT_EQ(table.Insert("app"), cell) << "an existing key returns the same cell";
    void* value = nullptr;
    EXPECT_TRUE(table.Find(&value, "app"));
    EXPECT_EQ(value, P(42));
    // The optional length hashes only a prefix, so "apple" cut to 3 bytes matches "app".
    EXPECT_TRUE(table.Find(&value, "apple", 3));
    EXPECT_FALSE(table.Find(&value, "ap"));
    EXPECT_FALSE(table.Find(&value, nullptr));
    EXPECT_EQ(table.Remove("app"), P(42));
    EXPECT_EQ(table.Remove("app"), nullptr);
    EXPECT_EQ(table.Count(), 0u);

    // A null key gets a shared dummy cell instead of an entry, so callers can write through the
    // result without a null check.
    void** dummy = table.Insert(nullptr);
    EXPECT_EQ(dummy, NWStrHashTable::DummyCell());
    *dummy = P(1);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(*table.Insert(nullptr), nullptr) << "nothing stored in the dummy cell is kept";
}

TEST(NWStrHashTable, IterationAndClear) {
    NWStrHashTable table;
    std::set<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        std::string key = "client" + std::to_string(i);
        *table.Insert(key.c_str()) = P(i + 1);
        keys.insert(key);
    }
    // Forty keys pass the mask of 31, so the table has grown to 64 buckets.
    EXPECT_EQ(table.BucketCount(), 64u);
    std::set<std::string> seen;
    for (auto pos = table.Begin(); pos != NWStrHashTable::End(); pos = table.Next(pos)) {
        seen.insert(NWStrHashTable::KeyAt(pos));
        EXPECT_NE(NWStrHashTable::ValueAt(pos), nullptr);
    }
    EXPECT_EQ(seen, keys);
    table.Clear();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Begin(), NWStrHashTable::End());
    *table.Insert("again") = P(5);
    EXPECT_EQ(table.Count(), 1u);
}

TEST(NWStrHashTable, TableIsPooledAndCellsAreFreed) {
    auto* table = new NWStrHashTable();
    NW::NWFixedAlloc& cells = []() -> NW::NWFixedAlloc& {
        NW::NWFixedAlloc* pool;
        {
            NWStrHashTable probe;
            // The named cell pool is looked up after an insert, and the lookup holds the registry
            // lock.
            probe.Insert("x");  // makes sure the cell pool exists
            plat::ScopedLock lock(NW::NWFixedAlloc::RegistryLock());
            pool = NW::NWFixedAlloc::Find("NWStrHTItem");
        }
        return *pool;
    }();
    // Other tables may hold cells from the same pool, so only the change from this baseline is
    // checked.
    const uint64_t base = cells.GetCount();
    for (int i = 0; i < 10; ++i)
        table->Insert(std::to_string(i).c_str());
    EXPECT_EQ(cells.GetCount(), base + 10);
    table->Remove("3");
    EXPECT_EQ(cells.GetCount(), base + 9);
    delete table;
    EXPECT_EQ(cells.GetCount(), base);
}

namespace {
struct Counted {
    explicit Counted(int* d) : deaths(d) {}
    // Counts destructions, so the test can see exactly when the shared pointers drop their last
    // reference.
    virtual ~Counted() { ++*deaths; }
    int* deaths;
};
}  // namespace

TEST(NWStrHashMap, HoldsSharedValuesAndReleasesThem) {
    int deaths = 0;
    {
        NWStrHashMap<NW::NWSharedPtr<Counted>> map;
        for (int i = 0; i < 50; ++i) {
            NW::NWSharedPtr<Counted> p(new Counted(&deaths));
            ASSERT_TRUE(map.Set(("/video/" + std::to_string(i) + ".flv.idx").c_str(), p));
        }
        EXPECT_EQ(map.Count(), 50u);
        NW::NWSharedPtr<Counted>* found = map.Find("/video/7.flv.idx");
        ASSERT_NE(found, nullptr);
        NW::NWSharedPtr<Counted> kept = *found;
        // The map's copy plus this one.
        EXPECT_EQ(kept.UseCount(), 2);

        NW::NWSharedPtr<Counted> out;
        // Remove with an out pointer moves the value out, so only the caller holds it.
        EXPECT_TRUE(map.Remove("/video/8.flv.idx", &out));
        EXPECT_EQ(out.UseCount(), 1);
        EXPECT_FALSE(map.Remove("/video/8.flv.idx"));
        out.Release();
        EXPECT_EQ(deaths, 1);
        // Without an out pointer, the map's reference is dropped; it was the last one, so the
        // object dies.
        EXPECT_TRUE(map.Remove("/video/9.flv.idx"));
        EXPECT_EQ(deaths, 2);

        int visited = 0;
        map.ForEach([&](const char* key, uint32_t len, NW::NWSharedPtr<Counted>& value) {
            EXPECT_EQ(std::strlen(key), len);
            EXPECT_TRUE(value);
            ++visited;
        });
        EXPECT_EQ(visited, 48);

        // A freed cell is reused for the next key.
        EXPECT_NE(map.Insert("new"), nullptr);
        EXPECT_EQ(map.Count(), 49u);
        EXPECT_EQ(map.Find("missing"), nullptr);
        // Unlike the untyped table, the typed map returns null for a null key.
        EXPECT_EQ(map.Insert(nullptr), nullptr);
        map.Clear();
        // Clear drops the 48 non-empty values, but key 7 is still held by kept, so 47 die: 2 + 47
        // = 49.
        EXPECT_EQ(deaths, 49) << "the value still held outside survives";
        EXPECT_EQ(kept.UseCount(), 1);
    }
    EXPECT_EQ(deaths, 50) << "the last holder outside the map let go";
}
