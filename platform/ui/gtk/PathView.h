#pragma once
// The destination sheet's path view: a staircase of folder icons and names, the volume on the top
// row and the destination on the last, each row 24 pixels below and 20 to the right of the one
// above. Setting a path grows (or shrinks) its window by 24 pixels a row beyond the first. To a
// screen reader it is a label whose text is the destination's path.
//
// Threading: main thread (GTK).

#include "platform/ui/PathRows.h"

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

namespace Velmoran::UI
{

class PathView
{
public:
    // The window's height now is the one it has for a single row.
    explicit PathView(GtkWindow* window);
    ~PathView();
    PathView(const PathView&) = delete;
    PathView& operator=(const PathView&) = delete;

    // The drawing area; its owner packs it.
    GtkWidget* Widget() const { return m_widget; }

    // Whether the sheet is on screen; kept for the sheet, which sets it around its showing.
    void SetVisible(bool visible) { m_visible = visible; }
    // Finds the rows of the path with the new folder appended, resizes the window and redraws.
    void SetPath(const std::string& path, const std::string& newFolder);

    const std::vector<PathRow>& Rows() const { return m_rows; }
    int BaseHeight() const { return m_baseHeight; }

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer self);
    void Draw(cairo_t* cairo);
    GdkPixbuf* Icon(const std::string& name);

    GtkWindow* m_window;
    GtkWidget* m_widget;
    std::vector<PathRow> m_rows;
    std::string m_path;
    std::map<std::string, GdkPixbuf*> m_icons;
    int m_baseHeight = 0;
    bool m_visible = false;
};

} // namespace Velmoran::UI
