/*
 * Reads FLV files and the values an index over them keeps. CheckFlvHeader and CheckFirstTag vet
 * the start of a file. ParseTagHeader is then called once per tag to fill an FLVTag, and the first
 * audio and first video tag also fill a shared FLVStreamInfo, reaching into the codec headers
 * (AAC, H.263, screen video, VP6, AVC SPS through BitReader) for rate and picture size. FLVTag and
 * FLVStreamInfo each pair a writer with a reader that must agree on field order and width.
 * PlayItem splits a play request into a name and query pairs, and StreamNameToFileName maps a
 * stream name to a relative file name that stays inside its folder.
 */
#include "flv/FLVUtils.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "NW/NWResult.h"
#include "NW/NWStream.h"

namespace FLVUtils {

namespace {

inline uint32_t BE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t BE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
// Example: bytes 00 00 01 2C give 300.
inline uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | BE24(p + 1); }
inline uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint8_t* PutBE(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        *p++ = uint8_t(v >> (8 * i));
    return p;
}
// Advances the caller's pointer past the bytes it consumes, so successive calls walk a packed
// record field by field.
inline uint64_t GetBE(const uint8_t*& p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | *p++;
    return v;
}

// Pictures larger than this in either direction are not taken from a header.
constexpr int64_t kMaxPictureSide = 65535;
// A picture order count cycle longer than this is not a real stream.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices.
bool HasChromaFormat(uint32_t profile) {
    switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128:
    case 134: case 135: case 138: case 139: case 244:
        return true;
    default:
        return false;
    }
}

// Outputs are written only when both sides fit in 1..65535, so a failed parse leaves an earlier
// size in place; a negative result from cropping more than the frame also lands here and is
// refused.
bool SetSize(int64_t width, int64_t height, uint16_t* outWidth, uint16_t* outHeight) {
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return false;
    *outWidth = uint16_t(width);
    *outHeight = uint16_t(height);
    return true;
}

}  // namespace

// Fixed little-endian record of kRecordSize bytes; the memset zeroes the gaps at bytes 0-3, 5-7
// and 29-31 so equal tags give equal bytes. ReadRaw must use the same offsets.
void FLVTag::WriteRaw(uint8_t* out) const {
    std::memset(out, 0, kRecordSize);
    out[4] = type;
    PutLE32(out + 8, timestamp);
    PutLE32(out + 12, delta);
    PutLE32(out + 16, dataOffset);
    PutLE32(out + 20, dataOffsetHigh);
    PutLE32(out + 24, dataSize);
    out[28] = keyframe;
    PutLE32(out + 32, prevTagSize);
    PutLE32(out + 36, sequence);
}

void FLVTag::ReadRaw(const uint8_t* in) {
    type = in[4];
    timestamp = LE32(in + 8);
    delta = LE32(in + 12);
    dataOffset = LE32(in + 16);
    dataOffsetHigh = LE32(in + 20);
    dataSize = LE32(in + 24);
    keyframe = in[28];
    prevTagSize = LE32(in + 32);
    sequence = LE32(in + 36);
}

// Emits the fields back to back with no padding and returns the byte count summed from the stream
// calls; Read below expects this field order.
uint32_t FLVTag::Write(NW::NWOStream& out) const {
    uint32_t n = out.WriteUInt8(type);
    n += out.WriteUInt32(timestamp);
    n += out.WriteUInt32(delta);
    n += out.WriteUInt32(dataOffset);
    n += out.WriteUInt32(dataOffsetHigh);
    n += out.WriteUInt32(dataSize);
    n += out.WriteUInt8(keyframe);
    n += out.WriteUInt32(prevTagSize);
    n += out.WriteUInt32(sequence);
    return n;
}

bool FLVTag::Read(NW::NWIStream& in) {
    // Checks Available first so a short stream leaves the tag untouched rather than half filled.
    uint8_t bytes[kStreamSize];
    if (in.Available() < kStreamSize || in.Read(bytes, kStreamSize) != kStreamSize)
        return false;
    // Fields are decoded big-endian: 1 + 5*4 + 1 + 2*4 = 30 bytes of fields.
    const uint8_t* p = bytes;
    type = uint8_t(GetBE(p, 1));
    timestamp = uint32_t(GetBE(p, 4));
    delta = uint32_t(GetBE(p, 4));
    dataOffset = uint32_t(GetBE(p, 4));
    dataOffsetHigh = uint32_t(GetBE(p, 4));
    dataSize = uint32_t(GetBE(p, 4));
    keyframe = uint8_t(GetBE(p, 1));
    prevTagSize = uint32_t(GetBE(p, 4));
    sequence = uint32_t(GetBE(p, 4));
    return true;
}

