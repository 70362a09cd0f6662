/*
 * Turns each report a connection's task makes into one event record for the target wrap, with the
 * class's record type in bits 16 and up and, for pings and buffer events, a sub-kind in bits 8-15.
 * The connection's object comes from its user data. Media reports go through PostMedia or
 * PostReceivedBytes. When either of them returns true, a buffer event of kind kBufferDroppedForJS
 * follows for the stream concerned.
 */
#include "src/NetConnReports.h"

#include "conn/NetConnCore.h"
#include "rtmp/Command.h"
#include "src/ConnDeliveries.h"

namespace node {

const void* NetConnReports::ObjectOf(RTMP::NetConnCore* conn) {
    return conn ? reinterpret_cast<const void*>(conn->GetUserData()) : nullptr;
}

// A copy that cannot go out is deleted here: either the connection has no object yet, or posting
// returns non-zero.
void NetConnReports::OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) {
    const void* object = ObjectOf(conn);
    if (!object) {
        delete copy;
        return;
    }
    NW::NWEventRecord record(m_types.commandSent << 16, reinterpret_cast<uintptr_t>(object),
                             reinterpret_cast<uintptr_t>(copy), false, &FreeP2<RTMP::MCommand>);
    if (PostExchangeEvent(record, m_target) != 0)
        delete copy;
}

void NetConnReports::OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) {
    // The packet is handed to PostMedia, so its stream id is read first, for the buffer event that
    // tells of a drop.
    const uint32_t streamId = packet->header.streamId;
    if (PostMedia(m_target, m_types.packet, packet, ObjectOf(conn), conn->GetBacklog(), conn->LogId()))
        OnBufferEvent(kBufferDroppedForJS, streamId, conn);
}

void NetConnReports::OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) {
    const uint32_t streamId = copy->header.streamId;
    if (PostMedia(m_target, m_types.dataSent, copy, ObjectOf(conn), conn->GetBacklog(), conn->LogId()))
        OnBufferEvent(kBufferDroppedForJS, streamId, conn);
}

void NetConnReports::OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode,
                             RTMP::NetConnCore* conn) {
    // The words are a literal of the connection's, or null.
    PostCloseReport(m_target, m_types.close, ObjectOf(conn), {value, reason, line, userCode, conn->GetCloseText()});
}

void NetConnReports::OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(m_types.requestDone << 16, reinterpret_cast<uintptr_t>(request),
                             reinterpret_cast<uintptr_t>(ObjectOf(conn)), false, nullptr);
    PostExchangeEvent(record, m_target);
}

void NetConnReports::OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) {
    // Stream 0: the drop is of the connection's bytes, not of one stream's packets.
    if (PostReceivedBytes(m_target, m_types.rawData, copy, ObjectOf(conn), conn->GetBacklog(), conn->LogId()))
        OnBufferEvent(kBufferDroppedForJS, 0, conn);
}

void NetConnReports::OnRawDataSent(NW::NWBuffer*, RTMP::NetConnCore* conn) {
    // The buffer itself is not carried: the record's first word is 0.
    NW::NWEventRecord record(m_types.rawDataSent << 16, 0, reinterpret_cast<uintptr_t>(ObjectOf(conn)), false,
                             nullptr);
    PostExchangeEvent(record, m_target);
}

void NetConnReports::OnPing(uint32_t subType, RTMP::NetConnCore* conn) {
    // Only the low 8 bits of the sub-type are kept: record type 5 with sub-type 0x106 gives (5 <<
    // 16) + (0x06 << 8) = 0x50600.
    PostNotice(m_target, (m_types.ping << 16) + ((subType & 0xFF) << 8), reinterpret_cast<uintptr_t>(ObjectOf(conn)),
               0, conn->GetBacklog());
}

void NetConnReports::OnBufferEvent(uint32_t kind, uint32_t streamId, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record((m_types.bufferEvent << 16) + ((kind & 0xFF) << 8),
                             reinterpret_cast<uintptr_t>(ObjectOf(conn)), streamId, false, nullptr);
    PostExchangeEvent(record, m_target);
}

}  // namespace node
