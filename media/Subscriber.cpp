#include "media/Subscriber.h"

#include <algorithm>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"

namespace RTMP {

namespace {

bool IsVideoKeyframe(const PPacket& packet) {
    return packet.header.typeId == MSG_VIDEO && (packet.header.flags & PF_KEYFRAME) != 0;
}

}  // namespace

std::atomic<uint32_t> Subscriber::s_stallLimit{Subscriber::kDefaultStallLimit};

Subscriber::Subscriber()
    : m_manager(nullptr),
      m_sink(nullptr),
      m_pipe(nullptr),
      m_maxQueued(kDefaultTimeout),
      m_inFlight(0),
      m_hold(false),
      m_pumping(false),
      m_started(false),
      m_videoStarted(false),
      m_mode(0),
      m_waiting(false),
      m_attaching(false),
      m_wakePending(false) {}

Subscriber::~Subscriber() {
    Unsubscribe();
    ReleasePublisherMgr(m_manager);
}

uint32_t Subscriber::Init(int32_t managerId, IStreamHandler* sink) {
    if (!m_manager)
        m_manager = AcquirePublisherMgr(managerId);
    m_sink = sink;
    return 0;
}

uint32_t Subscriber::Subscribe(const char* name, bool wait) {
    NW::NWPString mapped;
    uint32_t result = PublisherMgr::MapName(name, &mapped);
    if (result != 0)
        return result;
    if (!m_manager)
        return NW::NW_R_INVALIDARGS;
    // Every subscriber is walked by a group on one of the pool's tasks.
    LiveExecutor* executor = m_manager->GetLiveExecutor();
    if (!executor)
        return NW::NW_R_FAILURE;
    Unsubscribe();
    {
        NW::NWLockGuard guard(m_lock);
        m_name = mapped;
        m_executor = executor;
        _RestartLag();
        m_markCount = 0;
        m_unmarked = 0;
        m_sentAfter[0] = m_sentAfter[1] = 0;
    }
    PublishPipe* pipe = nullptr;
    result = m_manager->AttachSubscriber(this, &pipe, wait);
    if (result != 0)
        return result;  // 23: waiting (with wait) for the name
    if (!pipe)
        return NW::NW_R_NOTFOUND;
    {
        NW::NWLockGuard guard(m_lock);
        m_pipe = pipe;
        if (pipe->AddSubscriber(this)) {
            // Share the pipe's copy of the name: a string's own buffer costs more than the subscriber.
            m_name = pipe->GetName();
            return 0;
        }
        m_pipe = nullptr;
    }
    // The pipe exists but has no publisher (yet or any more).
    if (wait) {
        m_manager->Wait(this);
        // A publisher that started meanwhile has already looked at the waiting list.
        if (pipe->IsActive())
            m_manager->AttachWaiting(pipe);
    }
    m_manager->ReleasePipe(&pipe, false);
    NW::NWLockGuard guard(m_lock);
    return m_pipe ? 0 : NW::NW_R_NOTFOUND;
}

void Subscriber::Unsubscribe() {
    if (m_manager)
        m_manager->CancelWait(this);
    NW::NWLockGuard guard(m_lock);
    if (m_pipe) {
        m_pipe->RemoveSubscriber(this);
        m_manager->ReleasePipe(&m_pipe, false);
        m_pipe = nullptr;
    }
    m_queue.Clear();
    _DropInbox();
}

void Subscriber::_AttachFromWait(PublishPipe* pipe) {
    NW::NWLockGuard guard(m_lock);
    if (!m_pipe) {
        m_pipe = pipe;
        if (pipe->AddSubscriber(this)) {
            m_name = pipe->GetName();
            return;
        }
        m_pipe = nullptr;
    }
    m_manager->ReleasePipe(&pipe, false);
}

void Subscriber::RequestResend(uint32_t flags) {
    NW::NWLockGuard guard(m_lock);
    if (m_pipe)
        m_pipe->ResendTo(this, flags);
}

PublishPipe* Subscriber::GetPipe() {
    NW::NWLockGuard guard(m_lock);
    return m_pipe;
}

uint32_t Subscriber::GetQueuedCount() {
    NW::NWLockGuard guard(m_lock);
    return m_queue.GetCount();
}

void Subscriber::_Deliver(PPacketWrapper* wrapper, uint32_t kind) {
    if (!m_sink) {
        wrapper->Release();
        return;
    }
    // The publisher's thread only appends the reference; the holder is made on the subscriber's task,
    // from that task's own cache, so the serial part of a fan-out stays as short as it can be.
    bool wake;
    {
        std::lock_guard<std::mutex> inbox(m_inboxLock);
        try {
            m_inbox.push_back({wrapper, kind});
        } catch (...) {
            wrapper->Release();
            return;
        }
        m_inboxBytes += wrapper->GetPacket().header.length;
        wake = !m_wakePending &&
               (kind != LIVE_MEDIA || !m_gather.load(std::memory_order_relaxed) || m_inboxBytes >= kGatherBytes);
        if (wake)
            m_wakePending = true;
    }
    if (wake)
        m_sink->PostLiveReady(this);
}

void Subscriber::WakeGathered() {
    bool wake;
    {
        std::lock_guard<std::mutex> inbox(m_inboxLock);
        wake = !m_wakePending && !m_inbox.empty();
        if (wake)
            m_wakePending = true;
    }
    if (wake && m_sink)
        m_sink->PostLiveReady(this);
}

void Subscriber::DeliverInbox() {
    // The emptied vector keeps its capacity: a busy subscriber's inbox allocates nothing per batch.
    thread_local std::vector<InboxItem> t_batch;
    std::vector<InboxItem> batch;
    batch.swap(t_batch);
    {
        std::lock_guard<std::mutex> inbox(m_inboxLock);
        batch.swap(m_inbox);
        m_inboxBytes = 0;
        m_wakePending = false;
    }
    {
        NW::NWLockGuard guard(m_lock);
        // One clock reading for the batch: its sends and their drains happen at once.
        m_batchNow = HubClockMs();
        for (const InboxItem& item : batch) {
            PPacketHolder* holder = PPacketHolder::Adopt(item.wrapper);
            if (holder)
                _OnPacketLocked(holder, item.kind);
            else
                item.wrapper->Release();
        }
        _Mark();
        _CheckLag();
        m_batchNow = 0;
    }
    batch.clear();
    // Keep the larger of the two buffers here and hand the other back to the subscriber.
    if (batch.capacity() < t_batch.capacity())
        batch.swap(t_batch);
    t_batch.swap(batch);
}

uint64_t Subscriber::_Now() const {
    return m_batchNow ? m_batchNow : HubClockMs();
}

void Subscriber::_Send(PPacketHolder* holder) {
    if (m_inFlight == 0)
        m_progressAt = _Now();
    ++m_inFlight;
    const PPacket* packet = holder->GetPacket();
    const uint32_t type = packet->header.typeId;
    if (type == MSG_AUDIO || type == MSG_VIDEO) {
        m_sentAfter[type == MSG_VIDEO] = packet->header.runningTime + 1;
        // A sequence header kept from dropped media is older than what it configures: the pictures
        // after it say how long the player has waited.
        const uint64_t arrival = holder->GetWrapper()->GetArrival();
        if (m_lagLimit != 0 && !(packet->header.flags & (PF_AUDIO_SEQ_HEADER | PF_VIDEO_SEQ_HEADER)) &&
            (m_unmarked == 0 || arrival < m_unmarked))
            m_unmarked = std::max<uint64_t>(1, arrival);
    }
    m_sink->SendPacket(holder->GetPacket(), 0);
    delete holder;
}

void Subscriber::_Mark() {
    if (m_unmarked == 0 || !m_sink)
        return;
    const uint64_t arrival = m_unmarked;
    m_unmarked = 0;
    const uint64_t position = m_sink->GetSentPosition();
    // What arrived close together shares a mark; a full ring grows its last mark, which only makes the
    // newest media look older, and a ring is full only when what is not taken spans the bound.
    const uint64_t span = std::max<uint64_t>(10, m_lagLimit / kMaxMarks);
    if (m_markCount > 0) {
        Mark& last = m_marks[(m_markFirst + m_markCount - 1) % kMaxMarks];
        if (arrival < last.arrival + span || m_markCount == kMaxMarks) {
            last.position = std::max(last.position, position);
            last.arrival = std::min(last.arrival, arrival);
            return;
        }
    }
    m_marks[(m_markFirst + m_markCount) % kMaxMarks] = {position, arrival};
    ++m_markCount;
}

void Subscriber::_Pump() {
    // A sink that completes inside SendPacket calls Drain from there: the loop here goes on instead of
    // recursing once per queued packet.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_hold && m_inFlight == 0) {
        PPacketHolder* holder = m_queue.PopFront();
        if (!holder)
            break;
        _Send(holder);
    }
    m_pumping = false;
}

