// The 'rang' unit: a byte window [start, end) of the unit below, so that part of a larger stream
// (an archived file's stored bytes) reads as a stream of its own starting at offset 0. Requests
// outside the window fail without an error code; everything else is passed on.
//
// Threading: none of its own; one thread at a time, or a lock unit above it.
#pragma once

#include "core/IOUnit.h"

namespace Velmoran
{

class IORangeUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("rang")>
{
public:
    // The window [start, end) of inner, taking over the caller's reference to it. Null for a null
    // inner unit; when start > end, inner is released and the result is null.
    static IOUnit* Create(IOUnitContainer* container, int64_t start, int64_t end, IOUnit* inner);
    static IOUnit* Create(int64_t start, int64_t end, IOUnit* inner)
    {
        return Create(nullptr, start, end, inner);
    }

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
