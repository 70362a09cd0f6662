#pragma once
// Clocks. Monotonic clocks measure intervals; the wall clock and local time are for stamps shown to people.
#include <cstdint>

namespace plat {

uint64_t MonotonicMs();
uint64_t MonotonicUs();
uint64_t MonotonicNs();

// Microseconds / milliseconds since 1970-01-01 UTC.
uint64_t WallUs();
uint64_t WallMs();

struct LocalTime {
    int year;         // e.g. 2026
    int month;        // 1..12
    int day;          // 1..31
    int hour;         // 0..23
    int minute;
    int second;
    int millisecond;
    int weekday;      // 0 = Sunday
};

// Local time (current time zone) of a wall-clock instant in microseconds since 1970.
LocalTime ToLocalTime(uint64_t wallUs);
LocalTime NowLocal();

void SleepMs(uint32_t ms);
// Gives up the rest of the time slice.
void YieldThread();

}  // namespace plat
