// The 'drqW' unit: compresses the content of a new archived file sector by sector and writes it,
// with its sector offset table and sector checksum table, to the unit below (the file's window
// of the archive). Writes must arrive as whole sectors in order, as the block cache above it
// delivers them; the compression of one write is spread over the archive library's sector
// workers. When the last sector is in, the unit reports the file's stored size to the callback.
//
// Threading: one thread at a time (a new file's stack is used by its writer alone); inside a
// Write the workers touch only their own sectors and the calling thread alone writes below.
#pragma once

#include "archive/CompressionInternal.h"
#include "core/IOUnit.h"

#include <cstdint>

namespace Velmoran
{

// Receives a finished file's stored size; its result becomes the result of the Write that
// finished the file.
using StoredSizeCallback = bool (*)(void* argument, uint32_t storedSize);

class IODarqaSectorWriteUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("drqW")>
{
public:
    // Most jobs one write is split into: the calling thread and up to seven workers.
    static constexpr uint32_t k_maximumJobs = 8;

    // A writer of a file of fileSize bytes in sectors of sectorSize bytes (singleUnit: one piece
    // of the file's size, without offset or checksum table), compressing with the given method
    // list (copied). Takes over the caller's reference to inner. Null for a null inner unit, a
    // file size of 0 or a sector size of 0 (inner is then released).
    static IODarqaSectorWriteUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t sectorSize,
                                          bool singleUnit, uint32_t methodCount,
                                          const Darqa::CompressionPair* methods, IOUnit* inner);

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

    // How a write of sectorCount sectors is cut into jobs of consecutive sectors: fills
    // jobSectors[0 .. result - 1] (room for k_maximumJobs) and returns the job count.
    static uint32_t SplitSectorJobs(uint32_t sectorCount, uint32_t* jobSectors);

    virtual void SetStoredSizeCallback(StoredSizeCallback callback, void* argument) = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
