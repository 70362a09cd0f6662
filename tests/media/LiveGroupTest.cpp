#include "media/LiveGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::Audio;
using qvxtest::MetaData;
using qvxtest::RecordingStream;
using qvxtest::Seen;
using qvxtest::Source;
using qvxtest::Video;

namespace {

// Groups run when the test says so: packets handed to a group wait in its queue until RunPosted. The
// group of the slot atOnce (if any) is walked as soon as it is handed a packet.
class ManualExecutor : public LiveExecutor {
public:
    ~ManualExecutor() override { RunPosted(); }
    uint32_t GetSlotCount() override { return slots; }
    void Post(uint32_t slot, LiveGroup* group) override {
        if (int32_t(slot) == atOnce) {
            group->Run();
            group->Release();
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_posted.push_back(group);
        postedSlots.insert(slot);
    }
    void AddTicked(uint32_t, LiveGroup* group) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ticked.push_back(group);
    }
    void RemoveTicked(uint32_t, LiveGroup* group) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ticked.erase(std::remove(m_ticked.begin(), m_ticked.end(), group), m_ticked.end());
    }
    void RunPosted() {
        for (;;) {
            std::vector<LiveGroup*> posted;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                posted.swap(m_posted);
            }
            if (posted.empty())
                return;
            for (LiveGroup* group : posted) {
                group->Run();
                group->Release();
            }
        }
    }
    void Sweep() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (LiveGroup* group : m_ticked)
            group->Sweep();
    }
    size_t TickedCount() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ticked.size();
    }
    uint32_t slots = 2;
    int32_t atOnce = -1;
    std::set<uint32_t> postedSlots;  // under m_lock while groups may be posted

private:
    std::mutex m_lock;
    std::vector<LiveGroup*> m_posted;
    std::vector<LiveGroup*> m_ticked;
};

struct Player {
    explicit Player(int32_t pool, int32_t slot = -1) {
        subscriber = new Subscriber;
        subscriber->Init(pool, &stream);
        subscriber->SetSlot(slot);
        stream.Bind(subscriber);
    }
    ~Player() { Subscriber::Release(&subscriber); }
    RecordingStream stream;
    Subscriber* subscriber;
};

std::vector<Seen> MediaSends(const std::vector<Seen>& seen) {
    std::vector<Seen> out;
    for (const Seen& s : seen)
        if (s.what == Seen::SEND && (s.type == MSG_AUDIO || s.type == MSG_VIDEO) &&
            !(s.flags & (PF_VIDEO_SEQ_HEADER | PF_AUDIO_SEQ_HEADER)))
            out.push_back(s);
    return out;
}

class LiveGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = CreatePublisherMgr();
        ASSERT_NE(pool, 0);
        FindPublisherMgr(pool)->SetLiveExecutor(&executor);
    }
    void TearDown() override { RemovePublisherMgr(pool); }

    ManualExecutor executor;  // outlives the pool's pipes and their groups
    int32_t pool = 0;
};

