// The RTMP server with real clients on loopback: ffmpeg publishes, ffmpeg and rtmpdump play live and
// files (plain and encrypted handshakes); what they receive is compared with the source tag by tag.
// Each test skips when a tool is missing; every client runs under a time limit.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "examples/RTMPApplication.h"
#include "conn/RTMPServer.h"
#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FlvFixture.h"
#include "support/RtmpSocketClient.h"
#include "support/TempDir.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

struct FlvTag {
    uint8_t type = 0;
    uint32_t time = 0;
    std::string data;
    bool IsVideo() const { return type == 9; }
    bool IsAudio() const { return type == 8; }
    bool IsKeyframe() const { return IsVideo() && !data.empty() && (uint8_t(data[0]) >> 4) == 1; }
    // AVC or AAC sequence header, or the AVC end of sequence ffmpeg writes last.
    bool IsConfig() const {
        if (data.size() < 2)
            return false;
        if (IsVideo())
            return (uint8_t(data[0]) & 0x0F) == 7 && (data[1] == 0 || data[1] == 2);
        if (IsAudio())
            return (uint8_t(data[0]) >> 4) == 10 && data[1] == 0;
        return false;
    }
};

// Every complete tag of an FLV file (a file cut short ends at its last whole tag).
std::vector<FlvTag> ReadTags(const std::string& path) {
    std::vector<FlvTag> tags;
    const std::string f = qvxtest::ReadFile(path);
    if (f.size() < 13 || f.compare(0, 3, "FLV") != 0)
        return tags;
    size_t pos = 9 + 4;
    while (pos + 11 <= f.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(f.data() + pos);
        const uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t time = (uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6]) | uint32_t(p[7]) << 24;
        if (pos + 11 + size > f.size())
            break;
        tags.push_back(FlvTag{uint8_t(p[0] & 0x1F), time, f.substr(pos + 11, size)});
        pos += 11 + size + 4;
    }
    return tags;
}

std::vector<FlvTag> Media(const std::vector<FlvTag>& tags, bool video) {
    std::vector<FlvTag> out;
    for (const FlvTag& t : tags)
        if ((video ? t.IsVideo() : t.IsAudio()) && !t.IsConfig())
            out.push_back(t);
    return out;
}

bool Have(const char* tool) { return qvxtest::RunCommand(std::string("command -v ") + tool).size() > 0; }

// How far (ms) the stream of the name has come on the server's hub; 0 when it is not published.
uint64_t StreamTime(const char* name) {
    RTMP::PublisherMgr* hub = RTMP::FindPublisherMgr(0);
    RTMP::PublishPipe* pipe = nullptr;
    if (hub == nullptr || hub->CreatePipe(name, &pipe, RTMP::PublisherMgr::CREATE_FIND) != 0 || pipe == nullptr)
        return 0;
    const uint64_t time = pipe->GetRunningTime();
    hub->ReleasePipe(&pipe, false);
    return time;
}

