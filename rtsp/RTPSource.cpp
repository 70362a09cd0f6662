/*
 * RTPSource takes RTP packets either from its own UDP socket, through the scheduler's read
 * handler, or from the RTSP connection. It keeps only the first SSRC heard with the expected
 * payload type, updates reception statistics, and reorders packets before handing them to an H.264
 * depacketizer or a queue of whole payloads. A scheduled task gives one unit at a time to the
 * reader. Each unit gets a presentation time from 64-bit unwrapped RTP time, tied to wall-clock
 * time by the first delivered frame and later by RTCP sender reports. RTCPInstance takes RTCP from
 * its socket or the interleaved path, passes sender reports to the source, runs BYE handlers from
 * a task, and sends receiver reports on a randomised timer plus a BYE when destroyed.
 */
#include "rtsp/RTPSource.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/Time.h"

namespace {

constexpr unsigned kDefaultMaxRtcpPacketSize = 1450;
// Shared by every instance in the process; only setMaxRTCPPacketSize changes it, and only upward.
std::atomic<unsigned> g_maxRtcpPacketSize{kDefaultMaxRtcpPacketSize};
// Frames of codecs other than H.264 are whole payloads; this many bytes may wait for the reader.
constexpr size_t kMaxQueuedFrameBytes = 4 * 1024 * 1024;
// Receiver reports go out about this often (randomised by half either way).
constexpr uint64_t kReportIntervalUs = 5000000;
// The first receiver report goes out one second after RTCPInstance is built; every later one is
// timed by _ScheduleReport.
constexpr uint64_t kFirstReportUs = 1000000;
// Seconds between 1900 (NTP) and 1970.
constexpr double kNtpToUnix = 2208988800.0;

// Compares family and address only, never the port, so a server sending from another port still
// passes; any family other than IPv4 or IPv6 never matches.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// One generator per thread, seeded once; it gives RTCPInstance its SSRC and the report jitter.
uint32_t RandomU32() {
    static thread_local std::mt19937 rng(std::random_device{}());
    return rng();
}

}  // namespace

void setMaxRTCPPacketSize(unsigned size) {
    unsigned cur = g_maxRtcpPacketSize.load();
    // compare_exchange_weak reloads cur on failure, so the loop ends as soon as the stored value
    // is at least size: from 1450, a call with 4000 stores 4000, and a later call with 2000 leaves
    // 4000.
    while (size > cur && !g_maxRtcpPacketSize.compare_exchange_weak(cur, size)) {
    }
}

unsigned maxRTCPPacketSize() {
    return g_maxRtcpPacketSize.load();
}

// A clock rate of 0 falls back to 90000, so the divisions by m_clockRate in the time arithmetic
// never divide by zero.
RTPSource::RTPSource(UsageEnvironment& env, unsigned char payloadFormat, unsigned timestampFrequency, bool isH264)
    : FramedSource(env), m_payloadFormat(payloadFormat), m_clockRate(timestampFrequency ? timestampFrequency : 90000),
      m_isH264(isH264), m_reorderTask(env.taskScheduler()) {}

RTPSource::~RTPSource() {
    // The reorder timer is cancelled first so no timeout can run on the destroyed object.
    m_reorderTask.cancel();
    if (m_socket >= 0) {
        envir().taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
    }
}

void RTPSource::startUdp(int socketNum) {
    m_socket = socketNum;
    envir().taskScheduler().turnOnBackgroundReadHandling(m_socket, &RTPSource::_Readable, this);
}

void RTPSource::setServerAddress(const sockaddr_storage& address, socklen_t) {
    m_server = address;
    m_knowServer = true;
}

