#pragma once
// The send side of the RTMP chunk stream (the receive side is PacketParser). MsgQueue is a connection's
// send queue, which cuts outgoing messages into chunks and interleaves Notifier items.
//
// Timestamps are absolute per chunk stream: the queue is given absolute times and writes the deltas
// itself; the limits on chunk sizes and chunk-stream ids are the parser's (PacketParser.h).
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWSync.h"
#include "NW/TPoolMap.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Called with the notifier when the sender reaches it.
class Notifier;
typedef void (*NotifierCallback)(Notifier* notifier);

// A mark in the send queue. kind is the user's own label; value (kept in m_header.streamId) is the key
// MsgQueue::CancelNotifiers matches; data, userValue and callback2 belong to the user. The callback
// runs exactly once per queued copy: when the send pump reaches it, when it is cancelled, or when the
// queue is destroyed with it still inside.
class Notifier {
    NW_FIXED_ALLOC(Notifier, "Notifier", 100)
public:
    Notifier() = default;

    void Init(uint32_t kind, uint32_t value, NotifierCallback callback, uintptr_t data = 0,
              uint64_t userValue = 0, NotifierCallback callback2 = nullptr);
    void Init(uint32_t kind, const PacketHeader& header, uint32_t value, NotifierCallback callback,
              uintptr_t data = 0, uint64_t userValue = 0, NotifierCallback callback2 = nullptr);
    void Notify() {
        if (m_callback)
            m_callback(this);
    }
    uint32_t GetValue() const { return m_header.streamId; }

    uint32_t m_kind = 0;
    PacketHeader m_header;  // streamId holds the notifier's value
    NotifierCallback m_callback = nullptr;
    uintptr_t m_data = 0;
    uint64_t m_userValue = 0;  // the connections keep a packet pointer here
    NotifierCallback m_callback2 = nullptr;
};

// One entry of the send queue. What an item holds is fixed when the queue makes it and never follows
// from a number a caller passes, so no message type id or raw kind can be taken for another content:
// - CONTENT_MESSAGES (made by Append(header, payload)): chunked messages ready to send, in m_buffer;
//   m_kind is the type id of the first of them. Later messages join the item while it is the last one.
// - CONTENT_RAW (made by AppendEx): bytes queued unchanged (handshake blocks and the like), in m_buffer;
//   m_kind is whatever kind the caller gave, any value.
// - CONTENT_NOTIFIER (made by Append(notifier)): a copy of the notifier in m_notifier, no buffer;
//   m_kind is KIND_NOTIFIER.
// A send pump therefore asks IsNotifier() first: a notifier item is notified, every other item has a
// buffer whose bytes go out as they are.
class MsgItem : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(MsgItem, "MsgItem", 128)
public:
    enum Content : uint32_t { CONTENT_MESSAGES, CONTENT_RAW, CONTENT_NOTIFIER };
    enum : uint32_t { KIND_NOTIFIER = 138 };

    MsgItem(Content content, uint32_t kind);
    ~MsgItem() override;
    MsgItem(const MsgItem&) = delete;
    MsgItem& operator=(const MsgItem&) = delete;

    Content GetContent() const { return m_content; }
    bool IsNotifier() const { return m_content == CONTENT_NOTIFIER; }
    bool IsRaw() const { return m_content == CONTENT_RAW; }
    bool IsMessages() const { return m_content == CONTENT_MESSAGES; }

    uint32_t m_kind;                    // a label only (see above): never decides what the item holds
    NW::NWBuffer* m_buffer = nullptr;   // the bytes to send; set unless IsNotifier()
    Notifier* m_notifier = nullptr;     // set only when IsNotifier()
    // Messages appended with shared payloads: the payload runs that go out where they lie, inserted
    // into m_buffer's bytes (chunk headers and small pieces). The send pump records how far it got.
    NW::NWSliceList m_slices;
    size_t m_sliceNext = 0;     // the first slice not wholly taken
    uint32_t m_sliceTaken = 0;  // bytes of that slice already taken

private:
    const Content m_content;
};

class MsgQueue {
public:
    MsgQueue();
    MsgQueue(const MsgQueue&) = delete;
    MsgQueue& operator=(const MsgQueue&) = delete;
    // Takes every item out in order, calling each notifier's callback, and deletes them.
    ~MsgQueue();

