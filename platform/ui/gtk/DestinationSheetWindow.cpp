// The destination sheet: the path view of the folder offered, the sizes, the folder check's message, and
// its three buttons, with a folder chooser behind Select Folder.
#include "platform/ui/gtk/GtkBackendInternal.h"

#include "platform/ui/gtk/PathView.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

namespace Velmoran::UI
{

namespace
{

// The nearest folder of `path` that exists: a chooser can only start in one.
std::string ExistingFolder(std::string path)
{
    // Drops the last component each turn: if neither of the first two exists, /opt/games/new goes
    // to /opt/games, then /opt. The search starts at the second last character, so a trailing
    // slash is not taken for the split: /opt/games/ also goes to /opt. A relative name without a
    // slash gives an empty result.
    while (!path.empty())
    {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return path;
        const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
        if (slash == std::string::npos)
            return {};
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

std::string WithSeparator(std::string path, char separator)
{
    // Adds nothing to a path that already ends in the separator; an empty path becomes the
    // separator alone.
    if (path.empty() || path.back() != separator)
        path += separator;
    return path;
}

GtkWidget* NamedLabel(const char* name, const std::string& text)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

// The open destination sheet; it lives until one of its buttons answers.
struct DestinationSheet : Sheet
{
    DestinationSheet(GtkBackend::Impl& owner, GtkWidget* window, const DestinationSheetRequest& asked,
                     DestinationAnswerFunction answered, GtkBackend* shown)
        : Sheet(owner, window), request(asked), answer(std::move(answered)), backend(shown)
    {
    }

    // A copy: the button handlers still read its texts and describeFolder after
    // ShowDestinationSheet has returned.
    DestinationSheetRequest request;
    DestinationAnswerFunction answer;
    GtkBackend* backend = nullptr;
    std::unique_ptr<PathView> pathView = {};
    // This and the next two widgets are null until ShowDestinationSheet builds them; Validate
    // writes to all three.
    GtkWidget* freeSpace = nullptr;
    GtkWidget* destination = nullptr;
    GtkWidget* install = nullptr;
    std::string basePath = {}; // native, the chosen parent folder

    // Asks describeFolder about the current basePath and puts the result on the sheet; without
    // that function a default state is shown. Only the parent folder is passed, not appendFolder.
    void Validate()
    {
        const DestinationFolderState state =
            request.describeFolder ? request.describeFolder(basePath) : DestinationFolderState{};
        gtk_label_set_text(GTK_LABEL(freeSpace), state.freeSpace.c_str());
        gtk_label_set_text(GTK_LABEL(destination), state.message.c_str());
        // Severity 2 still allows Install; 3 and above greys it out.
        gtk_widget_set_sensitive(install, state.severity <= 2);
    }

    // Both the default folder and a chosen one enter the sheet here, so that the path view, the
    // labels and the Install button agree on basePath. Needs pathView and the widgets Validate
    // uses.
    void Offer(const std::string& folder)
    {
        basePath = folder;
        pathView->SetPath(basePath, request.appendFolder);
        Validate();
    }

    void Closing() override { pathView->SetVisible(false); }

    // Ends the sheet: off the screen first, then the answer.
    void Finish(bool chosen)
    {
        DestinationAnswer value{.path = std::nullopt, .appendFolder = request.appendFolder};
        if (chosen)
        {
            // The answer uses backslashes and ends in one: /opt/games becomes \opt\games\.
            std::string internal = WithSeparator(basePath, '/');
            std::replace(internal.begin(), internal.end(), '/', '\\');
            value.path = internal;
        }
        // The callback is copied out first: the lambda then reads only locals, whatever ending the
        // sheet does to its fields.
        const DestinationAnswerFunction done = answer;
        Answer([&] { done(value); });
    }
};

// Select Folder: a folder chooser run modally over the sheet; a folder chosen is offered.
void ChooseDestinationFolder(DestinationSheet* sheet)
{
    const std::string choose = ToolkitMnemonic(sheet->request.chooseButton);
    const std::string cancel = ToolkitMnemonic(sheet->request.cancelButton);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        sheet->request.chooseButton.c_str(), GTK_WINDOW(sheet->Window()), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        cancel.c_str(), GTK_RESPONSE_CANCEL, choose.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(chooser, "folderChooser");
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const std::string start = ExistingFolder(sheet->basePath);
    // With no existing ancestor the chooser keeps its own starting folder.
    if (!start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    // Lives on the stack: the chooser whose handler holds its address is destroyed before this
    // function returns. It starts as CANCEL, so a run that ends without a response chooses
    // nothing.
    struct Choice
    {
        bool answered = false;
        int response = GTK_RESPONSE_CANCEL;
    } choice;
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* answered = static_cast<Choice*>(data);
                         // The response is stored before the flag that RunModal is given, so an
                         // answered choice is complete.
                         answered->response = response;
                         answered->answered = true;
                     }),
                     &choice);
    // Escape and the close control answer through the dialog's own close, which would then destroy
    // the dialog under the modal run; the chooser is destroyed once, below.
    g_signal_connect(chooser, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_widget_show_all(chooser);
    gtk_window_present_with_time(GTK_WINDOW(chooser), ServerTime(chooser));
    sheet->backend->RunModal(chooser, choice.answered);
    // Read before the chooser is destroyed. Any response but ACCEPT, such as the DELETE_EVENT that
    // the close control gives, counts as no choice; the name returned is ours to free.
    gchar* chosen = choice.response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))
                                                           : nullptr;
    gtk_widget_destroy(chooser);
    if (chosen != nullptr)
    {
        sheet->Offer(chosen);
        g_free(chosen);
    }
}

} // namespace

