#pragma once
// H.264 helpers for RTSP ingest: Annex B scanning and conversion, the AVC decoder configuration record,
// exp-Golomb reading and the picture size of an SPS. Every input comes from a remote camera, so each
// helper stays inside the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace RTMP {

// A growable byte buffer with a hard cap: appends past the cap are refused (0 returned).
class ByteArray {
public:
    static constexpr size_t kDefaultCap = 16u << 20;

    explicit ByteArray(size_t initial = 1024, size_t cap = kDefaultCap) : m_cap(cap) { m_bytes.reserve(initial); }

    size_t Append(const uint8_t* data, size_t count);
    size_t AppendUInt32BE(uint32_t value);
    size_t AppendUInt16BE(uint16_t value);
    size_t AppendByte(uint8_t value);
    const uint8_t* Data() const { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }
    void Clear() { m_bytes.clear(); }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_cap;
};

// NAL unit types used here.
enum : uint8_t { NAL_SLICE = 1, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9 };

// The next 00 00 01 at or after start (pointing at its first zero), or end.
const uint8_t* H264FindStartCode(const uint8_t* start, const uint8_t* end);
// Annex B data as 32-bit big-endian length-prefixed units; the bytes written (0: no start code).
size_t H264ToLengthPrefixed(const uint8_t* data, size_t size, ByteArray& out);
// The decoder configuration record of Annex B data (the last SPS and PPS in it); data that does not
// start with a start code is taken for a record already and copied. 0 when nothing usable is there.
size_t H264WriteAVCConfig(const uint8_t* data, size_t size, ByteArray& out);
// The record for one SPS and one PPS (each a whole NAL unit); 0 when they cannot make one.
size_t H264WriteAVCConfig(const uint8_t* sps, size_t spsSize, const uint8_t* pps, size_t ppsSize, ByteArray& out);
// One unsigned exp-Golomb number at *bitPos (most significant bit first); false, with *bitPos at the
// end, when the code runs past the data or past 31 leading zeros.
bool H264ReadUE(const uint8_t* data, size_t size, uint64_t* bitPos, uint32_t* value);
// The displayed picture size of an SPS NAL unit (header byte included, emulation prevention in place).
bool H264ParseSPSSize(const uint8_t* nal, size_t size, uint32_t* width, uint32_t* height);
// An SPS a decoder can take: a parameter-set header, a known profile, an id up to 31 and a picture size;
// its id in *id. strict: also a level of the table and the reserved bits clear, as every encoder's own
// sets have; random bytes with the SPS type then hardly ever pass.
bool H264CheckSPS(const uint8_t* nal, size_t size, uint32_t* id, uint32_t* width, uint32_t* height,
                  bool strict = true);
// A PPS a decoder can take: a parameter-set header, every field of its first part in range, and the
// stop bit after them; its id and the id of the SPS it names.
bool H264CheckPPS(const uint8_t* nal, size_t size, uint32_t* id, uint32_t* spsId);

}  // namespace RTMP
