/*
 * Walks the names in an archive, one per call. Open obtains the library's enumerator, Enumerate
 * turns each status code into a name with a delete flag, and the end arrives as a success with an
 * empty name. The archive handle is remembered only for error messages; this class does not close
 * it.
 */
#include "installer/services/DRQEnumerator.h"

#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

namespace
{

constexpr uint32_t k_nameSize = 1024;
constexpr uint32_t k_statusEnd = 0;
constexpr uint32_t k_statusFile = 2;
constexpr uint32_t k_statusDeleteMarker = 4;

} // namespace

DRQEnumerator::~DRQEnumerator()
{
    (void)Close(); // always succeeds
}

InstallerStatus DRQEnumerator::Open(KFileArchiveHandle archive, const char* mask, uint32_t flags)
{
    // A running enumeration is not replaced: Close must come first, and the one in progress
    // carries on unharmed.
    if (m_enumerator)
    {
        return InstallerStatus(
            k_severityError, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (DRQEnumerator::Open)",
                                             ToNativePath(GetArchiveDisplayName(archive)).c_str(),
                                             ToNativePath(GetArchiveDisplayName(m_archive)).c_str()));
    }
    // Opened into a local, so a failure leaves the wrapper empty and Open can be tried again.
    KFileArchiveEnumerator enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, mask, flags, &enumerator) || !enumerator)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{ErrorReading%s} {ContactTechSupport} (DRQEnumerator::Open)",
                                               ToNativePath(GetArchiveDisplayName(archive)).c_str()));
    }
    m_enumerator = enumerator;
    m_archive = archive;
    return InstallerStatus();
}

// Needs a successful Open first, as the enumerator is passed on without a check.
InstallerStatus DRQEnumerator::Enumerate(std::string& name, bool& deleted)
{
    char buffer[k_nameSize] = {};
    const uint32_t status = KFileArchiveEnumeratorNext(m_enumerator, buffer, sizeof buffer);
    switch (status)
    {
    case k_statusFile:
        name = buffer;
        deleted = false;
        return InstallerStatus();
    case k_statusDeleteMarker:
        name = buffer;
        deleted = true;
        return InstallerStatus();
    case k_statusEnd:
        name.clear();
        return InstallerStatus();
    // The name keeps its previous value here, so a loop that tests only for an empty name would
    // not stop on an error.
    default:
        return InstallerStatus(k_severityError,
                               FormatLocalized("{Error%dReading%s} {ContactTechSupport} (DRQEnumerator::Enumerate)",
                                               int(status), ToNativePath(GetArchiveDisplayName(m_archive)).c_str()));
    }
}

// Drops the delete flag, so a caller that asked for delete markers as well cannot tell them from
// files here.
InstallerStatus DRQEnumerator::Next(std::string& name)
{
    bool deleted = false;
    return Enumerate(name, deleted);
}

InstallerStatus DRQEnumerator::Close()
{
    if (m_enumerator)
    {
        (void)KFileCloseArchiveEnumerator(m_enumerator); // only false for a null enumerator
    }
    // Nulling the pointer makes a second Close, such as the destructor's, do nothing.
    m_enumerator = nullptr;
    return InstallerStatus();
}
