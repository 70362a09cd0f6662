/*
 * Implements the NetConnection class: its JavaScript methods, and the handlers that its
 * connector's reports reach on the JavaScript thread. A connect registers a remote stub under
 * transaction 1 and asks the connector. Calls carry remote stubs, which OnCommand answers from
 * result or error commands. stat, createStream, closeStream, openNotify and the stream requests
 * post local stubs to the connection, and OnRequestDone answers them. m_state moves from IDLE
 * through CONNECT_REQUESTED and TRANSPORT_UP to CONNECTED; a failed connect returns it to IDLE,
 * and close or shutdown sets it to CLOSED.
 */
#include "src/NetConnection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "NW/NWResult.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"

namespace node {

NW_FIXED_ALLOC_REGISTER(NetConnection);

namespace {

// Read functions call it before reading any argument and drop the result; the act looks the object
// up again once reading is done.
NetConnection* NetConnOf(const Napi::CallbackInfo& info) {
    return ConnectionObject::Of<NetConnection>(info, CLASS_NETCONNECTION);
}

// The release of a stream request's stub. It frees the two names that PostRequest strdup'd and the
// extra arguments, then zeroes slots 1-3, so running it again frees nothing.
void ReleaseStreamArgs(RTMP::IRPCStub* stub) {
    std::free(reinterpret_cast<char*>(stub->m_callData[1]));
    std::free(reinterpret_cast<char*>(stub->m_callData[2]));
    delete reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[3]);
    stub->m_callData[1] = stub->m_callData[2] = stub->m_callData[3] = 0;
}

// Error "ECONNECT" with the code of the failure and its words (refused, not found, timed out ...).
Napi::Value ConnectError(Napi::Env env, uint32_t result) {
    // The code and reason are added only when NameError gives an object.
    Napi::Value error = NameError(env, E_CONNECT);
    if (error.IsObject()) {
        error.As<Napi::Object>().Set(PropString(env, P_CODE), Napi::Number::New(env, result));
        // Invalid arguments reach a connect only as its URL.
        const char* reason = result == NW::NW_R_INVALIDARGS ? "invalid URL" : NW::NWResultText(result);
        error.As<Napi::Object>().Set("reason", Napi::String::New(env, reason));
    }
    return error;
}

// The requests on one stream of the connection, by the stream's id.
bool IsStreamRequest(const char* name) {
    // For example, "setDelay" gives true and "stat" gives false. OnRequestDone uses it to tell a
    // missing stream from another not-found result.
    for (const char* stream : {"edgeStream", "publishStream", "setFlags", "setDelay"})
        if (std::strcmp(name, stream) == 0)
            return true;
    return false;
}

// Error "ENOTFOUND" with its words: no stream has the request's id (a bare 23 reads as a host not found).
Napi::Value NoSuchStream(Napi::Env env) {
    Napi::Value error = NameError(env, E_NOTFOUND);
    if (error.IsObject())
        error.As<Napi::Object>().Set("reason", Napi::String::New(env, "no such stream"));
    return error;
}

// A request or call that cannot go out: its callback hears why (as callback(null, error) for calls)
// when it has one, the "error" event otherwise.
void FailCall(Napi::Env env, NetConnection* self, const Napi::Value& callback, ErrorName name) {
    if (callback.IsFunction())
        callback.As<Napi::Function>().Call(self->Self(env), {env.Null(), NameError(env, name)});
    else
        self->EmitError(env, GetErrorName(name).c_str());
}

// The arguments that follow a request's own, as AMF3; none for an empty array.
AMF::AMFVarPtr ExtraArguments(const Napi::Value& value) {
    // Callers have checked that the value is an array; a non-empty one is encoded whole as one
    // AMF3 value.
    Napi::Array array = value.As<Napi::Array>();
    if (array.Length() == 0)
        return AMF::AMFVarPtr();
    AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
    return JSToAMF(array, pairs);
}

struct ConnectArgs {
    std::string url;
    AMF::AMFVarPtr props;  // the command object's own members, when an object was given
    AMF::AMFVarPtr args;   // the arguments after it, when there are any
    Napi::Function callback;
};

// (url, properties, args array, callback)
ConnectArgs ReadConnect(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnOf(info);
    // Exactly four arguments. The second may be anything, but only a plain object (not an array or
    // a function) becomes the command object's members, encoded as AMF0; null or undefined leaves
    // props empty.
    if (info.Length() != 4 || !info[0].IsString() || !info[2].IsArray() || !info[3].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    ConnectArgs args;
    args.url = ReadName(info[0]);
    if (info[1].IsObject() && !info[1].IsArray() && !info[1].IsFunction()) {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
        args.props = JSToAMF(info[1], pairs);
    }
    args.args = ExtraArguments(info[2]);
    args.callback = info[3].As<Napi::Function>();
    return args;
}

Napi::Value NCConnect(const Receiver& receiver, ConnectArgs& args) {
    Napi::Env env = receiver.env;
    NetConnection* self = ConnectionObject::Of<NetConnection>(receiver, CLASS_NETCONNECTION);
    // Every refusal is the callback's, as callback(null, error).
    auto refuse = [&](Napi::Value error) {
        args.callback.Call(receiver.self, {env.Null(), error});
        return receiver.self;
    };
    // The checks run in order: connector, state, URL, then stub. Each refusal calls back and
    // leaves m_state as it was.
    RTMP::RTMPConnector* front = self->Front();
    // Its connector has closed (or it was made by hand): nothing would ever connect it.
    if (!front)
        return refuse(NameError(env, E_CLOSED));
    ErrorName why = E_INTERNAL;
    if (self->RefusesConnect(NetConnection::STATE_CONNECTED, &why))
        return refuse(NameError(env, why));
    // An empty URL fails as ECONNECT with NW_R_INVALIDARGS, which ConnectError gives the reason
    // "invalid URL".
    if (args.url.empty())
        return refuse(ConnectError(env, NW::NW_R_INVALIDARGS));
    // Stubs of an earlier attempt are stale; the answer to connect is transaction 1.
    self->m_remoteStubs.Clear();
    if (!NetConnection::NewConnectStub(env, self->m_remoteStubs, args.callback, &why))
        return refuse(NameError(env, why));
    const uint32_t result = front->Request(self->m_id, args.url.c_str(), args.props, args.args);
    if (result != 0) {
        // The stub goes with the failed request, so its callback is called once, by the refusal
        // below.
        self->m_remoteStubs.Clear();
        // No connection of that id: it has gone, its shutdown report on the way.
        return refuse(NameError(env, result == NW::NW_R_NOTFOUND ? E_CLOSED : E_INTERNAL));
    }
    // OnConnectDone then moves the state to TRANSPORT_UP or back to IDLE, and OnCommand moves it
    // to CONNECTED on the result for transaction 1.
    self->m_state = NetConnection::STATE_CONNECT_REQUESTED;
    return receiver.self;
}

// (description, encoding): 3 for AMF3 arguments, by default the connection's.
CallDescription ReadCall(const Napi::CallbackInfo& info) {
    // A numeric second argument is cut to 8 bits, and only 3 selects AMF3: 0 or 1 gives AMF0,
    // while 259 becomes 3 and so gives AMF3.
    uint8_t encoding = NetConnOf(info)->m_objectEncoding;
    if (info.Length() >= 2 && info[1].IsNumber())
        encoding = uint8_t(info[1].As<Napi::Number>().Uint32Value());
    return ReadCallDescription(info.Length() >= 1 ? info[0] : info.Env().Undefined(),
                               encoding == 3 ? AMF::AMF_ENCODING_AMF3 : AMF::AMF_ENCODING_AMF0);
}

Napi::Value NCCall(const Receiver& receiver, CallDescription& description) {
    Napi::Env env = receiver.env;
    NetConnection* self = ConnectionObject::Of<NetConnection>(receiver, CLASS_NETCONNECTION);
    Napi::Value callback = description.callback.IsEmpty() ? env.Undefined() : description.callback;
    if (!self->Connected()) {
        FailCall(env, self, callback, self->NotConnected());
        return receiver.self;
    }
    RTMP::RTMPConnector* front = self->Front();
    if (!front) {
        FailCall(env, self, callback, E_CLOSED);
        return receiver.self;
    }
    // BuildCommand is given the remote stub table. A non-zero transaction id on the command marks
    // a stub that waits for its answer.
    RTMP::MCommand* command = BuildCommand(env, description, &self->m_remoteStubs);
    if (!command) {
        FailCall(env, self, callback, E_INTERNAL);
        return receiver.self;
    }
    const uint32_t transaction = command->GetTransactionId();
    // When the connector refuses, the command is still ours and is deleted, and its stub is
    // released. The callback is told only when there was a stub; without one, the failure goes to
    // the "error" event.
    if (const uint32_t result = front->Call(self->m_id, command, false); result != 0) {
        delete command;
        if (transaction != 0)
            self->m_remoteStubs.ReleaseStub(transaction);
        FailCall(env, self, transaction != 0 ? callback : env.Undefined(),
                 result == NW::NW_R_NOTFOUND ? E_CLOSED : E_INTERNAL);
    }
    return receiver.self;
}

Napi::Value NCClose(const Napi::CallbackInfo& info) {
    NetConnection* self = NetConnOf(info);
    // Closing what has ended already is no failure: close() is safe in any state.
    if (self->m_state == NetConnection::STATE_CLOSED)
        return info.This();
    // Set before the connector is asked, so OnConnectDone reports a pending connect as ECLOSED,
    // and OnClose does not call the connect's callback with the close's reason.
    self->m_closeRequested = true;
    if (RTMP::RTMPConnector* front = self->Front()) {
        // A close code is passed only when the first argument is a number; otherwise it is 0.
        const uint32_t code = info.Length() >= 1 && info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
        front->Close(self->m_id, code);
    }
    return info.This();
}

// (call): a command received and held back, handed to the connection as it is. The call's object keeps
// its native one for the length of the call.
RTMPCall* ReadPrepared(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnOf(info);
    // A value can pass the instance test without being a native call. Tagged then returns the
    // native call only for an object tagged RTMPCall, and null otherwise.
    if (info.Length() < 1 || !IsClassInstance(info[0], CLASS_RTMPCALL))
        throw Napi::TypeError::New(env, "Invalid arguments.");
    auto* call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    if (!call)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    return call;
}

Napi::Value NCPrepared(const Receiver& receiver, RTMPCall*& call) {
    Napi::Env env = receiver.env;
    NetConnection* self = ConnectionObject::Of<NetConnection>(receiver, CLASS_NETCONNECTION);
    if (!self->Connected()) {
        self->EmitError(env, GetErrorName(self->NotConnected()).c_str());
        return receiver.self;
    }
    RTMP::RTMPConnector* front = self->Front();
    // Its connector has closed; the connection's shutdown report is on the way.
    if (!front) {
        self->EmitError(env, "ECLOSED");
        return receiver.self;
    }
    // A call whose command is no longer held is refused only after the state checks. Take hands
    // the command over, and when Call refuses it, it is deleted without a report.
    if (!call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    RTMP::MCommand* command = call->Take();
    if (front->Call(self->m_id, command, false) != 0)
        delete command;
    return receiver.self;
}

// The common tail of the request methods: a local stub with the values, posted to the connection.
struct RequestSpec {
    const char* name;
    const char* postFailure;
    uintptr_t values[4];
    uint32_t count;
    bool streamArgs;
};

// names and extra: the stream requests' two names and their extra arguments (empty when there are none).
void PostRequest(Napi::Env env, NetConnection* self, const Napi::Object& receiver, const Napi::Value& callback,
                 const RequestSpec& spec, const std::string* names = nullptr,
                 const AMF::AMFVarPtr& extra = AMF::AMFVarPtr()) {
    RTMP::RTMPConnector* front = self->Front();
    if (!front) {
        // The connector is gone: nothing would ever answer.
        CallbackError(env, callback, receiver, NameError(env, E_CLOSED));
        return;
    }
    // When no stub comes back, the request ends here and nothing is posted.
    RPCStub* stub = ConnObject::NewRequestStub(env, self->m_localStubs, spec.name, callback, receiver);
    if (!stub)
        return;
    for (uint32_t i = 0; i < spec.count; ++i)
        stub->m_callData[i] = spec.values[i];
    if (spec.streamArgs) {
        // The release is set before the names are copied, so a stub released at any later step
        // frees what it holds.
        stub->m_release = &ReleaseStreamArgs;
        stub->m_callData[1] = reinterpret_cast<uintptr_t>(strdup(names[0].c_str()));
        stub->m_callData[2] = reinterpret_cast<uintptr_t>(strdup(names[1].c_str()));
        // strdup returns null when memory runs out; the stub is then released and the callback
        // gets ENOMEM.
        if (!stub->m_callData[1] || !stub->m_callData[2]) {
            self->m_localStubs.ReleaseStub(stub->Id());
            CallbackError(env, callback, receiver, NameError(env, E_NOMEM));
            return;
        }
        if (extra.get())
            stub->m_callData[3] = reinterpret_cast<uintptr_t>(new AMF::AMFVarPtr(extra));
    }
    // A stub the post did not take is released here, before its callback hears the error.
    if (const uint32_t posted = front->PostEvent(self->m_id, stub); posted != 0) {
        self->m_localStubs.ReleaseStub(stub->Id());
        // No connection of that id: it has gone, its shutdown report on the way.
        CallbackError(env, callback, receiver,
                      posted == NW::NW_R_NOTFOUND ? NameError(env, E_CLOSED) : ErrorValue(env, spec.postFailure));
    }
}

// The form for requests that have no names or extra arguments, using the call's receiver.
void PostRequest(Napi::Env env, NetConnection* self, const Napi::CallbackInfo& info, const Napi::Value& callback,
                 const RequestSpec& spec) {
    PostRequest(env, self, info.This().As<Napi::Object>(), callback, spec);
}

Napi::Value NCStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!self->Connected()) {
        CallbackError(env, info[0], info.This().As<Napi::Object>(), NameError(env, self->NotConnected()));
        return info.This();
    }
    // No values go out; on an answer, slot 0 holds the stat value, which OnRequestDone takes.
    PostRequest(env, self, info, info[0], {"stat", "Failed to set notify cmd sent.", {}, 0, false});
    return info.This();
}

Napi::Value NCOpenNotify(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 2 || !IsInt32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    // Unlike the other requests, openNotify is refused only once the connection is closed, not
    // while it is unconnected.
    if (self->m_state == NetConnection::STATE_CLOSED) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    // The int32 flags keep their 32 bits, so -1 goes out as 0xFFFFFFFF.
    const uintptr_t flags = uint32_t(info[0].As<Napi::Number>().Int32Value());
    PostRequest(env, self, info, info[1], {"openNotify", "Failed to set notify cmd sent.", {flags}, 1, false});
    return info.This();
}

Napi::Value NCCreateStream(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 2 || !IsUint32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!self->Connected()) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, self->NotConnected()));
        return info.This();
    }
    const uintptr_t value = info[0].As<Napi::Number>().Uint32Value();
    PostRequest(env, self, info, info[1], {"createStream", "EINTERNAL", {value}, 1, false});
    return info.This();
}

