#include "platform/Sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

// A release before the acquire is kept, and a ping-pong of many rounds loses no wake-up (a lost one
// hangs the test).
TEST(PlatWakeSemaphore, KeepsAnEarlyReleaseAndLosesNoWakeUp)
{
    plat::WakeSemaphore early;
    early.Release();
    early.Acquire();

    plat::WakeSemaphore ping, pong;
    constexpr int kRounds = 20000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.Acquire();
            pong.Release();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.Release();
        pong.Acquire();
    }
    other.join();
}

}  // namespace
