/*
 * Asynchronous sockets on a completion port, plus the manager that owns the port and its worker
 * threads. Each socket queues receive, send and accept request events and holds at most one
 * connect. It runs at most one internal receive at a time, and only the first queued send has an
 * operation. A finished request goes back to the task that asked for it. Operations that finish at
 * once are handled on the calling thread; the rest arrive through a worker or the direct poller
 * callback, which route to OnCompletion by the record's kind. Methods ending in Locked expect the
 * socket lock held, and a socket deletes itself once it is closed, unreferenced and has nothing
 * queued or outstanding.
 */
#include "NW/NWSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWThread.h"

namespace NW {

// ---- events ----

NWSockEvent::NWSockEvent() : NWSockEvent(nullptr, 0, nullptr, nullptr) {}

// Every field starts empty and result starts as NW_R_UNEXPECTED; Recv, RecvBuffer and _Send reset
// the fields they use on each request.
NWSockEvent::NWSockEvent(void* sender, uint32_t type, NWTaskAction action, void* argument)
    : NWTaskEvent(sender, type, action, argument),
      result(NW_R_UNEXPECTED),
      minimum(0),
      n(0),
      region(nullptr),
      regionLength(0),
      buffer(nullptr),
      packetInfo{},
      flags(0),
      total(0),
      slices(nullptr),
      m_io(nullptr)
{
}

// socket is the prepared socket that receives the accepted connection (null on failure); m_io is
// the operation record that Cancel aborts.
NWSockICEvent::NWSockICEvent(void* sender, NWTaskAction action, void* argument)
    : NWTaskEvent(sender, NW_SOCKEVENT_ACCEPT, action, argument),
      socket(nullptr),
      result(NW_R_UNEXPECTED),
      m_io(nullptr)
{
}

// m_io is the connect's operation record, reached by Cancel through m_connect.
NWSockOCEvent::NWSockOCEvent(void* sender, NWTaskAction action, void* argument)
    : NWTaskEvent(sender, NW_SOCKEVENT_CONNECT, action, argument), result(0), m_io(nullptr)
{
}

// ---- result mapping ----

uint32_t nw_sock_map_io_error(uint32_t code)
{
    // Maps a completion error to a library result; any code not listed becomes NW_R_IOERROR. For
    // example, 10054 gives NW_R_CONNRESET and 995 gives NW_R_CONNRESET too.
    switch (code) {
    case 0: return NW_R_SUCCESS;
    case 64: return NW_R_NETDOWN;
    case 995: case 1235: case 1236: return NW_R_CONNRESET;
    case 10039: return NW_R_BADADDRESSFORM;
    case 10047: return NW_R_FAMILYNOSUPPORT;
    case 10049: return NW_R_ADDRNOTAVAIL;
    case 10055: return NW_R_NORESOURCES;
    case 1231: case 10051: return NW_R_NETUNREACH;
    case 1232: case 1234: case 10065: return NW_R_HOSTUNREACH;
    case 10013: return NW_R_NOPERM;
    case 10050: return NW_R_NETDOWN;
    case 10052: case 10053: case 10054: case 10101: return NW_R_CONNRESET;
    case 10057: return NW_R_NOTCONNECTED;
    case 10061: return NW_R_CONNREFUSED;
    case 10064: return NW_R_HOSTDOWN;
    default: return NW_R_IOERROR;
    }
}

// Connected sockets never get a soft error. For unconnected ones, the listed codes are exactly
// those that nw_sock_map_io_error maps to unreachable, permission, down, reset, not-connected or
// refused results. RecvErrorLocked and SendOpDoneLocked retry on them instead of failing the
// request.
bool nw_sock_is_soft_error(uint32_t code, bool connected)
{
    if (connected)
        return false;
    switch (code) {
    case 1231: case 10051: case 1232: case 1234: case 10065: case 10013: case 10050:
    case 10052: case 10053: case 10054: case 10101: case 10057: case 10061: case 10064:
        return true;
    default:
        return false;
    }
}

// Unlike nw_sock_map_io_error, unknown codes give NW_R_UNEXPECTED, and 10047 gives
// NW_R_ADDRNOTAVAIL rather than NW_R_FAMILYNOSUPPORT.
uint32_t nw_sock_map_connect_error(uint32_t code)
{
    switch (code) {
    case 0: return NW_R_SUCCESS;
    case 10013: return NW_R_NOPERM;
    case 10047: case 10049: return NW_R_ADDRNOTAVAIL;
    case 10050: return NW_R_NETDOWN;
    case 10051: return NW_R_NETUNREACH;
    case 10053: case 10054: return NW_R_CONNRESET;
    case 10055: return NW_R_NORESOURCES;
    case 10060: return NW_R_TIMEDOUT;
    case 10061: return NW_R_CONNREFUSED;
    case 10064: return NW_R_HOSTDOWN;
    case 10065: return NW_R_HOSTUNREACH;
    default: return NW_R_UNEXPECTED;
    }
}

// Shared by Bind and by Connect's implicit bind; any code not listed gives NW_R_UNEXPECTED.
static uint32_t MapBindError(uint32_t code)
{
    switch (code) {
    case 10013: return NW_R_NOPERM;
    case 10022: return NW_R_BOUND;
    case 10048: return NW_R_ADDRINUSE;
    case 10049: return NW_R_ADDRNOTAVAIL;
    default: return NW_R_UNEXPECTED;
    }
}

// ---- socket ----

NWSocket::NWSocket(NWSocketMgr* manager, int family, int type)
    : NWMagic(NW_MAGIC_SOCKET),
      m_mgr(manager),
      m_type(type),
      m_family(family),
      m_packetInfo{},
      m_refCount(1),
      m_handle(nullptr),
      m_recvBuffer(type == NW_SOCK_UDP ? new (std::nothrow) uint8_t[kRecvBufferSize] : nullptr),
      m_recvPtr(m_recvBuffer),
      m_recvRoom(kMinRecvRoom),
      m_recvCount(0),
      m_connect(nullptr),
      m_flags(0),
      m_outstanding(0),
      m_outRecvs(0),
      m_outSends(0),
      m_outAccepts(0),
      m_retries(0),
      m_sendRetries(0),
      m_freeing(false),
      m_joined(false),
      m_peerEnded(false),
      m_localKnown(false)
{
    // The internal receive record is embedded rather than allocated, so only one internal receive
    // can exist, tracked by m_outRecvs. op.context points back to the record, which is how a
    // completion finds the record and, through io->socket, the socket.
    m_recvIo.socket = this;
    m_recvIo.kind = NWSockIoInfo::kRecv;
    m_recvIo.op.context = &m_recvIo;
}

// Only the datagram receive buffer is owned here; CloseLocked closes the handle earlier.
NWSocket::~NWSocket()
{
    delete[] m_recvBuffer;
}

// The reference count starts at 1 from the constructor, and that reference passes to the caller,
// who releases it with Detach.
uint32_t NWSocket::Create(NWSocketMgr* manager, int family, int type, NWSocket** out)
{
    *out = nullptr;
    // Any family other than the library's two is rejected before anything is allocated.
    if (family != NW_AF_INET && family != NW_AF_INET6)
        return NW_R_FAMILYNOSUPPORT;
    NWSocket* s = new (std::nothrow) NWSocket(manager, family, type);
    if (!s)
        return NW_R_NOMEMORY;
    // The constructor's nothrow allocation of the datagram buffer may have failed, leaving null.
    if (type == NW_SOCK_UDP && !s->m_recvBuffer) {
        delete s;
        return NW_R_NOMEMORY;
    }
    uint32_t err = 0;
    // The second argument is true for datagram sockets. On failure err carries the system code,
    // mapped just below.
    s->m_handle = manager->m_workers.Port()->OpenSocket(family, type == NW_SOCK_UDP, &err);
    if (!s->m_handle) {
        delete s;
        switch (err) {
        case 10024: case 10055: return NW_R_NORESOURCES;
        case 10043: case 10046: case 10047: return NW_R_FAMILYNOSUPPORT;
        default: return NW_R_UNEXPECTED;
        }
    }
    // Datagram sockets may take bursts: give them room to hold a few.
    if (type == NW_SOCK_UDP)
        s->m_handle->SetRecvBufferAtLeast(32768);
    // Accepted handles get the same setting in OnAcceptDone; the start calls below handle
    // plat::kDoneAtOnce on the calling thread.
    s->m_handle->SetCompleteAtOnce(true);
    // Joining counts the socket in the manager's m_live; Free makes it leave again.
    manager->Join(s);
    *out = s;
    return 0;
}

void NWSocket::Attach(NWSocket** out)
{
    plat::ScopedLock g(m_lock);
    ++m_refCount;
    *out = this;
}

// The caller's pointer is cleared first, and a null pointer does nothing. Only the last reference
// closes the handle, and even then freeing waits until nothing is outstanding or queued.
void NWSocket::Detach(NWSocket** socket)
{
    NWSocket* s = *socket;
    *socket = nullptr;
    if (!s)
        return;
    bool free;
    {
        plat::ScopedLock g(s->m_lock);
        if (--s->m_refCount > 0)
            return;
        // Closing makes waiting operations complete aborted; OnCompletion then frees the socket
        // once the last one has returned.
        s->CloseLocked();
        free = s->ShouldFreeLocked();
    }
    // Free runs after the scope ends, because it deletes the object that holds the lock.
    if (free)
        s->Free();
}

// Calling this again does nothing. m_handle is cleared before Close, so every entry point checks
// closedness through m_handle and reports NW_R_CONNREFUSED afterwards.
void NWSocket::CloseLocked()
{
    if (!m_handle)
        return;
    // Waiting operations come back aborted through the port; the object lives until they have.
    plat::IoHandle* h = m_handle;
    m_handle = nullptr;
    h->Close();
}

// Returns true at most once: setting m_freeing stops Detach, Cancel and OnCompletion from all
// freeing the same socket. All counters must be zero, all queues empty, no connect pending and the
// handle closed.
bool NWSocket::ShouldFreeLocked()
{
    if (m_freeing || m_handle || m_refCount > 0 || m_outstanding > 0 || m_connect || !m_recvs.IsEmpty() ||
        !m_sends.IsEmpty() || !m_accepts.IsEmpty())
        return false;
    m_freeing = true;
    return true;
}

// Leave runs before delete, so the manager's list never holds a freed socket; the last Leave wakes
// Destroy.
void NWSocket::Free()
{
    if (m_joined)
        m_mgr->Leave(this);
    delete this;
}

uint32_t NWSocket::GetFlags()
{
    plat::ScopedLock g(m_lock);
    return m_flags;
}

// Closed means CloseLocked has released the handle; the object itself may still live.
bool NWSocket::IsClosed()
{
    plat::ScopedLock g(m_lock);
    return m_handle == nullptr;
}

uint32_t NWSocket::Bind(const NWSockAddr* address, uint32_t options)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    // The family must be the socket's own; a mismatch is caught before any system call.
    if (address->Family() != m_family)
        return NW_R_FAMILYMISMATCH;
    // Bit 1 of options asks for address reuse, honored only with an explicit port. For example,
    // port 0 with the bit set binds without reuse.
    bool reuse = (options & 1) && nw_sockaddr_getport(address) != 0;
    // address->length is 16 or 28 bytes, matching the family.
    uint32_t err = m_handle->Bind(address->sa.bytes, address->length, reuse);
    if (err)
        return MapBindError(err);
    m_flags |= NW_SOCKF_BOUND;
    return 0;
}

