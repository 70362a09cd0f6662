#pragma once
// RTMPClient: one client connection of an RTMP server as JavaScript sees it. On the JavaScript thread.
#include <cstdint>
#include <string>
#include <vector>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "conn/RTMPServer.h"
#include "src/ConnDeliveries.h"
#include "src/Module.h"
#include "src/RTMPCall.h"

namespace node {

class Application;
class RTMPServerWrap;

class RTMPClient : public NW::NWNodeList::Node, public ConnectionObject {
    NW_FIXED_ALLOC(RTMPClient, "RTMPClient", 32)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPClient objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~RTMPClient() override;

    uint32_t Accept(Napi::Env env, RTMPCall* call, bool yes);
    uint32_t OnCommand(Napi::Env env, RTMP::MCommand* command);
    void OnCmdSent(Napi::Env env, RTMP::MCommand* command);
    void OnPacket(Napi::Env env, RTMP::PPacket* packet);
    void OnDataSent(Napi::Env env, RTMP::PPacket* packet);
    // why: the close in words where the code's text is too general, or null.
    void OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode,
                 const char* why = nullptr);
    void OnBufferEvent(Napi::Env env, uint32_t kind, uint32_t streamId);
    uint32_t OnRequestDone(Napi::Env env, RTMP::IRPCStub* request);
    // The connection has gone: the client leaves its application and server, and every request and call
    // still waiting is answered ECLOSED.
    void Shutdown(Napi::Env env);

    RTMP::RTMPServer* Front() const;
    bool Connected() const { return m_connected; }

    // Its object is strong while the client is in its server's registry.
    std::string m_appName;
    RTMPServerWrap* m_server = nullptr;
    Application* m_application = nullptr;
    bool m_connected = true;  // until its connection's close
    StubTable m_remoteStubs;
    StubTable m_localStubs;
    uint8_t m_objectEncoding = 3;

private:
    static void Finalize(napi_env env, void* native, void* hint);
};

}  // namespace node
