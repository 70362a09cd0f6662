#include "NW/NWSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <vector>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NW/NWResult.h"
#include "NW/NWTask.h"
#include "support/TaskTestUtil.h"

using namespace NW;
using namespace std::chrono_literals;

namespace {

// Collects the events that sockets deliver to the test's task.
using Collector = qvxtest::EventCollector;

class NWSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        taskMgr = new NWTaskMgr;
        ASSERT_EQ(taskMgr->Start(2, 0, 0), 0u);
        task = new NWTask;
        ASSERT_EQ(task->Create(taskMgr, 0), 0u);
        sockMgr = new NWSocketMgr;
        ASSERT_EQ(sockMgr->Init(0), 0u);
    }
    void TearDown() override
    {
        NWSocketMgr::Destroy(&sockMgr);
        NWTask::Detach(&task);
        NWTaskMgr::Destroy(&taskMgr);
    }

    NWSocket* Listen(uint16_t* port)
    {
        NWSocket* s = nullptr;
        EXPECT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_TCP, &s), 0u);
        NWSockAddr a;
        uint8_t lo[4] = {127, 0, 0, 1};
        nw_sockaddr_fromin(&a, lo, 0);
        EXPECT_EQ(s->Bind(&a, 1), 0u);
        EXPECT_EQ(s->Listen(0), 0u);
        NWSockAddr bound;
        EXPECT_EQ(s->GetSockName(&bound), 0u);
        *port = nw_sockaddr_getport(&bound);
        return s;
    }

    static int PlainConnect(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        return fd;
    }

    // A listening socket, an accepted connection on it, and the plain peer.
    void AcceptOne(NWSocket** listener, NWSocket** conn, int* peer)
    {
        uint16_t port;
        *listener = Listen(&port);
        ASSERT_EQ((*listener)->Accept(task, &Collector::Action, &got), 0u);
        *peer = PlainConnect(port);
        NWTaskEvent* ev = got.Wait();
        ASSERT_NE(ev, nullptr);
        ASSERT_EQ(ev->type, static_cast<uint32_t>(NW_SOCKEVENT_ACCEPT));
        auto* ic = static_cast<NWSockICEvent*>(ev);
        EXPECT_EQ(ic->result, 0u);
        EXPECT_EQ(ic->sender, *listener);
        ASSERT_NE(ic->socket, nullptr);
        EXPECT_EQ(nw_sockaddr_pf(&ic->addr), NW_AF_INET);
        *conn = ic->socket;
        ic->Free();
    }

    NWSockEvent* RecvEvent()
    {
        auto* ev = new NWSockEvent(nullptr, NW_SOCKEVENT_RECV, &Collector::Action, &got);
        ev->attributes |= NWTaskEvent::kEmbedded;
        owned.emplace_back(ev);
        return ev;
    }

    NWTaskMgr* taskMgr = nullptr;
    NWTask* task = nullptr;
    NWSocketMgr* sockMgr = nullptr;
    Collector got;
    std::vector<std::unique_ptr<NWSockEvent>> owned;
};

}  // namespace

