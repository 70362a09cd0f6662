#include "conn/DummySink.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWStream.h"
#include "platform/Time.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtsp/RTP.h"
#include "rtsp/RTPSource.h"

namespace RTMP {

// Every unit the RTP layer takes fits one picture's message.
static_assert(rtpwire::kMaxNalUnitSize + 4 <= AVCPacketizer::kMaxPictureBytes, "a unit must fit a picture");

namespace {
constexpr const char* kSource = "DummySink";
constexpr size_t kMaxSteps = 15;
constexpr int64_t kDefaultIntervalUs = 40000;
constexpr int64_t kMaxIntervalUs = 5000000;
// Output times of recent pictures kept to tell reordering from a step.
constexpr size_t kMaxPlaced = 32;
// A reordered picture comes to a free slot of the frame grid: not nearer than this many eighths of
// the frame interval to a picture's time (jittery cameras stay well within it).
constexpr int64_t kSlotEighths = 5;

// Whether output time t is a free slot of the frame grid: not on or next to any time in placed.
bool SlotFree(const std::deque<int64_t>& placed, int64_t t, int64_t interval) {
    for (int64_t x : placed)
        if (std::abs(x - t) * 8 < interval * kSlotEighths)
            return false;
    return true;
}

std::string Printable(const std::string& name) { return name.empty() ? std::string("RTSP ingest") : name; }

// " (N more since the last line)" when lines were held back.
std::string Held(uint64_t held) {
    return held ? " (" + std::to_string(held) + " more since the last line)" : std::string();
}
}  // namespace

void ReleasePacketEvent(NW::NWEventRecord* record) { delete reinterpret_cast<PPacket*>(record->p1); }

bool LogGate::TakeHeld(uint64_t nowUs, uint64_t periodUs, bool end, uint64_t* held) {
    if (m_held == 0 || (!end && nowUs - m_lastUs < periodUs))
        return false;
    m_lastUs = nowUs;
    *held = m_held;
    m_held = 0;
    return true;
}

bool LogGate::Pass(uint64_t nowUs, uint64_t periodUs, uint64_t* held) {
    if (m_any && nowUs - m_lastUs < periodUs) {
        ++m_held;
        return false;
    }
    m_any = true;
    m_lastUs = nowUs;
    *held = m_held;
    m_held = 0;
    return true;
}

AVCPacketizer::AVCPacketizer(IQSortListHandler* out) : m_out(out) {
    // Window 0: a message leaves as soon as a later one is held.
    m_video.Setup(this, MSG_VIDEO, QSortList::CODEC_AVC, 0);
}

AVCPacketizer::~AVCPacketizer() { Discard(); }

void AVCPacketizer::SetParameterSets(const char* sprop) {
    if (!sprop || !*sprop)
        return;
    unsigned count = 0;
    SPropRecord* records = parseSPropParameterSets(sprop, count);
    for (unsigned i = 0; records && i < count; ++i) {
        const SPropRecord& r = records[i];
        if (r.sPropLength == 0)
            continue;
        uint8_t type = r.sPropBytes[0] & 0x1F;
        uint32_t id = 0, other = 0, w = 0, h = 0;
        if (type == NAL_SPS && H264CheckSPS(r.sPropBytes, r.sPropLength, &id, &w, &h, false))
            m_sps.assign(r.sPropBytes, r.sPropBytes + r.sPropLength);
        else if (type == NAL_PPS && H264CheckPPS(r.sPropBytes, r.sPropLength, &id, &other))
            m_pps.assign(r.sPropBytes, r.sPropBytes + r.sPropLength);
        else if (type == NAL_SPS || type == NAL_PPS)
            ++m_badParameterSets;
    }
    delete[] records;
}

void AVCPacketizer::_OpenPicture(int64_t ptsUs) {
    _CloseCurrent();
    m_current = Picture();
    m_current.ptsUs = ptsUs;
    m_current.afterGap = m_gapBefore;
    m_gapBefore = false;
    m_haveCurrent = true;
}

void AVCPacketizer::OnLoss(int64_t ptsUs, uint8_t header, uint64_t lostPackets, bool inPicture, int64_t arrivalUs) {
    m_nowUs = arrivalUs;
    m_lossPackets += lostPackets;
    if (inPicture) {
        ++m_lossUnits;
        if (!m_haveCurrent || ptsUs != m_current.ptsUs)
            _OpenPicture(ptsUs);
        m_current.arrivalUs = arrivalUs;
        m_current.bad = true;
        m_current.lost = true;
        // A unit not known may have been a reference one.
        m_current.reference |= header == 0 || (header & 0x60) != 0;
        return;
    }
    if (m_haveCurrent && m_current.ptsUs == ptsUs) {
        m_current.bad = m_current.lost = m_current.reference = true;
        return;
    }
    _CloseCurrent();
    m_gapBefore = true;
    // Whole units are gone, perhaps whole pictures: what comes next may refer to them.
    if (m_headerSent) {
        m_waitKey = true;
        m_waitForLoss = true;
    }
}

void AVCPacketizer::OnUnit(const uint8_t* nal, size_t size, int64_t ptsUs, int64_t arrivalUs, bool cut) {
    if (!nal || size == 0)
        return;
    m_nowUs = arrivalUs;
    _WriteHeld(false);
    uint8_t type = nal[0] & 0x1F;
    // A slice that starts at macroblock 0 begins a new picture even when the times do not tell (a
    // source without timing would otherwise merge every picture into one growing message).
    bool newPicture = false;
    if ((type == NAL_SLICE || type == NAL_IDR) && m_haveCurrent && m_current.hasSlice) {
        uint64_t bit = 0;
        uint32_t firstMb = 1;
        if (H264ReadUE(nal + 1, size - 1, &bit, &firstMb) && firstMb == 0)
            newPicture = true;
    }
    if (!m_haveCurrent || ptsUs != m_current.ptsUs || newPicture)
        _OpenPicture(ptsUs);
    m_current.arrivalUs = arrivalUs;
    if (cut) {
        m_current.bad = true;
        m_current.reference = true;
        return;
    }
    if (type == NAL_SPS || type == NAL_PPS) {
        // Only sets that parse make the stream's header: random bytes with their type (a damaged or
        // hostile packet) would otherwise become the header players decode with. A PPS must name the SPS.
        // The sets the stream has are taken again as they are; the first SPS need only be one a decoder
        // takes, one replacing it must look like an encoder's own.
        std::vector<uint8_t>& set = type == NAL_SPS ? m_sps : m_pps;
        if (set.size() == size && std::equal(set.begin(), set.end(), nal))
            return;
        uint32_t id = 0, spsId = 0, w = 0, h = 0;
        bool good = false;
        if (type == NAL_SPS) {
            good = H264CheckSPS(nal, size, &id, &w, &h, !m_sps.empty());
        } else {
            uint32_t current = 0;
            good = H264CheckPPS(nal, size, &id, &spsId) &&
                   (m_sps.empty() || !H264CheckSPS(m_sps.data(), m_sps.size(), &current, &w, &h, false) ||
                    current == spsId);
        }
        if (good)
            set.assign(nal, nal + size);
        if (!good) {
            ++m_badParameterSets;
            uint64_t held = 0;
            if (m_paramLog.Pass(uint64_t(m_nowUs), kLogGapUs, &held))
                NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::OnUnit",
                                 "%s: an H.264 %s that does not parse was ignored%s", Printable(m_name).c_str(),
                                 type == NAL_SPS ? "SPS" : "PPS", Held(held).c_str());
        }
        return;
    }
    // Every slice travels, reference or not: a dropped non-reference picture is a lost frame.
    if (type != NAL_SLICE && type != NAL_IDR)
        return;
    if (m_current.bad)
        return;
    if (!m_current.hasSlice && m_current.afterGap) {
        // Units were lost just before: a picture that does not start at macroblock 0 lost its start.
        uint64_t bit = 0;
        uint32_t firstMb = 0;
        if (!H264ReadUE(nal + 1, size - 1, &bit, &firstMb) || firstMb != 0) {
            m_current.bad = m_current.lost = m_current.reference = true;
            return;
        }
    }
    m_current.reference |= (nal[0] & 0x60) != 0;
    if (size > 0xFFFFFFFFu || m_current.units.Size() + 4 + size > kMaxPictureBytes ||
        !m_current.units.AppendUInt32BE(uint32_t(size)) || !m_current.units.Append(nal, size)) {
        m_current.bad = true;
        m_current.tooLarge = true;
        m_current.units = ByteArray(0, 0);
        return;
    }
    m_current.hasSlice = true;
    m_current.key |= type == NAL_IDR;
}

