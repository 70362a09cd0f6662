/*
 * Implements the publishing end of a stream. QueuePacket sends commands and user-control messages
 * straight to the pipe and passes media to the publisher's own analyzer, which calls back
 * OnMetaData, OnAudio, OnVideo and the rest. While the publisher's nonzero id is the pipe's
 * current one, packets are fed to the pipe; the first one fed triggers _GoLive, which sends the
 * analyzer's metadata, headers and pending packets ahead of it. While another publisher is
 * current, packets from the last video keyframe on are kept in m_pending, within frame, byte and
 * time bounds. Init must bind a pipe before Start does anything.
 */
#include "media/Publisher.h"

#include <new>

#include "NW/NWResult.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"

namespace RTMP {

namespace {

bool IsVideoKeyframe(const PPacket& packet) {
    return packet.header.typeId == MSG_VIDEO && (packet.header.flags & PF_KEYFRAME) != 0;
}

}  // namespace

Publisher::Publisher()
    : m_manager(nullptr), m_pipe(nullptr), m_publishId(0), m_live(false), m_pendingBytes(0), m_sink(nullptr) {
    m_analyzer.SetHandler(this);
}

// Stop runs first because it releases the pipe through m_manager, so the manager reference is
// dropped last.
Publisher::~Publisher() {
    Stop();
    _ClearPending();
    ReleasePublisherMgr(m_manager);
}

uint32_t Publisher::Init(int32_t managerId, const char* name, IStreamHandler* sink) {
    m_sink = sink;
    // The manager survives a repeated Init, but a second Init on a bound publisher is refused.
    if (!m_manager)
        m_manager = AcquirePublisherMgr(managerId);
    if (!m_manager)
        return NW::NW_R_INVALIDARGS;
    if (m_pipe)
        return NW::NW_R_INVALIDARGS;
    return m_manager->CreatePipe(name, &m_pipe, PublisherMgr::CREATE_PUBLISHER);
}

bool Publisher::Start() {
    if (!m_pipe)
        return false;
    // An id is taken only on the first Start, so a restarted publisher keeps it.
    if (m_publishId == 0)
        m_publishId = m_pipe->NextPublishId();
    m_pipe->AddPublisher(this);
    m_manager->AttachWaiting(m_pipe);
    return true;
}

void Publisher::Stop() {
    if (!m_pipe)
        return;
    m_pipe->RemovePublisher(this);
    m_manager->ReleasePipe(&m_pipe, false);
    m_pipe = nullptr;
    // Clearing m_live makes the next feed go through _GoLive again, resending the configuration.
    m_live = false;
    _ClearPending();
}

void Publisher::Release(Publisher** publisher) {
    if (!publisher || !*publisher)
        return;
    delete *publisher;
    *publisher = nullptr;
}

uint32_t Publisher::Open(int32_t managerId, const char* name, IStreamHandler* sink, Publisher** out) {
    *out = nullptr;
    auto* publisher = new (std::nothrow) Publisher;
    if (publisher == nullptr)
        return NW::NW_R_FAILURE;
    // On failure, deleting runs the destructor, which undoes whatever Init did bind.
    if (uint32_t r = publisher->Init(managerId, name, sink)) {
        Release(&publisher);
        return r;
    }
    if (!publisher->Start()) {
        Release(&publisher);
        return NW::NW_R_FAILURE;
    }
    *out = publisher;
    return 0;
}

NW::NWPString Publisher::GetStreamName() const {
    return m_pipe ? m_pipe->GetName() : NW::NWPString("");
}

uint64_t Publisher::GetAbsRecordTime() const {
    return m_pipe ? m_pipe->GetAbsRecordTime() : 0;
}

uint64_t Publisher::GetRunningTime() const {
    return m_pipe ? m_pipe->GetRunningTime() : 0;
}

bool Publisher::_IsCurrent() const {
    // Current needs a nonzero id, a linked node and the pipe's current id equal to ours.
    return m_publishId != 0 && IsLinked() && m_pipe->GetPublishId() == m_publishId;
}

void Publisher::QueuePacket(const PPacket& packet) {
    if (!m_pipe)
        return;
    // Only the low byte of typeId picks the kind; commands from a publisher that is not current
    // are dropped.
    uint32_t type = packet.header.typeId & 0xFF;
    if (type == MSG_COMMAND || type == MSG_USER_CTRL) {
        if (_IsCurrent())
            m_pipe->Feed(packet);
        return;
    }
    m_analyzer.Analyze(packet);
}

void Publisher::OnMetaData(AMF::AMFVarPtr) {
    // Only the current publisher's metadata reaches the pipe; another one's is sent when it goes live.
    if (m_live && _IsCurrent())
        m_pipe->Feed(m_analyzer.GetMetaDataPacket());
}

void Publisher::OnAudioHeader(const uint8_t*, uint32_t) {
    if (m_live && _IsCurrent())
        if (const PPacket* header = m_analyzer.GetAudioHeader())
            m_pipe->Feed(*header);
}

void Publisher::OnVideoHeader(const uint8_t*, uint32_t) {
    if (m_live && _IsCurrent())
        if (const PPacket* header = m_analyzer.GetVideoHeader())
            m_pipe->Feed(*header);
}

void Publisher::_GoLive(const PPacket& packet) {
    // The whole takeover runs under the pipe's lock, so the configuration, the pending packets and
    // this packet reach the pipe in one run.
    NW::NWLockGuard guard(m_pipe->m_lock);
    if (m_analyzer.GetMetaData())
        m_pipe->Feed(m_analyzer.GetMetaDataPacket());
    if (const PPacket* header = m_analyzer.GetVideoHeader())
        m_pipe->Feed(*header);
    if (const PPacket* header = m_analyzer.GetAudioHeader())
        m_pipe->Feed(*header);
    while (PPacket* pending = m_pending.PopFront()) {
        m_pipe->Feed(*pending);
        delete pending;
    }
    m_pendingBytes = 0;
    m_pipe->Feed(packet);
    m_live = true;
}

void Publisher::_ClearPending() {
    while (PPacket* pending = m_pending.PopFront())
        delete pending;
    m_pendingBytes = 0;
}

void Publisher::_Keep(const PPacket& packet) {
    PPacket* copy = new (std::nothrow) PPacket(packet);
    // Without memory for a copy, the partial GOP is dropped rather than kept with a gap.
    if (!copy) {
        _ClearPending();
        return;
    }
    m_pending.PushBack(copy);
    m_pendingBytes += packet.header.length;
    uint64_t first = m_pending.Front()->header.runningTime;
    uint64_t last = packet.header.runningTime;
    // Any bound exceeded clears everything; for example, first 1000 ms and last 11001 ms span
    // 10001 > 10000. The last > first test keeps a backward step from wrapping.
    if (m_pending.GetCount() > kMaxPendingFrames || m_pendingBytes > kMaxPendingBytes ||
        (last > first && last - first > kMaxPendingMs))
        _ClearPending();
}

bool Publisher::_FeedIfCurrent(const PPacket& packet) {
    if (!_IsCurrent())
        return false;
    if (m_live)
        m_pipe->Feed(packet);
    else
        _GoLive(packet);
    return true;
}

void Publisher::OnAudio(PPacket& packet) {
    if (_FeedIfCurrent(packet))
        return;
    // Losing the pipe while live drops the pending packets and the live state.
    if (m_live) {
        _ClearPending();
        m_live = false;
    } else if (!m_pending.IsEmpty()) {
        _Keep(packet);
    }
}

void Publisher::OnVideo(PPacket& packet) {
    if (_FeedIfCurrent(packet))
        return;
    bool keyframe = IsVideoKeyframe(packet);
    if (m_live) {
        _ClearPending();
        // A keyframe at the moment of losing the pipe starts the new pending list.
        if (keyframe)
            _Keep(packet);
        m_live = false;
    } else if (keyframe) {
        // Each new keyframe restarts the pending list, so it always begins on one.
        _ClearPending();
        _Keep(packet);
    } else if (!m_pending.IsEmpty()) {
        _Keep(packet);
    }
}

void Publisher::OnVideoRefused(const char* reason) {
    if (m_sink)
        m_sink->OnStreamRefused(reason);
}

}  // namespace RTMP
