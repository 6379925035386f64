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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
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

// WCAG's relative luminance of an 8-bit sRGB pixel, and the contrast ratio of two luminances.
double Luminance(const guchar* pixel)
{
    const auto linear = [](guchar channel)
    {
        const double value = channel / 255.0;
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(pixel[0]) + 0.7152 * linear(pixel[1]) + 0.0722 * linear(pixel[2]);
}
double ContrastRatio(double first, double second)
{
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// A label's words against what lies behind them, read from a screenshot of its window: the paper
// is the commonest colour of the label's rectangle, the ink the pixel farthest from it in
// luminance (a glyph's stem covers whole pixels).
struct Legibility
{
    bool read = false;
    std::string ink;
    std::string paper;
    double ratio = 0.0;
    bool operator==(const Legibility&) const = default;
};
std::string HexOf(const guchar* pixel)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", pixel[0], pixel[1], pixel[2]);
    return text;
}
Legibility ReadLegibility(GtkWidget* label, const std::string& shot)
{
    Legibility seen;
    GtkWidget* top = gtk_widget_get_toplevel(label);
    GdkWindow* window = gtk_widget_get_window(top);
    if (window == nullptr || !gtk_widget_get_mapped(label))
        return seen;
    gdk_display_sync(gdk_display_get_default());
    if (RunProgram({"import", "-window", std::to_string(gdk_x11_window_get_xid(window)), shot},
                   {.seconds = k_toolSeconds})
            .status != 0)
        return seen;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (image == nullptr)
        return seen;
    int left = 0;
    int top_ = 0;
    gtk_widget_translate_coordinates(label, top, 0, 0, &left, &top_);
    const int right = std::min(left + gtk_widget_get_allocated_width(label), gdk_pixbuf_get_width(image));
    const int bottom = std::min(top_ + gtk_widget_get_allocated_height(label), gdk_pixbuf_get_height(image));
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::map<std::string, int> counts;
    for (int y = std::max(0, top_); y < bottom; ++y)
        for (int x = std::max(0, left); x < right; ++x)
            ++counts[HexOf(pixels + y * stride + x * channels)];
    if (!counts.empty())
    {
        seen.paper = std::max_element(counts.begin(), counts.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; })
                         ->first;
        guchar paper[3];
        std::sscanf(seen.paper.c_str(), "#%2hhx%2hhx%2hhx", &paper[0], &paper[1], &paper[2]);
        const double paperLuminance = Luminance(paper);
        for (int y = std::max(0, top_); y < bottom; ++y)
            for (int x = std::max(0, left); x < right; ++x)
            {
                const guchar* pixel = pixels + y * stride + x * channels;
                const double ratio = ContrastRatio(Luminance(pixel), paperLuminance);
                if (ratio > seen.ratio)
                {
                    seen.ratio = ratio;
                    seen.ink = HexOf(pixel);
                }
            }
        seen.read = true;
    }
    g_object_unref(image);
    return seen;
}

// The desktop's theme, changed while the program runs as a desktop's settings daemon would.
struct DesktopTheme
{
    const char* name;
    const char* theme;
    bool dark;
    const char* font; // null: the toolkit's default
};
void ApplyTheme(const DesktopTheme& theme)
{
    static const std::string s_defaultFont = []
    {
        gchar* font = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
        std::string name = font != nullptr ? font : "";
        g_free(font);
        return name;
    }();
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme.theme, "gtk-application-prefer-dark-theme",
                 theme.dark, "gtk-font-name", theme.font != nullptr ? theme.font : s_defaultFont.c_str(), nullptr);
}
constexpr DesktopTheme k_themes[] = {
    {.name = "default", .theme = "Adwaita", .dark = false, .font = nullptr},
    {.name = "Adwaita:dark", .theme = "Adwaita", .dark = true, .font = nullptr},
    {.name = "HighContrast", .theme = "HighContrast", .dark = false, .font = nullptr},
    {.name = "Adwaita:dark, a large font", .theme = "Adwaita", .dark = true, .font = "Sans 20"},
};
constexpr double k_readable = 4.5;

const char* const k_page = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head>
<body><script>
document.body.style.background = location.search == "?enUS" ? "#00ff00" : "#ff0000";
</script></body></html>
)";

