/*
 * Checks how a name or digest is resolved to a block, and what priorities, private opens, delete
 * markers, locales, views, folders, removals and threads do to the answer. ArchiveBuilder lays out
 * archives in memory, with a tamper function where damage is wanted; OpenBytes opens them, and the
 * tests ask through KFileHasFile, FindFile or FoundSize. Tables are loaded by the first lookup, so
 * tests that inspect or alter them do a lookup first. A null handle searches every shared archive
 * open in the program, so each test has to close what it opened before the next one runs.
 */
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/archive/ArchiveBuilder.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveBuilder;
using Velmoran::Testing::IOMemoryUnit;

namespace
{

// The default name matters to the tests that compare printed messages, since it appears in them. A
// test passes `keep` when it wants to look at the unit's bytes later, and then has to release that
// unit itself.
KFileArchiveHandle OpenBytes(std::vector<std::uint8_t> bytes, std::uint32_t priority = 0,
                             const char* name = "t.drq", IOMemoryUnit** keep = nullptr)
{
    return Velmoran::Testing::OpenArchiveBytes(std::move(bytes), name, priority, 0, keep);
}

// Closes every archive a test opened, also when an assertion ends it early.
struct CloseAll
{
    std::vector<KFileArchiveHandle> m_archives;
    // Hands the handle back so that it can wrap the open call. A test that closes such an archive
    // itself must also take it out of `m_archives`, or the destructor would close it a second
    // time.
    KFileArchiveHandle Add(KFileArchiveHandle archive)
    {
        m_archives.push_back(archive);
        return archive;
    }
    ~CloseAll()
    {
        for (KFileArchiveHandle archive : m_archives)
        {
            KFileCloseArchiveQuietly(archive);
        }
    }
};

// The stored size of the block a lookup found, which tells the test's archives apart.
std::uint32_t FoundSize(KFileArchiveHandle archive, const char* name)
{
    // FindFile hands out the archive that answered together with the block's index. With a null
    // `archive` this is the only way to learn which archive the index belongs to.
    Archive* where = nullptr;
    std::int32_t block = -1;
    std::uint32_t status = FindFile(archive, name, nullptr, 0, &where, &block, nullptr, nullptr);
    if (status != k_lookupInArchive)
    {
        // 0 stands for not found, so the tests that use this helper give their files at least one
        // byte.
        return 0;
    }
    BlockInfo info{};
    GetBlockInfo(TableArchive(where), std::uint32_t(block), &info);
    // The archive returned by FindFile has to be given back. This happens only after GetBlockInfo,
    // which still needs its block table.
    ReleaseArchive(where);
    return info.m_fileSize;
}

} // namespace

