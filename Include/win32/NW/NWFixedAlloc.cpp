#include "NW/NWFixedAlloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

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
      m_freeList(nullptr) {}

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

NWFixedAlloc::NWFixedAlloc(const char* name, std::size_t objectSize, uint32_t objectsPerBlock)
    : NWFixedAllocNoSync(objectSize, objectsPerBlock), m_count(0) {
    // Longer names are cut; no pool of the system comes near the limit.
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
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
    FreeAll();
}

void* NWFixedAlloc::Alloc() {
    plat::ScopedLock lock(m_lock);
    void* slot = Create();
    ++m_count;
    return slot;
}

void NWFixedAlloc::Free(void* slot) {
    if (!slot)
        return;
    plat::ScopedLock lock(m_lock);
    NWFixedAllocNoSync::Free(slot);
    --m_count;
}

uint64_t NWFixedAlloc::GetCount() {
    plat::ScopedLock lock(m_lock);
    return m_count;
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
