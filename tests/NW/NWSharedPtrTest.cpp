/*
 * Tests NWSharedPtr, whose holders share a control block, NWRef, taken from a fixed allocator. The
 * fixture compares the allocator's live count before and after each test, so any leaked block
 * fails the test. g_deleted counts destructions, which shows exactly when objects die across
 * copies, moves, resets, arrays and concurrent drops.
 */
#include "NW/NWSharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NW {
namespace {

std::atomic<int> g_deleted{0};

struct Counted {
    explicit Counted(int v = 0) : value(v) {}
    // The destructor is virtual so that Derived, held as NWSharedPtr<Counted>, is destroyed
    // through the base and still counted.
    virtual ~Counted() { ++g_deleted; }
    int value;
};

struct Derived : Counted {
    Derived() : Counted(7) {}
};

class NWSharedPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_deleted = 0;
        // The allocator's count at set-up is the baseline, so control blocks left at tear-down
        // show up as a leak.
        m_refsBefore = NWRef::FixedAlloc().GetCount();
    }
    void TearDown() override { EXPECT_EQ(NWRef::FixedAlloc().GetCount(), m_refsBefore) << "control blocks leaked"; }
    uint64_t m_refsBefore = 0;
};

TEST_F(NWSharedPtrTest, CopiesDeleteTheObjectOnceAfterTheLastDrop) {
    {
        NWSharedPtr<Counted> a(new Counted(1));
        EXPECT_EQ(a.UseCount(), 1);
        {
            NWSharedPtr<Counted> b(a);
            EXPECT_EQ(a.UseCount(), 2);
            EXPECT_EQ(b.get(), a.get());
            EXPECT_EQ(b->value, 1);
        }
        EXPECT_EQ(g_deleted.load(), 0);
        EXPECT_EQ(a.UseCount(), 1);
    }
    EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(NWSharedPtrTest, SelfAssignmentKeepsCountAndObject) {
    NWSharedPtr<Counted> a(new Counted(2));
    NWSharedPtr<Counted>& alias = a;
    // Assigning through an alias to itself must not drop the only holder, which would delete the
    // object.
    a = alias;
    EXPECT_EQ(a.UseCount(), 1);
    EXPECT_EQ(a->value, 2);
    EXPECT_EQ(g_deleted.load(), 0);
}

TEST_F(NWSharedPtrTest, AssignmentReleasesTheOldObject) {
    NWSharedPtr<Counted> a(new Counted(1));
    NWSharedPtr<Counted> b(new Counted(2));
    // a held the only reference to Counted(1), so it is deleted, and the Counted(2) object now has
    // two holders.
    a = b;
    EXPECT_EQ(g_deleted.load(), 1);
    EXPECT_EQ(a.UseCount(), 2);
    a = NWSharedPtr<Counted>();
    EXPECT_EQ(b.UseCount(), 1);
    EXPECT_FALSE(a);
}

TEST_F(NWSharedPtrTest, ResetReleasesTheOldBlock) {
    NWSharedPtr<Counted> a(new Counted(1));
    NWSharedPtr<Counted> keep(a);
    a.Reset(new Counted(2));
    EXPECT_EQ(g_deleted.load(), 0);  // still held by keep
    EXPECT_EQ(keep.UseCount(), 1);
    a.Reset(new Counted(3));
    EXPECT_EQ(g_deleted.load(), 1);  // the second object had no other holder
    a.Reset();
    EXPECT_EQ(g_deleted.load(), 2);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.UseCount(), 1);  // even a null object gets a block
}

TEST_F(NWSharedPtrTest, DerivedObjectsDeleteThroughTheBase) {
    {
        NWSharedPtr<Derived> d(new Derived);
        NWSharedPtr<Counted> base(d);
        // A move transfers the hold without adding one. base becomes empty, and the count stays 2
        // (d and moved).
        NWSharedPtr<Counted> moved(std::move(base));
        EXPECT_FALSE(base);
        EXPECT_EQ(moved->value, 7);
        EXPECT_EQ(d.UseCount(), 2);
        // Release drops only d's hold. moved keeps the object alive until the scope ends.
        d.Release();
        EXPECT_EQ(g_deleted.load(), 0);
    }
    EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(NWSharedPtrTest, ArraysGetOneBlockPerElement) {
    alignas(NWSharedPtr<Counted>) unsigned char storage[4 * sizeof(NWSharedPtr<Counted>)];
    auto* items = reinterpret_cast<NWSharedPtr<Counted>*>(storage);
    // ConstructArray builds four empty pointers in raw storage, each with its own block, which is
    // why the count rises by 4.
    NWSharedPtr<Counted>::ConstructArray(items, 4);
    EXPECT_EQ(NWRef::FixedAlloc().GetCount(), m_refsBefore + 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].UseCount(), 1);
        EXPECT_EQ(items[i].get(), nullptr);
    }
    items[2].Reset(new Counted(5));
    // DestroyArray releases all four blocks but deletes only the one non-null object.
    NWSharedPtr<Counted>::DestroyArray(items, 4);
    EXPECT_EQ(g_deleted.load(), 1);
}

// Copies of many objects are dropped concurrently on several threads: each object is deleted exactly
// once, and only after its last holder let go.
TEST_F(NWSharedPtrTest, ConcurrentDropsDeleteEachObjectOnce) {
    constexpr int kObjects = 2000;
    constexpr int kThreads = 6;
    std::vector<NWSharedPtr<Counted>> shared;
    for (int i = 0; i < kObjects; ++i)
        shared.emplace_back(new Counted(i));

    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread takes its own copies of every pointer, so each object starts with 1 +
        // kThreads holders.
        std::vector<NWSharedPtr<Counted>> mine(shared.begin(), shared.end());
        threads.emplace_back([mine = std::move(mine), &go, &wrong]() mutable {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < 3; ++round) {
                for (auto& p : mine) {
                    // Copy construction and assignment on several threads at once stress the
                    // reference count of the same block.
                    NWSharedPtr<Counted> extra = p;
                    NWSharedPtr<Counted> other;
                    other = extra;
                    if (other->value != extra->value)
                        ++wrong;
                }
            }
            for (auto& p : mine)
                p.Release();
        });
    }
    go = true;
    // The main thread's holders are dropped while the workers run, so the last drop, and the
    // delete, may happen on any thread.
    shared.clear();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_deleted.load(), kObjects);
}

TEST(NWRef, StripeIndexStaysInRange) {
    for (int i = 0; i < 200; ++i) {
        NWRef* ref = NWRef::New();
        // A fresh NWRef starts with count 0 and a stripe index below kStripes.
        EXPECT_LT(ref->lockIndex, NWRef::kStripes);
        EXPECT_EQ(ref->count, 0);
        delete ref;
    }
    EXPECT_STREQ(NWRef::FixedAlloc().GetName(), "NWRef");
    // The allocator is named "NWRef" and hands out 32 blocks per allocation.
    EXPECT_EQ(NWRef::FixedAlloc().GetObjectsPerBlock(), 32u);
}

}  // namespace
}  // namespace NW
