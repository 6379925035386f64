// The agreement and web sheets on a real display, opened as the engine opens them: a page long
// enough to scroll and a short one, scrolled with keys from xdotool; buttons read and pressed in
// this process.
#include "installer/services/InstallerSheets.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After the tests' header: the X headers define names it uses.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

int32_t s_answer = 0;
void Answer(int32_t button)
{
    s_answer = button;
}

GtkWidget* Control(const char* window, const char* name)
{
    return FindControl(window, name);
}

bool Enabled(const char* name)
{
    GtkWidget* button = Control("agreementSheet", name);
    return button != nullptr && gtk_widget_get_sensitive(button);
}

std::string Hint()
{
    GtkWidget* hint = Control("agreementSheet", "scrollHint");
    return hint != nullptr ? gtk_label_get_text(GTK_LABEL(hint)) : "(none)";
}

// The colour of the point (x, y) of the widget as the screen shows its window.
std::string PixelOnScreen(GtkWidget* widget, int x, int y, const std::string& shot)
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int inTopX = 0;
    int inTopY = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &inTopX, &inTopY);
    gdk_display_sync(gdk_display_get_default());
    if (RunProgram({"import", "-window", std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top))), shot},
                   {.seconds = 60})
            .status != 0)
        return "";
    return RunProgram({"/usr/bin/convert", shot, "-format",
                       "%[pixel:p{" + std::to_string(inTopX) + "," + std::to_string(inTopY) + "}]", "info:"},
                      {.seconds = 60})
        .output;
}

// Tab walks the window's stops from where the focus is, a few rounds; whenever the page has the
// focus, the ring shows around it. The names of the controls the walk reached, in order.
std::vector<std::string> WalkWithTab(const char* window, int presses, bool& ringEachTime, const std::string& shot)
{
    const std::string white =
        RunProgram({"/usr/bin/convert", "xc:white", "-format", "%[pixel:p{0,0}]", "info:"}, {.seconds = 60}).output;
    std::vector<std::string> reached;
    ringEachTime = true;
    GtkWidget* top = gtk_widget_get_toplevel(Control(window, "webPage"));
    for (int press = 0; press <= presses; ++press)
    {
        if (press > 0)
        {
            GtkWidget* before = gtk_window_get_focus(GTK_WINDOW(top));
            PressKeys("Tab");
            // A step inside the page may leave the toolkit's focus where it was.
            TurnLoopUntil([&] { return gtk_window_get_focus(GTK_WINDOW(top)) != before; }, 2);
        }
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
        reached.push_back(focus != nullptr ? gtk_widget_get_name(focus) : "(none)");
        if (focus == Control(window, "webView"))
            ringEachTime = ringEachTime && TurnLoopUntil([&] { return PixelOnScreen(Control(window, "webPage"), 3, 40, shot) == white; }, 20);
    }
    return reached;
}

class AgreementSheetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        SetBackend(&m_backend);
        InstallerLocalization->Clear();
        std::string paragraphs;
        for (int i = 0; i < 200; ++i)
            paragraphs += "<p>Clause " + std::to_string(i) + " of the agreement.</p>\n";
        WriteTextFile(m_dir / "long.html", "<html><body>" + paragraphs + "</body></html>");
        WriteTextFile(m_dir / "short.html", "<html><body><p>Short.</p></body></html>");
        s_answer = 0;
    }
    void TearDown() override { SetBackend(nullptr); }

    void Open(const char* page)
    {
        InstallerShowRtfSheet(m_dir / page, "Agreement", "&Accept", "&Decline", Answer, true);
        const unsigned long sheet = MustFind("^Agreement$");
        ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == sheet; }));
    }

    std::string m_productTitle; // empty: the sheets keep their own titles
    GtkBackend m_backend{{.applicationName = "Updater",
                          .menuTitles = {},
                          .windowTitle = "Main",
                          .stop = {},
                          .openURL = {},
                          .productTitle = [this] { return m_productTitle; }}};
    TempDir m_dir;
};

