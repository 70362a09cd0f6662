// One publisher's 1 Mbit/s stream fanned out to 10,000 in-process subscribers (no sockets), served by 1,
// 4 and all cores' worth of subscriber tasks. Prints the CPU time per delivered packet and the delivery
// rate, against a baseline measured in the same run with the same tasks: the publisher pushes each
// packet's pointer into a per-subscriber vector (under that subscriber's lock, waking its task once per
// batch), and the task takes the vector and touches each packet. Also prints the memory an idle
// subscriber costs. QVX_BENCH_QUICK=1 keeps it to a few seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "rtmp/Packet.h"

using namespace RTMP;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSubscribers = 10000;
constexpr uint32_t kWindow = 16;  // packets the publisher may run ahead of the slowest task

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

long RssBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A unit of work a task runs when woken.
struct Runnable {
    virtual ~Runnable() = default;
    virtual uint64_t Run() = 0;  // returns deliveries made
};

struct alignas(64) Task {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Runnable*> ready;
    bool sleeping = false;
    bool stop = false;
    std::atomic<uint64_t> delivered{0};
    std::thread thread;

    void Post(Runnable* runnable) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(runnable);
            wake = sleeping;
            sleeping = false;
        }
        if (wake)
            cv.notify_one();
    }
    void Loop() {
        std::vector<Runnable*> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (ready.empty() && !stop) {
                    sleeping = true;
                    cv.wait(lock);
                }
                if (ready.empty() && stop)
                    return;
                batch.swap(ready);
            }
            uint64_t count = 0;
            for (Runnable* runnable : batch)
                count += runnable->Run();
            batch.clear();
            delivered.fetch_add(count, std::memory_order_release);
        }
    }
};

class Tasks {
public:
    explicit Tasks(int count) : m_tasks(count) {
        for (auto& task : m_tasks)
            task.thread = std::thread([&task] { task.Loop(); });
    }
    ~Tasks() {
        for (auto& task : m_tasks) {
            {
                std::lock_guard<std::mutex> lock(task.mutex);
                task.stop = true;
            }
            task.cv.notify_one();
            task.thread.join();
        }
    }
    Task& At(int i) { return m_tasks[i % m_tasks.size()]; }
    uint64_t Delivered() {
        uint64_t sum = 0;
        for (auto& task : m_tasks)
            sum += task.delivered.load(std::memory_order_acquire);
        return sum;
    }
    // The publisher waits (sleeping, not spinning) until the tasks are within the window.
    void WaitFor(uint64_t target) {
        while (Delivered() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

private:
    std::vector<Task> m_tasks;
};

// The stream: 25 fps video at about 4.4 KB a frame (keyframes every 2 s, 8x larger) and 43 audio
// packets a second of 186 bytes: 1 Mbit/s.
std::vector<std::unique_ptr<PPacket>> MakeStream(uint32_t count) {
    std::vector<std::unique_ptr<PPacket>> packets;
    uint32_t video = 0, audio = 0;
    while (packets.size() < count) {
        uint32_t videoTime = video * 40, audioTime = audio * 1024 * 1000 / 44100;
        auto packet = std::make_unique<PPacket>();
        std::vector<uint8_t> bytes;
        if (videoTime <= audioTime) {
            bool key = video % 50 == 0;
            bytes.assign(key ? 28000 : 4000, 0x55);
            bytes[0] = key ? 0x17 : 0x27;
            bytes[1] = 1;
            packet->header.typeId = MSG_VIDEO;
            packet->header.timestamp = videoTime;
            ++video;
        } else {
            bytes.assign(186, 0x66);
            bytes[0] = 0xAF;
            bytes[1] = 1;
            packet->header.typeId = MSG_AUDIO;
            packet->header.timestamp = audioTime;
            ++audio;
        }
        packet->payload.Write(bytes.data(), uint32_t(bytes.size()));
        packet->header.length = uint32_t(bytes.size());
        packets.push_back(std::move(packet));
    }
    return packets;
}

// --- the hub

class HubSink : public IStreamHandler, public Runnable {
public:
    void PostLiveReady(Subscriber*) override { task->Post(this); }
    void PostLivePacket(PPacketHolder* holder, uint32_t) override { delete holder; }
    void SendPacket(PPacket* packet, uint32_t) override {
        // What a connection does first with a packet: look at its header and first byte.
        uint8_t first;
        packet->payload.Peek(&first, 1);
        bytes += packet->header.length + first;
        ++sent;
        subscriber->Drain();
    }
    uint64_t Run() override {
        uint64_t before = sent;
        subscriber->DeliverInbox();
        return sent - before;
    }
    Subscriber* subscriber = nullptr;
    Task* task = nullptr;
    uint64_t sent = 0;
    uint64_t bytes = 0;
};

struct Result {
    double cpuPerDelivery;  // ns
    double rate;            // deliveries per second
    uint64_t deliveries;
};

Result RunHub(int tasks, const std::vector<std::unique_ptr<PPacket>>& stream, int32_t pool, int run) {
    char name[32];
    std::snprintf(name, sizeof name, "bench%d", run);
    Tasks workers(tasks);
    Publisher* publisher = new Publisher;
    IStreamHandler publisherSink;
    if (publisher->Init(pool, name, &publisherSink) != 0 || !publisher->Start()) {
        std::fprintf(stderr, "publisher failed\n");
        std::exit(1);
    }
    std::vector<HubSink> sinks(kSubscribers);
    std::vector<Subscriber*> subscribers(kSubscribers);
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers[i] = new Subscriber;
        subscribers[i]->Init(pool, &sinks[i]);
        subscribers[i]->SetBatched(true);
        sinks[i].subscriber = subscribers[i];
        sinks[i].task = &workers.At(i);
        if (subscribers[i]->Subscribe(name, false) != 0) {
            std::fprintf(stderr, "subscribe failed\n");
            std::exit(1);
        }
    }
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < stream.size(); ++i) {
        publisher->QueuePacket(*stream[i]);
        if (i >= kWindow)
            workers.WaitFor(uint64_t(i - kWindow) * kSubscribers);
    }
    workers.WaitFor(uint64_t(stream.size()) * kSubscribers);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    uint64_t deliveries = workers.Delivered();
    for (Subscriber*& subscriber : subscribers)
        Subscriber::Release(&subscriber);
    Publisher::Release(&publisher);
    return {cpu / deliveries * 1e9, deliveries / seconds, deliveries};
}

