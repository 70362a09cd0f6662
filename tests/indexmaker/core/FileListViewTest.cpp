#include "indexmaker/core/FileListView.h"

#include <gtest/gtest.h>
#ifdef QVX_HAVE_GTK
#include <glib.h>
#endif
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"
#include "support/FlvFixture.h"
#include "support/TempDir.h"

namespace {

// A builder that holds every build until the test releases its file, and remembers which slot took it.
struct FakeBuilder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int>> started;  // path, slot number
    std::map<std::string, uint32_t> released;          // path -> result to return
    std::map<std::string, IndexProgress> progress;     // the progress of each build still held
    int running = 0;
    int maxRunning = 0;

    void Release(const std::string& path, uint32_t result = 0) {
        std::lock_guard<std::mutex> l(lock);
        released[path] = result;
        changed.notify_all();
    }
    bool WaitStarted(size_t n) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return started.size() >= n; });
    }
    // Tells the list, as the build of path would, that it has read done of total bytes.
    void Progress(const std::string& path, uint64_t done, uint64_t total) {
        IndexProgress report;
        {
            std::lock_guard<std::mutex> l(lock);
            report = progress[path];
        }
        ASSERT_TRUE(report) << path << " is not being built";
        report(done, total);
    }
};

FakeBuilder* g_fake = nullptr;

uint32_t FakeBuild(const char* path, const IndexProgress& progress) {
    FakeBuilder& f = *g_fake;
    std::unique_lock<std::mutex> l(f.lock);
    IndexWorkerSlot* slot = IndexWorkerSlot::Current();
    f.started.emplace_back(path, slot ? static_cast<int>(slot->GetNumber()) : -1);
    f.progress[path] = progress;
    f.maxRunning = std::max(f.maxRunning, ++f.running);
    f.changed.notify_all();
    f.changed.wait(l, [&] { return f.released.count(path) != 0; });
    f.progress.erase(path);
    --f.running;
    uint32_t result = f.released[path];
    f.released.erase(path);
    return result;
}

struct RecordingSink : FileListSink {
    std::mutex lock;
    std::vector<std::string> status;
    std::vector<std::string> texts;  // "row:text" of the progress column, in order
    std::vector<std::string> sizes;  // "row:text" of the size column, in order
    std::vector<uint32_t> removed;
    int added = 0;
    void OnRowAdded(uint32_t, const std::string&, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> l(lock);
        ++added;
    }
    void OnRowText(uint32_t row, int column, const std::string& text) override {
        std::lock_guard<std::mutex> l(lock);
        if (column == FileListView::kColumnProgress)
            texts.push_back(std::to_string(row) + ":" + text);
        else if (column == FileListView::kColumnSize)
            sizes.push_back(std::to_string(row) + ":" + text);
    }
    void OnRowRemoved(uint32_t row) override {
        std::lock_guard<std::mutex> l(lock);
        removed.push_back(row);
    }
    void OnStatusText(const std::string& text) override {
        std::lock_guard<std::mutex> l(lock);
        status.push_back(text);
    }
    std::string LastStatus() {
        std::lock_guard<std::mutex> l(lock);
        return status.empty() ? std::string() : status.back();
    }
};

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string FileName(int i) { return "/videos/clip" + std::to_string(i) + ".flv"; }

class FileListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        ASSERT_EQ(list.Create(&sink, FakeBuild), 0u);
    }
    void TearDown() override {
        // Anything still held must finish for the workers to be joined.
        std::thread releaser([this] {
            while (!list.IsStopping() || list.GetPending() > 0) {
                for (int i = 0; i < 40; ++i)
                    fake.Release(FileName(i), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        list.Shutdown();
        releaser.join();
        g_fake = nullptr;
    }
    FakeBuilder fake;
    RecordingSink sink;
    FileListView list;
};

}  // namespace

TEST_F(FileListViewTest, RowsAreAddedOnceWithSizeAndProgress) {
    EXPECT_TRUE(list.AddRow("/videos/a.flv", 5000000000LL));
    EXPECT_FALSE(list.AddRow("/videos/a.flv", 5000000000LL));
    EXPECT_FALSE(list.AddRow("", 1));
    EXPECT_FALSE(list.AddRow(nullptr, 1));
    // Paths are not cut at any length.
    std::string longPath = "/videos/" + std::string(600, 'x') + ".flv";
    EXPECT_TRUE(list.AddRow(longPath.c_str(), 100));
    EXPECT_EQ(list.GetRowCount(), 2u);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "5.0\u00a0GB");
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
    EXPECT_EQ(list.GetRowText(1, FileListView::kColumnName), longPath);
    EXPECT_EQ(sink.added, 2);
}

// A size the column can show whole, in the decimal units of the toolkit's own file chooser: binary
// units under decimal labels showed a 300.9 MB file as "287 MB".
TEST(FileListViewSizeTest, SizesInDecimalUnitsAsTheFileChooserShowsThem) {
    const struct {
        int64_t size;
        const char* text;
    } cases[] = {
        {0, "0 字节"},
        {29, "29 字节"},
        {999, "999 字节"},
        {1000, "1.0\u00a0kB"},
        {1024, "1.0\u00a0kB"},
        {1536, "1.5\u00a0kB"},
        // The unit changes at a power of 1000 of the size, not of the rounded value.
        {999999, "1000.0\u00a0kB"},
        {1000000, "1.0\u00a0MB"},
        {300900000, "300.9\u00a0MB"},
        {2698731365LL, "2.7\u00a0GB"},
        {123456789012LL, "123.5\u00a0GB"},
        {5LL << 40, "5.5\u00a0TB"},
        {INT64_MAX, "9.2\u00a0EB"},
        {-1, "?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileListView::SizeText(c.size), c.text) << c.size;
#ifdef QVX_HAVE_GTK
    // The same texts as GLib's own from 1000 bytes on, at every change of unit and where the decimal
    // rounds up; below 1000, GLib's Chinese "字节" for the byte count (checked above).
    for (int64_t unit = 1000;; unit *= 1000) {
        std::vector<int64_t> sizes = {unit - 1, unit, unit + 1, unit * 3 + unit / 20 - 1, unit * 3 + unit / 20};
        const bool last = unit > INT64_MAX / 1000;
        if (!last)  // 999.95 of this unit, shown as 1000.0 of it
            sizes.insert(sizes.end(), {unit * 999 + unit * 19 / 20 - 1, unit * 999 + unit * 19 / 20});
        for (int64_t size : sizes) {
            if (size < 1000)
                continue;
            gchar* glib = g_format_size(guint64(size));
            EXPECT_EQ(FileListView::SizeText(size), glib) << size;
            g_free(glib);
        }
        if (last)
            break;
    }
#endif
}

// An empty file is listed rather than left out, as failed, with the reason.
TEST_F(FileListViewTest, EmptyFileIsListedAsFailedWithItsReason) {
    ASSERT_TRUE(list.AddRow("/videos/empty.flv", 0));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "0 字节");
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "失败");
    EXPECT_EQ(list.GetRowReason(0), "文件为空 (0字节)");
}

TEST_F(FileListViewTest, ThirtyFilesGoThroughTwentyFourSlots) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 100 + i));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(24));
    {
        std::lock_guard<std::mutex> l(fake.lock);
        std::map<std::string, int> slotOf(fake.started.begin(), fake.started.end());
        for (int i = 0; i < 24; ++i)
            EXPECT_EQ(slotOf[FileName(i)], i) << FileName(i);
    }
    EXPECT_EQ(list.GetDispatched(), 24u);
    // Start while everything is busy hands out nothing more: rows 24-29 wait for a free slot.
    list.StartIndexing();
    EXPECT_EQ(list.GetDispatched(), 24u);
    EXPECT_EQ(list.GetPending(), 24u);
    {
        std::lock_guard<std::mutex> l(fake.lock);
        EXPECT_EQ(fake.started.size(), 24u);
    }
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
}

TEST_F(FileListViewTest, FinishedFileHandsTheNextRowToItsSlot) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 100 + i));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(24));
    // Slot 7 finishes first: row 24 goes to slot 7; then slot 3: row 25 goes to slot 3.
    fake.Release(FileName(7));
    ASSERT_TRUE(fake.WaitStarted(25));
    fake.Release(FileName(3), NW::NW_R_INVALIDFILE);
    ASSERT_TRUE(fake.WaitStarted(26));
    {
        std::lock_guard<std::mutex> l(fake.lock);
        EXPECT_EQ(fake.started[24], std::make_pair(FileName(24), 7));
        EXPECT_EQ(fake.started[25], std::make_pair(FileName(25), 3));
    }
    EXPECT_EQ(list.GetRowText(7, FileListView::kColumnProgress), "100%");
    // A failed build is shown as such and keeps its reason (the file is not there at all).
    ASSERT_TRUE(WaitFor([&] { return list.GetRowText(3, FileListView::kColumnProgress) == "失败"; }));
    EXPECT_EQ(list.GetRowReason(3), "文件不存在");
    EXPECT_EQ(sink.LastStatus(), "正在创建索引: " + FileName(0) + " (已完成 2/30)");
    for (int i = 0; i < 30; ++i)
        fake.Release(FileName(i));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 30; }));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(list.GetRowText(i, FileListView::kColumnProgress), i == 3 ? "失败" : "100%") << i;
    EXPECT_EQ(fake.maxRunning, 24);
    EXPECT_EQ(list.GetDispatched(), 30u);
    EXPECT_EQ(sink.LastStatus(), "索引创建完成: 30个文件, 其中1个失败 (选中失败的行可查看原因)");
}

