#pragma once
// The file list of the index tool and its 24 build slots. The list keeps its rows itself (path, size
// text, progress text) and tells a view what changed; the slots build one index at a time each on a
// task manager of their own, and a finished file hands the next undispatched row to the same slot.
// Everything here runs under the list's lock, whichever thread calls.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWEvent.h"
#include "NW/NWStrHashTable.h"

class FileListView;

// What the list shows: called under the list's lock, from the UI thread or from a worker, so an
// implementation must not block or call back into the list.
class FileListSink {
public:
    virtual ~FileListSink() = default;
    virtual void OnRowAdded(uint32_t row, const std::string& path, const std::string& size,
                            const std::string& progress) = 0;
    virtual void OnRowText(uint32_t row, int column, const std::string& text) = 0;
    virtual void OnStatusText(const std::string& text) = 0;
};

// Builds one index; returns a result code (0 on success).
typedef uint32_t (*IndexBuildFunc)(const char* flvPath);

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

    FileListView();
    ~FileListView();
    FileListView(const FileListView&) = delete;
    FileListView& operator=(const FileListView&) = delete;

    // Starts the task manager and attaches the slots; 0 or the result that stopped it.
    uint32_t Create(FileListSink* sink, IndexBuildFunc build);
    // Stops handing out files, lets the builds in progress finish, and joins the workers. Idempotent.
    void Shutdown();

    // An empty path or one already listed is refused (false).
    bool AddRow(const char* path, int64_t size);
    void StartIndexing();
    // A slot finished path with result.
    void FileDone(const char* path, IndexWorkerSlot* slot, uint32_t result);

    uint32_t GetRowCount();
    uint32_t GetDispatched();
    std::string GetRowText(uint32_t row, int column);
    // Files posted to slots and not yet finished.
    uint32_t GetPending();
    // Files finished (built or failed) since creation.
    uint32_t GetFinished();
    bool IsStopping();

    // The size column's text and the failure text shown for a result.
    static std::string SizeText(int64_t size);
    static std::string FailureReason(uint32_t result);

private:
    friend class IndexWorkerSlot;
    struct Row {
        std::string path;
        std::string size;
        std::string progress;
    };
    // Under m_lock.
    void PostRowLocked(uint32_t row, IndexWorkerSlot* slot);
    uint32_t Build(const char* path);

    std::mutex m_lock;
    std::condition_variable m_idle;
    std::vector<Row> m_rows;
    NW::NWStrHashMap<uint32_t> m_table;  // path -> row + 1
    uint32_t m_dispatched = 0;
    uint32_t m_pending = 0;
    uint32_t m_finished = 0;
    bool m_stopping = false;
    FileListSink* m_sink = nullptr;
    IndexBuildFunc m_build = nullptr;
    NW::NWTaskMgr* m_tasks = nullptr;
    std::vector<IndexWorkerSlot*> m_slots;
};
