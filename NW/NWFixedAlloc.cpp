#include "NW/NWFixedAlloc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "NW/NWLogger.h"
#include "NW/NWMemPool.h"
#include "NW/NWResult.h"
#include "platform/ProcessBarrier.h"
#include "platform/System.h"

namespace NW {

namespace {

struct Registry {
    plat::CriticalSection lock;
    TNodeList<NWFixedAlloc> pools;
};

// Built by the first pool (static initialisers run in no fixed order) and never destroyed: pools may be
// used and freed into while static destructors run.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

inline void*& Link(void* p) { return *static_cast<void**>(p); }

constexpr std::size_t RoundSlot(std::size_t size) {
    if (size < sizeof(void*))
        size = sizeof(void*);
    return (size + NWFixedAllocNoSync::kSlotAlign - 1) & ~(NWFixedAllocNoSync::kSlotAlign - 1);
}

}  // namespace

NWFixedAllocNoSync::NWFixedAllocNoSync(std::size_t objectSize, uint32_t objectsPerBlock)
    : m_objectSize(RoundSlot(objectSize)),
      m_objectsPerBlock(objectsPerBlock > 1 ? objectsPerBlock : 64),
      m_blocks(nullptr),
      m_freeList(nullptr) {
    const std::size_t most = std::max<std::size_t>(1, kMaxBlockBytes / m_objectSize);
    if (m_objectsPerBlock > most)
        m_objectsPerBlock = uint32_t(most);
}

void* NWFixedAllocNoSync::Create() {
    if (m_objectSize == 0 || m_objectsPerBlock == 0)
        throw NWException("NW::CPlex::Create", "Invalid arguments");
    if (!m_freeList) {
        // Throws std::bad_alloc before anything changes.
        char* block = static_cast<char*>(
            ::operator new(kBlockHeader + std::size_t(m_objectsPerBlock) * m_objectSize, std::align_val_t(kSlotAlign)));
        Link(block) = m_blocks;
        m_blocks = block;
        // Pushed last to first, so a fresh block hands out its slots in address order.
        char* slot = block + kBlockHeader + std::size_t(m_objectsPerBlock - 1) * m_objectSize;
        for (uint32_t i = 0; i < m_objectsPerBlock; ++i, slot -= m_objectSize) {
            Link(slot) = m_freeList;
            m_freeList = slot;
        }
    }
    void* slot = m_freeList;
    m_freeList = Link(slot);
    return slot;
}

void NWFixedAllocNoSync::Free(void* slot) {
    if (!slot)
        return;
    Link(slot) = m_freeList;
    m_freeList = slot;
}

void NWFixedAllocNoSync::FreeAll() {
    while (m_blocks) {
        void* previous = Link(m_blocks);
        ::operator delete(m_blocks, std::align_val_t(kSlotAlign));
        m_blocks = previous;
    }
    m_freeList = nullptr;
}

std::size_t NWFixedAllocNoSync::GetBlockCount() const {
    std::size_t n = 0;
    for (void* block = m_blocks; block; block = Link(block))
        ++n;
    return n;
}

std::size_t NWFixedAllocNoSync::Trim() {
    if (!m_blocks || !m_freeList)
        return 0;
    try {
        std::vector<char*> blocks;
        for (void* block = m_blocks; block; block = Link(block))
            blocks.push_back(static_cast<char*>(block));
        std::sort(blocks.begin(), blocks.end());
        const std::size_t span = kBlockHeader + std::size_t(m_objectsPerBlock) * m_objectSize;
        auto blockOf = [&](void* slot) -> std::size_t {
            auto it = std::upper_bound(blocks.begin(), blocks.end(), static_cast<char*>(slot));
            return std::size_t(it - blocks.begin()) - 1;
        };
        std::vector<uint32_t> free(blocks.size(), 0);
        for (void* slot = m_freeList; slot; slot = Link(slot))
            ++free[blockOf(slot)];
        std::size_t empty = 0;
        for (uint32_t n : free)
            empty += n == m_objectsPerBlock ? 1 : 0;
        if (empty == 0)
            return 0;
        // The free list keeps its order without the slots of the blocks that go.
        void** tail = &m_freeList;
        for (void* slot = m_freeList; slot;) {
            void* next = Link(slot);
            if (free[blockOf(slot)] != m_objectsPerBlock) {
                *tail = slot;
                tail = &Link(slot);
            }
            slot = next;
        }
        *tail = nullptr;
        void* chain = nullptr;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (free[i] == m_objectsPerBlock) {
                ::operator delete(blocks[i], std::align_val_t(kSlotAlign));
                continue;
            }
            Link(blocks[i]) = chain;
            chain = blocks[i];
        }
        m_blocks = chain;
        return empty * span;
    } catch (...) {
        return 0;  // no memory to work in: nothing changed
    }
}

