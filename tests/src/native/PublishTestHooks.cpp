// Native hooks for the publish pool tests and benchmark (exported on `_test` with the other hooks): hub
// subscribers that record what they are handed, and hub publishers fed from JavaScript, so that what a
// pool carries can be checked without a player.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <napi.h>

#include "media/PacketHolder.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "src/Module.h"
#include "src/PublishPoolWrap.h"

// The example server's application, hosted in-process so that a player can play what JavaScript feeds
// into the default pool.
#include "NW/NWOptions.h"
#include "examples/RTMPApplication.h"

namespace node {

namespace {

struct Received {
    uint32_t type;
    uint32_t timestamp;
    uint64_t runningTime;
    uint32_t length;
    uint32_t kind;  // what the packet is to a player, as a delivery kind (LIVE_*)
    uint32_t flags;
    uint32_t sum;  // of the payload bytes, to tell packets apart
};

uint32_t KindOf(const RTMP::PPacket& packet) {
    switch (packet.header.typeId & 0xFF) {
    case RTMP::MSG_AUDIO:
        return (packet.header.flags & RTMP::PF_AUDIO_SEQ_HEADER) ? RTMP::LIVE_AUDIO_HEADER : RTMP::LIVE_MEDIA;
    case RTMP::MSG_VIDEO:
        return (packet.header.flags & RTMP::PF_VIDEO_SEQ_HEADER) ? RTMP::LIVE_VIDEO_HEADER : RTMP::LIVE_MEDIA;
    case RTMP::MSG_COMMAND:
        return RTMP::LIVE_COMMAND;
    case RTMP::MSG_USER_CTRL:
        return RTMP::LIVE_USER_CTRL;
    default:
        return RTMP::LIVE_METADATA;
    }
}

// A subscriber's stream that records (or only counts) every packet its subscriber sends it, and takes
// the next at once. It has no task of its own: the JavaScript thread takes the inbox when it asks what
// was received (Take).
class RecordingSink : public RTMP::IStreamHandler {
public:
    explicit RecordingSink(bool record) : m_record(record) {}

    // On the JavaScript thread: what the hub has delivered goes through the subscriber.
    void Take() {
        if (m_subscriber)
            m_subscriber->DeliverInbox();
    }
    void SendPacket(RTMP::PPacket* packet, uint32_t) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_count;
            m_bytes += packet->header.length;
            if (m_record) {
                Received item{packet->header.typeId & 0xFF, packet->header.timestamp, packet->header.runningTime,
                              packet->header.length, KindOf(*packet), packet->header.flags, 0};
                uint8_t bytes[4096];
                uint32_t n = packet->payload.Peek(bytes, sizeof bytes);
                for (uint32_t i = 0; i < n; ++i)
                    item.sum += bytes[i];
                m_items.push_back(item);
            }
        }
        m_subscriber->Drain();
    }
    void OnPublisherGone() override { ++m_publisherGone; }
    void OnPipeClosed() override { ++m_pipeClosed; }

    RTMP::Subscriber* m_subscriber = nullptr;
    std::atomic<uint32_t> m_publisherGone{0};
    std::atomic<uint32_t> m_pipeClosed{0};
    std::mutex m_lock;
    std::vector<Received> m_items;
    uint64_t m_count = 0;
    uint64_t m_bytes = 0;
    const bool m_record;
};

struct HookSubscriber {
    RecordingSink sink;
    RTMP::Subscriber* subscriber;
    explicit HookSubscriber(bool record) : sink(record), subscriber(new RTMP::Subscriber) {
        sink.m_subscriber = subscriber;
    }
    ~HookSubscriber() { RTMP::Subscriber::Release(&subscriber); }
};

std::map<uint32_t, std::unique_ptr<HookSubscriber>> g_subscribers;
struct HookPublisher {
    RecordingSink sink{false};
    RTMP::Publisher* publisher = nullptr;
    ~HookPublisher() { RTMP::Publisher::Release(&publisher); }
};

std::map<uint32_t, std::unique_ptr<HookPublisher>> g_publishers;
uint32_t g_nextId = 1;

// (publishId, name, record) -> id; the subscriber waits for the name when it is not published yet.
Napi::Value HubSubscribe(const Napi::CallbackInfo& call) {
    const int32_t publishId = call[0].As<Napi::Number>().Int32Value();
    const std::string name = call[1].As<Napi::String>().Utf8Value();
    const bool record = call.Length() < 3 || call[2].ToBoolean().Value();
    auto hook = std::make_unique<HookSubscriber>(record);
    if (hook->subscriber->Init(publishId, &hook->sink) != 0)
        throw Napi::Error::New(call.Env(), "subscriber init failed");
    const uint32_t result = hook->subscriber->Subscribe(name.c_str(), true);
    if (result != 0 && result != 23)
        throw Napi::Error::New(call.Env(), "subscribe failed");
    const uint32_t id = g_nextId++;
    g_subscribers[id] = std::move(hook);
    return Napi::Number::New(call.Env(), id);
}

