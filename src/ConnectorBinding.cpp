/*
 * Connects JavaScript to outgoing RTMP and RTSP connectors: Master builds a front from an options
 * store, ConnectorWrap owns it, and each front connection gets a JavaScript object (NetConnection
 * or RTSPConnection) linked through the core connection's user data. start must succeed before
 * createConnection. Connection methods keep their callbacks in RPC stubs keyed by id and post
 * requests or commands through the front. Worker reports become NWEventRecords posted to the wrap,
 * and OnExchangeEvent dispatches them on the JavaScript thread. A shutdown report removes a
 * connection and fails its waiting callbacks, while close stops the front and posts a release
 * record behind the reports already queued.
 */
#include "src/ConnectorBinding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "conn/NetConnOut.h"
#include "conn/RTSPConn.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/RTMPOptions.h"

namespace node {

// ---- Master: the connector half ----

RTMP::RTMPConnector* Master::CreateConnector(NW::NWOptions* store) {
    // A null store gives null without a log line; only a failed Init is logged. RTMPConnectorStart
    // turns any null answer into code 1 for the start callback.
    if (!store)
        return nullptr;
    // With nothrow new, running out of memory gives a null answer instead of an exception thrown
    // into the JavaScript call.
    RTMP::RTMPConnector* connector = new (std::nothrow) RTMP::RTMPConnector;
    if (!connector)
        return nullptr;
    const uint32_t result = connector->Init(store);
    // The half-built connector is deleted before logging, so the caller never sees a connector
    // whose Init failed.
    if (result != 0) {
        delete connector;
        NW::NWLogFatal("Master", __LINE__, "node::Master::CreateConnector",
                       "Failed to initialize RTMPConnector instance[status code:%lu].", (unsigned long)result);
        return nullptr;
    }
    return connector;
}

// The RTSP counterpart of CreateConnector. Its caller RTSPConnectorStart builds the store itself
// and keeps it in m_store only when a connector comes back.
RTMP::RTSPConnector* Master::CreateRTSPConnector(NW::NWOptions* store) {
    if (!store)
        return nullptr;
    RTMP::RTSPConnector* connector = new (std::nothrow) RTMP::RTSPConnector;
    if (!connector)
        return nullptr;
    const uint32_t result = connector->Init(store);
    if (result != 0) {
        delete connector;
        NW::NWLogFatal("Master", __LINE__, "node::Master::CreateRTSPConnector",
                       "Failed to initialize RTMPConnector instance[status code:%lu].", (unsigned long)result);
        return nullptr;
    }
    return connector;
}

// The instanceCount accessors below read NetConnection::FixedAlloc().GetCount() and
// RTSPConnection::FixedAlloc().GetCount().
NW_FIXED_ALLOC_REGISTER(NetConnection);
NW_FIXED_ALLOC_REGISTER(RTSPConnection);

namespace {

// Records of the RTMP connector wrap (event type in the high half of the code).
enum : uint32_t {
    // Each code is shifted left by 16 when a record is built and read back with record.Type().
    // RV_CLOSE runs CloseRoutine on the JavaScript thread.
    RV_CLOSE = 1,
    RV_REJECTED = 2,
    RV_STARTED = 3,
    RV_CONNECTDONE = 4,
    RV_COMMAND = 5,
    RV_CMDSENT = 6,
    RV_PACKET = 7,
    RV_DATASENT = 8,
    // p1 is the connection object and p2 the close value (0 for the connection itself, else a
    // stream id). Reason, line and userCode travel in the first three payload words.
    RV_CONNCLOSE = 9,
    RV_SHUTDOWN = 10,
    RV_ERROR = 11,
    RV_REQDONE = 12,
    RV_RAWDATA = 13,
    RV_RAWSENT = 14,
    // The ping's subType rides in bits 8 to 15 of the record code and is read back with
    // record.SubType().
    RV_PING = 15,
};

// Records of the RTSP connector wrap.
enum : uint32_t {
    // The RTSP codes start at 0 and overlap the RTMP ones. They never mix because each wrap posts
    // with itself as the handler and dispatches only its own records.
    SV_CLOSE = 0,
    SV_STARTED = 1,
    SV_CONNECTDONE = 2,
    SV_PACKET = 3,
    // p1 is a text block from AllocEventBuffer, handed to PostExchangeEvent together with the
    // record.
    SV_SDP = 4,
    // Reason and line travel in the first two payload words; p2 is unused.
    SV_CONNCLOSE = 5,
    SV_SHUTDOWN = 6,
    SV_ERROR = 7,
    SV_REQDONE = 8,
};

// Completion callbacks: what the JavaScript side did not take is freed here.
void FreeCommandP1(NW::NWEventRecord* record) {
    delete record->P1<RTMP::MCommand>();
    record->p1 = 0;
}
// The completion for RV_CMDSENT, where the sent command's copy rides in p2 and the connection
// object in p1, the opposite of RV_COMMAND.
void FreeCommandP2(NW::NWEventRecord* record) {
    delete record->P2<RTMP::MCommand>();
    record->p2 = 0;
}
// Shared by RV_PACKET, RV_DATASENT and SV_PACKET. Each dispatcher zeroes p1 before handing the
// packet on.
void FreePacketP1(NW::NWEventRecord* record) {
    delete record->P1<RTMP::PPacket>();
    record->p1 = 0;
}
// The completion for RV_RAWDATA. The dispatcher zeroes p1 before DeliverRawData takes the buffer.
void FreeBufferP1(NW::NWEventRecord* record) {
    delete record->P1<NW::NWBuffer>();
    record->p1 = 0;
}
// The completion for SV_REQDONE. The dispatcher moves the request into a unique_ptr and zeroes p1,
// so this frees only requests that were never dispatched.
void FreeRTSPRequestP1(NW::NWEventRecord* record) {
    delete record->P1<RTMP::RTSPRequest>();
    record->p1 = 0;
}

// Callers check IsString first; As<Napi::String> converts nothing, so any other value type would
// not become text here.
std::string ReadString(const Napi::Value& value) {
    return value.As<Napi::String>().Utf8Value();
}

// A block holding where-text and message-text, each followed by a zero byte; null without memory.
char* CopyErrorTexts(const NW::NWException& error) {
    const char* where = error.Where() ? error.Where() : "";
    const char* message = error.Message() ? error.Message() : "";
    const std::size_t a = std::strlen(where), b = std::strlen(message);
    // The block comes from the bridge's event buffers and is passed to PostExchangeEvent with the
    // record; nothing here frees it.
    char* block = static_cast<char*>(AllocEventBuffer(a + b + 2));
    if (!block)
        return nullptr;
    std::memcpy(block, where, a + 1);
    std::memcpy(block + a + 1, message, b + 1);
    return block;
}

// Does nothing when the stub is null (an answer with no waiting caller) or when the stub no longer
// yields a callback. An exception from the JavaScript callback goes on to the caller.
void CallWith(Napi::Env env, RPCStub* stub, Napi::Object receiver, const std::vector<napi_value>& args) {
    if (!stub)
        return;
    if (napi_value fn = stub->GetCallback(env))
        Napi::Function(env, fn).Call(receiver, args);
}

Napi::Value ErrorValue(Napi::Env env, const char* text) {
    return Napi::Error::New(env, text).Value();
}

// Turns the named error from MakeError (E_CLOSED, E_NOMEM and so on) into a plain value for
// argument lists.
Napi::Value NameError(Napi::Env env, ErrorName name) {
    return MakeError(env, name).Value();
}

// Calls callback(Error(text)) directly (for request methods that answer synchronously).
void CallbackError(Napi::Env env, const Napi::Value& callback, Napi::Object receiver, Napi::Value error) {
    // The callers have already checked that callback is a function. The error is the only
    // argument, so the callback gets no null first argument on these paths.
    callback.As<Napi::Function>().Call(receiver, {error});
}

}  // namespace

// ---- ConnObject ----

ConnObject::~ConnObject() = default;

// If napi_wrap fails, the native object is deleted before the throw, so the caller (New) must not
// touch it after _Wrap throws.
void ConnObject::_Wrap(const Napi::CallbackInfo& info, ClassId id, napi_finalize finalize) {
    Napi::Env env = info.Env();
    m_env = env;
    // The finalizer passed in is the class's own Finalize, which deletes the references and the
    // object when the JavaScript object is collected.
    napi_status status = napi_wrap(env, info.This(), this, finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete this;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), id);
    // The reference starts strong (count 1), so the connection object cannot be collected while
    // its core connection may still report about it. Shutdown's _DropSelf takes the count back to
    // 0.
    napi_create_reference(env, info.This(), 1, &m_self);
    // "streams" starts as an empty object on the connection.
    info.This().As<Napi::Object>().Set(PropString(env, P_STREAMS), Napi::Object::New(env));
}

// Reads the self reference, which stays valid from _Wrap until Finalize deletes it, whether it is
// strong or weak at the time.
Napi::Object ConnObject::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

void ConnObject::Deliver(Napi::Env env, const std::vector<napi_value>& args) {
    CallInternal(env, Self(env), args);
}

