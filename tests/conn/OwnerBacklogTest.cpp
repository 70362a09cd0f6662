// The count of what a connection has handed to its owner's thread and the owner has not yet run: the
// command and media bounds, per connection and process-wide, and the backlog's life across the
// connection's end. Each test counts into totals of its own, with small limits.
#include "conn/OwnerBacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "NW/NWBuffer.h"
#include "rtmpmsg/Packet.h"

using RTMP::OwnerBacklog;
using RTMP::PPacket;

namespace {

OwnerBacklog::Limits SmallLimits() {
    return {.maxCommands = 4, .maxCommandBytes = 1000, .maxCommandBytesTotal = 1500, .smallCommandBytes = 100,
            .trimAfterCommandBytes = 1000, .maxMediaBytes = 100000, .maxMediaBytesTotal = 150000};
}

// The connection's reference, given back at the end of the test unless the test let it go itself.
struct Held {
    OwnerBacklog* backlog;
    explicit Held(OwnerBacklog::Totals& totals, const OwnerBacklog::Limits& limits = SmallLimits())
        : backlog(new OwnerBacklog(totals, limits)) {}
    ~Held() {
        if (backlog)
            backlog->Release();
    }
    OwnerBacklog* operator->() const { return backlog; }
};

// Two connections counting into totals of their own.
class OwnerBacklogTest : public ::testing::Test {
protected:
    OwnerBacklog::Totals totals;
    Held conn{totals};
    Held other{totals};
};

// A video packet (an H.264 keyframe or inter frame) or an audio packet of size bytes on a stream; head,
// when given, is its first byte.
PPacket Media(uint32_t type, bool keyframe, uint32_t size, uint32_t streamId = 1, int head = -1) {
    PPacket packet;
    packet.header.typeId = type;
    packet.header.streamId = streamId;
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = head >= 0 ? uint8_t(head) : type == RTMP::MSG_VIDEO ? (keyframe ? 0x17 : 0x27) : 0xAF;
    packet.payload.Write(bytes.data(), size);
    packet.header.length = size;
    return packet;
}

TEST_F(OwnerBacklogTest, CommandBoundsTellWhichOneAPassedCommandPasses) {
    using V = OwnerBacklog;
    struct Case {
        const char* what;
        std::vector<uint64_t> before;  // commands already waiting on the connection
        uint64_t otherConnection;      // bytes waiting on another connection
        uint64_t cost;
        OwnerBacklog::CommandVerdict expected;
    };
    const Case cases[] = {
        {"a lone command larger than the connection's bound", {}, 0, 1400, V::COMMAND_ADMITTED},
        {"the fifth command", {10, 10, 10, 10}, 0, 10, V::TOO_MANY_COMMANDS},
        {"bytes past the connection's bound", {600}, 0, 500, V::COMMANDS_TOO_LARGE},
        {"bytes up to the connection's bound", {600}, 0, 400, V::COMMAND_ADMITTED},
        // Past every connection's bound (1500), each of the two holding commands has a share of 750.
        {"bytes past the connection's share of every connection's bound", {400}, 1000, 400,
         V::ALL_COMMANDS_TOO_LARGE},
        {"bytes up to the connection's share of every connection's bound", {400}, 1000, 350, V::COMMAND_ADMITTED},
        {"a first command within its share of every connection's bound", {}, 1000, 600, V::COMMAND_ADMITTED},
        {"a first command past its share of every connection's bound", {}, 1000, 800, V::ALL_COMMANDS_TOO_LARGE},
        {"a small first command past every connection's bound", {}, 1000, 100, V::COMMAND_ADMITTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerBacklog::Totals sums;
        Held first(sums), second(sums);
        if (c.otherConnection) {
            ASSERT_EQ(first->AdmitCommand(c.otherConnection), V::COMMAND_ADMITTED);
        }
        for (uint64_t cost : c.before)
            ASSERT_EQ(second->AdmitCommand(cost), V::COMMAND_ADMITTED);
        const uint64_t held = second->GetCommandBytes();
        const uint64_t total = sums.commandBytes.load();
        EXPECT_EQ(second->AdmitCommand(c.cost), c.expected);
        // A refused command leaves nothing counted.
        const uint64_t added = c.expected == V::COMMAND_ADMITTED ? c.cost : 0;
        EXPECT_EQ(second->GetCommandBytes(), held + added);
        EXPECT_EQ(sums.commandBytes.load(), total + added);
        EXPECT_EQ(second->GetCommands(), c.before.size() + (added ? 1 : 0));
    }
}

// A connection the application has not accepted has nothing else that counts for it: its backlog is the
// one count, from its first command on.
TEST_F(OwnerBacklogTest, AConnectionNotYetAcceptedIsBoundFromItsFirstCommand) {
    uint32_t admitted = 0;
    while (conn->AdmitCommand(90) == OwnerBacklog::COMMAND_ADMITTED)
        ++admitted;
    EXPECT_EQ(admitted, 4u);
    EXPECT_EQ(totals.commandBytes.load(), 360u);
    // Read by the owner: room again.
    conn->ReleaseCommand(90);
    EXPECT_EQ(conn->AdmitCommand(90), OwnerBacklog::COMMAND_ADMITTED);
}

TEST_F(OwnerBacklogTest, AConnectionPastABoundIsMarkedOnceAndStaysClosing) {
    EXPECT_FALSE(conn->IsOverBound());
    EXPECT_TRUE(conn->MarkOverBound());
    EXPECT_FALSE(conn->MarkOverBound()) << "only the first passing is logged";
    EXPECT_TRUE(conn->IsOverBound());
}

// The connection goes (its reference released) while the owner still has its commands and packets
// queued: each queued record holds a reference, and their releases still count out of the totals.
TEST_F(OwnerBacklogTest, CountsReleasedAfterTheConnectionWentComeBackToZero) {
    auto* gone = new OwnerBacklog(totals, SmallLimits());
    const PPacket packet = Media(RTMP::MSG_VIDEO, true, 3000);
    const uint64_t cost = OwnerBacklog::MediaCost(packet);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(gone->AdmitCommand(100), OwnerBacklog::COMMAND_ADMITTED);
        gone->AddRef();
    }
    ASSERT_TRUE(gone->AdmitMedia(1, packet, cost).admitted);
    gone->AddRef();
    gone->MarkOverBound();
    gone->Release();  // the connection is deleted
    EXPECT_EQ(totals.commandBytes.load(), 300u);
    EXPECT_EQ(totals.mediaBytes.load(), cost);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(gone->IsOverBound());
        gone->ReleaseCommand(100);
        gone->Release();
    }
    gone->ReleaseMedia(cost);
    gone->Release();  // the last: freed here (the sanitizer build sees a leak or a second free)
    EXPECT_EQ(totals.commandBytes.load(), 0u);
    EXPECT_EQ(totals.mediaBytes.load(), 0u);
}

