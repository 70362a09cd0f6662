/*
 * Each outgoing message is cut into chunks in WriteMessage, which picks the shortest chunk header
 * the receiver can still decode from the Channel state left by the previous message on the same
 * chunk stream. The payload is then split at m_chunkSize with a format-3 continuation header
 * between pieces. _Append adds the bytes to the last item when it holds messages, so consecutive
 * messages share one buffer, while notifiers and raw bytes always get items of their own. Append
 * and direct WriteMessage calls update the same per-chunk-stream state; ResetChunkStreams clears
 * it.
 */
#include "rtmp/MsgQueue.h"

#include <algorithm>
#include <vector>

#include "NW/NWResult.h"
#include "NW/NWThread.h"
#include "rtmp/PacketParser.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(Notifier);
NW_FIXED_ALLOC_REGISTER(MsgItem);

void Notifier::Init(uint32_t kind, uint32_t value, NotifierCallback callback, uintptr_t data, uint64_t userValue,
                    NotifierCallback callback2) {
    m_kind = kind;
    m_header.Clear();
    m_header.streamId = value;
    m_callback = callback;
    m_data = data;
    m_userValue = userValue;
    m_callback2 = callback2;
}

// The header is copied whole, then its streamId is overwritten with value, so the caller's own
// stream id does not survive in m_header.
void Notifier::Init(uint32_t kind, const PacketHeader& header, uint32_t value, NotifierCallback callback,
                    uintptr_t data, uint64_t userValue, NotifierCallback callback2) {
    m_kind = kind;
    m_header = header;
    m_header.streamId = value;
    m_callback = callback;
    m_data = data;
    m_userValue = userValue;
    m_callback2 = callback2;
}

// Exactly one of m_notifier and m_buffer is allocated. The other stays null, so the destructor can
// delete both.
MsgItem::MsgItem(Content content, uint32_t kind) : m_kind(kind), m_content(content) {
    if (content == CONTENT_NOTIFIER)
        m_notifier = new Notifier;
    else
        m_buffer = new NW::NWBuffer;
}

MsgItem::~MsgItem() {
    delete m_notifier;
    delete m_buffer;
}

MsgQueue::MsgQueue() : m_chunkSize(kDefaultChunkSize), m_clockStarted(false) {}

// Remaining notifiers are notified before deletion, so each queued callback still runs once even
// if its item was never sent.
MsgQueue::~MsgQueue() {
    while (MsgItem* item = m_items.PopFront()) {
        if (item->IsNotifier())
            item->m_notifier->Notify();
        delete item;
    }
}

void MsgQueue::SetChunkSize(uint32_t size) {
    // Zero is rejected because WriteMessage divides by m_chunkSize when it counts chunks.
    if (size == 0 || size > kMaxChunkSize)
        throw NW::NWException("MsgQueue::SetChunkSize", "Invalid chunk size.");
    m_chunkSize = size;
}

void MsgQueue::ResetChunkStreams() {
    // Zeroing the count is enough for the inline slots: _Channel resets a slot to Channel() when
    // it hands it out again.
    m_channels.Clear();
    m_inlineCount = 0;
}

// The inline slots are searched first and fill in order of first use. For example, ids 2 to 9 take
// all eight slots, and id 10 then goes into the map. An id never moves between the two, because
// only ResetChunkStreams frees slots and it also clears the map.
MsgQueue::Channel& MsgQueue::_Channel(uint32_t chunkStreamId) {
    for (uint32_t i = 0; i < m_inlineCount; ++i)
        if (m_inline[i].id == chunkStreamId)
            return m_inline[i];
    if (m_inlineCount < kInlineChannels) {
        Channel& fresh = m_inline[m_inlineCount++];
        fresh = Channel();
        fresh.id = chunkStreamId;
        return fresh;
    }
    Channel* channel = m_channels.Get(int32_t(chunkStreamId));
    if (channel == nullptr) {
        channel = new Channel;
        m_channels.Insert(int32_t(chunkStreamId), channel);
    }
    return *channel;
}

