/*
 * Runs outgoing RTMP client connections and the manager that creates, finds and times them. Each
 * NetConnOut works on its own task: posted events (connect, tick, lookup answer, commands, stream
 * events) reach _OnEvent and are handled there. A connect parses the URL, looks the host up
 * (numerically, directly, or through the manager's resolver), opens TCP under a deadline timer,
 * runs the handshake (C0C1 sent, S0 then S1S2 read, C2 sent) and sends the connect command; failed
 * attempts are retried after a doubling delay when the owner asks for it. NetConnOutMgr guards its
 * id table, its set of all connections and its set of live ones with one mutex. It follows
 * time-out options as they change, and a ticker posts the current values to every live connection.
 * Stop stops the resolver, posts a close to every connection and waits, with a bound, for them and
 * for its own task to end.
 */
#include "conn/NetConnOut.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWLogger.h"
#include "NW/NWSocket.h"
#include "NW/NWSync.h"
#include "NW/NWTask.h"
#include "platform/NetAddr.h"
#include "conn/NetStreamOut.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(NetConnOut);

namespace {

// Source tag passed to every log call in this file.
constexpr const char* kSource = "NetConnOut";
// Hex dump of an undecodable command: at most this many payload bytes.
constexpr uint32_t kMaxHexBytes = 8192;

// The time-out values a tick carries to a connection.
struct TickValues {
    // All values are in the units of NetConnCore::Now(), which the log texts give as seconds. The
    // struct is copied by size into the event payload and copied back out in _OnTickEvent, so it
    // must stay plain data.
    uint32_t now, acInterval, deadTimeout, activeTimeout, pullIdle;
};

// What the resolver found for one attempt.
struct Resolved {
    // attempt is the m_attempt value that started the look-up; _OnResolved ignores answers for any
    // other attempt. result is 0 when an address was found, otherwise an NW result code.
    uint32_t attempt;
    uint32_t result;
    NW::NWSockAddr address;
};

// The look-up of a host that is an address already: no name server is asked.
bool NumericHost(const char* host, int family, NW::NWSockAddr* address) {
    // Sixteen bytes hold an IPv6 address; for IPv4 only the first four are used. nw_inet_pton
    // returns 1 only for a literal address of the given family, so a host name falls through to a
    // real look-up. The port is left at 0 here, and _OnResolved sets it from the URL.
    uint8_t bytes[16];
    if (NW::nw_inet_pton(family, host, bytes) != 1)
        return false;
    if (family == NW::NW_AF_INET6)
        NW::nw_sockaddr_fromin6(address, bytes, 0);
    else
        NW::nw_sockaddr_fromin(address, bytes, 0);
    return true;
}

}  // namespace

// The arguments of one connect request. When posted, they live on the heap and belong to the event
// record, which frees them through _FreeConnectArgs.
struct NetConnOut::ConnectArgs {
    std::string url;
    ::AMF::AMFVarPtr data;
    ::AMF::AMFVarPtr extra;
};

// ---- statistics record ----

void RecordStats::AddBytesRecv(uint64_t bytes) {
    // Without a record nothing is counted. Every RecordStats method guards the same way, so the
    // connection can call them whether or not stats are kept.
    if (record)
        record->AddReceived(0, bytes);
}
void RecordStats::AddBytesSent(uint64_t bytes) {
    if (record)
        record->AddSent(0, bytes);
}
void RecordStats::AddPacketsRecv(uint64_t count) {
    if (record)
        record->AddReceived(count, 0);
}
void RecordStats::AddPacketsSent(uint64_t count) {
    if (record)
        record->AddSent(count, 0);
}
void RecordStats::SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t time) {
    if (record) {
        record->SetAddresses(local, peer);
        record->SetAcceptTime(time);
    }
}
void RecordStats::SetUrl(const char* url) {
    if (record)
        record->SetUrl(url);
}
// The totals are written in this order: bytes received, bytes sent, messages received, messages
// sent. Without a record all four are 0.
void RecordStats::GetTotals(uint64_t out[4]) {
    if (!record) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const RTMPStats::Counters c = record->GetCounters();
    out[0] = c.bytesReceived;
    out[1] = c.bytesSent;
    out[2] = c.messagesReceived;
    out[3] = c.messagesSent;
}

// ---- connection ----

uint32_t NetConnOut::RetryDelayMs(const RetryPolicy& policy, uint32_t n) {
    // Doubles firstMs n times but stops once maxMs is reached, then caps the result. For example,
    // with firstMs 500 and maxMs 8000, n=3 gives 500, 1000, 2000, 4000 and returns 4000, while
    // n=10 stops at 8000. The 64-bit value holds one doubling past 32 bits before the cap applies,
    // and a firstMs above maxMs returns maxMs.
    uint64_t delay = policy.firstMs;
    for (uint32_t i = 0; i < n && delay < policy.maxMs; ++i)
        delay *= 2;
    return uint32_t(std::min<uint64_t>(delay, policy.maxMs));
}

// m_swfUrl starts empty; SendConnect draws its value for each connect.
NetConnOut::NetConnOut()
    : m_id{}, m_publishId(0), m_ipv6(false), m_mgr(nullptr), m_sockMgr(nullptr), m_timerMgr(nullptr),
      m_retryTimer(nullptr), m_streamSerial(0), m_pendingConnects(0), m_cancelledConnect(false), m_connected(false),
      m_retryScheduled(false), m_socketTried(false), m_connectTime(0), m_retries(0), m_scheduledRetryMs(0), m_swfUrl{} {
    m_maxPeerChunkSize = 65535;
}

// Cancels any lookup and detaches both timers before the streams are cleared, so no queued timer
// step runs on a destroyed connection.
NetConnOut::~NetConnOut() {
    _CancelRetry();
    m_streams.Clear();
}

// snprintf truncates to m_id's size and always terminates the string; a null id becomes empty.
void NetConnOut::SetId(const char* id) { std::snprintf(m_id, sizeof(m_id), "%s", id ? id : ""); }

// The base receives the RecordStats wrapper only when a record exists, so a null m_stats means no
// stats are kept. RemoveConnection passes nullptr here before it removes the record.
void NetConnOut::SetStatsRecord(RTMPStats* record) {
    m_record.record = record;
    SetStats(record ? &m_record : nullptr);
}

// The manager is optional. Without one, m_timerMgr stays null, so _ArmDeadline and _ScheduleRetry
// arm no timers and the EV_DEADLINE and EV_RETRY events must drive them instead.
uint32_t NetConnOut::Start(NW::NWTaskMgr* taskMgr, NW::NWSocketMgr* sockMgr, NetConnOutMgr* manager,
                           NW::NWSocket* socket, uint32_t publishId, bool ipv6) {
    m_sockMgr = sockMgr;
    m_mgr = manager;
    m_publishId = publishId;
    m_ipv6 = ipv6;
    if (manager) {
        m_timerMgr = manager->GetTimerMgr();
        m_retryPolicy = manager->GetRetryPolicy();
    }
    const uint32_t r = StartCore(taskMgr, manager, nullptr, socket, "NetConnOut");
    // The client acknowledges at the full window the server asked for.
    m_ackAtFullWindow = 1;
    return r;
}

// The event type goes in the top 16 bits of the first word. If PostEvent refuses, the args are
// deleted here; otherwise the record owns them until _FreeConnectArgs runs.
void NetConnOut::PostConnect(const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra) {
    auto* args = new ConnectArgs;
    args->url = url ? url : "";
    args->data = data;
    args->extra = extra;
    if (!PostEvent(uint32_t(EV_CONNECT) << 16, reinterpret_cast<uintptr_t>(args), 0, false, &NetConnOut::_FreeConnectArgs))
        delete args;
}

// The direct form of a connect, with the args on the stack. As in the timer turns, CheckShutdown
// must return 0 for _Connect to run, and it is called again after the step.
void NetConnOut::HandleConnect(const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra) {
    ConnectArgs args;
    args.url = url ? url : "";
    args.data = data;
    args.extra = extra;
    if (CheckShutdown() == 0)
        _Connect(&args);
    CheckShutdown();
}

// Clearing p1 leaves the record with no pointer to the freed args.
void NetConnOut::_FreeConnectArgs(NW::NWEventRecord* record) {
    delete record->P1<ConnectArgs>();
    record->p1 = 0;
}

