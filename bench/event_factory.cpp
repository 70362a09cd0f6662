// Events per second through one event factory fed by 1, 4 and 8 producer threads, against a plain
// mutex + deque queue with one consumer thread measured in the same run. Prints the ratio
// (factory / plain); above 1 means the factory is faster.
//
// Then the bridge to JavaScript with a payload block on every record and one record always waiting
// (each record's handler posts the next), against a mutex + deque whose blocks come from malloc: the
// ratio, and the most the C heap held beyond what it held before the run, for each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <vector>

#include "NW/NWEvent.h"
#include "bridge/EventFactory.h"

using namespace NW;
using Clock = std::chrono::steady_clock;

namespace {

// The work done per event: the same in both queues.
inline void Consume(const NWEventRecord& record, uint64_t& sum) { sum += record.p2 + record.code; }

class CountingFactory : public NWEventFactory {
public:
    explicit CountingFactory(uint64_t total) : m_total(total) {}
    bool OnEvent(NWEventRecord& record) override {
        Consume(record, m_sum);
        if (++m_handled == m_total) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_cv.notify_all();
        }
        return true;
    }
    void WaitDone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done; });
    }
    uint64_t Sum() const { return m_sum; }

private:
    uint64_t m_total;
    uint64_t m_handled = 0;
    uint64_t m_sum = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

double RunFactory(NWTaskMgr* manager, int producers, uint64_t perProducer) {
    CountingFactory factory(producers * perProducer);
    if (factory.Attach(manager) != 0) {
        std::fprintf(stderr, "attach failed\n");
        std::exit(1);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (uint64_t i = 0; i < perProducer; ++i)
                factory.PostEvent(0x70000, static_cast<uintptr_t>(p), static_cast<uintptr_t>(i), false, nullptr);
        });
    }
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    factory.WaitDone();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The drain may still be finishing on the worker: a marker sent to the same task runs after it.
    std::promise<void> drained;
    NWTaskEvent* marker = new NWTaskEvent(nullptr, 0x7001, [](NWTask*, NWTaskEvent* e) {
        static_cast<std::promise<void>*>(e->argument)->set_value();
        e->Free();
    }, &drained);
    factory.GetTask()->Send(&marker);
    drained.get_future().wait();
    factory.Detach();
    return static_cast<double>(producers * perProducer) / seconds;
}

// The reference: a mutex, a deque and a condition variable, one consumer popping one record at a time.
double RunPlainQueue(int producers, uint64_t perProducer) {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<NWEventRecord> queue;
    uint64_t total = producers * perProducer;
    uint64_t sum = 0;
    std::thread consumer([&] {
        uint64_t handled = 0;
        while (handled < total) {
            NWEventRecord record;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return !queue.empty(); });
                record = queue.front();
                queue.pop_front();
            }
            Consume(record, sum);
            ++handled;
        }
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (uint64_t i = 0; i < perProducer; ++i) {
                NWEventRecord record(0x70000, static_cast<uintptr_t>(p), static_cast<uintptr_t>(i), false, nullptr);
                bool wasEmpty;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    wasEmpty = queue.empty();
                    queue.push_back(record);
                }
                if (wasEmpty)
                    cv.notify_one();
            }
        });
    }
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    consumer.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / seconds;
}

// ---- records with payload blocks ----

constexpr std::size_t kPayloadBytes = 64;

std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct PayloadResult {
    double eventsPerSecond;
    std::size_t peakHeapGrowth;
};

// The most the heap held beyond base, sampled every so many records.
class HeapPeak {
public:
    explicit HeapPeak(std::size_t base) : m_base(base) {}
    void Sample(uint64_t handled) {
        if ((handled & 4095) != 0)
            return;
        const std::size_t now = HeapInUse();
        if (now > m_base && now - m_base > m_peak)
            m_peak = now - m_base;
    }
    std::size_t Peak() const { return m_peak; }

private:
    std::size_t m_base;
    std::size_t m_peak = 0;
};

// The bridge drained on the bench's thread, each record's handler posting the next: one record is
// always waiting, as when a worker keeps reporting to JavaScript.
class InFlightBridge : public node::EventFactory {
public:
    InFlightBridge(uint64_t total, std::size_t heapBase) : m_total(total), m_peak(heapBase) {}
    void PostNext() {
        void* block = AllocPayload(kPayloadBytes);
        if (!block)
            std::exit(1);
        std::memcpy(block, &m_posted, sizeof m_posted);
        NWEventRecord record(0x70000, reinterpret_cast<uintptr_t>(block), m_posted++, false, nullptr);
        if (!Post(record, nullptr, block))
            std::exit(1);
    }
    uint64_t Sum() const { return m_sum; }
    std::size_t Peak() const { return m_peak.Peak(); }

protected:
    void Signal() override {}
    void Deliver(node::ExchangeEntry& entry) override {
        uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const void*>(entry.record.p1), sizeof value);
        m_sum += value;
        m_peak.Sample(++m_handled);
        if (m_posted < m_total)
            PostNext();
    }

