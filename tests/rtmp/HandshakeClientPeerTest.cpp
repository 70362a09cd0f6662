// The client side of the handshake against a real server: nginx with its RTMP module. Our client sends
// C0/C1 in the plain and in the digest form, answers S1/S2, then sends a connect through MsgQueue and
// reads the chunk stream back with PacketParser until nginx's "_result" arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/NginxRtmp.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "rtmp/HandshakeKeys.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

using namespace RTMP;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::chrono::seconds kTimeout(10);

Bytes Contents(const NW::NWBuffer& buffer) {
    Bytes out(buffer.GetReadable());
    if (!out.empty())
        buffer.Peek(out.data(), uint32_t(out.size()));
    return out;
}

struct Message {
    PacketHeader header;
    Bytes payload;
};

// A blocking loopback client socket with deadlines, and the receive side of a connection: whole
// messages out of the parser, with the server's Set Chunk Size applied as a connection applies it.
class Client : public IChunkHandler {
public:
    Client() { m_parser.SetHandler(this); }
    ~Client() override {
        if (m_fd >= 0)
            close(m_fd);
    }

    bool Connect(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    bool Send(NW::NWBuffer& buffer) {
        const Bytes bytes = Contents(buffer);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Exactly n bytes into the buffer.
    bool Receive(NW::NWBuffer& buffer, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        uint8_t chunk[4096];
        while (n > 0) {
            if (!Wait(deadline))
                return false;
            const ssize_t got = recv(m_fd, chunk, std::min(n, sizeof(chunk)), 0);
            if (got <= 0)
                return false;
            buffer.Write(chunk, uint32_t(got));
            n -= size_t(got);
        }
        return true;
    }

    // Sends every item the queue holds, as a connection's send pump does.
    bool Flush(MsgQueue& queue) {
        while (MsgItem* raw = queue.PopItem()) {
            std::unique_ptr<MsgItem> item(raw);
            if (item->IsNotifier()) {
                item->m_notifier->Notify();
                continue;
            }
            if (!Send(*item->m_buffer))
                return false;
        }
        return true;
    }

    // The next whole message from the server.
    bool Next(Message& message) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (m_ready.empty()) {
            if (!Wait(deadline))
                return false;
            uint8_t chunk[4096];
            const ssize_t got = recv(m_fd, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return false;
            m_parser.GetInputBuffer().Write(chunk, uint32_t(got));
            m_parser.Parse();
        }
        message = std::move(m_ready.front());
        m_ready.erase(m_ready.begin());
        return true;
    }

    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        Bytes& partial = m_partials[header.chunkStreamId];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            partial.clear();
        partial.insert(partial.end(), data.data, data.data + data.length);
        if (header.pieceKind != PIECE_LAST && header.pieceKind != PIECE_WHOLE)
            return;
        Message message{header, std::move(partial)};
        partial.clear();
        if (message.header.typeId == MSG_CHUNK_SIZE) {
            PPacket packet;
            packet.header = message.header;
            packet.payload.Write(message.payload.data(), uint32_t(message.payload.size()));
            MCtrlChunkSize size;
            if (size.Decode(packet))
                m_parser.SetChunkSize(size.m_nChunkSize);
        }
        m_ready.push_back(std::move(message));
    }

private:
    bool Wait(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, int(left.count())) == 1;
    }

    int m_fd = -1;
    PacketParser m_parser;
    std::map<uint32_t, Bytes> m_partials;
    std::vector<Message> m_ready;
};

std::string Text(const AMF::AMFVarPtr& value) {
    AMF::AMFString* text = AMF::AsString(value);
    return text ? std::string(text->c_str(), text->length()) : std::string();
}

class HandshakeClientPeerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!NginxRtmp::Available())
            GTEST_SKIP() << "nginx and libnginx-mod-rtmp are installed by ./test.sh";
        ASSERT_TRUE(m_nginx.Start()) << m_nginx.Log();
    }

    NginxRtmp m_nginx;
};

}  // namespace

