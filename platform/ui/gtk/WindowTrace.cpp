/*
 * Appends text snapshots of the program's named X11 windows and their named controls to the file
 * that VELMORAN_UI_TRACE names. TraceWindow hooks a window's signals; these, TraceSoon and
 * SetTraceState all lead to Schedule, which queues one idle callback however many changes arrive
 * before it runs. That callback calls TraceWindows, which walks each mapped window's widget tree
 * and closes the snapshot with "end". TraceBeep writes its line at once instead. The pending flag
 * has no lock, so the calls belong on the GTK main thread.
 */
#include "platform/ui/gtk/WindowTrace.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace Velmoran::UI
{

namespace
{

const char* TracePath()
{
    // Read once, at the first call: a later change of the environment has no effect. An empty
    // value counts as unset.
    static const char* const s_path = []() -> const char*
    {
        const char* path = std::getenv("VELMORAN_UI_TRACE");
        return path != nullptr && *path != '\0' ? path : nullptr;
    }();
    return s_path;
}

// A widget keeps its type's name unless the program named it.
bool Named(GtkWidget* widget)
{
    const char* name = gtk_widget_get_name(widget);
    return name != nullptr && g_strcmp0(name, G_OBJECT_TYPE_NAME(widget)) != 0;
}

// The text a label, a button or a text view shows, its line breaks made spaces: one line of the
// trace.
std::optional<std::string> ShownText(GtkWidget* widget)
{
    // A button without a label of its own falls through to nullopt and gets no text line. A
    // label's text comes without mnemonic marks, while a button's label keeps its '_'.
    std::string text;
    if (GTK_IS_LABEL(widget))
        text = gtk_label_get_text(GTK_LABEL(widget));
    else if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr)
        text = gtk_button_get_label(GTK_BUTTON(widget));
    else if (GTK_IS_TEXT_VIEW(widget))
    {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        text = all;
        g_free(all);
    }
    else
        return std::nullopt;
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Walks the tree depth first. An unnamed widget gets no line but its children are still visited,
// so a named button inside a plain box is found. The top window is skipped because TraceWindows
// has written its line.
void TraceControls(FILE* out, GtkWidget* top, GtkWidget* widget, const char* windowName)
{
    if (widget != top && Named(widget))
    {
        int x = 0;
        int y = 0;
        int originX = 0;
        int originY = 0;
        // Position within the window plus the window's origin gives screen coordinates: a control
        // at 20,30 in a window at 100,200 is written as 120 230. The top window must have its
        // GdkWindow, which TraceWindows checks first.
        gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
        const char* state = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velmoran-trace-state"));
        // A state set through SetTraceState wins over the toolkit's. Otherwise only the widget's
        // own sensitive flag counts, not that of its parents.
        if (state == nullptr)
            state = gtk_widget_get_sensitive(widget) ? "-" : "disabled";
        std::fprintf(out, "control %s %s %d %d %d %d %s %s\n", windowName, gtk_widget_get_name(widget), originX + x,
                     originY + y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                     gtk_widget_is_visible(widget) ? "visible" : "hidden", state);
        if (const std::optional<std::string> shown = ShownText(widget))
            std::fprintf(out, "text %s %s %s\n", windowName, gtk_widget_get_name(widget), shown->c_str());
    }
    if (!GTK_IS_CONTAINER(widget))
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next)
        TraceControls(out, top, static_cast<GtkWidget*>(child->data), windowName);
    // The list is ours to free, the widgets in it are the container's.
    g_list_free(children);
}

bool s_scheduled = false;

gboolean TraceLater(gpointer)
{
    // Cleared before the snapshot, so a change made while it is being written queues another one.
    s_scheduled = false;
    TraceWindows();
    return G_SOURCE_REMOVE;
}

// After the toolkit has laid the window out: the rectangles are the drawn ones. Changes that come
// together make one snapshot.
void Schedule()
{
    if (s_scheduled)
        return;
    s_scheduled = true;
    g_idle_add_full(G_PRIORITY_LOW, TraceLater, nullptr, nullptr);
}

} // namespace

bool WindowTraceOn()
{
    return TracePath() != nullptr;
}

void TraceWindows()
{
    if (!WindowTraceOn())
        return;
    FILE* out = std::fopen(TracePath(), "a");
    if (out == nullptr)
        return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
    {
        GtkWidget* window = GTK_WIDGET(item->data);
        GdkWindow* gdkWindow = gtk_widget_get_window(window);
        // An unrealized window has no GdkWindow, and the line below needs an X11 window id, so
        // under another display backend no window is listed.
        if (!Named(window) || gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow))
            continue;
        const bool mapped = gtk_widget_get_mapped(window);
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gdkWindow, &x, &y);
        const char* title = gtk_window_get_title(GTK_WINDOW(window));
        // The title goes last because it may contain spaces.
        std::fprintf(out, "window %lu %s %s %d %d %d %d %s\n", gdk_x11_window_get_xid(gdkWindow),
                     gtk_widget_get_name(window), mapped ? "mapped" : "unmapped", x, y,
                     gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window),
                     title != nullptr ? title : "");
        // An unmapped window keeps its own line, but its controls are left out.
        if (mapped)
            TraceControls(out, window, window, gtk_widget_get_name(window));
    }
    g_list_free(windows);
    // Written even when no window was listed, so a reader can tell a finished snapshot from one
    // still being written.
    std::fputs("end\n", out);
    std::fclose(out);
}

void TraceBeep()
{
    if (!WindowTraceOn())
        return;
    if (FILE* out = std::fopen(TracePath(), "a"))
    {
        // Not scheduled, so a beep can stand before the snapshot of changes that came earlier.
        std::fputs("beep\n", out);
        std::fclose(out);
    }
}

void TraceWindow(GtkWidget* window)
{
    if (!WindowTraceOn())
        return;
    const auto later = +[](GtkWidget*, gpointer) { Schedule(); };
    g_signal_connect(window, "map", G_CALLBACK(later), nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(later), nullptr);
    // A window that keeps its size while its content is laid out again (a sheet's list laying out
    // its lines) moves its controls without a configure event.
    g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer) { Schedule(); }),
                     nullptr);
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean
                                {
                                    Schedule();
                                    // FALSE lets the event go on to GTK's own handling of the new
                                    // size and position.
                                    return FALSE;
                                }),
                     nullptr);
}

void TraceSoon()
{
    if (WindowTraceOn())
        Schedule();
}

void SetTraceState(GtkWidget* control, const char* state)
{
    // The widget owns the copied text, which GLib frees when it is replaced or the widget ends. It
    // is stored even with the trace off; a null state removes it, and the sensitive flag is shown
    // again.
    g_object_set_data_full(G_OBJECT(control), "velmoran-trace-state", g_strdup(state), g_free);
    if (WindowTraceOn())
        Schedule();
}

} // namespace Velmoran::UI
