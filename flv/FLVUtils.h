#pragma once
// FLV file utilities: the tag descriptor kept by seek indexes, the stream summary the first audio and
// video tags reveal (codec, picture size, audio format), the tag-header parser, the picture-size readers
// of each video codec, and two text helpers of the connections (play-item queries and the mapping of
// stream names to file names).
//
// Every parser here works on bytes in memory and is bounded by the length it is given: FLV files and
// their codec headers come from outside and may be cut short or hostile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NW/NWFixedAlloc.h"

namespace NW {
class NWIStream;
class NWOStream;
}  // namespace NW

namespace FLVUtils {

enum : uint8_t {
    FLV_TAG_AUDIO = 8,
    FLV_TAG_VIDEO = 9,
    FLV_TAG_SCRIPT = 18,
};

enum : uint8_t {
    FLV_CODEC_H263 = 2,
    FLV_CODEC_SCREEN = 3,
    FLV_CODEC_VP6 = 4,
    FLV_CODEC_VP6_ALPHA = 5,
    FLV_CODEC_SCREEN2 = 6,
    FLV_CODEC_AVC = 7,
    FLV_SOUND_AAC = 10,
};

constexpr uint32_t kFlvTagHeaderSize = 11;
constexpr uint32_t kFlvPrevTagSize = 4;
// A PreviousTagSize field and one tag header.
constexpr uint32_t kFlvTagPrefix = kFlvPrevTagSize + kFlvTagHeaderSize;
// The first byte of an AVC tag, its packet type and composition time: an AVC picture has bytes after these.
constexpr uint32_t kAvcTagHeader = 5;
enum : uint8_t { AVC_SEQUENCE_HEADER = 0, AVC_NALU = 1, AVC_END_OF_SEQUENCE = 2 };

// One audio or video tag of an FLV file. Its 40-byte little-endian record is the `.idx` tag record.
struct FLVTag {
    NW_FIXED_ALLOC(FLVTag, "FLVTag", 1000)

    static constexpr uint32_t kRecordSize = 40;
    // The big-endian form of Read and Write: the fields in order, without reserved bytes.
    static constexpr uint32_t kStreamSize = 30;

    uint8_t type = 0;          // 8 audio, 9 video
    uint32_t timestamp = 0;    // ms, the extension byte as bits 24-31
    uint32_t delta = 0;        // minus the previous indexed tag of the same type
    uint32_t dataOffset = 0;   // file offset of the tag data (after its 11-byte header), low word
    uint32_t dataOffsetHigh = 0;
    uint32_t dataSize = 0;     // 24-bit data size
    uint8_t keyframe = 0;      // a video tag that starts a picture a decoder can begin at
    uint32_t prevTagSize = 0;  // the PreviousTagSize field before this tag
    uint32_t sequence = 0;     // 0-based position among the indexed tags

    uint64_t Offset() const { return (uint64_t(dataOffsetHigh) << 32) | dataOffset; }
    void SetOffset(uint64_t offset) {
        dataOffset = static_cast<uint32_t>(offset);
        dataOffsetHigh = static_cast<uint32_t>(offset >> 32);
    }

    // The 40-byte record: reserved words are written 0 and ignored on reading.
    void WriteRaw(uint8_t* out) const;
    void ReadRaw(const uint8_t* in);

    // The fields in order as u8, u32 x 5, u8, u32 x 2, big-endian. Write answers the bytes written;
    // Read false when the stream ends before the last field (the tag is then left as it was).
    uint32_t Write(NW::NWOStream& out) const;
    bool Read(NW::NWIStream& in);
};

// A stored sequence header: the tag that carried it and its whole data.
struct FLVSeqHeader : FLVTag {
    std::vector<uint8_t> payload;
};

// Tags are kept in blocks of this many so an index never moves them once added.
struct FLVTagArrayData {
    NW_FIXED_ALLOC(FLVTagArrayData, "FLVTagArrayData", 100)

    static constexpr uint32_t kTags = 1000;
    FLVTag tags[kTags];
};

// The stream summary of an index; 53 bytes big-endian in the `.idx` header.
struct FLVStreamInfo {
    static constexpr uint32_t kRecordSize = 53;

    uint64_t fileSize = 0;
    uint8_t videoInfoSeen = 0;
    uint8_t audioInfoSeen = 0;
    uint32_t maxTimestamp = 0;
    uint32_t maxVideoTimestamp = 0;
    uint16_t height = 0;
    uint16_t width = 0;
    uint8_t videoCodec = 0;
    uint32_t videoDataRate = 0;
    uint16_t frameRate = 0;
    uint8_t soundFormat = 0;
    uint32_t sampleRate = 0;
    uint32_t sampleSize = 0;
    uint8_t stereo = 0;
    uint32_t videoTagCount = 0;
    uint32_t keyframeCount = 0;
    uint32_t tagCount = 0;
    uint8_t hasAudioHeader = 0;
    uint8_t hasVideoHeader = 0;

