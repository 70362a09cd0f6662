#include "platform/File.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

// A host's name goes into temporary file names: it must neither part them (a '.') nor lead out of the
// folder (a '/'), and stays short whatever the system gives.
TEST(PlatFile, TemporaryHostKeepsToSafeCharactersAndALength)
{
    const struct {
        std::string name, host;
    } cases[] = {
        {"media-1", "media-1"},
        {"Media_2", "Media_2"},
        {"srv.example.org", "srv-example-org"},
        {"../x/y", "---x-y"},
        {"h\xC3\xA9te", "h--te"},
        {"", "localhost"},
        {std::string(300, 'a'), std::string(plat::kMaxTemporaryHost, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::TemporaryHost(c.name), c.host) << c.name;
    const std::string name = plat::TemporaryName("/m/a.flv.idx");
    EXPECT_EQ(name.rfind("/m/a.flv.idx.tmp.", 0), 0u) << name;
    EXPECT_EQ(name.find('/', 3), std::string::npos) << name;
}

// A long file name leaves the host's name less room: it is cut so that the temporary's name fits a
// folder, and a temporary so cut, of a process of this host that is gone, is still this host's to remove.
TEST(PlatFile, ALongNameCutsTheHostAndStaysThisHosts)
{
    qvxtest::TempDir dir("qvx-filetest");
    const std::string own = "." + std::to_string(getpid()) + ".", whole = plat::TemporaryName("a");
    const std::string host = whole.substr(6, whole.rfind(own) - 6);  // "a.tmp.<host>.<pid>.<n>"
    for (size_t length = 150; length + 5 + own.size() + 6 <= NAME_MAX; ++length) {
        const std::string name = plat::TemporaryName(dir / std::string(length, 'n'));
        const std::string base = name.substr(name.rfind('/') + 1);
        const std::string cut = base.substr(length + 5, base.rfind(own) - length - 5);
        ASSERT_LE(base.size(), size_t(NAME_MAX)) << base;
        EXPECT_TRUE(!cut.empty() && host.compare(0, cut.size(), cut) == 0) << base;
        EXPECT_TRUE(cut == host || base.size() == NAME_MAX) << base;
        EXPECT_TRUE(std::ofstream(name).good()) << base;
    }
    if (host.size() < 2)
        GTEST_SKIP() << "the host's name is too short to be cut: " << host;
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // Indexes whose temporaries, with the host cut by a byte, are as long as a name can be, and a byte less.
    const std::string cut = host.substr(0, host.size() - 1), tail = "." + std::to_string(gone) + ".0";
    const std::string longest(NAME_MAX - 5 - cut.size() - tail.size(), 'l'), shorter = longest.substr(1);
    const struct {
        std::string index, host;
        bool kept;
    } cases[] = {
        {longest, cut, false},
        {longest, "~" + cut.substr(1), true},  // another host, cut the same way
        {shorter, cut, true},                   // a name that was not cut: another host's
    };
    for (const auto& c : cases)
        ASSERT_TRUE(std::ofstream(dir / (c.index + ".tmp." + c.host + tail)).good()) << c.host;
    plat::RemoveStaleTemporaries(dir / longest);
    plat::RemoveStaleTemporaries(dir / shorter);
    for (const auto& c : cases)
        EXPECT_EQ(access((dir / (c.index + ".tmp." + c.host + tail)).c_str(), F_OK) == 0, c.kept) << c.index.size();
}

// Only a regular file opens: a FIFO is refused at once whatever the access (an open of one waits for its
// other end, maybe for good), as are a folder and a device; a regular file opens as before and reads
// and writes with no O_NONBLOCK left on it.
TEST(PlatFile, OnlyARegularFileOpensAndAFifoNeverWaits)
{
    qvxtest::TempDir dir("qvx-filetest");
    const std::string fifo = dir / "f.flv", plain = dir / "p.flv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(std::ofstream(plain).write("abc", 3).good());
    const struct {
        std::string path;
        plat::FileAccess access;
        bool opens;
    } cases[] = {
        {fifo, plat::FileAccess::Read, false},
        {fifo, plat::FileAccess::Write, false},
        {fifo, plat::FileAccess::ReadWrite, false},
        {dir.Path(), plat::FileAccess::Read, false},
        {"/dev/null", plat::FileAccess::Read, false},
        {plain, plat::FileAccess::Read, true},
        {plain, plat::FileAccess::ReadWrite, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        plat::FileOpenOptions options;
        options.access = c.access;
        auto opened = std::async(std::launch::async, [&] { return plat::FileOpen(c.path.c_str(), options); });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waits";
            // The other end, so that the open returns and the test can end.
            const int other = open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            plat::FileClose(opened.get());
            close(other);
            continue;
        }
        const plat::FileHandle h = opened.get();
        EXPECT_EQ(h != plat::kInvalidFile, c.opens);
        if (h == plat::kInvalidFile)
            continue;
        EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
        char got[3] = {};
        EXPECT_EQ(plat::FileRead(h, got, 3), 3);
        plat::FileClose(h);
    }
    EXPECT_TRUE(plat::PathIsRegularFile(plain.c_str()));
    EXPECT_FALSE(plat::PathIsRegularFile(fifo.c_str()));
    EXPECT_FALSE(plat::PathIsRegularFile(dir.Path().c_str()));
    EXPECT_FALSE(plat::PathIsRegularFile((dir / "none").c_str()));
}

}  // namespace
