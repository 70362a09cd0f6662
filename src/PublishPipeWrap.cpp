#include "src/PublishPipeWrap.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "NW/NWEvent.h"
#include "NW/NWLogger.h"
#include "NW/NWStream.h"
#include "NW/NWTask.h"
#include "media/PublisherMgr.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmp/Command.h"
#include "rtmpmsg/Packet.h"
#include "rtmp/PacketParser.h"
#include "src/Exchanger.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/ModuleEnv.h"
#include "src/PublishPoolWrap.h"

namespace node {

namespace {

constexpr const char* kInvalidConstructor = "Invalid constructor arguments";
constexpr const char* kInvalidArguments = "Invalid arguments";
constexpr const char* kCreateFailed = "Failed to create new PublishPipeWrap object";
// Longest command name a fed command may carry.
constexpr uint32_t kMaxCommandName = 259;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// PipeFeeder: carries packets fed from JavaScript to the pipe, in order, on a task of the pool's task
// manager. It holds a reference to the pipe and is a user of the manager, so neither goes while a packet
// is on its way. Its end runs after its task's last event (the task's shutdown action, on a worker), and
// its references are dropped on the JavaScript thread: dropping the manager may stop that very task
// manager, which none of its own workers may do.

class PipeFeeder : public NW::NWEventFactory, public IExchangeHandler {
public:
    static constexpr uint32_t kEventPacket = 0x10000;

    static PipeFeeder* Create(napi_env env, RTMP::PublisherMgr* manager, RTMP::PublishPipe* pipe) {
        RTMP::PublisherMgr* user = RTMP::AcquirePublisherMgr(manager->GetId());
        if (user != manager) {
            RTMP::ReleasePublisherMgr(user);
            return nullptr;
        }
        PipeFeeder* feeder = new (std::nothrow) PipeFeeder(manager, pipe);
        if (!feeder) {
            RTMP::ReleasePublisherMgr(manager);
            return nullptr;
        }
        feeder->BindBridge(env);
        manager->AddPipeRef(pipe);
        if (feeder->Attach(manager->GetTaskMgr()) != 0 || !feeder->GetTask() ||
            feeder->GetTask()->OnShutdown(&PipeFeeder::OnTaskDone, feeder) != 0) {
            // Nothing was posted yet: no drain can be running.
            feeder->Detach();
            feeder->Finish();
            return nullptr;
        }
        // The pipe counts the application as one of its publishers while it feeds.
        pipe->AddFeeder();
        return feeder;
    }

    // What a feeder may hold that its task has not fed yet: an application feeding faster than the hub
    // takes packets is refused rather than queued without end.
    static constexpr uint64_t kMaxQueuedBytes = 64u << 20;
    // Counted for each packet besides its payload.
    static constexpr uint64_t kPacketCost = 256;

    // JavaScript thread. Takes the packet; false when it could not be queued (it is deleted).
    bool Feed(RTMP::PPacket* packet) {
        const uint64_t cost = packet->payload.GetSize() + kPacketCost;
        if (m_queued.fetch_add(cost, std::memory_order_relaxed) + cost <= kMaxQueuedBytes &&
            PostEvent(kEventPacket, reinterpret_cast<uintptr_t>(packet), reinterpret_cast<uintptr_t>(this), false,
                      &DeletePacket))
            return true;
        m_queued.fetch_sub(cost, std::memory_order_relaxed);
        delete packet;
        return false;
    }

    // JavaScript thread: no more packets; the feeder ends once its task has run what it was given.
    void Stop() {
        m_pipe->RemoveFeeder();
        // The end is reported through the bridge, which must keep the loop until then, and which waits
        // for it when its environment goes away first.
        Bridge()->Hold();
        Bridge()->Expect();
        Detach();
    }

    bool OnEvent(NW::NWEventRecord& record) override {
        if (record.Type() == (kEventPacket >> 16))
            if (auto* packet = record.P1<RTMP::PPacket>())
                m_pipe->Feed(*packet);
        return NW::NWEventFactory::OnEvent(record);
    }

