/*
 * Implements region memory pools on top of size-classed node allocators. An allocator hands out
 * heap nodes whose class index is their size in boundary units minus one. It caches freed nodes in
 * per-class lists within a budget counted in the same units. A pool lives inside its own first
 * node and bump-allocates from an active node. Its other nodes form a ring, kept in decreasing
 * order of free space, and only the node after the active one is tried before a new node is
 * fetched. Pools are reference counted, either directly or through StackMemPool handles. Cleanups
 * run when the count reaches zero or on Clear, and then every node goes back to the allocator.
 * Process-wide allocators and a global pool are built once, lazily, under a lock.
 */
#include "NW/NWMemPool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <atomic>

#include <cstdio>
#include <cstring>
#include <new>

#include "NW/NWFixedAlloc.h"
#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace NW {

namespace {

// Every block handed out by Alloc is a multiple of this size, so consecutive blocks stay 8-byte
// aligned.
constexpr std::size_t kAlign = 8;
// Node sizes beyond this are refused rather than risking an overflow in the rounding.
constexpr std::size_t kMaxRequest = std::size_t(1) << 40;

// Needs a power-of-two 'to'. For example, RoundUp(13, 8) is 16.
inline std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) & ~(to - 1); }

void LogError(const char* function, const char* message) {
    NWLogError("NWMemPool", __LINE__, function, "%s", message);
}

// The ring: prevLink points at the previous node's next field.
inline void RingRemove(NWMemNode* node) {
    *node->prevLink = node->next;
    // Works without a head pointer: prevLink points at whichever next field points to this node.
    node->next->prevLink = node->prevLink;
}

inline void RingInsertBefore(NWMemNode* node, NWMemNode* point) {
    // After this call node->next is point, so inserting before the active node puts the new node
    // at the end of the ring walk that starts from it.
    node->prevLink = point->prevLink;
    *node->prevLink = node;
    node->next = point;
    point->prevLink = &node->next;
}

inline std::size_t NodeFree(const NWMemNode* node) { return std::size_t(node->end - node->firstFree); }

struct Globals {
    plat::CriticalSection lock;
    NWMemAllocator* globalAllocator = nullptr;
    NWMemPool* globalPool = nullptr;
    NWMemAllocator* secondAllocator = nullptr;
    // Published with release ordering after all pointers are set, so an acquire load that sees
    // true also sees the allocators and the pool.
    std::atomic<bool> ready{false};
};

