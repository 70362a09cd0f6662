#pragma once
// RTMP connections this side opens to other servers, and the manager that owns those of one connector.
//
// NetConnOut is the client half of the protocol on the shared connection core (receive path, acks,
// send pump, staged shutdown): it resolves and connects, runs the client handshake (plain, digest or
// encrypted as the URL's scheme asks), sends "connect", dispatches stream-0 messages and hands the
// messages of other streams to their NetStreamOut. The owner drives it by posting events (connect,
// command, named request, close) and hears everything through its NetConnHandler, on the connection's
// task.
//
// Connect outcome, as the owner sees it: NetConnHandler::OnConnectDone(status, conn) is called once
// per attempt. Status 0 is connected. For a failed attempt the handler answers CONNECT_RETRY or
// CONNECT_GIVE_UP:
// - CONNECT_GIVE_UP: nothing more is tried; the connection stays, unconnected, for the owner to close
//   or to connect again (every attempt gets a socket of its own).
// - CONNECT_RETRY: a time-out, unreachable network or refusal is tried again after a back-off (1 s,
//   doubling up to 30 s, at most kMaxConnectRetries times). When it cannot be tried again (cancelled,
//   closing, another status, retries used up) the connection closes itself with the status as reason,
//   so the owner always ends with either a connect or OnClose.
// - A URL that names nothing to connect to is reported with status 63 (and OnError); the connection
//   stays for another connect, whatever the owner answers.
//
// Every attempt has a deadline (the manager's connect time-out): a name look-up or a TCP connect not
// done by then is reported as status 2 (timed out); a peer that takes the connection and then leaves
// the handshake or the answer to "connect" waiting is closed with reason 2. Host names are looked up
// on the manager's resolver threads, never on the connection's task, which may be running on the socket
// poller; an attempt that ends (timed out, closed) cancels its look-up, so that it holds up no other.
// More look-ups waiting than the resolver takes fail the attempt with 46 (queue full), retried as a
// time-out is.
//
// Who runs what (the threads of NW/NWTask.h):
// - The connection's task runs every event, timer and socket completion of a connection, its reports to
//   the handler and everything its streams call; any of those turns may run on the socket poller:
//   never block here. Methods below without a thread named are for this task (or, for a connection
//   without task, the one thread that drives it: tests and fuzzers).
// - The JavaScript thread, through the connector front (conn/RTMPConnector.h) and under its lock, makes
//   connections and reaches them by id through the manager: connect, command, request, close, stop.
// - The manager's task runs its time-out ticks; the manager's resolver threads answer look-ups; the
//   hub's threads (a pushed stream's subscriber, a pulled stream's publisher) post stream events. They
//   only post to a connection, under the manager's lock where they find it by id.
// - The manager owns every connection from CreateConnection on and deletes it in RemoveConnection, the
//   last step of its task's shutdown, so the handler keeps no pointer past OnShutdown.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "NW/NWFVar.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWOptions.h"
#include "NW/NWSockAddr.h"
#include "NW/NWTimer.h"
#include "NW/TPoolMap.h"
#include "platform/HostResolver.h"
#include "rtmp/Command.h"
#include "conn/NetConnCore.h"
#include "conn/RTMPStats.h"
#include "rtmp/RTMPUrl.h"

namespace NW {
class NWSocketMgr;
}

namespace RTMP {

class NetConnOutMgr;
class NetStreamOut;

// Counts a connection's traffic into its statistics record (the manager's, which takes its own lock).
class RecordStats : public INetConnStats {
public:
    RTMPStats* record = nullptr;
    void AddBytesRecv(uint64_t bytes) override;
    void AddBytesSent(uint64_t bytes) override;
    void AddPacketsRecv(uint64_t count) override;
    void AddPacketsSent(uint64_t count) override;
    void SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t time) override;
    void SetUrl(const char* url) override;
    void GetTotals(uint64_t out[4]) override;
};

