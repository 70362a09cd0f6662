#pragma once
// The bridge from worker threads to the JavaScript thread: one per process. Workers post records with the
// binding object that is to receive them; a libuv async handle on the host's loop wakes the JavaScript
// thread once per burst, and each record reaches its receiver's OnExchangeEvent in posting order.
//
// The handle keeps the host's loop alive only while something can still post: a running server,
// connector or pool holds the bridge (Hold/Release), and records already queued keep it too. A script
// that only loads the module therefore ends by itself.
#include <cstddef>
#include <cstdint>
#include <thread>

#include <napi.h>
#include <uv.h>

#include "NW/NWEvent.h"
#include "bridge/EventFactory.h"

namespace node {

// What every binding object that receives bridged records implements.
class IExchangeHandler {
public:
    virtual ~IExchangeHandler() = default;
    // Runs on the JavaScript thread inside a handle scope. A JavaScript exception thrown from here is
    // reported as an uncaught exception; the drain goes on with the next record.
    virtual bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) = 0;
};

class Exchanger : public EventFactory {
public:
    // Initialises the async handle on env's loop; 0 or the libuv error's result (25).
    uint32_t Start(napi_env env);

    // JavaScript thread: a running server, connector or pool keeps the loop alive until it stops.
    void Hold();
    void Release();

    // Called on the JavaScript thread when a record is posted there too, so that it keeps the loop.
    void UpdateRef();

    napi_env GetEnv() const { return m_env; }
    bool IsJSThread() const { return std::this_thread::get_id() == m_jsThread; }

    static Exchanger* Instance();

protected:
    void Signal() override;
    void Deliver(ExchangeEntry& entry) override;

private:
    void ReportUncaught(const Napi::Error& error) noexcept;
    static void OnAsync(uv_async_t* handle);
    static void OnEnvCleanup(void* arg);

    uv_async_t m_async{};
    napi_env m_env = nullptr;
    napi_ref m_resource = nullptr;
    napi_async_context m_context = nullptr;
    std::thread::id m_jsThread;
    uint32_t m_holds = 0;  // JavaScript thread only
    bool m_referenced = false;
    bool m_closed = false;
};

// 0; 35 when the bridge exists already; 1 when it cannot be allocated; the result of Start otherwise
// (the bridge is then dropped again).
uint32_t CreateExchanger(napi_env env);
// size zero-filled bytes for a record's variable data, or null (no bridge, no memory). A block taken
// must be posted with PostExchangeEvent (payload argument) or given back with DropEventBuffer.
void* AllocEventBuffer(std::size_t size);
void DropEventBuffer();
// Queues a copy of record for handler; payload is the block from AllocEventBuffer that the record's
// pointers lead into, or null. 0; 25 when there is no bridge or no handler; 1 when no memory could be had
// for the record (its block is then given back).
uint32_t PostExchangeEvent(const NW::NWEventRecord& record, IExchangeHandler* handler, void* payload = nullptr);

}  // namespace node