void ConnObject::EmitError(Napi::Env env, const char* text) {
    node::EmitError(env, Self(env), text);
}

void ConnObject::_DropSelf() {
    // The handle stays for the finalizer; only the strong count goes, so the object can be collected.
    uint32_t count = 0;
    // Takes the count from the 1 set in _Wrap down to 0. The reference turns weak, so the object
    // can be collected and Finalize will run.
    if (m_self && napi_reference_unref(m_env, m_self, &count) != napi_ok)
        return;
}

// ---- ConnectorWrap (shared by both connectors) ----

ConnectorWrap::~ConnectorWrap() {
    // The front is stopped before it is deleted, so no worker is still reporting into this wrap
    // when it goes. _FrontDeleted runs whether or not a front was present.
    if (m_front) {
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
    }
    _FrontDeleted();
}

// The wrap's GC finalizer. Both references are deleted first, because the handles belong to env
// and must go before the native object is destroyed.
void ConnectorWrap::Finalize(napi_env env, void* native, void*) {
    auto* self = static_cast<ConnectorWrap*>(native);
    if (self->m_self)
        napi_delete_reference(env, self->m_self);
    if (self->m_options)
        napi_delete_reference(env, self->m_options);
    self->m_self = nullptr;
    self->m_options = nullptr;
    // Gives back the exchanger hold that StartDone took if CloseRoutine never released it, so the
    // bridge's hold count stays balanced.
    if (self->m_holding) {
        Exchanger::Instance()->Release();
        self->m_holding = false;
    }
    // Runs the destructor, which stops and deletes any front that is still present.
    delete self;
}

// info[0] is the options object that New has already validated.
void ConnectorWrap::_Wrap(const Napi::CallbackInfo& info, ClassId id) {
    Napi::Env env = info.Env();
    m_env = env;
    napi_status status = napi_wrap(env, info.This(), this, &ConnectorWrap::Finalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete this;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), id);
    // Weak until started: a running connector keeps itself until its close has drained.
    napi_create_reference(env, info.This(), 0, &m_self);
    // m_options is strong, so start can read the options long after the constructor. It is deleted
    // only in Finalize.
    napi_create_reference(env, info[0], 1, &m_options);
    napi_property_descriptor options{};
    options.utf8name = "options";
    // The same options are exposed as an enumerable "options" property. Without napi_writable or
    // napi_configurable, JavaScript cannot reassign or delete it.
    options.value = info[0];
    options.attributes = napi_enumerable;
    status = napi_define_properties(env, info.This(), 1, &options);
    // A failure here throws after the wrap is in place, and the JavaScript object's finalizer will
    // free it later.
    NAPI_THROW_IF_FAILED_VOID(env, status);
}

// Accepts either wrap class, so EnumConnections and Close can serve both connectors. A receiver of
// any other class gets a TypeError.
ConnectorWrap* ConnectorWrap::From(const Napi::CallbackInfo& info) {
    ConnectorWrap* self = nullptr;
    if (auto* rtmp = Tagged<RTMPConnectorWrap>(info.This(), CLASS_RTMPCONNECTOR))
        self = rtmp;
    else if (auto* rtsp = Tagged<RTSPConnectorWrap>(info.This(), CLASS_RTSPCONNECTOR))
        self = rtsp;
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    return self;
}

Napi::Object ConnectorWrap::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

// m_state as the wraps use it: 0 not started, 1 running, 2 closed by CloseRoutine, 3 failed. A
// missing callback throws, but state errors go to the callback. The answer is true when start may
// go on.
bool ConnectorWrap::StartChecks(const Napi::CallbackInfo& info, ConnectorWrap* self, Napi::Function* callback) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid callback");
    *callback = info[0].As<Napi::Function>();
    if (self->m_state == 1) {
        // A second start while running only reports the error; the running front is untouched.
        callback->Call(info.This(), {ErrorValue(env, "Connector is alreay running.")});
        return false;
    }
    if (self->m_state == 2 || self->m_state == 3) {
        // After a close or a failed start the connector can never start again, and state 3 records
        // that.
        self->m_state = 3;
        callback->Call(info.This(), {ErrorValue(env, "Connector state error.")});
        return false;
    }
    return true;
}

// On success the wrap runs (state 1), holds the exchanger and makes its own reference strong. On
// failure it ends in state 3, and the text carries the code: 1 when no front could be built, 34
// when start threw.
void ConnectorWrap::StartDone(Napi::Env env, Napi::Function callback, Napi::Value receiver, uint32_t code) {
    if (code == 0) {
        m_state = 1;
        Exchanger::Instance()->Hold();
        m_holding = true;
        uint32_t count = 0;
        // Goes from the 0 set in _Wrap to 1, so a running connector is not collected even when
        // JavaScript drops it. The release record from CloseRoutine brings it back to 0.
        napi_reference_ref(env, m_self, &count);
        callback.Call(receiver, {env.Null()});
        return;
    }
    m_state = 3;
    // 96 bytes holds the fixed text plus the largest 32-bit decimal (10 digits).
    char text[96];
    std::snprintf(text, sizeof text, "Failed to start connector[status code : %lu].", (unsigned long)code);
    callback.Call(receiver, {ErrorValue(env, WithReason(text, uint32_t(code)).c_str())});
}

// A second call returns at once (state 2). Stopping and deleting the front first means every
// worker report is already queued. The release record then goes in behind them, so the strong
// reference is dropped only after those reports were delivered.
void ConnectorWrap::CloseRoutine(Napi::Env env) {
    if (m_state == 2)
        return;
    if (m_front) {
        // Waits for every connection: their last reports are queued behind this point.
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
        _FrontDeleted();
    }
    const bool wasHolding = m_holding;
    m_state = 2;
    // Only a started connector took the exchanger hold and the strong reference. A failed start
    // (state 3) falls through, just sets state 2 and emits "close".
    if (wasHolding) {
        // Released once the reports queued before it have been delivered.
        NW::NWEventRecord record(kEvRelease << 16, 0, 0, false, nullptr);
        // When the post fails, no release record will come back, so the strong reference is
        // dropped here instead.
        if (PostExchangeEvent(record, this) != 0) {
            uint32_t count = 0;
            napi_reference_unref(env, m_self, &count);
        }
        // The exchanger hold is given back now, not when the release record runs.
        Exchanger::Instance()->Release();
        m_holding = false;
    }
    Napi::Object self = Self(env);
    Napi::Value emit = self.Get("emit");
    // "close" is emitted only when the object has an emit function; without one nothing is
    // reported.
    if (emit.IsFunction())
        emit.As<Napi::Function>().Call(self, {PropString(env, P_CLOSE)});
}

// Both dispatchers call this first. Only the kEvRelease record posted by CloseRoutine is handled
// here: it takes m_self from 1 to 0, so the closed wrap can be collected.
bool ConnectorWrap::_OnOwnEvent(NW::NWEventRecord& record) {
    if (record.Type() != kEvRelease)
        return false;
    uint32_t count = 0;
    napi_reference_unref(m_env, m_self, &count);
    return true;
}

// Both containers are filled here and emptied only in RemoveConnection. m_list keeps creation
// order for enumConnections.
void ConnectorWrap::AddConnection(ConnObject* object) {
    m_byId[object->m_id] = object;
    m_list.push_back(object);
}

// Runs for a connection's shutdown report. The map entry is erased only when it still points to
// this object. Shutdown then fails the connection's waiting callbacks and drops its strong
// reference.
void ConnectorWrap::RemoveConnection(Napi::Env env, ConnObject* object) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (*it == object) {
            m_list.erase(it);
            break;
        }
    }
    auto found = m_byId.find(object->m_id);
    if (found != m_byId.end() && found->second == object)
        m_byId.erase(found);
    object->Shutdown(env);
}

