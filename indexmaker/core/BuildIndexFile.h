#pragma once
#include <cstdint>

// Builds the index of one FLV beside it (path + ".idx"), or checks an existing one and rebuilds it
// when stale, with the server's own index code. Returns 0 or the result code of the failure.
uint32_t BuildIndexFile(const char* flvPath);
