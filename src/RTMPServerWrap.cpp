/*
 * Exposes an RTMP server to JavaScript as the RTMPServer class, with start, accept, register,
 * close, getClientById and stat methods, a port accessor, and a createRTMPServer export.
 * Connection handlers on the worker threads copy what they need into event buffers and post
 * records. OnExchangeEvent reads those records on the JavaScript thread and hands each one, by its
 * type, to a delivery method that reaches an RTMPClient or emits on the server object. Two maps
 * make up the registry: m_byName routes connect commands to an Application by name, and
 * m_byClientId finds the RTMPClient of later commands. New creates the native server, start
 * initializes Master and starts it, and close or the destructor stops and deletes it.
 */
#include "src/RTMPServerWrap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "conn/NetConn.h"
#include "rtmp/RTMPUrl.h"
#include "rtmpmsg/Packet.h"
#include "src/Application.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/Master.h"
#include "src/ModuleEnv.h"
#include "src/RTMPClient.h"
#include "src/RTMPOptions.h"

namespace node {

namespace {

// Source and function names passed to the log when a record cannot be delivered.
constexpr const char* kFile = "RTMPServerWrap";
constexpr const char* kDispatch = "node::RTMPServerWrap::OnExchangeEvent";

// Records of the connections and the server: the event type in the high half of the code.
enum : uint32_t {
    // Records are built with the type shifted left by 16, so EV_COMMAND is posted as 4 << 16 =
    // 0x40000. OnExchangeEvent compares record.Type() against these plain values.
    EV_NEWCLIENT = 0,
    EV_REJECTED = 2,
    EV_STARTED = 3,
    EV_COMMAND = 4,
    EV_CMDSENT = 5,
    EV_PACKET = 6,
    EV_DATASENT = 7,
    EV_CLOSE = 8,
    EV_SHUTDOWN = 9,
    EV_ERROR = 10,
    EV_REQDONE = 11,
    EV_RAWDATA = 12,
    EV_RAWSENT = 13,
    EV_PING = 14,
    EV_BUFFER = 15,
};

// Payload of a new client: its id and both addresses, copied on the worker.
struct NewClientInfo {
    // 32 characters and a terminator: the snprintf in OnNewClient cuts a longer id to 32.
    char clientId[33];
    NW::NWSockAddr local;
    NW::NWSockAddr peer;
};
// Posted with a command from a connection that has no client yet, so DispatchConnect can report
// both addresses to an application or to the reject event.
struct Addresses {
    NW::NWSockAddr local;
    NW::NWSockAddr peer;
};

// The record type of each report of NetConnReports.
constexpr NetConnReports::Types kReportTypes{EV_CMDSENT, EV_PACKET,  EV_DATASENT, EV_CLOSE, EV_REQDONE,
                                             EV_RAWDATA, EV_RAWSENT,  EV_PING,     EV_BUFFER};

// Resolves this to the native object through its class tag and throws a TypeError for any other
// receiver, so a method never reads its arguments on a foreign object.
RTMPServerWrap* ServerOf(const Napi::CallbackInfo& call) {
    auto* self = Tagged<RTMPServerWrap>(call.This(), CLASS_RTMPSERVER);
    if (!self)
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    return self;
}

}  // namespace

namespace {

// The same check for the two-phase methods, whose arguments have already been read into a
// Receiver.
RTMPServerWrap* ServerOf(const Receiver& receiver) {
    auto* self = Tagged<RTMPServerWrap>(receiver.self, CLASS_RTMPSERVER);
    if (!self)
        throw Napi::TypeError::New(receiver.env, "Invalid arguments");
    return self;
}

// Its options are an RTMPOptions object, native through and through: only the callback is read.
Napi::Value ServerStart(const Receiver& receiver, Napi::Function& callback) {
    Napi::Env env = receiver.env;
    RTMPServerWrap* self = ServerOf(receiver);
    // When the checks fail, _StartChecks has already answered the callback; this is returned so
    // calls can still be chained.
    if (!self->_StartChecks(receiver, callback, "Server is alreay running.", "Server state error."))
        return receiver.self;
    // Starts as a failure, so a server whose native front is already gone reports code 1 through
    // _StartDone.
    uint32_t code = 1;
    if (self->m_server) {
        napi_value optionsValue = nullptr;
        // The options object given at construction is held by reference and read back here.
        napi_get_reference_value(env, self->m_options, &optionsValue);
        RTMPOptions* options = RTMPOptions::FromValue(Napi::Value(env, optionsValue));
        // A publish id that names no pool refuses the start through the callback, without
        // initializing Master.
        if (options && self->_NamesNoPool(options->GetPublishId())) {
            self->_TellRefusal(env, callback, receiver.self);
            return receiver.self;
        }
        // The object's own store when it is of the server kind, so later settings reach the server.
        NW::NWOptions* store = options ? &options->GetStore() : nullptr;
        // Options of another kind are copied into a store that this object owns. If FillStore
        // returns non-zero, the store stays null for StartServer.
        if (options && !options->IsServer()) {
            self->m_store.reset(new NW::NWOptions);
            store = options->FillStore(*self->m_store, true) == 0 ? self->m_store.get() : nullptr;
        }
        // If Master fails to initialize, the native server is deleted here, so a later start finds
        // no front and fails with this code path skipped.
        code = Master::Instance().Init(options);
        if (code == 0) {
            // The front holds a pointer into the store; connections read it on the workers.
            self->_HoldBridge();
            // Started only after _HoldBridge, because connections may read the store from the
            // moment the server runs.
            code = Master::Instance().StartServer(self->m_server, store);
            if (code != 0) {
                self->m_server = nullptr;  // deleted by StartServer or stopped below
            }
        } else {
            delete self->m_server;
            self->m_server = nullptr;
        }
    }
    char text[64];
    // The text is formatted for every outcome and passed to _StartDone together with the code; a
    // code of 5 gives "Failed to start server[code:5].".
    std::snprintf(text, sizeof text, "Failed to start server[code:%lu].", (unsigned long)code);
    // The port it listens on: the one asked for, or the one the system picked for 0.
    std::vector<napi_value> bound;
    // Stays empty on failure, so the callback receives the port only after a successful start.
    if (code == 0 && self->m_server)
        bound.push_back(Napi::Number::New(env, self->m_server->GetPort()));
    self->_StartDone(env, callback, receiver.self, code, text, bound);
    return receiver.self;
}

// The port a running server listens on; undefined before it runs and once it has closed.
Napi::Value ServerGetPort(const Napi::CallbackInfo& info) {
    RTMPServerWrap* self = ServerOf(info);
    // Both the state and the front are checked, because close clears the front and sets the state
    // separately.
    if (self->m_state != FrontWrap::STATE_RUNNING || !self->m_server)
        return info.Env().Undefined();
    return Napi::Number::New(info.Env(), self->m_server->GetPort());
}

// Emits "Server is not running." and answers false when the server cannot serve the call.
bool CheckRunning(Napi::Env env, RTMPServerWrap* self, Napi::Object object) {
    // A server that is not running only emits an error and returns false. A running server with no
    // front throws instead, so the two cases reach the caller differently.
    if (self->m_state != FrontWrap::STATE_RUNNING) {
        EmitError(env, object, "Server is not running.");
        return false;
    }
    if (!self->m_server)
        throw Napi::Error::New(env, "You should call listen first");
    return true;
}

// Arguments of accept; a missing or non-boolean second argument leaves yes at true.
struct AcceptArgs {
    std::string clientId;
    bool yes = true;
};

// (info, yes): info's clientId names the client; yes defaults to true.
AcceptArgs ReadAccept(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // Called only for its receiver check, which throws before any argument is read.
    ServerOf(info);
    if (info.Length() < 1 || !info[0].IsObject())
        throw Napi::TypeError::New(env, "Invalid arguments");
    Napi::Value id = info[0].As<Napi::Object>().Get(PropString(env, P_CLIENTID));
    if (!id.IsString())
        throw Napi::TypeError::New(env, "Invalid arguments");
    AcceptArgs args;
    // Only a string clientId property passes; any other type throws the TypeError above.
    args.clientId = ReadName(id);
    if (info.Length() >= 2 && info[1].IsBoolean())
        args.yes = info[1].As<Napi::Boolean>().Value();
    return args;
}

Napi::Value ServerAccept(const Receiver& receiver, AcceptArgs& args) {
    Napi::Env env = receiver.env;
    RTMPServerWrap* self = ServerOf(receiver);
    if (!CheckRunning(env, self, receiver.self.As<Napi::Object>()))
        return receiver.self;
    // A failed accept emits an error on the server object instead of throwing.
    if (self->m_server->AcceptClient(args.clientId.c_str(), args.yes) != 0)
        EmitError(env, receiver.self.As<Napi::Object>(), "Failed to accept connection.");
    return receiver.self;
}

// (application): its object keeps its native one for the length of the call.
Application* ReadRegister(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ServerOf(info);
    // The class check and the tag lookup fail with different messages; either one throws before
    // the application is registered.
    if (info.Length() < 1 || !IsClassInstance(info[0], CLASS_APPLICATION))
        throw Napi::TypeError::New(env, "Invalid application.");
    auto* app = Tagged<Application>(info[0], CLASS_APPLICATION);
    if (!app)
        throw Napi::TypeError::New(env, "Invalid arguments");
    return app;
}

Napi::Value ServerRegister(const Receiver& receiver, Application*& app) {
    Napi::Env env = receiver.env;
    RTMPServerWrap* self = ServerOf(receiver);
    // Fails when the application already belongs to a server or when its name is taken.
    if (self->RegisterApplication(app) != 0) {
        EmitError(env, receiver.self.As<Napi::Object>(), "Failed to register application.");
        return receiver.self;
    }
    // The server's object keeps its applications: an edge, not a root, so that a closed server and an
    // application whose callback refers to it are collected together.
    if (ModuleEnv* state = ModuleEnv::Of(env)) {
        Napi::Value object(env, app->Self(env));
        state->Keep(receiver.self, object);
    }
    return receiver.self;
}

Napi::Value ServerClose(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    // Close is idempotent: once the server is closed, later calls do nothing.
    if (self->m_state == FrontWrap::STATE_CLOSED)
        return env.Undefined();
    self->_StopFront();
    self->_Closed(env);
    return env.Undefined();
}

Napi::Value ServerGetClientById(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid arguments");
    if (!CheckRunning(env, self, info.This().As<Napi::Object>()))
        return env.Undefined();
    // An id that is not registered answers undefined, and so does every id while the server is not
    // running.
    auto it = self->m_byClientId.find(ReadString(info[0]));
    if (it == self->m_byClientId.end())
        return env.Undefined();
    return it->second->Self(env);
}

Napi::Value ServerStat(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    RTMPServerWrap* self = ServerOf(info);
    if (!CheckRunning(env, self, info.This().As<Napi::Object>()))
        return env.Undefined();
    uint64_t recv = 0, sent = 0, clients = 0;
    // The counters are read into 64-bit integers and handed to JavaScript as doubles.
    self->m_server->GetStats(&recv, &sent, &clients);
    Napi::Object stats = Napi::Object::New(env);
    stats.Set(PropString(env, P_TOTALRECV), Napi::Number::New(env, double(recv)));
    stats.Set(PropString(env, P_TOTALSENT), Napi::Number::New(env, double(sent)));
    stats.Set(PropString(env, P_TOTALCLIENTS), Napi::Number::New(env, double(clients)));
    return stats;
}

Napi::Value CreateRTMPServer(const Napi::CallbackInfo& info) {
    // Checks the options the same way New does, then builds the instance as new
    // RTMPServer(options) would.
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(info.Env(), "Invalid option arguments.");
    return NewClassInstance(info.Env(), CLASS_RTMPSERVER, {info[0]});
}

}  // namespace

void RTMPServerWrap::Init(Napi::Env env, Napi::Object exports) {
    // "port" is an accessor, not a method; every method and the accessor go through the receiver
    // check in ServerOf.
    DefineClass(env, exports, CLASS_RTMPSERVER, "RTMPServer", &Construct<RTMPServerWrap>,
                {PrototypeMethod("start", &Method<&FrontWrap::ReadStartCallback, &ServerStart>),
                 PrototypeMethod("accept", &Method<&ReadAccept, &ServerAccept>),
                 PrototypeMethod("register", &Method<&ReadRegister, &ServerRegister>), PrototypeMethod("close", &Callback<&ServerClose>),
                 PrototypeMethod("getClientById", &Callback<&ServerGetClientById>),
                 PrototypeMethod("stat", &Callback<&ServerStat>), Accessor("port", &Callback<&ServerGetPort>)});
    SetExportMethod(env, exports, "createRTMPServer", &Callback<&CreateRTMPServer>);
}

// The report types tell NetConnReports which record type to post for each connection report it
// handles.
RTMPServerWrap::RTMPServerWrap() : NetConnReports(this, kReportTypes) {}

void RTMPServerWrap::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !RTMPOptions::FromValue(info[0]))
        throw Napi::TypeError::New(env, "Invalid option arguments");
    // Allocation failure becomes a JavaScript error instead of a C++ exception.
    RTMPServerWrap* wrap = new (std::nothrow) RTMPServerWrap;
    if (!wrap)
        throw Napi::Error::New(env, "Failed to create new RTMPServer object");
    wrap->m_env = env;
    // If the native server cannot be created, the half-built wrapper is deleted before the throw,
    // so no object is wrapped.
    wrap->m_server = Master::Instance().CreateServer();
    if (!wrap->m_server) {
        delete wrap;
        throw Napi::Error::New(env, "Failed to create new RTMPServer object");
    }
    // The handler is set before wrapping, so worker reports from this server reach this object.
    wrap->m_server->SetHandler(wrap);
    wrap->_Wrap(info, CLASS_RTMPSERVER);
}

