#include "downloader/FileStorageInternal.h"

#include "core/ContainedPath.h"
#include "core/Digest.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "downloader/UtilitiesInternal.h"
#include "platform/ByteOrder.h"
#include "platform/Folders.h"
#include "platform/TrustedFiles.h"
#include "streaming/StreamingLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Downloader
{

namespace
{
constexpr uint32_t k_openReadWriteExisting = 0x1003;
constexpr uint32_t k_openReadOnlyExisting = 0x1005;
constexpr uint32_t k_openCreateNew = 0xC03;
constexpr uint32_t k_readStreamed = 0x80;
// The outcomes of a writing reopen.
constexpr int32_t k_reopened = 0;
constexpr int32_t k_reopenFailed = 1;  // the open failed; the caller says so
constexpr int32_t k_reopenRefused = 2; // what stands at the name is not the download's; said
constexpr size_t k_folderBuffer = 512;
constexpr char k_otherNameRefusal[] = "Refused, the file has another name outside the download's control: ";
constexpr char k_linkRefusal[] = "Refused, the file to write is a link: ";

bool IsHidden(const std::string& name)
{
    return name.find(".hidden_file__") != std::string::npos;
}

// The path made absolute by its text alone (the working folder before a relative one).
std::string AbsoluteText(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr)
        return path;
    return std::string(folder) + (std::strcmp(folder, "/") == 0 ? "" : "/") + path;
}

// The carrier's size, modification time and file number as the system has them.
std::string StampOf(const struct stat& info)
{
    return std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ino) + "\n";
}

// Empty when the carrier cannot be read.
std::string CarrierStamp(const std::string& carrier)
{
    struct stat info{};
    if (::stat(carrier.c_str(), &info) != 0)
        return {};
    return StampOf(info);
}

// Where a carrier's stamp after the last append is kept: the block's layout has no room for it,
// and stored blocks keep that layout. One file a carrier in the per-user folder, named by the
// digest of the carrier's real path.
std::string CarrierRecordPath(const std::string& carrier)
{
    std::string folder;
    if (!Velmoran::Platform::GetPerUserFolder(folder) || folder.empty())
        return {};
    if (folder.back() != '/')
        folder += '/';
    char real[PATH_MAX];
    const std::string key = realpath(carrier.c_str(), real) != nullptr ? std::string(real) : AbsoluteText(carrier);
    const SHA1Hash digest = SHA1OfString(key);
    return folder + "VDR=" + BytesToHex(digest.data(), digest.size());
}

bool CarrierRecordMatches(const std::string& carrier, const std::string& stamp)
{
    const std::string path = CarrierRecordPath(carrier);
    if (path.empty() || stamp.empty())
        return false;
    Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::missing;
    const int descriptor = Velmoran::Platform::OpenTrustedFile(path, trust);
    if (descriptor < 0)
        return false;
    char text[128];
    const ssize_t count = ::read(descriptor, text, sizeof text);
    ::close(descriptor);
    return count > 0 && std::string(text, static_cast<size_t>(count)) == stamp;
}

// The stamp is taken of the file the block went into, never of whatever stands at its name by now.
void WriteCarrierRecord(const std::string& carrier, int written)
{
    const std::string path = CarrierRecordPath(carrier);
    struct stat info{};
    const std::string stamp = ::fstat(written, &info) == 0 ? StampOf(info) : std::string();
    if (path.empty())
        return;
    ::unlink(path.c_str());
    if (stamp.empty())
        return;
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  Velmoran::Platform::k_trustedFileMode);
    if (descriptor < 0)
        return;
    ::fchmod(descriptor, Velmoran::Platform::k_trustedFileMode);
    const bool stored = ::write(descriptor, stamp.data(), stamp.size()) == static_cast<ssize_t>(stamp.size());
    ::close(descriptor);
    if (!stored)
        ::unlink(path.c_str());
}

std::string WorkingName(const std::string& name)
{
    return name + ".part";
}

int64_t SizeOf(const std::string& path)
{
    File::FileInfo info{};
    return File::GetFileInfo(path.c_str(), &info) ? info.size : 0;
}
} // namespace

