// The server front and its connection manager over real loopback sockets: accepting, client ids,
// time-outs and pings on a short tick with an injected clock, totals and statistics by client id, media
// lookups that stay inside the folders, and stops that never hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NW/NWBlockingPool.h"
#include "NW/NWFVar.h"
#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "conn/FileLookups.h"
#include "conn/NetConn.h"
#include "conn/RTMPServer.h"
#include "support/FlvFixture.h"
#include "support/HeldBuild.h"
#include "support/HungFile.h"
#include "support/LogLines.h"
#include "support/RawPublisher.h"
#include "support/RtmpPeer.h"
#include "support/RtmpSocketClient.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

using namespace qvxtest;

namespace {

std::atomic<uint32_t> g_now{1700000000};
uint32_t TestClock() { return g_now.load(); }

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(m_media.c_str(), 0755);
        RTMP::RTMPServer::SetDefaultOptions(&m_options, 0, m_media.c_str(), 2);
    }
    void TearDown() override {
        m_server.Stop();
        RTMP::NetConnCore::SetClock(nullptr);
    }
    // Starts with a short tick (checks every 10 ticks of 10 ms... see kTicksPerCheck) and the test clock.
    void StartServer(bool testClock = false) {
        if (testClock)
            RTMP::NetConnCore::SetClock(&TestClock);
        ASSERT_EQ(m_server.Start(&m_options), 0u);
        m_server.GetManager()->SetTickInterval(5);
        ASSERT_EQ(m_server.Notify(), 0u);
        m_port = m_server.GetPort();
        ASSERT_NE(m_port, 0);
    }
    RTMP::NetConnMgr& Mgr() { return *m_server.GetManager(); }
    // Stream 1 of a connected client, playing name.
    static bool Play(Client& c, const char* name) { return CreateStream(c) && SendPlay(c, name); }
    static bool CreateStream(Client& c) {
        return SendAll(c.fd, c.peer.Call("createStream", 2)) &&
               c.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2; });
    }
    // A play of name on stream 1 with the name alone: live when published, else the file.
    static bool SendPlay(Client& c, const char* name) { return SendAll(c.fd, c.peer.Play(name)); }
    // A play of name on the stream that replaces what the stream plays (reset), live when published, else
    // the file.
    static bool SendPlayInstead(Client& c, const std::string& name, uint32_t stream = 1) {
        RTMP::MCommand* play = RtmpPeer::NewCommand("play", 0, 8, stream);
        for (const AMF::AMFVarPtr& a : {AMF::NewAMFString(name.c_str()), AMF::NewAMFNumber(-2), AMF::NewAMFNumber(-1),
                                        AMF::NewAMFBool(true)})
            play->AddArgument(a);
        const bool sent = SendAll(c.fd, c.peer.Encode(*play));
        delete play;
        return sent;
    }
    static std::function<bool(const qvxtest::PeerMessage&)> Status(const char* code) {
        return [code](const qvxtest::PeerMessage& m) { return m.InfoString("code") == code; };
    }
    // A stop while the index of a big file is being built for a play or a getStreamLength.
    // The server started and a client whose play (or length lookup) of big.flv waits on the file's index
    // build, held from its start.
    void StartALongBuild(bool lengthLookup, std::unique_ptr<qvxtest::HeldBuild>* held, Client& c);
    void StopDuringABuild(bool lengthLookup);
    // A client whose play waits on a file whose open hangs goes away, or the server stops.
    void LeaveDuringAHungOpen(bool serverStops);

    qvxtest::TempDir m_dir{"qvx-server"};
    const std::string m_media = m_dir / "media/";
    NW::NWOptions m_options;
    RTMP::RTMPServer m_server;
    uint16_t m_port = 0;
};

TEST_F(ServerTest, WithoutHandlerEveryClientIsAcceptedAndReachableById) {
    StartServer();
    Client a, b;
    const std::string idA = a.Connect(m_port), idB = b.Connect(m_port);
    ASSERT_FALSE(idA.empty());
    ASSERT_FALSE(idB.empty());
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetActiveCount() == 2; }));

    // Statistics by id; the url the client connected with.
    std::string url;
    EXPECT_EQ(m_server.WithClientStats(idA.c_str(), [](RTMP::RTMPStats* s, void* d) {
        *static_cast<std::string*>(d) = s->GetUrl();
    }, &url), 0u);
    EXPECT_EQ(url, "live");
    EXPECT_EQ(m_server.AttachClient(idA.c_str(), 77), 0u);
    uintptr_t value = 0;
    EXPECT_EQ(m_server.GetClientValue(idA.c_str(), &value), 0u);
    EXPECT_EQ(value, 77u);

    // Bad and unknown ids.
    EXPECT_EQ(m_server.CloseClient("", 0), NW::NW_R_INVALIDARGS);
    EXPECT_EQ(m_server.CloseClient(nullptr, 0), NW::NW_R_INVALIDARGS);
    EXPECT_EQ(m_server.CloseClient("nobody", 0), NW::NW_R_NOTFOUND);

    uint64_t recv = 0, sent = 0, active = 0;
    EXPECT_EQ(m_server.GetStats(&recv, &sent, &active), 0u);
    EXPECT_GT(recv, 2u * 1536);
    EXPECT_GT(sent, 2u * 1536);
    EXPECT_EQ(active, 2u);

    // Closing by id: the client sees the socket close, the id is forgotten, the connection deleted.
    EXPECT_EQ(m_server.CloseClient(idA.c_str(), 5), 0u);
    EXPECT_TRUE(a.ClosedWithin(5s));
    EXPECT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 1; }));
    EXPECT_EQ(m_server.CloseClient(idA.c_str(), 0), NW::NW_R_NOTFOUND);

    // A client going away is deleted too; with none left the ticker stops.
    close(b.fd);
    b.fd = -1;
    EXPECT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return !Mgr().IsTimerArmed(); }));
}

TEST_F(ServerTest, BeforeStartAndAfterStop) {
    EXPECT_EQ(m_server.Notify(), NW::NW_R_FAILURE);
    EXPECT_EQ(m_server.CloseClient("x", 0), NW::NW_R_UNEXPECTED);
    uint64_t a, b, c;
    EXPECT_EQ(m_server.GetStats(&a, &b, &c), NW::NW_R_UNEXPECTED);
    // A missing option is refused without leaving anything running.
    NW::NWOptions partial;
    partial.SetInt("OPT_RTMPSERVER_WORKERCOUNT", 2);
    EXPECT_EQ(m_server.Start(&partial), NW::NW_R_INVALIDARGS);
    StartServer();
    m_server.Stop();
    EXPECT_EQ(m_server.CloseClient("x", 0), NW::NW_R_UNEXPECTED);
    EXPECT_EQ(m_server.Notify(), NW::NW_R_FAILURE);
}

// A handler that starts connections but never lets them in (the application has not decided).
class Undecided : public RTMP::RTMPServerHandler {
public:
    void OnNewClient(RTMP::NetConn* conn, uint32_t, const NW::NWSockAddr&, const NW::NWSockAddr&) override {
        ++count;
        conn->PostStart();
    }
    std::atomic<int> count{0};
};

