// The 'lock' unit: runs every call on the stack below it under a recursive mutex, one at a time,
// so one stack (and its file handle) can be shared by several threads. The same thread may
// re-enter, for example from a callback of a unit below.
#pragma once

#include "core/IOUnit.h"

namespace Velmoran
{

class IOLockUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("lock")>
{
public:
    // A lock unit with a mutex of its own over inner, taking over the caller's reference to it.
    // The second argument is not used. Null for a null inner unit (nothing is released).
    static IOUnit* Create(IOUnitContainer* container, uint32_t reserved, IOUnit* inner);

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