void AVCPacketizer::_CloseCurrent() {
    if (!m_haveCurrent)
        return;
    m_haveCurrent = false;
    // Parameter sets seen in-band with this picture take effect before it.
    bool changed = !m_sps.empty() && !m_pps.empty() && (m_sps != m_sentSps || m_pps != m_sentPps);
    if (changed) {
        _Resolve();
        _Emit(true);
        m_video.Flush();
        _SendHeaders();
    }
    if (!m_current.hasSlice && !m_current.bad)
        return;
    if (m_current.bad || !m_headerSent) {
        ++m_dropped;
        if (m_current.lost) {
            ++m_lostPictures;
            ++m_lossPictures;
        }
        // The pictures after it may refer to it: they wait for the next keyframe. No picture refers to
        // one of non-reference slices only.
        if (m_current.bad && m_current.reference) {
            m_waitKey = true;
            m_waitForLoss |= m_current.lost;
        }
        if (m_current.bad) {
            uint64_t held = 0;
            if (m_current.tooLarge && m_dropLog.Pass(uint64_t(m_nowUs), kLogGapUs, &held))
                NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::_CloseCurrent",
                                 "%s: a picture larger than %zu bytes was dropped; the stream goes on from the next "
                                 "keyframe%s",
                                 Printable(m_name).c_str(), kMaxPictureBytes, Held(held).c_str());
        }
        return;
    }
    if (m_waitKey) {
        if (!m_current.key) {
            ++m_dropped;
            if (m_waitForLoss) {
                ++m_lostPictures;
                ++m_lossPictures;
            }
            return;
        }
        m_waitKey = false;
        if (m_waitForLoss) {
            m_waitForLoss = false;
            _LogLoss(false);
        }
    }
    _Place(std::move(m_current));
}

