/*
 * Exercises the archive enumerator through its open, next and close calls, first on archives built
 * in memory and then on a real folder tree opened as an archive. The Enumerate helper drains one
 * enumeration into a list of status and name pairs, so most tests compare a whole run at once,
 * order and final status included. In those lists 2 is a file, 3 a folder and 4 a delete marker,
 * while 0 ends a run, 1 ends it with an incomplete listfile and 6 means the name did not fit.
 * Tests about shared or long-lived enumerators call the three functions directly.
 */
#include "archive/EnumeratorInternal.h"
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "tests/archive/ArchiveBuilder.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveBuilder;
using Velmoran::Testing::TempDir;

namespace
{

using Reports = std::vector<std::pair<std::uint32_t, std::string>>;

// The name matters to tests that look at messages, since the incomplete listfile line quotes it,
// as with "gaps.drq".
KFileArchiveHandle OpenBytes(std::vector<std::uint8_t> bytes, const char* name = "names.drq",
                             std::uint32_t flags = 0)
{
    return Velmoran::Testing::OpenArchiveBytes(std::move(bytes), name, 0, flags);
}

// Every report of one enumeration, the final status last (with an empty name).
Reports Enumerate(KFileArchiveHandle archive, const char* folder, std::uint32_t flags,
                  std::uint32_t size = 256)
{
    Reports reports;
    KFileArchiveEnumerator enumerator = nullptr;
    // A failed open leaves nothing to close, so it returns early with ~0u, a status that no
    // expected enumeration contains.
    if (!KFileOpenArchiveEnumerator(archive, folder, flags, &enumerator))
    {
        reports.emplace_back(~0u, "open failed");
        return reports;
    }
    // One byte more than the enumerator is told about, so the vector has an element even when size
    // is 0. In that case a null pointer is passed instead of the buffer.
    std::vector<char> buffer(size + 1, '#');
    // The limit stops an enumerator that never ends. The list then lacks a final status and fails
    // the comparison instead of hanging the test.
    for (int guard = 0; guard < 1000; ++guard)
    {
        const std::uint32_t status =
            KFileArchiveEnumeratorNext(enumerator, size ? buffer.data() : nullptr, size);
        // Any status other than the three entry kinds is final. Its name is recorded as empty
        // because the buffer may still hold the previous entry.
        if (status != k_enumFile && status != k_enumFolder && status != k_enumDeleteMarker)
        {
            reports.emplace_back(status, "");
            break;
        }
        reports.emplace_back(status, buffer.data());
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(KFileCloseArchiveEnumerator(enumerator));
    return reports;
}

// Data\a.txt, Data\Sub\b.txt, Data\Sub\Deep\c.txt, Top.txt and a delete marker Data\gone, all
// named by the listfile, with "(attributes)" beside them.
ArchiveBuilder NamedArchive(const std::string& listfile)
{
    ArchiveBuilder builder;
    builder.m_hashCount = 16;
    // The attributes content is built with an explicit length of 8, since its zero bytes would
    // otherwise end the string after the first character.
    builder.Add("Data\\a.txt", "alpha")
        .Add("Data\\Sub\\b.txt", "bravo")
        .Add("Data\\Sub\\Deep\\c.txt", "charlie")
        .Add("Top.txt", "top")
        .Add("Data\\gone", "", 0, k_blockExists | k_blockDeleteMarker)
        .Add("(listfile)", listfile)
        .Add("(attributes)", std::string("\x64\0\0\0\0\0\0\0", 8));
    return builder;
}

// Names the five entries but neither "(listfile)" nor "(attributes)". Runs over this list still
// end with 0, so those two do not count as missing.
const char* k_fullListfile =
    "Data\\a.txt\r\nData\\Sub\\b.txt\r\nData\\Sub\\Deep\\c.txt\r\nTop.txt\r\nData\\gone\r\n";

TEST(ArchiveEnumerator, ReportsFoldersOnceTopDownAndFilesInNameOrder)
{
    KFileArchiveHandle archive = OpenBytes(NamedArchive(k_fullListfile).Build());
    ASSERT_NE(archive, nullptr);
    struct Case
    {
        const char* folder;
        std::uint32_t flags;
        Reports want;
    };
    // Names come back relative to the folder asked for, which may use either slash and may end in
    // one. Folders precede files, and files follow byte order, where capitals sort before small
    // letters: "Sub\Deep\c.txt" comes before "Sub\b.txt" because 'D' is less than 'b', and both
    // come before "a.txt".
    const Case cases[] = {
        {"Data", k_enumFiles | k_enumFolders, {{3, "Sub"}, {2, "a.txt"}, {0, ""}}},
        {"Data\\",
         k_enumRecursive | k_enumFiles | k_enumFolders,
         {{3, "Sub"}, {3, "Sub\\Deep"}, {2, "Sub\\Deep\\c.txt"}, {2, "Sub\\b.txt"}, {2, "a.txt"}, {0, ""}}},
        {"Data/Sub", k_enumRecursive | k_enumFiles, {{2, "Deep\\c.txt"}, {2, "b.txt"}, {0, ""}}},
        {"Data",
         k_enumRecursive | k_enumFiles | k_enumDeleteMarkers,
         {{2, "Sub\\Deep\\c.txt"}, {2, "Sub\\b.txt"}, {2, "a.txt"}, {4, "gone"}, {0, ""}}},
        {nullptr, k_enumFolders, {{3, "Data"}, {0, ""}}},
        {nullptr, k_enumFiles, {{2, "Top.txt"}, {0, ""}}},
        {"",
         k_enumRecursive | k_enumFolders,
         {{3, "Data"}, {3, "Data\\Sub"}, {3, "Data\\Sub\\Deep"}, {0, ""}}},
        // Unlike lookups, the folder must match the listed names' case.
        {"data", k_enumRecursive | k_enumFiles, {{0, ""}}},
        {"Nowhere", k_enumFiles | k_enumFolders, {{0, ""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Enumerate(archive, c.folder, c.flags), c.want)
            << (c.folder ? c.folder : "(null)") << " flags " << c.flags;
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveEnumerator, CompactTablesStillEnumerateTheListedNames)
{
    // Capturing starts before the open, so messages from opening and from enumerating are both
    // checked.
    testing::internal::CaptureStderr();
    KFileArchiveHandle archive =
        OpenBytes(NamedArchive(k_fullListfile).Build(), "compact.drq", k_openCompactTables);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Enumerate(archive, "Data", k_enumRecursive | k_enumFiles | k_enumDeleteMarkers),
              (Reports{{2, "Sub\\Deep\\c.txt"}, {2, "Sub\\b.txt"}, {2, "a.txt"}, {4, "gone"}, {0, ""}}));
    // Shows that the flag took effect; without this the test could pass on the ordinary hash
    // table.
    EXPECT_NE(archive->m_compactNames, nullptr) << "the hash table was replaced";
    EXPECT_TRUE(KFileCloseArchive(archive));
    const std::string messages = testing::internal::GetCapturedStderr();
    // An "unknown file" message would mean that a listed name could not be found through the
    // compact table.
    EXPECT_EQ(messages.find("unknown file"), std::string::npos) << messages;
}

TEST(ArchiveEnumerator, ANameThatDoesNotFitEndsTheEnumeration)
{
    KFileArchiveHandle archive = OpenBytes(NamedArchive(k_fullListfile).Build());
    ASSERT_NE(archive, nullptr);
    // Size 0 also passes a null buffer, and the run ends with 6 before any name is reported.
    EXPECT_EQ(Enumerate(archive, "Data", k_enumFiles, 0), (Reports{{6, ""}}));
    // "a.txt" needs 6 bytes with its terminator.
    EXPECT_EQ(Enumerate(archive, "Data", k_enumFiles, 5), (Reports{{6, ""}}));
    EXPECT_EQ(Enumerate(archive, "Data", k_enumFiles, 6), (Reports{{2, "a.txt"}, {0, ""}}));
    // Folder names obey the same limit: "Sub" needs 4 bytes with its terminator, so 3 are too few.
    EXPECT_EQ(Enumerate(archive, "Data", k_enumFolders, 3), (Reports{{6, ""}}));

    KFileArchiveEnumerator enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "Data", k_enumRecursive | k_enumFiles, &enumerator));
    char small[4];
    // The first name here is "Sub\Deep\c.txt", far longer than 4 bytes.
    EXPECT_EQ(KFileArchiveEnumeratorNext(enumerator, small, sizeof small), k_enumNoRoom);
    char large[64];
    // The name that did not fit is not offered again: a larger buffer gets the end status, so a
    // caller has to open a new enumerator to retry.
    EXPECT_EQ(KFileArchiveEnumeratorNext(enumerator, large, sizeof large), k_enumEnd) << "over after 6";
    EXPECT_TRUE(KFileCloseArchiveEnumerator(enumerator));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveEnumerator, IncompleteListfileEndsWithOneAndIsReportedOncePerCollection)
{
    // Top.txt is missing from the listfile; Ghost.txt names nothing in the archive.
    KFileArchiveHandle archive = OpenBytes(
        NamedArchive("Ghost.txt\r\nData\\a.txt\r\nData\\Sub\\b.txt\nData\\Sub\\Deep\\c.txt\rData\\gone\r\n")
            .Build(),
        "gaps.drq");
    ASSERT_NE(archive, nullptr);
    // Capturing starts after the archive is open, so finding the messages below shows that names
    // are collected for enumerators, not while opening the archive.
    testing::internal::CaptureStderr();
    KFileArchiveEnumerator first = nullptr;
    KFileArchiveEnumerator second = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, nullptr, k_enumRecursive | k_enumFiles, &first));
    // Both enumerators are open at the same time so that they share one collected set of names.
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "Data", k_enumFiles, &second));
    char name[64];
    std::vector<std::string> names;
    std::uint32_t status;
    while ((status = KFileArchiveEnumeratorNext(first, name, sizeof name)) == k_enumFile)
        names.push_back(name);
    EXPECT_EQ(status, k_enumEndIncomplete);
    EXPECT_EQ(names, (std::vector<std::string>{"Data\\Sub\\Deep\\c.txt", "Data\\Sub\\b.txt", "Data\\a.txt"}));
    EXPECT_EQ(KFileArchiveEnumeratorNext(second, name, sizeof name), k_enumFile);
    EXPECT_STREQ(name, "a.txt");
    // Top.txt lies outside Data, yet this run ends incomplete too: the status describes the whole
    // archive's listfile, not the folder enumerated.
    EXPECT_EQ(KFileArchiveEnumeratorNext(second, name, sizeof name), k_enumEndIncomplete);
    EXPECT_TRUE(KFileCloseArchiveEnumerator(first));
    EXPECT_TRUE(KFileCloseArchiveEnumerator(second));
    const std::string once = testing::internal::GetCapturedStderr();
    EXPECT_NE(once.find("Listfile references unknown file \"Ghost.txt\"!\n"), std::string::npos) << once;
    const std::string incomplete = "Archive \"gaps.drq\" has an incomplete listfile!\n";
    // This must be fatal, because the next check adds 1 to the position found, and a missing match
    // would wrap round to 0.
    ASSERT_NE(once.find(incomplete), std::string::npos) << once;
    EXPECT_EQ(once.find(incomplete, once.find(incomplete) + 1), std::string::npos)
        << "one collection, one line";

    // Both users gone: the set was emptied, so the next enumerator collects (and reports) again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Enumerate(archive, "Data\\Sub", k_enumFiles), (Reports{{2, "b.txt"}, {1, ""}}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(incomplete), std::string::npos);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveEnumerator, ViewsEnumerateUnderTheirFolderAndBadArgumentsFail)
{
    KFileArchiveHandle archive = OpenBytes(NamedArchive(k_fullListfile).Build());
    ASSERT_NE(archive, nullptr);
    KFileArchiveHandle view = nullptr;
    // The view is rooted at Data, so the names below are relative to Data first and then to the
    // folder given.
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Data", 0, &view));
    EXPECT_EQ(Enumerate(view, "Sub", k_enumRecursive | k_enumFiles | k_enumFolders),
              (Reports{{3, "Deep"}, {2, "Deep\\c.txt"}, {2, "b.txt"}, {0, ""}}));
    EXPECT_EQ(Enumerate(view, nullptr, k_enumFiles), (Reports{{2, "a.txt"}, {0, ""}}));

    // Starts as a non-null value so that the null check below proves a failed open clears the
    // output.
    KFileArchiveEnumerator enumerator = reinterpret_cast<KFileArchiveEnumerator>(1);
    // Recursion with delete markers but neither files nor folders is refused. Markers are accepted
    // together with k_enumFiles in the tests above.
    EXPECT_FALSE(
        KFileOpenArchiveEnumerator(archive, nullptr, k_enumRecursive | k_enumDeleteMarkers, &enumerator));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_TRUE(KFileCloseArchive(view));
    EXPECT_TRUE(KFileCloseArchive(archive));

    EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, nullptr, k_enumFiles, &enumerator)) << "closed handle";
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(KFileCloseArchiveEnumerator(nullptr));
}

