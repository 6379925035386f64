#include "platform/ui/gtk/LinkText.h"

#include "platform/ui/TextLinks.h"

namespace Velmoran::UI
{

namespace
{

constexpr const char* k_urlKey = "velmoran-url";

} // namespace

int AddLinkTags(GtkTextBuffer* buffer)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    const std::vector<DetectedLink> links = DetectURLs(text);
    for (const DetectedLink& link : links)
    {
        // The buffer counts characters, the finder bytes.
        GtkTextIter from;
        GtkTextIter to;
        gtk_text_buffer_get_iter_at_offset(buffer, &from, int(g_utf8_pointer_to_offset(text, text + link.begin)));
        gtk_text_buffer_get_iter_at_offset(buffer, &to,
                                           int(g_utf8_pointer_to_offset(text, text + link.begin + link.length)));
        GtkTextTag* tag =
            gtk_text_buffer_create_tag(buffer, nullptr, "underline", PANGO_UNDERLINE_SINGLE, "foreground", "blue", nullptr);
        g_object_set_data_full(G_OBJECT(tag), k_urlKey, g_strdup(link.url.c_str()), g_free);
        gtk_text_buffer_apply_tag(buffer, tag, &from, &to);
    }
    g_free(text);
    return int(links.size());
}

std::string LinkAt(const GtkTextIter* position)
{
    std::string url;
    GSList* tags = gtk_text_iter_get_tags(position);
    for (GSList* item = tags; item != nullptr && url.empty(); item = item->next)
        if (const auto* data = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), k_urlKey)))
            url = data;
    g_slist_free(tags);
    return url;
}

} // namespace Velmoran::UI
