// Eight threads read several files of one archive at once, each through its own file handle,
// while the long reads spread their sectors over the shared sector workers and another thread
// keeps opening and closing a second archive. Built and run
// under ThreadSanitizer too (label tsan), where any unguarded shared state shows up.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include "ArchiveFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveFixtures;
using Velmoran::Testing::Bytes;
using Velmoran::Testing::ScopedArchive;

namespace
{

constexpr int k_threads = 8;
constexpr int k_rounds = 3;

// The whole file in one read when `chunk` is 0 (so one call covers every sector), else in
// pieces of that size.
bool ReadsBack(KFileArchiveHandle archive, const std::string& name, const Bytes& expected,
               std::uint32_t chunk)
{
    Velmoran::IODarqaUnit* unit = nullptr;
    if (!KFileOpenFile(archive, name.c_str(), 0, &unit))
    {
        return false;
    }
    const std::uint32_t step = chunk == 0 ? static_cast<std::uint32_t>(expected.size()) : chunk;
    Bytes contents(expected.size());
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < expected.size())
    {
        const std::uint32_t want =
            static_cast<std::uint32_t>(std::min<std::size_t>(step, expected.size() - done));
        std::uint32_t count = 0;
        ok = KFileReadFile(unit, contents.data() + done, want, &count) && count == want;
        done += count;
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
    return ok && contents == expected;
}

TEST(ConcurrentReads, EightThreadsReadFilesOfOneArchive)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("concurrent")) << KFileGetLastError();
    const ArchiveFixtures::FileList& files = ArchiveFixtures::Get().Files("concurrent");
    ASSERT_GE(files.size(), 6U);

    std::atomic<int> failures{0};
    std::atomic<bool> reading{true};
    // Meanwhile another archive is opened, searched and closed again and again, so the set of
    // open archives changes under the lookups of the readers.
    std::thread churn(
        [&]
        {
            const std::string other = ArchiveFixtures::Get().Path("low");
            while (reading.load())
            {
                KFileArchiveHandle handle = nullptr;
                if (!KFileOpenArchive(other.c_str(), 10, 0, &handle) ||
                    KFileHasFile(nullptr, "low_only.txt", 0, nullptr) != k_lookupInArchive ||
                    !KFileCloseArchive(handle))
                {
                    failures.fetch_add(1);
                }
            }
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < k_rounds; ++round)
                {
                    for (std::size_t i = 0; i < files.size(); ++i)
                    {
                        // Each thread starts at another file, and half of them look the name up
                        // across every open archive instead of in this one.
                        const auto& [name, expected] =
                            files[(i + static_cast<std::size_t>(t)) % files.size()];
                        const KFileArchiveHandle where = t % 2 == 0 ? archive.Get() : nullptr;
                        const std::uint32_t chunk =
                            (t + round) % 3 == 0 ? 0U : 5000U + 1000U * static_cast<std::uint32_t>(t);
                        if (!ReadsBack(where, name, expected, chunk))
                        {
                            failures.fetch_add(1);
                        }
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    reading.store(false);
    churn.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