RTMPServerWrap::~RTMPServerWrap() {
    // The front is stopped first, so no worker can post a report about a client while the links
    // below are cut.
    _StopFront();
    // Its applications may live on, unregistered; what it held of them and its clients goes.
    for (auto& entry : m_byClientId) {
        RTMPClient* client = entry.second;
        client->m_server = nullptr;
        client->m_application = nullptr;
        client->m_connected = false;
        // Drop balances the Hold that AddClient took.
        client->Drop();
    }
    m_byClientId.clear();
    // A cleared registry lets the application register with another server later.
    for (Application* application : m_applications) {
        application->m_registry = nullptr;
        application->m_clients.clear();
    }
    m_applications.clear();
    m_byName.clear();
}

void RTMPServerWrap::_StopFront() {
    // Waits until every connection is gone: their last reports are queued behind this point.
    if (m_server) {
        // Stop runs before delete, and the pointer is cleared so a second _StopFront (close, then
        // the destructor) does nothing.
        m_server->Stop();
        delete m_server;
        m_server = nullptr;
    }
    // Calls on the clients answer ECLOSED from here on, while their close reports are still on the way.
    for (auto& entry : m_byClientId)
        entry.second->m_connected = false;
}

uint32_t RTMPServerWrap::RegisterApplication(Application* application) {
    // Both checks return NW_R_EXISTS: an application already bound to any server, and a name
    // already used here.
    if (application->m_registry)  // one server per Application
        return NW::NW_R_EXISTS;
    if (m_byName.count(application->m_name))
        return NW::NW_R_EXISTS;
    application->m_registry = this;
    m_applications.push_back(application);
    m_byName[application->m_name] = application;
    return 0;
}

