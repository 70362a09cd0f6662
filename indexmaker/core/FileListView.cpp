/*
 * Keeps the index tool's rows and drives their builds. StartIndexing queues rows, and
 * PostNextLocked posts one to an idle slot as a kEventBuild event. That slot's worker runs Build
 * and then FileDone, which records the result and posts the next queued row to the same slot.
 * Rows, queue, slot map and counters are all changed under m_lock, and the sink hears of each
 * change while it is held. m_pending counts posted builds not yet finished. Shutdown waits on
 * m_idle for it to reach zero before it detaches the slots and destroys the task manager.
 */
#include "indexmaker/core/FileListView.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "NW/NWResult.h"
#include "NW/NWTask.h"
#include "indexmaker/core/FolderScan.h"

using namespace NW;

// ---- IndexWorkerSlot ----

namespace {
// Set only for the span of one build on a worker thread, so Current() answers null outside a
// build.
thread_local IndexWorkerSlot* t_currentSlot = nullptr;
}

IndexWorkerSlot* IndexWorkerSlot::Current() { return t_currentSlot; }

bool IndexWorkerSlot::PostFile(const std::string& path) {
    // The path is copied into memory from the slot's Alloc, so the event carries its own copy
    // after the caller's string is gone.
    void* copy = Alloc(path.size() + 1);
    if (copy == nullptr)
        return false;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    return PostEvent(kEventBuild, reinterpret_cast<uintptr_t>(copy), reinterpret_cast<uintptr_t>(m_list), true,
                     nullptr);
}

bool IndexWorkerSlot::OnEvent(NWEventRecord& record) {
    // Event codes other than kEventBuild go to the base factory unchanged.
    if (record.code != kEventBuild)
        return NWEventFactory::OnEvent(record);
    const char* path = record.P1<const char>();
    FileListView* list = record.P2<FileListView>();
    // Files still queued when the window goes are dropped rather than built.
    t_currentSlot = this;
    // A cancelled file still reaches FileDone, so m_pending falls and Shutdown's wait can end.
    uint32_t result = list->IsStopping() ? NW_R_CANCELED : list->Build(path, this);
    t_currentSlot = nullptr;
    list->FileDone(path, this, result);
    return true;
}

// ---- FileListView ----

namespace {

// Shared by AddRow and FailureReason, so a zero-byte file reads the same whether found at listing
// or after a build.
const char kEmptyReason[] = "文件为空 (0字节)";

// Examples: "/a/b.flv" gives "/a", "/b.flv" gives "/", and "b.flv" gives ".".
std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileListView::FileListView() = default;

FileListView::~FileListView() { Shutdown(); }

uint32_t FileListView::Create(FileListSink* sink, IndexBuildFunc build) {
    m_sink = sink;
    m_build = build;
    // One counter per slot, all starting at zero. FileProgress compares against these before
    // taking the lock.
    m_slotPercent.reset(new std::atomic<int>[kSlotCount]);
    for (uint32_t i = 0; i < kSlotCount; ++i)
        m_slotPercent[i] = 0;
    m_tasks = new NWTaskMgr;
    uint32_t result = m_tasks->Start(kSlotCount, 0, 0);
    if (result != 0) {
        // No slot exists yet at this point, so nothing else needs undoing.
        NWTaskMgr::Destroy(&m_tasks);
        return result;
    }
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        IndexWorkerSlot* slot = new IndexWorkerSlot(this, i);
        result = slot->Attach(m_tasks);
        // The slot is kept and marked idle even when Attach failed, so Shutdown detaches and
        // deletes it with the rest. m_slots and m_slotRow stay the same length, indexed by slot
        // number.
        m_slots.push_back(slot);
        m_slotRow.push_back(-1);
        if (result != 0) {
            // m_pending is still zero here, so Shutdown's wait returns at once.
            Shutdown();
            return result;
        }
    }
    return 0;
}

void FileListView::Shutdown() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Once this is set, FileDone stops counting and posting, and OnEvent cancels files already
        // queued on slots.
        m_stopping = true;
        m_queue.clear();
        // m_pending drops only in FileDone. The wait releases the lock so workers can take it to
        // report.
        m_idle.wait(lock, [this] { return m_pending == 0; });
    }
    // The slots are detached before the task manager goes, and deleted only after its workers are
    // joined.
    for (IndexWorkerSlot* slot : m_slots)
        slot->Detach();
    // Joining the workers also waits for a drain that is still unwinding after its last FileDone.
    if (m_tasks)
        NWTaskMgr::Destroy(&m_tasks);
    for (IndexWorkerSlot* slot : m_slots)
        delete slot;
    // A second call, from the destructor, waits on nothing and loops over no slots.
    m_slots.clear();
}

