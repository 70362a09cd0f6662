/*
 * Implements a small message-driven window layer over GTK. Each SWCWindow binds to a widget by
 * storing itself under an object-data key, and toolkit signals (destroy, delete-event,
 * size-allocate, menu activate and select) become SendMessage calls. SendMessage routes those WM_
 * messages to the OnXxx hooks and WindowProc, with DefaultProc as the fallback. A list view over a
 * list store, a self-painted status bar, face-coloured bars and panes, and a main window that
 * nests them in boxes are built on that layer. Work from other threads reaches the UI thread
 * through a mutex-guarded queue drained by one idle callback, while SWCApp holds the single
 * process-wide app pointer, runs the main loop and keeps the exit code.
 */
#include "indexmaker/window/SWCWindow.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "NW/NWRegKey.h"
#include "NW/NWString.h"

namespace {

// Object-data key under which each bound widget stores its SWCWindow; FromHandle reads it back,
// and unbinding sets it to null.
const char kObjectKey[] = "SWC_OBJECT";
// Set by SWCSetUiThread; until then SWCIsUiThread is false on every thread, so every
// SWCRunOnUiThread call queues its work instead of running it inline.
pthread_t g_uiThread;
bool g_uiThreadSet = false;
// When nonzero, SWCMessageBoxYesNo returns this value without showing a dialog.
int g_messageBoxAnswer = 0;
// The registered SWCApp, set by each constructor and cleared only by the destructor of the
// instance it still points to.
SWCApp* g_app = nullptr;

// Work for the UI thread waits in a queue of our own, so that what a worker hands over is published
// through a lock the thread checkers can see; the main loop is only woken to drain it.
std::mutex g_uiQueueLock;
// Entries run in posting order on the UI thread.
std::deque<std::function<void()>> g_uiQueue;
// True from the moment a drain is scheduled until the drain finds the queue empty, so a burst of
// posts schedules only one idle callback.
bool g_uiWakePending = false;

// Idle callback that runs queued work until the queue is empty, then clears the pending flag and
// removes itself. The flag is cleared under the same lock as the emptiness check, so a post racing
// with the end either lands before the check and is run, or sees the flag cleared and schedules a
// fresh drain.
gboolean DrainUiQueue(gpointer) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(g_uiQueueLock);
            if (g_uiQueue.empty()) {
                g_uiWakePending = false;
                return G_SOURCE_REMOVE;
            }
            // Each function is taken out under the lock and run after the lock is released, so the
            // work may post again without deadlock; such posts are picked up by this same loop.
            fn = std::move(g_uiQueue.front());
            g_uiQueue.pop_front();
        }
        fn();
    }
}