// Packs 53 bytes big-endian; the buffer must hold at least that many, and Read must keep this
// exact order, including height before width.
void FLVStreamInfo::Write(uint8_t* p) const {
    p = PutBE(p, fileSize, 8);
    p = PutBE(p, videoInfoSeen, 1);
    p = PutBE(p, audioInfoSeen, 1);
    p = PutBE(p, maxTimestamp, 4);
    p = PutBE(p, maxVideoTimestamp, 4);
    p = PutBE(p, height, 2);
    p = PutBE(p, width, 2);
    p = PutBE(p, videoCodec, 1);
    p = PutBE(p, videoDataRate, 4);
    p = PutBE(p, frameRate, 2);
    p = PutBE(p, soundFormat, 1);
    p = PutBE(p, sampleRate, 4);
    p = PutBE(p, sampleSize, 4);
    p = PutBE(p, stereo, 1);
    p = PutBE(p, videoTagCount, 4);
    p = PutBE(p, keyframeCount, 4);
    p = PutBE(p, tagCount, 4);
    p = PutBE(p, hasAudioHeader, 1);
    PutBE(p, hasVideoHeader, 1);
}

void FLVStreamInfo::Read(const uint8_t* p) {
    fileSize = GetBE(p, 8);
    videoInfoSeen = uint8_t(GetBE(p, 1));
    audioInfoSeen = uint8_t(GetBE(p, 1));
    maxTimestamp = uint32_t(GetBE(p, 4));
    maxVideoTimestamp = uint32_t(GetBE(p, 4));
    height = uint16_t(GetBE(p, 2));
    width = uint16_t(GetBE(p, 2));
    videoCodec = uint8_t(GetBE(p, 1));
    videoDataRate = uint32_t(GetBE(p, 4));
    frameRate = uint16_t(GetBE(p, 2));
    soundFormat = uint8_t(GetBE(p, 1));
    sampleRate = uint32_t(GetBE(p, 4));
    sampleSize = uint32_t(GetBE(p, 4));
    stereo = uint8_t(GetBE(p, 1));
    videoTagCount = uint32_t(GetBE(p, 4));
    keyframeCount = uint32_t(GetBE(p, 4));
    tagCount = uint32_t(GetBE(p, 4));
    hasAudioHeader = uint8_t(GetBE(p, 1));
    hasVideoHeader = uint8_t(GetBE(p, 1));
}

// Bits past the end read as zero while m_pos still advances, so callers can tell an overrun from
// m_pos > m_bits. Bits come most significant first within each byte.
uint32_t BitReader::ReadBits(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t bit = 0;
        if (m_pos < m_bits)
            bit = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        v = (v << 1) | bit;
    }
    return v;
}

// Exp-Golomb decoding: count zeros up to the first 1, then read that many bits and add 2^zeros -
// 1. Example: bits 00101 give zeros = 2, suffix 01 = 1, result 1 + 3 = 4.
uint32_t BitReader::ReadUE() {
    uint32_t zeros = 0;
    while (ReadBit() == 0) {
        // A zero-filled or cut-off SPS would otherwise count zeros for ever.
        if (++zeros > kMaxLeadingZeros || m_pos > m_bits) {
            m_failed = true;
            return 0;
        }
    }
    // A leading 1 bit alone codes 0.
    if (zeros == 0)
        return 0;
    return ReadBits(zeros) + ((uint32_t(1) << zeros) - 1);
}

// Maps odd codes to positive and even codes to negative values: 1 gives 1, 2 gives -1, 3 gives 2.
// The 64-bit add keeps k = 0xFFFFFFFF from wrapping.
int32_t BitReader::ReadSE() {
    uint32_t k = ReadUE();
    if (k & 1)
        return int32_t((uint64_t(k) + 1) / 2);
    return -int32_t(k / 2);
}

