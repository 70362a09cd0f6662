#pragma once
// What a player sees, checked message by message: feed a PlayerChecker every message one real RTMP
// connection receives, in order, and it records each break of the rules a decoder relies on:
// - before the first picture: the metadata, the AVC sequence header and the AAC sequence header (each
//   only when the stream carries that kind), in that order and nothing else (strict start);
// - the first picture is a keyframe;
// - the times of the played stream's audio, of its video and of its data never go back;
// - the sequence headers of the start carry the time of the first picture, and so does the metadata
//   unless it carries 0 (ffmpeg takes an onMetaData at any other time for a subtitle stream).
// Statuses are kept with the time they arrived, so a test can ask whether one came within a bound.
//
// LivePlayers runs many such players over real sockets from one thread (connect, createStream, play,
// then reading everything into each player's checker).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RtmpSocketClient.h"

namespace qvxtest {

class PlayerChecker {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        bool audio = true;  // the stream carries AAC audio
        bool video = true;  // the stream carries AVC video
        bool metadata = true;
        // Only metadata and headers, in that order, before the first picture. Off: they only have to
        // come before it.
        bool strictStart = true;
        uint32_t streamId = 1;
    };
    struct Status {
        std::string code;
        Clock::time_point at;
    };

    PlayerChecker() : PlayerChecker(Options()) {}
    explicit PlayerChecker(Options options) : m_options(options) {}

    void Take(const PeerMessage& m, Clock::time_point at = Clock::now()) {
        ++m_messages;
        const uint32_t type = m.header.typeId & 0xFF;
        if (m.name == "onStatus") {
            m_statuses.push_back({m.InfoString("code"), at});
            return;
        }
        if (m.header.streamId != m_options.streamId || (type != 8 && type != 9 && type != 18))
            return;
        const uint32_t time = m.header.timestamp;
        const int track = type == 8 ? 0 : type == 9 ? 1 : 2;
        if (m_haveTime[track] && int32_t(time - m_lastTime[track]) < 0)
            Fault("time goes back from " + std::to_string(m_lastTime[track]) + " to " + std::to_string(time) +
                  " (" + Describe(m) + ")");
        m_haveTime[track] = true;
        m_lastTime[track] = time;
        m_last = time;

        const Kind kind = KindOf(m);
        if (kind == kVideoHeader || kind == kAudioHeader || (kind == kMetadata && time != 0)) {
            m_pendingConfig.push_back(time);
        }
        if (kind == kMetadata || kind == kVideoHeader || kind == kAudioHeader) {
            if (m_pictures == 0) {
                if (kind == kMetadata)
                    m_sawMetadata = true;
                if (kind == kVideoHeader)
                    m_sawVideoHeader = true;
                if (kind == kAudioHeader)
                    m_sawAudioHeader = true;
                if (m_options.strictStart) {
                    const int rank = kind == kMetadata ? 0 : kind == kVideoHeader ? 1 : 2;
                    if (rank < m_startRank)
                        Fault("start out of order: " + Describe(m) + " after a later header");
                    m_startRank = rank;
                }
            }
            return;
        }
        if (kind == kOtherData)
            return;
        if (kind == kAudio) {
            ++m_audioFrames;
            if (m_pictures == 0 && m_options.video && m_options.strictStart)
                Fault("audio before the first picture at " + std::to_string(time));
            if (!m_sawAudioHeader && m_options.audio)
                Fault("audio before the AAC header at " + std::to_string(time));
            return;
        }
        // A picture.
        if (m_pictures == 0) {
            m_firstPictureTime = time;
            if (m_options.metadata && !m_sawMetadata)
                Fault("first picture before the metadata");
            if (m_options.video && !m_sawVideoHeader)
                Fault("first picture before the AVC header");
            if (m_options.audio && !m_sawAudioHeader)
                Fault("first picture before the AAC header");
            if (!IsKeyframe(m))
                Fault("first picture is not a keyframe (" + Describe(m) + ")");
        }
        if (m_pictures == 0)
            for (uint32_t t : m_pendingConfig)
                if (t != time)
                    Fault("a header or metadata of the start carries " + std::to_string(t) +
                          " before the first picture at " + std::to_string(time));
        m_pendingConfig.clear();
        ++m_pictures;
    }

    // Every message so far, from the player's received list (which is then emptied).
    void TakeAll(RtmpPeer& peer, Clock::time_point at = Clock::now()) {
        for (const PeerMessage& m : peer.Received())
            Take(m, at);
        peer.Received().clear();
    }

