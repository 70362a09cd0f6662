#include "conn/NetConnMgr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "NW/NWBlockingPool.h"
#include "NW/NWFVar.h"
#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWSharedPtr.h"
#include "NW/NWSync.h"
#include "NW/NWTask.h"
#include "conn/FileLookups.h"
#include "flv/FLVIndex.h"
#include "flv/FLVUtils.h"
#include "media/PublisherMgr.h"
#include "platform/File.h"
#include "platform/Time.h"
#include "rtmp/Command.h"
#include "conn/NetConn.h"

namespace RTMP {

namespace {

const char* const kOptAcInterval = "OPT_NETCONNMGR_ACINTERVAL";
const char* const kOptDeadTimeout = "OPT_NETCONNMGR_DEADCONNTIMEOUT";
const char* const kOptActiveTimeout = "OPT_NETCONNMGR_ACTIVECONNTIMEOUT";
const char* const kOptAcceptTimeout = "OPT_NETCONNMGR_ACCEPTTIMEOUT";
const char* const kOptOptConns = "OPT_NETCONNMGR_OPTCONNS";
const char* const kOptMediaFolders = "OPT_NETCONNMGR_MEDIAFOLDERS";
const char* const kOptEofTimes = "OPT_NETCONNMGR_EOFTIMES";
const char* const kOptHandshakeTimeout = "OPT_NETCONNMGR_HANDSHAKETIMEOUT";
const char* const kOptMaxPlayerLag = "OPT_NETCONNMGR_MAXPLAYERLAG";
const char* const kOptIdlePublisherTimeout = "OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT";
const char* const kListened[] = {kOptAcInterval,    kOptDeadTimeout,  kOptActiveTimeout,    kOptAcceptTimeout,
                                 kOptMediaFolders, kOptEofTimes,     kOptHandshakeTimeout, kOptMaxPlayerLag,
                                 kOptIdlePublisherTimeout};

uint32_t ClampU32(int64_t v) { return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v); }

// The canonical form of an existing path, or empty.
std::string Canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

bool OptionVarToInt(const NW::NWFVar* value, int64_t* out) {
    // The type a value reports says how it is stored, not whether it is a whole number: a large
    // integer reports itself as a double.
    if (auto* i = dynamic_cast<const NW::NWFInt*>(value)) {
        *out = int32_t(i->m_value);
        return true;
    }
    if (auto* d = dynamic_cast<const NW::NWFDouble*>(value)) {
        const double x = d->m_value;
        if (std::isnan(x))
            *out = 0;
        else if (x >= 9.2e18)
            *out = INT64_MAX;
        else if (x <= -9.2e18)
            *out = INT64_MIN;
        else
            *out = int64_t(x);
        return true;
    }
    return false;
}

// The connection's counters go to its statistics record, which the application reads by client id.
class StatsAdapter : public INetConnStats {
public:
    explicit StatsAdapter(RTMPStats* stats) : m_stats(stats) {}
    void AddBytesRecv(uint64_t bytes) override { m_stats->AddReceived(0, bytes); }
    void AddBytesSent(uint64_t bytes) override { m_stats->AddSent(0, bytes); }
    void AddPacketsRecv(uint64_t count) override { m_stats->AddReceived(count, 0); }
    void AddPacketsSent(uint64_t count) override { m_stats->AddSent(count, 0); }
    void SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer, uint32_t acceptTime) override {
        m_stats->SetAddresses(local, peer);
        m_stats->SetAcceptTime(acceptTime);
    }
    void SetUrl(const char* url) override { m_stats->SetUrl(url); }
    void SetTableValue(const char* key, const char* value) override {
        if (key && std::strcmp(key, "udata") == 0)
            m_stats->SetUData(value);
    }
    void SetStreamName(uint32_t streamId, const char* name) override {
        if (name)
            m_stats->SetStreamName(streamId, name);
        else
            m_stats->RemoveStream(streamId);
    }
    void GetTotals(uint64_t out[4]) override {
        const RTMPStats::Counters c = m_stats->GetCounters();
        out[0] = c.bytesReceived;
        out[1] = c.bytesSent;
        out[2] = c.messagesReceived;
        out[3] = c.messagesSent;
    }

private:
    RTMPStats* m_stats;
};

struct NetConnMgr::Entry {
    explicit Entry(RTMPStats* s) : stats(s), adapter(s) {}
    RTMPStats* stats;
    StatsAdapter adapter;
    std::string id;  // empty once forgotten
    uint32_t created = 0;
    uint64_t serial = 0;  // tells a connection from a later one in the same slot
};

// The lookups not yet answered nor called off.
struct NetConnMgr::LengthJobs {
    std::mutex lock;
    std::unordered_set<std::shared_ptr<LengthJob>> jobs;
    bool done = false;  // the manager has stopped: no more lookups
    void Erase(const std::shared_ptr<LengthJob>& job) {
        std::lock_guard<std::mutex> guard(lock);
        jobs.erase(job);
    }
};