uint32_t NWSocket::Listen(int backlog)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    // Any nonzero system result becomes NW_R_UNEXPECTED.
    if (m_handle->Listen(backlog) != 0)
        return NW_R_UNEXPECTED;
    m_flags |= NW_SOCKF_LISTENING;
    return 0;
}

// m_peer was set by Connect before the connect started, or by OnAcceptDone. It is given out only
// once the CONNECTED flag is set.
uint32_t NWSocket::GetPeerName(NWSockAddr* out)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    if (!(m_flags & NW_SOCKF_CONNECTED))
        return NW_R_NOTCONNECTED;
    *out = m_peer;
    return 0;
}

uint32_t NWSocket::GetSockName(NWSockAddr* out)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    if (!(m_flags & NW_SOCKF_BOUND))
        return NW_R_NOTBOUND;
    // Only a connected TCP socket's address is cached; others ask the system each time.
    if (m_localKnown) {
        *out = m_local;
        return 0;
    }
    NWSockAddr a;
    // len goes in as the record's full 28 bytes and comes back as the length the system wrote.
    uint32_t len = NWSockAddr::kSize;
    if (m_handle->GetSockName(a.sa.bytes, &len) != 0)
        return NW_R_UNEXPECTED;
    a.length = len;
    *out = a;
    // A connected socket's own address stays what it is: the server and the connection both ask.
    if (m_type == NW_SOCK_TCP && (m_flags & NW_SOCKF_CONNECTED)) {
        m_local = a;
        m_localKnown = true;
    }
    return 0;
}

