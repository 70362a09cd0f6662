// What the JavaScript layer costs: connection churn and live fan-out against the C++ example server
// (rtmp_server) and then examples/server.js over the built module, in the same run. Prints the churn rate
// ratio (target: JavaScript at least half the C++ rate) and the CPU per delivered Gbit/s ratio (target:
// at most 1.1). QVX_BENCH_QUICK=1 runs a second of churn and a small fan-out.
#include <climits>
#include <cstdlib>

#include "bench/RtmpLoad.h"

namespace {

// Reads the /proc/self/exe link to get this program's own path and keeps the part before the last
// slash. readlink does not add a terminator, so the buffer leaves one byte for it. Returns an
// empty string when the link cannot be read.
std::string ExeDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "";
    self[n] = 0;
    std::string path(self);
    return path.substr(0, path.rfind('/'));
}

// Takes each colon-separated entry of PATH in order, or /usr/bin when PATH is unset, and returns
// the first dir/node that is executable; returns empty when none is. For example, "/a:/b" checks
// /a/node, then /b/node, and stops once start reaches 6. The loop test is <= rather than < so that
// a trailing empty entry is still tried.
std::string FindNode() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/node";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// examples/server.js on port, the built module beside this program, files from folder.
bool StartJS(load::ServerProcess& p, uint16_t port, const std::string& folder, const std::string& dir, uint32_t threads) {
    // The module must sit beside this program and the script one level up under examples; both are
    // found from ExeDir.
    const std::string exe = ExeDir();
    const std::string module = exe + "/qvxjs.node";
    const std::string script = exe + "/../examples/server.js";
    const std::string node = FindNode();
    // If node, the module or the script is missing, this returns false and the caller skips that
    // part of the benchmark.
    if (node.empty() || access(module.c_str(), R_OK) != 0 || access(script.c_str(), R_OK) != 0) {
        std::printf("  (needs node, %s and %s)\n", module.c_str(), script.c_str());
        return false;
    }
    // The example's settings are passed through this process's environment, which a child process
    // inherits. The values are overwritten on every call, so the churn and fan-out starts each set
    // their own port.
    setenv("QVXJS_MODULE", module.c_str(), 1);
    setenv("PORT", std::to_string(port).c_str(), 1);
    setenv("HOST", "127.0.0.1", 1);
    setenv("MEDIA", folder.c_str(), 1);
    // QVX_JS_LOG names a file that keeps the example's output (it prints one line per event then).
    const char* keep = std::getenv("QVX_JS_LOG");
    // The example only prints (one line per event) when QVX_JS_LOG names a file to keep its
    // output; otherwise the output goes to js.log in the temp dir.
    setenv("QUIET", keep ? "0" : "1", 1);
    setenv("THREADS", std::to_string(threads).c_str(), 1);
    return p.Spawn({node, script}, keep ? std::string(keep) : dir + "/js.log", port);
}

// rate is completed cycles per second, cpuPerK is the server's CPU seconds per 1000 cycles, and ok
// means at least one cycle completed.
struct Churned {
    double rate = 0;
    double cpuPerK = 0;
    bool ok = false;
};

// Two engines share one Shared, each set up by SetChurn with 16, which gives the 32 parallel
// cycles the header line announces. atCreate moves the end of a cycle to the point where play is
// sent.
Churned Churn(load::ServerProcess& server, uint16_t port, bool atCreate, double seconds) {
    Churned r;
    load::Shared shared;
    shared.churnAtCreate = atCreate;
    std::vector<std::unique_ptr<load::Engine>> engines;
    for (int i = 0; i < 2; ++i) {
        engines.push_back(std::make_unique<load::Engine>(&shared, port));
        engines.back()->SetChurn(16u, "live", "churn");
    }
    for (auto& e : engines)
        e->Start();
    const load::ChurnWindow w = load::MeasureChurn(shared, server, 300, seconds);
    const uint64_t c0 = w.cyclesBefore, c1 = w.cyclesAfter;
    const double elapsed = w.elapsed;
    for (auto& e : engines)
        e->Stop();
    // The rates come from the cycle counts before and after the window. For example, 4000 cycles
    // over 2.0 s with 1.0 CPU-s gives 2000 cycles/s and 0.25 CPU-s per 1000 cycles. The c1 > c0
    // test avoids a division by zero and marks the run as failed.
    r.rate = double(c1 - c0) / elapsed;
    r.cpuPerK = c1 > c0 ? w.cpu * 1000.0 / double(c1 - c0) : 0;
    r.ok = c1 > c0;
    return r;
}

struct Fanned {
    double gbps = 0;
    double cpuPerGbps = 0;
    uint32_t playing = 0;
    bool ok = false;
};

