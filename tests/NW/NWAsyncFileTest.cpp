/*
 * Tests the asynchronous file layer. A temporary 50000-byte file with a known letter pattern is
 * read and written through a file manager. Each request names the task its completion goes to and
 * an event that comes back to the test's Collector, which returns the finished NWFileEvent. Two
 * tasks on one task manager allow checking that cancelling one task's requests spares the other's.
 * The tests cover end of file, large reads, per-task cancel, read-only files, writes and closing
 * with work queued.
 */
#include "NW/NWAsyncFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NW/NWFile.h"
#include "NW/NWResult.h"
#include "support/TaskTestUtil.h"

using namespace NW;
using namespace std::chrono_literals;

namespace {

// File events come back to the test's task; they are taken as file events.
struct Collector : qvxtest::EventCollector {
    NWFileEvent* Wait(std::chrono::milliseconds limit = 5000ms)
    {
        // The base collector hands back plain task events; every event posted here is a file
        // event, so the cast holds.
        return static_cast<NWFileEvent*>(EventCollector::Wait(limit));
    }
};

class NWAsyncFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tasks = new NWTaskMgr;
        ASSERT_EQ(tasks->Start(2, 0, 0), 0u);
        // The second task exists so the cancel test can cancel one task's reads and not the
        // other's.
        taskA = new NWTask;
        taskB = new NWTask;
        ASSERT_EQ(taskA->Create(tasks, 0), 0u);
        ASSERT_EQ(taskB->Create(tasks, 0), 0u);
        files = new NWAsyncFileMgr;
        ASSERT_EQ(files->Start(0), 0u);
        char tmpl[] = "/tmp/qvx_afileXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        content.resize(50000);
        // The letters repeat every 26 bytes, so a read from the wrong offset usually shows in the
        // compared text.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('A' + (i * 7) % 26);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    void TearDown() override
    {
        NWAsyncFileMgr::Destroy(&files);
        NWTask::Detach(&taskA);
        NWTask::Detach(&taskB);
        NWTaskMgr::Destroy(&tasks);
        unlink(path.c_str());
    }
    NWFileEvent* Event()
    {
        // Each event is marked kEmbedded and owned by the owned vector, which deletes it when the
        // fixture is destroyed.
        auto* ev = new NWFileEvent(nullptr, NW_FILEEVENT_READ, &Collector::Action, &got);
        ev->attributes |= NWTaskEvent::kEmbedded;
        owned.emplace_back(ev);
        return ev;
    }
    static std::string Contents(NWBuffer& b)
    {
        // A string is sized to the readable byte count, and Peek fills it.
        std::string s(b.GetReadable(), 0);
        b.Peek(s.data(), static_cast<uint32_t>(s.size()));
        return s;
    }

    NWTaskMgr* tasks = nullptr;
    NWTask* taskA = nullptr;
    NWTask* taskB = nullptr;
    NWAsyncFileMgr* files = nullptr;
    std::string path;
    std::string content;
    Collector got;
    std::vector<std::unique_ptr<NWFileEvent>> owned;
};

}  // namespace

TEST_F(NWAsyncFileTest, ReadPastTheEndGivesEndOfFile)
{
    NWAsyncFile* f = nullptr;
    ASSERT_EQ(NWAsyncFile::Open(files, path.c_str(), 0, &f), 0u);
    NWBuffer past, tail;
    NWFileEvent* a = Event();
    NWFileEvent* b = Event();
    // Offset 60000 lies wholly past the 50000-byte file. The second read at 49950 asks for 100
    // bytes but only 50 remain.
    ASSERT_EQ(f->Read(&past, 100, 60000, taskA, a), 0u);
    ASSERT_EQ(f->Read(&tail, 100, 49950, taskA, b), 0u);
    ASSERT_EQ(got.Wait(), a);
    EXPECT_EQ(a->result, static_cast<uint32_t>(NW_R_EOF));
    EXPECT_EQ(a->sender, f);
    // The end of the file ends the request that met it; a later one still gets what is there.
    ASSERT_EQ(got.Wait(), b);
    EXPECT_EQ(b->result, static_cast<uint32_t>(NW_R_EOF));
    EXPECT_EQ(b->n, 50u);
    EXPECT_EQ(Contents(tail), content.substr(49950));
    f->Close();
}

TEST_F(NWAsyncFileTest, LargeReadArrivesInBlockSizedPieces)
{
    NWAsyncFile* f = nullptr;
    ASSERT_EQ(NWAsyncFile::Open(files, path.c_str(), 0, &f), 0u);
    NWBuffer buf;
    NWFileEvent* ev = Event();
    ASSERT_EQ(f->Read(&buf, 20000, 1000, taskA, ev), 0u);
    ASSERT_EQ(got.Wait(), ev);
    EXPECT_EQ(ev->result, 0u);
    EXPECT_EQ(ev->n, 20000u);
    // The event's offset is the one after the data: 1000 + 20000 = 21000.
    EXPECT_EQ(ev->offset, 21000u);
    EXPECT_EQ(Contents(buf), content.substr(1000, 20000));
    // The 20000 bytes land in three blocks of the buffer.
    EXPECT_EQ(buf.GetBlockCount(), 3u);
    f->Close();
}

