/*
 * Neither body reads its arguments, hence the commented-out parameter names; the
 * default-constructed status is the success that lets the caller carry on.
 */
#include "installer/operations/InstallerWindowsComponentsInternal.h"

InstallerStatus InstallerInstallDirectX(uint32_t /*majorVersion*/, uint32_t /*minorVersion*/,
                                        const std::string& /*versionText*/, bool& /*restartNeeded*/)
{
    return InstallerStatus();
}

InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const std::string& /*product*/,
                                                        const std::string& /*version*/)
{
    return InstallerStatus();
}
