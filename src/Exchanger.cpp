#include "src/Exchanger.h"

#include <chrono>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "src/ModuleEnv.h"

namespace node {

namespace {

// How long a closing bridge waits for records threads still owe it (a feeder ending after the packets
// it was given): they come within milliseconds; past this the bridge is kept rather than freed under them.
constexpr std::chrono::seconds kCloseWait{10};

}  // namespace

void IExchangeHandler::BindBridge(napi_env env) {
    m_bridge = Exchanger::Of(env);
}

Exchanger* Exchanger::Of(napi_env env) {
    ModuleEnv* state = ModuleEnv::Of(env);
    return state ? state->Bridge() : nullptr;
}

uint32_t Exchanger::Start(napi_env env) {
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop)
        return NW::NW_R_FAILURE;
    if (uv_async_init(loop, &m_async, &Exchanger::OnAsync) != 0)
        return NW::NW_R_FAILURE;
    m_async.data = this;
    // Nothing posts yet: the loop must not wait for this handle.
    uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
    m_env = env;
    m_jsThread = std::this_thread::get_id();

    napi_value resource = nullptr;
    napi_value name = nullptr;
    if (napi_create_object(env, &resource) == napi_ok && napi_create_reference(env, resource, 1, &m_resource) == napi_ok &&
        napi_create_string_utf8(env, "qvxjs", NAPI_AUTO_LENGTH, &name) == napi_ok)
        napi_async_init(env, resource, name, &m_context);
    SetReady(true);
    return 0;
}

void Exchanger::Close() {
    if (m_closed)
        return;
    {
        std::lock_guard<std::mutex> lock(m_closeLock);
        m_closing = true;
    }
    // From here a post wakes this wait instead of the host's loop; every record is discarded.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    for (;;) {
        while (HasQueued())
            Drain();
        if (m_expected.load() <= 0)
            break;
        std::unique_lock<std::mutex> lock(m_closeLock);
        if (!m_closeCond.wait_until(lock, deadline, [this] { return HasQueued(); })) {
            m_kept = true;
            NW::NWLogError("Exchanger", __LINE__, "node::Exchanger::Close",
                           "%d record(s) still expected: the bridge is kept.", int(m_expected.load()));
            break;
        }
    }
    SetReady(false);
    while (HasQueued())
        Drain();
    m_closed = true;
    if (m_context)
        napi_async_destroy(m_env, m_context);
    m_context = nullptr;
    if (m_resource)
        napi_delete_reference(m_env, m_resource);
    m_resource = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&m_async), &Exchanger::OnHandleClosed);
}

Exchanger::~Exchanger() {
    if (m_backlogTotals)
        m_backlogTotals->Release();
}

void Exchanger::Dispose() {
    Unref();
}

void Exchanger::OnHandleClosed(uv_handle_t* handle) {
    static_cast<Exchanger*>(handle->data)->Unref();
}

void Exchanger::Unref() {
    if (m_owners.fetch_sub(1) == 1 && !m_kept)
        delete this;
}

void Exchanger::Hold() {
    ++m_holds;
    UpdateRef();
}

void Exchanger::Release() {
    if (m_holds > 0)
        --m_holds;
    UpdateRef();
}

void Exchanger::UpdateRef() {
    if (m_closed)
        return;
    const bool wanted = m_holds > 0 || HasQueued();
    if (wanted == m_referenced)
        return;
    m_referenced = wanted;
    if (wanted)
        uv_ref(reinterpret_cast<uv_handle_t*>(&m_async));
    else
        uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
}

void Exchanger::Signal() {
    if (m_closing.load()) {
        std::lock_guard<std::mutex> lock(m_closeLock);
        m_closeCond.notify_all();
        return;
    }
    uv_async_send(&m_async);
}

