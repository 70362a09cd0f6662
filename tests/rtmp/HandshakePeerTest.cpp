// The handshake and the connect reader against real clients: a one-connection server made of Handshake,
// PacketParser and RTMPUrl on plain blocking sockets takes ffmpeg publishing (digest form) and rtmpdump
// over rtmp:// and rtmpe:// (encrypted form). Each test answers the connect and waits for the client's
// next command, so the client has read our encrypted bytes too. Every peer is killed by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NW/NWStream.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"
#include "rtmp/RTMPUrl.h"

extern char** environ;

using namespace RTMP;

namespace {

using Clock = std::chrono::steady_clock;
// The whole exchange with one peer, start to its second command, ends within this; then the peer is killed.
constexpr std::chrono::seconds kPeerTimeout(10);

// A peer process, started with its output in a log file and killed by its pid at the end.
class PeerProcess {
public:
    ~PeerProcess() {
        Stop();
        if (!m_log.empty())
            unlink(m_log.c_str());
    }

    bool Start(const std::vector<std::string>& args, const std::string& logPath) {
        m_log = logPath;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string Log() const {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;
    std::string m_log;
};

struct Message {
    PacketHeader header;
    std::vector<uint8_t> payload;
};

// Collects whole messages from the parser; a Set Chunk Size applies to the very next chunk.
class Assembler : public IChunkHandler {
public:
    explicit Assembler(PacketParser& parser) : m_parser(parser) { m_parser.SetHandler(this); }

    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        std::vector<uint8_t>& partial = m_partial[header.chunkStreamId];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            partial.clear();
        partial.insert(partial.end(), data.data, data.data + data.length);
        if (header.pieceKind != PIECE_LAST && header.pieceKind != PIECE_WHOLE)
            return;
        Message message{header, std::move(partial)};
        partial.clear();
        if (message.header.typeId == MSG_CHUNK_SIZE && message.payload.size() >= 4) {
            const uint8_t* p = message.payload.data();
            m_parser.SetChunkSize((uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) &
                                  0x7FFFFFFF);
        }
        ready.push_back(std::move(message));
    }

    std::vector<Message> ready;

private:
    PacketParser& m_parser;
    std::map<uint32_t, std::vector<uint8_t>> m_partial;
};

struct Command {
    std::string name;
    double transaction = -1;
    AMF::AMFVarPtr object;
};

// Name, transaction id and command object of an AMF0 command message.
bool DecodeCommand(const Message& message, Command& command) {
    if (message.header.typeId != MSG_COMMAND && message.header.typeId != MSG_COMMAND_AMF3)
        return false;
    NW::NWBuffer payload;
    payload.Write(message.payload.data(), uint32_t(message.payload.size()));
    if (message.header.typeId == MSG_COMMAND_AMF3)
        payload.Skip(1);
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBIStream in(&payload);
    in.SetContext(&ctx);
    try {
        // Keep the decoded values alive while their typed views are used.
        AMF::AMFVarPtr nameVar = AMF::Decode(in);
        AMF::AMFVarPtr transactionVar = AMF::Decode(in);
        AMF::AMFString* name = AMF::AsString(nameVar);
        AMF::AMFNumber* transaction = AMF::AsNumber(transactionVar);
        if (name == nullptr || transaction == nullptr)
            return false;
        command.name.assign(name->c_str(), name->length());
        command.transaction = transaction->GetDouble();
        if (in.Available())
            command.object = AMF::Decode(in);
    } catch (int) {
        return false;
    }
    return true;
}

std::string StringMember(const AMF::AMFVarPtr& object, const char* name) {
    AMF::AMF0Object* table = AMF::AsObject(object);
    AMF::AMFString* text = table ? AMF::AsString(table->GetMember(name)) : nullptr;
    return text ? std::string(text->c_str(), text->length()) : std::string();
}

// One accepted connection, driven by the handshake and the parser with blocking reads and a deadline.
class PeerServer {
public:
    PeerServer() : m_assembler(m_parser) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 1);
        socklen_t length = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_deadline = Clock::now() + kPeerTimeout;
    }
    ~PeerServer() {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }

    int Port() const { return m_port; }
    Handshake& GetHandshake() { return m_handshake; }
    uint8_t GetC0() const { return m_c0; }

