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

void ConnectorWrap::Finalize(napi_env env, void* native, void*) {
    auto* self = static_cast<ConnectorWrap*>(native);
    if (self->m_self)
        napi_delete_reference(env, self->m_self);
    if (self->m_options)
        napi_delete_reference(env, self->m_options);
    self->m_self = nullptr;
    self->m_options = nullptr;
    if (self->m_holding) {
        Exchanger::Instance()->Release();
        self->m_holding = false;
    }
    delete self;
}

void ConnectorWrap::_Wrap(const Napi::CallbackInfo& info, ClassId id) {
    Napi::Env env = info.Env();
    m_env = env;
    napi_status status = napi_wrap(env, info.This(), this, &ConnectorWrap::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete this;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), id);
    // Weak until started: a running connector keeps itself until its close has drained.
    napi_create_reference(env, info.This(), 0, &m_self);
    napi_create_reference(env, info[0], 1, &m_options);
    napi_property_descriptor options{};
    options.utf8name = "options";
    options.value = info[0];
    options.attributes = napi_enumerable;
    status = napi_define_properties(env, info.This(), 1, &options);
    NAPI_THROW_IF_FAILED_VOID(env, status);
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

Napi::Object ConnectorWrap::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

bool ConnectorWrap::StartChecks(const Napi::CallbackInfo& info, ConnectorWrap* self, Napi::Function* callback) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid callback");
    *callback = info[0].As<Napi::Function>();
    if (self->m_state == 1) {
        callback->Call(info.This(), {ErrorValue(env, "Connector is alreay running.")});
        return false;
    }
    if (self->m_state == 2 || self->m_state == 3) {
        self->m_state = 3;
        callback->Call(info.This(), {ErrorValue(env, "Connector state error.")});
        return false;
    }
    return true;
}

void ConnectorWrap::StartDone(Napi::Env env, Napi::Function callback, Napi::Value receiver, uint32_t code) {
    if (code == 0) {
        m_state = 1;
        Exchanger::Instance()->Hold();
        m_holding = true;
        uint32_t count = 0;
        napi_reference_ref(env, m_self, &count);
        callback.Call(receiver, {env.Null()});
        return;
    }
    m_state = 3;
    char text[96];
    std::snprintf(text, sizeof text, "Failed to start connector[status code : %lu].", (unsigned long)code);
    callback.Call(receiver, {ErrorValue(env, WithReason(text, uint32_t(code)).c_str())});
}

void ConnectorWrap::CloseRoutine(Napi::Env env) {
    if (m_state == 2)
        return;
    if (m_front) {
        // Waits for every connection: their last reports are queued behind this point.
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
        m_store.reset();
    }
    const bool wasHolding = m_holding;
    m_state = 2;
    if (wasHolding) {
        // Released once the reports queued before it have been delivered.
        NW::NWEventRecord record(kEvRelease << 16, 0, 0, false, nullptr);
        if (PostExchangeEvent(record, this) != 0) {
            uint32_t count = 0;
            napi_reference_unref(env, m_self, &count);
        }
        Exchanger::Instance()->Release();
        m_holding = false;
    }
    Napi::Object self = Self(env);
    Napi::Value emit = self.Get("emit");
    if (emit.IsFunction())
        emit.As<Napi::Function>().Call(self, {PropString(env, P_CLOSE)});
}

bool ConnectorWrap::_OnOwnEvent(NW::NWEventRecord& record) {
    if (record.Type() != kEvRelease)
        return false;
    uint32_t count = 0;
    napi_reference_unref(m_env, m_self, &count);
    return true;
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
