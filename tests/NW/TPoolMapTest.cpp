/*
 * Tests the open-addressing pool map keyed by 32-bit integers. The tests cover its home-slot and
 * probe-step arithmetic, growing past its load bound and shrinking to an 8-slot floor, and the
 * deleted marks that probes must look past. They also check which calls delete values (EraseKey,
 * Clear, the destructor) and which hand them back (Erase, TakeKey). A long random run checks every
 * result against std::unordered_map.
 */
#include "NW/TPoolMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

using NW::NWPoolMap;
using NW::TPoolMap;

namespace {

// Counts its own destruction through deaths, so a test can tell which map calls delete values.
struct Value {
    Value(int32_t k, int* d) : key(k), deaths(d) {}
    virtual ~Value() { ++*deaths; }
    int32_t key;
    int* deaths;
};

// The slot a key lands in must be reachable by the lookup probe and appear exactly once.
void ExpectEveryKeyOnce(const NWPoolMap& map) {
    std::set<int32_t> keys;
    uint32_t occupied = 0, deleted = 0;
    for (uint32_t i = 0; i < map.Capacity(); ++i) {
        // State 1 marks an occupied slot and 2 a deleted one. Each occupied key must be unique,
        // must match its second copy, and must be what Find returns for it; the tallies must equal
        // Count and DeletedCount.
        if (map.SlotState(i) == 1) {
            ++occupied;
            EXPECT_TRUE(keys.insert(map.CellAt(i).key2).second) << "key stored twice: " << map.CellAt(i).key2;
            EXPECT_EQ(map.CellAt(i).key, map.CellAt(i).key2);
            EXPECT_EQ(map.Find(map.CellAt(i).key2), int(i));
        } else if (map.SlotState(i) == 2) {
            ++deleted;
        }
    }
    EXPECT_EQ(occupied, map.Count());
    EXPECT_EQ(deleted, map.DeletedCount());
}

}  // namespace

TEST(TPoolMap, HomeSlotAndProbeStep) {
    // step = ((k * 37 as wrapped signed 32-bit) / 7 truncated toward zero + 5) AND (size - 1), OR 1.
    struct Case {
        int32_t key;
        uint32_t exp, home, step;
    } cases[] = {
        {0, 3, 0, 5},
        {8, 3, 0, 7},          // 296 / 7 + 5 = 47
        {-5, 3, 3, 3},         // -185 / 7 = -26, + 5 = -21
        {-1, 5, 31, 1},        // -37 / 7 = -5, + 5 = 0
        {58040099, 3, 3, 5},   // the product wraps to -2147483633
        {58040099, 4, 3, 5},
        {100000000, 5, 0, 5},  // wraps to -594967296
        {INT_MAX, 4, 15, 3},
        {INT_MIN, 4, 0, 3},
    };
    // Each listed home slot is the key's low exp bits: -5 in 2^3 slots gives 3, and INT_MAX in 2^4
    // gives 15.
    for (const Case& c : cases) {
        EXPECT_EQ(NWPoolMap::HomeSlot(c.key, c.exp), c.home) << c.key;
        EXPECT_EQ(NWPoolMap::ProbeStep(c.key, c.exp), c.step) << c.key << " in 2^" << c.exp;
    }
}

TEST(TPoolMap, GrowsPastEightyPercent) {
    int deaths = 0;
    TPoolMap<Value> map;
    EXPECT_EQ(map.Find(1), NWPoolMap::kAbsent);
    EXPECT_EQ(map.Capacity(), 8u);
    for (int32_t k = 0; k < 7; ++k)
        map.Insert(k, new Value(k, &deaths));
    // Count may reach 8 * 4 / 5 + 1 = 7 in 8 slots, the same bound the random test asserts. The
    // eighth insert doubles the table to 16, and every key is still found.
    EXPECT_EQ(map.Capacity(), 8u) << "7 keys stay in 8 slots";
    map.Insert(7, new Value(7, &deaths));
    EXPECT_EQ(map.Capacity(), 16u);
    EXPECT_EQ(map.Count(), 8u);
    for (int32_t k = 0; k < 8; ++k)
        ASSERT_EQ(map.Get(k)->key, k);
    ExpectEveryKeyOnce(map);
}

