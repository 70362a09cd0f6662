/*
 * Runs a runtime and one outgoing connection manager behind a mutex. Init reads the options,
 * starts the runtime with the clamped worker count, then makes and initializes the manager on the
 * runtime's sockets, task and timer managers, and only then publishes it. Each forwarder checks
 * the manager under the lock and fails when there is none, so calls before Init or after Stop do
 * nothing. CreateConnection builds a socket of the family the IPv6 setting chooses and starts a
 * connection with the current handler; an option change switches that family for later
 * connections.
 */
#include "conn/RTMPConnector.h"

#include <cstring>

#include "NW/NWSockAddr.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(RTMPConnector);

void ConnectorFront::Stop() {
    // The manager goes first, while the runtime its connections were started on is still running.
    _StopManager();
    NWRuntime::Stop();
}

// Set so that stopping the manager also removes this front as a listener of the options.
RTMPConnector::RTMPConnector() { m_listensToOptions = true; }

RTMPConnector::~RTMPConnector() { Stop(); }

uint32_t RTMPConnector::Init(NW::NWOptions* options) {
    if (options == nullptr)
        return NW::NW_R_INVALIDARGS;
    int64_t workers = 0, publishId = 0;
    bool ipv6 = false;
    // Integers are read by conversion, whatever width the variant was stored with.
    if (!options->GetInt(kOptWorkerCount, &workers) || !options->GetBool(kOptEnableIPv6, &ipv6) ||
        !options->GetInt(kOptPublishId, &publishId))
        return NW::NW_R_INVALIDARGS;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_options = options;
        m_publishId = uint32_t(publishId);
        // IPv6 is used only when asked for and the probe of the host returns 0.
        m_ipv6 = ipv6 && NW::nw_net_probe_ipv6() == 0;
    }
    // Listeners are added only after every option was read; each failure below removes them again.
    for (const char* key : {kOptWorkerCount, kOptEnableIPv6, kOptPublishId})
        options->AddListener(key, this);
    uint32_t r = Start(kAll, 4, _ClampWorkers(workers));
    if (r != 0) {
        options->RemoveListener(this);
        return r;
    }
    auto* manager = new NetConnOutMgr;
    manager->SetSocketMgr(GetSocketMgr());
    r = manager->Init(options, GetSecondTaskMgr(), GetTimerMgr(), this);
    if (r != 0) {
        delete manager;
        // The runtime started above is stopped too, so a failed Init leaves nothing running.
        NWRuntime::Stop();
        options->RemoveListener(this);
        return r;
    }
    // Only now, fully initialized, does the manager become visible to the forwarders.
    std::lock_guard<std::mutex> lock(m_lock);
    m_mgr = manager;
    return 0;
}

void RTMPConnector::_StopManager() { _TakeAndStop(m_mgr); }

NetConnOut* RTMPConnector::CreateConnection() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mgr == nullptr)
        return nullptr;
    NW::NWSocket* socket = nullptr;
    if (NW::NWSocket::Create(GetSocketMgr(), m_ipv6 ? NW::NW_AF_INET6 : NW::NW_AF_INET, NW::NW_SOCK_TCP, &socket) != 0)
        return nullptr;
    NetConnOut* conn = m_mgr->CreateConnection();
    if (conn == nullptr) {
        // Drops the front's reference to the socket that no connection took.
        NW::NWSocket::Detach(&socket);
        return nullptr;
    }
    // The handler is copied now: a later SetHandler reaches only connections created after it.
    conn->SetHandler(m_handler);
    const uint32_t r = conn->Start(GetSecondTaskMgr(), GetSocketMgr(), m_mgr, socket, m_publishId, m_ipv6);
    NW::NWSocket::Detach(&socket);  // the connection holds its own reference
    if (r != 0) {
        // A connection that failed to start is taken back out of the manager, and null is
        // returned.
        m_mgr->RemoveConnection(conn);
        return nullptr;
    }
    return conn;
}

void RTMPConnector::SetHandler(NetConnHandler* handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = handler;
}

void RTMPConnector::SetRetryPolicy(const NetConnOut::RetryPolicy& policy) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mgr)
        m_mgr->SetRetryPolicy(policy);
}

void RTMPConnector::SetHostResolver(std::shared_ptr<plat::HostResolver> resolver) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mgr)
        m_mgr->SetHostResolver(std::move(resolver));
}

uint32_t RTMPConnector::Call(const char* id, MCommand* command, bool deliver) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mgr ? m_mgr->Call(id, command, deliver) : uint32_t(NW::NW_R_UNEXPECTED);
}

uint32_t RTMPConnector::Request(const char* id, const char* url, const ::AMF::AMFVarPtr& data,
                                const ::AMF::AMFVarPtr& extra) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mgr ? m_mgr->Request(id, url, data, extra) : uint32_t(NW::NW_R_UNEXPECTED);
}

uint32_t RTMPConnector::PostEvent(const char* id, NetConnRequest* request) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A null request is refused like a missing manager.
    if (m_mgr == nullptr || request == nullptr)
        return NW::NW_R_UNEXPECTED;
    return m_mgr->PostEvent(id, request);
}

uint32_t RTMPConnector::Close(const char* id, uint32_t userCode) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mgr ? m_mgr->Close(id, userCode) : uint32_t(NW::NW_R_UNEXPECTED);
}

uint32_t RTMPConnector::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mgr ? m_mgr->GetCount() : 0;
}

void RTMPConnector::OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) {
    // Only the IPv6 option is acted on; changes of worker count or publish id arrive here and are
    // ignored, as are values that are not booleans.
    if (value && std::strcmp(name.c_str(), kOptEnableIPv6) == 0) {
        const uint8_t type = value->GetType();
        if (type == NW::NWF_TRUE || type == NW::NWF_FALSE) {
            const bool on = type == NW::NWF_TRUE && NW::nw_net_probe_ipv6() == 0;
            std::lock_guard<std::mutex> lock(m_lock);
            m_ipv6 = on;
        }
    }
    // The value is deleted whatever it held, so this listener owns each value it is given.
    delete value;
}

}  // namespace RTMP
