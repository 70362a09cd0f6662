#include "media/FLVPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWTask.h"
#include "platform/File.h"
#include "support/FlvFixture.h"
#include "support/HeldBuild.h"
#include "support/Inbox.h"

using namespace RTMP;
using FLVUtils::FLVIndex;
using qvxtest::TempDir;
using namespace std::chrono_literals;

namespace {

// Runs a function on a task.
void Post(NW::NWTask* task, std::function<void()> fn) {
    auto* holder = new std::function<void()>(std::move(fn));
    NW::NWTaskEvent* ev = new NW::NWTaskEvent(nullptr, 0x7100, [](NW::NWTask*, NW::NWTaskEvent* e) {
        auto* f = static_cast<std::function<void()>*>(e->argument);
        (*f)();
        delete f;
        e->Free();
    }, holder);
    task->Send(&ev);
}

class FakeClock : public FLVClock {
public:
    uint64_t NowMs() override { return now.load(); }
    std::atomic<uint64_t> now{1000000};
};

struct Seen {
    Seen(const char* w = "", uint32_t t = 0, uint32_t ts = 0, uint32_t f = 0)
        : what(w), type(t), timestamp(ts), flags(f) {}
    // "packet", "start", "seek", "pause", "resume", "seekfailed", "pausefailed", "complete", "stopped",
    // "closed", "later"
    std::string what;
    uint32_t type;  // a packet's type; why an order failed
    uint32_t timestamp;
    uint32_t flags;
    std::string payload;
};

// A stream as a connection would drive the player: everything on its task, Continue after each packet.
class FakeStream : public IStreamHandler {
public:
    FakeStream(NW::NWTask* task, FLVPlayer* player) : m_task(task), m_player(player) {}

    void OnPlayStart(uint32_t) override {
        Record(Seen("start"));
        if (autoSend)
            m_player->SendNext();
    }
    void OnSeek() override { Record(Seen("seek")); }
    void OnPause() override { Record(Seen("pause")); }
    void OnResume() override { Record(Seen("resume")); }
    void OnSeekFailed(uint32_t result) override { Record(Seen("seekfailed", result)); }
    void OnPauseFailed(uint32_t result) override { Record(Seen("pausefailed", result)); }
    void OnPlayStop() override { Record(Seen("playstop")); }
    void OnPlayComplete() override {
        Record(Seen("complete"));
        if (playlist.empty())
            return;
        std::string next = playlist.front();
        playlist.pop_front();
        // Open the next item on the task, as a stream does once its queue has drained.
        Post(m_task, [this, next] { OpenAndStart(next, next + ".idx", -1, -1); });
    }
    void OnPlayerStopped() override {
        Record(Seen("stopped"));
        if (!restartWith.empty()) {
            std::string flv = restartWith;
            restartWith.clear();
            OpenAndStart(flv, flv + ".idx", -1, -1);
        }
    }
    void OnPlayerClosed() override { Record(Seen("closed")); }
    void SendPacket(PPacket* packet, uint32_t flag) override {
        Seen s("packet", packet->header.typeId, packet->header.timestamp, packet->header.flags);
        s.payload.resize(packet->payload.GetReadable());
        packet->payload.Peek(s.payload.data(), uint32_t(s.payload.size()));
        EXPECT_EQ(packet->header.length, s.payload.size());
        EXPECT_EQ(flag, 1u);
        Record(s);
        if (autoContinue)
            Post(m_task, [this] { m_player->Continue(); });
    }
    void RunLater(LaterProc callback, void* argument) override {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_later.emplace_back(callback, argument);
        }
        Record(Seen("later"));
    }
    void OnIndexReady() override {
        Post(m_task, [this] {
            uint32_t r = m_player->SetRange();
            if (r != 0)
                Record(Seen("failed"));
        });
    }

    // On the task: open, and when the index is there at once, start.
    void OpenAndStart(const std::string& flv, const std::string& idx, int64_t start, int64_t length) {
        uint32_t r = m_player->Open(flv.c_str(), idx.c_str(), start, length);
        if (r != 0) {
            Record(Seen("failed"));
            return;
        }
        if (m_player->IsIndexReady() && m_player->SetRange() != 0)
            Record(Seen("failed"));
    }

    // Runs the wake-up the player asked for, on the task.
    bool RunOneLater() {
        std::pair<LaterProc, void*> job;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_later.empty())
                return false;
            job = m_later.front();
            m_later.pop_front();
        }
        Sync([&] { job.first(job.second); });
        return true;
    }

    void Sync(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Post(m_task, [&] {
            fn();
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, 20s, [&] { return done; });
    }

    // Waits until n events of that kind have been seen; false after the limit.
    bool WaitCount(const std::string& what, size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, limit, [&] { return CountLocked(what) >= n; });
    }
    size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> g(m_mutex);
        return CountLocked(what);
    }
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen;
    }
    std::vector<Seen> Packets() {
        std::vector<Seen> out;
        for (const Seen& s : Events())
            if (s.what == "packet")
                out.push_back(s);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_seen.clear();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const Seen& s : Events())
            out.push_back(s.what);
        return out;
    }

    bool autoContinue = true;
    bool autoSend = true;
    std::deque<std::string> playlist;
    std::string restartWith;  // opened again from OnPlayerStopped, as a stream restarting its list

private:
    void Record(Seen s) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_seen.push_back(std::move(s));
        m_cv.notify_all();
    }
    size_t CountLocked(const std::string& what) {
        size_t n = 0;
        for (const Seen& s : m_seen)
            n += s.what == what;
        return n;
    }

    NW::NWTask* m_task;
    FLVPlayer* m_player;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
    std::deque<std::pair<LaterProc, void*>> m_later;
};

class FLVPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tasks = new NW::NWTaskMgr;
        ASSERT_EQ(m_tasks->Start(1, 0, 0), 0u);
        m_task = new NW::NWTask;
        ASSERT_EQ(m_task->Create(m_tasks, 0), 0u);
        m_player = new FLVPlayer;
        m_player->SetClock(&m_clock);
        m_stream = new FakeStream(m_task, m_player);
        ASSERT_EQ(m_player->Init(m_task, m_stream), 0u);
        m_cached = FLVIndex::GetCacheSize();
    }
    void TearDown() override {
        if (m_player->GetState() != FLVPlayer::kClosed) {
            m_stream->Sync([&] { m_player->Close(); });
            EXPECT_TRUE(m_stream->WaitCount("closed", 1));
        }
        // The player has let go of its index and left its task.
        EXPECT_EQ(FLVIndex::GetCacheSize(), m_cached);
        NW::NWTask::Detach(&m_task);
        NW::NWTaskMgr::Destroy(&m_tasks);
        delete m_player;
        delete m_stream;
    }
    std::string Make(const std::string& name, const std::string& bytes) {
        std::string path = m_dir / name;
        qvxtest::WriteFile(path, bytes);
        return path;
    }
    void Play(const std::string& flv, int64_t start = -1, int64_t length = -1) {
        m_stream->Sync([&] { m_stream->OpenAndStart(flv, flv + ".idx", start, length); });
    }
    // Takes the three packets before the media ones (metadata, audio header, video header) by hand.
    void ContinueThroughHeaders() {
        for (size_t n = 1; n <= 3; ++n) {
            ASSERT_TRUE(m_stream->WaitCount("packet", n));
            if (n < 3)
                m_stream->Sync([&] { m_player->Continue(); });
        }
    }

    TempDir m_dir;
    NW::NWTaskMgr* m_tasks = nullptr;
    NW::NWTask* m_task = nullptr;
    FLVPlayer* m_player = nullptr;
    FakeStream* m_stream = nullptr;
    FakeClock m_clock;
    size_t m_cached = 0;
};

}  // namespace

TEST_F(FLVPlayerTest, PlaysHeadersThenEveryTagThenSeeksAfterTheEnd)
{
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(4, 25, 25, true));
    Play(flv);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    FLVIndex index;
    ASSERT_EQ(index.Load((flv + ".idx").c_str()), 0u);
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_EQ(packets.size(), 3 + index.GetTagCount());
    EXPECT_EQ(packets[0].type, 18u);
    EXPECT_EQ(packets[0].payload.substr(3, 10), "onMetaData");
    EXPECT_EQ(packets[1].type, 8u);
    EXPECT_EQ(packets[1].payload, std::string(index.GetAudioHeader()->payload.begin(), index.GetAudioHeader()->payload.end()));
    EXPECT_EQ(packets[2].type, 9u);
    EXPECT_TRUE(packets[2].flags & PF_VIDEO_SEQ_HEADER);
    std::string file = qvxtest::ReadFile(flv);
    for (uint32_t i = 0; i < index.GetTagCount(); ++i) {
        const FLVUtils::FLVTag* tag = index.GetTag(i);
        const Seen& p = packets[3 + i];
        ASSERT_EQ(p.type, tag->type) << i;
        EXPECT_EQ(p.timestamp, tag->timestamp);
        EXPECT_EQ(p.payload, file.substr(tag->Offset(), tag->dataSize)) << i;
        EXPECT_TRUE(p.flags & PF_ABSOLUTE);
    }
    EXPECT_EQ(m_player->GetPlayState(), uint32_t(FLVPlayer::kFinished));
    std::vector<std::string> names = m_stream->Names();
    EXPECT_EQ(names.front(), "start");

    // A seek after the end plays again from the keyframe nearest the time.
    m_stream->Sync([&] { EXPECT_EQ(m_player->SeekTime(2000), 0u); });
    ASSERT_TRUE(m_stream->WaitCount("complete", 2));
    packets = m_stream->Packets();
    size_t before = 3 + index.GetTagCount();
    ASSERT_GT(packets.size(), before);
    EXPECT_EQ(packets[before].timestamp, 2000u);
    EXPECT_TRUE(packets[before].flags & PF_KEYFRAME);
    EXPECT_EQ(m_stream->Count("seek"), 1u);
}

namespace {

double MetaNumber(const std::string& payload, const std::string& name) {
    size_t at = payload.find(name);
    if (at == std::string::npos || payload[at + name.size()] != 0)
        return -1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | uint8_t(payload[at + name.size() + 1 + i]);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

TEST_F(FLVPlayerTest, MetadataDurationCountsFromTheFirstTag)
{
    // A recording whose times start at 16800 s: it lasts 2 s, not 16802.
    qvxtest::FlvWriter w;
    w.Headers();
    for (uint32_t f = 0; f < 51; ++f)
        w.Media(qvxtest::SynthTag{9, 16800000 + f * 40, f % 25 == 0, 30}, f);
    std::string flv = Make("late.flv", w.Bytes());
    Play(flv);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_DOUBLE_EQ(MetaNumber(packets[0].payload, "duration"), 2.0);
    // The metadata goes first at 0 (ffmpeg reads it as the header only there); the media keeps its time.
    EXPECT_EQ(packets[0].timestamp, 0u);
    EXPECT_EQ(packets[1].timestamp, 16800000u);
    EXPECT_EQ(m_stream->Count("later"), 0u);
}

TEST_F(FLVPlayerTest, PlayedPacketsMakeTheSameFileForFfprobe)
{
    // What a client would record from the stream, written back as an FLV, lists the same packets as the
    // ffmpeg-made source.
    std::string src = m_dir / "src.flv";
    if (!qvxtest::MakeFfmpegFlv(src, 3, "-c:v libx264 -preset veryfast -g 25 -bf 2 -c:a aac"))
        GTEST_SKIP() << "ffmpeg could not make the fixture";
    Play(src);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    qvxtest::FlvWriter w;
    for (const Seen& p : m_stream->Packets())
        w.Tag(uint8_t(p.type), p.timestamp, p.payload);
    std::string out = m_dir / "out.flv";
    qvxtest::WriteFile(out, w.Bytes());
    auto probe = [](const std::string& path) {
        return qvxtest::RunCommand("ffprobe -v error -show_entries packet=codec_type,dts,size,flags -of csv=p=0 '" +
                                   path + "'");
    };
    std::string expected = probe(src);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(probe(out), expected);
}

TEST_F(FLVPlayerTest, StartAndLengthChooseTheRange)
{
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(10, 10, 10, false));
    Play(flv, 3000, 4000);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_EQ(packets.size(), 3u + 41u);
    // The metadata goes first at 0; the two sequence headers carry the time of the picture they precede.
    EXPECT_EQ(packets[0].timestamp, 0u);
    EXPECT_EQ(packets[1].timestamp, 3000u);
    EXPECT_EQ(packets[2].timestamp, 3000u);
    EXPECT_EQ(packets[3].timestamp, 3000u);
    EXPECT_EQ(packets.back().timestamp, 7000u);
}

TEST_F(FLVPlayerTest, WaitsFifteenSecondsAheadAndGoesOnWithinTen)
{
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(40, 10, 10, false, 20));
    uint64_t t0 = m_clock.now.load();
    Play(flv);
    ASSERT_TRUE(m_stream->WaitCount("later", 1));
    m_stream->Sync([] {});
    std::vector<Seen> packets = m_stream->Packets();
    EXPECT_EQ(packets.back().timestamp, 15000u);
    EXPECT_TRUE(m_player->IsWaiting());

