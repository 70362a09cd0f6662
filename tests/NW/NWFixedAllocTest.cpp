#include "NW/NWFixedAlloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"

namespace NW {
namespace {

std::ptrdiff_t Distance(void* a, void* b) { return static_cast<char*>(b) - static_cast<char*>(a); }

struct Geometry {
    std::size_t objectSize;
    uint32_t perBlock;
    std::size_t slotSize;      // 16-byte aligned, at least a pointer
    uint32_t slotsPerBlock;    // 0 and 1 mean 64
};

class PoolGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(PoolGeometry, FreshBlockHandsOutSlotsInAddressOrderThenGrowsByOneBlock) {
    if (NWFixedAlloc::kSlotsFromHeap)
        GTEST_SKIP() << "under AddressSanitizer every slot is a heap allocation of its own";
    const Geometry g = GetParam();
    NWFixedAlloc pool("GeometryPool", g.objectSize, g.perBlock);
    EXPECT_EQ(pool.GetObjectSize(), g.slotSize);
    EXPECT_EQ(pool.GetObjectsPerBlock(), g.slotsPerBlock);
    EXPECT_EQ(pool.GetBlockCount(), 0u);

    std::vector<void*> slots;
    for (uint32_t i = 0; i < g.slotsPerBlock; ++i) {
        slots.push_back(pool.Alloc());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slots.back()) % 16, 0u);
        if (i > 0) {
            EXPECT_EQ(Distance(slots[i - 1], slots[i]), static_cast<std::ptrdiff_t>(g.slotSize)) << i;
        }
    }
    EXPECT_EQ(pool.GetBlockCount(), 1u);
    EXPECT_EQ(pool.GetCount(), g.slotsPerBlock);

    slots.push_back(pool.Alloc());
    EXPECT_EQ(pool.GetBlockCount(), 2u);
    for (void* slot : slots)
        pool.Free(slot);
    EXPECT_EQ(pool.GetCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolGeometry,
                         ::testing::Values(Geometry{1, 8, 16, 8}, Geometry{16, 0, 16, 64}, Geometry{17, 1, 32, 64},
                                           Geometry{24, 2, 32, 2}, Geometry{100, 3, 112, 3}));

TEST(NWFixedAlloc, FreedSlotComesBackFirst) {
    if (NWFixedAlloc::kSlotsFromHeap)
        GTEST_SKIP() << "under AddressSanitizer every slot is a heap allocation of its own";
    NWFixedAlloc pool("LifoPool", 40, 8);
    void* a = pool.Alloc();
    void* b = pool.Alloc();
    void* c = pool.Alloc();
    pool.Free(b);
    pool.Free(a);
    EXPECT_EQ(pool.Alloc(), a);
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.GetCount(), 3u);
    pool.Free(nullptr);
    EXPECT_EQ(pool.GetCount(), 3u);
    pool.Free(a);
    pool.Free(b);
    pool.Free(c);
    EXPECT_EQ(pool.GetCount(), 0u);
}

// After a burst the blocks whose slots are all free go back to the heap; a block with one slot in use
// stays, and its free slots are still handed out. Blocks of large objects are kept small for that.
TEST(NWFixedAlloc, TrimGivesBackOnlyWhollyFreeBlocks) {
    NWFixedAllocNoSync pool(1000, 4);
    std::vector<void*> slots;
    for (int i = 0; i < 12; ++i)
        slots.push_back(pool.Create());
    ASSERT_EQ(pool.GetBlockCount(), 3u);
    EXPECT_EQ(pool.Trim(), 0u);  // nothing free yet
    void* kept = slots[5];       // in the second block
    for (void* slot : slots)
        if (slot != kept)
            pool.Free(slot);
    const std::size_t span = NWFixedAllocNoSync::kBlockHeader + 4 * pool.GetObjectSize();
    EXPECT_EQ(pool.Trim(), 2 * span);
    EXPECT_EQ(pool.GetBlockCount(), 1u);
    EXPECT_EQ(pool.Trim(), 0u);
    // The three free slots left are the kept block's: taken without a new block.
    std::set<void*> again;
    for (int i = 0; i < 3; ++i)
        again.insert(pool.Create());
    EXPECT_EQ(pool.GetBlockCount(), 1u);
    EXPECT_EQ(again.count(kept), 0u);
    for (void* slot : again)
        pool.Free(slot);
    pool.Free(kept);
    EXPECT_EQ(pool.Trim(), span);
    EXPECT_EQ(pool.GetBlockCount(), 0u);
    EXPECT_NE(pool.Create(), nullptr);  // and it grows again

    // 64 KB objects, asked for 200 to a block: a block stays within the byte cap.
    NWFixedAllocNoSync large(64 * 1024, 200);
    EXPECT_EQ(large.GetObjectsPerBlock(), NWFixedAllocNoSync::kMaxBlockBytes / large.GetObjectSize());
    NWFixedAllocNoSync small(48, 200);
    EXPECT_EQ(small.GetObjectsPerBlock(), 200u);
}