void NetConnOut::PostTick(uint32_t now, uint32_t acInterval, uint32_t deadTimeout, uint32_t activeTimeout,
                          uint32_t pullIdle) {
    const TickValues values{now, acInterval, deadTimeout, activeTimeout, pullIdle};
    // The tick values travel in the event payload, copied by size, so no free callback is needed.
    PostEvent(uint32_t(EV_TICK) << 16, 0, 0, &values, sizeof(values), false, nullptr);
}

void NetConnOut::PostResolved(uint32_t attempt, uint32_t result, const NW::NWSockAddr& address) {
    // Called from the resolver's answer, under the manager's lock. The record owns the Resolved
    // and _FreeResolved deletes it.
    auto* resolved = new Resolved{attempt, result, address};
    PostEvent(uint32_t(EV_RESOLVED) << 16, reinterpret_cast<uintptr_t>(resolved), 0, false,
              &NetConnOut::_FreeResolved);
}

void NetConnOut::_FreeResolved(NW::NWEventRecord* record) {
    delete record->P1<Resolved>();
    record->p1 = 0;
}

void NetConnOut::PostStreamEvent(uint32_t streamId, uint32_t serial, uint32_t kind, uintptr_t argument,
                                 uint32_t value, NW::NWEventCallback callback) {
    // The payload is the serial followed by the value; _OnStreamEvent reads the first word as the
    // serial. The kind sits in bits 8 to 15 of the type word, masked to a byte, so a kind of 0x1FF
    // is sent as 0xFF.
    const uint32_t words[2] = {serial, value};
    PostEvent(uint32_t(EV_STREAM) << 16 | (kind & 0xFF) << 8, argument, streamId, words, sizeof(words), false,
              callback);
}

// An event carries both a stream id and a serial. If a newer stream now holds that id, its serial
// differs and the event finds nothing.
NetStreamOut* NetConnOut::GetStream(uint32_t streamId, uint32_t serial) const {
    NetStreamOut* stream = m_streams.Get(int32_t(streamId));
    return stream && stream->GetSerial() == serial ? stream : nullptr;
}

// The stream leaves the map before Stop and delete, so nothing looks it up while it is being torn
// down.
void NetConnOut::RemoveStream(uint32_t streamId) {
    NetStreamOut* stream = m_streams.TakeKey(int32_t(streamId));
    if (stream == nullptr)
        return;
    stream->Stop();
    delete stream;
}

// The hex dump of the failed command shows at most kMaxHexBytes of its payload.
void NetConnOut::ReportDecodeFailure(PPacket& packet, uint32_t line) {
    _ReportDecodeFailure(packet, kMaxHexBytes, line);
}

// ---- events ----

void NetConnOut::_OnEvent(NW::NWEventRecord& record) {
    // The type sits in the top bits of the record's first word, as the Post methods build it.
    // Unknown types only run the record's callback, if it has one.
    switch (record.Type()) {
    case EV_START:
        _OnStartEvent();
        break;
    case EV_CONNECT:
        _Connect(record.P1<ConnectArgs>());
        break;
    case EV_RETRY:
        _OnRetryDue();
        break;
    case EV_RESOLVED:
        _OnResolvedEvent(record);
        break;
    case EV_DEADLINE:
        _OnDeadline();
        break;
    case EV_PING:
        _OnPing();
        break;
    case EV_FLUSH:
        Flush();
        break;
    case EV_TICK:
        _OnTickEvent(record);
        break;
    case EV_COMMAND:
        _OnCommandEvent(record);
        break;
    case EV_STREAM:
        _OnStreamEvent(record);
        break;
    case EV_STREAM_MEDIA:
        _OnStreamMediaEvent(record);
        break;
    case EV_STREAM_COMMAND:
        _OnStreamCommandEvent(record);
        break;
    case EV_SEND_CLOSED:
        _OnSendClosedEvent();
        break;
    default:
        if (record.callback)
            NW::NWEventRecord::Invoke(record);
        break;
    }
}

void NetConnOut::_OnStartEvent() {
    // All three times start now, so the first ping and the active-time limit are counted from the
    // start. Moving to active starts the manager's ticker when this is the first live connection.
    m_lastIoTime = m_acceptTime = m_lastPingTime = Now();
    m_runLevel = LEVEL_RUNNING;
    if (m_manager)
        m_manager->MoveToActive(this);
    if (m_owner)
        m_owner->OnStarted(this);
}

void NetConnOut::_OnResolvedEvent(NW::NWEventRecord& record) {
    if (const Resolved* resolved = record.P1<Resolved>())
        _OnResolved(resolved->attempt, resolved->result, resolved->address);
}

void NetConnOut::_OnTickEvent(NW::NWEventRecord& record) {
    TickValues v;
    // The payload was copied in by PostTick with the same size.
    std::memcpy(&v, record.payload, sizeof(v));
    // A ping is due once acInterval has passed since the last one. For example, with the last ping
    // at 950 and an interval of 60, a tick at 1000 sends nothing and a tick at 1010 pings. An
    // interval of 0 asks on every tick, but _OnPing sends only on an open, established connection.
    if (v.now >= m_lastPingTime + v.acInterval)
        _OnPing();
    // Silence is judged by what arrives: our own pings still complete as sends to a stalled peer.
    if (v.deadTimeout != 0 && uint64_t(v.now) >= uint64_t(GetLastRecvTime()) + v.deadTimeout) {
        // Only one of the three checks acts per tick: a close for silence or for age comes first,
        // and idle pulls are checked only when neither fired.
        NW::NWLogWarning(kSource, __LINE__, "RTMP::NetConnOut::_EventProc",
                         "[%s] nothing received for %u seconds: closing", m_id, v.deadTimeout);
        RequestClose(NW::NW_R_TIMEDOUT, __LINE__);
    } else if (v.activeTimeout != 0 && uint64_t(v.now) >= uint64_t(m_acceptTime) + v.activeTimeout) {
        // m_acceptTime is reset by each successful TCP connect. With the default of 36000, a
        // connection opened at time 100 is closed on the first tick at or after 36100.
        NW::NWLogWarning(kSource, __LINE__, "RTMP::NetConnOut::_EventProc",
                         "[%s] open for %u seconds, the longest allowed: closing", m_id, v.activeTimeout);
        RequestClose(NW::NW_R_TIMEDOUT, __LINE__);
    } else if (v.pullIdle != 0) {
        // A pullIdle of 0 turns this check off.
        _DropIdlePulls(v.now, v.pullIdle);
    }
}

void NetConnOut::_DropIdlePulls(uint32_t now, uint32_t pullIdle) {
    // A pulled stream whose upstream stalls, or never had the stream, brings nothing: it is dropped for
    // the owner to pull again, while the connection's other streams go on.
    std::vector<uint32_t> idle;
    // Ids are collected first and each is looked up again before its close, so closing a stream
    // never changes the map while ForEach is walking it.
    m_streams.ForEach([&](int32_t id, NetStreamOut* stream) {
        if (stream->IsPullIdle(now, pullIdle))
            idle.push_back(uint32_t(id));
    });
    for (uint32_t id : idle) {
        if (NetStreamOut* stream = GetStream(id)) {
            NW::NWLogWarning(kSource, __LINE__, "RTMP::NetConnOut::_EventProc",
                             "[%s] stream %u pulled nothing for %u seconds: dropped", m_id, id, pullIdle);
            stream->CloseWithCommand(NW::NW_R_TIMEDOUT);
        }
    }
}

void NetConnOut::_OnCommandEvent(NW::NWEventRecord& record) {
    MCommand* command = record.P1<MCommand>();
    // _HandlePostedCommand now owns the command. It deletes it, sends it, or passes it on to the
    // owner or a stream.
    record.p1 = 0;  // taken
    if (command)
        _HandlePostedCommand(command, record.p2 != 0);
}

void NetConnOut::_OnStreamEvent(NW::NWEventRecord& record) {
    uint32_t serial = 0;
    // p2 holds the stream id and the first payload word holds the serial, as written by
    // PostStreamEvent.
    std::memcpy(&serial, record.payload, sizeof(serial));
    if (NetStreamOut* stream = GetStream(uint32_t(record.p2), serial))
        stream->OnEvent(record);
}

