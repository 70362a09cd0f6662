#pragma once
// RTMPServer: the server front as JavaScript sees it, its registry of applications and clients, and the
// reports of its connections. Everything here but the handler reports runs on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWOptions.h"
#include "NW/NWSockAddr.h"
#include "rtmp/Command.h"
#include "conn/RTMPServer.h"
#include "src/FrontWrap.h"
#include "src/Module.h"
#include "src/NetConnReports.h"

namespace node {

class Application;
class RTMPClient;

class RTMPServerWrap : public FrontWrap, public RTMP::RTMPServerHandler, public NetConnReports {
public:
    RTMPServerWrap();
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPServer objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~RTMPServerWrap() override;

    // Stops and deletes the front when there is one (close, the environment's end, the destructor).
    void _StopFront() override;

    // IExchangeHandler
    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;
    // RTMPServerHandler
    void OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                     const NW::NWSockAddr& peer) override;
    // The reports of its connections that NetConnReports does not post.
    uint32_t OnConnectDone(uint32_t status, RTMP::NetConnCore*) override { return status; }
    void OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) override;
    void OnShutdown(RTMP::NetConnCore* conn) override;
    void OnError(const NW::NWException& error, RTMP::NetConnCore* conn) override;

    // Application registry.
    uint32_t RegisterApplication(Application* application);
    Application* FindApplication(const std::string& name);
    uint32_t AddClient(const std::string& appName, RTMPClient* client);
    void RemoveClient(const char* clientId);
    // An application or client collected before the server (at the host's exit, in any order): the
    // registry no longer names it.
    void ForgetApplication(Application* application);
    void ForgetClient(RTMPClient* client);
    uint32_t DispatchConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                             const NW::NWSockAddr* peer);

    RTMP::RTMPServer* m_server = nullptr;
    std::vector<Application*> m_applications;
    std::unordered_map<std::string, Application*> m_byName;
    std::unordered_map<std::string, RTMPClient*> m_byClientId;

private:
    static RTMPClient* _ClientOf(RTMP::NetConnCore* conn);

    // OnExchangeEvent's delivery of each record kind. A packet or raw data record is the one of data
    // sent when sent is true.
    void _OnNewClientEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnErrorEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnCommandEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnCmdSentEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnPacketEvent(Napi::Env env, NW::NWEventRecord& record, bool sent);
    void _OnCloseEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnShutdownEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnRequestDoneEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnRawDataEvent(Napi::Env env, NW::NWEventRecord& record, bool sent);
    void _OnPingEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnBufferEvent(Napi::Env env, NW::NWEventRecord& record);
};

}  // namespace node
