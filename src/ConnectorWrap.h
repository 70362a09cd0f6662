#pragma once
// What the connector side of the binding shares: RTMPConnector and RTSPConnector share one base (their
// methods, the front, the connection table and list, the closing routine and the reports every
// connection makes), and NetConnection and RTSPConnection share one base (owner, state, connect and
// request stubs). Everything here but the posting of reports runs on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "conn/RTMPConnector.h"
#include "src/ConnDeliveries.h"
#include "src/Exchanger.h"
#include "src/FrontWrap.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/RTMPCall.h"

namespace node {

// Shared by the connection classes of both connectors.
// A block of handler's bridge holding where-text and message-text, each followed by a zero byte; null
// without memory.
char* CopyErrorTexts(IExchangeHandler* handler, const NW::NWException& error);
// Calls the stub's callback, when it has one, with receiver and args.
void CallWith(Napi::Env env, RPCStub* stub, Napi::Object receiver, const std::vector<napi_value>& args);
Napi::Value ErrorValue(Napi::Env env, const char* text);
Napi::Value NameError(Napi::Env env, ErrorName name);
// Calls callback(Error(text)) directly (for request methods that answer synchronously).
void CallbackError(Napi::Env env, const Napi::Value& callback, Napi::Object receiver, Napi::Value error);
// Error "Failed to call '<name>'[error code : <result>]": a request the connection answered with result.
Napi::Value CallFailed(Napi::Env env, const char* name, uint32_t result);

class ConnectorWrap;

// What NetConnection and RTSPConnection share. Each derives from it alone, so a pointer to either is a
// pointer to this part (the connector's records carry either).
class ConnObject : public ConnectionObject {
public:
    // A class adds its own states from STATE_CONNECT_REQUESTED + 1 on, up to its connected state.
    enum : uint32_t { STATE_CLOSED = 0, STATE_IDLE = 1, STATE_CONNECT_REQUESTED = 2 };

    virtual ~ConnObject();

    // The connection left its connector: every callback still waiting gets Error "ECLOSED", then the
    // object forgets its stubs and its strong self handle.
    virtual void Shutdown(Napi::Env env) = 0;

    // The finalizer of class T.
    template <class T>
    static void Finalize(napi_env env, void* native, void*) {
        auto* self = static_cast<T*>(native);
        self->_DeleteSelf(env);
        delete self;
    }

    // Its connector, kept alive by this object's (ModuleEnv::Keep) as long as it lives.
    ConnectorWrap* m_connector = nullptr;
    uint32_t m_state = STATE_IDLE;
    // The application closed it: a connect still waiting is answered ECLOSED, whatever the far end did.
    bool m_closeRequested = false;

    // __connect__ in a state other than idle: true, with the state's error name in why (ECLOSED,
    // ECONNECTING, ECONNECTED, ESTATE), for the callback to hear.
    bool RefusesConnect(uint32_t connectedState, ErrorName* why) const;
    // The stub of a connect answering callback, from table; null, with why, when there is none (ENOMEM)
    // or it cannot be made (EINITSTUB).
    static RPCStub* NewConnectStub(Napi::Env env, StubTable& table, const Napi::Value& callback, ErrorName* why);
    // What a request to a connection that is not connected hears: ECLOSED once it has ended or can no
    // longer connect (its connector has closed, or it has none), ENOTCONNECTED before.
    ErrorName NotConnected() const { return m_state == STATE_CLOSED || !_Front() ? E_CLOSED : E_NOTCONNECTED; }
    // A new stub of table for the request name answering callback; null after callback(Error) when
    // there is none (ENOMEM) or it cannot be made (EINITSTUB).
    static RPCStub* NewRequestStub(Napi::Env env, StubTable& table, const char* name, const Napi::Value& callback,
                                   const Napi::Object& receiver);

protected:
    RTMP::ConnectorFront* _Front() const;
};

// What RTMPConnectorWrap and RTSPConnectorWrap share: the class's methods, which find their wrap by
// the class's own tag (each class defines them with its class id), the connection table and list, and
// the reports every connection makes.
class ConnectorWrap : public FrontWrap {
public:
    ~ConnectorWrap() override;

    // What tells one connector class from the other.
    struct Class {
        ClassId id;
        const char* name;
        const char* factory;        // the exports function that makes one ("createRTMPConnector")
        const char* createFailed;   // the constructor's text when the object cannot be had
        bool (*validOptions)(const Napi::Value& options);
    };