// A release of free memory also takes back the slots other threads keep cached, even a thread that
// stays idle afterwards: otherwise they pin their blocks for good.
TEST(NWFixedAlloc, ReleaseTakesBackOtherThreadsCachedSlots) {
    if (NWFixedAlloc::kSlotsFromHeap)
        GTEST_SKIP() << "under AddressSanitizer every slot is a heap allocation of its own";
    NWFixedAlloc pool("TrimAcrossThreads", 20000, 200);
    std::mutex lock;
    std::condition_variable cond;
    bool freed = false, done = false;
    std::thread owner([&] {
        std::vector<void*> slots;
        for (int i = 0; i < 40; ++i)
            slots.push_back(pool.Alloc());
        for (void* slot : slots)
            pool.Free(slot);
        std::unique_lock<std::mutex> g(lock);
        freed = true;
        cond.notify_all();
        cond.wait(g, [&] { return done; });  // alive, and idle, while the memory is released
    });
    {
        std::unique_lock<std::mutex> g(lock);
        cond.wait(g, [&] { return freed; });
    }
    EXPECT_GT(pool.GetBlockCount(), 0u);
    EXPECT_GE(NWReleaseFreeMemory(), 40 * pool.GetObjectSize());
    EXPECT_EQ(pool.GetBlockCount(), 0u);
    EXPECT_EQ(pool.GetCount(), 0u);
    {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        cond.notify_all();
    }
    owner.join();
    // The owner's cache works on after it was emptied.
    void* again = pool.Alloc();
    EXPECT_NE(again, nullptr);
    pool.Free(again);
}

// A cache kept above a pool (free slots in chains, say) gives its slots back through the releaser it
// registered, before the pools trim: the release then frees the blocks those slots pinned. Each release
// is counted. The pool's own figures: blocks held, in bytes.
NWFixedAlloc* g_cachedPool = nullptr;
std::vector<void*>* g_cachedSlots = nullptr;

void GiveCachedSlotsBack() {
    if (!g_cachedPool)
        return;
    for (void* slot : *g_cachedSlots)
        g_cachedPool->Free(slot);
    g_cachedSlots->clear();
}

TEST(NWFixedAlloc, ReleaseRunsTheRegisteredReleasersBeforeThePoolsTrim) {
    if (NWFixedAlloc::kSlotsFromHeap)
        GTEST_SKIP() << "under AddressSanitizer every slot is a heap allocation of its own";
    NWFixedAlloc pool("ReleasedCache", 1000, 8);
    std::vector<void*> cached;
    for (int i = 0; i < 16; ++i)
        cached.push_back(pool.Alloc());
    const std::size_t span = NWFixedAllocNoSync::kBlockHeader + 8 * pool.GetObjectSize();
    EXPECT_EQ(pool.HeldBytes(), 2 * span);
    EXPECT_GE(NWFixedAlloc::HeldBytesAll(), 2 * span);
    g_cachedPool = &pool;
    g_cachedSlots = &cached;
    NWAddMemoryReleaser(&GiveCachedSlotsBack);
    const uint64_t releases = NWFreeMemoryReleases();
    EXPECT_GE(NWReleaseFreeMemory(), 2 * span);
    EXPECT_EQ(NWFreeMemoryReleases(), releases + 1);
    EXPECT_TRUE(cached.empty());
    EXPECT_EQ(pool.HeldBytes(), 0u);
    EXPECT_EQ(pool.GetCount(), 0u);
    g_cachedPool = nullptr;  // the releaser stays registered and does nothing from now on
}

