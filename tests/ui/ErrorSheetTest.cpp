// The GTK error sheet: the list holds each result with a message behind its severity's icon (the
// bundle's Error, Warning and Message images, here solid colours made by ImageMagick), links are
// tagged, and Escape and the close control answer the button that leaves things as they are.
#include "core/URL.h"
#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/LinkText.h"
#include "platform/ui/gtk/SkinImages.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

// Looks a control up by its widget name in the sheet and gives null when there is none, which some
// callers test for. GTK widgets belong to the main thread, so the tests call this only inside
// tasks handed to MainThreadQueue, never directly from a tester thread.
GtkWidget* FindInSheet(const char* name)
{
    return FindControl("errorSheet", name);
}

// The list as text, each icon written as the first letter of its colour.
std::string ListWithIcons(GtkTextBuffer* buffer)
{
    std::string text;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    // The walk goes by character, not by byte. An embedded image takes up one character in a
    // GtkTextBuffer, so each icon becomes one letter and offsets in the returned text match the
    // buffer's as long as the words are ASCII.
    for (; !gtk_text_iter_is_end(&at); gtk_text_iter_forward_char(&at))
    {
        if (GdkPixbuf* icon = gtk_text_iter_get_pixbuf(&at))
        {
            const guchar* pixel = gdk_pixbuf_get_pixels(icon);
            // The order of the tests matters, since yellow is bright in red and green alike and
            // would pass for red if red were asked first. The green icon is #00c000, whose green
            // value of 192 is below 200, hence the lower limit of 100 for it. A '?' means that a
            // picture of some other colour was shown.
            text += pixel[0] > 200 && pixel[1] > 200 ? 'Y' : pixel[0] > 200 ? 'R' : pixel[1] > 100 ? 'G' : '?';
            continue;
        }
        // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed array of eight
        // supplies it, so the bytes can be appended as a C string.
        gchar bytes[8] = {};
        g_unichar_to_utf8(gtk_text_iter_get_char(&at), bytes);
        text += bytes;
    }
    return text;
}

// The skin the skinned-sheet test draws from: files in a folder, by name.
std::string s_skinFolder;
// Answers nothing for a file that is absent or unreadable, and for every name while s_skinFolder
// is empty. The folder is a static because this is a plain function handed to SetSkinDataSource,
// with no place for a capture.
std::optional<std::vector<uint8_t>> ReadSkinFile(const std::string& name)
{
    if (s_skinFolder.empty() || access((s_skinFolder + "/" + name).c_str(), R_OK) != 0)
        return std::nullopt;
    const std::string bytes = ReadTextFile(s_skinFolder + "/" + name);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Asks ImageMagick to print the colour of a one-pixel image of it. The tests compare this text
// with what the same program prints for a screenshot's pixels, so the spelling of a colour, by
// name or by numbers, agrees on both sides whatever form the installed version chooses.
std::string ColourText(const std::string& colour)
{
    return RunProgram({"/usr/bin/convert", "xc:" + colour, "-format", "%[pixel:p{0,0}]", "info:"}, {.seconds = 60})
        .output;
}

// Gives each test a bundle of its own with three icon files and a backend to show sheets on. The
// member order counts: the bundle folder and the title come before the backend, so they are built
// first and outlive it. Tests that have to catch opened links make a second backend of their own
// with an openURL callback.
class ErrorSheetTest : public ::testing::Test
{
protected:
    // Runs after the members are built, so the backend already exists when the bundle path is set;
    // the path has to be in place before a test shows its first sheet. A convert that fails is a
    // fatal failure, and GoogleTest then skips the test's body.
    void SetUp() override
    {
        MakeFolders(m_bundle / "Contents/Resources");
        const struct
        {
            const char* name;
            const char* colour;
        } icons[] = {{"Error", "#ff0000"}, {"Warning", "#ffff00"}, {"Message", "#00c000"}};
        for (const auto& icon : icons)
            ASSERT_EQ(RunProgram({"/usr/bin/convert", "-size", "6x6", std::string("xc:") + icon.colour,
                                  "PNG24:" + (m_bundle / "Contents/Resources/") + icon.name + ".png"},
                                 {.seconds = 60})
                          .status,
                      0);
        Velmoran::Platform::SetApplicationBundlePath(m_bundle.Path());
    }

    TempDir m_bundle;
    std::string m_productTitle; // empty: each sheet is titled by its heading, which the tests look for
    // The title callback reads m_productTitle through this whenever it is called, so a test can
    // set the title after the backend is built. The image callback gets the label with its marker
    // still in it, which is why it compares with "Cancel(&C)"; a label it does not know, such as
    // "Install", falls to btn_ok.
    GtkBackend m_screen{{.applicationName = "Updater",
                         .menuTitles = {},
                         .windowTitle = "ErrorSheetMain",
                         .stop = {},
                         .openURL = {}, .pageQuery = {}, .productTitle = [this] { return m_productTitle; },
                         .errorButtonImages = [](const std::string& label) -> std::string
                         {
                             if (label == "Cancel(&C)")
                                 return "btn_cancel";
                             return label == "Repair" ? "btn_repair" : "btn_ok";
                         }}};
};

TEST_F(ErrorSheetTest, EachMessageStandsBehindItsSeveritysIconAndEmptyOnesAreLeftOut)
{
    m_productTitle = "Orrenhold Update";
    std::string list;
    std::string link;
    // Queued before the sheet exists, the task waits until the sheet's own loop takes it up on the
    // main thread. It has to end by clicking a button, because ShowErrorSheet returns only once
    // the sheet is answered.
    MainThreadQueue::Get().Post(
        [&]
        {
            GtkWidget* view = FindInSheet("errorList");
            GtkWidget* heading = FindInSheet("heading");
            if (view == nullptr || heading == nullptr)
            {
                std::fprintf(stderr, "FAILED: no error list\n");
                _exit(1);
            }
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
            const std::string shown = ListWithIcons(buffer);
            list = std::string(gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(heading)))) + "|" +
                   gtk_label_get_text(GTK_LABEL(heading)) + "|" + shown;
            // The icons stand for one character each, in the buffer as in `shown`, and the rest is
            // ASCII, so the address's byte offset is its character offset.
            GtkTextIter at;
            gtk_text_buffer_get_iter_at_offset(buffer, &at, int(shown.find("example")));
            link = LinkAt(&at);
            gtk_button_clicked(GTK_BUTTON(FindInSheet("button1")));
        });
    int32_t answer = 0;
    // Severity 1 is expected behind the green Message icon, 2 behind the yellow Warning and 3
    // behind the red Error. The values outside that range pin the fallbacks: 4 and -1 are shown
    // green, 9 red. The empty text of severity 0 must leave neither an icon nor a blank line
    // between "two" and "three".
    m_screen.ShowErrorSheet({.messages = {{.severity = 1, .text = "one"},
                                          {.severity = 2, .text = "two"},
                                          {.severity = 0, .text = ""},
                                          {.severity = 3, .text = "three"},
                                          {.severity = 4, .text = "four"},
                                          {.severity = 9, .text = "nine"},
                                          {.severity = -1, .text = "see http://example.org/x"}},
                             .title = "Install failed",
                             .button1 = "OK",
                             .button2 = std::nullopt},
                            [&](int32_t value) { answer = value; });
    // A plain integer is enough here, as no other thread polls it; the check relies on the
    // callback having run before ShowErrorSheet returned.
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(link, "http://example.org/x") << "the link keeps its place after the icons went in";
    EXPECT_EQ(list, "Orrenhold Update|Install failed|G one\n\nY two\n\nR three\n\nG four\n\nR nine\n\nG see http://example.org/x\n");
}