    bool OnExchangeEvent(Napi::Env, NW::NWEventRecord&) override {
        End();
        return true;
    }
    void OnExchangeDiscard(NW::NWEventRecord&) override { End(); }

private:
    PipeFeeder(RTMP::PublisherMgr* manager, RTMP::PublishPipe* pipe) : m_manager(manager), m_pipe(pipe) {}

    static void DeletePacket(NW::NWEventRecord* record) {
        if (auto* packet = record->P1<RTMP::PPacket>()) {
            record->P2<PipeFeeder>()->m_queued.fetch_sub(packet->payload.GetSize() + kPacketCost,
                                                         std::memory_order_relaxed);
            delete packet;
        }
        record->p1 = 0;
    }

    // A worker, after the task's last event: every drain of this factory has returned.
    static void OnTaskDone(NW::NWTask*, NW::NWTaskEvent* event) {
        auto* feeder = static_cast<PipeFeeder*>(event->argument);
        event->Free();
        // Packets whose drain was withdrawn by Stop are not fed any more.
        feeder->Flush();
        if (PostExchangeEvent(NW::NWEventRecord(0, 0, 0, false, nullptr), feeder) != 0) {
            NW::NWLogError("PublishPipeWrap", __LINE__, "node::PipeFeeder::OnTaskDone",
                           "Failed to post the end of a feeder.");
            // The bridge's close would wait for it in vain.
            feeder->Bridge()->Arrived();
        }
    }

    // Its end has come through the bridge.
    void End() {
        Exchanger* bridge = Bridge();
        bridge->Release();
        bridge->Arrived();
        Finish();
    }

    void Finish() {
        m_manager->ReleasePipe(&m_pipe, false);
        RTMP::ReleasePublisherMgr(m_manager);
        delete this;
    }

    RTMP::PublisherMgr* m_manager;
    RTMP::PublishPipe* m_pipe;
    std::atomic<uint64_t> m_queued{0};
};

// ---------------------------------------------------------------------------------------------------
// Registration and construction

template <Napi::Value (PublishPipeWrap::*Method)(const Napi::CallbackInfo&)>
napi_value PublishPipeWrap::Invoke(napi_env env, napi_callback_info info) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        PublishPipeWrap* wrapper = FromValue(call.This());
        if (!wrapper)
            throw Napi::TypeError::New(env, kInvalidArguments);
        return (wrapper->*Method)(call);
    });
}

void PublishPipeWrap::Init(Napi::Env env, Napi::Object exports) {
    std::vector<napi_property_descriptor> properties = {
        PrototypeMethod("__releaseStream__", &Invoke<&PublishPipeWrap::ReleaseStream>),
        PrototypeMethod("getPublisherSize", &Invoke<&PublishPipeWrap::GetPublisherSize>),
        PrototypeMethod("getSubscriberSize", &Invoke<&PublishPipeWrap::GetSubscriberSize>),
        PrototypeMethod("getPublishToken", &Invoke<&PublishPipeWrap::GetPublishToken>),
        PrototypeMethod("switchPublisher", &Invoke<&PublishPipeWrap::SwitchPublisher>),
        PrototypeMethod("close", &Invoke<&PublishPipeWrap::Close>),
        PrototypeMethod("__feed__", &Method<&PublishPipeWrap::ReadFeed, &PublishPipeWrap::Feed>),
    };
    DefineClass(env, exports, CLASS_PUBLISHPIPE, "PublishPipe", &Construct<PublishPipeWrap>, properties);
}