TEST(ArchiveLookup, NamesAreCaseBlindAndEitherSeparatorWorks)
{
    CloseAll all;
    KFileArchiveHandle archive =
        all.Add(OpenBytes(ArchiveBuilder().Add("Data\\Maps\\Town.map", "town").Add("readme", "r").Build()));
    ASSERT_NE(archive, nullptr);
    for (const char* name : {"Data\\Maps\\Town.map", "data/maps/town.MAP", "DATA\\maps/town.map", "readme"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(KFileHasFile(archive, name, 0, nullptr), k_lookupInArchive);
    }
    // None of these is a stored name: a file name without its folder, a folder without a file, an
    // empty name, and a stored name with one more character.
    for (const char* name : {"Town.map", "Data\\Maps", "", "readme2"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(KFileHasFile(archive, name, 0, nullptr), k_lookupNotFound);
    }
    // A null name is answered as not found, without reading through the pointer.
    EXPECT_EQ(KFileHasFile(archive, nullptr, 0, nullptr), k_lookupNotFound);
}

TEST(ArchiveLookup, PriorityThenNewestFirst)
{
    CloseAll all;
    // Each archive holds "shared" with a content length naming it.
    auto make = [](std::uint32_t length)
    { return ArchiveBuilder().Add("shared", std::string(length, 'x')).Build(); };
    KFileArchiveHandle low = all.Add(OpenBytes(make(1), 10));
    KFileArchiveHandle olderHigh = all.Add(OpenBytes(make(2), 20));
    KFileArchiveHandle newerHigh = all.Add(OpenBytes(make(3), 20));
    // Compared as unsigned numbers this would be the highest priority of all. The order expected
    // below has it last, behind 10.
    KFileArchiveHandle negative = all.Add(OpenBytes(make(4), 0xFFFFFFFF)); // -1 as signed
    ASSERT_TRUE(low && olderHigh && newerHigh && negative);
    // Three bytes is the content of `newerHigh`, which shares priority 20 with `olderHigh` but was
    // opened later.
    EXPECT_EQ(FoundSize(nullptr, "shared"), 3U);
    KFileArchiveHandle found = nullptr;
    EXPECT_EQ(KFileHasFile(nullptr, "shared", 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, newerHigh);
    // Set order as KFileGetNextArchive walks it.
    std::vector<KFileArchiveHandle> order;
    // A null argument gives the first archive of the set, and each further call gives the one
    // after its argument until null ends the walk. The exact comparison below also fails if an
    // earlier test left an archive open.
    for (KFileArchiveHandle at = KFileGetNextArchive(nullptr); at; at = KFileGetNextArchive(at))
    {
        order.push_back(at);
    }
    EXPECT_EQ(order, (std::vector<KFileArchiveHandle>{newerHigh, olderHigh, low, negative}));
    KFileCloseArchiveQuietly(newerHigh);
    // `newerHigh` was the third one added, index 2, and has just been closed, so it is taken off
    // the list the destructor closes.
    all.m_archives.erase(all.m_archives.begin() + 2);
    EXPECT_EQ(FoundSize(nullptr, "shared"), 2U);
}

TEST(ArchiveLookup, APrivateArchiveAnswersOnlyThroughItsOwnHandle)
{
    CloseAll all;
    KFileArchiveHandle shared = all.Add(OpenBytes(ArchiveBuilder().Add("shared", "x").Build(), 1));
    // Its priority of 9 would put it before the shared archive at 1 if it took part in the common
    // search. A wrong answer would therefore show at once.
    KFileArchiveHandle own = all.Add(Velmoran::Testing::OpenArchiveBytes(
        ArchiveBuilder().Add("shared", "xx").Add("own", "o").Build(), "own.drq", 9, k_openPrivate));
    ASSERT_TRUE(shared && own);
    KFileArchiveHandle found = nullptr;
    EXPECT_EQ(KFileHasFile(nullptr, "shared", 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, shared);
    EXPECT_EQ(KFileHasFile(nullptr, "own", 0, nullptr), k_lookupNotFound);
    // Two bytes is the content "xx" of the private archive, so its own handle reaches its own
    // copy.
    EXPECT_EQ(FoundSize(own, "shared"), 2U);
    void* buffer = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(own, "own", &buffer, &size, 0, 0));
    // The string is built from the pointer and the size, so the check does not count on a
    // terminator behind the contents.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), "o");
    // The loaded buffer is separate from the archive and has to be freed by the caller.
    FreeLoadedFile(buffer);
}

TEST(ArchiveLookup, DeleteMarkerHidesLowerArchivesButNotANamedOne)
{
    CloseAll all;
    KFileArchiveHandle base =
        all.Add(OpenBytes(ArchiveBuilder().Add("gone.txt", "old").Add("kept", "k").Build(), 1));
    // The marker is an entry with no content whose flags hold k_blockDeleteMarker beside
    // k_blockExists. Its archive has priority 2, above the base at 1.
    KFileArchiveHandle patch = all.Add(
        OpenBytes(ArchiveBuilder().Add("gone.txt", "", 0, k_blockExists | k_blockDeleteMarker).Build(), 2));
    ASSERT_TRUE(base && patch);
    EXPECT_EQ(KFileHasFile(nullptr, "gone.txt", 0, nullptr), k_lookupNotFound);
    EXPECT_TRUE(KFileIsDeleteMarker(nullptr, "gone.txt"));
    // The marker hides one name only; others still fall through to the lower archive.
    EXPECT_EQ(KFileHasFile(nullptr, "kept", 0, nullptr), k_lookupInArchive);
    EXPECT_EQ(KFileHasFile(base, "gone.txt", 0, nullptr), k_lookupInArchive);
    // The question about a marker follows the same scope as a lookup: the base itself holds a real
    // file, while the patch holds the marker.
    EXPECT_FALSE(KFileIsDeleteMarker(base, "gone.txt"));
    EXPECT_TRUE(KFileIsDeleteMarker(patch, "gone.txt"));
}

TEST(ArchiveLookup, LocaleFallbackPrefersTheArchivesLocale)
{
    CloseAll all;
    // The localized entry comes first in the probe, the neutral one second.
    KFileArchiveHandle archive =
        all.Add(OpenBytes(ArchiveBuilder().Add("text", "german", 0x407).Add("text", "neutral", 0).Build()));
    ASSERT_NE(archive, nullptr);
    // "neutral" has 7 letters and "german" 6, so the size tells which entry was taken.
    EXPECT_EQ(FoundSize(archive, "text"), 7U);
    // Only a foreign locale: still taken? No: fallback accepts locale 0 or the archive's only.
    KFileArchiveHandle foreign = all.Add(OpenBytes(ArchiveBuilder().Add("only", "x", 0x409).Build()));
    // The only entry for this name has locale 0x409, which matches neither neutral nor the
    // archive's locale, so it is not offered as a last resort.
    EXPECT_EQ(KFileHasFile(foreign, "only", 0, nullptr), k_lookupNotFound);
}

TEST(ArchiveLookup, ProbeRules)
{
    // Two names that share a home slot in a 4-slot table, stored in probe order.
    std::string first = "a";
    std::string second;
    // Tries "n0", "n1" and so on until one lands in the same slot as "a". With four slots about
    // one name in four does, so the search is short, and filling `second` ends it.
    for (int i = 0; second.empty(); ++i)
    {
        std::string candidate = std::to_string(i);
        candidate.insert(candidate.begin(), 'n');
        if ((HashArchiveName(candidate.c_str(), k_hashSlot) & 3) == (HashArchiveName("a", k_hashSlot) & 3))
        {
            second = candidate;
        }
    }
    // The table has 4 slots, so the slot is the hash masked with 3. "a" is added first and takes
    // this slot; the second name finds it used and goes into the slot after it.
    const std::uint32_t home = HashArchiveName("a", k_hashSlot) & 3;
    struct Case
    {
        const char* what;
        std::function<void(ArchiveHeader&, std::vector<HashEntry>&, std::vector<BlockEntry>&)> tamper;
        bool firstFound;
        bool secondFound;
    };
    // Each case changes the home slot only, so any effect on the second name comes from the way
    // the probe passes that slot. The archive has two blocks, 0 and 1, so index 2 is the first one
    // out of range: the entry is skipped, but the probe goes on.
    const Case cases[] = {
        {"intact", nullptr, true, true},
        // A deleted slot keeps the chain going: the second name behind it is still found.
        {"first deleted", [&](auto&, auto& hashes, auto&) { hashes[home].m_blockIndex = k_hashEntryDeleted; },
         false, true},
        // An empty home slot ends the probe at once, whatever lies behind it.
        {"home emptied", [&](auto&, auto& hashes, auto&) { hashes[home].m_blockIndex = k_hashEntryEmpty; },
         false, false},
        // A block index beyond the block table is no entry, never a read out of bounds.
        {"index out of range", [&](auto&, auto& hashes, auto&) { hashes[home].m_blockIndex = 2; }, false,
         true},
        {"index far out of range",
         [&](auto&, auto& hashes, auto&) { hashes[home].m_blockIndex = 0x7FFFFFFF; }, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        // Has to be 4, the size for which the colliding names and `home` were worked out above.
        builder.m_hashCount = 4;
        builder.Add(first, "1").Add(second, "22");
        // Runs while the archive is built, on the header and both tables, so the damage is stored
        // in the bytes. The intact case leaves the function empty.
        builder.m_tamper = c.tamper;
        KFileArchiveHandle archive = OpenBytes(builder.Build());
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(KFileHasFile(archive, first.c_str(), 0, nullptr) == k_lookupInArchive, c.firstFound);
        EXPECT_EQ(KFileHasFile(archive, second.c_str(), 0, nullptr) == k_lookupInArchive, c.secondFound);
        KFileCloseArchiveQuietly(archive);
    }
}

TEST(ArchiveLookup, NamesAreNeverCut)
{
    CloseAll all;
    // 259 characters must be accepted in full. The longer name is the same text with a 260th
    // character, so cutting it would give exactly the stored name.
    std::string longest(259, 'n');
    std::string tooLong = longest + "x";
    // Stored under the 259 characters a cutting lookup would reduce the longer name to.
    KFileArchiveHandle archive = all.Add(OpenBytes(ArchiveBuilder().Add(longest, "l").Build()));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(KFileHasFile(archive, longest.c_str(), 0, nullptr), k_lookupInArchive);
    EXPECT_EQ(KFileHasFile(archive, tooLong.c_str(), 0, nullptr), k_lookupNotFound);
    // The search across all archives must refuse the long name just as the search in a named
    // archive does.
    EXPECT_EQ(KFileHasFile(nullptr, tooLong.c_str(), 0, nullptr), k_lookupNotFound);
}

TEST(ArchiveTables, UnreadableTablesLeaveAnEmptyArchive)
{
    // `message` names the table that the load must complain about, so a case fails if another
    // table is reported.
    struct Case
    {
        const char* what;
        bool compressed;
        std::function<void(ArchiveHeader&, std::vector<HashEntry>&, std::vector<BlockEntry>&)> tamper;
        const char* message;
    };
    // Each case damages one header field and leaves the tables as they are. Hash and block entries
    // take 16 bytes each, so a count of 32 claims 512 bytes where 256 are stored. A block count of
    // 0x10000000 would need 2^32 bytes, a size that wraps to 0 in 32 bits.
    const Case cases[] = {
        {"no hash entries", false, [](auto& header, auto&, auto&) { header.m_hashCount = 0; },
         "archive hash table"},
        // The header claims more entries than the stored bytes hold: read as compressed, and
        // the bytes do not expand to the claimed count.
        {"raw table with a larger count", false, [](auto& header, auto&, auto&) { header.m_hashCount = 32; },
         "archive hash table"},
        {"compressed table with a smaller count", true,
         [](auto& header, auto&, auto&) { header.m_hashCount = 8; }, "archive hash table"},
        {"compressed table claiming 2^32 entries", true,
         [](auto& header, auto&, auto&) { header.m_hashCount = 0xFFFFFFFF; }, "archive hash table"},
        {"block table claiming 2^28 entries", true,
         [](auto& header, auto&, auto&) { header.m_blockCount = 0x10000000; }, "archive block table"},
        // Its low word ends the block table (44 header + 5 data + 256 hash + 16 block bytes), so
        // only the high word puts it beyond the unit.
        {"extended table outside the unit", false,
         [](auto& header, auto&, auto&) { header.m_extendedBlockTableOffset = (1ULL << 32) | 321; },
         "extended block table"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        builder.m_compressTables = c.compressed;
        builder.Add("a.txt", "alpha");
        builder.m_tamper = c.tamper;
        KFileArchiveHandle archive = OpenBytes(builder.Build());
        if (!archive)
        {
            // Some damage already keeps the header from being accepted; that is fine too.
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
            continue;
        }
        // Starts after the open, because the tables are read by the first lookup and the message
        // is printed then.
        testing::internal::CaptureStderr();
        EXPECT_EQ(KFileHasFile(archive, "a.txt", 0, nullptr), k_lookupNotFound);
        // The second lookup must give the same answer without a second message; the comparison
        // below allows exactly one line.
        EXPECT_EQ(KFileHasFile(archive, "a.txt", 0, nullptr), k_lookupNotFound);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, std::string("Unable to read ") + c.message + ": \"t.drq\"\n");
        // A failed load counts as done. The archive stays open as an empty one, and later lookups
        // do not try the read again.
        EXPECT_TRUE(archive->m_tablesLoaded);
        KFileCloseArchiveQuietly(archive);
    }
}

TEST(ArchiveTables, CompressedAndRawTablesReadAlike)
{
    for (bool compressed : {false, true})
    {
        SCOPED_TRACE(compressed);
        ArchiveBuilder builder;
        builder.m_compressTables = compressed;
        builder.m_hashCount = 64;
        // File number i holds i + 1 bytes, from 1 to 20, so each size names its file and none
        // equals the 0 that FoundSize returns for a missing one.
        for (int i = 0; i < 20; ++i)
        {
            builder.Add("file" + std::to_string(i), std::string(std::size_t(i + 1), 'z'));
        }
        KFileArchiveHandle archive = OpenBytes(builder.Build());
        ASSERT_NE(archive, nullptr);
        for (int i = 0; i < 20; ++i)
        {
            EXPECT_EQ(FoundSize(archive, ("file" + std::to_string(i)).c_str()), std::uint32_t(i + 1));
        }
        // Checked after the lookups, since these are what load the tables.
        EXPECT_EQ(archive->m_tablesCompressed, compressed);
        EXPECT_EQ(archive->m_hashTable[0].m_reserved, 0);
        KFileCloseArchiveQuietly(archive);
    }
}

TEST(ArchiveTables, ExtendedBlockTableAddsHighOffsetWords)
{
    ArchiveBuilder builder;
    builder.Add("a", "1").Add("b", "2");
    std::vector<std::uint8_t> bytes;
    // A nonzero offset given at this stage only has to pass through Build; the real one is known
    // once the length of the bytes is fixed and is stored below.
    builder.m_tamper = [](ArchiveHeader& header, auto&, auto&) { header.m_extendedBlockTableOffset = 1; };
    bytes = builder.Build();
    // Point the extended table at four bytes appended behind the block table.
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    // The present length is the offset at which the four bytes appended further down will start.
    // The header is stored again in place, over its 44 bytes, so nothing behind it moves.
    header.m_extendedBlockTableOffset = bytes.size();
    std::uint8_t stored[44];
    StoreArchiveHeader(header, stored);
    std::memcpy(bytes.data(), stored, 44);
    // One little-endian 16-bit word for each block: 0x0000 for "a" and 0x0002 for "b". The word
    // forms bits 32 and up of the position, so "b" lies at 2 * 2^32 plus the low word of its block
    // entry.
    bytes.insert(bytes.end(), {0x00, 0x00, 0x02, 0x00});
    // The block table's stored size now runs to the extended table, which is where it ends.
    KFileArchiveHandle archive = OpenBytes(bytes);
    ASSERT_NE(archive, nullptr);
    BlockInfo a{}, b{};
    // The lookup loads the tables, including the extended one. GetBlockInfo then takes the block's
    // index, which follows the order of the Add calls.
    ASSERT_EQ(KFileHasFile(archive, "a", 0, nullptr), k_lookupInArchive);
    ASSERT_TRUE(GetBlockInfo(archive, 0, &a));
    ASSERT_TRUE(GetBlockInfo(archive, 1, &b));
    EXPECT_EQ(a.m_position >> 32, 0U);
    EXPECT_EQ(b.m_position >> 32, 2U);
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveViews, ViewShowsOneFolderAndKeepsItsParent)
{
    KFileArchiveHandle archive = OpenBytes(
        ArchiveBuilder().Add("Data\\Sub\\x.txt", "x").Add("Data\\y.txt", "yy").Add("top", "t").Build(), 5);
    ASSERT_NE(archive, nullptr);
    KFileArchiveHandle view = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Data", 9, &view));
    // The prefix has to end in a separator, because it is put straight in front of each name:
    // "Data" and "y.txt" would otherwise become "Datay.txt".
    EXPECT_STREQ(view->m_prefix, "Data\\");
    EXPECT_EQ(KFileHasFile(view, "y.txt", 0, nullptr), k_lookupInArchive);
    EXPECT_EQ(KFileHasFile(view, "Sub/x.txt", 0, nullptr), k_lookupInArchive);
    // "top" exists in the archive but not under the prefix, where the view looks for "Data\\top".
    EXPECT_EQ(KFileHasFile(view, "top", 0, nullptr), k_lookupNotFound);
    // Views never nest: a view of the view is a view of the archive with the joined prefix.
    KFileArchiveHandle inner = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(view, "Sub", 9, &inner));
    // The parent is the real archive and not the first view, so closing `view` first would take
    // nothing away from `inner`.
    EXPECT_EQ(inner->m_parent, archive);
    EXPECT_STREQ(inner->m_prefix, "Data\\Sub\\");
    EXPECT_EQ(KFileHasFile(inner, "x.txt", 0, nullptr), k_lookupInArchive);
    // Across all archives the view (priority 9) answers first, with its relative names.
    KFileArchiveHandle found = nullptr;
    // Only `inner` can answer: there the name becomes "Data\\Sub\\x.txt". The outer view would
    // look for "Data\\x.txt" and the archive for "x.txt", and neither is stored.
    EXPECT_EQ(KFileHasFile(nullptr, "x.txt", 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, inner);
    // The archive closed first stays alive for its views.
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(KFileHasFile(view, "y.txt", 0, nullptr), k_lookupInArchive);
    // The closed archive no longer takes part in the common search, although its views still use
    // it. Those views put their prefix in front and look for names such as "Data\\Data\\y.txt".
    EXPECT_EQ(KFileHasFile(nullptr, "Data\\y.txt", 0, nullptr), k_lookupNotFound);
    EXPECT_TRUE(KFileCloseArchive(inner));
    EXPECT_TRUE(KFileCloseArchive(view));
    // With the last view closed the parent must be gone as well, leaving the set empty.
    EXPECT_EQ(KFileGetNextArchive(nullptr), nullptr);
}

TEST(ArchiveRemove, RemovalInvalidatesTheMagicAndHidesTheName)
{
    IOMemoryUnit* unit = nullptr;
    KFileArchiveHandle archive =
        OpenBytes(ArchiveBuilder().Add("a.txt", "alpha").Add("b.txt", "bravo").Build(), 0, "r.drq", &unit);
    ASSERT_NE(archive, nullptr);
    // Unlike a lookup, a removal has to name its archive. A null handle is refused and does not
    // mean all open archives.
    EXPECT_EQ(KFileRemoveFile(nullptr, "a.txt", 0), 0U);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(KFileRemoveFile(archive, "missing", 0), 0U);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    // The result tells what was removed: 1 for an entry in an archive, 2 for a loose file in a
    // folder, 0 for a failure with the last error set.
    EXPECT_EQ(KFileRemoveFile(archive, "A.TXT", 0), 1U);
    EXPECT_EQ(KFileHasFile(archive, "a.txt", 0, nullptr), k_lookupNotFound);
    EXPECT_EQ(KFileHasFile(archive, "b.txt", 0, nullptr), k_lookupInArchive);
    // Looks at the unit directly while the archive is still open. The first four bytes are already
    // zero, so until the pending change is written the unit no longer starts like a valid archive.
    EXPECT_EQ(LoadLittle32(unit->Bytes().data()), 0U);
    EXPECT_NE(archive->m_pendingChanges, nullptr);
    BlockInfo info{};
    // Block 0 belongs to "a.txt", the first file added. The block entry stays in the table but
    // loses its k_blockExists flag.
    ASSERT_TRUE(GetBlockInfo(archive, 0, &info));
    EXPECT_EQ(info.m_flags & k_blockExists, 0U);
    KFileCloseArchiveQuietly(archive);
    // The unit was handed out through `keep`, so the test releases its own hold after the archive
    // has been closed.
    IOUnit::ReleaseQuietly(unit);
}

TEST(ArchiveFolders, FolderServesItsLooseFiles)
{
    Testing::TempDir dir;
    Testing::MakeFolders(dir / "Sub");
    Testing::WriteTextFile(dir / "Sub/loose.txt", "loose");
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive(dir.Path().c_str(), 0, 0, &folder));
    // Starts as true so that the false expected below proves the call wrote it.
    bool isFile = true;
    EXPECT_TRUE(KFileIsArchiveFile(folder, &isFile));
    EXPECT_FALSE(isFile);
    EXPECT_EQ(KFileHasFile(folder, "Sub/loose.txt", 0, nullptr), k_lookupInFolder);
    EXPECT_EQ(KFileHasFile(folder, "Sub\\loose.txt", 0, nullptr), k_lookupInFolder);
    // The name exists on disk, but as a folder, and a lookup answers for files only.
    EXPECT_EQ(KFileHasFile(folder, "Sub", 0, nullptr), k_lookupNotFound);
    // A view of a folder opens the subfolder itself.
    KFileArchiveHandle sub = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(folder, "Sub", 0, &sub));
    // The subfolder is a folder archive of its own, with no parent and prefix behind it, so it is
    // closed like any other handle.
    EXPECT_FALSE(sub->IsView());
    EXPECT_EQ(KFileHasFile(sub, "loose.txt", 0, nullptr), k_lookupInFolder);
    // A removal through the folder never reaches outside it.
    Testing::WriteTextFile(dir / "outside.txt", "keep");
    EXPECT_EQ(KFileHasFile(sub, "../outside.txt", 0, nullptr), k_lookupInFolder);
    // The lookup just above does resolve the same name, so the refusal is the removal's own rule
    // about ".." and not a missing file. Reading the contents back shows the file was left alone.
    EXPECT_EQ(KFileRemoveFile(sub, "../outside.txt", 0), 0U);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Testing::ReadTextFile(dir / "outside.txt"), "keep");
    EXPECT_EQ(KFileRemoveFile(sub, "loose.txt", 0), 2U);
    // Asked through the outer folder, which shows that the file itself is gone and not just hidden
    // from `sub`.
    EXPECT_EQ(KFileHasFile(folder, "Sub/loose.txt", 0, nullptr), k_lookupNotFound);
    KFileCloseArchiveQuietly(sub);
    KFileCloseArchiveQuietly(folder);

    KFileArchiveHandle missing = nullptr;
    // A path that is neither a file nor a folder must give no archive and a plain file-not-found
    // error.
    EXPECT_FALSE(KFileOpenArchive((dir / "nothing").c_str(), 0, 0, &missing));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
}

TEST(ArchiveConcurrency, LookupsOpensAndClosesFromManyThreads)
{
    std::vector<std::uint8_t> shared = ArchiveBuilder().Add("shared", "s").Build();
    // Stays open with the lowest priority, 1, while the threads run, so "shared" must be found at
    // every moment. Each search for it passes the other threads' archives first.
    KFileArchiveHandle base = OpenBytes(shared, 1);
    ASSERT_NE(base, nullptr);
    // Counted atomically by all threads and checked once at the end, so the message does not
    // repeat for every round.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        // `t` is captured by value because the loop goes on changing it; `failures` is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back(
            [t, &failures]
            {
                std::string own = "own" + std::to_string(t);
                std::vector<std::uint8_t> bytes = ArchiveBuilder().Add(own, "o").Build();
                for (int round = 0; round < 50; ++round)
                {
                    // A fresh archive each round, so table loads race with the other threads' lookups.
                    KFileArchiveHandle archive = OpenBytes(bytes, std::uint32_t(2 + t));
                    // The thread's own file must be visible through the common search as soon as
                    // its open has returned, whatever the others are opening or closing.
                    if (!archive || KFileHasFile(nullptr, own.c_str(), 0, nullptr) != k_lookupInArchive ||
                        KFileHasFile(nullptr, "shared", 0, nullptr) != k_lookupInArchive ||
                        !KFileCloseArchive(archive))
                    {
                        ++failures;
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Read only after every thread has been joined, so the count is final.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(KFileCloseArchive(base));
    // Archives from all threads and the base must have left the set; one lost by a race would show
    // up here.
    EXPECT_EQ(KFileGetNextArchive(nullptr), nullptr);
}

TEST(ArchiveLookup, DigestSelectsTheFirstBlockWithThatDigest)
{
    CloseAll all;
    KFileArchiveHandle archive =
        all.Add(OpenBytes(ArchiveBuilder()
                              .Add("a", "1")
                              .Add("b", "22")
                              .Add("c", "333", 0, k_blockExists | k_blockDeleteMarker)
                              .Build()));
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(KFileHasFile(archive, "a", 0, nullptr), k_lookupInArchive); // loads the tables
    // The bytes not listed are zero, which keeps the three digests different from each other and
    // complete at 16 bytes.
    const std::uint8_t shared[16] = {1, 2, 3};
    const std::uint8_t marked[16] = {9};
    const std::uint8_t unknown[16] = {7};
    // Blocks 1 and 2 get the same digest, and block 2 is a delete marker. Taking the later block
    // would therefore change both the index and the status.
    std::memcpy(archive->m_blockTable[1].m_md5, shared, 16);
    std::memcpy(archive->m_blockTable[2].m_md5, shared, 16);
    // A table load leaves the index stale; the first digest lookup builds it.
    archive->m_digestIndexCurrent = false;
    std::int32_t block = -1;
    Archive* where = nullptr;
    // The digest wins over the name.
    EXPECT_EQ(FindFile(archive, "a", shared, 0, &where, &block, nullptr, nullptr), k_lookupInArchive);
    EXPECT_EQ(block, 1);
    ReleaseArchive(where);
    // A digest that no block has ends the lookup, even though "a" exists: there is no falling back
    // to the name. No archive is asked for, so there is none to release.
    EXPECT_EQ(FindFile(archive, "a", unknown, 0, nullptr, &block, nullptr, nullptr), k_lookupNotFound);
    std::memcpy(archive->m_blockTable[2].m_md5, marked, 16);
    // The digest index was built by the lookups above and knows nothing of the change just made to
    // the table. Without this line the new digest would be searched in the old index.
    archive->m_digestIndexCurrent = false;
    // FindFile reports the marker as a status of its own, while KFileHasFile turns it into
    // k_lookupNotFound.
    EXPECT_EQ(FindFile(archive, "a", marked, 0, nullptr, nullptr, nullptr, nullptr), k_lookupDeleteMarker);
}

TEST(ArchiveLookup, DiskFlagsLookOnDiskBeforeTheArchives)
{
    CloseAll all;
    Testing::TempDir dir;
    Testing::WriteTextFile(dir / "shared", "disk");
    KFileArchiveHandle archive = all.Add(OpenBytes(ArchiveBuilder().Add("shared", "archived").Build()));
    ASSERT_NE(archive, nullptr);
    // The base path applies to the whole program and not to one archive, so it is set back to
    // empty at the end. The checks in between are EXPECTs, which let the test reach that line.
    ASSERT_TRUE(KFileSetBasePath(dir.Path().c_str()));
    char path[k_nameBufferSize];
    // The name exists in both places and the file on disk wins. The path it was found under comes
    // back in `path`.
    EXPECT_EQ(FindFile(nullptr, "shared", nullptr, k_lookupDiskPath, nullptr, nullptr, nullptr, path),
              k_lookupOnDisk);
    EXPECT_EQ(std::string(path), dir / "shared");
    // Only the last component counts for the file-name flag.
    EXPECT_EQ(FindFile(nullptr, "some\\folder\\shared", nullptr, k_lookupDiskFileName, nullptr, nullptr,
                       nullptr, path),
              k_lookupOnDisk);
    // k_lookupDiskOnly shuts out the archives but does not itself ask for a disk search. Without
    // one of the two disk flags nothing is searched at all.
    EXPECT_EQ(KFileHasFile(nullptr, "shared", k_lookupDiskOnly, nullptr), k_lookupNotFound);
    EXPECT_EQ(KFileHasFile(nullptr, "shared", 0, nullptr), k_lookupInArchive);
    // A full path is found as it stands, although a base path is set.
    EXPECT_EQ(KFileHasFile(nullptr, (dir / "shared").c_str(), k_lookupDiskPath | k_lookupDiskOnly, nullptr),
              k_lookupOnDisk);
    EXPECT_TRUE(KFileSetBasePath(""));
}

namespace
{

// A new archive in memory whose hash table has four slots, so the next new files grow it.
KFileArchiveHandle SmallNewArchive(IOMemoryUnit** unit, const std::vector<std::string>& names)
{
    *unit = IOMemoryUnit::Create();
    (*unit)->SetLogging(false);
    // The values are the sector size, the unused field and the switch for compressed tables, which
    // stays off. The remaining fields keep their defaults.
    KFileCreateParameters parameters{4096, 0, 0};
    KFileArchiveHandle archive = nullptr;
    if (!KFileCreateArchive(*unit, "grow.drq", 0, 0, &archive, &parameters, 0))
    {
        return nullptr;
    }
    // Replaces the tables made at creation, so it has to come before the first file is added.
    ResetArchiveTables(archive, 4);
    for (const std::string& name : names)
    {
        // The files are empty, since the tests that use them only care about their entries. Each
        // is released before the next is created.
        IODarqaUnit* file = nullptr;
        EXPECT_TRUE(KFileCreateFile(archive, name.c_str(), 0, 0, &file)) << name;
        IOUnit::ReleaseQuietly(file);
    }
    return archive;
}

} // namespace

// A slot found before the table grew names another file afterwards: the removal must still take
// the file it was asked for and nothing else.
TEST(ArchiveRemove, StaleSlotOfAGrownTableRemovesTheNamedFile)
{
    // Four names for four slots: the table is full, so every old slot number belongs to some file.
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3"};
    IOMemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = SmallNewArchive(&unit, names);
    ASSERT_NE(archive, nullptr);
    std::vector<std::int32_t> before;
    for (const std::string& name : names)
    {
        // Remembers each slot as a caller would have found it just before another thread grew the
        // table.
        before.push_back(FindHashEntry(archive, name.c_str(), false, nullptr));
    }
    // With eight slots the home slot comes from three bits of the hash instead of two, so some
    // entries move.
    ASSERT_TRUE(ResizeHashTable(archive, 8));
    // A name whose old slot now holds another file.
    std::size_t stale = names.size();
    // `names.size()` stands for none found yet, and the loop stops at the first match.
    for (std::size_t i = 0; i < names.size() && stale == names.size(); ++i)
    {
        const std::int32_t now = FindHashEntry(archive, names[i].c_str(), false, nullptr);
        const HashEntry& entry = archive->m_hashTable[std::size_t(before[i])];
        // A block index below k_hashEntryDeleted marks a slot in use. Together with the changed
        // position, this means the old slot now holds a different file, the one a careless removal
        // would hit.
        if (now != before[i] && entry.m_blockIndex < k_hashEntryDeleted)
        {
            stale = i;
        }
    }
    ASSERT_LT(stale, names.size()) << "no slot moved onto another file";
    // The name and the outdated slot are passed together. The removal must notice that they no
    // longer match and find the name's present slot.
    EXPECT_TRUE(RemoveHashEntry(archive, names[stale].c_str(), before[stale]));
    // Checks all four names, so both a removal that did nothing and one that took a neighbour are
    // caught.
    for (const std::string& name : names)
    {
        EXPECT_EQ(KFileHasFile(archive, name.c_str(), 0, nullptr),
                  name == names[stale] ? k_lookupNotFound : k_lookupInArchive)
            << name;
    }
    KFileCloseArchiveQuietly(archive);
    IOUnit::ReleaseQuietly(unit);
}

// Removals while another thread's new files grow the table: every name not removed resolves.
TEST(ArchiveConcurrency, RemovalsWhileTheTableGrows)
{
    // Where the growth falls among the removals differs from run to run, so the race is repeated
    // on a new archive each time.
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        const std::vector<std::string> removed = {"f0", "f1", "f2", "f3"};
        IOMemoryUnit* unit = nullptr;
        KFileArchiveHandle archive = SmallNewArchive(&unit, removed);
        ASSERT_NE(archive, nullptr);
        std::vector<std::string> added;
        // Filled before the thread starts, as the thread reads the list without a lock. With the
        // four names already stored, 24 more cannot fit in four slots, so the table has to grow
        // while the removals run.
        for (int i = 0; i < 24; ++i)
        {
            added.push_back(std::string("g").append(std::to_string(i)));
        }
        // Captures by reference, so the thread must be joined before this round's variables go out
        // of scope. The only ASSERT of the round stands before this line: leaving early with the
        // thread still running would end the program.
        std::thread grower(
            [&]
            {
                for (const std::string& name : added)
                {
                    IODarqaUnit* file = nullptr;
                    EXPECT_TRUE(KFileCreateFile(archive, name.c_str(), 0, 0, &file)) << name;
                    IOUnit::ReleaseQuietly(file);
                }
            });
        for (const std::string& name : removed)
        {
            // Exactly one entry per name: a removal that used an outdated slot would return 0 or
            // take away another file, which the loops below would notice.
            EXPECT_EQ(KFileRemoveFile(archive, name.c_str(), 0), 1U) << name;
        }
        // The checks that follow start only after the last file has been created, so they see the
        // table in its final state.
        grower.join();
        for (const std::string& name : removed)
        {
            EXPECT_EQ(KFileHasFile(archive, name.c_str(), 0, nullptr), k_lookupNotFound) << name;
        }
        // A new file may be lost either by the growth or by a removal that hit its slot, so every
        // added name is looked up again.
        for (const std::string& name : added)
        {
            EXPECT_EQ(KFileHasFile(archive, name.c_str(), 0, nullptr), k_lookupInArchive) << name;
        }
        KFileCloseArchiveQuietly(archive);
        IOUnit::ReleaseQuietly(unit);
    }
}