// With no connections, the callback runs once as (null, true). Otherwise it gets (object, isLast)
// for each connection in creation order.
Napi::Value ConnectorWrap::EnumConnections(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ConnectorWrap* self = From(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    Napi::Function fn = info[0].As<Napi::Function>();
    if (self->m_list.empty()) {
        fn.Call(info.This(), {env.Null(), Napi::Boolean::New(env, true)});
        return info.This();
    }
    // A callback may close connections: walk a copy, skipping those gone meanwhile.
    std::vector<napi_ref> refs;
    for (ConnObject* object : self->m_list) {
        napi_ref ref = nullptr;
        napi_create_reference(env, object->Self(env), 1, &ref);
        refs.push_back(ref);
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
        napi_value value = nullptr;
        napi_get_reference_value(env, refs[i], &value);
        bool keepGoing = true;
        try {
            Napi::Value result =
                fn.Call(info.This(), {value, Napi::Boolean::New(env, i + 1 == refs.size())});
            // The result's truthiness decides whether to go on. A callback that returns nothing
            // gives undefined, which is false, so the walk stops after the first object.
            keepGoing = result.ToBoolean().Value();
        } catch (const Napi::Error& error) {
            // The exception is reported as uncaught rather than thrown out of enumConnections, and
            // the walk ends.
            napi_fatal_exception(env, error.Value());
            keepGoing = false;
        }
        if (!keepGoing)
            break;
    }
    // Reached on every way out of the loop, so the temporary references never outlive the call.
    for (napi_ref ref : refs)
        napi_delete_reference(env, ref);
    return info.This();
}

Napi::Value ConnectorWrap::Close(const Napi::CallbackInfo& info) {
    // Shared by both wrap classes. It answers undefined, not the receiver, unlike most methods
    // here.
    From(info)->CloseRoutine(info.Env());
    return info.Env().Undefined();
}

// ---- NetConnection ----

namespace {

NetConnection* NetConnOf(const Napi::CallbackInfo& info) {
    auto* self = Tagged<NetConnection>(info.This(), CLASS_NETCONNECTION);
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments");
    return self;
}

// The release hook PostRequest installs for edgeStream and publishStream. Slots 1 and 2 hold
// strdup copies of the names, freed with free, and slot 3 holds a heap AMFVarPtr. Zeroing the
// slots makes a second call harmless, since free and delete accept null.
void ReleaseStreamArgs(RTMP::IRPCStub* stub) {
    std::free(reinterpret_cast<char*>(stub->m_callData[1]));
    std::free(reinterpret_cast<char*>(stub->m_callData[2]));
    delete reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[3]);
    stub->m_callData[1] = stub->m_callData[2] = stub->m_callData[3] = 0;
}

// Arguments are (url, properties, argument array, callback). NetConnection states: 0 closed, 1
// ready, 2 connect requested, 3 transport up and awaiting the connect answer, 4 connected. State
// problems become "error" events; only argument errors throw.
Napi::Value NCConnect(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 4 || !info[0].IsString() || !info[2].IsArray() || !info[3].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    switch (self->m_state) {
    case 0:
        self->EmitError(env, "ECLOSED");
        return info.This();
    case 1:
        break;
    case 2:
    case 3:
        self->EmitError(env, "ECONNECTING");
        return info.This();
    case 4:
        self->EmitError(env, "ECONNECTED");
        return info.This();
    default:
        self->EmitError(env, "ESTATE");
        return info.This();
    }
    RTMP::RTMPConnector* front = self->Front();
    if (!front) {
        self->EmitError(env, "EINTERNAL");
        return info.This();
    }
    // Stubs of an earlier attempt are stale; the answer to connect is transaction 1.
    self->m_remoteStubs.Clear();
    // OnConnectDone takes this stub on a failed connect, and OnCommand takes it when the connect
    // answer arrives.
    RPCStub* stub = self->m_remoteStubs.NewStub();
    if (!stub) {
        self->EmitError(env, "ENOMEM");
        return info.This();
    }
    if (stub->Init(env, "connect", info[3]) != 0) {
        self->m_remoteStubs.Clear();
        self->EmitError(env, "EINITSTUB");
        return info.This();
    }
    AMF::AMFVarPtr props, args;
    try {
        // Arrays and functions also pass IsObject, so they are excluded and props stays empty.
        // Properties encode as AMF0, while the extra arguments below encode as AMF3.
        if (info[1].IsObject() && !info[1].IsArray() && !info[1].IsFunction()) {
            AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
            props = JSToAMF(info[1], pairs);
        }
        Napi::Array array = info[2].As<Napi::Array>();
        // An empty array sends no argument object, so args stays empty.
        if (array.Length() > 0) {
            AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
            args = JSToAMF(array, pairs);
        }
    } catch (...) {
        // A failed conversion leaves no connect stub behind, so a later connect starts clean while
        // the exception still reaches JavaScript.
        self->m_remoteStubs.Clear();
        throw;
    }
    const std::string url = ReadString(info[0]);
    // Only an accepted request moves the state to 2. Otherwise the stub is cleared and the state
    // stays 1, so connect can be called again.
    if (front->Request(self->m_id, url.c_str(), props, args) == 0) {
        self->m_state = 2;
    } else {
        self->m_remoteStubs.Clear();
        self->EmitError(env, "EINTERNAL");
    }
    return info.This();
}

// info[0] describes the call, and BuildCommand may register a remote stub in m_remoteStubs for the
// answer. An optional numeric info[1] picks the encoding: 3 gives AMF3, any other number AMF0.
// Without it, m_objectEncoding decides the same way.
Napi::Value NCCall(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (self->m_state != 4) {
        self->EmitError(env, "ENOTCONNECTED");
        return info.This();
    }
    RTMP::RTMPConnector* front = self->Front();
    if (!front) {
        self->EmitError(env, "EINTERNAL");
        return info.This();
    }
    uint8_t encoding = self->m_objectEncoding;
    if (info.Length() >= 2 && info[1].IsNumber())
        encoding = uint8_t(info[1].As<Napi::Number>().Uint32Value());
    RTMP::MCommand* command = nullptr;
    try {
        command = BuildCommand(info.Length() ? info[0] : env.Undefined(), &self->m_remoteStubs,
                               encoding == 3 ? AMF::AMF_ENCODING_AMF3 : AMF::AMF_ENCODING_AMF0);
    } catch (const Napi::Error&) {
        // Exceptions from converting JavaScript values reach the caller. Any other failure becomes
        // an EINTERNAL event.
        throw;
    } catch (...) {
        command = nullptr;
    }
    if (!command) {
        self->EmitError(env, "EINTERNAL");
        return info.This();
    }
    // Read before Call, because after a successful Call the command is no longer this method's to
    // read.
    const uint32_t transaction = command->GetTransactionId();
    // When Call refuses, the command is still ours and is deleted. Its stub, if BuildCommand made
    // one (transaction not 0), is released so no callback waits forever.
    if (front->Call(self->m_id, command, false) != 0) {
        delete command;
        if (transaction != 0)
            self->m_remoteStubs.ReleaseStub(transaction);
        self->EmitError(env, "EINTERNAL");
    }
    return info.This();
}

Napi::Value NCClose(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (self->m_state == 0) {
        self->EmitError(env, "ECLOSED");
        return info.This();
    }
    if (RTMP::RTMPConnector* front = self->Front()) {
        // The close code is optional and defaults to 0. Without a front (the connector was closed)
        // nothing is sent. The state changes later, when the close and shutdown reports arrive.
        const uint32_t code = info.Length() >= 1 && info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
        front->Close(self->m_id, code);
    }
    return info.This();
}

// Serves releaseStream, deleteStream, publish, FCPublish, FCUnpublish and play alike. Each sends
// an RTMPCall built in JavaScript as it is, after Take removes its command from the call object.
Napi::Value NCPrepared(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (self->m_state != 4) {
        self->EmitError(env, "ENOTCONNECTED");
        return info.This();
    }
    if (info.Length() < 1 || !IsClassInstance(info[0], CLASS_RTMPCALL))
        throw Napi::TypeError::New(env, "Invalid arguments.");
    RTMP::RTMPConnector* front = self->Front();
    if (!front)
        throw Napi::Error::New(env, "Internal error[invalid RTMPConnector instance].");
    auto* call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    if (!call || !call->Command())
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    RTMP::MCommand* command = call->Take();
    // When Call refuses, the command is deleted, not put back into the call object.
    if (front->Call(self->m_id, command, false) != 0)
        delete command;
    return info.This();
}

// The common tail of the request methods: a local stub with the values, posted to the connection.
struct RequestSpec {
    // The stub's name, which OnRequestDone compares against "stat", "edgeStream" and
    // "publishStream" to shape the answer.
    const char* name;
    const char* postFailure;
    // Copied into m_callData[0] to m_callData[count - 1]. streamArgs adds the names and arguments
    // in slots 1 to 3.
    uintptr_t values[4];
    uint32_t count;
    bool streamArgs;
};

// Every failure is answered through the callback, synchronously, never as an event. The stub
// itself is posted to the connection. OnRequestDone later takes the stub by id and requires the
// request that comes back to be that same stub.
void PostRequest(Napi::Env env, NetConnection* self, const Napi::CallbackInfo& info, const Napi::Value& callback,
                 const RequestSpec& spec, const std::string* names = nullptr, const Napi::Value* args = nullptr) {
    RTMP::RTMPConnector* front = self->Front();
    if (!front) {
        // The connector is gone: nothing would ever answer.
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return;
    }
    RPCStub* stub = self->m_localStubs.NewStub();
    if (!stub) {
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_NOMEM));
        return;
    }
    if (stub->Init(env, spec.name, callback) != 0) {
        self->m_localStubs.ReleaseStub(stub->Id());
        CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_INITSTUB));
        return;
    }
    for (uint32_t i = 0; i < spec.count; ++i)
        stub->m_callData[i] = spec.values[i];
    if (spec.streamArgs) {
        stub->m_release = &ReleaseStreamArgs;
        // names[0] is the stream name sent and names[1] the local name. OnRequestDone answers
        // edgeStream and publishStream with slot 2, the local name.
        stub->m_callData[1] = reinterpret_cast<uintptr_t>(strdup(names[0].c_str()));
        stub->m_callData[2] = reinterpret_cast<uintptr_t>(strdup(names[1].c_str()));
        if (!stub->m_callData[1] || !stub->m_callData[2]) {
            self->m_localStubs.ReleaseStub(stub->Id());
            CallbackError(env, callback, info.This().As<Napi::Object>(), NameError(env, E_NOMEM));
            return;
        }
        Napi::Array array = args->As<Napi::Array>();
        // An empty argument array posts no argument object in slot 3.
        if (array.Length() > 0) {
            try {
                AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
                AMF::AMFVarPtr value = JSToAMF(array, pairs);
                // Only a non-empty conversion result is stored, wrapped in a heap AMFVarPtr that
                // ReleaseStreamArgs deletes.
                if (value.get())
                    stub->m_callData[3] = reinterpret_cast<uintptr_t>(new AMF::AMFVarPtr(value));
            } catch (...) {
                self->m_localStubs.ReleaseStub(stub->Id());
                throw;
            }
        }
    }
    // When the connection will not take the stub, it is released and the callback gets an Error
    // with spec.postFailure, for example "EINTERNAL" for createStream.
    if (front->PostEvent(self->m_id, stub) != 0) {
        self->m_localStubs.ReleaseStub(stub->Id());
        CallbackError(env, callback, info.This().As<Napi::Object>(), ErrorValue(env, spec.postFailure));
    }
}

