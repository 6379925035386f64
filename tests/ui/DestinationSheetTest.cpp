// The destination sheet on a real display, opened as the engine opens it (InstallerShowPathSheet):
// the sizes in their localized forms, the answer of each button, and a folder picked in the
// chooser by typing its path, here a tmpfs of 1 MiB mounted by the test, which changes the path
// view's rows, the free space and the check but not the size.
#include "installer/services/InstallerSheets.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/PathView.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

struct Chosen
{
    bool answered = false;
    std::optional<std::string> path;
    std::string append;
};
Chosen s_chosen;

void Answer(const char* path, const char* folder)
{
    s_chosen = {.answered = true,
                .path = path != nullptr ? std::optional<std::string>(path) : std::nullopt,
                .append = folder != nullptr ? folder : "(null)"};
}

std::string Text(const char* control)
{
    GtkWidget* label = FindControl("destinationSheet", control);
    return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "(none)";
}

bool Offered()
{
    GtkWidget* install = FindControl("destinationSheet", "install");
    return install != nullptr && gtk_widget_get_sensitive(install);
}

const PathView* ThePathView()
{
    GtkWidget* install = FindControl("destinationSheet", "install");
    return install == nullptr ? nullptr :
                                static_cast<const PathView*>(g_object_get_data(
                                    G_OBJECT(gtk_widget_get_toplevel(install)), "velmoran-path-view"));
}

class DestinationSheetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        SetBackend(&m_backend);
        InstallerLocalization->Clear();
        for (const auto& [name, value] : {std::pair<const char*, const char*>{"%.1fMB", "%.1f Mo"},
                                          {"%.1fGB", "%.1f Go"},
                                          {"Cancel", "&Cancel"},
                                          {"Install", "&Install"},
                                          {"SelectFolder", "&Select Folder"},
                                          {"Choose", "Choose"}})
            InstallerLocalization->SetSymbol(name, value);
        s_chosen = {};
    }
    void TearDown() override
    {
        InstallerLocalization->Clear();
        SetBackend(nullptr);
    }

    void Open(uint64_t size)
    {
        InstallerShowPathSheet(ToInternalPath(m_dir / "Games") + "\\", "Orrenhold Test", "Orrenhold", size, false, 0,
                               Answer);
        const unsigned long sheet = MustFind("^Orrenhold Test$");
        ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == sheet; }));
    }

    GtkBackend m_backend{{.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Main", .stop = {}, .openURL = {}}};
    TempDir m_dir;
};

TEST_F(DestinationSheetTest, SizesAreShownLocalizedAndEachButtonAnswers)
{
    const struct
    {
        uint64_t size;
        const char* shown;
        const char* keys;
        bool install;
    } cases[] = {
        {0, "--", "Return", true},
        {0, "--", "Escape", false},
        // The window manager's close is Cancel.
        {0, "--", "alt+F4", false},
        {700ull * 1048576, "700.0 Mo", "alt+c", false},
        {2ull * 1073741824, "2.0 Go", "alt+c", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.shown);
        s_chosen = {};
        Open(c.size);
        EXPECT_EQ(c.shown, Text("installSize"));
        // The folder is not there yet: its volume's space is read on the folder above it.
        EXPECT_NE("--", Text("freeSpace"));
        EXPECT_EQ("<Win32_PleaseChooseDirectory>", Text("destinationText"));
        EXPECT_EQ(1, GetOpenSheetCount());
        PressKeys(c.keys);
        ASSERT_TRUE(TurnLoopUntil([] { return s_chosen.answered; }));
        EXPECT_EQ(0, GetOpenSheetCount());
        if (c.install)
            EXPECT_EQ(ToInternalPath(m_dir / "Games") + "\\", s_chosen.path.value_or("(null)"));
        else
            EXPECT_FALSE(s_chosen.path.has_value());
        EXPECT_EQ("Orrenhold", s_chosen.append);
    }
}

TEST_F(DestinationSheetTest, AFolderPickedInTheChooserUpdatesEverythingButTheSize)
{
#ifdef VELMORAN_SANITIZED
    // The toolkit's folder chooser keeps strings of the folders it listed, allocated where the
    // leak check's fast stacks end inside GLib: nothing there tells them from a leak of ours.
    GTEST_SKIP() << "the folder chooser runs in the optimised build";
#endif
    MakeFolders(m_dir / "small");
    ScopedMount small("tmpfs", m_dir / "small", "size=1m");
    ASSERT_TRUE(small.IsMounted());
    Open(2 * 1048576);
    EXPECT_EQ("2.0 Mo", Text("installSize"));
    EXPECT_TRUE(Offered());
    const std::vector<PathRow> before = ThePathView()->Rows();
    ASSERT_GE(before.size(), 3u);
    EXPECT_EQ((PathRow{"Orrenhold", "folder-open"}), before[0]);
    EXPECT_EQ((PathRow{"Games", "folder-open"}), before[1]);

    std::thread tester(
        [&]
        {
            const unsigned long chooser = MustFind("^Choose$");
            if (!WaitUntil([&] { return ActiveWindow() == chooser; }))
                GiveUp("the chooser never got the focus");
            PressKeys("ctrl+l");
            RunProgram({"xdotool", "type", "--delay", "20", m_dir / "small/"}, {.seconds = 60});
            PressKeys("Return");
        });
    PressKeys("alt+s");
    ASSERT_TRUE(TurnLoopUntil([] { return ThePathView() != nullptr && ThePathView()->Rows().size() == 2; }, 60));
    tester.join();
    EXPECT_EQ((std::vector<PathRow>{{"Orrenhold", "folder-open"}, {"small", "drive-harddisk"}}), ThePathView()->Rows());
    EXPECT_EQ("1.0 Mo", Text("freeSpace"));
    EXPECT_EQ("<Win32_NotEnoughSpace>", Text("destinationText"));
    EXPECT_FALSE(Offered());
    EXPECT_EQ("2.0 Mo", Text("installSize"));

    PressKeys("alt+c");
    ASSERT_TRUE(TurnLoopUntil([] { return s_chosen.answered; }));
    EXPECT_FALSE(s_chosen.path.has_value());
}

// The toolkit's complaints (a CRITICAL or a WARNING of any domain) while it lives, kept to be
// shown: each is a fault of ours, such as a widget destroyed twice.
class ToolkitComplaints
{
public:
    ToolkitComplaints() { m_previous = g_log_set_default_handler(&ToolkitComplaints::OnLog, this); }
    ~ToolkitComplaints() { g_log_set_default_handler(m_previous, nullptr); }
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;

    const std::string& Heard() const { return m_heard; }

private:
    static void OnLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self)
    {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) != 0)
            static_cast<ToolkitComplaints*>(self)->m_heard +=
                std::string(domain != nullptr ? domain : "") + ": " + (message != nullptr ? message : "") + "\n";
        g_log_default_handler(domain, level, message, nullptr);
    }

    GLogFunc m_previous = nullptr;
    std::string m_heard;
};

