// Server-side streams through whole incoming connections: each connection runs on a task with a byte
// sink in place of its socket, a scripted client feeds it chunk bytes, and the hub and the file player
// are the real ones. Publishers and players are separate connections, as they are on a server.
#include "conn/NetStream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "NW/NWBlockingPool.h"
#include "NW/NWRateLimiter.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"
#include "media/FLVPlayer.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "conn/FileLookups.h"
#include "conn/NetConn.h"
#include "support/FlvFixture.h"
#include "support/HeldBuild.h"
#include "support/HungFile.h"
#include "support/LoopbackRuntime.h"
#include "support/PeerProcess.h"
#include "support/RtmpPeer.h"
#include "support/TaskTestUtil.h"

using namespace RTMP;
using qvxtest::PeerMessage;
using qvxtest::RtmpPeer;

namespace {

struct MediaManager : INetConnManager {
    std::string folder;
    std::mutex lock;
    std::vector<std::string> lookups;
    qvxtest::Counter removed;
    void SetFolder(const std::string& path) {
        std::lock_guard<std::mutex> g(lock);
        folder = path;
    }
    uint32_t FindMediaFile(const char* fileName, std::string* path) override {
        std::string p;
        {
            std::lock_guard<std::mutex> g(lock);
            lookups.push_back(fileName);
            p = folder + "/" + fileName;
        }
        if (access(p.c_str(), R_OK) != 0)
            return 23;
        *path = p;
        return 0;
    }
    void RemoveConnection(NetConnCore* conn) override {
        delete static_cast<NetConn*>(conn);
        removed.Add();
    }
    // Files answer with a length (the value does not matter to these tests), anything else with none.
    uint32_t LookupStreamLength(NetConnCore* conn, const char* name, uintptr_t token) override {
        std::string fileName, path;
        const bool found = FLVUtils::StreamNameToFileName(&fileName, name) == 0 && FindMediaFile(fileName.c_str(), &path) == 0;
        static_cast<NetConn*>(conn)->PostStreamLength(token, found ? 1000 : -1);
        return 0;
    }
    bool IsPublished(uint32_t publishId, const char* name) override {
        PublisherMgr* hub = FindPublisherMgr(int32_t(publishId));
        return hub && hub->IsPublished(name);
    }
};

struct Sink : INetConnByteSink {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    void OnBytes(const NW::NWBuffer& b) override {
        std::vector<uint8_t> more = qvxtest::BufferBytes(b);
        std::lock_guard<std::mutex> g(lock);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    std::vector<uint8_t> Take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint8_t> out;
        out.swap(bytes);
        return out;
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }
};

// AMF0 pieces for hand-made data messages.
void PutString(std::string& s, const char* text) {
    const size_t n = std::strlen(text);
    s += char(0x02);
    s += char(n >> 8);
    s += char(n & 0xFF);
    s += text;
}
void PutKey(std::string& s, const char* key) {
    const size_t n = std::strlen(key);
    s += char(n >> 8);
    s += char(n & 0xFF);
    s += key;
}
void PutNumber(std::string& s, double v) {
    s += char(0x00);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 7; i >= 0; --i)
        s += char(bits >> (i * 8));
}
std::string MetaDataBody() {
    std::string s;
    PutString(s, "@setDataFrame");
    PutString(s, "onMetaData");
    s += char(0x03);
    PutKey(s, "videocodecid");
    PutNumber(s, 7);
    PutKey(s, "audiocodecid");
    PutNumber(s, 10);
    s += std::string("\x00\x00\x09", 3);
    return s;
}
std::string VideoHeaderBody() {
    qvxtest::SpsCase c;
    return std::string(1, char(0x17)) + qvxtest::MakeAvcHeaderBody(qvxtest::MakeSps(c, false));
}
std::string AudioHeaderBody() { return std::string("\xAF\x00\x12\x10", 4); }
std::string VideoBody(bool key, uint32_t n) {
    std::string s;
    s += char(key ? 0x17 : 0x27);
    s += std::string("\x01\x00\x00\x00", 4);
    for (uint32_t i = 0; i < 60; ++i)
        s += char(n * 13 + i);
    return s;
}
std::string AudioBody(uint32_t n) {
    std::string s("\xAF\x01", 2);
    for (uint32_t i = 0; i < 20; ++i)
        s += char(n * 7 + i);
    return s;
}

// One connection on the task manager, with its scripted client.
class Client {
public:
    // limiter: paces the connection's sends as a server's are (a paced file player then blocks them).
    Client(NW::NWTaskMgr* tasks, MediaManager* manager, int32_t pool, const char* id,
           NW::NWRateLimiter* limiter = nullptr) {
        conn = new NetConn;
        EXPECT_EQ(conn->Start(tasks, manager, limiter, nullptr, uint32_t(pool)), 0u);
        conn->SetByteSink(&sink);
        conn->SetClientId(id);
        conn->PostStart();
        conn->PostAccept(true);
        Feed(peer.Hello());
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return sink.Size() >= 1 + 2 * Handshake::kBlockSize; }));
        std::vector<uint8_t> reply = sink.Take();
        Feed(peer.Answer(reply));
        Feed(peer.Connect());
        Feed(peer.Call("createStream", 2));
        EXPECT_TRUE(WaitFor([](const PeerMessage& m) { return m.name == "_result" && m.transactionId == 2; }));
    }

    // Runs fn on the connection's task and waits for it.
    void Run(const std::function<void()>& fn) {
        struct Job {
            std::function<void()> fn;
            qvxtest::Counter done;
        } job{fn, {}};
        conn->PostEvent(99u << 16, reinterpret_cast<uintptr_t>(&job), 0, false, [](NW::NWEventRecord* r) {
            auto* j = reinterpret_cast<Job*>(r->p1);
            j->fn();
            j->done.Add();
        });
        EXPECT_TRUE(job.done.WaitFor(1));
    }
    void Feed(const std::vector<uint8_t>& bytes) {
        Run([&] { conn->FeedBytes(bytes.data(), uint32_t(bytes.size())); });
    }
    void Pump() {
        std::vector<uint8_t> bytes = sink.Take();
        if (!bytes.empty())
            peer.Take(bytes);
    }
    std::vector<PeerMessage>& Received() { return peer.Received(); }
    // Until a received message satisfies pred (bounded).
    bool WaitFor(const std::function<bool(const PeerMessage&)>& pred, uint32_t ms = 10000) {
        return qvxtest::WaitUntil(
            [&] {
                Pump();
                for (const PeerMessage& m : peer.Received())
                    if (pred(m))
                        return true;
                return false;
            },
            ms);
    }
    bool WaitStatus(const std::string& code, uint32_t ms = 10000) {
        return WaitFor([&](const PeerMessage& m) { return m.name == "onStatus" && m.InfoString("code") == code; },
                       ms);
    }
    int CountStatus(const std::string& code) {
        Pump();
        int n = 0;
        for (const PeerMessage& m : peer.Received())
            n += m.name == "onStatus" && m.InfoString("code") == code;
        return n;
    }

    // The bytes of a command of the stream, to send alone or with others in one write.
    std::vector<uint8_t> CommandBytes(const char* name, std::vector<AMF::AMFVarPtr> args, uint32_t streamId = 1) {
        MCommand* c = RtmpPeer::NewCommand(name, 0, 8, streamId);
        for (const AMF::AMFVarPtr& a : args)
            c->AddArgument(a);
        std::vector<uint8_t> bytes = peer.Encode(*c);
        delete c;
        return bytes;
    }
    void StreamCommand(const char* name, std::vector<AMF::AMFVarPtr> args, uint32_t streamId = 1) {
        Feed(CommandBytes(name, std::move(args), streamId));
    }
    void Play(const char* name, double start = -2, double length = -1, double reset = 0) {
        StreamCommand("play", {AMF::NewAMFString(name), AMF::NewAMFNumber(start), AMF::NewAMFNumber(length),
                               AMF::NewAMFNumber(reset)});
    }
    void Publish(const char* name, const char* type = "live") {
        StreamCommand("publish", {AMF::NewAMFString(name), AMF::NewAMFString(type)});
    }
    // One media or data message of stream 1.
    std::vector<uint8_t> Media(uint32_t type, uint32_t time, const std::string& body, uint32_t csid = 0) {
        PacketHeader h;
        h.chunkStreamId = csid ? csid : (type == 8 ? 4 : type == 9 ? 6 : 5);
        h.timestamp = time;
        h.typeId = type;
        h.streamId = 1;
        h.length = uint32_t(body.size());
        return peer.Message(h, std::vector<uint8_t>(body.begin(), body.end()));
    }
    void Send(uint32_t type, uint32_t time, const std::string& body, uint32_t csid = 0) {
        Feed(Media(type, time, body, csid));
    }
    void Close() {
        Run([&] { conn->RequestClose(0, __LINE__); });
    }

    NetConn* conn;
    Sink sink;
    RtmpPeer peer;
};

class NetStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasks = new NW::NWTaskMgr;
        ASSERT_EQ(tasks->Start(3, 0, 0), 0u);
        pool = CreatePublisherMgr();
        ASSERT_NE(pool, 0);
        manager.SetFolder(dir.Path());
    }
    void TearDown() override {
        CloseClients();
        // A look-up its player called off may still be running on the pool, with the finder of this
        // fixture's manager.
        EXPECT_TRUE(qvxtest::WaitUntil([] { return RTMP::FileLookups::Shared().GetFileCount() == 0; }));
        RemovePublisherMgr(pool);
        NW::NWTaskMgr::Destroy(&tasks);
    }
    // Closes every client and waits until each connection has been deleted.
    void CloseClients() {
        for (Client* c : clients)
            c->Close();
        EXPECT_TRUE(manager.removed.WaitFor(int(clients.size())));
        for (Client* c : clients)
            delete c;
        clients.clear();
    }
    Client& NewClient(const char* id = "1700000000abcdefgh", NW::NWRateLimiter* limiter = nullptr) {
        clients.push_back(new Client(tasks, &manager, pool, id, limiter));
        return *clients.back();
    }
    // A publisher on "live1" with metadata, headers and a first GOP sent.
    Client& Publisher(const char* name = "live1") {
        Client& p = NewClient("1700000000publish1");
        p.Publish(name);
        EXPECT_TRUE(p.WaitStatus("NetStream.Publish.Start"));
        p.Send(18, 0, MetaDataBody());
        p.Send(9, 0, VideoHeaderBody());
        p.Send(8, 0, AudioHeaderBody());
        return p;
    }
    void WriteFlv(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(qvxtest::WriteFile(dir / name, bytes));
    }

    qvxtest::TempDir dir;
    NW::NWTaskMgr* tasks = nullptr;
    int32_t pool = 0;
    MediaManager manager;
    std::vector<Client*> clients;
};

uint32_t TypeOf(const PeerMessage& m) { return m.header.typeId & 0xFF; }

[[maybe_unused]] std::string Describe(const std::vector<PeerMessage>& all) {
    std::string out;
    for (const PeerMessage& m : all) {
        if (!m.name.empty())
            out += m.name + (m.name == "onStatus" ? ":" + m.InfoString("code") : "") + " ";
        else
            out += std::to_string(m.header.typeId & 0xFF) + "@" + std::to_string(m.header.timestamp) + " ";
    }
    return out;
}

bool IsMedia(const PeerMessage& m) { return TypeOf(m) == 8 || TypeOf(m) == 9; }

bool IsSeqHeader(const std::vector<uint8_t>& payload, uint32_t type) {
    return payload.size() >= 2 && payload[1] == 0 && (type == 9 ? (payload[0] & 0x0F) == 7 : (payload[0] >> 4) == 10);
}

// The media messages of a stream after its last "NetStream.Play.Start".
std::vector<PeerMessage> MediaAfterStart(const std::vector<PeerMessage>& all) {
    std::vector<PeerMessage> out;
    for (const PeerMessage& m : all) {
        if (m.name == "onStatus" && m.InfoString("code") == "NetStream.Play.Start")
            out.clear();
        else if (IsMedia(m))
            out.push_back(m);
    }
    return out;
}

struct FileTag {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> data;
};

std::vector<FileTag> ParseFlv(const std::string& bytes) {
    std::vector<FileTag> tags;
    size_t at = 13;
    while (at + 11 <= bytes.size()) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        const uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t ts = (uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6]) | uint32_t(p[7]) << 24;
        if (at + 11 + size > bytes.size())
            break;
        tags.push_back({p[0], ts, std::vector<uint8_t>(p + 11, p + 11 + size)});
        at += 11 + size + 4;
    }
    return tags;
}

}  // namespace

TEST_F(NetStreamTest, LivePlayStartsWithStatusesThenCachedHeadersThenTheGopThenLivePackets) {
    Client& pub = Publisher();
    pub.Send(9, 0, VideoBody(true, 0));
    pub.Send(8, 10, AudioBody(1));
    pub.Send(9, 40, VideoBody(false, 2));
    Client& player = NewClient("1700000000player01");
    player.Run([&] { player.conn->GetStream(1)->SetDeliveryFlags(NetStream::DELIVER_SAMPLE_AUDIO); });
    player.Play("live1");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    pub.Send(9, 80, VideoBody(false, 3));
    pub.Send(8, 90, AudioBody(4));
    ASSERT_TRUE(player.WaitFor([](const PeerMessage& m) { return TypeOf(m) == 8 && m.header.timestamp == 90; }));

    // The order a player relies on.
    std::vector<std::string> seen;
    for (const PeerMessage& m : player.Received()) {
        if (m.header.streamId != 1 && TypeOf(m) != 1 && TypeOf(m) != 4)
            continue;
        if (TypeOf(m) == 1) {
            seen.push_back("chunksize" + std::to_string(m.U32(0)));
        } else if (TypeOf(m) == 4) {
            seen.push_back("ctrl" + std::to_string(m.payload.size() >= 2 ? m.payload[1] : 99));
        } else if (m.name == "onStatus") {
            seen.push_back(m.InfoString("code"));
        } else if (TypeOf(m) == 18) {
            std::string text(m.payload.begin(), m.payload.end());
            seen.push_back(text.find("|RtmpSampleAccess") != std::string::npos ? "sample" + std::to_string(m.payload.size())
                                                                               : "data");
        } else if (TypeOf(m) == 9) {
            seen.push_back(IsSeqHeader(m.payload, 9) ? "vhdr" : "v" + std::to_string(m.header.timestamp));
        } else if (TypeOf(m) == 8) {
            seen.push_back(IsSeqHeader(m.payload, 8) ? "ahdr" : "a" + std::to_string(m.header.timestamp));
        }
    }
    // The connect's own StreamBegin (stream 0) comes first.
    ASSERT_FALSE(seen.empty());
    seen.erase(seen.begin(), std::find(seen.begin(), seen.end(), "chunksize4096"));
    const std::vector<std::string> expected = {"chunksize4096",       "ctrl0", "NetStream.Play.Reset",
                                               "NetStream.Play.Start", "sample24", "data",
                                               "vhdr",                 "ahdr",  "v0",
                                               "a10",                  "v40",   "v80",
                                               "a90"};
    EXPECT_EQ(seen, expected);

    // Media of stream 1 goes on chunk streams 6 * 1 + 3 and + 4, statuses on 3.
    for (const PeerMessage& m : player.Received()) {
        if (m.header.streamId != 1)
            continue;
        if (TypeOf(m) == 8) {
            EXPECT_EQ(m.header.chunkStreamId, 9u);
        } else if (TypeOf(m) == 9) {
            EXPECT_EQ(m.header.chunkStreamId, 10u);
        } else if (m.name == "onStatus") {
            EXPECT_EQ(m.header.chunkStreamId, 3u);
        }
    }
    uint64_t sent[2] = {0, 0};
    player.Run([&] {
        AMF::AMFVarPtr stats = player.conn->GetStream(1)->GetStats();
        AMF::AMFTable* t = AMF::AsTable(stats);
        sent[0] = uint64_t(AMF::AsNumber(t->GetMember("totalAudioPacketSent"))->GetDouble());
        sent[1] = uint64_t(AMF::AsNumber(t->GetMember("totalVideoPacketSent"))->GetDouble());
        EXPECT_EQ(std::string(AMF::AsString(t->GetMember("type"))->c_str()), "livePlayer");
    });
    EXPECT_EQ(sent[0], 3u);  // header and two frames
    EXPECT_EQ(sent[1], 4u);
}

TEST_F(NetStreamTest, LateJoinerStartsAtTheLastKeyframe) {
    Client& pub = Publisher();
    uint32_t n = 0;
    for (uint32_t t = 0; t < 2000; t += 40)
        pub.Send(9, t, VideoBody(t % 1000 == 0, n++));
    // The next picture after the join brings the GOP.
    Client& player = NewClient("1700000000player01");
    player.Play("live1");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    pub.Send(9, 2000, VideoBody(false, n++));
    ASSERT_TRUE(player.WaitFor([](const PeerMessage& m) { return TypeOf(m) == 9 && m.header.timestamp == 2000; }));
    std::vector<PeerMessage> media = MediaAfterStart(player.Received());
    std::vector<uint32_t> times;
    for (const PeerMessage& m : media)
        if (!IsSeqHeader(m.payload, TypeOf(m)))
            times.push_back(m.header.timestamp);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 1000u);  // the GOP since the last keyframe, nothing older
    EXPECT_EQ(times.back(), 2000u);
    EXPECT_EQ(times.size(), 26u);
}

TEST_F(NetStreamTest, AudioAndVideoOnOneChunkStreamPlayInSync) {
    // librtmp-style publishers put both on one chunk stream: every message keeps its own time.
    Client& pub = Publisher();
    std::vector<std::pair<uint32_t, uint32_t>> sent;  // type, time
    uint32_t n = 0;
    for (uint32_t t = 0; t <= 400; t += 20) {
        const bool video = (t / 20) % 2 == 0;
        pub.Send(video ? 9 : 8, t, video ? VideoBody(t == 0, n++) : AudioBody(n++), 4);
    }
    Client& player = NewClient("1700000000player01");
    player.Play("live1");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    for (uint32_t t = 420; t <= 800; t += 20) {
        const bool video = (t / 20) % 2 == 0;
        pub.Send(video ? 9 : 8, t, video ? VideoBody(false, n++) : AudioBody(n++), 4);
        sent.push_back({video ? 9u : 8u, t});
    }
    ASSERT_TRUE(player.WaitFor([](const PeerMessage& m) { return IsMedia(m) && m.header.timestamp == 800; }));
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const PeerMessage& m : MediaAfterStart(player.Received()))
        if (m.header.timestamp >= 420)
            got.push_back({TypeOf(m), m.header.timestamp});
    EXPECT_EQ(got, sent);
}

