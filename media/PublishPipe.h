#pragma once
// The live publish/subscribe hub. One PublishPipe per published stream name carries the packets of its
// current publisher to every attached subscriber. A Publisher is the publishing end a connection (or an
// RTSP ingest) owns; a Subscriber is the playing end a stream owns. Each packet is copied once per pipe
// (PPacketWrapper) and shared by reference (PPacketHolder); late subscribers start with the cached
// metadata, sequence headers and the group of pictures since the last keyframe.
//
// Lock order: a subscriber's lock, then a pipe's lock, then a group's locks (LiveGroup); a manager's lock
// is never taken inside a pipe's lock; neither a pipe nor a group takes a subscriber's lock (they only
// append to the subscriber's inbox, whose lock is a leaf). Sinks are called under the pipe's or the
// group's lock and must only post or count.
//
// Every packet reaches a subscriber through a group (LiveGroup) walked on one of the pool's tasks: a
// subscriber is placed in a group when it is added, waits in the pipe's own list until it starts, and
// then becomes a member of its group.
//
// Time: every packet a pipe hands out carries the pipe's running time (64-bit, in the header's
// runningTime; its low 32 bits in timestamp), continuous across publisher changes.
#include <cstdint>
#include <vector>

#include "NW/NWBuffer.h"
#include "NW/NWEvent.h"
#include "NW/NWNodeList.h"
#include "NW/NWString.h"
#include "NW/NWThread.h"
#include "media/IStreamHandler.h"
#include "media/LiveGroup.h"
#include "media/PacketAnalyzer.h"
#include "media/PacketHolder.h"
#include "media/PacketQueue.h"
#include "media/Publisher.h"
#include "media/Subscriber.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/Packet.h"

namespace NW {
class NWTaskMgr;
}

namespace RTMP {

class PublisherMgr;
class PublishPipe;

// How a publish pool's owner hears of its pipes. Called under the manager's lock (created, removed,
// unshared) or the pipe's lock (the rest).
class PublishHandler {
public:
    virtual ~PublishHandler() = default;
    virtual void OnReady() {}
    virtual void OnPipeCreated(PublishPipe* pipe) {}
    virtual void OnPipeRemoved(PublishPipe* pipe) {}
    // The handler takes the value over.
    virtual void OnMetaData(PublishPipe* pipe, AMF::AMFVarPtr value) {}
    virtual void OnAACSeqHdr(PublishPipe* pipe, const uint8_t* data, uint32_t length) {}
    virtual void OnAVCSeqHdr(PublishPipe* pipe, const uint8_t* data, uint32_t length) {}
    virtual void OnAudioStart(PublishPipe* pipe) {}
    virtual void OnVideoStart(PublishPipe* pipe) {}
    // isPublisher: publishers changed and count is their number; else subscribers changed.
    virtual void OnPeerChanged(PublishPipe* pipe, uint32_t count, bool isPublisher) {}
    // A release left the pipe one reference: a handler that holds it may now be the pipe's last holder.
    virtual void OnPipeUnshared(PublishPipe* pipe) {}
};

// Extra delivery kind: a later onMetaData of a running stream, sent at once without clearing the queue
// (the first one of a publish clears it, LIVE_METADATA).
constexpr uint32_t LIVE_DATA = 64;

// Flags of PublishPipe::ResendTo and Subscriber::RequestResend.
enum : uint32_t {
    RESEND_METADATA = 1,
    RESEND_AUDIO_HEADER = 2,
    RESEND_VIDEO_HEADER = 4,
};

class Publisher;
class Subscriber;

// What a pipe's handler was told of the current session before an owner's word was on the pipe (those
// reports named no owner, and went nowhere).
struct PublishPipeReported {
    AMF::AMFVarPtr metadata;
    std::vector<uint8_t> videoHeader;
    std::vector<uint8_t> audioHeader;
    bool videoStarted = false;
    bool audioStarted = false;
};

class PublishPipe : public NW::NWEventFactory, public PAVQueueHandler, public NW::NWUserData, public NW::NWMagic {
    NW_FIXED_ALLOC(PublishPipe, "PublishPipe", 16)
public:
    static constexpr uint32_t kMagic = 0x50554250;  // PUBP
    // Event code of a packet posted by PostPacket.
    static constexpr uint32_t kEventPacket = 0x10000;
    // The GOP cache of a stream whose keyframes stop coming must stay bounded; it still holds a two-second
    // GOP of a 100 Mbit/s stream, which late and resuming players start on.
    static constexpr uint32_t kMaxGopFrames = 2500;
    static constexpr uint64_t kMaxGopBytes = 32u << 20;
    // A start walked on the caller's thread has at most this much cached media.
    static constexpr uint64_t kMaxHeldStartBytes = 512u << 10;
    static constexpr uint64_t kMaxGopMs = 10000;

    PublishPipe();
    ~PublishPipe() override;

    // Stores the mode, finds the manager, copies the name and attaches the pipe's event queue.
    // A manager creating its own pipe passes itself, so that no registry look-up runs under its lock.
    uint32_t Init(NW::NWTaskMgr* taskMgr, int32_t managerId, const char* name, uint32_t createMode,
                  PublisherMgr* manager = nullptr);

    // Every message into the pipe, under its lock: audio, video and data go to the analyzer, a command
    // (20) and a user-control message (4) fan out at once.
    void Feed(const PPacket& packet);
    // Queues the packet for the pipe's own task, which feeds it and deletes it. False when it could not
    // be queued (the packet is deleted).
    bool PostPacket(PPacket* packet);
    bool OnEvent(NW::NWEventRecord& record) override;

