#include "conn/NetStreamOut.h"

#include <cstring>

#include "NW/NWLogger.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "rtmp/Command.h"
#include "conn/NetConnOut.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(NetStreamOut);

namespace {

bool CarriesStreamId(uint32_t type) {
    return type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_SO || type == MSG_COMMAND ||
           type == MSG_AGGREGATE;
}

uint32_t ChunkStreamFor(uint32_t type, uint32_t streamId, uint32_t current) {
    if (current != 0)
        return current;
    if (type >= 1 && type <= 7)
        return 2;
    switch (type) {
    case MSG_AUDIO: return 6 * streamId + 3;
    case MSG_VIDEO: return 6 * streamId + 4;
    case MSG_DATA: return 6 * streamId + 5;
    case MSG_SO: return 6 * streamId + 6;
    case MSG_COMMAND: return 6 * streamId + 2;
    case MSG_AGGREGATE: return 6 * streamId + 7;
    default: return current;
    }
}

// The elements of an AMF3 array argument, in order (the caller's value is left as it is).
bool AppendElements(MCommand& command, const ::AMF::AMFVarPtr& extra) {
    if (!extra || extra->Type() != ::AMF::AMF_TYPE_AMF3_ARRAY)
        return false;
    auto* list = static_cast<::AMF::AMF3Array*>(extra.get());
    for (uint32_t i = 0; i < list->DenseCount(); ++i)
        command.AddArgument(list->GetDense(i));
    return true;
}

// Published here now: the name's pipe is active and has a publisher.
bool IsLive(int32_t publishId, const char* name) {
    PublisherMgr* manager = AcquirePublisherMgr(publishId);
    if (!manager)
        return false;
    PublishPipe* pipe = nullptr;
    bool live = false;
    if (manager->CreatePipe(name, &pipe, PublisherMgr::CREATE_FIND) == 0 && pipe) {
        live = pipe->IsActive() && pipe->PublisherCount() > 0;
        manager->ReleasePipe(&pipe, false);
    }
    ReleasePublisherMgr(manager);
    return live;
}

}  // namespace

NetStreamOut::NetStreamOut()
    : m_connection(nullptr), m_handler(nullptr), m_streamId(0), m_serial(0), m_mode(MODE_IDLE), m_counters{0, 0, 0, 0},
      m_publisher(nullptr), m_subscriber(nullptr), m_flags(0) {}

NetStreamOut::~NetStreamOut() { Stop(); }

uint32_t NetStreamOut::Attach(NetConnOut* connection, uint32_t streamId, NetConnHandler* handler) {
    m_connection = connection;
    m_streamId = streamId;
    m_handler = handler;
    m_serial = connection ? connection->NextStreamSerial() : 0;
    return 0;
}

void NetStreamOut::SetPlayName(const char* name) { m_playName = name ? name : ""; }

void NetStreamOut::AssignIds(PacketHeader& header) const {
    const uint32_t type = header.typeId & 0xFF;
    header.chunkStreamId = ChunkStreamFor(type, m_streamId, header.chunkStreamId);
    if (CarriesStreamId(type))
        header.streamId = m_streamId;
}

void NetStreamOut::AssignIds(MBase& message) const {
    const uint32_t type = message.m_typeId & 0xFF;
    message.m_chunkStreamId = ChunkStreamFor(type, m_streamId, message.m_chunkStreamId);
    if (CarriesStreamId(type))
        message.m_streamId = m_streamId;
}

bool NetStreamOut::SendCommand(MBase& message) {
    AssignIds(message);
    const bool sent = m_connection->SendCommand(message);
    m_connection->Flush();
    return sent;
}

uint32_t NetStreamOut::SendMediaMessage(PPacket& packet) {
    AssignIds(packet.header);
    const uint32_t type = packet.header.typeId & 0xFF;
    if (type == MSG_AUDIO)
        ++m_counters[0];
    else if (type == MSG_VIDEO)
        ++m_counters[1];
    const uint32_t r = m_connection->QueueMessage(packet.header, packet.payload);
    m_connection->Flush();
    return r;
}

// ---- play and publish ----