    // 5.099 s on, the next tag (15.1 s) is still more than 10 s ahead.
    m_clock.now = t0 + 5099;
    ASSERT_TRUE(m_stream->RunOneLater());
    EXPECT_EQ(m_stream->Packets().size(), packets.size());
    EXPECT_EQ(m_stream->Count("later"), 2u);

    m_clock.now = t0 + 5100;
    ASSERT_TRUE(m_stream->RunOneLater());
    ASSERT_TRUE(m_stream->WaitCount("later", 3));
    m_stream->Sync([] {});
    packets = m_stream->Packets();
    EXPECT_EQ(packets.back().timestamp, 20100u);  // then 15 s ahead of 5.1 s again
    EXPECT_EQ(m_stream->Count("complete"), 0u);
}

TEST_F(FLVPlayerTest, TimesGoingBackwardsAreLateNotFarAhead)
{
    // A file whose times jump back after the first second: the tags behind the clock's start are sent
    // at once, never waited for.
    qvxtest::FlvWriter w;
    w.Headers();
    uint32_t n = 0;
    for (uint32_t t = 1000; t < 2000; t += 100)
        w.Media(qvxtest::SynthTag{9, t, t == 1000, 50}, n++);
    for (uint32_t t = 0; t < 1000; t += 100)
        w.Media(qvxtest::SynthTag{9, t, false, 50}, n++);
    std::string flv = Make("back.flv", w.Bytes());
    Play(flv);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    EXPECT_EQ(m_stream->Count("later"), 0u);
    EXPECT_EQ(m_stream->Packets().size(), 3u + 20u);
}

TEST_F(FLVPlayerTest, PauseWhileAReadIsInFlight)
{
    m_stream->autoContinue = false;
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(4, 25, 25, true));
    Play(flv);
    ContinueThroughHeaders();
    size_t sent = 0;
    uint32_t current = 0;
    m_stream->Sync([&] {
        m_player->Continue();  // headers done: the first tag's read starts
        EXPECT_EQ(m_player->GetPendingReads(), 1u);
        current = m_player->GetCurrent();
        EXPECT_EQ(m_player->Pause(0), 0u);
        EXPECT_EQ(m_player->GetPlayState(), uint32_t(FLVPlayer::kPaused));
        sent = m_stream->Packets().size();
        EXPECT_EQ(m_stream->Count("pause"), 1u);  // made at once: the read's tag is kept, not sent
    });
    for (bool reading = true; reading;)
        m_stream->Sync([&] { reading = m_player->GetPendingReads() != 0; });
    EXPECT_EQ(m_player->GetPlayState(), uint32_t(FLVPlayer::kPaused));
    EXPECT_EQ(m_stream->Packets().size(), sent);

    // Open on a paused player resumes it; the tag read before the pause comes now.
    m_stream->Sync([&] { EXPECT_EQ(m_player->Open(flv.c_str(), (flv + ".idx").c_str(), -1, -1), 0u); });
    ASSERT_TRUE(m_stream->WaitCount("resume", 1));
    ASSERT_TRUE(m_stream->WaitCount("packet", sent + 1));
    EXPECT_EQ(m_player->GetCurrent(), current);
    // Open on a playing player changes nothing.
    m_stream->Sync([&] { EXPECT_EQ(m_player->Open("/nonexistent.flv", "/nonexistent.flv.idx", 0, 0), 0u); });
    EXPECT_EQ(m_player->GetCurrent(), current);
    EXPECT_EQ(m_player->GetPlayState(), uint32_t(FLVPlayer::kPlaying));
}

TEST_F(FLVPlayerTest, SeekWhileAReadIsInFlight)
{
    m_stream->autoContinue = false;
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(6, 25, 25, true));
    Play(flv);
    ContinueThroughHeaders();
    m_stream->Sync([&] {
        m_player->Continue();
        EXPECT_EQ(m_player->SeekTime(3010), 0u);
        EXPECT_EQ(m_player->GetPendingReads(), 1u);
        EXPECT_EQ(m_stream->Count("seek"), 1u);  // made at once; the read's tag is not sent
    });
    ASSERT_TRUE(m_stream->WaitCount("seek", 1));
    ASSERT_TRUE(m_stream->WaitCount("packet", 4));
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[3].timestamp, 3000u);
    EXPECT_TRUE(packets[3].flags & PF_KEYFRAME);
    EXPECT_EQ(m_player->GetStartTime(), 3000);
}