void NetConnOut::_OnStreamMediaEvent(NW::NWEventRecord& record) {
    PPacket* packet = record.P1<PPacket>();
    if (NetStreamOut* stream = GetStream(uint32_t(record.p2)); stream && packet)
        stream->SendMediaMessage(*packet);
}

void NetConnOut::_OnStreamCommandEvent(NW::NWEventRecord& record) {
    MCommand* command = record.P1<MCommand>();
    if (NetStreamOut* stream = GetStream(uint32_t(record.p2)); stream && command) {
        stream->SendCommand(*command);
        // Flushed right away so the command leaves without waiting for other traffic.
        Flush();
    }
}

void NetConnOut::_OnSendClosedEvent() {
    // The reply is queued with transaction id 1 before _CloseOnceSent is called, and the flush
    // comes last.
    MRConnect reply(MRConnect::KIND_CLOSED, 3, 0);
    reply.SetTransactionId(1);
    SendCommand(reply);
    _CloseOnceSent();
    Flush();
}

void NetConnOut::_HandlePostedCommand(MCommand* command, bool deliver) {
    // When delivering, a command for stream 0 goes to the owner, and any other goes to its
    // stream's OnStatus. If neither target exists, the command is deleted.
    if (deliver) {
        if (command->m_streamId == 0) {
            if (m_owner) {
                m_owner->OnCommand(command, this);
                return;
            }
        } else if (NetStreamOut* stream = GetStream(command->m_streamId)) {
            stream->OnStatus(command);
            return;
        }
        // Reached when there is no owner for stream 0, or no stream with the command's id.
        delete command;
        return;
    }
    // Sending: a command for a known stream goes out through that stream. Any other command,
    // including one for a stream id that no longer exists, goes out on the connection.
    NetStreamOut* stream = command->m_streamId ? GetStream(command->m_streamId) : nullptr;
    // The fourth argument of play is the stream name. The part from '?' on is stripped before the
    // stream records the name, so "abc?def" is recorded as "abc", while "?def" is kept whole.
    if (stream && std::strcmp(command->GetName(), "play") == 0 && command->ArgumentCount() > 3) {
        if (::AMF::AMFString* name = ::AMF::AsString(command->RefArgument3())) {
            std::string text = name->c_str();
            const size_t question = text.find('?');
            // A name that starts with the query is kept whole.
            if (question != std::string::npos && question > 0)
                text.resize(question);
            stream->SetPlayName(text.c_str());
        }
    }
    if (stream)
        stream->SendCommand(*command);
    else {
        // Connection commands with no chunk stream set go out on chunk stream 3, the same one
        // SendConnect uses.
        if (command->m_chunkStreamId == 0)
            command->m_chunkStreamId = 3;
        SendCommand(*command);
    }
    // Both send paths take the command by reference, so it is deleted here after the send and then
    // flushed.
    delete command;
    Flush();
}

// ---- connect ----

void NetConnOut::_Connect(ConnectArgs* args) {
    const char* text = args ? args->url.c_str() : "";
    // A null, empty, unparsable or addressless URL all take this path. No connect state has been
    // touched yet at this point.
    if (args == nullptr || args->url.empty() || !m_url.ParseUrl(text) || !m_url.HasAddress()) {
        // The log shows no login or query value.
        const std::string shown = RTMPUrl::ShownUrl(text);
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_EventProc", "[%s] Invalid connect url : [%s]", m_id,
                       shown.c_str());
        // An attempt that failed before it began: the owner hears of it once, as of any failed attempt (its
        // caller waits for that), and the connection stays as it was, ready for a good URL.
        if (m_owner)
            m_owner->OnConnectDone(NW::NW_R_INVALIDARGS, this);
        return;
    }
    // Only one attempt chain may run at a time. A second connect while any part of one is under
    // way (connected, TCP pending, retry waiting or lookup running) is reported as an error and
    // dropped.
    if (m_connected || m_pendingConnects > 0 || m_retryScheduled || m_resolving) {
        _ReportError("RTMP::NetConnOut::_EventProc", "Already connecting or connected.");
        return;
    }
    if (m_stats)
        m_stats->SetUrl(RTMPUrl::ShownUrl(text).c_str());
    const int32_t scheme = m_url.GetScheme();
    // The handshake is encrypted only for the rtmpe and rtmpte schemes.
    m_handshake.SetEncrypted(scheme == RTMPUrl::SCHEME_RTMPE || scheme == RTMPUrl::SCHEME_RTMPTE);
    // m_url now holds the handlers until SendConnect takes them, and the args drop their own
    // references.
    m_url.SetHandlers(args->data, args->extra);
    args->data.Reset();
    args->extra.Reset();
    // A new connect starts its retry count at zero and forgets the last address, so the host is
    // looked up again; retries within this connect reuse the address.
    m_retries = 0;
    m_haveRemote = false;
    _BeginAttempt();
}

void NetConnOut::_BeginAttempt() {
    // A closing connection starts no attempt, whether the call comes from a connect or a retry.
    if (!_Running())
        return;
    // Each attempt gets a new number, so a lookup answer from an earlier attempt is ignored. The
    // deadline covers the lookup, the TCP connect, the handshake and the reply to the connect.
    ++m_attempt;
    _ArmDeadline();
    // m_haveRemote is set only by a successful _OnResolved and cleared only by _Connect, so
    // retries skip the lookup.
    if (m_haveRemote) {
        _StartConnect();
        return;
    }
    const int family = m_ipv6 ? NW::NW_AF_INET6 : NW::NW_AF_INET;
    NW::NWSockAddr address;
    m_resolving = true;
    // A literal address is answered at once, on this task.
    if (NumericHost(m_url.GetHost(), family, &address)) {
        _OnResolved(m_attempt, 0, address);
        return;
    }
    if (m_mgr == nullptr) {
        // No manager, no resolver thread (connections driven by hand in tests).
        const bool found = plat::ResolveHost(m_url.GetHost(), family, address.sa.bytes, &address.length);
        _OnResolved(m_attempt, found ? 0 : uint32_t(NW::NW_R_NOTFOUND), address);
        return;
    }
    m_lookup = m_mgr->Resolve(m_id, m_attempt, m_url.GetHost(), family);
    // The manager returns 0 when it is stopping or lacks an id or host. The flag is cleared first
    // so the attempt no longer counts as resolving. NW_R_SHUTTINGDOWN is not a retryable status,
    // so the connection closes unless the owner answers otherwise.
    if (m_lookup == 0) {
        m_resolving = false;
        _FailAttempt(NW::NW_R_SHUTTINGDOWN);
    }
}

void NetConnOut::_OnResolved(uint32_t attempt, uint32_t result, const NW::NWSockAddr& address) {
    // The answer for an attempt that is over (timed out, closed, replaced) changes nothing.
    if (attempt != m_attempt || !m_resolving || !_Running())
        return;
    m_resolving = false;
    m_lookup = 0;
    // A full look-up queue is logged apart from a failed look-up, and it stays retryable in
    // _FailAttempt.
    if (result == NW::NW_R_QUEUEFULL) {
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_EventProc", "[%s] too many host look-ups waiting",
                       m_id);
        _FailAttempt(NW::NW_R_QUEUEFULL);
        return;
    }
    // Any other failure counts as host not found, which is never retried.
    if (result != 0) {
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_EventProc", "[%s] Cannot resolve host [%s]", m_id,
                       m_url.GetHost());
        _FailAttempt(NW::NW_R_NOTFOUND);
        return;
    }
    m_remote = address;
    // The address from the lookup carries port 0; the URL supplies the port.
    nw_sockaddr_setport(&m_remote, m_url.GetPort());
    m_haveRemote = true;
    _StartConnect();
}

void NetConnOut::_CancelLookup() {
    // Only a manager lookup can be cancelled; a numeric or direct lookup has already answered.
    if (m_lookup != 0 && m_mgr)
        m_mgr->CancelResolve(m_lookup);
    m_lookup = 0;
}

