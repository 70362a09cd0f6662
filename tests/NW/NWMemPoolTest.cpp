/*
 * Exercises the node allocator, the pools built on it, the StackMemPool handle, the raw memory
 * helpers and the processor-level probe. NWMemAllocator hands out nodes sized to the request plus
 * header, rounded up to a boundary, and caches freed nodes by size class. NWMemPool carves
 * 8-byte-aligned blocks out of nodes, runs registered clean-ups on Clear or destruction, and hands
 * extra nodes back to its allocator. StackMemPool is a counted handle, and the pool is released
 * when its last copy drops. Nodes go back to an allocator as a chain linked through next, so the
 * last node's next must be null before FreeNodes is called.
 */
#include "NW/NWMemPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace NW {
namespace {

// The whole node size, header included, is the distance from the node's own address to its end
// pointer.
std::size_t NodeBytes(const NWMemNode* node) { return std::size_t(node->end - reinterpret_cast<const char*>(node)); }

// One row gives the allocator's boundary index and minimum node size, the request, and the node
// size and class index the request must yield.
struct NodeCase {
    uint32_t boundaryIndex;
    std::size_t minNode;
    std::size_t request;
    std::size_t nodeBytes;
    uint32_t classIndex;
};

class NodeSizing : public ::testing::TestWithParam<NodeCase> {};

// The space from firstFree to end must hold the request. Because FreeNodes walks a chain, next is
// cleared first so the walk stops at this node.
TEST_P(NodeSizing, RoundsRequestPlusHeaderToBoundary) {
    const NodeCase c = GetParam();
    NWMemAllocator allocator(c.boundaryIndex, c.minNode);
    NWMemNode* node = allocator.AllocNode(c.request);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(NodeBytes(node), c.nodeBytes);
    EXPECT_EQ(node->classIndex, c.classIndex);
    EXPECT_GE(std::size_t(node->end - node->firstFree), c.request);
    node->next = nullptr;
    allocator.FreeNodes(node);
}

// In every row the class index is the node size divided by 2 to the boundary index, minus one:
// 1536 / 512 - 1 = 2, 5120 / 512 - 1 = 9, and 102400 / 4096 - 1 = 24.
constexpr std::size_t H = kNWMemNodeHeader;
INSTANTIATE_TEST_SUITE_P(
    Classes, NodeSizing,
    ::testing::Values(NodeCase{9, 1024, 0, 1024, 1},            // the minimum node
                      NodeCase{9, 1024, 1024 - H, 1024, 1},     // exactly fills it
                      NodeCase{9, 1024, 1025 - H, 1536, 2},     // one byte more takes the next class
                      NodeCase{9, 1024, 5000, 5120, 9},         // 5000 + header rounded up to 512
                      NodeCase{12, 8192, 100, 8192, 1},         // the global allocator's minimum
                      NodeCase{12, 8192, 100000, 102400, 24})); // above the class lists

// Both nodes are freed as one chain, and both stay cached because no free limit is set.
TEST(NWMemAllocator, FreedNodesAreReusedBySizeClass) {
    NWMemAllocator allocator(9, 1024);
    NWMemNode* big = allocator.AllocNode(5000);
    NWMemNode* huge = allocator.AllocNode(30000);  // class 59: kept in list 0
    big->next = huge;
    huge->next = nullptr;
    allocator.FreeNodes(big);
    EXPECT_EQ(allocator.CachedNodes(), 2u);

    // A smaller request may take a larger cached node; list 0 is searched first-fit by class.
    NWMemNode* again = allocator.AllocNode(3000);
    // The 3000-byte request is served by the cached 5120-byte node instead of a new heap node.
    EXPECT_EQ(again, big);
    // The second request comes out of list 0, which leaves the cache empty.
    NWMemNode* again2 = allocator.AllocNode(20000);
    EXPECT_EQ(again2, huge);
    EXPECT_EQ(allocator.CachedNodes(), 0u);
    again->next = again2;
    again2->next = nullptr;
    allocator.FreeNodes(again);
}

TEST(NWMemAllocator, MaxFreeSendsSurplusNodesBackToTheHeap) {
    NWMemAllocator allocator(9, 1024);
    // The free limit is counted in bytes, so 1024 leaves room for exactly one minimum-size node.
    // The second node freed goes back to the heap.
    allocator.SetMaxFree(1024);  // room for one minimum node
    NWMemNode* a = allocator.AllocNode(0);
    NWMemNode* b = allocator.AllocNode(0);
    a->next = b;
    b->next = nullptr;
    allocator.FreeNodes(a);
    EXPECT_EQ(allocator.CachedNodes(), 1u);
}

TEST(NWMemPool, AllocationsRoundToEightBytes) {
    // Each pair is a request and the bytes it takes from the active node, rounded up to a multiple
    // of 8. A zero-byte request still returns a pointer but takes nothing.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}};
    for (auto [request, consumed] : cases) {
        // A fresh pool for each case means the drop in ActiveFree counts only this one block.
        StackMemPool pool(true);
        const std::size_t before = pool->ActiveFree();
        void* block = pool.Alloc(request);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
        EXPECT_EQ(before - pool->ActiveFree(), consumed) << request;
    }
}

TEST(NWMemPool, ReallocGrowsTheLastBlockInPlace) {
    StackMemPool pool(true);
    char* p = static_cast<char*>(pool.Alloc(10));
    std::memcpy(p, "0123456789", 10);
    // p is the newest block in the active node, so it can grow by moving the node's free mark.
    EXPECT_EQ(pool.Realloc(p, 10, 64), p);
    EXPECT_EQ(pool.Realloc(p, 64, 3), p);  // shrinking keeps the block
    // 60 and 64 both round to 64 bytes, so nothing needs to change.
    EXPECT_EQ(pool.Realloc(p, 60, 64), p); // same rounded size

    // No longer the last allocation: the bytes move.
    void* other = pool.Alloc(8);
    ASSERT_NE(other, nullptr);
    char* q = static_cast<char*>(pool.Realloc(p, 64, 200));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);

