/*
 * One message stream of a connection is handled here. Outgoing messages get chunk-stream and
 * stream ids derived from the stream id, then go to the NetConn. Incoming chunks are reassembled
 * into packets: audio and video are counted, and commands are decoded and given to the
 * connection's handler, or handled here when there is none. The first reference pins the
 * connection and the last one releases it. The stream is deleted by whichever of Retire and the
 * last Release comes second. BeginWait, Tick and EndWait keep the connection's count of ticking
 * streams in step with this stream's own counter.
 */
#include "rtmp/NetStream.h"

#include "NW/NWLogger.h"
#include "rtmp/Command.h"
#include "rtmp/NetConn.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(NetStream);

// m_counters follow GetStats: audio and video sent, then received, then dropped.
NetStream::NetStream()
    : m_connection(nullptr), m_handler(nullptr), m_streamId(0), m_mode(MODE_IDLE), m_tickCounter(0),
      m_counters{0, 0, 0, 0, 0, 0}, m_deliveryFlags(0), m_refs(0), m_retired(false) {}

NetStream::~NetStream() = default;

uint32_t NetStream::Attach(NetConn* connection, uint32_t streamId, NetConnHandler* handler) {
    m_connection = connection;
    m_streamId = streamId;
    m_handler = handler;
    return 0;
}

void NetStream::AddRef() {
    // Only the first reference takes one on the connection, so the connection outlives every
    // holder of the stream.
    if (m_refs.fetch_add(1) == 0)
        m_connection->AddRef();
}

void NetStream::Release() {
    if (m_refs.fetch_sub(1) != 1)
        return;
    // Both members are read before a possible delete this. The connection is released after it, so
    // the stream never outlives its connection's reference.
    NetConn* connection = m_connection;
    const bool retired = m_retired;
    if (retired)
        delete this;
    connection->Release();
}

void NetStream::Retire() {
    m_retired = true;
    m_handler = nullptr;
    // With references still held, the last Release performs the delete.
    if (m_refs.load() == 0)
        delete this;
}

uint32_t NetStream::SendMessage(PacketHeader& header, NW::NWBuffer& payload) {
    const uint32_t type = header.typeId & 0xFF;
    // For example, stream 1 puts audio on 9, video on 10, data on 11, SO on 12, commands on 8 and
    // aggregates on 13. Other types go on 2.
    if (header.chunkStreamId == 0) {
        switch (type) {
        case MSG_AUDIO: header.chunkStreamId = 6 * m_streamId + 3; break;
        case MSG_VIDEO: header.chunkStreamId = 6 * m_streamId + 4; break;
        case MSG_DATA: header.chunkStreamId = 6 * m_streamId + 5; break;
        case MSG_SO: header.chunkStreamId = 6 * m_streamId + 6; break;
        case MSG_COMMAND: header.chunkStreamId = 6 * m_streamId + 2; break;
        case MSG_AGGREGATE: header.chunkStreamId = 6 * m_streamId + 7; break;
        default: header.chunkStreamId = 2; break;
        }
    }
    // Only these six types take this stream's id; any other keeps the id the caller set.
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_SO || type == MSG_COMMAND ||
        type == MSG_AGGREGATE)
        header.streamId = m_streamId;
    return m_connection->QueueMessage(header, payload);
}

bool NetStream::SendCommand(MBase& message) {
    const uint32_t type = message.m_typeId & 0xFF;
    if (message.m_chunkStreamId == 0) {
        // Types 1 to 7 go on chunk stream 2. Any type not listed keeps chunk stream 0.
        if (type >= 1 && type <= 7)
            message.m_chunkStreamId = 2;
        else if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_AGGREGATE)
            message.m_chunkStreamId = 5;
        else if (type == MSG_SO)
            message.m_chunkStreamId = 6;
        else if (type == MSG_COMMAND)
            message.m_chunkStreamId = 3;
    }
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_SO || type == MSG_COMMAND ||
        type == MSG_AGGREGATE)
        message.m_streamId = m_streamId;
    return m_connection->SendCommand(message);
}

// Only received audio and video are counted, into slots 2 and 3.
void NetStream::_Count(const PacketHeader& header) {
    const uint32_t type = header.typeId & 0xFF;
    if (type == MSG_AUDIO)
        ++m_counters[2];
    else if (type == MSG_VIDEO)
        ++m_counters[3];
}

