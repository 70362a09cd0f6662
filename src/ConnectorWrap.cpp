#include "src/ConnectorWrap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "NW/NWLogger.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"

namespace node {

// A block holding where-text and message-text, each followed by a zero byte; null without memory.
char* CopyErrorTexts(const NW::NWException& error) {
    const char* where = error.Where() ? error.Where() : "";
    const char* message = error.Message() ? error.Message() : "";
    const std::size_t a = std::strlen(where), b = std::strlen(message);
    char* block = static_cast<char*>(AllocEventBuffer(a + b + 2));
    if (!block)
        return nullptr;
    std::memcpy(block, where, a + 1);
    std::memcpy(block + a + 1, message, b + 1);
    return block;
}

void CallWith(Napi::Env env, RPCStub* stub, Napi::Object receiver, const std::vector<napi_value>& args) {
    if (!stub)
        return;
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

// ---- ConnObject ----

ConnObject::~ConnObject() = default;

void ConnObject::_Wrap(const Napi::CallbackInfo& info, ClassId id, napi_finalize finalize) {
    Napi::Env env = info.Env();
    m_env = env;
    napi_status status = napi_wrap(env, info.This(), this, finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete this;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), id);
    // Weak until its connector takes it on (AddConnection): one made by hand is collected.
    napi_create_reference(env, info.This(), 0, &m_self);
    info.This().As<Napi::Object>().Set(PropString(env, P_STREAMS), Napi::Object::New(env));
}

Napi::Object ConnObject::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

void ConnObject::Deliver(Napi::Env env, const std::vector<napi_value>& args) {
    CallInternal(env, Self(env), args);
}

void ConnObject::EmitError(Napi::Env env, const char* text) {
    node::EmitError(env, Self(env), text);
}

void ConnObject::_DropSelf() {
    // The handle stays for the finalizer; only the strong count goes, so the object can be collected.
    uint32_t count = 0;
    if (m_held && m_self && napi_reference_unref(m_env, m_self, &count) == napi_ok)
        m_held = false;
}

// ---- ConnectorWrap (shared by both connectors) ----

ConnectorWrap::~ConnectorWrap() {
    _StopFront();
}

void ConnectorWrap::_StopFront() {
    if (m_front) {
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
    }
    m_store.reset();
}

void ConnectorWrap::DefineConnectorClass(Napi::Env env, Napi::Object exports, ClassId id, const char* name,
                                         napi_callback constructor) {
    // The shared natives find their wrap by this class's tag.
    void* tag = reinterpret_cast<void*>(uintptr_t(id));
    DefineClass(env, exports, id, name, constructor,
                {
                    PrototypeMethod("start", &Callback<&ConnectorWrap::Start>, tag),
                    PrototypeMethod("createConnection", &Callback<&ConnectorWrap::CreateConnection>, tag),
                    PrototypeMethod("enumConnections", &Callback<&ConnectorWrap::EnumConnections>, tag),
                    PrototypeMethod("close", &Callback<&ConnectorWrap::Close>, tag),
                });
}

ConnectorWrap* ConnectorWrap::From(const Napi::CallbackInfo& info) {
    const auto id = ClassId(reinterpret_cast<uintptr_t>(info.Data()));
    auto* self = static_cast<ConnectorWrap*>(static_cast<FrontWrap*>(TaggedNative(info.This(), id)));
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    return self;
}

Napi::Value ConnectorWrap::Start(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    Napi::Function callback;
    if (!self->_StartChecks(info, &callback, "Connector is alreay running.", "Connector state error."))
        return info.This();
    uint32_t code = 0;
    try {
        napi_value options = nullptr;
        napi_get_reference_value(env, self->m_options, &options);
        code = self->_StartFront(env, Napi::Value(env, options));
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        code = 34;
    }
    char text[96];
    std::snprintf(text, sizeof text, "Failed to start connector[status code : %lu].", (unsigned long)code);
    self->_StartDone(env, callback, info.This(), code, text);
    return info.This();
}

Napi::Value ConnectorWrap::CreateConnection(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    if (self->m_state != STATE_RUNNING) {
        EmitError(env, info.This().As<Napi::Object>(), "Connector not run.");
        return env.Undefined();
    }
    if (!self->m_front)
        throw Napi::Error::New(env, "You should call listen first");
    return self->_CreateConnection(env, info.This().As<Napi::Object>());
}

ConnObject* ConnectorWrap::_NewConnObject(Napi::Env env, ClassId id, const std::string& connId,
                                          const char* createFailed, Napi::Object* object) {
    *object = NewClassInstance(env, id, {Napi::String::New(env, connId)});
    auto* native = static_cast<ConnObject*>(TaggedNative(*object, id));
    if (!native)
        throw Napi::Error::New(env, createFailed);
    return native;
}

void ConnectorWrap::_TakeOn(Napi::Env env, const Napi::Object& self, ConnObject* native, Napi::Object& object,
                            const std::string& connId) {
    AddConnection(native);
    native->m_connector = this;
    napi_create_reference(env, self, 1, &native->m_connectorRef);
    object.Set(PropString(env, P_CLIENTID), Napi::String::New(env, connId));
}

void ConnectorWrap::CloseRoutine(Napi::Env env) {
    if (m_state == STATE_CLOSED)
        return;
    if (m_front) {
        // Waits for every connection: their last reports are queued behind this point.
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
        m_store.reset();
    }
    _Closed(env);
}

void ConnectorWrap::AddConnection(ConnObject* object) {
    m_byId[object->m_id] = object;
    m_list.push_back(object);
    // Strong while the connection runs: its reports reach the object until its shutdown.
    uint32_t count = 0;
    if (!object->m_held && object->m_self && napi_reference_ref(m_env, object->m_self, &count) == napi_ok)
        object->m_held = true;
}

void ConnectorWrap::RemoveConnection(Napi::Env env, ConnObject* object) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (*it == object) {
            m_list.erase(it);
            break;
        }
    }
    auto found = m_byId.find(object->m_id);
    if (found != m_byId.end() && found->second == object)
        m_byId.erase(found);
    object->Shutdown(env);
}

