// The hub fed with a real encoder's stream: ffmpeg writes a short H.264 + AAC FLV file, a small reader
// here turns its tags into messages as a publishing connection would receive them, and the players'
// deliveries are checked against the file and against ffprobe's packet list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/PublishPipe.h"
#include "media/PublisherMgr.h"
#include "support/FakeStream.h"

using namespace RTMP;
using qvxtest::RecordingStream;
using qvxtest::Seen;

namespace {

bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// FLV tags as messages: type, 24-bit size, 24+8-bit time, stream id, data, previous tag size.
std::vector<std::unique_ptr<PPacket>> ReadFlv(const std::string& path) {
    std::vector<std::unique_ptr<PPacket>> packets;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return packets;
    std::vector<uint8_t> flv;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        flv.insert(flv.end(), buffer, buffer + n);
    std::fclose(file);
    size_t at = 13;
    while (at + 11 <= flv.size()) {
        uint32_t type = flv[at] & 0x1F;
        uint32_t size = uint32_t(flv[at + 1]) << 16 | uint32_t(flv[at + 2]) << 8 | flv[at + 3];
        uint32_t time = uint32_t(flv[at + 7]) << 24 | uint32_t(flv[at + 4]) << 16 | uint32_t(flv[at + 5]) << 8 | flv[at + 6];
        if (at + 11 + size > flv.size())
            break;
        auto packet = std::make_unique<PPacket>();
        packet->header.typeId = type;
        packet->header.timestamp = time;
        packet->header.streamId = 1;
        packet->payload.Write(flv.data() + at + 11, size);
        packet->header.length = size;
        packets.push_back(std::move(packet));
        at += 11 + size + 4;
    }
    return packets;
}

struct Player {
    explicit Player(int32_t pool) {
        subscriber = new Subscriber;
        subscriber->Init(pool, &stream);
        stream.Bind(subscriber);
    }
    ~Player() { Subscriber::Release(&subscriber); }
    RecordingStream stream;
    Subscriber* subscriber;
};

TEST(HubPeerTest, FfmpegStreamReachesEarlyAndLatePlayers) {
    if (!Have("ffmpeg") || !Have("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::string path = testing::TempDir() + "hub_peer_" + std::to_string(::getpid()) + ".flv";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=128x96:rate=25 "
                          "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -preset ultrafast "
                          "-g 25 -c:a aac -b:a 64k -f flv '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::unique_ptr<PPacket>> tags = ReadFlv(path);
    std::string probe = Capture("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + path + "'");
    std::remove(path.c_str());
    ASSERT_GT(tags.size(), 100u);
    size_t probedVideo = 0, probedKeys = 0;
    for (size_t i = 0; i < probe.size(); ++i) {
        if (probe[i] == '\n')
            ++probedVideo;
        if (probe[i] == 'K')
            ++probedKeys;
    }
    ASSERT_GT(probedVideo, 50u);

    int32_t pool = CreatePublisherMgr();
    qvxtest::InlineExecutor executor;  // each packet fed is with the players when the feed returns
    FindPublisherMgr(pool)->SetLiveExecutor(&executor);
    Player early(pool);
    EXPECT_EQ(early.subscriber->Subscribe("peer", true), 23u);
    RecordingStream publisherStream;
    Publisher* publisher = new Publisher;
    ASSERT_EQ(publisher->Init(pool, "peer", &publisherStream), 0u);
    ASSERT_TRUE(publisher->Start());

    // The file's own count: ffprobe lists the coded pictures (AVC packet type 1); the end-of-sequence tag
    // ffmpeg writes last (type 2, marked as a keyframe) is a message the players get too.
    size_t fileVideo = 0, fileKeys = 0, filePictures = 0, filePictureKeys = 0;
    for (auto& tag : tags) {
        uint8_t head[2] = {0, 0};
        if (tag->header.typeId != MSG_VIDEO || tag->payload.Peek(head, 2) != 2 || head[1] == 0)
            continue;
        ++fileVideo;
        fileKeys += (head[0] >> 4) == 1;
        filePictures += head[1] == 1;
        filePictureKeys += head[1] == 1 && (head[0] >> 4) == 1;
    }
    EXPECT_EQ(filePictures, probedVideo);
    EXPECT_EQ(filePictureKeys, probedKeys);

    std::unique_ptr<Player> late;
    uint64_t lastKeyTime = 0;
    size_t half = tags.size() / 2;
    for (size_t i = 0; i < tags.size(); ++i) {
        const PPacket& tag = *tags[i];
        uint8_t first = 0;
        tag.payload.Peek(&first, 1);
        if (tag.header.typeId == MSG_VIDEO && (first >> 4) == 1)
            lastKeyTime = tag.header.timestamp;
        if (i == half) {
            late = std::make_unique<Player>(pool);
            ASSERT_EQ(late->subscriber->Subscribe("peer", false), 0u);
            late->stream.Pump();
        }
        publisher->QueuePacket(tag);
        early.stream.Pump();
        if (late)
            late->stream.Pump();
    }

    // The early player: headers, then every video packet ffprobe lists, keyframes where it has them.
    size_t video = 0, keys = 0, headers = 0;
    uint64_t lastVideo = 0;
    bool firstMedia = true;
    for (const Seen& s : early.stream.Sends()) {
        if (s.type != MSG_VIDEO)
            continue;
        if (s.flags & PF_VIDEO_SEQ_HEADER) {
            ++headers;
            continue;
        }
        if (firstMedia) {
            EXPECT_NE(s.flags & PF_KEYFRAME, 0u);
        }
        firstMedia = false;
        EXPECT_GE(s.time, lastVideo);
        lastVideo = s.time;
        ++video;
        keys += (s.flags & PF_KEYFRAME) ? 1 : 0;
    }
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(video, fileVideo);
    EXPECT_EQ(keys, fileKeys);

    // The late player: its start, the metadata at 0 and the headers with the keyframe's time, then the GOP
    // from the keyframe before it joined.
    std::vector<Seen> seen = late->stream.Take();
    ASSERT_GT(seen.size(), 5u);
    ASSERT_EQ(seen[0].what, Seen::LIVE_START);
    EXPECT_LE(seen[0].time, uint64_t(tags[half]->header.timestamp));
    EXPECT_EQ(seen[1].type, uint32_t(MSG_DATA));
    EXPECT_NE(seen[2].flags & PF_VIDEO_SEQ_HEADER, 0u);
    EXPECT_NE(seen[3].flags & PF_AUDIO_SEQ_HEADER, 0u);
    EXPECT_EQ(seen[4].type, uint32_t(MSG_VIDEO));
    EXPECT_NE(seen[4].flags & PF_KEYFRAME, 0u);
    EXPECT_EQ(seen[1].time, 0u);
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(seen[i].time, seen[0].time) << i;
    EXPECT_GT(lastKeyTime, 0u);

    late.reset();
    Publisher::Release(&publisher);
    RemovePublisherMgr(pool);
}

}  // namespace
