// Packet analyzer fuzz target: the input is a sequence of messages, each a type selector byte, a 32-bit
// time, a 16-bit length and that many payload bytes. They go through an analyzer whose audio and video
// land in a subscriber-style queue, trimmed after every packet; the queue must stay within its bounds and
// every stored header and metadata message must be rebuildable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "media/PacketAnalyzer.h"
#include "media/PacketQueue.h"

using namespace RTMP;

namespace {

class Sink : public PAVQueueHandler {
public:
    void OnAudio(PPacket& packet) override { Queue(packet); }
    void OnVideo(PPacket& packet) override { Queue(packet); }
    void OnAudioHeader(const uint8_t* data, uint32_t length) override {
        if (length > 0 && data == nullptr)
            std::abort();
    }
    void OnVideoHeader(const uint8_t* data, uint32_t length) override {
        if (length > 0 && data == nullptr)
            std::abort();
    }

    PPacketQueue queue;

private:
    void Queue(PPacket& packet) {
        PPacketWrapper* wrapper = PPacketWrapper::Create(packet);
        PPacketHolder* holder = PPacketHolder::Adopt(wrapper);
        if (queue.PushBack(holder) == UINT32_MAX)
            std::abort();  // the analyzer only forwards audio and video
        uint32_t counts[2];
        queue.TrimTo(5000, counts);
        if (queue.OverBounds())
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kTypes[] = {MSG_AUDIO, MSG_VIDEO, MSG_DATA, MSG_AUDIO, MSG_VIDEO, MSG_COMMAND, MSG_USER_CTRL};
    Sink sink;
    PacketAnalyzer analyzer;
    analyzer.SetHandler(&sink);
    size_t at = 0;
    while (at + 7 <= size) {
        uint8_t selector = data[at];
        uint32_t time = uint32_t(data[at + 1]) << 24 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 8 | data[at + 4];
        uint32_t length = uint32_t(data[at + 5]) << 8 | data[at + 6];
        at += 7;
        if (length > size - at)
            length = uint32_t(size - at);
        if (selector == 0xFF) {
            analyzer.Rebase();
            continue;
        }
        if (selector == 0xFE) {
            // A queue that falls far behind is also given the deepest trims.
            uint32_t counts[2];
            sink.queue.TrimTo(0, counts);
            continue;
        }
        auto packet = std::make_unique<PPacket>();
        packet->header.typeId = kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];
        packet->header.timestamp = time;
        packet->payload.Write(data + at, length);
        packet->header.length = length;
        at += length;
        analyzer.Analyze(*packet);
    }
    PPacket out;
    if (analyzer.MakeMetaDataPacket(out) == 0 && out.header.length != out.payload.GetSize())
        std::abort();
    if (const PPacket* header = analyzer.GetVideoHeader())
        if ((header->header.flags & PF_VIDEO_SEQ_HEADER) == 0)
            std::abort();
    if (const PPacket* header = analyzer.GetAudioHeader())
        if ((header->header.flags & PF_AUDIO_SEQ_HEADER) == 0)
            std::abort();
    return 0;
}
