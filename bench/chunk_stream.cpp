// Reassembling chunked media messages: the wire image of a run of audio and video messages is received
// into the parser's input buffer in 64 KiB reads and parsed, and each message is assembled into a
// payload buffer as a connection does. Printed as a ratio to memcpy of the same bytes in the same run,
// at chunk sizes 128 and 4096.
//
// Chunking for players: one live stream (about 5 KB pictures and 300-byte sounds, chunk size 4096)
// queued to many players in batches of a few packets, each batch turned into the runs of one gathered
// write, as a player's send pump does; the payload copied into every player's send blocks against the
// payload shared by reference. Prints the CPU per delivered MiB of each and the ratio (the kernel's
// write costs the same in both and is not part of it). QVX_BENCH_QUICK=1 runs short versions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

using namespace RTMP;

namespace {

class Assembler : public IChunkHandler {
public:
    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        NW::NWBuffer& payload = m_payloads[header.chunkStreamId == 4 ? 0 : 1];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            payload.Reset(-1);
        payload.Write(data.data, data.length);
        if (header.pieceKind == PIECE_LAST || header.pieceKind == PIECE_WHOLE) {
            bytes += payload.GetSize();
            ++messages;
        }
    }
    uint64_t bytes = 0;
    uint64_t messages = 0;

private:
    NW::NWBuffer m_payloads[2];
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One wire image: about `payloadBytes` of audio (chunk stream 4) and video (chunk stream 6) messages.
std::vector<uint8_t> MakeWire(uint32_t chunkSize, uint64_t payloadBytes, uint64_t& payloadTotal) {
    std::mt19937 rng(7);
    MsgQueue queue;
    queue.SetChunkSize(chunkSize);
    NW::NWBuffer out;
    std::vector<uint8_t> body(256 * 1024);
    for (auto& b : body)
        b = uint8_t(rng());
    uint32_t audioTime = 0, videoTime = 0;
    payloadTotal = 0;
    for (uint32_t i = 0; payloadTotal < payloadBytes; ++i) {
        PacketHeader header;
        uint32_t length;
        if (i % 3 == 0) {
            header.chunkStreamId = 4;
            header.typeId = MSG_AUDIO;
            header.timestamp = audioTime += 23;
            length = 300 + rng() % 100;
        } else {
            header.chunkStreamId = 6;
            header.typeId = MSG_VIDEO;
            header.timestamp = videoTime += 40;
            length = i % 50 == 1 ? 120000 : 8000 + rng() % 40000;
        }
        header.streamId = 1;
        header.length = length;
        NW::NWBuffer payload;
        payload.Write(body.data(), length);
        queue.WriteMessage(out, header, payload);
        payloadTotal += length;
    }
    std::vector<uint8_t> wire(out.GetReadable());
    out.Read(wire.data(), uint32_t(wire.size()));
    return wire;
}

void Run(uint32_t chunkSize, uint64_t totalBytes) {
    uint64_t payloadPerPass = 0;
    const std::vector<uint8_t> wire = MakeWire(chunkSize, 16u << 20, payloadPerPass);
    const uint32_t passes = uint32_t((totalBytes + payloadPerPass - 1) / payloadPerPass);

    // Reference: memcpy of the same payload bytes, in the same 64 KiB pieces.
    std::vector<uint8_t> target(wire.size());
    auto start = std::chrono::steady_clock::now();
    for (uint32_t pass = 0; pass < passes; ++pass)
        for (size_t pos = 0; pos < wire.size(); pos += 65536) {
            const size_t n = std::min<size_t>(65536, wire.size() - pos);
            std::memcpy(target.data() + pos, wire.data() + pos, n);
        }
    const double memcpySeconds = Seconds(start);
    volatile uint8_t sink = target[target.size() / 2];
    (void)sink;

    PacketParser parser;
    parser.SetChunkSize(chunkSize);
    Assembler assembler;
    parser.SetHandler(&assembler);
    start = std::chrono::steady_clock::now();
    for (uint32_t pass = 0; pass < passes; ++pass) {
        for (size_t pos = 0; pos < wire.size(); pos += 65536) {
            const uint32_t n = uint32_t(std::min<size_t>(65536, wire.size() - pos));
            // As a socket receive: straight into the input buffer's blocks.
            NW::NWBuffer& input = parser.GetInputBuffer();
            uint32_t done = 0;
            while (done < n) {
                uint32_t room = n - done;
                uint8_t* p = input.GetWritePtr(&room);
                std::memcpy(p, wire.data() + pos + done, room);
                input.CommitWrite(room);
                done += room;
            }
            parser.Parse();
        }
    }
    const double parseSeconds = Seconds(start);

    const double mib = double(payloadPerPass) * passes / (1 << 20);
    if (assembler.bytes != payloadPerPass * passes) {
        std::printf("chunk_stream: reassembled %llu bytes, expected %llu\n", (unsigned long long)assembler.bytes,
                    (unsigned long long)(payloadPerPass * passes));
        std::exit(1);
    }
    std::printf("chunk_stream chunk size %5u: %.0f MiB reassembled (%llu messages) at %.0f MiB/s; "
                "memcpy %.0f MiB/s; ratio %.2f\n",
                chunkSize, mib, (unsigned long long)assembler.messages, mib / parseSeconds,
                double(wire.size()) * passes / (1 << 20) / memcpySeconds,
                memcpySeconds / parseSeconds);
}

// The players' side: every packet of a batch queued to each player, then the batch's runs gathered as a
// write would take them and let go. Returns CPU seconds.
double ChunkForPlayers(bool shared, uint32_t players, uint32_t batches, uint64_t* bytes) {
    std::mt19937 rng(11);
    std::vector<std::unique_ptr<MsgQueue>> queues;
    for (uint32_t p = 0; p < players; ++p) {
        queues.emplace_back(new MsgQueue);
        queues.back()->SetChunkSize(4096);
    }
    std::vector<uint8_t> body(64 * 1024);
    for (auto& b : body)
        b = uint8_t(rng());
    constexpr uint32_t kBatch = 6;
    uint32_t audioTime = 0, videoTime = 0;
    *bytes = 0;
    double cpu = 0;
    for (uint32_t batch = 0; batch < batches; ++batch) {
        // The hub's copies of this batch's packets: made once, outside the measured part.
        std::unique_ptr<PPacket> packets[kBatch];
        for (uint32_t i = 0; i < kBatch; ++i) {
            packets[i].reset(new PPacket);
            PacketHeader& h = packets[i]->header;
            const bool audio = i % 2 == 0;
            h.chunkStreamId = audio ? 4 : 6;
            h.typeId = audio ? MSG_AUDIO : MSG_VIDEO;
            h.timestamp = audio ? (audioTime += 23) : (videoTime += 40);
            h.streamId = 1;
            const uint32_t length = audio ? 300 + rng() % 100 : 3000 + rng() % 5000;
            packets[i]->payload.Write(body.data() + rng() % 1024, length);
            h.length = length;
        }
        const auto start = std::chrono::steady_clock::now();
        for (auto& queue : queues) {
            for (auto& packet : packets) {
                PacketHeader h = packet->header;
                if (shared)
                    queue->AppendShared(h, packet->payload);
                else
                    queue->Append(h, packet->payload);
            }
            std::unique_ptr<MsgItem> item(queue->PopItem());
            const uint8_t* data[16];
            uint32_t length[16];
            uint64_t from = 0;
            while (int n = item->m_buffer->GatherRuns(&item->m_slices, from, data, length, 16))
                for (int i = 0; i < n; ++i)
                    from += length[i];
            *bytes += from;
        }
        cpu += Seconds(start);
    }
    return cpu;
}

void RunPlayers(uint32_t players, uint32_t batches) {
    uint64_t copiedBytes = 0, sharedBytes = 0;
    const double copied = ChunkForPlayers(false, players, batches, &copiedBytes);
    const double shared = ChunkForPlayers(true, players, batches, &sharedBytes);
    if (copiedBytes != sharedBytes) {
        std::printf("chunk_stream: players got %llu bytes copied and %llu shared\n",
                    (unsigned long long)copiedBytes, (unsigned long long)sharedBytes);
        std::exit(1);
    }
    const double mib = double(copiedBytes) / (1 << 20);
    std::printf("chunk_stream players %5u: %.0f MiB each way; copied %.2f ms/MiB, shared %.2f ms/MiB; "
                "ratio %.2f\n",
                players, mib, copied * 1000 / mib, shared * 1000 / mib, copied / shared);
}

}  // namespace

int main() {
    const char* quick = std::getenv("QVX_BENCH_QUICK");
    const uint64_t total = (quick && *quick == '1') ? (32ull << 20) : (256ull << 20);
    Run(128, total);
    Run(4096, total);
    const bool short_ = quick && *quick == '1';
    RunPlayers(short_ ? 200 : 1000, short_ ? 20 : 200);
    return 0;
}
