// The store and the layer under many threads at once: eight query and list while two choose
// servers and report failures (run under ThreadSanitizer too).

#include "core/File.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

using File::Manifests::GetManifestStore;

// Checks that answers stay exact while the server state changes underneath. Readers go through the
// File functions and also ask the store directly, and each wrong answer raises one atomic counter
// instead of failing inside a worker. The counter is compared with zero only after every thread
// has joined. Expected values follow from the index used to write the manifest, so workers need no
// shared table.
TEST(StreamingThreadsTest, QueriesAndListingsBesideChoicesAndFailures)
{
    TempDir game;
    MakeFolders(game / "Data");
    WriteTextFile(game / "Data/OnDisk.drq", "x");
    std::string manifest;
    // The odd servers, s1 and s3, may be taken out of use; s0, s2 and s4 may not.
    for (int i = 0; i < 5; ++i)
        manifest += "server=s" + std::to_string(i) + "\nlocation=http://s" + std::to_string(i) +
                    "/\ncandeactivate=" + std::to_string(i % 2) + "\n";
    for (int i = 0; i < 50; ++i)
        manifest += "file=Data/F" + std::to_string(i) + ".drq\nname=F" + std::to_string(i) + ".drq\nsize=" +
                    std::to_string(i + 1) + "\n";
    WriteTextFile(game / "Orh.mfil", manifest);
    // Has to pass before any thread exists: returning early with joinable threads would terminate
    // the process.
    ASSERT_TRUE(Streaming::InitializeStreaming((game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
            {
                // The offset t spreads the threads over different files. With t = 3 and i = 49 the
                // index is 52 % 50 = 2, so F2.drq with size 3.
                std::string path = game / ("Data/F" + std::to_string((i + t) % 50) + ".drq");
                if (File::Exists(path.c_str()) != File::k_kindFile)
                    ++wrong;
                File::FileInfo info{};
                if (!File::GetFileInfo(path.c_str(), &info) || info.size != (i + t) % 50 + 1)
                    ++wrong;
                if (GetManifestStore().GetFileDownloadURL(Streaming::CanonicalPath(path.c_str())).empty())
                    ++wrong;
                if (i % 30 == 0)
                {
                    int names = 0;
                    (void)File::ProcessDir((game / "Data").c_str(), &names, [](const File::ProcessDirRecord* record) {
                        ++*static_cast<int*>(record->context);
                        return true;
                    }, 0);
                    // Fifty manifest files plus OnDisk.drq, which the manifest does not name.
                    if (names != 51)
                        ++wrong;
                }
            }
        });
    std::string key = Streaming::CanonicalPath((game / "Data/F0.drq").c_str());
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
            {
                std::string location = GetManifestStore().ChooseServer({});
                // Thread 0 reports at 0, 100, 200 and so on, thread 1 one step later: 20 failures
                // each among 2000 choices.
                if (i % 100 == t)
                    GetManifestStore().ReportServerFailure(location + "Data/F0.drq", key);
                GetManifestStore().GetServerMaxRetry(location, key);
            }
        });
    // Workers hold references to wrong, game and key, so all must end before these go out of
    // scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Servers that may not be taken out of use are still chosen.
    EXPECT_FALSE(GetManifestStore().ChooseServer({"s0", "s2", "s4"}).empty());
    Streaming::ShutdownStreamingLayer();
}

} // namespace
} // namespace Velmoran::Testing
