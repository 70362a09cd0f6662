// Server-side streams as a player sees them, over real loopback connections: every message a player
// receives goes through the PlayerChecker (configuration before the first picture, a keyframe first, time
// never going back, statuses in time). The stream comes either from a feeder in the test, which puts a
// dense synthetic H.264/AAC stream into the hub (packets every millisecond make the seams show), or from
// ffmpeg; rtmpdump, ffmpeg and ffprobe play where the behaviour is about them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <tuple>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>

#include "NW/NWOptions.h"
#include "platform/FileTime.h"
#include "flv/FLVIndex.h"
#include "rtmpmsg/AMFCodec.h"
#include "conn/RTMPServer.h"
#include "examples/RTMPApplication.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FlvFixture.h"
#include "support/PeerProcess.h"
#include "support/PlayerChecker.h"
#include "support/RawPublisher.h"

using namespace std::chrono_literals;

namespace {

bool Have(const char* tool) { return qvxtest::RunCommand(std::string("command -v ") + tool).size() > 0; }

// One tag of an FLV file or of what a player received: type, time and data.
struct Tag {
    uint8_t type;
    uint32_t time;
    std::string data;
    uint64_t offset;  // of the data in the file
    bool operator<(const Tag& o) const { return std::tie(type, time, data) < std::tie(o.type, o.time, o.data); }
};

std::vector<Tag> FlvTags(const std::string& bytes) {
    std::vector<Tag> tags;
    size_t at = 13;
    while (at + 11 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t time = uint32_t(p[7]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
        if (at + 11 + size > bytes.size())
            break;
        tags.push_back({uint8_t(p[0] & 0x1F), time, bytes.substr(at + 11, size), at + 11});
        at += 11 + size + 4;
    }
    return tags;
}

bool IsMediaFrame(const Tag& t) {
    if (t.type == 9)
        return t.data.size() > 1 && t.data[1] != 0;
    return t.type == 8 && t.data.size() > 1 && !((uint8_t(t.data[0]) >> 4) == 10 && t.data[1] == 0);
}

Tag TagOf(const qvxtest::PeerMessage& m) {
    return {uint8_t(m.header.typeId & 0xFF), m.header.timestamp, std::string(m.payload.begin(), m.payload.end()), 0};
}

// A stream command from a player on stream 1.
bool SendStreamCommand(qvxtest::Client& c, const char* name, std::vector<AMF::AMFVarPtr> args) {
    RTMP::MCommand* command = qvxtest::RtmpPeer::NewCommand(name, 0, 8, 1);
    for (const AMF::AMFVarPtr& a : args)
        command->AddArgument(a);
    const bool sent = qvxtest::SendAll(c.fd, c.peer.Encode(*command));
    delete command;
    return sent;
}

// A receive buffer that keeps what a player does not read at the server.
constexpr int kSmallWindow = 4096;

// A player with a small receive buffer, playing the live name (asking for the buffer first when one
// is given): set before the connect, so that the window it offers stays small. Fails the test's
// assertions when a step fails.
void PlayWithSmallWindow(qvxtest::Client& c, uint16_t port, const char* name, uint32_t bufferMs = 0) {
    ASSERT_TRUE(c.Handshake(port, kSmallWindow));
    ASSERT_TRUE(qvxtest::SendAll(c.fd, c.peer.Connect("live")));
    ASSERT_NE(c.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "_result"; }), nullptr);
    ASSERT_TRUE(qvxtest::SendAll(c.fd, c.peer.Call("createStream", 2)));
    ASSERT_NE(c.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2; }), nullptr);
    if (bufferMs) {
        RTMP::MCtrlUserCtrl buffer(RTMP::CTRL_SET_BUFFER_LENGTH, 1, bufferMs);
        ASSERT_TRUE(qvxtest::SendAll(c.fd, c.peer.Encode(buffer)));
    }
    ASSERT_TRUE(SendStreamCommand(c, "play", {AMF::NewAMFString(name)}));
}

// The members of an onMetaData message body.
AMF::AMFVarPtr MetaDataOf(const std::string& body) {
    NW::NWBuffer buffer;
    buffer.Write(body.data(), uint32_t(body.size()));
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBIStream in(&buffer);
    in.SetContext(&ctx);
    try {
        AMF::AMFVarPtr name = AMF::Decode(in);
        if (!AMF::AsString(name) || std::string(AMF::AsString(name)->c_str()) != "onMetaData")
            return AMF::AMFVarPtr();
        return AMF::Decode(in);
    } catch (int) {
        return AMF::AMFVarPtr();
    }
}

// A player of one file over a raw connection; everything it receives stays in its list.
struct FilePlayer {
    qvxtest::Client c;
    // Connected to vod, with stream 1 made.
    bool Open(uint16_t port) {
        return !c.Connect(port, "vod").empty() && qvxtest::SendAll(c.fd, c.peer.Call("createStream", 2)) &&
               c.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2 && m.name == "_result"; });
    }
    bool Start(uint16_t port, const std::string& name, double start) {
        return Open(port) && SendStreamCommand(c, "play", {AMF::NewAMFString(name.c_str()), AMF::NewAMFNumber(start)});
    }
    // Stream commands of stream 1 sent in one write.
    bool SendTogether(const std::vector<std::pair<const char*, std::vector<AMF::AMFVarPtr>>>& commands) {
        std::vector<uint8_t> bytes;
        for (const auto& [name, args] : commands) {
            RTMP::MCommand* command = qvxtest::RtmpPeer::NewCommand(name, 0, 8, 1);
            for (const AMF::AMFVarPtr& a : args)
                command->AddArgument(a);
            const std::vector<uint8_t> more = c.peer.Encode(*command);
            delete command;
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        return qvxtest::SendAll(c.fd, bytes);
    }
    // The status codes received from the message `from` on, of those listed.
    std::vector<std::string> Statuses(size_t from, const std::set<std::string>& codes) {
        std::vector<std::string> out;
        const std::vector<qvxtest::PeerMessage>& all = c.peer.Received();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == "onStatus" && codes.count(all[i].InfoString("code")))
                out.push_back(all[i].InfoString("code"));
        return out;
    }
    bool WaitStatus(const std::string& code, std::chrono::milliseconds wait = 10s, int count = 1) {
        return c.WaitFor([&](const qvxtest::PeerMessage&) { return CountStatus(code) >= count; }, wait) != nullptr;
    }
    int CountStatus(const std::string& code) {
        int n = 0;
        for (const qvxtest::PeerMessage& m : c.peer.Received())
            n += m.name == "onStatus" && m.InfoString("code") == code;
        return n;
    }
    bool WaitMediaAt(uint32_t time, std::chrono::milliseconds wait = 10s) {
        return c.WaitFor([&](const qvxtest::PeerMessage& m) {
            return IsMediaFrame(TagOf(m)) && m.header.streamId == 1 && m.header.timestamp >= time;
        }, wait) != nullptr;
    }
    // Audio and video frames received, in order, after the last status with the code (all without one).
    std::vector<Tag> Media(const std::string& after = "") {
        std::vector<Tag> out;
        for (const qvxtest::PeerMessage& m : c.peer.Received()) {
            if (!after.empty() && m.name == "onStatus" && m.InfoString("code") == after)
                out.clear();
            else if (m.header.streamId == 1 && IsMediaFrame(TagOf(m)))
                out.push_back(TagOf(m));
        }
        return out;
    }
};

// The frames received that are in none of the files.
size_t Strangers(const std::vector<Tag>& received, const std::vector<const std::string*>& files) {
    std::set<Tag> known;
    for (const std::string* f : files)
        for (const Tag& t : FlvTags(*f))
            known.insert(Tag{t.type, t.time, t.data, 0});
    size_t n = 0;
    for (const Tag& t : received)
        n += known.count(t) == 0;
    return n;
}

// The audio and video frames of the files, one after the other.
std::vector<Tag> Frames(const std::vector<const std::string*>& files) {
    std::vector<Tag> out;
    for (const std::string* f : files)
        for (const Tag& t : FlvTags(*f))
            if (IsMediaFrame(t))
                out.push_back(Tag{t.type, t.time, t.data, 0});
    return out;
}

bool SameFrames(const std::vector<Tag>& x, const std::vector<Tag>& y) {
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] < y[i] || y[i] < x[i])
            return false;
    return true;
}

// Passes one client's connection through to the server. Once the client's play has gone by, the plays
// the test gives follow it in the same write (on a chunk stream of their own, stream 1), as a player
// that sends them together would: a real player is made to play a list.
class PlayAdder {
public:
    PlayAdder(uint16_t server, std::vector<std::string> names) : m_server(server), m_names(std::move(names)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(a);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~PlayAdder() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    bool Added() const { return m_added; }

private:
    void Run() {
        int client = -1;
        while (!m_stop && client < 0) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        const int server = qvxtest::Dial(m_server);
        const std::string play("\x02\x00\x04play", 7);
        std::string seen;
        while (!m_stop && server >= 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            uint8_t buf[65536];
            if (p[0].revents) {
                const ssize_t n = recv(client, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                std::vector<uint8_t> out(buf, buf + n);
                if (!m_added) {
                    seen.append(reinterpret_cast<const char*>(buf), size_t(n));
                    if (seen.find(play) != std::string::npos) {
                        for (const std::string& name : m_names) {
                            qvxtest::RtmpPeer encoder;  // a fresh chunk stream: a full header
                            RTMP::MCommand* c = qvxtest::RtmpPeer::NewCommand("play", 0, 20, 1);
                            c->AddArgument(AMF::NewAMFString(name.c_str()));
                            c->AddArgument(AMF::NewAMFNumber(0));
                            const std::vector<uint8_t> more = encoder.Encode(*c);
                            delete c;
                            out.insert(out.end(), more.begin(), more.end());
                        }
                        m_added = true;
                    }
                }
                if (!qvxtest::SendAll(server, out))
                    break;
            }
            if (p[1].revents) {
                const ssize_t n = recv(server, buf, sizeof(buf), 0);
                if (n <= 0 || !qvxtest::SendAll(client, std::vector<uint8_t>(buf, buf + n)))
                    break;
            }
        }
        close(client);
        if (server >= 0)
            close(server);
    }

    uint16_t m_server;
    std::vector<std::string> m_names;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_added{false};
};

// Counts the connections the server has closed, and keeps why and when.
class CountingApplication : public example::Application {
public:
    struct Close {
        std::string clientId;
        uint32_t reason;
        std::chrono::steady_clock::time_point at;
    };
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, RTMP::NetConnCore* conn) override {
        std::lock_guard<std::mutex> guard(lock);
        if (value != 0) {
            streamReasons.push_back(reason);
            return;
        }
        reasons.push_back(reason);
        closed.push_back({conn ? conn->LogId() : "", reason, std::chrono::steady_clock::now()});
        ++closes;
    }
    std::vector<uint32_t> Reasons() {
        std::lock_guard<std::mutex> guard(lock);
        return reasons;
    }
    // Of streams the server has closed.
    std::vector<uint32_t> StreamReasons() {
        std::lock_guard<std::mutex> guard(lock);
        return streamReasons;
    }
    // The close of the client, when the server has closed it.
    bool ClosedAt(const std::string& clientId, Close* close) {
        std::lock_guard<std::mutex> guard(lock);
        for (const Close& c : closed)
            if (c.clientId == clientId) {
                *close = c;
                return true;
            }
        return false;
    }
    std::atomic<int> closes{0};
    std::mutex lock;
    std::vector<uint32_t> reasons, streamReasons;
    std::vector<Close> closed;
};

class CountingFront : public RTMP::RTMPServerHandler {
public:
    void OnNewClient(RTMP::NetConn* conn, uint32_t, const NW::NWSockAddr&, const NW::NWSockAddr&) override {
        conn->SetHandler(&application);
        conn->PostStart();
        conn->PostAccept(true);
    }
    CountingApplication application;
};

// A synthetic H.264/AAC stream from a thread of the test: metadata, the two sequence headers, then a video
// and an audio packet every tick with a keyframe every `gop` pictures. Fed straight into the hub (Start),
// or published over an RTMP connection like an encoder's (Publish), with the times the test chooses: a
// clock that starts late, that jumps (JumpBy), pictures that grow (SetPictureBytes). Byte 5 of every
// picture and of every AVC header is the configuration generation, so a test can tell which header a
// picture belongs to; NextConfig makes the next keyframe come with a new AVC header.
class Feeder {
public:
    Feeder(const char* name, uint32_t pictureBytes = 200, uint32_t gop = 50, std::chrono::microseconds tick = 2ms)
        : m_name(name), m_pictureBytes(pictureBytes), m_gop(gop), m_tick(tick) {}
    ~Feeder() { Stop(); }

