#pragma once
// Plays one indexed FLV file to one stream: onMetaData, the audio and video sequence headers, then the
// tags one at a time, each read asynchronously where the index says it lies and paced against a play
// clock so the stream never runs more than 15 s ahead of real time (it waits, and goes on once the next
// tag is within 10 s). Start and length, seek to the nearest keyframe, pause and resume.
//
// Every operation, and every read completion, runs on the stream's connection task, which may run on
// the socket poller: nothing here touches the file system but through the asynchronous file (reads on
// the file workers). The stream drives the player through:
//   Init -> OpenLater -> (the stream acquires the index on the blocking pool) Adopt -> SetRange, now or
//   at the stream's OnIndexReady (posted to its task) -> OnPlayStart(0) -> SendNext ->
//   SendPacket(packet, 1) ... Continue -> ...
//   Stop -> OnPlayerStopped (index released; Open may follow) / Close -> OnPlayerClosed (may be deleted).
// A file changed under the play is never sent from: each tag's header is checked against the index. A
// file cut short ends the play at the cut (OnPlayStop; seeks before the cut play on), one changed in
// place ends it at the first differing tag (OnPlayFailed); either way the index is marked stale.
// OnPlayerClosed is the player's last act: the stream may delete it there.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "NW/NWAsyncFile.h"
#include "NW/NWSharedPtr.h"
#include "flv/FLVIndex.h"
#include "media/IStreamHandler.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Milliseconds of a monotonic clock; tests give the player one they move by hand.
class FLVClock {
public:
    virtual ~FLVClock() = default;
    virtual uint64_t NowMs() = 0;
    // The monotonic system clock, shared by every player.
    static FLVClock* System();
};

class FLVPlayer {
    NW_FIXED_ALLOC(FLVPlayer, "FLVPlayer", 100)

public:
    enum State : uint32_t { kClosed = 1, kStopped = 2, kOpen = 3, kCreated = 4, kNoTarget = 9 };
    enum PlayState : uint32_t {
        kPlayCreated = 0,
        kPlaying = 1,
        kPauseAsked = 2,   // while a read is in flight
        kPaused = 3,
        kResumeAsked = 4,  // while a read is in flight
        kSeekAsked = 5,    // while a read is in flight
        kStopAsked = 6,
        kFinished = 7,
        kContinueAsked = 8,  // while a read is in flight
    };
    // Wait when the next tag is this far ahead of the play clock ...
    static constexpr int64_t kLeadMs = 15000;
    // ... and go on once it is within this.
    static constexpr int64_t kResumeMs = 10000;
    // Payload blocks kept between tags.
    static constexpr int kKeptBlocks = 16;
    // Runs of seeks, pauses and resumes that wait for a play to start, at most (consecutive orders of
    // one kind fold into one run, so a dragged seek bar is one); one more is refused (46).
    static constexpr size_t kMaxOrderRuns = 1024;
    // Neighbouring tags are read together, up to this many bytes: one file read serves several small
    // tags. Each tag is read with its header, which must say what the index says before the tag is sent.
    static constexpr uint32_t kReadUnit = 32768;

    FLVPlayer();
    ~FLVPlayer();
    FLVPlayer(const FLVPlayer&) = delete;
    FLVPlayer& operator=(const FLVPlayer&) = delete;

