/*
 * Queues event records from any thread under m_lock and runs them on the JavaScript thread. Post
 * signals only when ready, with no signal pending and no drain running. Drain swaps the queue into
 * m_batch, runs each entry unlocked with Deliver and then Invoke, and loops until the queue stays
 * empty. Payload blocks are counted, and the whole pool is cleared when the count returns to zero.
 */
#include "src/EventFactory.h"

#include "NW/NWLogger.h"

namespace node {

EventFactory::EventFactory()
    : m_pending(0), m_ready(false), m_dispatching(0), m_payloadCount(0), m_stats{} {
    // Reserving 256 entries spares the first bursts any reallocation under the lock.
    m_queue.reserve(256);
    m_batch.reserve(256);
    NW::NWMemPool::Create(m_payload);
}

EventFactory::~EventFactory() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Records still queued are invoked without delivery, so their own cleanup still runs.
    for (ExchangeEntry& entry : m_queue)
        NW::NWEventRecord::Invoke(entry.record);
    m_queue.clear();
    m_payload.Clear();
    m_payloadCount = 0;
}

bool EventFactory::Post(const NW::NWEventRecord& record, IExchangeHandler* handler, bool ownsPayload) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push_back(ExchangeEntry{record, handler, ownsPayload ? 1u : 0u});
    ++m_stats.posted;
    if (m_ready && m_pending == 0 && m_dispatching == 0) {
        // m_pending is cleared at the start of Drain, which allows the next burst to signal again.
        m_pending = 1;
        ++m_stats.signals;
        Signal();
    }
    return true;
}

void* EventFactory::AllocPayload(std::size_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    void* block = m_payload.CAlloc(size);
    if (block)
        ++m_payloadCount;
    return block;
}

void EventFactory::DropPayload() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Single blocks are never freed; the pool is cleared only when the last outstanding block is
    // given back.
    if (m_payloadCount > 0 && --m_payloadCount == 0)
        m_payload.Clear();
}

uint32_t EventFactory::Drain() {
    uint32_t run = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    m_pending = 0;
    m_dispatching = 1;
    ++m_stats.drains;
    // "Queue empty" and "no longer dispatching" are decided under one lock: a record posted after the
    // last look either is taken by this loop or finds dispatching clear and signals.
    while (!m_queue.empty()) {
        // The swap reuses m_batch's capacity, and posts made during the run land in the emptied
        // m_queue for the next pass.
        m_batch.swap(m_queue);
        lock.unlock();
        uint32_t retired = 0;
        for (ExchangeEntry& entry : m_batch) {
            Deliver(entry);
            try {
                NW::NWEventRecord::Invoke(entry.record);
            } catch (...) {
                NW::NWLogError("EventQueue", __LINE__, "node::EventFactory::_EventProc", "Unexpected error occured!");
            }
            retired += entry.ownsPayload;
        }
        const uint32_t count = uint32_t(m_batch.size());
        run += count;
        lock.lock();
        m_batch.clear();
        m_stats.delivered += count;
        m_payloadCount -= retired;
        // With 3 blocks outstanding and 2 retired, 1 remains and nothing is cleared. A later pass
        // that retires it clears the pool.
        if (retired && m_payloadCount == 0)
            m_payload.Clear();
    }
    m_dispatching = 0;
    return run;
}

void EventFactory::SetReady(bool ready) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ready = ready;
}

EventFactory::Stats EventFactory::GetStats() {
    std::lock_guard<std::mutex> lock(m_lock);
    Stats stats = m_stats;
    stats.queued = uint32_t(m_queue.size());
    stats.payloadBlocks = m_payloadCount;
    return stats;
}

uint32_t EventFactory::GetQueuedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return uint32_t(m_queue.size());
}

}  // namespace node
