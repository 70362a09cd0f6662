// The chunk parser, the send queue and the commands against real peers: ffmpeg publishes to a small
// blocking test server built from these classes, and rtmpdump plays from it. The server answers with
// the plain handshake (version bytes 0 in S1), which both clients accept without a digest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/Command.h"
#include "rtmp/MsgQueue.h"
#include "rtmp/PacketParser.h"
#include "support/TempDir.h"

using namespace RTMP;

namespace {

typedef std::vector<uint8_t> Bytes;

// One reassembled message, holding the header of its last piece and the payload joined from all of
// its pieces.
struct Message {
    PacketHeader header;
    Bytes payload;
};

// Runs a shell command and returns everything it printed to standard output, or an empty string if
// the pipe cannot be opened.
std::string RunAndRead(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

// The shell's command -v prints the tool's path when it finds the tool and prints nothing
// otherwise.
bool HaveTool(const char* name) { return !RunAndRead(std::string("command -v ") + name).empty(); }

// A blocking one-connection RTMP server: every read waits at most ten seconds.
class TestServer : public IChunkHandler {
public:
    // Port 0 lets the kernel pick a free loopback port, and getsockname reads that choice back for
    // Port. The parser hands each chunk it parses to this object's OnChunk.
    TestServer() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 1);
        socklen_t len = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_parser.SetHandler(this);
    }
    ~TestServer() override {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }

    int Port() const { return m_port; }

    // Waits up to 20 seconds for the client, which each test starts on another thread just before.
    // TCP_NODELAY sends each small control reply at once instead of holding it back for more data.
    bool Accept() {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return false;
        m_conn = accept(m_listen, nullptr, nullptr);
        int one = 1;
        setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return m_conn >= 0;
    }

    // C0 C1 in; S0 S1 S2 out (S2 echoes C1); C2 in.
    bool Handshake() {
        // C0 is one version byte, which must be 3, and C1 is 1536 bytes; both are read in one go.
        Bytes c0c1(1537);
        if (!ReadExactly(c0c1.data(), c0c1.size()) || c0c1[0] != 3)
            return false;
        Bytes reply(1 + 1536 + 1536, 0);
        reply[0] = 3;
        // The loop starts at 9, so the first eight bytes of S1 (time and version) stay zero. The
        // rest of S1 comes from a fixed seed, so every run sends the same bytes.
        std::mt19937 rng(1);
        for (size_t i = 9; i < 1537; ++i)
            reply[i] = uint8_t(rng());
        // S2 is C1 copied unchanged right after S1, at offset 1 + 1536.
        std::memcpy(reply.data() + 1537, c0c1.data() + 1, 1536);
        if (!WriteAll(reply.data(), reply.size()))
            return false;
        Bytes c2(1536);
        return ReadExactly(c2.data(), c2.size());
    }