// Maps 0-255 channels to cairo's 0.0-1.0 range; for example, 128 becomes about 0.502.
void SetSourceColor(cairo_t* cr, SWCColor c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void FillRect(cairo_t* cr, int x, int y, int w, int h, SWCColor c) {
    SetSourceColor(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// A 1-pixel frame on whole pixels.
void FrameRect(cairo_t* cr, int x, int y, int w, int h, SWCColor c) {
    // A zero or negative size draws nothing.
    if (w <= 0 || h <= 0)
        return;
    SetSourceColor(cr, c);
    cairo_set_line_width(cr, 1);
    // The half-pixel offset centres the 1-pixel stroke on pixel centres: for x=0 and w=10 the
    // outline runs from 0.5 to 9.5, covering exactly pixels 0 through 9.
    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
    cairo_stroke(cr);
}

std::string ColorCss(SWCColor c) {
    char text[40];
    // For r=212, g=208, b=200 the result is rgb(212,208,200).
    std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", c.r, c.g, c.b);
    return text;
}

// Styles for every window of the process, above the theme's.
void AddScreenCss(const std::string& css) {
    // Parse errors are not reported, since no error pointer is passed.
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so dropping this one leaves the styles
    // in force.
    g_object_unref(provider);
}

}  // namespace

// Records the calling thread as the UI thread; it must be the thread that runs the GTK main loop,
// and it must be called before workers post.
void SWCSetUiThread() {
    g_uiThread = pthread_self();
    g_uiThreadSet = true;
}

// pthread_equal is used because pthread_t is opaque and need not compare with ==.
bool SWCIsUiThread() { return g_uiThreadSet && pthread_equal(g_uiThread, pthread_self()); }

// On the UI thread the function runs at once, before this call returns; from any other thread it
// is queued and runs later from the main loop, in posting order.
void SWCRunOnUiThread(std::function<void()> fn) {
    if (SWCIsUiThread()) {
        fn();
        return;
    }
    std::lock_guard<std::mutex> lock(g_uiQueueLock);
    g_uiQueue.push_back(std::move(fn));
    if (!g_uiWakePending) {
        g_uiWakePending = true;
        // The drain is scheduled at default priority, so it runs ahead of idle-priority sources
        // instead of waiting for the loop to go idle.
        g_idle_add_full(G_PRIORITY_DEFAULT, DrainUiQueue, nullptr, nullptr);
    }
}

// ---- SWCWindow ----

SWCWindow::SWCWindow() : m_alive(std::make_shared<std::atomic<bool>>(true)) {}

// Marks the shared alive flag false first, so anything holding that flag can tell the object is
// gone. It then unhooks every signal handler that carries this object as data and clears the
// widget's back-pointer, so a widget that outlives the wrapper does not reach it.
SWCWindow::~SWCWindow() {
    m_alive->store(false);
    if (m_hWnd) {
        g_signal_handlers_disconnect_by_data(m_hWnd, this);
        g_object_set_data(G_OBJECT(m_hWnd), kObjectKey, nullptr);
    }
}

// Returns null for a null widget, and for one never bound or already unbound.
SWCWindow* SWCWindow::FromHandle(GtkWidget* widget) {
    return widget ? static_cast<SWCWindow*>(g_object_get_data(G_OBJECT(widget), kObjectKey)) : nullptr;
}

// Binds without registering as a child; Subclass adds the parent link. The destroy handler turns
// GTK's destroy signal into WM_DESTROY and then WM_NCDESTROY.
void SWCWindow::Bind(GtkWidget* widget) {
    m_hWnd = widget;
    g_object_set_data(G_OBJECT(widget), kObjectKey, this);
    g_signal_connect(widget, "destroy", G_CALLBACK(_OnDestroySignal), this);
}

// Rebinding to the widget already bound to this object succeeds with no effect, while a null
// widget or one bound to another wrapper fails. Otherwise it records parent and id, binds, and
// registers in the parent's child map when both are set (an id of 0 is never registered). OnAttach
// is called last, once the handle is in place.
bool SWCWindow::Subclass(GtkWidget* widget, SWCWindow* parent, int id) {
    SWCWindow* bound = FromHandle(widget);
    if (bound == this)
        return true;
    if (widget == nullptr || bound != nullptr)
        return false;
    m_parent = parent;
    m_id = id;
    Bind(widget);
    if (parent && id != 0)
        parent->m_children[id] = this;
    OnAttach();
    return true;
}

// Returns null for an id that is not registered, which includes 0.
SWCWindow* SWCWindow::FindChild(int id) {
    auto it = m_children.find(id);
    return it == m_children.end() ? nullptr : it->second;
}

// WM_DESTROY goes before WM_NCDESTROY, so OnDestroy still sees m_hWnd and the parent link, which
// OnNcDestroy then clears.
void SWCWindow::_OnDestroySignal(GtkWidget*, gpointer self) {
    auto* w = static_cast<SWCWindow*>(self);
    w->SendMessage(WM_DESTROY);
    w->SendMessage(WM_NCDESTROY);
}

// Keeps the message in m_msg. Lifecycle, close and command messages go through fixed hooks;
// everything else goes to WindowProc, with DefaultProc as the fallback.
intptr_t SWCWindow::SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    m_msg = {this, message, wParam, lParam};
    switch (message) {
    case WM_DESTROY:
        // OnDestroy runs only while a handle is bound, so a destroy that arrives after unbinding
        // is ignored.
        if (m_hWnd)
            OnDestroy();
        return 0;
    case WM_NCDESTROY:
        OnNcDestroy();
        return 0;
    case WM_CLOSE:
        // A window that agrees to close is destroyed by the default processing; a dialog decides itself.
        if (!OnClose() || m_isDialog)
            return 0;
        return DefaultProc(message, wParam, lParam);
    case WM_COMMAND:
        // A nonzero lParam marks a notification from a control. If the low word of wParam names a
        // registered child, the child gets the high word through OnCommandReflect, and the message
        // then continues to WindowProc rather than OnCommand.
        if (lParam != 0) {
            if (SWCWindow* child = FindChild(static_cast<int>(SWCLoWord(wParam)))) {
                child->OnCommandReflect(SWCHiWord(wParam));
                break;
            }
        }
        // A nonzero result from OnCommand ends the message here, and for a dialog every command
        // stops here whatever OnCommand returns. Menu commands arrive with lParam 0 (see
        // OnMenuActivate), so they always reach OnCommand.
        if (intptr_t r = OnCommand(wParam, lParam); r != 0 || m_isDialog)
            return r;
        break;
    default:
        break;
    }
    intptr_t result = 0;
    bool handled = WindowProc(message, wParam, lParam, &result);
    // Dialogs return 0 when WindowProc handles the message and DefaultProc's result otherwise.
    // Other windows return WindowProc's result when it handles the message, unless m_alwaysDefault
    // is set, in which case DefaultProc's result is returned.
    if (m_isDialog)
        return handled ? 0 : DefaultProc(message, wParam, lParam);
    if (!handled || m_alwaysDefault)
        return DefaultProc(message, wParam, lParam);
    return result;
}

// The only default processing is destroying the widget on WM_CLOSE; every message returns 0.
intptr_t SWCWindow::DefaultProc(uint32_t message, uintptr_t, intptr_t) {
    if (message == WM_CLOSE && m_hWnd)
        gtk_widget_destroy(m_hWnd);
    return 0;
}

// Destroying the app's main window ends the main loop with exit code 0; for other windows this
// does nothing.
void SWCWindow::OnDestroy() {
    if (SWCApp::Get() && SWCApp::Get()->GetMainWindow() == this)
        SWCApp::PostQuitMessage(0);
}

// Unregisters from the parent by id, unhooks this object's handlers and back-pointer, and forgets
// the handle and last message. Afterwards FromHandle on the old widget returns null, and the
// destructor has nothing left to disconnect.
void SWCWindow::OnNcDestroy() {
    if (m_parent && m_id != 0)
        m_parent->m_children.erase(m_id);
    if (m_hWnd) {
        g_signal_handlers_disconnect_by_data(m_hWnd, this);
        g_object_set_data(G_OBJECT(m_hWnd), kObjectKey, nullptr);
    }
    m_hWnd = nullptr;
    m_msg = {};
}

void SWCWindow::Show(bool show) {
    if (!m_hWnd)
        return;
    // show_all reveals every descendant too, except widgets marked no-show-all, such as the dock
    // panes.
    if (show)
        gtk_widget_show_all(m_hWnd);
    else
        gtk_widget_hide(m_hWnd);
}

void SWCWindow::Destroy() {
    // Destroying the widget emits destroy, which runs the WM_DESTROY and WM_NCDESTROY path and
    // leaves m_hWnd null.
    if (m_hWnd)
        gtk_widget_destroy(m_hWnd);
}

// ---- SWCListView ----

bool SWCListView::Create(SWCWindow* parent, int id, int columns) {
    // The store holds one string per visible column, followed by two hidden columns: the alert
    // flag at index columns and the note at columns+1. With 4 columns that is strings 0-3, a
    // boolean at 4 and a string at 5.
    m_columns = columns;
    std::vector<GType> types(columns, G_TYPE_STRING);
    types.push_back(G_TYPE_BOOLEAN);  // the alert flag
    types.push_back(G_TYPE_STRING);   // the note
    m_store = gtk_list_store_newv(columns + 2, types.data());
    m_tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_store));
    g_object_unref(m_store);  // the view holds it
    gtk_tree_view_set_grid_lines(GTK_TREE_VIEW(m_tree), GTK_TREE_VIEW_GRID_LINES_BOTH);
    // The theme draws headers that cannot be clicked in the grey of disabled text; these are plain
    // column titles.
    static bool styled = false;
    // Static flag, so the screen-wide rule is added once per process however many lists are
    // created.
    if (!styled) {
        styled = true;
        AddScreenCss("treeview.view.swc-list header button { color: black; }\n");
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(m_tree), "swc-list");
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
    // Several rows can be selected; every change in the selection is reported through OnSelectRow,
    // with the row that GetSelectedRow picks.
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_MULTIPLE);
    g_signal_connect(selection, "changed", G_CALLBACK(_OnSelectionChanged), this);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), m_tree);
    // The scrolled window, not the tree, becomes this control's handle, so GetHandle and the
    // parent's layout see the scroller while m_tree stays the view that rows are read from.
    return Subclass(scroller, parent, id);
}

