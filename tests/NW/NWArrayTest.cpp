/*
 * Checks the growth rules of the byte and pointer arrays and of the doubling vector. It covers how
 * capacity grows, that contents and the data pointer survive shrinking and regrowing, that newly
 * exposed bytes are zeroed, and that negative sizes and indexes throw the int -1. It also checks
 * that each array instance is allocated from its own fixed-size pool.
 */
#include "NW/NWArray.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NW {
namespace {

bool AllZero(const uint8_t* p, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

TEST(NWByteArray, GrowsByAnEighthWithinLimits) {
    NWByteArray a;
    a.SetSize(100);
    EXPECT_EQ(a.GetSize(), 100);
    EXPECT_EQ(a.GetCapacity(), 100);
    EXPECT_TRUE(AllZero(a.GetData(), 0, 100));
    std::memset(a.GetData(), 0x11, 100);
    a.SetSize(101);
    // 101 exceeds 100, so the capacity grows by 100 / 8 = 12 (integer division) to 112. The old
    // bytes are kept and the new byte is zero.
    EXPECT_EQ(a.GetCapacity(), 112);  // step 100 / 8
    EXPECT_EQ(a.GetData()[99], 0x11);
    EXPECT_EQ(a.GetData()[100], 0);
}

TEST(NWByteArray, GrowStepTable) {
    struct Case {
        int first, second, growBy, capacity;
    };
    const Case cases[] = {
        {8, 9, -1, 12},            // 8 / 8 = 1, raised to 4
        {16000, 16001, -1, 17024}, // 2000, cut to 1024
        {10, 11, 3, 13},           // explicit step
        {10, 50, 3, 50},           // the request beats the step
    };
    for (const Case& c : cases) {
        NWByteArray a;
        a.SetSize(c.first);
        a.SetSize(c.second, c.growBy);
        EXPECT_EQ(a.GetCapacity(), c.capacity) << c.first << " -> " << c.second;
        EXPECT_EQ(a.GetSize(), c.second);
    }
}

TEST(NWByteArray, ShrinkKeepsCapacityAndRegrowReZeroes) {
    NWByteArray a;
    a.SetSize(64);
    std::memset(a.GetData(), 0xFF, 64);
    uint8_t* data = a.GetData();
    a.SetSize(10);
    // Shrinking only lowers the size: the buffer and the bytes past the new size stay.
    EXPECT_EQ(a.GetCapacity(), 64);
    EXPECT_EQ(a.GetData(), data);
    EXPECT_EQ(a.GetData()[9], 0xFF);
    a.SetSize(64);
    EXPECT_EQ(a.GetData(), data);
    EXPECT_EQ(a.GetData()[9], 0xFF);
    // Growing back within capacity zeroes bytes 10..63 even though they held 0xFF, while bytes
    // 0..9 keep their values.
    EXPECT_TRUE(AllZero(a.GetData(), 10, 64));

    // Size zero releases the storage entirely, unlike other shrinks.
    a.SetSize(0);
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.GetData(), nullptr);
}

TEST(NWByteArray, NegativeSizeOrIndexThrowsMinusOne) {
    NWByteArray a;
    a.SetSize(4);
    try {
        a.SetSize(-1);
        FAIL() << "no throw";
    } catch (int e) {
        EXPECT_EQ(e, -1);
    }
    // The failed resize leaves the size at 4.
    EXPECT_EQ(a.GetSize(), 4);
    EXPECT_THROW(a[-1], int);
}

TEST(NWByteArray, RepeatedGrowthKeepsContentsAcrossPoolSwaps) {
    NWByteArray a(0, 0);
    // One byte at a time forces many reallocations. The i * 31 pattern gives neighbouring bytes
    // different values, so a misplaced copy would show.
    for (int i = 0; i < 5000; ++i) {
        const uint8_t b = static_cast<uint8_t>(i * 31);
        EXPECT_EQ(a.Append(&b, 1), 1);
    }
    ASSERT_EQ(a.GetSize(), 5000);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(a.GetData()[i], static_cast<uint8_t>(i * 31)) << i;
}

TEST(NWByteArray, InitialCapacityIsReservedWithoutSize) {
    NWByteArray a(1024, 1024);
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(a.GetCapacity(), 1024);
    a.Append("abcd", 4);
    EXPECT_EQ(a.GetCapacity(), 1024);
    EXPECT_EQ(std::memcmp(a.GetData(), "abcd", 4), 0);
}

TEST(NWPtrArray, SetAtGrowStepsBy1024) {
    NWPtrArray a;
    int x = 0, y = 0;
    a.SetAtGrow(0, &x);
    EXPECT_EQ(a.GetSize(), 1);
    EXPECT_EQ(a.GetCapacity(), 1);
    a.SetAtGrow(1, &y);
    EXPECT_EQ(a.GetSize(), 2);
    // The first growth gives exactly what is needed (1); the next adds a step of 1024 on top of
    // it, giving 1025.
    EXPECT_EQ(a.GetCapacity(), 1025);
    EXPECT_EQ(a.GetAt(0), &x);
    EXPECT_EQ(a.GetAt(1), &y);
    // Index 2 equals the size yet reads as nullptr instead of throwing; only negative indexes
    // throw here.
    EXPECT_EQ(a.GetAt(2), nullptr);

    a.SetAtGrow(5000, &x);
    EXPECT_EQ(a.GetSize(), 5001);
    EXPECT_EQ(a.GetAt(0), &x);
    // Slots skipped by growing to 5000 read as nullptr.
    EXPECT_EQ(a.GetAt(4999), nullptr);
    EXPECT_EQ(a.GetAt(5000), &x);
    EXPECT_EQ(a.Add(&y), 5001);

    EXPECT_THROW(a.SetAtGrow(-1, &x), int);
    EXPECT_THROW(a.GetAt(-5), int);
}

TEST(NWArrays, TakeInstancesFromTheirPools) {
    const uint64_t bytes = NWByteArray::FixedAlloc().GetCount();
    const uint64_t ptrs = NWPtrArray::FixedAlloc().GetCount();
    auto* b = new NWByteArray;
    auto* p = new NWPtrArray;
    EXPECT_EQ(NWByteArray::FixedAlloc().GetCount(), bytes + 1);
    EXPECT_EQ(NWPtrArray::FixedAlloc().GetCount(), ptrs + 1);
    // The pools hand out 10 byte arrays or 100 pointer arrays per block.
    EXPECT_EQ(NWByteArray::FixedAlloc().GetObjectsPerBlock(), 10u);
    EXPECT_EQ(NWPtrArray::FixedAlloc().GetObjectsPerBlock(), 100u);
    delete b;
    delete p;
    EXPECT_EQ(NWByteArray::FixedAlloc().GetCount(), bytes);
    EXPECT_EQ(NWPtrArray::FixedAlloc().GetCount(), ptrs);
}

TEST(NWPVector, DoublesCapacityAndKeepsItems) {
    NWPVector<int*> v;
    EXPECT_EQ(v.GetCount(), 0u);
    EXPECT_EQ(v.Capacity(), 4u);
    int items[40];
    for (int i = 0; i < 40; ++i) {
        v.Add(&items[i]);
        // The capacity doubles when an add would exceed it. For example, i = 4 is the fifth item,
        // so 4 becomes 8, and i = 32 is the 33rd item, so 32 becomes 64.
        const uint32_t expected = i < 4 ? 4 : (i < 8 ? 8 : (i < 16 ? 16 : (i < 32 ? 32 : 64)));
        EXPECT_EQ(v.Capacity(), expected) << i;
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(v[i], &items[i]);
    int n = 0;
    for (int* p : v)
        EXPECT_EQ(p, &items[n++]);

    v.Reserve(100);
    // The capacity keeps doubling from 64 until it covers 100, giving 128.
    EXPECT_EQ(v.Capacity(), 128u);
    v.Reserve(3);  // never shrinks
    EXPECT_EQ(v.Capacity(), 128u);
    EXPECT_EQ(v[39], &items[39]);

    v.Clear();
    EXPECT_EQ(v.GetCount(), 0u);
    // Clear returns to the initial capacity of 4, not just a count of zero.
    EXPECT_EQ(v.Capacity(), 4u);
    v.Add(&items[0]);
    EXPECT_EQ(v[0], &items[0]);
}

}  // namespace
}  // namespace NW
