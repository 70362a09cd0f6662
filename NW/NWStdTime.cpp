/*
 * Returns the C runtime's current calendar time, cut to a 32-bit count of seconds.
 */
#include "NW/NWStdTime.h"

#include <ctime>

namespace NW {

uint32_t nw_stdtime_get() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace NW