TEST_F(ErrorSheetTest, AListOfEmptyMessagesShowsNothingUnderTheHeading)
{
    // Starts as a text the list cannot produce, so the empty string expected at the end proves
    // that the task ran and read an empty buffer.
    std::string list = "unread";
    MainThreadQueue::Get().Post(
        [&]
        {
            list = ListWithIcons(gtk_text_view_get_buffer(GTK_TEXT_VIEW(FindInSheet("errorList"))));
            gtk_button_clicked(GTK_BUTTON(FindInSheet("button1")));
        });
    m_screen.ShowErrorSheet({.messages = {{.severity = 3, .text = ""}, {.severity = 1, .text = ""}},
                             .title = "Nothing",
                             .button1 = "OK",
                             .button2 = std::nullopt},
                            [](int32_t) {});
    EXPECT_EQ(list, "");
}

TEST_F(ErrorSheetTest, EscapeAndTheCloseControlAnswerTheDismissingButtonAndReturnTheFirst)
{
    // Each row opens one sheet, sends one key and expects one answer, 1 for the first button and 2
    // for the second. Escape and alt+F4 must give dismissAnswer, so the pair Install and Cancel
    // with 2 ends in Cancel. The last row has the same pair but sends Return, which must still
    // answer 1. The titles differ so that a search cannot find the sheet of the row before.
    const struct
    {
        const char* button1;
        std::optional<std::string> button2;
        int32_t dismissAnswer;
        const char* key;
        int32_t answer;
        const char* title;
    } cases[] = {
        // The failure sheet: Escape is OK, never the repair program.
        {"OK", "Repair", 1, "Escape", 1, "EscapeRepair"},
        {"&Install", "Cancel", 2, "Escape", 2, "EscapeCancel"},
        {"OK", std::nullopt, 1, "Escape", 1, "EscapeOne"},
        {"OK", "Repair", 1, "alt+F4", 1, "CloseRepair"},
        {"&Install", "Cancel", 2, "alt+F4", 2, "CloseCancel"},
        {"&Install", "Cancel", 2, "Return", 1, "ReturnCancel"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.title);
        const std::string title = test.title;
        // Atomic because the main thread writes it in the sheet's callback while the tester polls
        // it. Zero stands for no answer yet, as the buttons answer 1 and 2.
        std::atomic<int32_t> answer{0};
        bool stuck = false;
        // ShowErrorSheet keeps the main thread until the sheet is answered, so the key has to come
        // from a second thread that is started first. It holds references to this row's locals,
        // which is why it is joined before the row ends.
        std::thread tester(
            [&]
            {
                const unsigned long window = FindVisibleWindow("^" + title + "$");
                // xdotool sends its keys to whatever window has the focus, so being visible is not
                // enough: a key sent before the sheet is active would go to another window and the
                // row would fail for the wrong reason.
                if (window == 0 || !WaitUntil([&] { return ActiveWindow() == window; }))
                {
                    std::fprintf(stderr, "FAILED: the sheet %s never came up focused\n", title.c_str());
                    _exit(1);
                }
                PressKeys(test.key);
                // A key that does nothing leaves the sheet waiting: it is answered here instead,
                // so the row fails and the others still run.
                if (!WaitUntil([&] { return answer != 0; }, 20))
                {
                    stuck = true;
                    // The click has to run on the main thread, and the queue is served there by
                    // the sheet's loop. It closes the sheet, so ShowErrorSheet returns and the
                    // join below can follow.
                    MainThreadQueue::Get().Perform(
                        [] { gtk_button_clicked(GTK_BUTTON(FindInSheet("button1"))); }, true);
                }
            });
        m_screen.ShowErrorSheet({.messages = {{.severity = 2, .text = "Go on?"}},
                                 .title = title,
                                 .button1 = test.button1,
                                 .button2 = test.button2,
                                 .dismissAnswer = test.dismissAnswer},
                                [&](int32_t value) { answer = value; });
        tester.join();
        EXPECT_FALSE(stuck) << test.key << " left the sheet open";
        // After the rescue click the answer comes from button1, not from the key. In rows that
        // expect 1 it would even look right, so it is compared only when the key itself closed the
        // sheet.
        if (!stuck)
        {
            EXPECT_EQ(answer, test.answer);
        }
    }
}