uint32_t NWSocket::SetNoDelay(bool on)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    return m_handle->SetNoDelay(on) ? uint32_t(NW_R_UNEXPECTED) : 0u;
}

// bytes is 0 and the result false when the socket is closed or the query fails.
bool NWSocket::GetAcknowledgedBytes(uint64_t* bytes)
{
    plat::ScopedLock g(m_lock);
    *bytes = 0;
    return m_handle && m_handle->GetAcknowledgedBytes(bytes) == 0;
}

// Until delivery, event->sender holds the requesting task; the receiver then sees this socket as
// the sender. With taskRef the delivery uses SendAndDetach, pairing with the task->Attach made
// when the request was queued. Callers hold the socket lock.
void NWSocket::DeliverLocked(NWTaskEvent* event, bool taskRef)
{
    NWTask* task = static_cast<NWTask*>(event->sender);
    event->sender = this;
    if (taskRef)
        task->SendAndDetach(&event);
    else
        task->Send(&event);
}

// ---- accept ----

uint32_t NWSocket::Accept(NWTask* task, NWTaskAction action, void* argument)
{
    // Allocation is all or nothing: the event, a fresh socket of the same family and type (no
    // handle yet), and an operation record.
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    NWSockICEvent* ev = new (std::nothrow) NWSockICEvent(task, action, argument);
    NWSocket* ns = new (std::nothrow) NWSocket(m_mgr, m_family, m_type);
    NWSockIoInfo* io = new (std::nothrow) NWSockIoInfo;
    if (!ev || !ns || !io) {
        delete ev;
        delete ns;
        delete io;
        return NW_R_NOMEMORY;
    }
    io->socket = this;
    io->event = ev;
    io->kind = NWSockIoInfo::kAccept;
    io->op.context = io;
    ev->socket = ns;
    ev->m_io = io;
    NWTask* ref;
    // The task reference stays held until the event is delivered; on success ref is not released
    // here.
    task->Attach(&ref);
    m_accepts.PushBack(ev);
    // The counters keep the socket alive (ShouldFreeLocked) until the accept completes.
    ++m_outstanding;
    ++m_outAccepts;
    uint32_t r = m_mgr->m_workers.Port()->StartAccept(m_handle, &io->op);
    // The lock is already held here, as OnAcceptDone requires.
    if (r == plat::kDoneAtOnce) {
        // A connection was already waiting: its event goes to the task now, from this thread.
        OnAcceptDone(io);
        return 0;
    }
    // A failed start undoes every step in reverse, and the caller gets NW_R_FAILURE with nothing
    // delivered.
    if (r != 0) {
        m_accepts.Remove(ev);
        --m_outstanding;
        --m_outAccepts;
        NWTask::Detach(&ref);
        delete ns;
        delete ev;
        delete io;
        return NW_R_FAILURE;
    }
    return 0;
}

// Runs under the socket lock, from OnCompletion or at once from Accept. Success hands the task the
// new socket with its single reference; failure maps plat::kErrAborted to NW_R_CANCELED, 10024 and
// 10055 to NW_R_NORESOURCES, and anything else through nw_sock_map_io_error.
void NWSocket::OnAcceptDone(NWSockIoInfo* io)
{
    NWSockICEvent* ev = static_cast<NWSockICEvent*>(io->event);
    NWSocket* ns = ev->socket;
    plat::IoOp& op = io->op;
    m_accepts.Remove(ev);
    --m_outstanding;
    --m_outAccepts;
    if (op.error == 0 && op.accepted) {
        ns->m_handle = op.accepted;
        ns->m_handle->SetCompleteAtOnce(true);
        // With no address reported, the new socket's m_peer stays as constructed.
        if (op.addrLen) {
            memcpy(ns->m_peer.sa.bytes, op.addr, op.addrLen);
            ns->m_peer.length = op.addrLen;
        }
        // An accepted socket counts as bound, so GetSockName works on it at once.
        ns->m_flags |= NW_SOCKF_CONNECTED | NW_SOCKF_BOUND;
        ev->addr = ns->m_peer;
        ev->result = 0;
        // The new socket joins the manager only once it carries a connection; a prepared socket
        // that failed never joins.
        m_mgr->Join(ns);
    } else {
        // The prepared socket never carried a connection: free it and hand on no socket.
        if (op.accepted)
            op.accepted->Close();
        delete ns;
        ev->socket = nullptr;
        if (op.error == plat::kErrAborted)
            ev->result = NW_R_CANCELED;
        else if (op.error == 10024 || op.error == 10055)
            ev->result = NW_R_NORESOURCES;
        else
            ev->result = nw_sock_map_io_error(op.error);
    }
    // The record is freed before delivery; the event no longer refers to it.
    delete io;
    DeliverLocked(ev, true);
}

// ---- connect ----

