#include "platform/ui/gtk/GtkBackend.h"

#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/DesktopNotification.h"
#include "platform/ui/gtk/LinkText.h"
#include "platform/ui/gtk/PathView.h"
#include "platform/ui/gtk/SkinImages.h"
#include "platform/ui/gtk/SkinnedControls.h"
#include "platform/ui/gtk/WebPageView.h"
#include "platform/ui/gtk/WindowTrace.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#define VELMORAN_ASSERT_MAIN_THREAD() assert(Velmoran::Platform::MainThreadQueue::Get().IsMainThread())

namespace Velmoran::UI
{

namespace
{

using Platform::MainThreadQueue;

// The queue's turn between the source's prepare, check and dispatch.
struct QueueLoop
{
    MainThreadQueue::Turn turn;
    std::vector<GPollFD> polls; // registered with the source
    gint64 deadline = -1;       // monotonic microseconds, -1: none
};

QueueLoop* s_queueLoop = nullptr;

bool SamePolls(const std::vector<GPollFD>& polls, const std::vector<pollfd>& fds)
{
    if (polls.size() != fds.size())
        return false;
    for (size_t i = 0; i < fds.size(); ++i)
        if (polls[i].fd != fds[i].fd || polls[i].events != static_cast<gushort>(fds[i].events))
            return false;
    return true;
}

gboolean PrepareQueue(GSource* source, gint* timeout)
{
    QueueLoop& loop = *s_queueLoop;
    loop.turn = MainThreadQueue::Get().PrepareTurn(-1);
    // Changing the source's descriptors wakes the context up, so they change only when the
    // queue's do.
    if (!SamePolls(loop.polls, loop.turn.fds))
    {
        for (GPollFD& poll : loop.polls)
            g_source_remove_poll(source, &poll);
        loop.polls.resize(loop.turn.fds.size());
        for (size_t i = 0; i < loop.polls.size(); ++i)
        {
            // GLib's poll flags are poll(2)'s on this system.
            loop.polls[i] = {.fd = loop.turn.fds[i].fd,
                             .events = static_cast<gushort>(loop.turn.fds[i].events),
                             .revents = 0};
            g_source_add_poll(source, &loop.polls[i]);
        }
    }
    *timeout = loop.turn.timeoutMs;
    loop.deadline =
        loop.turn.timeoutMs < 0 ? -1 : g_get_monotonic_time() + gint64(loop.turn.timeoutMs) * 1000;
    return loop.turn.timeoutMs == 0;
}

gboolean CheckQueue(GSource*)
{
    QueueLoop& loop = *s_queueLoop;
    for (size_t i = 0; i < loop.polls.size() && i < loop.turn.fds.size(); ++i)
        loop.turn.fds[i].revents = static_cast<short>(loop.polls[i].revents);
    if (MainThreadQueue::Get().HasWork(loop.turn))
        return TRUE;
    return loop.deadline >= 0 && g_get_monotonic_time() >= loop.deadline;
}

gboolean DispatchQueue(GSource*, GSourceFunc, gpointer)
{
    // A task may turn the context again, which prepares a new turn meanwhile.
    const MainThreadQueue::Turn turn = std::move(s_queueLoop->turn);
    MainThreadQueue::Get().DispatchTurn(turn);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs s_queueFuncs = {
    .prepare = PrepareQueue,
    .check = CheckQueue,
    .dispatch = DispatchQueue,
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

gboolean IgnoreClose(GtkWidget*, GdkEvent*, gpointer)
{
    return TRUE;
}

gboolean OnQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer)
{
    RequestQuit();
    return TRUE;
}

guint32 ServerTime(GtkWidget* window)
{
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow))
        return gdk_x11_get_server_time(gdkWindow);
    return GDK_CURRENT_TIME;
}

// Places the window's frame (the client rectangle widened by the window manager's extents) in the
// middle of its monitor. The extents are known only once the frame exists, so it is moved again
// when the window is configured, a few times at most.
gboolean CentreFrame(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto* tries = static_cast<int*>(data);
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    if (gdkWindow == nullptr || *tries >= 8)
        return FALSE;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkWindow, &frame);
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gdkWindow), gdkWindow),
                             &screen);
    const int x = screen.x + (screen.width - frame.width) / 2;
    const int y = screen.y + (screen.height - frame.height) / 2;
    if (std::abs(frame.x - x) > 1 || std::abs(frame.y - y) > 1)
    {
        ++*tries;
        // With the default gravity the frame's corner goes where asked.
        gtk_window_move(GTK_WINDOW(widget), x, y);
    }
    return FALSE;
}

// Takes the window off the screen before the caller goes on: once an answer is handed on, what
// anyone sees of the display no longer shows the window.
void Withdraw(GtkWidget* window)
{
    gtk_widget_hide(window);
    gdk_display_sync(gtk_widget_get_display(window));
}

unsigned long WindowId(GtkWidget* window)
{
    GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow))
        return 0;
    return gdk_x11_window_get_xid(gdkWindow);
}

