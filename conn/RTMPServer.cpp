/*
 * Runs one RTMP listener in two phases: StartShared or Start reads the publish id, subscribes to
 * its changes and gets a runtime (borrowed or its own), then _StartParts builds the acceptor and
 * the connection manager. Notify later starts the manager and binds the acceptor. Each accepted
 * socket reaches OnAccept through _OnAcceptThunk and becomes a NetConn on the second task manager,
 * handed to the handler or accepted at once. Client calls by id are forwarded to the manager under
 * the recursive server lock. Stop destroys the acceptor outside that lock, then tears down
 * everything else under it.
 */
#include "conn/RTMPServer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "NW/NWFVar.h"
#include "NW/NWResult.h"
#include "NW/NWSocket.h"
#include "conn/NetConn.h"

namespace RTMP {

const char* const OPT_RTMPSERVER_WORKERCOUNT = "OPT_RTMPSERVER_WORKERCOUNT";
const char* const OPT_RTMPSERVER_PUBLISHID = "OPT_RTMPSERVER_PUBLISHID";

RTMPServer::RTMPServer()
    : m_options(nullptr), m_acceptor(nullptr), m_manager(nullptr), m_publishId(0), m_handler(nullptr),
      m_listening(false) {}

RTMPServer::~RTMPServer() { Stop(); }

// Borrows the services of a running runtime, and the acceptor runs on the second task manager like
// the connections. A missing publish id fails before anything changes. A failed Attach removes the
// listener again, so a retry starts from the same state.
uint32_t RTMPServer::StartShared(NW::NWOptions* options, NW::NWTaskMgr* second, NW::NWTaskMgr* first,
                                 NW::NWTimerMgr* timers, NW::NWSocketMgr* sockets, NW::NWRateLimiter* limiter) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (options == nullptr)
        return NW::NW_R_INVALIDARGS;
    int64_t publishId = 0;
    if (!options->GetInt(OPT_RTMPSERVER_PUBLISHID, &publishId))
        return NW::NW_R_INVALIDARGS;
    // m_options is set before the listener is added so that _Teardown can remove the listener if
    // _StartParts fails.
    m_options = options;
    // The 64-bit option is cut to 32 bits, so for example -1 becomes 4294967295.
    m_publishId = uint32_t(publishId);
    options->AddListener(OPT_RTMPSERVER_PUBLISHID, this);
    uint32_t r = Attach(second, first, timers, sockets, limiter);
    if (r != 0) {
        options->RemoveListener(OPT_RTMPSERVER_PUBLISHID, this);
        m_options = nullptr;
        return r;
    }
    // From here any failure is cleaned up inside _StartParts through _Teardown.
    return _StartParts(options, GetSecondTaskMgr());
}

// Same sequence with a runtime of its own. Both keys must exist, and the acceptor runs on the
// first task manager while connections use the second.
uint32_t RTMPServer::Start(NW::NWOptions* options) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (options == nullptr)
        return NW::NW_R_INVALIDARGS;
    int64_t workers = 0, publishId = 0;
    if (!options->GetInt(OPT_RTMPSERVER_WORKERCOUNT, &workers) || !options->GetInt(OPT_RTMPSERVER_PUBLISHID, &publishId))
        return NW::NW_R_INVALIDARGS;
    // The worker count is clamped to 1..256: 0 gives one worker and 300 gives 256.
    if (workers < 1)
        workers = 1;
    if (workers > 256)
        workers = 256;
    m_options = options;
    m_publishId = uint32_t(publishId);
    options->AddListener(OPT_RTMPSERVER_PUBLISHID, this);
    uint32_t r = NWRuntime::Start(NW::NWRuntime::kAll, 4, uint32_t(workers));
    if (r != 0) {
        options->RemoveListener(OPT_RTMPSERVER_PUBLISHID, this);
        m_options = nullptr;
        return r;
    }
    return _StartParts(options, GetFirstTaskMgr());
}

