#include "NW/NWEvent.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace NW {

// The record is copied by value through every queue: its layout is part of what posters rely on.
static_assert(std::is_standard_layout_v<NWEventRecord>, "event record must stay a plain record");
static_assert(offsetof(NWEventRecord, code) == 0, "event record layout");
static_assert(sizeof(NWEventRecord::p1) == sizeof(void*) && sizeof(NWEventRecord::p2) == sizeof(void*),
              "event arguments must hold a pointer");
static_assert(sizeof(NWEventRecord::callback) == sizeof(void*), "event record layout");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(offsetof(NWEventRecord, p1) == 8 && offsetof(NWEventRecord, p2) == 16 &&
                  offsetof(NWEventRecord, payload) == 24 && offsetof(NWEventRecord, pooled) == 56 &&
                  offsetof(NWEventRecord, callback) == 64 && sizeof(NWEventRecord) == 72,
              "64-bit event record: 72 bytes with pointer-sized arguments");
#else
static_assert(sizeof(NWEventRecord) == 52, "32-bit event record: 52 bytes");
#endif

// ---- NWEventRecord ----

void NWEventRecord::Clear() {
    code = 0;
    p1 = 0;
    p2 = 0;
    std::memset(payload, 0, sizeof payload);
    pooled = 0;
    callback = nullptr;
}

void NWEventRecord::Set(uint32_t code_, uintptr_t p1_, uintptr_t p2_, bool pooled_, NWEventCallback callback_) {
    code = code_;
    p1 = p1_;
    p2 = p2_;
    std::memset(payload, 0, sizeof payload);
    pooled = pooled_ ? 1 : 0;
    callback = callback_;
}

bool NWEventRecord::Invoke(NWEventRecord& record) {
    NWEventCallback callback = record.callback;
    if (callback) {
        // Cleared first: whichever path gets here second finds nothing left to run.
        record.callback = nullptr;
        callback(&record);
    }
    return true;
}

// ---- NWEventQueue ----

NWEventQueue::NWEventQueue() : m_slab(nullptr), m_slabLeft(0), m_free(nullptr), m_freeCount(0), m_cacheLimit(kCacheLimit), m_nodeAllocs(0) {
    Init();
    NWMemPool::Create(m_memory);
}

NWEventQueue::~NWEventQueue() {
    RemoveAll();
    ReleaseCache();
}

void NWEventQueue::Init() {
    m_head.next = &m_tail;
    m_head.prev = nullptr;
    m_tail.prev = &m_head;
    m_tail.next = nullptr;
    m_count = 0;
    m_cacheLimit = kCacheLimit;
}

NWEventQueue::Node* NWEventQueue::TakeNode() {
    if (Node* node = m_free) {
        m_free = node->next;
        --m_freeCount;
        return node;
    }
    if (m_slabLeft == 0) {
        uint32_t nodes = m_nodeAllocs < kMinSlab ? kMinSlab : (m_nodeAllocs < kMaxSlab ? m_nodeAllocs : kMaxSlab);
        m_slab = static_cast<Node*>(m_memory.Alloc(nodes * sizeof(Node)));
        if (!m_slab)
            return nullptr;
        m_slabLeft = nodes;
    }
    --m_slabLeft;
    ++m_nodeAllocs;
    return m_slab++;
}

void NWEventQueue::GiveNode(Node* node) {
    // Beyond the cache limit the node stays in the node memory until the queue empties.
    if (m_freeCount >= m_cacheLimit)
        return;
    node->next = m_free;
    m_free = node;
    ++m_freeCount;
}

bool NWEventQueue::PushBack(const NWEventRecord& record) {
    Node* node = TakeNode();
    if (!node)
        return false;
    node->record = record;
    node->next = &m_tail;
    node->prev = m_tail.prev;
    m_tail.prev->next = node;
    m_tail.prev = node;
    ++m_count;
    return true;
}

bool NWEventQueue::PopFront(NWEventRecord* out) {
    if (m_count <= 0)
        return false;
    Node* node = m_head.next;
    *out = node->record;
    m_head.next = node->next;
    node->next->prev = &m_head;
    --m_count;
    GiveNode(node);
    return true;
}

NWEventQueue::Node* NWEventQueue::TakeAll() {
    if (m_count <= 0)
        return nullptr;
    Node* first = m_head.next;
    m_tail.prev->next = nullptr;
    m_head.next = &m_tail;
    m_tail.prev = &m_head;
    m_count = 0;
    return first;
}