// One getStreamLength lookup: a waiter on the file's shared look-up (FileLookups), with the players
// and other length lookups of the file. It is the index cache's reader while it waits for a load or
// build, without holding a thread of the pool meanwhile.
struct NetConnMgr::LengthJob final : public FileLookups::Waiter,
                                     public std::enable_shared_from_this<LengthJob> {
    std::shared_ptr<LengthJobs> table;
    NetConn* conn = nullptr;  // holds itself until answered, or until it calls the lookup off
    uintptr_t token = 0;
    // Set once, by whoever ends the lookup: its answer, a stop (which answers it with no length) or its
    // connection's close (which answers nothing). Only that one touches the connection.
    std::atomic<bool> ended{false};
    // Held only to set or take the index, never while a file is read: a closing connection takes it
    // on its task.
    std::mutex lock;
    NW::NWSharedPtr<FLVUtils::FLVIndex> index;
    // On a pool thread or the look-ups' timer thread.
    void OnLookedUp(uint32_t r, const char* why, std::string path, NW::NWSharedPtr<FLVUtils::FLVIndex> held) override;
    // Under the index's reader lock, on the pool thread that loaded it: the answer is a step of its own.
    void OnIndexReady() override {
        std::shared_ptr<LengthJob> self = shared_from_this();
        NW::NWBlockingPool::Shared()->Submit([self] { _FinishLengthJob(self); }, true);
    }
    // Lets go of the index: the last reader of one still being built calls the build off.
    void DropIndex() {
        NW::NWSharedPtr<FLVUtils::FLVIndex> held;
        {
            std::lock_guard<std::mutex> guard(lock);
            held = std::move(index);
        }
        if (held)
            FLVUtils::FLVIndex::Release(&held, this);
    }
};

NetConnMgr::NetConnMgr()
    : m_options(nullptr), m_handler(nullptr), m_timer(nullptr), m_timerArmed(false), m_tickMs(kDefaultTickMs),
      m_connCount(0), m_acInterval(60), m_deadTimeout(60), m_activeTimeout(3600), m_acceptTimeout(20),
      m_handshakeTimeout(kDefaultHandshakeTimeout), m_idlePublisherTimeout(kDefaultIdlePublisherTimeout), m_nextSerial(0), m_trimMark(0), m_trimBase(0), m_lateTrim(false),
      m_runLevel(1), m_targetLevel(9), m_closeLine(0), m_closeReason(0), m_optConns(0), m_tickCount(0),
      m_eofTimes(5), m_totals{0, 0}, m_hasTask(false), m_started(false), m_stopped(false),
      m_lengthJobs(std::make_shared<LengthJobs>()) {}

NetConnMgr::~NetConnMgr() {
    _RemoveListeners();
    _CancelLengthJobs();
    if (m_timer)
        NW::NWTimer::Detach(&m_timer);
}

void NetConnMgr::_RemoveListeners() {
    if (m_options == nullptr)
        return;
    for (const char* name : kListened)
        m_options->RemoveListener(name, this);
    m_options = nullptr;
}

uint32_t NetConnMgr::Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr,
                          IEventHandler* handler) {
    if (options == nullptr || taskMgr == nullptr || timerMgr == nullptr)
        return NW::NW_R_INVALIDARGS;
    int64_t ac = 0, dead = 0, active = 0, accept = 0, optConns = 0, eof = 0;
    if (!options->GetInt(kOptAcInterval, &ac) || !options->GetInt(kOptDeadTimeout, &dead) ||
        !options->GetInt(kOptActiveTimeout, &active) || !options->GetInt(kOptAcceptTimeout, &accept) ||
        !options->GetInt(kOptOptConns, &optConns))
        return NW::NW_R_INVALIDARGS;
    NW::NWFVar* folders = options->GetValue(kOptMediaFolders);
    auto* array = dynamic_cast<NW::NWFArray*>(folders);
    if (array == nullptr) {
        delete folders;
        return NW::NW_R_INVALIDARGS;
    }
    std::vector<std::string> list;
    for (uint32_t i = 0; i < array->GetLength(); ++i) {
        auto* text = dynamic_cast<NW::NWFString*>(array->At(i));
        list.push_back(text ? text->c_str() : "");
    }
    delete folders;
    if (!options->GetInt(kOptEofTimes, &eof))
        return NW::NW_R_INVALIDARGS;
    // Stores made before this option existed do not have it: the default holds then.
    int64_t handshake = kDefaultHandshakeTimeout;
    if (!options->GetInt(kOptHandshakeTimeout, &handshake))
        handshake = kDefaultHandshakeTimeout;
    int64_t lag = kDefaultMaxPlayerLag, idlePublisher = kDefaultIdlePublisherTimeout;
    if (!options->GetInt(kOptMaxPlayerLag, &lag))
        lag = kDefaultMaxPlayerLag;
    if (!options->GetInt(kOptIdlePublisherTimeout, &idlePublisher))
        idlePublisher = kDefaultIdlePublisherTimeout;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
        m_acInterval = ClampU32(ac);
        m_deadTimeout = ClampU32(dead);
        m_activeTimeout = ClampU32(active);
        m_acceptTimeout = ClampU32(accept);
        m_optConns = ClampU32(optConns);
        m_eofTimes = ClampU32(eof);
        m_handshakeTimeout = ClampU32(handshake);
        m_maxPlayerLag = ClampU32(lag);
        m_idlePublisherTimeout = ClampU32(idlePublisher);
        m_mediaFolders = std::move(list);
        m_handler = handler;
    }
    m_options = options;
    for (const char* name : kListened)
        options->AddListener(name, this);

    uint32_t r = Attach(taskMgr);
    if (r != 0) {
        _RemoveListeners();
        return r;
    }
    NW::NWTask* task = GetTask();
    r = task->OnShutdown(&NetConnMgr::_ShutdownCB, this);
    if (r != 0) {
        Detach();
        _RemoveListeners();
        return r;
    }
    m_hasTask = true;
    task->SetName("NetConnMgr", this);
    m_timer = new (std::nothrow) NW::NWTimer;
    if (m_timer == nullptr)
        r = NW::NW_R_NOMEMORY;
    else if ((r = m_timer->Create(timerMgr, NW::NW_TIMER_INACTIVE, nullptr, nullptr, task,
                                  &NetConnMgr::_TickCallback, this)) != 0) {
        delete m_timer;
        m_timer = nullptr;
    }
    if (r != 0) {
        // The task ends on its own; its shutdown action, which still uses the manager, marks it stopped.
        _RemoveListeners();
        m_hasTask = false;
        Detach();
        std::unique_lock<std::mutex> guard(m_stopLock);
        m_stopCond.wait(guard, [this] { return m_stopped; });
        return r;
    }
    return 0;
}