uint32_t NWSocket::Connect(const NWSockAddr* address, NWTask* task, NWTaskAction action, void* argument)
{
    // Checked before taking the lock, since it needs only the address.
    if (nw_sockaddr_ismulticast(address))
        return NW_R_MULTICAST;
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    if (address->Family() != m_family)
        return NW_R_FAMILYMISMATCH;
    // One connect at a time; a second one gets NW_R_INPROGRESS while the first is pending.
    if (m_connect)
        return NW_R_INPROGRESS;
    // An unbound socket is first bound to its family's any address with port 0, and the BOUND flag
    // set here lets GetSockName report the chosen port.
    if (!(m_flags & NW_SOCKF_BOUND)) {
        NWSockAddr any;
        nw_sockaddr_any(&any, m_family);
        uint32_t err = m_handle->Bind(any.sa.bytes, any.length, false);
        if (err)
            return MapBindError(err);
        m_flags |= NW_SOCKF_BOUND;
    }
    NWSockOCEvent* ev = new (std::nothrow) NWSockOCEvent(task, action, argument);
    NWSockIoInfo* io = new (std::nothrow) NWSockIoInfo;
    if (!ev || !io) {
        delete ev;
        delete io;
        return NW_R_NOMEMORY;
    }
    io->socket = this;
    io->event = ev;
    io->kind = NWSockIoInfo::kConnect;
    io->op.context = io;
    ev->m_io = io;
    // The peer is recorded before the start, so a successful completion needs only to set the
    // CONNECTED flag; a failed connect leaves m_peer as given.
    m_peer = *address;
    NWTask* ref;
    task->Attach(&ref);
    m_connect = ev;
    m_flags |= NW_SOCKF_CONNECTING;
    ++m_outstanding;
    // A failed start undoes every step; the implicit bind above stays in place.
    if (m_mgr->m_workers.Port()->StartConnect(m_handle, &io->op, address->sa.bytes, address->length) != 0) {
        m_connect = nullptr;
        m_flags &= ~NW_SOCKF_CONNECTING;
        --m_outstanding;
        NWTask::Detach(&ref);
        delete ev;
        delete io;
        return NW_R_UNEXPECTED;
    }
    return 0;
}

// Runs under the socket lock from OnCompletion. The socket's own state is cleared before delivery,
// so the task may start another connect.
void NWSocket::OnConnectDone(NWSockIoInfo* io)
{
    NWSockOCEvent* ev = static_cast<NWSockOCEvent*>(io->event);
    uint32_t error = io->op.error;
    --m_outstanding;
    delete io;
    m_connect = nullptr;
    m_flags &= ~NW_SOCKF_CONNECTING;
    if (error == 0) {
        m_flags |= NW_SOCKF_CONNECTED;
        ev->result = 0;
    } else if (error == plat::kErrAborted) {
        // A canceled connect leaves a socket that can never connect again: close it.
        ev->result = NW_R_CANCELED;
        // Clearing the handle leaves the object alive; ShouldFreeLocked decides later whether it
        // can go.
        CloseLocked();
    } else {
        // Other failures keep the handle open and the socket unconnected.
        ev->result = nw_sock_map_connect_error(error);
    }
    DeliverLocked(ev, true);
}

// ---- receive ----

uint32_t NWSocket::Recv(uint8_t* region, uint32_t length, uint32_t minimum, NWTask* task, NWSockEvent* event,
                        uint32_t flags)
{
    // A datagram request completes with one datagram (minimum 1). A stream request completes once
    // it holds at least minimum bytes, or its whole length when minimum is 0. For example, with
    // length 100 and minimum 0 it needs 100 bytes; with minimum 10 it completes after any read
    // that brings it to 10 or more.
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    event->minimum = m_type == NW_SOCK_UDP ? 1 : (minimum ? minimum : length);
    event->n = 0;
    event->region = region;
    event->regionLength = length;
    event->buffer = nullptr;
    event->result = NW_R_UNEXPECTED;
    event->sender = task;
    // Flags are reset to the task-reference flag alone, dropping any left from earlier use of the
    // event.
    event->flags = NWSockEvent::kFlagTaskRef;
    NWTask* ref;
    task->Attach(&ref);
    m_recvs.PushBack(event);
    // Bytes already buffered from a datagram are handed out first; only then is a system receive
    // started, if one is still needed.
    HandOutLocked();
    StartRecvLocked();
    // Bit 1 of flags makes the call report NW_R_INPROGRESS; the request is queued either way.
    return (flags & 1) ? uint32_t(NW_R_INPROGRESS) : 0u;
}

uint32_t NWSocket::RecvBuffer(NWBuffer* buffer, uint32_t minimum, NWTask* task, NWSockEvent* event)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    // Without a minimum, a stream request completes on the room the buffer reports for writing,
    // starting from one block.
    if (m_type == NW_SOCK_UDP) {
        minimum = 1;
    } else if (minimum == 0) {
        uint32_t room = NWBuffer::kBlockSize;
        buffer->GetWritePtr(&room);
        minimum = room;
    }
    event->minimum = minimum;
    event->n = 0;
    event->region = nullptr;
    event->regionLength = 0;
    event->buffer = buffer;
    event->result = NW_R_UNEXPECTED;
    event->sender = task;
    event->flags = NWSockEvent::kFlagTaskRef;
    NWTask* ref;
    task->Attach(&ref);
    m_recvs.PushBack(event);
    HandOutLocked();
    StartRecvLocked();
    return 0;
}

