/*
 * Runs one RTSP session as a chain of callbacks on the loop thread. Describe sends DESCRIBE, and
 * _AfterDescribe builds the MediaSession from the SDP. _SetupNext then sends one SETUP at a time,
 * and each answer comes back through _AfterSetup, which calls _SetupNext again; once the iterator
 * runs out, the connect is reported and PLAY is sent. From then on _CheckTask polls the sinks'
 * frame counts. Subsession ends are queued for _EndedTask, and Shutdown is the single exit: it
 * closes the sinks, tells the connection and closes the player.
 */
#include "conn/RTSPPlayer.h"

#include <cerrno>
#include <new>

#include "NW/NWResult.h"
#include "platform/Error.h"
#include "platform/Time.h"
#include "conn/DummySink.h"
#include "conn/RTSPConn.h"
#include "conn/RTSPScheduler.h"
#include "rtsp/RTSPMessage.h"

namespace RTMP {

namespace {
constexpr char Q = '"';
// Wraps the medium and codec for error texts, e.g. "video/H264" in quotes.
std::string Quoted(const MediaSubsession* s) {
    return std::string(1, Q) + s->mediumName() + "/" + s->codecName() + std::string(1, Q);
}

// The RTSP client's failure as a result code of ours, for the owner to tell an unknown host, a refusal
// or a silent server from a server that answered no.
uint32_t ConnectResult(int code) {
    switch (code) {
    case RTSPClient::kHostNotFound:
        return NW::NW_R_NOTFOUND;
    case -ETIMEDOUT:
        return NW::NW_R_TIMEDOUT;
    case -EINVAL:
        return NW::NW_R_INVALIDARGS;
    case -EAGAIN:
        return NW::NW_R_QUEUEFULL;  // too many names waiting for the resolver
    default:
        // Other negative codes are taken as negated errno values, so -ECONNREFUSED goes through
        // ErrnoToError(ECONNREFUSED); a positive code, such as a server's answer, is a plain
        // failure.
        if (code < 0)
            return NW::NWErrorToResult(plat::ErrnoToError(-code), "RTSPPlayer", __LINE__);
        return NW::NW_R_FAILURE;
    }
}

}  // namespace

// Cancels the timer so it cannot fire into a freed player, and deletes the iterator before closing
// the session it walks.
StreamClientState::~StreamClientState() {
    streamTimerTask.cancel();
    delete iter;
    if (session)
        Medium::close(session);
}

RTSPPlayer* RTSPPlayer::createNew(UsageEnvironment& env, RTSPScheduler* scheduler, RTSPConn* conn) {
    // Null when allocation fails, so the caller must check.
    return new (std::nothrow) RTSPPlayer(env, scheduler, conn);
}

RTSPPlayer::RTSPPlayer(UsageEnvironment& env, RTSPScheduler* scheduler, RTSPConn* conn)
    : RTSPClient(env, nullptr, 0, nullptr, 0, -1), scs(env.taskScheduler()), m_scheduler(scheduler), m_conn(conn),
      m_endedTask(env.taskScheduler()), m_checkTask(env.taskScheduler()) {
    // The registration lets RTSPScheduler::Stop shut down players still alive; the destructor
    // removes it, so the set holds only live players.
    m_scheduler->Players().insert(this);
}

RTSPPlayer::~RTSPPlayer() {
    // A pending _EndedTask or _CheckTask would otherwise run on a freed player.
    m_endedTask.cancel();
    m_checkTask.cancel();
    m_scheduler->Players().erase(this);
}

void RTSPPlayer::Describe(const char* url, const char* userAgent, uintptr_t caller, bool overTCP,
                          int64_t deadSeconds, int64_t activeSeconds) {
    m_deadSeconds = deadSeconds;
    m_activeSeconds = activeSeconds;
    // A null URL becomes empty; the redacted copy is made once, so every text carries the
    // login-free form.
    m_url = url ? url : "";
    m_shownUrl = rtspwire::RedactUrl(m_url);
    m_caller = caller;
    m_overTCP = overTCP;
    setUserAgentString(userAgent);
    setBaseURL(m_url.c_str());
    // The limits and URL are stored first because the callbacks that follow read them.
    sendDescribeCommand(&RTSPPlayer::_AfterDescribe);
}

void RTSPPlayer::_Fail(const std::string& body) {
    // With the connection detached, the text is dropped.
    if (m_conn)
        m_conn->PostError("[URL:\"" + m_shownUrl + "\"]: " + body);
}

void RTSPPlayer::_ConnectDone(uint32_t result) {
    // Only the first outcome is reported: after _SetupNext reports 0, a later PLAY failure posts
    // no second connect result.
    if (m_connectReported)
        return;
    m_connectReported = true;
    if (m_conn)
        m_conn->PostConnectDone(result == 0, m_caller, result);
}

void RTSPPlayer::_AfterDescribe(RTSPClient* client, int code, const char* text) {
    auto* self = static_cast<RTSPPlayer*>(client);
    UsageEnvironment& env = self->envir();
    if (code != 0) {
        // The client's own text (no URL prefix): it names the server's answer or the network failure.
        if (self->m_conn)
            self->m_conn->PostError(text ? text : "");
        self->_ConnectDone(ConnectResult(code));
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    if (self->m_conn)
        self->m_conn->PostSDP(text ? text : "");
    self->scs.session = MediaSession::createNew(env, text);
    if (!self->scs.session) {
        self->_Fail(std::string("Failed to create a MediaSession object from the SDP description: ") +
                    env.getResultMsg() + "\n");
        self->_ConnectDone(NW::NW_R_FAILURE);
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    if (!self->scs.session->hasSubsessions()) {
        self->_Fail("This session has no media subsessions (i.e., no \"m=\" lines)\n");
        self->_ConnectDone(NW::NW_R_FAILURE);
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    // Kept in scs so that _SetupNext can resume after each SETUP answer.
    self->scs.iter = new MediaSubsessionIterator(*self->scs.session);
    self->_SetupNext();
}

void RTSPPlayer::_SetupNext() {
    UsageEnvironment& env = envir();
    // A subsession whose initiate fails is reported and skipped; at most one SETUP is in flight,
    // and _AfterSetup calls back here.
    while ((scs.subsession = scs.iter->next()) != nullptr) {
        if (!scs.subsession->initiate()) {
            _Fail("Failed to initiate the " + Quoted(scs.subsession) + " subsession: " + env.getResultMsg() + "\n");
            continue;
        }
        sendSetupCommand(*scs.subsession, &RTSPPlayer::_AfterSetup, false, m_overTCP);
        return;
    }
    // Every subsession was tried: PLAY only makes sense with one set up, and only then is the connect done.
    if (!m_anySetUp) {
        _Fail("No subsession could be set up\n");
        _ConnectDone(NW::NW_R_FAILURE);
        Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    // The connect counts as done before PLAY is answered, so a PLAY failure later only shuts down.
    _ConnectDone(0);
    // The owner now takes the ingest as started: a camera that stalls from here on, even before it
    // answers PLAY, is left at the dead time-out, not at the answer's much longer one.
    m_startUs = m_lastActivityUs = plat::MonotonicUs();
    // The check task runs only when a limit is set.
    if (m_deadSeconds > 0 || m_activeSeconds > 0)
        m_checkTask.schedule(kCheckIntervalUs, &RTSPPlayer::_CheckTask, this);
    MediaSession& session = *scs.session;
    // An absolute-time session keeps duration at 0 and so gets no stream timer; otherwise start 0
    // and end 30 give 30, while an end of 0 gives no timer.
    if (session.absStartTime()) {
        sendPlayCommand(session, &RTSPPlayer::_AfterPlay, session.absStartTime(), session.absEndTime());
    } else {
        scs.duration = session.playEndTime() - session.playStartTime();
        sendPlayCommand(session, &RTSPPlayer::_AfterPlay);
    }
}

void RTSPPlayer::_AfterSetup(RTSPClient* client, int code, const char* text) {
    auto* self = static_cast<RTSPPlayer*>(client);
    UsageEnvironment& env = self->envir();
    MediaSubsession* s = self->scs.subsession;
    // One failed subsession does not end the session; the next one is still tried.
    if (code != 0) {
        self->_Fail("Failed to set up the " + Quoted(s) + " subsession: " + (text ? text : "") + "\n");
    } else {
        DummySink* sink = DummySink::createNew(env, *s, self->m_shownUrl.c_str(), self->m_conn);
        if (!sink) {
            self->_Fail("Failed to create a data sink for the " + Quoted(s) + " subsession: " + env.getResultMsg() +
                        "\n");
        } else {
            // Only a subsession with a sink counts toward PLAY; miscPtr lets the static end
            // callbacks find this player from the subsession.
            self->m_anySetUp = true;
            s->sink = sink;
            s->miscPtr = self;
            if (sink->IsH264Video() && s->rtpSource())
                s->rtpSource()->setPacketReorderingThresholdTime(1000000);
            // A source end and an RTCP BYE both lead to _SubsessionEnded.
            sink->startPlaying(*s->readSource(), &RTSPPlayer::_SubsessionAfterPlaying, s);
            if (s->rtcpInstance())
                s->rtcpInstance()->setByeHandler(&RTSPPlayer::_SubsessionBye, s);
        }
    }
    self->_SetupNext();
}

void RTSPPlayer::_AfterPlay(RTSPClient* client, int code, const char* text) {
    auto* self = static_cast<RTSPPlayer*>(client);
    // No connect result here: it was already reported as success.
    if (code != 0) {
        self->_Fail(std::string("Failed to start playing session: ") + (text ? text : "") + "\n");
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    // The answer is a sign of life: the silence is counted from it.
    self->m_lastActivityUs = plat::MonotonicUs();
    if (self->scs.duration > 0) {
        // A 30 s session is torn down after 32e6 µs.
        double us = (self->scs.duration + kDurationSlackSeconds) * 1e6;
        self->scs.streamTimerTask.schedule(int64_t(us), &RTSPPlayer::_StreamTimer, self);
    }
}

void RTSPPlayer::_CheckTask(void* clientData) {
    auto* self = static_cast<RTSPPlayer*>(clientData);
    uint64_t now = plat::MonotonicUs();
    uint64_t frames = 0;
    // Activity is a change in the summed frame count, not its value: 120 frames at two checks in a
    // row leaves the last-activity time unchanged.
    for (MediaSubsession* s : self->scs.session->subsessions())
        if (s->sink)
            frames += static_cast<DummySink*>(s->sink)->Frames();
    if (frames != self->m_lastFrames) {
        self->m_lastFrames = frames;
        self->m_lastActivityUs = now;
    }
    // A camera that stalls without closing would otherwise hold its ingest open for ever.
    if (self->m_deadSeconds > 0 && now - self->m_lastActivityUs > uint64_t(self->m_deadSeconds) * 1000000) {
        self->_Fail("No data received for " + std::to_string(self->m_deadSeconds) + " seconds\n");
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    // The age limit counts from the start whatever the activity, and ends the session without an
    // error text.
    if (self->m_activeSeconds > 0 && now - self->m_startUs > uint64_t(self->m_activeSeconds) * 1000000) {
        self->Shutdown(RTSPConn::EXIT_ENDED);
        return;
    }
    // It is rescheduled only while neither limit has been hit.
    self->m_checkTask.schedule(kCheckIntervalUs, &RTSPPlayer::_CheckTask, self);
}

void RTSPPlayer::_StreamTimer(void* clientData) {
    static_cast<RTSPPlayer*>(clientData)->Shutdown(RTSPConn::EXIT_ENDED);
}

void RTSPPlayer::_SubsessionAfterPlaying(void* clientData) {
    auto* s = static_cast<MediaSubsession*>(clientData);
    // Both end paths reach _SubsessionEnded through the miscPtr set in _AfterSetup.
    static_cast<RTSPPlayer*>(s->miscPtr)->_SubsessionEnded(s);
}

void RTSPPlayer::_SubsessionBye(void* clientData) {
    auto* s = static_cast<MediaSubsession*>(clientData);
    static_cast<RTSPPlayer*>(s->miscPtr)->_SubsessionEnded(s);
}

void RTSPPlayer::_SubsessionEnded(MediaSubsession* s) {
    // A subsession can be queued twice, by its end and by its BYE, before the task runs;
    // _EndedTask's sink check drops the second.
    if (m_closing || !s->sink)
        return;
    m_ended.push_back(s);
    // Ends that arrive before the task runs share one run.
    m_endedTask.scheduleIfIdle(0, &RTSPPlayer::_EndedTask, this);
}

void RTSPPlayer::_EndedTask(void* clientData) {
    auto* self = static_cast<RTSPPlayer*>(clientData);
    std::vector<MediaSubsession*> ended;
    // Ends reported while this loop runs land in a fresh vector and get a task of their own.
    ended.swap(self->m_ended);
    for (MediaSubsession* s : ended) {
        if (!s->sink)
            continue;
        auto* sink = static_cast<DummySink*>(s->sink);
        // What is held is complete: it goes out before the sink closes.
        sink->Packetizer().Flush();
        sink->Detach();
        Medium::close(sink);
        s->sink = nullptr;
        // Cleared so that RTCP calls back no more for a closed subsession.
        if (s->rtcpInstance())
            s->rtcpInstance()->setByeHandler(nullptr, nullptr);
    }
    // The session ends only when its last sink is gone.
    for (MediaSubsession* other : self->scs.session->subsessions())
        if (other->sink)
            return;
    self->Shutdown(RTSPConn::EXIT_ENDED);
}

void RTSPPlayer::Shutdown(int exitCode) {
    // Idempotent; m_closing also makes _SubsessionEnded ignore late ends.
    if (m_closing)
        return;
    m_closing = true;
    bool anyOpen = false;
    if (scs.session) {
        for (MediaSubsession* s : scs.session->subsessions()) {
            if (!s->sink)
                continue;
            auto* sink = static_cast<DummySink*>(s->sink);
            sink->Detach();
            Medium::close(sink);
            s->sink = nullptr;
            if (s->rtcpInstance())
                s->rtcpInstance()->setByeHandler(nullptr, nullptr);
            anyOpen = true;
        }
        // TEARDOWN goes out only when a sink was open, so a session that failed before any SETUP
        // sends none.
        if (anyOpen)
            sendTeardownCommand(*scs.session, nullptr);
    }
    if (m_conn) {
        m_conn->SetLoopPlayer(nullptr);
        m_conn->PostSessionEnded(exitCode);
        // Cleared so that no later call posts to the connection.
        m_conn = nullptr;
    }
    // Must be last: callers return at once, and nothing may touch the player afterward.
    Medium::close(this);
}

}  // namespace RTMP