TEST_F(ServerTest, TimeOutsPingsAndOptionChanges) {
    m_options.SetInt("OPT_NETCONNMGR_ACINTERVAL", 30);
    m_options.SetInt("OPT_NETCONNMGR_DEADCONNTIMEOUT", 100);
    m_options.SetInt("OPT_NETCONNMGR_ACTIVECONNTIMEOUT", 0);
    m_options.SetInt("OPT_NETCONNMGR_ACCEPTTIMEOUT", 20);
    StartServer(true);

    Client c;
    ASSERT_FALSE(c.Connect(m_port).empty());
    ASSERT_TRUE(Eventually([&] { return Mgr().GetActiveCount() == 1; }));
    // The ping interval passes: a ping request arrives (user control 6).
    g_now += 31;
    auto isPing = [](const qvxtest::PeerMessage& m) {
        return (m.header.typeId & 0xFF) == RTMP::MSG_USER_CTRL && m.payload.size() >= 2 && m.payload[1] == 6;
    };
    EXPECT_NE(c.WaitFor(isPing, 3s), nullptr);
    // Not dead yet; then silent past the dead-connection time-out: closed.
    EXPECT_FALSE(c.ClosedWithin(300ms));
    g_now += 100;
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }));

    // A value too large to report itself as an integer is still one; 0 turns the rule off.
    m_options.SetValue("OPT_NETCONNMGR_ACTIVECONNTIMEOUT", new NW::NWFInt(0x10000001));
    EXPECT_EQ(Mgr().GetActiveConnTimeout(), 0x10000001u);
    m_options.SetInt("OPT_NETCONNMGR_DEADCONNTIMEOUT", 0);
    EXPECT_EQ(Mgr().GetDeadConnTimeout(), 0u);
    m_options.SetString("OPT_NETCONNMGR_ACINTERVAL", "5");  // not a number: ignored
    EXPECT_EQ(Mgr().GetActiveCheckInterval(), 30u);
    m_options.SetInt("OPT_NETCONNMGR_EOFTIMES", 2);
    EXPECT_EQ(Mgr().GetEofTimes(), 2u);
    // New media folders while running change nothing.
    auto* folders = new NW::NWFArray;
    folders->PushString("/");
    m_options.SetValue("OPT_NETCONNMGR_MEDIAFOLDERS", folders);
    std::string found;
    EXPECT_EQ(Mgr().FindMediaFile("etc/hostname", &found), NW::NW_R_NOTFOUND);
    Client quiet;
    ASSERT_FALSE(quiet.Connect(m_port).empty());
    g_now += 1000;
    EXPECT_FALSE(quiet.ClosedWithin(400ms));

    // A connection the application never accepts is closed after the accept time-out.
    Undecided undecided;
    m_server.SetHandler(&undecided);
    const int fd = Dial(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return Mgr().GetPendingCount() == 1; }));
    EXPECT_EQ(RecvFor(fd, 300ms).size(), 0u);  // no handshake answer while pending
    g_now += 21;
    bool eof = false;
    RecvFor(fd, 3s, SIZE_MAX, &eof);
    EXPECT_TRUE(eof);
    close(fd);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetPendingCount() == 0; }));
}

// The handshake time-out: the default, a change while running, and a
// connection the application has not accepted yet (so it never got to the handshake) held to it as well.
TEST_F(ServerTest, HandshakeTimeOutClosesConnectionsThatNeverConnect) {
    StartServer();
    EXPECT_EQ(Mgr().GetHandshakeTimeout(), RTMP::NetConnMgr::kDefaultHandshakeTimeout);
    m_options.SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", 1);
    ASSERT_TRUE(Eventually([&] { return Mgr().GetHandshakeTimeout() == 1; }));

    Client connected;
    ASSERT_FALSE(connected.Connect(m_port).empty());
    Undecided undecided;
    m_server.SetHandler(&undecided);
    const auto opened = std::chrono::steady_clock::now();
    const int fd = Dial(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return Mgr().GetPendingCount() == 1; }));
    bool eof = false;
    RecvFor(fd, 5s, SIZE_MAX, &eof);
    const auto after = std::chrono::steady_clock::now() - opened;
    EXPECT_TRUE(eof);
    EXPECT_GE(after, 950ms);
    EXPECT_LE(after, 3s);
    close(fd);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetPendingCount() == 0; }));
    // The client that went through connect long before is still there.
    EXPECT_FALSE(connected.ClosedWithin(300ms));
    EXPECT_EQ(Mgr().GetActiveCount(), 1u);
}

// A burst of arrivals gives back the memory its set-up left once it has settled, at the next quiet tick,
// not at the periodic check ten seconds after the first of them.
TEST_F(ServerTest, ASettledBurstOfArrivalsGivesBackFreeMemoryAtOnce) {
    StartServer();
    Mgr().SetTickInterval(RTMP::NetConnMgr::kDefaultTickMs);  // the check comes every 20 ticks: 10 s
    const uint32_t before = Mgr().GetTrimCount();
    const uint32_t burst = RTMP::NetConnMgr::kTrimAfterClosed + 44;
    std::vector<int> fds;
    for (uint32_t i = 0; i < burst; ++i) {
        const int fd = Dial(m_port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() >= burst; }));
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() > before; }, 4s));
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }, 10s));
}

// A steady churn (clients come and go while others stay, the count never far from where it was) leaves
// what every departed connection held: it is given back at the periodic check once many have gone, and
// when the last connection leaves, however few came before.
TEST_F(ServerTest, ASteadyChurnGivesBackFreeMemoryAtTheCheckAndWhenTheLastClientLeaves) {
    StartServer();
    const int staying = Dial(m_port);
    ASSERT_GE(staying, 0);
    ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 1; }));
    uint32_t before = Mgr().GetTrimCount();
    const uint32_t churn = RTMP::NetConnMgr::kTrimAfterClosed + 20;
    for (uint32_t done = 0; done < churn; done += 16) {
        int fds[16];
        for (int& fd : fds)
            ASSERT_GE(fd = Dial(m_port), 0);
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 17; }));
        for (int fd : fds)
            close(fd);
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 1; }));
    }
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() > before; }, 2s));

    // A few more come and go, then the one that stayed leaves.
    for (int i = 0; i < 3; ++i) {
        const int fd = Dial(m_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 2; }));
        close(fd);
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 1; }));
    }
    before = Mgr().GetTrimCount();
    close(staying);
    ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() > before; }, 1s));
}

// A release asked for from outside the connection count (the binding, after large commands went
// through): at once and again a moment later when no connection is there; at the next tick and again a
// moment later while one is.
TEST_F(ServerTest, AReleaseAskedForRunsNowOrAtTheNextTickAndOnceMoreLater) {
    StartServer();
    uint32_t before = Mgr().GetTrimCount();
    ASSERT_EQ(m_server.RequestTrim(), 0u);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() == before + 1; }, 1s));
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() == before + 2; }, 4s));

    Client connected;
    ASSERT_FALSE(connected.Connect(m_port).empty());
    ASSERT_TRUE(Mgr().IsTimerArmed());
    before = Mgr().GetTrimCount();
    ASSERT_EQ(m_server.RequestTrim(), 0u);
    EXPECT_TRUE(Eventually([&] { return Mgr().GetTrimCount() >= before + 2; }, 5s));
}