void RTMPServerWrap::ForgetApplication(Application* application) {
    // Linear search of the list; at most one entry is removed.
    for (auto it = m_applications.begin(); it != m_applications.end(); ++it) {
        if (*it == application) {
            m_applications.erase(it);
            break;
        }
    }
    auto found = m_byName.find(application->m_name);
    // The name entry is erased only when it points to this application.
    if (found != m_byName.end() && found->second == application)
        m_byName.erase(found);
}

void RTMPServerWrap::ForgetClient(RTMPClient* client) {
    auto found = m_byClientId.find(client->m_id);
    // The map entry is erased only when the id still maps to this client object.
    if (found != m_byClientId.end() && found->second == client)
        m_byClientId.erase(found);
}

Application* RTMPServerWrap::FindApplication(const std::string& name) {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

// The checks run in order: a null client gives INVALIDARGS, an id already present gives EXISTS, an
// unknown application gives NOTFOUND, and a missing front gives INVALIDPOINTER.
uint32_t RTMPServerWrap::AddClient(const std::string& appName, RTMPClient* client) {
    if (!client)
        return NW::NW_R_INVALIDARGS;
    if (m_byClientId.count(client->m_id))
        return NW::NW_R_EXISTS;
    Application* app = FindApplication(appName);
    if (!app)
        return NW::NW_R_NOTFOUND;
    if (!m_server)
        return NW::NW_R_INVALIDPOINTER;  // nothing joined yet: no list to undo
    // Every link is made before AttachClient, so a failed attach can be undone completely by
    // RemoveClient, including the Drop of this Hold.
    app->m_clients.push_back(client);
    client->m_application = app;
    client->m_appName = appName;
    client->m_server = this;
    m_byClientId[client->m_id] = client;
    client->Hold();
    // The client pointer becomes the connection's user data, which _ClientOf reads back on the
    // worker side.
    const uint32_t result = m_server->AttachClient(client->m_id, reinterpret_cast<uintptr_t>(client));
    if (result != 0) {
        RemoveClient(client->m_id);
        return result;
    }
    return 0;
}

void RTMPServerWrap::RemoveClient(const char* clientId) {
    // An unknown id is ignored, so removing a client twice does nothing.
    auto it = m_byClientId.find(clientId);
    if (it == m_byClientId.end())
        return;
    RTMPClient* client = it->second;
    m_byClientId.erase(it);
    if (client->m_application) {
        client->m_application->RemoveClient(client);
        client->m_application = nullptr;
    }
    client->m_server = nullptr;
    client->m_connected = false;
    // Unreferenced now: collected with its JavaScript object.
    client->Drop();
}

uint32_t RTMPServerWrap::DispatchConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                                         const NW::NWSockAddr* peer) {
    // A client that is already known owns its commands, so the command passes to it unchanged.
    auto it = m_byClientId.find(command->GetClientId());
    if (it != m_byClientId.end())
        return it->second->OnCommand(env, command);
    // Only a connect command is routed by its "app" property; any other command from an unknown
    // client is rejected without that lookup.
    const bool connect = command->GetCommandId() == RTMP::CMD_CONNECT;
    AMF::AMFString* app = connect ? AMF::AsString(command->GetCommandObjectProperty("app")) : nullptr;
    if (app) {
        // A query ("live?auth=x", a token on the application) is the application's to read, not part of
        // its name.
        std::string name = app->GetText().c_str();
        // For "live/?auth=x", '?' is found at 5, which leaves "live/", and the trailing '/' is
        // then removed, leaving "live". With no '?', find returns npos, min gives the size, and
        // nothing is erased.
        name.erase(std::min(name.find('?'), name.size()));
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        // The application receives the command and the addresses, and decides whether to accept
        // the client.
        if (Application* application = FindApplication(name))
            return application->OnConnect(env, command, local, peer);
    }
    // From here this method owns the command, and it is deleted on every return below.
    std::unique_ptr<RTMP::MCommand> holder(command);
    if (!m_server)
        return NW::NW_R_INVALIDARGS;
    // Empty when the command carried no string "app" property.
    const std::string appText = app ? app->c_str() : "";
    if (connect) {
        // Refused without an application hearing of it: the log keeps the reason, the server's callback
        // hears of it below. Query values of the name (tokens) are not written.
        NW::NWLogWarning("RTMPServerWrap", __LINE__, "node::RTMPServerWrap::DispatchConnect",
                         "[%s] connect to application [%s] refused: no such application", command->GetClientId(),
                         RTMP::RTMPUrl::ShownName(appText.c_str()).c_str());
    }
    // The rejection answers on the chunk stream the command arrived on.
    auto* reply = new RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, command->m_chunkStreamId, 0);
    reply->SetInfoString("description", "You have no authority to access application.");
    reply->SetClientId(command->GetClientId());
    const std::string clientId = command->GetClientId();
    const uint32_t result = m_server->CallClient(clientId.c_str(), reply, false);
    // Only a refused connect raises the server's reject event. Other commands from unknown clients
    // get only the reply.
    if (connect) {
        Napi::Object info = Napi::Object::New(env);
        info.Set(PropString(env, P_CLIENTID), Napi::String::New(env, clientId));
        info.Set(PropString(env, P_SOCKADDRESS), SockAddrToJS(env, local));
        info.Set(PropString(env, P_PEERADDRESS), SockAddrToJS(env, peer));
        info.Set("app", Napi::String::New(env, appText));
        CallInternal(env, Self(env), {PropString(env, P_REJECT), info});
    }
    return result;
}

