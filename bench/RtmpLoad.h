/*
 * Runs RTMP load against a server started as a child process and measures what that server spends.
 * ServerProcess spawns a server binary, waits until its port accepts connections, and reads CPU
 * ticks and resident memory for it and its direct children from /proc; StartOurs and StartNginx
 * build the command lines. Each Engine thread owns many Conns on one edge-triggered epoll set. A
 * Conn queues its outgoing bytes, then steps through the handshake, connect, createStream and play
 * or publish as replies arrive, counting into one Shared block that every engine thread and the
 * measuring code use. MeasureFanOut and MeasureChurn take snapshots of those counters and of
 * server CPU before and after a sleep.
 */
#pragma once
// A small RTMP load client for the server benchmarks: many connections per thread on epoll, the plain
// handshake, real chunk parsing (the library's parser), acknowledgements per the server's window, and
// the command sequence of a player or a publisher. It also starts the servers being compared (our
// example server and nginx with its RTMP module) as processes of their own, and reads their CPU time
// and memory from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtmpmsg/AMF.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "conn/NetConnCore.h"
#include "rtmpmsg/Packet.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

// Handed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace load {

using Clock = std::chrono::steady_clock;

// True when QVX_BENCH_QUICK is set, non-empty and does not start with '0': "1" counts, while "0"
// and "05" do not.
inline bool Quick() {
    const char* q = std::getenv("QVX_BENCH_QUICK");
    return q && q[0] && q[0] != '0';
}

// Milliseconds on the steady clock, whose epoch is unspecified, so values are only compared with
// each other, as the publisher start and the player arrival times are across this process's
// threads.
inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Runs cmd through the shell and returns everything it wrote to stdout, read in 4 KiB pieces;
// empty when popen fails. The exit status from pclose is not looked at.
inline std::string Run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back;
// the socket is then closed and only the number is returned, 0 when bind or getsockname fails.
inline uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A blocking connect to loopback that is true once something listens on port; Spawn polls it to
// learn that the server is ready.
inline bool CanConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// ---- the servers, as processes ----

// A process and its children (nginx's worker): CPU seconds and resident memory from /proc.
class ServerProcess {
public:
    // Stopping here means a server kept running after a Spawn that timed out is still terminated.
    ~ServerProcess() { Stop(); }

    // Child stdin reads /dev/null, stdout truncates and writes log, and stderr is a dup of stdout,
    // so both land in the same file.
    bool Spawn(const std::vector<std::string>& args, const std::string& log, uint16_t port) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a path; args is copied because argv
        // needs mutable char pointers into live strings.
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        // Polls every 20 ms for up to 10 s. A child that exits first is reaped and m_pid cleared;
        // a timeout returns false but keeps m_pid, so Stop still ends it.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (CanConnect(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGTERM, then up to 10 s of 10 ms polls; waitpid gives 0 while the child lives, and its pid
    // or -1 ends the wait. If it is still alive, SIGKILL and a blocking wait follow.
    void Stop() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

    // The main pid plus the direct children the kernel lists for its main thread, which is where a
    // master process's workers show up; grandchildren are not included. Empty when nothing is
    // running.
    std::vector<int> Pids() const {
        std::vector<int> pids;
        if (m_pid <= 0)
            return pids;
        pids.push_back(m_pid);
        std::ifstream children("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) + "/children");
        int child;
        while (children >> child)
            pids.push_back(child);
        return pids;
    }

    // Sums user and system time of every pid from Pids, converted from clock ticks to seconds with
    // _SC_CLK_TCK.
    double CpuSeconds() const {
        double total = 0;
        const double tick = double(sysconf(_SC_CLK_TCK));
        for (int pid : Pids()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The command name in parentheses can hold spaces or ')', so fields are split after
            // the last ')'; paren + 2 skips it and the following space, leaving field 3 first.
            const size_t paren = text.rfind(')');
            if (paren == std::string::npos)
                continue;
            std::istringstream fields(text.substr(paren + 2));
            std::string f;
            unsigned long long utime = 0, stime = 0;
            // Counting from 3, fields 14 and 15 are user and system ticks; e.g. 250 + 50 ticks at
            // 100 per second add 3.0 seconds.
            for (int i = 3; i <= 15 && (fields >> f); ++i) {
                if (i == 14)
                    utime = std::stoull(f);
                if (i == 15)
                    stime = std::stoull(f);
            }
            total += double(utime + stime) / tick;
        }
        return total;
    }

    // Resident kilobytes of the process and its children.
    double RssKb() const {
        double total = 0;
        // A status line reads like "VmRSS:   5120 kB"; atof after the 6-character label skips the
        // spaces and stops at the unit, adding 5120. A pid whose file cannot be opened adds
        // nothing.
        for (int pid : Pids()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("VmRSS:", 0) == 0)
                    total += std::atof(line.c_str() + 6);
        }
        return total;
    }