void NetConnOut::_FailAttempt(uint32_t status) {
    // Disarming clears m_awaitingReply first, so a deadline that fires late returns at once.
    _DisarmDeadline();
    NW::NWLogWarning(kSource, __LINE__, "RTMP::NetConnOut::_FailAttempt", "[%s] connect to [%s]:%u failed: %s (code %u)",
                     m_id, m_url.GetHost(), unsigned(m_url.GetPort()), NW::NWResultText(status), status);
    // Without an owner a retry is assumed.
    const uint32_t answer = m_owner ? m_owner->OnConnectDone(status, this) : uint32_t(CONNECT_RETRY);
    // The owner closed it from its report, or gave up and decides itself when to close.
    if (m_targetLevel == LEVEL_CLOSED || answer != CONNECT_RETRY)
        return;
    // Too many look-ups waiting passes as the others' attempts end, as a time-out may.
    const bool retryable = status == NW::NW_R_TIMEDOUT || status == NW::NW_R_NETUNREACH ||
                           status == NW::NW_R_CONNREFUSED || status == NW::NW_R_QUEUEFULL;
    // m_retries counts the retries already scheduled. With maxRetries 2: the first failure (count
    // 0) retries after firstMs, the second (count 1) after twice that, and the third (count 2)
    // closes the connection with the failure status.
    if (!retryable || m_retries >= m_retryPolicy.maxRetries) {
        RequestClose(status, __LINE__);
        return;
    }
    _ScheduleRetry();
}

void NetConnOut::_ArmDeadline() {
    m_connectTimedOut = false;
    m_awaitingReply = true;
    // The timeout is read from the manager at each attempt, so a changed option applies from the
    // next attempt on.
    if (m_mgr)
        m_connectTimeout = m_mgr->GetConnectTimeout();
    NW::NWTask* task = GetTask();
    // With a timeout of 0 no timer is armed, but m_awaitingReply stays set, so a posted
    // EV_DEADLINE can still end the attempt.
    if (m_timerMgr == nullptr || task == nullptr || m_connectTimeout == 0)
        return;  // driven by hand: EV_DEADLINE stands for it
    NW::NWTime due = 0;
    // Seconds are multiplied by 10,000,000 here and milliseconds by 10,000 in _ScheduleRetry,
    // which puts both in 100-nanosecond units. A 10-second timeout becomes 100,000,000.
    NW::nw_time_add(m_timerMgr->Now(), NW::NWInterval(m_connectTimeout) * 10000000, &due);
    // The timer is created on the first attempt and only reset after that. If creation fails, the
    // connection is closed.
    if (m_deadlineTimer == nullptr) {
        m_deadlineTimer = new NW::NWTimer;
        if (m_deadlineTimer->Create(m_timerMgr, NW::NW_TIMER_ONCE, &due, nullptr, task,
                                    &NetConnOut::_DeadlineTimerCallback, this) != 0) {
            delete m_deadlineTimer;
            m_deadlineTimer = nullptr;
            RequestClose(NW::NW_R_NOMEMORY, __LINE__);
        }
        return;
    }
    // The reset replaces any earlier due time, so a retry gets the full timeout again.
    m_deadlineTimer->Reset(NW::NW_TIMER_ONCE, &due, nullptr, true);
}

void NetConnOut::_DisarmDeadline() {
    // The timer object is kept but set inactive, ready for the next attempt to reset it.
    m_awaitingReply = false;
    if (m_deadlineTimer)
        m_deadlineTimer->Reset(NW::NW_TIMER_INACTIVE, nullptr, nullptr, true);
}

void NetConnOut::_TimerTurn(NW::NWTaskEvent* event, const char* where, void (NetConnOut::*step)()) {
    // The connection pointer is read before the event is freed. The step runs only when
    // CheckShutdown returns 0. An exception from the step is logged and turns into a close, and
    // CheckShutdown always runs once more at the end.
    auto* conn = static_cast<NetConnOut*>(event->argument);
    event->Free();
    try {
        if (conn->CheckShutdown() == 0)
            (conn->*step)();
    } catch (...) {
        NW::NWLogFatal(kSource, __LINE__, where, "Unexcepted error occurred!");
        conn->RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    conn->CheckShutdown();
}

void NetConnOut::_DeadlineTimerCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    _TimerTurn(event, "RTMP::NetConnOut::_DeadlineTimerCallback", &NetConnOut::_OnDeadline);
}

void NetConnOut::_OnDeadline() {
    // Ignored when the attempt has already been answered or failed, or when the connection is no
    // longer running.
    if (!m_awaitingReply || !_Running())
        return;
    m_awaitingReply = false;
    const char* where = "RTMP::NetConnOut::_OnDeadline";
    // Each phase of an attempt is timed out in its own way: the lookup, the pending TCP connect,
    // and a taken connection that has not completed the handshake or answered the connect.
    if (m_resolving) {
        m_resolving = false;
        _CancelLookup();
        NW::NWLogError(kSource, __LINE__, where, "[%s] host [%s] not looked up within %u seconds", m_id,
                       m_url.GetHost(), m_connectTimeout);
        _FailAttempt(NW::NW_R_TIMEDOUT);
    } else if (m_pendingConnects > 0) {
        // m_pendingConnects counts connects whose completion has not yet been handled.
        NW::NWLogError(kSource, __LINE__, where, "[%s] no TCP connection to [%s]:%u within %u seconds", m_id,
                       m_url.GetHost(), unsigned(m_url.GetPort()), m_connectTimeout);
        // If a shutdown has already cancelled the connect, its completion returns early in
        // OnConnectDone, so no time-out is reported.
        if (m_socket && !m_cancelledConnect) {
            // The completion of the cancelled connect reports the time-out.
            m_connectTimedOut = true;
            m_socket->Cancel(GetTask(), NW::NW_SOCK_CANCEL_CONNECT);
        } else if (m_socket == nullptr) {
            // Hand-driven connects have no socket to cancel, so the time-out is reported directly.
            OnConnectDone(NW::NW_R_TIMEDOUT);
        }
    } else if (m_connected) {
        // m_connected is set once TCP succeeds; m_awaitingReply stays set through the handshake
        // until the connect is answered.
        NW::NWLogError(kSource, __LINE__, where, "[%s] [%s]:%u took the connection but did not answer %s within %u seconds",
                       m_id, m_url.GetHost(), unsigned(m_url.GetPort()),
                       IsEstablished() ? "the connect" : "the handshake", m_connectTimeout);
        RequestClose(NW::NW_R_TIMEDOUT, __LINE__);
    }
}

uint32_t NetConnOut::_StartConnect() {
    // A closing connection opens no socket.
    if (!_Running())
        return NW::NW_R_SHUTTINGDOWN;
    m_cancelledConnect = false;
    if (m_socket == nullptr && m_sockMgr == nullptr) {
        // Driven by hand: the test completes the connect.
        ++m_pendingConnects;
        return 0;
    }
    // Every attempt gets a fresh socket: one whose connect failed (a retry, or a new connect the owner
    // asked for after giving up) cannot connect again.
    if (m_socket == nullptr || m_socketTried) {
        // A new socket comes from the old socket's manager if there is an old socket, otherwise
        // from the one given to Start. If creation fails, the connection closes.
        NW::NWSocketMgr* sockets = m_socket ? m_socket->GetManager() : m_sockMgr;
        NW::NWSocket* fresh = nullptr;
        const uint32_t r = NW::NWSocket::Create(sockets, m_ipv6 ? NW::NW_AF_INET6 : NW::NW_AF_INET, NW::NW_SOCK_TCP, &fresh);
        if (r != 0) {
            RequestClose(r, __LINE__);
            return r;
        }
        // The used socket is detached before the new one replaces it.
        NW::NWSocket::Detach(&m_socket);
        m_socket = fresh;
    }
    // Marked as tried before the connect, so the next attempt always creates a fresh socket.
    m_socketTried = true;
    const uint32_t r = m_socket->Connect(&m_remote, GetTask(), &NetConnOut::_ConnectDoneCallback, this);
    // 0 or in-progress means the callback will report the result later; any other code is reported
    // below right away.
    if (r == 0 || r == NW::NW_R_INPROGRESS) {
        ++m_pendingConnects;
        return 0;
    }
    ++m_pendingConnects;  // completed at once: handled as a completion
    OnConnectDone(r);
    return r;
}

void NetConnOut::_ConnectDoneCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* conn = static_cast<NetConnOut*>(event->argument);
    // The status is read before the event is freed, since it lives inside the event.
    const uint32_t status = static_cast<NW::NWSockOCEvent*>(event)->result;
    event->Free();
    try {
        conn->OnConnectDone(status);
    } catch (...) {
        NW::NWLogFatal(kSource, __LINE__, "RTMP::NetConnOut::_ConnectDoneCallback", "Unexcepted error occurred!");
        conn->RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    conn->CheckShutdown();
}

