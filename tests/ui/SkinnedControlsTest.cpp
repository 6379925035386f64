// The skinned bar and button on a real display: solid-colour images made by ImageMagick, the
// window's pixels read back with import and convert, the pointer driven with xdotool. Every wait
// turns GLib's loop until the display shows the expected state, bounded only to end a hang.
#include "installer/services/SkinResources.h"
#include "platform/ui/gtk/SkinImages.h"
#include "platform/ui/gtk/SkinnedControls.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran::Testing;
using Velmoran::UI::BarGeometry;
using Velmoran::UI::BarSplit;

// Drives a skinned progress bar and image buttons in real GTK windows and judges them by the
// pixels on screen. ShowInWindow sizes a window to its child, Pointer and PressKeys send input,
// and Display::Expect takes screenshots while the GLib loop turns, until the listed pixels match.
// Expected colours come from ColourText, so both sides of a comparison are worded by convert. The
// button tests first call OpenSkin, whose process-wide setup TearDown undoes. The arithmetic of
// BarSplit is checked apart, without a window.
const std::string k_convert = "/usr/bin/convert";
constexpr int k_toolSeconds = 60;

// Every event the display has sent so far has been handled.
void Settle()
{
    // The sync is a round trip to the display server, so events caused by earlier requests have
    // arrived before the loop is turned.
    gdk_display_sync(gdk_display_get_default());
    TurnPending();
}

// How convert names the colour of a pixel, asked of convert itself.
std::string ColourText(const std::string& colour)
{
    return RunProgram({k_convert, "xc:" + colour, "-format", "%[pixel:p{0,0}]", "info:"}, {.seconds = k_toolSeconds})
        .output;
}

// A place in the window, counted from its top left corner, and the colour wanted there. The same
// place may be listed twice to rule out two colours.
struct Pixel
{
    int x;
    int y;
    std::string colour; // as ColourText gives it; "!" before it: any other colour
};

class Display
{
public:
    explicit Display(const TempDir& dir) : m_shot(dir / "shot.png") {}

    // One screenshot of the window, and whether every pixel is as expected; the texts seen go to
    // `seen`.
    bool Shows(GtkWidget* window, const std::vector<Pixel>& pixels, std::string& seen) const
    {
        const unsigned long id = gdk_x11_window_get_xid(gtk_widget_get_window(window));
        // A failed screenshot counts as "not yet", so Expect tries again instead of failing the
        // test at once.
        if (RunProgram({"import", "-window", std::to_string(id), m_shot}, {.seconds = k_toolSeconds}).status != 0)
            return false;
        // One escape and a line break per pixel, so a single run of convert reads them all, in the
        // order of `pixels`. The pixel at 149,10 becomes "%[pixel:p{149,10}]".
        std::string format;
        for (const Pixel& pixel : pixels)
            format += "%[pixel:p{" + std::to_string(pixel.x) + "," + std::to_string(pixel.y) + "}]\n";
        seen = RunProgram({k_convert, m_shot, "-format", format, "info:"}, {.seconds = k_toolSeconds}).output;
        std::istringstream lines(seen);
        for (const Pixel& pixel : pixels)
        {
            std::string line;
            std::getline(lines, line);
            const bool other = pixel.colour[0] == '!';
            // The pixel is wrong when "texts are equal" and "another colour is wanted" have the
            // same truth value. Red seen for "!" plus red is true and true, a mismatch; red seen
            // for plain red is true and false, a match.
            if ((line == (other ? pixel.colour.substr(1) : pixel.colour)) == other)
                return false;
        }
        return true;
    }
    // Waits until the window shows the pixels.
    void Expect(GtkWidget* window, const std::vector<Pixel>& pixels) const
    {
        std::string seen;
        // The message is built only after the wait has ended, so it shows the texts of the last
        // screenshot that could be read.
        EXPECT_TRUE(TurnLoopUntil([&] { return Shows(window, pixels, seen); })) << "seen:\n" << seen;
    }

private:
    std::string m_shot;
};

// Returns the top-level window, which the caller must destroy.
GtkWidget* ShowInWindow(GtkWidget* child, int width, int height)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Skinned controls");
    // A window that can't be resized takes the size its child requests, so pixel positions in the
    // window are also positions in the child.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(child, width, height);
    gtk_container_add(GTK_CONTAINER(window), child);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    // Callers go on to take the window's X id and capture it, so it must be mapped first.
    EXPECT_TRUE(TurnLoopUntil([&] { return gtk_widget_get_mapped(window) != FALSE; }));
    return window;
}

class SkinnedControlsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_red = ColourText("red");
        m_blue = ColourText("blue");
    }
    // Undoes OpenSkin in reverse order. It also runs after the bar test, which opens no archive.
    void TearDown() override
    {
        Velmoran::UI::SetSkinDataSource(nullptr);
        SkinResMng::GetInstance().Close();
        SkinResMng::GetInstance().SetArchiveName(nullptr);
    }
    // Leaves the file in the folder for Decoded and also returns its bytes, which the button tests
    // put into the archive.
    std::string Image(const std::string& colour, const std::string& file, const std::string& size)
    {
        EXPECT_EQ(RunProgram({k_convert, "-size", size, "xc:" + colour, m_dir / file}).status, 0) << file;
        return ReadTextFile(m_dir / file);
    }
    // The caller owns the image and must unref it.
    GdkPixbuf* Decoded(const std::string& file)
    {
        const std::string bytes = ReadTextFile(m_dir / file);
        return Velmoran::UI::DecodeImage(file, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // The archive is written, named and opened before LoadSkinData becomes the source, so a lookup
    // finds it ready.
    void OpenSkin(const std::vector<ArchivedFile>& files)
    {
        MakeArchive(m_dir / "Skin.drq", files);
        SkinResMng::GetInstance().SetArchiveName("Skin.drq");
        ASSERT_EQ(SkinResMng::GetInstance().Open(m_dir.Path().c_str()), 1);
        Velmoran::UI::SetSkinDataSource(LoadSkinData);
    }

    TempDir m_dir;
    // Must stay below m_dir, because members are built in the order they are declared and this one
    // takes its path from the folder.
    Display m_display{m_dir};
    std::string m_red;
    std::string m_blue;
};

// The result is the column where the filled part ends, for a bar 300 wide. Fractions are cut off:
// 0.999 of 300 is 299.7 and gives 299.
TEST(BarSplitTest, CutsWhereTheValueLies)
{
    // Eleven entries mark ten equal intervals of the range. Value 35 of 100 lies at 3.5 and takes
    // entry 3, which is 90; value 99 lies at 9.9 and takes entry 9, 270, plus the left margin of
    // 5.
    const std::vector<int32_t> eleven = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300};
    // Every ordered comparison with NaN is false, so clamping by comparisons alone could let it
    // through. The bar must then be empty, cut at its left margin.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* what;
        BarGeometry bar;
        int expected;
    };
    // Margins shrink the part that fills: with 10 on the left and 30 on the right, 260 columns
    // remain, half is 130, and the cut lies at 10 + 130 = 140. Out of range values stop at the
    // margins.
    const Case cases[] = {
        {"half", {.min = 0, .max = 1, .value = 0.5}, 150},
        {"truncated", {.min = 0, .max = 1, .value = 0.999}, 299},
        {"full", {.min = 0, .max = 1, .value = 1}, 300},
        {"margins", {.min = 0, .max = 100, .value = 50, .leftSpace = 10, .rightSpace = 30}, 140},
        {"below the range", {.min = 0, .max = 100, .value = -5, .leftSpace = 4}, 4},
        {"above the range", {.min = 0, .max = 100, .value = 250, .rightSpace = 20}, 280},
        {"empty range", {.min = 5, .max = 5, .value = 5, .leftSpace = 3}, 3},
        {"not a number", {.min = 0, .max = 1, .value = nan, .leftSpace = 2}, 2},
        {"step 3.5 is entry 3", {.min = 0, .max = 100, .value = 35, .steps = eleven.data(), .stepCount = 11}, 90},
        {"steps at the minimum", {.min = 0, .max = 100, .value = 0, .leftSpace = 7, .steps = eleven.data(), .stepCount = 11}, 7},
        {"steps past the range", {.min = 0, .max = 100, .value = 200, .steps = eleven.data(), .stepCount = 11}, 300},
        {"steps below the range", {.min = 0, .max = 100, .value = -50, .steps = eleven.data(), .stepCount = 11}, 0},
        {"left margin and a step", {.min = 0, .max = 100, .value = 99, .leftSpace = 5, .steps = eleven.data(), .stepCount = 11}, 275},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BarSplit(c.bar, 300), c.expected);
    }
}

