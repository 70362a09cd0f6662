// The outgoing connection. Hand-driven tests join it to our own incoming connection in memory (each
// side's sends fed to the other), so handshakes, connect, requests and stream traffic run step by step;
// the runtime tests use the connector front over loopback against our own server, closed and silent
// ports, and nginx with its RTMP module fed by ffmpeg.
#include "conn/NetConnOut.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWRuntime.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "conn/NetConn.h"
#include "conn/NetStreamOut.h"
#include "conn/RTMPConnector.h"
#include "support/FakeStream.h"
#include "support/FlvFixture.h"
#include "support/HeldNames.h"
#include "support/NginxRtmp.h"
#include "support/PeerProcess.h"
#include "support/RtmpPeer.h"
#include "support/TaskTestUtil.h"

using namespace RTMP;
using qvxtest::PeerMessage;
using qvxtest::RtmpPeer;

extern char** environ;

namespace {

struct Sink : INetConnByteSink {
    std::vector<uint8_t> bytes;
    void OnBytes(const NW::NWBuffer& b) override {
        std::vector<uint8_t> more = qvxtest::BufferBytes(b);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    std::vector<uint8_t> Take() {
        std::vector<uint8_t> out;
        out.swap(bytes);
        return out;
    }
};

// What the client's owner heard.
struct ClientLog : NetConnHandler {
    std::mutex lock;
    std::vector<PeerMessage> commands;  // name, transaction id, info argument
    std::vector<uint32_t> connectStatuses;
    std::vector<uint32_t> closeReasons;
    std::vector<uint32_t> streamCloses;
    std::vector<uint32_t> streamCloseReasons;
    std::vector<std::string> requests;  // "name=result"
    std::vector<std::string> errors;
    std::condition_variable changed;  // notified, under lock, whenever a command comes
    uint32_t answer = NetConnOut::CONNECT_RETRY;
    qvxtest::Counter closed, commandCount, requestCount, connectDone, streamClosed;

    void OnCommand(MCommand* c, NetConnCore*) override {
        PeerMessage m;
        m.name = c->GetName();
        m.transactionId = c->GetTransactionId();
        m.info = c->RefArgument3();
        m.header.streamId = c->m_streamId;
        {
            std::lock_guard<std::mutex> g(lock);
            commands.push_back(m);
            changed.notify_all();
        }
        delete c;
        commandCount.Add();
    }
    uint32_t OnConnectDone(uint32_t status, NetConnCore*) override {
        {
            std::lock_guard<std::mutex> g(lock);
            connectStatuses.push_back(status);
        }
        connectDone.Add();
        return answer;
    }
    void OnClose(uint32_t reason, uint32_t, uint32_t value, uint32_t, NetConnCore*) override {
        std::lock_guard<std::mutex> g(lock);
        if (value != 0) {
            streamCloses.push_back(value);
            streamCloseReasons.push_back(reason);
            streamClosed.Add();
            return;
        }
        closeReasons.push_back(reason);
        closed.Add();
    }
    void OnError(const NW::NWException& e, NetConnCore*) override {
        std::lock_guard<std::mutex> g(lock);
        errors.push_back(e.Message());
    }
    void OnRequestDone(NetConnRequest* request, NetConnCore*) override {
        {
            std::lock_guard<std::mutex> g(lock);
            requests.push_back(std::string(request->m_name) + "=" + std::to_string(request->m_word));
        }
        if (std::strcmp(request->m_name, "stat") == 0 && request->m_word == 0)
            delete reinterpret_cast<::AMF::AMFVarPtr*>(request->m_callData[0]);
        delete request;
        requestCount.Add();
    }
    // The first command that matches, waiting up to 20 s for it.
    template <class Match>
    bool WaitMatching(Match match, PeerMessage* out = nullptr) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] {
            for (const PeerMessage& m : commands)
                if (match(m)) {
                    if (out)
                        *out = m;
                    return true;
                }
            return false;
        });
    }
    // The first command of that name (with its info code), waiting up to 20 s.
    bool WaitCommand(const std::string& name, PeerMessage* out = nullptr, const std::string& code = "") {
        return WaitMatching(
            [&](const PeerMessage& m) { return m.name == name && (code.empty() || m.InfoString("code") == code); },
            out);
    }
    std::vector<std::string> Codes() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const PeerMessage& m : commands)
            if (m.name == "onStatus")
                out.push_back(m.InfoString("code"));
        return out;
    }
};

// The server's owner: answers the built-in commands and keeps what it saw.
struct ServerLog : NetConnHandler {
    std::vector<MCommand*> commands;
    ~ServerLog() override {
        for (MCommand* c : commands)
            delete c;
    }
    void OnCommand(MCommand* c, NetConnCore* conn) override {
        if (c->m_streamId == 0)
            static_cast<NetConn*>(conn)->HandleCommand(c);
        commands.push_back(c);
    }
    MCommand* Find(const char* name) {
        for (MCommand* c : commands)
            if (std::strcmp(c->GetName(), name) == 0)
                return c;
        return nullptr;
    }
};

NetConnRequest* NewRequest(const char* name, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0) {
    auto* request = new RPCStub;
    std::snprintf(request->m_name, sizeof(request->m_name), "%s", name);
    request->m_callData[0] = a0;
    request->m_callData[1] = a1;
    request->m_callData[2] = a2;
    request->m_callData[3] = a3;
    return request;
}

void Drive(NetConnCore& conn, uint32_t type, uintptr_t p1 = 0, uintptr_t p2 = 0) {
    NW::NWEventRecord record(type << 16, p1, p2, false, nullptr);
    conn.HandleEvent(record);
}

// A connection without task whose posted records the test runs, as the task would.
struct DrivenConn : NetConnOut {
    void RunPosted() { Drain(); }
};

// Our client joined to our server in memory.
class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.Start(nullptr, &serverMgr, nullptr, nullptr, 0), 0u);
        server.SetByteSink(&serverSink);
        server.SetHandler(&serverLog);
        server.SetClientId("1700000000server01");
        Drive(server, NetConnCore::EV_START);
        Drive(server, NetConnCore::EV_ACCEPT, 1);
        ASSERT_EQ(client.Start(nullptr, nullptr, nullptr, nullptr, 0, false), 0u);
        client.SetCoreManager(&clientMgr);
        client.SetByteSink(&clientSink);
        client.SetHandler(&log);
        client.SetId("1700000000client01");
        Drive(client, NetConnCore::EV_START);
    }
    void TearDown() override {
        client.RequestClose(0, __LINE__);
        client.CheckShutdown();
        server.RequestClose(0, __LINE__);
        server.CheckShutdown();
    }
    // Carries bytes both ways until both sides are quiet. Client chunk bytes also go to the spy.
    void Pump() {
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> up = clientSink.Take(), down = serverSink.Take();
            if (up.empty() && down.empty())
                return;
            if (!up.empty()) {
                size_t skip = std::min(up.size(), handshakeLeft);
                handshakeLeft -= skip;
                if (skip < up.size())
                    spy.Take(std::vector<uint8_t>(up.begin() + long(skip), up.end()));
                server.FeedBytes(up.data(), uint32_t(up.size()));
            }
            if (!down.empty())
                client.FeedBytes(down.data(), uint32_t(down.size()));
        }
    }
    void Connect(const char* url = "rtmp://127.0.0.1/live") {
        client.HandleConnect(url, ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
        client.OnConnectDone(0);
        Pump();
    }
    std::vector<PeerMessage> SpyTake() {
        std::vector<PeerMessage> out;
        out.swap(spy.Received());
        return out;
    }

    NetConn server;
    DrivenConn client;
    INetConnManager serverMgr, clientMgr;
    Sink serverSink, clientSink;
    ServerLog serverLog;
    ClientLog log;
    RtmpPeer spy;  // parses the client's chunk stream
    size_t handshakeLeft = 1 + 2 * Handshake::kBlockSize;
};