// ---- thread caches ----
//
// Only the owner thread touches its cache's free lists, except for a release of free memory, which
// empties every thread's cache (a burst's slots would otherwise pin their blocks for good, in a thread
// that may stay idle). The owner and a release meet through the cache's busy and claimed flags (see
// Hold). The release makes every thread run the processor's barrier, one system call for all caches;
// where the system has none, and under ThreadSanitizer, which cannot see it, both sides use sequentially
// consistent atomics instead.

constinit thread_local NWFixedAlloc::ThreadCache* NWFixedAlloc::t_cache = nullptr;
std::atomic<bool> NWFixedAlloc::s_processBarrier{false};

namespace {

constexpr uint32_t kChunkEntries = NWFixedAlloc::kChunkEntries;
constexpr uint32_t kChunks = NWFixedAlloc::kChunks;
constexpr std::size_t kCacheBytes = 32 * 1024;

#if defined(__SANITIZE_THREAD__)
#define NW_FIXED_ALLOC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NW_FIXED_ALLOC_TSAN 1
#endif
#endif
#ifdef NW_FIXED_ALLOC_TSAN
constexpr bool kProcessBarrierAllowed = false;
#else
constexpr bool kProcessBarrierAllowed = true;
#endif

using CacheEntry = NWFixedAlloc::CacheEntry;
using ThreadCache = NWFixedAlloc::ThreadCache;

struct ThreadList {
    std::mutex lock;  // after the pool registry lock when both are held
    ThreadCache* head = nullptr;
};

ThreadList& Threads() {
    static ThreadList* list = new ThreadList;  // never destroyed, like the registry
    return *list;
}

std::atomic<uint32_t> g_nextPoolId{0};
thread_local bool t_cacheGone = false;  // the thread is ending: the locked path from now on

void ReleaseThreadCache();

struct CacheReaper {
    ~CacheReaper() { ReleaseThreadCache(); }
};

}  // namespace

struct ThreadCacheAccess {
    // The owner's hold on its cache around a take or give-back on the slow path: waits out a claim.
    class OwnerHold {
    public:
        explicit OwnerHold(ThreadCache* cache) : m_cache(cache) {
            while (!NWFixedAlloc::Hold(cache)) {
                while (cache->claimed.load(std::memory_order_acquire))
                    std::this_thread::yield();
            }
        }
        ~OwnerHold() { NWFixedAlloc::Unhold(m_cache); }
        OwnerHold(const OwnerHold&) = delete;
        OwnerHold& operator=(const OwnerHold&) = delete;

    private:
        ThreadCache* m_cache;
    };

    // Decided before the first cache exists and never changed, so the owners and a release agree on it.
    static void DecideBarrier() {
        static const bool decided = [] {
            NWFixedAlloc::s_processBarrier.store(kProcessBarrierAllowed && plat::EnableProcessBarrier(),
                                                 std::memory_order_relaxed);
            return true;
        }();
        (void)decided;
    }

    static ThreadCache*& Own() { return NWFixedAlloc::t_cache; }

    // Gives a thread cache back at thread end: slots to their pools, shares to the pools' own counts.
    static void Release(ThreadCache* cache) {
        Registry& registry = TheRegistry();
        plat::ScopedLock registryLock(registry.lock);
        std::lock_guard<std::mutex> threadsLock(Threads().lock);
        if (cache->prev)
            cache->prev->next = cache->next;
        else
            Threads().head = cache->next;
        if (cache->next)
            cache->next->prev = cache->prev;
        for (uint32_t c = 0; c < kChunks; ++c) {
            CacheEntry* chunk = cache->chunks[c].load(std::memory_order_relaxed);
            if (!chunk)
                continue;
            for (uint32_t i = 0; i < kChunkEntries; ++i) {
                CacheEntry& e = chunk[i];
                int64_t share = e.share.load(std::memory_order_relaxed);
                if (!e.head && share == 0)
                    continue;
                // A pool already destroyed has freed its blocks: its slots and share are simply dropped.
                const uint32_t id = c * kChunkEntries + i;
                for (NWFixedAlloc* pool : registry.pools) {
                    if (pool->m_id != id)
                        continue;
                    pool->m_count.fetch_add(share, std::memory_order_relaxed);
                    if (e.head) {
                        plat::ScopedLock lock(pool->m_lock);
                        while (void* slot = e.head) {
                            e.head = Link(slot);
                            pool->NWFixedAllocNoSync::Free(slot);
                        }
                    }
                    break;
                }
            }
            delete[] chunk;
        }
        delete cache;
    }

