// The program as a user runs it: -f on real FLV files made by ffmpeg, and the window under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NW/NWRegKey.h"
#include "NW/NWString.h"
#include "support/TempConfigHome.h"
#include "support/TempDir.h"

#include "flv/FLVIndex.h"

namespace {

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HaveCommand(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

class QVXIndexMakerTest : public TempConfigHome {
protected:
    // Runs a shell command line with the program's output kept apart, in a home of the test's own: the
    // toolkit writes there too (GLib makes ~/.cache when it finds no runtime folder).
    RunResult Run(const std::string& commandLine) {
        std::string out = dir + "/stdout", err = dir + "/stderr";
        int rc = std::system(("HOME='" + dir + "/home' " + commandLine + " >'" + out + "' 2>'" + err + "'").c_str());
        RunResult r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    // Runs the program under xvfb-run on a display number of this process's own: test programs run side by
    // side, and xvfb-run's own search for a free number races between them. A taken number is retried.
    RunResult RunWindowed(const std::string& env) {
        RunResult r;
        for (int attempt = 0; attempt < 6; ++attempt) {
            int number = 300 + (::getpid() * 11 + attempt * 97 + m_runs++ * 13) % 600;
            r = Run(env + "timeout 60 xvfb-run -n " + std::to_string(number) + " -s '-screen 0 1024x768x24' '" +
                    QVX_INDEXMAKER + "'");
            if (r.err.find("Xvfb failed to start") == std::string::npos &&
                r.err.find("server already running") == std::string::npos)
                break;
        }
        return r;
    }

    // A short FLV with H.264 video and AAC audio.
    bool MakeFlv(const std::string& path, int seconds, int rate = 15) {
        if (!HaveCommand("ffmpeg"))
            return false;
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=" +
                          std::to_string(rate) + " -f lavfi -i sine=frequency=440 -t " + std::to_string(seconds) +
                          " -c:v libx264 -g 15 -c:a aac -f flv '" + path + "'";
        return std::system(cmd.c_str()) == 0;
    }

    qvxtest::TempDir temp{"qvx-indexmaker"};
    const std::string dir = temp.Path();
    int m_runs = 0;
};

const char kPlacementKey[] = "Software\\Taldor\\Corvane\\QVXIndexMaker\\-MainWindow";

int ReadPlacement(const char* name) {
    NW::NWRegKey key(NW::NW_HKEY_CURRENT_USER, kPlacementKey);
    NW::NWString text;
    return key.ReadString(name, text, true) ? std::atoi(text.c_str()) : -99999;
}

}  // namespace

TEST_F(QVXIndexMakerTest, MissingFileExitsNonZeroWithReason) {
    RunResult r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + dir + "/nope.flv'");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("nope.flv"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(QVXIndexMakerTest, NonFlvFileExitsNonZeroWithReason) {
    std::ofstream(dir + "/text.flv") << "this is not a video, only some text that is long enough";
    RunResult r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + dir + "/text.flv'");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("text.flv: not an FLV file"), std::string::npos) << r.err;
    EXPECT_FALSE(access((dir + "/text.flv.idx").c_str(), F_OK) == 0) << "no index is left behind";
}

// A good FLV header and 3000 bytes of noise after it: the server refuses to play it, and the tool writes
// no index for it and says why, in the server's words.
TEST_F(QVXIndexMakerTest, AFileWithAGoodHeaderAndABrokenBodyGetsNoIndex) {
    std::string bytes("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    uint32_t seed = 58;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes.push_back(char(seed >> 16));
    }
    // Noise that the old check let through: a first "tag" of no FLV kind, with a size past the end.
    ASSERT_TRUE(bytes[13] != 8 && bytes[13] != 9 && bytes[13] != 18);
    std::ofstream(dir + "/broken.flv", std::ios::binary) << bytes;
    RunResult r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + dir + "/broken.flv'");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("broken.flv: not an FLV file that can be played: the file has a broken tag after its FLV header"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(access((dir + "/broken.flv.idx").c_str(), F_OK) == 0) << "no index is written";
}

TEST_F(QVXIndexMakerTest, HelpPrintsTheUsage) {
    for (const char* option : {"-h", "--help", "-f x.flv --help"}) {
        RunResult r = Run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + QVX_INDEXMAKER + "' " + option);
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_NE(r.out.find("usage: QVXIndexMaker [-f file.flv]"), std::string::npos) << option << ": " << r.out;
        EXPECT_EQ(r.err, "") << option;
    }
}