void NetConnOut::OnConnectDone(uint32_t status) {
    // Every pending connect is counted once, including one that completed at once in
    // _StartConnect, so this decrement balances it.
    if (m_pendingConnects > 0)
        --m_pendingConnects;
    // Closing: the close report is the owner's answer; nothing is tried again.
    if (m_targetLevel == LEVEL_CLOSED || m_runLevel < LEVEL_RUNNING)
        return;
    // The deadline cancelled this connect: whatever the socket says, the attempt timed out.
    if (m_connectTimedOut)
        status = NW::NW_R_TIMEDOUT;
    m_connectTimedOut = false;
    // A failure goes to _FailAttempt, which either retries or closes.
    if (status != 0) {
        _FailAttempt(status);
        return;
    }
    // The owner hears of the successful TCP connect before the handshake begins.
    if (m_owner)
        m_owner->OnConnectDone(0, this);
    if (m_targetLevel == LEVEL_CLOSED)
        return;  // the owner closed it from its report
    // The retry count goes back to 0, and the deadline stays armed through the handshake.
    m_connected = true;
    // The active-time limit in _OnTickEvent is counted from this moment.
    m_connectTime = m_acceptTime = m_lastIoTime = Now();
    m_retries = 0;
    NW::NWSockAddr local, peer;
    // Addresses are recorded only when both socket names can be read.
    if (m_stats && GetSockName(&local) == 0 && GetPeerName(&peer) == 0)
        m_stats->SetAddresses(local, peer, m_connectTime);
    // Starts the handshake; the connect command follows once C2 has been sent.
    _HSK_SendRequest();
}

void NetConnOut::_ScheduleRetry() {
    // The delay uses the count before it is increased, so the first retry waits firstMs, the
    // second waits twice that, and so on up to maxMs.
    const uint32_t delay = RetryDelayMs(m_retryPolicy, m_retries);
    ++m_retries;
    m_scheduledRetryMs = delay;
    m_retryScheduled = true;
    NW::NWTask* task = GetTask();
    if (m_timerMgr == nullptr || task == nullptr)
        return;  // driven by hand: EV_RETRY starts it
    NW::NWTime due = 0;
    // Milliseconds are multiplied by 10,000 to get the timer's 100-nanosecond units, so 500 ms
    // becomes 5,000,000.
    NW::nw_time_add(m_timerMgr->Now(), NW::NWInterval(delay) * 10000, &due);
    // The timer is created once and reset after that. If creation fails, the connection is closed.
    if (m_retryTimer == nullptr) {
        m_retryTimer = new NW::NWTimer;
        if (m_retryTimer->Create(m_timerMgr, NW::NW_TIMER_ONCE, &due, nullptr, task, &NetConnOut::_RetryTimerCallback,
                                 this) != 0) {
            delete m_retryTimer;
            m_retryTimer = nullptr;
            RequestClose(NW::NW_R_NOMEMORY, __LINE__);
        }
        return;
    }
    m_retryTimer->Reset(NW::NW_TIMER_ONCE, &due, nullptr, true);
}

void NetConnOut::_RetryTimerCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    _TimerTurn(event, "RTMP::NetConnOut::_RetryTimerCallback", &NetConnOut::_OnRetryDue);
}

void NetConnOut::_OnRetryDue() {
    // A retry that has been cancelled, or a duplicate EV_RETRY, finds the flag cleared and does
    // nothing.
    if (!m_retryScheduled)
        return;
    m_retryScheduled = false;
    _BeginAttempt();
}

void NetConnOut::_CancelRetry() {
    // Clears every flag of an attempt in progress and drops both timers. After this call no lookup
    // answer, retry or deadline has any effect.
    m_retryScheduled = false;
    m_resolving = false;
    _CancelLookup();
    m_awaitingReply = false;
    if (m_retryTimer)
        NW::NWTimer::Detach(&m_retryTimer);  // purges its queued event
    if (m_deadlineTimer)
        NW::NWTimer::Detach(&m_deadlineTimer);
}

bool NetConnOut::_HoldsShutdown() {
    _CancelRetry();
    // Shutdown must wait while a TCP connect is pending on a real socket, because its completion
    // callback will still run on this connection.
    if (m_pendingConnects == 0 || m_socket == nullptr)
        return false;
    // The cancel is sent only once, even if this method is called again.
    if (!m_cancelledConnect) {
        m_cancelledConnect = true;
        m_socket->Cancel(GetTask(), NW::NW_SOCK_CANCEL_CONNECT);
    }
    return true;
}

// ---- handshake ----

