#pragma once
// File modification times, for telling a file rewritten in place from the one a derived file was made
// from when their sizes agree.
#include <cstdint>

namespace plat {

// Nanoseconds since 1970 of the last change of the file's data; false when the file cannot be read.
bool PathModifiedTime(const char* path, int64_t* nanoseconds);
// Sets that time (the access time is left alone); false when it cannot be set.
bool PathSetModifiedTime(const char* path, int64_t nanoseconds);

}  // namespace plat
