#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/ArchiveTableWriterInternal.h"
#include "archive/ArchiveWriteInternal.h"
#include "archive/AttributesInternal.h"
#include "archive/FormatConstantsInternal.h"
#include "archive/IODRQFileUnitInternal.h"
#include "archive/Listfile.h"
#include "archive/NameHashInternal.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Velmoran::Darqa
{

namespace
{

// Every step reports its own failure and the rewrite goes on, so one broken table does not keep
// the others from being written; the result remembers that something failed.
struct RewriteResult
{
    bool m_ok = true;
    bool Check(bool step, const char* failure)
    {
        if (!step)
        {
            m_ok = false;
            if (failure)
            {
                std::fputs(failure, stderr);
            }
        }
        return step;
    }
};

// Drops the records of removed files and points every slot at its record's new index. The kept
// table has room for the records of "(listfile)" and "(attributes)" the rewrite adds next: full
// to the last record, it was copied into one of twice the size (5.6 MB more at 100,000 files).
void DropRemovedBlocks(Archive* archive)
{
    std::vector<std::uint32_t> newIndex(archive->m_blockTable.size(), k_hashEntryDeleted);
    std::vector<BlockInfo> kept;
    kept.reserve(std::size_t(std::count_if(archive->m_blockTable.begin(), archive->m_blockTable.end(),
                                           [](const BlockInfo& block) { return (block.m_flags & k_blockExists) != 0; })) +
                 2);
    for (std::size_t i = 0; i < archive->m_blockTable.size(); ++i)
    {
        if (archive->m_blockTable[i].m_flags & k_blockExists)
        {
            newIndex[i] = std::uint32_t(kept.size());
            kept.push_back(archive->m_blockTable[i]);
        }
    }
    for (HashEntry& entry : archive->m_hashTable)
    {
        if (entry.m_blockIndex < newIndex.size())
        {
            // A slot left pointing at a removed record would name a file that is gone.
            entry.m_blockIndex = newIndex[entry.m_blockIndex];
        }
    }
    archive->m_blockTable.swap(kept);
    archive->m_header.m_blockCount = std::uint32_t(archive->m_blockTable.size());
}

bool WriteSpecialFile(Archive* archive, const char* name, std::uint32_t size,
                      const std::vector<std::pair<const void*, std::uint32_t>>& pieces,
                      const char* createFailure, const std::vector<const char*>& writeFailures,
                      const char* closeFailure, RewriteResult* result)
{
    IODarqaUnit* file = nullptr;
    if (!result->Check(KFileCreateFile(archive, name, size, k_createCompressed, &file), createFailure))
    {
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        if (pieces[i].second > 0)
        {
            ok = result->Check(KFileWriteFile(file, pieces[i].first, pieces[i].second), writeFailures[i]) &&
                 ok;
        }
    }
    return result->Check(IOUnit::Release(file), closeFailure) && ok;
}

// The stored bytes of one table at a header-relative position; false when the write failed.
bool WriteTable(Archive* archive, std::uint64_t position, std::vector<std::uint8_t>* image, std::uint32_t key,
                bool compress)
{
    PackTableImage(image, compress, key);
    return image->empty() ||
           archive->m_baseUnit->Write(image->data(), std::int64_t(archive->m_headerPosition + position),
                                      std::uint32_t(image->size()));
}

} // namespace

bool WriteArchiveChanges(Archive* archive)
{
    RewriteResult result;
    // The special files below are new files too: with the hook in place they do not start a
    // second round of changes.
    archive->m_pendingChanges = WriteArchiveChanges;
    archive->m_locale = 0;
    archive->m_platform = 0;
    archive->m_checksumFlags = 1;

    DropRemovedBlocks(archive);

    // Each special file's bytes are freed once written, before the next is made and before the
    // tables are rebuilt: held to the end, they were on top of the rewrite's peak.
    archive->m_writingSpecialFiles = true;
    {
        const std::string listfile = archive->m_nameSet ? BuildListfileText(*archive->m_nameSet) : std::string();
        WriteSpecialFile(archive, k_listfileName, std::uint32_t(listfile.size()),
                         {{listfile.data(), std::uint32_t(listfile.size())}},
                         "*** WriteArchiveChanges: creating listfile failed\n",
                         {"*** WriteArchiveChanges: writing listfile failed\n"},
                         "*** WriteArchiveChanges: closing listfile failed\n", &result);
    }

    {
        // One element more than there are blocks: the last one is "(attributes)" itself.
        const std::uint32_t blocks = std::uint32_t(archive->m_blockTable.size());
        AttributesImage attributes(blocks + 1);
        for (std::uint32_t i = 0; i < blocks; ++i)
        {
            const BlockInfo& block = archive->m_blockTable[i];
            attributes.Set(i, block.m_crc32, block.m_fileTime, block.m_md5);
        }
        WriteSpecialFile(archive, k_attributesName, attributes.FileSize(),
                         {{attributes.Header(), k_attributesHeaderSize},
                          {attributes.CRCs().Data(), attributes.CRCs().Size()},
                          {attributes.Times().Data(), attributes.Times().Size()},
                          {attributes.Digests().Data(), attributes.Digests().Size()}},
                         "*** WriteArchiveChanges: creating attributes file failed\n",
                         {"*** WriteArchiveChanges: writing attributes file header failed\n",
                          "*** WriteArchiveChanges: writing attributes file CRC block failed\n",
                          "*** WriteArchiveChanges: writing attributes file time block failed\n",
                          "*** WriteArchiveChanges: writing attributes file MD5 block failed\n"},
                         "*** WriteArchiveChanges: closing attributes file failed\n", &result);
    }

    archive->m_writingSpecialFiles = false;

    // A failed resize keeps the table it has, which still holds every entry. A size the creator
    // asked for stays while the files fit in it.
    ResizeHashTable(archive, std::max(archive->m_requestedHashCount,
                                      HashSlotCountForBlocks(std::uint32_t(archive->m_blockTable.size()))));

    const std::uint64_t headerPosition = archive->m_headerPosition;
    const bool version0 = archive->m_header.m_version == 0;
    const bool compress = !version0 && archive->m_tablesCompressed;

    std::uint64_t hashPosition = ComputeDataEnd(archive) - headerPosition;
    std::vector<std::uint8_t> hashImage(archive->m_hashTable.size() * k_hashEntrySize);
    for (std::size_t i = 0; i < archive->m_hashTable.size(); ++i)
    {
        StoreHashEntry(archive->m_hashTable[i], hashImage.data() + i * k_hashEntrySize);
    }
    bool tablesWritten = result.Check(WriteTable(archive, hashPosition, &hashImage, k_hashTableKey, compress),
                                      "*** WriteArchiveChanges: writing hash table failed\n");

    std::uint64_t blockPosition = hashPosition + hashImage.size();
    std::vector<std::uint8_t> blockImage(archive->m_blockTable.size() * k_blockEntrySize);
    bool needsExtended = false;
    for (std::size_t i = 0; i < archive->m_blockTable.size(); ++i)
    {
        const BlockInfo& block = archive->m_blockTable[i];
        std::uint64_t offset = block.m_position - headerPosition;
        needsExtended = needsExtended || (offset >> 32) != 0;
        StoreBlockEntry(
            BlockEntry{std::uint32_t(offset), block.m_storedSize, block.m_fileSize, block.m_flags},
            blockImage.data() + i * k_blockEntrySize);
    }
    tablesWritten =
        result.Check(WriteTable(archive, blockPosition, &blockImage, k_blockTableKey, compress), nullptr) &&
        tablesWritten;

    std::uint64_t end = blockPosition + blockImage.size();
    std::uint64_t extendedPosition = 0;
    if (!version0 && needsExtended)
    {
        extendedPosition = end;
        std::vector<std::uint8_t> extended(archive->m_blockTable.size() * 2);
        for (std::size_t i = 0; i < archive->m_blockTable.size(); ++i)
        {
            StoreLittle16(extended.data() + 2 * i,
                          std::uint16_t((archive->m_blockTable[i].m_position - headerPosition) >> 32));
        }
        tablesWritten = result.Check(archive->m_baseUnit->Write(
                                         extended.data(), std::int64_t(headerPosition + extendedPosition),
                                         std::uint32_t(extended.size())),
                                     "*** WriteArchiveChanges: writing extended block table failed\n") &&
                        tablesWritten;
        end += extended.size();
    }

    // The header makes the archive readable again, so it goes last and only over a complete
    // archive: after any failure the zeroed magic stays and the archive does not open. The
    // flush first keeps the tables ahead of the header on the disk as well.
    if (result.m_ok && tablesWritten && result.Check(archive->m_baseUnit->Flush(), nullptr))
    {
        ArchiveHeader header = archive->m_header;
        header.m_magic = k_archiveMagic;
        header.m_headerSize = version0 ? k_archiveHeaderSizeV0 : k_archiveHeaderSizeV1;
        header.m_archiveSize = std::uint32_t(end);
        header.m_hashTableOffset = std::uint32_t(hashPosition);
        header.m_blockTableOffset = std::uint32_t(blockPosition);
        header.m_hashCount = std::uint32_t(archive->m_hashTable.size());
        header.m_blockCount = std::uint32_t(archive->m_blockTable.size());
        header.m_extendedBlockTableOffset = version0 ? 0 : extendedPosition;
        header.m_hashTableOffsetHigh = version0 ? 0 : std::uint16_t(hashPosition >> 32);
        header.m_blockTableOffsetHigh = version0 ? 0 : std::uint16_t(blockPosition >> 32);
        std::uint8_t bytes[k_archiveHeaderSizeV1] = {};
        std::uint32_t size = StoreArchiveHeader(header, bytes);
        result.Check(archive->m_baseUnit->Write(bytes, std::int64_t(headerPosition), size),
                     "*** WriteArchiveChanges: writing archive header failed\n");
    }
    else
    {
        std::fputs("*** WriteArchiveChanges: archive header not written, the archive stays unreadable\n",
                   stderr);
    }

    result.Check(archive->m_baseUnit->SetSize(std::int64_t(headerPosition + end)) &&
                     archive->m_baseUnit->Flush(),
                 "*** WriteArchiveChanges: flushing archive failed\n");

    archive->m_pendingChanges = nullptr;
    ReleaseArchiveNames(archive);
    if (GetArchiveNameUsers(archive) != 0)
    {
        std::fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
    }
    return result.m_ok;
}

} // namespace Velmoran::Darqa
