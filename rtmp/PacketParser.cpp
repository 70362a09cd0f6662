#include "rtmp/PacketParser.h"

#include <algorithm>
#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace RTMP {

namespace {

// Message-header bytes by chunk format.
constexpr uint32_t kMessageHeaderSize[3] = {11, 7, 3};

uint32_t ReadU24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Types a format 0 or 1 header may carry: the control messages, audio, video, and 15 to 22.
bool IsKnownType(uint32_t type) { return (type >= 1 && type <= 9) || (type >= 15 && type <= 22); }

uint32_t PieceKind(uint32_t before, uint32_t after, uint32_t length) {
    if (before == 0)
        return after == length ? PIECE_WHOLE : PIECE_FIRST;
    return after == length ? PIECE_LAST : PIECE_MIDDLE;
}

}  // namespace

PacketParser::PacketParser()
    : m_handler(nullptr), m_state(STATE_BASIC_HEADER), m_need(1), m_chunkStreamId(0), m_format(0),
      m_chunkSize(kDefaultChunkSize), m_current(nullptr), m_chunkLeft(0), m_skipChunk(false), m_pendingBytes(0) {}

PacketParser::~PacketParser() = default;

void PacketParser::SetChunkSize(uint32_t size) {
    if (size == 0 || size > kMaxChunkSize)
        throw NW::NWException("PacketParser::SetChunkSize", "Invalid chunk size.");
    m_chunkSize = size;
}

void PacketParser::Reset() {
    m_channels.Clear();
    m_inlineCount = 0;
    m_input.Reset(-1);
    m_state = STATE_BASIC_HEADER;
    m_need = 1;
    m_chunkStreamId = 0;
    m_format = 0;
    m_chunkSize = kDefaultChunkSize;
    m_current = nullptr;
    m_chunkLeft = 0;
    m_skipChunk = false;
    m_pendingBytes = 0;
}

void PacketParser::_DropPartial(Channel& channel) {
    if (channel.header.received == 0)
        return;
    m_pendingBytes -= channel.header.length;
    channel.header.received = 0;
}

void PacketParser::AbortChunkStream(uint32_t chunkStreamId) {
    Channel* channel = _Find(chunkStreamId);
    if (channel == nullptr)
        return;
    _DropPartial(*channel);
    // Aborted in the middle of one of its chunks: the rest of that chunk is still on the wire.
    if (channel == m_current && m_state == STATE_CHUNK_DATA && m_chunkLeft > 0)
        m_skipChunk = true;
}

PacketParser::Channel* PacketParser::_Find(uint32_t chunkStreamId) {
    for (uint32_t i = 0; i < m_inlineCount; ++i)
        if (m_inline[i].header.chunkStreamId == chunkStreamId)
            return &m_inline[i];
    return m_channels.Get(int32_t(chunkStreamId));
}

PacketParser::Channel* PacketParser::_FindOrCreate(uint32_t chunkStreamId) {
    Channel* channel = _Find(chunkStreamId);
    if (channel != nullptr)
        return channel;
    if (GetChunkStreamCount() >= kMaxChunkStreams)
        throw NW::NWException("RTMP::PacketParser::_ParseChunkHeader", "Too many chunk streams.");
    if (m_inlineCount < kInlineChannels) {
        channel = &m_inline[m_inlineCount++];
        *channel = Channel();
        channel->header.chunkStreamId = chunkStreamId;
        return channel;
    }
    channel = new Channel;
    channel->header.chunkStreamId = chunkStreamId;
    m_channels.Insert(int32_t(chunkStreamId), channel);
    return channel;
}

void PacketParser::Parse() {
    while (m_input.GetReadable() >= m_need) {
        switch (m_state) {
        case STATE_BASIC_HEADER: {
            uint8_t byte = 0;
            m_input.Read(&byte, 1);
            m_format = byte >> 6;
            m_chunkStreamId = byte & 0x3F;
            if (m_chunkStreamId == 0)
                _Need(STATE_EXTENDED_ID, 1);
            else if (m_chunkStreamId == 1)
                _Need(STATE_EXTENDED_ID, 2);
            else
                _AfterBasicHeader();
            break;
        }
        case STATE_EXTENDED_ID: {
            uint8_t bytes[2] = {0, 0};
            if (m_chunkStreamId == 0) {
                m_input.Read(bytes, 1);
                m_chunkStreamId = uint32_t(bytes[0]) + 64;
            } else {
                m_input.Read(bytes, 2);
                m_chunkStreamId = (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8) + 64;
            }
            _AfterBasicHeader();
            break;
        }
        case STATE_MESSAGE_HEADER:
            _ParseChunkHeader();
            break;
        case STATE_EXTENDED_TIMESTAMP:
            _ParseExtTimestamp();
            break;
        case STATE_CHUNK_DATA:
            _ParseChunkData();
            break;
        default:
            NW::NWLogError("PacketParser", __LINE__, "RTMP::PacketParser::Parse", "Invalid parse state[%lu]",
                           static_cast<unsigned long>(m_state));
            m_need = UINT32_MAX;
            break;
        }
    }
    // Nothing left to parse: the blocks go back, so a quiet connection holds no input memory.
    if (m_input.GetReadable() > 0)
        m_input.Compact();
    else
        m_input.Reset(0);
}

