#pragma once
// What every connection class (RTMPClient, NetConnection, RTSPConnection) does the same way: its object
// and id, and the deliveries it hands to its JavaScript object: media packets, raw bytes, pings and
// errors. One body each, so the classes cannot drift apart.
//
// Who runs what (the threads of NW/NWTask.h):
// - "Worker side" functions run in a connection's reports, on its task: a task worker or the socket
//   poller, so never block here. They post records to the bridge (src/Exchanger.h) and touch nothing of
//   JavaScript; the object they name is the connection's user data, carried in the record, never read.
// - A record's completion (FreeP1, FreeP2, FreeCountedCommand) runs once, where the record ends: on the
//   JavaScript thread after it ran or was discarded, on the posting worker when the post failed.
// - Everything else runs on the JavaScript thread, in a class's methods or its records' dispatch.
// - What a function takes is its own from the call on, whatever it answers: the caller does not touch it
//   again. On the worker side it goes to the record posted, whose completion frees it unless the
//   JavaScript side took it out first (nulling the pointer), or is deleted at once when nothing is posted.
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <napi.h>

#include "NW/NWBuffer.h"
#include "NW/NWEvent.h"
#include "NW/NWLogger.h"
#include "conn/OwnerBacklog.h"
#include "rtmpmsg/Packet.h"
#include "src/Exchanger.h"
#include "src/Module.h"

namespace RTMP {
class MCommand;
class NetConnCore;
}  // namespace RTMP

namespace node {

// The native part of a connection's JavaScript object: its id, and its object, weak until the
// connection's owner (a server's registry, a connector) takes it on and strong until the connection ends.
// The JavaScript object owns it: T's finalizer ends with _DeleteSelf and deletes it. JavaScript thread
// only; workers carry its address in records without reading it.
class ConnectionObject {
public:
    Napi::Object Self(Napi::Env env) const;
    // _internalCallback(args) on the object.
    void Deliver(Napi::Env env, const std::vector<napi_value>& args);
    void EmitError(Napi::Env env, const char* text);
    // The owner takes it on, and lets it go (it can be collected then).
    void Hold();
    void Drop();

    // The constructor of class T (id): the id argument checked, the object made and wrapped on the
    // receiver with T's finalizer. The object has a "streams" property, an empty object.
    template <class T>
    static T* NewObject(const Napi::CallbackInfo& info, ClassId id, const char* createFailed, napi_finalize finalize) {
        const std::string connId = ReadId(info);
        T* object = new (std::nothrow) T;
        if (!object)
            throw Napi::Error::New(info.Env(), createFailed);
        std::memcpy(object->m_id, connId.c_str(), connId.size() + 1);
        if (napi_status status = object->_Wrap(info, id, object, finalize); status != napi_ok) {
            delete object;
            NAPI_THROW_IF_FAILED(info.Env(), status, nullptr);
        }
        return object;
    }
    // The object of the receiver when it is of class T (id); TypeError otherwise.
    template <class T>
    static T* Of(const Napi::CallbackInfo& info, ClassId id) {
        T* object = Tagged<T>(info.This(), id);
        if (!object)
            throw Napi::TypeError::New(info.Env(), "Invalid arguments");
        return object;
    }
    template <class T>
    static T* Of(const Receiver& receiver, ClassId id) {
        T* object = Tagged<T>(receiver.self, id);
        if (!object)
            throw Napi::TypeError::New(receiver.env, "Invalid arguments");
        return object;
    }
    // Defines class T (Id, name) with its methods and the accessors "connected" (T::Connected()) and
    // "instanceCount" (live objects of T's pool).
    template <class T, ClassId Id>
    static void DefineConnectionClass(Napi::Env env, Napi::Object exports, const char* name,
                                      std::vector<napi_property_descriptor> properties) {
        properties.push_back(Accessor("connected", &ConnectedAccessor<T, Id>));
        properties.push_back(Accessor("instanceCount", &InstanceCountAccessor<T, Id>));
        DefineClass(env, exports, Id, name, &Construct<T>, properties);
    }
    template <class T, ClassId Id>
    static napi_value ConnectedAccessor(napi_env env, napi_callback_info info) {
        return Guard(env, [&]() -> napi_value {
            return Napi::Boolean::New(env, Of<T>(Napi::CallbackInfo(env, info), Id)->Connected());
        });
    }
    template <class T, ClassId Id>
    static napi_value InstanceCountAccessor(napi_env env, napi_callback_info info) {
        return Guard(env, [&]() -> napi_value {
            Of<T>(Napi::CallbackInfo(env, info), Id);
            return Napi::Number::New(env, double(T::FixedAlloc().GetCount()));
        });
    }

    napi_env m_env = nullptr;
    napi_ref m_self = nullptr;
    bool m_held = false;  // m_self is strong
    char m_id[33] = {};

protected:
    ~ConnectionObject() = default;
    // The finalizer's part: the object's handle goes.
    void _DeleteSelf(napi_env env);

private:
    // The id argument of a constructor: a string that fits m_id, else TypeError "Invalid client id".
    static std::string ReadId(const Napi::CallbackInfo& info);
    napi_status _Wrap(const Napi::CallbackInfo& info, ClassId id, void* native, napi_finalize finalize);
};

// Completions of posted records: what the JavaScript side did not take is deleted here.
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

// Worker side: posts to handler a record of type carrying owned (p1; deleted when the post fails or the
// JavaScript side does not take it) and the connection's object (p2).
template <typename T>
void PostOwned(IExchangeHandler* handler, uint32_t type, T* owned, const void* object) {
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(owned), reinterpret_cast<uintptr_t>(object),
                             false, &FreeP1<T>);
    if (PostExchangeEvent(record, handler) != 0)
        delete owned;
}

