/*
 * Checks that the monotonic clocks at three resolutions and the two wall clocks read consistently,
 * and that local-time conversion matches localtime_r for the same second.
 */
#include "platform/Time.h"

#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(PlatTime, ClocksAgree)
{
    uint64_t ms = plat::MonotonicMs();
    uint64_t us = plat::MonotonicUs();
    // ms is read before us, so it can be ahead of us/1000 only by rounding, which the added 1
    // allows for.
    EXPECT_LE(ms, us / 1000 + 1);
    EXPECT_GE(plat::MonotonicNs() / 1000, us);
    uint64_t wall = plat::WallUs();
    EXPECT_GT(wall, 1600000000ull * 1000000ull);  // after 2020
    EXPECT_NEAR(static_cast<double>(plat::WallMs()), static_cast<double>(wall / 1000), 1000.0);
    plat::SleepMs(5);  // the time measured
    EXPECT_GE(plat::MonotonicMs() - ms, 5u);
}

TEST(PlatTime, LocalTimeMatchesTheCLibrary)
{
    uint64_t us = 1700000000ull * 1000000ull + 123456;
    plat::LocalTime lt = plat::ToLocalTime(us);
    time_t secs = 1700000000;
    tm ref{};
    localtime_r(&secs, &ref);
    EXPECT_EQ(lt.year, ref.tm_year + 1900);
    EXPECT_EQ(lt.month, ref.tm_mon + 1);
    EXPECT_EQ(lt.day, ref.tm_mday);
    EXPECT_EQ(lt.hour, ref.tm_hour);
    EXPECT_EQ(lt.minute, ref.tm_min);
    EXPECT_EQ(lt.second, ref.tm_sec);
    // The 123456 microseconds past the second truncate to 123 milliseconds.
    EXPECT_EQ(lt.millisecond, 123);
    EXPECT_EQ(lt.weekday, ref.tm_wday);
}

}  // namespace