// Every cell gets the alert colour as its background, but the background is switched on only where
// the row's hidden alert column is true. Columns start at a fixed width that the user can resize.
GtkTreeViewColumn* SWCListView::AddColumn(int column, const char* header, int width, GtkCellRenderer* cell) {
    GtkTreeViewColumn* col = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(col, header);
    gtk_tree_view_column_pack_start(col, cell, TRUE);
    g_object_set(cell, "cell-background", AlertColor(), nullptr);
    gtk_tree_view_column_add_attribute(col, cell, "cell-background-set", m_columns);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, width);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_insert_column(GTK_TREE_VIEW(m_tree), col, column);
    return col;
}

void SWCListView::InsertColumn(int column, const char* header, int width) {
    GtkCellRenderer* cell = gtk_cell_renderer_text_new();
    // Long text is cut with an ellipsis at the end rather than widening the column.
    g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* col = AddColumn(column, header, width, cell);
    gtk_tree_view_column_add_attribute(col, cell, "text", column);
}

// The cell's string is read as an integer followed directly by '%'. For example, '45%' shows a bar
// at 45 labelled '45%' and '130%' is clamped to 100. '45', '45 %' or words show an empty bar,
// still labelled with the stored text.
void SWCListView::InsertProgressColumn(int column, const char* header, int width) {
    GtkCellRenderer* cell = gtk_cell_renderer_progress_new();
    GtkTreeViewColumn* col = AddColumn(column, header, width, cell);
    gtk_tree_view_column_set_cell_data_func(
        col, cell,
        [](GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* it, gpointer data) {
            gchar* text = nullptr;
            gtk_tree_model_get(model, it, GPOINTER_TO_INT(data), &text, -1);
            int percent = 0;
            char sign = 0;
            if (!text || std::sscanf(text, "%d%c", &percent, &sign) != 2 || sign != '%')
                percent = 0;
            g_object_set(cell, "value", std::max(0, std::min(percent, 100)), "text", text ? text : "", nullptr);
            g_free(text);
        },
        GINT_TO_POINTER(column), nullptr);
}