TEST(ArchiveEnumerator, AnArchiveStaysAliveWhileItsEnumeratorIsOpen)
{
    KFileArchiveHandle archive = OpenBytes(NamedArchive(k_fullListfile).Build());
    ASSERT_NE(archive, nullptr);
    KFileArchiveEnumerator enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, nullptr, k_enumFiles, &enumerator));
    // Closing succeeds at once, but the open enumerator keeps the contents usable until it is
    // closed as well.
    EXPECT_TRUE(KFileCloseArchive(archive));
    char name[64];
    EXPECT_EQ(KFileArchiveEnumeratorNext(enumerator, name, sizeof name), k_enumFile);
    EXPECT_STREQ(name, "Top.txt");
    EXPECT_TRUE(KFileCloseArchiveEnumerator(enumerator));
}

// A folder tree with a symbolic link back to its top and one from a subfolder to its parent.
class FolderTree : public testing::Test
{
protected:
    void SetUp() override
    {
        Testing::MakeFolders(m_dir / "root/Sub/Deeper");
        Testing::MakeFolders(m_dir / "root/Empty");
        Testing::WriteTextFile(m_dir / "root/b.txt", "b");
        Testing::WriteTextFile(m_dir / "root/a.txt", "a");
        Testing::WriteTextFile(m_dir / "root/Sub/z.txt", "z");
        Testing::WriteTextFile(m_dir / "root/Sub/c.txt", "c");
        Testing::WriteTextFile(m_dir / "root/Sub/Deeper/d.txt", "d");
        // Lies beside root, not inside it, as the target that the removal test must fail to reach.
        Testing::WriteTextFile(m_dir / "outside.txt", "keep");
        // Link targets resolve from the folder holding the link, so "loop" leads to root itself,
        // and "back" inside Sub leads to root as well.
        ASSERT_EQ(symlink(".", (m_dir / "root/loop").c_str()), 0);
        ASSERT_EQ(symlink("..", (m_dir / "root/Sub/back").c_str()), 0);
        ASSERT_TRUE(KFileOpenArchive((m_dir / "root").c_str(), 0, 0, &m_archive));
    }
    // Runs before the members are destroyed, so the archive is closed before m_dir goes away.
    void TearDown() override { EXPECT_TRUE(KFileCloseArchive(m_archive)); }

