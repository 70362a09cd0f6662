#pragma once
// Completion ports of our own: operations are started on a handle and each one completes exactly once,
// as an IoOp handed out by Dequeue on whichever worker thread asks next (first in, first out); on a
// handle set to complete at once, an op that finishes while being started is answered to its starter
// instead, and small completions may go to a direct handler on the poller thread (SetDirect).
//
// Sockets are non-blocking and watched by the port's own poller thread; an operation is tried at once
// and waits for readiness only when it would block. Regular files cannot be polled, so their reads and
// writes are done with pread/pwrite by the worker that dequeues them. One idle worker at a time waits
// awake for a short while before it sleeps, and so does the poller after events, so under load a
// completion seldom needs a wake-up; sleeping workers are woken last-asleep first.
//
// Failures are reported as Win32/Winsock error numbers (10054 reset, 10061 refused, 995 aborted ...),
// so the callers' tables of those numbers work unchanged. The interface hides the back end: starting an
// operation and dequeuing its completion is all a caller sees.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Sync.h"

namespace plat {

class CompletionPort;
class IoHandle;

// Win32/Winsock numbers that callers test for.
enum : uint32_t {
    kErrAborted = 995,       // operation aborted: the handle closed or the operation was canceled
    kErrNotSocket = 10038,   // started on a closed handle
    kErrInvalid = 10022,
    kErrWouldBlock = 10035,
    kErrTimedOut = 10060,
    kErrTooManyFiles = 10024,
    kErrNoBuffers = 10055,
};

// Answer of a start operation on a handle that completes at once (IoHandle::SetCompleteAtOnce): the op
// finished while being started, its results are filled in, and no completion will be dequeued for it.
constexpr uint32_t kDoneAtOnce = 0xFFFFFFFFu;

// Address families in the numbering of the socket-address records (IPv6 is 23 there).
enum : int { kFamilyInet = 2, kFamilyInet6 = 23 };

// The most pieces one gathered send may name.
constexpr int kMaxGather = 16;

enum class IoKind : uint8_t { None, Recv, Send, Accept, Connect, FileRead, FileWrite, Post };

struct IoPiece {
    void* data;
    size_t len;
};

// One started operation. The caller owns the memory and must keep it until the op is dequeued.
struct IoOp {
    // Set by the caller.
    void* context = nullptr;

    // Results, valid once the op has been dequeued.
    IoKind kind = IoKind::None;
    uint32_t error = 0;            // 0 or a Win32/Winsock number
    size_t bytes = 0;              // bytes moved; 0 on a stream receive means the peer closed
    IoHandle* accepted = nullptr;  // Accept: the new connection, already on the port; the caller owns it
    uint8_t addr[28] = {};         // Accept: the peer; datagram Recv: the source (socket-address layout)
    uint32_t addrLen = 0;

    // Private to the port.
    IoHandle* handle = nullptr;
    IoOp* next = nullptr;
    IoPiece pieces[kMaxGather] = {};
    int pieceCount = 0;
    int pieceIndex = 0;            // first piece not yet sent
    size_t total = 0;
    uint64_t offset = 0;           // files
    uint8_t dest[28] = {};         // datagram Send destination
    uint32_t destLen = 0;
    int64_t deadline = 0;          // Connect, monotonic milliseconds
    std::atomic<int> state{0};
};

// A socket or file on a port. Created by the port, released with Close.
class IoHandle {
public:
    // Synchronous socket calls; each answers 0 or a Winsock number (10038 once closed).
    uint32_t Bind(const void* addr, uint32_t len, bool reuseAddress);
    uint32_t Listen(int backlog);  // 0 = the largest backlog the system allows
    uint32_t GetSockName(void* addr, uint32_t* len);
    uint32_t GetPeerName(void* addr, uint32_t* len);
    uint32_t SetRecvBufferAtLeast(int bytes);
    uint32_t SetNoDelay(bool on);
    // Bytes of a stream socket's sends since it was made that its peer has acknowledged (what the sends
    // handed to the system, less what still waits in the send buffer).
    uint32_t GetAcknowledgedBytes(uint64_t* bytes);
    // A stream receive done here and now into the pieces (gathered): 0 with *bytes (0: the peer
    // closed), kErrWouldBlock when nothing is waiting, or the error. With a readiness receive
    // (CompletionPort::StartRecv without memory) the owner lends memory only once bytes are there.
    uint32_t RecvNow(const IoPiece* pieces, int count, size_t* bytes);
    // Receives, sends and accepts that finish while being started are then not queued on the port:
    // the start answers kDoneAtOnce and the caller handles the result on its own thread, which saves
    // the trip through the queue to a worker (and its wake-up) for every operation that did not have
    // to wait. A connect always completes through the port.
    void SetCompleteAtOnce(bool on);

