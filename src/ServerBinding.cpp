/*
 * Binds an RTMP server to JavaScript. RTMPServerWrap owns the core server, Application groups
 * clients under a name, RTMPClient stands for one connection, RTMPCall wraps one received command,
 * and StubTable with RPCStub matches callbacks to later answers. The worker-side handler methods
 * pack each report into an NWEventRecord with an EV_ type in the high 16 bits. OnExchangeEvent
 * unpacks it on the JavaScript thread and routes it by the client pointer kept as the connection's
 * user data. A client not yet attached goes through DispatchConnect to the Application named by
 * the connect's app property. Every native object is tagged with its class id when constructed,
 * and Tagged refuses values of other classes.
 */
#include "src/ServerBinding.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "conn/NetConn.h"
#include "rtmpmsg/Packet.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/RTMPOptions.h"

namespace node {

namespace {

// kFile and kDispatch are the file and function names passed to NWLogError by this file's logging.
constexpr const char* kFile = "RTMPServerWrap";
constexpr const char* kDispatch = "node::RTMPServerWrap::OnExchangeEvent";

// One tag per class: a receiver or argument of another class is refused instead of misread.
const napi_type_tag kTags[CLASS_COUNT] = {
    {0x71766a73a1b2c3d4ull, 0x0000000000000000ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000001ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000002ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000003ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000004ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000005ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000006ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000007ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000008ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000009ull},
    {0x71766a73a1b2c3d4ull, 0x000000000000000aull},
};

// Records of the connections and the server: the event type in the high half of the code.
enum : uint32_t {
    // Each code is shifted left by 16 before posting. EV_PING and EV_BUFFER also put a subtype
    // byte in bits 8 to 15, which record.SubType() reads back.
    EV_NEWCLIENT = 0,
    EV_REJECTED = 2,
    EV_STARTED = 3,
    EV_COMMAND = 4,
    EV_CMDSENT = 5,
    EV_PACKET = 6,
    EV_DATASENT = 7,
    EV_CLOSE = 8,
    EV_SHUTDOWN = 9,
    EV_ERROR = 10,
    EV_REQDONE = 11,
    EV_RAWDATA = 12,
    EV_RAWSENT = 13,
    EV_PING = 14,
    EV_BUFFER = 15,
};

// Payload of a new client: its id and both addresses, copied on the worker.
struct NewClientInfo {
    // The client id has room for 32 characters and a terminator; snprintf in OnNewClient truncates
    // anything longer.
    char clientId[33];
    NW::NWSockAddr local;
    NW::NWSockAddr peer;
};
// Addresses are sent only with commands from a connection that has no RTMPClient yet, because
// DispatchConnect needs them to fill in a new client's addresses.
struct Addresses {
    NW::NWSockAddr local;
    NW::NWSockAddr peer;
};

// Each Free function is given to a record as its release: it deletes the object in one slot and
// zeroes it. Dispatch cases that take the object zero the slot themselves first, and deleting null
// does nothing.
void FreeCommand(NW::NWEventRecord* record) {
    delete record->P1<RTMP::MCommand>();
    record->p1 = 0;
}
void FreePacketP1(NW::NWEventRecord* record) {
    delete record->P1<RTMP::PPacket>();
    record->p1 = 0;
}
void FreeCommandP2(NW::NWEventRecord* record) {
    delete record->P2<RTMP::MCommand>();
    record->p2 = 0;
}
void FreePacketP2(NW::NWEventRecord* record) {
    delete record->P1<RTMP::PPacket>();
    record->p1 = 0;
}
// NWBuffer copies posted by OnRawData use this release; EV_RAWDATA zeroes p1 when it passes the
// buffer on.
void FreeBufferP1(NW::NWEventRecord* record) {
    delete record->P1<NW::NWBuffer>();
    record->p1 = 0;
}

// The value must already be a string; each caller checks IsString before reading.
std::string ReadString(const Napi::Value& value) {
    return value.As<Napi::String>().Utf8Value();
}

// Any receiver that is not tagged as an RTMPServer throws "Invalid arguments" instead of being
// misread.
RTMPServerWrap* ServerOf(const Napi::CallbackInfo& call) {
    auto* self = Tagged<RTMPServerWrap>(call.This(), CLASS_RTMPSERVER);
    if (!self)
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    return self;
}

}  // namespace

// ---- tags ----

void TagInstance(napi_env env, napi_value object, ClassId id) {
    // The id indexes kTags, so it must be below CLASS_COUNT. Tagging happens right after napi_wrap
    // in each New.
    napi_type_tag_object(env, object, &kTags[id]);
}

// Returns null for an empty or non-object value, or for an object carrying another class's tag.
// Only a tag match leads to unwrapping the native pointer.
void* TaggedNative(const Napi::Value& value, ClassId id) {
    if (value.IsEmpty() || !value.IsObject())
        return nullptr;
    bool matches = false;
    if (napi_check_object_type_tag(value.Env(), value, &kTags[id], &matches) != napi_ok || !matches)
        return nullptr;
    return UnwrapNative<void>(value.Env(), value);
}

void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args) {
    // The internal callback is looked up on the target at each call; if it is missing or not a
    // function, the event is dropped silently.
    Napi::Value fn = target.Get(PropString(env, P_INTERNALCALLBACK));
    if (fn.IsFunction())
        fn.As<Napi::Function>().Call(target, args);
}

void EmitError(Napi::Env env, Napi::Object target, const char* text) {
    Napi::Value emit = target.Get("emit");
    // Without an emit function the text goes to the log instead. Otherwise emit is called with the
    // error property name and a new Error holding the text.
    if (!emit.IsFunction()) {
        NW::NWLogError(kFile, __LINE__, "node::EmitError", "%s", text);
        return;
    }
    Napi::Error error = Napi::Error::New(env, text);
    emit.As<Napi::Function>().Call(target, {PropString(env, P_ERROR), error.Value()});
}

// ---- Master ----

Master& Master::Instance() {
    static Master* master = new Master;  // threads run until the process ends
    return *master;
}

uint32_t Master::Init(RTMPOptions* options) {
    // A second Init after a successful start returns 0 and ignores its options.
    if (m_started)
        return 0;
    if (!options)
        return NW::NW_R_INVALIDPOINTER;
    int32_t threads = options->GetNumOfThreads();
    // A thread count of 0 or less is raised to 1; for example, GetNumOfThreads() returning 0
    // starts 1 worker.
    if (threads < 1)
        threads = 1;
    const uint32_t result = Start(NW::NWRuntime::kAll, 1, uint32_t(threads));
    if (result != 0)
        return result;
    m_started = 1;
    return 0;
}

RTMP::RTMPServer* Master::CreateServer() {
    return new (std::nothrow) RTMP::RTMPServer;
}

uint32_t Master::StartServer(RTMP::RTMPServer* server, RTMPOptions* options) {
    if (!server || !options)
        return NW::NW_R_INVALIDPOINTER;
    // If StartShared fails, the server is deleted here. The caller must not touch the pointer
    // after any nonzero return.
    const uint32_t result = server->StartShared(&options->GetStore(), GetSecondTaskMgr(), GetFirstTaskMgr(),
                                                GetTimerMgr(), GetSocketMgr(), GetRateLimiter());
    if (result != 0) {
        delete server;
        return result;
    }
    const uint32_t notified = server->Notify();
    // A failed Notify stops and deletes the server, and its code is returned. So on any nonzero
    // result, ownership has already ended.
    if (notified != 0) {
        server->Stop();
        delete server;
    }
    return notified;
}

// ---- stubs ----

RPCStub::~RPCStub() {
    // The callback reference exists only when Init was given a callback, and it is deleted only
    // when the env is known.
    if (m_callback && m_env)
        napi_delete_reference(m_env, m_callback);
    m_callback = nullptr;
}

uint32_t RPCStub::Init(napi_env env, const char* name, napi_value callback) {
    // The name must leave room for its terminator in m_name, so a name of kNameSize or more
    // characters is refused before strcpy.
    if (!name || std::strlen(name) >= kNameSize)
        return NW::NW_R_INVALIDARGS;
    std::strcpy(m_name, name);
    m_env = env;
    // With no callback no reference is made, and GetCallback then returns null, so the answer is
    // simply dropped.
    if (callback)
        napi_create_reference(env, callback, 1, &m_callback);
    return 0;
}

napi_value RPCStub::GetCallback(napi_env env) const {
    napi_value fn = nullptr;
    // fn stays null when there is no reference, and callers test for null before calling it.
    if (m_callback)
        napi_get_reference_value(env, m_callback, &fn);
    return fn;
}

RPCStub* StubTable::NewStub() {
    RPCStub* stub = new (std::nothrow) RPCStub;
    if (!stub)
        return nullptr;
    // Ids count up from m_nextId and skip 0 when the counter wraps. Transaction id 0 means no
    // answer is expected: BuildCommand sends 0 without a stub, Echo answers nothing for 0, and
    // OnCommand does not match 0 to a stub.
    stub->m_stubId = m_nextId++;
    if (m_nextId == 0)
        m_nextId = 1;
    m_stubs[stub->m_stubId] = stub;
    return stub;
}

// Finding a stub leaves it in the table, and the table keeps ownership.
RPCStub* StubTable::FindStub(uint32_t id) {
    auto it = m_stubs.find(id);
    return it == m_stubs.end() ? nullptr : it->second;
}

void StubTable::ReleaseStub(uint32_t id) {
    // An unknown id deletes null, which does nothing, so releasing an id twice is harmless.
    delete TakeStub(id);
}

// The stub leaves the table and the caller owns it; an unknown id gives null.
RPCStub* StubTable::TakeStub(uint32_t id) {
    auto it = m_stubs.find(id);
    if (it == m_stubs.end())
        return nullptr;
    RPCStub* stub = it->second;
    m_stubs.erase(it);
    return stub;
}

