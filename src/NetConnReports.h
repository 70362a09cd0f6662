#pragma once
// How the wraps of RTMP connections (RTMPServer for its clients, RTMPConnector for its NetConnections)
// turn the reports their connections share into bridge records: one record each, for the connection's
// object (its user data) and with what the report hands over, under the record types of the class.
// The reports run on the connections' tasks: never block here.
#include <cstdint>

#include "conn/NetConnHandler.h"
#include "src/Exchanger.h"

namespace node {

class NetConnReports : public RTMP::NetConnHandler {
public:
    // The record type of each report.
    struct Types {
        uint32_t commandSent;
        uint32_t packet;
        uint32_t dataSent;
        uint32_t close;
        uint32_t requestDone;
        uint32_t rawData;
        uint32_t rawDataSent;
        uint32_t ping;
        uint32_t bufferEvent;
    };

    // Records: command sent (object, copy); packet, data sent, raw data (what it hands over, object);
    // close (object, value, CloseReport); request done (request, object); raw data sent (0, object);
    // ping (object; the sub-type in bits 8-15 of the code); buffer event (object, stream id; the kind in
    // bits 8-15). Packets and the copies of packets sent are counted in the connection's backlog: past
    // its bounds a stream's packets are dropped up to its next keyframe, and a buffer event of kind
    // kBufferDroppedForJS tells of each drop.
    void OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) override;
    void OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) override;
    void OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) override;
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, RTMP::NetConnCore* conn) override;
    void OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) override;
    void OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) override;
    void OnRawDataSent(NW::NWBuffer* buffer, RTMP::NetConnCore* conn) override;
    void OnPing(uint32_t subType, RTMP::NetConnCore* conn) override;
    void OnBufferEvent(uint32_t kind, uint32_t streamId, RTMP::NetConnCore* conn) override;

protected:
    // target: the wrap the records go to (the class itself, which must outlive its connections).
    NetConnReports(IExchangeHandler* target, const Types& types) : m_target(target), m_types(types) {}
    // The connection's object, as the wrap stored it in the connection's user data; null before.
    static const void* ObjectOf(RTMP::NetConnCore* conn);

    IExchangeHandler* const m_target;
    const Types m_types;
};

}  // namespace node
