// Chunk-stream parser fuzz target: a byte stream in, messages out. The first byte picks how the input is
// split into receives. Every message that comes out is decoded the way a connection would (control
// messages, commands; a Set Chunk Size is applied), then written again through MsgQueue and parsed a
// second time, which must give the same messages back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "rtmp/PacketParser.h"

using namespace RTMP;

namespace {

struct Message {
    PacketHeader header;
    std::vector<uint8_t> payload;
};

class Assembler : public IChunkHandler {
public:
    explicit Assembler(PacketParser* parser) : m_parser(parser) {}

    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        if (header.chunkLength != data.length || (data.length > 0 && data.data == nullptr))
            std::abort();
        std::vector<uint8_t>& partial = m_partials[header.chunkStreamId];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            partial.clear();
        partial.insert(partial.end(), data.data, data.data + data.length);
        if (partial.size() > header.length)
            std::abort();  // the parser handed more than the message holds
        if (header.pieceKind != PIECE_LAST && header.pieceKind != PIECE_WHOLE)
            return;
        if (partial.size() != header.length)
            std::abort();
        messages.push_back(Message{header, partial});
        partial.clear();
        if (m_parser)
            Dispatch(messages.back());
    }

    std::vector<Message> messages;

private:
    void Dispatch(const Message& message) {
        PPacket packet;
        packet.header = message.header;
        if (!message.payload.empty())
            packet.payload.Write(message.payload.data(), uint32_t(message.payload.size()));
        switch (message.header.typeId) {
        case MSG_CHUNK_SIZE: {
            MCtrlChunkSize size;
            if (size.Decode(packet)) {
                try {
                    m_parser->SetChunkSize(size.m_nChunkSize);
                } catch (const NW::NWException&) {
                }
            }
            break;
        }
        case MSG_CHUNK_ABORT: {
            MCtrlChunkAbort abort;
            if (abort.Decode(packet))
                m_parser->AbortChunkStream(abort.m_nChunkStreamId);
            break;
        }
        case MSG_USER_CTRL: {
            MCtrlUserCtrl ctrl;
            ctrl.Decode(packet);
            break;
        }
        case MSG_BANDWIDTH: {
            MCtrlSetBandWidth bandwidth;
            bandwidth.Decode(packet);
            break;
        }
        case MSG_COMMAND:
        case MSG_COMMAND_AMF3: {
            MCommand* command = new MCommand;
            try {
                if (command->Decode(packet)) {
                    command->GetTransactionId();
                    command->GetCommandObjectProperty("app");
                    PPacket out;
                    EncodeCommand(out, *command);
                }
            } catch (int) {
            }
            delete command;
            break;
        }
        default:
            break;
        }
    }

    PacketParser* m_parser;
    std::map<uint32_t, std::vector<uint8_t>> m_partials;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t split = data[0];
    data += 1;
    size -= 1;

    PacketParser parser;
    Assembler first(&parser);
    parser.SetHandler(&first);
    try {
        size_t pos = 0;
        uint32_t step = split | 1;
        while (pos < size) {
            const size_t n = split == 0 ? size - pos : std::min<size_t>(size - pos, step);
            parser.GetInputBuffer().Write(data + pos, uint32_t(n));
            parser.Parse();
            pos += n;
            step = step * 5 % 251 + 1;
        }
    } catch (const NW::NWException&) {
    }
    if (parser.GetPendingBytes() > kMaxReassemblyBytes)
        std::abort();

    // Write what came out again and parse it back: the same messages, in order.
    MsgQueue queue;
    queue.SetChunkSize(split + 1);
    NW::NWBuffer wire;
    for (const Message& message : first.messages) {
        PacketHeader header = message.header;
        header.flags = 0;
        NW::NWBuffer payload;
        if (!message.payload.empty())
            payload.Write(message.payload.data(), uint32_t(message.payload.size()));
        queue.WriteMessage(wire, header, payload);
    }
    PacketParser again;
    again.SetChunkSize(split + 1);
    Assembler second(nullptr);
    again.SetHandler(&second);
    again.GetInputBuffer().Assign(wire);
    again.Parse();
    if (second.messages.size() != first.messages.size())
        std::abort();
    for (size_t i = 0; i < first.messages.size(); ++i) {
        const PacketHeader& a = first.messages[i].header;
        const PacketHeader& b = second.messages[i].header;
        if (a.chunkStreamId != b.chunkStreamId || a.timestamp != b.timestamp || a.typeId != b.typeId ||
            a.streamId != b.streamId || first.messages[i].payload != second.messages[i].payload)
            std::abort();
    }
    return 0;
}