void StubTable::Clear() {
    // Every stub is deleted without its callback being called, and ids restart at 1.
    for (auto& entry : m_stubs)
        delete entry.second;
    m_stubs.clear();
    m_nextId = 1;
}

void StubTable::TakeAll(std::vector<RPCStub*>* out) {
    // Ownership of every stub passes to out; the table is emptied and ids restart at 1.
    for (auto& entry : m_stubs)
        out->push_back(entry.second);
    m_stubs.clear();
    m_nextId = 1;
}

// ---- RTMPCall ----

void RTMPCall::Init(Napi::Env env, Napi::Object exports) {
    // The only method is echo, which answers the wrapped command once.
    DefineClass(env, exports, CLASS_RTMPCALL, "RTMPCall", &Construct<RTMPCall>,
                {PrototypeMethod("echo", &Callback<&RTMPCall::Echo>)});
}

void RTMPCall::New(const Napi::CallbackInfo& call) {
    RTMPCall* native = new (std::nothrow) RTMPCall;
    if (!native)
        throw Napi::TypeError::New(call.Env(), "Failed to create new RTMPCall object");
    napi_status status = napi_wrap(call.Env(), call.This(), native, &RTMPCall::Finalize, nullptr, nullptr);
    // When napi_wrap fails, the native is deleted here before the status is thrown, since no
    // finalizer will run for it.
    if (status != napi_ok) {
        delete native;
        NAPI_THROW_IF_FAILED_VOID(call.Env(), status);
    }
    TagInstance(call.Env(), call.This(), CLASS_RTMPCALL);
}

RTMPCall::~RTMPCall() {
    // A command that was never echoed or taken is freed with the call.
    delete m_command;
}

void RTMPCall::Finalize(napi_env env, void* native, void*) {
    auto* call = static_cast<RTMPCall*>(native);
    // The strong reference to the owner, made in MakeCallObject, is released before the call is
    // deleted.
    if (call->m_owner)
        napi_delete_reference(env, call->m_owner);
    delete call;
}

Napi::Value RTMPCall::Echo(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto* self = Tagged<RTMPCall>(info.This(), CLASS_RTMPCALL);
    if (!self)
        throw Napi::TypeError::New(env, "Invalid arguments.");
    // A call answers at most once; a second echo throws.
    if (self->m_echoed)
        throw Napi::Error::New(env, "Can't echo twice.");
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    RTMP::MCommand* received = self->m_command;
    // A command with transaction id 0 expects no answer, so echo returns without sending and
    // without marking the call echoed.
    if (!received || received->GetTransactionId() == 0)
        return info.This();
    napi_value ownerValue = nullptr;
    if (self->m_owner)
        napi_get_reference_value(env, self->m_owner, &ownerValue);
    RTMP::RTMPServer* front = nullptr;
    // Only a call whose owner is a tagged RTMPServer can answer; otherwise echo does nothing and
    // returns this.
    if (ownerValue && self->m_ownerIsServer) {
        if (auto* server = Tagged<RTMPServerWrap>(Napi::Value(env, ownerValue), CLASS_RTMPSERVER))
            front = server->m_server;
    }
    if (!front)
        return info.This();
    // The answer uses the encoding of the received command, AMF3 or AMF0.
    AMFJSPairs pairs(received->IsAMF3() ? AMF::AMF_ENCODING_AMF3 : AMF::AMF_ENCODING_AMF0);
    // The reply goes on the same chunk stream and message stream as the received command.
    std::unique_ptr<RTMP::MCommand> reply(new RTMP::MCommand(received->m_chunkStreamId, 0, received->m_streamId));
    reply->ClearArguments();
    // The reply's arguments are the name, the received transaction id, then info[1] or null as the
    // command object, then the remaining arguments. For example, echo("_result", {a:1}, 5) sends
    // "_result", the id, {a:1}, 5.
    const std::string name = ReadString(info[0]);
    reply->AddString(name.c_str());
    reply->SetName(name.c_str());
    reply->AddNumber(double(received->GetTransactionId()));
    if (info.Length() >= 2) {
        AMF::AMFVarPtr value = JSToAMF(info[1], pairs);
        reply->AddArgument(value.get() ? value : AMF::NewAMFNull());
    } else {
        reply->AddArgument(AMF::NewAMFNull());
    }
    for (size_t i = 2; i < info.Length(); ++i) {
        AMF::AMFVarPtr value = JSToAMF(info[i], pairs);
        reply->AddArgument(value.get() ? value : AMF::NewAMFNull());
    }
    reply->SetClientId(received->GetClientId());
    // CallClient receives the released reply. Afterwards the call is marked echoed and its command
    // freed, so nothing is left to answer.
    front->CallClient(received->GetClientId(), reply.release(), false);
    self->m_echoed = 1;
    delete self->m_command;
    self->m_command = nullptr;
    return info.This();
}

Napi::Object MakeCallObject(Napi::Env env, RTMP::MCommand* command, Napi::Object owner, bool ownerIsServer) {
    char text[300];
    // A null command still gives the caller an object, but an empty one, and an error is emitted
    // on the owner.
    if (!command) {
        std::snprintf(text, sizeof text, "Invalid command `%s'", "undefined");
        EmitError(env, owner, text);
        return Napi::Object::New(env);
    }
    // The command needs at least name, transaction id and command object. Otherwise it is deleted
    // and reported; %.259s limits the name so the text fits in 300 bytes.
    if (command->ArgumentCount() < 3) {
        std::snprintf(text, sizeof text, "Invalid command `%.259s'", command->GetName());
        delete command;
        EmitError(env, owner, text);
        return Napi::Object::New(env);
    }
    std::unique_ptr<RTMP::MCommand> holder(command);
    AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
    // Argument 2 is the command object and becomes props; arguments from 3 on become args from 0.
    // For example, 5 arguments give args of length 2.
    AMF::AMFVarPtr props = command->RefArgument(2);
    Napi::Value propsValue = props.get() ? AMFToJS(env, props, pairs) : env.Null();
    Napi::Array args = Napi::Array::New(env);
    for (uint32_t i = 3, n = 0; i < command->ArgumentCount(); ++i, ++n)
        args.Set(n, AMFToJS(env, command->RefArgument(i), pairs));
    // NewClassInstance runs RTMPCall::New. If the result is not a tagged RTMPCall, the throw
    // leaves the command to holder, which frees it.
    Napi::Object object = NewClassInstance(env, CLASS_RTMPCALL, {});
    auto* call = Tagged<RTMPCall>(object, CLASS_RTMPCALL);
    if (!call)
        throw Napi::Error::New(env, "EINTERNAL");
    // From here the call owns the command, and the owner reference is strong until
    // RTMPCall::Finalize. The properties below read the command, which stays alive inside the
    // call.
    call->m_command = holder.release();
    napi_create_reference(env, owner, 1, &call->m_owner);
    call->m_ownerIsServer = ownerIsServer ? 1 : 0;
    object.Set(PropString(env, P_NAME), Napi::String::New(env, command->GetName()));
    object.Set(PropString(env, P_TRANSID), Napi::Number::New(env, command->GetTransactionId()));
    object.Set(PropString(env, P_CHANNELID), Napi::Number::New(env, command->m_chunkStreamId));
    object.Set(PropString(env, P_STREAMID), Napi::Number::New(env, command->m_streamId));
    object.Set(PropString(env, P_PROPS), propsValue);
    object.Set(PropString(env, P_ARGS), args);
    return object;
}

RTMP::MCommand* BuildCommand(const Napi::Value& description, StubTable* remoteStubs, uint8_t encoding) {
    Napi::Env env = description.Env();
    // A non-object description, a non-string name or an empty name returns null with nothing
    // allocated.
    if (!description.IsObject())
        return nullptr;
    Napi::Object object = description.As<Napi::Object>();
    Napi::Value nameValue = object.Get(PropString(env, P_NAME));
    if (!nameValue.IsString())
        return nullptr;
    const std::string name = ReadString(nameValue);
    if (name.empty())
        return nullptr;
    // A name too long for a stub throws, even when no stub is made, so every command name fits the
    // stub table.
    if (name.size() >= RTMP::IRPCStub::kNameSize)
        throw Napi::TypeError::New(env, "Invalid arguments");
    RPCStub* stub = nullptr;
    Napi::Value callback = object.Get(PropString(env, P_CALLBACK));
    // A stub is made only when there is a table and a callback function. Its id becomes the
    // transaction id, and OnCommand finds it by that id when the result or error returns.
    if (remoteStubs && callback.IsFunction()) {
        stub = remoteStubs->NewStub();
        if (!stub)
            return nullptr;
        if (stub->Init(env, name.c_str(), callback) != 0) {
            remoteStubs->ReleaseStub(stub->Id());
            return nullptr;
        }
    }
    // The chunk stream defaults to 3 and the stream to 0 when the description gives no number.
    uint32_t channelId = 3, streamId = 0;
    Napi::Value v = object.Get(PropString(env, P_CHANNELID));
    if (v.IsNumber())
        channelId = v.As<Napi::Number>().Uint32Value();
    v = object.Get(PropString(env, P_STREAMID));
    if (v.IsNumber())
        streamId = v.As<Napi::Number>().Uint32Value();
    // The arguments follow the transaction id: the first of them is the command object.
    std::unique_ptr<RTMP::MCommand> command(new RTMP::MCommand(channelId, 0, streamId));
    command->ClearArguments();
    command->AddString(name.c_str());
    command->SetName(name.c_str());
    // The transaction id is the stub id, or 0 when no answer is expected.
    command->AddNumber(stub ? double(stub->Id()) : 0.0);
    AMFJSPairs pairs(encoding);
    Napi::Value args = object.Get(PropString(env, P_ARGS));
    try {
        // An array gives one argument per element; any other defined value becomes a single
        // argument. AMF values that convert to nothing are sent as null.
        if (args.IsArray()) {
            Napi::Array array = args.As<Napi::Array>();
            for (uint32_t i = 0; i < array.Length(); ++i) {
                AMF::AMFVarPtr value = JSToAMF(array.Get(i), pairs);
                command->AddArgument(value.get() ? value : AMF::NewAMFNull());
            }
        } else if (!args.IsUndefined()) {
            AMF::AMFVarPtr value = JSToAMF(args, pairs);
            command->AddArgument(value.get() ? value : AMF::NewAMFNull());
        }
        // With no args, a null command object is added, so the command always has at least name,
        // id and command object: {name:"ping"} becomes "ping", 0, null.
        if (command->ArgumentCount() < 3)
            command->AddArgument(AMF::NewAMFNull());
    } catch (...) {
        // If conversion throws, the stub is released so its callback is not left waiting. The
        // unique_ptr frees the half-built command.
        if (stub)
            remoteStubs->ReleaseStub(stub->Id());
        throw;
    }
    return command.release();
}