// What a player whose group is walked late sees is what one whose group is walked as soon as it is
// handed a packet (as if the pipe delivered it itself) sees, event for event, through joins, later
// metadata, commands, a publisher switch and the last publisher's leaving, with packets left waiting in
// the late group while those happen.
TEST_F(LiveGroupTest, PlayersWhoseGroupIsWalkedLateSeeExactlyWhatOthersSee) {
    struct Case {
        const char* name;
        std::function<void(int32_t pool, std::function<void()> join, std::function<void()> step)> script;
    };
    const Case cases[] = {
        {"late join mid-GOP, later metadata and a command",
         [](int32_t pool, auto join, auto step) {
             Source source(pool, "s");
             ASSERT_TRUE(source.publisher->Start());
             source.Feed(MetaData(0));
             source.Feed(Video(0, false, true));
             source.Feed(Audio(0, true));
             for (uint32_t ms = 0; ms < 2000; ms += 20) {
                 source.Feed(ms % 40 == 0 ? Video(ms, ms % 400 == 0) : Audio(ms));
                 if (ms == 260 || ms == 900)
                     join();
                 if (ms == 1000)
                     source.Feed(MetaData(ms));
                 if (ms == 1100)
                     source.Feed(qvxtest::NewPacket(MSG_COMMAND, ms, {2, 0, 1, 'x'}));
                 if (ms % 60 == 0)
                     step();
             }
         }},
        {"audio first, then video that starts at a keyframe",
         [](int32_t pool, auto join, auto step) {
             Source source(pool, "s");
             ASSERT_TRUE(source.publisher->Start());
             source.Feed(MetaData(0, false));
             source.Feed(Audio(0, true));
             for (uint32_t ms = 0; ms < 1000; ms += 20) {
                 if (ms >= 500 && ms % 40 == 0)
                     source.Feed(Video(ms, ms == 600 || ms == 800));
                 source.Feed(Audio(ms + 1));
                 if (ms == 100 || ms == 520)
                     join();
                 if (ms % 100 == 0)
                     step();
             }
         }},
        {"the current publisher leaves and the next takes over, then the last leaves",
         [](int32_t pool, auto join, auto step) {
             auto first = std::make_unique<Source>(pool, "s");
             Source second(pool, "s");
             ASSERT_TRUE(first->publisher->Start());
             ASSERT_TRUE(second.publisher->Start());
             for (Source* source : {first.get(), &second}) {
                 source->Feed(MetaData(0));
                 source->Feed(Video(0, false, true));
                 source->Feed(Audio(0, true));
             }
             for (uint32_t ms = 0; ms < 800; ms += 40) {
                 first->Feed(Video(ms + 5000, ms % 400 == 0));
                 second.Feed(Video(ms, ms % 400 == 0));
                 second.Feed(Audio(ms + 3));
                 if (ms == 120)
                     join();
                 if (ms % 120 == 0)
                     step();
             }
             join();
             first.reset();  // with packets still in the groups
             for (uint32_t ms = 800; ms < 1600; ms += 40) {
                 second.Feed(Video(ms, ms % 400 == 0));
                 second.Feed(Audio(ms + 3));
                 if (ms % 200 == 0)
                     step();
             }
             second.Feed(Video(1600, false));
             second.publisher->Stop();  // with packets still in the groups
         }},
    };
    executor.atOnce = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Player>> plain, grouped;
        auto join = [&] {
            plain.push_back(std::make_unique<Player>(pool, 0));
            grouped.push_back(std::make_unique<Player>(pool, 1));
            ASSERT_EQ(plain.back()->subscriber->Subscribe("s", false), 0u);
            ASSERT_EQ(grouped.back()->subscriber->Subscribe("s", false), 0u);
        };
        auto step = [&] {
            executor.RunPosted();
            for (auto* players : {&plain, &grouped})
                for (auto& player : *players)
                    player->subscriber->DeliverInbox();
        };
        c.script(pool, join, step);
        step();
        ASSERT_FALSE(plain.empty());
        for (size_t i = 0; i < plain.size(); ++i) {
            std::vector<Seen> want = plain[i]->stream.Take();
            std::vector<Seen> got = grouped[i]->stream.Take();
            ASSERT_FALSE(MediaSends(want).empty()) << i;
            EXPECT_EQ(qvxtest::Describe(got), qvxtest::Describe(want)) << "player " << i;
        }
    }
}

// Packets already handed to a group but not yet walked when a subscriber joins it are in the GOP it
// starts on: it gets each of them once, from its start, in order.
TEST_F(LiveGroupTest, JoinerGetsThePacketsInFlightToItsGroupOnce) {
    executor.slots = 1;
    Source source(pool, "race");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0));
    source.Feed(Video(0, false, true));
    source.Feed(Audio(0, true));
    Player first(pool);
    ASSERT_EQ(first.subscriber->Subscribe("race", false), 0u);
    source.Feed(Video(0, true));  // the first player starts and joins the group
    executor.RunPosted();
    for (uint32_t ms = 20; ms <= 200; ms += 20)
        source.Feed(ms % 40 == 0 ? Video(ms, ms == 120) : Audio(ms));
    // The group holds 20..200 unwalked; the second player starts on the GOP from 120 with the next packet.
    Player second(pool);
    ASSERT_EQ(second.subscriber->Subscribe("race", false), 0u);
    source.Feed(Audio(220));
    source.Feed(Video(240, false));
    executor.RunPosted();
    first.subscriber->DeliverInbox();
    second.subscriber->DeliverInbox();

    std::vector<Seen> seen = second.stream.Take();
    SCOPED_TRACE(qvxtest::Describe(seen));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_EQ(seen[0].time, 120u);
    EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
    EXPECT_EQ(seen[2].flags & PF_VIDEO_SEQ_HEADER, uint32_t(PF_VIDEO_SEQ_HEADER));
    EXPECT_EQ(seen[3].flags & PF_AUDIO_SEQ_HEADER, uint32_t(PF_AUDIO_SEQ_HEADER));
    std::vector<uint64_t> times;
    for (const Seen& s : MediaSends(seen))
        times.push_back(s.time);
    EXPECT_EQ(times, (std::vector<uint64_t>{120, 140, 160, 180, 200, 220, 240}));

    std::vector<uint64_t> firstTimes;
    for (const Seen& s : MediaSends(first.stream.Take()))
        firstTimes.push_back(s.time);
    std::vector<uint64_t> all;
    for (uint64_t ms = 0; ms <= 240; ms += 20)
        all.push_back(ms);
    EXPECT_EQ(firstTimes, all);
}