TEST_F(SkinnedControlsTest, TheBarCutsItsImagesAtTheValue)
{
    // Both images are as large as the bar, so a cut at column 150 leaves 149 as the last red
    // column and 150 as the first blue one.
    Image("red", "full.png", "300x20");
    Image("blue", "empty.png", "300x20");
    GdkPixbuf* full = Decoded("full.png");
    GdkPixbuf* empty = Decoded("empty.png");
    ASSERT_NE(full, nullptr);
    ASSERT_NE(empty, nullptr);

    Velmoran::UI::VLProgress bar;
    bar.SetRange(0, 1);
    bar.SetProgressImage(full, empty);
    GtkWidget* window = ShowInWindow(bar.Widget(), 300, 20);

    bar.SetDoubleValue(0.5);
    // Checks both sides of the cut and both ends of the bar.
    m_display.Expect(window, {{0, 10, m_red}, {149, 10, m_red}, {150, 10, m_blue}, {299, 10, m_blue}});
    bar.SetDoubleValue(0.999);
    m_display.Expect(window, {{298, 10, m_red}, {299, 10, m_blue}});

    // A table of exactly 11 entries on the heap: reading past it stops a sanitizer build.
    const std::vector<int32_t> steps = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300};
    bar.SetRange(0, 100);
    bar.SetSteps(steps.data(), int32_t(steps.size()));
    // 35 lies between entries 3 and 4 of the table; the lower one, 90, is the cut.
    bar.SetDoubleValue(35);
    m_display.Expect(window, {{89, 10, m_red}, {90, 10, m_blue}});
    bar.SetDoubleValue(200);
    // A value past the range uses the last entry, 300, so even opposite corners of the bar are
    // red.
    m_display.Expect(window, {{0, 19, m_red}, {299, 0, m_red}});

    // Without an empty image only the filled part is drawn.
    bar.ResetSteps();
    bar.SetProgressImage(full, nullptr);
    bar.SetDoubleValue(50);
    // The colour behind the bar isn't fixed here, so column 150 is only required to be neither red
    // nor blue.
    m_display.Expect(window, {{149, 10, m_red}, {150, 10, "!" + m_red}, {150, 10, "!" + m_blue}});

    // The window goes first, and the bar's widget with it, while the images it draws still exist.
    gtk_widget_destroy(window);
    g_object_unref(full);
    g_object_unref(empty);
}

// Counts what reaches the widget before its own handlers run.
struct EventCounts
{
    int enters = 0;
    int presses = 0;
    int releases = 0;
    // Raised by the button's action, not by Count.
    int actions = 0;

    static gboolean Count(GtkWidget*, GdkEvent* event, gpointer self)
    {
        auto& counts = *static_cast<EventCounts*>(self);
        // Crossings caused by a pointer grab or its end have another mode and are left out, so
        // only real moves into the widget count.
        if (event->type == GDK_ENTER_NOTIFY && event->crossing.mode == GDK_CROSSING_NORMAL)
            ++counts.enters;
        else if (event->type == GDK_BUTTON_PRESS)
            ++counts.presses;
        else if (event->type == GDK_BUTTON_RELEASE)
            ++counts.releases;
        // FALSE lets the event travel on to the button's own handlers; TRUE would stop it here.
        return FALSE;
    }
};

// Returns void because ASSERT_EQ leaves the function with a plain return.
void Pointer(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(RunProgram(argv, {.seconds = k_toolSeconds}).status, 0);
}

