// Throughput of NWBuffer and the typed buffer streams against a plain memcpy of the same bytes, measured
// in the same run. Bulk reads and writes should stay within 3x of memcpy; typed integer streams pay a
// virtual call per value and are shown for reference.
//
// QVX_BENCH_QUICK=1 runs a short version.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NW/NWBuffer.h"
#include "NW/NWStream.h"

using namespace NW;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Best of reps runs: the least disturbed by other work on the machine.
template <class F>
double Best(int reps, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f();
        double s = Seconds(t0, Clock::now());
        if (s < best)
            best = s;
    }
    return best;
}

volatile uint64_t g_sink;

// One round of the mixed record: 1 + 2 + 3 + 4 + 8 + 8 bytes and a varint of 1 to 5 bytes.
void WriteRecord(NWOStream& out, uint32_t i) {
    out.WriteUInt8(uint8_t(i));
    out.WriteUInt16(uint16_t(i));
    out.WriteUInt24(i & 0xFFFFFF);
    out.WriteUInt32(i);
    out.WriteUInt64(uint64_t(i) << 20);
    out.WriteDouble(double(i));
    out.WriteVarUInt32(i);
}

uint64_t ReadRecord(NWIStream& in) {
    uint8_t a;
    uint16_t b;
    uint32_t c, d, v;
    uint64_t e;
    double f;
    in.ReadUInt8(a);
    in.ReadUInt16(b);
    in.ReadUInt24(c);
    in.ReadUInt32(d);
    in.ReadUInt64(e);
    in.ReadDouble(f);
    in.ReadVarUInt32(v);
    return a + b + c + d + e + uint64_t(f) + v;
}

}  // namespace

int main() {
    bool quick = std::getenv("QVX_BENCH_QUICK") && std::strcmp(std::getenv("QVX_BENCH_QUICK"), "0") != 0;
    const size_t total = quick ? (size_t(8) << 20) : (size_t(64) << 20);
    const int reps = quick ? 3 : 5;
    const size_t piece = 64 * 1024;  // what a socket or file read hands over at once

    std::vector<uint8_t> src(total), dst(total);
    for (size_t i = 0; i < total; ++i)
        src[i] = uint8_t(i * 131 + (i >> 12));
    std::memset(dst.data(), 0, total);  // touch the pages so no run pays for first faults

    double memcpyTime = Best(reps, [&] {
        for (size_t off = 0; off < total; off += piece)
            std::memcpy(dst.data() + off, src.data() + off, piece);
        g_sink = dst[total / 2];
    });

    NWBuffer buffer;
    buffer.Write(src.data(), uint32_t(total));  // the blocks exist from here on
    double writeTime = Best(reps, [&] {
        buffer.Reset(-1);
        for (size_t off = 0; off < total; off += piece)
            buffer.Write(src.data() + off, uint32_t(piece));
    });
    double readTime = Best(reps, [&] {
        buffer.Rewind();
        for (size_t off = 0; off < total; off += piece)
            buffer.Read(dst.data() + off, uint32_t(piece));
        g_sink = dst[total / 3];
    });
    bool same = std::memcmp(src.data(), dst.data(), total) == 0;

    // Mixed integers through the typed streams, the same byte count.
    uint32_t records = 0;
    double typedWriteTime = Best(reps, [&] {
        buffer.Reset(-1);
        NWBOStream out(&buffer);
        records = 0;
        while (buffer.GetSize() + 64 <= total)
            WriteRecord(out, records++);
    });
    size_t typedBytes = buffer.GetSize();
    uint64_t sum = 0;
    double typedReadTime = Best(reps, [&] {
        buffer.Rewind();
        NWBIStream in(&buffer);
        sum = 0;
        for (uint32_t i = 0; i < records; ++i)
            sum += ReadRecord(in);
    });
    g_sink = sum;
    double memcpyTyped = memcpyTime * double(typedBytes) / double(total);

    double mb = double(total) / (1 << 20);
    std::printf("buffer_stream: %.0f MiB in %zu-byte pieces, best of %d\n", mb, piece, reps);
    std::printf("  memcpy            %8.2f ms  (%.0f MiB/s)\n", memcpyTime * 1e3, mb / memcpyTime);
    std::printf("  NWBuffer Write    %8.2f ms  ratio %.2fx memcpy\n", writeTime * 1e3, writeTime / memcpyTime);
    std::printf("  NWBuffer Read     %8.2f ms  ratio %.2fx memcpy%s\n", readTime * 1e3, readTime / memcpyTime,
                same ? "" : "  (DATA MISMATCH)");
    std::printf("  typed writes      %8.2f ms  ratio %.2fx memcpy  (%u mixed records)\n", typedWriteTime * 1e3,
                typedWriteTime / memcpyTyped, records);
    std::printf("  typed reads       %8.2f ms  ratio %.2fx memcpy\n", typedReadTime * 1e3,
                typedReadTime / memcpyTyped);
    bool bulkOk = writeTime / memcpyTime <= 3.0 && readTime / memcpyTime <= 3.0;
    std::printf("  bulk within 3x of memcpy: %s\n", bulkOk ? "yes" : "no");
    return same ? 0 : 1;
}