constexpr int k_errorListWidth = 440;
// The progress window's places for a page and for a bar the skin gives no images for.
constexpr int k_pageWidth = 480;
constexpr int k_pageHeight = 300;
constexpr int k_barWidth = 400;
constexpr int k_barHeight = 16;
constexpr int k_skinTitleBand = 52;
constexpr int k_errorListMaxHeight = 350;
// How long the progress window looks for its page's load, and how often.
constexpr unsigned k_pageWaitMs = 3000;
constexpr unsigned k_pageLookMs = 20;
// The colour the page paints behind its content: the root's, else the body's (CSS propagates the
// body's to the canvas when the root has none), else transparent.
constexpr const char* k_pageBackground =
    "(function() { var c = getComputedStyle(document.documentElement).backgroundColor;"
    " if ((c == 'transparent' || c == 'rgba(0, 0, 0, 0)') && document.body)"
    " c = getComputedStyle(document.body).backgroundColor; return c; })()";
constexpr int k_errorSheetMinHeight = 160;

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

// Paints the widget's "velmoran-image" stretched over its allocation; what it holds draws on top.
gboolean PaintBackground(GtkWidget* widget, cairo_t* cairo, gpointer)
{
    if (auto* image = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(widget), "velmoran-image")))
        PaintStretched(cairo, image, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    return FALSE;
}

// Gives a background made by StretchedBackground the skin image of that name (none: nothing is
// painted); the image, or null when it is missing.
GdkPixbuf* SetBackgroundImage(GtkWidget* background, const char* name)
{
    GdkPixbuf* image = SkinImageNamed(name);
    g_object_set_data_full(G_OBJECT(background), "velmoran-image", image, image ? g_object_unref : nullptr);
    gtk_widget_queue_draw(background);
    return image;
}

// A box (named "background") that paints the skin image stretched over whatever size its content
// gives it.
GtkWidget* StretchedBackground(const char* name)
{
    GtkWidget* background = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(background, "background");
    gtk_widget_set_app_paintable(background, TRUE);
    SetBackgroundImage(background, name);
    g_signal_connect(background, "draw", G_CALLBACK(PaintBackground), nullptr);
    return background;
}

} // namespace

bool StartGtkLoop()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (s_queueLoop != nullptr)
        return true;
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    s_queueLoop = new QueueLoop;
    GSource* source = g_source_new(&s_queueFuncs, sizeof(GSource));
    // Tasks open modal runs, which turn the context inside the source's dispatch.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    MainThreadQueue::Get().SetForeignLoop([] { g_main_context_iteration(nullptr, TRUE); });
    return true;
}

std::string ExpandMenuTitle(const std::string& title, const std::string& applicationName)
{
    const size_t first = title.find('*');
    if (first == std::string::npos)
        return title;
    const size_t second = title.find('*', first + 1);
    std::string between =
        second == std::string::npos ? title.substr(first + 1) : title.substr(first + 1, second - first - 1);
    return title.substr(0, first) + applicationName + between;
}

struct GtkBackend::Impl
{
    struct ModalRun
    {
        GtkWidget* window;
    };
    struct Question
    {
        bool answered = false;
        GtkWidget* window = nullptr;
        std::function<void(int32_t)> choose;
    };

    GtkBackendSettings settings;
    GtkAccelGroup* accelerators = nullptr;
    GtkWidget* mainWindow = nullptr;
    GtkWidget* menu = nullptr; // the application menu: the main window's menu bar, or a pop-up
    std::vector<GtkWidget*> menuItems;
    std::vector<std::string> titles;
    GtkWidget* quitItem = nullptr;
    std::vector<ModalRun*> runs;
    int beeps = 0;

    GtkWidget* progressWindow = nullptr;
    GtkWidget* progressBackground = nullptr; // draws the form's skin image behind the controls
    GtkWidget* progressContent = nullptr;    // the controls, under the skin's top band
    std::unique_ptr<VLProgress> progressBar;
    GtkWidget* progressText = nullptr;
    GtkWidget* progressStatus = nullptr; // the second line: a transfer's bytes and rate
    // Stop, which turns into OK once the install waits for it.
    std::unique_ptr<RolloverImageButton> progressButton;
    bool stopEnabled = true;
    GtkWidget* pageArea = nullptr; // the HTML form's page; hidden in the plain form
    std::unique_ptr<WebPageView> page; // made on the first HTML showing, kept for the run
    std::function<void()> okPressed;
    int progressCentring = 0;
    bool progressActive = false; // from its showing to its hiding by the install
    bool progressDriven = false;  // shown hidden: a launching process decides when it is seen
    guint pageWatch = 0;          // looks for the page's load, to ask it for its background
    // What the page's area paints under the page: a page's own white until it tells its colour.
    GdkRGBA pageBackground = {.red = 1.0, .green = 1.0, .blue = 1.0, .alpha = 1.0};
    gint64 pageWatchUntil = 0;    // monotonic microseconds

