#include "indexmaker/core/FileListView.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NW/NWResult.h"

namespace {

// A builder that holds every build until the test releases its file, and remembers which slot took it.
struct FakeBuilder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int>> started;  // path, slot number
    std::map<std::string, uint32_t> released;          // path -> result to return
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
};

FakeBuilder* g_fake = nullptr;

uint32_t FakeBuild(const char* path) {
    FakeBuilder& f = *g_fake;
    std::unique_lock<std::mutex> l(f.lock);
    IndexWorkerSlot* slot = IndexWorkerSlot::Current();
    f.started.emplace_back(path, slot ? static_cast<int>(slot->GetNumber()) : -1);
    f.maxRunning = std::max(f.maxRunning, ++f.running);
    f.changed.notify_all();
    f.changed.wait(l, [&] { return f.released.count(path) != 0; });
    --f.running;
    return f.released[path];
}

struct RecordingSink : FileListSink {
    std::mutex lock;
    std::vector<std::string> status;
    int added = 0;
    void OnRowAdded(uint32_t, const std::string&, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> l(lock);
        ++added;
    }
    void OnRowText(uint32_t, int, const std::string&) override {}
    void OnStatusText(const std::string& text) override {
        std::lock_guard<std::mutex> l(lock);
        status.push_back(text);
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
        for (int i = 0; i < 40; ++i)
            fake.Release(FileName(i), 0);
        list.Shutdown();
        g_fake = nullptr;
    }
    FakeBuilder fake;
    RecordingSink sink;
    FileListView list;
};

}  // namespace

TEST_F(FileListViewTest, RowsAreAddedOnceWithSizeAndProgress) {
    EXPECT_TRUE(list.AddRow("/videos/a.flv", 5000000000LL));
    EXPECT_FALSE(list.AddRow("/videos/a.flv", 1));
    EXPECT_FALSE(list.AddRow("", 1));
    EXPECT_FALSE(list.AddRow(nullptr, 1));
    // Paths are not cut at any length.
    std::string longPath = "/videos/" + std::string(600, 'x') + ".flv";
    EXPECT_TRUE(list.AddRow(longPath.c_str(), 0));
    EXPECT_EQ(list.GetRowCount(), 2u);
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnSize), "5000000000 Bytes");
    EXPECT_EQ(list.GetRowText(0, FileListView::kColumnProgress), "0%");
    EXPECT_EQ(list.GetRowText(1, FileListView::kColumnName), longPath);
    EXPECT_EQ(sink.added, 2);
}

TEST_F(FileListViewTest, ThirtyFilesGoThroughTwentyFourSlots) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 100 + i));
    list.StartIndexing();
    ASSERT_TRUE(fake.WaitStarted(24));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> l(fake.lock);
        ASSERT_EQ(fake.started.size(), 24u);
        std::map<std::string, int> slotOf(fake.started.begin(), fake.started.end());
        for (int i = 0; i < 24; ++i)
            EXPECT_EQ(slotOf[FileName(i)], i) << FileName(i);
    }
    EXPECT_EQ(list.GetDispatched(), 24u);
    // Start while everything is busy does not hand out the remaining rows.
    list.StartIndexing();
    EXPECT_EQ(list.GetDispatched(), 30u);  // rows 24-29 queue behind slots 0-5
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
    // A failed build is shown as such, with the reason in the status bar.
    ASSERT_TRUE(WaitFor([&] { return list.GetRowText(3, FileListView::kColumnProgress) == "失败"; }));
    {
        std::lock_guard<std::mutex> l(sink.lock);
        ASSERT_EQ(sink.status.size(), 1u);
        EXPECT_NE(sink.status[0].find("失败"), std::string::npos);
        EXPECT_NE(sink.status[0].find(FileName(3)), std::string::npos);
        EXPECT_NE(sink.status[0].find(FileListView::FailureReason(NW::NW_R_INVALIDFILE)), std::string::npos);
    }
    for (int i = 0; i < 30; ++i)
        fake.Release(FileName(i));
    ASSERT_TRUE(WaitFor([&] { return list.GetFinished() == 30; }));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(list.GetRowText(i, FileListView::kColumnProgress), i == 3 ? "失败" : "100%") << i;
    EXPECT_EQ(fake.maxRunning, 24);
    // Start again after everything was dispatched does nothing.
    list.StartIndexing();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.started.size(), 30u);
    EXPECT_EQ(list.GetDispatched(), 30u);
}

TEST_F(FileListViewTest, ShutdownWhileBuildingJoinsAndStartsNothingNew) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(list.AddRow(FileName(i).c_str(), 1));
    list.StartIndexing();
    list.StartIndexing();  // rows 24-29 now wait in the queues of slots 0-5
    ASSERT_TRUE(fake.WaitStarted(24));
    std::thread closer([&] { list.Shutdown(); });
    ASSERT_TRUE(WaitFor([&] { return list.IsStopping(); }));
    // The builds in progress run to their end; the queued files are dropped, not built.
    for (int i = 0; i < 24; ++i)
        fake.Release(FileName(i));
    closer.join();
    EXPECT_EQ(list.GetPending(), 0u);
    std::lock_guard<std::mutex> l(fake.lock);
    EXPECT_EQ(fake.started.size(), 24u);
    EXPECT_EQ(fake.running, 0);
}
