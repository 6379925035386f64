// Builds small archives in memory for the tests of opening and lookup: plain files behind an
// archive header, a hash table and a block table laid out end to end as the writer lays them,
// each table stored raw or compressed and enciphered with its key. A test may change the header
// or the table entries before they are stored, to build exactly the damage it wants to see;
// OpenArchiveBytes opens the result from memory.
//
// Threading: one builder per test.
#pragma once

#include "archive/ArchiveFormatInternal.h"
#include "archive/CompressionInternal.h"
#include "archive/FormatConstantsInternal.h"
#include "archive/KFile.h"
#include "archive/NameHashInternal.h"
#include "core/IOUnit.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

struct FixtureFile
{
    std::string m_name;
    std::string m_data;
    std::uint16_t m_locale = 0;
    std::uint32_t m_flags = Darqa::k_blockExists;
    // When set, m_data holds stored bytes (sectors, one compressed piece) that expand to this
    // many; otherwise m_data is the plain content.
    std::uint32_t m_fileSize = ~0U;
};

class ArchiveBuilder
{
public:
    std::vector<FixtureFile> m_files;
    std::uint16_t m_version = 1;
    std::uint32_t m_headerSize = Darqa::k_archiveHeaderSizeV1;
    std::uint16_t m_sectorShift = 3;
    std::uint32_t m_hashCount = 16;
    bool m_compressTables = false;
    // Runs after the entries are made and before anything is stored.
    std::function<void(Darqa::ArchiveHeader&, std::vector<Darqa::HashEntry>&,
                       std::vector<Darqa::BlockEntry>&)>
        m_tamper;

    ArchiveBuilder& Add(std::string name, std::string data, std::uint16_t locale = 0,
                        std::uint32_t flags = Darqa::k_blockExists)
    {
        m_files.push_back({std::move(name), std::move(data), locale, flags});
        return *this;
    }

    // The archive's bytes, header first; positions inside are relative to that header.
    std::vector<std::uint8_t> Build() const
    {
        using namespace Darqa;
        std::uint32_t headerBytes =
            m_headerSize < k_archiveHeaderSizeV1 ? k_archiveHeaderSizeV1 : m_headerSize;
        std::vector<std::uint8_t> out(headerBytes, 0);
        std::vector<BlockEntry> blocks;
        for (const FixtureFile& file : m_files)
        {
            const std::uint32_t fileSize =
                file.m_fileSize != ~0U ? file.m_fileSize : std::uint32_t(file.m_data.size());
            blocks.push_back(
                {std::uint32_t(out.size()), std::uint32_t(file.m_data.size()), fileSize, file.m_flags});
            out.insert(out.end(), file.m_data.begin(), file.m_data.end());
        }
        HashEntry empty;
        std::memset(&empty, 0xFF, sizeof empty);
        std::vector<HashEntry> hashes(m_hashCount, empty);
        for (std::uint32_t i = 0; i < m_files.size(); ++i)
        {
            const char* name = m_files[i].m_name.c_str();
            std::uint32_t slot = HashArchiveName(name, k_hashSlot) & (m_hashCount - 1);
            while (hashes[slot].m_blockIndex != k_hashEntryEmpty)
            {
                slot = (slot + 1) & (m_hashCount - 1);
            }
            hashes[slot] = {HashArchiveName(name, k_hashNameA),
                            HashArchiveName(name, k_hashNameB),
                            m_files[i].m_locale,
                            0,
                            0,
                            i};
        }
        ArchiveHeader header{};
        header.m_magic = k_archiveMagic;
        header.m_headerSize = m_headerSize;
        header.m_version = m_version;
        header.m_sectorShift = m_sectorShift;
        header.m_hashCount = m_hashCount;
        header.m_blockCount = std::uint32_t(blocks.size());
        if (m_tamper)
        {
            m_tamper(header, hashes, blocks);
        }

        std::vector<std::uint8_t> hashBytes(hashes.size() * k_hashEntrySize);
        for (std::size_t i = 0; i < hashes.size(); ++i)
        {
            StoreHashEntry(hashes[i], hashBytes.data() + i * k_hashEntrySize);
        }
        std::vector<std::uint8_t> blockBytes(blocks.size() * k_blockEntrySize);
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            StoreBlockEntry(blocks[i], blockBytes.data() + i * k_blockEntrySize);
        }
        if (header.m_hashTableOffset == 0)
        {
            header.m_hashTableOffset = std::uint32_t(out.size());
        }
        AppendTable(out, hashBytes, k_hashTableKey);
        if (header.m_blockTableOffset == 0)
        {
            header.m_blockTableOffset = std::uint32_t(out.size());
        }
        AppendTable(out, blockBytes, k_blockTableKey);
        header.m_archiveSize = std::uint32_t(out.size());
        std::uint8_t stored[k_archiveHeaderSizeV1] = {};
        StoreArchiveHeader(header, stored);
        std::memcpy(out.data(), stored, k_archiveHeaderSizeV1);
        return out;
    }

    // A user-data header at 0 whose offset points to the archive at `headerPosition`.
    static std::vector<std::uint8_t> WithUserData(const std::vector<std::uint8_t>& archive,
                                                  std::uint32_t headerPosition, std::uint32_t userDataSize)
    {
        std::vector<std::uint8_t> out(headerPosition, 0x55);
        Darqa::StoreUserDataHeader({Darqa::k_userDataMagic, userDataSize, headerPosition}, out.data());
        out.insert(out.end(), archive.begin(), archive.end());
        return out;
    }

    // The archive appended behind `before` bytes of other data.
    static std::vector<std::uint8_t> Appended(const std::vector<std::uint8_t>& archive, std::size_t before,
                                              std::size_t after = 0)
    {
        std::vector<std::uint8_t> out(before, 0x33);
        out.insert(out.end(), archive.begin(), archive.end());
        out.insert(out.end(), after, 0x44);
        return out;
    }

private:
    void AppendTable(std::vector<std::uint8_t>& out, std::vector<std::uint8_t> table, std::uint32_t key) const
    {
        if (m_compressTables && !table.empty())
        {
            std::vector<std::uint8_t> packed(table.size() + 64);
            std::uint32_t size = std::uint32_t(packed.size());
            std::uint32_t checksum = 0;
            const Darqa::CompressionPair zlib{Darqa::k_compressZlib, 0};
            Darqa::System_KComp::Compress(packed.data(), &size, &checksum, table.data(),
                                          std::uint32_t(table.size()), 1, &zlib);
            packed.resize(size);
            table = std::move(packed);
        }
        Darqa::EncipherWords(table.data(), table.size(), key);
        out.insert(out.end(), table.begin(), table.end());
    }
};

// Opens bytes (a built archive or a damaged one) from a memory unit that logs nothing. The test's
// reference to the unit is dropped, so the archive holds the only one, unless keep is given: it
// then receives the unit with that reference still held.
inline KFileArchiveHandle OpenArchiveBytes(std::vector<std::uint8_t> bytes, const char* name,
                                           std::uint32_t priority = 0, std::uint32_t flags = 0,
                                           IOMemoryUnit** keep = nullptr)
{
    IOMemoryUnit* unit = IOMemoryUnit::Create(std::move(bytes));
    unit->SetLogging(false);
    KFileArchiveHandle archive = nullptr;
    (void)KFileOpenArchiveFromIOUnit(unit, name, priority, flags, &archive);
    if (keep)
    {
        *keep = unit;
    }
    else
    {
        IOUnit::ReleaseQuietly(unit);
    }
    return archive;
}

} // namespace Velmoran::Testing