// Each failed row keeps its own reason; a row that goes again loses it until it fails again.
TEST_F(FileListViewTest, TwoFailuresKeepTheirOwnReasons) {
    ASSERT_TRUE(list.AddRow(FileName(0).c_str(), 10));
    ASSERT_TRUE(list.AddRow(FileName(1).c_str(), 10));
    ASSERT_TRUE(list.AddRow(FileName(2).c_str(), 10));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(3));
    fake.Release(FileName(0), NW::NW_R_INVALIDFILE);
    fake.Release(FileName(1), NW::NW_R_NOMEMORY);
    fake.Release(FileName(2));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 3; }));
    EXPECT_EQ(list.GetRowReason(0), "文件不存在");
    EXPECT_EQ(list.GetRowReason(1), "内存不足");
    EXPECT_EQ(list.GetRowReason(2), "");
    EXPECT_EQ(sink.LastStatus(), "索引创建完成: 3个文件, 其中2个失败 (选中失败的行可查看原因)");
    list.StartIndexing();
    EXPECT_EQ(list.GetRowReason(0), "");
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
}

// The progress column moves as the build reads, stops short of 100% until the index is written, and
// the status bar names the file being built.
TEST_F(FileListViewTest, ProgressMovesAsTheFileIsRead) {
    ASSERT_TRUE(list.AddRow(FileName(0).c_str(), 2698731365LL));
    EXPECT_EQ(sink.LastStatus(), "");
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(1));
    EXPECT_EQ(sink.LastStatus(), "正在创建索引: " + FileName(0) + " (已完成 0/1)");
    const uint64_t total = 2698731365ULL;
    fake.Progress(FileName(0), 0, total);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
    fake.Progress(FileName(0), total * 37 / 100 + 1, total);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "37%");
    fake.Progress(FileName(0), total / 10, total);  // never backwards
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "37%");
    fake.Progress(FileName(0), total, total);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "99%");
    fake.Release(FileName(0));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 1; }));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "100%");
    EXPECT_EQ(sink.LastStatus(), "索引创建完成: 1个文件");
    {
        std::lock_guard<std::mutex> l(sink.lock);
        EXPECT_EQ(sink.texts, (std::vector<std::string>{"0:37%", "0:99%", "0:100%"}));
    }
    // The same slot's next build starts its bar from nothing again.
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(2));
    fake.Progress(FileName(0), total / 2 + 1, total);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "50%");
    fake.Release(FileName(0));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 2; }));
}

// Start after a batch goes over every row again (an index deleted meanwhile is built anew); during a
// batch it adds only the rows that have not been built.
TEST_F(FileListViewTest, StartAgainRebuildsFinishedRows) {
    ASSERT_TRUE(list.AddRow(FileName(0).c_str(), 10));
    ASSERT_TRUE(list.AddRow(FileName(1).c_str(), 10));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(2));
    fake.Release(FileName(0));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 1; }));
    // Busy: a new row joins, the finished one is left as it is.
    ASSERT_TRUE(list.AddRow(FileName(2).c_str(), 10));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(3));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "100%");
    fake.Release(FileName(1));
    fake.Release(FileName(2));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 3; }));
    EXPECT_EQ(sink.LastStatus(), "索引创建完成: 3个文件");

    // Idle: every row goes again.
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(6));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
    for (int i = 0; i < 3; ++i)
        fake.Release(FileName(i));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 6; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.GetRowText(i, FileListView::kColumnProgress), "100%");
    std::lock_guard<std::mutex> l(fake.lock);
    EXPECT_EQ(fake.started.size(), 6u);
}

