/*
 * Runs a listening TCP socket on the acceptor's own task. Public calls such as Start, Pause,
 * Resume, option changes and Destroy only post events. OnEvent, the socket callback and the two
 * timer callbacks then change state on the task, and each ends in CheckState. CheckState compares
 * the target state (shutdown 0, pause 1, run 3) with the run state (idle 1, accepting 2) and winds
 * down whenever the target is lower. At most one accept is pending at a time. The interval timer
 * spaces accepts apart. The one-second watchdog restarts accepting when nothing is pending or
 * armed. Destroy and a failed Init block on a condition variable until the task's on-shutdown
 * action sets m_done.
 */
#include "NW/NWAcceptor.h"

#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"

namespace NW {

static const char* const kOptPort = "OPT_NWACCEPTOR_PORT";
static const char* const kOptIPv6 = "OPT_NWACCEPTOR_ENABLEIPV6";
static const char* const kOptInterval = "OPT_NWACCEPTOR_ACCEPTINTERVAL";
static const char* const kOptReuse = "OPT_NWACCEPTOR_REUSEADDRESS";
static const char* const kOptBacklog = "OPT_NWACCEPTOR_BACKLOG";
static const char* const kOptHost = "OPT_NWACCEPTOR_HOST";
// Init adds a listener for each name here, and RemoveListeners removes the same set.
static const char* const kAllOptions[] = {kOptPort, kOptIPv6, kOptInterval, kOptReuse, kOptBacklog, kOptHost};

NWAcceptor::NWAcceptor()
    : m_options(nullptr),
      m_socket(nullptr),
      m_intervalTimer(nullptr),
      m_watchdog(nullptr),
      m_callback(nullptr),
      m_serverArgument(nullptr),
      m_pending(0),
      m_interval(kDefaultInterval),
      m_reuseAddress(true),
      m_backlog(0),
      m_paused(false),
      m_armed(false),
      m_run(kIdle),
      m_target(kTargetRun),
      m_ipv6(false),
      m_host{},
      m_port(0),
      m_boundPort(0),
      m_released(false),
      m_listening(false),
      m_done(false),
      m_hasTask(false)
{
}

NWAcceptor::~NWAcceptor()
{
    RemoveListeners();
    if (m_intervalTimer)
        NWTimer::Detach(&m_intervalTimer);
    if (m_watchdog)
        NWTimer::Detach(&m_watchdog);
    if (m_socket)
        NWSocket::Detach(&m_socket);
}

void NWAcceptor::RemoveListeners()
{
    if (!m_options)
        return;
    for (const char* name : kAllOptions)
        m_options->RemoveListener(name, this);
    m_options = nullptr;
}

uint32_t NWAcceptor::Init(NWOptions* options, NWTaskMgr* taskManager, NWSocketMgr* socketManager,
                          NWTimerMgr* timerManager, NewConnectionFn callback, void* serverArgument)
{
    int64_t port, interval, backlog;
    bool ipv6, reuse;
    if (!options->GetInt(kOptPort, &port) || !options->GetBool(kOptIPv6, &ipv6) ||
        !options->GetInt(kOptInterval, &interval) || !options->GetBool(kOptReuse, &reuse) ||
        !options->GetInt(kOptBacklog, &backlog))
        return NW_R_INVALIDARGS;
    // Checked before the narrowing casts below, so a port of 70000 is rejected rather than
    // wrapping to 4464.
    if (port < 0 || port > 65535 || interval < 0 || backlog < 0)
        return NW_R_INVALIDARGS;
    NWFVar* host = options->GetValue(kOptHost);
    // A missing host, or one of another type, is rejected; a null value means no host, the same as
    // an empty string.
    if (!host || (host->GetType() != NWF_NULL && host->GetType() != NWF_STRING)) {
        delete host;
        return NW_R_INVALIDARGS;
    }
    m_host[0] = 0;
    if (host->GetType() == NWF_STRING) {
        // m_host holds kMaxHost + 1 chars, so a longer name is cut and the next line terminates
        // it.
        strncpy(m_host, static_cast<NWFString*>(host)->c_str(), kMaxHost);
        m_host[kMaxHost] = 0;
    }
    delete host;

    m_port = static_cast<uint16_t>(port);
    m_ipv6 = ipv6;
    m_interval = static_cast<uint32_t>(interval);
    m_reuseAddress = reuse;
    m_backlog = static_cast<int>(backlog);
    m_callback = callback;
    m_serverArgument = serverArgument;

    const int family = m_ipv6 ? NW_AF_INET6 : NW_AF_INET;
    // The any-address in either spelling means the chosen family's any-address, so the default host
    // "0.0.0.0" also serves an IPv6 acceptor.
    if (m_host[0] == 0 || strcmp(m_host, "0.0.0.0") == 0 || strcmp(m_host, "::") == 0) {
        nw_sockaddr_any(&m_bindAddress, family);
        nw_sockaddr_setport(&m_bindAddress, m_port);
    } else {
        uint8_t addr[16];
        // The host must be a literal address of the chosen family; for example, "::1" on an IPv4
        // acceptor gives NW_R_FAMILYMISMATCH.
        if (nw_inet_pton(family, m_host, addr) != 1)
            return NW_R_FAMILYMISMATCH;
        if (m_ipv6)
            nw_sockaddr_fromin6(&m_bindAddress, addr, m_port);
        else
            nw_sockaddr_fromin(&m_bindAddress, addr, m_port);
    }

    // Listeners are added only after every check passes, so the early returns above have nothing
    // to undo.
    m_options = options;
    for (const char* name : kAllOptions)
        options->AddListener(name, this);

    uint32_t r = Attach(taskManager);
    if (r) {
        RemoveListeners();
        return r;
    }
    NWTask* task = GetTask();
    // If this fails, no on-shutdown action will ever set m_done, so it is set here. m_hasTask
    // stays false, and Destroy will not wait.
    if ((r = task->OnShutdown(&NWAcceptor::_ShutdownCallback, this)) != 0) {
        RemoveListeners();
        Detach();
        m_done = true;
        return r;
    }
    m_hasTask = true;
    task->SetName("NWAcceptor", this);
    // Each step runs only if the one before it succeeded; the first non-zero result falls through
    // to the undo block below.
    r = NWSocket::Create(socketManager, family, NW_SOCK_TCP, &m_socket);
    if (!r) {
        m_intervalTimer = new (std::nothrow) NWTimer;
        m_watchdog = new (std::nothrow) NWTimer;
        if (!m_intervalTimer || !m_watchdog) {
            r = NW_R_NOMEMORY;
        } else {
            r = m_intervalTimer->Create(timerManager, NW_TIMER_INACTIVE, nullptr, nullptr, task,
                                        &NWAcceptor::_IntervalCallback, this);
            if (r) {
                delete m_intervalTimer;
                m_intervalTimer = nullptr;
            } else {
                r = m_watchdog->Create(timerManager, NW_TIMER_INACTIVE, nullptr, nullptr, task,
                                       &NWAcceptor::_WatchdogCallback, this);
                if (r) {
                    delete m_watchdog;
                    m_watchdog = nullptr;
                }
            }
        }
    }
    if (r) {
        // Undo: what was made goes, and the task ends (its on-shutdown action marks the acceptor done).
        RemoveListeners();
        if (m_intervalTimer)
            NWTimer::Detach(&m_intervalTimer);
        // The watchdog is never left created on this path, because success of its Create is the
        // only way r becomes 0. A plain delete is therefore enough.
        delete m_watchdog;
        m_watchdog = nullptr;
        if (m_socket)
            NWSocket::Detach(&m_socket);
        // Marks the acceptor released so any event already queued for the task is ignored.
        m_released = true;
        Detach();
        // The on-shutdown action still refers to this object: wait for it before the caller frees it.
        NWTaskMgr::ReleaseKeptTasks();
        std::unique_lock<std::mutex> lk(m_doneLock);
        m_doneCond.wait(lk, [this] { return m_done; });
        return r;
    }
    return 0;
}

// Runs on the caller's thread. Binding and listening happen only on the first call; later calls
// just post another start event.
uint32_t NWAcceptor::Start()
{
    if (!m_socket || m_released)
        return NW_R_UNEXPECTED;
    if (!m_listening) {
        uint32_t r = m_socket->Bind(&m_bindAddress, m_reuseAddress ? 1 : 0);
        if (r) {
            NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::Start", "bind to port %u failed: %s",
                       static_cast<unsigned>(m_port), NWResultText(r));
            return r;
        }
        r = m_socket->Listen(m_backlog);
        if (r) {
            NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::Start", "listen on port %u failed: %s",
                       static_cast<unsigned>(m_port), NWResultText(r));
            return r;
        }
        NWSockAddr bound;
        // With port 0 the system picks the port, and this reads it back.
        if (m_socket->GetSockName(&bound) == 0)
            m_boundPort = nw_sockaddr_getport(&bound);
        m_listening = true;
    }
    PostEvent(kEventStart, 0, 0, false, nullptr);
    return 0;
}