    void Write(uint8_t* out) const;
    void Read(const uint8_t* in);
};

// Parses the PreviousTagSize field and tag header at data[0] and updates the stream summary from the
// tag's first bytes. `available` is how many bytes of the file are at data (the header and as much of
// the tag data as the caller holds); no byte beyond it, nor beyond the tag's own data, is read.
// fileOffset is the file position of data[0]. Returns 0, or 24 when fewer than 15 bytes are given.
uint32_t ParseTagHeader(const uint8_t* data, size_t available, uint64_t fileOffset, FLVTag* tag,
                        FLVStreamInfo* info, bool* isSequenceHeader);

// What makes an FLV one that can be played at all, shared by the server's look-up and the index
// builder so that the two never disagree: a header that says "FLV" and where the body starts, and a
// first tag after it of a kind FLV has (audio, video or script data, not filtered) whose data ends
// within the file. Each takes the bytes read (head: the file's first bytes; prefix: the PreviousTagSize
// field and tag header at the body's start) and the file's size; 0, or 30 with why in words ("is
// empty", "is not FLV", ...) for "The file <why>".
uint32_t CheckFlvHeader(const uint8_t* head, size_t available, uint64_t fileSize, uint64_t* bodyOffset,
                        const char** why);
uint32_t CheckFirstTag(const uint8_t* prefix, size_t available, uint64_t bodyOffset, uint64_t fileSize,
                       const char** why);

// Picture-size readers: data is a video tag's data after its first byte, length what is left of it.
// Each sets width and height only when the bytes describe a picture; false otherwise.
bool ReadH263Size(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height);
bool ReadScreenVideoSize(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height);
bool ReadVp6Size(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height);
bool ReadVp6AlphaSize(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height);
bool ReadAvcSize(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height);

// An H.264 NAL unit's payload without its header byte and emulation-prevention bytes, into rbsp (room
// for size - 1 bytes): how many bytes it holds.
size_t UnescapeNal(const uint8_t* nal, size_t size, uint8_t* rbsp);
// An H.264 sequence parameter set (NAL header byte and emulation-prevention bytes removed).
bool ParseAvcSps(const uint8_t* sps, size_t length, uint16_t* width, uint16_t* height);

// Big-endian bit reader; bits past the end read as 0 and mark the reader overrun.
class BitReader {
public:
    // Exp-Golomb codes longer than this are not valid in any syntax element read here.
    static constexpr uint32_t kMaxLeadingZeros = 31;

    BitReader(const uint8_t* data, size_t length) : m_data(data), m_bits(uint64_t(length) * 8) {}

    uint32_t ReadBits(uint32_t n);
    uint32_t ReadBit() { return ReadBits(1); }
    void SkipBits(uint64_t n) { m_pos += n; }
    // Unsigned Exp-Golomb; sets the error flag (and answers 0) past kMaxLeadingZeros.
    uint32_t ReadUE();
    int32_t ReadSE();

    // Bits read (or skipped) so far.
    uint64_t Position() const { return m_pos; }
    // True once a read went past the end or a code was too long.
    bool Failed() const { return m_failed || m_pos > m_bits; }

private:
    const uint8_t* m_data;
    uint64_t m_bits;
    uint64_t m_pos = 0;
    bool m_failed = false;
};

struct AudioFlags {
    uint8_t format;
    uint8_t rateIndex;
    uint8_t size;
    uint8_t type;
};
AudioFlags ParseAudioFlags(uint8_t byte);
struct VideoFlags {
    uint8_t frameType;  // 1 for a keyframe, else 0
    uint8_t codec;
};
VideoFlags ParseVideoFlags(uint8_t byte);
// 5512, 11025, 22050 or 44100 by the 2-bit rate index.
uint32_t SampleRateOf(uint8_t rateIndex);

// What an AAC AudioSpecificConfig (the bytes of an AAC sequence header after its two FLV bytes) says of
// the sound: the FLV audio byte of AAC always claims 44.1 kHz stereo, whatever the stream holds.
struct AacConfig {
    uint32_t objectType = 0;
    uint32_t sampleRate = 0;  // the output rate (with SBR, the extension's)
    uint32_t channels = 0;    // 0: given by a program config element, not here
};
// False when the bytes are too short or name a rate index that does not exist.
bool ParseAacConfig(const uint8_t* data, size_t length, AacConfig* out);

// A play request's name with its query string ("show?start=10&token").
class PlayItem {
public:
    static constexpr size_t kMaxText = 1024;
    static constexpr size_t kMaxPairs = 20;

    struct Pair {
        std::string key;
        std::string value;
        bool hasValue = false;
    };

    void ParseQuery(const char* text, size_t length);
    // The first value whose key equals key ignoring case, or with prefix the first whose key begins
    // with key (case-sensitive); null when absent or without a value.
    const char* GetQueryArg(const char* key, bool prefix = false) const;
    // True when such a key is present, with or without a value.
    bool HasQueryArg(const char* key, bool prefix = false) const;

    const std::string& GetText() const { return m_text; }
    const std::string& GetName() const { return m_name; }
    const std::vector<Pair>& GetPairs() const { return m_pairs; }

    int64_t start = -2;
    int64_t length = -1;

private:
    const Pair* Find(const char* key, bool prefix) const;

    std::string m_text;
    std::string m_name;
    std::vector<Pair> m_pairs;
};

// Stream names longer than this are refused.
constexpr size_t kMaxStreamName = 1024;

// Maps a stream name to a file name relative to a media folder: "mp4:" takes the rest as it is,
// "mp3:" the rest followed by ".mp3", a name ending in ".flv" stays, anything else gets ".flv". Letter
// case is kept. Names that could reach outside the media folder (absolute, "..", backslashes) or hold
// NUL or control characters are refused with 63, and so are empty names.
uint32_t StreamNameToFileName(std::string* out, const char* name, size_t length);
uint32_t StreamNameToFileName(std::string* out, const std::string& name);

}  // namespace FLVUtils
