#pragma once
// The queue half of the bridge to the JavaScript thread: any thread posts event records with the binding
// object that is to receive them; the JavaScript thread drains them in posting order. Knows nothing of
// the host: the derived bridge says how to wake the JavaScript thread and how to run one record.
//
// Many worker threads post at once, so posting takes no lock: a record goes into a pooled node that is
// pushed on a list with one compare-and-swap; the JavaScript thread takes the whole list in one exchange
// and runs it oldest first. One state word makes the wake-up coalesce: a poster signals only when it
// moves the word from idle to busy, and the word stays busy until a drain finds the list empty.
//
// A drain is one turn of the host's loop: it runs at most what was queued when it began, and stops early
// once its time slice is used, leaving the rest (in order) to a turn it signals itself. Records that come
// faster than JavaScript takes them thus never keep timers and I/O of the loop from running.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "NW/NWEvent.h"

namespace node {

class IExchangeHandler;

// One queued record: the record itself, its receiver, and the payload block it carries, if any (the
// record's own `pooled` word belongs to the event factories of the base library).
struct ExchangeEntry {
    NW::NWEventRecord record;
    IExchangeHandler* handler;
    void* payload;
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

    // Queues a copy of the record for handler, with the block from AllocPayload it carries (freed once the
    // record has run). The JavaScript thread is signalled only when the bridge is ready, no signal is
    // outstanding and no drain runs: one wake-up carries a whole burst. False only when no memory can be
    // had for the record (the block is still the caller's then).
    bool Post(const NW::NWEventRecord& record, IExchangeHandler* handler, void* payload = nullptr);

    // size zero-filled bytes for a record's payload, counted until the record that carries them has been
    // run; null when no memory can be had. Each block is freed on its own as its record is run, so
    // records that keep coming while others wait hold no more than those waiting.
    void* AllocPayload(std::size_t size);
    // Frees a block that will not be posted after all.
    void DropPayload(void* block);

    // Runs the records queued when it began, oldest first, until they are done or the time slice is used
    // (one record at least), and returns the number run. What is left, and what was posted meanwhile, is
    // signalled for the next drain. JavaScript thread only.
    uint32_t Drain();
    // How long one drain may run records; JavaScript thread only.
    static constexpr std::chrono::milliseconds kDefaultSlice{20};
    void SetTimeSlice(std::chrono::nanoseconds slice) { m_slice = slice; }
    std::chrono::nanoseconds GetTimeSlice() const { return m_slice; }

    // Lets posts signal (signalling at once for records already waiting), or stops them: the host is
    // going away.
    void SetReady(bool ready);

    // True while records wait for a drain.
    bool HasQueued() const { return m_head.load() != nullptr || m_taken.load() != nullptr; }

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
    // With the state word busy: signals, or goes idle when there is no one to wake.
    void SignalBusy();
    // Returns the nodes from first to last (their records run) to the pool.
    void Retire(ExchangeNode* first, ExchangeNode* last, uint32_t count);
    // Frees a block of a record that has run or never will.
    void FreePayload(void* block);

    // Apart, so that posters reading the state word do not wait on the line their pushes keep moving.
    alignas(64) std::atomic<ExchangeNode*> m_head{nullptr};  // newest first
    alignas(64) std::atomic<uint32_t> m_busy{0};             // 1 while a signal is outstanding or a drain runs
    alignas(64) std::mutex m_signalLock;                      // orders signals against the host going away
    bool m_ready = false;
    // Taken off the list by a drain and not yet run, oldest first: the next drain starts here. Written by
    // the draining thread only.
    std::atomic<ExchangeNode*> m_taken{nullptr};
    std::chrono::nanoseconds m_slice{kDefaultSlice};
    std::atomic<uint64_t> m_signals{0};
    std::atomic<uint64_t> m_drains{0};
    std::atomic<uint64_t> m_delivered{0};

    std::atomic<uint32_t> m_payloadCount{0};
};

}  // namespace node