void NetConnMgr::PostStart() { PostEvent(uint32_t(EV_MGR_START) << 16, 0, 0, false, nullptr); }

// ---- connections ----

NetConn* NetConnMgr::CreateConnection() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    if (m_targetLevel < m_runLevel)
        return nullptr;  // shutting down
    NetConn* conn = new (std::nothrow) NetConn;
    if (conn == nullptr)
        return nullptr;
    RTMPStats* stats = AddStats();
    Entry* entry = stats ? new (std::nothrow) Entry(stats) : nullptr;
    if (entry == nullptr) {
        RemoveStats(stats);
        delete conn;
        return nullptr;
    }
    const uint32_t now = NetConnCore::Now();
    char id[48];
    const int prefix = std::snprintf(id, sizeof(id), "%u", now);
    do {
        NW::NWRandomAlnum(id + prefix, 8);
        id[prefix + 8] = '\0';
    } while (m_ids.count(id) != 0);
    m_ids.emplace(id, conn);
    conn->SetClientId(id);
    stats->SetClientId(id);
    entry->id = id;
    entry->created = now;
    entry->serial = ++m_nextSerial;
    m_entries.emplace(conn, entry);
    m_handshakes.push_back(HandshakeWatch{int64_t(plat::MonotonicMs()), conn, entry->serial});
    conn->SetStats(&entry->adapter);
    ++m_connCount;
    m_trimMark = std::max(m_trimMark, m_connCount);
    // Counted from here on, so it is on a list from here on: a stop waits for it.
    m_pending.PushBack(conn);
    _ArmTimer();
    return conn;
}

void NetConnMgr::DiscardConnection(NetConn* conn) {
    if (conn == nullptr)
        return;
    RemoveConnection(conn);
}

NetConnMgr::Entry* NetConnMgr::_EntryOf(NetConnCore* conn) {
    auto it = m_entries.find(conn);
    return it == m_entries.end() ? nullptr : it->second;
}

NetConn* NetConnMgr::_Find(const char* id) {
    auto it = m_ids.find(id);
    return it == m_ids.end() ? nullptr : it->second;
}

void NetConnMgr::_ArmTimer() {
    if (m_timer == nullptr)
        return;
    const bool any = m_active.GetCount() + m_pending.GetCount() > 0;
    if (any && !m_timerArmed) {
        NW::NWInterval interval;
        NW::nw_interval_set(&interval, m_tickMs / 1000, (m_tickMs % 1000) * 1000000u);
        if (m_timer->Reset(NW::NW_TIMER_TICKER, nullptr, &interval, false) == 0) {
            m_timerArmed = true;
            m_lateTrim = false;
        }
    } else if (!any && m_timerArmed) {
        m_timerArmed = false;
        // No tick will come to give back what a burst left: now, and once more a moment later, when the
        // sockets of the last connections have gone too.
        bool trim = _MaybeTrim(TRIM_LAST_GONE);
        if (!trim && (m_trimWanted || m_trimAgainTicks > 0)) {
            PostEvent(uint32_t(EV_MGR_TRIM) << 16, 0, 0, false, nullptr);
            trim = true;
        }
        m_trimWanted = false;
        m_trimAgainTicks = 0;
        if (trim)
            _ArmLateTrim();
        else
            m_lateTrim = false;
        if (!m_lateTrim)
            m_timer->Reset(NW::NW_TIMER_INACTIVE, nullptr, nullptr, false);
    }
}