std::string FileListView::SizeText(int64_t size) {
    char text[48];
    if (size < 0)
        return "?";
    if (size < 1000) {
        std::snprintf(text, sizeof text, "%" PRId64 " 字节", size);
        return text;
    }
    // Decimal units with one decimal and a no-break space, as the toolkit's own file chooser shows
    // sizes (g_format_size, in the Chinese locale), so the two agree on every file.
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    int64_t factor = 1000;
    // Example: 1500000 bytes gives 1500000/1000 = 1500 ≥ 1000, so factor becomes 10^6 and unit MB,
    // and the text is "1.5 MB". The unit bound also keeps factor at most 10^18, inside int64.
    while (unit + 1 < sizeof kUnits / sizeof kUnits[0] && size / factor >= 1000) {
        factor *= 1000;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f\u00a0%s", double(size) / double(factor), kUnits[unit]);
    return text;
}

std::string FileListView::FailureReason(const char* path, uint32_t result) {
    switch (result) {
    case NW_R_INVALIDFILE: {
        // The builder says only "cannot be used": find out which way.
        struct stat st;
        // The checks run from plainest cause down. A file that exists, is no folder, has bytes and
        // can be read is called an invalid FLV.
        if (path == nullptr || ::stat(path, &st) != 0)
            return errno == ENOENT ? "文件不存在" : std::string("无法读取文件: ") + std::strerror(errno);
        if (S_ISDIR(st.st_mode))
            return "这是一个文件夹, 不是FLV文件";
        if (st.st_size == 0)
            return kEmptyReason;
        if (::access(path, R_OK) != 0)
            return errno == EACCES ? "没有读取权限" : std::string("无法读取文件: ") + std::strerror(errno);
        return "不是有效的FLV文件";
    }
    case NW_R_UNEXPECTED: {
        // An unexpected result is put down to the index write. The folder is checked for write
        // permission because the index goes beside the FLV.
        const std::string folder = FolderOf(path ? path : "");
        if (::access(folder.c_str(), W_OK) != 0)
            return "无法写入索引文件: 文件夹 " + folder + " 没有写入权限";
        return "无法写入索引文件";
    }
    // PostNextLocked also uses this text when a post cannot allocate its path.
    case NW_R_NOMEMORY: return "内存不足";
    default: break;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s (%u)", NWResultText(result), result);
    return text;
}

bool FileListView::AddRow(const char* path, int64_t size) {
    if (path == nullptr || path[0] == '\0')
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    // Table values are row + 1, hence the - 1.
    if (const uint32_t* listed = m_table.Find(path)) {
        // Added again (its folder, say): the size is the file's now.
        SetSizeLocked(*listed - 1, size);
        return false;
    }
    uint32_t row = static_cast<uint32_t>(m_rows.size());
    // If the table refuses the path, the row is not added and the caller gets false.
    if (!m_table.Set(path, row + 1))
        return false;
    Row r;
    r.path = path;
    r.size = SizeText(size);
    r.progress = "0%";
    // An empty file starts as kFailed, not kListed, so StartIndexing only retries it when nothing
    // is building.
    if (size == 0) {
        // Nothing to index: listed, so that it is not lost without a word, and failed with its reason.
        r.state = State::kFailed;
        r.progress = kFailedText;
        r.reason = kEmptyReason;
    }
    m_rows.push_back(r);
    if (m_sink) {
        m_sink->OnRowAdded(row, m_rows[row].path, m_rows[row].size, m_rows[row].progress);
        if (!m_rows[row].reason.empty())
            m_sink->OnRowReason(row, m_rows[row].reason);
    }
    return true;
}

void FileListView::SetProgressLocked(uint32_t row, const std::string& text) {
    // Unchanged text skips the sink, so repeated percents cause no redraw.
    if (m_rows[row].progress == text)
        return;
    m_rows[row].progress = text;
    if (m_sink)
        m_sink->OnRowText(row, kColumnProgress, text);
}

void FileListView::SetSizeLocked(uint32_t row, int64_t size) {
    const std::string text = SizeText(size);
    // An unreadable size (negative) keeps the old text rather than turning it into "?".
    if (size < 0 || m_rows[row].size == text)
        return;
    m_rows[row].size = text;
    if (m_sink)
        m_sink->OnRowText(row, kColumnSize, text);
}

void FileListView::FailLocked(uint32_t row, const std::string& reason) {
    m_rows[row].state = State::kFailed;
    m_rows[row].reason = reason;
    SetProgressLocked(row, kFailedText);
    if (m_sink)
        m_sink->OnRowReason(row, reason);
}

void FileListView::PostNextLocked(uint32_t slot) {
    // A failed post fails that row and tries the next, so the slot is not left idle while rows
    // wait.
    while (!m_queue.empty()) {
        uint32_t row = m_queue.front();
        m_queue.pop_front();
        ++m_dispatched;
        // Before the post: the build may report before this returns.
        m_slotPercent[slot] = 0;
        if (m_slots[slot]->PostFile(m_rows[row].path)) {
            m_rows[row].state = State::kBuilding;
            m_slotRow[slot] = row;
            // m_pending rises only after a good post, matching the single decrement in FileDone.
            ++m_pending;
            return;
        }
        FailLocked(row, FailureReason(nullptr, NW_R_NOMEMORY));
        // These rows never reach FileDone, so they are counted here.
        ++m_finished;
        ++m_batchDone;
        ++m_batchFailed;
    }
}

void FileListView::UpdateStatusLocked() {
    std::string text;
    if (m_pending > 0 || !m_queue.empty()) {
        // The first file of the list still being built stands for the batch.
        int64_t first = -1;
        // The lowest row number among busy slots.
        for (int64_t row : m_slotRow)
            if (row >= 0 && (first < 0 || row < first))
                first = row;
        text = "正在创建索引";
        if (first >= 0)
            text += ": " + m_rows[size_t(first)].path;
        text += " (已完成 " + std::to_string(m_batchDone) + "/" + std::to_string(m_batchTotal) + ")";
    } else if (m_batchTotal > 0) {
        text = "索引创建完成: " + std::to_string(m_batchDone) + "个文件";
        if (m_batchFailed > 0)
            text += ", 其中" + std::to_string(m_batchFailed) + "个失败 (选中失败的行可查看原因)";
    } else {
        text = kReadyText;
    }
    // The sink hears only real changes of the status text.
    if (text == m_status)
        return;
    m_status = text;
    if (m_sink)
        m_sink->OnStatusText(text);
}

void FileListView::StartIndexing() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopping || m_slots.empty())
        return;
    const bool busy = m_pending > 0 || !m_queue.empty();
    // Counters reset only when idle, so rows added during a batch extend it rather than start a
    // new one.
    if (!busy)
        m_batchTotal = m_batchDone = m_batchFailed = 0;
    for (uint32_t row = 0; row < m_rows.size(); ++row) {
        Row& r = m_rows[row];
        const bool again = r.state == State::kDone || r.state == State::kFailed;
        // Example: when idle, rows in Done, Failed and Listed states are all queued. During a
        // batch only the Listed one is. Queued and Building rows are never queued twice.
        if (r.state != State::kListed && !(again && !busy))
            continue;
        r.state = State::kQueued;
        r.percent = 0;
        SetProgressLocked(row, "0%");
        if (!r.reason.empty()) {
            r.reason.clear();
            if (m_sink)
                m_sink->OnRowReason(row, r.reason);
        }
        m_queue.push_back(row);
        ++m_batchTotal;
    }
    // Only idle slots get a row here. Busy ones take the next through FileDone.
    for (uint32_t slot = 0; slot < m_slots.size() && !m_queue.empty(); ++slot) {
        if (m_slotRow[slot] < 0)
            PostNextLocked(slot);
    }
    UpdateStatusLocked();
}

