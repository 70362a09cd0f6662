// Events per second through one event factory fed by 1, 4 and 8 producer threads, against a plain
// mutex + deque queue with one consumer thread measured in the same run. Prints the ratio
// (factory / plain); above 1 means the factory is faster.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "NW/NWEvent.h"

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
    return 0;
}