Napi::Value NCCloseStream(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 2 || !info[0].IsNumber() || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!self->Connected()) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, self->NotConnected()));
        return info.This();
    }
    const uintptr_t id = info[0].As<Napi::Number>().Uint32Value();
    PostRequest(env, self, info, info[1], {"closeStream", "EINTERNAL", {id}, 1, false});
    return info.This();
}

Napi::Value NCStreamSetting(const Napi::CallbackInfo& info, bool delay) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 3 || !IsUint32(info[0]) || !info[1].IsNumber() || !info[2].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const uint32_t id = info[0].As<Napi::Number>().Uint32Value();
    // Stream id 0 throws a TypeError before the state is checked, so it throws even on a
    // connection that is not connected.
    if (id == 0)
        throw Napi::TypeError::New(env, delay ? "Can't set delay of stream with id is 0."
                                              : "Can't set flags of stream with id is 0.");
    if (!self->Connected()) {
        CallbackError(env, info[2], info.This().As<Napi::Object>(), NameError(env, self->NotConnected()));
        return info.This();
    }
    const uintptr_t value = info[1].As<Napi::Number>().Uint32Value();
    if (delay)
        PostRequest(env, self, info, info[2], {"setDelay", "Failed to set stream delay.", {id, value}, 2, false});
    else
        PostRequest(env, self, info, info[2], {"setFlags", "Failed to set stream flags.", {id, value}, 2, false});
    return info.This();
}