TEST_F(NetStreamTest, TimesPastThirtyTwoBitsKeepPlaying) {
    Client& pub = Publisher();
    const uint32_t base = 0xFFFFFF00u;
    uint32_t n = 0;
    pub.Send(9, base, VideoBody(true, n++));
    Client& player = NewClient("1700000000player01");
    player.Play("live1");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    std::vector<uint32_t> sent;
    for (uint32_t i = 1; i <= 20; ++i) {
        const uint32_t t = base + i * 40;  // wraps past 0xFFFFFFFF
        pub.Send(9, t, VideoBody(i % 10 == 0, n++));
        sent.push_back(t);
    }
    ASSERT_TRUE(player.WaitFor([&](const PeerMessage& m) { return TypeOf(m) == 9 && m.header.timestamp == sent.back(); }));
    std::vector<uint32_t> got;
    for (const PeerMessage& m : MediaAfterStart(player.Received()))
        if (!IsSeqHeader(m.payload, TypeOf(m)))
            got.push_back(m.header.timestamp);
    ASSERT_GE(got.size(), sent.size());
    // Each step is 40 ms on the player's clock too, across the wrap.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(uint32_t(got[i] - got[i - 1]), 40u) << i;
}

TEST_F(NetStreamTest, PublishRuleAndLiveOnlyPlay) {
    Client& pub = NewClient("1700000000publish1");
    pub.Publish("rec1", "record");
    EXPECT_TRUE(pub.WaitStatus("NetStream.Publish.BadName"));
    pub.Publish("rec1?mode=live", "record");
    ASSERT_TRUE(pub.WaitStatus("NetStream.Publish.Start"));
    pub.Pump();
    for (const PeerMessage& m : pub.Received())
        if (m.InfoString("code") == "NetStream.Publish.Start") {
            EXPECT_EQ(m.InfoString("description"), "rec1 is now published.");
            EXPECT_EQ(m.InfoString("clientid"), "1700000000publish1");
        }
    // A stream that publishes already.
    pub.Publish("again");
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return pub.CountStatus("NetStream.Publish.BadName") == 2; }));

    Client& player = NewClient("1700000000player01");
    player.Play("nothing", -1);
    EXPECT_TRUE(player.WaitStatus("NetStream.Play.StreamNotFound"));
    player.Play("rec1", -1, -1, 1);  // replaces the failed item
    EXPECT_TRUE(player.WaitStatus("NetStream.Play.Start")) << Describe(player.Received());
    pub.StreamCommand("closeStream", {});
    EXPECT_TRUE(pub.WaitStatus("NetStream.Unpublish.Success"));
}

TEST_F(NetStreamTest, CommandsOnAClosedStreamAreAnswered) {
    Client& client = NewClient();
    // Streams 2, 3 and 4, deleted again.
    for (double tid : {3.0, 4.0, 5.0}) {
        client.Feed(client.peer.Call("createStream", tid));
        ASSERT_TRUE(client.WaitFor([tid](const PeerMessage& m) { return m.name == "_result" && m.transactionId == tid; }));
    }
    for (double id : {2.0, 3.0, 4.0})
        client.Feed(client.peer.Call("deleteStream", 0, AMF::NewAMFNumber(id)));
    auto statusOn = [&](uint32_t streamId, const std::string& code) {
        return client.WaitFor([&](const PeerMessage& m) {
            return m.name == "onStatus" && m.header.streamId == streamId && m.InfoString("code") == code;
        });
    };
    // From the wire, in pieces smaller than the command (the default chunk size is 128 bytes).
    client.StreamCommand("play", {AMF::NewAMFString(std::string(300, 'n').c_str())}, 2);
    EXPECT_TRUE(statusOn(2, "NetStream.Play.StreamNotFound")) << Describe(client.Received());
    client.StreamCommand("publish", {AMF::NewAMFString("cam"), AMF::NewAMFString("live")}, 3);
    EXPECT_TRUE(statusOn(3, "NetStream.Publish.BadName"));
    // Handed back by an owner after its stream went.
    MCommand* play = RtmpPeer::NewCommand("play", 0, 8, 4);
    play->AddArgument(AMF::NewAMFString("cam"));
    client.Run([&] { client.conn->PostCommand(play, true); });
    EXPECT_TRUE(statusOn(4, "NetStream.Play.StreamNotFound"));
    // The stream that exists is untouched.
    EXPECT_EQ(client.CountStatus("NetStream.Play.Failed"), 0);
    NetStream* stream = nullptr;
    client.Run([&] { stream = client.conn->GetStream(1); });
    EXPECT_NE(stream, nullptr);
}

TEST_F(NetStreamTest, EnhancedVideoEndsThePublishWithAStatusNamingTheCodec) {
    Client& pub = NewClient("1700000000publish1");
    pub.Publish("hevc");
    ASSERT_TRUE(pub.WaitStatus("NetStream.Publish.Start"));
    pub.Send(18, 0, MetaDataBody());
    pub.Send(8, 0, AudioHeaderBody());
    Client& player = NewClient("1700000000player01");
    player.Play("hevc");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    // An extended video header: keyframe, sequence start, FourCC "hvc1".
    pub.Send(9, 0, std::string("\x90hvc1\x01\x02\x03", 8));
    pub.Send(8, 20, AudioBody(1));

    ASSERT_TRUE(pub.WaitFor([](const PeerMessage& m) { return m.name == "onStatus" && m.InfoString("level") == "error"; }))
        << Describe(pub.Received());
    for (const PeerMessage& m : pub.Received())
        if (m.name == "onStatus" && m.InfoString("level") == "error") {
            EXPECT_EQ(m.InfoString("code"), "NetStream.Publish.BadName");
            EXPECT_NE(m.InfoString("description").find("hvc1"), std::string::npos) << m.InfoString("description");
        }
    // The publish has ended: its players hear so, and the name is free.
    EXPECT_TRUE(player.WaitStatus("NetStream.Play.UnpublishNotify")) << Describe(player.Received());
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return !FindPublisherMgr(pool)->IsPublished("hevc"); }));
}

TEST_F(NetStreamTest, FilePlaySendsTheFileTagsByteExactThenCompletes) {
    const std::string flv = qvxtest::MakeSynthFlv(2, 25, 25, true);
    WriteFlv("vod.flv", flv);
    Client& player = NewClient();
    player.Play("vod");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Complete"));
    // StreamIsRecorded comes before StreamBegin and the statuses.
    std::vector<std::string> head;
    for (const PeerMessage& m : player.Received()) {
        if (TypeOf(m) == 4 && m.U32(2) == 1)
            head.push_back("ctrl" + std::to_string(m.payload[1]));
        else if (m.name == "onStatus" && m.header.streamId == 1)
            head.push_back(m.InfoString("code"));
    }
    ASSERT_GE(head.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 4),
              (std::vector<std::string>{"ctrl4", "ctrl0", "NetStream.Play.Reset", "NetStream.Play.Start"}));
    // The end: Complete, then Stop, which is what ffmpeg's player ends on.
    ASSERT_GE(head.size(), 2u);
    EXPECT_EQ(head[head.size() - 2], "NetStream.Play.Complete");
    EXPECT_EQ(head.back(), "NetStream.Play.Stop");

    std::vector<FileTag> tags;
    for (const FileTag& t : ParseFlv(flv))
        if ((t.type == 8 || t.type == 9) && !IsSeqHeader(t.data, t.type))
            tags.push_back(t);
    std::vector<PeerMessage> media;
    for (const PeerMessage& m : MediaAfterStart(player.Received()))
        if (!IsSeqHeader(m.payload, TypeOf(m)))
            media.push_back(m);
    ASSERT_EQ(media.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(TypeOf(media[i]), tags[i].type) << i;
        EXPECT_EQ(media[i].header.timestamp, tags[i].timestamp) << i;
        EXPECT_EQ(media[i].payload, tags[i].data) << i;
    }
    // The index was made beside the file.
    EXPECT_EQ(access((dir / "vod.flv.idx").c_str(), R_OK), 0);
}

// A play with the name alone means "live if published, else the file": the file plays whole, like an
// explicit start of -2 or 0.
TEST_F(NetStreamTest, PlayWithOnlyANamePlaysTheFile) {
    const std::string flv = qvxtest::MakeSynthFlv(1, 25, 25, true);
    WriteFlv("vod.flv", flv);
    size_t tags = 0;
    for (const FileTag& t : ParseFlv(flv))
        tags += (t.type == 8 || t.type == 9) && !IsSeqHeader(t.data, t.type);
    const char* names[][2] = {{"vod", "1700000000onlyname1"}, {"vod.flv", "1700000000onlyname2"}};
    for (const auto& [name, id] : names) {
        SCOPED_TRACE(name);
        Client& player = NewClient(id);
        player.StreamCommand("play", {AMF::NewAMFString(name)});
        ASSERT_TRUE(player.WaitStatus("NetStream.Play.Complete")) << Describe(player.Received());
        size_t media = 0;
        for (const PeerMessage& m : MediaAfterStart(player.Received()))
            media += !IsSeqHeader(m.payload, TypeOf(m));
        EXPECT_EQ(media, tags);
    }
}

TEST_F(NetStreamTest, PlayNamesThatLeaveTheMediaFolderNeverReachTheLookup) {
    Client& player = NewClient();
    for (const char* name : {"../etc/passwd", "/etc/passwd", "a/../../b", "x\x01y"}) {
        SCOPED_TRACE(name);
        const int before = player.CountStatus("NetStream.Play.StreamNotFound");
        player.Play(name, 0);
        EXPECT_TRUE(player.WaitFor([&](const PeerMessage&) {
            return player.CountStatus("NetStream.Play.StreamNotFound") > before;
        }));
    }
    std::lock_guard<std::mutex> g(manager.lock);
    EXPECT_TRUE(manager.lookups.empty());
}

