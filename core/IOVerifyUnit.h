// The 'veri' unit: remembers an Adler-32 checksum of every block written through it and, on
// Flush, reads those blocks back from the unit below and compares, so a write that did not reach
// the disk intact is caught before the data is trusted. Blocks are block-size pieces counted from
// a start offset; writes must begin on a block boundary and, inside the data, cover whole blocks.
//
// Threading: one thread at a time, or a lock unit above it.
#pragma once

#include "core/IOUnit.h"

namespace Velmoran
{

class IOVerifyUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("veri")>
{
public:
    // A verifier of the blocks of blockSize bytes from start on in inner, taking over the caller's
    // reference to it. Null for a null inner unit; when inner cannot report its size it is
    // released and the result is null.
    static IOUnit* Create(IOUnitContainer* container, int64_t start, uint32_t blockSize, IOUnit* inner);
    static IOUnit* Create(int64_t start, uint32_t blockSize, IOUnit* inner)
    {
        return Create(nullptr, start, blockSize, inner);
    }

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
