/*
 * Lists the names below one folder of an archive, or of a disk folder standing in for one. Opening
 * joins the folder to the archive's prefix, passes a view on to its parent, and otherwise creates
 * the enumerator that suits the archive and calls Begin, which has to succeed before the first
 * Next. The archive walk moves an iterator over the name set and derives folders from the paths it
 * meets; the disk walk works off two queues that scanning refills. A name that does not fit the
 * buffer ends either walk.
 */
#include "archive/EnumeratorInternal.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/KFile.h"
#include "core/File.h"
#include "core/Lock.h"
#include "core/Path.h"
#include "core/PosixPath.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace Velmoran::Darqa
{

namespace
{

// Turns "a/b" into "a\b\". The closing separator keeps a prefix "unit" from matching "units\x"
// when names are compared; null and "" give the empty prefix, which every name matches.
std::string InternalFolderForm(const char* folder)
{
    std::string prefix = folder ? folder : "";
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    if (!prefix.empty() && prefix.back() != '\\')
        prefix += '\\';
    return prefix;
}

} // namespace

Enumerator::Enumerator(Archive* archive, std::uint32_t flags, const char* prefix)
    : m_archive(archive), m_flags(flags), m_prefix(InternalFolderForm(prefix))
{
}

// Runs after the derived destructor, which therefore can still use the archive.
Enumerator::~Enumerator()
{
    ReleaseArchive(m_archive);
}

// Needs room for the terminator too: five characters do not fit a size of 5, and size 0 takes
// nothing. With a null buffer the size is still checked but nothing is written.
bool Enumerator::Deliver(const std::string& text, char* buffer, std::uint32_t size)
{
    if (text.size() >= size)
        return false;
    if (buffer)
    {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
    }
    return true;
}

// Takes the locks in Begin's order. Both end with this body, so neither is held when the base
// destructor releases the archive.
DRQEnumerator::~DRQEnumerator()
{
    if (!m_begun)
        return;
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ScopedLock archiveLock(m_archive->m_mutex);
    ReleaseArchiveNames(m_archive);
}

bool DRQEnumerator::Begin()
{
    // The collection may open "(listfile)", which takes the set's mutex: take it first so that
    // the order set-then-archive holds.
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ScopedLock archiveLock(m_archive->m_mutex);
    // An incomplete collection does not fail Begin; it only changes the code that Next returns at
    // the end.
    m_collected = CollectArchiveNames(m_archive);
    m_begun = true;
    m_names = &m_archive->m_nameSet->Names();
    m_position = m_names->begin();
    // The walked folder counts as reported from the start, so the climb in FindFolderToReport
    // stops there. It is stored without its closing '\' because the paths compared with it have
    // none; for the whole archive it is the empty string.
    std::string top = m_prefix;
    if (!top.empty())
        top.pop_back();
    m_reportedFolders.insert(top);
    return true;
}

// Climbs from the name's own folder until it meets a reported one and returns the folder just
// below that. For "a\b\c.txt" in a whole-archive walk, the first call returns "a", the second
// "a\b" and the third an empty string.
std::string DRQEnumerator::FindFolderToReport(const std::string& name)
{
    std::size_t end = name.rfind('\\');
    if (end == std::string::npos)
        return {};
    std::string deeper;
    for (;;)
    {
        std::string candidate = name.substr(0, end);
        if (m_reportedFolders.count(candidate))
        {
            if (!deeper.empty())
                m_reportedFolders.insert(deeper);
            return deeper;
        }
        deeper = std::move(candidate);
        // Above the top without meeting a reported folder: not for a name under the prefix,
        // whose own folder is in the set from the start.
        if (end == 0)
            return {};
        end = name.rfind('\\', end - 1);
        if (end == std::string::npos)
            end = 0;
    }
}

// Looks at the current name until it yields something to report. The iterator moves on when a name
// is reported or skipped, but stays put when one of its folders is reported.
std::uint32_t DRQEnumerator::Next(char* buffer, std::uint32_t size)
{
    while (m_names && m_position != m_names->end())
    {
        const std::string& name = m_position->first;
        if (!m_position->second || name.compare(0, m_prefix.size(), m_prefix) != 0)
        {
            ++m_position;
            continue;
        }
        // Comes before the file and delete marker tests, so folders are reported even when the
        // name that revealed them is then left out.
        if (m_flags & k_enumFolders)
        {
            const std::string folder = FindFolderToReport(name);
            if (!folder.empty())
            {
                const std::string part = folder.substr(m_prefix.size());
                if (part.size() >= size)
                {
                    // Moving to the end makes later calls return the end code instead of trying
                    // this entry again.
                    m_position = m_names->end();
                    return k_enumNoRoom;
                }
                if ((m_flags & k_enumRecursive) || part.find('\\') == std::string::npos)
                {
                    // The same name is looked at again, so every folder of its path comes once,
                    // top down, before the name itself.
                    Deliver(part, buffer, size);
                    return k_enumFolder;
                }
                // Without recursion only folders directly below the prefix are reported. A name
                // that reveals a deeper folder lies deeper still, so it can be passed over as
                // well.
                ++m_position;
                continue;
            }
        }
        const std::string part = name.substr(m_prefix.size());
        // With only folders asked for, names have done their work once their folders are reported.
        if (!(m_flags & (k_enumFiles | k_enumDeleteMarkers)) ||
            (!(m_flags & k_enumRecursive) && part.find('\\') != std::string::npos))
        {
            ++m_position;
            continue;
        }
        std::uint32_t status = k_enumFile;
        if (KFileIsDeleteMarker(m_archive, name.c_str()))
        {
            if (!(m_flags & k_enumDeleteMarkers))
            {
                ++m_position;
                continue;
            }
            status = k_enumDeleteMarker;
        }
        else if (!(m_flags & k_enumFiles))
        {
            ++m_position;
            continue;
        }
        if (!Deliver(part, buffer, size))
        {
            m_position = m_names->end();
            return k_enumNoRoom;
        }
        ++m_position;
        return status;
    }
    return m_collected ? k_enumEnd : k_enumEndIncomplete;
}

namespace
{

// Carried through the directory listing to QueueEntry; it borrows the enumerator's queues and the
// folder path for the length of one Scan.
struct ScanContext
{
    const std::string* folder;
    std::deque<std::string>* files;
    std::deque<std::string>* folders;
    bool found;
};

// Report later cuts the prefix's length off the front of each path, so a separator is added only
// where the folder does not already end in one.
bool QueueEntry(const File::ProcessDirRecord* record)
{
    auto* scan = static_cast<ScanContext*>(record->context);
    std::string path = *scan->folder;
    if (!path.empty() && !String::IsPathSeparator(path.back()))
        path += '/';
    path += record->name;
    (record->folderFlag ? scan->folders : scan->files)->push_back(std::move(path));
    scan->found = true;
    return true;
}

} // namespace

bool OnDiskEnumerator::Scan(const std::string& folder)
{
    // A symbolic link to a folder above would have the scan go round for ever; the folder's
    // identity, not its path, tells that it was scanned already.
    File::NativePath native;
    // If the path cannot be translated or stat fails, the identity check is passed over and the
    // listing is still tried.
    struct stat status;
    if (File::TranslatePath(folder.c_str(), File::k_systemPathLimit, &native) &&
        stat(native.text, &status) == 0 &&
        !m_scannedFolders.emplace(std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)).second)
        return false;
    ScanContext scan{&folder, &m_files, &m_folders, false};
    (void)File::ProcessDir(folder.c_str(), &scan, QueueEntry, 0);
    return scan.found;
}

