#pragma once
// The publishing end of a live stream: a connection (or an RTSP ingest) owns one per published name. It
// analyses what the connection receives and feeds its pipe while its publish id is the pipe's current one;
// otherwise it keeps the packets since its last keyframe, so that it can take over without a broken GOP.
#include <cstdint>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWString.h"
#include "media/IStreamHandler.h"
#include "media/PacketAnalyzer.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

class PublisherMgr;
class PublishPipe;

class Publisher : public NW::NWNodeList::Node, public NW::NWUserData, public PAVQueueHandler {
    NW_FIXED_ALLOC(Publisher, "Publisher", 16)
public:
    // The packets a publisher that is not current keeps (since its last keyframe) stay bounded.
    static constexpr uint32_t kMaxPendingFrames = 2500;
    static constexpr uint64_t kMaxPendingBytes = 8u << 20;
    static constexpr uint64_t kMaxPendingMs = 10000;

    Publisher();
    ~Publisher() override;

    // Finds the manager (63 when none) and binds the pipe of the name, creating it.
    uint32_t Init(int32_t managerId, const char* name, IStreamHandler* sink);
    // Joins the pipe (taking an id on the first start); false when unbound.
    bool Start();
    // One received message, on the publishing connection's task.
    void QueuePacket(const PPacket& packet);
    void Stop();
    // Stop, delete, clear the caller's pointer.
    static void Release(Publisher** publisher);
    // A new publisher bound and started in *out (null on failure): 0, Init's error, or 25 when it cannot be
    // made or started.
    static uint32_t Open(int32_t managerId, const char* name, IStreamHandler* sink, Publisher** out);

    NW::NWPString GetStreamName() const;
    uint64_t GetAbsRecordTime() const;
    uint64_t GetRunningTime() const;
    uint64_t GetPublishId() const { return m_publishId; }
    PublishPipe* GetPipe() const { return m_pipe; }
    uint32_t GetPendingCount() const { return m_pending.GetCount(); }

    void OnMetaData(AMF::AMFVarPtr value) override;
    void OnAudioHeader(const uint8_t* data, uint32_t length) override;
    void OnVideoHeader(const uint8_t* data, uint32_t length) override;
    void OnAudio(PPacket& packet) override;
    void OnVideo(PPacket& packet) override;
    void OnVideoRefused(const char* reason) override;

private:
    friend class PublishPipe;

    bool _IsCurrent() const;
    // This publisher becomes the one feeding the pipe: its metadata, headers and pending GOP go first.
    void _GoLive(const PPacket& packet);
    // While this publisher is the pipe's, the packet goes to it (going live with it first); false when
    // another one is.
    bool _FeedIfCurrent(const PPacket& packet);
    void _Keep(const PPacket& packet);
    void _ClearPending();

    PublisherMgr* m_manager;
    PublishPipe* m_pipe;
    uint64_t m_publishId;
    bool m_live;
    PacketAnalyzer m_analyzer;
    NW::TNodeList<PPacket> m_pending;
    uint64_t m_pendingBytes;
    IStreamHandler* m_sink;
};

}  // namespace RTMP
