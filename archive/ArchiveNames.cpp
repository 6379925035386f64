// Placeholder until the name set, listfile and attributes code lands: an archive then has no
// name set and no extra attributes.
#include "archive/Archive.h"

namespace Velmoran::Darqa
{

bool CollectArchiveNames(Archive*)
{
    return true;
}

void ReleaseArchiveNames(Archive*) {}

void MarkArchiveNamesComplete(Archive*) {}

void DropArchiveName(Archive*, const char*) {}

void FreeArchiveNames(Archive*) {}

bool ReadAttributesFile(Archive*)
{
    return true;
}

} // namespace Velmoran::Darqa