// An empty folder is still a success; the first Next then reports the end.
bool OnDiskEnumerator::Begin()
{
    if (File::Exists(m_prefix.c_str()) != File::k_kindFolder)
        return false;
    Scan(m_prefix);
    return true;
}

// The min keeps substr from throwing on a path shorter than the prefix. When the name does not
// fit, both queues are emptied, so the next call reports the end.
std::uint32_t OnDiskEnumerator::Report(const std::string& path, std::uint32_t status, char* buffer,
                                       std::uint32_t size)
{
    std::string part = path.substr(std::min(m_prefix.size(), path.size()));
    std::replace(part.begin(), part.end(), '/', '\\');
    if (!Deliver(part, buffer, size))
    {
        m_files.clear();
        m_folders.clear();
        return k_enumNoRoom;
    }
    return status;
}

std::uint32_t OnDiskEnumerator::Next(char* buffer, std::uint32_t size)
{
    // Files of a folder come before its subfolders; a subfolder's entries are queued when it is
    // reported, so its files come right after it.
    for (;;)
    {
        if (!m_files.empty())
        {
            const std::string path = std::move(m_files.front());
            m_files.pop_front();
            if (m_flags & k_enumFiles)
                return Report(path, k_enumFile, buffer, size);
            continue;
        }
        if (m_folders.empty())
            return k_enumEnd;
        const std::string path = std::move(m_folders.front());
        m_folders.pop_front();
        // The file queue is empty here, so the sort touches only this folder's files. A folder
        // already scanned under another path is still reported below, but adds no entries.
        if ((m_flags & k_enumRecursive) && Scan(path))
            std::sort(m_files.begin(), m_files.end());
        if (m_flags & k_enumFolders)
            return Report(path, k_enumFolder, buffer, size);
    }
}

} // namespace Velmoran::Darqa

