#include "media/FLVPlayer.h"

#include <algorithm>

#include "NW/NWResult.h"
#include "platform/Time.h"

namespace RTMP {

using FLVUtils::FLVIndex;
using FLVUtils::FLVTag;

namespace {

class SystemClock : public FLVClock {
public:
    uint64_t NowMs() override { return plat::MonotonicMs(); }
};

}  // namespace

FLVClock* FLVClock::System() {
    static SystemClock clock;
    return &clock;
}

FLVPlayer::FLVPlayer()
    : m_readEvent(nullptr, NW::NW_FILEEVENT_READ, &FLVPlayer::_ReadDone, this), m_clock(FLVClock::System()) {
    m_readEvent.attributes |= NW::NWTaskEvent::kEmbedded;
}

FLVPlayer::~FLVPlayer() {
    // A player is deleted closed; these only matter for one dropped half-way (never with reads in flight).
    ReleaseIndex();
    if (m_task)
        NW::NWTask::Detach(&m_task);
}

uint32_t FLVPlayer::Init(NW::NWTask* task, IStreamHandler* stream) {
    if (!task || !stream)
        return NW::NW_R_INVALIDARGS;
    if (m_task)
        NW::NWTask::Detach(&m_task);
    task->Attach(&m_task);
    m_stream = stream;
    m_state = kCreated;
    m_target = kNoTarget;
    m_playState = kPlayCreated;
    return 0;
}

void FLVPlayer::ReleaseIndex() {
    if (m_index)
        FLVIndex::Release(&m_index, m_stream);
}

uint32_t FLVPlayer::Open(const char* flvPath, const char* idxPath, int64_t startMs, int64_t lengthMs) {
    if (!m_task || m_state == kClosed)
        return NW::NW_R_SHUTTINGDOWN;
    switch (m_playState) {
    case kPaused:
        return Resume();
    case kPlaying:
    case kPauseAsked:
    case kResumeAsked:
    case kSeekAsked:
    case kContinueAsked:
        return 0;
    default:
        break;
    }
    if (m_pendingReads) {
        // The buffer is still being filled for the old file: stop that first.
        if (m_index)
            m_index->CancelReads(m_task);
        return NW::NW_R_INPROGRESS;
    }
    // A play list moving on reaches here from the finished state with the old index still held: let go
    // of it, or the stream would sit on two reader lists.
    ReleaseIndex();
    Reset(startMs, lengthMs);
    m_flvPath = flvPath ? flvPath : "";
    uint32_t r = FLVIndex::Acquire(&m_index, flvPath, idxPath, m_stream);
    if (r != 0 || !m_index)
        return NW::NW_R_FAILURE;
    MakeOrders();  // asked while the play before stopped
    return 0;
}

uint32_t FLVPlayer::OpenLater(int64_t startMs, int64_t lengthMs) {
    if (!m_task || m_state == kClosed)
        return NW::NW_R_SHUTTINGDOWN;
    if ((m_state != kStopped && m_state != kCreated) || m_playState != kPlayCreated || m_pendingReads)
        return NW::NW_R_FAILURE;
    ReleaseIndex();
    Reset(startMs, lengthMs);
    m_flvPath.clear();
    m_awaitingIndex = true;
    MakeOrders();  // asked while the play before stopped
    return 0;
}

uint32_t FLVPlayer::Adopt(const char* flvPath, NW::NWSharedPtr<FLVIndex>* index) {
    if (!m_awaitingIndex || m_state != kCreated || !index || !*index)
        return NW::NW_R_FAILURE;
    m_awaitingIndex = false;
    m_flvPath = flvPath ? flvPath : "";
    m_index = std::move(*index);
    return 0;
}

void FLVPlayer::Reset(int64_t startMs, int64_t lengthMs) {
    m_requestedStart = startMs;
    m_startPaused = false;
    // m_orders stays: what waits now was asked while the play before stopped, for this one.
    m_paused = false;
    m_holdSends = false;
    m_requestedLength = lengthMs;
    m_state = kCreated;
    m_target = kNoTarget;
    m_current = 0;
    m_first = 0;
    m_last = -1;
    m_startTime = -1;
    m_length = -1;
    m_waiting = false;
    m_metadataSent = m_audioHeaderSent = m_videoHeaderSent = m_headersDone = false;
    m_awaitingContinue = false;
    m_window.clear();  // bytes of the old file
    m_windowAtEnd = false;
    m_available = UINT32_MAX;
    m_changed = false;
    m_wakePending = false;
    m_awaitingIndex = false;
}

uint32_t FLVPlayer::Locate(int64_t t, uint32_t* sequence) const {
    uint32_t r = m_index->FindKeyframe(t, sequence);
    if (r == FLVIndex::kNoKeyframe && m_index->GetKeyframeCount() == 0)
        r = m_index->FindTag(t, sequence);
    return r;
}

uint32_t FLVPlayer::SetRange() {
    if (m_awaitingIndex)
        return NW::NW_R_INPROGRESS;
    if (!m_index)
        return NW::NW_R_FAILURE;
    if (!m_index->IsReady())
        return m_index->GetResult() ? m_index->GetResult() : uint32_t(NW::NW_R_INPROGRESS);
    // A caller that saw the index ready at once is told by OnIndexReady as well: the play starts once.
    if (m_state != kCreated)
        return 0;
    // An FLV with no audio or video tag exists but has nothing to play.
    if (m_index->GetTagCount() == 0)
        return NW::NW_R_INVALIDFILE;
    // 0 is the beginning of the file: the sound before its first picture is part of it.
    uint32_t first = 0;
    if (m_requestedStart > 0) {
        uint32_t r = Locate(m_requestedStart, &first);
        if (r != 0)
            return r;
    }
    int64_t last;
    if (m_requestedLength < 1) {
        last = int64_t(m_index->GetTagCount()) - 1;
    } else {
        int64_t end = m_requestedStart > 0 ? m_requestedStart + m_requestedLength : m_requestedLength;
        uint32_t tag = 0;
        uint32_t r = Locate(end, &tag);
        if (r != 0)
            return r;
        last = tag;
        m_length = m_requestedLength;
    }
    m_first = first;
    m_last = last;
    m_current = first;
    m_state = kOpen;
    m_playState = m_startPaused ? kPaused : kPlaying;
    m_paused = m_startPaused;
    m_startPaused = false;
    ResetClock();
    // What was asked before the start follows its statuses, before anything of the file is sent.
    m_holdSends = true;
    m_stream->OnPlayStart(0);
    MakeOrders();
    m_holdSends = false;
    SendNext();
    return 0;
}

void FLVPlayer::ResetClock() {
    const FLVTag* tag = m_index ? m_index->GetTag(m_current) : nullptr;
    if (!tag || int64_t(m_current) > m_last)
        return;
    m_startTime = tag->timestamp;
    m_clockStart = m_clock->NowMs();
    m_waiting = false;
}

int FLVPlayer::Step() {
    if (m_target >= m_state)
        return 0;
    if (m_state == kCreated)
        m_state = kOpen;
    if (m_state == kOpen) {
        if (m_pendingReads) {
            // The read callback steps again once the cancelled reads are back.
            if (m_index)
                m_index->CancelReads(m_task);
            return 1;
        }
        ReleaseIndex();
        m_awaitingIndex = false;
        m_state = kStopped;
        // Not playing any more: a stream restarting its play list opens again from here.
        m_playState = kPlayCreated;
        m_awaitingContinue = false;
        bool stopOnly = m_target == kStopped;
        if (stopOnly)
            m_target = kNoTarget;
        // The stream may open its next item from here.
        m_stream->OnPlayerStopped();
        if (stopOnly)
            return 1;
    }
    if (m_state == kStopped && m_target < kStopped) {
        FailOrders(NW::NW_R_CANCELED);  // asked while it closed
        m_state = kClosed;
        NW::NWTask::Detach(&m_task);
        IStreamHandler* stream = m_stream;
        stream->OnPlayerClosed();  // last: the stream may delete the player
    }
    return 1;
}

void FLVPlayer::SendPacket() {
    m_awaitingContinue = true;
    m_stream->SendPacket(&m_packet, 1);
}

void FLVPlayer::SendNext() {
    if (Step() || m_holdSends)
        return;
    // One packet with the stream and one read in flight at most; nothing while paused or finished.
    if (m_state != kOpen || !m_index || m_pendingReads || m_awaitingContinue || m_playState != kPlaying)
        return;
    if (!m_headersDone) {
        const FLVTag* at = m_index->GetTag(m_current);
        if (!m_metadataSent) {
            m_metadataSent = true;
            m_packet.Init(kKeptBlocks);
            if (m_current != 0 && at)
                m_startTime = at->timestamp;
            // From the first tag's time, not from 0: a file whose times start late (a recording of a
            // long-running stream) lasts from there.
            m_index->WriteMetaData(m_startTime, m_length, &m_packet);
            // At 0, as on a live join: ffmpeg takes an onMetaData at any other time for a data stream of
            // its own. Sent first, it keeps what the player receives in order of time.
            m_packet.header.timestamp = 0;
            m_packet.header.pieceKind = PIECE_WHOLE;
            m_packet.header.received = m_packet.header.length;
            m_packet.header.flags = PF_ABSOLUTE;
            SendPacket();
            return;
        }
        const FLVUtils::FLVSeqHeader* headers[2] = {m_index->GetAudioHeader(), m_index->GetVideoHeader()};
        bool* sent[2] = {&m_audioHeaderSent, &m_videoHeaderSent};
        for (int k = 0; k < 2; ++k) {
            if (*sent[k])
                continue;
            *sent[k] = true;
            const FLVUtils::FLVSeqHeader* h = headers[k];
            if (!h)
                continue;
            m_packet.Init(kKeptBlocks);
            m_packet.header.typeId = h->type;
            // The time of the picture it precedes, as the metadata: what a player receives never goes back.
            m_packet.header.timestamp = at ? at->timestamp : h->timestamp;
            m_packet.header.length = uint32_t(h->payload.size());
            m_packet.header.pieceKind = PIECE_WHOLE;
            m_packet.header.received = m_packet.header.length;
            m_packet.header.flags = PF_ABSOLUTE | (k == 0 ? uint32_t(PF_AUDIO_SEQ_HEADER) : uint32_t(PF_VIDEO_SEQ_HEADER | PF_KEYFRAME));
            m_packet.payload.Write(h->payload.data(), uint32_t(h->payload.size()));
            SendPacket();
            return;
        }
        m_headersDone = true;
    }
    if (int64_t(m_current) > m_last) {
        m_playState = kFinished;
        m_stream->OnPlayComplete();
        return;
    }
    if (m_current >= m_available) {
        EndAtCut();  // played again after a seek: the file still ends here
        return;
    }
    const FLVTag* tag = m_index->GetTag(m_current);
    if (m_pacing && tag) {
        // Signed: a tag before the clock's start (a seek backwards in a file with odd times) is late,
        // not four billion milliseconds ahead.
        int64_t ahead = int64_t(tag->timestamp) - m_startTime;
        int64_t elapsed = int64_t(m_clock->NowMs() - m_clockStart);
        if (m_waiting) {
            if (elapsed + kResumeMs < ahead) {
                if (!m_wakePending) {
                    m_wakePending = true;
                    m_stream->RunLater(&FLVPlayer::_Wake, this);
                }
                return;
            }
            m_waiting = false;
        } else if (elapsed + kLeadMs < ahead) {
            m_waiting = true;
            if (!m_wakePending) {
                m_wakePending = true;
                m_stream->RunLater(&FLVPlayer::_Wake, this);
            }
            return;
        }
    }
    ReadTag();
}

void FLVPlayer::_Wake(void* argument) {
    auto* self = static_cast<FLVPlayer*>(argument);
    self->m_wakePending = false;
    if (!self->m_pendingReads)
        self->SendNext();
}

FLVPlayer::Take FLVPlayer::TakeFromWindow() {
    const FLVTag* tag = m_index->GetTag(m_current);
    const uint64_t offset = tag->Offset();
    if (offset < FLVUtils::kFlvTagPrefix)
        return kChanged;  // no file has a tag there
    const uint64_t head = offset - FLVUtils::kFlvTagPrefix;
    const uint64_t windowEnd = m_windowOffset + m_window.size();
    if (head < m_windowOffset || (!m_windowAtEnd && offset + tag->dataSize > windowEnd))
        return kNotRead;
    if (offset + tag->dataSize > windowEnd)
        return kCut;
    // The header before the data must be the one the index was made from: a file rewritten in place
    // has something else there.
    const uint8_t* h = m_window.data() + (head - m_windowOffset);
    const uint32_t prevTagSize = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    const uint32_t dataSize = uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    const uint32_t timestamp = uint32_t(h[11]) << 24 | uint32_t(h[8]) << 16 | uint32_t(h[9]) << 8 | h[10];
    if (prevTagSize != tag->prevTagSize || h[4] != tag->type || dataSize != tag->dataSize ||
        timestamp != tag->timestamp)
        return kChanged;
    m_packet.Init(kKeptBlocks);
    m_packet.header.timestamp = tag->timestamp;
    m_packet.header.typeId = tag->type;
    m_packet.header.length = tag->dataSize;
    m_packet.header.pieceKind = PIECE_WHOLE;
    m_packet.header.received = tag->dataSize;
    m_packet.header.flags = PF_ABSOLUTE | (tag->keyframe ? uint32_t(PF_KEYFRAME) : 0u);
    m_packet.payload.Write(m_window.data() + (offset - m_windowOffset), tag->dataSize);
    return kTaken;
}

bool FLVPlayer::SendFromWindow() {
    switch (TakeFromWindow()) {
    case kTaken:
        SendPacket();
        return true;
    case kCut:
        EndAtCut();
        return true;
    case kChanged:
        EndFailed(true);
        return true;
    default:
        return false;
    }
}

void FLVPlayer::EndAtCut() {
    m_available = std::min(m_available, m_current);
    m_playState = kFinished;
    m_index->MarkStale();
    m_stream->OnPlayStop();
}

void FLVPlayer::EndFailed(bool stale) {
    m_playState = kFinished;
    m_window.clear();
    if (stale) {
        m_changed = true;
        m_index->MarkStale();
    }
    m_stream->OnPlayFailed();
}

void FLVPlayer::ReadTag() {
    const FLVTag* tag = m_index->GetTag(m_current);
    if (!tag) {
        m_target = kStopped;
        Step();
        return;
    }
    if (SendFromWindow())
        return;  // read with an earlier tag, or the play ends here
    if (tag->Offset() < FLVUtils::kFlvTagPrefix) {
        EndFailed(true);
        return;
    }
    // This tag and the ones after it that fit in one read unit, each with its header.
    uint64_t start = tag->Offset() - FLVUtils::kFlvTagPrefix;
    uint64_t end = tag->Offset() + tag->dataSize;
    for (uint32_t next = m_current + 1; int64_t(next) <= m_last; ++next) {
        const FLVTag* t = m_index->GetTag(next);
        if (!t || t->Offset() < end + FLVUtils::kFlvTagPrefix || t->Offset() + t->dataSize - start > kReadUnit)
            break;
        end = t->Offset() + t->dataSize;
    }
    m_readOffset = start;
    m_readLength = uint32_t(end - start);
    m_window.clear();
    m_windowOffset = start;
    m_windowAtEnd = false;
    m_readBuffer.Reset(kKeptBlocks);
    m_readFor = m_current;
    uint32_t r = m_index->ReadAt(&m_readBuffer, m_readLength, m_readOffset, m_task, &m_readEvent);
    if (r != 0) {
        EndFailed(false);
        return;
    }
    ++m_pendingReads;
}

void FLVPlayer::_ReadDone(NW::NWTask* task, NW::NWTaskEvent* event) {
    auto* self = static_cast<FLVPlayer*>(event->argument);
    auto* ev = static_cast<NW::NWFileEvent*>(event);
    --self->m_pendingReads;
    if (self->Step() || self->m_state != kOpen)
        return;
    if (ev->result == NW::NW_R_CANCELED) {
        self->m_target = kStopped;
        self->Step();
        return;
    }
    // A file cut short under its index ends inside the read: what lies before the cut is still played.
    const bool atEnd = ev->result == NW::NW_R_EOF || (ev->result == 0 && ev->n < self->m_readLength);
    if (ev->result != 0 && !atEnd) {
        // A read error: the play ends (Play.Failed answers it), whatever was made meanwhile.
        self->m_playState = kFinished;
        self->EndFailed(false);
        return;
    }
    const uint32_t got = std::min(ev->n, self->m_readLength);
    self->m_window.resize(got);
    self->m_readBuffer.Read(self->m_window.data(), got);
    self->m_windowAtEnd = atEnd;
    switch (self->m_playState) {
    case kPlaying:
        if (self->m_current != self->m_readFor)
            self->SendNext();  // sought meanwhile: from the window if it holds the tag, else read
        else if (!self->SendFromWindow())
            self->EndFailed(false);  // the read did not bring the tag it was made for
        break;
    case kContinueAsked:
        self->m_playState = kPlaying;
        if (self->m_headersDone)
            ++self->m_current;
        self->m_awaitingContinue = false;
        self->SendNext();
        break;
    default:
        break;
    }
}

void FLVPlayer::Continue() {
    // With no packet at the stream this Continue belongs to one sent before a seek: it moves nothing,
    // and while the seek's read is in flight it must not count for the tag that read brings.
    if (!m_awaitingContinue) {
        if (!m_pendingReads)
            SendNext();
        return;
    }
    if (m_pendingReads) {
        if (m_playState == kPlaying)
            m_playState = kContinueAsked;
        return;
    }
    if (m_headersDone)
        ++m_current;
    m_awaitingContinue = false;
    SendNext();
}

uint32_t FLVPlayer::SeekTime(int64_t timeMs) {
    return Ask(kOrderSeek, timeMs);
}

uint32_t FLVPlayer::Pause(int64_t timeMs) {
    return Ask(kOrderPause, timeMs);
}

uint32_t FLVPlayer::Resume() {
    return Ask(kOrderResume, 0);
}

bool FLVPlayer::TakesOrders() const {
    return m_state == kOpen && m_target == kNoTarget && m_index && m_index->IsReady() &&
           m_playState != kPlayCreated;
}

uint32_t FLVPlayer::Ask(Order order, int64_t timeMs) {
    if (m_orders.empty() && !TakesOrders() && !IsStarting() && !IsStopping())
        return order == kOrderSeek ? uint32_t(NW::NW_R_FAILURE) : 0u;  // no play to ask
    if (!m_orders.empty() && m_orders.back().order == order) {
        // Folded: a seek behind a seek moves once, to the later time.
        OrderRun& run = m_orders.back();
        if (run.count < UINT32_MAX)
            ++run.count;
        run.timeMs = timeMs;
    } else if (m_orders.size() >= kMaxOrderRuns) {
        // Only a client alternating orders by the thousand while its play starts gets here.
        FailOrder(order, NW::NW_R_QUEUEFULL);
        return 0;
    } else {
        m_orders.push_back({order, 1, timeMs});
    }
    MakeOrders();
    return 0;
}

void FLVPlayer::MakeOrders() {
    if (m_makingOrders)
        return;  // the loop under way takes what is asked from inside it
    m_makingOrders = true;
    const bool held = m_holdSends;
    m_holdSends = true;  // all of them are answered before anything is sent
    bool made = false;
    while (!m_orders.empty()) {
        const OrderRun run = m_orders.front();
        const bool now = TakesOrders();
        // While starting, a pause or resume with nothing before it is answered now and the play starts
        // that way; a seek needs the start, and what follows it waits with it.
        if (!now && !(IsStarting() && run.order != kOrderSeek))
            break;
        m_orders.pop_front();
        made = made || now;
        for (uint32_t i = 1; i <= run.count; ++i) {
            if (run.order == kOrderSeek) {
                if (i < run.count) {
                    m_stream->OnSeek();  // folded into the last seek of the run, which moves
                    continue;
                }
                const uint32_t r = SeekNow(run.timeMs);
                if (r != 0)
                    m_stream->OnSeekFailed(r);
            } else if (!now) {
                m_startPaused = run.order == kOrderPause;
                if (m_startPaused)
                    m_stream->OnPause();
                else
                    m_stream->OnResume();
            } else if (run.order == kOrderPause) {
                PauseNow();
            } else {
                ResumeNow();
            }
        }
    }
    m_holdSends = held;
    m_makingOrders = false;
    if (made && !held)
        SendNext();  // from where the orders left the play, unless paused or finished
}

void FLVPlayer::FailOrders(uint32_t result) {
    std::deque<OrderRun> orders;
    orders.swap(m_orders);
    for (const OrderRun& run : orders)
        for (uint32_t i = 0; i < run.count; ++i)
            FailOrder(run.order, result);
}

void FLVPlayer::FailOrder(Order order, uint32_t result) {
    if (order == kOrderSeek)
        m_stream->OnSeekFailed(result);
    else
        m_stream->OnPauseFailed(result);
}

uint32_t FLVPlayer::SeekNow(int64_t timeMs) {
    if (!m_index || !m_index->IsReady() || m_state != kOpen)
        return NW::NW_R_FAILURE;
    if (m_changed)
        return NW::NW_R_INVALIDFILE;
    uint32_t tag = 0;
    uint32_t r = Locate(timeMs, &tag);
    if (r != 0)
        return r;
    if (tag >= m_available) {
        // The file was cut: a time it still holds plays from the last keyframe before the cut.
        const FLVTag* last = m_available > 0 ? m_index->GetTag(m_available - 1) : nullptr;
        if (!last || timeMs > int64_t(last->timestamp))
            return FLVIndex::kNoKeyframe;
        uint32_t k = m_index->GetKeyframeCount();
        while (k > 0 && m_index->GetKeyframe(k - 1)->sequence >= m_available)
            --k;
        if (k == 0 && m_index->GetKeyframeCount() != 0)
            return FLVIndex::kNoKeyframe;
        tag = k > 0 ? m_index->GetKeyframe(k - 1)->sequence : m_available - 1;
    }
    SeekTo(tag);
    return 0;
}

void FLVPlayer::SeekTo(uint32_t tag) {
    m_current = tag;
    m_awaitingContinue = false;
    // Paused or not as the client last said, from the end too.
    m_playState = m_paused ? kPaused : kPlaying;
    m_stream->OnSeek();
    ResetClock();
    SendNext();
}

void FLVPlayer::PauseNow() {
    // A finished play stays finished (it is not completed twice); a seek then finds it paused.
    m_paused = true;
    if (m_playState == kPlaying)
        m_playState = kPaused;
    ResetClock();
    m_stream->OnPause();
}

void FLVPlayer::ResumeNow() {
    m_paused = false;
    const bool resumed = m_playState == kPaused;
    if (resumed) {
        m_playState = kPlaying;
        ResetClock();
    }
    m_stream->OnResume();
    if (resumed)
        SendNext();
}

void FLVPlayer::Stop() {
    // What waits was asked of the play that stops; what is asked from here waits for the next one.
    FailOrders(NW::NW_R_CANCELED);
    if (m_state == kStopped)
        return;  // nothing more to stop
    m_target = kStopped;
    Step();
}

void FLVPlayer::Close() {
    FailOrders(NW::NW_R_CANCELED);
    m_target = kClosed - 1;
    Step();
}

}  // namespace RTMP
