#pragma once
// Completion-port sockets. A request (receive, send, accept, connect) names the task that wants the
// result and carries a socket event; when the operation completes, the event is filled in and sent to
// that task, so connection code handles its I/O results as ordinary task events, in order. Every request
// completes exactly once. Completions are handled by a worker of the socket manager; an operation that
// finishes while it is started (bytes already waiting, room to send, a connection already queued) is
// handled at once by the thread that started it, and small ones found by the port's poller (accepts,
// short or failed receives) by the poller itself, which also keeps the tasks they ready and runs their
// turns (NWTaskMgr::KeepScope): each saves a wake-up of another thread. Such turns must not block.
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWIoWorkers.h"
#include "NW/NWNodeList.h"
#include "NW/NWSockAddr.h"
#include "NW/NWTask.h"
#include "platform/CompletionPort.h"
#include "platform/Sync.h"

namespace NW {

class NWSocket;
class NWSocketMgr;
class NWThread;
struct NWSockIoInfo;

// Socket event types.
enum : uint32_t {
    NW_SOCKEVENT_RECV = 0x20001,
    NW_SOCKEVENT_SEND = 0x20002,
    NW_SOCKEVENT_ACCEPT = 0x20003,
    NW_SOCKEVENT_CONNECT = 0x20004,
};

// Socket types.
enum : int {
    NW_SOCK_UDP = 1,
    NW_SOCK_TCP = 2,
};

// Request kinds for NWSocket::Cancel.
enum : uint32_t {
    NW_SOCK_CANCEL_RECV = 0x1,
    NW_SOCK_CANCEL_SEND = 0x2,
    NW_SOCK_CANCEL_ACCEPT = 0x4,
    NW_SOCK_CANCEL_CONNECT = 0x8,
    NW_SOCK_CANCEL_ALL = 0xF,
};

// Socket flags.
enum : uint32_t {
    NW_SOCKF_LISTENING = 0x01,
    NW_SOCKF_CONNECTED = 0x02,
    NW_SOCKF_CONNECTING = 0x04,
    NW_SOCKF_BOUND = 0x08,
};

// A receive (0x20001) or send (0x20002) request. The owner usually embeds one of each kind and sets
// type, action and argument; while the request is pending, sender is the task to deliver to, and on
// completion it becomes the socket.
class NWSockEvent : public NWTaskEvent {
    NW_FIXED_ALLOC(NWSockEvent, "NWSockEvent", 1000)

public:
    enum : uint32_t {
        kFlagCanceled = 0x2,        // canceled by the owner: an aborted operation reads as 20
        kFlagPacketInfo = 0x100000,  // packet information present
        kFlagTaskRef = 0x80000000,   // a task reference is held
    };

    NWSockEvent();
    NWSockEvent(void* sender, uint32_t type, NWTaskAction action, void* argument);

    uint32_t result;        // 34 until completed
    uint32_t minimum;       // least bytes that complete a receive
    uint32_t n;             // bytes done
    uint8_t* region;        // region requests (no buffer)
    uint32_t regionLength;
    NWBuffer* buffer;
    NWSockAddr addr;        // the peer or the datagram's source
    uint8_t packetInfo[16];
    uint32_t flags;
    uint32_t total;         // bytes to send
    const NWSliceList* slices;  // sent with the buffer (SendGathered), or null

private:
    friend class NWSocket;
    NWSockIoInfo* m_io;     // the send operation in flight
};

// An incoming connection (0x20003), sent with the listening socket as sender.
class NWSockICEvent : public NWTaskEvent {
    NW_FIXED_ALLOC(NWSockICEvent, "NWSockICEvent", 10)

public:
    NWSockICEvent(void* sender, NWTaskAction action, void* argument);

    NWSocket* socket;  // the new connection on success (one reference, the receiver's); else null
    uint32_t result;
    NWSockAddr addr;   // the peer

private:
    friend class NWSocket;
    NWSockIoInfo* m_io;
};

// An outgoing connection (0x20004).
class NWSockOCEvent : public NWTaskEvent {
    NW_FIXED_ALLOC(NWSockOCEvent, "NWSockOCEvent", 10)

public:
    NWSockOCEvent(void* sender, NWTaskAction action, void* argument);

    uint32_t result;

private:
    friend class NWSocket;
    NWSockIoInfo* m_io;
};

// One started operation.
struct NWSockIoInfo {
    NW_FIXED_ALLOC(NWSockIoInfo, "SockIoCompletionInfo", 2000)

public:
    enum Kind : int { kRecv = 0, kSend = 1, kAccept = 2, kConnect = 3 };

