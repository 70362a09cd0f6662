// The incoming connection against a scripted client built from the protocol classes. Most tests run the
// connection without socket or task (bytes in through FeedBytes, sends out through a byte sink, events
// through HandleEvent) so every step is deterministic; one test runs it on a runtime over loopback.
#include "conn/NetConn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "NW/NWRateLimiter.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"
#include "conn/NetStream.h"
#include "support/Inbox.h"
#include "support/LoopbackRuntime.h"
#include "support/PeerProcess.h"
#include "support/TaskTestUtil.h"
#include "support/RtmpPeer.h"

using namespace RTMP;
using qvxtest::PeerMessage;
using qvxtest::RtmpPeer;

namespace {

// Stands in for the socket: it keeps every byte the connection sends so the scripted peer can
// decode them, and counts sends and the largest single send so the gather tests can compare
// against kMaxGatherBytes.
struct ByteSink : INetConnByteSink {
    std::vector<uint8_t> bytes;
    int sends = 0;
    size_t largest = 0;
    // Called once per send. It appends that buffer's bytes, adds one to the send count and raises
    // largest when this buffer is bigger.
    void OnBytes(const NW::NWBuffer& b) override {
        ++sends;
        largest = std::max<size_t>(largest, b.GetSize());
        std::vector<uint8_t> more = qvxtest::BufferBytes(b);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    // Swaps the collected bytes out and leaves the sink empty, so each call returns only what was
    // sent since the previous one.
    std::vector<uint8_t> Take() {
        std::vector<uint8_t> out;
        out.swap(bytes);
        return out;
    }
};

// Stands in for the connection manager. It only counts the lifecycle steps (pending, active,
// closing, removed), so tests can check that each step happens exactly as often as expected.
struct FakeManager : INetConnManager {
    int pending = 0, active = 0, closing = 0, removed = 0;
    bool locked = false;  // stands for the manager's lock being held
    std::vector<std::string> lookups;
    std::vector<uintptr_t> tokens;
    std::string published;  // the one name published, if any
    void AddPending(NetConnCore*) override { ++pending; }
    void MoveToActive(NetConnCore*) override { ++active; }
    // locked is true only while this call runs. Recorder::OnClose reads it, so a close reported
    // from inside MoveToClosing shows up as lockHeldAtClose.
    void MoveToClosing(NetConnCore*) override {
        locked = true;
        ++closing;
        locked = false;
    }
    void RemoveConnection(NetConnCore*) override { ++removed; }
    // Keeps the name and the token of each lookup. Tests answer the lookup themselves later by
    // handing an EV_STREAM_LENGTH event carrying that token to the connection.
    uint32_t LookupStreamLength(NetConnCore*, const char* name, uintptr_t token) override {
        lookups.push_back(name);
        tokens.push_back(token);
        return 0;
    }
    // True only for the one name stored in published, and never while published is empty.
    bool IsPublished(uint32_t, const char* name) override { return !published.empty() && published == name; }
};

// Handler that records each callback: closes with their values and close text, errors as
// "where|message", command names, shutdowns and ping subtypes.
struct Recorder : NetConnHandler {
    FakeManager* manager = nullptr;
    struct Close {
        uint32_t reason, line, value, userCode;
        const char* why;
    };
    std::vector<Close> closes;
    std::vector<std::string> errors;
    std::vector<std::string> commands;
    int shutdowns = 0;
    bool lockHeldAtClose = false;
    std::vector<uint32_t> pings;
    // Also notes whether the fake manager's lock was marked as held when the close was reported;
    // the shutdown test expects it never was.
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, NetConnCore* conn) override {
        closes.push_back({reason, line, value, userCode, conn->GetCloseText()});
        if (manager && manager->locked)
            lockHeldAtClose = true;
    }
    void OnError(const NW::NWException& e, NetConnCore*) override {
        errors.push_back(std::string(e.Where()) + "|" + e.Message());
    }
    void OnShutdown(NetConnCore*) override { ++shutdowns; }
    void OnPing(uint32_t subType, NetConnCore*) override { pings.push_back(subType); }
    // An application that lets the connection's own handlers answer.
    bool answerBuiltIn = true;
    // The handler owns the command and deletes it here. When answerBuiltIn is set, the command
    // first goes through NetConn::HandleCommand so the connection's built-in replies are sent;
    // otherwise nothing answers it.
    void OnCommand(MCommand* c, NetConnCore* conn) override {
        commands.push_back(c->GetName());
        if (answerBuiltIn)
            static_cast<NetConn*>(conn)->HandleCommand(c);
        delete c;
    }
};

// Also keeps the name and result of each request reported done.
struct RequestRecorder : Recorder {
    // Each completed request as a pair of its name and its m_word, in the order they completed.
    std::vector<std::pair<std::string, uint32_t>> done;
    void OnRequestDone(NetConnRequest* r, NetConnCore*) override { done.emplace_back(r->m_name, r->m_word); }
};

// Fake clock. SetUp installs it through NetConnCore::SetClock, and tests move time by assigning to
// g_now.
std::atomic<uint32_t> g_now{1000};
uint32_t TestClock() { return g_now.load(); }

// Puts the event type in the upper 16 bits of the record's first word, then runs the record at
// once through HandleEvent instead of posting it to a task, so each test step finishes before the
// next one starts.
void Event(NetConn& conn, uint32_t type, uintptr_t p1 = 0, uintptr_t p2 = 0) {
    NW::NWEventRecord r(type << 16, p1, p2, false, nullptr);
    conn.HandleEvent(r);
}

// A connection without socket or task, with a scripted client.
class NetConnFixture : public ::testing::Test {
protected:
    // Resets the clock to 1000 before the connection exists. Start gets null for the task manager,
    // the limiter and the socket, plus the id 7, so all output goes to the byte sink installed
    // right after.
    void SetUp() override {
        NetConnCore::SetClock(&TestClock);
        g_now = 1000;
        conn = new NetConn;
        ASSERT_EQ(conn->Start(nullptr, &manager, nullptr, nullptr, 7), 0u);
        conn->SetByteSink(&sink);
        // The connect _result carries this string as clientid.
        conn->SetClientId("1700000000abcdefgh");
        recorder.manager = &manager;
    }
    // ChunkSizeTable calls TearDown and then SetUp itself to get a fresh connection for each case.
    void TearDown() override {
        delete conn;
        NetConnCore::SetClock(nullptr);
    }
    // With owner set, the recorder becomes the handler before the start event and receives the
    // commands. Without it no handler is set, and the connection answers connect by itself.
    void Accept(bool owner = false) {
        if (owner)
            conn->SetHandler(&recorder);
        Event(*conn, NetConnCore::EV_START);
        // An accept parameter of 1 lets the connection go on; RejectClosesWithReason0 shows that 0
        // closes it.
        Event(*conn, NetConnCore::EV_ACCEPT, 1);
    }
    void Feed(const std::vector<uint8_t>& bytes) { conn->FeedBytes(bytes.data(), uint32_t(bytes.size())); }
    // Handshake through to chunk data.
    void Handshake(RtmpPeer& peer) {
        // The reply must be S0, S1 and S2: one version byte and two blocks. The peer's answer to
        // it (C2) must leave the connection established.
        Feed(peer.Hello());
        std::vector<uint8_t> reply = sink.Take();
        ASSERT_EQ(reply.size(), 1 + 2 * Handshake::kBlockSize);
        Feed(peer.Answer(reply));
        ASSERT_TRUE(conn->IsEstablished());
    }
    // Unless the recorder owns the connection, the connect replies are taken into the peer here,
    // so a later Replies call sees only messages sent after connect.
    void Connected(RtmpPeer& peer, bool owner = false) {
        Accept(owner);
        Handshake(peer);
        Feed(peer.Connect());
        if (!owner)
            peer.Take(sink.Take());
    }
    // Clears the peer's earlier messages and decodes only the bytes sent since the last Take.
    std::vector<PeerMessage> Replies(RtmpPeer& peer) {
        peer.Received().clear();
        peer.Take(sink.Take());
        return peer.Received();
    }

    NetConn* conn = nullptr;
    FakeManager manager;
    ByteSink sink;
    Recorder recorder;
};

}  // namespace

