/*
 * Converts between typed RTMP protocol-control messages and PPacket header-plus-payload records.
 * Each decoder peeks at no more than a fixed number of payload bytes. The payload's read position
 * therefore never moves, and a message with too few bytes leaves every field untouched. Each
 * encoder appends big-endian fields through an NWBOStream and stamps the header with MBase's
 * routing fields via FillHeader. Copying a PPacket keeps the header, payload and user words 0, 1
 * and 3, but restarts word 2, the Buffer reference count. Dump methods send a debug-level
 * description to the log.
 */
#include "rtmpmsg/Packet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "NW/NWLogger.h"
#include "NW/NWStream.h"

namespace RTMP {

// One registration for each class declared with NW_FIXED_ALLOC in Packet.h: PPacket and the seven
// control messages.
NW_FIXED_ALLOC_REGISTER(PPacket);
NW_FIXED_ALLOC_REGISTER(MCtrlChunkSize);
NW_FIXED_ALLOC_REGISTER(MCtrlChunkAbort);
NW_FIXED_ALLOC_REGISTER(MCtrlAckWndSize);
NW_FIXED_ALLOC_REGISTER(MCtrlUserCtrl);
NW_FIXED_ALLOC_REGISTER(MCtrlSetWndSize);
NW_FIXED_ALLOC_REGISTER(MCtrlSetBandWidth);
NW_FIXED_ALLOC_REGISTER(MCtrlInterServer);

// All four user words start at zero; word 2 is the Buffer reference count, so a fresh packet has
// no Buffers over it.
PPacket::PPacket() : words{0, 0, 0, 0} {}

// The list node is built fresh instead of copied from other. Word 2 starts at zero because Buffers
// made over the source's payload do not refer to this copy.
PPacket::PPacket(const PPacket& other) : NW::NWNodeList::Node(), header(other.header), payload(other.payload) {
    words[0] = other.words[0];
    words[1] = other.words[1];
    words[2] = 0;
    words[3] = other.words[3];
}

PPacket::~PPacket() = default;

// Self-assignment returns early, so payload.Assign is never asked to copy a buffer onto itself.
// Word 2 is kept because Buffers already made over this packet still count against it.
void PPacket::CopyFrom(const PPacket& other) {
    if (&other == this)
        return;
    header = other.header;
    payload.Assign(other.payload);
    words[0] = other.words[0];
    words[1] = other.words[1];
    words[3] = other.words[3];
}

// Words 0 and 3 survive. Word 1 and the Buffer count in word 2 restart at zero.
void PPacket::Init(int blocks) {
    header.Clear();
    payload.Reset(blocks);
    words[1] = 0;
    words[2] = 0;
}

// The length comes from the caller, not from m_length. Only PF_ABSOLUTE is set or cleared, so
// other flags already in the header, such as PF_KEYFRAME, stay as they were.
void MBase::FillHeader(PacketHeader& header, uint32_t length) const {
    header.chunkStreamId = m_chunkStreamId;
    header.timestamp = m_timestamp;
    header.length = length;
    header.typeId = m_typeId;
    header.streamId = m_streamId;
    if (m_absolute)
        header.flags |= PF_ABSOLUTE;
    else
        header.flags &= ~uint32_t(PF_ABSOLUTE);
}

namespace {

// Big-endian: bytes 00 00 10 00 give 4096.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Decoders look at the payload without moving its read position, as a command's decode leaves it, and
// change no field unless the whole message is there.
uint32_t PeekPayload(const PPacket& packet, uint8_t* out, uint32_t max) {
    // The count is clamped to what is readable, so a short payload yields a short count that
    // callers compare against the length they need. Example: 3 readable bytes with max 4 returns
    // 3, and DecodeU32 refuses.
    const uint32_t n = std::min(packet.payload.GetReadable(), max);
    return n > 0 ? packet.payload.Peek(out, n) : 0;
}

// The four messages whose payload is one big-endian u32.
bool DecodeU32(PPacket& packet, uint32_t& field) {
    uint8_t bytes[4];
    // Fewer than 4 bytes refuses and leaves field unchanged; any bytes past the first 4 are
    // ignored.
    if (PeekPayload(packet, bytes, 4) < 4)
        return false;
    field = GetU32(bytes);
    return true;
}

// Always reports success. The value goes to the payload through the stream after the header has
// already been filled by the caller.
bool EncodeU32(PPacket& packet, uint32_t value) {
    NW::NWBOStream out(&packet.payload);
    out.WriteUInt32(value);
    return true;
}

// Preformatted text is passed through "%s", so a percent sign in it is printed rather than read as
// a format directive. Every caller logs this helper's own line number.
void DumpLine(const char* function, const char* text) {
    NW::NWLogDebug("Packet", __LINE__, function, "%s", text);
}

}  // namespace

bool MCtrlChunkSize::Decode(PPacket& packet) { return DecodeU32(packet, m_nChunkSize); }

bool MCtrlChunkSize::Encode(PPacket& packet) {
    FillHeader(packet.header, 4);
    return EncodeU32(packet, m_nChunkSize);
}

void MCtrlChunkSize::Dump() {
    NW::NWLogDebug("Packet", __LINE__, "RTMP::MCtrlChunkSize::Dump",
                   "\nProtocol control message : set chunk size ( m_nChunkSize = %d ).\n", int(m_nChunkSize));
}

bool MCtrlChunkAbort::Decode(PPacket& packet) { return DecodeU32(packet, m_nChunkStreamId); }

bool MCtrlChunkAbort::Encode(PPacket& packet) {
    FillHeader(packet.header, 4);
    return EncodeU32(packet, m_nChunkStreamId);
}

void MCtrlChunkAbort::Dump() {
    NW::NWLogDebug("Packet", __LINE__, "RTMP::MCtrlChunkAbort::Dump",
                   "\nProtocol control message : chunk abort ( m_nChunkStreamId = %d ).\n", int(m_nChunkStreamId));
}

bool MCtrlAckWndSize::Decode(PPacket& packet) { return DecodeU32(packet, m_nSequenceNumber); }

bool MCtrlAckWndSize::Encode(PPacket& packet) {
    FillHeader(packet.header, 4);
    return EncodeU32(packet, m_nSequenceNumber);
}

void MCtrlAckWndSize::Dump() {
    NW::NWLogDebug("Packet", __LINE__, "RTMP::MCtrlAckWndSize::Dump",
                   "\nProtocol control message : acknowledge window size ( m_nSequenceNumber = %d ).\n",
                   int(m_nSequenceNumber));
}

bool MCtrlSetWndSize::Decode(PPacket& packet) { return DecodeU32(packet, m_nWindowSize); }

bool MCtrlSetWndSize::Encode(PPacket& packet) {
    FillHeader(packet.header, 4);
    return EncodeU32(packet, m_nWindowSize);
}

void MCtrlSetWndSize::Dump() {
    NW::NWLogDebug("Packet", __LINE__, "RTMP::MCtrlSetWndSize::Dump",
                   "\nProtocol control message : set window size ( m_nWindowSize = %d ).\n", int(m_nWindowSize));
}

// Type 5 and anything above 7 return null, and Dump then leaves out the name line.
const char* MCtrlUserCtrl::EventName(uint32_t eventType) {
    switch (eventType) {
    case CTRL_STREAM_BEGIN: return "CTRL_STREAM_BEGIN";
    case CTRL_STREAM_EOF: return "CTRL_STREAM_EOF";
    case CTRL_STREAM_DRY: return "CTRL_STREAM_DRY";
    case CTRL_SET_BUFFER_LENGTH: return "CTRL_SET_BUFFER_LENGTH";
    case CTRL_STREAM_IS_RECORDED: return "CTRL_STREAM_IS_RECORDED";
    case CTRL_PING_REQUEST: return "CTRL_PING_REQUEST";
    case CTRL_PING_RESPONSE: return "CTRL_PING_RESPONSE";
    default: return nullptr;
    }
}

bool MCtrlUserCtrl::Decode(PPacket& packet) {
    // Event type, then the event data and, for a buffer length, the length: each may be missing as a
    // whole (it reads as 0) but not cut short.
    uint8_t bytes[10];
    const uint32_t n = PeekPayload(packet, bytes, sizeof(bytes));
    if (n < 2)
        return false;
    const uint16_t event = uint16_t(bytes[0] << 8 | bytes[1]);
    // needed picks the length to insist on. A count of 2 accepts the event type alone. A
    // buffer-length event with more than 6 bytes must have all 10. Anything else needs 6. Example:
    // CTRL_SET_BUFFER_LENGTH with 8 bytes needs 10 and is refused. With 6 bytes it needs 6 and
    // reads buffer length 0. A ping with 4 bytes needs 6 and is refused.
    const uint32_t needed = n <= 2 ? 2 : event == CTRL_SET_BUFFER_LENGTH && n > 6 ? 10 : 6;
    if (n < needed)
        return false;
    m_nEventType = event;
    // A 2-byte message sets event data to 0; bytes past the needed length are ignored.
    m_nEventData = n >= 6 ? GetU32(bytes + 2) : 0;
    // For other event types m_nBufferLength keeps its earlier value.
    if (event == CTRL_SET_BUFFER_LENGTH)
        m_nBufferLength = n >= 10 ? GetU32(bytes + 6) : 0;
    return true;
}

// The header is filled after the payload because its length is the sum of the byte counts the
// writes return.
bool MCtrlUserCtrl::Encode(PPacket& packet) {
    NW::NWBOStream out(&packet.payload);
    uint32_t written = out.WriteUInt16(m_nEventType);
    written += out.WriteUInt32(m_nEventData);
    if (m_nEventType == CTRL_SET_BUFFER_LENGTH)
        written += out.WriteUInt32(m_nBufferLength);
    FillHeader(packet.header, written);
    return true;
}

void MCtrlUserCtrl::Dump() {
    // The whole description is built into one string so it goes out in a single log call.
    std::string text = "\nUser control message : \n\t";
    if (const char* name = EventName(m_nEventType)) {
        text += name;
        text += "\n\t";
    }
    text += "Event data : " + std::to_string(m_nEventData) + "\n\t";
    if (m_nEventType == CTRL_SET_BUFFER_LENGTH)
        text += "buffer length : " + std::to_string(m_nBufferLength) + "\n\t";
    DumpLine("RTMP::MCtrlUserCtrl::Dump", text.c_str());
}

// Five bytes are expected: a big-endian u32 window size, then one limit-type byte. Fewer bytes
// refuse without touching either field.
bool MCtrlSetBandWidth::Decode(PPacket& packet) {
    uint8_t bytes[5];
    if (PeekPayload(packet, bytes, 5) < 5)
        return false;
    m_nWindowSize = GetU32(bytes);
    m_nLimitType = bytes[4];
    return true;
}

bool MCtrlSetBandWidth::Encode(PPacket& packet) {
    // The header length is fixed at 5, matching the two writes that follow.
    FillHeader(packet.header, 5);
    NW::NWBOStream out(&packet.payload);
    out.WriteUInt32(m_nWindowSize);
    out.WriteUInt8(m_nLimitType);
    return true;
}

void MCtrlSetBandWidth::Dump() {
    std::string text = "\nProtocol control message : set bandwidth ( m_nWindowSize = " +
                       std::to_string(m_nWindowSize) + "\n\t";
    // A limit type outside 0 to 2 adds no type line.
    switch (m_nLimitType) {
    case 0: text += "Band width type : hard.\n\t"; break;
    case 1: text += "Band width type : soft.\n\t"; break;
    case 2: text += "Band width type : dynamic.\n\t"; break;
    default: break;
    }
    DumpLine("RTMP::MCtrlSetBandWidth::Dump", text.c_str());
}

// Every packet is refused, and no field is set.
bool MCtrlInterServer::Decode(PPacket&) { return false; }

bool MCtrlInterServer::Encode(PPacket& packet) {
    FillHeader(packet.header, packet.payload.GetSize());
    return false;
}

void MCtrlInterServer::Dump() {
    DumpLine("RTMP::MCtrlInterServer::Dump", "\nProtocol control message : inter server.\n");
}

// Dispatches through the virtual Decode, so the concrete message type decides the payload layout.
bool DecodeInto(MBase& message, PPacket& packet) { return message.Decode(packet); }

}  // namespace RTMP
