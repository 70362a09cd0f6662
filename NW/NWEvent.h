#pragma once
// Event records, queues and event factories. Any thread posts small fixed-size records to an active
// object (an event factory); the object's own task drains them later, in posting order and one at a
// time, so the object's state is touched by one thread at a time without a lock held across handlers.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "NW/NWMemPool.h"
#include "NW/NWTask.h"
#include "platform/Sync.h"

namespace NW {

struct NWEventRecord;
// Completion callback of a record.
typedef void (*NWEventCallback)(NWEventRecord* record);

// One event, copied by value into and out of queues. The arguments are pointer-sized so that a pointer
// fits in either.
struct NWEventRecord {
    static constexpr std::size_t kPayloadSize = 32;

    NWEventRecord() { Clear(); }
    NWEventRecord(uint32_t code, uintptr_t p1, uintptr_t p2, bool pooled, NWEventCallback callback) {
        Set(code, p1, p2, pooled, callback);
    }

    void Clear();
    // Sets every field and zeroes the payload.
    void Set(uint32_t code, uintptr_t p1, uintptr_t p2, bool pooled, NWEventCallback callback);

    // code is type << 16 | sub-type << 8.
    uint32_t Type() const { return code >> 16; }
    uint32_t SubType() const { return (code >> 8) & 0xFF; }
    template <class T>
    T* P1() const {
        return reinterpret_cast<T*>(p1);
    }
    template <class T>
    T* P2() const {
        return reinterpret_cast<T*>(p2);
    }

    // Runs the completion callback, if one is set and has not run yet: the callback is cleared before
    // it is called, so a record's callback runs exactly once however many paths end in Invoke.
    static bool Invoke(NWEventRecord& record);

    uint32_t code;
    uintptr_t p1;
    uintptr_t p2;
    uint8_t payload[kPayloadSize];  // inline bytes for small arguments
    uint32_t pooled;                // p1 points into the receiving factory's Alloc memory
    NWEventCallback callback;
};

// The queue: records by value in pooled nodes, with a cache of free nodes. Not locked: the owner locks.
class NWEventQueue {
public:
    static constexpr uint32_t kCacheLimit = 100;

    NWEventQueue();
    ~NWEventQueue();
    NWEventQueue(const NWEventQueue&) = delete;
    NWEventQueue& operator=(const NWEventQueue&) = delete;

    void Init();
    // Appends a copy of the record. False only when no memory can be had.
    bool PushBack(const NWEventRecord& record);
    // Copies the first record out and unlinks it; false when empty.
    bool PopFront(NWEventRecord* out);
    const NWEventRecord* Front() const;
    // Drops every queued record (their callbacks do not run).
    void RemoveAll();
    // Frees the cached nodes and clears the node memory; only when the queue is empty.
    void ReleaseCache();

    int32_t GetCount() const { return m_count; }
    uint32_t GetCachedCount() const { return m_freeCount; }
    // Node allocations made from the node memory since it was last cleared (for tests).
    uint32_t GetNodeAllocations() const { return m_nodeAllocs; }

    struct Node {
        NWEventRecord record;
        Node* next;
        Node* prev;
    };
    // Takes every queued record out at once, in order (linked through next, null-terminated), leaving
    // the queue empty. The nodes stay out of the queue until Recycle; ReleaseCache must not run
    // meanwhile. Null when the queue is empty.
    Node* TakeAll();
    // Gives the nodes of a taken chain back to the cache.
    void Recycle(Node* chain);

private:

    Node* TakeNode();
    void GiveNode(Node* node);