TEST_F(OwnerBacklogTest, ATrimIsAskedForWhenNoCommandWaitsAfterEnoughWentThrough) {
    ASSERT_EQ(conn->AdmitCommand(600), OwnerBacklog::COMMAND_ADMITTED);
    ASSERT_EQ(other->AdmitCommand(500), OwnerBacklog::COMMAND_ADMITTED);
    EXPECT_FALSE(conn->ReleaseCommand(600)) << "b still has one waiting";
    EXPECT_TRUE(other->ReleaseCommand(500));
    ASSERT_EQ(conn->AdmitCommand(50), OwnerBacklog::COMMAND_ADMITTED);
    EXPECT_FALSE(conn->ReleaseCommand(50)) << "too little went through since";
}

TEST_F(OwnerBacklogTest, MediaCostCountsTheBlocksACopyHolds) {
    const PPacket small = Media(RTMP::MSG_AUDIO, false, 10);
    const PPacket large = Media(RTMP::MSG_VIDEO, false, NW::NWBuffer::GetBlockSize() * 2 + 1);
    EXPECT_EQ(OwnerBacklog::MediaCost(small), sizeof(PPacket) + NW::NWBuffer::GetBlockSize());
    EXPECT_EQ(OwnerBacklog::MediaCost(large), sizeof(PPacket) + 3 * NW::NWBuffer::GetBlockSize());
}

