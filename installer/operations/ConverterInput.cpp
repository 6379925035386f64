/*
 * Turns the input named in a request into an open unit, searching a channel's archives first and
 * the disk second, and holds the rule by which a failed conversion is tried again. Load runs
 * OpenInput, InputSize and one read, and leaves a failed read to MakeReadError; converters that
 * read in pieces call the same steps themselves. Their loops ask RepackRetry::Next before every
 * attempt, which may call for a disc or reopen the archives. The archive handles in the channel
 * lists are the shared state: a reopen replaces them in place, so an input must be opened again
 * afterwards.
 */
#include "archive/IODRQFileUnit.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOBlockCacheUnit.h"
#include "core/IOFileUnit.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/WaitClock.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/RepackTarget.h"
#include "installer/operations/ConverterInternal.h"
#include "installer/operations/ConvertersInternal.h"
#include "installer/operations/RepackRetryInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/Volumes.h"

#include <algorithm>
#include <chrono>

namespace File = Velmoran::File;

namespace
{

// Serves both as the sleep between looks for a record name and as the longest wait for a streaming
// change, so it also bounds how late those waits notice a cancel.
constexpr uint32_t k_streamPollMilliseconds = 100;
// A range that stays pending this long is read all the same: the read has bounds of its own
// (tries, time without progress) and fails with the server's answer, where a background fetch
// retries without end.
constexpr uint32_t k_streamPollLimitMilliseconds = 10000;
constexpr uint32_t k_streamPriority = 5;

bool IsAllZero(const RepackDigest& md5)
{
    return std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; });
}

// The priority alone marks an entry as global. Searched uses this to restrict lookups, and
// ReopenChannelArchives to leave such archives open.
bool IsGlobalEntry(const ArchiveStackEntry& entry)
{
    return entry.m_priority == InstallerState::k_globalPriority;
}

// Whether the walk over a channel's list takes this entry: archives of the global stack count
// only for an input named by its MD5, and closed entries (a failed reopen) never.
bool Searched(const ArchiveStackEntry& entry, const RepackDigest& md5)
{
    // A global entry with an all-zero digest gives !(true && true) and is passed over; with a real
    // digest it is searched. A channel's own entry is searched in both cases, as long as its
    // handle is not null.
    return entry.m_handle != nullptr && !(IsGlobalEntry(entry) && IsAllZero(md5));
}

// The file handle of the archive an open archived file lives in: the archive's base unit.
File::FileHandle* ArchiveFileHandle(DRQFile& archived)
{
    Velmoran::IOUnit* unit = archived.GetUnit();
    // The identifier has to be checked before the cast below, since only an archive unit has an
    // owner. For any other unit the result is null, which WaitForRecordName takes as nothing to
    // wait for.
    if (unit == nullptr || unit->GetIdentifier() != Velmoran::IODarqaUnit::k_identifier)
        return nullptr;
    Velmoran::IOUnit* owner = static_cast<Velmoran::IODarqaUnit*>(unit)->GetOwnerIOUnit();
    return owner ? owner->GetFile() : nullptr;
}

// Waits, 100 ms at a time, until the streaming layer has given the archive's file record its
// name. The name is null out of the file's record.
InstallerStatus WaitForRecordName(File::FileHandle* handle, bool haltedWhenStreaming, const char*& name,
                                  const CancelState& cancel)
{
    name = nullptr;
    // A null handle skips the loop and gives success with a null name, so callers must test the
    // name as well as the status. There is no time limit here: the loop ends with a name or a
    // cancel.
    while (handle != nullptr)
    {
        const File::FileInfo* info = File::GetHandleFileInfoPtr(handle);
        if (info != nullptr && info->name != nullptr && info->name[0] != '\0')
        {
            name = info->name;
            break;
        }
        if (cancel.IsCancelled())
            return haltedWhenStreaming
                       ? StopStatus()
                       : InstallerStatus(k_severityCancelled, FormatLocalized("{InstallCanceled}"));
        Velmoran::WaitClock::Sleep(k_streamPollMilliseconds);
    }
    return InstallerStatus();
}