    // A top-level window; only those given `closable` keep the window manager's close control,
    // every other one ignores it, so no modal run outlives its window.
    GtkWidget* NewWindow(const std::string& title, const char* name, bool closable)
    {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_widget_set_name(window, name);
        gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
        gtk_window_set_deletable(GTK_WINDOW(window), closable);
        gtk_container_set_border_width(GTK_CONTAINER(window), 12);
        if (!closable)
            g_signal_connect(window, "delete-event", G_CALLBACK(IgnoreClose), nullptr);
        g_signal_connect(window, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* press, gpointer self) -> gboolean
                                    {
                                        if (press->type != GDK_BUTTON_PRESS || press->button != 3)
                                            return FALSE;
                                        static_cast<Impl*>(self)->PopUpMenu(reinterpret_cast<GdkEvent*>(press));
                                        return TRUE;
                                    }),
                         this);
        g_signal_connect(window, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean
                                    {
                                        if (key->keyval != GDK_KEY_F10)
                                            return FALSE;
                                        static_cast<Impl*>(self)->PopUpMenu(reinterpret_cast<GdkEvent*>(key));
                                        return TRUE;
                                    }),
                         this);
        TraceWindow(window);
        return window;
    }

    void ShowSheet(GtkWidget* window, int* centring)
    {
        *centring = 0;
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_widget_show_all(window);
        gtk_window_present_with_time(GTK_WINDOW(window), ServerTime(window));
    }

    void Present(GtkWidget* window)
    {
        if (window != nullptr)
            gtk_window_present_with_time(GTK_WINDOW(window), ServerTime(window));
    }

    GtkWidget* ActiveWindow() const
    {
        if (!runs.empty())
            return runs.back()->window;
        if (progressWindow != nullptr && gtk_widget_get_visible(progressWindow))
            return progressWindow;
        return settings.showMainWindow ? mainWindow : nullptr;
    }

    void BuildMainWindow()
    {
        mainWindow = NewWindow(settings.windowTitle, "mainWindow", false);
        gtk_window_set_default_size(GTK_WINDOW(mainWindow), 480, 320);
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        for (const std::string& title : settings.menuTitles)
        {
            const std::string expanded = ExpandMenuTitle(title, settings.applicationName);
            titles.push_back(expanded);
            GtkWidget* item = gtk_menu_item_new_with_label(expanded.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            menuItems.push_back(item);
            if (expanded.rfind("Hide", 0) == 0)
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                                     if (GtkWidget* window = static_cast<Impl*>(self)->ActiveWindow())
                                         gtk_window_iconify(GTK_WINDOW(window));
                                 }),
                                 this);
            if (expanded.rfind("Quit", 0) == 0)
            {
                quitItem = item;
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { RequestQuit(); }),
                                 nullptr);
                // Shown only: the key itself is the accelerator group's, in every window.
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), GDK_KEY_q,
                                          GDK_CONTROL_MASK);
            }
        }
        gtk_widget_show_all(menu);
        // The items follow the quit rule each time the menu opens.
        g_signal_connect(menu, "show",
                         G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Impl*>(self)->Refresh(); }),
                         this);
        gtk_container_set_border_width(GTK_CONTAINER(mainWindow), 0);
        if (!settings.showMainWindow)
            return;
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = gtk_menu_bar_new();
        GtkWidget* top = gtk_menu_item_new_with_label(settings.applicationName.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(mainWindow), box);
        gtk_widget_show_all(mainWindow);
    }

    // The application menu over the window on screen, where the player works: a right click or F10.
    void PopUpMenu(const GdkEvent* event)
    {
        if (settings.showMainWindow || menuItems.empty())
            return;
        gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    }

    bool Refresh()
    {
        const bool allowed = CanQuit();
        for (GtkWidget* item : menuItems)
            gtk_widget_set_sensitive(item, allowed);
        return allowed;
    }

    void BuildProgressWindow()
    {
        progressWindow = NewWindow(settings.windowTitle, "progressSheet", true);
        g_signal_connect(progressWindow, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean
                                    {
                                        static_cast<Impl*>(self)->CloseProgress();
                                        return TRUE;
                                    }),
                         this);
        g_signal_connect(progressWindow, "configure-event", G_CALLBACK(CentreFrame), &progressCentring);
        // Return presses OK while the install waits for it.
        g_signal_connect(progressWindow, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean
                                    {
                                        auto* impl = static_cast<Impl*>(self);
                                        if ((key->keyval != GDK_KEY_Return && key->keyval != GDK_KEY_KP_Enter) ||
                                            !impl->okPressed)
                                            return FALSE;
                                        impl->PressOK();
                                        return TRUE;
                                    }),
                         this);
        gtk_container_set_border_width(GTK_CONTAINER(progressWindow), 0);
        progressBackground = StretchedBackground("main_backgnd.png");
        // The window is its skin: it keeps the size the skin and the controls give it.
        gtk_window_set_resizable(GTK_WINDOW(progressWindow), FALSE);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        // The skin's top band is its own (the game's name); the controls sit under it, the page
        // taking what the skin leaves.
        gtk_widget_set_margin_top(box, k_skinTitleBand);
        gtk_widget_set_vexpand(box, TRUE);
        progressContent = box;
        pageArea = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_name(pageArea, "pageArea");
        // The web view is transparent until its first frame: the area shows the page's background
        // (a page's own white until the page says otherwise) rather than the skin through it.
        gtk_widget_set_app_paintable(pageArea, TRUE);
        g_signal_connect(pageArea, "draw",
                         G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer self) -> gboolean
                                    {
                                        gdk_cairo_set_source_rgba(cairo, &static_cast<Impl*>(self)->pageBackground);
                                        cairo_paint(cairo);
                                        return FALSE;
                                    }),
                         this);
        gtk_widget_set_size_request(pageArea, k_pageWidth, k_pageHeight);
        gtk_widget_set_no_show_all(pageArea, TRUE);
        progressText = gtk_label_new("");
        gtk_widget_set_name(progressText, "message");
        progressStatus = gtk_label_new("");
        gtk_widget_set_name(progressStatus, "status");
        // A long path in a line is shortened in its middle: the window keeps its skin's size.
        for (GtkWidget* line : {progressText, progressStatus})
        {
            gtk_label_set_ellipsize(GTK_LABEL(line), PANGO_ELLIPSIZE_MIDDLE);
            gtk_label_set_max_width_chars(GTK_LABEL(line), 1);
        }
        progressBar = std::make_unique<VLProgress>();
        gtk_widget_set_name(progressBar->Widget(), "bar");
        gtk_widget_set_halign(progressBar->Widget(), GTK_ALIGN_CENTER);
        progressButton = std::make_unique<RolloverImageButton>();
        // The toolkit's own focus would let Space press Stop by accident; Return presses OK.
        gtk_widget_set_can_focus(progressButton->Widget(), FALSE);
        progressButton->SetAction([this] { ButtonPressed(); });
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_box_pack_end(GTK_BOX(buttons), progressButton->Widget(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), pageArea, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), progressText, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), progressBar->Widget(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), progressStatus, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(progressBackground), box);
        gtk_container_add(GTK_CONTAINER(progressWindow), progressBackground);
    }

    // The form's skin: its background, the bar's images and margins, the Stop button's images.
    void LoadSkin(bool html)
    {
        GdkPixbuf* image =
            SetBackgroundImage(progressBackground, html ? "main_backgnd_patchnote.png" : "main_backgnd.png");
        gtk_widget_set_size_request(progressBackground, image ? gdk_pixbuf_get_width(image) : -1,
                                    image ? gdk_pixbuf_get_height(image) : -1);
        GdkPixbuf* full = SkinImageNamed("progressbar.png");
        GdkPixbuf* empty = SkinImageNamed("progressbar_empty.png");
        progressBar->SetProgressImage(full, empty);
        // The bar is as wide as its images; without them it keeps a place of its own.
        gtk_widget_set_size_request(progressBar->Widget(), full ? gdk_pixbuf_get_width(full) : k_barWidth,
                                    full ? gdk_pixbuf_get_height(full) : k_barHeight);
        if (full != nullptr)
            g_object_unref(full);
        if (empty != nullptr)
            g_object_unref(empty);
        progressBar->SetSpace(13.0f, 13.0f);
        progressBar->SetRange(0.0, 1.0);
        SetButton("btn_cancel", "stop", settings.stopLabel);
    }

    void SetButton(const char* images, const char* name, const std::string& label)
    {
        progressButton->SetLabel(label);
        progressButton->SetImagesWithFilename(images);
        gtk_widget_set_name(progressButton->Widget(), name);
        EnableButton(true);
    }

    void EnableButton(bool enabled) { progressButton->SetEnabled(enabled); }

    void ButtonPressed()
    {
        if (okPressed)
            PressOK();
        else
            Stop();
    }

    void PressOK()
    {
        std::function<void()> pressed = std::move(okPressed);
        okPressed = nullptr;
        pressed();
    }

    void ShowPage(const std::string& path)
    {
        if (!page)
        {
            page = std::make_unique<WebPageView>(settings.openURL);
            gtk_box_pack_start(GTK_BOX(pageArea), page->Widget(), TRUE, TRUE, 0);
            gtk_widget_show_all(page->Widget());
        }
        page->Load(PageURL(path, settings.pageQuery ? settings.pageQuery() : ""));
    }

    void Stop()
    {
        // Stop disabled means the install went past the point where it can stop.
        if (!stopEnabled || okPressed)
            return;
        if (settings.stop)
            settings.stop();
    }

    // Closing the window while the launcher drives the run only hides it (the launcher's toggle
    // brings it back); otherwise it is the user's Stop. Waiting for OK, it is the OK.
    void CloseProgress()
    {
        if (okPressed)
        {
            PressOK();
            return;
        }
        if (progressDriven)
        {
            gtk_widget_hide(progressWindow);
            return;
        }
        Stop();
    }

    void StopPageWatch()
    {
        if (pageWatch != 0)
            g_source_remove(pageWatch);
        pageWatch = 0;
    }

    // Once the page has loaded it is asked for its background, which the page's area then paints
    // under it; looked for every k_pageLookMs, k_pageWaitMs at most.
    void WatchPage()
    {
        StopPageWatch();
        if (!page || !gtk_widget_get_visible(pageArea))
            return;
        pageWatchUntil = g_get_monotonic_time() + gint64(k_pageWaitMs) * 1000;
        pageWatch = g_timeout_add(
            k_pageLookMs,
            +[](gpointer self) -> gboolean
            {
                auto* impl = static_cast<Impl*>(self);
                if (!impl->page->Loaded() && !impl->page->Failed() && g_get_monotonic_time() < impl->pageWatchUntil)
                    return G_SOURCE_CONTINUE;
                impl->pageWatch = 0;
                if (impl->page->Loaded())
                    impl->AskPageColour();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void AskPageColour()
    {
        page->RunScript(k_pageBackground,
                        [this](const std::string& value)
                        {
                            GdkRGBA colour;
                            if (gdk_rgba_parse(&colour, value.c_str()) && colour.alpha > 0.0)
                                pageBackground = colour;
                            gtk_widget_queue_draw(pageArea);
                        });
    }

    void ArmProgress(bool driven, const std::string& pagePath)
    {
        if (progressWindow == nullptr)
            BuildProgressWindow();
        if (settings.productTitle)
            gtk_window_set_title(GTK_WINDOW(progressWindow), settings.productTitle().c_str());
        const bool html = !pagePath.empty();
        LoadSkin(html);
        // The page takes the room the skin leaves; the plain form's controls sit at its foot.
        gtk_widget_set_valign(progressContent, html ? GTK_ALIGN_FILL : GTK_ALIGN_END);
        if (html)
        {
            ShowPage(pagePath);
            gtk_widget_show(pageArea);
            WatchPage();
        }
        else
            gtk_widget_hide(pageArea);
        okPressed = nullptr;
        progressBar->SetProgress(0.0);
        gtk_label_set_text(GTK_LABEL(progressStatus), "");
        stopEnabled = true;
        EnableButton(true);
        progressActive = true;
        progressDriven = driven;
    }
};

GtkBackend::GtkBackend(GtkBackendSettings settings) : m_impl(std::make_unique<Impl>())
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->settings = std::move(settings);
    m_impl->accelerators = gtk_accel_group_new();
    // Ctrl+Q asks the quit rule in every window, also while the menu's item is disabled.
    gtk_accel_group_connect(m_impl->accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(OnQuitKey), nullptr, nullptr));
    m_impl->BuildMainWindow();
}