// --- the baseline

class PlainSubscriber : public Runnable {
public:
    void Push(const PPacket* packet) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            inbox.push_back(packet);
            wake = !wakePending;
            wakePending = true;
        }
        if (wake)
            task->Post(this);
    }
    uint64_t Run() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.swap(inbox);
            wakePending = false;
        }
        for (const PPacket* packet : taken) {
            uint8_t first;
            packet->payload.Peek(&first, 1);
            bytes += packet->header.length + first;
        }
        uint64_t count = taken.size();
        taken.clear();
        return count;
    }
    std::mutex mutex;
    std::vector<const PPacket*> inbox;
    std::vector<const PPacket*> taken;
    bool wakePending = false;
    Task* task = nullptr;
    uint64_t bytes = 0;
};

Result RunBaseline(int tasks, const std::vector<std::unique_ptr<PPacket>>& stream) {
    Tasks workers(tasks);
    std::vector<PlainSubscriber> subscribers(kSubscribers);
    for (int i = 0; i < kSubscribers; ++i)
        subscribers[i].task = &workers.At(i);
    // Each task reads its own copies: a buffer's read cursor moves even when it is only read.
    std::vector<std::vector<std::unique_ptr<PPacket>>> perTask(tasks);
    for (int t = 0; t < tasks; ++t)
        for (auto& packet : stream)
            perTask[t].push_back(std::make_unique<PPacket>(*packet));
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < stream.size(); ++i) {
        for (int s = 0; s < kSubscribers; ++s)
            subscribers[s].Push(perTask[s % tasks][i].get());
        if (i >= kWindow)
            workers.WaitFor(uint64_t(i - kWindow) * kSubscribers);
    }
    workers.WaitFor(uint64_t(stream.size()) * kSubscribers);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    uint64_t deliveries = workers.Delivered();
    return {cpu / deliveries * 1e9, deliveries / seconds, deliveries};
}

// --- memory of idle subscribers

double IdleSubscriberBytes(int32_t pool) {
    Publisher* publisher = new Publisher;
    IStreamHandler sink;
    publisher->Init(pool, "idle", &sink);
    publisher->Start();
    std::vector<IStreamHandler> sinks(kSubscribers);
    std::vector<Subscriber*> subscribers(kSubscribers);
    long before = RssBytes();
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers[i] = new Subscriber;
        subscribers[i]->Init(pool, &sinks[i]);
        subscribers[i]->Subscribe("idle", false);
    }
    long after = RssBytes();
    for (Subscriber*& subscriber : subscribers)
        Subscriber::Release(&subscriber);
    Publisher::Release(&publisher);
    return double(after - before) / kSubscribers;
}

}  // namespace

int main() {
    bool quick = std::getenv("QVX_BENCH_QUICK") != nullptr;
    uint32_t packets = quick ? 60 : 600;
    int cores = int(std::thread::hardware_concurrency());
    if (cores < 1)
        cores = 1;
    int32_t pool = CreatePublisherMgr();
    auto stream = MakeStream(packets);

    std::printf("hub_fanout: %d subscribers, %u packets of a 1 Mbit/s stream, %d cores%s\n", kSubscribers, packets,
                cores, quick ? " (quick)" : "");
    double idle = IdleSubscriberBytes(pool);
    std::printf("memory per idle subscriber: %.0f bytes (target <= 2048; sizeof(Subscriber) = %zu)\n", idle,
                sizeof(Subscriber));
    std::printf("%6s %14s %14s %8s %14s %14s %10s\n", "tasks", "hub ns/pkt", "base ns/pkt", "ratio", "hub Mpkt/s",
                "base Mpkt/s", "hub scale");
    std::vector<int> counts = {1, 4, cores};
    if (cores <= 4)
        counts = {1, cores};
    double oneTaskRate = 0;
    int run = 0;
    for (int tasks : counts) {
        Result base = RunBaseline(tasks, stream);
        Result hub = RunHub(tasks, stream, pool, run++);
        if (tasks == 1)
            oneTaskRate = hub.rate;
        std::printf("%6d %14.1f %14.1f %8.2f %14.2f %14.2f %9.2fx\n", tasks, hub.cpuPerDelivery, base.cpuPerDelivery,
                    hub.cpuPerDelivery / base.cpuPerDelivery, hub.rate / 1e6, base.rate / 1e6,
                    hub.rate / oneTaskRate);
    }
    std::printf("ratio = hub CPU per delivered packet / baseline (target <= 3); hub scale = delivery rate "
                "against one task\n");
    RemovePublisherMgr(pool);
    return 0;
}
