#pragma once
// What the JavaScript classes of the fronts share (RTMPServer, RTMPConnector, RTSPConnector): the object
// and its options, the state, the start checks, and how a running front holds its object and the bridge
// until its close has drained. On the JavaScript thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <napi.h>

#include "NW/NWEvent.h"
#include "NW/NWOptions.h"
#include "src/Exchanger.h"
#include "src/Module.h"
#include "src/ModuleEnv.h"

namespace node {

class FrontWrap : public IExchangeHandler, public EnvMember {
public:
    enum State : uint32_t { STATE_CREATED = 0, STATE_RUNNING = 1, STATE_CLOSED = 2, STATE_FAILED = 3 };

    Napi::Object Self(Napi::Env env) const;

    State m_state = STATE_CREATED;
    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;  // weak, strong while the front runs
    napi_ref m_options = nullptr;  // weak: the object's "options" property keeps it
    // The front's option store when it is not the options object's own; lives as long as the front.
    std::unique_ptr<NW::NWOptions> m_store;
    bool m_holding = false;   // holds the bridge (the host's loop)
    bool m_selfHeld = false;  // m_self is strong
    std::string m_startRefusal;  // why start refused (_NamesNoPool), for its callback

    // The record a closed front posts to itself: the reports queued before it have been delivered.
    static constexpr uint32_t kEvRelease = 0xFE;

    // Wraps the receiver (this must be the first base of the class) with the class's tag, weak: one
    // nobody refers to is collected. Keeps the options argument and sets the read-only "options".
    void _Wrap(const Napi::CallbackInfo& info, ClassId id);
    // The argument of start: its callback, else TypeError "Invalid callback".
    static Napi::Function ReadStartCallback(const Napi::CallbackInfo& info);
    // The checks of start: false when the callback has been answered (running already, or closed or
    // failed, which stays failed).
    bool _StartChecks(const Receiver& receiver, const Napi::Function& callback, const char* runningText,
                      const char* stateText);
    // The end of start: running, with its object and the bridge held, and the callback with null and
    // then `more`; or failed and the callback with Error(failure, with the code's reason).
    void _StartDone(Napi::Env env, const Napi::Function& callback, const Napi::Value& receiver, uint32_t code,
                    const char* failure, const std::vector<napi_value>& more = {});
    // Publishers of a server or connector go into the pool its publishId names, which must exist when it
    // starts (a destroyed pool of one's own names none), or every publish would fail later: true, with
    // the words in m_startRefusal, when it names none. Nothing has started then, and the same object
    // starts once the id names a pool.
    bool _NamesNoPool(int64_t publishId);
    // Calls back Error(m_startRefusal), which it clears; the state stays as it was.
    void _TellRefusal(Napi::Env env, const Napi::Function& callback, const Napi::Value& receiver);
    void _HoldBridge();
    void _ReleaseBridge();
    // The front has stopped: closed; its object is let go once the reports queued before have been
    // delivered; emit("close").
    void _Closed(Napi::Env env);
    // The release record; true when record is one.
    bool _OnRelease(const NW::NWEventRecord& record);

    // EnvMember: the front stops (closed, without "close": no JavaScript runs any more).
    void OnEnvTeardown() override;

protected:
    // Stops and deletes the front when there is one: its threads have let go of every object after.
    virtual void _StopFront() = 0;
    // The finalizer: what the object holds goes, then the native object.
    static void Finalize(napi_env env, void* native, void* hint);
};

}  // namespace node