// Byte layout: bits 7-4 format, 3-2 rate index, 1 sample size, 0 mono/stereo.
AudioFlags ParseAudioFlags(uint8_t b) {
    return AudioFlags{uint8_t(b >> 4), uint8_t((b >> 2) & 3), uint8_t((b >> 1) & 1), uint8_t(b & 1)};
}

// frameType is 1 only when the upper nibble is exactly 1; the codec id is the low nibble.
VideoFlags ParseVideoFlags(uint8_t b) { return VideoFlags{uint8_t((b >> 4) == 1 ? 1 : 0), uint8_t(b & 0x0F)}; }

uint32_t SampleRateOf(uint8_t rateIndex) {
    static const uint32_t kRates[4] = {5512, 11025, 22050, 44100};
    // The mask keeps any byte inside the four entries.
    return kRates[rateIndex & 3];
}

namespace {

// The sampling frequency of an AAC rate index; 15 (explicit) and the reserved ones give 0.
uint32_t ReadAacRate(BitReader& br) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    const uint32_t index = br.ReadBits(4);
    if (index == 15)
        return br.ReadBits(24);
    return index < 13 ? kRates[index] : 0;
}

uint32_t ReadAacObjectType(BitReader& br) {
    const uint32_t type = br.ReadBits(5);
    // Type 31 is an escape: the real type is 32 plus the next six bits.
    return type == 31 ? 32 + br.ReadBits(6) : type;
}

}  // namespace

// Reads object type, rate and channel configuration from the start of an AAC config; out is
// written only on success, and a zero rate (reserved index or explicit zero) counts as failure.
bool ParseAacConfig(const uint8_t* data, size_t length, AacConfig* out) {
    BitReader br(data, length);
    AacConfig c;
    c.objectType = ReadAacObjectType(br);
    c.sampleRate = ReadAacRate(br);
    c.channels = br.ReadBits(4);
    // SBR and PS (HE-AAC v1, v2) carry the rate of the output after the channels.
    if (c.objectType == 5 || c.objectType == 29) {
        const uint32_t extended = ReadAacRate(br);
        if (extended != 0)
            c.sampleRate = extended;
        // After the extension rate comes the object type of the underlying core, which replaces
        // the SBR or PS marker.
        c.objectType = ReadAacObjectType(br);
    }
    if (br.Failed() || c.sampleRate == 0)
        return false;
    *out = c;
    return true;
}