GtkBackend::~GtkBackend()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->progressWindow != nullptr)
        gtk_widget_destroy(m_impl->progressWindow);
    m_impl->page.reset();
    m_impl->StopPageWatch();
    m_impl->progressButton.reset();
    m_impl->progressBar.reset();
    gtk_widget_destroy(m_impl->mainWindow);
    gtk_widget_destroy(m_impl->menu);
    g_object_unref(m_impl->menu);
    g_object_unref(m_impl->accelerators);
    // Let the toolkit finish the windows' end before anything else turns the loop.
    for (int turn = 0; turn < 100 && g_main_context_iteration(nullptr, FALSE); ++turn)
    {
    }
}

void GtkBackend::RunModal(void* window, const bool& answered, const std::function<void()>& tick,
                          unsigned tickMs)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    Impl::ModalRun run{.window = static_cast<GtkWidget*>(window)};
    m_impl->runs.push_back(&run);
    guint timer = 0;
    if (tick)
        timer = g_timeout_add(
            tickMs,
            +[](gpointer data) -> gboolean
            {
                (*static_cast<const std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            const_cast<std::function<void()>*>(&tick));
    MainThreadQueue& queue = MainThreadQueue::Get();
    while (!answered)
        queue.RunUntil([&] { return answered; }, 60000);
    if (timer != 0)
        g_source_remove(timer);
    m_impl->runs.erase(std::find(m_impl->runs.begin(), m_impl->runs.end(), &run));
}

void GtkBackend::ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    Impl::Question question;
    std::string windowTitle = m_impl->settings.productTitle ? m_impl->settings.productTitle() : std::string();
    if (windowTitle.empty())
        windowTitle = request.title;
    question.window = m_impl->NewWindow(windowTitle, "errorSheet", true);
    question.choose = [&question, answer](int32_t value)
    {
        if (question.answered)
            return;
        question.answered = true;
        Withdraw(question.window);
        answer(value);
    };
    // Closing the window answers with the first button.
    g_signal_connect(question.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean
                                {
                                    static_cast<Impl::Question*>(data)->choose(1);
                                    return TRUE;
                                }),
                     &question);
    int centring = 0;
    g_signal_connect(question.window, "configure-event", G_CALLBACK(CentreFrame), &centring);

    // Escape is the second button's, and does nothing on a sheet without one.
    const bool twoButtons = request.button2.has_value();
    g_object_set_data(G_OBJECT(question.window), "velmoran-two-buttons", GINT_TO_POINTER(twoButtons ? 1 : 0));
    g_signal_connect(question.window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEventKey* key, gpointer data) -> gboolean
                                {
                                    if (key->keyval != GDK_KEY_Escape)
                                        return FALSE;
                                    if (g_object_get_data(G_OBJECT(window), "velmoran-two-buttons") != nullptr)
                                        static_cast<Impl::Question*>(data)->choose(2);
                                    return TRUE;
                                }),
                     &question);

    // The skin's background, stretched behind the whole sheet, which fits its list: a one-line
    // message does not sit at the top of a sheet of the image's size.
    gtk_container_set_border_width(GTK_CONTAINER(question.window), 0);
    GtkWidget* background = StretchedBackground("pref_backgnd.png");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* heading = gtk_label_new(request.title.c_str());
    gtk_widget_set_name(heading, "heading");
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_widget_set_halign(heading, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    GtkWidget* list = gtk_text_view_new();
    gtk_widget_set_name(list, "errorList");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(list), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(list), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(list), GTK_WRAP_WORD);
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
    // The list grows with its text (plus a margin of 4 above and below) up to 350 px, then
    // scrolls; the window keeps its minimum height for a short list.
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(list), 4);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(list), 4);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_name(scroll, "errorScroll");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scroll, k_errorListWidth, -1);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), k_errorListMaxHeight);
    gtk_widget_set_size_request(question.window, -1, k_errorSheetMinHeight);
    gtk_window_set_resizable(GTK_WINDOW(question.window), FALSE);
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
        button->SetAction([&question, value] { question.choose(value); });
        GtkWidget* widget = button->Widget();
        gtk_widget_set_name(widget, name);
        gtk_container_add(GTK_CONTAINER(buttons), widget);
        skinned.push_back(std::move(button));
        return widget;
    };
    if (request.button2)
        addButton(*request.button2, "button2", 2);
    GtkWidget* first = addButton(request.button1, "button1", 1);
    gtk_widget_set_can_default(first, TRUE);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(background), box);
    gtk_container_add(GTK_CONTAINER(question.window), background);
    gtk_window_set_modal(GTK_WINDOW(question.window), TRUE);
    gtk_window_set_default(GTK_WINDOW(question.window), first);
    gtk_widget_grab_focus(first);

    m_impl->ShowSheet(question.window, &centring);
    RunModal(question.window, question.answered);
    gtk_widget_destroy(question.window);
}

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