bool IsAlnum(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string MemberString(MCommand* c, const char* key) {
    ::AMF::AMFString* text = ::AMF::AsString(c->GetCommandObjectProperty(key));
    return text ? text->c_str() : "<none>";
}

}  // namespace

TEST_F(Pair, ConnectCarriesTheClientsConnectObject) {
    struct Case {
        const char* url;
    };
    for (const Case& c : {Case{"rtmp://127.0.0.1:1935/live/x"}}) {
        Connect(c.url);
        ASSERT_TRUE(client.IsEstablished());
        MCommand* connect = serverLog.Find("connect");
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(MemberString(connect, "app"), "live");
        EXPECT_EQ(MemberString(connect, "flashVer"), "WIN 10,0,2,54");
        EXPECT_EQ(MemberString(connect, "tcUrl"), c.url);
        const std::string swf = MemberString(connect, "swfUrl");
        EXPECT_EQ(swf.size(), 64u);
        EXPECT_TRUE(IsAlnum(swf)) << swf;
        EXPECT_EQ(swf, client.GetLastSwfUrl());
        PeerMessage result;
        ASSERT_TRUE(log.WaitCommand("_result", &result, "NetConnection.Connect.Success"));
        EXPECT_EQ(result.transactionId, 1);
        EXPECT_EQ(client.GetBytesSent() >= 3073u, true);
    }
}

TEST(NetConnOutHandshake, PlainDigestAndEncryptedAgainstOurServer) {
    std::string lastSwf;
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        NetConn server;
        NetConnOut client;
        INetConnManager managers[2];
        Sink toServer, toClient;
        ServerLog serverLog;
        ClientLog log;
        ASSERT_EQ(server.Start(nullptr, &managers[0], nullptr, nullptr, 0), 0u);
        server.SetByteSink(&toClient);
        server.SetHandler(&serverLog);
        Drive(server, NetConnCore::EV_START);
        Drive(server, NetConnCore::EV_ACCEPT, 1);
        ASSERT_EQ(client.Start(nullptr, nullptr, nullptr, nullptr, 0, false), 0u);
        client.SetCoreManager(&managers[1]);
        client.SetByteSink(&toServer);
        client.SetHandler(&log);
        Drive(client, NetConnCore::EV_START);
        if (form == 0)
            client.GetHandshake().SetDigest(false);
        client.HandleConnect(form == 2 ? "rtmpe://127.0.0.1/live" : "rtmp://127.0.0.1/live", ::AMF::AMFVarPtr(),
                             ::AMF::AMFVarPtr());
        client.OnConnectDone(0);
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> up = toServer.Take(), down = toClient.Take();
            if (up.empty() && down.empty())
                break;
            server.FeedBytes(up.data(), uint32_t(up.size()));
            client.FeedBytes(down.data(), uint32_t(down.size()));
        }
        EXPECT_EQ(client.GetHandshake().IsEncrypted(), form == 2);
        EXPECT_EQ(client.GetHandshake().HasKeys(), form == 2);
        EXPECT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success"));
        // swfUrl is drawn anew for every connect.
        EXPECT_NE(lastSwf, client.GetLastSwfUrl());
        lastSwf = client.GetLastSwfUrl();
        client.RequestClose(0, __LINE__);
        client.CheckShutdown();
        server.RequestClose(0, __LINE__);
        server.CheckShutdown();
    }
}

TEST_F(Pair, PingIsAnsweredWithTheRequestsValueAndAcksComeAtTheFullWindow) {
    Connect();
    SpyTake();
    // The server's clock is not the client's: the answer must carry the request's value.
    MCtrlUserCtrl ping(CTRL_PING_REQUEST, 12345);
    server.SendCommand(ping);
    server.Flush();
    Pump();
    std::vector<PeerMessage> sent = SpyTake();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.typeId, uint32_t(MSG_USER_CTRL));
    ASSERT_EQ(sent[0].payload.size(), 6u);
    EXPECT_EQ(sent[0].payload[1], CTRL_PING_RESPONSE);
    EXPECT_EQ(sent[0].U32(2), 12345u);

    // Acknowledgement: nothing at half the window, one at the window carrying the total received.
    MCommand* big = RtmpPeer::NewCommand("filler", 0);
    big->AddArgument(::AMF::NewAMFString(std::string(1300000, 'a').c_str()));
    server.SendCommand(*big);
    server.Flush();
    Pump();
    for (const PeerMessage& m : SpyTake()) {
        EXPECT_NE(m.header.typeId, uint32_t(MSG_ACK)) << "acknowledged before the window";
    }
    server.SendCommand(*big);
    server.Flush();
    delete big;
    Pump();
    std::vector<PeerMessage> acks;
    for (const PeerMessage& m : SpyTake())
        if (m.header.typeId == MSG_ACK)
            acks.push_back(m);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_GE(acks[0].U32(0), 2500000u);
    EXPECT_EQ(acks[0].U32(0), uint32_t(client.GetBytesRecv()));
}

