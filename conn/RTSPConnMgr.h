#pragma once
// The manager of one RTSP connector's ingest connections: their ids, their lists and statistics, the
// connector's RTSP thread (RTSPScheduler) and the user agent of its requests. Every connection it makes
// stays tracked until it has shut down, so stopping closes running ingests and waits for them.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "NW/NWEvent.h"
#include "NW/NWNodeList.h"
#include "NW/NWOptions.h"
#include "conn/RTMPStats.h"
#include "conn/RTSPConn.h"
#include "conn/RTSPScheduler.h"

namespace NW {
class NWTaskMgr;
class NWTimerMgr;
}  // namespace NW

namespace RTMP {

// Told whenever the number of connections changes.
class RTSPConnCountObserver {
public:
    virtual ~RTSPConnCountObserver() = default;
    virtual void OnConnCount(uint32_t count) = 0;
};

class RTSPConnMgr : public NW::NWEventFactory, public RTMPStatsMgr, public NW::NWOptionListener {
public:
    enum : uint32_t { EV_START = 1, EV_STOP = 2, EV_READY = 4, EV_OPTION = 5 };
    // How long CreateConn waits for the RTSP thread, and Stop for the connections to go.
    static constexpr uint32_t kReadyTimeoutMs = 5000;
    static constexpr uint32_t kStopTimeoutMs = 10000;

    RTSPConnMgr();
    ~RTSPConnMgr() override;

    // Reads "OPT_RTSPCONNMGR_ACINTERVAL", "OPT_RTSPCONNMGR_DEADCONNTIMEOUT" and
    // "OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT" (numbers; 63 when one is missing or not one) and joins the
    // task manager. The timer manager is kept for time-outs.
    uint32_t Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr,
                  RTSPConnCountObserver* observer);
    // Starts the RTSP thread (also done by event 1).
    uint32_t Start();
    // Closes every connection, waits (bounded) until they are gone, ends the RTSP thread and leaves the
    // task. Safe to call more than once.
    void Stop();

    // A new connection with a fresh id, or null with *result: 2 when the RTSP thread was not ready in
    // time (kReadyTimeoutMs unless set), 22 after Stop, 25 when it could not start, 1 without memory.
    RTSPConn* CreateConn(uint32_t* result = nullptr);
    // 63 for a null or empty id or a missing request; 23 for an unknown id; else the request is posted.
    uint32_t SendToConn(const char* id, RTSPRequest* request);
    // 23 for a null, empty or unknown id; else event 3 is posted.
    uint32_t CloseConn(const char* id);
    uint32_t PostToConn(const char* id, uint32_t code, uintptr_t p1, uintptr_t p2);
    void SetString(const char* userAgent);
    std::string GetUserAgent();

    RTSPScheduler* GetScheduler() { return &m_scheduler; }
    // Tests shorten the wait of CreateConn.
    void SetReadyTimeout(uint32_t ms) { m_readyTimeoutMs = ms; }
    uint32_t GetConnCount();
    // Which option GetOption reads (seconds), in the order of kOptionKeys.
    enum : int { OPTION_ACINTERVAL = 0, OPTION_DEADCONNTIMEOUT = 1, OPTION_ACTIVECONNTIMEOUT = 2 };
    int64_t GetOption(int which);

    // From the connections' tasks.
    void MoveToClosing(RTSPConn* conn);
    void RemoveConn(RTSPConn* conn);

    bool OnEvent(NW::NWEventRecord& record) override;
    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;

    static const char* const kOptionKeys[3];

private:
    void _OnReady(UsageEnvironment* env);
    static void _ShutdownCB(NW::NWTask* task, NW::NWTaskEvent* event);
    std::string _NewId();

    std::mutex m_lock;
    std::condition_variable m_changed;
    NW::TNodeList<RTSPConn> m_live;
    NW::TNodeList<RTSPConn> m_closing;
    std::unordered_map<std::string, RTSPConn*> m_table;
    uint32_t m_count = 0;
    uint32_t m_removing = 0;  // connections inside RemoveConn
    int64_t m_options[3] = {60, 3600, 10800};
    RTSPConnCountObserver* m_observer = nullptr;
    NW::NWTaskMgr* m_taskMgr = nullptr;
    NW::NWTimerMgr* m_timerMgr = nullptr;
    NW::NWOptions* m_optionStore = nullptr;
    uint32_t m_readyTimeoutMs = kReadyTimeoutMs;
    bool m_ready = false;
    bool m_readyFailed = false;
    bool m_stopped = false;
    // The task's last event has run: nothing of it touches the manager any more.
    bool m_attached = false;
    bool m_taskGone = false;
    RTSPScheduler m_scheduler;
    std::string m_userAgent;
};

}  // namespace RTMP
