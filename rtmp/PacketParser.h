#pragma once
// The receive side of the RTMP chunk stream (the send side is MsgQueue). PacketParser cuts received bytes
// into chunks and hands each piece of message data, with its header, to an IChunkHandler.
//
// Timestamps are absolute per chunk stream: the parser keeps each received chunk stream's clock (format 0
// sets it, formats 1 and 2 add their delta, format 3 adds the last delta again) and delivers absolute
// times.
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/TPoolMap.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Limits on what a peer can make the parser hold.
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
// One message: the wire's 24-bit length field cannot exceed it.
constexpr uint32_t kMaxMessageLength = 16 * 1024 * 1024;
// Declared lengths of all messages being reassembled at once on one connection.
constexpr uint32_t kMaxReassemblyBytes = 64 * 1024 * 1024;
// Chunk streams one connection may open.
constexpr uint32_t kMaxChunkStreams = 4096;
// Highest chunk-stream id the three-byte basic header can carry.
constexpr uint32_t kMaxChunkStreamId = 65599;
// The chunk size both directions start with.
constexpr uint32_t kDefaultChunkSize = 128;
// A timestamp field of this value means the time is in the extended field that follows.
constexpr uint32_t kTimestampEscape = 0xFFFFFF;

// The data of one delivered piece: valid only during OnChunk.
struct ChunkData {
    const uint8_t* data;
    uint32_t length;
};

// Receives every piece of message data the parser finds, in order. header.pieceKind tells where the
// piece lies in its message: PIECE_FIRST and PIECE_WHOLE begin a new message on header.chunkStreamId
// (anything the handler still holds for that chunk stream is a dropped partial message and must be
// discarded), PIECE_MIDDLE continues it, PIECE_LAST and PIECE_WHOLE complete it. A chunk may arrive as
// several pieces; header.chunkLength is the piece's length.
class IChunkHandler {
public:
    virtual ~IChunkHandler() = default;
    virtual void OnChunk(const PacketHeader& header, const ChunkData& data) = 0;
};

class PacketParser {
public:
    PacketParser();
    PacketParser(const PacketParser&) = delete;
    PacketParser& operator=(const PacketParser&) = delete;
    ~PacketParser();

    void SetHandler(IChunkHandler* handler) { m_handler = handler; }
    // The connection appends received bytes here, then calls Parse.
    NW::NWBuffer& GetInputBuffer() { return m_input; }
    // The peer's Set Chunk Size: 1 to kMaxChunkSize; anything else throws NWException. Allocates nothing.
    void SetChunkSize(uint32_t size);
    uint32_t GetChunkSize() const { return m_chunkSize; }
    // Parses what the input holds, calling the handler for every piece of data. Protocol errors throw
    // NWException; the parser is then unusable until Reset.
    void Parse();
    // The peer's Abort Message: the partial message of that chunk stream is dropped.
    void AbortChunkStream(uint32_t chunkStreamId);
    // Back to the state of a new connection: no chunk streams, empty input, chunk size 128.
    void Reset();

    // Declared lengths of the messages being reassembled now.
    uint32_t GetPendingBytes() const { return m_pendingBytes; }
    uint32_t GetChunkStreamCount() const { return m_inlineCount + m_channels.Count(); }

private:
    enum State : uint32_t {
        STATE_BASIC_HEADER = 5,
        STATE_EXTENDED_ID = 6,
        STATE_MESSAGE_HEADER = 7,
        STATE_EXTENDED_TIMESTAMP = 8,
        STATE_CHUNK_DATA = 9,
    };
    // One received chunk stream: the header of its current message (timestamp absolute) and the
    // timestamp field last carried, which a format-3 header that starts a message adds again.
    struct Channel {
        PacketHeader header;
        uint32_t timestampField = 0;
        bool started = false;  // a format 0 or 1 header has set type and length
    };
    // A peer uses a handful of chunk streams: those are held in place (a map's table costs a page per
    // connection); more go to the map.
    static constexpr uint32_t kInlineChannels = 8;

    Channel* _Find(uint32_t chunkStreamId);
    Channel* _FindOrCreate(uint32_t chunkStreamId);
    void _AfterBasicHeader();
    void _ParseChunkHeader();
    void _ParseExtTimestamp();
    void _StartMessage(uint32_t timestampField);
    void _RequireChunkData();
    void _ParseChunkData();
    void _DropPartial(Channel& channel);
    void _Need(State state, uint32_t bytes) {
        m_state = state;
        m_need = bytes;
    }

    Channel m_inline[kInlineChannels];
    uint32_t m_inlineCount = 0;
    NW::TPoolMap<Channel> m_channels;
    IChunkHandler* m_handler;
    NW::NWBuffer m_input;
    State m_state;
    uint32_t m_need;
    uint32_t m_chunkStreamId;
    uint32_t m_format;
    uint32_t m_chunkSize;
    Channel* m_current;     // the chunk stream whose chunk is being parsed
    uint32_t m_chunkLeft;   // data bytes of the current chunk not yet delivered
    bool m_skipChunk;       // the current chunk's message was aborted: its data is dropped
    uint32_t m_pendingBytes;
};

}  // namespace RTMP