// On the services of a runtime that runs already: the server borrows them and leaves them running.
TEST_F(ServerTest, StartSharedBorrowsARunningRuntime) {
    NW::NWRuntime shared;
    ASSERT_EQ(shared.Start(NW::NWRuntime::kAll, 2, 2), 0u);
    {
        RTMP::RTMPServer server;
        ASSERT_EQ(server.StartShared(&m_options, shared.GetSecondTaskMgr(), shared.GetFirstTaskMgr(),
                                     shared.GetTimerMgr(), shared.GetSocketMgr(), shared.GetRateLimiter()),
                  0u);
        ASSERT_EQ(server.Notify(), 0u);
        Client c;
        EXPECT_FALSE(c.Connect(server.GetPort()).empty());
        server.Stop();
        EXPECT_TRUE(c.ClosedWithin(3s));
    }
    EXPECT_NE(shared.GetSocketMgr(), nullptr);
    // A second server on the same services still works.
    RTMP::RTMPServer again;
    ASSERT_EQ(again.StartShared(&m_options, shared.GetSecondTaskMgr(), shared.GetFirstTaskMgr(), shared.GetTimerMgr(),
                                shared.GetSocketMgr(), shared.GetRateLimiter()),
              0u);
    ASSERT_EQ(again.Notify(), 0u);
    Client d;
    EXPECT_FALSE(d.Connect(again.GetPort()).empty());
    again.Stop();
    shared.Stop();
}

TEST_F(ServerTest, PublishIdChangeAppliesToLaterConnections) {
    StartServer();
    m_options.SetValue("OPT_RTMPSERVER_PUBLISHID", new NW::NWFInt(0x10000002));
    EXPECT_EQ(m_server.GetPublishId(), 0x10000002u);
    m_options.SetString("OPT_RTMPSERVER_PUBLISHID", "3");
    EXPECT_EQ(m_server.GetPublishId(), 0x10000002u);
}

TEST_F(ServerTest, StopWithClientsConnectingNeverHangs) {
    for (int round = 0; round < 3; ++round) {
        RTMP::RTMPServer server;
        ASSERT_EQ(server.Start(&m_options), 0u);
        Undecided undecided;
        if (round == 1)
            server.SetHandler(&undecided);  // pending connections at stop
        ASSERT_EQ(server.Notify(), 0u);
        const uint16_t port = server.GetPort();
        std::atomic<bool> go{true};
        std::atomic<int> arrived{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t)
            clients.emplace_back([&, t] {
                while (go.load()) {
                    Client c;
                    if (t % 2 == 0)
                        c.Connect(port);
                    else
                        c.fd = Dial(port);  // connected, silent
                    ++arrived;
                }
            });
        // The stop comes while clients keep arriving: some have come (and gone), others are on their way.
        const bool arriving = Eventually([&] { return arrived.load() >= 8; }, 10s);
        auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
        const bool done = stopped.wait_for(15s) == std::future_status::ready;
        go = false;
        for (auto& t : clients)
            t.join();
        EXPECT_TRUE(arriving) << "no clients came in round " << round;
        ASSERT_TRUE(done) << "stop hangs in round " << round;
    }
}

TEST_F(ServerTest, ClientIdsAreUniqueWithinOneSecondAndDiscardFreesTheConnection) {
    StartServer(true);
    RTMP::NetConn* a = Mgr().CreateConnection();
    RTMP::NetConn* b = Mgr().CreateConnection();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string prefix = std::to_string(g_now.load());
    EXPECT_EQ(std::string(a->GetClientId()).substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::string(b->GetClientId()).size(), prefix.size() + 8);
    EXPECT_NE(std::string(a->GetClientId()), std::string(b->GetClientId()));
    EXPECT_EQ(Mgr().GetConnectionCount(), 2u);
    EXPECT_EQ(Mgr().GetPendingCount(), 2u);  // counted and listed before they ever start
    const std::string idA = a->GetClientId();
    Mgr().DiscardConnection(a);
    Mgr().DiscardConnection(b);
    EXPECT_EQ(Mgr().GetConnectionCount(), 0u);
    EXPECT_EQ(m_server.CloseClient(idA.c_str(), 0), NW::NW_R_NOTFOUND);
}

TEST_F(ServerTest, MediaLookupsStayInsideTheFolders) {
    StartServer();
    const std::string flv = qvxtest::MakeSynthFlv(3, 10, 10, true);
    auto write = [](const std::string& path, const std::string& bytes) { qvxtest::WriteFile(path, bytes); };
    write(m_media + "movie.flv", flv);
    mkdir((m_media + "sub").c_str(), 0755);
    write(m_media + "sub/inner.flv", flv);
    write(m_dir / "outside.flv", flv);
    ASSERT_EQ(symlink((m_dir / "outside.flv").c_str(), (m_media + "link.flv").c_str()), 0);

    std::string path;
    EXPECT_TRUE(Mgr().FindStreamFile("movie", &path));
    EXPECT_TRUE(Mgr().FindStreamFile("sub/inner", &path));
    for (const char* bad : {"../outside", "link", "/etc/passwd", "sub/../../outside", "", "a\x01"})
        EXPECT_FALSE(Mgr().FindStreamFile(bad, &path)) << bad;
    EXPECT_EQ(Mgr().FindMediaFile("movie.flv", &path), 0u);
    EXPECT_EQ(Mgr().FindMediaFile("link.flv", &path), NW::NW_R_NOTFOUND);
    EXPECT_EQ(Mgr().FindMediaFile("../outside.flv", &path), NW::NW_R_NOTFOUND);

    // getStreamLength: the file's length, worked out from an index written beside the file.
    Client c;
    ASSERT_FALSE(c.Connect(m_port).empty());
    auto ask = [&](const char* name, double tid) -> const qvxtest::PeerMessage* {
        EXPECT_TRUE(SendAll(c.fd, c.peer.Call("getStreamLength", tid, AMF::NewAMFString(name))));
        return c.WaitFor([tid](const qvxtest::PeerMessage& m) { return m.transactionId == tid && m.name != ""; });
    };
    const qvxtest::PeerMessage* m = ask("movie", 7);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, "_result");
    EXPECT_GT(m->InfoNumber(), 0);
    EXPECT_EQ(access((m_media + "movie.flv.idx").c_str(), F_OK), 0);
    m = ask("link", 8);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->InfoString("code"), "NetStream.Play.StreamNotFound");
    EXPECT_NE(access((m_dir / "outside.flv.idx").c_str(), F_OK), 0);  // nothing written outside

    // A read-only folder: the length is still answered, no index is written.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((m_media + "sub").c_str(), 0555), 0);
        m = ask("sub/inner", 9);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name, "_result");
        EXPECT_NE(access((m_media + "sub/inner.flv.idx").c_str(), F_OK), 0);
    }
}

