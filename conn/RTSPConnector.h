#pragma once
// The front through which the application opens RTSP ingest connections: a runtime of its own, one
// RTSPConnMgr (with its RTSP thread) and the owner handler every new connection reports to. Every
// operation takes the front's lock and forwards to the manager.
#include <cstdint>

#include "NW/NWFixedAlloc.h"
#include "NW/NWOptions.h"
#include "conn/RTMPConnector.h"
#include "conn/RTSPConnHandler.h"
#include "conn/RTSPConnMgr.h"

namespace RTMP {

class RTSPConnector : public ConnectorFront, public RTSPConnCountObserver {
    NW_FIXED_ALLOC(RTSPConnector, "RTSPConnector", 2)
public:
    static constexpr const char* kOptWorkerCount = "OPT_RTSPCONNECTOR_WORKERCOUNT";
    static constexpr const char* kOptPublishId = "OPT_RTSPCONNECTOR_PUBLISHID";

    RTSPConnector();
    ~RTSPConnector() override;

    // Reads the two options and the manager's (63 when one is missing or not an integer), starts the
    // runtime, the manager and its RTSP thread.
    uint32_t Init(NW::NWOptions* options);
    // A connection ready for requests, reporting to the front's handler; null with *result (2 when the
    // RTSP thread was not ready in time, 34 after Stop).
    RTSPConn* CreateConnection(uint32_t* result = nullptr);
    void SetHandler(RTSPConnHandler* handler);
    // The user agent of later RTSP requests.
    uint32_t SetUserAgent(const char* text);
    // A request for the connection with that id (event 6); 34 without manager or request.
    uint32_t Call(const char* id, RTSPRequest* request);
    uint32_t Close(const char* id);
    uint32_t GetConnectionCount();

    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override { delete value; }
    void OnConnCount(uint32_t count) override {}

protected:
    void _StopManager() override;

private:
    RTSPConnMgr* m_mgr = nullptr;
    RTSPConnHandler* m_handler = nullptr;
};

}  // namespace RTMP
