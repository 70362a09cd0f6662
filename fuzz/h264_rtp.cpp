// H.264 RTP fuzz target: the input is a run of packets, each a time step byte, a 16-bit length and the
// packet. Packets go through the RTP header reader, reception statistics, the reordering buffer (with a
// short threshold so gaps are given up) and the H.264 depacketiser; units must stay within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsp/RTP.h"

using namespace rtpwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReorderingBuffer reorder(5000);
    H264Depacketizer depacketizer;
    ReceptionStats stats;
    uint64_t now = 1000000;
    size_t pos = 0;
    auto drain = [&] {
        RtpPacket p;
        bool loss;
        while (reorder.Pop(now, p, loss))
            depacketizer.Push(p.payload.data(), p.payload.size(), p.timestamp, p.marker, loss ? 1 : 0);
        NalUnit u;
        while (depacketizer.Pop(u))
            if (u.data.empty() || u.data.size() > kMaxNalUnitSize || (u.missingBytes && u.data.size() != 1))
                std::abort();
        if (reorder.Size() > 2 * kMaxReorderPackets)
            std::abort();
    };
    while (pos + 3 <= size) {
        now += static_cast<uint64_t>(data[pos]) * 100;
        size_t n = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (n > size - pos)
            n = size - pos;
        RtpHeader h;
        if (ParseRtpHeader(data + pos, n, h)) {
            if (h.payloadOffset + h.payloadLength > n)
                std::abort();
            stats.OnPacket(h.seq, h.timestamp, now, 90000);
            reorder.Push(h.seq, h.timestamp, h.marker, data + pos + h.payloadOffset, h.payloadLength, now);
        }
        pos += n;
        drain();
    }
    now += 10000000;
    drain();
    stats.MakeBlock(now);
    return 0;
}
