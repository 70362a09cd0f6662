#pragma once
// RTP and RTCP without sockets: the RTP header, a reordering buffer keyed by extended sequence number,
// the H.264 payload (single units, STAP-A, FU-A) turned back into NAL units, the reception statistics
// a receiver report carries, and the RTCP packets a receiver reads (sender report, BYE) and writes
// (receiver report with a CNAME). Lengths from the packet are checked against the packet.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace rtpwire {

constexpr size_t kMaxRtpPacketSize = 65535;      // the most UDP or an interleaved frame can carry
constexpr size_t kMaxReorderPackets = 512;       // packets held while waiting for a missing one
// The largest unit taken: one that fits an 8 MiB FLV message with its headers.
constexpr size_t kMaxNalUnitSize = 8 * 1024 * 1024 - 1024;
constexpr size_t kMaxQueuedNalBytes = 16 * 1024 * 1024;  // units waiting for the reader

struct RtpHeader {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payloadOffset = 0, payloadLength = 0;
};
// False when the packet is not RTP version 2 or its CSRC list, extension or padding overrun it.
bool ParseRtpHeader(const uint8_t* data, size_t length, RtpHeader& out);

struct RtpPacket {
    uint64_t extSeq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint64_t arrivalUs = 0;
    std::vector<uint8_t> payload;
};

// Holds packets that arrive out of order until the missing ones come or the oldest has waited longer
// than the threshold; then the gap is given up as lost. Sequence numbers are extended past their wrap.
class ReorderingBuffer {
public:
    explicit ReorderingBuffer(uint64_t thresholdUs = 100000) : m_thresholdUs(thresholdUs) {}
    void SetThresholdUs(uint64_t us) { m_thresholdUs = us; }

    // Takes a packet; false when it was dropped (already delivered, a duplicate, or too far behind).
    bool Push(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload, size_t length,
              uint64_t nowUs);
    // The next packet in order, if it may go now. lossBefore tells that packets before it were given up.
    bool Pop(uint64_t nowUs, RtpPacket& out, bool& lossBefore);
    // When Pop may next give a packet (0: nothing waits).
    uint64_t NextDeadlineUs() const;
    size_t Size() const { return m_packets.size(); }
    void Reset();

private:
    uint64_t _Extend(uint16_t seq) const;

    uint64_t m_thresholdUs;
    bool m_started = false;
    uint64_t m_nextExtSeq = 0;      // the one we wait for
    uint64_t m_highestExtSeq = 0;
    unsigned m_farBehind = 0;
    std::map<uint64_t, RtpPacket> m_packets;
};

// What a unit given out says about what was lost before or in it.
enum class Loss : uint8_t {
    kNone,
    // A unit too large to take, or with no room left in the queue: its header byte alone, with
    // missingBytes, so that the reader knows its picture is incomplete.
    kTooLarge,
    // A unit of this time lost fragments or slices on the network (or came malformed): its picture is
    // damaged. Given as its header byte alone (0 when not known).
    kCut,
    // Packets were lost between the last unit and the next one, at this time: whole units are missing,
    // the picture they belonged to is not known. Given as one zero byte.
    kGap,
};

struct NalUnit {
    std::vector<uint8_t> data;  // starts with the NAL header byte; no start code
    uint32_t timestamp = 0;
    bool marker = false;
    uint64_t arrivalUs = 0;     // when its last packet arrived
    // Bytes of the unit that are not in data (kTooLarge).
    size_t missingBytes = 0;
    Loss loss = Loss::kNone;
    // RTP packets lost on the network that this mark tells of (kCut, kGap).
    uint64_t lostPackets = 0;
};

// Rebuilds NAL units from H.264 payloads given in sequence order. A fragmented unit whose start was lost,
// or which loses a packet in the middle, is dropped whole; every loss is given to the reader as a mark
// (a kCut or kGap unit) in its place, so that it never takes a damaged picture for a whole one.
class H264Depacketizer {
public:
    // lostBefore: packets lost on the network just before this one (their count, or 1 when not known).
    // arrivalUs: when the packet arrived.
    void Push(const uint8_t* payload, size_t length, uint32_t timestamp, bool marker, uint64_t lostBefore,
              uint64_t arrivalUs = 0);
    bool Pop(NalUnit& out);
    size_t QueuedUnits() const { return m_out.size(); }
    // Units dropped: too large, cut by losses or malformed.
    uint64_t DroppedUnits() const { return m_dropped; }

private:
    void _Emit(const uint8_t* data, size_t length, uint32_t timestamp, bool marker);
    void _EmitMissing(uint8_t header, size_t length, uint32_t timestamp, bool marker);
    // A mark of a loss; lostPackets are those the network lost, told once. The mark queued, or null
    // when the queue has no room even for marks.
    NalUnit* _EmitLoss(Loss loss, uint8_t header, uint32_t timestamp, uint64_t lostPackets);
    void _Push(const uint8_t* payload, size_t length, uint32_t timestamp, bool marker);

    std::deque<NalUnit> m_out;
    size_t m_queuedBytes = 0;
    uint64_t m_arrivalUs = 0;
    std::vector<uint8_t> m_fragment;
    bool m_inFragment = false;
    bool m_skipFragment = false;  // the rest of a fragmented unit already given as missing
    uint32_t m_fragmentTimestamp = 0;
    uint64_t m_dropped = 0;
    // The packet before: its time and marker (the end of its picture).
    bool m_haveLast = false;
    uint32_t m_lastTimestamp = 0;
    bool m_lastMarker = false;
};

// What a receiver report says about one source.
class ReceptionStats {
public:
    void OnPacket(uint16_t seq, uint32_t rtpTimestamp, uint64_t arrivalUs, uint32_t clockRate);
    void OnSenderReport(uint32_t ntpMsw, uint32_t ntpLsw, uint64_t arrivalUs);
    bool HasPackets() const { return m_started; }

    // Fields of a report block, computed at nowUs; the interval counters start again.
    struct Block {
        uint8_t fractionLost;
        int32_t cumulativeLost;  // 24-bit signed on the wire
        uint32_t extHighestSeq;
        uint32_t jitter;
        uint32_t lastSr;
        uint32_t delaySinceLastSr;
    };
    Block MakeBlock(uint64_t nowUs);

private:
    bool m_started = false;
    uint32_t m_baseSeq = 0;
    uint32_t m_cycles = 0;
    uint16_t m_maxSeq = 0;
    uint64_t m_received = 0;
    uint64_t m_expectedPrior = 0, m_receivedPrior = 0;
    double m_jitter = 0;
    bool m_hasTransit = false;
    int64_t m_lastTransit = 0;
    uint32_t m_lastSr = 0;
    uint64_t m_lastSrArrivalUs = 0;
};

struct RtcpInfo {
    bool hasSenderReport = false;
    uint32_t senderSsrc = 0;
    uint32_t ntpMsw = 0, ntpLsw = 0, rtpTimestamp = 0;
    bool bye = false;
    std::vector<uint32_t> byeSsrcs;
};
// Reads a compound RTCP packet; false when a length field overruns it or the first packet is not
// version 2. What was read before a broken part is kept.
bool ParseRtcp(const uint8_t* data, size_t length, RtcpInfo& out);

// A receiver report (with one report block when hasBlock) followed by an SDES CNAME; with bye, a BYE
// follows too.
std::vector<uint8_t> BuildReceiverReport(uint32_t ourSsrc, bool hasBlock, uint32_t sourceSsrc,
                                         const ReceptionStats::Block& block, const std::string& cname, bool bye);

}  // namespace rtpwire