// ---- worker side ----

RTMPClient* RTMPServerWrap::_ClientOf(RTMP::NetConnCore* conn) {
    // Null for a missing connection, and null for a connection that has not been attached to a
    // client.
    return conn ? reinterpret_cast<RTMPClient*>(conn->GetUserData()) : nullptr;
}

void RTMPServerWrap::OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                                 const NW::NWSockAddr& peer) {
    // Registered with its manager already: started here so that a stop never waits on JavaScript.
    conn->SetHandler(this);
    conn->PostStart();
    // If the buffer cannot be allocated, the connection is refused at once, because JavaScript
    // will never hear of it.
    auto* info = static_cast<NewClientInfo*>(AllocEventBuffer(this, sizeof(NewClientInfo)));
    if (!info) {
        conn->PostAccept(false);
        return;
    }
    std::snprintf(info->clientId, sizeof info->clientId, "%s", conn->GetClientId());
    info->local = local;
    info->peer = peer;
    // The copied info travels as p1 and the status as p2. _OnNewClientEvent reads the info back.
    NW::NWEventRecord record(uint32_t(EV_NEWCLIENT) << 16, reinterpret_cast<uintptr_t>(info), status, true, nullptr);
    // A record that cannot be posted also refuses the connection, for the same reason.
    if (PostExchangeEvent(record, this, info) != 0)
        conn->PostAccept(false);
}