void NetConnMgr::RequestTrim() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    if (!m_hasTask || m_targetLevel == 0)
        return;  // stopping: its memory goes with it
    if (m_timerArmed) {
        m_trimWanted = true;
        m_trimAgainTicks = kTrimAgainMs / m_tickMs + 1;
        return;
    }
    PostEvent(uint32_t(EV_MGR_TRIM) << 16, 0, 0, false, nullptr);
    _ArmLateTrim();
}

void NetConnMgr::_ArmLateTrim() {
    NW::NWInterval later;
    NW::nw_interval_set(&later, kTrimAgainMs / 1000, (kTrimAgainMs % 1000) * 1000000u);
    m_lateTrim = m_timer != nullptr && m_timer->Reset(NW::NW_TIMER_ONCE, nullptr, &later, false) == 0;
}

bool NetConnMgr::_MaybeTrim(TrimAt at) {
    const bool gone = m_trimMark >= m_connCount + kTrimAfterClosed;
    const bool came = m_connCount >= m_trimBase + kTrimAfterClosed;
    // A steady churn never lowers the count by much, yet each connection that went left its buffers,
    // its streams' packets and its players' caches behind: counted as they go, released at the check
    // (not at every quiet tick, which a steady churn is full of), and whenever the last one has gone.
    const bool churned = at == TRIM_CHECK ? m_closedSinceTrim >= kTrimAfterClosed
                                          : at == TRIM_LAST_GONE && m_closedSinceTrim > 0;
    if ((!gone && !came && !churned) || !m_hasTask || m_runLevel < 3)
        return false;
    m_trimMark = m_trimBase = m_connCount;
    m_closedSinceTrim = 0;
    // The tables shrink to what they hold now.
    m_ids.rehash(0);
    m_entries.rehash(0);
    m_handshakes.shrink_to_fit();
    PostEvent(uint32_t(EV_MGR_TRIM) << 16, 0, 0, false, nullptr);
    return true;
}

void NetConnMgr::AddPending(NetConnCore* conn) {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    if (_EntryOf(conn) == nullptr)
        return;
    NW::NWNodeList::Remove(conn);
    m_pending.PushBack(static_cast<NetConn*>(conn));
    _ArmTimer();
}

void NetConnMgr::MoveToActive(NetConnCore* conn) {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    if (_EntryOf(conn) == nullptr)
        return;
    NW::NWNodeList::Remove(conn);
    m_active.PushBack(static_cast<NetConn*>(conn));
    _ArmTimer();
    if (m_handler)
        m_handler->OnEvent(1, m_active.GetCount(), 0);
}

void NetConnMgr::MoveToClosing(NetConnCore* conn) {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    Entry* entry = _EntryOf(conn);
    if (entry == nullptr)
        return;
    NW::NWNodeList::Remove(conn);
    m_closing.PushBack(static_cast<NetConn*>(conn));
    if (!entry->id.empty()) {
        m_ids.erase(entry->id);
        entry->id.clear();
    }
    _ArmTimer();
    if (m_handler)
        m_handler->OnEvent(1, m_active.GetCount(), 0);
}

void NetConnMgr::RemoveConnection(NetConnCore* conn) {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    Entry* entry = _EntryOf(conn);
    if (entry == nullptr)
        return;
    NW::NWNodeList::Remove(conn);
    if (!entry->id.empty())
        m_ids.erase(entry->id);
    m_entries.erase(conn);
    conn->SetStats(nullptr);
    RemoveStats(entry->stats);
    delete entry;
    delete static_cast<NetConn*>(conn);
    --m_connCount;
    ++m_closedSinceTrim;
    _ArmTimer();
    if (m_handler)
        m_handler->OnEvent(1, m_active.GetCount(), 0);
    // Only a stopping manager waits for its last connection to go (its shutdown check runs after every
    // event of its task); a running one would take a turn on another worker for nothing.
    if (m_hasTask && m_runLevel > m_targetLevel)
        PostEvent(uint32_t(EV_MGR_DELETED) << 16, 0, 0, false, nullptr);
}

uint32_t NetConnMgr::GetEofTimes() {
    return m_eofTimes.load(std::memory_order_relaxed);
}

void NetConnMgr::AddTotals(uint64_t bytesRecv, uint64_t bytesSent) {
    if (bytesRecv)
        m_totals[0].fetch_add(bytesRecv);
    if (bytesSent)
        m_totals[1].fetch_add(bytesSent);
}

// ---- lookups by client id ----

#define QVX_FIND_CLIENT(id)                                     \
    if ((id) == nullptr || (id)[0] == '\0')                     \
        return NW::NW_R_INVALIDARGS;                            \
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);     \
    NetConn* conn = _Find(id);                                  \
    if (conn == nullptr)                                        \
        return NW::NW_R_NOTFOUND

uint32_t NetConnMgr::AcceptClient(const char* id, bool accept) {
    QVX_FIND_CLIENT(id);
    conn->PostAccept(accept);
    return 0;
}

uint32_t NetConnMgr::SubmitClientRequest(const char* id, NetConnRequest* request) {
    if (request == nullptr)
        return NW::NW_R_INVALIDARGS;
    QVX_FIND_CLIENT(id);
    return conn->PostRequest(request) ? 0 : NW::NW_R_NOMEMORY;
}

