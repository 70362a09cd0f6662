/*
 * Ties the front to one manager: Init starts the front's runtime and creates, initialises and
 * starts an RTSPConnMgr. Each later call takes m_lock, returns NW_R_UNEXPECTED when there is no
 * manager and otherwise forwards to it; CreateConnection also gives the new connection its owner
 * and initialises it on the second task manager.
 */
#include "conn/RTSPConnector.h"

#include <new>

#include "NW/NWResult.h"

namespace RTMP {

RTSPConnector::RTSPConnector() = default;

RTSPConnector::~RTSPConnector() { Stop(); }

uint32_t RTSPConnector::Init(NW::NWOptions* options) {
    if (options == nullptr)
        return NW::NW_R_INVALIDARGS;
    int64_t workers = 0, publishId = 0;
    if (!options->GetInt(kOptWorkerCount, &workers) || !options->GetInt(kOptPublishId, &publishId))
        return NW::NW_R_INVALIDARGS;
    // The lock spans the whole start, so a second Init, whether concurrent or later, returns
    // NW_R_ALREADYRUNNING.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mgr)
        return NW::NW_R_ALREADYRUNNING;
    m_options = options;
    // The publish id is cut to 32 bits.
    m_publishId = uint32_t(publishId);
    uint32_t r = NWRuntime::Start(NW::NWRuntime::kAll, 4, _ClampWorkers(workers));
    if (r != 0)
        return r;
    auto* manager = new (std::nothrow) RTSPConnMgr;
    if (!manager) {
        NWRuntime::Stop();
        return NW::NW_R_NOMEMORY;
    }
    r = manager->Init(options, GetSecondTaskMgr(), GetTimerMgr(), this);
    // Each failure undoes what started before it, in reverse: the manager is stopped and deleted,
    // then the runtime is stopped.
    if (r != 0) {
        manager->Stop();
        delete manager;
        NWRuntime::Stop();
        return r;
    }
    m_mgr = manager;
    // The RTSP thread is started by the manager's own event rather than here; CreateConn waits for
    // it to come up.
    m_mgr->PostEvent(RTSPConnMgr::EV_START << 16, 0, 0, false, nullptr);
    return 0;
}

void RTSPConnector::_StopManager() { _TakeAndStop(m_mgr); }

RTSPConn* RTSPConnector::CreateConnection(uint32_t* result) {
    uint32_t dummy;
    uint32_t& r = result ? *result : dummy;
    // The lock is held while CreateConn waits for the RTSP thread, so other calls of the front
    // wait too.
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_mgr) {
        r = NW::NW_R_UNEXPECTED;
        return nullptr;
    }
    RTSPConn* conn = m_mgr->CreateConn(&r);
    if (!conn)
        return nullptr;
    // The owner is set before Init, so the connection reports to the handler current at its
    // creation; a later SetHandler does not change it.
    conn->SetOwner(m_handler);
    r = conn->Init(GetSecondTaskMgr(), m_mgr, m_publishId);
    if (r != 0) {
        // RemoveConn unregisters and deletes the connection, so none is returned.
        m_mgr->RemoveConn(conn);
        return nullptr;
    }
    return conn;
}

void RTSPConnector::SetHandler(RTSPConnHandler* handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = handler;
}

uint32_t RTSPConnector::SetUserAgent(const char* text) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_mgr)
        return NW::NW_R_UNEXPECTED;
    m_mgr->SetString(text);
    return 0;
}

uint32_t RTSPConnector::Call(const char* id, RTSPRequest* request) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_mgr || !request)
        return NW::NW_R_UNEXPECTED;
    return m_mgr->SendToConn(id, request);
}

uint32_t RTSPConnector::Close(const char* id) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_mgr)
        return NW::NW_R_UNEXPECTED;
    return m_mgr->CloseConn(id);
}

uint32_t RTSPConnector::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mgr ? m_mgr->GetConnCount() : 0;
}

}  // namespace RTMP