TEST_F(SkinnedControlsTest, TheButtonFollowsThePointerWhileEnabled)
{
    // Each image has its own colour, so one pixel in the middle tells which state the button
    // shows.
    OpenSkin({{"btn_normal.png", Image("red", "n.png", "40x20")},
              {"btn_over.png", Image("lime", "o.png", "40x20")},
              {"btn_down.png", Image("blue", "d.png", "40x20")},
              {"btn_disabled.png", Image("gray", "x.png", "40x20")},
              {"bmp_off.bmp", Image("yellow", "off.bmp", "40x20")},
              {"bmp_over.bmp", Image("cyan", "over.bmp", "40x20")},
              {"bmp_down.bmp", Image("magenta", "down.bmp", "40x20")}});
    const std::string normal = m_red, over = ColourText("lime"), down = m_blue, disabled = ColourText("gray");

    Velmoran::UI::RolloverImageButton button;
    EventCounts counts;
    g_signal_connect(button.Widget(), "event", G_CALLBACK(EventCounts::Count), &counts);
    button.SetAction([&counts] { ++counts.actions; });
    button.SetImagesWithFilename("btn");
    // Parks the pointer away before the window appears; under the pointer, the button could start
    // in its rollover state.
    Pointer({"mousemove", "1270", "1010"});
    GtkWidget* window = ShowInWindow(button.Widget(), 40, 20);
    const std::string id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    m_display.Expect(window, {{20, 10, normal}});

    // With --window the coordinates count from the window's corner, so 20,10 is the middle of the
    // 40x20 button.
    Pointer({"mousemove", "--sync", "--window", id, "20", "10"});
    m_display.Expect(window, {{20, 10, over}});
    Pointer({"mousedown", "1"});
    m_display.Expect(window, {{20, 10, down}});
    // The press has been handled, since its image is on screen, yet the action must wait for the
    // release.
    EXPECT_EQ(counts.actions, 0);
    Pointer({"mouseup", "1"});
    // After the release the button shows its normal image although the pointer is still on it.
    // Rollover returns only after the pointer has left and come back, as the next moves show.
    m_display.Expect(window, {{20, 10, normal}});
    EXPECT_TRUE(TurnLoopUntil([&] { return counts.actions == 1; }));
    Pointer({"mousemove", "--sync", "1270", "1010"});
    Pointer({"mousemove", "--sync", "--window", id, "20", "10"});
    m_display.Expect(window, {{20, 10, over}});
    Pointer({"mousemove", "--sync", "1270", "1010"});
    m_display.Expect(window, {{20, 10, normal}});

    // Disabled: its own image, no rollover, no action, though the events arrive.
    button.SetEnabled(false);
    EXPECT_FALSE(button.IsEnabled());
    m_display.Expect(window, {{20, 10, disabled}});
    // A copy of the counters, so the waits below react only to events that arrive while the button
    // is disabled.
    const EventCounts before = counts;
    Pointer({"mousemove", "--sync", "--window", id, "20", "10"});
    // The unchanged image proves something only once the enter event has reached the widget, so
    // its arrival is awaited first.
    ASSERT_TRUE(TurnLoopUntil([&] { return counts.enters > before.enters; }));
    Pointer({"click", "1"});
    ASSERT_TRUE(TurnLoopUntil([&] { return counts.releases > before.releases; }));
    // Count sees the release before the button's own handlers do. Settling lets them finish, so a
    // wrongly run action would show in the count.
    Settle();
    m_display.Expect(window, {{20, 10, disabled}});
    EXPECT_EQ(counts.actions, before.actions);

    // Enabled again under the pointer: normal until the pointer moves in anew.
    button.SetEnabled(true);
    m_display.Expect(window, {{20, 10, normal}});

    // The bitmap set shows its "_off" image when disabled.
    Pointer({"mousemove", "--sync", "1270", "1010"});
    button.SetImagesWithBMPFilename("bmp");
    // The button is enabled here, so "_off" also serves as the normal image of this set.
    m_display.Expect(window, {{20, 10, ColourText("yellow")}});
    Pointer({"mousemove", "--sync", "--window", id, "20", "10"});
    m_display.Expect(window, {{20, 10, ColourText("cyan")}});
    button.SetEnabled(false);
    // The pointer is still on the button, so being disabled must win over rollover.
    m_display.Expect(window, {{20, 10, ColourText("yellow")}});

    // Destroyed while `counts` still exists, because the signal handler and the action both point
    // to it.
    gtk_widget_destroy(window);
}

TEST_F(SkinnedControlsTest, TheFocusedButtonShowsARingThatTabMovesToTheNext)
{
    OpenSkin({{"btn_normal.png", Image("red", "n.png", "60x24")},
              {"btn_over.png", Image("lime", "o.png", "60x24")},
              {"btn_down.png", Image("blue", "d.png", "60x24")},
              {"btn_disabled.png", Image("purple", "x.png", "60x24")}});
    Velmoran::UI::RolloverImageButton first;
    Velmoran::UI::RolloverImageButton second;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (Velmoran::UI::RolloverImageButton* button : {&first, &second})
    {
        button->SetImagesWithFilename("btn");
        // Packed without spacing or stretching, so the second 60-wide button starts exactly at
        // column 60.
        gtk_box_pack_start(GTK_BOX(box), button->Widget(), FALSE, FALSE, 0);
    }
    // Away from the buttons: no rollover.
    Pointer({"mousemove", "1270", "1010"});
    GtkWidget* window = ShowInWindow(box, 120, 24);
    // Key presses go to the active window, and a widget has the focus only there, so nothing below
    // would work earlier.
    ASSERT_TRUE(TurnLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; }));
    gtk_widget_grab_focus(first.Widget());
    // The left edge of each button's middle row: the ring's, or the image's red.
    const auto ringOn = [&](int focused)
    {
        std::vector<Pixel> pixels;
        // Looks at columns 3 and 63 of row 12. For ringOn(0) the first must not be red and the
        // second must be; the ring's own colour is left open.
        for (int button = 0; button < 2; ++button)
            pixels.push_back({60 * button + 3, 12, (button == focused ? "!" : "") + m_red});
        return pixels;
    };
    m_display.Expect(window, ringOn(0));
    PressKeys("Tab");
    m_display.Expect(window, ringOn(1));
    // The ring is only a picture, so GTK is also asked where the focus really is.
    EXPECT_TRUE(gtk_widget_has_focus(second.Widget()));
    // A disabled button, which no key presses, shows no ring.
    second.SetEnabled(false);
    // The exact purple at column 63 shows that no ring covers it, and red at column 3 that the
    // first button has not gained one.
    m_display.Expect(window, {{3, 12, m_red}, {63, 12, ColourText("purple")}});
    gtk_widget_destroy(window);
}

} // namespace
