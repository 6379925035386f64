/*
 * Wraps one platform IO unit at a time behind 32-bit sizes and offsets, and turns failures into
 * localized InstallerStatus messages. A successful open or create sets the unit and its name
 * together, the reading, writing and sizing calls need that unit and answer with NotOpen without
 * it, and Close releases it and clears both. The Finder calls use only the stored name and reach
 * the file through a descriptor of their own. LineWriter adds buffered appending: it starts at the
 * file's present end and passes its bytes to Overwrite when enough have gathered or at Close.
 */
#include "installer/services/InstallerFile.h"

#include "core/ContainedPath.h"
#include "core/Descriptor.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "platform/FinderInfo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace File = Velmoran::File;

// A destructor cannot return a status, so a failed close goes to LogUnusedResult. After an
// explicit Close nothing is open here and the second call is a plain success.
InstallerFile::~InstallerFile()
{
    LogUnusedResult(Close());
}

std::string InstallerFile::GetName() const
{
    return IsOpen() ? m_name : "<unknown>";
}

InstallerStatus InstallerFile::Open(const std::string& path)
{
    return OpenAt(ToNativePath(path), "InstallerFile::Open");
}

InstallerStatus InstallerFile::OpenAt(const std::string& native, const char* tag)
{
    if (IsOpen())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (%s)",
                                               native.c_str(), m_name.c_str(), tag));
    }
    // The message of a failure names the system's words for this open's failure, never an older one's.
    Velmoran::SetLastErrorCode(0);
    // Read-write comes first so that one open serves Read, Overwrite and Resize alike. A file that
    // admits only reading still opens through the second attempt, so a caller that means to write
    // learns of the refusal from its first write, not from here.
    Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(native.c_str(), File::k_modeReadWriteExistingNoLock);
    if (!unit)
    {
        unit = Velmoran::IOFileUnit::Create(native.c_str(), File::k_modeReadExistingNoLock);
    }
    if (!unit)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{CouldntOpenFile%s}%s {ContactTechSupport} (InstallerFile::Open)",
                                               native.c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str()));
    }
    // Both members are set only once a unit exists, so a failed open leaves the object closed and
    // free for another try.
    m_unit = unit;
    m_name = native;
    return InstallerStatus();
}

InstallerStatus InstallerFile::OpenRF(const std::string& path)
{
    // Checked here as well as in OpenAt so that the message names the caller's path and not the
    // fork's.
    if (IsOpen())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)", path.c_str(),
                            m_name.c_str()));
    }
    // macOS shows a file's resource fork as a file below it: "/a/b" is opened as
    // "/a/b/..namedfork/rsrc", and that longer path becomes the stored name.
    return Open(FormatToString("%s/..namedfork/rsrc", path.c_str()));
}

InstallerStatus InstallerFile::Create(const std::string& path, uint32_t extraMode)
{
    return CreateFile(path, extraMode, nullptr, nullptr);
}

InstallerStatus InstallerFile::CreateLike(const std::string& path, const std::string& model, uint32_t extraMode,
                                          bool& modelTaken)
{
    // Cleared before anything can fail, so the caller reads false even when the create is refused
    // because a file is already open.
    modelTaken = false;
    return CreateFile(path, extraMode, model.c_str(), &modelTaken);
}

// Does the work of Create and CreateLike. A null model selects the plain create, and modelTaken is
// then not used.
InstallerStatus InstallerFile::CreateFile(const std::string& path, uint32_t extraMode, const char* model,
                                          bool* modelTaken)
{
    const std::string native = ToNativePath(path);
    if (IsOpen())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Create)", native.c_str(),
                            m_name.c_str()));
    }
    Velmoran::SetLastErrorCode(0); // as for an open
    // The caller can add mode bits but not remove these. Without an extra bit an existing file is
    // truncated; InstallLog adds k_modeExclusive for its temporary page.
    const uint32_t mode =
        extraMode | File::k_modeRead | File::k_modeWrite | File::k_modeNoLock | File::k_modeCreateTruncate;
    Velmoran::IOUnit* unit = model ? Velmoran::IOFileUnit::CreateLike(native.c_str(), model, mode, modelTaken)
                                   : Velmoran::IOFileUnit::Create(native.c_str(), mode);
    if (!unit)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{CouldntCreateFile%s}%s {ContactTechSupport} (InstallerFile::Create)", native.c_str(),
                            SystemCause(Velmoran::GetLastErrorCode()).c_str()));
    }
    m_unit = unit;
    m_name = native;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Close()
{
    // Closing a closed file succeeds, which lets explicit closes and the destructors follow one
    // another in any order.
    if (!IsOpen())
    {
        return InstallerStatus();
    }
    InstallerStatus status;
    if (!Velmoran::IOUnit::Release(m_unit))
    {
        status = InstallerStatus(
            k_severityError, FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                             Velmoran::GetLastErrorCode(), m_name.c_str()));
    }
    // Cleared even when the release failed, so the unit is not released twice and the object can
    // open another file. The message above needs the name, so it has to be built first.
    m_unit = nullptr;
    m_name.clear();
    return status;
}