class ProgressWindowTest : public testing::Test
{
public:
    void SetUp() override { MakeSkin("Skin.drq", "blue", "navy"); }
    // The skin's archive in the test's folder, opened: solid backgrounds of the colours (the plain
    // form's, the HTML form's and the error sheet's) and solid bars and buttons.
    void MakeSkin(const std::string& archive, const std::string& plain, const std::string& html)
    {
        SkinResMng::GetInstance().Close();
        std::vector<ArchivedFile> files;
        const auto image = [&](const std::string& name, const std::string& colour, const std::string& size)
        {
            // A colour, or ImageMagick's own source ("gradient:A-B").
            const std::string source = colour.find(':') == std::string::npos ? "xc:" + colour : colour;
            ASSERT_EQ(RunProgram({k_convert, "-size", size, source, m_dir / name}).status, 0) << name;
            files.push_back({.m_name = name, .m_contents = ReadTextFile(m_dir / name)});
        };
        image("main_backgnd.png", plain, "560x200");
        image("main_backgnd_patchnote.png", html, "560x520");
        image("pref_backgnd.png", plain, "480x240");
        image("progressbar.png", "yellow", "300x12");
        image("progressbar_empty.png", "teal", "300x12");
        for (const char* state : {"normal", "over", "down", "disabled"})
        {
            image(std::string("btn_cancel_") + state + ".png", "red", "90x30");
            image(std::string("btn_ok_") + state + ".png", "lime", "90x30");
        }
        MakeArchive(m_dir / archive, files);
        SkinResMng::GetInstance().SetArchiveName(archive.c_str());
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
    // Inside the focus ring (5 points) and clear of the label.
    ExpectColours(screen, "stop", {{10, 8}}, {"red"});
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
        bool gaveUp = false;
    } watch{this, &screen, ColourText("lime") + "\n"};
    const guint timer = g_timeout_add(
        200,
        +[](gpointer data) -> gboolean
        {
            auto& watch = *static_cast<Watch*>(data);
            if (++watch.looks > 300)
            {
                // A minute without the press: closing the window ends the wait, so the test fails
                // instead of hanging.
                watch.gaveUp = true;
                gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(FindControl("progressSheet", "ok"))));
                return G_SOURCE_CONTINUE;
            }
            if (watch.clicked)
                return G_SOURCE_CONTINUE;
            if (watch.test->ColoursOf(*watch.screen, "ok", {{10, 8}}, false) != watch.expected)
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
    EXPECT_TRUE(watch.clicked) << "the OK never showed its images";
    EXPECT_FALSE(watch.gaveUp) << "the click did not press the OK";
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

// Stop has the focus from the showing, with the ring the sheets' buttons draw; Tab keeps it on Stop
// in the plain form and goes to the page and back in the HTML one (the page draws the ring too);
// Return, Space and Escape each press Stop.
TEST_F(ProgressWindowTest, StopTakesTheFocusWithItsRingAndReturnSpaceOrEscapePressIt)
{
    int stops = 0;
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "KeySheet",
                       .stop = [&] { ++stops; }, .openURL = {}, .pageQuery = {}});
    const std::string white = ColourText("white") + "\n";
    const auto focused = [](const char* control)
    {
        GtkWidget* widget = FindControl("progressSheet", control);
        return widget != nullptr && gtk_widget_has_focus(widget);
    };
    const struct
    {
        const char* name;
        bool html;
        const char* key;
    } cases[] = {
        {"Return", false, "Return"}, {"Space", false, "space"}, {"Escape", false, "Escape"},
        {"Tab to the page and back, Return", true, "Return"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        const int before = stops;
        screen.ProgressSheetShow(test.html ? m_dir / "notes#1/Patch.html" : "");
        ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0 && ActiveWindow() == screen.ProgressWindowId(); }));
        if (test.html)
        {
            ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressPageLoaded(); }, 60));
        }
        EXPECT_TRUE(TurnLoopUntil([&] { return focused("stop"); }, 20)) << "Stop has no focus at the showing";
        EXPECT_TRUE(TurnLoopUntil([&] { return ColoursOf(screen, "stop", {{3, 15}}) == white; }, 20))
            << "the focused Stop shows no ring";
        bool pageFocused = false;
        bool pageRing = false;
        for (int tab = 0; tab < 4 && !(tab > 0 && focused("stop")); ++tab)
        {
            PressKeys("Tab");
            TurnLoopUntil([&] { return focused("webView") || focused("stop"); }, 10);
            if (focused("webView"))
            {
                pageFocused = true;
                pageRing = pageRing ||
                           TurnLoopUntil([&] { return ColoursOf(screen, "webPage", {{3, 40}}) == white; }, 20);
            }
        }
        EXPECT_TRUE(focused("stop")) << "Tab left Stop without coming back";
        EXPECT_EQ(pageFocused, test.html) << "the page is a Tab stop of the HTML form alone";
        EXPECT_EQ(pageRing, test.html) << "the focused page shows no ring";
        EXPECT_EQ(stops, before);
        PressKeys(test.key);
        EXPECT_TRUE(TurnLoopUntil([&] { return stops == before + 1; }, 20)) << test.key << " did not press Stop";
        screen.ProgressSheetHide();
    }
}