class NetConnOut : public NetConnCore {
    NW_FIXED_ALLOC(NetConnOut, "NetConnOut", 16)
public:
    // Answers of NetConnHandler::OnConnectDone.
    enum : uint32_t { CONNECT_RETRY = 0, CONNECT_GIVE_UP = 1 };
    // Client handshake receive phases.
    enum : uint32_t { RECV_S0 = 0, RECV_S1S2 = 3 };
    // Events of the outgoing connection (the core's close, resume and pump keep their numbers).
    enum : uint32_t {
        EV_FLUSH = 6,
        EV_CONNECT = 20,
        EV_SEND_CLOSED = 21,
        EV_STREAM_MEDIA = 22,
        EV_STREAM_COMMAND = 23,
        EV_RETRY = 24,
        EV_RESOLVED = 25,
        EV_DEADLINE = 26,  // the connect deadline ran out (tests without timers post it themselves)
    };
    // Kinds of stream events (EV_STREAM sub-types).
    enum : uint32_t { STREAM_PIPE_CLOSED = 2, STREAM_PUBLISHER_GONE = 3, STREAM_LIVE_READY = 4 };
    static constexpr uint32_t kIdSize = 33;
    static constexpr uint32_t kMaxStreams = 128;
    // Bytes of a message being reassembled a server may hold us to.
    static constexpr uint32_t kMaxPendingBytes = 32 * 1024 * 1024;
    static constexpr uint32_t kSwfUrlLength = 64;

    // Back-off between connect attempts.
    struct RetryPolicy {
        uint32_t firstMs = 1000;
        uint32_t maxMs = 30000;
        uint32_t maxRetries = 8;
    };
    static constexpr uint32_t kMaxConnectRetries = 8;
    // The wait before retry number n (0 = the first retry). Any thread.
    static uint32_t RetryDelayMs(const RetryPolicy& policy, uint32_t n);

    NetConnOut();
    ~NetConnOut() override;

    // Made by NetConnOutMgr::CreateConnection and started by the front, on the JavaScript thread before
    // anything is posted. Takes a reference of its own on the socket (null for tests driven through
    // FeedBytes); the managers are borrowed and outlive it. Without task manager the caller drives
    // events with HandleEvent.
    uint32_t Start(NW::NWTaskMgr* taskMgr, NW::NWSocketMgr* sockMgr, NetConnOutMgr* manager, NW::NWSocket* socket,
                   uint32_t publishId, bool ipv6);
    // Before Start or before anything is posted. Tests without a manager give their own seam (borrowed).
    void SetCoreManager(INetConnManager* manager) { m_manager = manager; }
    void SetTimerMgr(NW::NWTimerMgr* timers) { m_timerMgr = timers; }
    void SetRetryPolicy(const RetryPolicy& policy) { m_retryPolicy = policy; }
    // Seconds an attempt may take up to the answer to "connect" (a manager's option replaces it).
    void SetConnectTimeout(uint32_t seconds) { m_connectTimeout = seconds; }

    // Posts (start, command, request, ping and close are the core's): any thread.
    // The connect: url is copied and the handler arguments shared, posted or not.
    void PostConnect(const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra);
    // The connect on the caller's thread, for connections driven without task.
    void HandleConnect(const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra);
    // The manager's time-out check, from its task under its lock, compared on the connection's task
    // (seconds; pullIdle: how long a pulled stream may bring nothing, 0 for ever).
    void PostTick(uint32_t now, uint32_t acInterval, uint32_t deadTimeout, uint32_t activeTimeout,
                  uint32_t pullIdle = 0);
    // The answer of the manager's resolver to the look-up of attempt, under the manager's lock: 0 or 23
    // (not found) from a resolver thread; 46 (too many look-ups waiting) at once, inside Resolve on the
    // connection's own task.
    void PostResolved(uint32_t attempt, uint32_t result, const NW::NWSockAddr& address);
    // An event for the stream of that id and serial (the serial tells a new stream of the same id), from
    // the hub's threads. value travels in the record's payload (NetStreamOut::EventValue reads it);
    // callback, when set, completes the record once on the connection's task, whether a stream took it
    // or not, and frees argument if it must.
    void PostStreamEvent(uint32_t streamId, uint32_t serial, uint32_t kind, uintptr_t argument, uint32_t value,
                         NW::NWEventCallback callback);

