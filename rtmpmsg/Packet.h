#pragma once
// RTMP messages in memory: the message header record (also the chunk parser's per-chunk-stream state),
// PPacket (header + payload), and the typed message classes rooted at MBase with the seven
// protocol-control messages (types 1 to 7).
//
// Timestamps: every header that leaves the chunk parser carries the message's absolute time on its chunk
// stream (32-bit milliseconds, wrapping), and every header handed to the send queue is read the same way;
// the queue works out the deltas itself. PF_ABSOLUTE only asks the queue for a full (format-0) header.
#include <cstddef>
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"

namespace RTMP {

// Header flags.
enum : uint32_t {
    PF_ABSOLUTE = 0x01,           // send with a format-0 chunk header
    PF_EXT_TIMESTAMP = 0x02,      // the chunk stream uses the extended 32-bit timestamp
    PF_KEYFRAME = 0x04,           // media layer
    PF_AUDIO_BODY = 0x08,         // audio packet with a body
    PF_VIDEO_SEQ_HEADER = 0x10,   // always together with PF_KEYFRAME
    PF_AUDIO_SEQ_HEADER = 0x20,
};

// Where the delivered chunk data lies in its message.
enum : uint32_t {
    PIECE_FIRST = 1,
    PIECE_MIDDLE = 2,
    PIECE_LAST = 3,
    PIECE_WHOLE = 4,
};

// Message type ids.
enum : uint32_t {
    MSG_CHUNK_SIZE = 1,
    MSG_CHUNK_ABORT = 2,
    MSG_ACK = 3,
    MSG_USER_CTRL = 4,
    MSG_WINDOW_SIZE = 5,
    MSG_BANDWIDTH = 6,
    MSG_INTER_SERVER = 7,
    MSG_AUDIO = 8,
    MSG_VIDEO = 9,
    MSG_DATA_AMF3 = 15,
    MSG_SO_AMF3 = 16,
    MSG_COMMAND_AMF3 = 17,
    MSG_DATA = 18,
    MSG_SO = 19,
    MSG_COMMAND = 20,
    MSG_AGGREGATE = 22,
};

// User-control event types.
enum : uint16_t {
    CTRL_STREAM_BEGIN = 0,
    CTRL_STREAM_EOF = 1,
    CTRL_STREAM_DRY = 2,
    CTRL_SET_BUFFER_LENGTH = 3,
    CTRL_STREAM_IS_RECORDED = 4,
    CTRL_PING_REQUEST = 6,
    CTRL_PING_RESPONSE = 7,
};

// One message header, copied by value.
struct PacketHeader {
    uint32_t chunkStreamId = 0;
    uint32_t timestamp = 0;     // absolute milliseconds on the chunk stream (see above)
    uint32_t length = 0;        // payload bytes
    uint32_t typeId = 0;        // only the low byte is significant
    uint32_t streamId = 0;      // message stream id
    uint32_t pieceKind = 0;     // PIECE_* of the data being delivered
    uint32_t received = 0;      // bytes of the message received so far (parser bookkeeping)
    uint32_t chunkLength = 0;   // length of the data being delivered
    uint32_t flags = 0;         // PF_*
    uint64_t absoluteTime = 0;  // running time plus the stream's recording base (media layer)
    uint64_t runningTime = 0;   // media layer

    void Clear() { *this = PacketHeader(); }
    void Copy(const PacketHeader& other) { *this = other; }
};

// An RTMP message: header and payload. Lives in one list at a time; ownership moves with it.
class PPacket : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(PPacket, "PPacket", 128)
public:
    PPacket();
    // Header and an independent copy of the payload; words 0, 1 and 3 copied, word 2 zero.
    PPacket(const PPacket& other);
    PPacket& operator=(const PPacket&) = delete;
    ~PPacket() override;

    // As the copy constructor, but word 2 is left as it is.
    void CopyFrom(const PPacket& other);
    // Header zero, payload emptied keeping at most `blocks` buffer blocks, words 1 and 2 zero.
    void Init(int blocks);

    PacketHeader header;
    NW::NWBuffer payload;
    uintptr_t words[4];  // for the packet's users
};

// Word 2 of a packet counts the JavaScript Buffers made over its payload: the last Buffer to go deletes
// the packet. A copy of a packet shares no Buffer, which is why copies start it at zero.
constexpr int PPACKET_WORD_BUFFER_REFS = 2;

// Root of the typed messages: fields <-> packet header and payload.
class MBase {
public:
    MBase(uint32_t typeId, uint32_t chunkStreamId = 2, uint32_t timestamp = 0, uint32_t streamId = 0)
        : m_chunkStreamId(chunkStreamId), m_timestamp(timestamp), m_length(0), m_typeId(typeId),
          m_streamId(streamId), m_absolute(0) {}
    virtual ~MBase() = default;

