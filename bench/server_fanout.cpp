// Live fan-out: one publisher at about 1 Mbit/s and N players over loopback, against our example server
// and then nginx with its RTMP module (one worker) in the same run. Prints, for each server and N, the
// server's CPU per delivered Gbit/s, its memory per player, the p99 lag of video (arrival against the
// publisher's due time) and the ratios. QVX_BENCH_QUICK=1 runs one small N for two seconds.
#include "bench/RtmpLoad.h"

namespace {

struct Result {
    bool ok = false;
    double gbps = 0;
    double cpuPerGbps = 0;  // CPU cores per delivered Gbit/s
    double kbPerPlayer = 0;
    double p99 = 0;
    uint32_t playing = 0;
    uint64_t failures = 0;
};

Result FanOut(load::ServerProcess& server, uint16_t port, const std::vector<load::Tag>& tags, uint32_t players,
              double seconds) {
    Result r;
    load::Shared shared;
    load::Engine publisher(&shared, port);
    publisher.AddPublisher("fan", tags);
    publisher.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const double rss0 = server.RssKb();
    const uint32_t threads = std::min<uint32_t>(4, std::max<uint32_t>(1, players / 250));
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (uint32_t t = 0; t < threads; ++t) {
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
        engines.back()->AddPlayers(players / threads + (t < players % threads ? 1 : 0), "live", "fan");
    }
    for (auto& e : engines)
        e->Start();
    // Every player gets media (bounded wait) before the window opens.
    const load::FanOutWindow w = load::MeasureFanOut(shared, server, players, load::Quick() ? 5 : 20, seconds);
    const double rss1 = server.RssKb();
    for (auto& e : engines)
        e->Stop();
    publisher.Stop();
    r.playing = w.playing;
    r.gbps = double(w.bytes) * 8 / w.elapsed / 1e9;
    r.cpuPerGbps = r.gbps > 0 ? w.cpu / w.elapsed / r.gbps : 0;
    r.kbPerPlayer = (rss1 - rss0) / double(players);
    {
        std::lock_guard<std::mutex> g(shared.lagLock);
        r.p99 = load::Percentile(shared.lags, 0.99);
    }
    r.failures = shared.failures.load();
    r.ok = r.playing > 0 && w.bytes > 0;
    return r;
}

void Print(const char* who, uint32_t n, const Result& r) {
    std::printf("  %-5s N=%5u playing %5u  %6.3f Gbit/s  %6.3f cores per Gbit/s  %7.1f KB/player  p99 lag %6.0f ms"
                "  (%llu failures)\n",
                who, n, r.playing, r.gbps, r.cpuPerGbps, r.kbPerPlayer, r.p99, (unsigned long long)r.failures);
}

}  // namespace

int main() {
    const bool quick = load::Quick();
    const double seconds = quick ? 2.0 : 8.0;
    std::vector<uint32_t> counts = quick ? std::vector<uint32_t>{50} : std::vector<uint32_t>{1000, 2000, 4000, 8000};
    if (const char* n = std::getenv("QVX_FANOUT_N"))
        counts = {uint32_t(std::atoi(n))};
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    const std::string flv = dir.path + "/src.flv";
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast -b:v 900k -maxrate 900k "
              "-bufsize 900k -g 50 -c:a aac -b:a 96k -f flv -y '" + flv + "' 2>&1");
    const std::vector<load::Tag> tags = load::ReadFlv(flv);
    if (tags.empty()) {
        std::printf("fan-out: no ffmpeg to make the source: skipped\n");
        return 0;
    }
    std::printf("fan-out: one ~1 Mbit/s publisher, N players, %.0f s measured per run\n", seconds);
    for (uint32_t n : counts) {
        load::ServerProcess ours;
        uint16_t portOurs = 0;
        if (!load::StartOursOnFreePort(ours, &portOurs, dir.path + "/", dir.path, 8))
            return 0;
        const Result a = FanOut(ours, portOurs, tags, n, seconds);
        ours.Stop();
        Print("ours", n, a);
        if (!a.ok)
            std::printf("  our server delivered nothing (does it play live yet?)\n");
        load::ServerProcess nginx;
        uint16_t portNginx = 0;
        if (!load::StartNginxReference(nginx, &portNginx, dir.path, dir.path))
            continue;
        const Result b = FanOut(nginx, portNginx, tags, n, seconds);
        nginx.Stop();
        Print("nginx", n, b);
        if (a.ok && b.ok)
            std::printf("  ratio ours/nginx at N=%u: CPU per Gbit/s %.2fx (target <= 0.6)  memory per player %.2fx "
                        "(target <= 1)  p99 lag %.0f vs %.0f ms\n",
                        n, b.cpuPerGbps > 0 ? a.cpuPerGbps / b.cpuPerGbps : 0.0,
                        b.kbPerPlayer > 0 ? a.kbPerPlayer / b.kbPerPlayer : 0.0, a.p99, b.p99);
    }
    return 0;
}
