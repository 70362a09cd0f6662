/*
 * Carries connection events to the JavaScript side and turns them into calls on the connection's
 * script object. On the posting side, media, received-byte copies, notices and commands are first
 * admitted against the connection's OwnerBacklog, then posted as event records whose payload holds
 * their cost and a counted reference to that backlog; the record's completion deletes what it owns
 * and gives the cost back, whether it is delivered or fails to post. Close reports travel in
 * records of their own without a count. On the delivery side, the Deliver functions call the
 * object's internal callback, and ConnectionObject keeps a weak reference that Hold and Drop
 * toggle.
 */
#include "src/ConnDeliveries.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "NW/NWBlockingPool.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWLogger.h"
#include "conn/NetConnCore.h"
#include "rtmp/Command.h"
#include "src/JSConvert.h"

namespace node {

namespace {

bool HasInternalCallback(Napi::Env env, Napi::Object target) {
    return target.Get(PropString(env, P_INTERNALCALLBACK)).IsFunction();
}

// A close record: the object in p1, the value in p2; the reason, line and user code, then the words.
constexpr std::size_t kCloseTextOffset = 16;
// The three 32-bit words take bytes 0 to 11 and the text pointer starts at 16, so the payload must
// hold 16 plus a pointer (24 bytes with 8-byte pointers).
static_assert(kCloseTextOffset + sizeof(const char*) <= sizeof(NW::NWEventRecord::payload));

// A counted record: the cost, then the backlog.
constexpr std::size_t kCountCostOffset = 8;
// The cost fills bytes 8 to 15 and the backlog pointer starts at 16, right after it.
constexpr std::size_t kCountBacklogOffset = 16;
static_assert(kCountBacklogOffset + sizeof(void*) <= sizeof(NW::NWEventRecord::payload));

// Gives back the count a record carries: a command's, or one counted with media.
void ReleaseCount(NW::NWEventRecord& record, bool command) {
    // Commands go through ReleaseCommandCount, whose trim answer may start a memory give-back;
    // everything else gives its media cost back and drops the backlog reference PutCount took.
    if (command) {
        bool trim = false;
        ReleaseCommandCount(record, &trim);
        if (trim)
            GiveBackAfterCommands();
        return;
    }
    uint64_t cost = 0;
    // TakeCount clears the stored pointer, so a record released twice finds null the second time
    // and gives nothing back again.
    if (RTMP::OwnerBacklog* backlog = TakeCount(record, &cost)) {
        backlog->ReleaseMedia(cost);
        backlog->Release();
    }
}

// The completion of a counted record of a command, a packet or received bytes: it is deleted, its count
// given back.
template <class T>
void FreeCounted(NW::NWEventRecord* record) {
    // p1 is cleared after the delete so the record no longer points at the freed item.
    delete record->P1<T>();
    record->p1 = 0;
    // std::is_same_v picks the command path at compile time for MCommand and the media path for
    // packets and buffers.
    ReleaseCount(*record, std::is_same_v<T, RTMP::MCommand>);
}

// The completion of a counted notice, which owns nothing.
void FreeCountedNotice(NW::NWEventRecord* record) { ReleaseCount(*record, false); }

// Posts what the backlog admitted, counted; deletes what it did not. True when owned began a drop.
template <class T>
bool PostAdmitted(IExchangeHandler* handler, uint32_t type, T* owned, const void* object,
                  RTMP::OwnerBacklog& backlog, uint64_t cost, const RTMP::OwnerBacklog::MediaVerdict& verdict) {
    // A refused item is deleted here, so the caller gives up ownership either way.
    if (!verdict.admitted) {
        delete owned;
        return verdict.dropStarts != 0;
    }
    // The type goes in the high 16 bits of the type word (type 5 gives 0x50000); p1 owns the item,
    // p2 names the object it is for, and FreeCounted<T> is the completion.
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(owned), reinterpret_cast<uintptr_t>(object),
                             false, &FreeCounted<T>);
    PostCounted(record, handler, backlog, cost);
    return false;
}

// Which bound a command passes: what the log says, and the words the close carries.
struct CommandBound {
    const char* log;
    const char* words;
};
// Read with the command verdict as index, so the rows must stay in the order of its values; the
// last two share the close words and differ only in the log, per connection or over all
// connections.
const CommandBound kCommandBounds[] = {
    {"", ""},
    {"Too many commands waiting for JavaScript on one connection", RTMP::OwnerBacklog::kTooManyCommands},
    {"Commands waiting for JavaScript on one connection hold too much memory",
     RTMP::OwnerBacklog::kCommandsTooLarge},
    {"Commands waiting for JavaScript on all connections hold too much memory",
     RTMP::OwnerBacklog::kCommandsTooLarge},
};

// Has the connection's backlog count into the totals of its owner's thread, before it counts anything.
void CountForOwner(IExchangeHandler* handler, RTMP::OwnerBacklog& backlog) {
    // With no handler or no bridge nothing is counted into the thread's totals.
    if (Exchanger* bridge = handler ? handler->Bridge() : nullptr)
        backlog.CountInto(bridge->BacklogTotals());
}

}  // namespace

