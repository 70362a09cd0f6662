#pragma once
// Facts about the machine and the process.
#include <cstdint>
#include <string>

namespace plat {

// Number of processors online (at least 1).
uint32_t CpuCount();

// The process's current folder, without a trailing separator ("" on failure).
std::string CurrentDirectory();
// Full path of the running executable ("" on failure).
std::string ExecutablePath();
// The executable's folder, without a trailing separator ("" on failure).
std::string ExecutableDirectory();

// The C heap. glibc gives each thread that allocates an arena of its own, up to eight per processor, and
// an arena keeps what its thread freed: its top (which malloc_trim leaves alone) up to the trim threshold,
// a threshold that grows with the largest block it has ever freed. A server's many worker threads, each
// with its own arena, so hold a little more after every burst. Bounds the arenas to `arenas` unless the
// environment chose (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES); true when the bound was set.
bool BoundHeapArenas(uint32_t arenas);
// The arena bound the environment asks for, or 0 when it asks for none.
uint32_t HeapArenasFromEnvironment();
// Gives the C heap's free pages back to the system, in every arena.
void TrimHeap();

// True when path names an existing folder.
bool DirectoryExists(const std::string& path);
// Creates one folder level. True when it was made or already existed as a folder.
bool MakeDirectory(const std::string& path);

}  // namespace plat