// A player whose stream ends is told so only after every packet handed out before: the stream takes
// its inbox when it hears, without waiting for the group's task.
TEST_F(LiveGroupTest, PublisherGoneComesAfterThePacketsStillInTheGroup) {
    auto source = std::make_unique<Source>(pool, "end");
    ASSERT_TRUE(source->publisher->Start());
    Player player(pool);
    ASSERT_EQ(player.subscriber->Subscribe("end", false), 0u);
    for (uint32_t ms = 0; ms <= 400; ms += 40)
        source->Feed(Video(ms, ms == 0));
    executor.RunPosted();
    for (uint32_t ms = 440; ms <= 600; ms += 40)
        source->Feed(Video(ms, false));
    source.reset();
    std::vector<Seen> seen = player.stream.Take();
    ASSERT_EQ(seen.size(), 2u) << qvxtest::Describe(seen);
    EXPECT_EQ(seen[1].what, Seen::GONE);
    player.subscriber->DeliverInbox();  // what the stream does on hearing it; the group has not run
    std::vector<Seen> sends = MediaSends(player.stream.Take());
    ASSERT_EQ(sends.size(), 16u);
    EXPECT_EQ(sends.back().time, 600u);
}

// The group's sweep ends the gathering of its players: one pass over the group, no clock per player.
TEST_F(LiveGroupTest, SweepWakesGatheredPlayersOfTheGroup) {
    executor.slots = 1;
    Source source(pool, "sweep");
    ASSERT_TRUE(source.publisher->Start());
    Player a(pool), b(pool), idle(pool);
    for (Player* player : {&a, &b, &idle}) {
        player->subscriber->SetGather(true);
        ASSERT_EQ(player->subscriber->Subscribe("sweep", false), 0u);
    }
    source.Feed(Video(0, true));
    executor.RunPosted();
    // Whatever the start brought is taken.
    for (Player* player : {&a, &b, &idle})
        player->subscriber->DeliverInbox();
    const uint32_t wakes[] = {a.stream.Wakes(), b.stream.Wakes(), idle.stream.Wakes()};
    for (uint32_t ms = 40; ms <= 200; ms += 40)
        source.Feed(Video(ms, false));
    executor.RunPosted();
    EXPECT_EQ(a.stream.Wakes(), wakes[0]) << "small media waits for the sweep";
    idle.subscriber->DeliverInbox();  // took its media itself: nothing for the sweep
    EXPECT_EQ(executor.TickedCount(), 1u);
    executor.Sweep();
    EXPECT_EQ(a.stream.Wakes(), wakes[0] + 1);
    EXPECT_EQ(b.stream.Wakes(), wakes[1] + 1);
    EXPECT_EQ(idle.stream.Wakes(), wakes[2]);
    a.subscriber->DeliverInbox();
    EXPECT_EQ(MediaSends(a.stream.Take()).size(), 6u);
}

// A subscriber given a slot is walked on that slot's task (next to a sink that runs there); one given
// none, or a slot the executor does not have, goes to the least loaded slot.
TEST_F(LiveGroupTest, SubscribersGivenASlotAreWalkedOnIt) {
    executor.slots = 4;
    Source source(pool, "slots");
    ASSERT_TRUE(source.publisher->Start());
    Player a(pool), b(pool), c(pool);
    for (Player* player : {&a, &b, &c}) {
        player->subscriber->SetSlot(2);
        ASSERT_EQ(player->subscriber->Subscribe("slots", false), 0u);
    }
    source.Feed(Video(0, true));
    executor.RunPosted();
    EXPECT_EQ(executor.postedSlots, (std::set<uint32_t>{2}));

    Player free1(pool), outside(pool);
    outside.subscriber->SetSlot(7);
    ASSERT_EQ(free1.subscriber->Subscribe("slots", false), 0u);
    ASSERT_EQ(outside.subscriber->Subscribe("slots", false), 0u);
    executor.RunPosted();  // their start, on the cached GOP
    executor.postedSlots.clear();
    source.Feed(Video(40, true));
    executor.RunPosted();
    EXPECT_EQ(executor.postedSlots, (std::set<uint32_t>{0, 1, 2}));
    for (Player* player : {&a, &b, &c, &free1, &outside}) {
        player->subscriber->DeliverInbox();
        EXPECT_FALSE(MediaSends(player->stream.Take()).empty());
    }
}

