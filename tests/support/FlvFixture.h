#pragma once
// FLV files for tests and benchmarks: a temporary folder (TempDir.h), hand-made FLVs of any length (with a real SPS
// in their AVC header), files made by ffmpeg, and an H.264 bit writer for building SPS cases.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/TempDir.h"

namespace qvxtest {

inline bool WriteFile(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs a shell command and answers its standard output (empty on failure).
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

// Makes an FLV with ffmpeg from lavfi sources; extra are its output options. True on success.
inline bool MakeFfmpegFlv(const std::string& path, double seconds, const std::string& extra,
                          bool video = true, bool audio = true) {
    std::string cmd = "ffmpeg -v error -y";
    if (video)
        cmd += " -f lavfi -i testsrc2=size=640x360:rate=25";
    if (audio)
        cmd += " -f lavfi -i sine=frequency=440:sample_rate=44100";
    cmd += " -t " + std::to_string(seconds) + " " + extra + " -f flv '" + path + "' 2>&1";
    int status = -1;
    RunCommand(cmd, &status);
    return status == 0 && access(path.c_str(), R_OK) == 0;
}

// Bits most significant first, with Exp-Golomb codes.
class BitWriter {
public:
    void Bits(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i)
            Bit((value >> i) & 1);
    }
    void Bit(uint32_t b) {
        if (m_bit == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= uint8_t(0x80 >> m_bit);
        m_bit = (m_bit + 1) & 7;
    }
    void UE(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        Bits(0, len);
        for (int i = len; i >= 0; --i)
            Bit(uint32_t((x >> i) & 1));
    }
    void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits
    void Trail() {
        Bit(1);
        while (m_bit)
            Bit(0);
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    int m_bit = 0;
};

struct SpsCase {
    uint32_t profile = 66;
    uint32_t chroma = 1;            // written only for the profiles that carry it
    uint32_t bitDepth = 0;          // bit_depth_*_minus8
    bool scaling = false;           // a scaling matrix with one explicit list
    uint32_t pocType = 0;
    uint32_t widthMbs = 80;         // pic_width_in_mbs_minus1 + 1
    uint32_t heightUnits = 45;      // pic_height_in_map_units_minus1 + 1
    bool frameMbsOnly = true;
    uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

// An SPS without NAL header byte and without emulation prevention.
inline std::vector<uint8_t> MakeSps(const SpsCase& c, bool chromaProfile) {
    BitWriter w;
    w.Bits(c.profile, 8);
    w.Bits(0, 8);
    w.Bits(40, 8);
    w.UE(0);
    if (chromaProfile) {
        w.UE(c.chroma);
        if (c.chroma == 3)
            w.Bit(0);
        w.UE(c.bitDepth);
        w.UE(c.bitDepth);
        w.Bit(0);
        w.Bit(c.scaling ? 1 : 0);
        if (c.scaling) {
            int lists = c.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                w.Bit(i == 0 ? 1 : 0);
                if (i == 0) {
                    // 16 entries: a few deltas, then nextScale 0 ends the list early
                    w.SE(5);
                    w.SE(-3);
                    w.SE(-10);  // 8+5-3-10 = 0
                }
            }
        }
    }
    w.UE(0);  // log2_max_frame_num_minus4
    w.UE(c.pocType);
    if (c.pocType == 0) {
        w.UE(2);
    } else if (c.pocType == 1) {
        w.Bit(0);
        w.SE(-1);
        w.SE(2);
        w.UE(3);
        w.SE(1);
        w.SE(-2);
        w.SE(3);
    }
    w.UE(4);  // max_num_ref_frames
    w.Bit(0);
    w.UE(c.widthMbs - 1);
    w.UE(c.heightUnits - 1);
    w.Bit(c.frameMbsOnly ? 1 : 0);
    if (!c.frameMbsOnly)
        w.Bit(1);
    w.Bit(1);
    bool crop = c.crop[0] || c.crop[1] || c.crop[2] || c.crop[3];
    w.Bit(crop ? 1 : 0);
    if (crop)
        for (uint32_t v : c.crop)
            w.UE(v);
    w.Bit(0);  // vui_parameters_present_flag
    w.Trail();
    return w.Bytes();
}

// The AVC decoder configuration record's bytes after the FLV video byte: packet type 0, composition
// time 0, then the record with one SPS (emulation prevention added) and one PPS.
inline std::string MakeAvcHeaderBody(const std::vector<uint8_t>& sps) {
    std::string nal(1, char(0x67));
    int zeros = 0;
    for (uint8_t b : sps) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(char(b));
        zeros = b == 0 ? zeros + 1 : 0;
    }
    std::string s;
    s += std::string("\x00\x00\x00\x00", 4);
    s += char(1);
    s += char(nal.size() > 1 ? nal[1] : 0);
    s += char(0);
    s += char(40);
    s += char(0xFF);
    s += char(0xE1);
    s += char(nal.size() >> 8);
    s += char(nal.size() & 0xFF);
    s += nal;
    s += char(1);
    s += std::string("\x00\x04\x68\xEE\x3C\x80", 6);
    return s;
}

struct SynthTag {
    uint8_t type;  // 8, 9 or 18
    uint32_t timestamp;
    bool keyframe;
    uint32_t size;  // data bytes
};

// Data byte i of tag n (after its codec bytes): a pattern a reader can check.
inline uint8_t PatternByte(uint32_t tagNumber, uint32_t i) { return uint8_t(tagNumber * 31 + i * 7); }

class FlvWriter {
public:
    FlvWriter() {
        m_out.assign("FLV\x01\x05\x00\x00\x00\x09", 9);
        U32(0);
    }
    void Tag(uint8_t type, uint32_t timestamp, const std::string& data) {
        size_t start = m_out.size();
        m_out += char(type);
        U24(uint32_t(data.size()));
        U24(timestamp & 0xFFFFFF);
        m_out += char(timestamp >> 24);
        U24(0);
        m_out += data;
        U32(uint32_t(m_out.size() - start));
    }
    // AVC and AAC sequence headers (1280x720 SPS) at time 0.
    void Headers() {
        SpsCase c;
        c.widthMbs = 80;
        c.heightUnits = 45;
        Tag(9, 0, std::string(1, char(0x17)) + MakeAvcHeaderBody(MakeSps(c, false)));
        Tag(8, 0, std::string("\xAF\x00\x12\x10", 4));
    }
    // A media tag whose data after the codec bytes follows PatternByte.
    void Media(const SynthTag& t, uint32_t number) {
        std::string data;
        if (t.type == 9) {
            data += char(t.keyframe ? 0x17 : 0x27);
            data += std::string("\x01\x00\x00\x00", 4);
        } else if (t.type == 8) {
            data += std::string("\xAF\x01", 2);
        }
        while (data.size() < t.size)
            data += char(PatternByte(number, uint32_t(data.size())));
        data.resize(t.size);
        Tag(t.type, t.timestamp, data);
    }
    const std::string& Bytes() const { return m_out; }

private:
    void U24(uint32_t v) {
        m_out += char(v >> 16);
        m_out += char(v >> 8);
        m_out += char(v);
    }
    void U32(uint32_t v) {
        m_out += char(v >> 24);
        U24(v);
    }
    std::string m_out;
};

// seconds of video at fps (a keyframe every keyEvery frames) and, with audio, an audio tag every
// 40 ms; tags of the given sizes, in time order, after the sequence headers.
inline std::string MakeSynthFlv(uint32_t seconds, uint32_t fps, uint32_t keyEvery, bool audio,
                                uint32_t videoSize = 200, uint32_t audioSize = 40) {
    FlvWriter w;
    w.Headers();
    uint32_t number = 0;
    uint32_t frames = seconds * fps;
    uint32_t nextAudio = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        uint32_t ts = uint32_t(uint64_t(f) * 1000 / fps);
        while (audio && nextAudio <= ts) {
            w.Media(SynthTag{8, nextAudio, false, audioSize}, number++);
            nextAudio += 40;
        }
        w.Media(SynthTag{9, ts, f % keyEvery == 0, videoSize}, number++);
    }
    return w.Bytes();
}

}  // namespace qvxtest
