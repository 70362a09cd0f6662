#pragma once
// In-process stand-ins for the connections that drive the live hub: packet builders for FLV-style audio,
// video and data messages, and a stream handler that records what the hub hands it. Like a connection,
// the recorder only notes the hub's wake-ups; the test plays the connection's task by calling Pump.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWStream.h"
#include "media/IStreamHandler.h"
#include "media/PublishPipe.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmpmsg/Packet.h"

namespace qvxtest {

inline RTMP::PPacket* NewPacket(uint32_t type, uint32_t timestamp, const std::vector<uint8_t>& payload) {
    auto* packet = new RTMP::PPacket;
    packet->header.typeId = type;
    packet->header.timestamp = timestamp;
    packet->header.chunkStreamId = type == RTMP::MSG_AUDIO ? 4 : 6;
    packet->header.streamId = 1;
    packet->payload.Write(payload.data(), uint32_t(payload.size()));
    packet->header.length = uint32_t(payload.size());
    return packet;
}

// Audio: AAC (format 10) by default; header = sequence header. size pads the body.
inline RTMP::PPacket* Audio(uint32_t timestamp, bool header = false, uint8_t format = 10, uint32_t size = 8) {
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 2), 0x21);
    bytes[0] = uint8_t(format << 4 | 0x0F);
    bytes[1] = header ? 0 : 1;
    return NewPacket(RTMP::MSG_AUDIO, timestamp, bytes);
}

// Video: AVC (codec 7); key = keyframe; header = sequence header.
inline RTMP::PPacket* Video(uint32_t timestamp, bool key, bool header = false, uint32_t size = 16) {
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 5), 0x42);
    bytes[0] = uint8_t((key || header ? 0x10 : 0x20) | 7);
    bytes[1] = header ? 0 : 1;
    return NewPacket(RTMP::MSG_VIDEO, timestamp, bytes);
}

// An AMF0 data message: name, then an ECMA array of the given numbers (and setDataFrame in front).
inline RTMP::PPacket* Data(uint32_t timestamp, const char* name,
                           const std::vector<std::pair<const char*, double>>& members, bool setDataFrame = false) {
    auto* packet = new RTMP::PPacket;
    packet->header.typeId = RTMP::MSG_DATA;
    packet->header.timestamp = timestamp;
    packet->header.chunkStreamId = 5;
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBOStream out(&packet->payload);
    out.SetContext(&ctx);
    if (setDataFrame)
        AMF::EncodeString(out, "@setDataFrame", true);
    AMF::EncodeString(out, name, true);
    AMF::AMFVarPtr array(new AMF::AMF0ECMAArray);
    for (auto& [key, value] : members)
        static_cast<AMF::AMFTable*>(array.get())->SetNumber(key, value);
    AMF::Encode(out, array);
    packet->header.length = packet->payload.GetSize();
    return packet;
}

inline RTMP::PPacket* MetaData(uint32_t timestamp, bool video = true, bool audio = true) {
    std::vector<std::pair<const char*, double>> members = {{"width", 320}, {"height", 240}};
    if (video)
        members.push_back({"videocodecid", 7});
    if (audio)
        members.push_back({"audiocodecid", 10});
    return Data(timestamp, "onMetaData", members, true);
}

// What a subscriber's stream saw, in order.
struct Seen;
std::string Describe(const std::vector<Seen>& seen);

struct Seen {
    enum What { LIVE_START, SEND, GONE, COUNTS, OVERFLOW, PIPE_CLOSED, REFUSED };
    What what;
    uint32_t kind = 0;      // SEND: the delivery kind; COUNTS: the count kind
    uint32_t type = 0;      // SEND: message type
    uint64_t time = 0;      // SEND: running time; LIVE_START: offset
    uint32_t flags = 0;     // SEND: header flags
    uint32_t audio = 0, video = 0;
    uint8_t first = 0;      // SEND: first payload byte
};

inline std::string Describe(const std::vector<Seen>& seen) {
    static const char* names[] = {"start", "send", "gone", "counts", "overflow", "closed", "refused"};
    std::string out;
    for (const Seen& s : seen) {
        out += names[s.what];
        if (s.what == Seen::SEND)
            out += "(" + std::to_string(s.type) + "@" + std::to_string(s.time) + "/" + std::to_string(s.flags) + ")";
        else if (s.what == Seen::LIVE_START)
            out += "(" + std::to_string(s.time) + ")";
        out += " ";
    }
    return out;
}

class RecordingStream : public RTMP::IStreamHandler {
public:
    // autoDrain: every SendPacket completes at once (inside the call), as a sink that chunks into its
    // own send queue would.
    explicit RecordingStream(bool autoDrain = true) : m_autoDrain(autoDrain) {}

    void Bind(RTMP::Subscriber* subscriber) { m_subscriber = subscriber; }