    plat::IoOp op;
    NWSocket* socket = nullptr;
    NWTaskEvent* event = nullptr;
    Kind kind = kRecv;
};

class NWSocket : public NWNodeList::Node, public NWMagic {
    NW_FIXED_ALLOC(NWSocket, "NWSocket", 200)

public:
    // Datagram sockets receive whole datagrams into a buffer of their own; stream sockets read straight
    // into the first request's memory once bytes are there, lending nothing while they wait.
    static constexpr uint32_t kRecvBufferSize = 65536;
    // Bytes one stream read offers a buffer request: grown while reads fill what they are offered (a
    // publisher), shrunk again when they come in small.
    static constexpr uint32_t kMinRecvRoom = 4096;
    static constexpr uint32_t kMaxRecvRoom = 65536;
    // Runs one send operation gathers: a shared payload interleaved with its chunk headers needs more
    // than the buffer's blocks alone.
    static constexpr int kMaxGather = plat::kMaxGather;
    static constexpr int kMaxUdpRetries = 20;

    // Opens a socket of family NW_AF_INET or NW_AF_INET6 and type NW_SOCK_UDP or NW_SOCK_TCP on the
    // manager; one reference for the caller. 13 when out of descriptors or buffers, 48 for an
    // unsupported family, 34 otherwise; *out stays null on failure.
    static uint32_t Create(NWSocketMgr* manager, int family, int type, NWSocket** out);

    void Attach(NWSocket** out);
    // Drops the reference in *socket and nulls it. The last one closes the system socket: waiting
    // operations complete, and the object is freed once nothing is pending.
    static void Detach(NWSocket** socket);

    // options bit 0: SO_REUSEADDR (with a non-zero port).
    uint32_t Bind(const NWSockAddr* address, uint32_t options);
    // 0 = the largest backlog the system allows.
    uint32_t Listen(int backlog);
    // One accept request; the event (NWSockICEvent) goes to the task's action.
    uint32_t Accept(NWTask* task, NWTaskAction action, void* argument);
    uint32_t Connect(const NWSockAddr* address, NWTask* task, NWTaskAction action, void* argument);
    // Receive into a region of memory; minimum 0 means the region length. flags bit 0: answer 53.
    uint32_t Recv(uint8_t* region, uint32_t length, uint32_t minimum, NWTask* task, NWSockEvent* event,
                  uint32_t flags = 0);
    // Receive appended to a buffer; minimum 0 means the room left in its current block.
    uint32_t RecvBuffer(NWBuffer* buffer, uint32_t minimum, NWTask* task, NWSockEvent* event);
    // Sends the whole buffer (from offset 0). destination: UDP only (null = the peer). Sends go out one
    // after another in the order given: a later one starts only when the one before has completed, so a
    // buffer that needs several gathers (more than kMaxGather blocks) is never interleaved with the next.
    uint32_t Send(NWBuffer* buffer, NWTask* task, const NWSockAddr* destination, const void* packetInfo,
                  NWSockEvent* event, uint32_t flags = 0);
    // Sends the buffer's bytes with the slices inserted where they name (stream sockets). The buffer and
    // the slices must stay as they are until the send completes.
    uint32_t SendGathered(NWBuffer* buffer, const NWSliceList* slices, NWTask* task, NWSockEvent* event);
    // Completes the pending requests of the kinds (NW_SOCK_CANCEL_*) of the task (all when null) with 20.
    // A request whose operation is already completing gets that completion instead, never both.
    void Cancel(NWTask* task, uint32_t kinds);

    uint32_t GetPeerName(NWSockAddr* out);
    uint32_t GetSockName(NWSockAddr* out);
    uint32_t SetNoDelay(bool on);
    // Bytes the socket has sent since it was made that its peer has acknowledged (a system call): false
    // when that cannot be told.
    bool GetAcknowledgedBytes(uint64_t* bytes);

    NWSocketMgr* GetManager() const { return m_mgr; }
    int GetType() const { return m_type; }
    int GetFamily() const { return m_family; }
    uint32_t GetFlags();
    bool IsClosed();

private:
    friend class NWSocketMgr;

    NWSocket(NWSocketMgr* manager, int family, int type);
    ~NWSocket() override;

    void OnCompletion(NWSockIoInfo* io);
    void OnRecvDone(NWSockIoInfo* io);
    void OnSendDone(NWSockIoInfo* io);
    // Under the socket lock: the internal receive's result; true when it is to be started again.
    bool TakeRecvLocked(const plat::IoOp& op);
    // Under the socket lock, stream sockets: the readiness receive's result, then a read straight into
    // the first request; true when the receive is to be started again.
    bool ReadStreamLocked(const plat::IoOp& op);
    // The error of a failed receive: true when the receive is to be started again.
    bool RecvErrorLocked(uint32_t error);
    // Under the socket lock: one operation of the first send finished.
    void SendOpDoneLocked(NWSockIoInfo* io);
    void OnAcceptDone(NWSockIoInfo* io);
    void OnConnectDone(NWSockIoInfo* io);

