#include "conn/NetStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "NW/NWLogger.h"
#include "media/FLVPlayer.h"
#include "platform/Time.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "media/VideoGate.h"
#include "rtmp/Command.h"
#include "rtmp/RTMPUrl.h"
#include "conn/FileLookups.h"
#include "conn/NetConn.h"

namespace RTMP {

NW_FIXED_ALLOC_REGISTER(NetStream);

namespace {

// Why a play's name maps to no file name, for the log.
constexpr const char* kNoFileName =
    "the name leads out of the media folder, holds a control character or is too long";

// What a send-queue notifier of a stream stands for (low bits of its user value).
enum : uint64_t { NOTE_COMPLETION = 0, NOTE_LATER = 1 };

bool IsOnMetaData(const PPacket& packet) {
    // AMF0 string marker, length 10, "onMetaData".
    uint8_t head[13];
    if (packet.payload.Peek(head, sizeof(head)) != sizeof(head))
        return false;
    return head[0] == 0x02 && head[1] == 0 && head[2] == 10 && std::memcmp(head + 3, "onMetaData", 10) == 0;
}

int64_t NumberOr(const ::AMF::AMFVarPtr& value, int64_t fallback) {
    if (::AMF::AMFNumber* n = ::AMF::AsNumber(value)) {
        const double d = n->GetDouble();
        if (std::isfinite(d) && d > -1e15 && d < 1e15)
            return int64_t(d);
    }
    return fallback;
}

}  // namespace

// ---- play list ----

uint32_t PlayList::Add(const char* name, int64_t start, int64_t length) {
    if (m_items.size() >= NetStream::kMaxPlayListItems)
        return NW::NW_R_QUOTA;
    auto item = std::make_unique<FLVUtils::PlayItem>();
    item->ParseQuery(name, std::strlen(name));
    item->start = start;
    item->length = length;
    m_items.push_back(std::move(item));
    return 0;
}

FLVUtils::PlayItem* PlayList::Next() {
    if (!HasNext())
        return nullptr;
    m_index = NextIndex();
    return m_items[m_index].get();
}

const FLVUtils::PlayItem* PlayList::Back() const {
    return m_items.empty() ? nullptr : m_items.back().get();
}

FLVUtils::PlayItem* PlayList::Last() {
    if (m_items.empty())
        return nullptr;
    m_index = m_items.size() - 1;
    return m_items[m_index].get();
}

void PlayList::Clear() {
    m_items.clear();
    m_index = kNone;  // an item appended now is the next to play
}

// ---- life ----

NetStream::NetStream()
    : m_connection(nullptr), m_handler(nullptr), m_playList(nullptr), m_player(nullptr), m_publisher(nullptr),
      m_subscriber(nullptr), m_gate(nullptr), m_streamId(0), m_fileState(0), m_mode(MODE_IDLE), m_tickCounter(0),
      m_counters{0, 0, 0, 0, 0, 0}, m_deliveryFlags(0),
      m_metadataCount(0), m_bufferLength(0), m_liveSent{0, 0}, m_generation(1), m_laterSeq(0), m_deferFlush(0), m_inContinue(false),
      m_continueDue(false), m_closingPlayer(false), m_cancelling(false), m_refs(0), m_retired(false) {}

// A file play's look-up, shared by the stream (on its connection's task) and the look-up table, which
// answers it from a pool thread. It is the index's reader while it holds the index, so that nothing
// calls the stream from the pool after the stream has gone. Whoever ends it first (its answer taken by
// the stream, or its calling off) sets ended; after that no thread reaches the connection through it,
// and the connection may go.
struct NetStream::FileLookup final : public FileLookups::Waiter {
    NetConn* conn = nullptr;
    uint32_t streamId = 0;
    uint64_t serial = 0;
    std::mutex lock;
    bool ended = false;
    // What the look-up found, for the stream to take.
    uint32_t result = NW::NW_R_NOTFOUND;
    // Why, in words after "the file NAME" (a literal), when the file was found wanting.
    const char* why = nullptr;
    std::string fileName;
    std::string path;
    NW::NWSharedPtr<FLVUtils::FLVIndex> index;
    void OnLookedUp(uint32_t r, const char* reason, std::string found,
                    NW::NWSharedPtr<FLVUtils::FLVIndex> held) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!ended) {
                result = r;
                why = reason;
                path = std::move(found);
                index = std::move(held);
                // Not ended: the stream, so its connection, is there until it takes this or calls it off.
                conn->PostStreamEvent(streamId, SEV_FILE_FOUND, uintptr_t(serial), nullptr);
            }
        }
        if (held)
            FLVUtils::FLVIndex::Release(&held, this);  // called off meanwhile
    }
    // Under the index's reader lock, on a pool thread.
    void OnIndexReady() override {
        std::lock_guard<std::mutex> guard(lock);
        if (!ended)
            conn->PostStreamEvent(streamId, SEV_INDEX_READY, 0, nullptr);
    }
};

NetStream::~NetStream() {
    _CancelLookup();
    _AnswerPlay(NW::NW_R_SHUTTINGDOWN);
    m_assembly.Clear();
    if (m_publisher)
        m_connection->AddPublishingStreams(-1);
    Publisher::Release(&m_publisher);
    Subscriber::Release(&m_subscriber);
    delete m_playList;
    // The player is gone by now (it holds a reference until it has closed).
    delete m_gate;
}

uint32_t NetStream::Attach(NetConn* connection, uint32_t streamId, NetConnHandler* handler) {
    m_connection = connection;
    m_streamId = streamId;
    m_handler = handler;
    return 0;
}

void NetStream::AddRef() {
    if (m_refs.fetch_add(1) == 0)
        m_connection->AddRef();
}

void NetStream::Release() {
    if (m_refs.fetch_sub(1) != 1)
        return;
    NetConn* connection = m_connection;
    const bool retired = m_retired;
    if (retired)
        delete this;
    connection->Release();
}

void NetStream::Retire() {
    m_retired = true;
    m_handler = nullptr;
    if (m_refs.load() == 0)
        delete this;
}

uint64_t NetStream::GetPublishId() const { return m_publisher ? m_publisher->GetPublishId() : 0; }

// ---- sending ----

uint32_t NetStream::SendMessage(PacketHeader& header, NW::NWBuffer& payload, bool shared) {
    const uint32_t type = header.typeId & 0xFF;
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
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA || type == MSG_SO || type == MSG_COMMAND ||
        type == MSG_AGGREGATE)
        header.streamId = m_streamId;
    return m_connection->QueueMessage(header, payload, shared);
}

