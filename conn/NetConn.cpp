/*
 * Runs one RTMP client connection on its task queue: each Post method packs an event type into the
 * upper 16 bits of an event word, and _OnEvent dispatches on it. After accept the handshake runs
 * in a fixed order: one byte of C0, then a C1 block, then S0S1S2 queued as raw bytes, then C2 once
 * those are sent, and only then chunked messages. Commands are dropped until connect is accepted.
 * After that they go to the owner when there is one, or to the built-in handlers. Stream messages
 * go to NetStream objects kept by id in m_streams. getStreamLength answers are asynchronous: each
 * waiting lookup keeps a copy of its command under a token in m_lengthLookups and holds one
 * reference. That reference is given back when the answer arrives, when the event is dropped, or
 * when the lookup is cancelled.
 */
#include "conn/NetConn.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "NW/NWLogger.h"
#include "conn/FileLookups.h"
#include "conn/NetStream.h"
#include "platform/Time.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(NetConn);

namespace {

// Builds an AMF0 info object with level and code, and with description only when one is given. The
// object is wrapped in the returned pointer right after it is created.
AMF::AMFVarPtr InfoObject(const char* level, const char* code, const char* description) {
    auto* object = new ::AMF::AMF0Object;
    ::AMF::AMFVarPtr ptr(object);
    object->SetString("level", level);
    object->SetString("code", code);
    if (description)
        object->SetString("description", description);
    return ptr;
}

// The stream a name asks for: a query ("cam?token=x") is for the application, as in play and publish.
std::string WithoutQuery(const char* name) {
    // Only the first '?' splits the name, and everything after it is dropped. A name with no '?'
    // comes back whole. name must not be null.
    const char* query = std::strchr(name, '?');
    return query ? std::string(name, query) : std::string(name);
}

}  // namespace

// Stream ids start at 1 because id 0 carries connection-level commands, which _OnEvent sends to
// HandleCommand. Lookup tokens also start at 1 and never take 0.
NetConn::NetConn()
    : m_nextStreamId(1), m_tickingStreams(0), m_clientId{}, m_publishId(0), m_commandPhase(PHASE_WAIT_CONNECT),
      m_dumpFile(nullptr), m_nextLookup(1) {}

// Lookups and streams are cleared before the dump file is closed. The file is closed only if
// _OnShutdownCleanup has not closed it already.
NetConn::~NetConn() {
    m_lengthLookups.Clear();
    m_streams.Clear();
    if (m_dumpFile)
        std::fclose(m_dumpFile);
}

// The publish id is stored before the core starts. _ReplyStreamLength later passes it to
// IsPublished.
uint32_t NetConn::Start(NW::NWTaskMgr* taskMgr, INetConnManager* manager, NW::NWRateLimiter* limiter,
                        NW::NWSocket* socket, uint32_t publishId) {
    m_publishId = publishId;
    return StartCore(taskMgr, manager, limiter, socket, "NetConn");
}

// The accept flag travels in p1 as 1 or 0. _OnEvent uses it only while the connection is still
// pending, so a second accept is ignored.
void NetConn::PostAccept(bool accept) { PostEvent(uint32_t(EV_ACCEPT) << 16, accept ? 1 : 0, 0, false, nullptr); }

void NetConn::PostTick() { PostEvent(uint32_t(EV_TICK) << 16, 0, 0, false, nullptr); }

// The time-out travels in p1. The check itself runs only while the connection's target level is
// open.
void NetConn::PostPublishCheck(uint64_t timeoutMs) {
    PostEvent(uint32_t(EV_PUBLISH_CHECK) << 16, timeoutMs, 0, false, nullptr);
}

// A count of one means the stream that just started is the only publisher.
void NetConn::NotePublishStart(int64_t nowMs) {
    // The first publishing stream starts the clock; with others, the bound is older already.
    if (GetPublishingStreams() == 1)
        m_publishMediaFrom.store(nowMs, std::memory_order_relaxed);
}

// Counts the publishing streams and marks as idle each one whose last media is at least timeoutMs
// old. It tracks the oldest last-media time among the others. Example: timeout 10000 and now
// 50000. Stream A last sent at 38000, which is 12000 ago, so it is idle. Stream B last sent at
// 45000, so it is not. The connection stays, A's publish ends, and 45000 is stored.
void NetConn::_CheckPublishers(uint64_t timeoutMs) {
    const int64_t now = int64_t(plat::MonotonicMs());
    std::vector<uint32_t> idle;
    uint32_t publishing = 0;
    int64_t oldest = now;
    // Idle ids are only collected during the walk; the streams are acted on after it ends.
    m_streams.ForEach([&](int32_t id, NetStream* stream) {
        if (!stream->IsPublishing())
            return;
        ++publishing;
        if (now - stream->GetLastMediaMs() >= int64_t(timeoutMs))
            idle.push_back(uint32_t(id));
        else
            oldest = std::min(oldest, stream->GetLastMediaMs());
    });
    // The publishing != 0 test matters. Without it, a connection that publishes nothing would
    // match (0 idle == 0 publishing) and be closed.
    if (publishing != 0 && idle.size() == publishing) {
        // Nothing it publishes comes any more (a frozen encoder, a client that only answers pings): closing
        // it tells every player at once instead of after the dead-connection time-out.
        RequestClose(NW::NW_R_TIMEDOUT, __LINE__);
        return;
    }
    // A silent stream beside ones that bring media: the connection is alive, that publish is not.
    for (uint32_t id : idle)
        if (NetStream* stream = GetStream(id))
            stream->EndIdlePublish();
    // With no live publisher, oldest stays at now.
    m_publishMediaFrom.store(oldest, std::memory_order_relaxed);
}