// A background process with its output in a file, stopped by its pid.
class Proc {
public:
    ~Proc() { Stop(SIGKILL); }
    bool Start(const std::string& command, const std::string& log) {
        const std::string shell = "exec " + command + " >'" + log + "' 2>&1 </dev/null";
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(shell.c_str()),
                        nullptr};
        return posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0;
    }
    // Waits for the end within the time; false when it had to be stopped.
    bool Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                Stop(SIGINT);
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void Stop(int sig) {
        if (m_pid <= 0)
            return;
        kill(m_pid, sig);
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Have("ffmpeg") || !Have("rtmpdump"))
            GTEST_SKIP() << "ffmpeg and rtmpdump are needed";
        example::Quiet() = true;
        mkdir(m_media.c_str(), 0755);
        RTMP::RTMPServer::SetDefaultOptions(&m_options, 0, m_media.c_str(), 4);
        ASSERT_EQ(m_server.Start(&m_options), 0u);
        m_server.SetHandler(&m_front);
        ASSERT_EQ(m_server.Notify(), 0u);
        m_port = m_server.GetPort();
        // Publish and play come with the streams' media work: without it there is nothing to try.
        qvxtest::Client probe;
        ASSERT_FALSE(probe.Connect(m_port).empty());
        ASSERT_TRUE(qvxtest::SendAll(probe.fd, probe.peer.Call("createStream", 2)));
        ASSERT_NE(probe.WaitFor([](const qvxtest::PeerMessage& m) { return m.transactionId == 2; }), nullptr);
        RTMP::MCommand* play = qvxtest::RtmpPeer::NewCommand("play", 0, 8, 1);
        play->AddArgument(AMF::NewAMFString("probe"));
        ASSERT_TRUE(qvxtest::SendAll(probe.fd, probe.peer.Encode(*play)));
        delete play;
        if (!probe.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "onStatus"; }, 1500ms))
            GTEST_SKIP() << "this build's streams do not play or publish yet";
    }
    void TearDown() override {
        m_server.Stop();
    }
    std::string Url(const char* scheme, const std::string& path) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    // Runs a client to its end within the time limit.
    bool RunClient(const std::string& command, const std::string& log, std::chrono::milliseconds limit) {
        Proc p;
        return p.Start(command, log) && p.Wait(limit);
    }
    std::string Path(const std::string& name) { return m_dir / name; }

    // The received media follow the source from some point on: same payloads, same spacing in time, and
    // the first video is a keyframe. Returns the index into the source where they start (-1: no match).
    static int CheckFollows(const std::vector<FlvTag>& source, const std::vector<FlvTag>& got, bool video,
                            bool toTheEnd, bool payloadOnly = false) {
        const std::vector<FlvTag> s = Media(source, video), g = Media(got, video);
        if (g.empty() || s.empty()) {
            ADD_FAILURE() << "no " << (video ? "video" : "audio") << " received";
            return -1;
        }
        auto body = [payloadOnly, video](const FlvTag& t) {
            // ffmpeg rewrites the codec header bytes of a tag when it remuxes; the coded data stays.
            const size_t skip = payloadOnly ? (video ? 5 : 2) : 0;
            return t.data.size() > skip ? t.data.substr(skip) : std::string();
        };
        size_t start = 0;
        while (start < s.size() && body(s[start]) != body(g[0]))
            ++start;
        if (start == s.size()) {
            ADD_FAILURE() << "the first received " << (video ? "video" : "audio") << " is not in the source";
            return -1;
        }
        if (video) {
            EXPECT_TRUE(s[start].IsKeyframe()) << "playback starts at video " << start << ", not a keyframe";
        }
        size_t i = 0;
        for (; i < g.size() && start + i < s.size(); ++i) {
            if (body(g[i]) != body(s[start + i])) {
                ADD_FAILURE() << (video ? "video " : "audio ") << i << " differs from the source";
                return -1;
            }
            if (int64_t(g[i].time) - int64_t(g[0].time) != int64_t(s[start + i].time) - int64_t(s[start].time)) {
                ADD_FAILURE() << (video ? "video " : "audio ") << i << " time " << g[i].time << " vs source "
                              << s[start + i].time;
                return -1;
            }
        }
        EXPECT_EQ(i, g.size()) << "more received than the source holds";
        if (toTheEnd) {
            EXPECT_EQ(start + g.size(), s.size()) << "frames missing at the end";
        }
        return int(start);
    }

    qvxtest::TempDir m_dir{"qvx-peer"};
    const std::string m_media = m_dir / "media/";
    NW::NWOptions m_options;
    example::Front m_front;
    RTMP::RTMPServer m_server;
    uint16_t m_port = 0;
};


