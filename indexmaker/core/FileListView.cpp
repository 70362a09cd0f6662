#include "indexmaker/core/FileListView.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "NW/NWResult.h"
#include "NW/NWTask.h"

using namespace NW;

// ---- IndexWorkerSlot ----

namespace {
thread_local IndexWorkerSlot* t_currentSlot = nullptr;
}

IndexWorkerSlot* IndexWorkerSlot::Current() { return t_currentSlot; }

bool IndexWorkerSlot::PostFile(const std::string& path) {
    void* copy = Alloc(path.size() + 1);
    if (copy == nullptr)
        return false;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    return PostEvent(kEventBuild, reinterpret_cast<uintptr_t>(copy), reinterpret_cast<uintptr_t>(m_list), true,
                     nullptr);
}

bool IndexWorkerSlot::OnEvent(NWEventRecord& record) {
    if (record.code != kEventBuild)
        return NWEventFactory::OnEvent(record);
    const char* path = record.P1<const char>();
    FileListView* list = record.P2<FileListView>();
    // Files still queued when the window goes are dropped rather than built.
    t_currentSlot = this;
    uint32_t result = list->IsStopping() ? NW_R_CANCELED : list->Build(path);
    t_currentSlot = nullptr;
    list->FileDone(path, this, result);
    return true;
}

// ---- FileListView ----

FileListView::FileListView() = default;

FileListView::~FileListView() { Shutdown(); }

uint32_t FileListView::Create(FileListSink* sink, IndexBuildFunc build) {
    m_sink = sink;
    m_build = build;
    m_tasks = new NWTaskMgr;
    uint32_t result = m_tasks->Start(kSlotCount, 0, 0);
    if (result != 0) {
        NWTaskMgr::Destroy(&m_tasks);
        return result;
    }
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        IndexWorkerSlot* slot = new IndexWorkerSlot(this, i);
        result = slot->Attach(m_tasks);
        m_slots.push_back(slot);
        if (result != 0) {
            Shutdown();
            return result;
        }
    }
    return 0;
}

void FileListView::Shutdown() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopping = true;
        m_idle.wait(lock, [this] { return m_pending == 0; });
    }
    for (IndexWorkerSlot* slot : m_slots)
        slot->Detach();
    // Joining the workers also waits for a drain that is still unwinding after its last FileDone.
    if (m_tasks)
        NWTaskMgr::Destroy(&m_tasks);
    for (IndexWorkerSlot* slot : m_slots)
        delete slot;
    m_slots.clear();
}

std::string FileListView::SizeText(int64_t size) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 " Bytes", size);
    return text;
}

std::string FileListView::FailureReason(uint32_t result) {
    switch (result) {
    case NW_R_INVALIDFILE: return "无法读取或不是有效的FLV文件";
    case NW_R_UNEXPECTED: return "无法写入索引文件";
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
    if (m_table.Find(path))
        return false;
    uint32_t row = static_cast<uint32_t>(m_rows.size());
    if (!m_table.Set(path, row + 1))
        return false;
    m_rows.push_back({path, SizeText(size), "0%"});
    if (m_sink)
        m_sink->OnRowAdded(row, m_rows[row].path, m_rows[row].size, m_rows[row].progress);
    return true;
}

void FileListView::PostRowLocked(uint32_t row, IndexWorkerSlot* slot) {
    ++m_dispatched;
    if (slot->PostFile(m_rows[row].path)) {
        ++m_pending;
    } else {
        m_rows[row].progress = kFailedText;
        ++m_finished;
        if (m_sink) {
            m_sink->OnRowText(row, kColumnProgress, m_rows[row].progress);
            m_sink->OnStatusText("失败: " + m_rows[row].path + ": " + FailureReason(NW_R_NOMEMORY));
        }
    }
}

void FileListView::StartIndexing() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopping || m_slots.empty())
        return;
    uint32_t rows = static_cast<uint32_t>(m_rows.size());
    for (uint32_t i = 0; i < kSlotCount && m_dispatched < rows; ++i)
        PostRowLocked(m_dispatched, m_slots[i]);
}

void FileListView::FileDone(const char* path, IndexWorkerSlot* slot, uint32_t result) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending > 0)
        --m_pending;
    if (!m_stopping) {
        ++m_finished;
        if (uint32_t* cell = m_table.Find(path)) {
            uint32_t row = *cell - 1;
            m_rows[row].progress = result == 0 ? "100%" : kFailedText;
            if (m_sink) {
                m_sink->OnRowText(row, kColumnProgress, m_rows[row].progress);
                if (result != 0)
                    m_sink->OnStatusText("失败: " + m_rows[row].path + ": " + FailureReason(result));
            }
        }
        if (m_dispatched < m_rows.size())
            PostRowLocked(m_dispatched, slot);
    }
    if (m_pending == 0)
        m_idle.notify_all();
}

uint32_t FileListView::Build(const char* path) { return m_build ? m_build(path) : NW_R_NOTIMPLEMENTED; }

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
    return column == kColumnName ? r.path : column == kColumnSize ? r.size : r.progress;
}

uint32_t FileListView::GetPending() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

uint32_t FileListView::GetFinished() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_finished;
}

bool FileListView::IsStopping() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopping;
}