void Subscriber::_OnPacketLocked(PPacketHolder* holder, uint32_t kind) {
    if (!m_pipe || !m_sink || !holder->GetPacket()) {
        // Delivered after the subscriber left its pipe.
        delete holder;
        return;
    }
    switch (kind) {
    case LIVE_METADATA:
        m_queue.Clear();
        [[fallthrough]];
    case LIVE_COMMAND:
    case LIVE_USER_CTRL:
    case LIVE_DATA:
        _Send(holder);
        return;
    case LIVE_MEDIA:
    case LIVE_AUDIO_HEADER:
    case LIVE_VIDEO_HEADER:
        // A new decoder configuration applies from the next picture on: it waits behind the pictures
        // queued before it, like any media.
        break;
    default:
        delete holder;
        return;
    }
    uint32_t type = holder->GetPacket()->header.typeId;
    if (m_hold) {
        // A paused player holds no backlog: it goes on from a keyframe when it resumes.
        uint32_t counts[2] = {type == MSG_AUDIO, type == MSG_VIDEO};
        m_sink->AddCounts(2, counts[0], counts[1]);
        delete holder;
        return;
    }
    if (m_inFlight == 0 && !m_pumping && m_queue.IsEmpty() && (type == MSG_AUDIO || type == MSG_VIDEO)) {
        // A subscriber that keeps up: nothing to queue or trim.
        _Send(holder);
        return;
    }
    m_queue.SetMode(m_mode.load(std::memory_order_relaxed));
    bool keyframe = IsVideoKeyframe(*holder->GetPacket()) && kind == LIVE_MEDIA;
    if (m_queue.PushBack(holder) == UINT32_MAX) {
        delete holder;
        return;
    }
    const uint32_t keep = _KeepMs();
    bool gops = (m_queue.GetMode() & CODEC_VIDEO) != 0;
    // Without a keyframe for a long time (or ever) a queue of a video stream would only grow: past twice
    // the time limit, or the memory cap, it is trimmed anyway.
    if ((keyframe && m_queue.GetCount() > 1) || !gops || m_queue.OverBounds() ||
        m_queue.GetDuration() > 2ull * keep) {
        const uint32_t queued = m_queue.GetDuration();
        uint32_t counts[2] = {0, 0};
        // At the memory cap the queue skips to a keyframe as past the time limit: the player plays on,
        // and what it lost counts to its lag.
        const bool capped = m_queue.TrimTo(keep, counts);
        if (capped && gops && m_queue.GetDuration() > 2ull * keep) {
            // Still no keyframe to cut at: drop up to the next one, or all.
            uint32_t more[2] = {0, 0};
            m_queue.PopGop(more);
            counts[0] += more[0];
            counts[1] += more[1];
        }
        if (counts[0] || counts[1]) {
            m_sink->AddCounts(0, counts[0], counts[1]);
            // Dropped media is media the player fell behind by: it is not behind less for losing it.
            if (queued > m_queue.GetDuration())
                m_lagDropped += queued - m_queue.GetDuration();
            // Without a lag bound, one that has been dropping for too long does not keep up.
            if (m_lagLimit == 0 && m_dropSince == 0)
                m_dropSince = std::max<uint64_t>(1, _Now());
            else if (m_lagLimit == 0 && _Now() - m_dropSince >= s_stallLimit.load(std::memory_order_relaxed))
                _Overflow();
        }
    }
    if (m_dropSince != 0 && m_queue.GetDuration() <= keep / 2)
        m_dropSince = 0;  // caught up
    // Without a lag bound: media is due and the stream has taken nothing for too long, its reader is gone
    // or stalled.
    if (m_lagLimit == 0 && m_inFlight > 0 &&
        _Now() - m_progressAt >= s_stallLimit.load(std::memory_order_relaxed))
        _Overflow();
    _Pump();
}