// A pause is answered in the pass that handles its command: for a file whose player waits ahead of the
// clock (its wake-up holds the connection's sends back for a while), and for a live stream.
TEST_F(NetStreamTest, PauseIsAnsweredInThePassOfItsCommand) {
    NW::NWTimerMgr* timers = nullptr;
    ASSERT_EQ(NW::NWTimerMgr::Create(&timers), 0u);
    auto* limiter = new NW::NWRateLimiter;
    ASSERT_EQ(limiter->Start(tasks, timers), 0u);
    WriteFlv("long.flv", qvxtest::MakeSynthFlv(40, 10, 10, true, 100));
    Client& player = NewClient("1700000000pausefile", limiter);
    auto pause = [&](Client& c) {
        MCommand* command = RtmpPeer::NewCommand("pause", 0, 8, 1);
        command->AddArgument(AMF::NewAMFBool(true));
        command->AddArgument(AMF::NewAMFNumber(0));
        std::vector<uint8_t> bytes = c.peer.Encode(*command);
        delete command;
        return bytes;
    };
    player.Play("long", 0);
    // 15 s ahead of the clock the player waits, and its wake-up blocks the sends.
    ASSERT_TRUE(player.WaitFor([](const PeerMessage& m) { return IsMedia(m) && m.header.timestamp >= 15000; }));
    const std::vector<uint8_t> command = pause(player);
    bool blocked = false;
    ASSERT_TRUE(qvxtest::WaitUntil([&] {
        player.Run([&] {
            blocked = player.conn->IsBlocked(NetConnCore::kSendDirection);
            if (blocked)
                player.conn->FeedBytes(command.data(), uint32_t(command.size()));
        });
        return blocked;
    }));
    EXPECT_EQ(player.CountStatus("NetStream.Pause.Notify"), 1) << Describe(player.Received());

    Client& publisher = Publisher("pauselive");
    publisher.Send(9, 0, VideoBody(true, 0));
    Client& watcher = NewClient("1700000000pauselive");
    watcher.Play("pauselive", -1);
    ASSERT_TRUE(watcher.WaitStatus("NetStream.Play.Start"));
    watcher.Feed(pause(watcher));
    EXPECT_EQ(watcher.CountStatus("NetStream.Pause.Notify"), 1) << Describe(watcher.Received());

    CloseClients();
    NW::NWRateLimiter::Destroy(&limiter);
    NW::NWTimerMgr::Destroy(&timers);
}

TEST_F(NetStreamTest, SeekPauseAndResumeOnAFileWhileReading) {
    WriteFlv("long.flv", qvxtest::MakeSynthFlv(8, 25, 25, true, 2000));
    Client& player = NewClient();
    player.Play("long");
    // Straight after the start reads are in flight.
    player.StreamCommand("seek", {AMF::NewAMFNumber(4000)});
    ASSERT_TRUE(player.WaitStatus("NetStream.Seek.Notify")) << Describe(player.Received());
    player.StreamCommand("pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(4500)});
    ASSERT_TRUE(player.WaitStatus("NetStream.Pause.Notify"));
    player.StreamCommand("pause", {});
    EXPECT_TRUE(player.WaitStatus("NetStream.Pause.Failed"));
    player.StreamCommand("pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(4500)});
    // The pictures after the seek, and whether the play has completed since. The whole file may have
    // been sent, and completed, before the seek arrived (nothing holds the player back on a fast
    // connection): only a completion after the seek ends this play.
    std::vector<PeerMessage> after;
    auto completedAfterSeek = [&] {
        player.Pump();
        after.clear();
        bool seeking = false;
        for (const PeerMessage& m : player.Received()) {
            const std::string code = m.name == "onStatus" ? m.InfoString("code") : "";
            if (code == "NetStream.Seek.Notify")
                seeking = true;
            else if (seeking && code == "NetStream.Play.Complete")
                return true;
            else if (seeking && TypeOf(m) == 9 && !IsSeqHeader(m.payload, 9))
                after.push_back(m);
        }
        return false;
    };
    ASSERT_TRUE(qvxtest::WaitUntil(completedAfterSeek, 10000)) << Describe(player.Received());
    // After the seek the first picture is the keyframe at 4 s, and the play goes on to the end.
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().header.timestamp, 4000u);
    EXPECT_EQ(after.front().payload[0], 0x17);
    EXPECT_EQ(after.back().header.timestamp, 7960u) << Describe(player.Received());
}

// Seeks and pauses sent right after a play, while the file's index is still being built (held here at
// its start): a pause is answered in its command's own pass and the play starts paused; a seek waits
// for the start, and what follows it is answered after it, in the order sent.
TEST_F(NetStreamTest, SeekAndPauseBeforeTheIndexIsReadyAreAnsweredInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, double>> orders;  // "seek" at, "pause"/"unpause" at
        std::vector<std::string> before;  // statuses before the index is ready (after Play's own)
        std::vector<std::string> after;   // statuses once it is, from the first Play.Start on
        bool paused;                      // the play then sends nothing until an unpause
        uint32_t firstPicture;
    };
    const std::string kStart = "NetStream.Play.Start", kSeek = "NetStream.Seek.Notify",
                      kPause = "NetStream.Pause.Notify", kUnpause = "NetStream.Unpause.Notify";
    const Case cases[] = {
        {"pause", {{"pause", 0}}, {kPause}, {kStart}, true, 0},
        {"pause then unpause", {{"pause", 0}, {"unpause", 0}}, {kPause, kUnpause}, {kStart}, false, 0},
        {"seek then pause", {{"seek", 4000}, {"pause", 4000}}, {}, {kStart, kStart, kSeek, kPause}, true, 4000},
        {"pause then seek", {{"pause", 0}, {"seek", 4000}}, {kPause}, {kStart, kStart, kSeek}, true, 4000},
        {"seek, pause, unpause", {{"seek", 4000}, {"pause", 4000}, {"unpause", 4000}}, {},
         {kStart, kStart, kSeek, kPause, kUnpause}, false, 4000},
    };
    auto statuses = [](Client& c) {
        c.Pump();
        std::vector<std::string> out;
        for (const PeerMessage& m : c.Received())
            if (m.name == "onStatus" && m.header.streamId == 1 && m.InfoString("code") != "NetStream.Play.Reset")
                out.push_back(m.InfoString("code"));
        return out;
    };
    // Media and data messages after the first Play.Start; the first picture's time.
    auto sent = [](Client& c, uint32_t* firstPicture) {
        c.Pump();
        size_t n = 0;
        bool started = false;
        for (const PeerMessage& m : c.Received()) {
            started = started || (m.name == "onStatus" && m.InfoString("code") == "NetStream.Play.Start");
            if (!started || (!IsMedia(m) && TypeOf(m) != 18))
                continue;
            ++n;
            if (firstPicture && TypeOf(m) == 9 && !IsSeqHeader(m.payload, 9) && *firstPicture == UINT32_MAX)
                *firstPicture = m.header.timestamp;
        }
        return n;
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "early" + std::to_string(++n);
        WriteFlv(name + ".flv", qvxtest::MakeSynthFlv(8, 25, 25, true, 2000));
        qvxtest::HeldBuild held(dir / (name + ".flv"));
        Client& player = NewClient(("1700000000early" + std::to_string(n)).c_str());
        player.Play(name.c_str());
        ASSERT_TRUE(held.WaitStarted());
        for (const auto& [order, at] : c.orders) {
            if (std::strcmp(order, "seek") == 0)
                player.StreamCommand("seek", {AMF::NewAMFNumber(at)});
            else
                player.StreamCommand("pause", {AMF::NewAMFBool(std::strcmp(order, "pause") == 0), AMF::NewAMFNumber(at)});
        }
        // Answered in the commands' own passes, while the build is still held.
        EXPECT_EQ(statuses(player), c.before) << Describe(player.Received());
        held.Open();
        std::vector<std::string> expected = c.before;
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_TRUE(player.WaitFor([&](const PeerMessage&) { return statuses(player).size() >= expected.size(); }));
        player.Run([] {});
        std::vector<std::string> seen = statuses(player);
        if (!c.paused && seen.size() > expected.size())
            seen.resize(expected.size());  // an unpaused play may have ended since
        EXPECT_EQ(seen, expected) << Describe(player.Received());
        if (c.paused) {
            EXPECT_EQ(sent(player, nullptr), 0u) << Describe(player.Received());
            player.StreamCommand("pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(0)});
        }
        ASSERT_TRUE(player.WaitStatus("NetStream.Play.Complete")) << Describe(player.Received());
        uint32_t first = UINT32_MAX;
        sent(player, &first);
        EXPECT_EQ(first, c.firstPicture);
    }
}

// Bursts of seeks, pauses and unpauses in one write: with the play that they follow, on a play that has
// started (a read may be in flight), followed by a play that replaces the item, or after one. Each is
// answered, in the order sent: at once on a play that has started; while it starts, a pause or unpause
// before any seek at once too and the rest once it has ("NetStream.Play.Reset" first); as failed when a
// newer play replaces the one they waited for. The play ends at the last seek's keyframe, paused as the
// last pause or unpause says; a replacing play plays its own file from the start.
TEST_F(NetStreamTest, BurstsOfSeeksAndPausesAreEachAnsweredAndTheLastDecides) {
    WriteFlv("bursta.flv", qvxtest::MakeSynthFlv(8, 25, 25, true, 2000));
    WriteFlv("burstb.flv", qvxtest::MakeSynthFlv(3, 25, 25, true, 2000));
    auto repeat = [](char c, size_t n) { return std::string(n, c); };
    std::string mixed;
    for (size_t i = 0; i < 100; ++i)
        mixed += "PSRSSPRRSP"[i % 10];
    struct Case {
        const char* name;
        bool started;       // the play of a has started before the write
        std::string write;  // a, b: a play of that file replacing what plays; S seek, P pause, R unpause
    };
    const Case cases[] = {
        {"a play then one seek", false, "aS"},
        {"a play then 17 seeks and a pause", false, "a" + repeat('S', 17) + "P"},
        {"a play then 100 mixed orders", false, "a" + mixed},
        {"16 seeks then a pause on a started play", true, repeat('S', 16) + "P"},
        {"100 mixed orders on a started play, ending unpaused", true, mixed + "R"},
        {"a pause and a seek, then a replacing play", true, "PSb"},
        {"17 seeks and a pause, then a replacing play", true, repeat('S', 17) + "Pb"},
        {"orders for a play still starting, then a replacing play", false, "aSSPb"},
        {"a replacing play, then orders for it", true, "bSSRP"},
        {"a replacing play, then 100 orders for it", true, "b" + mixed},
    };
    auto seekAt = [](size_t i) { return 1010.0 + 1000.0 * double(i % 6); };  // keyframes each second
    const std::set<std::string> kCodes{"NetStream.Play.Reset", "NetStream.Seek.Notify", "NetStream.Pause.Notify",
                                       "NetStream.Unpause.Notify", "NetStream.Seek.Failed", "NetStream.Pause.Failed"};
    // The answers after the first n messages, and the index of the last one.
    auto answers = [&](Client& c, size_t from, size_t* last) {
        c.Pump();
        std::vector<std::string> out;
        const std::vector<PeerMessage>& all = c.Received();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == "onStatus" && kCodes.count(all[i].InfoString("code"))) {
                out.push_back(all[i].InfoString("code"));
                if (last)
                    *last = i;
            }
        return out;
    };
    auto firstPicture = [](Client& c, size_t from) -> int64_t {
        c.Pump();
        const std::vector<PeerMessage>& all = c.Received();
        for (size_t i = from; i < all.size(); ++i)
            if (TypeOf(all[i]) == 9 && !IsSeqHeader(all[i].payload, 9))
                return all[i].header.timestamp;
        return -1;
    };
    uint32_t n = 0;
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.name);
        char id[32];
        std::snprintf(id, sizeof id, "1700000000burst%03u", ++n);
        Client& player = NewClient(id);
        auto command = [&](const char* name, std::vector<AMF::AMFVarPtr> args) {
            return player.CommandBytes(name, std::move(args));
        };
        if (c.started) {
            player.Play("bursta", -2, -1, 1);
            ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
        }
        player.Pump();
        const size_t before = player.Received().size();
        // The answers as the rule says, and where the play ends.
        std::vector<std::string> expected;
        std::vector<std::string> waiting;
        bool started = c.started, queuing = false, paused = false;
        int64_t sought = -1;
        std::string last = "a";
        std::vector<uint8_t> write;
        for (size_t i = 0; i < c.write.size(); ++i) {
            const char o = c.write[i];
            std::vector<uint8_t> bytes;
            if (o == 'a' || o == 'b') {
                bytes = command("play", {AMF::NewAMFString(o == 'a' ? "bursta" : "burstb"), AMF::NewAMFNumber(-2),
                                         AMF::NewAMFNumber(-1), AMF::NewAMFNumber(1)});
                for (const std::string& w : waiting)
                    expected.push_back(w == "NetStream.Seek.Notify" ? "NetStream.Seek.Failed" : "NetStream.Pause.Failed");
                waiting.clear();
                started = queuing = paused = false;
                sought = -1;
                last = o;
            } else {
                const std::string answer = o == 'S'   ? "NetStream.Seek.Notify"
                                           : o == 'P' ? "NetStream.Pause.Notify"
                                                      : "NetStream.Unpause.Notify";
                if (o == 'S') {
                    bytes = command("seek", {AMF::NewAMFNumber(seekAt(i))});
                    sought = int64_t(seekAt(i)) / 1000 * 1000;
                } else {
                    bytes = command("pause", {AMF::NewAMFBool(o == 'P'), AMF::NewAMFNumber(0)});
                    paused = o == 'P';
                }
                queuing = queuing || (!started && o == 'S');
                if (queuing)
                    waiting.push_back(answer);
                else
                    expected.push_back(answer);
            }
            write.insert(write.end(), bytes.begin(), bytes.end());
        }
        if (!started)
            expected.push_back("NetStream.Play.Reset");
        expected.insert(expected.end(), waiting.begin(), waiting.end());
        player.Feed(write);
        size_t lastAnswer = before;
        ASSERT_TRUE(player.WaitFor([&](const PeerMessage&) { return answers(player, before, nullptr).size() >= expected.size(); }))
            << Describe(player.Received());
        player.Run([] {});
        std::vector<std::string> seen = answers(player, before, &lastAnswer);
        if (!paused && seen.size() > expected.size())
            seen.resize(expected.size());  // a play that goes on may have ended and been told since
        EXPECT_EQ(seen, expected);
        // Where the play ends: from the last answer on, nothing while paused; then from the last seek's
        // keyframe, or from the start of a replacing play.
        if (paused) {
            for (int i = 0; i < 3; ++i)
                player.Run([] {});
            EXPECT_EQ(firstPicture(player, lastAnswer), -1) << Describe(player.Received());
            player.Pump();
            lastAnswer = player.Received().size();
            player.StreamCommand("pause", {AMF::NewAMFBool(false), AMF::NewAMFNumber(0)});
        }
        ASSERT_TRUE(qvxtest::WaitUntil([&] {
            player.Pump();
            const std::vector<PeerMessage>& all = player.Received();
            for (size_t i = lastAnswer; i < all.size(); ++i)
                if (all[i].name == "onStatus" && all[i].InfoString("code") == "NetStream.Play.Complete")
                    return true;
            return false;
        })) << Describe(player.Received());
        const int64_t first = firstPicture(player, lastAnswer);
        if (sought >= 0) {  // the nearest keyframe: b's last is at 2 s
            EXPECT_EQ(first, std::min<int64_t>(sought, last == "b" ? 2000 : 7000)) << Describe(player.Received());
        } else if (!c.started || last == "b") {
            EXPECT_EQ(first, 0) << Describe(player.Received());
        }
        // The play that ended is the last one asked: b lasts 3 s.
        int64_t lastPicture = -1;
        for (const PeerMessage& m : player.Received())
            if (TypeOf(m) == 9 && !IsSeqHeader(m.payload, 9))
                lastPicture = m.header.timestamp;
        EXPECT_EQ(lastPicture, last == "b" ? 2960 : 7960);
    }();  // a case that fails leaves the others to run
}