void RTMPServerWrap::OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* conn) {
    // Counted on the connection from its first command, accepted by the application or not.
    uint64_t cost = 0;
    // AdmitCommand may keep the command from being posted at all; when it admits the command, cost
    // is the amount that PostCounted charges.
    if (!AdmitCommand(this, conn, command, &cost))
        return;
    RTMPClient* client = _ClientOf(conn);
    Addresses* addresses = nullptr;
    if (!client) {
        addresses = static_cast<Addresses*>(AllocEventBuffer(this, sizeof(Addresses)));
        // If either address cannot be read, the block is dropped and the command travels with no
        // addresses.
        if (addresses && (conn->GetSockName(&addresses->local) != 0 || conn->GetPeerName(&addresses->peer) != 0)) {
            DropEventBuffer(this, addresses);
            addresses = nullptr;
        }
    }
    // The payload: the addresses block (connect commands), then the count.
    NW::NWEventRecord record(uint32_t(EV_COMMAND) << 16, reinterpret_cast<uintptr_t>(command),
                             reinterpret_cast<uintptr_t>(client), addresses != nullptr, &FreeCountedCommand);
    // The pointer's own bytes go into the payload; _OnCommandEvent copies them back the same way.
    std::memcpy(record.payload, &addresses, sizeof addresses);
    // The count is charged against the connection's backlog until _OnCommandEvent releases it.
    PostCounted(record, this, conn->GetBacklog(), cost, addresses);
}