void NetStream::OnMessage(const PacketHeader& header, const ChunkData& data) {
    PPacket* packet = m_assembly.Add(header, data);
    // Null until a whole message has arrived on that chunk stream.
    if (packet == nullptr)
        return;
    m_connection->CountMessage();
    const uint32_t type = packet->header.typeId & 0xFF;
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA) {
        _Count(packet->header);
        // Publishing into the hub arrives with the stream's media work.
    } else if (type == MSG_COMMAND || type == MSG_COMMAND_AMF3) {
        auto* command = new MCommand;
        bool decoded = false;
        // A throwing decode counts as a failed one.
        try {
            decoded = command->Decode(*packet);
        } catch (...) {
            decoded = false;
        }
        if (!decoded) {
            delete command;
            m_connection->ReportDecodeFailure(*packet);
            // The partial message state of the chunk stream is dropped either way.
            m_assembly.Reset(header.chunkStreamId);
            return;
        }
        // The command may close this stream: nothing of it is touched after the command ran.
        m_assembly.Reset(header.chunkStreamId);
        // With a handler, the command is passed on and not deleted here.
        if (NetConnHandler* handler = m_connection->GetHandler()) {
            command->SetClientId(m_connection->GetClientId());
            handler->OnCommand(command, m_connection);
        } else {
            HandleCommand(command);
            delete command;
        }
        return;
    }
    m_assembly.Reset(header.chunkStreamId);
}

void NetStream::HandleCommand(MCommand* command) {
    if (command == nullptr)
        return;
    switch (command->GetCommandId()) {
    case CMD_CLOSE_STREAM:
        // Stop runs first so a pending wait leaves the connection's ticking count before the
        // stream may be deleted.
        Stop();
        m_connection->RemoveStream(m_streamId);  // deletes this stream unless the media layer holds it
        return;
    default:
        // Play, publish, seek and pause come with the stream's media work.
        break;
    }
}

uint32_t NetStream::OnPlay(MCommand*) { return NW::NW_R_NOTIMPLEMENTED; }

uint32_t NetStream::OnPublish(MCommand* command) {
    // The name and the publishing type must both be there.
    if (command == nullptr || command->ArgumentCount() < 5 || !::AMF::AsString(command->RefArgument(3)) ||
        !::AMF::AsString(command->RefArgument(4)))
        return NW::NW_R_INVALIDARGS;
    return NW::NW_R_NOTIMPLEMENTED;
}

uint32_t NetStream::SetDeliveryFlags(uint32_t flags) {
    m_deliveryFlags = flags;
    return 0;
}

// An idle stream has nothing to pause.
uint32_t NetStream::Pause(bool, uint32_t) { return m_mode == MODE_IDLE ? NW::NW_R_NOTFOUND : NW::NW_R_NOTIMPLEMENTED; }

uint32_t NetStream::SetDelay(uint32_t) { return NW::NW_R_NOTIMPLEMENTED; }

void NetStream::Stop() {
    EndWait();
    m_mode = MODE_IDLE;
}

AMF::AMFVarPtr NetStream::GetStats() const {
    auto* object = new ::AMF::AMF3Object;
    ::AMF::AMFVarPtr ptr(object);
    object->SetNumber("id", double(m_streamId));
    object->SetNumber("totalAudioPacketSent", double(m_counters[0]));
    object->SetNumber("totalVideoPacketSent", double(m_counters[1]));
    object->SetNumber("totalAudioPacketRecv", double(m_counters[2]));
    object->SetNumber("totalVideoPacketRecv", double(m_counters[3]));
    object->SetNumber("totalAudioPacketDrop", double(m_counters[4]));
    object->SetNumber("totalVideoPacketDrop", double(m_counters[5]));
    object->SetMember("type", ::AMF::NewAMFUndefined());
    object->SetMember("name", ::AMF::NewAMFUndefined());
    return ptr;
}

void NetStream::OnEvent(NW::NWEventRecord&) {}

void NetStream::OnConnEvent(uint32_t, uint32_t) {}

bool NetStream::Tick() {
    // For example, BeginWait sets 2: the first Tick leaves 1 and returns false, and the second
    // reaches 0, takes the stream off the ticking count and returns true.
    if (m_tickCounter == 0)
        return false;
    if (--m_tickCounter > 0)
        return false;
    m_connection->AddTickingStreams(-1);
    return true;
}

void NetStream::BeginWait() {
    // The connection is counted once per waiting stream, and a repeated BeginWait only restarts
    // the counter at 2.
    if (m_tickCounter == 0)
        m_connection->AddTickingStreams(1);
    m_tickCounter = 2;
}

void NetStream::EndWait() {
    // If no wait is pending, the connection's count is not touched.
    if (m_tickCounter == 0)
        return;
    m_tickCounter = 0;
    m_connection->AddTickingStreams(-1);
}

}  // namespace RTMP