// Only the socket goes; the server address, if set, is still used by any later UDP read path.
void RTPSource::switchToInterleaved() {
    if (m_socket >= 0) {
        envir().taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
}

void RTPSource::handleInterleavedPacket(const uint8_t* data, size_t length) {
    handlePacket(data, length, plat::MonotonicUs());
}

void RTPSource::_Readable(void* self, int) {
    RTPSource* s = static_cast<RTPSource*>(self);
    uint8_t buf[rtpwire::kMaxRtpPacketSize];
    // A bounded number per wake-up, so one busy stream cannot hold the loop.
    for (int i = 0; i < 64 && s->m_socket >= 0; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = ::recvfrom(s->m_socket, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Negative covers EAGAIN once the socket is drained as well as real errors; either ends
        // this wake-up.
        if (n < 0)
            break;
        // Until setServerAddress is called, datagrams from any host are taken.
        if (s->m_knowServer && !SameHost(from, s->m_server))
            continue;
        s->handlePacket(buf, static_cast<size_t>(n), plat::MonotonicUs());
    }
}

void RTPSource::handlePacket(const uint8_t* data, size_t length, uint64_t nowUs) {
    rtpwire::RtpHeader h;
    // Packets that fail to parse or carry another payload type are dropped before they can claim
    // the SSRC or touch the statistics.
    if (!rtpwire::ParseRtpHeader(data, length, h) || h.payloadType != m_payloadFormat)
        return;
    // One sender per session: the first source heard is the one followed.
    if (!m_haveSsrc) {
        m_haveSsrc = true;
        m_ssrc = h.ssrc;
    } else if (h.ssrc != m_ssrc) {
        return;
    }
    // Statistics see every accepted packet, duplicates and late ones included, before the
    // reordering buffer judges them.
    m_stats.OnPacket(h.seq, h.timestamp, nowUs, m_clockRate);
    m_reorder.Push(h.seq, h.timestamp, h.marker, data + h.payloadOffset, h.payloadLength, nowUs);
    // Draining at once lets in-order packets go out without waiting for the reorder timer.
    _Drain(nowUs);
}

void RTPSource::markEnded() {
    if (m_ended)
        return;
    // Nothing will fill the gaps now: everything held goes out.
    _Drain(UINT64_MAX / 2);
    m_ended = true;
    // Once the queues are empty, _DeliverTask turns m_ended into handleClosure for a reader that
    // is waiting.
    if (isCurrentlyAwaitingData())
        _ScheduleDelivery();
}

void RTPSource::_Drain(uint64_t nowUs) {
    rtpwire::RtpPacket p;
    bool loss = false;
    while (m_reorder.Pop(nowUs, p, loss)) {
        uint64_t lost = 0;
        if (loss)
            lost = m_havePopped && p.extSeq > m_lastPoppedSeq + 1 ? p.extSeq - m_lastPoppedSeq - 1 : 1;
        m_havePopped = true;
        m_lastPoppedSeq = p.extSeq;
        if (m_isH264) {
            m_depacketizer.Push(p.payload.data(), p.payload.size(), p.timestamp, p.marker, lost, p.arrivalUs);
        } else if (!p.payload.empty() && m_frameBytes + p.payload.size() <= kMaxQueuedFrameBytes) {
            m_frameBytes += p.payload.size();
            m_frames.push_back(Frame{std::move(p.payload), p.timestamp, p.arrivalUs});
        }
    }
    m_reorderTask.cancel();
    // The timer is re-armed for the earliest held packet; a zero deadline schedules nothing, and a
    // deadline already past fires with no delay.
    if (uint64_t deadline = m_reorder.NextDeadlineUs())
        m_reorderTask.schedule(deadline > nowUs ? static_cast<int64_t>(deadline - nowUs) : 0,
                               &RTPSource::_ReorderTimeout, this);
    if (isCurrentlyAwaitingData())
        _ScheduleDelivery();
}

void RTPSource::_ReorderTimeout(void* self) {
    RTPSource* s = static_cast<RTPSource*>(self);
    s->_Drain(plat::MonotonicUs());
}

// If nothing is queued yet, _ScheduleDelivery does nothing; the next _Drain schedules delivery
// because the reader is still awaiting data.
void RTPSource::doGetNextFrame() {
    _ScheduleDelivery();
}

void RTPSource::doStopGettingFrames() {
    nextTask().cancel();
    // Clearing the flag lets the next doGetNextFrame schedule afresh after the cancel.
    m_deliveryScheduled = false;
}

void RTPSource::_ScheduleDelivery() {
    // At most one delivery task is pending, and none is scheduled while there is nothing to give
    // and the stream has not ended.
    if (m_deliveryScheduled || (m_frames.empty() && m_depacketizer.QueuedUnits() == 0 && !m_ended))
        return;
    m_deliveryScheduled = true;
    nextTask().schedule(0, &RTPSource::_DeliverTask, this);
}

// Unwraps a 32-bit timestamp by its signed distance from the previous one; starting at 2^32 + ts
// keeps backward steps positive. Example: last 2^32 + 0xFFFFFFF0, ts 0x10 gives delta 0x20 and
// 2·2^32 + 0x10.
int64_t RTPSource::_Extend(uint32_t ts) {
    if (!m_haveExt) {
        m_haveExt = true;
        m_lastExt = (int64_t{1} << 32) + ts;
        return m_lastExt;
    }
    int32_t delta = static_cast<int32_t>(ts - static_cast<uint32_t>(m_lastExt));
    m_lastExt += delta;
    return m_lastExt;
}

timeval RTPSource::_PresentationTime(int64_t extTs) const {
    // Example: clock 90000, 45000 ticks after a base at 1000.0 s gives 1000.5, so tv_sec 1000 and
    // tv_usec 500000; negatives clamp to zero and tv_usec is capped against rounding up to a full
    // second.
    double t = m_baseWallSeconds + static_cast<double>(extTs - m_baseExt) / m_clockRate;
    if (t < 0)
        t = 0;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(std::floor(t));
    tv.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
    if (tv.tv_usec >= 1000000)
        tv.tv_usec = 999999;
    return tv;
}

void RTPSource::_DeliverTask(void* self) {
    RTPSource* s = static_cast<RTPSource*>(self);
    // Cleared before anything below, so afterGetting or a reader's next request can schedule
    // another delivery.
    s->m_deliveryScheduled = false;
    if (!s->isCurrentlyAwaitingData())
        return;
    // End of stream is reported only after every queued unit has been given out.
    if (s->m_ended && s->m_frames.empty() && s->m_depacketizer.QueuedUnits() == 0) {
        s->handleClosure();
        return;
    }
    std::vector<uint8_t> data;
    uint32_t ts;
    size_t missing = 0;
    if (s->m_isH264) {
        rtpwire::NalUnit u;
        // Nothing ready to give: the next _Drain schedules another try.
        if (!s->m_depacketizer.Pop(u))
            return;
        data = std::move(u.data);
        ts = u.timestamp;
        missing = u.missingBytes;
        s->m_lastArrivalUs = u.arrivalUs;
        s->m_lastLoss = u.loss;
        s->m_lastLostPackets = u.lostPackets;
        // A mark of a loss is never taken for a whole unit, by a reader that does not ask.
        if (u.loss == rtpwire::Loss::kCut || u.loss == rtpwire::Loss::kGap)
            missing = std::max<size_t>(missing, 1);
    } else {
        if (s->m_frames.empty())
            return;
        data = std::move(s->m_frames.front().data);
        ts = s->m_frames.front().timestamp;
        s->m_lastArrivalUs = s->m_frames.front().arrivalUs;
        s->m_lastLoss = rtpwire::Loss::kNone;
        s->m_lastLostPackets = 0;
        s->m_frames.pop_front();
        s->m_frameBytes -= data.size();
    }
    // Unwrapping follows delivery order, so each unit's timestamp is measured against the one
    // given out before it.
    int64_t ext = s->_Extend(ts);
    // Without a sender report, the first delivered frame is tied to the current wall clock;
    // noteSenderReport replaces this base later.
    if (!s->m_haveBase) {
        s->m_haveBase = true;
        s->m_baseExt = ext;
        s->m_baseWallSeconds = static_cast<double>(plat::WallUs()) / 1e6;
    }
    if (!s->m_haveFirst) {
        s->m_haveFirst = true;
        s->m_firstTimestamp = ts;
    }
    // A reader that can grow its buffer takes every unit whole.
    s->makeRoomFor(static_cast<unsigned>(data.size()));
    // Example: a 5000-byte unit into a 4000-byte buffer with no loss copies 4000 and reports 1000
    // truncated; missing bytes from losses are added on top, saturating at UINT32_MAX.
    size_t n = std::min<size_t>(data.size(), s->fMaxSize);
    if (n > 0)
        memcpy(s->fTo, data.data(), n);
    s->fFrameSize = static_cast<unsigned>(n);
    s->fNumTruncatedBytes = static_cast<unsigned>(std::min<size_t>(data.size() - n + missing, UINT32_MAX));
    s->fPresentationTime = s->_PresentationTime(ext);
    s->fDurationInMicroseconds = 0;
    // Kept so secondsSince can map this exact presentation time back to its RTP time without
    // rounding.
    s->m_lastDeliveredExt = ext;
    s->m_lastDeliveredPt = s->fPresentationTime;
    afterGetting(s);
}

void RTPSource::noteSenderReport(uint32_t ntpMsw, uint32_t ntpLsw, uint32_t rtpTimestamp) {
    // NTP seconds since 1900 become Unix seconds, and the low word is a fraction of 2^32.
    double wall = static_cast<double>(ntpMsw) - kNtpToUnix + ntpLsw / 4294967296.0;
    int64_t ext;
    if (m_haveExt) {
        // Unwraps against the last delivered time without moving m_lastExt, so delivery unwrapping
        // is not disturbed.
        ext = m_lastExt + static_cast<int32_t>(rtpTimestamp - static_cast<uint32_t>(m_lastExt));
    } else {
        m_haveExt = true;
        m_lastExt = ext = (int64_t{1} << 32) + rtpTimestamp;
    }
    // From here, presentation times follow the sender's wall clock.
    m_baseExt = ext;
    m_baseWallSeconds = wall;
    m_haveBase = true;
    m_synced = true;
}

// Returns false, with rtpTime 0, until a frame has been delivered.
bool RTPSource::firstTimestamp(uint32_t& rtpTime) const {
    rtpTime = m_firstTimestamp;
    return m_haveFirst;
}

// For the last delivered presentation time the exact RTP time is used; any other time inverts
// _PresentationTime with rounding. The reference rtpTime is unwrapped next to that frame and kept
// while the same value is asked, so answers stay right across 32-bit wraps. Example: clock 90000,
// reference 2^32+1000 and frame 2^32+91000 give 1.0 s.
bool RTPSource::secondsSince(const timeval& pt, uint32_t rtpTime, double& seconds) const {
    if (!m_haveBase)
        return false;
    int64_t ext;
    if (pt.tv_sec == m_lastDeliveredPt.tv_sec && pt.tv_usec == m_lastDeliveredPt.tv_usec) {
        ext = m_lastDeliveredExt;
    } else {
        double t = static_cast<double>(pt.tv_sec) + pt.tv_usec / 1e6;
        ext = m_baseExt + static_cast<int64_t>(std::llround((t - m_baseWallSeconds) * m_clockRate));
    }
    if (!m_haveRef || m_refRaw != rtpTime) {
        m_haveRef = true;
        m_refRaw = rtpTime;
        m_refExt = ext + static_cast<int32_t>(rtpTime - static_cast<uint32_t>(ext));
    }
    seconds = static_cast<double>(ext - m_refExt) / m_clockRate;
    return true;
}

// The report timer starts even with no socket; reports then go out only once a writer or a server
// address is set.
RTCPInstance::RTCPInstance(UsageEnvironment& env, int socketNum, RTPSource* source, const std::string& cname)
    : Medium(env), m_socket(socketNum), m_source(source), m_cname(cname), m_ssrc(RandomU32()),
      m_reportTask(env.taskScheduler()), m_byeTask(env.taskScheduler()) {
    if (m_socket >= 0)
        envir().taskScheduler().turnOnBackgroundReadHandling(m_socket, &RTCPInstance::_Readable, this);
    m_reportTask.schedule(static_cast<int64_t>(kFirstReportUs), &RTCPInstance::_ReportTimer, this);
}

RTCPInstance::~RTCPInstance() {
    // Leaving the session is said with a BYE.
    sendReport(true);
    m_reportTask.cancel();
    m_byeTask.cancel();
    if (m_socket >= 0) {
        envir().taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
    }
}

void RTCPInstance::setByeHandler(TaskFunc* handlerTask, void* clientData, bool handleActiveParticipantsOnly) {
    m_byeHandler = handlerTask;
    m_byeClientData = clientData;
    m_byeActiveOnly = handleActiveParticipantsOnly;
    // Clearing the handler also drops a BYE already waiting to run.
    if (!handlerTask)
        m_byeTask.cancel();
}

void RTCPInstance::setServerAddress(const sockaddr_storage& address, socklen_t length) {
    m_server = address;
    m_serverLength = length;
    m_knowServer = true;
}

void RTCPInstance::switchToInterleaved(InterleavedWriter writer) {
    if (m_socket >= 0) {
        envir().taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
    // Reports now go through the writer only.
    m_knowServer = false;
    m_writer = std::move(writer);
}

void RTCPInstance::_Readable(void* self, int) {
    RTCPInstance* r = static_cast<RTCPInstance*>(self);
    for (int i = 0; i < 16 && r->m_socket >= 0; ++i) {
        // Resized on every read, so a raised ceiling applies from the next datagram.
        r->m_buffer.resize(maxRTCPPacketSize());
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        // MSG_TRUNC makes recvfrom return the datagram's full length, which is how oversized
        // packets are recognised below.
        ssize_t n = ::recvfrom(r->m_socket, r->m_buffer.data(), r->m_buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            break;
        if (static_cast<size_t>(n) > r->m_buffer.size())
            continue;  // larger than we take: cut, so not read
        if (r->m_knowServer && !SameHost(from, r->m_server))
            continue;
        r->handlePacket(r->m_buffer.data(), static_cast<size_t>(n));
    }
}

void RTCPInstance::handleInterleavedPacket(const uint8_t* data, size_t length) {
    // Interleaved packets obey the same ceiling as UDP ones.
    if (length > maxRTCPPacketSize())
        return;
    handlePacket(data, length);
}

void RTCPInstance::handlePacket(const uint8_t* data, size_t length) {
    rtpwire::RtcpInfo info;
    rtpwire::ParseRtcp(data, length, info);
    bool fromOurSource = m_source && m_source->receivedAny() && info.senderSsrc == m_source->lastReceivedSSRC();
    // A sender report is taken from anyone before RTP has arrived, and afterwards only from the
    // SSRC being followed.
    if (info.hasSenderReport && m_source && (!m_source->receivedAny() || fromOurSource)) {
        m_source->noteSenderReport(info.ntpMsw, info.ntpLsw, info.rtpTimestamp);
        // The arrival time is kept for the delay fields of later receiver reports.
        m_source->receptionStats().OnSenderReport(info.ntpMsw, info.ntpLsw, plat::MonotonicUs());
    }
    if (info.bye && m_byeHandler) {
        // Without the active-only rule, any BYE counts; with it, only a BYE naming the followed
        // SSRC does.
        bool ours = !m_byeActiveOnly;
        for (uint32_t s : info.byeSsrcs)
            if (m_source && m_source->receivedAny() && s == m_source->lastReceivedSSRC())
                ours = true;
        // The handler may close this instance: it runs from the loop, not from inside this call.
        if (ours)
            m_byeTask.scheduleIfIdle(0, &RTCPInstance::_ByeTask, this);
    }
}

void RTCPInstance::_ByeTask(void* self) {
    RTCPInstance* r = static_cast<RTCPInstance*>(self);
    TaskFunc* h = r->m_byeHandler;
    // Cleared before the call, so each handler runs at most once even if several BYEs arrive.
    r->m_byeHandler = nullptr;  // once
    if (h)
        h(r->m_byeClientData);
}

void RTCPInstance::sendReport(bool bye) {
    rtpwire::ReceptionStats::Block block{};
    // A report block about the source goes in only once it has received RTP.
    bool hasBlock = m_source && m_source->receivedAny();
    if (hasBlock)
        block = m_source->receptionStats().MakeBlock(plat::MonotonicUs());
    std::vector<uint8_t> pkt = rtpwire::BuildReceiverReport(m_ssrc, hasBlock, hasBlock ? m_source->lastReceivedSSRC() : 0,
                                                            block, m_cname, bye);
    bool sent = false;
    // The interleaved writer takes precedence over the socket; only sends that succeed are
    // counted.
    if (m_writer) {
        sent = m_writer(pkt.data(), pkt.size());
    } else if (m_socket >= 0 && m_knowServer) {
        sent = ::sendto(m_socket, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&m_server), m_serverLength) >= 0;
    }
    if (sent)
        ++m_reportsSent;
}

void RTCPInstance::_ReportTimer(void* self) {
    RTCPInstance* r = static_cast<RTCPInstance*>(self);
    r->sendReport(false);
    // Each report schedules the next.
    r->_ScheduleReport();
}

void RTCPInstance::_ScheduleReport() {
    // Uniform over 2.5 to 7.5 seconds: 2,500,000 plus a remainder below 5,000,000 microseconds.
    uint64_t us = kReportIntervalUs / 2 + RandomU32() % kReportIntervalUs;
    m_reportTask.schedule(static_cast<int64_t>(us), &RTCPInstance::_ReportTimer, this);
}
