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

class IOAlignUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("alig")>
{
public:
    // A cache over inner, taking over the caller's reference to it. phase: the offset below at
    // which block 0 starts. blockSize: bytes per block and line (0 means 1). lines: how many
    // lines (at least 1). runs: several whole blocks move in one call below. exact: the size is
    // the exact data size (else it is rounded up to whole blocks and whole blocks are written).
    // alignment: the line buffer's address is a multiple of it. ordered: when false, every dirty
    // line is written back before a direct write.
    // Null for a null inner unit; when inner cannot report its size it is released and the result
    // is null.
    static IOUnit* Create(IOUnitContainer* container, int64_t phase, uint32_t blockSize, uint32_t lines,
                          bool runs, bool exact, uint32_t alignment, bool ordered, IOUnit* inner);
    static IOUnit* Create(int64_t phase, uint32_t blockSize, uint32_t lines, bool runs, bool exact,
                          uint32_t alignment, bool ordered, IOUnit* inner)
    {
        return Create(nullptr, phase, blockSize, lines, runs, exact, alignment, ordered, inner);
    }

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