// A sink woken by the hub's tasks: the test's own drainer takes its inbox.
class WokenStream : public RecordingStream {
public:
    void PostLiveReady(Subscriber* subscriber) override {
        RecordingStream::PostLiveReady(subscriber);
        std::lock_guard<std::mutex> lock(*mutex);
        ready = true;
        cv->notify_all();
    }
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
    bool ready = false;  // under *mutex
};

// The hub's own executor, with real threads: players join while packets are in flight to their groups
// and others leave; each that stays gets every packet from its start once, in order. The gather sweep's
// ticker wakes a gathered player without anything else happening.
TEST_F(LiveGroupTest, PlayersJoiningWhilePacketsAreInFlightGetEachOnceInOrder) {
    TaskLiveExecutor hub;
    ASSERT_EQ(hub.Start(4), 0u);
    FindPublisherMgr(pool)->SetLiveExecutor(&hub);
    std::mutex mutex;
    std::condition_variable cv;
    struct Live {
        WokenStream stream;
        Subscriber* subscriber = nullptr;
    };
    constexpr int kPlayers = 24;
    std::vector<std::unique_ptr<Live>> players(kPlayers);
    for (auto& player : players) {
        player = std::make_unique<Live>();
        player->stream.mutex = &mutex;
        player->stream.cv = &cv;
        player->subscriber = new Subscriber;
        player->subscriber->Init(pool, &player->stream);
        player->stream.Bind(player->subscriber);
    }
    std::atomic<int> joined{0};
    std::atomic<bool> done{false};
    // The players' task: takes the inboxes of the woken ones.
    std::thread drainer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done.load()) {
            cv.wait(lock, [&] {
                if (done.load())
                    return true;
                for (auto& player : players)
                    if (player->stream.ready)
                        return true;
                return false;
            });
            for (int i = 0; i < kPlayers; ++i) {
                if (!players[i]->stream.ready)
                    continue;
                players[i]->stream.ready = false;
                lock.unlock();
                players[i]->subscriber->DeliverInbox();
                lock.lock();
            }
        }
    });

    Source source(pool, "race");
    ASSERT_TRUE(source.publisher->Start());
    source.Feed(MetaData(0));
    source.Feed(Video(0, false, true));
    source.Feed(Audio(0, true));
    std::vector<std::pair<uint32_t, uint64_t>> fed;  // type, time
    std::thread joiner([&] {
        for (int i = 0; i < kPlayers; ++i) {
            EXPECT_EQ(players[i]->subscriber->Subscribe("race", false), 0u);
            joined.store(i + 1);
            // Spread the joins over the stream: wait for some packets to go by.
            while (source.publisher->GetRunningTime() < uint64_t(i + 1) * 100 && !done.load())
                std::this_thread::yield();
        }
    });
    // Others come and go meanwhile, some leaving with packets still in flight to them.
    std::thread leaver([&] {
        for (int round = 0; !done.load() && joined.load() < kPlayers; ++round) {
            RecordingStream stream;
            Subscriber* subscriber = new Subscriber;
            subscriber->Init(pool, &stream);
            stream.Bind(subscriber);
            subscriber->Subscribe("race", false);
            for (int k = 0; k < round % 5; ++k) {
                std::this_thread::yield();
                subscriber->DeliverInbox();
            }
            Subscriber::Release(&subscriber);
        }
    });
    // Media goes on for a while after the last join, so that every player has started.
    uint64_t ms = 0;
    uint64_t until = 4000;
    for (; ms < until; ms += 20) {
        if (joined.load() < kPlayers)
            until = std::max<uint64_t>(until, ms + 200);
        bool video = ms % 40 == 0;
        source.Feed(video ? Video(ms, ms % 400 == 0) : Audio(ms));
        fed.push_back({video ? uint32_t(MSG_VIDEO) : uint32_t(MSG_AUDIO), ms});
    }
    joiner.join();
    leaver.join();
    // The last packet, then a command that ends each player's recording.
    source.Feed(qvxtest::NewPacket(MSG_COMMAND, uint32_t(ms), {2, 0, 3, 'e', 'n', 'd'}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::vector<Seen>> seen(kPlayers);
    int late = -1;  // a player that never got the end
    for (int i = 0; i < kPlayers && late < 0; ++i) {
        for (;;) {
            for (const Seen& s : players[i]->stream.Take())
                seen[i].push_back(s);
            if (!seen[i].empty() && seen[i].back().what == Seen::SEND && seen[i].back().type == MSG_COMMAND)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                late = i;
                break;
            }
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    done.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
    drainer.join();
    ASSERT_EQ(late, -1) << "a player never got the end";
    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        std::vector<Seen> media = MediaSends(seen[i]);
        ASSERT_FALSE(media.empty());
        auto at = std::find(fed.begin(), fed.end(), std::make_pair(media[0].type, media[0].time));
        ASSERT_NE(at, fed.end());
        EXPECT_EQ(media[0].flags & PF_KEYFRAME, uint32_t(PF_KEYFRAME));
        ASSERT_EQ(media.size(), size_t(fed.end() - at)) << "from " << media[0].time;
        for (size_t k = 0; k < media.size(); ++k, ++at)
            ASSERT_TRUE(media[k].type == at->first && media[k].time == at->second)
                << k << ": " << media[k].type << "@" << media[k].time;
    }

    // A gathered player's small packet is woken by the group's sweep: nothing else wakes it.
    Live& last = *players[kPlayers - 1];
    last.subscriber->SetGather(true);
    const uint32_t wakes = last.stream.Wakes();
    source.Feed(Video(uint32_t(ms + 20), false));
    while (last.stream.Wakes() == wakes) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no sweep";
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    for (auto& player : players)
        Subscriber::Release(&player->subscriber);
}

}  // namespace