TEST_F(ServerTest, StreamInfoNamesWhatEachStreamPlaysOrPublishes) {
    StartServer();
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie.flv", qvxtest::MakeSynthFlv(2, 10, 10, true)));
    Client c;
    const std::string id = c.Connect(m_port);
    ASSERT_FALSE(id.empty());
    for (double tid : {2.0, 3.0}) {
        ASSERT_TRUE(SendAll(c.fd, c.peer.Call("createStream", tid)));
        ASSERT_NE(c.WaitFor([tid](const qvxtest::PeerMessage& m) { return m.transactionId == tid; }), nullptr);
    }
    auto command = [&](uint32_t streamId, const char* name, std::vector<AMF::AMFVarPtr> args) {
        RTMP::MCommand* call = RtmpPeer::NewCommand(name, 0, 8, streamId);
        for (const AMF::AMFVarPtr& a : args)
            call->AddArgument(a);
        EXPECT_TRUE(SendAll(c.fd, c.peer.Encode(*call)));
        delete call;
    };
    auto status = [&](const char* code) {
        return c.WaitFor([code](const qvxtest::PeerMessage& m) { return m.InfoString("code") == code; }) != nullptr;
    };
    command(1, "publish", {AMF::NewAMFString("cam"), AMF::NewAMFString("live")});
    ASSERT_TRUE(status("NetStream.Publish.Start"));
    command(2, "play", {AMF::NewAMFString("movie")});
    ASSERT_TRUE(status("NetStream.Play.Start"));

    auto streamInfo = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        m_server.WithClientStats(id.c_str(), [](RTMP::RTMPStats* s, void* d) {
            auto* list = static_cast<std::vector<std::pair<std::string, std::string>>*>(d);
            AMF::AMFVarPtr props = s->GetProperties();
            auto* object = dynamic_cast<AMF::AMF0Object*>(props.get());
            auto* info = object ? dynamic_cast<AMF::AMF0Object*>(object->GetMember("streamInfo").get()) : nullptr;
            if (info == nullptr)
                return;
            for (const char* key : {"1", "2"})
                if (AMF::AMFString* name = AMF::AsString(info->GetMember(key)))
                    list->push_back({key, name->c_str()});
        }, &out);
        return out;
    };
    using Names = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(streamInfo(), (Names{{"1", "cam"}, {"2", "movie"}}));
    // A stream that is deleted leaves the record.
    ASSERT_TRUE(SendAll(c.fd, c.peer.Call("deleteStream", 0, AMF::NewAMFNumber(2))));
    EXPECT_TRUE(Eventually([&] { return streamInfo() == Names{{"1", "cam"}}; }));
}

}  // namespace

// First plays of many files without an index build them on the blocking pool, a few at a time: not on
// a thread each, nor on the connections' workers (whose other connections would wait). Every play
// still starts once its index is there.
TEST_F(ServerTest, FirstPlaysOfManyUnindexedFilesBuildOnThePoolsFewThreads) {
    StartServer();
    constexpr uint32_t kFiles = 12;
    for (uint32_t i = 0; i < kFiles; ++i)
        ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie" + std::to_string(i) + ".flv", qvxtest::MakeSynthFlv(1, 10, 10, true)));
    static std::mutex m;
    static std::condition_variable cv;
    static std::set<std::thread::id> threads;
    static uint32_t building;
    static bool open;
    threads.clear();
    building = 0;
    open = false;
    FLVUtils::FLVIndex::s_buildHook = [](const char*) {
        std::unique_lock<std::mutex> lock(m);
        threads.insert(std::this_thread::get_id());
        ++building;
        cv.wait_for(lock, 30s, [] { return open; });
    };
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    const uint32_t poolThreads = pool->GetThreadLimit();
    ASSERT_LT(poolThreads, kFiles);
    std::vector<std::unique_ptr<Client>> clients;
    for (uint32_t i = 0; i < kFiles; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_FALSE(clients.back()->Connect(m_port).empty());
        ASSERT_TRUE(Play(*clients.back(), ("movie" + std::to_string(i)).c_str()));
    }
    // As many builds run as the pool has threads; the others wait in its queue.
    const bool settled = Eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return building == poolThreads && pool->GetQueued() == kFiles - poolThreads;
    }, 20s);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(settled) << building << " builds running, " << pool->GetQueued() << " queued";
        EXPECT_EQ(threads.size(), poolThreads);
        open = true;
        cv.notify_all();
    }
    for (auto& c : clients)
        EXPECT_NE(c->WaitFor([](const qvxtest::PeerMessage& msg) { return msg.InfoString("code") == "NetStream.Play.Start"; }, 10s),
                  nullptr);
    FLVUtils::FLVIndex::s_buildHook = nullptr;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(building, kFiles);
    EXPECT_LE(threads.size(), poolThreads);
}

void ServerTest::StartALongBuild(bool lengthLookup, std::unique_ptr<qvxtest::HeldBuild>* held, Client& c) {
    const std::string flv = m_media + "big.flv";
    // A real start and then a gigabyte of nothing (sparse): a build that would read for a while.
    ASSERT_TRUE(qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(1, 10, 10, true)));
    ASSERT_EQ(truncate(flv.c_str(), int64_t(1) << 30), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(flv.c_str(), real), nullptr);
    *held = std::make_unique<qvxtest::HeldBuild>(real);
    StartServer();
    ASSERT_FALSE(c.Connect(m_port).empty());
    if (lengthLookup)
        ASSERT_TRUE(SendAll(c.fd, c.peer.Call("getStreamLength", 5, AMF::NewAMFString("big"))));
    else
        ASSERT_TRUE(Play(c, "big"));
    ASSERT_TRUE((*held)->WaitStarted());
}

void ServerTest::StopDuringABuild(bool lengthLookup) {
    std::unique_ptr<qvxtest::HeldBuild> held;
    Client c;
    ASSERT_NO_FATAL_FAILURE(StartALongBuild(lengthLookup, &held, c));
    auto stopped = std::async(std::launch::async, [&] { m_server.Stop(); });
    const bool returned = stopped.wait_for(20s) == std::future_status::ready;
    held->Open();
    EXPECT_TRUE(returned) << "the stop waited for the build";
    EXPECT_EQ(held->WaitEnded(), uint32_t(NW::NW_R_CANCELED));
    stopped.wait();
    // No index, whole or half-written, under any name.
    std::vector<std::string> names;
    if (DIR* d = opendir(m_media.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"big.flv"});
}

// A stop (the manager's, the server's) during a long index build returns at once: the play's stream and
// the length lookup let go of the index, and its build is called off instead of waited for.
TEST_F(ServerTest, AStopDuringALongIndexBuildForAPlayCallsTheBuildOff) { StopDuringABuild(false); }
TEST_F(ServerTest, AStopDuringALongIndexBuildForALengthCallsTheBuildOff) { StopDuringABuild(true); }

// A client that asks for a stream's length and goes away while the file's index is being built: its
// connection calls the lookup off and closes at once, and the build nobody else wants is called off.
TEST_F(ServerTest, AClientLeavingDuringALongIndexBuildForALengthClosesAtOnce) {
    std::unique_ptr<qvxtest::HeldBuild> held;
    Client c;
    ASSERT_NO_FATAL_FAILURE(StartALongBuild(true, &held, c));
    // A reset, not an orderly close.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(c.fd);
    c.fd = -1;
    const bool closed = Eventually([&] { return Mgr().GetConnectionCount() == 0; }, 10s);
    held->Open();
    EXPECT_TRUE(closed) << "the connection waited for the build";
    EXPECT_EQ(held->WaitEnded(), uint32_t(NW::NW_R_CANCELED));
    EXPECT_NE(access((m_media + "big.flv.idx").c_str(), F_OK), 0);
}

// ---- media files that do not answer ----

