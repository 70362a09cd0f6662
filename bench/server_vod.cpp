// VOD: many players of one FLV file from the media folder, against our example server and then nginx's
// play module in the same run. Prints the server's CPU per delivered Gbit/s, the bytes delivered and the
// ratio. QVX_BENCH_QUICK=1 runs 50 players for two seconds (1000 otherwise).
#include "bench/RtmpLoad.h"

namespace {

// Rates and costs of one measuring window; ok only when some player was playing and media bytes
// grew during the window.
struct Result {
    bool ok = false;
    double gbps = 0;
    double cpuPerGbps = 0;
    uint32_t playing = 0;
    uint64_t failures = 0;
};

Result Vod(load::ServerProcess& server, uint16_t port, uint32_t players, double seconds) {
    Result r;
    load::Shared shared;
    // One load engine per 250 players, between 1 and 4: 50 players gives 1 engine, 1000 gives 4.
    const uint32_t threads = std::min<uint32_t>(4, std::max<uint32_t>(1, players / 250));
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (uint32_t t = 0; t < threads; ++t) {
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
        // The remainder goes one each to the first engines: 1001 players over 4 engines gives 251,
        // 250, 250, 250.
        engines.back()->AddPlayers(players / threads + (t < players % threads ? 1 : 0), "vod", "movie.flv");
    }
    for (auto& e : engines)
        e->Start();
    const auto deadline = load::Clock::now() + std::chrono::seconds(load::Quick() ? 5 : 20);
    // Measuring starts at the deadline even if not all players reached playing; r.playing records
    // how many did.
    while (shared.playing.load() < players && load::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.playing = shared.playing.load();
    // Bytes and server CPU are sampled at both ends of the window, so start-up traffic is not
    // counted.
    const uint64_t b0 = shared.mediaBytes.load();
    const double cpu0 = server.CpuSeconds();
    const auto t0 = load::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The actual elapsed time is used rather than seconds, since the sleep may overrun.
    const double elapsed = std::chrono::duration<double>(load::Clock::now() - t0).count();
    const uint64_t b1 = shared.mediaBytes.load();
    const double cpu1 = server.CpuSeconds();
    for (auto& e : engines)
        e->Stop();
    // Example: 1e9 bytes delivered over 8 s is 8e9 bits / 8 / 1e9 = 1.0 Gbit/s.
    r.gbps = double(b1 - b0) * 8 / elapsed / 1e9;
    // CPU seconds per wall second are cores in use; 2 CPU seconds over 8 s at 1.0 Gbit/s gives
    // 0.25 cores per Gbit/s. Left at 0 when nothing was delivered.
    r.cpuPerGbps = r.gbps > 0 ? (cpu1 - cpu0) / elapsed / r.gbps : 0;
    r.failures = shared.failures.load();
    r.ok = r.playing > 0 && b1 > b0;
    return r;
}

void Print(const char* who, uint32_t n, const Result& r) {
    std::printf("  %-5s N=%5u playing %5u  %6.3f Gbit/s  %6.3f cores per Gbit/s  (%llu failures)\n", who, n,
                r.playing, r.gbps, r.cpuPerGbps, (unsigned long long)r.failures);
}

}  // namespace

int main() {
    const bool quick = load::Quick();
    const double seconds = quick ? 2.0 : 8.0;
    uint32_t players = quick ? 50 : 1000;
    // atoi yields 0 for text that is not a number.
    if (const char* n = std::getenv("QVX_VOD_N"))
        players = uint32_t(std::atoi(n));
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    // Long enough that nobody reaches the end while measuring.
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 120 -c:v libx264 -preset ultrafast -b:v 900k -g 50 "
              "-c:a aac -b:a 96k -f flv -y '" + dir.path + "/movie.flv' 2>&1");
    // An empty tag list means the file was not made, which is taken as ffmpeg being unavailable.
    if (load::ReadFlv(dir.path + "/movie.flv").empty()) {
        std::printf("vod: no ffmpeg to make the file: skipped\n");
        return 0;
    }
    std::printf("vod: %u players of one 2-minute ~1 Mbit/s FLV, %.0f s measured\n", players, seconds);
    load::ServerProcess ours;
    uint16_t portOurs = 0;
    if (!load::StartOursOnFreePort(ours, &portOurs, dir.path + "/", dir.path, 8))
        return 0;
    const Result a = Vod(ours, portOurs, players, seconds);
    // Our server is stopped before nginx starts, so the two never run at the same time.
    ours.Stop();
    Print("ours", players, a);
    load::ServerProcess nginx;
    uint16_t portNginx = 0;
    if (!load::StartNginxReference(nginx, &portNginx, dir.path, dir.path))
        return 0;
    const Result b = Vod(nginx, portNginx, players, seconds);
    nginx.Stop();
    Print("nginx", players, b);
    // The ratio is printed only when both servers delivered; it prints 0 if nginx used no
    // measurable CPU.
    if (a.ok && b.ok)
        std::printf("  ratio ours/nginx: CPU per Gbit/s %.2fx (target <= 0.7)\n",
                    b.cpuPerGbps > 0 ? a.cpuPerGbps / b.cpuPerGbps : 0.0);
    else if (!a.ok)
        std::printf("  our server delivered nothing (does it play files yet?)\n");
    return 0;
}