// ---- RTMPClient ----

namespace {

// Any receiver that is not a tagged RTMPClient throws "Invalid arguments".
RTMPClient* ClientOf(const Napi::CallbackInfo& call) {
    auto* self = Tagged<RTMPClient>(call.This(), CLASS_RTMPCLIENT);
    if (!self)
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    return self;
}

// The shared tail of the request methods: a stub with values, posted to the connection.
void SubmitRequest(Napi::Env env, RTMPClient* client, const char* name, Napi::Value callback,
                   const std::vector<uintptr_t>& values, const char* noStub = nullptr,
                   const char* initFailed = nullptr, const char* postFailed = nullptr,
                   RTMP::MCommand* owned = nullptr) {
    // The owned command is adopted at once, so every early return below frees it.
    std::unique_ptr<RTMP::MCommand> command(owned);
    RTMP::RTMPServer* front = client->Front();
    // The error is built from text when given, or from the fallback name otherwise. If callback is
    // not a function, the error is not reported to anyone.
    auto fail = [&](const char* text, ErrorName fallback) {
        Napi::Error error = text ? Napi::Error::New(env, text) : MakeError(env, fallback);
        if (callback.IsFunction())
            callback.As<Napi::Function>().Call({error.Value()});
    };
    // The connection is gone: the caller still hears of it.
    if (!front)
        return fail(nullptr, E_CLOSED);
    // Local stubs track requests to the connection itself, separate from the remote stubs that
    // track calls answered by the peer.
    RPCStub* stub = client->m_localStubs.NewStub();
    if (!stub)
        return fail(noStub, E_NOMEM);
    if (stub->Init(env, name, callback.IsFunction() ? napi_value(callback) : nullptr) != 0) {
        client->m_localStubs.ReleaseStub(stub->Id());
        return fail(initFailed, E_INITSTUB);
    }
    // At most the first three values go into m_callData[0..2]; any further values are ignored.
    for (size_t i = 0; i < values.size() && i < 3; ++i)
        stub->m_callData[i] = values[i];
    // An owned command takes slot 0. The stream name, taken from the command's argument 3, is
    // copied into a heap string in slot 4, and OnRequestDone passes it to the callback.
    if (command) {
        stub->m_callData[0] = reinterpret_cast<uintptr_t>(command.get());
        // The stream's name, for the answer.
        AMF::AMFString* streamName = AMF::AsString(command->RefArgument(3));
        stub->m_callData[4] = reinterpret_cast<uintptr_t>(new std::string(streamName ? streamName->c_str() : ""));
    }
    // The command travels with the stub; freed with it when the connection did not take it.
    stub->m_release = [](RTMP::IRPCStub* s) {
        if (s->m_name[0] == 'c' && (std::strcmp(s->m_name, "createPublisher") == 0 ||
                                    std::strcmp(s->m_name, "createPlayer") == 0)) {
            delete reinterpret_cast<RTMP::MCommand*>(s->m_callData[0]);
            s->m_callData[0] = 0;
            delete reinterpret_cast<std::string*>(s->m_callData[4]);
            s->m_callData[4] = 0;
        } else if (std::strcmp(s->m_name, "stat") == 0 && s->m_callData[0]) {
            delete reinterpret_cast<AMF::AMFVarPtr*>(s->m_callData[0]);
            s->m_callData[0] = 0;
        }
    };
    // From this point the stub's slots own the command, so the unique_ptr lets it go.
    command.release();
    // If the connection refuses the request, the stub is released and the caller hears postFailed,
    // or E_INTERNAL when none was given.
    if (front->SubmitClientRequest(client->m_clientId, stub) != 0) {
        client->m_localStubs.ReleaseStub(stub->Id());
        return fail(postFailed, E_INTERNAL);
    }
}

bool CheckConnected(Napi::Env env, RTMPClient* client) {
    // Only m_connected equal to 1 counts as connected. Otherwise "ECLOSED" is emitted as an error
    // event and the caller returns without calling any callback.
    if (client->m_connected == 1)
        return true;
    client->EmitError(env, "ECLOSED");
    return false;
}

Napi::Value ClientCall(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(env, self))
        return info.This();
    // A name too long for a stub throws here, before the Front check, so the same arguments are
    // refused whether or not the server is still there.
    if (info.Length() >= 1 && info[0].IsObject()) {
        Napi::Value name = info[0].As<Napi::Object>().Get(PropString(env, P_NAME));
        if (name.IsString() && ReadString(name).size() >= RTMP::IRPCStub::kNameSize)
            throw Napi::TypeError::New(env, "Invalid arguments");
    }
    RTMP::RTMPServer* front = self->Front();
    if (!front)
        return info.This();
    // The encoding is the one the client asked for at connect, unless info[1] gives a number.
    uint8_t encoding = self->m_objectEncoding;
    if (info.Length() >= 2 && info[1].IsNumber())
        encoding = uint8_t(info[1].As<Napi::Number>().Uint32Value());
    RTMP::MCommand* command = BuildCommand(info[0], &self->m_remoteStubs, encoding);
    // On failure the remote stub is released by the transaction id. Ids are never 0, so a command
    // sent without a stub finds nothing to release.
    if (!command || front->CallClient(self->m_clientId, command, false) != 0) {
        if (command)
            self->m_remoteStubs.ReleaseStub(command->GetTransactionId());
        self->EmitError(env, "Unexpected error occured when make RPC call.");
    }
    return info.This();
}

Napi::Value ClientClose(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    // The code defaults to 0. Closing does nothing when the client is not connected or its server
    // is gone.
    uint32_t code = info.Length() >= 1 && info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
    if (self->m_connected && self->Front())
        self->Front()->CloseClient(self->m_clientId, code);
    return info.This();
}

Napi::Value ClientStat(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    // The connection is checked before the arguments, so a closed client called with bad arguments
    // emits ECLOSED instead of throwing.
    if (!CheckConnected(info.Env(), self))
        return info.This();
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    SubmitRequest(info.Env(), self, "stat", info[0], {});
    return info.This();
}

Napi::Value ClientOpenNotify(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(info.Env(), self))
        return info.This();
    if (info.Length() != 2 || !IsInt32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    // The int32 is stored as its 32-bit pattern; for example, -1 becomes 0xFFFFFFFF.
    SubmitRequest(info.Env(), self, "openNotify", info[1], {uintptr_t(uint32_t(info[0].As<Napi::Number>().Int32Value()))},
                  "Failed to allocate local call stub.", "Failed to create local call stub.",
                  "Failed to set notify cmd sent.");
    return info.This();
}

Napi::Value ClientCreateStream(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(info.Env(), self))
        return info.This();
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    SubmitRequest(info.Env(), self, "createStream", info[0], {});
    return info.This();
}

Napi::Value ClientCloseStream(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(info.Env(), self))
        return info.This();
    if (info.Length() != 2 || !info[0].IsNumber() || !info[1].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    // Values are the stream id and then nothing else; the callback hears the outcome.
    SubmitRequest(info.Env(), self, "closeStream", info[1], {uintptr_t(info[0].As<Napi::Number>().Uint32Value())});
    return info.This();
}

// setFlags and setDelay: arguments checked first, and a closed client answers through the callback.
Napi::Value StreamSetting(const Napi::CallbackInfo& info, const char* name, const char* zeroText,
                          const char* postText) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (info.Length() != 3 || !IsUint32(info[0]) || !info[1].IsNumber() || !info[2].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const uint32_t streamId = info[0].As<Napi::Number>().Uint32Value();
    // Stream id 0 is refused with its own message, before the connection is checked.
    if (streamId == 0)
        throw Napi::TypeError::New(env, zeroText);
    // When not connected, the callback is called at once with E_NOTCONNECTED, instead of the error
    // event CheckConnected would emit.
    if (self->m_connected != 1) {
        info[2].As<Napi::Function>().Call({MakeError(env, E_NOTCONNECTED).Value()});
        return info.This();
    }
    // Values are the stream id, then the flags or delay as a uint32.
    SubmitRequest(env, self, name, info[2], {streamId, uintptr_t(info[1].As<Napi::Number>().Uint32Value())}, nullptr,
                  nullptr, postText);
    return info.This();
}

Napi::Value ClientSetFlags(const Napi::CallbackInfo& info) {
    return StreamSetting(info, "setFlags", "Can't set flags with stream id is 0.", "Failed to set stream flags.");
}

Napi::Value ClientSetDelay(const Napi::CallbackInfo& info) {
    return StreamSetting(info, "setDelay", "Can't set delay with stream id is 0.", "Failed to set stream delay.");
}

