#pragma once
// What the connector side of the binding shares: RTMPConnector and RTSPConnector share one base (the
// front, the state, the connection table and list, enumConnections, close and the closing routine), and
// NetConnection and RTSPConnection share one base (self handle, id, owner, state). Everything here but
// the handler reports runs on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "conn/RTMPConnector.h"
#include "src/Exchanger.h"
#include "src/FrontWrap.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/RTMPCall.h"

namespace node {

// Shared by the connection classes of both connectors.
// A block holding where-text and message-text, each followed by a zero byte; null without memory.
char* CopyErrorTexts(const NW::NWException& error);
// Calls the stub's callback, when it has one, with receiver and args.
void CallWith(Napi::Env env, RPCStub* stub, Napi::Object receiver, const std::vector<napi_value>& args);
Napi::Value ErrorValue(Napi::Env env, const char* text);
Napi::Value NameError(Napi::Env env, ErrorName name);
// Calls callback(Error(text)) directly (for request methods that answer synchronously).
void CallbackError(Napi::Env env, const Napi::Value& callback, Napi::Object receiver, Napi::Value error);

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
    napi_ref m_self = nullptr;       // strong from AddConnection until the connection's shutdown
    bool m_held = false;             // m_self is strong
    napi_ref m_connectorRef = nullptr;  // keeps the connector alive while this object is
    ConnectorWrap* m_connector = nullptr;
    char m_id[33] = {};
    uint32_t m_state = 1;

protected:
    void _Wrap(const Napi::CallbackInfo& info, ClassId id, napi_finalize finalize);
    void _DropSelf();
};

// What RTMPConnectorWrap and RTSPConnectorWrap share.
class ConnectorWrap : public FrontWrap {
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
    // Shared start checks; true when the caller is to start its front.
    static bool StartChecks(const Napi::CallbackInfo& info, ConnectorWrap* self, Napi::Function* callback);
    // Runs the start callback: null on success, the error with code otherwise.
    void StartDone(Napi::Env env, Napi::Function callback, Napi::Value receiver, uint32_t code);

    RTMP::ConnectorFront* m_front = nullptr;
    std::unordered_map<std::string, ConnObject*> m_byId;
    std::vector<ConnObject*> m_list;
};

}  // namespace node