// Once the install waits for OK, the OK has the focus and Return, Space or Escape press it.
TEST_F(ProgressWindowTest, OKTakesTheFocusAndReturnSpaceOrEscapePressIt)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "OKSheet", .stop = {},
                       .openURL = {}, .pageQuery = {}});
    for (const char* key : {"Return", "space", "Escape"})
    {
        SCOPED_TRACE(key);
        screen.ProgressSheetShow("");
        ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0 && ActiveWindow() == screen.ProgressWindowId(); }));
        struct Press
        {
            const char* key;
            int looks = 0;
            bool pressed = false;
            bool focused = false;
        } press{.key = key, .looks = 0, .pressed = false, .focused = false};
        const guint timer = g_timeout_add(
            100,
            +[](gpointer data) -> gboolean
            {
                auto& press = *static_cast<Press*>(data);
                GtkWidget* ok = FindControl("progressSheet", "ok");
                if (press.pressed || ++press.looks > 300)
                    return G_SOURCE_REMOVE;
                if (ok == nullptr || !gtk_widget_get_mapped(ok))
                    return G_SOURCE_CONTINUE;
                press.focused = gtk_widget_has_focus(ok);
                PressKeys(press.key);
                press.pressed = true;
                return G_SOURCE_REMOVE;
            },
            &press);
        bool done = false;
        screen.ProgressSheetWaitForOK([&] { done = true; });
        if (!press.pressed)
            g_source_remove(timer);
        EXPECT_TRUE(press.focused) << "OK has no focus";
        EXPECT_TRUE(done);
        screen.ProgressSheetHide();
    }
}

// Where the work area is smaller than the skin (a 640x480 screen, or 1280x1024 at twice the scale:
// the ui_ProgressWindowSmallScreen runs), the window fits it, frame and all, and Stop lies wholly
// on the screen; on a large screen the window keeps its skin's size.
TEST_F(ProgressWindowTest, OnAWorkAreaSmallerThanTheSkinTheWindowFitsItWithStopInSight)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "SmallSheet", .stop = {},
                       .openURL = {}, .pageQuery = {}});
    GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    for (const bool html : {false, true})
    {
        SCOPED_TRACE(html ? "the HTML form (560x520)" : "the plain form (560x200)");
        screen.ProgressSheetShow(html ? m_dir / "notes#1/Patch.html" : "");
        WindowGeometry frame;
        ASSERT_TRUE(TurnLoopUntil(
            [&]
            {
                frame = ReadGeometry(screen.ProgressWindowId());
                return frame.viewable && frame.top > 0;
            }));
        // Placed and centred: a few configure rounds.
        TurnLoopUntil([] { return false; }, 1);
        frame = ReadGeometry(screen.ProgressWindowId());
        const int skinHeight = html ? 520 : 200;
        std::printf("work area %dx%d at scale %d: the %s window %dx%d+%d+%d, frame %d %d %d %d\n", area.width,
                    area.height, scale, html ? "HTML" : "plain", frame.width, frame.height, frame.x, frame.y,
                    frame.left, frame.right, frame.top, frame.bottom);
        EXPECT_GE(frame.x - frame.left, area.x * scale);
        EXPECT_GE(frame.y - frame.top, area.y * scale);
        EXPECT_LE(frame.x + frame.width + frame.right, (area.x + area.width) * scale);
        EXPECT_LE(frame.y + frame.height + frame.bottom, (area.y + area.height) * scale);
        if (skinHeight + 64 <= area.height)
        {
            EXPECT_EQ(frame.height, skinHeight * scale) << "a large enough screen shows the skin's size";
        }
        GtkWidget* stop = FindControl("progressSheet", "stop");
        ASSERT_NE(stop, nullptr);
        const auto [left, top] = PointOnScreen(stop, 0, 0);
        const auto [right, bottom] =
            PointOnScreen(stop, gtk_widget_get_allocated_width(stop), gtk_widget_get_allocated_height(stop));
        EXPECT_GE(left, area.x);
        EXPECT_GE(top, area.y);
        EXPECT_LE(right, area.x + area.width);
        EXPECT_LE(bottom, area.y + area.height);
        EXPECT_LE(bottom * scale, frame.y + frame.height) << "Stop lies below the window's edge";
        screen.ProgressSheetHide();
    }
}

