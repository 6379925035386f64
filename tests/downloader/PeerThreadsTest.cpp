// A download from an aria2c seeder, small enough to run under ThreadSanitizer: the connection
// layer's network thread hands bytes and events to the manager while the test thread steps the
// session, so this is where the engine's locking meets real traffic.
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

class PeerThreadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }
};

TEST_F(PeerThreadsTest, DownloadsFiveMegabytesFromAnAria2cSeeder)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 5 * 1024 * 1024, 61);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));
    PeerDriver driver(fixture, dir / "download", {});
    driver.Manager().Connect("127.0.0.1", port, "");
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Done(); }, 300));
    EXPECT_EQ(Sha1sum(driver.DataPath()), Sha1sum(fixture.SourcePath()));
}

} // namespace
} // namespace Velmoran::Testing
