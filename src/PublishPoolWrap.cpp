#include "src/PublishPoolWrap.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "NW/NWLogger.h"
#include "NW/NWMemPool.h"
#include "media/PublisherMgr.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/ModuleEnv.h"
#include "src/PublishPipeWrap.h"

namespace node {

namespace {

constexpr const char* kInvalidConstructor = "Invalid constructor arguments";
constexpr const char* kInvalidArguments = "Invalid arguments";
constexpr const char* kCreateFailed = "Failed to create new PublishPool object";

// The default manager reports to one handler, and a pipe names one wrapper: one environment at a time
// may have default pools and pipe objects on it, or its reports would reach the wrong thread (or none).
struct DefaultHolder {
    std::mutex lock;
    napi_env env = nullptr;
    uint32_t holds = 0;  // its default pools not destroyed, and its pipe objects bound to the manager's pipes
};

DefaultHolder& TheDefaultHolder() {
    // Leaked: wrappers may let go of their holds while static destructors run.
    static DefaultHolder* s_holder = new DefaultHolder;
    return *s_holder;
}

// The rest of a record's arguments, in its payload.
struct RecordArgs {
    PublishPoolWrap* pool;
    PublishPipeWrap* wrapper;
    uint32_t length;
    uint32_t flag;
};
static_assert(sizeof(RecordArgs) <= NW::NWEventRecord::kPayloadSize, "record arguments fit the payload");

RecordArgs ArgsOf(const NW::NWEventRecord& record) {
    RecordArgs args;
    std::memcpy(&args, record.payload, sizeof args);
    return args;
}

std::atomic<int64_t> g_pending{0};

Napi::Value CreatePublishPool(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 2 || !call[0].IsBoolean() || !call[1].IsObject())
        throw Napi::TypeError::New(env, kInvalidConstructor);
    return NewClassInstance(env, CLASS_PUBLISHPOOL, {call[0], call[1]});
}

// The pool of the environment's first call, until its "destroy"; then a new one.
Napi::Value GetDefaultPublishPool(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    ModuleEnv* state = ModuleEnv::Of(env);
    if (!state)
        throw Napi::Error::New(env, "EINTERNAL");
    if (state->m_defaultPool) {
        napi_value value = nullptr;
        if (napi_get_reference_value(env, state->m_defaultPool, &value) == napi_ok && value) {
            // A destroyed pool no longer holds the default pool: another thread may have taken it since.
            PublishPoolWrap* kept = PublishPoolWrap::FromValue(Napi::Value(env, value));
            if (kept && !kept->IsDestroyed())
                return Napi::Value(env, value);
        }
    }
    Napi::Object pool =
        NewClassInstance(env, CLASS_PUBLISHPOOL, {Napi::Boolean::New(env, true), Napi::Object::New(env)});
    napi_ref ref = nullptr;
    napi_status status = napi_create_reference(env, pool, 0, &ref);
    NAPI_THROW_IF_FAILED(env, status, Napi::Value());
    if (state->m_defaultPool)
        napi_delete_reference(env, state->m_defaultPool);
    state->m_defaultPool = ref;
    return pool;
}

// Ids of destroyed pools of their own (ids are never used twice).
struct RetiredIds {
    std::mutex lock;
    std::unordered_set<int32_t> ids;
};

RetiredIds& TheRetiredIds() {
    static RetiredIds* s_ids = new RetiredIds;  // leaked, as the default holder
    return *s_ids;
}

}  // namespace

void PublishPoolWrap::RetireId(int32_t publishId) {
    RetiredIds& retired = TheRetiredIds();
    std::lock_guard<std::mutex> guard(retired.lock);
    retired.ids.insert(publishId);
}

bool PublishPoolWrap::NamesPool(int32_t publishId) {
    if (publishId == 0)
        return true;  // the default pool, made on first use
    {
        RetiredIds& retired = TheRetiredIds();
        std::lock_guard<std::mutex> guard(retired.lock);
        if (retired.ids.count(publishId) != 0)
            return false;
    }
    return RTMP::FindPublisherMgr(publishId) != nullptr;
}

bool PublishPoolWrap::HoldDefault(napi_env env) {
    DefaultHolder& holder = TheDefaultHolder();
    std::lock_guard<std::mutex> guard(holder.lock);
    if (holder.holds > 0 && holder.env != env)
        return false;
    holder.env = env;
    ++holder.holds;
    return true;
}