// The skin decides the colour of its words, whatever the desktop's theme: the progress window's two
// lines and the failure sheet's heading stand out from the parchment by WCAG's 4.5:1 at least.
TEST_F(ProgressWindowTest, TheWordsOverTheSkinStayReadableUnderEveryDesktopTheme)
{
    MakeSkin("Parchment.drq", "gradient:#f7f1e3-#e3d6ba", "gradient:#f7f1e3-#e3d6ba");
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "InkSheet", .stop = {},
                       .openURL = {}, .pageQuery = {}});
    const std::string shot = m_dir / "ink.png";
    // Measured until two looks agree: a theme is taken in over a few frames.
    const auto settled = [&](GtkWidget* label, Legibility& seen)
    {
        Legibility last;
        return TurnLoopUntil(
            [&]
            {
                seen = ReadLegibility(label, shot);
                const bool same = seen.read && seen == last;
                last = seen;
                return same;
            },
            30);
    };
    for (const DesktopTheme& theme : k_themes)
    {
        SCOPED_TRACE(theme.name);
        ApplyTheme(theme);
        screen.ProgressSheetShow("");
        screen.ProgressSheetSetMessage({.message = "The patch was applied.", .detail = "", .flag = 0});
        screen.ProgressSheetUpdateBar({.fraction = 1.0f, .text = "38.2 MB of 38.2 MB", .secondary = 0.0f});
        ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0; }));
        for (const char* line : {"message", "status"})
        {
            Legibility seen;
            EXPECT_TRUE(settled(FindControl("progressSheet", line), seen)) << line;
            EXPECT_GE(seen.ratio, k_readable) << line << ": " << seen.ink << " on " << seen.paper;
            std::printf("%-28s progress %-7s %s on %s  %.2f:1\n", theme.name, line, seen.ink.c_str(),
                        seen.paper.c_str(), seen.ratio);
        }
        screen.ProgressSheetHide();

        // The failure sheet's heading, measured inside the sheet's own run, which a click then ends.
        struct Look
        {
            const std::string* shot;
            Legibility seen;
            Legibility last;
            int looks = 0;
            bool settled = false;
        } look{.shot = &shot, .seen = {}, .last = {}};
        const guint timer = g_timeout_add(
            100,
            +[](gpointer data) -> gboolean
            {
                auto& look = *static_cast<Look*>(data);
                GtkWidget* heading = FindControl("errorSheet", "heading");
                if (heading == nullptr || !gtk_widget_get_mapped(heading))
                    return G_SOURCE_CONTINUE;
                look.seen = ReadLegibility(heading, *look.shot);
                look.settled = look.seen.read && look.seen == look.last;
                look.last = look.seen;
                if (look.settled || ++look.looks > 200)
                {
                    gtk_button_clicked(GTK_BUTTON(FindControl("errorSheet", "button1")));
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &look);
        int32_t answer = 0;
        screen.ShowErrorSheet({.messages = {{.severity = 3, .text = "The file Data/common.DRQ could not be written."}},
                               .title = "The patch could not be applied.",
                               .button1 = "OK",
                               .button2 = std::nullopt},
                              [&](int32_t value) { answer = value; });
        (void)timer;
        EXPECT_EQ(answer, 1);
        EXPECT_TRUE(look.settled);
        EXPECT_GE(look.seen.ratio, k_readable) << "heading: " << look.seen.ink << " on " << look.seen.paper;
        std::printf("%-28s sheet    heading %s on %s  %.2f:1\n", theme.name, look.seen.ink.c_str(),
                    look.seen.paper.c_str(), look.seen.ratio);
    }
    ApplyTheme(k_themes[0]);
}

} // namespace
