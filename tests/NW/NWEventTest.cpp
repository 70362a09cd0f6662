/*
 * Tests for event records, for event factories that queue records and drain them on a task
 * manager, for the event queue's node cache, and for the user-data word. Most factory tests attach
 * a Recorder to a one-thread manager. A Gate holds that thread so that posts pile up into one
 * batch. The test then waits on the Recorder's counter and runs the factory's pending task before
 * it checks drain counts, order and completions. Completion callbacks are global functions, so
 * they write to globals such as g_callbacks and g_done, which each test resets before use.
 */
#include "NW/NWEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/TaskTestUtil.h"

using namespace NW;
using qvxtest::Counter;
using qvxtest::Gate;

namespace {

// A factory that records what it handles.
class Recorder : public NWEventFactory {
public:
    // Type 7 records are stored and passed to onSeven before the counter rises, so once
    // count.WaitFor(n) returns, those records are already in handled. Both branches return true.
    bool OnEvent(NWEventRecord& record) override {
        if (record.Type() == 7) {
            // The lock stays held while onSeven runs; a recursive mutex lets a re-entry on the
            // same thread take it again instead of deadlocking.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            handled.push_back(record);
            if (onSeven)
                onSeven(*this, record);
            count.Add();
            return true;
        }
        // Codes this object does not know end in the completion callback, like every override.
        NWEventRecord::Invoke(record);
        count.Add();
        return true;
    }
    // Returns a copy taken under the lock, so the test can walk it while a drain is still
    // appending.
    std::vector<NWEventRecord> Handled() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return handled;
    }
    std::function<void(Recorder&, NWEventRecord&)> onSeven;
    std::vector<NWEventRecord> handled;
    Counter count;

private:
    std::recursive_mutex m_mutex;
};

using NWEventFactoryTest = qvxtest::OneThreadManager;

// The payload is filled with 0xAB first, so the loop shows that Set clears it. As the checks show,
// code 0x60100 yields Type 6 and SubType 1, and the true flag sets pooled to 1.
TEST(NWEventRecord, ConstructorsZeroThePayloadAndSplitTheCode) {
    NWEventRecord record;
    std::memset(record.payload, 0xAB, sizeof record.payload);
    record.Set(0x60100, 1, 2, true, nullptr);
    EXPECT_EQ(record.Type(), 6u);
    EXPECT_EQ(record.SubType(), 1u);
    EXPECT_EQ(record.pooled, 1u);
    for (uint8_t b : record.payload)
        EXPECT_EQ(b, 0);
    int x = 5;
    // The pointer travels as an integer in p1, and P1<int> casts it back; x is read through it.
    NWEventRecord withPointer(0x20000, reinterpret_cast<uintptr_t>(&x), 0, false, nullptr);
    EXPECT_EQ(*withPointer.P1<int>(), 5);
}

// Eight producers post 2000 records each, 16000 in all, while the gate holds the only thread. The
// test expects one drain for the whole burst and each producer's records in order.
TEST_F(NWEventFactoryTest, EightProducersKeepTheirOrderAndWakeTheFactoryOncePerBurst) {
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());  // no drain can run while the burst is posted
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&factory, p] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(factory.PostEvent(0x70000, static_cast<uintptr_t>(p), static_cast<uintptr_t>(i), false,
                                              nullptr));
        });
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(factory.IsScheduled());
    gate.Open();
    // OnEvent counts each record before the drain returns, so RunPending is needed before the
    // drain count and scheduled flag can be read.
    ASSERT_TRUE(factory.count.WaitFor(kProducers * kEach));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    EXPECT_EQ(factory.GetDrainCount(), 1u);
    // p1 carries the producer and p2 its index, so next[p] is the index expected next from
    // producer p. Any gap or swap within one producer fails.
    std::vector<uintptr_t> next(kProducers, 0);
    for (const NWEventRecord& r : factory.Handled()) {
        ASSERT_LT(r.p1, static_cast<uintptr_t>(kProducers));
        EXPECT_EQ(r.p2, next[r.p1]) << "producer " << r.p1;
        next[r.p1] = r.p2 + 1;
    }
    EXPECT_EQ(factory.GetQueuedCount(), 0);
    EXPECT_FALSE(factory.IsScheduled());
}

