// The file unit of a new archived file: the top of the stack KFileCreateFile hands out. It
// passes writes down and watches whether the file gets all its bytes. Its hold on the archive
// lasts until the unit is destroyed, because the block cache below hands the last short sector
// down only in its own Close, after this unit's; the file is complete only then.
//
// Threading: one thread at a time, like every new file's stack.
#pragma once

#include "archive/IODRQFileUnitInternal.h"

namespace Velmoran
{

class IOWriteOnlyDRQFileUnit final : public IODRQFileUnit
{
public:
    // A file unit over below (taking over the caller's reference to it) for the block entry of
    // a new file, holding one use of archive. sectorWriter: the stack compresses through a
    // sector write unit, so the file is complete only when that reports its stored size.
    // Null without a unit below or a block record (below is then released).
    static IOWriteOnlyDRQFileUnit* Create(IOUnitContainer* container, Darqa::Archive* archive,
                                          const char* name, uint32_t blockIndex, bool sectorWriter,
                                          IOUnit* below);
    static uint32_t GetUnitSize();

    IOWriteOnlyDRQFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                           uint32_t blockIndex, const Darqa::BlockInfo& record, bool sectorWriter);
    ~IOWriteOnlyDRQFileUnit() override;

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, int64_t offset, uint32_t size) override;
    // Keeps the archive: see the destructor.
    bool Close() override { return true; }

    // The sector write unit reported the stored size: recorded, and the file is complete.
    bool FinishStoredSize(uint32_t storedSize);

private:
    bool m_sectorWriter;
    bool m_complete;
    uint64_t m_written = 0; // bytes written from the start without a gap
};

} // namespace Velmoran