// The archived bytes of an input in a streamed archive, local before the converter reads them.
InstallerStatus WaitForStreamedBytes(DRQFile& archived, const std::string& fullName,
                                     const CancelState& cancel)
{
    InstallerStatus status;
    // Position and size describe the compressed bytes inside the archive, because the streaming
    // layer tracks ranges of the archive file and not of the unpacked input.
    uint64_t position = 0;
    uint32_t stored = 0;
    status.Merge(archived.GetArchivePosition(position));
    status.Merge(archived.GetCompressedFileSize(stored));
    if (status.IsError())
        return status;
    const char* record = nullptr;
    InstallerStatus waited = WaitForRecordName(ArchiveFileHandle(archived), true, record, cancel);
    // Without a record name no range can be asked about. That is no failure: the status stays good
    // and the caller's read goes ahead.
    if (waited.IsError() || record == nullptr)
    {
        status.Merge(waited);
        return status;
    }
    // Woken by every change of the streamed chunks; the stop is looked at at least this often.
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_streamPollLimitMilliseconds);
    while (std::chrono::steady_clock::now() < giveUp)
    {
        // The count is taken before the state is asked for. A change that lands between the query
        // and the wait then differs from the count seen, and is not slept through.
        const uint64_t seen = Velmoran::GetStreamingChangeCount();
        // Any state but pending ends the wait, a failed one included; the read that follows finds
        // out whether the bytes can be had.
        if (Velmoran::GetStreamedRangeState(record, position, stored, fullName.c_str(), k_streamPriority) !=
            Velmoran::k_rangePending)
            break;
        if (cancel.IsCancelled())
            return StopStatus();
        Velmoran::WaitForStreamingChange(seen, k_streamPollMilliseconds);
    }
    // A stop that ended the background fetches leaves the bytes missing: the read that follows
    // would wait for them anew.
    if (cancel.IsCancelled())
        return StopStatus();
    return status;
}

// Where a disk input is found before the current install pass. A relative path lies below the
// install folder and the base path and must stay there; an absolute one (the patch planner writes
// the full paths of files on disk) is taken whole.
InstallerStatus DiskInputPath(const std::string& path, std::string& name)
{
    if (File::GetRootChars(ToNativePath(path).c_str()) > 0)
    {
        name = path;
    }
    else
    {
        // The base path is joined before the check, so a base path that leads outside is refused
        // just like an input that does. The install folder is put in front only after the name has
        // passed.
        const std::string relative = InstallerState->m_string[InstallerState::k_basePath] + path;
        if (!File::IsContainedName(relative.c_str()))
        {
            return InstallerStatus(
                k_severityError,
                FormatLocalized("{File%sNotFound} {ContactTechSupport} (Converter::OpenInput/"
                                "path is not contained)",
                                ToNativePath(relative).c_str()));
        }
        name = InstallerState->m_installPath + relative;
    }
    name = ConflictManager->GetPathBeforePass(InstallerState->m_installPass, name);
    return InstallerStatus();
}

} // namespace

// The severity tells a stop from a failure. PatchConverter::Repack ends its chain at anything
// above k_severityError but goes on after a plain error, and the copy loops rely on IsError()
// being true for a stop so that the output is aborted.
InstallerStatus StopStatus()
{
    return InstallerStatus(
        k_severityCancelled,
        FormatLocalized(Velmoran::IsStreamingInitialized() ? "{InstallationHalted}" : "{InstallCanceled}"));
}

// The method name becomes part of the format string before it is localized, so it must hold no
// percent sign or brace of its own. "Converter::Load" gives "{File%sIsOver4GB}
// {ContactTechSupport} (Converter::Load)".
InstallerStatus InputTooLarge(const std::string& fullName, const char* method)
{
    return InstallerStatus(
        k_severityError,
        FormatLocalized((std::string("{File%sIsOver4GB} {ContactTechSupport} (") + method + ")").c_str(),
                        ToNativePath(fullName).c_str()));
}

