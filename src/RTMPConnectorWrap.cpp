/*
 * Bridges an outgoing RTMP connector core to JavaScript. _StartFront builds the core connector
 * from an RTMPOptions object and makes this wrap its handler. _CreateConnection pairs each new
 * core connection with a NetConnection object, kept as the connection's user data, and starts the
 * connection only after that link is made. Worker-thread callbacks turn each report into an event
 * record with an RV_ type in its high 16 bits and post it; on the JavaScript thread,
 * OnExchangeEvent routes each record by that type to a delivery method that hands it to the
 * NetConnection.
 */
#include "src/RTMPConnectorWrap.h"

#include <cstring>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "conn/NetConnOut.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/Master.h"
#include "src/NetConnection.h"
#include "src/RTMPOptions.h"

namespace node {

namespace {

// kFile and kDispatch label every log line and dispatch made from this file, so a failed delivery
// names where it came from.
constexpr const char* kFile = "RTMPConnectorWrap";
constexpr const char* kDispatch = "node::RTMPConnectorWrap::OnExchangeEvent";

// Records of the RTMP connector wrap (event type in the high half of the code).
enum : uint32_t {
    // These numbers are shifted left by 16 when a record is made, so each must fit in 16 bits;
    // they must also match the cases in OnExchangeEvent and the types handed to NetConnReports.
    RV_CLOSE = 1,
    RV_REJECTED = 2,
    RV_STARTED = 3,
    RV_CONNECTDONE = 4,
    RV_COMMAND = 5,
    RV_CMDSENT = 6,
    RV_PACKET = 7,
    RV_DATASENT = 8,
    RV_CONNCLOSE = 9,
    RV_SHUTDOWN = 10,
    RV_ERROR = 11,
    RV_REQDONE = 12,
    RV_RAWDATA = 13,
    RV_RAWSENT = 14,
    RV_PING = 15,
    RV_BUFFER = 16,
};

// The user data is the NetConnection pointer stored by _CreateConnection; a null core connection
// gives null, which each report treats as having no JavaScript object.
NetConnection* NetConnOfCore(RTMP::NetConnCore* conn) {
    return conn ? reinterpret_cast<NetConnection*>(conn->GetUserData()) : nullptr;
}

// Its options are an RTMPOptions object.
const ConnectorWrap::Class kClass{CLASS_RTMPCONNECTOR, "RTMPConnector", "createRTMPConnector",
                                  "Failed to create new RTMPConnector object",
                                  [](const Napi::Value& options) { return RTMPOptions::FromValue(options) != nullptr; }};

// The record type of each report (event type in the high half of the code).
constexpr NetConnReports::Types kReportTypes{RV_CMDSENT, RV_PACKET,  RV_DATASENT, RV_CONNCLOSE, RV_REQDONE,
                                             RV_RAWDATA, RV_RAWSENT,  RV_PING,     RV_BUFFER};

}  // namespace

// NetConnReports posts the reports it handles under the record types in kReportTypes, so they come
// back to OnExchangeEvent under the same RV_ numbers this file switches on.
RTMPConnectorWrap::RTMPConnectorWrap() : NetConnReports(this, kReportTypes) {}

void RTMPConnectorWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineConnectorClass(env, exports, kClass, &Construct<RTMPConnectorWrap>);
}

void RTMPConnectorWrap::New(const Napi::CallbackInfo& info) {
    NewConnector<RTMPConnectorWrap>(info, kClass);
}

// Nothing is read here: _StartFront takes the RTMPOptions object itself, so the read options it
// receives are always null.
std::unique_ptr<NW::NWOptions> RTMPConnectorWrap::_ReadOptions(Napi::Env, const Napi::Value&) {
    // An RTMPOptions object: its values are native, read when the front is made.
    return nullptr;
}

// Returns 0 with m_front set, NW_R_NOTFOUND when _NamesNoPool refuses the publish id, or 1 when
// there is no RTMPOptions object, its store cannot be filled, or the core makes no connector.
uint32_t RTMPConnectorWrap::_StartFront(const Napi::Value& value, std::unique_ptr<NW::NWOptions>) {
    RTMPOptions* options = RTMPOptions::FromValue(value);
    if (options && _NamesNoPool(options->GetPublishId()))
        return NW::NW_R_NOTFOUND;
    // The object's own store when it is of the connector kind, so later settings reach the front.
    NW::NWOptions* store = options ? &options->GetStore() : nullptr;
    // A server-kind object's own store holds server keys, so a separate store in m_store is filled
    // with the connector keys from the same fields; if that fill fails, store becomes null and the
    // start returns 1.
    if (options && options->IsServer()) {
        m_store.reset(new NW::NWOptions);
        store = options->FillStore(*m_store, false) == 0 ? m_store.get() : nullptr;
    }
    RTMP::RTMPConnector* front = store ? Master::Instance().CreateConnector(store) : nullptr;
    if (!front)
        return 1;
    // The handler is set before m_front is published, so every report of the new front reaches
    // this wrap.
    front->SetHandler(this);
    m_front = front;
    return 0;
}

