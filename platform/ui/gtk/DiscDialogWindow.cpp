// The disc request: a text and Cancel, looking for the disc while its modal run is open. The window
// manager's close control is Cancel, as on the sheets.
#include "platform/ui/gtk/GtkBackendInternal.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace Velmoran::UI
{

// Stays in RunModal while the sheet is open, so the handlers and `look` may refer to locals here.
// An empty path means no disc: from Cancel, or at once after a dismissal.
void GtkBackend::RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->dismissed)
    {
        answer("");
        return;
    }
    const auto sheet =
        Sheet::Open<Sheet>(*m_impl, m_impl->NewWindow(m_impl->WindowTitle(request.title), "discDialog", true));
    struct DiscQuestion
    {
        Sheet* sheet;
        PathAnswerFunction answer;
        // Both ways to an answer, Cancel with "" and `look` with a path, pass through here and so
        // through Sheet::Answer.
        void Choose(const std::string& path)
        {
            sheet->Answer([&] { answer(path); });
        }
    } question{.sheet = sheet.get(), .answer = std::move(answer)};
    GtkWidget* window = sheet->Window();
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
    gtk_container_add(GTK_CONTAINER(window), box);
    // Cancel is the only button, so it serves as both the Return and the Escape choice.
    BindSheetKeys(window, cancel, cancel);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    sheet->Show();
    // One check for the disc, handed to RunModal with discCheckMs. A path found answers the
    // request; otherwise ejectOthers runs, when set, and the sheet stays open. Without findVolume
    // only Cancel is left.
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
    RunModal(window, sheet->Answered(), look, m_impl->settings.discCheckMs);
}

} // namespace Velmoran::UI
