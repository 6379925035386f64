// What a screen reader hears of the windows, read as one reads it: through the accessibility bus
// (at-spi, a bus of the test's own session) by read_accessible.py, while this program turns its
// loop to answer. The skinned progress bar is a progress bar named by the message line above it,
// its value the fraction done; the destination sheet's path view is a label whose text is the
// folder the game goes to.
#include "installer/services/InstallerSheets.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

// Every progress bar and label of this process as the accessibility bus tells them, one a line.
std::string ReadAccessible()
{
    std::atomic<bool> done{false};
    ProgramResult result;
    std::thread reader(
        [&]
        {
            result = RunProgram({"/usr/bin/python3", std::string(VELMORAN_TEST_DIR) + "/read_accessible.py",
                                 std::to_string(getpid())},
                                {.seconds = 60});
            done = true;
        });
    // The reader's questions are answered by this loop.
    EXPECT_TRUE(TurnLoopUntil([&] { return done.load(); }, 90));
    reader.join();
    EXPECT_EQ(0, result.status) << result.output;
    return result.output;
}

// The destination sheet's answer.
bool s_answered = false;
std::optional<std::string> s_chosen;

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(AccessibilityTest, TheBarIsANamedProgressBarWithItsFractionAndThePathViewALabelOfTheFolder)
{
    MainThreadQueue::Get().BindToCurrentThread();
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Main", .stop = {},
                       .openURL = {}});
    SetBackend(&screen);
    screen.ProgressSheetShow("");
    ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0; }));
    screen.ProgressSheetSetMessage({.message = "Applying the patch.", .detail = "", .flag = 0});
    const struct
    {
        float fraction;
        const char* heard;
    } cases[] = {
        {0.25f, "progress bar|Applying the patch.|0.2500|0.0000|1.0000"},
        // Past the end the bar stays full.
        {1.5f, "progress bar|Applying the patch.|1.0000|0.0000|1.0000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.heard);
        screen.ProgressSheetUpdateBar({.fraction = c.fraction, .text = "", .secondary = 0.0f});
        const std::string heard = ReadAccessible();
        EXPECT_TRUE(HasLine(heard, c.heard)) << heard;
    }
    screen.ProgressSheetHide();

    TempDir dir;
    InstallerLocalization->Clear();
    s_answered = false;
    s_chosen.reset();
    InstallerShowPathSheet(ToInternalPath(dir / "Games") + "\\", "Orrenhold Test", "Orrenhold", 0, false, 0,
                           [](const char* path, const char*)
                           {
                               s_chosen = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
                               s_answered = true;
                           });
    const unsigned long sheet = MustFind("^Orrenhold Test$");
    ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == sheet; }));
    const std::string heard = ReadAccessible();
    EXPECT_TRUE(HasLine(heard, "label|" + (dir / "Games/Orrenhold"))) << heard;
    PressKeys("Escape");
    ASSERT_TRUE(TurnLoopUntil([] { return s_answered; }));
    EXPECT_FALSE(s_chosen.has_value());
    InstallerLocalization->Clear();
    SetBackend(nullptr);
}

} // namespace