// Seeks, pauses and resumes in every order, asked together while a tag is being read or while none is
// (a packet is with the stream): each is answered, in the order asked, and the play ends where the last
// of them says, paused or playing on (from the keyframe of the last seek), never going back in time.
TEST_F(FLVPlayerTest, EveryOrderOfSeekPauseAndResumeEndsWhereTheLastSays)
{
    const char* cases[] = {"S", "P", "R", "SP", "SPR", "PS", "PSR", "PR", "PRP", "SR", "PP", "RP", "SS", "PRS", "SPRP"};
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(6, 25, 25, true, 4000));
    for (bool reading : {true, false}) {
        for (const char* orders : cases) {
            SCOPED_TRACE(std::string(orders) + (reading ? " with a read in flight" : " with no read in flight"));
            m_stream->Clear();
            m_stream->autoContinue = false;
            Play(flv);
            ContinueThroughHeaders();
            if (!reading) {
                m_stream->Sync([&] { m_player->Continue(); });
                ASSERT_TRUE(m_stream->WaitCount("packet", 4));
            }
            size_t sent = 0;
            std::string expected;
            bool paused = false, sought = false;
            m_stream->Sync([&] {
                if (reading)
                    m_player->Continue();  // the first tag's read starts
                EXPECT_EQ(m_player->GetPendingReads(), reading ? 1u : 0u);
                sent = m_stream->Packets().size();
                for (const char* o = orders; *o; ++o) {
                    if (*o == 'S') {
                        EXPECT_EQ(m_player->SeekTime(3010), 0u);
                        expected += "seek ";
                        sought = true;
                    } else {
                        EXPECT_EQ(*o == 'P' ? m_player->Pause(0) : m_player->Resume(), 0u);
                        expected += *o == 'P' ? "pause " : "resume ";
                        paused = *o == 'P';
                    }
                }
                m_stream->autoContinue = true;
                if (m_player->IsAwaitingContinue())
                    Post(m_task, [this] { m_player->Continue(); });
            });
            auto answers = [&] {
                std::string out;
                for (const std::string& name : m_stream->Names())
                    if (name == "seek" || name == "pause" || name == "resume")
                        out += name + " ";
                return out;
            };
            if (paused) {
                const auto end = std::chrono::steady_clock::now() + 10s;
                while (answers() != expected && std::chrono::steady_clock::now() < end)
                    m_stream->Sync([] {});  // the read's completion comes on the task
                ASSERT_EQ(answers(), expected);
                for (int i = 0; i < 3; ++i)
                    m_stream->Sync([] {});
                EXPECT_EQ(m_player->GetPlayState(), uint32_t(FLVPlayer::kPaused));
                EXPECT_EQ(m_stream->Packets().size(), sent);
                m_stream->Sync([&] { EXPECT_EQ(m_player->Resume(), 0u); });
                expected += "resume ";
            }
            ASSERT_TRUE(m_stream->WaitCount("complete", 1)) << answers();
            EXPECT_EQ(answers(), expected);
            std::vector<Seen> packets = m_stream->Packets();
            ASSERT_GT(packets.size(), sent);
            if (sought) {
                EXPECT_EQ(packets[sent].timestamp, 3000u);
                EXPECT_TRUE(packets[sent].flags & PF_KEYFRAME);
            }
            for (size_t i = sent + 1; i < packets.size(); ++i)
                ASSERT_GE(packets[i].timestamp, packets[i - 1].timestamp) << i;
            m_stream->Sync([&] { m_player->Stop(); });
            EXPECT_EQ(m_stream->Count("stopped"), 1u);
        }
    }
}

