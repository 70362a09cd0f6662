#pragma once
// The desktop tool's window framework over GTK 3: every window or control is an object bound to its
// widget, the toolkit's signals arrive as numbered messages at one framework procedure, and from there
// at the object's virtual operations, as the tool's windows expect. Everything here runs on the UI thread
// unless it says otherwise.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indexmaker/core/SWCMetrics.h"

enum : uint32_t {
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_SIZE = 0x0005,
    WM_CLOSE = 0x0010,
    WM_NCDESTROY = 0x0082,
    WM_COMMAND = 0x0111,
    WM_MENUSELECT = 0x011F,
    WM_MENUCHAR = 0x0120,
    WM_USER = 0x0400,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

inline uint32_t SWCLoWord(uintptr_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
inline uint32_t SWCHiWord(uintptr_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }
inline uintptr_t SWCMakeWParam(uint32_t lo, uint32_t hi) { return (hi & 0xFFFF) << 16 | (lo & 0xFFFF); }

class SWCWindow;

struct SWCMessage {
    SWCWindow* window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Runs fn on the UI thread: at once when called there, else from the main loop. Any thread.
void SWCRunOnUiThread(std::function<void()> fn);
bool SWCIsUiThread();
void SWCSetUiThread();

class SWCWindow {
public:
    SWCWindow();
    virtual ~SWCWindow();
    SWCWindow(const SWCWindow&) = delete;
    SWCWindow& operator=(const SWCWindow&) = delete;

    GtkWidget* GetHandle() const { return m_hWnd; }
    int GetId() const { return m_id; }
    SWCWindow* GetParent() const { return m_parent; }
    const SWCMessage& GetLastMessage() const { return m_msg; }
    static SWCWindow* FromHandle(GtkWidget* widget);

    // Binds an existing widget as a child control (id) of parent; false when already bound elsewhere.
    bool Subclass(GtkWidget* widget, SWCWindow* parent, int id);
    // The framework procedure, synchronously; UI thread only.
    intptr_t SendMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    void Show(bool show);
    void Destroy();

    virtual void OnAttach() {}
    virtual intptr_t DefaultProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
    virtual void OnDestroy();
    virtual void OnNcDestroy();
    virtual intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) { return 0; }
    // A WM_COMMAND of this control, reflected by its parent, by notification code.
    virtual void OnCommandReflect(uint32_t code) {}
    virtual bool OnClose() { return true; }
    virtual bool WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
        return false;
    }

    // A token that tells work queued for the UI thread whether this object still exists.
    std::shared_ptr<std::atomic<bool>> GetAliveToken() const { return m_alive; }

protected:
    void Bind(GtkWidget* widget);
    SWCWindow* FindChild(int id);
    static void _OnDestroySignal(GtkWidget* widget, gpointer self);

    GtkWidget* m_hWnd = nullptr;
    SWCMessage m_msg;
    bool m_isDialog = false;
    bool m_alwaysDefault = false;
    int m_id = 0;
    SWCWindow* m_parent = nullptr;
    std::map<int, SWCWindow*> m_children;
    std::shared_ptr<std::atomic<bool>> m_alive;
};

class SWCControl : public SWCWindow {};

// A report list: columns with headers and widths, grid lines, full-row selection.
class SWCListView : public SWCControl {
public:
    bool Create(SWCWindow* parent, int id, int columns);
    GtkWidget* GetTreeView() const { return m_tree; }
    // A text column; text too long for it ends in an ellipsis.
    void InsertColumn(int column, const char* header, int width);
    // A column drawn as a progress bar: a text "N%" fills it to N percent with the text inside; any
    // other text is shown on an empty bar.
    void InsertProgressColumn(int column, const char* header, int width);
    int InsertItem(const char* text);  // at the end; the row
    void DeleteItem(int row);
    void SetItemText(int row, int column, const char* text);
    std::string GetItemText(int row, int column);
    int GetItemCount();
    // The row the user last picked among the selected ones (the cursor's when it is selected, else
    // the first selected), or -1.
    int GetSelectedRow();
    void SelectRow(int row);
    // A note kept with the row and not shown in a column (why a file failed).
    void SetRowNote(int row, const std::string& note);
    std::string GetRowNote(int row);
    // The selection changed; row as GetSelectedRow.
    virtual void OnSelectRow(int row) {}
    void OnDestroy() override;
    // Widens a column, never narrows it, so that text fits without an ellipsis.
    void FitColumnToText(int column, const char* text);
    // A row drawn on the alert colour (a failed file).
    void SetRowAlert(int row, bool alert);
    bool GetRowAlert(int row);
    static const char* AlertColor() { return "#f6c9c4"; }

private:
    GtkTreeViewColumn* AddColumn(int column, const char* header, int width, GtkCellRenderer* cell);
    static void _OnSelectionChanged(GtkTreeSelection* selection, gpointer self);