void PublishPoolWrap::LeaveDefault(napi_env env) {
    DefaultHolder& holder = TheDefaultHolder();
    std::lock_guard<std::mutex> guard(holder.lock);
    if (holder.holds == 0 || holder.env != env)
        return;
    if (--holder.holds == 0)
        holder.env = nullptr;
}

void PublishPoolWrap::DropDefault() {
    if (m_holdsDefault)
        LeaveDefault(m_env);
    m_holdsDefault = false;
}

// ---------------------------------------------------------------------------------------------------
// Registration and construction

template <Napi::Value (PublishPoolWrap::*Method)(const Napi::CallbackInfo&)>
napi_value PublishPoolWrap::Invoke(napi_env env, napi_callback_info info) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        PublishPoolWrap* pool = FromValue(call.This());
        if (!pool)
            throw Napi::TypeError::New(env, kInvalidArguments);
        return (pool->*Method)(call);
    });
}

void PublishPoolWrap::Init(Napi::Env env, Napi::Object exports) {
    std::vector<napi_property_descriptor> properties = {
        PrototypeMethod("getStreamNames", &Invoke<&PublishPoolWrap::GetStreamNames>),
        PrototypeMethod("__releaseStream__", &Invoke<&PublishPoolWrap::ReleaseStream>),
        PrototypeMethod("getPublisherSize", &Invoke<&PublishPoolWrap::GetPublisherSize>),
        PrototypeMethod("getSubscriberSize", &Invoke<&PublishPoolWrap::GetSubscriberSize>),
        PrototypeMethod("getPublishToken", &Invoke<&PublishPoolWrap::GetPublishToken>),
        PrototypeMethod("exists", &Invoke<&PublishPoolWrap::Exists>),
        PrototypeMethod("switchPublisher", &Invoke<&PublishPoolWrap::SwitchPublisher>),
        PrototypeMethod("destroy", &Invoke<&PublishPoolWrap::Destroy>),
        PrototypeMethod("createPublishPipe", &Invoke<&PublishPoolWrap::CreatePublishPipe>),
    };
    DefineClass(env, exports, CLASS_PUBLISHPOOL, "PublishPool", &Construct<PublishPoolWrap>, properties);
    SetExportMethod(env, exports, "getDefaultPublishPool", &Callback<GetDefaultPublishPool>);
    SetExportMethod(env, exports, "createPublishPool", &Callback<CreatePublishPool>);
}

void PublishPoolWrap::New(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 2 || !call[0].IsBoolean() || !call[1].IsObject())
        throw Napi::TypeError::New(env, kInvalidConstructor);
    const bool isDefault = call[0].As<Napi::Boolean>().Value();
    // A pool of its own that cannot be made is an error: falling back to the default pool would mix
    // the application's streams with the servers'.
    const int32_t publishId = isDefault ? 0 : RTMP::CreatePublisherMgr();
    if (!isDefault && publishId == 0)
        throw Napi::Error::New(env, kCreateFailed);
    RTMP::PublisherMgr* manager = RTMP::AcquirePublisherMgr(publishId);
    if (!manager) {
        RTMP::RemovePublisherMgr(publishId);
        throw Napi::Error::New(env, kCreateFailed);
    }
    PublishPoolWrap* pool = new (std::nothrow) PublishPoolWrap(publishId, manager);
    if (!pool) {
        RTMP::ReleasePublisherMgr(manager);
        RTMP::RemovePublisherMgr(publishId);
        throw Napi::Error::New(env, kCreateFailed);
    }
    napi_value self = call.This();
    napi_status status = napi_wrap(env, self, pool, &PublishPoolWrap::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        pool->Release();
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    pool->m_env = env;
    // Refused before the pool is anybody's handler: what was wrapped goes with the object.
    if (isDefault && !HoldDefault(env))
        throw Napi::Error::New(env, kDefaultHeldText);
    pool->m_holdsDefault = isDefault;
    TagInstance(env, self, CLASS_PUBLISHPOOL);
    pool->BindBridge(env);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Join(pool);
    napi_create_reference(env, self, 1, &pool->m_self);
    if (pool->Bridge()) {
        pool->Bridge()->Hold();
        pool->m_held = true;
    }

    Napi::Object object(env, self);
    DefineOwn(object, P_PUBLISHID, Napi::Number::New(env, publishId));
    DefineOwn(object, P_OPTIONS, call[1]);
    DefineOwn(object, P_PIPES, Napi::Object::New(env));
    // Replaces any handler before it: a second pool of this environment on the default manager takes its
    // reports over, as does the first pool of an environment that took the default pool over.
    manager->SetHandler(pool);
}

