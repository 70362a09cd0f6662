#include "conn/H264Utils.h"

#include <cstring>

#include "flv/FLVUtils.h"

namespace RTMP {

namespace {
// An SPS is a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxSpsBytes = 4096;
// Most a PPS holds is its scaling lists and slice group map; far less than this.
constexpr size_t kMaxPpsBytes = 4096;

// Parameter sets have the forbidden bit clear and are always reference data.
bool ParameterSetHeader(const uint8_t* nal, size_t size, uint8_t type) {
    return nal && size >= 2 && (nal[0] & 0x80) == 0 && (nal[0] & 0x60) != 0 && (nal[0] & 0x1F) == type;
}

// Where the RBSP stop bit is (the last one bit), or -1 when the payload is all zeros.
int64_t StopBit(const uint8_t* rbsp, size_t n) {
    while (n > 0 && rbsp[n - 1] == 0)
        --n;
    if (n == 0)
        return -1;
    int bit = 7;
    while (!((rbsp[n - 1] >> (7 - bit)) & 1))
        --bit;
    return int64_t(n - 1) * 8 + bit;
}
}  // namespace

size_t ByteArray::Append(const uint8_t* data, size_t count) {
    if (count > m_cap || m_bytes.size() > m_cap - count)
        return 0;
    m_bytes.insert(m_bytes.end(), data, data + count);
    return count;
}

size_t ByteArray::AppendUInt32BE(uint32_t value) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    return Append(b, 4);
}

size_t ByteArray::AppendUInt16BE(uint16_t value) {
    uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    return Append(b, 2);
}

size_t ByteArray::AppendByte(uint8_t value) { return Append(&value, 1); }

const uint8_t* H264FindStartCode(const uint8_t* start, const uint8_t* end) {
    if (!start || !end || end - start < 3)
        return end;
    const uint8_t* p = start;
    // Byte by byte up to an aligned word.
    while (p < end - 2 && (reinterpret_cast<uintptr_t>(p) & 3)) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p;
        ++p;
    }
    // A word without a zero byte cannot hold the start of a start code.
    while (p + 4 <= end - 2) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        if ((word - 0x01010101u) & ~word & 0x80808080u) {
            for (int i = 0; i < 4; ++i)
                if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
                    return p + i;
        }
        p += 4;
    }
    for (; p < end - 2; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p;
    return end;
}

size_t H264ToLengthPrefixed(const uint8_t* data, size_t size, ByteArray& out) {
    if (!data || size < 3)
        return 0;
    const uint8_t* end = data + size;
    const uint8_t* p = H264FindStartCode(data, end);
    if (p == end)
        return 0;
    size_t written = 0;
    while (p < end) {
        p += 3;  // 00 00 01
        const uint8_t* next = H264FindStartCode(p, end);
        const uint8_t* unitEnd = next;
        // A four-byte start code leaves its leading zero behind the unit before it.
        while (unitEnd > p && unitEnd < end && unitEnd[-1] == 0)
            --unitEnd;
        if (unitEnd > p) {
            size_t n = size_t(unitEnd - p);
            if (n > 0xFFFFFFFFu || out.AppendUInt32BE(uint32_t(n)) == 0 || out.Append(p, n) == 0)
                return written;
            written += 4 + n;
        }
        p = next;
    }
    return written;
}