    // Binds the player to the connection's task (one reference held until closed) and the stream.
    uint32_t Init(NW::NWTask* task, IStreamHandler* stream);
    // Opens the file's index: ready now when cached, else loaded or built on the blocking pool and told
    // through the stream's OnIndexReady. A paused player resumes, a playing one is left alone (0). A
    // finished or stopped one lets go of its old index first. 25 when no index came back.
    // It stats and opens the file (FLVIndex::Acquire) on the calling thread: for tests and benchmarks. A
    // stream uses OpenLater and Adopt.
    uint32_t Open(const char* flvPath, const char* idxPath, int64_t startMs, int64_t lengthMs);
    // Open without the index, on a stopped or new player (25 otherwise): the player is starting, as while
    // an index loads (seeks and pauses wait for the start), until Adopt brings the index that the
    // stream acquires away from its task, with itself as the reader.
    uint32_t OpenLater(int64_t startMs, int64_t lengthMs);
    // The index of flvPath for the play OpenLater began, taken from *index; 25, with *index left to the
    // caller, when the player no longer waits for one (stopped or closed since). SetRange follows.
    uint32_t Adopt(const char* flvPath, NW::NWSharedPtr<FLVUtils::FLVIndex>* index);
    bool IsAwaitingIndex() const { return m_awaitingIndex; }
    bool IsIndexReady() const { return m_index && m_index->IsReady(); }
    // What the stream calls once told the index is ready: SetRange.
    uint32_t OnIndexReady() { return SetRange(); }
    // Works out the tag range from the requested start and length and starts the play (OnPlayStart),
    // once per Open: a later call changes nothing (0); in progress while the index loads or has not
    // been adopted yet.
    // A start of 0 is the first tag of the file; a later one the keyframe nearest to it. The index's
    // error when it failed; 30 for a file without audio or video tags; the no-keyframe code when no
    // start can be found.
    uint32_t SetRange();
    void SendNext();
    // The stream has sent the last packet the player gave it. One that comes with no packet at the
    // stream (a packet sent before a seek) moves nothing. A stream that may still complete a packet
    // after the seek's first packet has gone out drops such completions in OnSeek.
    void Continue();
    // Seeks, pauses and resumes, each answered once through the stream (OnSeek or OnSeekFailed, OnPause
    // or OnResume, OnPauseFailed), in the order asked. They are made at once on a play that has started
    // (a tag's read in flight included: what it brings is sent only if the play goes on there). Before
    // the start (the index loads, or the player stops for the stream's next play) they wait in one
    // queue, folded: consecutive orders of a kind are one run, so consecutive seeks move once, to the
    // last time; each order is still answered. A pause or resume with nothing waiting before it is
    // answered at once and the play starts paused or not; the start makes what waits, before anything
    // of the file is sent. A stop answers what waits as failed (NW_R_CANCELED), except what was asked
    // while stopping, which waits for the next play (a stream restarting its list).
    // A seek fails with the no-keyframe code when the file has no such point (beyond where it was cut),
    // 30 when the file changed under the play. A seek returns 25 when there is no play to ask; a pause
    // or resume then changes nothing (0). Every pause and resume of a play is answered, whatever the
    // player was doing: paused, playing or finished; a seek keeps the play paused or not, and a finished
    // one paused or resumed stays finished (told once).
    uint32_t SeekTime(int64_t timeMs);
    uint32_t Pause(int64_t timeMs);
    uint32_t Resume();
    void Stop();
    void Close();

    void SetClock(FLVClock* clock) { m_clock = clock ? clock : FLVClock::System(); }
    // Pacing off sends as fast as the stream takes the packets (benchmarks, downloads).
    void SetPacing(bool on) { m_pacing = on; }