PublishPoolWrap* PublishPoolWrap::FromValue(const Napi::Value& value) {
    return Tagged<PublishPoolWrap>(value, CLASS_PUBLISHPOOL);
}

PublishPoolWrap::PublishPoolWrap(int32_t publishId, RTMP::PublisherMgr* manager)
    : m_publishId(publishId), m_manager(manager) {}

PublishPoolWrap::~PublishPoolWrap() {
    // The registry deletes a removed manager with its last user.
    RTMP::ReleasePublisherMgr(m_manager);
}

void PublishPoolWrap::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

int64_t PublishPoolWrap::PendingRecords() {
    return g_pending.load();
}

void PublishPoolWrap::Finalize(napi_env env, void* native, void*) {
    auto* pool = static_cast<PublishPoolWrap*>(native);
    pool->m_collected = true;
    pool->DropDefault();
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Leave(pool);
    // From here on no hub thread reports to this pool; what was posted holds its own counts.
    pool->m_manager->ClearHandler(pool);
    // The manager goes once its last user (pipes fed from here, publishers, servers) lets go.
    if (pool->m_publishId != 0) {
        RTMP::RemovePublisherMgr(pool->m_publishId);
        // Unregistered, the id names no pool anyway.
        RetiredIds& retired = TheRetiredIds();
        std::lock_guard<std::mutex> guard(retired.lock);
        retired.ids.erase(pool->m_publishId);
    }
    if (pool->m_self)
        napi_delete_reference(env, pool->m_self);
    pool->m_self = nullptr;
    if (pool->m_held)
        pool->Bridge()->Release();
    pool->m_held = false;
    pool->Release();
}

void PublishPoolWrap::OnEnvTeardown() {
    // The hub's threads are the process's: they go on for other environments, but not to this pool.
    m_manager->ClearHandler(this);
    DropDefault();
}

Napi::Object PublishPoolWrap::GetObject(Napi::Env env) const {
    napi_value value = nullptr;
    if (m_collected || !m_self || napi_get_reference_value(env, m_self, &value) != napi_ok || !value)
        return Napi::Object();
    return Napi::Object(env, value);
}

// ---------------------------------------------------------------------------------------------------
// Reports from the hub (its threads, under a pipe's or the manager's lock: build and post, nothing more)

PublishPipeWrap* PublishPoolWrap::WrapperOf(RTMP::PublishPipe* pipe) const {
    auto* wrapper = pipe ? static_cast<PublishPipeWrap*>(pipe->GetUserPointer()) : nullptr;
    // A pool of the default manager hears of every environment's pipes there; only its own have objects
    // it may reach.
    return wrapper && wrapper->GetEnv() == m_env ? wrapper : nullptr;
}

void PublishPoolWrap::Post(uint32_t type, uintptr_t p1, uintptr_t p2, uint32_t length, uint32_t flag, void* block,
                           PublishPipeWrap* wrapper) {
    NW::NWEventRecord record(type << 16, p1, p2, false, &PublishPoolWrap::RecordDone);
    RecordArgs args{this, wrapper, length, flag};
    std::memcpy(record.payload, &args, sizeof args);
    // The pool (its handler is set) and the wrapper (the pipe still names it) are alive here: their
    // JavaScript counts go only after the reports to them have stopped.
    AddRef();
    if (wrapper)
        wrapper->AddRef();
    g_pending.fetch_add(1, std::memory_order_relaxed);
    if (PostExchangeEvent(record, this, block) == 0)
        return;
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    NW::NWLogError("PublishPool", __LINE__, "node::PublishPool::Post", "Failed to post event %u.", type);
    if (type == EV_METADATA)
        delete reinterpret_cast<AMF::AMFVarPtr*>(p2);
    // Neither count can be the last one here (see above).
    if (wrapper)
        wrapper->Release();
    Release();
}

void PublishPoolWrap::OnReady() {
    Post(EV_READY, 0, 0, 0, 0, nullptr, nullptr);
}

