/*
 * Implements the shared base of the two connector wraps and of their connection objects. Each
 * JavaScript method gets the connector's Class record as callback data and uses its id to find the
 * native wrap. Start reads the callback and options before it checks state, then builds the front.
 * Connections are entered in m_byId and m_list and held strongly until their shutdown report
 * arrives. Worker threads post shutdown and error records through the exchange bridge, and the
 * _On...Event handlers turn those records into deliveries or a RemoveConnection on the JavaScript
 * thread.
 */
#include "src/ConnectorWrap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "NW/NWLogger.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"

namespace node {

// Builds one bridge payload block holding where-text, a zero, message-text and a zero. For
// example, "net" (3) and "reset" (5) need 3+5+2 = 10 bytes, with the message starting at offset 4.
// A null text counts as empty, so the block is at least 2 bytes. _OnErrorEvent finds the message
// just past the first zero.
char* CopyErrorTexts(IExchangeHandler* handler, const NW::NWException& error) {
    const char* where = error.Where() ? error.Where() : "";
    const char* message = error.Message() ? error.Message() : "";
    const std::size_t a = std::strlen(where), b = std::strlen(message);
    char* block = static_cast<char*>(AllocEventBuffer(handler, a + b + 2));
    if (!block)
        return nullptr;
    std::memcpy(block, where, a + 1);
    std::memcpy(block + a + 1, message, b + 1);
    return block;
}

void CallWith(Napi::Env env, RPCStub* stub, Napi::Object receiver, const std::vector<napi_value>& args) {
    if (!stub)
        return;
    // A stub whose GetCallback yields null is skipped without a call.
    if (napi_value fn = stub->GetCallback(env))
        Napi::Function(env, fn).Call(receiver, args);
}

Napi::Value ErrorValue(Napi::Env env, const char* text) {
    return Napi::Error::New(env, text).Value();
}

Napi::Value NameError(Napi::Env env, ErrorName name) {
    return MakeError(env, name).Value();
}

// Calls callback(Error(text)) directly (for request methods that answer synchronously).
void CallbackError(Napi::Env env, const Napi::Value& callback, Napi::Object receiver, Napi::Value error) {
    callback.As<Napi::Function>().Call(receiver, {error});
}

Napi::Value CallFailed(Napi::Env env, const char* name, uint32_t result) {
    char text[400];
    // A name too long for the 400-byte buffer is cut by snprintf, not overflowed.
    std::snprintf(text, sizeof text, "Failed to call '%s'[error code : %d]", name, int(result));
    return ErrorValue(env, text);
}

// ---- ConnObject ----

ConnObject::~ConnObject() = default;

RTMP::ConnectorFront* ConnObject::_Front() const {
    return m_connector ? m_connector->m_front : nullptr;
}

// Only STATE_IDLE may connect, and why is written only when true is returned. With connectedState
// 5: state 0 gives ECLOSED, 3 gives ECONNECTING, 5 gives ECONNECTED and 6 gives ESTATE.
bool ConnObject::RefusesConnect(uint32_t connectedState, ErrorName* why) const {
    if (m_state == STATE_IDLE)
        return false;
    // The closed test must come first, because its value 0 is also below every connectedState.
    if (m_state == STATE_CLOSED)
        *why = E_CLOSED;
    else if (m_state < connectedState)
        *why = E_CONNECTING;
    else if (m_state == connectedState)
        *why = E_CONNECTED;
    else
        *why = E_STATE;
    return true;
}

RPCStub* ConnObject::NewConnectStub(Napi::Env env, StubTable& table, const Napi::Value& callback, ErrorName* why) {
    RPCStub* stub = table.NewStub();
    if (!stub) {
        *why = E_NOMEM;
        return nullptr;
    }
    if (stub->Init(env, "connect", callback) != 0) {
        // Gives the slot back so the table keeps no stub that was never initialised.
        table.ReleaseStub(stub->Id());
        *why = E_INITSTUB;
        return nullptr;
    }
    return stub;
}

RPCStub* ConnObject::NewRequestStub(Napi::Env env, StubTable& table, const char* name, const Napi::Value& callback,
                                    const Napi::Object& receiver) {
    RPCStub* stub = table.NewStub();
    if (!stub) {
        // Unlike NewConnectStub, this answers the failure to the callback itself, synchronously,
        // before returning null.
        CallbackError(env, callback, receiver, NameError(env, E_NOMEM));
        return nullptr;
    }
    if (stub->Init(env, name, callback) != 0) {
        table.ReleaseStub(stub->Id());
        CallbackError(env, callback, receiver, NameError(env, E_INITSTUB));
        return nullptr;
    }
    return stub;
}

// ---- ConnectorWrap (shared by both connectors) ----

ConnectorWrap::~ConnectorWrap() {
    _StopFront();
}

void ConnectorWrap::_StopFront() {
    // The front is stopped before it is deleted, and the options store is released only after the
    // front is gone. A second call finds m_front null and only resets the already empty store.
    if (m_front) {
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
    }
    m_store.reset();
}

void ConnectorWrap::DefineConnectorClass(Napi::Env env, Napi::Object exports, const Class& kind,
                                         napi_callback constructor) {
    // The shared natives find their wrap by this class's tag.
    void* data = const_cast<Class*>(&kind);
    // Every method and the factory get the same Class pointer as data, and From reads the class id
    // from it.
    DefineClass(env, exports, kind.id, kind.name, constructor,
                {
                    PrototypeMethod("start", &Method<&ConnectorWrap::ReadStart, &ConnectorWrap::Start>, data),
                    PrototypeMethod("createConnection", &Callback<&ConnectorWrap::CreateConnection>, data),
                    PrototypeMethod("enumConnections", &Callback<&ConnectorWrap::EnumConnections>, data),
                    PrototypeMethod("close", &Callback<&ConnectorWrap::Close>, data),
                });
    SetExportMethod(env, exports, kind.factory, &Callback<&ConnectorWrap::Factory>, data);
}

Napi::Value ConnectorWrap::Factory(const Napi::CallbackInfo& info) {
    const Class& kind = *static_cast<const Class*>(info.Data());
    if (info.Length() < 1 || !kind.validOptions(info[0]))
        throw Napi::TypeError::New(info.Env(), "Invalid option arguments.");
    // Applies the same validation as the constructor, so factory(options) and new Class(options)
    // make the same kind of object.
    return NewClassInstance(info.Env(), kind.id, {info[0]});
}

ConnectorWrap* ConnectorWrap::From(const Napi::CallbackInfo& info) {
    return From(Receiver{info.Env(), info.This(), info.Data()});
}

ConnectorWrap* ConnectorWrap::From(const Receiver& receiver) {
    const ClassId id = static_cast<const Class*>(receiver.data)->id;
    // Null when the receiver is not tagged with this class's id, for example when one connector
    // class's method is called on the other's instance.
    auto* self = static_cast<ConnectorWrap*>(static_cast<FrontWrap*>(TaggedNative(receiver.self, id)));
    if (!self)
        throw Napi::TypeError::New(receiver.env, "Invalid arguments.");
    return self;
}

ConnectorWrap::StartArgs ConnectorWrap::ReadStart(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    StartArgs args;
    args.callback = ReadStartCallback(info);
    napi_value options = nullptr;
    napi_get_reference_value(env, self->m_options, &options);
    // The options are read through the reference held in m_options before Start looks at the
    // connector, because a getter there may run script.
    args.store = self->_ReadOptions(env, Napi::Value(env, options));
    return args;
}

Napi::Value ConnectorWrap::Start(const Receiver& receiver, StartArgs& args) {
    Napi::Env env = receiver.env;
    ConnectorWrap* self = From(receiver);
    // When _StartChecks returns false, start returns this without starting the front.
    if (!self->_StartChecks(receiver, args.callback, "Connector is alreay running.", "Connector state error."))
        return receiver.self;
    uint32_t code = 0;
    try {
        napi_value options = nullptr;
        napi_get_reference_value(env, self->m_options, &options);
        code = self->_StartFront(Napi::Value(env, options), std::move(args.store));
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        code = 34;
    }
    // A recorded refusal is told to the callback in place of _StartDone.
    if (!self->m_startRefusal.empty()) {
        self->_TellRefusal(env, args.callback, receiver.self);
        return receiver.self;
    }
    char text[96];
    // The text is formatted even when code is 0; for example, code 7 gives "Failed to start
    // connector[status code : 7].".
    std::snprintf(text, sizeof text, "Failed to start connector[status code : %lu].", (unsigned long)code);
    self->_StartDone(env, args.callback, receiver.self, code, text);
    return receiver.self;
}

Napi::Value ConnectorWrap::CreateConnection(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    // Emits "error" on the connector and returns undefined, rather than throwing, when the
    // connector is not running.
    if (self->m_state != STATE_RUNNING) {
        EmitError(env, info.This().As<Napi::Object>(), "Connector not run.");
        return env.Undefined();
    }
    if (!self->m_front)
        throw Napi::Error::New(env, "You should call listen first");
    return self->_CreateConnection(env, info.This().As<Napi::Object>());
}

void ConnectorWrap::_TakeOn(Napi::Env env, const Napi::Object& self, ConnObject* native, Napi::Object& object,
                            const std::string& connId) {
    // The connection is registered and held before it learns its connector and gets its client id.
    AddConnection(native);
    native->m_connector = this;
    // The object keeps its connector, by an edge and not a root: a connection object that JavaScript
    // keeps on its closed connector does not keep both for ever.
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->KeepNew(object, self);
    DefineOwn(object, P_CLIENTID, Napi::String::New(env, connId));
}

void ConnectorWrap::CloseRoutine(Napi::Env env) {
    if (m_state == STATE_CLOSED)
        return;
    // Waits for every connection: their last reports are queued behind this point.
    _StopFront();
    _Closed(env);
}

void ConnectorWrap::AddConnection(ConnObject* object) {
    // A second object with the same m_id replaces the table entry, but both stay in m_list.
    m_byId[object->m_id] = object;
    m_list.push_back(object);
    // Strong while the connection runs: its reports reach the object until its shutdown.
    object->Hold();
}

void ConnectorWrap::RemoveConnection(Napi::Env env, ConnObject* object) {
    // Linear search that removes only the first match.
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (*it == object) {
            m_list.erase(it);
            break;
        }
    }
    auto found = m_byId.find(object->m_id);
    // The entry is erased only when it still maps to this object, so a later object with the same
    // id keeps its entry.
    if (found != m_byId.end() && found->second == object)
        m_byId.erase(found);
    // Shutdown runs even when the object was found in neither the list nor the table.
    object->Shutdown(env);
}

