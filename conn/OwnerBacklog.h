#pragma once
// What a connection has handed to its owner that the owner has not yet taken: an owner that runs the
// reports on a thread of its own (the binding: the JavaScript thread) queues them there, and a peer that
// sends faster than that thread takes them would otherwise grow the queue without limit.
//
// Counted from the connection's first report, whether or not the application has accepted it: commands
// by count and by the memory their values hold, media packets (and copies of received bytes, for a tap
// of the wire) by the memory their copies hold. The connection's task counts each in as it hands it on;
// the owner's thread counts it out once it has run or dropped it. Past the connection's own bound a
// command closes the connection, and a packet starts a drop of its stream's packets up to the stream's
// next keyframe. The bound of all connections (those of one owner's thread: see Totals) is shared: past
// it, a connection that holds more than its share (the bound over the connections holding something) is
// refused as past its own, while one within its share still passes, so connections that flood (or whose
// owner is slow) never starve the others. A connection with nothing waiting always has room for one
// packet.
//
// Shared by the connection and every queued report that carries a count: each holds a reference, and
// the last to let go deletes it, so a count released after the connection (or its owner's object) has
// gone is still released, and the sums come back to zero.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NW {
class NWBuffer;
}

namespace RTMP {

class PPacket;

class OwnerBacklog {
public:
    // Sums of the backlogs of every connection of one owner's thread (each JavaScript environment has its
    // own, so that one thread's slow JavaScript bounds none of another's connections), or of the
    // process; tests make their own.
    struct Totals {
        // One made on the heap, or null: the maker's reference, and one for each backlog that counts into
        // it.
        static Totals* Create();
        void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
        void Release();

        std::atomic<uint64_t> commandBytes{0};
        std::atomic<uint64_t> mediaBytes{0};
        // Command bytes counted out since a trim was last asked for.
        std::atomic<uint64_t> commandBytesDone{0};
        // Connections with command bytes, and with media bytes, counted in: the shares of the bounds.
        std::atomic<int64_t> commandHolders{0};
        std::atomic<int64_t> mediaHolders{0};
        std::atomic<int32_t> refs{1};
    };
    static Totals& ProcessTotals();

    struct Limits {
        // A client with more commands waiting sends faster than they are read.
        uint32_t maxCommands = 256;
        uint64_t maxCommandBytes = uint64_t(16) << 20;
        uint64_t maxCommandBytesTotal = uint64_t(32) << 20;
        // A connection with nothing waiting may always have one command this small waiting (a connect, a
        // play), so that a flood elsewhere does not lock everyone out.
        uint64_t smallCommandBytes = 64 * 1024;
        // Commands that held this much leave blocks in the pools and the C heap behind: worth a trim
        // once none is waiting.
        uint64_t trimAfterCommandBytes = uint64_t(16) << 20;
        uint64_t maxMediaBytes = uint64_t(8) << 20;
        uint64_t maxMediaBytesTotal = uint64_t(32) << 20;
    };

    // The close words of a connection past a command bound, and the words of a drop.
    static constexpr const char* kTooManyCommands = "too many commands waiting";
    static constexpr const char* kCommandsTooLarge = "commands waiting hold too much memory";
    static constexpr const char* kPacketsTooLarge = "packets waiting hold too much memory";
    static constexpr const char* kReceivedBytesTooLarge = "received bytes waiting hold too much memory";

    // A new backlog with one reference (the connection's), counting into the process's totals until its
    // owner's are given, or (tests) into totals of their own with other limits.
    OwnerBacklog();
    OwnerBacklog(Totals& totals, const Limits& limits);
    OwnerBacklog(const OwnerBacklog&) = delete;
    OwnerBacklog& operator=(const OwnerBacklog&) = delete;

    // The connection's task, before anything is counted: counts into totals made with Totals::Create (the
    // owner's thread's) from now on, holding a reference on them. Nothing changes once something was
    // counted or totals were given; true when the backlog counts into totals.
    bool CountInto(Totals* totals);