void NWAcceptor::Pause()
{
    PostEvent(kEventPause, 1, 0, false, nullptr);
}

void NWAcceptor::Resume()
{
    PostEvent(kEventPause, 0, 0, false, nullptr);
}

// The caller's pointer is nulled first. Without a registered on-shutdown action there is nothing
// to wait for, and the object is deleted at once.
void NWAcceptor::Destroy(NWAcceptor** acceptor)
{
    NWAcceptor* a = *acceptor;
    *acceptor = nullptr;
    if (!a)
        return;
    if (a->m_hasTask) {
        // When the task has already gone, for example after a failed Init, only the wait remains.
        if (a->GetTask())
            a->PostEvent(kEventShutdown, 0, 0, false, nullptr);
        NWTaskMgr::ReleaseKeptTasks();
        std::unique_lock<std::mutex> lk(a->m_doneLock);
        a->m_doneCond.wait(lk, [a] { return a->m_done; });
    }
    delete a;
}

void NWAcceptor::OnOptionChanged(const NWPString& name, NWFVar* value)
{
    size_t n = name.length();
    // The name is copied into the factory's memory because the event is handled later, after the
    // caller's string may be gone. The event also takes ownership of value, which is why it is
    // deleted if the copy fails.
    char* copy = static_cast<char*>(Alloc(n + 1));
    if (!copy) {
        delete value;
        return;
    }
    memcpy(copy, name.c_str(), n);
    copy[n] = 0;
    PostEvent(kEventOption, reinterpret_cast<uintptr_t>(copy), reinterpret_cast<uintptr_t>(value), true, nullptr);
}