// Plays of a file whose open never returns (as on a mount that has stopped answering) hold up nothing
// else: with more of them waiting than the server has workers, a live player goes on receiving and a new
// client gets through its handshake and connect. Once the file answers, each waiting play is told.
TEST_F(ServerTest, PlaysOfAFileWhoseOpenHangsHoldUpNoOtherConnection) {
    qvxtest::HungFile hung(m_media + "hung.flv");
    ASSERT_TRUE(hung.Made());
    StartServer();
    qvxtest::RawPublisher publisher;
    ASSERT_TRUE(publisher.Connect(m_port));
    const uint32_t cam = publisher.Publish("cam");
    ASSERT_NE(cam, 0u);
    ASSERT_TRUE(publisher.Begin(cam, 0));
    Client watcher;
    ASSERT_FALSE(watcher.Connect(m_port).empty());
    ASSERT_TRUE(Play(watcher, "cam"));
    auto pictureFrom = [](uint32_t time) {
        return [time](const qvxtest::PeerMessage& m) {
            return (m.header.typeId & 0xFF) == RTMP::MSG_VIDEO && m.payload.size() > 100 && m.header.timestamp >= time;
        };
    };
    ASSERT_NE(watcher.WaitFor(Status("NetStream.Play.Start")), nullptr);
    ASSERT_TRUE(publisher.Picture(cam, 40, true));
    ASSERT_NE(watcher.WaitFor(pictureFrom(40)), nullptr);

    // One more than the server's two workers, sent together: before they were looked up on the
    // blocking pool, these plays held every worker and the socket poller.
    constexpr uint32_t kHung = 3;
    Client players[kHung];
    for (Client& c : players) {
        ASSERT_FALSE(c.Connect(m_port).empty());
        ASSERT_TRUE(CreateStream(c));
    }
    for (Client& c : players)
        ASSERT_TRUE(SendPlay(c, "hung"));
    // On the pool, where the players of one file share one look-up.
    EXPECT_TRUE(qvxtest::HungFile::WaitForWaiting(1)) << "the open is not on the pool";
    EXPECT_FALSE(qvxtest::HungFile::WaitForWaiting(2, 500ms)) << "players of one file each opened it";

    for (uint32_t t = 80; t <= 200; t += 40)
        ASSERT_TRUE(publisher.Picture(cam, t, false));
    EXPECT_NE(watcher.WaitFor(pictureFrom(200), 5s), nullptr) << "the live player stalled";
    Client newcomer;
    EXPECT_FALSE(newcomer.Connect(m_port).empty()) << "a new client stalled";
    EXPECT_TRUE(CreateStream(newcomer));

    // The name gone at last: the plays that waited on the open fail.
    hung.Release();
    for (Client& c : players)
        EXPECT_NE(c.WaitFor([](const qvxtest::PeerMessage& m) {
            return m.InfoString("code") == "NetStream.Play.Failed" ||
                   m.InfoString("code") == "NetStream.Play.StreamNotFound";
        }, 10s), nullptr);
}

// A FIFO, a folder or a link to a FIFO named like a media file is no file to play: refused at once, and
// told as not a regular file rather than as missing (the open of a FIFO waits for a writer that may
// never come), for a play and for getStreamLength, holding no thread of the pool.
TEST_F(ServerTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((m_media + "fifo.flv").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((m_media + "folder.flv").c_str(), 0755), 0);
    ASSERT_EQ(symlink((m_media + "fifo.flv").c_str(), (m_media + "tofifo.flv").c_str()), 0);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie.flv", qvxtest::MakeSynthFlv(2, 10, 10, true)));
    StartServer();
    std::string path;
    Client c;
    ASSERT_FALSE(c.Connect(m_port).empty());
    ASSERT_TRUE(CreateStream(c));
    double tid = 10;
    for (const char* name : {"fifo", "folder", "tofifo"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Mgr().FindStreamFile(name, &path));
        c.peer.Received().clear();
        ASSERT_TRUE(SendPlayInstead(c, name));
        const qvxtest::PeerMessage* failed = c.WaitFor(Status("NetStream.Play.Failed"), 5s);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->InfoString("description"), "The file is not a regular file: it cannot be played.");
        ++tid;
        ASSERT_TRUE(SendAll(c.fd, c.peer.Call("getStreamLength", tid, AMF::NewAMFString(name))));
        const qvxtest::PeerMessage* m =
            c.WaitFor([tid](const qvxtest::PeerMessage& m) { return m.transactionId == tid && m.name != ""; });
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->InfoString("code"), "NetStream.Play.Failed");
        EXPECT_EQ(m->InfoString("description"), "The file is not a regular file: it cannot be played.");
    }
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    EXPECT_TRUE(Eventually([&] { return pool->GetRunning() == 0 && pool->GetQueued() == 0; }));
    c.peer.Received().clear();
    ASSERT_TRUE(SendPlayInstead(c, "movie"));
    EXPECT_NE(c.WaitFor(Status("NetStream.Play.Start")), nullptr);
}

namespace {

bool IsVideo(const qvxtest::PeerMessage& m) { return (m.header.typeId & 0xFF) == RTMP::MSG_VIDEO; }

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds Since(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}
// What is left until end, at least 1 ms, so that a late wait still looks once.
std::chrono::milliseconds Left(Clock::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                    std::chrono::milliseconds(1));
}

// Connects n clients that play name and waits (all within the bound) for their first picture: how many
// got one, and the latest start among those that did.
uint32_t StartPlayers(uint16_t port, const char* name, uint32_t n, std::chrono::milliseconds bound,
                      std::chrono::milliseconds* slowest) {
    std::vector<std::unique_ptr<Client>> players;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + bound;
    for (uint32_t i = 0; i < n; ++i) {
        players.push_back(std::make_unique<Client>());
        Client& c = *players.back();
        if (c.Connect(port).empty() || !SendAll(c.fd, c.peer.Call("createStream", 2)) ||
            !SendAll(c.fd, c.peer.Play(name)))
            return 0;
    }
    uint32_t started = 0;
    *slowest = std::chrono::milliseconds(0);
    for (auto& c : players) {
        if (c->WaitFor(IsVideo, Left(end)) == nullptr)
            continue;
        ++started;
        *slowest = std::max(*slowest, Since(begin));
    }
    return started;
}

}  // namespace

