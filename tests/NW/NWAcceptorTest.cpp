/*
 * Tests the TCP acceptor end to end over loopback. Each test builds a runtime and an options set,
 * then Make creates the acceptor on the runtime's second task manager, socket manager and timer
 * manager, with Server::OnConnection as its callback. Connect opens real client sockets to the
 * bound port, and Server records each accept under its lock so the test thread can wait on the
 * count. The connection callback's return value decides whether a socket is kept. The options
 * cover the accept interval, pause and resume, bad settings, a busy port and IPv6.
 */
#include "NW/NWAcceptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "NW/NWResult.h"
#include "NW/NWRuntime.h"
#include "support/TaskTestUtil.h"

using namespace NW;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Shared between the acceptor's thread, which calls OnConnection, and the test thread; every field
// is read or written under lock.
struct Server {
    std::mutex lock;
    std::condition_variable cond;
    // One timestamp per callback, including refused ones, so WaitFor counts every connection
    // offered and IntervalSpacesAccepts can measure gaps.
    std::vector<Clock::time_point> accepted;
    std::vector<NWSocket*> kept;
    // Returned by OnConnection: nonzero keeps the socket, zero refuses it.
    // RefusedSocketIsClosedAndAcceptingGoesOn shows the refused peer then reads end of file.
    int answer = 1;

    static int OnConnection(NWSocket* socket, void* arg)
    {
        Server* s = static_cast<Server*>(arg);
        std::lock_guard<std::mutex> g(s->lock);
        s->accepted.push_back(Clock::now());
        if (s->answer) {
            // Only an accepted socket is attached. Release later detaches each one in TearDown.
            NWSocket* mine;
            socket->Attach(&mine);
            s->kept.push_back(mine);
        }
        s->cond.notify_all();
        return s->answer;
    }
    bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lk(lock);
        // The predicate guards against spurious wakeups and against notifications sent before the
        // wait began.
        return cond.wait_for(lk, limit, [&] { return accepted.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return accepted.size();
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(lock);
        for (NWSocket* s : kept)
            NWSocket::Detach(&s);
        kept.clear();
    }
};

class NWAcceptorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime must be running before Make, because Init takes its managers.
        ASSERT_EQ(rt.Start(NWRuntime::kFirstTaskMgr | NWRuntime::kSecondTaskMgr | NWRuntime::kTimerMgr |
                               NWRuntime::kSocketMgr,
                           1, 2),
                  0u);
        // Port 0 lets the system pick a free port, which GetBoundPort reports after Start. Tests
        // that care override these values before calling Make.
        options.SetInt("OPT_NWACCEPTOR_PORT", 0);
        options.SetBool("OPT_NWACCEPTOR_ENABLEIPV6", false);
        options.SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", 0);
        options.SetBool("OPT_NWACCEPTOR_REUSEADDRESS", true);
        options.SetInt("OPT_NWACCEPTOR_BACKLOG", 0);
        options.SetString("OPT_NWACCEPTOR_HOST", "127.0.0.1");
    }
    void TearDown() override
    {
        // The acceptor goes first, before the sockets are detached and before the runtime whose
        // managers it uses is stopped.
        if (acceptor)
            NWAcceptor::Destroy(&acceptor);
        server.Release();
        rt.Stop();
    }

    uint32_t Make()
    {
        acceptor = new NWAcceptor;
        uint32_t r = acceptor->Init(&options, rt.GetSecondTaskMgr(), rt.GetSocketMgr(), rt.GetTimerMgr(),
                                    &Server::OnConnection, &server);
        // On failure the acceptor is destroyed here and acceptor is left null, so TearDown does
        // not destroy it a second time.
        if (r) {
            NWAcceptor::Destroy(&acceptor);
        }
        return r;
    }

    int Connect(int family = AF_INET)
    {
        // The fd is recorded in fds whether or not connect succeeds, so the destructor, which runs
        // after TearDown, closes it.
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r;
        if (family == AF_INET) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(acceptor->GetBoundPort());
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        } else {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(acceptor->GetBoundPort());
            sin6.sin6_addr = in6addr_loopback;
            r = connect(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
        }
        EXPECT_EQ(r, 0);
        fds.push_back(fd);
        return fd;
    }

    // True when the peer sees the connection closed within the limit.
    static bool SeesClose(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        // A timeout, an error or readable data all count as not closed. Only a read of zero bytes
        // (end of file) counts as a close.
        if (poll(&p, 1, ms) != 1)
            return false;
        char c;
        return read(fd, &c, 1) == 0;
    }

    ~NWAcceptorTest() override
    {
        for (int fd : fds)
            close(fd);
    }

    NWRuntime rt;
    NWOptions options;
    Server server;
    NWAcceptor* acceptor = nullptr;
    std::vector<int> fds;
};

}  // namespace

TEST_F(NWAcceptorTest, AcceptsEveryConnectionWithoutInterval)
{
    ASSERT_EQ(Make(), 0u);
    ASSERT_EQ(acceptor->Start(), 0u);
    ASSERT_NE(acceptor->GetBoundPort(), 0);
    for (int i = 0; i < 5; ++i)
        Connect();
    EXPECT_TRUE(server.WaitFor(5));
    EXPECT_EQ(server.kept.size(), 5u);
}

