/*
 * Base of the fronts' JavaScript binding objects. It wraps the object weakly, joins the
 * environment's state and binds the bridge, then runs a start/close cycle. A successful start
 * holds the bridge and makes the object's reference strong, so neither the loop nor the collector
 * ends a running front. On close it posts a release record to itself, so the reference turns weak
 * again only after every report queued before it has been delivered.
 */
#include "src/FrontWrap.h"

#include "src/JSConvert.h"
#include "src/PublishPoolWrap.h"

namespace node {

// If napi_wrap fails no finalizer will ever run, so the native object is deleted here before the
// throw. The bridge is bound before anything can post for this object.
void FrontWrap::_Wrap(const Napi::CallbackInfo& info, ClassId id) {
    Napi::Env env = info.Env();
    m_env = env;
    napi_status status = napi_wrap(env, info.This(), this, &FrontWrap::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete this;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), id);
    BindBridge(env);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Join(this);
    // Weak while the front does not run: a running front keeps its object until its close has drained.
    napi_create_reference(env, info.This(), 0, &m_self);
    // Weak too: the property set below keeps the options as long as the object, and a reference of its own
    // would make them a root that keeps the front alive through anything they refer to.
    napi_create_reference(env, info[0], 0, &m_options);
    // No writable or configurable attribute is given, so "options" is enumerable and read-only; it
    // is the only thing that keeps the options object alive.
    napi_property_descriptor options{};
    options.utf8name = "options";
    options.value = info[0];
    options.attributes = napi_enumerable;
    status = napi_define_properties(env, info.This(), 1, &options);
    NAPI_THROW_IF_FAILED_VOID(env, status);
}

// Gives back what the object holds in turn: the environment's member list, both references, and
// the bridge hold if start left one. Then it frees the native object.
void FrontWrap::Finalize(napi_env env, void* native, void*) {
    auto* self = static_cast<FrontWrap*>(native);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Leave(self);
    if (self->m_self)
        napi_delete_reference(env, self->m_self);
    if (self->m_options)
        napi_delete_reference(env, self->m_options);
    self->m_self = nullptr;
    self->m_options = nullptr;
    self->_ReleaseBridge();
    delete self;
}

Napi::Object FrontWrap::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

Napi::Function FrontWrap::ReadStartCallback(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid callback");
    return info[0].As<Napi::Function>();
}

// A closed front never restarts: a closed or failed front answers the callback with stateText and
// is marked failed from then on.
bool FrontWrap::_StartChecks(const Receiver& receiver, const Napi::Function& callback, const char* runningText,
                             const char* stateText) {
    Napi::Env env = receiver.env;
    if (m_state == STATE_RUNNING) {
        callback.Call(receiver.self, {Napi::Error::New(env, runningText).Value()});
        return false;
    }
    if (m_state == STATE_CLOSED || m_state == STATE_FAILED) {
        m_state = STATE_FAILED;
        callback.Call(receiver.self, {Napi::Error::New(env, stateText).Value()});
        return false;
    }
    return true;
}

// m_selfHeld keeps the strong count at one however often start succeeds; _Closed or _OnRelease
// takes it back. On failure the bridge hold is given back before the callback runs.
void FrontWrap::_StartDone(Napi::Env env, const Napi::Function& callback, const Napi::Value& receiver, uint32_t code,
                           const char* failure, const std::vector<napi_value>& more) {
    if (code == 0) {
        m_state = STATE_RUNNING;
        _HoldBridge();
        uint32_t count = 0;
        if (!m_selfHeld && napi_reference_ref(env, m_self, &count) == napi_ok)
            m_selfHeld = true;
        std::vector<napi_value> args{env.Null()};
        args.insert(args.end(), more.begin(), more.end());
        callback.Call(receiver, args);
        return;
    }
    m_state = STATE_FAILED;
    _ReleaseBridge();
    callback.Call(receiver, {Napi::Error::New(env, WithReason(failure, code)).Value()});
}

// publishId is narrowed to int32 for the lookup.
bool FrontWrap::_NamesNoPool(int64_t publishId) {
    if (PublishPoolWrap::NamesPool(int32_t(publishId)))
        return false;
    m_startRefusal = "publishId " + std::to_string(publishId) + " names no publish pool";
    return true;
}

// The text is moved out before the callback runs, so a callback that starts again finds
// m_startRefusal empty.
void FrontWrap::_TellRefusal(Napi::Env env, const Napi::Function& callback, const Napi::Value& receiver) {
    const std::string why = std::move(m_startRefusal);
    m_startRefusal.clear();
    callback.Call(receiver, {Napi::Error::New(env, why).Value()});
}

// m_holding makes Hold/Release pair up exactly once per start; with no bridge nothing is held and
// _ReleaseBridge does nothing.
void FrontWrap::_HoldBridge() {
    if (m_holding || !Bridge())
        return;
    Bridge()->Hold();
    m_holding = true;
}

void FrontWrap::_ReleaseBridge() {
    if (!m_holding)
        return;
    Bridge()->Release();
    m_holding = false;
}

// No JavaScript may run here, so no "close" is emitted; the bridge hold still goes so the loop can
// end.
void FrontWrap::OnEnvTeardown() {
    _StopFront();
    m_state = STATE_CLOSED;
    _ReleaseBridge();
}

// Reports from connections were posted before this record, and records are delivered in posting
// order. That keeps the object strong until they have run. If the post fails, the strong count is
// dropped at once instead.
void FrontWrap::_Closed(Napi::Env env) {
    m_state = STATE_CLOSED;
    if (m_selfHeld) {
        // Let go once the reports of its connections, all queued by now, have been delivered.
        m_selfHeld = false;
        NW::NWEventRecord record(kEvRelease << 16, 0, 0, false, nullptr);
        if (PostExchangeEvent(record, this) != 0) {
            uint32_t count = 0;
            napi_reference_unref(env, m_self, &count);
        }
    }
    _ReleaseBridge();
    // The event is emitted last, after state and holds are settled, so a "close" handler that
    // calls start sees a closed front.
    Napi::Object self = Self(env);
    Napi::Value emit = self.Get("emit");
    if (emit.IsFunction())
        emit.As<Napi::Function>().Call(self, {PropString(env, P_CLOSE)});
}

// This is the release record posted by _Closed: dropping the count lets a front nobody refers to
// be collected.
bool FrontWrap::_OnRelease(const NW::NWEventRecord& record) {
    if (record.Type() != kEvRelease)
        return false;
    uint32_t count = 0;
    napi_reference_unref(m_env, m_self, &count);
    return true;
}

}  // namespace node
