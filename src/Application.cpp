/*
 * Binds the native Application to JavaScript: the class with accept, enumClients and a clients
 * accessor, plus a createApplication factory. New checks the name, wraps a native object and keeps
 * only a weak reference to it, so the object lives only as long as something else holds it. When
 * its server hands it a connect command, OnConnect makes an RTMPClient object, registers it
 * through the server wrapper and passes both to the internal callback. The script answers later
 * through accept, which checks that call and client belong to this application before the client
 * accepts or rejects. AppFinalize unlinks it from its server and clients.
 */
#include "src/Application.h"

#include <cstring>
#include <memory>
#include <new>

#include "NW/NWResult.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/RTMPCall.h"
#include "src/RTMPClient.h"
#include "src/RTMPServerWrap.h"

namespace node {

namespace {

// Unwraps the receiver; an object not tagged as an Application throws instead of giving null, so
// callers need no null check.
Application* AppOf(const Napi::CallbackInfo& call) {
    auto* self = Tagged<Application>(call.This(), CLASS_APPLICATION);
    if (!self)
        throw Napi::TypeError::New(call.Env(), "Invalid arguments.");
    return self;
}

// The checked arguments of accept, read by ReadAccept and then used by AppAccept.
struct AcceptArgs {
    RTMPCall* call;      // the arguments' objects keep their native ones for the length of the call
    RTMPClient* client;
    bool yes;
};

// (call, client, yes): yes defaults to true.
AcceptArgs ReadAccept(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // Only validates the receiver here; AppAccept unwraps it again from the receiver it is given.
    AppOf(info);
    if (info.Length() < 2 || !IsClassInstance(info[0], CLASS_RTMPCALL) || !IsClassInstance(info[1], CLASS_RTMPCLIENT))
        throw Napi::TypeError::New(env, "Invalid arguments.");
    AcceptArgs args;
    args.call = Tagged<RTMPCall>(info[0], CLASS_RTMPCALL);
    args.client = Tagged<RTMPClient>(info[1], CLASS_RTMPCLIENT);
    // A missing or non-boolean third argument counts as true, so accept(call, client) accepts and
    // only an explicit false rejects.
    args.yes = info.Length() >= 3 && info[2].IsBoolean() ? info[2].As<Napi::Boolean>().Value() : true;
    return args;
}

Napi::Value AppAccept(const Receiver& receiver, AcceptArgs& args) {
    Napi::Env env = receiver.env;
    auto* self = Tagged<Application>(receiver.self, CLASS_APPLICATION);
    if (!self)
        throw Napi::TypeError::New(env, "Invalid arguments.");
    // Without a registry the application was never registered with a server, and accepting throws.
    if (!self->m_registry)
        throw Napi::Error::New(env, "You should not create RTMPClient instance yourself.");
    // Its server has closed, and every connection with it: an answer decided late has nobody to reach.
    if (!self->m_registry->m_server) {
        // Reported as an error event, not thrown, and accept still returns the application for
        // chaining.
        EmitError(env, self->Self(env), "ECLOSED");
        return receiver.self;
    }
    RTMPCall* call = args.call;
    if (!call)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    RTMPClient* client = args.client;
    if (!client)
        throw Napi::TypeError::New(env, "Invalid RTMPClient instance.");
    // An application decides on its own clients only: a client of another application or server, and
    // a call received by another server, are refused (they would be answered through their own server).
    // Objects made by hand belong to no server; their accept fails below.
    if (client->m_server && (client->m_server != self->m_registry || client->m_appName != self->m_name))
        throw Napi::TypeError::New(env, "Invalid RTMPClient instance.");
    // A call with no owning server passes this check; only one owned by a different server is
    // refused.
    if (RTMPServerWrap* owner = call->OwnerServer(env); owner && owner != self->m_registry)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    // A call answers for its own connection only.
    if (call->Command() && std::strcmp(call->Command()->GetClientId(), client->m_id) != 0)
        throw Napi::TypeError::New(env, "Invalid RTMPCall instance.");
    // A non-zero result from the client's Accept goes to the application's error event; nothing is
    // thrown.
    if (client->Accept(env, call, args.yes) != 0)
        EmitError(env, self->Self(env), "Failed to accept connection.");
    return receiver.self;
}

Napi::Value AppEnumClients(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Application* self = AppOf(info);
    if (info.Length() < 1 || !info[0].IsFunction())
        throw Napi::TypeError::New(env, "Invalid arguments.");
    // The client objects are gathered first, so a callback that removes clients from m_clients
    // does not change which ones are visited.
    std::vector<napi_value> clients;
    for (RTMPClient* client : self->m_clients)
        clients.push_back(client->Self(env));
    EnumerateObjects(env, info[0].As<Napi::Function>(), info.This(), clients);
    return info.This();
}

napi_value GetClients(napi_env env, napi_callback_info cbinfo) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        Application* self = AppOf(info);
        // Builds a fresh array on each read, in m_clients order; changing the array does not
        // change the list.
        Napi::Array array = Napi::Array::New(env);
        for (size_t i = 0; i < self->m_clients.size(); ++i)
            array.Set(uint32_t(i), self->m_clients[i]->Self(env));
        return array;
    });
}