    bool Start() {
        RTMP::PublisherMgr* manager = RTMP::FindPublisherMgr(0);
        if (!manager || manager->CreatePipe(m_name.c_str(), &m_pipe, RTMP::PublisherMgr::CREATE_APPLICATION) != 0)
            return false;
        m_pipe->MarkActive();
        return Begin(true);
    }
    // Publishes to live/NAME of the server, the stream's clock starting at startTime ms. With run unset
    // only the configuration goes (then Step sends pictures one at a time).
    bool Publish(uint16_t port, uint32_t startTime = 1000, bool run = true) {
        m_time = startTime;
        if (m_client.Connect(port, "live").empty() || !qvxtest::SendAll(m_client.fd, m_client.peer.Call("createStream", 2)) ||
            !m_client.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2 && m.name == "_result"; }))
            return false;
        RTMP::MCommand* publish = qvxtest::RtmpPeer::NewCommand("publish", 0, 8, 1);
        publish->AddArgument(AMF::NewAMFString(m_name.c_str()));
        publish->AddArgument(AMF::NewAMFString("live"));
        const bool sent = qvxtest::SendAll(m_client.fd, m_client.peer.Encode(*publish));
        delete publish;
        if (!sent || !m_client.WaitFor([](const qvxtest::PeerMessage& m) {
                return m.InfoString("code") == "NetStream.Publish.Start";
            }))
            return false;
        RTMP::MCtrlChunkSize size(65536);
        if (!qvxtest::SendAll(m_client.fd, m_client.peer.Encode(size)))
            return false;
        m_client.peer.SetChunkSize(65536);
        return Begin(run);
    }
    void Stop() {
        Halt();
        Leave();
    }
    // No more packets; the stream stays published.
    void Halt() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The publisher leaves.
    void Leave() {
        if (m_pipe) {
            m_pipe->NotifySubscribersStop();
            RTMP::FindPublisherMgr(0)->ReleasePipe(&m_pipe, false);
        }
        if (m_client.fd >= 0) {
            close(m_client.fd);
            m_client.fd = -1;
        }
    }
    // One picture and its sound (without the thread).
    void Step() {
        std::lock_guard<std::mutex> guard(m_feedLock);
        FeedTick();
    }
    void NextConfig() { m_newConfig = true; }
    void SetPictureBytes(uint32_t bytes) { m_pictureBytes = bytes; }
    // The times leap forward from the next picture on, as a publisher's clock may.
    void JumpBy(uint32_t ms) { m_time += ms; }
    uint32_t Now() const { return m_time.load(); }
    uint8_t Generation() const { return m_generation.load(); }
    uint32_t LastPicture() const { return m_fed.load(); }
    // The bytes of the stream so far, about as they go to a player (with their chunk headers).
    uint64_t Bytes() const { return m_bytes.load(); }
    static uint32_t PictureNumber(const qvxtest::PeerMessage& m) {
        if ((m.header.typeId & 0xFF) != 9 || m.payload.size() < 10 || m.payload[1] != 1)
            return UINT32_MAX;
        return uint32_t(m.payload[6]) << 24 | uint32_t(m.payload[7]) << 16 | uint32_t(m.payload[8]) << 8 | m.payload[9];
    }

private:
    static std::vector<uint8_t> Metadata() {
        std::vector<uint8_t> m = {0x02, 0x00, 0x0A};
        for (char c : std::string("onMetaData"))
            m.push_back(uint8_t(c));
        m.insert(m.end(), {0x08, 0, 0, 0, 2});
        auto number = [&m](const char* key, double value) {
            m.push_back(0);
            m.push_back(uint8_t(std::strlen(key)));
            m.insert(m.end(), key, key + std::strlen(key));
            m.push_back(0x00);
            uint64_t bits;
            std::memcpy(&bits, &value, 8);
            for (int i = 7; i >= 0; --i)
                m.push_back(uint8_t(bits >> (8 * i)));
        };
        number("videocodecid", 7);
        number("audiocodecid", 10);
        m.insert(m.end(), {0, 0, 9});
        return m;
    }
    std::vector<uint8_t> AvcHeader() const {
        return {0x17, 0x00, 0, 0, 0, m_generation.load(), 0x64, 0x00, 0x1F, 0xFF, 0xE1};
    }
    bool Begin(bool run) {
        Feed(18, Metadata());
        Feed(9, AvcHeader());
        Feed(8, {0xAF, 0x00, 0x12, 0x10});
        if (run)
            m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Feed(uint32_t type, const std::vector<uint8_t>& payload) {
        m_bytes += payload.size() + 12;
        if (m_client.fd >= 0) {
            RTMP::PacketHeader header;
            header.chunkStreamId = type == 8 ? 4 : type == 9 ? 6 : 5;
            header.typeId = type;
            header.timestamp = m_time.load();
            header.streamId = 1;
            header.length = uint32_t(payload.size());
            qvxtest::SendAll(m_client.fd, m_client.peer.Message(header, payload));
            // What the server says (acknowledgements) is not wanted: it must not fill the socket.
            uint8_t drop[4096];
            while (recv(m_client.fd, drop, sizeof(drop), MSG_DONTWAIT) > 0) {
            }
            return;
        }
        RTMP::PPacket packet;
        packet.header.typeId = type;
        packet.header.timestamp = m_time.load();
        packet.header.length = uint32_t(payload.size());
        packet.header.pieceKind = RTMP::PIECE_WHOLE;
        packet.header.received = packet.header.length;
        packet.payload.Write(payload.data(), uint32_t(payload.size()));
        m_pipe->Feed(packet);
    }
    void FeedTick() {
        const uint32_t n = m_next++;
        const bool key = n % m_gop == 0;
        if (key && m_newConfig.exchange(false)) {
            m_generation.store(uint8_t(m_generation.load() + 1));
            Feed(9, AvcHeader());
        }
        std::vector<uint8_t> picture(std::max<uint32_t>(m_pictureBytes.load(), 10), 0x55);
        picture[0] = key ? 0x17 : 0x27;
        picture[1] = 0x01;
        picture[2] = picture[3] = picture[4] = 0;
        picture[5] = m_generation.load();
        for (int i = 0; i < 4; ++i)
            picture[6 + i] = uint8_t(n >> (24 - 8 * i));  // the picture's number
        Feed(9, picture);
        m_fed = n;
        std::vector<uint8_t> audio(24, 0x33);
        audio[0] = 0xAF;
        audio[1] = 0x01;
        Feed(8, audio);
        m_time += uint32_t(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(m_tick).count()));
    }
    void Run() {
        while (!m_stop) {
            Step();
            std::this_thread::sleep_for(m_tick);  // a live source's pace, not a wait
        }
    }

    std::string m_name;
    std::atomic<uint32_t> m_pictureBytes;
    uint32_t m_gop;
    std::chrono::microseconds m_tick;
    RTMP::PublishPipe* m_pipe = nullptr;
    qvxtest::Client m_client;
    std::mutex m_feedLock;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_newConfig{false};
    std::atomic<uint32_t> m_time{1000};
    std::atomic<uint8_t> m_generation{1};
    std::atomic<uint32_t> m_fed{0};
    uint32_t m_next = 0;
    std::atomic<uint64_t> m_bytes{0};
};

// The player that keeps up is still there, and close behind the stream.
void ExpectKeepsUp(qvxtest::LivePlayers& normal, const Feeder& feeder) {
    const uint64_t pictures = normal[0].checker.Pictures();
    normal.ReadFor(1s);
    EXPECT_FALSE(normal[0].closed);
    EXPECT_GT(normal[0].checker.Pictures(), pictures + 10);
    EXPECT_LT(feeder.Now() - normal[0].checker.LastTime(), 1000u) << "the player that keeps up lags";
    EXPECT_TRUE(normal[0].checker.Ok()) << normal[0].checker.Report();
}

class NetStreamPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        example::Quiet() = true;
        m_dir = std::make_unique<qvxtest::TempDir>();
        m_media = m_dir->Path() + "/media/";
        mkdir(m_media.c_str(), 0755);
        RTMP::RTMPServer::SetDefaultOptions(&m_options, 0, m_media.c_str(), 4);
        ASSERT_EQ(m_server.Start(&m_options), 0u);
        m_server.SetHandler(&m_front);
        ASSERT_EQ(m_server.Notify(), 0u);
        m_port = m_server.GetPort();
    }
    void TearDown() override {
        RTMP::Subscriber::SetStallLimit(0);
        m_server.Stop();
    }
    std::string Url(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }
    std::string Path(const std::string& name) { return m_dir->Path() + "/" + name; }
    // A shell command run as a peer, its output in a log file.
    bool Spawn(qvxtest::PeerProcess& p, const std::string& command, const std::string& log) {
        return p.Start({"/bin/sh", "-c", "exec " + command + " >'" + log + "' 2>&1 </dev/null"});
    }
    static bool ExitsWithin(qvxtest::PeerProcess& p, std::chrono::milliseconds limit) {
        return qvxtest::Eventually([&] { return p.Exited(); }, limit);
    }

    std::unique_ptr<qvxtest::TempDir> m_dir;
    std::string m_media;
    NW::NWOptions m_options;
    CountingFront m_front;
    RTMP::RTMPServer m_server;
    uint16_t m_port = 0;
};

TEST_F(NetStreamPeerTest, LateJoinersGetMetadataAndHeadersRightBeforeTheFirstKeyframe) {
    Feeder feeder("busy");
    ASSERT_TRUE(feeder.Start());
    // A few hundred players join while the stream runs, in waves so that the test stays light; the plays
    // of a wave arrive together, so that the server's workers start them side by side.
    size_t failed = 0, total = 0, early = 0;
    std::string failures;
    for (int wave = 0; wave < 5; ++wave) {
        qvxtest::LivePlayers players;
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(players.Connect(m_port)) << "player " << i << " of wave " << wave;
        for (size_t i = 0; i < players.Count(); ++i)
            ASSERT_TRUE(players.Play(i, "busy"));
        EXPECT_TRUE(players.ReadUntilPictures(3, 20s)) << "not every player got pictures";
        size_t n = 0;
        failures += players.Failures(&n);
        failed += n;
        total += players.Count();
        early += players.CountFaults("first picture before");
    }
    EXPECT_EQ(failed, 0u) << failed << " of " << total << " players saw a broken start, " << early
                          << " of them pictures before the configuration:\n"
                          << failures;
}

TEST_F(NetStreamPeerTest, TheLastPicturesBeforeAPauseArriveWithoutMoreAndBeforeTheUnpublish) {
    // Players get their media gathered into larger writes: what waits when the publisher goes quiet
    // still goes out on the player's own clock, and ahead of the unpublish.
    Feeder feeder("quiet", 300, 25, 5ms);
    ASSERT_TRUE(feeder.Start());
    qvxtest::LivePlayers players;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(players.Join(m_port, "quiet"));
    for (size_t i = 0; i < players.Count(); ++i)
        ASSERT_TRUE(qvxtest::LivePlayers::Await(players[i].client, [](const qvxtest::PeerMessage& m) {
            const uint32_t n = Feeder::PictureNumber(m);
            return n != UINT32_MAX && n >= 40;
        }, 10s)) << "player " << i;
    feeder.Halt();
    const uint32_t last = feeder.LastPicture();
    for (size_t i = 0; i < players.Count(); ++i) {
        qvxtest::Client& c = players[i].client;
        EXPECT_TRUE(qvxtest::LivePlayers::Await(c, [&](const qvxtest::PeerMessage& m) {
            return Feeder::PictureNumber(m) == last;
        }, 3s)) << "player " << i << " did not get picture " << last;
    }
    feeder.Leave();
    for (size_t i = 0; i < players.Count(); ++i) {
        qvxtest::Client& c = players[i].client;
        ASSERT_TRUE(qvxtest::LivePlayers::Await(c, [](const qvxtest::PeerMessage& m) {
            return m.InfoString("code") == "NetStream.Play.UnpublishNotify";
        }, 5s)) << "player " << i;
        bool unpublished = false;
        for (const qvxtest::PeerMessage& m : c.peer.Received()) {
            unpublished = unpublished || m.InfoString("code") == "NetStream.Play.UnpublishNotify";
            EXPECT_FALSE(unpublished && Feeder::PictureNumber(m) != UINT32_MAX) << "a picture after the unpublish";
        }
        players[i].checker.TakeAll(c.peer);
        EXPECT_TRUE(players[i].checker.Ok()) << players[i].checker.Report();
    }
}