TEST(TPoolMap, CollidingKeysAreBothFound) {
    int deaths = 0;
    TPoolMap<Value> map;
    // 8, 16 and -8 all have home slot 0 in 8 slots. 8 came first and holds slot 0; the others are
    // reached by probing.
    map.Insert(8, new Value(8, &deaths));
    map.Insert(16, new Value(16, &deaths));
    map.Insert(-8, new Value(-8, &deaths));
    EXPECT_EQ(map.Find(8), 0);
    EXPECT_NE(map.Find(16), NWPoolMap::kAbsent);
    EXPECT_EQ(map.Get(16)->key, 16);
    EXPECT_EQ(map.Get(-8)->key, -8);
    // 24 has the same home but is absent, so the probe has to stop and return null.
    EXPECT_EQ(map.Get(24), nullptr);
    ExpectEveryKeyOnce(map);
}

TEST(TPoolMap, ShrinksBelowAQuarterButNeverUnderEight) {
    int deaths = 0;
    TPoolMap<Value> map;
    for (int32_t k = 0; k < 8; ++k)
        map.Insert(k, new Value(k, &deaths));
    ASSERT_EQ(map.Capacity(), 16u);
    // EraseKey deletes each value. With 4 of 16 left the size holds, and the fifth erase, leaving
    // 3, halves the table.
    for (int32_t k = 0; k < 4; ++k)
        map.EraseKey(k);
    EXPECT_EQ(map.Capacity(), 16u) << "4 keys are not below a quarter of 16";
    map.EraseKey(4);
    EXPECT_EQ(map.Capacity(), 8u);
    EXPECT_EQ(map.DeletedCount(), 0u) << "a resize drops the deleted marks";
    EXPECT_EQ(deaths, 5);
    Value* five = map.Get(5);
    map.Erase(5);  // leaves the value to the caller
    // Two keys in 8 slots is below a quarter, but 8 is the floor.
    EXPECT_EQ(map.Capacity(), 8u);
    EXPECT_EQ(deaths, 5);
    delete five;
    ExpectEveryKeyOnce(map);
}

TEST(TPoolMap, EmptyingByKeyResets) {
    int deaths = 0;
    TPoolMap<Value> map;
    map.Insert(3, new Value(3, &deaths));
    map.Insert(11, new Value(11, &deaths));
    // The first erase leaves one key, so ResetMark stays 0. Erasing the last key brings the map
    // back to 8 empty slots with no deleted marks, and ResetMark becomes 1.
    map.EraseKey(3, true);
    EXPECT_EQ(map.ResetMark(), 0u);
    map.EraseKey(11, true);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.DeletedCount(), 0u);
    EXPECT_EQ(map.Capacity(), 8u);
    EXPECT_EQ(map.ResetMark(), 1u);
    EXPECT_EQ(deaths, 2);
    map.EraseKey(99);  // absent: nothing
    auto* v = new Value(5, &deaths);
    // TakeKey removes the key and hands the value back undeleted, so a second take finds nothing.
    map.Insert(5, v);
    EXPECT_EQ(map.TakeKey(5), v);
    EXPECT_EQ(map.TakeKey(5), nullptr);
    EXPECT_EQ(deaths, 2);
    delete v;
}

TEST(TPoolMap, InsertingAPresentKeyBehindADeletedSlotReplacesIt) {
    int deaths = 0;
    TPoolMap<Value> map;
    // 0 takes home slot 0; 8 shares that home and goes further along the probe.
    map.Insert(0, new Value(0, &deaths));
    auto* first = new Value(8, &deaths);
    map.Insert(8, first);
    // Taking 0 leaves a deleted mark at slot 0, ahead of 8 on their shared probe.
    delete map.TakeKey(0);
    ASSERT_EQ(map.SlotState(0), 2);
    auto* second = new Value(8, &deaths);
    // Insert has to look past the deleted mark and replace the value of the 8 already stored, not
    // put a second copy in slot 0. The map does not delete the old value.
    map.Insert(8, second);
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Get(8), second);
    ExpectEveryKeyOnce(map);
    map.Erase(8);
    EXPECT_EQ(map.Find(8), NWPoolMap::kAbsent) << "no second copy of the key is left behind";
    delete first;
    delete second;
}

TEST(TPoolMap, FindOrInsertGivesAWritableSlot) {
    int deaths = 0;
    TPoolMap<Value> map;
    // Adds the key with a null value and returns where that value lives; the caller writes it
    // there. The map's destructor later deletes what was written.
    Value** slot = map.FindOrInsert(-42);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(map.Count(), 1u);
    *slot = new Value(-42, &deaths);
    EXPECT_EQ(map.FindOrInsert(-42), slot);
    EXPECT_EQ(map.Get(-42)->key, -42);
}