// Reads the sink of the hook subscriber the first argument names, under its lock, once what the hub has
// delivered is taken; undefined when there is none.
template <class Read>
Napi::Value ReadSink(const Napi::CallbackInfo& call, Read read) {
    auto found = g_subscribers.find(call[0].As<Napi::Number>().Uint32Value());
    if (found == g_subscribers.end())
        return call.Env().Undefined();
    RecordingSink& sink = found->second->sink;
    sink.Take();
    std::lock_guard<std::mutex> lock(sink.m_lock);
    return read(call.Env(), sink);
}

Napi::Value HubReceived(const Napi::CallbackInfo& call) {
    return ReadSink(call, [](Napi::Env env, RecordingSink& sink) -> Napi::Value {
        Napi::Array result = Napi::Array::New(env, sink.m_items.size());
        for (uint32_t i = 0; i < sink.m_items.size(); ++i) {
            const Received& item = sink.m_items[i];
            Napi::Object object = Napi::Object::New(env);
            object.Set("type", item.type);
            object.Set("timestamp", item.timestamp);
            object.Set("runningTime", double(item.runningTime));
            object.Set("length", item.length);
            object.Set("kind", item.kind);
            object.Set("flags", item.flags);
            object.Set("sum", item.sum);
            result.Set(i, object);
        }
        return result;
    });
}

Napi::Value HubCounts(const Napi::CallbackInfo& call) {
    return ReadSink(call, [](Napi::Env env, RecordingSink& sink) -> Napi::Value {
        Napi::Object result = Napi::Object::New(env);
        result.Set("packets", double(sink.m_count));
        result.Set("bytes", double(sink.m_bytes));
        result.Set("publisherGone", sink.m_publisherGone.load());
        return result;
    });
}

Napi::Value HubUnsubscribe(const Napi::CallbackInfo& call) {
    g_subscribers.erase(call[0].As<Napi::Number>().Uint32Value());
    return call.Env().Undefined();
}

// (publishId, name) -> {id, token}: a publisher on the name, started (it takes the next publish id).
Napi::Value HubPublisher(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const int32_t publishId = call[0].As<Napi::Number>().Int32Value();
    const std::string name = call[1].As<Napi::String>().Utf8Value();
    auto hook = std::make_unique<HookPublisher>();
    hook->publisher = new RTMP::Publisher;
    RTMP::Publisher* publisher = hook->publisher;
    if (publisher->Init(publishId, name.c_str(), &hook->sink) != 0 || !publisher->Start())
        throw Napi::Error::New(env, "publisher init failed");
    const uint32_t id = g_nextId++;
    g_publishers[id] = std::move(hook);
    Napi::Object result = Napi::Object::New(env);
    result.Set("id", id);
    result.Set("token", double(publisher->GetPublishId()));
    return result;
}

// (id, type, timestamp, Buffer): one message received by the publisher.
Napi::Value HubPublisherFeed(const Napi::CallbackInfo& call) {
    auto found = g_publishers.find(call[0].As<Napi::Number>().Uint32Value());
    if (found == g_publishers.end())
        return Napi::Boolean::New(call.Env(), false);
    RTMP::PPacket packet;
    packet.header.typeId = call[1].As<Napi::Number>().Uint32Value();
    packet.header.timestamp = call[2].As<Napi::Number>().Uint32Value();
    Napi::Buffer<uint8_t> data = call[3].As<Napi::Buffer<uint8_t>>();
    packet.payload.Write(data.Data(), uint32_t(data.Length()));
    packet.header.length = uint32_t(data.Length());
    found->second->publisher->QueuePacket(packet);
    return Napi::Boolean::New(call.Env(), true);
}

Napi::Value HubPublisherStop(const Napi::CallbackInfo& call) {
    auto found = g_publishers.find(call[0].As<Napi::Number>().Uint32Value());
    if (found != g_publishers.end())
        g_publishers.erase(found);
    return call.Env().Undefined();
}

// (publishId, name) -> id: one more reference to the pipe of the name, as a peer holds it on its way in or
// out; undefined when there is no such pipe.
std::map<uint32_t, std::pair<RTMP::PublisherMgr*, RTMP::PublishPipe*>> g_held;

