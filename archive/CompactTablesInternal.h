// Compact in-memory tables for archives opened read-only with many files: the block table
// kept in as few bits per entry as its largest values need, and a name table that finds a
// block by a 64-bit hash of its name, built from the archive's listfile. They replace the
// loaded hash and block tables right after loading; nothing of them is ever stored in a file.
// Threading: built and used under the archive's locks like the tables they replace.
#pragma once

#include "archive/ArchiveInternal.h"
#include "archive/BitArrayInternal.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Velmoran::Darqa
{

// The largest values a block table holds and its distinct flag values in first-seen order.
struct BlockMaxima
{
    uint64_t m_position = 0;
    uint32_t m_storedSize = 0;
    uint32_t m_fileSize = 0;
    std::vector<uint32_t> m_flagValues;
};
BlockMaxima ScanBlockMaxima(const std::vector<BlockInfo>& blocks);

class CompactBlockTable
{
public:
    // Resets the table to count entries and makes the per-file arrays the open flags keep.
    void Init(uint32_t count, uint32_t openFlags);
    // Lays out the fields for the maxima and stores every record; false when a record does not
    // fit (which a scan of the same records rules out).
    bool Build(const std::vector<BlockInfo>& blocks);

    uint32_t Count() const { return m_count; }
    // False when the index is out of range or the entry names no known flag value.
    bool Get(uint32_t index, BlockInfo* out) const;
    // False, with nothing changed, when a value is wider than its field or the flags are not
    // among the table's values: the compact form cannot describe such a record.
    bool Set(uint32_t index, const BlockInfo& info);

    // Each stores only into an array the open flags keep; otherwise nothing happens.
    void StoreCRC(uint32_t index, uint32_t crc);
    void StoreTime(uint32_t index, uint64_t time);
    void StoreDigest(uint32_t index, const uint8_t digest[16]);
    void StoreFlagBit(uint32_t index, uint32_t bit);

    // The low name-hash bits kept per entry for the name table.
    void CreateNameHashes(uint32_t width);
    bool WriteNameHash(uint32_t index, uint64_t rest);
    bool ReadNameHash(uint32_t index, uint64_t* rest) const;

private:
    bool WriteFields(uint32_t index, const BlockInfo& info, uint64_t flagIndex);

    uint32_t m_count = 0;
    uint32_t m_openFlags = 0;
    std::vector<uint32_t> m_flagValues;
    uint32_t m_positionWidth = 0;
    uint32_t m_fileSizeWidth = 0;
    uint32_t m_storedSizeWidth = 0;
    uint32_t m_flagIndexWidth = 0;
    uint32_t m_digestFlagWidth = 0;
    uint32_t m_entryWidth = 0;
    BitArray m_entries;
    std::vector<uint32_t> m_crcs;
    std::vector<std::array<uint8_t, 16>> m_digests;
    std::vector<uint64_t> m_times;
    uint32_t m_nameHashWidth = 0;
    BitArray m_nameHashes;
};

class CompactNameTable
{
public:
    static constexpr uint32_t k_hashBits = 64;

    // A table for blockCount entries; false for an empty archive, which has nothing to find.
    bool Create(uint32_t blockCount);
    // False for a hash already present (a duplicate name, or all 64 bits colliding), a block
    // that already has a name, or a full table.
    bool Insert(uint64_t nameHash64, uint32_t blockIndex, CompactBlockTable& blocks);
    // The block index, or -1.
    int32_t Find(uint64_t nameHash64, const CompactBlockTable& blocks) const;

private:
    uint64_t m_capacity = 0;
    uint32_t m_indexWidth = 0;
    std::vector<uint8_t> m_tags;
    BitArray m_indexes;
    std::vector<bool> m_named;
};

} // namespace Velmoran::Darqa