void FileListView::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopping)
        return;
    // The waiting rows leave the queue; only rows being built survive.
    m_queue.clear();
    // Maps each old row to its new number, or -1 when removed.
    std::vector<int64_t> newIndex(m_rows.size(), -1);
    std::vector<Row> kept;
    for (uint32_t row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].state == State::kBuilding) {
            newIndex[row] = int64_t(kept.size());
            kept.push_back(std::move(m_rows[row]));
        }
    }
    // From the last row up, so that the rows a view still has keep their numbers until told.
    for (uint32_t row = uint32_t(m_rows.size()); row-- > 0;) {
        if (newIndex[row] < 0 && m_sink)
            m_sink->OnRowRemoved(row);
    }
    m_rows = std::move(kept);
    m_table.Clear();
    for (uint32_t row = 0; row < m_rows.size(); ++row)
        m_table.Set(m_rows[row].path.c_str(), row + 1);
    // Slots are renumbered so FileDone finds a moved row. Example: with rows 1 and 3 building,
    // they become rows 0 and 1, and the sink removes 4, 2 and 0 in that order.
    for (int64_t& row : m_slotRow) {
        if (row >= 0)
            row = newIndex[size_t(row)];
    }
    // The batch restarts as just the builds still running, none done yet.
    m_batchTotal = static_cast<uint32_t>(m_rows.size());
    m_batchDone = m_batchFailed = 0;
    UpdateStatusLocked();
}