void AVCPacketizer::_Place(Picture picture) {
    if (m_deferring) {
        if (!_EndsGroup(picture)) {
            m_deferred.push_back(std::move(picture));
            return;
        }
        _Resolve();
    }
    if (!_Retime(picture))
        return;
    m_ptsHeap.push(picture.ptsUs);
    m_pending.push_back(std::move(picture));
    _Emit(false);
}

void AVCPacketizer::_LogLoss(bool end) {
    if (m_lossPackets == 0 && m_lossUnits == 0 && m_lossPictures == 0)
        return;
    uint64_t held = 0;
    if (!m_lossLog.Pass(uint64_t(m_nowUs), kLogGapUs, &held) && !end)
        return;
    NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::_LogLoss",
                     "%s: %llu RTP packets lost on the network and %llu H.264 units incomplete: %llu pictures "
                     "dropped whole (damaged, or referring to one that was); what refers to a lost picture waits "
                     "for the next keyframe",
                     Printable(m_name).c_str(), static_cast<unsigned long long>(m_lossPackets),
                     static_cast<unsigned long long>(m_lossUnits), static_cast<unsigned long long>(m_lossPictures));
    m_lossPackets = m_lossUnits = m_lossPictures = 0;
}

void AVCPacketizer::_WriteHeld(bool end) {
    const uint64_t now = uint64_t(m_nowUs);
    uint64_t held = 0;
    if (m_jumpLog.TakeHeld(now, kLogGapUs, end, &held))
        NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::_Retime",
                         "%s: %llu more clock jumps of the camera since the last line; output times went on a "
                         "frame after the last each time",
                         Printable(m_name).c_str(), static_cast<unsigned long long>(held));
    if (m_dropLog.TakeHeld(now, kLogGapUs, end, &held))
        NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::_CloseCurrent",
                         "%s: %llu more pictures larger than %zu bytes were dropped since the last line; the stream "
                         "went on from the next keyframe",
                         Printable(m_name).c_str(), static_cast<unsigned long long>(held), kMaxPictureBytes);
    if (m_paramLog.TakeHeld(now, kLogGapUs, end, &held))
        NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::OnUnit",
                         "%s: %llu more H.264 parameter sets that do not parse were ignored since the last line",
                         Printable(m_name).c_str(), static_cast<unsigned long long>(held));
    // Losses are counted, not held: their line waits until the stream goes on again, or the end.
    if (end || (!m_waitForLoss && !(m_haveCurrent && m_current.lost)))
        _LogLoss(end);
}

