// The window layer on a private Xvfb display: message routing, close confirmation, menus, and the
// status bar's own painting.
#include <gtest/gtest.h>

#ifdef QVX_HAVE_GTK
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "NW/NWResult.h"
#include "indexmaker/core/BuildIndexFile.h"
#include "indexmaker/window/IndexBuilderApp.h"
#include "support/FlvFixture.h"
#include "support/TempConfigHome.h"

// The toolkit's libraries keep caches until the process ends and run threads the checkers cannot follow
// (they are not built for them); the same lists as the program's window tests read.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\nleak:libgdk_pixbuf-2.0.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libfontconfig.so\ncalled_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
           "called_from_lib:libdbus-1.so\nrace:libfontconfig.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\n"
           "race:libgio-2.0.so\nrace:libgtk-3.so\nrace:libgdk-3.so\nrace:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\nrace:libcairo.so\nrace:libatk-bridge-2.0.so\nrace:libatspi.so\n"
           "race:libdbus-1.so\n";
}

namespace {

pid_t g_xvfb = -1;

// Starts Xvfb on the display number given; true once its socket is there. Another server on that
// number makes it exit at once.
bool StartXvfb(int number) {
    const std::string display = ":" + std::to_string(number);
    g_xvfb = ::fork();
    if (g_xvfb == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (g_xvfb < 0)
        return false;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(g_xvfb, nullptr, WNOHANG) == g_xvfb) {
            g_xvfb = -1;
            return false;
        }
        if (::access(socket.c_str(), F_OK) == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            return true;
        }
        ::usleep(10000);
    }
    ::kill(g_xvfb, SIGTERM);
    ::waitpid(g_xvfb, nullptr, 0);
    g_xvfb = -1;
    return false;
}

bool StartDisplay() {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        return false;
    // Numbers from the process id, away from the ones people and xvfb-run use.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int number = 200 + (::getpid() * 7 + attempt * 131) % 700;
        if (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0)
            continue;
        if (StartXvfb(number))
            return gtk_init_check(nullptr, nullptr);
    }
    return false;
}

class Environment : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_xvfb > 0) {
            ::kill(g_xvfb, SIGTERM);
            ::waitpid(g_xvfb, nullptr, 0);
        }
    }
};

bool g_haveDisplay = false;

// The windows save their placement when they close: into a key store of the test's own.
class SWCWindowTest : public TempConfigHome {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if (!started) {
            started = true;
            ::testing::AddGlobalTestEnvironment(new Environment);
            g_haveDisplay = StartDisplay();
            SWCSetUiThread();
        }
    }
    void SetUp() override {
        TempConfigHome::SetUp();
        if (!g_haveDisplay)
            GTEST_SKIP() << "no Xvfb to open windows on";
    }
    void TearDown() override {
        SWCSetMessageBoxAnswer(0);
        TempConfigHome::TearDown();
    }
    static void Pump() {
        while (gtk_events_pending())
            gtk_main_iteration();
    }
};

struct ProbeWindow : SWCWindow {
    bool Create() {
        Subclass(gtk_window_new(GTK_WINDOW_TOPLEVEL), nullptr, 0);
        return GetHandle() != nullptr;
    }
    intptr_t OnCommand(uintptr_t wParam, intptr_t) override {
        commands.push_back(static_cast<int>(SWCLoWord(wParam)));
        return 0;
    }
    bool OnClose() override { return allowClose; }
    void OnDestroy() override {
        ++destroyed;
        SWCWindow::OnDestroy();
    }
    std::vector<int> commands;
    bool allowClose = false;
    int destroyed = 0;
};

struct ProbeControl : SWCControl {
    void OnCommandReflect(uint32_t code) override { codes.push_back(static_cast<int>(code)); }
    std::vector<int> codes;
};

}  // namespace

