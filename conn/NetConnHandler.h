#pragma once
// How a connection reports to its owner (the binding, or a test). Every report runs on the connection's
// task. Where a report hands over an object (command, packet, buffer), the handler owns it afterwards;
// the defaults free what they are given, so a handler overrides only the reports it wants.
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWResult.h"
#include "NW/NWSockAddr.h"

namespace RTMP {

class MCommand;
class PPacket;
class IRPCStub;
class NetConnCore;

// A request from the application: the name, the result (m_word, written by the connection), three
// argument words (m_callData[0..2]) and a string store (m_pool).
typedef IRPCStub NetConnRequest;

class NetConnHandler {
public:
    virtual ~NetConnHandler() = default;

    // Outgoing connections: called once per connect attempt with its socket status (0 connected). For a
    // failed attempt the answer decides: 0 (NetConnOut::CONNECT_RETRY) lets the connection try a
    // time-out, unreachable network or refusal again after its back-off, and when it cannot (cancelled,
    // closing, another status, retries used up) it closes itself, so OnClose follows; non-zero
    // (CONNECT_GIVE_UP) ends the tries and leaves the unconnected connection to the owner. An owner that
    // reports the failure onward answers non-zero. Not called once the connection is closing.
    virtual uint32_t OnConnectDone(uint32_t status, NetConnCore* conn) { return 1; }
    // The application rejected the connection.
    virtual void OnRejected(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t code) {}
    virtual void OnStarted(NetConnCore* conn) {}
    // A command for the application; the handler owns it.
    virtual void OnCommand(MCommand* command, NetConnCore* conn);
    // A copy of a command that has been written (notify flag 0x08).
    virtual void OnCommandSent(MCommand* copy, NetConnCore* conn);
    // Media or data for the application; the handler owns the packet.
    virtual void OnPacket(PPacket* packet, NetConnCore* conn);
    // A copy of an audio, video or data message that has been written (notify flags 0x01, 0x02, 0x04).
    virtual void OnDataSent(PPacket* copy, NetConnCore* conn);
    // value 0: the connection closed (reported once); otherwise the id of a stream that closed.
    virtual void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, NetConnCore* conn) {}
    // Last report: the connection is about to be deleted.
    virtual void OnShutdown(NetConnCore* conn) {}
    virtual void OnError(const NW::NWException& error, NetConnCore* conn) {}
    virtual void OnRequestDone(NetConnRequest* request, NetConnCore* conn) {}
    // A copy of received bytes (notify flag 0x10); the handler owns it.
    virtual void OnRawData(NW::NWBuffer* copy, NetConnCore* conn);
    virtual void OnRawDataSent(NW::NWBuffer* buffer, NetConnCore* conn) {}
    // 1 ping request answered, 2 the answer written, 3 pong received, 0 our ping request written.
    virtual void OnPing(uint32_t subType, NetConnCore* conn) {}
    // kind 0: a live stream's send queue dropped packets.
    virtual void OnBufferEvent(uint32_t kind, uint32_t streamId, NetConnCore* conn) {}
};

}  // namespace RTMP