    bool Accept() {
        if (!Wait(m_listen))
            return false;
        m_conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return m_conn >= 0;
    }

    // C0 and C1 in, S0 S1 S2 out, C2 in: the server side as a connection drives it.
    bool ServerHandshake() {
        NW::NWBuffer buffer;
        if (!ReadInto(buffer, 1))
            return false;
        m_c0 = *buffer.GetReadPtr();
        if (m_handshake.ParseC0(buffer) != 0)
            return false;
        buffer.Clear();
        if (!ReadInto(buffer, Handshake::kBlockSize) || m_handshake.MakeS0S1S2(buffer) != 0)
            return false;
        if (!Send(buffer))
            return false;
        buffer.Clear();
        return ReadInto(buffer, Handshake::kBlockSize) && m_handshake.VerifyC2(buffer) == 0;
    }

    // Reads, decrypts and parses until a command arrives; other messages are dropped.
    bool NextCommand(Command& command) {
        for (;;) {
            while (!m_assembler.ready.empty()) {
                Message message = std::move(m_assembler.ready.front());
                m_assembler.ready.erase(m_assembler.ready.begin());
                if (DecodeCommand(message, command)) {
                    m_lastCommandStream = message.header.chunkStreamId;
                    return true;
                }
            }
            NW::NWBuffer fresh;
            if (!ReadSome(fresh) || m_handshake.DecryptIn(fresh) != 0)
                return false;
            std::vector<uint8_t> bytes(fresh.GetReadable());
            fresh.Read(bytes.data(), uint32_t(bytes.size()));
            m_parser.GetInputBuffer().Write(bytes.data(), uint32_t(bytes.size()));
            m_parser.Parse();
        }
    }

    // The accepting "_result" of the connect, chunked and encrypted as a connection sends it.
    bool ReplyConnect() {
        MRConnect reply(MRConnect::KIND_SUCCESS, m_lastCommandStream, 0);
        reply.SetTransactionId(1);
        PPacket packet;
        if (!reply.Encode(packet))
            return false;
        NW::NWBuffer out;
        m_queue.WriteMessage(out, packet.header, packet.payload);
        return m_handshake.EncryptOut(out) == 0 && Send(out);
    }

private:
    int RemainingMs() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        return left > 0 ? int(left) : 0;
    }
    bool Wait(int fd) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, RemainingMs()) == 1;
    }
    bool ReadInto(NW::NWBuffer& buffer, uint32_t count) {
        uint8_t bytes[4096];
        while (count) {
            if (!Wait(m_conn))
                return false;
            ssize_t n = recv(m_conn, bytes, count < sizeof(bytes) ? count : sizeof(bytes), 0);
            if (n <= 0)
                return false;
            buffer.Write(bytes, uint32_t(n));
            count -= uint32_t(n);
        }
        return true;
    }
    bool ReadSome(NW::NWBuffer& buffer) {
        uint8_t bytes[16384];
        if (!Wait(m_conn))
            return false;
        ssize_t n = recv(m_conn, bytes, sizeof(bytes), 0);
        if (n <= 0)
            return false;
        buffer.Write(bytes, uint32_t(n));
        return true;
    }
    bool Send(NW::NWBuffer& buffer) {
        std::vector<uint8_t> bytes(buffer.GetReadable());
        buffer.Peek(bytes.data(), uint32_t(bytes.size()));
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(m_conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    uint8_t m_c0 = 0;
    uint32_t m_lastCommandStream = 3;
    Clock::time_point m_deadline;
    Handshake m_handshake;
    PacketParser m_parser;
    Assembler m_assembler;
    MsgQueue m_queue;
};

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// The client's commands after the handshake: the connect, then (after our reply) its next command.
struct Session {
    Command connect;
    Command next;
    RTMPUrl url;
    bool urlRead = false;
};

void Serve(PeerServer& server, PeerProcess& peer, Session& session) {
    ASSERT_TRUE(server.Accept()) << peer.Log();
    ASSERT_TRUE(server.ServerHandshake()) << peer.Log();
    ASSERT_TRUE(server.NextCommand(session.connect)) << peer.Log();
    ASSERT_EQ(session.connect.name, "connect");
    EXPECT_EQ(session.connect.transaction, 1.0);
    session.urlRead = session.url.ReadConnectObject(session.connect.object);
    ASSERT_TRUE(session.urlRead);
    ASSERT_TRUE(server.ReplyConnect());
    // Whatever the client says next was sent after it read (and so decrypted) the reply.
    ASSERT_TRUE(server.NextCommand(session.next)) << peer.Log();
}

std::string LogPath(const char* name) { return std::string("/tmp/qvx-hs-peer-") + name + "-" + std::to_string(getpid()) + ".log"; }

}  // namespace