using namespace Velmoran;
using namespace Velmoran::Darqa;

// Each path after GetArchivePtr succeeds ends in ReleaseArchive, whatever the outcome. `*out`
// stays null unless the call returns true.
bool KFileOpenArchiveEnumerator(KFileArchiveHandle handle, const char* folder, std::uint32_t flags,
                                KFileArchiveEnumerator* out)
{
    if (!out)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = nullptr;
    Archive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    char joined[1024];
    bool opened = false;
    // A joined path that does not fit the 1024-byte buffer is refused as an invalid parameter.
    if (!File::JoinPath(joined, sizeof joined, archive->m_prefix, folder ? folder : ""))
    {
        SetArchiveError(KFILE_ERROR_INVALID_PARAMETER,
                        "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    }
    else if (archive->IsView())
    {
        // The joined path already holds the view's prefix, and the parent adds its own in the
        // nested call. Flags are checked only once an archive that is no view is reached.
        opened = KFileOpenArchiveEnumerator(archive->m_parent, joined, flags, out);
    }
    else if (!(flags & (k_enumFiles | k_enumFolders)))
    {
        SetArchiveError(KFILE_ERROR_INVALID_PARAMETER,
                        "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    }
    else
    {
        // The enumerator keeps a use of its own for as long as it lives.
        GetArchivePtr(archive, true);
        // The constructor takes over the second use, so deleting the enumerator after a failed
        // Begin gives it back.
        Enumerator* enumerator = archive->IsFolder()
                                     ? static_cast<Enumerator*>(new OnDiskEnumerator(archive, flags, joined))
                                     : new DRQEnumerator(archive, flags, joined);
        if (enumerator->Begin())
        {
            *out = enumerator;
            opened = true;
        }
        else
        {
            delete enumerator;
        }
    }
    ReleaseArchive(archive);
    return opened;
}

// A null enumerator reads as an ended one, with the buffer left untouched.
std::uint32_t KFileArchiveEnumeratorNext(KFileArchiveEnumerator enumerator, char* buffer, std::uint32_t size)
{
    return enumerator ? enumerator->Next(buffer, size) : k_enumEnd;
}

// Deleting null does nothing, so closing a null enumerator succeeds too.
bool KFileCloseArchiveEnumerator(KFileArchiveEnumerator enumerator)
{
    delete enumerator;
    return true;
}