    // The calling thread's entry for a pool id; null when the locked path must serve.
    static CacheEntry* Slow(uint32_t id) {
        if (t_cacheGone || id >= kChunks * kChunkEntries)
            return nullptr;
        ThreadCache* cache = Own();
        if (!cache) {
            static thread_local CacheReaper reaper;  // its destructor gives the cache back at thread end
            (void)reaper;
            DecideBarrier();
            cache = new ThreadCache;
            std::lock_guard<std::mutex> lock(Threads().lock);
            cache->next = Threads().head;
            if (cache->next)
                cache->next->prev = cache;
            Threads().head = cache;
            Own() = cache;
        }
        std::atomic<CacheEntry*>& slot = cache->chunks[id / kChunkEntries];
        CacheEntry* chunk = slot.load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new CacheEntry[kChunkEntries];
            for (uint32_t i = 0; i < kChunkEntries; ++i) {
                chunk[i].head = nullptr;
                chunk[i].n = 0;
                chunk[i].share.store(0, std::memory_order_relaxed);
            }
            slot.store(chunk, std::memory_order_release);
        }
        return &chunk[id % kChunkEntries];
    }

    static inline CacheEntry* Entry(uint32_t id) {
        if (ThreadCache* cache = Own()) {
            if (id < kChunks * kChunkEntries) {
                if (CacheEntry* chunk = cache->chunks[id / kChunkEntries].load(std::memory_order_relaxed))
                    return &chunk[id % kChunkEntries];
            }
        }
        return Slow(id);
    }

    // Every thread's cached slots go back to their pools. Lock order: registry, thread list, a pool (an
    // owner holds its cache and then a pool; a claimed cache waits for its owner to let go).
    static void EmptyAll() {
        Registry& registry = TheRegistry();
        plat::ScopedLock registryLock(registry.lock);
        std::lock_guard<std::mutex> threadsLock(Threads().lock);
        if (!Threads().head)
            return;
        for (ThreadCache* cache = Threads().head; cache; cache = cache->next)
            cache->claimed.store(true, std::memory_order_seq_cst);
        if (NWFixedAlloc::s_processBarrier.load(std::memory_order_relaxed))
            plat::ProcessBarrier();
        for (ThreadCache* cache = Threads().head; cache; cache = cache->next) {
            while (cache->busy.load(std::memory_order_seq_cst))
                std::this_thread::yield();
            for (NWFixedAlloc* pool : registry.pools) {
                const uint32_t id = pool->m_id;
                if (id >= kChunks * kChunkEntries)
                    continue;
                CacheEntry* chunk = cache->chunks[id / kChunkEntries].load(std::memory_order_acquire);
                if (chunk && chunk[id % kChunkEntries].head)
                    pool->Drain(&chunk[id % kChunkEntries], 0);
            }
            cache->claimed.store(false, std::memory_order_release);
        }
    }

    static int64_t SharesOf(uint32_t id) {
        int64_t total = 0;
        if (id >= kChunks * kChunkEntries)
            return 0;
        std::lock_guard<std::mutex> lock(Threads().lock);
        for (ThreadCache* c = Threads().head; c; c = c->next)
            if (CacheEntry* chunk = c->chunks[id / kChunkEntries].load(std::memory_order_acquire))
                total += chunk[id % kChunkEntries].share.load(std::memory_order_relaxed);
        return total;
    }
};

namespace {

void ReleaseThreadCache() {
    ThreadCache* cache = ThreadCacheAccess::Own();
    ThreadCacheAccess::Own() = nullptr;
    t_cacheGone = true;
    if (cache)
        ThreadCacheAccess::Release(cache);
}

}  // namespace