void PutCount(NW::NWEventRecord& record, RTMP::OwnerBacklog& backlog, uint64_t cost) {
    // The reference taken here is given back by whoever takes the count out of the record,
    // ReleaseCount or ReleaseCommandCount.
    backlog.AddRef();
    RTMP::OwnerBacklog* held = &backlog;
    // Cost and pointer are written byte-wise into the payload at their fixed offsets.
    std::memcpy(record.payload + kCountCostOffset, &cost, sizeof cost);
    std::memcpy(record.payload + kCountBacklogOffset, &held, sizeof held);
}

void PostCounted(NW::NWEventRecord& record, IExchangeHandler* handler, RTMP::OwnerBacklog& backlog, uint64_t cost,
                 void* payload) {
    // The count is put in before posting, so the completion has a backlog to release whether the
    // record is delivered or not.
    PutCount(record, backlog, cost);
    // A record that cannot be posted is completed here, which gives the count back.
    if (PostExchangeEvent(record, handler, payload) != 0)
        NW::NWEventRecord::Invoke(record);
}

RTMP::OwnerBacklog* TakeCount(NW::NWEventRecord& record, uint64_t* cost) {
    RTMP::OwnerBacklog* backlog = nullptr;
    std::memcpy(&backlog, record.payload + kCountBacklogOffset, sizeof backlog);
    std::memcpy(cost, record.payload + kCountCostOffset, sizeof *cost);
    // Clearing the pointer makes the take one-shot: a second TakeCount on the same record returns
    // null, though cost still reads the old value.
    std::memset(record.payload + kCountBacklogOffset, 0, sizeof backlog);
    return backlog;
}

bool PostMedia(IExchangeHandler* handler, uint32_t type, RTMP::PPacket* packet, const void* object,
               RTMP::OwnerBacklog& backlog, const char* logId) {
    // The cost and stream id are read while the packet is still owned here, before admission may
    // delete it.
    const uint64_t cost = RTMP::OwnerBacklog::MediaCost(*packet);
    const uint32_t streamId = packet->header.streamId;
    CountForOwner(handler, backlog);
    const RTMP::OwnerBacklog::MediaVerdict verdict = backlog.AdmitMedia(streamId, *packet, cost);
    // Warns only when dropStarts is exactly 1; other verdicts post or drop without a log line.
    if (verdict.dropStarts == 1)
        NW::NWLogWarning("ConnDeliveries", __LINE__, "node::PostMedia",
                         "[%s] stream %u: packets waiting for JavaScript hold too much memory (%llu bytes on "
                         "this connection): dropped up to the next keyframe, and so each time again.",
                         logId ? logId : "", streamId, (unsigned long long)backlog.GetMediaBytes());
    return PostAdmitted(handler, type, packet, object, backlog, cost, verdict);
}