TEST_F(NWSocketTest, AcceptThenPeerCloseGivesEndOfFile)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    NWSockEvent* r = RecvEvent();
    uint8_t buf[16];
    ASSERT_EQ(c->Recv(buf, sizeof(buf), 1, task, r), 0u);
    close(peer);
    ASSERT_EQ(got.Wait(), r);
    EXPECT_EQ(r->result, static_cast<uint32_t>(NW_R_EOF));
    EXPECT_EQ(r->sender, c);
    // A receive asked again after the end (connections retry it) ends the same way, region or buffer.
    NWSockEvent* again = RecvEvent();
    ASSERT_EQ(c->Recv(buf, sizeof(buf), 1, task, again), 0u);
    ASSERT_EQ(got.Wait(), again);
    EXPECT_EQ(again->result, static_cast<uint32_t>(NW_R_EOF));
    NWBuffer into;
    NWSockEvent* third = RecvEvent();
    ASSERT_EQ(c->RecvBuffer(&into, 1, task, third), 0u);
    ASSERT_EQ(got.Wait(), third);
    EXPECT_EQ(third->result, static_cast<uint32_t>(NW_R_EOF));
    EXPECT_EQ(into.GetSize(), 0u);
    // The connection's own address, asked twice, is the listener's.
    NWSockAddr local1, local2, listening;
    ASSERT_EQ(c->GetSockName(&local1), 0u);
    ASSERT_EQ(c->GetSockName(&local2), 0u);
    ASSERT_EQ(l->GetSockName(&listening), 0u);
    EXPECT_EQ(nw_sockaddr_getport(&local1), nw_sockaddr_getport(&listening));
    EXPECT_EQ(nw_sockaddr_getport(&local2), nw_sockaddr_getport(&listening));
    NWSocket::Detach(&c);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, QueuedReceivesTakeHeldBytesInOrder)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    NWSockEvent* r[3] = {RecvEvent(), RecvEvent(), RecvEvent()};
    NWBuffer bufs[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c->RecvBuffer(&bufs[i], 1, task, r[i]), 0u);
    char data[100];
    memset(data, 'x', sizeof(data));
    ASSERT_EQ(write(peer, data, sizeof(data)), 100);
    ASSERT_EQ(got.Wait(), r[0]);
    EXPECT_EQ(r[0]->result, 0u);
    EXPECT_EQ(r[0]->n, 100u);  // the first request takes everything held
    EXPECT_EQ(bufs[0].GetSize(), 100u);
    EXPECT_TRUE(got.NothingWithin(50ms));
    ASSERT_EQ(write(peer, "yz", 2), 2);
    ASSERT_EQ(got.Wait(), r[1]);
    EXPECT_EQ(bufs[1].GetSize(), 2u);

    // A region request waits for its minimum, collecting several arrivals.
    uint8_t region[10];
    NWSockEvent* rr = RecvEvent();
    c->Cancel(task, NW_SOCK_CANCEL_RECV);
    ASSERT_EQ(got.Wait(), r[2]);
    EXPECT_EQ(r[2]->result, static_cast<uint32_t>(NW_R_CANCELED));
    ASSERT_EQ(c->Recv(region, sizeof(region), 0, task, rr), 0u);
    ASSERT_EQ(write(peer, "01234", 5), 5);
    EXPECT_TRUE(got.NothingWithin(50ms));
    ASSERT_EQ(write(peer, "56789abc", 8), 8);
    ASSERT_EQ(got.Wait(), rr);
    EXPECT_EQ(rr->n, 10u);
    EXPECT_EQ(memcmp(region, "0123456789", 10), 0);
    // The rest stays held for the next request.
    ASSERT_EQ(c->Recv(region, sizeof(region), 1, task, rr), 0u);
    ASSERT_EQ(got.Wait(), rr);
    EXPECT_EQ(rr->n, 3u);
    EXPECT_EQ(memcmp(region, "abc", 3), 0);
    close(peer);
    NWSocket::Detach(&c);
    NWSocket::Detach(&l);
}