// Serves queued requests from the datagram buffer (m_recvPtr, m_recvCount). Only TakeRecvLocked
// fills m_recvCount, and only for datagram sockets, so for streams this loop does nothing.
void NWSocket::HandOutLocked()
{
    // While the internal receive is outstanding, the system may be writing into m_recvBuffer.
    if (m_outRecvs)
        return;
    while (m_recvCount > 0 && !m_recvs.IsEmpty()) {
        NWSockEvent* ev = m_recvs.Front();
        if (m_type == NW_SOCK_UDP) {
            // The whole datagram is dropped and nothing more is handed out this round.
            if (nw_sockaddr_getport(&m_source) == 0) {
                m_recvCount = 0;  // a datagram from port 0 cannot be answered
                break;
            }
            ev->addr = m_source;
        } else {
            ev->addr = m_peer;
        }
        uint32_t take;
        // A buffer request takes the whole datagram; a region request takes at most its remaining
        // room. For example, a 1500-byte datagram into an empty 512-byte region takes 512, and the
        // line below drops the other 988.
        if (ev->buffer) {
            take = m_recvCount;
            ev->buffer->Write(m_recvPtr, take);
        } else {
            take = std::min(m_recvCount, ev->regionLength - ev->n);
            memcpy(ev->region + ev->n, m_recvPtr, take);
        }
        ev->n += take;
        m_recvPtr += take;
        m_recvCount -= take;
        if (m_type == NW_SOCK_UDP)
            m_recvCount = 0;  // the rest of a datagram that does not fit is lost, as datagrams are
        // A request that is short of its minimum and still has room waits for more; for datagrams
        // any nonempty take already meets the minimum of 1.
        if (ev->n < ev->minimum && (ev->buffer || ev->n < ev->regionLength))
            break;
        m_recvs.Remove(ev);
        ev->result = 0;
        DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
    }
    // The buffer rewinds once drained, so the next datagram lands at its start.
    if (m_recvCount == 0)
        m_recvPtr = m_recvBuffer;
}

void NWSocket::StartRecvLocked()
{
    // A stream socket waits for readability, then reads into the request: bytes already waiting are read
    // at once, and the next request may find more. A datagram socket receives into its own buffer, and a
    // receive that finds a datagram waiting completes at once; then the next may be needed at once too.
    const bool stream = m_type == NW_SOCK_TCP;
    // Only once no receive is outstanding, so an end found now is not raced by a read in flight.
    if (stream && m_peerEnded && !m_outRecvs) {
        // Nothing follows a stream's end: a receive asked again (connections retry an end of file a
        // few times) gets it without a system call.
        FailRecvsLocked(NW_R_EOF);
        return;
    }
    // One internal receive at a time, only while requests wait, and for datagrams only after the
    // buffered datagram is fully handed out.
    while (!m_outRecvs && !m_recvs.IsEmpty() && (stream || m_recvCount == 0)) {
        if (!m_handle) {
            FailRecvsLocked(NW_R_CANCELED);
            return;
        }
        // The counters rise before the start and fall back just below when it did not stay
        // pending.
        m_outRecvs = 1;
        ++m_outstanding;
        uint32_t r = m_mgr->m_workers.Port()->StartRecv(m_handle, &m_recvIo.op, stream ? nullptr : m_recvBuffer,
                                                         stream ? 0 : kRecvBufferSize);
        if (r == 0)
            return;
        m_outRecvs = 0;
        --m_outstanding;
        if (r != plat::kDoneAtOnce) {
            // Not started at all (the handle is closing): nothing will complete it.
            FailRecvsLocked(NW_R_UNEXPECTED);
            return;
        }
        // The loop goes on only when the finished operation was handled and the handler asked for
        // more.
        if (!(stream ? ReadStreamLocked(m_recvIo.op) : TakeRecvLocked(m_recvIo.op)))
            return;
    }
}

// Every queued receive completes with the same result; n keeps the bytes already counted, so a
// stream request may end with NW_R_EOF and some data.
void NWSocket::FailRecvsLocked(uint32_t result)
{
    while (NWSockEvent* ev = m_recvs.PopFront()) {
        ev->result = result;
        DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
    }
}

// The outstanding markers drop before the handler, so StartRecvLocked may post the next receive.
void NWSocket::OnRecvDone(NWSockIoInfo* io)
{
    m_outRecvs = 0;
    --m_outstanding;
    if (m_type == NW_SOCK_TCP ? ReadStreamLocked(io->op) : TakeRecvLocked(io->op))
        StartRecvLocked();
}

// Reads directly into the first request and returns true to keep receiving, false to stop. A
// buffer request is offered m_recvRoom bytes in at most kMaxGather pieces; a region request is
// offered its remaining room.
bool NWSocket::ReadStreamLocked(const plat::IoOp& op)
{
    if (op.error != 0)
        return RecvErrorLocked(op.error);
    m_retries = 0;
    NWSockEvent* ev = m_recvs.Front();
    if (!ev || !m_handle)
        return false;  // the requests were canceled meanwhile; the bytes wait in the system
    plat::IoPiece pieces[kMaxGather];
    int count = 1;
    uint32_t offered = 0;
    if (ev->buffer) {
        uint8_t* data[kMaxGather];
        uint32_t length[kMaxGather];
        count = ev->buffer->PrepareWrite(m_recvRoom, data, length, kMaxGather);
        for (int i = 0; i < count; ++i) {
            pieces[i] = plat::IoPiece{data[i], length[i]};
            offered += length[i];
        }
    } else {
        offered = ev->regionLength - ev->n;
        pieces[0] = plat::IoPiece{ev->region + ev->n, offered};
    }
    size_t got = 0;
    // A buffer that could prepare no pieces is treated like a failed read, through
    // RecvErrorLocked.
    const uint32_t r = count > 0 ? m_handle->RecvNow(pieces, count, &got) : uint32_t(plat::kErrNoBuffers);
    if (ev->buffer) {
        if (got > 0)
            ev->buffer->Extend(static_cast<uint32_t>(got));
        // Room offered and not filled goes back at once: an idle connection holds none.
        ev->buffer->DropSpare();
        // Adaptive room within the bounds: a read that fills all it was offered doubles the next
        // offer, and one using under a quarter halves it. For example, with 8192 offered, 8192
        // read makes 16384, while 1000 read makes 4096.
        if (r == 0 && got == offered)
            m_recvRoom = std::min(m_recvRoom * 2, kMaxRecvRoom);
        else if (r == 0 && got < offered / 4)
            m_recvRoom = std::max(m_recvRoom / 2, kMinRecvRoom);
    }
    if (r == plat::kErrWouldBlock)
        return true;  // the readiness was stale: wait again
    if (r != 0)
        return RecvErrorLocked(r);
    // Zero bytes without an error is the end of the stream; it is remembered so later requests get
    // NW_R_EOF at once.
    if (got == 0) {
        m_peerEnded = true;
        FailRecvsLocked(NW_R_EOF);
        return false;
    }
    ev->addr = m_peer;
    ev->n += static_cast<uint32_t>(got);
    // A request short of its minimum stays first, and the next readiness continues filling it from
    // n.
    if (ev->n >= ev->minimum || (!ev->buffer && ev->n >= ev->regionLength)) {
        m_recvs.Remove(ev);
        ev->result = 0;
        DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
    }
    return true;
}

