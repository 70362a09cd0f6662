#include "media/PacketHolder.h"

#include <mutex>
#include <new>

#include "platform/Time.h"
#include "NW/NWThread.h"


namespace RTMP {

namespace {

// Holder slots move between threads in chains of kBatch: the publisher's thread allocates, each
// subscriber's task frees. Each thread keeps up to two chains' worth of free slots; a thread with too
// many hands a whole chain to the depot, and a thread with none takes one, so the depot's lock is taken
// once per kBatch holders rather than once per holder. The depot keeps at most kDepotChains chains (the
// rest go back to the pool), a thread's slots go back once it runs out of work, and a release of free
// memory empties the depot: after a burst the pool can give its blocks back.
constexpr uint32_t kBatch = 128;
constexpr uint32_t kDepotChains = 32;

struct Slot {
    Slot* next;       // next free slot of the chain
    Slot* nextChain;  // next chain in the depot (first slot of a chain only)
};

void FreeChain(Slot* slot) {
    while (slot) {
        Slot* next = slot->next;
        PPacketHolder::FixedAlloc().Free(slot);
        slot = next;
    }
}

struct Depot {
    std::mutex lock;
    Slot* chains = nullptr;
    uint32_t count = 0;

    void Put(Slot* chain) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (count < kDepotChains) {
                chain->nextChain = chains;
                chains = chain;
                ++count;
                return;
            }
        }
        FreeChain(chain);
    }

    static void Empty();
};

Depot& TheDepot() {
    static Depot* s_depot = [] {
        NW::NWAddMemoryReleaser(&Depot::Empty);
        return new Depot;
    }();
    return *s_depot;
}

void Depot::Empty() {
    Depot& depot = TheDepot();
    Slot* chains;
    {
        std::lock_guard<std::mutex> guard(depot.lock);
        chains = depot.chains;
        depot.chains = nullptr;
        depot.count = 0;
    }
    while (chains) {
        Slot* next = chains->nextChain;
        FreeChain(chains);
        chains = next;
    }
}

// Set once a thread's cache is gone: holders freed later in that thread's exit go straight to the pool.
thread_local bool t_cacheGone = false;

struct ThreadCache {
    Slot* head = nullptr;
    uint32_t count = 0;
    void GiveBack() {
        FreeChain(head);
        head = nullptr;
        count = 0;
    }
    ~ThreadCache() {
        t_cacheGone = true;
        GiveBack();
    }
};

thread_local ThreadCache t_cache;

// What this thread holds back (cached slots, releases not yet applied) goes once it runs out of work.
thread_local bool t_idleArmed = false;
void OnIdle();

inline void ArmIdle() {
    if (!t_idleArmed) {
        t_idleArmed = true;
        NW::NWIdleWork::Arm(&OnIdle);
    }
}

void* TakeSlot() {
    if (t_cacheGone)
        return PPacketHolder::FixedAlloc().Alloc();
    ThreadCache& cache = t_cache;
    if (cache.head == nullptr) {
        Depot& depot = TheDepot();
        std::lock_guard<std::mutex> lock(depot.lock);
        if (depot.chains) {
            cache.head = depot.chains;
            depot.chains = depot.chains->nextChain;
            --depot.count;
            cache.count = kBatch;
            ArmIdle();
        }
    }
    if (cache.head) {
        Slot* slot = cache.head;
        cache.head = slot->next;
        --cache.count;
        return slot;
    }
    return PPacketHolder::FixedAlloc().Alloc();
}

void GiveSlot(void* p) {
    if (t_cacheGone) {
        PPacketHolder::FixedAlloc().Free(p);
        return;
    }
    ThreadCache& cache = t_cache;
    Slot* slot = static_cast<Slot*>(p);
    slot->next = cache.head;
    cache.head = slot;
    ArmIdle();
    if (++cache.count < 2 * kBatch)
        return;
    // Hand the first kBatch slots over as one chain.
    Slot* last = cache.head;
    for (uint32_t i = 1; i < kBatch; ++i)
        last = last->next;
    Slot* chain = cache.head;
    cache.head = last->next;
    last->next = nullptr;
    cache.count -= kBatch;
    TheDepot().Put(chain);
}

