#include "src/RTMPClient.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "conn/NetStream.h"
#include "flv/FLVUtils.h"
#include "src/Application.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/RTMPServerWrap.h"

namespace node {

namespace {

constexpr const char* kFile = "RTMPClient";

RTMPClient* ClientOf(const Napi::CallbackInfo& call) {
    return ConnectionObject::Of<RTMPClient>(call, CLASS_RTMPCLIENT);
}

// The shared tail of the request methods: a stub with values, posted to the connection.
void SubmitRequest(Napi::Env env, RTMPClient* client, const char* name, Napi::Value callback,
                   const std::vector<uintptr_t>& values, const char* noStub = nullptr,
                   const char* initFailed = nullptr, const char* postFailed = nullptr,
                   RTMP::MCommand* owned = nullptr) {
    std::unique_ptr<RTMP::MCommand> command(owned);
    RTMP::RTMPServer* front = client->Front();
    auto fail = [&](const char* text, ErrorName fallback) {
        Napi::Error error = text ? Napi::Error::New(env, text) : MakeError(env, fallback);
        if (callback.IsFunction())
            callback.As<Napi::Function>().Call({error.Value()});
    };
    // The connection is gone: the caller still hears of it.
    if (!front)
        return fail(nullptr, E_CLOSED);
    RPCStub* stub = client->m_localStubs.NewStub();
    if (!stub)
        return fail(noStub, E_NOMEM);
    if (stub->Init(env, name, callback.IsFunction() ? napi_value(callback) : nullptr) != 0) {
        client->m_localStubs.ReleaseStub(stub->Id());
        return fail(initFailed, E_INITSTUB);
    }
    for (size_t i = 0; i < values.size() && i < 3; ++i)
        stub->m_callData[i] = values[i];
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
    command.release();
    if (const uint32_t posted = front->SubmitClientRequest(client->m_id, stub); posted != 0) {
        client->m_localStubs.ReleaseStub(stub->Id());
        // No connection has the client's id any more: it has gone (a player that left as soon as it was
        // told the stream is missing), and its close event is on the way. Nothing internal failed.
        return posted == NW::NW_R_NOTFOUND ? fail(nullptr, E_CLOSED) : fail(postFailed, E_INTERNAL);
    }
}

// For the methods without a callback: a client whose connection has gone says so by an "error" event.
bool CheckConnected(Napi::Env env, RTMPClient* client) {
    if (client->Connected())
        return true;
    client->EmitError(env, "ECLOSED");
    return false;
}

// For the requests: a client whose connection has gone answers through the callback, and only there
// (an "error" event besides would be a second answer, and an uncaught one without a listener).
bool AnswerClosed(Napi::Env env, RTMPClient* client, const Napi::Value& callback) {
    if (client->Connected())
        return false;
    callback.As<Napi::Function>().Call(client->Self(env), {MakeError(env, E_CLOSED).Value()});
    return true;
}

// A call that cannot be sent: its callback hears why when it has one (as callback(null, error)), the
// "error" event otherwise.
void FailCall(Napi::Env env, RTMPClient* client, const Napi::Value& callback, const Napi::Error& error) {
    if (callback.IsFunction())
        callback.As<Napi::Function>().Call(client->Self(env), {env.Null(), error.Value()});
    else
        client->EmitError(env, error.Message().c_str());
}

// (description, encoding): the encoding of the arguments, by default the client's.
CallDescription ReadClientCall(const Napi::CallbackInfo& info) {
    uint8_t encoding = ClientOf(info)->m_objectEncoding;
    if (info.Length() >= 2 && info[1].IsNumber())
        encoding = uint8_t(info[1].As<Napi::Number>().Uint32Value());
    return ReadCallDescription(info.Length() >= 1 ? info[0] : info.Env().Undefined(), encoding);
}

Napi::Value ClientCall(const Receiver& receiver, CallDescription& description) {
    Napi::Env env = receiver.env;
    auto* self = ConnectionObject::Of<RTMPClient>(receiver, CLASS_RTMPCLIENT);
    Napi::Value callback = description.callback.IsEmpty() ? env.Undefined() : description.callback;
    RTMP::RTMPServer* front = self->Front();
    // Gone, or never attached to a connection (made by hand): nothing would ever answer.
    if (!self->Connected() || !front) {
        FailCall(env, self, callback, MakeError(env, E_CLOSED));
        return receiver.self;
    }
    RTMP::MCommand* command = BuildCommand(env, description, &self->m_remoteStubs);
    if (!command) {
        FailCall(env, self, callback, Napi::Error::New(env, "Unexpected error occured when make RPC call."));
        return receiver.self;
    }
    // The front owns the command from here, sent or not: nothing of it is read after the call.
    const uint32_t transaction = command->GetTransactionId();
    const uint32_t result = front->CallClient(self->m_id, command, false);
    if (result != 0) {
        if (transaction != 0)
            self->m_remoteStubs.ReleaseStub(transaction);
        // No connection has the client's id any more: it has gone, and its close event is on the way.
        FailCall(env, self, transaction != 0 ? callback : env.Undefined(),
                 result == NW::NW_R_NOTFOUND ? MakeError(env, E_CLOSED)
                                             : Napi::Error::New(env, "Unexpected error occured when make RPC call."));
    }
    return receiver.self;
}

Napi::Value ClientClose(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    uint32_t code = info.Length() >= 1 && info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
    if (self->Connected() && self->Front())
        self->Front()->CloseClient(self->m_id, code);
    return info.This();
}

Napi::Value ClientStat(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    if (AnswerClosed(info.Env(), self, info[0]))
        return info.This();
    SubmitRequest(info.Env(), self, "stat", info[0], {});
    return info.This();
}

Napi::Value ClientOpenNotify(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (info.Length() != 2 || !IsInt32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    if (AnswerClosed(info.Env(), self, info[1]))
        return info.This();
    SubmitRequest(info.Env(), self, "openNotify", info[1], {uintptr_t(uint32_t(info[0].As<Napi::Number>().Int32Value()))},
                  "Failed to allocate local call stub.", "Failed to create local call stub.",
                  "Failed to set notify cmd sent.");
    return info.This();
}

Napi::Value ClientCreateStream(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    if (AnswerClosed(info.Env(), self, info[0]))
        return info.This();
    SubmitRequest(info.Env(), self, "createStream", info[0], {});
    return info.This();
}

Napi::Value ClientCloseStream(const Napi::CallbackInfo& info) {
    RTMPClient* self = ClientOf(info);
    if (info.Length() != 2 || !info[0].IsNumber() || !info[1].IsFunction())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    if (AnswerClosed(info.Env(), self, info[1]))
        return info.This();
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
    if (streamId == 0)
        throw Napi::TypeError::New(env, zeroText);
    if (AnswerClosed(env, self, info[2]))
        return info.This();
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
    const size_t n = info.Length();
    if ((n != 3 && n != 4) || !info[n - 1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    for (size_t i = 0; i + 1 < n; ++i)
        if (!IsInt32(info[i]))
            throw Napi::TypeError::New(env, "Invalid arguments");
    const int32_t event = info[0].As<Napi::Number>().Int32Value();
    if (event < 0 || event > 7 || event == 5)
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (AnswerClosed(env, self, info[n - 1]))
        return info.This();
    std::vector<uintptr_t> values{uintptr_t(uint32_t(event)), uintptr_t(uint32_t(info[1].As<Napi::Number>().Int32Value()))};
    if (n == 4)
        values.push_back(uintptr_t(uint32_t(info[2].As<Napi::Number>().Int32Value())));
    SubmitRequest(env, self, "sendUserCtrl", info[n - 1], values);
    return info.This();
}

// What a play may find: "live" streams only, "file"s only, or "any" (as the client's start says).
bool ReadPlaySource(const Napi::Value& value, uintptr_t* source) {
    if (!value.IsString())
        return false;
    const std::string text = value.As<Napi::String>().Utf8Value();
    if (text == "any")
        *source = RTMP::NetStream::PLAY_ANY;
    else if (text == "live")
        *source = RTMP::NetStream::PLAY_LIVE;
    else if (text == "file")
        *source = RTMP::NetStream::PLAY_FILE;
    else
        return false;
    return true;
}

// (call, callback); a play also takes (call, source, callback).
Napi::Value CreateWithCall(const Napi::CallbackInfo& info, const char* name, bool withSource) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    const size_t n = info.Length();
    uintptr_t source = RTMP::NetStream::PLAY_ANY;
    if ((n != 2 && !(withSource && n == 3)) || !info[n - 1].IsFunction() || (n == 3 && !ReadPlaySource(info[1], &source)))
        throw Napi::TypeError::New(env, "Invalid arguments");
    auto* call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    if (!call)
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (AnswerClosed(env, self, info[n - 1]))
        return info.This();
    if (!call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    // The first word carries the command; the second the source.
    SubmitRequest(env, self, name, info[n - 1], {0, source}, nullptr, nullptr, nullptr, call->Take());
    return info.This();
}

Napi::Value ClientCreatePublisher(const Napi::CallbackInfo& info) {
    return CreateWithCall(info, "createPublisher", false);
}

Napi::Value ClientCreatePlayer(const Napi::CallbackInfo& info) {
    return CreateWithCall(info, "createPlayer", true);
}

Napi::Value ClientLocalPause(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPClient* self = ClientOf(info);
    const size_t n = info.Length();
    if (n < 4 || !IsUint32(info[0]) || !info[1].IsBoolean() || !info[2].IsNumber() || !info[n - 1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (AnswerClosed(env, self, info[n - 1]))
        return info.This();
    SubmitRequest(env, self, "pause", info[n - 1],
                  {info[0].As<Napi::Number>().Uint32Value(), uintptr_t(info[1].As<Napi::Boolean>().Value() ? 1 : 0),
                   uintptr_t(info[2].As<Napi::Number>().Uint32Value())});
    return info.This();
}

// The commands the connection answers itself: handed back to it. The call's object keeps its native one
// for the length of the call.
RTMPCall* ReadForward(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ClientOf(info);
    auto* call = info.Length() >= 1 ? Tagged<RTMPCall>(info[0], CLASS_RTMPCALL) : nullptr;
    if (!call)
        throw Napi::TypeError::New(env, "Invalid arguments.");
    return call;
}

Napi::Value ClientForward(const Receiver& receiver, RTMPCall*& call) {
    Napi::Env env = receiver.env;
    auto* self = ConnectionObject::Of<RTMPClient>(receiver, CLASS_RTMPCLIENT);
    if (!CheckConnected(env, self))
        return receiver.self;
    RTMP::RTMPServer* front = self->Front();
    if (!front)
        throw Napi::Error::New(env, "You should not create RTMPClient instance by yourself.");
    if (!call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    front->CallClient(self->m_id, call->Take(), true);
    return receiver.self;
}

}  // namespace

void RTMPClient::Init(Napi::Env env, Napi::Object exports) {
    ConnectionObject::DefineConnectionClass<RTMPClient, CLASS_RTMPCLIENT>(
        env, exports, "RTMPClient",
        {
            PrototypeMethod("__call__", &Method<&ReadClientCall, &ClientCall>),
            PrototypeMethod("close", &Callback<&ClientClose>),
            PrototypeMethod("stat", &Callback<&ClientStat>),
            PrototypeMethod("openNotify", &Callback<&ClientOpenNotify>),
            PrototypeMethod("__createStream__", &Callback<&ClientCreateStream>),
            PrototypeMethod("__setStreamFlags__", &Callback<&ClientSetFlags>),
            PrototypeMethod("__setStreamDelay__", &Callback<&ClientSetDelay>),
            PrototypeMethod("sendUserCtrl", &Callback<&ClientUserCtrl>),
            PrototypeMethod("getStreamLength", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("releaseStream", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("__closeStream__", &Callback<&ClientCloseStream>),
            PrototypeMethod("deleteStream", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("__createPublisher__", &Callback<&ClientCreatePublisher>),
            PrototypeMethod("__createPlayer__", &Callback<&ClientCreatePlayer>),
            PrototypeMethod("FCPublish", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("FCUnpublish", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("__localPause__", &Callback<&ClientLocalPause>),
            PrototypeMethod("__pauseRAW__", &Method<&ReadForward, &ClientForward>),
            PrototypeMethod("__seek__", &Method<&ReadForward, &ClientForward>),
        });
}

void RTMPClient::New(const Napi::CallbackInfo& info) {
    NewObject<RTMPClient>(info, CLASS_RTMPCLIENT, "Failed to create new RTMPClient object", &RTMPClient::Finalize);
}

RTMPClient::~RTMPClient() = default;

void RTMPClient::Finalize(napi_env env, void* native, void*) {
    auto* client = static_cast<RTMPClient*>(native);
    // Still registered only when the host goes (its server holds it): its server may go after it.
    if (client->m_application)
        client->m_application->RemoveClient(client);
    if (client->m_server)
        client->m_server->ForgetClient(client);
    client->_DeleteSelf(env);
    delete client;
}

RTMP::RTMPServer* RTMPClient::Front() const {
    return m_server ? m_server->m_server : nullptr;
}

uint32_t RTMPClient::Accept(Napi::Env env, RTMPCall* call, bool yes) {
    // The refusal's encoding is read first: a getter of the client's info may close its server.
    if (!yes) {
        Napi::Value info = Self(env).Get(PropString(env, P_CLIENTINFO));
        if (info.IsObject()) {
            Napi::Value encoding = info.As<Napi::Object>().Get(PropString(env, P_OBJECTENCODING));
            m_objectEncoding = uint8_t(encoding.IsNumber() ? encoding.As<Napi::Number>().Uint32Value() : 0);
        }
    }
    RTMP::RTMPServer* front = Front();
    if (!front || !call || !call->Command())
        return NW::NW_R_FAILURE;
    if (yes)
        return front->CallClient(m_id, call->Take(), true);
    RTMP::MRConnect* reply = new (std::nothrow) RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, 3, m_objectEncoding);
    if (!reply)
        return NW::NW_R_INVALIDARGS;
    reply->SetClientId(m_id);
    return front->CallClient(m_id, reply, false);
}

uint32_t RTMPClient::OnCommand(Napi::Env env, RTMP::MCommand* command) {
    const uint32_t id = command->GetCommandId();
    if ((id == RTMP::CMD_RESULT || id == RTMP::CMD_ERROR) && command->GetTransactionId() != 0) {
        RPCStub* stub = m_remoteStubs.TakeStub(command->GetTransactionId());
        if (!stub) {
            delete command;
            return NW::NW_R_FAILURE;
        }
        std::unique_ptr<RPCStub> holder(stub);
        Napi::Object call = MakeCallObject(env, command, Self(env), true);
        if (napi_value fn = stub->GetCallback(env))
            Napi::Function(env, fn).Call(Self(env), {call});
        return 0;
    }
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

void RTMPClient::OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode,
                         const char* why) {
    if (value == 0)
        m_connected = false;
    Napi::Object info = CloseInfo(env, why ? why : NW::NWResultText(code), code, line);
    info.Set(PropString(env, P_USERCODE), Napi::Number::New(env, userCode));
    Deliver(env, {PropString(env, P_CLOSE), Napi::Number::New(env, value), info});
}

void RTMPClient::OnBufferEvent(Napi::Env env, uint32_t kind, uint32_t streamId) {
    DeliverBufferEvent(env, Self(env), kind, streamId);
}

uint32_t RTMPClient::OnRequestDone(Napi::Env env, RTMP::IRPCStub* request) {
    if (!request)
        return NW::NW_R_FAILURE;
    // Not ours (the table was cleared): a stub of the same id is another request's, and stays.
    if (m_localStubs.FindStub(request->m_stubId) != request)
        return NW::NW_R_FAILURE;
    std::unique_ptr<RPCStub> holder(m_localStubs.TakeStub(request->m_stubId));
    RPCStub* stub = holder.get();
    napi_value fnValue = stub->GetCallback(env);
    if (!fnValue)
        return 0;
    Napi::Function fn(env, fnValue);
    const uint32_t result = stub->m_word;
    const char* name = stub->m_name;
    if (result != 0) {
        if (result == NW::NW_R_NOTFOUND && std::strcmp(name, "createPlayer") == 0) {
            fn.Call(Self(env), {MakeError(env, E_NOTFOUND).Value()});
        } else if (result == NW::NW_R_SHUTTINGDOWN) {
            // The connection was ending when the request reached it.
            fn.Call(Self(env), {MakeError(env, E_CLOSED).Value()});
        } else {
            char text[400];
            std::snprintf(text, sizeof text, "Failed to call '%s'[error code : %lu]", name, (unsigned long)result);
            // The code and its words, as for a refused connect: a file that is not FLV is 30, "invalid file".
            Napi::Error error = Napi::Error::New(env, text);
            error.Set(PropString(env, P_CODE), Napi::Number::New(env, result));
            error.Set("reason", Napi::String::New(env, NW::NWResultText(result)));
            fn.Call(Self(env), {error.Value()});
        }
        return 0;
    }
    auto* streamName = reinterpret_cast<std::string*>(stub->m_callData[4]);
    Napi::String text = Napi::String::New(env, streamName ? *streamName : std::string());
    if (std::strcmp(name, "createStream") == 0) {
        fn.Call(Self(env), {env.Null(), Napi::Number::New(env, double(uint32_t(stub->m_callData[0])))});
    } else if (std::strcmp(name, "createPublisher") == 0) {
        // The stream's name and its publish id.
        fn.Call(Self(env), {env.Null(), text, Napi::Number::New(env, double(uint32_t(stub->m_callData[1])))});
    } else if (std::strcmp(name, "createPlayer") == 0) {
        // The file name the stream name maps to (without its query), and whether it plays live.
        std::string file;
        if (streamName) {
            FLVUtils::PlayItem item;
            item.ParseQuery(streamName->data(), streamName->size());
            if (FLVUtils::StreamNameToFileName(&file, item.GetName()) != 0)
                file = item.GetName();
        }
        fn.Call(Self(env), {env.Null(), Napi::String::New(env, file), Napi::Boolean::New(env, stub->m_callData[1] != 0)});
    } else if (std::strcmp(name, "stat") == 0) {
        auto* value = reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[0]);
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
        Napi::Value stats = value ? AMFToJS(env, *value, pairs) : env.Null();
        fn.Call(Self(env), {env.Null(), stats});
    } else {
        fn.Call(Self(env), {env.Null()});
    }
    return 0;
}

void RTMPClient::Shutdown(Napi::Env env) {
    // The object is taken before its server lets it go (it may be collected from then on).
    Napi::Object self = Self(env);
    m_connected = false;
    if (m_application) {
        m_application->RemoveClient(this);
        m_application = nullptr;
    }
    if (m_server)
        m_server->RemoveClient(m_id);
    // Requests and calls still waiting are answered now: nothing else would ever answer them. Every
    // request the connection took has been answered by now, or was dropped with its queue.
    std::exception_ptr thrown;
    try {
        CallBackEach(env, m_localStubs, self, [&](RPCStub&) -> std::vector<napi_value> {
            return {MakeError(env, E_CLOSED).Value()};
        });
    } catch (...) {
        thrown = std::current_exception();
    }
    CallBackEach(env, m_remoteStubs, self, [&](RPCStub&) -> std::vector<napi_value> {
        return {env.Null(), MakeError(env, E_CLOSED).Value()};
    });
    if (thrown)
        std::rethrow_exception(thrown);
}

}  // namespace node
