#pragma once
// The statistics record of one incoming connection, readable by other threads while the connection
// runs, and the locked list of those records that connection managers derive from.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWSockAddr.h"
#include "NW/NWSync.h"
#include "rtmpmsg/AMF.h"

namespace RTMP {

using AMF::AMFVarPtr;
using AMF::AMF0Object;

class RTMPStats : public NW::NWNodeList::Node, public NW::NWUserData {
    NW_FIXED_ALLOC(RTMPStats, "RTMPStats", 64)

public:
    // Texts from the peer are cut to this, and a connection shows at most this many stream names.
    static constexpr size_t kMaxText = 1024;
    static constexpr size_t kMaxStreams = 256;

    struct Counters {
        uint64_t messagesReceived = 0;
        uint64_t messagesSent = 0;
        uint64_t bytesReceived = 0;
        uint64_t bytesSent = 0;
    };

    RTMPStats() = default;
    ~RTMPStats() override = default;

    void SetClientId(const char* id);
    void SetUrl(const char* url);
    void SetUData(const char* udata);
    void SetAddresses(const NW::NWSockAddr& local, const NW::NWSockAddr& peer);
    void SetAcceptTime(uint32_t seconds);
    // The stream's name replaces any name it had, so the record holds one text per live stream.
    void SetStreamName(uint32_t streamId, const char* name);
    void RemoveStream(uint32_t streamId);

    void AddReceived(uint64_t messages, uint64_t bytes);
    void AddSent(uint64_t messages, uint64_t bytes);

    // Shared-lock reads, safe from any thread.
    Counters GetCounters();
    std::string GetClientId();
    std::string GetUrl();
    NW::NWSockAddr GetLocalAddress();
    NW::NWSockAddr GetPeerAddress();
    uint32_t GetAcceptTime();
    size_t GetStreamCount();
    // A new AMF0 object with "udata" (when set) and "streamInfo" (stream ids in decimal -> names).
    AMFVarPtr GetProperties();

private:
    static std::string Cut(const char* text);

    NW::NWRWLock m_lock;
    std::string m_clientId;
    std::string m_url;
    std::string m_udata;
    bool m_hasUData = false;
    NW::NWSockAddr m_local;
    NW::NWSockAddr m_peer;
    Counters m_counters;
    uint32_t m_acceptTime = 0;
    std::map<uint32_t, std::string> m_streams;
};

class RTMPStatsMgr {
public:
    typedef void (*StatsProc)(RTMPStats* stats, void* data);

    RTMPStatsMgr() = default;
    virtual ~RTMPStatsMgr();
    RTMPStatsMgr(const RTMPStatsMgr&) = delete;
    RTMPStatsMgr& operator=(const RTMPStatsMgr&) = delete;

    // Lookups by client id; 27 unless a connection manager provides them.
    virtual uint32_t WithClientStats(const char* clientId, StatsProc callback, void* data);
    virtual uint32_t PostToClient(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                  uintptr_t a4);
    virtual uint32_t PostToClientEx(const char* clientId, uint32_t code, uintptr_t a1, uintptr_t a2,
                                    uintptr_t a3, uintptr_t a4);

    // A new record on the list, or null.
    RTMPStats* AddStats();
    // Unlinks and deletes the record and nulls the caller's pointer; null is accepted.
    void RemoveStats(RTMPStats*& stats);
    uint32_t GetCount();

protected:
    std::mutex m_lock;  // insertion and removal only; each record has its own lock
    NW::TNodeList<RTMPStats> m_list;
};

}  // namespace RTMP
