/*
 * Keeps one subscriber's queue of shared packet holders in a node list. It tracks a running byte
 * total, and a duration measured on hub arrival times. Two slots hold sequence headers saved from
 * dropped media. PushBack appends media and PopFront hands out the saved headers before any list
 * media. PopGop, DropPartialGop and TrimTo drop from the front, and every drop goes through
 * _Dropped, which saves a header or counts the packet as audio or video and deletes it. DropAll
 * and Clear empty both the list and the slots.
 */
#include "media/PacketQueue.h"

#include <algorithm>

#include "NW/NWLogger.h"

namespace RTMP {

namespace {

// A picture that starts a GOP (a sequence header carries the keyframe flag too, but starts nothing).
bool IsKeyframe(const PPacketHolder* holder) {
    const PPacket* packet = holder->GetPacket();
    return packet && packet->header.typeId == MSG_VIDEO &&
           (packet->header.flags & (PF_KEYFRAME | PF_VIDEO_SEQ_HEADER)) == PF_KEYFRAME;
}

// A sequence header: 0 none, 1 audio, 2 video.
int HeaderKind(const PPacketHolder* holder) {
    const PPacket* packet = holder->GetPacket();
    if (!packet)
        return 0;
    if (packet->header.flags & PF_VIDEO_SEQ_HEADER)
        return 2;
    return (packet->header.flags & PF_AUDIO_SEQ_HEADER) ? 1 : 0;
}

// counts[0] takes audio and counts[1] video; a holder without a packet, or of another type, is
// counted nowhere.
void CountDropped(const PPacketHolder* holder, uint32_t counts[2]) {
    const PPacket* packet = holder->GetPacket();
    if (!packet)
        return;
    if (packet->header.typeId == MSG_AUDIO)
        ++counts[0];
    else if (packet->header.typeId == MSG_VIDEO)
        ++counts[1];
}

}  // namespace

void PPacketQueue::_UpdateDuration() {
    PPacketHolder* front = m_list.Front();
    PPacketHolder* back = m_list.Back();
    if (!front || !front->GetWrapper() || !back->GetWrapper()) {
        m_duration = 0;
        return;
    }
    uint64_t first = front->GetWrapper()->GetArrival();
    uint64_t last = back->GetWrapper()->GetArrival();
    // Arrivals out of order give 0, not a wrapped span: a front of 1000 ms and a back of 1250 ms
    // give 250, and a span past UINT32_MAX ms is held at UINT32_MAX.
    uint64_t span = last > first ? last - first : 0;
    m_duration = span > UINT32_MAX ? UINT32_MAX : uint32_t(span);
}

void PPacketQueue::_Unlinked(PPacketHolder* holder) {
    if (const PPacket* packet = holder->GetPacket())
        m_bytes -= std::min<uint64_t>(m_bytes, packet->header.length);
    _UpdateDuration();
}

bool PPacketQueue::_KeepHeader(PPacketHolder* holder) {
    const int kind = HeaderKind(holder);
    if (kind == 0)
        return false;
    // The pictures after it need it; an older header of the same kind is of no use any more.
    for (PPacketHolder*& kept : m_headers) {
        if (kept && HeaderKind(kept) == kind) {
            delete kept;
            kept = nullptr;
        }
    }
    // Once the same kind is deleted, slot 0 is always filled, so slot 1 is used only while slot 0
    // holds the other kind. With video in 0 and audio in 1, a new video deletes the old one and
    // takes slot 0.
    PPacketHolder** slot = m_headers[0] ? &m_headers[1] : &m_headers[0];
    *slot = holder;
    return true;
}

void PPacketQueue::_Dropped(PPacketHolder* holder, uint32_t counts[2]) {
    if (_KeepHeader(holder))
        return;
    CountDropped(holder, counts);
    delete holder;
}

uint32_t PPacketQueue::PushBack(PPacketHolder* holder) {
    const PPacket* packet = holder ? holder->GetPacket() : nullptr;
    if (!packet || (packet->header.typeId != MSG_AUDIO && packet->header.typeId != MSG_VIDEO)) {
        NW::NWLogError("PacketQueue", __LINE__, "RTMP::PPacketQueue::PushBack",
                       "Try to add NONE-AUDIO/VIDEO packet into packet queue");
        return UINT32_MAX;
    }
    m_list.PushBack(holder);
    m_bytes += packet->header.length;
    _UpdateDuration();
    return m_duration;
}

PPacketHolder* PPacketQueue::PopFront() {
    // Saved headers left m_bytes and the duration when they were dropped, so handing them out
    // changes neither.
    if (PPacketHolder* kept = m_headers[0]) {
        m_headers[0] = m_headers[1];
        m_headers[1] = nullptr;
        return kept;
    }
    PPacketHolder* holder = m_list.PopFront();
    if (holder)
        _Unlinked(holder);
    return holder;
}

uint32_t PPacketQueue::PopGop(uint32_t counts[2]) {
    uint32_t removed = 0;
    PPacketHolder* holder = m_list.PopFront();
    // The first holder always goes, keyframe or not, so a queue that starts with a keyframe loses
    // that whole GOP: K,P,P,K removes three.
    while (holder) {
        ++removed;
        // Bytes fall even for a header that _Dropped then saves, because saved headers stand
        // outside the list's totals.
        m_bytes -= std::min<uint64_t>(m_bytes, holder->GetPacket() ? holder->GetPacket()->header.length : 0);
        _Dropped(holder, counts);
        PPacketHolder* next = m_list.Front();
        if (!next || IsKeyframe(next))
            break;
        holder = m_list.PopFront();
    }
    _UpdateDuration();
    return removed;
}

uint32_t PPacketQueue::DropPartialGop(uint32_t counts[2]) {
    PPacketHolder* front = m_list.Front();
    if (!front || IsKeyframe(front))
        return 0;
    return PopGop(counts);
}

bool PPacketQueue::TrimTo(uint32_t limit, uint32_t counts[2]) {
    counts[0] = counts[1] = 0;
    bool gops = (m_mode & CODEC_VIDEO) != 0;
    if (gops) {
        // With a limit of 2000 and arrivals from 0 to 3000 with keyframes at 0 and 1500, one
        // PopGop leaves a span of 1500 and the loop ends. A lone packet spans 0, so the loop also
        // stops there.
        while (limit < m_duration && m_list.GetCount() > 1)
            PopGop(counts);
    } else {
        // Without video there are no GOPs to keep whole, so packets leave one at a time, each
        // updating the duration.
        while (limit < m_duration) {
            PPacketHolder* holder = _PopListFront();
            if (!holder)
                break;
            _Dropped(holder, counts);
        }
    }
    bool bound = false;
    // The byte and packet bounds are checked after the time limit, whatever that limit allowed.
    while (OverBounds()) {
        bound = true;
        if (gops) {
            PopGop(counts);
        } else {
            _Dropped(_PopListFront(), counts);
        }
    }
    return bound;
}

PPacketHolder* PPacketQueue::_PopListFront() {
    PPacketHolder* holder = m_list.PopFront();
    if (holder)
        _Unlinked(holder);
    return holder;
}

void PPacketQueue::DropAll(uint32_t counts[2]) {
    // Unlike Clear, this counts the saved headers as dropped too.
    for (PPacketHolder*& kept : m_headers) {
        if (kept)
            CountDropped(kept, counts);
        delete kept;
        kept = nullptr;
    }
    while (PPacketHolder* holder = m_list.PopFront()) {
        CountDropped(holder, counts);
        delete holder;
    }
    m_bytes = 0;
    m_duration = 0;
}

void PPacketQueue::Clear() {
    for (PPacketHolder*& kept : m_headers) {
        delete kept;
        kept = nullptr;
    }
    while (PPacketHolder* holder = m_list.PopFront())
        delete holder;
    m_bytes = 0;
    m_duration = 0;
}

}  // namespace RTMP