// Bursts of seeks, pauses and resumes of any length, asked in one go: before the play has started (its
// index not adopted yet), with a tag's read in flight, with none (a packet with the stream), or while the
// player stops for the stream's next play; then a play that replaces the item, or none. Every order is
// answered, in the order asked: made, or failed when its play ended before it started. The play ends at
// the keyframe of the last seek, paused as the last pause or resume says; a replacing play plays its own
// file from its start.
TEST_F(FLVPlayerTest, BurstsOfOrdersAreEachAnsweredAndTheLastDecides)
{
    const std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(6, 25, 25, true, 4000));
    const std::string next = Make("n.flv", qvxtest::MakeSynthFlv(6, 25, 25, true, 4000));
    enum Phase { kStarting, kReading, kIdle, kStopping };
    const char* phaseNames[] = {"before the start", "with a read in flight", "with no read in flight",
                                "while stopping for the next play"};
    struct Mix {
        const char* name;
        char (*at)(size_t i, size_t n);
    };
    const Mix mixes[] = {
        {"seeks", [](size_t, size_t) { return 'S'; }},
        {"seeks then a pause", [](size_t i, size_t n) { return i + 1 == n ? 'P' : 'S'; }},
        {"pauses and resumes", [](size_t i, size_t) { return i % 2 ? 'R' : 'P'; }},
        {"all three", [](size_t i, size_t) { return "PSRSSPRRSP"[i % 10]; }},
    };
    auto seekAt = [](size_t i) { return int64_t(1010 + 1000 * (i % 5)); };  // keyframes each second
    auto firstMedia = [&](size_t from) -> const Seen* {
        static Seen found;
        for (const Seen& p : m_stream->Packets()) {
            if (from > 0) {
                --from;
                continue;
            }
            if ((p.type == 8 || p.type == 9) && !(p.flags & (PF_AUDIO_SEQ_HEADER | PF_VIDEO_SEQ_HEADER))) {
                found = p;
                return &found;
            }
        }
        return nullptr;
    };
    auto answers = [&] {
        std::vector<std::string> out;
        for (const std::string& name : m_stream->Names())
            if (name == "seek" || name == "pause" || name == "resume" || name == "seekfailed" || name == "pausefailed")
                out.push_back(name);
        return out;
    };
    struct LookUp : IIndexReader {
    } lookUp;
    for (Phase phase : {kStarting, kReading, kIdle, kStopping}) {
        for (bool replace : {false, true}) {
            for (const Mix& mix : mixes) {
                for (size_t n : {1, 16, 17, 100}) [&] {
                    SCOPED_TRACE(std::string(mix.name) + " x" + std::to_string(n) + " " + phaseNames[phase] +
                                 (replace ? ", then a replacing play" : ""));
                    m_stream->Sync([&] { m_player->Stop(); });
                    m_stream->Clear();
                    m_stream->autoContinue = false;
                    m_stream->restartWith.clear();
                    std::string orders;
                    for (size_t i = 0; i < n; ++i)
                        orders += mix.at(i, n);
                    // What each order is answered, as the rule says: made at once on a started play; while
                    // starting, a pause or resume before any seek at once too; the rest waits for the start,
                    // or fails with the play.
                    const bool waits = phase == kStarting || phase == kStopping;
                    std::vector<std::string> expected;
                    bool queued = phase == kStopping, paused = false;
                    int64_t sought = -1;
                    for (size_t i = 0; i < n; ++i) {
                        const char o = orders[i];
                        queued = queued || (waits && o == 'S');
                        const bool fails = replace && waits && queued;
                        if (o == 'S') {
                            expected.push_back(fails ? "seekfailed" : "seek");
                            sought = seekAt(i) / 1000 * 1000;
                        } else {
                            expected.push_back(fails ? "pausefailed" : o == 'P' ? "pause" : "resume");
                            paused = o == 'P';
                        }
                    }
                    NW::NWSharedPtr<FLVIndex> index;
                    if (phase == kStarting) {
                        ASSERT_EQ(FLVIndex::AcquireNow(&index, flv.c_str(), (flv + ".idx").c_str(), &lookUp), 0u);
                        m_stream->Sync([&] { ASSERT_EQ(m_player->OpenLater(-1, -1), 0u); });
                    } else {
                        Play(flv);
                        ContinueThroughHeaders();
                        if (phase == kIdle) {
                            m_stream->Sync([&] { m_player->Continue(); });
                            ASSERT_TRUE(m_stream->WaitCount("packet", 4));
                        }
                    }
                    size_t sent = 0;
                    m_stream->Sync([&] {
                        if (phase == kReading || phase == kStopping)
                            m_player->Continue();  // the first tag's read starts
                        EXPECT_EQ(m_player->GetPendingReads(), phase == kReading || phase == kStopping ? 1u : 0u);
                        if (phase == kStopping) {
                            m_stream->restartWith = next;  // opened once the read is back
                            m_player->Stop();
                        }
                        sent = m_stream->Packets().size();
                        for (size_t i = 0; i < n; ++i) {
                            const char o = orders[i];
                            EXPECT_EQ(o == 'S' ? m_player->SeekTime(seekAt(i)) : o == 'P' ? m_player->Pause(0) : m_player->Resume(), 0u);
                        }
                        if (replace) {
                            m_stream->restartWith = next;
                            m_player->Stop();
                        }
                        m_stream->autoContinue = true;
                        if (m_player->IsAwaitingContinue())
                            Post(m_task, [this] { m_player->Continue(); });
                    });
                    if (phase == kStarting) {
                        if (replace) {
                            FLVIndex::Release(&index, &lookUp);
                        } else {
                            FLVIndex::ChangeReader(index.get(), &lookUp, m_stream);
                            m_stream->Sync([&] {
                                ASSERT_EQ(m_player->Adopt(flv.c_str(), &index), 0u);
                                EXPECT_EQ(m_player->SetRange(), 0u);
                            });
                        }
                    }
                    if (replace) {
                        sought = -1;  // the replacing play starts afresh
                        paused = false;
                    }
                    ASSERT_TRUE(qvxtest::WaitUntil([&] { return answers().size() >= expected.size(); }))
                        << ::testing::PrintToString(answers());
                    m_stream->Sync([] {});
                    EXPECT_EQ(answers(), expected);
                    if (paused) {
                        // A play opened again starts once its index is there, which may be later.
                        uint32_t state = 0;
                        ASSERT_TRUE(qvxtest::WaitUntil([&] {
                            m_stream->Sync([&] { state = m_player->GetPlayState(); });
                            return state == FLVPlayer::kPaused;
                        })) << state;
                        for (int i = 0; i < 3; ++i)
                            m_stream->Sync([] {});
                        EXPECT_EQ(firstMedia(sent), nullptr);
                        m_stream->Sync([&] { EXPECT_EQ(m_player->Resume(), 0u); });
                    }
                    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
                    m_stream->Sync([] {});
                    EXPECT_EQ(m_stream->Count("complete"), 1u);
                    m_stream->Sync([&] { EXPECT_EQ(m_player->GetFlvPath(), replace || phase == kStopping ? next : flv); });
                    const Seen* first = firstMedia(sent);
                    ASSERT_NE(first, nullptr);
                    if (sought >= 0) {
                        EXPECT_EQ(first->timestamp, uint32_t(sought));
                        EXPECT_TRUE(first->flags & PF_KEYFRAME);
                    } else {
                        EXPECT_LT(first->timestamp, 1000u);
                    }
                    // Never back in time after the first media packet of the play that ends.
                    std::vector<Seen> packets = m_stream->Packets();
                    uint32_t last = first->timestamp;
                    bool after = false;
                    for (size_t i = sent; i < packets.size(); ++i) {
                        after = after || (packets[i].timestamp == first->timestamp && packets[i].type == first->type &&
                                          packets[i].payload == first->payload);
                        if (!after || packets[i].type == 18)
                            continue;
                        ASSERT_GE(packets[i].timestamp, last) << i;
                        last = packets[i].timestamp;
                    }
                }();  // a case that fails leaves the others to run
            }
        }
    }
}

