#pragma once
// How an RTSP ingest connection reports to its owner (the binding, or a test), and the request record
// the owner sends it. Every report runs on the connection's task; where a report hands over an object,
// the handler owns it afterwards, and the defaults free it.
#include <cstdint>
#include <string>

#include "NW/NWResult.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

class RTSPConn;

// A request from the application: "connect" (text = URL, object = options, caller = the value given
// back with OnConnectDone), "openNotify" (number = flags) or "stat" (value = the answer).
struct RTSPRequest {
    virtual ~RTSPRequest() = default;

    std::string name;
    std::string text;
    AMF::AMFVarPtr object;
    uint32_t number = 0;
    uintptr_t caller = 0;
    // Written by the connection.
    uint32_t result = 0;
    uint32_t publishId = 0;
    std::string streamName;
    AMF::AMFVarPtr value;
};

class RTSPConnHandler {
public:
    virtual ~RTSPConnHandler() = default;

    // The session was described and at least one subsession set up (true), or it failed (false);
    // result is 0, or why it failed (23: the server's name does not resolve, 12: refused, 2: no answer
    // in time, 25: the server's answer or a session that could not be set up).
    virtual void OnConnectDone(bool success, uintptr_t caller, RTSPConn* conn, uint32_t result) {}
    virtual void OnStarted(uint32_t value) {}
    // A packet went into the publisher (notify flag 0x200); the handler owns it.
    virtual void OnPacket(PPacket* packet, RTSPConn* conn) { delete packet; }
    // The session description (notify flag 0x100).
    virtual void OnSDP(const char* sdp, RTSPConn* conn) {}
    virtual void OnClose(uint32_t reason, uint32_t line, RTSPConn* conn) {}
    // Last report: the connection is about to be deleted.
    virtual void OnShutdown(RTSPConn* conn) {}
    // A failure of the RTSP side (place "RTSP Kernel").
    virtual void OnError(const NW::NWException& error, RTSPConn* conn) {}
    // A request finished (its result is in it); the handler owns it.
    virtual void OnRequestDone(RTSPRequest* request, RTSPConn* conn) { delete request; }
    virtual void OnRawData() {}
    virtual void OnRawDataSent() {}
    virtual void OnPing() {}
};

}  // namespace RTMP