// Orders sent right behind a play that then finds no file (or one that cannot be played) are answered
// after that play's own failure, in the order sent.
TEST_F(NetStreamTest, OrdersBehindAPlayThatFailsAreAnsweredAfterIt) {
    WriteFlv("empty.flv", "");
    const std::set<std::string> kCodes{"NetStream.Play.StreamNotFound", "NetStream.Play.Failed",
                                       "NetStream.Seek.Notify",         "NetStream.Seek.Failed",
                                       "NetStream.Pause.Notify",        "NetStream.Pause.Failed"};
    const std::pair<const char*, const char*> cases[] = {{"nosuchfile", "NetStream.Play.StreamNotFound"},
                                                         {"empty", "NetStream.Play.Failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Client& player = NewClient();
        std::vector<uint8_t> write;
        auto add = [&](const char* name, std::vector<AMF::AMFVarPtr> args) {
            std::vector<uint8_t> bytes = player.CommandBytes(name, std::move(args));
            write.insert(write.end(), bytes.begin(), bytes.end());
        };
        add("play", {AMF::NewAMFString(c.first), AMF::NewAMFNumber(-2), AMF::NewAMFNumber(-1), AMF::NewAMFNumber(1)});
        add("seek", {AMF::NewAMFNumber(1000)});
        add("pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)});
        player.Feed(write);
        std::vector<std::string> seen;
        ASSERT_TRUE(qvxtest::WaitUntil([&] {
            player.Pump();
            seen.clear();
            for (const PeerMessage& m : player.Received())
                if (m.name == "onStatus" && kCodes.count(m.InfoString("code")))
                    seen.push_back(m.InfoString("code"));
            return seen.size() >= 3;
        })) << Describe(player.Received());
        EXPECT_EQ(seen, (std::vector<std::string>{c.second, "NetStream.Seek.Failed", "NetStream.Pause.Failed"}));
    }
}

// Pictures after the last "NetStream.Play.Start", and whether "NetStream.Play.Complete" followed them.
std::pair<size_t, bool> LastPlay(Client& player) {
    player.Pump();
    size_t pictures = 0;
    bool complete = false;
    for (const PeerMessage& m : player.Received()) {
        const std::string code = m.name == "onStatus" ? m.InfoString("code") : "";
        if (code == "NetStream.Play.Start") {
            pictures = 0;
            complete = false;
        } else if (code == "NetStream.Play.Complete") {
            complete = true;
        } else if (TypeOf(m) == 9 && !IsSeqHeader(m.payload, 9)) {
            ++pictures;
        }
    }
    return {pictures, complete};
}

TEST_F(NetStreamTest, PlayListAdvancesAndARestartWhilePlayingEndsOnTheNewItem) {
    WriteFlv("a.flv", qvxtest::MakeSynthFlv(1, 25, 25, false));
    WriteFlv("b.flv", qvxtest::MakeSynthFlv(1, 10, 10, false));
    const std::pair<size_t, bool> bDone{10, true}, aDone{25, true};
    {
        Client& player = NewClient();
        player.Play("a", -2, -1, 1);
        player.Play("b", -2, -1, 0);  // appended: a plays on, then the list moves on to b
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return LastPlay(player) == bDone; })) << Describe(player.Received());
    }
    {
        // Replacing the play while the file before is being read, again and again.
        Client& player = NewClient("1700000000player02");
        for (int i = 0; i < 5; ++i)
            player.Play(i % 2 ? "b" : "a", -2, -1, 1);
        player.Play("b", 0, -1, 1);
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return LastPlay(player) == bDone; })) << Describe(player.Received());
        player.Play("missing", 0, -1, 1);
        EXPECT_TRUE(player.WaitStatus("NetStream.Play.StreamNotFound"));
        player.Play("a", -2, -1, 1);
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return LastPlay(player) == aDone; })) << Describe(player.Received());
    }
}

