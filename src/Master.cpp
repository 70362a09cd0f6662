/*
 * Keeps one process-wide runtime and makes the servers and connectors that use it. Init starts
 * that runtime once, under a lock. StartServer hands a server the runtime's task managers, timer
 * manager, socket manager and rate limiter, then calls Notify. The connector factories build each
 * connector from its own option store. On a failed start or init, the object is deleted here
 * before the error or null is returned.
 */
#include "src/Master.h"

#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "src/RTMPOptions.h"

namespace node {

Master& Master::Instance() {
    static Master* master = new Master;  // threads run until the process ends
    return *master;
}

uint32_t Master::Init(RTMPOptions* options) {
    // The atomic read lets every call after the first success skip the mutex entirely.
    if (m_started.load())
        return 0;
    if (!options)
        return NW::NW_R_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(m_startLock);
    // Checked again under the lock: two environments may both pass the first check, but only one
    // reaches Start.
    if (m_started.load())
        return 0;
    int32_t threads = options->GetNumOfThreads();
    // A zero or negative thread option still gives one thread, so -3 becomes 1.
    if (threads < 1)
        threads = 1;
    const uint32_t result = Start(NW::NWRuntime::kAll, 1, uint32_t(threads));
    if (result != 0)
        return result;
    // Set only after Start succeeds, so a failed start leaves the next Init free to try again.
    m_started.store(true);
    return 0;
}

RTMP::RTMPServer* Master::CreateServer() {
    return new (std::nothrow) RTMP::RTMPServer;
}

uint32_t Master::StartServer(RTMP::RTMPServer* server, NW::NWOptions* store) {
    if (!server || !store)
        return NW::NW_R_INVALIDPOINTER;
    const uint32_t result = server->StartShared(store, GetSecondTaskMgr(), GetFirstTaskMgr(),
                                                GetTimerMgr(), GetSocketMgr(), GetRateLimiter());
    // After a nonzero result the server is gone, so the caller must drop its pointer.
    if (result != 0) {
        delete server;
        return result;
    }
    const uint32_t notified = server->Notify();
    // StartShared already succeeded here, so the server is stopped before it is deleted; the
    // return is 0 only when both steps succeed.
    if (notified != 0) {
        server->Stop();
        delete server;
    }
    return notified;
}

RTMP::RTMPConnector* Master::CreateConnector(NW::NWOptions* store) {
    if (!store)
        return nullptr;
    RTMP::RTMPConnector* connector = new (std::nothrow) RTMP::RTMPConnector;
    if (!connector)
        return nullptr;
    const uint32_t result = connector->Init(store);
    // Allocation failure returns null without logging; init failure deletes the connector, logs,
    // then also returns null.
    if (result != 0) {
        delete connector;
        NW::NWLogFatal("Master", __LINE__, "node::Master::CreateConnector",
                       "Failed to initialize RTMPConnector instance[status code:%lu].", (unsigned long)result);
        return nullptr;
    }
    return connector;
}

RTMP::RTSPConnector* Master::CreateRTSPConnector(NW::NWOptions* store) {
    if (!store)
        return nullptr;
    RTMP::RTSPConnector* connector = new (std::nothrow) RTMP::RTSPConnector;
    if (!connector)
        return nullptr;
    const uint32_t result = connector->Init(store);
    if (result != 0) {
        delete connector;
        NW::NWLogFatal("Master", __LINE__, "node::Master::CreateRTSPConnector",
                       "Failed to initialize RTMPConnector instance[status code:%lu].", (unsigned long)result);
        return nullptr;
    }
    return connector;
}

}  // namespace node
