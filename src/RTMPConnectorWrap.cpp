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

// Records of the RTMP connector wrap (event type in the high half of the code).
enum : uint32_t {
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
};

NetConnection* NetConnOfCore(RTMP::NetConnCore* conn) {
    return conn ? reinterpret_cast<NetConnection*>(conn->GetUserData()) : nullptr;
}

Napi::Value CreateRTMPConnector(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(env, "Invalid option arguments.");
    return NewClassInstance(env, CLASS_RTMPCONNECTOR, {info[0]});
}

}  // namespace

void RTMPConnectorWrap::Init(Napi::Env env, Napi::Object exports) {
    DefineConnectorClass(env, exports, CLASS_RTMPCONNECTOR, "RTMPConnector", &Construct<RTMPConnectorWrap>);
    SetExportMethod(env, exports, "createRTMPConnector", &Callback<&CreateRTMPConnector>);
}

void RTMPConnectorWrap::New(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(info.Env(), "Invalid option arguments");
    NewConnector<RTMPConnectorWrap>(info, CLASS_RTMPCONNECTOR, "Failed to create new RTMPConnector object");
}

uint32_t RTMPConnectorWrap::_StartFront(Napi::Env, const Napi::Value& value) {
    RTMPOptions* options = RTMPOptions::FromValue(value);
    // The object's own store when it is of the connector kind, so later settings reach the front.
    NW::NWOptions* store = options ? &options->GetStore() : nullptr;
    if (options && options->IsServer()) {
        m_store.reset(new NW::NWOptions);
        store = options->FillStore(*m_store, false) == 0 ? m_store.get() : nullptr;
    }
    RTMP::RTMPConnector* front = store ? Master::Instance().CreateConnector(store) : nullptr;
    if (!front)
        return 1;
    front->SetHandler(this);
    m_front = front;
    return 0;
}

Napi::Value RTMPConnectorWrap::_CreateConnection(Napi::Env env, const Napi::Object& self) {
    RTMP::RTMPConnector* front = Front();
    RTMP::NetConnOut* conn = front->CreateConnection();
    if (!conn) {
        EmitError(env, self, "Failed to create connection.");
        return env.Undefined();
    }
    const std::string id = conn->GetId();
    Napi::Object object;
    NetConnection* native = nullptr;
    try {
        native = static_cast<NetConnection*>(
            _NewConnObject(env, CLASS_NETCONNECTION, id, "Failed to create new NetConnection object", &object));
    } catch (...) {
        // Nobody could ever close it from JavaScript.
        conn->PostStart();
        front->Close(id.c_str(), 0);
        throw;
    }
    _TakeOn(env, self, native, object, id);
    conn->SetUserData(reinterpret_cast<uintptr_t>(native));
    conn->SetHandler(this);
    conn->PostStart();
    return object;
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

void RTMPConnectorWrap::OnRejected(const NW::NWSockAddr&, const NW::NWSockAddr&, uint32_t) {}

void RTMPConnectorWrap::OnStarted(RTMP::NetConnCore*) {}

void RTMPConnectorWrap::OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) {
    NetConnection* object = NetConnOfCore(conn);
    if (!object) {
        delete command;
        return;
    }
    NW::NWEventRecord record(RV_COMMAND << 16, reinterpret_cast<uintptr_t>(command),
                             reinterpret_cast<uintptr_t>(object), false, &FreeP1<RTMP::MCommand>);
    if (PostExchangeEvent(record, this) != 0)
        delete command;
}

void RTMPConnectorWrap::OnCommandSent(RTMP::MCommand* copy, RTMP::NetConnCore* conn) {
    NetConnection* object = NetConnOfCore(conn);
    if (!object) {
        delete copy;
        return;
    }
    NW::NWEventRecord record(RV_CMDSENT << 16, reinterpret_cast<uintptr_t>(object), reinterpret_cast<uintptr_t>(copy),
                             false, &FreeP2<RTMP::MCommand>);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

void RTMPConnectorWrap::OnPacket(RTMP::PPacket* packet, RTMP::NetConnCore* conn) {
    _PostPacket(RV_PACKET, packet, NetConnOfCore(conn));
}

void RTMPConnectorWrap::OnDataSent(RTMP::PPacket* copy, RTMP::NetConnCore* conn) {
    _PostPacket(RV_DATASENT, copy, NetConnOfCore(conn));
}

void RTMPConnectorWrap::OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode,
                                RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_CONNCLOSE << 16, reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), value, false,
                             nullptr);
    const uint32_t words[3] = {reason, line, userCode};
    std::memcpy(record.payload, words, sizeof words);
    PostExchangeEvent(record, this);
}

void RTMPConnectorWrap::OnShutdown(RTMP::NetConnCore* conn) {
    _PostShutdown(RV_SHUTDOWN, NetConnOfCore(conn));
}

void RTMPConnectorWrap::OnError(const NW::NWException& error, RTMP::NetConnCore* conn) {
    _PostError(RV_ERROR, error, NetConnOfCore(conn));
}

void RTMPConnectorWrap::OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_REQDONE << 16, reinterpret_cast<uintptr_t>(request),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, nullptr);
    PostExchangeEvent(record, this);
}

void RTMPConnectorWrap::OnRawData(NW::NWBuffer* copy, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_RAWDATA << 16, reinterpret_cast<uintptr_t>(copy),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, &FreeP1<NW::NWBuffer>);
    if (PostExchangeEvent(record, this) != 0)
        delete copy;
}

void RTMPConnectorWrap::OnRawDataSent(NW::NWBuffer*, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record(RV_RAWSENT << 16, 0, reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), false, nullptr);
    PostExchangeEvent(record, this);
}

void RTMPConnectorWrap::OnPing(uint32_t subType, RTMP::NetConnCore* conn) {
    NW::NWEventRecord record((RV_PING << 16) + ((subType & 0xFF) << 8),
                             reinterpret_cast<uintptr_t>(NetConnOfCore(conn)), 0, false, nullptr);
    PostExchangeEvent(record, this);
}

bool RTMPConnectorWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    static constexpr const char* kFile = "RTMPConnectorWrap";
    static constexpr const char* kFn = "node::RTMPConnectorWrap::OnExchangeEvent";
    if (_OnRelease(record))
        return true;
    const uint32_t type = record.Type();
    try {
        switch (type) {
        case RV_CLOSE:
            CloseRoutine(env);
            break;
        case RV_REJECTED:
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
            record.p2 = 0;
            if (object)
                object->OnCmdSent(env, command);
            else
                delete command;
            break;
        }
        case RV_PACKET:
        case RV_DATASENT:
            _OnPacketEvent(env, record, type == RV_DATASENT, kFile, kFn);
            break;
        case RV_CONNCLOSE:
            if (auto* object = record.P1<NetConnection>()) {
                uint32_t words[3];
                std::memcpy(words, record.payload, sizeof words);
                object->OnClose(env, uint32_t(record.p2), words[0], words[1], words[2]);
            }
            break;
        case RV_SHUTDOWN:
            _OnShutdownEvent(env, record);
            break;
        case RV_ERROR:
            _OnErrorEvent(env, record);
            break;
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
        throw;  // the application's own exception: reported as uncaught
    } catch (const std::exception& error) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]: %s", (unsigned long)type, error.what());
    } catch (...) {
        NW::NWLogError(kFile, __LINE__, kFn, "Failed to dispatch event[%lu]", (unsigned long)type);
    }
    return true;
}

}  // namespace node