TEST(HandshakePeer, FfmpegPublishesWithTheDigestForm) {
    if (!Executable("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    PeerServer server;
    std::string port = std::to_string(server.Port());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-re", "-f", "lavfi",
                            "-i", "testsrc=size=64x48:rate=10", "-t", "60", "-c:v", "flv1", "-f", "flv",
                            "rtmp://127.0.0.1:" + port + "/live/hs"},
                           LogPath("ffmpeg")));
    Session session;
    ASSERT_NO_FATAL_FAILURE(Serve(server, peer, session));
    peer.Stop();

    EXPECT_EQ(server.GetC0(), 3);
    EXPECT_TRUE(server.GetHandshake().HasDigest());
    EXPECT_FALSE(server.GetHandshake().IsEncrypted());
    EXPECT_STREQ(session.url.GetApp(), "live");
    EXPECT_EQ(std::string(session.url.GetTcUrl()), "rtmp://127.0.0.1:" + port + "/live");
    EXPECT_EQ(std::string(session.url.GetFlashVer()).rfind("FMLE/3.0", 0), 0u) << session.url.GetFlashVer();
    EXPECT_EQ(StringMember(session.connect.object, "type"), "nonprivate");
    // A publisher answers a successful connect with releaseStream/FCPublish/createStream.
    EXPECT_TRUE(session.next.name == "releaseStream" || session.next.name == "FCPublish" ||
                session.next.name == "createStream")
        << session.next.name;
}

TEST(HandshakePeer, RtmpdumpPlaysOverRtmp) {
    if (!Executable("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    PeerServer server;
    std::string port = std::to_string(server.Port());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/rtmpdump", "-r", "rtmp://127.0.0.1:" + port + "/vod/clip", "-o", "/dev/null",
                            "-m", "30", "--verbose"},
                           LogPath("rtmpdump")));
    Session session;
    ASSERT_NO_FATAL_FAILURE(Serve(server, peer, session));
    peer.Stop();

    // librtmp signs its blocks only for rtmpe or SWF verification: this is the plain form.
    EXPECT_EQ(server.GetC0(), 3);
    EXPECT_FALSE(server.GetHandshake().HasDigest());
    EXPECT_FALSE(server.GetHandshake().IsEncrypted());
    EXPECT_STREQ(session.url.GetApp(), "vod");
    EXPECT_EQ(std::string(session.url.GetTcUrl()), "rtmp://127.0.0.1:" + port + "/vod");
    EXPECT_EQ(session.next.name, "createStream");
}

TEST(HandshakePeer, RtmpdumpPlaysOverRtmpeWithRC4BothWays) {
    if (!Executable("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    PeerServer server;
    std::string port = std::to_string(server.Port());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/rtmpdump", "-r", "rtmpe://127.0.0.1:" + port + "/vod/clip", "-o",
                            "/dev/null", "-m", "30", "--verbose"},
                           LogPath("rtmpdump-e")));
    Session session;
    ASSERT_NO_FATAL_FAILURE(Serve(server, peer, session));
    peer.Stop();

    EXPECT_EQ(server.GetC0(), 6);
    EXPECT_TRUE(server.GetHandshake().IsEncrypted());
    EXPECT_TRUE(server.GetHandshake().HasDigest());
    EXPECT_TRUE(server.GetHandshake().HasKeys());
    // The connect decrypted into sense (client to server); the createStream after our encrypted reply
    // shows the client decrypted that (server to client).
    EXPECT_STREQ(session.url.GetApp(), "vod");
    EXPECT_EQ(std::string(session.url.GetTcUrl()), "rtmpe://127.0.0.1:" + port + "/vod");
    EXPECT_EQ(session.next.name, "createStream");
}