// A first byte of 32 is not an accepted version. The error is reported with where it happened, the
// close gives reason 34, nothing is sent, and the manager sees exactly one move to closing and one
// removal.
TEST_F(NetConnFixture, BadC0IsReportedAndClosesWithoutSending) {
    Accept(true);
    const uint8_t c0 = 32;
    conn->FeedBytes(&c0, 1);
    EXPECT_TRUE(sink.bytes.empty());
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0], "RTMP::NetConn::_HSK_ParseRtmpVersion|Unrecognized rtmp version[32].");
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 34u);
    EXPECT_EQ(recorder.shutdowns, 1);
    EXPECT_EQ(manager.closing, 1);
    EXPECT_EQ(manager.removed, 1);
}

TEST_F(NetConnFixture, StalledHandshakeIsIdleOnlyAfterTheDeadTimeoutAndClosesWithReason2) {
    Accept(true);
    RtmpPeer peer;
    std::vector<uint8_t> hello = peer.Hello();
    // 700 bytes is the version byte plus only part of C1, so the connection has no complete block
    // to answer yet.
    hello.resize(700);  // C0 and part of C1, then nothing
    Feed(hello);
    EXPECT_TRUE(sink.bytes.empty());
    // The stall is measured from the clock value at accept (1000). With a timeout of 60 the
    // connection is not idle after 59 units and is idle after 60.
    g_now = 1000 + 59;
    EXPECT_FALSE(conn->IsIdle(g_now, 60));
    g_now = 1000 + 60;
    EXPECT_TRUE(conn->IsIdle(g_now, 60));
    EXPECT_FALSE(conn->IsIdle(g_now, 0));  // 0 turns the time-out off
    // The second event parameter becomes the reported reason (2 here).
    // PendingConnectionThatClosesForgetsItsIdAndReportsOnce shows the first one becomes the user
    // code.
    Event(*conn, NetConnCore::EV_CLOSE, 0, 2);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 2u);
}

TEST_F(NetConnFixture, ConnectIsAnsweredWithWindowBandwidthStreamBeginAndResultInOrder) {
    Accept();
    RtmpPeer peer;
    Handshake(peer);
    Feed(peer.Connect("live?udata=x", 1));
    std::vector<PeerMessage> got = Replies(peer);
    // connect gets exactly four replies, and their order is fixed.
    ASSERT_EQ(got.size(), 4u);
    // Window Acknowledgement Size, Set Peer Bandwidth (dynamic), StreamBegin 0: exact bytes.
    EXPECT_EQ(got[0].header.typeId, 5u);
    // Protocol control messages go out on chunk stream 2.
    EXPECT_EQ(got[0].header.chunkStreamId, 2u);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0x00, 0x26, 0x25, 0xA0}));
    EXPECT_EQ(got[1].header.typeId, 6u);
    EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{0x00, 0x26, 0x25, 0xA0, 0x02}));
    EXPECT_EQ(got[2].header.typeId, 4u);
    // A user control payload is a two-byte event type followed by a four-byte stream id; all zeros
    // means StreamBegin for stream 0.
    EXPECT_EQ(got[2].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[3].header.typeId, 20u);
    // The command reply goes on chunk stream 3 and repeats connect's transaction id 1.
    EXPECT_EQ(got[3].header.chunkStreamId, 3u);
    EXPECT_EQ(got[3].name, "_result");
    EXPECT_EQ(got[3].transactionId, 1);
    EXPECT_EQ(got[3].InfoString("code"), "NetConnection.Connect.Success");
    EXPECT_EQ(got[3].InfoString("clientid"), "1700000000abcdefgh");
    // After a successful connect the command phase is PHASE_NORMAL.
    EXPECT_EQ(conn->GetCommandPhase(), NetConn::PHASE_NORMAL);
}

TEST_F(NetConnFixture, CommandsBeforeConnectAreDroppedAndConnectWithoutObjectCloses) {
    recorder.answerBuiltIn = false;
    Accept(true);
    RtmpPeer peer;
    Handshake(peer);
    // createStream sent before connect is dropped without a word: the handler never sees it, and
    // the connection is not closed.
    Feed(peer.Call("createStream", 2));
    EXPECT_TRUE(recorder.commands.empty());
    EXPECT_TRUE(recorder.closes.empty());
    // A connect that has only a name and a transaction id and lacks the command object closes with
    // reason 34. It never reaches the handler.
    RTMP::MCommand* c = RtmpPeer::NewCommand("connect", 1);  // no command object
    Feed(peer.Encode(*c));
    delete c;
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 34u);
    EXPECT_TRUE(recorder.commands.empty());
}

// With the recorder as handler and answerBuiltIn off, connect is handed over and the connection
// itself sends nothing.
TEST_F(NetConnFixture, OwnerGetsCommandsWithTheClientId) {
    recorder.answerBuiltIn = false;
    RtmpPeer peer;
    Connected(peer, true);
    ASSERT_EQ(recorder.commands.size(), 1u);
    EXPECT_EQ(recorder.commands[0], "connect");
    EXPECT_TRUE(sink.bytes.empty());  // the owner answers
}

TEST_F(NetConnFixture, FirstAcknowledgementAtHalfTheWindowCarriesTheRemainder) {
    RtmpPeer peer;
    Connected(peer);
    // 3073 is C0, C1 and C2 (1 + 2 * 1536). Subtracting it leaves only the bytes the connect
    // message took.
    const uint64_t afterHandshake = conn->GetBytesRecv() - 3073;  // what connect took
    // Data messages on a stream that does not exist: counted, dropped.
    PacketHeader h;
    h.chunkStreamId = 8;
    h.typeId = 18;
    h.streamId = 5;
    // 60 messages of 50000 bytes are 3,000,000 payload bytes, which pass both acknowledgement
    // points, 1,250,000 and 2,500,000.
    std::vector<uint8_t> payload(50000, 0x11);
    std::vector<uint8_t> wire;
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> m = peer.Message(h, payload);
        wire.insert(wire.end(), m.begin(), m.end());
    }
    // Fed in slices of 1000 bytes: the first Acknowledgement leaves with the slice that reaches 1,250,000.
    std::vector<uint64_t> ackAt;
    std::vector<uint32_t> ackValue;
    // fed counts bytes from the end of the handshake, the same point from which the
    // acknowledgement thresholds are reached.
    uint64_t fed = afterHandshake;
    for (size_t at = 0; at < wire.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, wire.size() - at);
        conn->FeedBytes(wire.data() + at, uint32_t(n));
        fed += n;
        for (const PeerMessage& m : Replies(peer)) {
            if (m.header.typeId == 3) {
                ackAt.push_back(fed);
                ackValue.push_back(m.U32(0));
            }
        }
    }
    // Exactly two acknowledgements. Each one leaves with the first 1000-byte slice that crosses
    // its threshold, so it comes less than 1000 bytes past the threshold.
    ASSERT_EQ(ackAt.size(), 2u);
    EXPECT_GE(ackAt[0], 1250000u);
    EXPECT_LT(ackAt[0] - 1000, 1250000u);
    // The value sent is the total received since the start, so it is 3073 larger than fed.
    EXPECT_EQ(ackValue[0], uint32_t(ackAt[0] + 3073));  // the total includes the handshake
    EXPECT_GE(ackAt[1], 2500000u);
    EXPECT_LT(ackAt[1] - 1000, 2500000u);
    EXPECT_EQ(recorder.closes.size(), 0u);
}

TEST_F(NetConnFixture, TinyPeerWindowIsIgnored) {
    RtmpPeer peer;
    Connected(peer);
    // Window sizes 0, 1 and 100 leave the acknowledgement window at kDefaultWindow, while 100000
    // is taken as sent.
    for (uint32_t window : {0u, 1u, 100u}) {
        MCtrlSetWndSize w(window);
        Feed(peer.Encode(w));
        EXPECT_EQ(conn->GetAckWindow(), NetConnCore::kDefaultWindow) << window;
    }
    MCtrlSetWndSize w(100000);
    Feed(peer.Encode(w));
    EXPECT_EQ(conn->GetAckWindow(), 100000u);
}