bool PostReceivedBytes(IExchangeHandler* handler, uint32_t type, NW::NWBuffer* copy, const void* object,
                       RTMP::OwnerBacklog& backlog, const char* logId) {
    const uint64_t cost = RTMP::OwnerBacklog::BytesCost(*copy);
    CountForOwner(handler, backlog);
    // Received bytes have no stream, so admission is asked with the cost alone.
    const RTMP::OwnerBacklog::MediaVerdict verdict = backlog.AdmitReceivedBytes(cost);
    if (verdict.dropStarts == 1)
        NW::NWLogWarning("ConnDeliveries", __LINE__, "node::PostReceivedBytes",
                         "[%s] received bytes waiting for JavaScript hold too much memory (%llu bytes on this "
                         "connection): dropped until there is room, and so each time again.",
                         logId ? logId : "", (unsigned long long)backlog.GetMediaBytes());
    return PostAdmitted(handler, type, copy, object, backlog, cost, verdict);
}

void PostNotice(IExchangeHandler* handler, uint32_t typeWord, uintptr_t p1, uintptr_t p2,
                RTMP::OwnerBacklog& backlog) {
    // Every notice costs one record's size, whatever it says.
    constexpr uint64_t kCost = sizeof(NW::NWEventRecord);
    CountForOwner(handler, backlog);
    // A notice refused by the backlog is simply not posted: it owns nothing and no drop is
    // reported.
    if (!backlog.AdmitNotice(kCost).admitted)
        return;
    NW::NWEventRecord record(typeWord, p1, p2, false, &FreeCountedNotice);
    PostCounted(record, handler, backlog, kCost);
}

bool AdmitCommand(IExchangeHandler* handler, RTMP::NetConnCore* conn, RTMP::MCommand* command, uint64_t* cost) {
    RTMP::OwnerBacklog& backlog = conn->GetBacklog();
    CountForOwner(handler, backlog);
    // Once over a bound the connection is closing; later commands are deleted without counting or
    // another close request, and *cost is left unset.
    if (backlog.IsOverBound()) {
        delete command;  // closing already
        return false;
    }
    *cost = command->GetDecodedCost();
    const RTMP::OwnerBacklog::CommandVerdict verdict = backlog.AdmitCommand(*cost);
    if (verdict == RTMP::OwnerBacklog::COMMAND_ADMITTED)
        return true;
    const CommandBound& bound = kCommandBounds[verdict];
    // The error is logged only when MarkOverBound returns true; the command is deleted and the
    // close requested either way.
    if (backlog.MarkOverBound())
        NW::NWLogError("ConnDeliveries", __LINE__, "node::AdmitCommand", "[%s] %s [%s, %llu bytes], closing it.",
                       conn->LogId(), bound.log, command->GetName(), (unsigned long long)*cost);
    delete command;
    // The close carries NW_R_QUOTA and the bound's words.
    conn->RequestClose(NW::NW_R_QUOTA, __LINE__, 0, bound.words);
    return false;
}

// The completion for command records: deletes the command and gives back its count, possibly
// starting a memory give-back.
void FreeCountedCommand(NW::NWEventRecord* record) {
    FreeCounted<RTMP::MCommand>(record);
}

void GiveBackAfterCommands() {
    // Slow (it walks every pool): never on the thread that asks.
    NW::NWBlockingPool::Shared()->Submit([] { NW::NWReleaseFreeMemory(); });
}

// Returns whether the connection is closing; trim says whether free memory should be given back. A
// record whose count was already taken gives false with trim false.
bool ReleaseCommandCount(NW::NWEventRecord& record, bool* trim) {
    uint64_t cost = 0;
    RTMP::OwnerBacklog* backlog = TakeCount(record, &cost);
    *trim = false;
    if (!backlog)
        return false;
    *trim = backlog->ReleaseCommand(cost);
    // Read before Release, since the reference this record held on the backlog ends there.
    const bool closing = backlog->IsOverBound();
    backlog->Release();
    return closing;
}

std::string ConnectionObject::ReadId(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "Invalid client id");
    std::string id = ReadName(info[0], "Invalid client id");
    // An id must be shorter than m_id's size; a longer one throws rather than being cut.
    if (id.size() >= sizeof(m_id))
        throw Napi::TypeError::New(info.Env(), "Invalid client id");
    return id;
}