    uint32_t _Send(NWBuffer* buffer, NWTask* task, const NWSockAddr* destination, const void* packetInfo,
                   NWSockEvent* event, uint32_t flags);

    // All under the socket lock.
    void HandOutLocked();
    void StartRecvLocked();
    uint32_t StartSendLocked(NWSockEvent* event);
    void StartNextSendLocked();
    void FailRecvsLocked(uint32_t result);
    void DeliverLocked(NWTaskEvent* event, bool taskRef);
    void CloseLocked();
    bool ShouldFreeLocked();
    void Free();

    NWSocketMgr* m_mgr;
    plat::CriticalSection m_lock;
    int m_type;
    int m_family;
    uint8_t m_packetInfo[16];
    int32_t m_refCount;
    plat::IoHandle* m_handle;  // null when closed
    NWSockAddr m_source;       // source of the held datagram
    uint8_t* m_recvBuffer;     // datagram sockets only
    uint8_t* m_recvPtr;        // next unread byte of the receive buffer
    uint32_t m_recvRoom;       // what the next stream read offers a buffer request
    uint32_t m_recvCount;      // unread bytes held
    TNodeList<NWSockEvent> m_sends;
    TNodeList<NWSockEvent> m_recvs;
    TNodeList<NWSockICEvent> m_accepts;
    NWSockOCEvent* m_connect;
    NWSockAddr m_peer;
    NWSockAddr m_local;
    uint32_t m_flags;
    uint32_t m_outstanding;
    uint32_t m_outRecvs;
    uint32_t m_outSends;
    uint32_t m_outAccepts;
    uint32_t m_retries;
    uint32_t m_sendRetries;  // soft send errors in a row
    bool m_freeing;
    bool m_joined;             // on the manager's list
    bool m_peerEnded;          // stream: the peer's end was read; later receives end at once
    bool m_localKnown;         // m_local holds the connected socket's own address
    NWSockIoInfo m_recvIo;     // the internal receive (at most one outstanding)
};

class NWSocketMgr : public NWMagic {
    NW_FIXED_ALLOC(NWSocketMgr, "NWSocketMgr", 8)

public:
    NWSocketMgr();
    ~NWSocketMgr() override;
    NWSocketMgr(const NWSocketMgr&) = delete;
    NWSocketMgr& operator=(const NWSocketMgr&) = delete;

    // flag must be 0 (27 otherwise). Makes the completion port and min(processors + 1, 20) workers.
    uint32_t Init(uint32_t flag);
    // Waits until every socket is gone, stops the workers, deletes the manager and nulls *manager.
    static void Destroy(NWSocketMgr** manager);

    uint32_t GetLiveCount();
    int GetWorkerCount() const { return m_workers.Count(); }
    plat::CompletionPort* GetPort() const { return m_workers.Port(); }

private:
    friend class NWSocket;

    static void _IOCPWorker(void* argument);
    // A completion the port's poller found, handled on the poller thread.
    static void _DirectCompletion(plat::IoOp* op, void* argument);
    static void _DirectBatchEnd(void* argument);
    // Connections readied by one batch of the poller's small completions that the poller keeps and runs
    // itself (a turn each) instead of waking a worker for each; the rest go to the workers.
    static constexpr uint32_t kPollerKeep = 64;
    void Join(NWSocket* socket);
    void Leave(NWSocket* socket);

    plat::CriticalSection m_lock;
    TNodeList<NWSocket> m_sockets;
    bool m_exiting;
    std::condition_variable_any m_empty;
    NWIoWorkers m_workers;
    uint32_t m_live;
    // Open from the first direct completion of a poller batch to its end; the poller thread's alone.
    std::optional<NWTaskMgr::KeepScope> m_pollerKeep;
};

// Result of a failed send or receive (Win32/Winsock number in).
uint32_t nw_sock_map_io_error(uint32_t code);
// Whether a failed send or receive leaves its request queued: errors about the path to one peer (a
// reset, an unreachable network or host, a refusal) are soft on a socket that is not connected, where
// the next datagram may go or come elsewhere; every error is hard on a connected socket.
bool nw_sock_is_soft_error(uint32_t code, bool connected);
// Result of a failed connect.
uint32_t nw_sock_map_connect_error(uint32_t code);

}  // namespace NW
