#pragma once
// Owns the incoming connections of one RTMP server: gives each a unique client id, keeps it on the
// pending, active or closing list from creation until it has shut down, finds connections by client id
// for the application, pings and times them out on a half-second ticker, adds up their traffic,
// resolves stream names to media files inside the media folders and deletes connections once they are
// done. Its own events and ticks run on one task; every table is guarded by one lock.
//
// Who runs what: ticks run on the manager's task; the list moves, the totals and the lookups by client
// id come from the connections' tasks and the application's thread. Tasks may run on the socket poller,
// so none of this touches the file system. The media look-ups (FindInMediaFolders, FindStreamFile,
// FindMediaFile, GetMediaFinder's function) stat the folders and may wait as long as the file system
// does (on a hung mount: for ever): they run on the blocking pool, for a stream's play (NetStream) and
// for getStreamLength (LookupStreamLength's steps), and in tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "NW/NWEvent.h"
#include "NW/NWNodeList.h"
#include "NW/NWOptions.h"
#include "NW/NWTimer.h"
#include "conn/NetConnCore.h"
#include "conn/RTMPStats.h"

namespace NW {
class NWTaskMgr;
class NWTimerMgr;
class NWFVar;
}  // namespace NW

namespace RTMP {

class NetConn;
class MCommand;

// The server's side of its manager: told the number of active connections (kind 1).
class IEventHandler {
public:
    virtual ~IEventHandler() = default;
    virtual void OnEvent(uint32_t kind, uint64_t value, uintptr_t extra) = 0;
};

// An integer option value, whichever numeric type carries it; false for anything else.
bool OptionVarToInt(const NW::NWFVar* value, int64_t* out);

class NetConnMgr : public NW::NWEventFactory,
                   public RTMPStatsMgr,
                   public NW::NWOptionListener,
                   public INetConnManager {
public:
    enum : uint32_t { EV_MGR_START = 1, EV_MGR_STOP = 2, EV_MGR_DELETED = 3, EV_MGR_OPTION = 4, EV_MGR_TRIM = 5 };
    // Connections that must have come or gone since the memory was last given back before it is again:
    // arrivals leave their handshakes' buffers behind, departures everything.
    static constexpr uint32_t kTrimAfterClosed = 256;
    // A release asked for is run again this long after, for what was still on its way to be freed.
    static constexpr uint32_t kTrimAgainMs = 2000;
    // Ticks between two checks of pings and time-outs (ten seconds at the default tick).
    static constexpr uint32_t kTicksPerCheck = 20;
    static constexpr uint32_t kDefaultTickMs = 500;
    // Seconds a new connection has to finish the handshake and the connect command, when the options
    // do not say.
    static constexpr uint32_t kDefaultHandshakeTimeout = 10;
    // Seconds a live player may stay behind its stream before it is closed as one that does not keep
    // up (0: never), when the options do not say.
    static constexpr uint32_t kDefaultMaxPlayerLag = 10;
    // Seconds a publishing connection may send nothing before it is closed (0: never), likewise.
    static constexpr uint32_t kDefaultIdlePublisherTimeout = 30;

    NetConnMgr();
    ~NetConnMgr() override;

    uint32_t Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr, IEventHandler* handler);
    // Lets the ticker run (the server's start).
    void PostStart();

    // A new connection with a unique client id and a statistics record, already on the pending list (so
    // a stop that comes before its start still waits for it), or null.
    NetConn* CreateConnection();
    // A created connection whose start failed: off every list and table, deleted.
    void DiscardConnection(NetConn* conn);

    // Lookups by client id: 63 bad id, 23 no such connection, 0 done.
    uint32_t AcceptClient(const char* id, bool accept);
    uint32_t SubmitClientRequest(const char* id, NetConnRequest* request);
    uint32_t AttachClient(const char* id, uintptr_t value);
    // Takes the command in every case.
    uint32_t CallClient(const char* id, MCommand* command, bool handleHere);
    uint32_t CloseClient(const char* id, uint32_t userCode);
    uint32_t GetClientValue(const char* id, uintptr_t* value);
    uint32_t WithClientStats(const char* clientId, StatsProc callback, void* data) override;
    uint32_t PostToClient(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                          uintptr_t a4) override;
    uint32_t PostToClientEx(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                            uintptr_t a4) override;