TEST_F(AgreementSheetTest, TheFirstButtonWaitsForTheEndOfThePageAndStaysOnceReached)
{
    Open("long.html");
    EXPECT_EQ("Accept", std::string(gtk_button_get_label(GTK_BUTTON(Control("agreementSheet", "button1")))));
    EXPECT_EQ("Decline", std::string(gtk_button_get_label(GTK_BUTTON(Control("agreementSheet", "button2")))));
    EXPECT_EQ("<ScrollToEnd>", Hint());
    // Long after the page is in, still waiting: it has not been scrolled.
    TurnLoopUntil([] { return false; }, 2);
    EXPECT_FALSE(Enabled("button1"));
    PressKeys("End");
    ASSERT_TRUE(TurnLoopUntil([] { return Enabled("button1"); }));
    EXPECT_EQ("<ConfirmAgreement>", Hint());
    PressKeys("Home");
    TurnLoopUntil([] { return false; }, 1);
    EXPECT_TRUE(Enabled("button1")) << "scrolling back keeps it";
    EXPECT_EQ(1, GetOpenSheetCount());
    gtk_button_clicked(GTK_BUTTON(Control("agreementSheet", "button1")));
    EXPECT_EQ(1, s_answer);
    EXPECT_EQ(0, GetOpenSheetCount());
}

TEST_F(AgreementSheetTest, AShortPageCountsAsReadAtTheFirstCheck)
{
    Open("short.html");
    ASSERT_TRUE(TurnLoopUntil([] { return Enabled("button1"); }));
    EXPECT_EQ("<ConfirmAgreement>", Hint());
    gtk_button_clicked(GTK_BUTTON(Control("agreementSheet", "button2")));
    EXPECT_EQ(2, s_answer);
}

TEST_F(AgreementSheetTest, TheSecondButtonWhileTheCheckRunsAnswersOnceAndEndsTheChecks)
{
    Open("long.html");
    TurnLoopUntil([] { return false; }, 1);
    gtk_button_clicked(GTK_BUTTON(Control("agreementSheet", "button2")));
    EXPECT_EQ(2, s_answer);
    s_answer = 0;
    // A check under way when the sheet went must find nothing to change.
    TurnLoopUntil([] { return false; }, 1);
    EXPECT_EQ(0, s_answer);
    EXPECT_EQ(nullptr, Control("agreementSheet", "button1"));
    EXPECT_EQ(0, GetOpenSheetCount());
}

TEST_F(AgreementSheetTest, ReturnAcceptsOnceTheFirstButtonIsOfferedAndEscapeOrTheCloseControlDeclines)
{
    const struct
    {
        const char* page;
        bool offered; // the first button is offered before the keys
        const char* keys[2];
        int32_t answer;
    } cases[] = {
        {"short.html", true, {"Return", nullptr}, 1},
        // Return does nothing while the page waits to be read.
        {"long.html", false, {"Return", "Escape"}, 2},
        {"short.html", true, {"Escape", nullptr}, 2},
        // The window manager's close declines, also while the page waits to be read.
        {"long.html", false, {"alt+F4", nullptr}, 2},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(std::string(test.page) + " " + test.keys[0]);
        s_answer = 0;
        Open(test.page);
        if (test.offered)
        {
            ASSERT_TRUE(TurnLoopUntil([] { return Enabled("button1"); }));
        }
        for (const char* key : test.keys)
        {
            if (key == nullptr)
                continue;
            PressKeys(key);
            // Nothing may happen: the loop handles the key, and the page is read no further.
            TurnLoopUntil([] { return s_answer != 0; }, 1);
        }
        EXPECT_TRUE(TurnLoopUntil([] { return s_answer != 0; }));
        EXPECT_EQ(test.answer, s_answer);
        EXPECT_EQ(0, GetOpenSheetCount());
    }
}

