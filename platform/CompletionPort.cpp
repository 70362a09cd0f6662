#include "platform/CompletionPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace plat {

static_assert(sizeof(IoPiece) == sizeof(iovec) && offsetof(IoPiece, len) == offsetof(iovec, iov_len),
              "IoPiece must match iovec so a gather list goes to sendmsg as it is");

namespace {

// The port whose poller runs on this thread.
thread_local CompletionPort* t_pollingPort = nullptr;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Socket-address records carry the Windows family numbers (IPv6 = 23); the layouts are otherwise those
// of sockaddr_in and sockaddr_in6.
bool ToNative(const void* addr, uint32_t len, sockaddr_storage* out, socklen_t* outLen)
{
    if (addr == nullptr || len < 2)
        return false;
    uint16_t family;
    memcpy(&family, addr, 2);
    memset(out, 0, sizeof(*out));
    if (family == kFamilyInet && len >= sizeof(sockaddr_in)) {
        memcpy(out, addr, sizeof(sockaddr_in));
        out->ss_family = AF_INET;
        *outLen = sizeof(sockaddr_in);
        return true;
    }
    if (family == kFamilyInet6 && len >= sizeof(sockaddr_in6)) {
        memcpy(out, addr, sizeof(sockaddr_in6));
        out->ss_family = AF_INET6;
        *outLen = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

uint32_t FromNative(const sockaddr_storage& ss, void* addr)
{
    if (ss.ss_family == AF_INET) {
        memcpy(addr, &ss, sizeof(sockaddr_in));
        uint16_t f = kFamilyInet;
        memcpy(addr, &f, 2);
        return sizeof(sockaddr_in);
    }
    if (ss.ss_family == AF_INET6) {
        memcpy(addr, &ss, sizeof(sockaddr_in6));
        uint16_t f = kFamilyInet6;
        memcpy(addr, &f, 2);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

void Append(IoOp*& head, IoOp*& tail, IoOp* op)
{
    op->next = nullptr;
    if (tail)
        tail->next = op;
    else
        head = op;
    tail = op;
}

IoOp* PopFront(IoOp*& head, IoOp*& tail)
{
    IoOp* op = head;
    head = op->next;
    if (!head)
        tail = nullptr;
    op->next = nullptr;
    return op;
}

bool Remove(IoOp*& head, IoOp*& tail, IoOp* op)
{
    IoOp* prev = nullptr;
    for (IoOp* p = head; p; prev = p, p = p->next) {
        if (p != op)
            continue;
        if (prev)
            prev->next = p->next;
        else
            head = p->next;
        if (tail == p)
            tail = prev;
        p->next = nullptr;
        return true;
    }
    return false;
}

// Each Try* runs under the handle lock and answers true when the op is finished (result filled in),
// false when it would block and must wait for readiness.
bool TryRecv(int fd, bool datagram, IoOp* op)
{
    for (;;) {
        if (op->pieceCount == 0) {
            // A readiness receive, started while the handle is known to be readable.
            op->bytes = 1;
            return true;
        }
        ssize_t r;
        if (datagram) {
            sockaddr_storage ss;
            socklen_t sl = sizeof(ss);
            r = recvfrom(fd, op->pieces[0].data, op->pieces[0].len, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
            if (r >= 0)
                op->addrLen = FromNative(ss, op->addr);
        } else {
            r = recv(fd, op->pieces[0].data, op->pieces[0].len, 0);
        }
        if (r >= 0) {
            op->bytes = static_cast<size_t>(r);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        op->error = WinErrorFromErrno(errno);
        return true;
    }
}

bool TrySend(int fd, bool datagram, IoOp* op, uint64_t* written)
{
    while (op->pieceIndex < op->pieceCount) {
        msghdr msg{};
        sockaddr_storage ss;
        socklen_t sl = 0;
        if (datagram && op->destLen != 0 && ToNative(op->dest, op->destLen, &ss, &sl)) {
            msg.msg_name = &ss;
            msg.msg_namelen = sl;
        }
        msg.msg_iov = reinterpret_cast<iovec*>(op->pieces + op->pieceIndex);
        msg.msg_iovlen = static_cast<size_t>(op->pieceCount - op->pieceIndex);
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            op->error = WinErrorFromErrno(errno);
            return true;
        }
        op->bytes += static_cast<size_t>(r);
        *written += static_cast<uint64_t>(r);
        if (datagram)
            return true;
        // A partial send: step over what went out and go on with the rest before any later send.
        size_t left = static_cast<size_t>(r);
        while (op->pieceIndex < op->pieceCount) {
            IoPiece& p = op->pieces[op->pieceIndex];
            if (left < p.len) {
                p.data = static_cast<char*>(p.data) + left;
                p.len -= left;
                break;
            }
            left -= p.len;
            ++op->pieceIndex;
        }
    }
    return true;
}

}  // namespace

bool CompletionPort::TryAccept(int fd, IoOp* op)
{
    for (;;) {
        sockaddr_storage ss;
        socklen_t sl = sizeof(ss);
        int nfd = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nfd >= 0) {
            uint32_t err = 0;
            op->accepted = NewHandle(nfd, false, false, &err);
            op->error = err;
            if (op->accepted)
                op->addrLen = FromNative(ss, op->addr);
            return true;
        }
        switch (errno) {
        // The connection died before we took it, or a network error of the new socket: take the next.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            continue;
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return false;
        default:
            // EMFILE, ENFILE, ENOBUFS ...: reported, so the owner backs off instead of retrying at once.
            op->error = WinErrorFromErrno(errno);
            return true;
        }
    }
}

namespace {

bool TryConnect(int fd, IoOp* op)
{
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    if (soerr != 0) {
        op->error = WinErrorFromErrno(soerr);
        return true;
    }
    // Writability is also reported before the handshake ends (an unconnected socket is "writable"),
    // so only a peer name proves the connection is up.
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
        return true;
    return false;
}

}  // namespace

uint32_t WinErrorFromErrno(int e)
{
    switch (e) {
    case 0: return 0;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;  // the peer is gone: what a Windows send reports as a reset
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EINVAL: return 10022;
    case EBADF: return 6;          // invalid handle
    case ENOENT: return 2;         // file not found
    case ENOTDIR: return 3;        // path not found
    case EEXIST: return 80;        // file exists
    case ENOSPC: return 112;       // disk full
    case EISDIR: return 5;         // access denied
    case EROFS: return 5;
    case ECANCELED: return 995;
    case EIO: return 1117;         // I/O device error
    default: return 31;            // a device attached to the system is not functioning
    }
}

// ---- IoHandle ----

uint32_t IoHandle::Bind(const void* addr, uint32_t len, bool reuseAddress)
{
    sockaddr_storage ss;
    socklen_t sl;
    if (!ToNative(addr, len, &ss, &sl))
        return 10047;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    if (reuseAddress) {
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
        return WinErrorFromErrno(errno);
    return 0;
}

uint32_t IoHandle::Listen(int backlog)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    // The kernel caps a larger backlog at its own maximum (somaxconn).
    if (listen(m_fd, backlog <= 0 ? INT_MAX : backlog) != 0)
        return WinErrorFromErrno(errno);
    return 0;
}

uint32_t IoHandle::GetName(bool peer, void* addr, uint32_t* len)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    sockaddr* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((peer ? getpeername(m_fd, sa, &sl) : getsockname(m_fd, sa, &sl)) != 0)
        return WinErrorFromErrno(errno);
    *len = FromNative(ss, addr);
    return *len ? 0 : 10047;
}

uint32_t IoHandle::GetSockName(void* addr, uint32_t* len)
{
    return GetName(false, addr, len);
}

uint32_t IoHandle::GetPeerName(void* addr, uint32_t* len)
{
    return GetName(true, addr, len);
}

uint32_t IoHandle::SetRecvBufferAtLeast(int bytes)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    int cur = 0;
    socklen_t len = sizeof(cur);
    if (getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &cur, &len) == 0 && cur >= bytes)
        return 0;
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0)
        return WinErrorFromErrno(errno);
    return 0;
}