// Why -f failed, in words. The unreadable file and the read-only folder are tried as an unprivileged
// user, since root reads and writes everything.
TEST_F(QVXIndexMakerTest, FailuresSayWhyInWords) {
    const std::string flv = dir + "/sample.flv";
    if (!MakeFlv(flv, 1))
        GTEST_SKIP() << "ffmpeg cannot make a sample";
    const bool root = ::geteuid() == 0;
    const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/locked").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp '" + flv + "' '" + dir + "/locked/movie.flv' && cp '" + flv + "' '" + dir +
                           "/secret.flv'").c_str()), 0);
    ASSERT_EQ(::chmod((dir + "/locked").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((dir + "/secret.flv").c_str(), 0000), 0);
    const struct {
        std::string args;
        std::string reason;
    } cases[] = {
        {"-f '" + dir + "'", dir + ": is a directory"},
        {"-f '" + dir + "/secret.flv'", "secret.flv: permission denied"},
        {"-f '" + dir + "/locked/movie.flv'", "folder " + dir + "/locked is not writable"},
    };
    for (const auto& c : cases) {
        RunResult r = Run("env -u DISPLAY " + as + "'" + QVX_INDEXMAKER + "' " + c.args);
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find("\n"), r.err.size() - 1) << "one line: " << r.err;
    }
    ::chmod((dir + "/locked").c_str(), 0755);
}

// A video replaced by something that is no longer a video keeps no index of what it was.
TEST_F(QVXIndexMakerTest, AFailedRebuildRemovesTheStaleIndex) {
    const std::string flv = dir + "/movie.flv";
    if (!MakeFlv(flv, 1))
        GTEST_SKIP() << "ffmpeg cannot make a sample";
    RunResult r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + flv + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(access((flv + ".idx").c_str(), F_OK), 0);
    std::ofstream(flv, std::ios::trunc) << "garbage where a video was, long enough to be read";
    r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + flv + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not an FLV file"), std::string::npos) << r.err;
    EXPECT_NE(access((flv + ".idx").c_str(), F_OK), 0) << "the stale index is still there";
}

// A command line the tool does not take gets the usage and status 2, and never the window: opening
// it hid the mistake, or failed for want of a display with the status of a missing file.
TEST_F(QVXIndexMakerTest, WrongUsageGetsTheUsageAndStatusTwo) {
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"-f", "Error in argument 1, char 2: no argument for option f\n"},
        {"-x", "Error in argument 1, char 2: option not found x\n"},
        // Long options the tool does not know are named, never taken for the end of the options.
        {"--bogus", "Error in argument 1, char 1: option not found --bogus\n"},
        {"--version", "Error in argument 1, char 1: option not found --version\n"},
        {"--bogus -f '" + dir + "/a.flv'", "Error in argument 1, char 1: option not found --bogus\n"},
        {"-f '" + dir + "/a.flv' extra", "QVXIndexMaker: unexpected argument 'extra'\n"},
        {"-f '" + dir + "/a.flv' -f '" + dir + "/b.flv'", "QVXIndexMaker: unexpected argument '-f'\n"},
        {"extra", "QVXIndexMaker: unexpected argument 'extra'\n"},
    };
    for (const auto& c : cases) {
        RunResult r = Run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + QVX_INDEXMAKER + "' " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("usage: QVXIndexMaker [-f file.flv]"), std::string::npos) << c.args;
        EXPECT_EQ(r.err.find("cannot open the display"), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // Without options and without a display the window cannot open: a failure, not a missing file.
    RunResult r = Run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + QVX_INDEXMAKER + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
}

