#pragma once
// One message stream of an outgoing connection. Played from the remote server ("edgeStream") it sends
// "play" and republishes what arrives through a local Publisher; published to the remote server
// ("publishStream") it subscribes locally and sends "publish" and then the local stream's packets. It
// assigns the chunk-stream ids of everything sent on its stream, follows the status replies and counts
// packets. Everything runs on the connection's task; the hub reaches it only by posting.
#include <cstdint>
#include <string>

#include "NW/NWEvent.h"
#include "NW/NWFixedAlloc.h"
#include "media/IStreamHandler.h"
#include "rtmpmsg/AMF.h"
#include "conn/NetConnCore.h"
#include "rtmpmsg/Packet.h"

namespace RTMP {

class MBase;
class MCommand;
class NetConnOut;
class Publisher;
class Subscriber;

class NetStreamOut : public IStreamHandler {
    NW_FIXED_ALLOC(NetStreamOut, "NetStreamOut", 100)
public:
    enum : uint32_t { MODE_IDLE = 0, MODE_PLAY = 1, MODE_RECORDED = 2, MODE_PUBLISH = 3 };
    // Stream flags ("setFlags"): 0x01 hands a copy of every received media or data message to the owner.
    enum : uint32_t { FLAG_DELIVER = 0x01 };

    NetStreamOut();
    ~NetStreamOut() override;
    NetStreamOut(const NetStreamOut&) = delete;
    NetStreamOut& operator=(const NetStreamOut&) = delete;

    uint32_t Attach(NetConnOut* connection, uint32_t streamId, NetConnHandler* handler);
    uint32_t GetStreamId() const { return m_streamId; }
    uint32_t GetSerial() const { return m_serial; }
    uint32_t GetMode() const { return m_mode; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    Publisher* GetPublisher() const { return m_publisher; }
    Subscriber* GetSubscriber() const { return m_subscriber; }
    const std::string& GetPlayName() const { return m_playName; }
    void SetPlayName(const char* name);

    // The chunk-stream id of a message of this stream whose id is 0, and the stream id where the type
    // carries one.
    void AssignIds(PacketHeader& header) const;
    void AssignIds(MBase& message) const;
    bool SendCommand(MBase& message);
    uint32_t SendMediaMessage(PPacket& packet);

    // 35 when already playing or publishing; else the publisher's result. *publishId: the local
    // publisher's id.
    uint32_t Play(const char* remoteName, const char* localName, const ::AMF::AMFVarPtr& extra, uint64_t* publishId);
    uint32_t Publish(const char* remoteName, const char* localName, const ::AMF::AMFVarPtr& extra);
    // A command received on this stream (owned by the stream now). The stream may be gone afterwards.
    void OnStatus(MCommand* command);
    void OnMessage(const PacketHeader& header, const ChunkData& data);
    void OnEvent(NW::NWEventRecord& record);
    void OnConnEvent(uint32_t type);
    void ResetChannel(uint32_t chunkStreamId) { m_assembly.Reset(chunkStreamId); }
    ::AMF::AMFVarPtr GetStats() const;
    // Stops the publisher and the subscriber; with notify the owner hears the stream's close (with the
    // reason: 0, or 2 for a pulled stream that brought nothing). The stream then leaves its connection
    // and is deleted.
    void Close(bool notify, uint32_t reason = 0);
    // Sends the stream's release to the remote server, then closes.
    void CloseWithCommand(uint32_t reason = 0);
    // A pulled stream that has brought nothing (no audio, video or data) for idleSeconds until now
    // (seconds, the connection's clock).
    bool IsPullIdle(uint32_t now, uint32_t idleSeconds) const {
        return m_mode == MODE_PLAY && idleSeconds != 0 && uint64_t(now) >= uint64_t(m_lastMediaTime) + idleSeconds;
    }
    // Stops what the stream does without leaving the connection.
    void Stop();

    // IStreamHandler.
    void OnPlayStart(uint32_t flag) override;
    void SendPacket(PPacket* packet, uint32_t flag) override;
    void PostLiveReady(Subscriber* subscriber) override;
    void OnPublisherGone() override;
    void OnPipeClosed() override;

private:
    uint32_t _StartPublisher();
    void _StopPublisher();
    static void _DrainAfterSend(Notifier* notifier);

    NetConnOut* m_connection;
    NetConnHandler* m_handler;
    uint32_t m_streamId;
    uint32_t m_serial;
    uint32_t m_mode;
    ChunkAssembler m_assembly;
    uint64_t m_counters[4];  // audio sent, video sent, audio received, video received
    Publisher* m_publisher;
    Subscriber* m_subscriber;
    uint32_t m_flags;
    uint32_t m_lastMediaTime = 0;  // the play's start, then each media or data message received
    std::string m_playName;
    std::string m_localName;
};

}  // namespace RTMP
