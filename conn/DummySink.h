#pragma once
// The receiving end of one RTSP subsession. H.264 NAL units are gathered into access units (the units of
// one presentation time), given decode timestamps that never go back, with the presentation offset as the
// composition time, and made into FLV video messages; the parameter sets, from the session description or
// in-band, make the metadata and the AVC sequence header. Everything here runs on the RTSP loop thread;
// messages leave as event 7 posted to the owning connection.
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "NW/NWEvent.h"
#include "conn/H264Utils.h"
#include "conn/QSortList.h"
#include "rtsp/Media.h"
#include "rtsp/MediaSession.h"

namespace RTMP {

// H.264 units in decode order -> FLV messages (metadata, sequence header, one video message per picture).
class AVCPacketizer : public IQSortListHandler {
public:
    // Decode times are settled this many pictures ahead: enough for the reordering of B-frame pyramids.
    static constexpr size_t kLookahead = 4;
    // The presentation delay follows the reordering the recent pictures need: it rises at once when a
    // picture needs more, and falls by at most kDelayStepUs a picture, after kDelayHistory pictures
    // needing less (so presentation times stay in order while it falls).
    static constexpr size_t kDelayHistory = 50;
    static constexpr int64_t kDelayStepUs = 1000;
    // One picture larger than this is dropped whole.
    static constexpr size_t kMaxPictureBytes = QSortList::kMaxPacketBytes - 64;

    explicit AVCPacketizer(IQSortListHandler* out);
    ~AVCPacketizer() override;

    // Base64 parameter sets from the session description (may be empty or carry nothing usable).
    void SetParameterSets(const char* sprop);
    // One unit in decode order. ptsUs: its presentation time in microseconds from the stream's start;
    // cut: the unit arrived truncated, so its whole picture is dropped.
    void OnUnit(const uint8_t* nal, size_t size, int64_t ptsUs, bool cut);
    // Everything held leaves (end of the stream).
    void Flush();
    // Everything held is dropped; nothing more leaves.
    void Discard();
    void OnPacket(PPacket* packet) override;

    uint64_t DroppedPictures() const { return m_dropped; }
    uint64_t Pictures() const { return m_pictures; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }

private:
    struct Picture {
        int64_t ptsUs = 0;
        ByteArray units{1024, kMaxPictureBytes};  // length-prefixed slices
        bool bad = false;
        bool hasSlice = false;
    };

    void _CloseCurrent();
    void _Emit(bool all);
    void _EmitFront();
    // Takes what the picture being sent needs and moves the delay towards the recent pictures' needs.
    void _AdaptDelay(int64_t needUs);
    void _RaiseDelayAhead();
    void _SendHeaders();

    IQSortListHandler* m_out;
    QSortList m_video;
    std::vector<uint8_t> m_sps, m_pps;
    std::vector<uint8_t> m_sentSps, m_sentPps;
    bool m_headerSent = false;
    uint32_t m_width = 0, m_height = 0;
    bool m_haveCurrent = false;
    Picture m_current;
    std::deque<Picture> m_pending;
    // The presentation times of the pending pictures, smallest first: the next decode time.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> m_ptsHeap;
    bool m_haveDelay = false;
    int64_t m_delayUs = 0;
    // What the last pictures needed (decode time minus presentation time), oldest first.
    std::deque<int64_t> m_needs;
    bool m_haveDts = false;
    uint32_t m_lastDts = 0;
    uint64_t m_dropped = 0;
    uint64_t m_pictures = 0;
};

class DummySink : public MediaSink, public IQSortListHandler {
public:
    static constexpr unsigned kReceiveBufferSize = 2764800;
    // Event type of a packet posted to the connection.
    static constexpr uint32_t kEventPacket = 7;

    // conn receives the packets (as events); it may be cleared later with Detach.
    static DummySink* createNew(UsageEnvironment& env, MediaSubsession& subsession, const char* url,
                                NW::NWEventDispatcher* conn);

    // Posts nothing more and drops what is held.
    void Detach();
    // Stops asking for frames and drops what is held.
    void stopPlaying() override;
    void OnPacket(PPacket* packet) override;

    uint64_t CutFrames() const { return m_cut; }
    uint64_t Frames() const { return m_frames; }
    AVCPacketizer& Packetizer() { return m_packetizer; }
    bool IsH264Video() const { return m_isH264; }

protected:
    DummySink(UsageEnvironment& env, MediaSubsession& subsession, const char* url, NW::NWEventDispatcher* conn);
    ~DummySink() override;
    bool continuePlaying() override;

private:
    static void _AfterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void OnFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                 unsigned durationInMicroseconds);

    NW::NWEventDispatcher* m_conn;
    MediaSubsession& m_subsession;
    std::string m_url;
    std::vector<uint8_t> m_buffer;
    std::string m_sprop;
    bool m_isH264;
    bool m_haveBase = false;
    double m_baseNpt = 0;
    uint64_t m_cut = 0;
    uint64_t m_frames = 0;
    AVCPacketizer m_packetizer;
};

// Releases a packet that event 7 carried when the event is dropped unhandled.
void ReleasePacketEvent(NW::NWEventRecord* record);

}  // namespace RTMP
