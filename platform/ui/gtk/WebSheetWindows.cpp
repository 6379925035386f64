// The agreement sheet (a page whose first button may wait until it was scrolled to its end) and the web
// sheet (a page and Close).
#include "platform/ui/gtk/GtkBackendInternal.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace Velmoran::UI
{

namespace
{

// The timer's period. A tick that finds the last script still unanswered asks nothing, so a slow
// page is never sent a second check while one is pending.
constexpr unsigned k_scrollCheckMs = 100;
// Fractional scroll positions never sum to the exact height: one pixel short is the end.
constexpr const char* k_scrolledToEnd =
    "window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1";

// The open agreement sheet; it lives until one of its buttons answers.
struct AgreementSheet : Sheet
{
    // The hint's text is copied, since the request is only a reference for the length of
    // ShowAgreementSheet and Reached needs the text later.
    AgreementSheet(GtkBackend::Impl& owner, GtkWidget* window, AnswerFunction answered, std::string hintOnceRead)
        : Sheet(owner, window), answer(std::move(answered)), confirmHint(std::move(hintOnceRead))
    {
    }

    AnswerFunction answer;
    std::string confirmHint;
    std::unique_ptr<WebPageView> page = {};
    GtkWidget* hint = nullptr;
    GtkWidget* button1 = nullptr;
    // 0 while no scroll check runs: none was asked for, or Reached or Closing has stopped it. A
    // late script answer reads it to learn that it no longer matters.
    guint timer = 0;
    bool asking = false; // a scroll check's answer is on its way

    void StopTimer()
    {
        // Zeroing the id makes a second call do nothing. Reached and Closing both come here, and
        // removing a source id twice is an error in GLib.
        if (timer != 0)
            g_source_remove(timer);
        timer = 0;
    }

    // One tick of the timer. It needs page, hint and button1 to be set, which ShowAgreementSheet
    // does before it starts the timer.
    void Check()
    {
        // A page that failed to load counts as read: its buttons work as usual. Before the page is
        // in, an empty document would count as read.
        if (page->Failed())
        {
            Reached();
            return;
        }
        if (asking || !page->Loaded())
            return;
        asking = true;
        // The answer comes later, when the sheet may already have been answered and released. A
        // weak pointer lets the callback notice that without keeping the sheet alive.
        std::weak_ptr<AgreementSheet> sheet = std::static_pointer_cast<AgreementSheet>(shared_from_this());
        // For a document 1001 pixels high in a view of 400, scrollY 600 gives 600 + 400 >= 1000,
        // the end; 599 does not. A page that fits its view passes on the first check, without any
        // scrolling.
        page->RunScript(k_scrolledToEnd,
                        [sheet](const std::string& value)
                        {
                            const std::shared_ptr<AgreementSheet> open = sheet.lock();
                            if (!open || open->timer == 0)
                                return;
                            // A script that failed answers "", which is not "true", so the next
                            // tick simply asks again.
                            open->asking = false;
                            if (value == "true")
                                open->Reached();
                        });
    }

    // Runs at most once for a sheet, as it ends the timer that leads to it. When Check calls it
    // directly, the timer's own callback is still on the stack; GLib allows removing a source from
    // there.
    void Reached()
    {
        StopTimer();
        gtk_label_set_text(GTK_LABEL(hint), confirmHint.c_str());
        gtk_widget_set_sensitive(button1, TRUE);
    }

    // The timer holds a plain pointer to the sheet, so it has to end before the sheet does.
    void Closing() override { StopTimer(); }

    void Finish(int32_t button)
    {
        // The copy on the stack keeps the callback valid even if answering releases the sheet and
        // its member with it.
        const AnswerFunction done = answer;
        Answer([&] { done(button); });
    }
};

// The open web sheet.
struct WebSheet : Sheet
{
    WebSheet(GtkBackend::Impl& owner, GtkWidget* window, std::function<void()> done)
        : Sheet(owner, window), closed(std::move(done))
    {
    }

    std::function<void()> closed;
    std::unique_ptr<WebPageView> page = {};
};

} // namespace

void GtkBackend::ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    // No window opens once the backend is dismissed; the caller gets 2, the same answer as the
    // second button gives.
    if (m_impl->dismissed)
    {
        answer(2);
        return;
    }
    const auto sheet =
        Sheet::Open<AgreementSheet>(*m_impl, m_impl->NewWindow(m_impl->WindowTitle(request.title), "agreementSheet", true),
                                    std::move(answer), request.confirmHint);
    gtk_window_set_default_size(GTK_WINDOW(sheet->Window()), 560, 420);
    // Links followed after the page has loaded go to openURL, and only those OpensInBrowser
    // accepts.
    sheet->page = std::make_unique<WebPageView>(m_impl->settings.openURL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(box), sheet->page->Widget(), TRUE, TRUE, 0);
    sheet->hint = gtk_label_new("");
    gtk_widget_set_name(sheet->hint, "scrollHint");
    gtk_box_pack_start(GTK_BOX(box), sheet->hint, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* second = gtk_button_new_with_label(request.button2.c_str());
    gtk_widget_set_name(second, "button2");
    g_signal_connect(second, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<AgreementSheet*>(data)->Finish(2);
                     }),
                     sheet.get());
    sheet->button1 = gtk_button_new_with_label(request.button1.c_str());
    gtk_widget_set_name(sheet->button1, "button1");
    g_signal_connect(sheet->button1, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<AgreementSheet*>(data)->Finish(1);
                     }),
                     sheet.get());
    // Packed from the end, so the first one packed stands outermost: button2, then button1 at the
    // edge.
    gtk_box_pack_end(GTK_BOX(buttons), sheet->button1, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), second, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->Window()), box);
    // Return accepts once the first button is offered; Escape and the close control decline.
    BindSheetKeys(sheet->Window(), sheet->button1, second);

    sheet->page->Load(PageURL(request.pagePath, ""));
    // Without scrollToEnd there is no timer: button1 is offered from the start and the hint stays
    // empty. With it, a page that could not load is released by the first tick.
    if (request.scrollToEnd)
    {
        gtk_widget_set_sensitive(sheet->button1, FALSE);
        gtk_label_set_text(GTK_LABEL(sheet->hint), request.scrollHint.c_str());
        sheet->timer = g_timeout_add(
            k_scrollCheckMs,
            +[](gpointer data) -> gboolean
            {
                static_cast<AgreementSheet*>(data)->Check();
                return G_SOURCE_CONTINUE;
            },
            sheet.get());
    }
    sheet->Show();
    // With the focus on the page, the keyboard alone can scroll it to the end and so enable
    // button1.
    sheet->page->Focus();
}

