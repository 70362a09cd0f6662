// Echo over the base library's sockets against a minimal echo server written straight on epoll, both on
// loopback. Each server runs in a child process of its own, so its peak memory is its own; the same load
// generator drives both: 1000 connections each echoing 64 KiB messages a fixed number of times, then a
// connect / one-byte echo / close loop for the accept rate. Prints throughput, accepts per second and
// peak memory of each, and the ratios (this layer / reference). QVX_BENCH_QUICK=1 runs a short version.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NW/NWAcceptor.h"
#include "NW/NWOptions.h"
#include "NW/NWRuntime.h"
#include "examples/EchoConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Size of every echoed message, of each reference connection's buffer and of each load thread's
// receive buffer.
constexpr size_t kMessage = 64 * 1024;
constexpr int kConnections = 1000;
// The 1000 echo connections are split evenly, 250 per thread; the accept loop instead shares one
// counter across these threads.
constexpr int kClientThreads = 4;

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
[[noreturn]] void Die(const char* what)
{
    fprintf(stderr, "bench_echo: %s: %s\n", what, strerror(errno));
    exit(1);
}

// ---- the reference: one thread, edge-triggered epoll, a 64 KiB buffer per connection ----

struct RefConn {
    // buf holds the bytes of one read; off counts how many of them have been echoed back. The rule
    // is off <= len, and off == len means nothing is pending.
    int fd;
    size_t len = 0, off = 0;
    char buf[kMessage];
};

// With edge-triggered epoll each event gets no repeat, so every handler below drains its socket
// until EAGAIN, or the rest of the data would wait for an edge that never comes.
void RunReference(int listenFd, int readyPipe, int stopPipe)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    // A null pointer marks the listening socket and the address of stopPipe marks the stop pipe.
    // Neither can equal a RefConn allocated with new, so one pointer test tells the three apart.
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.ptr = &stopPipe;
    epoll_ctl(ep, EPOLL_CTL_ADD, stopPipe, &sev);
    char one = 1;
    // The listen socket was already listening before the fork, so the parent's read of the ready
    // pipe only waits until this loop is about to run.
    if (write(readyPipe, &one, 1) != 1)
        _exit(1);
    epoll_event events[512];
    for (;;) {
        int n = epoll_wait(ep, events, 512, -1);
        for (int i = 0; i < n; ++i) {
            // The pipe turns readable when the parent closes its write end, and the child ends at
            // once without closing connections.
            if (events[i].data.ptr == &stopPipe)
                _exit(0);
            if (!events[i].data.ptr) {
                // Accepts until accept4 fails, normally with EAGAIN on the nonblocking socket,
                // because several pending connections may share one edge.
                for (;;) {
                    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    auto* c = new RefConn;
                    c->fd = fd;
                    epoll_event cev{};
                    // EPOLLOUT is watched from the start, so a connection whose send hit EAGAIN is
                    // resumed when the socket's send buffer drains.
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    cev.data.ptr = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            auto* c = static_cast<RefConn*>(events[i].data.ptr);
            bool dead = false;
            // Pending bytes are flushed before anything new is read, so a connection holds at most
            // one read's worth. The loop ends only on EAGAIN from send or read, or on an error.
            for (;;) {
                if (c->off < c->len) {
                    ssize_t w = send(c->fd, c->buf + c->off, c->len - c->off, MSG_NOSIGNAL);
                    if (w > 0) {
                        c->off += static_cast<size_t>(w);
                        continue;
                    }
                    // A zero return or any error other than EAGAIN drops the connection.
                    if (w < 0 && errno == EAGAIN)
                        break;
                    dead = true;
                    break;
                }
                // The buffer is emptied before the read, so a read that fails or ends leaves no
                // stale bytes to send.
                c->off = c->len = 0;
                ssize_t r = read(c->fd, c->buf, sizeof(c->buf));
                if (r > 0) {
                    c->len = static_cast<size_t>(r);
                    continue;
                }
                // r == 0 is the peer's close and ends the connection, like any error other than
                // EAGAIN.
                if (r < 0 && errno == EAGAIN)
                    break;
                dead = true;
                break;
            }
            if (dead) {
                close(c->fd);
                delete c;
            }
        }
    }
}

// ---- this layer: a runtime, an acceptor, one task per connection ----

int OnConnection(NW::NWSocket* socket, void* argument)
{
    // argument is the runtime handed to the acceptor's Init below.
    auto* rt = static_cast<NW::NWRuntime*>(argument);
    // Connections get their tasks from the second task manager, while the acceptor runs on the
    // first. The result is 1 when EchoConnection::Start succeeds and 0 otherwise.
    return echo::EchoConnection::Start(socket, rt->GetSecondTaskMgr()) ? 1 : 0;
}

void RunOurs(uint16_t port, int readyPipe, int stopPipe)
{
    auto* rt = new NW::NWRuntime;
    // If startup fails, the child exits before writing to the ready pipe. The parent's read then
    // sees end of file and reports that a server did not start.
    if (rt->Start(NW::NWRuntime::kAll, 1, 8) != 0)
        _exit(1);
    // The options, the acceptor and the runtime stay allocated for the rest of the child's life,
    // which ends in _exit.
    auto* options = new NW::NWOptions;
    options->SetInt("OPT_NWACCEPTOR_PORT", port);
    options->SetBool("OPT_NWACCEPTOR_ENABLEIPV6", false);
    options->SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", 0);
    options->SetBool("OPT_NWACCEPTOR_REUSEADDRESS", true);
    options->SetInt("OPT_NWACCEPTOR_BACKLOG", 0);
    options->SetString("OPT_NWACCEPTOR_HOST", "127.0.0.1");
    auto* acceptor = new NW::NWAcceptor;
    if (acceptor->Init(options, rt->GetFirstTaskMgr(), rt->GetSocketMgr(), rt->GetTimerMgr(), &OnConnection, rt) != 0 ||
        acceptor->Start() != 0)
        _exit(1);
    char one = 1;
    if (write(readyPipe, &one, 1) != 1)
        _exit(1);
    char c;
    // Returns only when the parent closes the stop pipe's write end, so read sees end of file.
    // Until then the runtime's own threads serve the connections.
    while (read(stopPipe, &c, 1) > 0) {
    }
    // _exit skips static destructors and atexit handlers while the runtime's threads are still
    // running.
    _exit(0);
}

// ---- children ----

struct Child {
    pid_t pid;
    uint16_t port;
    int stopWrite;
};

// Binding port 0 lets the kernel choose a free loopback port. getsockname reads that port back,
// and the socket is closed so the child can bind the port itself.
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        Die("port");
    close(fd);
    return ntohs(sin.sin_port);
}