void Exchanger::OnAsync(uv_async_t* handle) {
    Exchanger* self = static_cast<Exchanger*>(handle->data);
    napi_env env = self->m_env;
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    // One callback scope for the whole drain: ticks and microtasks queued by the handlers run after it.
    napi_callback_scope callbackScope = nullptr;
    napi_value resource = nullptr;
    if (self->m_context && self->m_resource && napi_get_reference_value(env, self->m_resource, &resource) == napi_ok)
        napi_open_callback_scope(env, resource, self->m_context, &callbackScope);
    self->Drain();
    self->UpdateRef();
    if (callbackScope)
        napi_close_callback_scope(env, callbackScope);
    napi_close_handle_scope(env, scope);
}

void Exchanger::Deliver(ExchangeEntry& entry) {
    if (!entry.handler)
        return;
    if (m_closing.load()) {
        try {
            entry.handler->OnExchangeDiscard(entry.record);
        } catch (...) {
            NW::NWLogError("Exchanger", __LINE__, "node::Exchanger::_EventProc", "Unexpected error occured!");
        }
        return;
    }
    Napi::Env env(m_env);
    try {
        Napi::HandleScope scope(env);
        entry.handler->OnExchangeEvent(env, entry.record);
        // A handler that returned with an exception pending (raw calls) is treated as if it had thrown.
        bool pending = false;
        if (napi_is_exception_pending(m_env, &pending) == napi_ok && pending) {
            napi_value error = nullptr;
            napi_get_and_clear_last_exception(m_env, &error);
            napi_fatal_exception(m_env, error);
        }
    } catch (const Napi::Error& error) {
        ReportUncaught(error);
    } catch (const std::exception& error) {
        NW::NWLogError("Exchanger", __LINE__, "node::Exchanger::_EventProc", "Unexpected error occured! %s",
                       error.what());
    } catch (...) {
        NW::NWLogError("Exchanger", __LINE__, "node::Exchanger::_EventProc", "Unexpected error occured!");
    }
}

void Exchanger::ReportUncaught(const Napi::Error& error) noexcept {
    // Reported the way the host reports any uncaught exception; nothing stays pending for the records
    // after this one. Nothing here may throw: the drain runs under libuv, outside any JavaScript call.
    napi_value value = nullptr;
    try {
        value = error.Value();
    } catch (...) {
    }
    bool pending = false;
    if (napi_is_exception_pending(m_env, &pending) == napi_ok && pending) {
        napi_value stale = nullptr;
        napi_get_and_clear_last_exception(m_env, &stale);
        if (!value)
            value = stale;
    }
    if (value)
        napi_fatal_exception(m_env, value);
}

uint32_t CreateExchanger(napi_env env) {
    ModuleEnv* state = ModuleEnv::Of(env);
    if (!state)
        return NW::NW_R_FAILURE;
    if (state->Bridge())
        return NW::NW_R_ALREADYRUNNING;
    Exchanger* exchanger = new (std::nothrow) Exchanger;
    if (!exchanger)
        return 1;
    const uint32_t result = exchanger->Start(env);
    if (result != 0) {
        delete exchanger;
        return result;
    }
    state->SetBridge(exchanger);
    return 0;
}

void* AllocEventBuffer(IExchangeHandler* handler, std::size_t size) {
    Exchanger* exchanger = handler ? handler->Bridge() : nullptr;
    return exchanger ? exchanger->AllocPayload(size) : nullptr;
}

void DropEventBuffer(IExchangeHandler* handler, void* block) {
    if (Exchanger* exchanger = handler ? handler->Bridge() : nullptr)
        exchanger->DropPayload(block);
}

uint32_t PostExchangeEvent(const NW::NWEventRecord& record, IExchangeHandler* handler, void* payload) {
    Exchanger* exchanger = handler ? handler->Bridge() : nullptr;
    if (!exchanger)
        return NW::NW_R_FAILURE;
    if (!exchanger->Post(record, handler, payload)) {
        // Not queued: its block will never be freed by a drain.
        exchanger->DropPayload(payload);
        return 1;
    }
    // A record posted on the JavaScript thread itself must keep the loop until it is run.
    if (exchanger->IsJSThread())
        exchanger->UpdateRef();
    return 0;
}

}  // namespace node