// Four clients play files whose open never returns, as many as the pool has threads: players of a
// healthy file still get their first picture within the bound, while those four wait and after they
// have left (their opens still hang).
TEST_F(ServerTest, OpensThatHangHoldUpNoPlayerOfAHealthyFile) {
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie.flv", qvxtest::MakeSynthFlv(3, 10, 10, true)));
    constexpr uint32_t kHung = NW::NWBlockingPool::kSharedThreads;
    std::vector<std::unique_ptr<qvxtest::HungFile>> files;
    for (uint32_t i = 0; i < kHung; ++i) {
        files.push_back(std::make_unique<qvxtest::HungFile>(m_media + "hung" + std::to_string(i) + ".flv"));
        ASSERT_TRUE(files.back()->Made());
    }
    StartServer();
    std::vector<std::unique_ptr<Client>> hung;
    for (uint32_t i = 0; i < kHung; ++i) {
        hung.push_back(std::make_unique<Client>());
        ASSERT_FALSE(hung.back()->Connect(m_port).empty());
        ASSERT_TRUE(Play(*hung.back(), ("hung" + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(qvxtest::HungFile::WaitForWaiting(int(kHung)));

    constexpr uint32_t kHealthy = 8;
    constexpr auto kBound = 5s;  // the stall time is a tenth of it
    std::chrono::milliseconds slowest{};
    EXPECT_EQ(StartPlayers(m_port, "movie", kHealthy, kBound, &slowest), kHealthy) << "while the opens hang";
    std::printf("  %u players of a healthy file beside %u hung opens: the last started after %lld ms\n",
                kHealthy, kHung, static_cast<long long>(slowest.count()));
    const uint32_t before = Mgr().GetConnectionCount();
    hung.clear();
    ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() <= before - kHung; }));
    EXPECT_EQ(StartPlayers(m_port, "movie", kHealthy, kBound, &slowest), kHealthy) << "after the hung plays left";
    std::printf("  %u more once the %u hung plays left: the last started after %lld ms\n", kHealthy, kHung,
                static_cast<long long>(slowest.count()));
    EXPECT_EQ(qvxtest::HungFile::Waiting(), int(kHung));  // still hung all along
}

namespace {

// n clients connected, each with its stream made; none when one failed.
std::vector<std::unique_ptr<Client>> ConnectMany(uint16_t port, size_t n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < n; ++i)
        clients.push_back(std::make_unique<Client>());
    // Connected from a few threads: one by one, each handshake's round trips add up to seconds.
    std::atomic<bool> ready{true};
    std::vector<std::thread> connecting;
    for (size_t t = 0; t < 8; ++t)
        connecting.emplace_back([&, t] {
            for (size_t i = t; i < clients.size(); i += 8) {
                Client& c = *clients[i];
                if (c.Connect(port).empty() || !SendAll(c.fd, c.peer.Call("createStream", 2)) ||
                    c.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2; }) == nullptr)
                    ready = false;
            }
        });
    for (std::thread& t : connecting)
        t.join();
    if (!ready)
        clients.clear();
    return clients;
}

// Each client (connected before) asks the length of name i of names at once, as ffprobe does before it
// plays: how many were answered with a length within the bound, and the first other answer.
uint32_t AskLengthsAtOnce(std::vector<std::unique_ptr<Client>>& clients, const std::vector<std::string>& names,
                          std::chrono::milliseconds bound, std::string* refusal) {
    std::vector<std::vector<uint8_t>> asks;
    for (size_t i = 0; i < names.size(); ++i)
        asks.push_back(clients[i]->peer.Call("getStreamLength", 9, AMF::NewAMFString(names[i].c_str())));
    for (size_t i = 0; i < names.size(); ++i)
        if (!SendAll(clients[i]->fd, asks[i]))
            return 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    uint32_t answered = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const qvxtest::PeerMessage* m = clients[i]->WaitFor(
            [](const qvxtest::PeerMessage& m) { return m.transactionId == 9 && m.name != ""; }, Left(end));
        if (m && m->name == "_result" && m->InfoNumber() > 0)
            ++answered;
        else if (refusal->empty())
            *refusal = m ? m->InfoString("code") + ": " + m->InfoString("description") : "no answer";
    }
    return answered;
}

// Clients that have connected and made their stream first, then all send their plays at once (name i of
// names for client i): how many got a picture within the bound, and the first refusal's description.
uint32_t PlayAtOnce(uint16_t port, const std::vector<std::string>& names, std::chrono::milliseconds bound,
                    std::string* refusal) {
    std::vector<std::unique_ptr<Client>> players = ConnectMany(port, names.size());
    if (players.empty())
        return 0;
    std::vector<std::vector<uint8_t>> plays;
    for (const std::string& name : names)
        plays.push_back(players[plays.size()]->peer.Play(name.c_str()));
    for (size_t i = 0; i < players.size(); ++i)
        if (!SendAll(players[i]->fd, plays[i]))
            return 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    uint32_t started = 0;
    for (auto& c : players) {
        const qvxtest::PeerMessage* m = c->WaitFor([](const qvxtest::PeerMessage& m) {
            return IsVideo(m) || m.InfoString("level") == "error";
        }, Left(end));
        if (m && IsVideo(*m))
            ++started;

        else if (m && refusal->empty())
            *refusal = m->InfoString("code") + ": " + m->InfoString("description");
    }
    return started;
}

// Files that many clients ask for at once, in three cases: one file with its index, one without an
// index yet, and as many files of one folder as clients (names: what each client asks for).
struct PopularCase {
    const char* what;
    std::vector<std::string> names;
};
void WritePopularCases(const std::string& media, uint32_t clients, std::vector<PopularCase>* cases) {
    ASSERT_EQ(mkdir((media + "many").c_str(), 0755), 0);
    const std::string flv = qvxtest::MakeSynthFlv(1, 10, 10, true);
    ASSERT_TRUE(qvxtest::WriteFile(media + "indexed.flv", flv));
    ASSERT_GE(FLVUtils::FLVIndex::MakeIndexFile((media + "indexed.flv").c_str()), 0);
    ASSERT_TRUE(qvxtest::WriteFile(media + "fresh.flv", flv));
    PopularCase indexed{"one file with its index", {}}, fresh{"one file without an index yet", {}},
        many{"as many files of one folder", {}};
    for (uint32_t i = 0; i < clients; ++i) {
        const std::string name = "many/m" + std::to_string(i);
        ASSERT_TRUE(qvxtest::WriteFile(media + name + ".flv", flv));
        indexed.names.push_back("indexed");
        fresh.names.push_back("fresh");
        many.names.push_back(name);
    }
    *cases = {indexed, fresh, many};
}

}  // namespace

// A popular file is no attack: players of one file asking at once share one look-up and all start,
// with its index or before it has one; so do players of as many files of one folder.
TEST_F(ServerTest, EveryPlayerOfAPopularFileOrOfManyFilesStarts) {
    constexpr uint32_t kPlayers = 300;
    std::vector<PopularCase> cases;
    ASSERT_NO_FATAL_FAILURE(WritePopularCases(m_media, kPlayers, &cases));
    StartServer();
    for (const PopularCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string>& names = c.names;
        std::string refusal;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(PlayAtOnce(m_port, names, 30s, &refusal), kPlayers) << refusal;
        std::printf("  %u players of %s: all started within %lld ms\n", kPlayers, c.what,
                    static_cast<long long>(Since(begin).count()));
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }, 10s));
    }
}

// The length of a popular file, asked at once by as many clients (what ffprobe and many players ask before
// they play), is told to every one of them: they share one look-up, with its index or before it has one;
// so is the length of as many files of one folder.
TEST_F(ServerTest, EveryClientAskingTheLengthOfAPopularFileIsAnswered) {
    constexpr uint32_t kClients = 300;
    std::vector<PopularCase> cases;
    ASSERT_NO_FATAL_FAILURE(WritePopularCases(m_media, kClients, &cases));
    StartServer();
    for (const PopularCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string>& names = c.names;
        std::vector<std::unique_ptr<Client>> clients = ConnectMany(m_port, kClients);
        ASSERT_EQ(clients.size(), size_t(kClients));
        std::string refusal;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(AskLengthsAtOnce(clients, names, 30s, &refusal), kClients) << refusal;
        std::printf("  %u lengths of %s: all answered within %lld ms\n", kClients, c.what,
                    static_cast<long long>(Since(begin).count()));
        clients.clear();
        ASSERT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }, 10s));
    }
}