Napi::Value NCSetFlags(const Napi::CallbackInfo& info) {
    return NCStreamSetting(info, false);
}
Napi::Value NCSetDelay(const Napi::CallbackInfo& info) {
    return NCStreamSetting(info, true);
}

struct StreamArgs {
    uint32_t id = 0;
    std::string names[2];
    AMF::AMFVarPtr extra;
    Napi::Function callback;
};

// (streamId, remote name, local name, args array, callback)
StreamArgs ReadStreamArgs(const Napi::CallbackInfo& info, bool edge) {
    Napi::Env env = info.Env();
    NetConnOf(info);
    // The stream id must be a non-zero int32. A negative id keeps its 32 bits, so -1 goes out as
    // 4294967295.
    if (info.Length() != 5 || !IsInt32(info[0]) || !info[1].IsString() || !info[2].IsString() || !info[3].IsArray() ||
        !info[4].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const int32_t id = info[0].As<Napi::Number>().Int32Value();
    if (id == 0)
        throw Napi::TypeError::New(env, edge ? "Can't edge stream with stream id is 0."
                                             : "Can't publish stream with stream id is 0.");
    StreamArgs args;
    args.id = uint32_t(id);
    args.names[0] = ReadName(info[1]);
    args.names[1] = ReadName(info[2]);
    args.extra = ExtraArguments(info[3]);
    args.callback = info[4].As<Napi::Function>();
    return args;
}

Napi::Value NCStreamPlayOrPublish(const Receiver& receiver, StreamArgs& args, bool edge) {
    Napi::Env env = receiver.env;
    NetConnection* self = ConnectionObject::Of<NetConnection>(receiver, CLASS_NETCONNECTION);
    const Napi::Object object = receiver.self.As<Napi::Object>();
    if (!self->Connected()) {
        CallbackError(env, args.callback, object, NameError(env, self->NotConnected()));
        return receiver.self;
    }
    // Only the id goes in the values; PostRequest copies the names and the extra arguments into
    // slots 1-3.
    RequestSpec spec{edge ? "edgeStream" : "publishStream", edge ? "Failed to edge stream." : "Failed to publish stream.",
                     {uintptr_t(args.id)}, 1, true};
    PostRequest(env, self, object, args.callback, spec, args.names, args.extra);
    return receiver.self;
}

StreamArgs ReadEdgeStream(const Napi::CallbackInfo& info) {
    return ReadStreamArgs(info, true);
}
Napi::Value NCEdgeStream(const Receiver& receiver, StreamArgs& args) {
    return NCStreamPlayOrPublish(receiver, args, true);
}
StreamArgs ReadPublishStream(const Napi::CallbackInfo& info) {
    return ReadStreamArgs(info, false);
}
Napi::Value NCPublishStream(const Receiver& receiver, StreamArgs& args) {
    return NCStreamPlayOrPublish(receiver, args, false);
}

}  // namespace

