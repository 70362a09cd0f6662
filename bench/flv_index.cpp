// FLV seek indexes and file playback.
// 1. Building the index of a large FLV (1 GB; 64 MB with QVX_BENCH_QUICK=1) against reading the same
//    file once sequentially in 1 MB pieces, both from the page cache, measured in the same run.
//    Target: the build takes at most 1.5x the plain read.
// 2. Many players (1000; 50 quick) reading one file through the player with pacing off: CPU seconds
//    per delivered GB, against the CPU per GB of the plain sequential read above.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "NW/NWTask.h"
#include "flv/FLVIndex.h"
#include "media/FLVPlayer.h"
#include "platform/File.h"

using namespace RTMP;
using FLVUtils::FLVIndex;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed from a to b.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// User plus system CPU time of the whole process across all its threads; seconds and microseconds
// are summed separately and then joined.
double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A synthetic FLV of about `bytes`: 25 fps video (a keyframe every 2 s) and AAC audio every 23 ms,
// written tag by tag.
bool WriteFlv(const std::string& path, uint64_t bytes, uint32_t videoSize, uint32_t audioSize) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // The FLV file header and the zero size of the tag before the first, 13 bytes; tags are
    // appended after it.
    std::string out("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    // Appends one tag: type, 24-bit big-endian size, the timestamp's low three bytes then its top
    // byte, a zero stream id, the data, then a 4-byte big-endian size of header plus data.
    auto tag = [&](uint8_t type, uint32_t ts, const std::string& data) {
        size_t start = out.size();
        uint32_t n = uint32_t(data.size());
        const char h[11] = {char(type), char(n >> 16), char(n >> 8), char(n), char(ts >> 16), char(ts >> 8),
                            char(ts), char(ts >> 24), 0, 0, 0};
        out.append(h, 11);
        out += data;
        // For a 300-byte audio tag this is 11 + 300 = 311.
        uint32_t total = uint32_t(out.size() - start);
        const char p[4] = {char(total >> 24), char(total >> 16), char(total >> 8), char(total)};
        out.append(p, 4);
    };
    tag(8, 0, std::string("\xAF\x00\x12\x10", 4));
    std::string key(videoSize, 'k'), inter(videoSize, 'i'), audio(audioSize, 'a');
    key.replace(0, 5, "\x17\x01\x00\x00\x00", 5);
    inter.replace(0, 5, "\x27\x01\x00\x00\x00", 5);
    audio.replace(0, 2, "\xAF\x01", 2);
    uint64_t written = 0;
    uint32_t nextAudio = 0;
    bool ok = true;
    // The size is checked before each frame, so the file can exceed bytes by one frame and its
    // audio tags.
    for (uint32_t frame = 0; written + out.size() < bytes && ok; ++frame) {
        // 40 ms per frame is 25 fps; with a keyframe every 50th frame, one comes every 2 s.
        uint32_t ts = frame * 40;
        // Audio due by this frame goes first, keeping tags in time order: frame 0 writes audio at
        // 0, frame 1 (40 ms) writes audio at 23, and 46 waits for frame 2.
        while (nextAudio <= ts) {
            tag(8, nextAudio, audio);
            nextAudio += 23;
        }
        tag(9, ts, frame % 50 == 0 ? key : inter);
        // Flushes once the buffer passes 4 MB, so memory stays bounded however large the file.
        if (out.size() > (4u << 20)) {
            ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
            written += out.size();
            out.clear();
        }
    }
    ok = ok && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

volatile uint64_t g_sink;

// Reads the whole file in 1 MB pieces until FileRead returns zero or less and returns the bytes
// read; the last byte of each piece goes into g_sink so the data is used.
uint64_t PlainRead(const std::string& path) {
    plat::FileOpenOptions options;
    plat::FileHandle h = plat::FileOpen(path.c_str(), options);
    std::vector<char> buf(1 << 20);
    uint64_t total = 0, sum = 0;
    int64_t n;
    while ((n = plat::FileRead(h, buf.data(), buf.size())) > 0) {
        total += uint64_t(n);
        sum += uint8_t(buf[size_t(n) - 1]);
    }
    plat::FileClose(h);
    g_sink = sum;
    return total;
}

// Runs fn(arg) on the task's thread: the function pointer rides in the event's sender field and
// the handler casts it back, calls it and frees the event.
void Post(NW::NWTask* task, void (*fn)(void*), void* arg) {
    NW::NWTaskEvent* ev = new NW::NWTaskEvent(nullptr, 0x7200, [](NW::NWTask*, NW::NWTaskEvent* e) {
        reinterpret_cast<void (*)(void*)>(e->sender)(e->argument);
        e->Free();
    }, arg);
    ev->sender = reinterpret_cast<void*>(fn);
    task->Send(&ev);
}

// done counts players whose close has been reported, under m; bytes is atomic because players on
// different tasks add to it.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::atomic<uint64_t> bytes{0};
};