uint32_t IoHandle::RecvNow(const IoPiece* pieces, int count, size_t* bytes)
{
    *bytes = 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    if (count <= 0 || count > kMaxGather || m_datagram)
        return kErrInvalid;
    size_t room = 0;
    for (int i = 0; i < count; ++i)
        room += pieces[i].len;
    // Under the handle lock, like the poller: an arrival after this call is an edge it sees and marks.
    m_readable = false;
    for (;;) {
        msghdr msg{};
        msg.msg_iov = reinterpret_cast<iovec*>(const_cast<IoPiece*>(pieces));
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t r = recvmsg(m_fd, &msg, 0);
        if (r >= 0) {
            *bytes = static_cast<size_t>(r);
            // Filled up: more may be waiting; the end stays readable. Otherwise a short read emptied the
            // socket, unless the peer's end is queued behind the bytes (no further edge will tell).
            m_readable = r == 0 || static_cast<size_t>(r) == room || m_hangup;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kErrWouldBlock;
        m_readable = true;
        return WinErrorFromErrno(errno);
    }
}

uint32_t IoHandle::GetAcknowledgedBytes(uint64_t* bytes)
{
    *bytes = 0;
    // Under the lock that the sends take: no write lands between the two readings.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    int n = 0;
    if (ioctl(m_fd, SIOCOUTQ, &n) != 0)
        return WinErrorFromErrno(errno);
    *bytes = m_written - std::min<uint64_t>(m_written, n > 0 ? uint64_t(n) : 0);
    return 0;
}

uint32_t IoHandle::SetNoDelay(bool on)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed)
        return kErrNotSocket;
    int v = on ? 1 : 0;
    if (setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) != 0)
        return WinErrorFromErrno(errno);
    return 0;
}