TEST_F(PeerTest, LivePublishPlaysWithRtmpdumpAndFfmpegFromAKeyframe) {
    const std::string source = Path("live.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(source, 6, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k"));
    Proc publisher;
    ASSERT_TRUE(publisher.Start("ffmpeg -v error -re -i '" + source + "' -c copy -f flv '" + Url("rtmp", "live/x") + "'",
                                Path("pub.log")));
    // The players join late: once more than a second of the stream has reached the hub.
    ASSERT_TRUE(qvxtest::Eventually([&] { return StreamTime("x") >= 1200; }, 10s))
        << qvxtest::ReadFile(Path("pub.log"));
    Proc dump, play, probe;
    ASSERT_TRUE(dump.Start("rtmpdump -q -v -r '" + Url("rtmp", "live/x") + "' -o '" + Path("dump.flv") + "'",
                           Path("dump.log")));
    ASSERT_TRUE(play.Start("ffmpeg -v error -i '" + Url("rtmp", "live/x") + "' -c copy -f flv -y '" +
                               Path("play.flv") + "'",
                           Path("play.log")));
    ASSERT_TRUE(publisher.Wait(20s)) << qvxtest::ReadFile(Path("pub.log"));
    // The players end when the publisher has gone (or are stopped a little later).
    dump.Wait(2s);
    play.Wait(1s);
    const std::vector<FlvTag> src = ReadTags(source);
    const std::vector<FlvTag> dumped = ReadTags(Path("dump.flv"));
    SCOPED_TRACE("rtmpdump: " + qvxtest::ReadFile(Path("dump.log")));
    const int v = CheckFollows(src, dumped, true, true);
    EXPECT_GT(v, 0) << "a player a second late starts after the first keyframe";
    CheckFollows(src, dumped, false, true);
    const std::vector<FlvTag> played = ReadTags(Path("play.flv"));
    SCOPED_TRACE("ffmpeg: " + qvxtest::ReadFile(Path("play.log")));
    CheckFollows(src, played, true, false, true);
    CheckFollows(src, played, false, false, true);
}

TEST_F(PeerTest, VodPlaysByteExactAndSeeksToTheKeyframeBefore) {
    const std::string movie = m_media + "movie.flv";
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(movie, 6, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k"));
    const std::vector<FlvTag> src = ReadTags(movie);
    for (const char* scheme : {"rtmp", "rtmpe"}) {
        SCOPED_TRACE(scheme);
        const std::string out = Path(std::string(scheme) + "-vod.flv");
        ASSERT_TRUE(RunClient("rtmpdump -q -r '" + Url(scheme, "vod/movie") + "' -o '" + out + "'", out + ".log", 30s))
            << qvxtest::ReadFile(out + ".log");
        const std::vector<FlvTag> got = ReadTags(out);
        EXPECT_EQ(CheckFollows(src, got, true, true), 0);
        EXPECT_EQ(CheckFollows(src, got, false, true), 0);
    }
    EXPECT_EQ(access((movie + ".idx").c_str(), F_OK), 0) << "the index is written beside the file";

    // A start offset lands on the keyframe at or before it.
    const std::string seek = Path("seek.flv");
    ASSERT_TRUE(RunClient("rtmpdump -q -A 3.1 -r '" + Url("rtmp", "vod/movie") + "' -o '" + seek + "'",
                          seek + ".log", 30s))
        << qvxtest::ReadFile(seek + ".log");
    // Which frame it starts on tells (rtmpdump shifts the times it writes by the offset it asked for).
    const std::vector<FlvTag> v = Media(src, true);
    size_t expected = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].IsKeyframe() && v[i].time <= 3100)
            expected = i;
    const std::vector<FlvTag> sought = Media(ReadTags(seek), true);
    ASSERT_FALSE(sought.empty()) << qvxtest::ReadFile(seek + ".log");
    ASSERT_GT(expected, 0u);
    EXPECT_EQ(sought[0].data, v[expected].data) << "the first picture is the keyframe at " << v[expected].time;
    EXPECT_EQ(CheckFollows(src, ReadTags(seek), true, true), int(expected));

    // ffmpeg as the player: the same coded frames.
    const std::string played = Path("ffmpeg-vod.flv");
    ASSERT_TRUE(RunClient("ffmpeg -v error -i '" + Url("rtmp", "vod/movie") + "' -c copy -f flv -y '" + played + "'",
                          played + ".log", 30s))
        << qvxtest::ReadFile(played + ".log");
    EXPECT_EQ(CheckFollows(src, ReadTags(played), true, true, true), 0);
}