// A stream that takes every packet at once and asks for the next.
class SinkStream : public IStreamHandler {
public:
    SinkStream(NW::NWTask* task, Shared* shared) : m_task(task), m_shared(shared) {
        m_player.SetPacing(false);
        m_player.Init(task, this);
    }
    void Start() {
        // If the index is ready as soon as the file opens, the range is set here; otherwise
        // OnIndexReady sets it later on the task.
        if (m_player.Open(m_flv.c_str(), (m_flv + ".idx").c_str(), -1, -1) == 0 && m_player.IsIndexReady())
            m_player.SetRange();
    }
    std::string m_flv;
    // Asks for the first packet; after that each SendPacket posts Continue, so one packet is
    // requested at a time.
    void OnPlayStart(uint32_t) override { m_player.SendNext(); }
    void OnIndexReady() override {
        Post(m_task, [](void* s) { static_cast<SinkStream*>(s)->m_player.SetRange(); }, this);
    }
    void SendPacket(PPacket* packet, uint32_t) override {
        m_bytes += packet->payload.GetReadable();
        // Continue is posted rather than called, so the next packet comes through the task's queue
        // instead of inside this call.
        Post(m_task, [](void* s) { static_cast<SinkStream*>(s)->m_player.Continue(); }, this);
    }
    // Adds this player's bytes once, then closes; OnPlayerClosed then counts it as done.
    void OnPlayComplete() override {
        m_shared->bytes += m_bytes;
        m_player.Close();
    }
    void OnPlayerClosed() override {
        std::lock_guard<std::mutex> g(m_shared->m);
        ++m_shared->done;
        m_shared->cv.notify_all();
    }

private:
    NW::NWTask* m_task;
    Shared* m_shared;
    FLVPlayer m_player;
    uint64_t m_bytes = 0;
};

}  // namespace

