// The error sheet: a list of results behind their severities' icons under a heading, one or two skinned
// buttons, fitted to its list over the skin's stretched background.
#include "platform/ui/gtk/GtkBackendInternal.h"

#include "platform/ui/gtk/LinkText.h"
#include "platform/ui/gtk/SkinImages.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::UI
{

namespace
{

constexpr int k_errorListWidth = 440;
constexpr int k_errorListMaxHeight = 350;
constexpr int k_errorSheetMinHeight = 160;
// What a sheet needs around its list on the screen: the heading, the buttons, the margins and the
// window manager's frame; and the least list that still shows a result.
constexpr int k_errorSheetFrame = 200;
constexpr int k_errorListMinHeight = 60;
// Around the list's text, inside the focus ring (PaintFocusRing reaches 5 points in).
constexpr int k_errorListMargin = 6;

// The bundle's icon for a result's severity: warnings and errors have their own, everything else
// (success, message, cancelled, a negative value) is a message.
const char* SeverityIcon(int32_t severity)
{
    if (severity == 2)
        return "Warning";
    if (severity >= 3 && severity != 4)
        return "Error";
    return "Message";
}

// Only these leave the sheet for the desktop's opener; a file: or other link in an error text
// stays inert.
bool OpensFromList(const std::string& url)
{
    static constexpr const char* k_schemes[] = {"http:", "https:", "ftp:", "mailto:"};
    for (const char* scheme : k_schemes)
        if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0)
            return true;
    return false;
}

// The list: each result with a message as its icon, a space, the text and a blank line (the last
// newline dropped), links tagged. Tags are placed before the icons go in, since the link finder
// reads the text without them; the tags then move with their text.
void FillErrorList(GtkTextBuffer* buffer, const std::vector<SheetMessage>& messages)
{
    struct Entry
    {
        int offset;
        const char* icon;
    };
    std::vector<Entry> entries;
    std::string text;
    for (const SheetMessage& message : messages)
    {
        if (message.text.empty())
            continue;
        entries.push_back({.offset = int(g_utf8_strlen(text.c_str(), -1)), .icon = SeverityIcon(message.severity)});
        text += " " + message.text + "\n\n";
    }
    if (!text.empty())
        text.pop_back();
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    AddLinkTags(buffer);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    {
        GdkPixbuf* icon = MakeIconAttachment(entry->icon);
        if (icon == nullptr)
            continue;
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, entry->offset);
        gtk_text_buffer_insert_pixbuf(buffer, &at, icon);
        g_object_unref(icon);
    }
}

} // namespace

