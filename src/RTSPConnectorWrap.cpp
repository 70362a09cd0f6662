/*
 * Carries an RTSP connector's reports from its worker threads to JavaScript. Each handler callback
 * packs its arguments into an NWEventRecord, with an SV_ code in the high 16 bits, and posts it
 * through the exchange. OnExchangeEvent later unpacks the record on the JavaScript thread and
 * calls the matching RTSPConnection method. _ReadOptions copies the options once into an NWOptions
 * store; _StartFront checks the publish id, creates the connector and keeps the store in m_store.
 * _CreateConnection ties each new core connection to an RTSPConnection through the connection's
 * user data, which every report reads back with RTSPConnOfCore.
 */
#include "src/RTSPConnectorWrap.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "conn/RTSPConn.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/Master.h"
#include "src/RTMPOptions.h"
#include "src/RTSPConnection.h"

namespace node {

namespace {

// Records of the RTSP connector wrap.
enum : uint32_t {
    // Each value is shifted into the high 16 bits of a record's code, and OnExchangeEvent switches
    // on record.Type(). SV_BUFFER also carries a subtype in bits 8 to 15. SV_CLOSE and SV_STARTED
    // are dispatched there but are not posted by the handlers in this file.
    SV_CLOSE = 0,
    SV_STARTED = 1,
    SV_CONNECTDONE = 2,
    SV_PACKET = 3,
    SV_SDP = 4,
    SV_CONNCLOSE = 5,
    SV_SHUTDOWN = 6,
    SV_ERROR = 7,
    SV_REQDONE = 8,
    SV_BUFFER = 9,
};

// The user data holds the RTSPConnection pointer stored by _CreateConnection. A null conn gives
// null, and the dispatch cases skip or log records whose connection object is null.
RTSPConnection* RTSPConnOfCore(RTMP::RTSPConn* conn) {
    return conn ? reinterpret_cast<RTSPConnection*>(conn->GetUserData()) : nullptr;
}

// Its options are any object: it reads what it needs at start.
const ConnectorWrap::Class kClass{CLASS_RTSPCONNECTOR, "RTSPConnector", "createRTSPConnector",
                                  "Failed to create new RTSPConnector object",
                                  [](const Napi::Value& options) { return options.IsObject(); }};

}  // namespace

void RTSPConnectorWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineConnectorClass(env, exports, kClass, &Construct<RTSPConnectorWrap>);
}

void RTSPConnectorWrap::New(const Napi::CallbackInfo& info) {
    NewConnector<RTSPConnectorWrap>(info, kClass);
}

std::unique_ptr<NW::NWOptions> RTSPConnectorWrap::_ReadOptions(Napi::Env, const Napi::Value& value) {
    Napi::Object options = value.As<Napi::Object>();
    // Read once: later changes of the object do not reach a running connector. Each has the range of the
    // RTMPOptions key of its name; a missing one is 0, the connector's own choice.
    const int64_t acInterval = RTMPOptions::ReadRanged(options, RTMPOptions::K_ACTIVECHECKINTERVAL);
    const int64_t activeTimeout = RTMPOptions::ReadRanged(options, RTMPOptions::K_ACTIVECONNTIMEOUT);
    const int64_t deadTimeout = RTMPOptions::ReadRanged(options, RTMPOptions::K_DEADCONNTIMEOUT);
    const int64_t threads = RTMPOptions::ReadRanged(options, RTMPOptions::K_NUMOFTHREADS);
    const int64_t publishId = RTMPOptions::ReadRanged(options, RTMPOptions::K_PUBLISHID);
    // Each value is narrowed to int32_t. The three timeouts and intervals go under string keys,
    // while the worker count and publish id use the connector's own key constants.
    std::unique_ptr<NW::NWOptions> store(new NW::NWOptions);
    store->SetInt("OPT_RTSPCONNMGR_ACINTERVAL", int32_t(acInterval));
    store->SetInt("OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT", int32_t(activeTimeout));
    store->SetInt("OPT_RTSPCONNMGR_DEADCONNTIMEOUT", int32_t(deadTimeout));
    store->SetInt(RTMP::RTSPConnector::kOptWorkerCount, int32_t(threads));
    store->SetInt(RTMP::RTSPConnector::kOptPublishId, int32_t(publishId));
    return store;
}

