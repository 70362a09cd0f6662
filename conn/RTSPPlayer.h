#pragma once
// The RTSP client of one ingest connection, on the RTSP loop thread: DESCRIBE, SETUP of every
// subsession with a DummySink each, PLAY once one is set up, and the session's shutdown. It talks to its
// connection only by posting events (connect done, session ended, and the error and description texts),
// and is only ever touched on the loop thread.
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"

namespace RTMP {

class RTSPConn;
class RTSPScheduler;

// The iteration over one session's subsessions.
struct StreamClientState {
    explicit StreamClientState(TaskScheduler& scheduler) : streamTimerTask(scheduler) {}
    ~StreamClientState();

    MediaSubsessionIterator* iter = nullptr;
    MediaSession* session = nullptr;
    MediaSubsession* subsession = nullptr;
    OwnedTask streamTimerTask;
    double duration = 0;
};

class RTSPPlayer : public RTSPClient {
public:
    // Extra on-top-of-the-duration time before a session of known length is torn down.
    static constexpr double kDurationSlackSeconds = 2.0;

    static RTSPPlayer* createNew(UsageEnvironment& env, RTSPScheduler* scheduler, RTSPConn* conn);

    // How often a playing session is checked for silence and age.
    static constexpr int64_t kCheckIntervalUs = 1000000;

    // Sends DESCRIBE for the URL (which may carry user:password). A session that, once set up and its
    // PLAY sent, receives nothing for deadSeconds, or lives longer than activeSeconds, is shut down (0:
    // no limit).
    void Describe(const char* url, const char* userAgent, uintptr_t caller, bool overTCP, int64_t deadSeconds = 0,
                  int64_t activeSeconds = 0);
    // Closes every sink, sends TEARDOWN when any was open, posts the session's end with exitCode
    // (RTSPConn::EXIT_REQUESTED or EXIT_ENDED) to the connection (unless it was detached) and closes the
    // player.
    void Shutdown(int exitCode);
    // The connection goes without its session end (a new session replaces this one).
    void DetachConn() { m_conn = nullptr; }

    StreamClientState scs;

protected:
    RTSPPlayer(UsageEnvironment& env, RTSPScheduler* scheduler, RTSPConn* conn);
    ~RTSPPlayer() override;

private:
    static void _AfterDescribe(RTSPClient* client, int code, const char* text);
    static void _AfterSetup(RTSPClient* client, int code, const char* text);
    static void _AfterPlay(RTSPClient* client, int code, const char* text);
    static void _SubsessionAfterPlaying(void* clientData);
    static void _SubsessionBye(void* clientData);
    static void _StreamTimer(void* clientData);
    static void _EndedTask(void* clientData);
    static void _CheckTask(void* clientData);

    void _SetupNext();
    void _SubsessionEnded(MediaSubsession* subsession);
    // The error text, with the URL prefix, to the connection.
    void _Fail(const std::string& body);
    // result 0: connected; else why not (a result code of ours).
    void _ConnectDone(uint32_t result);

    RTSPScheduler* m_scheduler;
    RTSPConn* m_conn;
    std::string m_url;       // with its login, for the requests only
    std::string m_shownUrl;  // the login replaced, for texts
    uintptr_t m_caller = 0;
    bool m_overTCP = false;
    bool m_anySetUp = false;
    bool m_connectReported = false;
    bool m_closing = false;
    // Subsessions whose source ended or said BYE, closed from a task of their own: the report can come
    // from deep inside the RTSP layer, which must not see its objects go under it.
    std::vector<MediaSubsession*> m_ended;
    OwnedTask m_endedTask;
    OwnedTask m_checkTask;
    int64_t m_deadSeconds = 0, m_activeSeconds = 0;
    uint64_t m_startUs = 0, m_lastActivityUs = 0, m_lastFrames = 0;
};

}  // namespace RTMP
