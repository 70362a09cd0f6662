#pragma once
// Conversions between the module's values and JavaScript values, on the JavaScript thread: variants for
// options and statistics, AMF values for command arguments, socket addresses, media packets as plain
// objects with Buffers over the packet memory; also the error names and the property names that every
// binding passes to JavaScript, and the version string.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWFVar.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWSockAddr.h"
#include "NW/NWStrPtrLen.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {
class MCommand;
}

namespace node {

// Error objects handed to callbacks or emitted as "error" carry one of these names as their message.
enum ErrorName : uint32_t {
    E_NOMEM,
    E_INITSTUB,
    E_CONNECT,
    E_NOTCONNECTED,
    E_CLOSED,
    E_STATE,
    E_CONNECTING,
    E_CONNECTED,
    E_INTERNAL,
    E_NOTFOUND,
    E_COUNT
};
const NW::NWStrPtrLen& GetErrorName(ErrorName name);
Napi::Error MakeError(Napi::Env env, ErrorName name);
// A message that names a result code, followed by the code's reason in words:
// "Failed to start server[code:5]. Reason: address in use."
std::string WithReason(const char* text, uint32_t code);

// Property names passed to JavaScript, in their fixed order.
enum PropName : uint32_t {
    P_CLIENTID, P_SOCKADDRESS, P_PEERADDRESS, P_ERROR, P_CLOSE, P_PROPS, P_CLIENTINFO, P_NAME,
    P_TRANSID, P_CHANNELID, P_STREAMID, P_ARGS, P_CLIENT, P_CLIENTS, P_CONNECT, P_REJECT,
    P_COMMAND, P_INTERNALCALLBACK, P_CMDSENTDONE, P_DATASENTDONE, P_OBJECTENCODING, P_CALLBACK, P_OPTIONS, P_PUBLISHID,
    P_PUBLISHSTART, P_PUBLISHSTOP, P_METADATA, P_AACSEQHEADER, P_AVCSEQHEADER, P_AUDIOSTART, P_VIDEOSTART, P_PEERCHANGED,
    P_TYPE, P_SIZE, P_TIMESTAMP, P_DATA, P_RECVRAWDATA, P_SENTRAWDATA, P_ACTIVECHECK, P_BUFFEREVENT,
    P_STREAMS, P_ABSTIME, P_DURATION, P_MESSAGE, P_CODE, P_LINE, P_USERCODE, P_READY,
    P_RECVSDP, P_TOTALRECV, P_TOTALSENT, P_TOTALCLIENTS, P_POOL, P_PUBSTREAMS, P_SUBSTREAMS, P_PIPES,
    P_COUNT
};
const NW::NWStrPtrLen& GetPropName(PropName name);
// The name as a JavaScript string.
Napi::String PropString(Napi::Env env, PropName name);
// Gives object an own property name (writable, enumerable, configurable) as a plain assignment would,
// but without running a setter a prototype may hold: no JavaScript runs while a native object is wired.
void DefineOwn(Napi::Object object, PropName name, napi_value value);
// Defines value at index of array as an own data property: no setter of Array.prototype runs.
void DefineIndex(Napi::Object array, uint32_t index, napi_value value);

// Values nested deeper than this, or holding themselves, are refused with TypeError "Invalid arguments".
constexpr uint32_t kMaxJSDepth = 64;
// Values one conversion from JavaScript may make (a shared object counts once per use in a variant).
constexpr uint32_t kMaxJSValues = 1u << 20;

// The UTF-8 text of a value known to be a string.
inline std::string ReadString(const Napi::Value& value) {
    return value.As<Napi::String>().Utf8Value();
}

// The same for a string that names something (an application, a stream, an id, a host, a URL): every C
// string it becomes would end at a NUL inside it and name something else, so one is refused with
// TypeError(message).
std::string ReadName(const Napi::Value& value, const char* message = "Invalid arguments");

// V8's IsInt32 and IsUint32: a number that is integral, in range and not -0.
bool IsInt32(const Napi::Value& value);
bool IsUint32(const Napi::Value& value);

// Variants: NWFInt is read by its class (its unsigned value), whatever type it reports.
Napi::Value NWFVarToJS(Napi::Env env, const NW::NWFVar* value);
// A new variant (the caller owns it), or null for a value that has none (functions, symbols).
// Integers 0 to 0x0FFFFFFF become integer variants; every other number a double variant with its value.
NW::NWFVar* JSToNWFVar(const Napi::Value& value);

// One value of a conversion: the JavaScript value made for an AMF value, or the AMF value made for a
// JavaScript object with what a copy of it expands to.
struct AMFJSPair {
    NW_FIXED_ALLOC(AMFJSPair, "AMFJSPair", 16)
public:
    AMF::AMFVarPtr amf;
    napi_value js = nullptr;  // valid inside the caller's handle scope
    uint64_t expanded = 0;
};

// The JavaScript values made during one conversion of an AMF tree, by AMF value: a value that occurs
// several times becomes one JavaScript value. For the other direction, the AMF values made for JavaScript
// objects by identity, and the encoding the AMF values are made for.
class AMFJSPairs {
public:
    explicit AMFJSPairs(uint8_t encoding = AMF::AMF_ENCODING_AMF0) : m_encoding(encoding) {}
    uint8_t GetEncoding() const { return m_encoding; }

private:
    friend struct AMFToJSConverter;
    friend struct JSToAMFConverter;
    uint8_t m_encoding;
    std::vector<std::unique_ptr<AMFJSPair>> m_pairs;
    std::unordered_map<const AMF::AMFVar*, AMFJSPair*> m_made;
    Napi::Reference<Napi::Object> m_identity;  // a Map: JavaScript object -> index in m_pairs
    // Values made from JavaScript so far, by every conversion with these pairs: the cap holds for what
    // they build together (a whole command), not for each argument alone.
    uint64_t m_converted = 0;
};

Napi::Value AMFToJS(Napi::Env env, const AMF::AMFVarPtr& value, AMFJSPairs& pairs);
// Empty for a value that has none (functions, symbols). Throws TypeError "Invalid arguments" for a
// value that holds itself or nests deeper than kMaxJSDepth.
AMF::AMFVarPtr JSToAMF(const Napi::Value& value, AMFJSPairs& pairs);

// {address, family, port}; {address: ""} for an unknown family.
Napi::Object SockAddrToJS(Napi::Env env, const NW::NWSockAddr* address);

// A data message: strips a leading "@setDataFrame" string and answers whether "onMetaData" leads it.
bool IsMetaDataPacket(RTMP::PPacket* packet);
// Takes the packet: the object's Buffers share its memory and the last one to go deletes it.
Napi::Object FLVTagToJS(Napi::Env env, RTMP::PPacket* packet);
// Takes the buffer: one Buffer per block over its memory; the last one to go deletes it.
Napi::Array NewBufferFromNWBuffer(Napi::Env env, NW::NWBuffer* buffer);

// "4.0.1115": the major and minor version, then the build date's month and day.
void BuildVersionString(char* buffer, std::size_t size);
// Descending order of transaction ids: -1 when a's id is greater.
int CompareCommandsById(const RTMP::MCommand* a, const RTMP::MCommand* b);

}  // namespace node
