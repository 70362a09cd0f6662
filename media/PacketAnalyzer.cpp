/*
 * Turns one published stream's audio, video and data messages into timed copies for a
 * PAVQueueHandler. Audio and video bodies get their running time from _Clock, while sequence
 * headers are stored and stamped with the current running time without moving the clock. Data
 * messages replace the stored metadata packet and recording base. MakeMetaDataPacket rebuilds an
 * onMetaData message for late subscribers from that shared state (running time, last keyframe
 * time, recording base), caching the last result. Reset clears everything including the clock;
 * Rebase keeps the clock so a new publisher's times continue from a floor.
 */
#include "media/PacketAnalyzer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWStream.h"
#include "platform/Time.h"
#include "rtmpmsg/AMFCodec.h"

namespace RTMP {

namespace {

// Handler callbacks take a flat pointer and length, so the readable payload bytes are copied into
// one block.
std::vector<uint8_t> Contiguous(const PPacket& packet) {
    std::vector<uint8_t> block(packet.payload.GetReadable());
    packet.payload.Peek(block.data(), uint32_t(block.size()));
    return block;
}

// The largest step a publisher change may put between two handed-out times.
constexpr uint64_t kMaxFrameStep = 200;
// Step used when rebasing before two frames of one kind have been seen.
constexpr uint64_t kDefaultFrameStep = 40;

}  // namespace

PacketAnalyzer::PacketAnalyzer() : m_handler(nullptr) {
    // Reset sets every state member, so the constructor needs no initialisers beyond the handler.
    Reset();
}

void PacketAnalyzer::Reset() {
    m_metadata.Release();
    // Bumping the generation makes the next MakeMetaDataPacket rebuild instead of reusing m_made.
    ++m_metadataGeneration;
    m_videoHeader.Init(0);
    m_audioHeader.Init(0);
    m_runningTime = 0;
    m_videoSeen = false;
    m_audioSeen = false;
    m_absRecordTime = 0;
    m_lastKeyframeTime = 0;
    m_codecFlags = 0;
    m_videoRefused = false;
    m_clockStarted = false;
    m_lastInput = 0;
    m_inputTime = 0;
    m_offset = 0;
    m_rebase = false;
    m_floor = 0;
    // UINT64_MAX marks that no message of this kind has been timed yet.
    m_lastVideoTime = UINT64_MAX;
    m_lastAudioTime = UINT64_MAX;
    m_frameStep = kDefaultFrameStep;
}

void PacketAnalyzer::Rebase() {
    m_metadata.Release();
    ++m_metadataGeneration;
    m_videoHeader.Init(0);
    m_audioHeader.Init(0);
    m_videoSeen = false;
    m_audioSeen = false;
    m_codecFlags = 0;
    m_videoRefused = false;
    // Before the clock has started there is nothing to follow: the first message's time is taken
    // as is.
    if (m_clockStarted) {
        m_rebase = true;
        // The floor is the latest time handed out in any form: running time, keyframe time, or the
        // last video or audio time, which can exceed the running time when the kinds interleave.
        m_floor = std::max(m_floor, std::max(m_runningTime, m_lastKeyframeTime));
        if (m_lastVideoTime != UINT64_MAX)
            m_floor = std::max(m_floor, m_lastVideoTime);
        if (m_lastAudioTime != UINT64_MAX)
            m_floor = std::max(m_floor, m_lastAudioTime);
    }
    // Cleared so that the new publisher's first frame does not measure a step across the switch.
    m_lastVideoTime = UINT64_MAX;
    m_lastAudioTime = UINT64_MAX;
}

uint64_t PacketAnalyzer::_Clock(uint32_t timestamp, bool video) {
    if (!m_clockStarted) {
        m_clockStarted = true;
        m_inputTime = timestamp;
    } else {
        // The 32-bit time wraps every 49.7 days; the signed difference follows it across the wrap and
        // lets audio and video interleave slightly out of order.
        m_inputTime += int32_t(timestamp - m_lastInput);
    }
    m_lastInput = timestamp;
    if (m_rebase) {
        m_rebase = false;
        // Example: floor 5000, step 40, new publisher's widened input 0: offset 5040, so its first
        // message comes out at 5040.
        m_offset = int64_t(m_floor + m_frameStep) - m_inputTime;
    }
    int64_t mapped = m_inputTime + m_offset;
    // Negative mappings clamp to 0, and anything below the floor (such as audio slightly earlier
    // than video after a rebase) is raised to it.
    uint64_t out = mapped < 0 ? 0 : uint64_t(mapped);
    if (out < m_floor)
        out = m_floor;
    // The step between frames of one kind: video when the stream has it, else audio.
    uint64_t& last = video ? m_lastVideoTime : m_lastAudioTime;
    // Only a forward move counts; video 1000 then 1033 gives a step of 33, capped at
    // kMaxFrameStep.
    if ((video || !m_videoSeen) && last != UINT64_MAX && out > last)
        m_frameStep = uint32_t(std::min<uint64_t>(out - last, kMaxFrameStep));
    last = out;
    m_runningTime = out;
    return out;
}

// Stored headers carry the current running time and chunk stream 0, so a late subscriber is sent
// them as if they arrived now.
void PacketAnalyzer::_StoreHeader(PPacket& store, const PPacket& packet, uint32_t flags) {
    store.CopyFrom(packet);
    store.header.flags |= flags;
    store.header.chunkStreamId = 0;
    store.header.runningTime = m_runningTime;
    store.header.absoluteTime = m_runningTime + m_absRecordTime;
    store.header.timestamp = uint32_t(m_runningTime);
}

void PacketAnalyzer::Analyze(const PPacket& packet) {
    // Only the low byte of the type id is compared.
    uint32_t type = packet.header.typeId & 0xFF;
    uint8_t head[2] = {0, 0};
    uint32_t length = packet.header.length;
    // With fewer than two readable bytes the message is not classified: it is still timed and
    // passed on, but gets no body or keyframe flag.
    bool examined = length >= 2 && packet.payload.Peek(head, 2) == 2;

    if (type == MSG_AUDIO) {
        bool body = false;
        if (examined) {
            bool first = !m_audioSeen;
            m_audioSeen = true;
            // FLV sound format 10 (AAC) with packet type 0 is the AAC sequence header.
            if ((head[0] >> 4) == 10 && head[1] == 0) {
                // AAC sequence header: kept for late subscribers whenever it arrives, never counted in time.
                _StoreHeader(m_audioHeader, packet, PF_AUDIO_SEQ_HEADER);
                if (m_handler) {
                    std::vector<uint8_t> block = Contiguous(m_audioHeader);
                    m_handler->OnAudioHeader(block.data(), uint32_t(block.size()));
                    if (first)
                        m_handler->OnAudioStart();
                }
                // Returning before _Clock keeps headers out of the running time.
                return;
            }
            // OnAudioStart is reported once per stream, whether the first audio was a header or a
            // body.
            if (first && m_handler)
                m_handler->OnAudioStart();
            body = true;
        }
        uint64_t time = _Clock(packet.header.timestamp, false);
        PPacket copy(packet);
        // All four classification flags are cleared first so stale flags from the incoming packet
        // never pass through.
        copy.header.flags = (copy.header.flags & ~uint32_t(PF_AUDIO_BODY | PF_KEYFRAME | PF_VIDEO_SEQ_HEADER |
                                                          PF_AUDIO_SEQ_HEADER)) |
                            (body ? uint32_t(PF_AUDIO_BODY) : 0u);
        copy.header.runningTime = time;
        copy.header.absoluteTime = time + m_absRecordTime;
        copy.header.timestamp = uint32_t(time);
        if (m_handler)
            m_handler->OnAudio(copy);
        return;
    }

    if (type == MSG_VIDEO) {
        // Once refused, all video is dropped until Reset or Rebase clears the flag.
        if (m_videoRefused)
            return;
        bool keyframe = false;
        if (examined) {
            if (head[0] & 0x80) {
                // Extended video header (FourCC codecs): its frame-type and codec fields mean something
                // else, and players of this server could not start on it.
                m_videoRefused = true;
                // The codec's FourCC follows the first byte; it names what is refused.
                uint8_t head5[5] = {0, 0, 0, 0, 0};
                char fourcc[5] = {'?', '?', '?', '?', 0};
                // Bytes 1 to 4 are the FourCC; non-printable bytes become '?' so the log and
                // reason stay readable.
                if (packet.payload.Peek(head5, 5) == 5)
                    for (int i = 0; i < 4; ++i)
                        fourcc[i] = head5[i + 1] >= 0x20 && head5[i + 1] < 0x7F ? char(head5[i + 1]) : '?';
                char reason[96];
                std::snprintf(reason, sizeof(reason),
                              "Video codec '%s' (enhanced RTMP, FourCC) is not supported", fourcc);
                NW::NWLogWarning("PacketQueue", __LINE__, "RTMP::PacketAnalyzer::Analyze", "Refused video: %s",
                                 reason);
                if (m_handler)
                    m_handler->OnVideoRefused(reason);
                return;
            }
            bool first = !m_videoSeen;
            m_videoSeen = true;
            m_codecFlags |= CODEC_VIDEO;
            // Codec id 7 (AVC) with packet type 0 is the AVC sequence header; it is stored with
            // the keyframe flag.
            if ((head[0] & 0x0F) == 7 && head[1] == 0) {
                _StoreHeader(m_videoHeader, packet, PF_VIDEO_SEQ_HEADER | PF_KEYFRAME);
                // Late subscribers' metadata and a rebase floor then start from this header's
                // time.
                m_lastKeyframeTime = m_runningTime;
                if (m_handler) {
                    std::vector<uint8_t> block = Contiguous(m_videoHeader);
                    m_handler->OnVideoHeader(block.data(), uint32_t(block.size()));
                    if (first)
                        m_handler->OnVideoStart();
                }
                return;
            }
            if (first && m_handler)
                m_handler->OnVideoStart();
            // FLV frame type 1 marks a keyframe.
            keyframe = (head[0] >> 4) == 1;
        }
        uint64_t time = _Clock(packet.header.timestamp, true);
        PPacket copy(packet);
        copy.header.flags = (copy.header.flags & ~uint32_t(PF_AUDIO_BODY | PF_KEYFRAME | PF_VIDEO_SEQ_HEADER |
                                                          PF_AUDIO_SEQ_HEADER)) |
                            (keyframe ? uint32_t(PF_KEYFRAME) : 0u);
        copy.header.runningTime = time;
        copy.header.absoluteTime = time + m_absRecordTime;
        copy.header.timestamp = uint32_t(time);
        // Kept for MakeMetaDataPacket and for the floor Rebase computes.
        if (keyframe)
            m_lastKeyframeTime = time;
        if (m_handler)
            m_handler->OnVideo(copy);
        return;
    }

    if (type == MSG_DATA) {
        _OnData(packet);
        return;
    }

    // Other message types are logged and dropped without touching the clock.
    NW::NWLogError("PacketQueue", __LINE__, "RTMP::PacketAnalyzer::Analyze",
                   "Try to add NONE VIDEO/AUDIO/META packet into packet queue!");
}

bool PacketAnalyzer::StripSetDataFrame(const PPacket& in, PPacket& out) {
    // AMF0 string marker, a 16-bit length of 13, then the 13 characters of "@setDataFrame".
    static const uint8_t kSetDataFrame[16] = {0x02, 0x00, 0x0D, '@', 's', 'e', 't', 'D',
                                              'a',  't',  'a',  'F', 'r', 'a', 'm', 'e'};
    out.CopyFrom(in);
    uint8_t head[16];
    if (out.payload.GetReadable() < 16 || out.payload.Peek(head, 16) != 16 ||
        std::memcmp(head, kSetDataFrame, 16) != 0)
        return false;
    out.payload.Skip(16);
    // After skipping the prefix, the length is set from what remains readable.
    out.payload.Compact();
    out.header.length = out.payload.GetReadable();
    return true;
}

void PacketAnalyzer::_OnData(const PPacket& packet) {
    // A data message never restarts the stream: cue points, text data and repeated metadata arrive in
    // mid-stream, and the headers and clock must survive them.
    ++m_metadataGeneration;
    // Without the prefix the packet is kept whole; the generation and packet change even if the
    // message is not onMetaData.
    if (!StripSetDataFrame(packet, m_metadataPacket))
        m_metadataPacket.header.length = m_metadataPacket.payload.GetReadable();
    m_metadataPacket.header.runningTime = m_runningTime;
    m_metadataPacket.header.absoluteTime = m_runningTime + m_absRecordTime;
    m_metadataPacket.header.timestamp = uint32_t(m_runningTime);

    AMF::AMFVarPtr value;
    try {
        NW::NWBuffer bytes(m_metadataPacket.payload);
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        NW::NWBIStream in(&bytes);
        in.SetContext(&ctx);
        AMF::AMFVarPtr name = AMF::Decode(in);
        if (!name || name->Type() != AMF::AMF_TYPE_STRING ||
            !static_cast<AMF::AMFString*>(name.get())->Equals("onMetaData"))
            return;
        value = AMF::Decode(in);
    } catch (...) {
        return;
    }
    if (!value || (value->Type() != AMF::AMF_TYPE_OBJECT && value->Type() != AMF::AMF_TYPE_ECMA_ARRAY))
        return;
    auto* table = static_cast<AMF::AMFTable*>(value.get());
    AMF::AMFVarPtr abs = table->GetMember("absRecordTime");
    if (abs) {
        // A present member of any other type than number or decimal string sets the base to 0.
        m_absRecordTime = 0;
        if (abs->Type() == AMF::AMF_TYPE_NUMBER) {
            m_absRecordTime = uint64_t(static_cast<AMF::AMFNumber*>(abs.get())->ToInt64());
        } else if (abs->Type() == AMF::AMF_TYPE_STRING) {
            m_absRecordTime = uint64_t(std::strtoll(static_cast<AMF::AMFString*>(abs.get())->c_str(), nullptr, 10));
        }
    } else if (m_absRecordTime == 0) {
        // The recording begins now; repeated metadata without the member keeps the base it had.
        m_absRecordTime = plat::WallUs() / 1000;
    }
    // A codec counts as present when its id is a number or a string; either sets the matching
    // codec flag.
    auto codec = [&](const char* name) {
        AMF::AMFVarPtr member = table->GetMember(name);
        return member && (member->Type() == AMF::AMF_TYPE_NUMBER || member->Type() == AMF::AMF_TYPE_STRING);
    };
    if (codec("audiocodecid"))
        m_codecFlags |= CODEC_AUDIO;
    if (codec("videocodecid"))
        m_codecFlags |= CODEC_VIDEO;
    // The stored object is a clone, so the handler may keep or change the value it is given.
    m_metadata = AMF::CloneValue(value);
    if (m_handler)
        m_handler->OnMetaData(value);
}

uint32_t PacketAnalyzer::MakeMetaDataPacket(PPacket& out) const {
    if (!m_metadata || (m_metadata->Type() != AMF::AMF_TYPE_OBJECT && m_metadata->Type() != AMF::AMF_TYPE_ECMA_ARRAY))
        return NW::NW_R_FAILURE;
    // The cache is valid only while the metadata, keyframe time and recording base are all
    // unchanged.
    if (m_madeGeneration == m_metadataGeneration && m_madeKeyframeTime == m_lastKeyframeTime &&
        m_madeAbsRecordTime == m_absRecordTime) {
        out.CopyFrom(m_made);
        return 0;
    }
    // The copy carries the late subscriber's own start time; the stored object stays as published.
    AMF::AMFVarPtr copy = AMF::CloneValue(m_metadata);
    auto* table = static_cast<AMF::AMFTable*>(copy.get());
    AMF::AMFVarPtr abs = table->GetMember("absRecordTime");
    // A numeric absRecordTime published by the encoder is kept; otherwise it is set to base plus
    // keyframe time, e.g. 1000000 + 4000 = 1004000.
    if (!abs || abs->Type() != AMF::AMF_TYPE_NUMBER) {
        double start = double(uint64_t(m_absRecordTime + m_lastKeyframeTime));
        table->SetMember("absRecordTime", AMF::AMFVarPtr(new AMF::AMFNumber(false, start)));
    }
    // The header comes from the stored packet but is retimed to the last keyframe, where a late
    // subscriber starts.
    out.header = m_metadataPacket.header;
    out.header.typeId = MSG_DATA;
    out.header.runningTime = m_lastKeyframeTime;
    out.header.absoluteTime = m_lastKeyframeTime + m_absRecordTime;
    out.header.timestamp = uint32_t(m_lastKeyframeTime);
    out.payload.Clear();
    {
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        NW::NWBOStream os(&out.payload);
        os.SetContext(&ctx);
        AMF::EncodeString(os, "onMetaData", true);
        AMF::Encode(os, copy);
    }
    // Length is the size of the freshly encoded payload.
    out.header.length = out.payload.GetSize();
    m_made.CopyFrom(out);
    m_madeGeneration = m_metadataGeneration;
    m_madeKeyframeTime = m_lastKeyframeTime;
    m_madeAbsRecordTime = m_absRecordTime;
    return 0;
}

}  // namespace RTMP
