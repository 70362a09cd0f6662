#pragma once
// The playing end of a live stream: a server-side or client-side stream owns one per play.
//
// A packet goes one way from a publisher to a player: its pipe hands it to the groups of its subscribers
// (LiveGroup); a group's task walks it into each member's inbox and wakes the member's sink
// (PostLiveReady) once per batch; the sink's task takes the inbox (DeliverInbox) into the subscriber's
// queue, which trims what a slow reader cannot take by whole GOPs and hands the packets to the sink
// (SendPacket) one at a time, the next when the sink reports the last one sent (Drain). What the
// subscriber's owner may choose of this is the five settings together below (SetSlot to SetMode), on
// the sink's task.
//
// Who runs what:
// - The owner, a play of a server-side or client-side stream, is also the sink. It makes the subscriber
//   with new, and calls every public method but SetStallLimit on its connection's task, one call at a
//   time: Init, the settings, Subscribe, DeliverInbox (once woken), Drain (from its send completion, or
//   from inside SendPacket), SetMode, Unsubscribe, and Release, which deletes it. That task may run on
//   the socket poller: nothing here blocks, and the sink's calls made from here (SendPacket,
//   OnLiveOverflow, GetSentPosition, GetTakenPosition, AddCounts) never block either.
// - The sink is not owned: Init keeps the pointer until Release, so the sink outlives the subscriber.
//   GetPipe and GetName give what the subscription holds, valid until Unsubscribe on the same task; the
//   packets handed to SendPacket are shared and valid only during the call (IStreamHandler.h).
// - The subscriber's group (LiveGroup) runs _Deliver and WakeGathered on its executor's task, under the
//   group's lock, and calls the sink's PostLiveReady from there: the sink posts to its own task.
// - The pipe, under its lock, on the task of whoever feeds it (a publishing connection, a JavaScript
//   pipe's feeder), sets the start fields and drops the inbox at a resume (_DropInbox); the publisher
//   manager, under its lock, attaches a subscriber that waited for its name (_AttachFromWait).
// - SetStallLimit: any thread (tests).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWString.h"
#include "NW/NWThread.h"
#include "media/IStreamHandler.h"
#include "media/LiveGroup.h"
#include "media/PacketHolder.h"
#include "media/PacketQueue.h"

namespace RTMP {

class PublisherMgr;
class PublishPipe;

class Subscriber : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(Subscriber, "Subscriber", 16)
public:
    static constexpr uint32_t kDefaultTimeout = 15000;
    // Without a lag bound, a live reader is given up (OnLiveOverflow) when its queue has had to drop whole
    // GOPs for this long, or when media is due and nothing it was handed has been taken for this long.
    // With one, the lag bound alone decides.
    static constexpr uint32_t kDefaultStallLimit = 10000;
    // The lag bound (SetLagLimit). A player's lag is measured per stream on the server's own clock: how
    // long the oldest packet of the stream that the player has not taken yet has waited since it reached
    // the hub (PPacketWrapper::GetArrival), waiting in the queue here, in the connection's send queue or
    // in the socket's buffers until the player's end acknowledges it (the sink tells where each packet
    // ends in the bytes it sends, and how far the player has taken them). Neither the stream's timestamps
    // (a clock that starts late, a jump), nor its byte rate, nor other streams on the same connection
    // move it. Added to it: the media dropped since the player last caught up (a lag of at most
    // kCaughtUpMs), and taken from it: what it was handed at its start or resume (the cached group of
    // pictures is older than its start), measured over the first kLagSettleMs and shrinking as the
    // player reads. Judged at a delivered batch at most every kLagCheckMs, never per packet; over the
    // bound for kLagDwellMs closes it. The queue then keeps at least what the bound needs, so that
    // nothing is dropped for a player within the bound (up to the memory cap, PPacketQueue::kMaxBytes).
    static constexpr uint32_t kCaughtUpMs = 1000;
    static constexpr uint32_t kLagSettleMs = 1000;
    static constexpr uint32_t kLagDwellMs = 1000;
    static constexpr uint32_t kLagCheckMs = 500;
    // Packets handed to the sink are remembered, for the lag, in at most this many marks, each covering
    // what arrived within 1/kMaxMarks of the bound: the lag is known to that much.
    static constexpr uint32_t kMaxMarks = 16;

    Subscriber();
    ~Subscriber() override;

    uint32_t Init(int32_t managerId, IStreamHandler* sink);
    // 0 when attached; 23 when the name is not published (with wait the subscriber is attached as soon
    // as a publisher starts the name).
    uint32_t Subscribe(const char* name, bool wait);
    void Unsubscribe();
    void RequestResend(uint32_t flags);

    // Once woken (PostLiveReady): queues everything delivered since the last call and sends what the
    // sink can take.
    void DeliverInbox();
    // A packet handed to the sink has been sent.
    void Drain();

    // The owner's choices.
    // Before Subscribe: the slot of the pool's executor whose group walks this subscriber (a sink that
    // runs on one of the executor's tasks is walked there, next to it). -1 (the default), or a slot the
    // executor does not have, takes the least loaded one.
    void SetSlot(int32_t slot) { m_slot = slot; }
    // The media the queue keeps, in ms, clamped to 5000..60000 (kDefaultTimeout): past it, whole GOPs go.
    // With a lag bound the queue keeps at least what the bound needs. Either way within the memory cap.
    void SetTimeout(uint32_t ms);
    // Before Subscribe: a player whose lag stays over ms is given up (OnLiveOverflow); 0 (the default):
    // no bound.
    void SetLagLimit(uint32_t ms) { m_lagLimit = ms; }
    // With gather set, media waits in the inbox until the group's sweep (every kGatherMs) or kGatherBytes
    // of it wakes the sink: one wake-up and one larger write per batch instead of one per packet, for at
    // most kGatherMs more delay. Anything but media wakes at once. Off by default.
    void SetGather(bool gather) { m_gather.store(gather); }
    static constexpr uint32_t kGatherBytes = 16 * 1024;
    static constexpr uint32_t kGatherMs = 50;
    // With hold set (a paused player), the queue is dropped and so is the media that comes: a paused live
    // player holds no backlog. Clearing it goes on from the newest keyframe, with the cached group of
    // pictures (or the next keyframe when none is cached), never with a time before what was sent before
    // the pause. Off by default.
    void SetMode(bool hold);