// For datagrams: records the received datagram in the socket's buffer and hands it out. Returning
// true lets StartRecvLocked post again, which it does only once the datagram is fully handed out.
bool NWSocket::TakeRecvLocked(const plat::IoOp& op)
{
    if (op.error != 0)
        return RecvErrorLocked(op.error);
    m_retries = 0;
    if (op.bytes == 0 && m_type == NW_SOCK_TCP) {
        FailRecvsLocked(NW_R_EOF);
        return false;
    }
    m_recvPtr = m_recvBuffer;
    m_recvCount = static_cast<uint32_t>(op.bytes);
    if (m_type == NW_SOCK_UDP) {
        // At most the record's 28 bytes of the source address are copied.
        memcpy(m_source.sa.bytes, op.addr, std::min<uint32_t>(op.addrLen, NWSockAddr::kSize));
        m_source.length = op.addrLen;
    }
    HandOutLocked();
    return true;
}

// Returning true means post the receive again with the requests still queued. m_retries counts
// failures in a row, and any successful read resets it.
bool NWSocket::RecvErrorLocked(uint32_t error)
{
    if (error == plat::kErrAborted) {
        FailRecvsLocked(NW_R_CANCELED);
        return false;
    }
    // Datagram sockets hear of an earlier datagram's rejection here (ICMP port unreachable comes as a
    // refusal on this system): no reason to stop receiving, so the receive is posted again, a bounded
    // number of times in a row.
    if (m_type == NW_SOCK_UDP && (error == 10054 || error == 10052 || error == 10061 || error == 1232)) {
        // Past kMaxUdpRetries failures in a row, every queued receive fails with NW_R_UNEXPECTED.
        if (m_retries < kMaxUdpRetries) {
            ++m_retries;
            return true;
        }
        FailRecvsLocked(NW_R_UNEXPECTED);
        return false;
    }
    // Other errors about one path leave the requests of an unconnected socket queued as well.
    if (nw_sock_is_soft_error(error, (m_flags & NW_SOCKF_CONNECTED) != 0) && m_retries < kMaxUdpRetries) {
        ++m_retries;
        return true;
    }
    FailRecvsLocked(nw_sock_map_io_error(error));
    return false;
}

// ---- send ----

uint32_t NWSocket::Send(NWBuffer* buffer, NWTask* task, const NWSockAddr* destination, const void* packetInfo,
                        NWSockEvent* event, uint32_t flags)
{
    // Clears slices so a reused event does not carry a previous gathered send's list.
    event->slices = nullptr;
    return _Send(buffer, task, destination, packetInfo, event, flags);
}

// A gathered send uses the connected peer, with neither destination nor packet info.
uint32_t NWSocket::SendGathered(NWBuffer* buffer, const NWSliceList* slices, NWTask* task, NWSockEvent* event)
{
    event->slices = slices;
    return _Send(buffer, task, nullptr, nullptr, event, 0);
}

uint32_t NWSocket::_Send(NWBuffer* buffer, NWTask* task, const NWSockAddr* destination, const void* packetInfo,
                         NWSockEvent* event, uint32_t flags)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    event->buffer = buffer;
    event->n = 0;
    // The total covers the buffer and the slices, and it must fit the event's 32-bit count.
    const uint64_t total = buffer->GetSize() + (event->slices ? event->slices->GetBytes() : 0);
    if (total > 0xFFFFFFFFu)
        return NW_R_UNEXPECTED;
    event->total = uint32_t(total);
    event->result = NW_R_UNEXPECTED;
    event->flags = 0;
    // A datagram goes to the given destination or else to the connected peer; a stream always goes
    // to the peer.
    if (m_type == NW_SOCK_UDP)
        event->addr = destination ? *destination : m_peer;
    else
        event->addr = m_peer;
    // The packet info is copied both into the event and into the socket's m_packetInfo.
    if (packetInfo) {
        memcpy(event->packetInfo, packetInfo, sizeof(event->packetInfo));
        memcpy(m_packetInfo, packetInfo, sizeof(m_packetInfo));
        event->flags |= NWSockEvent::kFlagPacketInfo;
    }
    event->sender = task;
    event->m_io = nullptr;
    event->flags |= NWSockEvent::kFlagTaskRef;
    NWTask* ref;
    task->Attach(&ref);
    m_sends.PushBack(event);
    // Only the first send of the list has an operation; the others wait their turn (StartNextSendLocked).
    if (m_sends.Front() == event) {
        // A start that fails is undone: the event leaves the list, the task reference is released,
        // and the caller gets the error with nothing delivered.
        if (uint32_t r = StartSendLocked(event)) {
            m_sends.Remove(event);
            event->flags &= ~NWSockEvent::kFlagTaskRef;
            NWTask::Detach(&ref);
            return r;
        }
        // It may have gone out at once: then the next one (if any) starts.
        StartNextSendLocked();
    }
    // Bit 1 of flags makes the call report NW_R_INPROGRESS.
    return (flags & 1) ? uint32_t(NW_R_INPROGRESS) : 0u;
}

