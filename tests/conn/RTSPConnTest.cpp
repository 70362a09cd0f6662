// RTSP ingest end to end: a connector's manager and connections pull the GStreamer test server's H.264
// pattern (25 frames per second) over UDP and over interleaved TCP into a pipe of the hub, with and
// without B-frames and parameter sets in the description, with a Digest login; a recording subscriber
// and the connection's own packet reports check what came out. A scripted in-process RTSP server shows
// the error texts of failed sessions; a scripted camera (a clock that steps, key frames of megabytes)
// sends through the gateway to ffmpeg playing from its RTMP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <random>
#include <regex>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWOptions.h"
#include "NW/NWRuntime.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "platform/Time.h"
#include "conn/DummySink.h"
#include "conn/H264Utils.h"
#include "conn/RTMPServer.h"
#include "conn/RTMPStats.h"
#include "conn/RTSPConn.h"
#include "conn/RTSPConnMgr.h"
#include "conn/RTSPPlayer.h"
#include "examples/RTMPApplication.h"
#include "rtsp/RTPSource.h"
#include "support/FakeStream.h"
#include "support/FlvFixture.h"
#include "support/Inbox.h"
#include "support/LogLines.h"
#include "support/PeerProcess.h"
#include "support/RtspServer.h"
#include "support/TempDir.h"

using namespace RTMP;
using qvxtest::Seen;

namespace {

struct Got {
    uint32_t type;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
};

class Owner : public RTSPConnHandler {
public:
    void OnConnectDone(bool success, uintptr_t caller, RTSPConn*, uint32_t result) override {
        std::lock_guard<std::mutex> lock(m);
        connectDone = success ? 1 : 0;
        connectResult = result;
        this->caller = caller;
        cv.notify_all();
    }
    void OnPacket(PPacket* packet, RTSPConn*) override {
        Got g{packet->header.typeId, packet->header.timestamp, {}};
        g.payload.resize(packet->payload.GetSize());
        packet->payload.Peek(g.payload.data(), uint32_t(g.payload.size()));
        delete packet;
        std::lock_guard<std::mutex> lock(m);
        packets.push_back(std::move(g));
    }
    void OnSDP(const char* sdp, RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        this->sdp = sdp;
    }
    void OnClose(uint32_t, uint32_t, RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        closed = true;
    }
    void OnShutdown(RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        shutdown = true;
        cv.notify_all();
    }
    void OnError(const NW::NWException& error, RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        errors.push_back(error.Message());
        places.push_back(error.Where());
    }
    void OnRequestDone(RTSPRequest* request, RTSPConn*) override {
        std::lock_guard<std::mutex> lock(m);
        results[request->name] = request->result;
        if (request->name == "connect")
            publishedName = request->streamName;
        delete request;
        cv.notify_all();
    }

    template <class Pred>
    bool WaitFor(Pred pred, uint32_t ms) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    std::vector<Got> Packets() {
        std::lock_guard<std::mutex> lock(m);
        return packets;
    }

    std::mutex m;
    std::condition_variable cv;
    int connectDone = -1;
    uint32_t connectResult = 0;
    uintptr_t caller = 0;
    std::vector<Got> packets;
    std::string sdp;
    bool closed = false;
    bool shutdown = false;
    std::vector<std::string> errors, places;
    std::map<std::string, uint32_t> results;
    std::string publishedName;
};

struct Player {
    explicit Player(int32_t pool) {
        subscriber = new Subscriber;
        subscriber->Init(pool, &stream);
        stream.Bind(subscriber);
    }
    ~Player() { Subscriber::Release(&subscriber); }
    qvxtest::RecordingStream stream;
    Subscriber* subscriber;
};

class RTSPConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = CreatePublisherMgr();
        ASSERT_NE(pool, 0);
        ASSERT_EQ(runtime.Start(NW::NWRuntime::kSecondTaskMgr, 0, 2), 0u);
        options.SetInt("OPT_RTSPCONNMGR_ACINTERVAL", 60);
        options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 3600);
        options.SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", 10800);
        manager = std::make_unique<RTSPConnMgr>();
        ASSERT_EQ(manager->Init(&options, runtime.GetSecondTaskMgr(), nullptr, nullptr), 0u);
        manager->SetString("QVXJS/test");
        manager->PostEvent(RTSPConnMgr::EV_START << 16, 0, 0, false, nullptr);
    }
    void TearDown() override {
        if (manager)
            manager->Stop();
        manager.reset();
        runtime.Stop();
        RemovePublisherMgr(pool);
    }

    RTSPConn* Open(Owner& owner) {
        uint32_t r = 99;
        RTSPConn* conn = manager->CreateConn(&r);
        EXPECT_EQ(r, 0u);
        if (!conn)
            return nullptr;
        EXPECT_EQ(conn->Init(runtime.GetSecondTaskMgr(), manager.get(), uint32_t(pool)), 0u);
        conn->SetOwner(&owner);
        auto* notify = new RTSPRequest;
        notify->name = "openNotify";
        notify->number = RTSPConn::NOTIFY_SDP | RTSPConn::NOTIFY_PACKET;
        EXPECT_EQ(manager->SendToConn(conn->GetId(), notify), 0u);
        return conn;
    }
    uint32_t Connect(RTSPConn* conn, const std::string& url, const char* name, bool tcp) {
        auto* req = new RTSPRequest;
        req->name = "connect";
        req->text = url;
        req->caller = 77;
        AMF::AMFVarPtr object(new AMF::AMF0Object);
        auto* t = static_cast<AMF::AMFTable*>(object.get());
        if (name)
            t->SetString("streamName", name);
        t->SetBool("overTCP", tcp);
        req->object = object;
        return manager->SendToConn(conn->GetId(), req);
    }

    int32_t pool = 0;
    NW::NWRuntime runtime;
    NW::NWOptions options;
    std::unique_ptr<RTSPConnMgr> manager;
};

struct Ingested {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> dts, pts;
    size_t keyframes = 0;
};

Ingested Analyse(const std::vector<Got>& packets) {
    Ingested out;
    for (const Got& g : packets) {
        if (g.type != MSG_VIDEO || g.payload.size() < 5)
            continue;
        if (g.payload[1] == 0) {
            // Sequence header: 5 bytes, then version, profile, compatibility, level, FF, E1, SPS size.
            const std::vector<uint8_t>& p = g.payload;
            if (p.size() > 13) {
                size_t n = size_t(p[11]) << 8 | p[12];
                if (13 + n <= p.size())
                    H264ParseSPSSize(p.data() + 13, n, &out.width, &out.height);
            }
            continue;
        }
        uint32_t cts = uint32_t(g.payload[2]) << 16 | uint32_t(g.payload[3]) << 8 | g.payload[4];
        out.dts.push_back(g.timestamp);
        out.pts.push_back(g.timestamp + cts);
        if ((g.payload[0] >> 4) == 1)
            ++out.keyframes;
    }
    return out;
}

// The ingested messages as an FLV file (video only), for ffprobe to decode.
std::string AsFlv(const std::vector<Got>& packets) {
    std::string out("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    for (const Got& g : packets) {
        if (g.type != MSG_VIDEO && g.type != MSG_DATA)
            continue;
        uint32_t n = uint32_t(g.payload.size());
        uint8_t head[11] = {uint8_t(g.type), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(g.timestamp >> 16),
                            uint8_t(g.timestamp >> 8), uint8_t(g.timestamp), uint8_t(g.timestamp >> 24), 0, 0, 0};
        out.append(reinterpret_cast<const char*>(head), 11);
        out.append(g.payload.begin(), g.payload.end());
        uint32_t total = n + 11;
        uint8_t tail[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
        out.append(reinterpret_cast<const char*>(tail), 4);
    }
    return out;
}

void ExpectGoodIngest(const Ingested& in, const std::vector<Seen>& sends) {
    EXPECT_EQ(in.width, 640u);
    EXPECT_EQ(in.height, 360u);
    ASSERT_GT(in.dts.size(), 40u);
    EXPECT_GE(in.keyframes, 1u);
    for (size_t i = 1; i < in.dts.size(); ++i) {
        ASSERT_LT(in.dts[i - 1], in.dts[i]) << "at " << i;
        // Decode times step by one frame too: pictures neither merged nor bunched.
        EXPECT_LE(in.dts[i] - in.dts[i - 1], 50u) << "at " << i;
    }
    // Every picture of the 25 fps source over the interval, none merged and none lost.
    uint32_t span = in.dts.back() - in.dts.front();
    double expected = span / 40.0 + 1;
    EXPECT_NEAR(double(in.dts.size()), expected, std::max(1.0, expected * 0.01)) << "span " << span;
    // Presentation times, in order, step by one frame (up to the last decode time: the stream was cut
    // off there, and pictures presented later may still have been on their way).
    std::vector<uint32_t> pts;
    for (uint32_t t : in.pts)
        if (t <= in.dts.back())
            pts.push_back(t);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i) {
        EXPECT_GE(pts[i] - pts[i - 1], 30u) << "at " << i;
        EXPECT_LE(pts[i] - pts[i - 1], 50u) << "at " << i;
    }
    // The hub's subscriber saw monotonic video times.
    uint64_t last = 0;
    size_t video = 0;
    for (const Seen& s : sends) {
        if (s.type != MSG_VIDEO)
            continue;
        EXPECT_GE(s.time, last);
        last = s.time;
        ++video;
    }
    EXPECT_GT(video, 40u);
}


}  // namespace

