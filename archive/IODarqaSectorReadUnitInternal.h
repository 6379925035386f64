// The 'drqR' unit: delivers the plain content of an archived file that is stored compressed,
// enciphered or both, from its stored bytes in the unit below (a window of the archive). The
// file is cut into sectors; each read deciphers, checks and expands the sectors it touches.
// Long reads are split into chunks: the calling thread does every read from below, and the
// decoding of all chunks but the last runs on workers of the shared pool meanwhile.
//
// Threading: one call at a time (an archived-file stack has a lock unit above it). The decode
// phases of one call run on several threads but only read the unit's state.
#pragma once

#include "core/IOUnit.h"

#include <cstdint>

namespace Velmoran
{

class IODarqaSectorReadUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("drqR")>
{
public:
    // Bytes of the scratch buffer one read uses for compressed runs; longer runs are expanded
    // from the tail of their own destination range.
    static constexpr uint32_t k_scratchSize = 131072;

    // A file stored as one piece of storedSize bytes: one sector of fileSize bytes. Takes over
    // the caller's reference to inner; null for a null inner unit.
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t flags,
                          uint32_t key, IOUnit* inner);
    // A file stored as ceil(fileSize / sectorSize) sectors behind a sector offset table, read
    // on the first read. Takes over the caller's reference to inner; null for a null inner unit
    // (and, releasing inner, for a sector size of 0).
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                          uint32_t sectorSize, uint32_t flags, uint32_t key, IOUnit* inner);

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

    // True once the sector table is loaded when every sector carries a checksum that is
    // checked; a file with any unchecked sector (or stored as one piece) needs another check.
    virtual bool ChecksEverySector() const = 0;
    // Drops the sector offset and checksum tables, or the failure to load them, so that the next
    // read loads them again: for a retry after the file's stored bytes were fetched again. Until
    // then a table that failed is not read again.
    virtual void ForgetSectorTables() = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
