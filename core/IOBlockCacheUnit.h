// The 'alig' unit: turns arbitrary reads and writes into transfers of whole blocks on the unit
// below. The partial blocks at the two ends of a request go through a few block-sized cache lines
// (most recently used first); whole blocks in between move directly between the caller's buffer
// and the unit below. Data written into a line reaches the unit below on eviction, Flush or Close.
//
// Threading: one thread at a time; a stack shared by threads puts a lock unit above this one.
#pragma once

#include "core/IOUnit.h"

namespace Velmoran
{

// How an 'alig' unit caches; filled with designated initializers, unnamed fields keep these
// defaults.
struct IOAlignUnitSettings
{
    uint32_t m_blockSize = 0; // bytes per block and line; 0 means 1
    uint32_t m_lines = 1;     // at least 1
    bool m_runs = false;      // several whole blocks move in one call below
    bool m_exact = false;     // the size is the exact data size (else rounded up to whole blocks,
                              // and whole blocks are written)
    bool m_ordered = true;    // when false, every dirty line is written back before a direct write
    uint32_t m_alignment = 1; // the line buffer's address is a multiple of it
    int64_t m_phase = 0;      // the offset below at which block 0 starts
};

class IOAlignUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("alig")>
{
public:
    // A cache over inner, carved from container (or allocated when it is null), taking over the
    // caller's reference to inner. Null for a null inner unit; when inner cannot report its size
    // it is released and the result is null.
    static IOUnit* Create(IOUnitContainer* container, const IOAlignUnitSettings& settings, IOUnit* inner);

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