// The list takes Tab's focus (its keys scroll it); a ring over its edge shows it has it, as a
// button's does: a white line 2 to 4 points inside the edge over a dark one from 1 to 5.
TEST_F(ErrorSheetTest, TabToTheListDrawsARingOverItsEdgeAndReturnThereIsTheFirstButton)
{
    TempDir shots;
    std::string before; // the list's points 1 and 3 inside its left edge, half way down
    std::string focused;
    bool listFocused = false;
    std::atomic<int32_t> answer{0};
    bool stuck = false;
    // The two samples lie 1 and 3 points inside the edge. The first falls on the dark line, which
    // runs from 1 to 5, before the white begins at 2; the second falls on the white, which runs
    // from 2 to 4. The expected text is therefore the dark colour, a blank and white, in the order
    // in which pixels() prints them.
    const std::string ring = "srgb(64,64,64) " + ColourText("white");
    std::thread tester(
        [&]
        {
            const unsigned long window = FindVisibleWindow("^Ring$");
            if (window == 0 || !WaitUntil([&] { return ActiveWindow() == window; }))
                GiveUp("the sheet never came up focused");
            std::pair<int, int> point;
            MainThreadQueue::Get().Perform(
                [&]
                {
                    GtkWidget* scroll = FindInSheet("errorScroll");
                    // Takes the left edge of the scrolled window at half its height, in the
                    // coordinates of the top level, because the screenshot is of the whole window.
                    // The wait for the task matters: point is read by this thread right after it.
                    gtk_widget_translate_coordinates(scroll, gtk_widget_get_toplevel(scroll), 0,
                                                     gtk_widget_get_allocated_height(scroll) / 2, &point.first,
                                                     &point.second);
                },
                true);
            // Takes a new screenshot on each call and returns the two sampled colours as one text.
            // A failed capture gives an empty string, which differs from the ring's text and so
            // merely costs the waiting loop another round.
            const auto pixels = [&]
            {
                const std::string shot = shots / "sheet.png";
                if (RunProgram({"import", "-window", std::to_string(window), shot}, {.seconds = 60}).status != 0)
                    return std::string();
                const auto at = [&](int dx)
                { return "%[pixel:p{" + std::to_string(point.first + dx) + "," + std::to_string(point.second) + "}]"; };
                return RunProgram({"/usr/bin/convert", shot, "-format", at(1) + " " + at(3), "info:"}, {.seconds = 60})
                    .output;
            };
            // Sampled while the focus is still where the sheet put it. The check that this differs
            // from the ring keeps the test from passing on an edge that looks like that all the
            // time.
            before = pixels();
            PressKeys("Tab");
            const auto listHasFocus = [&]
            {
                bool has = false;
                MainThreadQueue::Get().Perform([&] { has = gtk_widget_has_focus(FindInSheet("errorList")); }, true);
                return has;
            };
            // Asks GTK for the focus separately from the drawing, so a failure shows whether Tab
            // missed the list or the list was reached and drew no ring.
            listFocused = WaitUntil(listHasFocus, 20);
            // The ring is drawn some time after the focus moves, so the picture is taken again
            // until it fits. The wait's result is not needed: focused keeps the last sample, and
            // the check at the end prints it when it is wrong.
            WaitUntil(
                [&]
                {
                    focused = pixels();
                    return focused == ring;
                },
                20);
            // Sent while the list has the focus, to show that Return still means the first button
            // there. The rescue click would answer 1 as well, so the result counts only together
            // with stuck being false.
            PressKeys("Return");
            if (!WaitUntil([&] { return answer != 0; }, 20))
            {
                stuck = true;
                MainThreadQueue::Get().Perform([] { gtk_button_clicked(GTK_BUTTON(FindInSheet("button1"))); }, true);
            }
        });
    m_screen.ShowErrorSheet({.messages = {{.severity = 3, .text = "The patch could not be applied."}},
                             .title = "Ring",
                             .button1 = "OK",
                             .button2 = "Repair"},
                            [&](int32_t value) { answer = value; });
    tester.join();
    EXPECT_TRUE(listFocused) << "Tab from OK did not reach the list";
    EXPECT_NE(before, ring) << "the ring is there before the list has the focus";
    EXPECT_EQ(focused, ring) << "the focused list shows no ring";
    EXPECT_FALSE(stuck) << "Return left the sheet open";
    EXPECT_EQ(answer, 1);
}