// What waits for a play to start (a seek, and whatever follows it, while the index is built) folds
// consecutive orders of a kind into one run; the runs are bounded. One more run is refused, told at once,
// while an order that folds into the last run is still taken. The start then makes them in order,
// before anything of the file is sent.
TEST_F(FLVPlayerTest, OrdersBeforeTheStartFoldAndTheirRunsAreBounded)
{
    std::string flv = Make("held.flv", qvxtest::MakeSynthFlv(4, 25, 25, true));
    qvxtest::HeldBuild held(flv);
    Play(flv);
    ASSERT_TRUE(held.WaitStarted());
    m_stream->Sync([&] {
        EXPECT_EQ(m_player->SeekTime(1010), 0u);
        EXPECT_EQ(m_player->SeekTime(3010), 0u);  // folds into the first run
        for (size_t i = 1; i < FLVPlayer::kMaxOrderRuns; ++i)
            EXPECT_EQ(i % 2 ? m_player->Pause(0) : m_player->Resume(), 0u) << i;
        EXPECT_EQ(m_player->GetWaitingRuns(), FLVPlayer::kMaxOrderRuns);
        EXPECT_EQ(m_stream->Names(), std::vector<std::string>{});
        EXPECT_EQ(m_player->Resume(), 0u);  // a new run: refused
        EXPECT_EQ(m_player->Pause(0), 0u);  // folds into the last run (a pause): taken
        EXPECT_EQ(m_player->GetWaitingRuns(), FLVPlayer::kMaxOrderRuns);
        EXPECT_EQ(m_stream->Names(), std::vector<std::string>{"pausefailed"});
    });
    EXPECT_EQ(m_stream->Events()[0].type, uint32_t(NW::NW_R_QUEUEFULL));
    m_stream->Clear();
    held.Open();
    // Start, both seeks, then pause and resume in turn; the last order, a pause, holds the file back.
    std::vector<std::string> expected{"start", "seek", "seek"};
    for (size_t i = 1; i < FLVPlayer::kMaxOrderRuns; ++i)
        expected.push_back(i % 2 ? "pause" : "resume");
    expected.push_back("pause");
    ASSERT_TRUE(m_stream->WaitCount("pause", FLVPlayer::kMaxOrderRuns / 2 + 1));
    m_stream->Sync([] {});
    EXPECT_EQ(m_stream->Names(), expected);
    // Resumed, it is sent from the keyframe of the last seek, at 3 s.
    m_stream->Sync([&] { EXPECT_EQ(m_player->Resume(), 0u); });
    ASSERT_TRUE(m_stream->WaitCount("packet", 4));
    EXPECT_EQ(m_stream->Packets()[3].timestamp, 3000u);
}

// Opened before its index is there (the stream acquires it away from its task): the player starts as
// while an index loads, so a pause is answered at once and a seek waits for the start; the index
// adopted, the play starts and makes them in order. A player that is no longer waiting refuses an index
// and leaves it to the caller; one that plays refuses to be opened that way.
TEST_F(FLVPlayerTest, AnIndexAdoptedLaterStartsThePlayWithTheOrdersAskedMeanwhile)
{
    std::string flv = Make("later.flv", qvxtest::MakeSynthFlv(4, 25, 25, true));
    // Acquired for a reader of its own, as a look-up does, and handed to the stream with the index.
    struct LookUp : IIndexReader {
    } lookUp;
    NW::NWSharedPtr<FLVIndex> index;
    ASSERT_EQ(FLVIndex::AcquireNow(&index, flv.c_str(), (flv + ".idx").c_str(), &lookUp), 0u);
    FLVIndex::ChangeReader(index.get(), &lookUp, m_stream);
    m_stream->Sync([&] {
        EXPECT_EQ(m_player->OpenLater(-1, -1), 0u);
        EXPECT_TRUE(m_player->IsAwaitingIndex());
        EXPECT_EQ(m_player->SetRange(), uint32_t(NW::NW_R_INPROGRESS));
        EXPECT_EQ(m_player->Pause(0), 0u);
        EXPECT_EQ(m_player->SeekTime(2010), 0u);
        EXPECT_EQ(m_stream->Names(), std::vector<std::string>{"pause"});
        EXPECT_EQ(m_player->Adopt(flv.c_str(), &index), 0u);
        EXPECT_FALSE(index);
        EXPECT_EQ(m_player->GetFlvPath(), flv);
        EXPECT_EQ(m_player->SetRange(), 0u);
        EXPECT_EQ(m_stream->Names(), (std::vector<std::string>{"pause", "start", "seek"}));
        EXPECT_EQ(m_player->OpenLater(-1, -1), uint32_t(NW::NW_R_FAILURE));
    });
    m_stream->Sync([&] { EXPECT_EQ(m_player->Resume(), 0u); });
    ASSERT_TRUE(m_stream->WaitCount("packet", 4));
    EXPECT_EQ(m_stream->Packets()[3].timestamp, 2000u);

    // Stopped while waiting: the index offered later stays with the caller.
    ASSERT_EQ(FLVIndex::AcquireNow(&index, flv.c_str(), (flv + ".idx").c_str(), &lookUp), 0u);
    m_stream->Sync([&] {
        m_player->Stop();
        EXPECT_EQ(m_player->OpenLater(-1, -1), 0u);
        m_player->Stop();
        EXPECT_FALSE(m_player->IsAwaitingIndex());
        EXPECT_EQ(m_player->Adopt(flv.c_str(), &index), uint32_t(NW::NW_R_FAILURE));
        EXPECT_TRUE(index);
    });
    FLVIndex::Release(&index, &lookUp);
}

