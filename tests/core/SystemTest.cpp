/*
 * Compares what the system queries answer with what lscpu, nproc, getconf and /proc/cpuinfo say on
 * the same machine, so most expected values are worked out at run time. The testing setters
 * replace answers that outlive the call, so a test that uses them puts the real ones back before
 * it ends: 0 does so for the processor count, std::nullopt for memory and frequency. The last test
 * goes below these queries to the lookup by name and its errno results.
 */
#include "core/System.h"
#include "platform/SystemControl.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>

using namespace Velmoran;

namespace
{

TEST(SystemTest, ProcessorCountsAgreeWithTheSystemTools)
{
    // lscpu -p: one line per online processor, "CPU,Core,Socket,..." after '#' comments.
    std::istringstream lines(Testing::RunProgram({"lscpu", "-p=CPU,CORE,SOCKET"}).output);
    // Core numbers may repeat between sockets, so the pair names a physical core. Two hardware
    // threads of one core, "0,0,0" and "4,0,0", both give {"0","0"} and count once here but twice
    // in `online`.
    std::set<std::pair<std::string, std::string>> cores;
    size_t online = 0;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        ++online;
        // For "5,1,0" the commas are at 1 and 3, which gives the pair {"1","0"}.
        const size_t first = line.find(',');
        const size_t second = line.find(',', first + 1);
        cores.insert({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    ASSERT_GT(online, 0u) << "lscpu printed no processors";

    // Drops an override another test may have left, since the real count is wanted.
    System::SetCPUCountForTesting(0);
    EXPECT_EQ(System::GetCPUCount(), cores.size());

    System::ProcessorInfo info{};
    ASSERT_TRUE(System::GetProcessorInfo(&info));
    EXPECT_EQ(info.m_kind, 3u);
    EXPECT_EQ(info.m_physicalCount, cores.size());
    // hw.ncpu counts the processors this process may run on, as nproc does.
    EXPECT_EQ(info.m_logicalCount, std::stoul(Testing::RunProgram({"nproc"}).output));
    // An affinity mask can leave this process fewer processors than are online, so this is a bound
    // and not an equality.
    EXPECT_LE(info.m_logicalCount, online);
    EXPECT_EQ(info.m_features, System::GetCPUFeatures());

    System::ProcessorInfo again{};
    System::GetProcessorInfo(&again);
    // Comparing whole objects as bytes also covers fields that no expectation above names.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&info), sizeof info),
              std::string(reinterpret_cast<char*>(&again), sizeof again));
}

TEST(SystemTest, CountOverrideForTests)
{
    System::SetCPUCountForTesting(3);
    EXPECT_EQ(System::GetCPUCount(), 3u);
    System::SetCPUCountForTesting(0);
    EXPECT_GT(System::GetCPUCount(), 0u);
}

TEST(SystemTest, MemoryAgreesWithGetconf)
{
    const unsigned long long pages = std::stoull(Testing::RunProgram({"getconf", "_PHYS_PAGES"}).output);
    const unsigned long long pageSize = std::stoull(Testing::RunProgram({"getconf", "PAGE_SIZE"}).output);
    EXPECT_EQ(System::GetPhysicalMemory(), pages * pageSize);
}

TEST(SystemTest, MemoryAndFrequencyOverridesForTests)
{
    const uint64_t memory = System::GetPhysicalMemory();
    const uint64_t hertz = System::GetCPUFrequency();
    System::SetPhysicalMemoryForTesting(uint64_t{1023} << 20);
    // Zero is a real override here, meaning an unknown frequency, while for the processor count it
    // ends the override.
    System::SetCPUFrequencyForTesting(0);
    EXPECT_EQ(System::GetPhysicalMemory(), uint64_t{1023} << 20);
    EXPECT_EQ(System::GetCPUFrequency(), 0u);
    System::SetPhysicalMemoryForTesting(std::nullopt);
    System::SetCPUFrequencyForTesting(std::nullopt);
    EXPECT_EQ(System::GetPhysicalMemory(), memory);
    EXPECT_EQ(System::GetCPUFrequency(), hertz);
}

TEST(SystemTest, FrequencyAndFeaturesArePlausible)
{
    const uint64_t hertz = System::GetCPUFrequency();
    if (hertz != 0) // some virtual machines report no frequency at all
    {
        // The bounds of 100 MHz and 20 GHz catch a wrong unit: 3 GHz given in kHz would be
        // 3000000.
        EXPECT_GT(hertz, 100000000ull);
        EXPECT_LT(hertz, 20000000000ull);
    }
#if defined(__x86_64__)
    const uint32_t required = System::k_featureMMX | System::k_featureSSE | System::k_featureSSE2;
    EXPECT_EQ(System::GetCPUFeatures() & required, required);
    EXPECT_EQ(System::GetCPUFeatures() & System::k_featureAltiVec, 0u);
    // Linux lists SSE3 as "pni". A processor without it is not checked further.
    if (Testing::RunProgram({"grep", "-m1", "-ow", "pni", "/proc/cpuinfo"}).output.find("pni") != std::string::npos)
    {
        EXPECT_NE(System::GetCPUFeatures() & System::k_featureSSE3, 0u);
    }
#endif
}

TEST(SystemTest, UnknownNamesAndShortBuffersAreRefused)
{
    uint32_t word = 0;
    size_t length = sizeof word;
    errno = 0;
    EXPECT_EQ(Platform::SystemControlByName("hw.nonsense", &word, &length), -1);
    EXPECT_EQ(errno, ENOENT);
    // The call takes the buffer's size from `length` and writes the value's size back, so it is
    // set before each call. Four bytes are too few for the eight of hw.memsize.
    length = sizeof word;
    uint64_t wide = 0;
    errno = 0;
    EXPECT_EQ(Platform::SystemControlByName("hw.memsize", &wide, &length), -1);
    EXPECT_EQ(errno, ENOMEM);
    length = sizeof wide;
    EXPECT_EQ(Platform::SystemControlByName("hw.memsize", &wide, &length), 0);
    EXPECT_EQ(length, sizeof wide);
    EXPECT_EQ(wide, System::GetPhysicalMemory());
}

} // namespace
