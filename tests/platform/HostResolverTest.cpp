// Host-name look-ups: the system's, for either family, with its text when a name is unknown; and the
// resolver's threads, on which no slow name may hold up another, no look-up that nobody wants may hold
// a worker, and no answer may run after its requester cancelled it or the owner stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/HostResolver.h"
#include "platform/NetAddr.h"
#include "support/HeldNames.h"

namespace {

using plat::HostLookupResult;
using plat::HostResolver;
using qvxtest::HeldNames;

constexpr int kNwInet = 2;
constexpr int kNwInet6 = 23;

int FamilyOf(const uint8_t* address) { return address[0] | address[1] << 8; }

TEST(ResolveHostTest, EitherFamilyAndTheSystemsTextForAnUnknownName) {
    uint8_t address[28];
    uint32_t length = 0;
    const char* error = nullptr;
    ASSERT_TRUE(plat::ResolveHost("127.0.0.1", 0, address, &length, &error));
    EXPECT_EQ(FamilyOf(address), kNwInet);
    EXPECT_EQ(length, 16u);
    ASSERT_TRUE(plat::ResolveHost("localhost", 0, address, &length));
    EXPECT_TRUE(FamilyOf(address) == kNwInet || FamilyOf(address) == kNwInet6) << FamilyOf(address);
    EXPECT_FALSE(plat::ResolveHost("nonexistent.invalid", 0, address, &length, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error), "");
    // An address of the other family is no answer for the one asked.
    error = nullptr;
    EXPECT_FALSE(plat::ResolveHost("127.0.0.1", kNwInet6, address, &length, &error));
    EXPECT_NE(error, nullptr);
}

// The answers a test's requests got, by label.
class Answers {
public:
    HostResolver::Answer For(const std::string& label) {
        return [this, label](const HostLookupResult& result) {
            std::lock_guard<std::mutex> g(m_lock);
            m_got[label] = result;
            ++m_calls[label];
            m_changed.notify_all();
        };
    }
    bool Wait(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, limit, [&] { return m_got.count(label) > 0; });
    }
    HostLookupResult Get(const std::string& label) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got[label];
    }
    int Calls(const std::string& label) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls[label];
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, HostLookupResult> m_got;
    std::map<std::string, int> m_calls;
};

std::string Held(int i) { return "h" + std::to_string(i) + ".held.test"; }

class HostResolverTest : public ::testing::Test {
protected:
    void TearDown() override {
        resolver->Stop();
        names->ReleaseAll();  // the threads left in held look-ups end
    }
    uint64_t Ask(const std::string& host, const std::string& label = "") {
        const uint64_t id = resolver->Lookup(host, 0, answers.For(label.empty() ? host : label));
        EXPECT_NE(id, 0u) << host;
        return id;
    }

    std::shared_ptr<HeldNames> names = HeldNames::Make();
    Answers answers;  // outlives the resolver's answers: the fixture stops it first
    std::shared_ptr<HostResolver> resolver = std::make_shared<HostResolver>(names->Func());
};

TEST_F(HostResolverTest, SlowNamesRunSideBySideUpToTheBoundAndAQuickOneWaitsForNone) {
    // Three names whose server does not answer, then one it answers at once.
    for (int i = 0; i < 3; ++i)
        Ask(Held(i));
    Ask("quick.test");
    ASSERT_TRUE(answers.Wait("quick.test", std::chrono::seconds(3))) << "the quick name waited for the slow ones";
    HostLookupResult quick = answers.Get("quick.test");
    ASSERT_TRUE(quick.found) << quick.error;
    EXPECT_EQ(FamilyOf(quick.address), kNwInet);
    ASSERT_TRUE(names->WaitHeld(3));
    // The workers' bound: one more runs, the next waits in the queue without a thread of its own.
    Ask(Held(3));
    Ask(Held(4));
    ASSERT_TRUE(names->WaitHeld(4));
    HostResolver::Counts counts = resolver->GetCounts();
    EXPECT_EQ(counts.running, HostResolver::kMaxWorkers);
    EXPECT_EQ(counts.queued, 1u);
    EXPECT_EQ(counts.threads, HostResolver::kMaxWorkers);
    EXPECT_EQ(names->Started(Held(4)), 0);
    // A worker that comes back takes it.
    names->Release(Held(0));
    ASSERT_TRUE(answers.Wait(Held(0)));
    ASSERT_TRUE(names->WaitStarted(Held(4)));
    names->ReleaseAll();
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(answers.Wait(Held(i))) << i;
        EXPECT_TRUE(answers.Get(Held(i)).found);
        EXPECT_EQ(answers.Calls(Held(i)), 1);
    }
}