    // m_pid stays positive after a Spawn that timed out, so this is true then as well.
    bool Running() const { return m_pid > 0; }

private:
    // -1 whenever there is no child to stop.
    pid_t m_pid = -1;
};

// The example server beside this benchmark's binary.
inline bool StartOurs(ServerProcess& p, uint16_t port, const std::string& folder, const std::string& dir,
                      uint32_t threads) {
    // readlink does not terminate the string, so one byte is kept free and set to 0 below.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return false;
    self[n] = 0;
    std::string bin(self);
    // Replaces the file name with rtmp_server in the same directory; e.g. /b/bench/load becomes
    // /b/bench/rtmp_server.
    bin = bin.substr(0, bin.rfind('/')) + "/rtmp_server";
    if (access(bin.c_str(), X_OK) != 0) {
        std::printf("  (no %s: build the rtmp_server example)\n", bin.c_str());
        return false;
    }
    // QVX_BENCH_THREADS overrides the caller's thread count; atoi gives 0 for a non-number.
    if (const char* t = std::getenv("QVX_BENCH_THREADS"))
        threads = uint32_t(std::atoi(t));
    // Port, folder and thread count are passed as positional arguments, and output goes to
    // ours.log in dir.
    return p.Spawn({bin, std::to_string(port), folder, std::to_string(threads)}, dir + "/ours.log", port);
}

// Our example server on a free port in *port; false (with the reason printed) when it does not start.
inline bool StartOursOnFreePort(ServerProcess& p, uint16_t* port, const std::string& folder, const std::string& dir,
                                uint32_t threads) {
    *port = FreePort();
    if (StartOurs(p, *port, folder, dir, threads))
        return true;
    std::printf("  our server did not start: skipped\n");
    return false;
}

// Both the server binary and the RTMP module must exist at these fixed paths.
inline bool NginxAvailable() {
    return access("/usr/sbin/nginx", X_OK) == 0 && access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK) == 0;
}

// nginx with its RTMP module, one worker, a live application and a VOD application on folder.
inline bool StartNginx(ServerProcess& p, uint16_t port, const std::string& folder, const std::string& dir) {
    if (!NginxAvailable())
        return false;
    {
        // Written in its own scope so the stream is flushed and closed before the server reads the
        // file.
        std::ofstream conf(dir + "/nginx.conf");
        // daemon off keeps the master as our direct child, so Pids finds it and its one worker.
        // The user line appears only when running as root, the file and connection limits leave
        // room for thousands of load connections, live serves publish and fan-out, and vod plays
        // files from folder.
        conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
             << "worker_processes 1;\ndaemon off;\n"
             << (geteuid() == 0 ? "user root;\n" : "") << "pid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/nginx-error.log warn;\n"
             << "worker_rlimit_nofile 20000;\nevents { worker_connections 19000; }\n"
             << "rtmp {\n  server {\n    listen 127.0.0.1:" << port << ";\n    chunk_size 4096;\n"
             << "    application live { live on; }\n    application vod { play " << folder << "; }\n  }\n}\n";
    }
    // -p sets the prefix to dir and -e sends the early error log there as well, so the server
    // writes only inside dir.
    return p.Spawn({"/usr/sbin/nginx", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/nginx-error.log"},
                   dir + "/nginx.log", port);
}

// The nginx reference of a comparison, on a free port in *port; false (with the reason printed) when
// there is none.
inline bool StartNginxReference(ServerProcess& p, uint16_t* port, const std::string& folder, const std::string& dir) {
    if (!NginxAvailable()) {
        std::printf("  nginx with the RTMP module is not installed: no reference\n");
        return false;
    }
    *port = FreePort();
    if (!StartNginx(p, *port, folder, dir)) {
        std::printf("  nginx did not start: no reference\n");
        return false;
    }
    return true;
}

// ---- FLV source for the publisher ----

struct Tag {
    // The low 5 bits of the tag's first byte, compared directly with the RTMP message type
    // constants.
    uint8_t type;
    // Milliseconds; the extended byte supplies the top 8 bits of the 32-bit value.
    uint32_t time;
    std::string data;
};

// Loads the whole file and splits it into tags. It returns an empty vector when the file is
// missing, shorter than 13 bytes or lacks the "FLV" signature.
inline std::vector<Tag> ReadFlv(const std::string& path) {
    std::vector<Tag> tags;
    std::ifstream in(path, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 13 || f.compare(0, 3, "FLV") != 0)
        return tags;
    // Skips the 9-byte file header and the 4-byte previous-tag size that follows it.
    size_t pos = 13;
    while (pos + 11 <= f.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(f.data() + pos);
        const uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t time = (uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6]) | uint32_t(p[7]) << 24;
        // Each record is 11 header bytes, then the payload, then a 4-byte trailing size, and a
        // truncated last record ends the read; e.g. a 100-byte tag at 13 moves pos to 128.
        if (pos + 11 + size + 4 > f.size())
            break;
        tags.push_back(Tag{uint8_t(p[0] & 0x1F), time, f.substr(pos + 11, size)});
        pos += 11 + size + 4;
    }
    return tags;
}

