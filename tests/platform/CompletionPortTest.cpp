#include "platform/CompletionPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Inbox.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// Workers dequeue completions and hand them to the test thread.
class Pump {
public:
    explicit Pump(bool sockets, int workers = 2) : port(sockets)
    {
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([this] {
                while (IoOp* op = port.Dequeue())
                    done.Push(op);
            });
    }
    ~Pump()
    {
        for (size_t i = 0; i < threads.size(); ++i)
            port.PostEmpty();
        for (auto& t : threads)
            t.join();
    }
    IoOp* Wait(std::chrono::milliseconds limit = 5000ms) { return done.Wait(limit); }
    bool NothingWithin(std::chrono::milliseconds d) { return done.NothingWithin(d); }

    CompletionPort port;
    std::vector<std::thread> threads;
    qvxtest::Inbox<IoOp*> done;
};

struct Addr4 {
    sockaddr_in sin{};
    Addr4(uint16_t port = 0)
    {
        sin.sin_family = kFamilyInet;  // record layout: the Windows family number
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    uint16_t Port() const { return ntohs(sin.sin_port); }
};

IoHandle* Listener(CompletionPort& port, uint16_t* boundPort, int backlog = 0)
{
    uint32_t err = 0;
    IoHandle* l = port.OpenSocket(kFamilyInet, false, &err);
    EXPECT_NE(l, nullptr);
    Addr4 a;
    EXPECT_EQ(l->Bind(&a.sin, sizeof(a.sin), true), 0u);
    EXPECT_EQ(l->Listen(backlog), 0u);
    uint32_t len = sizeof(a.sin);
    EXPECT_EQ(l->GetSockName(&a.sin, &len), 0u);
    *boundPort = a.Port();
    return l;
}

// Opens the sockets and starts a connect of each to the loopback port, with the time-out given.
template <int N>
void StartConnects(CompletionPort& port, uint16_t to, IoHandle* (&socks)[N], IoOp (&ops)[N], int timeoutMs)
{
    Addr4 a(to);
    for (int i = 0; i < N; ++i) {
        uint32_t err = 0;
        socks[i] = port.OpenSocket(kFamilyInet, false, &err);
        ASSERT_EQ(port.StartConnect(socks[i], &ops[i], &a.sin, sizeof(a.sin), timeoutMs), 0u);
    }
}

int PlainClient(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    return fd;
}

// A connected pair: one side on the port (accepted), the other a plain blocking socket.
struct Pair {
    Pump& pump;
    IoHandle* listener = nullptr;
    IoHandle* conn = nullptr;
    int peer = -1;
    explicit Pair(Pump& p) : pump(p)
    {
        uint16_t port;
        listener = Listener(pump.port, &port);
        IoOp op;
        EXPECT_EQ(pump.port.StartAccept(listener, &op), 0u);
        peer = PlainClient(port);
        EXPECT_EQ(pump.Wait(), &op);
        EXPECT_EQ(op.error, 0u);
        conn = op.accepted;
        EXPECT_NE(conn, nullptr);
        EXPECT_EQ(op.addrLen, sizeof(sockaddr_in));
    }
    ~Pair()
    {
        if (conn)
            conn->Close();
        listener->Close();
        if (peer >= 0)
            close(peer);
    }
};

}  // namespace

TEST(CompletionPort, ReceiveDataThenEndOfFile)
{
    Pump pump(true);
    Pair pair(pump);
    char buf[64];
    IoOp op;
    ASSERT_EQ(pump.port.StartRecv(pair.conn, &op, buf, sizeof(buf)), 0u);
    ASSERT_EQ(write(pair.peer, "hello", 5), 5);
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.error, 0u);
    ASSERT_EQ(op.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(pump.port.StartRecv(pair.conn, &op, buf, sizeof(buf)), 0u);
    close(pair.peer);
    pair.peer = -1;
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.error, 0u);
    EXPECT_EQ(op.bytes, 0u);  // the peer closed
}

