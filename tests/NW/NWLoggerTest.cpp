#include "NW/NWLogger.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "NW/NWResult.h"
#include "platform/System.h"
#include "platform/Time.h"
#include "support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_UNDER_ASAN 1
#endif
#endif
#if QVX_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace NW;

plat::LocalTime FixedClock()
{
    plat::LocalTime t{};
    t.year = 2014;
    t.month = 11;
    t.day = 5;
    t.hour = 7;
    t.minute = 3;
    t.second = 9;
    return t;
}

const char kStamp[] = "2014.11.05--07:03:09";

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NWLogFile::SetClock(&FixedClock);
        NWLogFile::ResetLineState();
    }
    void TearDown() override
    {
        NWLogFile::SetClock(nullptr);
    }
    static std::string Read(NWLogFile& f)
    {
        f.Flush();
        std::ifstream in(f.GetPath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    qvxtest::TempDir m_temp{"qvx-logtest"};
    const std::string m_dir = m_temp.Path();
};

TEST_F(LogFileTest, PathAndFolder)
{
    NWLogFile named(m_dir, "qvxjs.log");
    EXPECT_TRUE(named.IsOpen());
    EXPECT_EQ(named.GetPath(), m_dir + "/log/qvxjs.log");
    EXPECT_TRUE(plat::DirectoryExists(m_dir + "/log"));
    NWLogFile unnamed(m_dir, nullptr);
    EXPECT_EQ(unnamed.GetPath(), m_dir + "/log/nw_log.log");
}

TEST_F(LogFileTest, ExactLinesAndLineBreaks)
{
    NWLogFile f(m_dir, "a.log");
    f.SetThreshold(6);
    f.Write(NW_LOG_ERROR, "NetConn", 12, "RTMP::NetConn::Close", "a");
    f.Write(NW_LOG_DEBUG, "NWTask", 7, "NW::NWTask::Run", "b");
    // The file's first line has no line feed before it: a file never starts with an empty line.
    std::string expect = std::string("[") + kStamp + "][NetConn:12][error!]:a" + "\n[" + kStamp +
                         "][NWTask:7][debug.]:b";
    EXPECT_EQ(Read(f), expect);

    // A text with a line feed: the next line follows it without one of its own.
    f.Write(NW_LOG_WARNING, "X", 1, "f", "x\n");
    f.Write(NW_LOG_FINEST, "Y", 2, "f", "y");
    expect += std::string("\n[") + kStamp + "][X:1][warning!]:x\n" + "[" + kStamp + "][Y:2][finest.]:y";
    EXPECT_EQ(Read(f), expect);
}

// A name a client chose, logged inside a text: it cannot end the line, start a forged one or colour the
// file when shown on a terminal.
TEST_F(LogFileTest, ControlCharactersOfATextAreEscaped)
{
    NWLogFile f(m_dir, "a.log");
    f.SetThreshold(6);
    f.Write(NW_LOG_ERROR, "NetConn", 3, "f",
            "[1] play x\n[2014.11.05--07:03:09][NetConn:9][error!]:[2] forged\r\x1b[31mred\x1b[0m\x7f");
    EXPECT_EQ(Read(f), std::string("[") + kStamp + "][NetConn:3][error!]:[1] play x\\n[2014.11.05--07:03:09]" +
                           "[NetConn:9][error!]:[2] forged\\r\\x1b[31mred\\x1b[0m\\x7f");
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain 中文 \xF0\x9F\x8E\xA5", "plain 中文 \xF0\x9F\x8E\xA5"},  // characters stay
        {"tab\there", "tab\\there"},
        {"csi \xC2\x9B" "2J", "csi \\u009b2J"},  // C1 controls in UTF-8
        {"nel \xC2\x85.", "nel \\u0085."},
        {"raw \x9B" "2J \xFF \xC0\xAF", "raw \\x9b2J \\xff \\xc0\\xaf"},  // not UTF-8
        {"cut \xE4\xB8", "cut \\xe4\\xb8"},
        {std::string("nul \0 in", 8), "nul \\x00 in"},
        {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NWEscapeControls(c.text), c.shown) << c.text;
}

TEST_F(LogFileTest, LevelWordsAndThresholds)
{
    const char* words[] = {"fatal error!", "error!", "warning!", "information.", "debug.", "fine.", "finest."};
    NWLogFile all(m_dir, "all.log");
    all.SetThreshold(6);
    for (int level = 0; level <= 6; ++level)
        all.Write(level, "F", level, "f", "t");
    all.Write(-1, "F", 0, "f", "never");
    all.Write(7, "F", 0, "f", "never");
    std::string expect;
    for (int level = 0; level <= 6; ++level)
        expect += std::string(level ? "\n[" : "[") + kStamp + "][F:" + std::to_string(level) + "][" + words[level] + "]:t";
    EXPECT_EQ(Read(all), expect);

    NWLogFile two(m_dir, "two.log");
    two.SetThreshold(2);
    for (int level = 0; level <= 6; ++level)
        two.Write(level, "F", level, "f", "t");
    std::string got = Read(two);
    EXPECT_NE(got.find("[F:2][warning!]"), std::string::npos);
    EXPECT_EQ(got.find("[F:3]"), std::string::npos);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);

    NWLogFile off(m_dir, "off.log");  // threshold -1 until set
    off.Write(NW_LOG_FATAL, "F", 1, "f", "t");
    EXPECT_EQ(Read(off), "");
}