bool NetStream::SendCommand(MBase& message) {
    const uint32_t type = message.m_typeId & 0xFF;
    if (message.m_chunkStreamId == 0) {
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

void NetStream::_Flush() {
    if (m_deferFlush == 0)
        m_connection->Flush();
}

void NetStream::_Status(const char* level, const char* code, const char* description, bool withClientId) {
    MCommand status(0, 0, m_streamId);
    status.SetName("onStatus");
    status.SetTransactionId(0);
    status.SetInfoString("level", level);
    status.SetInfoString("code", code);
    if (description)
        status.SetInfoString("description", description);
    if (withClientId)
        status.SetInfoString("clientid", m_connection->GetClientId());
    SendCommand(status);
}

void NetStream::_UserControl(uint32_t type) {
    MCtrlUserCtrl message(uint16_t(type), m_streamId);
    SendCommand(message);
}

void NetStream::_SetPlayChunkSize() {
    MCtrlChunkSize size(kPlayChunkSize);
    SendCommand(size);
    m_connection->GetSendQueue().SetChunkSize(kPlayChunkSize);
}

void NetStream::_SampleAccess() {
    if (!(m_deliveryFlags & (DELIVER_SAMPLE_AUDIO | DELIVER_SAMPLE_VIDEO)))
        return;
    static const char kName[] = "|RtmpSampleAccess";
    uint8_t body[24];
    body[0] = 0x02;
    body[1] = 0;
    body[2] = 17;
    std::memcpy(body + 3, kName, 17);
    body[20] = 0x01;
    body[21] = (m_deliveryFlags & DELIVER_SAMPLE_AUDIO) ? 1 : 0;
    body[22] = 0x01;
    body[23] = (m_deliveryFlags & DELIVER_SAMPLE_VIDEO) ? 1 : 0;
    PacketHeader header;
    header.typeId = MSG_DATA;
    header.length = sizeof(body);
    NW::NWBuffer payload;
    payload.Write(body, sizeof(body));
    SendMessage(header, payload);
}

void NetStream::_Count(const PacketHeader& header) {
    const uint32_t type = header.typeId & 0xFF;
    if (type == MSG_AUDIO)
        ++m_counters[2];
    else if (type == MSG_VIDEO)
        ++m_counters[3];
}

// ---- receiving ----

void NetStream::OnMessage(const PacketHeader& header, const ChunkData& data) {
    PPacket* packet = m_assembly.Add(header, data);
    if (packet == nullptr)
        return;
    m_connection->CountMessage();
    const uint32_t type = packet->header.typeId & 0xFF;
    if (type == MSG_AUDIO || type == MSG_VIDEO || type == MSG_DATA) {
        _Count(packet->header);
        if (m_mode == MODE_PUBLISHER && m_publisher)
            _FeedPublisher(*packet);
        else if (m_publishAsked)
            _Hold(*packet);
    } else if (type == MSG_COMMAND || type == MSG_COMMAND_AMF3) {
        _OnCommandMessage(*packet, header.chunkStreamId);
        return;  // the command may have closed this stream
    }
    m_assembly.Reset(header.chunkStreamId);
}

void NetStream::_FeedPublisher(PPacket& packet) {
    m_lastMediaMs = int64_t(plat::MonotonicMs());
    m_publisher->QueuePacket(packet);
    if ((m_deliveryFlags & DELIVER_TO_OWNER) && m_handler) {
        auto* copy = new PPacket(packet);
        copy->header.runningTime = m_publisher->GetRunningTime();
        copy->header.absoluteTime = m_publisher->GetAbsRecordTime() + copy->header.runningTime;
        m_handler->OnPacket(copy, m_connection);
    }
}

void NetStream::_Hold(const PPacket& packet) {
    static constexpr std::size_t kMaxHeld = 1024;
    static constexpr uint64_t kMaxHeldBytes = 4u << 20;
    // Metadata and decoder configurations are kept past the bound for frames: without them nothing that
    // follows decodes. They are few, but a peer could still repeat them: the count bounds them too.
    const uint32_t type = packet.header.typeId & 0xFF;
    uint8_t head[2] = {0, 0};
    if (packet.payload.GetReadable() >= 2)
        packet.payload.Peek(head, 2);
    const bool videoConfig = (head[0] & 0x80) ? (head[0] & 0x0F) == 0 : (head[0] & 0x0F) >= 7 && head[1] == 0;
    const bool config = type == MSG_DATA || (type == MSG_VIDEO && videoConfig) ||
                        (type == MSG_AUDIO && (head[0] >> 4) == 10 && head[1] == 0);
    const uint64_t length = packet.payload.GetReadable();
    const bool full = m_held.size() >= kMaxHeld || m_heldBytes + length > kMaxHeldBytes;
    if (m_held.size() >= kMaxHeld + 16 || (full && !config))
        return;
    PPacket* copy = new (std::nothrow) PPacket(packet);
    if (copy == nullptr)
        return;
    m_held.emplace_back(copy);
    m_heldBytes += length;
}

void NetStream::_OnCommandMessage(PPacket& packet, uint32_t chunkStreamId) {
    MCommand* command = DecodeCommand(packet);
    if (command == nullptr) {
        m_connection->ReportDecodeFailure(packet);
        m_assembly.Reset(chunkStreamId);
        return;
    }
    m_assembly.Reset(chunkStreamId);
    if (NetConnHandler* handler = m_connection->GetHandler()) {
        command->SetClientId(m_connection->GetClientId());
        // The owner answers a publish later; what the publisher sends meanwhile is kept for it.
        if (command->GetCommandId() == CMD_PUBLISH && m_mode != MODE_PUBLISHER)
            m_publishAsked = true;
        handler->OnCommand(command, m_connection);
    } else {
        HandleCommand(command);
        delete command;
    }
}

void NetStream::HandleCommand(MCommand* command, uint32_t playSource) {
    if (command == nullptr)
        return;
    MCommand& c = *command;
    switch (c.GetCommandId()) {
    case CMD_PLAY: {
        bool live = false;
        if (const uint32_t r = _Play(c, playSource, &live); r != 0) {
            _LogPlayFailed(r, __LINE__);
            _Status("error", "NetStream.Play.StreamNotFound");
        }
        break;
    }
    case CMD_CLOSE_STREAM: {
        const uint32_t mode = m_mode;
        _StopActivity(true);
        if (mode == MODE_LIVE_PLAYER || mode == MODE_FILE_PLAYER) {
            _Status("status", "NetStream.Play.Stop");
        } else if (mode == MODE_PUBLISHER) {
            std::string description = m_publishName + " is now unpublished.";
            _Status("status", "NetStream.Unpublish.Success", description.c_str(), true);
        }
        m_connection->Flush();
        m_connection->RemoveStream(m_streamId);  // this stream is gone from here on
        return;
    }
    case CMD_PUBLISH: {
        ::AMF::AMFString* name = ::AMF::AsString(c.RefArgument(3));
        ::AMF::AMFString* type = ::AMF::AsString(c.RefArgument(4));
        const uint32_t r = _Publish(name ? name->c_str() : nullptr, type ? type->c_str() : "");
        if (r == 0) {
            _UserControl(CTRL_STREAM_BEGIN);
            std::string description = m_publishName + " is now published.";
            _Status("status", "NetStream.Publish.Start", description.c_str(), true);
        } else {
            _Status("error", "NetStream.Publish.BadName");
        }
        break;
    }
    case CMD_SEEK:
        _Seek(c);
        break;
    case CMD_PAUSE:
        _PauseCommand(c, false);
        break;
    case CMD_PAUSE_RAW:
        _PauseCommand(c, true);
        break;
    default:
        break;
    }
    m_connection->Flush();
}

// ---- play ----

uint32_t NetStream::OnPlay(MCommand* command, uint32_t playSource, NetConnRequest* request, bool* live) {
    if (command == nullptr || playSource > PLAY_FILE)
        return NW::NW_R_INVALIDARGS;
    bool isLive = false;
    const uint64_t starts = m_starts;
    const uint32_t r = _Play(*command, playSource, &isLive);
    if (live)
        *live = isLive;
    m_connection->Flush();
    // Whether the file is there is known once its look-up ends (after the stop of the play before).
    if (r == 0 && request && m_starts != starts && m_mode == MODE_FILE_PLAYER &&
        (m_lookup || m_fileState == kFileRestarting)) {
        m_playRequest = request;
        return NW::NW_R_INPROGRESS;
    }
    if (r != 0)
        _LogPlayFailed(r, __LINE__);
    // In progress says the stream keeps the request: no other answer may look like it.
    return r == NW::NW_R_INPROGRESS ? uint32_t(NW::NW_R_FAILURE) : r;
}

void NetStream::SendStatus(const char* level, const char* code, const char* description) {
    _Status(level, code, description);
    m_connection->Flush();
}

uint32_t NetStream::_Play(MCommand& c, uint32_t playSource, bool* live) {
    ::AMF::AMFString* name = ::AMF::AsString(c.RefArgument(3));
    const int64_t start = NumberOr(c.RefArgument(4), -2);
    const int64_t length = NumberOr(c.RefArgument(5), -1);
    // Without a reset (ffmpeg, rtmpdump and most players send none) a play replaces what the stream
    // plays: each play means "play this now", and appending to a list whose item is still the first
    // would play that one again, or never play after a failed one. Lists are made with an explicit 0.
    int64_t reset = 1;
    const ::AMF::AMFVarPtr resetArg = c.RefArgument(6);
    if (::AMF::AMFBool* b = ::AMF::AsBool(resetArg))
        reset = b->GetValue() ? 1 : 0;
    else
        reset = NumberOr(resetArg, 1);
    if (m_playList == nullptr) {
        m_playList = new (std::nothrow) PlayList;
        if (m_playList == nullptr)
            return NW::NW_R_NOMEMORY;
    }
    switch (reset) {
    case 0:
    case 1: {
        if (name == nullptr || name->c_str()[0] == '\0')
            return NW::NW_R_INVALIDARGS;
        if (reset == 1)
            m_playList->Clear();
        // The application's choice outranks the client's start, and the item keeps it for its turn: an
        // application that serves files plays a file even for a client that asked for live (-1), and
        // one that serves live streams never falls back to a file of the same name.
        const int64_t itemStart = playSource == PLAY_LIVE ? -1 : playSource == PLAY_FILE ? std::max<int64_t>(start, 0) : start;
        const uint32_t r = m_playList->Add(name->c_str(), itemStart, length);
        if (r != 0)
            return r;
        // Appended to a list that still plays, the item waits for its turn: what plays goes on. It is
        // told live when it can only be, or would be now.
        if (reset == 0 && _IsPlaying()) {
            bool published = false;
            if (itemStart < -1)
                if (PublisherMgr* manager = FindPublisherMgr(int32_t(m_connection->GetPublishId())))
                    published = manager->IsPublished(m_playList->Back()->GetName().c_str());
            *live = itemStart == -1 || published;
            return 0;
        }
        m_playList->Last();
        return _StartCurrent(live);
    }
    case 2:
        return 0;
    case 3:
        m_playList->Clear();
        return 0;
    default:
        return NW::NW_R_FAILURE;
    }
}

uint32_t NetStream::_StartCurrent(bool* live) {
    FLVUtils::PlayItem* item = m_playList ? m_playList->Current() : nullptr;
    if (item == nullptr)
        return NW::NW_R_UNEXPECTED;
    // The application's play before this one is answered as taken; what was asked of the play before
    // is not made on this one.
    ++m_starts;
    _AnswerPlay(0);
    const char* name = item->GetName().c_str();
    const int64_t start = item->start;  // what the application lets the item find is in it (_Play)
    bool published = false;
    if (start < 0)
        if (PublisherMgr* manager = FindPublisherMgr(int32_t(m_connection->GetPublishId())))
            published = manager->IsPublished(name);
    bool playLive;
    if (start < -1) {
        // Not published: the file, if its look-up finds it.
        playLive = published;
    } else if (start == -1) {
        if (!published) {
            _Decided(__LINE__, "nothing is published as " + RTMPUrl::ShownName(name));
            _StopActivity(false);
            m_mode = MODE_IDLE;
            return NW::NW_R_NOTFOUND;
        }
        playLive = true;
    } else {
        playLive = false;
    }
    uint32_t r;
    if (playLive) {
        // A file that was playing stops for good; a live subscription restarts below.
        if (m_mode == MODE_FILE_PLAYER || m_fileState == kFileRestarting)
            _StopPlayer(false);
        if (m_mode == MODE_PUBLISHER)
            _StopPublisher();
        r = _PlayLive(*item);
        if (r == 0)
            m_mode = MODE_LIVE_PLAYER;
    } else {
        if (m_mode == MODE_LIVE_PLAYER)
            _StopLive();
        if (m_mode == MODE_PUBLISHER)
            _StopPublisher();
        m_mode = MODE_FILE_PLAYER;
        r = _PlayFile();
        // A name no file can have: the file that played stops too, as it does for one not found later.
        if (r == NW::NW_R_NOTFOUND)
            _StopActivity(false);
    }
    if (r != 0) {
        m_mode = MODE_IDLE;
        return r;
    }
    *live = playLive;
    _SetStreamInfo(name);
    return 0;
}

uint32_t NetStream::_PlayLive(const FLVUtils::PlayItem& item) {
    // A fresh subscription each time: nothing of an older one (a packet in flight, a queue) carries over.
    _StopLive();
    auto* subscriber = new (std::nothrow) Subscriber;
    if (subscriber == nullptr)
        return NW::NW_R_NOMEMORY;
    if (subscriber->Init(int32_t(m_connection->GetPublishId()), this) != 0) {
        Subscriber::Release(&subscriber);
        return NW::NW_R_FAILURE;
    }
    m_liveBatches = 0;
    if (m_bufferLength)
        subscriber->SetTimeout(m_bufferLength);
    if (INetConnManager* manager = m_connection->GetManager())
        subscriber->SetLagLimit(uint32_t(std::min<uint64_t>(uint64_t(manager->GetMaxPlayerLag()) * 1000, UINT32_MAX)));
    m_subscriber = subscriber;
    const uint32_t r = m_subscriber->Subscribe(item.GetName().c_str(), false);
    if (r != 0) {
        Subscriber::Release(&m_subscriber);
        return r;
    }
    OnPlayStart(1);
    return 0;
}

uint32_t NetStream::_PlayFile() {
    if (m_fileState == kFileRestarting) {
        // The restart under way opens the current item; what was asked of the item it replaces is
        // answered now, before anything of this play.
        m_player->Stop();
        return 0;
    }
    FLVUtils::PlayItem* item = m_playList ? m_playList->Current() : nullptr;
    if (item == nullptr)
        return NW::NW_R_UNEXPECTED;
    // A name no file can have is answered now, before the play it replaces stops.
    std::string fileName;
    if (FLVUtils::StreamNameToFileName(&fileName, item->GetName()) != 0) {
        _Decided(__LINE__, kNoFileName);
        return NW::NW_R_NOTFOUND;
    }
    if (m_player == nullptr) {
        NW::NWTask* task = m_connection->GetTask();
        if (task == nullptr)
            return NW::NW_R_FAILURE;
        auto* player = new (std::nothrow) FLVPlayer;
        if (player == nullptr)
            return NW::NW_R_NOMEMORY;
        if (uint32_t r = player->Init(task, this)) {
            delete player;
            return r;
        }
        m_player = player;
        m_closingPlayer = false;
        AddRef();  // the player calls back until it has closed
    }
    if (m_player->GetState() != FLVPlayer::kStopped &&
        !(m_player->GetState() == FLVPlayer::kCreated && m_player->GetPlayState() == FLVPlayer::kPlayCreated &&
          m_player->GetFlvPath().empty())) {
        // Whatever the player does (playing, paused, finished, a read in flight), it stops first; the
        // current item opens once it has (OnPlayerStopped), which may be at once.
        m_fileState = kFileRestarting;
        m_player->Stop();
        return 0;
    }
    // A play still starting (its look-up under way) is replaced at once; what was asked of it is
    // answered now, not made on this one.
    m_player->Stop();
    return _OpenCurrentFile();
}

uint32_t NetStream::_OpenCurrentFile() {
    FLVUtils::PlayItem* item = m_playList ? m_playList->Current() : nullptr;
    if (item == nullptr || m_player == nullptr)
        return NW::NW_R_UNEXPECTED;
    std::string fileName;
    INetConnManager* manager = m_connection->GetManager();
    if (manager == nullptr || FLVUtils::StreamNameToFileName(&fileName, item->GetName()) != 0) {
        _Decided(__LINE__, kNoFileName);
        return NW::NW_R_NOTFOUND;
    }
    _CancelNotifiers(false);
    uint32_t r = m_player->OpenLater(item->start, item->length);
    if (r == 0)
        r = _LookUpFile(fileName, manager);
    if (r != 0) {
        // No look-up could be started (out of memory, the server stopping): answered (by the stop) as a
        // file that cannot be played.
        NW::NWLogWarning("NetStream", __LINE__, "RTMP::NetStream::_OpenCurrentFile",
                         "[%s] Stream %u: play failed (%u): no look-up of the file could be started",
                         m_connection->LogId(), m_streamId, r);
        _StopPlayer(true);
        _Status("error", "NetStream.Play.Failed", FileLookups::Unanswered(r));
        _Flush();
    }
    return 0;
}

uint32_t NetStream::_LookUpFile(const std::string& fileName, INetConnManager* manager) {
    _CancelLookup();
    std::shared_ptr<FileLookup> lookup;
    INetConnManager::MediaFinder find;
    try {
        lookup = std::make_shared<FileLookup>();
        find = manager->GetMediaFinder();
    } catch (...) {
        return NW::NW_R_NOMEMORY;
    }
    lookup->conn = m_connection;
    lookup->streamId = m_streamId;
    lookup->serial = ++m_lookupSerial;
    lookup->fileName = fileName;
    m_lookup = lookup;
    const uint32_t r = FileLookups::Shared().Start(manager, find, fileName, lookup);
    if (r != 0)
        m_lookup.reset();
    return r;
}

void NetStream::_OnFileFound(uint64_t serial) {
    if (!m_lookup || m_lookup->serial != serial)
        return;  // called off: its findings were let go
    std::shared_ptr<FileLookup> lookup = std::move(m_lookup);
    uint32_t r;
    const char* why;
    std::string path;
    NW::NWSharedPtr<FLVUtils::FLVIndex> index;
    {
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->ended = true;
        r = lookup->result;
        why = lookup->why;
        path = std::move(lookup->path);
        index = std::move(lookup->index);
    }
    if (r == NW::NW_R_NOTFOUND) {
        _Decided(__LINE__, "the file " + lookup->fileName + " is in no media folder");
        _NotFound();
        return;
    }
    if (r != 0 && why) {
        _Decided(__LINE__, "the file " + lookup->fileName + " " + why);
        _Unplayable(r, why);
        return;
    }
    if (r != 0) {
        _LookupFailed(r, lookup->fileName);
        return;
    }
    _AnswerPlay(0);
    if (index) {
        // From here the stream is told when the index is ready; one ready or failed meanwhile is seen by
        // SetRange below.
        FLVUtils::FLVIndex::ChangeReader(index.get(), lookup.get(), this);
        if (r == 0)
            r = m_player ? m_player->Adopt(path.c_str(), &index) : uint32_t(NW::NW_R_FAILURE);
        if (index)
            FLVUtils::FLVIndex::Release(&index, this);
    }
    if (r == 0 && m_player)
        r = m_player->SetRange();
    if (r != 0 && r != NW::NW_R_INPROGRESS) {
        // The file is there but cannot be played: answered as when its index is ready only later.
        _Decided(__LINE__, "the file " + lookup->fileName + " cannot be read");
        _LogPlayFailed(r, __LINE__);
        _StopPlayer(true);
        _Status("error", "NetStream.Play.Failed");
        _StartNext();
    }
    _Flush();
}

void NetStream::_CancelLookup() {
    if (!m_lookup)
        return;
    std::shared_ptr<FileLookup> lookup = std::move(m_lookup);
    FileLookups::Shared().Cancel(lookup);
    NW::NWSharedPtr<FLVUtils::FLVIndex> index;
    {
        // Once this is set the job touches neither the stream nor the connection.
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->ended = true;
        index = std::move(lookup->index);
    }
    // The last holder of an index still being built calls the build off.
    if (index)
        FLVUtils::FLVIndex::Release(&index, lookup.get());
}

void NetStream::_AnswerPlay(uint32_t result) {
    NetConnRequest* request = std::exchange(m_playRequest, nullptr);
    if (request == nullptr)
        return;
    request->m_word = result;
    request->m_callData[1] = 0;  // a file: not live
    if (NetConnHandler* owner = m_connection->GetHandler())
        owner->OnRequestDone(request, m_connection);
}

void NetStream::_Decided(int line, std::string why) {
    m_failLine = line;
    m_failWhy = std::move(why);
}

void NetStream::_LogPlayFailed(uint32_t code, int line) {
    const FLVUtils::PlayItem* item = m_playList ? m_playList->Current() : nullptr;
    const std::string name = RTMPUrl::ShownName(item ? item->GetName().c_str() : "");
    NW::NWLogWarning("NetStream", m_failLine ? m_failLine : line, "RTMP::NetStream::_LogPlayFailed",
                     "[%s] Stream %u: play of %s failed: %s (code %u, %s)", m_connection->GetClientId(), m_streamId,
                     name.c_str(), m_failWhy.empty() ? NW::NWResultText(code) : m_failWhy.c_str(), code,
                     NW::NWResultText(code));
    m_failLine = 0;
    m_failWhy.clear();
}

void NetStream::_NotFound() {
    _FailPlay(NW::NW_R_NOTFOUND, "NetStream.Play.StreamNotFound", nullptr);
}

void NetStream::_FailPlay(uint32_t code, const char* status, const char* description) {
    _LogPlayFailed(code, __LINE__);
    // The play's own answer goes before those of the orders sent behind it, which the stop answers.
    if (m_playRequest != nullptr)
        _AnswerPlay(code);  // the application words it
    else
        _Status("error", status, description);
    _StopActivity(false);
    _StartNext();
    _Flush();
}

bool NetStream::_IsPlaying() const {
    if (m_mode == MODE_LIVE_PLAYER)
        return true;
    if (m_mode != MODE_FILE_PLAYER || m_closingPlayer)
        return false;
    if (m_lookup || m_fileState == kFileRestarting || m_player == nullptr)
        return true;
    return m_player->GetPlayState() != FLVPlayer::kFinished;
}

bool NetStream::_StartNext() {
    while (m_playList && m_playList->Next()) {
        bool live = false;
        const uint32_t r = _StartCurrent(&live);
        if (r == 0)
            return true;
        _LogPlayFailed(r, __LINE__);
        _Status("error", r == NW::NW_R_NOTFOUND ? "NetStream.Play.StreamNotFound" : "NetStream.Play.Failed");
    }
    return false;
}

void NetStream::_Unplayable(uint32_t code, const char* why) {
    const std::string description = std::string("The file ") + (why ? why : "cannot be read") + ": it cannot be played.";
    _FailPlay(code, "NetStream.Play.Failed", description.c_str());
}

void NetStream::_LookupFailed(uint32_t result, const std::string& fileName) {
    _Decided(__LINE__, "the file " + fileName +
                           (result == NW::NW_R_TIMEDOUT
                                ? " did not answer its look-up in time (its file system stopped answering)"
                                : " could not be looked up now"));
    _FailPlay(result, "NetStream.Play.Failed", FileLookups::Unanswered(result));
}

void NetStream::_SetStreamInfo(const char* name) {
    if (INetConnStats* stats = m_connection->GetStats())
        stats->SetStreamName(m_streamId, name);
}

// ---- stopping ----

void NetStream::_StopLive() {
    if (m_subscriber) {
        m_subscriber->Unsubscribe();
        Subscriber::Release(&m_subscriber);
    }
    ++m_generation;
}

void NetStream::_DeliverLive() {
    if (m_subscriber == nullptr)
        return;
    // Everything the batch brings is queued first; the pump then sends it together.
    ++m_deferFlush;
    m_subscriber->DeliverInbox();
    --m_deferFlush;
    _Flush();
    // From the second batch on, media is gathered for up to Subscriber::kGatherMs (the sweep of the
    // player's group ends it) and written in one go: far fewer wake-ups and writes per player for at most
    // that much more delay. The start goes out at once.
    if (m_subscriber && m_mode == MODE_LIVE_PLAYER && ++m_liveBatches == 2)
        m_subscriber->SetGather(true);
}

void NetStream::_StopPlayer(bool close) {
    _CancelLookup();
    _AnswerPlay(0);
    m_fileState = 0;
    if (m_player == nullptr)
        return;
    ++m_generation;
    if (close) {
        if (m_closingPlayer)
            return;
        m_closingPlayer = true;
        m_player->Close();  // OnPlayerClosed, now or once a read in flight is back
    } else {
        m_player->Stop();  // a stopped one answers what was asked of the next play it will not open
    }
}

void NetStream::_StopPublisher() {
    if (m_publisher) {
        m_publisher->Stop();
        Publisher::Release(&m_publisher);
        m_connection->AddPublishingStreams(-1);
    }
}

void NetStream::_StopActivity(bool close) {
    _StopLive();
    if (close || m_mode == MODE_FILE_PLAYER || m_fileState)
        _StopPlayer(close);
    _StopPublisher();
    EndWait();
    m_mode = MODE_IDLE;
}

void NetStream::Stop() {
    m_held.clear();
    m_heldBytes = 0;
    m_publishAsked = false;
    _CancelLookup();
    _AnswerPlay(NW::NW_R_SHUTTINGDOWN);
    _StopActivity(true);
    m_tickLaters.clear();
}

void NetStream::EndIdlePublish() {
    const std::string description = m_publishName + " has sent nothing for too long and is now unpublished.";
    _StopActivity(true);
    _Status("status", "NetStream.Publish.Idle", description.c_str(), true);
    m_connection->Flush();
    m_connection->RemoveStream(m_streamId, true, NW::NW_R_TIMEDOUT);  // this stream is gone from here on
}

// ---- publish ----

uint32_t NetStream::OnPublish(MCommand* command) {
    // The name and the publishing type must both be there.
    if (command == nullptr || command->ArgumentCount() < 5 || !::AMF::AsString(command->RefArgument(3)) ||
        !::AMF::AsString(command->RefArgument(4)))
        return NW::NW_R_INVALIDARGS;
    return _Publish(::AMF::AsString(command->RefArgument(3))->c_str(),
                    ::AMF::AsString(command->RefArgument(4))->c_str());
}

uint32_t NetStream::_Publish(const char* name, const char* type) {
    if (name == nullptr || name[0] == '\0')
        return NW::NW_R_INVALIDARGS;
    if (m_mode == MODE_PUBLISHER)
        return NW::NW_R_FILEEXISTS;
    m_publishQuery.ParseQuery(name, std::strlen(name));
    const char* mode = m_publishQuery.GetQueryArg("mode");
    if (std::strcmp(type ? type : "", "live") != 0 && !(mode && std::strcmp(mode, "live") == 0))
        return NW::NW_R_INVALIDARGS;
    m_publishName = m_publishQuery.GetName();
    _StopActivity(false);
    Publisher* publisher = nullptr;
    if (uint32_t r = Publisher::Open(int32_t(m_connection->GetPublishId()), m_publishName.c_str(), this, &publisher))
        return r;
    m_publisher = publisher;
    m_lastMediaMs = int64_t(plat::MonotonicMs());
    m_connection->AddPublishingStreams(1);
    m_connection->NotePublishStart(m_lastMediaMs);
    m_mode = MODE_PUBLISHER;
    _SetStreamInfo(m_publishName.c_str());
    // What came while the owner decided goes first, in the order it came.
    std::vector<std::unique_ptr<PPacket>> held = std::move(m_held);
    m_held.clear();
    m_heldBytes = 0;
    m_publishAsked = false;
    for (std::unique_ptr<PPacket>& packet : held)
        _FeedPublisher(*packet);
    return 0;
}

// ---- seek and pause ----

void NetStream::_Seek(MCommand& c) {
    ::AMF::AMFNumber* at = ::AMF::AsNumber(c.RefArgument(3));
    if (at == nullptr || m_mode != MODE_FILE_PLAYER)
        return;
    const int64_t t = NumberOr(c.RefArgument(3), 0);
    // While the player restarts for the next item, the seek waits in it for that item's start.
    if (m_player == nullptr)
        return;
    _SeekAnswer(m_player->SeekTime(t));
}

namespace {

// Why a seek or pause the player took could not be made.
const char* OrderFailure(uint32_t result) {
    switch (result) {
    case NW::NW_R_CANCELED:
        return "The play it was asked of ended before it started.";
    case NW::NW_R_QUEUEFULL:
        return "Too many orders wait for the play to start.";
    case NW::NW_R_INVALIDFILE:
        return "The file has changed under the play.";
    default:
        return nullptr;
    }
}

}  // namespace

void NetStream::_SeekAnswer(uint32_t result) {
    if (result == FLVUtils::FLVIndex::kNoKeyframe)
        _Status("error", "NetStream.Seek.InvalidTime");
    else if (result != 0)
        _Status("error", "NetStream.Seek.Failed", OrderFailure(result));
}

void NetStream::_PauseCommand(MCommand& c, bool fileOnly) {
    if (c.ArgumentCount() < 5) {
        _Status("error", "NetStream.Pause.Failed");
        return;
    }
    ::AMF::AMFBool* flag = ::AMF::AsBool(c.RefArgument(3));
    const bool pause = flag ? flag->GetValue() : NumberOr(c.RefArgument(3), 0) != 0;
    const int64_t position = NumberOr(c.RefArgument(4), 0);
    if (fileOnly && m_mode != MODE_FILE_PLAYER)
        return;
    Pause(pause, uint32_t(position));  // answered by the player, or by the live answer
}

uint32_t NetStream::Pause(bool pause, uint32_t position) {
    if (m_mode == MODE_LIVE_PLAYER && m_subscriber) {
        // Paused, the player holds no backlog; it goes on from the newest keyframe, which the hub sends
        // after this answer.
        m_subscriber->SetMode(pause);
        _Status("status", pause ? "NetStream.Pause.Notify" : "NetStream.Unpause.Notify");
        _Flush();
        return 0;
    }
    // While the player restarts for the next item, the order waits in it for that item's start.
    if (m_mode == MODE_FILE_PLAYER && m_player)
        return pause ? m_player->Pause(int64_t(position)) : m_player->Resume();
    return NW::NW_R_NOTFOUND;
}

uint32_t NetStream::SetDeliveryFlags(uint32_t flags) {
    m_deliveryFlags = flags;
    return 0;
}

uint32_t NetStream::SetDelay(uint32_t delay) {
    if (m_subscriber == nullptr)
        return NW::NW_R_NOTIMPLEMENTED;
    if (m_gate == nullptr) {
        m_gate = new (std::nothrow) VideoGate;
        if (m_gate == nullptr)
            return NW::NW_R_NOMEMORY;
    }
    m_gate->limit = int32_t(delay);
    return 0;
}

// ---- what the player and the hub call ----

void NetStream::OnPlayStart(uint32_t flag) {
    m_liveSent[0] = m_liveSent[1] = 0;
    m_metadataCount = 0;
    if (flag) {
        _SetPlayChunkSize();
        _UserControl(CTRL_STREAM_BEGIN);
        _Status("status", "NetStream.Play.Reset");
        _Status("status", "NetStream.Play.Start");
        _SampleAccess();
        // The metadata and sequence headers come from the hub with the subscription's first picture.
        _Flush();
        return;
    }
    _UserControl(CTRL_STREAM_IS_RECORDED);
    _UserControl(CTRL_STREAM_BEGIN);
    _Status("status", "NetStream.Play.Reset");
    _Status("status", "NetStream.Play.Start");
    _SampleAccess();
    _Flush();
    if (m_player)
        m_player->SendNext();
}

void NetStream::_CancelNotifiers(bool keepLaters) {
    ++m_generation;
    if (!keepLaters) {
        m_laters.clear();
        m_tickLaters.clear();
    }
    // The queue calls each cancelled notifier once: none of them acts.
    m_cancelling = true;
    m_connection->GetSendQueue().CancelNotifiers(m_streamId);
    m_cancelling = false;
    // A wake-up the player waits for must still come: it goes out again, without the send block.
    for (const Later& later : m_laters)
        _QueueLater(later.seq, false);
}

void NetStream::OnSeek() {
    _CancelNotifiers(true);
    m_connection->UnblockSends();
    _SetPlayChunkSize();
    _UserControl(CTRL_STREAM_EOF);
    _UserControl(CTRL_STREAM_IS_RECORDED);
    _UserControl(CTRL_STREAM_BEGIN);
    _Status("status", "NetStream.Play.Start");
    _Status("status", "NetStream.Seek.Notify");
    _Flush();
}

void NetStream::OnPause() {
    // A player paced ahead of the clock keeps a send block in the queue: the answer does not wait for it.
    _DropSendBlocks();
    _Status("status", "NetStream.Pause.Notify");
    _Flush();
}

void NetStream::OnResume() {
    // As a live resume says it: players wait for it to leave their paused state.
    _Status("status", "NetStream.Unpause.Notify");
    _Flush();
}

void NetStream::OnSeekFailed(uint32_t result) {
    if (m_retired)
        return;  // gone for its client
    _SeekAnswer(result);
    _Flush();
}

void NetStream::OnPauseFailed(uint32_t result) {
    if (m_retired)
        return;
    _Status("error", "NetStream.Pause.Failed", OrderFailure(result));
    _Flush();
}

void NetStream::OnPlayStop() {
    _UserControl(CTRL_STREAM_EOF);
    _Status("status", "NetStream.Play.Stop");
    _Flush();
}

void NetStream::OnPlayFailed() {
    _LogPlayFailed(NW::NW_R_FAILURE, __LINE__);
    _Status("error", "NetStream.Play.Failed");
    _StartNext();
    _Flush();
}

void NetStream::OnPlayComplete() {
    if (m_playList && m_playList->HasNext()) {
        _StartNext();
        _Flush();
        return;
    }
    _UserControl(CTRL_STREAM_EOF);
    _Status("status", "NetStream.Play.Complete");
    // ffmpeg's player ends a stream only on Play.Stop: without it a finished file never ends there.
    _Status("status", "NetStream.Play.Stop");
    _Flush();
}

void NetStream::OnPlayerStopped() {
    if (m_fileState != kFileRestarting || m_closingPlayer)
        return;
    m_fileState = 0;
    const uint32_t r = _OpenCurrentFile();
    if (r == NW::NW_R_NOTFOUND) {
        _NotFound();
    } else if (r != 0) {
        _StopPlayer(false);  // answers what waited for the item
        m_mode = MODE_IDLE;
        _Status("error", "NetStream.Play.Failed");
        _StartNext();
        _Flush();
    }
}

void NetStream::OnPlayerClosed() {
    // The player's last call: nothing of it is used after this.
    FLVPlayer* player = m_player;
    m_player = nullptr;
    m_closingPlayer = false;
    m_fileState = 0;
    _CancelNotifiers(false);
    delete player;
    if (m_mode == MODE_FILE_PLAYER)
        m_mode = MODE_IDLE;
    // The player's reference goes once the caller's stack has unwound: a posted event's completion.
    m_connection->PostStreamEvent(m_streamId, SEV_PLAYER_GONE, reinterpret_cast<uintptr_t>(this),
                                  &NetStream::_PlayerGoneCallback);
}

void NetStream::_PlayerGoneCallback(NW::NWEventRecord* record) {
    if (auto* stream = reinterpret_cast<NetStream*>(record->p1)) {
        record->p1 = 0;
        stream->Release();
    }
}

void NetStream::SendPacket(PPacket* packet, uint32_t flag) {
    if (packet == nullptr)
        return;
    if (flag == 1) {
        // From the player: already marked with a full header where one is due.
        PacketHeader header = packet->header;
        header.chunkStreamId = 0;
        const uint32_t type = header.typeId & 0xFF;
        if (type == MSG_AUDIO)
            ++m_counters[0];
        else if (type == MSG_VIDEO)
            ++m_counters[1];
        if (SendMessage(header, packet->payload) != 0)
            return;
        _AfterSend();
        return;
    }
    _SendLive(*packet);
}

void NetStream::_SendLive(PPacket& packet) {
    const uint32_t type = packet.header.typeId & 0xFF;
    PacketHeader header = packet.header;
    header.chunkStreamId = 0;
    header.flags &= ~uint32_t(PF_ABSOLUTE);
    switch (type) {
    case MSG_AUDIO:
    case MSG_VIDEO: {
        if (type == MSG_VIDEO && m_gate && !m_gate->Accept(packet)) {
            // Held back by the gate: nothing is sent, the subscription goes on.
            _AfterSend();
            return;
        }
        const int k = type == MSG_AUDIO ? 0 : 1;
        ++m_counters[k];
        // The first audio and video of a play (and after a new publish session) carry their full time.
        if (m_liveSent[k]++ == 0)
            header.flags |= PF_ABSOLUTE;
        if (m_deliveryFlags & DELIVER_AS_MEDIA_DATA) {
            _SendMediaData(packet);
        } else if (SendMessage(header, packet.payload, true) != 0) {
            return;
        }
        break;
    }
    case MSG_DATA:
        if (IsOnMetaData(packet) && ++m_metadataCount >= 2) {
            // A new publish session on the name: the player starts over.
            m_liveSent[0] = m_liveSent[1] = 0;
            _UserControl(CTRL_STREAM_BEGIN);
            _Status("status", "NetStream.Play.TransitionComplete");
        }
        [[fallthrough]];
    case MSG_COMMAND:
        if (SendMessage(header, packet.payload, true) != 0)
            return;
        break;
    case MSG_USER_CTRL: {
        uint8_t event[2] = {0, 0};
        const uint32_t eventType =
            packet.payload.Peek(event, 2) == 2 ? (uint32_t(event[0]) << 8 | event[1]) : packet.header.flags;
        _UserControl(eventType);
        break;
    }
    default:
        break;
    }
    _AfterSend();
}

void NetStream::_SendMediaData(const PPacket& packet) {
    auto* data = new ::AMF::AMF3Array;
    ::AMF::AMFVarPtr dataPtr(data);
    NW::NWBuffer copy(packet.payload);
    uint32_t got = 0;
    while (const uint8_t* run = copy.ReadChunk(0, &got)) {
        if (got == 0)
            break;
        auto* bytes = new ::AMF::AMF3ByteArray;
        ::AMF::AMFVarPtr bytesPtr(bytes);
        bytes->Append(run, got);
        data->AppendDense(bytesPtr);
    }
    MCommand command(0, 0, m_streamId);
    command.SetName("onMediaData");
    command.SetTransactionId(0);
    command.SetInfoNumber("type", double(packet.header.typeId & 0xFF));
    command.SetInfoNumber("size", double(packet.header.length));
    command.SetInfoNumber("timestamp", double(packet.header.timestamp));
    command.SetInfoObject("data", dataPtr);
    SendCommand(command);
}

void NetStream::_AfterSend() {
    if (m_connection->GetQueuedBytes() < kDirectSendBytes)
        _Complete();
    else
        _QueueCompletion();
    _Flush();
}

void NetStream::_QueueCompletion() {
    Notifier notifier;
    notifier.Init(NetConnCore::ITEM_NOTIFY_CALL, m_streamId, &NetStream::_OnNotifier,
                  reinterpret_cast<uintptr_t>(m_connection), (m_generation << 2) | NOTE_COMPLETION);
    m_connection->QueueNotifier(notifier);
}

void NetStream::_DropSendBlocks() {
    if (!m_connection->IsSendLimited() || m_laters.empty())
        return;
    _CancelNotifiers(true);
    // The completion of a packet still queued was among the cancelled: it comes again behind it (one
    // that comes with no packet at the player moves nothing).
    if (m_mode == MODE_FILE_PLAYER && m_player && m_player->IsAwaitingContinue())
        _QueueCompletion();
    m_connection->UnblockSends();
}

void NetStream::_Complete() {
    if (m_mode == MODE_LIVE_PLAYER && m_subscriber) {
        ++m_deferFlush;
        m_subscriber->Drain();
        --m_deferFlush;
    } else if (m_mode == MODE_FILE_PLAYER && m_player) {
        _ContinuePlayer();
    }
}

void NetStream::_ContinuePlayer() {
    // The player sends its next packet from inside Continue; the loop takes it from here instead of
    // recursing once per packet.
    m_continueDue = true;
    if (m_inContinue)
        return;
    m_inContinue = true;
    ++m_deferFlush;
    while (m_continueDue && m_player && !m_closingPlayer && m_fileState == 0) {
        m_continueDue = false;
        m_player->Continue();
    }
    m_continueDue = false;
    --m_deferFlush;
    m_inContinue = false;
    _Flush();
}

void NetStream::_OnNotifier(Notifier* notifier) {
    auto* connection = reinterpret_cast<NetConn*>(notifier->m_data);
    if (connection == nullptr)
        return;
    // By id: a stream that has closed meanwhile is not found, and its notifiers do nothing.
    if (NetStream* stream = connection->GetStream(notifier->GetValue()))
        stream->_Notified(notifier->m_userValue);
}

void NetStream::_Notified(uint64_t value) {
    if (m_cancelling)
        return;
    const uint64_t tag = value >> 2;
    // The pump that reached this notifier goes on by itself.
    ++m_deferFlush;
    if ((value & 3) == NOTE_COMPLETION) {
        if (tag == m_generation)
            _Complete();
    } else {
        auto it = std::find_if(m_laters.begin(), m_laters.end(), [tag](const Later& l) { return l.seq == tag; });
        if (it != m_laters.end()) {
            const Later later = *it;
            m_laters.erase(it);
            later.callback(later.argument);
        }
    }
    --m_deferFlush;
}

void NetStream::_QueueLater(uint64_t seq, bool block) {
    if (block) {
        Notifier pause;
        pause.Init(NetConnCore::ITEM_NOTIFY_BLOCK2, m_streamId, nullptr);
        m_connection->QueueNotifier(pause);
    }
    Notifier call;
    call.Init(NetConnCore::ITEM_NOTIFY_CALL, m_streamId, &NetStream::_OnNotifier,
              reinterpret_cast<uintptr_t>(m_connection), (seq << 2) | NOTE_LATER);
    m_connection->QueueNotifier(call);
}

void NetStream::RunLater(LaterProc callback, void* argument) {
    if (callback == nullptr)
        return;
    if (!m_connection->IsSendLimited()) {
        // Without the limiter a send block would not hold: the connection's tick runs it instead.
        m_tickLaters.push_back({0, callback, argument});
        BeginWait();
        return;
    }
    const uint64_t seq = ++m_laterSeq;
    m_laters.push_back({seq, callback, argument});
    _QueueLater(seq, true);
    _Flush();
}

void NetStream::_RunTickLaters() {
    std::vector<Later> due;
    due.swap(m_tickLaters);
    for (const Later& later : due)
        later.callback(later.argument);
}

bool NetStream::Tick() {
    if (m_tickCounter == 0)
        return false;
    if (--m_tickCounter > 0)
        return false;
    m_connection->AddTickingStreams(-1);
    _RunTickLaters();
    if (m_mode == MODE_FILE_PLAYER && m_player && !m_fileState)
        m_player->SendNext();
    m_connection->Flush();
    return true;
}

void NetStream::BeginWait() {
    if (m_tickCounter == 0)
        m_connection->AddTickingStreams(1);
    m_tickCounter = 2;
}

void NetStream::EndWait() {
    if (m_tickCounter == 0)
        return;
    m_tickCounter = 0;
    m_connection->AddTickingStreams(-1);
}

void NetStream::PostLiveReady(Subscriber*) {
    m_connection->PostStreamEvent(m_streamId, SEV_LIVE_READY, 0, nullptr);
}

void NetStream::OnLiveOverflow(Subscriber*) {
    // Under the subscription's lock: the drop happens on the event.
    m_connection->PostStreamEvent(m_streamId, SEV_LIVE_OVERFLOW, 0, nullptr);
}

uint64_t NetStream::GetSentPosition() {
    return m_connection->GetQueuedPosition();
}

bool NetStream::GetTakenPosition(uint64_t* position) {
    return m_connection->GetAcknowledgedPosition(position);
}

void NetStream::OnIndexReady() {
    // Under the index's reader lock, from whichever thread built it.
    m_connection->PostStreamEvent(m_streamId, SEV_INDEX_READY, 0, nullptr);
}

void NetStream::OnPublisherGone() { m_connection->PostStreamEvent(m_streamId, SEV_PUBLISHER_GONE, 0, nullptr); }

void NetStream::OnPipeClosed() { m_connection->PostStreamEvent(m_streamId, SEV_PIPE_CLOSED, 0, nullptr); }

void NetStream::OnStreamRefused(const char* description) {
    NW::NWLogWarning("NetStream", __LINE__, "RTMP::NetStream::OnStreamRefused", "[%s] Stream %u: %s",
                     m_connection->LogId(), m_streamId, description ? description : "");
    // Called from inside the publisher's own analysis: the publish ends once that has returned.
    auto* text = new (std::nothrow) std::string(description ? description : "");
    m_connection->PostStreamEvent(m_streamId, SEV_STREAM_REFUSED, reinterpret_cast<uintptr_t>(text),
                                  &NetStream::_FreeText);
}

void NetStream::_FreeText(NW::NWEventRecord* record) {
    delete record->P1<std::string>();
    record->p1 = 0;
}

void NetStream::AddCounts(uint32_t kind, uint32_t audio, uint32_t video) {
    if (kind == 0 || kind == 2) {
        m_counters[4] += audio;
        m_counters[5] += video;
    }
    if ((kind == 0 || kind == 1) && (m_deliveryFlags & DELIVER_BUFFER_EVENTS) && m_handler)
        m_handler->OnBufferEvent(kind, m_streamId, m_connection);
}

void NetStream::_CloseFromHub() {
    _StopActivity(true);
    if (m_handler) {
        m_connection->RemoveStream(m_streamId);  // reports the close; this stream is gone from here on
        return;
    }
    _Flush();
}

void NetStream::OnEvent(NW::NWEventRecord& record) {
    switch (record.SubType()) {
    case SEV_LIVE_READY:
        // Taken whatever the mode: a subscriber whose wake-up went unanswered would never post another.
        _DeliverLive();
        break;
    case SEV_LIVE_OVERFLOW:
        if (m_mode == MODE_LIVE_PLAYER) {
            NW::NWLogWarning("NetStream", __LINE__, "RTMP::NetStream::OnEvent",
                             "[%s] Player of stream %u does not keep up, closing the connection.",
                             m_connection->LogId(), m_streamId);
            // "queue is full": the reason an application words as a player that does not keep up.
            m_connection->RequestClose(NW::NW_R_QUEUEFULL, __LINE__);
        }
        break;
    case SEV_PUBLISHER_GONE:
        if (m_mode != MODE_LIVE_PLAYER)
            break;
        _DeliverLive();  // gathered media the hub delivered before the publisher left goes first
        _Status("status", "NetStream.Play.UnpublishNotify");
        _CloseFromHub();
        break;
    case SEV_PIPE_CLOSED:
        if (m_mode != MODE_LIVE_PLAYER && m_mode != MODE_PUBLISHER)
            break;
        if (m_mode == MODE_LIVE_PLAYER)
            _DeliverLive();
        _CloseFromHub();
        break;
    case SEV_STREAM_REFUSED: {
        // Media the players could never start on: the publisher hears why, and its stream closes so that
        // it does not go on sending into nothing.
        if (m_mode != MODE_PUBLISHER)
            break;
        const std::string* text = record.P1<std::string>();
        _Status("error", "NetStream.Publish.BadName", text && !text->empty() ? text->c_str() : nullptr, true);
        _Flush();
        _CloseFromHub();
        break;
    }
    case SEV_FILE_FOUND:
        _OnFileFound(record.p1);
        break;
    case SEV_INDEX_READY:
        // Told once the index is ready or its build has failed; SetRange answers the failure.
        if (m_player && !m_fileState && !m_closingPlayer && m_player->GetState() == FLVPlayer::kCreated &&
            m_player->GetPlayState() == FLVPlayer::kPlayCreated) {
            const uint32_t r = m_player->SetRange();
            if (r != 0 && r != NW::NW_R_INPROGRESS) {
                _StopPlayer(true);
                _Status("error", "NetStream.Play.Failed");
                _StartNext();
                _Flush();
            }
        }
        break;
    default:
        break;
    }
}

void NetStream::OnConnEvent(uint32_t type, uint32_t value) {
    if (type != CTRL_SET_BUFFER_LENGTH)
        return;
    // Players usually say it before they play: it applies to the subscription made then.
    m_bufferLength = value;
    if (m_subscriber)
        m_subscriber->SetTimeout(value);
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
    switch (m_mode) {
    case MODE_FILE_PLAYER:
        object->SetString("type", "filePlayer");
        object->SetString("name", m_player ? m_player->GetFlvPath().c_str() : "");
        break;
    case MODE_LIVE_PLAYER:
        object->SetString("type", "livePlayer");
        object->SetString("name", m_subscriber ? m_subscriber->GetName().c_str() : "");
        break;
    case MODE_PUBLISHER:
        object->SetString("type", "livePublisher");
        object->SetString("name", m_publishName.c_str());
        object->SetNumber("token", double(GetPublishId()));
        break;
    default:
        object->SetMember("type", ::AMF::NewAMFUndefined());
        object->SetMember("name", ::AMF::NewAMFUndefined());
        break;
    }
    return ptr;
}

}  // namespace RTMP
