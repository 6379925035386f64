// The progress window drawn from the skin on a real display: solid-colour skin images made by
// ImageMagick and packed into a skin archive by drqtool, the window's pixels read back with
// import and convert, the OK clicked with xdotool. The HTML form's page paints itself green only
// when it is opened with the "?enUS" query. Every wait turns GLib's loop until the display shows
// the expected state, bounded only to end a hang.
#include "installer/services/SkinResources.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/SkinImages.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran::Testing;
using namespace Velmoran::UI;

const std::string k_convert = "/usr/bin/convert";
constexpr int k_toolSeconds = 60;

std::string ColourText(const std::string& colour)
{
    return RunProgram({k_convert, "xc:" + colour, "-format", "%[pixel:p{0,0}]", "info:"}, {.seconds = k_toolSeconds})
        .output;
}

const char* const k_page = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head>
<body><script>
document.body.style.background = location.search == "?enUS" ? "#00ff00" : "#ff0000";
</script></body></html>
)";

class ProgressWindowTest : public testing::Test
{
public:
    void SetUp() override
    {
        std::vector<ArchivedFile> files;
        const auto image = [&](const std::string& name, const std::string& colour, const std::string& size)
        {
            ASSERT_EQ(RunProgram({k_convert, "-size", size, "xc:" + colour, m_dir / name}).status, 0) << name;
            files.push_back({.m_name = name, .m_contents = ReadTextFile(m_dir / name)});
        };
        image("main_backgnd.png", "blue", "560x200");
        image("main_backgnd_patchnote.png", "navy", "560x520");
        image("progressbar.png", "yellow", "300x12");
        image("progressbar_empty.png", "teal", "300x12");
        for (const char* state : {"normal", "over", "down", "disabled"})
        {
            image(std::string("btn_cancel_") + state + ".png", "red", "90x30");
            image(std::string("btn_ok_") + state + ".png", "lime", "90x30");
        }
        MakeArchive(m_dir / "Skin.drq", files);
        SkinResMng::GetInstance().SetArchiveName("Skin.drq");
        ASSERT_EQ(SkinResMng::GetInstance().Open(m_dir.Path().c_str()), 1);
        SetSkinDataSource(LoadSkinData);
        MakeFolders(m_dir / "notes#1");
        WriteTextFile(m_dir / "notes#1/Patch.html", k_page);
    }
    void TearDown() override
    {
        SetSkinDataSource(nullptr);
        SkinResMng::GetInstance().Close();
        SkinResMng::GetInstance().SetArchiveName(nullptr);
    }

    // The colours convert reads at the points of the control of the progress window, one a line.
    // Inside a callback of the loop, `turnLoop` false: turning the loop from there until nothing
    // is pending never ended on a loaded machine, where the next frame was always due.
    std::string ColoursOf(GtkBackend& screen, const char* control, const std::vector<std::pair<int, int>>& points,
                          bool turnLoop = true)
    {
        gdk_display_sync(gdk_display_get_default());
        if (turnLoop)
            TurnPending();
        GtkWidget* widget = FindControl("progressSheet", control);
        if (widget == nullptr || screen.ProgressWindowId() == 0)
            return "";
        const std::string shot = m_dir / "shot.png";
        if (RunProgram({"import", "-window", std::to_string(screen.ProgressWindowId()), shot}, {.seconds = k_toolSeconds})
                .status != 0)
            return "";
        std::string format;
        for (const auto& [x, y] : points)
        {
            int inTopX = 0;
            int inTopY = 0;
            gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), x, y, &inTopX, &inTopY);
            format += "%[pixel:p{" + std::to_string(inTopX) + "," + std::to_string(inTopY) + "}]\n";
        }
        return RunProgram({k_convert, shot, "-format", format, "info:"}, {.seconds = k_toolSeconds}).output;
    }
    void ExpectColours(GtkBackend& screen, const char* control, const std::vector<std::pair<int, int>>& points,
                       const std::vector<std::string>& colours)
    {
        std::string expected;
        for (const std::string& colour : colours)
            expected += ColourText(colour) + "\n";
        std::string seen;
        EXPECT_TRUE(TurnLoopUntil([&] { return (seen = ColoursOf(screen, control, points)) == expected; }, 60))
            << control << " seen:\n" << seen << "expected:\n" << expected;
    }

    TempDir m_dir;
};