void PublishPipeWrap::New(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 1 || !call[0].IsString())
        throw Napi::TypeError::New(env, kInvalidConstructor);
    ReadName(call[0], kInvalidConstructor);
    PublishPipeWrap* wrapper = new (std::nothrow) PublishPipeWrap;
    if (!wrapper)
        throw Napi::Error::New(env, kCreateFailed);
    napi_value self = call.This();
    napi_status status = napi_wrap(env, self, wrapper, &PublishPipeWrap::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        wrapper->Release();
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    wrapper->m_env = env;
    TagInstance(env, self, CLASS_PUBLISHPIPE);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Join(wrapper);
    // Weak until it holds a pipe (Adopt): one made by hand is collected.
    napi_create_reference(env, self, 0, &wrapper->m_self);
    Napi::Object object(env, self);
    DefineOwn(object, P_NAME, call[0]);
    DefineOwn(object, P_POOL, call.Length() >= 2 ? call[1] : env.Undefined());
    DefineOwn(object, P_PUBSTREAMS, Napi::Object::New(env));
    DefineOwn(object, P_SUBSTREAMS, Napi::Object::New(env));
}

PublishPipeWrap* PublishPipeWrap::FromValue(const Napi::Value& value) {
    return Tagged<PublishPipeWrap>(value, CLASS_PUBLISHPIPE);
}

Napi::Object PublishPipeWrap::Create(Napi::Env env, const Napi::Object& pool, const Napi::String& name,
                                     int32_t publishId, bool bind) {
    Napi::Object object = NewClassInstance(env, CLASS_PUBLISHPIPE, {name, pool});
    if (!bind)
        return object;
    PublishPipeWrap* wrapper = FromValue(object);
    PublishPoolWrap* owner = PublishPoolWrap::FromValue(pool);
    RTMP::PublisherMgr* manager = owner ? owner->GetManager() : RTMP::FindPublisherMgr(publishId);
    if (!wrapper || !manager)
        throw Napi::Error::New(env, "EINTERNAL");
    const std::string text = ReadName(name);
    // Refused only through a destroyed default pool whose environment has since let go of the manager.
    if (manager->GetId() == 0 && !wrapper->HoldDefault())
        throw Napi::Error::New(env, PublishPoolWrap::kDefaultHeldText);
    RTMP::PublishPipe* pipe = nullptr;
    // The application creates the pipe when it does not exist.
    if (manager->CreatePipe(text.c_str(), &pipe, RTMP::PublisherMgr::CREATE_APPLICATION) != 0) {
        wrapper->DropDefault();
        throw Napi::Error::New(env, "EINTERNAL");
    }
    if (!wrapper->Adopt(manager, pipe))
        throw Napi::Error::New(env, "EINTERNAL");
    wrapper->m_bound = true;
    pipe->MarkActive();
    return object;
}

bool PublishPipeWrap::Adopt(RTMP::PublisherMgr* manager, RTMP::PublishPipe* pipe) {
    // A user of the manager while it holds the pipe: a removed pool's manager goes with its last user.
    RTMP::PublisherMgr* user = RTMP::AcquirePublisherMgr(manager->GetId());
    const bool held = manager->GetId() != 0 || HoldDefault();
    if (user != manager || !held) {
        RTMP::ReleasePublisherMgr(user);
        NW::NWLogError("PublishPipeWrap", __LINE__, "node::PublishPipeWrap::Adopt", "The pool of %s is %s.",
                       pipe->GetName().c_str(), held ? "gone" : "held by another thread");
        manager->ReleasePipe(&pipe, false);
        DropDefault();
        return false;
    }
    m_manager = manager;
    m_pipe = pipe;
    // What came before this wrapper was named (an encoder's metadata and headers follow its publish at
    // once) is told after "publishStart"; what comes later is reported to it.
    m_reported.reset(new (std::nothrow) RTMP::PublishPipeReported);
    pipe->SetUserDataAndRead(reinterpret_cast<uintptr_t>(this), m_reported.get());
    // Read under the pipe's lock after the word is set: a change this misses is reported to the wrapper.
    m_publishers = pipe->PublisherCount();
    m_subscribers = pipe->SubscriberCount();
    uint32_t count = 0;
    if (m_self && m_env)
        napi_reference_ref(m_env, m_self, &count);
    return true;
}

