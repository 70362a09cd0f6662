/*
 * The window side of the index builder: a main window with a menu, a list of FLV files and a
 * status bar, plus text dialogs and a scripted test run driven by environment variables. Commands
 * add files, picked in a dialog or found by a folder scan, by sending WM_LIST_ADDROW to the list
 * control, which hands path and size to the FileListView that runs the builds. The view reports
 * back through the On* callbacks. Each callback queues its change with SWCRunOnUiThread and checks
 * an alive token before it touches the control. The status bar shows the batch status, or the
 * reason of a selected failed row.
 */
#include "indexmaker/window/IndexBuilderApp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "indexmaker/core/BuildIndexFile.h"
#include "indexmaker/core/FolderScan.h"

namespace {

// Keeps the two pointers as given, so both strings must outlive the dialog; here they are
// literals.
class TextDialog : public SWCDialog {
public:
    TextDialog(const char* title, const char* text) : m_title(title), m_text(text) {}

protected:
    const char* GetTitle() override { return m_title; }
    void BuildContent(GtkWidget* area) override {
        GtkWidget* label = gtk_label_new(m_text);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_margin_start(label, 16);
        gtk_widget_set_margin_end(label, 16);
        gtk_widget_set_margin_top(label, 12);
        gtk_widget_set_margin_bottom(label, 12);
        gtk_box_pack_start(GTK_BOX(area), label, TRUE, TRUE, 0);
    }

private:
    const char* m_title;
    const char* m_text;
};

const char kHelpText[] =
    "QVX视频索引文件生成器为FLV视频预先生成索引文件（视频文件名后加\".idx\"，保存在视频旁边）。\n\n"
    "点播时，服务器依靠索引文件快速定位到拖动的位置；没有索引或索引已过期时，服务器会在第一次播放时自己生成，"
    "使第一次播放变慢。用本工具可以提前批量生成索引：\n\n"
    "1. 用“文件”菜单打开FLV文件或整个文件夹；\n"
    "2. 选择“索引 - 开始创建”（F5），每次同时处理24个文件，状态栏显示正在创建的文件；\n"
    "3. “索引进度”一栏随读取进度增长，100%表示完成；显示“失败”的行，选中后状态栏显示原因。\n\n"
    "全部完成后再次选择“开始创建”会重新检查列表中的所有文件：已删除或过期的索引重新生成，失败的文件重试。"
    "“索引 - 清空列表”移除所有未在创建的文件。\n\n"
    "命令行：QVXIndexMaker -f 文件.flv 只为一个文件生成或检查索引，不打开窗口。";

const char kAboutText[] =
    "QVX视频索引文件生成器\n\n为点播的FLV视频批量生成拖动定位用的索引文件。\n\nCopyright (C) Taldor Corvane";

}  // namespace

// ---- FileListCtrl ----

bool FileListCtrl::Create(SWCWindow* parent, IndexBuildFunc build) {
    // The third column draws progress. Creation succeeds only if the wrapped view's Create also
    // returns 0.
    if (!SWCListView::Create(parent, IDC_FILE_LIST, 3))
        return false;
    InsertColumn(FileListView::kColumnName, "文件名称", 400);
    InsertColumn(FileListView::kColumnSize, "文件大小", 100);
    InsertProgressColumn(FileListView::kColumnProgress, "索引进度", 100);
    return m_list.Create(this, build) == 0;
}

bool FileListCtrl::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    switch (message) {
    case WM_LIST_ADDROW:
        *result = m_list.AddRow(reinterpret_cast<const char*>(wParam), *reinterpret_cast<const int64_t*>(lParam));
        return true;
    case WM_LIST_START:
        m_list.StartIndexing();
        *result = 0;
        return true;
    case WM_LIST_CLEAR:
        m_list.Clear();
        *result = 0;
        return true;
    default:
        // Any other message goes to the base list view.
        return SWCListView::WindowProc(message, wParam, lParam, result);
    }
}

void FileListCtrl::OnDestroy() {
    // No file starts after this; the builds already running end, and their workers are joined.
    m_list.Shutdown();
    SWCListView::OnDestroy();
}

void FileListCtrl::OnRowAdded(uint32_t row, const std::string& path, const std::string& size,
                              const std::string& progress) {
    // A queued update that runs after the control is destroyed sees the token false and does
    // nothing. GetHandle covers a control with no widget.
    auto alive = GetAliveToken();
    SWCRunOnUiThread([this, alive, row, path, size, progress] {
        if (!alive->load() || !GetHandle())
            return;
        int r = InsertItem(path.c_str());
        // The widget row must match the row the view assigned; if they are out of step, the update
        // is dropped rather than written to the wrong row.
        if (r != static_cast<int>(row))
            return;
        SetItemText(r, FileListView::kColumnSize, size.c_str());
        FitColumnToText(FileListView::kColumnSize, size.c_str());
        SetItemText(r, FileListView::kColumnProgress, progress.c_str());
        // A row added with the failed text is marked from the start.
        SetRowAlert(r, progress == FileListView::kFailedText);
    });
}