Napi::Value RTMPConnectorWrap::_CreateConnection(Napi::Env env, const Napi::Object& self) {
    // Front() is used without a check: a connection can only be created once _StartFront has
    // succeeded.
    RTMP::RTMPConnector* front = Front();
    RTMP::NetConnOut* conn = front->CreateConnection();
    if (!conn) {
        EmitError(env, self, "Failed to create connection.");
        return env.Undefined();
    }
    const std::string id = conn->GetId();
    Napi::Object object;
    NetConnection* native = nullptr;
    // If the JavaScript object cannot be made, the core connection is started only so that it can
    // be closed by its id at once, and the error is then rethrown to the caller.
    try {
        native = _NewConnObject<NetConnection>(env, CLASS_NETCONNECTION, id, "Failed to create new NetConnection object",
                                               &object);
    } catch (...) {
        // Nobody could ever close it from JavaScript.
        conn->PostStart();
        front->Close(id.c_str(), 0);
        throw;
    }
    // The order matters: the object is taken on, then linked as user data, then the handler is
    // set, and only then is the connection started, so its first report already finds its
    // NetConnection.
    _TakeOn(env, self, native, object, id);
    conn->SetUserData(reinterpret_cast<uintptr_t>(native));
    conn->SetHandler(this);
    conn->PostStart();
    return object;
}

// Worker side: each report becomes one record for the JavaScript thread.

uint32_t RTMPConnectorWrap::OnConnectDone(uint32_t status, RTMP::NetConnCore* conn) {
    // A connection without a JavaScript object is not reported; the core gets its own status back.
    NetConnection* object = NetConnOfCore(conn);
    if (!object)
        return status;
    // p1 carries the object and p2 the status, which _OnConnectDoneEvent reads back in the same
    // places.
    NW::NWEventRecord record(RV_CONNECTDONE << 16, reinterpret_cast<uintptr_t>(object), status, false, nullptr);
    // When the record cannot be posted, the core is told of a failure instead of the status.
    if (PostExchangeEvent(record, this) != 0)
        return NW::NW_R_FAILURE;
    // JavaScript hears of the failure and decides itself whether to connect again.
    return status == 0 ? 0 : uint32_t(RTMP::NetConnOut::CONNECT_GIVE_UP);
}

void RTMPConnectorWrap::OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) {
    // With no object to take the command, it is deleted here.
    NetConnection* object = NetConnOfCore(conn);
    if (!object) {
        delete command;
        return;
    }
    // The other server's commands are bounded as a server bounds its clients'.
    uint64_t cost = 0;
    if (!AdmitCommand(this, conn, command, &cost))
        return;
    // The command goes in p1 and the object in p2; FreeCountedCommand is the record's release
    // routine, and PostCounted counts the post against the connection's backlog and the cost
    // AdmitCommand worked out.
    NW::NWEventRecord record(RV_COMMAND << 16, reinterpret_cast<uintptr_t>(command),
                             reinterpret_cast<uintptr_t>(object), false, &FreeCountedCommand);
    PostCounted(record, this, conn->GetBacklog(), cost);
}

void RTMPConnectorWrap::OnShutdown(RTMP::NetConnCore* conn) {
    // Shutdown and error reports share posting helpers; only the record type is specific to this
    // wrap.
    _PostShutdown(RV_SHUTDOWN, NetConnOfCore(conn));
}

void RTMPConnectorWrap::OnError(const NW::NWException& error, RTMP::NetConnCore* conn) {
    _PostError(RV_ERROR, error, NetConnOfCore(conn));
}

// JavaScript side: each record goes to its kind's delivery.