// Walks the SPS just far enough to reach the coded size and cropping, reading and discarding every
// field before them, then derives the displayed size. Returns false on a bad chroma format, an
// oversized cycle, a reader failure or an out-of-range result.
bool ParseAvcSps(const uint8_t* sps, size_t length, uint16_t* width, uint16_t* height) {
    BitReader br(sps, length);
    uint32_t profile = br.ReadBits(8);
    br.ReadBits(8);  // constraint flags and reserved bits
    br.ReadBits(8);  // level_idc
    br.ReadUE();     // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    uint32_t separatePlanes = 0;
    // Only these profiles carry the chroma, bit depth and scaling matrix fields; the others keep
    // the default chroma format 1.
    if (HasChromaFormat(profile)) {
        chromaFormat = br.ReadUE();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            separatePlanes = br.ReadBit();
        br.ReadUE();  // bit_depth_luma_minus8
        br.ReadUE();  // bit_depth_chroma_minus8
        br.ReadBit(); // qpprime_y_zero_transform_bypass_flag
        if (br.ReadBit()) {
            // Eight scaling lists, or twelve with 4:4:4 chroma; the first six are 4x4 (16 entries)
            // and the rest 8x8 (64).
            uint32_t lists = chromaFormat != 3 ? 8 : 12;
            for (uint32_t i = 0; i < lists && !br.Failed(); ++i) {
                if (!br.ReadBit())
                    continue;
                uint32_t size = i < 6 ? 16 : 64;
                int64_t last = 8, next = 8;
                // Entries are delta coded modulo 256; once next becomes 0 the rest of that list
                // repeats the last value and is absent from the stream, so reading stops.
                for (uint32_t j = 0; j < size && next != 0 && !br.Failed(); ++j) {
                    int64_t delta = br.ReadSE();
                    next = ((last + delta) % 256 + 256) % 256;
                    if (next != 0)
                        last = next;
                }
            }
        }
    }
    br.ReadUE();  // log2_max_frame_num_minus4
    uint32_t pocType = br.ReadUE();
    if (pocType == 0) {
        br.ReadUE();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        br.ReadBit();  // delta_pic_order_always_zero_flag
        br.ReadSE();   // offset_for_non_ref_pic
        br.ReadSE();   // offset_for_top_to_bottom_field
        uint32_t cycle = br.ReadUE();
        // Caps the loop below so a corrupt count cannot drive billions of reads.
        if (cycle > kMaxRefFramesInPocCycle)
            return false;
        for (uint32_t i = 0; i < cycle && !br.Failed(); ++i)
            br.ReadSE();
    }
    br.ReadUE();   // max_num_ref_frames
    br.ReadBit();  // gaps_in_frame_num_value_allowed_flag
    uint64_t widthMbs = uint64_t(br.ReadUE()) + 1;
    // Height is in map units: macroblock rows for frame-only streams, macroblock pairs otherwise,
    // hence the 2 - frameMbsOnly factor below.
    uint64_t heightUnits = uint64_t(br.ReadUE()) + 1;
    uint32_t frameMbsOnly = br.ReadBit();
    if (!frameMbsOnly)
        br.ReadBit();  // mb_adaptive_frame_field_flag
    br.ReadBit();      // direct_8x8_inference_flag
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (br.ReadBit()) {
        left = br.ReadUE();
        right = br.ReadUE();
        top = br.ReadUE();
        bottom = br.ReadUE();
    }
    if (br.Failed())
        return false;
    // Crop units per the chroma subsampling; monochrome or separate planes crop in single luma
    // samples, doubled vertically for field coding.
    int64_t cropX = 1, cropY = 2 - frameMbsOnly;
    if (chromaFormat != 0 && !separatePlanes) {
        int64_t subWidth = chromaFormat == 3 ? 1 : 2;
        int64_t subHeight = chromaFormat == 1 ? 2 : 1;
        cropX = subWidth;
        cropY = subHeight * (2 - frameMbsOnly);
    }
    // These bounds keep the 64-bit products below far from overflow; anything past 65535 is then
    // refused by SetSize.
    if (widthMbs > 8192 || heightUnits > 8192 || left + right > 65536 || top + bottom > 65536)
        return false;
    // Example: 1080p with 120 by 68 macroblocks, frame-only, 4:2:0 and bottom crop 4 gives 120*16
    // = 1920 by 68*16 - 2*4 = 1080.
    int64_t w = int64_t(widthMbs) * 16 - cropX * int64_t(left + right);
    int64_t h = int64_t(heightUnits) * (2 - frameMbsOnly) * 16 - cropY * int64_t(top + bottom);
    return SetSize(w, h, width, height);
}

bool ReadH263Size(const uint8_t* d, size_t length, uint16_t* width, uint16_t* height) {
    // The first 17 bits must be the picture start code: two zero bytes and the top bit of the
    // third.
    if (length < 5 || d[0] != 0 || d[1] != 0 || !(d[2] & 0x80))
        return false;
    // The 3-bit picture size code straddles bytes 3 and 4.
    uint32_t code = ((d[3] & 3) << 1) | (d[4] >> 7);
    BitReader br(d, length);
    // Skips 33 bits so the reader sits at the custom size fields used by codes 0 and 1.
    br.SkipBits(17 + 5 + 8 + 3);  // start code, version, temporal reference, picture size
    int64_t w = 0, h = 0;
    switch (code) {
    case 0:
        w = br.ReadBits(8);
        h = br.ReadBits(8);
        break;
    case 1:
        w = br.ReadBits(16);
        h = br.ReadBits(16);
        break;
    case 2: w = 352; h = 288; break;
    case 3: w = 176; h = 144; break;
    case 4: w = 128; h = 96; break;
    case 5: w = 320; h = 240; break;
    case 6: w = 160; h = 120; break;
    // Code 7 and anything else has no size.
    default:
        return false;
    }
    if (br.Failed())
        return false;
    return SetSize(w, h, width, height);
}

