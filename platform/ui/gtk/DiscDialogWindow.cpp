// The disc request: a text and Cancel, looking for the disc while its modal run is open.
#include "platform/ui/gtk/GtkBackendInternal.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace Velmoran::UI
{

void GtkBackend::RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    struct DiscQuestion
    {
        bool answered = false;
        GtkWidget* window = nullptr;
        PathAnswerFunction answer;
        void Choose(const std::string& path)
        {
            if (answered)
                return;
            answered = true;
            Withdraw(window);
            answer(path);
        }
    } question;
    question.answer = std::move(answer);
    question.window = m_impl->NewWindow(request.title, "discDialog", false);
    int centring = 0;
    g_signal_connect(question.window, "configure-event", G_CALLBACK(CentreFrame), &centring);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* label = gtk_label_new(request.text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    GtkWidget* cancel = gtk_button_new_with_mnemonic(ToolkitMnemonic(request.cancelButton).c_str());
    gtk_widget_set_name(cancel, "cancel");
    g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<DiscQuestion*>(data)->Choose("");
                     }),
                     &question);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(question.window), box);
    gtk_window_set_modal(GTK_WINDOW(question.window), TRUE);
    m_impl->ShowSheet(question.window, &centring);
    const std::function<void()> look = [&]
    {
        if (!request.findVolume)
            return;
        const std::string path = request.findVolume();
        if (!path.empty())
            question.Choose(path);
        else if (request.ejectOthers)
            request.ejectOthers();
    };
    RunModal(question.window, question.answered, look, m_impl->settings.discCheckMs);
    gtk_widget_destroy(question.window);
}

} // namespace Velmoran::UI