class RTSPConnPeerTest : public RTSPConnTest {
protected:
    void Ingest(const std::vector<std::string>& serverArgs, bool tcp, const std::string& login, bool bframes) {
        qvxtest::GstRtspServer server;
        ASSERT_TRUE(server.Start(serverArgs));
        Player player(pool);
        ASSERT_EQ(player.subscriber->Subscribe("cam", true), 23u);
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        std::string id = conn->GetId();
        ASSERT_EQ(Connect(conn, server.Url(login), "cam", tcp), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone != -1; }, 10000));
        ASSERT_EQ(owner.connectDone, 1) << (owner.errors.empty() ? "" : owner.errors[0]);
        EXPECT_EQ(owner.caller, 77u);
        EXPECT_EQ(owner.results["connect"], 0u);
        EXPECT_EQ(owner.publishedName, "cam");
        EXPECT_NE(owner.sdp.find("m=video"), std::string::npos);
        // Two seconds of pictures through the hub to the player (the checks below want more than 40).
        std::vector<Seen> sends;
        size_t played = 0;
        qvxtest::WaitUntil(
            [&] {
                player.stream.Pump();
                for (const Seen& seen : player.stream.Sends()) {
                    played += seen.type == MSG_VIDEO;
                    sends.push_back(seen);
                }
                return played >= 50;
            },
            15000);
        ASSERT_EQ(manager->CloseConn(id.c_str()), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 10000));
        EXPECT_TRUE(owner.closed);
        EXPECT_EQ(manager->CloseConn(id.c_str()), 23u);
        Ingested in = Analyse(owner.Packets());
        ExpectGoodIngest(in, sends);
        bool anyOffset = false;
        for (size_t i = 0; i < in.dts.size(); ++i)
            anyOffset |= in.pts[i] != in.dts[i];
        EXPECT_EQ(anyOffset, bframes);

        // ffmpeg decodes every picture from the first key frame on, at the picture size of the header.
        if (access("/usr/bin/ffprobe", X_OK) != 0)
            GTEST_SKIP() << "ffprobe is needed for the last check";
        std::vector<Got> fromKey;
        bool key = false;
        for (const Got& g : owner.Packets()) {
            bool header = g.type == MSG_VIDEO && g.payload.size() > 1 && g.payload[1] == 0;
            key |= g.type == MSG_VIDEO && g.payload.size() > 1 && g.payload[0] == 0x17 && g.payload[1] == 1;
            if (key || header || g.type == MSG_DATA)
                fromKey.push_back(g);
        }
        size_t pictures = 0;
        for (const Got& g : fromKey)
            pictures += g.type == MSG_VIDEO && g.payload[1] == 1;
        qvxtest::TempDir dir;
        ASSERT_TRUE(qvxtest::WriteFile(dir / "in.flv", AsFlv(fromKey)));
        std::string probe = qvxtest::RunCommand("/usr/bin/ffprobe -v error -count_frames -select_streams v "
                                                "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
                                                (dir / "in.flv") + "' 2>&1");
        EXPECT_EQ(probe, "640,360," + std::to_string(pictures) + "\n");
    }
};

TEST_F(RTSPConnPeerTest, IngestsOverUdp) { Ingest({}, false, "", false); }

TEST_F(RTSPConnPeerTest, IngestsOverTcpWithBFramesAndComposition) { Ingest({"2"}, true, "", true); }

TEST_F(RTSPConnPeerTest, IngestsWithoutSpropFromInBandParameterSets) { Ingest({"2", "--no-sprop"}, false, "", true); }

TEST_F(RTSPConnPeerTest, IngestsWithDigestLogin) { Ingest({"--auth", "user:s3cret"}, true, "user:s3cret", false); }

TEST_F(RTSPConnPeerTest, AnIngestOverUdpEndsWithItsSession) {
    // The fixture's dead-connection time-out is an hour: only the session's own end can close these.
    struct Case {
        const char* what;
        std::vector<std::string> serverArgs;
        bool killServer;  // its RTSP connection closes; RTP and RTCP just stop
    };
    const Case cases[] = {{"RTCP BYE at the end of the stream", {"--frames", "40"}, false},
                          {"the RTSP connection closed", {}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvxtest::GstRtspServer server;
        ASSERT_TRUE(server.Start(c.serverArgs));
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(Connect(conn, server.Url(), c.killServer ? "closed" : "bye", false), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone != -1; }, 10000));
        ASSERT_EQ(owner.connectDone, 1);
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return owner.Packets().size() > 10; }));
        if (c.killServer)
            server.Stop();
        EXPECT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 10000));
        if (!owner.shutdown) {
            manager->CloseConn(conn->GetId());
            ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 10000));
        }
    }
}

TEST_F(RTSPConnPeerTest, AStalledSourceIsClosedAfterTheDeadTimeoutAndCanBePulledAgain) {
    // A stopped server keeps its sockets open and sends nothing: only the dead-connection time-out ends
    // the ingest, from inside the RTSP loop's due tasks, and the loop must live on for the next pull. A
    // short session time-out has the client send keep-alives meanwhile, as it does with real cameras.
    options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 1);  // taken by the running manager
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "over TCP" : "over UDP");
        qvxtest::GstRtspServer server;
        ASSERT_TRUE(server.Start({"--session-timeout", "2"}));
        Owner stalled;
        RTSPConn* conn = Open(stalled);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(Connect(conn, server.Url(), "stalled", tcp), 0u);
        ASSERT_TRUE(stalled.WaitFor([&] { return stalled.connectDone != -1; }, 10000));
        ASSERT_EQ(stalled.connectDone, 1);
        // Two seconds of pictures: a keep-alive went out and was answered.
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return stalled.Packets().size() > 50; }));
        server.Pause();
        ASSERT_TRUE(stalled.WaitFor([&] { return stalled.shutdown; }, 10000));
        {
            std::lock_guard<std::mutex> lock(stalled.m);
            ASSERT_FALSE(stalled.errors.empty());
            EXPECT_EQ(stalled.errors.back(), "[URL:\"" + server.Url() + "\"]: No data received for 1 seconds\n");
        }
        server.Resume();
        Owner again;
        conn = Open(again);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(Connect(conn, server.Url(), "stalled", tcp), 0u);
        ASSERT_TRUE(again.WaitFor([&] { return again.connectDone != -1; }, 10000));
        ASSERT_EQ(again.connectDone, 1) << (again.errors.empty() ? "" : again.errors[0]);
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return again.Packets().size() > 10; }));
        ASSERT_EQ(manager->CloseConn(conn->GetId()), 0u);
        ASSERT_TRUE(again.WaitFor([&] { return again.shutdown; }, 10000));
    }
}

TEST_F(RTSPConnPeerTest, WrongPasswordFailsTheConnectAndClosesTheConnection) {
    qvxtest::GstRtspServer server;
    ASSERT_TRUE(server.Start({"--auth", "user:s3cret"}));
    Owner owner;
    RTSPConn* conn = Open(owner);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(Connect(conn, server.Url("user:wrong"), "cam", false), 0u);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 10000));
    EXPECT_EQ(owner.connectDone, 0);
    ASSERT_FALSE(owner.errors.empty());
    EXPECT_EQ(owner.places[0], "RTSP Kernel");
    // The manager drops the connection right after its last report.
    for (int i = 0; i < 200 && manager->GetConnCount() != 0; ++i)
        plat::SleepMs(10);
    EXPECT_EQ(manager->GetConnCount(), 0u);
}

TEST_F(RTSPConnPeerTest, StoppingTheManagerClosesRunningIngests) {
    qvxtest::GstRtspServer server;
    ASSERT_TRUE(server.Start({}));
    Owner a, b;
    RTSPConn* ca = Open(a);
    RTSPConn* cb = Open(b);
    ASSERT_TRUE(ca && cb);
    ASSERT_EQ(Connect(ca, server.Url(), "one", false), 0u);
    ASSERT_EQ(Connect(cb, server.Url(), "two", true), 0u);
    ASSERT_TRUE(a.WaitFor([&] { return a.connectDone == 1; }, 10000));
    ASSERT_TRUE(b.WaitFor([&] { return b.connectDone == 1; }, 10000));
    EXPECT_EQ(manager->GetConnCount(), 2u);
    manager->Stop();
    EXPECT_TRUE(a.shutdown);
    EXPECT_TRUE(b.shutdown);
    EXPECT_EQ(manager->GetConnCount(), 0u);
    uint32_t r = 0;
    EXPECT_EQ(manager->CreateConn(&r), nullptr);
    EXPECT_EQ(r, 22u);
}