TEST_F(QVXIndexMakerTest, HeadlessIndexEqualsTheServersIndex) {
    const std::string flv = dir + "/sample.flv";
    if (!MakeFlv(flv, 3))
        GTEST_SKIP() << "ffmpeg cannot make a sample";
    RunResult r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + flv + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QVXIndexMaker: wrote " + flv + ".idx\n");
    const std::string tool = ReadFile(flv + ".idx");
    ASSERT_GT(tool.size(), 70u);

    // The server's own build of the same file, under another name.
    FLVUtils::FLVIndex index;
    ASSERT_EQ(index.Build(flv.c_str(), (dir + "/server.idx").c_str(), false), 0u);
    EXPECT_TRUE(tool == ReadFile(dir + "/server.idx")) << "the tool's index differs from the server's";

    // A second run finds the index valid and leaves it as it is.
    r = Run(std::string("env -u DISPLAY '") + QVX_INDEXMAKER + "' -f '" + flv + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QVXIndexMaker: " + flv + ".idx is up to date\n");
    EXPECT_TRUE(ReadFile(flv + ".idx") == tool);
}

TEST_F(QVXIndexMakerTest, WindowIndexesABatchUnderXvfb) {
    if (!HaveCommand("xvfb-run") || !HaveCommand("xauth"))
        GTEST_SKIP() << "xvfb-run is not installed";
    const std::string videos = dir + "/videos";
    ASSERT_EQ(::mkdir(videos.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((videos + "/more").c_str(), 0755), 0);
    bool haveFlv = MakeFlv(videos + "/a.flv", 1) && MakeFlv(videos + "/more/b.FLV", 1);
    std::ofstream(videos + "/bad.flv") << "not a video at all, just text";
    std::ofstream(videos + "/empty.flv");

    const std::string shot = dir + "/QVXIndexMaker-window.png";  // tests write only under their folder
    std::string env = "QVX_INDEXMAKER_TEST_FOLDER='" + videos + "' QVX_INDEXMAKER_TEST_SHOT='" + shot + "' " +
                      "LSAN_OPTIONS=suppressions=" QVX_SOURCE_DIR "/tests/indexmaker/gtk-leaks.supp "
                      "TSAN_OPTIONS=halt_on_error=1:suppressions=" QVX_SOURCE_DIR "/tests/indexmaker/gtk-races.supp ";
    RunResult r = RunWindowed(env);
    ASSERT_EQ(r.status, 0) << r.err;

    // Rows in scan order; the broken file and the empty one fail visibly, each with its reason.
    std::vector<std::string> rows, selected;
    std::istringstream lines(r.out);
    std::string status;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("row\t", 0) == 0)
            rows.push_back(line.substr(4));
        else if (line.rfind("status\t", 0) == 0)
            status = line.substr(7);
        else if (line.rfind("selected\t", 0) == 0)
            selected.push_back(line.substr(9));
    }
    ASSERT_EQ(rows.size(), haveFlv ? 4u : 2u) << r.out;
    auto rowOf = [&](const std::string& name) {
        for (const std::string& row : rows)
            if (row.rfind(videos + "/" + name + "\t", 0) == 0)
                return row;
        return std::string();
    };
    const std::string bad = rowOf("bad.flv");
    EXPECT_NE(bad.find("29 字节\t失败\talert"), std::string::npos) << "a failed row stands out: " << bad;
    EXPECT_NE(rowOf("empty.flv").find("\t0 字节\t失败\talert"), std::string::npos) << rowOf("empty.flv");
    EXPECT_EQ(status, "索引创建完成: " + std::to_string(rows.size()) + "个文件, 其中2个失败 (选中失败的行可查看原因)");
    const std::vector<std::string> reasons = {
        videos + "/bad.flv\t失败: " + videos + "/bad.flv: 不是有效的FLV文件",
        videos + "/empty.flv\t失败: " + videos + "/empty.flv: 文件为空 (0字节)",
    };
    EXPECT_EQ(selected, reasons) << r.out;
    if (haveFlv) {
        EXPECT_NE(rowOf("a.flv").find("\t100%"), std::string::npos) << rowOf("a.flv");
        EXPECT_EQ(rowOf("a.flv").find("alert"), std::string::npos) << rowOf("a.flv");
        EXPECT_NE(rowOf("more/b.FLV").find("\t100%"), std::string::npos) << rowOf("more/b.FLV");
        EXPECT_EQ(access((videos + "/a.flv.idx").c_str(), F_OK), 0);
        EXPECT_EQ(access((videos + "/more/b.FLV.idx").c_str(), F_OK), 0);
    }
    EXPECT_EQ(access(shot.c_str(), F_OK), 0) << "screenshot saved";

    // Closing saved the window's rectangle: the default one on a first start.
    EXPECT_EQ(ReadPlacement("Left"), 212);
    EXPECT_EQ(ReadPlacement("Top"), 170);
    EXPECT_EQ(ReadPlacement("Right"), 812);
    EXPECT_EQ(ReadPlacement("Bottom"), 570);

    // A saved rectangle is restored; one with a negative left value gives the default again.
    {
        NW::NWRegKey key(NW::NW_HKEY_CURRENT_USER, kPlacementKey);
        key.WriteString("Left", "100");
        key.WriteString("Top", "50");
        key.WriteString("Right", "740");
        key.WriteString("Bottom", "530");
    }
    ASSERT_EQ(RunWindowed(env).status, 0);
    EXPECT_EQ(ReadPlacement("Left"), 100);
    EXPECT_EQ(ReadPlacement("Bottom"), 530);
    {
        NW::NWRegKey key(NW::NW_HKEY_CURRENT_USER, kPlacementKey);
        key.WriteString("Left", "-5");
    }
    ASSERT_EQ(RunWindowed(env).status, 0);
    EXPECT_EQ(ReadPlacement("Left"), 212);
    EXPECT_EQ(ReadPlacement("Right"), 812);
}