int main() {
    bool quick = std::getenv("QVX_BENCH_QUICK") != nullptr;
    // mkdtemp replaces the XXXXXX in place with the folder's unique name.
    char folder[] = "/tmp/qvx_benchflvXXXXXX";
    if (!mkdtemp(folder))
        return 1;
    std::string big = std::string(folder) + "/big.flv";
    uint64_t bigBytes = quick ? (64ull << 20) : (1024ull << 20);
    if (!WriteFlv(big, bigBytes, 4000, 300)) {
        std::printf("cannot write %s\n", big.c_str());
        return 1;
    }
    // An untimed first read brings the file into the page cache, so every timed run reads from
    // memory.
    PlainRead(big);  // into the page cache
    int reps = 5;
    // Each figure keeps the best of the runs, so these start high.
    double readBest = 1e30, buildBest = 1e30, loadBest = 1e30, readCpu = 1e30;
    uint64_t size = 0;
    uint32_t tags = 0;
    for (int i = 0; i < reps; ++i) {
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        size = PlainRead(big);
        auto t1 = Clock::now();
        readCpu = std::min(readCpu, CpuSeconds() - c0);
        readBest = std::min(readBest, Seconds(t0, t1));
        // The desktop tool's work: the .idx file from the FLV.
        plat::PathRemove((big + ".idx").c_str());
        FLVIndex index;
        auto t2 = Clock::now();
        uint32_t r = index.Build(big.c_str(), (big + ".idx").c_str(), false);
        auto t3 = Clock::now();
        // The server's first play: built and loaded for playing.
        plat::PathRemove((big + ".idx").c_str());
        FLVIndex loaded;
        auto t4 = Clock::now();
        // Failures of both builds are ORed into r, so a nonzero result from either stops the run.
        r |= loaded.Build(big.c_str(), (big + ".idx").c_str(), true);
        auto t5 = Clock::now();
        if (r != 0) {
            std::printf("build failed: %u\n", r);
            return 1;
        }
        tags = loaded.GetTagCount();
        buildBest = std::min(buildBest, Seconds(t2, t3));
        loadBest = std::min(loadBest, Seconds(t4, t5));
    }
    std::printf("index build: %.0f MB, %u tags: build %.3f s, plain sequential read %.3f s, ratio %.2fx (target <= 1.5x);"
                " built and loaded %.3f s (%.2fx)\n",
                double(size) / 1e6, tags, buildBest, readBest, buildBest / readBest, loadBest, loadBest / readBest);

    // Many players on one file, pacing off.
    std::string clip = std::string(folder) + "/clip.flv";
    uint64_t clipBytes = quick ? (2ull << 20) : (8ull << 20);
    int players = quick ? 50 : 1000;
    WriteFlv(clip, clipBytes, 4000, 300);
    // The index is made before any player starts, so each Open finds it.
    FLVIndex::MakeIndexFile(clip.c_str());
    NW::NWTaskMgr* tasks = new NW::NWTaskMgr;
    // Online cores clamped to 2..8: 16 cores give 8 threads, a single core gives 2.
    unsigned threads = std::max(2u, std::min(8u, unsigned(sysconf(_SC_NPROCESSORS_ONLN))));
    tasks->Start(threads, 0, 0);
    Shared shared;
    std::vector<NW::NWTask*> taskList(players);
    std::vector<std::unique_ptr<SinkStream>> streams(players);
    for (int i = 0; i < players; ++i) {
        // One task per player, so each player's events run in order on its own task.
        taskList[i] = new NW::NWTask;
        taskList[i]->Create(tasks, 0);
        streams[i] = std::make_unique<SinkStream>(taskList[i], &shared);
        streams[i]->m_flv = clip;
    }
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < players; ++i)
        Post(taskList[i], [](void* s) { static_cast<SinkStream*>(s)->Start(); }, streams[i].get());
    {
        std::unique_lock<std::mutex> g(shared.m);
        // Waits until every player has reported its close.
        shared.cv.wait(g, [&] { return shared.done == players; });
    }
    double wall = Seconds(t0, Clock::now());
    double cpu = CpuSeconds() - c0;
    double gb = double(shared.bytes.load()) / 1e9;
    // CPU of one plain read per GB: 0.2 s over a 1024 MB file (1.07e9 bytes) gives about 0.19
    // s/GB.
    double refPerGb = readCpu / (double(size) / 1e9);
    std::printf("players: %d on one %.0f MB file, %u threads: %.2f GB delivered in %.2f s, %.2f CPU s/GB "
                "(plain sequential read %.2f CPU s/GB, ratio %.1fx)\n",
                players, double(clipBytes) / 1e6, threads, gb, wall, cpu / gb, refPerGb, (cpu / gb) / refPerGb);
    for (int i = 0; i < players; ++i)
        NW::NWTask::Detach(&taskList[i]);
    NW::NWTaskMgr::Destroy(&tasks);
    // The streams are freed last, after their tasks are detached and the manager is destroyed.
    streams.clear();
    // Removes the temporary folder and both FLV files and their indexes through the shell.
    if (std::system((std::string("rm -rf ") + folder).c_str()) != 0)
        std::printf("cannot remove %s\n", folder);
    return 0;
}
