/*
 * Reads the monotonic and realtime clocks through clock_gettime, converts wall instants into local
 * calendar fields, and sleeps or yields the calling thread.
 */
#include "platform/Time.h"

#include <ctime>
#include <sched.h>

namespace plat {

namespace {

uint64_t Read(clockid_t id, uint64_t div)
{
    timespec ts;
    clock_gettime(id, &ts);
    // The instant becomes nanoseconds first, then is divided down; e.g. 3 s and 500000000 ns with
    // div 1000000 give 3500 ms.
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) / div;
}

}  // namespace

uint64_t MonotonicMs() { return Read(CLOCK_MONOTONIC, 1000000); }
uint64_t MonotonicUs() { return Read(CLOCK_MONOTONIC, 1000); }
uint64_t MonotonicNs() { return Read(CLOCK_MONOTONIC, 1); }
uint64_t WallUs() { return Read(CLOCK_REALTIME, 1000); }
uint64_t WallMs() { return Read(CLOCK_REALTIME, 1000000); }

LocalTime ToLocalTime(uint64_t wallUs)
{
    time_t secs = static_cast<time_t>(wallUs / 1000000);
    tm parts{};
    localtime_r(&secs, &parts);
    LocalTime lt;
    lt.year = parts.tm_year + 1900;
    lt.month = parts.tm_mon + 1;
    lt.day = parts.tm_mday;
    lt.hour = parts.tm_hour;
    lt.minute = parts.tm_min;
    lt.second = parts.tm_sec;
    // Milliseconds come from the microsecond count, e.g. 1234567 us gives 234.
    lt.millisecond = static_cast<int>((wallUs / 1000) % 1000);
    lt.weekday = parts.tm_wday;
    return lt;
}

LocalTime NowLocal() { return ToLocalTime(WallUs()); }

void SleepMs(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep leaves the time not yet slept in ts when a signal interrupts it, so the loop
    // sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void YieldThread() { sched_yield(); }

}  // namespace plat