bool NWAcceptor::OnEvent(NWEventRecord& record)
{
    try {
        CheckState();
        uint32_t type = record.Type();
        // Only types 1 to 4 belong to the acceptor; any other record runs its own handler.
        if (type < 1 || type > 4)
            return NWEventRecord::Invoke(record);
        // Once shutting down nothing more is handled; an option value still has to go.
        if (m_target == kTargetShutdown || m_released) {
            if (type == 4)
                delete record.P2<NWFVar>();
            return true;
        }
        HandleEvent(record);
        CheckState();
    } catch (...) {
        NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::_EventProc", "%s", "Unexcepted error occurred!");
        m_target = kTargetShutdown;
        try {
            CheckState();
        } catch (...) {
        }
    }
    return true;
}

void NWAcceptor::HandleEvent(NWEventRecord& record)
{
    switch (record.Type()) {
    case 1:
        StartAccepting();
        break;
    case 2:
        m_target = kTargetShutdown;
        break;
    case 3:
        if (record.p1) {
            // The canceled accept comes back as NW_R_CANCELED, and CheckState then finishes the
            // pause once m_pending is zero.
            if (m_pending)
                m_socket->Cancel(GetTask(), NW_SOCK_CANCEL_ACCEPT);
            m_paused = true;
            m_target = kTargetPause;
        } else {
            m_target = kTargetRun;
            m_run = kAccepting;
            bool wasPaused = m_paused;
            m_paused = false;
            // The watchdog was stopped by the pause: without it, one failed accept would end accepting.
            ResetWatchdog();
            // Only a real pause needs a new accept. If the acceptor was not paused, an accept is
            // already pending or arranged.
            if (wasPaused)
                DoAccept();
        }
        break;
    case 4: {
        const char* name = record.P1<const char>();
        NWFVar* value = record.P2<NWFVar>();
        // Only integer values of the backlog and the interval are applied while running. The new
        // backlog is stored but takes effect only at the next Listen, which Start runs just once.
        // Every other change is dropped, but the value is still deleted.
        if (value && value->GetType() == NWF_INT) {
            uint32_t v = static_cast<NWFInt*>(value)->m_value;
            if (strcmp(name, kOptBacklog) == 0)
                m_backlog = static_cast<int>(v);
            else if (strcmp(name, kOptInterval) == 0)
                m_interval = v;
        }
        delete value;
        break;
    }
    }
}