uint32_t NetStreamOut::_StartPublisher() {
    if (m_publisher)
        return NW::NW_R_FILEEXISTS;
    return Publisher::Open(int32_t(m_connection->GetPublishId()), m_localName.c_str(), this, &m_publisher);
}

void NetStreamOut::_StopPublisher() {
    if (m_publisher)
        Publisher::Release(&m_publisher);
}

uint32_t NetStreamOut::Play(const char* remoteName, const char* localName, const ::AMF::AMFVarPtr& extra,
                            uint64_t* publishId) {
    if (m_mode == MODE_PLAY || m_mode == MODE_PUBLISH)
        return NW::NW_R_ALREADYRUNNING;
    if (m_publisher)
        return NW::NW_R_FILEEXISTS;
    if (remoteName == nullptr || *remoteName == '\0')
        return NW::NW_R_INVALIDARGS;
    m_localName = localName && *localName ? localName : remoteName;
    const uint32_t r = _StartPublisher();
    if (r != 0)
        return r;
    MCommand play(0, 0, m_streamId);
    play.SetName("play");
    play.SetTransactionId(0);
    play.AddString(remoteName);
    if (!AppendElements(play, extra)) {
        play.AddNumber(-1000);
        play.AddNumber(0);
    }
    SendCommand(play);
    if (publishId)
        *publishId = m_publisher->GetPublishId();
    m_mode = MODE_PLAY;
    m_lastMediaTime = NetConnCore::Now();
    return 0;
}

uint32_t NetStreamOut::Publish(const char* remoteName, const char* localName, const ::AMF::AMFVarPtr& extra) {
    if (m_mode == MODE_PLAY || m_mode == MODE_PUBLISH)
        return NW::NW_R_ALREADYRUNNING;
    if (remoteName == nullptr || *remoteName == '\0')
        return NW::NW_R_INVALIDARGS;
    const char* local = localName && *localName ? localName : remoteName;
    // Live streams wait for nobody (a play before the publish is not found either): a push of a name not
    // published here is refused before the far end sees a publish that would never bring media.
    if (!IsLive(int32_t(m_connection->GetPublishId()), local))
        return NW::NW_R_NOTFOUND;
    if (m_subscriber)
        Subscriber::Release(&m_subscriber);
    auto* subscriber = new Subscriber;
    const uint32_t r = subscriber->Init(int32_t(m_connection->GetPublishId()), this);
    if (r != 0) {
        Subscriber::Release(&subscriber);
        return r;
    }
    m_subscriber = subscriber;
    MCommand publish(0, 0, m_streamId);
    publish.SetName("publish");
    publish.SetTransactionId(0);
    publish.AddString(remoteName);
    if (!AppendElements(publish, extra))
        publish.AddString("live");
    SendCommand(publish);
    m_mode = MODE_PUBLISH;
    m_localName = local;
    return 0;
}

void NetStreamOut::OnStatus(MCommand* command) {
    NetConnHandler* handler = m_handler;
    NetConnOut* connection = m_connection;
    bool closed = false;
    if (std::strcmp(command->GetName(), "onStatus") == 0) {
        std::string code;
        if (::AMF::AMFString* text = ::AMF::AsString(command->GetInfoObjectProperty("code")))
            code = text->c_str();
        if (m_mode == MODE_PLAY) {
            if (code == "NetStream.Play.Stop" || code == "NetStream.Play.Complete" ||
                code == "NetStream.Play.UnpublishNotify" || code == "NetStream.Play.StreamNotFound") {
                _StopPublisher();
            } else if ((code == "NetStream.Play.PublishNotify" || code == "NetStream.Play.Start" ||
                        code == "NetStream.Play.Reset") &&
                       m_publisher == nullptr) {
                // The remote stream is back: so is the local one, under the same name.
                _StartPublisher();
            }
        } else if (m_mode == MODE_PUBLISH) {
            if (code == "NetStream.Publish.Start") {
                if (m_subscriber == nullptr || m_subscriber->Subscribe(m_localName.c_str(), false) != 0) {
                    CloseWithCommand();
                    closed = true;
                }
                // The hub sends the metadata and sequence headers right before the first cached picture.
            } else if (code == "NetStream.Publish.BadName" && m_subscriber) {
                CloseWithCommand();
                closed = true;
            }
        }
    }
    if (closed) {
        delete command;  // the stream is gone; so is the reason to pass it on
        return;
    }
    if (handler)
        handler->OnCommand(command, connection);
    else
        delete command;
}