TEST_F(ProgressWindowTest, ThePlainFormDrawsItsBarAndTurnsStopIntoOK)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "SkinnedSheet", .stop = {},
                       .openURL = {}, .pageQuery = {}, .productTitle = [] { return "Orrenhold Update"; }});
    screen.ProgressSheetShow("");
    ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0; }));
    // The product's title, as the window manager sees it.
    EXPECT_EQ(RunProgram({"xdotool", "getwindowname", std::to_string(screen.ProgressWindowId())},
                         {.seconds = k_toolSeconds})
                  .output,
              "Orrenhold Update\n");
    EXPECT_EQ(FindControl("progressSheet", "pageArea") != nullptr &&
                  gtk_widget_get_visible(FindControl("progressSheet", "pageArea")),
              false);
    ExpectColours(screen, "background", {{2, 2}}, {"blue"});
    ExpectColours(screen, "stop", {{4, 4}}, {"red"});
    // The button carries its label over its image, and the window keeps the skin's size.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(FindControl("progressSheet", "stop"))), "_Stop");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(gtk_widget_get_toplevel(FindControl("progressSheet", "stop")))));
    // Half of the 274 columns between the margins of 13: filled up to column 13 + 137.
    screen.ProgressSheetUpdateBar({.fraction = 0.5f, .text = "", .secondary = 0.0f});
    ExpectColours(screen, "bar", {{5, 6}, {148, 6}, {152, 6}, {295, 6}}, {"yellow", "yellow", "teal", "teal"});

    // Inside the OK's own run: a look every 200 ms until the button shows the OK images, then a
    // click on it, as a user waits for the button to change before pressing it.
    struct Watch
    {
        ProgressWindowTest* test;
        GtkBackend* screen;
        std::string expected;
        int looks = 0;
        bool clicked = false;
    } watch{this, &screen, ColourText("lime") + "\n"};
    const guint timer = g_timeout_add(
        200,
        +[](gpointer data) -> gboolean
        {
            auto& watch = *static_cast<Watch*>(data);
            if (watch.clicked || ++watch.looks > 300)
                return G_SOURCE_REMOVE;
            if (watch.test->ColoursOf(*watch.screen, "ok", {{4, 4}}, false) != watch.expected)
                return G_SOURCE_CONTINUE;
            const auto [x, y] = PointOnScreen(FindControl("progressSheet", "ok"), 45, 15);
            watch.clicked = RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
                                        "click", "1"},
                                       {.seconds = k_toolSeconds})
                                .status == 0;
            return G_SOURCE_CONTINUE;
        },
        &watch);
    bool pressed = false;
    screen.ProgressSheetWaitForOK([&] { pressed = true; });
    g_source_remove(timer);
    EXPECT_TRUE(watch.clicked);
    EXPECT_TRUE(pressed);
    screen.ProgressSheetHide();
}

TEST_F(ProgressWindowTest, TheHTMLFormShowsThePageOpenedWithTheLocaleAndKeepsItsViewForTheNextShowing)
{
    std::string query = "enUS";
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "PageSheet", .stop = {},
                       .openURL = {}, .pageQuery = [&] { return query; }});
    screen.ProgressSheetShow(m_dir / "notes#1/Patch.html");
    ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressPageLoaded(); }, 60));
    ExpectColours(screen, "background", {{2, 2}}, {"navy"});
    ExpectColours(screen, "webPage", {{100, 100}}, {"lime"});
    // Without a title of its own the window keeps the main window's.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(FindControl("progressSheet", "webView")))),
                 "PageSheet");
    GtkWidget* page = FindControl("progressSheet", "webView");
    screen.ProgressSheetHide();

    query = "frFR";
    screen.ProgressSheetShow(m_dir / "notes#1/Patch.html");
    ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressPageLoaded(); }, 60));
    EXPECT_EQ(FindControl("progressSheet", "webView"), page) << "the view of the first showing";
    ExpectColours(screen, "webPage", {{100, 100}}, {"red"});
    screen.ProgressSheetHide();

    // The plain form again: the page's area goes, the plain background comes back.
    screen.ProgressSheetShow("");
    ExpectColours(screen, "background", {{2, 2}}, {"blue"});
    EXPECT_FALSE(gtk_widget_get_visible(FindControl("progressSheet", "pageArea")));
    screen.ProgressSheetHide();
}

} // namespace
