#pragma once
// RTMPConnector: the front of outgoing RTMP connections as JavaScript sees it, and the reports of its
// connections. Everything here but the handler reports runs on the JavaScript thread.
#include <cstdint>

#include <napi.h>

#include "conn/RTMPConnector.h"
#include "src/ConnectorWrap.h"
#include "src/NetConnReports.h"

namespace node {

class RTMPConnectorWrap : public ConnectorWrap, public NetConnReports {
public:
    RTMPConnectorWrap();

    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPConnector objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    // The front reports to this wrap until it stops: it stops while the wrap is whole.
    ~RTMPConnectorWrap() override { _StopFront(); }
    RTMP::RTMPConnector* Front() const { return static_cast<RTMP::RTMPConnector*>(m_front); }

    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;

    // The reports of its connections that NetConnReports does not post.
    uint32_t OnConnectDone(uint32_t status, RTMP::NetConnCore* conn) override;
    void OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) override;
    void OnShutdown(RTMP::NetConnCore* conn) override;
    void OnError(const NW::NWException& error, RTMP::NetConnCore* conn) override;

protected:
    std::unique_ptr<NW::NWOptions> _ReadOptions(Napi::Env env, const Napi::Value& options) override;
    uint32_t _StartFront(const Napi::Value& options, std::unique_ptr<NW::NWOptions> read) override;
    Napi::Value _CreateConnection(Napi::Env env, const Napi::Object& self) override;

private:
    // OnExchangeEvent's delivery of each record kind that ConnectorWrap does not deliver.
    void _OnConnectDoneEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnCommandEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnCmdSentEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnBufferEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnCloseEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnRequestDoneEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnRawDataEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnRawSentEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnPingEvent(Napi::Env env, NW::NWEventRecord& record);
};

}  // namespace node