FileStorage::~FileStorage()
{
    // What went wrong is in the init log; nothing is left to tell at this point.
    (void)AppendMetaBlock();
    CloseAll();
}

bool FileStorage::SetStreamingMode(int64_t alignment, int64_t pieceLength)
{
    const int64_t block = Streaming::k_streamingBlockSize;
    if (!m_bStreaming && IsStreamingInitialized() && alignment == block && pieceLength >= block &&
        pieceLength % block == 0)
    {
        m_bStreaming = true;
    }
    return m_bStreaming;
}

void FileStorage::SetMetaCarrier(const std::string& path)
{
    m_sCarrier = path;
    m_bCarrierGiven = !path.empty();
}

void FileStorage::SetContainingFolder(const std::string& folder)
{
    m_sFolder = AbsoluteText(folder);
    while (!m_sFolder.empty() && m_sFolder.back() == '/')
        m_sFolder.pop_back(); // the root itself is no download folder to guard
    // Every change the file layer makes below a guarded folder is walked with descriptors, so a
    // link planted after the check below still cannot carry a write out.
    if (!m_sFolder.empty())
        File::GuardFolder(m_sFolder.c_str());
}

bool FileStorage::CheckContained(const std::string& path)
{
    if (m_sFolder.empty())
        return true;
    const std::string absolute = AbsoluteText(path);
    if (!File::IsBelowGuardedFolder(absolute.c_str()) ||
        absolute.compare(0, m_sFolder.size() + 1, m_sFolder + "/") != 0)
        return true;
    std::string link = File::FindLinkLeadingOut(absolute.c_str());
    struct stat status{};
    if (link.empty() && lstat(absolute.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    {
        // The last component is never followed by the file layer; a link there that leads out
        // is named here rather than left to fail as an unopenable file.
        char folder[PATH_MAX];
        char target[PATH_MAX];
        const bool inside = realpath(m_sFolder.c_str(), folder) != nullptr &&
                            realpath(absolute.c_str(), target) != nullptr &&
                            std::strncmp(target, folder, std::strlen(folder)) == 0 &&
                            target[std::strlen(folder)] == '/';
        if (!inside)
            link = absolute;
    }
    if (link.empty())
        return true;
    return Fail("Refused, the link " + link + " leads out of the download folder: ", path);
}

void FileStorage::Pause(uint32_t milliseconds) const
{
    if (m_bThrottle)
    {
        m_nOwedPause += milliseconds;
    }
}

bool FileStorage::Fail(const std::string& message, const std::string& name)
{
    // The first failure is the one that says why: what fails after it mostly follows from it.
    if (m_sFailure.empty())
        m_sFailure = message + name;
    m_initLog.Write(message + name);
    return false;
}

bool FileStorage::FailWithCode(int32_t code, const std::string& message, const std::string& path)
{
    m_nLastError = code;
    return Fail(message, path);
}

void FileStorage::KeepIdentity(OpenFile& record)
{
    struct stat status{};
    record.identity.known = !m_bStreaming && record.handle != nullptr && ::fstat(record.handle->descriptor, &status) == 0;
    if (!record.identity.known)
        return;
    record.identity.device = status.st_dev;
    record.identity.inode = status.st_ino;
    record.diskPath = record.handle->path != nullptr ? record.handle->path : "";
}

bool FileStorage::IsSameFile(const Identity& identity, const struct stat& status)
{
    return !identity.known ||
           (S_ISREG(status.st_mode) && status.st_dev == identity.device && status.st_ino == identity.inode);
}

// A file reached by name for writing is checked on the descriptor the write will use: a file
// renamed onto the name, a hard link to another file swapped in, or another name made for the
// download's own file would otherwise take the bytes (and the file behind that other name with
// them). Below the download folder the open is made from the folder's descriptor by the file
// layer's walk, never following a link at the name, so a link there is refused before anything is
// reached through it; elsewhere a link reaches a file whose identity is checked all the same.
int32_t FileStorage::OpenForWriting(const std::string& path, const Identity& kept, File::FileHandle** out)
{
    *out = nullptr;
    ClearLockedFlag(path.c_str());
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), k_openReadWriteExisting, &handle))
    {
        m_nLastError = GetLastErrorCode();
        struct stat status{};
        if (m_nLastError == File::k_codeOutsideFolder)
        {
            const std::string link = File::FindLinkLeadingOut(AbsoluteText(path).c_str());
            (void)Fail("Refused, the link " + (link.empty() ? path : link) + " leads out of the download folder: ", path);
            return k_reopenRefused;
        }
        if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        {
            m_nLastError = File::k_codeOpenRefused;
            (void)Fail(k_linkRefusal, path);
            return k_reopenRefused;
        }
        return k_reopenFailed;
    }
    struct stat status{};
    const char* refusal = nullptr;
    if (::fstat(handle->descriptor, &status) != 0 || !IsSameFile(kept, status))
        refusal = "Refused, the file to write is not the one the download opened: ";
    else if (status.st_nlink > 1)
        refusal = k_otherNameRefusal;
    if (refusal != nullptr)
    {
        File::CloseQuietly(handle);
        m_nLastError = File::k_codeOpenRefused;
        (void)Fail(refusal, path);
        return k_reopenRefused;
    }
    *out = handle;
    return k_reopened;
}