Napi::Value HubHoldPipe(const Napi::CallbackInfo& call) {
    RTMP::PublisherMgr* manager = RTMP::FindPublisherMgr(call[0].As<Napi::Number>().Int32Value());
    const std::string name = call[1].As<Napi::String>().Utf8Value();
    RTMP::PublishPipe* pipe = nullptr;
    if (!manager || manager->CreatePipe(name.c_str(), &pipe, RTMP::PublisherMgr::CREATE_FIND) != 0)
        return call.Env().Undefined();
    const uint32_t id = g_nextId++;
    g_held[id] = {manager, pipe};
    return Napi::Number::New(call.Env(), id);
}

Napi::Value HubDropPipe(const Napi::CallbackInfo& call) {
    auto found = g_held.find(call[0].As<Napi::Number>().Uint32Value());
    if (found != g_held.end()) {
        found->second.first->ReleasePipe(&found->second.second, false);
        g_held.erase(found);
    }
    return call.Env().Undefined();
}

// How often the publisher's stream was told that its pipe closed.
Napi::Value HubPublisherClosed(const Napi::CallbackInfo& call) {
    auto found = g_publishers.find(call[0].As<Napi::Number>().Uint32Value());
    if (found == g_publishers.end())
        return call.Env().Undefined();
    return Napi::Number::New(call.Env(), found->second->sink.m_pipeClosed.load());
}

Napi::Value HubPendingRecords(const Napi::CallbackInfo& call) {
    return Napi::Number::New(call.Env(), double(PublishPoolWrap::PendingRecords()));
}

// Whether the registry still hands out the manager of an id.
Napi::Value HubManagerExists(const Napi::CallbackInfo& call) {
    return Napi::Boolean::New(call.Env(), RTMP::FindPublisherMgr(call[0].As<Napi::Number>().Int32Value()) != nullptr);
}

struct ExampleServer {
    NW::NWOptions options;
    example::Front front;
    RTMP::RTMPServer server;
};
std::unique_ptr<ExampleServer> g_server;

// () -> port: an RTMP server on 127.0.0.1 with an ephemeral port that accepts every client; its streams
// publish into and play from the default pool.
Napi::Value StartExampleServer(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    if (g_server)
        return Napi::Number::New(env, g_server->server.GetPort());
    example::Quiet() = true;
    auto server = std::make_unique<ExampleServer>();
    RTMP::RTMPServer::SetDefaultOptions(&server->options, 0, "./video/", 4);
    uint32_t result = server->server.Start(&server->options);
    if (result == 0) {
        server->server.SetHandler(&server->front);
        result = server->server.Notify();
    }
    if (result != 0) {
        server->server.Stop();
        throw Napi::Error::New(env, "the RTMP server did not start");
    }
    g_server = std::move(server);
    return Napi::Number::New(env, g_server->server.GetPort());
}

Napi::Value StopExampleServer(const Napi::CallbackInfo& call) {
    if (g_server) {
        g_server->server.Stop();
        g_server.reset();
    }
    return call.Env().Undefined();
}

}  // namespace

void RegisterPublishTestHooks(Napi::Env env, Napi::Object exports) {
    Napi::Value value = exports.Get("_test");
    if (!value.IsObject())
        return;
    Napi::Object hooks = value.As<Napi::Object>();
    SetExportMethod(env, hooks, "hubSubscribe", &Callback<HubSubscribe>);
    SetExportMethod(env, hooks, "hubReceived", &Callback<HubReceived>);
    SetExportMethod(env, hooks, "hubCounts", &Callback<HubCounts>);
    SetExportMethod(env, hooks, "hubUnsubscribe", &Callback<HubUnsubscribe>);
    SetExportMethod(env, hooks, "hubPublisher", &Callback<HubPublisher>);
    SetExportMethod(env, hooks, "hubPublisherFeed", &Callback<HubPublisherFeed>);
    SetExportMethod(env, hooks, "hubPublisherStop", &Callback<HubPublisherStop>);
    SetExportMethod(env, hooks, "hubPublisherClosed", &Callback<HubPublisherClosed>);
    SetExportMethod(env, hooks, "hubPendingRecords", &Callback<HubPendingRecords>);
    SetExportMethod(env, hooks, "hubHoldPipe", &Callback<HubHoldPipe>);
    SetExportMethod(env, hooks, "hubDropPipe", &Callback<HubDropPipe>);
    SetExportMethod(env, hooks, "hubManagerExists", &Callback<HubManagerExists>);
    SetExportMethod(env, hooks, "startExampleServer", &Callback<StartExampleServer>);
    SetExportMethod(env, hooks, "stopExampleServer", &Callback<StopExampleServer>);
}

}  // namespace node
