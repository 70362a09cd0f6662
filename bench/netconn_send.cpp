// The connection's send pump against a writer that makes one write per message, both on loopback with
// the same bytes: K connections each get M chunked 1400-byte data messages. The pump side queues each
// message from its own event on the connection's task (as media arrives); what piles up while a send is
// in flight leaves in one gathered send. The reference thread writes every message with its own send().
// One reader thread drains all client sockets in both runs. Prints CPU and wall time of each and the
// ratio reference / pump. QVX_BENCH_QUICK=1 runs a short version.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "conn/NetConn.h"

using namespace RTMP;

namespace {

using Clock = std::chrono::steady_clock;

// Payload length of every message; ChunkedMessage and QueueOne both fill it with 0x5A bytes, so
// the two runs carry the same payload.
constexpr uint32_t kMessageSize = 1400;

// Counts CPU time for the whole process, so the reader thread and the pump's task threads are
// included along with the sending thread.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads that port back through
// getsockname.
int ListenSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    listen(fd, 4096);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// Any failed connect ends the process, because a run missing connections cannot be compared.
int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// Reads every client socket until each has its bytes.
void Drain(const std::vector<int>& fds, size_t perSocket) {
    // got holds the bytes received per socket and done counts the sockets that are complete. A
    // complete socket gets fd -1 in the poll set, which poll ignores, so done grows exactly once
    // per socket.
    std::vector<size_t> got(fds.size(), 0);
    size_t done = 0;
    std::vector<pollfd> p(fds.size());
    std::vector<uint8_t> buf(256 * 1024);
    while (done < fds.size()) {
        for (size_t i = 0; i < fds.size(); ++i)
            p[i] = pollfd{got[i] < perSocket ? fds[i] : -1, POLLIN, 0};
        // If no socket is readable for 10 seconds, the process exits rather than waiting forever.
        if (poll(p.data(), p.size(), 10000) <= 0) {
            fprintf(stderr, "bench_netconn_send: stalled\n");
            exit(1);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A return of 0 means the peer closed before all bytes arrived, which is fatal just
            // like an error.
            ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
            if (n <= 0) {
                fprintf(stderr, "bench_netconn_send: connection lost\n");
                exit(1);
            }
            got[i] += size_t(n);
            if (got[i] >= perSocket)
                ++done;
        }
    }
}

// The chunk bytes of one message, as the connection's queue writes them.
std::vector<uint8_t> ChunkedMessage() {
    // A fresh queue makes this message the first on chunk stream 5, so it carries the full header.
    // The pump's later messages are shorter, so main computes their total separately.
    MsgQueue queue;
    NW::NWBuffer payload, out;
    std::vector<uint8_t> body(kMessageSize, 0x5A);
    payload.Write(body.data(), kMessageSize);
    PacketHeader h;
    h.chunkStreamId = 5;
    h.typeId = MSG_DATA;
    h.flags = PF_ABSOLUTE;
    queue.WriteMessage(out, h, payload);
    std::vector<uint8_t> bytes(out.GetReadable());
    out.Peek(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

struct Result {
    double cpu, wall;
};

// Each of the m rounds writes one whole message to every server socket in turn. The inner loop
// retries because send may write only part of the buffer.
Result RunReference(int k, int m, const std::vector<uint8_t>& message) {
    uint16_t port;
    int lfd = ListenSocket(&port);
    std::vector<int> clients, servers;
    for (int i = 0; i < k; ++i) {
        clients.push_back(ConnectTo(port));
        servers.push_back(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Timing starts after all k pairs are connected and accepted, so only the transfer is
    // measured.
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // Every message here is identical, so each client expects exactly message.size() * m bytes.
    std::thread reader(Drain, std::cref(clients), message.size() * size_t(m));
    for (int j = 0; j < m; ++j)
        for (int fd : servers) {
            size_t at = 0;
            while (at < message.size()) {
                ssize_t n = send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    perror("send");
                    exit(1);
                }
                at += size_t(n);
            }
        }
    reader.join();
    Result r{CpuSeconds() - cpu0, std::chrono::duration<double>(Clock::now() - t0).count()};
    for (int fd : clients)
        close(fd);
    for (int fd : servers)
        close(fd);
    close(lfd);
    return r;
}

// Deletes the connection it is handed and counts it. RunPump waits until k connections are removed
// before tearing down the task and socket managers.
struct PumpManager : INetConnManager {
    std::atomic<int> removed{0};
    void RemoveConnection(NetConnCore* conn) override {
        delete static_cast<NetConn*>(conn);
        ++removed;
    }
};

struct PumpSide {
    NW::NWTaskMgr* taskMgr = nullptr;
    NW::NWTask* task = nullptr;
    NW::NWSocketMgr* sockMgr = nullptr;
    NW::NWSocket* listener = nullptr;
    PumpManager manager;
    std::vector<NetConn*> conns;
    std::atomic<int> accepted{0};

    // Runs on side.task. Each accepted socket is wrapped in a started NetConn, and Accept is
    // re-armed for the next client. The event is freed whether or not the accept succeeded. conns
    // is read by RunPump only after accepted reaches k.
    static void OnAccept(NW::NWTask*, NW::NWTaskEvent* event) {
        auto* self = static_cast<PumpSide*>(event->argument);
        auto* ic = static_cast<NW::NWSockICEvent*>(event);
        if (ic->result == 0 && ic->socket) {
            auto* conn = new NetConn;
            conn->Start(self->taskMgr, &self->manager, nullptr, ic->socket, 0);
            conn->PostStart();
            conn->PostAccept(true);
            self->conns.push_back(conn);
            NW::NWSocket::Detach(&ic->socket);
            ++self->accepted;
            self->listener->Accept(self->task, &PumpSide::OnAccept, self);
        }
        ic->Free();
    }

    // One message from its own event: the connection's task queues it and runs the pump.
    static void QueueOne(NW::NWEventRecord* record) {
        auto* conn = record->P1<NetConn>();
        // One payload per thread, built on first use and rebuilt only if its size is not
        // kMessageSize. This avoids filling a buffer on every event.
        static thread_local NW::NWBuffer payload;
        if (payload.GetSize() != kMessageSize) {
            payload.Clear();
            std::vector<uint8_t> body(kMessageSize, 0x5A);
            payload.Write(body.data(), kMessageSize);
        }
        PacketHeader h;
        h.chunkStreamId = 5;
        h.typeId = MSG_DATA;
        h.flags = PF_ABSOLUTE;
        conn->QueueMessage(h, payload);
        // Flush follows every QueueMessage, so each event tries to send right away.
        conn->Flush();
    }
};

Result RunPump(int k, int m, size_t perSocket) {
    PumpSide side;
    side.taskMgr = new NW::NWTaskMgr;
    side.taskMgr->Start(4, 0, 0);
    side.task = new NW::NWTask;
    side.task->Create(side.taskMgr, 0);
    side.sockMgr = new NW::NWSocketMgr;
    side.sockMgr->Init(0);
    NW::NWSocket::Create(side.sockMgr, NW::NW_AF_INET, NW::NW_SOCK_TCP, &side.listener);
    NW::NWSockAddr a;
    uint8_t lo[4] = {127, 0, 0, 1};
    nw_sockaddr_fromin(&a, lo, 0);
    side.listener->Bind(&a, 1);
    side.listener->Listen(0);
    NW::NWSockAddr bound;
    side.listener->GetSockName(&bound);
    const uint16_t port = nw_sockaddr_getport(&bound);
    side.listener->Accept(side.task, &PumpSide::OnAccept, &side);
    std::vector<int> clients;
    for (int i = 0; i < k; ++i)
        clients.push_back(ConnectTo(port));
    // Waits for all k accepts, then 50 ms more before the clock starts.
    while (side.accepted.load() < k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::thread reader(Drain, std::cref(clients), perSocket);
    // Posts one event per connection per round, k * m events in total. The reader's expected byte
    // count comes from main, not from message.size().
    for (int j = 0; j < m; ++j)
        for (NetConn* conn : side.conns)
            conn->PostEvent(0x7F0000, reinterpret_cast<uintptr_t>(conn), 0, false, &PumpSide::QueueOne);
    reader.join();
    Result r{CpuSeconds() - cpu0, std::chrono::duration<double>(Clock::now() - t0).count()};

    // Closing the clients is what leads the connections to end. Removal is counted in PumpManager,
    // and the listener is cancelled only after all k are gone.
    for (int fd : clients)
        close(fd);
    while (side.manager.removed.load() < k)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    side.listener->Cancel(nullptr, NW::NW_SOCK_CANCEL_ALL);
    NW::NWSocket::Detach(&side.listener);
    NW::NWSocketMgr::Destroy(&side.sockMgr);
    NW::NWTask::Detach(&side.task);
    NW::NWTaskMgr::Destroy(&side.taskMgr);
    return r;
}

}  // namespace

int main() {
    // Quick mode uses 20 connections by 500 messages; otherwise 200 by 2000, which is 400000
    // messages in the reference run.
    const bool quick = std::getenv("QVX_BENCH_QUICK") != nullptr;
    const int k = quick ? 20 : 200;
    const int m = quick ? 500 : 2000;
    const std::vector<uint8_t> message = ChunkedMessage();
    const Result ref = RunReference(k, m, message);
    // The pump's first message on a chunk stream carries a full header, the rest a shorter one: the
    // reader expects the bytes the queue will write.
    MsgQueue queue;
    NW::NWBuffer payload, out;
    std::vector<uint8_t> body(kMessageSize, 0x5A);
    payload.Write(body.data(), kMessageSize);
    // Running m messages through one queue gives the exact byte count each pump-side client
    // receives: the first message with its full header and the rest shorter.
    for (int j = 0; j < m; ++j) {
        PacketHeader h;
        h.chunkStreamId = 5;
        h.typeId = MSG_DATA;
        h.flags = PF_ABSOLUTE;
        queue.WriteMessage(out, h, payload);
    }
    const Result pump = RunPump(k, m, out.GetReadable());
    // The figure uses the chunked size of a first-form message, so it counts chunk headers too.
    const double mb = double(message.size()) * k * m / 1e6;
    std::printf("netconn_send: %d connections x %d messages (%.1f MB)\n", k, m, mb);
    std::printf("  reference (one send per message): cpu %.3f s, wall %.3f s\n", ref.cpu, ref.wall);
    std::printf("  send pump (gathered sends):       cpu %.3f s, wall %.3f s\n", pump.cpu, pump.wall);
    // A ratio above 1 means the pump used less time than one send per message.
    std::printf("  ratio reference/pump: cpu %.2f, wall %.2f\n", ref.cpu / pump.cpu, ref.wall / pump.wall);
    return 0;
}