TEST_F(NetConnFixture, ChunkSizeTable) {
    struct Case {
        uint32_t size;
        uint32_t expected;  // the parser's size afterwards
    };
    // A chunk size of 0 leaves the parser at 128. Every other size is taken as sent, from 1 up to
    // 0x7FFFFFFF.
    const Case cases[] = {{0, 128}, {1, 1}, {65535, 65535}, {65536, 65536}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Each case starts from a new connection so the sizes from earlier cases do not carry
        // over.
        TearDown();
        SetUp();
        RtmpPeer peer;
        Connected(peer);
        MCtrlChunkSize message(c.size);
        Feed(peer.Encode(message));
        EXPECT_EQ(conn->GetParser().GetChunkSize(), c.expected);
        // The peer has to split its next message at the same size the connection now expects.
        peer.SetChunkSize(c.expected);
        // A command longer than small chunk sizes still arrives whole.
        Feed(peer.Call("releaseStream", 9, ::AMF::NewAMFString(std::string(300, 'n').c_str())));
        std::vector<PeerMessage> got = Replies(peer);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "_result");
        EXPECT_EQ(got[0].transactionId, 9);
        EXPECT_TRUE(recorder.closes.empty());
    }
}

TEST_F(NetConnFixture, AbortMidMessageThenAFormat3ChunkStartsANewMessage) {
    RtmpPeer peer;
    Connected(peer);
    MCommand* first = RtmpPeer::NewCommand("releaseStream", 7, 5);
    first->AddArgument(::AMF::NewAMFString(std::string(300, 'a').c_str()));
    MCommand* second = RtmpPeer::NewCommand("releaseStream", 8, 5);
    second->AddArgument(::AMF::NewAMFString(std::string(300, 'b').c_str()));
    std::vector<uint8_t> payload1, payload2;
    std::vector<uint8_t> wire1 = peer.Encode(*first, &payload1);
    peer.Encode(*second, &payload2);
    delete first;
    delete second;
    // Both messages have the same length, type and stream. That lets format-3 chunks, which carry
    // no header fields, reuse what the first message's header set on chunk stream 5.
    ASSERT_EQ(payload1.size(), payload2.size());
    // The first chunk of the first message only (format 0 header, 12 bytes, then 128 data bytes).
    wire1.resize(12 + 128);
    Feed(wire1);
    // The abort for chunk stream 5 throws away the 128 bytes already collected there.
    MCtrlChunkAbort abort(5);
    Feed(peer.Encode(abort));
    // The second message on the same chunk stream with nothing but format-3 headers.
    std::vector<uint8_t> wire2;
    for (size_t at = 0; at < payload2.size(); at += 128) {
        // 0xC5 is a one-byte basic header: format 3 in the top two bits and chunk stream id 5 in
        // the low six bits.
        wire2.push_back(0xC5);
        wire2.insert(wire2.end(), payload2.begin() + at, payload2.begin() + std::min(at + 128, payload2.size()));
    }
    Feed(wire2);
    std::vector<PeerMessage> got = Replies(peer);
    // Only transaction 8 is answered, so no leftover of the aborted message was joined onto the
    // new one.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "_result");
    EXPECT_EQ(got[0].transactionId, 8);
    EXPECT_TRUE(recorder.closes.empty());
}

TEST_F(NetConnFixture, InterleavedChunkStreams) {
    RtmpPeer peer;
    Connected(peer);
    std::vector<std::vector<uint8_t>> chunks[2];
    for (int i = 0; i < 2; ++i) {
        // Two FCPublish commands on chunk streams 4 and 5, each with a 500-character argument, so
        // each one takes several chunks.
        MCommand* c = RtmpPeer::NewCommand("FCPublish", 20 + i, 4 + i);
        c->AddArgument(::AMF::NewAMFString(std::string(500, char('x' + i)).c_str()));
        std::vector<uint8_t> wire = peer.Encode(*c);
        delete c;
        // Format 0 header of 12 bytes then 128-byte chunks each behind a 1-byte format-3 header.
        size_t at = 0;
        size_t first = 12 + 128;
        chunks[i].emplace_back(wire.begin(), wire.begin() + first);
        // After the first chunk, each piece is 129 bytes: a one-byte format-3 header and 128 data
        // bytes.
        for (at = first; at < wire.size(); at += 129)
            chunks[i].emplace_back(wire.begin() + at, wire.begin() + std::min(at + 129, wire.size()));
    }
    std::vector<uint8_t> wire;
    // Alternates the two messages one chunk at a time, starting each round with chunk stream 5, so
    // neither message arrives in one piece.
    for (size_t k = 0; k < std::max(chunks[0].size(), chunks[1].size()); ++k)
        for (int i = 1; i >= 0; --i)
            if (k < chunks[i].size())
                wire.insert(wire.end(), chunks[i][k].begin(), chunks[i][k].end());
    Feed(wire);
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 2u);
    // 20 + 21 = 41 and 4 + 5 = 9: both commands are answered, each on the chunk stream it came in
    // on.
    EXPECT_EQ(got[0].transactionId + got[1].transactionId, 41);
    EXPECT_EQ(got[0].header.chunkStreamId + got[1].header.chunkStreamId, 9u);
    for (const PeerMessage& m : got)
        EXPECT_EQ(m.header.chunkStreamId, m.transactionId == 20 ? 4u : 5u);
}

TEST_F(NetConnFixture, ASessionFedOneByteAtATimeGetsTheSameAnswers) {
    Accept();
    RtmpPeer peer;
    std::vector<uint8_t> hello = peer.Hello();
    // Every byte is fed alone, so each parser state has to survive a receive that ends in the
    // middle of a field.
    for (uint8_t b : hello)
        conn->FeedBytes(&b, 1);
    std::vector<uint8_t> c2 = peer.Answer(sink.Take());
    for (uint8_t b : c2)
        conn->FeedBytes(&b, 1);
    ASSERT_TRUE(conn->IsEstablished());
    std::vector<uint8_t> wire = peer.Connect();
    for (const auto& part : {peer.Call("createStream", 2), peer.Call("releaseStream", 3, ::AMF::NewAMFString("s")),
                             peer.Call("FCUnpublish", 4, ::AMF::NewAMFString("cam1"))})
        wire.insert(wire.end(), part.begin(), part.end());
    for (uint8_t b : wire)
        conn->FeedBytes(&b, 1);
    std::vector<PeerMessage> got = Replies(peer);
    std::vector<std::string> names;
    for (const PeerMessage& m : got)
        names.push_back(m.name.empty() ? "type" + std::to_string(m.header.typeId) : m.name);
    // The four connect replies; the _result for createStream, releaseStream and FCUnpublish each;
    // with FCUnpublish's onFCUnpublish and onStatus before its own _result.
    EXPECT_EQ(names, (std::vector<std::string>{"type5", "type6", "type4", "_result", "_result", "_result",
                                               "onFCUnpublish", "onStatus", "_result"}));
    // got[4] is createStream's _result, and it carries the new stream id, 1.
    EXPECT_EQ(got[4].InfoNumber(), 1);  // the stream id
    EXPECT_EQ(got[7].InfoString("description"), "'cam1' is now unpublished.");
    // Only the stream made by createStream exists; the other commands create none.
    EXPECT_EQ(conn->GetStreamCount(), 1u);
}

TEST_F(NetConnFixture, PingRequestIsAnsweredWithItsOwnValue) {
    RtmpPeer peer;
    Connected(peer, false);
    // The handler is set only after connect, so the connect replies are still the connection's
    // own.
    conn->SetHandler(&recorder);
    // With notify flag 0x40 set, this single ping request leads to two OnPing calls, with subtypes
    // 1 and then 2.
    conn->SetNotifyFlags(0x40);
    g_now = 999999;
    MCtrlUserCtrl ping(CTRL_PING_REQUEST, 12345);
    Feed(peer.Encode(ping));
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.typeId, 4u);
    // The reply has event type 7 in its first two bytes, then 12345 as big-endian 0x3039, the
    // value from the request.
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 7, 0, 0, 0x30, 0x39}));
    EXPECT_EQ(recorder.pings, (std::vector<uint32_t>{1, 2}));
}

TEST_F(NetConnFixture, ServerPingOnlyOnceEstablished) {
    Accept();
    // Before the handshake completes the ping event sends nothing.
    Event(*conn, NetConnCore::EV_PING);
    EXPECT_TRUE(sink.bytes.empty());
    RtmpPeer peer;
    Handshake(peer);
    Event(*conn, NetConnCore::EV_PING);
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 1u);
    // Once established, the server's ping goes out as one user control message with event type 6.
    EXPECT_EQ(got[0].payload[1], 6);
}