void AVCPacketizer::_SendHeaders() {
    ByteArray config(256, 64 * 1024);
    if (H264WriteAVCConfig(m_sps.data(), m_sps.size(), m_pps.data(), m_pps.size(), config) == 0)
        return;
    m_sentSps = m_sps;
    m_sentPps = m_pps;
    uint32_t w = 0, h = 0;
    if (H264ParseSPSSize(m_sps.data(), m_sps.size(), &w, &h)) {
        m_width = w;
        m_height = h;
    }
    uint32_t time = m_haveDts ? m_lastDts : 0;

    auto* meta = new (std::nothrow) PPacket;
    if (meta) {
        meta->header.typeId = MSG_DATA;
        meta->header.timestamp = time;
        meta->header.chunkStreamId = 5;
        meta->header.streamId = 1;
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        NW::NWBOStream out(&meta->payload);
        out.SetContext(&ctx);
        AMF::EncodeString(out, "onMetaData", true);
        AMF::AMFVarPtr object(new AMF::AMF0Object);
        auto* table = static_cast<AMF::AMFTable*>(object.get());
        table->SetNumber("videocodecid", 7);
        table->SetNumber("width", m_width);
        table->SetNumber("height", m_height);
        table->SetNumber("absRecordTime", double(plat::WallUs() / 1000));
        AMF::Encode(out, object);
        meta->header.length = meta->payload.GetSize();
        m_out->OnPacket(meta);
    }
    auto* header = new (std::nothrow) PPacket;
    if (!header)
        return;
    header->header.typeId = MSG_VIDEO;
    header->header.timestamp = time;
    header->header.chunkStreamId = 6;
    header->header.streamId = 1;
    header->header.flags = PF_KEYFRAME | PF_VIDEO_SEQ_HEADER;
    uint8_t head[5] = {0x17, 0x00, 0, 0, 0};
    header->payload.Write(head, 5);
    header->payload.Write(config.Data(), uint32_t(config.Size()));
    header->header.length = uint32_t(5 + config.Size());
    m_headerSent = true;
    m_out->OnPacket(header);
}

void AVCPacketizer::_Emit(bool all) {
    while (!m_pending.empty() && (all || m_pending.size() > kLookahead))
        _EmitFront();
}

void AVCPacketizer::_EmitFront() {
    // Pictures come in decode order with presentation times. Decode times are the presentation times in
    // ascending order; the presentation times move later by the stream's reordering delay, first taken
    // from the pictures held, so that no picture is presented before it is decoded.
    if (!m_haveDelay) {
        m_haveDelay = true;
        std::vector<int64_t> sorted;
        for (const Picture& p : m_pending)
            sorted.push_back(p.ptsUs);
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i)
            m_delayUs = std::max(m_delayUs, sorted[i] - m_pending[i].ptsUs);
    } else {
        _RaiseDelayAhead();
    }
    Picture picture = std::move(m_pending.front());
    m_pending.pop_front();
    int64_t dtsUs = m_ptsHeap.top();
    m_ptsHeap.pop();
    if (m_haveDtsUs && dtsUs > m_lastDtsUs) {
        m_steps.push_back(dtsUs - m_lastDtsUs);
        if (m_steps.size() > kMaxSteps)
            m_steps.pop_front();
    }
    m_haveDtsUs = true;
    m_lastDtsUs = dtsUs;
    _AdaptDelay(dtsUs - picture.ptsUs);
    uint32_t dts = uint32_t(std::max<int64_t>(0, dtsUs) / 1000);
    // Times that do not move still give decode times that do (the presentation offset is then 0).
    if (m_haveDts && dts <= m_lastDts)
        dts = m_lastDts + 1;
    m_haveDts = true;
    m_lastDts = dts;
    uint32_t pts = uint32_t(std::max<int64_t>(0, picture.ptsUs + m_delayUs) / 1000);
    uint32_t cts = pts > dts ? pts - dts : 0;
    const uint8_t* u = picture.units.Data();
    size_t n = picture.units.Size();
    for (size_t pos = 0; pos + 4 <= n;) {
        uint32_t len = uint32_t(u[pos]) << 24 | uint32_t(u[pos + 1]) << 16 | uint32_t(u[pos + 2]) << 8 | u[pos + 3];
        m_video.Add(u + pos + 4, len, dts, cts);
        pos += 4 + size_t(len);
    }
    ++m_pictures;
}

