// The queue half of the bridge to JavaScript, driven without a host: a test factory counts signals and
// records deliveries, and a thread of the test plays the JavaScript thread.
#include "bridge/EventFactory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own count of the heap (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Delivery {
    uintptr_t thread;
    uintptr_t sequence;
};

class TestFactory : public node::EventFactory {
public:
    // Drains that stop at their time slice are the test of their own; elsewhere a loaded machine must not
    // cut a drain short.
    TestFactory() { SetTimeSlice(std::chrono::hours(1)); }

    std::atomic<uint32_t> signals{0};
    std::vector<Delivery> delivered;  // drain thread only
    std::function<void(node::ExchangeEntry&)> onDeliver;

    // Blocks until a signal is outstanding or the deadline passes; false on time-out.
    bool WaitSignal(uint32_t seen, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_waitLock);
        return m_cv.wait_for(lock, limit, [&] { return signals.load() != seen; });
    }

protected:
    void Signal() override {
        {
            std::lock_guard<std::mutex> lock(m_waitLock);
            ++signals;
        }
        m_cv.notify_all();
    }
    void Deliver(node::ExchangeEntry& entry) override {
        delivered.push_back({entry.record.p1, entry.record.p2});
        if (onDeliver)
            onDeliver(entry);
    }

private:
    std::mutex m_waitLock;
    std::condition_variable m_cv;
};

node::IExchangeHandler* const kHandler = reinterpret_cast<node::IExchangeHandler*>(uintptr_t(0x10));

NW::NWEventRecord Record(uintptr_t thread, uintptr_t sequence, NW::NWEventCallback callback = nullptr) {
    return NW::NWEventRecord(1 << 16, thread, sequence, false, callback);
}

void ExpectInOrderPerThread(const std::vector<Delivery>& delivered, uint32_t threads, uint32_t perThread) {
    std::vector<uintptr_t> next(threads, 0);
    for (const Delivery& d : delivered) {
        ASSERT_LT(d.thread, threads);
        ASSERT_EQ(d.sequence, next[d.thread]) << "thread " << d.thread;
        ++next[d.thread];
    }
    for (uint32_t t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], perThread);
}

TEST(EventFactoryTest, BurstFromManyThreadsTakesOneSignalAndOneDrainInOrder) {
    TestFactory factory;
    factory.SetReady(true);
    constexpr uint32_t kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i)
                factory.Post(Record(t, i), kHandler);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(factory.signals.load(), 1u);
    EXPECT_EQ(factory.Drain(), kThreads * kPerThread);
    ExpectInOrderPerThread(factory.delivered, kThreads, kPerThread);
    node::EventFactory::Stats stats = factory.GetStats();
    EXPECT_EQ(stats.drains, 1u);
    EXPECT_EQ(stats.queued, 0u);
    // The next post after the drain signals again.
    factory.Post(Record(0, kPerThread), kHandler);
    EXPECT_EQ(factory.signals.load(), 2u);
}

TEST(EventFactoryTest, NothingIsSignalledBeforeReadyOrAfterTheHostGoes) {
    TestFactory factory;
    factory.Post(Record(0, 0), kHandler);
    EXPECT_EQ(factory.signals.load(), 0u);
    factory.SetReady(true);
    factory.Post(Record(0, 1), kHandler);
    EXPECT_EQ(factory.signals.load(), 1u);
    EXPECT_EQ(factory.Drain(), 2u);
    factory.SetReady(false);
    factory.Post(Record(0, 2), kHandler);
    EXPECT_EQ(factory.signals.load(), 1u);
    EXPECT_TRUE(factory.HasQueued());
}

// A drain is one turn of the host's loop: what comes while it runs waits for the next turn, which the
// drain signals itself (the posters saw the state busy and did not).
TEST(EventFactoryTest, RecordPostedDuringDrainIsRunInTheNextDrainWhichTheDrainSignals) {
    TestFactory factory;
    factory.SetReady(true);
    factory.onDeliver = [&](node::ExchangeEntry& entry) {
        if (entry.record.p2 == 1)
            factory.Post(Record(0, 100), kHandler);
    };
    for (uintptr_t i = 1; i <= 3; ++i)
        factory.Post(Record(0, i), kHandler);
    EXPECT_EQ(factory.signals.load(), 1u);
    EXPECT_EQ(factory.Drain(), 3u);
    EXPECT_EQ(factory.signals.load(), 2u);
    EXPECT_TRUE(factory.HasQueued());
    EXPECT_EQ(factory.Drain(), 1u);
    ASSERT_EQ(factory.delivered.size(), 4u);
    EXPECT_EQ(factory.delivered[3].sequence, 100u);
    EXPECT_EQ(factory.signals.load(), 2u);
    EXPECT_FALSE(factory.HasQueued());
    factory.Post(Record(0, 4), kHandler);
    EXPECT_EQ(factory.signals.load(), 3u);
}