namespace {

// A listening socket on a free loopback port, for the scripted peers below.
int ListenOnLoopback(int backlog, uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A scripted RTSP server on a loopback port: answers each request by its method from a table, and
// remembers the methods it was sent. A status of "-" leaves the request unanswered, as a stalled server.
class ScriptedServer {
public:
    // method -> (status line after "RTSP/1.0 ", body); a missing method answers 405.
    explicit ScriptedServer(std::map<std::string, std::pair<std::string, std::string>> script)
        : m_script(std::move(script)) {
        m_listen = ListenOnLoopback(4, &m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_thread.join();
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/cam"; }
    std::vector<std::string> Methods() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_methods;
    }

private:
    static std::string Header(const std::string& request, const std::string& name) {
        size_t at = request.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return "";
        at += name.size() + 3;
        while (at < request.size() && request[at] == ' ')
            ++at;
        return request.substr(at, request.find("\r\n", at) - at);
    }
    void Serve() {
        while (!m_stop) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            timeval tv{0, 200000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string in;
            char buf[4096];
            uint64_t end = plat::MonotonicMs() + 5000;
            while (!m_stop && plat::MonotonicMs() < end) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n == 0)
                    break;
                if (n > 0)
                    in.append(buf, size_t(n));
                size_t eom;
                while ((eom = in.find("\r\n\r\n")) != std::string::npos) {
                    std::string request = in.substr(0, eom + 2);
                    in.erase(0, eom + 4);
                    std::string method = request.substr(0, request.find(' '));
                    {
                        std::lock_guard<std::mutex> lock(m_lock);
                        m_methods.push_back(method);
                    }
                    std::string status = "405 Method Not Allowed", body;
                    std::string key = method + (method == "SETUP" ? std::to_string(++m_setups) : "");
                    auto it = m_script.find(key);
                    if (it == m_script.end())
                        it = m_script.find(method);
                    if (it != m_script.end()) {
                        status = it->second.first;
                        body = it->second.second;
                    }
                    if (status == "-")
                        continue;
                    std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + Header(request, "CSeq") + "\r\n";
                    if (method == "SETUP" && status.rfind("200", 0) == 0)
                        out += "Transport: " + Header(request, "Transport") + ";server_port=40000-40001\r\nSession: 12345678\r\n";
                    if (!body.empty())
                        out += "Content-Base: " + Url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n";
                    out += "\r\n" + body;
                    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
            close(fd);
        }
    }

    std::map<std::string, std::pair<std::string, std::string>> m_script;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_methods;
    int m_setups = 0;
};

const char* kSdpHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
const char* kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
const char* kAudio = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:track2\r\n";

}  // namespace

TEST_F(RTSPConnTest, FailedSessionsReportTheirTextsWithTheUrlPrefix) {
    const std::string q = "\"";
    struct Case {
        std::map<std::string, std::pair<std::string, std::string>> script;
        std::vector<std::string> errors;  // "%" stands for the URL prefix
        bool connected;
        bool playSent;
    };
    const Case cases[] = {
        {{{"DESCRIBE", {"200 OK", kSdpHead}}},
         {"%This session has no media subsessions (i.e., no " + q + "m=" + q + " lines)\n"},
         false,
         false},
        {{{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo}}, {"SETUP", {"461 Unsupported Transport", ""}}},
         {"%Failed to set up the " + q + "video/H264" + q + " subsession: 461 Unsupported Transport\n",
          "%No subsession could be set up\n"},
         false,
         false},
        // One subsession failing SETUP is skipped; PLAY still goes out for the other.
        {{{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo + kAudio}},
          {"SETUP1", {"461 Unsupported Transport", ""}},
          {"SETUP2", {"200 OK", ""}},
          {"PLAY", {"200 OK", ""}}},
         {"%Failed to set up the " + q + "video/H264" + q + " subsession: 461 Unsupported Transport\n"},
         true,
         true},
        {{{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo}}, {"SETUP", {"200 OK", ""}},
          {"PLAY", {"454 Session Not Found", ""}}},
         {"%Failed to start playing session: 454 Session Not Found\n"},
         true,
         true},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        std::string id = conn->GetId();
        ASSERT_EQ(Connect(conn, server.Url(), "cam", false), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone != -1; }, 5000));
        EXPECT_EQ(owner.connectDone, c.connected ? 1 : 0);
        if (c.connected) {
            // Play answered (or failed): close it ourselves when it still runs.
            owner.WaitFor([&] { return owner.shutdown; }, 1000);
            manager->CloseConn(id.c_str());
        }
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 5000));
        std::lock_guard<std::mutex> lock(owner.m);
        std::vector<std::string> want;
        for (std::string e : c.errors) {
            if (e[0] == '%')
                e = "[URL:\"" + server.Url() + "\"]: " + e.substr(1);
            want.push_back(e);
        }
        EXPECT_EQ(owner.errors, want);
        for (const std::string& place : owner.places)
            EXPECT_EQ(place, "RTSP Kernel");
        std::vector<std::string> methods = server.Methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "PLAY"), c.playSent ? 1 : 0);
    }
}

// The owner hears why a connect failed: a name that does not resolve is not found (as the RTMP side
// says of an unknown host), apart from a refusal and from a server that answered no.
TEST_F(RTSPConnTest, AFailedConnectSaysWhyAndAnUnknownHostIsNotFound) {
    ScriptedServer server({{"DESCRIBE", {"404 Not Found", ""}}});
    const std::string closed = "rtsp://127.0.0.1:" + std::to_string(qvxtest::FreeTcpPort()) + "/cam";
    const struct {
        std::string url;
        uint32_t result;
        std::string error;
    } cases[] = {
        {"rtsp://nonexistent.invalid/cam", NW::NW_R_NOTFOUND, "Cannot resolve host \"nonexistent.invalid\": "},
        {closed, NW::NW_R_CONNREFUSED, "Connection to server failed: Connection refused"},
        {server.Url(), NW::NW_R_FAILURE, "404 Not Found"},
    };
    for (const auto& c : cases) {
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(Connect(conn, c.url, "cam", false), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 5000)) << c.url;
        std::lock_guard<std::mutex> lock(owner.m);
        EXPECT_EQ(owner.connectDone, 0) << c.url;
        EXPECT_EQ(owner.connectResult, c.result) << c.url;
        ASSERT_EQ(owner.errors.size(), 1u) << c.url;
        EXPECT_EQ(owner.errors[0].substr(0, c.error.size()), c.error);
    }
}

TEST_F(RTSPConnTest, LoginsStayOutOfErrorTextsAndTheStatisticsRecord) {
    // The video subsession fails SETUP (an error text with the URL), the audio one plays.
    ScriptedServer server({{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo + kAudio}},
                           {"SETUP1", {"461 Unsupported Transport", ""}},
                           {"SETUP2", {"200 OK", ""}},
                           {"PLAY", {"200 OK", ""}}});
    const std::string plain = server.Url();
    const std::string login = "rtsp://alice:s3cret@" + plain.substr(7);
    const std::string shown = "rtsp://***@" + plain.substr(7);
    Owner owner;
    RTSPConn* conn = Open(owner);
    ASSERT_NE(conn, nullptr);
    std::string id = conn->GetId();
    ASSERT_EQ(Connect(conn, login, "cam", false), 0u);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone != -1; }, 5000));
    EXPECT_EQ(owner.connectDone, 1);
    ASSERT_NE(conn->GetStats(), nullptr);
    EXPECT_EQ(conn->GetStats()->GetUrl(), shown);
    manager->CloseConn(id.c_str());
    ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 5000));
    std::lock_guard<std::mutex> lock(owner.m);
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0], "[URL:\"" + shown + "\"]: Failed to set up the \"video/H264\" subsession: 461 "
                               "Unsupported Transport\n");
    for (const std::string& e : owner.errors)
        EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
}