// Never destroyed: pools are released from worker threads until the process ends.
Globals& TheGlobals() {
    static Globals* globals = new Globals;
    return *globals;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Node allocator

NWMemAllocator::NWMemAllocator(uint32_t boundaryIndex, std::size_t minNodeSize)
    : m_maxIndex(0), m_maxFree(0), m_currentFree(0), m_free{}, m_boundaryIndex(boundaryIndex) {
    // Every node is at least this large; a zero-byte request, as Make issues, therefore gets the
    // minimum node.
    m_minNodeSize = RoundUp(minNodeSize, Boundary());
}

// Frees only the cached nodes; nodes still held by pools are not tracked here.
NWMemAllocator::~NWMemAllocator() {
    plat::ScopedLock release(m_releaseLock);
    for (NWMemNode*& list : m_free) {
        while (list) {
            NWMemNode* node = list;
            list = node->next;
            Win32Allocator::Free(node);
        }
    }
}

void NWMemAllocator::SetMaxFree(std::size_t bytes) {
    plat::ScopedLock lock(m_lock);
    // m_currentFree is the room left in the cache budget, counted in boundary units. For example,
    // 0x20000000 bytes at boundary index 12 is 131072 units, so from 0/0 both values become
    // 131072.
    std::size_t units = RoundUp(bytes, Boundary()) >> m_boundaryIndex;
    // The budget moves by the change of the maximum, as if the new limit had always been in force.
    if (units >= m_maxFree)
        m_currentFree += units - m_maxFree;
    else
        m_currentFree = m_currentFree > m_maxFree - units ? m_currentFree - (m_maxFree - units) : 0;
    m_maxFree = units;
    // When the limit shrinks below what is already cached, the room is simply clamped. Cached
    // nodes are not released here.
    if (m_currentFree > m_maxFree)
        m_currentFree = m_maxFree;
}

std::size_t NWMemAllocator::CachedNodes() {
    plat::ScopedLock lock(m_lock);
    std::size_t n = 0;
    for (NWMemNode* list : m_free) {
        for (NWMemNode* node = list; node; node = node->next)
            ++n;
    }
    return n;
}

NWMemNode* NWMemAllocator::AllocNode(std::size_t size) {
    // Checked before rounding, so adding the header cannot wrap.
    if (size > kMaxRequest)
        return nullptr;
    size = RoundUp(size + kNWMemNodeHeader, Boundary());
    if (size < m_minNodeSize)
        size = m_minNodeSize;
    // Class index is the size in boundary units minus one. For example, a rounded size of 3 units
    // gets index 2.
    const std::size_t index = (size >> m_boundaryIndex) - 1;

    NWMemNode* node = nullptr;
    {
        plat::ScopedLock lock(m_lock);
        if (index <= m_maxIndex) {
            uint32_t i = static_cast<uint32_t>(index);
            // Scans upward for the smallest non-empty class that is large enough; a larger node
            // serves a smaller request.
            while (!m_free[i] && i < m_maxIndex)
                ++i;
            node = m_free[i];
            if (node) {
                m_free[i] = node->next;
                if (!m_free[i] && i >= m_maxIndex) {
                    // The top list emptied: lower the highest index to the next non-empty one.
                    uint32_t top = m_maxIndex;
                    while (top > 0 && !m_free[top])
                        --top;
                    m_maxIndex = top;
                }
            }
        } else {
            // Requests above the top cached class can only be met by the oversize nodes that
            // FreeNodes files into slot 0. The first one large enough is taken.
            for (NWMemNode** link = &m_free[0]; *link; link = &(*link)->next) {
                if ((*link)->classIndex >= index) {
                    node = *link;
                    *link = node->next;
                    break;
                }
            }
        }
        if (node) {
            // Taking a node out of the cache gives its units back to the budget, capped at the
            // maximum.
            m_currentFree += node->classIndex + 1;
            if (m_currentFree > m_maxFree)
                m_currentFree = m_maxFree;
        }
    }
    if (node) {
        // A cached node keeps its classIndex and end, so a larger node than requested keeps its
        // full size.
        node->next = nullptr;
        node->firstFree = reinterpret_cast<char*>(node) + kNWMemNodeHeader;
        return node;
    }

    void* memory;
    try {
        // Heap failure reports as an NWException and becomes a null result here.
        memory = Win32Allocator::Allocate(size);
    } catch (const NWException&) {
        return nullptr;
    }
    node = static_cast<NWMemNode*>(memory);
    node->next = nullptr;
    node->prevLink = nullptr;
    node->classIndex = static_cast<uint32_t>(index);
    node->freeIndex = 0;
    node->firstFree = reinterpret_cast<char*>(node) + kNWMemNodeHeader;
    node->end = reinterpret_cast<char*>(node) + size;
    return node;
}

void NWMemAllocator::FreeNodes(NWMemNode* list) {
    NWMemNode* release = nullptr;
    {
        plat::ScopedLock lock(m_lock);
        while (list) {
            NWMemNode* node = list;
            list = node->next;
            const std::size_t units = std::size_t(node->classIndex) + 1;
            // With a non-zero limit, a node that no longer fits the remaining room goes back to
            // the heap. A limit of 0 means every node is cached.
            if (m_maxFree != 0 && m_currentFree < units) {
                node->next = release;
                release = node;
                continue;
            }
            // Classes past the last list share slot 0, which is why AllocNode's oversize path
            // searches only that slot.
            uint32_t slot = node->classIndex < uint32_t(kLists) ? node->classIndex : 0;
            node->next = m_free[slot];
            m_free[slot] = node;
            if (slot > m_maxIndex)
                m_maxIndex = slot;
            m_currentFree = m_currentFree > units ? m_currentFree - units : 0;
        }
    }
    // Heap work outside the node lock.
    while (release) {
        NWMemNode* node = release;
        release = node->next;
        Win32Allocator::Free(node);
    }
}

// ---------------------------------------------------------------------------------------------------
// Pools

NWMemPool::NWMemPool(NWMemAllocator* allocator, bool ownsAllocator)
    : m_allocator(allocator), m_ownsAllocator(ownsAllocator) {}

NWMemPool* NWMemPool::Make(NWMemAllocator* allocator, bool ownsAllocator) {
    // The first node holds the pool object itself, followed by the pool's own bump area.
    NWMemNode* node = allocator->AllocNode(0);
    if (!node)
        return nullptr;
    // Read before the placement new, because the pool is constructed over this node's memory.
    const uint32_t classIndex = node->classIndex;
    char* end = node->end;
    NWMemPool* pool = new (static_cast<void*>(node)) NWMemPool(allocator, ownsAllocator);
    pool->next = pool;
    pool->prevLink = &pool->next;
    pool->classIndex = classIndex;
    pool->freeIndex = 0;
    pool->end = end;
    // Allocation space starts after the pool object, rounded to 16 bytes.
    pool->m_start = reinterpret_cast<char*>(pool) + RoundUp(sizeof(NWMemPool), 16);
    pool->firstFree = pool->m_start;
    pool->m_active = pool;
    pool->m_self = pool;
    // An owning pool deletes its allocator in Destroy, after all its nodes are freed.
    if (ownsAllocator)
        allocator->owner = pool;
    return pool;
}

bool NWMemPool::GlobalInit() {
    Globals& g = TheGlobals();
    // Double-checked initialisation: the fast path takes no lock, and the second check under the
    // lock stops two threads building twice.
    if (g.ready.load(std::memory_order_acquire))
        return true;
    plat::ScopedLock lock(g.lock);
    if (g.ready.load(std::memory_order_relaxed))
        return true;
    // The global allocator uses boundary index 12 and 8192-byte minimum nodes. The second uses 9
    // and 1024, and Create prefers it.
    NWMemAllocator* global = new (std::nothrow) NWMemAllocator(12, 8192);
    if (!global)
        return false;
    NWMemPool* pool = Make(global, true);
    if (!pool) {
        delete global;
        return false;
    }
    pool->SetTag("global_pool");
    global->SetMaxFree(0x20000000);
    NWMemAllocator* second = new (std::nothrow) NWMemAllocator(9, 1024);
    // A failed second allocator is not fatal; Create then falls back to the global allocator.
    if (second)
        second->SetMaxFree(0x40000000);
    g.globalAllocator = global;
    g.globalPool = pool;
    g.secondAllocator = second;
    g.ready.store(true, std::memory_order_release);
    return true;
}

void NWMemAllocator::ReleaseCached(std::size_t keepBytes) {
    NWMemNode* release = nullptr;
    {
        plat::ScopedLock lock(m_lock);
        std::size_t kept = 0;
        for (NWMemNode*& list : m_free) {
            // Keeps nodes in list order, lowest slot first, while their total stays within
            // keepBytes; each node past that goes to the heap.
            for (NWMemNode** link = &list; *link;) {
                NWMemNode* node = *link;
                const std::size_t bytes = (std::size_t(node->classIndex) + 1) << m_boundaryIndex;
                if (kept + bytes <= keepBytes) {
                    kept += bytes;
                    link = &node->next;
                    continue;
                }
                *link = node->next;
                node->next = release;
                release = node;
                const std::size_t units = std::size_t(node->classIndex) + 1;
                // What leaves the cache is budget again.
                m_currentFree = m_maxFree != 0 ? std::min(m_maxFree, m_currentFree + units) : m_currentFree + units;
            }
        }
        // Slots may have emptied anywhere, so the highest non-empty slot is found from the top.
        uint32_t top = kLists - 1;
        while (top > 0 && !m_free[top])
            --top;
        m_maxIndex = top;
    }
    while (release) {
        NWMemNode* node = release;
        release = node->next;
        Win32Allocator::Free(node);
    }
}

void NWMemPool::ReleaseCachedNodes() {
    Globals& g = TheGlobals();
    if (!g.ready.load(std::memory_order_acquire))
        return;
    // Each process-wide allocator keeps at most 256 KiB of cached nodes.
    constexpr std::size_t kKeep = 256 * 1024;
    if (g.globalAllocator)
        g.globalAllocator->ReleaseCached(kKeep);
    if (g.secondAllocator)
        g.secondAllocator->ReleaseCached(kKeep);
}

NWMemPool* NWMemPool::Global() {
    if (!GlobalInit())
        return nullptr;
    return TheGlobals().globalPool;
}

NWMemPool* NWMemPool::Create() {
    if (!GlobalInit())
        return nullptr;
    Globals& g = TheGlobals();
    // Each pool made here shares its allocator and does not own it.
    return Make(g.secondAllocator ? g.secondAllocator : g.globalAllocator, false);
}

void NWMemPool::Create(StackMemPool& handle) {
    // The handle drops its old pool first and ends null if creation fails.
    handle.Release();
    handle.m_pool = Create();
}

void NWMemPool::Demote(NWMemNode* node) {
    // Free space in whole boundary units, rounded down: a full node is 0, never negative.
    node->freeIndex = static_cast<uint32_t>(NodeFree(node) >> m_allocator->BoundaryIndex());
}

void* NWMemPool::Alloc(std::size_t size) {
    // Checked before rounding so that RoundUp cannot wrap. m_abort, when set, is told of the
    // failure with 1.
    if (size > kMaxRequest) {
        if (m_abort)
            m_abort(1);
        return nullptr;
    }
    const std::size_t s = RoundUp(size, kAlign);
    NWMemNode* active = m_active;
    // Fast path: bump the active node's free pointer.
    if (s <= NodeFree(active)) {
        void* block = active->firstFree;
        active->firstFree += s;
        return block;
    }

    NWMemNode* node = active->next;
    // The ring is kept sorted by free space, so the node after the active one has the most room of
    // the rest. If it cannot fit s, a new node is fetched.
    if (node != active && s <= NodeFree(node)) {
        RingRemove(node);
    } else {
        node = m_allocator->AllocNode(s);
        if (!node) {
            if (m_abort)
                m_abort(1);
            return nullptr;
        }
    }
    node->freeIndex = 0;
    void* block = node->firstFree;
    node->firstFree += s;
    // The node that served the request becomes active, and the old active node is now its next.
    RingInsertBefore(node, active);
    m_active = node;

    // Keep the ring after the active node in order of decreasing free space.
    Demote(active);
    const uint32_t freeIndex = active->freeIndex;
    NWMemNode* after = active->next;
    // Stop early if the old active node still has at least as much room as its successor, or if
    // the ring holds only these two nodes.
    if (freeIndex >= after->freeIndex || after == node)
        return block;
    do {
        after = after->next;
    } while (after != node && freeIndex < after->freeIndex);
    // Moves the old active node before the first node with no more free space than it has, or
    // before the new active node, which ends the walk.
    RingRemove(active);
    RingInsertBefore(active, after);
    return block;
}

void* NWMemPool::CAlloc(std::size_t size) {
    void* block = Alloc(size);
    // Zeroes the requested size, not the rounded size.
    if (block)
        std::memset(block, 0, size);
    return block;
}

void* NWMemPool::CAllocArray(std::size_t count, std::size_t size) {
    // Divides rather than multiplies so the overflow test cannot itself wrap. For example, size 16
    // allows at most 2^36 elements.
    if (size && count > kMaxRequest / size) {
        if (m_abort)
            m_abort(1);
        return nullptr;
    }
    return CAlloc(count * size);
}

char* NWMemPool::StrDup(const char* text) {
    if (!text)
        return nullptr;
    return static_cast<char*>(MemDup(text, std::strlen(text) + 1));
}

char* NWMemPool::StrNDup(const char* text, std::size_t n) {
    if (!text)
        return nullptr;
    // Copies up to the first NUL within n bytes, or all n bytes if there is none, and always
    // terminates.
    const void* nul = std::memchr(text, 0, n);
    const std::size_t len = nul ? std::size_t(static_cast<const char*>(nul) - text) : n;
    char* copy = static_cast<char*>(Alloc(len + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

void* NWMemPool::MemDup(const void* bytes, std::size_t n) {
    if (!bytes)
        return nullptr;
    // For n of 0, Alloc still returns a non-null pointer that reserves no bytes.
    void* copy = Alloc(n);
    if (copy && n)
        std::memcpy(copy, bytes, n);
    return copy;
}

void* NWMemPool::Realloc(void* block, std::size_t oldSize, std::size_t newSize) {
    if (!block)
        return Alloc(newSize);
    oldSize = RoundUp(oldSize, kAlign);
    newSize = RoundUp(newSize, kAlign);
    // Shrinking, or growing within the same 8-byte rounding, keeps the block in place.
    if (newSize <= oldSize)
        return block;
    char* const p = static_cast<char*>(block);
    NWMemNode* node = m_active;
    do {
        if (p >= reinterpret_cast<char*>(node) && p < node->end) {
            // Grows in place only when the block is the last allocation in its node and the node
            // has room for the difference.
            if (p + oldSize == node->firstFree && newSize - oldSize <= NodeFree(node)) {
                node->firstFree += newSize - oldSize;
                // Non-active nodes keep freeIndex for ordering the ring, so it is updated after
                // they shrink.
                if (node != m_active)
                    Demote(node);
                return block;
            }
            break;
        }
        node = node->next;
    } while (node != m_active);
    void* grown = Alloc(newSize);
    // The old block is not reclaimed; its bytes stay in the pool until Clear or Destroy.
    if (grown)
        std::memcpy(grown, block, oldSize);
    return grown;
}

bool NWMemPool::PushCleanup(Cleanup*& list, void* object, CleanupFunc func, void* arg) {
    // Records freed by an earlier run are reused before new pool memory is taken.
    Cleanup* record = m_freeCleanups;
    if (record) {
        m_freeCleanups = record->next;
    } else {
        record = static_cast<Cleanup*>(Alloc(sizeof(Cleanup)));
        if (!record)
            return false;
    }
    record->object = object;
    record->func = func;
    record->arg = arg;
    // Pushed at the head, so cleanups run in reverse order of registration.
    record->next = list;
    list = record;
    return true;
}

bool NWMemPool::RegisterCleanup(void* object, CleanupFunc func, void* arg) {
    return PushCleanup(m_cleanups, object, func, arg);
}

bool NWMemPool::RegisterPreCleanup(void* object, CleanupFunc func, void* arg) {
    return PushCleanup(m_preCleanups, object, func, arg);
}

void NWMemPool::RunCleanups(Cleanup*& list) {
    while (Cleanup* record = list) {
        list = record->next;
        // The record is unlinked before the call. A cleanup registered during the run lands at the
        // list head and is run by the same loop.
        record->next = m_freeCleanups;
        m_freeCleanups = record;
        try {
            if (record->func)
                record->func(record->object, record->arg);
        } catch (...) {
            // An exception from one cleanup is logged, and the remaining cleanups still run.
            LogError("NW::NWMemPool::RunCleanups", "Unexcepted occured with clean up function.");
        }
    }
}

void NWMemPool::Clear(bool keepPrefix) {
    // Only the sole holder may clear the pool; otherwise nothing happens.
    if (RefCount() != 1)
        return;
    RunCleanups(m_preCleanups);
    RunCleanups(m_cleanups);
    // Spare records live in pool memory that is about to be reused or returned, so they are
    // forgotten.
    m_freeCleanups = nullptr;

    // Every node but our own goes back to the allocator.
    NWMemNode* others = nullptr;
    for (NWMemNode* node = m_self->next; node != m_self;) {
        NWMemNode* following = node->next;
        node->next = others;
        others = node;
        node = following;
    }
    m_self->next = m_self;
    m_self->prevLink = &m_self->next;
    m_self->freeIndex = 0;
    m_active = m_self;
    // With keepPrefix, the first m_reserved bytes after m_start keep their contents; everything
    // else in the own node is reused.
    firstFree = m_start + (keepPrefix ? m_reserved : 0);
    if (others)
        m_allocator->FreeNodes(others);
}

void NWMemPool::SetReservedPrefix(std::size_t bytes) {
    bytes = RoundUp(bytes, kAlign);
    const std::size_t room = std::size_t(end - m_start);
    // Clamped to the own node's room. The value is a multiple of 8 unless the room is smaller.
    m_reserved = bytes < room ? bytes : room;
}

std::size_t NWMemPool::ActiveFree() const { return NodeFree(m_active); }

void NWMemPool::Destroy() {
    RunCleanups(m_preCleanups);
    RunCleanups(m_cleanups);

    // Our own node goes last: this object lives in it.
    NWMemNode* nodes = nullptr;
    for (NWMemNode* node = m_self->next; node != m_self;) {
        NWMemNode* following = node->next;
        node->next = nodes;
        nodes = node;
        node = following;
    }
    // Copied out before the destructor runs, because the pool object lives in the node that is
    // about to be freed.
    NWMemAllocator* allocator = m_allocator;
    const bool owns = m_ownsAllocator;
    NWMemNode* self = m_self;
    self->next = nullptr;
    this->~NWMemPool();
    if (nodes) {
        NWMemNode* last = nodes;
        while (last->next)
            last = last->next;
        // The own node is appended last, so it is freed together with the others in one FreeNodes
        // call.
        last->next = self;
    } else {
        nodes = self;
    }
    allocator->FreeNodes(nodes);
    // The allocator is deleted only after the nodes are back in it, because its destructor frees
    // the cached nodes.
    if (owns)
        delete allocator;
}

void NWMemPool::DecRef() {
    int32_t count = m_refCount.load(std::memory_order_relaxed);
    // A CAS loop, so the count never goes below zero. A failed exchange reloads count, and only
    // the thread that moves 1 to 0 destroys the pool.
    do {
        if (count <= 0) {
            LogError("NW::NWMemPool::DecRef", "NWMemPool::DefRef(), m_nRefCount is already 0");
            return;
        }
    } while (!m_refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count == 1)
        Destroy();
}

// ---------------------------------------------------------------------------------------------------
// Handles

StackMemPool::StackMemPool(bool isPrivate, bool createNow) : m_pool(nullptr) {
    if (createNow)
        Create(isPrivate);
}

StackMemPool::StackMemPool(const StackMemPool& other) : m_pool(other.m_pool) {
    if (m_pool)
        m_pool->AddRef();
}

StackMemPool& StackMemPool::operator=(const StackMemPool& other) {
    // AddRef comes before releasing the old pool, so self-assignment cannot destroy the shared
    // pool.
    if (other.m_pool)
        other.m_pool->AddRef();
    NWMemPool* old = m_pool;
    m_pool = other.m_pool;
    if (old)
        old->DecRef();
    return *this;
}

StackMemPool& StackMemPool::operator=(StackMemPool&& other) noexcept {
    // Moving takes the pointer without touching the count; the source handle is left null.
    if (this != &other) {
        NWMemPool* old = m_pool;
        m_pool = other.m_pool;
        other.m_pool = nullptr;
        if (old)
            old->DecRef();
    }
    return *this;
}

void StackMemPool::Release() {
    NWMemPool* pool = m_pool;
    m_pool = nullptr;
    if (pool)
        pool->DecRef();
}

bool StackMemPool::Create(bool isPrivate) {
    Release();
    if (isPrivate) {
        NWMemAllocator* allocator = new (std::nothrow) NWMemAllocator(9, 1024);
        // Failure to allocate the allocator throws, but failure to make the pool returns false.
        if (!allocator)
            throw NWException("NW::StackMemPool::Create", "No enough memory.");
        m_pool = NWMemPool::Make(allocator, true);
        if (!m_pool) {
            delete allocator;
            return false;
        }
        return true;
    }
    NWMemPool* global = NWMemPool::Global();
    // A shared pool uses the global pool's allocator, not the second allocator that
    // NWMemPool::Create prefers.
    NWMemPool* pool = global ? NWMemPool::Make(global->Allocator(), false) : nullptr;
    if (!pool)
        throw NWException("NW::StackMemPool::Create", "Failed to create Memory Pool.");
    m_pool = pool;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Memory functions

void* NWMemCopy(void* destination, const void* source, std::size_t n) {
    // With n of 0 neither pointer is used, so both may be null.
    if (n)
        std::memcpy(destination, source, n);
    return destination;
}

void* NWMemSet(void* destination, int byte, std::size_t n) {
    if (n)
        std::memset(destination, byte, n);
    return destination;
}

void* NWMemZero(void* destination, std::size_t n) { return NWMemSet(destination, 0, n); }

// 1 plain, 2 MMX, 3 AMD 3DNow!, 4 SSE, 5 SSE2, from the processor's own feature bits. Cached: the
// answer cannot change while the process runs.
int NWCpuLevel() {
    static std::atomic<int> s_level{0};
    int level = s_level.load(std::memory_order_relaxed);
    // 0 means not yet computed. Concurrent first callers may each probe, but they store the same
    // value.
    if (level >= 1 && level <= 5)
        return level;
    level = 1;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    // Leaf 0 reports the highest basic leaf; leaf 1 is read only when it exists.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) && eax >= 1) {
        char vendor[13];
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        vendor[12] = 0;
        __get_cpuid(1, &eax, &ebx, &ecx, &edx);
        const unsigned family = (eax >> 8) & 0xF;
        const unsigned features = edx;
        // Bit 23 is MMX; without it the level stays 1.
        if (features & (1u << 23)) {
            level = 2;
            // For the vendor string compared here with family 6 or above, only the extended 3DNow!
            // bit is checked, so such processors report at most 3, never 4 or 5.
            if (std::strcmp(vendor, "AuthenticAMD") == 0 && family >= 6) {
                if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) && eax >= 0x80000001 &&
                    __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
                    level = (edx & (1u << 31)) ? 3 : 2;
            } else if (features & (1u << 26)) {
                // Bit 26 (SSE2) is checked before bit 25 (SSE), so the higher level wins.
                level = 5;
            } else if (features & (1u << 25)) {
                level = 4;
            }
        }
    }
#endif
    s_level.store(level, std::memory_order_relaxed);
    return level;
}

}  // namespace NW