// Only a closed connection (state 0) is refused, so stat also works before connect completes. The
// answer value comes back through slot 0 of the stub.
Napi::Value NCStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (self->m_state == 0) {
        CallbackError(env, info[0], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    PostRequest(env, self, info, info[0], {"stat", "Failed to set notify cmd sent.", {}, 0, false});
    return info.This();
}

Napi::Value NCOpenNotify(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 2 || !IsInt32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (self->m_state == 0) {
        CallbackError(env, info[1], info.This().As<Napi::Object>(), NameError(env, E_CLOSED));
        return info.This();
    }
    // The signed flags keep their bits: -1 becomes 0xFFFFFFFF in slot 0.
    const uintptr_t flags = uint32_t(info[0].As<Napi::Number>().Int32Value());
    PostRequest(env, self, info, info[1], {"openNotify", "Failed to set notify cmd sent.", {flags}, 1, false});
    return info.This();
}

Napi::Value NCCreateStream(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    // The state is checked before the arguments, so a malformed call on an unconnected connection
    // emits ENOTCONNECTED instead of throwing.
    if (self->m_state != 4) {
        self->EmitError(env, "ENOTCONNECTED");
        return info.This();
    }
    if (info.Length() != 2 || !IsUint32(info[0]) || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const uintptr_t value = info[0].As<Napi::Number>().Uint32Value();
    PostRequest(env, self, info, info[1], {"createStream", "EINTERNAL", {value}, 1, false});
    return info.This();
}

Napi::Value NCCloseStream(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (self->m_state != 4) {
        self->EmitError(env, "ECLOSED");
        return info.This();
    }
    if (info.Length() != 2 || !info[0].IsNumber() || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    // Any number is accepted and truncated by Uint32Value, for example 2.7 becomes 2 in slot 0.
    const uintptr_t id = info[0].As<Napi::Number>().Uint32Value();
    PostRequest(env, self, info, info[1], {"closeStream", "EINTERNAL", {id}, 1, false});
    return info.This();
}

// Shared by setFlags and setDelay. Stream id 0 throws, while a missing connection goes to the
// callback as E_NOTCONNECTED. Slot 0 holds the stream id and slot 1 the value.
Napi::Value NCStreamSetting(const Napi::CallbackInfo& info, bool delay) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (info.Length() != 3 || !IsUint32(info[0]) || !info[1].IsNumber() || !info[2].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const uint32_t id = info[0].As<Napi::Number>().Uint32Value();
    if (id == 0)
        throw Napi::TypeError::New(env, delay ? "Can't set delay of stream with id is 0."
                                              : "Can't set flags of stream with id is 0.");
    if (self->m_state != 4) {
        CallbackError(env, info[2], info.This().As<Napi::Object>(), NameError(env, E_NOTCONNECTED));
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

// Arguments are (streamId, name, localName, argument array, callback). The id is read as Int32 and
// stored as its uint32 bits, so -1 becomes 4294967295. Both shapes go through PostRequest with
// streamArgs, which fills slots 1 to 3.
Napi::Value NCStreamPlayOrPublish(const Napi::CallbackInfo& info, bool edge) {
    Napi::Env env = info.Env();
    NetConnection* self = NetConnOf(info);
    if (self->m_state != 4) {
        self->EmitError(env, "ENOTCONNECTED");
        return info.This();
    }
    if (info.Length() != 5 || !IsInt32(info[0]) || !info[1].IsString() || !info[2].IsString() || !info[3].IsArray() ||
        !info[4].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    const int32_t id = info[0].As<Napi::Number>().Int32Value();
    if (id == 0)
        throw Napi::TypeError::New(env, edge ? "Can't edge stream with stream id is 0."
                                             : "Can't publish stream with stream id is 0.");
    const std::string names[2] = {ReadString(info[1]), ReadString(info[2])};
    const Napi::Value args = info[3];
    RequestSpec spec{edge ? "edgeStream" : "publishStream", edge ? "Failed to edge stream." : "Failed to publish stream.",
                     {uintptr_t(uint32_t(id))}, 1, true};
    PostRequest(env, self, info, info[4], spec, names, &args);
    return info.This();
}

Napi::Value NCEdgeStream(const Napi::CallbackInfo& info) {
    return NCStreamPlayOrPublish(info, true);
}
Napi::Value NCPublishStream(const Napi::CallbackInfo& info) {
    return NCStreamPlayOrPublish(info, false);
}

// Any receiver that is not a NetConnection answers false instead of throwing.
napi_value NCConnected(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        auto* self = Tagged<NetConnection>(info.This(), CLASS_NETCONNECTION);
        return Napi::Boolean::New(env, self && self->m_state == 4);
    });
}

// Reads the class's pool count without checking the receiver.
napi_value NCInstanceCount(napi_env env, napi_callback_info) {
    return Guard(env, [&]() -> napi_value {
        return Napi::Number::New(env, double(NetConnection::FixedAlloc().GetCount()));
    });
}

}  // namespace

// Six public names share NCPrepared and differ only in the RTMPCall that JavaScript passes in.
void NetConnection::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_NETCONNECTION, "NetConnection", &Construct<NetConnection>,
                {
                    PrototypeMethod("__connect__", &Callback<&NCConnect>),
                    PrototypeMethod("__call__", &Callback<&NCCall>),
                    PrototypeMethod("close", &Callback<&NCClose>),
                    PrototypeMethod("stat", &Callback<&NCStat>),
                    PrototypeMethod("__createStream__", &Callback<&NCCreateStream>),
                    PrototypeMethod("__edgeStream__", &Callback<&NCEdgeStream>),
                    PrototypeMethod("__publishStream__", &Callback<&NCPublishStream>),
                    PrototypeMethod("__setStreamFlags__", &Callback<&NCSetFlags>),
                    PrototypeMethod("__setStreamDelay__", &Callback<&NCSetDelay>),
                    PrototypeMethod("openNotify", &Callback<&NCOpenNotify>),
                    PrototypeMethod("releaseStream", &Callback<&NCPrepared>),
                    PrototypeMethod("__closeStream__", &Callback<&NCCloseStream>),
                    PrototypeMethod("deleteStream", &Callback<&NCPrepared>),
                    PrototypeMethod("publish", &Callback<&NCPrepared>),
                    PrototypeMethod("FCPublish", &Callback<&NCPrepared>),
                    PrototypeMethod("FCUnpublish", &Callback<&NCPrepared>),
                    PrototypeMethod("play", &Callback<&NCPrepared>),
                    Accessor("connected", &NCConnected),
                    Accessor("instanceCount", &NCInstanceCount),
                });
}

// The id must leave room for its zero byte in m_id (size < sizeof(m_id)). Too long an id throws
// before anything is allocated.
void NetConnection::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid client id");
    const std::string id = ReadString(info[0]);
    if (id.size() >= sizeof(m_id))
        throw Napi::TypeError::New(env, "Invalid client id");
    NetConnection* self = new (std::nothrow) NetConnection;
    if (!self)
        throw Napi::Error::New(env, "Failed to create new NetConnection object");
    std::memcpy(self->m_id, id.c_str(), id.size() + 1);
    // On a wrap failure _Wrap deletes self and throws, so nothing follows it here.
    self->_Wrap(info, CLASS_NETCONNECTION, &NetConnection::Finalize);
}

NetConnection::~NetConnection() = default;

// Deleting m_connectorRef ends the strong hold this connection had on its connector's JavaScript
// object, so the connector can be collected once all its connection objects are.
void NetConnection::Finalize(napi_env env, void* native, void*) {
    auto* self = static_cast<NetConnection*>(native);
    if (self->m_self)
        napi_delete_reference(env, self->m_self);
    if (self->m_connectorRef)
        napi_delete_reference(env, self->m_connectorRef);
    self->m_self = nullptr;
    self->m_connectorRef = nullptr;
    delete self;
}

