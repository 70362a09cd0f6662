/*
 * Tests the disk file layer in a temporary directory for each test. NWDiskFile is checked for the
 * access each fopen-style mode gives, its stored error text, sizes, seeks and end-of-file, and
 * positions past 4 GiB, which NWFIStream also reads. nw_file_create_shared is checked for
 * temporary, exclusive and append flags and for file permissions. The remaining tests cover
 * directory, size and path helpers.
 */
#include "NW/NWFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "NW/NWStream.h"
#include "platform/Error.h"
#include "support/TempDir.h"

using namespace NW;

namespace {

class NWFileTest : public ::testing::Test {
protected:
    // Joins the name onto the fixture's temporary directory.
    std::string Path(const char* name) const { return m_dir / name; }

    static void Put(const std::string& path, const std::string& content) {
        // The temporary stream flushes and closes at the end of this statement, so the content is
        // on disk before the next open.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Get(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    qvxtest::TempDir m_dir{"qvx-file"};
};

}  // namespace

TEST_F(NWFileTest, OpenModeTable) {
    struct Case {
        const char* mode;
        bool exists;         // the file is there before the open
        bool opens;
        bool canRead;
        bool canWrite;
        const char* after;   // content after writing "XY" at the start (null: no write)
    } cases[] = {
        {"rb", false, false, false, false, nullptr},
        {"rb", true, true, true, false, nullptr},
        {"r", true, true, true, false, nullptr},
        {"wb", false, true, false, true, "XY"},
        {"wb", true, true, false, true, "XY"},   // truncated
        {"r+", false, true, true, true, "XY"},   // created when missing
        {"r+", true, true, true, true, "XYcdef"},
        {"w+b", true, true, true, true, "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.exists ? " existing" : " missing"));
        std::string path = Path("mode.bin");
        ::unlink(path.c_str());
        if (c.exists)
            Put(path, "abcdef");
        NWDiskFile f;
        int r = f.Open(path.c_str(), c.mode);
        ASSERT_EQ(r == 0, c.opens) << f.GetErrorText();
        if (!c.opens)
            continue;
        char byte;
        // A result of 0 counts as readable: "w+b" truncates, so its read returns 0 bytes, while
        // "wb" fails the read.
        EXPECT_EQ(f.Read(&byte, 1) >= 0, c.canRead);
        // Rewinding puts the write at the start whatever the read did, so "XY" lands over the
        // first two bytes.
        f.Seek(0, NW_SEEK_SET);
        EXPECT_EQ(f.Write("XY", 2) == 2, c.canWrite);
        f.Close();
        if (c.after) {
            EXPECT_EQ(Get(path), c.after);
        }
    }
}

TEST_F(NWFileTest, MissingFileStoresTheOpenFailureText) {
    NWDiskFile f;
    std::string path = Path("nope.flv");
    EXPECT_EQ(f.Open(path.c_str(), "rb"), -1);
    // The text carries the path, the mode and the error code.
    std::string expected = "Failed to open file \"" + path + "\" with \"rb\" mode![Error code : 2]";
    EXPECT_EQ(std::string(f.GetErrorText()), expected);
    EXPECT_FALSE(f.IsOpen());
    char b;
    EXPECT_EQ(f.Read(&b, 1), -1);
    // rfind at position 0 checks for a prefix; the failed Read replaced the open error with a
    // handle error.
    EXPECT_EQ(std::string(f.GetErrorText()).rfind("Invalid disk file handler![Error code : ", 0), 0u);
}

TEST_F(NWFileTest, SizesPositionsAndEof) {
    std::string path = Path("data.bin");
    NWDiskFile f;
    ASSERT_EQ(f.Open(path.c_str(), "w+b"), 0);
    EXPECT_EQ(f.GetSize(), 0);
    EXPECT_EQ(f.Write("0123456789", 10), 10);
    EXPECT_EQ(f.GetSize(), 10);
    EXPECT_TRUE(f.IsEof());
    // Seek returns the new position: 10 minus 4 is 6.
    EXPECT_EQ(f.Seek(-4, NW_SEEK_END), 6);
    EXPECT_FALSE(f.IsEof());
    EXPECT_EQ(f.Tell(), 6);  // IsEof put the position back
    char buf[8] = {};
    // Asking for 8 bytes with 4 left returns 4, and the zeroed buffer keeps the string terminated.
    EXPECT_EQ(f.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf), "6789");
    EXPECT_EQ(f.Flush(), 0);
    EXPECT_EQ(f.Remove(), 0);
    EXPECT_FALSE(nw_file_exists(path.c_str()));
}

// FLV files may pass 4 GiB: positions and sizes are 64-bit all the way. The file is sparse, so the test
// costs no disk space.
TEST_F(NWFileTest, FileAboveFourGiB) {
    std::string path = Path("big.flv");
    // 5 GiB plus 123 bytes, beyond any 32-bit offset.
    const int64_t far = (int64_t(5) << 30) + 123;  // 5 GiB and a bit
    {
        NWDiskFile f;
        ASSERT_EQ(f.Open(path.c_str(), "wb"), 0);
        // Seeking past the end of a file opened with "wb" leaves a hole that the write of "TAIL"
        // ends.
        ASSERT_EQ(f.Seek(far, NW_SEEK_SET), far);
        ASSERT_EQ(f.Write("TAIL", 4), 4);
        EXPECT_EQ(f.GetSize(), far + 4);
    }
    // The size is read by path after f's scope has ended.
    EXPECT_EQ(nw_file_size(path.c_str()), far + 4);
    NWFIStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    EXPECT_EQ(in.Size(), uint64_t(far + 4));
    EXPECT_EQ(in.Seek(far, NW_SEEK_SET), far);
    EXPECT_EQ(in.Tell(), uint64_t(far));
    EXPECT_EQ(in.Available(), 4u);
    uint32_t tail = 0;
    EXPECT_EQ(in.ReadUInt32(tail), 4u);
    // ReadUInt32 takes the first byte as the most significant.
    EXPECT_EQ(tail, 0x5441494Cu);  // "TAIL"
    // Back returns the negative distance moved and leaves the position 2 bytes before the end.
    EXPECT_EQ(in.Back(2), -2);
    EXPECT_EQ(in.Tell(), uint64_t(far + 2));
    in.Close();
    EXPECT_TRUE(nw_file_remove(path.c_str()));
}

TEST_F(NWFileTest, TemporaryFilesLeaveNoName) {
    std::string path = Path("scratch.tmp");
    plat::FileHandle h = nw_file_create_shared(path.c_str(), NW_FILE_READWRITE | NW_FILE_CREATE | NW_FILE_TEMPORARY);
    ASSERT_NE(h, plat::kInvalidFile);
    // With NW_FILE_TEMPORARY the name is already gone, yet the handle still writes and reads at
    // offset 0.
    EXPECT_FALSE(nw_file_exists(path.c_str()));
    EXPECT_EQ(plat::FileWrite(h, "abc", 3), 3);
    char back[3];
    EXPECT_EQ(plat::FileReadAt(h, back, 3, 0), 3);
    plat::FileClose(h);
}

TEST_F(NWFileTest, CreationFlags) {
    std::string path = Path("flags.bin");
    uint32_t createNew = NW_FILE_WRITE | NW_FILE_CREATE | NW_FILE_EXCLUSIVE;
    plat::FileHandle h = nw_file_create_shared(path.c_str(), createNew);
    ASSERT_NE(h, plat::kInvalidFile);
    plat::FileClose(h);
    EXPECT_EQ(nw_file_create_shared(path.c_str(), createNew), plat::kInvalidFile);
    EXPECT_EQ(plat::GetLastError(), 17u);  // already exists
    Put(path, "hello");
    h = nw_file_create_shared(path.c_str(), NW_FILE_WRITE | NW_FILE_APPEND);
    ASSERT_NE(h, plat::kInvalidFile);
    plat::FileWrite(h, "!", 1);
    plat::FileClose(h);
    EXPECT_EQ(Get(path), "hello!");
    // Files are made close-on-exec and with the umask applied.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022, for example, 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(NWFileTest, FilesystemQueries) {
    std::string sub = Path("sub");
    EXPECT_TRUE(nw_make_directory(sub.c_str()));
    // A directory that already exists still counts as success.
    EXPECT_TRUE(nw_make_directory(sub.c_str()));  // already there
    EXPECT_TRUE(nw_path_is_directory(sub.c_str()));
    EXPECT_FALSE(nw_file_remove(Path("missing").c_str()));
    EXPECT_EQ(nw_file_size(Path("missing").c_str()), -1);
    Put(Path("f"), "abc");
    // A regular file of that name makes the call fail.
    EXPECT_FALSE(nw_make_directory(Path("f").c_str()));
    EXPECT_EQ(nw_file_size(Path("f").c_str()), 3);
    EXPECT_GE(nw_cpu_count(), 1u);
    EXPECT_GT(nw_os_major_version(), 0);
}

TEST(NWPathTest, AbsolutePaths) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"/srv/video", true}, {"\\log\\", true}, {"c:\\media", true}, {"D:", true},
        {"video/a.flv", false}, {"a", false}, {"", false}, {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nw_path_is_absolute(c.path), c.absolute) << (c.path ? c.path : "(null)");
}