// A stream socket lends no memory of its own: bytes go straight into the request's buffer, which holds
// only blocks with data. A busy sender gets more room per read (more than one block), and a quiet one
// small reads again.
TEST_F(NWSocketTest, BufferReceivesHoldOnlyWhatArrivedAndGrowForABusySender)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    NWSockEvent* r = RecvEvent();
    auto blocksFor = [](uint32_t n) { return (n + NWBuffer::kBlockSize - 1) / NWBuffer::kBlockSize; };
    {
        NWBuffer b;
        ASSERT_EQ(c->RecvBuffer(&b, 1, task, r), 0u);
        char data[100];
        memset(data, 'x', sizeof(data));
        ASSERT_EQ(write(peer, data, sizeof(data)), 100);
        ASSERT_EQ(got.Wait(), r);
        EXPECT_EQ(r->n, 100u);
        EXPECT_EQ(b.GetBlockCount(), 1u);
        EXPECT_EQ(b.GetCapacity(), NWBuffer::kBlockSize);
    }
    constexpr size_t kBurst = 4 << 20;
    std::thread sender([peer] {
        std::vector<char> big(kBurst, 'y');
        size_t done = 0;
        while (done < big.size()) {
            ssize_t n = write(peer, big.data() + done, big.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    });
    size_t total = 0;
    uint32_t largest = 0;
    while (total < kBurst) {
        NWBuffer b;
        ASSERT_EQ(c->RecvBuffer(&b, 1, task, r), 0u);
        ASSERT_EQ(got.Wait(), r);
        ASSERT_EQ(r->result, 0u);
        EXPECT_EQ(b.GetSize(), r->n);
        EXPECT_EQ(b.GetBlockCount(), blocksFor(r->n)) << "room offered and not filled is given back";
        largest = std::max(largest, r->n);
        total += r->n;
    }
    sender.join();
    EXPECT_EQ(total, kBurst);
    EXPECT_GT(largest, NWBuffer::kBlockSize) << "a busy sender is read more than a block at a time";
    for (int i = 0; i < 4; ++i) {
        NWBuffer b;
        ASSERT_EQ(c->RecvBuffer(&b, 1, task, r), 0u);
        ASSERT_EQ(write(peer, "quiet", 5), 5);
        ASSERT_EQ(got.Wait(), r);
        EXPECT_EQ(r->n, 5u);
        EXPECT_EQ(b.GetBlockCount(), 1u);
    }
    close(peer);
    NWSocket::Detach(&c);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, GatheredSendsArriveWholeAndInOrder)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    // 64 KB is eight blocks; 200 KB needs several operations for one request, and the
    // sends are started back to back, so the second must not slip in between the pieces of the first.
    const uint32_t sizes[] = {65536u, 200000u, 70000u};
    NWBuffer out[3];
    NWSockEvent* sends[3];
    std::vector<uint8_t> expected;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> data(sizes[k]);
        for (uint32_t i = 0; i < sizes[k]; ++i)
            data[i] = static_cast<uint8_t>(i * 31 + k * 7 + 1);
        out[k].Write(data.data(), sizes[k]);
        out[k].Skip(1000);  // a send goes from the start of the buffer, whatever was read
        expected.insert(expected.end(), data.begin(), data.end());
        sends[k] = new NWSockEvent(nullptr, NW_SOCKEVENT_SEND, &Collector::Action, &got);
        sends[k]->attributes |= NWTaskEvent::kEmbedded;
        owned.emplace_back(sends[k]);
    }
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(c->Send(&out[k], task, nullptr, nullptr, sends[k]), 0u);
    std::vector<uint8_t> in;
    uint8_t buf[65536];
    while (in.size() < expected.size()) {
        ssize_t n = read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        in.insert(in.end(), buf, buf + n);
    }
    EXPECT_TRUE(in == expected);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(got.Wait(), sends[k]);
        EXPECT_EQ(sends[k]->result, 0u);
        EXPECT_EQ(sends[k]->n, sizes[k]);
        EXPECT_EQ(sends[k]->total, sizes[k]);
    }
    close(peer);
    NWSocket::Detach(&c);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, GatheredSlicesArriveWholeThroughPartialWritesAfterTheirBufferIsGone)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    // Far more than the socket takes at once, so the send goes out in partial writes that resume in the
    // middle of runs; chunk-like headers between 4 KB slices, more runs than one gather holds.
    const uint32_t payloadSize = 4u << 20;
    std::vector<uint8_t> source(payloadSize);
    for (uint32_t i = 0; i < payloadSize; ++i)
        source[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    auto* payload = new NWBuffer;
    payload->Write(source.data(), payloadSize);
    NWBuffer headers;
    NWSliceList slices;
    std::vector<uint8_t> expected;
    for (uint32_t at = 0, k = 0; at < payloadSize; at += 4096, ++k) {
        const uint8_t head[3] = {0xC6, uint8_t(k), uint8_t(k >> 8)};
        headers.Write(head, 1 + k % 3);
        expected.insert(expected.end(), head, head + 1 + k % 3);
        payload->ShareTo(slices, headers.GetSize(), at, 4096);
        expected.insert(expected.end(), source.begin() + at, source.begin() + at + 4096);
    }
    delete payload;  // the packet goes; the send keeps what it names
    NWSockEvent* send = RecvEvent();
    send->type = NW_SOCKEVENT_SEND;
    ASSERT_EQ(c->SendGathered(&headers, &slices, task, send), 0u);
    std::vector<uint8_t> in;
    uint8_t buf[65536];
    while (in.size() < expected.size()) {
        ssize_t n = read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        in.insert(in.end(), buf, buf + n);
    }
    EXPECT_EQ(in.size(), expected.size());
    EXPECT_TRUE(in == expected);
    ASSERT_EQ(got.Wait(), send);
    EXPECT_EQ(send->result, 0u);
    EXPECT_EQ(send->n, expected.size());
    EXPECT_EQ(send->total, expected.size());
    slices.Clear();

    // A connection that closes with such a send in flight: the send completes once, and only then are
    // the slices let go (the sanitizer build checks nothing touches them afterwards).
    payload = new NWBuffer;
    for (int k = 0; k < 4; ++k)  // more than the loopback's buffers hold for a peer that does not read
        payload->Write(source.data(), payloadSize);
    headers.Reset(0);
    for (uint32_t at = 0; at < 4 * payloadSize; at += 4096) {
        headers.Write("\xC6", 1);
        payload->ShareTo(slices, headers.GetSize(), at, 4096);
    }
    delete payload;
    NWSockEvent* stuck = RecvEvent();
    stuck->type = NW_SOCKEVENT_SEND;
    ASSERT_EQ(c->SendGathered(&headers, &slices, task, stuck), 0u);
    NWSocket::Detach(&c);
    ASSERT_EQ(got.Wait(), stuck);
    EXPECT_NE(stuck->result, 0u);
    EXPECT_LT(stuck->n, stuck->total);
    slices.Clear();
    close(peer);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, ConnectToClosedPortFailsPromptlyWith12)
{
    uint16_t port;
    NWSocket* l = Listen(&port);
    NWSocket::Detach(&l);
    NWSocket* s = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_TCP, &s), 0u);
    NWSockAddr to;
    uint8_t lo[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&to, lo, port);
    ASSERT_EQ(s->Connect(&to, task, &Collector::Action, &got), 0u);
    NWTaskEvent* ev = got.Wait(5000ms);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->type, static_cast<uint32_t>(NW_SOCKEVENT_CONNECT));
    EXPECT_EQ(static_cast<NWSockOCEvent*>(ev)->result, static_cast<uint32_t>(NW_R_CONNREFUSED));
    ev->Free();
    NWSocket::Detach(&s);
}

