#pragma once
// Shared packets of the live hub. A PPacketWrapper is the one copy of a packet that every subscriber of a
// pipe receives; a PPacketHolder is one subscriber's reference to it, a list node that sits in that
// subscriber's queue. Holders are made and freed by the million on busy servers, so they come from
// per-thread caches in front of their pool, and the wrapper counts references with an atomic rather than
// a lock: the publisher's thread makes them, every subscriber's task frees them.
#include <atomic>
#include <cstdint>

#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// The live hub's clock, in monotonic ms: when a packet arrived, how long a player's media has waited.
// Tests may give it a clock of their own (null: the system's).
uint64_t HubClockMs();
void SetHubClock(uint64_t (*clock)());

class PPacketWrapper {
    NW_FIXED_ALLOC(PPacketWrapper, "PPacketWrapper", 32)
public:
    // A copy of the packet with one reference held by the caller; null when memory runs out.
    static PPacketWrapper* Create(const PPacket& packet);

    PPacketWrapper(const PPacketWrapper&) = delete;
    PPacketWrapper& operator=(const PPacketWrapper&) = delete;

    void AddRef(int32_t n = 1) { m_refs.fetch_add(n, std::memory_order_relaxed); }
    // The last release deletes the wrapper.
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Drops n references at once (the unused part of a batch counted ahead).
    void ReleaseRefs(int32_t n) {
        if (n > 0 && m_refs.fetch_sub(n, std::memory_order_acq_rel) == n)
            delete this;
    }
    int32_t RefCount() const { return m_refs.load(std::memory_order_relaxed); }

    // The payload is read only through the header and NWBuffer::Peek (or the calls that read as it does:
    // PeekAt, ShareTo), never with a call that moves the read cursor, even one that puts it back: the
    // cursor is located when the copy is made, and every subscriber's task peeks at once, without a lock.
    // The payload is never written once the copy is made: players send its blocks by reference, and
    // those references may outlive the wrapper.
    PPacket& GetPacket() { return m_packet; }
    const PPacket& GetPacket() const { return m_packet; }
    // When the copy was made (HubClockMs): for a live packet, when it reached the hub. A player's lag
    // and its queue's length are counted on this clock, which neither a publisher's clock nor a jump in
    // its times moves.
    uint64_t GetArrival() const { return m_arrival; }
    void SetArrival(uint64_t ms) { m_arrival = ms; }

private:
    explicit PPacketWrapper(const PPacket& packet);
    ~PPacketWrapper() = default;

    PPacket m_packet;
    uint64_t m_arrival;
    std::atomic<int32_t> m_refs;
};

// Delivery kinds of a holder (what the pipe handed out and how the subscriber treats it).
enum : uint32_t {
    LIVE_MEDIA = 0,         // audio or video, queued
    LIVE_METADATA = 1,      // rebuilt onMetaData: the queue is cleared, then sent at once
    LIVE_AUDIO_HEADER = 2,  // sent at once
    LIVE_VIDEO_HEADER = 4,  // sent at once
    LIVE_COMMAND = 16,      // the publisher's command message, sent at once
    LIVE_USER_CTRL = 32,    // the publisher's user-control message, sent at once
};

class PPacketHolder : public NW::NWNodeList::Node {
public:
    // Takes a new reference to the wrapper.
    explicit PPacketHolder(PPacketWrapper* wrapper) : m_wrapper(wrapper) {
        if (wrapper)
            wrapper->AddRef();
    }
    // Takes over a reference the caller already counted (the fan-out counts a whole batch at once).
    static PPacketHolder* Adopt(PPacketWrapper* wrapper) noexcept;
    ~PPacketHolder() override {
        if (m_wrapper)
            ReleaseDeferred(m_wrapper);
    }
    // Releases one reference, coalescing with the releases this thread made lately: a task that
    // delivers a few packets to many subscribers in turn touches each shared count once, when the packet
    // leaves the thread's entries (or when the thread ends). At most 32 packets per thread wait that
    // way.
    static void ReleaseDeferred(PPacketWrapper* wrapper);
    PPacketHolder(const PPacketHolder&) = delete;
    PPacketHolder& operator=(const PPacketHolder&) = delete;

    PPacket* GetPacket() const { return m_wrapper ? &m_wrapper->GetPacket() : nullptr; }
    PPacketWrapper* GetWrapper() const { return m_wrapper; }

    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* slot, std::size_t size) noexcept;
    static void operator delete(void* slot, const std::nothrow_t&) noexcept;
    // The holder pool (for statistics).
    static NW::NWFixedAlloc& FixedAlloc();

private:
    struct AdoptTag {};
    PPacketHolder(PPacketWrapper* wrapper, AdoptTag) : m_wrapper(wrapper) {}

    PPacketWrapper* m_wrapper;
};

}  // namespace RTMP
