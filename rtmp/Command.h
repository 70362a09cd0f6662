#pragma once
// AMF commands (message types 20 and 17): MCommand with its ordered AMF arguments, the fixed table of
// command names, the ready-made replies MRConnect (to "connect") and MRStream ("onStatus" for a stream
// status value), and the call-stub base IRPCStub of the binding layer.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWMemPool.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

// Command ids of the name table; any other name is a generic call (CMD_CALL).
enum : uint32_t {
    CMD_CONNECT = 1,
    CMD_CALL = 2,
    CMD_CREATE_STREAM = 3,
    CMD_GET_STREAM_LENGTH = 4,
    CMD_CLOSE = 5,
    CMD_PLAY = 6,
    CMD_PLAY2 = 7,
    CMD_DELETE_STREAM = 8,
    CMD_CLOSE_STREAM = 9,
    CMD_RELEASE_STREAM = 10,
    CMD_RECEIVE_AUDIO = 11,
    CMD_RECEIVE_VIDEO = 12,
    CMD_FC_PUBLISH = 13,
    CMD_PUBLISH = 14,
    CMD_FC_UNPUBLISH = 15,
    CMD_SEEK = 16,
    CMD_PAUSE = 17,
    CMD_PAUSE_RAW = 18,
    CMD_DISCONNECT = 19,
    CMD_ON_STATUS = 20,
    CMD_RESULT = 21,
    CMD_ERROR = 22,
    CMD_WARNING = 23,
};

// The status-code table: 68 codes; the index of a code is its stream status value.
constexpr uint32_t kStatusCodeCount = 68;
// The code text of a table index, or null past the table.
const char* StatusCodeText(uint32_t index);

// The server version string: the text of the option "CorvaneMediaServer", or "".
NW::NWPString ServerVersion();

class MCommand : public MBase {
public:
    // The pool "MCommand" also serves MRStream, which adds no field of its own.
    static NW::NWFixedAlloc& FixedAlloc();
    static void* operator new(std::size_t size) { return NW::NWFixedAlloc::AllocFor(FixedAlloc(), size); }
    static void operator delete(void* slot, std::size_t size) { NW::NWFixedAlloc::FreeFor(FixedAlloc(), slot, size); }

    static constexpr uint32_t kClientIdSize = 33;

    explicit MCommand(uint32_t chunkStreamId = 0, uint32_t timestamp = 0, uint32_t streamId = 0);
    // Chunk-stream id, timestamp and stream id, command id, owner words, client id and the arguments
    // (new wrappers sharing the values); type 20, AMF3 flag clear.
    MCommand(const MCommand& other);
    MCommand& operator=(const MCommand&) = delete;
    ~MCommand() override;

    // Reads a command from a type-20 or type-17 packet; false when the first value is not a string or
    // the AMF3 format byte is wrong. Malformed AMF throws the int -1. The payload's read position is
    // left as it was.
    bool Decode(PPacket& packet) override;
    // Appends the arguments, all AMF0 (AMF3-only values behind the AVM+ marker), and fills the header.
    bool Encode(PPacket& packet) override;
    void Dump() override {}

    static uint32_t GetCommandId(const char* name);
    uint32_t GetCommandId() const { return m_commandId; }
    void SetCommandId(uint32_t id) { m_commandId = id; }

    uint32_t ArgumentCount() const { return m_args.GetCount(); }
    void AddArgument(const AMF::AMFVarPtr& value);
    void AddNumber(double value);
    void AddString(const char* text);
    // The value at index n, empty when there is none.
    AMF::AMFVarPtr RefArgument(uint32_t n) const { return m_args.GetValue(n); }
    AMF::AMFVarPtr RefArgument2() const { return RefArgument(2); }
    AMF::AMFVarPtr RefArgument3() const { return RefArgument(3); }
    const AMF::AMFVarWrapperList& Arguments() const { return m_args; }
    void ClearArguments() { m_args.Clear(); }

    // Argument 0 as text; "" when there is none or it is not a string.
    const char* GetName() const;
    void SetName(const char* name);
    // Argument 1 truncated to an unsigned integer (checked: NaN and negatives give 0); 0 when absent.
    uint32_t GetTransactionId() const;
    void SetTransactionId(uint32_t id);