    // The connection's task: when the hub has woken it, takes the subscriber's inbox.
    void Pump() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_woken)
                    return;
                m_woken = false;
            }
            m_subscriber->DeliverInbox();
        }
    }

    void PostLiveReady(RTMP::Subscriber* subscriber) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakes;
        m_woken = true;
    }
    void SendPacket(RTMP::PPacket* packet, uint32_t flag) override {
        // Read the payload the way a peek-only stream may: several threads read one packet at once.
        uint8_t head[4] = {0, 0, 0, 0};
        packet->payload.Peek(head, sizeof head);
        m_sentBytes += packet->header.length;
        Seen seen{Seen::SEND};
        seen.first = head[0];
        seen.type = packet->header.typeId;
        seen.time = packet->header.runningTime;
        seen.flags = packet->header.flags;
        Record(seen);
        if (m_autoDrain && m_subscriber)
            m_subscriber->Drain();
    }
    void OnLiveStart(uint64_t offset) override {
        Seen seen{Seen::LIVE_START};
        seen.time = offset;
        Record(seen);
    }
    void OnPublisherGone() override { Record(Seen{Seen::GONE}); }
    void OnPipeClosed() override { Record(Seen{Seen::PIPE_CLOSED}); }
    void AddCounts(uint32_t kind, uint32_t audio, uint32_t video) override {
        Seen seen{Seen::COUNTS};
        seen.kind = kind;
        seen.audio = audio;
        seen.video = video;
        Record(seen);
    }
    void OnLiveOverflow(RTMP::Subscriber*) override { Record(Seen{Seen::OVERFLOW}); }
    // Where the player stands, for the lag bound: a packet ends at the payload bytes sent so far, and the
    // player has taken what the test says (everything unless it says otherwise).
    uint64_t GetSentPosition() override { return m_sentBytes; }
    bool GetTakenPosition(uint64_t* position) override {
        *position = std::min(m_taken, m_sentBytes);
        return true;
    }
    void SetTaken(uint64_t bytes) { m_taken = bytes; }
    uint64_t SentBytes() const { return m_sentBytes; }
    void OnStreamRefused(const char* description) override {
        Record(Seen{Seen::REFUSED});
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refusal = description;
    }

    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Seen> out;
        out.swap(m_seen);
        return out;
    }
    std::vector<Seen> Sends() {
        std::vector<Seen> out;
        for (const Seen& seen : Take())
            if (seen.what == Seen::SEND)
                out.push_back(seen);
        return out;
    }
    uint32_t Wakes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_wakes;
    }
    std::string Refusal() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refusal;
    }

private:
    void Record(const Seen& seen) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
    }

    bool m_autoDrain;
    uint64_t m_sentBytes = 0;
    uint64_t m_taken = UINT64_MAX;
    RTMP::Subscriber* m_subscriber = nullptr;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    uint32_t m_wakes = 0;
    bool m_woken = false;
    std::string m_refusal;
};

// The hub's clock in the test's hands while one lives (RTMP::SetHubClock): packets arrive, and players
// wait, at the time the test last set, so that a test can play minutes of a live source in a moment.
class TestHubClock {
public:
    explicit TestHubClock(uint64_t start = 1000) {
        s_now.store(start);
        RTMP::SetHubClock(&Read);
    }
    ~TestHubClock() { RTMP::SetHubClock(nullptr); }
    TestHubClock(const TestHubClock&) = delete;
    TestHubClock& operator=(const TestHubClock&) = delete;
    void Set(uint64_t ms) { s_now.store(ms); }
    void Advance(uint64_t ms) { s_now.fetch_add(ms); }
    uint64_t Now() const { return s_now.load(); }

private:
    static uint64_t Read() { return s_now.load(); }
    inline static std::atomic<uint64_t> s_now{1000};
};

// Walks a group at once, on the thread that hands it a packet (under the pipe's lock), as the pool's
// tasks would right after: a test that feeds a packet finds it in its players' inboxes. Gathered media
// waits for the test's own WakeGathered.
class InlineExecutor : public RTMP::LiveExecutor {
public:
    uint32_t GetSlotCount() override { return 1; }
    void Post(uint32_t, RTMP::LiveGroup* group) override {
        group->Run();
        group->Release();
    }
    void AddTicked(uint32_t, RTMP::LiveGroup*) override {}
    void RemoveTicked(uint32_t, RTMP::LiveGroup*) override {}
};

// A publisher on a pool's name, fed packets the test makes (it owns them); its stream records what the
// hub tells it.
struct Source {
    Source(int32_t pool, const char* name) {
        publisher = new RTMP::Publisher;
        result = publisher->Init(pool, name, &stream);
    }
    ~Source() { RTMP::Publisher::Release(&publisher); }
    void Feed(RTMP::PPacket* packet) {
        std::unique_ptr<RTMP::PPacket> owned(packet);
        publisher->QueuePacket(*owned);
    }
    RecordingStream stream;
    RTMP::Publisher* publisher;
    uint32_t result;
};

}  // namespace qvxtest