// ---- pools ----

NWFixedAlloc::NWFixedAlloc(const char* name, std::size_t objectSize, uint32_t objectsPerBlock)
    : NWFixedAllocNoSync(objectSize, objectsPerBlock), m_count(0),
      m_id(g_nextPoolId.fetch_add(1, std::memory_order_relaxed)) {
    // Longer names are cut; no pool of the system comes near the limit.
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
    std::size_t limit = kCacheBytes / GetObjectSize();
    m_cacheLimit = uint32_t(limit < 8 ? 8 : (limit > 256 ? 256 : limit));
    Registry& registry = TheRegistry();
    plat::ScopedLock lock(registry.lock);
    registry.pools.PushBack(this);
}

NWFixedAlloc::~NWFixedAlloc() {
    Registry& registry = TheRegistry();
    {
        plat::ScopedLock lock(registry.lock);
        NWNodeList::Remove(this);
    }
    // This thread's cached slots die with the blocks; other threads' entries for this id are never used
    // again (ids are not reused) and are dropped when those threads end.
    if (t_cache && m_id < kChunks * kChunkEntries) {
        if (CacheEntry* chunk = t_cache->chunks[m_id / kChunkEntries].load(std::memory_order_relaxed)) {
            CacheEntry& e = chunk[m_id % kChunkEntries];
            e.head = nullptr;
            e.n = 0;
            e.share.store(0, std::memory_order_relaxed);
        }
    }
    FreeAll();
}

std::size_t NWFixedAlloc::TrimLocked() {
    plat::ScopedLock lock(m_lock);
    return Trim();
}

namespace {

// The sum of count(pool) over every pool, under the registry lock.
template <class Count>
std::size_t SumOverPools(Count count) {
    Registry& registry = TheRegistry();
    plat::ScopedLock lock(registry.lock);
    std::size_t bytes = 0;
    for (NWFixedAlloc* pool : registry.pools)
        bytes += count(*pool);
    return bytes;
}

}  // namespace

std::size_t NWFixedAlloc::TrimAll() {
    return SumOverPools([](NWFixedAlloc& pool) { return pool.TrimLocked(); });
}

std::size_t NWFixedAlloc::HeldBytes() {
    plat::ScopedLock lock(m_lock);
    return GetBlockCount() * (kBlockHeader + std::size_t(GetObjectsPerBlock()) * GetObjectSize());
}

std::size_t NWFixedAlloc::HeldBytesAll() {
    return SumOverPools([](NWFixedAlloc& pool) { return pool.HeldBytes(); });
}

uint32_t NWHeapArenaBound() {
    return std::clamp<uint32_t>(plat::CpuCount() / 2, 2, 8);
}

namespace {

struct Releasers {
    std::mutex lock;
    std::vector<void (*)()> list;
};

Releasers& TheReleasers() {
    static Releasers* releasers = new Releasers;  // never destroyed, like the registry
    return *releasers;
}

std::atomic<uint64_t> g_releases{0};

}  // namespace

void NWAddMemoryReleaser(void (*release)()) {
    Releasers& releasers = TheReleasers();
    std::lock_guard<std::mutex> lock(releasers.lock);
    releasers.list.push_back(release);
}

uint64_t NWFreeMemoryReleases() { return g_releases.load(std::memory_order_relaxed); }

std::size_t NWReleaseFreeMemory() {
    std::vector<void (*)()> list;
    {
        Releasers& releasers = TheReleasers();
        std::lock_guard<std::mutex> lock(releasers.lock);
        list = releasers.list;
    }
    for (auto release : list)
        release();
    ThreadCacheAccess::EmptyAll();
    const std::size_t bytes = NWFixedAlloc::TrimAll();
    NWMemPool::ReleaseCachedNodes();
    plat::TrimHeap();
    g_releases.fetch_add(1, std::memory_order_relaxed);
    return bytes;
}