// Only ever widens: it measures text in the tree's font, adds 16 pixels, and grows the fixed width
// if the result is larger. For example, text 100 pixels wide in a 90-pixel column makes it 116; a
// column that is already wider stays as it is.
void SWCListView::FitColumnToText(int column, const char* text) {
    GtkTreeViewColumn* col = gtk_tree_view_get_column(GTK_TREE_VIEW(m_tree), column);
    if (!col || !text)
        return;
    PangoLayout* layout = gtk_widget_create_pango_layout(m_tree, text);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    // The cell's own padding on both sides, and room for the column's separators.
    width += 2 * 2 + 12;
    if (width > gtk_tree_view_column_get_fixed_width(col))
        gtk_tree_view_column_set_fixed_width(col, width);
}

// Rows outside the store are ignored here and read as false by GetRowAlert.
void SWCListView::SetRowAlert(int row, bool alert) {
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        gtk_list_store_set(m_store, &it, m_columns, gboolean(alert), -1);
}

bool SWCListView::GetRowAlert(int row) {
    GtkTreeIter it;
    gboolean alert = FALSE;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, m_columns, &alert, -1);
    return alert;
}

// Appends a row with only the first column set and the alert cleared, and returns its index, the
// last row.
int SWCListView::InsertItem(const char* text) {
    GtkTreeIter it;
    gtk_list_store_append(m_store, &it);
    gtk_list_store_set(m_store, &it, 0, text, m_columns, FALSE, -1);
    return GetItemCount() - 1;
}

void SWCListView::SetItemText(int row, int column, const char* text) {
    GtkTreeIter it;
    // Only visible columns are written here; the hidden alert and note columns have their own
    // accessors.
    if (column < 0 || column >= m_columns ||
        !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        return;
    gtk_list_store_set(m_store, &it, column, text, -1);
}

// A row or column out of range, or an unset cell, reads as an empty string; the text is copied
// before the toolkit's string is freed.
std::string SWCListView::GetItemText(int row, int column) {
    GtkTreeIter it;
    if (column < 0 || column >= m_columns ||
        !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        return {};
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, column, &text, -1);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

int SWCListView::GetItemCount() { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr); }

void SWCListView::DeleteItem(int row) {
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        gtk_list_store_remove(m_store, &it);
}

// Prefers the cursor row when it is selected, so with several rows selected the one the cursor is
// on wins. Otherwise it takes the first entry of the selection list, and it returns -1 when
// nothing is selected or there is no tree.
int SWCListView::GetSelectedRow() {
    if (!m_tree)
        return -1;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
    GtkTreePath* cursor = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(m_tree), &cursor, nullptr);
    int row = -1;
    if (cursor && gtk_tree_selection_path_is_selected(selection, cursor))
        row = gtk_tree_path_get_indices(cursor)[0];
    if (cursor)
        gtk_tree_path_free(cursor);
    if (row >= 0)
        return row;
    GList* rows = gtk_tree_selection_get_selected_rows(selection, nullptr);
    if (rows)
        row = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0];
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return row;
}

// Setting the cursor selects the row, which reaches OnSelectRow through the selection's changed
// signal.
void SWCListView::SelectRow(int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(m_tree), path, nullptr, FALSE);
    gtk_tree_path_free(path);
}

// The note lives in the hidden column after the alert flag; no column displays it.
void SWCListView::SetRowNote(int row, const std::string& note) {
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        gtk_list_store_set(m_store, &it, m_columns + 1, note.c_str(), -1);
}

std::string SWCListView::GetRowNote(int row) {
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &it, nullptr, row))
        return {};
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, m_columns + 1, &text, -1);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Selection changes that arrive after the control has lost its handle are dropped.
void SWCListView::_OnSelectionChanged(GtkTreeSelection*, gpointer self) {
    auto* view = static_cast<SWCListView*>(self);
    if (view->GetHandle())
        view->OnSelectRow(view->GetSelectedRow());
}

void SWCListView::OnDestroy() {
    // The tree outlives this call by a little, and unselects its rows as it goes.
    if (m_tree)
        g_signal_handlers_disconnect_by_data(gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree)), this);
    SWCControl::OnDestroy();
}

// ---- SWCStatusBar ----

bool SWCStatusBar::Create(SWCWindow* parent, int id, int parts) {
    // At least one part is kept, so part 0 always exists and can take the initial text.
    m_texts.assign(parts > 0 ? parts : 1, std::string());
    m_texts[0] = "Ready";
    GtkWidget* area = gtk_drawing_area_new();
    // The height is fixed at 24 pixels; the width follows the container.
    gtk_widget_set_size_request(area, -1, 24);
    g_signal_connect(area, "draw", G_CALLBACK(_Draw), this);
    return Subclass(area, parent, id);
}

