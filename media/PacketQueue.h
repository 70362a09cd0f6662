#pragma once
// The two small engines between a published stream and the live hub. PacketAnalyzer looks at every
// audio, video and data message of one published stream in arrival order: it keeps the sequence headers
// and the onMetaData object, marks keyframes, widens the 32-bit message times into a 64-bit running time
// and reports to a PAVQueueHandler. PPacketQueue is a subscriber's send queue of shared packets: it knows
// how much media it holds and drops old media, whole groups of pictures at a time, when the subscriber
// falls behind.
//
// Times: messages arrive with their absolute 32-bit time (wrapping). The analyzer's running time follows
// them through wraps; a queue's duration is its newest packet's running time minus its oldest's.
// Neither class locks: the owner calls them under its own lock or on its own task.
#include <cstdint>

#include "NW/NWNodeList.h"
#include "media/PacketHolder.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Codec flags of a stream (PacketAnalyzer::GetCodecFlags, PPacketQueue mode).
enum : uint32_t {
    CODEC_AUDIO = 0x02,  // the metadata declares an audio codec
    CODEC_VIDEO = 0x04,  // the metadata declares a video codec, or video packets were seen
};


class PAVQueueHandler {
public:
    virtual ~PAVQueueHandler() = default;
    // The decoded onMetaData value; the handler may keep it.
    virtual void OnMetaData(AMF::AMFVarPtr value) {}
    virtual void OnAudioHeader(const uint8_t* data, uint32_t length) {}
    virtual void OnVideoHeader(const uint8_t* data, uint32_t length) {}
    virtual void OnAudioStart() {}
    virtual void OnVideoStart() {}
    virtual void OnAudio(PPacket& packet) {}
    virtual void OnVideo(PPacket& packet) {}
    // Video this server cannot pass on (extended video headers with a FourCC codec): the stream's video
    // is dropped from here on. Reported once per stream.
    virtual void OnVideoRefused(const char* reason) {}
};

class PPacketQueue {
public:
    // Bounds of what one subscriber may hold whatever its time limit: a reader that stops reading must
    // not grow the server's memory without end.
    static constexpr uint32_t kMaxBytes = 8u << 20;
    static constexpr uint32_t kMaxPackets = 2500;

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
    void Clear();

    uint32_t GetDuration() const { return m_duration; }
    uint32_t GetCount() const { return m_list.GetCount() + (m_headers[0] ? 1 : 0) + (m_headers[1] ? 1 : 0); }
    uint64_t GetBytes() const { return m_bytes; }
    bool IsEmpty() const { return m_list.IsEmpty() && !m_headers[0]; }
    PPacketHolder* Front() const { return m_headers[0] ? m_headers[0] : m_list.Front(); }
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

class PacketAnalyzer {
public:
    PacketAnalyzer();
    PacketAnalyzer(const PacketAnalyzer&) = delete;
    PacketAnalyzer& operator=(const PacketAnalyzer&) = delete;
    ~PacketAnalyzer() = default;

    uint32_t SetHandler(PAVQueueHandler* handler) {
        m_handler = handler;
        return 0;
    }
    // One message in arrival order.
    void Analyze(const PPacket& packet);
    // Copies in into out; drops a leading AMF0 string "@setDataFrame" from out (true when it did).
    static bool StripSetDataFrame(const PPacket& in, PPacket& out);
    // An onMetaData message for a late subscriber, with "absRecordTime" set to the recording base plus
    // the time of the last keyframe. 0, or NW_R_FAILURE (25) when no object is stored.
    uint32_t MakeMetaDataPacket(PPacket& out) const;
    // The stored sequence headers, or null.
    const PPacket* GetAudioHeader() const { return m_audioHeader.header.length ? &m_audioHeader : nullptr; }
    const PPacket* GetVideoHeader() const { return m_videoHeader.header.length ? &m_videoHeader : nullptr; }
    const PPacket& GetMetaDataPacket() const { return m_metadataPacket; }
    const AMF::AMFVarPtr& GetMetaData() const { return m_metadata; }
    uint64_t GetTimestamp() const { return m_runningTime; }
    uint64_t GetAbsRecordTime() const { return m_absRecordTime; }
    uint64_t GetLastKeyframeTime() const { return m_lastKeyframeTime; }
    uint32_t GetCodecFlags() const { return m_codecFlags; }
    bool IsVideoRefused() const { return m_videoRefused; }

    // Back to the state of a new stream: no metadata, no headers, clock at 0.
    void Reset();
    // A new publisher's stream begins (publish start): metadata, headers and codec flags go, but the
    // clock stays, and the next message's time is mapped to follow the last time handed out by at most
    // one frame, so the times a pipe hands out never go back when its publisher changes.
    void Rebase();

private:
    // The message's running time: the 32-bit time widened, then mapped onto this stream's clock.
    uint64_t _Clock(uint32_t timestamp, bool video);
    void _OnData(const PPacket& packet);
    void _StoreHeader(PPacket& store, const PPacket& packet, uint32_t flags);

    PAVQueueHandler* m_handler;
    AMF::AMFVarPtr m_metadata;
    PPacket m_metadataPacket;
    PPacket m_videoHeader;
    PPacket m_audioHeader;
    uint64_t m_runningTime;
    bool m_videoSeen;
    bool m_audioSeen;
    uint64_t m_absRecordTime;
    uint64_t m_lastKeyframeTime;
    uint32_t m_codecFlags;
    bool m_videoRefused;

    // Clock: the widened input time of the last message, and the offset that maps input onto output.
    bool m_clockStarted;
    uint32_t m_lastInput;
    int64_t m_inputTime;
    int64_t m_offset;
    // Set by Rebase: the next message re-derives the offset; outputs never fall below m_floor.
    bool m_rebase;
    uint64_t m_floor;
    // Spacing of the last two messages of one kind (the frame step used when rebasing).
    uint64_t m_lastVideoTime;
    uint64_t m_lastAudioTime;
    uint32_t m_frameStep;
};

}  // namespace RTMP