void NWAcceptor::ResetWatchdog()
{
    NWInterval second;
    nw_interval_set(&second, 1, 0);
    // A ticker firing every second, which runs OnWatchdog.
    m_watchdog->Reset(NW_TIMER_TICKER, nullptr, &second, true);
}

void NWAcceptor::StartAccepting()
{
    if (!m_listening)
        return;
    ResetWatchdog();
    m_run = kAccepting;
    if (!m_paused)
        DoAccept();
}

void NWAcceptor::DoAccept()
{
    // Keeps at most one accept pending on the socket.
    if (m_pending || !m_socket)
        return;
    uint32_t r = m_socket->Accept(GetTask(), &NWAcceptor::_AcceptDoneCallback, this);
    if (r) {
        // The watchdog tries again in a second.
        NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::DoAccept", "Accept failed: %s", NWResultText(r));
        return;
    }
    // Left at 0 when Accept fails, so OnWatchdog sees nothing pending and arranges a retry.
    m_pending = 1;
}

void NWAcceptor::ArrangeNext()
{
    if (m_interval == 0) {
        DoAccept();
        return;
    }
    NWInterval interval;
    // Milliseconds become seconds and nanoseconds; for example, 1500 becomes 1 s and 500000000 ns,
    // and the default 50 becomes 0 s and 50000000 ns.
    nw_interval_set(&interval, m_interval / 1000, (m_interval % 1000) * 1000000u);
    // m_armed is set only if the timer was really set. Otherwise the watchdog sees it unarmed and
    // tries again.
    if (m_intervalTimer->Reset(NW_TIMER_ONCE, nullptr, &interval, true) == 0)
        m_armed = true;
}

void NWAcceptor::_AcceptDoneCallback(NWTask*, NWTaskEvent* event)
{
    NWAcceptor* a = static_cast<NWAcceptor*>(event->argument);
    try {
        a->OnAcceptDone(static_cast<NWSockICEvent*>(event));
    } catch (...) {
        NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::_AcceptDoneCallback", "%s", "Unexcepted error occurred!");
        a->m_target = kTargetShutdown;
    }
    // The socket has already been taken out of the event, so freeing the event does not touch it.
    event->Free();
    // Finishes a pause or shutdown that was waiting for this accept to come back.
    a->CheckState();
}