// Parts out of range are ignored; a change only queues a redraw, which Paint performs later.
void SWCStatusBar::SetText(int part, const std::string& text) {
    if (part < 0 || part >= static_cast<int>(m_texts.size()))
        return;
    m_texts[part] = text;
    if (m_hWnd)
        gtk_widget_queue_draw(m_hWnd);
}

std::string SWCStatusBar::GetText(int part) const {
    return part >= 0 && part < static_cast<int>(m_texts.size()) ? m_texts[part] : std::string();
}

void SWCStatusBar::Layout() {
    if (m_hWnd)
        gtk_widget_queue_draw(m_hWnd);
}

// Returning TRUE stops further draw handlers, because Paint covers the whole area.
gboolean SWCStatusBar::_Draw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<SWCStatusBar*>(self)->Paint(cr);
    return TRUE;
}

void SWCStatusBar::Paint(cairo_t* cr) {
    const int w = gtk_widget_get_allocated_width(m_hWnd);
    const int h = gtk_widget_get_allocated_height(m_hWnd);
    const SWCColor face = SWCSysColor(SWC_COLOR_BTNFACE), shadow = SWCSysColor(SWC_COLOR_BTNSHADOW),
                   light = SWCSysColor(SWC_COLOR_BTNHIGHLIGHT);
    // Painted into a group and shown at once, so the bar never flickers between face and text.
    cairo_push_group(cr);
    FillRect(cr, 0, 0, w, h, face);
    // Each value is used as a part's right edge; a part runs from the previous edge, or 0 for the
    // first part.
    std::vector<int> edges = StatusBarPartEdges(w, static_cast<int>(m_texts.size()));
    PangoLayout* layout = gtk_widget_create_pango_layout(m_hWnd, nullptr);
    // A fixed 12-pixel Arial at normal weight, independent of the theme font.
    PangoFontDescription* font = pango_font_description_from_string("Arial");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    int left = 0;
    for (size_t i = 0; i < edges.size(); ++i) {
        const int right = edges[i];
        FrameRect(cr, left, 2, right - left, h - 2, shadow);
        // After the last part, three face-coloured frames of widths 2, 3 and 4 paint over the
        // strip just right of its edge.
        if (i + 1 == edges.size()) {
            for (int width : {2, 3, 4})
                FrameRect(cr, right, 2, width, h - 2, face);
        }
        pango_layout_set_text(layout, m_texts[i].c_str(), -1);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_save(cr);
        // Text is clipped to the inside of the part's frame, so a long text is cut at the border
        // instead of running into the next part. The clamp keeps a very narrow part from producing
        // a negative width.
        cairo_rectangle(cr, left + 1, 3, std::max(right - left - 2, 0), h - 4);
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        // Centres the text within the frame, which starts 2 pixels down; for h=24 and text 14
        // pixels high, y is (24+2-14)/2 = 6.
        cairo_move_to(cr, left + 4, std::max((h + 2 - th) / 2, 0));
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
        left = right;
    }
    pango_font_description_free(font);
    g_object_unref(layout);
    // Each grip dot is a shadow square with a highlight square drawn one pixel up and to the left
    // over it.
    for (const SWCPoint& p : StatusBarGripDots(w, h)) {
        FillRect(cr, p.x, p.y, 2, 2, shadow);
        FillRect(cr, p.x - 1, p.y - 1, 2, 2, light);
    }
    // The finished group becomes the source and is painted in one step.
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

// ---- SWCReBar and SWCDockPane ----

namespace {

// Fills the whole allocation with the face colour; the rebar and the dock panes share it, and it
// takes no user data.
gboolean PaintFace(GtkWidget* widget, cairo_t* cr, gpointer) {
    FillRect(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
             SWCSysColor(SWC_COLOR_BTNFACE));
    return TRUE;
}

}  // namespace

bool SWCReBar::Create(SWCWindow* parent, int id) {
    GtkWidget* area = gtk_drawing_area_new();
    // A 2-pixel face-coloured strip under the menu bar.
    gtk_widget_set_size_request(area, -1, 2);
    g_signal_connect(area, "draw", G_CALLBACK(PaintFace), nullptr);
    return Subclass(area, parent, id);
}

bool SWCDockPane::Create(SWCWindow* parent, int id) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 3, 3);
    g_signal_connect(area, "draw", G_CALLBACK(PaintFace), nullptr);
    // Nothing is ever docked: the pane stays out of every layout.
    gtk_widget_set_no_show_all(area, TRUE);
    gtk_widget_hide(area);
    return Subclass(area, parent, id);
}

// ---- SWCMainWindow ----