TEST_F(NetStreamPeerTest, AMidStreamHeaderWaitsBehindThePicturesQueuedBeforeIt) {
    Feeder feeder("change", 200, 25);
    ASSERT_TRUE(feeder.Start());
    qvxtest::LivePlayers players;
    ASSERT_TRUE(players.Join(m_port, "change"));
    ASSERT_TRUE(players.ReadUntilPictures(10, 10s));
    qvxtest::Client& c = players[0].client;
    // The player pauses across a new decoder configuration: it holds nothing meanwhile, and goes on from
    // the newest keyframe, after its own configuration.
    auto pause = [&](bool on) {
        RTMP::MCommand* p = qvxtest::RtmpPeer::NewCommand("pause", 0, 8, 1);
        p->AddArgument(AMF::NewAMFBool(on));
        p->AddArgument(AMF::AMFVarPtr(new AMF::AMFNumber(false, 0)));
        const bool sent = qvxtest::SendAll(c.fd, c.peer.Encode(*p));
        delete p;
        return sent;
    };
    ASSERT_TRUE(pause(true));
    players.ReadFor(300ms);
    const uint64_t before = players[0].checker.Pictures();
    std::vector<qvxtest::PeerMessage> seen;
    auto collect = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<uint8_t> bytes = qvxtest::RecvFor(c.fd, 20ms);
            if (bytes.empty())
                continue;
            c.peer.Take(bytes);
            for (const qvxtest::PeerMessage& m : c.peer.Received()) {
                players[0].checker.Take(m);
                seen.push_back(m);
            }
            c.peer.Received().clear();
        }
    };
    const uint8_t oldGeneration = feeder.Generation();
    feeder.NextConfig();
    ASSERT_TRUE(qvxtest::Eventually([&] { return feeder.Generation() != oldGeneration; }, 5s));
    collect(300ms);
    ASSERT_TRUE(pause(false));
    collect(1500ms);
    EXPECT_GT(players[0].checker.Pictures(), before) << "nothing played after the pause";
    EXPECT_TRUE(players[0].checker.Ok()) << players[0].checker.Report();
    // Every picture goes with the configuration received last before it.
    int current = oldGeneration;
    bool changed = false;
    size_t pictures = 0;
    for (const qvxtest::PeerMessage& m : seen) {
        if ((m.header.typeId & 0xFF) != 9 || m.payload.size() < 6)
            continue;
        if (m.payload[1] == 0) {
            current = m.payload[5];
            changed = changed || current != oldGeneration;
            continue;
        }
        ++pictures;
        EXPECT_EQ(m.payload[5], current) << "a picture of configuration " << int(m.payload[5]) << " after the header of "
                                         << current << " (picture " << pictures << " at " << m.header.timestamp << ")";
        if (m.payload[5] != current)
            break;
    }
    EXPECT_TRUE(changed) << "the new configuration never came";
}

// An encoder that repeats its unchanged configuration 400 ms after each keyframe: a player that joins
// anywhere in the group of pictures gets a picture at once, from its keyframe, while the publisher is
// quiet, as it does from an encoder that sends its configuration once.
TEST_F(NetStreamPeerTest, AJoinerGetsAPictureAtOnceFromAnEncoderThatRepeatsItsConfiguration) {
    qvxtest::RawPublisher publisher;
    ASSERT_TRUE(publisher.Connect(m_port));
    const uint32_t cam = publisher.Publish("repeat");
    ASSERT_NE(cam, 0u);
    ASSERT_TRUE(publisher.Begin(cam, 0));
    // Plays throughout: what it has had, the hub has handled.
    qvxtest::LivePlayers watcher;
    ASSERT_TRUE(watcher.Join(m_port, "repeat"));
    uint32_t time = 0;
    // A picture and a sound every 40 ms, a keyframe every 2 s and the header again 400 ms after it.
    auto runTo = [&](uint32_t until) {
        for (; time < until; time += 40) {
            const uint32_t next = time + 40;
            ASSERT_TRUE(publisher.Picture(cam, next, next % 2000 == 0));
            ASSERT_TRUE(publisher.Sound(cam, next));
            if (next % 2000 == 400) {
                ASSERT_TRUE(publisher.VideoHeader(cam, next));
            }
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (watcher[0].checker.LastTime() < time && std::chrono::steady_clock::now() < end)
            watcher.Poll(20ms);
        ASSERT_GE(watcher[0].checker.LastTime(), time);
    };
    double slowest = 0;  // us from the play to the first picture
    for (uint32_t at : {200u, 440u, 600u, 1000u, 1520u, 1960u, 2440u, 3000u, 3880u}) {
        SCOPED_TRACE(at);
        ASSERT_NO_FATAL_FAILURE(runTo(at));
        qvxtest::LivePlayers joiner;
        ASSERT_TRUE(joiner.Join(m_port, "repeat"));
        if (!joiner.ReadUntilPictures(1, 3s)) {
            ADD_FAILURE() << "no picture before the next keyframe";
            continue;
        }
        slowest = std::max(slowest, std::chrono::duration<double, std::micro>(
                                        qvxtest::PlayerChecker::Clock::now() - joiner[0].playAt).count());
        EXPECT_EQ(joiner[0].checker.FirstPictureTime(), at / 2000 * 2000) << "not from the keyframe";
        EXPECT_TRUE(joiner[0].checker.Ok()) << joiner[0].checker.Report();
    }
    RecordProperty("slowest_first_picture_us", int(slowest));
    EXPECT_TRUE(watcher[0].checker.Ok()) << watcher[0].checker.Report();
}

// Live players pause and unpause in bursts while the stream runs. Every unpause takes the player out of
// its group to start over, while the group's task may still be walking the join of its last start: under
// the thread sanitizer this shows the two sides never touch the same field without a lock in common.
// Every player plays on after its last unpause, and its times never go back.
TEST_F(NetStreamPeerTest, LivePlayersPausingAndUnpausingInBurstsPlayOn) {
    Feeder feeder("bursts", 200, 25);
    ASSERT_TRUE(feeder.Start());
    qvxtest::LivePlayers players;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(players.Join(m_port, "bursts"));
    ASSERT_TRUE(players.ReadUntilPictures(3, 10s)) << players.Failures();
    auto pause = [](qvxtest::Client& c, bool on) {
        RTMP::MCommand* p = qvxtest::RtmpPeer::NewCommand("pause", 0, 8, 1);
        p->AddArgument(AMF::NewAMFBool(on));
        p->AddArgument(AMF::NewAMFNumber(0));
        std::vector<uint8_t> bytes = c.peer.Encode(*p);
        delete p;
        return bytes;
    };
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < end; ++round) {
        for (size_t i = 0; i < players.Count(); ++i) {
            qvxtest::Client& c = players[i].client;
            std::vector<uint8_t> burst;
            for (int k = 0; k < 4; ++k)
                for (bool on : {true, false}) {
                    std::vector<uint8_t> bytes = pause(c, on);
                    burst.insert(burst.end(), bytes.begin(), bytes.end());
                }
            ASSERT_TRUE(qvxtest::SendAll(c.fd, burst));
        }
        players.Poll(5ms);
    }
    std::vector<uint64_t> before;
    for (size_t i = 0; i < players.Count(); ++i)
        before.push_back(players[i].checker.Pictures());
    auto playing = [&] {
        for (size_t i = 0; i < players.Count(); ++i)
            if (players[i].checker.Pictures() < before[i] + 10)
                return false;
        return true;
    };
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!playing() && std::chrono::steady_clock::now() < limit)
        players.Poll(20ms);
    EXPECT_TRUE(playing()) << "a player stopped playing";
    for (size_t i = 0; i < players.Count(); ++i) {
        EXPECT_FALSE(players[i].closed) << "player " << i;
        EXPECT_TRUE(players[i].checker.HasStatus("NetStream.Unpause.Notify")) << "player " << i;
    }
    EXPECT_EQ(players.Failures(), "");
}

TEST_F(NetStreamPeerTest, AStalledPlayerIsClosedWhileAPlayerThatKeepsUpPlaysOn) {
    m_options.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", 2);
    // About 3 Mbit/s: what waits for the stalled player stays within a queue's memory cap, so only its
    // lag tells.
    Feeder feeder("fast", 10000, 25, 25ms);
    ASSERT_TRUE(feeder.Start());
    qvxtest::LivePlayers normal;
    ASSERT_TRUE(normal.Join(m_port, "fast"));
    // The stalled player plays and then reads nothing, with a small receive buffer.
    qvxtest::Client stalled;
    ASSERT_NO_FATAL_FAILURE(PlayWithSmallWindow(stalled, m_port, "fast"));
    const int closesBefore = m_front.application.closes.load();
    const auto end = std::chrono::steady_clock::now() + 25s;
    while (m_front.application.closes.load() == closesBefore && std::chrono::steady_clock::now() < end)
        normal.Poll(20ms);
    EXPECT_GT(m_front.application.closes.load(), closesBefore) << "the stalled player was kept";
    ExpectKeepsUp(normal, feeder);
    EXPECT_EQ(m_front.application.closes.load(), closesBefore + 1);
}

TEST_F(NetStreamPeerTest, AFilePlayedFromTheMiddleStartsWithHeadersAtItsFirstPicturesTime) {
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie.flv", qvxtest::MakeSynthFlv(8, 25, 25, true)));
    qvxtest::PlayerChecker::Options options;
    options.strictStart = false;  // a file's audio may lead its video
    for (double start : {-2.0, 3000.0}) {
        SCOPED_TRACE(start);
        qvxtest::LivePlayers players(options);
        ASSERT_TRUE(players.Join(m_port, "movie", "vod", start));
        ASSERT_TRUE(players.ReadUntilPictures(25, 10s));
        EXPECT_TRUE(players[0].checker.Ok()) << players[0].checker.Report();
        EXPECT_EQ(players[0].checker.FirstPictureTime(), start < 0 ? 0u : 3000u);
    }
}