void RTMPServerWrap::OnShutdown(RTMP::NetConnCore* conn) {
    RTMPClient* client = _ClientOf(conn);
    // A client attached after this report was posted is found by its id.
    auto* server = dynamic_cast<RTMP::NetConn*>(conn);
    char* id = server ? static_cast<char*>(AllocEventBuffer(this, RTMP::MCommand::kClientIdSize)) : nullptr;
    if (id)
        std::snprintf(id, RTMP::MCommand::kClientIdSize, "%s", server->GetClientId());
    NW::NWEventRecord record(uint32_t(EV_SHUTDOWN) << 16, reinterpret_cast<uintptr_t>(client),
                             reinterpret_cast<uintptr_t>(id), id != nullptr, nullptr);
    PostExchangeEvent(record, this, id);
}

void RTMPServerWrap::OnError(const NW::NWException& error, RTMP::NetConnCore* conn) {
    // The text is built as where ':' message: "read" and "reset" give "read:reset", an allocation
    // of 4 + 5 + 2 = 11 bytes including the terminator.
    const std::size_t whereLength = std::strlen(error.Where()), messageLength = std::strlen(error.Message());
    char* text = static_cast<char*>(AllocEventBuffer(this, whereLength + messageLength + 2));
    // If the buffer cannot be allocated, the error is dropped rather than reported.
    if (!text)
        return;
    std::memcpy(text, error.Where(), whereLength);
    text[whereLength] = ':';
    std::memcpy(text + whereLength + 1, error.Message(), messageLength + 1);
    NW::NWEventRecord record(uint32_t(EV_ERROR) << 16, reinterpret_cast<uintptr_t>(text),
                             reinterpret_cast<uintptr_t>(_ClientOf(conn)), true, nullptr);
    PostExchangeEvent(record, this, text);
}