TEST_F(RTSPConnTest, ConnectRequestsAreCheckedBeforeAnythingStarts) {
    ScriptedServer server({{"DESCRIBE", {"200 OK", kSdpHead}}});
    Owner owner;
    RTSPConn* conn = Open(owner);
    ASSERT_NE(conn, nullptr);
    // No stream name, a stream name that is not a string, no options object, an empty URL.
    auto send = [&](const std::string& url, AMF::AMFVarPtr object) {
        auto* req = new RTSPRequest;
        req->name = "connect";
        req->text = url;
        req->object = object;
        EXPECT_EQ(manager->SendToConn(conn->GetId(), req), 0u);
    };
    AMF::AMFVarPtr noName(new AMF::AMF0Object);
    AMF::AMFVarPtr numberName(new AMF::AMF0Object);
    static_cast<AMF::AMFTable*>(numberName.get())->SetNumber("streamName", 5);
    AMF::AMFVarPtr good(new AMF::AMF0Object);
    static_cast<AMF::AMFTable*>(good.get())->SetString("streamName", "cam");
    const std::vector<std::pair<std::string, AMF::AMFVarPtr>> bad = {
        {server.Url(), noName}, {server.Url(), numberName}, {server.Url(), AMF::AMFVarPtr()}, {"", good}};
    for (const auto& [url, object] : bad) {
        {
            std::lock_guard<std::mutex> lock(owner.m);
            owner.results.erase("connect");
        }
        send(url, object);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.results.count("connect") != 0; }, 5000));
        EXPECT_EQ(owner.results["connect"], 63u);
    }
    // Not an event: no request of a refused connect may reach the server within this time.
    plat::SleepMs(100);
    EXPECT_TRUE(server.Methods().empty());
    EXPECT_EQ(owner.connectDone, -1);
    // Requests to unknown ids and without a request.
    auto* orphan = new RTSPRequest;
    EXPECT_EQ(manager->SendToConn("nope", orphan), 23u);
    delete orphan;
    EXPECT_EQ(manager->SendToConn(conn->GetId(), nullptr), 63u);
    EXPECT_EQ(manager->CloseConn(""), 23u);
    // Ids: seconds since 1970 and 8 letters or digits.
    std::string id = conn->GetId();
    ASSERT_GT(id.size(), 8u);
    for (char ch : id.substr(0, id.size() - 8))
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch))) << id;
    for (char ch : id.substr(id.size() - 8))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << id;
    auto* stat = new RTSPRequest;
    stat->name = "stat";
    ASSERT_EQ(manager->SendToConn(conn->GetId(), stat), 0u);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.results.count("stat") != 0; }, 5000));
    EXPECT_EQ(owner.results["stat"], 0u);
    manager->Stop();  // the owner goes with this test
    EXPECT_TRUE(owner.shutdown);
}

TEST_F(RTSPConnTest, RtcpPacketSizeIsRaisedOnlyOverTcpAndNeverLowered) {
    ScriptedServer server({{"DESCRIBE", {"200 OK", kSdpHead}}});
    struct Case {
        bool overTCP;
        double size;
        unsigned after;  // 0: as before
    };
    unsigned start = maxRTCPPacketSize();
    const Case cases[] = {{false, start + 3000.0, 0}, {true, 1000, 0}, {true, 1450, 0}, {true, start + 100.4, start + 100},
                          {true, start + 50.0, start + 100}};
    for (const Case& c : cases) {
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        auto* req = new RTSPRequest;
        req->name = "connect";
        req->text = server.Url();
        AMF::AMFVarPtr object(new AMF::AMF0Object);
        auto* t = static_cast<AMF::AMFTable*>(object.get());
        t->SetString("streamName", "cam");
        t->SetBool("overTCP", c.overTCP);
        t->SetNumber("maxRTCPPacketSize", c.size);
        req->object = object;
        ASSERT_EQ(manager->SendToConn(conn->GetId(), req), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 5000));
        EXPECT_EQ(owner.results["connect"], 0u);
        EXPECT_EQ(maxRTCPPacketSize(), c.after ? c.after : start) << c.size;
        if (c.after)
            start = std::max(start, c.after);
    }
}

TEST(RTSPConnMgrTest, CreateConnWaitsBoundedForTheRtspThreadAndStopRacesStart) {
    NW::NWRuntime runtime;
    ASSERT_EQ(runtime.Start(NW::NWRuntime::kSecondTaskMgr, 0, 1), 0u);
    NW::NWOptions options;
    options.SetInt("OPT_RTSPCONNMGR_ACINTERVAL", 60);
    options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 0);
    {
        RTSPConnMgr missing;
        EXPECT_EQ(missing.Init(&options, runtime.GetSecondTaskMgr(), nullptr, nullptr), 63u);
    }
    options.SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", 0);
    {
        // Never started: the caller gets a clear answer instead of a hang.
        RTSPConnMgr idle;
        ASSERT_EQ(idle.Init(&options, runtime.GetSecondTaskMgr(), nullptr, nullptr), 0u);
        idle.SetReadyTimeout(100);
        uint32_t r = 0;
        uint64_t t0 = plat::MonotonicMs();
        EXPECT_EQ(idle.CreateConn(&r), nullptr);
        EXPECT_EQ(r, 2u);
        EXPECT_LT(plat::MonotonicMs() - t0, 3000u);
        options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 30);
        EXPECT_EQ(idle.GetOption(1), 30);
    }
    for (int i = 0; i < 20; ++i) {
        // Stop right behind the start event, whichever runs first.
        RTSPConnMgr racing;
        ASSERT_EQ(racing.Init(&options, runtime.GetSecondTaskMgr(), nullptr, nullptr), 0u);
        racing.PostEvent(RTSPConnMgr::EV_START << 16, 0, 0, false, nullptr);
        if (i % 2)
            plat::SleepMs(1);  // not an event: lets the start run first in half the rounds
        racing.Stop();
        uint32_t r = 0;
        EXPECT_EQ(racing.CreateConn(&r), nullptr);
        EXPECT_EQ(r, 22u);
    }
    runtime.Stop();
}

TEST(RTSPConnMgrTest, ChangedOptionsAreReadAsAtStartUp) {
    NW::NWRuntime runtime;
    ASSERT_EQ(runtime.Start(NW::NWRuntime::kSecondTaskMgr, 0, 1), 0u);
    NW::NWOptions options;
    const char* const* keys = RTSPConnMgr::kOptionKeys;
    options.SetValue(keys[0], new NW::NWFDouble(45));
    options.SetInt(keys[1], 3600);
    options.SetValue(keys[2], new NW::NWFDouble(5e9));
    RTSPConnMgr manager;
    ASSERT_EQ(manager.Init(&options, runtime.GetSecondTaskMgr(), nullptr, nullptr), 0u);
    EXPECT_EQ(manager.GetOption(0), 45);
    EXPECT_EQ(manager.GetOption(1), 3600);
    EXPECT_EQ(manager.GetOption(2), int64_t(5e9));
    // Values set later: a double (as JavaScript numbers often arrive), one beyond 32 bits, an integer,
    // and a text, which changes nothing.
    struct Case {
        int key;
        NW::NWFVar* value;
        int64_t expected;
    };
    const Case cases[] = {{0, new NW::NWFDouble(30), 30},
                          {2, new NW::NWFDouble(6e9), int64_t(6e9)},
                          {1, new NW::NWFInt(20), 20},
                          {1, new NW::NWFString, 20}};
    for (const Case& c : cases) {
        options.SetValue(keys[c.key], c.value);
        EXPECT_EQ(manager.GetOption(c.key), c.expected) << keys[c.key];
    }
    manager.Stop();
    runtime.Stop();
}

// A connection leaving the manager tells the observer after the count has dropped: a Stop coming in
// right then waits for it, so the manager can be freed as soon as Stop returns.
TEST(RTSPConnMgrTest, StopWaitsForAConnectionStillLeavingTheManager) {
    struct SlowObserver : RTSPConnCountObserver {
        void OnConnCount(uint32_t count) override {
            if (count == 0) {
                leaving = true;
                plat::SleepMs(300);  // slow on purpose: the Stop must wait for it
                left = true;
            }
        }
        std::atomic<bool> leaving{false}, left{false};
    };
    int32_t pool = CreatePublisherMgr();
    ASSERT_NE(pool, 0);
    NW::NWRuntime runtime;
    ASSERT_EQ(runtime.Start(NW::NWRuntime::kSecondTaskMgr, 0, 2), 0u);
    NW::NWOptions options;
    options.SetInt("OPT_RTSPCONNMGR_ACINTERVAL", 60);
    options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 3600);
    options.SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", 10800);
    SlowObserver observer;
    auto manager = std::make_unique<RTSPConnMgr>();
    ASSERT_EQ(manager->Init(&options, runtime.GetSecondTaskMgr(), nullptr, &observer), 0u);
    manager->PostEvent(RTSPConnMgr::EV_START << 16, 0, 0, false, nullptr);
    uint32_t r = 99;
    RTSPConn* conn = manager->CreateConn(&r);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->Init(runtime.GetSecondTaskMgr(), manager.get(), uint32_t(pool)), 0u);
    conn->PostClose();
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return observer.leaving.load(); }));
    manager->Stop();
    EXPECT_TRUE(observer.left.load());
    manager.reset();
    runtime.Stop();
    RemovePublisherMgr(pool);
}