void NetConnOut::_HSK_SendRequest() {
    NW::NWBuffer c0c1;
    // If C0C1 cannot be built, the connection is closed.
    if (m_handshake.MakeC0C1(c0c1) != 0) {
        // The close tells the owner (and a connect waiting for its answer); the log says why.
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_HSK_SendRequest", "[%s] Invalid handshake data.", m_id);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    // Queued as the first raw item. When it has been sent, _OnRawSent starts reading S0.
    m_queue.AppendEx(c0c1, ITEM_RAW_1);
    Flush();
}

void NetConnOut::_OnRawSent(uint32_t sendPhase) {
    // The raw items are sent in order: after the first, the one S0 byte is read; after the second
    // (C2), the connect command is sent.
    if (sendPhase == SEND_RAW_1)
        _StartFixedRecv(RECV_S0, 1);
    else if (sendPhase == SEND_RAW_2)
        SendConnect();
}

void NetConnOut::_OnHandshakeRecv(uint32_t phase, NW::NWBuffer& data) {
    if (phase == RECV_S0)
        _HSK_ParseRtmpVersion(data);
    else if (phase == RECV_S1S2)
        _HSK_ParseResponse(data);
}

void NetConnOut::_HSK_ParseRtmpVersion(NW::NWBuffer& data) {
    uint8_t byte = 0;
    // The byte is peeked before parsing so the log can show the version it did not recognize.
    data.Peek(&byte, 1);
    if (m_handshake.ParseS0(data) != 0) {
        char message[64];
        std::snprintf(message, sizeof(message), "Unrecognized rtmp version : [%d]", int(byte));
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_HSK_ParseRtmpVersion", "[%s] %s", m_id, message);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    // S1 and S2 are read together, two blocks at once.
    _StartFixedRecv(RECV_S1S2, 2 * Handshake::kBlockSize);
}

void NetConnOut::_HSK_ParseResponse(NW::NWBuffer& data) {
    if (m_handshake.MakeC2FromS1S2(data) != 0) {
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOut::_HSK_ParseResponse", "[%s] Invalid handshake data.", m_id);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    // MakeC2FromS1S2 works on the received buffer, and that same buffer is what gets queued as the
    // second raw item.
    m_queue.AppendEx(data, ITEM_RAW_2);
    Flush();
}

void NetConnOut::SendConnect() {
    // Both directions are counted as one version byte plus two blocks, for the handshake just
    // finished.
    const uint32_t bytes = 1 + 2 * Handshake::kBlockSize;
    _CountHandshake(bytes, bytes);
    // From here on, traffic goes out in chunks.
    m_sendPhase = SEND_CHUNKS;
    MCommand command(3, 0, 0);
    command.SetName("connect");
    command.SetTransactionId(1);
    command.SetCommandString("app", m_url.GetApp());
    command.SetCommandString("flashVer", "WIN 10,0,2,54");
    // Drawn anew for every connect.
    NW::NWRandomAlnum(m_swfUrl, kSwfUrlLength);
    m_swfUrl[kSwfUrlLength] = '\0';
    command.SetCommandString("swfUrl", m_swfUrl);
    command.SetCommandString("tcUrl", m_url.GetTcUrl());
    command.SetCommandBool("fpad", m_url.GetFpad());
    command.SetCommandNumber("capabilities", double(m_url.GetCapabilities()));
    command.SetCommandNumber("audioCodecs", double(m_url.GetAudioCodecs()));
    command.SetCommandNumber("videoCodecs", double(m_url.GetVideoCodecs()));
    command.SetCommandNumber("videoFunction", double(m_url.GetVideoFunction()));
    command.SetCommandNumber("objectEncoding", double(m_url.GetObjectEncoding()));
    // Each handler is taken once, so a retry of the connect sends neither again unless a new
    // connect supplies them.
    if (::AMF::AMFVarPtr data = m_url.TakeFirstHandler())
        command.SetCommandObject("data", data);
    if (::AMF::AMFVarPtr extra = m_url.TakeSecondHandler()) {
        // Each dense entry of an AMF3 array becomes its own argument, taken in order; the array is
        // emptied as a side effect. Any other value is added as a single argument.
        if (extra->Type() == ::AMF::AMF_TYPE_AMF3_ARRAY) {
            auto* list = static_cast<::AMF::AMF3Array*>(extra.get());
            while (list->DenseCount() > 0)
                command.AddArgument(list->PopFront());
        } else {
            command.AddArgument(extra);
        }
    }
    SendCommand(command);
    Flush();
    // Chunk receive starts only after the connect command has been queued and flushed.
    _StartChunkRecv();
}

// ---- receive: routing and dispatch ----

void NetConnOut::_OnStreamChunk(const PacketHeader& header, const ChunkData& data) {
    // Messages for stream ids with no stream are dropped.
    if (NetStreamOut* stream = GetStream(header.streamId))
        stream->OnMessage(header, data);
}

void NetConnOut::_ResetStreamChannels(uint32_t chunkStreamId) {
    // A channel reset on the connection is passed to every stream.
    m_streams.ForEach([chunkStreamId](int32_t, NetStreamOut* stream) { stream->ResetChannel(chunkStreamId); });
}

void NetConnOut::_OnStreamControl(uint32_t type, uint32_t streamId, uint32_t) {
    if (NetStreamOut* stream = GetStream(streamId))
        stream->OnConnEvent(type);
}

void NetConnOut::_OnCommandMessage(PPacket& packet) {
    // A command that cannot be decoded is logged with a hex dump and then dropped.
    MCommand* command = DecodeCommand(packet);
    if (command == nullptr) {
        ReportDecodeFailure(packet, __LINE__);
        return;
    }
    command->SetClientId(m_id);
    const uint32_t id = command->GetCommandId();
    // Only a result or error for transaction 1, while the attempt is still waiting, ends the
    // deadline. Later replies with that id pass straight to the owner.
    if (m_awaitingReply && command->GetTransactionId() == 1 && (id == CMD_RESULT || id == CMD_ERROR)) {
        _DisarmDeadline();  // answered: the attempt is over
        if (id == CMD_ERROR) {
            // What the owner will print in words: the code, and the description without its query part
            // (logins and challenges travel there).
            ::AMF::AMFString* code = ::AMF::AsString(command->GetInfoObjectProperty("code"));
            ::AMF::AMFString* text = ::AMF::AsString(command->GetInfoObjectProperty("description"));
            std::string description = text ? text->c_str() : "";
            // find gives npos when there is no '?', so the length is the smallest of the '?'
            // position, the size and 200. For example, "abc?def" becomes "abc".
            description.resize(std::min(description.find('?'), std::min<size_t>(description.size(), 200)));
            NW::NWLogWarning(kSource, __LINE__, "RTMP::NetConnOut::_OnCommandMessage",
                             "[%s] the upstream refused the connect: %s %s", m_id, code ? code->c_str() : "(no code)",
                             description.c_str());
        }
    }
    // The owner takes the command. Without an owner, it is deleted here.
    if (m_owner)
        m_owner->OnCommand(command, this);
    else
        delete command;
}

void NetConnOut::_OnPing() {
    // A ping is sent only while the connection is open, connected and established; in every other
    // state it is skipped without a sound.
    if (m_targetLevel != LEVEL_OPEN || !m_connected || !IsEstablished())
        return;
    _SendPing();
}

// ---- requests ----

void NetConnOut::HandleRequest(NetConnRequest* request) {
    // The result is left in m_word and the owner is told through OnRequestDone. A null request
    // gets no answer at all.
    if (request == nullptr)
        return;
    const char* name = request->m_name;
    // For most requests the first call word is the stream id; openNotify reads the same word as
    // flags.
    const uint32_t id = uint32_t(request->m_callData[0]);
    uint32_t result = 0;
    if (std::strcmp(name, "createStream") == 0) {
        // The limit applies only to new ids. An id that is already in use may be replaced even
        // when the map is full.
        if (m_streams.Count() >= kMaxStreams && GetStream(id) == nullptr) {
            result = NW::NW_R_QUOTA;
        } else {
            auto* stream = new NetStreamOut;
            result = stream->Attach(this, id, m_owner);
            if (result != 0) {
                delete stream;
            } else {
                // The old stream under this id is stopped and deleted only after the new one has
                // attached successfully; a failed attach leaves the old stream in place.
                RemoveStream(id);
                m_streams.Insert(int32_t(id), stream);
            }
        }
    } else if (std::strcmp(name, "closeStream") == 0) {
        if (NetStreamOut* stream = GetStream(id))
            stream->Close(false);
    } else if (std::strcmp(name, "edgeStream") == 0 || std::strcmp(name, "publishStream") == 0) {
        NetStreamOut* stream = GetStream(id);
        // The call words carry the remote name, the local name and an optional extra value. A name
        // starting with 'e' (edgeStream) plays, and publishStream publishes.
        const char* remote = reinterpret_cast<const char*>(request->m_callData[1]);
        const char* local = reinterpret_cast<const char*>(request->m_callData[2]);
        const auto* extra = reinterpret_cast<const ::AMF::AMFVarPtr*>(request->m_callData[3]);
        const ::AMF::AMFVarPtr none;
        if (stream == nullptr) {
            result = NW::NW_R_NOTFOUND;
        } else if (name[0] == 'e') {
            uint64_t publishId = 0;
            result = stream->Play(remote, local, extra ? *extra : none, &publishId);
            // On success the publish id is returned in the fifth call word.
            if (result == 0)
                request->m_callData[4] = uintptr_t(publishId);
        } else {
            result = stream->Publish(remote, local, extra ? *extra : none);
        }
    } else if (std::strcmp(name, "setFlags") == 0) {
        if (NetStreamOut* stream = GetStream(id))
            stream->SetFlags(uint32_t(request->m_callData[1]));
        else
            result = NW::NW_R_NOTFOUND;
    } else if (std::strcmp(name, "openNotify") == 0) {
        // Only the low byte is kept as the flags.
        m_notifyFlags = uint32_t(request->m_callData[0]) & 0xFF;
    } else if (std::strcmp(name, "stat") == 0) {
        _RequestStat(request);
        // _RequestStat sets m_word itself; it is copied here so the common store below keeps it.
        result = request->m_word;
    } else if (std::strcmp(name, "setDelay") == 0) {
        // Only checks that the stream exists; nothing else changes.
        result = GetStream(id) ? 0 : NW::NW_R_NOTFOUND;
    } else {
        result = NW::NW_R_NOTIMPLEMENTED;
    }
    // Every path that gets this far answers the owner, including failures.
    request->m_word = result;
    if (m_owner)
        m_owner->OnRequestDone(request, this);
}

void NetConnOut::_AppendStreamStats(::AMF::AMF3Array& streams) {
    // Each stream's stats are added as one dense entry.
    m_streams.ForEach([&streams](int32_t, NetStreamOut* stream) { streams.AppendDense(stream->GetStats()); });
}

// ---- shutdown ----

void NetConnOut::_StopAllStreams() {
    // Retries and lookups stop before the streams are closed. The ids are collected first because
    // Close may change the map.
    _CancelRetry();
    std::vector<uint32_t> ids;
    m_streams.ForEach([&ids](int32_t id, NetStreamOut*) { ids.push_back(uint32_t(id)); });
    for (uint32_t id : ids)
        if (NetStreamOut* stream = GetStream(id))
            stream->Close(false);
}

void NetConnOut::_OnShutdownCleanup() {
    // Timers and any lookup go first, then the streams are deleted.
    _CancelRetry();
    m_streams.Clear();
}

// ---- manager ----

NetConnOutMgr::NetConnOutMgr()
    : m_count(0), m_acInterval(60), m_deadTimeout(300), m_activeTimeout(36000), m_eofTimes(5), m_observer(nullptr),
      m_options(nullptr), m_taskMgr(nullptr), m_timerMgr(nullptr), m_sockMgr(nullptr), m_task(nullptr),
      m_timer(nullptr), m_ticking(false), m_stopping(false), m_taskDone(false), m_removing(0) {}

NetConnOutMgr::~NetConnOutMgr() { Stop(); }

bool NetConnOutMgr::VarToInt(const NW::NWFVar* value, int64_t* out) {
    // As Init reads them through NWOptions::GetInt.
    return NW::NWOptions::VarToInt(value, out);
}

namespace {

// Seconds options are kept as unsigned 32-bit values; negatives mean 0.
uint32_t ClampSeconds(int64_t value) {
    // For example, -5 becomes 0, 5,000,000,000 becomes UINT32_MAX, and 300 stays 300.
    return value < 0 ? 0 : value > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(value);
}

uint32_t ConnectTimeoutIn(int64_t value) {
    // Out-of-range values are pulled to the nearest bound rather than refused.
    return uint32_t(std::clamp<int64_t>(value, NetConnOutMgr::kMinConnectTimeout, NetConnOutMgr::kMaxConnectTimeout));
}

uint32_t PullIdleIn(int64_t value) {
    // The value is kept between 0 and the maximum; 0 turns the idle-pull check off in
    // _OnTickEvent.
    return uint32_t(std::clamp<int64_t>(value, 0, NetConnOutMgr::kMaxPullIdleTimeout));
}

}  // namespace

uint32_t NetConnOutMgr::Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr,
                             CountObserver* observer) {
    // All three pointers are required. On any failure below, no option has been applied yet.
    if (options == nullptr || taskMgr == nullptr || timerMgr == nullptr)
        return NW::NW_R_INVALIDARGS;
    const char* keys[4] = {kOptAcInterval, kOptDeadTimeout, kOptActiveTimeout, kOptEofTimes};
    int64_t values[4] = {0, 0, 0, 0};
    // All four keys must be present and numeric, or Init fails before any member changes.
    for (int i = 0; i < 4; ++i)
        if (!options->GetInt(keys[i], &values[i]))
            return NW::NW_R_INVALIDARGS;
    m_acInterval = ClampSeconds(values[0]);
    m_deadTimeout = ClampSeconds(values[1]);
    m_activeTimeout = ClampSeconds(values[2]);
    // The EOF count is capped at 255 before the clamp.
    m_eofTimes = ClampSeconds(std::min<int64_t>(values[3], 255));
    // Optional: a store without them gets the defaults, so that a later change still reaches us.
    int64_t value = 0;
    if (options->GetInt(kOptConnectTimeout, &value))
        m_connectTimeout = ConnectTimeoutIn(value);
    else
        options->SetInt(kOptConnectTimeout, m_connectTimeout);
    if (options->GetInt(kOptPullIdleTimeout, &value))
        m_pullIdleTimeout = PullIdleIn(value);
    else
        options->SetInt(kOptPullIdleTimeout, m_pullIdleTimeout);
    m_options = options;
    // The manager listens for changes to all six keys; Stop removes the listener.
    for (const char* key : keys)
        options->AddListener(key, this);
    for (const char* key : {kOptConnectTimeout, kOptPullIdleTimeout})
        options->AddListener(key, this);
    m_taskMgr = taskMgr;
    m_timerMgr = timerMgr;
    m_observer = observer;
    // If the task cannot be created or cannot take a shutdown action, it is detached and Init
    // fails.
    m_task = new NW::NWTask;
    uint32_t r = m_task->Create(taskMgr, 0);
    if (r != 0) {
        NW::NWTask::Detach(&m_task);
        return r;
    }
    m_task->SetName("NetConnOutMgr", this);
    // The shutdown action sets m_taskDone, which _StopTask waits for.
    if (m_task->OnShutdown(&NetConnOutMgr::_TaskShutdown, this) != 0) {
        NW::NWTask::Detach(&m_task);
        return NW::NW_R_NOMEMORY;
    }
    m_timer = new NW::NWTimer;
    // The timer starts inactive. MoveToActive turns it into a ticker when the first connection
    // becomes live.
    r = m_timer->Create(timerMgr, NW::NW_TIMER_INACTIVE, nullptr, nullptr, m_task, &NetConnOutMgr::_TimerCallback, this);
    if (r != 0) {
        delete m_timer;
        m_timer = nullptr;
        // If the timer cannot be created, the task is stopped as well, so a failed Init leaves
        // neither behind.
        _StopTask();
        return NW::NW_R_NOMEMORY;
    }
    return 0;
}

void NetConnOutMgr::_TaskShutdown(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* self = static_cast<NetConnOutMgr*>(event->argument);
    event->Free();
    // The flag is set under the lock so the waiting predicate sees it.
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_taskDone = true;
    self->m_gone.notify_all();
}

void NetConnOutMgr::_StopTask() {
    // The timer's ticks run on the task: once its shutdown action has run, none is running or queued.
    if (m_timer) {
        m_timer->Reset(NW::NW_TIMER_INACTIVE, nullptr, nullptr, true);
        NW::NWTimer::Detach(&m_timer);
    }
    if (m_task == nullptr)
        return;
    // The task is detached before the wait, which lets its shutdown action run.
    NW::NWTask::Detach(&m_task);
    std::unique_lock<std::mutex> lock(m_lock);
    // The wait returns false only when the bound passes and the flag is still unset; the stop then
    // goes on after logging.
    if (!m_gone.wait_for(lock, std::chrono::milliseconds(m_stopTimeoutMs), [this] { return m_taskDone; }))
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOutMgr::Stop", "The manager's task did not end");
}

void NetConnOutMgr::Stop() {
    // The resolver is moved out under the lock so no new lookup can get it. Later calls to Resolve
    // return 0 once m_stopping is set.
    std::shared_ptr<plat::HostResolver> resolver;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Once stopping, CreateConnection, Resolve, SetHostResolver and the ticker all refuse or
        // do nothing.
        m_stopping = true;
        resolver = std::move(m_resolver);
    }
    // Before the wait below, without our lock: an answer under way takes it.
    if (resolver)
        resolver->Stop();
    std::unique_lock<std::mutex> lock(m_lock);
    // No connection is made once stopping, so every one is asked here.
    for (NetConnOut* conn : m_all)
        conn->PostClose(0, 0);
    // Bounded: a connection whose task is held up (an owner's handler that does not return) must not
    // hang the caller, who may be the JavaScript thread.
    if (!m_gone.wait_for(lock, std::chrono::milliseconds(m_stopTimeoutMs),
                         [this] { return m_all.empty() && m_removing == 0; }))
        NW::NWLogError(kSource, __LINE__, "RTMP::NetConnOutMgr::Stop", "%u connections still open", m_count);
    // The lock is released before _StopTask, whose wait takes the same lock.
    lock.unlock();
    // The task stops only after the connections have been given their chance to go.
    _StopTask();
    if (m_options) {
        m_options->RemoveListener(this);
        m_options = nullptr;
    }
}

// The id is Now() in decimal followed by eight random alphanumerics, drawn again until it is not
// in the table. The observer is told the new count after the lock is released.
NetConnOut* NetConnOutMgr::CreateConnection() {
    uint32_t count = 0;
    NetConnOut* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Returns null once stopping, so Stop never misses a connection.
        if (m_stopping)
            return nullptr;
        conn = new NetConnOut;
        // AddStats may return null; the connection then keeps no stats.
        RTMPStats* record = AddStats();
        char id[NetConnOut::kIdSize];
        const int prefix = std::snprintf(id, sizeof(id), "%u", NetConnCore::Now());
        do {
            NW::NWRandomAlnum(id + prefix, 8);
            id[prefix + 8] = '\0';
        } while (m_table.count(id) != 0);
        conn->SetId(id);
        if (record)
            record->SetClientId(id);
        conn->SetStatsRecord(record);
        m_table[id] = conn;
        m_all.insert(conn);
        count = ++m_count;
    }
    if (m_observer)
        m_observer->OnConnectionCount(count);
    return conn;
}

