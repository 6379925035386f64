// The web engine is loaded by the first page view, not at the program's start: a program that
// shows no page never maps it. This program links nothing of the engine itself.
#include "platform/ui/gtk/WebPageView.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace
{

using namespace Velmoran::Testing;
using Velmoran::UI::PageURL;
using Velmoran::UI::WebPageView;

bool EngineLoaded()
{
    return dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD) != nullptr;
}

TEST(WebEngineLoad, TheFirstPageViewLoadsTheEngineAndItsPageRuns)
{
#ifndef VELMORAN_WEB_ENGINE_AT_START // the AddressSanitizer build loads it at start
    EXPECT_FALSE(EngineLoaded()) << "loaded before any page was shown";
#endif
    TempDir dir;
    const std::string page = dir / "Page.html";
    WriteTextFile(page, "<html><body><script>document.title = 'ran';</script></body></html>");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    {
        WebPageView view;
        EXPECT_TRUE(EngineLoaded());
        gtk_container_add(GTK_CONTAINER(window), view.Widget());
        gtk_widget_show_all(window);
        view.Load(PageURL(page, ""));
        ASSERT_TRUE(TurnLoopUntil([&] { return view.Loaded() || view.Failed(); }, 60));
        EXPECT_TRUE(view.Loaded());
        std::string title;
        bool answered = false;
        view.RunScript("document.title",
                       [&](const std::string& value)
                       {
                           title = value;
                           answered = true;
                       });
        ASSERT_TRUE(TurnLoopUntil([&] { return answered; }, 60));
        EXPECT_EQ(title, "ran");
    }
    gtk_widget_destroy(window);
}

} // namespace