// A failed napi_wrap is returned before tagging or the reference, leaving the object unwrapped.
napi_status ConnectionObject::_Wrap(const Napi::CallbackInfo& info, ClassId id, void* native, napi_finalize finalize) {
    Napi::Env env = info.Env();
    // Kept for Hold and Drop, which run without an env argument.
    m_env = env;
    napi_status status = napi_wrap(env, info.This(), native, finalize, nullptr, nullptr);
    if (status != napi_ok)
        return status;
    TagInstance(env, info.This(), id);
    // Weak until its owner takes it on: one made by hand is collected.
    napi_create_reference(env, info.This(), 0, &m_self);
    // Each connection object starts with an own, empty streams object.
    DefineOwn(info.This().As<Napi::Object>(), P_STREAMS, Napi::Object::New(env));
    return napi_ok;
}

void ConnectionObject::_DeleteSelf(napi_env env) {
    if (m_self)
        napi_delete_reference(env, m_self);
    m_self = nullptr;
}

Napi::Object ConnectionObject::Self(Napi::Env env) const {
    napi_value value = nullptr;
    napi_get_reference_value(env, m_self, &value);
    return Napi::Object(env, value);
}

void ConnectionObject::Deliver(Napi::Env env, const std::vector<napi_value>& args) {
    CallInternal(env, Self(env), args);
}

void ConnectionObject::EmitError(Napi::Env env, const char* text) {
    node::EmitError(env, Self(env), text);
}

// Makes the reference strong once; calling it again while held does nothing, so one Drop undoes
// any number of Holds.
void ConnectionObject::Hold() {
    uint32_t count = 0;
    if (!m_held && m_self && napi_reference_ref(m_env, m_self, &count) == napi_ok)
        m_held = true;
}

void ConnectionObject::Drop() {
    // The handle stays for the finalizer; only the strong count goes, so the object can be collected.
    uint32_t count = 0;
    if (m_held && m_self && napi_reference_unref(m_env, m_self, &count) == napi_ok)
        m_held = false;
}

void PostCloseReport(IExchangeHandler* handler, uint32_t type, const void* object, const CloseReport& close) {
    // No completion: a close record owns nothing and carries no count; p2 holds the value.
    NW::NWEventRecord record(type << 16, reinterpret_cast<uintptr_t>(object), close.value, false, nullptr);
    const uint32_t words[3] = {close.reason, close.line, close.userCode};
    std::memcpy(record.payload, words, sizeof words);
    // Only the pointer of why is copied, so the text it points to must stay valid until the record
    // is read.
    std::memcpy(record.payload + kCloseTextOffset, &close.why, sizeof close.why);
    PostExchangeEvent(record, handler);
}

CloseReport ReadCloseReport(const NW::NWEventRecord& record) {
    CloseReport close;
    // p2 is read back as 32 bits, the inverse of what PostCloseReport stored.
    close.value = uint32_t(record.p2);
    uint32_t words[3];
    std::memcpy(words, record.payload, sizeof words);
    close.reason = words[0];
    close.line = words[1];
    close.userCode = words[2];
    std::memcpy(&close.why, record.payload + kCloseTextOffset, sizeof close.why);
    return close;
}

Napi::Object CloseInfo(Napi::Env env, const char* message, uint32_t code, uint32_t line) {
    Napi::Object info = Napi::Object::New(env);
    info.Set(PropString(env, P_MESSAGE), Napi::String::New(env, message));
    info.Set(PropString(env, P_CODE), Napi::Number::New(env, code));
    info.Set(PropString(env, P_LINE), Napi::Number::New(env, line));
    return info;
}

void EnumerateObjects(Napi::Env env, Napi::Function fn, Napi::Value receiver, const std::vector<napi_value>& objects) {
    // An empty list still calls the callback once with (null, true), so the script always sees a
    // last call.
    if (objects.empty()) {
        CallEnumerator(env, fn, receiver, {env.Null(), Napi::Boolean::New(env, true)});
        return;
    }
    std::vector<napi_ref> refs;
    for (napi_value object : objects) {
        napi_ref ref = nullptr;
        // Strong references keep every object alive while the callback runs, even if it removes
        // them from their owners.
        napi_create_reference(env, object, 1, &ref);
        refs.push_back(ref);
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
        napi_value value = nullptr;
        napi_get_reference_value(env, refs[i], &value);
        // Each call gets (object, isLast); with three objects the flags are false, false, true. A
        // falsy return stops early.
        if (!CallEnumerator(env, fn, receiver, {value, Napi::Boolean::New(env, i + 1 == refs.size())}))
            break;
    }
    // References are deleted whether the loop ran to the end or stopped early.
    for (napi_ref ref : refs)
        napi_delete_reference(env, ref);
}

