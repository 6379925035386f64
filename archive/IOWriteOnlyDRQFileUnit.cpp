#include "archive/IOWriteOnlyDRQFileUnitInternal.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveWriteInternal.h"

#include <algorithm>

namespace Velmoran
{

IOWriteOnlyDRQFileUnit* IOWriteOnlyDRQFileUnit::Create(IOUnitContainer* container, Darqa::Archive* archive,
                                                       const char* name, uint32_t blockIndex,
                                                       bool sectorWriter, IOUnit* below)
{
    if (!below)
    {
        return nullptr;
    }
    Darqa::BlockInfo record = {};
    if (!Darqa::GetBlockInfo(archive, blockIndex, &record))
    {
        IOUnit::ReleaseQuietly(below);
        return nullptr;
    }
    return IOUnitDetail::Construct<IOWriteOnlyDRQFileUnit>(container, below, archive, name, blockIndex,
                                                           record, sectorWriter);
}

uint32_t IOWriteOnlyDRQFileUnit::GetUnitSize()
{
    return uint32_t(IOUnitContainer::RoundSize(sizeof(IOWriteOnlyDRQFileUnit)));
}

IOWriteOnlyDRQFileUnit::IOWriteOnlyDRQFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive,
                                               const char* name, uint32_t blockIndex,
                                               const Darqa::BlockInfo& record, bool sectorWriter)
    : IODRQFileUnit(ownsMemory, below, archive, name, blockIndex, record), m_sectorWriter(sectorWriter),
      m_complete(!sectorWriter && record.m_storedSize == 0)
{
}

IOWriteOnlyDRQFileUnit::~IOWriteOnlyDRQFileUnit()
{
    // Every unit below has closed by now, so the last sector and the digests are in. A file
    // time set after the last write is in the record copy only until it is stored here.
    if (m_complete)
    {
        m_complete = StoreRecord();
    }
    Darqa::EndNewFile(this, m_complete);
    ReleaseOwnerArchive();
}

bool IOWriteOnlyDRQFileUnit::Read(void*, int64_t, uint32_t, uint32_t*)
{
    return false;
}

bool IOWriteOnlyDRQFileUnit::Write(const void* buffer, int64_t offset, uint32_t size)
{
    if (!Below()->Write(buffer, offset, size))
    {
        return false;
    }
    if (offset >= 0 && uint64_t(offset) <= m_written)
    {
        m_written = std::max<uint64_t>(m_written, uint64_t(offset) + size);
    }
    // A plain file's room was taken at creation; a copy may change its file size, never that.
    if (!m_sectorWriter && m_written >= m_record.m_storedSize)
    {
        m_complete = true;
    }
    return true;
}

bool IOWriteOnlyDRQFileUnit::FinishStoredSize(uint32_t storedSize)
{
    Darqa::Archive* archive = GetOwnerArchive();
    if (!archive)
    {
        return false;
    }
    {
        Darqa::Archive* tables = Darqa::TableArchive(archive);
        Darqa::ArchiveLock lock(tables, Darqa::ArchiveLock::AlreadyHeld{});
        tables->m_dataEnd = std::max(Darqa::ComputeDataEnd(tables), m_record.m_position + storedSize);
    }
    m_record.m_storedSize = storedSize;
    m_complete = StoreRecord();
    return m_complete;
}

} // namespace Velmoran