// What no one wants holds up nothing: a cancelled request leaves the queue, a cancelled look-up under
// way leaves its worker to the name server and another takes its place, up to kMaxThreads threads.
// When all of those hang, what waits is served once one of them comes back.
TEST_F(HostResolverTest, LookUpsNoOneWantsHoldUpNothingUntilEveryThreadHangs) {
    uint64_t running[HostResolver::kMaxWorkers];
    for (uint32_t i = 0; i < HostResolver::kMaxWorkers; ++i)
        running[i] = Ask(Held(int(i)));
    ASSERT_TRUE(names->WaitHeld(int(HostResolver::kMaxWorkers)));
    const uint64_t unwanted = Ask("unwanted.test");
    Ask("quick.test");
    resolver->Cancel(unwanted);
    EXPECT_EQ(resolver->GetCounts().queued, 1u);
    resolver->Cancel(running[0]);
    ASSERT_TRUE(answers.Wait("quick.test", std::chrono::seconds(3))) << "no worker took the place of the unwanted one";
    EXPECT_EQ(names->Started("unwanted.test"), 0) << "a cancelled request was still looked up";

    // Every worker hangs for no one, up to the bound of threads.
    for (uint32_t i = 1; i < HostResolver::kMaxWorkers; ++i)
        resolver->Cancel(running[i]);
    for (uint32_t i = HostResolver::kMaxWorkers; i < HostResolver::kMaxThreads; ++i)
        running[i % HostResolver::kMaxWorkers] = Ask(Held(int(i)));
    ASSERT_TRUE(names->WaitHeld(int(HostResolver::kMaxThreads)));
    for (uint64_t id : running)
        resolver->Cancel(id);
    Ask("late.test");
    HostResolver::Counts counts = resolver->GetCounts();
    EXPECT_EQ(counts.threads, HostResolver::kMaxThreads);
    EXPECT_EQ(counts.abandoned, HostResolver::kMaxThreads);
    EXPECT_EQ(counts.queued, 1u);
    // Its name server gives up on one: that thread serves the queue.
    names->Release(Held(0));
    ASSERT_TRUE(answers.Wait("late.test"));
    EXPECT_TRUE(answers.Get("late.test").found);
    for (uint32_t i = 0; i < HostResolver::kMaxThreads; ++i)
        EXPECT_EQ(answers.Calls(Held(int(i))), 0) << "a cancelled request was answered: " << i;
    names->ReleaseAll();
    // The threads beyond the workers' bound end as their look-ups come back.
    for (int i = 0; i < 1000 && resolver->GetCounts().threads > HostResolver::kMaxWorkers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(resolver->GetCounts().threads, HostResolver::kMaxWorkers);
}

// An owner that asks again for a name whose server never answers (a retry) joins the look-up under way
// rather than taking another worker; each request still gets its own answer, once.
TEST_F(HostResolverTest, RequestsForOneNameShareItsLookUp) {
    const uint64_t first = Ask("dead.held.test", "first");
    ASSERT_TRUE(names->WaitStarted("dead.held.test"));
    resolver->Cancel(first);  // its attempt timed out
    EXPECT_EQ(resolver->GetCounts().abandoned, 1u);
    Ask("dead.held.test", "retry");
    Ask("dead.held.test", "another owner");
    EXPECT_EQ(resolver->GetCounts().abandoned, 0u);
    // Another family is another question.
    ASSERT_NE(resolver->Lookup("dead.held.test", kNwInet, answers.For("IPv4")), 0u);
    ASSERT_TRUE(names->WaitStarted("dead.held.test", 2));
    names->Release("dead.held.test");
    for (const char* label : {"retry", "another owner", "IPv4"}) {
        ASSERT_TRUE(answers.Wait(label)) << label;
        EXPECT_TRUE(answers.Get(label).found) << label;
        EXPECT_EQ(answers.Calls(label), 1) << label;
    }
    EXPECT_EQ(names->Started("dead.held.test"), 2);
    EXPECT_EQ(answers.Calls("first"), 0);
}

TEST_F(HostResolverTest, AFullQueueAnswersBusyAtOnceAndTakesRequestsAgainOnceThereIsRoom) {
    uint64_t ids[HostResolver::kMaxPending];
    for (uint32_t i = 0; i < HostResolver::kMaxPending; ++i)
        ids[i] = Ask(Held(int(i)));
    // Answered inside the call, with words, and marked as worth asking again.
    Ask(Held(1000), "over");
    EXPECT_EQ(answers.Calls("over"), 1);
    const HostLookupResult over = answers.Get("over");
    EXPECT_TRUE(over.busy);
    EXPECT_FALSE(over.found);
    EXPECT_EQ(over.error, "too many look-ups waiting");
    EXPECT_EQ(names->Started(Held(1000)), 0);
    resolver->Cancel(ids[HostResolver::kMaxPending - 1]);
    Ask("room.test");
    names->ReleaseAll();
    ASSERT_TRUE(answers.Wait("room.test"));
    EXPECT_TRUE(answers.Get("room.test").found);
    EXPECT_FALSE(answers.Get("room.test").busy);
    ASSERT_TRUE(answers.Wait(Held(0)));
    EXPECT_EQ(answers.Calls("over"), 1);
}

TEST_F(HostResolverTest, NoAnswerRunsAfterCancelOrStopReturns) {
    // An answer under way on a worker: Cancel returns only once it has.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    const uint64_t id = resolver->Lookup("a.test", 0, [&](const HostLookupResult&) {
        inside.set_value();
        released.wait();
        returned = true;
    });
    inside.get_future().wait();
    auto cancel = std::async(std::launch::async, [&] {
        resolver->Cancel(id);
        return returned.load();
    });
    // Not an event: Cancel must still be waiting after this time.
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(cancel.get()) << "Cancel returned while the answer was under way";

    // Cancelled from inside its own answer: no wait for itself.
    std::promise<void> self;
    auto selfId = std::make_shared<std::atomic<uint64_t>>(0);
    selfId->store(resolver->Lookup("b.test", 0, [this, selfId, &self](const HostLookupResult&) {
        while (selfId->load() == 0)
            std::this_thread::yield();
        resolver->Cancel(selfId->load());
        self.set_value();
    }));
    EXPECT_EQ(self.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Stop returns while a name server still holds a thread, and nothing is answered afterwards: neither
    // the held look-up nor the one waiting behind it nor any made later.
    for (uint32_t i = 0; i < HostResolver::kMaxWorkers; ++i)
        Ask(Held(int(i)));
    Ask("waiting.test");
    ASSERT_TRUE(names->WaitHeld(int(HostResolver::kMaxWorkers)));
    resolver->Stop();
    EXPECT_EQ(resolver->Lookup("late.test", 0, answers.For("late.test")), 0u);
    names->ReleaseAll();
    // The threads end with their look-ups, dropping their answers uncalled.
    for (int i = 0; i < 2000 && resolver->GetCounts().threads > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(resolver->GetCounts().threads, 0u);
    for (const std::string& label : {Held(0), std::string("waiting.test"), std::string("late.test")})
        EXPECT_EQ(answers.Calls(label), 0) << label;
}

TEST(HostResolverThrowTest, ALookUpThatThrowsFindsNothing) {
    HostResolver resolver([](const std::string&, int, HostLookupResult&) { throw std::runtime_error("lookup"); });
    std::promise<HostLookupResult> thrown;
    ASSERT_NE(resolver.Lookup("throws.test", 0, [&](const HostLookupResult& r) { thrown.set_value(r); }), 0u);
    auto answer = thrown.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HostLookupResult found = answer.get();
    EXPECT_FALSE(found.found);
    EXPECT_FALSE(found.busy);
    EXPECT_FALSE(found.error.empty());
}

}  // namespace
