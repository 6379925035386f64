#include "platform/ui/gtk/GtkBackendInternal.h"

#include "platform/Bundle.h"
#include "platform/ui/gtk/DesktopNotification.h"
#include "platform/ui/gtk/SkinImages.h"
#include "platform/ui/gtk/WindowTrace.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace Velmoran::UI
{

namespace
{

gboolean IgnoreClose(GtkWidget*, GdkEvent*, gpointer)
{
    return TRUE;
}

// A sheet's close control is its cancel; the window itself is never destroyed by a close, so no
// modal run outlives it.
gboolean CancelOnClose(GtkWidget* window, GdkEvent*, gpointer)
{
    PressCancel(window);
    return TRUE;
}

gboolean OnQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer)
{
    RequestQuit();
    return TRUE;
}

// The progress window's places for a page and for a bar the skin gives no images for.
constexpr int k_pageWidth = 480;
constexpr int k_pageHeight = 300;
// The least page a screen lower than the skin leaves (it scrolls), and what the window manager's
// frame is allowed around the window on such a screen.
constexpr int k_pageMinHeight = 120;
constexpr int k_frameWidth = 16;
constexpr int k_frameHeight = 48;
constexpr int k_barWidth = 400;
constexpr int k_barHeight = 16;
constexpr int k_skinTitleBand = 52;
constexpr int k_contentBorder = 12;
// How long the progress window looks for its page's load, and how often.
constexpr unsigned k_pageWaitMs = 3000;
constexpr unsigned k_pageLookMs = 20;
// The colour the page paints behind its content: the root's, else the body's (CSS propagates the
// body's to the canvas when the root has none), else transparent.
constexpr const char* k_pageBackground =
    "(function() { var c = getComputedStyle(document.documentElement).backgroundColor;"
    " if ((c == 'transparent' || c == 'rgba(0, 0, 0, 0)') && document.body)"
    " c = getComputedStyle(document.body).backgroundColor; return c; })()";

} // namespace

guint32 ServerTime(GtkWidget* window)
{
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow))
        return gdk_x11_get_server_time(gdkWindow);
    return GDK_CURRENT_TIME;
}

gboolean CentreFrame(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto* tries = static_cast<int*>(data);
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    if (gdkWindow == nullptr || *tries >= 8)
        return FALSE;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkWindow, &frame);
    GdkRectangle screen;
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdkWindow), gdkWindow),
                             &screen);
    // A frame larger than the work area keeps its top left corner (the title, the heading) on it.
    const int x = screen.x + std::max(0, (screen.width - frame.width) / 2);
    const int y = screen.y + std::max(0, (screen.height - frame.height) / 2);
    if (std::abs(frame.x - x) > 1 || std::abs(frame.y - y) > 1)
    {
        ++*tries;
        // With the default gravity the frame's corner goes where asked.
        gtk_window_move(GTK_WINDOW(widget), x, y);
    }
    return FALSE;
}

GdkRectangle WorkArea(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    GdkMonitor* monitor = gdkWindow != nullptr ? gdk_display_get_monitor_at_window(display, gdkWindow)
                                               : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area = {.x = 0, .y = 0, .width = 0, .height = 0};
    if (monitor != nullptr)
        gdk_monitor_get_workarea(monitor, &area);
    return area;
}

void Withdraw(GtkWidget* window)
{
    gtk_widget_hide(window);
    gdk_display_sync(gtk_widget_get_display(window));
}