Napi::Value CreateApplication(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "Bad arguments.");
    return NewClassInstance(info.Env(), CLASS_APPLICATION, {info[0]});
}

// Runs when the object is collected; the server's list and each client's back pointer are cleared
// first, so neither keeps a pointer to the freed application.
void AppFinalize(napi_env env, void* native, void*) {
    auto* app = static_cast<Application*>(native);
    // Registered, it goes with its server's object (or the host), in either order.
    if (app->m_registry)
        app->m_registry->ForgetApplication(app);
    for (RTMPClient* client : app->m_clients)
        client->m_application = nullptr;
    if (app->m_self)
        napi_delete_reference(env, app->m_self);
    app->m_self = nullptr;
    delete app;
}

}  // namespace

void Application::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_APPLICATION, "Application", &Construct<Application>,
                {PrototypeMethod("accept", &Method<&ReadAccept, &AppAccept>), PrototypeMethod("enumClients", &Callback<&AppEnumClients>),
                 Accessor("clients", &GetClients)});
    SetExportMethod(env, exports, "createApplication", &Callback<&CreateApplication>);
}

void Application::New(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "Invalid application name.");
    const std::string name = ReadName(info[0], "Invalid application name.");
    if (name.empty())
        throw Napi::TypeError::New(env, "Invalid application name.");
    // Names of kNameSize characters or more are refused, so at most kNameSize - 1 are accepted.
    if (name.size() >= RTMP::IRPCStub::kNameSize)
        throw Napi::TypeError::New(env, "Invalid application name.");
    Application* app = new (std::nothrow) Application;
    if (!app)
        throw Napi::Error::New(env, "Failed to create new Application object");
    app->m_name = name;
    // From here the finalizer owns app; if wrapping fails it never will, so app is deleted before
    // the status is thrown.
    napi_status status = napi_wrap(env, info.This(), app, &AppFinalize, nullptr, nullptr);
    if (status != napi_ok) {
        delete app;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    TagInstance(env, info.This(), CLASS_APPLICATION);
    // Weak: a server that registers it keeps its object as long as the server's object lives.
    napi_create_reference(env, info.This(), 0, &app->m_self);
}

Application::~Application() = default;

Napi::Object Application::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

// Removes only the first match; a client not in the list is ignored.
void Application::RemoveClient(RTMPClient* client) {
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (*it == client) {
            m_clients.erase(it);
            break;
        }
    }
}

uint32_t Application::OnConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local,
                                const NW::NWSockAddr* peer) {
    // Owns the command on every early return below; only the hand-off to MakeCallObject releases
    // it.
    std::unique_ptr<RTMP::MCommand> holder(command);
    Napi::Value fn = Self(env).Get(PropString(env, P_INTERNALCALLBACK));
    // Anything but a connect is refused, and the holder deletes it.
    if (command->GetCommandId() != RTMP::CMD_CONNECT)
        return NW::NW_R_FAILURE;
    RTMP::RTMPServer* front = m_registry ? m_registry->m_server : nullptr;
    if (!fn.IsFunction()) {
        // Nobody decides on this client: it is refused rather than left waiting.
        if (front) {
            // A rejected reply on the command's chunk stream, addressed to the same client id;
            // without a server front nothing is sent and the connect just fails.
            auto* reply = new (std::nothrow) RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, command->m_chunkStreamId, 0);
            if (reply) {
                reply->SetClientId(command->GetClientId());
                front->CallClient(command->GetClientId(), reply, false);
            }
        }
        return NW::NW_R_FAILURE;
    }
    Napi::Object clientObject = NewClassInstance(env, CLASS_RTMPCLIENT, {Napi::String::New(env, command->GetClientId())});
    auto* client = Tagged<RTMPClient>(clientObject, CLASS_RTMPCLIENT);
    // A non-zero result from registration is returned as is, and the holder frees the command.
    const uint32_t result = m_registry->AddClient(m_name, client);
    if (result != 0)
        return result;
    // Calls to the client are in the encoding it asked for at connect (AMF0 unless it said 3).
    AMF::AMFNumber* encoding = AMF::AsNumber(command->GetCommandObjectProperty("objectEncoding"));
    // objectEncoding 3 gives 3; a missing, non-numeric or any other value gives 0.
    client->m_objectEncoding = encoding && encoding->GetInteger() == 3 ? 3 : 0;
    // Ownership of the command passes to the call object here.
    Napi::Object call = MakeCallObject(env, holder.release(), m_registry->Self(env), true);
    DefineOwn(clientObject, P_CLIENTID, Napi::String::New(env, client->m_id));
    DefineOwn(clientObject, P_SOCKADDRESS, SockAddrToJS(env, local));
    DefineOwn(clientObject, P_PEERADDRESS, SockAddrToJS(env, peer));
    DefineOwn(clientObject, P_CLIENTINFO, call.Get(PropString(env, P_PROPS)));
    DefineOwn(call, P_CLIENT, clientObject);
    // The internal callback gets the command name and the call, with the application as this; the
    // connect is answered later through accept, so 0 means only that it was handed on.
    fn.As<Napi::Function>().Call(Self(env), {PropString(env, P_COMMAND), call});
    return 0;
}

}  // namespace node