TEST_F(Pair, TheManagersTickPingsWhenDueAndClosesAtTheLongestAllowed) {
    Connect();
    SpyTake();
    struct Case {
        const char* what;
        uint32_t after;  // seconds past the connect
        uint32_t acInterval, activeTimeout, pullIdle;
        bool ping, closes;
    };
    // In order on one connection: the closing row comes last.
    const Case cases[] = {
        {"nothing due", 1, 1000000, 0, 0, false, false},
        {"ping due", 60, 30, 0, 0, true, false},
        {"no stream to drop", 1000, 1000000, 0, 5, false, false},
        {"open too long", 100, 1000000, 100, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.PostTick(client.GetAcceptTime() + c.after, c.acInterval, 0, c.activeTimeout, c.pullIdle);
        client.RunPosted();
        Pump();
        size_t pings = 0;
        for (const PeerMessage& m : SpyTake())
            pings += m.header.typeId == MSG_USER_CTRL && m.payload.size() >= 2 && m.payload[1] == CTRL_PING_REQUEST;
        EXPECT_EQ(pings, c.ping ? 1u : 0u);
        EXPECT_EQ(log.closeReasons, c.closes ? std::vector<uint32_t>{NW::NW_R_TIMEDOUT} : std::vector<uint32_t>{});
    }
}

TEST_F(Pair, PeerChunkSizesOutsideOneTo65535AreIgnored) {
    Connect();
    struct Case {
        uint32_t size;
        bool taken;  // else the client keeps the size it had
    };
    const Case cases[] = {{0, false}, {1, true}, {65535, true}, {65536, false}, {0x7FFFFFFF, false}, {4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint32_t expected = c.taken ? c.size : client.GetParser().GetChunkSize();
        RtmpPeer control, caller;
        control.SetChunkSize(client.GetParser().GetChunkSize());  // written at the size the client reads
        MCtrlChunkSize message(c.size);
        std::vector<uint8_t> bytes = control.Encode(message);
        client.FeedBytes(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(client.GetParser().GetChunkSize(), expected);
        // A command sent at the size the client took still arrives whole.
        caller.SetChunkSize(expected);
        const int commands = log.commandCount.Get();
        bytes = caller.Call("onBWDone", 0, ::AMF::NewAMFString(std::string(300, 'n').c_str()));
        client.FeedBytes(bytes.data(), uint32_t(bytes.size()));
        ASSERT_EQ(log.commandCount.Get(), commands + 1);
        EXPECT_EQ(log.commands.back().name, "onBWDone");
        EXPECT_TRUE(log.closeReasons.empty());
    }
}

TEST_F(Pair, RequestsAndStreamChunkStreams) {
    Connect();
    SpyTake();
    struct Case {
        const char* name;
        uintptr_t a0, a1;
        uint32_t result;
    };
    const Case cases[] = {
        {"createStream", 1, 0, 0},  {"setFlags", 1, 1, 0},    {"setFlags", 9, 1, 23}, {"openNotify", 0, 0, 0},
        {"setDelay", 1, 0, 0},      {"setDelay", 7, 0, 23},   {"edgeStream", 7, 0, 23}, {"publishStream", 7, 0, 23},
        {"stat", 0, 0, 62},         {"noSuchRequest", 0, 0, 27}, {"closeStream", 5, 0, 0},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest(c.name, c.a0, c.a1)));
        expected.push_back(std::string(c.name) + "=" + std::to_string(c.result));
    }
    EXPECT_EQ(log.requests, expected);
    ASSERT_NE(client.GetStream(1), nullptr);
    EXPECT_EQ(client.GetStream(1)->GetFlags(), 1u);

    // Stream 1: audio on chunk stream 9, video 10, data 11, commands 8; control on 2.
    NetStreamOut* stream = client.GetStream(1);
    for (uint32_t type : {uint32_t(MSG_AUDIO), uint32_t(MSG_VIDEO), uint32_t(MSG_DATA)}) {
        PPacket packet;
        packet.header.typeId = type;
        packet.header.timestamp = 40;
        packet.payload.Write("\xAF\x01xx", 4);
        packet.header.length = 4;
        stream->SendMediaMessage(packet);
    }
    MCommand* command = RtmpPeer::NewCommand("hello", 0, 0, 1);
    Drive(client, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(command), 0);
    MCtrlUserCtrl control(CTRL_SET_BUFFER_LENGTH, 1, 100);
    stream->SendCommand(control);
    Pump();
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // type, chunk stream
    for (const PeerMessage& m : SpyTake()) {
        seen.push_back({m.header.typeId, m.header.chunkStreamId});
        if (m.header.typeId != MSG_USER_CTRL) {
            EXPECT_EQ(m.header.streamId, 1u);
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{8, 9}, {9, 10}, {18, 11}, {20, 8}, {4, 2}};
    EXPECT_EQ(seen, want);

    // "play" with a query records the name before the question mark and goes out unchanged.
    MCommand* play = RtmpPeer::NewCommand("play", 0, 0, 1);
    play->AddString("clip?token=abc");
    Drive(client, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(play), 0);
    Pump();
    EXPECT_EQ(stream->GetPlayName(), "clip");
    std::vector<PeerMessage> sent = SpyTake();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "play");

    // A second edgeStream on a playing stream answers 35.
    log.requests.clear();
    Drive(client, NetConnCore::EV_REQUEST,
        reinterpret_cast<uintptr_t>(NewRequest("edgeStream", 1, uintptr_t("remote"), uintptr_t("edgeLocal1"))));
    Drive(client, NetConnCore::EV_REQUEST,
        reinterpret_cast<uintptr_t>(NewRequest("edgeStream", 1, uintptr_t("remote"), uintptr_t("edgeLocal1"))));
    EXPECT_EQ(log.requests, (std::vector<std::string>{"edgeStream=0", "edgeStream=35"}));
    ASSERT_NE(stream->GetPublisher(), nullptr);
    // After "NetStream.Play.StreamNotFound" the publisher is released; the owner still hears the status.
    MCommand* status = RtmpPeer::NewCommand("onStatus", 0, 0, 1);
    status->SetInfoString("code", "NetStream.Play.StreamNotFound");
    Drive(client, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(status), 1);
    EXPECT_EQ(stream->GetPublisher(), nullptr);
    EXPECT_EQ(log.Codes(), (std::vector<std::string>{"NetStream.Play.StreamNotFound"}));
}

TEST_F(Pair, PushOfAStreamNotPublishedHereIsNotFoundAndSendsNothing) {
    Connect();
    Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest("createStream", 1)));
    Pump();
    SpyTake();
    Drive(client, NetConnCore::EV_REQUEST,
        reinterpret_cast<uintptr_t>(NewRequest("publishStream", 1, uintptr_t("remoteName"), uintptr_t("absentLocal"))));
    Pump();
    EXPECT_EQ(log.requests.back(), "publishStream=23");
    EXPECT_TRUE(SpyTake().empty());
    EXPECT_EQ(serverLog.Find("publish"), nullptr);
}

TEST_F(Pair, PublishRefusedByNameClosesTheStreamWithADeleteTheServerActsOn) {
    Connect();
    qvxtest::RecordingStream sourceSink;
    auto* source = new Publisher;
    ASSERT_EQ(source->Init(0, "localName", &sourceSink), 0u);
    ASSERT_TRUE(source->Start());
    Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest("createStream", 1)));
    Drive(client, NetConnCore::EV_REQUEST,
        reinterpret_cast<uintptr_t>(NewRequest("publishStream", 1, uintptr_t("remoteName"), uintptr_t("localName"))));
    Pump();
    SpyTake();
    MCommand* status = RtmpPeer::NewCommand("onStatus", 0, 0, 1);
    status->SetInfoString("code", "NetStream.Publish.BadName");
    Drive(client, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(status), 1);
    Pump();
    EXPECT_EQ(client.GetStream(1), nullptr);
    EXPECT_EQ(log.streamCloses, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(log.Codes().empty());  // the stream is gone: the status is not passed on
    std::vector<PeerMessage> sent = SpyTake();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "deleteStream");
    EXPECT_EQ(sent[0].header.chunkStreamId, 3u);
    EXPECT_EQ(sent[0].header.streamId, 0u);
    ASSERT_NE(serverLog.Find("deleteStream"), nullptr);
    Publisher::Release(&source);
}

TEST_F(Pair, ClosingWithQueuedDrainNotifiersTouchesNoFreedStream) {
    // A pushed stream's packets queue notifiers that drain its subscriber once written. The stream
    // closes while they still wait behind a blocked send; when they run they must find it gone (ASan
    // shows a freed stream being touched).
    Connect();
    qvxtest::RecordingStream sourceSink;
    auto* source = new Publisher;
    ASSERT_EQ(source->Init(0, "drainLocal", &sourceSink), 0u);
    ASSERT_TRUE(source->Start());
    std::unique_ptr<PPacket> meta(qvxtest::MetaData(0)), vh(qvxtest::Video(0, true, true)), key(qvxtest::Video(0, true));
    source->QueuePacket(*meta);
    source->QueuePacket(*vh);
    source->QueuePacket(*key);
    Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest("createStream", 1)));
    Drive(client, NetConnCore::EV_REQUEST,
          reinterpret_cast<uintptr_t>(NewRequest("publishStream", 1, uintptr_t("remoteName"), uintptr_t("drainLocal"))));
    Pump();
    SpyTake();
    client.SetBlockTime(NetConnCore::kSendDirection, 60000, true);
    MCommand* status = RtmpPeer::NewCommand("onStatus", 0, 0, 1);
    status->SetInfoString("code", "NetStream.Publish.Start");
    Drive(client, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(status), 1);
    NetStreamOut* stream = client.GetStream(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(stream->GetSubscriber(), nullptr);
    for (int i = 1; i <= 5; ++i) {
        std::unique_ptr<PPacket> frame(qvxtest::Video(40 * i, false));
        source->QueuePacket(*frame);
    }
    // The hub's group walks the packets into the subscriber's inbox on its own task, whenever that
    // runs: the stream takes them on its wake-up and queues the first behind the block, with its
    // notifier.
    qvxtest::WaitUntil([&] {
        client.RunPosted();
        return client.GetSendQueue().GetItemCount() >= 2;
    });
    const uint32_t queued = client.GetSendQueue().GetItemCount();
    EXPECT_GE(queued, 2u);
    Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest("closeStream", 1)));
    EXPECT_EQ(client.GetStream(1), nullptr);
    // A new stream of the same id is not drained by the old one's notifiers either.
    Drive(client, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(NewRequest("createStream", 1)));
    client.SetBlockTime(NetConnCore::kSendDirection, 0, false);
    Drive(client, NetConnOut::EV_FLUSH);
    Pump();
    EXPECT_EQ(client.GetSendQueue().GetItemCount(), 0u);
    // What was queued before the close still went out: the start's metadata (the stream's media waited
    // behind it in the subscription's queue).
    size_t sent = 0;
    for (const PeerMessage& m : SpyTake())
        sent += m.header.typeId == MSG_VIDEO || m.header.typeId == MSG_DATA;
    EXPECT_GE(sent, 1u);
    Publisher::Release(&source);
    client.RunPosted();
}