bool PublishPipeWrap::HoldDefault() {
    if (!m_holdsDefault)
        m_holdsDefault = PublishPoolWrap::HoldDefault(m_env);
    return m_holdsDefault;
}

void PublishPipeWrap::DropDefault() {
    if (m_holdsDefault)
        PublishPoolWrap::LeaveDefault(m_env);
    m_holdsDefault = false;
}

PublishPipeWrap::~PublishPipeWrap() {
    LetGo();
    if (m_teller)
        m_teller->Release();
}

void PublishPipeWrap::StartTold(PublishPoolWrap* pool) {
    if (m_teller)
        return;
    pool->AddRef();
    m_teller = pool;
}

bool PublishPipeWrap::TakeStop() {
    if (m_stopTold)
        return false;
    m_stopTold = true;
    return true;
}

void PublishPipeWrap::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void PublishPipeWrap::Finalize(napi_env env, void* native, void*) {
    auto* wrapper = static_cast<PublishPipeWrap*>(native);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->Leave(wrapper);
    wrapper->LetGo();
    if (wrapper->m_self)
        napi_delete_reference(env, wrapper->m_self);
    wrapper->m_self = nullptr;
    wrapper->Release();
}

void PublishPipeWrap::OnEnvTeardown() {
    // Its feeder ends (the bridge waits for that) and the pipe names it no more.
    LetGo();
}

void PublishPipeWrap::LetGo() {
    if (m_feeder) {
        m_feeder->Stop();
        m_feeder = nullptr;
    }
    if (m_pipe) {
        // Reports made from here on do not name this wrapper; those already posted hold their counts.
        m_pipe->ClearUserData(reinterpret_cast<uintptr_t>(this));
        if (m_manager)
            m_manager->ReleasePipe(&m_pipe, false);
        m_pipe = nullptr;
    }
    if (m_manager)
        RTMP::ReleasePublisherMgr(m_manager);
    m_manager = nullptr;
    DropDefault();
}

void PublishPipeWrap::Dispose() {
    if (m_self && m_env) {
        uint32_t count = 1;
        while (count > 0 && napi_reference_unref(m_env, m_self, &count) == napi_ok) {
        }
    }
}

Napi::Object PublishPipeWrap::GetObject(Napi::Env env) const {
    napi_value value = nullptr;
    if (!m_self || napi_get_reference_value(env, m_self, &value) != napi_ok || !value)
        return Napi::Object();
    return Napi::Object(env, value);
}

// ---------------------------------------------------------------------------------------------------
// Deliveries

namespace {

Napi::Function CallbackOf(const Napi::Object& object) {
    Napi::Value value = object.Get(PropString(object.Env(), P_INTERNALCALLBACK));
    return value.IsFunction() ? value.As<Napi::Function>() : Napi::Function();
}

}  // namespace

void PublishPipeWrap::Deliver(Napi::Env env, uint32_t propName) {
    Napi::Object self = GetObject(env);
    if (self.IsEmpty())
        return;
    Napi::Function callback = CallbackOf(self);
    if (!callback.IsEmpty())
        callback.MakeCallback(self, {PropString(env, PropName(propName))});
}

void PublishPipeWrap::DeliverMetaData(Napi::Env env, const void* value) {
    Napi::Object self = GetObject(env);
    if (self.IsEmpty())
        return;
    Napi::Function callback = CallbackOf(self);
    if (callback.IsEmpty())
        return;
    AMFJSPairs pairs;
    Napi::Value converted = AMFToJS(env, *static_cast<const AMF::AMFVarPtr*>(value), pairs);
    callback.MakeCallback(self, {PropString(env, P_METADATA), converted});
}

void PublishPipeWrap::DeliverSeqHeader(Napi::Env env, uint32_t propName, const uint8_t* data, uint32_t length) {
    Napi::Object self = GetObject(env);
    if (self.IsEmpty() || !data)
        return;
    Napi::Function callback = CallbackOf(self);
    if (callback.IsEmpty())
        return;
    Napi::Buffer<uint8_t> copy = Napi::Buffer<uint8_t>::Copy(env, data, length);
    callback.MakeCallback(self, {PropString(env, PropName(propName)), copy});
}