// Creates the acceptor, then the manager, and stops at the first failure. On any nonzero result
// _Teardown frees whatever was made, drops the option listener and stops the runtime, so the
// callers only have to return the code.
uint32_t RTMPServer::_StartParts(NW::NWOptions* options, NW::NWTaskMgr* acceptorTasks) {
    uint32_t r = 0;
    m_acceptor = new (std::nothrow) NW::NWAcceptor;
    if (m_acceptor == nullptr) {
        r = NW::NW_R_NOMEMORY;
    } else {
        // The acceptor calls back through a static thunk with this as its context.
        r = m_acceptor->Init(options, acceptorTasks, GetSocketMgr(), GetTimerMgr(), &RTMPServer::_OnAcceptThunk, this);
        if (r == 0) {
            m_manager = new (std::nothrow) NetConnMgr;
            if (m_manager == nullptr)
                r = NW::NW_R_NOMEMORY;
            else
                r = m_manager->Init(options, GetSecondTaskMgr(), GetTimerMgr(), this);
        }
    }
    if (r != 0)
        _Teardown();
    return r;
}

// Runs under the server lock. Each pointer is checked before use, so a partly built server is
// unwound without touching parts that were never made.
void RTMPServer::_Teardown() {
    if (m_acceptor)
        NW::NWAcceptor::Destroy(&m_acceptor);
    if (m_manager)
        NetConnMgr::Destroy(&m_manager);
    if (m_options) {
        m_options->RemoveListener(OPT_RTMPSERVER_PUBLISHID, this);
        m_options = nullptr;
    }
    NWRuntime::Stop();
    m_listening = false;
}

// May be called more than once. The manager's PostStart is posted on every call, but the acceptor
// is started only until one start succeeds. A failed start leaves m_listening false, so the next
// call tries again.
uint32_t RTMPServer::Notify() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_manager == nullptr || m_acceptor == nullptr)
        return NW::NW_R_FAILURE;
    m_manager->PostStart();
    if (!m_listening) {
        const uint32_t r = m_acceptor->Start();
        if (r != 0)
            return r;
        m_listening = true;
    }
    return 0;
}

void RTMPServer::Stop() {
    // The acceptor goes first and without the server lock: its last accept may be waiting for it.
    NW::NWAcceptor* acceptor = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        acceptor = m_acceptor;
        m_acceptor = nullptr;
    }
    if (acceptor)
        NW::NWAcceptor::Destroy(&acceptor);
    // m_acceptor is already null here, so _Teardown only destroys the manager, drops the listener
    // and stops the runtime.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    _Teardown();
}

int RTMPServer::_OnAcceptThunk(NW::NWSocket* socket, void* server) {
    return static_cast<RTMPServer*>(server)->OnAccept(socket);
}

// Returns 0 when the socket is not taken (no manager, a null socket, no free connection or a
// failed start) and 1 once a connection owns it. The publish id is read at this moment, so an
// option change affects only connections accepted afterwards.
int RTMPServer::OnAccept(NW::NWSocket* socket) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_manager == nullptr || socket == nullptr)
        return 0;
    NetConn* conn = m_manager->CreateConnection();
    if (conn == nullptr)
        return 0;
    // Sends are gathered already; small answers (handshake, command replies) must not wait for the
    // peer's delayed acknowledgement.
    socket->SetNoDelay(true);
    if (conn->Start(GetSecondTaskMgr(), m_manager, GetRateLimiter(), socket, m_publishId) != 0) {
        // Created but never started: nothing else will ever release it.
        m_manager->DiscardConnection(conn);
        return 0;
    }
    // Without a handler the server accepts each client itself.
    if (m_handler == nullptr) {
        conn->PostStart();
        conn->PostAccept(true);
        return 1;
    }
    NW::NWSockAddr local, peer;
    // The handler's report needs both addresses. If either lookup fails, the connection is started
    // and closed at once instead.
    if (socket->GetSockName(&local) == 0 && socket->GetPeerName(&peer) == 0) {
        m_handler->OnNewClient(conn, 0, local, peer);
    } else {
        // Nobody will hear of it: it closes on its own.
        conn->PostStart();
        conn->PostClose(0, 0);
    }
    return 1;
}