namespace
{

// The nearest folder of `path` that exists: a chooser can only start in one.
std::string ExistingFolder(std::string path)
{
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
struct DestinationSheet
{
    DestinationSheetRequest request;
    DestinationAnswerFunction answer;
    GtkBackend* backend = nullptr;
    GtkWidget* window = nullptr;
    std::unique_ptr<PathView> pathView = {};
    GtkWidget* freeSpace = nullptr;
    GtkWidget* destination = nullptr;
    GtkWidget* install = nullptr;
    std::string basePath = {}; // native, the chosen parent folder
    int centring = 0;

    void Validate()
    {
        const DestinationFolderState state =
            request.describeFolder ? request.describeFolder(basePath) : DestinationFolderState{};
        gtk_label_set_text(GTK_LABEL(freeSpace), state.freeSpace.c_str());
        gtk_label_set_text(GTK_LABEL(destination), state.message.c_str());
        gtk_widget_set_sensitive(install, state.severity <= 2);
    }

    void Offer(const std::string& folder)
    {
        basePath = folder;
        pathView->SetPath(basePath, request.appendFolder);
        Validate();
    }

    // Ends the sheet: off the screen first, then the answer; the sheet is gone afterwards.
    void Finish(bool chosen)
    {
        Withdraw(window);
        pathView->SetVisible(false);
        DestinationAnswer value{.path = std::nullopt, .appendFolder = request.appendFolder};
        if (chosen)
        {
            std::string internal = WithSeparator(basePath, '/');
            std::replace(internal.begin(), internal.end(), '/', '\\');
            value.path = internal;
        }
        const DestinationAnswerFunction done = answer;
        gtk_widget_destroy(window);
        delete this;
        done(value);
    }
};

// Select Folder: a folder chooser run modally over the sheet; a folder chosen is offered.
void ChooseDestinationFolder(DestinationSheet* sheet)
{
    const std::string choose = ToolkitMnemonic(sheet->request.chooseButton);
    const std::string cancel = ToolkitMnemonic(sheet->request.cancelButton);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        sheet->request.chooseButton.c_str(), GTK_WINDOW(sheet->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        cancel.c_str(), GTK_RESPONSE_CANCEL, choose.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(chooser, "folderChooser");
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const std::string start = ExistingFolder(sheet->basePath);
    if (!start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    struct Choice
    {
        bool answered = false;
        int response = GTK_RESPONSE_CANCEL;
    } choice;
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* answered = static_cast<Choice*>(data);
                         answered->response = response;
                         answered->answered = true;
                     }),
                     &choice);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_widget_show_all(chooser);
    gtk_window_present_with_time(GTK_WINDOW(chooser), ServerTime(chooser));
    sheet->backend->RunModal(chooser, choice.answered);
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

namespace
{

constexpr unsigned k_scrollCheckMs = 100;
// Fractional scroll positions never sum to the exact height: one pixel short is the end.
constexpr const char* k_scrolledToEnd =
    "window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1";

// The open agreement sheet; it lives until one of its buttons answers.
struct AgreementSheet : std::enable_shared_from_this<AgreementSheet>
{
    AnswerFunction answer;
    std::string confirmHint;
    GtkWidget* window = nullptr;
    std::unique_ptr<WebPageView> page = {};
    GtkWidget* hint = nullptr;
    GtkWidget* button1 = nullptr;
    guint timer = 0;
    bool asking = false; // a scroll check's answer is on its way
    int centring = 0;
    std::shared_ptr<AgreementSheet> self = {}; // the sheet keeps itself until it is answered

    void StopTimer()
    {
        if (timer != 0)
            g_source_remove(timer);
        timer = 0;
    }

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
        std::weak_ptr<AgreementSheet> sheet = weak_from_this();
        page->RunScript(k_scrolledToEnd,
                        [sheet](const std::string& value)
                        {
                            const std::shared_ptr<AgreementSheet> open = sheet.lock();
                            if (!open || open->timer == 0)
                                return;
                            open->asking = false;
                            if (value == "true")
                                open->Reached();
                        });
    }

    void Reached()
    {
        StopTimer();
        gtk_label_set_text(GTK_LABEL(hint), confirmHint.c_str());
        gtk_widget_set_sensitive(button1, TRUE);
    }

    void Finish(int32_t button)
    {
        StopTimer();
        Withdraw(window);
        const AnswerFunction done = answer;
        const std::shared_ptr<AgreementSheet> keep = std::move(self);
        page.reset();
        gtk_widget_destroy(window);
        done(button);
    }
};

// The open web sheet.
struct WebSheet
{
    std::function<void()> closed;
    GtkWidget* window = nullptr;
    std::unique_ptr<WebPageView> page = {};
    int centring = 0;
};

} // namespace

void GtkBackend::ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    auto sheet = std::make_shared<AgreementSheet>();
    sheet->self = sheet;
    sheet->answer = std::move(answer);
    sheet->confirmHint = request.confirmHint;
    sheet->window = m_impl->NewWindow(request.title, "agreementSheet", false);
    gtk_window_set_default_size(GTK_WINDOW(sheet->window), 560, 420);
    g_signal_connect(sheet->window, "configure-event", G_CALLBACK(CentreFrame), &sheet->centring);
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
    gtk_box_pack_end(GTK_BOX(buttons), sheet->button1, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), second, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->window), box);

    sheet->page->Load(PageURL(request.pagePath, ""));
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
    m_impl->ShowSheet(sheet->window, &sheet->centring);
    sheet->page->Focus();
}