void IoHandle::SetCompleteAtOnce(bool on)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_atOnce = on;
}

bool IoHandle::IsClosed()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_closed;
}

void IoHandle::Close()
{
    IoOp* aborted = nullptr;
    IoOp* abortedTail = nullptr;
    bool atOnce;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed)
            return;
        m_closed = true;
        atOnce = m_atOnce;
        if (m_polled)
            epoll_ctl(m_port->m_epoll, EPOLL_CTL_DEL, m_fd, nullptr);
        for (IoOp** q : {&m_recvHead, &m_sendHead}) {
            for (IoOp* op = *q; op;) {
                IoOp* next = op->next;
                op->error = kErrAborted;
                op->state = CompletionPort::kQueued;
                Append(aborted, abortedTail, op);
                op = next;
            }
        }
        m_recvHead = m_recvTail = m_sendHead = m_sendTail = nullptr;
        // Socket calls run under this lock, so none is in flight now; a file read may be, and the
        // last one to finish closes the descriptor.
        if (m_inflight == 0 && m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    CompletionPort* port = m_port;
    if (!port->DeferOnPoller(aborted, atOnce))
        port->EnqueueList(aborted);
    port->Release(this);
}

// ---- CompletionPort ----

CompletionPort::CompletionPort(bool sockets) : m_sockets(sockets)
{
    if (!sockets)
        return;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
    m_poller = std::thread([this] { PollLoop(); });
}

CompletionPort::~CompletionPort()
{
    if (m_poller.joinable()) {
        m_stop = true;
        WakePoller();
        m_poller.join();
    }
    // A connect cancelled by its owner keeps its handle's reference here until the poller's next pass
    // over the deadlines, which a stopped poller never makes.
    for (IoHandle* h : m_timedConnects)
        Release(h);
    m_timedConnects.clear();
    while (m_dead) {
        IoHandle* h = m_dead;
        m_dead = h->m_nextDead;
        delete h;
    }
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    if (m_epoll >= 0)
        close(m_epoll);
}

int CompletionPort::DefaultWorkerCount()
{
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;
    return static_cast<int>(std::min(n + 1, 20u));
}

void CompletionPort::Enqueue(IoOp* op)
{
    op->next = nullptr;
    EnqueueList(op);
}