void PublishPoolWrap::OnPipeCreated(RTMP::PublishPipe* pipe) {
    if (pipe)
        Post(EV_PIPE_CREATED, reinterpret_cast<uintptr_t>(pipe), 0, 0, 0, nullptr, nullptr);
}

void PublishPoolWrap::OnPipeRemoved(RTMP::PublishPipe* pipe) {
    if (PublishPipeWrap* wrapper = WrapperOf(pipe))
        Post(EV_PIPE_REMOVED, reinterpret_cast<uintptr_t>(wrapper), 0, 0, 0, nullptr, wrapper);
}

void PublishPoolWrap::OnMetaData(RTMP::PublishPipe* pipe, AMF::AMFVarPtr value) {
    PublishPipeWrap* wrapper = WrapperOf(pipe);
    if (!wrapper || !value)
        return;
    auto* held = new (std::nothrow) AMF::AMFVarPtr(std::move(value));
    if (!held)
        return;
    Post(EV_METADATA, reinterpret_cast<uintptr_t>(wrapper), reinterpret_cast<uintptr_t>(held), 0, 0, nullptr, wrapper);
}

void PublishPoolWrap::OnSeqHeader(uint32_t type, RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length,
                                  const char* where) {
    PublishPipeWrap* wrapper = WrapperOf(pipe);
    if (!wrapper || !data || length == 0)
        return;
    void* block = AllocEventBuffer(this, length);
    if (!block) {
        NW::NWLogError("PublishPool", __LINE__, where, "Failed to alloc event buffer.");
        return;
    }
    std::memcpy(block, data, length);
    Post(type, reinterpret_cast<uintptr_t>(wrapper), reinterpret_cast<uintptr_t>(block), length, 0, block, wrapper);
}

void PublishPoolWrap::OnAACSeqHdr(RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length) {
    OnSeqHeader(EV_AAC_HEADER, pipe, data, length, "node::PublishPool::OnAACSeqHdr");
}

void PublishPoolWrap::OnAVCSeqHdr(RTMP::PublishPipe* pipe, const uint8_t* data, uint32_t length) {
    OnSeqHeader(EV_AVC_HEADER, pipe, data, length, "node::PublishPool::OnAVCSeqHdr");
}

void PublishPoolWrap::OnAudioStart(RTMP::PublishPipe* pipe) {
    if (PublishPipeWrap* wrapper = WrapperOf(pipe))
        Post(EV_AUDIO_START, reinterpret_cast<uintptr_t>(wrapper), 0, 0, 0, nullptr, wrapper);
}

void PublishPoolWrap::OnVideoStart(RTMP::PublishPipe* pipe) {
    if (PublishPipeWrap* wrapper = WrapperOf(pipe))
        Post(EV_VIDEO_START, reinterpret_cast<uintptr_t>(wrapper), 0, 0, 0, nullptr, wrapper);
}

void PublishPoolWrap::OnPeerChanged(RTMP::PublishPipe* pipe, uint32_t count, bool isPublisher) {
    if (PublishPipeWrap* wrapper = WrapperOf(pipe))
        Post(EV_PEER_CHANGED, reinterpret_cast<uintptr_t>(wrapper), count, 0, isPublisher ? 1 : 0, nullptr, wrapper);
}

void PublishPoolWrap::OnPipeUnshared(RTMP::PublishPipe* pipe) {
    // The wrapper may hold the last reference: a peer that left while its report was on the way, or
    // before the wrapper was made, took its own last.
    if (PublishPipeWrap* wrapper = WrapperOf(pipe))
        Post(EV_PIPE_UNSHARED, reinterpret_cast<uintptr_t>(wrapper), 0, 0, 0, nullptr, wrapper);
}

// Completion of every record, after its dispatch (or instead of it): gives back what the dispatch did
// not take, then the counts.
void PublishPoolWrap::RecordDone(NW::NWEventRecord* record) {
    RecordArgs args = ArgsOf(*record);
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    switch (record->Type()) {
    case EV_PIPE_CREATED:
        if (auto* pipe = record->P1<RTMP::PublishPipe>())
            args.pool->m_manager->ReleasePipe(&pipe, false);
        break;
    case EV_METADATA:
        delete record->P2<AMF::AMFVarPtr>();
        break;
    default:
        break;
    }
    record->p1 = record->p2 = 0;
    if (args.wrapper)
        args.wrapper->Release();
    args.pool->Release();
}

