// Placeholder until the table rewrite lands: changes are kept in memory only.
#include "archive/Archive.h"

namespace Velmoran::Darqa
{

bool WriteArchiveChanges(Archive*)
{
    return true;
}

} // namespace Velmoran::Darqa