// A file the download will write that has another name is refused before anything changes, as a
// link leading out is: the bytes would land in the file behind the other name too, wherever it
// lies. A final file of its full length is only read (a piece of it fetched again meets the
// writing reopen's check), so it may have other names; a working file of its own left beside it
// is deleted, not written.
bool FileStorage::CheckOtherNames(const std::vector<FileEntry>& files)
{
    for (const FileEntry& entry : files)
    {
        if (IsHidden(entry.path))
            continue;
        struct stat atFinal{};
        const bool finalFound = ::lstat(entry.path.c_str(), &atFinal) == 0 && S_ISREG(atFinal.st_mode);
        if (finalFound && atFinal.st_size == entry.length)
            continue;
        const std::string working = WorkingName(entry.path);
        struct stat work{};
        const bool workFound = ::lstat(working.c_str(), &work) == 0 && S_ISREG(work.st_mode);
        // A final file of another length becomes the working file unless one is there already.
        const bool finalWritten = finalFound && !workFound && atFinal.st_nlink > 1;
        if (finalWritten || (workFound && work.st_nlink > 1))
            return FailWithCode(File::k_codeOpenRefused, k_otherNameRefusal, finalWritten ? entry.path : working);
    }
    return true;
}

bool FileStorage::PrepareExistingFile(const std::string& name)
{
    std::string working = WorkingName(name);
    if (File::IsDirectory(name.c_str()) || File::IsDirectory(working.c_str()))
    {
        return Fail("There is a directory where a file was expected: ", name);
    }
    if (!File::IsFile(name.c_str()))
    {
        return true;
    }
    if (!File::IsFile(working.c_str()))
    {
        return File::Move(name.c_str(), working.c_str()) || Fail("Error, could not rename: ", name);
    }
    return File::Delete(name.c_str()) || Fail("Error, could not delete: ", name);
}

void FileStorage::AddRanges(const std::vector<FileEntry>& files)
{
    int64_t total = 0;
    m_ranges.clear();
    for (const FileEntry& entry : files)
    {
        if (entry.length > 0)
        {
            m_ranges.push_back({total, total + entry.length, entry.path});
            total += entry.length;
        }
    }
    m_rangeBegins.clear();
    for (const Range& range : m_ranges)
    {
        m_rangeBegins.push_back(range.begin);
    }
    m_nTotalLength = static_cast<uint64_t>(total);
}