void CompletionPort::EnqueueList(IoOp* head)
{
    if (!head)
        return;
    Waiter* wake = nullptr;
    {
        std::lock_guard<std::mutex> g(m_qLock);
        int n = 0;
        while (head) {
            IoOp* next = head->next;
            Append(m_qHead, m_qTail, head);
            head = next;
            ++n;
        }
        m_queued += n;
        m_ready.store(true, std::memory_order_release);
        wake = TakeWaitersLocked(n);
    }
    Wake(wake);
}

CompletionPort::Waiter* CompletionPort::TakeWaitersLocked(int added)
{
    // A spinning worker takes one completion without being woken; every completion beyond what the
    // spinners will take gets a sleeper of its own. Counts are kept under m_qLock, so a spinner that
    // gives up re-checks the queue before it sleeps and nothing is left without a taker.
    // The workers that went to sleep last are woken first: their stacks and caches are the warmest.
    int uncovered = m_queued + m_emptyPosts - m_spinners;
    Waiter* list = nullptr;
    for (int n = std::min(added, uncovered); n > 0 && m_waiters; --n) {
        Waiter* w = m_waiters;
        m_waiters = w->next;
        --m_sleepers;
        w->next = list;
        list = w;
    }
    return list;
}

void CompletionPort::Wake(Waiter* list)
{
    // Released with the queue lock let go, so a woken worker does not at once block on it. A waiter
    // lives on its worker's stack until released: read the link first.
    while (list) {
        Waiter* next = list->next;
        list->sem.Release();
        list = next;
    }
}

IoOp* CompletionPort::Dequeue()
{
    IoOp* op;
    bool run = false;
    {
        std::unique_lock<std::mutex> lk(m_qLock);
        bool spun = false;
        for (;;) {
            if (m_qHead) {
                op = PopFront(m_qHead, m_qTail);
                --m_queued;
                break;
            }
            if (m_emptyPosts > 0) {
                --m_emptyPosts;
                m_ready.store(m_qHead != nullptr || m_emptyPosts > 0, std::memory_order_relaxed);
                return nullptr;
            }
            if (!spun && m_spinners < kMaxSpinners) {
                // Under load the next completion is usually microseconds away: waiting for it awake
                // costs less than a sleep and a wake-up through the kernel, for both sides.
                spun = true;
                ++m_spinners;
                lk.unlock();
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
                for (unsigned i = 1; !m_ready.load(std::memory_order_acquire); ++i) {
                    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until)
                        break;
                    CpuRelax();
                }
                lk.lock();
                --m_spinners;
                continue;
            }
            // Whoever takes this waiter off the list releases it, exactly once.
            Waiter self;
            self.next = m_waiters;
            m_waiters = &self;
            ++m_sleepers;
            lk.unlock();
            self.sem.Acquire();
            lk.lock();
        }
        m_ready.store(m_qHead != nullptr || m_emptyPosts > 0, std::memory_order_relaxed);
        // File work is queued waiting; Cancel takes it back under this same lock.
        if (op->state == kWaiting) {
            op->state = kRunning;
            run = true;
        }
    }
    if (run)
        RunFileOp(op);
    op->state = kIdle;
    if (op->handle)
        Release(op->handle);
    return op;
}

bool CompletionPort::IsSmall(const IoOp* op)
{
    switch (op->kind) {
    case IoKind::Accept:
    case IoKind::Connect:
        return true;
    case IoKind::Recv:
        return op->error != 0 || op->bytes <= kDirectMaxBytes;
    default:
        return false;  // a send's follow-up may start the next, large one
    }
}

void CompletionPort::SetDirect(DirectFn fn, void* arg, BatchEndFn batchEnd)
{
    m_direct = fn;
    m_directArg = arg;
    m_directBatchEnd = batchEnd;
}

void CompletionPort::PostEmpty()
{
    Waiter* wake;
    {
        std::lock_guard<std::mutex> g(m_qLock);
        ++m_emptyPosts;
        m_ready.store(true, std::memory_order_release);
        wake = TakeWaitersLocked(1);
    }
    Wake(wake);
}

void CompletionPort::Post(IoOp* op)
{
    op->kind = IoKind::Post;
    op->handle = nullptr;
    op->state = kQueued;
    Enqueue(op);
}