namespace
{

InstallerStatus NotOpen(const char* method)
{
    return InstallerStatus(k_severityError,
                           FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::%s)", method));
}

} // namespace

InstallerStatus InstallerFile::Resize(uint32_t size)
{
    if (!IsOpen())
    {
        return NotOpen("Resize");
    }
    if (!m_unit->SetSize(int64_t(size)))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                            Velmoran::GetLastErrorCode(), m_name.c_str(), int(size)));
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::GetFileSize(uint32_t& size)
{
    if (!IsOpen())
    {
        return NotOpen("GetFileSize");
    }
    int64_t size64 = 0;
    if (!m_unit->GetSize(&size64))
    {
        return InstallerStatus(
            k_severityError, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                             Velmoran::GetLastErrorCode(), m_name.c_str()));
    }
    // A size of 0x100000000 shifts to 1 and is reported as 0xFFFFFFFF with a warning. One byte
    // less shifts to 0 and is returned as a real 0xFFFFFFFF with success, so callers must look at
    // the severity as well as the size.
    if (uint64_t(size64) >> 32 != 0)
    {
        size = 0xFFFFFFFFu;
        return InstallerStatus(
            k_severityWarning,
            FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", m_name.c_str()));
    }
    size = uint32_t(size64);
    return InstallerStatus();
}

InstallerStatus InstallerFile::Read(uint32_t offset, uint32_t count, void* destination)
{
    if (!IsOpen())
    {
        return NotOpen("Read");
    }
    if (!m_unit->Read(destination, int64_t(offset), count, nullptr))
    {
        return InstallerStatus(
            k_severityError, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                             Velmoran::GetLastErrorCode(), m_name.c_str(),
                                             GetPathRoot(m_name).c_str()));
    }
    return InstallerStatus();
}

