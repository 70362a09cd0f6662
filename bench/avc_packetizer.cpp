// Throughput of ingest packetisation (H.264 units gathered into pictures, decode and composition times,
// FLV video messages in the reorder list) against a plain memcpy of the same unit bytes, measured in the
// same run. Pictures of 24 KB in two slices, in I P B B decode order. The path copies each byte twice
// (into the picture, into the message's block chain) and allocates per picture, while the reference
// copies one cache-resident buffer: a ratio of ten to twenty is what to expect, and several GB/s is far
// beyond any camera.
//
// QVX_BENCH_QUICK=1 runs a short version.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conn/DummySink.h"

using namespace RTMP;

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

struct Count : IQSortListHandler {
    void OnPacket(PPacket* packet) override {
        bytes += packet->header.length;
        delete packet;
    }
    uint64_t bytes = 0;
};

const char* kSprop = "Z01AHtkAoC/5cBagwMDUoAAAAwAgAAAGUeLFyQ==,aOvMsg==";

}  // namespace

int main() {
    bool quick = std::getenv("QVX_BENCH_QUICK") && std::strcmp(std::getenv("QVX_BENCH_QUICK"), "0") != 0;
    const size_t pictures = quick ? 2000 : 20000;
    const int reps = quick ? 3 : 5;
    const size_t half = 12 * 1024;
    // Slice pairs: the first starts at macroblock 0, the second does not.
    std::vector<uint8_t> first(half, 0x5a), second(half, 0x5a);
    first[1] = 0x88;
    second[1] = 0x40;
    const int64_t order[4] = {0, 120, 40, 80};
    std::vector<uint8_t> dst(half);

    double memcpyTime = Best(reps, [&] {
        uint64_t sum = 0;
        for (size_t p = 0; p < pictures; ++p) {
            std::memcpy(dst.data(), first.data(), half);
            sum += dst[5];
            std::memcpy(dst.data(), second.data(), half);
            sum += dst[7];
        }
        g_sink = sum;
    });
    double packetizeTime = Best(reps, [&] {
        Count count;
        AVCPacketizer packetizer(&count);
        packetizer.SetParameterSets(kSprop);
        for (size_t p = 0; p < pictures; ++p) {
            int64_t pts = int64_t(p / 4 * 160 + order[p % 4]) * 1000;
            uint8_t type = p % 4 == 0 ? 0x65 : p % 4 == 1 ? 0x41 : 0x01;
            first[0] = second[0] = type;
            packetizer.OnUnit(first.data(), first.size(), pts, pts, false);
            packetizer.OnUnit(second.data(), second.size(), pts, pts, false);
        }
        packetizer.Flush();
        g_sink = count.bytes;
    });
    double mb = double(pictures) * 2 * half / 1e6;
    std::printf("avc_packetizer: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f (packetize/memcpy time)\n",
                mb / packetizeTime, mb / memcpyTime, packetizeTime / memcpyTime);
    return 0;
}