void CompletionPort::Release(IoHandle* h)
{
    if (h->m_refs.fetch_sub(1) != 1)
        return;
    if (!h->m_polled) {
        delete h;
        return;
    }
    // The poller may still hold this handle in the batch of events it is working through; it frees
    // the handle before its next wait, when no batch can name it any more.
    bool wake;
    {
        std::lock_guard<std::mutex> g(m_auxLock);
        h->m_nextDead = m_dead;
        m_dead = h;
        wake = ++m_deadCount >= 256;
    }
    if (wake)
        WakePoller();
}

IoHandle* CompletionPort::NewHandle(int fd, bool file, bool datagram, uint32_t* err)
{
    IoHandle* h = new IoHandle;
    h->m_port = this;
    h->m_fd = fd;
    h->m_file = file;
    h->m_datagram = datagram;
    if (m_sockets && !file) {
        // Edge-triggered and registered once: an op waits only after its own call saw EAGAIN under the
        // handle lock, so the next arrival is an edge that the poller is sure to see, and no epoll_ctl
        // is needed per operation.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = h;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            *err = WinErrorFromErrno(errno);
            close(fd);
            delete h;
            return nullptr;
        }
        h->m_polled = true;
    }
    return h;
}

IoHandle* CompletionPort::OpenSocket(int family, bool datagram, uint32_t* err)
{
    int af = family == kFamilyInet ? AF_INET : family == kFamilyInet6 ? AF_INET6 : -1;
    if (af < 0 || !m_sockets) {
        *err = 10047;
        return nullptr;
    }
    int fd = socket(af, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = WinErrorFromErrno(errno);
        return nullptr;
    }
    return NewHandle(fd, false, datagram, err);
}

IoHandle* CompletionPort::OpenFile(const char* path, bool write, bool create, bool truncate, uint32_t* err)
{
    int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY);
    if (write && create)
        flags |= O_CREAT;
    if (write && truncate)
        flags |= O_TRUNC;
    int fd;
    do {
        fd = open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = WinErrorFromErrno(errno);
        return nullptr;
    }
    return NewHandle(fd, true, false, err);
}

IoHandle* CompletionPort::DuplicateFile(int fd, uint32_t* err)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        *err = WinErrorFromErrno(errno);
        return nullptr;
    }
    return NewHandle(copy, true, false, err);
}

uint32_t CompletionPort::BeginOp(IoHandle* h, IoOp* op, IoKind kind)
{
    // Under the handle lock.
    if (h->m_closed)
        return kErrNotSocket;
    op->kind = kind;
    op->error = 0;
    op->bytes = 0;
    op->accepted = nullptr;
    op->addrLen = 0;
    op->handle = h;
    op->next = nullptr;
    h->m_refs.fetch_add(1);
    return 0;
}

uint32_t CompletionPort::FinishStart(IoHandle* h, IoOp* op, bool done)
{
    // Under the handle lock, after the op was tried.
    if (!done) {
        op->state = kWaiting;
        return 0;
    }
    if (h->m_atOnce) {
        // The open reference is still there (the handle is not closed under this lock), so this never
        // drops the last one.
        op->state = kIdle;
        h->m_refs.fetch_sub(1);
        return kDoneAtOnce;
    }
    op->state = kQueued;
    return 0;
}

template <class Attempt>
uint32_t CompletionPort::StartOrWait(IoHandle* h, IoOp* op, IoKind kind, bool send, Attempt attempt)
{
    bool done = false;
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (uint32_t e = BeginOp(h, op, kind))
            return e;
        IoOp*& head = send ? h->m_sendHead : h->m_recvHead;
        IoOp*& tail = send ? h->m_sendTail : h->m_recvTail;
        // An op is tried only when none of its direction is waiting: a new one never overtakes one
        // that waits (sends go out in the order started; receives and accepts are served in order).
        if (!head)
            done = attempt();
        if (FinishStart(h, op, done) == kDoneAtOnce)
            return kDoneAtOnce;
        if (!done)
            Append(head, tail, op);
    }
    if (done)
        Enqueue(op);
    return 0;
}

