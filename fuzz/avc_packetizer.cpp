// H.264 packetisation fuzz target: the input is a run of units, each a flags byte (bit 0: cut, bit 1:
// same time as the last unit, bit 2: time goes back, bit 3: the clock jumps by the length times 0.1 s,
// back with bit 2, bit 4: it arrives after a pause, bit 5: a loss on the network comes before it, in
// its picture with bit 6), a 16-bit length and the NAL unit. Units go through the packetizer (sequence
// headers from in-band parameter sets that parse, pictures, decode and composition times, losses) and
// the SPS, PPS, exp-Golomb and configuration-record helpers; messages must stay in order and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "conn/DummySink.h"

using namespace RTMP;

namespace {
struct Check : IQSortListHandler {
    void OnPacket(PPacket* packet) override {
        if (packet->header.length > QSortList::kMaxPacketBytes || packet->payload.GetSize() != packet->header.length)
            std::abort();
        if (packet->header.typeId == MSG_VIDEO && packet->header.length > 5) {
            uint8_t head[2];
            packet->payload.Peek(head, 2);
            if (head[1] == 1) {
                if (haveLast && packet->header.timestamp <= last)
                    std::abort();
                haveLast = true;
                last = packet->header.timestamp;
            }
        }
        delete packet;
    }
    bool haveLast = false;
    uint32_t last = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check check;
    AVCPacketizer packetizer(&check);
    int64_t time = 0, arrival = 0;
    size_t pos = 0;
    while (pos + 3 <= size) {
        uint8_t flags = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        const uint8_t* unit = data + pos;
        pos += length;
        if (flags & 8)
            time += ((flags & 4) ? -1 : 1) * int64_t(length) * 100000;
        else if (!(flags & 2))
            time += (flags & 4) ? -40000 : 40000;
        arrival += (flags & 16) ? 5000000 : 40000;
        if (flags & 32)
            packetizer.OnLoss(time, length ? unit[0] : 0, length % 8, flags & 64, arrival);
        packetizer.OnUnit(unit, length, time, arrival, flags & 1);

        uint32_t w, h, v, id, spsId;
        H264ParseSPSSize(unit, length, &w, &h);
        H264CheckSPS(unit, length, &id, &w, &h, false);
        H264CheckSPS(unit, length, &id, &w, &h, true);
        H264CheckPPS(unit, length, &id, &spsId);
        uint64_t bit = 0;
        while (bit < uint64_t(length) * 8 && H264ReadUE(unit, length, &bit, &v)) {
        }
        ByteArray record;
        H264WriteAVCConfig(unit, length, record);
    }
    packetizer.Flush();
    return 0;
}