    uint32_t GetStats(uint64_t* bytesRecv, uint64_t* bytesSent, uint64_t* activeCount);
    // The first folder holding the relative path, whose canonical path stays inside that folder.
    // Blocking (stat, realpath): on the blocking pool.
    bool FindInMediaFolders(const char* relativePath, std::string* fullPath);
    // Maps a stream name to a media file in the folders; false for unsafe names and missing files.
    // Blocking: on the blocking pool.
    bool FindStreamFile(const char* streamName, std::string* fullPath);
    // A file name (already mapped from a stream name) in the first folder that has it inside: 0, or 23.
    // Blocking: on the blocking pool.
    uint32_t FindMediaFile(const char* fileName, std::string* fullPath) override;
    // FindMediaFile in a copy of the folders as they are now: any thread may keep and run it.
    MediaFinder GetMediaFinder() override;

    // INetConnManager
    void AddPending(NetConnCore* conn) override;
    void MoveToActive(NetConnCore* conn) override;
    void MoveToClosing(NetConnCore* conn) override;
    void RemoveConnection(NetConnCore* conn) override;
    uint32_t GetEofTimes() override;
    void AddTotals(uint64_t bytesRecv, uint64_t bytesSent) override;
    // On the connection's task: queues the lookup's steps on the blocking pool (they find the file and
    // acquire its index there) and returns; CancelStreamLengths likewise touches no file.
    uint32_t LookupStreamLength(NetConnCore* conn, const char* streamName, uintptr_t token) override;
    void CancelStreamLengths(NetConnCore* conn, std::vector<uintptr_t>* cancelled) override;
    bool IsPublished(uint32_t publishId, const char* streamName) override;
    uint32_t GetMaxPlayerLag() override { return m_maxPlayerLag.load(std::memory_order_relaxed); }

    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;

    // Closes every connection, waits until all are deleted and the manager's task has ended.
    void Stop();
    // Gives back, on the manager's task, what a burst outside the connection count left behind (large
    // commands, say): at the next tick, or at once when no tick runs, and once more a moment later for
    // what was still on its way to be freed. Any thread.
    void RequestTrim();
    // Stops (when started) and deletes the manager; nulls the pointer.
    static void Destroy(NetConnMgr** manager);

    // Tests: a shorter tick than half a second.
    void SetTickInterval(uint32_t ms) { m_tickMs = ms; }
    uint32_t GetConnectionCount();
    // Releases of free memory run so far.
    uint32_t GetTrimCount();
    uint32_t GetPendingCount();
    uint32_t GetActiveCount();
    uint32_t GetClosingCount();
    bool IsTimerArmed();
    uint32_t GetActiveCheckInterval();
    uint32_t GetDeadConnTimeout();
    uint32_t GetActiveConnTimeout();
    uint32_t GetAcceptTimeout();
    uint32_t GetHandshakeTimeout();
    uint32_t GetIdlePublisherTimeout();

protected:
    bool OnEvent(NW::NWEventRecord& record) override;

private:
    struct Entry;
    struct LengthJob;
    struct LengthJobs;