NetConnOut* NetConnOutMgr::_Find(const char* id) {
    // Every caller in this file holds m_lock. A null or empty id finds nothing.
    if (id == nullptr || *id == '\0')
        return nullptr;
    auto it = m_table.find(id);
    return it == m_table.end() ? nullptr : it->second;
}

uint32_t NetConnOutMgr::Call(const char* id, MCommand* command, bool deliver) {
    if (id == nullptr || *id == '\0' || command == nullptr)
        return NW::NW_R_INVALIDARGS;
    // The post happens under the lock. RemoveConnection takes the connection out of the table
    // under this same lock before deleting it, so a connection found here still exists while it is
    // posted to.
    std::lock_guard<std::mutex> lock(m_lock);
    NetConnOut* conn = _Find(id);
    if (conn == nullptr)
        return NW::NW_R_NOTFOUND;
    conn->PostCommand(command, deliver);
    return 0;
}

uint32_t NetConnOutMgr::Request(const char* id, const char* url, const ::AMF::AMFVarPtr& data,
                                const ::AMF::AMFVarPtr& extra) {
    if (id == nullptr || *id == '\0' || url == nullptr || *url == '\0')
        return NW::NW_R_INVALIDARGS;
    std::lock_guard<std::mutex> lock(m_lock);
    NetConnOut* conn = _Find(id);
    if (conn == nullptr)
        return NW::NW_R_NOTFOUND;
    conn->PostConnect(url, data, extra);
    return 0;
}