TEST_F(FLVPlayerTest, StaleContinueDuringASeeksReadIsIgnored)
{
    // Tags large enough that the seek target lies outside the bytes read with the first tag.
    m_stream->autoContinue = false;
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(6, 25, 25, true, 4000));
    Play(flv);
    ContinueThroughHeaders();
    m_stream->Sync([&] { m_player->Continue(); });
    ASSERT_TRUE(m_stream->WaitCount("packet", 4));  // the first tag, still with the stream
    m_stream->Sync([&] {
        EXPECT_EQ(m_player->SeekTime(3010), 0u);
        EXPECT_EQ(m_player->GetPendingReads(), 1u);
        // The stream completes the packet sent before the seek while the seek's read is in flight.
        m_player->Continue();
    });
    ASSERT_TRUE(m_stream->WaitCount("packet", 5));
    m_stream->Sync([] {});
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[4].type, 9u);
    EXPECT_EQ(packets[4].timestamp, 3000u);
    EXPECT_TRUE(packets[4].flags & PF_KEYFRAME);

    // The play goes on from the keyframe, one tag per Continue.
    const FLVUtils::FLVTag* next = m_player->GetIndex()->GetTag(m_player->GetCurrent() + 1);
    ASSERT_NE(next, nullptr);
    m_stream->Sync([&] { m_player->Continue(); });
    ASSERT_TRUE(m_stream->WaitCount("packet", 6));
    packets = m_stream->Packets();
    EXPECT_EQ(packets[5].timestamp, next->timestamp);
    EXPECT_EQ(packets[5].type, next->type);
}

TEST_F(FLVPlayerTest, StartOrSeekInTheLastGopOfAnFfmpegFileGivesAPicture)
{
    // ffmpeg closes an H.264 FLV with a 5-byte end-of-sequence tag (frame type 1, no picture).
    std::string flv = m_dir / "h264.flv";
    if (!qvxtest::MakeFfmpegFlv(flv, 4, "-c:v libx264 -preset veryfast -g 25 -c:a aac"))
        GTEST_SKIP() << "ffmpeg could not make the fixture";
    FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (m_dir / "probe.idx").c_str(), true), 0u);
    const FLVUtils::FLVTag* end = index.GetTag(index.GetTagCount() - 1);
    const FLVUtils::FLVTag* lastKey = index.GetKeyframe(index.GetKeyframeCount() - 1);
    ASSERT_EQ(end->dataSize, 5u);
    // Past the middle of the last GOP: nearer to the end-of-sequence tag than to the last keyframe.
    const int64_t late = int64_t(end->timestamp) - (int64_t(end->timestamp) - lastKey->timestamp) / 4;

    auto firstMedia = [&](size_t from) {
        std::vector<Seen> packets = m_stream->Packets();
        for (size_t i = from; i < packets.size(); ++i)
            if ((packets[i].type == 8 || packets[i].type == 9) &&
                !(packets[i].flags & (PF_AUDIO_SEQ_HEADER | PF_VIDEO_SEQ_HEADER)))
                return i;
        return packets.size();
    };
    auto pictures = [&](size_t from) {
        size_t n = 0;
        std::vector<Seen> packets = m_stream->Packets();
        for (size_t i = from; i < packets.size(); ++i)
            n += packets[i].type == 9 && packets[i].payload.size() > 5 && packets[i].payload[1] == 1;
        return n;
    };

    Play(flv, late, -1);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    std::vector<Seen> packets = m_stream->Packets();
    size_t first = firstMedia(0);
    ASSERT_LT(first, packets.size());
    EXPECT_EQ(packets[first].timestamp, lastKey->timestamp);
    EXPECT_GT(pictures(0), 0u);

    // A seek there after the end plays the last GOP again, from its keyframe.
    size_t before = packets.size();
    m_stream->Sync([&] { EXPECT_EQ(m_player->SeekTime(late), 0u); });
    ASSERT_TRUE(m_stream->WaitCount("complete", 2));
    packets = m_stream->Packets();
    first = firstMedia(before);
    ASSERT_LT(first, packets.size());
    EXPECT_EQ(packets[first].type, 9u);
    EXPECT_TRUE(packets[first].flags & PF_KEYFRAME);
    EXPECT_EQ(packets[first].payload[1], 1);
    EXPECT_GT(pictures(before), 0u);
}

TEST_F(FLVPlayerTest, StoppedWhilePlayingOpensAgainFromOnPlayerStopped)
{
    m_stream->autoContinue = false;
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(4, 25, 25, true));
    std::string other = Make("o.flv", qvxtest::MakeSynthFlv(1, 25, 25, false));
    Play(flv);
    ContinueThroughHeaders();
    m_stream->Sync([&] { m_player->Continue(); });
    ASSERT_TRUE(m_stream->WaitCount("packet", 4));
    m_stream->Sync([&] {
        m_stream->autoContinue = true;
        m_stream->restartWith = other;
        m_player->Stop();
    });
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    EXPECT_EQ(m_stream->Count("stopped"), 1u);
    EXPECT_EQ(m_stream->Count("start"), 2u);
    EXPECT_EQ(m_player->GetIndex()->GetFlvPath(), other);
    EXPECT_EQ(FLVIndex::GetCacheSize(), m_cached + 1);
}

TEST_F(FLVPlayerTest, CloseWhileAReadIsInFlight)
{
    m_stream->autoContinue = false;
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(4, 25, 25, true, 60000));
    Play(flv);
    ContinueThroughHeaders();
    m_stream->Sync([&] {
        m_player->Continue();
        EXPECT_EQ(m_player->GetPendingReads(), 1u);
        m_player->Close();
        EXPECT_EQ(m_stream->Count("stopped"), 0u);  // waits for the read
        EXPECT_EQ(m_player->GetState(), uint32_t(FLVPlayer::kOpen));
    });
    ASSERT_TRUE(m_stream->WaitCount("closed", 1));
    std::vector<std::string> names = m_stream->Names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "stopped");
    EXPECT_EQ(names.back(), "closed");
    EXPECT_EQ(m_stream->Packets().size(), 3u);
    EXPECT_EQ(m_player->GetState(), uint32_t(FLVPlayer::kClosed));
}