void NWAcceptor::OnAcceptDone(NWSockICEvent* event)
{
    if (m_pending)
        --m_pending;
    NWSocket* socket = event->socket;
    // Takes the socket's reference out of the event, so the acceptor decides whether to close it.
    event->socket = nullptr;
    uint32_t result = event->result;
    if (m_target == kTargetShutdown || m_released) {
        if (socket)
            NWSocket::Detach(&socket);
        return;
    }
    if (result != 0) {
        // Cancellation is ours (pause); an unreachable network is not worth a line.
        if (result != NW_R_CANCELED && result != NW_R_NETUNREACH)
            NWLogError("NWAcceptor", __LINE__, "NW::NWAcceptor::_AcceptDoneCallback",
                       "NWAcceptor got[%lu] result, continue to accept new connection.",
                       static_cast<unsigned long>(result));
        // After a real failure (out of descriptors ...) the watchdog arranges the next accept a second
        // later instead of retrying at once.
        if (result == NW_R_CANCELED && m_run == kAccepting && !m_paused && m_target == kTargetRun)
            ArrangeNext();
        return;
    }
    if (socket) {
        if (m_callback)
            m_callback(socket, m_serverArgument);
        // A socket that the callback did not take is closed by this last reference.
        NWSocket::Detach(&socket);
    }
    if (m_run == kAccepting && !m_paused && m_target == kTargetRun)
        ArrangeNext();
}

void NWAcceptor::_IntervalCallback(NWTask*, NWTaskEvent* event)
{
    NWAcceptor* a = static_cast<NWAcceptor*>(event->argument);
    event->Free();
    a->OnInterval();
    a->CheckState();
}

void NWAcceptor::OnInterval()
{
    if (m_target == kTargetShutdown || m_released)
        return;
    // Cleared before DoAccept so the watchdog can take over if the accept fails.
    m_armed = false;
    if (m_run == kAccepting && !m_paused)
        DoAccept();
}

void NWAcceptor::_WatchdogCallback(NWTask*, NWTaskEvent* event)
{
    NWAcceptor* a = static_cast<NWAcceptor*>(event->argument);
    event->Free();
    a->OnWatchdog();
    a->CheckState();
}

void NWAcceptor::OnWatchdog()
{
    if (m_target == kTargetShutdown || m_released)
        return;
    // Acts as a fallback only: it does nothing while an accept is pending or the interval timer is
    // armed.
    if (!m_armed && !m_pending && m_run == kAccepting && !m_paused)
        ArrangeNext();
}

void NWAcceptor::CheckState()
{
    // For example, a pause while accepting gives 1 < 2, which stops the timers and goes idle. A
    // shutdown gives 0 < 1 or 0 < 2, which also releases everything. A run target (3) never winds
    // anything down.
    if (m_released || m_target >= m_run)
        return;
    if (m_pending) {
        // Wait for the canceled accept to come back before letting go of anything.
        m_socket->Cancel(GetTask(), NW_SOCK_CANCEL_ACCEPT);
        return;
    }
    // Both timers are stopped before going idle, so no callback restarts accepting.
    m_intervalTimer->Reset(NW_TIMER_INACTIVE, nullptr, nullptr, true);
    m_watchdog->Reset(NW_TIMER_INACTIVE, nullptr, nullptr, true);
    m_armed = false;
    m_run = kIdle;
    if (m_target == kTargetShutdown)
        Release();
}

void NWAcceptor::Release()
{
    m_released = true;
    RemoveListeners();
    NWTimer::Detach(&m_intervalTimer);
    NWTimer::Detach(&m_watchdog);
    NWSocket::Detach(&m_socket);
    // Dropping the factory's task reference lets the task end; its on-shutdown action then wakes Destroy.
    Detach();
}

void NWAcceptor::_ShutdownCallback(NWTask*, NWTaskEvent* event)
{
    NWAcceptor* a = static_cast<NWAcceptor*>(event->argument);
    event->Free();
    // Pairs with the waits in Init and Destroy. Setting the target here makes any event that is
    // still queued be ignored.
    std::lock_guard<std::mutex> g(a->m_doneLock);
    a->m_target = kTargetShutdown;
    a->m_done = true;
    a->m_doneCond.notify_all();
}

}  // namespace NW