    // Reads and parses until a message is ready; false at the end of the connection or on time-out.
    bool Next(Message& message) {
        // One read may yield several messages, or none if it ends inside a chunk, so reading goes
        // on until at least one message is queued.
        while (m_ready.empty()) {
            pollfd p{m_conn, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            NW::NWBuffer& input = m_parser.GetInputBuffer();
            // recv is given room as GetWritePtr leaves it, so a single read never asks for more
            // than 65536 bytes.
            uint32_t room = 65536;
            uint8_t* where = input.GetWritePtr(&room);
            const ssize_t n = recv(m_conn, where, room, 0);
            if (n <= 0)
                return false;
            input.CommitWrite(uint32_t(n));
            m_parser.Parse();
        }
        message = std::move(m_ready.front());
        m_ready.erase(m_ready.begin());
        // A chunk size message from the peer changes how its later chunks are cut. The parser is
        // therefore told before the next read; without this step, chunks larger than the old size
        // would be parsed at the wrong boundaries.
        if (message.header.typeId == MSG_CHUNK_SIZE) {
            PPacket packet;
            packet.payload.Write(message.payload.data(), uint32_t(message.payload.size()));
            MCtrlChunkSize size;
            if (size.Decode(packet))
                m_parser.SetChunkSize(size.m_nChunkSize);
        }
        return true;
    }

    // Pieces are collected per chunk stream id. A first or whole piece starts that stream's buffer
    // over, and a last or whole piece moves the joined payload to m_ready under that last piece's
    // header.
    void OnChunk(const PacketHeader& header, const ChunkData& data) override {
        Bytes& partial = m_partials[header.chunkStreamId];
        if (header.pieceKind == PIECE_FIRST || header.pieceKind == PIECE_WHOLE)
            partial.clear();
        partial.insert(partial.end(), data.data, data.data + data.length);
        if (header.pieceKind == PIECE_LAST || header.pieceKind == PIECE_WHOLE) {
            m_ready.push_back(Message{header, partial});
            partial.clear();
        }
    }

    // Chunk stream 2 is the default and carries the control messages here. Callers send commands
    // on 3 and the stream replies on 5.
    bool Send(MBase& message, uint32_t chunkStreamId = 2, uint32_t streamId = 0) {
        PPacket packet;
        message.m_chunkStreamId = chunkStreamId;
        message.m_streamId = streamId;
        message.Encode(packet);
        return SendPacket(packet.header, packet.payload);
    }

    // The queue cuts the message into chunks at its current chunk size and writes them to out. out
    // is then copied whole to the socket.
    bool SendPacket(PacketHeader header, NW::NWBuffer& payload) {
        NW::NWBuffer out;
        m_queue.WriteMessage(out, header, payload);
        std::vector<uint8_t> bytes(out.GetReadable());
        out.Read(bytes.data(), uint32_t(bytes.size()));
        return WriteAll(bytes.data(), bytes.size());
    }

    // The chunk size message itself goes out at the old size before the queue switches, because
    // the peer applies the new size only after it has read the message.
    bool SetOutgoingChunkSize(uint32_t size) {
        MCtrlChunkSize message(size);
        const bool sent = Send(message);
        m_queue.SetChunkSize(size);
        return sent;
    }

    // The replies a server gives to connect.
    bool AcceptConnect() {
        // Window acknowledgement size, peer bandwidth and chunk size are sent before connect's
        // _result. The _result travels on chunk stream 3, already cut into 4096-byte chunks.
        MCtrlSetWndSize window(2500000);
        MCtrlSetBandWidth bandwidth(2500000, 2);
        MRConnect reply(MRConnect::KIND_SUCCESS, 3, 0);
        return Send(window) && Send(bandwidth) && SetOutgoingChunkSize(4096) && Send(reply, 3);
    }

    // The _result carries the client's transaction id, so the client can match it to its
    // createStream, and it carries the new stream id in its info.
    bool ReplyCreateStream(uint32_t transactionId, uint32_t streamId) {
        MCommand result;
        result.SetName("_result");
        result.SetTransactionId(transactionId);
        result.SetInfoToNumber(streamId);
        return Send(result, 3);
    }

    // Ends the connection after the peer has read everything: unread input at close would reset it.
    void Close() {
        if (m_conn < 0)
            return;
        // Shutting down the write half tells the peer no more data is coming. The loop then reads
        // and drops whatever the peer still sends until it closes its side or stays silent for 10
        // seconds.
        shutdown(m_conn, SHUT_WR);
        uint8_t sink[4096];
        pollfd p{m_conn, POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && recv(m_conn, sink, sizeof(sink), 0) > 0) {
        }
        close(m_conn);
        m_conn = -1;
    }

private:
    // recv may return fewer bytes than asked for, so the read loops. Ten seconds of silence or a
    // closed connection fails it.
    bool ReadExactly(uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd fd{m_conn, POLLIN, 0};
            if (poll(&fd, 1, 10000) != 1)
                return false;
            const ssize_t got = recv(m_conn, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    bool WriteAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL makes a write to a connection the peer has closed return an error
            // instead of raising SIGPIPE, which would end the test process.
            const ssize_t put = send(m_conn, p, n, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            p += put;
            n -= size_t(put);
        }
        return true;
    }

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    PacketParser m_parser;
    MsgQueue m_queue;
    // The payload gathered so far for the message in progress on each chunk stream.
    std::map<uint32_t, Bytes> m_partials;
    // Whole messages that have been parsed but not yet returned by Next, oldest first.
    std::vector<Message> m_ready;
};

// Gives an empty string when AsString finds no string in the value.
std::string StringProperty(const AMF::AMFVarPtr& value) {
    AMF::AMFString* text = AMF::AsString(value);
    return text ? std::string(text->c_str(), text->length()) : std::string();
}

// The message is copied back into a packet because MCommand decodes from a PPacket. A false return
// and a thrown int both give nullptr.
std::unique_ptr<MCommand> DecodeCommand(const Message& message) {
    PPacket packet;
    packet.header = message.header;
    packet.payload.Write(message.payload.data(), uint32_t(message.payload.size()));
    auto command = std::make_unique<MCommand>();
    try {
        if (!command->Decode(packet))
            return nullptr;
    } catch (int) {
        return nullptr;
    }
    return command;
}

// Decode timestamps of one stream of an FLV file, as ffprobe lists them (milliseconds).
std::vector<long> ProbeTimestamps(const std::string& file, const char* stream) {
    std::vector<long> out;
    // ffprobe prints one dts per line for the selected stream, "v" or "a"; csv=p=0 drops the
    // section name, leaving only the number.
    const std::string text = RunAndRead("ffprobe -v error -select_streams " + std::string(stream) +
                                        " -show_entries packet=dts -of csv=p=0 '" + file + "'");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // Empty lines are skipped, and strtol reads the leading number of each remaining line.
        if (end > pos)
            out.push_back(std::strtol(text.c_str() + pos, nullptr, 10));
        pos = end + 1;
    }
    return out;
}

struct FlvTag {
    uint32_t type, timestamp;
    Bytes payload;
};

// The tags of an FLV file (header and previous-tag sizes skipped).
std::vector<FlvTag> ReadFlvTags(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const Bytes flv((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    // An FLV file starts with a 9-byte header followed by a 4-byte previous-tag size, so the first
    // tag begins at offset 13.
    size_t pos = 13;
    while (pos + 11 <= flv.size()) {
        // The low five bits of the tag's first byte give its type, which callers compare with
        // MSG_AUDIO and MSG_VIDEO.
        const uint32_t type = flv[pos] & 0x1F;
        const uint32_t size = uint32_t(flv[pos + 1]) << 16 | uint32_t(flv[pos + 2]) << 8 | flv[pos + 3];
        // The timestamp's low 24 bits come first and its high byte comes fourth, so bytes 00 00 10
        // 01 at pos+4 give 0x01000010.
        const uint32_t time = uint32_t(flv[pos + 7]) << 24 | uint32_t(flv[pos + 4]) << 16 |
                              uint32_t(flv[pos + 5]) << 8 | flv[pos + 6];
        // Each tag is followed by its 4-byte size, and a tag cut short at the end of the file ends
        // the list.
        if (pos + 11 + size + 4 > flv.size())
            break;
        tags.push_back(FlvTag{type, time, Bytes(flv.begin() + long(pos + 11), flv.begin() + long(pos + 11 + size))});
        pos += 11 + size + 4;
    }
    return tags;
}

// Serves connect, createStream and play; true once play has been answered.
bool ServeUntilPlay(TestServer& server, const char* app, std::string& played) {
    Message message;
    while (server.Next(message)) {
        // Messages other than commands are read past without a reply.
        if (message.header.typeId != MSG_COMMAND)
            continue;
        std::unique_ptr<MCommand> command = DecodeCommand(message);
        if (command == nullptr)
            return false;
        switch (command->GetCommandId()) {
        case CMD_CONNECT:
            // A connect for any other app makes serving fail.
            if (StringProperty(command->GetCommandObjectProperty("app")) != app || !server.AcceptConnect())
                return false;
            break;
        case CMD_CREATE_STREAM:
            // Every stream gets id 1, which is the id SendTag and the play replies also use.
            if (!server.ReplyCreateStream(command->GetTransactionId(), 1))
                return false;
            break;
        case CMD_PLAY: {
            played = StringProperty(command->RefArgument3());
            MCtrlUserCtrl begin(CTRL_STREAM_BEGIN, 1);
            MRStream start(0);
            // Sends a stream begin for stream 1 on chunk stream 2, then the reply named start on
            // chunk stream 5 with message stream 1. The function returns true only if both are
            // sent.
            return server.Send(begin) && server.Send(start, 5, 1);
        }
        default:
            break;
        }
    }
    // Reached when Next ends, because the connection closed or 10 seconds passed without input,
    // before play arrived.
    return false;
}

bool SendTag(TestServer& server, const FlvTag& tag) {
    PacketHeader header;
    // Audio, video and other tags each go on a chunk stream of their own, so each keeps its own
    // timestamp. Message stream 1 is the id given out in ReplyCreateStream.
    header.chunkStreamId = tag.type == MSG_AUDIO ? 4 : tag.type == MSG_VIDEO ? 6 : 5;
    header.timestamp = tag.timestamp;
    header.typeId = tag.type;
    header.streamId = 1;
    header.length = uint32_t(tag.payload.size());
    NW::NWBuffer payload;
    // An empty payload is not written, and the header still gives length 0.
    if (!tag.payload.empty())
        payload.Write(tag.payload.data(), header.length);
    return server.SendPacket(header, payload);
}

class ChunkStreamPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test needs all three tools on the path; if any is missing the test is skipped
        // rather than failed.
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe") || !HaveTool("rtmpdump"))
            GTEST_SKIP() << "ffmpeg, ffprobe and rtmpdump are installed by ./test.sh";
    }
    qvxtest::TempDir m_dir{"qvx-rtmp-peer"};
};

}  // namespace