void PublishPipeWrap::DeliverReported(Napi::Env env) {
    std::unique_ptr<RTMP::PublishPipeReported> reported = std::move(m_reported);
    if (!reported)
        return;
    if (reported->metadata)
        DeliverMetaData(env, &reported->metadata);
    if (!reported->videoHeader.empty())
        DeliverSeqHeader(env, P_AVCSEQHEADER, reported->videoHeader.data(), uint32_t(reported->videoHeader.size()));
    if (reported->videoStarted)
        Deliver(env, P_VIDEOSTART);
    if (!reported->audioHeader.empty())
        DeliverSeqHeader(env, P_AACSEQHEADER, reported->audioHeader.data(), uint32_t(reported->audioHeader.size()));
    if (reported->audioStarted)
        Deliver(env, P_AUDIOSTART);
}

void PublishPipeWrap::DeliverPeerChanged(Napi::Env env, uint32_t count, bool isPublisher) {
    // The books are kept whatever the callback does.
    std::exception_ptr thrown;
    Napi::Object self = GetObject(env);
    if (!self.IsEmpty()) {
        Napi::Function callback = CallbackOf(self);
        if (!callback.IsEmpty()) {
            try {
                callback.MakeCallback(self, {PropString(env, P_PEERCHANGED), Napi::Number::New(env, count),
                                             Napi::Boolean::New(env, isPublisher)});
            } catch (...) {
                thrown = std::current_exception();
            }
        }
    }
    (isPublisher ? m_publishers : m_subscribers) = count;
    KeepBooks();
    if (thrown)
        std::rethrow_exception(thrown);
}

void PublishPipeWrap::KeepBooks() {
    // A pipe the hub reported is let go with its last peer; the pool then raises "publishStop" for it.
    // A pipe this wrapper feeds stays until "close".
    if (m_bound || !m_pipe || !m_manager || m_feeder || m_publishers != 0 || m_subscribers != 0 ||
        m_pipe->PublisherCount() != 0)
        return;
    if (!m_manager->ReleasePipe(&m_pipe, true))
        return;
    m_pipe = nullptr;
    RTMP::ReleasePublisherMgr(m_manager);
    m_manager = nullptr;
    DropDefault();
    Dispose();
}

// ---------------------------------------------------------------------------------------------------
// Methods

Napi::Value PublishPipeWrap::ReleaseStream(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 1 || !call[0].IsNumber())
        throw Napi::TypeError::New(env, kInvalidArguments);
    if (!m_pipe)
        return Napi::Boolean::New(env, false);
    const uint32_t flags = call[0].As<Napi::Number>().Uint32Value();
    if (flags & 0x01)
        m_pipe->NotifyPublishersStop();
    if (flags & 0x02)
        m_pipe->NotifySubscribersStop();
    return Napi::Boolean::New(env, true);
}

Napi::Value PublishPipeWrap::GetPublisherSize(const Napi::CallbackInfo& call) {
    return Napi::Number::New(call.Env(), m_pipe ? m_pipe->PublisherCount() : 0);
}

Napi::Value PublishPipeWrap::GetSubscriberSize(const Napi::CallbackInfo& call) {
    return Napi::Number::New(call.Env(), m_pipe ? m_pipe->SubscriberCount() : 0);
}

Napi::Value PublishPipeWrap::GetPublishToken(const Napi::CallbackInfo& call) {
    return Napi::Number::New(call.Env(), m_pipe ? int32_t(uint32_t(m_pipe->GetPublishId())) : 0);
}

Napi::Value PublishPipeWrap::SwitchPublisher(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (call.Length() < 1 || !call[0].IsNumber())
        throw Napi::TypeError::New(env, kInvalidArguments);
    if (!m_pipe)
        return Napi::Boolean::New(env, false);
    // A token the pipe never handed out is refused, and the caller is told so.
    return Napi::Boolean::New(env, m_pipe->SetPublishId(call[0].As<Napi::Number>().Uint32Value()) == 0);
}

