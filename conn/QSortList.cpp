/*
 * Holds ingested H.264 units as FLV video messages in a node list ordered by timestamp. Add merges
 * a unit into the message of the same timestamp or makes a new one, re-sorts the list, and lets at
 * most one message leave at the head once the span from first to last timestamp passes the window.
 * Messages that leave go to the handler, which then owns them, or are deleted when none is set;
 * Clear and Flush drain everything the same way.
 */
#include "conn/QSortList.h"

#include <algorithm>
#include <vector>

namespace RTMP {

namespace {
// Each unit in a message is prefixed by its size as four big-endian bytes, as FLV carries AVC NAL
// units.
void PutUInt32BE(NW::NWBuffer& buffer, uint32_t value) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    buffer.Write(b, 4);
}
}  // namespace

QSortList::~QSortList() {
    // Nulled before Clear so that what is left is deleted here rather than handed to the handler.
    m_handler = nullptr;
    Clear();
}

uint32_t QSortList::Add(const uint8_t* data, uint32_t size, uint32_t timestamp, uint32_t compositionTime) {
    if (!data || size == 0)
        return 1;
    for (PPacket* p = Front(); p; p = NextOf(p)) {
        if (p->header.timestamp != timestamp)
            continue;
        // The sum is taken in 64 bits so a large size cannot wrap past the bound; a refused unit
        // leaves the message as it was.
        if (p->header.length + 4 + uint64_t(size) > kMaxPacketBytes)
            return 1;
        PutUInt32BE(p->payload, size);
        p->payload.Write(data, size);
        p->header.length += 4 + size;
        return 0;
    }
    if (5 + 4 + uint64_t(size) > kMaxPacketBytes)
        return 1;
    auto* packet = new (std::nothrow) PPacket;
    if (!packet)
        return 1;
    packet->header.typeId = m_type;
    packet->header.timestamp = timestamp;
    packet->header.chunkStreamId = 6;
    packet->header.streamId = 1;
    if (m_codec == CODEC_AVC) {
        // The low five bits are the NAL unit type: 5, an IDR picture, gives FLV frame type 1 (a
        // keyframe); 1 gives type 2 (an inter frame); any other leaves 0.
        uint8_t type = data[0] & 0x1F;
        uint8_t frameType = type == 5 ? 0x10 : type == 1 ? 0x20 : 0x00;
        if (frameType == 0x10)
            packet->header.flags |= PF_KEYFRAME;
        // The composition offset has 24 bits; larger values are held at 0x7FFFFF.
        uint32_t cts = std::min<uint32_t>(compositionTime, 0x7FFFFF);
        // 0x07 in the low half is the AVC codec id, 0x01 marks a NAL unit packet, then the three
        // offset bytes.
        uint8_t head[5] = {uint8_t(0x07 | frameType), 0x01, uint8_t(cts >> 16), uint8_t(cts >> 8), uint8_t(cts)};
        packet->payload.Write(head, 5);
        PutUInt32BE(packet->payload, size);
        packet->payload.Write(data, size);
        packet->header.length = 5 + 4 + size;
    }
    PushBack(packet);
    Sort();
    // Example: first 1000, last 1600, window 500: 1500 < 1600, so the message at 1000 leaves; one
    // at most per Add.
    if (m_last != 0 && m_first + m_window < m_last) {
        PPacket* head = PopFront();
        if (m_handler)
            m_handler->OnPacket(head);
        else
            delete head;
    }
    return 0;
}

void QSortList::Sort() {
    std::vector<PPacket*> all;
    all.reserve(GetCount());
    while (PPacket* p = Front()) {
        Remove(p);
        all.push_back(p);
    }
    // Stable, so messages of equal timestamp keep their order.
    std::stable_sort(all.begin(), all.end(),
                     [](const PPacket* a, const PPacket* b) { return a->header.timestamp < b->header.timestamp; });
    for (PPacket* p : all)
        PushBack(p);
    m_first = all.empty() ? 0 : all.front()->header.timestamp;
    m_last = all.empty() ? 0 : all.back()->header.timestamp;
}

PPacket* QSortList::PopFront() {
    PPacket* head = Front();
    if (!head)
        return nullptr;
    Remove(head);
    if (PPacket* next = Front())
        m_first = next->header.timestamp;
    return head;
}

void QSortList::Clear() {
    while (PPacket* p = PopFront()) {
        if (m_handler)
            m_handler->OnPacket(p);
        else
            delete p;
    }
    m_first = m_last = 0;
}

void QSortList::Flush() { Clear(); }

}  // namespace RTMP
