/*
 * Socket-free RTP and RTCP handling. ParseRtpHeader finds the payload, and ReorderingBuffer takes
 * packets in any order and gives them out in sequence, flagging gaps it gave up on.
 * H264Depacketizer takes each payload with the count lost before it and queues NAL units and loss
 * marks under a byte bound. ReceptionStats counts arrivals and sender reports for a report block,
 * and ParseRtcp and BuildReceiverReport read and write the RTCP packets.
 */
#include "rtsp/RTP.h"

#include <cmath>
#include <cstring>

namespace rtpwire {

namespace {
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 24));
    v.push_back(static_cast<uint8_t>(x >> 16));
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
// Units given as missing while the queue is full, at most.
constexpr size_t kMissingReserve = 4096;
// Late packets are rare and single; this many in a row come from a sender that started its sequence
// again, and the buffer starts again from them.
constexpr unsigned kRestartAfter = 32;
}  // namespace

bool ParseRtpHeader(const uint8_t* data, size_t length, RtpHeader& out) {
    // The version is the top two bits of the first byte, and 12 bytes is the fixed header.
    if (length < 12 || (data[0] >> 6) != 2)
        return false;
    size_t csrcCount = data[0] & 0x0f;
    // Each CSRC takes 4 bytes; with a count of 2 the next field starts at byte 20.
    size_t pos = 12 + 4 * csrcCount;
    if (pos > length)
        return false;
    if (data[0] & 0x10) {  // header extension: 16-bit profile, 16-bit length in words
        if (pos + 4 > length)
            return false;
        // The extension length counts 32-bit words after its own 4 bytes; 3 words add 16 bytes in
        // all.
        size_t words = Be16(data + pos + 2);
        pos += 4;
        // Compared against the bytes left, so pos plus the extension cannot wrap.
        if (words * 4 > length - pos)
            return false;
        pos += words * 4;
    }
    size_t end = length;
    if (data[0] & 0x20) {  // padding: the last byte counts the padding bytes, itself included
        size_t pad = data[length - 1];
        // A pad of 0, or one longer than what follows the headers, is rejected. For example,
        // length 100, pos 12 and pad 4 give an 84-byte payload.
        if (pad == 0 || pad > end - pos)
            return false;
        end -= pad;
    }
    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7f;
    out.seq = Be16(data + 2);
    out.timestamp = Be32(data + 4);
    out.ssrc = Be32(data + 8);
    out.payloadOffset = pos;
    out.payloadLength = end - pos;
    return true;
}

uint64_t ReorderingBuffer::_Extend(uint16_t seq) const {
    // The signed 16-bit distance from the highest number picks the nearest cycle. From 0x4FFFE,
    // seq 1 gives delta 3 and 0x50001; seq 0xFFF0 gives -14 and 0x4FFF0.
    int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(m_highestExtSeq)));
    return static_cast<uint64_t>(static_cast<int64_t>(m_highestExtSeq) + delta);
}

void ReorderingBuffer::Reset() {
    m_started = false;
    m_packets.clear();
    m_farBehind = 0;
}

bool ReorderingBuffer::Push(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload, size_t length,
                            uint64_t nowUs) {
    if (length > kMaxRtpPacketSize)
        return false;
    if (!m_started) {
        m_started = true;
        // Start a few cycles up so that packets from just before the first one still extend.
        m_nextExtSeq = m_highestExtSeq = (uint64_t{4} << 16) + seq;
    }
    uint64_t ext = _Extend(seq);
    // Behind the one waited for: already delivered or given up.
    if (ext < m_nextExtSeq) {
        if (++m_farBehind >= kRestartAfter) {
            // Reset clears m_started, so the call below starts the sequence afresh from this
            // packet and accepts it.
            Reset();
            return Push(seq, timestamp, marker, payload, length, nowUs);
        }
        return false;
    }
    // Any packet at or after the awaited one ends the run of late ones.
    m_farBehind = 0;
    if (m_packets.count(ext))
        return false;
    // Pop already forces out the head once 512 are held, so reaching 1024 means Pop is not being
    // called.
    if (m_packets.size() >= 2 * kMaxReorderPackets)
        return false;  // no one is taking them: never hold more than this
    if (ext > m_highestExtSeq)
        m_highestExtSeq = ext;
    RtpPacket& p = m_packets[ext];
    p.extSeq = ext;
    p.timestamp = timestamp;
    p.marker = marker;
    p.arrivalUs = nowUs;
    p.payload.assign(payload, payload + length);
    return true;
}

