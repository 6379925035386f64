/*
 * Opens an archive, checks its signature, then reads the instruction list inside it and carries
 * out the lines in order, relative to the folder that holds the archive. The constructor drives
 * everything: Run splits the list and passes each argument to Extract, Execute or Delete, which
 * map names to paths through Target. m_status is the shared control: it stays k_prepatchRunning
 * until Fail changes it, which ends the loop, and the constructor turns it into k_prepatchDone
 * only if nothing failed. The signature check has to precede Run, because the list can write,
 * delete and launch.
 */
#include "installer/app/PrepatcherInternal.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "installer/services/StringUtilities.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

using namespace Velmoran;

namespace Glint
{

namespace
{

constexpr const char* k_signatureName = "ARCHIVE";

struct ArchiveCloser
{
    void operator()(Velmoran::Darqa::Archive* archive) const { KFileCloseArchiveQuietly(archive); }
};

struct LoadedFreer
{
    void operator()(void* buffer) const { FreeLoadedFile(buffer); }
};

// Covers exits that leave a file open; Extract releases the handle first when it closes the file
// itself and needs the result.
struct FileCloser
{
    void operator()(File::FileHandle* handle) const { File::CloseQuietly(handle); }
};

// What a bundle runs lies below "<name>.app/Contents/MacOS/"; nothing else need be executable.
bool IsBundleProgram(const std::string& name)
{
    // Searching the internal form lets one pattern serve both separators.
    // "Glint.app/Contents/MacOS/run" matches at 5 after a 't' and counts;
    // "x/.app/Contents/MacOS/run" has no bundle name before ".app" and does not.
    const std::string internal = ToInternalPath(name);
    const size_t at = internal.find(".app\\Contents\\MacOS\\");
    return at != std::string::npos && at > 0 && internal[at - 1] != '\\';
}

} // namespace

Prepatcher::Prepatcher(const std::string& archivePath, uint32_t flags) : m_archivePath(archivePath), m_flags(flags)
{
    KFileArchiveHandle opened = nullptr;
    // Kept out of lookups over all open archives while it is unchecked and being read.
    if (!KFileOpenArchive(m_archivePath.c_str(), 0, k_openPrivate, &opened))
    {
        Fail(k_prepatchCannotOpen, m_archivePath);
        return;
    }
    std::unique_ptr<Velmoran::Darqa::Archive, ArchiveCloser> archive(opened);
    // The verdict is read from result, not from the returned flag. The upper bound refuses values
    // that would be negative as signed numbers, such as 0xFFFFFFFF.
    uint32_t result = k_authenticationNotChecked;
    (void)KFileAuthenticateArchiveEx(archive.get(), &result, nullptr, 0, nullptr, 0, k_signatureName);
    if (result < k_authenticationPassed || result > uint32_t(INT_MAX))
    {
        Fail(k_prepatchNotSigned, m_archivePath);
        return;
    }
    char folder[1024];
    char name[1024];
    if (File::SplitPath(m_archivePath.c_str(), folder, sizeof folder, name, sizeof name))
        m_folder = folder;
    Run(archive.get());
    if (m_status == k_prepatchRunning)
    {
        m_status = k_prepatchDone;
        m_detail.clear();
    }
}

void Prepatcher::Run(KFileArchiveHandle archive)
{
    void* loaded = nullptr;
    uint32_t size = 0;
    if (!KFileLoadFile(archive, k_prepatchListName, &loaded, &size, 0, 0) || !loaded)
    {
        Fail(k_prepatchNoList, m_archivePath);
        return;
    }
    std::unique_ptr<void, LoadedFreer> buffer(loaded);
    // The view points into the loaded buffer, so buffer must outlive the loop. With "extract
    // a\r\ndelete b" only the extract is carried out.
    std::string_view text(static_cast<const char*>(loaded), size);
    // Only lines ended by CR LF count; text after the last one is not an instruction.
    for (size_t end = text.find("\r\n"); m_status == k_prepatchRunning && end != std::string_view::npos;
         end = text.find("\r\n"))
    {
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        // Keywords are case-sensitive and include their blank: "extract" alone is ignored like any
        // unknown line, while "extract " gives an empty name, which fails the run.
        auto argument = [&line](std::string_view keyword) { return std::string(line.substr(keyword.size())); };
        if (line.starts_with("extract "))
        {
            // The flag is tested before the argument is looked at, so a skipped line cannot fail
            // the run.
            if (!(m_flags & k_prepatchSkipExtract))
                Extract(archive, argument("extract "));
        }
        else if (line.starts_with("execute "))
        {
            if (!(m_flags & k_prepatchSkipExecute))
                Execute(argument("execute "));
        }
        else if (line.starts_with("delete "))
        {
            if (!(m_flags & k_prepatchSkipDelete))
                Delete(argument("delete "));
        }
    }
}

void Prepatcher::Extract(KFileArchiveHandle archive, const std::string& name)
{
    if (name.empty())
    {
        Fail(k_prepatchExtractFailed, "");
        return;
    }
    const std::string target = Target(name);
    if (target.empty())
    {
        Fail(k_prepatchExtractFailed, name);
        return;
    }
    void* loaded = nullptr;
    uint32_t size = 0;
    // The data is loaded before the target is touched, so a name the archive lacks leaves an
    // existing file as it was.
    if (!KFileLoadFile(archive, name.c_str(), &loaded, &size, 0, 0))
    {
        Fail(k_prepatchExtractFailed, m_archivePath);
        return;
    }
    std::unique_ptr<void, LoadedFreer> buffer(loaded);
    char folder[1024];
    char leaf[1024];
    File::FileHandle* opened = nullptr;
    // A file that cannot be written whole fails the run: a partial bundle must never be launched.
    if (size > uint32_t(INT_MAX) || !File::SplitPath(target.c_str(), folder, sizeof folder, leaf, sizeof leaf))
    {
        Fail(k_prepatchExtractFailed, target);
        return;
    }
    if (!File::CreateDirectory(folder, true) || !File::Open(target.c_str(), File::k_modeCreateForWrite, &opened))
    {
        Fail(k_prepatchExtractFailed, target, GetLastErrorCode());
        return;
    }
    std::unique_ptr<File::FileHandle, FileCloser> file(opened);
    // An empty entry counts as written without a call, and loaded may then be null.
    const bool written = size == 0 || (loaded && File::WriteExactly(file.get(), loaded, size));
    // The write's code is fetched before Close, which could replace it; a failed Close supplies
    // the code only when the write left none.
    int32_t code = written ? 0 : GetLastErrorCode();
    const bool closed = File::Close(file.release());
    if (!closed && code == 0)
        code = GetLastErrorCode();
    if (!closed || !written)
        Fail(k_prepatchExtractFailed, target, code);
    else if (::chmod(target.c_str(), IsBundleProgram(name) ? 0755 : 0644) != 0)
        Fail(k_prepatchExtractFailed, target, File::CodeFromErrno(errno));
}

void Prepatcher::Execute(const std::string& argument)
{
    if (argument.empty())
    {
        Fail(k_prepatchExecuteFailed, "");
        return;
    }
    const std::string path = Target(argument);
    if (path.empty() || !LaunchApplication(path.c_str(), nullptr, nullptr, false))
        Fail(k_prepatchExecuteFailed, path.empty() ? argument : path);
}

void Prepatcher::Delete(const std::string& argument)
{
    if (argument.empty())
    {
        Fail(k_prepatchDeleteFailed, "");
        return;
    }
    const std::string path = Target(argument);
    // A file that is already absent counts as deleted, so a list can be run again.
    if (path.empty())
        Fail(k_prepatchDeleteFailed, argument);
    else if (File::Exists(path.c_str()) != 0 && !File::Delete(path.c_str()))
        Fail(k_prepatchDeleteFailed, path, GetLastErrorCode());
}

std::string Prepatcher::Target(const std::string& name) const
{
    // The name is converted before the containment check, so the check sees the same text that is
    // joined. A refused name and a path too long for the buffer both come back empty, and the
    // callers treat both as failure.
    const std::string native = ToNativePath(name);
    if (!File::IsContainedName(native.c_str()))
        return std::string();
    char joined[1024];
    return File::JoinPath(joined, sizeof joined, m_folder.c_str(), native.c_str()) ? std::string(joined)
                                                                                   : std::string();
}

// Replaces status, detail and code together; any status other than k_prepatchRunning stops Run
// before its next line.
void Prepatcher::Fail(int32_t status, const std::string& detail, int32_t fileCode)
{
    m_status = status;
    m_detail = detail;
    m_fileCode = fileCode;
}

} // namespace Glint