void* NWFixedAlloc::AllocLocked() {
    plat::ScopedLock lock(m_lock);
    void* slot = Create();
    m_count.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

void NWFixedAlloc::FreeLocked(void* slot) {
    plat::ScopedLock lock(m_lock);
    NWFixedAllocNoSync::Free(slot);
    m_count.fetch_sub(1, std::memory_order_relaxed);
}

void NWFixedAlloc::Refill(CacheEntry* entry) {
    // Half the cache at a time, in free-list order (a fresh block still goes out in address order); a
    // new block only when the shared list is empty.
    const uint32_t batch = m_cacheLimit / 2;
    plat::ScopedLock lock(m_lock);
    void* first = Create();  // may throw: nothing has changed then
    void* last = first;
    uint32_t n = 1;
    while (n < batch && HasFreeSlot()) {
        void* slot = Create();
        Link(last) = slot;
        last = slot;
        ++n;
    }
    Link(last) = entry->head;
    entry->head = first;
    entry->n += n;
}

void NWFixedAlloc::Drain(CacheEntry* entry, uint32_t keep) {
    plat::ScopedLock lock(m_lock);
    while (entry->n > keep) {
        void* slot = entry->head;
        entry->head = Link(slot);
        --entry->n;
        NWFixedAllocNoSync::Free(slot);
    }
}

void* NWFixedAlloc::AllocHeap() {
    void* slot = ::operator new(GetObjectSize(), std::align_val_t(kSlotAlign));  // throws: nothing counted
    m_count.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

void NWFixedAlloc::FreeHeap(void* slot) {
    ::operator delete(slot, std::align_val_t(kSlotAlign));
    m_count.fetch_sub(1, std::memory_order_relaxed);
}

void* NWFixedAlloc::AllocSlow() {
    CacheEntry* e = ThreadCacheAccess::Entry(m_id);
    if (!e)
        return AllocLocked();
    ThreadCacheAccess::OwnerHold hold(t_cache);
    if (!e->head)
        Refill(e);
    void* slot = e->head;
    e->head = Link(slot);
    --e->n;
    e->share.store(e->share.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return slot;
}

void NWFixedAlloc::FreeSlow(void* slot) {
    CacheEntry* e = ThreadCacheAccess::Entry(m_id);
    if (!e) {
        FreeLocked(slot);
        return;
    }
    ThreadCacheAccess::OwnerHold hold(t_cache);
    Link(slot) = e->head;
    e->head = slot;
    ++e->n;
    e->share.store(e->share.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (e->n > m_cacheLimit)
        Drain(e, m_cacheLimit / 2);
}

uint64_t NWFixedAlloc::GetCount() {
    int64_t total = m_count.load(std::memory_order_relaxed) + ThreadCacheAccess::SharesOf(m_id);
    return total > 0 ? uint64_t(total) : 0;
}

NWFixedAlloc* NWFixedAlloc::Find(const char* name) {
    if (!name)
        return nullptr;
    for (NWFixedAlloc* pool : TheRegistry().pools) {
        if (std::strcmp(pool->m_name, name) == 0)
            return pool;
    }
    return nullptr;
}

plat::CriticalSection& NWFixedAlloc::RegistryLock() { return TheRegistry().lock; }

const TNodeList<NWFixedAlloc>& NWFixedAlloc::Pools() { return TheRegistry().pools; }

std::vector<NWFixedAlloc::Stat> NWFixedAlloc::Snapshot() {
    std::vector<Stat> stats;
    Registry& registry = TheRegistry();
    plat::ScopedLock lock(registry.lock);
    for (NWFixedAlloc* pool : registry.pools) {
        uint64_t count = pool->GetCount();
        if (count)
            stats.push_back(Stat{pool->m_name, count, pool->GetObjectSize()});
    }
    return stats;
}

// The C heap stands in for the private heap: it needs no creation, so there is no first-use race, and a
// failed allocation is reported at once instead of being retried.
void* Win32Allocator::Allocate(std::size_t bytes) {
    void* block = std::calloc(1, bytes ? bytes : 1);
    if (!block) {
        NWLogFatal("Win32Allocator", __LINE__, "NW::Win32Allocator::Allocate", "Failed to allocate memory block!");
        throw NWException("Win32Allocator::Allocate()", "Failed to allocate memory block!");
    }
    return block;
}

void Win32Allocator::Free(void* block) {
    if (block)
        std::free(block);
}

void* nw_malloc(std::size_t size, const char*, int) { return std::malloc(size); }

void* nw_realloc(void* block, std::size_t size, const char*, int) { return std::realloc(block, size); }

void nw_free(void* block) { std::free(block); }

}  // namespace NW