void GtkBackend::ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    auto* sheet = new WebSheet{.closed = std::move(closed)};
    sheet->window = m_impl->NewWindow("", "webSheet", false);
    gtk_window_set_default_size(GTK_WINDOW(sheet->window), 640, 480);
    g_signal_connect(sheet->window, "configure-event", G_CALLBACK(CentreFrame), &sheet->centring);
    sheet->page = std::make_unique<WebPageView>(m_impl->settings.openURL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(box), sheet->page->Widget(), TRUE, TRUE, 0);
    GtkWidget* close = gtk_button_new_with_label(request.closeButton.c_str());
    gtk_widget_set_name(close, "close");
    g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* open = static_cast<WebSheet*>(data);
                         Withdraw(open->window);
                         const std::function<void()> done = open->closed;
                         open->page.reset();
                         gtk_widget_destroy(open->window);
                         delete open;
                         done();
                     }),
                     sheet);
    gtk_box_pack_end(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->window), box);
    sheet->page->Load(request.url);
    m_impl->ShowSheet(sheet->window, &sheet->centring);
}

void GtkBackend::ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    auto* sheet = new DestinationSheet{.request = request, .answer = std::move(answer), .backend = this};
    sheet->window = m_impl->NewWindow(request.productName, "destinationSheet", false);
    gtk_window_set_default_size(GTK_WINDOW(sheet->window), 460, 260);
    g_signal_connect(sheet->window, "configure-event", G_CALLBACK(CentreFrame), &sheet->centring);
    sheet->pathView = std::make_unique<PathView>(GTK_WINDOW(sheet->window));
    g_object_set_data(G_OBJECT(sheet->window), "velmoran-path-view", sheet->pathView.get());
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
    const auto button = [&](const char* name, const std::string& label, void (*clicked)(GtkButton*, gpointer))
    {
        GtkWidget* control = gtk_button_new_with_mnemonic(ToolkitMnemonic(label).c_str());
        gtk_widget_set_name(control, name);
        g_signal_connect(control, "clicked", G_CALLBACK(clicked), sheet);
        gtk_box_pack_start(GTK_BOX(buttons), control, FALSE, FALSE, 0);
        return control;
    };
    button("cancel", request.cancelButton,
           +[](GtkButton*, gpointer data) { static_cast<DestinationSheet*>(data)->Finish(false); });
    button("selectFolder", request.selectFolderButton,
           +[](GtkButton*, gpointer data)
           { ChooseDestinationFolder(static_cast<DestinationSheet*>(data)); });
    sheet->install = button("install", request.installButton,
                            +[](GtkButton*, gpointer data) { static_cast<DestinationSheet*>(data)->Finish(true); });
    gtk_widget_set_can_default(sheet->install, TRUE);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(sheet->window), box);
    gtk_window_set_default(GTK_WINDOW(sheet->window), sheet->install);

    std::string folder = request.defaultFolder;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    sheet->Offer(folder);
    // Return installs, as the default button does, while the folder passes its check.
    gtk_widget_grab_focus(sheet->install);
    sheet->pathView->SetVisible(true);
    m_impl->ShowSheet(sheet->window, &sheet->centring);
}