    // Closes the handle: waiting operations complete with 995; the descriptor is closed once no call
    // on it is in flight, so a descriptor number reused by the system is never touched by a stale op.
    // The handle must not be used afterwards.
    void Close();

    bool IsClosed();

private:
    // The local or (peer) the remote address, as an address record.
    uint32_t GetName(bool peer, void* addr, uint32_t* len);
    friend class CompletionPort;
    IoHandle() = default;
    ~IoHandle() = default;

    CompletionPort* m_port = nullptr;
    std::mutex m_lock;
    int m_fd = -1;
    bool m_file = false;
    bool m_datagram = false;
    bool m_polled = false;
    bool m_closed = false;
    bool m_atOnce = false;
    bool m_readable = true;                // bytes may be waiting: no receive has seen it empty since
    bool m_hangup = false;                 // the peer's end (or an error) was seen: readable for good
    int m_inflight = 0;                    // file calls running outside the lock
    uint64_t m_written = 0;                // bytes the sends handed to the system, under the lock
    std::atomic<int> m_refs{1};            // the open reference plus one per started op
    IoOp* m_recvHead = nullptr;            // receives and accepts waiting for readability
    IoOp* m_recvTail = nullptr;
    IoOp* m_sendHead = nullptr;            // sends and the connect, in order, waiting for writability
    IoOp* m_sendTail = nullptr;
    bool m_connectTimed = false;           // on the port's list of connects with a deadline
    IoHandle* m_nextDead = nullptr;
};

class CompletionPort {
public:
    // Socket ports run a poller thread; file ports do not need one.
    explicit CompletionPort(bool sockets);
    ~CompletionPort();
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // min(processors + 1, 20): the worker count for a port.
    static int DefaultWorkerCount();

    // Blocks until a completion arrives; nullptr for an empty completion (PostEmpty).
    IoOp* Dequeue();
    void PostEmpty();
    // Queues a caller-made completion (kind Post).
    void Post(IoOp* op);

    // Small completions that the poller finds for handles set to complete at once (accepts, connects,
    // failed receives and receives of at most kDirectMaxBytes) go straight to fn on the poller thread
    // instead of through the queue, saving the trip to a worker and its wake-up. fn must be short and
    // must not block (short locks only): every socket waits while it runs. The others (sends, bulk
    // receives, cancels, aborts on close, files, posts) come through Dequeue. Set once, before any
    // socket is opened. batchEnd (optional) is called on the poller thread, with no lock held, after
    // each batch of events that called fn: what fn set in motion may be finished there, and must not
    // block either.
    typedef void (*DirectFn)(IoOp* op, void* arg);
    typedef void (*BatchEndFn)(void* arg);
    void SetDirect(DirectFn fn, void* arg, BatchEndFn batchEnd = nullptr);

    // Opens a TCP (stream) or UDP (datagram) socket on this port. nullptr with *err set on failure.
    IoHandle* OpenSocket(int family, bool datagram, uint32_t* err);
    // Opens a file for pread/pwrite on this port. Read-only unless write is set.
    IoHandle* OpenFile(const char* path, bool write, bool create, bool truncate, uint32_t* err);
    // A handle of its own on a file the caller has open (a duplicate descriptor; the caller still closes
    // its own): it reads the very file the caller opened, whatever has taken its name since.
    IoHandle* DuplicateFile(int fd, uint32_t* err);