TEST_F(NetConnFixture, CreateStreamFloodClosesForTooManyStreams) {
    RtmpPeer peer;
    Connected(peer);
    conn->SetHandler(&recorder);
    std::vector<uint8_t> wire;
    // kMaxStreams + 5 createStream calls fed at once lead to exactly one close, with NW_R_QUOTA
    // and the close text "too many streams".
    for (uint32_t i = 0; i < NetConn::kMaxStreams + 5; ++i) {
        std::vector<uint8_t> m = peer.Call("createStream", 2 + i);
        wire.insert(wire.end(), m.begin(), m.end());
    }
    Feed(wire);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, uint32_t(NW::NW_R_QUOTA));
    EXPECT_STREQ(recorder.closes[0].why, "too many streams");
}

// The application's createStream request meets the same quota as the command: refused and closed.
TEST_F(NetConnFixture, CreateStreamRequestsPastTheQuotaClose) {
    RtmpPeer peer;
    Connected(peer);
    // Keeps m_word for each finished request, in order.
    struct Done : Recorder {
        std::vector<uint32_t> results;
        void OnRequestDone(NetConnRequest* r, NetConnCore*) override { results.push_back(r->m_word); }
    } owner;
    conn->SetHandler(&owner);
    // One more request than kMaxStreams. Each run happens synchronously, with the stub living on
    // the stack.
    for (uint32_t i = 0; i <= NetConn::kMaxStreams; ++i) {
        RPCStub stub;
        std::snprintf(stub.m_name, sizeof(stub.m_name), "%s", "createStream");
        Event(*conn, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(&stub));
    }
    ASSERT_EQ(owner.results.size(), NetConn::kMaxStreams + 1);
    // The request that fills the quota still succeeds; only the next one fails.
    EXPECT_EQ(owner.results[NetConn::kMaxStreams - 1], 0u);
    EXPECT_NE(owner.results.back(), 0u);
    bool closed = false;
    // value 0 marks the close of the connection itself; stream closes carry their stream id, as in
    // RequestsReportTheirResults.
    for (const Recorder::Close& close : owner.closes)
        closed = closed || (close.value == 0 && close.reason == NW::NW_R_QUOTA && close.why &&
                            std::string(close.why) == "too many streams");
    EXPECT_TRUE(closed);
}

TEST_F(NetConnFixture, LargeMessagesBeforeConnectClose) {
    Accept(true);
    RtmpPeer peer;
    Handshake(peer);
    PacketHeader h;
    h.chunkStreamId = 8;
    h.typeId = 18;
    // A type-18 message whose header declares kMaxPreConnectBytes + 1 bytes, sent after the
    // handshake but before connect.
    std::vector<uint8_t> wire = peer.Message(h, std::vector<uint8_t>(NetConn::kMaxPreConnectBytes + 1, 1));
    // Only the first 2000 bytes go in, and the close comes without the rest of the message.
    wire.resize(2000);
    Feed(wire);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 34u);
}

TEST_F(NetConnFixture, CloseCommandIsAnsweredBeforeTheCloseWithReason0) {
    RtmpPeer peer;
    Connected(peer);
    conn->SetHandler(&recorder);
    // close is answered with NetConnection.Connect.Closed, and only after that is the connection
    // closed, with reason 0.
    Feed(peer.Call("close", 0));
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].InfoString("code"), "NetConnection.Connect.Closed");
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 0u);
}

TEST_F(NetConnFixture, GetStreamLengthChecksTheNameAndAnswersFromTheLookup) {
    RtmpPeer peer;
    Connected(peer);
    // Names that could leave the media folders never reach the lookup.
    for (const char* bad : {"../secret", "a/../../b", "/etc/passwd", "C:\\x", "a\x01" "b", "..\\x"}) {
        Feed(peer.Call("getStreamLength", 5, ::AMF::NewAMFString(bad)));
        std::vector<PeerMessage> got = Replies(peer);
        ASSERT_EQ(got.size(), 1u) << bad;
        EXPECT_EQ(got[0].InfoString("code"), "NetStream.Play.StreamNotFound") << bad;
    }
    // Each unsafe name gets StreamNotFound at once, and the manager is never asked about it.
    EXPECT_TRUE(manager.lookups.empty());
    // A safe name: the answer comes later, as an event on the connection's task.
    Feed(peer.Call("getStreamLength", 6, ::AMF::NewAMFString("mp4:movies/a.mp4")));
    // For a safe name nothing is sent until the lookup's answer arrives.
    EXPECT_TRUE(sink.bytes.empty());
    ASSERT_EQ(manager.lookups.size(), 1u);
    int64_t length = 12345;
    NW::NWEventRecord r;
    // The answer carries the lookup's token in the first parameter and the 64-bit length in the
    // record's payload.
    r.Set(uint32_t(NetConnCore::EV_STREAM_LENGTH) << 16, manager.tokens[0], 0, false, nullptr);
    std::memcpy(r.payload, &length, sizeof(length));
    conn->HandleEvent(r);
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "_result");
    EXPECT_EQ(got[0].transactionId, 6);
    EXPECT_EQ(got[0].header.chunkStreamId, 3u);
    // A length of 12345 comes back as the number 12.34 on chunk stream 3, with transaction 6.
    EXPECT_DOUBLE_EQ(got[0].InfoNumber(), 12.34);
    // No file, but published: -1. A query ("?token=x", as ffmpeg sends it) is no part of the name.
    manager.published = "live1";
    for (const char* name : {"live1", "live1?token=x&b=1"}) {
        Feed(peer.Call("getStreamLength", 7, ::AMF::NewAMFString(name)));
        // Everything from "?" on is cut off, so both calls look up "live1".
        EXPECT_EQ(manager.lookups.back(), "live1") << name;
        length = -1;
        r.Set(uint32_t(NetConnCore::EV_STREAM_LENGTH) << 16, manager.tokens.back(), 0, false, nullptr);
        std::memcpy(r.payload, &length, sizeof(length));
        conn->HandleEvent(r);
        got = Replies(peer);
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].name, "_result") << name;
        // A published name whose length answer is -1 is answered with -1.
        EXPECT_DOUBLE_EQ(got[0].InfoNumber(), -1) << name;
    }
}

TEST_F(NetConnFixture, UnansweredLookupHoldsTheShutdownUntilItsAnswer) {
    RtmpPeer peer;
    Connected(peer);
    conn->SetHandler(&recorder);
    // This lookup is left unanswered while the connection closes.
    Feed(peer.Call("getStreamLength", 6, ::AMF::NewAMFString("a")));
    Event(*conn, NetConnCore::EV_CLOSE, 0, 0);
    // The close is reported at once, but the manager's removal waits for the open lookup.
    EXPECT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(manager.removed, 0);
    NW::NWEventRecord r;
    // The answer carrying the pending token is enough to finish the shutdown: one removal and one
    // shutdown report.
    r.Set(uint32_t(NetConnCore::EV_STREAM_LENGTH) << 16, manager.tokens[0], 0, false, nullptr);
    conn->HandleEvent(r);
    EXPECT_EQ(manager.removed, 1);
    EXPECT_EQ(recorder.shutdowns, 1);
}

TEST_F(NetConnFixture, RequestsReportTheirResults) {
    RtmpPeer peer;
    Connected(peer);
    RequestRecorder owner;
    conn->SetHandler(&owner);
    // Runs one request synchronously through an EV_REQUEST event and returns m_callData[0], where
    // createStream leaves the id of the new stream.
    auto run = [&](const char* name, uintptr_t a = 0, uintptr_t b = 0) {
        RPCStub stub;
        std::snprintf(stub.m_name, sizeof(stub.m_name), "%s", name);
        stub.m_callData[0] = a;
        stub.m_callData[1] = b;
        Event(*conn, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(&stub));
        return stub.m_callData[0];
    };
    const uintptr_t id = run("createStream");
    EXPECT_EQ(id, 1u);
    // A stream id of 99 does not exist, so the request completes with 23.
    run("setFlags", 99, 1);                      // no such stream
    run("setFlags", id, 1);
    // stat without a statistics record completes with 62.
    run("stat");                                 // no statistics record
    run("openNotify", 0x40);
    run("pause", 42, 1);
    // A publish on stream 77, which does not exist, completes with 23.
    MCommand* noStream = RtmpPeer::NewCommand("publish", 0, 8, 77);
    run("createPublisher", reinterpret_cast<uintptr_t>(noStream));
    // A publish on a real stream but with no name argument completes with 63.
    MCommand* noName = RtmpPeer::NewCommand("publish", 0, 8, uint32_t(id));
    run("createPublisher", reinterpret_cast<uintptr_t>(noName));  // too few arguments
    run("closeStream", id);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"createStream", 0}, {"setFlags", 23}, {"setFlags", 0}, {"stat", 62}, {"openNotify", 0},
        {"pause", 23},       {"createPublisher", 23}, {"createPublisher", 63}, {"closeStream", 0}};
    // Every request reports once, in the order the requests ran.
    EXPECT_EQ(owner.done, expected);
    EXPECT_EQ(conn->GetNotifyFlags(), 0x40u);
    EXPECT_EQ(conn->GetStreamCount(), 0u);
    // closeStream reports the stream's close with value 1, the stream id, and leaves no streams.
    ASSERT_EQ(owner.closes.size(), 1u);  // the stream's close
    EXPECT_EQ(owner.closes[0].value, 1u);
}