void CallInternal(Napi::Env env, Napi::Object target, const std::vector<napi_value>& args) {
    Napi::Value fn = target.Get(PropString(env, P_INTERNALCALLBACK));
    // No callback set means the event is dropped without error.
    if (fn.IsFunction())
        fn.As<Napi::Function>().Call(target, args);
}

bool CallEnumerator(Napi::Env env, Napi::Function fn, Napi::Value receiver, const std::vector<napi_value>& args) {
    try {
        return fn.Call(receiver, args).ToBoolean().Value();
    } catch (const Napi::Error& error) {
        // An exception thrown by the callback is raised as uncaught and stops the enumeration.
        napi_fatal_exception(env, error.Value());
        return false;
    }
}

void EmitError(Napi::Env env, Napi::Object target, const char* text) {
    Napi::Value emit = target.Get("emit");
    // Without an emit method the text goes to the error log instead.
    if (!emit.IsFunction()) {
        NW::NWLogError("ConnDeliveries", __LINE__, "node::EmitError", "%s", text);
        return;
    }
    Napi::Error error = Napi::Error::New(env, text);
    emit.As<Napi::Function>().Call(target, {PropString(env, P_ERROR), error.Value()});
}

void DeliverData(Napi::Env env, Napi::Object target, RTMP::PPacket* packet) {
    if (!packet)
        return;
    // Without a callback the packet is deleted here, since nothing would convert it.
    if (!HasInternalCallback(env, target)) {
        delete packet;
        return;
    }
    CallInternal(env, target, {PropString(env, P_DATA), FLVTagToJS(env, packet)});
}

void DeliverDataSent(Napi::Env env, Napi::Object target, RTMP::PPacket* packet) {
    if (!packet)
        return;
    if (!HasInternalCallback(env, target)) {
        delete packet;
        return;
    }
    CallInternal(env, target, {PropString(env, P_DATASENTDONE), FLVTagToJS(env, packet)});
}

void DeliverBufferEvent(Napi::Env env, Napi::Object target, uint32_t kind, uint32_t streamId) {
    std::vector<napi_value> args{PropString(env, P_BUFFEREVENT), Napi::Number::New(env, kind),
                                 Napi::Number::New(env, streamId)};
    // Only the dropped-for-JavaScript kind gets a fourth argument with the reason text.
    if (kind == kBufferDroppedForJS) {
        Napi::Object info = Napi::Object::New(env);
        // Stream 0: copies of the connection's received bytes.
        info.Set(PropString(env, P_MESSAGE),
                 Napi::String::New(env, streamId == 0 ? RTMP::OwnerBacklog::kReceivedBytesTooLarge
                                                      : RTMP::OwnerBacklog::kPacketsTooLarge));
        args.push_back(info);
    }
    CallInternal(env, target, args);
}

void DeliverRawData(Napi::Env env, Napi::Object target, NW::NWBuffer* buffer) {
    if (!HasInternalCallback(env, target)) {
        delete buffer;
        return;
    }
    // A null buffer reaches the script as null.
    Napi::Value data = buffer ? Napi::Value(NewBufferFromNWBuffer(env, buffer)) : env.Null();
    CallInternal(env, target, {PropString(env, P_RECVRAWDATA), data});
}

void DeliverRawDataSent(Napi::Env env, Napi::Object target) {
    CallInternal(env, target, {PropString(env, P_SENTRAWDATA)});
}

void DeliverPing(Napi::Env env, Napi::Object target, uint32_t subType) {
    CallInternal(env, target, {PropString(env, P_ACTIVECHECK), Napi::Number::New(env, subType)});
}

void DeliverError(Napi::Env env, Napi::Object target, const char* where, const char* message) {
    // Builds where[message]: "play" and "timeout" give "play[timeout]"; a null part becomes empty.
    std::string text = where ? where : "";
    text += "[";
    text += message ? message : "";
    text += "]";
    EmitError(env, target, text.c_str());
}

}  // namespace node
