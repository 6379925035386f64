/*
 * Checks that one claim at a time holds an instance name and that a later claim wakes the holder.
 * The holder's callback arrives through the main thread's queue, so the tests must run that queue
 * before they count wakes. A fixture points the runtime folder at a temporary one, which keeps the
 * sockets apart from those of real programs. For a claim from another process, the test program
 * starts itself again with a filter that picks only the child test.
 */
#include "platform/SingleInstance.h"

#include "platform/MainThreadQueue.h"
#include "platform/Process.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using Velmoran::Platform::MainThreadQueue;
using Velmoran::Platform::SingleInstance;
using Velmoran::Testing::TempDir;

namespace
{

constexpr const char* k_name = "(Velmoran Entertainment) Orrenhold Installer";

// Run as a child of AnotherProcessWakesTheHolder: claims the name and expects it taken.
TEST(SingleInstanceChild, Claim)
{
    // The variable is set only around the spawn, so an ordinary run of all tests skips this one.
    const char* name = std::getenv("VELMORAN_INSTANCE_NAME");
    if (name == nullptr)
        GTEST_SKIP() << "only run as a child";
    SingleInstance instance(name, nullptr);
    EXPECT_TRUE(instance.CheckOtherInstance());
    EXPECT_FALSE(instance.IsRegistered());
}

class SingleInstanceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned. An empty string stands for "not set" in TearDown.
        m_savedRuntime = runtime ? runtime : "";
        setenv("XDG_RUNTIME_DIR", m_folder.Path().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_savedRuntime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", m_savedRuntime.c_str(), 1);
    }
    bool TurnUntil(const int& wakes, int wanted)
    {
        // The wake runs on this thread, so merely sleeping would never let the count rise. The
        // limit keeps a lost wake from hanging the test.
        return MainThreadQueue::Get().RunUntil([&] { return wakes >= wanted; }, 10000);
    }

    TempDir m_folder;
    std::string m_savedRuntime;
};

TEST_F(SingleInstanceTest, AnotherProcessWakesTheHolder)
{
    int wakes = 0;
    bool onMainThread = false;
    SingleInstance holder(k_name,
                          [&]
                          {
                              ++wakes;
                              onMainThread = MainThreadQueue::Get().IsMainThread();
                          });
    EXPECT_FALSE(holder.CheckOtherInstance());
    EXPECT_TRUE(holder.IsRegistered());
    EXPECT_EQ(std::filesystem::path(SingleInstance::SocketPath(k_name)).parent_path(), m_folder.Path());

    setenv("VELMORAN_INSTANCE_NAME", k_name, 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The child inherits the runtime folder and the name, and so competes for the same socket
    // path.
    pid_t child =
        Velmoran::Platform::SpawnProgram(self, {self, "--gtest_filter=SingleInstanceChild.*"}, false);
    unsetenv("VELMORAN_INSTANCE_NAME");
    ASSERT_GT(child, 0);
    // A gtest program exits with zero only if no test failed, so this also carries the child's own
    // expectations.
    EXPECT_EQ(Velmoran::Platform::WaitForProgram(child), 0);
    EXPECT_TRUE(TurnUntil(wakes, 1));
    EXPECT_TRUE(onMainThread);

    // A second claim in this process counts as another instance too: the lock is per claim.
    SingleInstance second(k_name, nullptr);
    EXPECT_TRUE(second.CheckOtherInstance());
    EXPECT_TRUE(TurnUntil(wakes, 2));

    SingleInstance other("(Velmoran Entertainment) Another Installer", nullptr);
    EXPECT_FALSE(other.CheckOtherInstance());
    // A claim on a different name succeeds and leaves this holder's count alone.
    EXPECT_EQ(wakes, 2);
}

TEST_F(SingleInstanceTest, AReleasedOrDeadHoldersNameCanBeClaimed)
{
    int wakes = 0;
    {
        SingleInstance holder(k_name, nullptr);
        EXPECT_FALSE(holder.CheckOtherInstance());
        holder.Release();
        EXPECT_FALSE(holder.IsRegistered());
        SingleInstance next(k_name, nullptr);
        EXPECT_FALSE(next.CheckOtherInstance());
    }
    // A holder that died left its socket file behind; the lock went with it.
    std::ofstream(SingleInstance::SocketPath(k_name)) << "stale";
    // The plain file at the socket path must not block the claim, and the new holder must still be
    // reachable: the second claim below wakes it.
    SingleInstance holder(k_name, [&] { ++wakes; });
    EXPECT_FALSE(holder.CheckOtherInstance());
    SingleInstance second(k_name, nullptr);
    EXPECT_TRUE(second.CheckOtherInstance());
    EXPECT_TRUE(TurnUntil(wakes, 1));
}

} // namespace