    TempDir m_dir;
    KFileArchiveHandle m_archive = nullptr;
};

TEST_F(FolderTree, RecursionReportsEveryEntryOnceAndDoesNotFollowLoops)
{
    Reports reports = Enumerate(m_archive, nullptr, k_enumRecursive | k_enumFiles | k_enumFolders);
    ASSERT_FALSE(reports.empty());
    // The end status is checked and removed first, so that the sorting below deals with entries
    // alone.
    EXPECT_EQ(reports.back(), (Reports::value_type{0, ""}));
    reports.pop_back();
    // The top folder's own entries come in the listing's order; sort them to compare.
    ASSERT_GE(reports.size(), 2u);
    // Sorting just the first two also proves that the top folder's files come before any folder is
    // reported.
    std::sort(reports.begin(), reports.begin() + 2);
    EXPECT_EQ(Reports(reports.begin(), reports.begin() + 2), (Reports{{2, "a.txt"}, {2, "b.txt"}}));

    // Every folder comes once, each file after its folder, nothing below the two links.
    Reports sorted(reports.begin(), reports.end());
    // Pairs sort by status and then by name, which puts files (2) ahead of folders (3). The links
    // "loop" and "Sub\back" appear as folders with nothing below them.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Reports{{2, "Sub\\Deeper\\d.txt"},
                               {2, "Sub\\c.txt"},
                               {2, "Sub\\z.txt"},
                               {2, "a.txt"},
                               {2, "b.txt"},
                               {3, "Empty"},
                               {3, "Sub"},
                               {3, "Sub\\Deeper"},
                               {3, "Sub\\back"},
                               {3, "loop"}}));
    // Searches the unsorted reports, so comparing two iterators compares the order in which
    // entries arrived.
    auto at = [&](const Reports::value_type& entry)
    { return std::find(reports.begin(), reports.end(), entry); };
    EXPECT_LT(at({3, "Sub"}), at({2, "Sub\\c.txt"}));
    EXPECT_LT(at({2, "Sub\\c.txt"}), at({2, "Sub\\z.txt"})) << "later folders' files are sorted";
    EXPECT_LT(at({3, "Sub\\Deeper"}), at({2, "Sub\\Deeper\\d.txt"}));
}