    // Fills the fields from the packet's header and payload; true on success. A payload too short for
    // the message is refused and changes no field; the payload's read position is left where it was.
    virtual bool Decode(PPacket& packet) = 0;
    // Fills the packet header and appends the payload; true on success.
    virtual bool Encode(PPacket& packet) = 0;
    // Describes the message in the log at debug level.
    virtual void Dump() = 0;

    uint32_t m_chunkStreamId;
    uint32_t m_timestamp;
    uint32_t m_length;
    uint32_t m_typeId;
    uint32_t m_streamId;
    uint32_t m_absolute;

protected:
    // Writes chunk-stream id, timestamp, type, stream id and the absolute flag into the header.
    void FillHeader(PacketHeader& header, uint32_t length) const;
};

// Set Chunk Size (1).
class MCtrlChunkSize : public MBase {
    NW_FIXED_ALLOC(MCtrlChunkSize, "MCtrlChunkSize", 10)
public:
    explicit MCtrlChunkSize(uint32_t chunkSize = 128) : MBase(MSG_CHUNK_SIZE), m_nChunkSize(chunkSize) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    uint32_t m_nChunkSize;
};

// Abort Message (2).
class MCtrlChunkAbort : public MBase {
    NW_FIXED_ALLOC(MCtrlChunkAbort, "MCtrlChunkAbort", 10)
public:
    explicit MCtrlChunkAbort(uint32_t chunkStreamId = 0)
        : MBase(MSG_CHUNK_ABORT), m_nChunkStreamId(chunkStreamId) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    uint32_t m_nChunkStreamId;
};

// Acknowledgement (3).
class MCtrlAckWndSize : public MBase {
    NW_FIXED_ALLOC(MCtrlAckWndSize, "MCtrlAckWndSize", 10)
public:
    explicit MCtrlAckWndSize(uint32_t sequenceNumber = 0)
        : MBase(MSG_ACK), m_nSequenceNumber(sequenceNumber) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    uint32_t m_nSequenceNumber;
};

// User Control (4): event type, event data, and the buffer length for CTRL_SET_BUFFER_LENGTH.
class MCtrlUserCtrl : public MBase {
    NW_FIXED_ALLOC(MCtrlUserCtrl, "MCtrlUserCtrl", 10)
public:
    MCtrlUserCtrl() : MCtrlUserCtrl(0, 0) {}
    MCtrlUserCtrl(uint16_t eventType, uint32_t eventData, uint32_t bufferLength = 0)
        : MBase(MSG_USER_CTRL), m_nEventType(eventType), m_nEventData(eventData),
          m_nBufferLength(bufferLength) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    // The name Dump prints for an event type, or null when it has none.
    static const char* EventName(uint32_t eventType);

    uint16_t m_nEventType;
    uint32_t m_nEventData;
    uint32_t m_nBufferLength;
};

// Window Acknowledgement Size (5).
class MCtrlSetWndSize : public MBase {
    NW_FIXED_ALLOC(MCtrlSetWndSize, "MCtrlSetWndSize", 10)
public:
    explicit MCtrlSetWndSize(uint32_t windowSize = 0) : MBase(MSG_WINDOW_SIZE), m_nWindowSize(windowSize) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    uint32_t m_nWindowSize;
};

// Set Peer Bandwidth (6): window size and limit type (0 hard, 1 soft, 2 dynamic).
class MCtrlSetBandWidth : public MBase {
    NW_FIXED_ALLOC(MCtrlSetBandWidth, "MCtrlSetBandWidth", 10)
public:
    explicit MCtrlSetBandWidth(uint32_t windowSize = 0, uint8_t limitType = 0)
        : MBase(MSG_BANDWIDTH), m_nWindowSize(windowSize), m_nLimitType(limitType) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;

    uint32_t m_nWindowSize;
    uint8_t m_nLimitType;
};

// Inter-server message (7): recognised, never decoded.
class MCtrlInterServer : public MBase {
    NW_FIXED_ALLOC(MCtrlInterServer, "MCtrlInterServer", 10)
public:
    MCtrlInterServer() : MBase(MSG_INTER_SERVER) {}
    bool Decode(PPacket& packet) override;
    bool Encode(PPacket& packet) override;
    void Dump() override;
};

class MCommand;

// Calls the message's Decode.
bool DecodeInto(MBase& message, PPacket& packet);
// Marks the packet as one whole message and lets the command encode itself into it.
bool EncodeCommand(PPacket& packet, MCommand& command);

}  // namespace RTMP
