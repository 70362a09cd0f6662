#pragma once
// PPacketQueue is a subscriber's send queue of shared packets: it knows how much media it holds and drops
// old media, whole groups of pictures at a time, when the subscriber falls behind. (The stream's other
// engine, which feeds the hub, is PacketAnalyzer.)
//
// Times: a queue's duration is the time between the arrivals at the hub of its oldest and its newest
// packet (PPacketWrapper::GetArrival), not the span of their stream times, so that a publisher's clock
// that starts late, jumps or runs fast never makes a queue look longer or shorter than it is. It does not
// lock: the owner calls it under its own lock or on its own task.
#include <cstdint>

#include "NW/NWNodeList.h"
#include "media/PacketHolder.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Codec flags of a stream (PacketAnalyzer::GetCodecFlags, PPacketQueue mode).
enum : uint32_t {
    CODEC_AUDIO = 0x02,  // the metadata declares an audio codec
    CODEC_VIDEO = 0x04,  // the metadata declares a video codec, or video packets were seen
};

class PPacketQueue {
public:
    // The memory cap of one subscriber's queue whatever its time limit: a reader that stops reading must
    // not grow the server's memory without end. 64 MB hold over ten seconds of a 50 Mbit/s stream.
    static constexpr uint32_t kMaxBytes = 64u << 20;
    static constexpr uint32_t kMaxPackets = 32768;

    PPacketQueue() = default;
    PPacketQueue(const PPacketQueue&) = delete;
    PPacketQueue& operator=(const PPacketQueue&) = delete;
    ~PPacketQueue() { Clear(); }

    // Appends an audio or video holder and returns the new duration. Other types are logged and refused
    // (the caller keeps the holder; the answer is then UINT32_MAX).
    uint32_t PushBack(PPacketHolder* holder);
    // The first holder, unlinked (the caller owns it), or null. Sequence headers kept from dropped
    // media come first.
    PPacketHolder* PopFront();
    // Removes the first holder and every following one up to, not including, the next keyframe; adds the
    // removed audio and video packets to counts[0] and counts[1]; returns how many were removed.
    // Sequence headers are never dropped: the pictures after them need them. They are kept (the latest
    // of each kind) and leave the queue first.
    uint32_t PopGop(uint32_t counts[2]);
    // PopGop unless the queue is empty or starts with a keyframe.
    uint32_t DropPartialGop(uint32_t counts[2]);
    // counts = {0, 0}, then drops old media until the duration is at most limit (whole GOPs when the
    // stream has video) and the queue is within kMaxBytes and kMaxPackets. True when it had to drop for
    // the byte or packet bound.
    bool TrimTo(uint32_t limit, uint32_t counts[2]);
    // Drops everything, the kept sequence headers too, adding the audio and video packets to counts.
    void DropAll(uint32_t counts[2]);
    void Clear();

    uint32_t GetDuration() const { return m_duration; }
    uint32_t GetCount() const { return m_list.GetCount() + (m_headers[0] ? 1 : 0) + (m_headers[1] ? 1 : 0); }
    uint64_t GetBytes() const { return m_bytes; }
    bool IsEmpty() const { return m_list.IsEmpty() && !m_headers[0]; }
    PPacketHolder* Front() const { return m_headers[0] ? m_headers[0] : m_list.Front(); }
    // The arrival of the oldest media (kept sequence headers aside); 0 when there is none.
    uint64_t GetOldestArrival() const { return m_list.Front() ? m_list.Front()->GetWrapper()->GetArrival() : 0; }
    void SetMode(uint32_t mode) { m_mode = mode; }
    uint32_t GetMode() const { return m_mode; }
    bool OverBounds() const { return m_bytes > kMaxBytes || m_list.GetCount() > kMaxPackets; }

private:
    void _Unlinked(PPacketHolder* holder);
    void _UpdateDuration();
    PPacketHolder* _PopListFront();
    // A dropped holder: a sequence header is kept, anything else counted and deleted.
    void _Dropped(PPacketHolder* holder, uint32_t counts[2]);
    bool _KeepHeader(PPacketHolder* holder);

    uint32_t m_duration = 0;
    NW::TNodeList<PPacketHolder> m_list;
    // Sequence headers of dropped media, in their order, waiting to be sent before the list.
    PPacketHolder* m_headers[2] = {nullptr, nullptr};
    uint32_t m_mode = 0;
    uint64_t m_bytes = 0;
};

}  // namespace RTMP
