#pragma once
// One message stream (id 1, 2, ...) of an incoming connection: it receives the messages of its stream id,
// answers the stream commands (play, publish, seek, pause, closeStream), plays live streams from the hub
// or FLV files through the player following a play list, publishes the client's media into the hub, and
// is driven by the media layer through IStreamHandler. Everything runs on the connection's task, which
// may run on the socket poller: never block here, nor touch the file system. A file play's look-up
// (the name in the media folders, a stat and an open of the file for its index) runs on the blocking
// pool and answers with a stream event; meanwhile the player is starting (seeks and pauses wait for it)
// and a newer play or a stop calls the look-up off. An index that is not cached is loaded or built on
// the blocking pool too, and the stream is told by OnIndexReady (called on a pool thread: it posts).
//
// A stream is created by "createStream" and lives in its connection's stream map until it is closed.
// The file player holds a reference to it (the player calls back until it has closed); the last release
// of a stream the connection has given up (Retire) deletes it. Everything else that reaches a stream
// from elsewhere (send-queue notifiers, hub and index events) looks it up by id on the connection, so a
// closed stream is simply not found.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "flv/FLVUtils.h"
#include "media/IStreamHandler.h"
#include "rtmpmsg/AMF.h"
#include "conn/NetConnCore.h"
#include "rtmpmsg/Packet.h"

namespace NW {
class NWTask;
class NWTaskEvent;
}  // namespace NW

namespace RTMP {

class FLVPlayer;
class MCommand;
class NetConn;
class Publisher;
class Subscriber;
struct VideoGate;

// The items a stream plays in order, with the current position: the item started last, or none (a new
// or cleared list, whose first item is the next).
class PlayList {
public:
    uint32_t Add(const char* name, int64_t start, int64_t length);
    // The item at the current position, or null when there is none.
    FLVUtils::PlayItem* Current() const { return m_index < m_items.size() ? m_items[m_index].get() : nullptr; }
    // Moves on when an item follows and returns it; else null.
    FLVUtils::PlayItem* Next();
    bool HasNext() const { return NextIndex() < m_items.size(); }
    // Moves to the last item (the one added last) and returns it; null when the list is empty.
    FLVUtils::PlayItem* Last();
    // The item added last, the position left where it is; null when the list is empty.
    const FLVUtils::PlayItem* Back() const;
    void Clear();
    size_t Count() const { return m_items.size(); }

private:
    static constexpr size_t kNone = SIZE_MAX;
    size_t NextIndex() const { return m_index == kNone ? 0 : m_index + 1; }

    std::vector<std::unique_ptr<FLVUtils::PlayItem>> m_items;
    size_t m_index = kNone;
};

class NetStream : public IStreamHandler {
    NW_FIXED_ALLOC(NetStream, "NetStream", 100)
public:
    // Play-list entries one stream may hold.
    static constexpr uint32_t kMaxPlayListItems = 256;
    // While less than this waits in the connection's send queue, a sent packet counts as delivered at
    // once, so a batch of packets is chunked into one send; above it the source waits for the pump.
    static constexpr uint64_t kDirectSendBytes = 128 * 1024;
    // Outgoing chunk size once a play starts.
    static constexpr uint32_t kPlayChunkSize = 4096;

    enum : uint32_t { MODE_IDLE = 0, MODE_LIVE_PLAYER = 1, MODE_FILE_PLAYER = 2, MODE_PUBLISHER = 3 };
    // What an application lets a play find: a live stream or a file as the client's start asks (-2
    // either, -1 live, 0 or more a file), only live streams, or only files whatever the start says.
    enum : uint32_t { PLAY_ANY = 0, PLAY_LIVE = 1, PLAY_FILE = 2 };
    // Delivery flags ("setFlags").
    enum : uint32_t {
        DELIVER_TO_OWNER = 0x01,
        DELIVER_AS_MEDIA_DATA = 0x02,
        DELIVER_SAMPLE_AUDIO = 0x04,
        DELIVER_SAMPLE_VIDEO = 0x08,
        DELIVER_BUFFER_EVENTS = 0x10,
    };
    // Stream events posted to the connection (sub-types of event 10).
    enum : uint32_t {
        SEV_PIPE_CLOSED = 2,
        SEV_PUBLISHER_GONE = 3,
        SEV_INDEX_READY = 4,
        SEV_LIVE_READY = 5,
        SEV_LIVE_OVERFLOW = 6,
        SEV_PLAYER_GONE = 7,
        SEV_STREAM_REFUSED = 8,
        SEV_FILE_FOUND = 9,  // a file look-up has ended
    };
    // File state while the player is being restarted for the next play.
    static constexpr uint32_t kFileRestarting = 4;

