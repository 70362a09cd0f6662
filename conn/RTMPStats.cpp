/*
 * Keeps per-connection statistics behind a reader-writer lock. Writers on the connection's thread
 * take the lock exclusively, while readers on other threads take it shared and get copies. Text
 * setters cut and copy their input before locking, so the locked part is only a swap. RTMPStatsMgr
 * owns the records on an intrusive list guarded by its own mutex, separate from each record's
 * lock.
 */
#include "conn/RTMPStats.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "NW/NWResult.h"

namespace RTMP {

namespace {

// Shorthand guards for the two lock modes used below.
struct Exclusive : NW::NWRWLockGuard {
    explicit Exclusive(NW::NWRWLock& lock) : NW::NWRWLockGuard(lock, NW::NWRWLock::kExclusive) {}
};
struct Shared : NW::NWRWLockGuard {
    explicit Shared(NW::NWRWLock& lock) : NW::NWRWLockGuard(lock, NW::NWRWLock::kShared) {}
};

}  // namespace

// Null gives an empty text. Otherwise at most kMaxText bytes are kept, so a 2000-byte id keeps its
// first 1024, and strnlen reads no further than that limit.
std::string RTMPStats::Cut(const char* text) {
    if (!text)
        return std::string();
    return std::string(text, strnlen(text, kMaxText));
}

void RTMPStats::SetClientId(const char* id) {
    std::string s = Cut(id);
    Exclusive g(m_lock);
    m_clientId.swap(s);
}

void RTMPStats::SetUrl(const char* url) {
    std::string s = Cut(url);
    Exclusive g(m_lock);
    m_url.swap(s);
}

void RTMPStats::SetUData(const char* udata) {
    std::string s = Cut(udata);
    Exclusive g(m_lock);
    m_udata.swap(s);
    // An empty string still counts as set and shows as an empty "udata"; only null clears it.
    m_hasUData = udata != nullptr;
}

void RTMPStats::SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer) {
    Exclusive g(m_lock);
    // Assignment copies the address and its length, never the list links.
    m_local = local;
    m_peer = peer;
}

void RTMPStats::SetAcceptTime(uint32_t seconds) {
    Exclusive g(m_lock);
    m_acceptTime = seconds;
}

// A known id is renamed even when the map is full. A new id beyond kMaxStreams (256) entries is
// dropped without notice.
void RTMPStats::SetStreamName(uint32_t streamId, const char* name) {
    std::string s = Cut(name);
    Exclusive g(m_lock);
    auto it = m_streams.find(streamId);
    if (it != m_streams.end()) {
        it->second.swap(s);
        return;
    }
    if (m_streams.size() < kMaxStreams)
        m_streams.emplace(streamId, std::move(s));
}

void RTMPStats::RemoveStream(uint32_t streamId) {
    Exclusive g(m_lock);
    m_streams.erase(streamId);
}

void RTMPStats::AddReceived(uint64_t messages, uint64_t bytes) {
    Exclusive g(m_lock);
    m_counters.messagesReceived += messages;
    m_counters.bytesReceived += bytes;
}

void RTMPStats::AddSent(uint64_t messages, uint64_t bytes) {
    Exclusive g(m_lock);
    m_counters.messagesSent += messages;
    m_counters.bytesSent += bytes;
}

RTMPStats::Counters RTMPStats::GetCounters() {
    Shared g(m_lock);
    return m_counters;
}

std::string RTMPStats::GetClientId() {
    Shared g(m_lock);
    return m_clientId;
}

std::string RTMPStats::GetUrl() {
    Shared g(m_lock);
    return m_url;
}

NW::NWSockAddr RTMPStats::GetLocalAddress() {
    Shared g(m_lock);
    return NW::NWSockAddr(m_local);
}

NW::NWSockAddr RTMPStats::GetPeerAddress() {
    Shared g(m_lock);
    return NW::NWSockAddr(m_peer);
}

uint32_t RTMPStats::GetAcceptTime() {
    Shared g(m_lock);
    return m_acceptTime;
}

size_t RTMPStats::GetStreamCount() {
    Shared g(m_lock);
    return m_streams.size();
}

// Both objects are built before the shared lock is taken. Under it the udata and one decimal key
// per stream are copied, e.g. stream 1 named "live" gives streamInfo {"1": "live"}.
AMFVarPtr RTMPStats::GetProperties() {
    auto* props = new AMF0Object;
    AMFVarPtr result(props);
    auto* streams = new AMF0Object;
    AMFVarPtr streamsPtr(streams);
    Shared g(m_lock);
    if (m_hasUData)
        props->SetString("udata", m_udata.c_str());
    for (const auto& [id, name] : m_streams) {
        char key[16];
        // 16 bytes hold any 32-bit id in decimal, which is at most 10 digits.
        std::snprintf(key, sizeof key, "%lu", static_cast<unsigned long>(id));
        streams->SetString(key, name.c_str());
    }
    props->SetMember("streamInfo", streamsPtr);
    return result;
}

// Deletes every record still on the list, so pointers handed out by AddStats are invalid
// afterwards.
RTMPStatsMgr::~RTMPStatsMgr() {
    std::lock_guard<std::mutex> g(m_lock);
    while (RTMPStats* s = m_list.PopFront())
        delete s;
}

uint32_t RTMPStatsMgr::WithClientStats(const char*, StatsProc, void*) { return NW::NW_R_NOTIMPLEMENTED; }

uint32_t RTMPStatsMgr::PostToClient(const char*, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
    return NW::NW_R_NOTIMPLEMENTED;
}

uint32_t RTMPStatsMgr::PostToClientEx(const char*, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
    return NW::NW_R_NOTIMPLEMENTED;
}

// Allocation happens before the list lock is taken. The list owns the record until RemoveStats.
RTMPStats* RTMPStatsMgr::AddStats() {
    auto* s = new (std::nothrow) RTMPStats;
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    m_list.PushBack(s);
    return s;
}

// The record is deleted after the list lock is released, so the deletion does not hold up other
// insertions or removals.
void RTMPStatsMgr::RemoveStats(RTMPStats*& stats) {
    if (!stats)
        return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_list.Remove(stats);
    }
    delete stats;
    stats = nullptr;
}

uint32_t RTMPStatsMgr::GetCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_list.GetCount();
}

}  // namespace RTMP