Napi::Value PublishPipeWrap::Close(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const bool held = m_pipe != nullptr;
    if (m_pipe) {
        m_pipe->NotifyPublishersStop();
        m_pipe->NotifySubscribersStop();
    }
    // From here no report names this wrapper: the stream has stopped for it, whenever the pipe itself
    // goes (a feeder still holds it for a moment). Its pool says so now, when it said its start, and
    // reports made before the close tell nothing more.
    LetGo();
    Napi::Object self = call.This().As<Napi::Object>();
    Dispose();
    if (held && TakeStop() && m_teller)
        m_teller->TellStop(env, this, self);
    return call.This();
}

namespace {

// Appends the Buffers of data to the payload; TypeError for anything but a non-empty array of Buffers.
// Each Buffer's bytes are copied as it is read: reading the next element may run a getter that
// detaches or frees the ones before. False when the whole would pass the largest message the hub carries.
bool AppendBuffers(Napi::Env env, const Napi::Value& data, RTMP::PPacket& packet) {
    if (!data.IsArray())
        throw Napi::TypeError::New(env, kInvalidArguments);
    Napi::Array array = data.As<Napi::Array>();
    const uint32_t count = array.Length();
    if (count == 0)
        throw Napi::TypeError::New(env, kInvalidArguments);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Napi::Value element = array.Get(i);
        // Bytes only: a Buffer (or another Uint8Array), not any typed array read as bytes.
        if (!element.IsBuffer() || !element.IsTypedArray() ||
            element.As<Napi::TypedArray>().TypedArrayType() != napi_uint8_array)
            throw Napi::TypeError::New(env, kInvalidArguments);
        Napi::Buffer<uint8_t> buffer = element.As<Napi::Buffer<uint8_t>>();
        // A Buffer whose memory was transferred away (by a getter read before it) holds nothing to send.
        bool detached = false;
        if (napi_is_detached_arraybuffer(env, buffer.ArrayBuffer(), &detached) != napi_ok || detached)
            throw Napi::TypeError::New(env, kInvalidArguments);
        const size_t length = buffer.Length();
        total += length;
        // Past the limit the rest is still read and checked, but no longer kept.
        if (total > RTMP::kMaxMessageLength || length == 0)
            continue;
        if (packet.payload.Write(buffer.Data(), uint32_t(length)) != length)
            throw std::bad_alloc();
    }
    if (total > RTMP::kMaxMessageLength)
        return false;
    packet.header.length = packet.payload.GetSize();
    return true;
}

uint32_t UintProperty(const Napi::Object& object, PropName name, uint32_t fallback) {
    Napi::Value value = object.Get(PropString(object.Env(), name));
    return value.IsNumber() ? value.As<Napi::Number>().Uint32Value() : fallback;
}

// The command a description names ("name", "channelId", "streamId", "args"), or null.
std::unique_ptr<RTMP::MCommand> BuildFedCommand(const Napi::Object& description) {
    Napi::Env env = description.Env();
    Napi::Value name = description.Get(PropString(env, P_NAME));
    if (!name.IsString())
        return nullptr;
    const std::string text = ReadName(name, kInvalidArguments);
    if (text.empty())
        return nullptr;
    // As for a call's name: a name the command cannot hold is the caller's error.
    if (text.size() > kMaxCommandName)
        throw Napi::TypeError::New(env, kInvalidArguments);
    std::unique_ptr<RTMP::MCommand> command(new RTMP::MCommand(UintProperty(description, P_CHANNELID, 3), 0,
                                                               UintProperty(description, P_STREAMID, 0)));
    command->SetName(text.c_str());
    command->SetTransactionId(0);
    Napi::Value args = description.Get(PropString(env, P_ARGS));
    AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
    if (args.IsArray()) {
        Napi::Array array = args.As<Napi::Array>();
        // The cap on converted values holds for the whole command; a longer list is over it unread.
        if (array.Length() > kMaxJSValues)
            throw Napi::TypeError::New(env, kInvalidArguments);
        for (uint32_t i = 0, n = array.Length(); i < n; ++i)
            command->AddArgument(JSToAMF(array.Get(i), pairs));
    } else if (!args.IsUndefined()) {
        command->AddArgument(JSToAMF(args, pairs));
    }
    return command;
}

}  // namespace

