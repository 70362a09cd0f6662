// Pool allocation against the C heap: fixed-size slots (take and give back in bursts, as event and packet
// objects are) and region-pool bump allocation cleared per round (as the parsers' pools are). Prints
// each time and its ratio to the heap measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWMemPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f once and returns the wall time it took, in seconds, from the steady clock.
template <class F>
double Seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each burst adds one of its pointers here; a store to a volatile the compiler must keep, so the
// results of the allocation loops are used.
volatile uintptr_t g_sink;

}  // namespace

int main() {
    // Any value of QVX_BENCH_QUICK, even "0", picks the short run of 2000 rounds.
    const bool quick = std::getenv("QVX_BENCH_QUICK") != nullptr;
    const int rounds = quick ? 2000 : 20000;
    constexpr int kBurst = 256;
    std::vector<void*> held(kBurst);

    // Slots of 96 bytes, the same size the heap loop asks malloc for, so both loops compare like
    // requests.
    NW::NWFixedAlloc pool("BenchSlots", 96, 1000);
    const double slots = Seconds([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < kBurst; ++i)
                held[i] = pool.Alloc();
            g_sink = g_sink + reinterpret_cast<uintptr_t>(held[r % kBurst]);
            // Slots go back in the reverse order they were taken, and the heap loop below frees in
            // the same order.
            for (int i = kBurst - 1; i >= 0; --i)
                pool.Free(held[i]);
        }
    });
    const double heap = Seconds([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < kBurst; ++i)
                held[i] = std::malloc(96);
            g_sink = g_sink + reinterpret_cast<uintptr_t>(held[r % kBurst]);
            for (int i = kBurst - 1; i >= 0; --i)
                std::free(held[i]);
        }
    });

    // The region pool has no per-block free: Clear gives back the whole round at once, and that is
    // the cost compared here.
    NW::StackMemPool region(true);
    const double bump = Seconds([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < kBurst; ++i)
                held[i] = region.Alloc(16 + (i % 7) * 24);
            g_sink = g_sink + reinterpret_cast<uintptr_t>(held[r % kBurst]);
            region.Clear();
        }
    });
    const double heapVar = Seconds([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < kBurst; ++i)
                held[i] = std::malloc(16 + (i % 7) * 24);
            g_sink = g_sink + reinterpret_cast<uintptr_t>(held[r % kBurst]);
            // These blocks are freed in taking order, one by one, to stand in for the region
            // pool's single Clear.
            for (int i = 0; i < kBurst; ++i)
                std::free(held[i]);
        }
    });

    // Eight threads taking and giving back slots of one pool at once, against the heap doing the same.
    constexpr int kThreads = 8;
    // Starts kThreads threads running the same bursts with the given take and give, and times
    // everything from thread creation to the last join.
    auto together = [&](auto&& take, auto&& give) {
        return Seconds([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    // Each thread keeps its own vector, so the threads share only the allocator
                    // under test.
                    std::vector<void*> mine(kBurst);
                    for (int r = 0; r < rounds; ++r) {
                        for (int i = 0; i < kBurst; ++i)
                            mine[i] = take();
                        g_sink = g_sink + reinterpret_cast<uintptr_t>(mine[r % kBurst]);
                        for (int i = kBurst - 1; i >= 0; --i)
                            give(mine[i]);
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
        });
    };
    // All eight threads share the one pool from the single-thread run.
    const double slotsMt = together([&] { return pool.Alloc(); }, [&](void* p) { pool.Free(p); });
    const double heapMt = together([] { return std::malloc(96); }, [](void* p) { std::free(p); });
    const uint64_t leftover = pool.GetCount();

    // ops counts one thread's steps, e.g. 2000 × 256 = 512000 in the quick run, so the threaded
    // figures are wall time per step of one thread while all eight run at once.
    const double ops = double(rounds) * kBurst;
    std::printf("fixed-size slots : %7.2f ns/alloc+free   heap %7.2f ns   ratio %.2f\n", slots / ops * 1e9,
                heap / ops * 1e9, slots / heap);
    std::printf("fixed, %d threads: %7.2f ns/alloc+free   heap %7.2f ns   ratio %.2f   (live after: %llu)\n",
                kThreads, slotsMt / ops * 1e9, heapMt / ops * 1e9, slotsMt / heapMt,
                static_cast<unsigned long long>(leftover));
    std::printf("region pool      : %7.2f ns/alloc        heap %7.2f ns   ratio %.2f\n", bump / ops * 1e9,
                heapVar / ops * 1e9, bump / heapVar);
    return 0;
}
