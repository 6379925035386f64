// The archive's name set, filled from its hash table and "(listfile)", and the loading of
// "(attributes)" into the block table.
#include "archive/ArchiveNamesInternal.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/AttributesInternal.h"
#include "archive/IODRQFileUnitInternal.h"
#include "archive/Listfile.h"
#include "archive/NameHashInternal.h"
#include "core/ByteBuffer.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Velmoran::Darqa
{

namespace
{

// Keeps one shared set of names per archive and uses it to rebuild the hash table. The table
// stores only hashes, so the names come from the special files and the listfile, and each is
// accepted only if its hash pair is in the table. The first CollectArchiveNames fills the set,
// later ones only add a user, and the last ReleaseArchiveNames empties it, so every collection
// needs its release. The set is complete when no used slot is left unnamed, and ResizeHashTable
// depends on that. The rest fills block data from the attributes file.
const std::uint8_t k_noDigest[16] = {};

ArchiveNameSet& NameSetOf(Archive* archive)
{
    if (!archive->m_nameSet)
        archive->m_nameSet = new ArchiveNameSet;
    return *archive->m_nameSet;
}

// One comparison rules out deleted and empty slots alike, which relies on k_hashEntryEmpty not
// lying below k_hashEntryDeleted.
bool IsUsedSlot(const HashEntry& entry)
{
    return entry.m_blockIndex < k_hashEntryDeleted;
}

// The hash pairs of every used slot, each with whether a name was found for it yet. Compact
// tables keep no hash table: there a name is known when the compact name table finds it, and
// nothing is left to name, since that table was built from the listfile.
class UnnamedEntries
{
public:
    explicit UnnamedEntries(Archive* archive) : m_archive(archive)
    {
        for (const HashEntry& entry : archive->m_hashTable)
            if (IsUsedSlot(entry))
                m_entries.push_back({(std::uint64_t{entry.m_nameHashA} << 32) | entry.m_nameHashB, false});
        // Sorting allows a binary search and puts equal pairs side by side, so that one name marks
        // all its entries, such as those for several locales.
        std::sort(m_entries.begin(), m_entries.end(),
                  [](const Entry& a, const Entry& b) { return a.pair < b.pair; });
        m_unnamed = m_entries.size();
    }

    // Marks every entry of the name's pair named; false when the table has none.
    bool Name(const char* name)
    {
        if (m_archive->m_compactNames)
            return FindCompactName(m_archive, NameHash64(name)) >= 0;
        const std::uint64_t pair = HashArchiveNamePair(name);
        auto first =
            std::lower_bound(m_entries.begin(), m_entries.end(), pair,
                             [](const Entry& entry, std::uint64_t value) { return entry.pair < value; });
        bool found = false;
        for (auto entry = first; entry != m_entries.end() && entry->pair == pair; ++entry)
        {
            found = true;
            if (!entry->named)
            {
                entry->named = true;
                // Only the first naming counts, so a name listed twice cannot lower the number
                // twice.
                --m_unnamed;
            }
        }
        return found;
    }

    std::size_t Unnamed() const { return m_unnamed; }

private:
    struct Entry
    {
        std::uint64_t pair;
        bool named;
    };
    Archive* m_archive;
    std::vector<Entry> m_entries;
    std::size_t m_unnamed = 0;
};

struct ListfileCollection
{
    UnnamedEntries* entries;
    ArchiveNameSet* names;
};

// A name the archive does not hold is reported and left out; returning true lets the reading go
// on.
bool CollectListedName(void* context, const std::string& name)
{
    auto* collection = static_cast<ListfileCollection*>(context);
    if (collection->entries->Name(name.c_str()))
        collection->names->Add(name, 1);
    else
        std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name.c_str());
    return true;
}

// False when the archive holds a listfile that cannot be read to its end.
bool ReadListfileNames(Archive* archive, bool listfileExists, UnnamedEntries* entries, ArchiveNameSet* names)
{
    IODarqaUnit* file = nullptr;
    // Failing to open is fine when the hash table has no listfile, and an error when it has one.
    if (!KFileOpenFileEx(archive, k_listfileName, k_noDigest, k_lookupInternal, &file))
        return !listfileExists;
    ListfileCollection collection{entries, names};
    ListfileLineReader reader(CollectListedName, &collection);
    std::int64_t size = -1;
    bool read = file->GetSize(&size) && size >= 0;
    char piece[4096];
    // Reads in pieces of at most 4096 bytes: a size of 10000 takes 4096, 4096 and 1808. A failed
    // size query skips the loop and returns false.
    for (std::int64_t left = read ? size : 0; left > 0;)
    {
        std::uint32_t count = 0;
        read =
            KFileReadFile(file, piece, std::uint32_t(std::min<std::int64_t>(left, sizeof piece)), &count) &&
            count > 0;
        if (!read || !reader.Feed(piece, count))
            break;
        left -= count;
    }
    IOUnit::ReleaseQuietly(file);
    return read;
}

} // namespace