TEST_F(ErrorSheetTest, ButtonsShowTheirLabelsWithoutTheMnemonicMarker)
{
    // An ampersand marks the next letter as the mnemonic, and a doubled one stands for a plain
    // ampersand. "Cancel(&C)" loses its bracket and keeps c, a letter that "Cancel" contains;
    // "Fermer(&X)" loses the bracket too, but "Fermer" has no x, so no mnemonic is left. The
    // underscore, GTK's own marker, has to stay an ordinary character, and a marker at the very
    // end is dropped.
    const struct
    {
        const char* label;
        const char* shown;
        guint key; // the mnemonic, GDK_KEY_VoidSymbol for none
    } cases[] = {
        {"Cancel(&C)", "Cancel", GDK_KEY_c},
        {"&OK", "OK", GDK_KEY_o},
        {"Save && Quit", "Save & Quit", GDK_KEY_VoidSymbol},
        {"Re&pair", "Repair", GDK_KEY_p},
        {"Install_All", "Install_All", GDK_KEY_VoidSymbol},
        {"Fermer(&X)", "Fermer", GDK_KEY_VoidSymbol},
        {"End&", "End", GDK_KEY_VoidSymbol},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        std::string shown;
        // Zero is none of the expected keys, GDK_KEY_VoidSymbol included, so a task that did not
        // run cannot pass for a label without a mnemonic.
        guint key = 0;
        MainThreadQueue::Get().Post(
            [&]
            {
                // Takes the button's direct child for a GtkLabel. No skin is set in this test, so
                // the buttons carry text and not images.
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(FindInSheet("button1")));
                shown = gtk_label_get_text(GTK_LABEL(label));
                key = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
                gtk_button_clicked(GTK_BUTTON(FindInSheet("button1")));
            });
        m_screen.ShowErrorSheet({.messages = {{.severity = 1, .text = "label"}},
                                 .title = "Labels",
                                 .button1 = test.label,
                                 .button2 = std::nullopt},
                                [](int32_t) {});
        EXPECT_EQ(shown, test.shown);
        EXPECT_EQ(key, test.key);
    }
}