bool ReorderingBuffer::Pop(uint64_t nowUs, RtpPacket& out, bool& lossBefore) {
    if (m_packets.empty())
        return false;
    auto it = m_packets.begin();
    // The awaited packet goes at once.
    if (it->first == m_nextExtSeq) {
        lossBefore = false;
    } else if (nowUs - it->second.arrivalUs >= m_thresholdUs || nowUs < it->second.arrivalUs ||
               m_packets.size() >= kMaxReorderPackets) {
        lossBefore = true;  // the missing ones are given up
    } else {
        return false;
    }
    out = std::move(it->second);
    // Later stragglers from the skipped range now fall behind this and are dropped by Push.
    m_nextExtSeq = it->first + 1;
    m_packets.erase(it);
    return true;
}

uint64_t ReorderingBuffer::NextDeadlineUs() const {
    if (m_packets.empty())
        return 0;
    // A head that is already the awaited one may be popped before this time.
    return m_packets.begin()->second.arrivalUs + m_thresholdUs;
}

void H264Depacketizer::_Emit(const uint8_t* data, size_t length, uint32_t timestamp, bool marker) {
    if (length == 0)
        return;
    // A unit over 8 MiB minus 1024 bytes, or one that would take the queue past 16 MiB, is
    // replaced by a kTooLarge mark keeping its header and size.
    if (length > kMaxNalUnitSize || m_queuedBytes + length > kMaxQueuedNalBytes) {
        _EmitMissing(data[0], length, timestamp, marker);
        return;
    }
    NalUnit u;
    u.data.assign(data, data + length);
    u.timestamp = timestamp;
    u.marker = marker;
    u.arrivalUs = m_arrivalUs;
    m_queuedBytes += length;
    m_out.push_back(std::move(u));
}

void H264Depacketizer::_EmitMissing(uint8_t header, size_t length, uint32_t timestamp, bool marker) {
    if (NalUnit* u = _EmitLoss(Loss::kTooLarge, header, timestamp, 0)) {
        u->marker = marker;
        // Less one because the header byte stays in data.
        u->missingBytes = length - 1;
    }
}

NalUnit* H264Depacketizer::_EmitLoss(Loss loss, uint8_t header, uint32_t timestamp,
                                     uint64_t lostPackets) {
    // A gap tells only of lost packets, not of a unit of a known picture, so it is not counted as
    // dropped.
    if (loss != Loss::kGap)
        ++m_dropped;
    // Marks of what was lost take a byte each, from a small reserve past the queue's bound.
    if (m_queuedBytes >= kMaxQueuedNalBytes + kMissingReserve)
        return nullptr;
    NalUnit u;
    u.data.assign(1, header);
    u.timestamp = timestamp;
    u.arrivalUs = m_arrivalUs;
    u.loss = loss;
    u.lostPackets = lostPackets;
    m_queuedBytes += 1;
    m_out.push_back(std::move(u));
    return &m_out.back();
}