bool ReadScreenVideoSize(const uint8_t* d, size_t length, uint16_t* width, uint16_t* height) {
    if (length < 4)
        return false;
    // Each side is 12 bits: the low nibble of one byte followed by the next. Example: 0x01 0x40
    // gives 320.
    return SetSize(((d[0] & 0x0F) << 8) | d[1], ((d[2] & 0x0F) << 8) | d[3], width, height);
}

bool ReadVp6Size(const uint8_t* d, size_t length, uint16_t* width, uint16_t* height) {
    if (length < 5)
        return false;
    // Each side is a count of 16-pixel units minus a nibble of d[0]. Example: d[4] = 20, d[3] = 15
    // and d[0] = 0 give 320 by 240.
    return SetSize(int64_t(d[4]) * 16 - (d[0] >> 4), int64_t(d[3]) * 16 - (d[0] & 0x0F), width, height);
}

bool ReadVp6AlphaSize(const uint8_t* d, size_t length, uint16_t* width, uint16_t* height) {
    if (length < 8)
        return false;
    return SetSize(int64_t(d[7]) * 16 - (d[0] >> 4), int64_t(d[6]) * 16 - (d[0] & 0x0F), width, height);
}

// Strips the NAL header byte and removes each 0x03 that follows two zero bytes, so 00 00 03 01
// becomes 00 00 01. rbsp must hold size - 1 bytes, and the returned length is never more.
size_t UnescapeNal(const uint8_t* nal, size_t size, uint8_t* rbsp) {
    size_t n = 0;
    int zeros = 0;
    for (size_t i = 1; i < size; ++i) {
        // The zero count resets after a removed byte, so 00 00 03 03 keeps the second 03.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp[n++] = nal[i];
    }
    return n;
}

bool ReadAvcSize(const uint8_t* d, size_t length, uint16_t* width, uint16_t* height) {
    // Packet type and composition time, then the decoder configuration record up to its SPS count.
    if (length < 10 || d[0] != 0)
        return false;
    // Bytes 1-3 are composition time and 4-8 the start of the configuration record; the low five
    // bits of byte 9 give the SPS count, and each SPS follows with a 16-bit length.
    uint32_t count = d[9] & 0x1F;
    size_t pos = 10;
    std::vector<uint8_t> rbsp;
    for (uint32_t i = 0; i < count; ++i) {
        // Subtracting from the remaining length, rather than adding to pos, cannot wrap, since pos
        // never passes length.
        if (length - pos < 2)
            return false;
        uint32_t n = BE16(d + pos);
        pos += 2;
        if (length - pos < n)
            return false;
        const uint8_t* nal = d + pos;
        pos += n;
        // Skips entries too short to hold a header and a payload, and any NAL whose type is not 7
        // (SPS); the first SPS that parses wins.
        if (n < 2 || (nal[0] & 0x1F) != 7)
            continue;
        rbsp.resize(n - 1);
        if (ParseAvcSps(rbsp.data(), UnescapeNal(nal, n, rbsp.data()), width, height))
            return true;
    }
    return false;
}