TEST_F(ErrorSheetTest, AShortListKeepsTheMinimumHeightALongOneStopsGrowingAt350AndALongWordWrapsInside)
{
    // The rows are one short result, forty short results and one result with a very long word. The
    // checks after the loop use them by position, 0, 1 and 2, so a new row belongs at the end.
    const struct
    {
        int results;
        size_t wordLength; // a result of one word this long, a file's name with no space in it
        bool scrolls;
    } cases[] = {{1, 0, false}, {40, 0, true}, {1, 300, false}};
    std::vector<int> heights;
    std::vector<int> widths;
    for (const auto& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.results) + " results, a word of " + std::to_string(test.wordLength));
        const std::string title = "Sized" + std::to_string(test.results) + "x" + std::to_string(test.wordLength);
        int window = 0;
        int width = 0;
        int list = 0;
        double content = 0.0;
        double page = 0.0;
        // The OK's corners on the screen, and the screen's work area.
        std::pair<int, int> okFrom;
        std::pair<int, int> okTo;
        GdkRectangle screen{};
        // Measures from a second thread while the sheet is up, then closes it. The sizes are plain
        // variables: the main thread writes them inside tasks the tester waits for, and the test
        // reads them after the join.
        std::thread tester(
            [&]
            {
                if (FindVisibleWindow("^" + title + "$") == 0)
                {
                    std::fprintf(stderr, "FAILED: the sheet %s never came up\n", title.c_str());
                    _exit(1);
                }
                // The text view lays its lines out in idle steps after the window maps, and the
                // sheet grows with them: read the sizes once they have stopped changing.
                std::array<double, 7> last{-1, -1, -1, -1, -1, -1, -1};
                // Counts the readings in a row that equal the one before. The first is compared
                // with values of -1 and cannot match, so six equal readings are needed to reach 5.
                // With 50 ms between checks that is at least a quarter of a second without change.
                int steady = 0;
                WaitUntil(
                    [&]
                    {
                        // All values are read in one task, so they belong to the same state of the
                        // layout; separate tasks could have a resize between them.
                        MainThreadQueue::Get().Perform(
                            [&]
                            {
                                GtkWidget* scroll = FindInSheet("errorScroll");
                                GtkWidget* sheet = gtk_widget_get_toplevel(scroll);
                                window = gtk_widget_get_allocated_height(sheet);
                                width = gtk_widget_get_allocated_width(sheet);
                                list = gtk_widget_get_allocated_height(scroll);
                                GtkAdjustment* adjustment =
                                    gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
                                // The adjustment's upper value is the height of the whole content
                                // and its page size the part in view. The list has something to
                                // scroll exactly when the first is greater than the second.
                                content = gtk_adjustment_get_upper(adjustment);
                                page = gtk_adjustment_get_page_size(adjustment);
                                GtkWidget* ok = FindInSheet("button1");
                                // Both corners are taken in screen coordinates, because the work
                                // area they are compared with is given in those. A tall sheet that
                                // pushed its OK below that area would leave it out of reach.
                                okFrom = PointOnScreen(ok, 0, 0);
                                okTo = PointOnScreen(ok, gtk_widget_get_allocated_width(ok),
                                                     gtk_widget_get_allocated_height(ok));
                                gdk_monitor_get_workarea(
                                    gdk_display_get_monitor_at_window(gtk_widget_get_display(sheet),
                                                                      gtk_widget_get_window(sheet)),
                                    &screen);
                            },
                            true);
                        const std::array<double, 7> now{double(window), double(width), double(list), content,
                                                        page,           double(okFrom.first), double(okFrom.second)};
                        // The OK's position is part of the comparison along with the sizes, so a
                        // sheet that is still being moved does not count as settled. One differing
                        // value sets the count back to 0.
                        steady = now == last ? steady + 1 : 0;
                        last = now;
                        return steady >= 5;
                    });
                MainThreadQueue::Get().Perform([] { gtk_button_clicked(GTK_BUTTON(FindInSheet("button1"))); },
                                               true);
            });
        std::vector<SheetMessage> messages;
        for (int i = 0; i < test.results; ++i)
            messages.push_back({.severity = 3, .text = "Result " + std::to_string(i)});
        // Replaces the text of the last result, here the only one. With 300 letters and the
        // ending, the name is a run of 304 characters without a space, so wrapping at blanks alone
        // could not keep it inside the list.
        if (test.wordLength > 0)
            messages.back().text = "The file " + std::string(test.wordLength, 'w') + ".DRQ is damaged.";
        m_screen.ShowErrorSheet({.messages = messages, .title = title, .button1 = "OK", .button2 = std::nullopt},
                                [](int32_t) {});
        tester.join();
        heights.push_back(window);
        widths.push_back(width);
        // Forty results must stop at exactly 350 and have more content than fits. The other two
        // rows must show everything without scrolling, including the wrapped long word.
        if (test.scrolls)
        {
            EXPECT_EQ(list, 350);
            EXPECT_GT(content, page) << "the rest scrolls";
        }
        else
        {
            EXPECT_LE(content, page);
        }
        EXPECT_GE(okFrom.first, screen.x);
        EXPECT_GE(okFrom.second, screen.y);
        EXPECT_LE(okTo.first, screen.x + screen.width) << "the OK lies off the screen";
        EXPECT_LE(okTo.second, screen.y + screen.height) << "the OK lies off the screen";
    }
    // The window's own minimum, not the list, sets the short sheet's height; the long one's list
    // alone is taller than that.
    EXPECT_EQ(heights[0], 160);
    // The list takes 350 by itself and the heading and button come on top, so the whole window has
    // to be taller than that.
    EXPECT_GT(heights[1], 350);
    // The long word wraps inside the list's width: the sheet is as wide as any other, a few lines
    // higher.
    EXPECT_EQ(widths[1], widths[0]);
    EXPECT_EQ(widths[2], widths[0]) << "the long word widens the sheet";
    // Shows that the long word really took extra lines. Equal widths alone would also be seen if
    // the text were cut off at the edge.
    EXPECT_GT(heights[2], heights[0]);
}

