#pragma once
// What every RTMP connection shares, whichever side opened it: the socket and its one receive and one
// send in flight, the chunk parser with acknowledgements and decryption, message assembly, the send
// queue with its pump, and the staged shutdown. The incoming connection (NetConn) and the outgoing one
// add their handshake side, their dispatch of complete messages and their streams.
//
// Everything but the posts (any thread) runs on the connection's one task, one event at a time, on a
// worker or on the socket poller, which runs the turns of the connections its completions ready
// (NW/NWTask.h). So every handler here and in the classes built on it may run on the socket poller:
// never block here. A whole-file read or any other blocking work goes to the blocking pool
// (NW/NWBlockingPool.h), whose answer comes back as an event. The receive path can also be driven from
// bytes with no socket at all (FeedBytes with a byte sink for the sends), so tests and fuzzers reach the
// whole connection without the network.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NW/NWBuffer.h"
#include "NW/NWEvent.h"
#include "NW/NWNodeList.h"
#include "NW/NWRateLimiter.h"
#include "NW/NWResult.h"
#include "NW/NWSocket.h"
#include "NW/TPoolMap.h"
#include "rtmp/Handshake.h"
#include "conn/NetConnHandler.h"
#include "conn/OwnerBacklog.h"
#include "rtmpmsg/Packet.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"

namespace AMF {
class AMF3Array;
}

namespace RTMP {

class NetConnCore;

// Seam to the statistics record of a connection: the connection counts through it and may have none.
class INetConnStats {
public:
    virtual ~INetConnStats() = default;
    virtual void AddBytesRecv(uint64_t bytes) {}
    virtual void AddBytesSent(uint64_t bytes) {}
    virtual void AddPacketsRecv(uint64_t count) {}
    virtual void AddPacketsSent(uint64_t count) {}
    virtual void SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t acceptTime) {}
    virtual void SetUrl(const char* url) {}
    virtual void SetTableValue(const char* key, const char* value) {}
    // The name a stream plays or publishes; null when the stream has gone.
    virtual void SetStreamName(uint32_t streamId, const char* name) {}
    // Bytes received, bytes sent, packets received, packets sent, read under the record's lock.
    virtual void GetTotals(uint64_t out[4]) = 0;
};

// Seam to the manager that owns a connection: the list moves, the client-id table, the totals and the
// media lookups. The manager of the server lands with it; tests give their own.
class INetConnManager {
public:
    virtual ~INetConnManager() = default;
    virtual void AddPending(NetConnCore* conn) {}
    virtual void MoveToActive(NetConnCore* conn) {}
    // Forgets the client id: the application can no longer reach the connection.
    virtual void MoveToClosing(NetConnCore* conn) {}
    // The connection has shut down; the manager deletes it.
    virtual void RemoveConnection(NetConnCore* conn) {}
    // Receive completions with end of file tolerated in a row.
    virtual uint32_t GetEofTimes() { return 5; }
    virtual void AddTotals(uint64_t bytesRecv, uint64_t bytesSent) {}
    // The length of a checked stream name's media in milliseconds, worked out away from the connection's
    // task (an index may have to be built). 0: the answer comes later through
    // NetConn::PostStreamLength(token, ms), a negative length meaning none (kLengthUnplayable: the file
    // is there but cannot be played; kLengthNotAFile: a FIFO or device has the name); anything else: no
    // lookup.
    static constexpr int64_t kLengthUnplayable = -2;
    static constexpr int64_t kLengthNotAFile = -3;
    // The file system did not answer the look-up of the file in time; the server could not look it up now.
    static constexpr int64_t kLengthTimedOut = -4;
    static constexpr int64_t kLengthNotLookedUp = -5;
    virtual uint32_t LookupStreamLength(NetConnCore* conn, const char* streamName, uintptr_t token) {
        return NW::NW_R_NOTFOUND;
    }
    // The connection is closing: its lookups are called off. The tokens of those that will never be
    // answered are added to cancelled; the answers of the others are already on their way.
    virtual void CancelStreamLengths(NetConnCore* conn, std::vector<uintptr_t>* cancelled) {}
    // Whether the name is published on the publisher manager of that id.
    virtual bool IsPublished(uint32_t publishId, const char* streamName) { return false; }
    // The full path of a media file (a name relative to a media folder, already mapped from a stream
    // name) in the first media folder that has it; NW_R_NOTFOUND when none. The manager resolves the path and
    // answers only for files whose real path lies inside a media folder. It stats the folders: it may
    // wait as long as the file system does, so it is called on the blocking pool, never on a task turn.
    virtual uint32_t FindMediaFile(const char* fileName, std::string* fullPath) { return NW::NW_R_NOTFOUND; }
    // FindMediaFile as a function for the blocking pool, which may still run it after the manager has
    // gone (a look-up called off by its connection's close): the server's manager gives one that holds a
    // copy of its folders. The default calls this object, for managers that outlive their connections.
    typedef std::function<uint32_t(const char* fileName, std::string* fullPath)> MediaFinder;
    virtual MediaFinder GetMediaFinder() {
        return [this](const char* fileName, std::string* fullPath) { return FindMediaFile(fileName, fullPath); };
    }
    // Seconds a live player may stay behind its stream before it is closed (0: never).
    virtual uint32_t GetMaxPlayerLag() { return 0; }
};

