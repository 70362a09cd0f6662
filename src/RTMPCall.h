#pragma once
// RTMPCall, the JavaScript object of one received command, and the call stubs: requests and calls
// waiting for their answers with the JavaScript callbacks that get them. On the JavaScript thread.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "rtmp/Command.h"
#include "rtmpmsg/AMF.h"
#include "src/Module.h"

namespace node {

class RTMPServerWrap;

// A request or call waiting for its answer, with the JavaScript callback that gets it.
class RPCStub : public RTMP::IRPCStub {
    NW_FIXED_ALLOC(RPCStub, "RPCStub", 32)
public:
    RPCStub() = default;
    ~RPCStub() override;
    // 0; 63 for a name too long for the stub.
    uint32_t Init(napi_env env, const char* name, napi_value callback);
    napi_value GetCallback(napi_env env) const;
    uint32_t Id() const { return m_stubId; }

private:
    napi_env m_env = nullptr;
    napi_ref m_callback = nullptr;
};

// Stubs by id; ids of one table start at 1 and grow by one.
class StubTable {
public:
    ~StubTable() { Clear(); }
    RPCStub* NewStub();
    RPCStub* FindStub(uint32_t id);
    void ReleaseStub(uint32_t id);
    RPCStub* TakeStub(uint32_t id);
    // Ids start at 1 again: a renewed connect is answered as transaction 1.
    void Clear();
    // Moves every stub out (ids start again at 1).
    void TakeAll(std::vector<RPCStub*>* out);
    std::size_t Size() const { return m_stubs.size(); }

private:
    uint32_t m_nextId = 1;
    std::unordered_map<uint32_t, RPCStub*> m_stubs;
};

// Takes every stub out of table and calls each one's callback once, with receiver and the arguments args
// makes for it, deleting the stub: the answer of requests and calls whose connection has gone. A callback
// that throws does not keep the others from theirs; the first exception is thrown on after them all.
void CallBackEach(Napi::Env env, StubTable& table, Napi::Object receiver,
                  const std::function<std::vector<napi_value>(RPCStub&)>& args);

class RTMPCall {
    NW_FIXED_ALLOC(RTMPCall, "RTMPCall", 32)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPCall objects.";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    RTMP::MCommand* Take() {
        RTMP::MCommand* command = m_command;
        m_command = nullptr;
        return command;
    }
    RTMP::MCommand* Command() const { return m_command; }
    // The server whose client sent the command, or null (a call made by hand or on a NetConnection).
    RTMPServerWrap* OwnerServer(napi_env env) const;

    RTMP::MCommand* m_command = nullptr;
    napi_ref m_owner = nullptr;  // weak: the call's object keeps its owner's
    uint8_t m_ownerIsServer = 0;
    uint8_t m_echoed = 0;

    ~RTMPCall();

private:
    struct EchoArgs;
    static EchoArgs ReadEcho(const Napi::CallbackInfo& call);
    static Napi::Value Echo(const Receiver& receiver, EchoArgs& args);
    static void Finalize(napi_env env, void* native, void* hint);
};

// The JavaScript object of a command (takes the command); an empty object after an "error" emitted on
// owner for a malformed one.
Napi::Object MakeCallObject(Napi::Env env, RTMP::MCommand* command, Napi::Object owner, bool ownerIsServer);
// A call as JavaScript describes it ({name, callback, channelId, streamId, args}), read whole: its
// arguments already converted for the encoding they were read for.
struct CallDescription {
    std::string name;
    Napi::Value callback;  // a function, or empty
    uint32_t channelId = 3;
    uint32_t streamId = 0;
    std::vector<AMF::AMFVarPtr> args;
};
// TypeError "Invalid arguments" for a description that is no object, names nothing (no name, an empty
// one, one too long for a stub) or has a callback that is no function.
CallDescription ReadCallDescription(const Napi::Value& description, uint8_t encoding);
// The command of a description, with a stub of remoteStubs for its callback (none without one), or null
// when no stub can be had.
RTMP::MCommand* BuildCommand(Napi::Env env, const CallDescription& description, StubTable* remoteStubs);
// Calls fn of target with args when it is a function; the JavaScript exception is thrown on.
void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args);
// target.emit(name, Error(text)) when target has emit.
void EmitError(Napi::Env env, Napi::Object target, const char* text);

}  // namespace node