// The page is a Tab stop of both sheets, and shows the ring whenever it has the focus.
TEST_F(AgreementSheetTest, TheFocusedPageOfEitherSheetShowsTheRing)
{
    Open("short.html");
    ASSERT_TRUE(TurnLoopUntil([] { return Enabled("button1"); }));
    bool ring = false;
    std::vector<std::string> reached = WalkWithTab("agreementSheet", 6, ring, m_dir / "shot.png");
    EXPECT_TRUE(ring) << "the focused agreement page shows no ring";
    EXPECT_NE(std::find(reached.begin(), reached.end(), "webView"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "button1"), reached.end());
    PressKeys("Escape");
    ASSERT_TRUE(TurnLoopUntil([] { return s_answer != 0; }));

    InstallerLocalization->SetSymbol("OK", "&OK");
    InstallerShowWebSheet("file://" + m_dir / "short.html");
    ASSERT_TRUE(TurnLoopUntil([] { return Control("webSheet", "close") != nullptr; }));
    const unsigned long sheet = MustFind("^Main$");
    ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == sheet; }));
    reached = WalkWithTab("webSheet", 4, ring, m_dir / "shot.png");
    EXPECT_TRUE(ring) << "the focused web page shows no ring";
    EXPECT_NE(std::find(reached.begin(), reached.end(), "webView"), reached.end());
    PressKeys("Escape");
    EXPECT_TRUE(TurnLoopUntil([] { return GetOpenSheetCount() == 0; }));
}

TEST_F(AgreementSheetTest, APageThatFailsToLoadCountsAsRead)
{
    Open("missing.html");
    ASSERT_TRUE(TurnLoopUntil([] { return Enabled("button1"); })) << "the first button waits for a page never shown";
    EXPECT_EQ("<ConfirmAgreement>", Hint());
    PressKeys("Return");
    ASSERT_TRUE(TurnLoopUntil([] { return s_answer != 0; }));
    EXPECT_EQ(1, s_answer);
}

TEST_F(AgreementSheetTest, TheWebSheetTakesTheProductsTitleAndClosesWithEscapeReturnOrTheCloseControl)
{
    InstallerLocalization->SetSymbol("OK", "&OK");
    const struct
    {
        const char* productTitle;
        const char* title; // the window's
        const char* key;
    } cases[] = {
        {"Orrenhold Test", "Orrenhold Test", "Escape"},
        // Without a product title, the main window's: never a window without a name.
        {"", "Main", "Return"},
        {"Orrenhold Test", "Orrenhold Test", "alt+F4"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.key);
        m_productTitle = test.productTitle;
        InstallerShowWebSheet("file://" + m_dir / "short.html");
        const unsigned long sheet = MustFind(std::string("^") + test.title + "$");
        ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == sheet; }));
        EXPECT_EQ(test.title,
                  std::string(gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(Control("webSheet", "close"))))));
        PressKeys(test.key);
        EXPECT_TRUE(TurnLoopUntil([] { return GetOpenSheetCount() == 0; })) << test.key << " leaves the sheet open";
    }
}

TEST_F(AgreementSheetTest, TheWebSheetShowsThePageAndClosesWithItsButton)
{
    InstallerLocalization->SetSymbol("OK", "&OK");
    InstallerShowWebSheet("file://" + m_dir / "short.html");
    ASSERT_TRUE(TurnLoopUntil([] { return Control("webSheet", "close") != nullptr; }));
    EXPECT_EQ(1, GetOpenSheetCount());
    EXPECT_EQ("OK", std::string(gtk_button_get_label(GTK_BUTTON(Control("webSheet", "close")))));
    gtk_button_clicked(GTK_BUTTON(Control("webSheet", "close")));
    EXPECT_EQ(0, GetOpenSheetCount());
    EXPECT_EQ(nullptr, Control("webSheet", "close"));
}

} // namespace