bool FileStorage::Initialize(const std::vector<FileEntry>& files, bool preallocate, bool throttle)
{
    m_bThrottle = throttle;
    if (m_bStreaming)
    {
        return InitializeStreaming(files);
    }
    m_initLog.Open("", "storageinitlog.log");
    m_sFailure.clear();
    if (!CheckAllContained(files) || !CheckOtherNames(files))
        return false;
    for (const FileEntry& entry : files)
    {
        Pause(20);
        const std::string& name = entry.path;
        bool hidden = IsHidden(name);
        int64_t found = hidden ? entry.length : SizeOf(name);
        if (found != entry.length)
        {
            if (!PrepareExistingFile(name))
            {
                return false;
            }
        }
        else if (!hidden && File::IsFile(WorkingName(name).c_str()))
        {
            // The final file is the one used: a working copy left beside it is never read.
            (void)File::Delete(WorkingName(name).c_str());
        }
        if (hidden)
        {
            continue;
        }
        char folder[k_folderBuffer];
        if (!File::SplitPath(name.c_str(), folder, sizeof folder, nullptr, 0))
        {
            return Fail("Failed, could not create directory:", name);
        }
        if (folder[0] != '\0' && !File::IsDirectory(folder) && !File::CreateDirectory(folder, true))
        {
            return Fail("Failed, could not create directory:", folder);
        }
        if (entry.length == 0 && !File::Exists(name.c_str()) && !File::Touch(name.c_str(), k_openCreateNew))
        {
            return Fail("Failed, could not create file:", name);
        }
    }
    AddRanges(files);

    bool first = true;
    for (const FileEntry& entry : files)
    {
        const std::string& name = entry.path;
        OpenFile& record = m_files[name];
        record.working = false;
        record.hidden = IsHidden(name);
        if (!record.hidden && !File::Exists(name.c_str()))
        {
            record.working = true;
        }
        std::string path = CurrentPath(name, record);
        if (first)
        {
            first = false;
            if (m_sCarrier.empty())
            {
                m_sCarrier = name;
            }
            if (m_bCarrierGiven)
            {
                ReadMetaBlock(m_sCarrier);
            }
            else if (record.working)
            {
                ReadMetaBlock(path);
            }
        }
        if (!record.hidden && !File::Exists(path.c_str()))
        {
            if (!File::Open(path.c_str(), k_openCreateNew, &record.handle))
            {
                record.handle = nullptr;
                return Fail("Failed, could not open new file:", name + File::SystemCause(GetLastErrorCode()));
            }
            if (preallocate && !File::SetEOF(record.handle, entry.length, File::k_originBegin))
            {
                return Fail("Failed, could not make the preallocated file:", name);
            }
            record.readOnly = false;
            record.size = preallocate ? entry.length : 0;
            KeepIdentity(record);
            continue;
        }
        Pause(20);
        int64_t found = record.hidden ? entry.length : SizeOf(path);
        if (found != entry.length)
        {
            // Nothing is known of the file yet: the check is of the link at the name and of
            // other names alone.
            const int32_t opened = OpenForWriting(path, {}, &record.handle);
            if (opened == k_reopenRefused)
                return false;
            if (opened != k_reopened)
                return Fail("Failed, could not open existing file:", path);
            // Cut on the descriptor just checked: a truncating open by name could reach another file.
            if (found > entry.length)
            {
                if (!File::SetEOF(record.handle, 0, File::k_originBegin))
                    return Fail("Failed, could not wipe existing oversized file:", path);
                found = 0;
            }
            if (preallocate && !File::SetEOF(record.handle, entry.length, File::k_originBegin))
            {
                return Fail("Failed, could not make the preallocated file:", name);
            }
            record.readOnly = false;
            record.size = found;
        }
        else
        {
            // A working file is the download's own: a link at its name is never read through.
            const uint32_t mode = k_openReadOnlyExisting | (record.working ? File::k_modeNoFollow : 0);
            if (!record.hidden && !File::Open(path.c_str(), mode, &record.handle))
            {
                record.handle = nullptr;
                struct stat status{};
                if (record.working && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
                    return Fail(k_linkRefusal, path);
                return Fail("Failed, could not open completed file:", path);
            }
            record.readOnly = true;
            record.size = found;
        }
        if (!record.hidden)
        {
            m_bExistingData = true;
            KeepIdentity(record);
        }
        if (preallocate)
        {
            record.size = entry.length;
        }
    }
    return true;
}

bool FileStorage::CheckAllContained(const std::vector<FileEntry>& files)
{
    if (!m_sCarrier.empty() && !CheckContained(m_sCarrier))
        return false;
    for (const FileEntry& entry : files)
    {
        if (!CheckContained(entry.path) || !CheckContained(WorkingName(entry.path)))
            return false;
    }
    return true;
}

bool FileStorage::InitializeStreaming(const std::vector<FileEntry>& files)
{
    m_initLog.Open("", "storageinitlog.log");
    m_sFailure.clear();
    if (!CheckAllContained(files))
        return false;
    for (const FileEntry& entry : files)
    {
        File::FileInfo info{};
        if (!IsHidden(entry.path) &&
            (!File::GetFileInfo(entry.path.c_str(), &info) || info.size != entry.length))
        {
            return Fail("Failed, could not open streaming file:", entry.path);
        }
    }
    AddRanges(files);
    for (const FileEntry& entry : files)
    {
        OpenFile& record = m_files[entry.path];
        record.hidden = IsHidden(entry.path);
        record.size = entry.length;
        record.working = false;
        record.readOnly = false;
        if (!record.hidden && record.handle == nullptr &&
            !File::Open(entry.path.c_str(), k_openReadWriteExisting, &record.handle))
        {
            record.handle = nullptr;
            return Fail("Failed, could not open streaming file:", entry.path);
        }
    }
    if (!m_sCarrier.empty())
    {
        ReadMetaBlock(m_sCarrier);
    }
    return true;
}

std::string FileStorage::CurrentPath(const std::string& name, const OpenFile& record) const
{
    return record.working ? WorkingName(name) : name;
}

std::vector<FileSpan> FileStorage::GetFileSpans(uint64_t offset, int64_t length) const
{
    std::vector<FileSpan> spans;
    const int64_t start = static_cast<int64_t>(offset);
    const int64_t end = start + length;
    auto after = std::upper_bound(m_rangeBegins.begin(), m_rangeBegins.end(), start);
    if (after == m_rangeBegins.begin())
    {
        return spans;
    }
    for (size_t i = static_cast<size_t>(after - m_rangeBegins.begin()) - 1; i < m_ranges.size(); ++i)
    {
        const Range& range = m_ranges[i];
        if (range.begin >= end)
        {
            break;
        }
        int64_t from = std::max(start, range.begin);
        int64_t to = std::min(end, range.end);
        if (to > from)
        {
            spans.push_back({from - range.begin, to - range.begin, range.name});
        }
    }
    return spans;
}

bool FileStorage::HoldsRange(int64_t offset, int64_t length) const
{
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), length))
    {
        auto found = m_files.find(span.name);
        if (found == m_files.end() || (!found->second.hidden && found->second.handle == nullptr))
            return false;
    }
    return true;
}

