/*
 * Gives the default answers for targets that are no archive: both archive requests fail with their
 * arguments unused, and keeping a previous output succeeds with nothing done.
 */
#include "installer/engine/RepackTarget.h"

InstallerStatus RepackTarget::DoDRQCopy(DRQFile& /*source*/, const std::string& /*name*/)
{
    return ErrorResult("Current target is not an DRQ archive. (RepackTarget::DoDRQCopy)");
}

InstallerStatus RepackTarget::GetDRQArchive(KFileArchiveHandle& /*archive*/)
{
    return ErrorResult("Current target is not an DRQ archive. (RepackTarget::GetDRQArchive)");
}

InstallerStatus RepackTarget::KeepPreviousOutput(const std::string& /*name*/)
{
    return InstallerStatus();
}