// Null before the connection is tied to a connector, and again once CloseRoutine has deleted the
// connector's front.
RTMP::RTMPConnector* NetConnection::Front() const {
    return m_connector ? static_cast<RTMP::RTMPConnector*>(m_connector->m_front) : nullptr;
}

// Success only means the transport is up: state 3 waits for the connect answer in OnCommand.
// Failure takes the connect stub (transaction 1), drops all other remote stubs and returns to
// state 1, so JavaScript may connect again. The callback gets (null, E_CONNECT error).
void NetConnection::OnConnectDone(Napi::Env env, uint32_t result) {
    if (result == 0) {
        m_state = 3;
        return;
    }
    std::unique_ptr<RPCStub> stub(m_remoteStubs.TakeStub(1));
    m_remoteStubs.Clear();
    m_state = 1;
    CallWith(env, stub.get(), Self(env), {env.Null(), NameError(env, E_CONNECT)});
}

// Answers with a transaction not 0 go to their remote stub. Any other command goes to
// _internalCallback as "command". A command that finds no taker (no stub, no _internalCallback) is
// deleted here, and the answer is a failure code.
uint32_t NetConnection::OnCommand(Napi::Env env, RTMP::MCommand* command) {
    if (!command)
        return NW::NW_R_INVALIDARGS;
    const uint32_t id = command->GetCommandId();
    const uint32_t transaction = command->GetTransactionId();
    if ((id == RTMP::CMD_RESULT || id == RTMP::CMD_ERROR) && transaction != 0) {
        // Example: _result with transaction 1 in state 3 sets state 4 before the connect callback
        // runs, so that callback already sees connected as true.
        if (transaction == 1 && id == RTMP::CMD_RESULT && m_state == 3)
            m_state = 4;
        std::unique_ptr<RPCStub> stub(m_remoteStubs.TakeStub(transaction));
        if (!stub) {
            delete command;
            return NW::NW_R_FAILURE;
        }
        Napi::Object call = MakeCallObject(env, command, Self(env), false);
        // The callback gets only the call object; a _error answer reaches it in the same shape.
        CallWith(env, stub.get(), Self(env), {call});
        return 0;
    }
    if (!Self(env).Get(PropString(env, P_INTERNALCALLBACK)).IsFunction()) {
        delete command;
        return NW::NW_R_FAILURE;
    }
    Napi::Object call = MakeCallObject(env, command, Self(env), false);
    Deliver(env, {PropString(env, P_COMMAND), call});
    return 0;
}

// The copy of a command just sent is delivered as "cmdSentDone". Without _internalCallback the
// copy is deleted.
void NetConnection::OnCmdSent(Napi::Env env, RTMP::MCommand* command) {
    if (!command)
        return;
    if (!Self(env).Get(PropString(env, P_INTERNALCALLBACK)).IsFunction()) {
        delete command;
        return;
    }
    Napi::Object call = MakeCallObject(env, command, Self(env), false);
    Deliver(env, {PropString(env, P_CMDSENTDONE), call});
}

// value 0 means the connection itself closed, so the state becomes 0. A stream id leaves the state
// as it is. message is the text for code, and code, line and userCode go alongside it.
void NetConnection::OnClose(Napi::Env env, uint32_t value, uint32_t code, uint32_t line, uint32_t userCode) {
    if (value == 0)
        m_state = 0;
    Napi::Object info = Napi::Object::New(env);
    info.Set(PropString(env, P_MESSAGE), Napi::String::New(env, NW::NWResultText(code)));
    info.Set(PropString(env, P_CODE), Napi::Number::New(env, code));
    info.Set(PropString(env, P_LINE), Napi::Number::New(env, line));
    info.Set(PropString(env, P_USERCODE), Napi::Number::New(env, userCode));
    Deliver(env, {PropString(env, P_CLOSE), Napi::Number::New(env, value), info});
}

uint32_t NetConnection::OnRequestDone(Napi::Env env, RTMP::NetConnRequest* request) {
    if (!request)
        return NW::NW_R_FAILURE;
    // The stub is removed from the table before the comparison. A different stub found under that
    // id is deleted, and the request is left alone.
    RPCStub* found = m_localStubs.TakeStub(request->m_stubId);
    if (found != request) {
        if (found)
            delete found;
        return NW::NW_R_FAILURE;
    }
    std::unique_ptr<RPCStub> stub(found);
    const char* name = stub->m_name;
    const uint32_t result = stub->m_word;
    const bool isStat = std::strcmp(name, "stat") == 0;
    // The stat answer belongs to us whatever happens below.
    std::unique_ptr<AMF::AMFVarPtr> statValue(isStat ? reinterpret_cast<AMF::AMFVarPtr*>(stub->m_callData[0]) : nullptr);
    if (isStat)
        stub->m_callData[0] = 0;
    Napi::Object self = Self(env);
    if (result != 0) {
        // Example text: "Failed to call 'stat'[error code : 5]"; 400 bytes leaves room for a long
        // stub name.
        char text[400];
        std::snprintf(text, sizeof text, "Failed to call '%s'[error code : %d]", name, int(result));
        CallWith(env, stub.get(), self, {ErrorValue(env, text)});
        return 0;
    }
    if (isStat) {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF3);
        // Converted with AMF3 pairs. A stat with no value answers (null, null).
        Napi::Value value = statValue && statValue->get() ? AMFToJS(env, *statValue, pairs) : env.Null();
        CallWith(env, stub.get(), self, {env.Null(), value});
    } else if (std::strcmp(name, "edgeStream") == 0) {
        const char* local = reinterpret_cast<const char*>(stub->m_callData[2]);
        // The edge answer is (null, local name, slot 4 as a number); a missing local name gives an
        // empty string.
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

void NetConnection::Shutdown(Napi::Env env) {
    // The state becomes 0 first, so any method a callback calls below already sees the connection
    // as closed.
    m_state = 0;
    // Callbacks still waiting would never be called otherwise.
    Napi::Object self = Self(env);
    std::vector<RPCStub*> remote, local;
    m_remoteStubs.TakeAll(&remote);
    m_localStubs.TakeAll(&local);
    for (RPCStub* stub : remote) {
        // The holder deletes each stub after its callback has run, even when the callback throws.
        std::unique_ptr<RPCStub> holder(stub);
        CallWith(env, stub, self, {env.Null(), NameError(env, E_CLOSED)});
    }
    for (RPCStub* stub : local) {
        std::unique_ptr<RPCStub> holder(stub);
        if (std::strcmp(stub->m_name, "stat") == 0)
            stub->m_callData[0] = 0;  // never answered: holds no value
        CallWith(env, stub, self, {NameError(env, E_CLOSED)});
    }
    // Last, so the object stays strongly held until every waiting callback has heard of the close.
    _DropSelf();
}

// ---- RTSPConnection ----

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
    // When the front refuses the request, it is deleted here together with its stub, and the
    // callback gets postFailure.
    if (front->Call(self->m_id, request) != 0) {
        delete request;
        self->m_stubs.ReleaseStub(stub->Id());
        CallbackError(env, callback, info.This().As<Napi::Object>(), ErrorValue(env, postFailure));
    }
    return 0;
}

// Arguments are (url, options object, callback). RTSPConnection states: 0 closed, 1 ready, 2
// connecting, 3 connected. The options encode as AMF0 into request->object and the url goes into
// request->text.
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
    // The unique_ptr frees the request if the conversion throws or Call refuses. It lets go only
    // once the front has accepted the request.
    std::unique_ptr<RTMP::RTSPRequest> request(new RTMP::RTSPRequest);
    try {
        AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
        request->object = JSToAMF(info[1], pairs);
    } catch (...) {
        self->m_stubs.ReleaseStub(stub->Id());
        throw;
    }
    request->name = "connect";
    request->text = ReadString(info[0]);
    request->caller = stub->Id();
    const uint32_t result = front->Call(self->m_id, request.get());
    if (result == 0) {
        request.release();
        self->m_state = 2;
        return info.This();
    }
    self->m_stubs.ReleaseStub(stub->Id());
    // NW_R_NOTFOUND means the front no longer knows this connection id, so it is reported as
    // ECLOSED.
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
    // Unlike NetConnection's close, no close code is sent.
    if (RTMP::RTSPConnector* front = self->Front())
        front->Close(self->m_id);
    return info.This();
}

Napi::Value RCStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnection* self = RTSPConnOf(info);
    if (info.Length() != 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments");
    // Only a closed connection is refused, so stat also works while connecting.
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
    // The signed notify flags keep their bits in request->number, so -1 becomes 0xFFFFFFFF.
    PostRTSPRequest(env, self, info, info[1], "openNotify", uint32_t(info[0].As<Napi::Number>().Int32Value()),
                    "Failed to set notify cmd sent.");
    return info.This();
}

napi_value RCConnected(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        auto* self = Tagged<RTSPConnection>(info.This(), CLASS_RTSPCONNECTION);
        // Only state 3 counts as connected, and a receiver of another class answers false.
        return Napi::Boolean::New(env, self && self->m_state == 3);
    });
}