    // Not enough room left in the node: the bytes move to a new node.
    char* r = static_cast<char*>(pool.Realloc(q, 200, 4000));
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, q);
    EXPECT_EQ(std::memcmp(r, "0123456789", 10), 0);

    // A null old pointer makes Realloc a plain allocation.
    void* fresh = pool.Realloc(nullptr, 0, 16);
    EXPECT_NE(fresh, nullptr);
}

TEST(NWMemPool, DuplicatesTexts) {
    StackMemPool pool(true);
    EXPECT_STREQ(pool.StrDup("hello"), "hello");
    EXPECT_EQ(pool.StrDup(nullptr), nullptr);
    // StrNDup copies at most n characters and always terminates the copy. An n past the string's
    // end stops at its terminator, so 50 still gives "hello".
    const std::pair<std::size_t, const char*> ncases[] = {{0, ""}, {3, "hel"}, {5, "hello"}, {50, "hello"}};
    for (auto [n, expected] : ncases)
        EXPECT_STREQ(pool.StrNDup("hello", n), expected) << n;
    // MemDup copies by length, so the embedded zero byte does not cut the copy short.
    const char bytes[4] = {1, 0, 2, 3};
    void* copy = pool.MemDup(bytes, 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes, 4), 0);
    auto* zeros = static_cast<unsigned char*>(pool.CAllocArray(10, 30));
    ASSERT_NE(zeros, nullptr);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(zeros[i], 0);
    // The count times the size overflows size_t, so CAllocArray returns null instead of allocating
    // a wrapped, smaller size.
    EXPECT_EQ(pool.CAllocArray(SIZE_MAX / 2, 4), nullptr);
}

// Clean-up callbacks append their argument to order, so a test can assert the sequence the calls
// ran in.
struct CleanupLog {
    std::string order;
};

void Note(void* object, void* arg) { static_cast<CleanupLog*>(object)->order += static_cast<const char*>(arg); }
// A clean-up that throws. The expected order shows the clean-ups after it still run.
void Throw(void*, void*) { throw std::runtime_error("clean-up failed"); }

