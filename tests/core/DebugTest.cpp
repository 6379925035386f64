/*
 * Captures what DebugPrint sends to standard error and runs FatalError in death-test children,
 * pinning the exact text: DebugPrint adds no line feed, and null prints nothing.
 */
#include "core/Debug.h"

#include <gtest/gtest.h>

namespace
{

using namespace Velmoran;

TEST(Debug, DebugPrintWritesTheTextUnchanged)
{
    testing::internal::CaptureStderr();
    DebugPrint("failed to open x\n");
    DebugPrint(nullptr);
    DebugPrint("no line feed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to open x\nno line feed");
}

TEST(DebugDeathTest, FatalErrorWritesItsMessageAndAborts)
{
    EXPECT_DEATH(Debug::FatalError("Disk gone"), "^Disk gone$");
    EXPECT_DEATH(Debug::FatalError(nullptr), "^$");
}

} // namespace
