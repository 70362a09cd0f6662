#pragma once
// The C runtime's clock, on its own: the task code stamps its start time with it and needs nothing of
// the timers.
#include <cstdint>

namespace NW {

// Seconds since 1970 from the C runtime, 32-bit.
uint32_t nw_stdtime_get();

}  // namespace NW