// The handler of record 1 posts record 2, and the running drain picks it up: the drain count stays
// 1 and the order is 1 then 2.
TEST_F(NWEventFactoryTest, ARecordPostedFromOnEventRunsInTheSameDrain) {
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    factory.onSeven = [](Recorder& f, NWEventRecord& r) {
        if (r.p1 == 1)
            f.PostEvent(0x70000, 2, 0, false, nullptr);
    };
    factory.PostEvent(0x70000, 1, 0, false, nullptr);
    ASSERT_TRUE(factory.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    EXPECT_EQ(factory.GetDrainCount(), 1u);
    auto handled = factory.Handled();
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].p1, 1u);
    EXPECT_EQ(handled[1].p1, 2u);
}

// Shared by the completion tests, which reset it to 0 before posting.
std::atomic<int> g_callbacks{0};
void CountCallback(NWEventRecord*) { g_callbacks.fetch_add(1); }

// Three records reach completion by three paths, and the total of 3 shows that none is completed
// twice or skipped.
TEST_F(NWEventFactoryTest, CompletionCallbackRunsExactlyOnce) {
    g_callbacks = 0;
    Recorder recorder;      // handles type 7 itself, falls back to Invoke for others
    NWEventFactory plain;   // default OnEvent: calls the callback itself
    ASSERT_EQ(recorder.Attach(m_manager), 0u);
    ASSERT_EQ(plain.Attach(m_manager), 0u);
    recorder.PostEvent(0x70000, 0, 0, false, &CountCallback);  // handled: the drain completes it
    recorder.PostEvent(0x30000, 0, 0, false, &CountCallback);  // fallback branch: Invoke
    plain.PostEvent(0x10000, 0, 0, false, &CountCallback);     // default OnEvent
    ASSERT_TRUE(recorder.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(recorder.GetTask()));
    ASSERT_TRUE(qvxtest::RunPending(plain.GetTask()));
    EXPECT_EQ(g_callbacks.load(), 3);
}

TEST_F(NWEventFactoryTest, AThrowingCallbackIsCaughtAndTheDrainGoesOn) {
    NWEventFactory factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    g_callbacks = 0;
    // The first callback throws and the second still runs, so the count ends at 1.
    factory.PostEvent(0x10000, 0, 0, false, [](NWEventRecord*) { throw std::runtime_error("boom"); });
    factory.PostEvent(0x10000, 0, 0, false, &CountCallback);
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    EXPECT_EQ(g_callbacks.load(), 1);
}