// The screen position of the middle of the character where `word` starts in the error list, and
// one character further in.
std::pair<int, int> WordOnScreen(const std::string& word)
{
    // This pair comes back unchanged when the word is not in the list.
    std::pair<int, int> point{-1, -1};
    MainThreadQueue::Get().Perform(
        [&]
        {
            auto* view = GTK_TEXT_VIEW(FindInSheet("errorList"));
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
            GtkTextIter start;
            GtkTextIter end;
            GtkTextIter at;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            if (!gtk_text_iter_forward_search(&start, word.c_str(), GTK_TEXT_SEARCH_TEXT_ONLY, &at, nullptr, nullptr))
                return;
            // One character further in, the point is clear of the link's first edge, where
            // rounding could put the click beside it.
            gtk_text_iter_forward_char(&at);
            GdkRectangle place;
            gtk_text_view_get_iter_location(view, &at, &place);
            int x = 0;
            int y = 0;
            // The place found is in buffer coordinates, which ignore scrolling and borders. It is
            // turned into widget coordinates first and then into screen coordinates, the ones
            // xdotool moves the pointer by.
            gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, place.x + place.width / 2,
                                                  place.y + place.height / 2, &x, &y);
            point = PointOnScreen(GTK_WIDGET(view), x, y);
        },
        true);
    return point;
}

TEST_F(ErrorSheetTest, AClickedWebLinkGoesToTheDesktopsOpenerAndAFileLinkDoesNot)
{
    // A stand-in opener first on PATH records what it was handed.
    TempDir tools;
    const std::string opened = tools / "opened.txt";
    // Appends its first argument as a line on each call, so a link opened twice, or the file: link
    // opened as well, would show up as another line in the final comparison.
    WriteTextFile(tools / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    ASSERT_EQ(RunProgram({"chmod", "755", tools / "xdg-open"}).status, 0);
    // Kept as a string of its own, since the pointer getenv returns may not survive the setenv
    // that follows. The same copy restores the variable at the end of the test.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (tools.Path() + ":" + path).c_str(), 1);
    GtkBackend screen({.applicationName = "Updater",
                       .menuTitles = {},
                       .windowTitle = "LinksMain",
                       .stop = {},
                       .openURL = [](const std::string& url) { (void)Velmoran::URL::OpenInBrowser(url.c_str()); },
                       .pageQuery = {}});
    // The file does not exist until the opener has run once, so that is looked at first and counts
    // as empty. The opener runs as a separate process, and the shell creates the file before it
    // writes the line; waiting for text, not for the file, covers that moment.
    const auto readOpened = [&]
    {
        std::FILE* file = std::fopen(opened.c_str(), "r");
        if (file == nullptr)
            return std::string();
        std::fclose(file);
        return ReadTextFile(opened);
    };
    std::atomic<bool> answered{false};
    bool returnIgnored = false;
    std::thread tester(
        [&]
        {
            const unsigned long window = FindVisibleWindow("^Broken links$");
            if (window == 0 || !WaitUntil([&] { return ActiveWindow() == window; }))
            {
                std::fprintf(stderr, "FAILED: the sheet never came up focused\n");
                _exit(1);
            }
            // The file: link first; the web link after it is the sign that both clicks were seen.
            for (const char* word : {"file:", "https:"})
            {
                const auto [x, y] = WordOnScreen(word);
                RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                           {.seconds = 60});
            }
            WaitUntil([&] { return !readOpened().empty(); });
            // Return is the sheet's default button wherever the clicks left the focus.
            PressKeys("Return");
            if (!WaitUntil([&] { return answered.load(); }, 20))
            {
                returnIgnored = true;
                MainThreadQueue::Get().Perform([] { gtk_button_clicked(GTK_BUTTON(FindInSheet("button1"))); },
                                               true);
            }
        });
    screen.ShowErrorSheet({.messages = {{.severity = 3, .text = "Read file:///etc/passwd now"},
                                          {.severity = 3, .text = "See https://example.org/help for more"}},
                             .title = "Broken links",
                             .button1 = "OK",
                             .button2 = std::nullopt},
                            [&](int32_t) { answered = true; });
    tester.join();
    EXPECT_FALSE(returnIgnored) << "Return left the sheet open";
    setenv("PATH", path.c_str(), 1);
    // The address ends before " for more", so the link's bounds are checked as well as which link
    // was opened.
    EXPECT_EQ(readOpened(), "https://example.org/help\n");
}