uint32_t NetConnMgr::AttachClient(const char* id, uintptr_t value) {
    QVX_FIND_CLIENT(id);
    conn->SetUserData(value);
    return 0;
}

uint32_t NetConnMgr::CallClient(const char* id, MCommand* command, bool handleHere) {
    if (command == nullptr)
        return NW::NW_R_INVALIDARGS;
    if (id == nullptr || id[0] == '\0') {
        delete command;
        return NW::NW_R_INVALIDARGS;
    }
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    NetConn* conn = _Find(id);
    if (conn == nullptr) {
        delete command;
        return NW::NW_R_NOTFOUND;
    }
    conn->PostCommand(command, handleHere);
    return 0;
}

uint32_t NetConnMgr::CloseClient(const char* id, uint32_t userCode) {
    QVX_FIND_CLIENT(id);
    conn->PostClose(userCode, 0);
    return 0;
}

uint32_t NetConnMgr::GetClientValue(const char* id, uintptr_t* value) {
    if (value == nullptr)
        return NW::NW_R_INVALIDARGS;
    QVX_FIND_CLIENT(id);
    *value = conn->GetUserData();
    return 0;
}

uint32_t NetConnMgr::WithClientStats(const char* clientId, StatsProc callback, void* data) {
    if (callback == nullptr)
        return NW::NW_R_INVALIDARGS;
    QVX_FIND_CLIENT(clientId);
    Entry* entry = _EntryOf(conn);
    if (entry == nullptr)
        return NW::NW_R_NOTFOUND;
    callback(entry->stats, data);
    return 0;
}

uint32_t NetConnMgr::PostToClient(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                  uintptr_t a4) {
    QVX_FIND_CLIENT(clientId);
    const uintptr_t more[2] = {a3, a4};
    conn->PostEvent(code, a1, a2, more, sizeof(more), false, nullptr);
    return 0;
}

uint32_t NetConnMgr::PostToClientEx(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2,
                                    uintptr_t a3, uintptr_t a4) {
    return PostToClient(clientId, code, a1, a2, a3, a4);
}

#undef QVX_FIND_CLIENT

uint32_t NetConnMgr::GetStats(uint64_t* bytesRecv, uint64_t* bytesSent, uint64_t* activeCount) {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    if (bytesRecv)
        *bytesRecv = m_totals[0].load();
    if (bytesSent)
        *bytesSent = m_totals[1].load();
    if (activeCount)
        *activeCount = m_active.GetCount();
    return 0;
}

// ---- media files ----

std::vector<std::string> NetConnMgr::_MediaFolders() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_mediaFolders;
}

bool NetConnMgr::FindInMediaFolders(const char* relativePath, std::string* fullPath) {
    return _FindInFolders(_MediaFolders(), relativePath, fullPath);
}

bool NetConnMgr::_FindInFolders(const std::vector<std::string>& folders, const char* relativePath,
                                std::string* fullPath, uint32_t* why) {
    if (why)
        *why = NW::NW_R_NOTFOUND;
    if (relativePath == nullptr || relativePath[0] == '\0')
        return false;
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        std::string path = folder;
        if (path.back() != '/')
            path.push_back('/');
        path += relativePath;
        if (!plat::PathExists(path.c_str()))
            continue;
        // A FIFO, a socket or a device named like a media file is never opened: an open of a FIFO waits
        // for a writer that may never come.
        if (!plat::PathIsRegularFile(path.c_str())) {
            NW::NWLogWarning("NetConnMgr", __LINE__, "RTMP::NetConnMgr::_FindInFolders",
                             "%s is not a regular file: not played", path.c_str());
            if (why)
                *why = NW::NW_R_NOTFILE;
            return false;
        }
        // Links and the like must not lead out of the folder either.
        const std::string root = Canonical(folder);
        const std::string real = Canonical(path);
        if (root.empty() || real.size() <= root.size() + 1 || real.compare(0, root.size(), root) != 0 ||
            (root != "/" && real[root.size()] != '/'))
            continue;
        *fullPath = real;
        return true;
    }
    return false;
}

uint32_t NetConnMgr::FindMediaFile(const char* fileName, std::string* fullPath) {
    return fullPath && FindInMediaFolders(fileName, fullPath) ? 0 : uint32_t(NW::NW_R_NOTFOUND);
}

NetConnMgr::MediaFinder NetConnMgr::GetMediaFinder() {
    return [folders = _MediaFolders()](const char* fileName, std::string* fullPath) {
        uint32_t why = NW::NW_R_NOTFOUND;
        return fullPath && _FindInFolders(folders, fileName, fullPath, &why) ? 0 : why;
    };
}

bool NetConnMgr::FindStreamFile(const char* streamName, std::string* fullPath) {
    return _FindStream(_MediaFolders(), streamName, fullPath);
}

bool NetConnMgr::_FindStream(const std::vector<std::string>& folders, const char* streamName,
                             std::string* fullPath) {
    if (!NetConn::IsSafeStreamName(streamName))
        return false;
    std::string file;
    if (FLVUtils::StreamNameToFileName(&file, streamName, std::strlen(streamName)) != 0)
        return false;
    return _FindInFolders(folders, file.c_str(), fullPath);
}

