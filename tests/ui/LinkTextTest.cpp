// Links in a text buffer: each address is tagged over its characters (not its bytes), underlined
// in blue, and carries its address.
#include "platform/ui/gtk/LinkText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(LinkTextTest, AddressesAreTaggedOverTheirCharacters)
{
    GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
    // "Grüße" holds two characters of two bytes each before the first link.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e www.x.org. then\nmailto:a@b.c";
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    EXPECT_EQ(Velmoran::UI::AddLinkTags(buffer), 2);

    const auto at = [&](int offset)
    {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
        return Velmoran::UI::LinkAt(&iter);
    };
    EXPECT_EQ(at(5), "");
    EXPECT_EQ(at(6), "http://www.x.org.");
    EXPECT_EQ(at(15), "http://www.x.org.");
    EXPECT_EQ(at(16), "");
    EXPECT_EQ(at(22), "mailto:a@b.c");

    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(buffer, &iter, 6);
    GSList* tags = gtk_text_iter_get_tags(&iter);
    ASSERT_NE(tags, nullptr);
    PangoUnderline underline = PANGO_UNDERLINE_NONE;
    GdkRGBA* colour = nullptr;
    g_object_get(G_OBJECT(tags->data), "underline", &underline, "foreground-rgba", &colour, nullptr);
    EXPECT_EQ(underline, PANGO_UNDERLINE_SINGLE);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->blue, 1.0);
    EXPECT_EQ(colour->red, 0.0);
    gdk_rgba_free(colour);
    g_slist_free(tags);
    g_object_unref(buffer);
}

} // namespace