// On a handle that completes at once, what finishes while being started is answered to the starter and
// never dequeued; what has to wait still completes through the port, once.
TEST(CompletionPort, CompleteAtOnceAnswersTheStarter)
{
    Pump pump(true);
    Pair pair(pump);
    pair.conn->SetCompleteAtOnce(true);
    char buf[64];
    IoOp op;
    ASSERT_EQ(write(pair.peer, "ready", 5), 5);
    // Acknowledged by the receiving side: the bytes are in its buffer.
    ASSERT_TRUE(qvxtest::WaitUntil([&] {
        int unacked = -1;
        return ioctl(pair.peer, TIOCOUTQ, &unacked) == 0 && unacked == 0;
    }));
    ASSERT_EQ(pump.port.StartRecv(pair.conn, &op, buf, sizeof(buf)), kDoneAtOnce);
    EXPECT_EQ(op.error, 0u);
    ASSERT_EQ(op.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "ready");

    IoOp send;
    IoPiece piece{const_cast<char*>("back"), 4};
    ASSERT_EQ(pump.port.StartSend(pair.conn, &send, &piece, 1), kDoneAtOnce);
    EXPECT_EQ(send.bytes, 4u);
    char back[4];
    ASSERT_EQ(read(pair.peer, back, 4), 4);
    EXPECT_TRUE(pump.NothingWithin(50ms));

    // Nothing to read: the receive waits, and its completion comes through the queue.
    ASSERT_EQ(pump.port.StartRecv(pair.conn, &op, buf, sizeof(buf)), 0u);
    ASSERT_EQ(write(pair.peer, "later", 5), 5);
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.bytes, 5u);
    EXPECT_TRUE(pump.NothingWithin(50ms));
}

TEST(CompletionPort, QueuedReceivesCompleteInOrder)
{
    Pump pump(true, 1);
    Pair pair(pump);
    char bufs[3][4];
    IoOp ops[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pump.port.StartRecv(pair.conn, &ops[i], bufs[i], sizeof(bufs[i])), 0u);
    ASSERT_EQ(write(pair.peer, "aaaabbbbcccc", 12), 12);
    for (int i = 0; i < 3; ++i) {
        IoOp* op = pump.Wait();
        ASSERT_EQ(op, &ops[i]);
        ASSERT_EQ(op->bytes, 4u);
        EXPECT_EQ(bufs[i][0], "abc"[i]);
    }
}

TEST(CompletionPort, LargeGatheredSendsArriveWholeAndInOrder)
{
    Pump pump(true);
    Pair pair(pump);
    // Two 4 MB sends of 8 pieces each: far more than the socket buffers, so both wait and the first
    // finishes its partial sends before the second starts.
    constexpr size_t kPiece = 512 * 1024;
    std::vector<char> a(8 * kPiece), b(8 * kPiece);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>(i * 7);
        b[i] = static_cast<char>(i * 13 + 1);
    }
    IoPiece pa[8], pb[8];
    for (int i = 0; i < 8; ++i) {
        pa[i] = IoPiece{a.data() + i * kPiece, kPiece};
        pb[i] = IoPiece{b.data() + i * kPiece, kPiece};
    }
    IoOp opA, opB;
    ASSERT_EQ(pump.port.StartSend(pair.conn, &opA, pa, 8), 0u);
    ASSERT_EQ(pump.port.StartSend(pair.conn, &opB, pb, 8), 0u);
    std::vector<char> got;
    got.reserve(a.size() + b.size());
    char buf[65536];
    while (got.size() < a.size() + b.size()) {
        ssize_t n = read(pair.peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + a.size()));
    IoOp* first = pump.Wait();
    IoOp* second = pump.Wait();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(opA.error, 0u);
    EXPECT_EQ(opA.bytes, a.size());
    EXPECT_EQ(opB.bytes, b.size());
}

