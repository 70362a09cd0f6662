/*
 * Checks ScanFolderForFlv and FileSizeOf against a fresh temporary folder per test. The fixture
 * writes files and folders under root, and Scan gathers each callback's path, made relative to
 * root, together with the size reported. The expected lists show which entries count: names ending
 * in .flv in any letter case, never a directory with such a name, and subfolders only when
 * recursion is asked for. Results come in byte order of the relative path, so B.FLV sorts before
 * a.flv.
 */
#include "indexmaker/core/FolderScan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace {

class FolderScanTest : public ::testing::Test {
protected:
    // Fills the file with the given count of 'F' bytes so its size is known exactly; zero bytes
    // makes an empty file.
    void Write(const std::string& rel, size_t bytes) {
        std::ofstream(root + "/" + rel, std::ios::binary) << std::string(bytes, 'F');
    }
    // ASSERT inside a void helper ends only this helper, not the calling test. 0755 keeps the
    // folder searchable for the scan.
    void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0755), 0); }

    std::vector<std::pair<std::string, int64_t>> Scan(bool recursive) {
        std::vector<std::pair<std::string, int64_t>> found;
        EXPECT_TRUE(ScanFolderForFlv(root, recursive, [&](const std::string& path, int64_t size) {
            // Cutting root.size() + 1 characters drops root and its slash: root/sub/d.flv becomes
            // sub/d.flv.
            found.emplace_back(path.substr(root.size() + 1), size);
        }));
        return found;
    }

    qvxtest::TempDir temp{"qvx-scan"};
    // Members are built in declaration order, so temp must come before root; swapped, Path would
    // run on an unbuilt TempDir.
    const std::string root = temp.Path();
};

}  // namespace

// Empty files are found too: the list shows them as failed, with the reason, rather than leaving them
// out without a word.
TEST_F(FolderScanTest, FlvFilesOfAnyCaseEmptyOnesToo) {
    Write("a.flv", 10);
    Write("B.FLV", 20);
    Write("c.Flv", 30);
    Write("empty.flv", 0);
    Write("notes.txt", 5);
    Write("movie.flv.idx", 5);
    Write(".flv", 7);
    Mkdir("dir.flv");
    Mkdir("sub");
    Write("sub/d.flv", 40);
    Mkdir("sub/deeper");
    Write("sub/deeper/e.fLV", 50);

    using Found = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(Scan(false), (Found{{".flv", 7}, {"B.FLV", 20}, {"a.flv", 10}, {"c.Flv", 30}, {"empty.flv", 0}}));
    EXPECT_EQ(Scan(true), (Found{{".flv", 7}, {"B.FLV", 20}, {"a.flv", 10}, {"c.Flv", 30}, {"empty.flv", 0},
                                 {"sub/d.flv", 40}, {"sub/deeper/e.fLV", 50}}));
}

TEST_F(FolderScanTest, SymlinkLoopIsScannedOnce) {
    Mkdir("sub");
    Write("sub/a.flv", 10);
    // up points back to root and self to sub itself, so following them blindly would revisit sub
    // without end; each file must appear once.
    ASSERT_EQ(::symlink("..", (root + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (root + "/sub/self").c_str()), 0);
    // A link to a file is followed like the file.
    ASSERT_EQ(::symlink("a.flv", (root + "/sub/link.flv").c_str()), 0);
    using Found = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(Scan(true), (Found{{"sub/a.flv", 10}, {"sub/link.flv", 10}}));
}

TEST_F(FolderScanTest, MissingFolderAndFileSizes) {
    // A missing folder gives false, and FAIL in the callback flags any call at all.
    EXPECT_FALSE(ScanFolderForFlv(root + "/nope", true, [](const std::string&, int64_t) { FAIL(); }));
    Write("x.flv", 3);
    EXPECT_FALSE(ScanFolderForFlv(root + "/x.flv", false, [](const std::string&, int64_t) { FAIL(); }));
    EXPECT_EQ(FileSizeOf(root + "/x.flv"), 3);
    EXPECT_EQ(FileSizeOf(root + "/nope.flv"), -1);
    // A folder is not a file, so its size is -1 like a missing path.
    EXPECT_EQ(FileSizeOf(root), -1);
}