Napi::Value ClientUserCtrl(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(env, self))
        return info.This();
    const size_t n = info.Length();
    // The callback is always last; every argument before it must be an int32.
    if ((n != 3 && n != 4) || !info[n - 1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    for (size_t i = 0; i + 1 < n; ++i)
        if (!IsInt32(info[i]))
            throw Napi::TypeError::New(env, "Invalid arguments");
    const int32_t event = info[0].As<Napi::Number>().Int32Value();
    // Events 0 to 7 are accepted except 5. For example, sendUserCtrl(3, 1, 1000, cb) posts the
    // values 3, 1, 1000.
    if (event < 0 || event > 7 || event == 5)
        throw Napi::TypeError::New(env, "Invalid arguments");
    std::vector<uintptr_t> values{uintptr_t(uint32_t(event)), uintptr_t(uint32_t(info[1].As<Napi::Number>().Int32Value()))};
    if (n == 4)
        values.push_back(uintptr_t(uint32_t(info[2].As<Napi::Number>().Int32Value())));
    SubmitRequest(env, self, "sendUserCtrl", info[n - 1], values);
    return info.This();
}

Napi::Value CreateWithCall(const Napi::CallbackInfo& info, const char* name) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(env, self))
        return info.This();
    if (info.Length() != 2 || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    // The first argument must be a tagged RTMPCall that still holds its command. Take() hands that
    // command to SubmitRequest, so the call can be used only once.
    auto* call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    if (!call)
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    SubmitRequest(env, self, name, info[1], {}, nullptr, nullptr, nullptr, call->Take());
    return info.This();
}

Napi::Value ClientCreatePublisher(const Napi::CallbackInfo& info) {
    return CreateWithCall(info, "createPublisher");
}

Napi::Value ClientCreatePlayer(const Napi::CallbackInfo& info) {
    return CreateWithCall(info, "createPlayer");
}

Napi::Value ClientLocalPause(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(env, self))
        return info.This();
    const size_t n = info.Length();
    // Any arguments between index 2 and the callback are ignored.
    if (n < 4 || !IsUint32(info[0]) || !info[1].IsBoolean() || !info[2].IsNumber() || !info[n - 1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    // Values are the stream id, 1 or 0 for the boolean, and the number as a uint32.
    SubmitRequest(env, self, "pause", info[n - 1],
                  {info[0].As<Napi::Number>().Uint32Value(), uintptr_t(info[1].As<Napi::Boolean>().Value() ? 1 : 0),
                   uintptr_t(info[2].As<Napi::Number>().Uint32Value())});
    return info.This();
}

// The commands the connection answers itself: handed back to it.
Napi::Value ClientForward(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    if (!CheckConnected(env, self))
        return info.This();
    // Forwarding takes the call's command, so the call cannot be forwarded or echoed afterwards.
    auto* call = info.Length() >= 1 ? Tagged<RTMPCall>(info[0], CLASS_RTMPCALL) : nullptr;
    if (!call)
        throw Napi::TypeError::New(env, "Invalid arguments.");
    RTMP::RTMPServer* front = self->Front();
    if (!front)
        throw Napi::Error::New(env, "You should not create RTMPClient instance by yourself.");
    if (!call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    // The true flag marks a command the connection handles itself, as in Accept; the result is not
    // checked.
    front->CallClient(self->m_clientId, call->Take(), true);
    return info.This();
}

napi_value GetConnected(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        auto* self = Tagged<RTMPClient>(info.This(), CLASS_RTMPCLIENT);
        // A receiver that is not an RTMPClient reads as false instead of throwing.
        return Napi::Boolean::New(env, self && self->m_connected == 1);
    });
}

napi_value GetInstanceCount(napi_env env, napi_callback_info) {
    return Guard(env, [&]() -> napi_value {
        // The count comes from the fixed allocator of RTMPClient.
        return Napi::Number::New(env, double(RTMPClient::FixedAlloc().GetCount()));
    });
}

}  // namespace

void RTMPClient::Init(Napi::Env env, Napi::Object exports) {
    // Methods whose names have double underscores are wrapped by the JavaScript side. Several
    // protocol commands share ClientForward and are only handed back to the connection.
    DefineClass(env, exports, CLASS_RTMPCLIENT, "RTMPClient", &Construct<RTMPClient>,
                {
                    PrototypeMethod("__call__", &Callback<&ClientCall>),
                    PrototypeMethod("close", &Callback<&ClientClose>),
                    PrototypeMethod("stat", &Callback<&ClientStat>),
                    PrototypeMethod("openNotify", &Callback<&ClientOpenNotify>),
                    PrototypeMethod("__createStream__", &Callback<&ClientCreateStream>),
                    PrototypeMethod("__setStreamFlags__", &Callback<&ClientSetFlags>),
                    PrototypeMethod("__setStreamDelay__", &Callback<&ClientSetDelay>),
                    PrototypeMethod("sendUserCtrl", &Callback<&ClientUserCtrl>),
                    PrototypeMethod("getStreamLength", &Callback<&ClientForward>),
                    PrototypeMethod("releaseStream", &Callback<&ClientForward>),
                    PrototypeMethod("__closeStream__", &Callback<&ClientCloseStream>),
                    PrototypeMethod("deleteStream", &Callback<&ClientForward>),
                    PrototypeMethod("__createPublisher__", &Callback<&ClientCreatePublisher>),
                    PrototypeMethod("__createPlayer__", &Callback<&ClientCreatePlayer>),
                    PrototypeMethod("FCPublish", &Callback<&ClientForward>),
                    PrototypeMethod("FCUnpublish", &Callback<&ClientForward>),
                    PrototypeMethod("__localPause__", &Callback<&ClientLocalPause>),
                    PrototypeMethod("__pauseRAW__", &Callback<&ClientForward>),
                    PrototypeMethod("__seek__", &Callback<&ClientForward>),
                    Accessor("connected", &GetConnected),
                    Accessor("instanceCount", &GetInstanceCount),
                });
}

void RTMPClient::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid client id");
    const std::string id = ReadString(info[0]);
    // The id must fit m_clientId with its terminator; for example, a 33-byte m_clientId accepts up
    // to 32 characters.
    if (id.size() >= sizeof(RTMPClient::m_clientId))
        throw Napi::TypeError::New(env, "Invalid client id");
    RTMPClient* client = new (std::nothrow) RTMPClient;
    if (!client)
        throw Napi::Error::New(env, "Failed to create new RTMPClient object");
    std::memcpy(client->m_clientId, id.c_str(), id.size() + 1);
    client->m_env = env;
    napi_status status = napi_wrap(env, info.This(), client, &RTMPClient::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete client;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), CLASS_RTMPCLIENT);
    // The strong self reference keeps the object alive while it is connected.
    // RTMPServerWrap::RemoveClient, or a failed OnConnect, unrefs it so the object can be
    // collected.
    napi_create_reference(env, info.This(), 1, &client->m_self);
    // Each client starts with an empty streams object.
    info.This().As<Napi::Object>().Set(PropString(env, P_STREAMS), Napi::Object::New(env));
}

RTMPClient::~RTMPClient() = default;

void RTMPClient::Finalize(napi_env env, void* native, void*) {
    auto* client = static_cast<RTMPClient*>(native);
    // The self reference is deleted here, after any earlier unref, and only then is the native
    // freed.
    if (client->m_self)
        napi_delete_reference(env, client->m_self);
    client->m_self = nullptr;
    delete client;
}

Napi::Object RTMPClient::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

RTMP::RTMPServer* RTMPClient::Front() const {
    // The core server is reached through the wrap. RemoveClient clears m_server, so a removed
    // client has no front.
    return m_server ? m_server->m_server : nullptr;
}

void RTMPClient::Deliver(Napi::Env env, const std::vector<napi_value>& args) {
    CallInternal(env, Self(env), args);
}

void RTMPClient::EmitError(Napi::Env env, const char* text) {
    node::EmitError(env, Self(env), text);
}

// Accepting forwards the connect command itself, taken from the call. Rejecting builds an
// MRConnect rejection on chunk stream 3 instead.
uint32_t RTMPClient::Accept(Napi::Env env, RTMPCall* call, bool yes) {
    RTMP::RTMPServer* front = Front();
    if (!front || !call || !call->Command())
        return NW::NW_R_FAILURE;
    if (yes)
        return front->CallClient(m_clientId, call->Take(), true);
    // The encoding is refreshed from clientInfo.objectEncoding when clientInfo is an object; a
    // non-number gives 0.
    Napi::Value info = Self(env).Get(PropString(env, P_CLIENTINFO));
    if (info.IsObject()) {
        Napi::Value encoding = info.As<Napi::Object>().Get(PropString(env, P_OBJECTENCODING));
        m_objectEncoding = uint8_t(encoding.IsNumber() ? encoding.As<Napi::Number>().Uint32Value() : 0);
    }
    RTMP::MRConnect* reply = new (std::nothrow) RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, 3, m_objectEncoding);
    if (!reply)
        return NW::NW_R_INVALIDARGS;
    reply->SetClientId(m_clientId);
    return front->CallClient(m_clientId, reply, false);
}