// Records that carry a count of their connection's backlog (OwnerBacklog): the backlog, one reference
// of its own, and the cost, in the payload after a first word left to the record's class. Whoever runs
// the record's callback (the drain after the record ran, or the poster when the post failed) counts it
// out, unless the JavaScript side took the count out first (TakeCount).
// Worker side: takes the reference before the record is posted.
void PutCount(NW::NWEventRecord& record, RTMP::OwnerBacklog& backlog, uint64_t cost);
// Worker side: puts the count in the record (whose completion gives it back) and posts it to handler
// (with payload, a buffer of the handler's); a record the post refuses is completed at once.
void PostCounted(NW::NWEventRecord& record, IExchangeHandler* handler, RTMP::OwnerBacklog& backlog, uint64_t cost,
                 void* payload = nullptr);
// The count of the record, taken out of it (null when it carries none): the caller counts the cost out
// and then releases the backlog. The JavaScript thread, or a completion.
RTMP::OwnerBacklog* TakeCount(NW::NWEventRecord& record, uint64_t* cost);

// Worker side: a media packet of a connection for JavaScript (a received one, or the copy of one sent),
// posted as PostOwned does and counted in the connection's backlog until its record has run. A packet
// past the backlog's bounds is deleted instead (logged, with the connection's logId, at its stream's
// first drop). Answers true when the packet began a drop of its stream: the caller tells the application.
bool PostMedia(IExchangeHandler* handler, uint32_t type, RTMP::PPacket* packet, const void* object,
               RTMP::OwnerBacklog& backlog, const char* logId);
// Worker side: a copy of bytes the connection received ("recvRawdata"), counted with its media and
// dropped past the same bounds until there is room again. True when the copy began a drop.
bool PostReceivedBytes(IExchangeHandler* handler, uint32_t type, NW::NWBuffer* copy, const void* object,
                       RTMP::OwnerBacklog& backlog, const char* logId);
// Worker side: a notice that carries nothing (typeWord, p1 and p2 as the record takes them), counted
// with the connection's media; past the bounds it is not posted, so a peer's flood of what the notice
// tells (pings) waits no faster than JavaScript takes it.
void PostNotice(IExchangeHandler* handler, uint32_t typeWord, uintptr_t p1, uintptr_t p2,
                RTMP::OwnerBacklog& backlog);

// Worker side, in conn's OnCommand: counts a command of conn in its backlog, or (past a bound) deletes
// it and has the connection closed with the bound's words. True: the command is still the caller's, who
// posts it to handler with the count (cost, PutCount, FreeCountedCommand); false: refused, and the
// command is gone. Like the other counted posts, it has the backlog count into the totals of handler's
// JavaScript thread from its first count on.
bool AdmitCommand(IExchangeHandler* handler, RTMP::NetConnCore* conn, RTMP::MCommand* command, uint64_t* cost);
// The completion of a counted command's record: the command (p1) is deleted and the count released.
void FreeCountedCommand(NW::NWEventRecord* record);
// JavaScript side of a counted command's record: counts it out at once. True when its connection is
// closing past a bound (what it still had queued goes unread); *trim when its thread has no command
// waiting any more and memory is worth giving back.
bool ReleaseCommandCount(NW::NWEventRecord& record, bool* trim);
// What to do with *trim without a server to ask (whose manager trims on its own task, and once more a
// while later): the memory is given back on the blocking pool. The signal is the process's, given to
// whichever release finds the last command gone, so whoever gets it acts on it.
void GiveBackAfterCommands();

// The kind of "bufferEvent" that tells of packets for JavaScript dropped (0 is a live player's send
// queue dropping packets).
constexpr uint32_t kBufferDroppedForJS = 1;
// _internalCallback("bufferEvent", kind, streamId), with {message} for packets dropped for JavaScript.
void DeliverBufferEvent(Napi::Env env, Napi::Object target, uint32_t kind, uint32_t streamId);

// The close of a connection (or of one of its streams: value is then the stream's id) as its record
// carries it; why is the connection's own words for it (a literal), or null.
struct CloseReport {
    uint32_t value = 0;
    uint32_t reason = 0;
    uint32_t line = 0;
    uint32_t userCode = 0;
    const char* why = nullptr;
};
// Worker side: posts the close to handler as a record of type for the connection's object; why travels
// as a pointer, so it must be a literal.
void PostCloseReport(IExchangeHandler* handler, uint32_t type, const void* object, const CloseReport& close);
// JavaScript side.
CloseReport ReadCloseReport(const NW::NWEventRecord& record);
// {message, code, line}: what a "close" delivery tells of a close with a reason.
Napi::Object CloseInfo(Napi::Env env, const char* message, uint32_t code, uint32_t line);

// Runs the dispatch of a record of type at the bridge (JavaScript thread): the application's own
// exception goes on (reported as uncaught); anything else is logged under file and fn.
template <typename F>
void DispatchLogged(const char* file, const char* fn, uint32_t type, F&& dispatch) {
    try {
        dispatch();
    } catch (const Napi::Error&) {
        throw;
    } catch (const std::exception& error) {
        NW::NWLogError(file, __LINE__, fn, "Failed to dispatch event[%lu]: %s", (unsigned long)type, error.what());
    } catch (...) {
        NW::NWLogError(file, __LINE__, fn, "Failed to dispatch event[%lu]", (unsigned long)type);
    }
}

// Calls fn(object, last) for each of objects, each held until the walk ends (the callback may change the
// list the objects came from); an exception is reported as uncaught and ends the walk, as does a false
// answer.
void EnumerateObjects(Napi::Env env, Napi::Function fn, Napi::Value receiver, const std::vector<napi_value>& objects);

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