// A player that starts on the cached GOP while nothing is queued for its group is started by the thread
// that subscribes it, with no hand-off to the executor; with packets in flight to the group, or a GOP
// too large to copy there, the executor walks the start as before. Either way it sees the same start.
TEST_F(LiveGroupTest, AStartWithNothingInFlightIsWalkedByTheSubscribingThread) {
    struct Case {
        const char* name;
        bool inFlight;          // a packet waits in the group when the player subscribes
        uint32_t keyframeSize;  // bytes of the cached keyframe
        bool walkedHere;
    };
    const Case cases[] = {
        {"idle group, small GOP", false, 2000, true},
        {"a packet in flight", true, 2000, false},
        {"GOP over the bound", false, 600u << 10, false},
    };
    executor.slots = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source source(pool, c.name);
        ASSERT_TRUE(source.publisher->Start());
        source.Feed(MetaData(0));
        source.Feed(Video(0, false, true));
        source.Feed(Audio(0, true));
        source.Feed(Video(0, true, false, c.keyframeSize));
        source.Feed(Audio(10));
        Player first(pool);
        ASSERT_EQ(first.subscriber->Subscribe(c.name, false), 0u);  // makes the group
        executor.RunPosted();
        executor.postedSlots.clear();
        if (c.inFlight)
            source.Feed(Audio(20));

        Player player(pool);
        ASSERT_EQ(player.subscriber->Subscribe(c.name, false), 0u);
        EXPECT_EQ(executor.postedSlots.empty(), c.walkedHere);
        player.subscriber->DeliverInbox();
        std::vector<Seen> before = player.stream.Take();
        executor.RunPosted();
        player.subscriber->DeliverInbox();
        std::vector<Seen> seen = before;
        for (const Seen& s : player.stream.Take())
            seen.push_back(s);
        SCOPED_TRACE(qvxtest::Describe(seen));
        // Walked here, the start is in the player's inbox when Subscribe returns.
        EXPECT_EQ(MediaSends(before).size(), c.walkedHere ? 2u : 0u);
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen[0].what, Seen::LIVE_START);
        EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
        EXPECT_EQ(seen[2].flags & PF_VIDEO_SEQ_HEADER, uint32_t(PF_VIDEO_SEQ_HEADER));
        EXPECT_EQ(seen[3].flags & PF_AUDIO_SEQ_HEADER, uint32_t(PF_AUDIO_SEQ_HEADER));
        std::vector<uint64_t> times;
        for (const Seen& s : MediaSends(seen))
            times.push_back(s.time);
        EXPECT_EQ(times, (c.inFlight ? std::vector<uint64_t>{0, 10, 20} : std::vector<uint64_t>{0, 10}));
        executor.RunPosted();
    }
}
