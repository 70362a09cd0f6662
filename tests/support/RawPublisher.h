#pragma once
// A publisher over a raw loopback connection, one message per call: the publish of any number of
// streams, their metadata, sequence headers, pictures and sounds at the times the test gives, and what
// a client sends besides media (commands, answers to pings). Reads nothing unless asked.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/RtmpSocketClient.h"

namespace qvxtest {

class RawPublisher {
public:
    bool Connect(uint16_t port, const char* app = "live") {
        if (!client.Handshake(port) || !SendAll(client.fd, client.peer.Connect(app)))
            return false;
        return client.WaitFor([](const PeerMessage& m) { return m.name == "_result"; }) != nullptr;
    }
    // A new stream that publishes name: its id, or 0 when the publish was not started.
    uint32_t Publish(const std::string& name) {
        const double tid = ++m_transactions;
        if (!SendAll(client.fd, client.peer.Call("createStream", tid)))
            return 0;
        const PeerMessage* created =
            client.WaitFor([tid](const PeerMessage& m) { return m.transactionId == tid && m.name == "_result"; });
        if (created == nullptr || created->InfoNumber() <= 0)
            return 0;
        const uint32_t id = uint32_t(created->InfoNumber());
        RTMP::MCommand* publish = RtmpPeer::NewCommand("publish", 0, 8, id);
        publish->AddArgument(AMF::NewAMFString(name.c_str()));
        publish->AddArgument(AMF::NewAMFString("live"));
        const bool sent = SendAll(client.fd, client.peer.Encode(*publish));
        delete publish;
        const bool started = sent && client.WaitFor([id](const PeerMessage& m) {
            return m.header.streamId == id && m.InfoString("code") == "NetStream.Publish.Start";
        }) != nullptr;
        return started ? id : 0;
    }
    // Metadata, the AVC and AAC sequence headers and a keyframe, at time.
    bool Begin(uint32_t streamId, uint32_t time) {
        static const uint8_t kMetadata[] = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a',
                                            0x08, 0, 0, 0, 0, 0, 0, 9};
        return Message(streamId, 18, time, {std::begin(kMetadata), std::end(kMetadata)}) &&
               VideoHeader(streamId, time) && Message(streamId, 8, time, {0xAF, 0x00, 0x12, 0x10}) &&
               Picture(streamId, time, true);
    }
    // The AVC sequence header again, as encoders repeat it (the same unless profile says otherwise).
    bool VideoHeader(uint32_t streamId, uint32_t time, uint8_t profile = 0x64) {
        return Message(streamId, 9, time, {0x17, 0x00, 0, 0, 0, 0x01, profile, 0x00, 0x1F, 0xFF, 0xE1});
    }
    bool Picture(uint32_t streamId, uint32_t time, bool key) {
        std::vector<uint8_t> picture(300, 0x55);
        picture[0] = key ? 0x17 : 0x27;
        picture[1] = 0x01;
        picture[2] = picture[3] = picture[4] = 0;
        return Message(streamId, 9, time, picture);
    }
    bool Sound(uint32_t streamId, uint32_t time) {
        std::vector<uint8_t> sound(40, 0x33);
        sound[0] = 0xAF;
        sound[1] = 0x01;
        return Message(streamId, 8, time, sound);
    }
    // A command on stream 0 that asks for no answer.
    bool Command(const char* name) { return SendAll(client.fd, client.peer.Call(name, 0)); }
    // The answer to a ping, as a client sends it.
    bool Pong(uint32_t time) {
        RTMP::MCtrlUserCtrl pong(RTMP::CTRL_PING_RESPONSE, time);
        return SendAll(client.fd, client.peer.Encode(pong));
    }
    bool Message(uint32_t streamId, uint32_t type, uint32_t time, const std::vector<uint8_t>& payload) {
        RTMP::PacketHeader h;
        h.chunkStreamId = 4 + streamId;
        h.timestamp = time;
        h.typeId = type;
        h.streamId = streamId;
        h.length = uint32_t(payload.size());
        return SendAll(client.fd, client.peer.Message(h, payload));
    }
    // Takes what the server has sent meanwhile (without waiting); false once the server has closed.
    bool Open() {
        for (;;) {
            pollfd p{client.fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return true;
            uint8_t buf[65536];
            const ssize_t n = recv(client.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                return false;
            client.peer.Take(std::vector<uint8_t>(buf, buf + n));
        }
    }
    bool HasStatus(uint32_t streamId, const std::string& code) {
        for (const PeerMessage& m : client.peer.Received())
            if (m.header.streamId == streamId && m.name == "onStatus" && m.InfoString("code") == code)
                return true;
        return false;
    }

    Client client;

private:
    double m_transactions = 1;
};

}  // namespace qvxtest