TEST_F(NWSocketTest, ConnectAndAcceptMeet)
{
    uint16_t port;
    NWSocket* l = Listen(&port);
    ASSERT_EQ(l->Accept(task, &Collector::Action, &got), 0u);
    NWSocket* s = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_TCP, &s), 0u);
    NWSockAddr to;
    uint8_t lo[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&to, lo, port);
    ASSERT_EQ(s->Connect(&to, task, &Collector::Action, &got), 0u);
    NWSocket* accepted = nullptr;
    for (int i = 0; i < 2; ++i) {
        NWTaskEvent* ev = got.Wait();
        ASSERT_NE(ev, nullptr);
        if (ev->type == NW_SOCKEVENT_ACCEPT) {
            accepted = static_cast<NWSockICEvent*>(ev)->socket;
            EXPECT_EQ(static_cast<NWSockICEvent*>(ev)->result, 0u);
        } else {
            EXPECT_EQ(static_cast<NWSockOCEvent*>(ev)->result, 0u);
        }
        ev->Free();
    }
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(s->GetFlags() & NW_SOCKF_CONNECTED);
    NWSockAddr peer;
    EXPECT_EQ(s->GetPeerName(&peer), 0u);
    EXPECT_EQ(nw_sockaddr_getport(&peer), port);
    NWSocket::Detach(&accepted);
    NWSocket::Detach(&s);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, CancelledAcceptCompletesOnceWith20AndFreesItsSocket)
{
    uint16_t port;
    NWSocket* l = Listen(&port);
    ASSERT_EQ(l->Accept(task, &Collector::Action, &got), 0u);
    EXPECT_EQ(sockMgr->GetLiveCount(), 1u);
    l->Cancel(nullptr, NW_SOCK_CANCEL_ACCEPT);
    NWTaskEvent* ev = got.Wait();
    ASSERT_NE(ev, nullptr);
    auto* ic = static_cast<NWSockICEvent*>(ev);
    EXPECT_EQ(ic->result, static_cast<uint32_t>(NW_R_CANCELED));
    EXPECT_EQ(ic->socket, nullptr);
    ev->Free();
    // A second cancel and a late connection bring nothing more.
    l->Cancel(nullptr, NW_SOCK_CANCEL_ALL);
    int fd = PlainConnect(port);
    EXPECT_TRUE(got.NothingWithin(100ms));
    close(fd);
    EXPECT_EQ(sockMgr->GetLiveCount(), 1u);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, LastDetachWithRequestsPendingCompletesThemAndFreesTheSocket)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    NWSockEvent* r = RecvEvent();
    uint8_t buf[16];
    ASSERT_EQ(c->Recv(buf, sizeof(buf), 1, task, r), 0u);
    ASSERT_EQ(l->Accept(task, &Collector::Action, &got), 0u);
    NWSocket::Detach(&c);
    NWSocket::Detach(&l);
    bool sawRecv = false, sawAccept = false;
    for (int i = 0; i < 2; ++i) {
        NWTaskEvent* ev = got.Wait();
        ASSERT_NE(ev, nullptr);
        if (ev == r) {
            sawRecv = true;
            EXPECT_EQ(r->result, static_cast<uint32_t>(NW_R_CANCELED));
        } else {
            sawAccept = true;
            EXPECT_EQ(static_cast<NWSockICEvent*>(ev)->socket, nullptr);
            ev->Free();
        }
    }
    EXPECT_TRUE(sawRecv && sawAccept);
    close(peer);
    for (int i = 0; i < 200 && sockMgr->GetLiveCount() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sockMgr->GetLiveCount(), 0u);
}

