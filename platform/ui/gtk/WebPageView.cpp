#include "platform/ui/gtk/WebPageView.h"

#include <webkit2/webkit2.h>

#include <cstring>

namespace Velmoran::UI
{

std::string PageURL(const std::string& path, const std::string& query)
{
    if (path.empty())
        return "";
    gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
    gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
    g_free(absolute);
    if (uri == nullptr)
        return "";
    std::string url = uri;
    g_free(uri);
    if (!query.empty())
        url += "?" + query;
    return url;
}

bool OpensInBrowser(const std::string& url)
{
    static constexpr const char* k_schemes[] = {"http:", "https:", "mailto:"};
    for (const char* scheme : k_schemes)
        if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0)
            return true;
    return false;
}

WebPageView::WebPageView(std::function<void(const std::string& url)> openExternal)
    : m_openExternal(std::move(openExternal))
{
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(m_box);
    gtk_widget_set_name(m_box, "webPage");
    // Held apart from the box: a window destroyed around the view must not end it under us.
    m_view = GTK_WIDGET(g_object_ref_sink(webkit_web_view_new()));
    gtk_widget_set_name(m_view, "webView");
    gtk_box_pack_start(GTK_BOX(m_box), m_view, TRUE, TRUE, 0);
    g_signal_connect(m_view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(OnProcessEnded), this);
}

WebPageView::~WebPageView()
{
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(m_box);
    g_object_unref(m_view);
    g_object_unref(m_box);
}

void WebPageView::Load(const std::string& url)
{
    m_loaded = false;
    m_failed = false;
    if (m_processEnded)
    {
        m_processEnded = false;
        gtk_widget_show(m_view);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), url.c_str());
}

void WebPageView::RunScript(const std::string& script, std::function<void(const std::string& value)> done)
{
    struct Pending
    {
        std::weak_ptr<int> alive;
        std::function<void(const std::string&)> done;
    };
    auto* pending = new Pending{.alive = m_alive, .done = std::move(done)};
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(m_view), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data)
        {
            std::unique_ptr<Pending> answer(static_cast<Pending*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            std::string text;
            if (value != nullptr)
            {
                gchar* string = jsc_value_to_string(value);
                text = string != nullptr ? string : "";
                g_free(string);
                g_object_unref(value);
            }
            if (!answer->alive.expired())
                answer->done(text);
        },
        pending);
}

void WebPageView::Focus()
{
    gtk_widget_grab_focus(m_view);
}

std::string WebPageView::URI() const
{
    const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(m_view));
    return uri != nullptr ? uri : "";
}

void WebPageView::EndProcessForTest()
{
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(m_view));
}

gboolean WebPageView::OnDecidePolicy(GtkWidget*, GObject* decision, int type, gpointer data)
{
    auto* self = static_cast<WebPageView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->m_loaded)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri != nullptr ? uri : "";
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    if (OpensInBrowser(url) && self->m_openExternal)
        self->m_openExternal(url);
    return TRUE;
}

void WebPageView::OnLoadChanged(GtkWidget*, int event, gpointer data)
{
    auto* self = static_cast<WebPageView*>(data);
    if (event == WEBKIT_LOAD_FINISHED && !self->m_failed)
        self->m_loaded = true;
}

gboolean WebPageView::OnLoadFailed(GtkWidget*, int, char*, GError*, gpointer data)
{
    // Handled, so the engine shows no error page of its own: the view stays empty.
    static_cast<WebPageView*>(data)->m_failed = true;
    return TRUE;
}

void WebPageView::OnProcessEnded(GtkWidget* view, int, gpointer data)
{
    // Nothing draws the page any more: the window shows an empty area rather than the last frame.
    auto* self = static_cast<WebPageView*>(data);
    self->m_processEnded = true;
    gtk_widget_hide(view);
}

} // namespace Velmoran::UI