uint32_t RTMPClient::OnCommand(Napi::Env env, RTMP::MCommand* command) {
    const uint32_t id = command->GetCommandId();
    // A result or error with a nonzero transaction id answers one of this client's calls. An id
    // that matches no remote stub frees the command and fails.
    if ((id == RTMP::CMD_RESULT || id == RTMP::CMD_ERROR) && command->GetTransactionId() != 0) {
        RPCStub* stub = m_remoteStubs.TakeStub(command->GetTransactionId());
        if (!stub) {
            delete command;
            return NW::NW_R_FAILURE;
        }
        std::unique_ptr<RPCStub> holder(stub);
        // MakeCallObject takes the command, and the stub is freed after its callback runs. The
        // callback receives the answer as a call object.
        Napi::Object call = MakeCallObject(env, command, Self(env), true);
        if (napi_value fn = stub->GetCallback(env))
            Napi::Function(env, fn).Call(Self(env), {call});
        return 0;
    }
    // Other commands go to the internal callback as a command event; without one, the command is
    // freed and the call fails.
    Napi::Value fn = Self(env).Get(PropString(env, P_INTERNALCALLBACK));
    if (!fn.IsFunction()) {
        delete command;
        return NW::NW_R_FAILURE;
    }
    // Replies go through the server front by the command's client id.
    Napi::Object call = MakeCallObject(env, command, m_server ? m_server->Self(env) : Self(env), m_server != nullptr);
    Deliver(env, {PropString(env, P_COMMAND), call});
    return 0;
}

void RTMPClient::OnCmdSent(Napi::Env env, RTMP::MCommand* command) {
    if (!command) {
        // A null command is only logged; there is nothing to deliver.
        NW::NWLogError(kFile, __LINE__, "node::RTMPClient::OnCmdSent", "Internal error[OnCmdSent:Invalid arguments].");
        return;
    }
    Napi::Object call = MakeCallObject(env, command, m_server ? m_server->Self(env) : Self(env), m_server != nullptr);
    Deliver(env, {PropString(env, P_CMDSENTDONE), call});
}

void RTMPClient::OnPacket(Napi::Env env, RTMP::PPacket* packet) {
    DeliverData(env, Self(env), packet);
}

void RTMPClient::OnDataSent(Napi::Env env, RTMP::PPacket* packet) {
    DeliverDataSent(env, Self(env), packet);
}

void RTMPClient::OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode) {
    // Only value 0 marks the client disconnected; other values report without changing
    // m_connected.
    if (value == 0)
        m_connected = 0;
    Napi::Object info = Napi::Object::New(env);
    info.Set(PropString(env, P_MESSAGE), Napi::String::New(env, NW::NWResultText(code)));
    info.Set(PropString(env, P_CODE), Napi::Number::New(env, code));
    info.Set(PropString(env, P_LINE), Napi::Number::New(env, line));
    info.Set(PropString(env, P_USERCODE), Napi::Number::New(env, userCode));
    Deliver(env, {PropString(env, P_CLOSE), Napi::Number::New(env, value), info});
}

void RTMPClient::OnBufferEvent(Napi::Env env, uint32_t kind, uint32_t streamId) {
    Deliver(env, {PropString(env, P_BUFFEREVENT), Napi::Number::New(env, kind), Napi::Number::New(env, streamId)});
}

uint32_t RTMPClient::OnRequestDone(Napi::Env env, RTMP::IRPCStub* request) {
    if (!request)
        return NW::NW_R_FAILURE;
    // The completed request is the stub submitted by SubmitRequest, so it is matched by identity.
    // A different or missing entry means the table was cleared.
    RPCStub* stub = m_localStubs.TakeStub(request->m_stubId);
    if (stub != request) {
        // Not ours (the table was cleared): the stub is gone with it.
        if (stub)
            delete stub;
        return NW::NW_R_FAILURE;
    }
    std::unique_ptr<RPCStub> holder(stub);
    napi_value fnValue = stub->GetCallback(env);
    // A stub without a callback is just freed.
    if (!fnValue)
        return 0;
    Napi::Function fn(env, fnValue);
    const uint32_t result = stub->m_word;
    const char* name = stub->m_name;
    if (result != 0) {
        // A failed createPlayer with NW_R_NOTFOUND gets the named E_NOTFOUND error. Every other
        // failure gets a text with its code, for example "Failed to call 'stat'[error code : 5]".
        if (result == NW::NW_R_NOTFOUND && std::strcmp(name, "createPlayer") == 0) {
            fn.Call(Self(env), {MakeError(env, E_NOTFOUND).Value()});
        } else {
            char text[400];
            std::snprintf(text, sizeof text, "Failed to call '%s'[error code : %lu]", name, (unsigned long)result);
            fn.Call(Self(env), {Napi::Error::New(env, text).Value()});
        }
        return 0;
    }
    // Slot 4 holds the stream name only for createPublisher and createPlayer; the other requests
    // use an empty string.
    auto* streamName = reinterpret_cast<std::string*>(stub->m_callData[4]);
    Napi::String text = Napi::String::New(env, streamName ? *streamName : std::string());
    if (std::strcmp(name, "createStream") == 0) {
        // createStream answers with the stream id from slot 0, read as a uint32.
        fn.Call(Self(env), {env.Null(), Napi::Number::New(env, double(uint32_t(stub->m_callData[0])))});
    } else if (std::strcmp(name, "createPublisher") == 0) {
        // The stream's name and its publish id.
        fn.Call(Self(env), {env.Null(), text, Napi::Number::New(env, double(uint32_t(stub->m_callData[1])))});
    } else if (std::strcmp(name, "createPlayer") == 0) {
        // The stream's name and whether it plays live.
        fn.Call(Self(env), {env.Null(), text, Napi::Boolean::New(env, stub->m_callData[1] != 0)});
    } else if (std::strcmp(name, "stat") == 0) {
        auto* value = reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[0]);
        // Stats are converted as AMF3, unlike the AMF0 used for commands in this file.
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
        Napi::Value stats = value ? AMFToJS(env, *value, pairs) : env.Null();
        fn.Call(Self(env), {env.Null(), stats});
    } else {
        fn.Call(Self(env), {env.Null()});
    }
    return 0;
}

void RTMPClient::Shutdown() {
    // The client leaves its application's list first, so enumClients and clients no longer show
    // it.
    if (m_application) {
        m_application->RemoveClient(this);
        m_application = nullptr;
    }
    // Both tables delete their stubs, so callbacks still waiting are never called.
    m_remoteStubs.Clear();
    m_localStubs.Clear();
}

// ---- Application ----

namespace {

Application* AppOf(const Napi::CallbackInfo& call) {
    auto* self = Tagged<Application>(call.This(), CLASS_APPLICATION);
    // Any receiver that is not a tagged Application throws.
    if (!self)
        throw Napi::TypeError::New(call.Env(), "Invalid arguments.");
    return self;
}

Napi::Value AppAccept(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Application* self = AppOf(info);
    if (info.Length() < 2 || !IsClassInstance(info[0], CLASS_RTMPCALL) || !IsClassInstance(info[1], CLASS_RTMPCLIENT))
        throw Napi::TypeError::New(env, "Invalid arguments.");
    // Accepting needs an application registered with a server that still has its core server.
    if (!self->m_registry || !self->m_registry->m_server)
        throw Napi::Error::New(env, "You should not create RTMPClient instance yourself.");
    auto* call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    if (!call)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    auto* client = Tagged<RTMPClient>(info[1], CLASS_RTMPCLIENT);
    if (!client)
        throw Napi::TypeError::New(env, "Invalid RTMPClient instance.");
    // A call answers for its own connection only.
    if (call->Command() && std::strcmp(call->Command()->GetClientId(), client->m_clientId) != 0)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    // yes defaults to true. Any nonzero result from Accept is emitted as an error on the
    // application.
    const bool yes = info.Length() >= 3 && info[2].IsBoolean() ? info[2].As<Napi::Boolean>().Value() : true;
    if (client->Accept(env, call, yes) != 0)
        EmitError(env, self->Self(env), "Failed to accept connection.");
    return info.This();
}

Napi::Value AppEnumClients(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Application* self = AppOf(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    Napi::Function fn = info[0].As<Napi::Function>();
    // With no clients the callback is called once with (null, true), so it always hears the end.
    if (self->m_clients.empty()) {
        fn.Call(info.This(), {env.Null(), Napi::Boolean::New(env, true)});
        return info.This();
    }
    // Each client is passed with a flag that is true only for the last one; three clients give
    // false, false, true. A falsy return value stops the walk.
    std::vector<RTMPClient*> clients = self->m_clients;  // the callback may change the list
    for (size_t i = 0; i < clients.size(); ++i) {
        Napi::Value result = fn.Call(info.This(), {clients[i]->Self(env), Napi::Boolean::New(env, i + 1 == clients.size())});
        if (!result.ToBoolean().Value())
            break;
    }
    return info.This();
}

napi_value GetClients(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        auto* self = Tagged<Application>(info.This(), CLASS_APPLICATION);
        Napi::Array array = Napi::Array::New(env);
        // A receiver that is not an Application gives an empty array.
        if (self)
            for (size_t i = 0; i < self->m_clients.size(); ++i)
                array.Set(uint32_t(i), self->m_clients[i]->Self(env));
        return array;
    });
}

Napi::Value CreateApplication(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "Bad arguments.");
    // createApplication(name) is the same as constructing an Application with that name.
    return NewClassInstance(info.Env(), CLASS_APPLICATION, {info[0]});
}

void AppFinalize(napi_env, void* native, void*) {
    delete static_cast<Application*>(native);
}

}  // namespace

void Application::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_APPLICATION, "Application", &Construct<Application>,
                {PrototypeMethod("accept", &Callback<&AppAccept>), PrototypeMethod("enumClients", &Callback<&AppEnumClients>),
                 Accessor("clients", &GetClients)});
    SetExportMethod(env, exports, "createApplication", &Callback<&CreateApplication>);
}

void Application::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid application name.");
    const std::string name = ReadString(info[0]);
    if (name.empty())
        throw Napi::TypeError::New(env, "Invalid application name.");
    if (name.size() >= RTMP::IRPCStub::kNameSize)
        throw Napi::TypeError::New(env, "Invalid application name.");
    Application* app = new (std::nothrow) Application;
    if (!app)
        throw Napi::Error::New(env, "Failed to create new Application object");
    app->m_name = name;
    napi_status status = napi_wrap(env, info.This(), app, &AppFinalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete app;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), CLASS_APPLICATION);
    // The strong self reference keeps the application alive, since the server's lists hold only
    // native pointers.
    napi_create_reference(env, info.This(), 1, &app->m_self);
}