// A file rewritten in place while its player is paused: a new player of it gets the file as it is now, not
// what the index made before said; the paused one, once it goes on, gets none of the new bytes at the old
// places but NetStream.Play.Failed; and the .idx describes the new file.
TEST_F(NetStreamPeerTest, AFileRewrittenInPlaceUnderAPausedPlayerIsPlayedAsItIsNow) {
    const std::string before = qvxtest::MakeSynthFlv(40, 25, 25, true, 200, 40);
    const std::string after = qvxtest::MakeSynthFlv(40, 25, 25, true, 333, 57);
    const std::string path = m_media + "movie.flv";
    ASSERT_TRUE(qvxtest::WriteFile(path, before));
    FilePlayer first;
    ASSERT_TRUE(first.Start(m_port, "movie", 0));
    ASSERT_TRUE(first.WaitMediaAt(10000));
    ASSERT_TRUE(SendStreamCommand(first.c, "pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)}));
    ASSERT_TRUE(first.WaitStatus("NetStream.Pause.Notify"));
    ASSERT_TRUE(qvxtest::WriteFile(path, after));  // the same file, new bytes: as `cat other > file`

    FilePlayer second;
    ASSERT_TRUE(second.Start(m_port, "movie", 0));
    ASSERT_TRUE(second.WaitMediaAt(10000));
    const std::vector<Tag> got = second.Media();
    EXPECT_EQ(Strangers(got, {&after}), 0u) << "of " << got.size() << " frames";

    ASSERT_TRUE(SendStreamCommand(first.c, "pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(0)}));
    EXPECT_TRUE(first.WaitStatus("NetStream.Play.Failed"));
    const std::vector<Tag> firstGot = first.Media();
    EXPECT_EQ(Strangers(firstGot, {&before, &after}), 0u) << "of " << firstGot.size() << " frames";

    FLVUtils::FLVIndex stored, fresh;
    ASSERT_EQ(stored.Load((path + ".idx").c_str()), 0u);
    std::string image;
    ASSERT_EQ(FLVUtils::FLVIndex::BuildImage(reinterpret_cast<const uint8_t*>(after.data()), after.size(), &image), 0u);
    ASSERT_EQ(fresh.LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size()), 0u);
    EXPECT_EQ(stored.GetFlvSize(), after.size());
    EXPECT_EQ(stored.GetTagCount(), fresh.GetTagCount());
}

// A file cut short under a play: the player gets every frame before the cut, then StreamEOF and
// NetStream.Play.Stop; a seek to a time the file still holds plays again up to the cut, and one beyond
// it is refused.
TEST_F(NetStreamPeerTest, AFileCutUnderAPlayEndsItAtTheCutAndSeeksAreAnsweredAfter) {
    const std::string file = qvxtest::MakeSynthFlv(30, 25, 25, true);
    const std::string path = m_media + "cut.flv";
    ASSERT_TRUE(qvxtest::WriteFile(path, file));
    const std::vector<Tag> tags = FlvTags(file);
    FilePlayer p;
    ASSERT_TRUE(p.Start(m_port, "cut", 0));
    ASSERT_TRUE(p.WaitMediaAt(14000));
    // Inside a picture a few seconds after the last frame received, which the player, 15 s ahead of its
    // clock, has not read yet.
    const uint32_t at = p.Media().back().time + 3000;
    auto cut = std::find_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.type == 9 && t.time >= at; });
    ASSERT_NE(cut, tags.end());
    ASSERT_EQ(truncate(path.c_str(), off_t(cut->offset + 10)), 0);
    std::vector<Tag> frames;
    for (const Tag& t : tags)
        if (IsMediaFrame(t))
            frames.push_back(Tag{t.type, t.time, t.data, 0});
    const size_t whole = size_t(std::count_if(tags.begin(), cut, IsMediaFrame));

    ASSERT_TRUE(p.WaitStatus("NetStream.Play.Stop"));
    // Every frame before the cut, in order; a few after it may have been read with them before the cut.
    const std::vector<Tag> got = p.Media();
    ASSERT_GE(got.size(), whole);
    ASSERT_LT(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_FALSE(got[i] < frames[i] || frames[i] < got[i]) << "frame " << i << " at " << got[i].time;

    ASSERT_TRUE(SendStreamCommand(p.c, "seek", {AMF::NewAMFNumber(5000)}));
    ASSERT_TRUE(p.WaitStatus("NetStream.Seek.Notify"));
    ASSERT_TRUE(p.WaitStatus("NetStream.Play.Stop", 10s, 2));
    const std::vector<Tag> again = p.Media("NetStream.Seek.Notify");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().time, 5000u);
    EXPECT_EQ(again.back().time, std::prev(cut)->time);  // read anew: up to the cut itself

    ASSERT_TRUE(SendStreamCommand(p.c, "seek", {AMF::NewAMFNumber(25000)}));
    EXPECT_TRUE(p.WaitStatus("NetStream.Seek.InvalidTime"));
}

// A seek, pause and unpause sent in one write while the file plays (its reads in flight), in several
// orders: each is answered in the order sent, and the play ends where the last says: paused (nothing
// more comes until the player unpauses) or playing on (to the end, from the keyframe sought), never
// going back in time after it.
TEST_F(NetStreamPeerTest, SeekPauseAndUnpauseSentTogetherEndWhereTheLastSays) {
    // Longer than the 15 s the player runs ahead: it is still playing when the orders come.
    const std::string file = qvxtest::MakeSynthFlv(20, 25, 25, true, 4000);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "movie.flv", file));
    const std::set<std::string> answers = {"NetStream.Seek.Notify", "NetStream.Pause.Notify",
                                           "NetStream.Unpause.Notify", "NetStream.Seek.Failed",
                                           "NetStream.Pause.Failed"};
    // N: the file is played anew first (the orders then come while the player restarts).
    for (const char* orders : {"SPR", "SP", "PR", "PSR", "RS", "SPRP", "S", "NSP", "NSPR", "NPS"}) {
        SCOPED_TRACE(orders);
        FilePlayer p;
        ASSERT_TRUE(p.Start(m_port, "movie", 0));
        ASSERT_TRUE(p.WaitMediaAt(0));
        std::vector<std::pair<const char*, std::vector<AMF::AMFVarPtr>>> commands;
        std::vector<std::string> expected;
        bool paused = false, sought = false;
        for (const char* o = orders; *o; ++o) {
            if (*o == 'N') {
                commands.push_back({"play", {AMF::NewAMFString("movie"), AMF::NewAMFNumber(0)}});
            } else if (*o == 'S') {
                commands.push_back({"seek", {AMF::NewAMFNumber(5000)}});
                expected.push_back("NetStream.Seek.Notify");
                sought = true;
            } else {
                commands.push_back({"pause", {AMF::NewAMFBool(*o == 'P'), AMF::NewAMFNumber(0)}});
                expected.push_back(*o == 'P' ? "NetStream.Pause.Notify" : "NetStream.Unpause.Notify");
                paused = *o == 'P';
            }
        }
        const size_t from = p.c.peer.Received().size();
        ASSERT_TRUE(p.SendTogether(commands));
        EXPECT_TRUE(p.c.WaitFor([&](const qvxtest::PeerMessage&) { return p.Statuses(from, answers).size() >= expected.size(); }));
        ASSERT_EQ(p.Statuses(from, answers), expected);
        if (paused) {
            const size_t pausedAt = p.c.peer.Received().size();
            ASSERT_TRUE(SendStreamCommand(p.c, "pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(0)}));
            ASSERT_TRUE(p.WaitStatus("NetStream.Unpause.Notify", 10s, p.CountStatus("NetStream.Unpause.Notify") + 1));
            // Nothing between the last answer and the unpause's.
            const std::vector<qvxtest::PeerMessage>& all = p.c.peer.Received();
            for (size_t i = pausedAt; i < all.size() && all[i].InfoString("code") != "NetStream.Unpause.Notify"; ++i)
                EXPECT_FALSE(IsMediaFrame(TagOf(all[i]))) << "a frame at " << all[i].header.timestamp << " while paused";
            expected.push_back("NetStream.Unpause.Notify");
        }
        const uint32_t last = FlvTags(file).back().time;
        if (sought) {
            // From 5 s the rest is within the lead: it all comes, and the play ends.
            ASSERT_TRUE(p.WaitStatus("NetStream.Play.Complete")) << "the play never ended";
        } else {
            // Playing on: frames come after the last answer.
            const size_t answered = p.Media().size();
            ASSERT_TRUE(p.c.WaitFor([&](const qvxtest::PeerMessage&) { return p.Media().size() > answered + 10; }))
                << "nothing plays";
        }
        EXPECT_EQ(p.Statuses(from, answers), expected);
        const std::vector<Tag> after = sought ? p.Media("NetStream.Seek.Notify") : p.Media();
        ASSERT_FALSE(after.empty());
        if (sought) {
            EXPECT_EQ(after.front().time, 5000u);
            EXPECT_EQ(after.back().time, last);
        }
        for (size_t i = 1; i < after.size(); ++i)
            ASSERT_GE(after[i].time, after[i - 1].time) << "frame " << i << " goes back in time";
    }
}

// Plays on one stream as players send them, without a reset: each plays its own name (never the first
// again), and one that failed leaves the way to the next. With an explicit reset of 0 the name is
// appended: it waits for the file that plays, which plays on whole, or plays at once when nothing does.
TEST_F(NetStreamPeerTest, EachPlayOfAStreamPlaysItsOwnItemAndAFailedOneLeavesTheList) {
    const std::string a = qvxtest::MakeSynthFlv(2, 25, 25, true, 300, 40);
    const std::string b = qvxtest::MakeSynthFlv(3, 10, 10, false, 200);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "a.flv", a));
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "b.flv", b));
    auto play = [](const char* name, std::optional<double> reset = std::nullopt) {
        std::vector<AMF::AMFVarPtr> args = {AMF::NewAMFString(name), AMF::NewAMFNumber(0)};
        if (reset) {
            args.push_back(AMF::NewAMFNumber(-1));
            args.push_back(AMF::NewAMFNumber(*reset));
        }
        return std::pair<const char*, std::vector<AMF::AMFVarPtr>>{"play", args};
    };
    struct Step {
        std::vector<std::pair<const char*, std::vector<AMF::AMFVarPtr>>> plays;  // sent in one write
        const char* waitFor;  // the status that ends the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<const std::string*> played;  // what the player receives, whole and in order
        int notFound;
    };
    const Case cases[] = {
        {"a then b together", {{{play("a"), play("b")}, "NetStream.Play.Complete"}}, {&b}, 0},
        {"a, then b once a has ended", {{{play("a")}, "NetStream.Play.Complete"}, {{play("b")}, "NetStream.Play.Complete"}},
         {&a, &b}, 0},
        {"missing then b together", {{{play("missing"), play("b")}, "NetStream.Play.Complete"}}, {&b}, 0},
        {"missing, then b once answered",
         {{{play("missing")}, "NetStream.Play.StreamNotFound"}, {{play("b")}, "NetStream.Play.Complete"}}, {&b}, 1},
        {"a, then b appended while a plays", {{{play("a", 1), play("b", 0)}, "NetStream.Play.Complete"}}, {&a, &b}, 0},
        {"missing, then b appended once answered",
         {{{play("missing", 0)}, "NetStream.Play.StreamNotFound"}, {{play("b", 0)}, "NetStream.Play.Complete"}}, {&b}, 1},
        {"missing and b appended together", {{{play("missing", 0), play("b", 0)}, "NetStream.Play.Complete"}}, {&b}, 1},
        {"a, and a reset of 2", {{{play("a", 1), play("b", 2)}, "NetStream.Play.Complete"}}, {&a}, 0},
        {"a, then the list cleared and b appended while a plays",
         {{{play("a", 1), play("b", 3), play("b", 0)}, "NetStream.Play.Complete"}}, {&a, &b}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilePlayer p;
        ASSERT_TRUE(p.Open(m_port));
        for (const Step& step : c.steps) {
            const int before = p.CountStatus(step.waitFor);
            ASSERT_TRUE(p.SendTogether(step.plays));
            ASSERT_TRUE(p.WaitStatus(step.waitFor, 10s, before + 1));
        }
        EXPECT_TRUE(SameFrames(p.Media(), Frames(c.played)))
            << p.Media().size() << " frames, " << Strangers(p.Media(), c.played) << " of them not of the files played";
        EXPECT_EQ(p.CountStatus("NetStream.Play.StreamNotFound"), c.notFound);
    }
}

// A file that exists but holds no audio or video tag: every play of it fails alike, whether the index
// was being built, built by another play or already there.
TEST_F(NetStreamPeerTest, EveryPlayOfAFileWithoutTagsFails) {
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "empty.flv", std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13)));
    qvxtest::LivePlayers players;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(players.Connect(m_port, "vod")) << i;
    auto answered = [&] {
        for (size_t i = 0; i < players.Count(); ++i) {
            const qvxtest::PlayerChecker& c = players[i].checker;
            if (!c.HasStatus("NetStream.Play.Failed") && !c.HasStatus("NetStream.Play.StreamNotFound") &&
                !c.HasStatus("NetStream.Play.Complete"))
                return false;
        }
        return true;
    };
    auto readUntilAnswered = [&] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!answered() && std::chrono::steady_clock::now() < end)
            players.Poll(20ms);
    };
    for (size_t i = 0; i < players.Count(); ++i)
        ASSERT_TRUE(players.Play(i, "empty", i % 2 ? -2 : 0));
    readUntilAnswered();
    // Once more, with the index there.
    ASSERT_TRUE(players.Join(m_port, "empty", "vod", 0));
    readUntilAnswered();
    players.ReadFor(200ms);
    for (size_t i = 0; i < players.Count(); ++i) {
        const qvxtest::PlayerChecker& c = players[i].checker;
        std::string codes;
        for (const auto& status : c.Statuses())
            codes += status.code + " ";
        EXPECT_TRUE(c.HasStatus("NetStream.Play.Failed")) << "player " << i << ": " << codes;
        EXPECT_FALSE(c.HasStatus("NetStream.Play.StreamNotFound") || c.HasStatus("NetStream.Play.Start"))
            << "player " << i << ": " << codes;
    }
}

