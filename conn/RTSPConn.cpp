/*
 * Runs one RTSP ingest on its own task: requests, results from the RTSP loop thread and packets
 * all arrive as posted events, handled one at a time in OnEvent. A connect creates a Publisher for
 * the stream name and posts the creation of an RTSPPlayer to the scheduler's loop. The loop side
 * answers through PostConnectDone, PostSessionEnded, PostError, PostSDP and packet events. Closing
 * only marks the target level. _CheckShutdown runs after every event and steps the run level from
 * running through release and drain to closed, waiting for the session and each loop command.
 * Detach then leads to _ShutdownCallback, which hands the connection to the manager for deletion.
 */
#include "conn/RTSPConn.h"

#include <cmath>
#include <cstring>
#include <new>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "media/PublishPipe.h"
#include "conn/RTMPStats.h"
#include "conn/RTSPConnMgr.h"
#include "conn/RTSPPlayer.h"
#include "conn/RTSPScheduler.h"
#include "rtsp/RTPSource.h"
#include "rtmp/RTMPUrl.h"
#include "rtsp/RTSPMessage.h"

namespace RTMP {

namespace {
constexpr const char* kSource = "RTSPConn";
// Release callbacks for events whose payload is a heap object. Handlers that keep the pointer
// clear record.callback so the payload is not freed twice.
void ReleaseRequest(NW::NWEventRecord* record) { delete reinterpret_cast<RTSPRequest*>(record->p1); }
void ReleaseText(NW::NWEventRecord* record) { delete reinterpret_cast<std::string*>(record->p1); }

// The RTSP side's texts name their URL as [URL:"..."] with the login hidden; its query values (tokens)
// are hidden too before a text is logged or reported.
std::string MaskedText(const std::string& text) {
    // Only the first [URL:"..."] is masked. A text without the prefix or its closing quote comes
    // back unchanged. url is the index just after the six-character prefix, so for 'x [URL:"u"]'
    // start is 2, url is 8 and end is 9.
    static const char kPrefix[] = "[URL:\"";
    const size_t start = text.find(kPrefix);
    if (start == std::string::npos)
        return text;
    const size_t url = start + sizeof(kPrefix) - 1;
    const size_t end = text.find("\"]", url);
    if (end == std::string::npos)
        return text;
    return text.substr(0, url) + RTMPUrl::ShownUrl(text.substr(url, end - url).c_str()) + text.substr(end);
}

// A text as one log line: its line feeds (the RTSP side ends its texts with one) become spaces.
std::string OneLine(std::string text) {
    // Trailing line feeds are dropped and inner ones become spaces, so "a\nb\r\n" gives "a b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
}  // namespace

// Both notices reach the connection as events on its own task. With no connection set, they are
// ignored.
void RTSPStreamHandler::OnPublisherGone() {
    if (m_conn)
        m_conn->PostEvent(RTSPConn::EV_PUBLISHER_GONE << 16, 0, 0, false, nullptr);
}

void RTSPStreamHandler::OnPipeClosed() {
    if (m_conn)
        m_conn->PostEvent(RTSPConn::EV_PIPE_CLOSED << 16, 0, 0, false, nullptr);
}

RTSPConn::RTSPConn() : NWMagic(kMagic), m_backlog(new OwnerBacklog) {}

// Pending events are flushed before the backlog is released.
RTSPConn::~RTSPConn() {
    Publisher::Release(&m_publisher);
    NW::NWEventFactory::Flush();
    m_backlog->Release();
}

// Attach must succeed before the shutdown callback can be registered on the task. If registration
// fails, the task is detached again so the connection holds no task.
uint32_t RTSPConn::Init(NW::NWTaskMgr* taskMgr, RTSPConnMgr* manager, uint32_t publishId) {
    m_manager = manager;
    uint32_t r = Attach(taskMgr);
    if (r != 0)
        return r;
    NW::NWTask* task = GetTask();
    r = task->OnShutdown(&RTSPConn::_ShutdownCallback, this);
    if (r != 0) {
        Detach();
        return r;
    }
    task->SetName("RTSPConn", this);
    m_publishId = publishId;
    m_streamHandler.SetConn(this);
    return 0;
}

// Copies at most kMaxIdLength characters and writes the terminator itself, so a longer id is cut
// and null gives an empty id.
void RTSPConn::SetId(const char* id) {
    std::strncpy(m_id, id ? id : "", kMaxIdLength);
    m_id[kMaxIdLength] = 0;
}

// Event kinds are posted shifted left by 16 bits. The request's release callback frees it unless
// the handler takes it.
bool RTSPConn::PostRequest(RTSPRequest* request) {
    return PostEvent(EV_REQUEST << 16, uintptr_t(request), 0, false, &ReleaseRequest);
}

void RTSPConn::PostConnectDone(bool success, uintptr_t caller, uint32_t result) {
    // The result is copied by value into the event's payload, with the success flag in p1 and the
    // caller in p2.
    PostEvent(EV_CONNECT_DONE << 16, success ? 1 : 0, caller, &result, sizeof(result), false, nullptr);
}

void RTSPConn::PostSessionEnded(int exitCode) {
    PostEvent(EV_SESSION_ENDED << 16, uintptr_t(exitCode), 0, false, nullptr);
}

// The text is copied to the heap for the connection's task. A failed post deletes the copy, and a
// failed allocation drops the text.
void RTSPConn::PostError(const std::string& text) {
    auto* copy = new (std::nothrow) std::string(text);
    if (copy && !PostEvent(EV_ERROR_TEXT << 16, uintptr_t(copy), 0, false, &ReleaseText))
        delete copy;
}

void RTSPConn::PostSDP(const std::string& text) {
    auto* copy = new (std::nothrow) std::string(text);
    if (copy && !PostEvent(EV_SDP_TEXT << 16, uintptr_t(copy), 0, false, &ReleaseText))
        delete copy;
}

// Handles one event, then runs _CheckShutdown, so any event, including EV_LOOP_DONE and
// EV_SESSION_ENDED, can advance a pending close. An exception closes the connection with
// NW_R_UNEXPECTED.
bool RTSPConn::OnEvent(NW::NWEventRecord& record) {
    try {
        switch (record.Type()) {
        case EV_NONE:
        case EV_PUBLISHER_GONE:
            break;
        case EV_SESSION_ENDED:
            m_sessionActive = false;
            m_playing = false;
            // A failure was logged as it came; an end without one is the source's.
            if (m_targetLevel != LEVEL_CLOSED && m_lastError.empty())
                NW::NWLogWarning(kSource, __LINE__, "RTMP::RTSPConn::_EventProc", "[%s] the source ended the session",
                                 m_id);
            _Close(__LINE__, 0);
            break;
        case EV_CLOSE:
            _Close(__LINE__, 0);
            break;
        case EV_LOOP_DONE:
            if (m_loopCommands > 0)
                --m_loopCommands;
            break;
        case EV_CONNECT_DONE: {
            // A failure reported with result 0 becomes NW_R_FAILURE, so the owner gets a nonzero
            // code for every failed ingest.
            m_playing = record.p1 != 0;
            uint32_t result = 0;
            std::memcpy(&result, record.payload, sizeof(result));
            if (!m_playing && result == 0)
                result = NW::NW_R_FAILURE;
            // An error text already logged from the RTSP side suppresses this generic line.
            if (!m_playing && m_lastError.empty())
                NW::NWLogError(kSource, __LINE__, "RTMP::RTSPConn::_EventProc", "[%s] ingest of %s failed", m_id,
                               m_streamName.c_str());
            if (m_owner)
                m_owner->OnConnectDone(m_playing, record.p2, this, m_playing ? 0 : result);
            break;
        }
        case EV_REQUEST: {
            // The request now belongs to _OnCommand, which passes it to the owner or deletes it.
            record.callback = nullptr;
            _OnCommand(reinterpret_cast<RTSPRequest*>(record.p1));
            break;
        }
        case EV_PACKET:
            record.callback = nullptr;
            _OnPacket(reinterpret_cast<PPacket*>(record.p1));
            break;
        case EV_PIPE_CLOSED:
            _Close(__LINE__, 0);
            break;
        case EV_ERROR_TEXT:
        case EV_SDP_TEXT: {
            record.callback = nullptr;
            auto* text = reinterpret_cast<std::string*>(record.p1);
            if (record.Type() == EV_ERROR_TEXT) {
                *text = MaskedText(*text);
                m_lastError = OneLine(*text);
                NW::NWLogError(kSource, __LINE__, "RTMP::RTSPConn::_EventProc", "[%s] RTSP Kernel: %s", m_id,
                               m_lastError.c_str());
            }
            // Error texts go to the owner whatever m_notify holds; SDP texts go only with
            // NOTIFY_SDP. The text is deleted either way.
            if (m_owner && record.Type() == EV_ERROR_TEXT)
                m_owner->OnError(NW::NWException("RTSP Kernel", text->c_str()), this);
            else if (m_owner && (m_notify & NOTIFY_SDP))
                m_owner->OnSDP(text->c_str(), this);
            delete text;
            break;
        }
        default:
            NW::NWEventFactory::OnEvent(record);
            break;
        }
    } catch (...) {
        NW::NWLogError("RTSPConn", __LINE__, "RTMP::RTSPConn::_EventProc", "Unexcepted error occurred!");
        _Close(__LINE__, NW::NW_R_UNEXPECTED);
    }
    _CheckShutdown();
    return true;
}

// Every request ends here with a result. Known names are "connect", "openNotify" (which stores the
// notification mask) and "stat"; any other name gets NW_R_INVALIDARGS. The owner takes the request
// through OnRequestDone, or it is deleted.
void RTSPConn::_OnCommand(RTSPRequest* request) {
    if (!request)
        return;
    if (request->name == "connect") {
        request->result = _Connect(request);
    } else if (request->name == "openNotify") {
        m_notify = request->number;
        request->result = 0;
    } else if (request->name == "stat") {
        if (!m_stats) {
            request->result = NW::NW_R_INVALIDPOINTER;
        } else {
            RTMPStats::Counters c = m_stats->GetCounters();
            // The counters are a snapshot taken under the record's shared lock. Name and token
            // appear only once a publisher exists.
            AMF::AMFVarPtr object(new (std::nothrow) AMF::AMF0Object);
            if (!object) {
                request->result = NW::NW_R_NOMEMORY;
            } else {
                auto* t = static_cast<AMF::AMFTable*>(object.get());
                t->SetNumber("totalBytesRecv", double(c.bytesReceived));
                t->SetNumber("totalBytesSent", double(c.bytesSent));
                t->SetNumber("totalPacketsRecv", double(c.messagesReceived));
                t->SetNumber("totalPacketsSent", double(c.messagesSent));
                t->SetString("type", "livePublisher");
                if (m_publisher) {
                    t->SetString("name", m_publisher->GetStreamName().c_str());
                    t->SetNumber("token", double(m_publisher->GetPublishId()));
                }
                request->value = object;
                request->result = 0;
            }
        }
    } else {
        request->result = NW::NW_R_INVALIDARGS;
    }
    if (m_owner)
        m_owner->OnRequestDone(request, this);
    else
        delete request;
}

// Validates the URL length and the streamName member, replaces any publisher, records the redacted
// URL and posts the player's creation to the RTSP loop. A result of 0 means only that the command
// was posted; the outcome comes back as EV_CONNECT_DONE.
uint32_t RTSPConn::_Connect(RTSPRequest* request) {
    AMF::AMF0Object* options = AMF::AsObject(request->object);
    if (request->text.empty() || request->text.size() > kMaxUrlLength || !options)
        return NW::NW_R_INVALIDARGS;
    AMF::AMFString* name = AMF::AsString(options->GetMember("streamName"));
    if (!name)
        return NW::NW_R_INVALIDARGS;
    std::string streamName = name->c_str();
    // A connection that is already closing refuses a new connect.
    if (m_targetLevel == LEVEL_CLOSED)
        return NW::NW_R_UNEXPECTED;
    m_options = request->object;
    m_streamName.Assign(streamName.c_str());

    bool overTCP = false;
    if (AMF::AMFBool* tcp = AMF::AsBool(options->GetMember("overTCP")))
        overTCP = tcp->GetValue();
    if (overTCP) {
        // Read only for RTP over TCP and only within (0, 4294967295). The value is rounded, so
        // 1500.6 gives 1501.
        AMF::AMFNumber* size = AMF::AsNumber(options->GetMember("maxRTCPPacketSize"));
        double v = size ? size->GetDouble() : 0;
        if (v > 0 && v < 4294967295.0)
            setMaxRTCPPacketSize(unsigned(std::llround(v)));
    }

    RTSPScheduler* scheduler = m_manager ? m_manager->GetScheduler() : nullptr;
    if (!scheduler || !scheduler->GetEnv())
        return NW::NW_R_NOMEMORY;

    // Any earlier publisher is released before a new one is made for the same connection.
    Publisher::Release(&m_publisher);
    m_publisher = new (std::nothrow) Publisher;
    if (!m_publisher)
        return NW::NW_R_FAILURE;
    uint32_t r = m_publisher->Init(int32_t(m_publishId), streamName.c_str(), &m_streamHandler);
    if (r != 0) {
        Publisher::Release(&m_publisher);
        return r;
    }
    if (!m_publisher->Start()) {
        Publisher::Release(&m_publisher);
        return NW::NW_R_FAILURE;
    }
    request->publishId = uint32_t(m_publisher->GetPublishId());
    request->streamName = m_publisher->GetStreamName().c_str();
    // The URL is redacted before it is stored in the stats or logged. The unredacted text goes
    // only to the loop.
    const std::string shownUrl = RTMPUrl::ShownUrl(rtspwire::RedactUrl(request->text).c_str());
    if (m_stats) {
        m_stats->SetUrl(shownUrl.c_str());
        m_stats->SetStreamName(1, streamName.c_str());
    }
    m_lastError.clear();
    NW::NWLogDebug(kSource, __LINE__, "RTMP::RTSPConn::_Connect", "[%s] ingest of %s as %s (RTP over %s)", m_id,
                   shownUrl.c_str(), streamName.c_str(), overTCP ? "TCP" : "UDP");

    // Everything the loop needs is copied into the lambda here, on the connection's task, so the
    // loop thread reads neither the request nor the manager's options.
    std::string url = request->text;
    std::string userAgent = m_manager->GetUserAgent();
    uintptr_t caller = request->caller;
    const int64_t dead = m_manager->GetOption(RTSPConnMgr::OPTION_DEADCONNTIMEOUT);
    const int64_t active = m_manager->GetOption(RTSPConnMgr::OPTION_ACTIVECONNTIMEOUT);
    RTSPConn* self = this;
    bool posted = _RunOnLoop([self, scheduler, url, userAgent, caller, overTCP, dead, active]() {
        UsageEnvironment* env = scheduler->GetEnv();
        // A new connect replaces the session of an earlier one, whose end the connection is not told.
        if (RTSPPlayer* old = self->GetLoopPlayer()) {
            old->DetachConn();
            self->SetLoopPlayer(nullptr);
            old->Shutdown(EXIT_REQUESTED);
        }
        // If no player can be made, both a failed connect and a session end are posted. The owner
        // then hears of the failure, and the shutdown wait on m_sessionActive is released.
        RTSPPlayer* player = env ? RTSPPlayer::createNew(*env, scheduler, self) : nullptr;
        if (!player) {
            self->PostConnectDone(false, caller, NW::NW_R_NOMEMORY);
            self->PostSessionEnded(EXIT_ENDED);
            return;
        }
        self->SetLoopPlayer(player);
        player->Describe(url.c_str(), userAgent.c_str(), caller, overTCP, dead, active);
    });
    if (!posted)
        return NW::NW_R_UNEXPECTED;
    // Set only once the command is queued. _CheckShutdown waits on it until EV_SESSION_ENDED
    // clears it.
    m_sessionActive = true;
    m_shutdownSent = false;
    return 0;
}

// Every posted command raises m_loopCommands and posts EV_LOOP_DONE afterwards, even when it
// throws. _CheckShutdown waits for the count to reach 0, so the connection is not freed while the
// loop still holds self.
bool RTSPConn::_RunOnLoop(std::function<void()> command) {
    RTSPScheduler* scheduler = m_manager ? m_manager->GetScheduler() : nullptr;
    RTSPConn* self = this;
    bool posted = scheduler && scheduler->Post([self, command = std::move(command)]() {
        try {
            command();
        } catch (...) {
            NW::NWLogError("RTSPConn", __LINE__, "RTMP::RTSPConn::_RunOnLoop", "Unexcepted error occurred!");
        }
        // The last touch: once the connection has handled this it may be freed.
        self->PostEvent(EV_LOOP_DONE << 16, 0, 0, false, nullptr);
    });
    if (posted)
        ++m_loopCommands;
    return posted;
}

void RTSPConn::_OnPacket(PPacket* packet) {
    if (!packet)
        return;
    // Nothing goes into the hub once the connection has begun to leave it.
    if (!m_publisher || m_runLevel < LEVEL_RUNNING) {
        delete packet;
        return;
    }
    // Times stay absolute: the hub and the chunk writer work on absolute time.
    packet->header.runningTime = packet->header.timestamp;
    m_publisher->QueuePacket(*packet);
    m_packetsIn.fetch_add(1);
    // The bytes counted are the header's length.
    if (m_stats)
        m_stats->AddReceived(1, packet->header.length);
    // The packet object then goes to the owner when NOTIFY_PACKET is set, and is deleted here
    // otherwise.
    if (m_owner && (m_notify & NOTIFY_PACKET))
        m_owner->OnPacket(packet, this);
    else
        delete packet;
}

// Only the first close counts. Later calls keep its line and reason, which appear in the close
// log.
void RTSPConn::_Close(uint32_t line, uint32_t reason) {
    if (m_targetLevel == LEVEL_CLOSED)
        return;
    m_targetLevel = LEVEL_CLOSED;
    m_closeLine = line;
    m_closeReason = reason;
}

// Steps through the run levels while nothing holds them back, so one call can go from release to
// closed. RUNNING waits for the session and loop commands. RELEASE leaves the manager's list,
// stops the publisher, logs and tells the owner. DRAIN waits for queued events, and CLOSED
// detaches the task.
void RTSPConn::_CheckShutdown() {
    if (m_targetLevel != LEVEL_CLOSED)
        return;
    if (m_runLevel == LEVEL_RUNNING) {
        // The player's shutdown is posted once; m_shutdownSent keeps later events from posting it
        // again.
        if (m_sessionActive && !m_shutdownSent) {
            m_shutdownSent = true;
            RTSPConn* self = this;
            // The session may have ended on its own meanwhile: then there is no player, and its
            // EV_SESSION_ENDED is on its way.
            bool posted = _RunOnLoop([self]() {
                if (RTSPPlayer* player = self->GetLoopPlayer())
                    player->Shutdown(EXIT_REQUESTED);
            });
            // A stopped RTSP thread has closed every player already.
            if (!posted)
                m_sessionActive = false;
        }
        if (m_sessionActive || m_loopCommands > 0)
            return;
        m_runLevel = LEVEL_RELEASE;
    }
    if (m_runLevel == LEVEL_RELEASE) {
        if (m_manager)
            m_manager->MoveToClosing(this);
        if (m_publisher)
            m_publisher->Stop();
        NW::NWLogDebug(kSource, __LINE__, "RTMP::RTSPConn::_CheckShutdown",
                       "[%s] ingest closed (line %u, code %u)%s", m_id, m_closeLine, m_closeReason,
                       m_lastError.empty() ? "" : ("; last error: " + m_lastError).c_str());
        if (m_owner)
            m_owner->OnClose(0, __LINE__, this);
        m_runLevel = LEVEL_DRAIN;
    }
    if (m_runLevel == LEVEL_DRAIN) {
        // Events still queued must run first; the next handled event calls here again.
        if (GetQueuedCount() > 0)
            return;
        m_runLevel = LEVEL_CLOSED;
        Detach();  // the task's shutdown action finishes
    }
}

// Runs once the detached task shuts down. The event is freed first, then the owner is told and
// cleared and the publisher is released. Removal through the manager, or plain deletion, happens
// even if those steps throw, and conn must not be used after it.
void RTSPConn::_ShutdownCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* conn = static_cast<RTSPConn*>(event->argument);
    event->Free();
    try {
        NW::NWEventFactory& factory = *conn;
        factory.Flush();
        if (conn->m_owner)
            conn->m_owner->OnShutdown(conn);
        conn->m_owner = nullptr;
        Publisher::Release(&conn->m_publisher);
    } catch (...) {
        NW::NWLogError("RTSPConn", __LINE__, "RTMP::RTSPConn::_ShutdownCallback", "Unexcepted error occurred!");
    }
    if (conn->m_manager)
        conn->m_manager->RemoveConn(conn);  // deletes the connection
    else
        delete conn;
}

}  // namespace RTMP
