/*
 * Holds one use of an archived file's I/O unit and reads content, sizes and position through it.
 * The opening methods meet in OpenFromArchive, while Adopt takes a unit that is already open. Size
 * queries share CheckSize, which narrows 64-bit sizes to 32 bits. ReadWholeFile joins open, size
 * and read into one call on a local DRQFile, whose destructor releases the unit on every return.
 */
#include "installer/services/DRQFile.h"

#include "archive/IODRQFileUnit.h"
#include "core/Error.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <cstring>

namespace
{

constexpr int64_t k_fourGiB = int64_t{1} << 32;

} // namespace

DRQFile::~DRQFile()
{
    (void)Close(); // releasing a read unit always succeeds
}

// The members are overwritten without releasing a unit held before, so opening over an open file
// would lose that use. On failure they are left as they were.
InstallerStatus DRQFile::OpenFromArchive(const char* name, const uint8_t* digest, KFileArchiveHandle archive)
{
    Velmoran::IODarqaUnit* unit = nullptr;
    if (KFileOpenFileEx(archive, name, digest, 0, &unit) && unit)
    {
        m_archive = archive;
        m_unit = unit;
        return InstallerStatus();
    }
    const uint32_t code = KFileGetLastError();
    return InstallerStatus(k_severityError,
                           FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} (DRQFile::OpenFromArchive)",
                                           int(code), ToNativePath(name ? name : "").c_str(),
                                           ToNativePath(GetArchiveDisplayName(archive)).c_str()));
}

InstallerStatus DRQFile::Open(const char* name, KFileArchiveHandle archive)
{
    const uint8_t none[16] = {};
    return OpenFromArchive(name, none, archive);
}

// The null archive means the search is not tied to one archive, so GetArchiveName has no name to
// give afterwards.
InstallerStatus DRQFile::OpenWithMD5(const char* name, std::array<uint8_t, 16> digest)
{
    return OpenFromArchive(name, digest.data(), nullptr);
}

// The unit held before is released first, then the new one is stored without adding a use: the
// caller's use passes to this object and must not be released again by the caller.
void DRQFile::Adopt(Velmoran::IODarqaUnit* unit, KFileArchiveHandle archive)
{
    (void)Close(); // releasing a read unit always succeeds
    m_unit = unit;
    m_archive = archive;
}

InstallerStatus DRQFile::Close()
{
    if (m_unit)
    {
        // A pointer obtained earlier from GetUnit carries no use of its own, so it must not be
        // used after this.
        Velmoran::IOUnit::ReleaseQuietly(m_unit);
    }
    m_unit = nullptr;
    m_archive = nullptr;
    return InstallerStatus();
}

Velmoran::IOUnit* DRQFile::GetUnit() const
{
    // Converting to the base class needs the full definition of IODarqaUnit, which the header only
    // declares.
    return m_unit;
}

InstallerStatus DRQFile::Read(uint32_t offset, uint32_t count, void* destination)
{
    if (m_unit->Read(destination, int64_t(offset), count, nullptr))
    {
        return InstallerStatus();
    }
    // The code is fetched before the names are looked up, so those calls cannot disturb it.
    const int32_t code = Velmoran::GetLastErrorCode();
    const std::string archive = GetArchiveName();
    return InstallerStatus(k_severityError,
                           FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (DRQFile::Read)",
                                           int(code), ToNativePath(GetName()).c_str(), ToNativePath(archive).c_str(),
                                           GetPathRoot(archive).c_str()));
}

namespace
{

// The method name is woven into the message so that both callers can share these checks. The
// output is written only when both checks pass.
InstallerStatus CheckSize(bool queried, int64_t size, const std::string& name, const char* method, uint32_t& out)
{
    if (!queried)
    {
        return InstallerStatus(k_severityError, FormatLocalized((std::string("{Error%dGettingSizeOf%s} (") + method + ")").c_str(),
                                                                int(KFileGetLastError()), ToNativePath(name).c_str()));
    }
    // The largest size let through is 4294967295, which just fits in 32 bits; 4294967296 is
    // refused. This makes the cast below lossless.
    if (size < 0 || size >= k_fourGiB)
    {
        return InstallerStatus(k_severityError, FormatLocalized((std::string("{File%sIsOver4GB} (") + method + ")").c_str(),
                                                                ToNativePath(name).c_str()));
    }
    out = uint32_t(size);
    return InstallerStatus();
}

} // namespace

InstallerStatus DRQFile::GetFileSize(uint32_t& size)
{
    int64_t full = 0;
    const bool queried = m_unit->GetSize(&full);
    return CheckSize(queried, full, GetName(), "DRQFile::GetFileSize", size);
}

InstallerStatus DRQFile::GetCompressedFileSize(uint32_t& size)
{
    int64_t full = 0;
    const bool queried = m_unit->GetFileCompressedSize(&full);
    return CheckSize(queried, full, GetName(), "DRQFile::GetCompressedFileSize", size);
}

InstallerStatus DRQFile::GetArchivePosition(uint64_t& position)
{
    // The position stays 64 bits wide, so it needs no range check as the sizes do.
    position = m_unit->GetFileOffset();
    return InstallerStatus();
}

uint32_t DRQFile::GetCRC()
{
    return m_unit->GetFileCRC();
}

std::string DRQFile::GetName()
{
    // Works on an empty wrapper too, giving an empty name.
    const char* name = m_unit ? m_unit->GetName() : nullptr;
    return name ? name : "";
}

std::string DRQFile::GetArchiveName()
{
    char name[1024] = {};
    // The null test comes first, so the library is not asked about a missing archive.
    if (!m_archive || !KFileGetArchiveName(m_archive, name, sizeof name) || !name[0])
    {
        return "<unknown>";
    }
    return name;
}

InstallerStatus ReadWholeFile(const char* name, KFileArchiveHandle archive, Velmoran::ByteBuffer& buffer)
{
    DRQFile file;
    const uint8_t none[16] = {};
    InstallerStatus result = file.OpenFromArchive(name, none, archive);
    if (result.IsError())
    {
        return result;
    }
    uint32_t size = 0;
    result.Merge(file.GetFileSize(size));
    if (result.IsError())
    {
        return result;
    }
    // Sized only after open and size query have succeeded, which is why earlier failures leave the
    // caller's old content in place.
    buffer.Resize(size);
    // An empty file succeeds without a read and leaves an empty buffer.
    if (size > 0)
    {
        result.Merge(file.Read(0, size, buffer.Data()));
    }
    if (result.IsError())
    {
        // Emptied so that partly read bytes cannot be taken for the file's content.
        buffer.Resize(0);
    }
    return result;
}

InstallerStatus ReadArchivedFile(const char* name, Velmoran::ByteBuffer& buffer)
{
    return ReadWholeFile(name, nullptr, buffer);
}
