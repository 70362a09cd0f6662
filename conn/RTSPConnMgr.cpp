/*
 * Keeps the registry of RTSP ingest connections behind one mutex: a table from generated id to
 * connection for the application's lookups, the live list for closing them all, and a count that
 * is reported to the observer outside the lock. CreateConn waits on the condition variable until
 * the RTSP thread reports ready or failed. RemoveConn, run from a connection's task, unregisters
 * and deletes the connection. Stop closes the live connections, waits for the count to drop, stops
 * the RTSP thread and waits again, then waits for the task's shutdown callback before the manager
 * may be freed. Option changes update the three stored values under the same lock.
 */
#include "conn/RTSPConnMgr.h"

#include <chrono>
#include <random>

#include "NW/NWFVar.h"
#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "platform/Time.h"

namespace RTMP {

const char* const RTSPConnMgr::kOptionKeys[3] = {"OPT_RTSPCONNMGR_ACINTERVAL", "OPT_RTSPCONNMGR_DEADCONNTIMEOUT",
                                                 "OPT_RTSPCONNMGR_ACTIVECONNTIMEOUT"};

RTSPConnMgr::RTSPConnMgr() = default;

RTSPConnMgr::~RTSPConnMgr() {
    // Stop returns at once when it already ran; the listener is removed only when Init got far
    // enough to store the option source.
    Stop();
    if (m_optionStore)
        m_optionStore->RemoveListener(this);
}

uint32_t RTSPConnMgr::Init(NW::NWOptions* options, NW::NWTaskMgr* taskMgr, NW::NWTimerMgr* timerMgr,
                           RTSPConnCountObserver* observer) {
    if (!options || !taskMgr)
        return NW::NW_R_INVALIDARGS;
    // All three are read into locals first, so a missing option returns before any stored value
    // changes.
    int64_t values[3];
    // Integers are read by conversion, whatever width the variant was stored with.
    for (int i = 0; i < 3; ++i)
        if (!options->GetInt(kOptionKeys[i], &values[i]))
            return NW::NW_R_INVALIDARGS;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int i = 0; i < 3; ++i)
            m_options[i] = values[i];
        m_observer = observer;
        m_taskMgr = taskMgr;
        m_timerMgr = timerMgr;
    }
    // From here OnOptionChanged keeps the values current; the store is remembered even if Attach
    // fails below, so the destructor still unregisters.
    for (const char* key : kOptionKeys)
        options->AddListener(key, this);
    m_optionStore = options;
    uint32_t r = Attach(taskMgr);
    if (r != 0)
        return r;
    NW::NWTask* task = GetTask();
    // The callback sets m_taskGone, which the last wait of Stop depends on; if it cannot be
    // registered the task is left again.
    r = task->OnShutdown(&RTSPConnMgr::_ShutdownCB, this);
    if (r != 0) {
        Detach();
        return r;
    }
    task->SetName("RTSPConnMgr", this);
    std::lock_guard<std::mutex> lock(m_lock);
    // Set only after the callback is in place, so Stop waits for m_taskGone only when something
    // will set it.
    m_attached = true;
    return 0;
}

void RTSPConnMgr::_ShutdownCB(NW::NWTask*, NW::NWTaskEvent* event) {
    // The event is freed before the lock is taken; after notify_all a waiting Stop may return and
    // the manager be freed, so nothing touches self afterwards.
    auto* self = static_cast<RTSPConnMgr*>(event->argument);
    event->Free();
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_taskGone = true;
    self->m_changed.notify_all();
}

uint32_t RTSPConnMgr::Start() {
    return m_scheduler.Start([this](UsageEnvironment* env) { _OnReady(env); });
}

// The scheduler reports the environment, or null when its thread could not start; either flag ends
// the wait in CreateConn.
void RTSPConnMgr::_OnReady(UsageEnvironment* env) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ready = env != nullptr;
    m_readyFailed = env == nullptr;
    m_changed.notify_all();
}