void BindSheetKeys(GtkWidget* window, GtkWidget* defaultButton, GtkWidget* cancel)
{
    g_object_set_data(G_OBJECT(window), "velmoran-default-button", defaultButton);
    g_object_set_data(G_OBJECT(window), "velmoran-cancel-button", cancel);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* sheet, GdkEventKey* key, gpointer) -> gboolean
                                {
                                    if (key->keyval == GDK_KEY_Escape)
                                    {
                                        PressCancel(sheet);
                                        return TRUE;
                                    }
                                    if (key->keyval != GDK_KEY_Return && key->keyval != GDK_KEY_KP_Enter &&
                                        key->keyval != GDK_KEY_ISO_Enter)
                                        return FALSE;
                                    // A focused button is the toolkit's to press, as is Return on
                                    // a control that takes it (a link chosen in the error list);
                                    // the page or the path view would take Return for themselves.
                                    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(sheet));
                                    if (GTK_IS_BUTTON(focus))
                                        return FALSE;
                                    const auto takes =
                                        focus != nullptr ? reinterpret_cast<TakesReturn>(
                                                               g_object_get_data(G_OBJECT(focus), k_takesReturnKey))
                                                         : nullptr;
                                    if (takes != nullptr && takes(focus))
                                        return FALSE;
                                    auto* button = static_cast<GtkWidget*>(
                                        g_object_get_data(G_OBJECT(sheet), "velmoran-default-button"));
                                    if (button != nullptr && gtk_widget_is_sensitive(button))
                                        gtk_button_clicked(GTK_BUTTON(button));
                                    return TRUE;
                                }),
                     nullptr);
}

void PressCancel(GtkWidget* window)
{
    auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "velmoran-cancel-button"));
    if (button != nullptr && gtk_widget_is_sensitive(button))
        gtk_button_clicked(GTK_BUTTON(button));
}

unsigned long WindowId(GtkWidget* window)
{
    GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow))
        return 0;
    return gdk_x11_window_get_xid(gdkWindow);
}

// Paints the widget's "velmoran-image" stretched over its allocation; what it holds draws on top.
namespace
{

gboolean PaintBackground(GtkWidget* widget, cairo_t* cairo, gpointer)
{
    if (auto* image = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(widget), "velmoran-image")))
        PaintStretched(cairo, image, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    return FALSE;
}

} // namespace

// Gives a background made by StretchedBackground the skin image of that name (none: nothing is
// painted); the image, or null when it is missing.
GdkPixbuf* SetBackgroundImage(GtkWidget* background, const char* name)
{
    GdkPixbuf* image = SkinImageNamed(name);
    g_object_set_data_full(G_OBJECT(background), "velmoran-image", image, image ? g_object_unref : nullptr);
    SetSkinInk(background, image);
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

GtkWidget* GtkBackend::Impl::NewWindow(const std::string& title, const char* name, bool closable)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_widget_set_name(window, name);
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    gtk_window_set_deletable(GTK_WINDOW(window), closable);
    gtk_container_set_border_width(GTK_CONTAINER(window), 12);
    if (!closable)
        g_signal_connect(window, "delete-event", G_CALLBACK(IgnoreClose), nullptr);
    else
        // Last, for a close that the window's own handler (the progress window's) did not take.
        g_signal_connect_after(window, "delete-event", G_CALLBACK(CancelOnClose), nullptr);
    g_signal_connect(window, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEventButton* press, gpointer self) -> gboolean
                                {
                                    if (press->type != GDK_BUTTON_PRESS || press->button != 3)
                                        return FALSE;
                                    static_cast<Impl*>(self)->PopUpMenu(window, reinterpret_cast<GdkEvent*>(press));
                                    return TRUE;
                                }),
                     this);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEventKey* key, gpointer self) -> gboolean
                                {
                                    if (key->keyval != GDK_KEY_F10)
                                        return FALSE;
                                    static_cast<Impl*>(self)->PopUpMenu(window, reinterpret_cast<GdkEvent*>(key));
                                    return TRUE;
                                }),
                     this);
    TraceWindow(window);
    return window;
}

std::string GtkBackend::Impl::WindowTitle(const std::string& own) const
{
    std::string title = settings.productTitle ? settings.productTitle() : std::string();
    if (title.empty())
        title = own;
    return title.empty() ? settings.windowTitle : title;
}

void GtkBackend::Impl::ShowSheet(GtkWidget* window, int* centring)
{
    *centring = 0;
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_show_all(window);
    gtk_window_present_with_time(GTK_WINDOW(window), ServerTime(window));
}

void GtkBackend::Impl::Present(GtkWidget* window)
{
    if (window != nullptr)
        gtk_window_present_with_time(GTK_WINDOW(window), ServerTime(window));
}