TEST_F(NetStreamTest, ClosingStreamsWhileAFileIsReadFreesNothingInUse) {
    WriteFlv("long.flv", qvxtest::MakeSynthFlv(8, 25, 25, true, 4000));
    Client& a = NewClient("1700000000player01");
    a.Play("long");
    a.StreamCommand("closeStream", {});
    EXPECT_TRUE(a.WaitStatus("NetStream.Play.Stop"));
    a.Run([&] { EXPECT_EQ(a.conn->GetStream(1), nullptr); });

    Client& b = NewClient("1700000000player02");
    b.Play("long");
    ASSERT_TRUE(b.WaitStatus("NetStream.Play.Start"));
    b.Feed(b.peer.Call("deleteStream", 5, AMF::NewAMFNumber(1)));
    b.Run([&] { EXPECT_EQ(b.conn->GetStream(1), nullptr); });

    // A connection that closes with a read in flight and a paused player.
    Client& c = NewClient("1700000000player03");
    c.Feed(c.peer.Call("createStream", 3));
    c.Play("long");
    c.StreamCommand("play", {AMF::NewAMFString("long")}, 2);
    c.StreamCommand("pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)}, 2);
    // TearDown closes all three and waits for each to be deleted.
}

// ---- over loopback, on a runtime ----

#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "NW/NWRateLimiter.h"
#include "NW/NWSocket.h"
#include "NW/NWTimer.h"

extern char** environ;

namespace {

// Peers get SIGINT first, so they can finish what they write.
struct PeerProcess : qvxtest::PeerProcess {
    PeerProcess() { stopSignal = SIGINT; }
};

}  // namespace

namespace {

class NetStreamRuntime : public qvxtest::LoopbackRuntime {
protected:
    void SetUp() override {
        // The pool exists before the listener does: accepting threads read it.
        pool = CreatePublisherMgr();
        LoopbackRuntime::SetUp();
        ASSERT_NE(pool, 0);
    }
    void TearDown() override {
        EXPECT_TRUE(manager.removed.WaitFor(accepted.load()));
        LoopbackRuntime::TearDown();
        RemovePublisherMgr(pool);
    }
    void OnAccepted(NW::NWSocket* socket) override {
        auto* conn = new NetConn;
        if (conn->Start(taskMgr, &manager, limiter, socket, uint32_t(pool)) == 0) {
            conn->SetClientId("1700000000runtime1");
            ++accepted;
            conn->PostStart();
            conn->PostAccept(true);
        } else {
            delete conn;
        }
    }

    // A connected, handshaken client socket with its peer past createStream.
    int Open(RtmpPeer& peer, uint32_t rcvbuf = 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        SendAll(fd, peer.Hello());
        std::vector<uint8_t> reply = RecvN(fd, 1 + 2 * Handshake::kBlockSize);
        EXPECT_EQ(reply.size(), 1 + 2 * Handshake::kBlockSize);
        std::vector<uint8_t> wire = peer.Answer(reply);
        for (const auto& part : {peer.Connect(), peer.Call("createStream", 2)})
            wire.insert(wire.end(), part.begin(), part.end());
        SendAll(fd, wire);
        EXPECT_TRUE(RecvUntil(fd, peer, [](const PeerMessage& m) { return m.name == "_result" && m.transactionId == 2; }));
        return fd;
    }
    static void SendAll(int fd, const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += size_t(n);
        }
    }
    static bool RecvUntil(int fd, RtmpPeer& peer, const std::function<bool(const PeerMessage&)>& pred,
                          int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t checked = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (; checked < peer.Received().size(); ++checked)
                if (pred(peer.Received()[checked]))
                    return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t got = recv(fd, buf, sizeof(buf), 0);
            if (got <= 0)
                return false;
            peer.Take(std::vector<uint8_t>(buf, buf + got));
            // Keep only what a later check needs: the messages already looked at go.
        }
        return false;
    }
    static std::vector<uint8_t> StreamMessage(RtmpPeer& peer, MCommand* c) {
        std::vector<uint8_t> bytes = peer.Encode(*c);
        delete c;
        return bytes;
    }

    int32_t pool = 0;
    std::atomic<int> accepted{0};
    MediaManager manager;
};

}  // namespace

// Over a socket, as a load client plays a file: the name alone, the buffer length after it.
TEST_F(NetStreamRuntime, PlayWithOnlyANameOverASocketDeliversTheFile) {
    qvxtest::TempDir dir;
    manager.SetFolder(dir.Path());
    const std::string flv = qvxtest::MakeSynthFlv(1, 25, 25, true);
    ASSERT_TRUE(qvxtest::WriteFile(dir / "movie.flv", flv));
    size_t tags = 0;
    for (const FileTag& t : ParseFlv(flv))
        tags += (t.type == 8 || t.type == 9) && !IsSeqHeader(t.data, t.type);
    for (const char* name : {"movie", "movie.flv"}) {
        SCOPED_TRACE(name);
        RtmpPeer peer;
        int fd = Open(peer);
        MCommand* play = RtmpPeer::NewCommand("play", 0, 8, 1);
        play->AddArgument(AMF::NewAMFString(name));
        std::vector<uint8_t> wire = StreamMessage(peer, play);
        MCtrlUserCtrl buffer(CTRL_SET_BUFFER_LENGTH, 1, 1000);
        const std::vector<uint8_t> ctrl = peer.Encode(buffer);
        wire.insert(wire.end(), ctrl.begin(), ctrl.end());
        SendAll(fd, wire);
        EXPECT_TRUE(RecvUntil(fd, peer, [](const PeerMessage& m) {
            return m.InfoString("code") == "NetStream.Play.Complete";
        })) << Describe(peer.Received());
        size_t media = 0;
        for (const PeerMessage& m : MediaAfterStart(peer.Received()))
            media += !IsSeqHeader(m.payload, TypeOf(m));
        EXPECT_EQ(media, tags);
        close(fd);
    }
}

TEST_F(NetStreamRuntime, PlayerThatStopsReadingIsDroppedWhileAnotherGetsEveryPicture) {
    // No lag bound here: the player that takes nothing for the stall limit is dropped (the memory cap
    // alone only drops GOPs for it).
    Subscriber::SetStallLimit(1000);
    struct Restore {
        ~Restore() { Subscriber::SetStallLimit(0); }
    } restore;
    RtmpPeer pubPeer, goodPeer, slowPeer;
    int pub = Open(pubPeer);
    MCommand* publish = RtmpPeer::NewCommand("publish", 0, 8, 1);
    publish->AddArgument(AMF::NewAMFString("fast"));
    publish->AddArgument(AMF::NewAMFString("live"));
    SendAll(pub, StreamMessage(pubPeer, publish));
    ASSERT_TRUE(RecvUntil(pub, pubPeer, [](const PeerMessage& m) {
        return m.InfoString("code") == "NetStream.Publish.Start";
    }));
    MCtrlChunkSize size(4096);
    SendAll(pub, pubPeer.Encode(size));
    pubPeer.SetChunkSize(4096);
    auto media = [&](uint32_t type, uint32_t time, const std::string& body) {
        PacketHeader h;
        h.chunkStreamId = type == 9 ? 6 : 4;
        h.timestamp = time;
        h.typeId = type;
        h.streamId = 1;
        h.length = uint32_t(body.size());
        return pubPeer.Message(h, std::vector<uint8_t>(body.begin(), body.end()));
    };
    SendAll(pub, media(18, 0, MetaDataBody()));
    SendAll(pub, media(9, 0, VideoHeaderBody()));

    int good = Open(goodPeer);
    int slow = Open(slowPeer, 64 * 1024);
    for (auto [fd, peer] : {std::pair<int, RtmpPeer*>{good, &goodPeer}, {slow, &slowPeer}}) {
        MCommand* play = RtmpPeer::NewCommand("play", 0, 8, 1);
        play->AddArgument(AMF::NewAMFString("fast"));
        SendAll(fd, StreamMessage(*peer, play));
        ASSERT_TRUE(RecvUntil(fd, *peer, [](const PeerMessage& m) {
            return m.InfoString("code") == "NetStream.Play.Start";
        }));
    }
    // The good player reads on its own thread; the slow one reads nothing more.
    constexpr uint32_t kPictures = 1500;
    std::atomic<uint32_t> pictures{0};
    std::atomic<bool> inOrder{true};
    std::thread reader([&] {
        uint32_t last = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pictures.load() < kPictures && std::chrono::steady_clock::now() < end) {
            pollfd p{good, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t got = recv(good, buf, sizeof(buf), 0);
            if (got <= 0)
                break;
            goodPeer.Take(std::vector<uint8_t>(buf, buf + got));
            for (const PeerMessage& m : goodPeer.Received()) {
                if (TypeOf(m) != 9 || IsSeqHeader(m.payload, 9))
                    continue;
                if (pictures.load() > 0 && m.header.timestamp != last + 1)
                    inOrder = false;
                last = m.header.timestamp;
                ++pictures;
            }
            goodPeer.Received().clear();
        }
    });
    // 20 KB pictures a millisecond apart: the slow player's socket fills at once, and it takes nothing
    // while the stream goes on. The publisher keeps no more than 2 MB ahead of the good player, so that a
    // good reader starved of CPU on a loaded machine never stalls as long as the limit itself.
    constexpr uint32_t kAhead = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t i = 0; i < kPictures; ++i) {
        while (i > pictures.load() + kAhead && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string body = VideoBody(i % 25 == 0, i);
        body.resize(20000, char(i));
        SendAll(pub, media(9, 1 + i, body));
    }
    reader.join();
    EXPECT_EQ(pictures.load(), kPictures);
    EXPECT_TRUE(inOrder.load());
    // The slow player's connection is closed by the server while the stream goes on (small pictures now:
    // the good player has stopped reading too).
    const int removed = manager.removed.Get();
    const auto tick = std::chrono::milliseconds(20);
    for (uint32_t t = 1 + kPictures; t < kPictures + 20000 && !manager.removed.WaitFor(removed + 1, tick); t += 20)
        SendAll(pub, media(9, t, VideoBody(false, t)));
    // It reads what its socket still holds, then the end.
    char buf[65536];
    ssize_t got = 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got > 0 && std::chrono::steady_clock::now() < end)
        got = recv(slow, buf, sizeof(buf), 0);
    EXPECT_EQ(got, 0);
    close(slow);
    close(good);
    close(pub);
}

