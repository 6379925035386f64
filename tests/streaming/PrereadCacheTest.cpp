// The read-ahead cache's start and stop, and the repair index read from a head file before main.

#include "core/File.h"
#include "streaming/PrereadCache.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;

// The resident memory of this process in KiB.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The address space this process holds in KiB (what `prlimit --as` counts).
long AddressSpaceKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::atol(line.c_str() + 7);
    return -1;
}

// Threads of this process whose name is the cache thread's (the system keeps 15 characters).
int CacheThreads()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr)
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == "Preread Cache T";
    }
    if (tasks)
        closedir(tasks);
    return count;
}

// Every start-up sets the cache up and nothing in an update fills it: its 128 MiB area and its
// thread's stack would be a quarter of the address space a capped update may have.
TEST(PrereadCacheTest, StartsOneThreadAndReservesNothingUntilAFill)
{
    long before = ResidentKiB();
    [[maybe_unused]] const long spaceBefore = AddressSpaceKiB();
    ASSERT_TRUE(InitializePrereadCache(65536, 134217728));
    // The thread names itself once it runs.
    for (int i = 0; i < 2000 && CacheThreads() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long after = ResidentKiB();
    [[maybe_unused]] const long spaceAfter = AddressSpaceKiB();
    EXPECT_EQ(GetPrereadCache().BlockCount(), 2048u);
    EXPECT_EQ(GetPrereadCache().BlockSize(), 65536u);
    EXPECT_LT(after - before, 1024) << before << " KiB before, " << after << " KiB after";
#ifndef VELMORAN_SANITIZED // a sanitizer maps its own state for each thread
    // The thread's stack, and nothing of the area.
    EXPECT_LT(spaceAfter - spaceBefore, 1024) << spaceBefore << " KiB before, " << spaceAfter << " KiB after";
#endif
    EXPECT_TRUE(InitializePrereadCache(65536, 134217728));
    for (auto sizes : {std::pair<uint32_t, uint64_t>{32768, 134217728}, {65536, 67108864}, {65536, 0}})
        EXPECT_FALSE(InitializePrereadCache(sizes.first, sizes.second)) << sizes.first << " " << sizes.second;
    EXPECT_EQ(CacheThreads(), 1);
    ShutdownPrereadCache();
    EXPECT_EQ(GetPrereadCache().BlockCount(), 0u);
    for (int i = 0; i < 2000 && CacheThreads() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CacheThreads(), 0);
    ShutdownPrereadCache(); // a second stop does nothing
    // Started again with other sizes.
    ASSERT_TRUE(InitializePrereadCache(4096, 65536));
    EXPECT_EQ(GetPrereadCache().BlockCount(), 16u);
    ShutdownPrereadCache();
}

TEST(PrereadCacheTest, FillsThatCannotBeServed)
{
    TempDir folder;
    WriteTextFile(folder / "f", std::string(100000, 'x'));
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open((folder / "f").c_str(), File::k_modeReadExisting, &handle));
    PrereadCache cache;
    EXPECT_FALSE(cache.Fill(File::GetTopLayer(), handle, 0, 4096)); // no block area yet
    ASSERT_TRUE(cache.Initialize(4096, 4096 * 4));
    // Longer than a block: it would run past its buffer.
    EXPECT_FALSE(cache.Fill(File::GetTopLayer(), handle, 0, 4097));
    // Every slot starts left out of the cache.
    EXPECT_FALSE(cache.Fill(File::GetTopLayer(), handle, 0, 4096));
    PrereadCache::Entry* entry = cache.GetEntry((folder / "f").c_str(), -1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->slots.size(), 25u); // ceil(100000 / 4096)
    EXPECT_EQ(cache.GetEntry((folder / "f").c_str(), -1), entry);
    // A slot taken into the cache is filled, the area reserved for it; a short read fills too.
    entry->slots[24].state = 1;
    EXPECT_TRUE(cache.Fill(File::GetTopLayer(), handle, 24 * 4096, 4096));
    EXPECT_TRUE(entry->slots[24].loaded);
    EXPECT_EQ(entry->slots[24].buffer, 0);
    // A queued fill is taken by the thread and refused the same way.
    cache.QueueFill(File::GetTopLayer(), handle, 0, 4096);
    cache.Shutdown();
    EXPECT_EQ(cache.GetEntry((folder / "f").c_str(), -1), nullptr);
    File::CloseQuietly(handle);
}