bool RTSPConnMgr::OnEvent(NW::NWEventRecord& record) {
    try {
        switch (record.Type()) {
        case EV_START: {
            uint32_t r = Start();
            // Already running counts as started; any other failure is reported as not ready, so
            // CreateConn returns NW_R_FAILURE instead of waiting out its timeout.
            if (r != 0 && r != NW::NW_R_ALREADYRUNNING)
                _OnReady(nullptr);
            break;
        }
        case EV_STOP: {
            std::lock_guard<std::mutex> lock(m_lock);
            for (RTSPConn* c : m_live)
                c->PostClose();
            break;
        }
        default:
            return NW::NWEventFactory::OnEvent(record);
        }
    } catch (...) {
        // Any exception is logged and the event still counts as handled.
        NW::NWLogError("RTSPConnMgr", __LINE__, "RTMP::RTSPConnMgr::_EventProc", "Unexcepted error occurred!");
    }
    return true;
}

void RTSPConnMgr::OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) {
    // The value is owned here and deleted on every path; a value that is not a number leaves the
    // stored options as they were.
    int64_t v = 0;
    // Read as Init reads them: doubles too, at their full width.
    const bool isNumber = NW::NWOptions::VarToInt(value, &v);
    delete value;
    if (!isNumber)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    // A name that matches none of the three keys changes nothing.
    for (int i = 0; i < 3; ++i)
        if (std::string(name.c_str()) == kOptionKeys[i])
            m_options[i] = v;
}

std::string RTSPConnMgr::_NewId() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 rng(std::random_device{}());
    // sizeof counts the terminating NUL: 62 characters plus NUL make 63, so the index runs 0 to 61
    // and never picks the NUL.
    std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
    // Example: WallMs 12345678 gives the prefix "12345", and the id is "12345" followed by 8
    // picked characters; an id already in the table is drawn again.
    std::string prefix = std::to_string(plat::WallMs() / 1000);
    for (;;) {
        std::string id = prefix;
        for (int i = 0; i < 8; ++i)
            id += kChars[pick(rng)];
        if (!m_table.count(id))
            return id;
    }
}

RTSPConn* RTSPConnMgr::CreateConn(uint32_t* result) {
    uint32_t dummy;
    uint32_t& r = result ? *result : dummy;
    std::unique_lock<std::mutex> lock(m_lock);
    // Bounded: a caller on the JavaScript thread must never hang on a thread that did not come up.
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(m_readyTimeoutMs),
                            [this] { return m_ready || m_readyFailed || m_stopped; })) {
        r = NW::NW_R_TIMEDOUT;
        return nullptr;
    }
    // Stop wins over readiness: after Stop the result is NW_R_SHUTTINGDOWN even when the thread
    // had come up; a failed start gives NW_R_FAILURE.
    if (m_stopped || !m_ready) {
        r = m_stopped ? NW::NW_R_SHUTTINGDOWN : NW::NW_R_FAILURE;
        return nullptr;
    }
    auto* conn = new (std::nothrow) RTSPConn;
    if (!conn) {
        r = NW::NW_R_NOMEMORY;
        return nullptr;
    }
    std::string id = _NewId();
    conn->SetId(id.c_str());
    // The manager lock is released around AddStats and taken again before the connection enters
    // the table and the live list.
    lock.unlock();
    RTMPStats* stats = AddStats();
    lock.lock();
    if (stats)
        stats->SetClientId(id.c_str());
    conn->SetStats(stats);
    m_table[id] = conn;
    m_live.PushBack(conn);
    // The count is taken under the lock and the observer called after it is released, so the
    // observer may call GetConnCount without deadlocking on m_lock.
    uint32_t count = ++m_count;
    RTSPConnCountObserver* observer = m_observer;
    lock.unlock();
    if (observer)
        observer->OnConnCount(count);
    r = 0;
    return conn;
}

uint32_t RTSPConnMgr::SendToConn(const char* id, RTSPRequest* request) {
    if (!id || !*id || !request)
        return NW::NW_R_INVALIDARGS;
    // Lookup and post share the lock, and RemoveConn erases the entry under the same lock before
    // deleting, so a found connection is still alive while it is posted to. When PostRequest fails
    // the caller keeps the request.
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_table.find(id);
    if (it == m_table.end())
        return NW::NW_R_NOTFOUND;
    return it->second->PostRequest(request) ? 0 : NW::NW_R_NOMEMORY;
}