void H264Depacketizer::Push(const uint8_t* p, size_t length, uint32_t timestamp, bool marker, uint64_t lostBefore,
                            uint64_t arrivalUs) {
    m_arrivalUs = arrivalUs;
    if (lostBefore > 0) {
        // The lost packets were of this picture when the packet before had its time; else the picture
        // before lost its end unless its marker said it was whole, and whole units between are gone.
        const uint8_t header = m_inFragment ? m_fragment[0] : 0;
        // The same time as the previous packet means the loss fell inside this picture, so one
        // kCut carries the count.
        if (m_haveLast && timestamp == m_lastTimestamp) {
            _EmitLoss(Loss::kCut, header, timestamp, lostBefore);
        } else {
            uint64_t untold = lostBefore;
            if (m_inFragment || (m_haveLast && !m_lastMarker)) {
                // For example, previous time 9000 without marker, 3 lost and new time 12000 give
                // kCut at 9000 with 3, then kGap at 12000 with 0.
                _EmitLoss(Loss::kCut, header, m_inFragment ? m_fragmentTimestamp : m_lastTimestamp, untold);
                untold = 0;
            }
            _EmitLoss(Loss::kGap, 0, timestamp, untold);
        }
        // The rest of a unit whose start was lost is told already: it is skipped, not told again.
        m_inFragment = false;
        m_skipFragment = true;
        // Set to the new time, so FU-A continuations of this time are skipped until an end bit or
        // another time.
        m_fragmentTimestamp = timestamp;
    }
    // Kept for the next call's loss handling.
    m_haveLast = true;
    m_lastTimestamp = timestamp;
    m_lastMarker = marker;
    _Push(p, length, timestamp, marker);
}

void H264Depacketizer::_Push(const uint8_t* p, size_t length, uint32_t timestamp, bool marker) {
    if (length == 0)
        return;
    unsigned type = p[0] & 0x1f;
    // Any packet other than FU-A ends an open fragment, which never got its end.
    if (type != 28 && m_inFragment) {
        // The fragmented unit never got its end.
        m_inFragment = false;
        _EmitLoss(Loss::kCut, m_fragment[0], m_fragmentTimestamp, 0);
    }
    if (type != 28)
        m_skipFragment = false;
    if (type >= 1 && type <= 23) {
        _Emit(p, length, timestamp, marker);
        return;
    }
    if (type == 24) {  // STAP-A: 16-bit size, unit, repeated
        size_t pos = 1;
        // A trailing single byte, too short for a size, is ignored.
        while (pos + 2 <= length) {
            size_t n = Be16(p + pos);
            pos += 2;
            // A bad size makes the rest unreadable: one kCut marks the picture, and units already
            // given stay.
            if (n == 0 || n > length - pos) {
                _EmitLoss(Loss::kCut, 0, timestamp, 0);
                return;
            }
            // Only the unit that ends the packet takes its marker. In 13 bytes holding units of 5
            // and 3, the second ends at 13.
            _Emit(p + pos, n, timestamp, marker && pos + n == length);
            pos += n;
        }
        return;
    }
    if (type == 28) {  // FU-A
        if (length < 2) {
            _EmitLoss(Loss::kCut, p[0], timestamp, 0);
            return;
        }
        bool start = (p[1] & 0x80) != 0, end = (p[1] & 0x40) != 0;
        // F and NRI come from the FU indicator, and the type from the FU header.
        uint8_t header = static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
        if (start) {
            if (m_inFragment)
                _EmitLoss(Loss::kCut, m_fragment[0], m_fragmentTimestamp, 0);
            m_skipFragment = false;
            m_fragment.assign(1, header);
            m_inFragment = true;
            m_fragmentTimestamp = timestamp;
        } else if (m_skipFragment) {
            if (end || timestamp != m_fragmentTimestamp)
                m_skipFragment = false;
            return;
        } else if (!m_inFragment) {
            _EmitLoss(Loss::kCut, header, timestamp, 0);  // no start seen: nothing to attach this to
            return;
        } else if (timestamp != m_fragmentTimestamp) {
            m_inFragment = false;
            _EmitLoss(Loss::kCut, m_fragment[0], m_fragmentTimestamp, 0);
            _EmitLoss(Loss::kCut, header, timestamp, 0);
            return;
        }
        // Checked before appending; the mark counts the bytes so far plus this piece.
        if (m_fragment.size() + (length - 2) > kMaxNalUnitSize) {
            // Too large to take: the reader is told, and the rest of it is skipped.
            m_inFragment = false;
            m_skipFragment = !end;
            _EmitMissing(m_fragment[0], m_fragment.size() + (length - 2), timestamp, marker);
            // Swapped with an empty vector so its capacity is freed, which clear would keep.
            std::vector<uint8_t>().swap(m_fragment);
            return;
        }
        // The payload follows the 2-byte FU indicator and FU header.
        m_fragment.insert(m_fragment.end(), p + 2, p + length);
        if (end) {
            m_inFragment = false;
            _Emit(m_fragment.data(), m_fragment.size(), timestamp, marker);
        }
        return;
    }
    // STAP-B, MTAP and FU-B belong to the interleaved mode, which is not asked for; the rest are not
    // H.264 payloads. Either way something of this picture did not come.
    _EmitLoss(Loss::kCut, p[0], timestamp, 0);
}