napi_value RCInstanceCount(napi_env env, napi_callback_info) {
    return Guard(env, [&]() -> napi_value {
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

// As for NetConnection, the id must fit m_id with its zero byte.
void RTSPConnection::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid client id");
    const std::string id = ReadString(info[0]);
    if (id.size() >= sizeof(m_id))
        throw Napi::TypeError::New(env, "Invalid client id");
    RTSPConnection* self = new (std::nothrow) RTSPConnection;
    if (!self)
        throw Napi::Error::New(env, "Failed to create new RTSPConnection object");
    std::memcpy(self->m_id, id.c_str(), id.size() + 1);
    self->_Wrap(info, CLASS_RTSPCONNECTION, &RTSPConnection::Finalize);
}

RTSPConnection::~RTSPConnection() = default;

// Deleting m_connectorRef lets the RTSP connector wrap be collected once no connection object
// holds it.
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

// The stub id comes in the record's p2. Success answers (null, publishId, streamName) with the
// values OnRequestDone saved. Failure returns to state 1 unless the connection is already closed,
// then answers E_CONNECT.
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
    // A reason of 0 gives "close" with no info object. Otherwise message, code and line describe
    // it.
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

// A successful connect request does not answer the callback: it saves publishId and streamName for
// the connect-done report. A refused connect answers at once. Every other request finds its stub
// through request->caller.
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
        // Only a connection still connecting goes back to ready. A closed one stays in state 0.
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
        // RTSP stat answers are converted with AMF0, NetConnection's with AMF3. The value is reset
        // once converted.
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
        // A connect still waiting is answered with E_CONNECT; every other request gets E_CLOSED.
        CallWith(env, stub, self, {NameError(env, std::strcmp(stub->m_name, "connect") == 0 ? E_CONNECT : E_CLOSED)});
    }
    _DropSelf();
}

// ---- RTMPConnectorWrap ----

namespace {

RTMPConnectorWrap* RTMPConnectorOf(const Napi::CallbackInfo& info) {
    auto* self = Tagged<RTMPConnectorWrap>(info.This(), CLASS_RTMPCONNECTOR);
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    return self;
}

// The user data is set in createConnection to the NetConnection object. A null conn gives null,
// and the dispatchers log and drop records without an object.
NetConnection* NetConnOfCore(RTMP::NetConnCore* conn) {
    return conn ? reinterpret_cast<NetConnection*>(conn->GetUserData()) : nullptr;
}

// Code 1 covers invalid options, a failed ApplyTo and a failed factory. catch (...) also catches
// JavaScript errors, so any throw becomes code 34 for the callback instead of an exception.
Napi::Value RTMPConnectorStart(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPConnectorWrap* self = RTMPConnectorOf(info);
    Napi::Function callback;
    if (!ConnectorWrap::StartChecks(info, self, &callback))
        return info.This();
    uint32_t code = 0;
    try {
        napi_value optionsValue = nullptr;
        napi_get_reference_value(env, self->m_options, &optionsValue);
        RTMPOptions* options = RTMPOptions::FromValue(Napi::Value(env, optionsValue));
        RTMP::RTMPConnector* front = nullptr;
        // The store is used only after ApplyTo(false) has answered 0.
        if (options && options->ApplyTo(false) == 0)
            front = Master::Instance().CreateConnector(&options->GetStore());
        if (front) {
            // The handler is set before the front is stored, so the front's reports come to this
            // wrap.
            front->SetHandler(self);
            self->m_front = front;
        } else {
            code = 1;
        }
    } catch (...) {
        code = 34;
    }
    self->StartDone(env, callback, info.This(), code);
    return info.This();
}

// Works only in state 1. The core connection is started last, after the object, the connector link
// and the user data exist, so its first report already finds its NetConnection.
Napi::Value RTMPConnectorCreateConnection(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPConnectorWrap* self = RTMPConnectorOf(info);
    if (self->m_state != 1) {
        EmitError(env, info.This().As<Napi::Object>(), "Connector not run.");
        return env.Undefined();
    }
    RTMP::RTMPConnector* front = self->Front();
    if (!front)
        throw Napi::Error::New(env, "You should call listen first");
    RTMP::NetConnOut* conn = front->CreateConnection();
    if (!conn) {
        EmitError(env, info.This().As<Napi::Object>(), "Failed to create connection.");
        return env.Undefined();
    }
    const std::string id = conn->GetId();
    Napi::Object object;
    NetConnection* native = nullptr;
    try {
        object = NewClassInstance(env, CLASS_NETCONNECTION, {Napi::String::New(env, id)});
        native = Tagged<NetConnection>(object, CLASS_NETCONNECTION);
        if (!native)
            throw Napi::Error::New(env, "Failed to create new NetConnection object");
    } catch (...) {
        // Nobody could ever close it from JavaScript.
        conn->PostStart();
        // The connection is started only so that it can be closed.
        front->Close(id.c_str(), 0);
        throw;
    }
    // The connection's m_connectorRef is strong, so the connector wrap outlives every connection
    // object made from it.
    self->AddConnection(native);
    native->m_connector = self;
    napi_create_reference(env, info.This(), 1, &native->m_connectorRef);
    object.Set(PropString(env, P_CLIENTID), Napi::String::New(env, id));
    // User data before handler before PostStart: a report that starts coming in can already name
    // the object.
    conn->SetUserData(reinterpret_cast<uintptr_t>(native));
    conn->SetHandler(self);
    conn->PostStart();
    return object;
}

Napi::Value CreateRTMPConnector(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The same options check as New, made before the class constructor runs.
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(env, "Invalid option arguments.");
    return NewClassInstance(env, CLASS_RTMPCONNECTOR, {info[0]});
}

}  // namespace

void RTMPConnectorWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_RTMPCONNECTOR, "RTMPConnector", &Construct<RTMPConnectorWrap>,
                {
                    PrototypeMethod("start", &Callback<&RTMPConnectorStart>),
                    PrototypeMethod("createConnection", &Callback<&RTMPConnectorCreateConnection>),
                    PrototypeMethod("enumConnections", &Callback<&ConnectorWrap::EnumConnections>),
                    PrototypeMethod("close", &Callback<&ConnectorWrap::Close>),
                });
    SetExportMethod(env, exports, "createRTMPConnector", &Callback<&CreateRTMPConnector>);
}

void RTMPConnectorWrap::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(env, "Invalid option arguments");
    RTMPConnectorWrap* wrap = new (std::nothrow) RTMPConnectorWrap;
    if (!wrap)
        throw Napi::Error::New(env, "Failed to create new RTMPConnector object");
    wrap->_Wrap(info, CLASS_RTMPCONNECTOR);
}

// Worker side: each report becomes one record for the JavaScript thread.

uint32_t RTMPConnectorWrap::OnConnectDone(uint32_t status, RTMP::NetConnCore* conn) {
    NetConnection* object = NetConnOfCore(conn);
    if (!object)
        return status;
    NW::NWEventRecord record(RV_CONNECTDONE << 16, reinterpret_cast<uintptr_t>(object), status, false, nullptr);
    if (PostExchangeEvent(record, this) != 0)
        return NW::NW_R_FAILURE;
    // JavaScript hears of the failure and decides itself whether to connect again.
    return status == 0 ? 0 : uint32_t(RTMP::NetConnOut::CONNECT_GIVE_UP);
}

// Both report handlers post nothing.
void RTMPConnectorWrap::OnRejected(const NW::NWSockAddr&, const NW::NWSockAddr&, uint32_t) {}

void RTMPConnectorWrap::OnStarted(RTMP::NetConnCore*) {}

// The command is owned from here on. p1 carries the command and p2 the object; a connection
// without an object has its command deleted at once.
void RTMPConnectorWrap::OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) {
    NetConnection* object = NetConnOfCore(conn);
    if (!object) {
        delete command;
        return;
    }
    NW::NWEventRecord record(RV_COMMAND << 16, reinterpret_cast<uintptr_t>(command),
                             reinterpret_cast<uintptr_t>(object), false, &FreeCommandP1);
    if (PostExchangeEvent(record, this) != 0)
        delete command;
}

// For a sent command the order is reversed: the object goes in p1 and the copy in p2, matching
// FreeCommandP2.
void RTMPConnectorWrap::OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) {
    NetConnection* object = NetConnOfCore(conn);
    if (!object) {
        delete copy;
        return;
    }
    NW::NWEventRecord record(RV_CMDSENT << 16, reinterpret_cast<uintptr_t>(object), reinterpret_cast<uintptr_t>(copy),
                             false, &FreeCommandP2);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

// Posted even without an object. The dispatcher then logs the drop and deletes the packet on the
// JavaScript thread.
void RTMPConnectorWrap::OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_PACKET << 16, reinterpret_cast<uintptr_t>(packet),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, &FreePacketP1);
    if (PostExchangeEvent(record, this) != 0)
        delete packet;
}

void RTMPConnectorWrap::OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_DATASENT << 16, reinterpret_cast<uintptr_t>(copy),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, &FreePacketP1);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

// The object goes in p1, value in p2, and reason, line and userCode in the payload. Nothing is
// owned, so there is no completion.
void RTMPConnectorWrap::OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode,
                                RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_CONNCLOSE << 16, reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), value, false,
                             nullptr);
    const uint32_t words[3] = {reason, line, userCode};
    std::memcpy(record.payload, words, sizeof words);
    PostExchangeEvent(record, this);
}