    NetConn* _Find(const char* id);
    Entry* _EntryOf(NetConnCore* conn);
    void _ArmTimer();
    void _CheckTimeouts();
    void _CheckHandshakes();
    // Under the lock: when many connections have come or gone since the last time, the memory a burst
    // left behind is given back, on the manager's task and outside the lock. Where it is asked from:
    // a tick with as many connections as the last (arrivals have settled), the periodic check, or the
    // last connection leaving.
    enum TrimAt { TRIM_QUIET_TICK, TRIM_CHECK, TRIM_LAST_GONE };
    bool _MaybeTrim(TrimAt at);
    void _ArmLateTrim();
    uint32_t _CheckShutdown();
    void _ApplyOption(const char* name, NW::NWFVar* value);
    void _RemoveListeners();
    // FindInMediaFolders and FindStreamFile in a copy of the folders (a lookup's, on the blocking pool).
    // When false, why (if given) says 44 (not a file) for a FIFO or device found under the name, else 23.
    static bool _FindInFolders(const std::vector<std::string>& folders, const char* relativePath,
                               std::string* fullPath, uint32_t* why = nullptr);
    static bool _FindStream(const std::vector<std::string>& folders, const char* streamName,
                            std::string* fullPath);
    std::vector<std::string> _MediaFolders();
    // A lookup's last steps, after the file's shared look-up has answered it (LengthJob::OnLookedUp):
    // once told the index is ready, answer. A lookup is answered at most once, and never after it has
    // been called off; the steps never touch the manager, which may be gone by then.
    static void _FinishLengthJob(const std::shared_ptr<LengthJob>& job);
    static void _AnswerLengthJob(const std::shared_ptr<LengthJob>& job, int64_t lengthMs);
    // Stops taking lookups and answers the outstanding ones with no length at once, calling off the
    // index builds nobody else waits for.
    void _CancelLengthJobs();
    static void _TickCallback(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _ShutdownCB(NW::NWTask* task, NW::NWTaskEvent* event);

    std::recursive_mutex m_mgrLock;
    NW::NWOptions* m_options;
    IEventHandler* m_handler;
    NW::TNodeList<NetConn> m_active;
    NW::TNodeList<NetConn> m_closing;
    NW::TNodeList<NetConn> m_pending;
    NW::NWTimer* m_timer;
    bool m_timerArmed;
    uint32_t m_tickMs;
    uint32_t m_connCount;
    uint32_t m_acInterval;
    uint32_t m_deadTimeout;
    uint32_t m_activeTimeout;
    uint32_t m_acceptTimeout;
    uint32_t m_handshakeTimeout;
    uint32_t m_idlePublisherTimeout;
    // Read by connections as their plays start: no manager lock for it.
    std::atomic<uint32_t> m_maxPlayerLag{kDefaultMaxPlayerLag};
    // Connections in order of creation (so of their handshake deadlines), until the check passes them.
    struct HandshakeWatch {
        int64_t createdMs;
        NetConnCore* conn;
        uint64_t serial;
    };
    std::deque<HandshakeWatch> m_handshakes;
    uint64_t m_nextSerial;
    uint32_t m_trimMark;  // most connections since memory was last given back
    uint32_t m_trimBase;  // connections when it was
    uint32_t m_closedSinceTrim = 0;  // connections removed since then, however many stayed open
    uint32_t m_lastTickConns = 0;  // connections at the previous tick
    std::atomic<uint32_t> m_trims{0};  // memory releases run
    bool m_lateTrim;      // the timer is set once more, to give back what the last connections left
    bool m_trimWanted = false;    // RequestTrim: at the next tick
    uint32_t m_trimAgainTicks = 0;  // and once more when this many ticks have passed
    std::vector<std::string> m_mediaFolders;
    uint32_t m_runLevel;
    uint32_t m_targetLevel;
    uint32_t m_closeLine;
    uint32_t m_closeReason;
    uint32_t m_optConns;
    std::unordered_map<std::string, NetConn*> m_ids;
    std::unordered_map<NetConnCore*, Entry*> m_entries;
    uint32_t m_tickCount;
    // Read by every connection at its end of file: no manager lock for it.
    std::atomic<uint32_t> m_eofTimes;
    std::atomic<uint64_t> m_totals[2];
    bool m_hasTask;
    bool m_started;

    std::mutex m_stopLock;
    std::condition_variable m_stopCond;
    bool m_stopped;

    // Stream lengths are worked out on the blocking pool: an index may have to be built. The lookups
    // not yet answered, so that a stop or their connection's close calls them off instead of waiting
    // for a build; shared with the lookups' steps, which may outlive the manager.
    std::shared_ptr<LengthJobs> m_lengthJobs;
};

}  // namespace RTMP