// Each call sends the runs starting at event->n. For example, with more runs than kMaxGather, one
// operation sends part of them, SendOpDoneLocked adds its bytes to n, and the next call starts
// after them.
uint32_t NWSocket::StartSendLocked(NWSockEvent* event)
{
    // Gather straight from the buffer's blocks and the slices, from where the last piece ended; more runs
    // than kMaxGather go out in several operations.
    const uint8_t* data[kMaxGather];
    uint32_t length[kMaxGather];
    const int count = event->buffer->GatherRuns(event->slices, event->n, data, length, kMaxGather);
    plat::IoPiece pieces[kMaxGather];
    for (int i = 0; i < count; ++i)
        pieces[i] = plat::IoPiece{const_cast<uint8_t*>(data[i]), length[i]};
    NWSockIoInfo* io = new (std::nothrow) NWSockIoInfo;
    if (!io)
        return NW_R_NOMEMORY;
    io->socket = this;
    io->event = event;
    io->kind = NWSockIoInfo::kSend;
    io->op.context = io;
    const void* dest = nullptr;
    uint32_t destLen = 0;
    // A destination is passed only for datagrams with a nonempty address; otherwise the handle's
    // connection is used.
    if (m_type == NW_SOCK_UDP && event->addr.length) {
        dest = event->addr.sa.bytes;
        destLen = event->addr.length;
    }
    uint32_t r = m_mgr->m_workers.Port()->StartSend(m_handle, &io->op, pieces, count, dest, destLen);
    // On any other start result, the record is freed and the caller sees NW_R_UNEXPECTED.
    if (r != 0 && r != plat::kDoneAtOnce) {
        delete io;
        return NW_R_UNEXPECTED;
    }
    // m_io marks the event as having an operation, which StartNextSendLocked and Cancel both
    // check.
    event->m_io = io;
    ++m_outstanding;
    ++m_outSends;
    // Gone out at once: done here, and the event (still first in the list unless it is finished)
    // has no operation, so StartNextSendLocked carries on.
    if (r == plat::kDoneAtOnce)
        SendOpDoneLocked(io);
    return 0;
}

// Finishes the operation, then starts whatever send is now first.
void NWSocket::OnSendDone(NWSockIoInfo* io)
{
    SendOpDoneLocked(io);
    StartNextSendLocked();
}

// Adds the bytes sent to n and releases the record. It then either leaves the event first to
// continue or retry, or removes and delivers it.
void NWSocket::SendOpDoneLocked(NWSockIoInfo* io)
{
    NWSockEvent* ev = static_cast<NWSockEvent*>(io->event);
    plat::IoOp& op = io->op;
    uint32_t error = op.error;
    uint32_t bytes = static_cast<uint32_t>(op.bytes);
    ev->n += bytes;
    ev->m_io = nullptr;
    --m_outstanding;
    --m_outSends;
    delete io;
    // More blocks than one gather holds: the event stays first and StartNextSendLocked sends the rest.
    if (error == 0 && bytes > 0 && ev->n < ev->total && m_handle && !(ev->flags & NWSockEvent::kFlagCanceled))
        return;
    // A soft error leaves the send queued: StartNextSendLocked tries it again, a bounded number of
    // times in a row, before it completes with the error.
    if (error != 0 && error != plat::kErrAborted && m_handle && !(ev->flags & NWSockEvent::kFlagCanceled) &&
        nw_sock_is_soft_error(error, (m_flags & NW_SOCKF_CONNECTED) != 0) && m_sendRetries < kMaxUdpRetries) {
        ++m_sendRetries;
        return;
    }
    // A finished send resets the soft-error count for the next one.
    m_sendRetries = 0;
    m_sends.Remove(ev);
    // No error but not all bytes sent means the send was canceled, the handle closed or nothing
    // went out. For example, with total 1000, a canceled send that sent 600 completes
    // NW_R_CANCELED with n 600.
    if (error == 0)
        ev->result = ev->n >= ev->total ? 0u : uint32_t(NW_R_CANCELED);
    else if (error == plat::kErrAborted)
        ev->result = NW_R_CANCELED;
    else
        ev->result = nw_sock_map_io_error(error);
    DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
}

// Walks the list until the first event has an operation or the list empties. A result of 0 means
// the event now has an operation, went out whole and was removed, or went out in part with the
// rest still to start.
void NWSocket::StartNextSendLocked()
{
    while (NWSockEvent* ev = m_sends.Front()) {
        if (ev->m_io)
            return;
        uint32_t r = m_handle ? StartSendLocked(ev) : uint32_t(NW_R_CANCELED);
        if (r == 0)
            continue;  // started (then it has an operation now), or it went out at once
        m_sends.Remove(ev);
        // A send already partly out that cannot go on ran out of resources.
        ev->result = ev->n > 0 && m_handle ? uint32_t(NW_R_NORESOURCES) : r;
        DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
    }
}

// ---- cancel ----

void NWSocket::Cancel(NWTask* task, uint32_t kinds)
{
    // A null task cancels every request of the chosen kinds; otherwise only the requests whose
    // sender is that task are canceled.
    bool free;
    {
        plat::ScopedLock g(m_lock);
        plat::CompletionPort* port = m_mgr->m_workers.Port();
        if (kinds & NW_SOCK_CANCEL_RECV) {
            // Receive requests own no operation (the internal receive fills the socket's own buffer),
            // so they can complete here and now.
            for (NWSockEvent* ev = m_recvs.Front(); ev;) {
                // The next link is read before Remove unlinks ev.
                NWSockEvent* next = m_recvs.NextOf(ev);
                if (!task || ev->sender == task) {
                    m_recvs.Remove(ev);
                    ev->result = NW_R_CANCELED;
                    DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
                }
                ev = next;
            }
        }
        // The others complete through their operation, once: either aborted now or with the result that
        // is already on its way.
        if (kinds & NW_SOCK_CANCEL_SEND) {
            for (NWSockEvent* ev = m_sends.Front(); ev;) {
                NWSockEvent* next = m_sends.NextOf(ev);
                if (!task || ev->sender == task) {
                    if (ev->m_io) {
                        // The flag makes SendOpDoneLocked complete the event, not continue it or
                        // retry it.
                        ev->flags |= NWSockEvent::kFlagCanceled;
                        port->Cancel(&ev->m_io->op);
                    } else {
                        // Still waiting its turn: nothing of it went out.
                        m_sends.Remove(ev);
                        ev->result = NW_R_CANCELED;
                        DeliverLocked(ev, (ev->flags & NWSockEvent::kFlagTaskRef) != 0);
                    }
                }
                ev = next;
            }
        }
        if (kinds & NW_SOCK_CANCEL_ACCEPT) {
            // Accepts and connects are only aborted through the port; their own completion
            // delivers the event, with NW_R_CANCELED or the result already on its way.
            for (NWSockICEvent* ev : m_accepts) {
                if (task && ev->sender != task)
                    continue;
                port->Cancel(&ev->m_io->op);
            }
        }
        if ((kinds & NW_SOCK_CANCEL_CONNECT) && m_connect && (!task || m_connect->sender == task))
            port->Cancel(&m_connect->m_io->op);
        // Emptied queues may leave a detached, closed socket with nothing outstanding, and it is
        // freed here.
        free = ShouldFreeLocked();
    }
    if (free)
        Free();
}