// What a client of one application of the example gets: the connect's refusal code, or the first
// status of its play or publish ("NetStream.Play.Start" followed by " file" or " live").
std::string Outcome(uint16_t port, const char* app, const char* command, const std::string& name,
                    qvxtest::Client* keep = nullptr) {
    qvxtest::Client own;
    qvxtest::Client& c = keep ? *keep : own;
    if (!c.Handshake(port) || !qvxtest::SendAll(c.fd, c.peer.Connect(app)))
        return "no connection";
    auto answer = [](const qvxtest::PeerMessage& m) { return m.name == "_result" || m.name == "_error"; };
    // A refused client is closed right after the answer, which may come in the same read as the end.
    const qvxtest::PeerMessage* m = c.WaitFor(answer);
    if (m == nullptr)
        return "no answer to connect";
    if (m->name == "_error")
        return m->InfoString("code");
    if (!qvxtest::SendAll(c.fd, c.peer.Call("createStream", 2)) ||
        !c.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2; }))
        return "no stream";
    RTMP::MCommand* request = qvxtest::RtmpPeer::NewCommand(command, 0, 8, 1);
    request->AddArgument(AMF::NewAMFString(name.c_str()));
    if (std::strcmp(command, "publish") == 0)
        request->AddArgument(AMF::NewAMFString("live"));
    const bool sent = qvxtest::SendAll(c.fd, c.peer.Encode(*request));
    delete request;
    if (!sent)
        return "not sent";
    m = c.WaitFor([](const qvxtest::PeerMessage& m) {
        return m.name == "onStatus" && m.InfoString("code") != "NetStream.Play.Reset";
    });
    if (m == nullptr)
        return "no status";
    std::string code = m->InfoString("code");
    if (code == "NetStream.Play.Start") {
        // A file play says so (User Control StreamIsRecorded) before it starts.
        bool recorded = false;
        for (const qvxtest::PeerMessage& each : c.peer.Received())
            if ((each.header.typeId & 0xFF) == 4 && each.payload.size() >= 2 && each.payload[0] == 0 &&
                each.payload[1] == RTMP::CTRL_STREAM_IS_RECORDED)
                recorded = true;
        code += recorded ? " file" : " live";
    }
    return code;
}

// live plays only what is published there, vod only files and takes no publisher, other applications
// are refused: a stream published on live is not a file of vod, nor does a publish on vod replace one.
TEST_F(NetStreamPeerTest, EachApplicationOfTheExampleServesOnlyItsOwn) {
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "clip.flv", qvxtest::MakeSynthFlv(4, 25, 25, true)));
    Feeder feeder("cam");
    ASSERT_TRUE(feeder.Start());
    qvxtest::Client publisher;  // stays connected through the plays after it
    const struct {
        const char* app;
        const char* command;
        const char* name;
        const char* expected;
    } cases[] = {
        {"live", "play", "cam", "NetStream.Play.Start live"},
        {"vod", "play", "cam", "NetStream.Play.StreamNotFound"},
        {"live", "play", "clip", "NetStream.Play.StreamNotFound"},
        {"vod", "play", "clip", "NetStream.Play.Start file"},
        {"other", "play", "cam", "NetConnection.Connect.Rejected"},
        {"vod", "publish", "clip", "NetStream.Publish.BadName"},
        {"vod", "play", "clip", "NetStream.Play.Start file"},
        {"live", "publish", "fresh", "NetStream.Publish.Start"},
        {"vod/", "play", "clip", "NetStream.Play.Start file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.app + "/" + c.name);
        const bool publish = std::strcmp(c.command, "publish") == 0;
        EXPECT_EQ(Outcome(m_port, c.app, c.command, c.name, publish && publisher.fd < 0 ? &publisher : nullptr),
                  c.expected);
    }
}

// A player that reads slower than the stream comes is closed once its lag stays over the bound, as one
// that does not keep up, whatever buffer it asked for: the media waiting for it in the server's queue
// and in the socket's buffers counts. A player that keeps up plays on.
TEST_F(NetStreamPeerTest, APlayerThatReadsSlowerThanTheStreamIsClosedWhileOneThatKeepsUpPlaysOn) {
    m_options.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", 6);
    // About 100 KB/s, a keyframe every half second.
    Feeder feeder("slow", 2000, 25, 20ms);
    ASSERT_TRUE(feeder.Start());
    qvxtest::LivePlayers normal;
    ASSERT_TRUE(normal.Join(m_port, "slow"));
    constexpr double kStreamBytesPerSecond = 2060.0 / 0.020;
    struct Slow {
        uint32_t bufferMs;  // SetBufferLength (0: none, the 15 s default queue)
        qvxtest::Client client;
        uint64_t read = 0;
        bool closed = false;  // its socket has ended
    };
    Slow slow[2];
    slow[0].bufferMs = 0;
    slow[1].bufferMs = 3000;  // as ffplay asks: a 5 s queue
    for (Slow& s : slow)
        ASSERT_NO_FATAL_FAILURE(PlayWithSmallWindow(s.client, m_port, "slow", s.bufferMs));
    // Each reads at a third of the stream's rate until the server has closed both, for 30 s at most (a
    // closed connection's socket still holds what the player has not read: it sees the end later).
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + 30s;
    while (m_front.application.closes.load() < 2 && std::chrono::steady_clock::now() < end) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        for (Slow& s : slow) {
            const double allowed = elapsed * kStreamBytesPerSecond / 3 - double(s.read);
            if (s.closed || allowed < 1)
                continue;
            uint8_t buf[65536];
            const ssize_t n = recv(s.client.fd, buf, std::min(sizeof(buf), size_t(allowed)), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                s.closed = true;
            else if (n > 0)
                s.read += uint64_t(n);
        }
        normal.Poll(10ms);
    }
    const std::vector<uint32_t> reasons = m_front.application.Reasons();
    ASSERT_EQ(reasons.size(), 2u) << "a player that does not keep up was kept";
    for (uint32_t reason : reasons)
        EXPECT_EQ(example::CloseReason(reason), "does not keep up with the stream") << NW::NWResultText(reason);
    ExpectKeepsUp(normal, feeder);
    EXPECT_EQ(m_front.application.closes.load(), 2);
}

