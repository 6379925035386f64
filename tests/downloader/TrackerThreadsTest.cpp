// The tracker client's threads: a driver that starts an attempt every 10 ms against a scripted
// tracker while the session steps, so every attempt is cancelled by the next one while its
// answer is parsed and queued. Its point is to run under ThreadSanitizer.
#include "downloader/TrackerClientInternal.h"

#include "core/Thread.h"
#include "tests/downloader/support/TrackerDouble.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

TEST(TrackerThreadsTest, AttemptsStartedEveryTenMillisecondsWhileTheSessionSteps)
{
    TrackerNetwork network;
    ASSERT_TRUE(network.IsUp());
    TempDir dir(true);
    ScriptTracker tracker(dir.Path(),
                          {"200:d5:peers12:\\x7f\\x00\\x00\\x01\\x1a\\xe1\\x7f\\x00\\x00\\x02\\x1a\\xe1"
                           "6:directd9:thresholdi4000e3:url18:http://127.0.0.1/de2:ip8:10.9.8.7e",
                           "200:d14:failure reasoni102ee", "200:le", "200:d5:peers0:e"});
    TrackerSessionDouble session;
    D::TrackerClient client;
    client.AddTracker(tracker.URL("/announce"));
    client.AddTracker(tracker.URL("/other"));
    client.Initialize(session);
    ASSERT_TRUE(client.NextTracker());
    for (int i = 0; i < 60; ++i)
    {
        client.StartAttempt(i % 3 == 0 ? D::k_trackerEventStarted : D::k_trackerEventRegular);
        client.ApplyQueuedEffects();
        client.SetInterval(false, true, false);
        Velmoran::Thread::Sleep(10);
    }
    ASSERT_TRUE(StepUntil(client, [&] { return !client.IsAttemptRunning(); }));
    client.ApplyQueuedEffects();
    const std::vector<std::string> messages = session.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Canceling existing connection attempt"), messages.end());
    EXPECT_FALSE(tracker.RequestLines().empty());
}

} // namespace
} // namespace Velmoran::Testing
