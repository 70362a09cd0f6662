#pragma once
// Named pools of fixed-size slots. Nearly every class takes its instances from a pool of its own (see
// NW_FIXED_ALLOC below); pools grow by whole blocks, never shrink, and all sit in one process-wide registry
// that statistics walk. Also the private-heap allocator the region pools take their nodes from, and the
// general allocation functions of the copy-on-write strings.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "NW/NWNodeList.h"
#include "platform/Sync.h"

// Under AddressSanitizer each slot is an allocation of its own from the heap: a freed object then goes
// to the sanitizer's quarantine, so a read of it is reported instead of landing in a slot that stays
// addressable (and is soon handed out again). Live counts and statistics are kept the same way.
#if defined(__SANITIZE_ADDRESS__)
#define NW_FIXED_ALLOC_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NW_FIXED_ALLOC_HEAP 1
#endif
#endif

namespace NW {

class NWFObject;

// The unlocked core: a free list of slots carved from a chain of blocks. Slots are 16-byte aligned and at
// least pointer-sized, since a free slot holds the link to the next one.
class NWFixedAllocNoSync {
public:
    static constexpr std::size_t kSlotAlign = 16;
    // A block starts with the link to the previously added block, padded so the slots stay aligned.
    static constexpr std::size_t kBlockHeader = 16;

    NWFixedAllocNoSync(std::size_t objectSize, uint32_t objectsPerBlock);
    NWFixedAllocNoSync(const NWFixedAllocNoSync&) = delete;
    NWFixedAllocNoSync& operator=(const NWFixedAllocNoSync&) = delete;
    ~NWFixedAllocNoSync() { FreeAll(); }

    // Pops a free slot, adding a block when none is left. Throws NWException on a zero size or count;
    // a failing heap throws std::bad_alloc with the pool unchanged.
    void* Create();
    // Pushes a non-null slot on the free list.
    void Free(void* slot);
    // Gives every block back to the heap; slots still in use become invalid.
    void FreeAll();

    std::size_t GetObjectSize() const { return m_objectSize; }
    uint32_t GetObjectsPerBlock() const { return m_objectsPerBlock; }
    // Number of blocks allocated so far (walks the chain).
    std::size_t GetBlockCount() const;
    // Gives back to the heap every block whose slots are all on the free list; the bytes given back.
    std::size_t Trim();

    // A block holds at most this many bytes of slots (and one slot at least), so that a block of large
    // objects can come free as a whole once a burst is over.
    static constexpr std::size_t kMaxBlockBytes = 256 * 1024;

protected:
    bool HasFreeSlot() const { return m_freeList != nullptr; }

private:
    std::size_t m_objectSize;
    uint32_t m_objectsPerBlock;
    void* m_blocks;    // most recently added block
    void* m_freeList;  // first free slot
};

// Historical name of the core.
using CPlex = NWFixedAllocNoSync;

// One named, locked pool, a node of the process-wide registry. Each thread keeps a small cache of free
// slots per pool in front of the shared free list, so most allocations and frees take no lock; the
// cache goes back to the pool when the thread ends. The live count is the pool's own plus what each
// thread has taken and given back through its cache.
class NWFixedAlloc : public NWNodeList::Node, public NWFixedAllocNoSync {
public:
    static constexpr std::size_t kMaxName = 63;

    // objectsPerBlock 0 or 1 means 64. Registers the pool; no block is allocated yet.
    NWFixedAlloc(const char* name, std::size_t objectSize, uint32_t objectsPerBlock);
    // Unlinks from the registry and frees every block. Pools of the system are never destroyed: they are
    // made with new and leaked, since worker threads may still free slots while static destructors run.
    ~NWFixedAlloc() override;

#ifdef NW_FIXED_ALLOC_HEAP
    static constexpr bool kSlotsFromHeap = true;
#else
    static constexpr bool kSlotsFromHeap = false;
#endif