// A send stuck behind a peer that does not read, and one queued after it: cancelling sends completes
// each once with 20, and nothing of the queued one reaches the wire.
TEST_F(NWSocketTest, CancelledSendsCompleteOnceAndTheQueuedOneSendsNothing)
{
    NWSocket *l, *c;
    int peer;
    AcceptOne(&l, &c, &peer);
    std::vector<uint8_t> big(16u << 20, 'a');
    NWBuffer first, second;
    first.Write(big.data(), static_cast<uint32_t>(big.size()));
    second.Write(reinterpret_cast<const uint8_t*>("second"), 6);
    NWSockEvent* s1 = RecvEvent();
    NWSockEvent* s2 = RecvEvent();
    s1->type = s2->type = NW_SOCKEVENT_SEND;
    ASSERT_EQ(c->Send(&first, task, nullptr, nullptr, s1), 0u);
    ASSERT_EQ(c->Send(&second, task, nullptr, nullptr, s2), 0u);
    EXPECT_TRUE(got.NothingWithin(50ms));
    c->Cancel(task, NW_SOCK_CANCEL_SEND);
    NWTaskEvent* a = got.Wait();
    NWTaskEvent* b = got.Wait();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE((a == s1 && b == s2) || (a == s2 && b == s1));
    EXPECT_EQ(s1->result, static_cast<uint32_t>(NW_R_CANCELED));
    EXPECT_EQ(s2->result, static_cast<uint32_t>(NW_R_CANCELED));
    EXPECT_LT(s1->n, s1->total);
    EXPECT_EQ(s2->n, 0u);
    EXPECT_TRUE(got.NothingWithin(50ms));
    NWSocket::Detach(&c);
    // The peer gets exactly what the first send reported, all of it from the first buffer.
    size_t received = 0;
    bool onlyFirst = true;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(peer, buf, sizeof(buf))) > 0;) {
        for (ssize_t i = 0; i < n; ++i)
            onlyFirst = onlyFirst && buf[i] == 'a';
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, s1->n);
    EXPECT_TRUE(onlyFirst);
    close(peer);
    NWSocket::Detach(&l);
}

TEST_F(NWSocketTest, RefusedArguments)
{
    NWSocket* s = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_TCP, &s), 0u);
    NWSockAddr mc;
    uint8_t group[4] = {224, 0, 0, 1};
    nw_sockaddr_fromin(&mc, group, 5000);
    EXPECT_EQ(s->Connect(&mc, task, &Collector::Action, &got), static_cast<uint32_t>(NW_R_MULTICAST));
    NWSockAddr v6;
    nw_sockaddr_any(&v6, NW_AF_INET6);
    EXPECT_EQ(s->Bind(&v6, 0), static_cast<uint32_t>(NW_R_FAMILYMISMATCH));
    NWSockAddr a;
    EXPECT_EQ(s->GetPeerName(&a), static_cast<uint32_t>(NW_R_NOTCONNECTED));
    EXPECT_EQ(s->GetSockName(&a), static_cast<uint32_t>(NW_R_NOTBOUND));

    // A port in use is reported as such.
    uint16_t port;
    NWSocket* l = Listen(&port);
    NWSockAddr same;
    uint8_t lo[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&same, lo, port);
    EXPECT_EQ(s->Bind(&same, 0), static_cast<uint32_t>(NW_R_ADDRINUSE));
    NWSocket::Detach(&l);
    NWSocket::Detach(&s);

    NWSocketMgr other;
    EXPECT_EQ(other.Init(1), static_cast<uint32_t>(NW_R_NOTIMPLEMENTED));
}