// The object is carried so the dispatcher can call RemoveConnection for it.
void RTMPConnectorWrap::OnShutdown(RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_SHUTDOWN << 16, reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

// The texts are copied now because the exception exists only during this call. Without memory for
// the copy, the error is not reported.
void RTMPConnectorWrap::OnError(const NW::NWException& error, RTMP::NetConnCore* conn) {
    char* block = CopyErrorTexts(error);
    if (!block)
        return;
    NW::NWEventRecord record(RV_ERROR << 16, reinterpret_cast<uintptr_t>(block),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), true, nullptr);
    PostExchangeEvent(record, this, block);
}

// p1 is the request, which NetConnection::OnRequestDone matches against the stub it took by id.
void RTMPConnectorWrap::OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_REQDONE << 16, reinterpret_cast<uintptr_t>(request),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, nullptr);
    PostExchangeEvent(record, this);
}

void RTMPConnectorWrap::OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_RAWDATA << 16, reinterpret_cast<uintptr_t>(copy),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, &FreeBufferP1);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

// The sent buffer is not used; only the notice is posted, with the object in p2.
void RTMPConnectorWrap::OnRawDataSent(NW::NWBuffer*, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_RAWSENT << 16, 0, reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, nullptr);
    PostExchangeEvent(record, this);
}

// Only the low byte of subType survives: subType 6 gives (15 << 16) + (6 << 8) = 984576, and 0x106
// would read back as 6 as well.
void RTMPConnectorWrap::OnPing(uint32_t subType, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record((RV_PING << 16) + ((subType & 0xFF) << 8),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

// Runs on the JavaScript thread and answers true for every record it is given, including unknown
// codes.
bool RTMPConnectorWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    static constexpr const char* kFile = "RTMPConnectorWrap";
    static constexpr const char* kFn = "node::RTMPConnectorWrap::OnExchangeEvent";
    if (_OnOwnEvent(record))
        return true;
    const uint32_t type = record.Type();
    try {
        switch (type) {
        case RV_CLOSE:
            CloseRoutine(env);
            break;
        case RV_REJECTED:
            // Handled the same way as unknown codes, through Invoke.
            NW::NWEventRecord::Invoke(record);
            break;
        case RV_STARTED:
            break;
        case RV_CONNECTDONE:
            if (auto* object = record.P1<NetConnection>())
                object->OnConnectDone(env, uint32_t(record.p2));
            break;
        case RV_COMMAND: {
            auto* command = record.P1<RTMP::MCommand>();
            auto* object = record.P2<NetConnection>();
            // Zeroed before dispatch, so FreeCommandP1 does not delete a command that OnCommand
            // now owns.
            record.p1 = 0;
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch command[%s]",
                               command ? command->GetName() : "");
                delete command;
                break;
            }
            object->OnCommand(env, command);
            break;
        }
        case RV_CMDSENT: {
            auto* object = record.P1<NetConnection>();
            auto* command = record.P2<RTMP::MCommand>();
            // Zeroed so FreeCommandP2 leaves the copy to OnCmdSent.
            record.p2 = 0;
            if (object)
                object->OnCmdSent(env, command);
            else
                delete command;
            break;
        }
        case RV_PACKET:
        case RV_DATASENT: {
            auto* packet = record.P1<RTMP::PPacket>();
            auto* object = record.P2<NetConnection>();
            // Zeroed so FreePacketP1 leaves the packet to DeliverData or DeliverDataSent, which
            // take it.
            record.p1 = 0;
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch packet[type:%lu]",
                               (unsigned long)(packet ? packet->header.typeId : 0));
                delete packet;
                break;
            }
            if (type == RV_PACKET)
                DeliverData(env, object->Self(env), packet);
            else
                DeliverDataSent(env, object->Self(env), packet);
            break;
        }
        case RV_CONNCLOSE:
            if (auto* object = record.P1<NetConnection>()) {
                uint32_t words[3];
                std::memcpy(words, record.payload, sizeof words);
                object->OnClose(env, uint32_t(record.p2), words[0], words[1], words[2]);
            }
            break;
        case RV_SHUTDOWN:
            if (auto* object = record.P1<NetConnection>())
                RemoveConnection(env, object);
            break;
        case RV_ERROR: {
            // The block holds the where text, a zero byte, then the message.
            const char* where = record.P1<const char>();
            auto* object = record.P2<NetConnection>();
            if (object && where)
                DeliverError(env, object->Self(env), where, where + std::strlen(where) + 1);
            break;
        }
        case RV_REQDONE: {
            auto* request = record.P1<RTMP::NetConnRequest>();
            auto* object = record.P2<NetConnection>();
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch execdone event.");
                break;
            }
            object->OnRequestDone(env, request);
            break;
        }
        case RV_RAWDATA: {
            auto* buffer = record.P1<NW::NWBuffer>();
            auto* object = record.P2<NetConnection>();
            // Zeroed so FreeBufferP1 leaves the buffer to DeliverRawData.
            record.p1 = 0;
            if (!object) {
                delete buffer;
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch recv rawdata event.");
                break;
            }
            DeliverRawData(env, object->Self(env), buffer);
            break;
        }
        case RV_RAWSENT:
            if (auto* object = record.P2<NetConnection>())
                DeliverRawDataSent(env, object->Self(env));
            else
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch sent rawdata event.");
            break;
        case RV_PING:
            // For pings the object is in p1 and the subType in the record code.
            if (auto* object = record.P1<NetConnection>())
                DeliverPing(env, object->Self(env), record.SubType());
            else
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch sent ping event.");
            break;
        default:
            NW::NWEventRecord::Invoke(record);
            break;
        }
    } catch (const Napi::Error&) {
        // Anything else is logged and the record still counts as handled.
        throw;  // the application's own exception: reported as uncaught
    } catch (const std::exception& error) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]: %s", (unsigned long)type, error.what());
    } catch (...) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]", (unsigned long)type);
    }
    return true;
}

// ---- RTSPConnectorWrap ----

namespace {

RTSPConnectorWrap* RTSPConnectorOf(const Napi::CallbackInfo& info) {
    auto* self = Tagged<RTSPConnectorWrap>(info.This(), CLASS_RTSPCONNECTOR);
    if (!self)
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    return self;
}

RTSPConnection* RTSPConnOfCore(RTMP::RTSPConn* conn) {
    return conn ? reinterpret_cast<RTSPConnection*>(conn->GetUserData()) : nullptr;
}

// A missing or non-numeric property reads as 0, so an absent numOfThreads stores 0.
uint32_t ReadUint32Property(Napi::Object object, const char* name) {
    Napi::Value value = object.Get(name);
    if (!value.IsNumber())
        return 0;
    return value.As<Napi::Number>().Uint32Value();
}

// The options are read once into a new NWOptions store. JavaScript errors are thrown on, unlike
// the RTMP start, and any other exception gives code 34. The store is kept in m_store only when a
// front was built.
Napi::Value RTSPConnectorStart(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnectorWrap* self = RTSPConnectorOf(info);
    Napi::Function callback;
    if (!ConnectorWrap::StartChecks(info, self, &callback))
        return info.This();
    uint32_t code = 0;
    try {
        napi_value optionsValue = nullptr;
        napi_get_reference_value(env, self->m_options, &optionsValue);
        Napi::Object options(env, optionsValue);
        // Read now: later changes of the object do not reach a running connector.
        const uint32_t acInterval = ReadUint32Property(options, "activeCheckInterval");
        const uint32_t activeTimeout = ReadUint32Property(options, "activeConnTimeout");
        const uint32_t deadTimeout = ReadUint32Property(options, "deadConnTimeout");
        const uint32_t threads = ReadUint32Property(options, "numOfThreads");
        const uint32_t publishId = ReadUint32Property(options, "publishId");
        std::unique_ptr<NW::NWOptions> store(new NW::NWOptions);
        // The cast keeps the bits: 3000000000 becomes -1294967296.
        store->SetInt("OPT_RTSPCONNMGR_ACINTERVAL", int32_t(acInterval));
        store->SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", int32_t(activeTimeout));
        store->SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", int32_t(deadTimeout));
        store->SetInt(RTMP::RTSPConnector::kOptWorkerCount, int32_t(threads));
        store->SetInt(RTMP::RTSPConnector::kOptPublishId, int32_t(publishId));
        RTMP::RTSPConnector* front = Master::Instance().CreateRTSPConnector(store.get());
        if (front) {
            front->SetHandler(self);
            char agent[64];
            NW::NWPString version;
            NW::NWOptions::Instance().GetString("CorvaneMediaServer", &version);
            // snprintf cuts the agent text at 63 characters plus its zero byte.
            std::snprintf(agent, sizeof agent, "QVXJS/%s", version.c_str());
            front->SetUserAgent(agent);
            // On any failure the unique_ptr frees the store when the block ends.
            self->m_store = std::move(store);
            self->m_front = front;
        } else {
            code = 1;
        }
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        code = 34;
    }
    self->StartDone(env, callback, info.This(), code);
    return info.This();
}

// Unlike the RTMP path, there is no PostStart. The RTSP connection gets the wrap as its owner,
// with the user data set first.
Napi::Value RTSPConnectorCreateConnection(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTSPConnectorWrap* self = RTSPConnectorOf(info);
    if (self->m_state != 1) {
        EmitError(env, info.This().As<Napi::Object>(), "Connector not run.");
        return env.Undefined();
    }
    RTMP::RTSPConnector* front = self->Front();
    if (!front)
        throw Napi::Error::New(env, "You should call listen first");
    uint32_t result = 0;
    RTMP::RTSPConn* conn = front->CreateConnection(&result);
    if (!conn) {
        EmitError(env, info.This().As<Napi::Object>(), "Failed to create connection.");
        return env.Undefined();
    }
    const std::string id = conn->GetId();
    Napi::Object object;
    RTSPConnection* native = nullptr;
    try {
        object = NewClassInstance(env, CLASS_RTSPCONNECTION, {Napi::String::New(env, id)});
        native = Tagged<RTSPConnection>(object, CLASS_RTSPCONNECTION);
        if (!native)
            throw Napi::Error::New(env, "Failed to create new RTSPConnection object");
    } catch (...) {
        // The connection is closed because no JavaScript object could ever close it.
        front->Close(id.c_str());
        throw;
    }
    self->AddConnection(native);
    native->m_connector = self;
    napi_create_reference(env, info.This(), 1, &native->m_connectorRef);
    object.Set(PropString(env, P_CLIENTID), Napi::String::New(env, id));
    conn->SetUserData(reinterpret_cast<uintptr_t>(native));
    conn->SetOwner(self);
    return object;
}

Napi::Value CreateRTSPConnector(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // Any object is accepted; its numeric properties are read only at start.
    if (info.Length() < 1 || !info[0].IsObject())
        throw Napi::TypeError::New(env, "Invalid option arguments.");
    return NewClassInstance(env, CLASS_RTSPCONNECTOR, {info[0]});
}

}  // namespace