    // Defines the class with the methods "start", "createConnection", "enumConnections" and "close",
    // and its factory.
    static void DefineConnectorClass(Napi::Env env, Napi::Object exports, const Class& kind, napi_callback constructor);
    // The constructor of class T.
    template <class T>
    static void NewConnector(const Napi::CallbackInfo& info, const Class& kind) {
        if (info.Length() < 1 || !kind.validOptions(info[0]))
            throw Napi::TypeError::New(info.Env(), "Invalid option arguments");
        T* wrap = new (std::nothrow) T;
        if (!wrap)
            throw Napi::Error::New(info.Env(), kind.createFailed);
        wrap->_Wrap(info, kind.id);
    }
    static Napi::Value Factory(const Napi::CallbackInfo& info);

    // What start reads before it looks at the connector: its callback, and what the kind reads of the
    // options object (a getter there may close or start the connector).
    struct StartArgs {
        Napi::Function callback;
        std::unique_ptr<NW::NWOptions> store;
    };
    static StartArgs ReadStart(const Napi::CallbackInfo& info);
    static Napi::Value Start(const Receiver& receiver, StartArgs& args);
    static Napi::Value CreateConnection(const Napi::CallbackInfo& info);
    static Napi::Value EnumConnections(const Napi::CallbackInfo& info);
    static Napi::Value Close(const Napi::CallbackInfo& info);
    // The wrap of the receiver when it is of the class the method was defined for; TypeError otherwise.
    static ConnectorWrap* From(const Napi::CallbackInfo& info);
    static ConnectorWrap* From(const Receiver& receiver);

    // Stops and deletes the front, state closed, emit("close"); nothing on a second call.
    void CloseRoutine(Napi::Env env);
    void AddConnection(ConnObject* object);
    // The shutdown of one connection: its stubs, its place in the list and table, its self handle.
    void RemoveConnection(Napi::Env env, ConnObject* object);

    RTMP::ConnectorFront* m_front = nullptr;
    std::unordered_map<std::string, ConnObject*> m_byId;
    std::vector<ConnObject*> m_list;

protected:
    // The options start reads of a JavaScript object, as a store; null for a kind whose options object
    // is native and keeps its own. A JavaScript exception (an option out of range) is start's own.
    virtual std::unique_ptr<NW::NWOptions> _ReadOptions(Napi::Env env, const Napi::Value& options) = 0;
    // Makes the front from the options object and what was read of it, with this wrap as its handler:
    // 0, or the code start reports.
    virtual uint32_t _StartFront(const Napi::Value& options, std::unique_ptr<NW::NWOptions> read) = 0;
    // A new connection of the running front and its object, or undefined after an "error" event.
    virtual Napi::Value _CreateConnection(Napi::Env env, const Napi::Object& self) = 0;
    // The object of class T (id) for the front's new connection connId; throws when it cannot be made.
    template <class T>
    static T* _NewConnObject(Napi::Env env, ClassId id, const std::string& connId, const char* createFailed,
                             Napi::Object* object) {
        *object = NewClassInstance(env, id, {Napi::String::New(env, connId)});
        T* native = Tagged<T>(*object, id);
        if (!native)
            throw Napi::Error::New(env, createFailed);
        return native;
    }
    // The new object becomes this connector's until its connection's shutdown.
    void _TakeOn(Napi::Env env, const Napi::Object& self, ConnObject* native, Napi::Object& object,
                 const std::string& connId);
    // Stops and deletes the front; called by each class's destructor, while the front's handler is whole.
    void _StopFront() override;

    // Reports every connection makes, on the worker: each posts one record of type for the object.
    void _PostShutdown(uint32_t type, ConnObject* object);
    void _PostError(uint32_t type, const NW::NWException& error, ConnObject* object);
    // Their delivery on the JavaScript thread; a packet without its object is logged under file and fn.
    void _OnPacketEvent(Napi::Env env, NW::NWEventRecord& record, bool sent, const char* file, const char* fn);
    void _OnShutdownEvent(Napi::Env env, NW::NWEventRecord& record);
    void _OnErrorEvent(Napi::Env env, NW::NWEventRecord& record);
};

}  // namespace node