TEST_F(SWCWindowTest, CommandsReachTheControlOrTheParent) {
    ProbeWindow parent;
    ASSERT_TRUE(parent.Create());
    ProbeControl button;
    GtkWidget* widget = gtk_button_new();
    ASSERT_TRUE(button.Subclass(widget, &parent, 1001));
    EXPECT_TRUE(button.Subclass(widget, &parent, 1001));  // binding twice is harmless
    ProbeControl other;
    EXPECT_FALSE(other.Subclass(widget, &parent, 1002));  // a widget has one object
    EXPECT_EQ(SWCWindow::FromHandle(widget), &button);

    // A control's notification is reflected to its object; a command of a control without one, or of a
    // menu, goes to the parent.
    parent.SendMessage(WM_COMMAND, SWCMakeWParam(1001, 5), 1);
    parent.SendMessage(WM_COMMAND, SWCMakeWParam(1003, 0), 1);
    parent.SendMessage(WM_COMMAND, SWCMakeWParam(40001, 0), 0);
    EXPECT_EQ(button.codes, std::vector<int>{5});
    EXPECT_EQ(parent.commands, (std::vector<int>{1003, 40001}));
    EXPECT_EQ(parent.GetLastMessage().message, WM_COMMAND);
    gtk_widget_destroy(widget);
    parent.Destroy();
}

TEST_F(SWCWindowTest, CloseAskedThenDestroyed) {
    ProbeWindow w;
    ASSERT_TRUE(w.Create());
    w.SendMessage(WM_CLOSE);
    EXPECT_NE(w.GetHandle(), nullptr);
    EXPECT_EQ(w.destroyed, 0);
    w.allowClose = true;
    w.SendMessage(WM_CLOSE);
    EXPECT_EQ(w.GetHandle(), nullptr);
    EXPECT_EQ(w.destroyed, 1);
}

TEST_F(SWCWindowTest, MainWindowMenusStatusAndCloseConfirmation) {
    IndexBuilderApp app(nullptr);
    IndexBuilderMainWindow& w = app.GetWindow();
    app.SetRegistryKey(IndexBuilderApp::kRegistryRoot);
    ASSERT_TRUE(w.Create(nullptr));
    app.SetMainWindow(&w);
    w.Show(true);
    Pump();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w.GetHandle())), "QVX视频索引文件生成器");
    EXPECT_EQ(w.GetStatusBar().GetText(0), "就绪");

    GtkWidget* open = w.FindMenuItem(ID_FILE_OPEN);
    ASSERT_NE(open, nullptr);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(open)), "打开文件...(_O)");
    for (int id : {ID_FILE_OPEN_FOLDER, ID_APP_EXIT, ID_INDEX_START, ID_INDEX_CLEAR, ID_HELP_CONTENTS, ID_APP_ABOUT})
        EXPECT_NE(w.FindMenuItem(id), nullptr) << id;
    // Pointing at an entry shows its help, up to the line break; the menu closing (id 0) keeps it.
    w.SendMessage(WM_MENUSELECT, ID_FILE_OPEN, 0);
    EXPECT_EQ(w.GetStatusBar().GetText(0), "选择要生成索引的FLV文件");
    w.SendMessage(WM_MENUSELECT, 0, 0);
    EXPECT_EQ(w.GetStatusBar().GetText(0), "选择要生成索引的FLV文件");

    // The list's three columns, and a row added through the list's message.
    FileListCtrl& list = w.GetListCtrl();
    GtkTreeView* tree = GTK_TREE_VIEW(list.GetTreeView());
    ASSERT_EQ(gtk_tree_view_get_n_columns(tree), 3u);
    const char* headers[] = {"文件名称", "文件大小", "索引进度"};
    const int widths[] = {400, 100, 100};
    for (int i = 0; i < 3; ++i) {
        GtkTreeViewColumn* c = gtk_tree_view_get_column(tree, i);
        EXPECT_STREQ(gtk_tree_view_column_get_title(c), headers[i]);
        EXPECT_EQ(gtk_tree_view_column_get_fixed_width(c), widths[i]);
    }
    int64_t size = 123456789012LL;
    EXPECT_EQ(list.SendMessage(WM_LIST_ADDROW, reinterpret_cast<uintptr_t>("/v/a.flv"),
                               reinterpret_cast<intptr_t>(&size)), 1);
    EXPECT_EQ(list.SendMessage(WM_LIST_ADDROW, reinterpret_cast<uintptr_t>("/v/a.flv"),
                               reinterpret_cast<intptr_t>(&size)), 0);
    ASSERT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.GetItemText(0, 1), "123.5\u00a0GB");
    EXPECT_EQ(list.GetItemText(0, 2), "0%");
    // The size fits its column, which keeps its width, so the progress column stays in view.
    EXPECT_EQ(gtk_tree_view_column_get_fixed_width(gtk_tree_view_get_column(tree, 1)), 100);
    // A text wider than its column widens it rather than being clipped; the progress column draws a bar.
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(tree), "123456789012 Bytes");
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    g_object_unref(layout);
    EXPECT_GT(textWidth, 100);
    list.FitColumnToText(1, "123456789012 Bytes");
    EXPECT_GE(gtk_tree_view_column_get_fixed_width(gtk_tree_view_get_column(tree, 1)), textWidth + 4);
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(tree, 2)));
    ASSERT_NE(cells, nullptr);
    EXPECT_TRUE(GTK_IS_CELL_RENDERER_PROGRESS(cells->data));
    g_list_free(cells);

    // Nothing is docked, so the edge panes stay hidden.
    const int paneIds[3] = {SWCMainWindow::kPaneLeft, SWCMainWindow::kPaneBottom, SWCMainWindow::kPaneRight};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(w.GetPane(i).GetHandle(), nullptr);
        EXPECT_EQ(w.GetPane(i).GetId(), paneIds[i]);
        EXPECT_FALSE(gtk_widget_get_visible(w.GetPane(i).GetHandle())) << paneIds[i];
    }

    // Help opens a modal dialog of its own; OK ends it.
    g_timeout_add(100, [](gpointer) -> gboolean {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            if (GTK_IS_DIALOG(l->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "帮助") == 0)
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
        g_list_free(tops);
        return G_SOURCE_REMOVE;
    }, nullptr);
    w.SendMessage(WM_COMMAND, ID_HELP_CONTENTS, 0);
    EXPECT_NE(w.GetHandle(), nullptr);

    // With nothing being built the window closes without a question ("No" would have kept it); the list
    // goes with it.
    SWCSetMessageBoxAnswer(IDNO);
    w.SendMessage(WM_COMMAND, ID_APP_EXIT, 0);
    EXPECT_EQ(w.GetHandle(), nullptr);
    EXPECT_EQ(list.GetHandle(), nullptr);
    EXPECT_TRUE(list.GetList().IsStopping());
}

