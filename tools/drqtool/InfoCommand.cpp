// drqtool info ARCHIVE: where the archive lies in its file and the fields of its header, one
// "key: value" a line. Offsets are as the header holds them (relative to the header position);
// positions are absolute in the file.
#include "tools/drqtool/Commands.h"

#include "core/Error.h"

#include <cinttypes>
#include <cstdio>

namespace DrqTool
{

int InfoCommand(int argc, char** argv)
{
    int status = 0;
    KFileArchiveHandle archive = StartArchiveCommand(argc, argv, 2, &status);
    if (!archive)
    {
        return status;
    }
    KFileArchiveInfo info;
    Velmoran::SetErrorChain(nullptr);
    if (!KFileGetArchiveInfo(archive, &info))
    {
        status = FailWithArchiveError(argv[1]);
        KFileCloseArchiveQuietly(archive);
        return status;
    }
    std::printf("header position: %" PRIu64 "\n", info.m_headerPosition);
    std::printf("archive end: %" PRIu64 "\n", info.m_archiveEnd);
    std::printf("user data position: %" PRIu64 "\n", info.m_userDataPosition);
    std::printf("user data size: %u\n", info.m_userDataSize);
    std::printf("header size: %u\n", info.m_headerSize);
    std::printf("archive size: %u\n", info.m_archiveSize);
    std::printf("format version: %u\n", info.m_formatVersion);
    std::printf("sector size shift: %u\n", info.m_sectorShift);
    std::printf("sector size: %u\n", info.m_sectorSize);
    std::printf("hash table offset: %" PRIu64 "\n", info.m_hashTableOffset);
    std::printf("hash table entries: %u\n", info.m_hashCount);
    std::printf("block table offset: %" PRIu64 "\n", info.m_blockTableOffset);
    std::printf("block table entries: %u\n", info.m_blockCount);
    std::printf("extended block table offset: %" PRIu64 "\n", info.m_extendedBlockTableOffset);
    KFileCloseArchiveQuietly(archive);
    return 0;
}

} // namespace DrqTool