// At 35 Mbit/s, a player that pauses for six seconds and one that stops reading for four are kept (the
// bound is ten seconds): the queue holds what the bound needs, and a paused player holds nothing at all.
// The paused one gets no media until it resumes; then "NetStream.Unpause.Notify", and it goes on from the
// newest keyframe with its headers, its times never going back.
TEST_F(NetStreamPeerTest, AtHighBitratesAPausedPlayerAndOneThatStopsAWhileAreKept) {
    m_options.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", 10);
    Feeder feeder("fast", 87500, 25, 20ms);
    ASSERT_TRUE(feeder.Publish(m_port));
    qvxtest::LivePlayers players;
    ASSERT_TRUE(players.Join(m_port, "fast"));  // keeps up
    ASSERT_TRUE(players.Join(m_port, "fast"));  // pauses
    players.receiveBuffer = kSmallWindow;
    ASSERT_TRUE(players.Join(m_port, "fast"));  // stops reading for a while
    ASSERT_TRUE(players.ReadUntilPictures(10, 10s));
    auto& paused = players[1];
    auto& stopping = players[2];

    ASSERT_TRUE(SendStreamCommand(paused.client, "pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)}));
    stopping.allowed = stopping.read;
    const auto begin = std::chrono::steady_clock::now();
    players.ReadFor(500ms);  // what was on its way when it paused
    ASSERT_TRUE(paused.checker.HasStatus("NetStream.Pause.Notify"));
    const uint64_t before = paused.checker.Pictures();
    while (std::chrono::steady_clock::now() - begin < 4s)
        players.Poll(5ms);
    stopping.allowed = UINT64_MAX;
    while (std::chrono::steady_clock::now() - begin < 6s)
        players.Poll(5ms);
    EXPECT_EQ(paused.checker.Pictures(), before) << "media came while paused";
    paused.client.peer.Received().clear();
    ASSERT_TRUE(SendStreamCommand(paused.client, "pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(0)}));
    // Its first messages after resuming: the status, then the headers and a keyframe.
    std::vector<qvxtest::PeerMessage> resumed;
    ASSERT_TRUE(qvxtest::LivePlayers::Await(paused.client, [&](const qvxtest::PeerMessage& m) {
        resumed.push_back(m);
        return Feeder::PictureNumber(m) != UINT32_MAX;
    }, 5s));
    paused.checker.TakeAll(paused.client.peer);
    ASSERT_GE(resumed.size(), 3u);
    EXPECT_EQ(resumed.front().InfoString("code"), "NetStream.Unpause.Notify");
    EXPECT_EQ(resumed.back().payload[0], 0x17) << "not a keyframe first";
    EXPECT_EQ(resumed[resumed.size() - 3].payload[1], 0) << "no AVC header before it";
    const uint64_t resumedAt = paused.checker.Pictures();
    players.ReadFor(2s);
    EXPECT_GT(paused.checker.Pictures(), resumedAt + 50);
    EXPECT_EQ(m_front.application.closes.load(), 0) << "a player was closed";
    for (size_t i = 0; i < players.Count(); ++i) {
        EXPECT_FALSE(players[i].closed) << i;
        EXPECT_TRUE(players[i].checker.Ok()) << i << ": " << players[i].checker.Report();
        EXPECT_LT(feeder.Now() - players[i].checker.LastTime(), 1000u) << i << " lags";
    }
}

// A player that plays two streams on one connection (ids 1 and 2), reading at most what it is allowed.
struct TwoStreamPlayer {
    qvxtest::Client c;
    qvxtest::PlayerChecker checker[2];
    std::string clientId;
    uint64_t read = 0;
    uint64_t allowed = UINT64_MAX;
    bool closed = false;

    TwoStreamPlayer() {
        qvxtest::PlayerChecker::Options options;
        options.streamId = 2;
        checker[1] = qvxtest::PlayerChecker(options);
    }
    bool Play(uint16_t port, const char* first, const char* second) {
        if (!c.Handshake(port, kSmallWindow) || !qvxtest::SendAll(c.fd, c.peer.Connect("live")))
            return false;
        const qvxtest::PeerMessage* answer = c.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "_result"; });
        if (!answer)
            return false;
        clientId = answer->InfoString("clientid");
        for (double tid : {2.0, 3.0})
            if (!qvxtest::SendAll(c.fd, c.peer.Call("createStream", tid)) ||
                !c.WaitFor([tid](const qvxtest::PeerMessage& m) { return m.transactionId == tid; }))
                return false;
        c.peer.Received().clear();
        uint32_t id = 1;
        for (const char* name : {first, second}) {
            RTMP::MCommand* play = qvxtest::RtmpPeer::NewCommand("play", 0, 8, id++);
            play->AddArgument(AMF::NewAMFString(name));
            const bool sent = qvxtest::SendAll(c.fd, c.peer.Encode(*play));
            delete play;
            if (!sent)
                return false;
        }
        return true;
    }
    void Poll() {
        for (int reads = 0; reads < 32 && !closed && read < allowed; ++reads) {
            uint8_t buf[65536];
            const ssize_t n = recv(c.fd, buf, size_t(std::min<uint64_t>(sizeof(buf), allowed - read)), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
            if (n <= 0)
                break;
            read += uint64_t(n);
            c.peer.Take(std::vector<uint8_t>(buf, buf + n));
        }
        for (const qvxtest::PeerMessage& m : c.peer.Received())
            for (qvxtest::PlayerChecker& each : checker)
                each.Take(m);
        c.peer.Received().clear();
    }
};

// The lag bound counts how long a player's media has waited for it, per stream, on the server's own
// clock. Players that keep up are never closed, whatever the stream's times (a clock that starts at
// 1,800,000 ms, a jump of an hour), its bitrate (a rise from 10 KB/s to 1 MB/s) or the other streams on
// their connection (1 MB/s and 3 KB/s, read at 0.9 of their sum for six seconds). A player that stops
// reading, or reads at 0.8 or a third of its stream's rate, or at half of a bitrate that rose, is
// closed once its real lag has passed the bound, and not much later.
TEST_F(NetStreamPeerTest, TheLagBoundClosesThePlayersThatFallBehindAndNoOther) {
    constexpr double kBound = 2;  // seconds
    m_options.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", int64_t(kBound));
    Feeder steady("steady", 2000, 25, 20ms), late("late", 2000, 25, 20ms), jump("jump", 2000, 25, 20ms);
    Feeder rise("rise", 200, 25, 20ms), big("big", 20000, 25, 20ms), small("small", 16, 25, 20ms);
    ASSERT_TRUE(late.Publish(m_port, 1800000));
    for (Feeder* f : {&steady, &jump, &rise, &big, &small})
        ASSERT_TRUE(f->Publish(m_port));
    struct Case {
        const char* what;
        Feeder* feeder;
        double pace;  // the part of its stream's bytes it reads from the start (rise: from the rise on)
    };
    const Case healthy[] = {
        {"a clock from 1,800,000 ms", &late, 1}, {"a clock that jumps by an hour", &jump, 1},
        {"a bitrate that rises", &rise, 1},      {"a steady stream", &steady, 1},
    };
    const Case behind[] = {
        {"stops reading", &steady, 0},
        {"reads at 0.8", &steady, 0.8},
        {"reads at a third", &steady, 1.0 / 3},
        {"reads at half of a bitrate that rose", &rise, 0.5},
    };
    qvxtest::LivePlayers keeping, falling;
    falling.receiveBuffer = kSmallWindow;
    for (const Case& c : healthy)
        ASSERT_TRUE(keeping.Join(m_port, c.feeder == &late ? "late" : c.feeder == &jump ? "jump"
                                                           : c.feeder == &rise ? "rise" : "steady"));
    for (const Case& c : behind)
        ASSERT_TRUE(falling.Join(m_port, c.feeder == &rise ? "rise" : "steady"));
    TwoStreamPlayer two;
    ASSERT_TRUE(two.Play(m_port, "big", "small"));
    // Everyone takes its start and catches up.
    ASSERT_TRUE(keeping.ReadUntilPictures(3, 10s));
    ASSERT_TRUE(falling.ReadUntilPictures(3, 10s));
    const auto settle = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < settle) {
        keeping.Poll(5ms);
        falling.Poll(5ms);
        two.Poll();
    }
    ASSERT_EQ(m_front.application.closes.load(), 0);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    std::vector<uint64_t> readAt(falling.Count()), bytesAt(falling.Count());
    std::vector<Clock::time_point> pacedFrom(falling.Count(), start);
    for (size_t i = 0; i < falling.Count(); ++i) {
        readAt[i] = falling[i].read;
        bytesAt[i] = behind[i].feeder->Bytes();
    }
    const uint64_t twoRead = two.read, twoBytes = big.Bytes() + small.Bytes();
    bool jumped = false, rose = false;
    auto allClosed = [&] {
        CountingApplication::Close close;
        for (size_t i = 0; i < falling.Count(); ++i)
            if (!m_front.application.ClosedAt(falling[i].clientId, &close))
                return false;
        return true;
    };
    while (since(start) < 18 && !(since(start) > 9 && allClosed())) {
        if (!jumped && since(start) > 1) {
            jump.JumpBy(3600000);
            jumped = true;
        }
        if (!rose && since(start) > 2) {
            rise.SetPictureBytes(20000);
            rose = true;
            for (size_t i = 0; i < falling.Count(); ++i)
                if (behind[i].feeder == &rise) {
                    readAt[i] = falling[i].read;
                    bytesAt[i] = rise.Bytes();
                    pacedFrom[i] = Clock::now();
                }
        }
        for (size_t i = 0; i < falling.Count(); ++i)
            if (behind[i].feeder != &rise || rose)
                falling[i].allowed = readAt[i] + uint64_t(behind[i].pace * double(behind[i].feeder->Bytes() - bytesAt[i]));
        two.allowed = since(start) < 6 ? twoRead + uint64_t(0.9 * double(big.Bytes() + small.Bytes() - twoBytes))
                                       : UINT64_MAX;
        keeping.Poll(5ms);
        falling.Poll(1ms);
        two.Poll();
    }

    CountingApplication::Close close;
    for (size_t i = 0; i < keeping.Count(); ++i) {
        SCOPED_TRACE(healthy[i].what);
        EXPECT_FALSE(m_front.application.ClosedAt(keeping[i].clientId, &close)) << "a player that keeps up was closed";
        EXPECT_FALSE(keeping[i].closed);
        EXPECT_TRUE(keeping[i].checker.Ok()) << keeping[i].checker.Report();
        EXPECT_LT(healthy[i].feeder->Now() - keeping[i].checker.LastTime(), 1000u) << "it lags";
    }
    EXPECT_FALSE(m_front.application.ClosedAt(two.clientId, &close)) << "the player of two streams was closed";
    for (const qvxtest::PlayerChecker& checker : two.checker) {
        EXPECT_TRUE(checker.Ok()) << checker.Report();
        EXPECT_GT(checker.Pictures(), 100u);
    }
    for (size_t i = 0; i < falling.Count(); ++i) {
        SCOPED_TRACE(behind[i].what);
        ASSERT_TRUE(m_front.application.ClosedAt(falling[i].clientId, &close)) << "a player that falls behind was kept";
        EXPECT_EQ(example::CloseReason(close.reason), "does not keep up with the stream") << NW::NWResultText(close.reason);
        // Its real lag grows by (1 - pace) seconds a second: the bound is reached after this long.
        const double reached = kBound / (1 - behind[i].pace);
        const double closedAfter = std::chrono::duration<double>(close.at - pacedFrom[i]).count();
        EXPECT_GT(closedAfter, 0.75 * reached) << "closed before its lag reached the bound";
        EXPECT_LT(closedAfter, reached + 3.5) << "closed long after its lag passed the bound";
        EXPECT_TRUE(falling[i].checker.Ok()) << falling[i].checker.Report();
    }
}

class NetStreamToolTest : public NetStreamPeerTest {
protected:
    void SetUp() override {
        if (!Have("ffmpeg") || !Have("ffprobe") || !Have("rtmpdump"))
            GTEST_SKIP() << "ffmpeg, ffprobe and rtmpdump are needed";
        NetStreamPeerTest::SetUp();
    }
};

TEST_F(NetStreamToolTest, FfmpegJoiningLateSeesOneVideoAndOneAudioStream) {
    const std::string source = Path("late.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(source, 12, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k"));
    qvxtest::PeerProcess publisher;
    ASSERT_TRUE(Spawn(publisher, "ffmpeg -v error -re -i '" + source + "' -c copy -f flv '" + Url("live/late") + "'",
                      Path("pub.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "late"); }, 10s));
    // Well into the stream, so that its times are far from 0.
    qvxtest::LivePlayers watch;
    ASSERT_TRUE(watch.Join(m_port, "late"));
    ASSERT_TRUE(watch.ReadUntilPictures(1, 10s));
    watch.ReadFor(2s);
    EXPECT_TRUE(watch[0].checker.Ok()) << watch[0].checker.Report();
    const std::string out = qvxtest::RunCommand("timeout 20 ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                                                Url("live/late") + "' 2>&1");
    EXPECT_EQ(out, "video\naudio\n") << "ffprobe found:\n" << out;
}

// A publisher that has sent its metadata, headers and one keyframe and then sends nothing for a while (a
// time-lapse, a still camera with a long keyframe interval): a player that joins gets all of it at once,
// not when the publisher's next packet comes. rtmpdump writes the picture out; a raw player sees the
// start in order.
TEST_F(NetStreamToolTest, APlayerJoiningAQuietPublisherGetsTheCachedStartAtOnce) {
    Feeder quiet("still", 40000, 25, 20ms);  // a picture larger than rtmpdump's output buffer
    ASSERT_TRUE(quiet.Publish(m_port, 5000, false));
    quiet.Step();  // one keyframe, then silence
    ASSERT_TRUE(qvxtest::Eventually([&] {
        RTMP::PublishPipe* pipe = nullptr;
        if (RTMP::FindPublisherMgr(0)->CreatePipe("still", &pipe, 0) != 0)
            return false;
        const bool cached = pipe->GetGopCount() > 0;
        RTMP::FindPublisherMgr(0)->ReleasePipe(&pipe, false);
        return cached;
    }));
    std::this_thread::sleep_for(1s);  // the publisher stays quiet
    qvxtest::PeerProcess dump;
    const std::string out = Path("still.flv");
    ASSERT_TRUE(Spawn(dump, "rtmpdump -q -v -r '" + Url("live/still") + "' -o '" + out + "'", Path("dump.log")));
    qvxtest::LivePlayers players;
    ASSERT_TRUE(players.Join(m_port, "still"));
    EXPECT_TRUE(players.ReadUntilPictures(1, 2s)) << "the cached keyframe did not come";
    EXPECT_TRUE(players[0].checker.Ok()) << players[0].checker.Report();
    EXPECT_TRUE(players[0].checker.HasStatus("NetStream.Play.Start"));
    EXPECT_EQ(players[0].checker.FirstPictureTime(), 5000u);
    // rtmpdump's output is buffered: the first bytes of the picture say that it came.
    const std::string keyframe = {0x17, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0};
    EXPECT_TRUE(qvxtest::Eventually([&] { return qvxtest::ReadFile(out).find(keyframe) != std::string::npos; }, 3s))
        << "rtmpdump did not get the keyframe:\n"
        << qvxtest::ReadFile(Path("dump.log"));
    EXPECT_EQ(quiet.LastPicture(), 0u);  // nothing more was published meanwhile
}

// Real players of a stream whose clock starts late (ffmpeg publishing a recording with -copyts from
// 16,770 s on) and of one whose clock jumps by an hour (a raw publisher): ffmpeg, rtmpdump and GStreamer's
// rtmp2src take what comes as it comes, so that none of them lags, and none is closed.
TEST_F(NetStreamToolTest, RealPlayersOfLateAndJumpingClocksAreNotClosed) {
    m_options.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", 2);
    const std::string recording = Path("recording.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(recording, 14, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k "
                                                      "-output_ts_offset 16770"));
    qvxtest::PeerProcess publisher;
    ASSERT_TRUE(Spawn(publisher, "ffmpeg -v error -re -copyts -i '" + recording + "' -c copy -f flv '" +
                                     Url("live/late") + "'",
                      Path("late.log")));
    Feeder jump("jump", 2000, 25, 20ms);
    ASSERT_TRUE(jump.Publish(m_port));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "late"); }, 10s))
        << qvxtest::ReadFile(Path("late.log"));
    const bool gst = qvxtest::RunCommand("/usr/bin/python3 " QVX_SOURCE_DIR "/tests/peers/gst_play.py --check 2>&1") == "ok\n";
    struct Player {
        std::string who, log;
        qvxtest::PeerProcess process;
    };
    std::vector<std::unique_ptr<Player>> players;
    for (const char* name : {"late", "jump"}) {
        const std::string url = Url(std::string("live/") + name);
        std::vector<std::pair<std::string, std::string>> commands = {
            {"ffmpeg", "ffmpeg -nostdin -v error -i '" + url + "' -c copy -f null -"},
            {"rtmpdump", "rtmpdump -q -v -r '" + url + "' -o /dev/null"},
        };
        if (gst)
            commands.push_back({"rtmp2src", "/usr/bin/python3 " QVX_SOURCE_DIR "/tests/peers/gst_play.py '" + url + "'"});
        for (const auto& [who, command] : commands) {
            players.push_back(std::make_unique<Player>());
            players.back()->who = who + " of " + name;
            players.back()->log = Path(who + "-" + name + ".log");
            ASSERT_TRUE(Spawn(players.back()->process, command, players.back()->log));
        }
    }
    auto playing = [&](const char* name) {
        RTMP::PublishPipe* pipe = nullptr;
        if (RTMP::FindPublisherMgr(0)->CreatePipe(name, &pipe, 0) != 0)
            return 0u;
        const uint32_t n = pipe->SubscriberCount();
        RTMP::FindPublisherMgr(0)->ReleasePipe(&pipe, false);
        return n;
    };
    const uint32_t each = uint32_t(players.size() / 2);
    ASSERT_TRUE(qvxtest::Eventually([&] { return playing("late") == each && playing("jump") == each; }, 10s));
    // Each plays well past the time a player is closed that lags by the bound; the clock jumps meanwhile.
    std::this_thread::sleep_for(2s);
    jump.JumpBy(3600000);
    EXPECT_FALSE(qvxtest::Eventually([&] { return m_front.application.closes.load() > 0; }, 6s))
        << "a player was closed";
    for (auto& player : players)
        EXPECT_FALSE(player->process.Exited()) << player->who << " ended:\n" << qvxtest::ReadFile(player->log);
    EXPECT_TRUE(m_front.application.Reasons().empty());
}