TEST(NWMemPool, CleanupsRunLastRegisteredFirstAfterPreCleanups) {
    CleanupLog log;
    {
        StackMemPool pool(true);
        pool.RegisterCleanup(&log, Note, const_cast<char*>("A"));
        pool.RegisterCleanup(&log, Throw, nullptr);  // logged and skipped
        pool.RegisterCleanup(&log, Note, const_cast<char*>("B"));
        pool->RegisterPreCleanup(&log, Note, const_cast<char*>("P"));
        // Pre-clean-ups run first, then the clean-ups in reverse order of registration, giving P,
        // B, A.
        pool.Clear();
        EXPECT_EQ(log.order, "PBA");

        // Records are reused after a clear; destruction runs the new ones.
        pool.RegisterCleanup(&log, Note, const_cast<char*>("C"));
        pool.RegisterCleanup(&log, Note, const_cast<char*>("D"));
    }
    EXPECT_EQ(log.order, "PBADC");
}

// While a second handle exists the reference count is 2, and Clear neither runs clean-ups nor
// frees blocks. Once the copy's scope ends the count is back to 1, and Clear runs A and gives back
// the 100 bytes.
TEST(NWMemPool, ClearActsOnlyForTheSoleHolder) {
    CleanupLog log;
    StackMemPool pool(true);
    pool.RegisterCleanup(&log, Note, const_cast<char*>("A"));
    pool.Alloc(100);
    // The free space that remains after the 100-byte block.
    const std::size_t used = pool->ActiveFree();
    {
        StackMemPool copy(pool);
        EXPECT_EQ(pool->RefCount(), 2);
        pool.Clear();
        EXPECT_EQ(log.order, "");
        EXPECT_EQ(pool->ActiveFree(), used);
    }
    EXPECT_EQ(pool->RefCount(), 1);
    pool.Clear();
    EXPECT_EQ(log.order, "A");
    EXPECT_GT(pool->ActiveFree(), used);
}

// Two 700-byte blocks never share a node here, so the 20 blocks spread over at least 19 extra
// nodes. Clear hands those to the allocator's cache and resets the pool's own node.
TEST(NWMemPool, ClearReturnsExtraNodesAndKeepsOwnNode) {
    StackMemPool pool(true);
    const std::size_t empty = pool->ActiveFree();
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(pool.Alloc(700), nullptr);
    NWMemAllocator* allocator = pool->Allocator();
    EXPECT_EQ(allocator->CachedNodes(), 0u);
    pool.Clear();
    EXPECT_EQ(pool->ActiveFree(), empty);
    EXPECT_GE(allocator->CachedNodes(), 19u);

    // Cached nodes are taken again instead of new heap memory.
    const std::size_t cached = allocator->CachedNodes();
    for (int i = 0; i < 5; ++i)
        pool.Alloc(700);
    // The new allocations take nodes from the cache, so the cached count falls.
    EXPECT_LT(allocator->CachedNodes(), cached);
}

TEST(NWMemPool, ClearCanKeepAReservedPrefix) {
    // head is the first block of a fresh pool's own node. With a 64-byte reserved prefix,
    // Clear(true) keeps those bytes and places the next block right after them. Clear(false) drops
    // the prefix, so head is handed out again.
    StackMemPool pool(true);
    char* head = static_cast<char*>(pool.Alloc(64));
    pool->SetReservedPrefix(64);
    std::memcpy(head, "kept", 5);
    pool.Clear(true);
    char* next = static_cast<char*>(pool.Alloc(8));
    EXPECT_EQ(next, head + 64);
    EXPECT_STREQ(head, "kept");
    pool.Clear(false);
    EXPECT_EQ(pool.Alloc(8), head);
}

// A node filled to the last byte must rank as having no room: otherwise it sorts ahead of a node that
// still has room, and a request that would fit there takes a fresh node instead.
TEST(NWMemPool, FullNodeRanksBehindNodesWithRoom) {
    // The pool's own node lies within the first 1024 bytes of the pool object. At least 600 free
    // bytes there guarantee that the 256-byte request below fits.
    StackMemPool pool(true);
    const char* self = reinterpret_cast<const char*>(pool.Get());
    const std::size_t selfFree = pool->ActiveFree();
    ASSERT_GE(selfFree, 600u);
    // 4000 bytes exceed the own node's room, so a new node is taken.
    pool.Alloc(4000);                 // node A; our own node keeps its room
    pool.Alloc(pool->ActiveFree());   // A is full
    pool.Alloc(4000);                 // node B; A steps back with no room at all
    pool.Alloc(pool->ActiveFree());   // B is full
    const char* p = static_cast<const char*>(pool.Alloc(256));
    EXPECT_TRUE(p >= self && p < self + 1024) << "a fresh node was taken while our own node had room";
}