uint32_t Subscriber::_KeepMs() const {
    if (m_lagLimit == 0)
        return m_maxQueued;
    // A player within its bound loses nothing: what it was handed at its start, the bound, and the time
    // it takes to judge it.
    const uint64_t needed = uint64_t(m_lagLimit) + m_lagBase + kLagDwellMs + 2 * kLagCheckMs;
    return uint32_t(std::min<uint64_t>(std::max<uint64_t>(m_maxQueued, needed), UINT32_MAX));
}

void Subscriber::_Overflow() {
    if (m_overflowed)
        return;
    m_overflowed = true;
    m_sink->OnLiveOverflow(this);
}

void Subscriber::_RestartLag() {
    m_lagBase = 0;
    m_lagDropped = 0;
    m_lagOverSince = 0;
    m_lagSettleUntil = _Now() + kLagSettleMs;
}

uint64_t Subscriber::_Behind(uint64_t now) {
    if (m_markCount > 0) {
        uint64_t taken = 0;
        if (!m_sink || !m_sink->GetTakenPosition(&taken))
            taken = UINT64_MAX;  // a sink that cannot tell: what it was handed counts as taken
        while (m_markCount > 0 && m_marks[m_markFirst].position <= taken) {
            m_markFirst = (m_markFirst + 1) % kMaxMarks;
            --m_markCount;
        }
    }
    uint64_t oldest = m_queue.GetOldestArrival();
    for (uint32_t i = 0; i < m_markCount; ++i) {
        const uint64_t arrival = m_marks[(m_markFirst + i) % kMaxMarks].arrival;
        if (oldest == 0 || arrival < oldest)
            oldest = arrival;
    }
    return oldest != 0 && now > oldest ? now - oldest : 0;
}

