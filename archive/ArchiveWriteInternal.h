// The writing half of the archive API's file level, inside the library: where new file data is
// appended, and what the unit of a new file tells the writer when its stored size is known and
// when it goes away. KFileCreateFile, KFileWriteFile and KFileCreateDeleteMarker are declared in
// archive/KFile.h.
//
// Threading: ComputeDataEnd runs under the archive's mutex; the new-file calls are made by the
// new file's own unit stack, which one thread uses at a time.
#pragma once

#include <cstdint>

namespace Velmoran
{
class IODRQFileUnit;
}

namespace Velmoran::Darqa
{

struct Archive;

// The position where the next new file's data goes: the end of the furthest existing file, or
// right after the header when there is none. Recomputed only after a removal or the first
// change (the data end is then all ones).
std::uint64_t ComputeDataEnd(Archive* archive);

// Called once by a new file's unit when it goes away, after every unit below it has closed:
// a file that never got all its bytes leaves the tables again, and the archive may take the
// next new file. complete says whether the file was finished.
void EndNewFile(IODRQFileUnit* file, bool complete);

} // namespace Velmoran::Darqa