// From the keyboard alone: Tab into the list, then on through its links, each shown selected,
// Return opening the chosen one (a file: link stays inert) while the sheet stays; Shift+Tab steps
// back; past the last link Tab leaves the list, and Return there is OK again.
TEST_F(ErrorSheetTest, TabReachesEachLinkOfTheListAndReturnOpensIt)
{
    // Filled by the backend's openURL callback in place of a real browser. The tester reads its
    // size only inside main-thread tasks, and the test reads the rest after the join.
    std::vector<std::string> opened;
    GtkBackend screen({.applicationName = "Updater",
                       .menuTitles = {},
                       .windowTitle = "KeyLinksMain",
                       .stop = {},
                       .openURL = [&](const std::string& url) { opened.push_back(url); },
                       .pageQuery = {}});
    std::atomic<int32_t> answer{0};
    // The tester asks the main thread after the sheet is gone too: the main thread turns the loop
    // until it is done.
    std::atomic<bool> finished{false};
    std::vector<std::string> steps; // after each key: the focused control, and the chosen link
    std::thread tester(
        [&]
        {
            const unsigned long window = FindVisibleWindow("^Keyboard links$");
            if (window == 0 || !WaitUntil([&] { return ActiveWindow() == window; }))
                GiveUp("the sheet never came up focused");
            // What the sheet shows at its start: OK focused, no link chosen.
            std::string last = "button1  0";
            for (const char* key : {"Tab", "Tab", "Return", "Tab", "Return", "Tab", "Return", "shift+Tab", "Tab",
                                    "Tab", "Return"})
            {
                PressKeys(key);
                std::string state;
                // Until the key's effect is seen (the next step's state differs, or the sheet went).
                WaitUntil(
                    [&]
                    {
                        MainThreadQueue::Get().Perform(
                            [&]
                            {
                                GtkWidget* list = FindInSheet("errorList");
                                // Once the sheet is answered the list may be gone or merely
                                // hidden. Both count as the end, and the state is written without
                                // the key's name, as the last expected entry has it.
                                if (list == nullptr || !gtk_widget_get_mapped(list))
                                {
                                    state = "(gone)";
                                    return;
                                }
                                GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(list)));
                                state = std::string(focus ? gtk_widget_get_name(focus) : "(none)") + " " +
                                        SelectedLink(gtk_text_view_get_buffer(GTK_TEXT_VIEW(list))) + " " +
                                        std::to_string(opened.size());
                            },
                            true);
                        return state != last;
                    },
                    2);
                last = state;
                steps.push_back(state == "(gone)" ? state : std::string(key) + ": " + state);
                // With the sheet closed, further keys would go to some other window of the
                // display.
                if (answer != 0)
                    break;
            }
            if (!WaitUntil([&] { return answer != 0; }, 20))
                MainThreadQueue::Get().Perform([] { gtk_button_clicked(GTK_BUTTON(FindInSheet("button1"))); }, true);
            // Set last, after the final task for the main thread. The main thread must keep
            // serving the queue until then, or a task the tester is waiting for would not run and
            // the join would hang.
            finished = true;
        });
    screen.ShowErrorSheet({.messages = {{.severity = 3, .text = "See https://example.org/one first"},
                                        {.severity = 3, .text = "Read file:///etc/passwd now"},
                                        {.severity = 2, .text = "Or https://example.org/two"}},
                           .title = "Keyboard links",
                           .button1 = "OK",
                           .button2 = std::nullopt},
                          [&](int32_t value) { answer = value; });
    // ShowErrorSheet has returned by now and its loop no longer serves the queue, while the tester
    // may still be asking whether the list is gone. Turning the loop here answers it.
    TurnLoopUntil([&] { return finished.load(); }, 120);
    tester.join();
    // The count rises only on Return at a web link: to 1 at the first, still 1 at the file: link,
    // 2 at the last. Stepping back and forth between links must open nothing, and the Tab after
    // the last link moves the focus to button1, where Return closes the sheet.
    const std::vector<std::string> expected = {
        "Tab: errorList  0",
        "Tab: errorList https://example.org/one 0",
        "Return: errorList https://example.org/one 1",
        "Tab: errorList file:///etc/passwd 1",
        "Return: errorList file:///etc/passwd 1",
        "Tab: errorList https://example.org/two 1",
        "Return: errorList https://example.org/two 2",
        "shift+Tab: errorList file:///etc/passwd 2",
        "Tab: errorList https://example.org/two 2",
        "Tab: button1  2",
        "(gone)",
    };
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/one", "https://example.org/two"}));
    EXPECT_EQ(answer, 1);
}