// ffmpeg puts audio and video on chunk streams of their own: each keeps its own clock, so the times
// that come out are the file's times.
TEST_F(ChunkStreamPeerTest, FfmpegPublishes) {
    const std::string source = m_dir / "in.flv";
    // An offset of 16775 seconds puts the file's times at 16,775,000 ms, just below 0xFFFFFF
    // (16,777,215). Three seconds later they are past it, which the last check expects.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -preset ultrafast "
                           "-g 25 -c:a aac -b:a 64k -output_ts_offset 16775 -f flv '" + source + "'").c_str()),
              0);
    const std::vector<long> videoTimes = ProbeTimestamps(source, "v");
    const std::vector<long> audioTimes = ProbeTimestamps(source, "a");
    ASSERT_FALSE(videoTimes.empty());
    ASSERT_FALSE(audioTimes.empty());

    TestServer server;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/test";
    // ffmpeg connects from its own thread while this thread serves it. timeout ends it after 60
    // seconds, and -copyts keeps the file's times instead of starting at zero.
    std::thread publisher([&] {
        std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -copyts -i '" + source + "' -c copy -f flv '" + url +
                     "' >/dev/null 2>&1").c_str());
    });
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Handshake());

    std::string app, tcUrl, published;
    std::vector<uint32_t> video, audio;
    uint32_t dataMessages = 0;
    Message message;
    // Reads until ffmpeg closes the connection or 10 seconds pass without input, answering
    // commands as they arrive.
    while (server.Next(message)) {
        const uint32_t type = message.header.typeId;
        if (type == MSG_VIDEO) {
            video.push_back(message.header.timestamp);
        } else if (type == MSG_AUDIO) {
            audio.push_back(message.header.timestamp);
        } else if (type == MSG_DATA) {
            ++dataMessages;
        } else if (type == MSG_COMMAND) {
            std::unique_ptr<MCommand> command = DecodeCommand(message);
            ASSERT_NE(command, nullptr);
            switch (command->GetCommandId()) {
            case CMD_CONNECT:
                app = StringProperty(command->GetCommandObjectProperty("app"));
                tcUrl = StringProperty(command->GetCommandObjectProperty("tcUrl"));
                ASSERT_TRUE(server.AcceptConnect());
                break;
            case CMD_CREATE_STREAM:
                ASSERT_TRUE(server.ReplyCreateStream(command->GetTransactionId(), 1));
                break;
            case CMD_PUBLISH: {
                published = StringProperty(command->RefArgument3());
                MRStream start(8);
                ASSERT_TRUE(server.Send(start, 5, 1));
                break;
            }
            default:
                break;
            }
        }
    }
    // The server closes only after reading out everything, so ffmpeg is not reset, and join then
    // waits for the process to end.
    server.Close();
    publisher.join();

    EXPECT_EQ(app, "live");
    // tcUrl is the URL without its last 5 characters, "/test", which leaves it ending at the app.
    EXPECT_EQ(tcUrl, url.substr(0, url.size() - 5));
    EXPECT_EQ(published, "test");
    EXPECT_GE(dataMessages, 1u);
    // The sequence headers go first, then every packet of the file (and, for H.264, the end of sequence).
    ASSERT_GE(video.size(), videoTimes.size() + 1);
    // Audio's first message is the sequence header, so audio[i + 1] lines up with the file's i-th
    // packet. Video may carry one more message at the end.
    ASSERT_EQ(audio.size(), audioTimes.size() + 1);
    for (size_t i = 0; i < videoTimes.size(); ++i)
        ASSERT_EQ(long(video[i + 1]), videoTimes[i]) << "video packet " << i;
    for (size_t i = 0; i < audioTimes.size(); ++i)
        ASSERT_EQ(long(audio[i + 1]), audioTimes[i]) << "audio packet " << i;
    EXPECT_GT(video.back(), 0xFFFFFFu);  // crossed into the extended timestamp
}