// A file that grows after it was listed: its folder added again shows the new size, and so does each
// build, which reads it as it starts; a size that cannot be read (the file gone) leaves the last one.
TEST_F(FileListViewTest, SizesAreReadAgainWhenAddedAgainAndWhenABuildStarts) {
    qvxtest::TempDir dir;
    const std::string path = dir / "grows.flv";
    ASSERT_TRUE(qvxtest::WriteFile(path, std::string(23, 'x')));
    ASSERT_TRUE(list.AddRow(path.c_str(), 23));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "23 字节");

    ASSERT_TRUE(qvxtest::WriteFile(path, std::string(40, 'x')));
    EXPECT_FALSE(list.AddRow(path.c_str(), 40)) << "listed once";
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "40 字节");

    ASSERT_TRUE(qvxtest::WriteFile(path, std::string(1500, 'x')));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(1));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "1.5\u00a0kB");
    fake.Release(path);
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 1; }));

    // The next build, after it grew again.
    ASSERT_TRUE(qvxtest::WriteFile(path, std::string(2500, 'x')));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(2));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "2.5\u00a0kB");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    fake.Release(path);
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 2; }));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(3));
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "2.5\u00a0kB");
    fake.Release(path);
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 3; }));
    std::lock_guard<std::mutex> l(sink.lock);
    EXPECT_EQ(sink.sizes, (std::vector<std::string>{"0:40 字节", "0:1.5\u00a0kB", "0:2.5\u00a0kB"}));
}

// Clearing removes every row but those being built, which finish in their new places.
TEST_F(FileListViewTest, ClearKeepsOnlyTheRowsBeingBuilt) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 10));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(24));
    fake.Release(FileName(0));
    fake.Release(FileName(1));
    ASSERT_TRUE(fake.WaitStarted(26));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 2; }));
    // Rows 2-25 are being built; 0 and 1 are done; 26-29 wait.
    list.Clear();
    ASSERT_EQ(list.GetRowCount(), 24u);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(list.GetRowText(i, FileListView::kColumnName), FileName(i + 2));
    {
        std::lock_guard<std::mutex> l(sink.lock);
        EXPECT_EQ(sink.removed, (std::vector<uint32_t>{29, 28, 27, 26, 1, 0}));
    }
    // Their ends land on their new rows; nothing that was waiting is built.
    fake.Release(FileName(25), NW::NW_R_INVALIDFILE);
    for (int i = 2; i < 25; ++i)
        fake.Release(FileName(i));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 26; }));
    EXPECT_EQ(list.GetRowText(23, FileListView::kColumnProgress), "失败");
    EXPECT_EQ(list.GetRowText(22, FileListView::kColumnProgress), "100%");
    EXPECT_EQ(sink.LastStatus(), "索引创建完成: 24个文件, 其中1个失败 (选中失败的行可查看原因)");
    {
        std::lock_guard<std::mutex> l(fake.lock);
        EXPECT_EQ(fake.started.size(), 26u);
    }
    // A path cleared away can be listed again; with nothing running the list empties.
    EXPECT_TRUE(list.AddRow(FileName(0).c_str(), 10));
    EXPECT_FALSE(list.AddRow(FileName(2).c_str(), 10));
    list.Clear();
    EXPECT_EQ(list.GetRowCount(), 0u);
    EXPECT_EQ(sink.LastStatus(), "就绪");
}

// Why a file failed, told from what is on the disk.
TEST(FileListViewReasonTest, FailureReasonLooksAtTheFile) {
    qvxtest::TempDir temp("qvx-reason");
    const std::string& dir = temp.Path();
    std::ofstream(dir + "/empty.flv");
    std::ofstream(dir + "/text.flv") << "not a video";
    const struct {
        std::string path;
        uint32_t result;
        std::string reason;
    } cases[] = {
        {dir + "/missing.flv", NW::NW_R_INVALIDFILE, "文件不存在"},
        {dir + "/empty.flv", NW::NW_R_INVALIDFILE, "文件为空 (0字节)"},
        {dir + "/text.flv", NW::NW_R_INVALIDFILE, "不是有效的FLV文件"},
        {dir, NW::NW_R_INVALIDFILE, "这是一个文件夹, 不是FLV文件"},
        {dir + "/text.flv", NW::NW_R_UNEXPECTED, "无法写入索引文件"},
        {dir + "/text.flv", NW::NW_R_NOMEMORY, "内存不足"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileListView::FailureReason(c.path.c_str(), c.result), c.reason) << c.path;
}

TEST_F(FileListViewTest, ShutdownWhileBuildingJoinsAndStartsNothingNew) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 1));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(24));
    std::thread closer([&] { list.Shutdown(); });
    ASSERT_TRUE(WaitFor([&] { return list.IsStopping(); }));
    // The builds in progress run to their end; the waiting files are dropped, not built.
    for (int i = 0; i < 24; ++i)
        fake.Release(FileName(i));
    closer.join();
    EXPECT_EQ(list.GetPending(), 0u);
    std::lock_guard<std::mutex> l(fake.lock);
    EXPECT_EQ(fake.started.size(), 24u);
    EXPECT_EQ(fake.running, 0);
}