int64_t AVCPacketizer::_FrameIntervalUs() const {
    if (m_steps.empty())
        return kDefaultIntervalUs;
    std::vector<int64_t> steps(m_steps.begin(), m_steps.end());
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return std::clamp<int64_t>(steps[steps.size() / 2], 1000, kMaxIntervalUs);
}

bool AVCPacketizer::_Explained(int64_t pts, int64_t interval) const {
    // Reordering puts a picture after its successors in decode order, never below what was decoded
    // already, and into a free slot of the frame grid, not on or next to another picture's time.
    return _AboveDecoded(pts) && SlotFree(m_placed, pts, interval);
}

void AVCPacketizer::_LogJump(int64_t behind, int64_t target) {
    ++m_jumps;
    uint64_t held = 0;
    if (m_jumpLog.Pass(uint64_t(m_nowUs), kLogGapUs, &held))
        NW::NWLogWarning(kSource, __LINE__, "RTMP::AVCPacketizer::_Retime",
                         "%s: the camera's clock jumped %s by %.3f s; output times go on from %.3f s%s",
                         Printable(m_name).c_str(), behind > 0 ? "back" : "forward",
                         double(behind > 0 ? behind : -behind) / 1e6, double(target) / 1e6, Held(held).c_str());
}

void AVCPacketizer::_Admit(Picture& picture, int64_t pts) {
    if (m_havePlaced) {
        m_lags.push_back(m_maxPtsUs - pts);
        if (m_lags.size() > kDelayHistory)
            m_lags.pop_front();
    }
    picture.ptsUs = pts;
    m_maxPtsUs = m_havePlaced ? std::max(m_maxPtsUs, pts) : pts;
    m_lastArrivalUs = picture.arrivalUs;
    m_havePlaced = true;
    m_placed.push_back(pts);
    if (m_placed.size() > kMaxPlaced)
        m_placed.pop_front();
}

bool AVCPacketizer::_Retime(Picture& picture) {
    const int64_t pts = picture.ptsUs + m_shiftUs;
    if (!m_havePlaced) {
        _Admit(picture, pts);
        return true;
    }
    const int64_t behind = m_maxPtsUs - pts;
    const int64_t waited = picture.arrivalUs - m_lastArrivalUs;
    const int64_t interval = _FrameIntervalUs();
    const int64_t allowance = int64_t(kLookahead + 2) * interval;
    const int64_t reorder = _Reorder();
    // Back: no clock goes back, and reordering only fills free slots above what was decoded. Forward:
    // more than the time between the two pictures' arrivals (a stream that paused comes back at its real
    // time, and that gap is kept); with B-frames, a picture ahead by less than a frame is off the grid.
    bool jump;
    if (behind >= 0)
        // A source whose times do not move repeats the last time: that is no step.
        jump = behind > allowance || (!_Explained(pts, interval) && !(behind == 0 && m_placed.back() == pts));
    else
        jump = (-behind - waited > allowance) || (reorder > 0 && -behind * 8 < interval * kSlotEighths);
    if (!jump) {
        _Admit(picture, pts);
        return true;
    }
    // Where the new timeline goes depends on the pictures after the step: B-frames presented before the
    // first of them, or B-frames of the old timeline a step in sending order put on the new clock, or
    // pictures captured before the step that come after it. They wait (a few pictures) to be placed.
    // Holes between the times not yet decoded are B-frames of the old timeline still to come.
    std::vector<int64_t> times;
    for (int64_t t : m_placed)
        if (!m_haveDtsUs || t >= m_lastDtsUs)
            times.push_back(t);
    std::sort(times.begin(), times.end());
    m_holes = 0;
    m_holeUs = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const int64_t n = (times[i] - times[i - 1] + interval / 2) / interval - 1;
        if (n > 0 && m_holes == 0)
            m_holeUs = times[i - 1] + interval;
        m_holes += size_t(std::max<int64_t>(0, n));
    }
    m_deferring = true;
    m_deferBehind = behind;
    m_deferred.push_back(std::move(picture));
    return false;
}