TEST_F(NWSocketTest, DatagramsCarryTheirSource)
{
    NWSocket *a = nullptr, *b = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_UDP, &a), 0u);
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_UDP, &b), 0u);
    NWSockAddr lo;
    uint8_t l4[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&lo, l4, 0);
    ASSERT_EQ(a->Bind(&lo, 0), 0u);
    ASSERT_EQ(b->Bind(&lo, 0), 0u);
    NWSockAddr aa, ba;
    ASSERT_EQ(a->GetSockName(&aa), 0u);
    ASSERT_EQ(b->GetSockName(&ba), 0u);
    NWSockEvent* r = RecvEvent();
    uint8_t buf[4];
    ASSERT_EQ(b->Recv(buf, sizeof(buf), 0, task, r), 0u);
    NWBuffer out;
    out.Write("datagram", 8);
    auto* s = new NWSockEvent(nullptr, NW_SOCKEVENT_SEND, &Collector::Action, &got);
    s->attributes |= NWTaskEvent::kEmbedded;
    owned.emplace_back(s);
    ASSERT_EQ(a->Send(&out, task, &ba, nullptr, s), 0u);
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(got.Wait(), nullptr);
    EXPECT_EQ(s->result, 0u);
    EXPECT_EQ(r->result, 0u);
    EXPECT_EQ(r->n, 4u);  // the rest of the datagram does not fit and is dropped
    EXPECT_EQ(memcmp(buf, "data", 4), 0);
    EXPECT_EQ(nw_sockaddr_getport(&r->addr), nw_sockaddr_getport(&aa));
    NWSocket::Detach(&a);
    NWSocket::Detach(&b);
}

