#pragma once
// The playing end of a live stream: a server-side or client-side stream owns one per play. The hub hands
// it shared packets; it queues them for its stream, trims what a slow reader cannot take by whole GOPs and
// hands them on one at a time.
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
    // A live reader is given up (OnLiveOverflow) when its queue has had to drop whole GOPs for this
    // long, or when media is due and nothing it was handed has been taken for this long.
    static constexpr uint32_t kDefaultStallLimit = 10000;
    // The lag bound (SetLagLimit): a player is behind by what waits in its queue and what its sink
    // has handed on without the player having taken it yet (GetBytesInFlight, turned into time at the
    // stream's byte rate), beyond what it was handed at its start or resume, plus the media dropped
    // since it last caught up (a lag of at most kCaughtUpMs). Judged at a delivered batch at most
    // every kLagCheckMs, never per packet; what arrives in the first kLagSettleMs of a start or resume
    // is what it was handed; over the bound for kLagDwellMs closes it.
    static constexpr uint32_t kCaughtUpMs = 1000;
    static constexpr uint32_t kLagSettleMs = 1000;
    static constexpr uint32_t kLagDwellMs = 1000;
    static constexpr uint32_t kLagCheckMs = 500;

    Subscriber();
    ~Subscriber() override;

    uint32_t Init(int32_t managerId, IStreamHandler* sink);
    // 0 when attached; 23 when the name is not published (with wait the subscriber is attached as soon
    // as a publisher starts the name).
    uint32_t Subscribe(const char* name, bool wait);
    void Unsubscribe();
    void RequestResend(uint32_t flags);

    // A packet handed to the sink has been sent.
    void Drain();
    // While hold is set nothing leaves the queue.
    void SetMode(bool hold);
    void SetTimeout(uint32_t ms);
    // A player whose lag stays over ms is given up (OnLiveOverflow); 0 (the default): no bound. On the
    // subscriber's task, before Subscribe.
    void SetLagLimit(uint32_t ms) { m_lagLimit = ms; }
    // The stall limit of every subscriber of the process (0: the default); tests shorten it.
    static void SetStallLimit(uint32_t ms);
    const NW::NWPString& GetName() const { return m_name; }
    static void Release(Subscriber** subscriber);

    // The hub appends what it delivers to the subscriber's inbox and calls the sink's PostLiveReady once
    // until the inbox is taken; the sink's task then calls DeliverInbox, which queues everything delivered
    // meanwhile and sends what the sink can take.
    void DeliverInbox();
    // Gathered delivery: media waits in the inbox for the sink's own clock, which calls
    // WakeGathered every few tens of milliseconds, so that a player gets one wake-up and one larger write
    // per batch instead of one per packet. Anything but media, and a batch of kGatherBytes, wakes at once.
    void SetGather(bool gather) { m_gather.store(gather); }
    void WakeGathered();
    static constexpr uint32_t kGatherBytes = 16 * 1024;
    // How long gathered media waits at most (the group sweep's period).
    static constexpr uint32_t kGatherMs = 50;
    // Before Subscribe: the slot of the pool's executor whose group walks this subscriber (a sink that
    // runs on one of the executor's tasks is walked there, next to it); -1, or a slot the executor does
    // not have, takes the least loaded one.
    void SetSlot(int32_t slot) { m_slot = slot; }

    IStreamHandler* GetSink() const { return m_sink; }
    PublishPipe* GetPipe();
    uint32_t GetQueuedCount();
    uint32_t GetMaxQueued() const { return m_maxQueued; }

private:
    friend class PublishPipe;
    friend class PublisherMgr;
    friend class LiveGroup;

    // From the pipe or a group (under its lock): appends one counted reference to the inbox.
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
    // Media that waits for the player, in ms: queued here, and handed on but not taken (a system call).
    uint64_t _Behind();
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
    bool m_hasVideo;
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
    // The stream's byte rate: bytes delivered since the first batch, and the running times.
    uint64_t m_lagBytes = 0;
    uint64_t m_lagFirstTime = 0;
    uint64_t m_lagLastTime = 0;
    bool m_lagTimed = false;
    static std::atomic<uint32_t> s_stallLimit;

    // Kept by the pipe under its lock.
    bool m_started;
    bool m_videoStarted;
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