TEST_F(NetConnFixture, RequestsTheShutdownOvertakesEndWithTheirReport) {
    // A request posted before the close but not yet run is completed by the shutdown without running;
    // one that arrives once the close is under way is dropped. Either way the application waits for its
    // answer, so each must still come back, once, with 22.
    RtmpPeer peer;
    Connected(peer);
    RequestRecorder owner;
    conn->SetHandler(&owner);
    RPCStub queued, late;
    std::snprintf(queued.m_name, sizeof(queued.m_name), "stat");
    std::snprintf(late.m_name, sizeof(late.m_name), "openNotify");
    // No task was given at Start, so the request only waits in the queue.
    conn->PostRequest(&queued);  // no task: it waits in the queue
    Event(*conn, NetConnCore::EV_CLOSE, 0, 0);
    // The close runs the whole shutdown, removal included.
    ASSERT_EQ(manager.removed, 1);
    // This request comes after the shutdown and is dropped, but it is still reported.
    Event(*conn, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(&late));
    const std::vector<std::pair<std::string, uint32_t>> expected = {{"stat", 22}, {"openNotify", 22}};
    EXPECT_EQ(owner.done, expected);
}

TEST_F(NetConnFixture, EncryptedSessionCarriesALongCommandStream) {
    Accept();
    // The peer uses the encrypted handshake, so every later byte in both directions is encrypted.
    RtmpPeer peer(true);
    Handshake(peer);
    ASSERT_TRUE(conn->GetHandshake().IsEncrypted());
    Feed(peer.Connect());
    peer.Take(sink.Take());
    std::vector<uint8_t> wire;
    for (int i = 0; i < 400; ++i) {
        // 400 releaseStream calls with arguments of 1 to 97 characters, so messages end at varied
        // places.
        std::vector<uint8_t> m = peer.Call("releaseStream", 100 + i, ::AMF::NewAMFString(std::string(i % 97 + 1, 's').c_str()));
        wire.insert(wire.end(), m.begin(), m.end());
    }
    // Uneven slices: leftovers of one receive must not be decrypted again with the next.
    for (size_t at = 0, step = 1; at < wire.size(); at += step, step = step * 7 % 1531 + 1)
        conn->FeedBytes(wire.data() + at, uint32_t(std::min(step, wire.size() - at)));
    std::vector<PeerMessage> got = Replies(peer);
    // All 400 come back in order, which the wrong decryption of any leftover would break.
    ASSERT_EQ(got.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(got[i].name, "_result");
        EXPECT_EQ(got[i].transactionId, 100 + i);
    }
}

TEST_F(NetConnFixture, ShutdownReportsCloseOnceWithLatestReasonAndFirstUserCode) {
    RtmpPeer peer;
    Connected(peer);
    conn->SetHandler(&recorder);
    // RequestClose takes a reason, a line and a user code. The second call replaces the reason
    // (34) and the line (222), but user code 7 from the first call is kept.
    conn->RequestClose(2, 111, 7);
    conn->RequestClose(34, 222, 9);
    // The pump carries out the requested close. The later close event and the command after it add
    // no second report.
    Event(*conn, NetConnCore::EV_PUMP);
    Event(*conn, NetConnCore::EV_CLOSE, 5, 14);
    Feed(peer.Call("createStream", 2));
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 34u);
    EXPECT_EQ(recorder.closes[0].line, 222u);
    EXPECT_EQ(recorder.closes[0].userCode, 7u);
    EXPECT_EQ(recorder.shutdowns, 1);
    EXPECT_EQ(manager.closing, 1);
    EXPECT_EQ(manager.removed, 1);
    EXPECT_FALSE(recorder.lockHeldAtClose);
}

TEST_F(NetConnFixture, PendingConnectionThatClosesForgetsItsIdAndReportsOnce) {
    conn->SetHandler(&recorder);
    // The start event alone registers the connection with the manager as pending.
    Event(*conn, NetConnCore::EV_START);
    EXPECT_EQ(manager.pending, 1);
    // User code 3, reason 2.
    Event(*conn, NetConnCore::EV_CLOSE, 3, 2);
    EXPECT_EQ(manager.closing, 1);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 2u);
    EXPECT_EQ(recorder.closes[0].userCode, 3u);
    EXPECT_EQ(manager.removed, 1);
    // A later accept neither reports a second close nor moves the closed connection to active.
    Event(*conn, NetConnCore::EV_ACCEPT, 1);
    EXPECT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(manager.active, 0);
}

TEST_F(NetConnFixture, RejectClosesWithReason0) {
    conn->SetHandler(&recorder);
    Event(*conn, NetConnCore::EV_START);
    // An accept parameter of 0 closes with reason 0 without sending anything.
    Event(*conn, NetConnCore::EV_ACCEPT, 0);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 0u);
    EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(NetConnFixture, RefusalSentForTheApplicationClosesOnceWritten) {
    RtmpPeer peer;
    Connected(peer, true);
    ASSERT_EQ(recorder.commands.size(), 1u);
    peer.Take(sink.Take());
    // Any other command sent for the application leaves the connection open.
    MCommand call(3);
    call.SetName("onBWDone");
    // A command handed over in an EV_COMMAND event is sent to the peer.
    Event(*conn, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(&call), 0);
    EXPECT_TRUE(recorder.closes.empty());
    // The rejected connect result is sent like the other commands, but once it is written the
    // connection closes with reason 0.
    MRConnect refusal(MRConnect::KIND_REJECTED, 3, 0);
    Event(*conn, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(&refusal), 0);
    std::vector<PeerMessage> got = Replies(peer);
    // onBWDone first, then the rejection.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].InfoString("code"), "NetConnection.Connect.Rejected");
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 0u);
}