bool FileStorage::WasPreallocated(int64_t offset, int64_t length) const
{
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), length))
    {
        auto found = m_files.find(span.name);
        if (found == m_files.end() || span.end > found->second.size)
        {
            return false;
        }
    }
    return true;
}

bool FileStorage::TouchesHiddenFile(int64_t offset, int64_t length) const
{
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), length))
    {
        auto found = m_files.find(span.name);
        if (found != m_files.end() && found->second.hidden)
        {
            return true;
        }
    }
    return false;
}

uint32_t FileStorage::ReadFlags(const OpenFile& record, uint32_t flags) const
{
    if (m_bStreaming && record.handle != nullptr && File::IsStreamed(record.handle))
    {
        flags |= k_readStreamed;
    }
    return flags;
}

int32_t FileStorage::Read(int64_t offset, void* buffer, int32_t length, uint32_t flags)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t total = 0;
    int64_t position = 0;
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), length))
    {
        OpenFile& record = m_files[span.name];
        uint32_t count = static_cast<uint32_t>(span.end - span.start);
        if (record.hidden)
        {
            std::memset(out + position, 0, count);
        }
        else if (record.handle == nullptr ||
                 !File::ReadAt(record.handle, out + position, span.start, &count, ReadFlags(record, flags)))
        {
            return -1;
        }
        total += count;
        // Bytes keep their places even after a file that ended early.
        position += span.end - span.start;
    }
    return static_cast<int32_t>(total);
}

