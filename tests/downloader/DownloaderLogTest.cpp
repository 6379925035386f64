// The shared log: a line written while the process has no descriptor to open the log with is
// held and goes out, in its order, ahead of the next line that gets through.
#include "downloader/DownloaderLogInternal.h"

#include "core/Log.h"
#include "tests/support/DescriptorShortage.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

TEST(DownloaderLogTest, ALineWrittenShortOfDescriptorsIsHeldUntilTheLogOpensAgain)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/").c_str());
    D::WriteDownloaderLogLine("before the shortage");
    {
        // No descriptor to spare: the log's file cannot be opened.
        DescriptorShortage shortage;
        ASSERT_TRUE(shortage.IsShort());
        D::WriteDownloaderLogLine("the tracker could not be reached (Too many open files)");
        D::WriteDownloaderLogLine("a second line while short");
    }
    const std::string path = dir / D::GetDownloaderLogName();
    EXPECT_EQ(ReadTextFile(path).find("Too many open files"), std::string::npos) << "written while short?";
    D::WriteDownloaderLogLine("after the shortage");
    const std::string log = ReadTextFile(path);
    const size_t before = log.find("before the shortage\n");
    const size_t held = log.find("the tracker could not be reached (Too many open files)\n");
    const size_t second = log.find("a second line while short\n");
    const size_t after = log.find("after the shortage\n");
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(held, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(before, held);
    EXPECT_LT(held, second);
    EXPECT_LT(second, after);
    EXPECT_EQ(CountOccurrences(log, "a second line while short"), 1u) << log;
}

} // namespace
} // namespace Velmoran::Testing