uint32_t NetConnMgr::LookupStreamLength(NetConnCore* conn, const char* streamName, uintptr_t token) {
    if (conn == nullptr || streamName == nullptr)
        return NW::NW_R_INVALIDARGS;
    std::shared_ptr<LengthJob> job;
    std::string file;
    MediaFinder find;
    try {
        if (FLVUtils::StreamNameToFileName(&file, streamName, std::strlen(streamName)) != 0)
            return NW::NW_R_NOTFOUND;
        find = GetMediaFinder();
        job = std::make_shared<LengthJob>();
        job->table = m_lengthJobs;
        job->conn = static_cast<NetConn*>(conn);
        job->token = token;
        std::lock_guard<std::mutex> guard(m_lengthJobs->lock);
        if (m_lengthJobs->done)
            return NW::NW_R_SHUTTINGDOWN;
        m_lengthJobs->jobs.insert(job);
    } catch (...) {
        return NW::NW_R_NOMEMORY;
    }
    // The look-up of the file is shared with its players and the other lookups of its length: clients
    // asking at once for a popular file wait on one, and a folder that stops answering holds only its own.
    const uint32_t r = FileLookups::Shared().Start(static_cast<INetConnManager*>(this), find, file, job);
    if (r != 0)
        m_lengthJobs->Erase(job);
    return r;
}

namespace {

// The file's length in ms from an index that is done; kLengthUnplayable when it failed.
int64_t LengthOf(const FLVUtils::FLVIndex& index) {
    return index.IsReady() && index.GetResult() == 0 ? int64_t(index.GetInfo().maxTimestamp)
                                                      : INetConnManager::kLengthUnplayable;
}

}  // namespace

void NetConnMgr::LengthJob::OnLookedUp(uint32_t r, const char*, std::string,
                                       NW::NWSharedPtr<FLVUtils::FLVIndex> held) {
    const std::shared_ptr<LengthJob> self = shared_from_this();
    if (r != 0 || !held) {
        if (held)
            FLVUtils::FLVIndex::Release(&held, this);
        const int64_t answer = r == NW::NW_R_NOTFOUND ? -1
                               : r == NW::NW_R_NOTFILE ? kLengthNotAFile
                               : r == NW::NW_R_INVALIDFILE || r == NW::NW_R_FAILURE || r == 0 ? kLengthUnplayable
                               : r == NW::NW_R_TIMEDOUT ? kLengthTimedOut
                                                        : kLengthNotLookedUp;
        _AnswerLengthJob(self, answer);
        return;
    }
    // An index not ready yet is answered by the step its OnIndexReady queues.
    bool done = false;
    int64_t length = kLengthUnplayable;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!ended.load()) {
            // Ready before it was kept here: the step OnIndexReady queued found no index and left it to us.
            done = held->IsReady() || held->GetResult() != 0;
            length = LengthOf(*held);
            index = std::move(held);
        }
    }
    if (held) {
        FLVUtils::FLVIndex::Release(&held, this);  // called off meanwhile
        return;
    }
    if (done)
        _AnswerLengthJob(self, length);
}

void NetConnMgr::_FinishLengthJob(const std::shared_ptr<LengthJob>& job) {
    int64_t length;
    {
        std::lock_guard<std::mutex> guard(job->lock);
        if (!job->index)
            return;  // not kept yet (the start answers), or already let go
        length = LengthOf(*job->index);
    }
    _AnswerLengthJob(job, length);
}

void NetConnMgr::_AnswerLengthJob(const std::shared_ptr<LengthJob>& job, int64_t lengthMs) {
    job->DropIndex();
    if (job->ended.exchange(true))
        return;
    // The connection holds itself until this answer has come.
    job->conn->PostStreamLength(job->token, lengthMs);
    job->table->Erase(job);
}