uint32_t CompletionPort::StartRecv(IoHandle* h, IoOp* op, void* data, size_t len)
{
    if (data == nullptr && len == 0) {
        if (h->m_datagram)
            return kErrInvalid;
        // Readiness only: done at once when nothing says the socket is empty, else it waits for the edge.
        op->pieceCount = 0;
        return StartOrWait(h, op, IoKind::Recv, false, [&] { return h->m_readable && TryRecv(h->m_fd, false, op); });
    }
    op->pieces[0] = IoPiece{data, len};
    op->pieceCount = 1;
    return StartOrWait(h, op, IoKind::Recv, false, [&] { return TryRecv(h->m_fd, h->m_datagram, op); });
}

uint32_t CompletionPort::StartSend(IoHandle* h, IoOp* op, const IoPiece* pieces, int count, const void* dest,
                                   uint32_t destLen)
{
    if (count < 0 || count > kMaxGather)
        return kErrInvalid;
    op->pieceCount = 0;
    op->total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].len == 0)
            continue;
        op->pieces[op->pieceCount++] = pieces[i];
        op->total += pieces[i].len;
    }
    op->pieceIndex = 0;
    op->destLen = 0;
    if (dest && destLen > 0 && destLen <= sizeof(op->dest)) {
        memcpy(op->dest, dest, destLen);
        op->destLen = destLen;
    }
    return StartOrWait(h, op, IoKind::Send, true,
                       [&] { return TrySend(h->m_fd, h->m_datagram, op, &h->m_written); });
}

uint32_t CompletionPort::StartAccept(IoHandle* listener, IoOp* op)
{
    return StartOrWait(listener, op, IoKind::Accept, false, [&] { return TryAccept(listener->m_fd, op); });
}

uint32_t CompletionPort::StartConnect(IoHandle* h, IoOp* op, const void* addr, uint32_t len, int timeoutMs)
{
    sockaddr_storage ss;
    socklen_t sl;
    if (!ToNative(addr, len, &ss, &sl))
        return 10047;
    bool done = false;
    bool timed = false;
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (uint32_t e = BeginOp(h, op, IoKind::Connect))
            return e;
        int r = connect(h->m_fd, reinterpret_cast<sockaddr*>(&ss), sl);
        if (r == 0) {
            done = true;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // An interrupted connect goes on in the background, like one in progress.
            op->deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 20000);
            op->state = kWaiting;
            Append(h->m_sendHead, h->m_sendTail, op);
            if (!h->m_connectTimed) {
                h->m_connectTimed = true;
                h->m_refs.fetch_add(1);
                timed = true;
            }
        } else {
            // Refused at once (or any other immediate failure): completes now with its error.
            op->error = WinErrorFromErrno(errno);
            done = true;
        }
        if (done)
            op->state = kQueued;
        if (timed) {
            std::lock_guard<std::mutex> a(m_auxLock);
            m_timedConnects.push_back(h);
        }
    }
    if (done)
        Enqueue(op);
    if (timed)
        WakePoller();
    return 0;
}

uint32_t CompletionPort::StartFileRead(IoHandle* h, IoOp* op, void* data, size_t len, uint64_t offset)
{
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (uint32_t e = BeginOp(h, op, IoKind::FileRead))
            return e;
    }
    op->pieces[0] = IoPiece{data, len};
    op->pieceCount = 1;
    op->offset = offset;
    op->state = kWaiting;
    Enqueue(op);
    return 0;
}

uint32_t CompletionPort::StartFileWrite(IoHandle* h, IoOp* op, const void* data, size_t len, uint64_t offset)
{
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (uint32_t e = BeginOp(h, op, IoKind::FileWrite))
            return e;
    }
    op->pieces[0] = IoPiece{const_cast<void*>(data), len};
    op->pieceCount = 1;
    op->offset = offset;
    op->state = kWaiting;
    Enqueue(op);
    return 0;
}