    uint32_t GetState() const { return m_state; }
    uint32_t GetPlayState() const { return m_playState; }
    // Orders waiting for the play to start, runs folded (for tests).
    size_t GetWaitingRuns() const { return m_orders.size(); }
    uint32_t GetCurrent() const { return m_current; }
    uint32_t GetFirst() const { return m_first; }
    int64_t GetLast() const { return m_last; }
    uint32_t GetPendingReads() const { return m_pendingReads; }
    bool IsWaiting() const { return m_waiting; }
    // A packet is with the stream and its Continue has not come yet.
    bool IsAwaitingContinue() const { return m_awaitingContinue; }
    // Tags from this one on are gone from the file (it was cut under the play); UINT32_MAX when none are.
    uint32_t GetAvailable() const { return m_available; }
    int64_t GetStartTime() const { return m_startTime; }
    const std::string& GetFlvPath() const { return m_flvPath; }
    FLVUtils::FLVIndex* GetIndex() const { return m_index.get(); }

private:
    // Moves state toward target; 1 when it moved (the caller stops there: the stream may have
    // deleted the player in OnPlayerClosed).
    int Step();
    void ResetClock();
    void ReadTag();
    enum Take { kTaken, kNotRead, kCut, kChanged };
    // Fills the packet with tag current from the read window after checking its header: kNotRead when
    // the window does not hold it, kCut when the file ends before it, kChanged when the header there
    // differs from the index.
    Take TakeFromWindow();
    // Sends tag current from the window, or ends the play when the file is no longer what the index
    // says; false when the tag still has to be read.
    bool SendFromWindow();
    // The play ends at tag current: the file was cut there (a seek before it plays on), or it changed
    // or could not be read (stale: the index no longer describes it).
    void EndAtCut();
    void EndFailed(bool stale);
    void ReleaseIndex();
    // The keyframe nearest to t, or for a file without keyframes (audio only) the first tag at t.
    uint32_t Locate(int64_t t, uint32_t* sequence) const;
    // Opened and not started yet: the index is still to be adopted, is loading, or its ready event is
    // on its way.
    bool IsStarting() const {
        return m_state == kCreated && m_playState == kPlayCreated &&
               (m_awaitingIndex || (m_index && m_index->GetResult() == 0));
    }
    // What Open and OpenLater share: the state of a new play.
    void Reset(int64_t startMs, int64_t lengthMs);
    enum Order : uint8_t { kOrderSeek, kOrderPause, kOrderResume };
    // The one way in for a seek, pause or resume: made now, or queued behind what waits.
    uint32_t Ask(Order order, int64_t timeMs);
    // The play has started and is not stopping: orders are made as they come.
    bool TakesOrders() const;
    // A stop or close waits for the read in flight: orders asked now wait for the next play.
    bool IsStopping() const { return m_state == kOpen && m_target != kNoTarget; }
    // Makes, from the front, what waits and can be made now; sends nothing until done.
    void MakeOrders();
    // Answers everything waiting as failed, in order.
    void FailOrders(uint32_t result);
    void FailOrder(Order order, uint32_t result);
    // Made now.
    uint32_t SeekNow(int64_t timeMs);
    void SeekTo(uint32_t tag);
    void PauseNow();
    void ResumeNow();
    void SendPacket();
    static void _ReadDone(NW::NWTask* task, NW::NWTaskEvent* event);
    static void _Wake(void* argument);

    NW::NWSharedPtr<FLVUtils::FLVIndex> m_index;
    NW::NWTask* m_task = nullptr;
    IStreamHandler* m_stream = nullptr;
    uint32_t m_state = kCreated;
    uint32_t m_target = kNoTarget;
    uint32_t m_pendingReads = 0;
    uint32_t m_current = 0;
    uint64_t m_readOffset = 0;
    uint32_t m_readLength = 0;
    uint32_t m_readFor = 0;  // the tag the read in flight was made for
    // The bytes of the last read, starting at file offset m_windowOffset; m_windowAtEnd when the file
    // ended inside it.
    NW::NWBuffer m_readBuffer;
    std::vector<uint8_t> m_window;
    uint64_t m_windowOffset = 0;
    bool m_windowAtEnd = false;
    uint32_t m_available = UINT32_MAX;
    bool m_changed = false;
    PPacket m_packet;
    NW::NWFileEvent m_readEvent;
    uint32_t m_playState = kPlayCreated;
    uint32_t m_first = 0;
    int64_t m_last = -1;
    int64_t m_startTime = -1;
    int64_t m_length = -1;
    bool m_waiting = false;
    bool m_wakePending = false;
    FLVClock* m_clock;
    uint64_t m_clockStart = 0;
    bool m_pacing = true;
    bool m_metadataSent = false;
    bool m_audioHeaderSent = false;
    bool m_videoHeaderSent = false;
    bool m_headersDone = false;
    // A packet is with the stream and its Continue has not come yet.
    bool m_awaitingContinue = false;
    int64_t m_requestedStart = -1;
    int64_t m_requestedLength = -1;
    // Answered while starting: the play starts paused.
    bool m_startPaused = false;
    // Orders in the order asked, consecutive ones of a kind folded into a run: each of its count is
    // answered, and its last time is the one made.
    struct OrderRun {
        Order order;
        uint32_t count;
        int64_t timeMs;
    };
    std::deque<OrderRun> m_orders;
    // The client's last word: paused or not. A seek keeps it; a finished play keeps it for a seek.
    bool m_paused = false;
    bool m_holdSends = false;  // no sends until the orders are made
    bool m_makingOrders = false;
    bool m_awaitingIndex = false;  // opened by OpenLater, not adopted yet
    std::string m_flvPath;
};

}  // namespace RTMP
