#pragma once
// Deliveries that every connection class hands to its JavaScript object the same way (RTMPClient,
// NetConnection, RTSPConnection): media packets, raw bytes, pings and errors. One body each, so the
// classes cannot drift apart. All run on the JavaScript thread.
#include <cstdint>
#include <vector>

#include <napi.h>

#include "NW/NWBuffer.h"
#include "NW/NWEvent.h"
#include "rtmpmsg/Packet.h"

namespace node {

// Freeing callbacks of posted records: what the JavaScript side did not take is deleted here.
template <typename T>
void FreeP1(NW::NWEventRecord* record) {
    delete record->P1<T>();
    record->p1 = 0;
}
template <typename T>
void FreeP2(NW::NWEventRecord* record) {
    delete record->P2<T>();
    record->p2 = 0;
}

// Calls target._internalCallback with args when it is a function; the JavaScript exception is thrown on.
void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args);
// One call of an enumeration's callback (enumClients, enumConnections): an exception is reported as
// uncaught and ends the walk; otherwise the result's truth says whether to go on.
bool CallEnumerator(Napi::Env env, Napi::Function fn, Napi::Value receiver, const std::vector<napi_value>& args);
// target.emit("error", Error(text)) when target has emit; logged otherwise.
void EmitError(Napi::Env env, Napi::Object target, const char* text);

// _internalCallback("data", tag); takes the packet (deleted when there is no _internalCallback).
void DeliverData(Napi::Env env, Napi::Object target, RTMP::PPacket* packet);
// _internalCallback("dataSentDone", tag); takes the packet.
void DeliverDataSent(Napi::Env env, Napi::Object target, RTMP::PPacket* packet);
// _internalCallback("recvRawdata", buffers); takes the buffer (deleted when there is no _internalCallback).
void DeliverRawData(Napi::Env env, Napi::Object target, NW::NWBuffer* buffer);
// _internalCallback("sentRawdata").
void DeliverRawDataSent(Napi::Env env, Napi::Object target);
// _internalCallback("activeCheck", subType).
void DeliverPing(Napi::Env env, Napi::Object target, uint32_t subType);
// emit("error", Error(where + "[" + message + "]")).
void DeliverError(Napi::Env env, Napi::Object target, const char* where, const char* message);

}  // namespace node