size_t H264WriteAVCConfig(const uint8_t* sps, size_t spsSize, const uint8_t* pps, size_t ppsSize, ByteArray& out) {
    // Profile, compatibility and level follow the header byte; the sizes travel in 16 bits.
    if (!sps || !pps || spsSize < 4 || ppsSize < 1 || spsSize > 0xFFFF || ppsSize > 0xFFFF)
        return 0;
    size_t before = out.Size();
    uint8_t head[6] = {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    if (!out.Append(head, 6) || !out.AppendUInt16BE(uint16_t(spsSize)) || !out.Append(sps, spsSize) ||
        !out.AppendByte(0x01) || !out.AppendUInt16BE(uint16_t(ppsSize)) || !out.Append(pps, ppsSize))
        return 0;
    return out.Size() - before;
}

size_t H264WriteAVCConfig(const uint8_t* data, size_t size, ByteArray& out) {
    if (!data || size <= 6)
        return 0;
    bool annexB = (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
                  (data[0] == 0 && data[1] == 0 && data[2] == 1);
    if (!annexB)
        return out.Append(data, size);
    ByteArray units(1024, size + 64);
    size_t n = H264ToLengthPrefixed(data, size, units);
    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    for (size_t pos = 0; pos + 4 <= n;) {
        const uint8_t* u = units.Data() + pos;
        size_t len = size_t(u[0]) << 24 | size_t(u[1]) << 16 | size_t(u[2]) << 8 | u[3];
        if (len == 0 || len > n - pos - 4)
            break;
        uint8_t type = u[4] & 0x1F;
        if (type == NAL_SPS) {
            sps = u + 4;
            spsSize = len;
        } else if (type == NAL_PPS) {
            pps = u + 4;
            ppsSize = len;
        }
        pos += 4 + len;
    }
    return H264WriteAVCConfig(sps, spsSize, pps, ppsSize, out);
}

bool H264ReadUE(const uint8_t* data, size_t size, uint64_t* bitPos, uint32_t* value) {
    const uint64_t bits = uint64_t(size) * 8;
    auto bit = [&](uint64_t pos) { return (data[pos >> 3] >> (7 - (pos & 7))) & 1; };
    uint64_t pos = *bitPos;
    uint32_t zeros = 0;
    while (pos < bits && bit(pos) == 0) {
        ++pos;
        if (++zeros > 31) {
            *bitPos = bits;
            return false;
        }
    }
    if (pos >= bits || pos + 1 + zeros > bits) {
        *bitPos = bits;
        return false;
    }
    ++pos;  // the one bit
    uint32_t v = 0;
    for (uint32_t i = 0; i < zeros; ++i, ++pos)
        v = v << 1 | bit(pos);
    *bitPos = pos;
    *value = uint32_t((uint64_t(1) << zeros) - 1 + v);
    return true;
}

bool H264ParseSPSSize(const uint8_t* nal, size_t size, uint32_t* width, uint32_t* height) {
    if (!nal || size < 4 || size > kMaxSpsBytes || (nal[0] & 0x1F) != NAL_SPS)
        return false;
    // The SPS reader works on the payload without emulation-prevention bytes.
    uint8_t rbsp[kMaxSpsBytes];
    const size_t n = FLVUtils::UnescapeNal(nal, size, rbsp);
    uint16_t w = 0, h = 0;
    if (!FLVUtils::ParseAvcSps(rbsp, n, &w, &h))
        return false;
    *width = w;
    *height = h;
    return true;
}

bool H264CheckSPS(const uint8_t* nal, size_t size, uint32_t* id, uint32_t* width, uint32_t* height, bool strict) {
    if (!ParameterSetHeader(nal, size, NAL_SPS) || size < 5)
        return false;
    switch (nal[1]) {
    case 44: case 66: case 77: case 83: case 86: case 88: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 144: case 244:
        break;
    default:
        return false;
    }
    // The two reserved bits after the constraint flags are zero; the level is one of the table's.
    if (strict && (nal[2] & 0x03))
        return false;
    switch (strict ? nal[3] : 9) {
    case 9: case 10: case 11: case 12: case 13: case 20: case 21: case 22: case 30: case 31: case 32:
    case 40: case 41: case 42: case 50: case 51: case 52: case 60: case 61: case 62:
        break;
    default:
        return false;
    }
    uint64_t bit = 0;
    uint32_t spsId = 0;
    if (!H264ReadUE(nal + 4, size - 4, &bit, &spsId) || spsId > 31)
        return false;
    if (!H264ParseSPSSize(nal, size, width, height))
        return false;
    *id = spsId;
    return true;
}

bool H264CheckPPS(const uint8_t* nal, size_t size, uint32_t* id, uint32_t* spsId) {
    if (!ParameterSetHeader(nal, size, NAL_PPS) || size > kMaxPpsBytes)
        return false;
    uint8_t rbsp[kMaxPpsBytes];
    const size_t n = FLVUtils::UnescapeNal(nal, size, rbsp);
    FLVUtils::BitReader b(rbsp, n);
    const uint32_t ppsId = b.ReadUE();
    const uint32_t sps = b.ReadUE();
    if (b.Failed() || ppsId > 255 || sps > 31)
        return false;
    b.ReadBit();  // entropy_coding_mode_flag
    b.ReadBit();  // bottom_field_pic_order_in_frame_present_flag
    // Slice groups (FMO) are a Baseline tool no camera or player uses (ffmpeg does not decode them).
    const uint32_t sliceGroups = b.ReadUE();
    if (b.Failed() || sliceGroups != 0)
        return false;
    {
        // The fields after the slice groups, each in its range; the stop bit comes after them.
        const uint32_t refL0 = b.ReadUE(), refL1 = b.ReadUE();
        b.ReadBit();  // weighted_pred_flag
        const uint32_t bipredIdc = b.ReadBits(2);
        const int32_t qp = b.ReadSE(), qs = b.ReadSE(), chroma = b.ReadSE();
        b.ReadBits(3);
        if (b.Failed() || refL0 > 31 || refL1 > 31 || bipredIdc > 2 || qp < -26 || qp > 25 || qs < -26 || qs > 25 ||
            chroma < -12 || chroma > 12)
            return false;
        // The optional tail (8x8 transform, scaling lists, a second chroma offset) must end right at the
        // stop bit: random bytes hardly ever do. The lists' count depends on the SPS's chroma format
        // (two 8x8 lists, or six for 4:4:4), so either may be the one.
        const int64_t stop = StopBit(rbsp, n);
        if (stop == int64_t(b.Position())) {
            *id = ppsId;
            *spsId = sps;
            return true;
        }
        const FLVUtils::BitReader head = b;
        bool ends = false;
        for (uint32_t lists8x8 : {2u, 6u}) {
            b = head;
            bool bad = false;
            const uint32_t transform8x8 = b.ReadBit();
            if (b.ReadBit()) {
                for (uint32_t i = 0; i < 6 + transform8x8 * lists8x8 && !bad && !b.Failed(); ++i) {
                    if (!b.ReadBit())
                        continue;
                    int64_t last = 8, next = 8;
                    for (uint32_t j = 0; j < (i < 6 ? 16u : 64u) && next != 0 && !bad && !b.Failed(); ++j) {
                        const int64_t delta = b.ReadSE();
                        bad = delta < -128 || delta > 127;
                        next = (last + delta + 256) % 256;
                        last = next == 0 ? last : next;
                    }
                }
            }
            const int32_t second = b.ReadSE();
            ends |= !bad && !b.Failed() && second >= -12 && second <= 12 && stop == int64_t(b.Position());
        }
        if (!ends)
            return false;
    }
    *id = ppsId;
    *spsId = sps;
    return true;
}

}  // namespace RTMP
