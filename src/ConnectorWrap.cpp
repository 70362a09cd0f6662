#include "src/ConnectorWrap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "NW/NWLogger.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/RTMPConnectorWrap.h"
#include "src/RTSPConnectorWrap.h"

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
    if (m_front) {
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
    }
    m_store.reset();
}

ConnectorWrap* ConnectorWrap::From(const Napi::CallbackInfo& info) {
    ConnectorWrap* self = nullptr;
    if (auto* rtmp = Tagged<RTMPConnectorWrap>(info.This(), CLASS_RTMPCONNECTOR))
        self = rtmp;
    else if (auto* rtsp = Tagged<RTSPConnectorWrap>(info.This(), CLASS_RTSPCONNECTOR))
        self = rtsp;
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    return self;
}

bool ConnectorWrap::StartChecks(const Napi::CallbackInfo& info, ConnectorWrap* self, Napi::Function* callback) {
    return self->_StartChecks(info, callback, "Connector is alreay running.", "Connector state error.");
}

void ConnectorWrap::StartDone(Napi::Env env, Napi::Function callback, Napi::Value receiver, uint32_t code) {
    char text[96];
    std::snprintf(text, sizeof text, "Failed to start connector[status code : %lu].", (unsigned long)code);
    _StartDone(env, callback, receiver, code, text);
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

}  // namespace node