TEST_F(NetConnFixture, NotifyFlagsReportRawBytesDumpAndSentMessages) {
    struct Notified : Recorder {
        std::vector<uint8_t> raw;
        std::vector<std::string> sentCommands;
        std::vector<uint32_t> sentData;
        // Each callback owns the copy it gets and deletes it.
        void OnRawData(NW::NWBuffer* copy, NetConnCore*) override {
            std::vector<uint8_t> b = qvxtest::BufferBytes(*copy);
            raw.insert(raw.end(), b.begin(), b.end());
            delete copy;
        }
        void OnCommandSent(MCommand* copy, NetConnCore*) override {
            sentCommands.push_back(copy->GetName());
            delete copy;
        }
        void OnDataSent(PPacket* copy, NetConnCore*) override {
            sentData.push_back(copy->header.typeId);
            delete copy;
        }
    } owner;
    conn->SetHandler(&owner);
    conn->SetClientId("1700000000dumptest");
    // Deletes any dump left over from an earlier run, because the file's content is compared
    // below.
    std::remove("1700000000dumptest-recv.bin");
    // Together these flags turn on the raw copies, the receive dump and the sent-message copies
    // checked below.
    conn->SetNotifyFlags(0x10 | 0x08 | 0x04 | 0x80);
    RtmpPeer peer;
    Accept();
    Handshake(peer);
    std::vector<uint8_t> wire = peer.Connect();
    Feed(wire);
    // A command to send stays the record's: its completion frees it, and this record has none.
    std::unique_ptr<MCommand> custom(RtmpPeer::NewCommand("onCustom", 0));
    // The connect replies go out first, then onCustom, then the type-18 message queued next.
    Event(*conn, NetConnCore::EV_COMMAND, reinterpret_cast<uintptr_t>(custom.get()), 0);
    PacketHeader h;
    h.chunkStreamId = 5;
    h.typeId = 18;
    NW::NWBuffer payload;
    payload.Write("meta", 4);
    // A return of 0 means the message was queued.
    EXPECT_EQ(conn->QueueMessage(h, payload), 0u);
    conn->Flush();
    // Raw copies: the handshake blocks and the chunk data, as received.
    EXPECT_EQ(owner.raw.size(), 1 + 2 * Handshake::kBlockSize + wire.size());
    EXPECT_EQ(std::vector<uint8_t>(owner.raw.end() - wire.size(), owner.raw.end()), wire);
    // Only command messages reach OnCommandSent and only the data message reaches OnDataSent. The
    // connect's control messages appear in neither list.
    EXPECT_EQ(owner.sentCommands, (std::vector<std::string>{"_result", "onCustom"}));
    EXPECT_EQ(owner.sentData, (std::vector<uint32_t>{18}));
    std::vector<PeerMessage> got = Replies(peer);
    // The four connect replies, onCustom and the data message.
    ASSERT_EQ(got.size(), 6u);  // the connect replies, the posted command, the data message
    EXPECT_EQ(got[4].name, "onCustom");
    EXPECT_EQ(got[5].header.typeId, 18u);
    // The dump holds the chunk data received.
    FILE* f = std::fopen("1700000000dumptest-recv.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> dumped(wire.size() + 10);
    dumped.resize(std::fread(dumped.data(), 1, dumped.size(), f));
    std::fclose(f);
    std::remove("1700000000dumptest-recv.bin");
    // The dump holds only the chunk data, not the handshake bytes.
    EXPECT_EQ(dumped, wire);
}

TEST_F(NetConnFixture, StatReportsTheRecordAndEveryStream) {
    struct Stats : INetConnStats {
        void GetTotals(uint64_t out[4]) override {
            out[0] = 1;
            out[1] = 2;
            out[2] = 3;
            // A value above 32 bits, so the check below shows the total is not cut short on the
            // way to the AMF number.
            out[3] = 5000000000ull;
        }
        std::string url, udata;
        void SetUrl(const char* u) override { url = u; }
        void SetTableValue(const char* k, const char* v) override { udata = std::string(k) + "=" + v; }
    } stats;
    conn->SetStats(&stats);
    Accept();
    RtmpPeer peer;
    Handshake(peer);
    // The application name goes to SetUrl, and each query pair goes to SetTableValue.
    Feed(peer.Connect("live?udata=abc"));
    EXPECT_EQ(stats.url, "live");
    EXPECT_EQ(stats.udata, "udata=abc");
    Feed(peer.Call("createStream", 2));
    struct Done : NetConnHandler {
        ::AMF::AMFVarPtr value;
        uint32_t result = 99;
        // m_callData[0] holds a heap-allocated AMFVarPtr to the result, which this handler has to
        // delete.
        void OnRequestDone(NetConnRequest* r, NetConnCore*) override {
            result = r->m_word;
            auto* holder = reinterpret_cast<::AMF::AMFVarPtr*>(r->m_callData[0]);
            value = *holder;
            delete holder;
        }
    } owner;
    conn->SetHandler(&owner);
    RPCStub stub;
    std::snprintf(stub.m_name, sizeof(stub.m_name), "stat");
    Event(*conn, NetConnCore::EV_REQUEST, reinterpret_cast<uintptr_t>(&stub));
    EXPECT_EQ(owner.result, 0u);
    ::AMF::AMF3Object* object = ::AMF::AsAMF3Object(owner.value);
    ASSERT_NE(object, nullptr);
    std::vector<std::string> names;
    for (auto* e = object->MembersBegin(); e; e = object->NextMember(e))
        names.push_back(::AMF::AsString(e->GetName()) ? ::AMF::AsString(e->GetName())->c_str() : "?");
    // The totals come first in a fixed order, then the streams array.
    EXPECT_EQ(names, (std::vector<std::string>{"totalBytesRecv", "totalBytesSent", "totalPacketsRecv",
                                               "totalPacketsSent", "streams"}));
    EXPECT_EQ(::AMF::AsNumber(object->GetMember("totalPacketsSent"))->GetDouble(), 5000000000.0);
    ::AMF::AMF3Array* streams = ::AMF::AsAMF3Array(object->GetMember("streams"));
    ASSERT_NE(streams, nullptr);
    // One dense entry, for the stream made by createStream.
    EXPECT_EQ(streams->DenseCount(), 1u);
}

TEST_F(NetConnFixture, QueuedMessagesLeaveInOneSendUpToTheGatherLimit) {
    RtmpPeer peer;
    Connected(peer);
    PacketHeader h;
    h.chunkStreamId = 5;
    h.typeId = 18;
    NW::NWBuffer small;
    small.Write(std::string(1400, 'd').data(), 1400);
    for (int i = 0; i < 100; ++i) {
        PacketHeader copy = h;
        ASSERT_EQ(conn->QueueMessage(copy, small), 0u);
    }
    // A notifier in the middle: what is before it is sent before it runs.
    int notified = 0;
    Notifier notifier;
    // m_data carries the counter's address. The callback adds one to it when the queue reaches the
    // notifier.
    notifier.Init(NetConnCore::ITEM_NOTIFY_CALL, 0, [](Notifier* n) { ++*reinterpret_cast<int*>(n->m_data); },
                  reinterpret_cast<uintptr_t>(&notified));
    conn->QueueNotifier(notifier);
    NW::NWBuffer big;
    std::vector<uint8_t> bigBytes(1000000);
    for (size_t i = 0; i < bigBytes.size(); ++i)
        bigBytes[i] = uint8_t(i * 7);
    // A 1,000,000-byte payload with varying bytes, so a piece that is misplaced or repeated would
    // show up in the compare.
    big.Write(bigBytes.data(), uint32_t(bigBytes.size()));
    PacketHeader bigHeader = h;
    ASSERT_EQ(conn->QueueMessage(bigHeader, big), 0u);
    sink.sends = 0;
    conn->Flush();
    EXPECT_EQ(notified, 1);
    // 100 small messages in one send; the large one in pieces no larger than the gather limit.
    const int bigSends = int((bigBytes.size() + 8000 + NetConnCore::kMaxGatherBytes - 1) / NetConnCore::kMaxGatherBytes);
    // All 100 small messages leave together in the one send before the large message.
    EXPECT_EQ(sink.sends, 1 + bigSends);
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[100].payload, bigBytes);
}