// ---- completions ----

void NWSocket::OnCompletion(NWSockIoInfo* io)
{
    // Both completion paths come here: the handler for the record's kind runs under the lock, and
    // freeing happens after the lock is released.
    bool free;
    {
        plat::ScopedLock g(m_lock);
        switch (io->kind) {
        case NWSockIoInfo::kRecv: OnRecvDone(io); break;
        case NWSockIoInfo::kSend: OnSendDone(io); break;
        case NWSockIoInfo::kAccept: OnAcceptDone(io); break;
        case NWSockIoInfo::kConnect: OnConnectDone(io); break;
        }
        free = ShouldFreeLocked();
    }
    if (free)
        Free();
}

// ---- manager ----

NWSocketMgr::NWSocketMgr()
    : NWMagic(NW_MAGIC_IOMGR), m_exiting(false), m_live(0)
{
}

NWSocketMgr::~NWSocketMgr() = default;

// Only flag 0 is accepted. Completions reach OnCompletion either through the workers' Dequeue loop
// or through the direct callbacks installed on the port.
uint32_t NWSocketMgr::Init(uint32_t flag)
{
    if (flag != 0)
        return NW_R_NOTIMPLEMENTED;
    m_workers.Start(true, &NWSocketMgr::_IOCPWorker, this, "NWSocket", "NW::NWSocketMgr::Init");
    m_workers.Port()->SetDirect(&NWSocketMgr::_DirectCompletion, this, &NWSocketMgr::_DirectBatchEnd);
    return 0;
}

// The caller's pointer is cleared first. Destroy blocks until every socket has left, and only then
// stops the workers and deletes the manager.
void NWSocketMgr::Destroy(NWSocketMgr** manager)
{
    NWSocketMgr* m = *manager;
    *manager = nullptr;
    if (!m)
        return;
    NWTaskMgr::ReleaseKeptTasks();
    {
        std::unique_lock<plat::CriticalSection> lk(m->m_lock);
        // Leave notifies m_empty when the last socket leaves; the predicate guards against wakeups
        // with sockets still present.
        m->m_empty.wait(lk, [m] { return m->m_sockets.IsEmpty(); });
        m->m_exiting = true;
    }
    m->m_workers.Stop();
    delete m;
}

uint32_t NWSocketMgr::GetLiveCount()
{
    plat::ScopedLock g(m_lock);
    return m_live;
}

// m_joined tells Free whether the socket must leave.
void NWSocketMgr::Join(NWSocket* socket)
{
    plat::ScopedLock g(m_lock);
    m_sockets.PushBack(socket);
    socket->m_joined = true;
    ++m_live;
}

void NWSocketMgr::Leave(NWSocket* socket)
{
    plat::ScopedLock g(m_lock);
    // The socket is unlinked from whatever list holds it, which is m_sockets here.
    NWNodeList::Remove(socket);
    socket->m_joined = false;
    --m_live;
    if (m_sockets.IsEmpty())
        m_empty.notify_all();
}

void NWSocketMgr::_DirectCompletion(plat::IoOp* op, void* argument)
{
    // The tasks this batch readies run here when it ends, each a turn, instead of on woken workers.
    std::optional<NWTaskMgr::KeepScope>& keep = static_cast<NWSocketMgr*>(argument)->m_pollerKeep;
    // The keep scope opens on a batch's first completion and is reset in _DirectBatchEnd.
    if (!keep)
        keep.emplace(kPollerKeep);
    NWSockIoInfo* io = static_cast<NWSockIoInfo*>(op->context);
    // An exception from one completion is logged and swallowed, so the poller goes on with the
    // rest of the batch.
    try {
        io->socket->OnCompletion(io);
    } catch (...) {
        NWLogError("NWSocket", __LINE__, "NW::NWSocketMgr::_DirectCompletion", "%s", "Unexpected error occured!");
    }
}

void NWSocketMgr::_DirectBatchEnd(void* argument)
{
    // Resetting the scope ends the batch's kept turns before the held-back work runs.
    static_cast<NWSocketMgr*>(argument)->m_pollerKeep.reset();
    // The kept turns ran here: what they held back goes before the poller waits again.
    NWIdleWork::RunArmed();
}

// Each worker thread runs this loop until Dequeue yields null, which ends the thread; an exception
// from a completion is logged and the loop continues.
void NWSocketMgr::_IOCPWorker(void* argument)
{
    NWSocketMgr* m = static_cast<NWSocketMgr*>(argument);
    while (plat::IoOp* op = m->m_workers.Port()->Dequeue()) {
        NWSockIoInfo* io = static_cast<NWSockIoInfo*>(op->context);
        try {
            io->socket->OnCompletion(io);
        } catch (...) {
            NWLogError("NWSocket", __LINE__, "NW::NWSocketMgr::_IOCPWorker", "%s", "Unexpected error occured!");
        }
    }
}

}  // namespace NW
