#pragma once
// NetConnection: one outgoing RTMP connection of an RTMPConnector as JavaScript sees it. On the
// JavaScript thread.
#include <cstdint>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "conn/NetConnHandler.h"
#include "conn/RTMPConnector.h"
#include "src/ConnectorWrap.h"
#include "src/RTMPCall.h"

namespace node {

class NetConnection : public ConnObject {
    NW_FIXED_ALLOC(NetConnection, "NetConnection", 32)
public:
    // After a connect was requested: the transport is up and the answer to "connect" awaited; connected.
    enum : uint32_t { STATE_TRANSPORT_UP = 3, STATE_CONNECTED = 4 };

    static constexpr const char* kUseNewText = "Use the new operator to create new NetConnection objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~NetConnection() override;

    RTMP::RTMPConnector* Front() const { return static_cast<RTMP::RTMPConnector*>(_Front()); }
    bool Connected() const { return m_state == STATE_CONNECTED; }
    void OnConnectDone(Napi::Env env, uint32_t result);
    uint32_t OnCommand(Napi::Env env, RTMP::MCommand* command);
    void OnCmdSent(Napi::Env env, RTMP::MCommand* command);
    // why: the close in words where the code's text is too general (a command bound), or null.
    void OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode,
                 const char* why = nullptr);
    uint32_t OnRequestDone(Napi::Env env, RTMP::NetConnRequest* request);
    void Shutdown(Napi::Env env) override;

    StubTable m_remoteStubs;
    StubTable m_localStubs;
    uint8_t m_objectEncoding = 3;
};

}  // namespace node