// Releases of free memory while other threads keep taking and giving back slots through their caches:
// no slot is handed out twice or lost, and once the threads have ended every block can go.
TEST(NWFixedAlloc, ReleaseWhileOwnersWorkLosesAndSharesNoSlot) {
    NWFixedAlloc pool("ReleaseRacePool", 64, 32);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int> clashes{0};
    std::atomic<int> working{kThreads};
    std::atomic<int> releases{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint64_t*> mine;
            for (int r = 0; r < kRounds; ++r) {
                // Bursts of varying size, so the caches refill from and drain to the pool as well.
                const int burst = 1 + (r * 7 + t) % 90;
                for (int i = 0; i < burst; ++i) {
                    auto* slot = static_cast<uint64_t*>(pool.Alloc());
                    slot[1] = uint64_t(t) << 32 | uint64_t(i);
                    mine.push_back(slot);
                }
                for (int i = 0; i < burst; ++i)
                    if (mine[i][1] != (uint64_t(t) << 32 | uint64_t(i)))
                        ++clashes;
                for (uint64_t* slot : mine)
                    pool.Free(slot);
                mine.clear();
                // Keep going until a few releases have met the work.
                if (r == kRounds - 1 && releases.load() < 3)
                    r -= 100;
            }
            --working;
        });
    }
    while (working.load() > 0) {
        NWReleaseFreeMemory();
        ++releases;
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.GetCount(), 0u);
    NWReleaseFreeMemory();
    EXPECT_EQ(pool.GetBlockCount(), 0u);
}

TEST(NWFixedAlloc, FindReturnsFirstConstructedOfSharedName) {
    NWFixedAlloc first("SharedNamePool", 8, 4);
    NWFixedAlloc second("SharedNamePool", 8, 4);
    plat::ScopedLock lock(NWFixedAlloc::RegistryLock());
    EXPECT_EQ(NWFixedAlloc::Find("SharedNamePool"), &first);
    EXPECT_EQ(NWFixedAlloc::Find("SharedNamePoo"), nullptr);
    EXPECT_EQ(NWFixedAlloc::Find(nullptr), nullptr);
}

TEST(NWFixedAlloc, DestroyedPoolLeavesRegistry) {
    {
        NWFixedAlloc pool("ShortLivedPool", 8, 4);
        plat::ScopedLock lock(NWFixedAlloc::RegistryLock());
        EXPECT_EQ(NWFixedAlloc::Find("ShortLivedPool"), &pool);
    }
    plat::ScopedLock lock(NWFixedAlloc::RegistryLock());
    EXPECT_EQ(NWFixedAlloc::Find("ShortLivedPool"), nullptr);
}

TEST(NWFixedAlloc, LongNameIsCut) {
    const std::string name(100, 'x');
    NWFixedAlloc pool(name.c_str(), 8, 4);
    EXPECT_EQ(std::string(pool.GetName()), name.substr(0, 63));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(NWFixedAlloc, HeapFailureThrowsAndLeavesPoolUnchanged) {
    NWFixedAlloc pool("HugePool", std::size_t(1) << 46, 4);
    EXPECT_THROW(pool.Alloc(), std::bad_alloc);
    EXPECT_EQ(pool.GetCount(), 0u);
    EXPECT_EQ(pool.GetBlockCount(), 0u);
}
#endif

// Slots taken on one thread and given back on another, threads that end with slots in their caches:
// the live count stays exact throughout, and an ended thread's slots serve the others again.
TEST(NWFixedAlloc, LiveCountIsExactAcrossThreadsAndThreadEnds) {
    NWFixedAlloc pool("CrossThreadPool", 48, 32);
    std::vector<void*> taken;
    std::thread taker([&] {
        for (int i = 0; i < 1000; ++i)
            taken.push_back(pool.Alloc());
        for (int i = 0; i < 100; ++i)
            pool.Free(taken[i]);  // these stay in the taker's cache until it ends
    });
    taker.join();
    EXPECT_EQ(pool.GetCount(), 900u);
    const std::size_t blocks = pool.GetBlockCount();
    std::thread giver([&] {
        for (std::size_t i = 100; i < 600; ++i)
            pool.Free(taken[i]);
        EXPECT_EQ(pool.GetCount(), 400u);  // seen from the thread holding the freed slots
    });
    giver.join();
    EXPECT_EQ(pool.GetCount(), 400u);
    for (std::size_t i = 600; i < taken.size(); ++i)
        pool.Free(taken[i]);
    EXPECT_EQ(pool.GetCount(), 0u);
    // Everything given back is reused: taking as many again needs no new block.
    std::vector<void*> again;
    for (int i = 0; i < 1000; ++i)
        again.push_back(pool.Alloc());
    EXPECT_EQ(pool.GetBlockCount(), blocks);
    EXPECT_EQ(pool.GetCount(), 1000u);
    std::set<void*> distinct(again.begin(), again.end());
    EXPECT_EQ(distinct.size(), again.size());
    for (void* p : again)
        pool.Free(p);
    EXPECT_EQ(pool.GetCount(), 0u);
}

// A pool that goes while another thread still caches some of its slots: that thread ends cleanly.
TEST(NWFixedAlloc, ThreadEndingAfterItsPoolWentDropsTheCachedSlots) {
    auto* pool = new NWFixedAlloc("ShortLivedPool", 32, 8);
    std::atomic<int> step{0};
    std::thread holder([&] {
        void* a = pool->Alloc();
        pool->Free(a);  // cached here
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
    });
    while (step.load() != 1)
        std::this_thread::yield();
    delete pool;
    step = 2;
    holder.join();
    // A new pool gets a new identity: nothing of the old one's caches reaches it.
    NWFixedAlloc fresh("ShortLivedPool", 32, 8);
    EXPECT_EQ(fresh.GetCount(), 0u);
    void* p = fresh.Alloc();
    EXPECT_EQ(fresh.GetCount(), 1u);
    fresh.Free(p);
}

TEST(NWFixedAlloc, ConcurrentTakersNeverShareASlot) {
    NWFixedAlloc pool("ConcurrentPool", 32, 16);
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int*> mine;
            for (int r = 0; r < kRounds; ++r) {
                int* slot = static_cast<int*>(pool.Alloc());
                slot[2] = t;
                mine.push_back(slot);
                if (mine.size() > 20) {
                    for (int* s : mine) {
                        if (s[2] != t)
                            ++clashes;
                        pool.Free(s);
                    }
                    mine.clear();
                }
            }
            for (int* s : mine)
                pool.Free(s);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.GetCount(), 0u);
}