void CompletionPort::RunFileOp(IoOp* op)
{
    IoHandle* h = op->handle;
    int fd;
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (h->m_closed) {
            op->error = kErrAborted;
            return;
        }
        ++h->m_inflight;
        fd = h->m_fd;
    }
    char* p = static_cast<char*>(op->pieces[0].data);
    size_t len = op->pieces[0].len;
    while (op->bytes < len) {
        ssize_t r = op->kind == IoKind::FileRead
                        ? pread(fd, p + op->bytes, len - op->bytes, static_cast<off_t>(op->offset + op->bytes))
                        : pwrite(fd, p + op->bytes, len - op->bytes, static_cast<off_t>(op->offset + op->bytes));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            op->error = WinErrorFromErrno(errno);
            break;
        }
        if (r == 0)
            break;  // end of file
        op->bytes += static_cast<size_t>(r);
    }
    std::lock_guard<std::mutex> g(h->m_lock);
    if (--h->m_inflight == 0 && h->m_closed && h->m_fd >= 0) {
        close(h->m_fd);
        h->m_fd = -1;
    }
}

bool CompletionPort::Cancel(IoOp* op)
{
    if (op->kind == IoKind::FileRead || op->kind == IoKind::FileWrite) {
        std::lock_guard<std::mutex> g(m_qLock);
        if (op->state != kWaiting)
            return false;
        op->state = kQueued;
        op->error = kErrAborted;
        return true;
    }
    IoHandle* h = op->handle;
    if (!h)
        return false;
    {
        std::lock_guard<std::mutex> g(h->m_lock);
        if (op->state != kWaiting)
            return false;
        if (!Remove(h->m_recvHead, h->m_recvTail, op))
            Remove(h->m_sendHead, h->m_sendTail, op);
        op->error = kErrAborted;
        op->state = kQueued;
    }
    Enqueue(op);
    return true;
}

bool CompletionPort::DeferOnPoller(IoOp* head, bool atOnce)
{
    if (!head || t_pollingPort != this || !m_direct || !atOnce)
        return false;
    for (IoOp* op = head; op; op = op->next) {
        if (!IsSmall(op))
            return false;
    }
    while (head) {
        IoOp* next = head->next;
        Append(m_deferred, m_deferredTail, head);
        head = next;
    }
    return true;
}

