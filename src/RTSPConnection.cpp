#include "src/RTSPConnection.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "NW/NWResult.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"

namespace node {

NW_FIXED_ALLOC_REGISTER(RTSPConnection);

namespace {

RTSPConnection* RTSPConnOf(const Napi::CallbackInfo& info) {
    return ConnectionObject::Of<RTSPConnection>(info, CLASS_RTSPCONNECTION);
}

// A request of an RTSPConnection: caller holds the stub id.
uint32_t PostRTSPRequest(Napi::Env env, RTSPConnection* self, const Napi::CallbackInfo& info,
                         const Napi::Value& callback, const char* name, uint32_t number, const char* postFailure) {
    RTMP::RTSPConnector* front = self->Front();
    if (!front) {
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return 0;
    }
    RPCStub* stub = ConnObject::NewRequestStub(env, self->m_stubs, name, callback, info.This().As<Napi::Object>());
    if (!stub)
        return 0;
    auto* request = new RTMP::RTSPRequest;
    request->name = name;
    request->number = number;
    request->caller = stub->Id();
    if (front->Call(self->m_id, request) != 0) {
        delete request;
        self->m_stubs.ReleaseStub(stub->Id());
        CallbackError(env, callback, info.This().As<Napi::Object>(), ErrorValue(env, postFailure));
    }
    return 0;
}

// What a connect that failed hears: ECLOSED when the application closed the connection meanwhile, else
// ECONNECT with the failure's code and words and, when the source said why, its detail.
Napi::Value ConnectFailure(Napi::Env env, bool closed, uint32_t result, const std::string& detail) {
    if (closed)
        return NameError(env, E_CLOSED);
    Napi::Value error = NameError(env, E_CONNECT);
    if (!error.IsObject())
        return error;
    // A failure without a code of its own still says it failed.
    const uint32_t code = result != 0 ? result : uint32_t(NW::NW_R_FAILURE);
    Napi::Object object = error.As<Napi::Object>();
    object.Set(PropString(env, P_CODE), Napi::Number::New(env, code));
    object.Set("reason", Napi::String::New(env, NW::NWResultText(code)));
    if (!detail.empty())
        object.Set("detail", Napi::String::New(env, detail));
    return error;
}

struct ConnectArgs {
    std::string url;
    AMF::AMFVarPtr options;
    Napi::Function callback;
};

// (url, options object, callback)
ConnectArgs ReadConnect(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnOf(info);
    if (info.Length() != 3 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    ConnectArgs args;
    args.url = ReadName(info[0]);
    AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
    args.options = JSToAMF(info[1], pairs);
    args.callback = info[2].As<Napi::Function>();
    return args;
}

Napi::Value RCConnect(const Receiver& receiver, ConnectArgs& args) {
    Napi::Env env = receiver.env;
    RTSPConnection* self = ConnectionObject::Of<RTSPConnection>(receiver, CLASS_RTSPCONNECTION);
    const Napi::Object object = receiver.self.As<Napi::Object>();
    // Every refusal is the callback's.
    auto refuse = [&](ErrorName name) {
        CallbackError(env, args.callback, object, NameError(env, name));
        return receiver.self;
    };
    RTMP::RTSPConnector* front = self->Front();
    // Its connector has closed (or it was made by hand): nothing would ever connect it.
    if (!front)
        return refuse(E_CLOSED);
    ErrorName why = E_INTERNAL;
    if (self->RefusesConnect(RTSPConnection::STATE_CONNECTED, &why))
        return refuse(why);
    RPCStub* stub = RTSPConnection::NewConnectStub(env, self->m_stubs, args.callback, &why);
    if (!stub)
        return refuse(why);
    std::unique_ptr<RTMP::RTSPRequest> request(new RTMP::RTSPRequest);
    request->object = args.options;
    request->name = "connect";
    request->text = args.url;
    request->caller = stub->Id();
    const uint32_t result = front->Call(self->m_id, request.get());
    if (result == 0) {
        request.release();
        self->m_state = RTSPConnection::STATE_CONNECT_REQUESTED;
        return receiver.self;
    }
    self->m_stubs.ReleaseStub(stub->Id());
    return refuse(result == NW::NW_R_NOTFOUND ? E_CLOSED : E_INTERNAL);
}

Napi::Value RCClose(const Napi::CallbackInfo& info) {
    RTSPConnection* self = RTSPConnOf(info);
    // Closing what has ended already is no failure: close() is safe in any state.
    if (self->m_state == RTSPConnection::STATE_CLOSED)
        return info.This();
    self->m_closeRequested = true;
    if (RTMP::RTSPConnector* front = self->Front())
        front->Close(self->m_id);
    return info.This();
}

Napi::Value RCStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (info.Length() != 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (self->m_state == RTSPConnection::STATE_CLOSED) {
        CallbackError(env, info[0], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    PostRTSPRequest(env, self, info, info[0], "stat", 0, "Failed to set notify cmd sent.");
    return info.This();
}

Napi::Value RCOpenNotify(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (info.Length() != 2 || !IsInt32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (self->m_state == RTSPConnection::STATE_CLOSED) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    PostRTSPRequest(env, self, info, info[1], "openNotify", uint32_t(info[0].As<Napi::Number>().Int32Value()),
                    "Failed to set notify cmd sent.");
    return info.This();
}

}  // namespace

void RTSPConnection::Init(Napi::Env env, Napi::Object exports) {
    ConnectionObject::DefineConnectionClass<RTSPConnection, CLASS_RTSPCONNECTION>(
        env, exports, "RTSPConnection",
        {
            PrototypeMethod("__connect__", &Method<&ReadConnect, &RCConnect>),
            PrototypeMethod("close", &Callback<&RCClose>),
            PrototypeMethod("stat", &Callback<&RCStat>),
            PrototypeMethod("openNotify", &Callback<&RCOpenNotify>),
        });
}

void RTSPConnection::New(const Napi::CallbackInfo& info) {
    NewObject<RTSPConnection>(info, CLASS_RTSPCONNECTION, "Failed to create new RTSPConnection object",
                              &ConnObject::Finalize<RTSPConnection>);
}

RTSPConnection::~RTSPConnection() = default;

void RTSPConnection::OnSourceError(const char* text) {
    std::string words = text ? text : "";
    // '[URL:"rtsp://..."]: text': the URL is the application's own, already masked; the text is the news.
    if (words.compare(0, 6, "[URL:\"") == 0) {
        const std::size_t end = words.find("\"]: ");
        if (end != std::string::npos)
            words.erase(0, end + 4);
    }
    std::string line;
    for (char c : words) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (space && (line.empty() || line.back() == ' '))
            continue;
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (!line.empty())
        m_sourceError = line;
}

void RTSPConnection::OnConnectDone(Napi::Env env, bool success, uint32_t stubId, uint32_t result) {
    std::unique_ptr<RPCStub> stub(m_stubs.TakeStub(stubId));
    const std::string detail = std::move(m_sourceError);
    m_sourceError.clear();
    if (success) {
        m_state = STATE_CONNECTED;
        CallWith(env, stub.get(), Self(env),
                 {env.Null(), Napi::Number::New(env, m_pendingPublishId), Napi::String::New(env, m_pendingStreamName)});
    } else {
        if (m_state != STATE_CLOSED)
            m_state = STATE_IDLE;
        // Why, as the RTMP side says it: the code and its words (not found, refused, timed out ...).
        CallWith(env, stub.get(), Self(env), {ConnectFailure(env, m_closeRequested, result, detail)});
    }
}

void RTSPConnection::OnSDP(Napi::Env env, const char* text) {
    Deliver(env, {PropString(env, P_RECVSDP), Napi::String::New(env, text ? text : "")});
}

void RTSPConnection::OnClose(Napi::Env env, uint32_t reason, uint32_t line) {
    // The source went away: the ingest is over, whatever the reason. A connect still waiting hears why
    // at the shutdown that follows.
    m_state = STATE_CLOSED;
    m_closeReason = reason;
    Napi::Object info = CloseInfo(env, reason == 0 ? "closed" : NW::NWResultText(reason), reason, line);
    if (!m_sourceError.empty())
        info.Set("detail", Napi::String::New(env, m_sourceError));
    Deliver(env, {PropString(env, P_CLOSE), info});
}

uint32_t RTSPConnection::OnRequestDone(Napi::Env env, RTMP::RTSPRequest* request) {
    if (!request)
        return NW::NW_R_FAILURE;
    const uint32_t stubId = uint32_t(request->caller);
    if (request->name == "connect") {
        if (request->result == 0) {
            // The outcome follows through the connect-done report.
            m_pendingPublishId = request->publishId;
            m_pendingStreamName = request->streamName;
            return 0;
        }
        // Refused before the session began: no connect-done report will come.
        std::unique_ptr<RPCStub> stub(m_stubs.TakeStub(stubId));
        if (m_state == STATE_CONNECT_REQUESTED)
            m_state = STATE_IDLE;
        const std::string detail = std::move(m_sourceError);
        m_sourceError.clear();
        CallWith(env, stub.get(), Self(env), {ConnectFailure(env, m_closeRequested, request->result, detail)});
        return 0;
    }
    std::unique_ptr<RPCStub> stub(m_stubs.TakeStub(stubId));
    if (!stub)
        return NW::NW_R_FAILURE;
    if (request->result != 0) {
        CallWith(env, stub.get(), Self(env), {CallFailed(env, request->name.c_str(), request->result)});
    } else if (request->name == "stat") {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
        Napi::Value value = request->value.get() ? AMFToJS(env, request->value, pairs) : env.Null();
        request->value.Reset();
        CallWith(env, stub.get(), Self(env), {env.Null(), value});
    } else {
        CallWith(env, stub.get(), Self(env), {env.Null()});
    }
    return 0;
}

void RTSPConnection::Shutdown(Napi::Env env) {
    m_state = STATE_CLOSED;
    // The object is let go whatever the callbacks still waiting do.
    Napi::Object self = Self(env);
    Drop();
    // A connect still waiting failed for the reason the connection ended with; one the application
    // closed, or whose connector closed, is ECLOSED as every other request.
    const uint32_t reason = m_closeReason;
    const bool closed = m_closeRequested || reason == 0 || reason == NW::NW_R_SHUTTINGDOWN;
    const std::string detail = std::move(m_sourceError);
    m_sourceError.clear();
    CallBackEach(env, m_stubs, self, [&](RPCStub& stub) -> std::vector<napi_value> {
        if (std::strcmp(stub.m_name, "connect") == 0)
            return {ConnectFailure(env, closed, reason, detail)};
        return {NameError(env, E_CLOSED)};
    });
}

}  // namespace node
