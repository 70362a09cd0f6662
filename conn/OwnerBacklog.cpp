#include "conn/OwnerBacklog.h"

#include <new>

#include "NW/NWBuffer.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

OwnerBacklog::Totals& OwnerBacklog::ProcessTotals() {
    static Totals* totals = new Totals;  // never destroyed: connections may release while the process ends
    return *totals;
}

OwnerBacklog::Totals* OwnerBacklog::Totals::Create() { return new (std::nothrow) Totals; }

void OwnerBacklog::Totals::Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

OwnerBacklog::OwnerBacklog() : m_totals(&ProcessTotals()), m_limits() {}

OwnerBacklog::OwnerBacklog(Totals& totals, const Limits& limits)
    : m_totals(&totals), m_counted(true), m_limits(limits) {}

OwnerBacklog::~OwnerBacklog() {
    if (m_totalsHeld)
        m_totals->Release();
}

bool OwnerBacklog::CountInto(Totals* totals) {
    if (!totals || m_counted)
        return m_totals == totals;
    m_counted = true;
    totals->AddRef();
    m_totals = totals;
    m_totalsHeld = true;
    return true;
}

void OwnerBacklog::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

namespace {

// A connection's share of a bound that holders share (its own count included): what it may hold however
// much the others hold.
uint64_t FairShare(uint64_t bound, const std::atomic<int64_t>& holders, bool holding) {
    const int64_t others = holders.load() - (holding ? 1 : 0);
    return bound / uint64_t(1 + (others > 0 ? others : 0));
}

}  // namespace

OwnerBacklog::CommandVerdict OwnerBacklog::AdmitCommand(uint64_t cost) {
    // Only this connection's task adds, so what it reads here can only shrink before it adds.
    const uint32_t count = m_commands.load();
    const uint64_t held = m_commandBytes.load();
    // A lone command always passes this connection's bounds: one the decoder took is never too large by
    // itself.
    if (count >= m_limits.maxCommands)
        return TOO_MANY_COMMANDS;
    if (held > 0 && held + cost > m_limits.maxCommandBytes)
        return COMMANDS_TOO_LARGE;
    // Past every connection's bound, a connection within its share of it still passes: others' floods do
    // not close it.
    const bool withinTotal = m_totals->commandBytes.load() + cost <= m_limits.maxCommandBytesTotal;
    if (!withinTotal && !(held == 0 && cost <= m_limits.smallCommandBytes) &&
        held + cost > FairShare(m_limits.maxCommandBytesTotal, m_totals->commandHolders, held > 0))
        return ALL_COMMANDS_TOO_LARGE;
    m_counted = true;
    m_commands.fetch_add(1);
    if (m_commandBytes.fetch_add(cost) == 0 && cost > 0)
        m_totals->commandHolders.fetch_add(1);
    m_totals->commandBytes.fetch_add(cost);
    return COMMAND_ADMITTED;
}

bool OwnerBacklog::ReleaseCommand(uint64_t cost) {
    m_commands.fetch_sub(1);
    if (cost > 0 && m_commandBytes.fetch_sub(cost) == cost)
        m_totals->commandHolders.fetch_sub(1);
    const uint64_t done = m_totals->commandBytesDone.fetch_add(cost, std::memory_order_relaxed) + cost;
    if (m_totals->commandBytes.fetch_sub(cost) != cost || done < m_limits.trimAfterCommandBytes)
        return false;
    m_totals->commandBytesDone.store(0, std::memory_order_relaxed);
    return true;
}

namespace {

// What a buffer's bytes hold: its whole blocks.
uint64_t HeldBytes(const NW::NWBuffer& buffer) {
    const uint64_t blocks = uint64_t(buffer.GetBlockCount()) * NW::NWBuffer::GetBlockSize();
    const uint64_t size = buffer.GetSize();
    return blocks > size ? blocks : size;
}

}  // namespace

uint64_t OwnerBacklog::MediaCost(const PPacket& packet) { return sizeof(PPacket) + HeldBytes(packet.payload); }