std::string FileStorage::ReadString(int64_t offset, int32_t length, uint32_t flags)
{
    std::string out(static_cast<size_t>(std::max(length, 0)), '\0');
    int64_t position = 0;
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), length))
    {
        OpenFile& record = m_files[span.name];
        uint32_t count = static_cast<uint32_t>(span.end - span.start);
        if (!record.hidden && record.handle != nullptr)
        {
            if (!File::ReadAt(record.handle, out.data() + position, span.start, &count, ReadFlags(record, flags)))
            {
                std::memset(out.data() + position, 0, static_cast<size_t>(span.end - span.start));
            }
        }
        position += span.end - span.start;
    }
    return out;
}

bool FileStorage::MakeWritable(const std::string& name, OpenFile& record)
{
    if (record.hidden || (record.handle != nullptr && !record.readOnly))
    {
        return true;
    }
    if (record.handle != nullptr)
    {
        File::CloseQuietly(record.handle);
        record.handle = nullptr;
    }
    const std::string path = CurrentPath(name, record);
    const int32_t opened = OpenForWriting(path, record.identity, &record.handle);
    if (opened == k_reopenFailed)
        (void)Fail("Failed, could not open the file to write: ", path + File::SystemCause(m_nLastError));
    if (opened != k_reopened)
        return false;
    record.readOnly = false;
    return true;
}

bool FileStorage::Write(int64_t offset, const void* data, int32_t length)
{
    const auto* in = static_cast<const uint8_t*>(data);
    const int64_t size = length;
    int64_t position = 0;
    for (const FileSpan& span : GetFileSpans(static_cast<uint64_t>(offset), size))
    {
        OpenFile& record = m_files[span.name];
        int64_t count = std::min(span.end - span.start, size - position);
        if (!record.hidden)
        {
            if (!MakeWritable(span.name, record))
            {
                return false;
            }
            uint32_t flags = m_bStreaming && File::IsStreamed(record.handle) ? k_readStreamed : 0;
            if (!File::WriteAtExactly(record.handle, in + position, span.start, static_cast<uint32_t>(count), flags))
            {
                m_nLastError = GetLastErrorCode();
                // The write that ends the run says why, whatever an earlier step that passed said.
                m_sFailure = "Failed, could not write to the file: " + CurrentPath(span.name, record) +
                             File::SystemCause(m_nLastError);
                return false;
            }
            record.dirty = true;
            record.size = std::max(record.size, span.start + count);
        }
        position += span.end - span.start;
    }
    return true;
}

bool FileStorage::FindGlobalOffset(const File::FileHandle* handle, int64_t offset, int64_t* out) const
{
    for (const Range& range : m_ranges)
    {
        auto found = m_files.find(range.name);
        if (found != m_files.end() && found->second.handle == handle && handle != nullptr)
        {
            *out = range.begin + offset;
            return true;
        }
    }
    return false;
}

void FileStorage::FlushAll()
{
    if (m_bStreaming)
    {
        return;
    }
    for (auto& [name, record] : m_files)
    {
        if (record.handle != nullptr && record.dirty)
        {
            Pause(50);
            // A failed flush leaves the file dirty, so the next pass flushes it again.
            if (File::Flush(record.handle))
                record.dirty = false;
        }
    }
}

void FileStorage::CloseAll()
{
    for (auto& [name, record] : m_files)
    {
        if (record.handle != nullptr)
        {
            File::CloseQuietly(record.handle);
            record.handle = nullptr;
        }
    }
}

bool FileStorage::Complete()
{
    if (m_bStreaming)
    {
        return true;
    }
    CloseAll();
    m_sFailure.clear();
    // The check of each working file and its move walk its folder once, on one descriptor.
    File::KeptWalks kept;
    bool moved = true;
    for (auto& [name, record] : m_files)
    {
        if (record.hidden || !record.working)
        {
            continue;
        }
        if (!CompleteWorkingFile(name, record))
        {
            moved = false;
            continue;
        }
        record.working = false;
    }
    bool reopened = ReopenAllReadOnly();
    if (moved && reopened)
    {
        // The files are final now: nothing may be appended to them any more.
        m_metaBlock.clear();
    }
    return moved && reopened;
}