// ---- JavaScript side ----

bool RTMPServerWrap::OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) {
    // Runs on the JavaScript thread for every record that this object's reports posted.
    const uint32_t type = record.Type();
    // Outside the logged dispatch: what these two throw is the bridge's to report.
    if (type == EV_NEWCLIENT) {
        _OnNewClientEvent(env, record);
        return true;
    }
    // _OnRelease consumes the release records before any type-based dispatch.
    if (_OnRelease(record))
        return true;
    if (type == EV_ERROR) {
        _OnErrorEvent(env, record);
        return true;
    }
    DispatchLogged(kFile, kDispatch, type, [&] {
        switch (type) {
        case EV_COMMAND:
            _OnCommandEvent(env, record);
            break;
        case EV_CMDSENT:
            _OnCmdSentEvent(env, record);
            break;
        case EV_PACKET:
        case EV_DATASENT:
            _OnPacketEvent(env, record, type == EV_DATASENT);
            break;
        case EV_CLOSE:
            _OnCloseEvent(env, record);
            break;
        case EV_SHUTDOWN:
            _OnShutdownEvent(env, record);
            break;
        case EV_REQDONE:
            _OnRequestDoneEvent(env, record);
            break;
        case EV_RAWDATA:
        case EV_RAWSENT:
            _OnRawDataEvent(env, record, type == EV_RAWSENT);
            break;
        case EV_PING:
            _OnPingEvent(env, record);
            break;
        case EV_BUFFER:
            _OnBufferEvent(env, record);
            break;
        default:
            // A record of any other type runs its own completion.
            NW::NWEventRecord::Invoke(record);
            break;
        }
    });
    return true;
}

void RTMPServerWrap::_OnNewClientEvent(Napi::Env env, NW::NWEventRecord& record) {
    auto* info = record.P1<NewClientInfo>();
    // A connection that arrives after close is not reported.
    if (!info || m_state != STATE_RUNNING || !m_server)
        return;  // the server closed meanwhile: its stop closed the connection
    Napi::Object object = Napi::Object::New(env);
    object.Set(PropString(env, P_CLIENTID), Napi::String::New(env, info->clientId));
    object.Set(PropString(env, P_SOCKADDRESS), SockAddrToJS(env, &info->local));
    object.Set(PropString(env, P_PEERADDRESS), SockAddrToJS(env, &info->peer));
    CallInternal(env, Self(env), {PropString(env, P_CONNECT), object});
}

void RTMPServerWrap::_OnErrorEvent(Napi::Env env, NW::NWEventRecord& record) {
    const char* text = record.P1<const char>();
    auto* client = record.P2<RTMPClient>();
    if (client)
        client->EmitError(env, text ? text : "");
    else
        EmitError(env, Self(env), text ? text : "");
}

void RTMPServerWrap::_OnCommandEvent(Napi::Env env, NW::NWEventRecord& record) {
    auto* command = record.P1<RTMP::MCommand>();
    // Clearing p1 takes the command out of the record, so the record's cleanup no longer frees it;
    // from here this method owns it.
    record.p1 = 0;
    if (!command)
        return;
    // The name is copied before dispatch, because the command may be deleted before the log below
    // needs it.
    std::string name = command->GetName();
    auto* client = record.P2<RTMPClient>();
    bool trim = false;
    // Releases the count that PostCounted charged. closing marks a connection over its bound, and
    // trim asks for the memory to be trimmed.
    const bool closing = ReleaseCommandCount(record, &trim);
    // The trim goes through the front while one exists; otherwise it runs after the queued
    // commands.
    if (trim && m_server)
        m_server->RequestTrim();
    else if (trim)
        GiveBackAfterCommands();
    // What a connection over its bound still had queued goes unread: it is being closed. So does what
    // any client had queued when its server closed: nobody could answer it.
    if (closing || m_state != STATE_RUNNING || !m_server) {
        delete command;
        return;
    }
    try {
        if (client) {
            client->OnCommand(env, command);
        } else {
            Addresses* addresses = nullptr;
            // Null when OnCommand could not allocate or fill the addresses.
            std::memcpy(&addresses, record.payload, sizeof addresses);
            DispatchConnect(env, command, addresses ? &addresses->local : nullptr,
                            addresses ? &addresses->peer : nullptr);
        }
    } catch (const Napi::Error&) {
        // JavaScript errors propagate to the caller; any other exception is logged under the
        // command's name.
        throw;
    } catch (...) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch command[%s]", name.c_str());
    }
}