// Results of failed sends and receives, and which of them leave a request queued on a socket that is
// not connected.
TEST(NWSocketErrors, IoErrorTable)
{
    struct Case {
        uint32_t code;
        uint32_t result;
        bool soft;  // when not connected
    } cases[] = {
        {0, NW_R_SUCCESS, false},
        {64, NW_R_NETDOWN, false},
        {995, NW_R_CONNRESET, false},
        {1235, NW_R_CONNRESET, false},
        {1236, NW_R_CONNRESET, false},
        {10039, NW_R_BADADDRESSFORM, false},
        {10047, NW_R_FAMILYNOSUPPORT, false},
        {10049, NW_R_ADDRNOTAVAIL, false},
        {10055, NW_R_NORESOURCES, false},
        {10024, NW_R_IOERROR, false},
        {10060, NW_R_IOERROR, false},
        {10035, NW_R_IOERROR, false},
        {12345, NW_R_IOERROR, false},
        {1231, NW_R_NETUNREACH, true},
        {10051, NW_R_NETUNREACH, true},
        {1232, NW_R_HOSTUNREACH, true},
        {1234, NW_R_HOSTUNREACH, true},
        {10065, NW_R_HOSTUNREACH, true},
        {10013, NW_R_NOPERM, true},
        {10050, NW_R_NETDOWN, true},
        {10052, NW_R_CONNRESET, true},
        {10053, NW_R_CONNRESET, true},
        {10054, NW_R_CONNRESET, true},
        {10101, NW_R_CONNRESET, true},
        {10057, NW_R_NOTCONNECTED, true},
        {10061, NW_R_CONNREFUSED, true},
        {10064, NW_R_HOSTDOWN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(nw_sock_map_io_error(c.code), c.result);
        EXPECT_EQ(nw_sock_is_soft_error(c.code, false), c.soft);
        EXPECT_FALSE(nw_sock_is_soft_error(c.code, true));  // every error is hard on a connected socket
    }
}

namespace {

NWSockAddr Loopback(uint16_t port)
{
    NWSockAddr a;
    uint8_t lo[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&a, lo, port);
    return a;
}

uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

}  // namespace

// A datagram to a port nobody listens on comes back as an ICMP port unreachable, which the system
// reports on the next receive. That is no reason to give up on the receive: it stays queued and takes
// the next datagram that does come.
TEST_F(NWSocketTest, PortUnreachableLeavesTheDatagramReceiveQueued)
{
    uint16_t closedPort = FreeUdpPort();
    NWSocket* a = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_UDP, &a), 0u);
    NWSockAddr lo = Loopback(0);
    ASSERT_EQ(a->Bind(&lo, 0), 0u);
    NWSockAddr aa;
    ASSERT_EQ(a->GetSockName(&aa), 0u);
    // Connected, so the system reports the ICMP error to this socket at all.
    NWSockAddr peer = Loopback(closedPort);
    ASSERT_EQ(a->Connect(&peer, task, &Collector::Action, &got), 0u);
    NWTaskEvent* connected = got.Wait();
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(static_cast<NWSockOCEvent*>(connected)->result, 0u);
    connected->Free();

    NWSockEvent* r = RecvEvent();
    uint8_t buf[16] = {};
    ASSERT_EQ(a->Recv(buf, sizeof(buf), 0, task, r), 0u);
    for (int i = 0; i < 3; ++i) {
        NWBuffer probe;
        probe.Write("x", 1);
        auto* s = new NWSockEvent(nullptr, NW_SOCKEVENT_SEND, &Collector::Action, &got);
        s->attributes |= NWTaskEvent::kEmbedded;
        owned.emplace_back(s);
        ASSERT_EQ(a->Send(&probe, task, nullptr, nullptr, s), 0u);
        NWTaskEvent* done = got.Wait();
        ASSERT_EQ(done, s);  // only the send completes, never the receive
        std::this_thread::sleep_for(20ms);  // not an event: time for the ICMP error to come back
    }
    EXPECT_TRUE(got.NothingWithin(50ms));  // the receive is still pending

    // Now the port answers: the same receive takes its datagram.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(closedPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    sin.sin_port = htons(nw_sockaddr_getport(&aa));
    ASSERT_EQ(sendto(fd, "late", 4, 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 4);
    NWTaskEvent* done = got.Wait();
    ASSERT_EQ(done, r);
    EXPECT_EQ(r->result, 0u);
    EXPECT_EQ(r->n, 4u);
    EXPECT_EQ(memcmp(buf, "late", 4), 0);
    close(fd);
    NWSocket::Detach(&a);
}

// Refusals in a row are forgiven twenty times; the twenty-first fails the queued receive with 34.
TEST_F(NWSocketTest, TheTwentyFirstRefusalInARowFailsTheDatagramReceive)
{
    uint16_t closedPort = FreeUdpPort();
    NWSocket* a = nullptr;
    ASSERT_EQ(NWSocket::Create(sockMgr, NW_AF_INET, NW_SOCK_UDP, &a), 0u);
    NWSockAddr lo = Loopback(0);
    ASSERT_EQ(a->Bind(&lo, 0), 0u);
    NWSockAddr peer = Loopback(closedPort);
    ASSERT_EQ(a->Connect(&peer, task, &Collector::Action, &got), 0u);
    NWTaskEvent* connected = got.Wait();
    ASSERT_NE(connected, nullptr);
    connected->Free();
    NWSockEvent* r = RecvEvent();
    uint8_t buf[16] = {};
    ASSERT_EQ(a->Recv(buf, sizeof(buf), 0, task, r), 0u);
    // One datagram at a time, so each refusal reaches the receive as an error of its own.
    int sent = 0;
    NWTaskEvent* failed = nullptr;
    while (sent < 30 && !failed) {
        NWBuffer probe;
        probe.Write("x", 1);
        auto* s = new NWSockEvent(nullptr, NW_SOCKEVENT_SEND, &Collector::Action, &got);
        s->attributes |= NWTaskEvent::kEmbedded;
        owned.emplace_back(s);
        ASSERT_EQ(a->Send(&probe, task, nullptr, nullptr, s), 0u);
        ++sent;
        for (NWTaskEvent* ev; (ev = got.Wait(30ms)) != nullptr;) {
            if (ev == r)
                failed = ev;
        }
    }
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(r->result, NW_R_UNEXPECTED);
    EXPECT_GE(sent, 21);
    NWSocket::Detach(&a);
}