    // The id: set by the manager under its lock before the connection can be reached, then read-only
    // (any thread).
    const char* GetId() const { return m_id; }
    const char* LogId() const override { return m_id; }
    void SetId(const char* id);
    uint32_t GetPublishId() const { return m_publishId; }
    RTMPUrl& GetUrl() { return m_url; }
    bool IsConnected() const { return m_connected; }
    uint32_t GetConnectTime() const { return m_connectTime; }
    uint32_t GetRetries() const { return m_retries; }
    // The wait of the back-off scheduled last (ms), for tests driving the connection by hand.
    uint32_t GetScheduledRetryMs() const { return m_scheduledRetryMs; }
    const char* GetLastSwfUrl() const { return m_swfUrl; }
    // The record is the manager's: it sets it before the start and takes it back once the task has
    // ended, under its lock.
    void SetStatsRecord(RTMPStats* record);
    RTMPStats* GetStatsRecord() const { return m_record.record; }

    // The connection owns its streams: a stream handed out is valid until it closes, within the turn.
    NetStreamOut* GetStream(uint32_t streamId) const { return m_streams.Get(int32_t(streamId)); }
    // The stream of that id when it is still the one of that serial.
    NetStreamOut* GetStream(uint32_t streamId, uint32_t serial) const;
    uint32_t GetStreamCount() const { return m_streams.Count(); }
    // Takes the stream out of the map and deletes it.
    void RemoveStream(uint32_t streamId);
    uint32_t NextStreamSerial() { return ++m_streamSerial; }
    void CountMessage() { _CountMessageRecv(); }
    void ReportDecodeFailure(PPacket& packet, uint32_t line);

    void HandleRequest(NetConnRequest* request) override;

    // The connect completion (also driven by tests with a status).
    void OnConnectDone(uint32_t status);

protected:
    void _OnHandshakeRecv(uint32_t phase, NW::NWBuffer& data) override;
    void _OnRawSent(uint32_t sendPhase) override;
    uint32_t _MaxPendingBytes() const override { return kMaxPendingBytes; }
    void _OnStreamChunk(const PacketHeader& header, const ChunkData& data) override;
    void _StopAllStreams() override;
    void _OnShutdownCleanup() override;
    void _OnEvent(NW::NWEventRecord& record) override;
    bool _HoldsShutdown() override;

private:
    struct ConnectArgs;

    void _OnStartEvent();
    void _OnResolvedEvent(NW::NWEventRecord& record);
    void _OnTickEvent(NW::NWEventRecord& record);
    void _DropIdlePulls(uint32_t now, uint32_t pullIdle);
    void _OnCommandEvent(NW::NWEventRecord& record);
    void _OnStreamEvent(NW::NWEventRecord& record);
    void _OnStreamMediaEvent(NW::NWEventRecord& record);
    void _OnStreamCommandEvent(NW::NWEventRecord& record);
    void _OnSendClosedEvent();
    void _Connect(ConnectArgs* args);
    // One attempt: its deadline, then the look-up (when the address is not known yet) and the connect.
    void _BeginAttempt();
    void _OnResolved(uint32_t attempt, uint32_t result, const NW::NWSockAddr& address);
    // The attempt no longer wants its look-up: the resolver drops it, or its answer.
    void _CancelLookup();
    // A failed attempt without a socket completion (look-up failed or timed out): as OnConnectDone.
    void _FailAttempt(uint32_t status);
    void _ArmDeadline();
    void _DisarmDeadline();
    void _OnDeadline();
    uint32_t _StartConnect();
    void _ScheduleRetry();
    // The scheduled retry's time has come: the next attempt begins, unless it was called off.
    void _OnRetryDue();
    void _CancelRetry();
    void _HSK_SendRequest();
    void _HSK_ParseRtmpVersion(NW::NWBuffer& data);
    void _HSK_ParseResponse(NW::NWBuffer& data);
    void SendConnect();
    void _OnPing();
    void _OnCommandMessage(PPacket& packet) override;
    void _ResetStreamChannels(uint32_t chunkStreamId) override;
    void _OnStreamControl(uint32_t type, uint32_t streamId, uint32_t value) override;
    // A posted command, taken: deliver true hands a received one to the application or its stream,
    // false sends it.
    void _HandlePostedCommand(MCommand* command, bool deliver);
    void _AppendStreamStats(::AMF::AMF3Array& streams) override;

    static void _ConnectDoneCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _RetryTimerCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _DeadlineTimerCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    // A timer's turn: the step runs unless the connection is shutting down; what it throws closes it.
    static void _TimerTurn(NW::NWTaskEvent* event, const char* where, void (NetConnOut::*step)());
    static void _FreeResolved(NW::NWEventRecord* record);
    static void _FreeConnectArgs(NW::NWEventRecord* record);