Napi::Value ConnectorWrap::EnumConnections(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    Napi::Function fn = info[0].As<Napi::Function>();
    if (self->m_list.empty()) {
        CallEnumerator(env, fn, info.This(), {env.Null(), Napi::Boolean::New(env, true)});
        return info.This();
    }
    // A callback may close connections: walk a copy, skipping those gone meanwhile.
    std::vector<napi_ref> refs;
    for (ConnObject* object : self->m_list) {
        napi_ref ref = nullptr;
        napi_create_reference(env, object->Self(env), 1, &ref);
        refs.push_back(ref);
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
        napi_value value = nullptr;
        napi_get_reference_value(env, refs[i], &value);
        if (!CallEnumerator(env, fn, info.This(), {value, Napi::Boolean::New(env, i + 1 == refs.size())}))
            break;
    }
    for (napi_ref ref : refs)
        napi_delete_reference(env, ref);
    return info.This();
}

Napi::Value ConnectorWrap::Close(const Napi::CallbackInfo& info) {
    From(info)->CloseRoutine(info.Env());
    return info.Env().Undefined();
}

// ---- the reports every connection makes ----

void ConnectorWrap::_PostShutdown(uint32_t type, ConnObject* object) {
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(object), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

void ConnectorWrap::_PostError(uint32_t type, const NW::NWException& error, ConnObject* object) {
    char* block = CopyErrorTexts(error);
    if (!block)
        return;
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(object), true,
                             nullptr);
    PostExchangeEvent(record, this, block);
}

void ConnectorWrap::_OnPacketEvent(Napi::Env env, NW::NWEventRecord& record, bool sent, const char* file,
                                   const char* fn) {
    auto* packet = record.P1<RTMP::PPacket>();
    auto* object = record.P2<ConnObject>();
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
