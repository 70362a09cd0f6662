#pragma once
#include <cstdint>
#include <functional>

// How far a build has read the video: the bytes passed so far and the file's size. Called on the
// building thread.
typedef std::function<void(uint64_t done, uint64_t total)> IndexProgress;

// Builds one index; returns a result code (0 on success). progress may be empty.
typedef uint32_t (*IndexBuildFunc)(const char* flvPath, const IndexProgress& progress);

// Builds the index of one FLV beside it (path + ".idx"), or checks an existing one and rebuilds it
// when stale, with the server's own index code. Returns 0 or the result code of the failure.
uint32_t BuildIndexFile(const char* flvPath, const IndexProgress& progress = nullptr);