namespace {

// Basic header: 1 byte for ids 2..63, 2 bytes for 64..319, 3 bytes from 320.
uint32_t PutBasicHeader(uint8_t* p, uint32_t format, uint32_t id) {
    if (id < 64) {
        p[0] = uint8_t(format << 6 | id);
        return 1;
    }
    // For example, id 300 takes two bytes, with 236 in the second.
    if (id < 320) {
        p[0] = uint8_t(format << 6);
        p[1] = uint8_t(id - 64);
        return 2;
    }
    // For example, id 400 gives 336 as the little-endian pair 80, 1 after a first byte whose low
    // bits are 1.
    p[0] = uint8_t(format << 6 | 1);
    p[1] = uint8_t((id - 64) & 0xFF);
    p[2] = uint8_t((id - 64) >> 8);
    return 3;
}

// Big-endian, as the chunk header fields other than the message stream id are.
void PutU24(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Room a thread keeps for the payloads it copies; a larger message's (a keyframe, up to 16 MB) is given
// back once the thread runs out of work, so every worker does not hold the largest it ever wrote.
constexpr size_t kScratchKept = 64 * 1024;
// Scratch space is per thread, so players writing the same packet at once never share a copy
// buffer.
thread_local std::vector<uint8_t> t_scratch;

void DropLargeScratch() {
    // Swapping with an empty vector is what gives the capacity back; resize alone would keep it.
    if (t_scratch.capacity() > kScratchKept)
        std::vector<uint8_t>().swap(t_scratch);
}

// The payload's bytes, read with Peek only: a live packet is shared by every player of a stream, which
// write it out on many threads at once and without a lock, so none of them may move its read cursor.
const uint8_t* PeekPayload(const NW::NWBuffer& payload, uint32_t length) {
    // Scratch only grows here. Idle work to shrink it is armed only when a request exceeds the
    // kept size.
    if (t_scratch.size() < length) {
        t_scratch.resize(length);
        if (length > kScratchKept)
            NW::NWIdleWork::Arm(&DropLargeScratch);
    }
    payload.Peek(t_scratch.data(), length);
    return t_scratch.data();
}

}  // namespace

uint32_t MsgQueue::WriteMessage(NW::NWBuffer& out, PacketHeader& header, const NW::NWBuffer& payload,
                                NW::NWSliceList* slices) {
    // Id 0 is also written back into the caller's header.
    if (header.chunkStreamId == 0)
        header.chunkStreamId = 2;
    const uint32_t id = header.chunkStreamId;
    if (id == 1 || id > kMaxChunkStreamId)
        throw NW::NWException("MsgQueue::_WriteFirstHeader", "Invalid channel id.");
    const uint32_t length = payload.GetReadable();
    // The length field of a chunk header is 24 bits.
    if (length > 0xFFFFFF)
        throw NW::NWException("MsgQueue::Append", "Message too long.");
    const uint32_t type = header.typeId & 0xFF;

    Channel& channel = _Channel(id);
    // Unsigned wraparound, checked through the int32 cast below. For example, a last time of 1000
    // and a new time of 900 gives -100, so the message forces format 0.
    const uint32_t delta = header.timestamp - channel.timestamp;
    uint32_t format;
    // For example, with the same stream, type and length, and a delta of 40 equal to the last
    // delta written after a delta header, format 3 sends the basic header alone.
    if ((header.flags & PF_ABSOLUTE) || !channel.started || channel.streamId != header.streamId ||
        int32_t(delta) < 0)
        format = 0;  // a delta cannot go backwards
    else if (channel.typeId != type || channel.length != length)
        format = 1;
    else if (!channel.deltaHeader || delta != channel.timestampField)
        format = 2;
    else
        format = 3;

    uint8_t head[kMaxHeaderBytes];
    uint32_t pos = PutBasicHeader(head, format, id);
    if (format < 3) {
        // Values at or above the escape are written as the escape, and the real value follows as
        // the extended timestamp.
        const uint32_t field = format == 0 ? header.timestamp : delta;
        PutU24(head + pos, std::min(field, kTimestampEscape));
        pos += 3;
        if (format <= 1) {
            PutU24(head + pos, length);
            head[pos + 3] = uint8_t(type);
            pos += 4;
        }
        if (format == 0) {
            const uint32_t sid = header.streamId;  // little-endian on the wire
            head[pos] = uint8_t(sid);
            head[pos + 1] = uint8_t(sid >> 8);
            head[pos + 2] = uint8_t(sid >> 16);
            head[pos + 3] = uint8_t(sid >> 24);
            pos += 4;
        }
        // Only a header that carries fields changes the remembered fields. Format 3 keeps them and
        // advances only the absolute time below.
        channel.typeId = type;
        channel.length = length;
        channel.streamId = header.streamId;
        channel.timestampField = field;
        channel.started = true;
        channel.deltaHeader = format != 0;
    }
    channel.timestamp = header.timestamp;
    // The decision uses timestampField, so a format-3 header repeats the extended field its stream
    // last used.
    const bool extended = channel.timestampField >= kTimestampEscape;
    if (extended) {
        PutU32(head + pos, channel.timestampField);
        pos += 4;
    }
    out.Write(head, pos);

    // Continuation header: format 3, and the extended timestamp again when the stream uses it.
    uint8_t cont[3 + 4];
    uint32_t contLen = PutBasicHeader(cont, 3, id);
    if (extended) {
        PutU32(cont + contLen, channel.timestampField);
        contLen += 4;
    }

    // For example, a length of 300 at chunk size 128 gives 3 chunks. Then wire is pos + 300 + 2 ×
    // contLen, which is pos + 302 for a short, non-extended id.
    const uint32_t chunks = length == 0 ? 1 : (length - 1) / m_chunkSize + 1;
    const uint32_t wire = pos + length + (chunks - 1) * contLen;
    // An empty message is its header alone, with no continuation.
    if (length == 0)
        return wire;
    // The copy path is taken with no slice list, or when even the first piece is below
    // kMinSharedPiece. At chunk size 128, for example, every piece is copied.
    if (slices == nullptr || std::min(length, m_chunkSize) < kMinSharedPiece) {
        const uint8_t* data = PeekPayload(payload, length);
        uint32_t n = std::min(length, m_chunkSize);
        out.Write(data, n);
        for (uint32_t at = n; at < length; at += n) {
            out.Write(cont, contLen);
            n = std::min(length - at, m_chunkSize);
            out.Write(data + at, n);
        }
        return wire;
    }
    // Shared: each chunk's data goes out where it lies; only the headers, and pieces too small to be
    // worth a reference, are written into out.
    for (uint32_t at = 0; at < length;) {
        if (at > 0)
            out.Write(cont, contLen);
        const uint32_t n = std::min(length - at, m_chunkSize);
        if (n >= kMinSharedPiece) {
            // out.GetSize() at this moment is the offset in out's bytes where the shared piece
            // belongs between the headers.
            payload.ShareTo(*slices, out.GetSize(), at, n);
        } else {
            uint8_t small[kMinSharedPiece];
            payload.PeekAt(at, small, n);
            out.Write(small, n);
        }
        at += n;
    }
    // The count includes the shared bytes, which never enter out.
    return wire;
}

void MsgQueue::Append(PacketHeader& header, NW::NWBuffer& payload) { _Append(header, payload, false); }

void MsgQueue::AppendShared(PacketHeader& header, const NW::NWBuffer& payload) { _Append(header, payload, true); }

void MsgQueue::_Append(PacketHeader& header, const NW::NWBuffer& payload, bool share) {
    // The clock starts on the first message, not on notifiers or raw items.
    if (!m_clockStarted) {
        m_clock.Restart();
        m_clockStarted = true;
    }
    MsgItem* last = m_items.Back();
    if (last != nullptr && last->IsMessages()) {
        // The joined item keeps the type id of its first message as m_kind.
        m_appended += WriteMessage(*last->m_buffer, header, payload, share ? &last->m_slices : nullptr);
        return;
    }
    MsgItem* item = new MsgItem(MsgItem::CONTENT_MESSAGES, header.typeId & 0xFF);
    uint32_t wire;
    // Both throws in WriteMessage come before any channel state changes, so deleting the unqueued
    // item leaves the queue as it was.
    try {
        wire = WriteMessage(*item->m_buffer, header, payload, share ? &item->m_slices : nullptr);
    } catch (...) {
        delete item;
        throw;
    }
    m_items.PushBack(item);
    m_appended += wire;
}

void MsgQueue::Append(const Notifier& notifier) {
    MsgItem* item = new MsgItem(MsgItem::CONTENT_NOTIFIER, MsgItem::KIND_NOTIFIER);
    *item->m_notifier = notifier;
    m_items.PushBack(item);
}

void MsgQueue::AppendEx(NW::NWBuffer& buffer, uint32_t kind) {
    if (buffer.GetReadable() == 0)
        return;
    MsgItem* item = new MsgItem(MsgItem::CONTENT_RAW, kind);
    // The count is taken before the move, since the buffer is left empty afterwards.
    m_appended += buffer.GetReadable();
    buffer.Compact();
    buffer.MoveBlocks(item->m_buffer, -1);
    m_items.PushBack(item);
}

uint32_t MsgQueue::CancelNotifiers(uint32_t value) {
    // Collected first: a callback may queue new items.
    NW::TNodeList<MsgItem> cancelled;
    for (MsgItem* item = m_items.Front(); item != nullptr;) {
        // The successor is read first, because the item may move to the cancelled list.
        MsgItem* next = m_items.NextOf(item);
        if (item->IsNotifier() && item->m_notifier->GetValue() == value)
            cancelled.PushBack(item);
        item = next;
    }
    // The count is taken before the loop below empties the list.
    const uint32_t count = cancelled.GetCount();
    while (MsgItem* item = cancelled.PopFront()) {
        item->m_notifier->Notify();
        delete item;
    }
    return count;
}

}  // namespace RTMP
