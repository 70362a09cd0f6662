#pragma once
// The receiving end of one RTSP subsession. H.264 NAL units are gathered into access units (the units of
// one presentation time), given decode timestamps that never go back, with the presentation offset as the
// composition time, and made into FLV video messages; a camera clock that steps by more than reordering
// explains starts a new timeline that goes on from the old one. The parameter sets that parse, from the
// session description or in-band, make the metadata and the AVC sequence header. Units of any size the
// RTP layer takes are received whole; a picture that cannot be, or that lost part of itself on the
// network, is dropped, said in the log, and what refers to it waits for the next keyframe.
// Everything here runs on the RTSP loop thread; messages leave as event 7 posted to the owning connection.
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

// Lets a line of one kind through at most once a period; the next one tells how many were held back,
// and so does a line of its own once the period is over or the stream ends (TakeHeld).
class LogGate {
public:
    // True when a line may be written now; *held is then the number held back since the last one.
    bool Pass(uint64_t nowUs, uint64_t periodUs, uint64_t* held);
    // True when lines were held back and the period since the last line is over (or `end`): *held is
    // their number, now written by the caller.
    bool TakeHeld(uint64_t nowUs, uint64_t periodUs, bool end, uint64_t* held);
    uint64_t Held() const { return m_held; }

private:
    bool m_any = false;
    uint64_t m_lastUs = 0;
    uint64_t m_held = 0;
};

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
    // A picture whose time steps back where reordering cannot have put it (below what was decoded, on
    // or next to a picture's time, or more than kLookahead + 2 frames back), or forward beyond the time
    // it took to come by more than kLookahead + 2 frames (or off the frame grid in a stream with
    // B-frames), starts a new timeline: the camera's clock stepped, however little.
    // Lines about jumps, losses and dropped pictures: at most one per kind this often; what was held
    // back is counted in the next line, or in one of its own once the period is over or the stream ends.
    static constexpr uint64_t kLogGapUs = 10000000;

    explicit AVCPacketizer(IQSortListHandler* out);
    ~AVCPacketizer() override;

    // What log lines name the stream by (a URL without its login).
    void SetName(const std::string& name) { m_name = name; }
    // Base64 parameter sets from the session description (may be empty or carry nothing usable).
    void SetParameterSets(const char* sprop);
    // One unit in decode order. ptsUs: its presentation time in microseconds from the stream's start;
    // arrivalUs: when it arrived (any steady clock); cut: the unit arrived incomplete, so its whole
    // picture is dropped and the stream goes on from the next keyframe.
    void OnUnit(const uint8_t* nal, size_t size, int64_t ptsUs, int64_t arrivalUs, bool cut);
    // The network lost something before the next unit: `lostPackets` RTP packets (0 when none were
    // missing but a unit came malformed). inPicture: the loss was in the picture of ptsUs, whose unit
    // header was `header` (0: not known), so it is damaged; else whole units between pictures are gone.
    // The damaged picture is dropped and, unless only non-reference slices were hit, so is everything up
    // to the next keyframe.
    void OnLoss(int64_t ptsUs, uint8_t header, uint64_t lostPackets, bool inPicture, int64_t arrivalUs);
    // Everything held leaves (end of the stream).
    void Flush();
    // Everything held is dropped; nothing more leaves.
    void Discard();
    void OnPacket(PPacket* packet) override;

    uint64_t DroppedPictures() const { return m_dropped; }
    // Pictures dropped because of losses on the network (damaged, or referring to one that was).
    uint64_t LostPictures() const { return m_lostPictures; }
    // Parameter sets that did not parse, left out of the stream's header.
    uint64_t BadParameterSets() const { return m_badParameterSets; }
    uint64_t Pictures() const { return m_pictures; }
    // Times the camera's clock jumped.
    uint64_t Jumps() const { return m_jumps; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }

private:
    struct Picture {
        int64_t ptsUs = 0;
        int64_t arrivalUs = 0;
        ByteArray units{1024, kMaxPictureBytes};  // length-prefixed slices
        bool bad = false;
        bool tooLarge = false;
        bool hasSlice = false;
        bool key = false;
        bool lost = false;       // part of it was lost on the network
        bool afterGap = false;   // whole units were lost just before it: its start may be missing
        bool reference = false;  // others may refer to it
    };

    void _OpenPicture(int64_t ptsUs);
    void _CloseCurrent();
    // A whole picture in decode order: on the timeline, then to the pictures held.
    void _Place(Picture picture);
    // Puts the picture on the output timeline; a jump of the camera's clock starts a new one that goes
    // on from the old at the frame interval. False when the picture waits in m_deferred instead.
    bool _Retime(Picture& picture);
    // Whether reordering explains a picture at output time pts behind the latest one.
    bool _Explained(int64_t pts, int64_t interval) const;
    // Whether output time t is later than what has left as decoded (reordering never goes below it).
    bool _AboveDecoded(int64_t t) const { return !m_haveDtsUs || t > m_lastDtsUs; }
    // How far recent pictures came behind the latest one (0 without B-frames).
    int64_t _Reorder() const;
    // Whether the picture ends the group of pictures waiting after a step.
    bool _EndsGroup(const Picture& picture) const;
    // Places the pictures that came after a step (m_deferred).
    void _Resolve();
    void _Admit(Picture& picture, int64_t pts);
    void _LogJump(int64_t behind, int64_t target);
    // Lines held back by the gates whose period is over (all of them at the end).
    void _WriteHeld(bool end);
    void _LogLoss(bool end);
    int64_t _FrameIntervalUs() const;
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
    bool m_haveDtsUs = false;
    int64_t m_lastDtsUs = 0;
    // The last decode time steps (the frame interval is their median).
    std::deque<int64_t> m_steps;
    // Output timeline: source time + m_shiftUs; the latest time and arrival of a picture placed on it,
    // and how far recent pictures came behind the latest time (reordering), oldest first.
    int64_t m_shiftUs = 0;
    bool m_havePlaced = false;
    int64_t m_maxPtsUs = 0;
    int64_t m_lastArrivalUs = 0;
    std::deque<int64_t> m_lags;
    // Output times of the last pictures placed, to tell reordering from a step.
    std::deque<int64_t> m_placed;
    // The pictures after a step wait here (up to kLookahead + 1 of them) until their place is known:
    // pictures captured before the step keep the old timeline, the rest go on a frame after it, or fill
    // the holes (B-frames still to come) the old timeline left, so that display order holds.
    bool m_deferring = false;
    std::vector<Picture> m_deferred;
    size_t m_holes = 0;
    int64_t m_holeUs = 0;       // the first hole's output time
    int64_t m_deferBehind = 0;  // how far back the step went, for the log
    // Losses: whole units went missing before the next picture; the count since the last line.
    bool m_gapBefore = false;
    bool m_waitForLoss = false;  // waiting for a keyframe because of a loss
    uint64_t m_lossPackets = 0, m_lossUnits = 0, m_lossPictures = 0;
    uint64_t m_lostPictures = 0;
    uint64_t m_badParameterSets = 0;
    // The latest arrival time: the clock of the log gates.
    int64_t m_nowUs = 0;
    // A picture was dropped: those after it wait for a keyframe.
    bool m_waitKey = false;
    uint64_t m_dropped = 0;
    uint64_t m_pictures = 0;
    uint64_t m_jumps = 0;
    std::string m_name;
    LogGate m_jumpLog, m_dropLog, m_lossLog, m_paramLog;
};

class DummySink : public MediaSink, public IQSortListHandler {
public:
    // The receive buffer to start with; it grows for a larger unit.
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
    size_t BufferSize() const { return m_buffer.size(); }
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
    // The buffer grows for a unit larger than it (up to the largest unit the RTP layer takes).
    static unsigned char* _MoreRoom(void* clientData, unsigned size);
    void OnFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                 unsigned durationInMicroseconds);
    // Lines the cut gate held back, once its period is over (all at the end).
    void _WriteHeld(bool end);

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
    LogGate m_cutLog;
    AVCPacketizer m_packetizer;
};

// Releases a packet that event 7 carried when the event is dropped unhandled.
void ReleasePacketEvent(NW::NWEventRecord* record);

}  // namespace RTMP