    GtkWidget* m_tree = nullptr;
    GtkListStore* m_store = nullptr;
    int m_columns = 0;  // text columns; the model has two more, the row's alert flag and its note
};

// A bar of parts with texts and a size grip, painted by the framework.
class SWCStatusBar : public SWCControl {
public:
    bool Create(SWCWindow* parent, int id, int parts);
    void SetText(int part, const std::string& text);
    std::string GetText(int part) const;
    void Layout();

private:
    static gboolean _Draw(GtkWidget* widget, cairo_t* cr, gpointer self);
    void Paint(cairo_t* cr);
    std::vector<std::string> m_texts;
};

// The band bar under the menu; the tool puts no bands in it, so it only paints its face.
class SWCReBar : public SWCControl {
public:
    bool Create(SWCWindow* parent, int id);
};

// An edge pane of the main window; with nothing docked it stays hidden.
class SWCDockPane : public SWCControl {
public:
    bool Create(SWCWindow* parent, int id);
    bool HasDockedWindow() const { return false; }
};

struct SWCMenuItemDef {
    int id;              // 0: separator; -1: a submenu whose items follow up to the next -1 item at depth 0
    const char* text;    // "&" before the mnemonic
    const char* accel;   // toolkit accelerator ("<Control>o") or null
};

class SWCApp;

class SWCMainWindow : public SWCWindow {
public:
    enum : int { kReBarId = 60000, kStatusBarId = 10064145, kPaneLeft = 12544, kPaneBottom = 12545,
                 kPaneRight = 12546 };

    // Creates the window with its title, menu, bars and panes. False on failure.
    virtual bool CreateMainWindow(const char* title, const std::vector<SWCMenuItemDef>& menu);
    virtual void SavePlacement();
    virtual SWCRect LoadPlacement();

    void OnDestroy() override;
    bool WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override;
    // Menu help text of a command id; empty when it has none.
    virtual std::string GetMenuHelp(int id) { return {}; }

    SWCStatusBar& GetStatusBar() { return m_statusBar; }
    // The edge panes: 0 left, 1 bottom, 2 right.
    SWCDockPane& GetPane(int i) { return m_panes[i]; }
    void SetView(SWCWindow* view);
    GtkWidget* GetMenuBar() const { return m_menuBar; }
    GtkWidget* FindMenuItem(int id);
    // The placement key: the application's registry root followed by "-MainWindow".
    std::string PlacementKey() const;

protected:
    void Layout();
    void ApplyMenuColors();
    static gboolean _OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);

    SWCStatusBar m_statusBar;
    SWCReBar m_reBar;
    SWCDockPane m_panes[3];
    SWCWindow* m_view = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_middle = nullptr;
    GtkWidget* m_menuBar = nullptr;
    GtkAccelGroup* m_accel = nullptr;
    std::map<int, GtkWidget*> m_menuItems;
    // The window's rectangle as last configured: what is saved, since a window being destroyed no
    // longer knows it.
    SWCRect m_rect;
    bool m_rectKnown = false;
};

class SWCApp {
public:
    SWCApp();
    virtual ~SWCApp();
    static SWCApp* Get();

    virtual bool InitInstance() = 0;
    // The message loop: returns the exit code given to PostQuitMessage.
    virtual int Run();
    virtual bool OnIdle() { return false; }

    void SetRegistryKey(const char* root) { m_registryRoot = root; }
    const std::string& GetRegistryKey() const { return m_registryRoot; }
    SWCWindow* GetMainWindow() const { return m_mainWindow; }
    void SetMainWindow(SWCWindow* w) { m_mainWindow = w; }
    static void PostQuitMessage(int code);

private:
    std::string m_registryRoot;
    SWCWindow* m_mainWindow = nullptr;
    int m_exitCode = 0;
    bool m_quit = false;
};

// A modal dialog: run on its own loop until OK or Cancel; returns IDOK or IDCANCEL.
class SWCDialog : public SWCWindow {
public:
    int DoModal(SWCWindow* owner);

protected:
    virtual const char* GetTitle() = 0;
    virtual void BuildContent(GtkWidget* area) = 0;
};

// Yes/No box; IDYES or IDNO. A test may set the answer beforehand (0 asks the user).
int SWCMessageBoxYesNo(SWCWindow* owner, const char* text, const char* caption);
void SWCSetMessageBoxAnswer(int answer);
// File and folder choosers; empty when cancelled.
std::vector<std::string> SWCOpenFileDialog(SWCWindow* owner, const char* filterName, const char* pattern,
                                           const std::string& startFolder, bool multiple);
std::string SWCFolderDialog(SWCWindow* owner, const char* title);
// Saves what the window shows now as a PNG; false on failure.
bool SWCSaveScreenshot(SWCWindow* window, const char* pngPath);
