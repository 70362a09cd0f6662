#pragma once
// The index tool's window: the file list, its menus and dialogs, over the window framework.
#include <memory>
#include <string>

#include "indexmaker/core/FileListView.h"
#include "indexmaker/window/SWCWindow.h"

enum : int {
    ID_FILE_OPEN = 40001,
    ID_FILE_OPEN_FOLDER = 40002,
    ID_INDEX_START = 40005,
    ID_INDEX_CLEAR = 40008,
    ID_APP_ABOUT = 40006,
    ID_HELP_CONTENTS = 40007,
    ID_APP_EXIT = 40010,
    IDC_FILE_LIST = 39265,
};

// Messages of the list.
enum : uint32_t {
    WM_LIST_ADDROW = WM_USER + 1,    // path, pointer to the 64-bit size
    WM_LIST_START = WM_USER + 2,     // none
    WM_LIST_CLEAR = WM_USER + 4,     // none
};

// The list control: shows what the file list holds and forwards the list's messages to it.
class FileListCtrl : public SWCListView, public FileListSink {
public:
    bool Create(SWCWindow* parent, IndexBuildFunc build);
    FileListView& GetList() { return m_list; }
    void SetStatusBar(SWCStatusBar* bar) { m_statusBar = bar; }
    bool WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override;
    void OnDestroy() override;

    void OnRowAdded(uint32_t row, const std::string& path, const std::string& size,
                    const std::string& progress) override;
    void OnRowText(uint32_t row, int column, const std::string& text) override;
    void OnRowReason(uint32_t row, const std::string& reason) override;
    void OnRowRemoved(uint32_t row) override;
    void OnStatusText(const std::string& text) override;
    void OnSelectRow(int row) override;

private:
    // The status bar: why the selected row failed when it did, else what the list is doing.
    void ShowStatus();

    FileListView m_list;
    SWCStatusBar* m_statusBar = nullptr;
    std::string m_listStatus = FileListView::kReadyText;
};

class IndexBuilderMainWindow : public SWCMainWindow {
public:
    bool Create(IndexBuildFunc build);
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override;
    bool OnClose() override;
    std::string GetMenuHelp(int id) override;

    void AddFilesCommand();
    // Adds the files picked in the dialog; one that cannot be read (gone meanwhile) is left out alone.
    void AddFiles(const std::vector<std::string>& paths);
    void AddFolderCommand();
    // Adds every non-empty FLV of folder (and its subfolders when recursive) to the list.
    void ScanFolder(const std::string& folder, bool recursive);
    FileListCtrl& GetListCtrl() { return m_list; }

private:
    FileListCtrl m_list;
};

class IndexBuilderApp : public SWCApp {
public:
    static constexpr const char* kRegistryRoot = "Software\\Taldor\\Corvane\\QVXIndexMaker\\";

    explicit IndexBuilderApp(IndexBuildFunc build) : m_build(build) {}
    bool InitInstance() override;
    IndexBuilderMainWindow& GetWindow() { return m_window; }

private:
    void InstallTestHook();

    IndexBuildFunc m_build;
    IndexBuilderMainWindow m_window;
};

// Runs the window application; its exit code, or 1 when it cannot start (no display).
int RunIndexBuilderApp(int argc, char** argv);