void FileListCtrl::OnRowText(uint32_t row, int column, const std::string& text) {
    auto alive = GetAliveToken();
    SWCRunOnUiThread([this, alive, row, column, text] {
        if (!alive->load() || !GetHandle())
            return;
        SetItemText(static_cast<int>(row), column, text.c_str());
        if (column == FileListView::kColumnSize)
            FitColumnToText(column, text.c_str());
        if (column == FileListView::kColumnProgress) {
            // Progress text decides the mark: the failed text sets it, and any other text clears
            // it, so a retried row loses it. A selected row refreshes the bar so it stays current.
            SetRowAlert(static_cast<int>(row), text == FileListView::kFailedText);
            if (GetSelectedRow() == static_cast<int>(row))
                ShowStatus();
        }
    });
}

void FileListCtrl::OnRowReason(uint32_t row, const std::string& reason) {
    auto alive = GetAliveToken();
    SWCRunOnUiThread([this, alive, row, reason] {
        if (!alive->load() || !GetHandle())
            return;
        // The reason is kept as a row note, shown only while that row is selected and marked.
        SetRowNote(static_cast<int>(row), reason);
        if (GetSelectedRow() == static_cast<int>(row))
            ShowStatus();
    });
}

void FileListCtrl::OnRowRemoved(uint32_t row) {
    auto alive = GetAliveToken();
    SWCRunOnUiThread([this, alive, row] {
        if (alive->load() && GetHandle())
            DeleteItem(static_cast<int>(row));
    });
}

void FileListCtrl::OnStatusText(const std::string& text) {
    auto alive = GetAliveToken();
    SWCRunOnUiThread([this, alive, text] {
        if (!alive->load() || !GetHandle())
            return;
        // What the batch does now: shown even while a failed row stays selected (selecting one again
        // shows its reason).
        m_listStatus = text;
        // m_listStatus is also what ShowStatus falls back to.
        if (m_statusBar)
            m_statusBar->SetText(0, text);
    });
}

void FileListCtrl::OnSelectRow(int) { ShowStatus(); }

void FileListCtrl::ShowStatus() {
    if (!m_statusBar)
        return;
    const int row = GetSelectedRow();
    // A selected marked row shows a failure prefix, its file name and its note. No selection (-1)
    // or an unmarked row shows the last batch status.
    if (row >= 0 && GetRowAlert(row))
        m_statusBar->SetText(0, "失败: " + GetItemText(row, FileListView::kColumnName) + ": " + GetRowNote(row));
    else
        m_statusBar->SetText(0, m_listStatus);
}

// ---- IndexBuilderMainWindow ----

bool IndexBuilderMainWindow::Create(IndexBuildFunc build) {
    const std::vector<SWCMenuItemDef> menu = {
        {-1, "文件(&F)", nullptr},
        {ID_FILE_OPEN, "打开文件...(&O)", "<Control>o"},
        {ID_FILE_OPEN_FOLDER, "打开文件夹...(&S)", "<Control><Shift>o"},
        {0, nullptr, nullptr},
        {ID_APP_EXIT, "退出(&X)", nullptr},
        {-1, "索引(&I)", nullptr},
        {ID_INDEX_START, "开始创建", "F5"},
        {ID_INDEX_CLEAR, "清空列表", "<Control>Delete"},
        {-1, "帮助(&H)", nullptr},
        {ID_HELP_CONTENTS, "帮助内容(&C)", "F1"},
        {ID_APP_ABOUT, "关于...(&A)", nullptr},
    };
    if (!CreateMainWindow("QVX视频索引文件生成器", menu))
        return false;
    gtk_window_set_icon_name(GTK_WINDOW(m_hWnd), "video-x-generic");
    // The list needs the main window as its parent, and gets the status bar only after that; until
    // then ShowStatus does nothing.
    if (!m_list.Create(this, build))
        return false;
    m_list.SetStatusBar(&m_statusBar);
    SetView(&m_list);
    m_statusBar.SetText(0, "就绪");
    return true;
}