namespace {

// One link is allocated per connected signal and handed to FreeLink when that handler goes away,
// so activate and select each own a separate copy.
struct MenuItemLink {
    SWCMainWindow* window;
    int id;
};

// Menu activation becomes WM_COMMAND with the item's id and lParam 0, the form that SendMessage
// routes to OnCommand rather than to a child.
void OnMenuActivate(GtkMenuItem*, gpointer data) {
    auto* link = static_cast<MenuItemLink*>(data);
    link->window->SendMessage(WM_COMMAND, SWCMakeWParam(static_cast<uint32_t>(link->id), 0), 0);
}

// Moving onto an item sends WM_MENUSELECT with its id, which WindowProc turns into help text in
// the status bar.
void OnMenuSelect(GtkMenuItem*, gpointer data) {
    auto* link = static_cast<MenuItemLink*>(data);
    link->window->SendMessage(WM_MENUSELECT, static_cast<uintptr_t>(link->id), 0);
}

void FreeLink(gpointer data, GClosure*) { delete static_cast<MenuItemLink*>(data); }

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<SWCWindow*>(self)->SendMessage(WM_CLOSE);
    return TRUE;  // the window decides in WM_CLOSE whether it is destroyed
}

// The new size travels in lParam, width and height packed together by SWCMakeWParam.
void OnSizeAllocate(GtkWidget*, GdkRectangle* rect, gpointer self) {
    static_cast<SWCWindow*>(self)->SendMessage(WM_SIZE, 0,
                                               static_cast<intptr_t>(SWCMakeWParam(rect->width, rect->height)));
}

}  // namespace

// Appends '-MainWindow' to the app's registry key; with no app the key is just '-MainWindow'.
std::string SWCMainWindow::PlacementKey() const {
    std::string root = SWCApp::Get() ? SWCApp::Get()->GetRegistryKey() : std::string();
    return root + "-MainWindow";
}

