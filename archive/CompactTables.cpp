/*
 * Packs an archive's block table into bit fields and its name lookup into a hashed index, then
 * routes record access to them. BuildCompactBlockTable comes first, because BuildCompactNameTable
 * stores part of each name's hash beside the packed blocks. Both finish the replacement before
 * they empty the original vector, so a failed build leaves that vector in use. Afterwards
 * FindCompactName turns a hash into a block index, which GetCompactBlock unpacks, while the Store
 * functions update single fields.
 */
#include "archive/CompactTablesInternal.h"

#include "archive/KFile.h"
#include "archive/Listfile.h"
#include "archive/NameHashInternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Darqa
{

BlockMaxima ScanBlockMaxima(const std::vector<BlockInfo>& blocks)
{
    BlockMaxima maxima;
    for (const BlockInfo& block : blocks)
    {
        maxima.m_position = std::max(maxima.m_position, block.m_position);
        maxima.m_storedSize = std::max(maxima.m_storedSize, block.m_storedSize);
        maxima.m_fileSize = std::max(maxima.m_fileSize, block.m_fileSize);
        // Entries store an index into this list instead of the flags, so the order in which values
        // are first seen must stay fixed once entries are written.
        if (std::find(maxima.m_flagValues.begin(), maxima.m_flagValues.end(), block.m_flags) ==
            maxima.m_flagValues.end())
            maxima.m_flagValues.push_back(block.m_flags);
    }
    return maxima;
}

// Sizes only the side arrays that openFlags asks for. An array left empty marks its field as not
// kept, and the Store and Get methods test for that.
void CompactBlockTable::Init(uint32_t count, uint32_t openFlags)
{
    *this = CompactBlockTable();
    m_count = count;
    m_openFlags = openFlags;
    if (openFlags & k_openKeepCRCs)
        m_crcs.assign(count, 0);
    if (openFlags & k_openKeepDigests)
        m_digests.assign(count, {});
    if (openFlags & k_openKeepFileTimes)
        m_times.assign(count, 0);
}

bool CompactBlockTable::Build(const std::vector<BlockInfo>& blocks)
{
    BlockMaxima maxima = ScanBlockMaxima(blocks);
    m_flagValues = std::move(maxima.m_flagValues);
    m_positionWidth = BitLength(maxima.m_position);
    m_fileSizeWidth = BitLength(maxima.m_fileSize);
    m_storedSizeWidth = BitLength(maxima.m_storedSize);
    // A single flag value needs no bits, since a zero-width field reads as 0.
    m_flagIndexWidth = m_flagValues.size() > 1 ? BitLength(m_flagValues.size()) : 0;
    m_digestFlagWidth = (m_openFlags & k_openKeepDigestFlags) ? 1 : 0;
    // For example, a top position of 0xFFFFF (20 bits), file size 5000 (13), stored size 3000
    // (12), three flag values (2) and the digest bit (1) make 48 bits, so entry 2 starts at bit
    // 96.
    m_entryWidth =
        m_positionWidth + m_fileSizeWidth + m_storedSizeWidth + m_flagIndexWidth + m_digestFlagWidth;
    m_entries.Create(uint64_t(m_count) * m_entryWidth, 0);
    for (uint32_t i = 0; i < m_count && i < blocks.size(); ++i)
    {
        uint64_t flagIndex =
            std::find(m_flagValues.begin(), m_flagValues.end(), blocks[i].m_flags) - m_flagValues.begin();
        if (!WriteFields(i, blocks[i], flagIndex))
            return false;
        StoreCRC(i, blocks[i].m_crc32);
        StoreTime(i, blocks[i].m_fileTime);
        StoreDigest(i, blocks[i].m_md5);
    }
    return true;
}

bool CompactBlockTable::WriteFields(uint32_t index, const BlockInfo& info, uint64_t flagIndex)
{
    auto fits = [](uint64_t value, uint32_t width) { return BitLength(value) <= width; };
    // All fields are tested before the first is written, so a refusal leaves the entry whole.
    // BitArray::Write would silently cut a value too wide for its field. The widths date from
    // Build, so a later value needing more bits than the largest seen then is refused.
    if (index >= m_count || !fits(info.m_position, m_positionWidth) ||
        !fits(info.m_fileSize, m_fileSizeWidth) || !fits(info.m_storedSize, m_storedSizeWidth) ||
        !fits(flagIndex, m_flagIndexWidth))
        return false;
    uint64_t at = uint64_t(index) * m_entryWidth;
    m_entries.Write(at, m_positionWidth, info.m_position);
    at += m_positionWidth;
    m_entries.Write(at, m_fileSizeWidth, info.m_fileSize);
    at += m_fileSizeWidth;
    m_entries.Write(at, m_storedSizeWidth, info.m_storedSize);
    at += m_storedSizeWidth;
    m_entries.Write(at, m_flagIndexWidth, flagIndex);
    at += m_flagIndexWidth;
    m_entries.Write(at, m_digestFlagWidth, info.m_digestCheck ? 1 : 0);
    return true;
}

// Walks the fields in the order WriteFields laid them down; the two must change together.
bool CompactBlockTable::Get(uint32_t index, BlockInfo* out) const
{
    *out = BlockInfo();
    if (index >= m_count || m_flagValues.empty())
        return false;
    uint64_t at = uint64_t(index) * m_entryWidth, value = 0;
    m_entries.Read(at, m_positionWidth, &out->m_position);
    at += m_positionWidth;
    m_entries.Read(at, m_fileSizeWidth, &value);
    out->m_fileSize = uint32_t(value);
    at += m_fileSizeWidth;
    m_entries.Read(at, m_storedSizeWidth, &value);
    out->m_storedSize = uint32_t(value);
    at += m_storedSizeWidth;
    uint64_t flagIndex = 0;
    m_entries.Read(at, m_flagIndexWidth, &flagIndex);
    // The index field can encode numbers beyond the list: three values use 2 bits, which can also
    // hold 3.
    if (flagIndex >= m_flagValues.size())
        return false;
    out->m_flags = m_flagValues[size_t(flagIndex)];
    at += m_flagIndexWidth;
    m_entries.Read(at, m_digestFlagWidth, &value);
    out->m_digestCheck = uint32_t(value);
    if (!m_crcs.empty())
        out->m_crc32 = m_crcs[index];
    if (!m_digests.empty())
        std::memcpy(out->m_md5, m_digests[index].data(), 16);
    if (!m_times.empty())
        out->m_fileTime = m_times[index];
    return true;
}

// Can only take flags that Build already saw, as the list does not grow here. The side arrays
// change only after the packed fields were accepted.
bool CompactBlockTable::Set(uint32_t index, const BlockInfo& info)
{
    auto found = std::find(m_flagValues.begin(), m_flagValues.end(), info.m_flags);
    if (found == m_flagValues.end() || !WriteFields(index, info, uint64_t(found - m_flagValues.begin())))
        return false;
    StoreCRC(index, info.m_crc32);
    StoreTime(index, info.m_fileTime);
    StoreDigest(index, info.m_md5);
    return true;
}

void CompactBlockTable::StoreCRC(uint32_t index, uint32_t crc)
{
    if (index < m_crcs.size())
        m_crcs[index] = crc;
}

void CompactBlockTable::StoreTime(uint32_t index, uint64_t time)
{
    if (index < m_times.size())
        m_times[index] = time;
}

void CompactBlockTable::StoreDigest(uint32_t index, const uint8_t digest[16])
{
    if (index < m_digests.size())
        std::memcpy(m_digests[index].data(), digest, 16);
}

void CompactBlockTable::StoreFlagBit(uint32_t index, uint32_t bit)
{
    if (m_digestFlagWidth == 0 || index >= m_count)
        return;
    // The digest bit is the last of its entry: with 48-bit entries, index 2 puts it at bit 2 * 48
    // + 47 = 143.
    m_entries.Write(uint64_t(index) * m_entryWidth + m_entryWidth - m_digestFlagWidth, 1, bit ? 1 : 0);
}

// Starts over with zeroed hashes, one per block; width 0 leaves no storage, which
// BuildCompactNameTable uses after a failure.
void CompactBlockTable::CreateNameHashes(uint32_t width)
{
    m_nameHashWidth = width;
    m_nameHashes.Create(uint64_t(m_count) * width, 0);
}

bool CompactBlockTable::WriteNameHash(uint32_t index, uint64_t rest)
{
    return index < m_count && m_nameHashes.Write(uint64_t(index) * m_nameHashWidth, m_nameHashWidth, rest);
}

bool CompactBlockTable::ReadNameHash(uint32_t index, uint64_t* rest) const
{
    return index < m_count && m_nameHashes.Read(uint64_t(index) * m_nameHashWidth, m_nameHashWidth, rest);
}

namespace
{

constexpr uint32_t k_tagBits = 8;
constexpr uint32_t k_restBits = CompactNameTable::k_hashBits - k_tagBits;

// A name hash cut up for storage: m_tag goes into the slot as a quick first test, m_rest goes
// beside the block, and m_slot is where probing starts.
struct HashParts
{
    uint64_t m_slot;
    uint8_t m_tag;
    uint64_t m_rest;
};

HashParts SplitHash(uint64_t nameHash64, uint64_t capacity)
{
    // The top bit makes every tag at least 0x80, so a used slot never reads as empty.
    uint64_t h = nameHash64 | (uint64_t(1) << (CompactNameTable::k_hashBits - 1));
    return {h % capacity, uint8_t(h >> k_restBits), h & ((uint64_t(1) << k_restBits) - 1)};
}

} // namespace

bool CompactNameTable::Create(uint32_t blockCount)
{
    // Leaves about a quarter of the slots free: 75 blocks get 100. Tiny tables can fill up, as 2
    // blocks get 2 slots, so the probe loops also end after one full circle.
    m_capacity = uint64_t(blockCount) * 100 / 75;
    if (m_capacity == 0)
        return false;
    m_indexWidth = BitLength(blockCount);
    m_tags.assign(size_t(m_capacity), 0);
    m_indexes.Clear();
    m_named.assign(blockCount, false);
    return true;
}

bool CompactNameTable::Insert(uint64_t nameHash64, uint32_t blockIndex, CompactBlockTable& blocks)
{
    // A second name for one block would overwrite the first one's hash bits and make it
    // unfindable: refuse it, so the hash table stays in charge.
    if (m_capacity == 0 || blockIndex >= m_named.size() || m_named[blockIndex])
        return false;
    // Created on the first insert, so Find can take an empty array to mean no names.
    if (m_indexes.IsEmpty())
        m_indexes.Create(m_capacity * m_indexWidth, 0xFF);
    HashParts parts = SplitHash(nameHash64, m_capacity);
    uint64_t slot = parts.m_slot;
    do
    {
        if (m_tags[size_t(slot)] == 0)
        {
            m_indexes.Write(slot * m_indexWidth, m_indexWidth, blockIndex);
            m_tags[size_t(slot)] = parts.m_tag;
            m_named[blockIndex] = true;
            return blocks.WriteNameHash(blockIndex, parts.m_rest);
        }
        uint64_t index = 0, rest = 0;
        // The cheap tag test comes first; only a match goes on to the index and the block's stored
        // bits. Full agreement means the same hash is already present, and it is refused.
        if (m_tags[size_t(slot)] == parts.m_tag &&
            m_indexes.Read(slot * m_indexWidth, m_indexWidth, &index) &&
            blocks.ReadNameHash(uint32_t(index), &rest) && rest == parts.m_rest)
            return false;
        // Linear probing wraps at the end: with capacity 4 and start 3 the order is 3, 0, 1, 2.
        slot = (slot + 1) % m_capacity;
    } while (slot != parts.m_slot);
    return false;
}

int32_t CompactNameTable::Find(uint64_t nameHash64, const CompactBlockTable& blocks) const
{
    if (m_capacity == 0 || m_indexes.IsEmpty())
        return -1;
    HashParts parts = SplitHash(nameHash64, m_capacity);
    uint64_t slot = parts.m_slot;
    do
    {
        uint8_t tag = m_tags[size_t(slot)];
        // Insert takes the first empty slot on this same path, so an empty one proves the hash was
        // not stored.
        if (tag == 0)
            return -1;
        uint64_t index = 0, rest = 0;
        if (tag == parts.m_tag && m_indexes.Read(slot * m_indexWidth, m_indexWidth, &index) &&
            blocks.ReadNameHash(uint32_t(index), &rest) && rest == parts.m_rest)
            return int32_t(index);
        slot = (slot + 1) % m_capacity;
    } while (slot != parts.m_slot);
    return -1;
}

// The hooks the table loader and the record access call.

void BuildCompactBlockTable(Archive* archive)
{
    auto* table = new CompactBlockTable();
    table->Init(uint32_t(archive->m_blockTable.size()), archive->m_openFlags);
    if (!table->Build(archive->m_blockTable))
    {
        delete table;
        return;
    }
    delete archive->m_compactBlocks;
    archive->m_compactBlocks = table;
    archive->m_blockTable.clear();
    archive->m_blockTable.shrink_to_fit();
}

namespace
{

bool AddListfileNames(Archive* archive, CompactNameTable& names)
{
    void* buffer = nullptr;
    uint32_t size = 0;
    // A missing listfile counts as empty: the special names still follow. One that exists but
    // cannot be loaded would leave every listed file unfindable: the hash table stays instead.
    if (!KFileLoadFile(archive, k_listfileName, &buffer, &size, 0, 0))
    {
        if (FindHashEntry(archive, k_listfileName, true, nullptr) >= 0)
            return false;
        buffer = nullptr;
        size = 0;
    }
    ListfileTokenizer tokenizer;
    BeginListfileTokenizer(&tokenizer, static_cast<char*>(buffer), size);
    bool ok = true;
    // One name without a hash entry, or one that Insert refuses, ends the loop and fails the whole
    // build, because a partial index would report listed files as absent.
    while (const char* name = ok ? NextListfileName(&tokenizer) : nullptr)
    {
        int32_t hashIndex = FindHashEntry(archive, name, true, nullptr);
        ok = hashIndex >= 0 &&
             names.Insert(NameHash64(name), archive->m_hashTable[size_t(hashIndex)].m_blockIndex,
                          *archive->m_compactBlocks);
    }
    std::free(buffer);
    return ok;
}

} // namespace

void BuildCompactNameTable(Archive* archive)
{
    CompactBlockTable* blocks = archive->m_compactBlocks;
    if (!blocks)
        return;
    // Must precede the inserts, which store each hash remainder in this array.
    blocks->CreateNameHashes(k_restBits);
    auto* names = new CompactNameTable();
    if (!names->Create(blocks->Count()) || !AddListfileNames(archive, *names))
    {
        delete names;
        blocks->CreateNameHashes(0);
        return;
    }
    delete archive->m_compactNames;
    archive->m_compactNames = names;
    archive->m_hashTable.clear();
    archive->m_hashTable.shrink_to_fit();
}

// Nulling the pointers tells the hooks below that no compact table exists, and makes a second call
// harmless.
void FreeCompactTables(Archive* archive)
{
    delete archive->m_compactNames;
    archive->m_compactNames = nullptr;
    delete archive->m_compactBlocks;
    archive->m_compactBlocks = nullptr;
}

int32_t FindCompactName(Archive* archive, uint64_t nameHash64)
{
    if (!archive->m_compactNames || !archive->m_compactBlocks)
        return -1;
    return archive->m_compactNames->Find(nameHash64, *archive->m_compactBlocks);
}

// Has no fallback to m_blockTable, so false can also mean that no compact table exists, in which
// case out is left untouched.
bool GetCompactBlock(Archive* archive, uint32_t index, BlockInfo* out)
{
    return archive->m_compactBlocks && archive->m_compactBlocks->Get(index, out);
}

bool SetCompactBlock(Archive* archive, uint32_t index, const BlockInfo& info)
{
    return archive->m_compactBlocks && archive->m_compactBlocks->Set(index, info);
}

// The compact table takes precedence because BuildCompactBlockTable emptied the vector. An index
// out of range is ignored in both branches.
void StoreFileCRC(Archive* archive, uint32_t blockIndex, uint32_t crc)
{
    if (archive->m_compactBlocks)
        archive->m_compactBlocks->StoreCRC(blockIndex, crc);
    else if (blockIndex < archive->m_blockTable.size())
        archive->m_blockTable[blockIndex].m_crc32 = crc;
}

void StoreFileTime(Archive* archive, uint32_t blockIndex, uint64_t time)
{
    if (archive->m_compactBlocks)
        archive->m_compactBlocks->StoreTime(blockIndex, time);
    else if (blockIndex < archive->m_blockTable.size())
        archive->m_blockTable[blockIndex].m_fileTime = time;
}

// The packed form keeps one bit, so a flag of 4 reads back as 1, and nothing is kept if the table
// was built without k_openKeepDigestFlags.
void StoreDigestCheckFlag(Archive* archive, uint32_t blockIndex, uint32_t flag)
{
    if (archive->m_compactBlocks)
        archive->m_compactBlocks->StoreFlagBit(blockIndex, flag);
    else if (blockIndex < archive->m_blockTable.size())
        archive->m_blockTable[blockIndex].m_digestCheck = flag;
}

// Without a compact table the digest is dropped here, unlike the CRC and time.
void StoreCompactDigest(Archive* archive, uint32_t blockIndex, const uint8_t digest[16])
{
    if (archive->m_compactBlocks)
        archive->m_compactBlocks->StoreDigest(blockIndex, digest);
}

} // namespace Velmoran::Darqa