std::string IndexBuilderMainWindow::GetMenuHelp(int id) {
    // Each help text has two parts split by a newline; an unknown id gets an empty string.
    switch (id) {
    case ID_FILE_OPEN: return "选择要生成索引的FLV文件\n打开文件";
    case ID_FILE_OPEN_FOLDER: return "添加一个文件夹中的所有FLV文件\n打开文件夹";
    case ID_APP_EXIT: return "退出程序\n退出";
    case ID_INDEX_START: return "为列表中的文件生成索引; 再次开始会重新检查全部文件\n开始创建";
    case ID_INDEX_CLEAR: return "从列表中移除所有未在创建的文件\n清空列表";
    case ID_HELP_CONTENTS: return "显示帮助\n帮助";
    case ID_APP_ABOUT: return "显示程序信息\n关于";
    default: return {};
    }
}

intptr_t IndexBuilderMainWindow::OnCommand(uintptr_t wParam, intptr_t) {
    switch (SWCLoWord(wParam)) {
    case ID_FILE_OPEN: AddFilesCommand(); break;
    case ID_FILE_OPEN_FOLDER: AddFolderCommand(); break;
    // Exit goes through WM_CLOSE, so it meets the same confirmation as closing the window.
    case ID_APP_EXIT: SendMessage(WM_CLOSE); break;
    case ID_INDEX_START: m_list.SendMessage(WM_LIST_START); break;
    case ID_INDEX_CLEAR: m_list.SendMessage(WM_LIST_CLEAR); break;
    case ID_HELP_CONTENTS: {
        // The dialog lives on the stack only for its modal run.
        TextDialog help("帮助", kHelpText);
        help.DoModal(this);
        break;
    }
    case ID_APP_ABOUT: {
        TextDialog about("关于QVX视频索引文件生成器", kAboutText);
        about.DoModal(this);
        break;
    }
    default: break;
    }
    return 0;
}

bool IndexBuilderMainWindow::OnClose() {
    // Closing stops the builds that have not started yet: only then is there anything to confirm.
    if (m_list.GetList().IsBuilding() && SWCMessageBoxYesNo(this, "确定要退出吗?", "退出程序") != IDYES)
        return false;
    // The quit is posted only once the close is allowed; returning false keeps the window open.
    SWCApp::PostQuitMessage(0);
    return true;
}

void IndexBuilderMainWindow::AddFilesCommand() {
    const char* home = std::getenv("HOME");
    // Starts in HOME, or in "/" when it is unset; the pattern accepts .flv in any letter case.
    AddFiles(SWCOpenFileDialog(this, "Flash Video File(*.flv)", "*.[fF][lL][vV]", home ? home : "/", true));
}

void IndexBuilderMainWindow::AddFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        int64_t size = FileSizeOf(path);
        // A picked file that is now gone or not a regular file (size -1) is skipped silently.
        if (size < 0)
            continue;
        m_list.SendMessage(WM_LIST_ADDROW, reinterpret_cast<uintptr_t>(path.c_str()),
                           reinterpret_cast<intptr_t>(&size));
    }
}

void IndexBuilderMainWindow::AddFolderCommand() {
    std::string folder = SWCFolderDialog(this, "选择文件夹");
    if (folder.empty())
        return;
    // Only Yes scans subfolders; any other answer scans the chosen folder alone.
    bool recursive = SWCMessageBoxYesNo(this, "是否添加所有子文件夹？", "提示") == IDYES;
    ScanFolder(folder, recursive);
}

void IndexBuilderMainWindow::ScanFolder(const std::string& folder, bool recursive) {
    // Rows arrive in the scan's name order. A folder that cannot be read adds nothing, since the
    // result is not checked. &size points at the callback's parameter, valid only during
    // SendMessage.
    ScanFolderForFlv(folder, recursive, [this](const std::string& path, int64_t size) {
        m_list.SendMessage(WM_LIST_ADDROW, reinterpret_cast<uintptr_t>(path.c_str()),
                           reinterpret_cast<intptr_t>(&size));
    });
}

// ---- IndexBuilderApp ----

bool IndexBuilderApp::InitInstance() {
    // Set first, so that LoadPlacement below reads under this root.
    SetRegistryKey(kRegistryRoot);
    if (!m_window.Create(m_build))
        return false;
    SetMainWindow(&m_window);
    SWCRect r = m_window.LoadPlacement();
    gtk_window_move(GTK_WINDOW(m_window.GetHandle()), r.left, r.top);
    // Width and height come from the corners and are held at 1 or more, because the toolkit takes
    // only positive sizes.
    gtk_window_resize(GTK_WINDOW(m_window.GetHandle()), std::max(r.right - r.left, 1),
                      std::max(r.bottom - r.top, 1));
    m_window.Show(true);
    // Installed last, so a scripted run starts only once the window is shown.
    InstallTestHook();
    return true;
}

