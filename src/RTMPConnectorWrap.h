#pragma once
// RTMPConnector: the front of outgoing RTMP connections as JavaScript sees it, and the reports of its
// connections. Everything here but the handler reports runs on the JavaScript thread.
#include <cstdint>

#include <napi.h>

#include "conn/NetConnHandler.h"
#include "conn/RTMPConnector.h"
#include "src/ConnectorWrap.h"

namespace node {

class RTMPConnectorWrap : public ConnectorWrap, public RTMP::NetConnHandler {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPConnector objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    // The front reports to this wrap until it stops: it stops while the wrap is whole.
    ~RTMPConnectorWrap() override { _StopFront(); }
    RTMP::RTMPConnector* Front() const { return static_cast<RTMP::RTMPConnector*>(m_front); }

    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;

    uint32_t OnConnectDone(uint32_t status, RTMP::NetConnCore* conn) override;
    void OnRejected(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t code) override;
    void OnStarted(RTMP::NetConnCore* conn) override;
    void OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) override;
    void OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) override;
    void OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) override;
    void OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) override;
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, RTMP::NetConnCore* conn) override;
    void OnShutdown(RTMP::NetConnCore* conn) override;
    void OnError(const NW::NWException& error, RTMP::NetConnCore* conn) override;
    void OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) override;
    void OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) override;
    void OnRawDataSent(NW::NWBuffer* buffer, RTMP::NetConnCore* conn) override;
    void OnPing(uint32_t subType, RTMP::NetConnCore* conn) override;
    void OnBufferEvent(uint32_t, uint32_t, RTMP::NetConnCore*) override {}

protected:
    uint32_t _StartFront(Napi::Env env, const Napi::Value& options) override;
    Napi::Value _CreateConnection(Napi::Env env, const Napi::Object& self) override;
};

}  // namespace node
