#pragma once
// The server side of the binding: the shared runtime (Master), RTMPServer, Application, RTMPClient and
// RTMPCall with the call stubs. Everything here but the handler reports runs on the JavaScript thread.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "NW/NWRuntime.h"
#include "NW/NWSockAddr.h"
#include "rtmp/Command.h"
#include "conn/NetConnHandler.h"
#include "conn/RTMPServer.h"
#include "src/Exchanger.h"
#include "src/Module.h"

class RTMPOptions;

namespace RTMP {
class RTMPConnector;
class RTSPConnector;
}  // namespace RTMP

namespace node {

class RTMPServerWrap;
class RTMPClient;
class Application;

// The process-wide runtime every RTMP server of the process runs on; started by the first server start.
class Master : public NW::NWRuntime {
public:
    uint32_t Init(RTMPOptions* options);
    RTMP::RTMPServer* CreateServer();
    // Deletes the server when its initialisation fails (the caller forgets it then).
    uint32_t StartServer(RTMP::RTMPServer* server, RTMPOptions* options);
    // Connectors run runtimes of their own: made and started here, null on failure (logged).
    RTMP::RTMPConnector* CreateConnector(NW::NWOptions* store);
    RTMP::RTSPConnector* CreateRTSPConnector(NW::NWOptions* store);
    bool IsStarted() const { return m_started != 0; }
    static Master& Instance();

private:
    uint32_t m_started = 0;
};

// The native object of value when it is an instance of the class id (checked by its type tag), or null.
void TagInstance(napi_env env, napi_value object, ClassId id);
void* TaggedNative(const Napi::Value& value, ClassId id);
template <class T>
T* Tagged(const Napi::Value& value, ClassId id) {
    return static_cast<T*>(TaggedNative(value, id));
}

// A request or call waiting for its answer, with the JavaScript callback that gets it.
class RPCStub : public RTMP::IRPCStub {
    NW_FIXED_ALLOC(RPCStub, "JSRPCStub", 32)
public:
    RPCStub() = default;
    ~RPCStub() override;
    // 0; 63 for a name too long for the stub.
    uint32_t Init(napi_env env, const char* name, napi_value callback);
    napi_value GetCallback(napi_env env) const;
    uint32_t Id() const { return m_stubId; }

private:
    napi_env m_env = nullptr;
    napi_ref m_callback = nullptr;
};

// Stubs by id; ids of one table start at 1 and grow by one.
class StubTable {
public:
    ~StubTable() { Clear(); }
    RPCStub* NewStub();
    RPCStub* FindStub(uint32_t id);
    void ReleaseStub(uint32_t id);
    RPCStub* TakeStub(uint32_t id);
    // Ids start at 1 again: a renewed connect is answered as transaction 1.
    void Clear();
    // Moves every stub out (ids start again at 1).
    void TakeAll(std::vector<RPCStub*>* out);
    std::size_t Size() const { return m_stubs.size(); }

private:
    uint32_t m_nextId = 1;
    std::unordered_map<uint32_t, RPCStub*> m_stubs;
};

class RTMPCall {
    NW_FIXED_ALLOC(RTMPCall, "RTMPCall", 32)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPCall objects.";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    RTMP::MCommand* Take() {
        RTMP::MCommand* command = m_command;
        m_command = nullptr;
        return command;
    }
    RTMP::MCommand* Command() const { return m_command; }

    RTMP::MCommand* m_command = nullptr;
    napi_ref m_owner = nullptr;
    uint8_t m_ownerIsServer = 0;
    uint8_t m_echoed = 0;

    ~RTMPCall();

private:
    static Napi::Value Echo(const Napi::CallbackInfo& call);
    static void Finalize(napi_env env, void* native, void* hint);
};

// The JavaScript object of a command (takes the command); an empty object after an "error" emitted on
// owner for a malformed one.
Napi::Object MakeCallObject(Napi::Env env, RTMP::MCommand* command, Napi::Object owner, bool ownerIsServer);
// A command from a JavaScript description {name, callback, channelId, streamId, args}, or null.
RTMP::MCommand* BuildCommand(const Napi::Value& description, StubTable* remoteStubs, uint8_t encoding);
// Calls fn of target with args when it is a function; the JavaScript exception is thrown on.
void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args);
// target.emit(name, Error(text)) when target has emit.
void EmitError(Napi::Env env, Napi::Object target, const char* text);

class RTMPClient : public NW::NWNodeList::Node {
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
    void OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode);
    void OnBufferEvent(Napi::Env env, uint32_t kind, uint32_t streamId);
    uint32_t OnRequestDone(Napi::Env env, RTMP::IRPCStub* request);
    void Deliver(Napi::Env env, const std::vector<napi_value>& args);
    void EmitError(Napi::Env env, const char* text);
    void Shutdown();

    Napi::Object Self(Napi::Env env) const;
    RTMP::RTMPServer* Front() const;

    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;     // strong while the client is in its registry
    char m_clientId[33] = {};
    std::string m_appName;
    RTMPServerWrap* m_server = nullptr;
    Application* m_application = nullptr;
    uint32_t m_connected = 1;
    StubTable m_remoteStubs;
    StubTable m_localStubs;
    uint8_t m_objectEncoding = 3;

private:
    static void Finalize(napi_env env, void* native, void* hint);
};

class Application : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(Application, "Application", 8)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new Application objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~Application() override;
    uint32_t OnConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local, const NW::NWSockAddr* peer);
    void RemoveClient(RTMPClient* client);
    Napi::Object Self(Napi::Env env) const;

    napi_ref m_self = nullptr;
    RTMPServerWrap* m_registry = nullptr;
    std::string m_name;
    std::vector<RTMPClient*> m_clients;
};

class RTMPServerWrap : public IExchangeHandler, public RTMP::RTMPServerHandler, public RTMP::NetConnHandler {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPServer objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~RTMPServerWrap() override;

    // IExchangeHandler
    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;
    // RTMPServerHandler
    void OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                     const NW::NWSockAddr& peer) override;
    // NetConnHandler
    uint32_t OnConnectDone(uint32_t status, RTMP::NetConnCore*) override { return status; }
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
    void OnBufferEvent(uint32_t kind, uint32_t streamId, RTMP::NetConnCore* conn) override;

    // Application registry.
    uint32_t RegisterApplication(Application* application);
    Application* FindApplication(const std::string& name);
    uint32_t AddClient(const std::string& appName, RTMPClient* client);
    void RemoveClient(const char* clientId);
    uint32_t DispatchConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                             const NW::NWSockAddr* peer);

    Napi::Object Self(Napi::Env env) const;

    RTMP::RTMPServer* m_server = nullptr;
    uint32_t m_state = 0;  // 0 created, 1 running, 2 closed, 3 error
    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;
    napi_ref m_options = nullptr;
    std::vector<Application*> m_applications;
    std::unordered_map<std::string, Application*> m_byName;
    std::unordered_map<std::string, RTMPClient*> m_byClientId;
    bool m_holding = false;

private:
    uint32_t _Post(uint32_t code, uintptr_t p1, uintptr_t p2, void* payload = nullptr);
    static RTMPClient* _ClientOf(RTMP::NetConnCore* conn);
};

}  // namespace node