void CompletionPort::WakePoller()
{
    if (m_wakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = write(m_wakeFd, &one, sizeof(one));
    (void)r;
}

void CompletionPort::CheckConnectDeadlines(int64_t now, int64_t* next)
{
    std::vector<IoHandle*> list;
    {
        std::lock_guard<std::mutex> g(m_auxLock);
        list.swap(m_timedConnects);
    }
    std::vector<IoHandle*> keep;
    IoOp* expired = nullptr;
    IoOp* expiredTail = nullptr;
    for (IoHandle* h : list) {
        bool kept = false;
        {
            std::lock_guard<std::mutex> g(h->m_lock);
            IoOp* op = h->m_sendHead;
            if (!h->m_closed && op && op->kind == IoKind::Connect) {
                if (op->deadline <= now) {
                    PopFront(h->m_sendHead, h->m_sendTail);
                    op->error = kErrTimedOut;
                    op->state = kQueued;
                    Append(expired, expiredTail, op);
                } else {
                    *next = *next < 0 ? op->deadline : std::min(*next, op->deadline);
                    kept = true;
                }
            }
            if (!kept)
                h->m_connectTimed = false;
        }
        if (kept)
            keep.push_back(h);
        else
            Release(h);
    }
    if (!keep.empty()) {
        std::lock_guard<std::mutex> g(m_auxLock);
        m_timedConnects.insert(m_timedConnects.end(), keep.begin(), keep.end());
    }
    EnqueueList(expired);
}

void CompletionPort::PollLoop()
{
    epoll_event events[256];
    bool busy = false;
    t_pollingPort = this;
    while (!m_stop) {
        IoHandle* dead;
        {
            std::lock_guard<std::mutex> g(m_auxLock);
            dead = m_dead;
            m_dead = nullptr;
            m_deadCount = 0;
        }
        while (dead) {
            IoHandle* h = dead;
            dead = h->m_nextDead;
            delete h;
        }
        int timeout = -1;
        bool anyTimed;
        {
            std::lock_guard<std::mutex> g(m_auxLock);
            anyTimed = !m_timedConnects.empty();
        }
        if (anyTimed) {
            int64_t now = NowMs();
            int64_t next = -1;
            CheckConnectDeadlines(now, &next);
            if (next >= 0)
                timeout = static_cast<int>(std::min<int64_t>(std::max<int64_t>(next - now, 1), 60000));
        }
        int n = -1;
        if (busy) {
            // Events came a moment ago: look again awake for a few microseconds before sleeping in
            // epoll_wait, so that a busy port does not pay a sleep and a wake-up for every event.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kPollSpinMicros);
            do {
                n = epoll_wait(m_epoll, events, 256, 0);
                if (n != 0)
                    break;
                CpuRelax();
            } while (std::chrono::steady_clock::now() < until);
        }
        if (n <= 0)
            n = epoll_wait(m_epoll, events, 256, timeout);
        busy = n > 0;
        bool directCalled = false;
        for (int i = 0; i < n; ++i) {
            IoHandle* h = static_cast<IoHandle*>(events[i].data.ptr);
            if (!h) {
                uint64_t v;
                ssize_t r = read(m_wakeFd, &v, sizeof(v));
                (void)r;
                continue;
            }
            uint32_t ev = events[i].events;
            IoOp* done = nullptr;
            IoOp* doneTail = nullptr;
            bool direct;
            {
                std::lock_guard<std::mutex> g(h->m_lock);
                if (h->m_closed)
                    continue;
                direct = h->m_atOnce && m_direct;
                if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    // Kept for a readiness receive started later (the edge is not repeated).
                    h->m_readable = true;
                    if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP))
                        h->m_hangup = true;
                    while (IoOp* op = h->m_recvHead) {
                        bool fin = op->kind == IoKind::Accept ? TryAccept(h->m_fd, op)
                                                              : TryRecv(h->m_fd, h->m_datagram, op);
                        if (!fin)
                            break;
                        PopFront(h->m_recvHead, h->m_recvTail);
                        op->state = kQueued;
                        Append(done, doneTail, op);
                    }
                }
                if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                    while (IoOp* op = h->m_sendHead) {
                        bool fin = op->kind == IoKind::Connect ? TryConnect(h->m_fd, op)
                                                               : TrySend(h->m_fd, h->m_datagram, op, &h->m_written);
                        if (!fin)
                            break;
                        PopFront(h->m_sendHead, h->m_sendTail);
                        op->state = kQueued;
                        Append(done, doneTail, op);
                    }
                }
            }
            if (!direct) {
                EnqueueList(done);
                continue;
            }
            // Small completions are delivered here (direct), as Dequeue would; bulk ones go to the
            // workers, so that copying the bytes (and starting what follows) is spread over them instead
            // of holding up every other socket. The handle may be freed only before the next wait, so later events
            // of this batch can still look at it.
            // Once one op of the handle goes to the workers, the ops after it follow, so none overtakes it.
            IoOp* queued = nullptr;
            IoOp* queuedTail = nullptr;
            while (done) {
                IoOp* op = done;
                done = op->next;
                if (queued || !IsSmall(op)) {
                    Append(queued, queuedTail, op);
                    continue;
                }
                op->next = nullptr;
                op->state = kIdle;
                Release(op->handle);
                m_direct(op, m_directArg);
                directCalled = true;
            }
            EnqueueList(queued);
        }
        if (directCalled && m_directBatchEnd)
            m_directBatchEnd(m_directArg);
        // What closes in those turns aborted completes here too, in a batch of its own.
        while (m_deferred) {
            IoOp* op = m_deferred;
            m_deferred = m_deferredTail = nullptr;
            while (op) {
                IoOp* next = op->next;
                op->next = nullptr;
                op->state = kIdle;
                Release(op->handle);
                m_direct(op, m_directArg);
                op = next;
            }
            if (m_directBatchEnd)
                m_directBatchEnd(m_directArg);
        }
    }
}

}  // namespace plat