// Returns NW_R_UNEXPECTEDEND when the prefix is short and 0 otherwise; a body cut short by the
// buffer only limits what can be learned from it, since have is clamped to both the buffer and
// dataSize.
uint32_t ParseTagHeader(const uint8_t* d, size_t available, uint64_t fileOffset, FLVTag* tag,
                        FLVStreamInfo* info, bool* isSequenceHeader) {
    *isSequenceHeader = false;
    if (available < kFlvTagPrefix)
        return NW::NW_R_UNEXPECTEDEND;
    tag->prevTagSize = BE32(d);
    tag->type = d[4];
    tag->dataSize = BE24(d + 5);
    // Timestamps are 24 bits with an extension byte on top: d[8..11] = 00 00 10 01 gives
    // 0x01000010.
    tag->timestamp = BE24(d + 8) | (uint32_t(d[11]) << 24);
    tag->SetOffset(fileOffset + kFlvTagPrefix);
    tag->keyframe = 0;
    tag->delta = 0;
    const uint8_t* body = d + kFlvTagPrefix;
    size_t have = std::min<size_t>(available - kFlvTagPrefix, tag->dataSize);

    if (tag->type == FLV_TAG_AUDIO) {
        // Only the first audio tag fills the stream info; later ones only get their tag fields.
        if (!info->audioInfoSeen && have >= 1) {
            AudioFlags flags = ParseAudioFlags(body[0]);
            info->audioInfoSeen = 1;
            info->soundFormat = flags.format;
            if (flags.format == FLV_SOUND_AAC) {
                // For AAC the header bits are ignored and fixed rate, size and stereo are stored;
                // a second byte of 0 marks the AAC sequence header.
                info->sampleRate = 44100;
                info->sampleSize = 16;
                info->stereo = 1;
                if (have >= 2 && body[1] == 0) {
                    info->hasAudioHeader = 1;
                    *isSequenceHeader = true;
                }
            } else {
                info->sampleRate = SampleRateOf(flags.rateIndex);
                info->sampleSize = flags.size ? 16 : 8;
                info->stereo = flags.type;
            }
        }
    } else if (tag->type == FLV_TAG_VIDEO && have >= 1) {
        VideoFlags flags = ParseVideoFlags(body[0]);
        tag->keyframe = flags.frameType;
        // An AVC keyframe tag is a place to start only when it carries a picture, not the end-of-sequence
        // tag ffmpeg closes a file with. Sequence headers keep their frame type: the index stores them
        // apart from the tags.
        if (flags.codec == FLV_CODEC_AVC && tag->keyframe && !(have >= 2 && body[1] == AVC_SEQUENCE_HEADER) &&
            !(have >= 2 && body[1] == AVC_NALU && tag->dataSize > kAvcTagHeader))
            tag->keyframe = 0;
        // Sizes come only from the first video tag; a parser that fails leaves width and height as
        // they were.
        if (!info->videoInfoSeen) {
            info->videoCodec = flags.codec;
            info->videoInfoSeen = 1;
            const uint8_t* rest = body + 1;
            // have is at least 1 here, so left cannot wrap.
            size_t left = have - 1;
            switch (flags.codec) {
            case FLV_CODEC_H263: ReadH263Size(rest, left, &info->width, &info->height); break;
            case FLV_CODEC_SCREEN:
            case FLV_CODEC_SCREEN2: ReadScreenVideoSize(rest, left, &info->width, &info->height); break;
            case FLV_CODEC_VP6: ReadVp6Size(rest, left, &info->width, &info->height); break;
            case FLV_CODEC_VP6_ALPHA: ReadVp6AlphaSize(rest, left, &info->width, &info->height); break;
            case FLV_CODEC_AVC: ReadAvcSize(rest, left, &info->width, &info->height); break;
            default: break;
            }
        }
        // BE32 below 2^24 means body[1], the AVC packet type, is zero, so this keyframe is the AVC
        // sequence header.
        if (flags.codec == FLV_CODEC_AVC && flags.frameType == 1 && have >= 5 && BE32(body + 1) < 0x1000000) {
            info->hasVideoHeader = 1;
            *isSequenceHeader = true;
        }
    }
    return 0;
}

// Keeps at most kMaxText bytes up to any NUL; the name is everything before the first '?', and the
// rest splits on '&' into at most kMaxPairs pairs, dropping any beyond. Example: "live?a=1&b"
// gives name "live", pair a=1 and pair b with no value. Empty segments become pairs with empty
// keys.
void PlayItem::ParseQuery(const char* text, size_t length) {
    length = std::min(length, kMaxText);
    length = strnlen(text, length);
    m_text.assign(text, length);
    m_pairs.clear();
    size_t q = m_text.find('?');
    m_name = m_text.substr(0, q);
    if (q == std::string::npos)
        return;
    size_t pos = q + 1;
    while (m_pairs.size() < kMaxPairs) {
        size_t amp = m_text.find('&', pos);
        std::string part = m_text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        Pair pair;
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
            pair.key = part;
        } else {
            pair.key = part.substr(0, eq);
            pair.value = part.substr(eq + 1);
            pair.hasValue = true;
        }
        m_pairs.push_back(std::move(pair));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
}

// Prefix mode matches keys that start with key, case-sensitively; exact mode ignores case. The
// first match in query order wins, and an empty key in prefix mode matches the first pair.
const PlayItem::Pair* PlayItem::Find(const char* key, bool prefix) const {
    size_t n = std::strlen(key);
    for (const Pair& p : m_pairs) {
        if (prefix ? p.key.compare(0, n, key) == 0 && p.key.size() >= n : strcasecmp(p.key.c_str(), key) == 0)
            return &p;
    }
    return nullptr;
}