TEST_F(FLVPlayerTest, PlayListAdvancesTwiceHoldingOneIndex)
{
    std::string a = Make("a.flv", qvxtest::MakeSynthFlv(2, 10, 10, true, 300, 40));
    std::string b = Make("b.flv", qvxtest::MakeSynthFlv(3, 10, 10, false, 200, 40));
    std::string c = Make("c.flv", qvxtest::MakeSynthFlv(1, 10, 10, true));
    m_stream->playlist = {b, c};
    Play(a);
    ASSERT_TRUE(m_stream->WaitCount("complete", 3));
    m_stream->Sync([] {});
    // Three metadata packets, one per item, and the last item's tags last.
    size_t metadata = 0;
    for (const Seen& p : m_stream->Packets())
        metadata += p.type == 18;
    EXPECT_EQ(metadata, 3u);
    EXPECT_EQ(m_stream->Packets().back().timestamp, 900u);
    // Every item's tags carry that item's bytes (nothing read for one file is served for the next).
    std::vector<Seen> packets = m_stream->Packets();
    size_t at = 0;
    for (const std::string& path : {a, b, c}) {
        FLVIndex index;
        ASSERT_EQ(index.Load((path + ".idx").c_str()), 0u);
        std::string file = qvxtest::ReadFile(path);
        ASSERT_EQ(packets[at].type, 18u);
        at += 3;
        for (uint32_t i = 0; i < index.GetTagCount(); ++i, ++at) {
            ASSERT_LT(at, packets.size());
            const FLVUtils::FLVTag* tag = index.GetTag(i);
            EXPECT_EQ(packets[at].payload, file.substr(tag->Offset(), tag->dataSize)) << path << " " << i;
        }
    }
    EXPECT_EQ(at, packets.size());
    // Only the last item's index is held, with this stream on its reader list once.
    EXPECT_EQ(FLVIndex::GetCacheSize(), m_cached + 1);
    ASSERT_NE(m_player->GetIndex(), nullptr);
    EXPECT_EQ(m_player->GetIndex()->GetFlvPath(), c);
    EXPECT_EQ(m_player->GetIndex()->GetReaderCount(), 1u);
}

TEST_F(FLVPlayerTest, UnwritableIndexFolderStillPlays)
{
    std::string flv = Make("m.flv", qvxtest::MakeSynthFlv(2, 25, 25, true));
    std::string idx = m_dir / "missing-folder/m.flv.idx";
    m_stream->Sync([&] { m_stream->OpenAndStart(flv, idx, -1, -1); });
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    EXPECT_EQ(m_stream->Packets().size(), 3u + 50u + 50u);
    EXPECT_FALSE(plat::PathExists(idx.c_str()));
}

TEST_F(FLVPlayerTest, AudioOnlyFileStartsWithoutKeyframes)
{
    qvxtest::FlvWriter w;
    for (uint32_t i = 0; i < 50; ++i)
        w.Media(qvxtest::SynthTag{8, i * 40, false, 30}, i);
    std::string flv = Make("a.flv", w.Bytes());
    Play(flv, 1000, -1);
    ASSERT_TRUE(m_stream->WaitCount("complete", 1));
    std::vector<Seen> packets = m_stream->Packets();
    ASSERT_EQ(packets.size(), 1u + 25u);
    EXPECT_EQ(packets[1].timestamp, 1000u);
}

TEST_F(FLVPlayerTest, MissingFileFailsAndLeavesNothingCached)
{
    m_stream->Sync([&] {
        EXPECT_EQ(m_player->Open((m_dir / "none.flv").c_str(), (m_dir / "none.flv.idx").c_str(), -1, -1),
                  FLVIndex::kNoKeyframe);
    });
    EXPECT_EQ(FLVIndex::GetCacheSize(), m_cached);
}

TEST(FLVPlayerSharedTest, ManyPlayersReadOneFileAtOnce)
{
    TempDir dir;
    std::string flv = dir / "shared.flv";
    qvxtest::WriteFile(flv, qvxtest::MakeSynthFlv(3, 25, 25, true, 3000, 200));
    size_t cached = FLVIndex::GetCacheSize();
    NW::NWTaskMgr* tasks = new NW::NWTaskMgr;
    ASSERT_EQ(tasks->Start(4, 0, 0), 0u);
    constexpr int kPlayers = 16;
    std::vector<NW::NWTask*> taskList(kPlayers);
    std::vector<std::unique_ptr<FLVPlayer>> players(kPlayers);
    std::vector<std::unique_ptr<FakeStream>> streams(kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
        taskList[i] = new NW::NWTask;
        ASSERT_EQ(taskList[i]->Create(tasks, 0), 0u);
        players[i] = std::make_unique<FLVPlayer>();
        players[i]->SetPacing(false);
        streams[i] = std::make_unique<FakeStream>(taskList[i], players[i].get());
        ASSERT_EQ(players[i]->Init(taskList[i], streams[i].get()), 0u);
    }
    // All start together: the first builds the index, the others wait on it or share it.
    for (int i = 0; i < kPlayers; ++i)
        Post(taskList[i], [&, i] { streams[i]->OpenAndStart(flv, flv + ".idx", -1, -1); });
    FLVIndex index;
    std::string file = qvxtest::ReadFile(flv);
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_TRUE(streams[i]->WaitCount("complete", 1)) << i;
        if (i == 0) {
            ASSERT_EQ(index.Load((flv + ".idx").c_str()), 0u);
        }
        std::vector<Seen> packets = streams[i]->Packets();
        ASSERT_EQ(packets.size(), 3u + index.GetTagCount()) << i;
        for (uint32_t k = 0; k < index.GetTagCount(); ++k) {
            const FLVUtils::FLVTag* tag = index.GetTag(k);
            ASSERT_EQ(packets[3 + k].payload, file.substr(tag->Offset(), tag->dataSize)) << i << " " << k;
        }
        EXPECT_EQ(streams[i]->Count("failed"), 0u);
    }
    for (int i = 0; i < kPlayers; ++i) {
        streams[i]->Sync([&, i] { players[i]->Close(); });
        ASSERT_TRUE(streams[i]->WaitCount("closed", 1));
    }
    EXPECT_EQ(FLVIndex::GetCacheSize(), cached);
    for (int i = 0; i < kPlayers; ++i)
        NW::NWTask::Detach(&taskList[i]);
    NW::NWTaskMgr::Destroy(&tasks);
}
