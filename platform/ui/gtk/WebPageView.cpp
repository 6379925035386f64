#include "platform/ui/gtk/WebPageView.h"

#include "platform/LoadedLibrary.h"
#include "platform/ui/gtk/SkinnedControls.h"

#include <webkit2/webkit2.h>

#include <cstring>

namespace Velmoran::UI
{

namespace
{

// The web engine is loaded with the first page, not by the dynamic loader at start: with the
// libraries it stands on it is most of what the program's start maps and relocates (about 60 ms),
// and most runs show no page. Its types are cast to without a check for the same reason: a
// checked cast calls into the engine for the type.
constexpr const char* k_engineLibrary = "libwebkit2gtk-4.1.so.0";
// Around the page, for its focus ring (PaintFocusRing reaches 5 points in).
constexpr int k_ringRoom = 6;

struct WebEngine
{
    decltype(&webkit_web_view_new) viewNew;
    decltype(&webkit_web_view_load_uri) loadURI;
    decltype(&webkit_web_view_evaluate_javascript) evaluate;
    decltype(&webkit_web_view_evaluate_javascript_finish) evaluateFinish;
    decltype(&jsc_value_to_string) valueToString;
    decltype(&webkit_web_view_get_uri) viewURI;
    decltype(&webkit_web_view_terminate_web_process) terminateProcess;
    decltype(&webkit_navigation_policy_decision_get_navigation_action) navigationAction;
    decltype(&webkit_navigation_action_get_request) actionRequest;
    decltype(&webkit_uri_request_get_uri) requestURI;
    decltype(&webkit_policy_decision_ignore) ignore;
};

// Null when the engine cannot be loaded: the view then stays empty, as one whose page failed.
const WebEngine* Engine()
{
    static const WebEngine* const s_engine =
        Platform::LoadFunctions<WebEngine>(k_engineLibrary,
                                           [](Platform::FunctionBinder& bind, WebEngine& engine)
                                           {
                                               bind(engine.viewNew, "webkit_web_view_new");
                                               bind(engine.loadURI, "webkit_web_view_load_uri");
                                               bind(engine.evaluate, "webkit_web_view_evaluate_javascript");
                                               bind(engine.evaluateFinish, "webkit_web_view_evaluate_javascript_finish");
                                               bind(engine.valueToString, "jsc_value_to_string");
                                               bind(engine.viewURI, "webkit_web_view_get_uri");
                                               bind(engine.terminateProcess, "webkit_web_view_terminate_web_process");
                                               bind(engine.navigationAction, "webkit_navigation_policy_decision_get_navigation_action");
                                               bind(engine.actionRequest, "webkit_navigation_action_get_request");
                                               bind(engine.requestURI, "webkit_uri_request_get_uri");
                                               bind(engine.ignore, "webkit_policy_decision_ignore");
                                           });
    return s_engine;
}

WebKitWebView* AsWebView(GtkWidget* widget)
{
    return reinterpret_cast<WebKitWebView*>(widget);
}

} // namespace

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
    const WebEngine* engine = Engine();
    m_view = GTK_WIDGET(g_object_ref_sink(engine ? engine->viewNew() : gtk_drawing_area_new()));
    gtk_widget_set_name(m_view, "webView");
    gtk_box_pack_start(GTK_BOX(m_box), m_view, TRUE, TRUE, 0);
    // The page is a Tab stop: while it has the focus the box draws the ring the skinned controls
    // draw, in a margin of its own around the page.
    gtk_widget_set_margin_start(m_view, k_ringRoom);
    gtk_widget_set_margin_end(m_view, k_ringRoom);
    gtk_widget_set_margin_top(m_view, k_ringRoom);
    gtk_widget_set_margin_bottom(m_view, k_ringRoom);
    g_signal_connect_after(m_box, "draw", G_CALLBACK(+[](GtkWidget* box, cairo_t* cairo, gpointer view) -> gboolean
                                                     {
                                                         if (gtk_widget_has_focus(GTK_WIDGET(view)))
                                                             PaintFocusRing(cairo, gtk_widget_get_allocated_width(box),
                                                                            gtk_widget_get_allocated_height(box));
                                                         return FALSE;
                                                     }),
                           m_view);
    for (const char* signal : {"focus-in-event", "focus-out-event"})
        g_signal_connect(m_view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer box) -> gboolean
                                                    {
                                                        gtk_widget_queue_draw(GTK_WIDGET(box));
                                                        return FALSE;
                                                    }),
                         m_box);
    if (engine == nullptr)
    {
        m_failed = true;
        return;
    }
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
    g_signal_handlers_disconnect_by_data(m_view, m_box);
    g_signal_handlers_disconnect_by_data(m_box, m_view);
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
    if (const WebEngine* engine = Engine())
        engine->loadURI(AsWebView(m_view), url.c_str());
    else
        m_failed = true;
}

void WebPageView::RunScript(const std::string& script, std::function<void(const std::string& value)> done)
{
    struct Pending
    {
        std::weak_ptr<int> alive;
        std::function<void(const std::string&)> done;
    };
    const WebEngine* engine = Engine();
    if (engine == nullptr)
    {
        // As a script that fails: no value.
        if (done)
            done("");
        return;
    }
    auto* pending = new Pending{.alive = m_alive, .done = std::move(done)};
    engine->evaluate(
        AsWebView(m_view), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data)
        {
            std::unique_ptr<Pending> answer(static_cast<Pending*>(data));
            const WebEngine* engine = Engine();
            JSCValue* value = engine->evaluateFinish(reinterpret_cast<WebKitWebView*>(view), result, nullptr);
            std::string text;
            if (value != nullptr)
            {
                gchar* string = engine->valueToString(value);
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
    const WebEngine* engine = Engine();
    const gchar* uri = engine ? engine->viewURI(AsWebView(m_view)) : nullptr;
    return uri != nullptr ? uri : "";
}

void WebPageView::EndProcessForTest()
{
    if (const WebEngine* engine = Engine())
        engine->terminateProcess(AsWebView(m_view));
}

gboolean WebPageView::OnDecidePolicy(GtkWidget*, GObject* decision, int type, gpointer data)
{
    auto* self = static_cast<WebPageView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->m_loaded)
        return FALSE;
    // Only a view the engine made asks.
    const WebEngine* engine = Engine();
    WebKitNavigationAction* action =
        engine->navigationAction(reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const gchar* uri = engine->requestURI(engine->actionRequest(action));
    const std::string url = uri != nullptr ? uri : "";
    engine->ignore(reinterpret_cast<WebKitPolicyDecision*>(decision));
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
