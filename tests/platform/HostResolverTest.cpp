// Host-name look-ups: the system's, for either family, with its text when a name is unknown; and the
// resolver thread, which must let its owner stop without waiting for a name server that does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/HostResolver.h"
#include "platform/NetAddr.h"

namespace {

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

TEST(HostResolverTest, StopLeavesAHeldLookUpBehindUnansweredAndAThrowingOneFindsNothing) {
    struct Held {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> returned{false};
    };
    auto held = std::make_shared<Held>();
    auto resolver = std::make_shared<plat::HostResolver>(
        [held](const std::string& host, int, plat::HostLookupResult& result) {
            if (host == "throws.test")
                throw std::runtime_error("lookup");
            if (host == "held.test") {
                held->entered.set_value();
                held->released.wait();
                held->returned = true;
            }
            result.found = true;
        });
    std::promise<plat::HostLookupResult> thrown;
    ASSERT_TRUE(resolver->Lookup("throws.test", 0, [&](const plat::HostLookupResult& r) { thrown.set_value(r); }));
    auto answer = thrown.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const plat::HostLookupResult found = answer.get();
    EXPECT_FALSE(found.found);
    EXPECT_FALSE(found.error.empty());

    std::atomic<int> answered{0};
    // Lives as long as the held look-up's answer: gone once the thread is done with it.
    auto token = std::make_shared<int>();
    std::weak_ptr<int> heldAnswer = token;
    ASSERT_TRUE(resolver->Lookup("held.test", 0, [&answered, token](const plat::HostLookupResult&) { ++answered; }));
    token.reset();
    ASSERT_TRUE(resolver->Lookup("waiting.test", 0, [&](const plat::HostLookupResult&) { ++answered; }));
    held->entered.get_future().wait();
    // Stop returns while the name server still holds the thread; nothing is answered afterwards.
    resolver->Stop();
    EXPECT_FALSE(held->returned);
    EXPECT_FALSE(resolver->Lookup("late.test", 0, [&](const plat::HostLookupResult&) { ++answered; }));
    resolver.reset();
    held->release.set_value();
    // The thread ends with its look-up and drops its answer uncalled.
    for (int i = 0; i < 10000 && !heldAnswer.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(heldAnswer.expired());
    EXPECT_TRUE(held->returned);
    EXPECT_EQ(answered.load(), 0);
}

}  // namespace