void PacketParser::_AfterBasicHeader() {
    // Runs of chunks on one chunk stream are the common case: skip the table then.
    if (m_current == nullptr || m_current->header.chunkStreamId != m_chunkStreamId)
        m_current = _FindOrCreate(m_chunkStreamId);
    if (m_format < 3) {
        _Need(STATE_MESSAGE_HEADER, kMessageHeaderSize[m_format]);
        return;
    }
    // A format-3 header reuses everything from the chunk stream's last header, so there must be one.
    if (!m_current->started)
        throw NW::NWException("PacketParser::_RequireChunkData", "Invalid chunk header.");
    if (m_current->header.flags & PF_EXT_TIMESTAMP) {
        // Starting a message the field is always there; continuing one, some peers leave it out, so
        // it is looked at a byte at a time before it is taken (see _ParseExtTimestamp).
        _Need(STATE_EXTENDED_TIMESTAMP, m_current->header.received == 0 ? 4 : 1);
        return;
    }
    if (m_current->header.received == 0)
        _StartMessage(m_current->timestampField);
    _RequireChunkData();
}

void PacketParser::_ParseChunkHeader() {
    uint8_t bytes[11];
    const uint32_t size = kMessageHeaderSize[m_format];
    m_input.Read(bytes, size);
    Channel& channel = *m_current;
    PacketHeader& header = channel.header;

    // A new message header in the middle of a message: the partial message is dropped rather than
    // spliced onto the next one.
    _DropPartial(channel);

    const uint32_t field = ReadU24(bytes);
    if (m_format <= 1) {
        const uint32_t type = bytes[6];
        if (!IsKnownType(type))
            throw NW::NWException("RTMP::PacketParser::_ParseChunkHeader", "Invalid packet type!");
        header.length = ReadU24(bytes + 3);
        header.typeId = type;
        if (m_format == 0)
            header.streamId = uint32_t(bytes[7]) | uint32_t(bytes[8]) << 8 | uint32_t(bytes[9]) << 16 |
                              uint32_t(bytes[10]) << 24;
        channel.started = true;
    } else if (!channel.started) {
        throw NW::NWException("PacketParser::_RequireChunkData", "Invalid chunk header.");
    }

    if (field == kTimestampEscape) {
        header.flags |= PF_EXT_TIMESTAMP;
        _Need(STATE_EXTENDED_TIMESTAMP, 4);
        return;
    }
    header.flags &= ~uint32_t(PF_EXT_TIMESTAMP);
    _StartMessage(field);
    _RequireChunkData();
}

void PacketParser::_ParseExtTimestamp() {
    uint8_t bytes[4];
    if (m_format == 3 && m_current->header.received > 0) {
        // A format-3 chunk continuing a message: whether the field is repeated differs between peers.
        // The next bytes are the repeated field when they equal the chunk stream's last extended value,
        // otherwise they are already the chunk's data. The answer is given at the first byte that
        // differs, so a peer that leaves the field out waits on us only while its data looks like it.
        const uint32_t field = m_current->timestampField;
        const uint8_t expected[4] = {uint8_t(field >> 24), uint8_t(field >> 16), uint8_t(field >> 8), uint8_t(field)};
        const uint32_t available = std::min<uint32_t>(m_input.GetReadable(), 4);
        m_input.Peek(bytes, available);
        if (std::memcmp(bytes, expected, available) == 0) {
            if (available < 4) {
                m_need = available + 1;
                return;
            }
            m_input.Skip(4);
        }
        _RequireChunkData();
        return;
    }
    m_input.Read(bytes, 4);
    _StartMessage(ReadU32(bytes));
    _RequireChunkData();
}

void PacketParser::_StartMessage(uint32_t timestampField) {
    Channel& channel = *m_current;
    channel.timestampField = timestampField;
    if (m_format == 0)
        channel.header.timestamp = timestampField;
    else
        channel.header.timestamp += timestampField;  // wraps like the protocol's 32-bit clock
}

void PacketParser::_RequireChunkData() {
    PacketHeader& header = m_current->header;
    m_skipChunk = false;
    if (header.length == 0) {
        // An empty message is delivered at once as one whole piece without data.
        header.received = 0;
        header.chunkLength = 0;
        header.pieceKind = PIECE_WHOLE;
        if (m_handler)
            m_handler->OnChunk(header, ChunkData{nullptr, 0});
        _Need(STATE_BASIC_HEADER, 1);
        return;
    }
    if (header.received >= header.length) {
        NW::NWLogError("PacketParser", __LINE__, "RTMP::PacketParser::_RequireChunkData", "Invalid chunk header.");
        throw NW::NWException("PacketParser::_RequireChunkData", "Invalid chunk header.");
    }
    if (header.received == 0) {
        if (header.length > kMaxMessageLength ||
            m_pendingBytes + uint64_t(header.length) > kMaxReassemblyBytes)
            throw NW::NWException("PacketParser::_RequireChunkData", "Too much data being reassembled.");
        m_pendingBytes += header.length;
    }
    m_chunkLeft = std::min(header.length - header.received, m_chunkSize);
    _Need(STATE_CHUNK_DATA, 1);
}

void PacketParser::_ParseChunkData() {
    PacketHeader& header = m_current->header;
    uint32_t length = 0;
    const uint8_t* data = m_input.ReadChunk(m_chunkLeft, &length);
    if (length == 0) {
        m_need = m_chunkLeft;  // cannot happen while bytes are readable; stop rather than spin
        return;
    }
    m_chunkLeft -= length;
    if (m_skipChunk) {
        if (m_chunkLeft == 0)
            _Need(STATE_BASIC_HEADER, 1);
        return;
    }
    const uint32_t before = header.received;
    header.received += length;
    header.chunkLength = length;
    header.pieceKind = PieceKind(before, header.received, header.length);
    const bool complete = header.received == header.length;
    if (complete) {
        header.received = 0;
        m_pendingBytes -= header.length;
    }
    if (m_chunkLeft == 0)
        _Need(STATE_BASIC_HEADER, 1);
    if (m_handler)
        m_handler->OnChunk(header, ChunkData{data, length});
}

}  // namespace RTMP