// The build menu opened and its entry under the pointer: the entry is highlighted in the selection
// colours, keeps the size it had, and the popup keeps room for every entry. The picture of the screen is
// written to the test's temporary folder (SWCWindow-menu.png), like every file a test writes.
TEST_F(SWCWindowTest, MenuEntryUnderThePointerIsHighlightedInPlace) {
    IndexBuilderApp app(nullptr);
    IndexBuilderMainWindow& w = app.GetWindow();
    app.SetRegistryKey(IndexBuilderApp::kRegistryRoot);
    ASSERT_TRUE(w.Create(nullptr));
    app.SetMainWindow(&w);
    w.Show(true);
    Pump();
    GtkWidget* start = w.FindMenuItem(ID_INDEX_START);
    ASSERT_NE(start, nullptr);
    GtkWidget* menu = gtk_widget_get_parent(start);
    ASSERT_TRUE(GTK_IS_MENU(menu));
    GtkWidget* opener = gtk_menu_get_attach_widget(GTK_MENU(menu));
    ASSERT_NE(opener, nullptr);

    gtk_menu_shell_select_item(GTK_MENU_SHELL(w.GetMenuBar()), opener);
    if (!gtk_widget_get_mapped(menu))
        gtk_menu_popup_at_widget(GTK_MENU(menu), opener, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    for (int i = 0; i < 100 && !gtk_widget_get_mapped(menu); ++i) {
        Pump();
        g_usleep(10000);
    }
    ASSERT_TRUE(gtk_widget_get_mapped(menu));
    Pump();
    GtkAllocation plain;
    gtk_widget_get_allocation(start, &plain);

    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), start);
    // Lit, and a frame of the popup drawn since: the sizes below are those of the lit entry.
    int painted = 0, paintedWhenLit = -1;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(menu);
    ASSERT_NE(clock, nullptr);
    const gulong counter = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &painted);
    for (int i = 0; i < 200 && !(paintedWhenLit >= 0 && painted > paintedWhenLit); ++i) {
        Pump();
        if (paintedWhenLit < 0 && (gtk_widget_get_state_flags(start) & GTK_STATE_FLAG_PRELIGHT))
            paintedWhenLit = painted;
        g_usleep(10000);
    }
    g_signal_handler_disconnect(clock, counter);
    EXPECT_TRUE(gtk_widget_get_state_flags(start) & GTK_STATE_FLAG_PRELIGHT);
    GtkAllocation hot;
    gtk_widget_get_allocation(start, &hot);
    EXPECT_EQ(hot.width, plain.width);
    EXPECT_EQ(hot.height, plain.height);

    GtkWidget* popup = gtk_widget_get_toplevel(menu);
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(start, popup, 0, 0, &x, &y));
    GdkWindow* window = gtk_widget_get_window(popup);
    ASSERT_NE(window, nullptr);
    const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    EXPECT_GE(height, y + hot.height) << "the popup is cut short";
    EXPECT_GE(width, x + hot.width);

    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(screen, nullptr);
    gdk_pixbuf_save(screen, (m_dir + "/SWCWindow-menu.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(screen);

    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    ASSERT_NE(shot, nullptr);
    auto pixel = [&](int px, int py) {
        const guchar* p = gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                          px * gdk_pixbuf_get_n_channels(shot);
        return SWCColor{p[0], p[1], p[2]};
    };
    const SWCColor hi = SWCSysColor(SWC_COLOR_HIGHLIGHT);
    const int middle = y + hot.height / 2;
    EXPECT_EQ(pixel(x + 3, middle), MenuSelectColor(hi)) << "the entry under the pointer is not highlighted";
    EXPECT_EQ(pixel(x, middle), MenuSelectBorderColor(hi)) << "no frame around the highlighted entry";
    EXPECT_EQ(pixel(x + hot.width - 1, middle), MenuSelectBorderColor(hi));
    g_object_unref(shot);

    gtk_menu_shell_deactivate(GTK_MENU_SHELL(w.GetMenuBar()));
    Pump();
    SWCSetMessageBoxAnswer(IDYES);
    w.SendMessage(WM_CLOSE);
}

TEST_F(SWCWindowTest, StatusBarPaintsPartsAndGrip) {
    GtkWidget* offscreen = gtk_offscreen_window_new();
    ProbeWindow owner;
    SWCStatusBar bar;
    ASSERT_TRUE(bar.Create(&owner, 10064145, 3));
    gtk_widget_set_size_request(bar.GetHandle(), 300, 24);
    gtk_container_add(GTK_CONTAINER(offscreen), bar.GetHandle());
    bar.SetText(0, "就绪");
    gtk_widget_show_all(offscreen);
    Pump();
    gtk_widget_queue_draw(offscreen);
    Pump();
    GdkPixbuf* shot = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(offscreen));
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(shot), 300);
    ASSERT_EQ(gdk_pixbuf_get_height(shot), 24);
    auto pixel = [&](int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                          x * gdk_pixbuf_get_n_channels(shot);
        return SWCColor{p[0], p[1], p[2]};
    };
    const SWCColor face = SWCSysColor(SWC_COLOR_BTNFACE), shadow = SWCSysColor(SWC_COLOR_BTNSHADOW),
                   light = SWCSysColor(SWC_COLOR_BTNHIGHLIGHT);
    // Each grip dot: a shadow square with a highlight square one pixel up and left over it, so that the
    // shadow shows only at its lower right.
    for (const SWCPoint& d : StatusBarGripDots(300, 24)) {
        EXPECT_EQ(pixel(d.x + 1, d.y + 1), shadow) << d.x << "," << d.y;
        EXPECT_EQ(pixel(d.x, d.y), light) << d.x << "," << d.y;
        EXPECT_EQ(pixel(d.x - 1, d.y - 1), light) << d.x << "," << d.y;
    }
    // Part frames in the shadow colour at the part edges; the face in between.
    EXPECT_EQ(pixel(240 - 1, 12), shadow);
    EXPECT_EQ(pixel(250, 12), face);
    g_object_unref(shot);
    gtk_widget_destroy(offscreen);
}

