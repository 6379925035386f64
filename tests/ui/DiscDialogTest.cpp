// The disc dialog against real discs: ISO images mounted with fuseiso below the test's folder, the
// volume settings reading a copy of the mount table that lists only those mounts (so the dialog
// can eject nothing of the machine's), and a hard disk (a tmpfs) named like the wanted disc.
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/Volumes.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/DiscImages.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

bool IsMountPoint(const std::string& path)
{
    return RunProgram({"mountpoint", "-q", path}, {.seconds = 20}).status == 0;
}

class DiscDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        InstallerLocalization->Clear();
        for (const char* folder : {"good/Data", "bare", "a", "b", "disk"})
            MakeFolders(m_dir / folder);
        WriteTextFile(m_dir / "good/Data/check.txt", "the right disc");
        WriteTextFile(m_dir / "bare/other.txt", "not it");
        ASSERT_TRUE(MakeDiscImage(m_dir / "good", "ORH", m_dir / "good.iso"));
        ASSERT_TRUE(MakeDiscImage(m_dir / "bare", "ORH", m_dir / "bare.iso"));
    }
    void TearDown() override
    {
        SetBackend(nullptr);
        SetUserInterfaceHooks(nullptr);
        Velmoran::Platform::SetVolumeSettings({});
    }

    // The volume settings read only this test's mounts, as they are now.
    void SeeMounts()
    {
        ASSERT_TRUE(CopyMountTableBelow(m_dir.Path(), m_dir / "mountinfo"));
        Velmoran::Platform::SetVolumeSettings({.m_mountTable = m_dir / "mountinfo"});
    }

    // Asks for the disc on a worker, as the install thread does, while `act` runs on a tester
    // thread; turns the main loop until the answer is in.
    std::string Request(const std::string& volume, const std::string& file, const std::function<void()>& act)
    {
        std::atomic<bool> done{false};
        std::string answer = "unset";
        std::thread asker(
            [&]
            {
                answer = InstallerRequestCD(volume, file, "Disc One");
                done = true;
            });
        std::thread tester(act);
        EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return done.load(); }, 120000));
        tester.join();
        asker.join();
        return answer;
    }

    InstallerObjects m_objects;
    TempDir m_dir;
    const std::string m_name = UniqueVolumeName("ORH_DISC1");
};