// One stream's packets through a connection whose owner takes none: the bound starts a drop, and the
// stream comes back at a keyframe once half the bound is free.
TEST_F(OwnerBacklogTest, AStreamPastTheBoundDropsUpToAKeyframeThatFindsRoom) {
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 5000);
    const PPacket inter = Media(RTMP::MSG_VIDEO, false, 5000);
    const PPacket audio = Media(RTMP::MSG_AUDIO, false, 300);
    const uint64_t cost = OwnerBacklog::MediaCost(inter);
    std::vector<uint64_t> waiting;
    auto admit = [&](const PPacket& packet) {
        const OwnerBacklog::MediaVerdict verdict = conn->AdmitMedia(1, packet, OwnerBacklog::MediaCost(packet));
        if (verdict.admitted)
            waiting.push_back(OwnerBacklog::MediaCost(packet));
        return verdict;
    };
    ASSERT_TRUE(admit(key).admitted);
    while (admit(inter).admitted) {
    }
    const size_t kept = waiting.size();
    EXPECT_EQ(conn->GetMediaBytes(), kept * cost);
    EXPECT_LE(conn->GetMediaBytes(), 100000u);
    EXPECT_EQ(conn->GetDroppedPackets(), 1u);
    // Dropping: inter frames and audio go, even once the owner has taken everything.
    EXPECT_EQ(admit(audio).dropStarts, 0u);
    for (uint64_t c : waiting)
        conn->ReleaseMedia(c);
    waiting.clear();
    EXPECT_FALSE(admit(inter).admitted);
    EXPECT_FALSE(admit(audio).admitted);
    EXPECT_EQ(conn->GetDroppedPackets(), 4u);
    // The keyframe resumes, and what follows it passes.
    EXPECT_TRUE(admit(key).admitted);
    EXPECT_TRUE(admit(audio).admitted);
    EXPECT_TRUE(admit(inter).admitted);

    // Filled again, with the owner taking only part: a keyframe that finds more than half of the
    // bound still waiting does not resume the stream.
    while (admit(inter).admitted) {
    }
    while (conn->GetMediaBytes() > 60000) {
        conn->ReleaseMedia(waiting.back());
        waiting.pop_back();
    }
    EXPECT_FALSE(admit(key).admitted);
    while (conn->GetMediaBytes() + OwnerBacklog::MediaCost(key) > 50000) {
        conn->ReleaseMedia(waiting.back());
        waiting.pop_back();
    }
    EXPECT_TRUE(admit(key).admitted);
    for (uint64_t c : waiting)
        conn->ReleaseMedia(c);
    EXPECT_EQ(totals.mediaBytes.load(), 0u);
}

TEST_F(OwnerBacklogTest, EachDropOfAStreamIsToldOnceWithItsNumber) {
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 40000);
    const uint64_t cost = OwnerBacklog::MediaCost(key);
    std::vector<uint32_t> starts;
    for (int round = 0; round < 3; ++round) {
        uint64_t held = 0;
        for (;;) {
            const OwnerBacklog::MediaVerdict verdict = conn->AdmitMedia(1, key, cost);
            if (!verdict.admitted) {
                starts.push_back(verdict.dropStarts);
                starts.push_back(conn->AdmitMedia(1, key, cost).dropStarts);  // still full: no new drop
                break;
            }
            held += cost;
        }
        conn->ReleaseMedia(held);
    }
    EXPECT_EQ(starts, (std::vector<uint32_t>{1, 0, 2, 0, 3, 0}));
}

// Copies of received bytes (a tap of the wire) share the connection's media count: past the bound
// they are dropped, each drop told once, until a copy finds half of the bound free; a stream's packets
// meanwhile keep their own gate.
TEST_F(OwnerBacklogTest, ReceivedBytesShareTheMediaBoundAndResumeOnceThereIsRoom) {
    NW::NWBuffer copy;
    const std::vector<uint8_t> bytes(20000, 0x55);
    copy.Write(bytes.data(), uint32_t(bytes.size()));
    const uint64_t cost = OwnerBacklog::BytesCost(copy);
    EXPECT_GE(cost, bytes.size() + sizeof(NW::NWBuffer));
    const PPacket audio = Media(RTMP::MSG_AUDIO, false, 300);
    ASSERT_TRUE(conn->AdmitMedia(1, audio, OwnerBacklog::MediaCost(audio)).admitted);
    uint64_t held = OwnerBacklog::MediaCost(audio);
    OwnerBacklog::MediaVerdict verdict{};
    while ((verdict = conn->AdmitReceivedBytes(cost)).admitted)
        held += cost;
    EXPECT_EQ(verdict.dropStarts, 1u);
    EXPECT_EQ(conn->GetMediaBytes(), held);
    EXPECT_LE(held, 100000u);
    EXPECT_EQ(conn->AdmitReceivedBytes(cost).dropStarts, 0u) << "the same drop is told once";
    // The stream's gate is its own: a packet of it that fits in what the copies left still passes.
    ASSERT_LE(held + OwnerBacklog::MediaCost(audio), 100000u);
    EXPECT_TRUE(conn->AdmitMedia(1, audio, OwnerBacklog::MediaCost(audio)).admitted);
    held += OwnerBacklog::MediaCost(audio);
    // Taken out a copy at a time: the copies resume with the first that finds half of the bound free.
    for (;;) {
        conn->ReleaseMedia(cost);
        held -= cost;
        const bool room = held + cost <= 50000;
        ASSERT_EQ(conn->AdmitReceivedBytes(cost).admitted, room) << held << " bytes held";
        if (room)
            break;
    }
    held += cost;
    EXPECT_EQ(totals.mediaBytes.load(), held);
    conn->ReleaseMedia(held);
    EXPECT_EQ(totals.mediaBytes.load(), 0u);
}