TEST_F(NWAsyncFileTest, CancellingOneTasksReadsLeavesTheOthers)
{
    NWAsyncFile* f = nullptr;
    ASSERT_EQ(NWAsyncFile::Open(files, path.c_str(), 0, &f), 0u);
    // Reads are served one at a time in order while the test is still queuing them, so how many of A's
    // are done before the cancel depends on timing; a round where all of them were done shows nothing,
    // and the round is tried again.
    constexpr int kN = 200;
    // Offsets cycle through 0..39000, so every 1000-byte read fits in the file.
    auto offset = [](int i) { return static_cast<size_t>(i % 40) * 1000; };
    int canceledA = 0;
    for (int round = 0; round < 10 && canceledA == 0; ++round) {
        std::vector<NWBuffer> bufs(2 * kN);
        std::vector<NWFileEvent*> evs(2 * kN);
        for (int i = 0; i < 2 * kN; ++i) {
            evs[i] = Event();
            // Even indexes go to task A and odd indexes to task B, interleaved in one queue.
            ASSERT_EQ(f->Read(&bufs[i], 1000, offset(i), i % 2 ? taskB : taskA, evs[i]), 0u);
        }
        f->CancelRequests(taskA, NW_AFILE_CANCEL_READ);
        std::vector<uint32_t> results(2 * kN);
        for (int i = 0; i < 2 * kN; ++i) {
            NWFileEvent* ev = got.Wait();
            ASSERT_NE(ev, nullptr);
            // Completions arrive in the order served, not the order posted, so each event is
            // matched back to its index.
            int idx = static_cast<int>(std::find(evs.begin(), evs.end(), ev) - evs.begin());
            ASSERT_LT(idx, 2 * kN);
            results[idx] = ev->result;
            if (ev->result == 0) {
                EXPECT_EQ(Contents(bufs[idx]), content.substr(offset(idx), 1000)) << idx;
            }
        }
        // B's reads all go on; A's were read up to the cancel (the one in flight included, with its
        // data) and canceled from there on.
        for (int i = 0; i < 2 * kN; ++i) {
            if (i % 2) {
                EXPECT_EQ(results[i], 0u) << i;
            } else if (results[i] == NW_R_CANCELED) {
                ++canceledA;
            } else {
                EXPECT_EQ(results[i], 0u) << i;
                // The loop walks A's reads in posting order, so a success after the first cancel
                // would mean the cancel skipped a queued read.
                EXPECT_EQ(canceledA, 0) << "a read of A after a canceled one succeeded: " << i;
            }
        }
    }
    EXPECT_GE(canceledA, 1);
    f->Close();
}

TEST_F(NWAsyncFileTest, AReadOnlyFilePlays)
{
    // The running executable cannot be opened for writing (ETXTBSY), not even by root.
    NWAsyncFile* f = nullptr;
    // /proc/self/exe is a file that exists and starts with the four ELF magic bytes.
    ASSERT_EQ(NWAsyncFile::Open(files, "/proc/self/exe", 0, &f), 0u);
    NWBuffer buf;
    NWFileEvent* ev = Event();
    ASSERT_EQ(f->Read(&buf, 4, 0, taskA, ev), 0u);
    ASSERT_EQ(got.Wait(), ev);
    EXPECT_EQ(ev->result, 0u);
    EXPECT_EQ(Contents(buf), std::string("\x7f" "ELF"));
    f->Close();
    // Opening for write is refused; opening a missing path gives NW_R_FILENOTFOUND.
    EXPECT_NE(NWAsyncFile::Open(files, "/proc/self/exe", NW_FILE_READWRITE, &f), 0u);
    EXPECT_EQ(NWAsyncFile::Open(files, "/nonexistent/file.flv", 0, &f), static_cast<uint32_t>(NW_R_FILENOTFOUND));
}

TEST_F(NWAsyncFileTest, WritesThenReadsBack)
{
    NWAsyncFile* f = nullptr;
    ASSERT_EQ(NWAsyncFile::Open(files, path.c_str(), NW_FILE_READWRITE, &f), 0u);
    NWBuffer out;
    std::string data(30000, 'z');
    out.Write(data.data(), static_cast<uint32_t>(data.size()));
    NWFileEvent* w = Event();
    // The write starts at offset 10000, inside the existing file, and reports all 30000 bytes.
    ASSERT_EQ(f->Write(&out, 10000, taskA, w), 0u);
    ASSERT_EQ(got.Wait(), w);
    EXPECT_EQ(w->result, 0u);
    EXPECT_EQ(w->n, 30000u);
    NWBuffer in;
    NWFileEvent* r = Event();
    ASSERT_EQ(f->Read(&in, 30000, 10000, taskA, r), 0u);
    ASSERT_EQ(got.Wait(), r);
    EXPECT_EQ(Contents(in), data);
    f->Close();
}

TEST_F(NWAsyncFileTest, CloseWithReadsQueuedCompletesThemAndFreesTheFile)
{
    NWAsyncFile* f = nullptr;
    ASSERT_EQ(NWAsyncFile::Open(files, path.c_str(), 0, &f), 0u);
    constexpr int kN = 10;
    NWBuffer bufs[kN];
    for (int i = 0; i < kN; ++i)
        ASSERT_EQ(f->Read(&bufs[i], 100, 0, taskA, Event()), 0u);
    // A null task cancels the queued reads of every task before the close.
    f->CancelRequests(nullptr, NW_AFILE_CANCEL_READ | NW_AFILE_CANCEL_WRITE);
    f->Close();
    // Every queued read still posts its completion, cancelled or not.
    for (int i = 0; i < kN; ++i)
        ASSERT_NE(got.Wait(), nullptr);
    // The worker lets the file go just after it posts the last completion.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A bounded busy wait, up to five seconds, for the file to be let go after the last
    // completion.
    while (files->GetLiveCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(files->GetLiveCount(), 0u);
    NWAsyncFileMgr other;
    // A file manager started with 1 instead of 0 returns NW_R_NOTIMPLEMENTED.
    EXPECT_EQ(other.Start(1), static_cast<uint32_t>(NW_R_NOTIMPLEMENTED));
}
