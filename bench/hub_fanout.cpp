// One publisher's 1 Mbit/s stream fanned out to 10,000 in-process subscribers (no sockets), served by 1,
// 4 and all cores' worth of subscriber tasks. The hub groups the subscribers by task: it hands each packet
// once to each task's group, and the group's walk runs on that task, next to its subscribers. Prints the CPU time per delivered packet and the delivery
// rate, against a baseline measured in the same run with the same tasks: the publisher pushes each
// packet's pointer into a per-subscriber vector (under that subscriber's lock, waking its task once per
// batch), and the task takes the vector and touches each packet. Also prints the memory an idle
// subscriber costs. QVX_BENCH_QUICK=1 keeps it to a few seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/LiveGroup.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "rtmpmsg/Packet.h"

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

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

long RssBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A unit of work a task runs when woken. Posted at most once until it runs (both the hub's inbox and the
// baseline's keep a wake-pending flag), so it can carry its own link.
struct Runnable {
    virtual ~Runnable() = default;
    virtual uint64_t Run() = 0;  // returns deliveries made
    Runnable* next = nullptr;
};

// A subscriber task: a lock-free list of woken runnables, drained in posting order; an idle task spins
// for some tens of microseconds (as the server's task workers wait awake after a turn), then sleeps until
// posted to: a shorter spin made every packet cost each task a sleep and the publisher a wake-up. Both the
// hub and the baseline run on it.
struct alignas(64) Task {
    std::atomic<Runnable*> head{nullptr};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> delivered{0};
    std::thread thread;

    void Post(Runnable* runnable) {
        Runnable* old = head.load(std::memory_order_relaxed);
        do {
            runnable->next = old;
        } while (!head.compare_exchange_weak(old, runnable));
        if (old == nullptr && sleeping.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_one();
        }
    }
    void Loop() {
        for (;;) {
            Runnable* list = head.exchange(nullptr);
            if (!list) {
                if (stop.load())
                    return;
                bool found = false;
                for (int spin = 0; spin < 50000 && !found; ++spin)
                    found = head.load(std::memory_order_relaxed) != nullptr;
                if (found)
                    continue;
                std::unique_lock<std::mutex> lock(mutex);
                sleeping.store(true);
                if (head.load() == nullptr && !stop.load())
                    cv.wait_for(lock, std::chrono::milliseconds(1));
                sleeping.store(false);
                continue;
            }
            // The list is newest first: turn it round so subscribers run in the order they were woken.
            Runnable* ordered = nullptr;
            while (list) {
                Runnable* next = list->next;
                list->next = ordered;
                ordered = list;
                list = next;
            }
            uint64_t count = 0;
            while (ordered) {
                Runnable* next = ordered->next;
                count += ordered->Run();
                ordered = next;
            }
            delivered.fetch_add(count, std::memory_order_release);
        }
    }
};

class Tasks {
public:
    // started false: posts accumulate until Start (to measure the tasks' side alone).
    explicit Tasks(int count, bool started = true) : m_tasks(count) {
        if (started)
            Start();
    }
    void Start() {
        for (auto& task : m_tasks)
            task.thread = std::thread([&task] { task.Loop(); });
    }
    ~Tasks() { Stop(); }
    // Runs what is still posted, then joins the threads.
    void Stop() {
        for (auto& task : m_tasks) {
            if (!task.thread.joinable())
                continue;
            task.stop.store(true);
            {
                std::lock_guard<std::mutex> lock(task.mutex);
                task.cv.notify_one();
            }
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

// Each sink on a cache line of its own: neighbours belong to different tasks.
class alignas(64) HubSink : public IStreamHandler, public Runnable {
public:
    void PostLiveReady(Subscriber*) override { task->Post(this); }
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

// The hub's groups run on the bench's tasks: slot i is task i. The bench sets no gathering, so there is
// nothing to sweep.
class TaskExecutor : public LiveExecutor {
public:
    explicit TaskExecutor(Tasks& tasks, int count) : m_tasks(tasks), m_count(count) {}
    ~TaskExecutor() override {
        for (auto& entry : m_runs)
            delete entry.second;
    }
    uint32_t GetSlotCount() override { return uint32_t(m_count); }
    void Post(uint32_t slot, LiveGroup* group) override {
        GroupRun* run;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            GroupRun*& found = m_runs[group];
            if (!found)
                found = new GroupRun(group);
            run = found;
        }
        m_tasks.At(int(slot)).Post(run);
    }
    void AddTicked(uint32_t, LiveGroup*) override {}
    void RemoveTicked(uint32_t, LiveGroup*) override {}

private:
    // A group is posted at most once until its run begins, so one runnable per group will do.
    struct GroupRun : Runnable {
        explicit GroupRun(LiveGroup* group) : group(group) {}
        uint64_t Run() override {
            group->Run();
            group->Release();
            return 0;
        }
        LiveGroup* group;
    };
    Tasks& m_tasks;
    int m_count;
    std::mutex m_lock;
    std::map<LiveGroup*, GroupRun*> m_runs;
};

struct Result {
    double cpuPerDelivery;  // ns
    double rate;            // deliveries per second
    uint64_t deliveries;
    double fanOut;          // ns of the publisher's thread per delivery
    double cores;           // CPU seconds per second of the run: the cores the run had
};

// drainOnly: every packet is fanned out first, then the tasks start; the figures are the tasks' alone.
Result RunHub(int tasks, const std::vector<std::unique_ptr<PPacket>>& stream, int32_t pool, int run,
              bool drainOnly = false) {
    char name[32];
    std::snprintf(name, sizeof name, "bench%d", run);
    Tasks workers(tasks, !drainOnly);
    TaskExecutor executor(workers, tasks);
    FindPublisherMgr(pool)->SetLiveExecutor(&executor);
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
        subscribers[i]->SetSlot(i % tasks);  // walked on its sink's own task
        sinks[i].subscriber = subscribers[i];
        sinks[i].task = &workers.At(i);
        if (subscribers[i]->Subscribe(name, false) != 0) {
            std::fprintf(stderr, "subscribe failed\n");
            std::exit(1);
        }
    }
    if (drainOnly)
        for (auto& packet : stream)
            publisher->QueuePacket(*packet);
    double cpu0 = CpuSeconds();
    double feed = 0;
    auto t0 = Clock::now();
    if (drainOnly)
        workers.Start();
    for (uint32_t i = 0; i < stream.size() && !drainOnly; ++i) {
        double f0 = ThreadCpuSeconds();
        publisher->QueuePacket(*stream[i]);
        feed += ThreadCpuSeconds() - f0;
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
    workers.Stop();  // group runs still posted go before the executor
    FindPublisherMgr(pool)->SetLiveExecutor(nullptr);
    return {cpu / deliveries * 1e9, deliveries / seconds, deliveries, feed / deliveries * 1e9, cpu / seconds};
}

// --- the baseline

// Each subscriber on a cache line of its own, as the hub's sinks.
class alignas(64) PlainSubscriber : public Runnable {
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

Result RunBaseline(int tasks, const std::vector<std::unique_ptr<PPacket>>& stream, bool drainOnly = false) {
    Tasks workers(tasks, !drainOnly);
    std::vector<PlainSubscriber> subscribers(kSubscribers);
    for (int i = 0; i < kSubscribers; ++i)
        subscribers[i].task = &workers.At(i);
    // Each task reads its own copies: a buffer's read cursor moves even when it is only read.
    std::vector<std::vector<std::unique_ptr<PPacket>>> perTask(tasks);
    for (int t = 0; t < tasks; ++t)
        for (auto& packet : stream)
            perTask[t].push_back(std::make_unique<PPacket>(*packet));
    if (drainOnly)
        for (uint32_t i = 0; i < stream.size(); ++i)
            for (int s = 0; s < kSubscribers; ++s)
                subscribers[s].Push(perTask[s % tasks][i].get());
    double cpu0 = CpuSeconds();
    double feed = 0;
    auto t0 = Clock::now();
    if (drainOnly)
        workers.Start();
    for (uint32_t i = 0; i < stream.size() && !drainOnly; ++i) {
        double f0 = ThreadCpuSeconds();
        for (int s = 0; s < kSubscribers; ++s)
            subscribers[s].Push(perTask[s % tasks][i].get());
        feed += ThreadCpuSeconds() - f0;
        if (i >= kWindow)
            workers.WaitFor(uint64_t(i - kWindow) * kSubscribers);
    }
    workers.WaitFor(uint64_t(stream.size()) * kSubscribers);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    uint64_t deliveries = workers.Delivered();
    return {cpu / deliveries * 1e9, deliveries / seconds, deliveries, feed / deliveries * 1e9, cpu / seconds};
}

// --- memory of idle subscribers

double IdleSubscriberBytes(int32_t pool) {
    Publisher* publisher = new Publisher;
    IStreamHandler sink;
    publisher->Init(pool, "idle", &sink);
    publisher->Start();
    std::vector<IStreamHandler> sinks(kSubscribers);
    std::vector<Subscriber*> subscribers(kSubscribers);
    // The pool's tasks start with its first subscriber: not a cost of each.
    FindPublisherMgr(pool)->GetLiveExecutor();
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
    std::printf("%6s %14s %14s %8s %14s %14s %10s %16s %10s\n", "tasks", "hub ns/pkt", "base ns/pkt", "ratio",
                "hub Mpkt/s", "base Mpkt/s", "hub scale", "fan-out hub/base", "hub cores");
    std::vector<int> counts = {1, 4, cores};
    if (cores <= 4)
        counts = {1, cores};
    // QVX_HUB_TASKS=n measures n tasks alone (for a profile of one case).
    if (const char* only = std::getenv("QVX_HUB_TASKS"))
        counts = {std::max(1, std::atoi(only))};
    double oneTaskRate = 0;
    int run = 0;
    // Each figure is the best of a few alternating runs: the machine may be shared.
    const int repeats = 3;
    for (int tasks : counts) {
        Result base{1e30, 0, 0, 1e30, 0};
        Result hub{1e30, 0, 0, 1e30, 0};
        for (int r = 0; r < repeats; ++r) {
            Result b = RunBaseline(tasks, stream);
            Result h = RunHub(tasks, stream, pool, run++);
            base.cpuPerDelivery = std::min(base.cpuPerDelivery, b.cpuPerDelivery);
            base.rate = std::max(base.rate, b.rate);
            hub.cpuPerDelivery = std::min(hub.cpuPerDelivery, h.cpuPerDelivery);
            if (h.rate > hub.rate) {
                hub.rate = h.rate;
                hub.cores = h.cores;
            }
            base.fanOut = std::min(base.fanOut, b.fanOut);
            hub.fanOut = std::min(hub.fanOut, h.fanOut);
        }
        if (tasks == 1)
            oneTaskRate = hub.rate;
        std::printf("%6d %14.1f %14.1f %8.2f %14.2f %14.2f %9.2fx %8.1f/%.1f ns %10.2f\n", tasks,
                    hub.cpuPerDelivery, base.cpuPerDelivery, hub.cpuPerDelivery / base.cpuPerDelivery, hub.rate / 1e6,
                    base.rate / 1e6, hub.rate / oneTaskRate, hub.fanOut, base.fanOut, hub.cores);
    }
    std::printf("ratio = hub CPU per delivered packet / baseline (target <= 3); hub scale = delivery rate "
                "against one task; fan-out = the publisher thread's time per delivery (serial); hub cores = CPU the fastest hub run "
                "had per second (on a shared machine fewer than its tasks)\n");

    // The subscriber tasks' side alone: everything is fanned out first, then the tasks drain it.
    auto drainStream = MakeStream(std::min<uint32_t>(packets, 120));
    std::printf("subscriber tasks alone (%zu packets fanned out ahead):\n", drainStream.size());
    std::printf("%6s %14s %14s %8s %14s %14s %10s %10s\n", "tasks", "hub ns/pkt", "base ns/pkt", "ratio",
                "hub Mpkt/s", "base Mpkt/s", "hub scale", "base scale");
    double hubOne = 0, baseOne = 0;
    for (int tasks : counts) {
        Result base{1e30, 0, 0, 0, 0};
        Result hub{1e30, 0, 0, 0, 0};
        for (int r = 0; r < repeats; ++r) {
            Result b = RunBaseline(tasks, drainStream, true);
            Result h = RunHub(tasks, drainStream, pool, run++, true);
            base.cpuPerDelivery = std::min(base.cpuPerDelivery, b.cpuPerDelivery);
            base.rate = std::max(base.rate, b.rate);
            hub.cpuPerDelivery = std::min(hub.cpuPerDelivery, h.cpuPerDelivery);
            hub.rate = std::max(hub.rate, h.rate);
        }
        if (tasks == 1) {
            hubOne = hub.rate;
            baseOne = base.rate;
        }
        std::printf("%6d %14.1f %14.1f %8.2f %14.2f %14.2f %9.2fx %9.2fx\n", tasks, hub.cpuPerDelivery,
                    base.cpuPerDelivery, hub.cpuPerDelivery / base.cpuPerDelivery, hub.rate / 1e6, base.rate / 1e6,
                    hub.rate / hubOne, base.rate / baseOne);
    }
    RemovePublisherMgr(pool);
    return 0;
}