TEST_F(NWAcceptorTest, IntervalSpacesAccepts)
{
    options.SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", 200);
    ASSERT_EQ(Make(), 0u);
    ASSERT_EQ(acceptor->Start(), 0u);
    Connect();
    Connect();
    ASSERT_TRUE(server.WaitFor(2));
    // Only the lower bound is the acceptor's doing; how late the second comes depends on the machine.
    auto gap = server.accepted[1] - server.accepted[0];
    // With a 200 ms interval, 150 ms leaves slack for timer granularity.
    EXPECT_GE(gap, 150ms);
}

TEST_F(NWAcceptorTest, RefusedSocketIsClosedAndAcceptingGoesOn)
{
    ASSERT_EQ(Make(), 0u);
    ASSERT_EQ(acceptor->Start(), 0u);
    {
        std::lock_guard<std::mutex> g(server.lock);
        server.answer = 0;
    }
    int refused = Connect();
    ASSERT_TRUE(server.WaitFor(1));
    EXPECT_TRUE(SeesClose(refused, 2000));
    {
        std::lock_guard<std::mutex> g(server.lock);
        server.answer = 1;
    }
    int taken = Connect();
    ASSERT_TRUE(server.WaitFor(2));
    EXPECT_FALSE(SeesClose(taken, 50));
}

TEST_F(NWAcceptorTest, PauseHoldsConnectionsAndResumeTakesThem)
{
    ASSERT_EQ(Make(), 0u);
    ASSERT_EQ(acceptor->Start(), 0u);
    Connect();
    ASSERT_TRUE(server.WaitFor(1));
    acceptor->Pause();
    // The pause is handled in order on the acceptor's task; a pause, then a connection, then nothing.
    ASSERT_TRUE(qvxtest::RunPending(acceptor->GetTask()));
    Connect();
    EXPECT_FALSE(server.WaitFor(2, 300ms));
    acceptor->Resume();
    EXPECT_TRUE(server.WaitFor(2));
    // Accepting goes on after the resume, watchdog and all.
    Connect();
    EXPECT_TRUE(server.WaitFor(3));
}

TEST_F(NWAcceptorTest, DestroyWithoutStartReturns)
{
    ASSERT_EQ(Make(), 0u);
    // Returns at all: the on-shutdown action ran without a start (a hang here is the fault).
    NWAcceptor::Destroy(&acceptor);
    EXPECT_EQ(acceptor, nullptr);
}

TEST_F(NWAcceptorTest, BadOptionsAreRefused)
{
    options.SetString("OPT_NWACCEPTOR_HOST", "::1");  // not an IPv4 address
    EXPECT_EQ(Make(), static_cast<uint32_t>(NW_R_FAMILYMISMATCH));
    options.SetString("OPT_NWACCEPTOR_HOST", "127.0.0.1");
    options.SetString("OPT_NWACCEPTOR_PORT", "1935");  // wrong type
    EXPECT_EQ(Make(), static_cast<uint32_t>(NW_R_INVALIDARGS));
    NWOptions empty;
    // Init is called directly, not through Make, so nothing destroys the acceptor on failure and
    // this test destroys it itself.
    acceptor = new NWAcceptor;
    EXPECT_EQ(acceptor->Init(&empty, rt.GetSecondTaskMgr(), rt.GetSocketMgr(), rt.GetTimerMgr(),
                             &Server::OnConnection, &server),
              static_cast<uint32_t>(NW_R_INVALIDARGS));
    NWAcceptor::Destroy(&acceptor);
}

TEST_F(NWAcceptorTest, PortInUseIsReportedByStart)
{
    ASSERT_EQ(Make(), 0u);
    ASSERT_EQ(acceptor->Start(), 0u);
    uint16_t port = acceptor->GetBoundPort();
    // The first acceptor is moved aside so Make can store a second one. It keeps the port bound,
    // and it is destroyed here while TearDown destroys the second.
    NWAcceptor* first = acceptor;
    acceptor = nullptr;
    options.SetInt("OPT_NWACCEPTOR_PORT", port);
    // With address reuse off, Init still succeeds and the clash shows only when Start binds.
    options.SetBool("OPT_NWACCEPTOR_REUSEADDRESS", false);
    ASSERT_EQ(Make(), 0u);
    EXPECT_EQ(acceptor->Start(), static_cast<uint32_t>(NW_R_ADDRINUSE));
    NWAcceptor::Destroy(&first);
}

TEST_F(NWAcceptorTest, IPv6WithTheDefaultAnyHost)
{
    options.SetBool("OPT_NWACCEPTOR_ENABLEIPV6", true);
    options.SetString("OPT_NWACCEPTOR_HOST", "0.0.0.0");
    ASSERT_EQ(Make(), 0u);
    uint32_t r = acceptor->Start();
    // These two results mean the machine lacks IPv6, so the test is skipped rather than failed.
    if (r == NW_R_ADDRNOTAVAIL || r == NW_R_FAMILYNOSUPPORT)
        GTEST_SKIP() << "no IPv6 on this machine";
    ASSERT_EQ(r, 0u);
    Connect(AF_INET6);
    EXPECT_TRUE(server.WaitFor(1));
}