bool H264Depacketizer::Pop(NalUnit& out) {
    if (m_out.empty())
        return false;
    out = std::move(m_out.front());
    m_out.pop_front();
    // Marks give their one byte back too, freeing the reserve.
    m_queuedBytes -= out.data.size();
    return true;
}

void ReceptionStats::OnPacket(uint16_t seq, uint32_t rtpTimestamp, uint64_t arrivalUs, uint32_t clockRate) {
    if (!m_started) {
        m_started = true;
        m_baseSeq = seq;
        m_maxSeq = seq;
    }
    ++m_received;
    uint16_t delta = static_cast<uint16_t>(seq - m_maxSeq);
    // Only forward steps of less than half the number space move the maximum. A numerically
    // smaller seq means a wrap: from 65530, seq 3 is a step of 9 and adds a cycle.
    if (delta != 0 && delta < 0x8000) {
        if (seq < m_maxSeq)
            m_cycles += 65536;
        m_maxSeq = seq;
    }
    if (clockRate > 0) {
        // Arrival in RTP clock units: 2 s at 90000 Hz is 180000. The transit difference then wraps
        // in 32 bits.
        int64_t arrival = static_cast<int64_t>(arrivalUs * clockRate / 1000000);
        int64_t transit = static_cast<int64_t>(static_cast<uint32_t>(arrival) - rtpTimestamp);
        transit = static_cast<int32_t>(transit);
        if (m_hasTransit) {
            double d = std::fabs(static_cast<double>(static_cast<int32_t>(transit - m_lastTransit)));
            // A running mean with gain 1/16: from 0, a difference of 160 makes 10.
            m_jitter += (d - m_jitter) / 16.0;
        }
        m_hasTransit = true;
        m_lastTransit = transit;
    }
}

void ReceptionStats::OnSenderReport(uint32_t ntpMsw, uint32_t ntpLsw, uint64_t arrivalUs) {
    // The middle 32 bits of the NTP time: the low 16 bits of the seconds and the high 16 of the
    // fraction.
    m_lastSr = ntpMsw << 16 | ntpLsw >> 16;
    m_lastSrArrivalUs = arrivalUs;
}

ReceptionStats::Block ReceptionStats::MakeBlock(uint64_t nowUs) {
    Block b{};
    uint64_t extMax = static_cast<uint64_t>(m_cycles) + m_maxSeq;
    // For base 100 and highest 199 without a wrap, 100 are expected.
    uint64_t expected = extMax - m_baseSeq + 1;
    int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(m_received);
    // Clamped to the 24-bit signed field; the count is negative when duplicates outnumber losses.
    if (lost > 0x7fffff)
        lost = 0x7fffff;
    if (lost < -0x800000)
        lost = -0x800000;
    b.cumulativeLost = static_cast<int32_t>(lost);
    int64_t expectedInterval = static_cast<int64_t>(expected - m_expectedPrior);
    int64_t receivedInterval = static_cast<int64_t>(m_received - m_receivedPrior);
    int64_t lostInterval = expectedInterval - receivedInterval;
    m_expectedPrior = expected;
    m_receivedPrior = m_received;
    // In 1/256 units: 10 lost of 200 expected in the interval gives 12.
    b.fractionLost = expectedInterval == 0 || lostInterval <= 0
                         ? 0
                         : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
    b.extHighestSeq = static_cast<uint32_t>(extMax);
    b.jitter = static_cast<uint32_t>(m_jitter);
    b.lastSr = m_lastSr;
    // In 1/65536 s: 0.5 s since the report gives 32768; 0 before any report.
    b.delaySinceLastSr = m_lastSr == 0 ? 0 : static_cast<uint32_t>((nowUs - m_lastSrArrivalUs) * 65536 / 1000000);
    return b;
}