// ---------------------------------------------------------------------------------------------------
// Dispatch on the JavaScript thread

bool PublishPoolWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    const uint32_t type = record.Type();
    const RecordArgs args = ArgsOf(record);
    Napi::Object self = GetObject(env);
    if (self.IsEmpty())
        return false;  // collected: the completion gives everything back

    // The pool's own events need its callback; the pipes' deliveries do not.
    Napi::Function callback;
    if (type <= EV_PIPE_REMOVED) {
        Napi::Value value = self.Get(PropString(env, P_INTERNALCALLBACK));
        if (!value.IsFunction()) {
            // Nobody in JavaScript could catch a throw from here; what the record holds is given back.
            NW::NWLogError("PublishPool", __LINE__, "node::PublishPool::OnExchangeEvent", "Undefined function :%s",
                           GetPropName(P_INTERNALCALLBACK).c_str());
            return false;
        }
        callback = value.As<Napi::Function>();
    }

    PublishPipeWrap* wrapper = args.wrapper;
    // After its "publishStop" nothing more is told of a pipe (reports made before its close arrive late).
    if (wrapper && type != EV_PIPE_UNSHARED && type != EV_PEER_CHANGED && wrapper->StopTold())
        return true;
    switch (type) {
    case EV_READY:
        callback.MakeCallback(self, {PropString(env, P_READY)});
        break;
    case EV_PIPE_CREATED:
        OnPipeCreatedEvent(env, record, self, callback);
        break;
    case EV_PIPE_REMOVED: {
        Napi::Object pipe = wrapper->GetObject(env);
        if (pipe.IsEmpty() || !wrapper->TakeStop())
            break;
        callback.MakeCallback(self, {PropString(env, P_PUBLISHSTOP), pipe});
        wrapper->Deliver(env, P_PUBLISHSTOP);
        break;
    }
    case EV_METADATA:
        if (auto* value = record.P2<AMF::AMFVarPtr>()) {
            record.p2 = 0;
            std::unique_ptr<AMF::AMFVarPtr> taken(value);
            wrapper->DeliverMetaData(env, taken.get());
        }
        break;
    case EV_AAC_HEADER:
    case EV_AVC_HEADER:
        wrapper->DeliverSeqHeader(env, type == EV_AAC_HEADER ? P_AACSEQHEADER : P_AVCSEQHEADER,
                                  record.P2<const uint8_t>(), args.length);
        break;
    case EV_AUDIO_START:
        wrapper->Deliver(env, P_AUDIOSTART);
        break;
    case EV_VIDEO_START:
        wrapper->Deliver(env, P_VIDEOSTART);
        break;
    case EV_PEER_CHANGED:
        // The books are kept after the stop too; only the telling ends.
        if (wrapper->StopTold())
            wrapper->KeepBooks();
        else
            wrapper->DeliverPeerChanged(env, uint32_t(record.p2), args.flag != 0);
        break;
    case EV_PIPE_UNSHARED:
        wrapper->KeepBooks();
        break;
    default:
        break;
    }
    return true;
}

