#pragma once
// RTMPClient: one client connection of an RTMP server as JavaScript sees it. On the JavaScript thread.
#include <atomic>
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
    // Commands of one connection posted to the JavaScript thread and not yet delivered, and the memory
    // their values hold (MCommand::GetDecodedCost); past either the client sends faster than JavaScript
    // reads, and the connection is closed rather than queued. A lone command always passes: one the
    // decoder took is never too large by itself.
    static constexpr uint32_t kMaxCommandsInFlight = 256;
    static constexpr uint64_t kMaxCommandBytesInFlight = uint64_t(16) << 20;
    static constexpr const char* kTooManyCommands = "too many commands waiting";
    static constexpr const char* kCommandsTooLarge = "commands waiting hold too much memory";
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
    // Counted on the connection's worker, released on the JavaScript thread.
    std::atomic<uint32_t> m_commandsInFlight{0};
    std::atomic<uint64_t> m_commandBytesInFlight{0};
    // Set once the client passed a bound: it is closing, and what it still has queued is dropped.
    std::atomic<bool> m_overCommandBound{false};

private:
    static void Finalize(napi_env env, void* native, void* hint);
};

}  // namespace node