namespace {

// A builder the test drives: each build reports the progress the test sets, then waits for the test
// to let it end with a result.
struct HeldBuilds {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, uint32_t> results;  // path -> result once released
    std::map<std::string, uint64_t> reported;  // path -> bytes to report as read
    int started = 0;
} g_held;

uint32_t HeldBuild(const char* path, const IndexProgress& progress) {
    std::unique_lock<std::mutex> l(g_held.lock);
    ++g_held.started;
    for (;;) {
        auto r = g_held.results.find(path);
        if (r != g_held.results.end()) {
            uint32_t result = r->second;
            g_held.results.erase(r);
            return result;
        }
        auto p = g_held.reported.find(path);
        if (p != g_held.reported.end() && progress) {
            uint64_t done = p->second;
            g_held.reported.erase(p);
            l.unlock();
            progress(done, 1000);
            l.lock();
        }
        g_held.changed.wait_for(l, std::chrono::milliseconds(20));
    }
}

void HeldSet(std::map<std::string, uint64_t> HeldBuilds::*what, const std::string& path, uint64_t value) {
    std::lock_guard<std::mutex> l(g_held.lock);
    (g_held.*what)[path] = value;
    g_held.changed.notify_all();
}

void HeldRelease(const std::string& path, uint32_t result) {
    std::lock_guard<std::mutex> l(g_held.lock);
    g_held.results[path] = result;
    g_held.changed.notify_all();
}

// Runs the main loop until done says so; false after ten seconds.
bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        while (gtk_events_pending())
            gtk_main_iteration();
        if (done())
            return true;
        g_usleep(5000);
    }
    return false;
}