TEST(NetConnOutRetry, BackOffDoublesToItsCapAndGivesUp) {
    NetConnOut::RetryPolicy policy;
    std::vector<uint32_t> delays;
    for (uint32_t n = 0; n < 8; ++n)
        delays.push_back(NetConnOut::RetryDelayMs(policy, n));
    EXPECT_EQ(delays, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));

    struct Case {
        const char* what;
        uint32_t status;
        uint32_t answer;
        uint32_t failures;      // connect completions with that status in a row
        uint32_t retries;       // retries scheduled
        int closeReason;        // -1: still open
    };
    const Case cases[] = {
        {"refused, retried to the cap then closed", 12, NetConnOut::CONNECT_RETRY, 9, 8, 12},
        {"time-out retried", 2, NetConnOut::CONNECT_RETRY, 3, 3, -1},
        {"unreachable retried", 8, NetConnOut::CONNECT_RETRY, 1, 1, -1},
        {"too many look-ups waiting: retried", 46, NetConnOut::CONNECT_RETRY, 2, 2, -1},
        {"cancelled: never retried, closed", 20, NetConnOut::CONNECT_RETRY, 1, 0, 20},
        {"another failure is not retried", 54, NetConnOut::CONNECT_RETRY, 1, 0, 54},
        {"owner gives up: left to the owner", 12, NetConnOut::CONNECT_GIVE_UP, 1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetConnOut conn;
        INetConnManager manager;
        ClientLog log;
        log.answer = c.answer;
        ASSERT_EQ(conn.Start(nullptr, nullptr, nullptr, nullptr, 0, false), 0u);
        conn.SetCoreManager(&manager);
        conn.SetHandler(&log);
        Drive(conn, NetConnCore::EV_START);
        conn.HandleConnect("rtmp://127.0.0.1:1/live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
        std::vector<uint32_t> scheduled;
        for (uint32_t i = 0; i < c.failures; ++i) {
            conn.OnConnectDone(c.status);
            conn.CheckShutdown();
            if (conn.GetRetries() > scheduled.size())
                scheduled.push_back(conn.GetScheduledRetryMs());
            Drive(conn, NetConnOut::EV_RETRY);  // the back-off ran out: the next attempt starts
        }
        EXPECT_EQ(scheduled.size(), c.retries);
        for (size_t i = 0; i < scheduled.size(); ++i)
            EXPECT_EQ(scheduled[i], delays[i]);
        EXPECT_EQ(log.connectStatuses.size(), size_t(c.failures));
        if (c.closeReason < 0) {
            EXPECT_TRUE(log.closeReasons.empty());
            conn.RequestClose(0, __LINE__);
            conn.CheckShutdown();
        } else {
            EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{uint32_t(c.closeReason)}));
        }
    }
}

TEST(NetConnOutRetry, ClosingWhileABackOffWaitsStartsNoConnect) {
    NetConnOut conn;
    INetConnManager manager;
    ClientLog log;
    ASSERT_EQ(conn.Start(nullptr, nullptr, nullptr, nullptr, 0, false), 0u);
    conn.SetCoreManager(&manager);
    conn.SetHandler(&log);
    Drive(conn, NetConnCore::EV_START);
    conn.HandleConnect("rtmp://127.0.0.1:1/live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.OnConnectDone(12);
    EXPECT_EQ(conn.GetRetries(), 1u);
    Drive(conn, NetConnCore::EV_CLOSE, 0, 0);
    Drive(conn, NetConnOut::EV_RETRY);
    conn.OnConnectDone(20);  // a late completion of nothing: ignored
    EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{12}));
    EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{0}));
}

TEST(NetConnOutUrl, BadUrlIsAFailedAttemptAndLeavesTheConnectionUsable) {
    NetConnOut conn;
    INetConnManager manager;
    ClientLog log;
    ASSERT_EQ(conn.Start(nullptr, nullptr, nullptr, nullptr, 0, false), 0u);
    conn.SetCoreManager(&manager);
    conn.SetHandler(&log);
    Drive(conn, NetConnCore::EV_START);
    // Nothing to connect to: no scheme, nothing, no host, a port out of range. The owner hears each
    // connect end (63), once: no error besides. Whatever it answers the connection stays for another one.
    conn.HandleConnect("not a url", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.HandleConnect("", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.HandleConnect("rtmp://[::1/live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.HandleConnect("rtmp:///live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.HandleConnect("rtmp://alice:s3cret@127.0.0.1:99999/live?token=t0k", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    EXPECT_TRUE(log.errors.empty());
    EXPECT_TRUE(log.closeReasons.empty());
    // The owner waits for the outcome of each attempt: these failed before they began.
    EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>(5, NW::NW_R_INVALIDARGS)));
    EXPECT_FALSE(conn.IsConnected());
    // A good URL afterwards connects.
    conn.HandleConnect("rtmp://127.0.0.1:1/live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn.OnConnectDone(0);
    EXPECT_EQ(log.connectStatuses.back(), 0u);
    conn.RequestClose(0, __LINE__);
    conn.CheckShutdown();
    EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{0}));
}

TEST(NetConnOutOptions, IntegersOfAnyWidthAndTheConnectorsKeys) {
    int64_t v = 0;
    NW::NWFInt big(0x20000000);  // reports itself as a double type above 0x0FFFFFFF
    ASSERT_TRUE(NetConnOutMgr::VarToInt(&big, &v));
    EXPECT_EQ(v, 0x20000000);
    NW::NWFDouble d(36000.0);
    ASSERT_TRUE(NetConnOutMgr::VarToInt(&d, &v));
    EXPECT_EQ(v, 36000);
    NW::NWFString s;
    EXPECT_FALSE(NetConnOutMgr::VarToInt(&s, &v));

    NW::NWOptions options;
    RTMPConnector connector;
    EXPECT_EQ(connector.Init(&options), uint32_t(NW::NW_R_INVALIDARGS));  // nothing set
    options.SetInt(RTMPConnector::kOptWorkerCount, 2);
    options.SetInt(RTMPConnector::kOptEnableIPv6, 0);  // a number where a boolean belongs
    options.SetInt(RTMPConnector::kOptPublishId, 0);
    EXPECT_EQ(connector.Init(&options), uint32_t(NW::NW_R_INVALIDARGS));
    options.SetBool(RTMPConnector::kOptEnableIPv6, false);
    EXPECT_EQ(connector.Init(&options), uint32_t(NW::NW_R_INVALIDARGS));  // the manager's keys missing
    connector.Stop();
    EXPECT_EQ(connector.Close("x", 0), uint32_t(NW::NW_R_UNEXPECTED));
    EXPECT_EQ(connector.CreateConnection(), nullptr);
}