// A class that takes its instances from a pool of its own.
class Pooled {
    NW_FIXED_ALLOC(Pooled, "TestPooled", 4)
public:
    explicit Pooled(int v = 0) : value(v) {
        if (v < 0)
            throw v;
    }
    virtual ~Pooled() = default;
    int value;
};

// Larger and without a pool of its own: must not be squeezed into the base's slots.
class PooledLarge : public Pooled {
public:
    char payload[256] = {};
};

TEST(NWFixedAllocMacro, ClassInstancesComeFromTheirPool) {
    NWFixedAlloc& pool = Pooled::FixedAlloc();
    EXPECT_STREQ(pool.GetName(), "TestPooled");
    const uint64_t before = pool.GetCount();
    Pooled* a = new Pooled(1);
    Pooled* b = new (std::nothrow) Pooled(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.GetCount(), before + 2);

    Pooled* large = new PooledLarge;
    EXPECT_EQ(pool.GetCount(), before + 2);
    std::memset(static_cast<PooledLarge*>(large)->payload, 0xAB, 256);
    delete large;

    alignas(Pooled) unsigned char storage[sizeof(Pooled)];
    Pooled* placed = new (storage) Pooled(3);
    EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(storage));
    placed->~Pooled();
    EXPECT_EQ(pool.GetCount(), before + 2);

    delete a;
    delete b;
    EXPECT_EQ(pool.GetCount(), before);
}

TEST(NWFixedAllocMacro, ThrowingConstructorGivesTheSlotBack) {
    NWFixedAlloc& pool = Pooled::FixedAlloc();
    const uint64_t before = pool.GetCount();
    EXPECT_THROW(new Pooled(-1), int);
    EXPECT_EQ(pool.GetCount(), before);
}

#ifdef NW_FIXED_ALLOC_HEAP
// The reason slots come from the heap under AddressSanitizer: a pooled object read after its delete is
// reported, as any heap object would be.
TEST(NWFixedAllocMacro, ReadOfADeletedPooledObjectIsReported) {
    EXPECT_DEATH(
        {
            Pooled* p = new Pooled(7);
            delete p;
            volatile int seen = p->value;
            (void)seen;
        },
        "heap-use-after-free");
}
#endif

TEST(Win32Allocator, GivesZeroedMemory) {
    for (std::size_t size : {1u, 64u, 100000u}) {
        auto* block = static_cast<unsigned char*>(Win32Allocator::Allocate(size));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(block[i], 0) << size << " " << i;
        Win32Allocator::Free(block);
    }
    Win32Allocator::Free(nullptr);
}

TEST(NWMallocFunctions, ReallocKeepsContents) {
    char* p = static_cast<char*>(nw_malloc(4, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(nw_realloc(p, 4096, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    nw_free(p);
    nw_free(nullptr);
}

}  // namespace
}  // namespace NW