struct ToolWindow {
    explicit ToolWindow(IndexBuildFunc build) : app(build), w(app.GetWindow()) {
        app.SetRegistryKey(IndexBuilderApp::kRegistryRoot);
        created = w.Create(build);
        app.SetMainWindow(&w);
        w.Show(true);
    }
    ~ToolWindow() {
        SWCSetMessageBoxAnswer(IDYES);
        if (w.GetHandle())
            w.SendMessage(WM_CLOSE);
    }
    bool Add(const std::string& path, int64_t size) {
        return w.GetListCtrl().SendMessage(WM_LIST_ADDROW, reinterpret_cast<uintptr_t>(path.c_str()),
                                           reinterpret_cast<intptr_t>(&size)) == 1;
    }
    std::string Status() { return w.GetStatusBar().GetText(0); }
    std::string Progress(int row) { return w.GetListCtrl().GetItemText(row, 2); }

    IndexBuilderApp app;
    IndexBuilderMainWindow& w;
    bool created = false;
};

}  // namespace

// A long build: its row's bar moves as the file is read, and the status bar says what is being built
// rather than "就绪".
TEST_F(SWCWindowTest, ProgressMovesAndTheStatusBarNamesTheFile) {
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    ASSERT_TRUE(t.Add("/v/big.flv", 2698731365LL));
    EXPECT_EQ(t.w.GetListCtrl().GetItemText(0, 1), "2.7\u00a0GB");
    EXPECT_EQ(t.Status(), "就绪");
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status().rfind("正在创建索引", 0) == 0; })) << t.Status();
    EXPECT_EQ(t.Status(), "正在创建索引: /v/big.flv (已完成 0/1)");
    HeldSet(&HeldBuilds::reported, "/v/big.flv", 370);
    ASSERT_TRUE(PumpUntil([&] { return t.Progress(0) == "37%"; })) << t.Progress(0);
    HeldSet(&HeldBuilds::reported, "/v/big.flv", 820);
    ASSERT_TRUE(PumpUntil([&] { return t.Progress(0) == "82%"; })) << t.Progress(0);
    HeldRelease("/v/big.flv", 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Progress(0) == "100%"; })) << t.Progress(0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status() == "索引创建完成: 1个文件"; })) << t.Status();
}

// Closing is confirmed only while files are being built or wait for a slot: "No" keeps the window then,
// and once the build has ended the window closes at once.
TEST_F(SWCWindowTest, ClosingAsksOnlyWhileABuildRuns) {
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    ASSERT_TRUE(t.Add("/v/held.flv", 5000));
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status().rfind("正在创建索引", 0) == 0; })) << t.Status();
    SWCSetMessageBoxAnswer(IDNO);
    t.w.SendMessage(WM_CLOSE);
    ASSERT_NE(t.w.GetHandle(), nullptr) << "closed without asking while a file was being built";
    t.w.SendMessage(WM_COMMAND, ID_APP_EXIT, 0);
    ASSERT_NE(t.w.GetHandle(), nullptr) << "退出 closed without asking while a file was being built";
    HeldRelease("/v/held.flv", 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status() == "索引创建完成: 1个文件"; })) << t.Status();
    t.w.SendMessage(WM_COMMAND, ID_APP_EXIT, 0);
    EXPECT_EQ(t.w.GetHandle(), nullptr) << "asked to confirm with nothing being built";
}