// ---- receive ----

void NetStreamOut::OnMessage(const PacketHeader& header, const ChunkData& data) {
    PPacket* packet = m_assembly.Add(header, data);
    if (packet == nullptr)
        return;
    m_connection->CountMessage();
    const uint32_t type = packet->header.typeId & 0xFF;
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA) {
        if (type == MSG_AUDIO)
            ++m_counters[2];
        else if (type == MSG_VIDEO)
            ++m_counters[3];
        m_lastMediaTime = NetConnCore::Now();
        if (m_mode == MODE_PLAY && m_publisher)
            m_publisher->QueuePacket(*packet);
        if ((m_flags & FLAG_DELIVER) && m_handler)
            m_handler->OnPacket(new PPacket(*packet), m_connection);
    } else if (type == MSG_COMMAND || type == MSG_COMMAND_AMF3) {
        auto* command = new MCommand;
        bool decoded = false;
        try {
            decoded = command->Decode(*packet);
        } catch (...) {
            decoded = false;
        }
        if (!decoded) {
            delete command;
            m_connection->ReportDecodeFailure(*packet, __LINE__);
            m_assembly.Reset(header.chunkStreamId);
            return;
        }
        command->SetClientId(m_connection->GetId());
        // The command may close this stream: nothing of it is touched afterwards.
        m_assembly.Reset(header.chunkStreamId);
        OnStatus(command);
        return;
    }
    m_assembly.Reset(header.chunkStreamId);
}

void NetStreamOut::OnConnEvent(uint32_t type) {
    // Servers that do not send the publish notifications (nginx by default) still mark a publisher's
    // leaving and coming with stream EOF and stream begin: the local stream follows them.
    if (type == CTRL_STREAM_EOF && m_mode == MODE_PLAY) {
        _StopPublisher();
    } else if (type == CTRL_STREAM_BEGIN && m_mode == MODE_PLAY && m_publisher == nullptr) {
        _StartPublisher();
    } else if (type == CTRL_STREAM_IS_RECORDED && m_mode == MODE_PLAY) {
        // A recording plays to its end: nothing of it is republished live.
        _StopPublisher();
        m_mode = MODE_RECORDED;
    }
}

// ---- send from the local hub ----

void NetStreamOut::OnPlayStart(uint32_t) {
    // The hub sends the metadata and sequence headers right before the first cached picture.
}

void NetStreamOut::SendPacket(PPacket* packet, uint32_t flag) {
    if (flag != 0 || packet == nullptr)
        return;
    const uint32_t type = packet->header.typeId & 0xFF;
    bool queued = false;
    if (type == MSG_USER_CTRL) {
        MCtrlUserCtrl control(uint16_t(packet->header.flags), m_streamId);
        queued = SendCommand(control);
    } else if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_COMMAND) {
        // The hub's time is absolute; the chunk writer works out the deltas per chunk stream.
        PacketHeader header = packet->header;
        header.chunkStreamId = 0;
        header.flags &= ~uint32_t(PF_ABSOLUTE);
        AssignIds(header);
        if (type == MSG_AUDIO)
            ++m_counters[0];
        else if (type == MSG_VIDEO)
            ++m_counters[1];
        // The hub's packets are never written again: their payload goes out by reference.
        queued = m_connection->QueueMessage(header, packet->payload, true) == 0;
    }
    if (!queued) {
        // Nothing to wait for: the subscriber goes on at once.
        if (m_subscriber && m_mode == MODE_PUBLISH)
            m_subscriber->Drain();
        return;
    }
    // The next packets leave the subscriber once these bytes are written. The notifier finds the stream
    // by id and serial: a stream closed meanwhile is not touched.
    Notifier notifier;
    notifier.Init(NetConnCore::ITEM_NOTIFY_CALL, m_streamId, &NetStreamOut::_DrainAfterSend,
                  reinterpret_cast<uintptr_t>(m_connection), m_serial);
    m_connection->QueueNotifier(notifier);
    m_connection->Flush();
}