// The front is stopped and deleted before the store it was built from is freed. The base
// destructor then finds m_front null.
RTSPConnectorWrap::~RTSPConnectorWrap() {
    if (m_front) {
        m_front->Stop();
        delete m_front;
        m_front = nullptr;
    }
    m_store.reset();
}

void RTSPConnectorWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_RTSPCONNECTOR, "RTSPConnector", &Construct<RTSPConnectorWrap>,
                {
                    PrototypeMethod("start", &Callback<&RTSPConnectorStart>),
                    PrototypeMethod("createConnection", &Callback<&RTSPConnectorCreateConnection>),
                    PrototypeMethod("enumConnections", &Callback<&ConnectorWrap::EnumConnections>),
                    PrototypeMethod("close", &Callback<&ConnectorWrap::Close>),
                });
    SetExportMethod(env, exports, "createRTSPConnector", &Callback<&CreateRTSPConnector>);
}

void RTSPConnectorWrap::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsObject())
        throw Napi::TypeError::New(env, "Invalid option arguments");
    RTSPConnectorWrap* wrap = new (std::nothrow) RTSPConnectorWrap;
    if (!wrap)
        throw Napi::Error::New(env, "Failed to create new RTSPConnector object");
    wrap->_Wrap(info, CLASS_RTSPCONNECTOR);
}

// The stub id travels in p2 and the success flag in payload[0].
void RTSPConnectorWrap::OnConnectDone(bool success, uintptr_t caller, RTMP::RTSPConn* conn) {
    NW::NWEventRecord record(SV_CONNECTDONE << 16, reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), caller, false,
                             nullptr);
    record.payload[0] = success ? 1 : 0;
    PostExchangeEvent(record, this);
}

void RTSPConnectorWrap::OnStarted(uint32_t) {}

void RTSPConnectorWrap::OnPacket(RTMP::PPacket* packet, RTMP::RTSPConn* conn) {
    NW::NWEventRecord record(SV_PACKET << 16, reinterpret_cast<uintptr_t>(packet),
                             reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), false, &FreePacketP1);
    if (PostExchangeEvent(record, this) != 0)
        delete packet;
}

// The text is copied because the pointer is valid only during the call. A null sdp gives a
// one-byte block, and failing to get memory drops the SDP.
void RTSPConnectorWrap::OnSDP(const char* sdp, RTMP::RTSPConn* conn) {
    const std::size_t length = sdp ? std::strlen(sdp) : 0;
    char* block = static_cast<char*>(AllocEventBuffer(length + 1));
    if (!block)
        return;
    if (length)
        std::memcpy(block, sdp, length);
    NW::NWEventRecord record(SV_SDP << 16, reinterpret_cast<uintptr_t>(block),
                             reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), true, nullptr);
    PostExchangeEvent(record, this, block);
}

// The object goes in p1, with reason and line in the first two payload words.
void RTSPConnectorWrap::OnClose(uint32_t reason, uint32_t line, RTMP::RTSPConn* conn) {
    NW::NWEventRecord record(SV_CONNCLOSE << 16, reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), 0, false, nullptr);
    const uint32_t words[2] = {reason, line};
    std::memcpy(record.payload, words, sizeof words);
    PostExchangeEvent(record, this);
}

void RTSPConnectorWrap::OnShutdown(RTMP::RTSPConn* conn) {
    NW::NWEventRecord record(SV_SHUTDOWN << 16, reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

// The same two-text block as the RTMP OnError, dispatched by SV_ERROR.
void RTSPConnectorWrap::OnError(const NW::NWException& error, RTMP::RTSPConn* conn) {
    char* block = CopyErrorTexts(error);
    if (!block)
        return;
    NW::NWEventRecord record(SV_ERROR << 16, reinterpret_cast<uintptr_t>(block),
                             reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), true, nullptr);
    PostExchangeEvent(record, this, block);
}

void RTSPConnectorWrap::OnRequestDone(RTMP::RTSPRequest* request, RTMP::RTSPConn* conn) {
    NW::NWEventRecord record(SV_REQDONE << 16, reinterpret_cast<uintptr_t>(request),
                             reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), false, &FreeRTSPRequestP1);
    if (PostExchangeEvent(record, this) != 0)
        delete request;
}

// Runs on the JavaScript thread and answers true for every record, with the same exception
// handling as the RTMP dispatcher.
bool RTSPConnectorWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    static constexpr const char* kFile = "RTSPConnectorWrap";
    static constexpr const char* kFn = "node::RTSPConnectorWrap::OnExchangeEvent";
    if (_OnOwnEvent(record))
        return true;
    const uint32_t type = record.Type();
    try {
        switch (type) {
        case SV_CLOSE:
            CloseRoutine(env);
            break;
        case SV_STARTED:
            break;
        case SV_CONNECTDONE:
            if (auto* object = record.P1<RTSPConnection>())
                object->OnConnectDone(env, record.payload[0] != 0, uint32_t(record.p2));
            break;
        case SV_PACKET: {
            auto* packet = record.P1<RTMP::PPacket>();
            auto* object = record.P2<RTSPConnection>();
            // Zeroed so FreePacketP1 leaves the packet to DeliverData.
            record.p1 = 0;
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch packet[type:%lu]",
                               (unsigned long)(packet ? packet->header.typeId : 0));
                delete packet;
                break;
            }
            DeliverData(env, object->Self(env), packet);
            break;
        }
        case SV_SDP: {
            const char* text = record.P1<const char>();
            auto* object = record.P2<RTSPConnection>();
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch sdp[%s]", text ? text : "");
                break;
            }
            object->OnSDP(env, text);
            break;
        }
        case SV_CONNCLOSE:
            if (auto* object = record.P1<RTSPConnection>()) {
                uint32_t words[2];
                std::memcpy(words, record.payload, sizeof words);
                object->OnClose(env, words[0], words[1]);
            }
            break;
        case SV_SHUTDOWN:
            if (auto* object = record.P1<RTSPConnection>())
                RemoveConnection(env, object);
            break;
        case SV_ERROR: {
            const char* where = record.P1<const char>();
            auto* object = record.P2<RTSPConnection>();
            if (object && where)
                DeliverError(env, object->Self(env), where, where + std::strlen(where) + 1);
            break;
        }
        case SV_REQDONE: {
            // The unique_ptr takes the request and p1 is zeroed, so the request is deleted here
            // after OnRequestDone on every path, and FreeRTSPRequestP1 finds nothing.
            std::unique_ptr<RTMP::RTSPRequest> request(record.P1<RTMP::RTSPRequest>());
            record.p1 = 0;
            auto* object = record.P2<RTSPConnection>();
            if (!object) {
                NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch execdone event.");
                break;
            }
            object->OnRequestDone(env, request.get());
            break;
        }
        default:
            NW::NWEventRecord::Invoke(record);
            break;
        }
    } catch (const Napi::Error&) {
        // Anything else is logged and the record still counts as handled.
        throw;
    } catch (const std::exception& error) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]: %s", (unsigned long)type, error.what());
    } catch (...) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]", (unsigned long)type);
    }
    return true;
}

}  // namespace node
