// Memory after churn, against our example server and nginx with its RTMP module in the same run: rounds
// of publishers coming and going with players of their streams and of a file, and clients that connect,
// play and leave at once; after each round every client leaves and the server is idle a while. Prints the
// server's RSS before, after each round once idle, what the rounds after the first added (target <= 1 MB:
// a round gives back what it took, the next ones add nothing) and the ratio of what the first round left
// (RSS once idle over RSS before) to nginx's.
// QVX_BENCH_QUICK=1 runs short rounds; QVX_CHURN_ROUNDS sets their number (at least 2).
#include "bench/RtmpLoad.h"

namespace {

struct Rounds {
    double before = 0;  // KB
    std::vector<double> idle;
    uint64_t cycles = 0;
    uint32_t playing = 0;
    uint64_t failures = 0;
};

Rounds Churn(load::ServerProcess& server, uint16_t port, const std::vector<load::Tag>& tags, int rounds,
             double seconds, double settle) {
    Rounds r;
    // A first client warms the code and the pools every connection touches.
    {
        load::Shared warm;
        load::Engine e(&warm, port);
        e.AddPublisher("warm", tags);
        e.AddPlayers(2, "live", "warm");
        e.AddPlayers(1, "vod", "src");
        e.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        e.Stop();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    r.before = server.RssKb();
    for (int round = 0; round < rounds; ++round) {
        load::Shared shared;
        std::vector<std::unique_ptr<load::Engine>> publishers, players;
        std::vector<std::string> names;
        for (int p = 0; p < 4; ++p) {
            names.push_back("r" + std::to_string(round) + "p" + std::to_string(p));
            publishers.push_back(std::make_unique<load::Engine>(&shared, port));
            publishers.back()->AddPublisher(names.back(), tags);
            publishers.back()->Start();
        }
        // Published before anyone plays: ours answers a play of a name nobody publishes at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const std::string& name : names) {
            players.push_back(std::make_unique<load::Engine>(&shared, port));
            players.back()->AddPlayers(40, "live", name);
            players.back()->AddPlayers(10, "vod", "src");
        }
        players.push_back(std::make_unique<load::Engine>(&shared, port));
        players.back()->SetChurn(16, "live", names.front());
        for (auto& e : players)
            e->Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (auto& e : players)
            e->Stop();
        for (auto& e : publishers)
            e->Stop();
        players.clear();  // closes every socket
        publishers.clear();
        r.cycles += shared.cycles.load();
        r.playing += shared.playing.load();
        r.failures += shared.failures.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        r.idle.push_back(server.RssKb());
    }
    return r;
}

void Print(const char* who, const Rounds& r) {
    std::printf("  %s: RSS before %.1f MB, after each round once idle:", who, r.before / 1024);
    for (double kb : r.idle)
        std::printf(" %.1f", kb / 1024);
    std::printf(" MB  (%u players got media, %llu churn cycles, %llu failures)\n", r.playing,
                (unsigned long long)r.cycles, (unsigned long long)r.failures);
}

// MB the rounds after the first added, once idle.
double Added(const Rounds& r) { return r.idle.size() >= 2 ? (r.idle.back() - r.idle.front()) / 1024 : 0; }
// RSS once idle after the first round over RSS before it.
double FirstLeft(const Rounds& r) { return r.before > 0 && !r.idle.empty() ? r.idle.front() / r.before : 0; }

}  // namespace

int main() {
    const bool quick = load::Quick();
    int rounds = quick ? 2 : 4;
    if (const char* v = std::getenv("QVX_CHURN_ROUNDS"))
        rounds = std::max(2, std::atoi(v));
    const double seconds = quick ? 3.0 : 15.0;
    const double settle = 4.0;  // past the manager's second release, two seconds after the last client
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    const std::string flv = dir.path + "/src.flv";
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset ultrafast -g 25 -c:a aac -f flv -y '" +
              flv + "' 2>&1");
    const std::vector<load::Tag> tags = load::ReadFlv(flv);
    if (tags.empty()) {
        std::printf("churn memory: no ffmpeg to make the source: skipped\n");
        return 0;
    }
    std::printf("churn memory: %d rounds of %.0f s (4 publishers, 160 live and 40 file players, 16 clients "
                "connecting and playing at once), each followed by %.0f s idle\n", rounds, seconds, settle);

    load::ServerProcess ours;
    uint16_t portOurs = 0;
    if (!load::StartOursOnFreePort(ours, &portOurs, dir.path + "/", dir.path, 4))
        return 0;
    const Rounds a = Churn(ours, portOurs, tags, rounds, seconds, settle);
    ours.Stop();
    Print("ours ", a);
    std::printf("  ours : the rounds after the first added %+.1f MB (target <= 1); the first left %.2fx its RSS before\n",
                Added(a), FirstLeft(a));

    load::ServerProcess nginx;
    uint16_t portNginx = 0;
    if (!load::StartNginxReference(nginx, &portNginx, dir.path + "/", dir.path))
        return 0;
    const Rounds b = Churn(nginx, portNginx, tags, rounds, seconds, settle);
    nginx.Stop();
    Print("nginx", b);
    std::printf("  nginx: the rounds after the first added %+.1f MB; the first left %.2fx its RSS before\n", Added(b),
                FirstLeft(b));
    if (FirstLeft(b) > 0)
        std::printf("  ratio ours/nginx of what the first round left: %.2fx\n", FirstLeft(a) / FirstLeft(b));
    return 0;
}