void GtkBackend::ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    const int32_t dismissAnswer = request.button2 && request.dismissAnswer == 2 ? 2 : 1;
    if (m_impl->dismissed)
    {
        answer(dismissAnswer);
        return;
    }
    const auto sheet =
        Sheet::Open<Sheet>(*m_impl, m_impl->NewWindow(m_impl->WindowTitle(request.title), "errorSheet", true));
    struct Question
    {
        Sheet* sheet;
        AnswerFunction answer;
        void Choose(int32_t value)
        {
            sheet->Answer([&] { answer(value); });
        }
    } question{.sheet = sheet.get(), .answer = std::move(answer)};
    GtkWidget* window = sheet->Window();

    // The skin's background, stretched behind the whole sheet, which fits its list: a one-line
    // message does not sit at the top of a sheet of the image's size.
    gtk_container_set_border_width(GTK_CONTAINER(window), 0);
    GtkWidget* background = StretchedBackground("pref_backgnd.png");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* heading = gtk_label_new(request.title.c_str());
    gtk_widget_set_name(heading, "heading");
    DrawnOverSkin(heading);
    // The heading wraps at the list's width, inside a word too, and never widens the sheet.
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(heading), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(heading), 1);
    gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    GtkWidget* list = gtk_text_view_new();
    gtk_widget_set_name(list, "errorList");
    DrawnOverSkin(list);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(list), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(list), FALSE);
    // By word, and inside a word longer than a line (a long file name): the list keeps its width.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(list), GTK_WRAP_WORD_CHAR);
    FillErrorList(gtk_text_view_get_buffer(GTK_TEXT_VIEW(list)), request.messages);
    g_signal_connect(list, "event-after",
                     G_CALLBACK(+[](GtkWidget* view, GdkEvent* event, gpointer self)
                                {
                                    if (event->type != GDK_BUTTON_RELEASE || event->button.button != 1)
                                        return;
                                    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
                                    if (gtk_text_buffer_get_has_selection(buffer))
                                        return;
                                    int x = 0;
                                    int y = 0;
                                    gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET,
                                                                          int(event->button.x), int(event->button.y),
                                                                          &x, &y);
                                    GtkTextIter at;
                                    if (!gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(view), &at, x, y))
                                        return;
                                    const std::string url = LinkAt(&at);
                                    auto* impl = static_cast<Impl*>(self);
                                    if (!url.empty() && OpensFromList(url) && impl->settings.openURL)
                                        impl->settings.openURL(url);
                                }),
                     m_impl.get());
    // Tab and Shift+Tab in the focused list step through its links, each shown selected, and
    // leave it past the last one; Return opens the chosen link, as a click does.
    g_object_set_data(G_OBJECT(list), k_takesReturnKey,
                      reinterpret_cast<gpointer>(+[](GtkWidget* view) -> gboolean
                                                 { return !SelectedLink(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))).empty(); }));
    g_signal_connect(list, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* view, GdkEventKey* key, gpointer self) -> gboolean
                                {
                                    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
                                    const auto modifiers = key->state & gtk_accelerator_get_default_mod_mask();
                                    if (key->keyval == GDK_KEY_Tab && modifiers == 0)
                                        return SelectNextLink(buffer, true);
                                    if (key->keyval == GDK_KEY_ISO_Left_Tab && modifiers == GDK_SHIFT_MASK)
                                        return SelectNextLink(buffer, false);
                                    if (key->keyval != GDK_KEY_Return && key->keyval != GDK_KEY_KP_Enter &&
                                        key->keyval != GDK_KEY_ISO_Enter)
                                        return FALSE;
                                    const std::string url = SelectedLink(buffer);
                                    auto* impl = static_cast<Impl*>(self);
                                    if (!url.empty() && OpensFromList(url) && impl->settings.openURL)
                                        impl->settings.openURL(url);
                                    return !url.empty();
                                }),
                     m_impl.get());
    // The list grows with its text (plus its margins) up to 350 px, then scrolls; the window keeps
    // its minimum height for a short list. The margins keep the text clear of the focus ring.
    for (const auto setMargin : {gtk_text_view_set_top_margin, gtk_text_view_set_bottom_margin,
                                 gtk_text_view_set_left_margin, gtk_text_view_set_right_margin})
        setMargin(GTK_TEXT_VIEW(list), k_errorListMargin);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_name(scroll, "errorScroll");
    // The list takes the keyboard's focus (its arrows scroll it) but draws no cursor: the ring
    // over its edge shows where Tab went, as the buttons' rings do.
    g_signal_connect_after(scroll, "draw", G_CALLBACK(+[](GtkWidget* frame, cairo_t* cairo, gpointer view) -> gboolean
                                                      {
                                                          if (gtk_widget_has_focus(GTK_WIDGET(view)))
                                                              PaintFocusRing(cairo, gtk_widget_get_allocated_width(frame),
                                                                             gtk_widget_get_allocated_height(frame));
                                                          return FALSE;
                                                      }),
                           list);
    for (const char* signal : {"focus-in-event", "focus-out-event"})
        g_signal_connect(list, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer frame) -> gboolean
                                                  {
                                                      gtk_widget_queue_draw(GTK_WIDGET(frame));
                                                      return FALSE;
                                                  }),
                         scroll);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scroll, k_errorListWidth, -1);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    // On a low screen the list scrolls sooner: the heading and the buttons stay on it.
    const GdkRectangle screen = WorkArea(window);
    const int listHeight =
        screen.height > 0 ? std::clamp(screen.height - k_errorSheetFrame, k_errorListMinHeight, k_errorListMaxHeight)
                          : k_errorListMaxHeight;
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), listHeight);
    gtk_widget_set_size_request(window, -1, k_errorSheetMinHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(scroll), list);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    std::vector<std::unique_ptr<RolloverImageButton>> skinned;
    const auto addButton = [&](const std::string& label, const char* name, int32_t value)
    {
        auto button = std::make_unique<RolloverImageButton>();
        button->SetLabel(label);
        button->SetImagesWithFilename(m_impl->settings.errorButtonImages ? m_impl->settings.errorButtonImages(label)
                                                                          : "btn_ok");
        button->SetAction([&question, value] { question.Choose(value); });
        GtkWidget* widget = button->Widget();
        gtk_widget_set_name(widget, name);
        gtk_container_add(GTK_CONTAINER(buttons), widget);
        skinned.push_back(std::move(button));
        return widget;
    };
    GtkWidget* second = request.button2 ? addButton(*request.button2, "button2", 2) : nullptr;
    GtkWidget* first = addButton(request.button1, "button1", 1);
    // Escape and the close control answer what leaves things as they are: a player presses Escape
    // to be rid of a message, never to start a repair.
    BindSheetKeys(window, first, dismissAnswer == 2 ? second : first);
    gtk_widget_set_can_default(first, TRUE);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(background), box);
    gtk_container_add(GTK_CONTAINER(window), background);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_default(GTK_WINDOW(window), first);
    gtk_widget_grab_focus(first);

    sheet->Show();
    RunModal(window, sheet->Answered());
}

} // namespace Velmoran::UI
