// Connection churn: connect, plain handshake, connect command, createStream, play of a live stream being
// published (until NetStream.Play.Start) and close, as fast as
// a few load threads can, against our example server and then nginx with its RTMP module in the same
// run. Prints completed cycles per second, server CPU per thousand cycles and the ratios.
// QVX_BENCH_QUICK=1 runs a second per server.
#include "bench/RtmpLoad.h"

namespace {

struct Result {
    double rate = 0;
    double cpuPerK = 0;
    uint64_t failures = 0;
    bool ok = false;
};

Result Churn(load::ServerProcess& server, uint16_t port, bool atCreate, double seconds,
             const std::vector<load::Tag>& tags) {
    Result r;
    load::Shared shared;
    shared.churnAtCreate = atCreate;
    // A live stream to play, so that every play starts at once on both servers.
    load::Shared pubShared;
    load::Engine publisher(&pubShared, port);
    if (!tags.empty()) {
        publisher.AddPublisher("churn", tags);
        publisher.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (int i = 0; i < 2; ++i) {
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
        engines.back()->SetChurn(std::getenv("QVX_CHURN_PARALLEL") ? uint32_t(std::atoi(std::getenv("QVX_CHURN_PARALLEL"))) : 16u, "live", "churn");
    }
    for (auto& e : engines)
        e->Start();
    const load::ChurnWindow w = load::MeasureChurn(shared, server, 200, seconds);
    const uint64_t c0 = w.cyclesBefore, c1 = w.cyclesAfter;
    const double elapsed = w.elapsed;
    for (auto& e : engines)
        e->Stop();
    publisher.Stop();
    r.rate = double(c1 - c0) / elapsed;
    r.cpuPerK = c1 > c0 ? w.cpu * 1000.0 / double(c1 - c0) : 0;
    r.failures = shared.failures.load();
    if (std::getenv("QVX_CHURN_TRACE") && c1 > 0)
        std::printf("  phases (ms per cycle): handshake %.2f connect %.2f createStream %.2f\n",
                    double(shared.phaseUs[1].load()) / 1000.0 / double(c1),
                    double(shared.phaseUs[2].load()) / 1000.0 / double(c1),
                    double(shared.phaseUs[3].load()) / 1000.0 / double(c1));
    r.ok = c1 > c0;
    return r;
}

}  // namespace

int main() {
    const double seconds = load::Quick() ? 1.0 : 5.0;
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    // Does our server answer play yet? With a publisher-less live name it must say Play.Start (as nginx
    // does) for the whole sequence to count; otherwise cycles end once play is sent, on both servers.
    const bool fullPlay = std::getenv("QVX_CHURN_AT_CREATE") == nullptr;
    const std::string flv = dir.path + "/src.flv";
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -t 10 -c:v libx264 "
              "-preset ultrafast -g 25 -f flv -y '" + flv + "' 2>&1");
    const std::vector<load::Tag> tags = load::ReadFlv(flv);
    std::printf("churn: connect + handshake + connect + createStream + play%s + close, 32 in parallel, %.0f s each\n",
                fullPlay ? " (until Play.Start)" : " (sent)", seconds);

    load::ServerProcess ours;
    uint16_t portOurs = 0;
    if (!load::StartOursOnFreePort(ours, &portOurs, dir.path + "/", dir.path, 4))
        return 0;
    Result a = Churn(ours, portOurs, !fullPlay, seconds, tags);
    bool atCreate = !fullPlay;
    if (!a.ok && fullPlay) {
        // The play answer is missing: measure the part both can do.
        atCreate = true;
        std::printf("  our server does not answer play on an unpublished name: cycles end at play sent\n");
        a = Churn(ours, portOurs, true, seconds, tags);
    }
    ours.Stop();
    std::printf("  ours : %9.0f cycles/s  %7.3f CPU-s per 1000 cycles  (%llu failures)\n", a.rate, a.cpuPerK,
                (unsigned long long)a.failures);

    load::ServerProcess nginx;
    uint16_t portNginx = 0;
    if (!load::StartNginxReference(nginx, &portNginx, dir.path, dir.path))
        return 0;
    const Result b = Churn(nginx, portNginx, atCreate, seconds, tags);
    nginx.Stop();
    std::printf("  nginx: %9.0f cycles/s  %7.3f CPU-s per 1000 cycles  (%llu failures)\n", b.rate, b.cpuPerK,
                (unsigned long long)b.failures);
    if (b.rate > 0)
        std::printf("  ratio ours/nginx: rate %.2fx (target >= 1)   CPU per cycle %.2fx\n", a.rate / b.rate,
                    b.cpuPerK > 0 ? a.cpuPerK / b.cpuPerK : 0.0);
    return 0;
}
