#pragma once
// One RTSP ingest connection: an active object whose task takes the application's requests, feeds the
// received packets into the hub's publisher and runs the staged shutdown. Its RTSP side (an RTSPPlayer)
// lives on the connector's RTSP thread and talks back only through posted events.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "NW/NWBuffer.h"
#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWString.h"
#include "media/IStreamHandler.h"
#include "conn/OwnerBacklog.h"
#include "conn/RTSPConnHandler.h"

namespace RTMP {

class Publisher;
class RTMPStats;
class RTSPConn;
class RTSPConnMgr;
class RTSPPlayer;

// The publisher's stream handler: the hub's reports become events of the connection.
class RTSPStreamHandler : public IStreamHandler {
public:
    void SetConn(RTSPConn* conn) { m_conn = conn; }
    void OnPublisherGone() override;
    void OnPipeClosed() override;

private:
    RTSPConn* m_conn = nullptr;
};

class RTSPConn : public NW::NWNodeList::Node, public NW::NWMagic, public NW::NWEventFactory, public NW::NWUserData {
    NW_FIXED_ALLOC(RTSPConn, "RTSPConn", 8)
public:
    static constexpr uint32_t kMagic = 'N' | 'O' << 8 | 'C' << 16 | uint32_t('R') << 24;
    static constexpr size_t kMaxIdLength = 32;
    // A "connect" URL longer than this is refused.
    static constexpr size_t kMaxUrlLength = 4096;
    enum : uint32_t {
        EV_NONE = 1,
        EV_SESSION_ENDED = 2,
        EV_CLOSE = 3,
        EV_CONNECT_DONE = 4,
        EV_REQUEST = 6,
        EV_PACKET = 7,
        EV_PUBLISHER_GONE = 8,
        EV_PIPE_CLOSED = 9,
        EV_ERROR_TEXT = 10,
        EV_SDP_TEXT = 11,
        EV_LOOP_DONE = 12,  // a command run on the RTSP thread is done with this connection
    };
    enum : uint32_t { NOTIFY_SDP = 0x100, NOTIFY_PACKET = 0x200 };
    // Run levels of the staged shutdown. A connection runs at LEVEL_RUNNING with the target LEVEL_OPEN;
    // a close sets the target to LEVEL_CLOSED and the run level steps down as the work of each ends.
    enum : uint32_t {
        LEVEL_CLOSED = 0,   // the task is left; its shutdown callback frees the connection
        LEVEL_DRAIN = 1,    // waits until no event is queued, then leaves the task
        LEVEL_RELEASE = 2,  // leaves the manager's lists, stops the publisher, reports the close
        LEVEL_RUNNING = 3,  // the RTSP side may be active: its session is ended, and waited for, on the way down
        LEVEL_OPEN = 9,     // the target while no close is requested
    };
    // Exit codes of an RTSP session's end (EV_SESSION_ENDED): the connection asked for it, or the RTSP
    // side ended it (a failure, the source's end or a time limit).
    enum : int { EXIT_REQUESTED = 0, EXIT_ENDED = 1 };

    RTSPConn();
    ~RTSPConn() override;

    uint32_t Init(NW::NWTaskMgr* taskMgr, RTSPConnMgr* manager, uint32_t publishId);
    void SetOwner(RTSPConnHandler* handler) { m_owner = handler; }
    RTSPConnHandler* GetOwner() const { return m_owner; }
    const char* GetId() const { return m_id; }
    void SetId(const char* id);
    void SetStats(RTMPStats* stats) { m_stats = stats; }
    RTMPStats* GetStats() const { return m_stats; }
    uint32_t GetNotifyFlags() const { return m_notify; }
    uint32_t GetCloseLine() const { return m_closeLine; }
    uint64_t GetPacketsIn() const { return m_packetsIn.load(); }
    // What the owner has queued of the packets handed to it and not yet run (NetConnCore::GetBacklog).
    OwnerBacklog& GetBacklog() const { return *m_backlog; }

    // Posts a request (EV_REQUEST); false when it could not be queued (the caller keeps it).
    bool PostRequest(RTSPRequest* request);
    void PostClose() { PostEvent(EV_CLOSE << 16, 0, 0, false, nullptr); }

    bool OnEvent(NW::NWEventRecord& record) override;

    // From the RTSP thread: the connect's outcome (EV_CONNECT_DONE; result 0 or why it failed), the
    // session's end (EV_SESSION_ENDED with an EXIT_ code), and texts for OnError (with place
    // "RTSP Kernel") and OnSDP.
    void PostConnectDone(bool success, uintptr_t caller, uint32_t result);
    void PostSessionEnded(int exitCode);
    void PostError(const std::string& text);
    void PostSDP(const std::string& text);
    // The RTSP side's player of this connection: only touched on the RTSP thread.
    void SetLoopPlayer(RTSPPlayer* player) { m_loopPlayer = player; }
    RTSPPlayer* GetLoopPlayer() const { return m_loopPlayer; }

private:
    // Runs the command on the RTSP thread, where it may use this connection: the shutdown waits for
    // its EV_LOOP_DONE. False when the RTSP thread has stopped (the command never runs).
    bool _RunOnLoop(std::function<void()> command);
    void _OnCommand(RTSPRequest* request);
    uint32_t _Connect(RTSPRequest* request);
    void _OnPacket(PPacket* packet);
    void _Close(uint32_t line, uint32_t reason);
    void _CheckShutdown();
    static void _ShutdownCallback(NW::NWTask* task, NW::NWTaskEvent* event);

    RTSPConnMgr* m_manager = nullptr;
    RTSPConnHandler* m_owner = nullptr;
    RTMPStats* m_stats = nullptr;
    Publisher* m_publisher = nullptr;
    RTSPStreamHandler m_streamHandler;
    uint32_t m_publishId = 0;
    uint32_t m_notify = 0;
    AMF::AMFVarPtr m_options;
    NW::NWPString m_streamName;
    // A session on the RTSP thread may still post to us: the shutdown waits for its end (EV_SESSION_ENDED).
    bool m_sessionActive = false;
    bool m_shutdownSent = false;
    uint32_t m_loopCommands = 0;  // posted to the RTSP thread and not yet done
    bool m_playing = false;
    uint32_t m_runLevel = LEVEL_RUNNING;
    uint32_t m_targetLevel = LEVEL_OPEN;
    uint32_t m_closeLine = 0;
    uint32_t m_closeReason = 0;
    std::atomic<uint64_t> m_packetsIn{0};
    char m_id[kMaxIdLength + 1] = {0};
    RTSPPlayer* m_loopPlayer = nullptr;
    std::string m_lastError;  // the RTSP side's last failure, one line, for the log
    OwnerBacklog* const m_backlog;
};

}  // namespace RTMP