int64_t AVCPacketizer::_Reorder() const {
    return m_lags.empty() ? 0 : std::max<int64_t>(0, *std::max_element(m_lags.begin(), m_lags.end()));
}

bool AVCPacketizer::_EndsGroup(const Picture& picture) const {
    // Enough pictures to see the reordering after the step, or the clock stepped again.
    if (m_deferred.size() >= kLookahead + 1)
        return true;
    const int64_t interval = _FrameIntervalUs();
    const int64_t allowance = int64_t(kLookahead + 2) * interval;
    // Measured from the first picture after the step; a picture of the old clock with a free slot on
    // the old timeline is one captured before the step.
    const int64_t behind = m_deferred[0].ptsUs - picture.ptsUs;
    const int64_t waited = picture.arrivalUs - m_deferred[0].arrivalUs;
    const int64_t old = picture.ptsUs + m_shiftUs;
    return (behind > allowance || -behind - waited > allowance) &&
           !(_Reorder() > 0 && m_maxPtsUs - old <= allowance && old - m_maxPtsUs <= allowance && _Explained(old, interval));
}

void AVCPacketizer::_Resolve() {
    if (!m_deferring)
        return;
    m_deferring = false;
    std::vector<Picture> group;
    group.swap(m_deferred);
    if (group.empty())
        return;
    const int64_t interval = _FrameIntervalUs();
    const int64_t allowance = int64_t(kLookahead + 2) * interval;
    // Pictures captured before the step keep the old timeline: by the new clock they are off the frame
    // grid of the first picture after the step, or far from it, and the old timeline has a free slot
    // for them. Only B-frames come after a picture captured later than they are.
    std::vector<bool> old(group.size(), false);
    std::deque<int64_t> placed = m_placed;
    int64_t oldMax = m_maxPtsUs;
    for (size_t i = 1; i < group.size() && _Reorder() > 0; ++i) {
        const int64_t apart = group[i].ptsUs - group[0].ptsUs;
        const int64_t off = ((apart % interval) + interval) % interval;
        const bool onGrid = off * 8 <= interval * (8 - kSlotEighths) || (interval - off) * 8 <= interval * (8 - kSlotEighths);
        if (onGrid && std::abs(apart) <= allowance)
            continue;
        const int64_t t = group[i].ptsUs + m_shiftUs;
        if (_AboveDecoded(t) && t - m_maxPtsUs <= allowance && m_maxPtsUs - t <= allowance &&
            SlotFree(placed, t, interval)) {
            old[i] = true;
            placed.push_back(t);
            oldMax = std::max(oldMax, t);
        }
    }
    int64_t lowest = group[0].ptsUs;
    for (size_t i = 0; i < group.size(); ++i)
        if (!old[i])
            lowest = std::min(lowest, group[i].ptsUs);
    // The earliest new picture goes to the first hole the old timeline left, when all of them fit there
    // (a step in sending order among B-frames); else a frame after the old timeline's last picture.
    int64_t shift = oldMax + interval - lowest;
    if (m_holes > 0) {
        const int64_t holeShift = m_holeUs - lowest;
        bool fits = true;
        std::deque<int64_t> taken = placed;
        for (size_t i = 0; i < group.size(); ++i) {
            if (old[i])
                continue;
            const int64_t t = group[i].ptsUs + holeShift;
            fits = fits && _AboveDecoded(t) && t - m_maxPtsUs <= allowance && SlotFree(taken, t, interval);
            taken.push_back(t);
        }
        if (fits)
            shift = holeShift;
    }
    const int64_t oldShift = m_shiftUs;
    m_shiftUs = shift;
    _LogJump(m_deferBehind, lowest + shift);
    for (size_t i = 0; i < group.size(); ++i) {
        Picture& p = group[i];
        _Admit(p, p.ptsUs + (old[i] ? oldShift : shift));
        m_ptsHeap.push(p.ptsUs);
        m_pending.push_back(std::move(p));
        _Emit(false);
    }
}