void FileListView::FileDone(const char* path, IndexWorkerSlot* slot, uint32_t result) {
    // Looking at the file is blocking work: done here on the worker, before the lock.
    const std::string reason = result != 0 && result != NW_R_CANCELED ? FailureReason(path, result) : std::string();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending > 0)
        --m_pending;
    const uint32_t n = slot->GetNumber();
    // A slot number past the table gives no row.
    const int64_t row = n < m_slotRow.size() ? m_slotRow[n] : -1;
    if (n < m_slotRow.size())
        m_slotRow[n] = -1;
    // While stopping, only m_pending moves; rows and counts stay as they were.
    if (!m_stopping) {
        ++m_finished;
        ++m_batchDone;
        if (row >= 0) {
            if (result == 0) {
                m_rows[size_t(row)].state = State::kDone;
                m_rows[size_t(row)].percent = 100;
                SetProgressLocked(uint32_t(row), "100%");
            } else {
                ++m_batchFailed;
                FailLocked(uint32_t(row), reason);
            }
        }
        PostNextLocked(n);
        UpdateStatusLocked();
    }
    // Outside the stopping test, so a waiting Shutdown wakes on the last finish.
    if (m_pending == 0)
        m_idle.notify_all();
}

void FileListView::FileProgress(IndexWorkerSlot* slot, uint64_t done, uint64_t total) {
    const uint32_t n = slot->GetNumber();
    if (total == 0 || n >= kSlotCount)
        return;
    // 100% is for a written index; the bar stops short of it until then.
    const int percent = int(std::min<double>(99, double(std::min(done, total)) * 100 / double(total)));
    // This relaxed read skips the lock for reports that would not raise the percent.
    // PostNextLocked zeroes it before each post.
    if (percent <= m_slotPercent[n].load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    // The slot may already be idle, its FileDone having run first.
    if (m_stopping || m_slotRow[n] < 0)
        return;
    m_slotPercent[n] = percent;
    const uint32_t row = uint32_t(m_slotRow[n]);
    // A row's percent never goes backwards.
    if (percent <= m_rows[row].percent)
        return;
    m_rows[row].percent = percent;
    SetProgressLocked(row, std::to_string(percent) + "%");
}

uint32_t FileListView::Build(const char* path, IndexWorkerSlot* slot) {
    // Without a build function, every file fails through FileDone with NWResultText's text.
    if (!m_build)
        return NW_R_NOTIMPLEMENTED;
    // The size the build finds: the file may have grown since it was listed. Read before the lock.
    const int64_t size = FileSizeOf(path);
    if (size >= 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (const uint32_t* row = m_table.Find(path))
            SetSizeLocked(*row - 1, size);
    }
    // The callback carries the slot, so progress lands on this slot's row. It runs on the building
    // thread.
    return m_build(path, [this, slot](uint64_t done, uint64_t total) { FileProgress(slot, done, total); });
}

// Each getter takes the lock, so a reader on the UI thread sees a value not half-changed by a
// worker.
uint32_t FileListView::GetRowCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<uint32_t>(m_rows.size());
}

uint32_t FileListView::GetDispatched() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dispatched;
}

std::string FileListView::GetRowText(uint32_t row, int column) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (row >= m_rows.size())
        return {};
    const Row& r = m_rows[row];
    // Any column other than name and size answers with the progress text.
    return column == kColumnName ? r.path : column == kColumnSize ? r.size : r.progress;
}

std::string FileListView::GetRowReason(uint32_t row) {
    std::lock_guard<std::mutex> lock(m_lock);
    return row < m_rows.size() ? m_rows[row].reason : std::string();
}
uint32_t FileListView::GetPending() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

bool FileListView::IsBuilding() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending > 0 || !m_queue.empty();
}

uint32_t FileListView::GetFinished() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_finished;
}

bool FileListView::IsStopping() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopping;
}
