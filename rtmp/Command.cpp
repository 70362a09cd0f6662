/*
 * Builds, parses and encodes RTMP command messages, each held as a list of AMF arguments: the name
 * at 0, the transaction id at 1, the command object at 2 and the info value at 3. Decode fills the
 * list from a packet's payload and maps the name to a command id; Encode writes every argument as
 * AMF0 into a packet and fills its header. Setters reach a slot through GetOrCreateArgument, which
 * pads the list and replaces a slot of the wrong type. MRStream and MRConnect fill their status
 * replies in their constructors from the tables here.
 */
#include "rtmp/Command.h"

#include <cstring>
#include <ctime>

#include "NW/NWFVar.h"
#include "NW/NWOptions.h"
#include "NW/NWStream.h"

namespace RTMP {

using AMF::AMFVarPtr;

NW_FIXED_ALLOC_REGISTER(MRConnect);
NW_FIXED_ALLOC_REGISTER(RPCStub);

namespace {

// Status texts indexed by status number; StatusCodeText reads it directly and MRStream::StatusCode
// through its own ranges.
const char* const kStatusCodes[kStatusCodeCount] = {
    "NetStream.Play.Start",
    "NetStream.Play.Stop",
    "NetStream.Play.Reset",
    "NetStream.Play.PublishNotify",
    "NetStream.Play.UnpublishNotify",
    "NetStream.Play.Switch",
    "NetStream.Play.Complete",
    "NetStream.Play.TransitionComplete",
    "NetStream.Publish.Start",
    "NetStream.Publish.Idle",
    "NetStream.Unpublish.Success",
    "NetStream.Seek.Notify",
    "NetStream.Record.Start",
    "NetStream.Record.Stop",
    "NetStream.Pause.Notify",
    "NetStream.Unpause.Notify",
    "SharedObject.Flush.Success",
    "NetStream.Buffer.Empty",
    "NetStream.Buffer.Full",
    "NetStream.Buffer.Flush",
    "NetStream.Connect.Success",
    "NetStream.Connect.Closed",
    "NetConnection.Connect.Failed",
    "NetConnection.Connect.Rejected",
    "NetConnection.Connect.AppShutdown",
    "NetConnection.Connect.InvalidApp",
    "NetConnection.Call.BadVersion",
    "NetConnection.Call.Failed",
    "NetConnection.Call.Prohibited",
    "NetStream.CreateStream.Failed",
    "NetStream.Play.Failed",
    "NetStream.Play.StreamNotFound",
    "NetStream.Play.InsufficientBW",
    "NetStream.Play.FileStructureInvalid",
    "NetStream.Play.NoSupportedTrackFound",
    "NetStream.Publish.BadName",
    "NetStream.Seek.Failed",
    "NetStream.Seek.InvalidTime",
    "NetStream.Record.NoAccess",
    "NetStream.Record.Failed",
    "NetStream.Pause.Failed",
    "NetStream.Connect.Failed",
    "NetStream.Connect.Rejected",
    "SharedObject.Flush.Failed",
    "SharedObject.BadPersistence",
    "SharedObject.UriMismatch",
    "SharedObject.NoReadAccess",
    "SharedObject.NoWriteAccess",
    "SharedObject.ObjectCreationFailed",
    "NetConnection.Connect.Success",
    "NetConnection.Connect.Closed",
    "NetStream.CreateStream.Success",
    "NetStream.ReleaseStream.Success",
    "NetGroup.Connect.Failed",
    "NetGroup.Connect.Rejected",
    "NetGroup.Connect.Success",
    "NetGroup.LocalCoverage.Notify",
    "NetGroup.MulticastStream.PublishNotify",
    "NetGroup.MulticastStream.UnpublishNotify",
    "NetGroup.Neighbor.Connect",
    "NetGroup.Neighbor.Disconnect",
    "NetGroup.Posting.Notify",
    "NetGroup.Replication.Fetch.Failed",
    "NetGroup.Replication.Fetch.Result",
    "NetGroup.Replication.Fetch.SendNotify",
    "NetGroup.Replication.Request",
    "NetGroup.SendTo.Notify",
    "NetConnection.Call.Success",
};

// Names known to commands; GetCommandId searches it in order.
const struct {
    const char* name;
    uint32_t id;
} kCommandNames[] = {
    {"connect", CMD_CONNECT},           {"call", CMD_CALL},
    {"createStream", CMD_CREATE_STREAM}, {"getStreamLength", CMD_GET_STREAM_LENGTH},
    {"close", CMD_CLOSE},               {"play", CMD_PLAY},
    {"play2", CMD_PLAY2},               {"deleteStream", CMD_DELETE_STREAM},
    {"closeStream", CMD_CLOSE_STREAM},  {"releaseStream", CMD_RELEASE_STREAM},
    {"receiveAudio", CMD_RECEIVE_AUDIO}, {"receiveVideo", CMD_RECEIVE_VIDEO},
    {"FCPublish", CMD_FC_PUBLISH},      {"publish", CMD_PUBLISH},
    {"FCUnpublish", CMD_FC_UNPUBLISH},  {"seek", CMD_SEEK},
    {"pause", CMD_PAUSE},               {"pauseRaw", CMD_PAUSE_RAW},
    {"disconnect", CMD_DISCONNECT},     {"onStatus", CMD_ON_STATUS},
    {"_result", CMD_RESULT},            {"_error", CMD_ERROR},
    {"_warning", CMD_WARNING},
};

// One pool slot must hold either an MCommand or an MRStream, so the larger size is used.
constexpr size_t kCommandPoolSlot = sizeof(MCommand) > sizeof(MRStream) ? sizeof(MCommand) : sizeof(MRStream);

// Moves the payload's read position back to where a decode started, however the decode ends.
class ReadPositionGuard {
public:
    explicit ReadPositionGuard(NW::NWBuffer& buffer) : m_buffer(buffer), m_start(buffer.GetReadPos()) {}
    ~ReadPositionGuard() {
        const uint32_t now = m_buffer.GetReadPos();
        // Only a forward move is undone: Back steps the read position back by the bytes consumed,
        // so later readers of the packet see the payload whole again.
        if (now > m_start)
            m_buffer.Back(now - m_start);
    }
    ReadPositionGuard(const ReadPositionGuard&) = delete;
    ReadPositionGuard& operator=(const ReadPositionGuard&) = delete;

private:
    NW::NWBuffer& m_buffer;
    uint32_t m_start;
};

}  // namespace

// Indexes past the table give null.
const char* StatusCodeText(uint32_t index) { return index < kStatusCodeCount ? kStatusCodes[index] : nullptr; }

NW::NWPString ServerVersion() {
    // The returned option value is deleted here by the caller; a missing or non-string option
    // leaves the version empty.
    NW::NWFVar* value = NW::NWOptions::Instance().GetValue("CorvaneMediaServer");
    NW::NWPString version;
    if (value != nullptr && value->GetType() == NW::NWF_STRING)
        version = static_cast<NW::NWFString*>(value)->m_value;
    delete value;
    return version;
}

NW::NWFixedAlloc& MCommand::FixedAlloc() {
    // The pool is created on first use and never destroyed, so it stays usable during static
    // destruction.
    static NW::NWFixedAlloc* s_pool = new NW::NWFixedAlloc("MCommand", kCommandPoolSlot, 16);
    return *s_pool;
}

NW_FIXED_ALLOC_REGISTER(MCommand);

MCommand::MCommand(uint32_t chunkStreamId, uint32_t timestamp, uint32_t streamId)
    : MBase(MSG_COMMAND, chunkStreamId, timestamp, streamId), m_words{0, 0}, m_commandId(CMD_CALL),
      m_clientId{}, m_argsInit(0), m_amf3(0), m_ctx(AMF::AMF_ENCODING_AMF0) {
    // A new command starts with three placeholders, so slots 0 to 2 exist before any setter runs.
    InitArguments();
}

// m_argsInit is set so no placeholders are added ahead of the other command's arguments; the AMF
// context and AMF3 flag start fresh rather than copied.
MCommand::MCommand(const MCommand& other)
    : MBase(MSG_COMMAND, other.m_chunkStreamId, other.m_timestamp, other.m_streamId),
      m_words{other.m_words[0], other.m_words[1]}, m_commandId(other.m_commandId), m_clientId{},
      m_argsInit(1), m_amf3(0), m_ctx(AMF::AMF_ENCODING_AMF0) {
    std::memcpy(m_clientId, other.m_clientId, sizeof(m_clientId));
    m_args.AppendShared(other.m_args);
}

MCommand::~MCommand() = default;

void MCommand::InitArguments() {
    // Runs at most once per object, guarded by m_argsInit.
    if (m_argsInit)
        return;
    m_argsInit = 1;
    m_args.Append(AMF::NewAMFString(""));
    m_args.Append(AMF::NewAMFNumber(0));
    m_args.Append(AMF::NewAMFNull());
}

// Linear, exact, case-sensitive search of kCommandNames; a null or unlisted name gives CMD_CALL.
uint32_t MCommand::GetCommandId(const char* name) {
    if (name == nullptr)
        return CMD_CALL;
    for (const auto& entry : kCommandNames)
        if (std::strcmp(entry.name, name) == 0)
            return entry.id;
    return CMD_CALL;
}

bool MCommand::Decode(PPacket& packet) {
    const PacketHeader& header = packet.header;
    m_chunkStreamId = header.chunkStreamId;
    m_timestamp = header.timestamp;
    m_length = header.length;
    m_streamId = header.streamId;
    // Only the low byte of the type id decides whether the message is the AMF3 command type.
    m_amf3 = (header.typeId & 0xFF) == MSG_COMMAND_AMF3;

    // Clearing drops the constructor's placeholders, so the arguments are exactly what the payload
    // holds.
    m_args.Clear();
    m_ctx.Reset();
    m_ctx.SetEncoding(AMF::AMF_ENCODING_AMF0);
    // Declared before the stream so the payload's read position is restored on every return and on
    // a throw.
    ReadPositionGuard guard(packet.payload);
    NW::NWBIStream in(&packet.payload);
    in.SetContext(&m_ctx);
    if (m_amf3) {
        // An AMF3 command begins with one format byte that must be 0 or 3; starting at 0xFF makes
        // a failed read count as invalid.
        uint8_t format = 0xFF;
        in.ReadUInt8(format);
        if (format != 0 && format != 3)
            return false;
    }
    while (in.Available() > 0)
        m_args.Append(AMF::Decode(in));

    AMF::AMFString* name = AMF::AsString(m_args.GetValue(0));
    // A payload whose first value is not a string is rejected.
    if (name == nullptr)
        return false;
    m_commandId = GetCommandId(name->c_str());
    return true;
}

bool MCommand::Encode(PPacket& packet) {
    m_ctx.Reset();
    NW::NWBOStream out(&packet.payload);
    out.SetContext(&m_ctx);
    for (AMF::AMFVarWrapper* arg : m_args) {
        // The encoding is reset before each argument so every top-level argument is written as
        // AMF0.
        m_ctx.SetEncoding(AMF::AMF_ENCODING_AMF0);
        // An empty argument still holds its place.
        AMF::Encode(out, arg->Get() ? arg->Get() : AMF::NewAMFNull());
    }
    // The header is filled from the payload bytes now readable.
    FillHeader(packet.header, packet.payload.GetReadable());
    return true;
}

void MCommand::AddArgument(const AMFVarPtr& value) { m_args.Append(value); }
void MCommand::AddNumber(double value) { m_args.Append(AMF::NewAMFNumber(value)); }
void MCommand::AddString(const char* text) { m_args.Append(AMF::NewAMFString(text ? text : "")); }

const char* MCommand::GetName() const {
    AMF::AMFString* name = AMF::AsString(m_args.GetValue(0));
    // A missing or non-string name reads as an empty string.
    return name ? name->c_str() : "";
}

void MCommand::SetName(const char* name) {
    AMFVarPtr value = GetOrCreateArgument(0, AMF::AMF_TYPE_STRING);
    if (AMF::AMFString* text = AMF::AsString(value))
        text->SetText(name ? name : "");
    // The command id follows the new name, so renaming a command changes its kind.
    m_commandId = GetCommandId(name);
}

uint32_t MCommand::GetTransactionId() const {
    if (m_args.GetCount() < 2)
        return 0;
    AMF::AMFNumber* number = AMF::AsNumber(m_args.GetValue(1));
    // A missing or non-number slot 1 reads as transaction 0.
    return number ? number->ToUInt32() : 0;
}

void MCommand::SetTransactionId(uint32_t id) {
    AMFVarPtr value = GetOrCreateArgument(1, AMF::AMF_TYPE_NUMBER);
    if (AMF::AMFNumber* number = AMF::AsNumber(value))
        number->SetDouble(double(id));
}

AMF::AMFTable* MCommand::ObjectArgument(uint32_t index, bool allowAMF3) const {
    AMFVarPtr value = m_args.GetValue(index);
    if (!value)
        return nullptr;
    // Only an AMF0 anonymous object is accepted unless allowAMF3 is given, as the info slot does,
    // which also accepts an AMF3 object.
    if (AMF::AMF0Object* object = AMF::AsAnonymousObject(value))
        return object;
    return allowAMF3 && value->IsAMF3Object() ? AMF::AsTable(value) : nullptr;
}

AMFVarPtr MCommand::GetCommandObjectProperty(const char* name) const {
    AMF::AMFTable* object = ObjectArgument(2, false);
    return object ? object->GetMember(name) : AMFVarPtr();
}

AMFVarPtr MCommand::GetInfoObjectProperty(const char* name) const {
    AMF::AMFTable* object = ObjectArgument(3, true);
    return object ? object->GetMember(name) : AMFVarPtr();
}

AMFVarPtr MCommand::GetOrCreateArgument(uint32_t index, uint8_t type) {
    // Pads with nulls up to index; e.g. with one argument and index 3, three nulls are appended
    // before slot 3 is replaced.
    while (m_args.GetCount() <= index)
        m_args.Append(AMF::NewAMFNull());
    AMF::AMFVarWrapper* slot = m_args.At(index);
    // A slot of another type is replaced by a fresh value, dropping what it held; a failed
    // creation answers an empty pointer, which the setters' casts turn into no change.
    if (!slot->Get() || slot->Get()->Type() != type) {
        AMFVarPtr value = AMF::CreateVar(type, false);
        if (!value)
            return AMFVarPtr();
        slot->Set(value);
    }
    return slot->Get();
}

AMF::AMFTable* MCommand::MakeObjectArgument(uint32_t index) {
    // Slots 2 and 3 become an object when they hold anything else, so the first setter replaces
    // the null placeholder.
    return AMF::AsTable(GetOrCreateArgument(index, AMF::AMF_TYPE_OBJECT));
}

void MCommand::SetCommandBool(const char* name, bool value) {
    if (AMF::AMFTable* object = MakeObjectArgument(2))
        object->SetBool(name, value);
}

void MCommand::SetCommandNumber(const char* name, double value) {
    if (AMF::AMFTable* object = MakeObjectArgument(2))
        object->SetNumber(name, value);
}

void MCommand::SetCommandString(const char* name, const char* text) {
    if (AMF::AMFTable* object = MakeObjectArgument(2))
        object->SetString(name, text ? text : "");
}

void MCommand::SetCommandObject(const char* name, const AMFVarPtr& value) {
    if (AMF::AMFTable* object = MakeObjectArgument(2))
        object->SetMember(name, value);
}

void MCommand::SetInfoNumber(const char* name, double value) {
    if (AMF::AMFTable* object = MakeObjectArgument(3))
        object->SetNumber(name, value);
}

void MCommand::SetInfoString(const char* name, const char* text) {
    if (AMF::AMFTable* object = MakeObjectArgument(3))
        object->SetString(name, text ? text : "");
}

void MCommand::SetInfoObject(const char* name, const AMFVarPtr& value) {
    if (AMF::AMFTable* object = MakeObjectArgument(3))
        object->SetMember(name, value);
}

void MCommand::SetInfoArgument(const AMFVarPtr& value) {
    // An existing slot 3 is replaced whole, whatever its type.
    if (m_args.GetCount() > 3)
        m_args.At(3)->Set(value);
    else
        m_args.Append(value);
}

void MCommand::SetInfoToNumber(double value) {
    AMFVarPtr slot = GetOrCreateArgument(3, AMF::AMF_TYPE_NUMBER);
    if (AMF::AMFNumber* number = AMF::AsNumber(slot))
        number->SetDouble(value);
}

// An undefined value already in slot 3 is kept as it is.
void MCommand::SetInfoUndefined() { GetOrCreateArgument(3, AMF::AMF_TYPE_UNDEFINED); }

void MCommand::SetClientId(const char* id) {
    std::memset(m_clientId, 0, sizeof(m_clientId));
    // After zeroing, at most one byte less than the buffer is copied, so the id is always
    // terminated and longer ids are cut.
    if (id != nullptr)
        std::strncpy(m_clientId, id, sizeof(m_clientId) - 1);
}

MCommand* MCommand::Clone() const {
    MCommand* copy = new MCommand(*this);
    // The copy keeps the arguments but not the routing fields, so it can be sent on another
    // stream.
    copy->m_chunkStreamId = 0;
    copy->m_timestamp = 0;
    copy->m_streamId = 0;
    return copy;
}

const char* MRStream::StatusLevel(uint32_t status) {
    // Statuses 0 to 15 and 17 to 19 are informational and 59 to 69 are errors; all others, 16
    // included, have no level.
    if (status <= 15 || (status >= 17 && status <= 19))
        return "status";
    if (status >= 59 && status <= 69)
        return "error";
    return nullptr;
}

const char* MRStream::StatusCode(uint32_t status) {
    if (status <= 15 || (status >= 17 && status <= 19))
        return kStatusCodes[status];
    if (status >= 59 && status <= 69)
        return kStatusCodes[status - 59 + 30];  // "NetStream.Play.Failed" ... "NetStream.Pause.Failed"
    return nullptr;
}

MRStream::MRStream(uint32_t status) : MCommand(0, 0, 0), m_status(status) {
    const char* level = StatusLevel(status);
    const char* code = StatusCode(status);
    // An unknown status keeps only the placeholders, with an empty name, while m_status still
    // records it.
    if (level == nullptr || code == nullptr)
        return;
    SetName("onStatus");
    SetInfoString("level", level);
    SetInfoString("code", code);
}

namespace {

// Replies of MRConnect, one row per kind in order; the row used is kind minus one.
const struct {
    const char* name;
    const char* level;
    const char* code;
    const char* description;
} kConnectReplies[] = {
    {"_result", "status", "NetConnection.Connect.Success", "Connection succeeded."},
    {"_result", "status", "NetConnection.Connect.Closed", "Successfully Closed."},
    {"_error", "error", "NetConnection.Connect.Failed", "Failed to connect application."},
    {"_error", "error", "NetConnection.Connect.Rejected", "You have no authority to access application."},
    {"_error", "error", "NetConnection.Connect.AppShutdown", "Application is shutting down."},
    {"_error", "error", "NetConnection.Connect.InvalidApp", "Try to connect invalid application."},
};

}  // namespace

MRConnect::MRConnect(uint32_t kind, uint32_t chunkStreamId, double objectEncoding)
    : MCommand(chunkStreamId, 0, 0), m_kind(kind) {
    const NW::NWPString version = ServerVersion();
    // Kinds outside the table leave the name and info empty but still get the transaction id and
    // command object below.
    if (kind >= KIND_SUCCESS && kind <= KIND_INVALID_APP) {
        const auto& reply = kConnectReplies[kind - 1];
        SetName(reply.name);
        SetInfoString("level", reply.level);
        SetInfoString("code", reply.code);
        SetInfoString("description", reply.description);
        if (kind == KIND_SUCCESS) {
            SetInfoNumber("objectEncoding", objectEncoding);
            // time is whole seconds since 1970 from std::time.
            SetInfoNumber("time", double(std::time(nullptr)));
            AMF::AMF0ECMAArray* data = new AMF::AMF0ECMAArray;
            // The new array is handed to an AMFVarPtr at once, which then carries it as the info
            // object's data member.
            AMFVarPtr dataPtr(data);
            data->SetString("version", version.c_str());
            SetInfoObject("data", dataPtr);
        }
    }
    // Transaction 1 is set for every kind.
    SetTransactionId(1);
    // qvxVer is QVXJS/ followed by the same version string placed in data.version.
    NW::NWPString qvxVer("QVXJS/");
    qvxVer.Append(version);
    SetCommandString("qvxVer", qvxVer.c_str());
    SetCommandNumber("capabilities", 31);
    SetCommandNumber("mode", 1);
}

bool EncodeCommand(PPacket& packet, MCommand& command) {
    // The packet is marked as carrying the whole message before the command encodes into it.
    packet.header.pieceKind = PIECE_WHOLE;
    return command.Encode(packet);
}

IRPCStub::IRPCStub() : m_name{}, m_callData{0, 0, 0, 0, 0}, m_pool(false) {}

IRPCStub::~IRPCStub() {
    // The release callback runs first, while the pool is still held.
    if (m_release)
        m_release(this);
    m_pool.Release();
}

RPCStub::~RPCStub() {
    if (m_release)
        m_release(this);
}

MCommand* DecodeCommand(PPacket& packet) {
    auto* command = new MCommand;
    bool decoded = false;
    // Any exception from decoding counts as a failed decode and the half-built command is deleted;
    // on success the caller owns the result.
    try {
        decoded = command->Decode(packet);
    } catch (...) {
        decoded = false;
    }
    if (decoded)
        return command;
    delete command;
    return nullptr;
}

}  // namespace RTMP