// The subtype is cut to 8 bits in bits 8–15. The stream id goes in p2, which the EV_STREAM case
// reads to find the stream.
void NetConn::PostStreamEvent(uint32_t streamId, uint32_t subType, uintptr_t argument, NW::NWEventCallback callback) {
    PostEvent(uint32_t(EV_STREAM) << 16 | (subType & 0xFF) << 8, argument, streamId, false, callback);
}

// The length goes as an 8-byte payload and the token goes in p1. _OnEvent copies the length back
// out, and _OnDroppedEvent frees the lookup if the event never runs.
void NetConn::PostStreamLength(uintptr_t token, int64_t lengthMs) {
    PostEvent(uint32_t(EV_STREAM_LENGTH) << 16, token, 0, &lengthMs, sizeof(lengthMs), false, nullptr);
}

// A null id becomes empty, and a long one is cut to the buffer. An empty id later stops _OpenDump
// from naming a file.
void NetConn::SetClientId(const char* id) {
    std::snprintf(m_clientId, sizeof(m_clientId), "%s", id ? id : "");
}

// A deadTimeout of 0 turns the check off. Example: last I/O at 1000, timeout 300; at 1299 the
// connection is not idle, and at 1300 it is.
bool NetConn::IsIdle(uint32_t now, uint32_t deadTimeout) const {
    return deadTimeout != 0 && now >= m_lastIoTime + deadTimeout;
}

bool NetConn::IsSafeStreamName(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return false;
    // No absolute path, no drive letter, no parent folder, nothing a file name cannot hold.
    if (name[0] == '/' || name[0] == '\\')
        return false;
    // A letter followed by a colon, such as "C:x", is refused as a drive letter.
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
        std::strncmp(name, "mp4:", 4) != 0 && std::strncmp(name, "mp3:", 4) != 0)
        return false;
    // segment marks the start of the current path part. Each part is checked when a separator or
    // the end is reached.
    const char* segment = name;
    for (const char* p = name;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c == '\0') {
            // Only a part that is exactly ".." is refused, so "a/../b" fails while "a..b" and
            // "..." pass.
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.')
                return false;
            if (c == '\0')
                break;
            segment = p + 1;
            continue;
        }
        // Control characters and DEL are refused anywhere in the name.
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// ---- events ----

void NetConn::_OnEvent(NW::NWEventRecord& record) {
    switch (record.Type()) {
    case EV_START:
        // The connection waits in the manager's pending list until an accept event moves it to
        // running.
        m_lastIoTime = m_acceptTime = Now();
        m_runLevel = LEVEL_PENDING;
        if (m_manager)
            m_manager->AddPending(this);
        break;
    case EV_ACCEPT:
        if (m_runLevel == LEVEL_PENDING)
            _OnAccept(record.p1 != 0);
        break;
    case EV_PING:
        _OnPing();
        break;
    case EV_COMMAND: {
        // A null command has nothing to do.
        MCommand* command = record.P1<MCommand>();
        if (command == nullptr)
            break;
        // A non-zero p2 means a received command to handle; zero means a command to send. In the
        // first case p1 is cleared so the record no longer holds the command, which is deleted
        // here.
        if (record.p2 != 0) {
            record.p1 = 0;  // taken
            // Stream 0 is the connection itself. An id below m_nextStreamId with no stream was
            // handed out and later closed, so it gets a refusal status. Ids never handed out are
            // dropped silently.
            if (command->m_streamId == 0) {
                HandleCommand(command);
            } else if (NetStream* stream = GetStream(command->m_streamId)) {
                stream->HandleCommand(command);
            } else if (command->m_streamId < m_nextStreamId) {
                _RefuseStreamCommand(*command);
            }
            delete command;
        } else {
            SendCommand(*command);
            // A refused client has nothing left to do here: it goes once the refusal is written.
            auto* reply = dynamic_cast<MRConnect*>(command);
            if (reply && reply->GetKind() == MRConnect::KIND_REJECTED)
                _CloseOnceSent();
        }
        // Flush runs after either branch so replies and sent commands go out in this event.
        Flush();
        break;
    }
    case EV_STREAM:
        if (NetStream* stream = GetStream(uint32_t(record.p2)))
            stream->OnEvent(record);
        break;
    case EV_TICK:
        m_streams.ForEach([](int32_t, NetStream* stream) { stream->Tick(); });
        break;
    case EV_PUBLISH_CHECK:
        if (m_targetLevel == LEVEL_OPEN)
            _CheckPublishers(uint64_t(record.p1));
        break;
    case EV_STREAM_LENGTH: {
        int64_t length = -1;
        // memcpy reads the length without assuming the payload is aligned.
        std::memcpy(&length, record.payload, sizeof(length));
        _OnStreamLength(record.p1, length);
        break;
    }
    default:
        // Event types not listed here run their own callback, if they have one.
        if (record.callback)
            NW::NWEventRecord::Invoke(record);
        break;
    }
}

