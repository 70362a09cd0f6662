#include "bridge/EventFactory.h"

#include <new>
#include <vector>

#include "NW/NWLogger.h"

namespace node {

namespace {

// Nodes of every factory come from one process-wide free list that is never given back to the heap;
// each posting thread takes them a batch at a time into a cache of its own, so the shared list's lock is
// taken once per batch, and the draining thread gives them back once per drain.
constexpr uint32_t kNodeBatch = 64;

class NodePool {
public:
    static NodePool& Instance() {
        static NodePool* pool = new NodePool;  // never destroyed: threads may post while the process ends
        return *pool;
    }

    // Up to kNodeBatch nodes, linked by next; null when no memory can be had.
    ExchangeNode* TakeBatch() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_free) {
            ExchangeNode* slab = new (std::nothrow) ExchangeNode[kNodeBatch];
            if (!slab)
                return nullptr;
            for (uint32_t i = 0; i + 1 < kNodeBatch; ++i)
                slab[i].next = &slab[i + 1];
            slab[kNodeBatch - 1].next = nullptr;
            return slab;
        }
        ExchangeNode* first = m_free;
        ExchangeNode* last = first;
        for (uint32_t n = 1; n < kNodeBatch && last->next; ++n)
            last = last->next;
        m_free = last->next;
        last->next = nullptr;
        return first;
    }

    void Give(ExchangeNode* first, ExchangeNode* last) {
        if (!first)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        last->next = m_free;
        m_free = first;
    }

private:
    std::mutex m_lock;
    ExchangeNode* m_free = nullptr;
};

struct LocalNodes {
    ExchangeNode* free = nullptr;
    ~LocalNodes() {
        if (!free)
            return;
        ExchangeNode* last = free;
        while (last->next)
            last = last->next;
        NodePool::Instance().Give(free, last);
    }
};

thread_local LocalNodes t_nodes;

ExchangeNode* TakeNode() {
    if (!t_nodes.free)
        t_nodes.free = NodePool::Instance().TakeBatch();
    ExchangeNode* node = t_nodes.free;
    if (node)
        t_nodes.free = node->next;
    return node;
}

// The list as pushed is newest first: turned around, it is posting order.
ExchangeNode* Reverse(ExchangeNode* node) {
    ExchangeNode* previous = nullptr;
    while (node) {
        ExchangeNode* next = node->next;
        node->next = previous;
        previous = node;
        node = next;
    }
    return previous;
}

}  // namespace

EventFactory::EventFactory() {
    NW::NWMemPool::Create(m_payload);
}

EventFactory::~EventFactory() {
    SetReady(false);
    for (ExchangeNode* first : {m_taken.exchange(nullptr), Reverse(m_head.exchange(nullptr))}) {
        ExchangeNode* last = nullptr;
        for (ExchangeNode* node = first; node; node = node->next) {
            NW::NWEventRecord::Invoke(node->entry.record);
            last = node;
        }
        NodePool::Instance().Give(first, last);
    }
    std::lock_guard<std::mutex> lock(m_payloadLock);
    m_payload.Clear();
    m_payloadCount = 0;
}

bool EventFactory::Post(const NW::NWEventRecord& record, IExchangeHandler* handler, bool ownsPayload) {
    ExchangeNode* node = TakeNode();
    if (!node)
        return false;
    node->entry.record = record;
    node->entry.handler = handler;
    node->entry.ownsPayload = ownsPayload ? 1 : 0;
    ExchangeNode* head = m_head.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!m_head.compare_exchange_weak(head, node));
    if (m_busy.load() == 0)
        SignalIfIdle();
    return true;
}

void EventFactory::SignalIfIdle() {
    uint32_t idle = 0;
    if (!m_busy.compare_exchange_strong(idle, 1))
        return;
    SignalBusy();
}

void EventFactory::SignalBusy() {
    std::lock_guard<std::mutex> lock(m_signalLock);
    if (m_ready) {
        m_signals.fetch_add(1, std::memory_order_relaxed);
        Signal();
    } else {
        // No one to wake: the records wait, and SetReady signals for them.
        m_busy.store(0);
    }
}

void* EventFactory::AllocPayload(std::size_t size) {
    std::lock_guard<std::mutex> lock(m_payloadLock);
    void* block = m_payload.CAlloc(size);
    if (block)
        ++m_payloadCount;
    return block;
}

void EventFactory::DropPayload() {
    std::lock_guard<std::mutex> lock(m_payloadLock);
    if (m_payloadCount > 0 && --m_payloadCount == 0)
        m_payload.Clear();
}

uint32_t EventFactory::Drain() {
    m_drains.fetch_add(1, std::memory_order_relaxed);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + m_slice;
    ExchangeNode* first = m_taken.load(std::memory_order_relaxed);
    if (!first)
        first = Reverse(m_head.exchange(nullptr));
    uint32_t run = 0;
    uint32_t payloads = 0;
    ExchangeNode* last = nullptr;
    ExchangeNode* node = first;
    while (node) {
        // Published before the record runs: a handler may ask whether records wait.
        m_taken.store(node->next);
        Deliver(node->entry);
        try {
            NW::NWEventRecord::Invoke(node->entry.record);
        } catch (...) {
            NW::NWLogError("EventQueue", __LINE__, "node::EventFactory::_EventProc", "Unexpected error occured!");
        }
        payloads += node->entry.ownsPayload;
        ++run;
        last = node;
        node = node->next;
        if (node && Clock::now() >= deadline)
            break;
    }
    if (last) {
        last->next = nullptr;
        Retire(first, last, run, payloads);
    }
    if (!node) {
        // Idle again, then one more look: a record pushed before the state went idle was seen busy by its
        // poster, who did not signal, so it is signalled here; one pushed after signals itself.
        m_busy.store(0);
        if (m_head.load() == nullptr)
            return run;
        uint32_t idle = 0;
        if (!m_busy.compare_exchange_strong(idle, 1))
            return run;  // its poster signalled
    }
    // The rest waits for the next turn of the loop, which this drain asks for.
    SignalBusy();
    return run;
}

void EventFactory::Retire(ExchangeNode* first, ExchangeNode* last, uint32_t count, uint32_t payloads) {
    NodePool::Instance().Give(first, last);
    m_delivered.fetch_add(count, std::memory_order_relaxed);
    if (payloads) {
        std::lock_guard<std::mutex> lock(m_payloadLock);
        m_payloadCount = m_payloadCount > payloads ? m_payloadCount - payloads : 0;
        if (m_payloadCount == 0)
            m_payload.Clear();
    }
}

void EventFactory::SetReady(bool ready) {
    {
        std::lock_guard<std::mutex> lock(m_signalLock);
        m_ready = ready;
    }
    if (ready && HasQueued())
        SignalIfIdle();
}

EventFactory::Stats EventFactory::GetStats() {
    Stats stats{};
    stats.signals = m_signals.load();
    stats.drains = m_drains.load();
    stats.delivered = m_delivered.load();
    stats.queued = HasQueued() ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(m_payloadLock);
        stats.payloadBlocks = m_payloadCount;
    }
    return stats;
}

}  // namespace node