// ---- connections ----

struct Shared {
    // Audio and video chunk payload bytes received by all players, counted per chunk.
    std::atomic<uint64_t> mediaBytes{0};
    // Media messages, counted once at their first or only chunk.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> cycles{0};   // churn: connections that went through the whole sequence
    std::atomic<uint64_t> failures{0};
    std::atomic<uint32_t> playing{0};  // players that received media
    std::atomic<uint32_t> connected{0};  // idle connections through the connect command
    // Steady-clock milliseconds when the publisher sent its first tag; 0 until then, which keeps
    // players from sampling lag.
    std::atomic<int64_t> publishStartMs{0};
    std::mutex lagLock;
    // Guarded by lagLock, since every engine thread appends to it.
    std::vector<uint32_t> lags;  // ms, sampled
    // True only while MeasureFanOut's window is open; it gates lag sampling.
    std::atomic<bool> measure{false};
    // Players that hold their play until playsGo (to send every play at once), how many are ready, and
    // each one's time from its play to its first video, in microseconds.
    bool holdPlays = false;
    // Players parked in kReady across all engines.
    std::atomic<uint32_t> readyToPlay{0};
    // Each Engine sends its held plays the first time it sees this true, and never again.
    std::atomic<bool> playsGo{false};
    std::mutex startLock;
    // Guarded by startLock.
    std::vector<uint32_t> firstVideoUs;
    // Churn against a server that does not play yet: a cycle ends once play is sent.
    bool churnAtCreate = false;
    // Microseconds spent in each phase of the sequence, summed (open, handshake, connect, createStream).
    std::atomic<uint64_t> phaseUs[5] = {};
};

// Player plays m_stream; Publisher publishes it live from tags; Churn ends at play or publish
// start and is replaced by its Engine; Idle stops after connect.
enum class Role { Player, Publisher, Churn, Idle };

// A client connection whose replies drive it forward: OnReadable feeds bytes to the handshake or
// to the chunk parser, the parser calls OnChunk, whole non-media messages reach OnMessage, and
// each reply queues the next command into m_out for Pump to write.
class Conn : public RTMP::IChunkHandler {
public:
    // kReady is a player holding its play; kDone makes the Engine close it and, under churn,
    // replace it. A fresh Conn starts in kDone until Open succeeds.
    enum State { kConnecting, kHandshake, kConnect, kCreate, kStarting, kRunning, kDone, kReady };

    Conn(Role role, uint16_t port, std::string app, std::string stream, Shared* shared)
        : m_role(role), m_port(port), m_app(std::move(app)), m_stream(std::move(stream)), m_shared(shared) {
        // The parser calls OnChunk synchronously from Parse. The handshake is the plain one
        // without digest, and the outgoing chunk size matches the chunk-size message sent right
        // after the handshake.
        m_parser.SetHandler(this);
        m_handshake.SetDigest(false);
        m_queue.SetChunkSize(4096);
    }
    ~Conn() override { Close(); }

    int Fd() const { return m_fd; }
    State GetState() const { return m_state; }

