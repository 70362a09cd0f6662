#pragma once
// The acceptor owns a listening TCP socket and keeps one accept pending on it, hands every accepted
// socket to a new-connection callback, spaces accepts by an interval, can be paused and resumed, follows
// changes of its options while running, and shuts down on request with a blocking Destroy. All of its
// state is touched only on its own task.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "NW/NWEvent.h"
#include "NW/NWOptions.h"
#include "NW/NWSockAddr.h"
#include "NW/NWSocket.h"
#include "NW/NWTimer.h"

namespace NW {

class NWAcceptor : public NWEventFactory, public NWOptionListener {
    NW_FIXED_ALLOC(NWAcceptor, "NWAcceptor", 2)

public:
    // Gets the accepted socket (one reference, the acceptor's, which it drops afterwards: Attach to
    // keep it). Non-zero takes the connection; 0 refuses it, and a refused socket is closed.
    typedef int (*NewConnectionFn)(NWSocket* socket, void* serverArgument);

    enum RunState : uint32_t { kIdle = 1, kAccepting = 2 };
    enum TargetState : uint32_t { kTargetShutdown = 0, kTargetPause = 1, kTargetRun = 3 };

    // Event codes (type << 16).
    enum : uint32_t {
        kEventStart = 0x10000,
        kEventShutdown = 0x20000,
        kEventPause = 0x30000,  // p1 non-zero pauses, 0 resumes
        kEventOption = 0x40000, // p1 option name (factory memory), p2 the new NWFVar
    };

    static constexpr uint32_t kDefaultInterval = 50;
    static constexpr std::size_t kMaxHost = 259;

    NWAcceptor();
    ~NWAcceptor() override;

    // Reads OPT_NWACCEPTOR_PORT, _ENABLEIPV6, _ACCEPTINTERVAL, _REUSEADDRESS, _BACKLOG and _HOST (63 when
    // one is missing or of the wrong type; 47 when the host is no address of the chosen family), joins
    // the task manager and makes the listening socket and the two timers.
    uint32_t Init(NWOptions* options, NWTaskMgr* taskManager, NWSocketMgr* socketManager, NWTimerMgr* timerManager,
                  NewConnectionFn callback, void* serverArgument);
    // Binds and listens at once, so that a port in use (5) or a port not allowed (6) is reported to the
    // caller and logged; then accepting starts on the acceptor's task.
    uint32_t Start();
    void Pause();
    void Resume();
    // Shuts down, waits until the task has ended, deletes the acceptor and nulls the pointer.
    static void Destroy(NWAcceptor** acceptor);

    void OnOptionChanged(const NWPString& name, NWFVar* value) override;
    bool OnEvent(NWEventRecord& record) override;

    // The bound port (after Start), for callers that bind port 0.
    uint16_t GetBoundPort() const { return m_boundPort; }

private:
    static void _AcceptDoneCallback(NWTask* task, NWTaskEvent* event);
    static void _IntervalCallback(NWTask* task, NWTaskEvent* event);
    static void _WatchdogCallback(NWTask* task, NWTaskEvent* event);
    static void _ShutdownCallback(NWTask* task, NWTaskEvent* event);

    void HandleEvent(NWEventRecord& record);
    void OnAcceptDone(NWSockICEvent* event);
    void OnInterval();
    void OnWatchdog();
    void StartAccepting();
    void DoAccept();
    void ArrangeNext();
    void CheckState();
    void Release();
    void RemoveListeners();
    void ResetWatchdog();

    NWOptions* m_options;
    NWSocket* m_socket;
    NWTimer* m_intervalTimer;
    NWTimer* m_watchdog;
    NewConnectionFn m_callback;
    void* m_serverArgument;
    uint32_t m_pending;
    uint32_t m_interval;
    bool m_reuseAddress;
    int m_backlog;
    bool m_paused;
    bool m_armed;
    uint32_t m_run;
    uint32_t m_target;
    bool m_ipv6;
    char m_host[kMaxHost + 1];
    NWSockAddr m_bindAddress;
    uint16_t m_port;
    uint16_t m_boundPort;
    bool m_released;
    bool m_listening;

    std::mutex m_doneLock;
    std::condition_variable m_doneCond;
    bool m_done;
    bool m_hasTask;  // the on-shutdown action is registered: Destroy waits for it
};

}  // namespace NW