struct PublishPipeWrap::FeedArgs {
    std::unique_ptr<RTMP::PPacket> packet;  // null for a description refused with false
};

PublishPipeWrap::FeedArgs PublishPipeWrap::ReadFeed(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (!FromValue(call.This()) || call.Length() < 1 || !call[0].IsObject())
        throw Napi::TypeError::New(env, kInvalidArguments);
    Napi::Object description = call[0].As<Napi::Object>();
    FeedArgs refused;
    const uint32_t type = UintProperty(description, P_TYPE, 0);
    if (type != RTMP::MSG_USER_CTRL && type != RTMP::MSG_AUDIO && type != RTMP::MSG_VIDEO && type != RTMP::MSG_DATA &&
        type != RTMP::MSG_COMMAND)
        return refused;

    // Refused descriptions give the packet back to its pool on the way out.
    std::unique_ptr<RTMP::PPacket> packet(new RTMP::PPacket);
    packet->header.typeId = type;
    switch (type) {
    case RTMP::MSG_AUDIO:
    case RTMP::MSG_VIDEO:
        // Absolute milliseconds, as FLV tags and received messages carry them.
        packet->header.timestamp = UintProperty(description, P_TIMESTAMP, 0);
        if (!AppendBuffers(env, description.Get(PropString(env, P_DATA)), *packet))
            return refused;
        break;
    case RTMP::MSG_DATA: {
        packet->header.timestamp = UintProperty(description, P_TIMESTAMP, 0);
        Napi::Value metadata = description.Get(PropString(env, P_METADATA));
        if (!metadata.IsObject())
            throw Napi::TypeError::New(env, "Invalid metadata");
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
        AMF::AMFVarPtr value = JSToAMF(metadata, pairs);
        AMF::AMFCodecCtx context(AMF::AMF_ENCODING_AMF0);
        NW::NWBOStream out(&packet->payload);
        out.SetContext(&context);
        AMF::EncodeString(out, "onMetaData", true);
        AMF::Encode(out, value);
        if (packet->payload.GetSize() > RTMP::kMaxMessageLength)
            return refused;
        packet->header.length = packet->payload.GetSize();
        break;
    }
    case RTMP::MSG_COMMAND: {
        std::unique_ptr<RTMP::MCommand> command = BuildFedCommand(description);
        if (!command)
            return refused;
        RTMP::EncodeCommand(*packet, *command);
        if (packet->payload.GetSize() > RTMP::kMaxMessageLength)
            return refused;
        break;
    }
    case RTMP::MSG_USER_CTRL:
        // The event type travels in the flags word; each subscriber's stream adds its own stream id.
        packet->header.flags = UintProperty(description, P_DATA, 0);
        break;
    default:
        break;
    }
    FeedArgs args;
    args.packet = std::move(packet);
    return args;
}

Napi::Value PublishPipeWrap::Feed(const Receiver& receiver, FeedArgs& args) {
    Napi::Env env = receiver.env;
    PublishPipeWrap* self = FromValue(receiver.self);
    if (!self)
        throw Napi::TypeError::New(env, kInvalidArguments);
    if (!args.packet || !self->m_pipe || !self->m_manager)
        return Napi::Boolean::New(env, false);
    if (!self->m_feeder) {
        self->m_feeder = PipeFeeder::Create(env, self->m_manager, self->m_pipe);
        if (!self->m_feeder)
            return Napi::Boolean::New(env, false);
    }
    return Napi::Boolean::New(env, self->m_feeder->Feed(args.packet.release()));
}

}  // namespace node