// Lengths asked of a folder whose file system stops answering hold only themselves: lengths of a healthy
// folder beside it are answered at once, and each hung one, however many ask for one name, is told in
// words within the look-ups' time-out that the file system did not answer, not left unanswered.
TEST_F(ServerTest, LengthsAskedOfAFolderThatStopsAnsweringAreRefusedInWords) {
    ASSERT_EQ(mkdir((m_media + "ok").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_media + "hung").c_str(), 0755), 0);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "ok/movie.flv", qvxtest::MakeSynthFlv(2, 10, 10, true)));
    constexpr uint32_t kNames = 2 * RTMP::FileLookups::kFolderJobs;
    std::vector<std::unique_ptr<qvxtest::HungFile>> files;
    for (uint32_t i = 0; i < kNames; ++i) {
        files.push_back(std::make_unique<qvxtest::HungFile>(m_media + "hung/h" + std::to_string(i) + ".flv"));
        ASSERT_TRUE(files.back()->Made());
    }
    RTMP::FileLookups::Shared().SetTimeoutForTests(3000);
    qvxtest::LogLines log;
    StartServer();
    // Many clients on one hung name (past the pool's share of one file), and one client a name each.
    constexpr uint32_t kOnOne = 3 * NW::NWBlockingPool::kOwnerJobs;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kOnOne; ++i)
        names.push_back("hung/h0");
    for (uint32_t i = 1; i < kNames; ++i)
        names.push_back("hung/h" + std::to_string(i));
    std::vector<std::unique_ptr<Client>> hung = ConnectMany(m_port, names.size());
    ASSERT_EQ(hung.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(SendAll(hung[i]->fd, hung[i]->peer.Call("getStreamLength", 9, AMF::NewAMFString(names[i].c_str()))));
    EXPECT_TRUE(qvxtest::HungFile::WaitForWaiting(int(RTMP::FileLookups::kFolderJobs)));

    constexpr uint32_t kHealthy = 8;
    std::vector<std::unique_ptr<Client>> healthy = ConnectMany(m_port, kHealthy);
    ASSERT_EQ(healthy.size(), size_t(kHealthy));
    std::string refusal;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(AskLengthsAtOnce(healthy, std::vector<std::string>(kHealthy, "ok/movie"), 5s, &refusal), kHealthy)
        << refusal;
    std::printf("  %u lengths of a healthy folder beside %zu hung asks: all answered within %lld ms\n", kHealthy,
                names.size(), static_cast<long long>(Since(begin).count()));
    EXPECT_LE(qvxtest::HungFile::Waiting(), int(RTMP::FileLookups::kFolderJobs));

    for (size_t i = 0; i < hung.size(); ++i) {
        const qvxtest::PeerMessage* m = hung[i]->WaitFor(
            [](const qvxtest::PeerMessage& m) { return m.transactionId == 9 && m.name != ""; }, 10s);
        ASSERT_NE(m, nullptr) << names[i] << " was not answered";
        EXPECT_EQ(m->InfoString("code"), "NetStream.Play.Failed") << names[i];
        EXPECT_NE(m->InfoString("description").find("did not answer"), std::string::npos)
            << names[i] << ": " << m->InfoString("description");
    }
    EXPECT_GE(log.Count("failed: The file system did not answer"), names.size());
    RTMP::FileLookups::Shared().SetTimeoutForTests(0);
    files.clear();
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    EXPECT_TRUE(Eventually([&] { return pool->GetRunning() == 0 && pool->GetQueued() == 0; }, 10s));
    EXPECT_TRUE(Eventually([&] { return RTMP::FileLookups::Shared().GetFileCount() == 0; }, 10s));
}

// A folder whose file system stops answering (every open of its files waits) holds only the plays of its
// own files, whatever the mix: many clients on many names, many streams of one client on one name, and
// plays that replace each other. Players of a healthy folder beside it start; the pool's threads stay
// bounded; each hung play is told in words that its file did not answer, and the log says so with the
// code. A play that replaces a hung one is answered on its own.
TEST_F(ServerTest, AFolderThatStopsAnsweringHoldsOnlyItsOwnPlays) {
    ASSERT_EQ(mkdir((m_media + "ok").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_media + "hung").c_str(), 0755), 0);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "ok/movie.flv", qvxtest::MakeSynthFlv(2, 10, 10, true)));
    // More names than the pool has threads at most: before, each stalled open took one more.
    constexpr uint32_t kNames = NW::NWBlockingPool::kMaxThreads + 6;
    std::vector<std::unique_ptr<qvxtest::HungFile>> files;
    for (uint32_t i = 0; i < kNames; ++i) {
        files.push_back(std::make_unique<qvxtest::HungFile>(m_media + "hung/h" + std::to_string(i) + ".flv"));
        ASSERT_TRUE(files.back()->Made());
    }
    RTMP::FileLookups::Shared().SetTimeoutForTests(3000);
    qvxtest::LogLines log;
    StartServer();
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    const uint32_t threadsBefore = pool->GetThreadCount();
    // Many clients, one name each.
    std::vector<std::unique_ptr<Client>> hung;
    for (uint32_t i = 0; i < kNames; ++i) {
        hung.push_back(std::make_unique<Client>());
        ASSERT_FALSE(hung.back()->Connect(m_port).empty());
        ASSERT_TRUE(Play(*hung.back(), ("hung/h" + std::to_string(i)).c_str()));
    }
    // One client with many streams on one name, and a stream whose plays replace each other.
    Client many;
    ASSERT_FALSE(many.Connect(m_port).empty());
    constexpr uint32_t kStreams = 20;
    for (uint32_t stream = 1; stream <= kStreams; ++stream) {
        ASSERT_TRUE(SendAll(many.fd, many.peer.Call("createStream", 100 + stream)));
        ASSERT_NE(many.WaitFor([&](const qvxtest::PeerMessage& m) { return m.transactionId == 100 + stream; }),
                  nullptr);
        ASSERT_TRUE(SendPlayInstead(many, "hung/h0", stream));
    }
    ASSERT_TRUE(SendAll(many.fd, many.peer.Call("createStream", 200)));
    for (uint32_t i = 0; i < kNames; ++i)
        ASSERT_TRUE(SendPlayInstead(many, "hung/h" + std::to_string(i), kStreams + 1));
    EXPECT_TRUE(qvxtest::HungFile::WaitForWaiting(int(RTMP::FileLookups::kFolderJobs)));

    constexpr uint32_t kHealthy = 8;
    std::chrono::milliseconds slowest{};
    EXPECT_EQ(StartPlayers(m_port, "ok/movie", kHealthy, 10s, &slowest), kHealthy);
    std::printf("  %u players of a healthy folder beside %u hung names: the last started after %lld ms\n",
                kHealthy, kNames, static_cast<long long>(slowest.count()));
    EXPECT_LE(qvxtest::HungFile::Waiting(), int(RTMP::FileLookups::kFolderJobs));
    EXPECT_LE(pool->GetThreadCount(), std::max(threadsBefore, NW::NWBlockingPool::kSharedThreads) +
                                          RTMP::FileLookups::kFolderJobs);

    // A play that replaces a hung one on the same stream plays.
    Client replacing;
    ASSERT_FALSE(replacing.Connect(m_port).empty());
    ASSERT_TRUE(Play(replacing, "hung/h1"));
    ASSERT_TRUE(SendPlayInstead(replacing, "ok/movie"));
    EXPECT_NE(replacing.WaitFor(Status("NetStream.Play.Start"), 5s), nullptr);
    EXPECT_NE(replacing.WaitFor(IsVideo, 5s), nullptr) << "the replacing play was not answered";

    // Every hung play is told why, in words, within the look-ups' time-out.
    auto failed = [](const qvxtest::PeerMessage& m) { return m.InfoString("code") == "NetStream.Play.Failed"; };
    for (auto& c : hung) {
        const qvxtest::PeerMessage* m = c->WaitFor(failed, 10s);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->InfoString("description").find("did not answer"), std::string::npos)
            << m->InfoString("description");
    }
    for (uint32_t stream = 1; stream <= kStreams + 1; ++stream)
        EXPECT_NE(many.WaitFor([&](const qvxtest::PeerMessage& m) { return failed(m) && m.header.streamId == stream; },
                               10s),
                  nullptr)
            << stream;
    EXPECT_GE(log.Count("did not answer its look-up in time"), size_t(kNames));
    RTMP::FileLookups::Shared().SetTimeoutForTests(0);

    // Once the folder answers again (the names gone), its look-ups end, and its plays find nothing.
    files.clear();
    EXPECT_TRUE(Eventually([&] { return pool->GetRunning() == 0 && pool->GetQueued() == 0; }, 10s));
    EXPECT_TRUE(Eventually([&] { return RTMP::FileLookups::Shared().GetFileCount() == 0; }, 10s));
    Client after;
    ASSERT_FALSE(after.Connect(m_port).empty());
    ASSERT_TRUE(Play(after, "hung/h2"));
    EXPECT_NE(after.WaitFor(Status("NetStream.Play.StreamNotFound"), 5s), nullptr);
}

