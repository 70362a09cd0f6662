#pragma once
// PublishPool: the JavaScript view of one publish pool of the live hub (the default one, or one of its
// own). Hears of the pool's pipes on the hub's threads (PublishHandler), turns each report into a bridge
// record, and on the JavaScript thread raises the pool's and the pipes' events.
//
// Lifetime: the native object is counted. The JavaScript object holds one count until it is collected,
// and every record posted for it holds one until the record has run, so a record never reaches a pool
// that is gone. Before the JavaScript count goes the pool takes itself off its manager and waits until no
// hub thread is inside one of its reports.
//
// The default manager is the process's, but it reports to one pool and a pipe names one pipe object: one
// environment at a time holds it, from its first default pool until each of its default pools is
// destroyed and each of its pipe objects on the manager has let go (or until it ends). A default pool of
// another environment is refused meanwhile; a destroyed pool tells of no new stream.
#include <atomic>
#include <cstdint>

#include <napi.h>

#include "media/PublishPipe.h"
#include "src/Exchanger.h"
#include "src/ModuleEnv.h"

namespace RTMP {
class PublisherMgr;
}

namespace node {

class PublishPipeWrap;

class PublishPoolWrap : public IExchangeHandler, public RTMP::PublishHandler, public EnvMember {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new PublishPool objects";
    static constexpr const char* kDefaultHeldText = "The default publish pool is held by another thread";

    // Record types posted by the reports.
    enum : uint32_t {
        EV_READY = 0,
        EV_PIPE_CREATED = 1,
        EV_PIPE_REMOVED = 2,
        EV_METADATA = 3,
        EV_AAC_HEADER = 4,
        EV_AVC_HEADER = 5,
        EV_AUDIO_START = 6,
        EV_VIDEO_START = 7,
        EV_PEER_CHANGED = 8,
        EV_PIPE_UNSHARED = 9,
    };

    // Registers the class and the factories createPublishPool and getDefaultPublishPool on exports.
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);
    // The native object of a PublishPool instance, or null.
    static PublishPoolWrap* FromValue(const Napi::Value& value);

    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override;

    void OnReady() override;
    void OnPipeCreated(RTMP::PublishPipe* pipe) override;
    void OnPipeRemoved(RTMP::PublishPipe* pipe) override;
    void OnMetaData(RTMP::PublishPipe* pipe, AMF::AMFVarPtr value) override;
    void OnAACSeqHdr(RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length) override;
    void OnAVCSeqHdr(RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length) override;
    void OnAudioStart(RTMP::PublishPipe* pipe) override;
    void OnVideoStart(RTMP::PublishPipe* pipe) override;
    void OnPeerChanged(RTMP::PublishPipe* pipe, uint32_t count, bool isPublisher) override;
    void OnPipeUnshared(RTMP::PublishPipe* pipe) override;

    // EnvMember: the hub reports to the pool no more.
    void OnEnvTeardown() override;

    // One hold of env on the default manager (a default pool, or a pipe object bound to one of its pipes);
    // false while another environment has any. Any thread.
    static bool HoldDefault(napi_env env);
    // True when a server or connector may start with this publishId: the default pool (0), or a pool of
    // its own that exists and has not been destroyed. Any thread.
    static bool NamesPool(int32_t publishId);
    static void LeaveDefault(napi_env env);

    bool IsDestroyed() const { return m_destroyed; }
    int32_t GetPublishId() const { return m_publishId; }
    RTMP::PublisherMgr* GetManager() const { return m_manager; }

    // "publishStop" for a pipe JavaScript closed: on the pool's object and then the pipe's (JavaScript
    // thread, at the close; pipe is the pipe's object).
    void TellStop(Napi::Env env, PublishPipeWrap* wrapper, const Napi::Object& pipe);

    // Counts of the native object; the last Release deletes it (JavaScript thread).
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Records posted and not yet run (for tests).
    static int64_t PendingRecords();

private:
    PublishPoolWrap(int32_t publishId, RTMP::PublisherMgr* manager);
    ~PublishPoolWrap() override;

    static void Finalize(napi_env env, void* native, void* hint);
    static void RecordDone(NW::NWEventRecord* record);

    // Posts one report for the JavaScript thread; wrapper (may be null) is kept until the record has run.
    void Post(uint32_t type, uintptr_t p1, uintptr_t p2, uint32_t length, uint32_t flag, void* block,
              PublishPipeWrap* wrapper);
    // The pipe's wrapper as the pipe stores it (read under the pipe's or the manager's lock), when it is
    // of this pool's environment.
    PublishPipeWrap* WrapperOf(RTMP::PublishPipe* pipe) const;
    void OnSeqHeader(uint32_t type, RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length, const char* where);

    // Lets go of the pool's hold on the default manager, if it has one (JavaScript thread).
    void DropDefault();

    // The pool's JavaScript object, or empty once it has been collected.
    Napi::Object GetObject(Napi::Env env) const;
    void OnPipeCreatedEvent(Napi::Env env, NW::NWEventRecord& record, const Napi::Object& self,
                            const Napi::Function& callback);

    // Methods.
    Napi::Value GetStreamNames(const Napi::CallbackInfo& call);
    Napi::Value ReleaseStream(const Napi::CallbackInfo& call);
    Napi::Value GetPublisherSize(const Napi::CallbackInfo& call);
    Napi::Value GetSubscriberSize(const Napi::CallbackInfo& call);
    Napi::Value GetPublishToken(const Napi::CallbackInfo& call);
    Napi::Value Exists(const Napi::CallbackInfo& call);
    Napi::Value SwitchPublisher(const Napi::CallbackInfo& call);
    Napi::Value Destroy(const Napi::CallbackInfo& call);
    Napi::Value CreatePublishPipe(const Napi::CallbackInfo& call);

    template <Napi::Value (PublishPoolWrap::*Method)(const Napi::CallbackInfo&)>
    static napi_value Invoke(napi_env env, napi_callback_info info);

    // The manager of the pool, reporting "error" on the object when there is none.
    RTMP::PublisherMgr* ManagerOrError(const Napi::CallbackInfo& call);
    // What read answers of the pipe named by the first argument; 0 when the pool or the pipe is not there.
    Napi::Value PipeNumber(const Napi::CallbackInfo& call, double (*read)(RTMP::PublishPipe& pipe));

    std::atomic<int32_t> m_refs{1};
    const int32_t m_publishId;
    RTMP::PublisherMgr* m_manager;  // the pool is one of its users
    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;  // strong until "destroy", then weak
    bool m_held = false;        // holds the bridge (keeps the host's loop) until "destroy"
    bool m_collected = false;
    bool m_destroyed = false;
    static void RetireId(int32_t publishId);
    bool m_holdsDefault = false;
};

}  // namespace node
