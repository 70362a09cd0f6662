#pragma once
// The client side of an RTMP connection built from the protocol classes, for tests that talk to our own
// server-side code: the handshake (plain, digest or encrypted), chunking of outgoing messages and
// parsing of what comes back into whole messages. It produces and consumes bytes; the test carries them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtmpmsg/AMF.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "conn/NetConnCore.h"
#include "rtmpmsg/Packet.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

namespace qvxtest {

inline std::vector<uint8_t> BufferBytes(const NW::NWBuffer& buffer) {
    NW::NWBuffer copy(buffer);
    std::vector<uint8_t> out(copy.GetReadable());
    copy.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// A received message, decoded where it is a command.
struct PeerMessage {
    RTMP::PacketHeader header;
    std::vector<uint8_t> payload;
    std::string name;        // command name
    double transactionId = 0;
    AMF::AMFVarPtr info;  // argument 3 of a command
    std::string InfoString(const char* key) const {
        AMF::AMFTable* table = AMF::AsTable(info);
        if (!table)
            return "";
        AMF::AMFString* text = AMF::AsString(table->GetMember(key));
        return text ? text->c_str() : "";
    }
    double InfoNumber() const {
        AMF::AMFNumber* n = AMF::AsNumber(info);
        return n ? n->GetDouble() : -12345;
    }
    uint32_t U32(size_t at) const {
        return payload.size() >= at + 4 ? uint32_t(payload[at]) << 24 | uint32_t(payload[at + 1]) << 16 |
                                              uint32_t(payload[at + 2]) << 8 | payload[at + 3]
                                        : 0xFFFFFFFF;
    }
};

class RtmpPeer : public RTMP::IChunkHandler {
public:
    explicit RtmpPeer(bool encrypted = false) {
        m_handshake.SetEncrypted(encrypted);
        m_parser.SetHandler(this);
    }

    // C0 and C1.
    std::vector<uint8_t> Hello() {
        NW::NWBuffer b;
        EXPECT_EQ(m_handshake.MakeC0C1(b), 0);
        return BufferBytes(b);
    }
    // S0, S1 and S2 in; C2 out.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& s0s1s2) {
        NW::NWBuffer b;
        b.Write(s0s1s2.data(), uint32_t(s0s1s2.size()));
        EXPECT_EQ(m_handshake.ParseS0(b), 0);
        EXPECT_EQ(m_handshake.MakeC2FromS1S2(b), 0);
        return BufferBytes(b);
    }

    // One message as chunk bytes (encrypted when the session is).
    std::vector<uint8_t> Message(RTMP::PacketHeader header, const std::vector<uint8_t>& payload) {
        NW::NWBuffer p, out;
        p.Write(payload.data(), uint32_t(payload.size()));
        m_queue.WriteMessage(out, header, p);
        return Seal(out);
    }
    std::vector<uint8_t> Encode(RTMP::MBase& message, std::vector<uint8_t>* payloadOut = nullptr) {
        RTMP::PPacket packet;
        EXPECT_TRUE(message.Encode(packet));
        std::vector<uint8_t> payload = BufferBytes(packet.payload);
        if (payloadOut)
            *payloadOut = payload;
        return Message(packet.header, payload);
    }
    // A command: name, transaction id, command object (null when empty) and more arguments.
    static RTMP::MCommand* NewCommand(const char* name, double tid, uint32_t csid = 3, uint32_t streamId = 0) {
        auto* c = new RTMP::MCommand(csid, 0, streamId);
        c->SetName(name);
        c->SetTransactionId(uint32_t(tid));
        return c;
    }
    std::vector<uint8_t> Connect(const char* app = "live", uint32_t tid = 1) {
        RTMP::MCommand* c = NewCommand("connect", tid);
        c->SetCommandString("app", app);
        c->SetCommandString("tcUrl", (std::string("rtmp://127.0.0.1/") + app).c_str());
        c->SetCommandNumber("objectEncoding", 0);
        std::vector<uint8_t> out = Encode(*c);
        delete c;
        return out;
    }
    std::vector<uint8_t> Call(const char* name, double tid, const AMF::AMFVarPtr& arg3 = AMF::AMFVarPtr(),
                              uint32_t csid = 3) {
        RTMP::MCommand* c = NewCommand(name, tid, csid);
        if (arg3)
            c->AddArgument(arg3);
        std::vector<uint8_t> out = Encode(*c);
        delete c;
        return out;
    }
    // A play of name alone on a stream: live when published, else the file.
    std::vector<uint8_t> Play(const char* name, uint32_t streamId = 1) {
        RTMP::MCommand* c = NewCommand("play", 0, 8, streamId);
        c->AddArgument(AMF::NewAMFString(name));
        std::vector<uint8_t> out = Encode(*c);
        delete c;
        return out;
    }
    void SetChunkSize(uint32_t size) { m_queue.SetChunkSize(size); }

    std::vector<uint8_t> Seal(NW::NWBuffer& out) {
        EXPECT_EQ(m_handshake.EncryptOut(out), 0);
        return BufferBytes(out);
    }

    // Server bytes after the handshake in; whole messages appended to Received().
    void Take(const std::vector<uint8_t>& bytes) {
        NW::NWBuffer& in = m_parser.GetInputBuffer();
        const uint32_t old = in.GetReadable();
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.Skip(old);
        EXPECT_EQ(m_handshake.DecryptIn(in), 0);
        in.Back(old);
        m_parser.Parse();
    }
    std::vector<PeerMessage>& Received() { return m_received; }
    RTMP::Handshake& GetHandshake() { return m_handshake; }

    void OnChunk(const RTMP::PacketHeader& header, const RTMP::ChunkData& data) override {
        RTMP::PPacket* p = m_assembly.Add(header, data);
        if (!p)
            return;
        PeerMessage m;
        m.header = p->header;
        m.payload = BufferBytes(p->payload);
        const uint32_t type = p->header.typeId & 0xFF;
        if (type == RTMP::MSG_CHUNK_SIZE && m.payload.size() >= 4)
            m_parser.SetChunkSize(m.U32(0));
        if (type == RTMP::MSG_COMMAND || type == RTMP::MSG_COMMAND_AMF3) {
            RTMP::MCommand c;
            if (c.Decode(*p)) {
                m.name = c.GetName();
                if (AMF::AMFNumber* n = AMF::AsNumber(c.RefArgument(1)))
                    m.transactionId = n->GetDouble();
                m.info = c.RefArgument3();
            }
        }
        m_received.push_back(m);
        m_assembly.Reset(header.chunkStreamId);
    }

private:
    RTMP::Handshake m_handshake;
    RTMP::MsgQueue m_queue;
    RTMP::PacketParser m_parser;
    RTMP::ChunkAssembler m_assembly;
    std::vector<PeerMessage> m_received;
};

}  // namespace qvxtest