// Null both when the key is absent and when it appears without '=', which HasQueryArg still
// reports as present.
const char* PlayItem::GetQueryArg(const char* key, bool prefix) const {
    const Pair* p = Find(key, prefix);
    return p && p->hasValue ? p->value.c_str() : nullptr;
}

bool PlayItem::HasQueryArg(const char* key, bool prefix) const { return Find(key, prefix) != nullptr; }

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// A relative name that stays below its folder: no leading separator, no backslash (a separator to
// Windows clients), no ".." component.
bool StaysInFolder(const std::string& name) {
    // Components are split on '/'; only a component of exactly ".." is refused, so "a/..b" passes
    // while "a/../b" does not.
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos)
        return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(pos, end - pos, "..") == 0 && end - pos == 2)
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

}  // namespace

// Needs nine bytes holding the "FLV" signature and a big-endian body offset at bytes 5-8 that lies
// between 9 and the file size. bodyOffset is written only on success; why gets null on success and
// the reason text otherwise.
uint32_t CheckFlvHeader(const uint8_t* head, size_t available, uint64_t fileSize, uint64_t* bodyOffset,
                        const char** why) {
    const char* text = nullptr;
    if (fileSize == 0 || available == 0)
        text = "is empty";
    else if (available < 9 || std::memcmp(head, "FLV", 3) != 0)
        text = "is not FLV";
    else if (const uint32_t offset = BE32(head + 5); offset < 9 || offset > fileSize)
        text = "has a broken FLV header";
    else if (bodyOffset)
        *bodyOffset = offset;
    if (why)
        *why = text;
    return text ? uint32_t(NW::NW_R_INVALIDFILE) : 0;
}

uint32_t CheckFirstTag(const uint8_t* prefix, size_t available, uint64_t bodyOffset, uint64_t fileSize,
                       const char** why) {
    const char* text = nullptr;
    if (available < kFlvTagPrefix) {
        text = "holds no tag after its FLV header";
    } else {
        // The type byte comes right after the previous-tag-size field, and the 24-bit data size
        // follows it.
        const uint8_t type = prefix[kFlvPrevTagSize];
        const uint32_t dataSize = BE24(prefix + 5);
        // Random bytes after a good header (a broken copy, another format behind a forged header) give
        // a tag kind FLV does not have, or a size past the end, nearly always.
        if ((type != FLV_TAG_AUDIO && type != FLV_TAG_VIDEO && type != FLV_TAG_SCRIPT) ||
            bodyOffset + kFlvTagPrefix + dataSize > fileSize)
            text = "has a broken tag after its FLV header";
    }
    if (why)
        *why = text;
    return text ? uint32_t(NW::NW_R_INVALIDFILE) : 0;
}

// Rejects null, empty, overlong and control-character names with out untouched. "mp4:" is stripped
// with no suffix added, "mp3:" is stripped and ".mp3" added, and any other name gets ".flv" unless
// it already ends so in any case. Examples: "mp3:song" gives "song.mp3", "Clip.FLV" stays as is,
// and a bare "mp4:" fails because nothing is left.
uint32_t StreamNameToFileName(std::string* out, const char* name, size_t length) {
    if (!name || length == 0 || length > kMaxStreamName)
        return NW::NW_R_INVALIDARGS;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(name[i]);
        if (c < 0x20 || c == 0x7F)
            return NW::NW_R_INVALIDARGS;
    }
    std::string s(name, length);
    std::string rest, suffix;
    if (StartsWithNoCase(s, "mp4:")) {
        rest = s.substr(4);
    } else if (StartsWithNoCase(s, "mp3:")) {
        rest = s.substr(4);
        suffix = ".mp3";
    } else {
        rest = s;
        if (!EndsWithNoCase(s, ".flv"))
            suffix = ".flv";
    }
    // The check runs after the prefix is removed, so "mp4:../x" is refused like "../x".
    if (!StaysInFolder(rest))
        return NW::NW_R_INVALIDARGS;
    *out = rest + suffix;
    return 0;
}

uint32_t StreamNameToFileName(std::string* out, const std::string& name) {
    return StreamNameToFileName(out, name.data(), name.size());
}

}  // namespace FLVUtils