// What the peer has acknowledged of a socket's sends: what it has read, and what waits for it in its own
// buffers, but never what still waits in ours.
TEST(CompletionPort, AcknowledgedBytesAreWhatThePeerHasTaken)
{
    Pump pump(true);
    Pair pair(pump);
    uint64_t acknowledged = 1;
    ASSERT_EQ(pair.conn->GetAcknowledgedBytes(&acknowledged), 0u);
    EXPECT_EQ(acknowledged, 0u);
    constexpr size_t kBytes = 8 << 20;  // far more than the buffers hold while the peer reads nothing
    std::vector<char> data(kBytes, 'x');
    IoPiece piece{data.data(), data.size()};
    IoOp op;
    ASSERT_EQ(pump.port.StartSend(pair.conn, &op, &piece, 1), 0u);
    EXPECT_TRUE(pump.NothingWithin(100ms));
    ASSERT_EQ(pair.conn->GetAcknowledgedBytes(&acknowledged), 0u);
    EXPECT_GT(acknowledged, 0u);
    EXPECT_LT(acknowledged, kBytes / 2);
    size_t read = 0;
    char buf[65536];
    while (read < kBytes) {
        const ssize_t n = ::read(pair.peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        read += size_t(n);
    }
    ASSERT_EQ(pump.Wait(), &op);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (acknowledged < kBytes && std::chrono::steady_clock::now() < end)
        ASSERT_EQ(pair.conn->GetAcknowledgedBytes(&acknowledged), 0u);
    EXPECT_EQ(acknowledged, kBytes);
}

TEST(CompletionPort, ConnectToClosedPortIsRefusedPromptly)
{
    Pump pump(true);
    uint16_t port;
    {
        // Find a port nobody listens on.
        IoHandle* l = Listener(pump.port, &port);
        l->Close();
    }
    uint32_t err = 0;
    IoHandle* s = pump.port.OpenSocket(kFamilyInet, false, &err);
    ASSERT_NE(s, nullptr);
    Addr4 to(port);
    IoOp op;
    ASSERT_EQ(pump.port.StartConnect(s, &op, &to.sin, sizeof(to.sin)), 0u);
    ASSERT_EQ(pump.Wait(5000ms), &op);
    EXPECT_EQ(op.error, 10061u);
    s->Close();
}

TEST(CompletionPort, ConnectSucceedsAndCarriesData)
{
    Pump pump(true);
    uint16_t port;
    IoHandle* l = Listener(pump.port, &port);
    uint32_t err = 0;
    IoHandle* c = pump.port.OpenSocket(kFamilyInet, false, &err);
    Addr4 to(port);
    IoOp acc, con;
    ASSERT_EQ(pump.port.StartAccept(l, &acc), 0u);
    ASSERT_EQ(pump.port.StartConnect(c, &con, &to.sin, sizeof(to.sin)), 0u);
    IoOp* x = pump.Wait();
    IoOp* y = pump.Wait();
    ASSERT_TRUE(x && y);
    EXPECT_EQ(acc.error, 0u);
    EXPECT_EQ(con.error, 0u);
    ASSERT_NE(acc.accepted, nullptr);
    char msg[] = "ping";
    IoPiece p{msg, 4};
    IoOp snd, rcv;
    char buf[8];
    ASSERT_EQ(pump.port.StartRecv(acc.accepted, &rcv, buf, sizeof(buf)), 0u);
    ASSERT_EQ(pump.port.StartSend(c, &snd, &p, 1), 0u);
    pump.Wait();
    pump.Wait();
    EXPECT_EQ(snd.bytes, 4u);
    ASSERT_EQ(rcv.bytes, 4u);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    acc.accepted->Close();
    c->Close();
    l->Close();
}

TEST(CompletionPort, ConnectWithoutAnswerTimesOut)
{
    Pump pump(true);
    uint16_t port;
    // A backlog of 1 that is never accepted: later SYNs are dropped and their connects hang.
    IoHandle* l = Listener(pump.port, &port, 1);
    constexpr int kN = 8;
    IoHandle* socks[kN];
    IoOp ops[kN];
    ASSERT_NO_FATAL_FAILURE(StartConnects(pump.port, port, socks, ops, 300));
    int timedOut = 0;
    for (int i = 0; i < kN; ++i) {
        IoOp* op = pump.Wait(3000ms);
        ASSERT_NE(op, nullptr);
        if (op->error == kErrTimedOut)
            ++timedOut;
    }
    EXPECT_GT(timedOut, 0);
    for (auto* s : socks)
        s->Close();
    l->Close();
}

// A hanging connect cancelled by its owner (an outgoing connection's own deadline) and its socket
// closed: the port going away soon after frees the handle, though the connect's own time-out was still
// far off (under LeakSanitizer a handle left behind is a leak).
TEST(CompletionPort, ACancelledTimedConnectLeavesNothingBehindThePort)
{
    // The poller may or may not pass over its timed connects between the close and its stop: a few
    // rounds make the late case all but certain.
    for (int round = 0; round < 60; ++round) {
        uint16_t port;
        auto pump = std::make_unique<Pump>(true);
        IoHandle* l = Listener(pump->port, &port, 1);
        constexpr int kN = 4;
        IoHandle* socks[kN];
        IoOp ops[kN];
        ASSERT_NO_FATAL_FAILURE(StartConnects(pump->port, port, socks, ops, 60000));
        // The backlog takes one or two; the others hang until cancelled.
        for (int i = 0; i < kN; ++i)
            pump->port.Cancel(&ops[i]);
        for (int i = 0; i < kN; ++i)
            ASSERT_NE(pump->Wait(), nullptr);
        for (auto* s : socks)
            s->Close();
        l->Close();
        pump.reset();
    }
}

TEST(CompletionPort, CancelCompletesAWaitingOpExactlyOnce)
{
    Pump pump(true);
    uint16_t port;
    IoHandle* l = Listener(pump.port, &port);
    IoOp op;
    ASSERT_EQ(pump.port.StartAccept(l, &op), 0u);
    EXPECT_TRUE(pump.NothingWithin(50ms));
    EXPECT_TRUE(pump.port.Cancel(&op));
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.error, kErrAborted);
    EXPECT_EQ(op.accepted, nullptr);
    EXPECT_FALSE(pump.port.Cancel(&op));
    // A connection arriving now finds no accept: nothing more completes.
    int fd = PlainClient(port);
    EXPECT_TRUE(pump.NothingWithin(100ms));
    close(fd);
    l->Close();
}