Application::~Application() = default;

Napi::Object Application::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

void Application::RemoveClient(RTMPClient* client) {
    // Only the first entry is removed; AddClient refuses a client id that is already present.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (*it == client) {
            m_clients.erase(it);
            break;
        }
    }
}

uint32_t Application::OnConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                                const NW::NWSockAddr* peer) {
    // The holder owns the command, so each early return below frees it.
    std::unique_ptr<RTMP::MCommand> holder(command);
    Napi::Value fn = Self(env).Get(PropString(env, P_INTERNALCALLBACK));
    if (command->GetCommandId() != RTMP::CMD_CONNECT)
        return NW::NW_R_FAILURE;
    RTMP::RTMPServer* front = m_registry ? m_registry->m_server : nullptr;
    // With no internal callback, a client that sent connect is refused with a rejection on its
    // chunk stream when the core server exists.
    if (!fn.IsFunction()) {
        // Nobody decides on this client: it is refused rather than left waiting.
        if (front) {
            auto* reply = new (std::nothrow) RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, command->m_chunkStreamId, 0);
            if (reply) {
                reply->SetClientId(command->GetClientId());
                front->CallClient(command->GetClientId(), reply, false);
            }
        }
        return NW::NW_R_FAILURE;
    }
    // A client object is made for the connect's client id. Its strong self reference is held until
    // it is removed.
    Napi::Object clientObject = NewClassInstance(env, CLASS_RTMPCLIENT, {Napi::String::New(env, command->GetClientId())});
    auto* client = Tagged<RTMPClient>(clientObject, CLASS_RTMPCLIENT);
    const uint32_t result = m_registry->AddClient(m_name, client);
    // If the client cannot join, its self reference is unrefed so the unused object can be
    // collected.
    if (result != 0) {
        uint32_t count = 0;
        napi_reference_unref(env, client->m_self, &count);
        return result;
    }
    // Calls to the client are in the encoding it asked for at connect (AMF0 unless it said 3).
    AMF::AMFNumber* encoding = AMF::AsNumber(command->GetCommandObjectProperty("objectEncoding"));
    // AMF3 is used only when objectEncoding is exactly 3; anything else or nothing gives AMF0.
    client->m_objectEncoding = encoding && encoding->GetInteger() == 3 ? 3 : 0;
    // The call is owned by the server wrap, so its echo can answer the connect, and it takes the
    // command from holder.
    Napi::Object call = MakeCallObject(env, holder.release(), m_registry->Self(env), true);
    clientObject.Set(PropString(env, P_CLIENTID), Napi::String::New(env, client->m_clientId));
    clientObject.Set(PropString(env, P_SOCKADDRESS), SockAddrToJS(env, local));
    clientObject.Set(PropString(env, P_PEERADDRESS), SockAddrToJS(env, peer));
    // clientInfo is the connect's command object; Accept later reads objectEncoding from it.
    clientObject.Set(PropString(env, P_CLIENTINFO), call.Get(PropString(env, P_PROPS)));
    call.Set(PropString(env, P_CLIENT), clientObject);
    // The application's internal callback receives a command event with the call, and call.client
    // is the new client.
    fn.As<Napi::Function>().Call(Self(env), {PropString(env, P_COMMAND), call});
    return 0;
}

// ---- RTMPServerWrap ----

namespace {

Napi::Value ServerStart(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid callback");
    Napi::Function callback = info[0].As<Napi::Function>();
    // A running server (state 1) reports "already running" through the callback and stays as it
    // is.
    if (self->m_state == 1) {
        callback.Call(info.This(), {Napi::Error::New(env, "Server is alreay running.").Value()});
        return info.This();
    }
    // Starting after close (2) or after a failure (3) leaves the state at 3 and fails.
    if (self->m_state == 2 || self->m_state == 3) {
        self->m_state = 3;
        callback.Call(info.This(), {Napi::Error::New(env, "Server state error.").Value()});
        return info.This();
    }
    // Without a core server, code stays 1 and the start fails.
    uint32_t code = 1;
    if (self->m_server) {
        napi_value optionsValue = nullptr;
        napi_get_reference_value(env, self->m_options, &optionsValue);
        RTMPOptions* options = RTMPOptions::FromValue(Napi::Value(env, optionsValue));
        // The options are applied before Master::Init reads the thread count from them.
        if (options)
            options->ApplyTo(true);
        code = Master::Instance().Init(options);
        if (code == 0) {
            // The front holds a pointer into the store; connections read it on the workers.
            Exchanger::Instance()->Hold();
            self->m_holding = true;
            code = Master::Instance().StartServer(self->m_server, options);
            // StartServer has already deleted the server on failure, so only the pointer is
            // cleared here.
            if (code != 0) {
                self->m_server = nullptr;  // deleted by StartServer or stopped below
            }
        } else {
            // When the workers fail to start, the unstarted core server is deleted here.
            delete self->m_server;
            self->m_server = nullptr;
        }
    }
    if (code == 0) {
        self->m_state = 1;
        callback.Call(info.This(), {env.Null()});
    } else {
        // Any failure takes the state to 3 and releases a hold taken above. The message carries
        // the code, for example "Failed to start server[code:5]." with its reason added.
        self->m_state = 3;
        if (self->m_holding) {
            Exchanger::Instance()->Release();
            self->m_holding = false;
        }
        char text[64];
        std::snprintf(text, sizeof text, "Failed to start server[code:%lu].", (unsigned long)code);
        callback.Call(info.This(), {Napi::Error::New(env, WithReason(text, uint32_t(code))).Value()});
    }
    return info.This();
}

// Emits "Server is not running." and answers false when the server cannot serve the call.
bool CheckRunning(Napi::Env env, RTMPServerWrap* self, Napi::Object object) {
    if (self->m_state != 1) {
        EmitError(env, object, "Server is not running.");
        return false;
    }
    // A running state without a core server throws instead of emitting.
    if (!self->m_server)
        throw Napi::Error::New(env, "You should call listen first");
    return true;
}

Napi::Value ServerAccept(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (info.Length() < 1 || !info[0].IsObject())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!CheckRunning(env, self, info.This().As<Napi::Object>()))
        return info.This();
    Napi::Value id = info[0].As<Napi::Object>().Get(PropString(env, P_CLIENTID));
    // The client is named by the clientId property of the object, and yes defaults to true.
    if (!id.IsString())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const bool yes = info.Length() >= 2 && info[1].IsBoolean() ? info[1].As<Napi::Boolean>().Value() : true;
    if (self->m_server->AcceptClient(ReadString(id).c_str(), yes) != 0)
        EmitError(env, info.This().As<Napi::Object>(), "Failed to accept connection.");
    return info.This();
}

Napi::Value ServerRegister(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (info.Length() < 1 || !IsClassInstance(info[0], CLASS_APPLICATION))
        throw Napi::TypeError::New(env, "Invalid application.");
    auto* app = Tagged<Application>(info[0], CLASS_APPLICATION);
    if (!app)
        throw Napi::TypeError::New(env, "Invalid arguments");
    // Registering fails for an application that already belongs to a server or for a name already
    // used here; the failure is emitted, not thrown.
    if (self->RegisterApplication(app) != 0)
        EmitError(env, info.This().As<Napi::Object>(), "Failed to register application.");
    return info.This();
}

Napi::Value ServerClose(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    // Once closed (state 2), close does nothing more, so it can be called again.
    if (self->m_state == 2)
        return env.Undefined();
    if (self->m_server) {
        // The core server is stopped before being deleted, and the exchanger hold taken by start
        // is released.
        self->m_server->Stop();
        delete self->m_server;
        self->m_server = nullptr;
    }
    if (self->m_holding) {
        Exchanger::Instance()->Release();
        self->m_holding = false;
    }
    // The state is set to 2 before close is emitted, so a listener sees the server as closed.
    self->m_state = 2;
    Napi::Object object = info.This().As<Napi::Object>();
    Napi::Value emit = object.Get("emit");
    if (emit.IsFunction())
        emit.As<Napi::Function>().Call(object, {PropString(env, P_CLOSE)});
    return env.Undefined();
}

Napi::Value ServerGetClientById(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!CheckRunning(env, self, info.This().As<Napi::Object>()))
        return env.Undefined();
    // Only attached clients are found; a server that is not running emits an error and gives
    // undefined.
    auto it = self->m_byClientId.find(ReadString(info[0]));
    if (it == self->m_byClientId.end())
        return env.Undefined();
    return it->second->Self(env);
}

Napi::Value ServerStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (!CheckRunning(env, self, info.This().As<Napi::Object>()))
        return env.Undefined();
    uint64_t recv = 0, sent = 0, clients = 0;
    self->m_server->GetStats(&recv, &sent, &clients);
    Napi::Object stats = Napi::Object::New(env);
    // The 64-bit counters become doubles, which are exact up to 2^53.
    stats.Set(PropString(env, P_TOTALRECV), Napi::Number::New(env, double(recv)));
    stats.Set(PropString(env, P_TOTALSENT), Napi::Number::New(env, double(sent)));
    stats.Set(PropString(env, P_TOTALCLIENTS), Napi::Number::New(env, double(clients)));
    return stats;
}

Napi::Value CreateRTMPServer(const Napi::CallbackInfo& info) {
    // The options must be an RTMPOptions object before a server instance is made.
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(info.Env(), "Invalid option arguments.");
    return NewClassInstance(info.Env(), CLASS_RTMPSERVER, {info[0]});
}