TEST_F(LogFileTest, AppendsToAnExistingFile)
{
    {
        NWLogFile f(m_dir, "keep.log");
        f.SetThreshold(6);
        f.Write(NW_LOG_ERROR, "A", 1, "f", "first");
    }
    NWLogFile again(m_dir, "keep.log");
    again.SetThreshold(6);
    again.Write(NW_LOG_ERROR, "A", 2, "f", "second");
    std::string got = Read(again);
    EXPECT_NE(got.find("[A:1][error!]:first"), std::string::npos);
    EXPECT_NE(got.find("[A:2][error!]:second"), std::string::npos);
    EXPECT_LT(got.find("first"), got.find("second"));
    // Only the file's first line goes without the line feed; a later writer's first line has it.
    EXPECT_EQ(got.find('\n'), got.find("first") + 5);
    EXPECT_EQ(got[0], '[');
}

// A new file starts with its first line, whichever sink writes it first (two processes appending to one
// file): the other sink's first line, written after it, is separated by a line feed.
TEST_F(LogFileTest, ANewFileNeverStartsWithAnEmptyLine)
{
    NWLogFile first(m_dir, "new.log"), second(m_dir, "new.log");
    first.SetThreshold(6);
    second.SetThreshold(6);
    second.Write(NW_LOG_ERROR, "B", 1, "f", "two");
    first.Write(NW_LOG_ERROR, "A", 2, "f", "one");
    const unsigned char bytes[2] = {0x41, 0x42};
    first.Dump("A", 3, "f", bytes, 2);
    std::string got = Read(first);
    EXPECT_EQ(got.substr(0, 2), "[2") << got;
    EXPECT_NE(got.find(":two\n[" + std::string(kStamp) + "][A:2][error!]:one\n[" + kStamp + "]:[A:3]"),
              std::string::npos)
        << got;

    NWLogFile dumpFirst(m_dir, "dump-first.log");
    dumpFirst.Dump("D", 4, "f", bytes, 2);
    EXPECT_EQ(Read(dumpFirst).substr(0, 2), "[2");
}

