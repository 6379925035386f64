// A hidden run's connection as start-up makes it: the engine's link is the launcher channel, the
// engine's reports reach the launcher only while it is active, the screen is replaced, and the
// launcher's quit cancels the install.
#include "installer/app/LauncherConnectionInternal.h"

#include "installer/app/InstallerWiring.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/services/ProgressBridge.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/app/LauncherPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::Testing;

class LauncherConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        WireInstaller();
        Velmoran::UI::SetBackend(&m_screen);
    }
    void TearDown() override
    {
        InstallerEngine->ReleaseLauncherChannel();
        InstallerEngine->m_cancelled = false;
        Velmoran::UI::SetBackend(nullptr);
    }

    Velmoran::UI::HeadlessBackend m_screen;
};

TEST_F(LauncherConnectionTest, TheEnginesReportsReachTheLauncherInsteadOfTheScreen)
{
    Peer peer({"--on-progress", "2:quit"});
    ASSERT_TRUE(ConnectLauncher(peer.Port(), true));
    EXPECT_TRUE(InstallerEngine->m_launcherChannelActive);
    EXPECT_TRUE(InstallerEngine->m_toolsPatching);
    ProgressSheetSetMessage("Patching", "", 1);
    ProgressSheetUpdateBar(0.25, "", 0.0);
    ProgressSheetUpdateBar(0.2, "", 0.0);
    ProgressSheetUpdateBar(0.5, "", 0.0);
    // The launcher asks to quit after the second progress report: the install is cancelled.
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([] { return InstallerEngine->m_cancelled.load(); }, 30000));
    EXPECT_TRUE(InstallerEngine->ReportComplete());
    InstallerEngine->ReleaseLauncherChannel();
    InstallerEngine->ReportProgress(1, 2);

    const std::vector<PeerFrame> frames = peer.Frames();
    ASSERT_EQ(frames.size(), 6u);
    const uint8_t text[] = "Patching";
    EXPECT_EQ(frames[2].header, TableHeader(0x8004, 0, 0, 0, 102, sizeof text));
    EXPECT_EQ(frames[2].data, Hex(text, sizeof text));
    EXPECT_EQ(frames[3].header, TableHeader(0x8003, 0, 250000, 1000000, 103));
    EXPECT_EQ(frames[4].header, TableHeader(0x8003, 0, 500000, 1000000, 104));
    EXPECT_EQ(frames[5].header, TableHeader(0x8002, 1, 1, 0, 2));
    // No sheet or OK was asked of the screen: it keeps the progress sheet for the launcher's
    // toggle and hears the quit as a refused or accepted request.
    for (const Velmoran::UI::RecordedCall& call : m_screen.Calls())
    {
        EXPECT_TRUE(call.function == "Quit" || call.function == "ProgressSheetSetMessage" ||
                    call.function == "ProgressSheetUpdateBar")
            << call.function;
    }
}

TEST_F(LauncherConnectionTest, ARefusedHelloFailsTheConnectionAndReportsNothing)
{
    Peer peer({"--hello", "refuse"});
    EXPECT_FALSE(ConnectLauncher(peer.Port(), false));
    EXPECT_FALSE(InstallerEngine->m_launcherChannelActive);
    InstallerEngine->ReportProgress(1, 2);
    InstallerEngine->ReportMessage("not sent");
    EXPECT_FALSE(InstallerEngine->ReportComplete());
    InstallerEngine->ReleaseLauncherChannel();
    EXPECT_EQ(peer.Frames().size(), 2u); // the handshake and the hello
    EXPECT_TRUE(InstallerEngine->ConnectCommChannel(false, 1, false));
}

} // namespace
