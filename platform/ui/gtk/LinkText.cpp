/*
 * Finds the addresses in a text buffer, marks them as links and lets the keyboard or pointer reach
 * them. AddLinkTags must run first, after the text is in: it gives each address a tag of its own
 * that carries the URL. The other functions keep no list and read the links back from those tags,
 * so the buffer is the only shared state. SelectNextLink expresses focus as the selection, which
 * SelectedLink turns back into a URL.
 */
#include "platform/ui/gtk/LinkText.h"

#include "platform/ui/TextLinks.h"

#include <algorithm>

namespace Velmoran::UI
{

namespace
{

constexpr const char* k_urlKey = "velmoran-url";

// The links' character ranges, in the buffer's order.
std::vector<std::pair<int, int>> LinkRanges(GtkTextBuffer* buffer)
{
    struct Search
    {
        GtkTextBuffer* buffer;
        std::vector<std::pair<int, int>> ranges;
    } search{.buffer = buffer, .ranges = {}};
    gtk_text_tag_table_foreach(
        gtk_text_buffer_get_tag_table(buffer),
        +[](GtkTextTag* tag, gpointer data)
        {
            if (g_object_get_data(G_OBJECT(tag), k_urlKey) == nullptr)
                return;
            auto& search = *static_cast<Search*>(data);
            GtkTextIter at;
            gtk_text_buffer_get_start_iter(search.buffer, &at);
            // The forward search skips a toggle at the iterator itself, so a link at offset 0 is
            // found only by the first test. A tag applied nowhere fails both and adds no range.
            if (!gtk_text_iter_starts_tag(&at, tag) && !gtk_text_iter_forward_to_tag_toggle(&at, tag))
                return;
            // From each start of the tag to its end, then to its next start.
            do
            {
                const int begin = gtk_text_iter_get_offset(&at);
                gtk_text_iter_forward_to_tag_toggle(&at, tag);
                search.ranges.push_back({begin, gtk_text_iter_get_offset(&at)});
            } while (gtk_text_iter_forward_to_tag_toggle(&at, tag));
        },
        &search);
    // The tag table is not walked in text order, and SelectNextLink relies on ascending starts.
    std::sort(search.ranges.begin(), search.ranges.end());
    return search.ranges;
}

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
        // The tag owns this copy of the URL and frees it when it is destroyed.
        g_object_set_data_full(G_OBJECT(tag), k_urlKey, g_strdup(link.url.c_str()), g_free);
        gtk_text_buffer_apply_tag(buffer, tag, &from, &to);
    }
    g_free(text);
    return int(links.size());
}

// Tags without a URL are passed over; the result is empty when no link covers the character after
// the position, as at a link's end.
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

// With links at 5-20 and 30-45 and the first selected, forward selects 30-45. Another step finds
// none, drops the selection and returns false, so the following call starts again from the first
// link, or from the last when going backward.
bool SelectNextLink(GtkTextBuffer* buffer, bool forward)
{
    const std::vector<std::pair<int, int>> links = LinkRanges(buffer);
    GtkTextIter from;
    GtkTextIter to;
    const bool selected = gtk_text_buffer_get_selection_bounds(buffer, &from, &to);
    const int begin = gtk_text_iter_get_offset(&from);
    const std::pair<int, int>* next = nullptr;
    if (forward)
    {
        for (const auto& link : links)
            if (!selected || link.first > begin)
            {
                next = &link;
                break;
            }
    }
    else
    {
        for (auto link = links.rbegin(); link != links.rend(); ++link)
            if (!selected || link->first < begin)
            {
                next = &*link;
                break;
            }
    }
    if (next == nullptr)
    {
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_place_cursor(buffer, &start);
        return false;
    }
    gtk_text_buffer_get_iter_at_offset(buffer, &from, next->first);
    gtk_text_buffer_get_iter_at_offset(buffer, &to, next->second);
    gtk_text_buffer_select_range(buffer, &from, &to);
    return true;
}

// Both ends must match a link exactly; a partial or wider selection gives an empty string.
std::string SelectedLink(GtkTextBuffer* buffer)
{
    GtkTextIter from;
    GtkTextIter to;
    if (!gtk_text_buffer_get_selection_bounds(buffer, &from, &to))
        return "";
    for (const auto& link : LinkRanges(buffer))
        if (link.first == gtk_text_iter_get_offset(&from) && link.second == gtk_text_iter_get_offset(&to))
            return LinkAt(&from);
    return "";
}

} // namespace Velmoran::UI
