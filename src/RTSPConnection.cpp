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
    auto* self = Tagged<RTSPConnection>(info.This(), CLASS_RTSPCONNECTION);
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    return self;
}

// A request of an RTSPConnection: caller holds the stub id.
uint32_t PostRTSPRequest(Napi::Env env, RTSPConnection* self, const Napi::CallbackInfo& info,
                         const Napi::Value& callback, const char* name, uint32_t number, const char* postFailure) {
    RTMP::RTSPConnector* front = self->Front();
    if (!front) {
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return 0;
    }
    RPCStub* stub = self->m_stubs.NewStub();
    if (!stub) {
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_NOMEM));
        return 0;
    }
    if (stub->Init(env, name, callback) != 0) {
        self->m_stubs.ReleaseStub(stub->Id());
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_INITSTUB));
        return 0;
    }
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

Napi::Value RCConnect(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (info.Length() != 3 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    switch (self->m_state) {
    case 0:
        self->EmitError(env, "ECLOSED");
        return info.This();
    case 1:
        break;
    case 2:
        self->EmitError(env, "ECONNECTING");
        return info.This();
    case 3:
        self->EmitError(env, "ECONNECTED");
        return info.This();
    default:
        self->EmitError(env, "ESTATE");
        return info.This();
    }
    RTMP::RTSPConnector* front = self->Front();
    if (!front) {
        self->EmitError(env, "EINTERNAL");
        return info.This();
    }
    const std::string url = ReadName(info[0]);
    RPCStub* stub = self->m_stubs.NewStub();
    if (!stub) {
        self->EmitError(env, "ENOMEM");
        return info.This();
    }
    if (stub->Init(env, "connect", info[2]) != 0) {
        self->m_stubs.ReleaseStub(stub->Id());
        self->EmitError(env, "EINITSTUB");
        return info.This();
    }
    std::unique_ptr<RTMP::RTSPRequest> request(new RTMP::RTSPRequest);
    try {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
        request->object = JSToAMF(info[1], pairs);
    } catch (...) {
        self->m_stubs.ReleaseStub(stub->Id());
        throw;
    }
    request->name = "connect";
    request->text = url;
    request->caller = stub->Id();
    const uint32_t result = front->Call(self->m_id, request.get());
    if (result == 0) {
        request.release();
        self->m_state = 2;
        return info.This();
    }
    self->m_stubs.ReleaseStub(stub->Id());
    self->EmitError(env, result == NW::NW_R_NOTFOUND ? "ECLOSED" : "EINTERNAL");
    return info.This();
}

Napi::Value RCClose(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (self->m_state == 0) {
        self->EmitError(env, "ECLOSED");
        return info.This();
    }
    if (RTMP::RTSPConnector* front = self->Front())
        front->Close(self->m_id);
    return info.This();
}

Napi::Value RCStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (info.Length() != 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (self->m_state == 0) {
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
    if (self->m_state == 0) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    PostRTSPRequest(env, self, info, info[1], "openNotify", uint32_t(info[0].As<Napi::Number>().Int32Value()),
                    "Failed to set notify cmd sent.");
    return info.This();
}

napi_value RCConnected(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        return Napi::Boolean::New(env, RTSPConnOf(info)->m_state == 3);
    });
}

napi_value RCInstanceCount(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        RTSPConnOf(Napi::CallbackInfo(env, cbinfo));
        return Napi::Number::New(env, double(RTSPConnection::FixedAlloc().GetCount()));
    });
}

}  // namespace

void RTSPConnection::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_RTSPCONNECTION, "RTSPConnection", &Construct<RTSPConnection>,
                {
                    PrototypeMethod("__connect__", &Callback<&RCConnect>),
                    PrototypeMethod("close", &Callback<&RCClose>),
                    PrototypeMethod("stat", &Callback<&RCStat>),
                    PrototypeMethod("openNotify", &Callback<&RCOpenNotify>),
                    Accessor("connected", &RCConnected),
                    Accessor("instanceCount", &RCInstanceCount),
                });
}

void RTSPConnection::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid client id");
    const std::string id = ReadName(info[0], "Invalid client id");
    if (id.size() >= sizeof(m_id))
        throw Napi::TypeError::New(env, "Invalid client id");
    RTSPConnection* self = new (std::nothrow) RTSPConnection;
    if (!self)
        throw Napi::Error::New(env, "Failed to create new RTSPConnection object");
    std::memcpy(self->m_id, id.c_str(), id.size() + 1);
    self->_Wrap(info, CLASS_RTSPCONNECTION, &RTSPConnection::Finalize);
}

RTSPConnection::~RTSPConnection() = default;

void RTSPConnection::Finalize(napi_env env, void* native, void*) {
    auto* self = static_cast<RTSPConnection*>(native);
    if (self->m_self)
        napi_delete_reference(env, self->m_self);
    if (self->m_connectorRef)
        napi_delete_reference(env, self->m_connectorRef);
    self->m_self = nullptr;
    self->m_connectorRef = nullptr;
    delete self;
}

RTMP::RTSPConnector* RTSPConnection::Front() const {
    return m_connector ? static_cast<RTMP::RTSPConnector*>(m_connector->m_front) : nullptr;
}

void RTSPConnection::OnConnectDone(Napi::Env env, bool success, uint32_t stubId) {
    std::unique_ptr<RPCStub> stub(m_stubs.TakeStub(stubId));
    if (success) {
        m_state = 3;
        CallWith(env, stub.get(), Self(env),
                 {env.Null(), Napi::Number::New(env, m_pendingPublishId), Napi::String::New(env, m_pendingStreamName)});
    } else {
        if (m_state != 0)
            m_state = 1;
        CallWith(env, stub.get(), Self(env), {NameError(env, E_CONNECT)});
    }
}

void RTSPConnection::OnSDP(Napi::Env env, const char* text) {
    Deliver(env, {PropString(env, P_RECVSDP), Napi::String::New(env, text ? text : "")});
}

void RTSPConnection::OnClose(Napi::Env env, uint32_t reason, uint32_t line) {
    // The source went away: the ingest is over, whatever the reason.
    m_state = 0;
    if (reason == 0) {
        Deliver(env, {PropString(env, P_CLOSE)});
        return;
    }
    Napi::Object info = Napi::Object::New(env);
    info.Set(PropString(env, P_MESSAGE), Napi::String::New(env, NW::NWResultText(reason)));
    info.Set(PropString(env, P_CODE), Napi::Number::New(env, reason));
    info.Set(PropString(env, P_LINE), Napi::Number::New(env, line));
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
        if (m_state == 2)
            m_state = 1;
        CallWith(env, stub.get(), Self(env), {NameError(env, E_CONNECT)});
        return 0;
    }
    std::unique_ptr<RPCStub> stub(m_stubs.TakeStub(stubId));
    if (!stub)
        return NW::NW_R_FAILURE;
    if (request->result != 0) {
        char text[400];
        std::snprintf(text, sizeof text, "Failed to call '%s'[error code : %d]", request->name.c_str(),
                      int(request->result));
        CallWith(env, stub.get(), Self(env), {ErrorValue(env, text)});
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
    m_state = 0;
    Napi::Object self = Self(env);
    std::vector<RPCStub*> stubs;
    m_stubs.TakeAll(&stubs);
    for (RPCStub* stub : stubs) {
        std::unique_ptr<RPCStub> holder(stub);
        CallWith(env, stub, self, {NameError(env, std::strcmp(stub->m_name, "connect") == 0 ? E_CONNECT : E_CLOSED)});
    }
    _DropSelf();
}

}  // namespace node