bool ParseRtcp(const uint8_t* data, size_t length, RtcpInfo& out) {
    out = RtcpInfo{};
    size_t pos = 0;
    bool first = true;
    while (pos + 4 <= length) {
        const uint8_t* h = data + pos;
        // A bad version after the first packet ends the read and keeps what came before; on the
        // first packet it fails.
        if ((h[0] >> 6) != 2)
            return !first;
        // The length counts words less one: 6 means 28 bytes.
        size_t total = (static_cast<size_t>(Be16(h + 2)) + 1) * 4;
        if (total > length - pos)
            return false;
        unsigned count = h[0] & 0x1f;
        uint8_t pt = h[1];
        // A sender report needs 28 bytes up to its counts. A later one in the same compound
        // overwrites the fields.
        if (pt == 200 && total >= 28) {
            out.hasSenderReport = true;
            out.senderSsrc = Be32(h + 4);
            out.ntpMsw = Be32(h + 8);
            out.ntpLsw = Be32(h + 12);
            out.rtpTimestamp = Be32(h + 16);
        } else if (pt == 203) {
            out.bye = true;
            // The SSRC count is the low 5 bits, each bounded by the packet's length.
            for (unsigned i = 0; i < count && 4 + 4 * (i + 1) <= total; ++i)
                out.byeSsrcs.push_back(Be32(h + 4 + 4 * i));
        }
        first = false;
        pos += total;
    }
    return !first;
}

std::vector<uint8_t> BuildReceiverReport(uint32_t ourSsrc, bool hasBlock, uint32_t sourceSsrc,
                                         const ReceptionStats::Block& block, const std::string& cname, bool bye) {
    std::vector<uint8_t> v;
    // Version 2 with a report count of 1 or 0.
    v.push_back(static_cast<uint8_t>(0x80 | (hasBlock ? 1 : 0)));
    v.push_back(201);
    // Words less one: header and SSRC make 1, and the 24-byte block adds 6.
    uint16_t words = hasBlock ? 7 : 1;
    v.push_back(static_cast<uint8_t>(words >> 8));
    v.push_back(static_cast<uint8_t>(words));
    PutBe32(v, ourSsrc);
    if (hasBlock) {
        PutBe32(v, sourceSsrc);
        PutBe32(v, static_cast<uint32_t>(block.fractionLost) << 24 |
                       (static_cast<uint32_t>(block.cumulativeLost) & 0xffffff));
        PutBe32(v, block.extHighestSeq);
        PutBe32(v, block.jitter);
        PutBe32(v, block.lastSr);
        PutBe32(v, block.delaySinceLastSr);
    }
    // SDES with one chunk: SSRC, CNAME item, a zero ending the item list, padded to a word.
    std::string name = cname.substr(0, 255);
    size_t chunk = 4 + 2 + name.size() + 1;
    // For the name "abc": 4+2+3+1 = 10, rounded up to 12, giving sdesWords 3.
    chunk = (chunk + 3) / 4 * 4;
    uint16_t sdesWords = static_cast<uint16_t>((4 + chunk) / 4 - 1);
    v.push_back(0x81);
    v.push_back(202);
    v.push_back(static_cast<uint8_t>(sdesWords >> 8));
    v.push_back(static_cast<uint8_t>(sdesWords));
    size_t start = v.size();
    PutBe32(v, ourSsrc);
    v.push_back(1);
    v.push_back(static_cast<uint8_t>(name.size()));
    v.insert(v.end(), name.begin(), name.end());
    // The zero padding includes the byte that ends the item list.
    while (v.size() - start < chunk)
        v.push_back(0);
    if (bye) {
        // One SSRC: length 1 word, 8 bytes in all.
        v.push_back(0x81);
        v.push_back(203);
        v.push_back(0);
        v.push_back(1);
        PutBe32(v, ourSsrc);
    }
    return v;
}

}  // namespace rtpwire