// Releases of the packets this thread has lately let go of, not yet applied to their counts. A task that
// takes batches of several packets for one subscriber after another releases the same packets in turn:
// with room for one, each turn would flush it, and each flush is an atomic operation on a line that
// every task of the stream writes. The entries are picked by the packet's address, so finding one costs
// the same whatever their number.
struct DeferredRelease {
    static constexpr int kBits = 5;
    static constexpr int kEntries = 1 << kBits;
    PPacketWrapper* wrappers[kEntries] = {};
    int32_t counts[kEntries] = {};
    ~DeferredRelease();
    static int Index(const PPacketWrapper* wrapper) {
        return int((uint64_t(reinterpret_cast<uintptr_t>(wrapper)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    }
    void Add(PPacketWrapper* wrapper) {
        const int i = Index(wrapper);
        if (wrappers[i] == wrapper) {
            ++counts[i];
            return;
        }
        FlushEntry(i);
        wrappers[i] = wrapper;
        counts[i] = 1;
        ArmIdle();
    }
    void FlushEntry(int i) {
        PPacketWrapper* held = wrappers[i];
        int32_t n = counts[i];
        wrappers[i] = nullptr;
        counts[i] = 0;
        if (held)
            held->ReleaseRefs(n);
    }
    void Flush() {
        for (int i = 0; i < kEntries; ++i)
            FlushEntry(i);
    }
};

thread_local bool t_deferredGone = false;
thread_local DeferredRelease t_deferred;

DeferredRelease::~DeferredRelease() {
    t_deferredGone = true;
    Flush();
}

void OnIdle() {
    t_idleArmed = false;
    // The releases first: the packets they free may free holders of their own.
    if (!t_deferredGone)
        t_deferred.Flush();
    if (!t_cacheGone)
        t_cache.GiveBack();
}

}  // namespace

void PPacketHolder::ReleaseDeferred(PPacketWrapper* wrapper) {
    if (t_deferredGone) {
        wrapper->Release();
        return;
    }
    t_deferred.Add(wrapper);
}

namespace {

std::atomic<uint64_t (*)()> s_hubClock{nullptr};

}  // namespace

uint64_t HubClockMs() {
    uint64_t (*clock)() = s_hubClock.load(std::memory_order_relaxed);
    return clock ? clock() : plat::MonotonicMs();
}

void SetHubClock(uint64_t (*clock)()) {
    s_hubClock.store(clock);
}

PPacketWrapper::PPacketWrapper(const PPacket& packet) : m_packet(packet), m_arrival(HubClockMs()), m_refs(1) {
    // Locate the read cursor now, while the copy is still private: later Peeks then write nothing, so
    // every subscriber's task can read the packet at once without a lock.
    uint8_t first;
    m_packet.payload.Peek(&first, 1);
}

PPacketWrapper* PPacketWrapper::Create(const PPacket& packet) {
    try {
        return new PPacketWrapper(packet);
    } catch (...) {
        return nullptr;
    }
}

NW::NWFixedAlloc& PPacketHolder::FixedAlloc() {
    static NW::NWFixedAlloc* s_pool = new NW::NWFixedAlloc("PPacketHolder", sizeof(PPacketHolder), 32);
    return *s_pool;
}

static_assert(sizeof(PPacketHolder) >= sizeof(Slot), "a free holder slot holds two links");

void* PPacketHolder::operator new(std::size_t size) {
    if (size != sizeof(PPacketHolder))
        return ::operator new(size);
    return TakeSlot();
}

void* PPacketHolder::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void PPacketHolder::operator delete(void* slot, std::size_t size) noexcept {
    if (slot == nullptr)
        return;
    if (size != sizeof(PPacketHolder)) {
        ::operator delete(slot);
        return;
    }
    GiveSlot(slot);
}

void PPacketHolder::operator delete(void* slot, const std::nothrow_t&) noexcept {
    operator delete(slot, sizeof(PPacketHolder));
}

PPacketHolder* PPacketHolder::Adopt(PPacketWrapper* wrapper) noexcept {
    void* slot;
    try {
        slot = TakeSlot();
    } catch (...) {
        return nullptr;
    }
    return ::new (slot) PPacketHolder(wrapper, AdoptTag());
}

}  // namespace RTMP