// An encoder that freezes (SIGSTOP: its connection stays open, nothing comes) is closed once it has sent
// nothing for the idle-publisher time-out, and its players hear of the end at once; while it sends it is
// kept, however long that lasts.
TEST_F(NetStreamToolTest, AFrozenPublisherIsClosedAndItsPlayersHearAtOnce) {
    m_options.SetInt("OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT", 2);
    qvxtest::PeerProcess publisher;
    ASSERT_TRUE(Spawn(publisher,
                      "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 "
                      "-preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -f flv '" +
                          Url("live/frozen") + "'",
                      Path("frozen.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "frozen"); }, 15s))
        << qvxtest::ReadFile(Path("frozen.log"));
    qvxtest::PlayerChecker::Options options;
    options.audio = false;
    qvxtest::LivePlayers watch(options);
    ASSERT_TRUE(watch.Join(m_port, "frozen"));
    ASSERT_TRUE(watch.ReadUntilPictures(1, 10s));
    // Longer than the time-out: a publisher that sends is not idle.
    watch.ReadFor(3500ms);
    EXPECT_FALSE(watch[0].checker.HasStatus("NetStream.Play.UnpublishNotify"));
    const uint64_t pictures = watch[0].checker.Pictures();
    EXPECT_GT(pictures, 50u);
    ASSERT_EQ(kill(publisher.pid, SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - frozen < 8s && !watch[0].checker.HasStatus("NetStream.Play.UnpublishNotify"))
        watch.Poll(20ms);
    kill(publisher.pid, SIGCONT);
    // Two seconds of silence, one for whole seconds and half a second for the manager's tick.
    EXPECT_TRUE(watch[0].checker.StatusWithin("NetStream.Play.UnpublishNotify", frozen, 4s));
    EXPECT_FALSE(m_server.GetManager()->IsPublished(0, "frozen"));
    EXPECT_TRUE(watch[0].checker.Ok()) << watch[0].checker.Report();
    EXPECT_TRUE(qvxtest::Eventually([&] {
        const std::vector<uint32_t> reasons = m_front.application.Reasons();
        return std::find(reasons.begin(), reasons.end(), NW::NW_R_TIMEDOUT) != reasons.end();
    }, 2s));
}

// The idle-publisher bound counts only the media of what is published. A publisher that sends nothing
// after its start, or only answers pings, or only sends commands, is closed once its last media is the
// bound old (not a second or more later), and its player hears of the end then; one that sends media,
// one picture a second or sound alone, is kept for as long as it sends.
TEST_F(NetStreamPeerTest, OnlyTheMediaOfAPublishKeepsItsPublisherFromTheIdleBound) {
    constexpr auto kBound = 2s;
    m_options.SetInt("OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT", 2);
    using Clock = std::chrono::steady_clock;
    enum Sends { kNothing, kPongs, kCommands, kAPictureASecond, kSoundAlone };
    const struct {
        const char* name;
        Sends sends;
        bool closed;
    } cases[] = {
        {"nothing", kNothing, true},
        {"pongs", kPongs, true},
        {"commands", kCommands, true},
        {"slow", kAPictureASecond, false},
        {"sound", kSoundAlone, false},
    };
    struct Run {
        qvxtest::RawPublisher publisher;
        uint32_t stream = 0;
        uint32_t time = 0;  // of the stream's next media
        Clock::time_point lastMedia, lastOther, closedAt;
        bool closed = false;
    };
    std::vector<std::unique_ptr<Run>> runs;
    qvxtest::PlayerChecker::Options options;
    options.strictStart = false;
    qvxtest::LivePlayers players(options);
    for (const auto& c : cases) {
        runs.push_back(std::make_unique<Run>());
        Run& r = *runs.back();
        ASSERT_TRUE(r.publisher.Connect(m_port)) << c.name;
        r.stream = r.publisher.Publish(c.name);
        ASSERT_NE(r.stream, 0u) << c.name;
        ASSERT_TRUE(r.publisher.Begin(r.stream, 0));
        r.lastMedia = r.lastOther = Clock::now();
        ASSERT_TRUE(players.Join(m_port, c.name)) << c.name;
    }
    const auto start = Clock::now();
    while (Clock::now() - start < kBound * 5 / 2) {
        for (size_t i = 0; i < runs.size(); ++i) {
            Run& r = *runs[i];
            if (r.closed)
                continue;
            const auto now = Clock::now();
            const uint32_t elapsed = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - r.lastMedia).count());
            if (now - r.lastOther >= 250ms && cases[i].sends == kPongs)
                r.publisher.Pong(uint32_t(now.time_since_epoch().count()));
            if (now - r.lastOther >= 250ms && cases[i].sends == kCommands)
                r.publisher.Command("_checkbw");
            if (now - r.lastOther >= 250ms)
                r.lastOther = now;
            if ((cases[i].sends == kAPictureASecond && elapsed >= 1000) || (cases[i].sends == kSoundAlone && elapsed >= 23)) {
                r.time += elapsed;
                const bool sent = cases[i].sends == kSoundAlone ? r.publisher.Sound(r.stream, r.time)
                                                                 : r.publisher.Picture(r.stream, r.time, false);
                if (sent)
                    r.lastMedia = now;
            }
            if (!r.publisher.Open()) {
                r.closed = true;
                r.closedAt = Clock::now();
            }
        }
        players.Poll(10ms);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Run& r = *runs[i];
        EXPECT_EQ(r.closed, cases[i].closed);
        EXPECT_EQ(players[i].checker.HasStatus("NetStream.Play.UnpublishNotify"), cases[i].closed);
        if (!r.closed)
            continue;
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(r.closedAt - r.lastMedia);
        EXPECT_GE(silence, kBound - 100ms);
        EXPECT_LE(silence, kBound + 1500ms) << "closed long after its last media";
        EXPECT_TRUE(players[i].checker.StatusWithin("NetStream.Play.UnpublishNotify", r.lastMedia, kBound + 1500ms));
    }
    const std::vector<uint32_t> reasons = m_front.application.Reasons();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), uint32_t(NW::NW_R_TIMEDOUT)), 3);
}

// Two streams published on one connection, one of which goes silent: that publish ends at the bound
// (its player hears UnpublishNotify, the publisher "NetStream.Publish.Idle", the application the stream's
// close as timed out) while the connection and the other stream go on; once neither brings media, the
// connection is closed.
TEST_F(NetStreamPeerTest, OfTwoStreamsOnOneConnectionTheSilentOneEndsAtTheBound) {
    constexpr auto kBound = 2s;
    m_options.SetInt("OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT", 2);
    using Clock = std::chrono::steady_clock;
    qvxtest::RawPublisher publisher;
    ASSERT_TRUE(publisher.Connect(m_port));
    const uint32_t busy = publisher.Publish("busy"), quiet = publisher.Publish("quiet");
    ASSERT_TRUE(busy != 0 && quiet != 0);
    ASSERT_TRUE(publisher.Begin(busy, 0) && publisher.Begin(quiet, 0));
    const auto silent = Clock::now();
    qvxtest::LivePlayers players;
    ASSERT_TRUE(players.Join(m_port, "busy"));
    ASSERT_TRUE(players.Join(m_port, "quiet"));
    qvxtest::PlayerChecker& busyPlayer = players[0].checker;
    qvxtest::PlayerChecker& quietPlayer = players[1].checker;
    // Busy: a picture every 40 ms, for twice the bound.
    uint32_t time = 0;
    while (Clock::now() - silent < kBound * 2) {
        time += 40;
        ASSERT_TRUE(publisher.Picture(busy, time, time % 1000 == 0));
        players.ReadFor(40ms);
    }
    EXPECT_TRUE(quietPlayer.StatusWithin("NetStream.Play.UnpublishNotify", silent, kBound + 1500ms));
    EXPECT_FALSE(quietPlayer.StatusWithin("NetStream.Play.UnpublishNotify", silent, kBound - 100ms));
    EXPECT_FALSE(busyPlayer.HasStatus("NetStream.Play.UnpublishNotify"));
    EXPECT_GT(busyPlayer.Pictures(), 50u);
    EXPECT_TRUE(publisher.Open()) << "the connection was closed with the silent stream";
    EXPECT_TRUE(publisher.HasStatus(quiet, "NetStream.Publish.Idle"));
    EXPECT_FALSE(publisher.HasStatus(busy, "NetStream.Publish.Idle"));
    EXPECT_TRUE(m_server.GetManager()->IsPublished(0, "busy"));
    EXPECT_FALSE(m_server.GetManager()->IsPublished(0, "quiet"));
    const std::vector<uint32_t> streams = m_front.application.StreamReasons();  // the quiet player's too
    EXPECT_EQ(std::count(streams.begin(), streams.end(), uint32_t(NW::NW_R_TIMEDOUT)), 1);
    EXPECT_TRUE(m_front.application.Reasons().empty());

    // Busy goes silent too: the connection closes.
    const auto stopped = Clock::now();
    ASSERT_TRUE(qvxtest::Eventually([&] { return !publisher.Open(); }, kBound + 3s));
    const auto silence = Clock::now() - stopped;
    EXPECT_GE(silence, kBound - 100ms);
    EXPECT_LE(silence, kBound + 1500ms);
    // The application hears of the close on its own thread, a moment after the socket closes.
    EXPECT_TRUE(qvxtest::Eventually([&] { return !m_front.application.Reasons().empty(); }, 2s));
    EXPECT_EQ(m_front.application.Reasons(), std::vector<uint32_t>{NW::NW_R_TIMEDOUT});
    players.ReadFor(200ms);
    EXPECT_TRUE(busyPlayer.HasStatus("NetStream.Play.UnpublishNotify"));
    EXPECT_TRUE(busyPlayer.Ok()) << busyPlayer.Report();
}

// rtmpdump plays a name and, in the same write, a second play of the stream follows its own (added on
// the way, as rtmpdump sends one play per stream, without a reset): what rtmpdump records is the
// second name's file, whole, whether the first is a file too or missing.
TEST_F(NetStreamToolTest, RtmpdumpRecordsTheFileOfTheSecondPlayOfItsStream) {
    const std::string a = qvxtest::MakeSynthFlv(4, 25, 25, true, 300, 40);
    const std::string b = qvxtest::MakeSynthFlv(3, 10, 10, false, 200);
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "a.flv", a));
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "b.flv", b));
    for (const char* first : {"a", "missing"}) {
        SCOPED_TRACE(first);
        PlayAdder adder(m_port, {"b"});
        ASSERT_NE(adder.Port(), 0);
        const std::string out = Path(std::string(first) + "-then-b.flv"), log = Path(std::string(first) + ".log");
        qvxtest::PeerProcess dump;
        ASSERT_TRUE(Spawn(dump, "rtmpdump -r 'rtmp://127.0.0.1:" + std::to_string(adder.Port()) + "/vod/" + first +
                                    "' -o '" + out + "'", log));
        ASSERT_TRUE(ExitsWithin(dump, 15s)) << qvxtest::ReadFile(log);
        EXPECT_TRUE(adder.Added());
        const std::string recorded = qvxtest::ReadFile(out);
        const std::vector<Tag> got = Frames({&recorded});
        EXPECT_TRUE(SameFrames(got, Frames({&b}))) << got.size() << " frames, " << Strangers(got, {&b})
                                                   << " of them not of b\n" << qvxtest::ReadFile(log);
    }
}