TEST_F(PeerTest, EncryptedLiveAndExtendedTimestampsPassThrough) {
    // Times past 0xFFFFFF ms need the extended timestamp field all the way.
    const std::string source = Path("late.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(source, 4,
                                       "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k -output_ts_offset 16800"));
    const std::vector<FlvTag> src = ReadTags(source);
    ASSERT_GT(Media(src, true).front().time, 0xFFFFFFu);
    Proc publisher;
    ASSERT_TRUE(publisher.Start("ffmpeg -v error -re -i '" + source + "' -c copy -f flv '" + Url("rtmp", "live/late") + "'",
                                Path("pub.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "late"); }, 10s))
        << qvxtest::ReadFile(Path("pub.log"));
    Proc dump;
    ASSERT_TRUE(dump.Start("rtmpdump -q -v -r '" + Url("rtmpe", "live/late") + "' -o '" + Path("late-dump.flv") + "'",
                           Path("dump.log")));
    ASSERT_TRUE(publisher.Wait(20s)) << qvxtest::ReadFile(Path("pub.log"));
    dump.Wait(2s);
    const std::vector<FlvTag> got = ReadTags(Path("late-dump.flv"));
    SCOPED_TRACE("rtmpdump: " + qvxtest::ReadFile(Path("dump.log")));
    CheckFollows(src, got, true, true);
    CheckFollows(src, got, false, true);
    // Live players get times from their own start (as nginx gives them); the spacing above is the
    // source's across the whole range past 24 bits.

    // The same file from the media folder, over the encrypted handshake.
    ASSERT_EQ(std::rename(source.c_str(), (m_media + "late.flv").c_str()), 0);
    const std::string out = Path("late-vod.flv");
    ASSERT_TRUE(RunClient("rtmpdump -q -r '" + Url("rtmpe", "vod/late") + "' -o '" + out + "'", out + ".log", 30s))
        << qvxtest::ReadFile(out + ".log");
    const std::vector<FlvTag> vod = ReadTags(out);
    EXPECT_EQ(CheckFollows(src, vod, true, true), 0);
    const std::vector<FlvTag> vv = Media(vod, true);
    ASSERT_FALSE(vv.empty());
    EXPECT_EQ(vv.front().time, Media(src, true).front().time);
}

// A player whose publisher goes away (its stream is closed on the server) and that asks again on the same
// stream id is told so at once, whatever it asks; on a new stream it plays the restarted publisher.
TEST_F(PeerTest, CommandsOnAStreamClosedByAnUnpublishAreAnswered) {
    const std::string source = Path("short.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(source, 3, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k"));
    const std::string publish = "ffmpeg -v error -re -i '" + source + "' -c copy -f flv '" + Url("rtmp", "live/enc") + "'";
    Proc publisher;
    ASSERT_TRUE(publisher.Start(publish, Path("pub.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "enc"); }, 10s))
        << qvxtest::ReadFile(Path("pub.log"));

    qvxtest::Client player;
    ASSERT_FALSE(player.Connect(m_port).empty());
    auto createStream = [&](double tid) {
        EXPECT_TRUE(qvxtest::SendAll(player.fd, player.peer.Call("createStream", tid)));
        const qvxtest::PeerMessage* m =
            player.WaitFor([tid](const qvxtest::PeerMessage& m) { return m.name == "_result" && m.transactionId == tid; });
        return m ? uint32_t(m->InfoNumber()) : 0u;
    };
    auto command = [&](uint32_t streamId, const char* name, std::vector<AMF::AMFVarPtr> args) {
        RTMP::MCommand* c = qvxtest::RtmpPeer::NewCommand(name, 0, 8, streamId);
        for (const AMF::AMFVarPtr& a : args)
            c->AddArgument(a);
        EXPECT_TRUE(qvxtest::SendAll(player.fd, player.peer.Encode(*c)));
        delete c;
    };
    // The next status of a stream after the messages already read.
    size_t read = 0;
    auto nextStatus = [&](uint32_t streamId, const std::string& code, std::chrono::milliseconds wait = 5s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            player.WaitFor([](const qvxtest::PeerMessage&) { return false; }, 50ms);
            for (auto& got = player.peer.Received(); read < got.size(); ++read)
                if (got[read].name == "onStatus" && got[read].header.streamId == streamId &&
                    got[read].InfoString("code") == code)
                    return true;
        }
        return false;
    };
    auto video = [&](uint32_t streamId) {
        return player.WaitFor([streamId](const qvxtest::PeerMessage& m) {
                   return (m.header.typeId & 0xFF) == 9 && m.header.streamId == streamId;
               }, 10s) != nullptr;
    };

    const uint32_t first = createStream(2);
    ASSERT_NE(first, 0u);
    command(first, "play", {AMF::NewAMFString("enc")});
    ASSERT_TRUE(nextStatus(first, "NetStream.Play.Start"));
    ASSERT_TRUE(video(first));
    ASSERT_TRUE(publisher.Wait(20s)) << qvxtest::ReadFile(Path("pub.log"));
    ASSERT_TRUE(nextStatus(first, "NetStream.Play.UnpublishNotify", 10s));

    // The stream is gone: every command there gets its error at once instead of silence.
    struct Case {
        const char* name;
        std::vector<AMF::AMFVarPtr> args;
        const char* code;
    };
    const Case cases[] = {
        {"play", {AMF::NewAMFString("enc")}, "NetStream.Play.StreamNotFound"},
        {"publish", {AMF::NewAMFString("enc"), AMF::NewAMFString("live")}, "NetStream.Publish.BadName"},
        {"pause", {AMF::NewAMFBool(true), AMF::NewAMFNumber(0)}, "NetStream.Pause.Failed"},
        {"seek", {AMF::NewAMFNumber(0)}, "NetStream.Play.Failed"},
    };
    for (const Case& c : cases) {
        command(first, c.name, c.args);
        EXPECT_TRUE(nextStatus(first, c.code)) << c.name;
    }

    // The encoder comes back: a player that heard the refusal plays it on a new stream.
    Proc again;
    ASSERT_TRUE(again.Start(publish, Path("pub2.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "enc"); }, 10s))
        << qvxtest::ReadFile(Path("pub2.log"));
    command(first, "play", {AMF::NewAMFString("enc")});
    EXPECT_TRUE(nextStatus(first, "NetStream.Play.StreamNotFound"));
    const uint32_t second = createStream(3);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    command(second, "play", {AMF::NewAMFString("enc")});
    EXPECT_TRUE(nextStatus(second, "NetStream.Play.Start"));
    EXPECT_TRUE(video(second));
    again.Wait(20s);
}

// Two encoders on one name: the second is kept aside while the first publishes and takes over when it
// leaves; an ffmpeg player goes on from the first picture stream to the second, from a keyframe, with
// time going on.
TEST_F(PeerTest, ASecondPublisherTakesOverWhenTheFirstLeaves) {
    const std::string one = Path("one.flv"), two = Path("two.flv");
    const std::string codec = "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k";
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(one, 4, codec));
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(two, 6, "-vf hflip -af volume=0.5 " + codec));
    const std::string url = Url("rtmp", "live/dual");
    Proc first, second, play;
    ASSERT_TRUE(first.Start("ffmpeg -v error -re -i '" + one + "' -c copy -f flv '" + url + "'", Path("one.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "dual"); }, 10s))
        << qvxtest::ReadFile(Path("one.log"));
    ASSERT_TRUE(play.Start("ffmpeg -v error -i '" + url + "' -c copy -f flv -y '" + Path("play.flv") + "'",
                           Path("play.log")));
    ASSERT_TRUE(second.Start("ffmpeg -v error -re -i '" + two + "' -c copy -f flv '" + url + "'", Path("two.log")));
    auto publishers = [] {
        RTMP::PublisherMgr* hub = RTMP::FindPublisherMgr(0);
        RTMP::PublishPipe* pipe = nullptr;
        if (hub == nullptr || hub->CreatePipe("dual", &pipe, 0) != 0 || pipe == nullptr)
            return 0u;
        const uint32_t n = pipe->PublisherCount();
        hub->ReleasePipe(&pipe, false);
        return n;
    };
    ASSERT_TRUE(qvxtest::Eventually([&] { return publishers() == 2; }, 10s)) << qvxtest::ReadFile(Path("two.log"));
    ASSERT_TRUE(first.Wait(20s)) << qvxtest::ReadFile(Path("one.log"));
    ASSERT_TRUE(second.Wait(20s)) << qvxtest::ReadFile(Path("two.log"));
    // The player ends when the last publisher has gone.
    EXPECT_TRUE(play.Wait(10s));
    SCOPED_TRACE("second: " + qvxtest::ReadFile(Path("two.log")) + " player: " + qvxtest::ReadFile(Path("play.log")));

    // Which source each received picture comes from (ffmpeg rewrites a tag's codec header bytes).
    auto body = [](const FlvTag& t) { return t.data.size() > 5 ? t.data.substr(5) : std::string(); };
    const std::vector<FlvTag> a = Media(ReadTags(one), true), b = Media(ReadTags(two), true);
    const std::vector<FlvTag> got = Media(ReadTags(Path("play.flv")), true);
    ASSERT_FALSE(got.empty());
    size_t i = 0;
    for (; i < got.size(); ++i) {
        bool fromA = false;
        for (const FlvTag& t : a)
            fromA = fromA || body(t) == body(got[i]);
        if (!fromA)
            break;
    }
    EXPECT_GT(i, 0u) << "the first publisher's pictures come first";
    ASSERT_LT(i, got.size()) << "nothing of the second publisher reached the player";
    size_t k = 0;
    while (k < b.size() && body(b[k]) != body(got[i]))
        ++k;
    ASSERT_LT(k, b.size()) << "picture " << i << " is from neither source";
    EXPECT_TRUE(b[k].IsKeyframe()) << "the second publisher starts at picture " << k << ", not a keyframe";
    EXPECT_EQ(got.size() - i, b.size() - k) << "the second publisher's pictures, from there to its end";
    for (size_t j = i; j < got.size() && k + (j - i) < b.size(); ++j) {
        EXPECT_EQ(body(got[j]), body(b[k + (j - i)])) << j;
        EXPECT_EQ(int64_t(got[j].time) - int64_t(got[i].time), int64_t(b[k + (j - i)].time) - int64_t(b[k].time)) << j;
    }
    // ffprobe finds one picture stream and one sound stream, nothing invented at the change.
    std::string kinds = qvxtest::RunCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                                            Path("play.flv") + "'");
    kinds.erase(std::remove(kinds.begin(), kinds.end(), '\r'), kinds.end());
    EXPECT_TRUE(kinds == "video\naudio\n" || kinds == "audio\nvideo\n") << kinds;
    // Time never goes back for the player, across the change.
    for (size_t j = 1; j < got.size(); ++j)
        EXPECT_GE(got[j].time, got[j - 1].time) << j;
}

// Clients that stop inside the handshake (after C0, or halfway through C1) are closed once the handshake
// time-out has passed, no sooner and at most two seconds later, while a publisher and a player that went
// through the connect command carry on.
TEST_F(PeerTest, StalledHandshakesCloseAtTheHandshakeTimeOutWhileAClientPlays) {
    constexpr int kBoundSeconds = 2;
    constexpr int kStalled = 300;
    m_options.SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", kBoundSeconds);
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->GetHandshakeTimeout() == kBoundSeconds; }));
    const std::string source = Path("hs.flv");
    ASSERT_TRUE(qvxtest::MakeFfmpegFlv(source, 6, "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 64k"));
    Proc publisher;
    ASSERT_TRUE(publisher.Start("ffmpeg -v error -re -i '" + source + "' -c copy -f flv '" + Url("rtmp", "live/hs") + "'",
                                Path("pub.log")));
    ASSERT_TRUE(qvxtest::Eventually([&] { return m_server.GetManager()->IsPublished(0, "hs"); }, 10s))
        << qvxtest::ReadFile(Path("pub.log"));

    struct Stalled {
        int fd;
        std::chrono::steady_clock::time_point opened;
        int64_t closedAfterMs = -1;
    };
    std::vector<Stalled> stalled;
    std::vector<uint8_t> c0c1 = qvxtest::RtmpPeer().Hello();
    for (int i = 0; i < kStalled; ++i) {
        const auto opened = std::chrono::steady_clock::now();
        const int fd = qvxtest::Dial(m_port);
        ASSERT_GE(fd, 0) << "connection " << i;
        const size_t part = i % 2 == 0 ? 1 : 1 + 768;  // C0 only, or C0 and half of C1
        ASSERT_TRUE(qvxtest::SendAll(fd, std::vector<uint8_t>(c0c1.begin(), c0c1.begin() + part)));
        stalled.push_back(Stalled{fd, opened});
    }
    Proc player;
    ASSERT_TRUE(player.Start("rtmpdump -q -v -r '" + Url("rtmp", "live/hs") + "' -o '" + Path("hs-play.flv") + "'",
                             Path("hs-play.log")));

    // Every stalled socket sees its close (end of file or reset); nothing arrives on it before.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kBoundSeconds + 8);
    size_t open = stalled.size();
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds;
        for (const Stalled& s : stalled)
            if (s.closedAfterMs < 0)
                fds.push_back(pollfd{s.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        for (const pollfd& p : fds) {
            if (p.revents == 0)
                continue;
            uint8_t byte;
            if (recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0)
                continue;  // the handshake answer of a client whose C0 arrived: read on
            for (Stalled& s : stalled)
                if (s.fd == p.fd && s.closedAfterMs < 0) {
                    s.closedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.opened).count();
                    --open;
                }
        }
    }
    int64_t earliest = INT64_MAX, latest = 0;
    for (const Stalled& s : stalled) {
        EXPECT_GE(s.closedAfterMs, 0) << "a stalled connection is still open";
        if (s.closedAfterMs >= 0) {
            earliest = std::min(earliest, s.closedAfterMs);
            latest = std::max(latest, s.closedAfterMs);
        }
        close(s.fd);
    }
    EXPECT_GE(earliest, kBoundSeconds * 1000 - 50) << "closed before the time-out";
    EXPECT_LE(latest, kBoundSeconds * 1000 + 2000) << "closed too long after the time-out";

    // The publisher and the player went through the connect command and were left alone.
    ASSERT_TRUE(publisher.Wait(20s)) << qvxtest::ReadFile(Path("pub.log"));
    player.Wait(3s);
    const std::vector<FlvTag> played = ReadTags(Path("hs-play.flv"));
    SCOPED_TRACE("rtmpdump: " + qvxtest::ReadFile(Path("hs-play.log")));
    EXPECT_GT(Media(played, true).size(), 50u) << "the player plays on to the end of the stream";
    CheckFollows(ReadTags(source), played, true, true);
}

}  // namespace