void NetStreamOut::_DrainAfterSend(Notifier* notifier) {
    auto* connection = reinterpret_cast<NetConnOut*>(notifier->m_data);
    NetStreamOut* stream = connection->GetStream(notifier->GetValue(), uint32_t(notifier->m_userValue));
    if (stream && stream->m_mode == MODE_PUBLISH && stream->m_subscriber)
        stream->m_subscriber->Drain();
}

void NetStreamOut::PostLiveReady(Subscriber*) {
    m_connection->PostStreamEvent(m_streamId, m_serial, NetConnOut::STREAM_LIVE_READY, 0, 0, nullptr);
}

void NetStreamOut::OnPublisherGone() {
    m_connection->PostStreamEvent(m_streamId, m_serial, NetConnOut::STREAM_PUBLISHER_GONE, 0, 0, nullptr);
}

void NetStreamOut::OnPipeClosed() {
    m_connection->PostStreamEvent(m_streamId, m_serial, NetConnOut::STREAM_PIPE_CLOSED, 0, 0, nullptr);
}

void NetStreamOut::OnEvent(NW::NWEventRecord& record) {
    switch (record.SubType()) {
    case NetConnOut::STREAM_LIVE_READY:
        // Taken whatever the mode: a subscriber whose wake-up went unanswered would never post another.
        if (m_subscriber)
            m_subscriber->DeliverInbox();
        break;
    case NetConnOut::STREAM_PIPE_CLOSED:
        Close(true);
        break;
    case NetConnOut::STREAM_PUBLISHER_GONE:
        CloseWithCommand();
        break;
    default:
        break;
    }
}

// ---- close ----

void NetStreamOut::Stop() {
    _StopPublisher();
    if (m_subscriber)
        Subscriber::Release(&m_subscriber);
    m_mode = MODE_IDLE;
}

void NetStreamOut::Close(bool notify, uint32_t reason) {
    Stop();
    NetConnOut* connection = m_connection;
    if (notify && m_handler)
        m_handler->OnClose(reason, __LINE__, m_streamId, connection->GetCloseUserCode(), connection);
    m_handler = nullptr;
    connection->RemoveStream(m_streamId);  // deletes this stream
}

void NetStreamOut::CloseWithCommand(uint32_t reason) {
    // A command without a name is dropped by servers (nginx logs it and does nothing), so the remote
    // stream would live on until the connection ends: "deleteStream" is what they act on.
    MCommand release(3, 0, 0);
    release.SetName("deleteStream");
    release.SetTransactionId(0);
    release.AddNumber(double(m_streamId));
    m_connection->SendCommand(release);
    m_connection->Flush();
    Close(true, reason);
}

::AMF::AMFVarPtr NetStreamOut::GetStats() const {
    auto* object = new ::AMF::AMF3Object;
    ::AMF::AMFVarPtr ptr(object);
    object->SetNumber("id", double(m_streamId));
    object->SetNumber("totalAudioPacketSent", double(m_counters[0]));
    object->SetNumber("totalVideoPacketSent", double(m_counters[1]));
    object->SetNumber("totalAudioPacketRecv", double(m_counters[2]));
    object->SetNumber("totalVideoPacketRecv", double(m_counters[3]));
    if (m_subscriber) {
        object->SetString("type", "livePlayer");
        object->SetString("name", m_subscriber->GetName().c_str());
    } else if (m_publisher) {
        object->SetString("type", "livePublisher");
        object->SetString("name", m_publisher->GetStreamName().c_str());
        object->SetNumber("token", double(m_publisher->GetPublishId()));
    } else if (!m_playName.empty()) {
        object->SetString("type", "livePlayer");
        object->SetString("name", m_playName.c_str());
    } else {
        object->SetMember("type", ::AMF::NewAMFUndefined());
        object->SetMember("name", ::AMF::NewAMFUndefined());
    }
    return ptr;
}

}  // namespace RTMP