// Hex text of one head record: key byte k repeated, the words, the length.
std::string Record(int keyByte, int32_t first, int32_t second, uint32_t third, uint32_t length)
{
    char text[80];
    std::string key;
    for (int i = 0; i < 16; ++i)
    {
        std::snprintf(text, sizeof text, "%02x", keyByte);
        key += text;
    }
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", uint32_t(first), uint32_t(second), third, length);
    return key + text;
}

// Writes the head file from hex text with xxd, the outside tool.
void WriteHead(const std::string& path, const std::string& hex)
{
    TempDir scratch;
    WriteTextFile(scratch / "head.hex", hex);
    ProgramResult result = RunProgram({"xxd", "-r", "-p", scratch / "head.hex", path});
    ASSERT_EQ(result.status, 0);
}

TEST(PrereadCacheTest, RepairHeadRecords)
{
    TempDir folder;
    std::string head = folder / "Repair.head";
    // Two records, the first again (skipped: its length does not count), one that differs only in
    // its second word, and a ragged tail of 20 bytes.
    WriteHead(head, Record(1, 5, -1, 7, 100) + Record(2, 5, 6, 7, 20) + Record(1, 5, -1, 9, 4000) +
                        Record(1, 5, 0, 7, 3) + Record(9, 9, 9, 9, 9).substr(0, 40));
    RepairIndex index;
    ReadRepairHead(head.c_str(), index);
    ASSERT_EQ(index.records.size(), 3u);
    EXPECT_EQ(index.total, 123u);
    auto first = index.records.begin();
    EXPECT_EQ(first->second.key[0], 1);
    EXPECT_EQ(first->second.second, -1); // signed words: -1 sorts first
    EXPECT_EQ(first->second.third, 7u);
    EXPECT_EQ(first->second.extra[1], 1u);
    EXPECT_EQ(std::prev(index.records.end())->second.key[0], 2);

    RepairIndex missing;
    ReadRepairHead((folder / "none").c_str(), missing);
    EXPECT_TRUE(missing.records.empty());
}

// The child of the next test: a copy of this program with a head file beside it.
TEST(PrereadCacheTest, IndexReadBeforeMain)
{
    const char* expected = std::getenv("VELMORAN_REPAIR_RECORDS");
    if (!expected)
        GTEST_SKIP() << "run by AProgramWithAHeadFileStarts";
    EXPECT_EQ(GetRepairIndex().records.size(), std::strtoul(expected, nullptr, 10));
    EXPECT_EQ(GetRepairIndex().total, 30u);
}

TEST(PrereadCacheTest, AProgramWithAHeadFileStarts)
{
    if (std::getenv("VELMORAN_REPAIR_RECORDS"))
        GTEST_SKIP();
    TempDir application;
    MakeFolders(application / "bin");
    MakeFolders(application / "Data");
    char self[4096] = "";
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string copy = application / "bin/program";
    ASSERT_EQ(RunProgram({"cp", self, copy}).status, 0);
    WriteHead(application / "Data/Repair.head", Record(3, 1, 1, 0, 10) + Record(4, 1, 1, 0, 20) + Record(3, 1, 1, 0, 5));
    setenv("VELMORAN_REPAIR_RECORDS", "2", 1);
    ProgramResult run = RunProgram({copy, "--gtest_filter=PrereadCacheTest.IndexReadBeforeMain"});
    unsetenv("VELMORAN_REPAIR_RECORDS");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
} // namespace Velmoran::Testing
