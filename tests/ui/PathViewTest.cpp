// The path view on a real display: a destination two new folders below a tmpfs the test mounts
// draws three rows, each with its icon and name, and its window grows by two rows; the window's
// height is read back with xwininfo and the rows with import and convert.
#include "platform/ui/gtk/PathView.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

// Before the X headers, whose macros (None) would clash with its names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <functional>
#include <string>
#include <unistd.h>

namespace
{

using namespace Velmoran::Testing;

const std::string k_convert = "/usr/bin/convert";

// How many colours the area of the window's screenshot holds: 1 when nothing is drawn there.
int Colours(const std::string& shot, int x, int y, int width, int height)
{
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                             std::to_string(y);
    const std::string out =
        RunProgram({k_convert, shot, "-crop", crop, "+repage", "-format", "%k", "info:"}, {.seconds = 60}).output;
    return out.empty() ? 0 : std::stoi(out);
}

TEST(PathViewTest, TwoNewFoldersOnAVolumeDrawThreeRowsAndGrowTheWindow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const TempDir dir;
    const std::string point = dir / "Disk";
    const ScopedMount mount("tmpfs", point, "size=1m");
    ASSERT_TRUE(mount.IsMounted());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Path view");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 60);
    Velmoran::UI::PathView view(GTK_WINDOW(window));
    EXPECT_EQ(view.BaseHeight(), 60);
    gtk_container_add(GTK_CONTAINER(window), view.Widget());
    gtk_widget_show_all(window);
    ASSERT_TRUE(TurnLoopUntil([&] { return gtk_widget_get_mapped(window) != FALSE; }));
    const unsigned long id = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    ASSERT_TRUE(TurnLoopUntil([&] { return ReadGeometry(id).height == 60; }));

    view.SetVisible(true);
    view.SetPath(point + "/Games", "Orrenhold");
    ASSERT_EQ(view.Rows().size(), 3u);
    EXPECT_EQ(view.Rows().back().name, "Disk");
    EXPECT_TRUE(TurnLoopUntil([&] { return ReadGeometry(id).height == 60 + 48; })) << ReadGeometry(id).height;

    // Each row: an icon 20 points square, then its name; nothing below the last row.
    const std::string shot = dir / "shot.png";
    const auto drawn = [&]
    {
        if (RunProgram({"import", "-window", std::to_string(id), shot}, {.seconds = 60}).status != 0)
            return false;
        for (int row = 0; row < 3; ++row)
        {
            if (Colours(shot, 12 + 20 * row, 8 + 24 * row, 20, 20) < 2 ||
                Colours(shot, 40 + 20 * row, 8 + 24 * row, 30, 20) < 2)
                return false;
        }
        return Colours(shot, 0, 80, 320, 28) == 1;
    };
    EXPECT_TRUE(TurnLoopUntil(drawn));

    // An empty new folder adds no row: the window shrinks by one.
    view.SetPath(point + "/Games", "");
    EXPECT_EQ(view.Rows().size(), 2u);
    EXPECT_TRUE(TurnLoopUntil([&] { return ReadGeometry(id).height == 60 + 24; })) << ReadGeometry(id).height;
    gtk_widget_destroy(window);
}

} // namespace