    bool Ok() const { return m_faults.empty(); }
    const std::vector<std::string>& Faults() const { return m_faults; }
    uint64_t Pictures() const { return m_pictures; }
    uint64_t AudioFrames() const { return m_audioFrames; }
    uint64_t Messages() const { return m_messages; }
    uint32_t FirstPictureTime() const { return m_firstPictureTime; }
    // The time of the last audio, video or data message of the stream.
    uint32_t LastTime() const { return m_last; }
    const std::vector<Status>& Statuses() const { return m_statuses; }
    // The first status with the code received at or after since, when it came within the bound.
    bool StatusWithin(const std::string& code, Clock::time_point since, std::chrono::milliseconds bound) const {
        for (const Status& s : m_statuses)
            if (s.code == code && s.at >= since)
                return s.at - since <= bound;
        return false;
    }
    bool HasStatus(const std::string& code) const {
        for (const Status& s : m_statuses)
            if (s.code == code)
                return true;
        return false;
    }
    std::string Report() const {
        std::ostringstream out;
        out << m_pictures << " pictures, " << m_audioFrames << " audio frames";
        for (const std::string& f : m_faults)
            out << "\n  " << f;
        return out.str();
    }

private:
    enum Kind { kMetadata, kOtherData, kVideoHeader, kAudioHeader, kPicture, kAudio };

    static Kind KindOf(const PeerMessage& m) {
        const uint32_t type = m.header.typeId & 0xFF;
        const std::vector<uint8_t>& p = m.payload;
        if (type == 18) {
            static const uint8_t kName[] = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
            return p.size() >= sizeof(kName) && std::equal(kName, kName + sizeof(kName), p.begin()) ? kMetadata
                                                                                                    : kOtherData;
        }
        if (type == 8)
            return p.size() >= 2 && (p[0] >> 4) == 10 && p[1] == 0 ? kAudioHeader : kAudio;
        return p.size() >= 2 && (p[0] & 0x0F) == 7 && p[1] == 0 ? kVideoHeader : kPicture;
    }
    static bool IsKeyframe(const PeerMessage& m) { return !m.payload.empty() && (m.payload[0] >> 4) == 1; }
    static std::string Describe(const PeerMessage& m) {
        return "type " + std::to_string(m.header.typeId & 0xFF) + " at " + std::to_string(m.header.timestamp) +
               ", " + std::to_string(m.payload.size()) + " bytes";
    }
    void Fault(const std::string& what) {
        // One of each is enough to tell what broke.
        if (m_faults.size() < 16)
            m_faults.push_back(what);
    }

    Options m_options;
    std::vector<std::string> m_faults;
    std::vector<Status> m_statuses;
    std::vector<uint32_t> m_pendingConfig;
    uint64_t m_messages = 0;
    uint64_t m_pictures = 0;
    uint64_t m_audioFrames = 0;
    uint32_t m_firstPictureTime = 0;
    uint32_t m_lastTime[3] = {0, 0, 0};  // audio, video, data
    bool m_haveTime[3] = {false, false, false};
    uint32_t m_last = 0;
    bool m_sawMetadata = false;
    bool m_sawVideoHeader = false;
    bool m_sawAudioHeader = false;
    int m_startRank = 0;
};

// Many live players on real sockets, read from one thread.
class LivePlayers {
public:
    struct Player {
        Client client;
        PlayerChecker checker;
        bool closed = false;
        PlayerChecker::Clock::time_point playAt;
        std::string clientId;  // as the server's connect answer names it
        // Bytes the player reads at most (a test sets it to read slower than the stream, or not at all).
        uint64_t allowed = UINT64_MAX;
        uint64_t read = 0;
    };

    explicit LivePlayers(PlayerChecker::Options options = PlayerChecker::Options()) : m_options(options) {}

    // The receive buffer of the players connected from now on (0: the system's).
    int receiveBuffer = 0;