namespace {

// A scripted run for the tests: fill the list from a folder, press Start, and once every file has
// finished save a screenshot, print the rows and close through the usual confirmation.
struct TestRun {
    IndexBuilderMainWindow* window;
    // Empty means no screenshot is taken.
    std::string shot;
    // Polls counted by TestTick: at 50 ms each, 1200 of them give up after about a minute.
    int ticks = 0;
};

gboolean TestTick(gpointer data) {
    auto* run = static_cast<TestRun*>(data);
    FileListView& list = run->window->GetListCtrl().GetList();
    // Keeps polling while rows are unfinished and under the limit. Then, finished or not, it
    // schedules the report 400 ms later and removes itself.
    if (list.GetFinished() < list.GetRowCount() && ++run->ticks < 1200)
        return G_SOURCE_CONTINUE;
    // Let the last row updates and the status bar paint before the picture is taken.
    g_timeout_add(400, [](gpointer data) -> gboolean {
        auto* run = static_cast<TestRun*>(data);
        // Runs pending events, so queued row and status updates show before the picture and the
        // printout.
        while (gtk_events_pending())
            gtk_main_iteration();
        if (!run->shot.empty() && !SWCSaveScreenshot(run->window, run->shot.c_str()))
            std::fprintf(stderr, "QVXIndexMaker: screenshot failed\n");
        FileListCtrl& ctrl = run->window->GetListCtrl();
        for (int row = 0; row < ctrl.GetItemCount(); ++row)
            std::printf("row\t%s\t%s\t%s%s\n", ctrl.GetItemText(row, 0).c_str(), ctrl.GetItemText(row, 1).c_str(),
                        ctrl.GetItemText(row, 2).c_str(), ctrl.GetRowAlert(row) ? "\talert" : "");
        std::printf("status\t%s\n", run->window->GetStatusBar().GetText(0).c_str());
        // Each failed row picked in turn, and what the status bar says then.
        for (int row = 0; row < ctrl.GetItemCount(); ++row) {
            if (!ctrl.GetRowAlert(row))
                continue;
            ctrl.SelectRow(row);
            std::printf("selected\t%s\t%s\n", ctrl.GetItemText(row, 0).c_str(),
                        run->window->GetStatusBar().GetText(0).c_str());
        }
        std::fflush(stdout);
        // Goes through OnClose; the message box answer was preset to yes, so the close goes ahead
        // even while building.
        run->window->SendMessage(WM_CLOSE);
        // The report callback is the run's last user, so it frees the run here.
        delete run;
        return G_SOURCE_REMOVE;
    }, run);
    return G_SOURCE_REMOVE;
}

}  // namespace

void IndexBuilderApp::InstallTestHook() {
    const char* folder = std::getenv("QVX_INDEXMAKER_TEST_FOLDER");
    if (folder == nullptr)
        return;
    // Every yes/no box now answers yes without waiting, which lets the scripted close pass the
    // exit confirmation.
    SWCSetMessageBoxAnswer(IDYES);
    const char* shot = std::getenv("QVX_INDEXMAKER_TEST_SHOT");
    auto* run = new TestRun{&m_window, shot ? shot : ""};
    g_timeout_add(200, [](gpointer data) -> gboolean {
        auto* run = static_cast<TestRun*>(data);
        // Read again rather than captured, since the lambda must convert to a plain function
        // pointer for g_timeout_add.
        const char* folder = std::getenv("QVX_INDEXMAKER_TEST_FOLDER");
        run->window->ScanFolder(folder, true);
        // Starts the batch through the same command the menu sends.
        run->window->SendMessage(WM_COMMAND, ID_INDEX_START, 0);
        if (std::getenv("QVX_INDEXMAKER_TEST_CLOSE_EARLY")) {
            // Closing while the slots are busy: what was built by then is reported after the window goes.
            FileListView& list = run->window->GetListCtrl().GetList();
            run->window->SendMessage(WM_CLOSE);
            // list refers into m_window, a member of the app, so it can still be read after the
            // close.
            std::printf("closed\t%u\t%u\n", list.GetFinished(), list.GetRowCount());
            std::fflush(stdout);
            delete run;
            return G_SOURCE_REMOVE;
        }
        // Polls every 50 ms until the batch ends or the limit is reached.
        g_timeout_add(50, TestTick, run);
        return G_SOURCE_REMOVE;
    }, run);
}

int RunIndexBuilderApp(int argc, char** argv) {
    // Without a display the window cannot open: exit 1, with a hint about the command-line mode.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "QVXIndexMaker: cannot open the display; use -f file.flv to index without one\n");
        return 1;
    }
    SWCSetUiThread();
    IndexBuilderApp app(BuildIndexFile);
    if (!app.InitInstance())
        return 1;
    // The run loop's result becomes the window's exit status.
    return app.Run();
}
