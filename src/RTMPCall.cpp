/*
 * Keeps callback stubs for outgoing calls, wraps received commands as RTMPCall objects that can
 * echo one reply, and turns a JavaScript call description into an outgoing command. StubTable
 * hands out the ids that BuildCommand writes as transaction ids, and CallBackEach drains the table
 * to run every stub's callback. MakeCallObject takes ownership of a received command and stores it
 * in a new RTMPCall. Echo sends the reply through the owner's server or connector and then frees
 * the command. ReadCallDescription reads the name, callback, channel, stream and arguments that
 * BuildCommand uses.
 */
#include "src/RTMPCall.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "NW/NWResult.h"
#include "src/ConnDeliveries.h"
#include "src/JSConvert.h"
#include "src/ModuleEnv.h"
#include "src/NetConnection.h"
#include "src/RTMPServerWrap.h"

namespace node {

// ---- stubs ----

RPCStub::~RPCStub() {
    // Only a stub whose Init ran has both an env and a reference; a stub never initialised deletes
    // nothing.
    if (m_callback && m_env)
        napi_delete_reference(m_env, m_callback);
    m_callback = nullptr;
}

uint32_t RPCStub::Init(napi_env env, const char* name, napi_value callback) {
    // The name must fit with its terminator, so kNameSize - 1 characters is the longest accepted;
    // a null name is refused before strlen.
    if (!name || std::strlen(name) >= kNameSize)
        return NW::NW_R_INVALIDARGS;
    std::strcpy(m_name, name);
    m_env = env;
    // Count 1 keeps the callback alive until the stub is destroyed; a stub without a callback
    // still holds its name.
    if (callback)
        napi_create_reference(env, callback, 1, &m_callback);
    return 0;
}

napi_value RPCStub::GetCallback(napi_env env) const {
    napi_value fn = nullptr;
    if (m_callback)
        napi_get_reference_value(env, m_callback, &fn);
    return fn;
}

RPCStub* StubTable::NewStub() {
    RPCStub* stub = new (std::nothrow) RPCStub;
    if (!stub)
        return nullptr;
    // The id is taken before the counter moves; after id 0xFFFFFFFF the counter wraps to 0 and is
    // set to 1, so wrapping never hands out 0, the transaction id Echo treats as wanting no reply.
    stub->m_stubId = m_nextId++;
    if (m_nextId == 0)
        m_nextId = 1;
    m_stubs[stub->m_stubId] = stub;
    return stub;
}

RPCStub* StubTable::FindStub(uint32_t id) {
    auto it = m_stubs.find(id);
    return it == m_stubs.end() ? nullptr : it->second;
}

// An unknown id gives null from TakeStub, and deleting null does nothing.
void StubTable::ReleaseStub(uint32_t id) {
    delete TakeStub(id);
}

// Removes the entry without deleting it: the caller now owns the stub.
RPCStub* StubTable::TakeStub(uint32_t id) {
    auto it = m_stubs.find(id);
    if (it == m_stubs.end())
        return nullptr;
    RPCStub* stub = it->second;
    m_stubs.erase(it);
    return stub;
}

void StubTable::Clear() {
    for (auto& entry : m_stubs)
        delete entry.second;
    m_stubs.clear();
    m_nextId = 1;
}

// Ownership of every stub moves to out, appended after what it holds; the table restarts at id 1.
void StubTable::TakeAll(std::vector<RPCStub*>* out) {
    for (auto& entry : m_stubs)
        out->push_back(entry.second);
    m_stubs.clear();
    m_nextId = 1;
}

void CallBackEach(Napi::Env env, StubTable& table, Napi::Object receiver,
                  const std::function<std::vector<napi_value>(RPCStub&)>& args) {
    // The table is emptied before any callback runs, so stubs a callback adds land in the table
    // and are not called in this loop.
    std::vector<RPCStub*> stubs;
    table.TakeAll(&stubs);
    std::exception_ptr thrown;
    for (RPCStub* stub : stubs) {
        // Each stub is deleted after its callback, even when the callback throws.
        std::unique_ptr<RPCStub> holder(stub);
        try {
            if (napi_value fn = stub->GetCallback(env))
                Napi::Function(env, fn).Call(receiver, args(*stub));
        } catch (...) {
            // Every callback still runs; only the first exception is kept and rethrown once all
            // are done.
            if (!thrown)
                thrown = std::current_exception();
        }
    }
    if (thrown)
        std::rethrow_exception(thrown);
}

// ---- RTMPCall ----

void RTMPCall::Init(Napi::Env env, Napi::Object exports) {
    DefineClass(env, exports, CLASS_RTMPCALL, "RTMPCall", &Construct<RTMPCall>,
                {PrototypeMethod("echo", &Method<&RTMPCall::ReadEcho, &RTMPCall::Echo>)});
}

void RTMPCall::New(const Napi::CallbackInfo& call) {
    RTMPCall* native = new (std::nothrow) RTMPCall;
    if (!native)
        throw Napi::TypeError::New(call.Env(), "Failed to create new RTMPCall object");
    napi_status status = napi_wrap(call.Env(), call.This(), native, &RTMPCall::Finalize, nullptr, nullptr);
    // Finalize never runs for an object that failed to wrap, so the native object is deleted here.
    if (status != napi_ok) {
        delete native;
        NAPI_THROW_IF_FAILED_VOID(call.Env(), status);
    }
    TagInstance(call.Env(), call.This(), CLASS_RTMPCALL);
}

RTMPCall::~RTMPCall() {
    delete m_command;
}

// The owner's reference belongs to the env, so it is deleted before the native object goes.
void RTMPCall::Finalize(napi_env env, void* native, void*) {
    auto* call = static_cast<RTMPCall*>(native);
    if (call->m_owner)
        napi_delete_reference(env, call->m_owner);
    delete call;
}

RTMPServerWrap* RTMPCall::OwnerServer(napi_env env) const {
    napi_value owner = nullptr;
    // Null for a call owned by a NetConnection, or once the owner has been collected.
    if (!m_owner || !m_ownerIsServer || napi_get_reference_value(env, m_owner, &owner) != napi_ok || !owner)
        return nullptr;
    return Tagged<RTMPServerWrap>(Napi::Value(env, owner), CLASS_RTMPSERVER);
}

struct RTMPCall::EchoArgs {
    std::string name;
    std::vector<AMF::AMFVarPtr> values;  // the reply's arguments after the transaction id
};

RTMPCall::EchoArgs RTMPCall::ReadEcho(const Napi::CallbackInfo& info) {
    auto* self = Tagged<RTMPCall>(info.This(), CLASS_RTMPCALL);
    // The reply's name is required and must be a string.
    if (!self || info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "Invalid arguments.");
    EchoArgs args;
    args.name = ReadName(info[0], "Invalid arguments.");
    // The reply is made in the received command's encoding, taken before any value is read.
    const RTMP::MCommand* received = self->m_command;
    AMFJSPairs pairs(received && received->IsAMF3() ? AMF::AMF_ENCODING_AMF3 : AMF::AMF_ENCODING_AMF0);
    for (size_t i = 1; i < info.Length(); ++i) {
        AMF::AMFVarPtr value = JSToAMF(info[i], pairs);
        // A value that gives no AMF value is sent as null, so later arguments keep their
        // positions.
        args.values.push_back(value.get() ? value : AMF::NewAMFNull());
    }
    // A reply always carries at least one value after the transaction id.
    if (args.values.empty())
        args.values.push_back(AMF::NewAMFNull());
    return args;
}

Napi::Value RTMPCall::Echo(const Receiver& receiver, EchoArgs& args) {
    Napi::Env env = receiver.env;
    auto* self = Tagged<RTMPCall>(receiver.self, CLASS_RTMPCALL);
    if (!self)
        throw Napi::TypeError::New(env, "Invalid arguments.");
    if (self->m_echoed)
        throw Napi::Error::New(env, "Can't echo twice.");
    RTMP::MCommand* received = self->m_command;
    // Transaction id 0 asks for no reply: nothing is sent and the call is not marked echoed.
    if (!received || received->GetTransactionId() == 0)
        return receiver.self;
    napi_value ownerValue = nullptr;
    if (self->m_owner)
        napi_get_reference_value(env, self->m_owner, &ownerValue);
    // The reply leaves through the owner's front: the server's by client id, or the connector's for a
    // call received on a NetConnection.
    RTMP::RTMPServer* server = nullptr;
    RTMP::RTMPConnector* connector = nullptr;
    NetConnection* connection = nullptr;
    if (ownerValue && self->m_ownerIsServer) {
        if (auto* wrap = Tagged<RTMPServerWrap>(Napi::Value(env, ownerValue), CLASS_RTMPSERVER))
            server = wrap->m_server;
    } else if (ownerValue) {
        connection = Tagged<NetConnection>(Napi::Value(env, ownerValue), CLASS_NETCONNECTION);
        connector = connection ? connection->Front() : nullptr;
    }
    // With no server or connector to send through, nothing is sent and the call stays unechoed.
    if (!server && !connector)
        return receiver.self;
    // The reply goes back on the received command's chunk stream and stream id.
    std::unique_ptr<RTMP::MCommand> reply(new RTMP::MCommand(received->m_chunkStreamId, 0, received->m_streamId));
    reply->ClearArguments();
    reply->AddString(args.name.c_str());
    reply->SetName(args.name.c_str());
    // For echo("_result", {a: 1}) on transaction 5, the arguments are "_result", 5, {a: 1}.
    reply->AddNumber(double(received->GetTransactionId()));
    for (AMF::AMFVarPtr& value : args.values)
        reply->AddArgument(value);
    reply->SetClientId(received->GetClientId());
    if (server) {
        // The server takes the reply whatever happens; the connector keeps it only when Call
        // returns 0, otherwise the unique_ptr deletes it.
        server->CallClient(received->GetClientId(), reply.release(), false);
    } else if (connector->Call(connection->m_id, reply.get(), false) == 0) {
        reply.release();
    }
    // Marking the call echoed makes a second echo throw, and freeing the command releases it early
    // rather than at finalization.
    self->m_echoed = 1;
    delete self->m_command;
    self->m_command = nullptr;
    return receiver.self;
}

Napi::Object MakeCallObject(Napi::Env env, RTMP::MCommand* command, Napi::Object owner, bool ownerIsServer) {
    char text[300];
    // A null command gives an error on the owner and a plain empty object in place of a call.
    if (!command) {
        std::snprintf(text, sizeof text, "Invalid command `%s'", "undefined");
        EmitError(env, owner, text);
        return Napi::Object::New(env);
    }
    // Name, transaction id and command object are needed; the command is not held yet, so it is
    // deleted here. %.259s keeps the text within the 300-byte buffer.
    if (command->ArgumentCount() < 3) {
        std::snprintf(text, sizeof text, "Invalid command `%.259s'", command->GetName());
        delete command;
        EmitError(env, owner, text);
        return Napi::Object::New(env);
    }
    std::unique_ptr<RTMP::MCommand> holder(command);
    AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
    // Argument 2 becomes props and arguments 3 onward become args: five arguments give args of
    // length 2.
    AMF::AMFVarPtr props = command->RefArgument(2);
    Napi::Value propsValue = props.get() ? AMFToJS(env, props, pairs) : env.Null();
    Napi::Array args = Napi::Array::New(env);
    for (uint32_t i = 3, n = 0; i < command->ArgumentCount(); ++i, ++n)
        DefineIndex(args, n, AMFToJS(env, command->RefArgument(i), pairs));
    Napi::Object object = NewClassInstance(env, CLASS_RTMPCALL, {});
    auto* call = Tagged<RTMPCall>(object, CLASS_RTMPCALL);
    // On this throw the holder still deletes the command.
    if (!call)
        throw Napi::Error::New(env, "EINTERNAL");
    call->m_command = holder.release();
    // The call keeps its owner by an edge, not a root: an owner that keeps its calls is still collected.
    napi_create_reference(env, owner, 0, &call->m_owner);
    if (ModuleEnv* state = ModuleEnv::Of(env))
        state->KeepNew(object, owner);
    call->m_ownerIsServer = ownerIsServer ? 1 : 0;
    // Defined, not assigned: a setter of the prototype could echo the call and free the command.
    DefineOwn(object, P_NAME, Napi::String::New(env, command->GetName()));
    DefineOwn(object, P_TRANSID, Napi::Number::New(env, command->GetTransactionId()));
    DefineOwn(object, P_CHANNELID, Napi::Number::New(env, command->m_chunkStreamId));
    DefineOwn(object, P_STREAMID, Napi::Number::New(env, command->m_streamId));
    DefineOwn(object, P_PROPS, propsValue);
    DefineOwn(object, P_ARGS, args);
    return object;
}

CallDescription ReadCallDescription(const Napi::Value& value, uint8_t encoding) {
    Napi::Env env = value.Env();
    if (!value.IsObject())
        throw Napi::TypeError::New(env, "Invalid arguments");
    Napi::Object object = value.As<Napi::Object>();
    CallDescription description;
    Napi::Value name = object.Get(PropString(env, P_NAME));
    if (!name.IsString())
        throw Napi::TypeError::New(env, "Invalid arguments");
    description.name = ReadName(name);
    // An empty name, or one too long for a stub's name buffer, is refused.
    if (description.name.empty() || description.name.size() >= RTMP::IRPCStub::kNameSize)
        throw Napi::TypeError::New(env, "Invalid arguments");
    Napi::Value callback = object.Get(PropString(env, P_CALLBACK));
    // The callback is optional; null and undefined mean none, and any other non-function throws.
    if (callback.IsFunction())
        description.callback = callback;
    else if (!callback.IsUndefined() && !callback.IsNull())
        throw Napi::TypeError::New(env, "Invalid arguments");
    Napi::Value v = object.Get(PropString(env, P_CHANNELID));
    // A channel or stream id that is not a number keeps the description's default.
    if (v.IsNumber())
        description.channelId = v.As<Napi::Number>().Uint32Value();
    v = object.Get(PropString(env, P_STREAMID));
    if (v.IsNumber())
        description.streamId = v.As<Napi::Number>().Uint32Value();
    // The arguments follow the transaction id: the first of them is the command object.
    AMFJSPairs pairs(encoding);
    Napi::Value args = object.Get(PropString(env, P_ARGS));
    if (args.IsArray()) {
        Napi::Array array = args.As<Napi::Array>();
        // Each argument is one value at least: a longer list is over the cap before it is read.
        const uint32_t length = array.Length();
        // Each element becomes at least one value, so a longer array is refused before any element
        // is converted.
        if (length > kMaxJSValues)
            throw Napi::TypeError::New(env, "Invalid arguments");
        for (uint32_t i = 0; i < length; ++i) {
            AMF::AMFVarPtr value = JSToAMF(array.Get(i), pairs);
            description.args.push_back(value.get() ? value : AMF::NewAMFNull());
        }
    } else if (!args.IsUndefined()) {
        AMF::AMFVarPtr value = JSToAMF(args, pairs);
        description.args.push_back(value.get() ? value : AMF::NewAMFNull());
    }
    // An absent argument list still sends one null, the command object's place.
    if (description.args.empty())
        description.args.push_back(AMF::NewAMFNull());
    return description;
}

RTMP::MCommand* BuildCommand(Napi::Env env, const CallDescription& description, StubTable* remoteStubs) {
    std::unique_ptr<RTMP::MCommand> command(new RTMP::MCommand(description.channelId, 0, description.streamId));
    command->ClearArguments();
    command->AddString(description.name.c_str());
    command->SetName(description.name.c_str());
    // The transaction id stays 0 unless a stub is made below.
    command->AddNumber(0.0);
    for (const AMF::AMFVarPtr& value : description.args)
        command->AddArgument(value);
    RPCStub* stub = nullptr;
    if (remoteStubs && !description.callback.IsEmpty()) {
        stub = remoteStubs->NewStub();
        // Returning null here deletes the command through the unique_ptr.
        if (!stub)
            return nullptr;
        // A stub that fails Init is taken out of the table and deleted, so no stub is left without
        // a name.
        if (stub->Init(env, description.name.c_str(), description.callback) != 0) {
            remoteStubs->ReleaseStub(stub->Id());
            return nullptr;
        }
    }
    // The command carries the stub's id; without a callback or a stub table it goes out with 0.
    if (stub)
        command->SetTransactionId(stub->Id());
    return command.release();
}

}  // namespace node