// Ends of earlier children's pipes: a later child must not hold them open.
std::vector<int> g_parentFds;

// The reference server's socket is bound and listening in the parent, so its port is known before
// the fork and the child inherits the socket. The other server gets only a port number and binds
// inside its child.
Child Spawn(bool reference)
{
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0)
        Die("pipe");
    Child child{};
    int listenFd = -1;
    if (reference) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(listenFd, 65535) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            Die("reference listen");
        child.port = ntohs(sin.sin_port);
    } else {
        child.port = FreePort();
    }
    pid_t pid = fork();
    if (pid < 0)
        Die("fork");
    if (pid == 0) {
        // A later child would otherwise hold a copy of an earlier child's stop write end. Closing
        // the parent's copy would then never produce end of file, and that server would never
        // stop.
        for (int fd : g_parentFds)
            close(fd);
        close(ready[0]);
        close(stop[1]);
        if (reference)
            RunReference(listenFd, ready[1], stop[0]);
        else
            RunOurs(child.port, ready[1], stop[0]);
        _exit(0);
    }
    // Only the child serves on the listen socket, so the parent drops its copy.
    if (listenFd >= 0)
        close(listenFd);
    close(ready[1]);
    close(stop[0]);
    char c;
    // Blocks until the child writes its byte, or until the child exits and the pipe reports end of
    // file.
    if (read(ready[0], &c, 1) != 1) {
        fprintf(stderr, "bench_echo: a server did not start\n");
        exit(1);
    }
    close(ready[0]);
    child.pid = pid;
    child.stopWrite = stop[1];
    // Kept so that later forks close this pipe end in their children.
    g_parentFds.push_back(stop[1]);
    return child;
}

long StopChild(Child& child)
{
    // Closing the write end is the stop signal for both kinds of server. wait4 then reaps the
    // child and fills in its resource use.
    close(child.stopWrite);
    int status = 0;
    rusage ru{};
    wait4(child.pid, &status, 0, &ru);
    return ru.ru_maxrss;  // kilobytes
}

// ---- load ----

int ConnectTo(uint16_t port)
{
    // A blocking connect; EchoShare switches the socket to nonblocking afterwards.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
        Die("connect");
    return fd;
}

struct LoadConn {
    int fd;
    // sent and received count bytes of the current round only. rounds counts the rounds this
    // connection has completed.
    size_t sent = 0, received = 0;
    int rounds = 0;
};