// Only stream-length events need extra work when dropped: their lookup would otherwise keep its
// command and its reference forever. TakeKey finds the lookup only if it is still waiting, so one
// already answered or cancelled is not released twice.
void NetConn::_OnDroppedEvent(NW::NWEventRecord& record) {
    if (record.Type() != EV_STREAM_LENGTH) {
        NetConnCore::_OnDroppedEvent(record);
        return;
    }
    if (MCommand* command = m_lengthLookups.TakeKey(int32_t(record.p1))) {
        delete command;
        Release();
    }
}

// Both the accept and the refusal path first make the connection running and register it with the
// limiter and the manager. Accept waits for the one C0 byte; refusal tells the owner and closes.
void NetConn::_OnAccept(bool accept) {
    m_lastIoTime = m_acceptTime = Now();
    m_runLevel = LEVEL_RUNNING;
    if (m_limiter) {
        m_limiter->Register(this);
        m_registered = 1;
    }
    if (m_manager)
        m_manager->MoveToActive(this);
    NW::NWSockAddr local, peer;
    // The addresses are used only when both socket calls succeed.
    const bool haveAddresses = GetSockName(&local) == 0 && GetPeerName(&peer) == 0;
    if (m_stats && haveAddresses)
        m_stats->SetAddresses(local, peer, m_acceptTime);
    if (accept) {
        _StartFixedRecv(RECV_C0, 1);
    } else {
        if (m_owner && haveAddresses)
            m_owner->OnRejected(local, peer, 0);
        RequestClose(0, __LINE__);
    }
    if (m_notifyFlags & 0x80)
        _OpenDump();
}

void NetConn::_OnPing() {
    // Pings go only to an open connection whose handshake is done.
    if (m_targetLevel != LEVEL_OPEN || !IsEstablished())
        return;
    _SendPing();
}

// ---- dump of received bytes (notify flag 0x80) ----