// Writes a default for every key the acceptor, the manager and the server read. The publish id
// starts at 0.
void RTMPServer::SetDefaultOptions(NW::NWOptions* options, uint16_t port, const char* mediaFolder,
                                   uint32_t workers) {
    options->SetInt("OPT_NWACCEPTOR_PORT", port);
    options->SetBool("OPT_NWACCEPTOR_ENABLEIPV6", false);
    options->SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", 0);
    options->SetBool("OPT_NWACCEPTOR_REUSEADDRESS", true);
    options->SetInt("OPT_NWACCEPTOR_BACKLOG", 1024);
    options->SetString("OPT_NWACCEPTOR_HOST", "0.0.0.0");
    options->SetInt("OPT_NETCONNMGR_MAXCONNS", 1000);
    options->SetInt("OPT_NETCONNMGR_OPTCONNS", 1000);
    options->SetInt("OPT_NETCONNMGR_ACINTERVAL", 60);
    options->SetInt("OPT_NETCONNMGR_ACTIVECONNTIMEOUT", 36000);
    options->SetInt("OPT_NETCONNMGR_DEADCONNTIMEOUT", 300);
    options->SetInt("OPT_NETCONNMGR_ACCEPTTIMEOUT", 60);
    options->SetInt("OPT_NETCONNMGR_EOFTIMES", 5);
    options->SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", 10);
    options->SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", 10);
    options->SetInt("OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT", 30);
    auto* folders = new NW::NWFArray;
    // A null or empty folder leaves the list empty rather than holding an empty path.
    if (mediaFolder && mediaFolder[0])
        folders->PushString(mediaFolder);
    options->SetValue("OPT_NETCONNMGR_MEDIAFOLDERS", folders);
    options->SetInt(OPT_RTMPSERVER_WORKERCOUNT, int32_t(workers));
    options->SetInt(OPT_RTMPSERVER_PUBLISHID, 0);
}

void RTMPServer::SetHandler(RTMPServerHandler* handler) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_handler = handler;
}

// Each forwarder takes the server lock and answers NW_R_UNEXPECTED when the manager is gone
// (before start or after Stop). Otherwise it returns the manager's result.
#define QVX_FORWARD(call)                                     \
    std::lock_guard<std::recursive_mutex> guard(m_lock);      \
    if (m_manager == nullptr)                                 \
        return NW::NW_R_UNEXPECTED;                           \
    return m_manager->call

uint32_t RTMPServer::AttachClient(const char* id, uintptr_t value) { QVX_FORWARD(AttachClient(id, value)); }
uint32_t RTMPServer::AcceptClient(const char* id, bool accept) { QVX_FORWARD(AcceptClient(id, accept)); }
uint32_t RTMPServer::SubmitClientRequest(const char* id, NetConnRequest* request) {
    QVX_FORWARD(SubmitClientRequest(id, request));
}
uint32_t RTMPServer::CloseClient(const char* id, uint32_t userCode) { QVX_FORWARD(CloseClient(id, userCode)); }
uint32_t RTMPServer::GetClientValue(const char* id, uintptr_t* value) { QVX_FORWARD(GetClientValue(id, value)); }
uint32_t RTMPServer::GetStats(uint64_t* bytesRecv, uint64_t* bytesSent, uint64_t* activeCount) {
    QVX_FORWARD(GetStats(bytesRecv, bytesSent, activeCount));
}
uint32_t RTMPServer::WithClientStats(const char* id, RTMPStatsMgr::StatsProc callback, void* data) {
    QVX_FORWARD(WithClientStats(id, callback, data));
}
// Kept out of the macro: it reports 0 itself instead of returning the manager call's value.
uint32_t RTMPServer::RequestTrim() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_manager == nullptr)
        return NW::NW_R_UNEXPECTED;
    m_manager->RequestTrim();
    return 0;
}

#undef QVX_FORWARD

// The call takes ownership of the command: with no manager it is deleted here, otherwise it is
// handed to the manager.
uint32_t RTMPServer::CallClient(const char* id, MCommand* command, bool handleHere) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_manager == nullptr) {
        delete command;
        return NW::NW_R_UNEXPECTED;
    }
    return m_manager->CallClient(id, command, handleHere);
}

// The store's value belongs to this method and is deleted whether or not it is used. A value that
// does not convert leaves the previous publish id.
void RTMPServer::OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) {
    int64_t v = 0;
    // Without the server lock: the option store calls here with its own lock held, and Start holds the
    // server lock while it reads options.
    if (std::strcmp(name.c_str(), OPT_RTMPSERVER_PUBLISHID) == 0 && OptionVarToInt(value, &v))
        m_publishId = uint32_t(v);
    delete value;
}

// 0 before start and after Stop.
uint16_t RTMPServer::GetPort() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_acceptor ? m_acceptor->GetBoundPort() : 0;
}

// No lock is taken, because m_publishId is atomic and OnOptionChanged writes it without the server
// lock.
uint32_t RTMPServer::GetPublishId() {
    return m_publishId;
}

}  // namespace RTMP