// Many folders of a mount that stops answering, each with more hung names than a folder may look up at
// once, take no more than their share of the pool's threads: players of a healthy folder beside them
// start within a second, the threads stay under the ceiling, and every hung play, whether its look-up
// runs or waits its turn, is told in words that its file did not answer.
TEST_F(ServerTest, ManyFoldersThatStopAnsweringHoldOnlyTheirOwnPlays) {
    ASSERT_EQ(mkdir((m_media + "ok").c_str(), 0755), 0);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "ok/movie.flv", qvxtest::MakeSynthFlv(2, 10, 10, true)));
    // Enough folders that their look-ups alone would take every thread the pool may have.
    constexpr uint32_t kFolders = 12;
    constexpr uint32_t kNames = RTMP::FileLookups::kFolderJobs + 1;
    static_assert(kFolders * RTMP::FileLookups::kFolderJobs > NW::NWBlockingPool::kMaxThreads, "");
    std::vector<std::unique_ptr<qvxtest::HungFile>> files;
    std::vector<std::string> names;
    for (uint32_t f = 0; f < kFolders; ++f) {
        const std::string folder = "dead" + std::to_string(f);
        ASSERT_EQ(mkdir((m_media + folder).c_str(), 0755), 0);
        for (uint32_t i = 0; i < kNames; ++i) {
            names.push_back(folder + "/h" + std::to_string(i));
            files.push_back(std::make_unique<qvxtest::HungFile>(m_media + names.back() + ".flv"));
            ASSERT_TRUE(files.back()->Made());
        }
    }
    RTMP::FileLookups::Shared().SetTimeoutForTests(8000);
    StartServer();
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    std::vector<std::unique_ptr<Client>> hung = ConnectMany(m_port, names.size());
    ASSERT_EQ(hung.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(SendPlay(*hung[i], names[i].c_str()));
    // The hung look-ups have spread as far as they may: past the bound, a folder with none under way yet
    // looks up one file, which hangs too.
    EXPECT_TRUE(qvxtest::HungFile::WaitForWaiting(int(RTMP::FileLookups::kBusyJobs), 20s));
    for (uint32_t f = 0; f < kFolders; ++f)
        EXPECT_TRUE(Eventually([&] { return qvxtest::HungFile::WaitingIn(m_media + "dead" + std::to_string(f) + "/") > 0; }, 10s))
            << f;

    constexpr uint32_t kHealthy = 8;
    std::chrono::milliseconds slowest{};
    EXPECT_EQ(StartPlayers(m_port, "ok/movie", kHealthy, 5s, &slowest), kHealthy);
    std::printf("  %u players of a healthy folder beside %zu hung names in %u folders: the last started after "
                "%lld ms, %d opens hung, %u threads\n",
                kHealthy, names.size(), kFolders, static_cast<long long>(slowest.count()),
                qvxtest::HungFile::Waiting(), pool->GetThreadCount());
    // Within a second, here well under; the margin is for a loaded machine (held up, they took 4 s).
    EXPECT_LT(slowest, 2000ms);
    // Those held back are the hung folders' own: past the bound, one more a folder at most.
    EXPECT_LE(qvxtest::HungFile::Waiting(), int(RTMP::FileLookups::kBusyJobs + kFolders));
    EXPECT_LT(pool->GetThreadCount(), NW::NWBlockingPool::kMaxThreads);

    auto failed = [](const qvxtest::PeerMessage& m) { return m.InfoString("code") == "NetStream.Play.Failed"; };
    for (size_t i = 0; i < hung.size(); ++i) {
        const qvxtest::PeerMessage* m = hung[i]->WaitFor(failed, 15s);
        ASSERT_NE(m, nullptr) << names[i];
        EXPECT_NE(m->InfoString("description").find("did not answer"), std::string::npos)
            << names[i] << ": " << m->InfoString("description");
    }
    RTMP::FileLookups::Shared().SetTimeoutForTests(0);
    files.clear();
    EXPECT_TRUE(Eventually([&] { return pool->GetRunning() == 0 && pool->GetQueued() == 0; }, 10s));
    EXPECT_TRUE(Eventually([&] { return RTMP::FileLookups::Shared().GetFileCount() == 0; }, 10s));
}

void ServerTest::LeaveDuringAHungOpen(bool serverStops) {
    qvxtest::HungFile hung(m_media + "hung.flv");
    ASSERT_TRUE(hung.Made());
    const size_t cached = FLVUtils::FLVIndex::GetCacheSize();
    NW::NWBlockingPool* pool = NW::NWBlockingPool::Shared();
    StartServer();
    Client c;
    ASSERT_FALSE(c.Connect(m_port).empty());
    ASSERT_TRUE(Play(c, "hung"));
    ASSERT_TRUE(Eventually([&] { return pool->GetRunning() >= 1; }, 5s)) << "the open is not on the pool";
    if (serverStops) {
        auto stopped = std::async(std::launch::async, [&] { m_server.Stop(); });
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the open";
        hung.Release();
        stopped.wait();
    } else {
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        close(c.fd);
        c.fd = -1;
        EXPECT_TRUE(Eventually([&] { return Mgr().GetConnectionCount() == 0; }, 10s))
            << "the connection waited for the open";
        hung.Release();
    }
    // The look-up ends into nothing: no thread, no index is kept for it.
    EXPECT_TRUE(Eventually([&] { return pool->GetRunning() == 0 && pool->GetQueued() == 0; }, 10s));
    EXPECT_TRUE(Eventually([&] { return FLVUtils::FLVIndex::GetCacheSize() == cached; }, 10s));
}

// A client leaving, or the server stopping, while a play waits on a file whose open hangs ends at once;
// the open that answers later touches nothing that has gone (ASan).
TEST_F(ServerTest, AClientLeavingWhileItsFileOpenHangsClosesAtOnce) { LeaveDuringAHungOpen(false); }
TEST_F(ServerTest, AStopWhileAFileOpenHangsReturnsAtOnce) { LeaveDuringAHungOpen(true); }