// Many random allocations across nodes, including ones that fill a node exactly (a full node must sort
// as having no room, not as having the most): every block must keep its own bytes.
TEST(NWMemPool, RandomAllocationsNeverOverlap) {
    // The test runs once with a private allocator and once with the global one. The fixed seed
    // makes every run draw the same sizes.
    for (bool isPrivate : {true, false}) {
        StackMemPool pool(isPrivate);
        std::mt19937 rng(1234);
        struct Block {
            unsigned char* p;
            std::size_t n;
            unsigned char fill;
        };
        std::vector<Block> blocks;
        for (int i = 0; i < 3000; ++i) {
            std::size_t n;
            switch (rng() % 4) {
            case 0: n = pool->ActiveFree(); break;  // fill the active node exactly
            case 1: n = rng() % 16; break;
            case 2: n = rng() % 600; break;
            default: n = rng() % 9000; break;
            }
            auto* p = static_cast<unsigned char*>(pool.Alloc(n));
            ASSERT_NE(p, nullptr);
            // The fill byte is the iteration number cut to 8 bits, so neighbouring blocks differ
            // and any overlap shows up as a wrong byte.
            const auto fill = static_cast<unsigned char>(i);
            std::memset(p, fill, n);
            blocks.push_back({p, n, fill});
        }
        // The check runs only after every allocation, so a later block that overwrote an earlier
        // one is caught.
        for (const Block& b : blocks) {
            for (std::size_t k = 0; k < b.n; ++k)
                ASSERT_EQ(b.p[k], b.fill);
        }
    }
}

// A pool from Create starts with one reference on the allocator with boundary index 9. A
// non-private handle uses the global pool's allocator with index 12. A private pool gets its own
// allocator whose owner is that pool. The raw pointer from Create() holds one reference, and
// DecRef releases it.
TEST(NWMemPool, SharedPoolsComeFromTheSecondAllocatorAndGlobalOnesFromTheGlobal) {
    StackMemPool shared;
    NWMemPool::Create(shared);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->Allocator()->BoundaryIndex(), 9u);
    EXPECT_EQ(shared->RefCount(), 1);

    StackMemPool global(false);
    EXPECT_EQ(global->Allocator()->BoundaryIndex(), 12u);
    EXPECT_EQ(global->Allocator(), NWMemPool::Global()->Allocator());
    EXPECT_STREQ(NWMemPool::Global()->Tag(), "global_pool");

    StackMemPool mine(true);
    EXPECT_NE(mine->Allocator(), shared->Allocator());
    EXPECT_EQ(mine->Allocator()->owner, mine.Get());

    NWMemPool* raw = NWMemPool::Create();
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw->StrDup("x"), "x");
    raw->DecRef();
}

// A default-constructed handle holds no pool. Every call returns null or false, a copy stays
// empty, and Release does nothing.
TEST(StackMemPool, NullHandleDoesNothing) {
    StackMemPool none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Alloc(8), nullptr);
    EXPECT_EQ(none.CAlloc(8), nullptr);
    EXPECT_EQ(none.StrDup("x"), nullptr);
    EXPECT_EQ(none.Realloc(nullptr, 0, 8), nullptr);
    EXPECT_FALSE(none.RegisterCleanup(nullptr, Note, nullptr));
    EXPECT_FALSE(none.Clear());
    StackMemPool copy(none);
    EXPECT_FALSE(copy);
    none.Release();
}

// Each copy or assignment adds a reference, and assigning a handle to itself leaves the count at
// 3. A move passes the reference on without changing the count. Only the last release, d's, runs
// the clean-up X.
TEST(StackMemPool, HandleCopiesShareOnePoolUntilTheLastDrops) {
    CleanupLog log;
    StackMemPool a(true);
    a.RegisterCleanup(&log, Note, const_cast<char*>("X"));
    StackMemPool b = a;
    StackMemPool c;
    c = b;
    EXPECT_EQ(a->RefCount(), 3);
    StackMemPool& alias = c;
    c = alias;  // self-assignment keeps the count
    EXPECT_EQ(a->RefCount(), 3);
    a.Release();
    b.Release();
    EXPECT_EQ(log.order, "");
    StackMemPool d(std::move(c));
    EXPECT_FALSE(c);
    d.Release();
    EXPECT_EQ(log.order, "X");
}

