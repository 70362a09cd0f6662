// Chunk-stream parser fuzz target: a byte stream in, messages out. The first byte picks how the input is
// split into receives. Every message that comes out is decoded the way a connection would (control
// messages, commands; a Set Chunk Size is applied), then written again through MsgQueue and parsed a
// second time, which must give the same messages back. Every control message and command that decodes is
// encoded again and decoded from its own bytes, which must give the same fields (and, for commands, the
// same bytes once more).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

using namespace RTMP;

namespace {

struct Message {
    PacketHeader header;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> Bytes(const NW::NWBuffer& buffer) {
    std::vector<uint8_t> out(buffer.GetReadable());
    if (!out.empty())
        buffer.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// The fields a control message carries, for comparing a decode with the decode of its re-encoding.
std::vector<uint32_t> Fields(MBase& message) {
    if (auto* m = dynamic_cast<MCtrlChunkSize*>(&message))
        return {m->m_nChunkSize};
    if (auto* m = dynamic_cast<MCtrlChunkAbort*>(&message))
        return {m->m_nChunkStreamId};
    if (auto* m = dynamic_cast<MCtrlAckWndSize*>(&message))
        return {m->m_nSequenceNumber};
    if (auto* m = dynamic_cast<MCtrlSetWndSize*>(&message))
        return {m->m_nWindowSize};
    if (auto* m = dynamic_cast<MCtrlSetBandWidth*>(&message))
        return {m->m_nWindowSize, m->m_nLimitType};
    if (auto* m = dynamic_cast<MCtrlUserCtrl*>(&message))
        return {m->m_nEventType, m->m_nEventData, m->m_nEventType == CTRL_SET_BUFFER_LENGTH ? m->m_nBufferLength : 0};
    std::abort();
}

// Decodes a control message; when it decodes, its encoding must decode to the same fields, the decode
// must not have moved the read position, and the encoding must match the payload's first bytes.
template <class T>
bool DecodeControl(PPacket& packet, T& message) {
    const uint32_t position = packet.payload.GetReadPos();
    const bool decoded = message.Decode(packet);
    if (packet.payload.GetReadPos() != position)
        std::abort();
    if (!decoded)
        return false;
    PPacket encoded;
    if (!message.Encode(encoded) || encoded.header.length != encoded.payload.GetReadable() ||
        encoded.header.typeId != packet.header.typeId)
        std::abort();
    T again;
    if (!again.Decode(encoded) || Fields(again) != Fields(message))
        std::abort();
    const std::vector<uint8_t> original = Bytes(packet.payload), written = Bytes(encoded.payload);
    // A user control may leave out its data (it reads as 0); everything else is written as it came.
    const bool shortUserControl = packet.header.typeId == MSG_USER_CTRL && original.size() < written.size();
    if (!shortUserControl && (original.size() < written.size() ||
                              !std::equal(written.begin(), written.end(), original.begin())))
        std::abort();
    return true;
}

// A command that decoded: its encoding decodes to the same name, id, transaction id and argument count,
// and encodes to the same bytes again.
void RecodeCommand(MCommand& command) {
    PPacket first;
    EncodeCommand(first, command);
    MCommand again;
    try {
        if (!again.Decode(first))
            std::abort();
    } catch (int) {
        std::abort();  // our own bytes must read back
    }
    if (again.ArgumentCount() != command.ArgumentCount() || again.GetCommandId() != command.GetCommandId() ||
        again.GetTransactionId() != command.GetTransactionId() ||
        std::string(again.GetName()) != std::string(command.GetName()))
        std::abort();
    PPacket second;
    EncodeCommand(second, again);
    if (Bytes(second.payload) != Bytes(first.payload))
        std::abort();
}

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
            if (DecodeControl(packet, size)) {
                try {
                    m_parser->SetChunkSize(size.m_nChunkSize);
                } catch (const NW::NWException&) {
                }
            }
            break;
        }
        case MSG_CHUNK_ABORT: {
            MCtrlChunkAbort abort;
            if (DecodeControl(packet, abort))
                m_parser->AbortChunkStream(abort.m_nChunkStreamId);
            break;
        }
        case MSG_ACK: {
            MCtrlAckWndSize ack;
            DecodeControl(packet, ack);
            break;
        }
        case MSG_USER_CTRL: {
            MCtrlUserCtrl ctrl;
            DecodeControl(packet, ctrl);
            break;
        }
        case MSG_WINDOW_SIZE: {
            MCtrlSetWndSize window;
            DecodeControl(packet, window);
            break;
        }
        case MSG_BANDWIDTH: {
            MCtrlSetBandWidth bandwidth;
            DecodeControl(packet, bandwidth);
            break;
        }
        case MSG_COMMAND:
        case MSG_COMMAND_AMF3: {
            MCommand* command = new MCommand;
            bool decoded = false;
            try {
                decoded = command->Decode(packet);
            } catch (int) {
            }
            if (decoded) {
                command->GetCommandObjectProperty("app");
                RecodeCommand(*command);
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
