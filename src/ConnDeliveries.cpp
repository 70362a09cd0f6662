#include "src/ConnDeliveries.h"

#include <string>

#include "NW/NWLogger.h"
#include "src/JSConvert.h"

namespace node {

namespace {

bool HasInternalCallback(Napi::Env env, Napi::Object target) {
    return target.Get(PropString(env, P_INTERNALCALLBACK)).IsFunction();
}

}  // namespace

void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args) {
    Napi::Value fn = target.Get(PropString(env, P_INTERNALCALLBACK));
    if (fn.IsFunction())
        fn.As<Napi::Function>().Call(target, args);
}

bool CallEnumerator(Napi::Env env, Napi::Function fn, Napi::Value receiver, const std::vector<napi_value>& args) {
    try {
        return fn.Call(receiver, args).ToBoolean().Value();
    } catch (const Napi::Error& error) {
        napi_fatal_exception(env, error.Value());
        return false;
    }
}

void EmitError(Napi::Env env, Napi::Object target, const char* text) {
    Napi::Value emit = target.Get("emit");
    if (!emit.IsFunction()) {
        NW::NWLogError("ConnDeliveries", __LINE__, "node::EmitError", "%s", text);
        return;
    }
    Napi::Error error = Napi::Error::New(env, text);
    emit.As<Napi::Function>().Call(target, {PropString(env, P_ERROR), error.Value()});
}

void DeliverData(Napi::Env env, Napi::Object target, RTMP::PPacket* packet) {
    if (!packet)
        return;
    if (!HasInternalCallback(env, target)) {
        delete packet;
        return;
    }
    CallInternal(env, target, {PropString(env, P_DATA), FLVTagToJS(env, packet)});
}

void DeliverDataSent(Napi::Env env, Napi::Object target, RTMP::PPacket* packet) {
    if (!packet)
        return;
    if (!HasInternalCallback(env, target)) {
        delete packet;
        return;
    }
    CallInternal(env, target, {PropString(env, P_DATASENTDONE), FLVTagToJS(env, packet)});
}

void DeliverRawData(Napi::Env env, Napi::Object target, NW::NWBuffer* buffer) {
    if (!HasInternalCallback(env, target)) {
        delete buffer;
        return;
    }
    Napi::Value data = buffer ? Napi::Value(NewBufferFromNWBuffer(env, buffer)) : env.Null();
    CallInternal(env, target, {PropString(env, P_RECVRAWDATA), data});
}

void DeliverRawDataSent(Napi::Env env, Napi::Object target) {
    CallInternal(env, target, {PropString(env, P_SENTRAWDATA)});
}

void DeliverPing(Napi::Env env, Napi::Object target, uint32_t subType) {
    CallInternal(env, target, {PropString(env, P_ACTIVECHECK), Napi::Number::New(env, subType)});
}

void DeliverError(Napi::Env env, Napi::Object target, const char* where, const char* message) {
    std::string text = where ? where : "";
    text += "[";
    text += message ? message : "";
    text += "]";
    EmitError(env, target, text.c_str());
}

}  // namespace node