// A missing store fails with the plain code 1 rather than an NW result code.
uint32_t RTSPConnectorWrap::_StartFront(const Napi::Value&, std::unique_ptr<NW::NWOptions> store) {
    if (!store)
        return 1;
    // Checked here, not while reading: a getter may have destroyed the pool since.
    int64_t publishId = 0;
    store->GetInt(RTMP::RTSPConnector::kOptPublishId, &publishId);
    // A publish id that names no pool refuses the start with NW_R_NOTFOUND before any connector
    // exists, so nothing has to be undone.
    if (_NamesNoPool(publishId))
        return NW::NW_R_NOTFOUND;
    RTMP::RTSPConnector* front = Master::Instance().CreateRTSPConnector(store.get());
    if (!front)
        return 1;
    // The handler is set first, so reports from the new connector reach this wrap.
    front->SetHandler(this);
    char agent[64];
    NW::NWPString version;
    NW::NWOptions::Instance().GetString("CorvaneMediaServer", &version);
    // snprintf truncates a long version string to fit the 64-byte agent buffer and always
    // terminates it.
    std::snprintf(agent, sizeof agent, "QVXJS/%s", version.c_str());
    front->SetUserAgent(agent);
    // The store moves into m_store only on success. On every earlier return the unique_ptr frees
    // it.
    m_store = std::move(store);
    m_front = front;
    return 0;
}

Napi::Value RTSPConnectorWrap::_CreateConnection(Napi::Env env, const Napi::Object& self) {
    RTMP::RTSPConnector* front = Front();
    uint32_t result = 0;
    RTMP::RTSPConn* conn = front->CreateConnection(&result);
    if (!conn) {
        EmitError(env, self, "Failed to create connection.");
        return env.Undefined();
    }
    const std::string id = conn->GetId();
    Napi::Object object;
    RTSPConnection* native = nullptr;
    // If creating the JavaScript object throws, the core connection just made is closed by its id
    // before the exception goes on, so it is not left without an owner.
    try {
        native = _NewConnObject<RTSPConnection>(env, CLASS_RTSPCONNECTION, id,
                                                "Failed to create new RTSPConnection object", &object);
    } catch (...) {
        front->Close(id.c_str());
        throw;
    }
    _TakeOn(env, self, native, object, id);
    // Reports from this connection carry the RTSPConnection pointer only after this line stores it
    // as user data.
    conn->SetUserData(reinterpret_cast<uintptr_t>(native));
    conn->SetOwner(this);
    return object;
}

void RTSPConnectorWrap::OnConnectDone(bool success, uintptr_t caller, RTMP::RTSPConn* conn, uint32_t result) {
    // The connection object goes in p1 and the connect's caller (its stub id) in p2. payload[0]
    // holds the success flag, and payload bytes 4 to 7 hold the result, copied with memcpy.
    // SV_CONNECTDONE reads them back the same way.
    NW::NWEventRecord record(SV_CONNECTDONE << 16, reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), caller, false,
                             nullptr);
    record.payload[0] = success ? 1 : 0;
    std::memcpy(record.payload + 4, &result, sizeof(result));
    PostExchangeEvent(record, this);
}

void RTSPConnectorWrap::OnStarted(uint32_t) {}

void RTSPConnectorWrap::OnPacket(RTMP::PPacket* packet, RTMP::RTSPConn* conn) {
    // The stream id is read before the packet is handed to PostMedia, so the packet is not touched
    // afterwards.
    const uint32_t streamId = packet->header.streamId;
    RTSPConnection* object = RTSPConnOfCore(conn);
    if (!PostMedia(this, SV_PACKET, packet, object, conn->GetBacklog(), conn->GetId()))
        return;
    // When PostMedia returns true, a buffer event follows for the same stream, with
    // kBufferDroppedForJS as its subtype in bits 8 to 15.
    NW::NWEventRecord record((SV_BUFFER << 16) + (kBufferDroppedForJS << 8), reinterpret_cast<uintptr_t>(object),
                             streamId, false, nullptr);
    PostExchangeEvent(record, this);
}