TEST_F(QVXIndexMakerTest, ClosingWhileBuildingLeavesOnlyWholeIndexes) {
    if (!HaveCommand("xvfb-run") || !HaveCommand("xauth"))
        GTEST_SKIP() << "xvfb-run is not installed";
    const std::string sample = dir + "/sample.flv";
    if (!MakeFlv(sample, 20, 25))
        GTEST_SKIP() << "ffmpeg cannot make a sample";
    // 40 copies: 24 start at once, the rest wait in the slots' queues when the window closes.
    const std::string videos = dir + "/videos";
    ASSERT_EQ(::mkdir(videos.c_str(), 0755), 0);
    const std::string image = ReadFile(sample);
    for (int i = 0; i < 40; ++i)
        std::ofstream(videos + "/v" + std::to_string(100 + i) + ".flv", std::ios::binary) << image;
    std::string want;
    ASSERT_EQ(FLVUtils::FLVIndex::BuildImageFromFile(sample.c_str(), &want), 0u);

    std::string env = "QVX_INDEXMAKER_TEST_FOLDER='" + videos + "' QVX_INDEXMAKER_TEST_CLOSE_EARLY=1 " +
                      "LSAN_OPTIONS=suppressions=" QVX_SOURCE_DIR "/tests/indexmaker/gtk-leaks.supp " +
                      "TSAN_OPTIONS=halt_on_error=1:suppressions=" QVX_SOURCE_DIR "/tests/indexmaker/gtk-races.supp ";
    RunResult r = RunWindowed(env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("closed\t"), std::string::npos) << r.out;

    // Every index there is whole; nothing else (no half-written or temporary file) is left.
    int indexes = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string idx = videos + "/v" + std::to_string(100 + i) + ".flv.idx";
        if (access(idx.c_str(), F_OK) != 0)
            continue;
        ++indexes;
        EXPECT_TRUE(ReadFile(idx) == want) << idx;
    }
    RunResult ls = Run("ls -A '" + videos + "' | grep -v -E '^v[0-9]+[.]flv([.]idx)?$' | wc -l");
    EXPECT_EQ(ls.out, "0\n") << "left over: " << Run("ls -A '" + videos + "'").out;
    EXPECT_LE(indexes, 40);
}