TEST_F(RTSPConnTest, ASilentSessionIsClosedAfterTheDeadConnectionTimeout) {
    // The owner hears the connect done once the subsessions are set up, before PLAY is answered: a
    // camera that stalls right then must be left at the dead time-out too, not at the answer's.
    struct Case {
        const char* what;
        const char* playStatus;  // "-": never answered
    };
    const Case cases[] = {{"PLAY answered", "200 OK"}, {"PLAY never answered", "-"}};
    options.SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", 1);  // taken by the running manager
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo}},
                               {"SETUP", {"200 OK", ""}},
                               {"PLAY", {c.playStatus, ""}}});
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        uint64_t t0 = plat::MonotonicMs();
        ASSERT_EQ(Connect(conn, server.Url(), "cam", false), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 6000));
        EXPECT_EQ(owner.connectDone, 1);
        EXPECT_GE(plat::MonotonicMs() - t0, 1000u);
        std::lock_guard<std::mutex> lock(owner.m);
        ASSERT_EQ(owner.errors.size(), 1u);
        EXPECT_EQ(owner.errors[0], "[URL:\"" + server.Url() + "\"]: No data received for 1 seconds\n");
    }
}

TEST_F(RTSPConnTest, ClosingWhileTheServerKeepsAnAnswerBackEndsTheConnection) {
    struct Case {
        const char* silentOn;  // the request the server never answers
        int connectDone;       // what the connect reported before the close
    };
    const Case cases[] = {{"DESCRIBE", -1}, {"SETUP", -1}, {"PLAY", 1}, {"TEARDOWN", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silentOn);
        std::map<std::string, std::pair<std::string, std::string>> script = {
            {"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo}}, {"SETUP", {"200 OK", ""}}, {"PLAY", {"200 OK", ""}}};
        script[c.silentOn] = {"-", ""};
        ScriptedServer server(script);
        Owner owner;
        RTSPConn* conn = Open(owner);
        ASSERT_NE(conn, nullptr);
        std::string id = conn->GetId();
        ASSERT_EQ(Connect(conn, server.Url(), "cam", false), 0u);
        const std::string waitFor = std::string(c.silentOn) == "TEARDOWN" ? "PLAY" : c.silentOn;
        auto seen = [&](const std::string& method) {
            std::vector<std::string> m = server.Methods();
            return std::find(m.begin(), m.end(), method) != m.end();
        };
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return seen(waitFor); }));
        if (c.connectDone == 1) {
            ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone == 1; }, 5000));
        }
        ASSERT_EQ(manager->CloseConn(id.c_str()), 0u);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 5000));
        EXPECT_EQ(owner.connectDone, c.connectDone);
        // A set-up session is torn down, whether or not the server answers.
        if (c.connectDone == 1) {
            EXPECT_TRUE(qvxtest::WaitUntil([&] { return seen("TEARDOWN"); }));
        }
    }
}

TEST_F(RTSPConnTest, AClosingConnectionOutlivesItsCommandsStillQueuedOnTheRtspThread) {
    ScriptedServer server({{"DESCRIBE", {"200 OK", std::string(kSdpHead) + kVideo}},
                           {"SETUP", {"200 OK", ""}},
                           {"PLAY", {"200 OK", ""}}});
    Owner owner;
    RTSPConn* conn = Open(owner);
    ASSERT_NE(conn, nullptr);
    std::string id = conn->GetId();
    ASSERT_EQ(Connect(conn, server.Url(), "cam", false), 0u);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.connectDone == 1; }, 5000));

    // The RTSP thread is held while the application closes the connection, whose command to shut the
    // session down queues behind; then the session ends on its own (a time-out, a BYE) and its end
    // reaches the connection first. The connection must wait for its queued command, which uses it.
    std::atomic<bool> shutDownMeanwhile{false};
    ASSERT_TRUE(manager->GetScheduler()->Post([&] {
        if (!owner.WaitFor([&] { return owner.results.count("stat") > 0; }, 5000))
            return;
        if (RTSPPlayer* player = conn->GetLoopPlayer())
            player->Shutdown(1);
        shutDownMeanwhile = owner.WaitFor([&] { return owner.shutdown; }, 500);
    }));
    ASSERT_EQ(manager->CloseConn(id.c_str()), 0u);
    auto* stat = new RTSPRequest;  // answered once the close has been handled
    stat->name = "stat";
    ASSERT_EQ(manager->SendToConn(id.c_str(), stat), 0u);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.shutdown; }, 10000));
    EXPECT_FALSE(shutDownMeanwhile.load());
}

