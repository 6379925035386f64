// Placeholder until compact tables land: archives keep their loaded hash and block tables.
#include "archive/Archive.h"

namespace Velmoran::Darqa
{

void BuildCompactBlockTable(Archive*) {}

void BuildCompactNameTable(Archive*) {}

void FreeCompactTables(Archive*) {}

std::int32_t FindCompactName(Archive*, std::uint64_t)
{
    return -1;
}

bool GetCompactBlock(Archive*, std::uint32_t, BlockInfo*)
{
    return false;
}

bool SetCompactBlock(Archive*, std::uint32_t, const BlockInfo&)
{
    return false;
}

void StoreFileCRC(Archive* archive, std::uint32_t blockIndex, std::uint32_t crc)
{
    if (blockIndex < archive->m_blockTable.size())
    {
        archive->m_blockTable[blockIndex].m_crc32 = crc;
    }
}

void StoreFileTime(Archive* archive, std::uint32_t blockIndex, std::uint64_t time)
{
    if (blockIndex < archive->m_blockTable.size())
    {
        archive->m_blockTable[blockIndex].m_fileTime = time;
    }
}

void StoreDigestCheckFlag(Archive* archive, std::uint32_t blockIndex, std::uint32_t flag)
{
    if (blockIndex < archive->m_blockTable.size())
    {
        archive->m_blockTable[blockIndex].m_digestCheck = flag;
    }
}

void StoreCompactDigest(Archive*, std::uint32_t, const std::uint8_t*) {}

} // namespace Velmoran::Darqa