// The returned unit belongs to `archived` or `disk` and is usable only while that object stays
// open. `crc` is written for an archived input alone, so the caller must set it beforehand for the
// disk case. A null `archived` or an empty list goes straight to the disk.
InstallerStatus Converter::OpenInput(const std::string& path, const RepackDigest& md5,
                                     const ArchiveList& list, DRQFile* archived, InstallerFile* disk,
                                     Velmoran::IOUnit** unit, std::string& fullName, uint32_t* crc,
                                     const CancelState& cancel)
{
    InstallerStatus status;
    if (!list.empty() && archived != nullptr)
    {
        fullName = InstallerState->m_string[InstallerState::k_basePath] + path;
        // Searched from the back, so the last entry that holds the input wins. With entries A, B
        // and C, where B is closed, C is tried first and then A.
        for (auto entry = list.rbegin(); entry != list.rend(); ++entry)
        {
            if (!Searched(**entry, md5))
                continue;
            status = archived->OpenFromArchive(fullName.c_str(), md5.data(), (*entry)->m_handle);
            if (!status.IsError())
            {
                if (unit)
                    *unit = archived->GetUnit();
                if (crc)
                    *crc = archived->GetCRC();
                break;
            }
        }
        // The open file decides here, not the status: that holds just the last entry's failure, or
        // still its initial success when every entry was passed over.
        if (archived->IsOpen())
        {
            // A stop during this wait comes back as an error although the file is already open and
            // the unit set, so callers have to look at the status before they read.
            if (Velmoran::IsStreamedPath(archived->GetArchiveName().c_str()))
                status.Merge(WaitForStreamedBytes(*archived, fullName, cancel));
            return status;
        }
    }
    // A caller without a disk object needs the archived form, so the search ends here. The name is
    // built again because `fullName` has not been set when the list was empty.
    if (disk == nullptr)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "{File%sNotFound} {ContactTechSupport} (Converter::OpenInput)",
                ToNativePath(InstallerState->m_string[InstallerState::k_basePath] + path).c_str()));
    }
    // From here on both the status and the full name are those of the disk attempt; failures of
    // the archive search are dropped.
    status = DiskInputPath(path, fullName);
    if (status.IsError())
        return status;
    status = disk->Open(fullName);
    if (!status.IsError() && unit)
        *unit = disk->GetUnit();
    return status;
}

// Both file objects are local, so the input is closed again on return and the buffer stands on its
// own. Until the size is known the buffer is untouched; after a failed read it has the input's
// size but its contents must not be used.
InstallerStatus Converter::Load(const std::string& path, const RepackDigest& md5, const ArchiveList& list,
                                RepackBuffer& buffer, uint32_t* crc, const CancelState& cancel)
{
    DRQFile archived;
    InstallerFile disk;
    Velmoran::IOUnit* unit = nullptr;
    std::string fullName;
    InstallerStatus status = OpenInput(path, md5, list, &archived, &disk, &unit, fullName, crc, cancel);
    if (status.IsError())
        return status;
    uint32_t size = 0;
    status.Merge(InputSize(unit, fullName, size));
    if (status.IsError())
        return status;
    // Emptied first, so that growing the buffer has no bytes of an earlier input to preserve.
    buffer.Resize(0);
    buffer.Resize(size);
    // An empty input is a success with an empty buffer, and no read is issued for it.
    if (size > 0 && !unit->Read(buffer.Data(), 0, size, nullptr))
        return MakeReadError(archived, disk);
    return status;
}

// Sets `size` only on success. The limit keeps the cast to 32 bits exact: 4294967295 bytes pass,
// while 4294967296 would become 0 and is refused.
InstallerStatus Converter::InputSize(Velmoran::IOUnit* unit, const std::string& fullName, uint32_t& size)
{
    int64_t fullSize = 0;
    if (!unit->GetSize(&fullSize) || fullSize < 0)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (Converter::Load)", 0,
                            ToNativePath(fullName).c_str()));
    }
    if (uint64_t(fullSize) >= k_fourGiB)
        return InputTooLarge(fullName, "Converter::Load");
    size = uint32_t(fullSize);
    return InstallerStatus();
}

// Describes a read that has just failed; it reads nothing itself. An open archived file takes
// precedence over the disk file, so a caller with only a disk file passes a DRQFile that was never
// opened, as ChainResult does.
InstallerStatus Converter::MakeReadError(DRQFile& archived, InstallerFile& disk)
{
    // Taken first, before the name lookups below can set another error code.
    const int code = int(Velmoran::GetLastErrorCode());
    const std::string tail = " {ContactTechSupport} (Converter::Load)";
    if (archived.IsOpen())
    {
        const std::string archive = archived.GetArchiveName();
        return InstallerStatus(k_severityError,
                               FormatLocalized(("{MediaError%dReading%sin%sonDisk%s}" + tail).c_str(), code,
                                               ToNativePath(archived.GetName()).c_str(),
                                               ToNativePath(archive).c_str(), GetPathRoot(archive).c_str()));
    }
    const bool open = disk.IsOpen();
    const std::string name = open ? disk.GetName() : "<unknown>";
    return InstallerStatus(k_severityError,
                           FormatLocalized(("{MediaError%dReading%sonDisk%s}" + tail).c_str(), code,
                                           ToNativePath(name).c_str(),
                                           open ? GetPathRoot(name).c_str() : "<unknown>"));
}