TEST(NetConnOutMgrStop, AConnectionThatDoesNotGoHoldsStopOnlyForItsBound) {
    // An owner whose close report does not return holds its connection's task.
    struct Stuck : ClientLog {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t code, NetConnCore* conn) override {
            ClientLog::OnClose(reason, line, value, code, conn);
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [this] { return released; });
        }
        void Release() {
            std::lock_guard<std::mutex> g(m);
            released = true;
            cv.notify_all();
        }
    } owner;
    NW::NWRuntime runtime;
    ASSERT_EQ(runtime.Start(NW::NWRuntime::kSecondTaskMgr | NW::NWRuntime::kTimerMgr, 0, 2), 0u);
    NW::NWOptions options;
    options.SetInt(NetConnOutMgr::kOptAcInterval, 60);
    options.SetInt(NetConnOutMgr::kOptDeadTimeout, 300);
    options.SetInt(NetConnOutMgr::kOptActiveTimeout, 36000);
    options.SetInt(NetConnOutMgr::kOptEofTimes, 5);
    {
        NetConnOutMgr manager;
        ASSERT_EQ(manager.Init(&options, runtime.GetSecondTaskMgr(), runtime.GetTimerMgr(), nullptr), 0u);
        manager.SetStopTimeout(300);
        NetConnOut* conn = manager.CreateConnection();
        ASSERT_NE(conn, nullptr);
        conn->SetHandler(&owner);
        ASSERT_EQ(conn->Start(runtime.GetSecondTaskMgr(), nullptr, &manager, nullptr, 0, false), 0u);
        conn->PostStart();
        qvxtest::Counter returned;
        std::thread stopper([&] {
            manager.Stop();
            returned.Add();
        });
        const bool bounded = returned.WaitFor(1, std::chrono::seconds(5));
        owner.Release();
        stopper.join();
        EXPECT_TRUE(bounded);
        ASSERT_TRUE(owner.closed.WaitFor(1));
        // Once let go, the connection still leaves the manager it reported to.
        qvxtest::WaitUntil([&] { return manager.GetCount() == 0; }, 5000);
        EXPECT_EQ(manager.GetCount(), 0u);
    }
    runtime.Stop();
}

// ---- on a runtime ----

namespace {

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        options.SetInt(RTMPConnector::kOptWorkerCount, 3);
        options.SetBool(RTMPConnector::kOptEnableIPv6, false);
        options.SetInt(RTMPConnector::kOptPublishId, 0);
        options.SetInt(NetConnOutMgr::kOptAcInterval, 60);
        options.SetInt(NetConnOutMgr::kOptDeadTimeout, 300);
        options.SetInt(NetConnOutMgr::kOptActiveTimeout, 36000);
        options.SetInt(NetConnOutMgr::kOptEofTimes, 5);
        ASSERT_EQ(connector.Init(&options), 0u);
        connector.SetHandler(&log);
    }
    void TearDown() override { StopConnector(); }
    // Stop returns once every connection has gone.
    std::chrono::milliseconds StopConnector() {
        const auto start = std::chrono::steady_clock::now();
        connector.Stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    NetConnOut* Open(const std::string& url, bool digest = true) {
        NetConnOut* conn = connector.CreateConnection();
        EXPECT_NE(conn, nullptr);
        if (!conn)
            return nullptr;
        id = conn->GetId();
        conn->GetHandshake().SetDigest(digest);
        conn->PostStart();
        EXPECT_EQ(connector.Request(id.c_str(), url.c_str(), ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr()), 0u);
        return conn;
    }
    void Call(const char* name, double tid, uint32_t streamId = 0, const char* arg = nullptr) {
        MCommand* c = RtmpPeer::NewCommand(name, tid, 0, streamId);
        if (arg)
            c->AddString(arg);
        ASSERT_EQ(connector.Call(id.c_str(), c, false), 0u);
    }
    void Request(NetConnRequest* request) { ASSERT_EQ(connector.PostEvent(id.c_str(), request), 0u); }
    void QuickRetries(uint32_t firstMs, uint32_t maxMs, uint32_t maxRetries) {
        NetConnOut::RetryPolicy quick;
        quick.firstMs = firstMs;
        quick.maxMs = maxMs;
        quick.maxRetries = maxRetries;
        connector.SetRetryPolicy(quick);
    }
    // createStream on the server, then the local stream of the id it gave.
    uint32_t CreateStream(double tid) {
        Call("createStream", tid);
        PeerMessage answer;
        if (!log.WaitMatching([&](const PeerMessage& m) { return m.name == "_result" && m.transactionId == tid; },
                              &answer))
            return 0;
        const uint32_t streamId = uint32_t(answer.InfoNumber());
        const int before = log.requestCount.Get();
        Request(NewRequest("createStream", streamId));
        log.requestCount.WaitFor(before + 1);
        return streamId;
    }

    NW::NWOptions options;
    RTMPConnector connector;
    ClientLog log;
    std::string id;
};

using Process = qvxtest::PeerProcess;

// A loopback port nothing listens on.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A listening socket that never accepts; with its backlog filled, further connects get no answer.
struct SilentListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
    std::vector<uint16_t> fillerPorts;  // their local ports
    bool full = false;                  // the accept queue is full: the kernel drops new SYNs
    int taken = -1;                     // the connection HeardHandshake took from the queue

    explicit SilentListener(bool fill) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        for (int i = 0; fill && i < 4; ++i) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(f);
            sockaddr_in local{};
            socklen_t length = sizeof(local);
            getsockname(f, reinterpret_cast<sockaddr*>(&local), &length);
            fillerPorts.push_back(ntohs(local.sin_port));
        }
        if (fill)
            full = qvxtest::WaitUntil([&] { return QueueFull(); }, 5000);
    }
    ~SilentListener() {
        if (taken >= 0)
            close(taken);
        for (int f : fillers)
            close(f);
        close(fd);
    }
    // For a listener the kernel counts the connections in the accept queue (unacked) and the queue's
    // size (sacked); past the size, SYNs are dropped.
    bool QueueFull() const {
        tcp_info info{};
        socklen_t length = sizeof(info);
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    }
    // A connect other than the fillers' sends SYNs here and waits for an answer (state 02 of
    // /proc/net/tcp, SYN_SENT).
    bool ConnectInFlight() const {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the headings
        while (std::getline(table, line)) {
            unsigned localPort = 0, remotePort = 0, state = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x", &localPort, &remotePort, &state) == 3 &&
                state == 0x02 && remotePort == port &&
                std::find(fillerPorts.begin(), fillerPorts.end(), localPort) == fillerPorts.end())
                return true;
        }
        return false;
    }
    // Takes the connection the kernel completed and waits for the client's first handshake message
    // (C0 and C1, 1537 bytes), which is then left unanswered.
    bool HeardHandshake() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || (taken = accept(fd, nullptr, nullptr)) < 0)
            return false;
        return qvxtest::WaitUntil([&] {
            int queued = 0;
            return ioctl(taken, FIONREAD, &queued) == 0 && queued >= 1537;
        });
    }
};

}  // namespace

TEST_F(Runtime, ClosedPortBacksOffGivesUpAndStopsPromptly) {
    QuickRetries(10, 40, 3);
    Open("rtmp://127.0.0.1:" + std::to_string(ClosedPort()) + "/live");
    ASSERT_TRUE(log.closed.WaitFor(1));
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{12, 12, 12, 12}));
        EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{12}));
    }
    EXPECT_LT(StopConnector().count(), 2000);
}

