#pragma once
// PublishPipe: the JavaScript face of one publish pipe (one published name of a pool). Feeds packets
// from JavaScript into the pipe, hears of the pipe's metadata, codec headers and peers (raised by its
// pool's dispatch), switches the current publisher and stops the pipe's peers.
//
// Lifetime: the native object is counted like its pool's. The pipe points back at its wrapper while
// the wrapper is bound; the wrapper clears that pointer under the pipe's lock before it lets go, so no
// report made afterwards names it, and records already posted hold their own counts.
#include <atomic>
#include <cstdint>
#include <memory>

#include <napi.h>

#include "src/Module.h"
#include "src/ModuleEnv.h"

namespace RTMP {
class PublisherMgr;
class PublishPipe;
struct PublishPipeReported;
}  // namespace RTMP

namespace AMF {
class AMFVar;
}

namespace node {

class PipeFeeder;
class PublishPoolWrap;

class PublishPipeWrap final : public EnvMember {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new PublishPipeWrap objects";

    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);
    static PublishPipeWrap* FromValue(const Napi::Value& value);

    // A new PublishPipe object for name in pool; with bind, bound to the pipe of that name (created when
    // it does not exist). Throws Error "EINTERNAL" when the pipe cannot be had.
    static Napi::Object Create(Napi::Env env, const Napi::Object& pool, const Napi::String& name, int32_t publishId,
                               bool bind);

    // Gives an unbound wrapper the pipe a report brought (with the reference the report carried); the
    // wrapper becomes one of the manager's users and the pipe's wrapper, and takes the pipe's peer counts
    // as they stand once reports name it.
    // False (the reference given back) when the pool's manager is gone, or is the default one and another
    // environment holds it.
    bool Adopt(RTMP::PublisherMgr* manager, RTMP::PublishPipe* pipe);
    // Lets go of a reported pipe whose last peer has left, when nothing else holds it (after a peer
    // change, and when the pipe is left with one reference).
    void KeepBooks();

    // Deliveries, on the JavaScript thread (called by the pool's dispatch).
    void Deliver(Napi::Env env, uint32_t propName);
    void DeliverMetaData(Napi::Env env, const void* value);
    void DeliverSeqHeader(Napi::Env env, uint32_t propName, const uint8_t* data, uint32_t length);
    void DeliverPeerChanged(Napi::Env env, uint32_t count, bool isPublisher);
    // What the stream had reported before the pipe named this wrapper, told once after its "publishStart".
    void DeliverReported(Napi::Env env);

    // Its pool told "publishStart" for it (JavaScript thread): that pool tells its "publishStop" too.
    void StartTold(PublishPoolWrap* pool);
    // True once, for the one "publishStop": after it, nothing more is told of the pipe.
    bool TakeStop();
    bool StopTold() const { return m_stopTold; }

    // The JavaScript object, or empty once it has been collected.
    Napi::Object GetObject(Napi::Env env) const;
    RTMP::PublishPipe* GetPipe() const { return m_pipe; }
    // The environment of its object (set before any pipe names the wrapper; never changes).
    napi_env GetEnv() const { return m_env; }

    // EnvMember: lets go of the pipe and its feeder.
    void OnEnvTeardown() override;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

private:
    PublishPipeWrap() = default;
    ~PublishPipeWrap();

    static void Finalize(napi_env env, void* native, void* hint);

    // Lets go of the pipe: stops feeding, clears the pipe's pointer to this wrapper, drops the reference,
    // the manager and the hold on the default manager.
    void LetGo();
    // While bound to a pipe of the default manager the wrapper is one of its environment's holds on it
    // (PublishPoolWrap::HoldDefault): no other environment's pool then reports, or binds, its pipes.
    bool HoldDefault();
    void DropDefault();
    // The self handle becomes weak: the object can be collected.
    void Dispose();

    Napi::Value ReleaseStream(const Napi::CallbackInfo& call);
    Napi::Value GetPublisherSize(const Napi::CallbackInfo& call);
    Napi::Value GetSubscriberSize(const Napi::CallbackInfo& call);
    Napi::Value GetPublishToken(const Napi::CallbackInfo& call);
    Napi::Value SwitchPublisher(const Napi::CallbackInfo& call);
    Napi::Value Close(const Napi::CallbackInfo& call);
    // __feed__: the packet its description makes, read whole before the pipe is looked at.
    struct FeedArgs;
    static FeedArgs ReadFeed(const Napi::CallbackInfo& call);
    static Napi::Value Feed(const Receiver& receiver, FeedArgs& args);

    template <Napi::Value (PublishPipeWrap::*Method)(const Napi::CallbackInfo&)>
    static napi_value Invoke(napi_env env, napi_callback_info info);

    std::atomic<int32_t> m_refs{1};
    RTMP::PublisherMgr* m_manager = nullptr;  // one of its users while set
    RTMP::PublishPipe* m_pipe = nullptr;      // one reference while set
    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;  // strong while it holds a pipe, weak before and after
    bool m_bound = false;
    uint32_t m_subscribers = 0;
    uint32_t m_publishers = 0;
    PipeFeeder* m_feeder = nullptr;
    PublishPoolWrap* m_teller = nullptr;  // counted
    bool m_stopTold = false;
    bool m_holdsDefault = false;
    // Read when the pipe came to name this wrapper; given to JavaScript by DeliverReported.
    std::unique_ptr<RTMP::PublishPipeReported> m_reported;
};

}  // namespace node