// rtmpdump (librtmp) reads what the queue writes: formats 0 to 3 on two chunk streams and times that
// cross 0xFFFFFF.
TEST_F(ChunkStreamPeerTest, RtmpdumpPlays) {
    TestServer server;
    const std::string out = m_dir / "out.flv";
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip";
    std::thread player([&] {
        std::system(("timeout 60 rtmpdump -q -v -r '" + url + "' -o '" + out + "' >/dev/null 2>&1").c_str());
    });
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Handshake());
    std::string played;
    ASSERT_TRUE(ServeUntilPlay(server, "vod", played));
    EXPECT_EQ(played, "clip");

    // Audio every 23 ms on chunk stream 4, video every 40 ms on 6, from just below 0xFFFFFF.
    std::vector<FlvTag> sent;
    std::mt19937 rng(3);
    // After their first step, audio starts 477 ms and video 440 ms below 0xFFFFFF. The 40 audio
    // tags of 23 ms and 80 video tags of 40 ms carry both streams past it.
    uint32_t audioTime = 0xFFFFFF - 500, videoTime = 0xFFFFFF - 480;
    for (int i = 0; i < 120; ++i) {
        // Every third tag is audio. Video payloads of 3000 to 11999 bytes take up to three
        // 4096-byte chunks, so the queue must continue messages across chunks.
        const bool isVideo = i % 3 != 0;
        uint32_t& clock = isVideo ? videoTime : audioTime;
        clock += isVideo ? 40 : 23;
        FlvTag tag{isVideo ? uint32_t(MSG_VIDEO) : uint32_t(MSG_AUDIO), clock, Bytes(isVideo ? 3000 + rng() % 9000 : 200)};
        for (auto& b : tag.payload)
            b = uint8_t(rng());
        tag.payload[0] = isVideo ? (i == 1 ? 0x12 : 0x22) : 0x2F;  // Sorenson key/inter frame, MP3
        ASSERT_TRUE(SendTag(server, tag));
        sent.push_back(std::move(tag));
    }
    MRStream stop(1);
    // The reply named stop, sent before closing the connection.
    server.Send(stop, 5, 1);
    server.Close();
    player.join();

    std::vector<FlvTag> got;
    // Only audio and video tags are compared, so any script data tag in rtmpdump's file is left
    // out.
    for (FlvTag& tag : ReadFlvTags(out))
        if (tag.type == MSG_AUDIO || tag.type == MSG_VIDEO)
            got.push_back(std::move(tag));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].type, sent[i].type) << i;
        // rtmpdump may start its file at the first time it saw; the spacing must be exact.
        EXPECT_EQ(got[i].timestamp - got[0].timestamp, sent[i].timestamp - sent[0].timestamp) << i;
        EXPECT_EQ(got[i].payload, sent[i].payload) << i;
    }
}

