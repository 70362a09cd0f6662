// Memory per connection and the handshake time-out, against our example server and nginx with its RTMP
// module (one worker) in the same run:
//   - idle: N connections through the handshake and the connect command, then silent for a while (11 s,
//     a check of the connection manager); server RSS growth per connection (target <= 16 KB; nginx's
//     printed beside it);
//   - burst: the N connections close; server RSS a while later against its level before them (target
//     within 2x);
//   - stalled: S clients send C0 only or half of C1 and stop, while a publisher and a player run; when
//     each is closed against the handshake time-out (target: all within 2 s of it), and the player must
//     still get media.
// QVX_BENCH_QUICK=1 runs small counts with a 2 s time-out; QVX_MEMORY_N and QVX_STALLED_N set the counts.
#include <poll.h>

#include "bench/RtmpLoad.h"

namespace {

struct IdleResult {
    bool ok = false;
    uint32_t connected = 0;
    double rssBefore = 0;  // KB
    double rssIdle = 0;
    double rssAfter = 0;
    double kbPerConn = 0;
};

IdleResult Idle(load::ServerProcess& server, uint16_t port, uint32_t n, double idleSeconds, double settleSeconds) {
    IdleResult r;
    // A first client warms the code and the pools every connection touches.
    {
        load::Shared warm;
        load::Engine e(&warm, port);
        e.AddIdle(8, "live");
        e.Start();
        const auto end = load::Clock::now() + std::chrono::seconds(5);
        while (warm.connected.load() < 8 && load::Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r.rssBefore = server.RssKb();
    load::Shared shared;
    const uint32_t threads = std::min<uint32_t>(4, std::max<uint32_t>(1, n / 2500));
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (uint32_t t = 0; t < threads; ++t) {
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
        engines.back()->AddIdle(n / threads + (t < n % threads ? 1 : 0), "live");
    }
    for (auto& e : engines)
        e->Start();
    const auto end = load::Clock::now() + std::chrono::seconds(load::Quick() ? 10 : 60);
    while (shared.connected.load() < n && load::Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held a while, as idle clients are: what the arrivals left behind may be given back meanwhile.
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    r.connected = shared.connected.load();
    r.rssIdle = server.RssKb();
    r.kbPerConn = r.connected ? (r.rssIdle - r.rssBefore) / double(r.connected) : 0;
    for (auto& e : engines)
        e->Stop();
    engines.clear();  // closes every socket
    // Long enough for the connections to go and a trim of what they left behind to run.
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    r.rssAfter = server.RssKb();
    r.ok = r.connected > 0;
    return r;
}

struct StallResult {
    uint32_t opened = 0;
    uint32_t closed = 0;
    double earliest = 0;  // seconds after open
    double latest = 0;
    uint32_t playing = 0;
    uint64_t failures = 0;
};

StallResult Stall(uint16_t port, uint32_t n, int boundSeconds, const std::vector<load::Tag>& tags) {
    StallResult r;
    load::Shared shared;
    load::Engine publisher(&shared, port);
    publisher.AddPublisher("stall", tags);
    publisher.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // C0 and C1 of a plain handshake: version 3, then 1536 bytes.
    std::vector<uint8_t> hello(1 + 1536, 0);
    hello[0] = 3;
    struct Stalled {
        int fd;
        load::Clock::time_point opened;
        double closedAfter = -1;
    };
    std::vector<Stalled> stalled;
    for (uint32_t i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto opened = load::Clock::now();
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        const size_t part = i % 2 == 0 ? 1 : 1 + 768;
        if (send(fd, hello.data(), part, MSG_NOSIGNAL) != ssize_t(part)) {
            close(fd);
            continue;
        }
        stalled.push_back(Stalled{fd, opened});
    }
    r.opened = uint32_t(stalled.size());
    // The player comes while they all wait.
    load::Engine player(&shared, port);
    player.AddPlayers(1, "live", "stall");
    player.Start();
    const auto end = load::Clock::now() + std::chrono::seconds(boundSeconds + 10);
    uint32_t open = r.opened;
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    while (open > 0 && load::Clock::now() < end) {
        fds.clear();
        index.clear();
        for (size_t i = 0; i < stalled.size(); ++i)
            if (stalled[i].closedAfter < 0) {
                fds.push_back(pollfd{stalled[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        const auto now = load::Clock::now();
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            uint8_t buf[4096];
            if (recv(fds[k].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
                continue;  // the handshake answer
            Stalled& s = stalled[index[k]];
            s.closedAfter = std::chrono::duration<double>(now - s.opened).count();
            --open;
        }
    }
    r.earliest = 1e9;
    for (Stalled& s : stalled) {
        if (s.closedAfter >= 0) {
            ++r.closed;
            r.earliest = std::min(r.earliest, s.closedAfter);
            r.latest = std::max(r.latest, s.closedAfter);
        }
        close(s.fd);
    }
    if (r.closed == 0)
        r.earliest = 0;
    r.playing = shared.playing.load();
    r.failures = shared.failures.load();
    player.Stop();
    publisher.Stop();
    return r;
}

}  // namespace

int main() {
    const bool quick = load::Quick();
    uint32_t n = quick ? 500 : 10000;
    uint32_t stalledN = quick ? 200 : 5000;
    if (const char* v = std::getenv("QVX_MEMORY_N"))
        n = uint32_t(std::atoi(v));
    if (const char* v = std::getenv("QVX_STALLED_N"))
        stalledN = uint32_t(std::atoi(v));
    const int bound = quick ? 2 : 10;
    const double settle = quick ? 3.0 : 12.0;
    const double idle = quick ? 0.5 : 11.0;
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    setenv("RTMP_HANDSHAKE_TIMEOUT", std::to_string(bound).c_str(), 1);

    std::printf("memory: %u idle connections (handshake + connect), then closed; %u stalled handshakes, "
                "time-out %d s\n", n, stalledN, bound);
    load::ServerProcess ours;
    uint16_t portOurs = 0;
    if (!load::StartOursOnFreePort(ours, &portOurs, dir.path + "/", dir.path, 4))
        return 0;
    const IdleResult a = Idle(ours, portOurs, n, idle, settle);
    std::printf("  ours : %5u connected  %7.1f KB per idle connection (target <= 16)  RSS before %.1f MB, "
                "with them %.1f MB, %.0f s after they closed %.1f MB: %.2fx (target <= 2)\n",
                a.connected, a.kbPerConn, a.rssBefore / 1024, a.rssIdle / 1024, settle, a.rssAfter / 1024,
                a.rssBefore > 0 ? a.rssAfter / a.rssBefore : 0.0);

    const std::string flv = dir.path + "/src.flv";
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -t 10 -c:v libx264 "
              "-preset ultrafast -g 25 -f flv -y '" + flv + "' 2>&1");
    const std::vector<load::Tag> tags = load::ReadFlv(flv);
    if (tags.empty()) {
        std::printf("  stalled: no ffmpeg to make the source: skipped\n");
    } else {
        const StallResult s = Stall(portOurs, stalledN, bound, tags);
        std::printf("  ours : stalled %u opened, %u closed, %.2f to %.2f s after open: latest %.2f s past the "
                    "time-out (target <= 2); the player %s (%llu failures)\n",
                    s.opened, s.closed, s.earliest, s.latest, s.latest - bound,
                    s.playing ? "played" : "got NO media", (unsigned long long)s.failures);
    }
    ours.Stop();

    load::ServerProcess nginx;
    uint16_t portNginx = 0;
    if (!load::StartNginxReference(nginx, &portNginx, dir.path, dir.path))
        return 0;
    const IdleResult b = Idle(nginx, portNginx, n, 0.5, 1.0);
    nginx.Stop();
    std::printf("  nginx: %5u connected  %7.1f KB per idle connection  RSS before %.1f MB, with them %.1f MB, "
                "after %.1f MB\n",
                b.connected, b.kbPerConn, b.rssBefore / 1024, b.rssIdle / 1024, b.rssAfter / 1024);
    if (a.ok && b.ok && b.kbPerConn > 0)
        std::printf("  ratio ours/nginx per idle connection: %.2fx\n", a.kbPerConn / b.kbPerConn);
    return 0;
}