namespace {

// Video packets of a media file or URL as ffprobe lists them: pts, size and flags.
struct ProbePacket {
    long long pts;
    long long size;
    bool key;
};

std::vector<ProbePacket> ProbeVideo(const std::string& input) {
    std::string out = qvxtest::RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts,size,flags -of csv=p=0 '" +
                                          input + "' 2>/dev/null");
    std::vector<ProbePacket> packets;
    size_t at = 0;
    while (at < out.size()) {
        size_t eol = out.find('\n', at);
        std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? out.size() : eol + 1;
        long long pts = 0, size = 0;
        char flags[16] = {0};
        if (std::sscanf(line.c_str(), "%lld,%lld,%15s", &pts, &size, flags) == 3)
            packets.push_back({pts, size, flags[0] == 'K'});
    }
    return packets;
}

// How far (ms) the stream of the name has come on the hub; 0 when it is not published.
uint64_t StreamTime(int32_t pool, const char* name) {
    PublisherMgr* hub = FindPublisherMgr(pool);
    PublishPipe* pipe = nullptr;
    if (hub == nullptr || hub->CreatePipe(name, &pipe, PublisherMgr::CREATE_FIND) != 0 || pipe == nullptr)
        return 0;
    const uint64_t time = pipe->GetRunningTime();
    hub->ReleasePipe(&pipe, false);
    return time;
}

}  // namespace

