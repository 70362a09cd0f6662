#pragma once
// One message stream (id 1, 2, ...) of an incoming connection: it receives the messages of its stream id,
// answers the stream commands and is driven by the media layer through IStreamHandler. Everything runs
// on the connection's task.
//
// A stream is created by "createStream" and lives in its connection's stream map until it is closed;
// objects of the media layer that hold it take references, and the last release deletes it (the
// connection waits for that before it finishes).
#include <atomic>
#include <cstdint>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "media/IStreamHandler.h"
#include "rtmp/AMF.h"
#include "rtmp/NetConnCore.h"
#include "rtmp/Packet.h"

namespace RTMP {

class MCommand;
class NetConn;

class NetStream : public IStreamHandler {
    NW_FIXED_ALLOC(NetStream, "NetStream", 100)
public:
    // Play-list entries one stream may hold.
    static constexpr uint32_t kMaxPlayListItems = 256;

    enum : uint32_t { MODE_IDLE = 0, MODE_LIVE_PLAYER = 1, MODE_FILE_PLAYER = 2, MODE_PUBLISHER = 3 };
    // Delivery flags ("setFlags").
    enum : uint32_t {
        DELIVER_TO_OWNER = 0x01,
        DELIVER_AS_MEDIA_DATA = 0x02,
        DELIVER_SAMPLE_AUDIO = 0x04,
        DELIVER_SAMPLE_VIDEO = 0x08,
        DELIVER_BUFFER_EVENTS = 0x10,
    };

    NetStream();
    ~NetStream() override;
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    uint32_t Attach(NetConn* connection, uint32_t streamId, NetConnHandler* handler);
    uint32_t GetStreamId() const { return m_streamId; }
    uint32_t GetMode() const { return m_mode; }
    uint32_t GetDeliveryFlags() const { return m_deliveryFlags; }

    // Queue on the connection, filling a zero chunk-stream id by the message type.
    uint32_t SendMessage(PacketHeader& header, NW::NWBuffer& payload);
    bool SendCommand(MBase& message);

    // Every chunk of this stream id.
    void OnMessage(const PacketHeader& header, const ChunkData& data);
    // Stream commands without an owner: the stream takes ownership of nothing; the caller frees.
    void HandleCommand(MCommand* command);
    // Requests. Play and publish come with the stream's media work; until then they answer 27.
    uint32_t OnPlay(MCommand* command);
    uint32_t OnPublish(MCommand* command);
    uint32_t SetDeliveryFlags(uint32_t flags);
    uint32_t Pause(bool pause, uint32_t position);
    uint32_t SetDelay(uint32_t delay);
    // Stops what the stream does (play, publish); the connection removes it.
    void Stop();
    // An AMF3 object describing the stream.
    ::AMF::AMFVarPtr GetStats() const;
    // Stream events posted to the connection (event 10) and user-control events from the client.
    void OnEvent(NW::NWEventRecord& record);
    void OnConnEvent(uint32_t type, uint32_t value);
    // Abort Message: drops the partial message of that chunk stream.
    void ResetChannel(uint32_t chunkStreamId) { m_assembly.Reset(chunkStreamId); }
    // The connection's tick: true when the wait has ended.
    bool Tick();

    // References held by the media layer: while there are any, the connection waits for them. A stream
    // the connection has given up (Retire) goes with the last release.
    void AddRef();
    void Release();
    void Retire();

    // IStreamHandler.
    void BeginWait() override;
    void EndWait() override;

private:
    void _Count(const PacketHeader& header);

    NetConn* m_connection;
    NetConnHandler* m_handler;
    uint32_t m_streamId;
    uint32_t m_mode;
    uint32_t m_tickCounter;
    ChunkAssembler m_assembly;
    uint64_t m_counters[6];  // audio, video: sent, received, dropped
    uint32_t m_deliveryFlags;
    std::atomic<int32_t> m_refs;
    bool m_retired;
};

}  // namespace RTMP