    int32_t m_count;
    Node m_head;
    Node m_tail;
    StackMemPool m_memory;
    // Nodes are carved from slabs of the node memory, each twice the last up to kMaxSlab nodes, so a
    // burst takes few pool allocations and a quiet queue little memory.
    static constexpr uint32_t kMinSlab = 8;
    static constexpr uint32_t kMaxSlab = 256;
    Node* m_slab;
    uint32_t m_slabLeft;
    Node* m_free;
    uint32_t m_freeCount;
    uint32_t m_cacheLimit;
    uint32_t m_nodeAllocs;
};

// What every active object answers to.
class NWEventDispatcher {
public:
    // Forwards to Post.
    virtual bool Dispatch(const NWEventRecord& record) { return Post(record); }
    // Builds a record with a zero payload and posts it.
    virtual bool PostEvent(uint32_t code, uintptr_t p1, uintptr_t p2, bool pooled, NWEventCallback callback);
    // The same, with up to 32 bytes copied into the payload.
    virtual bool PostEvent(uint32_t code, uintptr_t p1, uintptr_t p2, const void* payload, std::size_t size,
                           bool pooled, NWEventCallback callback);
    // Queues a copy; true.
    virtual bool Post(const NWEventRecord& record) = 0;
    // Handles one record; true when handled. May post to its own object.
    virtual bool OnEvent(NWEventRecord& record) = 0;
    virtual ~NWEventDispatcher() = default;
};

// An object whose records are drained in order by one task.
class NWEventFactory : public NWEventDispatcher {
public:
    NWEventFactory();
    ~NWEventFactory() override;
    NWEventFactory(const NWEventFactory&) = delete;
    NWEventFactory& operator=(const NWEventFactory&) = delete;

    // Takes a task on the manager (default quantum); its result (22 when the manager is shutting down).
    uint32_t Attach(NWTaskMgr* manager);
    // Unqueues the drain event and drops the task; queued records stay queued.
    void Detach();
    // The attached task, or null: sockets and timers send their completions to it.
    NWTask* GetTask();

    // n bytes of argument memory for a record posted with the pooled flag (p1 pointing to it); released
    // in bulk once every pooled record has been handled. Null when no memory can be had.
    void* Alloc(std::size_t n);

    using NWEventDispatcher::PostEvent;
    bool Post(const NWEventRecord& record) override;
    // Default: runs the record's callback, catching and logging anything it throws.
    bool OnEvent(NWEventRecord& record) override;

    // Drops every record not yet handled (front to back) and runs each one's callback once. Called
    // during a drain (from a handler or another thread) it also drops the rest of the batch the drain
    // holds; the record being handled finishes normally. Argument memory goes once no pooled record
    // still needs it.
    void Flush();

    // For tests and diagnostics, under the lock.
    int32_t GetQueuedCount();
    uint32_t GetPendingAllocs();
    bool IsScheduled();
    // Drain runs so far.
    uint64_t GetDrainCount();

protected:
    static void _EventProc(NWTask* task, NWTaskEvent* event);
    void Drain();

    plat::CriticalSection m_lock;

private:
    uint32_t m_scheduled;
    NWEventQueue m_queue;
    NWTaskEvent m_drainEvent;
    NWTask* m_task;
    uint32_t m_draining;
    // The next record of the batch the drain holds, not yet handled. The drain advances it with a
    // compare-exchange and Flush takes it (under the lock), so each record goes one way only. On a line
    // of its own (padded rather than aligned: subclasses may live in 16-byte pool slots), away from the
    // queue and the lock that posters write all the time.
    [[maybe_unused]] char m_cursorPadBefore[64];
    std::atomic<NWEventQueue::Node*> m_cursor;
    [[maybe_unused]] char m_cursorPadAfter[64];
    StackMemPool m_allocPool;
    uint32_t m_allocCount;
    uint64_t m_drains;
};

// Lets an application hang one word on an object. Any thread may read or write it at any time.
class NWUserData {
public:
    NWUserData() : m_userData(0) {}
    virtual ~NWUserData() { m_userData.exchange(0); }
    NWUserData(const NWUserData&) = delete;
    NWUserData& operator=(const NWUserData&) = delete;

    // Stores the word; returns the previous one.
    uintptr_t SetUserData(uintptr_t value) { return m_userData.exchange(value); }
    uintptr_t GetUserData() const { return m_userData.load(); }
    void* GetUserPointer() const { return reinterpret_cast<void*>(m_userData.load()); }

private:
    std::atomic<uintptr_t> m_userData;
};

}  // namespace NW