uint32_t RTSPConnMgr::CloseConn(const char* id) { return PostToConn(id, RTSPConn::EV_CLOSE << 16, 0, 0); }

uint32_t RTSPConnMgr::PostToConn(const char* id, uint32_t code, uintptr_t p1, uintptr_t p2) {
    // A null or empty id reads as not found here, where SendToConn returns NW_R_INVALIDARGS.
    if (!id || !*id)
        return NW::NW_R_NOTFOUND;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_table.find(id);
    if (it == m_table.end())
        return NW::NW_R_NOTFOUND;
    it->second->PostEvent(code, p1, p2, false, nullptr);
    return 0;
}

void RTSPConnMgr::SetString(const char* userAgent) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_userAgent = userAgent ? userAgent : "";
}

std::string RTSPConnMgr::GetUserAgent() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_userAgent;
}

int64_t RTSPConnMgr::GetOption(int which) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An index outside 0 to 2 reads as 0.
    return which >= 0 && which < 3 ? m_options[which] : 0;
}

uint32_t RTSPConnMgr::GetConnCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

void RTSPConnMgr::MoveToClosing(RTSPConn* conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The entry goes only while it still names this connection; afterwards requests by its id get
    // NW_R_NOTFOUND while it finishes closing.
    auto it = m_table.find(conn->GetId());
    if (it != m_table.end() && it->second == conn)
        m_table.erase(it);
    m_closing.PushBack(conn);
}

void RTSPConnMgr::RemoveConn(RTSPConn* conn) {
    // The stats are detached before the delete and removed outside the lock.
    RTMPStats* stats = conn->GetStats();
    conn->SetStats(nullptr);
    uint32_t count;
    RTSPConnCountObserver* observer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_table.find(conn->GetId());
        if (it != m_table.end() && it->second == conn)
            m_table.erase(it);
        NW::NWNodeList::Remove(conn);
        count = --m_count;
        ++m_removing;  // Stop waits for it to finish with the manager
        observer = m_observer;
    }
    RemoveStats(stats);
    // The connection is deleted outside the lock; the count and observer were captured under it.
    delete conn;
    if (observer)
        observer->OnConnCount(count);
    // The last touch of the manager: a Stop waiting for this one may free it right after.
    std::lock_guard<std::mutex> lock(m_lock);
    --m_removing;
    m_changed.notify_all();
}

void RTSPConnMgr::Stop() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // A second call returns here without waiting.
        if (m_stopped)
            return;
        m_stopped = true;
        // Wakes any CreateConn still waiting for the thread, which then fails with
        // NW_R_SHUTTINGDOWN.
        m_changed.notify_all();
        for (RTSPConn* c : m_live)
            c->PostClose();
        // Connections shut down through the RTSP thread (their sessions end there), which still runs.
        m_changed.wait_for(lock, std::chrono::milliseconds(kStopTimeoutMs), [this] { return m_count == 0 && m_removing == 0; });
    }
    m_scheduler.Stop();
    {
        // Those that waited for a session end have it now.
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(kStopTimeoutMs), [this] { return m_count == 0 && m_removing == 0; });
        // Connections left after both bounded waits are only logged; the stop goes on without
        // them.
        if (m_count != 0 || m_removing != 0)
            NW::NWLogError("RTSPConnMgr", __LINE__, "RTMP::RTSPConnMgr::Stop", "%u connections still open", m_count);
    }
    Detach();
    // An event of ours may still be running on the task: the manager may be freed only once it is done.
    std::unique_lock<std::mutex> lock(m_lock);
    // Without m_attached the shutdown callback was never registered and m_taskGone would never be
    // set.
    if (m_attached)
        m_changed.wait_for(lock, std::chrono::milliseconds(kStopTimeoutMs), [this] { return m_taskGone; });
}

}  // namespace RTMP