// Records slower than the slice: each drain runs what fits (one at least), keeps the rest in order ahead
// of anything posted since, and signals for it. (The slice of the host's bridge is 20 ms.)
TEST(EventFactoryTest, ADrainStopsAtItsTimeSliceAndTheNextGoesOnInOrder) {
    struct Case {
        std::chrono::milliseconds slice;
        std::chrono::milliseconds perRecord;
        uint32_t mostPerDrain;
    };
    for (const Case& c : {Case{std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1},
                          Case{std::chrono::milliseconds(30), std::chrono::milliseconds(10), 4}}) {
        SCOPED_TRACE(c.slice.count());
        TestFactory factory;
        factory.SetTimeSlice(c.slice);
        factory.SetReady(true);
        factory.onDeliver = [&](node::ExchangeEntry&) { std::this_thread::sleep_for(c.perRecord); };
        for (uintptr_t i = 0; i < 8; ++i)
            factory.Post(Record(0, i), kHandler);
        std::vector<uint32_t> runs;
        runs.push_back(factory.Drain());
        factory.Post(Record(0, 8), kHandler);  // after the first turn: after the first eight
        while (factory.HasQueued()) {
            ASSERT_LT(runs.size(), 20u);
            runs.push_back(factory.Drain());
        }
        ExpectInOrderPerThread(factory.delivered, 1, 9);
        for (uint32_t run : runs) {
            EXPECT_GE(run, 1u);
            EXPECT_LE(run, c.mostPerDrain);
        }
        // Every drain but the last asked for the next; the record posted meanwhile needed no signal.
        EXPECT_EQ(factory.signals.load(), runs.size());
    }
}

TEST(EventFactoryTest, RecordsLeftByADrainWhileTheHostIsAwayAreSignalledWhenItIsBack) {
    TestFactory factory;
    factory.SetTimeSlice(std::chrono::milliseconds(0));
    factory.SetReady(true);
    for (uintptr_t i = 0; i < 3; ++i)
        factory.Post(Record(0, i), kHandler);
    factory.SetReady(false);
    EXPECT_EQ(factory.Drain(), 1u);
    EXPECT_EQ(factory.signals.load(), 1u) << "no one to wake";
    EXPECT_TRUE(factory.HasQueued());
    factory.SetReady(true);
    EXPECT_EQ(factory.signals.load(), 2u);
    EXPECT_EQ(factory.Drain(), 1u);
    EXPECT_EQ(factory.Drain(), 1u);
    ExpectInOrderPerThread(factory.delivered, 1, 3);
}