// Starts fetching a streamed input ahead of its conversion and does not wait for the bytes;
// OpenInput does that later. A fetch that cannot be started is reported as a message, not an
// error. An empty path counts as success.
InstallerStatus Converter::Preload(const std::string& path, const RepackDigest& md5, const ArchiveList& list,
                                   const CancelState& cancel)
{
    if (path.empty())
        return InstallerStatus();
    InstallerStatus status;
    // The disk is looked at only when the channel has no list. If a list has entries but none
    // opens the input, the status of the last attempt is returned.
    if (list.empty())
    {
        std::string name;
        status = DiskInputPath(path, name);
        if (status.IsError())
            return status;
        const std::string native = ToNativePath(name);
        if (Velmoran::IsStreamedPath(native.c_str()) && !Velmoran::PreloadStreamedFile(native.c_str()))
        {
            status.Merge(InstallerStatus(
                k_severityMessage, FormatLocalized("{ErrorReading%s} (Converter::Preload)", native.c_str())));
        }
        return status;
    }
    const std::string fullName = InstallerState->m_string[InstallerState::k_basePath] + path;
    for (auto entry = list.rbegin(); entry != list.rend(); ++entry)
    {
        if (!Searched(**entry, md5))
            continue;
        DRQFile archived;
        status = archived.OpenFromArchive(fullName.c_str(), md5.data(), (*entry)->m_handle);
        if (status.IsError())
            continue;
        uint64_t position = 0;
        uint32_t stored = 0;
        status.Merge(archived.GetArchivePosition(position));
        status.Merge(archived.GetCompressedFileSize(stored));
        if (!status.IsError())
        {
            File::FileHandle* handle = ArchiveFileHandle(archived);
            const char* record = nullptr;
            InstallerStatus waited = WaitForRecordName(handle, false, record, cancel);
            if (waited.IsError())
                return waited;
            // An archive that is not streamed has nothing to fetch, and neither has an input
            // without a file handle; both leave the status as it is.
            if (handle != nullptr && File::IsStreamed(handle) &&
                !Velmoran::PrefetchStreamedRange(handle, position, stored, k_streamPriority,
                                                 fullName.c_str()))
            {
                const std::string both = FormatToString("%s : %s", record ? record : "", fullName.c_str());
                status.Merge(
                    InstallerStatus(k_severityMessage,
                                    FormatLocalized("{ErrorReading%s} (Converter::Preload)", both.c_str())));
            }
        }
        // The first archive that opens the input ends the walk, even if its prefetch failed. Order
        // and filter match OpenInput, so the range fetched is in the archive that will be read.
        break;
    }
    return status;
}

// After a successful Open exactly one of Close and Abort follows. A failed Open is followed by
// neither, since there is no output to finish or give up.
InstallerStatus Converter::WriteOutput(RepackTarget& target, const RepackBuffer& buffer,
                                       const std::string& name, const std::string& secondName,
                                       const std::string& options)
{
    InstallerStatus status = target.Open(name, secondName, buffer.Count(), options);
    if (status.IsError())
        return status;
    // An empty buffer skips Write, so Open with size 0 and then Close make an empty output;
    // EmptyFileConverter depends on this.
    if (buffer.Count() > 0)
        status.Merge(target.Write(buffer.Data(), buffer.Count()));
    // A warning (a type and creator the volume refused) keeps the file: its bytes are whole.
    if (!status.IsError())
        status.Merge(target.Close());
    else
        status.Merge(target.Abort());
    return status;
}

// Called before each attempt, the first included; false ends the caller's loop with the last
// status standing. Without a disc to ask for, there are at most two attempts: the second call
// reopens the archives uncached, and the third gets false from the disc request. Further attempts
// each need a newly inserted disc.
bool RepackRetry::Next(const InstallerStatus& last, bool discRequestAllowed, bool& discInserted)
{
    ++m_attemptCount;
    if (m_attemptCount == 1)
        return true;
    if (m_attemptCount == 2)
    {
        // A streamed input is read again by the streaming layer itself; the volume is not the cause.
        if (m_cancel.IsCancelled() || IsStreaming())
            return false;
        // The two remedies differ in who reopens. After a new disc the caller does it, for its own
        // channel; otherwise all channels are reopened here, and the flag tells the caller to
        // return them to cached access with ReopenAllArchives(0) when it is done.
        if (!RequestInstallerDataDisc(discRequestAllowed, discInserted))
        {
            if (!ReopenAllArchives(k_reopenUncached))
                return false;
            m_archivesReopened = true;
        }
        InstallLog->AddLine(FormatToString("Error encountered. Retrying: %s", last.m_message.c_str()));
        // The window opens once the disc was asked for: the user's time at the sheet is not taken
        // out of it.
        m_firstFailureTime = Velmoran::WaitClock::GetTickMilliseconds();
        return true;
    }
    if (m_attemptCount == 50)
        return RequestInstallerDataDisc(discRequestAllowed, discInserted);
    const uint32_t now = Velmoran::WaitClock::GetTickMilliseconds();
    // The unsigned difference stays right when the tick counter wraps: a first failure at
    // 4294967000 and a present tick of 704 give 1000 ms.
    if (m_cancel.IsCancelled() || now - m_firstFailureTime > k_retryWindowMilliseconds)
        return false;
    return RequestInstallerDataDisc(discRequestAllowed, discInserted);
}