// A working file swapped for a link or another file during the run would otherwise take the final
// name as the download's own: a link there leads wherever it points, and a file that vanished
// behind a swapped folder would leave the download "complete" without its bytes.
bool FileStorage::CompleteWorkingFile(const std::string& name, OpenFile& record)
{
    const std::string working = record.diskPath.empty() ? WorkingName(name) : record.diskPath;
    File::ChangeFolder at;
    const int32_t walked = at.Open(working.c_str());
    if (walked == File::k_changeFolderOutside)
    {
        return FailWithCode(File::k_codeOutsideFolder,
                              "Refused, the link " + at.RefusedLink() + " leads out of the download folder: ", working);
    }
    struct stat status{};
    if (walked != File::k_changeFolderOpened || ::fstatat(at.Folder(), at.Name(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return FailWithCode(File::k_codeNotFound, "Failed, the working file is missing at completion: ", working);
    }
    if (S_ISLNK(status.st_mode))
    {
        return FailWithCode(File::k_codeOpenRefused, "Refused, the working file is a link at completion: ", working);
    }
    if (!IsSameFile(record.identity, status))
    {
        return FailWithCode(File::k_codeOpenRefused,
                              "Refused, the working file is not the one the download wrote: ", working);
    }
    if (!File::Move(working.c_str(), name.c_str()))
    {
        const int32_t code = GetLastErrorCode();
        return FailWithCode(code, "Error, could not rename: ", working);
    }
    return true;
}

bool FileStorage::ReopenAllReadOnly()
{
    bool opened = true;
    for (auto& [name, record] : m_files)
    {
        if (record.readOnly && (record.handle != nullptr || record.hidden))
        {
            continue;
        }
        // A working file that failed its completion is not the download's to read.
        if (record.working)
        {
            continue;
        }
        Pause(20);
        if (record.handle != nullptr)
        {
            File::CloseQuietly(record.handle);
            record.handle = nullptr;
        }
        record.readOnly = true;
        if (record.hidden)
        {
            continue;
        }
        const std::string path = CurrentPath(name, record);
        if (!File::Open(path.c_str(), k_openReadOnlyExisting, &record.handle))
        {
            record.handle = nullptr;
            m_nLastError = GetLastErrorCode();
            opened = false;
            (void)Fail("Failed, could not open completed file:", path);
            continue;
        }
        // The open follows links (a complete file may have been one from the start): what it
        // reached must still be the download's file.
        struct stat status{};
        if (::fstat(record.handle->descriptor, &status) != 0 || !IsSameFile(record.identity, status))
        {
            File::CloseQuietly(record.handle);
            record.handle = nullptr;
            opened = false;
            (void)FailWithCode(File::k_codeOpenRefused, "Refused, the completed file is not the one the download wrote: ",
                                 path);
        }
    }
    return opened;
}

uint32_t FileStorage::ComputeStamp()
{
    uint32_t crc = 0;
    for (auto& [name, record] : m_files)
    {
        if (record.handle == nullptr)
        {
            continue;
        }
        File::FileInfo info{};
        if (!File::GetHandleFileInfo(record.handle, &info))
        {
            info = {};
        }
        uint8_t bytes[8];
        bool carrier = !m_bCarrierGiven && name == m_sCarrier;
        StoreBig64(bytes, static_cast<uint64_t>(carrier ? info.size : info.modificationTime));
        crc = ComputeCRC32(bytes, sizeof bytes, crc);
    }
    return crc;
}

bool FileStorage::ReadMetaBlock(const std::string& path)
{
    m_metaBlock.clear();
    m_bMetaBlockBacked = false;
    ClearLockedFlag(path.c_str());
    const bool backed = CarrierRecordMatches(path, CarrierStamp(path));
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), k_openReadWriteExisting, &handle))
    {
        return false;
    }
    // The append at the end must reach the same carrier.
    struct stat status{};
    if (m_bCarrierGiven && path == m_sCarrier && ::fstat(handle->descriptor, &status) == 0)
        m_carrierIdentity = {.known = true, .device = status.st_dev, .inode = status.st_ino};
    bool taken = false;
    File::FileInfo info{};
    uint8_t trailer[k_metaTrailerLength];
    uint32_t count = sizeof trailer;
    if (File::GetHandleFileInfo(handle, &info) && info.size >= static_cast<int64_t>(sizeof trailer) &&
        File::ReadAt(handle, trailer, info.size - static_cast<int64_t>(sizeof trailer), &count) &&
        count == sizeof trailer && LoadBig32(trailer) == k_metaTrailerWord)
    {
        // In 64 bits: minus the smallest 32-bit number has no 32-bit form.
        int64_t length = 8 - static_cast<int64_t>(static_cast<int32_t>(LoadBig32(trailer + 4)));
        if (length >= static_cast<int64_t>(k_metaTrailerLength) + 256 && length <= info.size)
        {
            std::vector<uint8_t> block(static_cast<size_t>(length));
            uint32_t got = static_cast<uint32_t>(length);
            int64_t start = info.size - length;
            if (File::ReadAt(handle, block.data(), start, &got) && got == block.size() &&
                std::memcmp(block.data(), k_metaSignature, sizeof k_metaSignature) == 0 &&
                File::SetPosition(handle, start, File::k_originBegin) &&
                File::SetEOF(handle, 0, File::k_originCurrent))
            {
                m_metaBlock = std::move(block);
                m_bMetaBlockBacked = backed;
                taken = true;
            }
        }
    }
    File::CloseQuietly(handle);
    return taken;
}