uint32_t NetConnOutMgr::PostEvent(const char* id, NetConnRequest* request) {
    if (id == nullptr || *id == '\0' || request == nullptr)
        return NW::NW_R_INVALIDARGS;
    std::lock_guard<std::mutex> lock(m_lock);
    NetConnOut* conn = _Find(id);
    if (conn == nullptr)
        return NW::NW_R_NOTFOUND;
    return conn->PostRequest(request) ? 0 : NW::NW_R_NOMEMORY;
}

uint32_t NetConnOutMgr::Close(const char* id, uint32_t userCode) {
    // A null or empty id comes back as not found.
    std::lock_guard<std::mutex> lock(m_lock);
    NetConnOut* conn = _Find(id);
    if (conn == nullptr)
        return NW::NW_R_NOTFOUND;
    conn->PostClose(userCode, 0);
    return 0;
}

uint32_t NetConnOutMgr::GetCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

uint32_t NetConnOutMgr::GetConnectTimeout() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connectTimeout;
}

uint64_t NetConnOutMgr::Resolve(const char* id, uint32_t attempt, const char* host, int family) {
    std::shared_ptr<plat::HostResolver> resolver;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Returns 0, which means no lookup, when stopping or when an argument is missing.
        if (m_stopping || id == nullptr || host == nullptr)
            return 0;
        // The resolver is created on the first lookup, unless SetHostResolver has already supplied
        // one.
        if (!m_resolver)
            m_resolver = std::make_shared<plat::HostResolver>();
        resolver = m_resolver;
    }
    // The answer finds the connection by id: one that has gone meanwhile is not touched. The resolver
    // calls no answer once stopped, and Stop stops it before the manager goes.
    std::string key = id;
    // The callback holds the id by value, not the connection pointer, so a connection that has
    // gone is simply not found.
    return resolver->Lookup(host, family, [this, key, attempt](const plat::HostLookupResult& found) {
        NW::NWSockAddr address;
        if (found.found) {
            std::memcpy(address.sa.bytes, found.address, sizeof(found.address));
            address.length = found.length;
        }
        // Found maps to 0, a busy resolver to QUEUEFULL (which can be retried), and anything else
        // to NOTFOUND.
        const uint32_t result = found.found ? 0 : found.busy ? NW::NW_R_QUEUEFULL : NW::NW_R_NOTFOUND;
        // Posted under the lock, for the same reason as in Call.
        std::lock_guard<std::mutex> lock(m_lock);
        if (NetConnOut* conn = _Find(key.c_str()))
            conn->PostResolved(attempt, result, address);
    });
}

// Cancels through whichever resolver is current; after Stop there is none, so nothing is done.
void NetConnOutMgr::CancelResolve(uint64_t lookup) {
    std::shared_ptr<plat::HostResolver> resolver;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        resolver = m_resolver;
    }
    if (resolver)
        resolver->Cancel(lookup);
}

void NetConnOutMgr::SetHostResolver(std::shared_ptr<plat::HostResolver> resolver) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A resolver set while stopping is ignored.
    if (!m_stopping)
        m_resolver = std::move(resolver);
}

// Called with m_lock held by _TimerCallback. Only live connections are ticked, and a tick only
// posts an event.
void NetConnOutMgr::CheckTimeouts(uint32_t now) {
    // The connections compare on their own tasks, where their times are kept.
    for (NetConnOut* conn : m_live)
        conn->PostTick(now, m_acInterval, m_deadTimeout, m_activeTimeout, m_pullIdleTimeout);
}

void NetConnOutMgr::_TimerCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* self = static_cast<NetConnOutMgr*>(event->argument);
    event->Free();
    std::lock_guard<std::mutex> lock(self->m_lock);
    // Ticks arrive every five seconds, on the manager's task.
    if (!self->m_stopping)
        self->CheckTimeouts(NetConnCore::Now());
}

void NetConnOutMgr::MoveToActive(NetConnCore* conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    const bool wasEmpty = m_live.empty();
    m_live.insert(static_cast<NetConnOut*>(conn));
    // The ticker is started once, when the first connection becomes live. m_ticking is never
    // cleared here, so the ticker stays on and an empty live set simply posts nothing.
    if (wasEmpty && !m_ticking && m_timer && !m_stopping) {
        NW::NWInterval interval = 0;
        // A five-second interval.
        NW::nw_interval_set(&interval, 5, 0);
        if (m_timer->Reset(NW::NW_TIMER_TICKER, nullptr, &interval, false) == 0)
            m_ticking = true;
    }
}

void NetConnOutMgr::MoveToClosing(NetConnCore* conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto* out = static_cast<NetConnOut*>(conn);
    m_live.erase(out);
    // The entry is erased only if it still points at this connection, so no other entry is
    // touched.
    auto it = m_table.find(out->GetId());
    if (it != m_table.end() && it->second == out)
        m_table.erase(it);
}

void NetConnOutMgr::RemoveConnection(NetConnCore* conn) {
    auto* out = static_cast<NetConnOut*>(conn);
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_live.erase(out);
        auto it = m_table.find(out->GetId());
        if (it != m_table.end() && it->second == out)
            m_table.erase(it);
        // A second removal finds the connection already gone and returns, so removing twice does
        // nothing more.
        if (m_all.erase(out) == 0)
            return;
        ++m_removing;  // Stop waits for it, but no longer posts to it
        // The connection drops its stats record before the manager removes it, so the connection's
        // destructor never sees a removed record.
        RTMPStats* record = out->GetStatsRecord();
        out->SetStatsRecord(nullptr);
        RemoveStats(record);
        count = --m_count;
    }
    // Deleted outside the lock; m_removing keeps Stop waiting until this finishes.
    delete out;
    if (m_observer)
        m_observer->OnConnectionCount(count);
    // The last touch of the manager: a Stop waiting for this one may free it right after.
    std::lock_guard<std::mutex> lock(m_lock);
    --m_removing;
    m_gone.notify_all();
}

uint32_t NetConnOutMgr::GetEofTimes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_eofTimes;
}

void NetConnOutMgr::OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) {
    // Unknown keys and values that are not numbers change nothing. New timeouts apply from the
    // next tick, and a new connect timeout from the next attempt.
    int64_t number = 0;
    // Any number counts, whatever width it was stored with.
    if (value && VarToInt(value, &number)) {
        std::lock_guard<std::mutex> lock(m_lock);
        const char* key = name.c_str();
        if (std::strcmp(key, kOptAcInterval) == 0)
            m_acInterval = ClampSeconds(number);
        else if (std::strcmp(key, kOptDeadTimeout) == 0)
            m_deadTimeout = ClampSeconds(number);
        else if (std::strcmp(key, kOptActiveTimeout) == 0)
            m_activeTimeout = ClampSeconds(number);
        else if (std::strcmp(key, kOptEofTimes) == 0)
            m_eofTimes = ClampSeconds(std::min<int64_t>(number, 255));
        else if (std::strcmp(key, kOptConnectTimeout) == 0)
            m_connectTimeout = ConnectTimeoutIn(number);
        else if (std::strcmp(key, kOptPullIdleTimeout) == 0)
            m_pullIdleTimeout = PullIdleIn(number);
    }
    // The value is deleted here in every case, whether or not it was used.
    delete value;
}

}  // namespace RTMP