    NetStream();
    ~NetStream() override;
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    uint32_t Attach(NetConn* connection, uint32_t streamId, NetConnHandler* handler);
    uint32_t GetStreamId() const { return m_streamId; }
    uint32_t GetMode() const { return m_mode; }
    uint32_t GetDeliveryFlags() const { return m_deliveryFlags; }
    uint32_t GetFileState() const { return m_fileState; }
    Subscriber* GetSubscriber() const { return m_subscriber; }
    Publisher* GetPublisher() const { return m_publisher; }
    // The publish id of the stream's publisher (0 without one).
    uint64_t GetPublishId() const;

    // Queue on the connection, filling a zero chunk-stream id by the message type.
    // shared: a live packet's payload, sent by reference (NetConnCore::QueueMessage).
    uint32_t SendMessage(PacketHeader& header, NW::NWBuffer& payload, bool shared = false);
    bool SendCommand(MBase& message);

    // Every chunk of this stream id.
    void OnMessage(const PacketHeader& header, const ChunkData& data);
    // Stream commands without an owner (the caller keeps the command); a play finds what playSource
    // lets it. The stream may have been removed from its connection when this returns.
    void HandleCommand(MCommand* command, uint32_t playSource = PLAY_ANY);
    // An onStatus of this stream, sent now (an application refusing a command).
    void SendStatus(const char* level, const char* code, const char* description = nullptr);
    // Requests.
    // A play for the application (createPlayer). A play that waits on a file look-up keeps request,
    // when given, and answers NW_R_INPROGRESS: the stream then answers the request through the
    // connection's handler (OnRequestDone) once, when the look-up ends (0, or NW_R_NOTFOUND for a file
    // that is not there), when a newer play or a stop of the player replaces it (0), or when the stream
    // stops (NW_R_SHUTTINGDOWN).
    // live, when given, tells whether the play is live: for an item appended to a list that plays,
    // whether it can only be, or would be now.
    uint32_t OnPlay(MCommand* command, uint32_t playSource = PLAY_ANY, NetConnRequest* request = nullptr,
                    bool* live = nullptr);
    uint32_t OnPublish(MCommand* command);
    uint32_t SetDeliveryFlags(uint32_t flags);
    uint32_t Pause(bool pause, uint32_t position);
    uint32_t SetDelay(uint32_t delay);
    // Stops what the stream does (play, publish); the connection removes it.
    void Stop();
    // When the stream publishes: the time (plat::MonotonicMs) of its latest audio, video or data message,
    // or of the publish when none has come since. Nothing else from the client counts.
    bool IsPublishing() const { return m_publisher != nullptr; }
    int64_t GetLastMediaMs() const { return m_lastMediaMs; }
    // The publish has brought nothing for the idle-publisher time-out while other streams of the
    // connection still do: it ends as the publisher's leaving would for its players, the publisher hears
    // "NetStream.Publish.Idle" and the stream is removed (closed as timed out).
    void EndIdlePublish();
    // An AMF3 object describing the stream.
    ::AMF::AMFVarPtr GetStats() const;
    // Stream events posted to the connection (event 10) and user-control events from the client.
    void OnEvent(NW::NWEventRecord& record);
    void OnConnEvent(uint32_t type, uint32_t value);
    // Abort Message: drops the partial message of that chunk stream.
    void ResetChannel(uint32_t chunkStreamId) { m_assembly.Reset(chunkStreamId); }
    // The connection's tick: true when the wait has ended.
    bool Tick();