// Returns whether every used slot has a name. The user is counted before anything can fail, so the
// caller must release it even after a false result.
bool CollectArchiveNames(Archive* archive)
{
    ArchiveNameSet& names = NameSetOf(archive);
    ++names.m_users;
    if (names.m_collected)
        return names.m_complete;

    LoadArchiveTables(archive);
    UnnamedEntries entries(archive);
    // The special files go in before the listfile is read, because the call below asks the set
    // whether a listfile exists.
    for (const char* special : {k_listfileName, k_attributesName, k_signatureName})
        if (entries.Name(special))
            names.Add(special, 0);
    names.m_listfileUnreadable =
        !ReadListfileNames(archive, names.Contains(k_listfileName), &entries, &names);

    // Set for an incomplete result too, so that later users get the same answer without reading
    // again.
    names.m_collected = true;
    names.m_complete = entries.Unnamed() == 0;
    if (!names.m_complete)
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->m_name);
    return names.m_complete;
}

// A release without a matching user is ignored, which keeps the unsigned count from wrapping below
// zero.
void ReleaseArchiveNames(Archive* archive)
{
    ArchiveNameSet* names = archive->m_nameSet;
    if (!names || names->m_users == 0)
        return;
    if (--names->m_users == 0)
        names->Clear();
}

// Declares an empty set complete without looking at the hash table and leaves exactly one user,
// whatever the count was. Names added afterwards through AddArchiveName extend it.
void MarkArchiveNamesComplete(Archive* archive)
{
    ArchiveNameSet& names = NameSetOf(archive);
    names.Clear();
    names.m_collected = true;
    names.m_complete = true;
    names.m_users = 1;
}

// Does not create a set: without one there is nothing to drop.
void DropArchiveName(Archive* archive, const char* name)
{
    if (archive->m_nameSet && name)
        archive->m_nameSet->RemoveByHashPair(name);
}

// Deletes the set whatever its user count, so no user may still rely on it.
void FreeArchiveNames(Archive* archive)
{
    delete archive->m_nameSet;
    archive->m_nameSet = nullptr;
}

// Creates the set if needed but does not mark it collected, so a later collection still reads the
// archive.
void AddArchiveName(Archive* archive, const char* name)
{
    if (name)
        NameSetOf(archive).Add(name, 1);
}

std::uint32_t GetArchiveNameUsers(const Archive* archive)
{
    return archive->m_nameSet ? archive->m_nameSet->m_users : 0;
}

// Parses the whole file before storing anything, so one that cannot be read or parsed leaves the
// block data untouched.
bool ReadAttributesFile(Archive* archive)
{
    const std::uint32_t blockCount = GetBlockCount(archive);
    IODarqaUnit* file = nullptr;
    if (!KFileOpenFileEx(archive, k_attributesName, k_noDigest, k_lookupInternal, &file))
        return false;
    // The size is checked before anything is allocated: it comes from a table nothing vouches for.
    std::int64_t fileSize = -1;
    const std::uint32_t size = file->GetSize(&fileSize) ? static_cast<std::uint32_t>(fileSize) : 0xFFFFFFFFu;
    bool read = size >= k_attributesHeaderSize && size <= AttributesSizeLimit(blockCount);
    ByteBuffer contents(read ? size : 0);
    if (read)
        read = file->Read(contents.Data(), 0, size, nullptr);
    IOUnit::ReleaseQuietly(file);

    AttributesLayout layout;
    if (!read || !ParseAttributes(contents.Data(), contents.Size(), blockCount, &layout))
        return false;
    // Checksums, times and digests are each optional; the check flag is reset for every block
    // either way.
    for (std::uint32_t block = 0; block < blockCount; ++block)
    {
        if (layout.crcs)
            StoreFileCRC(archive, block, layout.CRC(block));
        if (layout.times)
            StoreFileTime(archive, block, layout.Time(block));
        if (layout.digests)
            StoreFileDigest(archive, block, layout.Digest(block));
        StoreDigestCheckFlag(archive, block, 0);
    }
    return true;
}