void NetConnMgr::CancelStreamLengths(NetConnCore* conn, std::vector<uintptr_t>* cancelled) {
    std::vector<std::shared_ptr<LengthJob>> mine;
    {
        std::lock_guard<std::mutex> guard(m_lengthJobs->lock);
        for (auto it = m_lengthJobs->jobs.begin(); it != m_lengthJobs->jobs.end();) {
            if ((*it)->conn == conn) {
                mine.push_back(*it);
                it = m_lengthJobs->jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<LengthJob>& job : mine) {
        FileLookups::Shared().Cancel(job);
        // Ended first, as a stop does; a lookup already answered has its answer on the way.
        if (!job->ended.exchange(true))
            cancelled->push_back(job->token);
        job->DropIndex();
    }
}

void NetConnMgr::_CancelLengthJobs() {
    std::unordered_set<std::shared_ptr<LengthJob>> jobs;
    {
        std::lock_guard<std::mutex> guard(m_lengthJobs->lock);
        m_lengthJobs->done = true;
        jobs.swap(m_lengthJobs->jobs);
    }
    for (const std::shared_ptr<LengthJob>& job : jobs) {
        FileLookups::Shared().Cancel(job);
        // Ended first: a look-up answered later then keeps no index. The last reader of an index being
        // built calls the build off.
        const bool answer = !job->ended.exchange(true);
        job->DropIndex();
        if (answer)
            job->conn->PostStreamLength(job->token, -1);
    }
}

bool NetConnMgr::IsPublished(uint32_t publishId, const char* streamName) {
    if (streamName == nullptr)
        return false;
    PublisherMgr* manager = AcquirePublisherMgr(int32_t(publishId));
    if (manager == nullptr)
        return false;
    const bool published = manager->IsPublished(streamName);
    ReleasePublisherMgr(manager);
    return published;
}

// ---- options ----

void NetConnMgr::OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) {
    _ApplyOption(name.c_str(), value);
    delete value;
}

void NetConnMgr::_ApplyOption(const char* name, NW::NWFVar* value) {
    int64_t v = 0;
    if (name == nullptr || !OptionVarToInt(value, &v))
        return;  // the media folders and anything not numeric stay as they are
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    const uint32_t u = ClampU32(v);
    if (std::strcmp(name, kOptAcInterval) == 0)
        m_acInterval = u;
    else if (std::strcmp(name, kOptDeadTimeout) == 0)
        m_deadTimeout = u;
    else if (std::strcmp(name, kOptActiveTimeout) == 0)
        m_activeTimeout = u;
    else if (std::strcmp(name, kOptAcceptTimeout) == 0)
        m_acceptTimeout = u;
    else if (std::strcmp(name, kOptOptConns) == 0)
        m_optConns = u;
    else if (std::strcmp(name, kOptEofTimes) == 0)
        m_eofTimes = u;
    else if (std::strcmp(name, kOptHandshakeTimeout) == 0)
        m_handshakeTimeout = u;
    else if (std::strcmp(name, kOptMaxPlayerLag) == 0)
        m_maxPlayerLag = u;
    else if (std::strcmp(name, kOptIdlePublisherTimeout) == 0)
        m_idlePublisherTimeout = u;
}

// ---- events, ticks and shutdown ----

bool NetConnMgr::OnEvent(NW::NWEventRecord& record) {
    try {
        switch (record.Type()) {
        case EV_MGR_START: {
            std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
            if (m_runLevel < 3 && m_targetLevel > 0)
                m_runLevel = 3;
            m_started = true;
            break;
        }
        case EV_MGR_STOP: {
            std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
            m_targetLevel = 0;
            m_closeReason = 0;
            m_closeLine = __LINE__;
            break;
        }
        case EV_MGR_DELETED:
        case EV_MGR_OPTION:
            break;
        case EV_MGR_TRIM:
            NW::NWReleaseFreeMemory();
            m_trims.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            NW::NWEventRecord::Invoke(record);
            break;
        }
    } catch (...) {
        NW::NWLogError("NetConnMgr", __LINE__, "RTMP::NetConnMgr::_EventProc", "Unexcepted error occurred!");
        std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
        m_targetLevel = 0;
        m_closeReason = NW::NW_R_UNEXPECTED;
    }
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    _CheckShutdown();
    return true;
}

void NetConnMgr::_TickCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* self = static_cast<NetConnMgr*>(event->argument);
    event->Free();
    std::lock_guard<std::recursive_mutex> guard(self->m_mgrLock);
    const bool again = self->m_trimAgainTicks > 0 && --self->m_trimAgainTicks == 0;
    if ((self->m_lateTrim && !self->m_timerArmed) || self->m_trimWanted || again) {
        self->m_lateTrim = false;
        self->m_trimWanted = false;
        self->PostEvent(uint32_t(EV_MGR_TRIM) << 16, 0, 0, false, nullptr);
    }
    if (self->m_runLevel <= self->m_targetLevel)
        self->_CheckTimeouts();
    self->_CheckShutdown();
}

void NetConnMgr::_CheckHandshakes() {
    // Every tick, not every check: a client that stalls inside the handshake holds a connection for no
    // more than the time-out and a tick, however many of them there are.
    const int64_t now = int64_t(plat::MonotonicMs());
    while (!m_handshakes.empty()) {
        const HandshakeWatch& watch = m_handshakes.front();
        if (m_handshakeTimeout != 0 && now < watch.createdMs + int64_t(m_handshakeTimeout) * 1000)
            break;
        Entry* entry = _EntryOf(watch.conn);
        // Gone, closing, or through the connect command: nothing to do. Pending ones (the application has
        // not decided yet) are held to the same bound.
        if (m_handshakeTimeout != 0 && entry != nullptr && entry->serial == watch.serial && !entry->id.empty()) {
            auto* conn = static_cast<NetConn*>(watch.conn);
            if (conn->GetCommandPhase() != NetConn::PHASE_NORMAL)
                conn->PostClose(0, NW::NW_R_TIMEDOUT);
        }
        m_handshakes.pop_front();
    }
}