TEST_F(Runtime, CloseWhileTheConnectIsInFlightAndStopWhileTheHandshakeWaits) {
    {
        // SYNs to a full backlog go unanswered: the connect stays in flight until it is cancelled.
        SilentListener silent(true);
        ASSERT_TRUE(silent.full);
        Open("rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live");
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return silent.ConnectInFlight(); }));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(connector.Close(id.c_str(), 7), 0u);
        ASSERT_TRUE(log.closed.WaitFor(1, std::chrono::seconds(3)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{0}));
        // No retry after the cancel.
        EXPECT_LE(log.connectStatuses.size(), 1u);
    }
    {
        // A peer that takes the connection but never answers the handshake: Stop still returns at once.
        SilentListener silent(false);
        const int before = log.connectDone.Get();
        Open("rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live");
        ASSERT_TRUE(log.connectDone.WaitFor(before + 1));
        ASSERT_TRUE(silent.HeardHandshake());
        EXPECT_LT(StopConnector().count(), 2000);
        EXPECT_TRUE(log.closed.WaitFor(2));
    }
}

namespace {

// Our server on its own task manager, accepting on a loopback port.
struct OwnServer {
    struct Manager : INetConnManager {
        qvxtest::Counter removed;
        void RemoveConnection(NetConnCore* conn) override {
            delete static_cast<NetConn*>(conn);
            removed.Add();
        }
    };
    NW::NWTaskMgr* taskMgr = nullptr;
    NW::NWTask* task = nullptr;
    NW::NWSocketMgr* sockMgr = nullptr;
    NW::NWSocket* listener = nullptr;
    Manager manager;
    ServerLog handler;  // runs on the server's task only
    std::atomic<int> accepted{0};
    uint16_t port = 0;

    bool Start() {
        taskMgr = new NW::NWTaskMgr;
        if (taskMgr->Start(2, 0, 0) != 0)
            return false;
        task = new NW::NWTask;
        task->Create(taskMgr, 0);
        sockMgr = new NW::NWSocketMgr;
        sockMgr->Init(0);
        NW::NWSocket::Create(sockMgr, NW::NW_AF_INET, NW::NW_SOCK_TCP, &listener);
        NW::NWSockAddr a;
        uint8_t lo[4] = {127, 0, 0, 1};
        nw_sockaddr_fromin(&a, lo, 0);
        if (listener->Bind(&a, 1) != 0 || listener->Listen(0) != 0)
            return false;
        NW::NWSockAddr bound;
        listener->GetSockName(&bound);
        port = nw_sockaddr_getport(&bound);
        return listener->Accept(task, &OwnServer::OnAccept, this) == 0;
    }
    void Stop() {
        listener->Cancel(nullptr, NW::NW_SOCK_CANCEL_ALL);
        NW::NWSocket::Detach(&listener);
        manager.removed.WaitFor(accepted.load());
        NW::NWSocketMgr::Destroy(&sockMgr);
        NW::NWTask::Detach(&task);
        NW::NWTaskMgr::Destroy(&taskMgr);
    }
    static void OnAccept(NW::NWTask*, NW::NWTaskEvent* event) {
        auto* self = static_cast<OwnServer*>(event->argument);
        auto* ic = static_cast<NW::NWSockICEvent*>(event);
        if (ic->result == 0 && ic->socket) {
            auto* conn = new NetConn;
            if (conn->Start(self->taskMgr, &self->manager, nullptr, ic->socket, 0) == 0) {
                conn->SetClientId("1700000000ownserv1");
                ++self->accepted;
                conn->PostStart();
                conn->PostAccept(true);
            } else {
                delete conn;
            }
            NW::NWSocket::Detach(&ic->socket);
            self->listener->Accept(self->task, &OwnServer::OnAccept, self);
        }
        ic->Free();
    }
};

}  // namespace

TEST_F(Runtime, ConnectorAgainstOurOwnServerInEveryHandshakeForm) {
    OwnServer server;
    ASSERT_TRUE(server.Start());
    const std::string base = "127.0.0.1:" + std::to_string(server.port) + "/live";
    struct Case {
        std::string url;
        bool digest;
    };
    const Case cases[] = {{"rtmp://" + base, false}, {"rtmp://" + base, true}, {"rtmpe://" + base, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + (c.digest ? " digest" : " plain"));
        Open(c.url, c.digest);
        ++n;
        ASSERT_TRUE(log.commandCount.WaitFor(n));
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.commands.back().InfoString("code"), "NetConnection.Connect.Success");
    }
    EXPECT_EQ(connector.GetConnectionCount(), 3u);
    EXPECT_LT(StopConnector().count(), 3000);
    EXPECT_TRUE(log.closed.WaitFor(3));
    server.Stop();
}

TEST_F(Runtime, AConnectAfterAFailedOneGetsAFreshSocket) {
    // The owner gives up on a refused attempt, as the binding does, and then asks for another connect on
    // the same connection: the socket of the refused attempt cannot connect again.
    log.answer = NetConnOut::CONNECT_GIVE_UP;
    OwnServer server;
    ASSERT_TRUE(server.Start());
    Open("rtmp://127.0.0.1:" + std::to_string(ClosedPort()) + "/live");
    ASSERT_TRUE(log.connectDone.WaitFor(1));
    const std::string live = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live";
    ASSERT_EQ(connector.Request(id.c_str(), live.c_str(), ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr()), 0u);
    EXPECT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success"));
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{uint32_t(NW::NW_R_CONNREFUSED), 0}));
        EXPECT_TRUE(log.closeReasons.empty());
    }
    EXPECT_LT(StopConnector().count(), 3000);
    server.Stop();
}

// ---- connect deadline and host names ----

namespace {

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// A listener that never accepts still completes the TCP handshake (the kernel does): the peer has taken
// the connection and answers nothing. The attempt ends at its deadline, not after 300 s of silence.
TEST_F(Runtime, APeerThatTakesTheConnectionButNeverAnswersIsLeftAtTheConnectDeadline) {
    options.SetInt(NetConnOutMgr::kOptConnectTimeout, 1);
    SilentListener silent(false);
    const auto start = std::chrono::steady_clock::now();
    Open("rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live");
    ASSERT_TRUE(log.closed.WaitFor(1, std::chrono::seconds(10)));
    EXPECT_GE(Since(start).count(), 900);
    EXPECT_LT(Since(start).count(), 4000);
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{0}));  // TCP was up
    EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
}

// SYNs to a full backlog go unanswered: the TCP connect itself hangs, and the attempt is reported as
// timed out at its deadline; an owner that gives up keeps the connection for another connect.
TEST_F(Runtime, AHangingTcpConnectIsReportedTimedOutAtTheDeadline) {
    log.answer = NetConnOut::CONNECT_GIVE_UP;
    options.SetInt(NetConnOutMgr::kOptConnectTimeout, 1);
    SilentListener silent(true);
    ASSERT_TRUE(silent.full);
    const auto start = std::chrono::steady_clock::now();
    Open("rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live");
    ASSERT_TRUE(log.connectDone.WaitFor(1, std::chrono::seconds(10)));
    EXPECT_LT(Since(start).count(), 4000);
    // Not an event: nothing (no close, no retry) may follow the give-up within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
    EXPECT_TRUE(log.closeReasons.empty());
}

// Names go to the manager's resolver thread and the answer comes back to the connection: one that
// resolves connects, one that does not is reported as not found (not as a bad argument, and without
// closing what the owner keeps).
TEST_F(Runtime, HostNamesAreLookedUpAndAnUnknownOneIsReportedNotFound) {
    log.answer = NetConnOut::CONNECT_GIVE_UP;
    OwnServer server;
    ASSERT_TRUE(server.Start());
    Open("rtmp://localhost:" + std::to_string(server.port) + "/live");
    EXPECT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success"));
    Open("rtmp://nonexistent.invalid:1935/live");
    ASSERT_TRUE(log.connectDone.WaitFor(2));
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{0, uint32_t(NW::NW_R_NOTFOUND)}));
        EXPECT_TRUE(log.closeReasons.empty());
    }
    EXPECT_LT(StopConnector().count(), 3000);
    server.Stop();
}