void RTMPServerWrap::_OnCmdSentEvent(Napi::Env env, NW::NWEventRecord& record) {
    if (auto* client = record.P1<RTMPClient>()) {
        auto* command = record.P2<RTMP::MCommand>();
        // The command passes to the client, so the record's p2 no longer refers to it.
        record.p2 = 0;
        client->OnCmdSent(env, command);
    }
}

void RTMPServerWrap::_OnPacketEvent(Napi::Env env, NW::NWEventRecord& record, bool sent) {
    auto* packet = record.P1<RTMP::PPacket>();
    auto* client = record.P2<RTMPClient>();
    if (!packet)
        return;
    // Without a client the packet is only logged, and p1 is left set so the record's completion
    // frees it.
    if (!client) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch packet[type:%lu]",
                       (unsigned long)packet->header.typeId);
        return;  // the completion deletes it
    }
    // Once delivered, the packet belongs to the client.
    record.p1 = 0;
    if (!sent)
        client->OnPacket(env, packet);
    else
        client->OnDataSent(env, packet);
}

void RTMPServerWrap::_OnCloseEvent(Napi::Env env, NW::NWEventRecord& record) {
    if (auto* client = record.P1<RTMPClient>()) {
        // The close details are unpacked from the record and passed to the client as separate
        // arguments.
        const CloseReport close = ReadCloseReport(record);
        client->OnClose(env, close.value, close.reason, close.line, close.userCode, close.why);
    }
}

void RTMPServerWrap::_OnShutdownEvent(Napi::Env env, NW::NWEventRecord& record) {
    auto* client = record.P1<RTMPClient>();
    // A shutdown posted before its client was attached carries a null client; the copied id finds
    // the client in that case.
    if (!client && record.p2) {
        auto it = m_byClientId.find(record.P2<const char>());
        if (it != m_byClientId.end())
            client = it->second;
    }
    if (client)
        client->Shutdown(env);
}

void RTMPServerWrap::_OnRequestDoneEvent(Napi::Env env, NW::NWEventRecord& record) {
    // A request with no client is logged, not delivered.
    auto* request = record.P1<RTMP::IRPCStub>();
    if (auto* client = record.P2<RTMPClient>())
        client->OnRequestDone(env, request);
    else
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch execdone event.");
}

void RTMPServerWrap::_OnRawDataEvent(Napi::Env env, NW::NWEventRecord& record, bool sent) {
    auto* client = record.P2<RTMPClient>();
    if (!client) {
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch rawdata event.");
        return;
    }
    if (!sent) {
        // The buffer leaves the record and is handed to DeliverRawData.
        auto* buffer = record.P1<NW::NWBuffer>();
        record.p1 = 0;
        DeliverRawData(env, client->Self(env), buffer);
    } else {
        DeliverRawDataSent(env, client->Self(env));
    }
}

void RTMPServerWrap::_OnPingEvent(Napi::Env env, NW::NWEventRecord& record) {
    if (auto* client = record.P1<RTMPClient>())
        DeliverPing(env, client->Self(env), record.SubType());
    else
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch ping/pong event.");
}

void RTMPServerWrap::_OnBufferEvent(Napi::Env env, NW::NWEventRecord& record) {
    if (auto* client = record.P1<RTMPClient>())
        client->OnBufferEvent(env, record.SubType(), uint32_t(record.p2));
    else
        NW::NWLogError(kFile, __LINE__, kDispatch, "Failed to dispatch buffer event.");
}

}  // namespace node