void Subscriber::_CheckLag() {
    if (m_lagLimit == 0 || m_overflowed || m_hold)
        return;
    const uint64_t now = _Now();
    if (now < m_lagNextCheck)
        return;
    m_lagNextCheck = now + kLagCheckMs;
    const uint64_t behind = std::min<uint64_t>(_Behind(now), UINT32_MAX);
    if (now < m_lagSettleUntil) {
        // The start's group of pictures (or the queue a resume finds) is still coming in.
        m_lagBase = std::max(m_lagBase, uint32_t(behind));
        m_lagDropped = 0;
        return;
    }
    if (behind <= std::min(kCaughtUpMs, m_lagLimit / 2)) {
        m_lagBase = 0;
        m_lagDropped = 0;
        m_lagOverSince = 0;
        return;
    }
    // What the player was handed only shrinks as it reads.
    m_lagBase = std::min(m_lagBase, uint32_t(behind));
    const uint64_t lag = behind - m_lagBase + m_lagDropped;
    if (lag <= m_lagLimit) {
        m_lagOverSince = 0;
        return;
    }
    if (m_lagOverSince == 0) {
        m_lagOverSince = std::max<uint64_t>(1, now);
        return;
    }
    if (now - m_lagOverSince < kLagDwellMs)
        return;
    NW::NWLogWarning("Subscriber", __LINE__, "RTMP::Subscriber::_CheckLag",
                     "A player of %s is %llu ms behind the stream (bound %u ms): it does not keep up.",
                     m_name.c_str(), static_cast<unsigned long long>(lag), m_lagLimit);
    _Overflow();
}

void Subscriber::SetStallLimit(uint32_t ms) {
    s_stallLimit.store(ms ? ms : kDefaultStallLimit);
}

void Subscriber::Drain() {
    NW::NWLockGuard guard(m_lock);
    m_progressAt = _Now();
    if (m_inFlight > 0)
        --m_inFlight;
    _Pump();
    if (m_batchNow == 0)
        _Mark();  // inside a batch, its end marks what it sent
}

void Subscriber::SetMode(bool hold) {
    NW::NWLockGuard guard(m_lock);
    if (hold == m_hold)
        return;
    m_hold = hold;
    if (hold) {
        uint32_t counts[2] = {0, 0};
        m_queue.DropAll(counts);
        m_lagDropped = 0;
        m_dropSince = 0;
        if ((counts[0] || counts[1]) && m_sink)
            m_sink->AddCounts(2, counts[0], counts[1]);
    } else if (m_sink) {
        m_progressAt = HubClockMs();  // the pause does not count as a stall
        _RestartLag();  // what it is handed on resuming is its start over
        // Media that reached it while paused, and not yet taken from the inbox, goes: the pipe starts it
        // over from the newest keyframe after what it was sent.
        if (m_pipe)
            m_pipe->Resume(this, m_sentAfter);
    }
}

void Subscriber::_DropInbox() {
    std::lock_guard<std::mutex> inbox(m_inboxLock);
    for (const InboxItem& item : m_inbox)
        item.wrapper->Release();
    m_inbox.clear();
    m_inboxBytes = 0;
}

void Subscriber::SetTimeout(uint32_t ms) {
    NW::NWLockGuard guard(m_lock);
    m_maxQueued = std::clamp<uint32_t>(ms, 5000, 60000);
}

void Subscriber::Release(Subscriber** subscriber) {
    if (!subscriber || !*subscriber)
        return;
    delete *subscriber;
    *subscriber = nullptr;
}

}  // namespace RTMP