void AVCPacketizer::_RaiseDelayAhead() {
    // Rises are read from the held pictures, before the first picture that needs one is sent: taken
    // only when that picture is sent, a rise could give it the presentation time of one sent earlier.
    // The newest held picture is left out: pictures still to come may decode before it.
    if (m_pending.size() < 2)
        return;
    std::vector<int64_t> sorted;
    for (const Picture& p : m_pending)
        sorted.push_back(p.ptsUs);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i + 1 < m_pending.size(); ++i)
        m_delayUs = std::max(m_delayUs, sorted[i] - m_pending[i].ptsUs);
}

void AVCPacketizer::_AdaptDelay(int64_t needUs) {
    // A first delay taken from pictures that came with losses can be deeper than the stream needs.
    m_needs.push_back(needUs);
    if (m_needs.size() > kDelayHistory)
        m_needs.pop_front();
    if (needUs > m_delayUs) {
        // Never a picture presented before it is decoded (a negative composition time).
        m_delayUs = needUs;
        return;
    }
    if (m_needs.size() < kDelayHistory)
        return;
    const int64_t deepest = std::max<int64_t>(0, *std::max_element(m_needs.begin(), m_needs.end()));
    if (deepest < m_delayUs)
        m_delayUs = std::max(deepest, m_delayUs - kDelayStepUs);
}

void AVCPacketizer::Flush() {
    _CloseCurrent();
    _Resolve();
    _Emit(true);
    m_video.Flush();
    _WriteHeld(true);
}

void AVCPacketizer::Discard() {
    _WriteHeld(true);
    m_deferring = false;
    m_deferred.clear();
    m_pending.clear();
    m_ptsHeap = decltype(m_ptsHeap)();
    m_haveCurrent = false;
    m_video.SetHandler(nullptr);
    m_video.Clear();
    m_video.SetHandler(this);
}

void AVCPacketizer::OnPacket(PPacket* packet) {
    if (m_out)
        m_out->OnPacket(packet);
    else
        delete packet;
}

DummySink* DummySink::createNew(UsageEnvironment& env, MediaSubsession& subsession, const char* url,
                                NW::NWEventDispatcher* conn) {
    return new (std::nothrow) DummySink(env, subsession, url, conn);
}

DummySink::DummySink(UsageEnvironment& env, MediaSubsession& subsession, const char* url,
                     NW::NWEventDispatcher* conn)
    : MediaSink(env), m_conn(conn), m_subsession(subsession), m_url(url ? url : ""),
      m_buffer(kReceiveBufferSize), m_packetizer(this) {
    m_isH264 = std::string(subsession.mediumName()) == "video" && std::string(subsession.codecName()) == "H264";
    m_sprop = m_isH264 ? subsession.fmtp_spropparametersets() : subsession.fmtp_config();
    m_packetizer.SetName(m_url);
    if (m_isH264)
        m_packetizer.SetParameterSets(m_sprop.c_str());
}

DummySink::~DummySink() { Detach(); }

void DummySink::Detach() {
    m_conn = nullptr;
    m_packetizer.Discard();
    _WriteHeld(true);
}

void DummySink::_WriteHeld(bool end) {
    uint64_t held = 0;
    if (m_cutLog.TakeHeld(plat::MonotonicUs(), AVCPacketizer::kLogGapUs, end, &held))
        NW::NWLogWarning(kSource, __LINE__, "RTMP::DummySink::OnFrame",
                         "%s: %llu more H.264 units were dropped with their pictures since the last line; the stream "
                         "went on from the next keyframe",
                         Printable(m_url).c_str(), static_cast<unsigned long long>(held));
}