namespace {

using Units = std::vector<std::vector<uint8_t>>;

// The pictures of an Annex B stream, each as its NAL units (parameter sets and SEI go with the picture
// after them); a slice that starts at macroblock 0 starts a picture.
std::vector<Units> Pictures(const std::string& annexB) {
    const auto* data = reinterpret_cast<const uint8_t*>(annexB.data());
    const uint8_t* end = data + annexB.size();
    std::vector<Units> pictures;
    Units pending;
    bool pendingSlice = false;
    const uint8_t* p = H264FindStartCode(data, end);
    while (p < end) {
        p += 3;
        const uint8_t* next = H264FindStartCode(p, end);
        const uint8_t* stop = next;
        while (stop > p && stop[-1] == 0)
            --stop;  // the zero before a four-byte start code
        if (stop > p) {
            std::vector<uint8_t> nal(p, stop);
            const uint8_t type = nal[0] & 0x1F;
            const bool slice = type == NAL_SLICE || type == NAL_IDR;
            uint64_t bit = 0;
            uint32_t firstMb = 1;
            if (slice && pendingSlice && H264ReadUE(nal.data() + 1, nal.size() - 1, &bit, &firstMb) && firstMb == 0) {
                pictures.push_back(std::move(pending));
                pending.clear();
                pendingSlice = false;
            }
            if (!slice && pendingSlice) {
                pictures.push_back(std::move(pending));
                pending.clear();
                pendingSlice = false;
            }
            pendingSlice |= slice;
            pending.push_back(std::move(nal));
        }
        p = next;
    }
    if (pendingSlice)
        pictures.push_back(std::move(pending));
    return pictures;
}

std::string Base64(const std::vector<uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                     (i + 2 < in.size() ? in[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// A scripted camera on a loopback port: describes one H.264 stream and, once played, sends its
// pictures 25 a second with the RTP times it is given, interleaved on the RTSP connection or over
// UDP (as the client's SETUP asks), in packets of up to maxPayload bytes (FU-A for larger units). A
// test may have it lose packets (their sequence numbers go by unsent) and send extra payloads.
class ScriptedCamera {
public:
    struct Picture {
        const Units* units;
        uint32_t timestamp;
        // Payloads sent before the picture, with its time, as if the camera sent them.
        std::vector<std::vector<uint8_t>> extra = {};
    };
    // Whether the packet of a picture (its number), unit and fragment (of `fragments`) is lost.
    using LoseRule = std::function<bool(size_t picture, size_t unit, size_t fragment, size_t fragments)>;
    // Set before Go.
    size_t maxPayload = 60000;
    LoseRule lose;

    explicit ScriptedCamera(std::vector<Picture> pictures) : m_pictures(std::move(pictures)) {
        for (const Picture& p : m_pictures)
            for (const auto& nal : *p.units) {
                if ((nal[0] & 0x1F) == NAL_SPS && m_sps.empty())
                    m_sps = nal;
                if ((nal[0] & 0x1F) == NAL_PPS && m_pps.empty())
                    m_pps = nal;
            }
        m_listen = ListenOnLoopback(2, &m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedCamera() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        for (int fd : {m_udp, m_udpRtcp})
            if (fd >= 0)
                close(fd);
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/cam"; }
    // Pictures are sent from now on (PLAY is answered before).
    void Go() { m_go = true; }
    size_t Sent() const { return m_sent.load(); }
    // Waits until every picture was sent.
    bool WaitSent(uint32_t ms) {
        return qvxtest::WaitUntil([&] { return m_sent.load() == m_pictures.size(); }, ms);
    }

private:
    static std::string Header(const std::string& request, const std::string& name) {
        size_t at = request.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return "";
        at += name.size() + 3;
        while (at < request.size() && request[at] == ' ')
            ++at;
        return request.substr(at, request.find("\r\n", at) - at);
    }
    bool SendAll(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0 && !m_stop) {
            ssize_t sent = send(m_fd, p, n, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (sent <= 0)
                return false;
            p += sent;
            n -= size_t(sent);
        }
        return n == 0;
    }
    void Answer(const std::string& request) {
        const std::string method = request.substr(0, request.find(' '));
        std::string out = "RTSP/1.0 200 OK\r\nCSeq: " + Header(request, "CSeq") + "\r\n", body;
        if (method == "OPTIONS") {
            out += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
        } else if (method == "DESCRIBE") {
            body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + Base64(m_sps) + "," + Base64(m_pps) +
                   "\r\na=control:track1\r\n";
            out += "Content-Base: " + Url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        } else if (method == "SETUP") {
            const std::string transport = Header(request, "Transport");
            m_tcp = transport.find("interleaved") != std::string::npos;
            if (m_tcp) {
                out += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
            } else {
                const size_t at = transport.find("client_port=");
                const uint16_t client = at == std::string::npos ? 0 : uint16_t(atoi(transport.c_str() + at + 12));
                m_client = sockaddr_in{};
                m_client.sin_family = AF_INET;
                m_client.sin_port = htons(client);
                m_client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const uint16_t rtp = BindUdp(m_udp), rtcp = BindUdp(m_udpRtcp);
                out += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client) + "-" +
                       std::to_string(client + 1) + ";server_port=" + std::to_string(rtp) + "-" +
                       std::to_string(rtcp) + "\r\n";
            }
            out += "Session: 12345678;timeout=60\r\n";
        } else if (method == "PLAY") {
            out += "Session: 12345678\r\n";
            m_playing = true;
        }
        out += "\r\n" + body;
        SendAll(out.data(), out.size());
    }
    static uint16_t BindUdp(int& fd) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void SendRtp(const uint8_t* payload, size_t n, uint32_t timestamp, bool marker, bool lost = false) {
        if (lost) {
            ++m_seq;
            return;
        }
        std::vector<uint8_t> p = {uint8_t(m_tcp ? '$' : 0), 0, 0, 0, 0x80, uint8_t((marker ? 0x80 : 0) | 96),
                                  uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(timestamp >> 24), uint8_t(timestamp >> 16),
                                  uint8_t(timestamp >> 8), uint8_t(timestamp), 0x12, 0x34, 0x56, 0x78};
        ++m_seq;
        p.insert(p.end(), payload, payload + n);
        const size_t rtp = p.size() - 4;
        p[2] = uint8_t(rtp >> 8);
        p[3] = uint8_t(rtp);
        if (m_tcp) {
            SendAll(p.data(), p.size());
        } else {
            sendto(m_udp, p.data() + 4, rtp, 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
            // Paced: loopback keeps a few datagrams of this size waiting, not a whole key frame.
            std::this_thread::sleep_for(std::chrono::microseconds(n > 10000 ? 300 : 0));
        }
    }
    void SendPicture(size_t number, const Picture& picture) {
        for (const auto& extra : picture.extra)
            SendRtp(extra.data(), extra.size(), picture.timestamp, false);
        for (size_t u = 0; u < picture.units->size(); ++u) {
            const std::vector<uint8_t>& nal = (*picture.units)[u];
            const bool last = u + 1 == picture.units->size();
            if (nal.size() <= maxPayload) {
                SendRtp(nal.data(), nal.size(), picture.timestamp, last, lose && lose(number, u, 0, 1));
                continue;
            }
            const size_t fragments = (nal.size() - 1 + maxPayload - 1) / maxPayload;
            for (size_t pos = 1, f = 0; pos < nal.size(); pos += maxPayload, ++f) {
                const size_t n = std::min(maxPayload, nal.size() - pos);
                const bool end = pos + n == nal.size();
                std::vector<uint8_t> fu = {uint8_t((nal[0] & 0xE0) | 28),
                                           uint8_t((nal[0] & 0x1F) | (pos == 1 ? 0x80 : 0) | (end ? 0x40 : 0))};
                fu.insert(fu.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
                SendRtp(fu.data(), fu.size(), picture.timestamp, last && end, lose && lose(number, u, f, fragments));
            }
        }
    }
    void Serve() {
        pollfd l{m_listen, POLLIN, 0};
        while (!m_stop && poll(&l, 1, 100) == 0) {
        }
        m_fd = accept(m_listen, nullptr, nullptr);
        if (m_fd < 0)
            return;
        std::string in;
        char buf[4096];
        size_t next = 0;
        uint64_t start = 0;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, m_playing && next < m_pictures.size() ? 1 : 20) > 0) {
                ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, size_t(n));
            }
            size_t eom;
            while ((eom = in.find("\r\n\r\n")) != std::string::npos) {
                if (in[0] == '$') {  // the client's interleaved reports
                    const size_t frame = 4 + (size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]));
                    if (in.size() < frame)
                        break;
                    in.erase(0, frame);
                    continue;
                }
                Answer(in.substr(0, eom + 2));
                in.erase(0, eom + 4);
            }
            while (!in.empty() && in[0] == '$' && in.size() >= 4 &&
                   in.size() >= 4 + (size_t(uint8_t(in[2])) << 8 | uint8_t(in[3])))
                in.erase(0, 4 + (size_t(uint8_t(in[2])) << 8 | uint8_t(in[3])));
            if (!m_playing || !m_go)
                continue;
            if (start == 0)
                start = plat::MonotonicMs();
            // 25 pictures a second, on schedule.
            while (next < m_pictures.size() && plat::MonotonicMs() >= start + 40 * next) {
                SendPicture(next, m_pictures[next]);
                m_sent = ++next;
            }
        }
        close(m_fd);
    }

    std::vector<Picture> m_pictures;
    std::vector<uint8_t> m_sps, m_pps;
    int m_listen = -1, m_fd = -1, m_udp = -1, m_udpRtcp = -1;
    uint16_t m_port = 0;
    bool m_tcp = false, m_playing = false;
    sockaddr_in m_client{};
    uint16_t m_seq = 1000;
    std::atomic<size_t> m_sent{0};
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// A camera sends to the gateway, and ffmpeg plays the stream from its RTMP server: what the player gets.
class RTSPCameraPeerTest : public RTSPConnTest {
protected:
    void SetUp() override {
        if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        RTSPConnTest::SetUp();
        example::Quiet() = true;
        RTMPServer::SetDefaultOptions(&m_serverOptions, 0, "", 2);
        m_serverOptions.SetInt(OPT_RTMPSERVER_PUBLISHID, pool);
        ASSERT_EQ(m_server.Start(&m_serverOptions), 0u);
        m_server.SetHandler(&m_front);
        ASSERT_EQ(m_server.Notify(), 0u);
    }
    void TearDown() override {
        m_server.Stop();
        RTSPConnTest::TearDown();
    }
    // An Annex B stream that ffmpeg encodes from the given input options.
    std::vector<Units> Encode(const std::string& input, const std::string& codec) {
        const std::string path = m_dir / "in.h264";
        int status = -1;
        qvxtest::RunCommand("ffmpeg -nostdin -v error -y " + input + " " + codec + " -bf 0 -g 25 -f h264 '" + path +
                                "' 2>&1",
                            &status);
        EXPECT_EQ(status, 0);
        return Pictures(qvxtest::ReadFile(path));
    }
    // An FLV of what ffmpeg encodes, its pictures in decode order with their presentation times.
    struct Clip {
        std::vector<Units> pictures;
        std::vector<int64_t> ptsMs;
    };
    Clip EncodeTimed(const std::string& input, const std::string& codec) {
        const std::string flv = m_dir / "in.flv", raw = m_dir / "in.h264";
        int status = -1;
        qvxtest::RunCommand("ffmpeg -nostdin -v error -y " + input + " " + codec + " -g 25 -f flv '" + flv + "' 2>&1",
                            &status);
        EXPECT_EQ(status, 0);
        qvxtest::RunCommand("ffmpeg -nostdin -v error -y -i '" + flv + "' -c copy -bsf:v h264_mp4toannexb -f h264 '" + raw +
                                "' 2>&1",
                            &status);
        EXPECT_EQ(status, 0);
        Clip clip;
        clip.pictures = Pictures(qvxtest::ReadFile(raw));
        std::istringstream lines(qvxtest::RunCommand("/usr/bin/ffprobe -v error -select_streams v -show_entries "
                                                     "packet=pts -of csv=p=0 '" + flv + "'"));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty())
                clip.ptsMs.push_back(atoll(line.c_str()));
        EXPECT_EQ(clip.pictures.size(), clip.ptsMs.size());
        return clip;
    }
    // What ffmpeg says when it decodes the played file (errors only).
    std::string DecodeErrors() {
        return qvxtest::RunCommand("/usr/bin/ffmpeg -nostdin -v error -i '" + std::string(m_dir / "played.flv") +
                                   "' -f null - 2>&1");
    }
    // The AVC sequence headers in the played file.
    size_t SequenceHeaders() {
        const std::string flv = qvxtest::ReadFile(m_dir / "played.flv");
        size_t count = 0;
        for (size_t pos = 13; pos + 11 <= flv.size();) {
            const auto* t = reinterpret_cast<const uint8_t*>(flv.data() + pos);
            const size_t size = size_t(t[1]) << 16 | size_t(t[2]) << 8 | t[3];
            if (pos + 11 + size > flv.size())
                break;
            count += t[0] == 9 && size >= 2 && (t[11] & 0x0F) == 7 && t[12] == 0;
            pos += 11 + size + 4;
        }
        return count;
    }
    // How many the log told of: lines holding `text`, with the "(N more since the last line)" they add,
    // and lines of held-back counts alone ("...: N more <heldText>").
    static uint64_t Told(const qvxtest::LogLines& log, const std::string& text, const std::string& heldText) {
        uint64_t told = 0;
        std::istringstream lines(log.All());
        std::string line;
        const std::regex held(": ([0-9]+) more " + heldText);
        std::smatch m;
        while (std::getline(lines, line)) {
            if (std::regex_search(line, m, held)) {
                told += std::stoull(m[1].str());
            } else if (line.find(text) != std::string::npos) {
                ++told;
                const size_t more = line.find(" more since the last line)");
                if (more != std::string::npos)
                    told += std::stoull(line.substr(line.rfind('(', more) + 1));
            }
        }
        return told;
    }
    struct Played {
        std::vector<int64_t> dts, pts, size;
        std::vector<bool> key;
        std::string log;
        size_t decoded = 0;
    };
    // The player's timeline: decode times a frame apart, presentation never before decode, and every
    // picture presented its capture time plus one lag (so in capture order, the lag kept).
    static void ExpectTimeline(const Played& played, const std::vector<int64_t>& captureMs);
    // Plays the pictures of a camera whose clock steps `jumps` times over TCP: the timeline of the
    // pictures captured at captureMs is kept, ffmpeg sees no decode time go back, and the log tells of
    // every step.
    void ExpectStepsSmoothed(const std::vector<ScriptedCamera::Picture>& pictures,
                             const std::vector<int64_t>& captureMs, uint64_t jumps) {
        qvxtest::LogLines log;
        ScriptedCamera camera(pictures);
        Played played = Play(camera, true);
        SCOPED_TRACE("ffmpeg: " + played.log);
        ASSERT_GT(played.dts.size(), 130u);
        ExpectTimeline(played, captureMs);
        EXPECT_EQ(played.log.find("non monotonically increasing dts"), std::string::npos);
        EXPECT_EQ(Told(log, "the camera's clock jumped", "clock jumps"), jumps) << log.All();
    }
    // The camera's pictures through the gateway to ffmpeg playing rtmp://.../live/cam into a file;
    // `dropped` of them are expected to be dropped by the gateway.
    Played Play(ScriptedCamera& camera, bool tcp, size_t dropped = 0) {
        Played played;
        Owner owner;
        RTSPConn* conn = Open(owner);
        if (!conn)
            return played;
        const std::string id = conn->GetId();
        EXPECT_EQ(Connect(conn, camera.Url(), "cam", tcp), 0u);
        EXPECT_TRUE(owner.WaitFor([&] { return owner.connectDone != -1; }, 10000));
        EXPECT_EQ(owner.connectDone, 1) << (owner.errors.empty() ? "" : owner.errors[0]);
        const std::string out = m_dir / "played.flv", log = m_dir / "played.log";
        qvxtest::PeerProcess player;
        player.stopSignal = SIGINT;  // ffmpeg ends its file (when it is not waiting for the stream)
        player.Start({"/bin/sh", "-c",
                      "exec /usr/bin/ffmpeg -nostdin -v warning -i 'rtmp://127.0.0.1:" +
                          std::to_string(m_server.GetPort()) + "/live/cam' -c copy -f flv -y '" + out + "' 2>'" + log +
                          "'"});
        // The camera starts once the player is there: it sees the stream from its first picture.
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return Subscribers("cam") > 0; }, 15000));
        camera.Go();
        EXPECT_TRUE(camera.WaitSent(60000));
        // All but the pictures the gateway still holds have left it; then the ingest ends, and with the
        // stream the player ends (its file is written then).
        const size_t sent = camera.Sent();
        EXPECT_TRUE(
            qvxtest::WaitUntil([&] { return Analyse(owner.Packets()).dts.size() + dropped + 8 >= sent; }, 10000));
        EXPECT_EQ(manager->CloseConn(id.c_str()), 0u);
        owner.WaitFor([&] { return owner.shutdown; }, 10000);
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return player.Exited(); }, 10000));
        player.Stop();
        played.log = qvxtest::ReadFile(log);
        const std::string packets = qvxtest::RunCommand("/usr/bin/ffprobe -v error -select_streams v "
                                                        "-show_entries packet=dts,pts,size,flags -of csv=p=0 '" +
                                                        out + "'");
        std::istringstream lines(packets);
        std::string line;
        while (std::getline(lines, line)) {
            long long pts = 0, dts = 0, size = 0;
            char flags[8] = {};
            if (sscanf(line.c_str(), "%lld,%lld,%lld,%7s", &pts, &dts, &size, flags) == 4) {
                played.pts.push_back(pts);
                played.dts.push_back(dts);
                played.size.push_back(size);
                played.key.push_back(flags[0] == 'K');
            }
        }
        const std::string frames = qvxtest::RunCommand("/usr/bin/ffprobe -v error -count_frames -select_streams v "
                                                       "-show_entries stream=nb_read_frames -of csv=p=0 '" + out + "'");
        played.decoded = size_t(atol(frames.c_str()));
        return played;
    }

    uint32_t Subscribers(const char* name) {
        PublisherMgr* hub = FindPublisherMgr(pool);
        PublishPipe* pipe = nullptr;
        if (hub == nullptr || hub->CreatePipe(name, &pipe, PublisherMgr::CREATE_FIND) != 0 || pipe == nullptr)
            return 0;
        const uint32_t n = pipe->SubscriberCount();
        hub->ReleasePipe(&pipe, false);
        return n;
    }

    qvxtest::TempDir m_dir{"qvx-camera"};
    NW::NWOptions m_serverOptions;
    example::Front m_front;
    RTMPServer m_server;
};

