#pragma once
// Reference-counted region pools: variable-sized memory that lives and dies with its owner. Allocation is
// a pointer bump; nothing is freed one by one; clearing or destroying the pool runs its clean-ups and gives
// its memory nodes back to a node allocator that caches them per size class.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Sync.h"

namespace NW {

class NWMemAllocator;
class NWMemPool;

// Header of every memory node; the usable space follows it.
struct NWMemNode {
    NWMemNode* next;        // ring link
    NWMemNode** prevLink;   // the previous node's next field
    uint32_t classIndex;    // node size = (classIndex + 1) << boundary index
    uint32_t freeIndex;     // free space in boundary units, kept while the node is not active
    char* firstFree;
    char* end;
};

// Header size rounded so usable space stays 16-byte aligned.
constexpr std::size_t kNWMemNodeHeader = (sizeof(NWMemNode) + 15) & ~std::size_t(15);

// Caches freed nodes in size-class lists; takes fresh nodes from Win32Allocator.
class NWMemAllocator {
public:
    static constexpr int kLists = 20;

    // Node sizes are multiples of 2^boundaryIndex bytes, at least minNodeSize.
    NWMemAllocator(uint32_t boundaryIndex, std::size_t minNodeSize);
    NWMemAllocator(const NWMemAllocator&) = delete;
    NWMemAllocator& operator=(const NWMemAllocator&) = delete;
    // Gives every cached node back to the heap.
    ~NWMemAllocator();

    // A node with room for size bytes after its header, or null when memory runs out.
    NWMemNode* AllocNode(std::size_t size);
    // Gives back a null-terminated chain (linked by next).
    void FreeNodes(NWMemNode* list);

    // 0 keeps every freed node; otherwise at most about this many bytes stay cached.
    void SetMaxFree(std::size_t bytes);
    std::size_t Boundary() const { return std::size_t(1) << m_boundaryIndex; }
    uint32_t BoundaryIndex() const { return m_boundaryIndex; }
    std::size_t MinNodeSize() const { return m_minNodeSize; }
    // Nodes currently cached (for tests and statistics).
    std::size_t CachedNodes();
    // Gives the cached nodes back to the heap, keeping about keepBytes of them.
    void ReleaseCached(std::size_t keepBytes);

    NWMemPool* owner = nullptr;  // destroyed with this pool

private:
    plat::CriticalSection m_lock;
    plat::CriticalSection m_releaseLock;
    uint32_t m_maxIndex;         // highest non-empty list
    std::size_t m_maxFree;       // boundary units; 0 = unlimited
    std::size_t m_currentFree;   // boundary units
    NWMemNode* m_free[kLists];   // list 0 holds nodes of any class above kLists - 1
    std::size_t m_minNodeSize;
    uint32_t m_boundaryIndex;
};

class StackMemPool;

// The pool lives at the start of its own first node. Not locked: one owner uses it at a time; only the
// reference count may be changed from several threads.
class NWMemPool : public NWMemNode {
public:
    using CleanupFunc = void (*)(void* object, void* arg);
    using AbortFunc = int (*)(int code);

    // Builds the global pool and the shared allocators once; false when memory ran out (retried later).
    static bool GlobalInit();
    static NWMemPool* Global();
    // The shared allocators give back the nodes they cache beyond a little (after a burst).
    static void ReleaseCachedNodes();

    // A new pool from the shared allocator, reference count 1; the handle stays null when there is no
    // memory. The handle's previous pool, if any, is released first.
    static void Create(StackMemPool& handle);
    // The same for a raw holder (NWException): a pool with count 1, or null; drop it with DecRef.
    static NWMemPool* Create();

    void* Alloc(std::size_t size);
    void* CAlloc(std::size_t size);
    void* CAllocArray(std::size_t count, std::size_t size);
    char* StrDup(const char* text);
    char* StrNDup(const char* text, std::size_t n);
    void* MemDup(const void* bytes, std::size_t n);
    // Grows in place when block is the node's last allocation and the node has room; otherwise copies to
    // a new block (the old one is not reclaimed). A new size not above the old returns block unchanged.
    void* Realloc(void* block, std::size_t oldSize, std::size_t newSize);

    // The most recently registered clean-up runs first; pre-clean-ups run before all clean-ups.
    bool RegisterCleanup(void* object, CleanupFunc func, void* arg);
    bool RegisterPreCleanup(void* object, CleanupFunc func, void* arg);

    // Acts only while the pool has exactly one holder: runs the clean-ups and forgets every allocation.
    // keepPrefix keeps the reserved prefix of the first node (see SetReservedPrefix).
    void Clear(bool keepPrefix = false);

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the pool when the count reaches 0.
    void DecRef();
    int32_t RefCount() const { return m_refCount.load(std::memory_order_acquire); }