// The publisher runs for 800 ms before the players join, so the stream exists when they ask to
// play. Players run on a second engine that shares the same Shared.
Fanned FanOut(load::ServerProcess& server, uint16_t port, const std::vector<load::Tag>& tags, uint32_t players,
              double seconds) {
    Fanned r;
    load::Shared shared;
    load::Engine publisher(&shared, port);
    publisher.AddPublisher("fan", tags);
    publisher.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    load::Engine engine(&shared, port);
    engine.AddPlayers(players, "live", "fan");
    engine.Start();
    const load::FanOutWindow w = load::MeasureFanOut(shared, server, players, load::Quick() ? 5 : 15, seconds);
    engine.Stop();
    publisher.Stop();
    r.playing = w.playing;
    // For example, 750,000,000 bytes over 6 s is 1.0 Gbit/s. If the server also used 3 CPU-s in
    // that time, that is 0.5 cores, so 0.5 cores per Gbit/s.
    r.gbps = double(w.bytes) * 8 / w.elapsed / 1e9;
    r.cpuPerGbps = r.gbps > 0 ? w.cpu / w.elapsed / r.gbps : 0;
    r.ok = r.playing > 0 && w.bytes > 0;
    return r;
}

}  // namespace

// Runs one server at a time, C++ then JS. A server that fails to start ends the program with 0 as
// a skip; only a missing temp dir returns 1.
int main() {
    const bool quick = load::Quick();
    load::TempDir dir;
    if (dir.path.empty())
        return 1;
    const uint32_t threads = 4;

    // Churn: the C++ example first; when it does not answer play, both are measured to play sent.
    const double churnSeconds = quick ? 1.0 : 5.0;
    std::printf("js_server churn: connect + handshake + connect + createStream + play + close, 32 in parallel\n");
    load::ServerProcess cpp;
    const uint16_t portCpp = load::FreePort();
    if (!load::StartOurs(cpp, portCpp, dir.path + "/", dir.path, threads)) {
        std::printf("  the C++ example did not start: skipped\n");
        return 0;
    }
    // If no cycle completes when cycles end at play, the run is repeated with cycles ending at
    // play sent. The JS run then uses whichever mode the C++ run settled on, so both rates count
    // the same steps.
    bool atCreate = false;
    Churned a = Churn(cpp, portCpp, atCreate, churnSeconds);
    if (!a.ok) {
        atCreate = true;
        a = Churn(cpp, portCpp, atCreate, churnSeconds);
    }
    cpp.Stop();
    load::ServerProcess js;
    const uint16_t portJs = load::FreePort();
    if (!StartJS(js, portJs, dir.path + "/", dir.path, threads)) {
        std::printf("  examples/server.js did not start: skipped\n");
        return 0;
    }
    const Churned b = Churn(js, portJs, atCreate, churnSeconds);
    js.Stop();
    std::printf("  C++ : %9.0f cycles/s  %7.3f CPU-s per 1000 cycles%s\n", a.rate, a.cpuPerK,
                atCreate ? "  (cycles end at play sent)" : "");
    std::printf("  JS  : %9.0f cycles/s  %7.3f CPU-s per 1000 cycles\n", b.rate, b.cpuPerK);
    if (a.rate > 0)
        std::printf("  ratio JS/C++: churn rate %.2fx (target >= 0.5)   CPU per cycle %.2fx\n", b.rate / a.rate,
                    a.cpuPerK > 0 ? b.cpuPerK / a.cpuPerK : 0.0);

    // Fan-out: one publisher, N players.
    const std::string flv = dir.path + "/src.flv";
    // If ffmpeg is missing or fails, the empty tag list below skips the fan-out.
    load::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast -b:v 900k -maxrate 900k "
              "-bufsize 900k -g 50 -c:a aac -b:a 96k -f flv -y '" + flv + "' 2>&1");
    const std::vector<load::Tag> tags = load::ReadFlv(flv);
    if (tags.empty()) {
        std::printf("js_server fan-out: no ffmpeg to make the source: skipped\n");
        return 0;
    }
    const uint32_t players = quick ? 50 : 500;
    const double seconds = quick ? 2.0 : 6.0;
    std::printf("js_server fan-out: one ~1 Mbit/s publisher, %u players, %.0f s measured\n", players, seconds);
    load::ServerProcess cpp2;
    // The fan-out reuses the ports the churn servers had, since those servers have been stopped.
    if (!load::StartOurs(cpp2, portCpp, dir.path + "/", dir.path, threads))
        return 0;
    const Fanned c = FanOut(cpp2, portCpp, tags, players, seconds);
    cpp2.Stop();
    load::ServerProcess js2;
    if (!StartJS(js2, portJs, dir.path + "/", dir.path, threads))
        return 0;
    const Fanned d = FanOut(js2, portJs, tags, players, seconds);
    js2.Stop();
    std::printf("  C++ : playing %5u  %6.3f Gbit/s  %6.3f cores per Gbit/s\n", c.playing, c.gbps, c.cpuPerGbps);
    std::printf("  JS  : playing %5u  %6.3f Gbit/s  %6.3f cores per Gbit/s\n", d.playing, d.gbps, d.cpuPerGbps);
    // A ratio is printed only when both servers delivered media. Otherwise the message names the
    // C++ example if it failed, or JS if only JS did.
    if (c.ok && d.ok)
        std::printf("  ratio JS/C++: CPU per Gbit/s %.2fx (target <= 1.1)\n", d.cpuPerGbps / c.cpuPerGbps);
    else
        std::printf("  no media delivered (%s): no ratio\n", c.ok ? "JS" : "C++ example");
    return 0;
}