// Video with the extended header (FourCC codecs: top bit set, the frame type in the three below it)
// resumes at its keyframe too, not never.
TEST_F(OwnerBacklogTest, AnExtendedVideoHeaderResumesAtItsKeyframe) {
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 5000, 1, 0x91);    // keyframe, coded frames
    const PPacket inter = Media(RTMP::MSG_VIDEO, false, 5000, 1, 0xA1);  // inter frame, coded frames
    std::vector<uint64_t> waiting;
    while (conn->AdmitMedia(1, inter, OwnerBacklog::MediaCost(inter)).admitted)
        waiting.push_back(OwnerBacklog::MediaCost(inter));
    for (uint64_t c : waiting)
        conn->ReleaseMedia(c);
    EXPECT_FALSE(conn->AdmitMedia(1, inter, OwnerBacklog::MediaCost(inter)).admitted);
    EXPECT_TRUE(conn->AdmitMedia(1, key, OwnerBacklog::MediaCost(key)).admitted);
    conn->ReleaseMedia(OwnerBacklog::MediaCost(key));
}

// A stream without video has no keyframe to wait for: it comes back with the first packet that finds
// room; and a drop of one stream leaves the connection's other streams to their own packets.
TEST_F(OwnerBacklogTest, StreamsOfOneConnectionDropAndResumeEachByItsOwnPackets) {
    const PPacket audio = Media(RTMP::MSG_AUDIO, false, 300, 2);
    const PPacket video = Media(RTMP::MSG_VIDEO, false, 60000, 1);
    const uint64_t audioCost = OwnerBacklog::MediaCost(audio), videoCost = OwnerBacklog::MediaCost(video);
    uint64_t held = 0;
    ASSERT_TRUE(conn->AdmitMedia(1, Media(RTMP::MSG_VIDEO, true, 60000, 1), videoCost).admitted);
    held += videoCost;
    while (conn->AdmitMedia(1, video, videoCost).admitted)
        held += videoCost;
    // The video stream drops; the audio stream's small packets still fit.
    uint32_t audioPassed = 0;
    while (conn->AdmitMedia(2, audio, audioCost).admitted) {
        held += audioCost;
        ++audioPassed;
    }
    EXPECT_GT(audioPassed, 0u);
    EXPECT_FALSE(conn->AdmitMedia(2, audio, audioCost).admitted);
    conn->ReleaseMedia(held);
    EXPECT_TRUE(conn->AdmitMedia(2, audio, audioCost).admitted) << "audio comes back at once";
    EXPECT_FALSE(conn->AdmitMedia(1, video, videoCost).admitted) << "video waits for its keyframe";
    conn->ReleaseMedia(audioCost);
}