// Tests that look names up through a resolver of their own: names under ".held.test" wait until the
// test releases them, as behind a name server that does not answer.
class HeldRuntime : public Runtime {
protected:
    void SetUp() override {
        Runtime::SetUp();
        connector.SetHostResolver(resolver);
    }
    void TearDown() override {
        Runtime::TearDown();
        names->ReleaseAll();
    }
    // A look-up of the test's own, holding a worker (or a place in the queue) until released.
    uint64_t Hold(int i) {
        const uint64_t lookup = resolver->Lookup("h" + std::to_string(i) + ".held.test", 0, [](const auto&) {});
        EXPECT_NE(lookup, 0u);
        return lookup;
    }
    std::shared_ptr<qvxtest::HeldNames> names = qvxtest::HeldNames::Make();
    std::shared_ptr<plat::HostResolver> resolver = std::make_shared<plat::HostResolver>(names->Func());
};

TEST_F(HeldRuntime, AConnectToLocalhostIsAnsweredWhileThreeNamesWaitForTheirServer) {
    OwnServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 3; ++i)
        Hold(i);
    ASSERT_TRUE(names->WaitHeld(3));
    const auto start = std::chrono::steady_clock::now();
    Open("rtmp://localhost:" + std::to_string(server.port) + "/live");
    EXPECT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success"));
    EXPECT_LT(Since(start).count(), 3000);
    EXPECT_LT(StopConnector().count(), 3000);
    server.Stop();
}

// The look-up of an attempt that timed out leaves the queue, where it would hold up those behind it;
// and the attempts of a connection that the owner closes while its name waits leave nothing behind.
TEST_F(HeldRuntime, AnAttemptThatEndsTakesItsLookUpOutOfTheQueue) {
    log.answer = NetConnOut::CONNECT_GIVE_UP;
    options.SetInt(NetConnOutMgr::kOptConnectTimeout, 1);
    for (uint32_t i = 0; i < plat::HostResolver::kMaxWorkers; ++i)
        Hold(int(i));
    ASSERT_TRUE(names->WaitHeld(int(plat::HostResolver::kMaxWorkers)));
    Open("rtmp://timedout.test:1935/live");
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return resolver->GetCounts().queued == 1; }));
    ASSERT_TRUE(log.connectDone.WaitFor(1, std::chrono::seconds(10)));
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.connectStatuses, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
    }
    EXPECT_EQ(resolver->GetCounts().queued, 0u);
    Open("rtmp://closed.test:1935/live");
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return resolver->GetCounts().queued == 1; }));
    ASSERT_EQ(connector.Close(id.c_str(), 0), 0u);
    ASSERT_TRUE(log.closed.WaitFor(1));
    EXPECT_EQ(resolver->GetCounts().queued, 0u);
    names->ReleaseAll();
    EXPECT_EQ(names->Started("timedout.test") + names->Started("closed.test"), 0);
}

// More look-ups waiting than the resolver takes: the attempt fails as a time-out does and is tried again
// after the back-off, until the look-ups ahead have gone.
TEST_F(HeldRuntime, AFullLookUpQueueIsRetriedUntilThereIsRoom) {
    QuickRetries(50, 200, 8);
    OwnServer server;
    ASSERT_TRUE(server.Start());
    uint64_t held[plat::HostResolver::kMaxPending];
    for (uint32_t i = 0; i < plat::HostResolver::kMaxPending; ++i)
        held[i] = Hold(int(i));
    Open("rtmp://localhost:" + std::to_string(server.port) + "/live");
    ASSERT_TRUE(log.connectDone.WaitFor(1));
    // Their owners give up on them, the queued ones first: a worker freed of a running one would take
    // the next queued one, and hang in it until the test ends.
    for (uint32_t i = plat::HostResolver::kMaxPending; i-- > 0;)
        resolver->Cancel(held[i]);
    EXPECT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success"));
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_GE(log.connectStatuses.size(), 2u);
        EXPECT_EQ(log.connectStatuses.front(), uint32_t(NW::NW_R_QUEUEFULL));
        EXPECT_EQ(log.connectStatuses.back(), 0u);
        EXPECT_TRUE(log.closeReasons.empty());
    }
    EXPECT_LT(StopConnector().count(), 3000);
    server.Stop();
}

// ---- nginx ----

namespace {

bool HaveTools() {
    return NginxRtmp::Available() && access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0;
}

// ffmpeg publishing a test pattern to nginx for a while.
bool PublishWithFfmpeg(Process& ffmpeg, uint16_t port, const std::string& name, int seconds) {
    return ffmpeg.Start({"/usr/bin/ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f",
                         "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "flv",
                         "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name});
}

// Publishers feeding the local name in the default pool (0 when no pipe has that name).
uint32_t LocalPublishers(const char* name) {
    PublisherMgr* pool = AcquirePublisherMgr(0);
    PublishPipe* pipe = nullptr;
    uint32_t count = 0;
    if (pool && pool->CreatePipe(name, &pipe, PublisherMgr::CREATE_FIND) == 0 && pipe) {
        count = pipe->PublisherCount();
        pool->ReleasePipe(&pipe, false);
    }
    if (pool)
        ReleasePublisherMgr(pool);
    return count;
}

// A subscriber of the default pool that waits for a local name and keeps what reaches it.
struct LocalPlayer {
    qvxtest::RecordingStream sink{true};
    Subscriber* subscriber = new Subscriber;
    explicit LocalPlayer(const char* name) {
        EXPECT_EQ(subscriber->Init(0, &sink), 0u);
        sink.Bind(subscriber);
        subscriber->Subscribe(name, true);
    }
    ~LocalPlayer() { Subscriber::Release(&subscriber); }
    // Video frames seen within the time, pumping as the connection's task would.
    std::vector<qvxtest::Seen> Frames(std::chrono::milliseconds within, size_t want) {
        std::vector<qvxtest::Seen> frames;
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end && frames.size() < want) {
            sink.Pump();
            for (const qvxtest::Seen& s : sink.Sends())
                if (s.type == MSG_VIDEO)
                    frames.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return frames;
    }
};

}  // namespace

TEST_F(Runtime, NginxAcceptsThePlainAndTheDigestHandshake) {
    if (!NginxRtmp::Available())
        GTEST_SKIP() << "nginx with its RTMP module is needed";
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    int n = 0;
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest);
        Open("rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live", digest);
        ++n;
        ASSERT_TRUE(log.commandCount.WaitFor(n)) << nginx.Log();
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.commands.back().InfoString("code"), "NetConnection.Connect.Success");
    }
}

