/*
 * Walks GTK's live widget tree to turn widget names into a widget pointer, and adds a widget's
 * offset in its top level to that window's origin to get screen coordinates.
 */
#include "tests/ui/WidgetTools.h"

namespace Velmoran::Testing
{

namespace
{

GtkWidget* FindNamed(GtkWidget* widget, const char* name)
{
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0)
        return widget;
    // Depth-first, so the first match in child order wins; a leaf that doesn't match ends its
    // branch.
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = FindNamed(static_cast<GtkWidget*>(child->data), name);
    // Only the list is the caller's to free; the widgets stay owned by their containers.
    g_list_free(children);
    return found;
}

} // namespace

GtkWidget* FindControl(const char* window, const char* control)
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // A window of the right name without the control doesn't end the search, so a second one of
    // that name is tried too.
    for (GList* top = windows; top != nullptr && found == nullptr; top = top->next)
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(top->data)), window) == 0)
            found = FindNamed(GTK_WIDGET(top->data), control);
    g_list_free(windows);
    return found;
}

std::pair<int, int> PointOnScreen(GtkWidget* widget, int x, int y)
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int inTopX = 0;
    int inTopY = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &inTopX, &inTopY);
    int originX = 0;
    int originY = 0;
    // The top level must be realized by now, since before that it has no GdkWindow to ask. With an
    // origin of (300, 200) and an offset of (20, 90), the result is (320, 290).
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    return {originX + inTopX, originY + inTopY};
}

} // namespace Velmoran::Testing