TEST_F(OwnerBacklogTest, EveryConnectionTogetherIsBoundAndALonePacketPassesItsConnectionsBound) {
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 90000);
    const uint64_t cost = OwnerBacklog::MediaCost(key);
    const PPacket audio = Media(RTMP::MSG_AUDIO, false, 300, 2);
    const uint64_t audioCost = OwnerBacklog::MediaCost(audio);
    ASSERT_GT(cost, 90000u);
    ASSERT_LT(cost + audioCost, 100000u);
    EXPECT_TRUE(conn->AdmitMedia(1, key, cost).admitted);
    EXPECT_FALSE(conn->AdmitMedia(1, key, cost).admitted) << "a's own bound";
    ASSERT_TRUE(other->AdmitMedia(2, audio, audioCost).admitted);
    EXPECT_FALSE(other->AdmitMedia(1, key, cost).admitted) << "the bound of both together, past b's share";
    other->ReleaseMedia(audioCost);
    conn->ReleaseMedia(cost);
    // Larger than a connection's bound, alone: it passes.
    const PPacket huge = Media(RTMP::MSG_VIDEO, true, 120000);
    EXPECT_TRUE(other->AdmitMedia(2, huge, OwnerBacklog::MediaCost(huge)).admitted);
    other->ReleaseMedia(OwnerBacklog::MediaCost(huge));
    EXPECT_EQ(totals.mediaBytes.load(), 0u);
}

// The connection's task counts in while the owner's thread counts out: nothing is lost either way.
TEST_F(OwnerBacklogTest, CountsInAndOutOnTwoThreadsComeBackToZero) {
    const PPacket audio = Media(RTMP::MSG_AUDIO, false, 200);
    const uint64_t cost = OwnerBacklog::MediaCost(audio);
    std::atomic<int64_t> commands{0}, packets{0};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        while (!done.load() || commands.load() > 0 || packets.load() > 0) {
            if (commands.load() > 0) {
                --commands;
                conn->ReleaseCommand(10);
            }
            if (packets.load() > 0) {
                --packets;
                conn->ReleaseMedia(cost);
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        if (conn->AdmitCommand(10) == OwnerBacklog::COMMAND_ADMITTED)
            ++commands;
        if (conn->AdmitMedia(1, audio, cost).admitted)
            ++packets;
    }
    done = true;
    owner.join();
    EXPECT_EQ(conn->GetCommands(), 0u);
    EXPECT_EQ(totals.commandBytes.load(), 0u);
    EXPECT_EQ(totals.mediaBytes.load(), 0u);
}

}  // namespace

namespace {

// Connections whose owner takes nothing, each filled with packets until the bounds refuse them.
struct BusyConnections {
    std::vector<std::unique_ptr<Held>> conns;
    std::vector<uint64_t> held;
    BusyConnections(OwnerBacklog::Totals& totals, uint32_t count, const PPacket& packet) : held(count, 0) {
        const uint64_t cost = OwnerBacklog::MediaCost(packet);
        for (uint32_t i = 0; i < count; ++i)
            conns.push_back(std::make_unique<Held>(totals));
        for (bool more = true; more;) {
            more = false;
            for (uint32_t i = 0; i < count; ++i)
                if ((*conns[i])->AdmitMedia(1, packet, cost).admitted) {
                    held[i] += cost;
                    more = true;
                }
        }
    }
    // The owner takes some, until the total is at most limit.
    void TakeDownTo(OwnerBacklog::Totals& totals, uint64_t limit, uint64_t cost) {
        for (size_t i = 0; i < conns.size(); ++i)
            while (totals.mediaBytes.load() > limit && held[i] >= cost) {
                (*conns[i])->ReleaseMedia(cost);
                held[i] -= cost;
            }
    }
    ~BusyConnections() {
        for (size_t i = 0; i < conns.size(); ++i)
            (*conns[i])->ReleaseMedia(held[i]);
    }
};

}  // namespace

// Four connections hold most of what all may hold, their owner slow. A fifth, whose stream was dropped
// while they held more, has nothing waiting once its own owner took what it had: it resumes at its next
// keyframe and, its owner taking each packet at once, is never cut off, whatever the others hold.
TEST_F(OwnerBacklogTest, AConnectionWithNothingWaitingIsNeverCutOffByOthers) {
    const PPacket busyPacket = Media(RTMP::MSG_VIDEO, false, 5000);
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 2000);
    const PPacket inter = Media(RTMP::MSG_VIDEO, false, 2000);
    const uint64_t cost = OwnerBacklog::MediaCost(inter);
    BusyConnections busy(totals, 4, busyPacket);
    uint64_t held = 0;
    while (conn->AdmitMedia(1, held ? inter : key, cost).admitted)
        held += cost;
    conn->ReleaseMedia(held);
    busy.TakeDownTo(totals, 120000, OwnerBacklog::MediaCost(busyPacket));
    ASSERT_GT(totals.mediaBytes.load(), 75000u) << "more than half of the bound of all is held";
    uint32_t admitted = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        if (conn->AdmitMedia(1, i % 10 == 0 ? key : inter, cost).admitted) {
            ++admitted;
            conn->ReleaseMedia(cost);
        }
    }
    EXPECT_EQ(admitted, 1000u);
}