void RTSPConnectorWrap::OnSDP(const char* sdp, RTMP::RTSPConn* conn) {
    const std::size_t length = sdp ? std::strlen(sdp) : 0;
    // The SDP text is copied into an exchange buffer of length + 1 bytes, so the record does not
    // depend on the caller's string. A null sdp copies no bytes.
    char* block = static_cast<char*>(AllocEventBuffer(this, length + 1));
    if (!block)
        return;
    if (length)
        std::memcpy(block, sdp, length);
    // Unlike the connect report, this record puts the text block in p1 and the connection in p2;
    // SV_SDP reads them in that order.
    NW::NWEventRecord record(SV_SDP << 16, reinterpret_cast<uintptr_t>(block),
                             reinterpret_cast<uintptr_t>(RTSPConnOfCore(conn)), true, nullptr);
    PostExchangeEvent(record, this, block);
}

void RTSPConnectorWrap::OnClose(uint32_t reason, uint32_t line, RTMP::RTSPConn* conn) {
    CloseReport close;
    close.reason = reason;
    close.line = line;
    PostCloseReport(this, SV_CONNCLOSE, RTSPConnOfCore(conn), close);
}

void RTSPConnectorWrap::OnShutdown(RTMP::RTSPConn* conn) {
    _PostShutdown(SV_SHUTDOWN, RTSPConnOfCore(conn));
}

void RTSPConnectorWrap::OnError(const NW::NWException& error, RTMP::RTSPConn* conn) {
    _PostError(SV_ERROR, error, RTSPConnOfCore(conn));
}

void RTSPConnectorWrap::OnRequestDone(RTMP::RTSPRequest* request, RTMP::RTSPConn* conn) {
    PostOwned(this, SV_REQDONE, request, RTSPConnOfCore(conn));
}

bool RTSPConnectorWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    static constexpr const char* kFile = "RTSPConnectorWrap";
    static constexpr const char* kFn = "node::RTSPConnectorWrap::OnExchangeEvent";
    // Records that _OnRelease handles end here and are not dispatched again.
    if (_OnRelease(record))
        return true;
    const uint32_t type = record.Type();
    DispatchLogged(kFile, kFn, type, [&] {
        switch (type) {
        case SV_CLOSE:
            CloseRoutine(env);
            break;
        case SV_STARTED:
            break;
        case SV_CONNECTDONE:
            // A null object means the connection is gone, so the outcome has no one to reach.
            if (auto* object = record.P1<RTSPConnection>()) {
                uint32_t result = 0;
                std::memcpy(&result, record.payload + 4, sizeof(result));
                object->OnConnectDone(env, record.payload[0] != 0, uint32_t(record.p2), result);
            }
            break;
        case SV_PACKET:
            _OnPacketEvent(env, record, false, kFile, kFn);
            break;
        case SV_BUFFER:
            if (auto* object = record.P1<RTSPConnection>())
                DeliverBufferEvent(env, object->Self(env), record.SubType(), uint32_t(record.p2));
            break;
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
                const CloseReport close = ReadCloseReport(record);
                object->OnClose(env, close.reason, close.line);
            }
            break;
        case SV_SHUTDOWN:
            _OnShutdownEvent(env, record);
            break;
        case SV_ERROR: {
            // Told with the outcome it explains; an "error" besides would tell the failure twice.
            const char* where = record.P1<const char>();
            // The block is read as the location string, then after its terminator the message;
            // only the message goes to OnSourceError, which keeps it for the outcome.
            if (auto* object = record.P2<RTSPConnection>(); object && where)
                object->OnSourceError(where + std::strlen(where) + 1);
            break;
        }
        case SV_REQDONE: {
            // The unique_ptr takes the request and p1 is zeroed, so the record no longer refers to
            // it. The request is freed on every path, including the break when the connection is
            // missing.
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
            // Record types not listed here are handed to NWEventRecord::Invoke.
            NW::NWEventRecord::Invoke(record);
            break;
        }
    });
    return true;
}

}  // namespace node
