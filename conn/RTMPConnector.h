#pragma once
// The front through which the application opens outgoing RTMP connections. A connector owns a runtime
// of its own (task managers, timers, sockets) and one connection manager; every operation takes the
// front's lock and forwards to the manager, and the connections report to the handler the owner sets.
//
// ConnectorFront holds what every connector front shares (the lock, the runtime, Stop and the owner
// handler); the RTMP front adds its manager and options.
#include <cstdint>
#include <mutex>

#include "NW/NWFixedAlloc.h"
#include "NW/NWOptions.h"
#include "NW/NWRuntime.h"
#include "conn/NetConnOut.h"

namespace RTMP {

class ConnectorFront : public NW::NWRuntime, public NW::NWOptionListener {
public:
    ConnectorFront() = default;
    ~ConnectorFront() override = default;

    // Stops the manager (every connection closes and is waited for), then the runtime. Forwarders
    // answer 34 afterwards.
    void Stop();

protected:
    // Takes the manager out (under the lock); the caller stops and frees it outside the lock, so that a
    // connection reporting meanwhile can still reach the front.
    virtual void _StopManager() = 0;

    // Worker threads an option asks for, kept to 1..256.
    static uint32_t _ClampWorkers(int64_t workers) {
        return workers < 1 ? 1 : workers > 256 ? 256 : uint32_t(workers);
    }
    // _StopManager for a manager in this slot: takes it out with the options (left as a listener when
    // the front listens to them) under the lock, then stops and frees it outside the lock.
    template <class Manager>
    void _TakeAndStop(Manager*& slot) {
        Manager* manager = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            manager = slot;
            slot = nullptr;
            if (m_options && m_listensToOptions)
                m_options->RemoveListener(this);
            m_options = nullptr;
        }
        if (manager) {
            manager->Stop();
            delete manager;
        }
    }

    std::mutex m_lock;
    NW::NWOptions* m_options = nullptr;
    uint32_t m_publishId = 0;
    bool m_listensToOptions = false;
};

class RTMPConnector : public ConnectorFront, public NetConnOutMgr::CountObserver {
    NW_FIXED_ALLOC(RTMPConnector, "RTMPConnector", 2)
public:
    static constexpr const char* kOptWorkerCount = "OPT_RTMPCONNECTOR_WORKERCOUNT";
    static constexpr const char* kOptEnableIPv6 = "OPT_RTMPCONNECTOR_ENABLEIPV6";
    static constexpr const char* kOptPublishId = "OPT_RTMPCONNECTOR_PUBLISHID";

    RTMPConnector();
    ~RTMPConnector() override;

    // Reads the options (63 when one is missing or of the wrong type), starts the runtime and the
    // manager.
    uint32_t Init(NW::NWOptions* options);
    // A started connection with the front's handler (the caller may set another before PostStart), or
    // null.
    NetConnOut* CreateConnection();
    void SetHandler(NetConnHandler* handler);
    uint32_t Call(const char* id, MCommand* command, bool deliver);
    uint32_t Request(const char* id, const char* url, const ::AMF::AMFVarPtr& data, const ::AMF::AMFVarPtr& extra);
    uint32_t PostEvent(const char* id, NetConnRequest* request);
    uint32_t Close(const char* id, uint32_t userCode);

    uint32_t GetConnectionCount();
    // Tests shorten the back-off; new connections take it.
    void SetRetryPolicy(const NetConnOut::RetryPolicy& policy);
    // Tests look names up their own way (a slow or held look-up); after Init, before any connect.
    void SetHostResolver(std::shared_ptr<plat::HostResolver> resolver);

    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;
    void OnConnectionCount(uint32_t count) override {}

protected:
    void _StopManager() override;

private:
    NetConnOutMgr* m_mgr = nullptr;
    NetConnHandler* m_handler = nullptr;
    bool m_ipv6 = false;
};

}  // namespace RTMP
