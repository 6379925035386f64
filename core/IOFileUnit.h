// The 'file' unit: the bottom of most stacks, answering every operation on one open file of the
// file stack through the File API. It owns its handle from creation until Close, which the
// release of the stack calls.
//
// Threading: none of its own. A file handle is not safe for concurrent position-based calls, so a
// stack shared by threads carries a lock unit above this one.
#pragma once

#include "core/IOUnit.h"

namespace Velmoran
{

class IOFileUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("file")>
{
public:
    // Opens path with the File API's open mode bits and makes a unit over the handle, carved from
    // the container when one is given. Null when the open fails; the error code is the open's,
    // and memory the unit would have owned is given back.
    static IOUnit* Create(IOUnitContainer* container, const char* path, uint32_t mode);
    static IOUnit* Create(const char* path, uint32_t mode) { return Create(nullptr, path, mode); }
    // As Create, the file made by File::CreateLike with the permission bits of `model`.
    static IOUnit* CreateLike(const char* path, const char* model, uint32_t mode, bool* modelTaken);

    // Bytes to reserve in an IOUnitContainer for one such unit.
    static uint32_t GetUnitSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Velmoran