// Out of descriptors the accept completes with the error (so its owner can back off) instead of being
// retried at once; the connection stays queued and the next accept, with room again, takes it.
TEST(CompletionPort, AcceptOutOfDescriptorsIsReported)
{
    Pump pump(true);
    uint16_t port;
    IoHandle* l = Listener(pump.port, &port);
    int client = PlainClient(port);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    IoOp op;
    ASSERT_EQ(pump.port.StartAccept(l, &op), 0u);
    IoOp* done = pump.Wait();
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(done, &op);
    EXPECT_EQ(op.error, static_cast<uint32_t>(kErrTooManyFiles));
    EXPECT_EQ(op.accepted, nullptr);

    IoOp again;
    ASSERT_EQ(pump.port.StartAccept(l, &again), 0u);
    ASSERT_EQ(pump.Wait(), &again);
    EXPECT_EQ(again.error, 0u);
    ASSERT_NE(again.accepted, nullptr);
    again.accepted->Close();
    close(client);
    l->Close();
}

TEST(CompletionPort, CloseAbortsEveryWaitingOp)
{
    Pump pump(true);
    Pair pair(pump);
    char buf[16];
    IoOp r1, r2;
    ASSERT_EQ(pump.port.StartRecv(pair.conn, &r1, buf, 8), 0u);
    ASSERT_EQ(pump.port.StartRecv(pair.conn, &r2, buf + 8, 8), 0u);
    pair.conn->Close();
    IoOp* a = pump.Wait();
    IoOp* b = pump.Wait();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(r1.error, kErrAborted);
    EXPECT_EQ(r2.error, kErrAborted);
    pair.conn = nullptr;
    EXPECT_TRUE(pump.NothingWithin(50ms));
}

// A close made on the poller (in a direct completion, as a connection's last turn runs there) has its
// aborted receive completed directly too, after the batch, instead of waking a worker for it; a close
// anywhere else queues it for the workers.
TEST(CompletionPort, ACloseOnThePollerCompletesItsAbortedReceiveThere)
{
    struct Direct {
        IoOp* closeOn = nullptr;
        IoHandle* toClose = nullptr;
        qvxtest::Inbox<IoOp*> ops;
        std::atomic<int> batchEnds{0};
    } direct;  // outlives the port
    Pump pump(true);
    Pair a(pump), b(pump), c(pump);
    pump.port.SetDirect(
        [](IoOp* op, void* arg) {
            auto* d = static_cast<Direct*>(arg);
            if (op == d->closeOn)
                d->toClose->Close();
            d->ops.Push(op);
        },
        &direct, [](void* arg) { ++static_cast<Direct*>(arg)->batchEnds; });
    for (Pair* p : {&a, &b, &c})
        p->conn->SetCompleteAtOnce(true);
    char buf[3][8];
    IoOp ra, rb, rc;
    direct.closeOn = &ra;
    direct.toClose = b.conn;
    ASSERT_EQ(pump.port.StartRecv(b.conn, &rb, buf[1], 8), 0u);
    ASSERT_EQ(pump.port.StartRecv(a.conn, &ra, buf[0], 8), 0u);
    ASSERT_EQ(write(a.peer, "x", 1), 1);
    EXPECT_EQ(direct.ops.Wait(5000ms), &ra);
    EXPECT_EQ(direct.ops.Wait(5000ms), &rb);
    b.conn = nullptr;
    EXPECT_EQ(rb.error, kErrAborted);
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return direct.batchEnds.load() >= 2; }));
    EXPECT_TRUE(pump.NothingWithin(50ms));

    // Closed by this thread: the workers complete it.
    ASSERT_EQ(pump.port.StartRecv(c.conn, &rc, buf[2], 8), 0u);
    c.conn->Close();
    c.conn = nullptr;
    EXPECT_EQ(pump.Wait(), &rc);
    EXPECT_EQ(rc.error, kErrAborted);
    EXPECT_TRUE(direct.ops.NothingWithin(50ms));
}