// Returns once the sheet is shown, without a modal run: the answer comes later from a button
// handler, through Finish. After a dismissal it comes at once, before the return, with no path.
void GtkBackend::ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->dismissed)
    {
        answer({.path = std::nullopt, .appendFolder = request.appendFolder});
        return;
    }
    const auto sheet = Sheet::Open<DestinationSheet>(
        *m_impl, m_impl->NewWindow(m_impl->WindowTitle(request.productName), "destinationSheet", true), request,
        std::move(answer), this);
    gtk_window_set_default_size(GTK_WINDOW(sheet->Window()), 460, 260);
    sheet->pathView = std::make_unique<PathView>(GTK_WINDOW(sheet->Window()));
    // A borrowed pointer: the sheet's unique_ptr keeps ownership.
    g_object_set_data(G_OBJECT(sheet->Window()), "velmoran-path-view", sheet->pathView.get());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* rows = sheet->pathView->Widget();
    gtk_widget_set_size_request(rows, -1, 40);
    gtk_widget_set_vexpand(rows, TRUE);
    gtk_box_pack_start(GTK_BOX(box), rows, TRUE, TRUE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_grid_attach(GTK_GRID(grid), NamedLabel("installSizeText", request.installSizeLabel), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), NamedLabel("installSize", request.installSizeText), 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), NamedLabel("freeSpaceText", request.freeSpaceLabel), 0, 1, 1, 1);
    sheet->freeSpace = NamedLabel("freeSpace", "");
    gtk_grid_attach(GTK_GRID(grid), sheet->freeSpace, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    sheet->destination = NamedLabel("destinationText", "");
    gtk_label_set_line_wrap(GTK_LABEL(sheet->destination), TRUE);
    gtk_box_pack_start(GTK_BOX(box), sheet->destination, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // Each handler gets the sheet as its data, so the lambdas capture nothing and the unary plus
    // turns them into the plain function pointers GTK calls.
    const auto button = [&](const char* name, const std::string& label, void (*clicked)(GtkButton*, gpointer))
    {
        GtkWidget* control = gtk_button_new_with_mnemonic(ToolkitMnemonic(label).c_str());
        gtk_widget_set_name(control, name);
        g_signal_connect(control, "clicked", G_CALLBACK(clicked), sheet.get());
        gtk_box_pack_start(GTK_BOX(buttons), control, FALSE, FALSE, 0);
        return control;
    };
    GtkWidget* cancel = button("cancel", request.cancelButton,
                               +[](GtkButton*, gpointer data) { static_cast<DestinationSheet*>(data)->Finish(false); });
    button("selectFolder", request.selectFolderButton,
           +[](GtkButton*, gpointer data)
           { ChooseDestinationFolder(static_cast<DestinationSheet*>(data)); });
    sheet->install = button("install", request.installButton,
                            +[](GtkButton*, gpointer data) { static_cast<DestinationSheet*>(data)->Finish(true); });
    // GTK accepts a window's default widget only if it can be one, so this precedes
    // gtk_window_set_default.
    gtk_widget_set_can_default(sheet->install, TRUE);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->Window()), box);
    gtk_window_set_default(GTK_WINDOW(sheet->Window()), sheet->install);
    // Escape and the close control cancel; Return installs, as the default button does, while the
    // folder passes its check.
    BindSheetKeys(sheet->Window(), sheet->install, cancel);

    std::string folder = request.defaultFolder;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    // Only now do the path view, both labels and Install exist, as Offer needs; it also settles
    // Install's state before the sheet appears.
    sheet->Offer(folder);
    gtk_widget_grab_focus(sheet->install);
    sheet->pathView->SetVisible(true);
    sheet->Show();
}

} // namespace Velmoran::UI
