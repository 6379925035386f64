// The run-length store of an object's pass entries against a plain vector with one entry a pass,
// on random lists of the operations the conflict manager makes: appending carried or new entries,
// writing one pass, and renames applied to every entry.
#include "installer/engine/ConflictManager.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The same entries pass by pass, and runs that cover every pass once, in order.
void ExpectSame(const PassEntries& sparse, const std::vector<PassEntry>& dense)
{
    ASSERT_EQ(sparse.size(), dense.size());
    for (size_t pass = 0; pass < dense.size(); ++pass)
    {
        ASSERT_TRUE(sparse[pass] == dense[pass]) << "pass " << pass;
    }
    if (!dense.empty())
    {
        EXPECT_TRUE(sparse.back() == dense.back());
    }
    EXPECT_THROW(sparse.at(dense.size()), std::out_of_range);
    size_t covered = 0;
    sparse.ForEachRun(
        [&](size_t first, size_t end, const PassEntry& entry)
        {
            EXPECT_EQ(first, covered);
            EXPECT_LT(first, end);
            for (size_t pass = first; pass < end; ++pass)
                EXPECT_TRUE(entry == dense[pass]) << "run from " << first << ", pass " << pass;
            covered = end;
        });
    EXPECT_EQ(covered, dense.size());
}

TEST(PassEntriesTest, RandomListsOfChangesReadAsOneEntryAPass)
{
    const char* const names[] = {"a", "a.temp", "a.0000beef.temp", "A"};
    std::mt19937 random(41);
    for (int list = 0; list < 200; ++list)
    {
        SCOPED_TRACE("list " + std::to_string(list));
        PassEntries sparse;
        std::vector<PassEntry> dense;
        const auto any = [&](uint32_t bound) { return uint32_t(random() % bound); };
        for (int step = 0; step < 60; ++step)
        {
            const uint32_t what = dense.empty() ? 0 : any(4);
            if (what == 0)
            {
                // A new entry, or the last one carried over a run of passes.
                PassEntry entry = dense.empty() || any(2) ? PassEntry{} : dense.back();
                if (dense.empty() || any(3) == 0)
                {
                    entry.state = any(10);
                    entry.SetName(names[any(4)]);
                }
                const size_t count = any(3) == 0 ? 0 : 1 + any(40);
                sparse.Append(entry, count);
                dense.insert(dense.end(), count, entry);
            }
            else if (what == 1 || what == 2)
            {
                const size_t pass = any(uint32_t(dense.size()));
                PassEntry& entry = sparse.Own(pass);
                ASSERT_TRUE(entry == dense[pass]);
                switch (any(6))
                {
                case 0: entry.state = dense[pass].state = any(10); break;
                case 1:
                {
                    const char* name = names[any(4)];
                    entry.SetName(name);
                    dense[pass].SetName(name);
                    break;
                }
                case 2: entry.created = dense[pass].created = 1 - dense[pass].created; break;
                case 3: entry.removed = dense[pass].removed = 1; break;
                case 4: entry.uninstallInfo = dense[pass].uninstallInfo = &k_uninstallInfoDefer; break;
                default: break; // taken for writing, left as it was
                }
            }
            else
            {
                const std::string_view from = names[any(4)];
                const std::string_view to = names[any(4)];
                sparse.ForEachRun(
                    [&](size_t, size_t, PassEntry& entry)
                    {
                        if (entry.Name() == from)
                            entry.SetName(to);
                    });
                for (PassEntry& entry : dense)
                {
                    if (entry.Name() == from)
                        entry.SetName(to);
                }
            }
            ExpectSame(sparse, dense);
            if (HasFatalFailure())
                return;
        }
        // A copy holds runs of its own, whether they fit inside it or took a block.
        PassEntries copy = sparse;
        if (!dense.empty())
            sparse.Own(0).state = (dense[0].state + 1) % 10;
        ExpectSame(copy, dense);
        copy = PassEntries();
        EXPECT_TRUE(copy.empty());
    }
}

// An entry in the given state named so.
PassEntry Entry(uint32_t state, std::string_view name)
{
    PassEntry entry;
    entry.state = state;
    entry.SetName(name);
    return entry;
}

TEST(PassEntriesTest, APassThatLeavesTheObjectAloneTakesNoRunOfItsOwn)
{
    PassEntries entries;
    entries.Append(Entry(Nothing, "a"), 1);
    // The same name kept elsewhere is the same name.
    const std::string a = "a";
    entries.Append(Entry(Nothing, a), 899);
    EXPECT_EQ(entries.RunCount(), 1u);
    entries.Own(899).state = FolderCreated;
    entries.Own(899).SetName("a.temp");
    entries.Append(Entry(ExistingFolder, "a.temp"), 100);
    EXPECT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.RunCount(), 3u);
    EXPECT_EQ(entries[500].state, Nothing);
    EXPECT_EQ(entries[899].state, FolderCreated);
    EXPECT_EQ(entries[999].Name(), "a.temp");
}

} // namespace
