#include "src/ModuleEnv.h"

#include <new>
#include <vector>

#include "NW/NWLogger.h"
#include "src/Exchanger.h"

namespace node {

namespace {

napi_ref NewRef(napi_env env, napi_value value) {
    napi_ref ref = nullptr;
    napi_status status = napi_create_reference(env, value, 1, &ref);
    NAPI_THROW_IF_FAILED(env, status, nullptr);
    return ref;
}

napi_value RefValue(napi_env env, napi_ref ref) {
    napi_value value = nullptr;
    if (!ref || napi_get_reference_value(env, ref, &value) != napi_ok || !value)
        throw Napi::Error::New(env, "EINTERNAL");
    return value;
}

}  // namespace

ModuleEnv* ModuleEnv::Create(napi_env env) {
    if (Of(env))
        throw Napi::Error::New(env, "EINTERNAL");
    ModuleEnv* state = new (std::nothrow) ModuleEnv(env);
    if (!state)
        throw Napi::Error::New(env, "ENOMEM");
    napi_status status = napi_set_instance_data(env, state, &ModuleEnv::OnFinalize, nullptr);
    if (status != napi_ok) {
        delete state;
        NAPI_THROW_IF_FAILED(env, status, nullptr);
    }
    // Added after the host's own hook for this module, so it runs before the host finalizes any object.
    status = napi_add_env_cleanup_hook(env, &ModuleEnv::OnCleanup, state);
    NAPI_THROW_IF_FAILED(env, status, nullptr);

    // The WeakMap and its methods as they are now: a script that replaces them later changes nothing.
    Napi::Object global = Napi::Env(env).Global();
    Napi::Value constructor = global.Get("WeakMap");
    if (!constructor.IsFunction())
        throw Napi::Error::New(env, "EINTERNAL");
    Napi::Object map = constructor.As<Napi::Function>().New({});
    Napi::Object prototype = constructor.As<Napi::Object>().Get("prototype").As<Napi::Object>();
    state->m_keeps = NewRef(env, map);
    state->m_keepsGet = NewRef(env, prototype.Get("get"));
    state->m_keepsSet = NewRef(env, prototype.Get("set"));
    return state;
}

ModuleEnv* ModuleEnv::Of(napi_env env) {
    void* data = nullptr;
    if (!env || napi_get_instance_data(env, &data) != napi_ok)
        return nullptr;
    return static_cast<ModuleEnv*>(data);
}

void ModuleEnv::KeepNew(napi_value holder, napi_value held) {
    Napi::Function set(m_env, RefValue(m_env, m_keepsSet));
    set.Call(RefValue(m_env, m_keeps), {holder, held});
}

void ModuleEnv::Keep(napi_value holder, napi_value held) {
    Napi::Env env(m_env);
    napi_value map = RefValue(m_env, m_keeps);
    Napi::Function get(m_env, RefValue(m_env, m_keepsGet));
    Napi::Value current = get.Call(map, {holder});
    if (current.IsUndefined()) {
        KeepNew(holder, held);
        return;
    }
    if (current.IsArray()) {
        Napi::Array list = current.As<Napi::Array>();
        list.Set(list.Length(), Napi::Value(m_env, held));
        return;
    }
    Napi::Array list = Napi::Array::New(env, 2);
    list.Set(uint32_t(0), current);
    list.Set(uint32_t(1), Napi::Value(m_env, held));
    Napi::Function set(m_env, RefValue(m_env, m_keepsSet));
    set.Call(map, {holder, list});
}

void ModuleEnv::OnCleanup(void* arg) {
    auto* state = static_cast<ModuleEnv*>(arg);
    // Every thread that reports to an object of this environment stops first; then what they posted is
    // discarded. Only then may the host free the objects.
    std::vector<EnvMember*> members(state->m_members.begin(), state->m_members.end());
    for (EnvMember* member : members) {
        // Nothing may escape into the host's teardown; the others still stop.
        try {
            member->OnEnvTeardown();
        } catch (...) {
            NW::NWLogError("ModuleEnv", __LINE__, "node::ModuleEnv::OnCleanup", "Unexpected error occured!");
        }
    }
    if (state->m_bridge)
        state->m_bridge->Close();
}

ModuleEnv::~ModuleEnv() {
    for (napi_ref& ref : m_constructors)
        if (ref)
            napi_delete_reference(m_env, ref);
    for (napi_ref ref : {m_keeps, m_keepsGet, m_keepsSet, m_defaultPool})
        if (ref)
            napi_delete_reference(m_env, ref);
    if (m_bridge)
        m_bridge->Dispose();
}

void ModuleEnv::OnFinalize(napi_env, void* data, void*) {
    // After the host finalized every object: nothing reaches the state any more.
    delete static_cast<ModuleEnv*>(data);
}

}  // namespace node