void PublishPoolWrap::OnPipeCreatedEvent(Napi::Env env, NW::NWEventRecord& record, const Napi::Object& self,
                                         const Napi::Function& callback) {
    auto* pipe = record.P1<RTMP::PublishPipe>();
    if (!pipe)
        return;
    PublishPipeWrap* wrapper = WrapperOf(pipe);
    Napi::Object object;
    bool adopted = false;
    if (wrapper) {
        // Made by createPublishPipe: no second object; the completion drops the record's reference.
        object = wrapper->GetObject(env);
        if (object.IsEmpty())
            return;
    } else if (pipe->GetUserPointer() || pipe->GetCreateMode() == RTMP::PublisherMgr::CREATE_APPLICATION ||
               m_destroyed) {
        // Another environment's pipe object (never overwritten), one made by createPublishPipe and closed
        // before this report, or a destroyed pool, which tells of no new stream: nothing to report, and
        // the completion gives back the record's reference.
        return;
    } else {
        const NW::NWPString& name = pipe->GetName();
        object = PublishPipeWrap::Create(env, self, Napi::String::New(env, name.c_str(), name.length()), m_publishId,
                                         false);
        wrapper = PublishPipeWrap::FromValue(object);
        if (!wrapper)
            return;
        // The wrapper keeps the record's reference (or gives it back when it cannot be had).
        record.p1 = 0;
        if (!wrapper->Adopt(m_manager, pipe))
            return;
        adopted = true;
    }
    // A pipe whose peers have all left before it had a wrapper heard no report of their leaving: it is
    // let go after its start, whatever the callbacks do.
    wrapper->StartTold(this);
    std::exception_ptr thrown;
    try {
        callback.MakeCallback(self, {PropString(env, P_PUBLISHSTART), object});
        wrapper->Deliver(env, P_PUBLISHSTART);
        wrapper->DeliverReported(env);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (adopted)
        wrapper->KeepBooks();
    if (thrown)
        std::rethrow_exception(thrown);
}

void PublishPoolWrap::TellStop(Napi::Env env, PublishPipeWrap* wrapper, const Napi::Object& pipe) {
    Napi::Object self = GetObject(env);
    if (!self.IsEmpty()) {
        Napi::Value callback = self.Get(PropString(env, P_INTERNALCALLBACK));
        if (callback.IsFunction())
            callback.As<Napi::Function>().Call(self, {PropString(env, P_PUBLISHSTOP), pipe});
    }
    wrapper->Deliver(env, P_PUBLISHSTOP);
}

// ---------------------------------------------------------------------------------------------------
// Methods

RTMP::PublisherMgr* PublishPoolWrap::ManagerOrError(const Napi::CallbackInfo& call) {
    if (m_manager)
        return m_manager;
    Napi::Env env = call.Env();
    Napi::Value emit = call.This().As<Napi::Object>().Get("emit");
    if (emit.IsFunction())
        emit.As<Napi::Function>().Call(
            call.This(), {Napi::String::New(env, "error"),
                          Napi::Error::New(env, "Internal error occured when get publish hPipe instance.").Value()});
    return nullptr;
}

namespace {

// The name argument of the by-name methods: a string, else TypeError.
std::string NameArgument(const Napi::CallbackInfo& call) {
    if (call.Length() < 1 || !call[0].IsString())
        throw Napi::TypeError::New(call.Env(), kInvalidArguments);
    return ReadName(call[0], kInvalidArguments);
}

// The pipe of a name with one reference, released when it goes out of scope.
class FoundPipe {
public:
    FoundPipe(RTMP::PublisherMgr* manager, const std::string& name) : m_manager(manager) {
        if (manager->CreatePipe(name.c_str(), &m_pipe, RTMP::PublisherMgr::CREATE_FIND) != 0)
            m_pipe = nullptr;
    }
    ~FoundPipe() {
        if (m_pipe)
            m_manager->ReleasePipe(&m_pipe, false);
    }
    FoundPipe(const FoundPipe&) = delete;
    FoundPipe& operator=(const FoundPipe&) = delete;
    RTMP::PublishPipe* operator->() const { return m_pipe; }
    RTMP::PublishPipe& operator*() const { return *m_pipe; }
    explicit operator bool() const { return m_pipe != nullptr; }

private:
    RTMP::PublisherMgr* m_manager;
    RTMP::PublishPipe* m_pipe = nullptr;
};

}  // namespace

Napi::Value PublishPoolWrap::GetStreamNames(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    RTMP::PublisherMgr* manager = ManagerOrError(call);
    if (!manager)
        return Napi::Array::New(env);
    NW::StackMemPool pool;
    NW::NWMemPool::Create(pool);
    char** names = nullptr;
    uint32_t count = 0;
    if (manager->ListNames(&pool, &names, &count) != 0) {
        Napi::Value emit = call.This().As<Napi::Object>().Get("emit");
        if (emit.IsFunction())
            emit.As<Napi::Function>().Call(
                call.This(), {Napi::String::New(env, "error"),
                              Napi::Error::New(env, "Unexpected error occured when enum streams.").Value()});
        return Napi::Array::New(env);
    }
    Napi::Array result = Napi::Array::New(env, names ? count : 0);
    for (uint32_t i = 0; names && i < count; ++i)
        result.Set(i, Napi::String::New(env, names[i]));
    return result;
}

Napi::Value PublishPoolWrap::ReleaseStream(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const std::string name = NameArgument(call);
    if (call.Length() < 2 || !call[1].IsNumber())
        throw Napi::TypeError::New(env, kInvalidArguments);
    const uint32_t flags = call[1].As<Napi::Number>().Uint32Value();
    RTMP::PublisherMgr* manager = ManagerOrError(call);
    if (!manager)
        return Napi::Boolean::New(env, false);
    FoundPipe pipe(manager, name);
    if (!pipe)
        return Napi::Boolean::New(env, false);
    if (flags & 0x01)
        pipe->NotifyPublishersStop();
    if (flags & 0x02)
        pipe->NotifySubscribersStop();
    return Napi::Boolean::New(env, true);
}

Napi::Value PublishPoolWrap::PipeNumber(const Napi::CallbackInfo& call, double (*read)(RTMP::PublishPipe& pipe)) {
    Napi::Env env = call.Env();
    const std::string name = NameArgument(call);
    RTMP::PublisherMgr* manager = ManagerOrError(call);
    if (!manager)
        return Napi::Number::New(env, 0);
    FoundPipe pipe(manager, name);
    return Napi::Number::New(env, pipe ? read(*pipe) : 0);
}

Napi::Value PublishPoolWrap::GetPublisherSize(const Napi::CallbackInfo& call) {
    return PipeNumber(call, [](RTMP::PublishPipe& pipe) { return double(pipe.PublisherCount()); });
}

Napi::Value PublishPoolWrap::GetSubscriberSize(const Napi::CallbackInfo& call) {
    return PipeNumber(call, [](RTMP::PublishPipe& pipe) { return double(pipe.SubscriberCount()); });
}

Napi::Value PublishPoolWrap::GetPublishToken(const Napi::CallbackInfo& call) {
    return PipeNumber(call, [](RTMP::PublishPipe& pipe) { return double(int32_t(uint32_t(pipe.GetPublishId()))); });
}

Napi::Value PublishPoolWrap::Exists(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const std::string name = NameArgument(call);
    RTMP::PublisherMgr* manager = ManagerOrError(call);
    if (!manager)
        return Napi::Boolean::New(env, false);
    return Napi::Boolean::New(env, manager->IsPublished(name.c_str()));
}

Napi::Value PublishPoolWrap::SwitchPublisher(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const std::string name = NameArgument(call);
    if (call.Length() < 2 || !call[1].IsNumber())
        throw Napi::TypeError::New(env, kInvalidArguments);
    const uint32_t token = call[1].As<Napi::Number>().Uint32Value();
    RTMP::PublisherMgr* manager = ManagerOrError(call);
    if (!manager)
        return Napi::Boolean::New(env, false);
    FoundPipe pipe(manager, name);
    if (!pipe)
        return Napi::Boolean::New(env, false);
    // A token the pipe never handed out is refused, and the caller is told so.
    return Napi::Boolean::New(env, pipe->SetPublishId(token) == 0);
}

Napi::Value PublishPoolWrap::Destroy(const Napi::CallbackInfo& call) {
    // The object may now be collected; the pool stays attached until it is, for the pipes it told of, but
    // the environment's hold on the default pool ends with its last pipe object.
    m_destroyed = true;
    DropDefault();
    // Its id names no pool from here on for a server or connector that starts (the hub keeps the manager
    // for the pipes it told of until the object goes).
    if (m_publishId != 0)
        RetireId(m_publishId);
    if (m_self)
        napi_reference_unref(call.Env(), m_self, nullptr);
    if (m_held)
        Bridge()->Release();
    m_held = false;
    return call.This();
}

Napi::Value PublishPoolWrap::CreatePublishPipe(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 1 || !call[0].IsString())
        throw Napi::TypeError::New(env, kInvalidArguments);
    const std::string name = ReadName(call[0], kInvalidArguments);
    NW::NWPString mapped;
    if (RTMP::PublisherMgr::MapName(name.c_str(), &mapped) != 0)
        throw Napi::RangeError::New(env, "name must be a stream name of 1 to " +
                                             std::to_string(RTMP::PublisherMgr::kMaxNameLength) +
                                             " bytes without control characters");
    // A destroyed pool tells of no new stream: it makes none either.
    if (m_destroyed)
        throw Napi::Error::New(env, "The publish pool is destroyed");
    return PublishPipeWrap::Create(env, call.This().As<Napi::Object>(), call[0].As<Napi::String>(), m_publishId, true);
}

}  // namespace node
