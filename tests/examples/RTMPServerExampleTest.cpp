// The C++ example server as a user meets it: its command line, and the lines it prints for a client.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "examples/RTMPApplication.h"
#include "support/FlvFixture.h"
#include "support/RtmpSocketClient.h"
#include "support/PeerProcess.h"
#include "support/TempDir.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ran {
    int status = -1;
    std::string out, err;
};

class RTMPServerExampleTest : public ::testing::Test {
protected:
    void SetUp() override { program = std::string(QVX_BINARY_DIR) + "/rtmp_server"; }
    void TearDown() override {
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
    }
    Ran Run(const std::string& args) {
        const std::string out = dir + "/out", err = dir + "/err";
        int rc = std::system(("cd '" + dir + "' && timeout 20 '" + program + "' " + args + " >out 2>err").c_str());
        Ran r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }
    // Starts the server on a free port with the folder "video" of the test folder, with env added to its
    // environment; its output goes to server.out. Its port, or 0 when it did not start.
    int StartServer(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        out = dir + "/server.out";
        ::unlink(out.c_str());  // a server before this one wrote there
        server = ::fork();
        if (server == 0) {
            if (::chdir(dir.c_str()) != 0)
                ::_exit(127);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "0", "video", "2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string listening = WaitForOutput("listening on port ");
        return listening.empty() ? 0 : std::atoi(listening.c_str() + std::strlen("listening on port "));
    }
    // The output from the first occurrence of text on, once it has come ("" when it does not within 15 s).
    std::string WaitForOutput(const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            std::string got = ReadFile(out);
            size_t at = got.find(text);
            if (at != std::string::npos)
                return got.substr(at);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    }
    // StartServer with the preloaded library that holds index writes (tests/support/HoldIndexWrite.c),
    // which makes the file held when it holds one.
    int StartHeldServer(std::vector<std::pair<std::string, std::string>> env = {}) {
        held = dir + "/held";
        ::unlink(held.c_str());
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The sanitizer runtime would refuse a library preloaded before it.
        env.insert(env.end(), {{"LD_PRELOAD", std::string(QVX_BINARY_DIR) + "/hold_index_write.so"},
                               {"QVX_HOLD_MARKER", held},
                               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
        return StartServer(env);
    }
    // Connects c to vod and plays name there.
    void PlayFile(qvxtest::Client& c, int port, const char* name) {
        c.Connect(uint16_t(port), "vod");
        ASSERT_NE(c.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "_result"; }), nullptr)
            << ReadFile(out);
        ASSERT_TRUE(qvxtest::SendAll(c.fd, c.peer.Call("createStream", 2)));
        RTMP::MCommand* play = qvxtest::RtmpPeer::NewCommand("play", 0, 8, 1);
        play->AddArgument(AMF::NewAMFString(name));
        ASSERT_TRUE(qvxtest::SendAll(c.fd, c.peer.Encode(*play)));
        delete play;
    }
    bool WaitHeld() {
        return qvxtest::Eventually([&] { return ::access(held.c_str(), F_OK) == 0; }, std::chrono::seconds(15));
    }
    // The names in a folder of the test folder, sorted.
    std::vector<std::string> NamesIn(const std::string& folder) {
        std::vector<std::string> found;
        if (DIR* d = ::opendir((dir + "/" + folder).c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    found.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // The server's exit status once it has exited (-1: still running after 15 s, or killed by a signal).
    int WaitForExit() {
        int status = 0;
        for (int i = 0; i < 1500; ++i) {
            if (::waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    qvxtest::TempDir temp{"qvx-example"};
    const std::string dir = temp.Path();
    std::string program;
    std::string out;
    std::string held;
    pid_t server = -1;
};

}  // namespace

TEST_F(RTMPServerExampleTest, BadArgumentsPrintTheUsageAndFail) {
    const struct {
        const char* args;
        const char* reason;
    } cases[] = {
        {"abc", "not a port (0-65535): abc"},
        {"99999", "not a port (0-65535): 99999"},
        {"1935x", "not a port (0-65535): 1935x"},
        {"1935 ./video 0", "not a thread count (1-256): 0"},
        {"1935 ./video 4 extra", "too many arguments"},
        {"1935 out", "not a folder: out"},  // "out" is a file in the test folder
    };
    for (const auto& c : cases) {
        std::ofstream(dir + "/out") << "a file";
        Ran r = Run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    Ran help = Run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: "), std::string::npos) << help.out;
    // The port from the environment is checked as well.
    int rc = std::system(("cd '" + dir + "' && RTMP_PORT=port timeout 20 '" + program + "' 2>err >/dev/null").c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2);
    EXPECT_NE(ReadFile(dir + "/err").find("RTMP_PORT is not a port"), std::string::npos);
}

TEST(RTMPServerExampleLines, NamesAreCutAndReasonsAreWords) {
    EXPECT_EQ(example::Printable("live/cam"), "live/cam");
    const std::string huge(1 << 20, 'x');
    const std::string shown = example::Printable(huge);
    EXPECT_LT(shown.size(), 260u);
    EXPECT_NE(shown.find("(1048576 bytes)"), std::string::npos);
    // A cut never splits a character: 199 ASCII bytes, then three-byte characters across the limit.
    std::string wide(199, 'a');
    for (int i = 0; i < 100; ++i)
        wide += "\xE4\xB8\xAD";
    EXPECT_EQ(example::Printable(wide).substr(0, 203), std::string(199, 'a') + "... ");

    EXPECT_EQ(example::CloseReason(NW::NW_R_EOF), "closed by the client");
    EXPECT_EQ(example::CloseReason(NW::NW_R_SUCCESS), "closed by the server");
    EXPECT_EQ(example::CloseReason(NW::NW_R_CONNRESET), "connection reset");
    EXPECT_EQ(example::CloseReason(NW::NW_R_QUEUEFULL), "does not keep up with the stream");
}

// A player asking for a file with a long name: the play line names the application, the name is cut,
// and the close line says why in words.
TEST_F(RTMPServerExampleTest, PlayAndCloseLinesOfARealClient) {
    if (std::system("command -v rtmpdump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rtmpdump is not installed";
    const int port = StartServer();
    ASSERT_GT(port, 0) << ReadFile(out);

    const std::string name(600, 'n');
    std::system(("timeout 20 rtmpdump -q -m 5 -r 'rtmp://127.0.0.1:" + std::to_string(port) + "/vod/" + name +
                 "' -o /dev/null >/dev/null 2>&1")
                    .c_str());
    std::string close = WaitForOutput("close ");
    ASSERT_FALSE(close.empty()) << ReadFile(out);
    const std::string lines = ReadFile(out);
    std::istringstream in(lines);
    bool sawPlay = false;
    for (std::string line; std::getline(in, line);) {
        EXPECT_LT(line.size(), 300u) << line.substr(0, 80);
        if (line.rfind("play ", 0) == 0) {
            sawPlay = true;
            EXPECT_NE(line.find(" vod/nnnn"), std::string::npos) << line;
            EXPECT_NE(line.find("(604 bytes)"), std::string::npos) << line;
        }
        if (line.rfind("close ", 0) == 0) {
            EXPECT_EQ(line.find("reason "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sawPlay) << lines;
    EXPECT_NE(lines.find("closed by the client"), std::string::npos) << lines;
}

// Names with a line feed, a forged close line and colour sequences: each stays in its one line, escaped,
// on the console and in the log.
TEST_F(RTMPServerExampleTest, NamesAClientChoseCannotForgeOrColourLines) {
    const int port = StartServer();
    ASSERT_GT(port, 0) << ReadFile(out);
    qvxtest::Client player;
    ASSERT_NO_FATAL_FAILURE(PlayFile(player, port, "x\nclose    FORGED1 closed by the server\r\n\x1b[31mred\xC2\x9B"));
    EXPECT_NE(player.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "onStatus"; }), nullptr) << ReadFile(out);
    qvxtest::Client refused;
    refused.Connect(uint16_t(port), "live\nclose    FORGED2 closed by the server\x1b[2J");
    EXPECT_NE(refused.WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "_error"; }), nullptr) << ReadFile(out);
    ASSERT_FALSE(WaitForOutput("\nrefused ").empty()) << ReadFile(out);
    const std::string lines = ReadFile(out);
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(line.rfind("rtmp server listening", 0) == 0 || line.rfind("connect ", 0) == 0 ||
                    line.rfind("play ", 0) == 0 || line.rfind("refused ", 0) == 0 || line.rfind("close ", 0) == 0)
            << line;
        EXPECT_NE(line.rfind("close    FORGED", 0), 0u) << line;
    }
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\r'), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\xC2\x9B"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" vod/x\\nclose    FORGED1 closed by the server\\r\\n\\x1b[31mred\\u009b\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("live\\nclose    FORGED2 closed by the server\\x1b[2J is not served here"), std::string::npos)
        << lines;
    const std::string log = ReadFile(dir + "/log/rtmp_server.log");
    EXPECT_NE(log.find("FORGED1"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    std::istringstream logLines(log);
    for (std::string line; std::getline(logLines, line);)
        EXPECT_TRUE(line.empty() || line[0] == '[') << line;
}

// The server stopped (SIGTERM) while it writes the index of a file a client plays: no temporary file of
// the index is left in the media folder, nor one a server killed (SIGKILL) in the same place left
// before, which the next build of that index removes. The write is held where it is by a preloaded
// library until the server ends.
TEST_F(RTMPServerExampleTest, AStopInTheMiddleOfAnIndexWriteLeavesNoTemporaryFile) {
    ASSERT_EQ(::mkdir((dir + "/video").c_str(), 0755), 0);
    ASSERT_TRUE(qvxtest::WriteFile(dir + "/video/a.flv", qvxtest::MakeSynthFlv(4, 25, 25, true)));
    auto playUntilTheWriteIsHeld = [&](qvxtest::Client& c) {
        const int port = StartHeldServer();
        ASSERT_GT(port, 0) << ReadFile(out);
        ASSERT_NO_FATAL_FAILURE(PlayFile(c, port, "a"));
        ASSERT_TRUE(WaitHeld()) << ReadFile(out);
    };
    {
        qvxtest::Client c;
        ASSERT_NO_FATAL_FAILURE(playUntilTheWriteIsHeld(c));
        ::kill(server, SIGKILL);
        WaitForExit();
    }
    ASSERT_EQ(NamesIn("video").size(), 2u) << "a killed server leaves its temporary";
    qvxtest::Client c;
    ASSERT_NO_FATAL_FAILURE(playUntilTheWriteIsHeld(c));
    ::kill(server, SIGTERM);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(out);
    EXPECT_EQ(NamesIn("video"), std::vector<std::string>{"a.flv"});
}

// The index write of a file in a folder on a mount that has stopped answering waits in the open of its
// temporary file: the index writes of other folders, and the plays that wait for them, go on, and the
// server still stops.
TEST_F(RTMPServerExampleTest, AnIndexWriteHungInOneFolderHoldsUpNoOtherFolder) {
    ASSERT_EQ(::mkdir((dir + "/video").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/video/hung").c_str(), 0755), 0);
    ASSERT_TRUE(qvxtest::WriteFile(dir + "/video/hung/a.flv", qvxtest::MakeSynthFlv(4, 25, 25, true)));
    ASSERT_TRUE(qvxtest::WriteFile(dir + "/video/b.flv", qvxtest::MakeSynthFlv(4, 25, 25, true)));
    const int port = StartHeldServer({{"QVX_HOLD_OPEN", "/hung/"}});
    ASSERT_GT(port, 0) << ReadFile(out);
    qvxtest::Client hung, other;
    ASSERT_NO_FATAL_FAILURE(PlayFile(hung, port, "hung/a"));
    ASSERT_TRUE(WaitHeld()) << ReadFile(out);
    ASSERT_NO_FATAL_FAILURE(PlayFile(other, port, "b"));
    const auto video = [](const qvxtest::PeerMessage& m) { return m.header.typeId == 9; };
    EXPECT_NE(other.WaitFor(video, std::chrono::seconds(15)), nullptr) << ReadFile(out);
    EXPECT_EQ(NamesIn("video"), (std::vector<std::string>{"b.flv", "b.flv.idx", "hung"}));
    ::kill(server, SIGTERM);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(out);
    EXPECT_EQ(NamesIn("video/hung"), std::vector<std::string>{"a.flv"});
}

// ffmpeg, ffprobe and ffplay play with start -2 (live, else a file) and ask for the name's length first;
// a query on the name or on the application (a token for the application) is no part of either, and
// the lines show its values masked.
TEST_F(RTMPServerExampleTest, NamesWithAQueryPlayWithFfmpegsDefaultStartAndShowMaskedValues) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    ASSERT_EQ(::mkdir((dir + "/video").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 "
                           "-g 25 -pix_fmt yuv420p -f flv '" + dir + "/video/clip.flv'").c_str()),
              0);
    const int port = StartServer();
    ASSERT_GT(port, 0) << ReadFile(dir + "/server.out");
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(port);
    qvxtest::PeerProcess publisher;
    ASSERT_TRUE(publisher.Start({"/usr/bin/ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                 "-pix_fmt", "yuv420p", "-f", "flv", base + "/live/cam?token=tok_PUB123"}));
    ASSERT_FALSE(WaitForOutput("publish ").empty()) << ReadFile(dir + "/server.out");
    for (const char* path : {"/vod/clip.flv?token=tok_T0KENabc", "/vod?auth=tok_APP456/clip.flv",
                             "/live/cam?token=tok_LIVE789"}) {
        // A live stream without audio: ffprobe would wait 5 s for audio that never comes.
        const int rc = std::system(("timeout 20 ffprobe -v error -analyzeduration 1000000 -read_intervals %+#3 "
                                    "-select_streams v "
                                    "-show_entries packet=pts_time -of csv=p=0 '" + base + path + "' >'" + dir +
                                    "/probe.out' 2>&1")
                                       .c_str());
        EXPECT_EQ(rc, 0) << path << ": " << ReadFile(dir + "/probe.out") << ReadFile(dir + "/server.out");
        EXPECT_NE(ReadFile(dir + "/probe.out").find('.'), std::string::npos) << path << ": no packets";
    }
    publisher.Stop();
    const std::string lines = ReadFile(dir + "/server.out");
    EXPECT_NE(lines.find(" live/cam?token=***\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" vod/clip.flv?token=***\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("tok_"), std::string::npos) << lines;
}

namespace {

// Starts n ffmpeg players of url that stop at their first decoded picture, and waits (within the bound)
// for them to end: how many got their picture, and when the last of those did.
int PlayFirstPictures(const std::string& url, int n, std::chrono::seconds bound, std::chrono::milliseconds* last) {
    std::vector<qvxtest::PeerProcess> players(n);
    const auto begin = std::chrono::steady_clock::now();
    for (auto& p : players)
        if (!p.Start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", url, "-frames:v", "1", "-f", "null", "-"}))
            return 0;
    int pictures = 0;
    *last = std::chrono::milliseconds(0);
    std::vector<bool> done(n, false);
    qvxtest::Eventually([&] {
        for (int i = 0; i < n; ++i) {
            if (done[i] || !players[i].Exited())
                continue;
            done[i] = true;
            if (WIFEXITED(players[i].status) && WEXITSTATUS(players[i].status) == 0) {
                ++pictures;
                *last = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            }
        }
        return std::count(done.begin(), done.end(), true) == n;
    }, bound);
    return pictures;
}

}  // namespace

// Players of FIFOs named like media files and of files whose open never returns (preloaded: the opens
// of "hung-*" wait, as on a mount that has stopped answering) hold up no ffmpeg player of a healthy
// file: eight get their first picture within the bound while those wait, and eight more once they have
// left. The FIFOs are refused at once.
TEST_F(RTMPServerExampleTest, FfmpegPlayersOfAHealthyFileStartBesideFifosAndHungOpens) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(::mkdir((dir + "/video").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 "
                           "-g 25 -pix_fmt yuv420p -f flv '" + dir + "/video/clip.flv'").c_str()),
              0);
    const char* hungNames[] = {"hung-a", "hung-b", "hung-c", "hung-d"};
    for (const char* name : hungNames)
        ASSERT_TRUE(qvxtest::WriteFile(dir + "/video/" + name + ".flv", qvxtest::MakeSynthFlv(2, 25, 25, true)));
    for (const char* name : {"f0", "f1"})
        ASSERT_EQ(::mkfifo((dir + "/video/" + name + ".flv").c_str(), 0644), 0);
    const int port = StartHeldServer({{"QVX_HANG_OPEN", "/video/hung-"}});
    ASSERT_GT(port, 0) << ReadFile(out);
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/";

    std::vector<qvxtest::PeerProcess> stuck(6);
    for (size_t i = 0; i < stuck.size(); ++i)
        ASSERT_TRUE(stuck[i].Start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i",
                                    base + (i < 4 ? hungNames[i] : i == 4 ? "f0" : "f1"), "-f", "null", "-"}));
    auto plays = [&] {
        const std::string lines = ReadFile(out);
        size_t n = 0;
        for (size_t at = lines.find("\nplay "); at != std::string::npos; at = lines.find("\nplay ", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitHeld()) << ReadFile(out);
    ASSERT_TRUE(qvxtest::Eventually([&] { return plays() >= 4; }, std::chrono::seconds(15))) << ReadFile(out);
    // The FIFOs are refused: those players end at once, with an error.
    EXPECT_TRUE(qvxtest::Eventually([&] { return stuck[4].Exited() && stuck[5].Exited(); }, std::chrono::seconds(15)));

    std::chrono::milliseconds last{};
    EXPECT_EQ(PlayFirstPictures(base + "clip", 8, std::chrono::seconds(15), &last), 8) << ReadFile(out);
    std::printf("  8 ffmpeg players of a healthy file beside 4 hung opens: the last picture after %lld ms\n",
                static_cast<long long>(last.count()));
    for (auto& p : stuck)
        p.Stop();
    EXPECT_EQ(PlayFirstPictures(base + "clip", 8, std::chrono::seconds(15), &last), 8) << ReadFile(out);
    std::printf("  8 more once the hung players left: the last picture after %lld ms\n",
                static_cast<long long>(last.count()));
    const std::string log = ReadFile(dir + "/log/rtmp_server.log");
    EXPECT_NE(log.find("f0.flv is not a regular file"), std::string::npos) << "no reason for the FIFOs in the log";
}

// A folder whose file system stops answering (preloaded: every open under "video/hung/" waits for good)
// holds only the plays of its own files: with more of its names asked for than the pool has threads at
// most, ffmpeg players of a file in the healthy folder above it get their first picture, and every play
// of the hung folder is answered "NetStream.Play.Failed", saying that the file system did not answer,
// with the code in the log.
TEST_F(RTMPServerExampleTest, AFolderThatStopsAnsweringHoldsUpNoPlayerOfAnotherFolder) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const char* folder : {"/video", "/video/hung"})
        ASSERT_EQ(::mkdir((dir + folder).c_str(), 0755), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 "
                           "-g 25 -pix_fmt yuv420p -f flv '" + dir + "/video/clip.flv'").c_str()),
              0);
    constexpr int kNames = 70;  // more than the 64 threads the blocking pool may have
    for (int i = 0; i < kNames; ++i)
        ASSERT_TRUE(qvxtest::WriteFile(dir + "/video/hung/h" + std::to_string(i) + ".flv",
                                       qvxtest::MakeSynthFlv(1, 25, 25, true)));
    const int port = StartHeldServer({{"QVX_HANG_OPEN", "/video/hung/"}});
    ASSERT_GT(port, 0) << ReadFile(out);
    std::vector<std::unique_ptr<qvxtest::Client>> hung;
    for (int i = 0; i < kNames; ++i) {
        hung.push_back(std::make_unique<qvxtest::Client>());
        ASSERT_NO_FATAL_FAILURE(PlayFile(*hung.back(), port, ("hung/h" + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(WaitHeld()) << ReadFile(out);

    std::chrono::milliseconds last{};
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/";
    EXPECT_EQ(PlayFirstPictures(base + "clip", 8, std::chrono::seconds(15), &last), 8) << ReadFile(out);
    std::printf("  8 ffmpeg players of the folder above beside %d hung names: the last picture after %lld ms\n",
                kNames, static_cast<long long>(last.count()));
    for (auto& c : hung) {
        const qvxtest::PeerMessage* m = c->WaitFor(
            [](const qvxtest::PeerMessage& m) { return m.InfoString("code") == "NetStream.Play.Failed"; },
            std::chrono::seconds(30));
        ASSERT_NE(m, nullptr) << ReadFile(out);
        EXPECT_NE(m->InfoString("description").find("did not answer"), std::string::npos);
    }
    EXPECT_NE(ReadFile(dir + "/log/rtmp_server.log").find("did not answer its look-up in time"),
              std::string::npos);
}