// ffmpeg's reader takes the queue's output too: a real H.264/AAC file sent tag by tag across 0xFFFFFF.
TEST_F(ChunkStreamPeerTest, FfmpegPlays) {
    const std::string source = m_dir / "in.flv";
    const std::string out = m_dir / "out.flv";
    // 16776 seconds is 16,776,000 ms, so the 2-second file crosses 0xFFFFFF (16,777,215).
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast "
                           "-g 25 -c:a aac -b:a 64k -output_ts_offset 16776 -f flv '" + source + "'").c_str()),
              0);
    const std::vector<FlvTag> tags = ReadFlvTags(source);
    // Two seconds at 25 frames give 50 video tags alone, and audio and script tags come on top of
    // those.
    ASSERT_GT(tags.size(), 50u);

    TestServer server;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip";
    std::thread player([&] {
        std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -y -copyts -i '" + url +
                     "' -c copy -f flv '" + out + "' >/dev/null 2>&1").c_str());
    });
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Handshake());
    std::string played;
    ASSERT_TRUE(ServeUntilPlay(server, "vod", played));
    // Every tag of the file goes out with its own time, script data included, which goes on chunk
    // stream 5.
    for (const FlvTag& tag : tags)
        ASSERT_TRUE(SendTag(server, tag));
    MRStream stop(1);
    server.Send(stop, 5, 1);
    server.Close();
    player.join();

    const std::vector<long> sentVideo = ProbeTimestamps(source, "v");
    const std::vector<long> gotVideo = ProbeTimestamps(out, "v");
    const std::vector<long> sentAudio = ProbeTimestamps(source, "a");
    const std::vector<long> gotAudio = ProbeTimestamps(out, "a");
    // Times are compared as spacing from the first packet, since the reader may shift where its
    // output starts.
    ASSERT_EQ(gotVideo.size(), sentVideo.size());
    ASSERT_EQ(gotAudio.size(), sentAudio.size());
    for (size_t i = 0; i < sentVideo.size(); ++i)
        EXPECT_EQ(gotVideo[i] - gotVideo[0], sentVideo[i] - sentVideo[0]) << "video " << i;
    for (size_t i = 0; i < sentAudio.size(); ++i)
        EXPECT_EQ(gotAudio[i] - gotAudio[0], sentAudio[i] - sentAudio[0]) << "audio " << i;
}