    // Starts a non-blocking connect and queues C0 and C1; false when the socket or connect fails,
    // leaving the state kDone.
    bool Open() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect normally reports EINPROGRESS; completion shows up as writability,
        // which is when the queued C0 and C1 go out.
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS)
            return false;
        m_state = kConnecting;
        Phase(0);
        NW::NWBuffer b;
        m_handshake.MakeC0C1(b);
        Append(b);
        return true;
    }

    // Adds the microseconds since the previous Phase call into phaseUs[i] and restarts the timer;
    // the first call only records the time. E.g. Open at 1000 µs and handshake done at 1800 µs add
    // 800 to phaseUs[1].
    void Phase(int i) {
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        if (m_phaseAt != 0)
            m_shared->phaseUs[i].fetch_add(uint64_t(now - m_phaseAt), std::memory_order_relaxed);
        m_phaseAt = now;
    }

    // Safe to call twice; kDone also makes the Engine skip this connection's events.
    void Close() {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_state = kDone;
    }

    // Readable: consume what is there. False when the connection ended.
    bool OnReadable() {
        // Edge-triggered epoll reports readability once per change, so recv runs until EAGAIN; 0
        // means the peer closed. A Feed that ends the session stops reading at once.
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            if (!Feed(buf, size_t(n)))
                return false;
            if (m_state == kDone)
                return false;
        }
    }

    // Writes what is pending; true when nothing is left.
    bool Pump() {
        // Also false when the socket buffer is full: callers tell that apart from an error by
        // errno == EAGAIN, and the next call resumes at m_outPos.
        while (m_outPos < m_out.size()) {
            const ssize_t n = send(m_fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            m_outPos += size_t(n);
        }
        m_out.clear();
        m_outPos = 0;
        return true;
    }
    bool HasOutput() const { return m_outPos < m_out.size(); }

    void SendPlay() {
        // A set-buffer-length of 1000 ms for this stream is sent right after play.
        RTMP::MCtrlUserCtrl buffer(RTMP::CTRL_SET_BUFFER_LENGTH, m_streamId, 1000);
        std::unique_ptr<RTMP::MCommand> play(Command("play", 0, m_streamId));
        play->AddArgument(AMF::NewAMFString(m_stream.c_str()));
        if (m_app == "vod")
            play->AddArgument(AMF::NewAMFNumber(0));  // a recorded stream from its start
        Send(*play);
        Send(buffer);
        m_state = kStarting;
        // The start point of the time-to-first-video that OnChunk records.
        m_playAt = Clock::now();
        Phase(3);
    }

    // Publisher: sends the tags that are due; returns false when the connection broke.
    void PublishDue(const std::vector<Tag>& tags, int64_t nowMs) {
        // Tag k of pass n is due at n × span + time ms after m_pubStart, and all tags already due
        // go out in one call. E.g. with the last tag at 9960, span is 10000, so a tag at 500 in
        // pass 2 is due 20500 ms after the start.
        if (m_role != Role::Publisher || m_state != kRunning || tags.empty())
            return;
        if (m_pubStart == 0) {
            m_pubStart = nowMs;
            m_shared->publishStartMs = nowMs;
        }
        const uint32_t span = tags.back().time + 40;
        // At most 1 MiB waits unsent; a server that reads slowly leaves the remaining due tags for
        // later calls, where they are sent late but keep their scheduled timestamps.
        while (m_out.size() - m_outPos < 1 << 20) {
            const Tag& t = tags[m_next];
            const uint64_t at = uint64_t(m_loop) * span + t.time;
            if (int64_t(at) > nowMs - m_pubStart)
                break;
            // Sequence headers and script data go only in the first pass, so codec configuration
            // and metadata are sent once.
            if (m_loop == 0 || !IsSequenceHeader(t)) {
                RTMP::PacketHeader h;
                // Audio goes on chunk stream 4, video on 6 and anything else on 5.
                h.chunkStreamId = t.type == RTMP::MSG_AUDIO ? 4 : t.type == RTMP::MSG_VIDEO ? 6 : 5;
                h.timestamp = uint32_t(at);
                h.typeId = t.type;
                h.streamId = m_streamId;
                h.length = uint32_t(t.data.size());
                NW::NWBuffer payload, out;
                payload.Write(reinterpret_cast<const uint8_t*>(t.data.data()), uint32_t(t.data.size()));
                m_queue.WriteMessage(out, h, payload);
                Append(out);
            }
            if (++m_next == tags.size()) {
                m_next = 0;
                ++m_loop;
            }
        }
    }

    // Media is counted per chunk and never assembled, so payloads are not copied; every other
    // message type goes through the assembler.
    void OnChunk(const RTMP::PacketHeader& header, const RTMP::ChunkData& data) override {
        const uint32_t type = header.typeId & 0xFF;
        if (type == RTMP::MSG_AUDIO || type == RTMP::MSG_VIDEO) {
            m_shared->mediaBytes.fetch_add(data.length, std::memory_order_relaxed);
            if (header.pieceKind == RTMP::PIECE_FIRST || header.pieceKind == RTMP::PIECE_WHOLE) {
                m_shared->frames.fetch_add(1, std::memory_order_relaxed);
                if (!m_gotMedia) {
                    m_gotMedia = true;
                    m_shared->playing.fetch_add(1);
                }
                if (type == RTMP::MSG_VIDEO && !m_gotVideo) {
                    m_gotVideo = true;
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_playAt);
                    std::lock_guard<std::mutex> g(m_shared->startLock);
                    m_shared->firstVideoUs.push_back(uint32_t(us.count()));
                }
                // Lag of live video: how long after its due time at the publisher it arrives here.
                const int64_t start = m_shared->publishStartMs.load(std::memory_order_relaxed);
                // Every fourth video frame inside the measuring window: lag is now minus the
                // publisher's schedule, clamped at 0. E.g. start 1000, timestamp 2000, arrival at
                // 3150 gives 150 ms.
                if (type == RTMP::MSG_VIDEO && start != 0 && m_shared->measure.load(std::memory_order_relaxed) &&
                    (++m_sample & 3) == 0) {
                    const int64_t lag = NowMs() - (start + int64_t(header.timestamp));
                    std::lock_guard<std::mutex> g(m_shared->lagLock);
                    m_shared->lags.push_back(uint32_t(std::max<int64_t>(0, lag)));
                }
            }
            return;
        }
        // Add returns null until the last chunk of a message arrives; after handling, that chunk
        // stream's assembly is reset for the next message.
        RTMP::PPacket* p = m_assembly.Add(header, data);
        if (p == nullptr)
            return;
        OnMessage(*p);
        m_assembly.Reset(header.chunkStreamId);
    }

