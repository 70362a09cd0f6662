#pragma once
// PacketAnalyzer looks at every audio, video and data message of one published stream in arrival order:
// it keeps the sequence headers and the onMetaData object, marks keyframes, widens the 32-bit message
// times into a 64-bit running time and reports to a PAVQueueHandler.
//
// Times: messages arrive with their absolute 32-bit time (wrapping). The analyzer's running time follows
// them through wraps. It does not lock: the owner calls it under its own lock or on its own task.
#include <cstdint>

#include "media/PacketQueue.h"  // the codec flags
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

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
    // Changes with the metadata (and its packet) and with Reset and Rebase.
    uint64_t m_metadataGeneration = 0;
    // The last packet MakeMetaDataPacket made and what from: late subscribers that start on the same
    // keyframe get a copy instead of a clone and an encoding of the metadata each.
    mutable PPacket m_made;
    mutable uint64_t m_madeGeneration = UINT64_MAX;
    mutable uint64_t m_madeKeyframeTime = 0;
    mutable uint64_t m_madeAbsRecordTime = 0;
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