    char m_id[kIdSize];
    uint32_t m_publishId;
    bool m_ipv6;
    NetConnOutMgr* m_mgr;
    NW::NWSocketMgr* m_sockMgr;
    NW::NWTimerMgr* m_timerMgr;
    NW::NWTimer* m_retryTimer;
    NW::NWTimer* m_deadlineTimer = nullptr;
    NW::NWSockAddr m_remote;
    bool m_haveRemote = false;  // m_remote holds the looked-up address of the current URL
    bool m_resolving = false;
    uint64_t m_lookup = 0;  // the manager resolver's id of the look-up under way
    bool m_connectTimedOut = false;  // the pending TCP connect was cancelled by the deadline
    bool m_awaitingReply = false;    // the attempt is not over before the answer to "connect"
    uint32_t m_attempt = 0;
    uint32_t m_connectTimeout = 10;
    RTMPUrl m_url;
    NW::TPoolMap<NetStreamOut> m_streams;
    uint32_t m_streamSerial;
    uint32_t m_pendingConnects;
    bool m_cancelledConnect;
    bool m_connected;
    bool m_retryScheduled;
    bool m_socketTried;  // a connect was started on m_socket
    uint32_t m_connectTime;
    uint32_t m_retries;
    uint32_t m_scheduledRetryMs;
    RetryPolicy m_retryPolicy;
    char m_swfUrl[kSwfUrlLength + 1];
    RecordStats m_record;
};

// Owns the outgoing connections of one connector: ids, the live list, the time-out checks. Its tables
// are guarded by one lock, so any thread may call it; the INetConnManager part runs on the connections'
// tasks, the ticks on the manager's own task.
class NetConnOutMgr : public INetConnManager, public RTMPStatsMgr, public NW::NWOptionListener {
public:
    static constexpr const char* kOptAcInterval = "OPT_NETCONNOUTMGR_ACINTERVAL";
    static constexpr const char* kOptDeadTimeout = "OPT_NETCONNOUTMGR_DEADCONNTIMEOUT";
    static constexpr const char* kOptActiveTimeout = "OPT_NETCONNOUTMGR_ACTIVECONNTIMEOUT";
    static constexpr const char* kOptEofTimes = "OPT_NETCONNOUTMGR_EOFTIMES";
    // Optional, with their defaults and ranges (seconds): the deadline of a connect attempt up to the
    // answer to "connect", and how long a pulled stream may bring nothing before it is dropped (0: for
    // ever).
    static constexpr const char* kOptConnectTimeout = "OPT_NETCONNOUTMGR_CONNECTTIMEOUT";
    static constexpr const char* kOptPullIdleTimeout = "OPT_NETCONNOUTMGR_PULLIDLETIMEOUT";
    static constexpr uint32_t kDefaultConnectTimeout = 10, kMinConnectTimeout = 1, kMaxConnectTimeout = 300;
    static constexpr uint32_t kDefaultPullIdleTimeout = 30, kMaxPullIdleTimeout = 3600;
    // How the manager reports its connection count (the connector front): from CreateConnection's thread
    // and from a connection's task as it is removed, outside the manager's lock.
    class CountObserver {
    public:
        virtual ~CountObserver() = default;
        virtual void OnConnectionCount(uint32_t count) = 0;
    };

    NetConnOutMgr();
    ~NetConnOutMgr() override;

