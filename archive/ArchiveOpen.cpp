// The header search: finds the archive header in the base unit, directly, behind a user-data
// header, or appended to other data at a 512-byte boundary.
#include "archive/ArchiveInternal.h"

#include "core/Error.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <vector>

namespace Velmoran::Darqa
{
namespace
{

constexpr std::uint32_t k_windowSize = 4096;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > ~0ULL - b ? ~0ULL : a + b;
}

bool HasStreamingDownloadError()
{
    std::vector<ErrorEntry*> entries;
    return CollectErrors(GetErrorChain(), k_errorDomainStreamingDownload, entries);
}

// The header's archive-size field when the end must come from it, else 0. Table counts give the
// true end only for raw tables: a compressed block table ends before its count says, so an end
// taken from counts runs into whatever follows the archive (a signature block, other data) or
// past the unit. The field is trusted only while it covers every table and stays in the unit.
// A block table with no extended table behind it shows that it is compressed only through the
// field, by an end short of its count; where every table reads as raw, the counts' end stands.
std::uint64_t StoredArchiveSize(const ArchiveHeader& header, std::uint64_t position, std::uint64_t total)
{
    const std::uint64_t hashPosition = header.HashTablePosition();
    const std::uint64_t blockPosition = header.BlockTablePosition();
    const std::uint64_t extendedPosition = header.m_extendedBlockTableOffset;
    const std::uint64_t size = header.m_archiveSize;
    const bool hashCompressed =
        std::uint32_t(header.m_blockTableOffset - header.m_hashTableOffset) != 16ULL * header.m_hashCount;
    const bool blockCompressed =
        extendedPosition != 0
            ? std::uint32_t(extendedPosition) - header.m_blockTableOffset != 16ULL * header.m_blockCount
            : size < SaturatingAdd(blockPosition, 16ULL * header.m_blockCount);
    if (!hashCompressed && !blockCompressed)
    {
        return 0;
    }
    const std::uint64_t hashEnd = hashCompressed ? blockPosition : hashPosition + 16ULL * header.m_hashCount;
    bool covers = position <= total && size <= total - position && size >= hashEnd && size > blockPosition &&
                  size > hashPosition;
    if (extendedPosition != 0)
    {
        covers = covers && size >= SaturatingAdd(extendedPosition, 2ULL * header.m_blockCount);
    }
    return covers ? size : 0;
}

// The archive end relative to the header for a candidate at position of a unit of total bytes;
// 0 when the header is not valid.
std::uint64_t ValidatedArchiveEnd(const ArchiveHeader& header, std::uint64_t position, std::uint64_t total)
{
    // A shift that leaves no sector size would divide by zero when files are read.
    if (!IsValidHeaderSize(header) || SectorSizeOf(header) == 0)
    {
        return 0;
    }
    std::uint64_t extendedEnd =
        header.m_extendedBlockTableOffset == 0
            ? 0
            : SaturatingAdd(header.m_extendedBlockTableOffset, 2ULL * header.m_blockCount);
    std::uint64_t hashEnd = SaturatingAdd(header.HashTablePosition(), 16ULL * header.m_hashCount);
    std::uint64_t blockEnd = SaturatingAdd(header.BlockTablePosition(), 16ULL * header.m_blockCount);
    std::uint64_t last = std::max({extendedEnd, hashEnd, blockEnd});
    std::uint64_t end = last < total ? last : total;
    if (std::uint64_t stored = StoredArchiveSize(header, position, total); stored != 0)
    {
        end = stored;
    }
    if (end <= header.HashTablePosition() || end <= header.BlockTablePosition())
    {
        return 0;
    }
    return end;
}

} // namespace

