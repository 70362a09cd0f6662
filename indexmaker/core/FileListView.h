#pragma once
// The file list of the index tool and its 24 build slots. The list keeps its rows itself (path, size
// text, progress text, and why a failed one failed) and tells a view what changed; the slots build one
// index at a time each on a task manager of their own, and a finished file hands the next waiting row
// to the same slot. Everything here runs under the list's lock, whichever thread calls.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWEvent.h"
#include "NW/NWStrHashTable.h"
#include "indexmaker/core/BuildIndexFile.h"

class FileListView;

// What the list shows: called under the list's lock, from the UI thread or from a worker, so an
// implementation must not block or call back into the list.
class FileListSink {
public:
    virtual ~FileListSink() = default;
    virtual void OnRowAdded(uint32_t row, const std::string& path, const std::string& size,
                            const std::string& progress) = 0;
    virtual void OnRowText(uint32_t row, int column, const std::string& text) = 0;
    // Why the row's file failed; empty when it has not (again).
    virtual void OnRowReason(uint32_t row, const std::string& reason) {}
    // The row is gone; the rows after it move up by one.
    virtual void OnRowRemoved(uint32_t row) {}
    // What the list as a whole is doing: building (which file, how many done) or the batch's outcome.
    virtual void OnStatusText(const std::string& text) = 0;
};

class IndexWorkerSlot : public NW::NWEventFactory {
public:
    enum : uint32_t { kEventBuild = 0x10000 };

    IndexWorkerSlot(FileListView* list, uint32_t number) : m_list(list), m_number(number) {}
    uint32_t GetNumber() const { return m_number; }
    // Copies the path into the slot's own memory and queues its build.
    bool PostFile(const std::string& path);
    bool OnEvent(NW::NWEventRecord& record) override;
    // The slot whose build runs on the calling thread, or null.
    static IndexWorkerSlot* Current();

private:
    FileListView* m_list;
    uint32_t m_number;
};

class FileListView {
public:
    static constexpr uint32_t kSlotCount = 24;
    static constexpr int kColumnName = 0, kColumnSize = 1, kColumnProgress = 2;
    // The progress text of a file whose index could not be built.
    static constexpr const char* kFailedText = "失败";
    static constexpr const char* kReadyText = "就绪";

    FileListView();
    ~FileListView();
    FileListView(const FileListView&) = delete;
    FileListView& operator=(const FileListView&) = delete;

    // Starts the task manager and attaches the slots; 0 or the result that stopped it.
    uint32_t Create(FileListSink* sink, IndexBuildFunc build);
    // Stops handing out files, lets the builds in progress finish, and joins the workers. Idempotent.
    void Shutdown();

    // An empty path or one already listed is refused (false); a listed one takes the size given, which
    // may have changed since. An empty file is listed as failed.
    bool AddRow(const char* path, int64_t size);
    // Hands waiting rows to idle slots. With nothing being built every row goes again (a deleted
    // index is rebuilt, a valid one checked, a failed file tried again); during a batch only the rows
    // added since join it.
    void StartIndexing();
    // Removes every row that is not being built, and the waiting ones from the queue.
    void Clear();
    // A slot finished path with result.
    void FileDone(const char* path, IndexWorkerSlot* slot, uint32_t result);
    // A slot's build has read done of total bytes.
    void FileProgress(IndexWorkerSlot* slot, uint64_t done, uint64_t total);

    uint32_t GetRowCount();
    // Rows handed to slots since creation.
    uint32_t GetDispatched();
    std::string GetRowText(uint32_t row, int column);
    // Why the row's file failed, or empty.
    std::string GetRowReason(uint32_t row);
    // Files posted to slots and not yet finished.
    uint32_t GetPending();
    // Files finished (built or failed) since creation.
    uint32_t GetFinished();
    // A file is being built or waits for a slot.
    bool IsBuilding();
    bool IsStopping();

    // The size column's text: bytes below 1000, else decimal units (kB, MB, GB, ...) with one decimal.
    static std::string SizeText(int64_t size);
    // Why the file's index could not be built, in words; looks at the file (a worker's call).
    static std::string FailureReason(const char* path, uint32_t result);

private:
    friend class IndexWorkerSlot;
    enum class State { kListed, kQueued, kBuilding, kDone, kFailed };
    struct Row {
        std::string path;
        std::string size;
        std::string progress;
        std::string reason;
        State state = State::kListed;
        int percent = 0;
    };
    // Under m_lock.
    void PostNextLocked(uint32_t slot);
    void SetProgressLocked(uint32_t row, const std::string& text);
    void SetSizeLocked(uint32_t row, int64_t size);
    void FailLocked(uint32_t row, const std::string& reason);
    void UpdateStatusLocked();
    uint32_t Build(const char* path, IndexWorkerSlot* slot);

    std::mutex m_lock;
    std::condition_variable m_idle;
    std::vector<Row> m_rows;
    NW::NWStrHashMap<uint32_t> m_table;  // path -> row + 1
    std::deque<uint32_t> m_queue;        // rows waiting for a slot
    std::vector<int64_t> m_slotRow;      // the row each slot builds, -1 when idle
    // The percent each slot's row shows, read without the lock: a build reports far more often than
    // its row changes.
    std::unique_ptr<std::atomic<int>[]> m_slotPercent;
    uint32_t m_dispatched = 0;
    uint32_t m_pending = 0;
    uint32_t m_finished = 0;
    // The batch: files queued since the list was last idle, and how they ended.
    uint32_t m_batchTotal = 0;
    uint32_t m_batchDone = 0;
    uint32_t m_batchFailed = 0;
    std::string m_status;
    bool m_stopping = false;
    FileListSink* m_sink = nullptr;
    IndexBuildFunc m_build = nullptr;
    NW::NWTaskMgr* m_tasks = nullptr;
    std::vector<IndexWorkerSlot*> m_slots;
};