void RTSPCameraPeerTest::ExpectTimeline(const Played& played, const std::vector<int64_t>& captureMs) {
    ASSERT_LE(played.pts.size(), captureMs.size());
    ASSERT_FALSE(played.key.empty());
    EXPECT_TRUE(played.key[0]);  // the player saw the stream from its first picture
    for (size_t i = 0; i < played.dts.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(played.dts[i] - played.dts[i - 1], 40) << "packet " << i;
        }
        EXPECT_GE(played.pts[i], played.dts[i]) << "packet " << i;
        EXPECT_NEAR(played.pts[i] - captureMs[i], played.pts[0] - captureMs[0], 1) << "packet " << i;
    }
}

// Steps of the camera's clock smaller than half a second, back and forward, with and without B-frames:
// the player's decode times go on a frame apart at the camera's pace, its pictures keep their order and
// their lag, and the log tells of every step.
TEST_F(RTSPCameraPeerTest, SmallClockStepsKeepThePlayersTimelineAtTheCamerasPace) {
    struct Case {
        const char* what;
        int bframes;
        int64_t stepMs;
    };
    for (const Case& c : {Case{"0.3 s back", 0, -300}, Case{"0.3 s forward", 0, 300}, Case{"0.45 s back", 0, -450},
                          Case{"0.3 s back with B-frames", 2, -300}}) {
        SCOPED_TRACE(c.what);
        const Clip clip = EncodeTimed("-f lavfi -i testsrc2=size=320x240:rate=25 -t 6",
                                      "-c:v libx264 -preset veryfast -bf " + std::to_string(c.bframes) +
                                          " -x264-params b-adapt=0");
        ASSERT_EQ(clip.pictures.size(), 150u);
        // The clock steps every 2 s of capture.
        std::vector<ScriptedCamera::Picture> pictures;
        for (size_t i = 0; i < clip.pictures.size(); ++i) {
            const int64_t stamp = clip.ptsMs[i] + c.stepMs * (clip.ptsMs[i] / 2000);
            pictures.push_back({&clip.pictures[i], uint32_t(0x10000000 + stamp * 90)});
        }
        ExpectStepsSmoothed(pictures, clip.ptsMs, 2u);
    }
}