private:
    uint64_t m_total;
    uint64_t m_posted = 0;
    uint64_t m_handled = 0;
    uint64_t m_sum = 0;
    HeapPeak m_peak;
};

PayloadResult RunBridgeInFlight(uint64_t total) {
    InFlightBridge bridge(total, HeapInUse());
    auto start = Clock::now();
    bridge.PostNext();
    while (bridge.HasQueued())
        bridge.Drain();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(total) / seconds, bridge.Peak()};
}

// The reference: a mutex and a deque of records, each with a block from malloc that is freed as it is
// taken.
PayloadResult RunPlainInFlight(uint64_t total) {
    std::mutex mutex;
    std::deque<NWEventRecord> queue;
    HeapPeak peak(HeapInUse());
    uint64_t posted = 0, handled = 0, sum = 0;
    auto postNext = [&] {
        void* block = std::calloc(1, kPayloadBytes);
        if (!block)
            std::exit(1);
        std::memcpy(block, &posted, sizeof posted);
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(NWEventRecord(0x70000, reinterpret_cast<uintptr_t>(block), posted++, false, nullptr));
    };
    auto start = Clock::now();
    postNext();
    for (;;) {
        NWEventRecord record;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty())
                break;
            record = queue.front();
            queue.pop_front();
        }
        void* block = reinterpret_cast<void*>(record.p1);
        uint64_t value = 0;
        std::memcpy(&value, block, sizeof value);
        sum += value;
        peak.Sample(++handled);
        if (posted < total)
            postNext();
        std::free(block);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (sum != total * (total - 1) / 2)
        std::exit(1);
    return {static_cast<double>(total) / seconds, peak.Peak()};
}

}  // namespace

int main() {
    const char* quickEnv = std::getenv("QVX_BENCH_QUICK");
    bool quick = quickEnv && quickEnv[0] == '1';
    const uint64_t totalEvents = quick ? 400000 : 4000000;
    const int rounds = quick ? 3 : 5;

    NWTaskMgr* manager = new NWTaskMgr;
    if (manager->Start(1, 0, 0) != 0) {
        std::fprintf(stderr, "task manager failed to start\n");
        return 1;
    }
    std::printf("event factory vs plain mutex+deque queue (%llu events per run, best of %d)\n",
                static_cast<unsigned long long>(totalEvents), rounds);
    std::printf("%-10s %16s %16s %8s\n", "producers", "factory ev/s", "plain ev/s", "ratio");
    for (int producers : {1, 4, 8}) {
        uint64_t perProducer = totalEvents / static_cast<uint64_t>(producers);
        double bestFactory = 0, bestPlain = 0;
        for (int r = 0; r < rounds; ++r) {
            double f = RunFactory(manager, producers, perProducer);
            double q = RunPlainQueue(producers, perProducer);
            if (f > bestFactory)
                bestFactory = f;
            if (q > bestPlain)
                bestPlain = q;
        }
        std::printf("%-10d %16.0f %16.0f %8.2f\n", producers, bestFactory, bestPlain, bestFactory / bestPlain);
    }
    NWTaskMgr::Destroy(&manager);

    std::printf("\nbridge, %zu-byte payload blocks, one record always waiting, vs a deque with malloc'd blocks\n",
                kPayloadBytes);
    std::printf("%-10s %16s %16s %8s %16s %16s\n", "records", "bridge ev/s", "plain ev/s", "ratio",
                "bridge heap MB", "plain heap MB");
    PayloadResult bestBridge{0, 0}, bestPlain{0, 0};
    for (int r = 0; r < rounds; ++r) {
        PayloadResult b = RunBridgeInFlight(totalEvents);
        PayloadResult q = RunPlainInFlight(totalEvents);
        bestBridge.eventsPerSecond = std::max(bestBridge.eventsPerSecond, b.eventsPerSecond);
        bestPlain.eventsPerSecond = std::max(bestPlain.eventsPerSecond, q.eventsPerSecond);
        bestBridge.peakHeapGrowth = std::max(bestBridge.peakHeapGrowth, b.peakHeapGrowth);
        bestPlain.peakHeapGrowth = std::max(bestPlain.peakHeapGrowth, q.peakHeapGrowth);
    }
    std::printf("%-10llu %16.0f %16.0f %8.2f %16.1f %16.1f\n", static_cast<unsigned long long>(totalEvents),
                bestBridge.eventsPerSecond, bestPlain.eventsPerSecond,
                bestBridge.eventsPerSecond / bestPlain.eventsPerSecond, bestBridge.peakHeapGrowth / 1048576.0,
                bestPlain.peakHeapGrowth / 1048576.0);
    return 0;
}