void NWEventQueue::Recycle(Node* chain) {
    // Nodes beyond the cache limit simply stay in the node memory until the queue empties.
    while (chain && m_freeCount < m_cacheLimit) {
        Node* next = chain->next;
        GiveNode(chain);
        chain = next;
    }
}

const NWEventRecord* NWEventQueue::Front() const { return m_count > 0 ? &m_head.next->record : nullptr; }

void NWEventQueue::RemoveAll() {
    m_head.next = &m_tail;
    m_tail.prev = &m_head;
    m_count = 0;
    ReleaseCache();
}

void NWEventQueue::ReleaseCache() {
    if (m_count != 0)
        return;
    m_free = nullptr;
    m_freeCount = 0;
    m_nodeAllocs = 0;
    m_slab = nullptr;
    m_slabLeft = 0;
    m_memory.Clear();
}

// ---- NWEventDispatcher ----

bool NWEventDispatcher::PostEvent(uint32_t code, uintptr_t p1, uintptr_t p2, bool pooled, NWEventCallback callback) {
    return Post(NWEventRecord(code, p1, p2, pooled, callback));
}

bool NWEventDispatcher::PostEvent(uint32_t code, uintptr_t p1, uintptr_t p2, const void* payload, std::size_t size,
                                  bool pooled, NWEventCallback callback) {
    NWEventRecord record(code, p1, p2, pooled, callback);
    if (payload)
        std::memcpy(record.payload, payload, size < sizeof record.payload ? size : sizeof record.payload);
    return Post(record);
}

// ---- NWEventFactory ----

NWEventFactory::NWEventFactory()
    : m_scheduled(0), m_drainEvent(this, NW_TASKEVENT_FACTORY_DRAIN, &NWEventFactory::_EventProc, this),
      m_task(nullptr), m_draining(0), m_cursor(nullptr), m_allocCount(0), m_drains(0) {
    // The drain event lives in the factory: nothing but the factory may ever free it.
    m_drainEvent.attributes |= NWTaskEvent::kEmbedded | NWTaskEvent::kNotPurgeable;
    NWMemPool::Create(m_allocPool);
}

NWEventFactory::~NWEventFactory() {
    plat::ScopedLock lock(m_lock);
    m_queue.RemoveAll();
    if (m_task) {
        m_task->Cancel(&m_drainEvent);
        NWTask::Detach(&m_task);
    }
}

uint32_t NWEventFactory::Attach(NWTaskMgr* manager) {
    plat::ScopedLock lock(m_lock);
    NWTask* task;
    try {
        task = new NWTask;
    } catch (...) {
        return NW_R_NOMEMORY;
    }
    uint32_t result = task->Create(manager, 0);
    if (result != 0) {
        delete task;
        return result;
    }
    if (m_task) {
        if (m_task->Cancel(&m_drainEvent))
            m_scheduled = 0;
        NWTask::Detach(&m_task);
    }
    // A drain still in flight on a previous task keeps the scheduled flag and serves the queue there,
    // so two drains never run at once.
    m_task = task;
    return 0;
}

void NWEventFactory::Detach() {
    plat::ScopedLock lock(m_lock);
    if (!m_task)
        return;
    // A drain already taken by a worker finishes on its own; one still queued is withdrawn, so the
    // next Attach and Post schedule afresh.
    if (m_task->Cancel(&m_drainEvent))
        m_scheduled = 0;
    NWTask::Detach(&m_task);
}

NWTask* NWEventFactory::GetTask() {
    plat::ScopedLock lock(m_lock);
    return m_task;
}

void* NWEventFactory::Alloc(std::size_t n) {
    plat::ScopedLock lock(m_lock);
    void* block = m_allocPool.Alloc(n);
    if (block)
        ++m_allocCount;
    return block;
}

bool NWEventFactory::Post(const NWEventRecord& record) {
    NWTask* task = nullptr;
    {
        plat::ScopedLock lock(m_lock);
        if (!m_queue.PushBack(record))
            return false;
        if (m_task && m_queue.GetCount() > 0 && m_scheduled == 0 && m_draining == 0) {
            m_scheduled = 1;
            // A reference of our own keeps the task alive should the factory detach before the send.
            m_task->Attach(&task);
        }
    }
    if (task) {
        // Sent outside the factory lock: waking a worker is the slowest step of a post, and every other
        // poster would queue behind it.
        NWTaskEvent* drain = &m_drainEvent;
        task->SendAndDetach(&drain);
    }
    return true;
}