    // Outgoing chunk size, 1 to kMaxChunkSize.
    void SetChunkSize(uint32_t size);
    uint32_t GetChunkSize() const { return m_chunkSize; }

    // Chunks one message. header.timestamp is the message's absolute time; the payload's unread bytes
    // are the message (its read position is left as it was). Chunk-stream id 0 becomes 2 in the
    // caller's header too. The chunks join the last item when that holds messages; otherwise a new
    // CONTENT_MESSAGES item is queued. Every type id 0 to 255 is sent as a message.
    void Append(PacketHeader& header, NW::NWBuffer& payload);
    // As Append, but the payload's larger chunk pieces are not copied: the item holds references to the
    // payload's blocks (see NWSliceList), which keep them alive until the item and its send are done. For
    // payloads nobody writes again, such as a live packet shared by every player of a stream; read as
    // Peek reads.
    void AppendShared(PacketHeader& header, const NW::NWBuffer& payload);
    // Queues a CONTENT_NOTIFIER item holding a copy of the notifier: the send pump calls Notify when it
    // reaches it, so the callback runs once everything queued before it has been handed to the socket.
    // Messages appended afterwards go into a new item behind it.
    void Append(const Notifier& notifier);
    // Queues the buffer's unread bytes unchanged (no chunk headers) as a CONTENT_RAW item labelled with
    // the given kind, any value; the buffer is left empty. An empty buffer queues nothing. Messages
    // appended afterwards go into a new item behind it.
    void AppendEx(NW::NWBuffer& buffer, uint32_t kind);

    bool IsEmpty() const { return m_items.IsEmpty(); }
    uint32_t GetItemCount() const { return m_items.GetCount(); }
    // The first item, taken off the queue; the caller owns it.
    MsgItem* PopItem() { return m_items.PopFront(); }
    // Removes the notifier items whose notifier value (Notifier::GetValue) is this value, calling each
    // callback once; returns how many.
    uint32_t CancelNotifiers(uint32_t value);

    // Chunks one message into out (as Append does, against the same per-chunk-stream state); answers the
    // bytes it takes on the wire (the slices' included).
    uint32_t WriteMessage(NW::NWBuffer& out, PacketHeader& header, const NW::NWBuffer& payload,
                          NW::NWSliceList* slices = nullptr);
    // Bytes queued since the queue was made, counted as they go on the wire (notifiers count none): a
    // message has left once the sender has sent this many bytes, counted as it was appended.
    uint64_t GetAppendedBytes() const { return m_appended; }
    // Chunk pieces at least this long are shared rather than copied: below it a copy costs less than a
    // reference and a run of its own in the write.
    static constexpr uint32_t kMinSharedPiece = 1024;
    // The longest chunk header a message starts with: a three-byte basic header, the format-0 message
    // header and the extended timestamp.
    static constexpr uint32_t kMaxHeaderBytes = 3 + 11 + 4;
    // Forgets the per-chunk-stream state (a new connection).
    void ResetChunkStreams();
    // Milliseconds since the first message was appended (0 before).
    uint32_t GetElapsed() const { return m_clockStarted ? m_clock.Elapsed() : 0; }

private:
    // The last header sent on one chunk stream.
    struct Channel {
        uint32_t id = 0;
        uint32_t typeId = 0;
        uint32_t length = 0;
        uint32_t streamId = 0;
        uint32_t timestamp = 0;       // absolute time of the last message
        uint32_t timestampField = 0;  // value of the last timestamp field written
        bool started = false;
        // The last message went with a delta (format 1 or 2, or 3 after those). Only then does a format-3
        // header that starts a message mean the same delta to every reader: after a format-0 header some
        // readers add the absolute field again and others add nothing.
        bool deltaHeader = false;
    };
    // Our chunk streams are few: their state is held in place, and a map is made only past these.
    static constexpr uint32_t kInlineChannels = 8;
    Channel& _Channel(uint32_t chunkStreamId);
    void _Append(PacketHeader& header, const NW::NWBuffer& payload, bool share);

    Channel m_inline[kInlineChannels];
    uint32_t m_inlineCount = 0;
    NW::TPoolMap<Channel> m_channels;
    NW::TNodeList<MsgItem> m_items;
    uint32_t m_chunkSize;
    uint64_t m_appended = 0;
    NW::TimeStampGenerator m_clock;
    bool m_clockStarted;
};

}  // namespace RTMP