TEST_F(NWEventFactoryTest, PooledMemoryIsReleasedAfterTheLastPooledRecord) {
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    std::vector<uint32_t> pendingSeen;
    factory.onSeven = [&pendingSeen](Recorder& f, NWEventRecord& r) {
        pendingSeen.push_back(f.GetPendingAllocs());
        EXPECT_STREQ(r.P1<char>(), r.p2 == 1 ? "first" : "second");
    };
    // Sizes include the terminator: "first" is 5 chars plus 1 byte, and "second" is 6 plus 1.
    char* a = static_cast<char*>(factory.Alloc(6));
    char* b = static_cast<char*>(factory.Alloc(7));
    ASSERT_TRUE(a && b);
    std::strcpy(a, "first");
    std::strcpy(b, "second");
    EXPECT_EQ(factory.GetPendingAllocs(), 2u);
    // Posted with pooled set to true. The recorded counts 2 then 1 show that the first record's
    // memory is released after its handler and before the second's handler runs.
    factory.PostEvent(0x70000, reinterpret_cast<uintptr_t>(a), 1, true, nullptr);
    factory.PostEvent(0x70000, reinterpret_cast<uintptr_t>(b), 2, true, nullptr);
    gate.Open();
    ASSERT_TRUE(factory.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    // While the second record runs, only the first has been released.
    EXPECT_EQ(pendingSeen, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(factory.GetPendingAllocs(), 0u);
}

// Posted with no manager: no task exists and the record stays queued until a post after Attach
// drains both, oldest first.
TEST_F(NWEventFactoryTest, RecordsPostedBeforeAttachWaitForTheNextPost) {
    Recorder factory;
    factory.PostEvent(0x70000, 1, 0, false, nullptr);
    EXPECT_EQ(factory.GetTask(), nullptr);
    EXPECT_EQ(factory.GetQueuedCount(), 1);
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    EXPECT_EQ(factory.GetQueuedCount(), 1);  // nothing scheduled by the attach itself
    EXPECT_FALSE(factory.IsScheduled());
    factory.PostEvent(0x70000, 2, 0, false, nullptr);
    ASSERT_TRUE(factory.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    auto handled = factory.Handled();
    EXPECT_EQ(handled[0].p1, 1u);
    EXPECT_EQ(handled[1].p1, 2u);
}

TEST_F(NWEventFactoryTest, DetachWithdrawsAQueuedDrainAndAttachStartsAfresh) {
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    factory.PostEvent(0x70000, 1, 0, false, nullptr);
    EXPECT_TRUE(factory.IsScheduled());
    // Detach while the drain is queued and the gate is still closed. A drain count of 1 after
    // re-attaching shows the withdrawn drain never ran, yet record 1 is still handled.
    factory.Detach();
    EXPECT_FALSE(factory.IsScheduled());
    EXPECT_EQ(factory.GetTask(), nullptr);
    gate.Open();
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    factory.PostEvent(0x70000, 2, 0, false, nullptr);
    ASSERT_TRUE(factory.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    EXPECT_EQ(factory.GetDrainCount(), 1u);
}

TEST_F(NWEventFactoryTest, FlushCompletesEveryQueuedRecord) {
    NWEventFactory factory;
    g_callbacks = 0;
    // The allocation is never posted; the test expects Flush to release it along with the three
    // records.
    factory.Alloc(16);
    for (int i = 0; i < 3; ++i)
        factory.PostEvent(0x10000, 0, 0, false, &CountCallback);
    factory.Flush();
    EXPECT_EQ(g_callbacks.load(), 3);
    EXPECT_EQ(factory.GetQueuedCount(), 0);
    EXPECT_EQ(factory.GetPendingAllocs(), 0u);
}

// Completions seen, by the record's first argument.
std::mutex g_doneLock;
std::vector<uintptr_t> g_done;
void NoteDone(NWEventRecord* r) {
    std::lock_guard<std::mutex> lock(g_doneLock);
    g_done.push_back(r->p1);
}

// Records 1, 2 and 3 land in one batch. The handler of 1 flushes and posts 4. Only 1 and 4 reach
// OnEvent, and 2 and 3 complete inside the Flush.
TEST_F(NWEventFactoryTest, FlushFromAHandlerDropsTheRestOfTheBatchOnce) {
    {
        std::lock_guard<std::mutex> lock(g_doneLock);
        g_done.clear();
    }
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());  // 1, 2 and 3 land in one batch
    factory.onSeven = [](Recorder& f, NWEventRecord& r) {
        if (r.p1 == 1) {
            f.Flush();
            f.PostEvent(0x70000, 4, 0, false, &NoteDone);
        }
    };
    for (uintptr_t i = 1; i <= 3; ++i)
        factory.PostEvent(0x70000, i, 0, false, &NoteDone);
    gate.Open();
    ASSERT_TRUE(factory.count.WaitFor(2));
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    auto handled = factory.Handled();
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].p1, 1u);
    EXPECT_EQ(handled[1].p1, 4u);
    std::lock_guard<std::mutex> lock(g_doneLock);
    // 2 and 3 complete inside the Flush, before 1's own completion after its handler.
    EXPECT_EQ(g_done, (std::vector<uintptr_t>{2, 3, 1, 4}));
    EXPECT_EQ(factory.GetQueuedCount(), 0);
}

TEST_F(NWEventFactoryTest, FlushFromAnotherThreadCompletesEachRecordOnce) {
    // Every record ends exactly once: handled by the drain or dropped by a Flush, never both.
    constexpr int kRecords = 3000;
    std::atomic<int> completed{0};
    // The callback lambda captures nothing, so it can convert to a plain function pointer; this
    // static pointer is its only way to reach the local counter.
    static std::atomic<int>* s_completed;
    s_completed = &completed;
    Recorder factory;
    ASSERT_EQ(factory.Attach(m_manager), 0u);
    // Up to 200 flushes race the 3000 posts. Each record must complete exactly once, whichever
    // side ends it.
    std::thread flusher([&] {
        for (int i = 0; i < 200; ++i) {
            factory.Flush();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kRecords; ++i)
        factory.PostEvent(0x70000, 0, static_cast<uintptr_t>(i), true,
                          [](NWEventRecord*) { s_completed->fetch_add(1); });
    flusher.join();
    // The last Flush and RunPending end whatever the flusher's final pass left behind, so the
    // total must reach 3000.
    factory.Flush();
    ASSERT_TRUE(qvxtest::RunPending(factory.GetTask()));
    EXPECT_EQ(completed.load(), kRecords);
    EXPECT_EQ(factory.GetQueuedCount(), 0);
}

// Destroying a manager while a factory's drain event is queued must not free that event: it lives in
// the factory.
TEST(NWEventFactoryManagerDestroy, SparesTheEmbeddedDrainEvent) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    auto* factory = new Recorder;
    ASSERT_EQ(factory->Attach(manager), 0u);
    auto* gate = new Gate(manager);
    ASSERT_TRUE(gate->Close());
    factory->PostEvent(0x70000, 1, 0, false, nullptr);
    NWTaskMgr* destroying = manager;
    std::thread destroyer([&] { NWTaskMgr::Destroy(&destroying); });
    // Spin until destruction has begun, so the factory's drain event is still queued when the gate
    // lets the thread go.
    while (!manager->IsExiting())
        std::this_thread::yield();
    gate->Open();
    destroyer.join();
    EXPECT_TRUE(factory->Handled().empty());
    delete factory;  // its task was orphaned; the factory's own Detach frees it
    delete gate;
}

// 150 pushes allocate 150 nodes. Popping 101 caches only 100. The next 100 pushes reuse the cache,
// and one more push allocates node 151.
TEST(NWEventQueue, CachesAtMostOneHundredFreeNodesAndReleasesMemoryWhenEmpty) {
    NWEventQueue queue;
    NWEventRecord record(0x10000, 0, 0, false, nullptr);
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(queue.PushBack(record));
    EXPECT_EQ(queue.GetNodeAllocations(), 150u);
    NWEventRecord out;
    for (int i = 0; i < 101; ++i)
        ASSERT_TRUE(queue.PopFront(&out));
    EXPECT_EQ(queue.GetCachedCount(), 100u);  // the 101st free node is not cached
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(queue.PushBack(record));
    EXPECT_EQ(queue.GetNodeAllocations(), 150u);  // all from the cache
    ASSERT_TRUE(queue.PushBack(record));
    EXPECT_EQ(queue.GetNodeAllocations(), 151u);
    queue.ReleaseCache();  // refused while records are queued
    // 49 records remained after the pops, and 101 more were pushed, which makes 150 still queued.
    EXPECT_EQ(queue.GetCount(), 150);
    while (queue.PopFront(&out)) {
    }
    // Once the queue is empty, releasing the cache brings both the cached count and the allocation
    // count to zero.
    queue.ReleaseCache();
    EXPECT_EQ(queue.GetCachedCount(), 0u);
    EXPECT_EQ(queue.GetNodeAllocations(), 0u);
    EXPECT_FALSE(queue.PopFront(&out));
}

// Each record is copied whole, payload included: byte 31 set before the push comes back unchanged.
TEST(NWEventQueue, KeepsRecordsInOrderByValue) {
    NWEventQueue queue;
    for (uintptr_t i = 0; i < 10; ++i) {
        NWEventRecord r(0x10000, i, i * 2, false, nullptr);
        r.payload[31] = static_cast<uint8_t>(i);
        queue.PushBack(r);
    }
    NWEventRecord out;
    for (uintptr_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue.PopFront(&out));
        EXPECT_EQ(out.p1, i);
        EXPECT_EQ(out.p2, i * 2);
        EXPECT_EQ(out.payload[31], i);
    }
}

TEST(NWUserData, ExchangesTheWord) {
    NWUserData data;
    EXPECT_EQ(data.GetUserData(), 0u);
    // SetUserData returns the word it replaces: 0 at first, then 42.
    EXPECT_EQ(data.SetUserData(42), 0u);
    EXPECT_EQ(data.SetUserData(7), 42u);
    EXPECT_EQ(data.GetUserData(), 7u);
}

}  // namespace
