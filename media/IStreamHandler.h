#pragma once
// The one interface through which the media layer (the FLV player, the live hub and the index cache)
// drives a stream object. Server-side streams, client-side streams and the RTSP stream handler implement
// it; every operation has an empty default so an implementation overrides only what it serves.
// A stream is a list node so that it can sit in an index's reader list.
//
// The player's calls come on the stream's connection task, which may run on the socket poller: never
// block here. The hub's and the index cache's calls come from other threads under their locks (the
// publisher's task, a group's task, the blocking pool that builds an index): they post, nothing more.
#include <cstdint>

#include "NW/NWNodeList.h"
#include "flv/FLVIndex.h"

namespace RTMP {

class PPacket;
class Publisher;
class Subscriber;

class IStreamHandler : public NW::NWNodeList::Node, public IIndexReader {
public:
    typedef void (*LaterProc)(void* argument);

    ~IStreamHandler() override = default;

    virtual void OnPlayStart(uint32_t flag) {}
    virtual void OnSeek() {}
    virtual void OnPause() {}
    virtual void OnResume() {}
    // A seek, or a pause or resume, the file player could not make, told in its turn among the other
    // answers: result says why (the no-keyframe code, 30 for a changed file, NW_R_CANCELED when its
    // play ended before it started, NW_R_QUEUEFULL when too many waited).
    virtual void OnSeekFailed(uint32_t result) {}
    virtual void OnPauseFailed(uint32_t result) {}
    // The file player reached the end of what is left of a file cut short under it (from play state 7,
    // as at the end of the file: a seek plays on), or, from state 6, a stop it was asked for.
    virtual void OnPlayStop() {}
    // The file player read something else than its index says where a tag lies (the file was changed
    // in place) or could not read it: nothing of it is sent and the play has ended.
    virtual void OnPlayFailed() {}
    virtual void OnPlayComplete() {}
    virtual void OnPlayerStopped() {}
    virtual void OnPlayerClosed() {}
    // flag 1 from the file player, 0 from the hub; the stream later calls the player's Continue or the
    // subscriber's Drain. From the hub the packet is shared with other subscribers, whose tasks read it at
    // the same time, and valid only during the call: the stream reads it only through its header and
    // NWBuffer::Peek, PeekAt or ShareTo (never a call that moves the read cursor), and copies or chunks it
    // before returning. Drain may be called from inside SendPacket.
    virtual void SendPacket(PPacket* packet, uint32_t flag) {}
    virtual void RunLater(LaterProc callback, void* argument) {}
    virtual void BeginWait() {}
    virtual void EndWait() {}
    // OnSubscriberAdded, OnPublisherAdded, OnLiveStart, PostLiveReady, OnPublisherGone and OnPipeClosed
    // arrive under a pipe's lock, or on the subscriber's group's task under the group's lock: they post
    // or record, and never call back into the hub (a subscriber's DeliverInbox, Drain or
    // Unsubscribe) from inside the call.
    virtual void OnSubscriberAdded(Subscriber* subscriber) {}
    virtual void OnPublisherAdded(Publisher* publisher) {}
    virtual void OnLiveStart(uint64_t startOffsetMs) {}
    void OnIndexReady() override {}
    virtual void OnPublisherGone() {}
    virtual void OnPipeClosed() {}
    // Packets dropped by the hub: kind 0 trimming, 2 hold.
    virtual void AddCounts(uint32_t kind, uint32_t audio, uint32_t video) {}
    // The subscriber's inbox has packets: the stream's connection task calls subscriber->DeliverInbox().
    // Called once until the inbox is taken.
    virtual void PostLiveReady(Subscriber* subscriber) {}
    // The subscriber's queue hit its memory bound (its reader does not keep up) and whole GOPs were
    // dropped; the connection may close.
    virtual void OnLiveOverflow(Subscriber* subscriber) {}
    // Where the player stands in what the stream sends it, for the lag bound, under the subscription's
    // lock: GetSentPosition after a SendPacket is the position the packet ends at in the bytes the sink
    // sends (its connection's, counted from its first byte), and GetTakenPosition how far the player has
    // taken those bytes (a system call, a few times a second; false when the sink cannot tell, and
    // whatever it was handed then counts as taken).
    virtual uint64_t GetSentPosition() { return 0; }
    virtual bool GetTakenPosition(uint64_t* position) { return false; }
    // The published stream carries media that cannot be passed on (description says what); its video is
    // dropped. The publishing stream reports it to its client.
    virtual void OnStreamRefused(const char* description) {}
};

}  // namespace RTMP