private:
    // Video with codec id 7 and packet type 0, audio with sound format 10 and packet type 0, and
    // every script-data tag count as sequence headers; payloads under 2 bytes never do.
    static bool IsSequenceHeader(const Tag& t) {
        if (t.data.size() < 2)
            return false;
        if (t.type == RTMP::MSG_VIDEO)
            return (uint8_t(t.data[0]) & 0x0F) == 7 && t.data[1] == 0;
        if (t.type == RTMP::MSG_AUDIO)
            return (uint8_t(t.data[0]) >> 4) == 10 && t.data[1] == 0;
        return t.type != RTMP::MSG_DATA ? false : true;
    }

    // Drains all of b's readable bytes onto the end of m_out.
    void Append(NW::NWBuffer& b) {
        const uint32_t n = b.GetReadable();
        const size_t at = m_out.size();
        m_out.resize(at + n);
        b.Read(reinterpret_cast<uint8_t*>(&m_out[at]), n);
    }

    // Encodes the message, then chunks it through m_queue at its 4096-byte chunk size before
    // queuing.
    void Send(RTMP::MBase& message) {
        RTMP::PPacket packet;
        message.Encode(packet);
        NW::NWBuffer out;
        m_queue.WriteMessage(out, packet.header, packet.payload);
        Append(out);
    }

    // Connection-level commands use chunk stream 3 and stream commands use chunk stream 8; the
    // caller owns the result and wraps it in unique_ptr.
    RTMP::MCommand* Command(const char* name, uint32_t tid, uint32_t streamId) {
        auto* c = new RTMP::MCommand(streamId == 0 ? 3 : 8, 0, streamId);
        c->SetName(name);
        c->SetTransactionId(tid);
        return c;
    }

    // During the handshake, bytes collect in m_hs until S0, S1 and S2 are complete; then C2, the
    // chunk size and connect are queued. Afterwards everything goes to the parser, and an
    // acknowledgement follows once a window's worth has arrived.
    bool Feed(const uint8_t* data, size_t n) {
        m_recvBytes += n;
        if (m_state == kConnecting || m_state == kHandshake) {
            m_hs.append(reinterpret_cast<const char*>(data), n);
            // S0, S1 and S2 together are 1 + 2 × 1536 = 3073 bytes.
            if (m_hs.size() < 1 + 2 * 1536)
                return true;
            NW::NWBuffer b;
            b.Write(reinterpret_cast<const uint8_t*>(m_hs.data()), 1 + 2 * 1536);
            if (m_handshake.ParseS0(b) != 0 || m_handshake.MakeC2FromS1S2(b) != 0)
                return false;
            Append(b);
            RTMP::MCtrlChunkSize size(4096);
            Send(size);
            std::unique_ptr<RTMP::MCommand> c(Command("connect", 1, 0));
            c->SetCommandString("app", m_app.c_str());
            c->SetCommandString("tcUrl", ("rtmp://127.0.0.1/" + m_app).c_str());
            c->SetCommandNumber("objectEncoding", 0);
            Send(*c);
            m_state = kConnect;
            Phase(1);
            // Bytes after S2 are already chunks from the server and must reach the parser rather
            // than be dropped.
            const std::string rest = m_hs.substr(1 + 2 * 1536);
            m_hs.clear();
            m_hs.shrink_to_fit();
            if (!rest.empty())
                Parse(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
            return true;
        }
        Parse(data, n);
        // Acknowledge per the window the server asked for.
        if (m_window && m_recvBytes - m_lastAck >= m_window) {
            m_lastAck = m_recvBytes;
            RTMP::MCtrlAckWndSize ack{uint32_t(m_recvBytes)};
            Send(ack);
        }
        return true;
    }

    // Appends to the parser's input buffer; OnChunk runs from within Parse for each complete
    // chunk.
    void Parse(const uint8_t* data, size_t n) {
        NW::NWBuffer& in = m_parser.GetInputBuffer();
        in.Write(data, uint32_t(n));
        m_parser.Parse();
    }

    // Handles chunk size, window size and command messages; every other message type is ignored.
    void OnMessage(RTMP::PPacket& p) {
        const uint32_t type = p.header.typeId & 0xFF;
        if (type == RTMP::MSG_CHUNK_SIZE) {
            RTMP::MCtrlChunkSize m;
            // Later incoming chunks are split at the server's new size; without this, parsing
            // would lose step with the stream.
            if (m.Decode(p))
                m_parser.SetChunkSize(m.m_nChunkSize);
            return;
        }
        if (type == RTMP::MSG_WINDOW_SIZE) {
            RTMP::MCtrlSetWndSize m;
            if (m.Decode(p))
                m_window = m.m_nWindowSize;
            return;
        }
        if (type != RTMP::MSG_COMMAND)
            return;
        RTMP::MCommand c;
        // Any exception from decoding drops that command.
        try {
            if (!c.Decode(p))
                return;
        } catch (...) {
            return;
        }
        const std::string name = c.GetName();
        // Argument 1 is the transaction id: 1 answers connect and 2 answers createStream.
        const AMF::AMFNumber* tidNumber = AMF::AsNumber(c.RefArgument(1));
        const uint32_t tid = tidNumber ? uint32_t(tidNumber->GetDouble()) : 0;
        if (name == "_result" && tid == 1 && m_state == kConnect && m_role == Role::Idle) {
            // Connected, and from now on silent.
            m_state = kRunning;
            m_shared->connected.fetch_add(1);
        } else if (name == "_result" && tid == 1 && m_state == kConnect) {
            std::unique_ptr<RTMP::MCommand> create(Command("createStream", 2, 0));
            Send(*create);
            m_state = kCreate;
            Phase(2);
        } else if (name == "_result" && tid == 2 && m_state == kCreate) {
            // Argument 3 holds the stream id, taken as 1 when it is not a number.
            const AMF::AMFNumber* id = AMF::AsNumber(c.RefArgument3());
            m_streamId = id ? uint32_t(id->GetDouble()) : 1;
            if (m_role == Role::Publisher) {
                std::unique_ptr<RTMP::MCommand> pub(Command("publish", 0, m_streamId));
                pub->AddArgument(AMF::NewAMFString(m_stream.c_str()));
                pub->AddArgument(AMF::NewAMFString("live"));
                Send(*pub);
            } else if (m_role == Role::Player && m_shared->holdPlays) {
                m_state = kReady;
                m_shared->readyToPlay.fetch_add(1);
                return;
            } else {
                SendPlay();
            }
            if (m_role == Role::Publisher) {
                m_state = kStarting;
                Phase(3);
            }
            // Churn reaches here after SendPlay, so with churnAtCreate the cycle counts as soon as
            // play is queued, without waiting for onStatus.
            if (m_role == Role::Churn && m_shared->churnAtCreate) {
                m_shared->cycles.fetch_add(1, std::memory_order_relaxed);
                m_state = kDone;
            }
        } else if (name == "onStatus") {
            const AMF::AMFTable* info = AMF::AsTable(c.RefArgument3());
            const AMF::AMFString* code = info ? AMF::AsString(info->GetMember("code")) : nullptr;
            const std::string text = code ? code->c_str() : "";
            // A start moves into kRunning, which starts publishing; churn connections count a
            // cycle and finish instead.
            if (text == "NetStream.Play.Start" || text == "NetStream.Publish.Start") {
                m_state = kRunning;
                if (m_role == Role::Churn) {
                    m_shared->cycles.fetch_add(1, std::memory_order_relaxed);
                    m_state = kDone;
                }
            } else if (text.find("Failed") != std::string::npos || text.find("NotFound") != std::string::npos ||
                       text.find("BadName") != std::string::npos) {
                // The connection ends, and the Engine does not count it again because it is
                // already kDone.
                m_shared->failures.fetch_add(1);
                m_state = kDone;
            }
        }
    }

    Role m_role;
    uint16_t m_port;
    std::string m_app, m_stream;
    Shared* m_shared;
    int m_fd = -1;
    State m_state = kDone;
    RTMP::Handshake m_handshake;
    RTMP::PacketParser m_parser;
    RTMP::MsgQueue m_queue;
    RTMP::ChunkAssembler m_assembly;
    // Handshake bytes received so far; freed once the handshake completes.
    std::string m_hs;
    // Queued outgoing bytes; m_outPos is how far Pump has sent.
    std::string m_out;
    size_t m_outPos = 0;
    // Total bytes received, and the total at the last acknowledgement.
    uint64_t m_recvBytes = 0, m_lastAck = 0;
    // The server's acknowledgement window; 0 until one arrives.
    uint32_t m_window = 0;
    uint32_t m_streamId = 0;
    bool m_gotMedia = false;
    bool m_gotVideo = false;
    Clock::time_point m_playAt;
    // Counter that picks every fourth video frame for lag sampling.
    uint32_t m_sample = 0;
    // publisher
    int64_t m_phaseAt = 0;
    // Steady-clock ms of this publisher's first send; 0 until PublishDue first runs in kRunning.
    int64_t m_pubStart = 0;
    // Index of the next tag to send, and how many full passes over the tags are done.
    size_t m_next = 0;
    uint32_t m_loop = 0;
};