    // The stall limit of every subscriber of the process (0: the default); tests shorten it.
    static void SetStallLimit(uint32_t ms);
    // From the group's sweep (and its flush): wakes the sink when gathered media waits.
    void WakeGathered();
    const NW::NWPString& GetName() const { return m_name; }
    static void Release(Subscriber** subscriber);

    PublishPipe* GetPipe();
    uint32_t GetQueuedCount();
    uint32_t GetMaxQueued() const { return m_maxQueued; }

private:
    friend class PublishPipe;
    friend class PublisherMgr;
    friend class LiveGroup;

    // From its group (under the group's lock): appends one counted reference to the inbox, and wakes the
    // sink unless a wake-up is pending or the media is gathered.
    void _Deliver(PPacketWrapper* wrapper, uint32_t kind);
    void _OnPacketLocked(PPacketHolder* holder, uint32_t kind);
    void _Send(PPacketHolder* holder);
    void _Pump();
    // Monotonic ms; inside DeliverInbox the batch's one reading.
    uint64_t _Now() const;
    // Reports, once, a reader that does not keep up.
    void _Overflow();
    // The lag bound's look at the queue, once per batch; restarted at a start or resume.
    void _CheckLag();
    void _RestartLag();
    // How long the oldest packet the player has not taken has waited, in ms (a system call).
    uint64_t _Behind(uint64_t now);
    // Records where the media handed to the sink since the last call ends in the sink's bytes.
    void _Mark();
    // The media the queue keeps, in ms: the owner's choice, or more when the lag bound needs it.
    uint32_t _KeepMs() const;
    // From the pipe, under its lock: what the inbox holds goes (a resume starts over after it).
    void _DropInbox();
    // From the manager: a waited-for pipe is active; binds it (the reference is taken) and joins it.
    void _AttachFromWait(PublishPipe* pipe);

    NW::NWCriticalSection m_lock;
    PublisherMgr* m_manager;
    NW::NWPString m_name;
    IStreamHandler* m_sink;
    PublishPipe* m_pipe;
    uint32_t m_maxQueued;
    PPacketQueue m_queue;
    int32_t m_inFlight;
    bool m_hold;
    bool m_pumping;
    bool m_overflowed = false;
    uint64_t m_progressAt = 0;  // monotonic ms: the last send handed over or completed
    uint64_t m_dropSince = 0;   // monotonic ms: the first drop of the current run of drops (0: none)
    uint64_t m_batchNow = 0;    // under the lock, while DeliverInbox runs
    // The lag bound, under the lock.
    uint32_t m_lagLimit = 0;        // ms; 0: none
    uint32_t m_lagBase = 0;         // ms of queue the player was handed and has not yet read
    uint64_t m_lagDropped = 0;      // ms of media dropped since it last caught up
    uint64_t m_lagSettleUntil = 0;  // monotonic ms: what arrives until then counts as handed
    uint64_t m_lagOverSince = 0;    // monotonic ms: over the bound since (0: it is not)
    uint64_t m_lagNextCheck = 0;    // monotonic ms
    // Media handed to the sink and maybe not taken yet: where it ends in the sink's bytes, and the oldest
    // arrival of what each mark covers; a ring, oldest first.
    struct Mark {
        uint64_t position;
        uint64_t arrival;
    };
    Mark m_marks[kMaxMarks];
    uint32_t m_markFirst = 0;
    uint32_t m_markCount = 0;
    uint64_t m_unmarked = 0;  // the oldest arrival handed on since the last mark (0: none)
    // The running times of the last audio and video handed to the sink, plus one (0: none yet).
    uint64_t m_sentAfter[2] = {0, 0};
    static std::atomic<uint32_t> s_stallLimit;

    // Kept by the pipe under its lock. Started: it has left the pipe's list for its group. The pipe
    // asks this, never the list links, which the group's walk writes under the group's lock alone when
    // it carries out the join.
    bool m_started;
    // Set by the pipe before the join; a member's is its group walk's (one started on audio gets its
    // video from a keyframe).
    bool m_videoStarted;
    // A resumed player: its start sends no metadata, and nothing older than sentAfter of its kind.
    bool m_resuming = false;
    uint64_t m_resumeAfter[2] = {0, 0};
    std::atomic<uint32_t> m_mode;

    // The waiting state is the manager's, under its lock.
    bool m_waiting;
    bool m_attaching;

    struct InboxItem {
        PPacketWrapper* wrapper;  // one reference
        uint32_t kind;
    };
    std::mutex m_inboxLock;
    std::vector<InboxItem> m_inbox;
    uint32_t m_inboxBytes = 0;
    bool m_wakePending;
    std::atomic<bool> m_gather{false};
    LiveExecutor* m_executor = nullptr;  // the pool's, taken by Subscribe
    int32_t m_slot = -1;
    LiveGroup* m_group = nullptr;  // under the pipe's lock: placed there from AddSubscriber on
};

}  // namespace RTMP