// The digest must hold 16 bytes. In the plain block table, an index out of range is ignored.
void StoreFileDigest(Archive* archive, std::uint32_t blockIndex, const std::uint8_t digest[16])
{
    if (archive->m_compactBlocks)
    {
        StoreCompactDigest(archive, blockIndex, digest);
        return;
    }
    if (blockIndex < archive->m_blockTable.size())
        std::copy_n(digest, 16, archive->m_blockTable[blockIndex].m_md5);
}

// Moves every used entry into a new table of slotCount slots. The start slot comes from a hash of
// its own that the table does not store, so each entry's name is needed. The old table stays in
// place until all entries have moved, so a false result changes neither table nor header.
bool ResizeHashTable(Archive* archive, std::uint32_t slotCount)
{
    // Only a power of two passes: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
    if (slotCount == 0 || (slotCount & (slotCount - 1)) != 0)
        return false;
    struct Named
    {
        std::uint64_t pair;
        // Points at a key inside the name set, so it is valid only while the set is held.
        const std::string* name;
    };
    std::vector<Named> byPair;
    const bool complete = CollectArchiveNames(archive);
    if (complete)
    {
        byPair.reserve(archive->m_nameSet->Size());
        for (const auto& entry : archive->m_nameSet->Names())
            byPair.push_back({HashArchiveNamePair(entry.first.c_str()), &entry.first});
        std::sort(byPair.begin(), byPair.end(),
                  [](const Named& a, const Named& b) { return a.pair < b.pair; });
    }
    // The names are needed until the table is built; the user is given back on every path.
    struct Release
    {
        Archive* archive;
        ~Release() { ReleaseArchiveNames(archive); }
    } release{archive};
    if (!complete)
        return false;

    HashEntry empty;
    empty.m_nameHashA = empty.m_nameHashB = k_hashEntryEmpty;
    empty.m_locale = 0xFFFF;
    empty.m_platform = empty.m_reserved = 0xFF;
    empty.m_blockIndex = k_hashEntryEmpty;
    std::vector<HashEntry> table(slotCount, empty);
    for (const HashEntry& entry : archive->m_hashTable)
    {
        if (!IsUsedSlot(entry))
            continue;
        const std::uint64_t pair = (std::uint64_t{entry.m_nameHashA} << 32) | entry.m_nameHashB;
        auto named = std::lower_bound(byPair.begin(), byPair.end(), pair,
                                      [](const Named& n, std::uint64_t value) { return n.pair < value; });
        if (named == byPair.end() || named->pair != pair)
            return false;
        // Starts where FindHashEntry will: with 16 slots, hash 0x1234 gives slot 4, and a taken
        // slot moves the entry to the next.
        std::uint32_t slot = HashArchiveName(named->name->c_str(), k_hashSlot) & (slotCount - 1);
        std::uint32_t probed = 0;
        while (IsUsedSlot(table[slot]))
        {
            // Once every slot has been tried the table is full: more used entries than slots end
            // here.
            if (++probed == slotCount)
                return false;
            slot = (slot + 1) & (slotCount - 1);
        }
        // Copied whole, so block index, locale and platform are kept. Deleted slots are not
        // carried over.
        table[slot] = entry;
    }
    archive->m_hashTable = std::move(table);
    archive->m_header.m_hashCount = slotCount;
    return true;
}

} // namespace Velmoran::Darqa