// The column titles are drawn in the text colour, not in the grey the theme gives disabled text.
TEST_F(SWCWindowTest, ColumnHeadersAreDrawnInTheTextColour) {
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    GtkWidget* top = t.w.GetHandle();
    GtkTreeView* tree = GTK_TREE_VIEW(t.w.GetListCtrl().GetTreeView());
    gtk_window_resize(GTK_WINDOW(top), 700, 300);  // room for every column
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(top) && gtk_widget_get_allocated_width(top) >= 700; }));
    // A frame painted at that size.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
    ASSERT_NE(clock, nullptr);
    int painted = 0;
    g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &painted);
    gtk_widget_queue_draw(top);
    ASSERT_TRUE(PumpUntil([&] { return painted > 0; }));
    g_signal_handlers_disconnect_by_data(clock, &painted);
    GdkWindow* window = gtk_widget_get_window(top);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    ASSERT_NE(shot, nullptr);
    gdk_pixbuf_save(shot, (m_dir + "/SWCWindow-list.png").c_str(), "png", nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        GtkWidget* button = gtk_tree_view_column_get_button(gtk_tree_view_get_column(tree, i));
        ASSERT_NE(button, nullptr);
        GtkAllocation a;
        gtk_widget_get_allocation(button, &a);
        int x = 0, y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(button, top, 0, 0, &x, &y));
        ASSERT_LE(x + a.width, gdk_pixbuf_get_width(shot)) << "column " << i << " is out of the picture";
        // The darkest pixel of the title: its strokes, whatever the font's smoothing does at their edges.
        int darkest = 255 * 3;
        for (int py = std::max(y, 0); py < std::min(y + a.height, gdk_pixbuf_get_height(shot)); ++py) {
            for (int px = std::max(x, 0); px < std::min(x + a.width, gdk_pixbuf_get_width(shot)); ++px) {
                const guchar* p = gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                                  px * gdk_pixbuf_get_n_channels(shot);
                darkest = std::min(darkest, p[0] + p[1] + p[2]);
            }
        }
        EXPECT_LE(darkest, 3 * 0x30) << "column " << i << " title is drawn grey (darkest sum " << darkest << ")";
    }
    g_object_unref(shot);
}

// Help says the reason of a failed row is in the status bar: selecting each failed row shows its own.
TEST_F(SWCWindowTest, SelectingAFailedRowShowsItsReason) {
    qvxtest::TempDir dir;
    const std::string gone = dir / "gone.flv", good = dir / "good.flv", empty = dir / "empty.flv";
    ASSERT_TRUE(qvxtest::WriteFile(empty, ""));
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    ASSERT_TRUE(t.Add(gone, 100));
    ASSERT_TRUE(t.Add(good, 100));
    ASSERT_TRUE(t.Add(empty, 0));
    EXPECT_EQ(t.Progress(2), "失败");
    EXPECT_TRUE(t.w.GetListCtrl().GetRowAlert(2));
    HeldRelease(gone, NW::NW_R_INVALIDFILE);
    HeldRelease(good, 0);
    HeldRelease(empty, NW::NW_R_INVALIDFILE);
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    const std::string summary = "索引创建完成: 3个文件, 其中2个失败 (选中失败的行可查看原因)";
    ASSERT_TRUE(PumpUntil([&] { return t.Status() == summary; })) << t.Status();
    FileListCtrl& list = t.w.GetListCtrl();
    const struct {
        int row;
        std::string status;
    } picks[] = {
        {0, "失败: " + gone + ": 文件不存在"},
        {2, "失败: " + empty + ": 文件为空 (0字节)"},
        {1, summary},
        {0, "失败: " + gone + ": 文件不存在"},
    };
    for (const auto& p : picks) {
        list.SelectRow(p.row);
        EXPECT_EQ(t.Status(), p.status) << p.row;
    }

    // Built again twice with a failed row selected: each batch ends on its summary, and selecting the
    // row again shows its reason.
    for (int round = 2; round <= 3; ++round) {
        HeldRelease(gone, NW::NW_R_INVALIDFILE);
        HeldRelease(good, 0);
        HeldRelease(empty, NW::NW_R_INVALIDFILE);
        t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
        ASSERT_TRUE(PumpUntil([&] { return t.Status() == summary; })) << "build " << round << ": " << t.Status();
        ASSERT_TRUE(PumpUntil([&] { return !list.GetList().IsBuilding() && !gtk_events_pending(); }));
        EXPECT_EQ(t.Status(), summary) << "build " << round;
        list.SelectRow(2);
        EXPECT_EQ(t.Status(), "失败: " + empty + ": 文件为空 (0字节)");
        list.SelectRow(0);
        EXPECT_EQ(t.Status(), "失败: " + gone + ": 文件不存在");
    }
}