void ServerFinalize(napi_env, void* native, void*) {
    delete static_cast<RTMPServerWrap*>(native);
}

}  // namespace

void RTMPServerWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_RTMPSERVER, "RTMPServer", &Construct<RTMPServerWrap>,
                {PrototypeMethod("start", &Callback<&ServerStart>), PrototypeMethod("accept", &Callback<&ServerAccept>),
                 PrototypeMethod("register", &Callback<&ServerRegister>), PrototypeMethod("close", &Callback<&ServerClose>),
                 PrototypeMethod("getClientById", &Callback<&ServerGetClientById>),
                 PrototypeMethod("stat", &Callback<&ServerStat>)});
    SetExportMethod(env, exports, "createRTMPServer", &Callback<&CreateRTMPServer>);
}

void RTMPServerWrap::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(env, "Invalid option arguments");
    RTMPServerWrap* wrap = new (std::nothrow) RTMPServerWrap;
    if (!wrap)
        throw Napi::Error::New(env, "Failed to create new RTMPServer object");
    wrap->m_env = env;
    // The core server is created here with this wrap as its handler. If wrapping fails, deleting
    // the wrap stops and deletes it.
    wrap->m_server = Master::Instance().CreateServer();
    if (!wrap->m_server) {
        delete wrap;
        throw Napi::Error::New(env, "Failed to create new RTMPServer object");
    }
    wrap->m_server->SetHandler(wrap);
    napi_status status = napi_wrap(env, info.This(), wrap, &ServerFinalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete wrap;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), CLASS_RTMPSERVER);
    napi_create_reference(env, info.This(), 1, &wrap->m_self);
    // The options are kept by reference for start. They are also exposed as an options property
    // that is enumerable but neither writable nor configurable.
    napi_create_reference(env, info[0], 1, &wrap->m_options);
    napi_property_descriptor options{};
    options.utf8name = "options";
    options.value = info[0];
    options.attributes = napi_enumerable;
    status = napi_define_properties(env, info.This(), 1, &options);
    NAPI_THROW_IF_FAILED_VOID(env, status);
}

RTMPServerWrap::~RTMPServerWrap() {
    if (m_server) {
        m_server->Stop();
        delete m_server;
        m_server = nullptr;
    }
}

Napi::Object RTMPServerWrap::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

uint32_t RTMPServerWrap::RegisterApplication(Application* application) {
    // An application can belong to only one server, and names are unique within a server.
    if (application->m_registry)  // one server per Application
        return NW::NW_R_EXISTS;
    if (m_byName.count(application->m_name))
        return NW::NW_R_EXISTS;
    application->m_registry = this;
    m_applications.push_back(application);
    m_byName[application->m_name] = application;
    return 0;
}

Application* RTMPServerWrap::FindApplication(const std::string& name) {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

uint32_t RTMPServerWrap::AddClient(const std::string& appName, RTMPClient* client) {
    if (!client)
        return NW::NW_R_INVALIDARGS;
    // The checks run in order: null client, duplicate id, unknown application, missing core
    // server. None of them changes any state.
    if (m_byClientId.count(client->m_clientId))
        return NW::NW_R_EXISTS;
    Application* app = FindApplication(appName);
    if (!app)
        return NW::NW_R_NOTFOUND;
    if (!m_server)
        return NW::NW_R_INVALIDPOINTER;  // nothing joined yet: no list to undo
    // The client joins every list before AttachClient. If AttachClient fails, RemoveClient undoes
    // the lists and drops the self reference.
    app->m_clients.push_back(client);
    client->m_application = app;
    client->m_appName = appName;
    client->m_server = this;
    m_byClientId[client->m_clientId] = client;
    const uint32_t result = m_server->AttachClient(client->m_clientId, reinterpret_cast<uintptr_t>(client));
    if (result != 0) {
        RemoveClient(client->m_clientId);
        return result;
    }
    return 0;
}

void RTMPServerWrap::RemoveClient(const char* clientId) {
    auto it = m_byClientId.find(clientId);
    if (it == m_byClientId.end())
        return;
    RTMPClient* client = it->second;
    m_byClientId.erase(it);
    // The client also leaves its application's list, so both views stay in step.
    if (client->m_application) {
        client->m_application->RemoveClient(client);
        client->m_application = nullptr;
    }
    client->m_server = nullptr;
    // Unreferenced now: collected with its JavaScript object.
    if (client->m_self) {
        napi_ref ref = client->m_self;
        uint32_t count = 0;
        napi_reference_unref(m_env, ref, &count);
    }
}

uint32_t RTMPServerWrap::DispatchConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                                         const NW::NWSockAddr* peer) {
    auto it = m_byClientId.find(command->GetClientId());
    // A command from an attached client always goes to that client, whatever its name.
    if (it != m_byClientId.end())
        return it->second->OnCommand(env, command);
    if (command->GetCommandId() == RTMP::CMD_CONNECT) {
        AMF::AMFVarPtr app = command->GetCommandObjectProperty("app");
        if (AMF::AMFString* text = AMF::AsString(app)) {
            std::string name = text->GetText().c_str();
            // One trailing slash is dropped from app, so "live/" finds the application named
            // "live".
            if (!name.empty() && name.back() == '/')
                name.pop_back();
            if (Application* application = FindApplication(name))
                return application->OnConnect(env, command, local, peer);
        }
    }
    // Any other command from an unknown connection frees the command and, when the core server
    // exists, is answered with a rejection and an access description.
    std::unique_ptr<RTMP::MCommand> holder(command);
    if (!m_server)
        return NW::NW_R_INVALIDARGS;
    auto* reply = new RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, command->m_chunkStreamId, 0);
    reply->SetInfoString("description", "You have no authority to access application.");
    reply->SetClientId(command->GetClientId());
    return m_server->CallClient(command->GetClientId(), reply, false);
}

// ---- worker side ----

RTMPClient* RTMPServerWrap::_ClientOf(RTMP::NetConnCore* conn) {
    // The user data holds the RTMPClient pointer passed to AttachClient. An unattached connection
    // gives null.
    return conn ? reinterpret_cast<RTMPClient*>(conn->GetUserData()) : nullptr;
}

uint32_t RTMPServerWrap::_Post(uint32_t code, uintptr_t p1, uintptr_t p2, void* payload) {
    // These records have no release function, and the payload pointer goes along only when given.
    NW::NWEventRecord record(code, p1, p2, false, nullptr);
    return PostExchangeEvent(record, this, payload);
}

void RTMPServerWrap::OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                                 const NW::NWSockAddr& peer) {
    // Registered with its manager already: started here so that a stop never waits on JavaScript.
    conn->SetHandler(this);
    conn->PostStart();
    // If the buffer cannot be allocated, the connection is refused at once rather than left
    // waiting for an answer.
    auto* info = static_cast<NewClientInfo*>(AllocEventBuffer(sizeof(NewClientInfo)));
    if (!info) {
        conn->PostAccept(false);
        return;
    }
    // The id is copied on the worker, and snprintf truncates it to fit clientId.
    std::snprintf(info->clientId, sizeof info->clientId, "%s", conn->GetClientId());
    info->local = local;
    info->peer = peer;
    NW::NWEventRecord record(uint32_t(EV_NEWCLIENT) << 16, reinterpret_cast<uintptr_t>(info), status, true, nullptr);
    // A failed post also refuses the connection.
    if (PostExchangeEvent(record, this, info) != 0)
        conn->PostAccept(false);
}

void RTMPServerWrap::OnRejected(const NW::NWSockAddr&, const NW::NWSockAddr&, uint32_t) {}

void RTMPServerWrap::OnStarted(RTMP::NetConnCore*) {}

void RTMPServerWrap::OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) {
    RTMPClient* client = _ClientOf(conn);
    Addresses* addresses = nullptr;
    if (!client) {
        // Addresses are gathered only for a connection without a client. If either address cannot
        // be read, the buffer is dropped and DispatchConnect gets null addresses.
        addresses = static_cast<Addresses*>(AllocEventBuffer(sizeof(Addresses)));
        if (addresses && (conn->GetSockName(&addresses->local) != 0 || conn->GetPeerName(&addresses->peer) != 0)) {
            DropEventBuffer();
            addresses = nullptr;
        }
    }
    NW::NWEventRecord record(uint32_t(EV_COMMAND) << 16, reinterpret_cast<uintptr_t>(command),
                             reinterpret_cast<uintptr_t>(client), addresses != nullptr, &FreeCommand);
    // The Addresses pointer itself is copied into the payload; EV_COMMAND copies it back out the
    // same way.
    if (addresses)
        std::memcpy(record.payload, &addresses, sizeof addresses);
    // A failed post frees the command here; otherwise the record's FreeCommand frees it unless
    // dispatch takes it.
    if (PostExchangeEvent(record, this, addresses) != 0)
        delete command;
}

void RTMPServerWrap::OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) {
    // This record puts the client in p1 and the sent copy in p2, the reverse of EV_COMMAND.
    NW::NWEventRecord record(uint32_t(EV_CMDSENT) << 16, reinterpret_cast<uintptr_t>(_ClientOf(conn)),
                             reinterpret_cast<uintptr_t>(copy), false, &FreeCommandP2);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

void RTMPServerWrap::OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(uint32_t(EV_PACKET) << 16, reinterpret_cast<uintptr_t>(packet),
                             reinterpret_cast<uintptr_t>(_ClientOf(conn)), false, &FreePacketP1);
    if (PostExchangeEvent(record, this) != 0)
        delete packet;
}

void RTMPServerWrap::OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(uint32_t(EV_DATASENT) << 16, reinterpret_cast<uintptr_t>(copy),
                             reinterpret_cast<uintptr_t>(_ClientOf(conn)), false, &FreePacketP2);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