void NetConnMgr::_CheckTimeouts() {
    _CheckHandshakes();
    // A publisher whose encoder froze keeps its connection open, may even answer pings, and sends no
    // media: its players hear of the end once its publish ends, not at the dead-connection time-out
    // minutes later. Only the media of what it publishes counts, which the connection judges stream by
    // stream; it is asked once its oldest latest media may be past the bound (a tick late at most).
    const int64_t idleMs = int64_t(m_idlePublisherTimeout) * 1000;
    const int64_t nowMs = idleMs != 0 ? int64_t(plat::MonotonicMs()) : 0;
    for (NetConn* conn : m_active) {
        if (conn->GetTickingStreams() > 0)
            conn->PostTick();
        if (idleMs != 0 && conn->GetPublishingStreams() > 0 && nowMs - conn->GetPublishMediaFrom() >= idleMs)
            conn->PostPublishCheck(uint64_t(idleMs));
    }
    // A burst of arrivals gives back what its set-up left (freed buffers in the threads' caches and the
    // heap) once it has settled, rather than at the next check, seconds later.
    if (m_connCount == m_lastTickConns)
        _MaybeTrim(TRIM_QUIET_TICK);
    m_lastTickConns = m_connCount;
    if (++m_tickCount < kTicksPerCheck)
        return;
    m_tickCount = 0;
    _MaybeTrim(TRIM_CHECK);
    const uint32_t now = NetConnCore::Now();
    for (NetConn* conn : m_active) {
        if (uint64_t(now) >= uint64_t(conn->GetLastPingTime()) + m_acInterval)
            conn->PostPing();
        // Silence is judged by what the client sends: our own pings complete as sends.
        if (m_deadTimeout != 0 && uint64_t(now) >= uint64_t(conn->GetLastRecvTime()) + m_deadTimeout)
            conn->PostClose(0, NW::NW_R_TIMEDOUT);
        else if (m_activeTimeout != 0 && uint64_t(now) >= uint64_t(conn->GetAcceptTime()) + m_activeTimeout)
            conn->PostClose(0, NW::NW_R_TIMEDOUT);
    }
    for (NetConn* conn : m_pending) {
        // A connection not started yet counts from its creation.
        Entry* entry = _EntryOf(conn);
        const uint32_t since = std::max(conn->GetAcceptTime(), entry ? entry->created : 0u);
        if (uint64_t(now) >= uint64_t(since) + m_acceptTimeout)
            conn->PostClose(0, NW::NW_R_TIMEDOUT);
    }
}

uint32_t NetConnMgr::_CheckShutdown() {
    if (m_runLevel <= m_targetLevel || m_runLevel == 0)
        return 0;
    if (m_runLevel >= 3) {
        if (m_timer)
            m_timer->Reset(NW::NW_TIMER_INACTIVE, nullptr, nullptr, true);
        m_timerArmed = false;
        m_runLevel = 2;
    }
    if (m_connCount != 0)
        return 1;
    m_runLevel = 0;
    if (m_timer)
        NW::NWTimer::Detach(&m_timer);
    if (m_hasTask)
        Detach();  // the task's shutdown action wakes Stop
    return 1;
}

void NetConnMgr::_ShutdownCB(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* self = static_cast<NetConnMgr*>(event->argument);
    event->Free();
    std::lock_guard<std::mutex> guard(self->m_stopLock);
    self->m_stopped = true;
    self->m_stopCond.notify_all();
}

void NetConnMgr::Stop() {
    // Lookups waiting for an index are answered now, so their connections can close.
    _CancelLengthJobs();
    {
        std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
        if (!m_hasTask)
            return;
        for (NetConn* conn : m_active)
            conn->PostClose(1, 0);
        for (NetConn* conn : m_pending)
            conn->PostClose(1, 0);
    }
    PostEvent(uint32_t(EV_MGR_STOP) << 16, 0, 0, false, nullptr);
    std::unique_lock<std::mutex> guard(m_stopLock);
    m_stopCond.wait(guard, [this] { return m_stopped; });
}

void NetConnMgr::Destroy(NetConnMgr** manager) {
    if (manager == nullptr || *manager == nullptr)
        return;
    (*manager)->Stop();
    delete *manager;
    *manager = nullptr;
}

// ---- for tests ----

uint32_t NetConnMgr::GetConnectionCount() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_connCount;
}
uint32_t NetConnMgr::GetTrimCount() {
    return m_trims.load(std::memory_order_relaxed);
}
uint32_t NetConnMgr::GetPendingCount() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_pending.GetCount();
}
uint32_t NetConnMgr::GetActiveCount() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_active.GetCount();
}
uint32_t NetConnMgr::GetClosingCount() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_closing.GetCount();
}
bool NetConnMgr::IsTimerArmed() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_timerArmed;
}
uint32_t NetConnMgr::GetActiveCheckInterval() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_acInterval;
}
uint32_t NetConnMgr::GetDeadConnTimeout() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_deadTimeout;
}
uint32_t NetConnMgr::GetActiveConnTimeout() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_activeTimeout;
}
uint32_t NetConnMgr::GetAcceptTimeout() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_acceptTimeout;
}
uint32_t NetConnMgr::GetHandshakeTimeout() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_handshakeTimeout;
}
uint32_t NetConnMgr::GetIdlePublisherTimeout() {
    std::lock_guard<std::recursive_mutex> guard(m_mgrLock);
    return m_idlePublisherTimeout;
}

}  // namespace RTMP
