#include "bridge/EventFactory.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "NW/NWLogger.h"

namespace node {

namespace {

// Nodes of every factory come from one process-wide free list; each posting thread takes them a batch at
// a time into a cache of its own, so the shared list's lock is taken once per batch, and the draining
// thread gives them back once per drain. The list keeps at most kMaxFreeNodes: a burst of records (a
// command flood, media to JavaScript) gives the rest back to the heap as it is drained.
constexpr uint32_t kNodeBatch = 64;
constexpr uint32_t kMaxFreeNodes = 64 * kNodeBatch;

class NodePool {
public:
    static NodePool& Instance() {
        static NodePool* pool = new NodePool;  // never destroyed: threads may post while the process ends
        return *pool;
    }

    // Up to kNodeBatch nodes, linked by next; null when no memory can be had.
    ExchangeNode* TakeBatch() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_free) {
                ExchangeNode* first = m_free;
                ExchangeNode* last = first;
                uint32_t n = 1;
                for (; n < kNodeBatch && last->next; ++n)
                    last = last->next;
                m_free = last->next;
                m_freeCount -= n;
                last->next = nullptr;
                return first;
            }
        }
        // One at a time, so that each can go back to the heap on its own.
        ExchangeNode* first = nullptr;
        for (uint32_t i = 0; i < kNodeBatch; ++i) {
            auto* node = new (std::nothrow) ExchangeNode;
            if (!node)
                break;
            node->next = first;
            first = node;
        }
        return first;
    }

    // Takes back a null-terminated list of count nodes from first to last.
    void Give(ExchangeNode* first, ExchangeNode* last, uint32_t count) {
        if (!first)
            return;
        ExchangeNode* surplus = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            uint32_t room = kMaxFreeNodes - m_freeCount;
            if (count <= room) {
                // All kept: spliced in whole.
                last->next = m_free;
                m_free = first;
                m_freeCount += count;
            } else if (room > 0) {
                // The first `room` nodes are kept, the rest freed outside the lock.
                ExchangeNode* keepLast = first;
                uint32_t kept = 1;
                for (; kept < room && keepLast != last; ++kept)
                    keepLast = keepLast->next;
                surplus = keepLast->next;
                keepLast->next = m_free;
                m_free = first;
                m_freeCount += kept;
            } else {
                surplus = first;
            }
        }
        while (surplus) {
            ExchangeNode* next = surplus->next;
            delete surplus;
            surplus = next;
        }
    }

    uint32_t FreeCount() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_freeCount;
    }

private:
    std::mutex m_lock;
    ExchangeNode* m_free = nullptr;
    uint32_t m_freeCount = 0;
};

struct LocalNodes {
    ExchangeNode* free = nullptr;
    ~LocalNodes() {
        if (!free)
            return;
        ExchangeNode* last = free;
        uint32_t count = 1;
        for (; last->next; ++count)
            last = last->next;
        NodePool::Instance().Give(free, last, count);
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

uint32_t EventFactory::CachedNodes() { return NodePool::Instance().FreeCount(); }

uint32_t EventFactory::MaxCachedNodes() { return kMaxFreeNodes; }

EventFactory::EventFactory() = default;

EventFactory::~EventFactory() {
    SetReady(false);
    for (ExchangeNode* first : {m_taken.exchange(nullptr), Reverse(m_head.exchange(nullptr))}) {
        ExchangeNode* last = nullptr;
        uint32_t count = 0;
        for (ExchangeNode* node = first; node; node = node->next, ++count) {
            NW::NWEventRecord::Invoke(node->entry.record);
            FreePayload(node->entry.payload);
            last = node;
        }
        NodePool::Instance().Give(first, last, count);
    }
}

bool EventFactory::Post(const NW::NWEventRecord& record, IExchangeHandler* handler, void* payload) {
    ExchangeNode* node = TakeNode();
    if (!node)
        return false;
    node->entry.record = record;
    node->entry.handler = handler;
    node->entry.payload = payload;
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
    void* block = std::calloc(1, size ? size : 1);
    if (block)
        m_payloadCount.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void EventFactory::DropPayload(void* block) { FreePayload(block); }

void EventFactory::FreePayload(void* block) {
    if (!block)
        return;
    std::free(block);
    m_payloadCount.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t EventFactory::Drain() {
    m_drains.fetch_add(1, std::memory_order_relaxed);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + m_slice;
    ExchangeNode* first = m_taken.load(std::memory_order_relaxed);
    if (!first)
        first = Reverse(m_head.exchange(nullptr));
    uint32_t run = 0;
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
        // Its block goes at once, whatever else waits: the next records may take its memory.
        FreePayload(node->entry.payload);
        node->entry.payload = nullptr;
        ++run;
        last = node;
        node = node->next;
        if (node && Clock::now() >= deadline)
            break;
    }
    if (last) {
        last->next = nullptr;
        Retire(first, last, run);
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

void EventFactory::Retire(ExchangeNode* first, ExchangeNode* last, uint32_t count) {
    NodePool::Instance().Give(first, last, count);
    m_delivered.fetch_add(count, std::memory_order_relaxed);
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
    stats.payloadBlocks = m_payloadCount.load();
    return stats;
}

}  // namespace node