void NetConnection::Init(Napi::Env env, Napi::Object exports) {
    // Six methods (releaseStream, deleteStream, publish, FCPublish, FCUnpublish, play) share one
    // act. Each hands a held RTMPCall's command to the connection as it is, whatever the method's
    // name.
    ConnectionObject::DefineConnectionClass<NetConnection, CLASS_NETCONNECTION>(
        env, exports, "NetConnection",
        {
            PrototypeMethod("__connect__", &Method<&ReadConnect, &NCConnect>),
            PrototypeMethod("__call__", &Method<&ReadCall, &NCCall>),
            PrototypeMethod("close", &Callback<&NCClose>),
            PrototypeMethod("stat", &Callback<&NCStat>),
            PrototypeMethod("__createStream__", &Callback<&NCCreateStream>),
            PrototypeMethod("__edgeStream__", &Method<&ReadEdgeStream, &NCEdgeStream>),
            PrototypeMethod("__publishStream__", &Method<&ReadPublishStream, &NCPublishStream>),
            PrototypeMethod("__setStreamFlags__", &Callback<&NCSetFlags>),
            PrototypeMethod("__setStreamDelay__", &Callback<&NCSetDelay>),
            PrototypeMethod("openNotify", &Callback<&NCOpenNotify>),
            PrototypeMethod("releaseStream", &Method<&ReadPrepared, &NCPrepared>),
            PrototypeMethod("__closeStream__", &Callback<&NCCloseStream>),
            PrototypeMethod("deleteStream", &Method<&ReadPrepared, &NCPrepared>),
            PrototypeMethod("publish", &Method<&ReadPrepared, &NCPrepared>),
            PrototypeMethod("FCPublish", &Method<&ReadPrepared, &NCPrepared>),
            PrototypeMethod("FCUnpublish", &Method<&ReadPrepared, &NCPrepared>),
            PrototypeMethod("play", &Method<&ReadPrepared, &NCPrepared>),
        });
}