    // Inline while the thread's cache can serve; the rest is in the source.
    void* Alloc() {
        if constexpr (kSlotsFromHeap)
            return AllocHeap();
        ThreadCache* cache;
        if (CacheEntry* e = OwnEntry(cache); e && Hold(cache)) {
            if (void* slot = e->head) [[likely]] {
                e->head = *static_cast<void**>(slot);
                --e->n;
                e->share.store(e->share.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                Unhold(cache);
                return slot;
            }
            Unhold(cache);
        }
        return AllocSlow();
    }
    // Null is ignored. The slot must come from this pool: ownership is not checked. A slot may be freed
    // on another thread than the one that took it.
    void Free(void* slot) {
        if (!slot)
            return;
        if constexpr (kSlotsFromHeap)
            return FreeHeap(slot);
        ThreadCache* cache;
        if (CacheEntry* e = OwnEntry(cache); e && Hold(cache)) {
            if (e->n < m_cacheLimit) [[likely]] {
                *static_cast<void**>(slot) = e->head;
                e->head = slot;
                ++e->n;
                e->share.store(e->share.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
                Unhold(cache);
                return;
            }
            Unhold(cache);
        }
        FreeSlow(slot);
    }
    // Live objects (taken and not yet freed), on every thread.
    uint64_t GetCount();
    // Most free slots a thread keeps for this pool.
    uint32_t GetThreadCacheLimit() const { return m_cacheLimit; }
    // Trim under the pool's lock (slots in threads' caches stay where they are).
    std::size_t TrimLocked();
    // Trims every pool; the bytes given back.
    static std::size_t TrimAll();
    // Bytes of blocks this pool holds from the heap, free slots included.
    std::size_t HeldBytes();
    // The same for every pool.
    static std::size_t HeldBytesAll();
    const char* GetName() const { return m_name; }

    // First pool in registry order with exactly this name, or null. The caller holds RegistryLock().
    static NWFixedAlloc* Find(const char* name);
    static plat::CriticalSection& RegistryLock();
    // Every pool in construction order. The caller holds RegistryLock().
    static const TNodeList<NWFixedAlloc>& Pools();

    // One pool's figures at the moment of a snapshot.
    struct Stat {
        std::string name;
        uint64_t count;
        std::size_t objectSize;
    };
    // Every pool with live objects, in registry order, read under the registry lock.
    static std::vector<Stat> Snapshot();
    // The statistics object reported to JavaScript: pool name -> live count (largest first) and
    // "totalFixedAlloc" = bytes held by live objects. The caller owns the result.
    static NWFObject* GetStats();

    // Class-specific allocation helpers used by NW_FIXED_ALLOC: sizes that do not fit a slot (a derived
    // class without a pool of its own) go to the general heap, and come back there by the same test.
    static void* AllocFor(NWFixedAlloc& pool, std::size_t size) {
        return size <= pool.GetObjectSize() ? pool.Alloc() : ::operator new(size);
    }
    // The same, but null instead of an exception when memory runs out.
    static void* TryAllocFor(NWFixedAlloc& pool, std::size_t size) noexcept {
        try {
            return AllocFor(pool, size);
        } catch (...) {
            return nullptr;
        }
    }
    static void FreeFor(NWFixedAlloc& pool, void* slot, std::size_t size) noexcept {
        if (size <= pool.GetObjectSize())
            pool.Free(slot);
        else
            ::operator delete(slot);
    }

    // Thread caches. A thread keeps, per pool id, a free list of slots and its share of the live count
    // (slots taken minus slots given back through the cache); the share is written by the owner only and
    // read by GetCount from any thread. Entries live in chunks that stay put while the thread runs.
    struct CacheEntry {
        void* head;
        uint32_t n;
        std::atomic<int64_t> share;
    };
    static constexpr uint32_t kChunkEntries = 64;
    static constexpr uint32_t kChunks = 64;  // pools beyond 4096 ids take the locked path
    struct ThreadCache {
        // Written by the owner only: set around each take and give-back.
        std::atomic<bool> busy{false};
        // Set by a release of free memory while it empties the cache; the owner waits it out.
        std::atomic<bool> claimed{false};
        std::atomic<CacheEntry*> chunks[kChunks];
        ThreadCache* next = nullptr;
        ThreadCache* prev = nullptr;
        ThreadCache() {
            for (auto& c : chunks)
                c.store(nullptr, std::memory_order_relaxed);
        }
    };

private:
    // The calling thread's entry for this pool, or null when its cache has none yet.
    CacheEntry* OwnEntry(ThreadCache*& cache) const {
        cache = t_cache;
        if (!cache || m_id >= kChunks * kChunkEntries)
            return nullptr;
        CacheEntry* chunk = cache->chunks[m_id / kChunkEntries].load(std::memory_order_relaxed);
        return chunk ? chunk + m_id % kChunkEntries : nullptr;
    }
    // The owner marks its cache busy and then looks for a release's claim; false (and not busy) when
    // claimed. The release claims and then waits until the cache is not busy: Dekker's pattern. This side
    // runs on every take, so where the release makes every thread pass the processor's barrier, a
    // compiler barrier keeps the store before the load here.
    static bool Hold(ThreadCache* cache) {
        if (s_processBarrier.load(std::memory_order_relaxed)) {
            cache->busy.store(true, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            cache->busy.store(true, std::memory_order_seq_cst);
        }
        if (cache->claimed.load(std::memory_order_seq_cst)) [[unlikely]] {
            cache->busy.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    static void Unhold(ThreadCache* cache) { cache->busy.store(false, std::memory_order_release); }

    void* AllocSlow();
    void FreeSlow(void* slot);
    void* AllocHeap();
    void FreeHeap(void* slot);
    void* AllocLocked();
    void FreeLocked(void* slot);
    void Refill(CacheEntry* entry);
    void Drain(CacheEntry* entry, uint32_t keep);
    friend struct ThreadCacheAccess;

    plat::CriticalSection m_lock;
    // Count of the slow path and of threads that have ended; the live threads' shares are in their caches.
    std::atomic<int64_t> m_count;
    uint32_t m_id;          // unique for the process, never reused: the index of the thread cache entries
    uint32_t m_cacheLimit;  // free slots a thread keeps at most
    char m_name[kMaxName + 1];

    static constinit thread_local ThreadCache* t_cache;
    // Whether releases run the process-wide barrier; decided before the first cache exists.
    static std::atomic<bool> s_processBarrier;
};

// Makes a class take its instances from the pool `name` with `perBlock` objects per block. Put it inside
// the class body (it leaves the access at public):
//     class PPacket { NW_FIXED_ALLOC(PPacket, "PPacket", 128) ... };
// The pool is built on first use and never destroyed. To have it registered at start-up (so it shows in
// statistics before first use), add NW_FIXED_ALLOC_REGISTER(PPacket) in one source file.
#define NW_FIXED_ALLOC(Class, name, perBlock)                                                             \
public:                                                                                                   \
    static ::NW::NWFixedAlloc& FixedAlloc() {                                                             \
        static ::NW::NWFixedAlloc* s_pool = new ::NW::NWFixedAlloc(name, sizeof(Class), perBlock);        \
        return *s_pool;                                                                                   \
    }                                                                                                     \
    static void* operator new(std::size_t size) { return ::NW::NWFixedAlloc::AllocFor(FixedAlloc(), size); } \
    static void operator delete(void* slot, std::size_t size) {                                           \
        ::NW::NWFixedAlloc::FreeFor(FixedAlloc(), slot, size);                                            \
    }                                                                                                     \
    static void* operator new(std::size_t, void* where) noexcept { return where; }                        \
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                         \
        return ::NW::NWFixedAlloc::TryAllocFor(FixedAlloc(), size);                                       \
    }                                                                                                     \
    static void operator delete(void* slot, const std::nothrow_t&) noexcept {                             \
        ::NW::NWFixedAlloc::FreeFor(FixedAlloc(), slot, sizeof(Class));                                   \
    }                                                                                                     \
    static void operator delete(void*, void*) noexcept {}                                                 \
    /* Gives a slot back to the pool without running a destructor. */                                    \
    static void FreeSlot(void* slot) { FixedAlloc().Free(slot); }

#define NW_FIXED_ALLOC_CAT2(a, b) a##b
#define NW_FIXED_ALLOC_CAT(a, b) NW_FIXED_ALLOC_CAT2(a, b)
#define NW_FIXED_ALLOC_REGISTER(Class)                                                                    \
    [[maybe_unused]] static ::NW::NWFixedAlloc* const NW_FIXED_ALLOC_CAT(s_nwFixedAllocInit, __LINE__) = \
        &Class::FixedAlloc()

// Memory of the region pools' nodes. Zero-filled; never returns null: when memory runs out it logs and
// throws NWException at once (no retry loop that could spin forever).
class Win32Allocator {
public:
    static void* Allocate(std::size_t bytes);
    static void Free(void* block);
};

// Gives back what bursts left behind: empty blocks of the fixed pools, the nodes the region pools' shared
// allocators cache, and the C heap's free pages. Slow (it walks every pool): for a ticker, not a hot path.
// Returns the bytes the pools gave back.
std::size_t NWReleaseFreeMemory();
// Releases run so far in the process (diagnostics and tests).
uint64_t NWFreeMemoryReleases();
// The C heap's arenas a process of this library keeps at most, unless its environment chose: half the
// processors, 2 to 8 (glibc's own bound is eight per processor, one per thread in practice, and every
// arena keeps some of what its thread freed). Set once, when the library loads.
uint32_t NWHeapArenaBound();

// Caches kept above the pools (free slots held in chains, say) register a function that gives their
// slots back; NWReleaseFreeMemory runs each, on its own thread, before the pools trim.
void NWAddMemoryReleaser(void (*release)());

// The C runtime heap; the source position is for diagnostics only.
void* nw_malloc(std::size_t size, const char* file = nullptr, int line = 0);
void* nw_realloc(void* block, std::size_t size, const char* file = nullptr, int line = 0);
void nw_free(void* block);

}  // namespace NW
