#pragma once
// One accepted RTMP connection on the server side, from the socket the acceptor hands over until it has
// shut down: the server handshake, dispatch of stream-0 messages, the built-in command handlers, the
// application's requests and the connection's streams. The receive path, the send pump and the staged
// shutdown are NetConnCore's, shared with the outgoing connection.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "NW/NWBlockingPool.h"
#include "NW/NWFixedAlloc.h"
#include "NW/TPoolMap.h"
#include "rtmp/Command.h"
#include "conn/NetConnCore.h"
#include "rtmp/RTMPUrl.h"

namespace RTMP {

class NetStream;

class NetConn : public NetConnCore {
    NW_FIXED_ALLOC(NetConn, "NetConn", 200)
public:
    // Server handshake receive phases.
    enum : uint32_t { RECV_C0 = 0, RECV_C1 = 1, RECV_C2 = 4 };
    enum : uint32_t { PHASE_WAIT_CONNECT = 0, PHASE_NORMAL = 2 };
    // Limits against hostile clients; over one the connection is closed with reason 34 (33 and the
    // words kTooManyStreams past kMaxStreams).
    static constexpr uint32_t kMaxStreams = 128;
    static constexpr const char* kTooManyStreams = "too many streams";
    // Bytes of messages being reassembled before connect is accepted, and after.
    static constexpr uint32_t kMaxPreConnectBytes = 64 * 1024;
    static constexpr uint32_t kMaxReassemblyBytes = 32 * 1024 * 1024;
    // getStreamLength lookups one connection may have outstanding.
    static constexpr uint32_t kMaxLengthLookups = 16;

    NetConn();
    ~NetConn() override;

    // Binds the connection to its socket and manager and starts its task. Without task manager (tests,
    // fuzzing) the caller drives events through HandleEvent and bytes through FeedBytes.
    uint32_t Start(NW::NWTaskMgr* taskMgr, INetConnManager* manager, NW::NWRateLimiter* limiter,
                   NW::NWSocket* socket, uint32_t publishId);
    // Posts of the server side, besides the core's (start, command, request, ping, close).
    void PostAccept(bool accept);
    void PostTick();
    // The manager's idle-publisher check: each stream that publishes and has brought no audio, video or
    // data for timeoutMs ends (NetStream::EndIdlePublish), or the connection closes (timed out) when
    // that is every stream it publishes.
    void PostPublishCheck(uint64_t timeoutMs);
    // A stream event (event 10) for the stream of that id, with the sub-type and an argument in the first
    // word; the callback frees the argument when no stream takes it.
    void PostStreamEvent(uint32_t streamId, uint32_t subType, uintptr_t argument, NW::NWEventCallback callback);
    // The manager's answer to a stream-length lookup (milliseconds; negative: none).
    void PostStreamLength(uintptr_t token, int64_t lengthMs);

    void SetClientId(const char* id);
    const char* GetClientId() const { return m_clientId; }
    const char* LogId() const override { return m_clientId; }
    RTMPUrl& GetUrl() { return m_url; }
    uint32_t GetPublishId() const { return m_publishId; }
    uint32_t GetCommandPhase() const { return m_commandPhase; }

    // Whether the manager's dead-connection time-out has run out for this connection at now.
    bool IsIdle(uint32_t now, uint32_t deadTimeout) const;

    // A stream name that may be mapped to a file: no "..", no absolute path, no drive, no NUL or
    // control characters, not empty.
    static bool IsSafeStreamName(const char* name);