TEST_F(ErrorSheetTest, TheSkinDrawsTheBackgroundBehindTheSheetAndEachButtonFromItsLabelsImages)
{
    TempDir skin;
    // Draws one image of a single colour into the skin folder. The fatal check inside ends only
    // this lambda, not the whole test.
    const auto image = [&](const std::string& name, const char* colour, const char* size)
    {
        ASSERT_EQ(RunProgram({"/usr/bin/convert", "-size", size, std::string("xc:") + colour, skin / name},
                             {.seconds = 60})
                      .status,
                  0);
    };
    image("pref_backgnd.png", "purple", "575x203");
    // The states of a button share one colour, so the samples stay the same whether the button is
    // at rest, under the pointer or pressed. Between buttons the colours differ, which shows which
    // image set a label was given.
    for (const char* state : {"normal", "over", "down", "disabled"})
    {
        image(std::string("btn_ok_") + state + ".png", "lime", "90x30");
        image(std::string("btn_cancel_") + state + ".png", "red", "90x30");
        image(std::string("btn_repair_") + state + ".png", "blue", "90x30");
    }
    // The folder has to be set before the source, because ReadSkinFile finds nothing while it is
    // empty.
    s_skinFolder = skin.Path();
    SetSkinDataSource(ReadSkinFile);

    // The labels go through the fixture's image callback: "&OK" and "Install" lead to the lime
    // set, "Repair" to the blue one and "Cancel(&C)" to the red one. A null colour2 marks the
    // sheet with a single button.
    const struct
    {
        const char* button1;
        std::optional<std::string> button2;
        const char* colour1;
        const char* colour2;
    } cases[] = {
        {"&OK", std::nullopt, "lime", nullptr},
        {"&OK", "Repair", "lime", "blue"},
        {"Install", "Cancel(&C)", "lime", "red"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.button2.value_or("one button"));
        // Gives "Skinned", "Skinnedblue" and "Skinnedred". The search pattern is anchored at both
        // ends, so the first title does not match the others.
        const std::string title = "Skinned" + std::string(test.colour2 != nullptr ? test.colour2 : "");
        // What the display shows at a corner of the sheet and inside each button (clear of its label
        // and of the focused one's ring).
        std::string expected = ColourText("purple") + "\n" + ColourText(test.colour1) + "\n";
        if (test.colour2 != nullptr)
            expected += ColourText(test.colour2) + "\n";
        std::string seen;
        int width = 0;
        int height = 0;
        bool farCorner = false;
        std::thread tester(
            [&]
            {
                const unsigned long window = FindVisibleWindow("^" + title + "$");
                if (window == 0)
                {
                    std::fprintf(stderr, "FAILED: the sheet %s never came up\n", title.c_str());
                    _exit(1);
                }
                const std::string shot = skin / "shot.png";
                WaitUntil(
                    [&]
                    {
                        // Builds one ImageMagick format with a line for each sample: the
                        // background near the top left corner, then each visible button. A hidden
                        // or missing button2 adds no line, which matches the two lines expected
                        // for one button.
                        std::string format = "%[pixel:p{3,3}]\n";
                        MainThreadQueue::Get().Perform(
                            [&]
                            {
                                GtkWidget* sheet = gtk_widget_get_toplevel(FindInSheet("button1"));
                                width = gtk_widget_get_allocated_width(sheet);
                                height = gtk_widget_get_allocated_height(sheet);
                                for (const char* name : {"button1", "button2"})
                                {
                                    GtkWidget* button = FindInSheet(name);
                                    if (button == nullptr || !gtk_widget_get_visible(button))
                                        continue;
                                    int x = 0;
                                    int y = 0;
                                    // Eight points in from the button's corner, turned into the
                                    // sheet's coordinates because the screenshot starts at the
                                    // sheet's corner.
                                    gtk_widget_translate_coordinates(button, sheet, 8, 8, &x, &y);
                                    format += "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]\n";
                                }
                            },
                            true);
                        if (RunProgram({"import", "-window", std::to_string(window), shot}, {.seconds = 60}).status != 0)
                            return false;
                        seen = RunProgram({"/usr/bin/convert", shot, "-format", format, "info:"}, {.seconds = 60}).output;
                        // Sampled 3 points inside the lower right corner, using the size read in
                        // this same round. If the sheet is resized between the reading and the
                        // picture, the colours may not fit and the next round measures again.
                        farCorner = RunProgram({"/usr/bin/convert", shot, "-format",
                                                "%[pixel:p{" + std::to_string(width - 3) + "," +
                                                    std::to_string(height - 3) + "}]\n",
                                                "info:"},
                                               {.seconds = 60})
                                        .output == ColourText("purple") + "\n";
                        return seen == expected && farCorner;
                    });
                // A real click on the last button, the pointer coming from outside the sheet.
                std::pair<int, int> middle;
                // Parking the pointer in the corner of the screen first makes the move to the
                // button a real entry, wherever the row before left the pointer.
                RunProgram({"xdotool", "mousemove", "--sync", "1", "1"}, {.seconds = 60});
                MainThreadQueue::Get().Perform(
                    [&]
                    {
                        // Clicks the second button if the row has one, so the answer has to be 2
                        // there and 1 on the sheet with OK alone. That click also closes the
                        // sheet.
                        GtkWidget* button = FindInSheet(test.button2 ? "button2" : "button1");
                        middle = PointOnScreen(button, gtk_widget_get_allocated_width(button) / 2,
                                               gtk_widget_get_allocated_height(button) / 2);
                    },
                    true);

                RunProgram({"xdotool", "mousemove", "--sync", std::to_string(middle.first),
                            std::to_string(middle.second), "click", "1"},
                           {.seconds = 60});
            });
        int32_t answer = 0;
        m_screen.ShowErrorSheet({.messages = {{.severity = 3, .text = "Write failed"}},
                                 .title = title,
                                 .button1 = test.button1,
                                 .button2 = test.button2},
                                [&](int32_t value) { answer = value; });
        tester.join();
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(answer, test.button2 ? 2 : 1);
        // One result: the sheet fits its list, lower than the background's image, which is
        // stretched to it (its far corner is the image's too).
        EXPECT_LT(height, 203);
        EXPECT_GE(height, 160);
        EXPECT_TRUE(farCorner) << "the background does not reach the sheet's far corner";
    }
    // The source and the folder outlast the test, and other tests in the process need sheets
    // without a skin. The source is withdrawn first, then the folder's name is cleared.
    SetSkinDataSource(nullptr);
    s_skinFolder.clear();
}

} // namespace