void GtkBackend::ShowToggle()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    GtkWidget* progress = m_impl->progressWindow;
    if (progress != nullptr && gtk_widget_get_visible(progress))
    {
        gtk_widget_hide(progress);
        return;
    }
    if (progress != nullptr && m_impl->progressActive)
        gtk_widget_show(progress);
    m_impl->Present(m_impl->ActiveWindow());
}

void GtkBackend::WakeUp()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->Present(m_impl->ActiveWindow());
}

void GtkBackend::NotifyUser(const std::string& title, const std::string& message)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    // In front, the user is looking already.
    GList* windows = gtk_window_list_toplevels();
    bool inFront = false;
    for (GList* item = windows; item != nullptr && !inFront; item = item->next)
        inFront = gtk_window_is_active(GTK_WINDOW(item->data));
    g_list_free(windows);
    if (inFront)
        return;
    if (GtkWidget* window = m_impl->ActiveWindow())
        gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    std::string icon;
    if (Platform::GetApplicationBundlePath(icon))
        icon += "/Contents/Resources/Icon.png";
    struct stat info;
    if (icon.empty() || ::stat(icon.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        icon.clear();
    SendDesktopNotification(title, message, icon);
}

void GtkBackend::QuitRequested(bool accepted)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->Refresh();
    if (accepted)
        return;
    ++m_impl->beeps;
    TraceBeep();
    gdk_display_beep(gdk_display_get_default());
}