    void HandleCommand(MCommand* command);
    void HandleRequest(NetConnRequest* request) override;
    NetStream* GetStream(uint32_t streamId) const { return m_streams.Get(int32_t(streamId)); }
    uint32_t GetStreamCount() const { return m_streams.Count(); }
    // Stops the stream, reports its close (with report, and reason) and releases it.
    uint32_t RemoveStream(uint32_t streamId, bool report = true, uint32_t reason = 0);
    void AddTickingStreams(int delta) { m_tickingStreams.fetch_add(delta); }
    uint32_t GetTickingStreams() const { return uint32_t(m_tickingStreams.load()); }
    // Streams that publish (read by the manager's idle-publisher check).
    void AddPublishingStreams(int delta) { m_publishingStreams.fetch_add(delta, std::memory_order_relaxed); }
    uint32_t GetPublishingStreams() const { return uint32_t(m_publishingStreams.load(std::memory_order_relaxed)); }
    // No stream of the connection has published without media since before this time (MonotonicMs): the
    // manager has nothing to check before the time-out has passed from it. Media does not move it; the
    // check does, to the oldest latest media of the streams that publish.
    int64_t GetPublishMediaFrom() const { return m_publishMediaFrom.load(std::memory_order_relaxed); }
    void NotePublishStart(int64_t nowMs);
    // Counts a message of a stream.
    void CountMessage() { _CountMessageRecv(); }
    void ReportDecodeFailure(PPacket& packet);

protected:
    void _OnHandshakeRecv(uint32_t phase, NW::NWBuffer& data) override;
    void _OnRawSent(uint32_t sendPhase) override;
    void _OnDataReceived(uint32_t newBytes) override { _WriteDump(newBytes); }
    uint32_t _MaxPendingBytes() const override;
    void _OnStreamChunk(const PacketHeader& header, const ChunkData& data) override;
    void _StopAllStreams() override;
    void _OnShutdownCleanup() override;
    void _OnEvent(NW::NWEventRecord& record) override;
    void _OnDroppedEvent(NW::NWEventRecord& record) override;

private:
    void _HSK_ParseRtmpVersion(NW::NWBuffer& data);
    void _HSK_ParseRequest(NW::NWBuffer& data);
    void _HSK_ParseAck(NW::NWBuffer& data);
    void _OnAccept(bool accept);
    void _OnPing();
    void _CheckPublishers(uint64_t timeoutMs);
    void _OnCommandMessage(PPacket& packet) override;
    void _ResetStreamChannels(uint32_t chunkStreamId) override;
    void _OnStreamControl(uint32_t type, uint32_t streamId, uint32_t value) override;
    bool _AcceptConnect(MCommand& command);
    void _Connect(MCommand& command);
    void _CreateStreamCommand(MCommand& command);
    // Answers a command on a stream that has been closed with the error status its kind calls for.
    void _RefuseStreamCommand(const MCommand& command);
    void _GetStreamLength(MCommand& command);
    void _ReplyStreamLength(MCommand& command, int64_t lengthMs);
    void _OnStreamLength(uintptr_t token, int64_t lengthMs);
    uint32_t _CreateStream(uint32_t* id);
    void _Reply(MCommand& command, const char* name, const ::AMF::AMFVarPtr& info);
    void _ReplyError(MCommand& command, const char* code);
    void _OpenDump();
    void _WriteDump(uint32_t newBytes);
    void _AppendStreamStats(::AMF::AMF3Array& streams) override;

    NW::TPoolMap<NetStream> m_streams;
    // Commands arriving on streams that have been closed, being assembled.
    ChunkAssembler m_orphans;
    uint32_t m_nextStreamId;
    std::atomic<int32_t> m_tickingStreams;
    std::atomic<int32_t> m_publishingStreams{0};
    std::atomic<int64_t> m_publishMediaFrom{0};
    RTMPUrl m_url;
    char m_clientId[MCommand::kClientIdSize];
    uint32_t m_publishId;
    std::atomic<uint8_t> m_commandPhase;  // read by the manager's handshake check
    FILE* m_dumpFile;
    // getStreamLength commands waiting for the manager's answer, by token.
    NW::TPoolMap<MCommand> m_lengthLookups;
    uint32_t m_nextLookup;
};

}  // namespace RTMP
