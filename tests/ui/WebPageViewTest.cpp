// A page inside a window on a real display: the page's address, its script reading the query,
// navigations once it has loaded (sent to the browser hook for web and mail addresses only, the
// page kept), and a web process that ends. Colours are read back from the window with import and
// convert; every wait turns GLib's loop, bounded only to end a hang.
#include "platform/ui/gtk/WebPageView.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace
{

using namespace Velmoran::Testing;
using Velmoran::UI::OpensInBrowser;
using Velmoran::UI::PageURL;
using Velmoran::UI::WebPageView;

constexpr int k_toolSeconds = 60;
// As convert names the pixels of a screenshot.
const char* const k_green = "srgb(0,255,0)";
const char* const k_red = "srgb(255,0,0)";

TEST(WebPageView, PageURLEscapesWhatWouldChangeThePage)
{
    struct Case
    {
        std::string path;
        std::string query;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"/srv/game/Patch.html", "enUS", "file:///srv/game/Patch.html?enUS"},
        // A '#' or '?' in a folder name is part of the path, never a fragment or a query.
        {"/srv/a#1/Patch.html", "enUS", "file:///srv/a%231/Patch.html?enUS"},
        {"/srv/why?/Patch.html", "deDE", "file:///srv/why%3F/Patch.html?deDE"},
        {"/srv/My Game/Notes.html", "", "file:///srv/My%20Game/Notes.html"},
        {"/srv/100%/Notes.html", "frFR", "file:///srv/100%25/Notes.html?frFR"},
        {"", "enUS", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PageURL(c.path, c.query), c.url);
    }
}

TEST(WebPageView, OnlyWebAndMailAddressesLeaveForTheBrowser)
{
    struct Case
    {
        const char* url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"http://example.invalid/notes", true}, {"HTTPS://example.invalid/", true},
        {"mailto:support@example.invalid", true}, {"file:///etc/passwd", false},
        {"ftp://example.invalid/", false},       {"javascript:alert(1)", false},
        {"-http://x", false},                     {"httpx://x", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OpensInBrowser(c.url), c.opens);
    }
}

// The page paints itself green when its query is "?enUS", red otherwise, as the release notes'
// script reads the locale.
const char* const k_page = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head>
<body><script>
document.body.style.background = location.search == "?enUS" ? "#00ff00" : "#ff0000";
</script></body></html>
)";

class WebPageViewOnDisplay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeFolders(m_dir / "a#1");
        m_pagePath = m_dir / "a#1/Patch.html";
        WriteTextFile(m_pagePath, k_page);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 200, 150);
        gtk_container_add(GTK_CONTAINER(m_window), m_page.Widget());
        gtk_widget_show_all(m_window);
    }
    void TearDown() override { gtk_widget_destroy(m_window); }

    WebKitWebView* View() const
    {
        GList* children = gtk_container_get_children(GTK_CONTAINER(m_page.Widget()));
        auto* view = WEBKIT_WEB_VIEW(children->data);
        g_list_free(children);
        return view;
    }

    // The colour convert reads in the middle of the window, "" when the shot fails.
    std::string MiddleColour() const
    {
        gdk_display_sync(gdk_display_get_default());
        const std::string shot = m_dir / "shot.png";
        const unsigned long id = gdk_x11_window_get_xid(gtk_widget_get_window(m_window));
        if (RunProgram({"import", "-window", std::to_string(id), shot}, {.seconds = k_toolSeconds}).status != 0)
            return "";
        return RunProgram({"/usr/bin/convert", shot, "-format", "%[pixel:p{100,75}]", "info:"},
                          {.seconds = k_toolSeconds})
            .output;
    }

    bool ShowsColour(const std::string& colour) const
    {
        return TurnLoopUntil([&] { return MiddleColour() == colour; }, 60);
    }

    void Run(const std::string& script)
    {
        bool done = false;
        webkit_web_view_evaluate_javascript(
            View(), script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data)
            {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value != nullptr)
                    g_object_unref(value);
                if (error != nullptr)
                    g_error_free(error);
                *static_cast<bool*>(data) = true;
            },
            &done);
        ASSERT_TRUE(TurnLoopUntil([&] { return done; }));
    }

    TempDir m_dir;
    std::string m_pagePath;
    std::vector<std::string> m_opened;
    WebPageView m_page{[this](const std::string& url) { m_opened.push_back(url); }};
    GtkWidget* m_window = nullptr;
};

TEST_F(WebPageViewOnDisplay, ThePageReadsItsQueryThroughAFolderNamedWithAHash)
{
    struct Case
    {
        const char* query;
        const char* colour;
    };
    for (const Case& c : {Case{"enUS", k_green}, Case{"frFR", k_red}})
    {
        SCOPED_TRACE(c.query);
        m_page.Load(PageURL(m_pagePath, c.query));
        ASSERT_TRUE(TurnLoopUntil([&] { return m_page.Loaded(); }, 60)) << "failed: " << m_page.Failed();
        EXPECT_TRUE(ShowsColour(c.colour)) << MiddleColour();
    }
}

TEST_F(WebPageViewOnDisplay, ALoadedPageKeepsItselfAndSendsOnlyWebAndMailAddressesOut)
{
    const std::string url = PageURL(m_pagePath, "enUS");
    m_page.Load(url);
    ASSERT_TRUE(TurnLoopUntil([&] { return m_page.Loaded(); }, 60));
    // One at a time: a navigation the page starts while another is being decided replaces it.
    size_t expected = 0;
    for (const char* target : {"file:///etc/passwd", "http://example.invalid/notes", "about:blank",
                               "mailto:support@example.invalid", "ftp://example.invalid/", "https://example.invalid/"})
    {
        SCOPED_TRACE(target);
        Run(std::string("location.href = '") + target + "';");
        if (OpensInBrowser(target))
            TurnLoopUntil([&] { return m_opened.size() == expected + 1; });
        else // a moment for a refused one to show up where it must not
            TurnLoopUntil([&] { return m_opened.size() > expected; }, 1);
        expected += OpensInBrowser(target) ? 1 : 0;
        ASSERT_EQ(m_opened.size(), expected);
    }
    EXPECT_EQ(m_opened, (std::vector<std::string>{"http://example.invalid/notes", "mailto:support@example.invalid",
                                                  "https://example.invalid/"}));
    EXPECT_EQ(m_page.URI(), url);
    EXPECT_TRUE(ShowsColour(k_green));
}

TEST_F(WebPageViewOnDisplay, AnEndedWebProcessLeavesTheAreaEmpty)
{
    m_page.Load(PageURL(m_pagePath, "enUS"));
    ASSERT_TRUE(TurnLoopUntil([&] { return m_page.Loaded(); }, 60));
    ASSERT_TRUE(ShowsColour(k_green));
    m_page.EndProcessForTest();
    ASSERT_TRUE(TurnLoopUntil([&] { return m_page.ProcessEnded(); }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(View())));
    EXPECT_TRUE(TurnLoopUntil([&] { const std::string c = MiddleColour(); return !c.empty() && c != k_green; }, 60));
}

TEST_F(WebPageViewOnDisplay, APageThatDoesNotLoadShowsNoErrorPage)
{
    m_page.Load(PageURL(m_dir / "missing.html", "enUS"));
    ASSERT_TRUE(TurnLoopUntil([&] { return m_page.Failed(); }, 60));
    EXPECT_FALSE(m_page.Loaded());
}

} // namespace