void GtkBackend::ProgressSheetShow(const std::string& releaseNotesPath)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->ArmProgress(false, releaseNotesPath);
    m_impl->ShowSheet(m_impl->progressWindow, &m_impl->progressCentring);
}

void GtkBackend::ProgressSheetShowHidden(const std::string& releaseNotesPath)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->ArmProgress(true, releaseNotesPath);
    m_impl->progressCentring = 0;
    gtk_window_set_position(GTK_WINDOW(m_impl->progressWindow), GTK_WIN_POS_CENTER);
    // Realised with its children, so the toggle maps it in one step.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(m_impl->progressWindow)));
}

void GtkBackend::ProgressSheetHide()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->progressActive = false;
    m_impl->StopPageWatch();
    if (m_impl->progressWindow != nullptr)
        Withdraw(m_impl->progressWindow);
}

void GtkBackend::ProgressSheetWaitForOK(std::function<void()> pressed)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->progressWindow == nullptr || !gtk_widget_get_visible(m_impl->progressWindow))
    {
        pressed();
        return;
    }
    bool done = false;
    m_impl->okPressed = [&done, pressed = std::move(pressed)]
    {
        done = true;
        pressed();
    };
    m_impl->stopEnabled = true;
    m_impl->SetButton("btn_ok", "ok", m_impl->settings.okLabel);
    RunModal(m_impl->progressWindow, done);
}

void GtkBackend::ProgressSheetUpdateBar(const ProgressEvent& event)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->progressBar == nullptr)
        return;
    if (event.MovesBar())
        m_impl->progressBar->SetProgress(std::min(1.0, double(event.fraction)));
    if (!event.text.empty())
        gtk_label_set_text(GTK_LABEL(m_impl->progressStatus), event.text.c_str());
}

void GtkBackend::ProgressSheetDisableStop()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->progressButton != nullptr && !m_impl->okPressed)
    {
        m_impl->stopEnabled = false;
        m_impl->EnableButton(false);
    }
}

void GtkBackend::ProgressSheetSetMessage(const MessageEvent& event)
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (m_impl->progressText != nullptr)
        gtk_label_set_text(GTK_LABEL(m_impl->progressText), event.message.c_str());
}

int GtkBackend::BeepCount() const
{
    return m_impl->beeps;
}

int GtkBackend::ModalDepth() const
{
    return static_cast<int>(m_impl->runs.size());
}

std::vector<std::string> GtkBackend::MenuTitles() const
{
    return m_impl->titles;
}

bool GtkBackend::RefreshQuitItem()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->Refresh();
    return m_impl->quitItem != nullptr && gtk_widget_get_sensitive(m_impl->quitItem);
}

unsigned long GtkBackend::MainWindowId() const
{
    return WindowId(m_impl->mainWindow);
}

unsigned long GtkBackend::ProgressWindowId() const
{
    return WindowId(m_impl->progressWindow);
}

bool GtkBackend::ProgressPageLoaded() const
{
    return m_impl->page != nullptr && m_impl->page->Loaded();
}

double GtkBackend::ProgressBarFraction() const
{
    return m_impl->progressBar ? m_impl->progressBar->DoubleValue() : 0.0;
}

std::string GtkBackend::ProgressMessage() const
{
    return m_impl->progressText ? gtk_label_get_text(GTK_LABEL(m_impl->progressText)) : "";
}

std::string GtkBackend::ProgressStatus() const
{
    return m_impl->progressStatus ? gtk_label_get_text(GTK_LABEL(m_impl->progressStatus)) : "";
}

unsigned long GtkBackend::FrontWindowId() const
{
    return WindowId(m_impl->ActiveWindow());
}

} // namespace Velmoran::UI