// One thread driving many connections. Churn connections are replaced as soon as they finish.
class Engine {
public:
    // One epoll set per Engine, driven only by its own thread.
    Engine(Shared* shared, uint16_t port) : m_shared(shared), m_port(port) { m_ep = epoll_create1(EPOLL_CLOEXEC); }
    // The thread is joined before the connections are destroyed, because Loop holds raw pointers
    // to them.
    ~Engine() {
        Stop();
        m_conns.clear();
        close(m_ep);
    }

    // Connections are added before Start, because Loop reads m_conns without a lock.
    void AddPlayers(uint32_t n, const std::string& app, const std::string& stream) {
        for (uint32_t i = 0; i < n; ++i)
            Add(std::make_unique<Conn>(Role::Player, m_port, app, stream, m_shared));
    }
    // Connections that go through the handshake and the connect command and then say nothing.
    void AddIdle(uint32_t n, const std::string& app) {
        for (uint32_t i = 0; i < n; ++i)
            Add(std::make_unique<Conn>(Role::Idle, m_port, app, "", m_shared));
    }
    void AddPublisher(const std::string& stream, std::vector<Tag> tags) {
        m_tags = std::move(tags);
        Add(std::make_unique<Conn>(Role::Publisher, m_port, "live", stream, m_shared));
    }
    // Churn: keeps `parallel` connections cycling.
    void SetChurn(uint32_t parallel, const std::string& app, const std::string& stream) {
        m_churnApp = app;
        m_churnStream = stream;
        for (uint32_t i = 0; i < parallel; ++i)
            Add(std::make_unique<Conn>(Role::Churn, m_port, app, stream, m_shared));
        m_churn = true;
    }

