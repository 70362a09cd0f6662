#pragma once
// The queue half of the bridge to the JavaScript thread: any thread posts event records with the binding
// object that is to receive them; the JavaScript thread drains them in posting order. Knows nothing of
// the host: the derived bridge says how to wake the JavaScript thread and how to run one record.
//
// Many worker threads post at once, so posting takes no lock: a record goes into a pooled node that is
// pushed on a list with one compare-and-swap; the JavaScript thread takes the whole list in one exchange
// and runs it oldest first. One state word makes the wake-up coalesce: a poster signals only when it
// moves the word from idle to busy, and the word stays busy until a drain finds the list empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

struct ExchangeNode {
    ExchangeEntry entry;
    ExchangeNode* next;
};

class EventFactory {
public:
    EventFactory();
    virtual ~EventFactory();
    EventFactory(const EventFactory&) = delete;
    EventFactory& operator=(const EventFactory&) = delete;

    // Queues a copy of the record for handler. The JavaScript thread is signalled only when the bridge is
    // ready, no signal is outstanding and no drain runs: one wake-up carries a whole burst. False only
    // when no memory can be had for the record.
    bool Post(const NW::NWEventRecord& record, IExchangeHandler* handler, bool ownsPayload);

    // size zero-filled bytes from the payload pool, counted until the record that carries them has been
    // run; null when no memory can be had.
    void* AllocPayload(std::size_t size);
    // Gives back the count of a block that will not be posted after all.
    void DropPayload();

    // Runs every queued record, including those posted while it runs, then returns the number run.
    // JavaScript thread only.
    uint32_t Drain();

    // Lets posts signal (signalling at once for records already waiting), or stops them: the host is
    // going away.
    void SetReady(bool ready);

    // True while records wait for a drain.
    bool HasQueued() const { return m_head.load() != nullptr; }

    // Diagnostics.
    struct Stats {
        uint64_t signals;
        uint64_t drains;
        uint64_t delivered;
        uint32_t queued;  // 1 while records wait, else 0
        uint32_t payloadBlocks;
    };
    Stats GetStats();
    // Free record nodes kept for later posts, shared by every factory, and the most that are kept.
    static uint32_t CachedNodes();
    static uint32_t MaxCachedNodes();

protected:
    // Wakes the JavaScript thread; at most once per drain, never while the host is going away.
    virtual void Signal() = 0;
    // Runs one record's handler; must not throw.
    virtual void Deliver(ExchangeEntry& entry) = 0;

private:
    // Moves the state word from idle to busy and, when this call did it, signals.
    void SignalIfIdle();

    // Apart, so that posters reading the state word do not wait on the line their pushes keep moving.
    alignas(64) std::atomic<ExchangeNode*> m_head{nullptr};  // newest first
    alignas(64) std::atomic<uint32_t> m_busy{0};             // 1 while a signal is outstanding or a drain runs
    alignas(64) std::mutex m_signalLock;                      // orders signals against the host going away
    bool m_ready = false;
    std::atomic<uint64_t> m_signals{0};
    std::atomic<uint64_t> m_drains{0};
    std::atomic<uint64_t> m_delivered{0};

    std::mutex m_payloadLock;
    NW::StackMemPool m_payload;
    uint32_t m_payloadCount = 0;
};

}  // namespace node