// Builds the window top-down in one vertical box: menu bar, rebar, a horizontal middle row between
// left and right panes, the bottom pane, and the status bar packed from the end. It returns false
// if a bar or pane cannot be created, leaving the window bound.
bool SWCMainWindow::CreateMainWindow(const char* title, const std::vector<SWCMenuItemDef>& menu) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr)
        return false;
    Bind(window);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    m_accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), m_accel);

    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), m_box);

    m_menuBar = gtk_menu_bar_new();
    GtkWidget* current = nullptr;
    for (const SWCMenuItemDef& def : menu) {
        // The menu definition is flat: id -1 starts a new top-level menu, id 0 adds a separator to
        // the current menu, and any other id adds a command item. Entries before the first -1 are
        // skipped.
        if (def.id == -1) {
            GtkWidget* top = gtk_menu_item_new_with_mnemonic(MenuMnemonicToToolkit(def.text).c_str());
            current = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), current);
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menuBar), top);
            continue;
        }
        if (current == nullptr)
            continue;
        if (def.id == 0) {
            gtk_menu_shell_append(GTK_MENU_SHELL(current), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(MenuMnemonicToToolkit(def.text).c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(OnMenuActivate), new MenuItemLink{this, def.id},
                              FreeLink, GConnectFlags(0));
        g_signal_connect_data(item, "select", G_CALLBACK(OnMenuSelect), new MenuItemLink{this, def.id}, FreeLink,
                              GConnectFlags(0));
        // The accelerator string uses the toolkit's syntax, such as '<Control>o'; one that does
        // not parse (key 0) is skipped.
        if (def.accel) {
            guint key = 0;
            GdkModifierType mods = GdkModifierType(0);
            gtk_accelerator_parse(def.accel, &key, &mods);
            if (key != 0)
                gtk_widget_add_accelerator(item, "activate", m_accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(current), item);
        // Item widgets are kept by id for FindMenuItem; if an id repeats, only the last item is
        // kept.
        m_menuItems[def.id] = item;
    }
    // Closing the menu bar sends WM_MENUSELECT with id 0.
    g_signal_connect_swapped(m_menuBar, "deactivate", G_CALLBACK(+[](SWCMainWindow* self) {
                                 self->SendMessage(WM_MENUSELECT, 0, 0);
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(m_box), m_menuBar, FALSE, FALSE, 0);
    ApplyMenuColors();

    // The status bar is created with three parts.
    if (!m_reBar.Create(this, kReBarId) || !m_statusBar.Create(this, kStatusBarId, 3))
        return false;
    gtk_box_pack_start(GTK_BOX(m_box), m_reBar.GetHandle(), FALSE, FALSE, 0);
    m_middle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(m_box), m_middle, TRUE, TRUE, 0);
    const int paneIds[3] = {kPaneLeft, kPaneBottom, kPaneRight};
    for (int i = 0; i < 3; ++i) {
        if (!m_panes[i].Create(this, paneIds[i]))
            return false;
    }
    gtk_box_pack_start(GTK_BOX(m_middle), m_panes[0].GetHandle(), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(m_middle), m_panes[2].GetHandle(), FALSE, FALSE, 0);
    // The bottom pane sits in the outer box, below the middle row and above the status bar packed
    // from the end.
    gtk_box_pack_start(GTK_BOX(m_box), m_panes[1].GetHandle(), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(m_box), m_statusBar.GetHandle(), FALSE, FALSE, 0);
    // size-allocate drives WM_SIZE and layout; configure-event records the window's screen
    // rectangle for SavePlacement.
    g_signal_connect(window, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(_OnConfigure), this);
    return true;
}

// Stores the rectangle as edges: x=100 and width=640 give left 100 and right 740. Returning FALSE
// lets other handlers see the event.
gboolean SWCMainWindow::_OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<SWCMainWindow*>(self);
    w->m_rect = {e->x, e->y, e->x + e->width, e->y + e->height};
    w->m_rectKnown = true;
    return FALSE;
}

// The view fills the middle row between the side panes, 2 pixels below the rebar. A view without a
// handle, or one set before the middle box exists, is only remembered.
void SWCMainWindow::SetView(SWCWindow* view) {
    m_view = view;
    if (view && view->GetHandle() && m_middle) {
        gtk_widget_set_margin_top(view->GetHandle(), 2);
        gtk_box_pack_start(GTK_BOX(m_middle), view->GetHandle(), TRUE, TRUE, 0);
    }
}

GtkWidget* SWCMainWindow::FindMenuItem(int id) {
    auto it = m_menuItems.find(id);
    return it == m_menuItems.end() ? nullptr : it->second;
}

// Builds one screen-wide style sheet from the system colours: the menu background, a hover fill
// with an inset frame, the menu bar face, and grey text with a highlight shadow for disabled
// items.
void SWCMainWindow::ApplyMenuColors() {
    const SWCColor face = SWCSysColor(SWC_COLOR_BTNFACE), hi = SWCSysColor(SWC_COLOR_HIGHLIGHT);
    std::string css = "menu, .menu, .context-menu { background-color: " + ColorCss(MenuBackColor(face)) +
                      "; color: black; }\n"
                      // The frame is an inset shadow, not a border: a border changes the entry's size
                      // under the pointer, and the menu's own sizing then loses its highlight or
                      // shrinks the whole popup to a scrolling strip.
                      "menu menuitem:hover, menubar > menuitem:hover { background-color: " +
                      ColorCss(MenuSelectColor(hi)) + "; box-shadow: inset 0 0 0 1px " +
                      ColorCss(MenuSelectBorderColor(hi)) + "; color: black; }\n"
                      "menubar { background-color: " + ColorCss(face) + "; }\n"
                      "menu menuitem:disabled label { color: " + ColorCss(SWCSysColor(SWC_COLOR_GRAYTEXT)) +
                      "; text-shadow: 1px 1px " + ColorCss(SWCSysColor(SWC_COLOR_BTNHIGHLIGHT)) + "; }\n";
    AddScreenCss(css);
}

// Panes with nothing docked are hidden again on every layout, and the status bar is then redrawn
// at its new width.
void SWCMainWindow::Layout() {
    for (SWCDockPane& pane : m_panes) {
        if (!pane.HasDockedWindow() && pane.GetHandle())
            gtk_widget_hide(pane.GetHandle());
    }
    m_statusBar.Layout();
}

bool SWCMainWindow::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    switch (message) {
    case WM_SIZE:
        Layout();
        *result = 0;
        return true;
    case WM_MENUSELECT: {
        // An id of 0 (the menu closing) leaves the text as it is.
        int id = static_cast<int>(wParam);
        if (id != 0) {
            std::string help = GetMenuHelp(id);
            // Only the first line of the help text goes on the status bar; for example, 'Open a
            // file\nOpen' shows 'Open a file'.
            std::string::size_type nl = help.find('\n');
            if (nl != std::string::npos)
                help.resize(nl);
            m_statusBar.SetText(0, help);
        }
        *result = 0;
        return true;
    }
    default:
        return false;
    }
}

// The last known placement is saved as the window is destroyed.
void SWCMainWindow::OnDestroy() { SavePlacement(); }

void SWCMainWindow::SavePlacement() {
    // Nothing is written until a configure event has supplied a rectangle; each edge is stored as
    // a decimal string.
    if (!m_rectKnown)
        return;
    NW::NWRegKey key(NW::NW_HKEY_CURRENT_USER, PlacementKey().c_str());
    const std::pair<const char*, int> values[] = {
        {"Left", m_rect.left}, {"Right", m_rect.right}, {"Top", m_rect.top}, {"Bottom", m_rect.bottom}};
    for (const auto& v : values)
        key.WriteString(v.first, std::to_string(v.second).c_str());
}

SWCRect SWCMainWindow::LoadPlacement() {
    NW::NWRegKey key(NW::NW_HKEY_CURRENT_USER, PlacementKey().c_str());
    auto read = [&key](const char* name) {
        NW::NWString text;
        // A missing value reads as 0, and atoi also gives 0 for text that is not a number;
        // PlacementOrDefault then chooses the result from what was read.
        return key.ReadString(name, text, true) ? std::atoi(text.c_str()) : 0;
    };
    SWCRect saved;
    saved.left = read("Left");
    saved.right = read("Right");
    saved.top = read("Top");
    saved.bottom = read("Bottom");
    return PlacementOrDefault(saved);
}

