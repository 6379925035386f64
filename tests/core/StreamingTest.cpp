// The streaming hooks: core's callers see the stand-ins until a layer installs its table, then
// reach the layer through it, and get the stand-ins back when it is taken down.
#include "core/File.h"
#include "core/Streaming.h"
#include "tests/support/TestFiles.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{

using namespace Velmoran;

std::string s_streamedPath;

bool StreamedIsInitialized()
{
    return true;
}

bool StreamedPath(const char* path)
{
    return s_streamedPath == path;
}

void ToPart(char* path, uint32_t size)
{
    std::strncat(path, ".part", size - std::strlen(path) - 1);
}

const char* Statistics()
{
    return "streamed: 1";
}

uint32_t QueueLength(int32_t priority)
{
    return 100 + uint32_t(priority);
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

TEST(StreamingHooks, CoreReachesTheInstalledLayerAndTheStandInsOtherwise)
{
    Testing::TempDir dir;
    Testing::MakeFolders(dir / "tree");
    Testing::WriteTextFile(dir / "tree/streamed.dat", "kept");
    Testing::WriteTextFile(dir / "tree/plain.dat", "removed");
    s_streamedPath = dir / "tree/streamed.dat";

    char path[64] = "Data/a.drq";
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamedPath(s_streamedPath.c_str()));
    ToStreamingPartPath(path, sizeof path);
    EXPECT_STREQ("Data/a.drq", path);
    EXPECT_STREQ("", GetStreamingStatistics());
    // Nothing streams, so everything is local and no file has a streaming record.
    EXPECT_TRUE(PreloadStreamedFile(s_streamedPath.c_str()));
    EXPECT_TRUE(PrefetchStreamedRange(nullptr, 0, 10, 5, "a"));
    EXPECT_EQ(k_rangeUnknown, GetStreamedRangeState(s_streamedPath.c_str(), 0, 10, "a", 5));
    EXPECT_EQ(0u, GetStreamingQueueLength(5));

    // A layer may leave hooks out; those keep the stand-in's answer.
    static const StreamingHooks s_hooks = {.isInitialized = StreamedIsInitialized,
                                           .isStreamedPath = StreamedPath,
                                           .toPartPath = ToPart,
                                           .setBackgroundDownload = nullptr,
                                           .setBackgroundDownloadThrottle = nullptr,
                                           .clearFileStates = nullptr,
                                           .statistics = Statistics,
                                           .preloadStreamedFile = nullptr,
                                           .prefetchStreamedRange = nullptr,
                                           .getStreamedRangeState = nullptr,
                                           .queueLength = QueueLength};
    InstallStreamingHooks(&s_hooks);
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamedPath(nullptr));
    ToStreamingPartPath(path, sizeof path);
    EXPECT_STREQ("Data/a.drq.part", path);
    EXPECT_STREQ("streamed: 1", GetStreamingStatistics());
    EXPECT_EQ(k_rangeUnknown, GetStreamedRangeState(s_streamedPath.c_str(), 0, 10, "a", 5));
    // Only the six queues exist; the layer is never asked about another.
    EXPECT_EQ(100u, GetStreamingQueueLength(0));
    EXPECT_EQ(105u, GetStreamingQueueLength(5));
    EXPECT_EQ(0u, GetStreamingQueueLength(6));
    EXPECT_EQ(0u, GetStreamingQueueLength(-1));
    SetBackgroundDownload(true, false);
    ClearStreamingFileStates();
    // The file layer leaves a streamed file where it is when it removes the folder around it.
    EXPECT_FALSE(File::RemoveDirectoryTree((dir / "tree").c_str())); // what it leaves makes it fail
    EXPECT_TRUE(Exists(dir / "tree/streamed.dat"));
    EXPECT_FALSE(Exists(dir / "tree/plain.dat"));

    InstallStreamingHooks(nullptr);
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamedPath(s_streamedPath.c_str()));
}

} // namespace
