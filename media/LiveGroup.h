#pragma once
// Live delivery. A pipe hands each packet once to each of its groups (one counted reference, one wake-up
// per batch); the group's own task walks its subscribers in one pass and hands the packet to each. A
// stream's delivery so spreads over as many tasks as there are groups, and the publisher's cost per
// packet is per group, not per subscriber. Every packet a subscriber gets comes this way.
//
// A subscriber is placed in a group when its pipe adds it; what the pipe sends to it alone (its start,
// a resend) goes through the group's queue from then on. It becomes a member, and gets what the pipe
// hands the whole group, when it starts (a keyframe, or audio of a stream without video): its join sits
// in the queue's one order, followed by its start packets, so that it gets every packet queued after it
// and none queued before it.
//
// Locks: the pipe's lock, then a group's walk lock, then its queue lock or a subscriber's inbox lock.
// The walk lock is held while a batch is walked; the queue lock only to append or take a batch.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "NW/NWNodeList.h"

namespace NW {
class NWTaskMgr;
class NWTask;
class NWTimerMgr;
class NWTimer;
}  // namespace NW

namespace RTMP {

class LiveGroup;
class PPacketWrapper;
class Subscriber;

// Runs the work of groups. Each group belongs to one slot (one task of the executor); the executor runs
// a posted group's Run there and, every kGatherMs, the Sweep of every group registered on the slot.
class LiveExecutor {
public:
    virtual ~LiveExecutor() = default;
    // At least 1; a pipe makes up to this many groups.
    virtual uint32_t GetSlotCount() = 0;
    // Runs group->Run() soon on the slot's task, then group->Release(). Posted at most once until that Run
    // has begun, so an executor may link the group through group->nextPosted. Called under a pipe's lock.
    virtual void Post(uint32_t slot, LiveGroup* group) = 0;
    // Registers a group for the slot's gather sweeps; after RemoveTicked returns no Sweep of it runs or
    // will. Called under a pipe's lock.
    virtual void AddTicked(uint32_t slot, LiveGroup* group) = 0;
    virtual void RemoveTicked(uint32_t slot, LiveGroup* group) = 0;
};

class LiveGroup {
public:
    // Item flags.
    enum : uint32_t { kVideo = 1, kKeyframe = 2 };

    LiveGroup(LiveExecutor* executor, uint32_t slot);
    LiveGroup(const LiveGroup&) = delete;
    LiveGroup& operator=(const LiveGroup&) = delete;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Queues one reference of the wrapper for every member (target null) or for one member (target);
    // codecFlags start a member's video on a keyframe. Posts the group when it is not yet posted.
    void Push(PPacketWrapper* wrapper, uint32_t kind, uint32_t flags, uint32_t codecFlags, Subscriber* target);
    // Queues the subscriber's join: it becomes a member when the walk reaches it.
    void PushJoin(Subscriber* subscriber);
    // Walks what is queued (on the executor's task).
    void Run();
    // Wakes the members whose inboxes gather media (on the executor's task, every kGatherMs).
    void Sweep();
    // The pipe's side, under the pipe's lock: walks what is queued now, on the caller's thread, and wakes
    // the gathered media, so that what follows (a stop, a restart) comes after every packet handed out.
    // With detachTo, the members then leave the group for that list.
    void Flush(NW::TNodeList<Subscriber>* detachTo);
    // A start walked by the thread that makes it, under the pipe's lock: BeginHeld answers true when
    // nothing is queued or posted, and then the pushes up to RunHeld only queue; RunHeld walks them here
    // unless a walk is under way (then the group is posted as usual). Saves a hand-off to the executor
    // for a join and its cached packets, which concern that one subscriber alone.
    bool BeginHeld();
    void RunHeld();
    // Calls each member's sink OnPublisherGone (after Flush).
    void NotifyGone();
    // The subscriber leaves: its pending join and start packets go; on return no walk touches it.
    void Remove(Subscriber* subscriber);

    LiveExecutor* GetExecutor() const { return m_executor; }
    uint32_t GetSlot() const { return m_slot; }
    // Subscribers placed in the group, started or not; kept by the pipe under its lock.
    uint32_t load = 0;
    // For the executor's own list of posted groups.
    LiveGroup* nextPosted = nullptr;

private:
    struct Item {
        PPacketWrapper* wrapper;  // one reference; null for a join
        Subscriber* target;       // null: every member
        uint32_t kind;
        uint32_t flags;
        uint32_t codecFlags;
    };

    ~LiveGroup();
    void _Push(const Item& item);
    // Under the walk lock.
    void _WalkPending();
    void _Walk(const Item& item);

    LiveExecutor* m_executor;
    uint32_t m_slot;
    std::atomic<int32_t> m_refs{1};
    std::mutex m_walkLock;
    NW::TNodeList<Subscriber> m_members;  // under the walk lock
    std::vector<Item> m_batch;            // under the walk lock
    std::mutex m_queueLock;
    std::vector<Item> m_queue;  // under the queue lock
    bool m_posted = false;      // under the queue lock
};

// The hub's own executor: one task per worker thread of its own task manager, and a ticker per slot for
// the gather sweeps (started with the slot's first group).
class TaskLiveExecutor : public LiveExecutor {
public:
    TaskLiveExecutor();
    ~TaskLiveExecutor() override;
    // 0 when running; threads 0 takes the machine's core count.
    uint32_t Start(uint32_t threads);

    uint32_t GetSlotCount() override { return uint32_t(m_slots.size()); }
    void Post(uint32_t slot, LiveGroup* group) override;
    void AddTicked(uint32_t slot, LiveGroup* group) override;
    void RemoveTicked(uint32_t slot, LiveGroup* group) override;

private:
    struct Slot {
        NW::NWTask* task = nullptr;
        NW::NWTimer* timer = nullptr;
        std::mutex lock;
        std::vector<LiveGroup*> ticked;  // under the lock
    };
    void _Stop();

    NW::NWTaskMgr* m_taskMgr = nullptr;
    NW::NWTimerMgr* m_timerMgr = nullptr;
    std::vector<Slot*> m_slots;
};

}  // namespace RTMP