void NetConn::_OpenDump() {
    if (m_dumpFile)
        return;
    // The client id names the file: only letters and digits may reach the file system.
    if (m_clientId[0] == '\0')
        return;
    // Any character that is not a letter or digit means no dump. Example: id "ab12" writes
    // "ab12-recv.bin" in the working folder.
    for (const char* p = m_clientId; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return;
    std::string name = std::string(m_clientId) + "-recv.bin";
    m_dumpFile = std::fopen(name.c_str(), "wb");
}

// Writes only the newly received bytes. Example: 100 readable bytes with newBytes 40 gives old =
// 60; the first 60 are skipped and the last 40 written. min() makes old 0 when newBytes exceeds
// what is readable. Rewind and Skip(pos) then put the read position back where it was, so the
// parser sees the buffer unchanged.
void NetConn::_WriteDump(uint32_t newBytes) {
    if (!(m_notifyFlags & 0x80))
        return;
    _OpenDump();
    if (!m_dumpFile)
        return;
    NW::NWBuffer& in = m_parser.GetInputBuffer();
    const uint32_t old = in.GetReadable() - std::min(newBytes, in.GetReadable());
    const uint32_t pos = in.GetReadPos();
    in.Skip(old);
    uint32_t got = 0;
    while (const uint8_t* run = in.ReadChunk(0, &got)) {
        if (got == 0)
            break;
        std::fwrite(run, 1, got, m_dumpFile);  // write errors are ignored: the dump is a diagnostic
    }
    in.Rewind();
    in.Skip(pos);
    std::fflush(m_dumpFile);
}

// ---- handshake ----

void NetConn::_OnHandshakeRecv(uint32_t phase, NW::NWBuffer& data) {
    // Each handshake phase comes from the fixed-size receive started by the step before it.
    switch (phase) {
    case RECV_C0:
        _HSK_ParseRtmpVersion(data);
        break;
    case RECV_C1:
        _HSK_ParseRequest(data);
        break;
    case RECV_C2:
        _HSK_ParseAck(data);
        break;
    default:
        break;
    }
}

void NetConn::_HSK_ParseRtmpVersion(NW::NWBuffer& data) {
    uint8_t byte = 0;
    // The version byte is peeked before ParseC0 reads it so the error message can show it.
    data.Peek(&byte, 1);
    if (m_handshake.ParseC0(data) != 0) {
        char message[64];
        std::snprintf(message, sizeof(message), "Unrecognized rtmp version[%d].", int(byte));
        _ReportError("RTMP::NetConn::_HSK_ParseRtmpVersion", message);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    _StartFixedRecv(RECV_C1, Handshake::kBlockSize);
}

void NetConn::_HSK_ParseRequest(NW::NWBuffer& data) {
    if (m_handshake.MakeS0S1S2(data) != 0) {
        _ReportError("RTMP::NetConn::_HSK_ParseRequest", "Invalid handshake data.");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    // The S0S1S2 reply is queued as a raw item. C2 is read only after _OnRawSent reports that it
    // has been written.
    m_queue.AppendEx(data, ITEM_RAW_3);
    Flush();
}

void NetConn::_OnRawSent(uint32_t sendPhase) {
    // Starting the C2 receive here keeps the client's C2 from being read before this side's reply
    // has gone out.
    if (sendPhase == SEND_RAW_3)
        _StartFixedRecv(RECV_C2, Handshake::kBlockSize);
}

void NetConn::_HSK_ParseAck(NW::NWBuffer& data) {
    if (m_handshake.VerifyC2(data) != 0) {
        _ReportError("RTMP::NetConn::_HSK_ParseAck", "Invalid handshake data.");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    m_sendPhase = SEND_CHUNKS;
    // Both directions carried one version byte and two blocks (C0+C1+C2 and S0+S1+S2), so the same
    // count is recorded for sent and received.
    const uint32_t bytes = 1 + 2 * Handshake::kBlockSize;
    _CountHandshake(bytes, bytes);
    _StartChunkRecv();
}

// ---- receive: routing and dispatch ----

uint32_t NetConn::_MaxPendingBytes() const {
    // Until connect is accepted a client has no business sending large messages; after it, the
    // connection's share of reassembly stays bounded too.
    return m_commandPhase == PHASE_WAIT_CONNECT ? kMaxPreConnectBytes : kMaxReassemblyBytes;
}

void NetConn::_OnStreamChunk(const PacketHeader& header, const ChunkData& data) {
    if (NetStream* stream = GetStream(header.streamId)) {
        stream->OnMessage(header, data);
        return;
    }
    // A stream the server has closed (say when its publisher left): a client that retries a play there
    // must hear why nothing comes. Its media is dropped unread, as is anything on ids never handed out.
    const uint32_t type = header.typeId & 0xFF;
    // Only command messages are rebuilt for closed streams. Media, and anything on ids at or above
    // m_nextStreamId, is ignored.
    if ((type != MSG_COMMAND && type != MSG_COMMAND_AMF3) || header.streamId >= m_nextStreamId)
        return;
    // m_orphans reassembles chunks. A null result means the message is not complete yet.
    PPacket* packet = m_orphans.Add(header, data);
    if (packet == nullptr)
        return;
    _CountMessageRecv();
    MCommand* command = DecodeCommand(*packet);
    // The chunk stream is reset after decoding so the next message on it starts from empty.
    m_orphans.Reset(header.chunkStreamId);
    if (command == nullptr)
        return;
    _RefuseStreamCommand(*command);
    delete command;
    Flush();
}

// Example: a publish on closed stream 4 gets onStatus with level error, code
// NetStream.Publish.BadName and "Stream 4 does not exist." on chunk stream 3 with transaction 0.
// Status and result messages get no answer, so two sides never answer each other forever.
void NetConn::_RefuseStreamCommand(const MCommand& command) {
    const char* code = "NetStream.Play.Failed";
    switch (command.GetCommandId()) {
    case CMD_PLAY:
    case CMD_PLAY2:
        code = "NetStream.Play.StreamNotFound";
        break;
    case CMD_PUBLISH:
        code = "NetStream.Publish.BadName";
        break;
    case CMD_PAUSE:
    case CMD_PAUSE_RAW:
        code = "NetStream.Pause.Failed";
        break;
    case CMD_CLOSE_STREAM:
        // What it asks for is already so, as for a stream that plays nothing.
    case CMD_ON_STATUS:
    case CMD_RESULT:
    case CMD_ERROR:
    case CMD_WARNING:
        return;
    default:
        break;
    }
    char description[64];
    std::snprintf(description, sizeof(description), "Stream %u does not exist.", command.m_streamId);
    MCommand status(3, 0, command.m_streamId);
    status.SetName("onStatus");
    status.SetTransactionId(0);
    status.SetInfoString("level", "error");
    status.SetInfoString("code", code);
    status.SetInfoString("description", description);
    SendCommand(status);
}

void NetConn::_ResetStreamChannels(uint32_t chunkStreamId) {
    // Every stream and the orphan reassembler drop any partial message on this chunk stream.
    m_streams.ForEach([chunkStreamId](int32_t, NetStream* stream) { stream->ResetChannel(chunkStreamId); });
    m_orphans.Reset(chunkStreamId);
}

void NetConn::_OnStreamControl(uint32_t type, uint32_t streamId, uint32_t value) {
    // Control events for an unknown stream id are ignored.
    if (NetStream* stream = GetStream(streamId))
        stream->OnConnEvent(type, value);
}

void NetConn::ReportDecodeFailure(PPacket& packet) {
    _ReportDecodeFailure(packet, NW::NWBuffer::kBlockSize, __LINE__);
}

void NetConn::_OnCommandMessage(PPacket& packet) {
    MCommand* command = DecodeCommand(packet);
    if (command == nullptr) {
        ReportDecodeFailure(packet);
        return;
    }
    // Before connect, only a connect that _AcceptConnect takes goes further; everything else is
    // deleted here.
    if (m_commandPhase == PHASE_WAIT_CONNECT) {
        // Anything before connect is dropped: the client has not said who it is yet.
        if (command->GetCommandId() != CMD_CONNECT || !_AcceptConnect(*command)) {
            delete command;
            return;
        }
    }
    // With an owner, the command passes to it together with the client id and is not deleted here.
    // Without one, the built-in handlers run and the command is freed.
    if (m_owner) {
        command->SetClientId(m_clientId);
        m_owner->OnCommand(command, this);
        return;
    }
    HandleCommand(command);
    delete command;
}

bool NetConn::_AcceptConnect(MCommand& command) {
    // A connect whose third argument is not an object is closed without a reply. One whose object
    // cannot be read gets a failure reply first. Only success moves the phase to normal.
    if (!::AMF::AsObject(command.RefArgument(2))) {
        Flush();
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return false;
    }
    if (!m_url.ReadConnectObject(command.RefArgument(2))) {
        MRConnect reply(MRConnect::KIND_FAILED, command.m_chunkStreamId, 0);
        SendCommand(reply);
        Flush();
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return false;
    }
    m_commandPhase = PHASE_NORMAL;
    return true;
}

// ---- built-in command handlers ----

void NetConn::_Reply(MCommand& command, const char* name, const ::AMF::AMFVarPtr& info) {
    // The reply uses the request's chunk stream, stream id and transaction id, so the client can
    // match it to its call.
    MCommand reply(command.m_chunkStreamId, 0, command.m_streamId);
    reply.SetName(name);
    reply.SetTransactionId(command.GetTransactionId());
    // A null info pointer sends the reply with no info argument.
    if (info)
        reply.SetInfoArgument(info);
    SendCommand(reply);
}

void NetConn::_ReplyError(MCommand& command, const char* code) {
    // The error info has level and code but no description.
    _Reply(command, "_error", InfoObject("error", code, nullptr));
}

void NetConn::HandleCommand(MCommand* command) {
    if (command == nullptr)
        return;
    MCommand& c = *command;
    // Command ids not listed here are ignored. Every path still flushes at the end.
    switch (c.GetCommandId()) {
    case CMD_CONNECT:
        _Connect(c);
        break;
    case CMD_CREATE_STREAM:
        _CreateStreamCommand(c);
        break;
    case CMD_GET_STREAM_LENGTH:
        _GetStreamLength(c);
        break;
    case CMD_CLOSE: {
        MRConnect reply(MRConnect::KIND_CLOSED, c.m_chunkStreamId, 0);
        // The closed reply is written before the connection goes.
        SendCommand(reply);
        _CloseOnceSent();
        break;
    }
    case CMD_DELETE_STREAM:
        // A deleteStream whose third argument is not a number is ignored.
        if (::AMF::AMFNumber* id = ::AMF::AsNumber(c.RefArgument3()))
            RemoveStream(uint32_t(id->GetInteger()));
        break;
    case CMD_RELEASE_STREAM:
        // releaseStream is answered with an empty object and FCPublish with no info; both need a
        // string name.
        if (::AMF::AsString(c.RefArgument3()))
            _Reply(c, "_result", ::AMF::AMFVarPtr(new ::AMF::AMF0Object));
        else
            _ReplyError(c, "NetStream.releaseStream.Failed");
        break;
    case CMD_FC_PUBLISH:
        if (::AMF::AsString(c.RefArgument3()))
            _Reply(c, "_result", ::AMF::AMFVarPtr());
        else
            _ReplyError(c, "NetStream.FCPublish.Failed");
        break;
    case CMD_FC_UNPUBLISH:
        // FCUnpublish sends onFCUnpublish, then onStatus, then the _result, in that order.
        // Example: name "cam" gives the description "'cam' is now unpublished."
        if (::AMF::AMFString* name = ::AMF::AsString(c.RefArgument3())) {
            MCommand notice(c.m_chunkStreamId, 0, c.m_streamId);
            notice.SetName("onFCUnpublish");
            notice.SetTransactionId(0);
            notice.SetInfoString("code", "NetStream.Unpublish.Success");
            notice.SetInfoString("description", name->c_str());
            SendCommand(notice);
            std::string description = std::string("'") + name->c_str() + "' is now unpublished.";
            MCommand status(c.m_chunkStreamId, 0, c.m_streamId);
            status.SetName("onStatus");
            status.SetTransactionId(0);
            status.SetInfoString("level", "status");
            status.SetInfoString("code", "NetStream.Unpublish.Success");
            status.SetInfoString("description", description.c_str());
            SendCommand(status);
            _Reply(c, "_result", ::AMF::AMFVarPtr());
        } else {
            _ReplyError(c, "NetStream.FCUnpublish.Failed");
        }
        break;
    default:
        break;
    }
    Flush();
}

void NetConn::_Connect(MCommand& c) {
    // Repeats the checks of _AcceptConnect, because a connect handed to the owner can come back
    // here.
    if (!::AMF::AsObject(c.RefArgument(2))) {
        Flush();
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    if (!m_url.ReadConnectObject(c.RefArgument(2))) {
        MRConnect reply(MRConnect::KIND_FAILED, c.m_chunkStreamId, 0);
        SendCommand(reply);
        Flush();
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    if (m_stats) {
        m_stats->SetUrl(m_url.GetApp());
        if (const char* udata = m_url.GetQueryArg("udata", false))
            m_stats->SetTableValue("udata", udata);
    }
    // Window size, peer bandwidth (limit type 2) and stream-begin for stream 0 are all sent before
    // the connect _result.
    MCtrlSetWndSize window(m_ackWindow);
    SendCommand(window);
    MCtrlSetBandWidth bandwidth(m_ackWindow, 2);
    SendCommand(bandwidth);
    MCtrlUserCtrl begin(CTRL_STREAM_BEGIN, 0);
    SendCommand(begin);
    // The object encoding read from the connect object is echoed in the reply.
    MRConnect reply(MRConnect::KIND_SUCCESS, c.m_chunkStreamId, double(m_url.GetObjectEncoding()));
    reply.SetInfoString("clientid", m_clientId);
    SendCommand(reply);
}

uint32_t NetConn::_CreateStream(uint32_t* id) {
    // The quota is checked before anything is created, so a refused request changes no state.
    if (m_streams.Count() >= kMaxStreams)
        return NW::NW_R_QUOTA;
    NetStream* stream = nullptr;
    try {
        stream = new NetStream;
    } catch (...) {
        return NW::NW_R_NOMEMORY;
    }
    // Ids only grow, so a closed stream's id is never handed out again on this connection. That is
    // why ids below m_nextStreamId with no stream count as closed.
    const uint32_t streamId = m_nextStreamId++;
    stream->Attach(this, streamId, m_owner);
    m_streams.Insert(int32_t(streamId), stream);
    *id = streamId;
    return 0;
}

void NetConn::_CreateStreamCommand(MCommand& c) {
    uint32_t id = 0;
    const uint32_t r = _CreateStream(&id);
    // Reaching the stream quota closes the connection. Any other failure sends an error reply.
    if (r == NW::NW_R_QUOTA) {
        // A client that opens stream after stream is not playing anything.
        NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::HandleCommand",
                       "[%s] Too many streams [%u] on one connection, closing it.", m_clientId, m_streams.Count());
        RequestClose(NW::NW_R_QUOTA, __LINE__, 0, kTooManyStreams);
        return;
    }
    if (r != 0) {
        _ReplyError(c, "NetStream.CreateStream.Failed");
        return;
    }
    _Reply(c, "_result", ::AMF::NewAMFNumber(double(id)));
}

void NetConn::_GetStreamLength(MCommand& c) {
    ::AMF::AMFString* text = ::AMF::AsString(c.RefArgument3());
    // A request without a string name gets no reply at all.
    if (text == nullptr)
        return;
    const std::string name = WithoutQuery(text->c_str());
    // A client-chosen name reaches the file system only when it cannot leave the media folders.
    if (!IsSafeStreamName(name.c_str())) {
        _ReplyStreamLength(c, -1);
        return;
    }
    if (m_manager == nullptr) {
        _ReplyStreamLength(c, -1);
        return;
    }
    // Past its own bound a client is refused in words, not told the file is missing.
    int64_t refusal = INetConnManager::kLengthNotLookedUp;
    // Once kMaxLengthLookups are waiting, the reply is the not-looked-up length rather than a
    // missing file.
    if (m_lengthLookups.Count() < kMaxLengthLookups) {
        // Tokens stay between 1 and 0x7FFFFFFF so they are positive as int32_t keys. After
        // 0x7FFFFFFF is handed out, the next one is 1.
        const uint32_t token = m_nextLookup++;
        if (m_nextLookup == 0 || m_nextLookup > 0x7FFFFFFF)
            m_nextLookup = 1;
        // A copy of the command is kept so the reply can be built when the answer comes.
        auto* pending = new MCommand(c);
        m_lengthLookups.Insert(int32_t(token), pending);
        AddRef();  // the answer comes back to this connection
        const uint32_t r = m_manager->LookupStreamLength(this, name.c_str(), token);
        // On success the answer arrives later through PostStreamLength.
        if (r == 0)
            return;
        // A failed start undoes both the stored command and the reference. Only NW_R_NOTFOUND is
        // reported as a missing file.
        delete m_lengthLookups.TakeKey(int32_t(token));
        m_refs.fetch_sub(1);
        if (r == NW::NW_R_NOTFOUND)
            refusal = -1;
    }
    _ReplyStreamLength(c, refusal);
}

void NetConn::_OnStreamLength(uintptr_t token, int64_t lengthMs) {
    // A token that is no longer waiting, because it was cancelled or already answered, is ignored.
    MCommand* command = m_lengthLookups.TakeKey(int32_t(token));
    if (command == nullptr)
        return;
    _ReplyStreamLength(*command, lengthMs);
    delete command;
    Flush();
    // Gives back the reference taken when the lookup started.
    Release();
}

void NetConn::_ReplyStreamLength(MCommand& c, int64_t lengthMs) {
    ::AMF::AMFString* text = ::AMF::AsString(c.RefArgument3());
    const std::string name = WithoutQuery(text ? text->c_str() : "");
    MCommand reply(3, 0, c.m_streamId);
    reply.SetTransactionId(c.GetTransactionId());
    if (lengthMs >= 0) {
        reply.SetName("_result");
        // Milliseconds become seconds truncated to two decimals: 12345 ms gives 1234 / 100 =
        // 12.34.
        reply.SetInfoToNumber(double(lengthMs / 10) / 100.0);
    } else if (m_manager && IsSafeStreamName(name.c_str()) && m_manager->IsPublished(m_publishId, name.c_str())) {
        reply.SetName("_result");
        reply.SetInfoToNumber(-1);
    } else {
        // A file that is there but cannot be played, or that could not be looked up, is not told as
        // missing: the description says why.
        const char* reason = lengthMs == INetConnManager::kLengthNotAFile
                                 ? "The file is not a regular file: it cannot be played."
                             : lengthMs == INetConnManager::kLengthUnplayable
                                 ? "The file is empty or not FLV, or broken after its header: it cannot be played."
                             : lengthMs == INetConnManager::kLengthTimedOut
                                 ? FileLookups::Unanswered(NW::NW_R_TIMEDOUT)
                             : lengthMs == INetConnManager::kLengthNotLookedUp
                                 ? FileLookups::Unanswered(NW::NW_R_QUEUEFULL)
                                 : nullptr;
        // A non-null reason that matches none of the first three lengths can only be the
        // not-looked-up case, so it logs NW_R_QUEUEFULL. A null reason logs NW_R_NOTFOUND.
        const uint32_t code = lengthMs == INetConnManager::kLengthNotAFile     ? NW::NW_R_NOTFILE
                              : lengthMs == INetConnManager::kLengthUnplayable ? NW::NW_R_INVALIDFILE
                              : lengthMs == INetConnManager::kLengthTimedOut   ? NW::NW_R_TIMEDOUT
                              : reason                                         ? NW::NW_R_QUEUEFULL
                                                                               : NW::NW_R_NOTFOUND;
        // A player that asks the length first (ffmpeg's) may leave on this answer before its play
        // comes: the log has the reason all the same.
        NW::NWLogWarning("NetConn", __LINE__, "RTMP::NetConn::_ReplyStreamLength",
                         "[%s] Stream %u: getStreamLength of %s failed: %s (code %u, %s)", m_clientId, c.m_streamId,
                         RTMPUrl::ShownName(text ? text->c_str() : "").c_str(),
                         reason ? reason : "no file of the media folder has the name, nor is it published", code,
                         NW::NWResultText(code));
        // Failures send only this onStatus, with the request's transaction id, and no _result.
        MCommand status(3, 0, c.m_streamId);
        status.SetName("onStatus");
        status.SetTransactionId(c.GetTransactionId());
        status.SetInfoString("level", "error");
        status.SetInfoString("code", reason ? "NetStream.Play.Failed" : "NetStream.Play.StreamNotFound");
        if (reason)
            status.SetInfoString("description", reason);
        SendCommand(status);
        return;
    }
    SendCommand(reply);
}

// ---- requests ----

void NetConn::HandleRequest(NetConnRequest* request) {
    if (request == nullptr)
        return;
    // The request's name picks the action. Each branch except a play still in progress stores its
    // result in m_word and tells the owner.
    const char* name = request->m_name;
    uint32_t result = 0;
    auto streamOf = [&](uintptr_t id) { return GetStream(uint32_t(id)); };
    if (std::strcmp(name, "createStream") == 0) {
        uint32_t id = 0;
        result = _CreateStream(&id);
        if (result == NW::NW_R_QUOTA) {
            // As for the createStream command: the application's refusal alone would keep it coming.
            NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::HandleRequest",
                           "[%s] Too many streams [%u] on one connection, closing it.", m_clientId,
                           m_streams.Count());
            RequestClose(NW::NW_R_QUOTA, __LINE__, 0, kTooManyStreams);
        }
        // Any failure, including the quota, is reported to the requester as NW_R_NOMEMORY.
        if (result == 0)
            request->m_callData[0] = id;
        else
            result = NW::NW_R_NOMEMORY;
    } else if (std::strcmp(name, "closeStream") == 0) {
        RemoveStream(uint32_t(request->m_callData[0]));
    } else if (std::strcmp(name, "edgeStream") == 0 || std::strcmp(name, "publishStream") == 0) {
    } else if (std::strcmp(name, "setFlags") == 0) {
        NetStream* stream = streamOf(request->m_callData[0]);
        result = stream ? stream->SetDeliveryFlags(uint32_t(request->m_callData[1])) : NW::NW_R_NOTFOUND;
    } else if (std::strcmp(name, "openNotify") == 0) {
        // Bit 0x80 of these flags turns on the dump of received bytes.
        m_notifyFlags = uint32_t(request->m_callData[0]);
    } else if (std::strcmp(name, "sendUserCtrl") == 0) {
        MCtrlUserCtrl message(uint16_t(request->m_callData[0]), uint32_t(request->m_callData[1]),
                              uint32_t(request->m_callData[2]));
        SendCommand(message);
        Flush();
    } else if (std::strcmp(name, "createPublisher") == 0 || std::strcmp(name, "createPlayer") == 0) {
        // The request carries the command pointer. It is cleared from the request, and the command
        // is deleted on every path of this branch.
        MCommand* command = reinterpret_cast<MCommand*>(request->m_callData[0]);
        request->m_callData[0] = 0;
        NetStream* stream = command ? GetStream(command->m_streamId) : nullptr;
        const bool play = std::strcmp(name, "createPlayer") == 0;
        bool live = false;
        if (stream == nullptr)
            result = NW::NW_R_NOTFOUND;
        else if (!play)
            result = stream->OnPublish(command);
        else
            result = stream->OnPlay(command, uint32_t(request->m_callData[1]),  // what the play may find
                                    m_owner ? request : nullptr, &live);
        // An unfinished play returns without setting m_word or calling OnRequestDone; the stream
        // completes the request later.
        if (play && result == NW::NW_R_INPROGRESS) {
            delete command;
            return;  // the stream answers once the file's look-up has ended
        }
        // What the request answers besides its result: the publish id, or whether the play is live.
        if (result == 0 && stream == GetStream(command->m_streamId))
            request->m_callData[1] = std::strcmp(name, "createPublisher") == 0
                                         ? uintptr_t(stream->GetPublishId())
                                         : uintptr_t(live ? 1 : 0);
        // The result is filled in only when the stream registered under the command's id is still
        // the one that handled it.
        delete command;
    } else if (std::strcmp(name, "stat") == 0) {
        _RequestStat(request);
        // _RequestStat leaves its result in m_word.
        result = request->m_word;
    } else if (std::strcmp(name, "pause") == 0) {
        NetStream* stream = streamOf(request->m_callData[0]);
        result = stream ? stream->Pause(request->m_callData[1] != 0, uint32_t(request->m_callData[2]))
                        : NW::NW_R_NOTFOUND;
    } else if (std::strcmp(name, "setDelay") == 0) {
        NetStream* stream = streamOf(request->m_callData[0]);
        result = stream ? stream->SetDelay(uint32_t(request->m_callData[1])) : NW::NW_R_NOTFOUND;
    } else {
        // Unknown request names are answered with NW_R_NOTIMPLEMENTED.
        result = NW::NW_R_NOTIMPLEMENTED;
    }
    request->m_word = result;
    if (m_owner)
        m_owner->OnRequestDone(request, this);
}

void NetConn::_AppendStreamStats(::AMF::AMF3Array& streams) {
    // Adds each stream's stats as one dense element, in the map's order.
    m_streams.ForEach([&streams](int32_t, NetStream* stream) { streams.AppendDense(stream->GetStats()); });
}

// ---- streams ----

uint32_t NetConn::RemoveStream(uint32_t streamId, bool report, uint32_t reason) {
    // The stream leaves the map first, so no later message or event reaches it while it stops. The
    // owner hears of the close only when report is set.
    NetStream* stream = m_streams.TakeKey(int32_t(streamId));
    if (stream == nullptr)
        return NW::NW_R_NOTFOUND;
    stream->Stop();
    if (INetConnStats* stats = GetStats())
        stats->SetStreamName(streamId, nullptr);
    if (report && m_owner)
        m_owner->OnClose(reason, __LINE__, streamId, m_closeUserCode, this);
    stream->Retire();
    return 0;
}

void NetConn::_StopAllStreams() {
    // Ids first: removal changes the map.
    std::vector<uint32_t> ids;
    // Removing while iterating would change the map under the walk.
    m_streams.ForEach([&ids](int32_t id, NetStream*) { ids.push_back(uint32_t(id)); });
    for (uint32_t id : ids)
        RemoveStream(id, false);
    // Lookups still waiting (for an index build, say) are called off, and their references go with
    // them; one whose answer is already on its way keeps its reference until the answer arrives.
    if (m_manager && m_lengthLookups.Count() > 0) {
        std::vector<uintptr_t> cancelled;
        // The manager lists which tokens it cancelled. Only those still waiting here are freed, so
        // an answer already in flight keeps its entry.
        m_manager->CancelStreamLengths(this, &cancelled);
        for (uintptr_t token : cancelled) {
            if (MCommand* command = m_lengthLookups.TakeKey(int32_t(token))) {
                delete command;
                m_refs.fetch_sub(1);  // the shutdown check reads the count next
            }
        }
    }
}

void NetConn::_OnShutdownCleanup() {
    // Streams, partial orphan messages and waiting lookups are all released. The dump pointer is
    // set to null so the destructor does not close the file a second time.
    m_streams.Clear();
    m_orphans.Clear();
    m_lengthLookups.Clear();
    if (m_dumpFile) {
        std::fclose(m_dumpFile);
        m_dumpFile = nullptr;
    }
}

}  // namespace RTMP
