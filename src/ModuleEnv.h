#pragma once
// What the module holds for each JavaScript environment that loads it (the main thread, each worker
// thread; several may have it loaded at once): its class constructors, its bridge, its default publish
// pool, the edges by which one object keeps another alive, and the objects whose threads report to it.
// When the environment goes away (its end, a worker's terminate or exit) those threads are stopped
// before the host frees any object; the process-wide runtime and hub stay for the other environments.
// On the environment's JavaScript thread.
#include <cstdint>
#include <unordered_set>

#include <napi.h>

#include "src/Module.h"

namespace node {

class Exchanger;

// An object that threads of the module may reach: a server, a connector, a publish pool or pipe.
class EnvMember {
public:
    // The environment is going away: stop every thread that may still reach this object and return once
    // none can (what they posted is discarded after). No JavaScript runs here; the object's finalizer,
    // run by the host after, frees it.
    virtual void OnEnvTeardown() = 0;

protected:
    ~EnvMember() = default;
};

class ModuleEnv {
public:
    // Made by the module's register function, once per environment; throws when it cannot be had.
    static ModuleEnv* Create(napi_env env);
    // The environment's, or null (not loaded there, or gone).
    static ModuleEnv* Of(napi_env env);

    Exchanger* Bridge() const { return m_bridge; }
    void SetBridge(Exchanger* bridge) { m_bridge = bridge; }
    napi_ref& Constructor(ClassId id) { return m_constructors[id]; }

    // held lives at least as long as holder, by an edge the collector sees (not a root, so a cycle through
    // JavaScript that nothing else reaches is collected) and that JavaScript cannot see or undo.
    void Keep(napi_value holder, napi_value held);
    // Keep for a holder that keeps nothing yet (one just made): one call where Keep makes two (per command).
    void KeepNew(napi_value holder, napi_value held);

    // Members join when they are made and leave when they are finalized.
    void Join(EnvMember* member) { m_members.insert(member); }
    void Leave(EnvMember* member) { m_members.erase(member); }

    // The default publish pool (getDefaultPublishPool); weak, so a destroyed one is collected.
    napi_ref m_defaultPool = nullptr;

private:
    explicit ModuleEnv(napi_env env) : m_env(env) {}
    ~ModuleEnv();
    static void OnCleanup(void* arg);
    static void OnFinalize(napi_env env, void* data, void* hint);

    napi_env m_env;
    Exchanger* m_bridge = nullptr;
    napi_ref m_constructors[CLASS_COUNT] = {};
    napi_ref m_keeps = nullptr;  // a WeakMap, holder to what it keeps
    napi_ref m_keepsGet = nullptr;
    napi_ref m_keepsSet = nullptr;
    std::unordered_set<EnvMember*> m_members;
};

}  // namespace node