    // 1 when attached; 0 while the pipe is not active, or without memory for the subscriber's group.
    uint32_t AddSubscriber(Subscriber* subscriber);
    void RemoveSubscriber(Subscriber* subscriber);
    void AddPublisher(Publisher* publisher);
    void RemovePublisher(Publisher* publisher);
    // The application feeds the pipe itself (Feed, from its own task): a publisher with no Publisher
    // object, counted with the others and reported as they are.
    void AddFeeder();
    void RemoveFeeder();

    uint64_t NextPublishId();
    uint64_t GetPublishId();
    // 63 for an id not handed out yet; else it becomes current and the GOP cache goes.
    uint32_t SetPublishId(uint64_t id);

    // Marks the pipe active and attaches the subscribers waiting for its name. Not under any lock.
    void MarkActive();
    bool IsActive();
    void NotifyPublishersStop();
    void NotifySubscribersStop();
    // Publishers, the application's feeders among them.
    uint32_t PublisherCount();
    uint32_t SubscriberCount();
    const NW::NWPString& GetName() const { return m_name; }
    uint32_t GetCreateMode() const { return m_createMode; }
    PublisherMgr* GetManager() const { return m_manager; }
    uint32_t GetStreamFlags();
    uint64_t GetAbsRecordTime();
    uint64_t GetRunningTime();
    // Packets now in the GOP cache (for tests and statistics).
    uint32_t GetGopCount();

    // Clears the user word when it still holds value, under the pipe's lock: reports made under the lock
    // that read the old word have been posted when it returns, and later ones read zero. True when
    // cleared.
    bool ClearUserData(uintptr_t value);

    // Sets the user word and copies what was reported before it, under the pipe's lock (the analyzer
    // reports under it): each report is then had once, either here or as a report that reads the word.
    void SetUserDataAndRead(uintptr_t value, PublishPipeReported* reported);

    // Sends the rebuilt metadata (1), the video header (4) and the audio header (2), in that order.
    void ResendTo(Subscriber* subscriber, uint32_t flags);
    // A paused subscriber goes on: it starts over from the cached group of pictures (from the next
    // keyframe when none is cached), with the sequence headers and without the metadata it has, and with
    // nothing older than after (the running times of the last audio and video it was sent, plus one; 0:
    // none). What was on its way to it when it resumed does not reach it.
    void Resume(Subscriber* subscriber, const uint64_t after[2]);

    // PAVQueueHandler: the pipe's analyzer reports here, under the pipe's lock.
    void OnMetaData(AMF::AMFVarPtr value) override;
    void OnAudioHeader(const uint8_t* data, uint32_t length) override;
    void OnVideoHeader(const uint8_t* data, uint32_t length) override;
    void OnAudioStart() override;
    void OnVideoStart() override;
    void OnAudio(PPacket& packet) override;
    void OnVideo(PPacket& packet) override;
    void OnVideoRefused(const char* reason) override;

private:
    friend class PublisherMgr;
    friend class Publisher;

    // One shared copy of the packet to every subscriber (kinds other than media).
    void _FanOut(const PPacket& packet, uint32_t kind);
    void _ClearGop();
    void _CacheGop(PPacketWrapper* wrapper);
    // True when the sequence header is the one kept; else keeps it.
    static bool _KeepConfig(std::vector<uint8_t>& kept, const uint8_t* data, uint32_t length);
    // Drops the cached sound (a changed audio configuration); the pictures stay.
    void _DropGopAudio();
    // Starts a subscriber on the cached GOP (a resumed one on what it has not had of it).
    void _StartOnGop(Subscriber* subscriber);
    // The group a new subscriber is placed in (made when the slot has none yet); null without memory.
    LiveGroup* _PickGroup(Subscriber* subscriber);
    // A subscriber that starts leaves the pipe's list and becomes a member of its group: every packet
    // handed to the group from here on reaches it.
    void _Join(Subscriber* subscriber);
    // One reference of the wrapper to each group that has subscribers (the caller's stays its own).
    void _Broadcast(PPacketWrapper* wrapper, uint32_t kind, uint32_t flags);
    // One reference to one subscriber, in its group's queue.
    void _DeliverTo(Subscriber* subscriber, PPacketWrapper* wrapper, uint32_t kind);
    // Hands out everything the groups hold; with restart, their members come back to the pipe's list to
    // start over.
    void _FlushGroups(bool restart);
    void _NotifyGone();
    uint32_t _PublisherCount() const { return m_publishers.GetCount() + m_feeders; }
    void _ReportPublishers();
    // The metadata and sequence headers a starting subscriber gets before its first packet, stamped with
    // that packet's time and arrival (a resumed subscriber gets no metadata: it has it).
    void _SendStartConfig(Subscriber* subscriber, const PPacketWrapper& first);

    NW::NWCriticalSection m_lock;
    uint32_t m_createMode;
    PublisherMgr* m_manager;
    NW::NWPString m_name;
    // Subscribers that have not started; each already has its group, whose member it becomes at its
    // start.
    NW::TNodeList<Subscriber> m_subscribers;
    std::vector<LiveGroup*> m_groups;
    uint32_t m_subscriberCount = 0;
    bool m_active;
    PacketAnalyzer m_analyzer;
    uint32_t m_streamFlags;
    NW::TNodeList<PPacketHolder> m_gopCache;
    uint64_t m_gopTime;
    uint64_t m_gopBytes;
    // The payloads of the last sequence headers, to tell a repeated one from a change.
    std::vector<uint8_t> m_videoConfig;
    std::vector<uint8_t> m_audioConfig;
    uint64_t m_publishId;
    uint64_t m_nextPublishId;
    NW::TNodeList<Publisher> m_publishers;
    uint32_t m_feeders = 0;
    uint32_t m_refCount;  // under the manager's lock
    bool m_videoRefusedLogged;
};

}  // namespace RTMP