// In each round the captured copies take their references before the original handle's scope ends.
// Four threads then make and drop 100 more copies each and release concurrently. The counter must
// reach exactly 50, one pool destruction per round.
TEST(StackMemPool, ReferencesDroppedOnSeveralThreadsDestroyOnce) {
    std::atomic<int> destroyed{0};
    auto count = [](void* object, void*) { ++*static_cast<std::atomic<int>*>(object); };
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        {
            StackMemPool pool;
            NWMemPool::Create(pool);
            pool.RegisterCleanup(&destroyed, count, nullptr);
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([copy = pool]() mutable {
                    for (int i = 0; i < 100; ++i) {
                        StackMemPool extra(copy);
                    }
                    copy.Release();
                });
            }
        }
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(destroyed.load(), 50);
}

TEST(NWMemFunctions, MatchTheCLibrary) {
    // Both buffers start filled with 0xEE, so any byte written outside the requested range makes
    // the full-buffer comparison fail. The offsets 3 and 1 test unaligned starts, and n includes 0
    // and odd sizes.
    unsigned char src[1100], dst[1100], ref[1100];
    for (int i = 0; i < 1100; ++i)
        src[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t n : {0u, 1u, 15u, 512u, 1037u}) {
        std::memset(dst, 0xEE, sizeof(dst));
        std::memset(ref, 0xEE, sizeof(ref));
        // Each helper returns its destination pointer. dst and ref go through the same steps, so
        // they must stay equal after every step.
        EXPECT_EQ(NWMemCopy(dst + 3, src, n), dst + 3);
        std::memcpy(ref + 3, src, n);
        EXPECT_EQ(std::memcmp(dst, ref, sizeof(dst)), 0) << n;
        EXPECT_EQ(NWMemSet(dst, 0x5A, n), dst);
        std::memset(ref, 0x5A, n);
        EXPECT_EQ(std::memcmp(dst, ref, sizeof(dst)), 0) << n;
        EXPECT_EQ(NWMemZero(dst + 1, n), dst + 1);
        std::memset(ref + 1, 0, n);
        EXPECT_EQ(std::memcmp(dst, ref, sizeof(dst)), 0) << n;
    }
}

// The level the kernel's view of the processor implies, from the first processor's entry.
TEST(NWCpuLevel, AgreesWithTheFlagsTheKernelReports) {
    // Lines are read only until the first flags line, so the values come from the first
    // processor's entry. The key is the text before the colon with trailing spaces and tabs cut
    // off.
    std::ifstream in("/proc/cpuinfo");
    std::string line, vendor;
    std::set<std::string> flags;
    int family = 0;
    bool haveFlags = false;
    while (std::getline(in, line) && !haveFlags) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::istringstream value(line.substr(colon + 1));
        if (key == "vendor_id")
            value >> vendor;
        else if (key == "cpu family")
            value >> family;
        else if (key == "flags") {
            for (std::string f; value >> f;)
                flags.insert(f);
            haveFlags = true;
        }
    }
    // Without a flags line, such as off x86 or with no /proc, nothing can be compared, so the test
    // is skipped.
    if (!haveFlags)
        GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";
    // Without mmx the level is 1. With mmx it is at least 2. An AuthenticAMD processor of family 6
    // or later gets 3 if it reports 3dnow. Otherwise sse2 gives 5 and sse gives 4.
    int expected = 1;
    if (flags.count("mmx")) {
        expected = 2;
        if (vendor == "AuthenticAMD" && family >= 6)
            expected = flags.count("3dnow") ? 3 : 2;
        else if (flags.count("sse2"))
            expected = 5;
        else if (flags.count("sse"))
            expected = 4;
    }
    EXPECT_EQ(NWCpuLevel(), expected);
    EXPECT_EQ(NWCpuLevel(), expected);  // the cached answer
}

}  // namespace
}  // namespace NW
