#pragma once
// RTSPConnector: the front of RTSP ingests as JavaScript sees it, and the reports of its connections.
// Everything here but the handler reports runs on the JavaScript thread.
#include <cstdint>

#include <napi.h>

#include "conn/RTSPConnHandler.h"
#include "conn/RTSPConnector.h"
#include "src/ConnectorWrap.h"

namespace node {

class RTSPConnectorWrap : public ConnectorWrap, public RTMP::RTSPConnHandler {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTSPConnector objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    // The front reports to this wrap until it stops: it stops while the wrap is whole.
    ~RTSPConnectorWrap() override { _StopFront(); }
    RTMP::RTSPConnector* Front() const { return static_cast<RTMP::RTSPConnector*>(m_front); }

    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;

    void OnConnectDone(bool success, uintptr_t caller, RTMP::RTSPConn* conn, uint32_t result) override;
    void OnStarted(uint32_t value) override;
    void OnPacket(RTMP::PPacket* packet, RTMP::RTSPConn* conn) override;
    void OnSDP(const char* sdp, RTMP::RTSPConn* conn) override;
    void OnClose(uint32_t reason, uint32_t line, RTMP::RTSPConn* conn) override;
    void OnShutdown(RTMP::RTSPConn* conn) override;
    void OnError(const NW::NWException& error, RTMP::RTSPConn* conn) override;
    void OnRequestDone(RTMP::RTSPRequest* request, RTMP::RTSPConn* conn) override;

protected:
    std::unique_ptr<NW::NWOptions> _ReadOptions(Napi::Env env, const Napi::Value& options) override;
    uint32_t _StartFront(const Napi::Value& options, std::unique_ptr<NW::NWOptions> read) override;
    Napi::Value _CreateConnection(Napi::Env env, const Napi::Object& self) override;
};

}  // namespace node