// Escape and the window manager's close end the chooser as its Cancel does: the folder offered
// stays, the sheet goes on, and the dialog is destroyed once (a second destruction is the
// toolkit's CRITICAL).
TEST_F(DestinationSheetTest, TheChoosersEscapeAndCloseKeepTheFolderAndDestroyItOnce)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "the folder chooser runs in the optimised build";
#endif
    const ToolkitComplaints complaints;
    Open(0);
    const std::vector<PathRow> offered = ThePathView()->Rows();
    for (const char* keys : {"Escape", "alt+F4"})
    {
        SCOPED_TRACE(keys);
        std::atomic<bool> closed{false};
        std::thread tester(
            [&]
            {
                const unsigned long chooser = MustFind("^Choose$");
                if (!WaitUntil([&] { return ActiveWindow() == chooser; }))
                    GiveUp("the chooser never got the focus");
                PressKeys(keys);
                // The bound only ends a hang.
                if (!WaitUntil([] { return CountVisibleWindows("^Choose$") == 0; }))
                    GiveUp("the chooser stayed open");
                closed = true;
            });
        PressKeys("alt+s");
        ASSERT_TRUE(TurnLoopUntil([&] { return closed.load(); }, 60));
        tester.join();
        TurnPending();
        EXPECT_EQ(offered, ThePathView()->Rows());
        EXPECT_EQ(1, GetOpenSheetCount());
    }
    PressKeys("alt+c");
    ASSERT_TRUE(TurnLoopUntil([] { return s_chosen.answered; }));
    EXPECT_FALSE(s_chosen.path.has_value());
    EXPECT_EQ("", complaints.Heard());
}

} // namespace