void NetConnection::New(const Napi::CallbackInfo& info) {
    NewObject<NetConnection>(info, CLASS_NETCONNECTION, "Failed to create new NetConnection object",
                             &ConnObject::Finalize<NetConnection>);
}

NetConnection::~NetConnection() = default;

void NetConnection::OnConnectDone(Napi::Env env, uint32_t result) {
    // Transport up does not yet mean connected; that waits for the result of transaction 1 in
    // OnCommand.
    if (result == 0) {
        m_state = STATE_TRANSPORT_UP;
        return;
    }
    // On failure, the connect's stub is taken first, the other stubs are cleared, and the state
    // returns to IDLE before the callback runs.
    std::unique_ptr<RPCStub> stub(m_remoteStubs.TakeStub(1));
    m_remoteStubs.Clear();
    m_state = STATE_IDLE;
    // Why, for the application to say: the code and its words (refused, not found, timed out ...); a
    // connect the application closed meanwhile failed because of that.
    CallWith(env, stub.get(), Self(env),
             {env.Null(), m_closeRequested ? NameError(env, E_CLOSED) : ConnectError(env, result)});
}

uint32_t NetConnection::OnCommand(Napi::Env env, RTMP::MCommand* command) {
    if (!command)
        return NW::NW_R_INVALIDARGS;
    const uint32_t id = command->GetCommandId();
    const uint32_t transaction = command->GetTransactionId();
    // An answer goes to the stub of its transaction. A result or error with transaction 0 carries
    // no stub and is delivered like any other command.
    if ((id == RTMP::CMD_RESULT || id == RTMP::CMD_ERROR) && transaction != 0) {
        // The state changes before the stub is looked up, so a result for transaction 1 marks the
        // connection connected even when no stub awaits it.
        if (transaction == 1 && id == RTMP::CMD_RESULT && m_state == STATE_TRANSPORT_UP)
            m_state = STATE_CONNECTED;
        std::unique_ptr<RPCStub> stub(m_remoteStubs.TakeStub(transaction));
        // A command that is neither answered nor delivered is deleted here and failure is
        // returned; otherwise it is handed to MakeCallObject.
        if (!stub) {
            delete command;
            return NW::NW_R_FAILURE;
        }
        Napi::Object call = MakeCallObject(env, command, Self(env), false);
        CallWith(env, stub.get(), Self(env), {call});
        return 0;
    }
    // Other commands go out under P_COMMAND, and only when the internal callback property holds a
    // function; without one, the command is dropped.
    if (!Self(env).Get(PropString(env, P_INTERNALCALLBACK)).IsFunction()) {
        delete command;
        return NW::NW_R_FAILURE;
    }
    Napi::Object call = MakeCallObject(env, command, Self(env), false);
    Deliver(env, {PropString(env, P_COMMAND), call});
    return 0;
}