void GtkBackend::ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->dismissed)
    {
        closed();
        return;
    }
    const auto sheet =
        Sheet::Open<WebSheet>(*m_impl, m_impl->NewWindow(m_impl->WindowTitle(""), "webSheet", true), std::move(closed));
    gtk_window_set_default_size(GTK_WINDOW(sheet->Window()), 640, 480);
    sheet->page = std::make_unique<WebPageView>(m_impl->settings.openURL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(box), sheet->page->Widget(), TRUE, TRUE, 0);
    GtkWidget* close = gtk_button_new_with_label(request.closeButton.c_str());
    gtk_widget_set_name(close, "close");
    g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* open = static_cast<WebSheet*>(data);
                         // Copied for the same reason as in AgreementSheet::Finish: the call must
                         // not depend on the sheet's member.
                         const std::function<void()> done = open->closed;
                         open->Answer([&] { done(); });
                     }),
                     sheet.get());
    gtk_box_pack_end(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->Window()), box);
    // Close stands for both roles, accept and decline, so every key bound here closes the sheet.
    BindSheetKeys(sheet->Window(), close, close);
    // The address is loaded as given, not passed through PageURL, so the request must carry a
    // complete URL and not a file path.
    sheet->page->Load(request.url);
    sheet->Show();
}

} // namespace Velmoran::UI