    // References held by the file player: while there are any, the connection waits for them. A stream
    // the connection has given up (Retire) goes with the last release.
    void AddRef();
    void Release();
    void Retire();

    // IStreamHandler.
    void OnPlayStart(uint32_t flag) override;
    void OnSeek() override;
    void OnPause() override;
    void OnResume() override;
    void OnSeekFailed(uint32_t result) override;
    void OnPauseFailed(uint32_t result) override;
    void OnPlayStop() override;
    void OnPlayFailed() override;
    void OnPlayComplete() override;
    void OnPlayerStopped() override;
    void OnPlayerClosed() override;
    void SendPacket(PPacket* packet, uint32_t flag) override;
    void RunLater(LaterProc callback, void* argument) override;
    void BeginWait() override;
    void EndWait() override;
    void OnIndexReady() override;
    void OnPublisherGone() override;
    void OnPipeClosed() override;
    void AddCounts(uint32_t kind, uint32_t audio, uint32_t video) override;
    void PostLiveReady(Subscriber* subscriber) override;
    void OnLiveOverflow(Subscriber* subscriber) override;
    uint64_t GetSentPosition() override;
    bool GetTakenPosition(uint64_t* position) override;
    void OnStreamRefused(const char* description) override;

private:
    struct Later {
        uint64_t seq;
        LaterProc callback;
        void* argument;
    };

    void _Count(const PacketHeader& header);
    void _OnCommandMessage(PPacket& packet, uint32_t chunkStreamId);
    uint32_t _Play(MCommand& command, uint32_t playSource, bool* live);
    uint32_t _StartCurrent(bool* live);
    // The current item has ended or failed: the items after it start in turn until one does; false when
    // none follows or none started.
    bool _StartNext();
    // The list plays: a live play, or a file being looked up, started or played (paused included) and not
    // finished or failed.
    bool _IsPlaying() const;
    void _SeekAnswer(uint32_t result);
    uint32_t _PlayLive(const FLVUtils::PlayItem& item);
    uint32_t _PlayFile();
    uint32_t _OpenCurrentFile();
    // Starts the look-up of a mapped file name (shared with other players of the file, FileLookups),
    // calling off the one before: a replacing play waits for nothing its predecessor's look-up does.
    uint32_t _LookUpFile(const std::string& fileName, INetConnManager* manager);
    // The look-up of serial has ended: the file plays, or the play is answered as not found or failed.
    void _OnFileFound(uint64_t serial);
    // Calls the look-up off: its findings are let go.
    void _CancelLookup();
    // Answers the application's play that waits, if one does.
    void _AnswerPlay(uint32_t result);
    // The file of the play is not there: the application's waiting play hears it, else the client; what
    // the stream does stops.
    void _NotFound();
    // Logs the failed play and answers it (the application's waiting play, else the client with status
    // and description), then stops what the stream does and moves on in the list.
    void _FailPlay(uint32_t code, const char* status, const char* description);
    // The file is there but is not one that plays (not a regular file, empty, not FLV, broken): told as
    // the failure it is (code, and why in words: "is empty" for "The file is empty"), not as missing.
    void _Unplayable(uint32_t code, const char* why);
    // Where a play failed and why, for the log: the source line that decided it, and the reason in
    // words ("the file cam.flv is not a regular file"); kept until the failure is logged.
    void _Decided(int line, std::string why);
    // Logs the failed play of the current item with its code and what _Decided kept (else line, where
    // it was found to fail): one line that starts with the client's id, so "grep <id>" finds it.
    void _LogPlayFailed(uint32_t code, int line);
    uint32_t _Publish(const char* name, const char* type);
    // A received audio, video or data message to the publisher (and the owner, when it asked).
    void _FeedPublisher(PPacket& packet);
    // Keeps a message that came while a publish waits for the owner's answer.
    void _Hold(const PPacket& packet);
    void _StopLive();
    // Sends what the hub has delivered to the subscription's inbox.
    void _DeliverLive();
    void _StopPlayer(bool close);
    void _StopPublisher();
    // Stops what the mode says; close lets go of the player for good. A file look-up is called off.
    void _StopActivity(bool close);
    void _Seek(MCommand& command);
    void _PauseCommand(MCommand& command, bool fileOnly);
    void _Status(const char* level, const char* code, const char* description = nullptr,
                 bool withClientId = false);
    void _UserControl(uint32_t type);
    void _SetPlayChunkSize();
    void _SampleAccess();
    void _SendMediaData(const PPacket& packet);
    void _SendLive(PPacket& packet);
    // A packet of the source has been queued: it counts as sent now, or when the pump reaches it.
    void _AfterSend();
    // A completion notifier of the current generation: the source goes on once the pump reaches it.
    void _QueueCompletion();
    // Takes the send blocks of the stream's paced wake-ups out of the queue (the wake-ups stay).
    void _DropSendBlocks();
    void _Complete();
    void _ContinuePlayer();
    void _Flush();
    void _CancelNotifiers(bool keepLaters);
    void _QueueLater(uint64_t seq, bool block);
    void _RunTickLaters();
    void _SetStreamInfo(const char* name);
    void _CloseFromHub();
    static void _OnNotifier(Notifier* notifier);
    void _Notified(uint64_t value);
    static void _PlayerGoneCallback(NW::NWEventRecord* record);
    static void _FreeText(NW::NWEventRecord* record);

