#pragma once
// What the connection fuzzers share: the byte sink that drops the sends, and feeding the input in the
// receive sizes the first input byte picked.
#include <cstddef>
#include <cstdint>

#include "conn/NetConnCore.h"

namespace connfuzz {

struct Sink : RTMP::INetConnByteSink {
    size_t bytes = 0;
    void OnBytes(const NW::NWBuffer& b) override { bytes += b.GetSize(); }
};

// Feeds the input in receives of (mode & 0x7F) bytes, or all at once when that is 0.
inline void FeedInSteps(RTMP::NetConnCore& conn, uint8_t mode, const uint8_t* data, size_t size) {
    const size_t step = (mode & 0x7F) == 0 ? size : (mode & 0x7F);
    for (size_t at = 0; at < size; at += step)
        conn.FeedBytes(data + at, uint32_t(size - at < step ? size - at : step));
}

}  // namespace connfuzz
