#include "media/PublishPipe.h"

#include <algorithm>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "media/PublisherMgr.h"

namespace RTMP {

namespace {

bool IsVideoKeyframe(const PPacket& packet) {
    return packet.header.typeId == MSG_VIDEO && (packet.header.flags & PF_KEYFRAME) != 0;
}

void DeletePostedPacket(NW::NWEventRecord* record) {
    delete record->P1<PPacket>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// PublishPipe

PublishPipe::PublishPipe()
    : NW::NWMagic(kMagic),
      m_createMode(0),
      m_manager(nullptr),
      m_active(false),
      m_streamFlags(0),
      m_gopTime(0),
      m_gopBytes(0),
      m_publishId(1),
      m_nextPublishId(1),
      m_refCount(0),
      m_videoRefusedLogged(false) {
    m_analyzer.SetHandler(this);
}

PublishPipe::~PublishPipe() {
    // Packets still posted to the pipe are deleted by their completions.
    Flush();
    Detach();
    NW::NWLockGuard guard(m_lock);
    _ClearGop();
    while (m_subscribers.PopFront()) {
    }
    for (LiveGroup* group : m_groups) {
        group->GetExecutor()->RemoveTicked(group->GetSlot(), group);
        group->Release();
    }
    m_groups.clear();
    while (m_publishers.PopFront()) {
    }
}

uint32_t PublishPipe::Init(NW::NWTaskMgr* taskMgr, int32_t managerId, const char* name, uint32_t createMode,
                           PublisherMgr* manager) {
    m_createMode = createMode;
    m_manager = manager ? manager : FindPublisherMgr(managerId);
    m_name = NW::NWPString(name ? name : "");
    m_refCount = 0;
    return taskMgr ? Attach(taskMgr) : 0;
}

void PublishPipe::Feed(const PPacket& packet) {
    NW::NWLockGuard guard(m_lock);
    switch (packet.header.typeId & 0xFF) {
    case MSG_AUDIO:
    case MSG_VIDEO:
    case MSG_DATA:
        m_analyzer.Analyze(packet);
        break;
    case MSG_COMMAND:
        _FanOut(packet, LIVE_COMMAND);
        break;
    case MSG_USER_CTRL:
        _FanOut(packet, LIVE_USER_CTRL);
        break;
    default:
        break;
    }
}

bool PublishPipe::PostPacket(PPacket* packet) {
    if (!packet)
        return false;
    if (PostEvent(kEventPacket, reinterpret_cast<uintptr_t>(packet), 0, false, &DeletePostedPacket))
        return true;
    delete packet;
    return false;
}

bool PublishPipe::OnEvent(NW::NWEventRecord& record) {
    if (record.Type() == (kEventPacket >> 16) && record.P1<PPacket>())
        Feed(*record.P1<PPacket>());
    return NW::NWEventFactory::OnEvent(record);
}

uint32_t PublishPipe::AddSubscriber(Subscriber* subscriber) {
    NW::NWLockGuard guard(m_lock);
    if (!m_active || !subscriber)
        return 0;
    LiveGroup* group = _PickGroup(subscriber);
    if (!group)
        return 0;
    ++group->load;
    subscriber->m_group = group;
    subscriber->m_started = false;
    subscriber->m_videoStarted = false;
    subscriber->m_resuming = false;
    m_subscribers.PushBack(subscriber);
    ++m_subscriberCount;
    for (Publisher* publisher : m_publishers)
        if (publisher->m_sink)
            publisher->m_sink->OnSubscriberAdded(subscriber);
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnPeerChanged(this, m_subscriberCount, false);
    // It starts now on what is cached: a publisher may send nothing more for a long while (a time-lapse,
    // a still camera with a long keyframe interval).
    if (!m_gopCache.IsEmpty())
        _StartOnGop(subscriber);
    return 1;
}

void PublishPipe::Resume(Subscriber* subscriber, const uint64_t after[2]) {
    NW::NWLockGuard guard(m_lock);
    if (!m_active || !subscriber || !subscriber->m_group)
        return;
    if (subscriber->m_started) {
        // A member: it leaves its group (no walk touches it from here on, and what the group holds for it
        // goes), what reached its inbox goes, and it starts over as one that has what it was sent. One
        // still in the list (it has not started, or its publisher changed) starts as a new one.
        subscriber->m_group->Remove(subscriber);
        subscriber->_DropInbox();
        subscriber->m_started = false;
        subscriber->m_videoStarted = false;
        subscriber->m_resuming = true;
        subscriber->m_resumeAfter[0] = after[0];
        subscriber->m_resumeAfter[1] = after[1];
        m_subscribers.PushBack(subscriber);
    }
    if (!m_gopCache.IsEmpty())
        _StartOnGop(subscriber);
}

void PublishPipe::RemoveSubscriber(Subscriber* subscriber) {
    NW::NWLockGuard guard(m_lock);
    LiveGroup* group = subscriber ? subscriber->m_group : nullptr;
    if (!group)
        return;
    // Its packets still queued in the group go, and no walk touches it from here on.
    group->Remove(subscriber);
    --group->load;
    subscriber->m_group = nullptr;
    if (!subscriber->m_started)
        NW::NWNodeList::Remove(subscriber);
    --m_subscriberCount;
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnPeerChanged(this, m_subscriberCount, false);
}

void PublishPipe::AddPublisher(Publisher* publisher) {
    NW::NWLockGuard guard(m_lock);
    bool current = false;
    for (Publisher* other : m_publishers)
        current = current || other->m_publishId == m_publishId;
    if (!current) {
        // A new publish session (the first publisher, or a republish after the last one left): its id
        // becomes current, and its clock follows on from what the pipe handed out before.
        m_publishId = publisher->m_publishId;
        _ClearGop();
        m_analyzer.Rebase();
        m_streamFlags = 0;
    }
    publisher->m_live = false;
    m_publishers.PushBack(publisher);
    m_active = true;
    for (Publisher* each : m_publishers)
        if (each->m_sink)
            each->m_sink->OnPublisherAdded(publisher);
    _ReportPublishers();
}

void PublishPipe::AddFeeder() {
    NW::NWLockGuard guard(m_lock);
    ++m_feeders;
    _ReportPublishers();
}

void PublishPipe::RemoveFeeder() {
    NW::NWLockGuard guard(m_lock);
    if (m_feeders == 0)
        return;
    --m_feeders;
    _ReportPublishers();
}

void PublishPipe::_ReportPublishers() {
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnPeerChanged(this, _PublisherCount(), true);
}

void PublishPipe::RemovePublisher(Publisher* publisher) {
    NW::NWLockGuard guard(m_lock);
    if (!publisher || publisher->List() != &m_publishers)
        return;
    const bool wasCurrent = publisher->m_publishId == m_publishId;
    NW::NWNodeList::Remove(publisher);
    _ReportPublishers();
    if (m_publishers.IsEmpty()) {
        if (m_createMode == PublisherMgr::CREATE_PUBLISHER) {
            m_active = false;
            _NotifyGone();
        }
        return;
    }
    if (wasCurrent) {
        // The current publisher left while others wait: the first of them takes over, so its players go
        // on. It sends its metadata, headers and kept GOP first (Publisher::_GoLive), its time follows on
        // from what was handed out, and players start over at its first keyframe.
        m_publishId = m_publishers.Front()->m_publishId;
        _ClearGop();
        m_analyzer.Rebase();
        m_streamFlags = 0;
        _FlushGroups(true);
        for (Subscriber* subscriber : m_subscribers) {
            subscriber->m_started = false;
            subscriber->m_videoStarted = false;
            subscriber->m_resuming = false;  // a new session: its metadata too
        }
    }
}

uint64_t PublishPipe::NextPublishId() {
    NW::NWLockGuard guard(m_lock);
    return m_nextPublishId++;
}

uint64_t PublishPipe::GetPublishId() {
    NW::NWLockGuard guard(m_lock);
    return m_publishId;
}

uint32_t PublishPipe::SetPublishId(uint64_t id) {
    NW::NWLockGuard guard(m_lock);
    if (id >= m_nextPublishId)
        return NW::NW_R_INVALIDARGS;
    if (id != m_publishId) {
        m_publishId = id;
        m_analyzer.Rebase();
        m_streamFlags = 0;
    }
    _ClearGop();
    return 0;
}

void PublishPipe::MarkActive() {
    {
        NW::NWLockGuard guard(m_lock);
        m_active = true;
    }
    if (m_manager)
        m_manager->AttachWaiting(this);
}

bool PublishPipe::IsActive() {
    NW::NWLockGuard guard(m_lock);
    return m_active;
}

void PublishPipe::NotifyPublishersStop() {
    NW::NWLockGuard guard(m_lock);
    m_active = false;
    for (Publisher* publisher : m_publishers)
        if (publisher->m_sink)
            publisher->m_sink->OnPipeClosed();
}

void PublishPipe::NotifySubscribersStop() {
    NW::NWLockGuard guard(m_lock);
    _NotifyGone();
}

void PublishPipe::_NotifyGone() {
    // The news comes after every packet handed out before it.
    _FlushGroups(false);
    for (Subscriber* subscriber : m_subscribers)
        if (subscriber->m_sink)
            subscriber->m_sink->OnPublisherGone();
    for (LiveGroup* group : m_groups)
        group->NotifyGone();
}

void PublishPipe::_FlushGroups(bool restart) {
    for (LiveGroup* group : m_groups)
        group->Flush(restart ? &m_subscribers : nullptr);
}

void PublishPipe::_Broadcast(PPacketWrapper* wrapper, uint32_t kind, uint32_t flags) {
    for (LiveGroup* group : m_groups) {
        if (group->load == 0)
            continue;
        wrapper->AddRef();
        group->Push(wrapper, kind, flags, m_analyzer.GetCodecFlags(), nullptr);
    }
}

void PublishPipe::_DeliverTo(Subscriber* subscriber, PPacketWrapper* wrapper, uint32_t kind) {
    subscriber->m_group->Push(wrapper, kind, 0, 0, subscriber);
}

void PublishPipe::_Join(Subscriber* subscriber) {
    NW::NWNodeList::Remove(subscriber);
    subscriber->m_group->PushJoin(subscriber);
}

LiveGroup* PublishPipe::_PickGroup(Subscriber* subscriber) {
    LiveExecutor* executor = subscriber->m_executor;
    if (!executor)
        return nullptr;
    // The subscriber's own slot, or the least loaded one (the first on a tie); its group made on first use.
    const uint32_t slots = std::max(1u, executor->GetSlotCount());
    LiveGroup* best = nullptr;
    uint32_t bestSlot = 0;
    uint32_t bestLoad = UINT32_MAX;
    const bool pinned = subscriber->m_slot >= 0 && uint32_t(subscriber->m_slot) < slots;
    for (uint32_t slot = 0; slot < slots && bestLoad > 0; ++slot) {
        if (pinned && slot != uint32_t(subscriber->m_slot))
            continue;
        LiveGroup* found = nullptr;
        for (LiveGroup* group : m_groups)
            if (group->GetExecutor() == executor && group->GetSlot() == slot)
                found = group;
        uint32_t load = found ? found->load : 0;
        if (load < bestLoad) {
            best = found;
            bestSlot = slot;
            bestLoad = load;
        }
    }
    if (!best) {
        best = new (std::nothrow) LiveGroup(executor, bestSlot);
        if (!best)
            return nullptr;
        try {
            m_groups.push_back(best);
        } catch (...) {
            best->Release();
            return nullptr;
        }
        executor->AddTicked(bestSlot, best);
    }
    return best;
}

uint32_t PublishPipe::PublisherCount() {
    NW::NWLockGuard guard(m_lock);
    return _PublisherCount();
}

uint32_t PublishPipe::SubscriberCount() {
    NW::NWLockGuard guard(m_lock);
    return m_subscriberCount;
}

uint32_t PublishPipe::GetStreamFlags() {
    NW::NWLockGuard guard(m_lock);
    return m_streamFlags;
}

uint64_t PublishPipe::GetAbsRecordTime() {
    NW::NWLockGuard guard(m_lock);
    return m_analyzer.GetAbsRecordTime();
}

uint64_t PublishPipe::GetRunningTime() {
    NW::NWLockGuard guard(m_lock);
    return m_analyzer.GetTimestamp();
}

uint32_t PublishPipe::GetGopCount() {
    NW::NWLockGuard guard(m_lock);
    return m_gopCache.GetCount();
}

bool PublishPipe::ClearUserData(uintptr_t value) {
    NW::NWLockGuard guard(m_lock);
    if (GetUserData() != value)
        return false;
    SetUserData(0);
    return true;
}

void PublishPipe::SetUserDataAndRead(uintptr_t value, PublishPipeReported* reported) {
    NW::NWLockGuard guard(m_lock);
    SetUserData(value);
    if (!reported)
        return;
    auto copy = [](const PPacket* packet, std::vector<uint8_t>* out) {
        if (!packet)
            return;
        out->resize(packet->payload.GetReadable());
        packet->payload.Peek(out->data(), uint32_t(out->size()));
    };
    if ((m_streamFlags & 1) && m_analyzer.GetMetaData())
        reported->metadata = AMF::CloneValue(m_analyzer.GetMetaData());
    if (m_streamFlags & 2)
        copy(m_analyzer.GetVideoHeader(), &reported->videoHeader);
    if (m_streamFlags & 4)
        copy(m_analyzer.GetAudioHeader(), &reported->audioHeader);
    reported->videoStarted = (m_streamFlags & 0x20) != 0;
    reported->audioStarted = (m_streamFlags & 0x10) != 0;
}

void PublishPipe::ResendTo(Subscriber* subscriber, uint32_t flags) {
    NW::NWLockGuard guard(m_lock);
    if (!m_active || !subscriber)
        return;
    auto send = [&](const PPacket& packet, uint32_t kind) {
        if (PPacketWrapper* wrapper = PPacketWrapper::Create(packet))
            _DeliverTo(subscriber, wrapper, kind);
    };
    if (flags & RESEND_METADATA) {
        PPacket packet;
        if (m_analyzer.MakeMetaDataPacket(packet) == 0)
            send(packet, LIVE_METADATA);
    }
    if (flags & RESEND_VIDEO_HEADER)
        if (const PPacket* header = m_analyzer.GetVideoHeader())
            send(*header, LIVE_VIDEO_HEADER);
    if (flags & RESEND_AUDIO_HEADER)
        if (const PPacket* header = m_analyzer.GetAudioHeader())
            send(*header, LIVE_AUDIO_HEADER);
}

void PublishPipe::_FanOut(const PPacket& packet, uint32_t kind) {
    if (!m_active || m_subscriberCount == 0)
        return;
    PPacketWrapper* wrapper = PPacketWrapper::Create(packet);
    if (!wrapper)
        return;
    _Broadcast(wrapper, kind, 0);
    // Metadata and sequence headers reach a subscriber that has not started with its start, right before
    // its first picture; commands and user-control messages reach it at once, through its group's queue.
    const bool config = kind == LIVE_METADATA || kind == LIVE_DATA || kind == LIVE_AUDIO_HEADER ||
                        kind == LIVE_VIDEO_HEADER;
    if (!config)
        for (Subscriber* subscriber : m_subscribers) {
            wrapper->AddRef();
            _DeliverTo(subscriber, wrapper, kind);
        }
    wrapper->Release();
}

void PublishPipe::_ClearGop() {
    while (PPacketHolder* holder = m_gopCache.PopFront())
        delete holder;
    m_gopTime = 0;
    m_gopBytes = 0;
}

bool PublishPipe::_KeepConfig(std::vector<uint8_t>& kept, const uint8_t* data, uint32_t length) {
    if (kept.size() == length && std::equal(data, data + length, kept.begin()))
        return true;
    try {
        kept.assign(data, data + length);
    } catch (...) {
        kept.clear();  // the next one counts as changed
    }
    return false;
}

void PublishPipe::_DropGopAudio() {
    for (PPacketHolder *holder = m_gopCache.Front(), *next; holder; holder = next) {
        next = m_gopCache.NextOf(holder);
        const PacketHeader& header = holder->GetPacket()->header;
        if (header.typeId != MSG_AUDIO)
            continue;
        m_gopBytes -= header.length;
        NW::NWNodeList::Remove(holder);
        delete holder;
    }
}

void PublishPipe::_CacheGop(PPacketWrapper* wrapper) {
    PPacketHolder* holder = new (std::nothrow) PPacketHolder(wrapper);
    if (!holder) {
        // A cache with a hole would start late subscribers on broken pictures.
        _ClearGop();
        return;
    }
    m_gopCache.PushBack(holder);
    m_gopBytes += wrapper->GetPacket().header.length;
    uint64_t first = m_gopCache.Front()->GetPacket()->header.runningTime;
    uint64_t last = wrapper->GetPacket().header.runningTime;
    m_gopTime = last > first ? last - first : 0;
    // Keyframes that stop coming must not grow the cache without end: past the bounds late subscribers
    // wait for the next keyframe instead.
    if (m_gopCache.GetCount() > kMaxGopFrames || m_gopBytes > kMaxGopBytes || m_gopTime > kMaxGopMs)
        _ClearGop();
}

void PublishPipe::_SendStartConfig(Subscriber* subscriber, const PPacketWrapper& picture) {
    // Under the pipe's lock, in the subscriber's one delivery order: nothing of the stream can come
    // between these and the picture they configure. The headers carry that picture's time, so that what
    // the player receives never goes back in time; the metadata opens the player's timeline at 0 (ffmpeg
    // takes an onMetaData at any other time for a subtitle stream of its own).
    const PacketHeader& first = picture.GetPacket().header;
    auto send = [&](PPacket& packet, uint32_t kind) {
        if (PPacketWrapper* wrapper = PPacketWrapper::Create(packet)) {
            // Configuration of that picture, as old as it for the queue and the lag.
            wrapper->SetArrival(picture.GetArrival());
            _DeliverTo(subscriber, wrapper, kind);
        }
    };
    auto stamp = [&](PPacket& packet) {
        // A resumed subscriber may have had sound a little past the picture: its header does not go back.
        const bool video = packet.header.typeId == MSG_VIDEO;
        const uint64_t after = subscriber->m_resuming ? subscriber->m_resumeAfter[video] : 0;
        const uint64_t ahead = after > first.runningTime + 1 ? after - 1 - first.runningTime : 0;
        packet.header.runningTime = first.runningTime + ahead;
        packet.header.absoluteTime = first.absoluteTime + ahead;
        packet.header.timestamp = uint32_t(first.timestamp + ahead);
    };
    PPacket packet;
    if (!subscriber->m_resuming && m_analyzer.MakeMetaDataPacket(packet) == 0) {
        packet.header.runningTime = 0;
        packet.header.timestamp = 0;
        send(packet, LIVE_METADATA);
    }
    if (const PPacket* header = m_analyzer.GetVideoHeader()) {
        packet.CopyFrom(*header);
        stamp(packet);
        send(packet, LIVE_VIDEO_HEADER);
    }
    if (const PPacket* header = m_analyzer.GetAudioHeader()) {
        packet.CopyFrom(*header);
        stamp(packet);
        send(packet, LIVE_AUDIO_HEADER);
    }
}

void PublishPipe::_StartOnGop(Subscriber* subscriber) {
    PPacketHolder* front = m_gopCache.Front();
    const uint64_t start = front->GetPacket()->header.runningTime;
    subscriber->m_mode.store(m_analyzer.GetCodecFlags());
    if (subscriber->m_sink && !subscriber->m_resuming)
        subscriber->m_sink->OnLiveStart(start);
    subscriber->m_started = true;
    subscriber->m_videoStarted = true;
    // With nothing else queued for its group the start is walked here, on the caller's thread (the
    // player's own, mostly), instead of waking the executor; a large GOP still goes by the executor,
    // so that its copy does not hold up the caller's other sockets.
    LiveGroup* group = subscriber->m_group;
    const bool held = m_gopBytes <= kMaxHeldStartBytes && group->BeginHeld();
    _Join(subscriber);
    // A resumed subscriber that had this group's keyframe before its pause has its configuration too, and
    // none gets what it had: only what followed what it was sent, kind by kind.
    const bool resuming = subscriber->m_resuming;
    const uint64_t* after = subscriber->m_resumeAfter;
    if (!resuming || start >= after[1])
        _SendStartConfig(subscriber, *front->GetWrapper());
    for (PPacketHolder* cached : m_gopCache) {
        const PacketHeader& header = cached->GetPacket()->header;
        if (resuming && header.runningTime < after[header.typeId == MSG_VIDEO])
            continue;
        cached->GetWrapper()->AddRef();
        _DeliverTo(subscriber, cached->GetWrapper(), LIVE_MEDIA);
    }
    subscriber->m_resuming = false;
    if (held)
        group->RunHeld();
}

void PublishPipe::OnMetaData(AMF::AMFVarPtr value) {
    // The first metadata of a publish restarts the subscribers' queues; later ones (a publisher that
    // repeats it) pass without dropping what is queued.
    uint32_t kind = (m_streamFlags & 1) ? LIVE_DATA : LIVE_METADATA;
    m_streamFlags |= 1;
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnMetaData(this, value);
    _FanOut(m_analyzer.GetMetaDataPacket(), kind);
}

void PublishPipe::OnAudioHeader(const uint8_t* data, uint32_t length) {
    m_streamFlags |= 4;
    // Sound before a new decoder configuration does not decode with it: late subscribers get the cached
    // pictures, and sound from here on. Encoders repeat an unchanged one: that changes nothing.
    if (!_KeepConfig(m_audioConfig, data, length))
        _DropGopAudio();
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnAACSeqHdr(this, data, length);
    if (const PPacket* header = m_analyzer.GetAudioHeader())
        _FanOut(*header, LIVE_AUDIO_HEADER);
}

void PublishPipe::OnVideoHeader(const uint8_t* data, uint32_t length) {
    m_streamFlags |= 2;
    // Pictures before a new decoder configuration do not decode with it: late subscribers start at the
    // keyframe that follows. Encoders repeat an unchanged one (after every keyframe, some of them): the
    // cached pictures still decode with it, and late subscribers start on them at once.
    if (!_KeepConfig(m_videoConfig, data, length))
        _ClearGop();
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnAVCSeqHdr(this, data, length);
    if (const PPacket* header = m_analyzer.GetVideoHeader())
        _FanOut(*header, LIVE_VIDEO_HEADER);
}

void PublishPipe::OnAudioStart() {
    m_streamFlags |= 0x10;
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnAudioStart(this);
}

void PublishPipe::OnVideoStart() {
    m_streamFlags |= 0x20;
    if (PublishHandler* handler = m_manager ? m_manager->m_handler.load() : nullptr)
        handler->OnVideoStart(this);
}

void PublishPipe::OnVideo(PPacket& packet) {
    PPacketWrapper* wrapper = PPacketWrapper::Create(packet);
    if (!wrapper)
        return;
    bool keyframe = IsVideoKeyframe(packet);
    if (keyframe) {
        _ClearGop();
        _CacheGop(wrapper);
    } else if (!m_gopCache.IsEmpty()) {
        _CacheGop(wrapper);
    }
    if (m_active) {
        _Broadcast(wrapper, LIVE_MEDIA, LiveGroup::kVideo | (keyframe ? uint32_t(LiveGroup::kKeyframe) : 0u));
        // Those that have not started start on the GOP this packet ends (it reaches them with it). Each
        // leaves the list as it starts: the next one is taken first.
        for (Subscriber *subscriber = m_subscribers.Front(), *next; subscriber && !m_gopCache.IsEmpty();
             subscriber = next) {
            next = m_subscribers.NextOf(subscriber);
            _StartOnGop(subscriber);
        }
    }
    wrapper->Release();
}

void PublishPipe::OnAudio(PPacket& packet) {
    PPacketWrapper* wrapper = PPacketWrapper::Create(packet);
    if (!wrapper)
        return;
    if (!m_gopCache.IsEmpty())
        _CacheGop(wrapper);
    if (m_active) {
        _Broadcast(wrapper, LIVE_MEDIA, 0);
        // Those that have not started start on the GOP this packet ends, or, when no video is known
        // (declared or seen), on this packet; with video they wait for a keyframe. Each leaves the list as
        // it starts: the next one is taken first.
        const bool video = (m_analyzer.GetCodecFlags() & CODEC_VIDEO) != 0;
        for (Subscriber *subscriber = m_subscribers.Front(), *next; subscriber; subscriber = next) {
            next = m_subscribers.NextOf(subscriber);
            if (!m_gopCache.IsEmpty()) {
                _StartOnGop(subscriber);
            } else if (!video) {
                subscriber->m_mode.store(m_analyzer.GetCodecFlags());
                if (subscriber->m_sink && !subscriber->m_resuming)
                    subscriber->m_sink->OnLiveStart(packet.header.runningTime);
                subscriber->m_started = true;
                _Join(subscriber);
                _SendStartConfig(subscriber, *wrapper);
                subscriber->m_resuming = false;
                wrapper->AddRef();
                _DeliverTo(subscriber, wrapper, LIVE_MEDIA);
            }
        }
    }
    wrapper->Release();
}

void PublishPipe::OnVideoRefused(const char* reason) {
    if (!m_videoRefusedLogged) {
        m_videoRefusedLogged = true;
        NW::NWLogWarning("PublishPipe", __LINE__, "RTMP::PublishPipe::OnVideoRefused", "%s: %s", m_name.c_str(),
                         reason);
    }
}

}  // namespace RTMP