void RTMPServerWrap::OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode,
                             RTMP::NetConnCore* conn) {
    // value rides in p2. reason, line and userCode fill payload words 0 to 2, and EV_CLOSE passes
    // them to OnClose in that order.
    NW::NWEventRecord record(uint32_t(EV_CLOSE) << 16, reinterpret_cast<uintptr_t>(_ClientOf(conn)), value, false,
                             nullptr);
    const uint32_t words[3] = {reason, line, userCode};
    std::memcpy(record.payload, words, sizeof words);
    PostExchangeEvent(record, this);
}

void RTMPServerWrap::OnShutdown(RTMP::NetConnCore* conn) {
    RTMPClient* client = _ClientOf(conn);
    // A client attached after this report was posted is found by its id.
    auto* server = dynamic_cast<RTMP::NetConn*>(conn);
    // An id is copied only when the connection is a NetConn; otherwise p2 stays 0 and only a
    // client in p1 can be shut down.
    char* id = server ? static_cast<char*>(AllocEventBuffer(RTMP::MCommand::kClientIdSize)) : nullptr;
    if (id)
        std::snprintf(id, RTMP::MCommand::kClientIdSize, "%s", server->GetClientId());
    NW::NWEventRecord record(uint32_t(EV_SHUTDOWN) << 16, reinterpret_cast<uintptr_t>(client),
                             reinterpret_cast<uintptr_t>(id), id != nullptr, nullptr);
    PostExchangeEvent(record, this, id);
}

void RTMPServerWrap::OnError(const NW::NWException& error, RTMP::NetConnCore* conn) {
    const std::size_t whereLength = std::strlen(error.Where()), messageLength = std::strlen(error.Message());
    // The text is "where:message" with a terminator, which needs the two lengths plus 2 bytes. For
    // example, "Conn" and "reset" give "Conn:reset", 11 bytes.
    char* text = static_cast<char*>(AllocEventBuffer(whereLength + messageLength + 2));
    if (!text)
        return;
    std::memcpy(text, error.Where(), whereLength);
    text[whereLength] = ':';
    std::memcpy(text + whereLength + 1, error.Message(), messageLength + 1);
    NW::NWEventRecord record(uint32_t(EV_ERROR) << 16, reinterpret_cast<uintptr_t>(text),
                             reinterpret_cast<uintptr_t>(_ClientOf(conn)), true, nullptr);
    PostExchangeEvent(record, this, text);
}

void RTMPServerWrap::OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) {
    // The completed request rides in p1, and EV_REQDONE hands it to the client as the stub it
    // submitted.
    _Post(uint32_t(EV_REQDONE) << 16, reinterpret_cast<uintptr_t>(request), reinterpret_cast<uintptr_t>(_ClientOf(conn)));
}

void RTMPServerWrap::OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(uint32_t(EV_RAWDATA) << 16, reinterpret_cast<uintptr_t>(copy),
                             reinterpret_cast<uintptr_t>(_ClientOf(conn)), false, &FreeBufferP1);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

void RTMPServerWrap::OnRawDataSent(NW::NWBuffer* buffer, RTMP::NetConnCore* conn) {
    (void)buffer;
    // The sent buffer is not carried; JavaScript hears only that raw data was sent.
    _Post(uint32_t(EV_RAWSENT) << 16, 0, reinterpret_cast<uintptr_t>(_ClientOf(conn)));
}

void RTMPServerWrap::OnPing(uint32_t subType, RTMP::NetConnCore* conn) {
    // Only the low byte of subType fits in bits 8 to 15; for example, 0x106 arrives as 0x06.
    _Post((uint32_t(EV_PING) << 16) + ((subType & 0xFF) << 8), reinterpret_cast<uintptr_t>(_ClientOf(conn)), 0);
}

void RTMPServerWrap::OnBufferEvent(uint32_t kind, uint32_t streamId, RTMP::NetConnCore* conn) {
    // As with pings, only the low byte of kind survives, and the stream id rides in p2.
    _Post((uint32_t(EV_BUFFER) << 16) + ((kind & 0xFF) << 8), reinterpret_cast<uintptr_t>(_ClientOf(conn)), streamId);
}

// ---- JavaScript side ----

bool RTMPServerWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    const uint32_t type = record.Type();
    if (type == EV_NEWCLIENT) {
        auto* info = record.P1<NewClientInfo>();
        // A new client that arrives after the server closed is dropped; a running server announces
        // it as a connect event with its id and addresses.
        if (!info || m_state != 1 || !m_server)
            return true;  // the server closed meanwhile: its stop closed the connection
        Napi::Object object = Napi::Object::New(env);
        object.Set(PropString(env, P_CLIENTID), Napi::String::New(env, info->clientId));
        object.Set(PropString(env, P_SOCKADDRESS), SockAddrToJS(env, &info->local));
        object.Set(PropString(env, P_PEERADDRESS), SockAddrToJS(env, &info->peer));
        CallInternal(env, Self(env), {PropString(env, P_CONNECT), object});
        return true;
    }
    if (type == EV_ERROR) {
        // Errors are emitted on the client when the record carries one, otherwise on the server.
        const char* text = record.P1<const char>();
        auto* client = record.P2<RTMPClient>();
        if (client)
            client->EmitError(env, text ? text : "");
        else
            EmitError(env, Self(env), text ? text : "");
        return true;
    }
    try {
        switch (type) {
        case EV_COMMAND: {
            auto* command = record.P1<RTMP::MCommand>();
            // p1 is zeroed because OnCommand or DispatchConnect now owns the command. The name was
            // copied first so the log can still use it.
            record.p1 = 0;
            if (!command)
                break;
            std::string name = command->GetName();
            try {
                // An attached client gets the command directly. Otherwise the payload's Addresses
                // pointer, possibly null, goes to DispatchConnect.
                if (auto* client = record.P2<RTMPClient>()) {
                    client->OnCommand(env, command);
                } else {
                    Addresses* addresses = nullptr;
                    std::memcpy(&addresses, record.payload, sizeof addresses);
                    DispatchConnect(env, command, addresses ? &addresses->local : nullptr,
                                    addresses ? &addresses->peer : nullptr);
                }
            } catch (const Napi::Error&) {
                throw;
            } catch (...) {
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch command[%s]", name.c_str());
            }
            break;
        }
        case EV_CMDSENT:
            // Without a client, p2 keeps the copy and the record's FreeCommandP2 frees it.
            if (auto* client = record.P1<RTMPClient>()) {
                auto* command = record.P2<RTMP::MCommand>();
                record.p2 = 0;
                client->OnCmdSent(env, command);
            }
            break;
        case EV_PACKET:
        case EV_DATASENT: {
            auto* packet = record.P1<RTMP::PPacket>();
            auto* client = record.P2<RTMPClient>();
            if (!packet)
                break;
            if (!client) {
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch packet[type:%lu]",
                               (unsigned long)packet->header.typeId);
                break;  // the completion deletes it
            }
            // p1 is zeroed only when a client takes the packet.
            record.p1 = 0;
            if (type == EV_PACKET)
                client->OnPacket(env, packet);
            else
                client->OnDataSent(env, packet);
            break;
        }
        case EV_CLOSE:
            if (auto* client = record.P1<RTMPClient>()) {
                uint32_t words[3];
                std::memcpy(words, record.payload, sizeof words);
                // p2 is the close value, followed by reason, line and userCode from the payload.
                client->OnClose(env, uint32_t(record.p2), words[0], words[1], words[2]);
            }
            break;
        case EV_SHUTDOWN: {
            auto* client = record.P1<RTMPClient>();
            // A client attached after the report was posted is found by the id copied on the
            // worker.
            if (!client && record.p2) {
                auto it = m_byClientId.find(record.P2<const char>());
                if (it != m_byClientId.end())
                    client = it->second;
            }
            if (client) {
                // Shutdown clears the client's application entry and stubs first; RemoveClient
                // then drops the id and the self reference.
                client->Shutdown();
                RemoveClient(client->m_clientId);
            }
            break;
        }
        case EV_REQDONE: {
            auto* request = record.P1<RTMP::IRPCStub>();
            // Without a client, the event is only logged.
            if (auto* client = record.P2<RTMPClient>())
                client->OnRequestDone(env, request);
            else
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch execdone event.");
            break;
        }
        case EV_RAWDATA:
        case EV_RAWSENT: {
            auto* client = record.P2<RTMPClient>();
            if (!client) {
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch rawdata event.");
                break;
            }
            if (type == EV_RAWDATA) {
                auto* buffer = record.P1<NW::NWBuffer>();
                // p1 is zeroed because DeliverRawData now owns the buffer.
                record.p1 = 0;
                DeliverRawData(env, client->Self(env), buffer);
            } else {
                DeliverRawDataSent(env, client->Self(env));
            }
            break;
        }
        case EV_PING:
            if (auto* client = record.P1<RTMPClient>())
                DeliverPing(env, client->Self(env), record.SubType());
            else
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch ping/pong event.");
            break;
        case EV_BUFFER:
            if (auto* client = record.P1<RTMPClient>())
                client->OnBufferEvent(env, record.SubType(), uint32_t(record.p2));
            else
                NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch ping/pong event.");
            break;
        default:
            // Other record types are handed to NWEventRecord::Invoke.
            NW::NWEventRecord::Invoke(record);
            break;
        }
    } catch (const Napi::Error&) {
        // Any other exception is logged with the event type, and the record still counts as
        // handled.
        throw;  // the application's own exception: reported as uncaught
    } catch (const std::exception& error) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch event[%lu]: %s", (unsigned long)type, error.what());
    } catch (...) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch event[%lu]", (unsigned long)type);
    }
    return true;
}

}  // namespace node