void NetConnection::OnCmdSent(Napi::Env env, RTMP::MCommand* command) {
    if (!command)
        return;
    // The sent copy is delivered under P_CMDSENTDONE when the internal callback is set, and
    // dropped otherwise.
    if (!Self(env).Get(PropString(env, P_INTERNALCALLBACK)).IsFunction()) {
        delete command;
        return;
    }
    Napi::Object call = MakeCallObject(env, command, Self(env), false);
    Deliver(env, {PropString(env, P_CMDSENTDONE), call});
}

void NetConnection::OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode,
                            const char* why) {
    // "close" is told whatever the connect's callback does.
    std::exception_ptr thrown;
    // A close with value 0 sets the state to CLOSED; other values leave the state as it is.
    if (value == 0) {
        // Ended before its connect was answered (the far end took the connection and never finished the
        // handshake, or closed it): the connect failed for the close's reason, told before "close".
        const bool connecting = m_state == STATE_CONNECT_REQUESTED || m_state == STATE_TRANSPORT_UP;
        m_state = STATE_CLOSED;
        // The connect's callback is not called when the application asked for the close, when code
        // is 0, or when code is NW_R_SHUTTINGDOWN.
        if (connecting && !m_closeRequested && code != 0 && code != NW::NW_R_SHUTTINGDOWN) {
            std::unique_ptr<RPCStub> stub(m_remoteStubs.TakeStub(1));
            try {
                CallWith(env, stub.get(), Self(env), {env.Null(), ConnectError(env, code)});
            } catch (...) {
                thrown = std::current_exception();
            }
        }
    }
    // The text is the connection's own words when it gave any, and otherwise the text of the code.
    Napi::Object info = CloseInfo(env, why ? why : NW::NWResultText(code), code, line);
    info.Set(PropString(env, P_USERCODE), Napi::Number::New(env, userCode));
    Deliver(env, {PropString(env, P_CLOSE), Napi::Number::New(env, value), info});
    if (thrown)
        std::rethrow_exception(thrown);
}

