// File look-ups under a burst: raw clients that have all connected and made their stream send their plays
// at the same moment, against our example server and then nginx's play module in the same run, each on a
// fresh copy of the media. Cases: N players of one file with its .idx, N of one file without it yet (the
// first play builds it), and players spread over many files. Prints for each server how many started
// (got video), how many were refused, and p50/p99 from the play to the first video; then the ratio of
// the p99s (target: every player starts, ratio <= 2). QVX_BENCH_QUICK=1: 50 players and 40 over 10
// files; otherwise 300 and 1000 players of one file and 200 over 50 files.
#include "bench/RtmpLoad.h"

#include "flv/FLVIndex.h"

namespace {

struct Case {
    std::string what;
    uint32_t players;
    uint32_t files;  // players are spread over f0.flv ... (one file: movie.flv)
    bool indexed;
};

struct Result {
    bool ran = false;
    uint32_t started = 0;
    uint64_t refused = 0;
    double p50Ms = -1;
    double p99Ms = -1;
};

// The case's media: a fresh folder with its files (and their indexes when the case has them).
bool MakeMedia(const std::string& flv, const std::string& folder, const Case& c) {
    load::Run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
    for (uint32_t i = 0; i < c.files; ++i) {
        const std::string path = folder + "/" + (c.files == 1 ? std::string("movie") : "f" + std::to_string(i)) + ".flv";
        load::Run("cp '" + flv + "' '" + path + "'");
        if (c.indexed && FLVUtils::FLVIndex::MakeIndexFile(path.c_str()) < 0)
            return false;
    }
    return true;
}

Result Burst(uint16_t port, const Case& c) {
    Result r;
    load::Shared shared;
    shared.holdPlays = true;
    const uint32_t threads = std::min<uint32_t>(4, std::max<uint32_t>(1, c.players / 50));
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (uint32_t t = 0; t < threads; ++t)
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
    for (uint32_t i = 0; i < c.players; ++i) {
        const std::string name = c.files == 1 ? std::string("movie.flv") : "f" + std::to_string(i % c.files) + ".flv";
        engines[i % threads]->AddPlayers(1, "vod", name);
    }
    for (auto& e : engines)
        e->Start();
    auto deadline = load::Clock::now() + std::chrono::seconds(20);
    while (shared.readyToPlay.load() + shared.failures.load() < c.players && load::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shared.playsGo = true;
    deadline = load::Clock::now() + std::chrono::seconds(load::Quick() ? 10 : 30);
    auto answered = [&] {
        std::lock_guard<std::mutex> g(shared.startLock);
        return shared.firstVideoUs.size() + shared.failures.load();
    };
    while (answered() < c.players && load::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& e : engines)
        e->Stop();
    std::vector<uint32_t> ms;
    {
        std::lock_guard<std::mutex> g(shared.startLock);
        for (uint32_t us : shared.firstVideoUs)
            ms.push_back((us + 500) / 1000);
    }
    r.ran = true;
    r.started = uint32_t(ms.size());
    r.refused = shared.failures.load();
    r.p50Ms = load::Percentile(ms, 0.50);
    r.p99Ms = load::Percentile(ms, 0.99);
    return r;
}

void Print(const char* who, const Case& c, const Result& r) {
    std::printf("  %-5s %-34s started %4u/%-4u refused %4llu  first video p50 %6.0f ms  p99 %6.0f ms\n", who,
                c.what.c_str(), r.started, c.players, (unsigned long long)r.refused, r.p50Ms, r.p99Ms);
}

}  // namespace

int main() {
    const bool quick = load::Quick();
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    const std::string flv = dir.path + "/source.flv";
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 30 -c:v libx264 -preset ultrafast -b:v 900k -g 50 "
              "-c:a aac -b:a 96k -f flv -y '" + flv + "' 2>&1");
    if (load::ReadFlv(flv).empty()) {
        std::printf("lookup: no ffmpeg to make the file: skipped\n");
        return 0;
    }
    std::vector<Case> cases;
    if (quick) {
        cases = {{"50 of one file with its .idx", 50, 1, true},
                 {"50 of one file without its .idx", 50, 1, false},
                 {"40 over 10 files without .idx", 40, 10, false}};
    } else {
        cases = {{"300 of one file with its .idx", 300, 1, true},
                 {"300 of one file without its .idx", 300, 1, false},
                 {"1000 of one file with its .idx", 1000, 1, true},
                 {"1000 of one file without its .idx", 1000, 1, false},
                 {"200 over 50 files without .idx", 200, 50, false},
                 {"200 over 50 files with .idx", 200, 50, true}};
    }
    // QVX_LOOKUP_CASES=024: only those cases (by their place in the list), for a profile.
    if (const char* only = std::getenv("QVX_LOOKUP_CASES")) {
        std::vector<Case> picked;
        for (const char* p = only; *p; ++p)
            if (*p >= '0' && size_t(*p - '0') < cases.size())
                picked.push_back(cases[size_t(*p - '0')]);
        cases = picked;
    }
    std::printf("lookup: players of a 30 s ~1 Mbit/s FLV sending their plays at once\n");
    bool allStarted = true;
    double worst = 0;
    for (const Case& c : cases) {
        Result ours, nginx;
        const std::string media = dir.path + "/media";
        {
            if (!MakeMedia(flv, media, c)) {
                std::printf("  could not make the media of %s\n", c.what.c_str());
                return 1;
            }
            load::ServerProcess server;
            uint16_t port = 0;
            if (!load::StartOursOnFreePort(server, &port, media + "/", dir.path, 8))
                return 0;
            ours = Burst(port, c);
            server.Stop();
            Print("ours", c, ours);
        }
        if (MakeMedia(flv, media, c)) {
            load::ServerProcess server;
            uint16_t port = 0;
            if (load::StartNginxReference(server, &port, media, dir.path)) {
                nginx = Burst(port, c);
                server.Stop();
                Print("nginx", c, nginx);
            }
        }
        allStarted = allStarted && ours.started == c.players;
        if (nginx.ran && nginx.p99Ms > 0 && ours.p99Ms >= 0) {
            const double ratio = ours.p99Ms / nginx.p99Ms;
            worst = std::max(worst, ratio);
            std::printf("        ratio ours/nginx: p99 %.2fx, p50 %.2fx\n", ratio,
                        nginx.p50Ms > 0 ? ours.p50Ms / nginx.p50Ms : 0.0);
        }
    }
    std::printf("  every player of ours started: %s; worst p99 ratio %.2fx (target: all, <= 2)\n",
                allStarted ? "yes" : "NO", worst);
    return 0;
}
