// drqtool info ARCHIVE: where the archive lies in its file and the fields of its header, one
// "key: value" a line. Offsets are as the header holds them (relative to the header position);
// positions are absolute in the file.
#include "tools/drqtool/Commands.h"

#include "archive/ArchiveInternal.h"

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
    const Velmoran::Darqa::Archive* a = Velmoran::Darqa::GetArchivePtr(archive, false);
    if (!a)
    {
        return FailWithArchiveError(argv[1]);
    }
    const Velmoran::Darqa::ArchiveHeader& header = a->m_header;
    std::printf("header position: %" PRIu64 "\n", a->m_headerPosition);
    std::printf("archive end: %" PRIu64 "\n", a->m_archiveEnd);
    std::printf("user data position: %" PRIu64 "\n", a->m_userDataPosition);
    std::printf("user data size: %u\n", a->m_userDataSize);
    std::printf("header size: %u\n", header.m_headerSize);
    std::printf("archive size: %u\n", header.m_archiveSize);
    std::printf("format version: %u\n", header.m_version);
    std::printf("sector size shift: %u\n", header.m_sectorShift);
    std::printf("sector size: %u\n", a->m_sectorSize);
    std::printf("hash table offset: %" PRIu64 "\n", header.HashTablePosition());
    std::printf("hash table entries: %u\n", header.m_hashCount);
    std::printf("block table offset: %" PRIu64 "\n", header.BlockTablePosition());
    std::printf("block table entries: %u\n", header.m_blockCount);
    std::printf("extended block table offset: %" PRIu64 "\n", header.m_extendedBlockTableOffset);
    KFileCloseArchive(archive);
    return 0;
}

} // namespace DrqTool