    void SetAbortFunc(AbortFunc func) { m_abort = func; }
    void SetTag(const char* tag) { m_tag = tag; }
    const char* Tag() const { return m_tag; }
    // Bytes at the start of the pool's own usable space that a Clear(true) keeps.
    void SetReservedPrefix(std::size_t bytes);
    NWMemAllocator* Allocator() const { return m_allocator; }
    // Bytes still free in the active node (for tests).
    std::size_t ActiveFree() const;

private:
    struct Cleanup {
        Cleanup* next;
        void* object;
        CleanupFunc func;
        void* arg;
    };

    friend class StackMemPool;
    NWMemPool(NWMemAllocator* allocator, bool ownsAllocator);
    ~NWMemPool() = default;
    // A pool in a node of the allocator's minimum size; null when there is no memory.
    static NWMemPool* Make(NWMemAllocator* allocator, bool ownsAllocator);
    void Destroy();
    void RunCleanups(Cleanup*& list);
    bool PushCleanup(Cleanup*& list, void* object, CleanupFunc func, void* arg);
    void Demote(NWMemNode* node);

    Cleanup* m_cleanups = nullptr;
    Cleanup* m_freeCleanups = nullptr;
    NWMemAllocator* m_allocator;
    AbortFunc m_abort = nullptr;
    const char* m_tag = nullptr;
    NWMemNode* m_active;
    NWMemNode* m_self;
    char* m_start;
    Cleanup* m_preCleanups = nullptr;
    std::atomic<int32_t> m_refCount{1};
    std::size_t m_reserved = 0;
    bool m_ownsAllocator;
};

// A handle on a pool: copying adds a reference, destruction drops one. Every operation on a null handle
// does nothing and returns null or false.
class StackMemPool {
public:
    StackMemPool() : m_pool(nullptr) {}
    // createNow builds a pool at once: private ones have an allocator of their own.
    explicit StackMemPool(bool isPrivate, bool createNow = true);
    StackMemPool(const StackMemPool& other);
    StackMemPool(StackMemPool&& other) noexcept : m_pool(other.m_pool) { other.m_pool = nullptr; }
    StackMemPool& operator=(const StackMemPool& other);
    StackMemPool& operator=(StackMemPool&& other) noexcept;
    ~StackMemPool() { Release(); }

    // Releases the current pool, then makes a new one. Private: a new allocator owned by the pool (throws
    // NWException when it cannot be built; false when the pool cannot). Not private: from the global
    // allocator (throws NWException on failure).
    bool Create(bool isPrivate = false);
    // Drops this handle's reference; the handle becomes null.
    void Release();

    NWMemPool* Get() const { return m_pool; }
    NWMemPool* operator->() const { return m_pool; }
    explicit operator bool() const { return m_pool != nullptr; }

    void* Alloc(std::size_t size) { return m_pool ? m_pool->Alloc(size) : nullptr; }
    void* CAlloc(std::size_t size) { return m_pool ? m_pool->CAlloc(size) : nullptr; }
    void* CAllocArray(std::size_t count, std::size_t size) {
        return m_pool ? m_pool->CAllocArray(count, size) : nullptr;
    }
    char* StrDup(const char* text) { return m_pool ? m_pool->StrDup(text) : nullptr; }
    char* StrNDup(const char* text, std::size_t n) { return m_pool ? m_pool->StrNDup(text, n) : nullptr; }
    void* MemDup(const void* bytes, std::size_t n) { return m_pool ? m_pool->MemDup(bytes, n) : nullptr; }
    void* Realloc(void* block, std::size_t oldSize, std::size_t newSize) {
        return m_pool ? m_pool->Realloc(block, oldSize, newSize) : nullptr;
    }
    bool RegisterCleanup(void* object, NWMemPool::CleanupFunc func, void* arg) {
        return m_pool ? m_pool->RegisterCleanup(object, func, arg) : false;
    }
    bool Clear(bool keepPrefix = false) {
        if (!m_pool)
            return false;
        m_pool->Clear(keepPrefix);
        return true;
    }

private:
    friend class NWMemPool;
    NWMemPool* m_pool;
};

// Copy, fill and zero with the C library's results; each returns its destination.
void* NWMemCopy(void* destination, const void* source, std::size_t n);
void* NWMemSet(void* destination, int byte, std::size_t n);
void* NWMemZero(void* destination, std::size_t n);
// Copies take no CPU-specific path here: the C library already picks the best one. The processor's
// level all the same: 1 plain, 2 MMX, 3 AMD with 3DNow!, 4 SSE, 5 SSE2.
int NWCpuLevel();

}  // namespace NW