    // Reads the four options (63 when one is missing or not a number) and the optional ones, listens to
    // them, creates the ticker task and timer (inactive). JavaScript thread (the front's Init); options,
    // task and timer managers are borrowed and outlive the manager.
    uint32_t Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr, CountObserver* observer);
    // How long Stop waits for the connections to go, and then for the ticker's task.
    static constexpr uint32_t kStopTimeoutMs = 10000;

    // Asks every connection to close and waits (bounded) until all are gone; then stops the ticker.
    // JavaScript thread (the front's Stop, outside its lock) or the destructor: never a connection's task
    // or the manager's, which it waits for.
    void Stop();
    // Tests shorten the waits of Stop.
    void SetStopTimeout(uint32_t ms) { m_stopTimeoutMs = ms; }

    // A new connection with a unique id and a statistics record; null when none can be made or when
    // stopping. The manager owns it; the caller starts it (or hands it back with RemoveConnection) and
    // reaches it by id once it has posted its start.
    NetConnOut* CreateConnection();
    // Forwarders by id (the JavaScript thread, through the front): 23 for an unknown id, 63 for bad
    // arguments, else 0 once posted. On 0 the connection owns the command and has the request until its
    // OnRequestDone; on an error both stay the caller's.
    uint32_t Call(const char* id, MCommand* command, bool deliver);
    uint32_t Request(const char* id, const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra);
    uint32_t PostEvent(const char* id, NetConnRequest* request);
    uint32_t Close(const char* id, uint32_t userCode);

    uint32_t GetCount();
    uint32_t GetConnectTimeout();
    // Looks host up for the connection of that id on the resolver's threads (called on the connection's
    // task); the answer is posted to it (PostResolved) when it is still there, 46 at once when too many
    // look-ups wait. Returns the look-up's id for CancelResolve; 0 when stopping (nothing is posted).
    uint64_t Resolve(const char* id, uint32_t attempt, const char* host, int family);
    // The look-up is no longer wanted; nothing is posted for it once this returns. Not under our lock.
    void CancelResolve(uint64_t lookup);
    // Tests put a resolver of their own (a slow look-up) in place of the system's, before the first
    // look-up. The manager stops it, so it serves this manager only.
    void SetHostResolver(std::shared_ptr<plat::HostResolver> resolver);
    // One pass of the time-out checks at now (seconds), under the manager's lock, on its task.
    void CheckTimeouts(uint32_t now);
    // Set before the first connection is made, read as each starts.
    NW::NWTimerMgr* GetTimerMgr() const { return m_timerMgr; }
    NW::NWSocketMgr* GetSocketMgr() const { return m_sockMgr; }
    void SetSocketMgr(NW::NWSocketMgr* sockets) { m_sockMgr = sockets; }
    // Under the front's lock, as are the starts that read it: new connections take it.
    void SetRetryPolicy(const NetConnOut::RetryPolicy& policy) { m_retryPolicy = policy; }
    const NetConnOut::RetryPolicy& GetRetryPolicy() const { return m_retryPolicy; }

    // INetConnManager, on the connection's task. RemoveConnection deletes the connection (the front
    // calls it too, for one that did not start).
    void MoveToActive(NetConnCore* conn) override;
    void MoveToClosing(NetConnCore* conn) override;
    void RemoveConnection(NetConnCore* conn) override;
    uint32_t GetEofTimes() override;

    // On the thread that set the option; takes value.
    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;

    // The integer of a number variant, read as Init reads the options (NWOptions::VarToInt); false for
    // other types.
    static bool VarToInt(const NW::NWFVar* value, int64_t* out);

private:
    static void _TimerCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _TaskShutdown(NW::NWTask* task, NW::NWTaskEvent* event);
    void _StopTask();
    NetConnOut* _Find(const char* id);

    std::mutex m_lock;
    std::condition_variable m_gone;
    // Every connection not yet removed, and those that can still be reached by id (an id leaves when
    // its connection starts closing); live: started, checked by the ticker.
    std::set<NetConnOut*> m_all;
    std::set<NetConnOut*> m_live;
    std::map<std::string, NetConnOut*> m_table;
    uint32_t m_count;
    uint32_t m_acInterval;
    uint32_t m_deadTimeout;
    uint32_t m_activeTimeout;
    uint32_t m_eofTimes;
    uint32_t m_connectTimeout = kDefaultConnectTimeout;
    uint32_t m_pullIdleTimeout = kDefaultPullIdleTimeout;
    std::shared_ptr<plat::HostResolver> m_resolver;
    CountObserver* m_observer;
    NW::NWOptions* m_options;
    NW::NWTaskMgr* m_taskMgr;
    NW::NWTimerMgr* m_timerMgr;
    NW::NWSocketMgr* m_sockMgr;
    NW::NWTask* m_task;
    NW::NWTimer* m_timer;
    bool m_ticking;
    bool m_stopping;
    bool m_taskDone;
    uint32_t m_removing;  // connections being deleted outside the lock
    uint32_t m_stopTimeoutMs = kStopTimeoutMs;
    NetConnOut::RetryPolicy m_retryPolicy;
};

}  // namespace RTMP