TEST_F(NetStreamToolTest, RtmpdumpHearsOfAMissingFileAndOfAnUnpublishAtOnce) {
    qvxtest::PeerProcess missing;
    ASSERT_TRUE(Spawn(missing, "rtmpdump -q -r '" + Url("vod/nothing-here") + "' -o '" + Path("missing.flv") + "'",
                      Path("missing.log")));
    EXPECT_TRUE(ExitsWithin(missing, 5s)) << "rtmpdump waited on a missing file";

    // A live player through the publisher's leaving: the stream goes quiet for a moment first, so that
    // no send of the player's connection is under way when the status is queued.
    Feeder feeder("brief");
    ASSERT_TRUE(feeder.Start());
    qvxtest::PeerProcess dump;
    ASSERT_TRUE(Spawn(dump, "rtmpdump -q -v -r '" + Url("live/brief") + "' -o '" + Path("dump.flv") + "'",
                      Path("dump.log")));
    qvxtest::LivePlayers watch;
    ASSERT_TRUE(watch.Join(m_port, "brief"));
    ASSERT_TRUE(watch.ReadUntilPictures(1, 10s));
    ASSERT_TRUE(qvxtest::Eventually([&] { return qvxtest::ReadFile(Path("dump.flv")).size() > 10000; }, 10s))
        << qvxtest::ReadFile(Path("dump.log"));
    feeder.Halt();
    watch.ReadFor(500ms);
    const auto gone = std::chrono::steady_clock::now();
    feeder.Leave();
    while (std::chrono::steady_clock::now() - gone < 3s && !watch[0].checker.HasStatus("NetStream.Play.UnpublishNotify"))
        watch.Poll(20ms);
    EXPECT_TRUE(watch[0].checker.StatusWithin("NetStream.Play.UnpublishNotify", gone, 2s));
    EXPECT_TRUE(watch[0].checker.Ok()) << watch[0].checker.Report();
    EXPECT_TRUE(ExitsWithin(dump, 5s)) << "rtmpdump waited after the publisher left:\n"
                                       << qvxtest::ReadFile(Path("dump.log"));
}

// rtmpdump plays a file that is changed under it, in place or by a cut: it gets only frames of the file
// as it was or as it is, and the play ends soon after the change with a status it ends on.
TEST_F(NetStreamToolTest, RtmpdumpGetsNoStrangeFrameFromAFileChangedUnderItAndEnds) {
    const std::string before = qvxtest::MakeSynthFlv(60, 25, 25, true, 200, 40);
    const std::string other = qvxtest::MakeSynthFlv(60, 25, 25, true, 333, 57);
    const std::vector<Tag> tags = FlvTags(before);
    const uint64_t at20 = std::find_if(tags.begin(), tags.end(), [](const Tag& t) { return t.time >= 20000; })->offset;
    struct Case {
        const char* name;
        std::string after;
    } cases[] = {
        {"rewritten", other},
        {"cut", before.substr(0, size_t(at20 + 7))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_media + c.name + ".flv";
        ASSERT_TRUE(qvxtest::WriteFile(path, before));
        const std::string out = Path(std::string(c.name) + "-dump.flv");
        qvxtest::PeerProcess dump;
        ASSERT_TRUE(Spawn(dump, "rtmpdump -q -r '" + Url(std::string("vod/") + c.name) + "' -o '" + out + "'",
                          Path(std::string(c.name) + ".log")));
        // Some 12 s into the file: the player waits 15 s ahead of its clock.
        ASSERT_TRUE(qvxtest::Eventually([&] { return qvxtest::ReadFile(out).size() > 80000; }, 10s));
        ASSERT_TRUE(qvxtest::WriteFile(path, c.after));  // in place
        EXPECT_TRUE(ExitsWithin(dump, 20s)) << "rtmpdump still plays the " << c.name << " file";
        dump.Stop();
        std::vector<Tag> got;
        for (const Tag& t : FlvTags(qvxtest::ReadFile(out)))
            if (IsMediaFrame(t))
                got.push_back(t);
        EXPECT_GT(got.size(), 500u);
        EXPECT_EQ(Strangers(got, {&before, &c.after}), 0u) << "of " << got.size() << " frames";
    }
}

// Makes the FLV size bytes long with a script tag at its end, which players and the index pass over.
void PadFlv(std::string* flv, size_t size) {
    ASSERT_GE(size, flv->size() + 16);
    const uint32_t data = uint32_t(size - flv->size() - 15);
    const uint8_t head[11] = {18, uint8_t(data >> 16), uint8_t(data >> 8), uint8_t(data), 0, 0, 0, 0, 0, 0, 0};
    flv->append(reinterpret_cast<const char*>(head), sizeof head);
    flv->append(data, '\0');
    const uint32_t tag = data + 11;
    const uint8_t back[4] = {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)};
    flv->append(reinterpret_cast<const char*>(back), sizeof back);
}

// A file replaced by another of the same size and modification time, put in place by a rename as cp -p,
// rsync -t or tar do: rtmpdump playing it then gets the pictures of the new file only, whether a paused
// play still holds the index of the old one or no play holds any.
TEST_F(NetStreamToolTest, RtmpdumpGetsTheNewFileAfterAReplacementWithTheSameSizeAndTime) {
    const std::string ffmpeg = "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k";
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(Path("old.flv"), 8, ffmpeg));
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(Path("new.flv"), 8, ffmpeg + " -vf negate -af volume=0.5"));
    std::string before = qvxtest::ReadFile(Path("old.flv")), after = qvxtest::ReadFile(Path("new.flv"));
    const size_t size = std::max(before.size(), after.size()) + 100;
    ASSERT_NO_FATAL_FAILURE(PadFlv(&before, size));
    ASSERT_NO_FATAL_FAILURE(PadFlv(&after, size));
    auto pictures = [](const std::string& flv) {
        std::vector<Tag> out;
        for (const Tag& t : FlvTags(flv))
            if (t.type == 9 && IsMediaFrame(t))
                out.push_back(t);
        return out;
    };
    const size_t cached = FLVUtils::FLVIndex::GetCacheSize();
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a paused play holds the index" : "no play holds the index");
        const std::string name = held ? "held" : "free", path = m_media + name + ".flv";
        ASSERT_TRUE(qvxtest::WriteFile(path, before));
        auto dump = [&](const std::string& out) {
            qvxtest::PeerProcess p;
            EXPECT_TRUE(Spawn(p, "rtmpdump -q -r '" + Url("vod/" + name) + "' -o '" + out + "'", out + ".log"));
            EXPECT_TRUE(ExitsWithin(p, 20s)) << qvxtest::ReadFile(out + ".log");
            return pictures(qvxtest::ReadFile(out));
        };
        // The first play builds the index of the old file.
        ASSERT_GT(dump(Path(name + "-first.flv")).size(), 100u);
        FilePlayer holder;
        if (held) {
            ASSERT_TRUE(holder.Start(m_port, name, 0));
            ASSERT_TRUE(holder.WaitStatus("NetStream.Play.Start"));
            ASSERT_TRUE(SendStreamCommand(holder.c, "pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)}));
            ASSERT_TRUE(holder.WaitStatus("NetStream.Pause.Notify"));
            EXPECT_EQ(FLVUtils::FLVIndex::GetCacheSize(), cached + 1);
        } else {
            ASSERT_TRUE(qvxtest::Eventually([&] { return FLVUtils::FLVIndex::GetCacheSize() == cached; }, 10s));
        }
        int64_t time = 0;
        ASSERT_TRUE(plat::PathModifiedTime(path.c_str(), &time));
        const std::string replacement = m_media + name + ".part";
        ASSERT_TRUE(qvxtest::WriteFile(replacement, after));
        ASSERT_TRUE(plat::PathSetModifiedTime(replacement.c_str(), time));
        ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);

        const std::vector<Tag> got = dump(Path(name + "-second.flv"));
        const std::vector<Tag> fresh = pictures(after);
        EXPECT_GE(got.size(), fresh.size() * 9 / 10) << "of " << fresh.size();
        EXPECT_EQ(Strangers(got, {&after}), 0u) << got.size() - Strangers(got, {&before}) << " of " << got.size()
                                                << " pictures are the old file's";
    }
}

// The sound of a file starts before its first picture: a play from 0 (rtmpdump's for files) gets all of
// it, from the first tag of the file.
TEST_F(NetStreamToolTest, RtmpdumpFromZeroGetsTheSoundBeforeTheFirstPicture) {
    qvxtest::FlvWriter w;
    w.Headers();
    uint32_t number = 0, audio = 0;
    for (uint32_t video = 1500; video < 4000; video += 40) {
        for (; audio <= video; audio += 23)
            w.Media(qvxtest::SynthTag{8, audio, false, 40}, number++);
        w.Media(qvxtest::SynthTag{9, video, (video - 1500) % 1000 == 0, 200}, number++);
    }
    ASSERT_TRUE(qvxtest::WriteFile(m_media + "lead.flv", w.Bytes()));
    size_t sounds = 0;
    for (const Tag& t : FlvTags(w.Bytes()))
        sounds += t.type == 8 && IsMediaFrame(t);
    const std::string out = Path("lead-dump.flv");
    qvxtest::PeerProcess dump;
    ASSERT_TRUE(Spawn(dump, "rtmpdump -q -r '" + Url("vod/lead") + "' -o '" + out + "'", Path("lead.log")));
    ASSERT_TRUE(ExitsWithin(dump, 20s));
    std::vector<Tag> got;
    for (const Tag& t : FlvTags(qvxtest::ReadFile(out)))
        if (t.type == 8 && IsMediaFrame(t))
            got.push_back(t);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().time, 0u);
    EXPECT_EQ(got.size(), sounds);
}

// A mono file at 48 kHz with a title: its metadata says mono, 48 kHz, its own length and size, and keeps
// its own fields, for a raw player and for what rtmpdump records.
TEST_F(NetStreamToolTest, MetadataOfAFileSaysWhatTheFileHolds) {
    const std::string path = m_media + "mono.flv";
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(path, 2, "-c:v libx264 -preset veryfast -g 25 -c:a aac -ac 1 -ar 48000 "
                                                "-metadata title=qvx-mono"));
    const std::string file = qvxtest::ReadFile(path);
    const std::vector<Tag> tags = FlvTags(file);
    ASSERT_FALSE(tags.empty());
    AMF::AMFVarPtr own = MetaDataOf(tags.front().data);
    ASSERT_TRUE(AMF::AsTable(own));
    const double duration = AMF::AsNumber(AMF::AsTable(own)->GetMember("duration"))->GetDouble();

    FilePlayer p;
    ASSERT_TRUE(p.Start(m_port, "mono", 0));
    ASSERT_TRUE(p.WaitStatus("NetStream.Play.Stop"));
    AMF::AMFVarPtr sent;
    for (const qvxtest::PeerMessage& m : p.c.peer.Received())
        if ((m.header.typeId & 0xFF) == 18 && !sent)
            sent = MetaDataOf(std::string(m.payload.begin(), m.payload.end()));
    AMF::AMFTable* meta = AMF::AsTable(sent);
    ASSERT_NE(meta, nullptr);
    auto number = [&](const char* key) {
        AMF::AMFNumber* n = AMF::AsNumber(meta->GetMember(key));
        return n ? n->GetDouble() : -1.0;
    };
    AMF::AMFBool* stereo = AMF::AsBool(meta->GetMember("stereo"));
    ASSERT_NE(stereo, nullptr);
    EXPECT_FALSE(stereo->GetValue());
    EXPECT_EQ(number("audiosamplerate"), 48000);
    EXPECT_DOUBLE_EQ(number("duration"), duration);
    EXPECT_EQ(number("filesize"), double(file.size()));
    AMF::AMFString* title = AMF::AsString(meta->GetMember("title"));
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->c_str(), "qvx-mono");
    EXPECT_TRUE(AMF::AsString(meta->GetMember("encoder")));

    const std::string out = Path("mono-dump.flv");
    qvxtest::PeerProcess dump;
    ASSERT_TRUE(Spawn(dump, "rtmpdump -q -r '" + Url("vod/mono") + "' -o '" + out + "'", Path("mono.log")));
    ASSERT_TRUE(ExitsWithin(dump, 20s));
    EXPECT_EQ(qvxtest::RunCommand("ffprobe -v error -show_entries format_tags=title -of csv=p=0 '" + out + "'"),
              "qvx-mono\n");
}

}  // namespace