Napi::Value ConnectorWrap::EnumConnections(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    std::vector<napi_value> objects;
    // Handles are collected first, so the enumeration callback works on this snapshot even if it
    // changes m_list.
    for (ConnObject* object : self->m_list)
        objects.push_back(object->Self(env));
    EnumerateObjects(env, info[0].As<Napi::Function>(), info.This(), objects);
    return info.This();
}

Napi::Value ConnectorWrap::Close(const Napi::CallbackInfo& info) {
    From(info)->CloseRoutine(info.Env());
    return info.Env().Undefined();
}

// ---- the reports every connection makes ----

void ConnectorWrap::_PostShutdown(uint32_t type, ConnObject* object) {
    // The type goes in the upper 16 bits; type 3 becomes 0x30000. The object rides in p1, where
    // _OnShutdownEvent reads it, and no payload is owned.
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(object), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

void ConnectorWrap::_PostError(uint32_t type, const NW::NWException& error, ConnObject* object) {
    char* block = CopyErrorTexts(this, error);
    // Without payload memory the error report is dropped.
    if (!block)
        return;
    // p1 is the text block and p2 the object. Passing true and the block marks the block as owned
    // by the record, so a drain retires its count after running it.
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(object), true,
                             nullptr);
    PostExchangeEvent(record, this, block);
}