// True means that a disc was newly inserted and another attempt is worthwhile. `discInserted` is
// set but never cleared here, so the caller resets it once it has reopened its archives.
bool RequestInstallerDataDisc(bool allowed, bool& discInserted)
{
    if (!allowed || !InstallerProductData->HasSymbol("MacOS_InstallerData"))
        return false;
    // The symbol holds three fields parted by colons: "Install Disc:DISC1:data" gives the text
    // shown to the user, the volume name and the file looked for on it.
    const std::string description = InstallerProductData->Substitute("{MacOS_InstallerData}");
    const std::string display = GetDelimitedField(description.c_str(), ':', 0);
    const std::string volume = GetDelimitedField(description.c_str(), ':', 1);
    const std::string file = GetDelimitedField(description.c_str(), ':', 2);
    // A disc that is in already is not the cause; asking the user would only repeat the failure.
    if (!Velmoran::Platform::FindMountedVolume(volume, file).empty())
        return false;
    if (InstallerRequestCD(volume, file, display).empty())
        return false;
    discInserted = true;
    return true;
}

// Replaces each handle inside its entry, so the list keeps its order and priorities. One failure
// does not stop the others; it makes the result false and leaves that entry with a null handle,
// which later searches pass over.
bool ReopenChannelArchives(const ArchiveList& list, uint32_t flags)
{
    bool reopened = true;
    for (ArchiveStackEntry* entry : list)
    {
        // An entry closed by an earlier failure is left closed, because the archive's name can be
        // learned only through an open handle.
        if (IsGlobalEntry(*entry) || entry->m_handle == nullptr)
            continue;
        uint32_t priority = 0;
        char name[1024];
        // Name and priority must be read before the close, which takes them away with the handle.
        // If either cannot be had, the archive stays open as it was.
        if (!KFileGetArchivePriority(entry->m_handle, &priority) ||
            !KFileGetArchiveName(entry->m_handle, name, sizeof name))
        {
            continue;
        }
        KFileCloseArchiveQuietly(entry->m_handle);
        entry->m_handle = nullptr;
        // Existing files only: a vanished archive must not come back as a new empty file.
        uint32_t mode =
            File::k_modeRead | File::k_modeNoLock | File::k_modeAppendPosition | File::k_modeMustExist;
        Velmoran::IOUnit* unit = nullptr;
        if (flags & k_reopenUncached)
        {
            // Uncached access makes a retry read the medium again instead of the system's cached
            // copy. The aligning unit on top turns the archive's reads into blocks of 128 KiB at
            // 64 KiB boundaries. If it cannot be made, the null unit is handled as a failed open
            // below.
            unit = Velmoran::IOFileUnit::Create(name, mode | File::k_modeUncached);
            if (unit)
                unit = Velmoran::IOAlignUnit::Create(
                    nullptr,
                    {.m_blockSize = 0x20000, .m_runs = true, .m_exact = true, .m_alignment = 0x10000}, unit);
        }
        else
        {
            unit = Velmoran::IOFileUnit::Create(name, mode);
        }
        if (unit == nullptr)
        {
            reopened = false;
            continue;
        }
        if (!KFileOpenArchiveFromIOUnit(unit, name, priority, 0, &entry->m_handle))
        {
            entry->m_handle = nullptr;
            reopened = false;
        }
        // Drops this function's own reference whether or not the archive opened; an opened archive
        // goes on reading through the unit by the reference it holds.
        Velmoran::IOUnit::ReleaseQuietly(unit);
    }
    return reopened;
}

// Goes through every channel even after a failure, so that as many archives as possible are open
// again. Passing k_reopenUncached prepares a retry, and passing 0 afterwards restores normal
// access.
bool ReopenAllArchives(uint32_t flags)
{
    bool reopened = true;
    for (uint32_t channel = 0; channel < InstallerState::k_channelCount; ++channel)
    {
        if (!ReopenChannelArchives(InstallerState->GetArchiveStack(channel), flags))
            reopened = false;
    }
    return reopened;
}