bool FileStorage::AppendMetaBlock()
{
    if (m_sCarrier.empty() || m_metaBlock.empty())
    {
        return true;
    }
    // Once tried, the block is spent: the destructor must not append it a second time.
    const std::vector<uint8_t> block = std::move(m_metaBlock);
    m_metaBlock.clear();
    const char* const unopened = "Unable to write the resume block, its file cannot be opened: ";
    File::FileHandle* handle = nullptr;
    bool own = false;
    std::string path = m_sCarrier;
    if (m_bCarrierGiven)
    {
        const int32_t opened = OpenForWriting(m_sCarrier, m_carrierIdentity, &handle);
        if (opened == k_reopenFailed)
            m_initLog.Write(unopened + m_sCarrier);
        if (opened != k_reopened)
            return false;
        own = true;
    }
    else
    {
        auto found = m_files.find(m_sCarrier);
        if (found == m_files.end() || found->second.hidden)
        {
            return true;
        }
        OpenFile& record = found->second;
        path = CurrentPath(m_sCarrier, record);
        if (record.handle == nullptr || record.readOnly)
        {
            if (record.handle != nullptr)
            {
                File::CloseQuietly(record.handle);
                record.handle = nullptr;
            }
            const int32_t opened = OpenForWriting(path, record.identity, &record.handle);
            if (opened == k_reopenFailed)
                m_initLog.Write(unopened + path);
            if (opened != k_reopened)
                return false;
            record.readOnly = false;
        }
        handle = record.handle;
    }
    File::FileInfo info{};
    bool appended = false;
    if (File::GetHandleFileInfo(handle, &info))
    {
        appended = File::WriteAtExactly(handle, block.data(), info.size, static_cast<uint32_t>(block.size())) &&
                   File::Flush(handle);
        if (!appended)
        {
            // A block cut short would stay behind the carrier's data as bytes of the file: cut it
            // off again, and the next start checks the pieces instead of resuming from the block.
            const bool cut = File::SetEOF(handle, info.size, File::k_originBegin) && File::Flush(handle);
            m_initLog.Write(std::string(cut ? "Unable to write the resume block, removed again: "
                                            : "Unable to write or remove the resume block: ") +
                            path);
        }
    }
    else
    {
        m_initLog.Write("Unable to write the resume block, its file's size cannot be read: " + path);
    }
    if (appended)
        WriteCarrierRecord(path, handle->descriptor);
    if (own)
    {
        File::CloseQuietly(handle);
    }
    return appended;
}

} // namespace Velmoran::Downloader