// Files picked in the dialog: one that has gone meanwhile is left out, and the ones after it are listed.
TEST_F(SWCWindowTest, PickedFilesAfterOneThatHasGoneAreListed) {
    qvxtest::TempDir dir;
    const std::string a = dir / "a.flv", gone = dir / "gone.flv", b = dir / "b.flv";
    ASSERT_TRUE(qvxtest::WriteFile(a, std::string(10, 'x')));
    ASSERT_TRUE(qvxtest::WriteFile(b, std::string(20, 'x')));
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    t.w.AddFiles({a, gone, b});
    FileListCtrl& list = t.w.GetListCtrl();
    ASSERT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.GetItemText(0, 0), a);
    EXPECT_EQ(list.GetItemText(1, 0), b);
    EXPECT_EQ(list.GetItemText(1, 1), "20 字节");
}

// A file listed, then grown and built: the size column shows what the build found.
TEST_F(SWCWindowTest, TheSizeColumnFollowsTheFile) {
    qvxtest::TempDir dir;
    const std::string flv = dir / "grows.flv";
    ASSERT_TRUE(qvxtest::WriteFile(flv, std::string(23, 'x')));
    ToolWindow t(HeldBuild);
    ASSERT_TRUE(t.created);
    ASSERT_TRUE(t.Add(flv, 23));
    EXPECT_EQ(t.w.GetListCtrl().GetItemText(0, 1), "23 字节");
    ASSERT_TRUE(qvxtest::WriteFile(flv, std::string(40, 'x')));
    EXPECT_FALSE(t.Add(flv, 40));
    ASSERT_TRUE(PumpUntil([&] { return t.w.GetListCtrl().GetItemText(0, 1) == "40 字节"; }))
        << t.w.GetListCtrl().GetItemText(0, 1);
    ASSERT_TRUE(qvxtest::WriteFile(flv, std::string(64, 'x')));
    HeldRelease(flv, 0);
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status() == "索引创建完成: 1个文件"; })) << t.Status();
    EXPECT_EQ(t.w.GetListCtrl().GetItemText(0, 1), "64 字节");
}

// The real builder: an index deleted after a batch is built again by F5, and the list can be cleared.
TEST_F(SWCWindowTest, StartAgainRebuildsADeletedIndexAndClearEmptiesTheList) {
    qvxtest::TempDir dir;
    const std::string flv = dir / "movie.flv", idx = flv + ".idx";
    const std::string image = qvxtest::MakeSynthFlv(60, 25, 50, true);
    ASSERT_TRUE(qvxtest::WriteFile(flv, image));
    ToolWindow t(BuildIndexFile);
    ASSERT_TRUE(t.created);
    ASSERT_TRUE(t.Add(flv, int64_t(image.size())));
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.Progress(0) == "100%"; })) << t.Progress(0);
    ASSERT_TRUE(PumpUntil([&] { return t.Status() == "索引创建完成: 1个文件"; })) << t.Status();
    const std::string built = qvxtest::ReadFile(idx);
    ASSERT_FALSE(built.empty());

    ASSERT_EQ(::unlink(idx.c_str()), 0);
    t.w.SendMessage(WM_COMMAND, ID_INDEX_START, 0);
    ASSERT_TRUE(PumpUntil([&] { return ::access(idx.c_str(), F_OK) == 0 && t.Progress(0) == "100%" &&
                                       t.Status() == "索引创建完成: 1个文件"; }))
        << t.Progress(0) << " " << t.Status();
    EXPECT_TRUE(qvxtest::ReadFile(idx) == built);

    t.w.SendMessage(WM_COMMAND, ID_INDEX_CLEAR, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.w.GetListCtrl().GetItemCount() == 0; }));
    EXPECT_EQ(t.w.GetListCtrl().GetList().GetRowCount(), 0u);
    EXPECT_EQ(t.Status(), "就绪");
    EXPECT_TRUE(t.Add(flv, int64_t(image.size())));
}

#else
TEST(SWCWindowTest, NeedsGtk) { GTEST_SKIP() << "built without GTK"; }
#endif