bool OpenArchive(Archive* archive, std::uint32_t openFlags, Archive** out, std::uint64_t* searchedEnd)
{
    *out = nullptr;
    std::uint64_t searchedIgnored = 0;
    if (!searchedEnd)
    {
        searchedEnd = &searchedIgnored;
    }
    *searchedEnd = 0;
    IOUnit* unit = archive->m_baseUnit;
    std::int64_t signedTotal = -1;
    if (!unit || !unit->GetSize(&signedTotal) || signedTotal < 0)
    {
        // Callers test the last error after a failed open, so it must not keep an older value.
        SetArchiveLastError(0);
        ReleaseArchive(archive);
        return false;
    }
    const std::uint64_t total = std::uint64_t(signedTotal);
    const bool lastHeader = (openFlags & k_openLastHeader) != 0;
    const bool atStart = (openFlags & k_openHeaderAtStart) != 0;

    std::vector<std::uint8_t> window(k_windowSize);
    std::uint64_t windowStart = 0;
    std::uint32_t windowBytes = 0; // 0: nothing read
    bool secondPass = false;
    bool haveCandidate = false;
    std::uint64_t candidate = 0;
    std::uint64_t userDataPosition = 0;
    std::uint32_t userDataSize = 0;
    std::uint64_t position = 0;

    for (;;)
    {
        bool endOfStream =
            total <= std::uint64_t(k_archiveHeaderReadSize) || position >= total - k_archiveHeaderReadSize;
        if (!endOfStream && !(windowBytes > 0 && position >= windowStart &&
                              position - windowStart + k_archiveHeaderReadSize <= windowBytes))
        {
            std::uint32_t want = std::uint32_t(std::min<std::uint64_t>(k_windowSize, total - position));
            std::uint32_t got = 0;
            if (!unit->Read(window.data(), std::int64_t(position), want, &got))
            {
                if (HasStreamingDownloadError())
                {
                    SetArchiveError(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - HTTP error - %s",
                                    archive->m_name);
                    ReleaseArchive(archive);
                    return false;
                }
                got = 0;
            }
            windowStart = position;
            windowBytes = got;
            *searchedEnd = std::max(*searchedEnd, position + want);
            endOfStream = got < k_archiveHeaderReadSize;
        }
        // The last valid header is read again (a fresh window) and accepted on the second pass.
        auto startSecondPass = [&]
        {
            if (!lastHeader || !haveCandidate || secondPass)
            {
                return false;
            }
            secondPass = true;
            position = candidate;
            windowBytes = 0;
            return true;
        };
        if (endOfStream)
        {
            if (startSecondPass())
            {
                continue;
            }
            break;
        }

        const std::uint8_t* bytes = window.data() + (position - windowStart);
        std::uint32_t magic = LoadLittle32(bytes);
        if (magic == k_userDataMagic)
        {
            UserDataHeader userData = ParseUserDataHeader(bytes);
            // An offset of 0 would examine the same bytes forever.
            if (userData.m_headerOffset != 0)
            {
                userDataPosition = position + k_userDataHeaderSize;
                userDataSize = userData.m_userDataSize;
                position += userData.m_headerOffset;
                continue;
            }
        }
        else if (magic == k_archiveMagic)
        {
            ArchiveHeader header = ParseArchiveHeader(bytes);
            std::uint64_t end = ValidatedArchiveEnd(header, position, total);
            if (end != 0)
            {
                if (!lastHeader || secondPass)
                {
                    archive->m_header = header;
                    archive->m_headerPosition = position;
                    archive->m_archiveEnd = position + end;
                    archive->m_userDataPosition = userDataPosition;
                    archive->m_userDataSize = userDataSize;
                    archive->m_sectorSize = SectorSizeOf(header);
                    archive->m_checksumFlags = 1;
                    archive->m_compressionMethods = {CompressionPair{2, 0}};
                    RegisterArchive(archive);
                    *out = archive;
                    return true;
                }
                haveCandidate = true;
                candidate = position;
            }
        }
        if (atStart)
        {
            // With both flags the header at the start is the only candidate and still opens.
            if (startSecondPass())
            {
                continue;
            }
            break;
        }
        position += k_headerAlignment;
    }
    SetArchiveError(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE - %s", archive->m_name);
    ReleaseArchive(archive);
    return false;
}

bool ReadArchiveHeaderAgain(Archive* archive)
{
    std::int64_t total = -1;
    std::uint8_t bytes[k_archiveHeaderReadSize];
    if (!archive->m_baseUnit || !archive->m_baseUnit->GetSize(&total) || total < 0 ||
        !ReadArchiveBytes(archive, archive->m_headerPosition, bytes, sizeof bytes) ||
        LoadLittle32(bytes) != k_archiveMagic)
    {
        return false;
    }
    const ArchiveHeader header = ParseArchiveHeader(bytes);
    const std::uint64_t end = ValidatedArchiveEnd(header, archive->m_headerPosition, std::uint64_t(total));
    if (end == 0)
    {
        return false;
    }
    archive->m_header = header;
    archive->m_archiveEnd = archive->m_headerPosition + end;
    archive->m_sectorSize = SectorSizeOf(header);
    return true;
}

} // namespace Velmoran::Darqa