    // Start operations. 0: the op will complete exactly once through Dequeue. kDoneAtOnce (only on a
    // handle set to complete at once): it has completed here, and nothing is dequeued for it. Any other
    // value: it was not started (the handle is closed, or the arguments are wrong) and no completion
    // follows. A stream receive without memory (data null, len 0) waits for readability only: it
    // completes with bytes 1 once something may be read (or the peer has closed), and the owner reads
    // with IoHandle::RecvNow, so an idle connection lends no memory to the port while it waits.
    uint32_t StartRecv(IoHandle* h, IoOp* op, void* data, size_t len);
    uint32_t StartSend(IoHandle* h, IoOp* op, const IoPiece* pieces, int count,
                       const void* dest = nullptr, uint32_t destLen = 0);
    uint32_t StartAccept(IoHandle* listener, IoOp* op);
    uint32_t StartConnect(IoHandle* h, IoOp* op, const void* addr, uint32_t len, int timeoutMs = 20000);
    uint32_t StartFileRead(IoHandle* h, IoOp* op, void* data, size_t len, uint64_t offset);
    uint32_t StartFileWrite(IoHandle* h, IoOp* op, const void* data, size_t len, uint64_t offset);

    // Completes a still waiting op with 995. False when it is already completing (its real result
    // will be dequeued instead), so an op never completes twice.
    bool Cancel(IoOp* op);

private:
    friend class IoHandle;
    enum OpState { kIdle, kWaiting, kQueued, kRunning };

    void Enqueue(IoOp* op);
    void EnqueueList(IoOp* head);
    void Release(IoHandle* h);
    IoHandle* NewHandle(int fd, bool file, bool datagram, uint32_t* err);
    uint32_t BeginOp(IoHandle* h, IoOp* op, IoKind kind);
    uint32_t FinishStart(IoHandle* h, IoOp* op, bool done);
    // Begins op, tries it at once unless others of its direction wait, and queues it on the handle
    // (receive side, or send side) when it has to wait.
    template <class Attempt>
    uint32_t StartOrWait(IoHandle* h, IoOp* op, IoKind kind, bool send, Attempt attempt);
    bool TryAccept(int fd, IoOp* op);
    void RunFileOp(IoOp* op);
    void PollLoop();
    // On the poller, during a batch: takes ops that a close there aborted, to complete directly after
    // the batch instead of waking a worker for them. False when they must be queued.
    bool DeferOnPoller(IoOp* head, bool atOnce);
    void WakePoller();
    void CheckConnectDeadlines(int64_t now, int64_t* next);

    // A sleeping worker, woken through its own semaphore.
    struct Waiter {
        WakeSemaphore sem;
        Waiter* next = nullptr;
    };
    // Takes off the sleepers' list the workers to wake for added new completions; Wake releases them.
    Waiter* TakeWaitersLocked(int added);
    static void Wake(Waiter* list);

    static constexpr int kMaxSpinners = 1;
    static constexpr int kSpinMicros = 50;
    static constexpr int kPollSpinMicros = 50;
    static constexpr size_t kDirectMaxBytes = 4096;
    static bool IsSmall(const IoOp* op);

    std::mutex m_qLock;
    IoOp* m_qHead = nullptr;
    IoOp* m_qTail = nullptr;
    int m_queued = 0;                  // ops in the queue
    int m_emptyPosts = 0;
    int m_spinners = 0;                // workers waiting awake for m_ready
    int m_sleepers = 0;                // workers on m_waiters
    Waiter* m_waiters = nullptr;       // sleeping workers, the last to sleep first
    std::atomic<bool> m_ready{false};  // something to dequeue (a hint; the queue itself is under m_qLock)

    bool m_sockets;
    DirectFn m_direct = nullptr;
    BatchEndFn m_directBatchEnd = nullptr;
    void* m_directArg = nullptr;
    int m_epoll = -1;
    int m_wakeFd = -1;
    std::thread m_poller;
    std::atomic<bool> m_stop{false};

    std::mutex m_auxLock;                  // guards the two lists below
    std::vector<IoHandle*> m_timedConnects;
    IoHandle* m_dead = nullptr;            // closed handles freed by the poller between batches
    int m_deadCount = 0;
    IoOp* m_deferred = nullptr;  // the poller's own: aborted ops it completes after its batch
    IoOp* m_deferredTail = nullptr;
};

// Win32/Winsock number of an errno value.
uint32_t WinErrorFromErrno(int e);

}  // namespace plat
