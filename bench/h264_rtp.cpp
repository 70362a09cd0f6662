// Throughput of RTP reception for H.264 (header reading, the reordering buffer, FU-A reassembly) against
// a plain memcpy of the same payload bytes, measured in the same run. Pictures of 24 KB are cut into
// 1400-byte FU-A packets and every eighth pair arrives swapped. The path copies each byte about three
// times (into the buffer, into the unit, out of it), so a ratio of a few times memcpy is what to expect.
//
// QVX_BENCH_QUICK=1 runs a short version.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "rtsp/RTP.h"

using namespace rtpwire;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double Best(int reps, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

volatile uint64_t g_sink;

std::vector<std::vector<uint8_t>> MakePackets(size_t pictures) {
    const size_t pictureSize = 24 * 1024, chunk = 1400;
    std::vector<std::vector<uint8_t>> out;
    uint16_t seq = 65000;  // crosses the wrap
    for (size_t p = 0; p < pictures; ++p) {
        uint32_t ts = static_cast<uint32_t>(p * 3600);
        for (size_t off = 0; off < pictureSize; off += chunk) {
            size_t n = std::min(chunk, pictureSize - off);
            std::vector<uint8_t> pkt = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                        static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                        static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 1, 2, 3, 4,
                                        0x7c, static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + n == pictureSize ? 0x40 : 0) | 1)};
            pkt.resize(pkt.size() + n, static_cast<uint8_t>(p));
            if (off + n == pictureSize)
                pkt[1] |= 0x80;
            out.push_back(std::move(pkt));
            ++seq;
        }
    }
    for (size_t i = 8; i + 1 < out.size(); i += 8)
        std::swap(out[i], out[i + 1]);
    return out;
}

}  // namespace

int main() {
    bool quick = std::getenv("QVX_BENCH_QUICK") && std::strcmp(std::getenv("QVX_BENCH_QUICK"), "0") != 0;
    const size_t pictures = quick ? 500 : 5000;
    const int reps = quick ? 3 : 5;
    std::vector<std::vector<uint8_t>> packets = MakePackets(pictures);
    size_t bytes = 0;
    for (const auto& p : packets)
        bytes += p.size() - 14;
    std::vector<uint8_t> dst(64 * 1024);

    double memcpyTime = Best(reps, [&] {
        uint64_t sum = 0;
        for (const auto& p : packets) {
            std::memcpy(dst.data(), p.data() + 14, p.size() - 14);
            sum += dst[7];
        }
        g_sink = sum;
    });

    size_t units = 0;
    double rtpTime = Best(reps, [&] {
        ReorderingBuffer reorder(100000);
        H264Depacketizer depacketizer;
        units = 0;
        uint64_t now = 1;
        for (const auto& p : packets) {
            RtpHeader h;
            if (!ParseRtpHeader(p.data(), p.size(), h))
                continue;
            reorder.Push(h.seq, h.timestamp, h.marker, p.data() + h.payloadOffset, h.payloadLength, now);
            RtpPacket out;
            bool loss;
            while (reorder.Pop(now, out, loss))
                depacketizer.Push(out.payload.data(), out.payload.size(), out.timestamp, out.marker, loss);
            NalUnit u;
            while (depacketizer.Pop(u)) {
                std::memcpy(dst.data(), u.data.data(), std::min(u.data.size(), dst.size()));
                ++units;
            }
        }
        g_sink = units;
    });

    std::printf("h264_rtp: %zu packets, %.1f MB of payload\n", packets.size(), bytes / 1e6);
    std::printf("  memcpy            %8.1f MB/s\n", bytes / memcpyTime / 1e6);
    std::printf("  RTP -> NAL units  %8.1f MB/s  (%zu units of %zu pictures)  ratio to memcpy %.1fx\n",
                bytes / rtpTime / 1e6, units, pictures, rtpTime / memcpyTime);
    return units == pictures ? 0 : 1;
}
