#pragma once
// Byte helpers for tests of the chunk layer: moving bytes in and out of buffers, building a message
// header in one call, and chunking a message with a queue to see the bytes it would send.
#include <cstdint>
#include <vector>

#include "NW/NWBuffer.h"
#include "rtmp/MsgQueue.h"

namespace qvxtest {

typedef std::vector<uint8_t> Bytes;

inline Bytes Drain(NW::NWBuffer& buffer) {
    Bytes out(buffer.GetReadable());
    if (!out.empty())
        buffer.Read(out.data(), uint32_t(out.size()));
    return out;
}

inline void Fill(NW::NWBuffer& buffer, const Bytes& bytes) {
    if (!bytes.empty())
        buffer.Write(bytes.data(), uint32_t(bytes.size()));
}

// Chunks messages with a queue and hands back the bytes it would send.
inline Bytes Chunk(RTMP::MsgQueue& queue, RTMP::PacketHeader header, const Bytes& payload) {
    NW::NWBuffer body;
    Fill(body, payload);
    NW::NWBuffer out;
    queue.WriteMessage(out, header, body);
    return Drain(out);
}

inline RTMP::PacketHeader Header(uint32_t csid, uint32_t ts, uint32_t type, uint32_t length, uint32_t sid = 1,
                                 uint32_t flags = 0) {
    RTMP::PacketHeader h;
    h.chunkStreamId = csid;
    h.timestamp = ts;
    h.typeId = type;
    h.length = length;
    h.streamId = sid;
    h.flags = flags;
    return h;
}

}  // namespace qvxtest
