#pragma once
// The connector side of the binding: RTMPConnector with its NetConnection objects (outgoing RTMP) and
// RTSPConnector with its RTSPConnection objects (RTSP ingest). Both connector wraps share one base
// (the front, the state, the connection table and list, enumConnections, close and the closing routine)
// and both connection classes share one base (self handle, id, owner, state). Everything here but the
// handler reports runs on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "NW/NWOptions.h"
#include "conn/NetConnHandler.h"
#include "conn/RTMPConnector.h"
#include "conn/RTSPConnHandler.h"
#include "conn/RTSPConnector.h"
#include "src/Exchanger.h"
#include "src/Module.h"
#include "src/ServerBinding.h"

namespace node {

class ConnectorWrap;

// What NetConnection and RTSPConnection share.
class ConnObject {
public:
    virtual ~ConnObject();

    Napi::Object Self(Napi::Env env) const;
    void Deliver(Napi::Env env, const std::vector<napi_value>& args);
    void EmitError(Napi::Env env, const char* text);
    // The connection left its connector: every callback still waiting gets Error "ECLOSED", then the
    // object forgets its stubs and its strong self handle.
    virtual void Shutdown(Napi::Env env) = 0;

    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;       // strong until the connection's shutdown
    napi_ref m_connectorRef = nullptr;  // keeps the connector alive while this object is
    ConnectorWrap* m_connector = nullptr;
    char m_id[33] = {};
    uint32_t m_state = 1;

protected:
    void _Wrap(const Napi::CallbackInfo& info, ClassId id, napi_finalize finalize);
    void _DropSelf();
};

// What RTMPConnectorWrap and RTSPConnectorWrap share.
class ConnectorWrap : public IExchangeHandler {
public:
    ~ConnectorWrap() override;

    static Napi::Value EnumConnections(const Napi::CallbackInfo& info);
    static Napi::Value Close(const Napi::CallbackInfo& info);
    static ConnectorWrap* From(const Napi::CallbackInfo& info);

    // Stops and deletes the front, state closed, emit("close"); nothing on a second call.
    void CloseRoutine(Napi::Env env);
    void AddConnection(ConnObject* object);
    // The shutdown of one connection: its stubs, its place in the list and table, its self handle.
    void RemoveConnection(Napi::Env env, ConnObject* object);
    Napi::Object Self(Napi::Env env) const;
    // Shared start checks; true when the caller is to start its front.
    static bool StartChecks(const Napi::CallbackInfo& info, ConnectorWrap* self, Napi::Function* callback);
    // Runs the start callback: null on success, the error with code otherwise.
    void StartDone(Napi::Env env, Napi::Function callback, Napi::Value receiver, uint32_t code);

    RTMP::ConnectorFront* m_front = nullptr;
    uint32_t m_state = 0;  // 0 created, 1 running, 2 closed, 3 error
    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;
    napi_ref m_options = nullptr;
    std::unordered_map<std::string, ConnObject*> m_byId;
    std::vector<ConnObject*> m_list;
    bool m_holding = false;

protected:
    static constexpr uint32_t kEvRelease = 0xFE;
    void _Wrap(const Napi::CallbackInfo& info, ClassId id);
    // The front is gone; subclasses drop what belonged to it.
    virtual void _FrontDeleted() {}
    // The wrap's own records; true when handled.
    bool _OnOwnEvent(NW::NWEventRecord& record);
    static void Finalize(napi_env env, void* native, void* hint);
};

class NetConnection : public ConnObject {
    NW_FIXED_ALLOC(NetConnection, "NetConnection", 32)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new NetConnection objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~NetConnection() override;

    RTMP::RTMPConnector* Front() const;
    void OnConnectDone(Napi::Env env, uint32_t result);
    uint32_t OnCommand(Napi::Env env, RTMP::MCommand* command);
    void OnCmdSent(Napi::Env env, RTMP::MCommand* command);
    void OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode);
    uint32_t OnRequestDone(Napi::Env env, RTMP::NetConnRequest* request);
    void Shutdown(Napi::Env env) override;

    StubTable m_remoteStubs;
    StubTable m_localStubs;
    uint8_t m_objectEncoding = 3;

private:
    static void Finalize(napi_env env, void* native, void* hint);
};

class RTSPConnection : public ConnObject {
    NW_FIXED_ALLOC(RTSPConnection, "RTSPConnection", 32)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTSPConnection objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~RTSPConnection() override;

    RTMP::RTSPConnector* Front() const;
    void OnConnectDone(Napi::Env env, bool success, uint32_t stubId);
    void OnSDP(Napi::Env env, const char* text);
    void OnClose(Napi::Env env, uint32_t reason, uint32_t line);
    uint32_t OnRequestDone(Napi::Env env, RTMP::RTSPRequest* request);
    void Shutdown(Napi::Env env) override;

    StubTable m_stubs;
    // What a started ingest answered, until its connect completes.
    uint32_t m_pendingPublishId = 0;
    std::string m_pendingStreamName;

private:
    static void Finalize(napi_env env, void* native, void* hint);
};

class RTMPConnectorWrap : public ConnectorWrap, public RTMP::NetConnHandler {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPConnector objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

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
};

class RTSPConnectorWrap : public ConnectorWrap, public RTMP::RTSPConnHandler {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTSPConnector objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    // The front reads the store until it stops: it goes first.
    ~RTSPConnectorWrap() override;
    RTMP::RTSPConnector* Front() const { return static_cast<RTMP::RTSPConnector*>(m_front); }

    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;

    void OnConnectDone(bool success, uintptr_t caller, RTMP::RTSPConn* conn) override;
    void OnStarted(uint32_t value) override;
    void OnPacket(RTMP::PPacket* packet, RTMP::RTSPConn* conn) override;
    void OnSDP(const char* sdp, RTMP::RTSPConn* conn) override;
    void OnClose(uint32_t reason, uint32_t line, RTMP::RTSPConn* conn) override;
    void OnShutdown(RTMP::RTSPConn* conn) override;
    void OnError(const NW::NWException& error, RTMP::RTSPConn* conn) override;
    void OnRequestDone(RTMP::RTSPRequest* request, RTMP::RTSPConn* conn) override;

    // The option store the front reads; lives as long as the front.
    std::unique_ptr<NW::NWOptions> m_store;

protected:
    void _FrontDeleted() override { m_store.reset(); }
};

}  // namespace node