    // Connects one more player and asks it to play the name (from the start in milliseconds, when one is
    // given); false when the connect failed.
    bool Join(uint16_t port, const std::string& name, const char* app = "live", double start = -2) {
        return Connect(port, app) && Play(Count() - 1, name, start);
    }
    // A player connected with its stream created, not playing yet (Play starts it); false on failure.
    bool Connect(uint16_t port, const char* app = "live") {
        auto player = std::make_unique<Player>();
        player->checker = PlayerChecker(m_options);
        Client& c = player->client;
        if (!c.Handshake(port, receiveBuffer))
            return false;
        // Small requests in a row: without this each one would wait for the acknowledgement of the last.
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (!SendAll(c.fd, c.peer.Connect(app)) ||
            !Await(c, [&](const PeerMessage& m) {
                if (m.name != "_result")
                    return false;
                player->clientId = m.InfoString("clientid");
                return true;
            }) ||
            !SendAll(c.fd, c.peer.Call("createStream", 2)) ||
            !Await(c, [](const PeerMessage& m) { return m.transactionId == 2 && m.name == "_result"; }))
            return false;
        // Only what follows the play belongs to the stream.
        c.peer.Received().clear();
        m_players.push_back(std::move(player));
        return true;
    }
    bool Play(size_t i, const std::string& name, double start = -2) {
        Player& p = *m_players[i];
        RTMP::MCommand* play = RtmpPeer::NewCommand("play", 0, 8, m_options.streamId);
        play->AddArgument(AMF::NewAMFString(name.c_str()));
        if (start != -2)
            play->AddArgument(AMF::AMFVarPtr(new AMF::AMFNumber(false, start)));
        const bool sent = SendAll(p.client.fd, p.client.peer.Encode(*play));
        delete play;
        p.playAt = PlayerChecker::Clock::now();
        return sent;
    }

    // Reads what has arrived for every player, waiting up to the time for the first bytes.
    void Poll(std::chrono::milliseconds wait) {
        std::vector<pollfd> fds;
        std::vector<Player*> who;
        for (auto& p : m_players)
            if (!p->closed && p->read < p->allowed) {
                fds.push_back({p->client.fd, POLLIN, 0});
                who.push_back(p.get());
            }
        if (fds.empty()) {
            std::this_thread::sleep_for(wait);  // nobody may read: the time still passes
            return;
        }
        if (poll(fds.data(), fds.size(), int(wait.count())) <= 0)
            return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Player& p = *who[i];
            // What is there, up to a few reads: a busy test thread still keeps up with a fast stream.
            for (int reads = 0; reads < 32 && p.read < p.allowed; ++reads) {
                uint8_t buf[65536];
                const ssize_t n = recv(p.client.fd, buf, size_t(std::min<uint64_t>(sizeof(buf), p.allowed - p.read)),
                                       MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        p.closed = true;
                    break;
                }
                p.read += uint64_t(n);
                p.client.peer.Take(std::vector<uint8_t>(buf, buf + n));
            }
            p.checker.TakeAll(p.client.peer);
        }
    }
    // Polls for the time.
    void ReadFor(std::chrono::milliseconds span) {
        const auto end = PlayerChecker::Clock::now() + span;
        while (PlayerChecker::Clock::now() < end)
            Poll(std::chrono::milliseconds(20));
    }
    // Polls until every player has had the pictures, or the time is up; true when they all have.
    bool ReadUntilPictures(uint64_t pictures, std::chrono::milliseconds limit) {
        const auto end = PlayerChecker::Clock::now() + limit;
        for (;;) {
            bool all = true;
            for (auto& p : m_players)
                all = all && p->checker.Pictures() >= pictures;
            if (all)
                return true;
            if (PlayerChecker::Clock::now() >= end)
                return false;
            Poll(std::chrono::milliseconds(20));
        }
    }

    // Reads until a message matches, returning as soon as it has come.
    template <class Match>
    static bool Await(Client& c, Match match, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return c.WaitFor(match, limit) != nullptr;
    }

    size_t Count() const { return m_players.size(); }
    // The players with a fault whose text holds the words.
    size_t CountFaults(const std::string& words) const {
        size_t n = 0;
        for (const auto& p : m_players)
            for (const std::string& f : p->checker.Faults())
                if (f.find(words) != std::string::npos) {
                    ++n;
                    break;
                }
        return n;
    }
    Player& operator[](size_t i) { return *m_players[i]; }
    // The players whose checker found a fault, with what it found.
    std::string Failures(size_t* failed = nullptr) const {
        std::ostringstream out;
        size_t n = 0;
        for (size_t i = 0; i < m_players.size(); ++i)
            if (!m_players[i]->checker.Ok()) {
                if (n++ < 8)
                    out << "player " << i << ": " << m_players[i]->checker.Report() << "\n";
            }
        if (failed)
            *failed = n;
        return out.str();
    }

private:
    PlayerChecker::Options m_options;
    std::vector<std::unique_ptr<Player>> m_players;
};

}  // namespace qvxtest