TEST_F(FolderTree, FlagsChooseWhatIsReported)
{
    Reports files = Enumerate(m_archive, nullptr, k_enumFiles);
    // The listing's order is not fixed, so the run is sorted, which moves the end status 0 to the
    // front.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Reports{{0, ""}, {2, "a.txt"}, {2, "b.txt"}}));
    Reports folders = Enumerate(m_archive, nullptr, k_enumFolders);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (Reports{{0, ""}, {3, "Empty"}, {3, "Sub"}, {3, "loop"}}));
    Reports deep = Enumerate(m_archive, "Sub/Deeper", k_enumRecursive | k_enumFiles);
    EXPECT_EQ(deep, (Reports{{2, "d.txt"}, {0, ""}}));
    // Both top files need 6 bytes, so the result is the same whichever is listed first.
    EXPECT_EQ(Enumerate(m_archive, nullptr, k_enumFiles, 5), (Reports{{6, ""}}));
    // A missing folder on disk fails at the open, whereas an unknown folder in a built archive
    // opens and ends at once.
    EXPECT_EQ(Enumerate(m_archive, "missing", k_enumFiles), (Reports{{~0u, "open failed"}}));
}

TEST_F(FolderTree, NamesThatWouldLeaveTheFolderAreNotRemoved)
{
    // Covers both separators and a path that enters Sub before climbing two levels, which ends one
    // above root.
    for (const char* name : {"..\\outside.txt", "../outside.txt", "Sub/../../outside.txt"})
    {
        EXPECT_EQ(KFileRemoveFile(m_archive, name, 0), 0u) << name;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER) << name;
    }
    EXPECT_EQ(Testing::ReadTextFile(m_dir / "outside.txt"), "keep");
    // A plain removal still works, so the refusals above come from the names and not from the
    // archive.
    EXPECT_EQ(KFileRemoveFile(m_archive, "Sub\\c.txt", 0), 2u);
    EXPECT_NE(access((m_dir / "root/Sub/c.txt").c_str(), F_OK), 0);
}

} // namespace