// Every line is in the file as soon as it is logged, so "tail -f" follows a running server, and two
// writers of one file (two processes, here two sinks with streams of their own) keep their lines in order.
TEST_F(LogFileTest, LinesReachTheFileAsTheyAreLogged)
{
    NWLogFile first(m_dir, "shared.log"), second(m_dir, "shared.log");
    first.SetThreshold(6);
    second.SetThreshold(6);
    auto onDisk = [this] {
        std::ifstream in(m_dir + "/log/shared.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    first.Write(NW_LOG_ERROR, "A", 1, "f", "one");
    EXPECT_NE(onDisk().find("[A:1][error!]:one"), std::string::npos) << "not flushed";
    second.Write(NW_LOG_ERROR, "B", 2, "f", "two");
    first.Write(NW_LOG_ERROR, "A", 3, "f", "three");
    const unsigned char bytes[4] = {1, 2, 3, 4};
    second.Dump("B", 4, "f", bytes, 4);
    std::string got = onDisk();
    size_t one = got.find(":one"), two = got.find(":two"), three = got.find(":three"), dump = got.find("01 02 03 04");
    ASSERT_NE(dump, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_LT(three, dump);
}

TEST_F(LogFileTest, HexDumpLayout)
{
    NWLogFile f(m_dir, "dump.log");
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i);
    bytes[1] = ' ';   // shown as a grave accent
    bytes[2] = 0x7F;  // not printable either
    f.Dump("PacketParser", 33, "RTMP::PacketParser::Parse", bytes, 20);
    std::string expect = std::string("[") + kStamp + "]:[PacketParser:33]:[Binary Data:20 bytes.]:\n";
    expect += "41 20 7F 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50         |A``DEFGHIJKLMNOP|\n";
    expect += "51 52 53 54 " + std::string(12 * 3, ' ') + "  " + "        |QRST";
    EXPECT_EQ(Read(f), expect);

    f.Dump("P", 1, "f", nullptr, 5);
    f.Dump("P", 1, "f", bytes, 0);
    EXPECT_EQ(Read(f), expect);  // nothing for no bytes
}

TEST_F(LogFileTest, HexDumpOfWholeLinesAndAShortOne)
{
    NWLogFile f(m_dir, "dump2.log");
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
    f.Dump("P", 2, "f", bytes, 32);
    std::string got = Read(f);
    // The last full line gets no line feed after its bar.
    EXPECT_EQ(got.substr(got.size() - 18), "|qrstuvwxyzabcdef|");
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);

    NWLogFile g(m_dir, "dump3.log");
    g.Dump("P", 3, "f", bytes, 9);  // more than 8 in the short line: no extra two spaces
    std::string tail = Read(g);
    std::string line = tail.substr(tail.rfind('\n') + 1);
    EXPECT_EQ(line, "61 62 63 64 65 66 67 68   69 " + std::string(7 * 3, ' ') + "        |abcdefghi");
}

// A sink that keeps texts, to see what the logger hands out.
class Capture : public NWLogBase {
public:
    void Write(int level, const char* file, int line, const char* function, const char* text) override
    {
        texts.push_back(std::to_string(level) + "|" + file + "|" + std::to_string(line) + "|" + function + "|" + text);
    }
    std::vector<std::string> texts;
};

TEST(NWLogger, EntryFunctionsFormatAndFanOut)
{
    auto* a = new Capture;  // sinks live as long as the process
    auto* b = new Capture;
    NWLogger* logger = NWLogger::Instance();
    size_t before = logger->GetSinkCount();
    logger->AddSink(a);
    logger->AddSink(b);
    EXPECT_EQ(logger->GetSinkCount(), before + 2);
    NWLogFatal("M", 1, "NW::f", "%d", 0);
    NWLogError("M", 2, "NW::f", "%s-%u", "x", 7u);
    NWLogWarning("M", 3, "NW::f", "w");
    NWLogDebug("M", 4, "NW::f", "d%%");
    std::vector<std::string> expect = {"0|M|1|NW::f|0", "1|M|2|NW::f|x-7", "2|M|3|NW::f|w", "4|M|4|NW::f|d%"};
    EXPECT_EQ(a->texts, expect);
    EXPECT_EQ(b->texts, expect);

    std::string longText(6000, 'z');
    NWLogError("M", 5, "NW::f", "%s", longText.c_str());
    EXPECT_EQ(a->texts.back(), "1|M|5|NW::f|" + std::string(4095, 'z'));
}

// The logger and the error-text lock are never destroyed: a worker still logging while the process
// exits (static destructors running) must not touch freed state.
TEST(NWLogger, ThreadsMayLogWhileTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the logger exists, so it runs after anything destroyed at exit and keeps
            // the worker going against that state for a while.
            std::atexit([] { plat::SleepMs(200); });
            class Counter : public NWLogBase {
            public:
                void Write(int, const char*, int, const char*, const char*) override { count.fetch_add(1); }
                std::atomic<int> count{0};
            };
            auto* counter = new Counter;
            counter->SetThreshold(NW_LOG_FINEST);
            NWLogger::Instance()->AddSink(counter);
            class Chatter : public NWThread {
            public:
                Chatter() : NWThread(nullptr, plat::kPriorityNormal) {}
                void Run(void*) override
                {
                    char buf[64];
                    for (uint32_t i = 0;; ++i) {
                        NWErrorString(10054, buf, sizeof buf);
                        NWLogDebug("Chatter", 1, "NW::Chatter::Run", "%u %s", i, buf);
                    }
                }
            };
            (new Chatter)->Start();
            while (counter->count.load() < 1000)
                plat::YieldThread();
#if QVX_UNDER_ASAN
            // Check for leaks now, not at exit: the sanitizer's own exit-time check can deadlock with
            // its report of a fault on the other thread, and a fault must show as a failure.
            __lsan_do_leak_check();
#endif
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NWLogger, AddLogFileReportsAFileThatDidNotOpen)
{
    qvxtest::TempDir temp("qvx-logadd");
    const std::string& dir = temp.Path();
    std::string cwd = plat::CurrentDirectory();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // "log" is a file here, so the folder cannot be made and the file cannot open.
    { std::ofstream(dir + "/log") << "x"; }
    size_t before = NWLogger::Instance()->GetSinkCount();
    EXPECT_FALSE(NWLogger::AddLogFile("qvxjs.log", 6, true));
    EXPECT_EQ(NWLogger::Instance()->GetSinkCount(), before);
    std::remove((dir + "/log").c_str());
    EXPECT_TRUE(NWLogger::AddLogFile("qvxjs.log", 6, true));
    EXPECT_EQ(NWLogger::Instance()->GetSinkCount(), before + 1);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(plat::DirectoryExists(dir + "/log"));
}

TEST(NWLogFile, WithoutTheFolderFlagTheLogGoesBesideTheExecutable)
{
    NWLogFile f("unused-name.log", false);
    EXPECT_EQ(f.GetPath(), plat::ExecutableDirectory() + "/log/unused-name.log");
    std::remove(f.GetPath().c_str());
}

}  // namespace