// A failed result becomes an error and a good one becomes the request's answer, each given through
// the stub's callback.
uint32_t NetConnection::OnRequestDone(Napi::Env env, RTMP::NetConnRequest* request) {
    if (!request)
        return NW::NW_R_FAILURE;
    // Not ours (the table was cleared): a stub of the same id is another request's, and stays.
    if (m_localStubs.FindStub(request->m_stubId) != request)
        return NW::NW_R_FAILURE;
    std::unique_ptr<RPCStub> stub(m_localStubs.TakeStub(request->m_stubId));
    const char* name = stub->m_name;
    // The result is the one the connection left in the stub's m_word.
    const uint32_t result = stub->m_word;
    const bool isStat = std::strcmp(name, "stat") == 0;
    // The stat answer belongs to us whatever happens below.
    std::unique_ptr<AMF::AMFVarPtr> statValue(isStat ? reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[0]) : nullptr);
    if (isStat)
        stub->m_callData[0] = 0;
    Napi::Object self = Self(env);
    // For example, NW_R_NOTFOUND on "setFlags" gives ENOTFOUND with "no such stream", while on
    // "stat" it goes to CallFailed with the name and the code.
    if (result != 0) {
        // NW_R_SHUTTINGDOWN: the connection was ending when the request reached it. A push of a stream
        // not published here, or a request on a stream id never created, is not found.
        Napi::Value error = result == NW::NW_R_SHUTTINGDOWN ? NameError(env, E_CLOSED)
                            : result == NW::NW_R_NOTFOUND && IsStreamRequest(name) ? NoSuchStream(env)
                                                                                   : CallFailed(env, name, result);
        CallWith(env, stub.get(), self, {error});
        return 0;
    }
    if (isStat) {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
        Napi::Value value = statValue && statValue->get() ? AMFToJS(env, *statValue, pairs) : env.Null();
        CallWith(env, stub.get(), self, {env.Null(), value});
    } else if (std::strcmp(name, "edgeStream") == 0) {
        const char* local = reinterpret_cast<const char*>(stub->m_callData[2]);
        CallWith(env, stub.get(), self,
                 {env.Null(), Napi::String::New(env, local ? local : ""),
                  Napi::Number::New(env, double(uint32_t(stub->m_callData[4])))});
    } else if (std::strcmp(name, "publishStream") == 0) {
        const char* local = reinterpret_cast<const char*>(stub->m_callData[2]);
        CallWith(env, stub.get(), self, {env.Null(), Napi::String::New(env, local ? local : "")});
    } else {
        CallWith(env, stub.get(), self, {env.Null()});
    }
    return 0;
}

// Every stub still waiting is called back with ECLOSED: remote ones as (null, error), local ones
// as (error).
void NetConnection::Shutdown(Napi::Env env) {
    m_state = STATE_CLOSED;
    // Callbacks still waiting would never be called otherwise. The object is let go whatever they do.
    Napi::Object self = Self(env);
    Drop();
    // An exception from a remote stub's callback is held, so the local stubs are still called
    // back; it is rethrown after both rounds.
    std::exception_ptr thrown;
    try {
        CallBackEach(env, m_remoteStubs, self, [&](RPCStub&) -> std::vector<napi_value> {
            return {env.Null(), NameError(env, E_CLOSED)};
        });
    } catch (...) {
        thrown = std::current_exception();
    }
    CallBackEach(env, m_localStubs, self, [&](RPCStub& stub) -> std::vector<napi_value> {
        if (std::strcmp(stub.m_name, "stat") == 0)
            stub.m_callData[0] = 0;  // never answered: holds no value
        return {NameError(env, E_CLOSED)};
    });
    if (thrown)
        std::rethrow_exception(thrown);
}

}  // namespace node