void ConnectorWrap::_OnPacketEvent(Napi::Env env, NW::NWEventRecord& record, bool sent, const char* file,
                                   const char* fn) {
    auto* packet = record.P1<RTMP::PPacket>();
    auto* object = record.P2<ConnObject>();
    // Clearing p1 takes the packet out of the record. It is either deleted here or passed to
    // DeliverData or DeliverDataSent, so the record's Invoke after delivery no longer sees it.
    record.p1 = 0;
    if (!object) {
        NW::NWLogError(file, __LINE__, fn, "Failed to dispatch packet[type:%lu]",
                       (unsigned long)(packet ? packet->header.typeId : 0));
        delete packet;
        return;
    }
    if (sent)
        DeliverDataSent(env, object->Self(env), packet);
    else
        DeliverData(env, object->Self(env), packet);
}

void ConnectorWrap::_OnShutdownEvent(Napi::Env env, NW::NWEventRecord& record) {
    // A record with no object is ignored.
    if (auto* object = record.P1<ConnObject>())
        RemoveConnection(env, object);
}

void ConnectorWrap::_OnErrorEvent(Napi::Env env, NW::NWEventRecord& record) {
    const char* where = record.P1<const char>();
    auto* object = record.P2<ConnObject>();
    if (object && where)
        DeliverError(env, object->Self(env), where, where + std::strlen(where) + 1);
}

}  // namespace node
