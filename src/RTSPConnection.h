#pragma once
// RTSPConnection: one RTSP ingest of an RTSPConnector as JavaScript sees it. On the JavaScript thread.
#include <cstdint>
#include <string>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "conn/RTSPConnector.h"
#include "src/ConnectorWrap.h"
#include "src/RTMPCall.h"

namespace node {

class RTSPConnection : public ConnObject {
    NW_FIXED_ALLOC(RTSPConnection, "RTSPConnection", 32)
public:
    enum : uint32_t { STATE_CONNECTED = 3 };

    static constexpr const char* kUseNewText = "Use the new operator to create new RTSPConnection objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~RTSPConnection() override;

    RTMP::RTSPConnector* Front() const { return static_cast<RTMP::RTSPConnector*>(_Front()); }
    bool Connected() const { return m_state == STATE_CONNECTED; }
    // result: 0, or why the connect failed (given to the callback as the error's code and reason).
    void OnConnectDone(Napi::Env env, bool success, uint32_t stubId, uint32_t result);
    void OnSDP(Napi::Env env, const char* text);
    // The RTSP side's words about a failure: told with the outcome they explain (the connect's callback
    // as the error's detail, or "close"), never on their own.
    void OnSourceError(const char* text);
    void OnClose(Napi::Env env, uint32_t reason, uint32_t line);
    uint32_t OnRequestDone(Napi::Env env, RTMP::RTSPRequest* request);
    void Shutdown(Napi::Env env) override;

    StubTable m_stubs;
    // What a started ingest answered, until its connect completes.
    uint32_t m_pendingPublishId = 0;
    std::string m_pendingStreamName;
    // The RTSP side's last failure in words (logins masked), until an outcome tells it.
    std::string m_sourceError;
    // The reason the connection ended with (0 until it ends), for a connect still waiting then.
    uint32_t m_closeReason = 0;
};

}  // namespace node