    void Start() { m_thread = std::thread([this] { Loop(); }); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // A connection whose Open fails counts as a failure and is dropped.
    void Add(std::unique_ptr<Conn> c) {
        if (!c->Open()) {
            m_shared->failures.fetch_add(1);
            return;
        }
        epoll_event ev{};
        // Read and write readiness are both edge-triggered, so each event drains reads and
        // attempts a write; the raw pointer stays valid because unique_ptr keeps each Conn in
        // place while the vector grows.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = c.get();
        epoll_ctl(m_ep, EPOLL_CTL_ADD, c->Fd(), &ev);
        m_conns.push_back(std::move(c));
    }

    // Runs until Stop: releases held plays once, handles socket events, sends due media and
    // pending output, and replaces finished churn connections.
    void Loop() {
        std::vector<epoll_event> events(1024);
        bool played = false;
        while (!m_stop) {
            if (!played && m_shared->holdPlays && m_shared->playsGo.load()) {
                // Every held play goes out now, back to back.
                played = true;
                for (auto& c : m_conns)
                    if (c->GetState() == Conn::kReady) {
                        c->SendPlay();
                        // A false from Pump with EAGAIN just leaves the rest for the next
                        // writability event.
                        if (!c->Pump() && errno != EAGAIN)
                            c->Close();
                    }
            }
            // A 5 ms timeout keeps publishing and churn replacement running even when no socket
            // events arrive.
            const int n = epoll_wait(m_ep, events.data(), int(events.size()), 5);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Conn*>(events[i].data.ptr);
                // Events can still arrive for a connection that was already closed in this loop.
                if (c->GetState() == Conn::kDone)
                    continue;
                bool ok = true;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    ok = c->OnReadable();
                // A write is attempted on every event, whichever readiness it reports.
                if (ok)
                    ok = c->Pump() || errno == EAGAIN;
                if (!ok || c->GetState() == Conn::kDone) {
                    if (c->GetState() == Conn::kDone)
                        c->Pump();  // the last command goes out before the close
                    // Ending without reaching kDone counts as a failure, except under churn.
                    if (c->GetState() != Conn::kDone && !m_churn)
                        m_shared->failures.fetch_add(1);
                    c->Close();
                }
            }
            const int64_t now = NowMs();
            // Output created outside event handling, such as published media, is written here,
            // since edge-triggered writability would not fire again for it.
            for (auto& c : m_conns) {
                c->PublishDue(m_tags, now);
                if (c->HasOutput() && c->GetState() != Conn::kDone && !c->Pump() && errno != EAGAIN)
                    c->Close();
            }
            // Each finished slot gets a fresh churn Conn in place, destroying the old one and
            // closing its socket.
            if (m_churn) {
                // Finished connections are closed and replaced.
                for (auto& c : m_conns)
                    if (c->GetState() == Conn::kDone) {
                        c = std::make_unique<Conn>(Role::Churn, m_port, m_churnApp, m_churnStream, m_shared);
                        // A failed Open leaves the new Conn in kDone, so the same slot is retried
                        // on the next pass.
                        if (c->Open()) {
                            epoll_event ev{};
                            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                            ev.data.ptr = c.get();
                            epoll_ctl(m_ep, EPOLL_CTL_ADD, c->Fd(), &ev);
                        }
                    }
            }
        }
    }