    struct FileLookup;
    // A look-up that did not get to the file (no answer in time, no look-up could be run): the play
    // fails, saying why.
    void _LookupFailed(uint32_t result, const std::string& fileName);

    NetConn* m_connection;
    NetConnHandler* m_handler;
    PlayList* m_playList;
    FLVPlayer* m_player;
    // The file look-up under way (shared with the pool's job) and the serials that tell its answer from
    // a called-off one's; the application's play (createPlayer) that waits to hear whether the file is
    // there, and the plays started, which tell whether a call started one.
    std::shared_ptr<FileLookup> m_lookup;
    uint64_t m_lookupSerial = 0;
    NetConnRequest* m_playRequest = nullptr;
    int m_failLine = 0;
    std::string m_failWhy;
    uint64_t m_starts = 0;
    Publisher* m_publisher;
    Subscriber* m_subscriber;
    uint32_t m_liveBatches = 0;  // batches delivered since the play started
    VideoGate* m_gate;
    uint32_t m_streamId;
    uint32_t m_fileState;
    uint32_t m_mode;
    uint32_t m_tickCounter;
    ChunkAssembler m_assembly;
    uint64_t m_counters[6];  // audio, video: sent, received, dropped
    FLVUtils::PlayItem m_publishQuery;
    std::string m_publishName;
    // Media sent after a "publish" the owner has yet to decide (an encoder sends its metadata and
    // sequence headers with its publish, not waiting for the answer): fed to the publisher when the
    // publish starts, dropped when the stream ends. Bounded by count and bytes.
    std::vector<std::unique_ptr<PPacket>> m_held;
    uint64_t m_heldBytes = 0;
    bool m_publishAsked = false;
    int64_t m_lastMediaMs = 0;
    uint32_t m_deliveryFlags;
    uint32_t m_metadataCount;
    uint32_t m_bufferLength;  // the client's SetBufferLength, ms (0: none)
    // Audio and video sent since the last (re)start of a live play: the first of each goes out with a
    // full header.
    uint64_t m_liveSent[2];
    // Completion notifiers of an older generation are stale (cancelled) when the pump reaches them.
    uint64_t m_generation;
    uint64_t m_laterSeq;
    std::vector<Later> m_laters;
    std::vector<Later> m_tickLaters;
    uint32_t m_deferFlush;
    bool m_inContinue;
    bool m_continueDue;
    bool m_closingPlayer;
    bool m_cancelling;
    std::atomic<int32_t> m_refs;
    bool m_retired;
};

}  // namespace RTMP
