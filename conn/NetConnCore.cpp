/*
 * The shared core of an RTMP connection. It receives handshake bytes into a fixed region and chunk
 * data into the parser, reassembles and dispatches stream-0 control and command messages, and
 * queues outgoing messages and notifiers that the pump hands to the socket, or to a sink when
 * there is no socket. Posted events run through OnEvent on the connection's task, and socket
 * completions arrive through the two static callbacks. Every entry point ends in CheckShutdown:
 * RequestClose only lowers the target level, and CheckShutdown walks the run level down to it as
 * pending sends, receives and references drain. A notifier in the queue runs only when the pump
 * reaches it, after the sends carrying everything queued before it have completed.
 */
#include "conn/NetConnCore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "NW/NWLogger.h"
#include "platform/Time.h"
#include "rtmpmsg/AMF.h"
#include "rtmp/Command.h"

namespace RTMP {

namespace {

// A process-wide override of Now; while it is null, Now falls back to wall-clock time in whole
// seconds.
std::atomic<NetConnCore::Clock> s_clock{nullptr};

// Appends the readable bytes of src to dst through Peek: src may be a live packet other threads read at
// the same time, whose read cursor must not move.
void AppendReadable(NW::NWBuffer& dst, const NW::NWBuffer& src) {
    // An empty source returns here, so no zero-length vector is peeked into.
    uint32_t left = src.GetReadable();
    if (left == 0)
        return;
    // The bytes go through a temporary copy because Peek reads without moving src's cursor, and
    // the caller's buffer must stay as it is.
    std::vector<uint8_t> bytes(left);
    src.Peek(bytes.data(), left);
    dst.Write(bytes.data(), left);
}

// Bytes a message adds to the queue, counted against the cap.
constexpr uint64_t kMaxQueuedBytes = 64ull * 1024 * 1024;

// Two upper-case hexadecimal digits for each of the first maxBytes readable bytes of the payload.
std::string HexOf(const NW::NWBuffer& payload, uint32_t maxBytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    // At most maxBytes are read. For example, 3 readable bytes and maxBytes 16 give 3 bytes and 6
    // characters.
    std::vector<uint8_t> bytes(std::min(payload.GetReadable(), maxBytes));
    // Peek is not called on an empty vector, and the loop below uses the count Peek returned.
    const uint32_t n = bytes.empty() ? 0 : payload.Peek(bytes.data(), uint32_t(bytes.size()));
    std::string out;
    out.reserve(n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        // The high nibble is written first, so byte 0x5A becomes "5A".
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

// ---- handler defaults: they free what they are given ----

void NetConnHandler::OnCommand(MCommand* command, NetConnCore*) { delete command; }
// Every default takes ownership and deletes, so an override that does not keep the object must
// free it itself.
void NetConnHandler::OnCommandSent(MCommand* copy, NetConnCore*) { delete copy; }
void NetConnHandler::OnPacket(PPacket* packet, NetConnCore*) { delete packet; }
void NetConnHandler::OnDataSent(PPacket* copy, NetConnCore*) { delete copy; }
void NetConnHandler::OnRawData(NW::NWBuffer* copy, NetConnCore*) { delete copy; }

// ---- assembly ----

PPacket* ChunkAssembler::Add(const PacketHeader& header, const ChunkData& data) {
    const int32_t key = int32_t(header.chunkStreamId);
    PPacket* packet = m_packets.Get(key);
    switch (header.pieceKind) {
    case PIECE_FIRST:
    case PIECE_WHOLE:
        // Begins a message: whatever this chunk stream held is a dropped partial message.
        if (packet == nullptr) {
            packet = new PPacket;
            m_packets.Insert(key, packet);
        }
        // Empties whatever payload a previous, unfinished message left before the new message's
        // bytes are written.
        packet->payload.Reset(1);
        packet->header = header;
        packet->payload.Write(data.data, data.length);
        // A first piece leaves the message open (1). A whole piece closes it at once (0), so a
        // later continuation finds nothing to join.
        packet->words[0] = header.pieceKind == PIECE_FIRST ? 1 : 0;
        return header.pieceKind == PIECE_WHOLE ? packet : nullptr;
    case PIECE_MIDDLE:
    case PIECE_LAST:
        // A continuation without its beginning (after an abort) has nothing to join.
        if (packet == nullptr || packet->words[0] == 0)
            return nullptr;
        packet->payload.Write(data.data, data.length);
        if (header.pieceKind == PIECE_MIDDLE)
            return nullptr;
        // The returned header is the one from the last piece.
        packet->header = header;
        packet->words[0] = 0;
        return packet;
    default:
        return nullptr;
    }
}

// Clears the kept packet and marks it idle. The map entry stays, so the next message on that chunk
// stream reuses it.
void ChunkAssembler::Reset(uint32_t chunkStreamId) {
    if (PPacket* packet = m_packets.Get(int32_t(chunkStreamId))) {
        packet->Init(0);
        packet->words[0] = 0;
    }
}

// Drops every kept packet, partial or not.
void ChunkAssembler::Clear() { m_packets.Clear(); }

// ---- construction and start ----

NetConnCore::NetConnCore()
    : m_manager(nullptr), m_socket(nullptr), m_limiter(nullptr), m_sink(nullptr),
      m_recvEvent(nullptr, NW::NW_SOCKEVENT_RECV, &NetConnCore::_RecvDoneCallback, this),
      m_sendEvent(nullptr, NW::NW_SOCKEVENT_SEND, &NetConnCore::_SendDoneCallback, this), m_closeUserCode(0),
      m_lastIoTime(0), m_lastPingTime(0), m_acceptTime(0), m_pendingRecvs(0), m_pendingSends(0),
      m_recvPhase(0), m_sendPhase(0), m_streamsReleased(0), m_cancelledSends(0), m_cancelledRecvs(0),
      m_registered(0), m_ackWindow(kDefaultWindow), m_totals{}, m_ackEnabled(0), m_bytesSinceAck(0),
      m_runLevel(LEVEL_PENDING), m_targetLevel(LEVEL_OPEN), m_closeLine(0), m_closeReason(0), m_currentItem(nullptr),
      m_rawPhase(0), m_queuedBytes(0), m_stats(nullptr), m_owner(nullptr), m_notifyFlags(0), m_eofRetries(0),
      m_hasTask(false), m_refs(0), m_backlog(new OwnerBacklog), m_hsNeed(0), m_hsHave(0) {
    // Both socket events are members reused for every receive and every send. Each carries this
    // connection as the argument that the static callbacks cast back.
    m_recvEvent.attributes |= NW::NWTaskEvent::kEmbedded;
    m_sendEvent.attributes |= NW::NWTaskEvent::kEmbedded;
}

// The queue is dropped first so that notifiers holding command or packet copies free them. The
// socket is detached and the backlog released after that.
NetConnCore::~NetConnCore() {
    _DropQueue();
    NW::NWSocket::Detach(&m_socket);
    m_backlog->Release();
}

void NetConnCore::SetClock(Clock clock) { s_clock.store(clock); }

// Returns seconds. A clock installed with SetClock (for example in tests) replaces wall time for
// every connection.
uint32_t NetConnCore::Now() {
    Clock clock = s_clock.load();
    return clock ? clock() : uint32_t(plat::WallMs() / 1000);
}

// The steps are ordered so that each failure undoes the earlier ones. A failed attach detaches the
// socket, and a failed shutdown registration detaches from the task as well. Only full success
// marks m_hasTask, which later decides how CheckShutdown finishes.
uint32_t NetConnCore::StartCore(NW::NWTaskMgr* taskMgr, INetConnManager* manager, NW::NWRateLimiter* limiter,
                                NW::NWSocket* socket, const char* taskName) {
    if (socket)
        socket->Attach(&m_socket);
    m_manager = manager;
    m_targetLevel = LEVEL_OPEN;
    m_pendingRecvs = 0;
    m_pendingSends = 0;
    m_limiter = limiter;
    // Without a task manager there is no task: the caller drives events and bytes itself, and the
    // final shutdown stage calls _ShutdownCleanup directly.
    if (taskMgr) {
        uint32_t r = Attach(taskMgr);
        if (r != 0) {
            NW::NWSocket::Detach(&m_socket);
            return r;
        }
        NW::NWTask* task = GetTask();
        // The shutdown callback is what runs _ShutdownCleanup after CheckShutdown detaches the
        // task.
        r = task->OnShutdown(&NetConnCore::_ShutdownCallback, this);
        if (r != 0) {
            Detach();
            NW::NWSocket::Detach(&m_socket);
            return r;
        }
        task->SetName(taskName, this);
        m_hasTask = true;
    }
    // Parsed chunks come back to this object through OnChunk. Acknowledgements start enabled with
    // the default window before any window size is received.
    m_parser.SetHandler(this);
    m_ackWindow = kDefaultWindow;
    m_ackEnabled = 1;
    return 0;
}

bool NetConnCore::GetAcknowledgedPosition(uint64_t* position) const {
    // Every byte the socket sends comes from the queue, in order: its count is the queue's.
    *position = 0;
    // The position is zeroed first, so a false return (no socket, or the socket could not tell)
    // still leaves 0.
    return m_socket && m_socket->GetAcknowledgedBytes(position);
}

uint32_t NetConnCore::GetSockName(NW::NWSockAddr* address) {
    // Without a socket the answer is a failure code rather than an address.
    return m_socket ? m_socket->GetSockName(address) : uint32_t(NW::NW_R_FAILURE);
}

uint32_t NetConnCore::GetPeerName(NW::NWSockAddr* address) {
    return m_socket ? m_socket->GetPeerName(address) : uint32_t(NW::NW_R_FAILURE);
}

// fetch_sub returns the previous count, so 1 means this call released the last reference. Only
// during a close is a pump event posted, whose OnEvent pass runs CheckShutdown and can finish the
// stages that waited on references.
void NetConnCore::Release() {
    // The last reference gone during shutdown: the next check may finish it.
    if (m_refs.fetch_sub(1) == 1 && m_targetLevel == LEVEL_CLOSED)
        PostEvent(uint32_t(EV_PUMP) << 16, 0, 0, false, nullptr);
}

void NetConnCore::Resume(int direction) {
    // Every post puts the event type in the upper 16 bits of the first word. Here the direction
    // goes in the byte below it.
    PostEvent(uint32_t(EV_RESUME) << 16 | uint32_t(direction) << 8, 0, 0, false, nullptr);
}

void NetConnCore::PostStart() { PostEvent(uint32_t(EV_START) << 16, 0, 0, false, nullptr); }

void NetConnCore::PostCommand(MCommand* command, bool received) {
    // If the post fails, the command is deleted here. Otherwise _FreePostedCommand deletes it when
    // the record completes without having been taken. p2 carries whether it was received.
    if (!PostEvent(uint32_t(EV_COMMAND) << 16, reinterpret_cast<uintptr_t>(command), received ? 1 : 0, false,
                   &NetConnCore::_FreePostedCommand))
        delete command;
}

void NetConnCore::_FreePostedCommand(NW::NWEventRecord* record) {
    // p1 is cleared after the delete so that nothing later sees the freed pointer.
    delete record->P1<MCommand>();
    record->p1 = 0;
}

bool NetConnCore::PostRequest(NetConnRequest* request) {
    // The completion finds the request still in the record only when it never ran: a connection shut
    // down with records queued completes them without running them.
    return PostEvent(uint32_t(EV_REQUEST) << 16, reinterpret_cast<uintptr_t>(request), reinterpret_cast<uintptr_t>(this),
              false, &NetConnCore::_EndPostedRequest);
}

void NetConnCore::_EndPostedRequest(NW::NWEventRecord* record) {
    NetConnRequest* request = record->P1<NetConnRequest>();
    record->p1 = 0;
    // A request that ran was taken out of the record; its connection may be gone since.
    if (!request)
        return;
    if (auto* conn = record->P2<NetConnCore>())
        conn->_EndDroppedRequest(request);
}

void NetConnCore::PostPing() { PostEvent(uint32_t(EV_PING) << 16, 0, 0, false, nullptr); }

void NetConnCore::PostClose(uint32_t userCode, uint32_t reason) {
    // The user code travels in p1 and the reason in p2. OnEvent passes them back to RequestClose
    // in that order.
    PostEvent(uint32_t(EV_CLOSE) << 16, userCode, reason, false, nullptr);
}

// ---- events ----

bool NetConnCore::OnEvent(NW::NWEventRecord& record) {
    // A connection that is shutting down or closed runs no handlers. _OnDroppedEvent still ends
    // requests so that their callers get an answer.
    if (CheckShutdown() != 0) {
        _OnDroppedEvent(record);
        CheckShutdown();  // a dropped event may have let go of the last reference
        return true;
    }
    // Any exception from a handler closes the connection instead of escaping into the task.
    try {
        switch (record.Type()) {
        case EV_CLOSE:
            RequestClose(uint32_t(record.p2), __LINE__, uint32_t(record.p1));
            break;
        case EV_RESUME:
        case EV_PUMP:
            Flush();
            break;
        case EV_REQUEST: {
            NetConnRequest* request = record.P1<NetConnRequest>();
            record.p1 = 0;  // taken: its completion has nothing left to report
            HandleRequest(request);
            break;
        }
        default:
            _OnEvent(record);
            break;
        }
        // Whatever the event queued (a status, a command reply, a user-control event) is written now,
        // not at the next unrelated send; the handshake sends its own items.
        if (m_runLevel >= LEVEL_RUNNING && m_recvPhase == RECV_CHUNK_DATA)
            Flush();
    } catch (...) {
        NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::_EventProc", "Unexcepted error occurred!");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    // Every event ends in a shutdown check, so a close requested by the handler progresses at
    // once.
    CheckShutdown();
    return true;
}

void NetConnCore::_OnDroppedEvent(NW::NWEventRecord& record) {
    // Only requests carry something that has to be reported. Other dropped events have nothing to
    // release here.
    if (record.Type() == EV_REQUEST) {
        NetConnRequest* request = record.P1<NetConnRequest>();
        record.p1 = 0;
        _EndDroppedRequest(request);
    }
}

void NetConnCore::_EndDroppedRequest(NetConnRequest* request) {
    // A request always ends with its report, also when the connection is going away.
    if (request == nullptr)
        return;
    // The request's result word becomes NW_R_SHUTTINGDOWN before it is handed to the owner.
    request->m_word = NW::NW_R_SHUTTINGDOWN;
    if (m_owner)
        m_owner->OnRequestDone(request, this);
}

void NetConnCore::HandleEvent(NW::NWEventRecord& record) {
    // For callers without a task. It runs the event and then its completion callback, which the
    // task would otherwise invoke, so posted pointers are freed the same way.
    OnEvent(record);
    if (record.callback)
        NW::NWEventRecord::Invoke(record);
}

// ---- receive ----

void NetConnCore::_StartFixedRecv(uint32_t phase, uint32_t n) {
    // A request larger than the region is ignored. The region is allocated once and kept until
    // chunk reception begins.
    if (!_Running() || n > kHandshakeBytes)
        return;
    if (!m_hsRegion)
        m_hsRegion.reset(new uint8_t[kHandshakeBytes]);
    m_recvPhase = phase;
    m_hsNeed = n;
    m_hsHave = 0;
    // With no socket, FeedBytes copies into the region until m_hsHave reaches m_hsNeed.
    if (!m_socket)
        return;  // FeedBytes fills the region
    const uint32_t r = m_socket->Recv(m_hsRegion.get(), n, n, GetTask(), &m_recvEvent);
    // NW_R_INPROGRESS counts as started. Only a started receive is counted as pending, which
    // CheckShutdown waits on.
    if (r != 0 && r != NW::NW_R_INPROGRESS)
        RequestClose(r, __LINE__);
    else
        ++m_pendingRecvs;
}

void NetConnCore::_StartChunkRecv() {
    if (!_Running())
        return;
    // m_hsNeed 0 together with the chunk phase is what FeedBytes checks to route bytes straight to
    // the parser. The handshake region and block are released because they are no longer needed.
    m_recvPhase = RECV_CHUNK_DATA;
    m_hsNeed = 0;
    m_hsRegion.reset();
    m_handshake.ReleaseOwnBlock();
    if (!m_socket)
        return;
    // The socket appends at least one byte to the parser's input buffer, behind any bytes the
    // parser has not yet consumed.
    const uint32_t r = m_socket->RecvBuffer(&m_parser.GetInputBuffer(), 1, GetTask(), &m_recvEvent);
    if (r != 0 && r != NW::NW_R_INPROGRESS)
        RequestClose(r, __LINE__);
    else
        ++m_pendingRecvs;
}

void NetConnCore::_RecvDoneCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* ev = static_cast<NW::NWSockEvent*>(event);
    static_cast<NetConnCore*>(event->argument)->_OnRecvDone(ev->result, ev->n);
}

void NetConnCore::_OnRecvDone(uint32_t status, uint32_t bytes) {
    // Both the idle and the receive timestamps move on every completion, including errors and end
    // of stream.
    m_lastIoTime = m_lastRecvTime = Now();
    if (m_pendingRecvs > 0)
        --m_pendingRecvs;
    try {
        // A cancelled receive is one that CheckShutdown asked for, and it is treated as a close.
        if (status == 0 || status == NW::NW_R_CANCELED) {
            if (CheckShutdown() == 0) {
                if (status == NW::NW_R_CANCELED) {
                    RequestClose(status, __LINE__);
                } else {
                    m_eofRetries = 0;
                    _OnReceived(bytes);
                }
            }
        } else if (status == NW::NW_R_EOF) {
            if (CheckShutdown() == 0) {
                // End of stream is retried in the same phase up to the manager's limit (5 without
                // a manager), and any successful receive resets the count. With a limit of 5, the
                // sixth end of stream in a row closes the connection.
                const uint32_t allowed = m_manager ? m_manager->GetEofTimes() : 5;
                if (m_eofRetries < allowed) {
                    ++m_eofRetries;
                    if (m_recvPhase == RECV_CHUNK_DATA)
                        _StartChunkRecv();
                    else
                        _StartFixedRecv(m_recvPhase, m_hsNeed);
                } else {
                    RequestClose(NW::NW_R_EOF, __LINE__);
                }
            }
        } else {
            RequestClose(status, __LINE__);
        }
    } catch (...) {
        NW::NWLogFatal("NetConn", __LINE__, "RTMP::NetConn::_RecvDoneCallback", "Unexcepted error occurred!");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    CheckShutdown();
}

// Received bytes of the current receive phase: in the region for the handshake, at the end of the
// parser's input for chunk data.
void NetConnCore::_OnReceived(uint32_t bytes) {
    // Flag 0x10 asks the owner for a copy of every received byte run.
    if (m_owner && (m_notifyFlags & 0x10)) {
        auto* copy = new NW::NWBuffer;
        if (m_recvPhase == RECV_CHUNK_DATA) {
            NW::NWBuffer& in = m_parser.GetInputBuffer();
            // For chunk data only the newest bytes are copied. With 100 readable and 40 new, 60
            // are skipped, 40 copied, and the cursor is moved back by 60.
            const uint32_t old = in.GetReadable() - std::min(bytes, in.GetReadable());
            in.Skip(old);
            AppendReadable(*copy, in);
            in.Back(old);
        } else {
            copy->Write(m_hsRegion.get(), bytes);
        }
        m_owner->OnRawData(copy, this);
    }
    if (m_recvPhase == RECV_CHUNK_DATA) {
        _OnDataReceived(bytes);
        _OnChunkRecvDone(bytes);
    } else {
        // A fixed receive completes only once all of m_hsNeed has arrived, so bytes is the whole
        // phase.
        m_hsHave = bytes;
        _OnFixedRecvComplete();
    }
}

void NetConnCore::_OnFixedRecvComplete() {
    NW::NWBuffer data;
    // The region is copied out and need/have are cleared before the handler runs, so the handler
    // may start the next fixed receive into the same region.
    data.Write(m_hsRegion.get(), m_hsHave);
    const uint32_t phase = m_recvPhase;
    m_hsNeed = 0;
    m_hsHave = 0;
    _OnHandshakeRecv(phase, data);
}

// Splits fed bytes across phases as they are set up. With need 10, have 4 and 20 bytes fed, 6
// complete the phase, and the loop offers the remaining 14 to whatever phase the handler started.
// If it started none, the rest is not kept.
void NetConnCore::FeedBytes(const uint8_t* data, uint32_t length) {
    try {
        while (length > 0 && _Running()) {
            m_lastIoTime = Now();
            // In chunk phase the whole remainder goes to the parser in one write.
            if (m_recvPhase == RECV_CHUNK_DATA && m_hsNeed == 0) {
                m_parser.GetInputBuffer().Write(data, length);
                _OnReceived(length);
                break;
            }
            if (m_hsNeed == 0)
                break;  // nothing is being received (waiting for the application or a send)
            const uint32_t take = std::min(length, m_hsNeed - m_hsHave);
            std::memcpy(m_hsRegion.get() + m_hsHave, data, take);
            m_hsHave += take;
            data += take;
            length -= take;
            if (m_hsHave == m_hsNeed)
                _OnReceived(m_hsHave);
        }
    } catch (...) {
        NW::NWLogFatal("NetConn", __LINE__, "RTMP::NetConn::_RecvDoneCallback", "Unexcepted error occurred!");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    CheckShutdown();
}

void NetConnCore::_CheckAck(uint32_t bytes) {
    // Byte totals are kept even while acknowledgements are disabled.
    m_totals[TOTAL_BYTES_RECV] += bytes;
    if (m_manager)
        m_manager->AddTotals(bytes, 0);
    if (m_stats)
        m_stats->AddBytesRecv(bytes);
    if (!m_ackEnabled)
        return;
    m_bytesSinceAck += bytes;
    // The threshold is half the window unless m_ackAtFullWindow is set. With a window of 2500000
    // and 3000000 bytes counted, the half is 1250000: one ack goes out, 1750000 remain, and the
    // modulo leaves 500000.
    const uint32_t half = m_ackAtFullWindow ? m_ackWindow : m_ackWindow / 2;
    if (half == 0 || m_bytesSinceAck < half)
        return;
    // The ack carries the running total of received bytes, truncated to 32 bits.
    MCtrlAckWndSize ack{uint32_t(m_totals[TOTAL_BYTES_RECV])};
    SendCommand(ack);
    Flush();
    // The remainder carries over; one receive larger than the window owes one acknowledgement, not many.
    m_bytesSinceAck -= half;
    if (m_bytesSinceAck >= half)
        m_bytesSinceAck %= half;
}

void NetConnCore::_OnChunkRecvDone(uint32_t newBytes) {
    NW::NWBuffer& in = m_parser.GetInputBuffer();
    // Acknowledgement counting happens before decryption and uses the raw byte count.
    _CheckAck(newBytes);
    // Only the bytes that just arrived are still encrypted: the parser's leftovers were decrypted when
    // they arrived.
    if (m_handshake.IsEncrypted()) {
        const uint32_t old = in.GetReadable() - std::min(newBytes, in.GetReadable());
        in.Skip(old);
        const int r = m_handshake.DecryptIn(in);
        in.Back(old);
        if (r != 0) {
            _ReportError("RTMP::NetConn::_OnChunkRecvDone", "Decryption error.");
            RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
            return;
        }
    }
    try {
        // Any parser exception goes to the owner and closes the connection, and no further receive
        // is started.
        m_parser.Parse();
    } catch (const NW::NWException& e) {
        if (m_owner)
            m_owner->OnError(e, this);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    if (NW::NWTask* task = GetTask())
        task->SetKeepable(m_parser.GetPendingBytes() < kMaxKeptMessageBytes);
    // What the received messages queued goes out with this pass.
    Flush();
    // The next receive starts only after the received bytes have been parsed and their output
    // flushed.
    _StartChunkRecv();
}

void NetConnCore::OnChunk(const PacketHeader& header, const ChunkData& data) {
    // After a close request nothing more of the peer's is acted on.
    if (m_targetLevel == LEVEL_CLOSED)
        return;
    // Chunks are still routed while the connection is pending or running, as long as no close has
    // been requested.
    _RouteChunk(header, data);
}

void NetConnCore::_ReportError(const char* where, const char* message) {
    if (m_owner) {
        NW::NWException e(where, message);
        m_owner->OnError(e, this);
    }
}

void NetConnCore::_CountHandshake(uint32_t recv, uint32_t sent) {
    // The handshake's bytes are counted with the same totals as chunk traffic, but they bypass
    // _CheckAck, so they never trigger an acknowledgement.
    m_totals[TOTAL_BYTES_RECV] += recv;
    m_totals[TOTAL_BYTES_SENT] += sent;
    if (m_manager)
        m_manager->AddTotals(recv, sent);
    if (m_stats) {
        m_stats->AddBytesRecv(recv);
        m_stats->AddBytesSent(sent);
    }
}

void NetConnCore::_CountMessageRecv() {
    // Only the message count moves here; bytes are counted per receive in _CheckAck.
    ++m_totals[TOTAL_MESSAGES_RECV];
    if (m_stats)
        m_stats->AddPacketsRecv(1);
}

// ---- send ----

bool NetConnCore::SendCommand(MBase& message) {
    // Encodes into the reused scratch packet. It returns false when encoding fails or the queue
    // refuses the message, in which case the message was not queued.
    m_scratch.Init(1);
    if (!message.Encode(m_scratch))
        return false;
    const uint32_t queued = QueueMessage(m_scratch.header, m_scratch.payload);
    // The queue holds a copy: the scratch block goes back, so a quiet connection keeps none.
    m_scratch.payload.Reset(0);
    if (queued != 0)
        return false;
    // Flag 0x08 asks the owner to be told of sent commands. A copy is queued as a notifier behind
    // the message, so OnCommandSent runs only after the message's send has completed; only
    // MCommand types qualify.
    if ((m_scratch.header.typeId & 0xFF) == MSG_COMMAND && (m_notifyFlags & 0x08) && m_owner) {
        if (auto* command = dynamic_cast<MCommand*>(&message)) {
            Notifier notifier;
            notifier.Init(ITEM_NOTIFY_CALL, 0, &NetConnCore::_NotifyCommandSent, reinterpret_cast<uintptr_t>(this),
                          reinterpret_cast<uintptr_t>(new MCommand(*command)), &NetConnCore::_FreeCommandCopy);
            QueueNotifier(notifier);
        }
    }
    return true;
}

uint32_t NetConnCore::QueueMessage(PacketHeader& header, NW::NWBuffer& payload, bool shared) {
    // The byte check uses a strict greater-than, so the queue can pass the byte cap by the one
    // message that finds it exactly at the cap. The item-count cap applies independently.
    if (m_queuedBytes > kMaxQueuedBytes || m_queue.GetItemCount() >= kMaxQueuedItems) {
        NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::QueueMessage",
                       "[%s] Send queue over its limit, closing the connection.", LogId());
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return NW::NW_R_UNEXPECTED;
    }
    try {
        if (shared)
            m_queue.AppendShared(header, payload);
        else
            m_queue.Append(header, payload);
    } catch (const NW::NWException& e) {
        if (m_owner)
            m_owner->OnError(e, this);
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return NW::NW_R_UNEXPECTED;
    }
    // The queued-byte estimate adds a header bound per message. _Pump resets it to 0 whenever the
    // queue empties.
    m_queuedBytes += payload.GetReadable() + MsgQueue::kMaxHeaderBytes;
    ++m_totals[TOTAL_MESSAGES_SENT];
    // The record is told once per pump run, not per message: it takes a lock for each count.
    ++m_unreportedSent;
    const uint32_t type = header.typeId & 0xFF;
    // Flags 0x01, 0x02 and 0x04 ask the owner for copies of sent audio, video and data messages.
    // Each copy is queued as a notifier behind its message.
    const uint32_t flag = type == MSG_AUDIO ? 0x01 : type == MSG_VIDEO ? 0x02 : type == MSG_DATA ? 0x04 : 0;
    if (flag && (m_notifyFlags & flag) && m_owner) {
        auto* copy = new PPacket;
        copy->header = header;
        AppendReadable(copy->payload, payload);
        Notifier notifier;
        notifier.Init(ITEM_NOTIFY_CALL, 0, &NetConnCore::_NotifyDataSent, reinterpret_cast<uintptr_t>(this),
                      reinterpret_cast<uintptr_t>(copy), &NetConnCore::_FreePacketCopy);
        QueueNotifier(notifier);
    }
    return 0;
}

void NetConnCore::QueueNotifier(const Notifier& notifier) {
    // Notifiers are limited by item count only. When over the limit, the connection closes and the
    // notifier's free callback runs on a copy, so an owned copy is not lost.
    if (m_queue.GetItemCount() >= kMaxQueuedItems) {
        NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::QueueNotifier",
                       "[%s] Send queue over its limit, closing the connection.", LogId());
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        Notifier copy = notifier;
        if (copy.m_callback2)
            copy.m_callback2(&copy);
        return;
    }
    m_queue.Append(notifier);
}

void NetConnCore::_NotifyCommandSent(Notifier* notifier) {
    // The copy's ownership moves to the owner (or it is deleted). m_userValue is zeroed so that a
    // later free callback has nothing to delete.
    auto* conn = reinterpret_cast<NetConnCore*>(notifier->m_data);
    auto* copy = reinterpret_cast<MCommand*>(uintptr_t(notifier->m_userValue));
    notifier->m_userValue = 0;
    if (conn->m_owner)
        conn->m_owner->OnCommandSent(copy, conn);
    else
        delete copy;
}

void NetConnCore::_FreeCommandCopy(Notifier* notifier) {
    delete reinterpret_cast<MCommand*>(uintptr_t(notifier->m_userValue));
    notifier->m_userValue = 0;
}

void NetConnCore::_NotifyDataSent(Notifier* notifier) {
    auto* conn = reinterpret_cast<NetConnCore*>(notifier->m_data);
    auto* copy = reinterpret_cast<PPacket*>(uintptr_t(notifier->m_userValue));
    notifier->m_userValue = 0;
    if (conn->m_owner)
        conn->m_owner->OnDataSent(copy, conn);
    else
        delete copy;
}

void NetConnCore::_FreePacketCopy(Notifier* notifier) {
    delete reinterpret_cast<PPacket*>(uintptr_t(notifier->m_userValue));
    notifier->m_userValue = 0;
}

// Moves what fits of the item into the send: its bytes into the send buffer, its slices into the send's
// slices at the same places among them. True when the item is used up (and deleted).
bool NetConnCore::_TakeItem(MsgItem* item, uint32_t limit) {
    NW::NWBuffer& from = *item->m_buffer;
    NW::NWSliceList& slices = item->m_slices;
    const uint64_t sending = _SendSize();
    uint64_t room = limit > sending ? limit - sending : 0;
    // The fast path requires an empty send and an untouched item that fits completely. Blocks and
    // slices then move over without copying.
    if (sending == 0 && from.GetReadPos() == 0 && item->m_sliceNext == 0 && item->m_sliceTaken == 0 &&
        uint64_t(from.GetSize()) + slices.GetBytes() <= room) {
        // The common case: the whole item makes the send, and nothing is copied.
        m_queuedBytes -= std::min<uint64_t>(m_queuedBytes, from.GetSize() + slices.GetBytes());
        from.MoveBlocks(&m_sendBuffer, -1);
        slices.MoveTo(m_sendSlices, 0);
        delete item;
        return true;
    }
    uint64_t taken = 0;
    while (room > 0) {
        const uint32_t pos = from.GetReadPos();
        uint32_t n = 0;
        if (item->m_sliceNext < slices.GetCount() && slices[item->m_sliceNext].at <= pos) {
            NW::NWSlice& slice = slices[item->m_sliceNext];
            const uint32_t left = slice.length - item->m_sliceTaken;
            n = uint32_t(std::min<uint64_t>(room, left));
            if (n == slice.length) {
                // A slice taken whole hands its block reference to the send. Nulling it stops the
                // item from also releasing it.
                m_sendSlices.Add(m_sendBuffer.GetSize(), slice.block, slice.data, n);  // the reference moves
                slice.block = nullptr;
            } else {
                // A partial slice is shared by item and send, so it gets one more reference.
                NW::NWBufferData::AddRef(slice.block);
                m_sendSlices.Add(m_sendBuffer.GetSize(), slice.block, slice.data + item->m_sliceTaken, n);
            }
            item->m_sliceTaken += n;
            if (item->m_sliceTaken == slice.length) {
                ++item->m_sliceNext;
                item->m_sliceTaken = 0;
            }
        } else {
            // The item's own bytes up to its next slice.
            uint32_t end = from.GetSize();
            if (item->m_sliceNext < slices.GetCount())
                end = std::min(end, slices[item->m_sliceNext].at);
            n = uint32_t(std::min<uint64_t>(room, end - pos));
            if (n == 0)
                break;
            uint32_t left = n, got = 0;
            while (left > 0) {
                const uint8_t* run = from.ReadChunk(left, &got);
                if (run == nullptr || got == 0)
                    break;
                m_sendBuffer.Write(run, got);
                left -= got;
            }
            // ReadChunk may return fewer bytes than asked for. n keeps only what was written, and
            // a pass that wrote nothing ends the loop.
            n -= left;
            if (n == 0)
                break;
        }
        room -= n;
        taken += n;
    }
    // The estimate is lowered by what moved into the send and never goes below zero.
    m_queuedBytes -= std::min<uint64_t>(m_queuedBytes, taken);
    if (from.GetReadable() > 0 || item->m_sliceNext < slices.GetCount())
        return false;
    delete item;
    return true;
}

void NetConnCore::Flush() {
    // Pumps first, then reports the sent-message count once for the whole run.
    _Pump();
    _ReportSent();
}

void NetConnCore::_ReportSent() {
    // Sent counts are batched into one statistics call per flush.
    if (m_unreportedSent == 0)
        return;
    if (m_stats)
        m_stats->AddPacketsSent(m_unreportedSent);
    m_unreportedSent = 0;
}

void NetConnCore::_Pump() {
    // The pump runs only while the target level is at least running. After RequestClose nothing
    // more leaves the queue; _CloseOnceSent queues the close behind the data instead.
    while (m_targetLevel >= LEVEL_RUNNING) {
        // Only one send is in flight at a time. A limiter block also stops the pump until Resume
        // posts another pass.
        if (IsBlocked(kSendDirection) || m_pendingSends > 0)
            return;
        if (_SendSize() > 0) {
            // Raw handshake bytes go out with their own phase, which _AfterSend hands to
            // _OnRawSent. They are never charged credit or encrypted.
            if (m_rawPhase != 0) {
                // Handshake bytes: no credit, no encryption.
                const uint32_t phase = m_rawPhase;
                m_rawPhase = 0;
                _Send(phase);
                continue;
            }
            const uint32_t n = uint32_t(std::min<uint64_t>(_SendSize(), UINT32_MAX));
            if (m_registered) {
                const int64_t credit = GetCredit(kSendDirection);
                // A nonnegative credit smaller than the send asks the limiter for n and waits. A
                // negative credit is not checked.
                if (credit >= 0 && credit < int64_t(n)) {
                    SetCredit(kSendDirection, n, true);
                    return;
                }
                Consume(kSendDirection, n);
            }
            // Encryption rewrites the bytes, so shared ones are copied in first.
            if (m_handshake.IsEncrypted())
                m_sendBuffer.Flatten(m_sendSlices);
            if (m_handshake.EncryptOut(m_sendBuffer) != 0) {
                RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
                return;
            }
            _Send(SEND_CHUNKS);
            continue;
        }
        MsgItem* item = m_currentItem;
        m_currentItem = nullptr;
        if (item == nullptr)
            item = m_queue.PopItem();
        if (item == nullptr) {
            // An empty queue resets the byte estimate, which clears any drift from the per-message
            // header bound.
            m_queuedBytes = 0;
            return;
        }
        if (item->IsNotifier()) {
            // The notifier is copied out and its item deleted before the call, so the callback may
            // queue more items or request a close.
            Notifier notifier = *item->m_notifier;
            delete item;
            switch (notifier.m_kind) {
            case ITEM_NOTIFY_CALL:
                notifier.Notify();
                break;
            case ITEM_NOTIFY_BLOCK:
            case ITEM_NOTIFY_BLOCK2:
                // Block notifiers pause the send direction through the limiter, and only when
                // registered with one.
                if (m_registered)
                    SetBlockTime(kSendDirection, 500, true);
                break;
            default:
                if (notifier.m_callback2)
                    notifier.m_callback2(&notifier);
                break;
            }
            continue;
        }
        if (item->IsRaw()) {
            const uint32_t kind = item->m_kind;
            // A raw item is taken whole regardless of the limit. The next loop pass sends it with
            // the phase its kind selects.
            _TakeItem(item, UINT32_MAX);
            m_rawPhase = kind == ITEM_RAW_1 ? SEND_RAW_1 : kind == ITEM_RAW_2 ? SEND_RAW_2 : SEND_RAW_3;
            continue;
        }
        // Chunk data: everything queued up to the next notifier or raw item goes out in one send, up to
        // the gather limit (and, when the limiter assigns credit, what the credit allows).
        uint32_t limit = kMaxGatherBytes;
        if (m_registered) {
            const int64_t credit = GetCredit(kSendDirection);
            if (credit >= 0)
                limit = uint32_t(std::clamp<int64_t>(credit, NW::NWBuffer::kBlockSize, kMaxGatherBytes));
        }
        while (item != nullptr) {
            if (!_TakeItem(item, limit)) {
                m_currentItem = item;  // the rest goes with the next send
                break;
            }
            if (_SendSize() >= limit)
                break;
            item = m_queue.PopItem();
            // A notifier or raw item ends the gather and is kept as current, so it is handled
            // after this send completes.
            if (item != nullptr && !item->IsMessages()) {
                m_currentItem = item;
                break;
            }
        }
    }
}

void NetConnCore::_Send(uint32_t phase) {
    m_sendPhase = phase;
    if (m_socket) {
        // The shared payload runs go out where they lie; the send keeps them until it completes.
        const uint32_t r = m_sendSlices.IsEmpty()
                               ? m_socket->Send(&m_sendBuffer, GetTask(), nullptr, nullptr, &m_sendEvent)
                               : m_socket->SendGathered(&m_sendBuffer, &m_sendSlices, GetTask(), &m_sendEvent);
        if (r != 0 && r != NW::NW_R_INPROGRESS)
            RequestClose(r, __LINE__);
        else
            ++m_pendingSends;
        return;
    }
    // Without a socket the send completes at once: the bytes are flattened for the sink, and
    // _AfterSend runs before returning.
    m_sendBuffer.Flatten(m_sendSlices);
    if (m_sink)
        m_sink->OnBytes(m_sendBuffer);
    m_lastIoTime = Now();
    _AfterSend();
}

void NetConnCore::_SendDoneCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* ev = static_cast<NW::NWSockEvent*>(event);
    static_cast<NetConnCore*>(event->argument)->_OnSendDone(ev->result);
}

void NetConnCore::_OnSendDone(uint32_t status) {
    // A send error closes the connection. A cancelled send does not, but the check below then
    // continues the shutdown that cancelled it.
    m_lastIoTime = Now();
    if (m_pendingSends > 0)
        --m_pendingSends;
    try {
        if (status != 0 && status != NW::NW_R_CANCELED)
            RequestClose(status, __LINE__);
        if (CheckShutdown() == 0) {
            _AfterSend();
            Flush();
        }
    } catch (...) {
        NW::NWLogFatal("NetConn", __LINE__, "RTMP::NetConn::_SendDoneCallback", "Unexcepted error occurred!");
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
    }
    CheckShutdown();
}

void NetConnCore::_AfterSend() {
    // The size is read before the reset. Only chunk sends count as sent bytes, because handshake
    // bytes were counted by _CountHandshake.
    const uint32_t n = uint32_t(_SendSize());
    // The blocks go back to their pool, and the shared ones to their packets: a player that keeps up
    // holds only what one send needs.
    m_sendBuffer.Reset(0);
    m_sendSlices.Clear();
    if (m_sendPhase == SEND_CHUNKS) {
        m_totals[TOTAL_BYTES_SENT] += n;
        if (m_manager)
            m_manager->AddTotals(0, n);
        if (m_stats)
            m_stats->AddBytesSent(n);
    } else {
        _OnRawSent(m_sendPhase);
    }
}

void NetConnCore::_DropQueue() {
    // Notifiers that own a copy free it without reporting.
    auto drop = [](MsgItem* item) {
        // The free callback runs instead of the notify callback, so owned copies are deleted
        // without reaching the owner.
        if (item->IsNotifier() && item->m_notifier->m_callback2)
            item->m_notifier->m_callback2(item->m_notifier);
        delete item;
    };
    // A partly sent current item is dropped along with the rest of the queue.
    if (m_currentItem) {
        drop(m_currentItem);
        m_currentItem = nullptr;
    }
    while (MsgItem* item = m_queue.PopItem())
        drop(item);
    m_queuedBytes = 0;
}

// ---- shutdown ----

void NetConnCore::RequestClose(uint32_t reason, uint32_t line, uint32_t userCode, const char* why) {
    // The first nonzero user code is kept. The reason, line and text are those of the latest call.
    // Nothing is torn down here; CheckShutdown does the work.
    if (userCode != 0 && m_closeUserCode == 0)
        m_closeUserCode = userCode;
    m_targetLevel = LEVEL_CLOSED;
    m_closeLine = line;
    m_closeReason = reason;
    m_closeText = why;
}

// Returns 0 while the run level is not above the target, meaning the caller may go on. Otherwise
// it returns 1. Each call advances one stage as far as pending I/O and references allow: cancel
// sends, then cancel receives and detach the socket, then release streams, then wait for
// references.
uint32_t NetConnCore::CheckShutdown() {
    if (m_runLevel == LEVEL_CLOSED)
        return 1;
    if (m_runLevel <= m_targetLevel)
        return 0;
    if (m_runLevel >= LEVEL_RUNNING) {
        // A subclass may hold the shutdown at the running stage; a later check resumes it.
        if (_HoldsShutdown())
            return 1;
        if (m_pendingSends > 0) {
            // Cancellation is issued once. The cancelled completion lowers m_pendingSends and runs
            // the next check.
            if (!m_cancelledSends && m_socket) {
                m_cancelledSends = 1;
                m_socket->Cancel(GetTask(), NW::NW_SOCK_CANCEL_SEND);
            }
            return 1;
        }
        m_runLevel = LEVEL_DETACH;
        // A target of detach stops here. Only a lower target continues to release and close.
        if (m_targetLevel >= LEVEL_DETACH)
            return 1;
    }
    if (m_runLevel == LEVEL_DETACH) {
        if (m_pendingRecvs > 0) {
            if (!m_cancelledRecvs && m_socket) {
                m_cancelledRecvs = 1;
                m_socket->Cancel(GetTask(), NW::NW_SOCK_CANCEL_RECV);
            }
            return 1;
        }
        NW::NWSocket::Detach(&m_socket);
        m_runLevel = LEVEL_RELEASE;
    }
    // Levels 2 and 1. A connection still pending (never accepted) comes here from level 1: it too
    // leaves the manager's table and reports its close.
    if (!m_streamsReleased) {
        m_streamsReleased = 1;
        if (m_pendingRecvs == 0 && m_pendingSends == 0)
            NW::NWSocket::Detach(&m_socket);
        _ReleaseStreams();
    }
    // Outstanding references hold the last stage. Release posts a pump event when the last one
    // goes.
    if (m_refs.load() > 0)
        return 1;
    m_runLevel = LEVEL_CLOSED;
    if (m_hasTask) {
        // With a task, Detach leads to _ShutdownCallback and from there to _ShutdownCleanup.
        // Without one, cleanup runs directly.
        Detach();  // the task's shutdown action finishes
    } else {
        _ShutdownCleanup();
    }
    return 1;
}

void NetConnCore::_ReleaseStreams() {
    // The limiter stops crediting this connection before the streams stop.
    if (m_registered && m_limiter) {
        m_limiter->Unregister(this);
        m_registered = 0;
    }
    // The manager's lock is not held past this call: the close report below runs without it.
    if (m_manager)
        m_manager->MoveToClosing(this);
    _StopAllStreams();
    // The close is logged and reported to the owner only once, with the reason, line and user code
    // of the last RequestClose.
    if (!m_closeReported) {
        m_closeReported = 1;
        // Applications print the reason in words; the code and the place that closed stay here.
        NW::NWLogDebug("NetConnCore", __LINE__, "RTMP::NetConnCore::_ReleaseStreams",
                       "[%s] connection closed: %s (code %u, line %u, user code %u)", LogId(),
                       NW::NWResultText(m_closeReason), m_closeReason, m_closeLine, m_closeUserCode);
        if (m_owner)
            m_owner->OnClose(m_closeReason, m_closeLine, 0, m_closeUserCode, this);
    }
}

void NetConnCore::_ShutdownCallback(NW::NWTask*, NW::NWTaskEvent* event) {
    auto* conn = static_cast<NetConnCore*>(event->argument);
    // The event is freed before cleanup because cleanup ends in RemoveConnection, which deletes
    // the connection.
    event->Free();
    conn->_ShutdownCleanup();
}

void NetConnCore::_ShutdownCleanup() {
    // Removing the connection from the manager comes last, outside the try block, because it
    // deletes the object. Nothing may touch members after that call, and it runs even when cleanup
    // threw.
    try {
        m_assembly.Clear();
        _OnShutdownCleanup();
        m_scratch.Init(0);
        _DropQueue();
        NW::NWSocket::Detach(&m_socket);
        NW::NWEventFactory::Flush();
        if (m_owner)
            m_owner->OnShutdown(this);
    } catch (...) {
        NW::NWLogError("NetConn", __LINE__, "RTMP::NetConn::_ShutdownCallback", "Unexcepted error occurred!");
        m_closeReason = NW::NW_R_UNEXPECTED;
    }
    if (m_manager)
        m_manager->RemoveConnection(this);  // deletes the connection
}

void NetConnCore::_RequestStat(NetConnRequest* request) {
    // Without a statistics record the request fails with NW_R_INVALIDPOINTER and carries no value.
    if (m_stats == nullptr) {
        request->m_word = NW::NW_R_INVALIDPOINTER;
        return;
    }
    // Batched sent counts are reported first so that the totals include them.
    _ReportSent();
    uint64_t totals[4] = {0, 0, 0, 0};
    // The totals array is read in this order: bytes received, bytes sent, packets received,
    // packets sent.
    m_stats->GetTotals(totals);
    auto* object = new ::AMF::AMF3Object;
    ::AMF::AMFVarPtr ptr(object);
    object->SetNumber("totalBytesRecv", double(totals[0]));
    object->SetNumber("totalBytesSent", double(totals[1]));
    object->SetNumber("totalPacketsRecv", double(totals[2]));
    object->SetNumber("totalPacketsSent", double(totals[3]));
    auto* streams = new ::AMF::AMF3Array;
    ::AMF::AMFVarPtr streamsPtr(streams);
    _AppendStreamStats(*streams);
    object->SetMember("streams", streamsPtr);
    // The caller owns the value holder in the first argument word.
    request->m_callData[0] = reinterpret_cast<uintptr_t>(new ::AMF::AMFVarPtr(ptr));
    request->m_word = 0;
}

void NetConnCore::_RouteChunk(const PacketHeader& header, const ChunkData& data) {
    // The limit on bytes still being reassembled comes from the subclass (for NetConn, smaller
    // before connect is accepted). Exceeding it closes the connection before the chunk is used.
    if (m_parser.GetPendingBytes() > _MaxPendingBytes()) {
        NW::NWLogError("NetConnCore", __LINE__, "RTMP::NetConnCore::OnChunk",
                       "[%s] Too much data being reassembled [%u bytes], closing the connection.", LogId(),
                       m_parser.GetPendingBytes());
        RequestClose(NW::NW_R_UNEXPECTED, __LINE__);
        return;
    }
    // Chunks of streams other than 0 go to the subclass unassembled. Only stream-0 messages are
    // assembled and dispatched here.
    if (header.streamId != 0) {
        _OnStreamChunk(header, data);
        return;
    }
    PPacket* packet = m_assembly.Add(header, data);
    if (packet == nullptr)
        return;
    _Dispatch(*packet);
    // After dispatch, the chunk stream's packet is emptied so it holds no payload between
    // messages.
    m_assembly.Reset(header.chunkStreamId);
}

void NetConnCore::_Dispatch(PPacket& packet) {
    // Every stream-0 message counts as received, including unknown types.
    _CountMessageRecv();
    switch (packet.header.typeId & 0xFF) {
    case MSG_CHUNK_SIZE: {
        MCtrlChunkSize message;
        // Any size the parser can take is taken: ignoring one the peer goes on using would desynchronise
        // the stream.
        if (DecodeInto(message, packet) && message.m_nChunkSize >= 1 && message.m_nChunkSize <= m_maxPeerChunkSize)
            m_parser.SetChunkSize(message.m_nChunkSize);
        break;
    }
    case MSG_CHUNK_ABORT: {
        MCtrlChunkAbort message;
        if (DecodeInto(message, packet)) {
            const uint32_t id = message.m_nChunkStreamId;
            // An abort resets the chunk stream in three places: the subclass's channels, this
            // assembly and the parser's state.
            _ResetStreamChannels(id);
            m_assembly.Reset(id);
            m_parser.AbortChunkStream(id);
        }
        break;
    }
    case MSG_ACK: {
        MCtrlAckWndSize message;
        // Only the decode happens here; the peer's acknowledged count is not stored. A flush
        // follows, so queued data moves on.
        DecodeInto(message, packet);
        Flush();
        break;
    }
    case MSG_USER_CTRL:
        _OnUserControl(packet);
        break;
    case MSG_WINDOW_SIZE: {
        MCtrlSetWndSize message;
        if (DecodeInto(message, packet)) {
            // A decoded window below kMinWindow is logged and ignored. An accepted window also
            // turns acknowledgements on.
            if (message.m_nWindowSize >= kMinWindow) {
                m_ackWindow = message.m_nWindowSize;
                m_ackEnabled = 1;
            } else {
                NW::NWLogWarning("NetConnCore", __LINE__, "RTMP::NetConnCore::_Dispatch",
                                 "Window acknowledgement size %u too small, ignored!", message.m_nWindowSize);
            }
        }
        break;
    }
    case MSG_BANDWIDTH: {
        MCtrlSetBandWidth message;
        // Bandwidth and inter-server messages are decoded but change nothing.
        DecodeInto(message, packet);
        break;
    }
    case MSG_INTER_SERVER: {
        MCtrlInterServer message;
        DecodeInto(message, packet);
        break;
    }
    case MSG_COMMAND:
    case MSG_COMMAND_AMF3:
        _OnCommandMessage(packet);
        break;
    default:
        break;
    }
}

void NetConnCore::_OnUserControl(PPacket& packet) {
    MCtrlUserCtrl message;
    if (!DecodeInto(message, packet))
        return;
    const uint32_t type = message.m_nEventType;
    switch (type) {
    case CTRL_STREAM_BEGIN:
    case CTRL_STREAM_EOF:
    case CTRL_STREAM_DRY:
    case CTRL_SET_BUFFER_LENGTH:
    case CTRL_STREAM_IS_RECORDED:
        // Stream events pass the stream id and the event data. Set-buffer-length passes the buffer
        // length instead.
        _OnStreamControl(type, message.m_nEventData,
                         type == CTRL_SET_BUFFER_LENGTH ? message.m_nBufferLength : message.m_nEventData);
        break;
    case CTRL_PING_REQUEST: {
        // The answer carries the request's own value back: that is what the peer matches.
        MCtrlUserCtrl pong(CTRL_PING_RESPONSE, message.m_nEventData);
        SendCommand(pong);
        // Flag 0x40 reports pings to the owner: 1 when a request arrives and 2 once the answer has
        // been sent. The notifier queued behind the answer gives the second report.
        if ((m_notifyFlags & 0x40) && m_owner) {
            m_owner->OnPing(1, this);
            Notifier notifier;
            notifier.Init(ITEM_NOTIFY_CALL, 0, &NetConnCore::_PingAnswerSent, reinterpret_cast<uintptr_t>(this));
            QueueNotifier(notifier);
        }
        Flush();
        break;
    }
    case CTRL_PING_RESPONSE:
        if ((m_notifyFlags & 0x40) && m_owner)
            m_owner->OnPing(3, this);
        break;
    // These two types are accepted without the warning given to unrecognised types.
    case 26:
    case 27:
        break;
    default:
        NW::NWLogWarning("NetConnCore", __LINE__, "RTMP::NetConnCore::_Dispatch", "Unrecognized user control type, ignored!");
        break;
    }
}

void NetConnCore::_SendPing() {
    m_lastPingTime = Now();
    // The request carries the current Now value (in seconds). _PingSent reports 0 when it has gone
    // out, and the response reports 3.
    MCtrlUserCtrl ping(CTRL_PING_REQUEST, m_lastPingTime);
    SendCommand(ping);
    if ((m_notifyFlags & 0x40) && m_owner) {
        Notifier notifier;
        notifier.Init(ITEM_NOTIFY_CALL, 0, &NetConnCore::_PingSent, reinterpret_cast<uintptr_t>(this));
        QueueNotifier(notifier);
    }
    Flush();
}

void NetConnCore::_PingSent(Notifier* notifier) {
    auto* conn = reinterpret_cast<NetConnCore*>(notifier->m_data);
    if (conn->m_owner)
        conn->m_owner->OnPing(0, conn);
}

void NetConnCore::_PingAnswerSent(Notifier* notifier) {
    auto* conn = reinterpret_cast<NetConnCore*>(notifier->m_data);
    if (conn->m_owner)
        conn->m_owner->OnPing(2, conn);
}

void NetConnCore::_CloseOnceSent() {
    // The close runs once the pump reaches this notifier, so everything queued before it has been
    // sent. Reason 0 marks an ordinary close.
    Notifier notifier;
    notifier.Init(ITEM_NOTIFY_CALL, 0, &NetConnCore::_CloseAfterSend, reinterpret_cast<uintptr_t>(this));
    QueueNotifier(notifier);
}

void NetConnCore::_CloseAfterSend(Notifier* notifier) {
    reinterpret_cast<NetConnCore*>(notifier->m_data)->RequestClose(0, __LINE__);
}

void NetConnCore::_ReportDecodeFailure(PPacket& packet, uint32_t hexBytes, uint32_t line) {
    if (m_owner) {
        // The owner gets the first hexBytes of the payload as hex text. The connection closes
        // whether or not an owner exists.
        const std::string hex = HexOf(packet.payload, hexBytes);
        NW::NWException e("Failed to decode command", hex.c_str());
        m_owner->OnError(e, this);
    }
    RequestClose(NW::NW_R_UNEXPECTED, line);
}

}  // namespace RTMP
