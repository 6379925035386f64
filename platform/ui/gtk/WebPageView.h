#pragma once
// A local HTML page shown inside a window (release notes, an agreement): the page loads with
// its own scripts and images, but once it has loaded it never changes. Every later navigation
// and new-window request is refused, and its address goes to the desktop's browser through
// `openExternal` only for http, https and mailto: a page script must not hand file: or another
// scheme to the desktop opener. The page has no context menu. A page that fails to load, or a
// web process that ends, leaves the view empty; its window goes on working.
//
// Threading: main thread (GTK).

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace Velmoran::UI
{

// The page's address: the file's URI (g_filename_to_uri, which escapes '#' and '?' in folder
// names), then "?" and the query when there is one. A relative path is taken from the current
// folder. "" when the path cannot be made a URI.
std::string PageURL(const std::string& path, const std::string& query);

// Whether a navigation away from a loaded page may reach the desktop's browser.
bool OpensInBrowser(const std::string& url);

class WebPageView
{
public:
    // `openExternal` receives the addresses that OpensInBrowser lets through; null drops them.
    explicit WebPageView(std::function<void(const std::string& url)> openExternal = {});
    ~WebPageView();
    WebPageView(const WebPageView&) = delete;
    WebPageView& operator=(const WebPageView&) = delete;

    // The view's container (named "webPage"); its owner packs it (the view keeps a reference). The
    // page is a Tab stop, which shows the skinned controls' focus ring around it.
    GtkWidget* Widget() const { return m_box; }

    // Loads the page at `url` (PageURL). Until it has loaded, the page may load what it needs;
    // a second load replaces the page the same way.
    void Load(const std::string& url);

    // Runs `script` in the page and hands its value, as text, to `done` on the main thread ("" when
    // the script failed); never after the view is gone.
    void RunScript(const std::string& script, std::function<void(const std::string& value)> done);
    // Gives the page the keyboard focus, so a key scrolls it.
    void Focus();

    // What tests look at.
    bool Loaded() const { return m_loaded; }
    bool Failed() const { return m_failed; }
    bool ProcessEnded() const { return m_processEnded; }
    std::string URI() const;
    // Ends the page's web process, as a crash would.
    void EndProcessForTest();

private:
    static gboolean OnDecidePolicy(GtkWidget* view, GObject* decision, int type, gpointer self);
    static void OnLoadChanged(GtkWidget* view, int event, gpointer self);
    static gboolean OnLoadFailed(GtkWidget* view, int event, char* uri, GError* error, gpointer self);
    static void OnProcessEnded(GtkWidget* view, int reason, gpointer self);

    GtkWidget* m_box = nullptr;
    GtkWidget* m_view = nullptr;
    std::function<void(const std::string&)> m_openExternal;
    bool m_loaded = false;
    bool m_failed = false;
    bool m_processEnded = false;
    // Held by the view alone: a script's answer that comes after the view is gone finds it expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace Velmoran::UI