    // A member of argument 2 when it is an anonymous AMF0 object (AMF::AsAnonymousObject; the same test
    // as RTMPUrl::ReadConnectObject); else empty.
    AMF::AMFVarPtr GetCommandObjectProperty(const char* name) const;
    // A member of argument 3 when it is an AMF0 or AMF3 object; else empty.
    AMF::AMFVarPtr GetInfoObjectProperty(const char* name) const;

    // Appends nulls up to index; a value there of another Type() is replaced by a new one of type.
    AMF::AMFVarPtr GetOrCreateArgument(uint32_t index, uint8_t type);

    void SetCommandBool(const char* name, bool value);
    void SetCommandNumber(const char* name, double value);
    void SetCommandString(const char* name, const char* text);
    void SetCommandObject(const char* name, const AMF::AMFVarPtr& value);
    void SetInfoNumber(const char* name, double value);
    void SetInfoString(const char* name, const char* text);
    void SetInfoObject(const char* name, const AMF::AMFVarPtr& value);
    // Replaces argument 3 when there are more than three arguments, else appends.
    void SetInfoArgument(const AMF::AMFVarPtr& value);
    void SetInfoToNumber(double value);
    void SetInfoUndefined();

    const char* GetClientId() const { return m_clientId; }
    void SetClientId(const char* id);
    bool IsAMF3() const { return m_amf3 != 0; }
    // Memory its decoded values hold by the decoder's estimate, never less than its length on the wire.
    uint64_t GetDecodedCost() const { return std::max<uint64_t>(m_length, m_ctx.GetCharged()); }

    // A copy as by the copy constructor, with chunk-stream id, timestamp and stream id 0.
    MCommand* Clone() const;

    uintptr_t m_words[2];  // for the owner

protected:
    // The empty string, the number 0 and null, once.
    void InitArguments();
    AMF::AMFTable* ObjectArgument(uint32_t index, bool allowAMF3) const;
    AMF::AMFTable* MakeObjectArgument(uint32_t index);

    uint32_t m_commandId;
    AMF::AMFVarWrapperList m_args;
    char m_clientId[kClientIdSize];
    uint8_t m_argsInit;
    uint8_t m_amf3;
    AMF::AMFCodecCtx m_ctx;
};

// "onStatus" of a stream status value (see StatusLevel/StatusCode).
class MRStream : public MCommand {
public:
    explicit MRStream(uint32_t status);
    uint32_t GetStatus() const { return m_status; }

    // "status" or "error" for a status value, null for one that has no reply.
    static const char* StatusLevel(uint32_t status);
    static const char* StatusCode(uint32_t status);

private:
    uint32_t m_status;
};

// The reply to "connect".
class MRConnect : public MCommand {
    NW_FIXED_ALLOC(MRConnect, "MRConnect", 8)
public:
    enum : uint32_t {
        KIND_SUCCESS = 1,
        KIND_CLOSED = 2,
        KIND_FAILED = 3,
        KIND_REJECTED = 4,
        KIND_APP_SHUTDOWN = 5,
        KIND_INVALID_APP = 6,
    };

    MRConnect(uint32_t kind, uint32_t chunkStreamId = 3, double objectEncoding = 0);
    uint32_t GetKind() const { return m_kind; }

private:
    uint32_t m_kind;
};

// Base of the call stubs the binding layer creates for requests from JavaScript.
class IRPCStub {
public:
    typedef void (*ReleaseCallback)(IRPCStub* stub);
    static constexpr std::size_t kNameSize = 260;

    IRPCStub();
    IRPCStub(const IRPCStub&) = delete;
    IRPCStub& operator=(const IRPCStub&) = delete;
    // Calls the release callback when one is set, then drops the pool.
    virtual ~IRPCStub();

    uint32_t m_stubId = 0;
    ReleaseCallback m_release = nullptr;
    uint32_t m_word = 0;
    char m_name[kNameSize];
    uintptr_t m_callData[5];  // the first word holds the request's pending command
    NW::StackMemPool m_pool;
};

class RPCStub : public IRPCStub, public NW::NWUserData {
    NW_FIXED_ALLOC(RPCStub, "RPCStub", 32)
public:
    RPCStub() = default;
    // Calls the release callback itself too: a release callback is called twice and must allow it.
    ~RPCStub() override;
};

// The command of a complete command message (the caller owns it), or null when it does not decode.
MCommand* DecodeCommand(PPacket& packet);

}  // namespace RTMP
