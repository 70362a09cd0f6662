#pragma once
// Reordering of ingested media by timestamp: units of one timestamp are merged into one FLV message, the
// list is kept sorted, and the oldest message leaves once a later one is more than the window behind it.
#include <cstddef>
#include <cstdint>

#include "NW/NWNodeList.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

class IQSortListHandler {
public:
    virtual ~IQSortListHandler() = default;
    // Takes ownership of a released packet.
    virtual void OnPacket(PPacket* packet) = 0;
};

class QSortList : public NW::TNodeList<PPacket> {
public:
    // One message never grows past this, however many units share a timestamp.
    static constexpr uint32_t kMaxPacketBytes = 8u << 20;
    enum : uint8_t { CODEC_AVC = 7 };

    QSortList() = default;
    ~QSortList();
    QSortList(const QSortList&) = delete;
    QSortList& operator=(const QSortList&) = delete;

    void Setup(IQSortListHandler* handler, uint8_t messageType, uint8_t codecId, uint32_t window) {
        m_handler = handler;
        m_type = messageType;
        m_codec = codecId;
        m_window = window;
    }
    void SetHandler(IQSortListHandler* handler) { m_handler = handler; }

    // One unit (an H.264 NAL unit without start code) at its decode timestamp, with the composition
    // offset (presentation minus decode) of its picture. 0, or 1 when no packet can be made or the
    // message would pass kMaxPacketBytes.
    uint32_t Add(const uint8_t* data, uint32_t size, uint32_t timestamp, uint32_t compositionTime = 0);
    void Sort();
    // Removes the head (null when empty); the first timestamp becomes the new head's.
    PPacket* PopFront();
    // Every packet goes to the handler, or is released without one.
    void Clear();
    // Every packet leaves in order, to the handler (released without one).
    void Flush();

    uint32_t FirstTimestamp() const { return m_first; }
    uint32_t LastTimestamp() const { return m_last; }

private:
    IQSortListHandler* m_handler = nullptr;
    uint8_t m_type = 0;
    uint8_t m_codec = 0;
    uint32_t m_window = 0;
    uint32_t m_first = 0;
    uint32_t m_last = 0;
};

}  // namespace RTMP