// Where the sends of a connection without socket go (tests, fuzzing).
class INetConnByteSink {
public:
    virtual ~INetConnByteSink() = default;
    virtual void OnBytes(const NW::NWBuffer& bytes) = 0;
};

// Reassembles the messages of one message stream from the parser's pieces, one packet per chunk stream.
class ChunkAssembler {
public:
    ChunkAssembler() = default;
    ChunkAssembler(const ChunkAssembler&) = delete;
    ChunkAssembler& operator=(const ChunkAssembler&) = delete;
    ~ChunkAssembler() { Clear(); }

    // The complete message when this piece ends one (valid until the next call for its chunk stream or
    // Reset), else null.
    PPacket* Add(const PacketHeader& header, const ChunkData& data);
    // Drops the partial message of one chunk stream (Abort Message).
    void Reset(uint32_t chunkStreamId);
    void Clear();

private:
    NW::TPoolMap<PPacket> m_packets;
};

class NetConnCore : public NW::NWNodeList::Node,
                    public NW::NWEventFactory,
                    public NW::NWRateLimiterObject,
                    public IChunkHandler,
                    public NW::NWUserData {
public:
    // Receive phases shared by both sides; the handshake phases are the subclass's.
    enum : uint32_t { RECV_CHUNK_DATA = 5 };
    // Send phases: raw handshake items and chunk data.
    enum : uint32_t { SEND_RAW_1 = 1, SEND_RAW_2 = 2, SEND_RAW_3 = 3, SEND_CHUNKS = 6 };
    // Send-queue kinds of raw items and notifiers.
    enum : uint32_t {
        ITEM_NOTIFY_CALL = 139,     // calls its callback when reached
        ITEM_NOTIFY_BLOCK = 140,    // blocks sending for 500 ms
        ITEM_NOTIFY_BLOCK2 = 141,
        ITEM_RAW_1 = 142,           // sent in send phase 1
        ITEM_RAW_3 = 143,           // sent in send phase 3
        ITEM_RAW_2 = 144,           // sent in send phase 2
    };
    // Event types of the connection's queue.
    enum : uint32_t {
        EV_START = 1,
        EV_ACCEPT = 2,
        EV_CLOSE = 4,
        EV_PING = 5,
        EV_COMMAND = 8,
        EV_REQUEST = 9,
        EV_STREAM = 10,
        EV_RESUME = 11,
        EV_TICK = 12,
        EV_PUMP = 13,
        EV_STREAM_LENGTH = 14,
        EV_PUBLISH_CHECK = 15,
    };
    // Run levels of the staged shutdown. A connection runs at LEVEL_RUNNING with the target LEVEL_OPEN;
    // a close sets the target to LEVEL_CLOSED and the run level steps down one level at a time as the
    // work of each ends.
    enum : uint32_t {
        LEVEL_CLOSED = 0,   // the task is left; its shutdown callback frees the connection
        LEVEL_PENDING = 1,  // made, not yet accepted or connected
        LEVEL_RELEASE = 2,  // releases the streams, reports the close, waits for the references
        LEVEL_DETACH = 3,   // cancels the receives, then detaches the socket
        LEVEL_RUNNING = 4,  // cancels the sends on the way down
        LEVEL_OPEN = 9,     // the target while no close is requested
    };
    static constexpr int kRecvDirection = 0;
    static constexpr int kSendDirection = 1;
    static constexpr uint32_t kDefaultWindow = 2500000;
    // A peer window below this would make every receive, or every byte, owe an acknowledgement.
    static constexpr uint32_t kMinWindow = 4096;
    // Bytes gathered from the queue into one send: the kernel charges per write, not per byte.
    static constexpr uint32_t kMaxGatherBytes = 256 * 1024;
    // A message this large in reassembly is decoded on a worker: the turn that completes it is not run on
    // the socket poller, where it would hold up every other connection's I/O.
    static constexpr uint32_t kMaxKeptMessageBytes = 64 * 1024;
    // Items the send queue may hold before the peer is taken for one that does not read.
    static constexpr uint32_t kMaxQueuedItems = 16384;

    NetConnCore();
    ~NetConnCore() override;

    // Binds the connection to its socket (a reference is taken; null: no socket, see SetByteSink) and
    // manager, joins the task manager (null: no task; the owner drives events with HandleEvent).
    uint32_t StartCore(NW::NWTaskMgr* taskMgr, INetConnManager* manager, NW::NWRateLimiter* limiter,
                       NW::NWSocket* socket, const char* taskName);
    void SetByteSink(INetConnByteSink* sink) { m_sink = sink; }
    void SetHandler(NetConnHandler* handler) { m_owner = handler; }
    NetConnHandler* GetHandler() const { return m_owner; }
    void SetStats(INetConnStats* stats) { m_stats = stats; }
    INetConnStats* GetStats() const { return m_stats; }
    INetConnManager* GetManager() const { return m_manager; }

    uint32_t GetSockName(NW::NWSockAddr* address);
    uint32_t GetPeerName(NW::NWSockAddr* address);

    // Runs one event record on the caller's thread, as the task would (for connections without task).
    void HandleEvent(NW::NWEventRecord& record);
    // Bytes received by a connection without socket, handled as a receive completion would be.
    void FeedBytes(const uint8_t* data, uint32_t length);

    // Posts: any thread (the JavaScript thread through the managers, under their locks; a manager's
    // ticks); what is posted runs later on the connection's task, in posting order.
    void PostStart();
    // The connection owns the command from the call on, posted or not. received true handles it as if
    // the peer had sent it (the server side runs it, the client side hands it to the application or its
    // stream); false sends it.
    void PostCommand(MCommand* command, bool received);
    // Once posted (true), the request comes back once through the handler's OnRequestDone (on the
    // connection's task) with its result in m_word, 22 when the connection shut down before running it.
    // false: it could not be queued and stays the caller's, unanswered.
    bool PostRequest(NetConnRequest* request);
    void PostPing();
    void PostClose(uint32_t userCode, uint32_t reason);
    // A request on the connection's task (posted, or driven by hand): the result goes to m_word and the
    // request back through the handler's OnRequestDone.
    virtual void HandleRequest(NetConnRequest* request) = 0;

    // Requests the close: target level 0 with the source line and reason; the first non-zero user code
    // is kept. why, a literal, says the reason in words where the code's text is too general ("too many
    // streams" for 33); it goes with the reason.
    void RequestClose(uint32_t reason, uint32_t line, uint32_t userCode = 0, const char* why = nullptr);
    // 0 while no shutdown is under way; otherwise steps the shutdown down as far as it can and returns 1.
    uint32_t CheckShutdown();

    // Other objects that must be gone before the connection can finish (reference waiting at level 2).
    void AddRef() { m_refs.fetch_add(1); }
    void Release();
    // What the handler has queued of this connection's reports and not yet run; the connection holds one
    // reference to it from its construction to its deletion, each queued report that counts one more.
    OwnerBacklog& GetBacklog() const { return *m_backlog; }

    // Encodes a message into the scratch packet and queues it.
    bool SendCommand(MBase& message);
    // shared: the payload is one nobody writes again (a live packet); its larger pieces are sent where
    // they lie instead of being copied (MsgQueue::AppendShared).
    uint32_t QueueMessage(PacketHeader& header, NW::NWBuffer& payload, bool shared = false);
    void QueueNotifier(const Notifier& notifier);
    // The send pump; also hands the record the messages queued since the last run.
    void Flush();
    MsgQueue& GetSendQueue() { return m_queue; }
    PacketParser& GetParser() { return m_parser; }
    Handshake& GetHandshake() { return m_handshake; }

    // The id log lines name the connection by (the client id the application prints, or the outgoing
    // connection's id).
    virtual const char* LogId() const { return ""; }
    uint32_t GetRunLevel() const { return m_runLevel; }
    uint32_t GetTargetLevel() const { return m_targetLevel; }
    uint32_t GetCloseReason() const { return m_closeReason; }
    uint32_t GetCloseLine() const { return m_closeLine; }
    // The words of the close, or null when the reason's text says it.
    const char* GetCloseText() const { return m_closeText; }
    uint32_t GetCloseUserCode() const { return m_closeUserCode; }
    uint32_t GetAckWindow() const { return m_ackWindow; }
    uint32_t GetLastIoTime() const { return m_lastIoTime; }
    // The last receive completion (or the accept): a client that answers nothing is silent even while
    // our sends still complete.
    uint32_t GetLastRecvTime() const { const uint32_t recv = m_lastRecvTime.load(), accept = m_acceptTime.load();
        return recv > accept ? recv : accept; }
    uint32_t GetAcceptTime() const { return m_acceptTime; }
    uint32_t GetLastPingTime() const { return m_lastPingTime; }
    uint32_t GetNotifyFlags() const { return m_notifyFlags; }
    void SetNotifyFlags(uint32_t flags) { m_notifyFlags = flags; }
    uint64_t GetBytesRecv() const { return m_totals[TOTAL_BYTES_RECV]; }
    uint64_t GetBytesSent() const { return m_totals[TOTAL_BYTES_SENT]; }
    uint64_t GetMessagesRecv() const { return m_totals[TOTAL_MESSAGES_RECV]; }
    uint64_t GetMessagesSent() const { return m_totals[TOTAL_MESSAGES_SENT]; }
    bool IsEstablished() const { return m_sendPhase == SEND_CHUNKS; }
    // Bytes queued and not yet handed to the socket.
    uint64_t GetQueuedBytes() const { return m_queuedBytes + _SendSize(); }
    // Positions in the bytes the connection sends, counted from its first byte: how far it has queued, and
    // how far its peer has acknowledged (a system call: not for every packet; false without a socket). A
    // message queued when the first said n has reached the peer once the second says n or more.
    uint64_t GetQueuedPosition() const { return m_queue.GetAppendedBytes(); }
    bool GetAcknowledgedPosition(uint64_t* position) const;
    // Whether the rate limiter paces this connection's sends (blocking notifiers only work then).
    bool IsSendLimited() const { return m_registered != 0; }
    // Lifts a send block set by a blocking notifier.
    void UnblockSends() {
        if (m_registered)
            SetBlockTime(kSendDirection, 0, false);
    }

    // Seconds since 1970; tests replace the clock.
    typedef uint32_t (*Clock)();
    static void SetClock(Clock clock);
    static uint32_t Now();

    // Rate limiter resume: only posts.
    void Resume(int direction) override;
    void OnChunk(const PacketHeader& header, const ChunkData& data) override;

protected:
    // The subclass's parts.
    virtual void _OnHandshakeRecv(uint32_t phase, NW::NWBuffer& data) = 0;
    virtual void _OnRawSent(uint32_t sendPhase) {}
    // Chunk data just received, before decryption and parsing (the last newBytes of the parser's input).
    virtual void _OnDataReceived(uint32_t newBytes) {}
    // A chunk of a complete or partial message, in order: a message stream's go to its stream, stream
    // 0's are assembled and dispatched.
    void _RouteChunk(const PacketHeader& header, const ChunkData& data);
    // Bytes the parser may hold in partial messages before the connection is closed.
    virtual uint32_t _MaxPendingBytes() const = 0;
    // A chunk of a message stream other than 0.
    virtual void _OnStreamChunk(const PacketHeader& header, const ChunkData& data) = 0;
    // Level 2, once: unregister, leave the manager's lists, release the streams, report the close.
    void _ReleaseStreams();
    virtual void _StopAllStreams() {}
    // An event that arrived while the connection shuts down; a request ends with its report (22).
    virtual void _OnDroppedEvent(NW::NWEventRecord& record);
    // Frees what the subclass holds when the task has ended.
    virtual void _OnShutdownCleanup() {}
    // Socket work of the subclass's own (a connect) that must end before the sends are cancelled: true
    // while it is still pending (the subclass cancels it when first asked).
    virtual bool _HoldsShutdown() { return false; }
    // The event procedure of the subclass (shutdown check already done).
    virtual void _OnEvent(NW::NWEventRecord& record) = 0;
    // A complete command message of stream 0.
    virtual void _OnCommandMessage(PPacket& packet) = 0;
    // The peer aborted a message on this chunk stream: the streams drop their partial ones.
    virtual void _ResetStreamChannels(uint32_t chunkStreamId) {}
    // A user control event about one message stream (value: the buffer length for Set Buffer Length,
    // else the stream id).
    virtual void _OnStreamControl(uint32_t type, uint32_t streamId, uint32_t value) {}

    // The streams' statistics records, one element each.
    virtual void _AppendStreamStats(::AMF::AMF3Array& streams) {}
    // The "stat" request: the totals and the streams' records.
    void _RequestStat(NetConnRequest* request);

    // A complete message of stream 0: protocol control, user control and commands.
    void _Dispatch(PPacket& packet);
    void _OnUserControl(PPacket& packet);
    // Sends a ping request stamped with the current time (reported to the handler once sent when asked).
    void _SendPing();
    // Closes the connection (reason 0) once what is queued so far is written: a refusal or the answer to
    // "close" reaches the peer first.
    void _CloseOnceSent();
    // A command that cannot be decoded: the handler hears of it (OnError, with up to hexBytes of its
    // payload in hex) and the connection closes as unexpected, at line.
    void _ReportDecodeFailure(PPacket& packet, uint32_t hexBytes, uint32_t line);

    bool OnEvent(NW::NWEventRecord& record) override;

    // Receives exactly n bytes (handshake, at most kHandshakeBytes) in the phase.
    void _StartFixedRecv(uint32_t phase, uint32_t n);
    void _StartChunkRecv();
    void _OnChunkRecvDone(uint32_t newBytes);
    void _CheckAck(uint32_t bytes);
    void _ReportError(const char* where, const char* message);
    void _CountHandshake(uint32_t recv, uint32_t sent);
    void _CountMessageRecv();
    void _Send(uint32_t phase);

    static void _RecvDoneCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _SendDoneCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _ShutdownCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    void _OnRecvDone(uint32_t status, uint32_t bytes);
    void _OnSendDone(uint32_t status);
    void _OnFixedRecvComplete();
    void _OnReceived(uint32_t bytes);
    void _AfterSend();
    void _Pump();
    void _ReportSent();
    bool _TakeItem(MsgItem* item, uint32_t limit);
    // Bytes of the send being made or in flight.
    uint64_t _SendSize() const { return m_sendBuffer.GetSize() + m_sendSlices.GetBytes(); }
    void _DropQueue();
    void _ShutdownCleanup();
    bool _Running() const { return m_runLevel >= LEVEL_RUNNING && m_targetLevel >= LEVEL_RUNNING; }
    static void _NotifyCommandSent(Notifier* notifier);
    static void _FreeCommandCopy(Notifier* notifier);
    static void _NotifyDataSent(Notifier* notifier);
    static void _FreePacketCopy(Notifier* notifier);
    static void _PingAnswerSent(Notifier* notifier);
    static void _PingSent(Notifier* notifier);
    static void _CloseAfterSend(Notifier* notifier);
    // Completions of posted records: a command not taken is deleted; a request that never ran (the
    // connection shut down with it queued) is reported with 22.
    static void _FreePostedCommand(NW::NWEventRecord* record);
    static void _EndPostedRequest(NW::NWEventRecord* record);
    void _EndDroppedRequest(NetConnRequest* request);

    static constexpr uint32_t kHandshakeBytes = 2 * Handshake::kBlockSize + 1;

    INetConnManager* m_manager;
    NW::NWSocket* m_socket;
    NW::NWRateLimiter* m_limiter;
    INetConnByteSink* m_sink;
    Handshake m_handshake;
    NW::NWSockEvent m_recvEvent;
    NW::NWSockEvent m_sendEvent;
    PacketParser m_parser;
    uint32_t m_closeUserCode;
    std::atomic<uint32_t> m_lastIoTime;  // read by the manager's ticks
    std::atomic<uint32_t> m_lastRecvTime{0};
    std::atomic<uint32_t> m_lastPingTime;  // read by the manager's ticks
    std::atomic<uint32_t> m_acceptTime;  // read by the manager's ticks
    uint32_t m_pendingRecvs;
    uint32_t m_pendingSends;
    uint32_t m_recvPhase;
    uint32_t m_sendPhase;
    uint8_t m_streamsReleased;
    uint8_t m_cancelledSends;
    uint8_t m_cancelledRecvs;
    uint8_t m_closeReported = 0;
    uint8_t m_registered;  // with the rate limiter
    uint32_t m_ackWindow;
    enum : uint32_t { TOTAL_BYTES_RECV, TOTAL_BYTES_SENT, TOTAL_MESSAGES_RECV, TOTAL_MESSAGES_SENT, TOTAL_COUNT };
    uint64_t m_totals[TOTAL_COUNT];
    uint32_t m_unreportedSent = 0;  // messages queued and not yet counted in the statistics record
    uint8_t m_ackEnabled;
    uint8_t m_ackAtFullWindow = 0;  // the client side acknowledges at the window, the server at half
    uint32_t m_maxPeerChunkSize = kMaxChunkSize;  // larger Set Chunk Size requests are ignored
    uint32_t m_bytesSinceAck;
    uint32_t m_runLevel;
    uint32_t m_targetLevel;
    uint32_t m_closeLine;
    uint32_t m_closeReason;
    const char* m_closeText = nullptr;
    MsgQueue m_queue;
    MsgItem* m_currentItem;  // taken off the queue, waiting for the send before it
    uint32_t m_rawPhase;     // the send buffer holds a raw item for this send phase
    uint64_t m_queuedBytes;
    NW::NWBuffer m_sendBuffer;
    NW::NWSliceList m_sendSlices;  // shared payload runs sent among m_sendBuffer's bytes
    PPacket m_scratch;
    ChunkAssembler m_assembly;
    INetConnStats* m_stats;
    NetConnHandler* m_owner;
    uint32_t m_notifyFlags;
    uint8_t m_eofRetries;
    bool m_hasTask;
    std::atomic<int32_t> m_refs;
    OwnerBacklog* const m_backlog;
    // The handshake receive: a fixed region, so a connection that never finishes holds no more; made for
    // the handshake and let go once chunk data flows.
    std::unique_ptr<uint8_t[]> m_hsRegion;
    uint32_t m_hsNeed;
    uint32_t m_hsHave;
};

}  // namespace RTMP