TEST(TPoolMap, IterationVisitsEveryEntry) {
    int deaths = 0;
    TPoolMap<Value> map;
    auto end = map.Begin();
    EXPECT_TRUE(end.AtEnd());
    // Reading from an iterator already at its end gives key 0 and a null value.
    EXPECT_EQ(map.Next(end), (std::pair<int32_t, void*>(0, nullptr)));
    std::map<int32_t, Value*> expect;
    for (int32_t k : {5, -3, 1000, INT_MIN, INT_MAX, 64, 128}) {
        expect[k] = new Value(k, &deaths);
        map.Insert(k, expect[k]);
    }
    std::map<int32_t, Value*> seen;
    // map.Next reads the entry at it, and it.Next moves on. The keys include both extremes and
    // multiples of 64 that share home slots.
    for (auto it = map.Begin(); !it.AtEnd(); it.Next()) {
        auto [key, value] = map.Next(it);
        seen[key] = static_cast<Value*>(value);
    }
    EXPECT_EQ(seen, expect);
    std::map<int32_t, Value*> viaForEach;
    map.ForEach([&](int32_t key, Value* value) { viaForEach[key] = value; });
    EXPECT_EQ(viaForEach, expect);
    // Clear deletes all seven values and sets ResetMark to 1, as emptying by key does.
    map.Clear();
    EXPECT_EQ(deaths, 7);
    EXPECT_EQ(map.ResetMark(), 1u);
    EXPECT_EQ(map.Count(), 0u);
}

TEST(TPoolMap, AgreesWithUnorderedMapOnRandomKeys) {
    int deaths = 0;
    int created = 0;
    {
        TPoolMap<Value> map;
        std::unordered_map<int32_t, Value*> model;
        // A fixed seed makes any failure repeat.
        std::mt19937 rng(12345);
        // Keys from several families: small, negative, multiples of large powers of two (same home slot at
        // every size), the extremes, and full-range random ones.
        auto nextKey = [&]() -> int32_t {
            switch (rng() % 6) {
            case 0: return int32_t(rng() % 64);
            case 1: return -int32_t(rng() % 64) - 1;
            case 2: return int32_t(uint32_t(rng() % 16) << 20);
            case 3: return (rng() & 1) ? INT_MIN + int32_t(rng() % 4) : INT_MAX - int32_t(rng() % 4);
            case 4: return int32_t(uint32_t(rng() % 32) * 1024u) * ((rng() & 1) ? -1 : 1);
            default: return int32_t(rng());
            }
        };
        for (int step = 0; step < 60000; ++step) {
            const int32_t key = nextKey();
            // Half the steps insert an absent key, three in ten call EraseKey, one in ten TakeKey
            // and one in ten Get. Each result is checked against the model.
            const unsigned op = rng() % 10;
            if (op < 5) {
                auto it = model.find(key);
                if (it == model.end()) {
                    Value* v = new Value(key, &deaths);
                    ++created;
                    map.Insert(key, v);
                    model[key] = v;
                }
            } else if (op < 8) {
                map.EraseKey(key);
                model.erase(key);
            } else if (op < 9) {
                Value* taken = map.TakeKey(key);
                auto it = model.find(key);
                ASSERT_EQ(taken, it == model.end() ? nullptr : it->second);
                if (taken) {
                    model.erase(it);
                    delete taken;
                }
            } else {
                auto it = model.find(key);
                ASSERT_EQ(map.Get(key), it == model.end() ? nullptr : it->second) << key;
            }
            ASSERT_EQ(map.Count(), model.size());
            // Values destroyed must equal values made minus those still held, so no erase leaks a
            // value or deletes it twice.
            ASSERT_EQ(deaths, created - int(model.size()));
            if (step % 5000 == 0) {
                ExpectEveryKeyOnce(map);
                const uint32_t cap = map.Capacity();
                // Every 5000 steps, checks the slot layout, the load bound cap * 4 / 5 + 1 and the
                // 8-slot floor.
                ASSERT_LE(map.Count(), cap * 4 / 5 + 1);
                ASSERT_GE(cap, 8u);
            }
        }
        for (const auto& [key, value] : model)
            ASSERT_EQ(map.Get(key), value);
        ExpectEveryKeyOnce(map);
    }
    EXPECT_EQ(deaths, created) << "the destructor deletes the values left";
}