uint64_t OwnerBacklog::BytesCost(const NW::NWBuffer& copy) { return sizeof(NW::NWBuffer) + HeldBytes(copy); }

OwnerBacklog::StreamGate& OwnerBacklog::_Gate(uint32_t streamId) {
    for (StreamGate& gate : m_gates)
        if (gate.streamId == streamId)
            return gate;
    // Streams come and go on a long connection: those not dropping have nothing worth keeping.
    if (m_gates.size() >= kKeptGates)
        std::erase_if(m_gates, [](const StreamGate& gate) { return !gate.dropping; });
    m_gates.push_back({streamId, false, false, 0});
    return m_gates.back();
}

OwnerBacklog::MediaVerdict OwnerBacklog::AdmitMedia(uint32_t streamId, const PPacket& packet, uint64_t cost) {
    StreamGate& gate = _Gate(streamId);
    bool keyframe = false;
    if ((packet.header.typeId & 0xFF) == MSG_VIDEO) {
        gate.sawVideo = true;
        uint8_t head = 0;
        // Frame type 1 in the high half of the first byte: a keyframe (or a sequence header). An extended
        // header (FourCC codecs) keeps its top bit for itself and the frame type in the three below.
        if (packet.payload.Peek(&head, 1) == 1)
            keyframe = ((head & 0x80) ? (head >> 4) & 7 : head >> 4) == 1;
    }
    // A stream with video resumes where a player can decode from; one without, with any packet.
    return _Admit(gate, !gate.sawVideo || keyframe, cost);
}

OwnerBacklog::MediaVerdict OwnerBacklog::AdmitReceivedBytes(uint64_t cost) {
    return _Admit(m_receivedGate, true, cost);
}

OwnerBacklog::MediaVerdict OwnerBacklog::AdmitNotice(uint64_t cost) { return _Admit(m_noticeGate, true, cost); }

OwnerBacklog::MediaVerdict OwnerBacklog::_Admit(StreamGate& gate, bool resumable, uint64_t cost) {
    // Only this connection's task adds, so what it reads here can only shrink before it adds.
    const uint64_t held = m_mediaBytes.load();
    const uint64_t total = m_totals->mediaBytes.load();
    const uint64_t share = FairShare(m_limits.maxMediaBytesTotal, m_totals->mediaHolders, held > 0);
    if (gate.dropping) {
        // Half of each bound left (or of its share of all), so that the next drop does not follow at once;
        // a connection with nothing waiting always has room.
        const bool room = held == 0 || (held + cost <= m_limits.maxMediaBytes / 2 &&
                                        (total + cost <= m_limits.maxMediaBytesTotal / 2 || held + cost <= share / 2));
        if (!room || !resumable) {
            m_droppedPackets.fetch_add(1, std::memory_order_relaxed);
            return {false, 0};
        }
        gate.dropping = false;
    }
    // A lone packet passes, however large: a connection with nothing waiting is never cut off. Past every
    // connection's bound, one within its share of it still passes.
    const bool admitted = held == 0 || (held + cost <= m_limits.maxMediaBytes &&
                                        (total + cost <= m_limits.maxMediaBytesTotal || held + cost <= share));
    if (!admitted) {
        m_droppedPackets.fetch_add(1, std::memory_order_relaxed);
        gate.dropping = true;
        return {false, ++gate.dropStarts};
    }
    m_counted = true;
    if (m_mediaBytes.fetch_add(cost) == 0 && cost > 0)
        m_totals->mediaHolders.fetch_add(1);
    m_totals->mediaBytes.fetch_add(cost);
    return {true, 0};
}

void OwnerBacklog::ReleaseMedia(uint64_t cost) {
    if (cost > 0 && m_mediaBytes.fetch_sub(cost) == cost)
        m_totals->mediaHolders.fetch_sub(1);
    m_totals->mediaBytes.fetch_sub(cost);
}

}  // namespace RTMP