bool DummySink::continuePlaying() {
    if (!fSource)
        return false;
    fSource->getNextFrame(m_buffer.data(), unsigned(m_buffer.size()), &DummySink::_AfterGettingFrame, this,
                          &MediaSink::onSourceClosure, this, &DummySink::_MoreRoom);
    return true;
}

unsigned char* DummySink::_MoreRoom(void* clientData, unsigned size) {
    auto* self = static_cast<DummySink*>(clientData);
    if (size > rtpwire::kMaxNalUnitSize)
        return nullptr;
    try {
        self->m_buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return self->m_buffer.data();
}

void DummySink::stopPlaying() {
    // The session's end is the player's to report: the connection must not take the session for gone
    // while the player may still post to it.
    MediaSink::stopPlaying();
    m_packetizer.Discard();
}

void DummySink::_AfterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds) {
    static_cast<DummySink*>(clientData)->OnFrame(frameSize, numTruncatedBytes, presentationTime,
                                                  durationInMicroseconds);
}

void DummySink::OnFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                        unsigned durationInMicroseconds) {
    ++m_frames;
    if (m_isH264 && m_conn) {
        // Times count from the first frame; B-frames may present slightly before it.
        double npt = m_subsession.getNormalPlayTime(presentationTime);
        if (!m_haveBase) {
            m_haveBase = true;
            m_baseNpt = npt;
        }
        // Kept signed here: a B-frame slightly before the first frame must not join that frame's
        // picture; the packetizer clamps when it makes milliseconds.
        double us = std::floor((npt - m_baseNpt) * 1e6 + 0.5);
        int64_t ptsUs = int64_t(std::clamp(us, -9.0e15, 9.0e15));
        const RTPSource* rtp = m_subsession.rtpSource();
        const int64_t arrivalUs = rtp && rtp->lastArrivalUs() ? int64_t(rtp->lastArrivalUs()) : int64_t(plat::MonotonicUs());
        const rtpwire::Loss loss = rtp ? rtp->lastLoss() : rtpwire::Loss::kNone;
        if (loss == rtpwire::Loss::kCut || loss == rtpwire::Loss::kGap) {
            // A mark in place of what the network lost: the packetizer drops what it damaged and says so.
            m_packetizer.OnLoss(ptsUs, frameSize > 0 ? m_buffer[0] : 0, rtp->lastLostPackets(),
                                loss == rtpwire::Loss::kCut, arrivalUs);
            continuePlaying();
            return;
        }
        if (m_cutLog.Held())
            _WriteHeld(false);
        bool cut = numTruncatedBytes > 0 || frameSize > m_buffer.size();
        if (cut) {
            ++m_cut;
            uint64_t held = 0;
            const uint64_t whole = uint64_t(frameSize) + numTruncatedBytes;
            if (m_cutLog.Pass(plat::MonotonicUs(), AVCPacketizer::kLogGapUs, &held)) {
                if (whole > rtpwire::kMaxNalUnitSize)
                    NW::NWLogWarning(kSource, __LINE__, "RTMP::DummySink::OnFrame",
                                     "%s: an H.264 unit larger than %zu bytes was dropped with its picture; the "
                                     "stream goes on from the next keyframe%s",
                                     Printable(m_url).c_str(), rtpwire::kMaxNalUnitSize, Held(held).c_str());
                else
                    NW::NWLogWarning(kSource, __LINE__, "RTMP::DummySink::OnFrame",
                                     "%s: a %llu-byte H.264 unit was dropped with its picture, with no room to hold "
                                     "it; the stream goes on from the next keyframe%s",
                                     Printable(m_url).c_str(), static_cast<unsigned long long>(whole),
                                     Held(held).c_str());
            }
        }
        m_packetizer.OnUnit(m_buffer.data(), std::min<size_t>(frameSize, m_buffer.size()), ptsUs, arrivalUs, cut);
    }
    continuePlaying();
}

void DummySink::OnPacket(PPacket* packet) {
    // A packet that cannot be posted was never queued: it is ours to release.
    if (!m_conn || !m_conn->PostEvent(kEventPacket << 16, uintptr_t(packet), 0, false, &ReleasePacketEvent))
        delete packet;
}

}  // namespace RTMP
