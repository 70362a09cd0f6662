#pragma once
// The queue half of the bridge to the JavaScript thread: any thread posts event records with the binding
// object that is to receive them; the JavaScript thread drains them in posting order. Knows nothing of
// the host: the derived bridge says how to wake the JavaScript thread and how to run one record.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "NW/NWEvent.h"
#include "NW/NWMemPool.h"

namespace node {

class IExchangeHandler;

// One queued record: the record itself, its receiver, and whether it owns a block of the payload pool
// (the record's own `pooled` word belongs to the event factories of the base library).
struct ExchangeEntry {
    NW::NWEventRecord record;
    IExchangeHandler* handler;
    uint32_t ownsPayload;
};

class EventFactory {
public:
    EventFactory();
    virtual ~EventFactory();
    EventFactory(const EventFactory&) = delete;
    EventFactory& operator=(const EventFactory&) = delete;

    // Queues a copy of the record for handler. The JavaScript thread is signalled only when the bridge is
    // ready, no signal is outstanding and no drain runs: one wake-up carries a whole burst.
    bool Post(const NW::NWEventRecord& record, IExchangeHandler* handler, bool ownsPayload);

    // size zero-filled bytes from the payload pool, counted until the record that carries them has been
    // run; null when no memory can be had.
    void* AllocPayload(std::size_t size);
    // Gives back the count of a block that will not be posted after all.
    void DropPayload();

    // Runs every queued record, including those posted while it runs, then returns the number run.
    // JavaScript thread only.
    uint32_t Drain();

    // Lets Post signal (or stops it: the host is going away).
    void SetReady(bool ready);

    // Diagnostics, read under the lock.
    struct Stats {
        uint64_t posted;
        uint64_t signals;
        uint64_t drains;
        uint64_t delivered;
        uint32_t queued;
        uint32_t payloadBlocks;
    };
    Stats GetStats();
    uint32_t GetQueuedCount();

protected:
    // Wakes the JavaScript thread; called with the lock held, at most once per drain.
    virtual void Signal() = 0;
    // Runs one record's handler; must not throw.
    virtual void Deliver(ExchangeEntry& entry) = 0;

    std::mutex m_lock;

private:
    uint32_t m_pending;      // 1 while a signal is outstanding
    bool m_ready;
    uint32_t m_dispatching;  // 1 while the JavaScript thread drains
    std::vector<ExchangeEntry> m_queue;
    std::vector<ExchangeEntry> m_batch;  // the records being run; capacity kept between drains
    NW::StackMemPool m_payload;
    uint32_t m_payloadCount;
    Stats m_stats;
};

}  // namespace node