bool RTMPConnectorWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    // Records that _OnRelease handles are finished there and are not dispatched by type.
    if (_OnRelease(record))
        return true;
    const uint32_t type = record.Type();
    DispatchLogged(kFile, kDispatch, type, [&] {
        switch (type) {
        case RV_CLOSE:
            CloseRoutine(env);
            break;
        // A start needs no delivery on this side.
        case RV_STARTED:
            break;
        case RV_CONNECTDONE:
            _OnConnectDoneEvent(env, record);
            break;
        case RV_COMMAND:
            _OnCommandEvent(env, record);
            break;
        case RV_CMDSENT:
            _OnCmdSentEvent(env, record);
            break;
        case RV_PACKET:
        // Received packets and sent-data reports share one delivery; the flag tells them apart.
        case RV_DATASENT:
            _OnPacketEvent(env, record, type == RV_DATASENT, kFile, kDispatch);
            break;
        case RV_BUFFER:
            _OnBufferEvent(env, record);
            break;
        case RV_CONNCLOSE:
            _OnCloseEvent(env, record);
            break;
        case RV_SHUTDOWN:
            _OnShutdownEvent(env, record);
            break;
        case RV_ERROR:
            _OnErrorEvent(env, record);
            break;
        case RV_REQDONE:
            _OnRequestDoneEvent(env, record);
            break;
        case RV_RAWDATA:
            _OnRawDataEvent(env, record);
            break;
        case RV_RAWSENT:
            _OnRawSentEvent(env, record);
            break;
        case RV_PING:
            _OnPingEvent(env, record);
            break;
        // Rejections and any unknown type are handled by the record's own routine.
        case RV_REJECTED:
        default:
            NW::NWEventRecord::Invoke(record);
            break;
        }
    });
    // Every record counts as handled, whatever its type.
    return true;
}

void RTMPConnectorWrap::_OnConnectDoneEvent(Napi::Env env, NW::NWEventRecord& record) {
    // p2 holds the status that OnConnectDone posted.
    if (auto* object = record.P1<NetConnection>())
        object->OnConnectDone(env, uint32_t(record.p2));
}

void RTMPConnectorWrap::_OnCommandEvent(Napi::Env env, NW::NWEventRecord& record) {
    auto* command = record.P1<RTMP::MCommand>();
    auto* object = record.P2<NetConnection>();
    // Clearing p1 means the record no longer refers to the command, which from here on is passed
    // on or deleted by this method.
    record.p1 = 0;
    bool trim = false;
    // The command's count is released first, even when it is then dropped, so the bound on queued
    // commands stays exact.
    const bool closing = ReleaseCommandCount(record, &trim);
    if (trim)
        GiveBackAfterCommands();
    if (closing) {
        delete command;  // closing past a bound
        return;
    }
    if (!object) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch command[%s]", command ? command->GetName() : "");
        delete command;
        return;
    }
    object->OnCommand(env, command);
}

// The object is in p1 and the sent command in p2; p2 is cleared because the command is then handed
// to the object or deleted here.
void RTMPConnectorWrap::_OnCmdSentEvent(Napi::Env env, NW::NWEventRecord& record) {
    auto* object = record.P1<NetConnection>();
    auto* command = record.P2<RTMP::MCommand>();
    record.p2 = 0;
    if (object)
        object->OnCmdSent(env, command);
    else
        delete command;
}

void RTMPConnectorWrap::_OnBufferEvent(Napi::Env env, NW::NWEventRecord& record) {
    // SubType and p2 carry the buffer report's kind and value as posted.
    if (auto* object = record.P1<NetConnection>())
        DeliverBufferEvent(env, object->Self(env), record.SubType(), uint32_t(record.p2));
}

void RTMPConnectorWrap::_OnCloseEvent(Napi::Env env, NW::NWEventRecord& record) {
    if (auto* object = record.P1<NetConnection>()) {
        // ReadCloseReport unpacks the close value, reason, line, user code and text from the
        // record.
        const CloseReport close = ReadCloseReport(record);
        object->OnClose(env, close.value, close.reason, close.line, close.userCode, close.why);
    }
}

void RTMPConnectorWrap::_OnRequestDoneEvent(Napi::Env env, NW::NWEventRecord& record) {
    // Without an object, the failure is only logged; the request is not freed here.
    auto* request = record.P1<RTMP::NetConnRequest>();
    auto* object = record.P2<NetConnection>();
    if (!object) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch execdone event.");
        return;
    }
    object->OnRequestDone(env, request);
}

void RTMPConnectorWrap::_OnRawDataEvent(Napi::Env env, NW::NWEventRecord& record) {
    // The buffer is taken out of the record; with no object to receive it, it is deleted here.
    auto* buffer = record.P1<NW::NWBuffer>();
    auto* object = record.P2<NetConnection>();
    record.p1 = 0;
    if (!object) {
        delete buffer;
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch recv rawdata event.");
        return;
    }
    DeliverRawData(env, object->Self(env), buffer);
}

void RTMPConnectorWrap::_OnRawSentEvent(Napi::Env env, NW::NWEventRecord& record) {
    // Unlike most reports, the sent-raw-data record carries its object in p2.
    if (auto* object = record.P2<NetConnection>())
        DeliverRawDataSent(env, object->Self(env));
    else
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch sent rawdata event.");
}

void RTMPConnectorWrap::_OnPingEvent(Napi::Env env, NW::NWEventRecord& record) {
    // SubType carries the ping's kind to DeliverPing.
    if (auto* object = record.P1<NetConnection>())
        DeliverPing(env, object->Self(env), record.SubType());
    else
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch sent ping event.");
}

}  // namespace node