// One thread's share of the echo load; false on a stall or an error.
bool EchoShare(uint16_t port, int conns, int rounds, std::atomic<bool>* failed)
{
    static char out[kMessage];
    char in[kMessage];
    for (size_t i = 0; i < kMessage; ++i)
        out[i] = static_cast<char>(i * 131);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<LoadConn> cs(conns);
    for (auto& c : cs) {
        c.fd = ConnectTo(port);
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    int done = 0;
    epoll_event events[256];
    // Ends when all of this thread's connections are done, or when any thread has marked a
    // failure.
    while (done < conns && !failed->load()) {
        // If 20 seconds pass with no event on any connection, the run counts as stalled.
        int n = epoll_wait(ep, events, 256, 20000);
        if (n == 0) {
            fprintf(stderr, "bench_echo: echo stalled (%d of %d connections done)\n", done, conns);
            failed->store(true);
            break;
        }
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<LoadConn*>(events[i].data.ptr);
            // Each pass sends what remains of the message and reads what has arrived. It repeats
            // while either made progress, so the loop exits only when both sides would block and a
            // new edge will follow.
            for (;;) {
                if (c->rounds == rounds)
                    break;
                bool progress = false;
                if (c->sent < kMessage) {
                    ssize_t w = send(c->fd, out + c->sent, kMessage - c->sent, MSG_NOSIGNAL);
                    if (w > 0) {
                        c->sent += static_cast<size_t>(w);
                        progress = true;
                    } else if (w < 0 && errno != EAGAIN) {
                        failed->store(true);
                        break;
                    }
                }
                // The client reads on every pass even while it still has bytes to send. Otherwise
                // both directions could fill up, with the server blocked on its echo and the
                // client blocked on its send.
                ssize_t r = read(c->fd, in, sizeof(in));
                if (r > 0) {
                    c->received += static_cast<size_t>(r);
                    progress = true;
                    // The server returns exactly what it received, and no new round starts until
                    // all 64 KiB are back, so received never passes kMessage.
                    if (c->received == kMessage) {
                        c->sent = c->received = 0;
                        if (++c->rounds == rounds)
                            ++done;
                    }
                } else if (r == 0 || errno != EAGAIN) {
                    failed->store(true);
                    break;
                }
                if (!progress)
                    break;
            }
        }
    }
    for (auto& c : cs)
        close(c.fd);
    close(ep);
    // Reports the shared flag, so the result is false if any thread failed.
    return !failed->load();
}

// Bytes per second echoed (both directions counted once: the message size times the rounds).
double EchoLoad(uint16_t port, int rounds)
{
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < kClientThreads; ++t)
        threads.emplace_back([&] { EchoShare(port, kConnections / kClientThreads, rounds, &failed); });
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed)
        return 0;
    // For example, 1000 connections × 32 rounds × 65536 bytes = 2,097,152,000 bytes, divided by
    // the wall time of all threads.
    return static_cast<double>(kConnections) * rounds * kMessage / secs;
}

// Connections per second, each: connect, a one-byte echo (the server has accepted it), reset.
double AcceptLoad(uint16_t port, int total)
{
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < kClientThreads; ++t)
        threads.emplace_back([&] {
            // fetch_add hands out each number from 0 to total - 1 exactly once across the threads,
            // so there are total attempts unless a failure stops them early.
            while (next.fetch_add(1) < total && !failed) {
                int fd = ConnectTo(port);
                timeval tv{10, 0};
                // A server that never answers turns into a failed read after 10 seconds, so the
                // loop cannot hang.
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                char b = 'x';
                if (send(fd, &b, 1, MSG_NOSIGNAL) != 1 || read(fd, &b, 1) != 1)
                    failed = true;
                // A reset instead of a FIN keeps the client's ports out of TIME_WAIT.
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                close(fd);
            }
        });
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed ? 0 : total / secs;
}

}  // namespace

int main()
{
    const char* q = getenv("QVX_BENCH_QUICK");
    bool quick = q && strcmp(q, "1") == 0;
    const int rounds = quick ? 4 : 32;
    const int accepts = quick ? 2000 : 20000;

    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Over a thousand descriptors are open at once during the echo run. The limit is raised,
    // capped at the hard limit, before the forks so both children inherit it.
    if (rl.rlim_cur < 8192) {
        rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Ignoring SIGPIPE covers any write without MSG_NOSIGNAL, and the forked children inherit the
    // setting.
    signal(SIGPIPE, SIG_IGN);

    // Both children are forked before any thread exists in this process.
    Child ref = Spawn(true);
    Child ours = Spawn(false);

    // The servers are loaded one after the other, so they never compete for the CPU.
    double refTput = EchoLoad(ref.port, rounds);
    double ourTput = EchoLoad(ours.port, rounds);
    // Each server is still closing the 1000 connections of the echo run when it ends: let both finish
    // before the accept runs, so neither is timed while a server (its own or the other) cleans up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double refAcc = AcceptLoad(ref.port, accepts);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double ourAcc = AcceptLoad(ours.port, accepts);

    // Peak RSS covers each child's whole life, including the echo run with all its connections.
    long refRss = StopChild(ref);
    long ourRss = StopChild(ours);

    printf("echo: %d connections x %d rounds of %zu KiB; %d connect/echo/close\n", kConnections, rounds,
           kMessage / 1024, accepts);
    printf("%-12s %14s %14s %14s\n", "server", "MiB/s", "accepts/s", "peak RSS MiB");
    printf("%-12s %14.1f %14.0f %14.1f\n", "reference", refTput / (1 << 20), refAcc, refRss / 1024.0);
    printf("%-12s %14.1f %14.0f %14.1f\n", "NWSocket", ourTput / (1 << 20), ourAcc, ourRss / 1024.0);
    // Each ratio divides this layer's figure by the reference's, and is 0 when the reference
    // figure is 0.
    printf("ratio throughput %.2f  accept rate %.2f  (target >= 0.80)\n", refTput > 0 ? ourTput / refTput : 0.0,
           refAcc > 0 ? ourAcc / refAcc : 0.0);
    // A zero from any load, meaning a stall, error or timeout, makes the exit status 1.
    return (refTput > 0 && ourTput > 0 && refAcc > 0 && ourAcc > 0) ? 0 : 1;
}