    Shared* m_shared;
    uint16_t m_port;
    int m_ep;
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::vector<Tag> m_tags;
    bool m_churn = false;
    std::string m_churnApp, m_churnStream;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What a fan-out measuring window saw: the players playing when it opened, media bytes received and
// server CPU seconds spent over elapsed seconds.
struct FanOutWindow {
    uint32_t playing = 0;
    uint64_t bytes = 0;
    double cpu = 0;
    double elapsed = 0;
};

// Waits up to waitSeconds for the players to get media, lets them settle, then measures for seconds
// (lags are sampled meanwhile).
inline FanOutWindow MeasureFanOut(Shared& shared, const ServerProcess& server, uint32_t players, int waitSeconds,
                                  double seconds) {
    FanOutWindow w;
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    // Polls every 50 ms until the expected players receive media or the wait runs out, then
    // settles for 500 ms before snapshots.
    while (shared.playing.load() < players && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    w.playing = shared.playing.load();
    const uint64_t b0 = shared.mediaBytes.load();
    const double cpu0 = server.CpuSeconds();
    const auto t0 = Clock::now();
    // Enables lag sampling in every player for exactly the measured interval.
    shared.measure = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    shared.measure = false;
    w.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    w.bytes = shared.mediaBytes.load() - b0;
    w.cpu = server.CpuSeconds() - cpu0;
    return w;
}

// What a churn measuring window saw: cycles completed before and at its end, server CPU seconds spent
// and elapsed seconds.
struct ChurnWindow {
    uint64_t cyclesBefore = 0;
    uint64_t cyclesAfter = 0;
    double cpu = 0;
    double elapsed = 0;
};

// Lets the churn warm up for warmMs, then counts cycles for seconds.
inline ChurnWindow MeasureChurn(Shared& shared, const ServerProcess& server, int warmMs, double seconds) {
    ChurnWindow w;
    std::this_thread::sleep_for(std::chrono::milliseconds(warmMs));
    // (cyclesAfter − cyclesBefore) / elapsed gives cycles per second; e.g. 12000 cycles in 10.0 s
    // is 1200 per second.
    w.cyclesBefore = shared.cycles.load();
    const double cpu0 = server.CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    w.cyclesAfter = shared.cycles.load();
    w.cpu = server.CpuSeconds() - cpu0;
    w.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    return w;
}

// Sorts a copy and takes index floor(p × n), clamped to the last element; -1 for no samples. E.g.
// with 10 samples, p 0.5 gives index 5 and p 0.99 gives index 9.
inline double Percentile(std::vector<uint32_t> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A temporary folder of the benchmark, removed at exit.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X's and creates the folder; path stays empty when that fails.
        char tmpl[] = "/tmp/qvx-bench-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

}  // namespace load