// ---- SWCApp ----

SWCApp::SWCApp() { g_app = this; }

// Clears the global only if it still points here, so destroying an older instance leaves a newer
// one registered.
SWCApp::~SWCApp() {
    if (g_app == this)
        g_app = nullptr;
}

SWCApp* SWCApp::Get() { return g_app; }

// Calls OnIdle until it returns false or a quit is posted, then enters the GTK main loop unless a
// quit has already come. It returns the code given to PostQuitMessage.
int SWCApp::Run() {
    while (!m_quit && OnIdle()) {
    }
    if (!m_quit)
        gtk_main();
    return m_exitCode;
}

// Records the exit code on every call but quits only once. It leaves the main loop only if one is
// running; otherwise the flag alone keeps Run from entering it. With no app it does nothing.
void SWCApp::PostQuitMessage(int code) {
    if (g_app) {
        g_app->m_exitCode = code;
        if (!g_app->m_quit) {
            g_app->m_quit = true;
            if (gtk_main_level() > 0)
                gtk_main_quit();
        }
    }
}

// ---- dialogs ----

int SWCDialog::DoModal(SWCWindow* owner) {
    GtkWindow* parent = owner && owner->GetHandle() ? GTK_WINDOW(owner->GetHandle()) : nullptr;
    // The dialog is modal, destroyed with its parent, and has a single OK button.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(GetTitle(), parent,
                                                    GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                    "确定", GTK_RESPONSE_OK, nullptr);
    // Marked as a dialog before binding, so WM_CLOSE and WM_COMMAND follow the dialog rules in
    // SendMessage.
    m_isDialog = true;
    Bind(dialog);
    // The owner's focused widget is remembered before the dialog takes focus and given back after
    // the dialog is gone.
    GtkWidget* focus = parent ? gtk_window_get_focus(parent) : nullptr;
    BuildContent(gtk_dialog_get_content_area(GTK_DIALOG(dialog)));
    gtk_widget_show_all(dialog);
    // gtk_dialog_run blocks in a nested loop until a response. Destroying the dialog then runs the
    // destroy messages, which unbind this object.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (parent)
        gtk_window_present(parent);
    if (focus)
        gtk_widget_grab_focus(focus);
    // Only the OK button gives IDOK; closing the dialog any other way gives IDCANCEL.
    return response == GTK_RESPONSE_OK ? IDOK : IDCANCEL;
}

// A nonzero answer makes every later yes/no box return it without showing; 0 shows the dialog
// again.
void SWCSetMessageBoxAnswer(int answer) { g_messageBoxAnswer = answer; }

int SWCMessageBoxYesNo(SWCWindow* owner, const char* text, const char* caption) {
    if (g_messageBoxAnswer != 0)
        return g_messageBoxAnswer;
    GtkWindow* parent = owner && owner->GetHandle() ? GTK_WINDOW(owner->GetHandle()) : nullptr;
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "%s", text);
    gtk_dialog_add_buttons(GTK_DIALOG(box), "是(_Y)", GTK_RESPONSE_YES, "否(_N)", GTK_RESPONSE_NO, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), caption);
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Any response other than Yes, including closing the box, counts as No.
    return response == GTK_RESPONSE_YES ? IDYES : IDNO;
}

// Returns the chosen paths in the chooser's order, or an empty list on cancel. The single filter
// shows only names matching pattern, and an empty start folder keeps the chooser's default.
std::vector<std::string> SWCOpenFileDialog(SWCWindow* owner, const char* filterName, const char* pattern,
                                           const std::string& startFolder, bool multiple) {
    GtkWindow* parent = owner && owner->GetHandle() ? GTK_WINDOW(owner->GetHandle()) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("打开文件", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                    GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filterName);
    gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
    if (!startFolder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startFolder.c_str());
    std::vector<std::string> paths;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<char*>(n->data));
            // Each name is copied into the vector before the toolkit's string is freed.
            g_free(n->data);
        }
        g_slist_free(names);
    }
    gtk_widget_destroy(dialog);
    return paths;
}

// Returns the chosen folder, or an empty string when the dialog is cancelled or gives no local
// path.
std::string SWCFolderDialog(SWCWindow* owner, const char* title) {
    GtkWindow* parent = owner && owner->GetHandle() ? GTK_WINDOW(owner->GetHandle()) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                    GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    std::string folder;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name)
            folder = name;
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    return folder;
}

// Saves what the window's GDK window currently shows as a PNG. Returns false when the wrapper, its
// widget or its GDK window is missing, or when capturing or saving fails.
bool SWCSaveScreenshot(SWCWindow* window, const char* pngPath) {
    if (!window || !window->GetHandle())
        return false;
    GdkWindow* gdk = gtk_widget_get_window(window->GetHandle());
    if (!gdk)
        return false;
    int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    if (!pixbuf)
        return false;
    gboolean ok = gdk_pixbuf_save(pixbuf, pngPath, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return ok;
}