// A consumer that drains only when signalled: a record left behind without a signal would never arrive.
TEST(EventFactoryTest, NoRecordIsStrandedWhilePostersRaceTheDrain) {
    TestFactory factory;
    factory.SetReady(true);
    constexpr uint32_t kThreads = 4, kPerThread = 20000;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        uint32_t seen = 0;
        while (!stop.load()) {
            if (!factory.WaitSignal(seen, std::chrono::milliseconds(20)))
                continue;
            seen = factory.signals.load();
            factory.Drain();
        }
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                factory.Post(Record(t, i), kHandler);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (factory.GetStats().delivered < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    consumer.join();
    ASSERT_EQ(factory.GetStats().delivered, uint64_t(kThreads) * kPerThread) << "records were stranded";
    ExpectInOrderPerThread(factory.delivered, kThreads, kPerThread);
    EXPECT_LE(factory.GetStats().drains, factory.signals.load());
}

std::atomic<int> g_completions{0};
void CountCompletion(NW::NWEventRecord*) {
    ++g_completions;
}

TEST(EventFactoryTest, CompletionRunsOnceAfterTheHandler) {
    g_completions = 0;
    {
        TestFactory factory;
        factory.SetReady(true);
        factory.onDeliver = [&](node::ExchangeEntry&) { EXPECT_EQ(g_completions.load(), 0); };
        factory.Post(Record(0, 0, &CountCompletion), kHandler);
        factory.Drain();
        EXPECT_EQ(g_completions.load(), 1);
        factory.onDeliver = nullptr;
        // Records still queued when the factory goes have their completions run once too: those a drain
        // left at its slice and those posted since.
        factory.SetTimeSlice(std::chrono::milliseconds(0));
        for (uintptr_t i = 1; i <= 3; ++i)
            factory.Post(Record(0, i, &CountCompletion), kHandler);
        factory.Drain();
        factory.Post(Record(0, 4, &CountCompletion), kHandler);
        EXPECT_EQ(g_completions.load(), 2);
    }
    EXPECT_EQ(g_completions.load(), 5);
}

TEST(EventFactoryTest, PayloadBlocksAreCountedUntilTheirRecordsRunOrAreDropped) {
    TestFactory factory;
    factory.SetReady(true);
    void* a = factory.AllocPayload(100);
    void* b = factory.AllocPayload(100);
    void* kept = factory.AllocPayload(100);  // taken by a worker that has not posted yet
    ASSERT_TRUE(a && b && kept);
    factory.Post(Record(0, 0), kHandler, a);
    factory.Post(Record(0, 1), kHandler);  // a record without a block frees nothing
    factory.Post(Record(0, 2), kHandler, b);
    factory.Drain();
    EXPECT_EQ(factory.GetStats().payloadBlocks, 1u) << "the block not yet posted";
    factory.DropPayload(kept);
    EXPECT_EQ(factory.GetStats().payloadBlocks, 0u);
    // Blocks of records the factory never ran go with it.
    factory.Post(Record(0, 3), kHandler, factory.AllocPayload(100));
    EXPECT_EQ(factory.GetStats().payloadBlocks, 1u);
}

// Bytes the C heap has handed out and not had back.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Records that carry blocks keep coming while one of them is always waiting (each handler posts the next
// before its own is retired): the memory of those run is used again, however long this goes on.
TEST(EventFactoryTest, PayloadMemoryIsReusedWhileARecordIsAlwaysInFlight) {
    TestFactory factory;
    factory.SetReady(true);
    constexpr uint32_t kRecords = 200000;
    constexpr std::size_t kBlock = 256;
    uint32_t posted = 0;
    auto postNext = [&] {
        auto* block = static_cast<uint32_t*>(factory.AllocPayload(kBlock));
        ASSERT_NE(block, nullptr);
        *block = posted;
        NW::NWEventRecord record = Record(0, posted++);
        record.p1 = reinterpret_cast<uintptr_t>(block);
        ASSERT_TRUE(factory.Post(record, kHandler, block));
    };
    uint32_t intact = 0;
    factory.onDeliver = [&](node::ExchangeEntry& entry) {
        if (*reinterpret_cast<const uint32_t*>(entry.record.p1) == entry.record.p2)
            ++intact;
        factory.delivered.clear();  // not to be counted as growth
        if (posted < kRecords)
            postNext();
    };
    postNext();
    factory.Drain();
    const std::size_t before = HeapInUse();
    while (factory.HasQueued())
        factory.Drain();
    const std::size_t grown = HeapInUse() > before ? HeapInUse() - before : 0;
    EXPECT_EQ(intact, kRecords);
    EXPECT_EQ(factory.GetStats().payloadBlocks, 0u);
    // Kept all, the blocks would hold some 50 MB.
    EXPECT_LT(grown, std::size_t(4) << 20) << "heap grew by " << grown << " bytes";
}

// A burst of records (a command flood, media to JavaScript) does not keep its nodes once drained: the
// shared free list keeps a bounded number, posted from many threads or from one.
TEST(EventFactoryTest, ADrainedBurstLeavesABoundedNumberOfNodesBehind) {
    TestFactory factory;
    factory.SetReady(true);
    const uint32_t burst = 3 * node::EventFactory::MaxCachedNodes();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < burst / 4; ++i)
                ASSERT_TRUE(factory.Post(Record(t, i), kHandler));
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(factory.Drain(), burst);
    EXPECT_LE(node::EventFactory::CachedNodes(), node::EventFactory::MaxCachedNodes());
    // The nodes kept serve the next burst.
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(factory.Post(Record(0, i), kHandler));
    EXPECT_EQ(factory.Drain(), 100u);
    EXPECT_LE(node::EventFactory::CachedNodes(), node::EventFactory::MaxCachedNodes());
}

}  // namespace