GtkWidget* GtkBackend::Impl::ActiveWindow() const
{
    if (!runs.empty())
        return runs.back()->window;
    if (progressWindow != nullptr && gtk_widget_get_visible(progressWindow))
        return progressWindow;
    return settings.showMainWindow ? mainWindow : nullptr;
}

void GtkBackend::Impl::BuildMainWindow()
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

void GtkBackend::Impl::PopUpMenu(GtkWidget* window, const GdkEvent* event)
{
    if (settings.showMainWindow || menuItems.empty())
        return;
    // A click opens it where it was made; a key, whose pointer may be anywhere, at the window's
    // top left corner.
    if (event->type == GDK_BUTTON_PRESS)
        gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    else
        gtk_menu_popup_at_widget(GTK_MENU(menu), window, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
}

bool GtkBackend::Impl::Refresh()
{
    const bool allowed = CanQuit();
    for (GtkWidget* item : menuItems)
        gtk_widget_set_sensitive(item, allowed);
    return allowed;
}

void GtkBackend::Impl::BuildProgressWindow()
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
    // Escape is closing the window (Stop, or the OK once the install waits for it); Return presses
    // OK while the install waits for it, wherever the focus is. Return and Space on the focused
    // button press it.
    g_signal_connect(progressWindow, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean
                                {
                                    auto* impl = static_cast<Impl*>(self);
                                    if (key->keyval == GDK_KEY_Escape)
                                    {
                                        impl->CloseProgress();
                                        return TRUE;
                                    }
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
    gtk_container_set_border_width(GTK_CONTAINER(box), k_contentBorder);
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
    gtk_widget_set_no_show_all(pageArea, TRUE);
    progressText = gtk_label_new("");
    gtk_widget_set_name(progressText, "message");
    progressStatus = gtk_label_new("");
    gtk_widget_set_name(progressStatus, "status");
    // A long path in a line is shortened in its middle: the window keeps its skin's size.
    for (GtkWidget* line : {progressText, progressStatus})
    {
        DrawnOverSkin(line);
        gtk_label_set_ellipsize(GTK_LABEL(line), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_max_width_chars(GTK_LABEL(line), 1);
    }
    progressBar = std::make_unique<VLProgress>();
    gtk_widget_set_name(progressBar->Widget(), "bar");
    gtk_widget_set_halign(progressBar->Widget(), GTK_ALIGN_CENTER);
    progressButton = std::make_unique<RolloverImageButton>();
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

void GtkBackend::Impl::LoadSkin(bool html)
{
    GdkPixbuf* image =
        SetBackgroundImage(progressBackground, html ? "main_backgnd_patchnote.png" : "main_backgnd.png");
    // The window is its skin's size, unless the work area is smaller (a small screen, a scaled
    // display): then it fits the work area with its frame, the skin stretched to it and the page
    // shortened (it scrolls), so Stop and OK stay on the screen.
    int width = image ? gdk_pixbuf_get_width(image) : -1;
    int height = image ? gdk_pixbuf_get_height(image) : -1;
    const GdkRectangle area = WorkArea(progressWindow);
    int shortBy = 0;
    if (image != nullptr && area.width > 0 && area.height > 0)
    {
        width = std::min(width, area.width - k_frameWidth);
        shortBy = std::max(0, height - (area.height - k_frameHeight));
        height -= shortBy;
    }
    gtk_widget_set_size_request(progressBackground, width, height);
    gtk_widget_set_size_request(pageArea, width > 0 ? std::min(k_pageWidth, width - 2 * k_contentBorder) : k_pageWidth,
                                std::max(k_pageMinHeight, k_pageHeight - shortBy));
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

void GtkBackend::Impl::SetButton(const char* images, const char* name, const std::string& label)
{
    progressButton->SetLabel(label);
    progressButton->SetImagesWithFilename(images);
    gtk_widget_set_name(progressButton->Widget(), name);
    EnableButton(true);
}

void GtkBackend::Impl::EnableButton(bool enabled)
{
    progressButton->SetEnabled(enabled);
}

void GtkBackend::Impl::ButtonPressed()
{
    if (okPressed)
        PressOK();
    else
        Stop();
}

void GtkBackend::Impl::PressOK()
{
    std::function<void()> pressed = std::move(okPressed);
    okPressed = nullptr;
    pressed();
}

void GtkBackend::Impl::ShowPage(const std::string& path)
{
    if (!page)
    {
        page = std::make_unique<WebPageView>(settings.openURL);
        gtk_box_pack_start(GTK_BOX(pageArea), page->Widget(), TRUE, TRUE, 0);
        gtk_widget_show_all(page->Widget());
    }
    page->Load(PageURL(path, settings.pageQuery ? settings.pageQuery() : ""));
}

void GtkBackend::Impl::Stop()
{
    // Stop disabled means the install went past the point where it can stop.
    if (!stopEnabled || okPressed)
        return;
    if (settings.stop)
        settings.stop();
}

void GtkBackend::Impl::CloseProgress()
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

void GtkBackend::Impl::StopPageWatch()
{
    if (pageWatch != 0)
        g_source_remove(pageWatch);
    pageWatch = 0;
}

void GtkBackend::Impl::WatchPage()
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

void GtkBackend::Impl::AskPageColour()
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

void GtkBackend::Impl::ArmProgress(bool driven, const std::string& pagePath)
{
    if (progressWindow == nullptr)
        BuildProgressWindow();
    gtk_window_set_title(GTK_WINDOW(progressWindow), WindowTitle(settings.windowTitle).c_str());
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
    // A player with a keyboard alone finds Stop under the focus, with its ring.
    gtk_widget_grab_focus(progressButton->Widget());
    progressActive = true;
    progressDriven = driven;
}

Sheet::Sheet(GtkBackend::Impl& backend, GtkWidget* window) : m_backend(backend), m_window(window)
{
    g_signal_connect(m_window, "configure-event", G_CALLBACK(CentreFrame), &m_centring);
}

Sheet::~Sheet()
{
    gtk_widget_destroy(m_window);
}

void Sheet::Show()
{
    m_backend.ShowSheet(m_window, &m_centring);
}

void Sheet::Answer(const std::function<void()>& deliver)
{
    if (m_answered)
        return;
    m_answered = true;
    Closing();
    Withdraw(m_window);
    const std::shared_ptr<Sheet> keep = shared_from_this();
    std::erase(m_backend.sheets, keep);
    deliver();
}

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
    m_impl->sheets.clear();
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
    Platform::MainThreadQueue& queue = Platform::MainThreadQueue::Get();
    while (!answered)
        queue.RunUntil([&] { return answered; }, 60000);
    if (timer != 0)
        g_source_remove(timer);
    m_impl->runs.erase(std::find(m_impl->runs.begin(), m_impl->runs.end(), &run));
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

void GtkBackend::DismissQuestions()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    m_impl->dismissed = true;
    // Innermost first: a folder chooser over the destination sheet ends before the sheet does.
    const std::vector<Impl::ModalRun*> runs = m_impl->runs;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        if (GTK_IS_DIALOG((*run)->window))
            gtk_dialog_response(GTK_DIALOG((*run)->window), GTK_RESPONSE_CANCEL);
    // A copy: each answer takes its sheet out of the list.
    const std::vector<std::shared_ptr<Sheet>> open = m_impl->sheets;
    for (auto sheet = open.rbegin(); sheet != open.rend(); ++sheet)
        if (!(*sheet)->Answered())
            PressCancel((*sheet)->Window());
    if (m_impl->okPressed)
        m_impl->PressOK();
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
    if (m_impl->dismissed || m_impl->progressWindow == nullptr || !gtk_widget_get_visible(m_impl->progressWindow))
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
    gtk_widget_grab_focus(m_impl->progressButton->Widget());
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
    {
        gtk_label_set_text(GTK_LABEL(m_impl->progressStatus), event.text.c_str());
        TraceSoon();
    }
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
    {
        gtk_label_set_text(GTK_LABEL(m_impl->progressText), event.message.c_str());
        TraceSoon();
    }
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
