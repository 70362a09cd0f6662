#pragma once
// The bridge from worker threads to a JavaScript thread: one per environment that loads the module.
// Workers post records with the binding object that is to receive them (the object names its bridge);
// a libuv async handle on the environment's loop wakes its JavaScript thread once per burst, and each
// record reaches its receiver's OnExchangeEvent in posting order.
//
// The handle keeps the host's loop alive only while something can still post: a running server,
// connector or pool holds the bridge (Hold/Release), and records already queued keep it too. A script
// that only loads the module therefore ends by itself.
//
// When the environment goes away the bridge closes: what is queued, and what threads still owe it, is
// discarded without JavaScript (each receiver gives back what its records hold), then the handle closes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <napi.h>
#include <uv.h>

#include "NW/NWEvent.h"
#include "bridge/EventFactory.h"
#include "conn/OwnerBacklog.h"

namespace node {

class Exchanger;

// What every binding object that receives bridged records implements.
class IExchangeHandler {
public:
    virtual ~IExchangeHandler() = default;
    // Runs on the JavaScript thread inside a handle scope. A JavaScript exception thrown from here is
    // reported as an uncaught exception; the drain goes on with the next record.
    virtual bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) = 0;
    // A record that will never be delivered (its environment is going away): gives back what it holds
    // besides what its completion frees. JavaScript thread, no JavaScript.
    virtual void OnExchangeDiscard(NW::NWEventRecord&) {}

    // The bridge records for this object go to: that of the environment it was made in. Bound on the
    // JavaScript thread before any thread may post for it.
    Exchanger* Bridge() const { return m_bridge; }
    void BindBridge(napi_env env);

private:
    Exchanger* m_bridge = nullptr;
};

class Exchanger : public EventFactory {
public:
    ~Exchanger() override;

    // Initialises the async handle on env's loop; 0 or the libuv error's result (25).
    uint32_t Start(napi_env env);

    // JavaScript thread: a running server, connector or pool keeps the loop alive until it stops.
    void Hold();
    void Release();

    // Called on the JavaScript thread when a record is posted there too, so that it keeps the loop.
    void UpdateRef();

    // A thread is yet to post a record here (a feeder's end): the close waits for it. The record's
    // receiver calls Arrived once it has run or been discarded (JavaScript thread).
    void Expect() { m_expected.fetch_add(1); }
    void Arrived() { m_expected.fetch_sub(1); }

    // The environment is going away (JavaScript thread, once, after every poster was stopped): waits a
    // bounded time for what is still expected, discards every record, closes the handle.
    void Close();
    // The environment's state lets go of the bridge; it is freed once its handle has closed too (and kept
    // for good when a post it expected never came).
    void Dispose();

    // What the connections reporting here hold for this thread's JavaScript (null when no memory could be
    // had: they count into the process's then).
    RTMP::OwnerBacklog::Totals* BacklogTotals() const { return m_backlogTotals; }

    napi_env GetEnv() const { return m_env; }
    bool IsJSThread() const { return std::this_thread::get_id() == m_jsThread; }

    // The bridge of env, or null.
    static Exchanger* Of(napi_env env);

protected:
    void Signal() override;
    void Deliver(ExchangeEntry& entry) override;

private:
    void ReportUncaught(const Napi::Error& error) noexcept;
    void Unref();
    static void OnAsync(uv_async_t* handle);
    static void OnHandleClosed(uv_handle_t* handle);

    uv_async_t m_async{};
    napi_env m_env = nullptr;
    napi_ref m_resource = nullptr;
    napi_async_context m_context = nullptr;
    std::thread::id m_jsThread;
    uint32_t m_holds = 0;  // JavaScript thread only
    bool m_referenced = false;
    bool m_closed = false;   // the handle is closed (or closing)
    std::atomic<bool> m_closing{false};  // records are discarded, not delivered
    bool m_kept = false;     // never freed: a thread may still post
    std::atomic<int32_t> m_expected{0};
    std::atomic<uint32_t> m_owners{2};  // the environment's state and the handle's close
    RTMP::OwnerBacklog::Totals* const m_backlogTotals = RTMP::OwnerBacklog::Totals::Create();
    // Wakes a closing bridge when a record comes (posts do not signal the host's loop any more then).
    std::mutex m_closeLock;
    std::condition_variable m_closeCond;
};

// 0; 35 when env has its bridge already; 1 when it cannot be allocated; the result of Start otherwise
// (the bridge is then dropped again).
uint32_t CreateExchanger(napi_env env);
// size zero-filled bytes for a record's variable data, from the bridge of handler, or null (no bridge, no
// memory). A block taken must be posted for handler with PostExchangeEvent (payload argument) or given
// back with DropEventBuffer.
void* AllocEventBuffer(IExchangeHandler* handler, std::size_t size);
void DropEventBuffer(IExchangeHandler* handler, void* block);
// Queues a copy of record for handler on its bridge; payload is the block from AllocEventBuffer that the
// record's pointers lead into, or null. 0; 25 when there is no bridge or no handler; 1 when no memory
// could be had for the record (its block is then given back).
uint32_t PostExchangeEvent(const NW::NWEventRecord& record, IExchangeHandler* handler, void* payload = nullptr);

}  // namespace node
