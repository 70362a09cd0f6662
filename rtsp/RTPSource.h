#pragma once
// Reception of one RTP stream: RTPSource reads packets from its UDP socket or is handed interleaved
// ones by the RTSP client, reorders them, and gives out frames (whole NAL units for H.264, whole
// payloads otherwise) with presentation times; RTCPInstance answers with receiver reports, takes the
// sender reports that tie RTP time to wall-clock time, and reports BYE.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "rtsp/Media.h"
#include "rtsp/RTP.h"

// The largest RTCP packet taken; raised at run time for servers that send bigger compound packets.
// Values of 1450 or less change nothing, and it is never lowered.
void setMaxRTCPPacketSize(unsigned size);
unsigned maxRTCPPacketSize();

// Sends an RTP or RTCP packet over the RTSP connection (interleaved); false when it could not be queued.
typedef std::function<bool(const uint8_t* data, size_t length)> InterleavedWriter;

class RTPSource : public FramedSource {
public:
    RTPSource(UsageEnvironment& env, unsigned char payloadFormat, unsigned timestampFrequency, bool isH264);
    ~RTPSource() override;

    void setPacketReorderingThresholdTime(unsigned uSeconds) { m_reorder.SetThresholdUs(uSeconds); }
    unsigned char rtpPayloadFormat() const { return m_payloadFormat; }
    unsigned timestampFrequency() const { return m_clockRate; }
    bool hasBeenSynchronizedUsingRTCP() const { return m_synced; }
    uint32_t lastReceivedSSRC() const { return m_ssrc; }
    bool receivedAny() const { return m_haveSsrc; }
    rtpwire::ReceptionStats& receptionStats() { return m_stats; }

    // Reads from this UDP socket (owned); packets from other addresses than the server's are ignored
    // once the server is known.
    void startUdp(int socketNum);
    void setServerAddress(const sockaddr_storage& address, socklen_t length);
    // Stops reading UDP; packets come through handleInterleavedPacket from now on.
    void switchToInterleaved();
    void handleInterleavedPacket(const uint8_t* data, size_t length);
    // One RTP packet from either path.
    void handlePacket(const uint8_t* data, size_t length, uint64_t nowUs);
    // No more packets will come (the connection carrying them closed): what is held is given out, then
    // the reader is told the source has ended.
    void markEnded();

    // A sender report: the RTP time rtpTimestamp was the wall-clock time in NTP form.
    void noteSenderReport(uint32_t ntpMsw, uint32_t ntpLsw, uint32_t rtpTimestamp);
    // Seconds since the RTP time `rtpTime`, for the frame with this presentation time.
    bool secondsSince(const timeval& presentationTime, uint32_t rtpTime, double& seconds) const;
    // The RTP timestamp of the first frame given out (valid once one was).
    bool firstTimestamp(uint32_t& rtpTime) const;

    // H.264 units dropped: larger than the RTP layer takes, cut by losses on the network, or malformed.
    uint64_t droppedUnits() const { return m_depacketizer.DroppedUnits(); }
    // When the last packet of the frame given out last arrived (monotonic microseconds).
    uint64_t lastArrivalUs() const { return m_lastArrivalUs; }
    // What the frame given out last tells of a loss (H.264: a mark given in place of what was lost),
    // and how many RTP packets the network lost there.
    rtpwire::Loss lastLoss() const { return m_lastLoss; }
    uint64_t lastLostPackets() const { return m_lastLostPackets; }

protected:
    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    struct Frame {
        std::vector<uint8_t> data;
        uint32_t timestamp;
        uint64_t arrivalUs;
    };
    static void _Readable(void* self, int mask);
    static void _DeliverTask(void* self);
    static void _ReorderTimeout(void* self);
    void _Drain(uint64_t nowUs);
    void _ScheduleDelivery();
    int64_t _Extend(uint32_t ts);
    timeval _PresentationTime(int64_t extTs) const;

    unsigned char m_payloadFormat;
    unsigned m_clockRate;
    bool m_isH264;
    int m_socket = -1;
    bool m_knowServer = false;
    sockaddr_storage m_server{};
    bool m_haveSsrc = false;
    uint32_t m_ssrc = 0;
    rtpwire::ReorderingBuffer m_reorder;
    rtpwire::H264Depacketizer m_depacketizer;
    std::deque<Frame> m_frames;     // whole payloads of other codecs
    size_t m_frameBytes = 0;
    rtpwire::ReceptionStats m_stats;
    OwnedTask m_reorderTask;
    bool m_deliveryScheduled = false;
    bool m_ended = false;
    uint64_t m_lastArrivalUs = 0;
    rtpwire::Loss m_lastLoss = rtpwire::Loss::kNone;
    uint64_t m_lastLostPackets = 0;
    // The sequence number given to the depacketizer last, to count what the network lost before the next.
    bool m_havePopped = false;
    uint64_t m_lastPoppedSeq = 0;

    // RTP time unwrapped into 64 bits, and its tie to presentation time.
    bool m_haveExt = false;
    int64_t m_lastExt = 0;
    bool m_haveBase = false;
    int64_t m_baseExt = 0;
    double m_baseWallSeconds = 0;   // presentation time of m_baseExt
    bool m_synced = false;
    bool m_haveFirst = false;
    uint32_t m_firstTimestamp = 0;
    int64_t m_lastDeliveredExt = 0;
    timeval m_lastDeliveredPt{};
    // The reference of play time, unwrapped once near the frames so that hours later it stays put.
    mutable bool m_haveRef = false;
    mutable uint32_t m_refRaw = 0;
    mutable int64_t m_refExt = 0;
};

class RTCPInstance : public Medium {
public:
    // Reports about `source` go out through the UDP socket (owned; -1 for none) or the interleaved writer.
    RTCPInstance(UsageEnvironment& env, int socketNum, RTPSource* source, const std::string& cname);
    ~RTCPInstance() override;

    // handler(clientData) runs when the source (or, with handleActiveParticipantsOnly false, anyone)
    // says BYE. A null handler clears it.
    void setByeHandler(TaskFunc* handlerTask, void* clientData, bool handleActiveParticipantsOnly = true);
    void setServerAddress(const sockaddr_storage& address, socklen_t length);
    void switchToInterleaved(InterleavedWriter writer);
    void handleInterleavedPacket(const uint8_t* data, size_t length);
    void handlePacket(const uint8_t* data, size_t length);
    // Sends a receiver report now (also done on a timer).
    void sendReport(bool bye = false);
    uint64_t reportsSent() const { return m_reportsSent; }

private:
    static void _Readable(void* self, int mask);
    static void _ReportTimer(void* self);
    static void _ByeTask(void* self);
    void _ScheduleReport();

    int m_socket = -1;
    RTPSource* m_source;
    std::string m_cname;
    uint32_t m_ssrc;
    bool m_knowServer = false;
    sockaddr_storage m_server{};
    socklen_t m_serverLength = 0;
    InterleavedWriter m_writer;
    TaskFunc* m_byeHandler = nullptr;
    void* m_byeClientData = nullptr;
    bool m_byeActiveOnly = true;
    OwnedTask m_reportTask;
    OwnedTask m_byeTask;
    uint64_t m_reportsSent = 0;
    std::vector<uint8_t> m_buffer;
};