TEST_F(NetStreamRuntime, FfmpegPublishesAndALateFfmpegPlayerGetsTheStreamFromAKeyframe) {
    qvxtest::TempDir dir;
    const std::string source = dir / "source.flv";
    if (!qvxtest::MakeFfmpegFlv(source, 4, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"))
        GTEST_SKIP() << "ffmpeg could not make the fixture";
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    const std::string copy = dir / "copy.flv";
    PeerProcess publisher, player;
    ASSERT_TRUE(publisher.Start({"/usr/bin/ffmpeg", "-v", "error", "-re", "-i", source, "-c", "copy", "-f", "flv", url}));
    // Late: once a second of the stream has reached the hub (however long ffmpeg takes to get there on a
    // loaded machine), past its second keyframe.
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return StreamTime(pool, "cam") >= 1000; }, 20000));
    ASSERT_TRUE(player.Start({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", url, "-c", "copy", "-f", "flv", copy}));
    // The player ends when the publisher has gone (or is stopped after a bound).
    for (int i = 0; i < 200 && !player.Exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    player.Stop();
    publisher.Stop();

    std::vector<ProbePacket> sent = ProbeVideo(source);
    std::vector<ProbePacket> got = ProbeVideo(copy);
    ASSERT_FALSE(sent.empty());
    ASSERT_GT(got.size(), 10u);
    EXPECT_TRUE(got.front().key);
    // What the late player got is the source's run of pictures from a keyframe to the end, with the
    // same spacing.
    auto start = std::find_if(sent.begin(), sent.end(), [&](const ProbePacket& p) {
        return p.key && p.size == got.front().size;
    });
    ASSERT_NE(start, sent.end());
    const size_t offset = size_t(start - sent.begin());
    ASSERT_EQ(sent.size() - offset, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size, sent[offset + i].size) << i;
        EXPECT_EQ(got[i].key, sent[offset + i].key) << i;
        EXPECT_EQ(got[i].pts - got[0].pts, sent[offset + i].pts - sent[offset].pts) << i;
    }
}

TEST_F(NetStreamRuntime, FfmpegPlaysAFileToTheEndWithEveryPicture) {
    qvxtest::TempDir dir;
    manager.SetFolder(dir.Path());
    const std::string source = dir / "movie.flv";
    if (!qvxtest::MakeFfmpegFlv(source, 3, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"))
        GTEST_SKIP() << "ffmpeg could not make the fixture";
    const std::string copy = dir / "copy.flv";
    PeerProcess player;
    ASSERT_TRUE(player.Start({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i",
                              "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/movie", "-c", "copy", "-f", "flv",
                              copy}));
    bool exited = false;
    for (int i = 0; i < 200 && !(exited = player.Exited()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(exited) << "the player did not see the end of the file";
    player.Stop();
    std::vector<ProbePacket> sent = ProbeVideo(source);
    std::vector<ProbePacket> got = ProbeVideo(copy);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size, sent[i].size) << i;
        EXPECT_EQ(got[i].key, sent[i].key) << i;
        EXPECT_EQ(got[i].pts, sent[i].pts) << i;
    }
}

TEST_F(NetStreamTest, VideoGateHoldsBackPicturesButNotSound) {
    Client& pub = Publisher();
    pub.Send(9, 0, VideoBody(true, 0));
    Client& player = NewClient("1700000000player01");
    uint32_t before = 0;
    player.Run([&] { before = player.conn->GetStream(1)->SetDelay(0); });
    EXPECT_EQ(before, NW::NW_R_NOTIMPLEMENTED);  // no subscription yet
    player.Play("live1");
    ASSERT_TRUE(player.WaitStatus("NetStream.Play.Start"));
    player.Run([&] { EXPECT_EQ(player.conn->GetStream(1)->SetDelay(0), 0u); });
    uint32_t n = 1;
    for (uint32_t t = 40; t <= 400; t += 40) {
        pub.Send(9, t, VideoBody(false, n++));
        pub.Send(8, t + 5, AudioBody(n++));
    }
    ASSERT_TRUE(player.WaitFor([](const PeerMessage& m) { return TypeOf(m) == 8 && m.header.timestamp == 405; }));
    for (const PeerMessage& m : MediaAfterStart(player.Received())) {
        if (TypeOf(m) == 9 && !IsSeqHeader(m.payload, 9)) {
            EXPECT_LT(m.header.timestamp, 40u) << "a picture passed a closed gate";
        }
    }
    // Opened, pictures flow again.
    player.Run([&] { EXPECT_EQ(player.conn->GetStream(1)->SetDelay(1), 0u); });
    pub.Send(9, 440, VideoBody(false, n++));
    EXPECT_TRUE(player.WaitFor([](const PeerMessage& m) { return TypeOf(m) == 9 && m.header.timestamp == 440; }));
}

TEST_F(NetStreamRuntime, RtmpdumpPlaysAFileWholeAndFromAnOffset) {
    qvxtest::TempDir dir;
    manager.SetFolder(dir.Path());
    const std::string source = dir / "movie.flv";
    if (!qvxtest::MakeFfmpegFlv(source, 3, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"))
        GTEST_SKIP() << "ffmpeg could not make the fixture";
    const std::vector<ProbePacket> sent = ProbeVideo(source);
    ASSERT_FALSE(sent.empty());
    // Whole, then from 1.5 s (rtmpdump counts in seconds): the play starts at the keyframe at or before
    // the offset (the one at 1 s, with a GOP of 25). rtmpdump writes its own times after an offset, so the
    // pictures are compared by their spacing.
    struct Case {
        const char* offset;
        long long keyMs;
    } cases[] = {{nullptr, 0}, {"1.5", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset ? c.offset : "whole");
        const std::string copy = dir / "copy.flv";
        std::vector<std::string> args = {"/usr/bin/rtmpdump", "-q", "-r",
                                         "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/movie", "-o", copy};
        if (c.offset) {
            args.push_back("-A");
            args.push_back(c.offset);
        }
        PeerProcess player;
        ASSERT_TRUE(player.Start(args));
        bool exited = false;
        for (int i = 0; i < 200 && !(exited = player.Exited()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(exited);
        player.Stop();
        std::vector<ProbePacket> got = ProbeVideo(copy);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.front().key);
        auto start = std::find_if(sent.begin(), sent.end(), [&](const ProbePacket& p) {
            return p.key && p.pts - sent.front().pts == c.keyMs;
        });
        ASSERT_NE(start, sent.end());
        ASSERT_EQ(size_t(sent.end() - start), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].size, start[i].size) << i;
            EXPECT_EQ(got[i].key, start[i].key) << i;
            EXPECT_EQ(got[i].pts - got[0].pts, start[i].pts - start[0].pts) << i;
        }
    }
}

TEST_F(NetStreamTest, RequestsPublishAndPlayWithoutReplies) {
    WriteFlv("vod.flv", qvxtest::MakeSynthFlv(1, 25, 25, false));
    Client& client = NewClient();
    client.Feed(client.peer.Call("createStream", 3));
    ASSERT_TRUE(client.WaitFor([](const PeerMessage& m) { return m.name == "_result" && m.transactionId == 3; }));
    auto request = [&](const char* name, uint32_t streamId, std::vector<AMF::AMFVarPtr> args, uintptr_t* extra) {
        RPCStub stub;
        std::snprintf(stub.m_name, sizeof(stub.m_name), "%s", name);
        MCommand* c = RtmpPeer::NewCommand(name, 0, 8, streamId);
        for (const AMF::AMFVarPtr& a : args)
            c->AddArgument(a);
        stub.m_callData[0] = reinterpret_cast<uintptr_t>(c);
        uint32_t result = 0;
        client.Run([&] {
            client.conn->HandleRequest(&stub);
            result = stub.m_word;
        });
        *extra = stub.m_callData[1];
        return result;
    };
    uintptr_t extra = 0;
    EXPECT_EQ(request("createPublisher", 1, {AMF::NewAMFString("cam")}, &extra), NW::NW_R_INVALIDARGS);
    EXPECT_EQ(request("createPublisher", 1, {AMF::NewAMFString("cam"), AMF::NewAMFString("live")}, &extra), 0u);
    EXPECT_EQ(extra, 1u);  // the first publish id of the pipe
    extra = 7;
    EXPECT_EQ(request("createPlayer", 2, {AMF::NewAMFString("vod")}, &extra), 0u);
    EXPECT_EQ(extra, 0u);  // a file
    EXPECT_TRUE(client.WaitStatus("NetStream.Play.Complete"));
    EXPECT_EQ(request("createPlayer", 2, {AMF::NewAMFString("cam"), AMF::NewAMFNumber(-1), AMF::NewAMFNumber(-1),
                                          AMF::NewAMFNumber(1)},
                      &extra),
              0u);
    EXPECT_EQ(extra, 1u);  // live
    EXPECT_EQ(client.CountStatus("NetStream.Publish.Start"), 0);
}

// An encoder sends its metadata, headers and first frames with its publish, not waiting for the answer:
// while the owner decides the publish, the stream keeps them, and the publish starts with them. What it
// keeps is bounded: past the bound frames are dropped, never the metadata and decoder configurations.
TEST_F(NetStreamTest, MediaSentWithAPublishTheOwnerAnswersLaterStartsThePublishWithinABound) {
    struct Owner : NetConnHandler {};  // takes every command, answers none by itself
    for (const uint32_t frames : {20u, 3000u}) {
        SCOPED_TRACE(frames);
        Owner owner;
        const std::string name = "eager" + std::to_string(frames);
        Client& p = NewClient(frames == 20 ? "1700000000publish1" : "1700000000publish2");
        p.Run([&] { p.conn->SetHandler(&owner); });
        p.Publish(name.c_str());
        p.Send(18, 0, MetaDataBody());
        p.Send(9, 0, VideoHeaderBody());
        p.Send(8, 0, AudioHeaderBody());
        std::vector<uint8_t> burst;
        for (uint32_t i = 0; i < frames; ++i) {
            std::vector<uint8_t> frame = p.Media(9, i * 4, VideoBody(i == 0, i));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        p.Feed(burst);
        // The owner's answer: the publish starts.
        RPCStub stub;
        std::snprintf(stub.m_name, sizeof(stub.m_name), "%s", "createPublisher");
        MCommand* publish = RtmpPeer::NewCommand("publish", 0, 8, 1);
        publish->AddArgument(AMF::NewAMFString(name.c_str()));
        publish->AddArgument(AMF::NewAMFString("live"));
        stub.m_callData[0] = reinterpret_cast<uintptr_t>(publish);
        uint32_t result = 1, flags = 0, gop = 0;
        p.Run([&] {
            p.conn->HandleRequest(&stub);
            result = stub.m_word;
            NetStream* stream = p.conn->GetStream(1);
            PublishPipe* pipe = stream && stream->GetPublisher() ? stream->GetPublisher()->GetPipe() : nullptr;
            if (pipe) {
                flags = pipe->GetStreamFlags();
                gop = pipe->GetGopCount();
            }
            p.conn->SetHandler(nullptr);
        });
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(flags & 7u, 7u) << "metadata (1), video header (2), audio header (4)";
        if (frames == 20)
            EXPECT_EQ(gop, 20u);
        else
            EXPECT_TRUE(gop > 900 && gop < 1024) << gop;
    }
}

// The application's play of a file (createPlayer) is answered once, when whether the file is there is
// known: found (0, not live), not there (NW_R_NOTFOUND, with no status of the stream's own: the
// application words it), called off by a newer play (0) or by the stream's close (NW_R_SHUTTINGDOWN),
// both while the file's open hangs.
TEST_F(NetStreamTest, CreatePlayerOfAFileIsAnsweredOnceItsLookUpEnds) {
    WriteFlv("vod.flv", qvxtest::MakeSynthFlv(1, 25, 25, false));
    qvxtest::HungFile hung(dir / "hung.flv");
    ASSERT_TRUE(hung.Made());
    struct Answer {
        std::string name;
        uint32_t result;
        uintptr_t live;
    };
    struct Owner : NetConnHandler {
        std::mutex lock;
        std::vector<Answer> answers;
        void OnRequestDone(NetConnRequest* r, NetConnCore*) override {
            std::lock_guard<std::mutex> g(lock);
            answers.push_back({reinterpret_cast<const char*>(r->m_callData[2]), r->m_word, r->m_callData[1]});
        }
        std::vector<Answer> Take() {
            std::lock_guard<std::mutex> g(lock);
            std::vector<Answer> out;
            out.swap(answers);
            return out;
        }
    } owner;
    Client& client = NewClient();
    client.Feed(client.peer.Call("createStream", 3));
    ASSERT_TRUE(client.WaitFor([](const PeerMessage& m) { return m.name == "_result" && m.transactionId == 3; }));
    client.Run([&] { client.conn->SetHandler(&owner); });
    std::vector<std::unique_ptr<RPCStub>> stubs;
    auto play = [&](const char* name, uint32_t streamId) {
        stubs.push_back(std::make_unique<RPCStub>());
        RPCStub& stub = *stubs.back();
        std::snprintf(stub.m_name, sizeof(stub.m_name), "createPlayer");
        MCommand* c = RtmpPeer::NewCommand("play", 0, 8, streamId);
        for (const AMF::AMFVarPtr& a : {AMF::NewAMFString(name), AMF::NewAMFNumber(-2), AMF::NewAMFNumber(-1),
                                        AMF::NewAMFNumber(1)})  // live or else the file, whole, replacing the list
            c->AddArgument(a);
        stub.m_callData[0] = reinterpret_cast<uintptr_t>(c);
        stub.m_callData[1] = NetStream::PLAY_ANY;
        stub.m_callData[2] = reinterpret_cast<uintptr_t>(name);
        client.Run([&] { client.conn->HandleRequest(&stub); });
    };
    auto answered = [&](size_t n) {
        std::vector<Answer> got;
        qvxtest::WaitUntil([&] {
            for (Answer& a : owner.Take())
                got.push_back(a);
            return got.size() >= n;
        });
        client.Run([] {});
        for (Answer& a : owner.Take())
            got.push_back(a);  // none should come
        return got;
    };
    // In any order: the answers of different streams do not wait for each other.
    auto expect = [](std::vector<Answer> got, std::vector<Answer> want) {
        auto order = [](const Answer& a, const Answer& b) { return std::tie(a.name, a.result) < std::tie(b.name, b.result); };
        std::sort(got.begin(), got.end(), order);
        std::sort(want.begin(), want.end(), order);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << i;
            EXPECT_EQ(got[i].result, want[i].result) << want[i].name;
            EXPECT_EQ(got[i].live, want[i].live) << want[i].name;
        }
    };

    play("vod", 1);
    expect(answered(1), {{"vod", 0, 0}});
    EXPECT_TRUE(client.WaitStatus("NetStream.Play.Complete"));
    play("missing", 1);
    expect(answered(1), {{"missing", NW::NW_R_NOTFOUND, 0}});
    EXPECT_EQ(client.CountStatus("NetStream.Play.StreamNotFound"), 0);
    // Two plays wait on the hung file: a newer play on the same stream, and the close of the other.
    play("hung", 1);
    play("hung", 2);
    EXPECT_TRUE(answered(0).empty());
    play("vod", 1);
    client.Run([&] { client.conn->RemoveStream(2); });
    // The newer play is answered on its own, whatever the hung open it replaced does.
    expect(answered(3), {{"hung", 0, 0}, {"hung", NW::NW_R_SHUTTINGDOWN, 0}, {"vod", 0, 0}});
    hung.Release();
    NW::NWBlockingPool* blocking = NW::NWBlockingPool::Shared();
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return blocking->GetRunning() == 0 && blocking->GetQueued() == 0; }));
    EXPECT_TRUE(answered(0).empty());
    CloseClients();
}