TEST(CompletionPort, DatagramsCarryTheirSource)
{
    Pump pump(true);
    uint32_t err = 0;
    IoHandle* a = pump.port.OpenSocket(kFamilyInet, true, &err);
    IoHandle* b = pump.port.OpenSocket(kFamilyInet, true, &err);
    Addr4 aa, ba;
    ASSERT_EQ(a->Bind(&aa.sin, sizeof(aa.sin), false), 0u);
    ASSERT_EQ(b->Bind(&ba.sin, sizeof(ba.sin), false), 0u);
    uint32_t len = sizeof(aa.sin);
    a->GetSockName(&aa.sin, &len);
    b->GetSockName(&ba.sin, &len);
    char buf[32];
    IoOp r, s;
    ASSERT_EQ(pump.port.StartRecv(b, &r, buf, sizeof(buf)), 0u);
    IoPiece p{const_cast<char*>("dgram"), 5};
    ASSERT_EQ(pump.port.StartSend(a, &s, &p, 1, &ba.sin, sizeof(ba.sin)), 0u);
    pump.Wait();
    pump.Wait();
    ASSERT_EQ(r.bytes, 5u);
    EXPECT_EQ(r.addrLen, sizeof(sockaddr_in));
    sockaddr_in from;
    memcpy(&from, r.addr, sizeof(from));
    EXPECT_EQ(from.sin_family, kFamilyInet);
    EXPECT_EQ(ntohs(from.sin_port), aa.Port());
    a->Close();
    b->Close();
}

TEST(CompletionPort, FilesReadAndWriteAtOffsets)
{
    Pump pump(false, 3);
    char path[] = "/tmp/qvx_cpfileXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    uint32_t err = 0;
    IoHandle* w = pump.port.OpenFile(path, true, true, true, &err);
    ASSERT_NE(w, nullptr);
    std::string data(100000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    IoOp op;
    ASSERT_EQ(pump.port.StartFileWrite(w, &op, data.data(), data.size(), 0), 0u);
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.bytes, data.size());
    w->Close();

    // Read-only open works on a file nobody may write.
    chmod(path, 0444);
    IoHandle* r = pump.port.OpenFile(path, false, false, false, &err);
    ASSERT_NE(r, nullptr);
    char buf[1000];
    ASSERT_EQ(pump.port.StartFileRead(r, &op, buf, sizeof(buf), 99500), 0u);
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.error, 0u);
    ASSERT_EQ(op.bytes, 500u);
    EXPECT_EQ(std::string(buf, 500), data.substr(99500));
    ASSERT_EQ(pump.port.StartFileRead(r, &op, buf, sizeof(buf), 200000), 0u);
    ASSERT_EQ(pump.Wait(), &op);
    EXPECT_EQ(op.bytes, 0u);  // past the end
    r->Close();
    unlink(path);
    EXPECT_EQ(pump.port.OpenFile(path, false, false, false, &err), nullptr);
    EXPECT_EQ(err, 2u);
}

TEST(CompletionPort, ClosingAFileWithReadsQueuedAbortsThem)
{
    Pump pump(false, 1);
    char path[] = "/tmp/qvx_cpfileXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_EQ(write(tmp, "0123456789", 10), 10);
    close(tmp);
    uint32_t err = 0;
    IoHandle* r = pump.port.OpenFile(path, false, false, false, &err);
    ASSERT_NE(r, nullptr);
    constexpr int kN = 50;
    IoOp ops[kN];
    char buf[kN][10];
    for (int i = 0; i < kN; ++i)
        ASSERT_EQ(pump.port.StartFileRead(r, &ops[i], buf[i], 10, 0), 0u);
    EXPECT_TRUE(pump.port.Cancel(&ops[kN - 1]) || ops[kN - 1].bytes == 10);
    r->Close();
    int aborted = 0, read = 0;
    for (int i = 0; i < kN; ++i) {
        IoOp* op = pump.Wait();
        ASSERT_NE(op, nullptr);
        if (op->error == kErrAborted)
            ++aborted;
        else if (op->bytes == 10)
            ++read;
    }
    EXPECT_EQ(aborted + read, kN);
    EXPECT_GT(aborted, 0);
    unlink(path);
}