// x264 with a pyramid of three B-frames; the camera's RTP offset changes by 10 s back between a P and
// the B-frames after it (or inside the pyramid): the pictures keep their display order across the step.
TEST_F(RTSPCameraPeerTest, AStepInSendingOrderAtABFrameKeepsDisplayOrder) {
    const Clip clip = EncodeTimed("-f lavfi -i testsrc2=size=320x240:rate=25 -t 6",
                                  "-c:v libx264 -preset veryfast -bf 3 -x264-params b-adapt=0:b-pyramid=normal");
    ASSERT_EQ(clip.pictures.size(), 150u);
    // The first B-frame after a P past the middle of the clip.
    size_t afterP = 0;
    for (size_t i = 70; i < clip.ptsMs.size() && afterP == 0; ++i)
        if (clip.ptsMs[i] < clip.ptsMs[i - 1] &&
            clip.ptsMs[i - 1] == *std::max_element(clip.ptsMs.begin(), clip.ptsMs.begin() + long(i)))
            afterP = i;
    ASSERT_NE(afterP, 0u);
    for (size_t at : {afterP, afterP + 1}) {
        SCOPED_TRACE("the offset changes before picture " + std::to_string(at));
        std::vector<ScriptedCamera::Picture> pictures;
        for (size_t i = 0; i < clip.pictures.size(); ++i)
            pictures.push_back({&clip.pictures[i], uint32_t(0x10000000 + clip.ptsMs[i] * 90 - (i >= at ? 900000 : 0))});
        ExpectStepsSmoothed(pictures, clip.ptsMs, 1u);
    }
}

// Four slices a picture in packets of 1000 bytes, over TCP and UDP; the camera loses a whole slice of
// a picture, the start of a keyframe and the end of a picture. Nothing incomplete reaches the player,
// which decodes without an error; what referred to a lost picture waited for the next keyframe; the log
// counts every lost packet.
TEST_F(RTSPCameraPeerTest, PicturesLostOnTheNetworkAreNotSentAsWhole) {
    const std::vector<Units> clip =
        Encode("-f lavfi -i testsrc2=size=640x360:rate=25 -t 6", "-c:v libx264 -preset veryfast -x264-params slices=4");
    ASSERT_EQ(clip.size(), 150u);
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        std::vector<ScriptedCamera::Picture> pictures;
        for (size_t i = 0; i < clip.size(); ++i)
            pictures.push_back({&clip[i], uint32_t(1000 + 3600 * i)});
        qvxtest::LogLines log;
        ScriptedCamera camera(pictures);
        camera.maxPayload = 1000;
        std::atomic<uint64_t> lost{0};
        camera.lose = [&](size_t picture, size_t unit, size_t fragment, size_t fragments) {
            const size_t units = clip[picture].size();
            const bool idrStart = picture == 50 && (clip[picture][unit][0] & 0x1F) == NAL_IDR && fragment == 0 &&
                                  (unit == 0 || (clip[picture][unit - 1][0] & 0x1F) != NAL_IDR);
            const bool lose = (picture == 20 && unit == units - 2) || idrStart ||
                              (picture == 90 && unit == units - 1 && fragment + 1 == fragments);
            lost += lose;
            return lose;
        };
        Played played = Play(camera, tcp, 40);
        SCOPED_TRACE("ffmpeg: " + played.log);
        // Pictures 20-24, 50-74 and 90-99 never reach the player (over UDP loopback may lose more).
        EXPECT_LE(played.dts.size(), 110u);
        EXPECT_GE(played.dts.size(), tcp ? 100u : 50u);
        EXPECT_EQ(DecodeErrors(), "");
        EXPECT_GE(lost.load(), 3u);
        const std::regex counts("([0-9]+) RTP packets lost on the network and [0-9]+ H.264 units incomplete: ([0-9]+)");
        std::istringstream lines(log.All());
        std::string line;
        uint64_t packets = 0, pictures_ = 0;
        std::smatch m;
        while (std::getline(lines, line))
            if (std::regex_search(line, m, counts)) {
                packets += std::stoull(m[1].str());
                pictures_ += std::stoull(m[2].str());
            }
        if (tcp)
            EXPECT_EQ(packets, lost.load()) << log.All();
        else
            EXPECT_GE(packets, lost.load()) << log.All();
        EXPECT_GE(pictures_, 40u) << log.All();
    }
}

// The camera sends random payloads with the types of an SPS or a PPS between its pictures: the stream
// keeps its one header, and the player never decodes with a broken parameter set.
TEST_F(RTSPCameraPeerTest, RandomPayloadsAreNotTakenForParameterSets) {
    const std::vector<Units> clip =
        Encode("-f lavfi -i testsrc2=size=320x240:rate=25 -t 6", "-c:v libx264 -preset veryfast");
    ASSERT_EQ(clip.size(), 150u);
    std::mt19937 rng(57);
    std::vector<ScriptedCamera::Picture> pictures;
    for (size_t i = 0; i < clip.size(); ++i) {
        pictures.push_back({&clip[i], uint32_t(1000 + 3600 * i)});
        if (i >= 5 && i % 5 == 0) {
            std::vector<uint8_t> junk(8 + rng() % 40);
            for (uint8_t& b : junk)
                b = uint8_t(rng());
            junk[0] = (i / 5) % 2 ? 0x67 : 0x68;
            pictures.back().extra.push_back(junk);
        }
    }
    qvxtest::LogLines log;
    ScriptedCamera camera(pictures);
    Played played = Play(camera, true);
    SCOPED_TRACE("ffmpeg: " + played.log);
    ASSERT_GT(played.dts.size(), 130u);
    EXPECT_EQ(SequenceHeaders(), 1u);
    EXPECT_EQ(DecodeErrors(), "");
    EXPECT_EQ(played.log.find("PPS"), std::string::npos);
    EXPECT_GT(Told(log, "that does not parse was ignored", "H.264 parameter sets"), 20u) << log.All();
}

// The camera's clock steps back 10 s (it resynchronised) in the middle of a stream without B-frames:
// the player's decode times go on a frame apart and never back, presentation equals decode throughout.
TEST_F(RTSPCameraPeerTest, AClockThatStepsBackKeepsThePlayersTimelineMonotonic) {
    const std::vector<Units> clip =
        Encode("-f lavfi -i testsrc2=size=320x240:rate=25 -t 6", "-c:v libx264 -preset veryfast");
    ASSERT_EQ(clip.size(), 150u);
    std::vector<ScriptedCamera::Picture> pictures;
    uint32_t ts = 0x7FFF0000u;
    for (size_t i = 0; i < clip.size(); ++i) {
        pictures.push_back({&clip[i], ts});
        ts += i == 74 ? uint32_t(-10 * 90000 + 3600) : 3600;
    }
    qvxtest::LogLines log;
    ScriptedCamera camera(pictures);
    Played played = Play(camera, true);
    SCOPED_TRACE("ffmpeg: " + played.log);
    ASSERT_GT(played.dts.size(), 130u);  // all but the last few, still on their way when it stopped
    for (size_t i = 1; i < played.dts.size(); ++i) {
        EXPECT_EQ(played.dts[i] - played.dts[i - 1], 40) << "packet " << i;
        EXPECT_EQ(played.pts[i], played.dts[i]) << "packet " << i;
    }
    EXPECT_EQ(played.log.find("non monotonically increasing dts"), std::string::npos);
    EXPECT_EQ(log.Count("the camera's clock jumped back"), 1u) << log.All();
}

// A 1080p camera at high quality sends key frames of one 5.3 MB slice, over TCP and over UDP: they
// reach the player, which decodes the pictures.
TEST_F(RTSPCameraPeerTest, KeyFramesOfSeveralMegabytesReachThePlayer) {
    const std::string noise = m_dir / "noise.png";
    qvxtest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=1920x1080,geq=lum='random(1)*255':"
                        "cb='random(2)*255':cr='random(3)*255',format=yuv444p\" -frames:v 1 '" + noise + "' 2>&1");
    const std::vector<Units> clip = Encode("-loop 1 -i '" + noise + "' -t 2 -r 25",
                                           "-pix_fmt yuv422p -c:v libx264 -qp 0 -preset ultrafast");
    ASSERT_EQ(clip.size(), 50u);
    size_t biggest = 0;
    for (const auto& nal : clip[0])
        biggest = std::max(biggest, nal.size());
    ASSERT_GT(biggest, size_t(DummySink::kReceiveBufferSize));
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        std::vector<ScriptedCamera::Picture> pictures;
        for (size_t i = 0; i < 2 * clip.size(); ++i)
            pictures.push_back({&clip[i % clip.size()], uint32_t(1000 + 3600 * i)});
        ScriptedCamera camera(pictures);
        Played played = Play(camera, tcp);
        SCOPED_TRACE("ffmpeg: " + played.log);
        ASSERT_GT(played.dts.size(), 90u);
        size_t bigKeys = 0;
        for (size_t i = 0; i < played.dts.size(); ++i)
            bigKeys += played.key[i] && played.size[i] > int64_t(DummySink::kReceiveBufferSize);
        EXPECT_EQ(bigKeys, 4u);
        EXPECT_TRUE(played.key[0]);
        // Every picture decodes; the last may have been cut short by stopping the player while it came.
        EXPECT_GE(played.decoded + 1, played.dts.size());
    }
}