// Past the bound of all, a connection still has its share of it (the bound over the connections that
// hold something): admitted up to its share, dropped past it, and resumed once half its share is free,
// while the others hold on to more than half of the bound of all.
TEST_F(OwnerBacklogTest, AConnectionWithinItsShareIsAdmittedWhileOthersHoldTheBoundOfAll) {
    const PPacket busyPacket = Media(RTMP::MSG_VIDEO, false, 5000);
    const PPacket key = Media(RTMP::MSG_VIDEO, true, 2000);
    const PPacket inter = Media(RTMP::MSG_VIDEO, false, 2000);
    const uint64_t cost = OwnerBacklog::MediaCost(inter);
    BusyConnections busy(totals, 4, busyPacket);
    const uint64_t share = 150000 / 5;
    uint64_t held = 0;
    ASSERT_TRUE(conn->AdmitMedia(1, key, cost).admitted);
    held += cost;
    while (conn->AdmitMedia(1, inter, cost).admitted)
        held += cost;
    EXPECT_LE(held, share);
    EXPECT_GT(held + cost, share);
    EXPECT_GT(totals.mediaBytes.load(), 150000u) << "the others hold more than the bound of all";
    // Dropping: a keyframe that finds more than half the share waiting goes too.
    EXPECT_FALSE(conn->AdmitMedia(1, key, cost).admitted);
    while (held + cost > share / 2) {
        conn->ReleaseMedia(cost);
        held -= cost;
    }
    EXPECT_FALSE(conn->AdmitMedia(1, inter, cost).admitted) << "an inter frame does not resume";
    EXPECT_TRUE(conn->AdmitMedia(1, key, cost).admitted);
    held += cost;
    conn->ReleaseMedia(held);
}

// Each owner's thread has totals of its own: connections that fill one thread's bound of all leave
// another thread's connections their whole bound. A backlog takes its owner's totals before it counts
// anything, keeps them once it has, and the totals go with the last backlog that counts into them.
TEST(OwnerBacklogTotals, EachOwnersThreadHasABoundOfAllOfItsOwn) {
    const PPacket packet = Media(RTMP::MSG_VIDEO, false, 5000);
    const uint64_t cost = OwnerBacklog::MediaCost(packet);
    OwnerBacklog::Totals* slowThread = OwnerBacklog::Totals::Create();
    OwnerBacklog::Totals* mainThread = OwnerBacklog::Totals::Create();
    ASSERT_TRUE(slowThread && mainThread);
    OwnerBacklog* busy[4];
    for (OwnerBacklog*& b : busy) {
        b = new OwnerBacklog;
        ASSERT_TRUE(b->CountInto(slowThread));
        while (b->AdmitMedia(1, packet, cost).admitted) {
        }
    }
    EXPECT_GE(slowThread->mediaBytes.load() + 4 * cost, uint64_t(32) << 20) << "the slow thread's bound is full";
    OwnerBacklog* mine = new OwnerBacklog;
    ASSERT_TRUE(mine->CountInto(mainThread));
    uint64_t held = 0;
    while (mine->AdmitMedia(1, packet, cost).admitted)
        held += cost;
    EXPECT_GT(held + cost, uint64_t(8) << 20) << "the connection's own bound, not a share, stopped it";
    EXPECT_EQ(mainThread->mediaBytes.load(), held);
    EXPECT_FALSE(mine->CountInto(slowThread)) << "what was counted stays where it was counted";
    mine->ReleaseMedia(held);
    EXPECT_EQ(mainThread->mediaBytes.load(), 0u);
    for (OwnerBacklog* b : busy) {
        b->ReleaseMedia(b->GetMediaBytes());
        b->Release();
    }
    EXPECT_EQ(slowThread->mediaBytes.load(), 0u);
    // The threads let go first; the last backlog frees the totals (a leak or a second free shows under
    // the sanitizers).
    slowThread->Release();
    mainThread->Release();
    mine->Release();
}