// Plain (false) and digest (true) handshakes, then a connect answered with NetConnection.Connect.Success.
TEST_P(HandshakeClientPeerTest, ConnectsToNginx) {
    const bool digest = GetParam();
    Client client;
    ASSERT_TRUE(client.Connect(m_nginx.Port()));

    Handshake handshake;
    handshake.SetDigest(digest);
    NW::NWBuffer buffer;
    ASSERT_EQ(handshake.MakeC0C1(buffer), 0);
    const Bytes c0c1 = Contents(buffer);
    const Bytes c1(c0c1.begin() + 1, c0c1.end());
    ASSERT_TRUE(client.Send(buffer));
    buffer.Clear();
    ASSERT_TRUE(client.Receive(buffer, 1 + 2 * Handshake::kBlockSize)) << m_nginx.Log();
    ASSERT_EQ(handshake.ParseS0(buffer), 0);
    const Bytes s1s2 = Contents(buffer);
    ASSERT_EQ(handshake.MakeC2FromS1S2(buffer), 0) << m_nginx.Log();
    // The server answered in the form we asked for: a signed S1 for a signed C1, our C1 echoed for a
    // plain one.
    EXPECT_EQ(handshake.HasDigest(), digest);
    if (!digest) {
        EXPECT_TRUE(std::equal(c1.begin(), c1.end(), s1s2.begin() + Handshake::kBlockSize));
    } else {
        // S2 is signed over the digest nginx found in our C1, so it verified our signature.
        uint8_t expected[Handshake::kDigestSize];
        const uint8_t* s2 = s1s2.data() + Handshake::kBlockSize;
        Handshake::ReplySignature(s2, c1.data() + handshake.GetDigestOffset(), kHandshakeServerKey,
                                  sizeof(kHandshakeServerKey), expected);
        EXPECT_EQ(std::memcmp(expected, s2 + Handshake::kBlockSize - Handshake::kDigestSize, sizeof(expected)), 0);
    }
    ASSERT_EQ(buffer.GetReadable(), Handshake::kBlockSize);
    ASSERT_TRUE(client.Send(buffer));

    // connect, through the send queue as a connection sends it.
    MsgQueue queue;
    MCommand connect(3);
    connect.SetName("connect");
    connect.SetTransactionId(1);
    const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(m_nginx.Port()) + "/live";
    connect.SetCommandString("app", "live");
    connect.SetCommandString("flashVer", "LNX 9,0,124,2");
    connect.SetCommandString("tcUrl", tcUrl.c_str());
    connect.SetCommandBool("fpad", false);
    connect.SetCommandNumber("capabilities", 15);
    connect.SetCommandNumber("audioCodecs", 3191);
    connect.SetCommandNumber("videoCodecs", 252);
    connect.SetCommandNumber("videoFunction", 1);
    connect.SetCommandNumber("objectEncoding", 0);
    // Without an information argument: the command ends with the command object.
    ASSERT_EQ(connect.ArgumentCount(), 3u);
    PPacket packet;
    EncodeCommand(packet, connect);
    queue.Append(packet.header, packet.payload);
    ASSERT_TRUE(client.Flush(queue));

    std::string code, level;
    uint32_t transaction = 0;
    bool sawChunkSize = false;
    Message message;
    while (code.empty() && client.Next(message)) {
        sawChunkSize |= message.header.typeId == MSG_CHUNK_SIZE;
        if (message.header.typeId != MSG_COMMAND)
            continue;
        PPacket reply;
        reply.header = message.header;
        reply.payload.Write(message.payload.data(), uint32_t(message.payload.size()));
        MCommand result;
        ASSERT_TRUE(result.Decode(reply));
        if (result.GetCommandId() != CMD_RESULT)
            continue;
        transaction = result.GetTransactionId();
        code = Text(result.GetInfoObjectProperty("code"));
        level = Text(result.GetInfoObjectProperty("level"));
    }
    EXPECT_EQ(code, "NetConnection.Connect.Success") << m_nginx.Log();
    EXPECT_EQ(level, "status");
    EXPECT_EQ(transaction, 1u);
    EXPECT_TRUE(sawChunkSize);  // the 4096-byte chunks of the reply were read at the size nginx set
}

INSTANTIATE_TEST_SUITE_P(Forms, HandshakeClientPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Digest" : "Plain"; });