    // Any thread.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // ---- commands ----
    enum CommandVerdict : uint32_t {
        COMMAND_ADMITTED = 0,
        TOO_MANY_COMMANDS,     // this connection's count
        COMMANDS_TOO_LARGE,    // this connection's bytes
        ALL_COMMANDS_TOO_LARGE,  // every connection's bytes
    };
    // The connection's task: counts a command of cost bytes in, or says which bound it passes (nothing is
    // counted then).
    CommandVerdict AdmitCommand(uint64_t cost);
    // The owner's thread (or a post that failed): counts it out. True when no command waits any more in
    // its totals and enough went through since the last true to leave memory behind.
    bool ReleaseCommand(uint64_t cost);
    // Once a connection passed a command bound it is closing, and what it still has waiting is dropped
    // unread. True for the call that marked it.
    bool MarkOverBound() { return !m_overBound.exchange(true); }
    bool IsOverBound() const { return m_overBound.load(); }

    // ---- media ----
    // Memory a packet's copy holds: its payload blocks and the packet itself.
    static uint64_t MediaCost(const PPacket& packet);
    struct MediaVerdict {
        bool admitted;
        // Non-zero when this packet began a drop of its stream: how many drops the stream has had.
        uint32_t dropStarts;
    };
    // The connection's task only: counts the packet in (cost MediaCost(packet)), or drops it. A stream
    // that passed a bound drops its packets up to its next video keyframe (any packet, for a stream that
    // never sent video) that finds the connection with nothing waiting, or at no more than half of its
    // own bound and of either the bound of all or its share of it.
    MediaVerdict AdmitMedia(uint32_t streamId, const PPacket& packet, uint64_t cost);
    // The owner's thread (or a post that failed).
    void ReleaseMedia(uint64_t cost);
    // Bytes received, copied for the owner (a tap of the wire): counted with media and released with
    // ReleaseMedia. Past a bound the copies are dropped until one finds no more than half of each bound
    // in use; dropStarts as for a stream. The connection's task only.
    MediaVerdict AdmitReceivedBytes(uint64_t cost);
    // Memory a copy of received bytes holds: its blocks and the buffer itself.
    static uint64_t BytesCost(const NW::NWBuffer& copy);
    // A notice with nothing to drop but itself (a step of a ping): counted with media, released with
    // ReleaseMedia, and past a bound not told until there is room again. The connection's task only.
    MediaVerdict AdmitNotice(uint64_t cost);

    uint32_t GetCommands() const { return m_commands.load(); }
    uint64_t GetCommandBytes() const { return m_commandBytes.load(); }
    uint64_t GetMediaBytes() const { return m_mediaBytes.load(); }
    uint64_t GetDroppedPackets() const { return m_droppedPackets.load(); }

private:
    ~OwnerBacklog();

    struct StreamGate {
        uint32_t streamId;
        bool dropping;
        bool sawVideo;
        uint32_t dropStarts;
    };
    StreamGate& _Gate(uint32_t streamId);
    // Counts cost in for what gate stands for, or drops it; a dropping gate resumes only where resumable.
    MediaVerdict _Admit(StreamGate& gate, bool resumable, uint64_t cost);
    static constexpr std::size_t kKeptGates = 32;

    Totals* m_totals;
    bool m_totalsHeld = false;  // a reference on m_totals
    bool m_counted = false;     // something was counted: the totals stay; the task only
    const Limits m_limits;
    std::atomic<int32_t> m_refs{1};
    std::atomic<uint32_t> m_commands{0};
    std::atomic<uint64_t> m_commandBytes{0};
    std::atomic<bool> m_overBound{false};
    std::atomic<uint64_t> m_mediaBytes{0};
    std::atomic<uint64_t> m_droppedPackets{0};
    std::vector<StreamGate> m_gates;  // the connection's task only
    StreamGate m_receivedGate{0, false, false, 0};  // the copies of received bytes; the task only
    StreamGate m_noticeGate{0, false, false, 0};    // notices; the task only
};

}  // namespace RTMP