bool NWEventFactory::OnEvent(NWEventRecord& record) {
    try {
        NWEventRecord::Invoke(record);
    } catch (...) {
        NWLogError("NWEventQueue", __LINE__, "NW::NWEventFactory::_EventProc", "Unexpected error occured!");
        return false;
    }
    return true;
}

void NWEventFactory::Flush() {
    // Copies are taken under the lock and completed outside it: a callback may post again or take
    // locks of its own. The drain's nodes are only read, never freed or relinked here.
    std::vector<NWEventRecord> dropped;
    bool draining;
    {
        plat::ScopedLock lock(m_lock);
        draining = m_draining != 0;
        for (NWEventQueue::Node* node = m_cursor.exchange(nullptr, std::memory_order_acq_rel); node;
             node = node->next)
            dropped.push_back(node->record);
        NWEventQueue::Node* queued = m_queue.TakeAll();
        for (NWEventQueue::Node* node = queued; node; node = node->next)
            dropped.push_back(node->record);
        m_queue.Recycle(queued);
        if (!draining)
            m_queue.ReleaseCache();
    }
    uint32_t pooled = 0;
    for (NWEventRecord& record : dropped) {
        pooled += record.pooled ? 1 : 0;
        try {
            NWEventRecord::Invoke(record);
        } catch (...) {
            NWLogError("NWEventQueue", __LINE__, "NW::NWEventFactory::Flush", "Unexpected error occured!");
        }
    }
    plat::ScopedLock lock(m_lock);
    if (!m_draining) {
        m_allocPool.Clear();
        m_allocCount = 0;
    } else if (pooled > 0) {
        // The record being handled may still use its argument memory: only the dropped ones let go.
        m_allocCount = m_allocCount > pooled ? m_allocCount - pooled : 0;
        if (m_allocCount == 0)
            m_allocPool.Clear();
    }
}

int32_t NWEventFactory::GetQueuedCount() {
    plat::ScopedLock lock(m_lock);
    return m_queue.GetCount();
}

uint32_t NWEventFactory::GetPendingAllocs() {
    plat::ScopedLock lock(m_lock);
    return m_allocCount;
}

bool NWEventFactory::IsScheduled() {
    plat::ScopedLock lock(m_lock);
    return m_scheduled != 0;
}

uint64_t NWEventFactory::GetDrainCount() {
    plat::ScopedLock lock(m_lock);
    return m_drains;
}

void NWEventFactory::_EventProc(NWTask*, NWTaskEvent* event) { static_cast<NWEventFactory*>(event->argument)->Drain(); }

void NWEventFactory::Drain() {
    m_lock.Enter();
    if (m_scheduled > 0)
        --m_scheduled;
    m_draining = 1;
    ++m_drains;
    // Records are taken a whole queue at a time, so the lock is taken once per batch rather than twice
    // per record; records posted meanwhile form the next batch of this same drain.
    while (NWEventQueue::Node* batch = m_queue.TakeAll()) {
        m_cursor.store(batch, std::memory_order_release);
        m_lock.Leave();
        for (;;) {
            NWEventQueue::Node* node = m_cursor.load(std::memory_order_acquire);
            // A Flush meanwhile took the rest of the batch: those records are its to complete.
            if (!node || !m_cursor.compare_exchange_strong(node, node->next, std::memory_order_acq_rel))
                break;
            NWEventRecord& record = node->record;
            try {
                OnEvent(record);
            } catch (...) {
                // Nothing may escape into the worker's loop.
                NWLogError("NWEventQueue", __LINE__, "NW::NWEventFactory::_EventProc", "Unexpected error occured!");
            }
            // Handlers that consumed the callback (Invoke) cleared it; otherwise it completes here, once.
            if (record.callback) {
                try {
                    NWEventRecord::Invoke(record);
                } catch (...) {
                    NWLogError("NWEventQueue", __LINE__, "NW::NWEventFactory::_EventProc",
                               "Unexpected error occured!");
                }
            }
            if (record.pooled) {
                // All argument memory of the factory goes at once, after the last pooled record.
                plat::ScopedLock lock(m_lock);
                if (m_allocCount > 0 && --m_allocCount == 0)
                    m_allocPool.Clear();
            }
        }
        m_lock.Enter();
        m_cursor.store(nullptr, std::memory_order_relaxed);
        m_queue.Recycle(batch);
    }
    // A drained queue holds no memory.
    m_queue.ReleaseCache();
    m_draining = 0;
    m_lock.Leave();
}

}  // namespace NW
