/*
 * Turns a folder path into rows, sizes the window to hold them and paints them as a staircase.
 * SetPath stores the rows, names the widget for screen readers, resizes the window and queues a
 * draw; GTK then calls OnDraw, which hands the cairo context to Draw. Icons are loaded during the
 * first draw that needs them and kept by name until the view is destroyed.
 */
#include "platform/ui/gtk/PathView.h"

#include <algorithm>

namespace Velmoran::UI
{

namespace
{

constexpr int k_rowHeight = 24;
constexpr int k_rowIndent = 20;
constexpr int k_iconSize = 20;
constexpr int k_iconLeft = 12;
constexpr int k_iconTop = 8;
constexpr int k_nameLeft = 40;
constexpr int k_fontPixels = 11;

} // namespace

PathView::PathView(GtkWindow* window) : m_window(window), m_widget(gtk_drawing_area_new())
{
    g_object_ref_sink(m_widget);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDraw), this);
    // A screen reader reads the drawn path as a label's text.
    atk_object_set_role(gtk_widget_get_accessible(m_widget), ATK_ROLE_LABEL);
    int width = 0;
    gtk_window_get_size(m_window, &width, &m_baseHeight);
}

PathView::~PathView()
{
    // The owner may still hold the widget after this, so the handler goes first; a later draw
    // would otherwise call into a destroyed view.
    g_signal_handlers_disconnect_by_data(m_widget, this);
    g_object_unref(m_widget);
    for (const auto& [name, icon] : m_icons)
        if (icon != nullptr)
            g_object_unref(icon);
}

void PathView::SetPath(const std::string& path, const std::string& newFolder)
{
    m_path = path;
    m_rows = FindPathRows(path, newFolder);
    std::string destination = path;
    if (!newFolder.empty())
    {
        // One slash joins the parts: "/a" and "/a/" with "b" both give "/a/b".
        if (destination.empty() || destination.back() != '/')
            destination += '/';
        destination += newFolder;
    }
    atk_object_set_name(gtk_widget_get_accessible(m_widget), destination.c_str());
    // A list that found nothing still keeps the window's own height.
    const int rows = std::max<int>(int(m_rows.size()), 1);
    int width = 0;
    int height = 0;
    // Only the width is used from here. The height is counted from m_baseHeight, so repeated calls
    // do not add up: three rows give the base plus 48, and one row gives the base again.
    gtk_window_get_size(m_window, &width, &height);
    // The window keeps its top edge and width on both roads: the window manager places the
    // resized frame by its top-left corner.
    gtk_window_resize(m_window, width, m_baseHeight + k_rowHeight * (rows - 1));
    gtk_widget_queue_draw(m_widget);
}

GdkPixbuf* PathView::Icon(const std::string& name)
{
    const auto found = m_icons.find(name);
    if (found != m_icons.end())
        return found->second;
    GdkPixbuf* icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), name.c_str(), k_iconSize,
                                               GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    // A failed lookup is stored as null too, so a missing icon is looked up once and Draw leaves
    // its place empty.
    m_icons[name] = icon;
    return icon;
}

gboolean PathView::OnDraw(GtkWidget*, cairo_t* cairo, gpointer self)
{
    static_cast<PathView*>(self)->Draw(cairo);
    return FALSE;
}

void PathView::Draw(cairo_t* cairo)
{
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, k_fontPixels * PANGO_SCALE);
    PangoLayout* layout = gtk_widget_create_pango_layout(m_widget, nullptr);
    pango_layout_set_font_description(layout, font);
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(m_widget), GTK_STATE_FLAG_NORMAL, &colour);
    // The volume is the top row, the destination the last.
    int row = 0;
    // m_rows holds the destination first, so it is walked backwards. Row 2 has its top at 8 + 48 =
    // 56, its icon from 12 + 40 = 52 and its name from 40 + 40 = 80.
    for (auto item = m_rows.rbegin(); item != m_rows.rend(); ++item, ++row)
    {
        const int top = k_iconTop + k_rowHeight * row;
        if (GdkPixbuf* icon = Icon(item->icon))
        {
            const int left = k_iconLeft + k_rowIndent * row;
            gdk_cairo_set_source_pixbuf(cairo, icon, left + (k_iconSize - gdk_pixbuf_get_width(icon)) / 2.0,
                                        top + (k_iconSize - gdk_pixbuf_get_height(icon)) / 2.0);
            cairo_paint(cairo);
        }
        pango_layout_set_text(layout, item->name.c_str(), -1);
        int textWidth = 0;
        int textHeight = 0;
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
        gdk_cairo_set_source_rgba(cairo, &colour);
        cairo_move_to(cairo, k_nameLeft + k_rowIndent * row, top + (k_iconSize - textHeight) / 2.0);
        pango_cairo_show_layout(cairo, layout);
    }
    g_object_unref(layout);
    pango_font_description_free(font);
}

} // namespace Velmoran::UI