TEST_F(NetConnFixture, SharedPayloadsLeaveWholeAcrossGatherLimitsAndOutliveTheirPackets) {
    RtmpPeer peer;
    Connected(peer);
    MCtrlChunkSize size(4096);
    // The chunk size message is flushed first so it goes out at the old size. Only after that does
    // the send queue switch to 4096, the size the peer will now expect.
    ASSERT_TRUE(conn->SendCommand(size));
    conn->Flush();
    conn->GetSendQueue().SetChunkSize(4096);
    // The statistics count what went out, shared bytes included, with one record call per pump run
    // for the messages rather than one per message.
    struct Stats : INetConnStats {
        uint64_t bytes = 0, packets = 0;
        int packetCalls = 0;
        void AddBytesSent(uint64_t n) override { bytes += n; }
        void AddPacketsSent(uint64_t n) override {
            packets += n;
            ++packetCalls;
        }
        void GetTotals(uint64_t out[4]) override { out[0] = out[1] = out[2] = out[3] = 0; }
    } stats;
    conn->SetStats(&stats);
    const size_t before = sink.bytes.size();
    // The count of fixed buffer blocks before queuing, to show afterwards that sending held none
    // of them.
    const uint64_t blocksBefore = NW::NWBufferData::FixedAlloc().GetCount();
    // Live packets by reference, far more than one send takes, so sends end in the middle of shared runs;
    // each packet is gone as soon as it is queued, as a player's copy is once the hub moves on.
    std::vector<std::vector<uint8_t>> sent;
    int notified = 0;
    for (int i = 0; i < 40; ++i) {
        // Every fourth packet is 300 bytes of audio; the others are video of 10000 + 3001 * i
        // bytes, for example 127,039 bytes at i = 39.
        std::vector<uint8_t> bytes(i % 4 == 0 ? 300 : 10000 + 3001 * i);
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = uint8_t(k * 7 + i);
        auto packet = std::make_unique<NW::NWBuffer>();
        packet->Write(bytes.data(), uint32_t(bytes.size()));
        PacketHeader h;
        h.chunkStreamId = 6;
        h.typeId = i % 4 == 0 ? MSG_AUDIO : MSG_VIDEO;
        h.streamId = 1;
        h.timestamp = 40 * i;
        // true queues the payload by reference. The buffer's unique_ptr is destroyed at the end of
        // this iteration, so the queue has to keep the shared data alive until it is sent.
        ASSERT_EQ(conn->QueueMessage(h, *packet, true), 0u);
        sent.push_back(bytes);
        // After the 21st packet, a notifier that has to run once it is reached in the middle of a
        // long run of shared data.
        if (i == 20) {
            Notifier notifier;
            notifier.Init(NetConnCore::ITEM_NOTIFY_CALL, 0,
                          [](Notifier* n) { ++*reinterpret_cast<int*>(n->m_data); },
                          reinterpret_cast<uintptr_t>(&notified));
            conn->QueueNotifier(notifier);
        }
    }
    EXPECT_GT(conn->GetQueuedBytes(), 2 * NetConnCore::kMaxGatherBytes);
    sink.sends = 0;
    sink.largest = 0;
    conn->Flush();
    EXPECT_EQ(notified, 1);
    // At least five sends, and none larger than the gather limit, so sends end partway through
    // shared payloads.
    EXPECT_GE(sink.sends, 5);
    EXPECT_LE(sink.largest, NetConnCore::kMaxGatherBytes);
    EXPECT_EQ(conn->GetQueuedBytes(), 0u);
    EXPECT_EQ(stats.packets, 40u);
    // All 40 packets are counted in a single AddPacketsSent call, and the bytes counted match what
    // the sink got.
    EXPECT_EQ(stats.packetCalls, 1);
    EXPECT_EQ(stats.bytes, sink.bytes.size() - before);
    // Nothing sent still holds a block.
    EXPECT_LE(NW::NWBufferData::FixedAlloc().GetCount(), blocksBefore);
    std::vector<PeerMessage> got = Replies(peer);
    ASSERT_EQ(got.size(), 41u);  // the chunk size, then the packets
    for (size_t i = 0; i < sent.size(); ++i) {
        // Each packet arrives whole and in order, with its own timestamp of 40 * i.
        EXPECT_EQ(got[i + 1].header.timestamp, 40 * i) << i;
        EXPECT_TRUE(got[i + 1].payload == sent[i]) << i;
    }
    conn->SetStats(nullptr);
}

TEST_F(NetConnFixture, PeerThatNeverReadsIsClosedWhenItsQueueIsFull) {
    RtmpPeer peer;
    Connected(peer);
    conn->SetHandler(&recorder);
    // Stand in for a send that never completes: the pump is blocked, pings pile up.
    conn->SetBlockTime(NetConnCore::kSendDirection, 1000000, true);
    conn->SetNotifyFlags(0x40);
    std::vector<uint8_t> wire;
    MCtrlUserCtrl ping(CTRL_PING_REQUEST, 1);
    std::vector<uint8_t> one = peer.Encode(ping);
    // kMaxQueuedItems ping requests, each of which queues a reply that cannot go out. The queue
    // fills and the connection closes with reason 34.
    for (uint32_t i = 0; i < NetConnCore::kMaxQueuedItems; ++i)
        wire.insert(wire.end(), one.begin(), one.end());
    Feed(wire);
    ASSERT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.closes[0].reason, 34u);
}

TEST_F(NetConnFixture, BuiltInRepliesToBadArgumentsAndUnknownCommands) {
    RtmpPeer peer;
    Connected(peer);
    struct Case {
        const char* command;
        // An empty reply means no message is expected.
        const char* reply;  // "" for none
        const char* code;
    };
    const Case cases[] = {
        {"releaseStream", "_error", "NetStream.releaseStream.Failed"},
        {"FCPublish", "_error", "NetStream.FCPublish.Failed"},
        {"FCUnpublish", "_error", "NetStream.FCUnpublish.Failed"},
        {"noSuchCommand", "", ""},
        {"getStreamLength", "", ""},  // argument 3 is not a string
    };
    for (const Case& c : cases) {
        // Argument 3 is the number 5 where each of these commands takes a string.
        Feed(peer.Call(c.command, 11, ::AMF::NewAMFNumber(5)));
        std::vector<PeerMessage> got = Replies(peer);
        if (c.reply[0] == '\0') {
            EXPECT_TRUE(got.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.command;
        EXPECT_EQ(got[0].name, c.reply);
        EXPECT_EQ(got[0].transactionId, 11);
        EXPECT_EQ(got[0].InfoString("level"), "error");
        EXPECT_EQ(got[0].InfoString("code"), c.code);
    }
    // deleteStream removes the stream without a reply.
    Feed(peer.Call("createStream", 12));
    Replies(peer);
    ASSERT_EQ(conn->GetStreamCount(), 1u);
    // Deletes stream 1, the one just created.
    Feed(peer.Call("deleteStream", 13, ::AMF::NewAMFNumber(1)));
    EXPECT_TRUE(Replies(peer).empty());
    EXPECT_EQ(conn->GetStreamCount(), 0u);
}

TEST(NetConnName, SafeStreamNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    // "a..b" is safe because ".." is only unsafe as a whole path part. Unsafe are: the empty name,
    // parent parts after / or \, leading / or \, a drive prefix, and control characters such as
    // tab and 0x7f.
    const Case cases[] = {{"cam1", true},        {"mp4:a/b.mp4", true}, {"a..b", true},    {"", false},
                          {"..", false},         {"a/..", false},       {"/abs", false},   {"\\abs", false},
                          {"C:/x", false},       {"x\ty", false},       {"x\x7f", false},  {"dir\\..\\x", false}};
    for (const Case& c : cases)
        EXPECT_EQ(NetConn::IsSafeStreamName(c.name), c.safe) << c.name;
}

// ---- on a runtime, over loopback ----

extern char** environ;

namespace {

// A manager that deletes what it is given and lets the test wait for it.
struct RuntimeManager : INetConnManager {
    // The runtime's connections run on other threads, so the removal count is a Counter the test
    // thread can wait on.
    std::mutex lock;
    std::vector<std::string> commands;
    qvxtest::Counter removed;
    std::atomic<int> eofAsks{0};
    // Counts each ask. ClientThatGoesAwayMidHandshakeIsClosedOnce expects 6 asks when this returns
    // 5.
    uint32_t GetEofTimes() override {
        ++eofAsks;
        return 5;
    }
    // The manager owns the connection once removal is reported: it deletes it here and then wakes
    // the tests waiting on removed.
    void RemoveConnection(NetConnCore* conn) override {
        delete static_cast<NetConn*>(conn);
        removed.Add();
    }
};

struct RuntimeRecorder : NetConnHandler {
    std::mutex lock;
    std::vector<std::string> commands;
    std::vector<uint32_t> closeReasons;
    qvxtest::Counter closed;
    qvxtest::Counter commandCount;
    // Commands on stream 0 go to the built-in handler. The others, such as publish or play on a
    // created stream, are only recorded and deleted.
    void OnCommand(MCommand* c, NetConnCore* conn) override {
        {
            // Guarded because Saw reads the list from the test thread.
            std::lock_guard<std::mutex> g(lock);
            commands.push_back(c->GetName());
        }
        if (c->m_streamId == 0)
            static_cast<NetConn*>(conn)->HandleCommand(c);
        delete c;
        commandCount.Add();
    }
    // Only closes with value 0, those of the connection itself, are counted; stream closes are
    // ignored.
    void OnClose(uint32_t reason, uint32_t, uint32_t value, uint32_t, NetConnCore*) override {
        if (value != 0)
            return;
        {
            std::lock_guard<std::mutex> g(lock);
            closeReasons.push_back(reason);
        }
        closed.Add();
    }
    bool Saw(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(commands.begin(), commands.end(), name) != commands.end();
    }
};

class NetConnRuntime : public qvxtest::LoopbackRuntime {
protected:
    // Waits until every accepted connection has been removed and deleted before the runtime stops.
    void TearDown() override {
        EXPECT_TRUE(manager.removed.WaitFor(accepted.load()));
        LoopbackRuntime::TearDown();
    }

    // The handler and client id are set before PostStart and PostAccept, so no event comes before
    // they are in place. If Start fails, the connection is deleted and never counted as accepted.
    void OnAccepted(NW::NWSocket* socket) override {
        auto* conn = new NetConn;
        if (conn->Start(taskMgr, &manager, limiter, socket, 0) == 0) {
            // last lets a test post to the most recent connection from its own thread.
            last = conn;
            conn->SetClientId("1700000000runtime1");
            conn->SetHandler(&recorder);
            ++accepted;
            conn->PostStart();
            conn->PostAccept(true);
        } else {
            delete conn;
        }
    }

    int Connect() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A blocking client socket connected to the runtime's loopback port.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        return fd;
    }
    static void SendAll(int fd, const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            // Loops over partial sends. MSG_NOSIGNAL turns writing to a peer that has closed into
            // an error return instead of SIGPIPE.
            ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
    }
    // Reads until the peer has a message with that command name, or 10 seconds pass.
    static bool RecvUntil(int fd, RtmpPeer& peer, const std::string& name) {
        // Up to 100 polls of 100 ms each. Messages already received are checked first, and a
        // closed or failed socket ends the wait with false.
        for (int i = 0; i < 100; ++i) {
            for (const PeerMessage& m : peer.Received())
                if (m.name == name)
                    return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t got = recv(fd, buf, sizeof(buf), 0);
            if (got <= 0)
                return false;
            peer.Take(std::vector<uint8_t>(buf, buf + got));
        }
        return false;
    }

    std::atomic<NetConn*> last{nullptr};
    std::atomic<int> accepted{0};
    RuntimeManager manager;
    RuntimeRecorder recorder;
};

}  // namespace

TEST_F(NetConnRuntime, ScriptedClientConnectsCreatesAStreamAndCloses) {
    // The same session runs once plain and once encrypted, each on a new connection.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        RtmpPeer peer(encrypted);
        int fd = Connect();
        SendAll(fd, peer.Hello());
        std::vector<uint8_t> reply = RecvN(fd, 1 + 2 * Handshake::kBlockSize);
        ASSERT_EQ(reply.size(), 1 + 2 * Handshake::kBlockSize);
        std::vector<uint8_t> wire = peer.Answer(reply);
        // C2, connect and createStream go out in a single send.
        for (const auto& part : {peer.Connect(), peer.Call("createStream", 2)})
            wire.insert(wire.end(), part.begin(), part.end());
        SendAll(fd, wire);
        ASSERT_TRUE(RecvUntil(fd, peer, "_result"));
        SendAll(fd, peer.Call("close", 0));
        // The closed reply, then the server closes the connection.
        uint8_t buf[4096];
        ssize_t got;
        // Reads until the server closes the socket, so the Closed reply is caught even if it comes
        // with the close.
        while ((got = recv(fd, buf, sizeof(buf), 0)) > 0)
            peer.Take(std::vector<uint8_t>(buf, buf + got));
        close(fd);
        bool sawClosed = false;
        for (const PeerMessage& m : peer.Received())
            sawClosed |= m.InfoString("code") == "NetConnection.Connect.Closed";
        EXPECT_TRUE(sawClosed);
    }
    // Both sessions end with reason 0, one per connection.
    ASSERT_TRUE(recorder.closed.WaitFor(2));
    std::lock_guard<std::mutex> g(recorder.lock);
    EXPECT_EQ(recorder.closeReasons, (std::vector<uint32_t>{0, 0}));
}