// Writes at the caller's offset and keeps no position of its own; sequential writers such as
// LineWriter and InstallLog::Write advance theirs.
InstallerStatus InstallerFile::Overwrite(uint32_t offset, uint32_t count, const void* source)
{
    if (!IsOpen())
    {
        return NotOpen("Overwrite");
    }
    if (!m_unit->Write(source, int64_t(offset), count))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", m_name.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t type, uint32_t creator)
{
    return SetFinderInfo(false, type, creator, 0);
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t flags)
{
    return SetFinderInfo(true, 0, 0, flags);
}

// Serves both setters. flagsOnly chooses which fields change, the method named in messages, and
// how grave a failed open is: an error for the flags, a warning for type and creator.
InstallerStatus InstallerFile::SetFinderInfo(bool flagsOnly, uint32_t type, uint32_t creator, uint16_t flags)
{
    const char* method = flagsOnly ? "SetFinderFlags" : "SetTypeAndCreator";
    if (!IsOpen())
    {
        return NotOpen(method);
    }
    // The file must exist under its name (the reference the Finder information hangs on); a
    // missing one is the failure the callers have always seen. Refusals of the information
    // itself never touch the file's data, so they are warnings. The record is read and written on
    // a descriptor of the file that the walk every change takes reached, never through a link.
    Velmoran::File::ChangeFolder at;
    // A failed walk leaves this empty and its cause in errno, so the one test below reports it
    // just like a failed openat. O_NONBLOCK keeps the open from waiting if the name now belongs to
    // a FIFO.
    Velmoran::Descriptor opened;
    if (at.Open(m_name.c_str()) == Velmoran::File::k_changeFolderOpened)
        opened.Reset(openat(at.Folder(), at.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    else
        errno = at.Result() == Velmoran::File::k_changeFolderOutside ? EPERM : at.Error();
    const int descriptor = opened.Get();
    if (descriptor < 0)
    {
        return InstallerStatus(
            flagsOnly ? k_severityError : k_severityWarning,
            FormatLocalized("{Error%dReading%s} {ContactTechSupport} (InstallerFile::%s/FSPathMakeRef)", errno,
                            m_name.c_str(), method));
    }
    // A file system without extended attributes (exFAT, say) keeps no type and creator: nothing
    // is lost that a reader of this one could find.
    const auto unsupported = [flagsOnly] { return !flagsOnly && (errno == ENOTSUP || errno == EOPNOTSUPP); };
    Velmoran::Platform::FinderInfo record;
    if (!Velmoran::Platform::GetFinderInfoOfDescriptor(descriptor, &record))
    {
        // The lambda reads errno when it is called, so nothing that may change errno can come
        // before it. For the flags it answers false, and their loss is still warned of.
        if (unsupported())
            return InstallerStatus();
        return InstallerStatus(k_severityWarning,
                               FormatLocalized("{Error%dReading%s} {ContactTechSupport} (InstallerFile::%s)", errno,
                                               m_name.c_str(), method));
    }
    // Only the requested fields change in the record just read; the rest go back as they were.
    // Starting from a blank record would wipe the flags whenever type and creator are set.
    if (flagsOnly)
    {
        record.SetFlags(flags);
    }
    else
    {
        record.SetType(type);
        record.SetCreator(creator);
    }
    if (!Velmoran::Platform::SetFinderInfoOfDescriptor(descriptor, record))
    {
        if (unsupported())
            return InstallerStatus();
        return InstallerStatus(k_severityWarning,
                               FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::%s)", errno,
                                               m_name.c_str(), method));
    }
    return InstallerStatus();
}

// On any error the buffer comes back empty, so callers never see part of a file. The local file is
// closed by its destructor, so a failed close is not in the returned status.
InstallerStatus InstallerFile::ReadAll(const std::string& path, Velmoran::ByteBuffer& buffer)
{
    InstallerFile file;
    InstallerStatus status = file.Open(path);
    if (status.IsError())
    {
        buffer.Resize(0);
        return status;
    }
    uint32_t size = 0;
    InstallerStatus sized = file.GetFileSize(size);
    status.Merge(sized);
    // GetFileSize only warns about a size that does not fit. Here it has to become an error, or
    // the code would go on to read a 0xFFFFFFFF-byte piece as if it were the whole file.
    if (sized.m_severity == k_severityWarning && size == 0xFFFFFFFFu)
    {
        status.Merge(InstallerStatus(
            k_severityError,
            FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::ReadAll)", file.m_name.c_str())));
    }
    if (status.IsError())
    {
        buffer.Resize(0);
        return status;
    }
    buffer.Resize(size);
    status.Merge(file.Read(0, size, buffer.Data()));
    if (status.IsError())
    {
        // A failed read may have filled some of the buffer already.
        buffer.Resize(0);
    }
    return status;
}

// The flush has to happen here, while m_buffer still exists: the base destructor closes only the
// unit. A caller that must know whether the last text was written calls Close itself.
LineWriter::~LineWriter()
{
    LogUnusedResult(Close());
}

InstallerStatus LineWriter::Open(const std::string& path)
{
    InstallerStatus status = InstallerFile::Open(path);
    if (status.IsError())
    {
        return status;
    }
    uint32_t size = 0;
    InstallerStatus sized = GetFileSize(size);
    status.Merge(sized);
    if (sized.m_severity == k_severityWarning && size == 0xFFFFFFFFu)
    {
        status.Merge(InstallerStatus(
            k_severityError,
            FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (LineWriter::Open)", GetName().c_str())));
    }
    if (status.IsError())
    {
        // Nothing was written through it: the open's failure is all there is to say.
        (void)InstallerFile::Close();
        return status;
    }
    // Writing continues after the existing content: with a 100-byte file, a first flush of 20
    // bytes fills offsets 100 to 119 and leaves the position at 120.
    m_position = size;
    return status;
}

// Success may mean only that the text was buffered; a failure to write it can surface in a later
// Write or in Close. The size is tested after the insert, so a long text goes out whole in one
// flush.
InstallerStatus LineWriter::Write(const std::string& text)
{
    m_buffer.insert(m_buffer.end(), text.begin(), text.end());
    if (m_buffer.size() >= k_bufferSize)
    {
        return Flush();
    }
    return InstallerStatus();
}

InstallerStatus LineWriter::WriteLine(const std::string& text)
{
    return Write(text + "\r\n");
}

InstallerStatus LineWriter::Flush()
{
    if (!IsOpen() || m_buffer.empty())
    {
        return InstallerStatus();
    }
    // The position is 32 bits: a flush that would cross 4 GiB would wrap onto the file's start.
    if (uint64_t(m_position) + m_buffer.size() > 0xFFFFFFFFu)
    {
        // An end at exactly 0xFFFFFFFF is still accepted. Dropping the refused text keeps Close
        // from reporting it a second time.
        m_buffer.clear();
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (LineWriter::Flush)", GetName().c_str()));
    }
    InstallerStatus status = Overwrite(m_position, uint32_t(m_buffer.size()), m_buffer.data());
    // The position advances and the buffer empties even when the write failed, so a failed block
    // is not tried again and later text keeps its own offset.
    m_position += uint32_t(m_buffer.size());
    m_buffer.clear();
    return status;
}

InstallerStatus LineWriter::Close()
{
    // The flush must come first, since it does nothing once the file is closed. The file is closed
    // even if the flush failed, and both results are merged.
    InstallerStatus status = Flush();
    status.Merge(InstallerFile::Close());
    return status;
}