TEST_F(Runtime, NginxEdgePullAcrossARemoteUnpublishAndRepublish) {
    if (!HaveTools())
        GTEST_SKIP() << "nginx with its RTMP module, ffmpeg and ffprobe are needed";
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    Process ffmpeg;
    ASSERT_TRUE(PublishWithFfmpeg(ffmpeg, nginx.Port(), "cam", 30));
    Open("rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live", true);
    ASSERT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success")) << nginx.Log();
    const uint32_t streamId = CreateStream(2);
    ASSERT_NE(streamId, 0u);
    LocalPlayer player("edgeCam");
    Request(NewRequest("edgeStream", streamId, uintptr_t("cam"), uintptr_t("edgeCam")));
    std::vector<qvxtest::Seen> frames = player.Frames(std::chrono::seconds(15), 50);
    ASSERT_GE(frames.size(), 50u) << nginx.Log();
    // 25 frames a second, in order: times rise, and 50 frames span about two seconds.
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].time, frames[i - 1].time);
    const uint64_t span = frames.back().time - frames.front().time;
    EXPECT_GT(span, 1500u);
    EXPECT_LT(span, 2600u);

    // The remote publisher goes away and comes back: the local stream follows (nginx marks both with
    // stream EOF and stream begin).
    ffmpeg.Stop();
    for (int i = 0; i < 200 && LocalPublishers("edgeCam") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(LocalPublishers("edgeCam"), 0u) << nginx.Log();
    Process again;
    ASSERT_TRUE(PublishWithFfmpeg(again, nginx.Port(), "cam", 30));
    for (int i = 0; i < 200 && LocalPublishers("edgeCam") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(LocalPublishers("edgeCam"), 1u) << nginx.Log();
    LocalPlayer second("edgeCam");
    EXPECT_GE(second.Frames(std::chrono::seconds(15), 25).size(), 25u);
}

TEST_F(Runtime, NginxPushOfALocalStreamPlaysBackWithFfprobe) {
    if (!HaveTools())
        GTEST_SKIP() << "nginx with its RTMP module, ffmpeg and ffprobe are needed";
    qvxtest::TempDir dir;
    const std::string flv = dir / "src.flv";
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(flv, 5, "-c:v libx264 -preset ultrafast -g 25 -c:a aac"));
    const std::string bytes = qvxtest::ReadFile(flv);
    // The file's tags as messages, fed through a local publisher.
    std::vector<std::unique_ptr<PPacket>> tags;
    for (size_t at = 13; at + 11 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        if (at + 11 + size > bytes.size())
            break;
        auto packet = std::make_unique<PPacket>();
        packet->header.typeId = p[0] & 0x1F;
        packet->header.timestamp = uint32_t(p[7]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
        packet->header.chunkStreamId = 4;
        packet->header.length = size;
        packet->payload.Write(p + 11, size);
        tags.push_back(std::move(packet));
        at += 11 + size + 4;
    }
    ASSERT_GT(tags.size(), 100u);
    qvxtest::RecordingStream sourceSink;
    auto* source = new Publisher;
    ASSERT_EQ(source->Init(0, "pushLocal", &sourceSink), 0u);
    ASSERT_TRUE(source->Start());
    size_t fed = 0;
    auto feedUntil = [&](uint32_t ms) {
        while (fed < tags.size() && tags[fed]->header.timestamp <= ms)
            source->QueuePacket(*tags[fed++]);
    };
    feedUntil(0);

    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    Open("rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live", true);
    ASSERT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success")) << nginx.Log();
    const uint32_t streamId = CreateStream(2);
    ASSERT_NE(streamId, 0u);
    Request(NewRequest("publishStream", streamId, uintptr_t("pushed"), uintptr_t("pushLocal")));
    ASSERT_TRUE(log.WaitCommand("onStatus", nullptr, "NetStream.Publish.Start")) << nginx.Log();

    // ffprobe plays the pushed stream from nginx while the file is fed in real time.
    std::string probe;
    std::thread prober([&] {
        probe = qvxtest::RunCommand("ffprobe -v error -analyzeduration 1000000 -rw_timeout 8000000 "
                                    "-show_entries stream=codec_name -of csv=p=0 rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live/pushed 2>&1");
    });
    const auto start = std::chrono::steady_clock::now();
    while (fed < tags.size()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        feedUntil(uint32_t(ms.count()) + 500);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    prober.join();
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe << nginx.Log() << ::testing::PrintToString(log.Codes());
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

    // The local publisher going away releases the remote stream with a command nginx acts on: the
    // name can be published again at once.
    Publisher::Release(&source);
    log.streamClosed.WaitFor(1, std::chrono::seconds(5));
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.streamCloses, (std::vector<uint32_t>{streamId}));
        log.commands.clear();
    }
    Process ffmpeg;
    ASSERT_TRUE(PublishWithFfmpeg(ffmpeg, nginx.Port(), "pushed", 10));
    // Our push was the first publish of the name; ffmpeg's is the second, refused or not.
    ASSERT_TRUE(nginx.WaitForPublish("pushed", 2)) << nginx.Log();
    const std::string after = qvxtest::RunCommand(
        "ffprobe -v error -rw_timeout 8000000 -show_entries stream=codec_name -of csv=p=0 rtmp://127.0.0.1:" +
        std::to_string(nginx.Port()) + "/live/pushed 2>&1");
    EXPECT_NE(after.find("h264"), std::string::npos) << after << nginx.Log();
    EXPECT_EQ(nginx.Log().find("already publishing"), std::string::npos) << nginx.Log();
}

TEST_F(Runtime, AStalledNginxIsClosedOnceNothingArrivesForTheDeadTimeout) {
    if (!NginxRtmp::Available())
        GTEST_SKIP() << "nginx with its RTMP module is needed";
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    // A ping at every check (every 5 s); dead after 6 s without anything received.
    options.SetInt(NetConnOutMgr::kOptAcInterval, 1);
    options.SetInt(NetConnOutMgr::kOptDeadTimeout, 6);
    Open("rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live", true);
    ASSERT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success")) << nginx.Log();
    // The server keeps the connection open but reads and answers nothing; our pings still go into the
    // socket buffers, so only what is received tells.
    nginx.Suspend();
    const auto start = std::chrono::steady_clock::now();
    const bool closed = log.closed.WaitFor(1, std::chrono::seconds(25));
    const auto waited = std::chrono::steady_clock::now() - start;
    nginx.Resume();
    nginx.Stop();
    ASSERT_TRUE(closed);
    EXPECT_LT(waited, std::chrono::seconds(20));
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
}

// nginx frozen by SIGSTOP still takes TCP connections (the kernel does) and answers nothing: a new
// connection is left at its connect deadline. A pull of a name nobody publishes, where nginx keeps the
// player waiting and sends nothing, is dropped once it has brought nothing for the idle bound; its
// connection stays (the deadline ended with the answer to "connect").
TEST_F(Runtime, AFrozenNginxIsLeftAtTheDeadlineAndAPullThatBringsNothingIsDropped) {
    if (!NginxRtmp::Available())
        GTEST_SKIP() << "nginx with its RTMP module is needed";
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    options.SetInt(NetConnOutMgr::kOptConnectTimeout, 2);
    options.SetInt(NetConnOutMgr::kOptPullIdleTimeout, 1);
    const std::string live = "rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/live";
    Open(live, true);
    ASSERT_TRUE(log.WaitCommand("_result", nullptr, "NetConnection.Connect.Success")) << nginx.Log();
    const uint32_t streamId = CreateStream(2);
    ASSERT_NE(streamId, 0u);
    Request(NewRequest("edgeStream", streamId, uintptr_t("nobody"), uintptr_t("nobodyHere")));
    // The manager checks every 5 s: dropped within one check after the bound.
    ASSERT_TRUE(log.streamClosed.WaitFor(1, std::chrono::seconds(12))) << nginx.Log();
    {
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.streamCloses, (std::vector<uint32_t>{streamId}));
        EXPECT_EQ(log.streamCloseReasons, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
        EXPECT_TRUE(log.closeReasons.empty());
    }
    EXPECT_EQ(LocalPublishers("nobodyHere"), 0u);

    nginx.Suspend();
    const auto start = std::chrono::steady_clock::now();
    Open(live, true);
    const bool closed = log.closed.WaitFor(1, std::chrono::seconds(10));
    const auto waited = Since(start);
    nginx.Resume();
    ASSERT_TRUE(closed);
    EXPECT_LT(waited.count(), 5000);
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.closeReasons, (std::vector<uint32_t>{uint32_t(NW::NW_R_TIMEDOUT)}));
}