TEST_F(DiscDialogTest, AWrongDiscIsEjectedAndTheRightOneEndsTheDialog)
{
    GtkBackend backend({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Main", .stop = {}, .openURL = {}});
    SetBackend(&backend);
    const std::string other = UniqueVolumeName("OTHER");
    MountedDisc wrong(m_dir / "bare.iso", m_dir / ("a/" + other));
    ASSERT_TRUE(wrong.IsMounted());
    // A hard disk of the wanted name, holding the file: never the answer, never ejected.
    ScopedMount disk("tmpfs", m_dir / ("disk/" + m_name), "size=1m");
    ASSERT_TRUE(disk.IsMounted());
    MakeFolders(m_dir / ("disk/" + m_name + "/Data"));
    WriteTextFile(m_dir / ("disk/" + m_name + "/Data/check.txt"), "x");
    SeeMounts();

    std::unique_ptr<MountedDisc> right;
    const std::string answer = Request(m_name, "Data\\check.txt",
                                       [&]
                                       {
                                           MustFind("^<Installer>$");
                                           if (!WaitUntil([&] { return !IsMountPoint(m_dir / ("a/" + other)); }))
                                               GiveUp("the wrong disc stayed mounted");
                                           right = std::make_unique<MountedDisc>(m_dir / "good.iso",
                                                                                 m_dir / ("b/" + m_name));
                                           if (!right->IsMounted())
                                               GiveUp("the right disc did not mount");
                                           SeeMounts();
                                       });
    EXPECT_EQ(ToInternalPath(m_dir / ("b/" + m_name + "/")), answer);
    EXPECT_EQ('\\', answer.back());
    EXPECT_TRUE(IsMountPoint(m_dir / ("disk/" + m_name)));
    EXPECT_TRUE(IsMountPoint(m_dir / ("b/" + m_name))) << "the disc found stays";
}

TEST_F(DiscDialogTest, AMountedDiscEndsTheDialogAtTheFirstLook)
{
    GtkBackend backend({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Main", .stop = {}, .openURL = {}});
    SetBackend(&backend);
    // In the table's order: the hard disk, then a disc of the name without the file, then the one.
    ScopedMount disk("tmpfs", m_dir / ("disk/" + m_name), "size=1m");
    ASSERT_TRUE(disk.IsMounted());
    MakeFolders(m_dir / ("disk/" + m_name + "/Data"));
    WriteTextFile(m_dir / ("disk/" + m_name + "/Data/check.txt"), "x");
    MountedDisc bare(m_dir / "bare.iso", m_dir / ("a/" + m_name));
    ASSERT_TRUE(bare.IsMounted());
    MountedDisc good(m_dir / "good.iso", m_dir / ("b/" + m_name));
    ASSERT_TRUE(good.IsMounted());
    SeeMounts();

    struct Case
    {
        const char* file;
        std::string found;
    } cases[] = {
        {"Data\\check.txt", ToInternalPath(m_dir / ("b/" + m_name + "/"))},
        // Without a file any disc of the name will do: the first one.
        {"", ToInternalPath(m_dir / ("a/" + m_name + "/"))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.found, Request(m_name, c.file, [] {}));
    }
    // A look that missed would have ejected both discs.
    for (const char* folder : {"disk/", "a/", "b/"})
        EXPECT_TRUE(IsMountPoint(m_dir / (folder + m_name))) << folder << ": found at once, nothing ejected";
}

// Looks three seconds apart, so the disc goes in and Cancel (by its mnemonic, by Escape or by the
// window manager's close) comes between two looks.
TEST_F(DiscDialogTest, CancelAnswersNothingEvenWithTheDiscInSinceTheLastLook)
{
    GtkBackend backend({.applicationName = "Updater",
                        .menuTitles = {},
                        .windowTitle = "Main",
                        .stop = {},
                        .openURL = {},
                        .discCheckMs = 3000});
    SetBackend(&backend);
    constexpr UserInterfaceHooks k_quitRule = {.quit = InstallerQuit, .canQuit = InstallerCanQuit};
    SetUserInterfaceHooks(&k_quitRule);
    InstallerLocalization->SetSymbol("Cancel", "&Cancel");
    for (const char* key : {"alt+c", "Escape", "alt+F4"})
    {
        SCOPED_TRACE(key);
        SeeMounts();
        std::unique_ptr<MountedDisc> good;
        std::atomic<bool> quitAllowed{false};
        std::atomic<int> sheets{-1};
        const std::string answer =
            Request(m_name, "Data\\check.txt",
                    [&]
                    {
                        const unsigned long dialog = MustFind("^<Installer>$");
                        good = std::make_unique<MountedDisc>(m_dir / "good.iso", m_dir / ("b/" + m_name));
                        if (!good->IsMounted())
                            GiveUp("the disc did not mount");
                        SeeMounts();
                        // The dialog is no sheet: with the install thread idle, the rule lets a quit go.
                        MainThreadQueue::Get().Perform(
                            [&]
                            {
                                quitAllowed = InstallerCanQuit();
                                sheets = GetOpenSheetCount();
                            },
                            true);
                        if (!WaitUntil([&] { return ActiveWindow() == dialog; }))
                            GiveUp("the dialog never got the focus");
                        PressKeys(key);
                    });
        EXPECT_EQ("", answer);
        EXPECT_TRUE(quitAllowed);
        EXPECT_EQ(0, sheets);
        EXPECT_TRUE(IsMountPoint(m_dir / ("b/" + m_name)));
    }
}

} // namespace