TEST_F(NetConnRuntime, ClientThatGoesAwayMidHandshakeIsClosedOnce) {
    RtmpPeer peer;
    int fd = Connect();
    std::vector<uint8_t> hello = peer.Hello();
    // 100 bytes is part of C0 and C1 only, then the client goes away.
    hello.resize(100);
    SendAll(fd, hello);
    close(fd);
    ASSERT_TRUE(recorder.closed.WaitFor(1));
    ASSERT_TRUE(manager.removed.WaitFor(1));
    std::lock_guard<std::mutex> g(recorder.lock);
    ASSERT_EQ(recorder.closeReasons.size(), 1u);
    // Reason 14 is reported once, and only after GetEofTimes has been asked six times.
    EXPECT_EQ(recorder.closeReasons[0], 14u);  // end of file, after the tolerated retries
    EXPECT_EQ(manager.eofAsks.load(), 6);
}

TEST_F(NetConnRuntime, SendsWithinTheLimiterCreditStillDeliverALargeMessage) {
    const uint64_t total[2] = {4096, 4096}, perObject[2] = {1024, 1024};  // KB/s
    // Total and per-connection limits in KB/s, for both directions, with a per-connection limit of
    // 1024.
    limiter->Configure(true, 0, total, perObject);
    RtmpPeer peer;
    int fd = Connect();
    SendAll(fd, peer.Hello());
    std::vector<uint8_t> reply = RecvN(fd, 1 + 2 * Handshake::kBlockSize);
    ASSERT_EQ(reply.size(), 1 + 2 * Handshake::kBlockSize);
    std::vector<uint8_t> wire = peer.Answer(reply);
    std::vector<uint8_t> connect = peer.Connect();
    wire.insert(wire.end(), connect.begin(), connect.end());
    SendAll(fd, wire);
    ASSERT_TRUE(RecvUntil(fd, peer, "_result"));
    MCommand* big = RtmpPeer::NewCommand("bigOne", 0);
    big->AddArgument(::AMF::NewAMFString(std::string(600000, 'z').c_str()));
    // Posts a command of more than 600,000 bytes from the test thread. At the limiter's rate it
    // takes several sends to get through.
    last.load()->PostCommand(big, false);
    bool arrived = false;
    // Up to five 10-second waits, so slow sends within the credit still count as delivered.
    for (int i = 0; i < 5 && !arrived; ++i)
        arrived = RecvUntil(fd, peer, "bigOne");
    EXPECT_TRUE(arrived);
    close(fd);
    ASSERT_TRUE(recorder.closed.WaitFor(1));
}

namespace {

// True when the tool exists and may be run.
bool Executable(const char* path) { return access(path, X_OK) == 0; }

using qvxtest::PeerProcess;

}  // namespace

TEST_F(NetConnRuntime, RealClientsGetThroughHandshakeAndConnect) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* until;  // the command that shows the connect was understood
    };
    const std::string base = "127.0.0.1:" + std::to_string(port);
    const Case cases[] = {
        {"/usr/bin/rtmpdump", {"/usr/bin/rtmpdump", "-r", "rtmp://" + base + "/vod/clip", "-o", "/dev/null", "-m", "20"}, "play"},
        {"/usr/bin/rtmpdump", {"/usr/bin/rtmpdump", "-r", "rtmpe://" + base + "/vod/clip", "-o", "/dev/null", "-m", "20"}, "play"},
        {"/usr/bin/ffmpeg",
         {"/usr/bin/ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "20", "-c:v",
          "flv1", "-f", "flv", "rtmp://" + base + "/live/cam1"},
         "publish"},
    };
    // If any of the external client tools is missing, the whole test is skipped.
    for (const Case& c : cases)
        if (!Executable(c.tool))
            GTEST_SKIP() << c.tool << " is needed";
    int expectedCloses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args.back());
        PeerProcess peer;
        ASSERT_TRUE(peer.Start(c.args));
        bool seen = false;
        // Polls every 50 ms, up to 200 times (10 seconds), for the command that shows the client
        // understood the connect.
        for (int i = 0; i < 200 && !seen; ++i) {
            seen = recorder.Saw(c.until);
            if (!seen)
                usleep(50000);
        }
        EXPECT_TRUE(seen);
        EXPECT_TRUE(recorder.Saw("connect"));
        EXPECT_TRUE(recorder.Saw("createStream"));
        // Stopping the client has to close its connection. The count of closes grows by one per
        // case.
        peer.Stop();
        ++expectedCloses;
        ASSERT_TRUE(recorder.closed.WaitFor(expectedCloses));
        std::lock_guard<std::mutex> g(recorder.lock);
        // Cleared so the next case cannot pass on commands seen in an earlier one.
        recorder.commands.clear();
    }
}
