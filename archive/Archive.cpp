// Archive objects, handles and opening; the base path and the process-wide last error.
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/IOUnit.h"
#include "core/Path.h"
#include "core/SectorWorkerPool.h"
#include "core/Streaming.h"
#include "core/String.h"
#include "core/Using.h"

#include "core/IOFileUnit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Velmoran::Darqa
{
namespace
{

// One word for all threads, as callers read it right after their own failing call; atomic only
// so that concurrent failures do not tear it.
std::atomic<std::uint32_t> s_lastError{0};
// Newer archives get larger values; compared as signed, so the counter starts at the most
// negative one.
std::atomic<std::uint32_t> s_nextSequence{0x80000000U};

// CallOnce in GetModuleState uses this to run CreateModuleState a single time. s_moduleState is
// null until then, so the rest of the code reaches the state through GetModuleState and not
// through the pointer.
OnceState s_moduleOnce;
ModuleState* s_moduleState = nullptr;

// The set and the base path stay until the process ends, as archives may still be released from
// static destructors; only the sector workers, which are threads, are stopped.
void ShutdownArchiveLibrary()
{
    WorkerPool::GetShared()->Destroy();
}

// Constructing the static object hooks the library into process shutdown. m_module is a member and
// so is built before the constructor's body runs, which means the name is registered by the time
// its dependencies are added.
struct ArchiveModule
{
    Using::RegisterWithMemory m_module{"Velmoran::Darqa", ShutdownArchiveLibrary};
    ArchiveModule()
    {
        Using::AddDependency("Velmoran::Darqa", "Velmoran::File");
        Using::AddDependency("Velmoran::Darqa", "Velmoran::ThreadLocalStorage");
    }
} s_archiveModule;

// An empty base path is a valid result: ResolveAgainstBasePath then uses a relative path as it
// stands. The caller holds m_basePathMutex, except in CreateModuleState, where no other thread can
// see the state yet.
void SetDefaultBasePath(ModuleState& state)
{
    if (!File::GetApplicationFolder(state.m_basePath, k_nameBufferSize))
    {
        state.m_basePath[0] = 0;
    }
}

void CreateModuleState(void*)
{
    s_moduleState = new ModuleState();
    SetDefaultBasePath(*s_moduleState);
}

// Runs under the set's mutex, after the archive left the set; frees everything it owns and gives
// up its use of the parent last, which may end the parent too.
void DestroyArchive(Archive* archive)
{
    FreeCompactTables(archive);
    FreeArchiveNames(archive);
    // A view acquired the unit for itself when it was made, so one release here is right for views
    // and for archives that own their file.
    IOUnit::ReleaseQuietly(archive->m_baseUnit);
    archive->m_baseUnit = nullptr;
    // Read out before the delete. The release at the end takes the set's mutex again on the thread
    // that already holds it, so that mutex has to be recursive.
    Archive* parent = archive->m_parent;
    archive->m_parent = nullptr;
    delete archive;
    if (parent)
    {
        ReleaseArchive(parent);
    }
}

// '/' turned into '\', at most 259 characters, ending in '\' when not empty.
void StorePrefix(char* prefix, const char* path)
{
    String::CopyToInternalPath(path, prefix, k_nameBufferSize);
    std::uint32_t length = String::Length(prefix);
    if (length > 0 && prefix[length - 1] != '\\')
    {
        File::EnsureTrailingSeparator(prefix, k_nameBufferSize, '\\');
    }
}

// A folder archive is one whose m_baseUnit stays null, and the functions below that need a file
// test for that. Its name is left empty; the folder's path lives in m_prefix. It is registered
// before the handle goes out, as GetArchivePtr refuses a handle that is not in the set.
bool OpenFolderAsArchive(const char* path, std::uint32_t priority, std::uint32_t flags,
                         KFileArchiveHandle* out)
{
    Archive* archive = NewArchive(priority, flags, "");
    StorePrefix(archive->m_prefix, path);
    RegisterArchive(archive);
    *out = archive;
    return true;
}

// Tells a file that exists but could not be opened from one that is not there, by looking for
// k_codeOpenRefused among the file errors on the chain. KFileOpenArchive asks right after the
// failed open, while those entries are still the relevant ones.
bool FileLockedInChain()
{
    std::vector<ErrorEntry*> entries;
    CollectErrors(GetErrorChain(), k_errorDomainFile, entries);
    for (const ErrorEntry* entry : entries)
    {
        if (entry->m_code == File::k_codeOpenRefused)
        {
            return true;
        }
    }
    return false;
}

bool IsValidSectorSize(std::uint32_t size)
{
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 4608 & 4607
    // is 4096. Zero would pass that test too, so the lower bound is what refuses it.
    return size >= k_baseSectorSize && (size & (size - 1)) == 0;
}

// A hash-table size a caller may ask for: a power of two from 4 to 2^24.
bool IsValidRequestedHashCount(std::uint32_t slots)
{
    return slots >= 4 && slots <= (1u << 24) && (slots & (slots - 1)) == 0;
}

// Counts the doublings from the base size: 4096 is 512 << 3 and gives 3. The size must have passed
// IsValidSectorSize, since the shift stands for it exactly only when it is a power of two.
std::uint16_t SectorShiftOf(std::uint32_t size)
{
    std::uint16_t shift = 0;
    while ((k_baseSectorSize << shift) < size)
    {
        ++shift;
    }
    return shift;
}

} // namespace

ModuleState& GetModuleState()
{
    CallOnce(s_moduleOnce, CreateModuleState, nullptr);
    return *s_moduleState;
}

// Sets the code alone. SetArchiveError also puts a text on the error chain, so this one serves
// where no text is wanted or the chain already holds the cause. Relaxed order is enough because no
// other data is published through the word.
void SetArchiveLastError(std::uint32_t code)
{
    s_lastError.store(code, std::memory_order_relaxed);
}

// A null argument becomes an empty string, as callers may pass on a null path and %s must not be
// given null. Formats without %s simply ignore the argument.
void SetArchiveError(std::uint32_t code, const char* format, const char* argument)
{
    SetArchiveLastError(code);
    char text[1024];
    String::Format1024(text, format, argument ? argument : "");
    SetError(code, text, k_errorDomainArchive);
}

// The handle is looked up by value before anything is read through it, so a closed handle ends in
// an error and not in a read of freed memory. With takeUse the use is added under the mutex that
// ReleaseArchive destroys under. Without it the pointer is good only while the caller holds that
// mutex itself, as KFileCloseArchive does.
Archive* GetArchivePtr(KFileArchiveHandle handle, bool takeUse)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    if (!handle || state.m_members.count(handle) == 0)
    {
        SetArchiveError(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
        return nullptr;
    }
    if (takeUse)
    {
        handle->m_useCount.fetch_add(1, std::memory_order_acq_rel);
    }
    return handle;
}

// Gives up one use. True means other uses remain or the archive ended well; when the last use
// goes, the result is that of the pending-changes hook, and the archive is destroyed even if the
// hook fails. Null gives false.
bool ReleaseArchive(Archive* archive)
{
    if (!archive)
    {
        return false;
    }
    if (archive->m_useCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
    {
        return true;
    }
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    // The count fell to zero before the mutex was taken, so another thread may have found the
    // archive in the set and added a use in between. The archive then stays, and that thread's
    // release ends it.
    if (archive->m_useCount.load(std::memory_order_acquire) != 0)
    {
        std::fprintf(stderr, "Potential race condition in client code for archive \"%s\"!\n",
                     archive->m_name);
        return true;
    }
    // The hook may open units on the archive; they must not bring it back to zero meanwhile.
    archive->m_useCount.store(1, std::memory_order_release);
    bool result = true;
    if (archive->m_pendingChanges)
    {
        // Cleared before the call so that it runs once. With the count held at 1, a unit the hook
        // opens and closes moves it to 2 and back, and so does not start a second destruction.
        auto hook = archive->m_pendingChanges;
        archive->m_pendingChanges = nullptr;
        result = hook(archive);
    }
    FetchDueTables(archive);
    // Both sets drop the archive while it still exists and the mutex is held, so no lookup can
    // hand out a pointer to a deleted one.
    state.m_openArchives.erase(archive);
    state.m_members.erase(archive);
    DestroyArchive(archive);
    return result;
}

// Two counts with different jobs: m_useCount keeps the object alive, while m_handleCount tells how
// many closes are still owed. A handle counts in both; an ArchiveLock or a view adds to m_useCount
// alone.
void AddArchiveReference(Archive* archive)
{
    archive->m_handleCount.fetch_add(1, std::memory_order_acq_rel);
    archive->m_useCount.fetch_add(1, std::memory_order_acq_rel);
}

// The new archive carries one handle and one use, which belong to the caller. It is not in the set
// yet, so no other thread can find it until RegisterArchive; a caller that fails before that gives
// it up with ReleaseArchive.
Archive* NewArchive(std::uint32_t priority, std::uint32_t openFlags, const char* name)
{
    auto* archive = new Archive();
    archive->m_priority = priority;
    archive->m_sequence = s_nextSequence.fetch_add(1, std::memory_order_relaxed);
    archive->m_openFlags = openFlags;
    String::Copy(archive->m_name, name, k_nameBufferSize);
    AddArchiveReference(archive);
    return archive;
}

// m_openArchives is the set that gets walked, by KFileGetNextArchive and KFileFindOpenArchive.
// m_members answers whether a handle's value is open, without reading through it. An archive must
// be in both or in neither.
void RegisterArchive(Archive* archive)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    state.m_openArchives.insert(archive);
    state.m_members.insert(archive);
}

// The use comes first and the mutex second, so the archive and the mutex inside it cannot go away
// while this thread waits. For a bad handle the lock is empty and tests false, with the last error
// already set by GetArchivePtr.
ArchiveLock::ArchiveLock(KFileArchiveHandle handle) : m_archive(GetArchivePtr(handle, true))
{
    if (m_archive)
    {
        m_archive->m_mutex.Lock();
    }
}

// Skips the lookup in the set, so something must already keep the archive alive: in
// KFileGetArchiveInfo that is the lock on the archive the pointer was obtained from.
ArchiveLock::ArchiveLock(Archive* archive, AlreadyHeld) : m_archive(archive)
{
    m_archive->m_useCount.fetch_add(1, std::memory_order_acq_rel);
    m_archive->m_mutex.Lock();
}

ArchiveLock::~ArchiveLock()
{
    if (m_archive)
    {
        // Unlocked before the release, which may delete the archive together with this mutex. The
        // release may also take the set's mutex, and the order is set first, archive second, as in
        // KFileResizeHashTable; the other way round two threads could block each other.
        m_archive->m_mutex.Unlock();
        ReleaseArchive(m_archive);
    }
}

bool ResolveAgainstBasePath(const char* path, char* out, std::uint32_t outSize)
{
    char joined[k_nameBufferSize * 2];
    {
        ModuleState& state = GetModuleState();
        // The inner block holds the mutex just while the base path is read. Making the path
        // absolute then works on the local copy.
        ScopedLock lock(state.m_basePathMutex);
        // Joined to an empty folder the name would hang from the root instead.
        if (!state.m_basePath[0])
        {
            // A copy shorter than the path was cut to fit, and opening it could reach a different
            // file, so it counts as a failure.
            if (String::Copy(joined, path, sizeof joined) != String::Length(path))
            {
                return false;
            }
        }
        else if (!File::JoinPath(joined, sizeof joined, state.m_basePath, path))
        {
            return false;
        }
    }
    return File::MakeAbsolutePath(joined, out, outSize, false);
}

bool ReadArchiveBytes(Archive* archive, std::uint64_t position, void* buffer, std::uint32_t size)
{
    // A larger position would turn negative in the cast to the signed offset that Read takes.
    // Folder archives have no unit and fail here too.
    if (!archive->m_baseUnit || position > std::uint64_t(INT64_MAX))
    {
        return false;
    }
    return archive->m_baseUnit->Read(buffer, std::int64_t(position), size, nullptr);
}

} // namespace Velmoran::Darqa

using namespace Velmoran;
using namespace Velmoran::Darqa;

// The path is tried as given first, then, if nothing is there and it is relative, against the base
// path. What is found decides the rest: a folder becomes a folder archive, while a file is opened
// as a unit and goes on to KFileOpenArchiveFromIOUnit.
bool KFileOpenArchive(const char* path, std::uint32_t priority, std::uint32_t flags, KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored = nullptr;
    if (!out)
    {
        out = &ignored;
    }
    *out = nullptr;
    const char* notFound = "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s";
    if (!path)
    {
        SetArchiveError(KFILE_ERROR_FILE_NOT_FOUND, notFound, "");
        return false;
    }
    char resolved[k_nameBufferSize];
    const char* openPath = path;
    std::uint32_t kind = File::Exists(path);
    if (kind == File::missing)
    {
        // An absolute path is not tried again, as joining it to the base path would name some
        // other place.
        if (File::IsAbsolutePath(path) || !ResolveAgainstBasePath(path, resolved, sizeof resolved))
        {
            SetArchiveError(KFILE_ERROR_FILE_NOT_FOUND, notFound, path);
            return false;
        }
        openPath = resolved;
        kind = File::Exists(openPath);
    }
    if (kind == File::k_kindFolder)
    {
        return OpenFolderAsArchive(openPath, priority, flags, out);
    }
    if (kind != File::k_kindFile)
    {
        SetArchiveError(KFILE_ERROR_FILE_NOT_FOUND, notFound, openPath);
        return false;
    }
    std::uint32_t mode =
        (flags & k_openForWriting) ? File::k_modeReadWriteExistingNoLock : File::k_modeReadExistingNoLock;
    IOUnit* unit = IOFileUnit::Create(openPath, mode);
    if (!unit)
    {
        if (FileLockedInChain())
        {
            // Just the code is set: the chain already holds the file error that explains the
            // refusal.
            SetArchiveLastError(KFILE_ERROR_ACCESS_DENIED);
            return false;
        }
        SetArchiveError(KFILE_ERROR_FILE_NOT_FOUND, notFound, openPath);
        return false;
    }
    bool opened = KFileOpenArchiveFromIOUnit(unit, openPath, priority, flags, out);
    // The archive took its own use of the unit, so the one from Create is given back whether or
    // not the opening worked.
    IOUnit::ReleaseQuietly(unit);
    return opened;
}

bool KFileOpenArchiveFromIOUnit(IOUnit* unit, const char* name, std::uint32_t priority, std::uint32_t flags,
                                KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored = nullptr;
    if (!out)
    {
        out = &ignored;
    }
    *out = nullptr;
    if (!unit)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    File::FileHandle* file = unit->GetFile();
    const bool streamed = file && File::IsStreamed(file);
    // At most two rounds. If the first fails after searching 4096 bytes of a streamed file, bytes
    // 0 to 4095 are discarded and a new Archive is tried; if that fails too, its bytes are
    // discarded as well before false is returned. Each round acquires the unit afresh for its
    // archive, and both pass to OpenArchive, as nothing here releases them afterwards.
    for (int attempt = 0;; ++attempt)
    {
        IOUnit::Acquire(unit);
        Archive* archive = NewArchive(priority, flags, name);
        archive->m_baseUnit = unit;
        std::uint64_t searched = 0;
        if (OpenArchive(archive, flags, out, &searched))
        {
            return true;
        }
        // Over a streamed file the bytes searched may be a bad answer of its server: given back,
        // they are fetched again once, and a second failure leaves none of them for a later run.
        if (!streamed || searched == 0 || !DiscardStreamedRange(file, 0, searched) || attempt == 1)
        {
            return false;
        }
    }
}

// Sets up an empty archive in memory. Apart from a user-data header nothing is written here: the
// rest waits for the last release, when ReleaseArchive runs WriteArchiveChanges. Without
// parameters the archive gets 4096-byte sectors, format version 1, plain tables and 65536 hash
// slots.
bool KFileCreateArchive(IOUnit* unit, const char* name, std::uint32_t priority, std::uint32_t userDataSize,
                        KFileArchiveHandle* out, const KFileCreateParameters* parameters, std::uint32_t)
{
    KFileArchiveHandle ignored = nullptr;
    if (!out)
    {
        out = &ignored;
    }
    *out = nullptr;
    std::uint32_t sectorSize = parameters ? parameters->m_sectorSize : 4096;
    const std::uint32_t version = parameters ? parameters->m_formatVersion : 1;
    const std::uint32_t hashSize = parameters ? parameters->m_hashSize : 0;
    // The header stores the sector size as a shift of 512, so nothing else can be written.
    if (!unit || !IsValidSectorSize(sectorSize) || SectorShiftOf(sectorSize) > 22 || version > 1 ||
        (hashSize != 0 && !IsValidRequestedHashCount(hashSize)))
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    IOUnit::Acquire(unit);
    Archive* archive = NewArchive(priority, k_openForWriting, name);
    archive->m_baseUnit = unit;
    archive->m_header.m_magic = k_archiveMagic;
    archive->m_header.m_headerSize = version == 0 ? k_archiveHeaderSizeV0 : k_archiveHeaderSizeV1;
    archive->m_header.m_version = std::uint16_t(version);
    archive->m_header.m_sectorShift = SectorShiftOf(sectorSize);
    archive->m_sectorSize = sectorSize;
    archive->m_tablesCompressed = parameters && parameters->m_compressTables != 0;
    archive->m_checksumFlags = 1;
    archive->m_compressionMethods = {CompressionPair{2, 0}};
    MarkArchiveNamesComplete(archive);
    archive->m_dataEnd = ~0ULL;
    if (userDataSize > 0)
    {
        // Added up in 64 bits, as a userDataSize close to 2^32 would wrap in 32. The next line
        // rounds up to the alignment: were that 512, an end of 513 would give 1024 and an end of
        // 512 would stay.
        std::uint64_t end = std::uint64_t(k_userDataHeaderSize) + userDataSize;
        std::uint64_t headerPosition = (end + k_headerAlignment - 1) / k_headerAlignment * k_headerAlignment;
        std::uint8_t bytes[k_userDataHeaderSize];
        StoreUserDataHeader(UserDataHeader{k_userDataMagic, userDataSize, std::uint32_t(headerPosition)},
                            bytes);
        // The header has 32 bits for the position. The range is tested before the write, so a
        // position cut short by the cast above does not reach the unit.
        if (headerPosition > 0xFFFFFFFFULL || !unit->Write(bytes, 0, sizeof bytes))
        {
            SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
            // The archive is neither registered nor has a hook yet, so this just frees it and
            // gives back its use of the unit. The handle stays null.
            ReleaseArchive(archive);
            return false;
        }
        archive->m_headerPosition = headerPosition;
        archive->m_userDataPosition = k_userDataHeaderSize;
        archive->m_userDataSize = userDataSize;
    }
    archive->m_archiveEnd = archive->m_headerPosition + archive->m_header.m_headerSize;
    ResetArchiveTables(archive, hashSize ? hashSize : 65536);
    // Keeps 0 when the caller named no size, so the default of 65536 above is not mistaken for a
    // request.
    archive->m_requestedHashCount = hashSize;
    // Set last so that a failed user-data write above does not try to write the archive.
    archive->m_pendingChanges = WriteArchiveChanges;
    RegisterArchive(archive);
    *out = archive;
    return true;
}

bool KFileGetArchiveInfo(KFileArchiveHandle handle, KFileArchiveInfo* info)
{
    ArchiveLock lock(handle);
    if (!lock)
    {
        return false;
    }
    // The tables may belong to another archive than the one the handle names, and that one is
    // reported on. The first lock stays in place, as it keeps the second archive reachable.
    ArchiveLock tablesLock(TableArchive(lock.Get()), ArchiveLock::AlreadyHeld{});
    const Archive* archive = tablesLock.Get();
    if (!info || !archive->m_baseUnit)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    const ArchiveHeader& header = archive->m_header;
    *info = KFileArchiveInfo{.m_headerPosition = archive->m_headerPosition,
                             .m_archiveEnd = archive->m_archiveEnd,
                             .m_userDataPosition = archive->m_userDataPosition,
                             .m_userDataSize = archive->m_userDataSize,
                             .m_headerSize = header.m_headerSize,
                             .m_archiveSize = header.m_archiveSize,
                             .m_formatVersion = header.m_version,
                             .m_sectorShift = header.m_sectorShift,
                             .m_sectorSize = archive->m_sectorSize,
                             .m_hashTableOffset = header.HashTablePosition(),
                             .m_hashCount = header.m_hashCount,
                             .m_blockTableOffset = header.BlockTablePosition(),
                             .m_blockCount = header.m_blockCount,
                             .m_extendedBlockTableOffset = header.m_extendedBlockTableOffset};
    return true;
}

bool KFileResizeHashTable(KFileArchiveHandle handle, std::uint32_t slotCount)
{
    // The set's mutex first, as for every change: loading the tables opens special files.
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ArchiveLock lock(handle);
    if (!lock)
    {
        return false;
    }
    ArchiveLock tablesLock(TableArchive(lock.Get()), ArchiveLock::AlreadyHeld{});
    Archive* archive = tablesLock.Get();
    if (!IsValidRequestedHashCount(slotCount))
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!archive->m_baseUnit || !(archive->m_openFlags & k_openForWriting))
    {
        SetArchiveLastError(KFILE_ERROR_ACCESS_DENIED);
        return false;
    }
    if (!BeginArchiveChanges(archive))
    {
        return false;
    }
    if (!ResizeHashTable(archive, slotCount))
    {
        // Too small for the files there, or their names are not all known.
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    // Recorded after the resize has worked, so a refused size leaves the earlier request standing.
    archive->m_requestedHashCount = slotCount;
    return true;
}

bool KFileOpenArchiveView(KFileArchiveHandle archive, const char* subPath, std::uint32_t priority,
                          KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored = nullptr;
    if (!out)
    {
        out = &ignored;
    }
    *out = nullptr;
    // This use keeps the parent alive through all three cases below and is given back once at the
    // end. A null subPath stands for the whole parent.
    Archive* parent = GetArchivePtr(archive, true);
    if (!parent)
    {
        return false;
    }
    bool result = false;
    char joined[k_nameBufferSize];
    if (parent->IsFolder())
    {
        if (File::JoinPath(joined, sizeof joined, parent->m_prefix, subPath ? subPath : ""))
        {
            // What lies at the joined path decides the result: a subfolder opens as a folder
            // archive, an archive file as an archive of its own. Neither is tied to the parent
            // afterwards.
            result = KFileOpenArchive(joined, priority, parent->m_openFlags, out);
        }
        else
        {
            SetArchiveError(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s",
                            subPath);
        }
    }
    else if (parent->IsView())
    {
        // Views never nest: a view of a view is a view of the grandparent with the joined prefix.
        if (String::Length(parent->m_prefix) + String::Length(subPath) > k_maxArchiveNameLength)
        {
            SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        }
        else
        {
            // With a parent prefix of "Data\" and a subPath of "Art" this makes "Data\Art", and
            // the new view on the grandparent stores it as "Data\Art\".
            String::Copy(joined, parent->m_prefix, sizeof joined);
            String::Append(joined, subPath ? subPath : "", sizeof joined);
            result = KFileOpenArchiveView(parent->m_parent, joined, priority, out);
        }
    }
    else
    {
        Archive* view = NewArchive(priority, parent->m_openFlags, parent->m_name);
        {
            ModuleState& state = GetModuleState();
            ScopedLock lock(state.m_openArchivesMutex);
            // A use without a handle: the parent's own handle can be closed while the view is
            // open, and the parent then lives until DestroyArchive ends the view and releases it.
            parent->m_useCount.fetch_add(1, std::memory_order_acq_rel);
            view->m_parent = parent;
            view->m_baseUnit = parent->m_baseUnit;
            IOUnit::Acquire(view->m_baseUnit);
            StorePrefix(view->m_prefix, subPath ? subPath : "");
            RegisterArchive(view);
        }
        *out = view;
        result = true;
    }
    ReleaseArchive(parent);
    return result;
}

void KFileCloseArchiveQuietly(KFileArchiveHandle archive)
{
    (void)KFileCloseArchive(archive);
}

// The mutex is held from the lookup to the release, which is why the lookup need not take a use.
// False may also mean that writing the pending changes failed, in which case the archive is gone
// all the same.
bool KFileCloseArchive(KFileArchiveHandle archive)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    Archive* object = GetArchivePtr(archive, false);
    if (!object)
    {
        return false;
    }
    // A second close of the same handle would give up a use that a file or view still holds.
    if (object->m_handleCount.load(std::memory_order_acquire) <= 0)
    {
        SetArchiveError(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    // With one handle and one open view, the handle count goes from 1 to 0 and the use count from
    // 2 to 1, so the archive stays until the view is closed.
    object->m_handleCount.fetch_sub(1, std::memory_order_acq_rel);
    return ReleaseArchive(object);
}

bool KFileSetBasePath(const char* path)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_basePathMutex);
    if (!path || !path[0])
    {
        SetDefaultBasePath(state);
        return true;
    }
    // The longest path let in is one character short of the limit, which leaves room for the
    // separator added below. A refused path leaves the former base path in place.
    if (String::Length(path) >= k_maxArchiveNameLength)
    {
        SetArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    String::Copy(state.m_basePath, path, k_nameBufferSize);
    File::EnsureTrailingSeparator(state.m_basePath, k_nameBufferSize, 0);
    return true;
}

// A success does not reset the code, as KFileSetBasePath shows, so it has a meaning just after a
// call that failed.
std::uint32_t KFileGetLastError()
{
    return s_lastError.load(std::memory_order_relaxed);
}

std::uint32_t KFileGiveBackTablesAfterMisses()
{
    return GiveBackTablesAfterMisses();
}

// Null starts the walk and null ends it. No use is taken for the archive returned, so the caller
// must see to it that it stays open, and has to ask for the next one before closing the current
// one.
KFileArchiveHandle KFileGetNextArchive(KFileArchiveHandle archive)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    auto& set = state.m_openArchives;
    if (!archive)
    {
        return set.empty() ? nullptr : *set.begin();
    }
    // A handle closed meanwhile ends the walk here, by its value alone, before find is given it.
    if (state.m_members.count(archive) == 0)
    {
        return nullptr;
    }
    auto at = set.find(archive);
    if (at == set.end() || ++at == set.end())
    {
        return nullptr;
    }
    return *at;
}

// Gives the first match in the set's order, without taking a use. A view carries its parent's name
// and may be the one found; a folder archive has an empty name and cannot be found by its path.
KFileArchiveHandle KFileFindOpenArchive(const char* name)
{
    ModuleState& state = GetModuleState();
    ScopedLock lock(state.m_openArchivesMutex);
    for (Archive* archive : state.m_openArchives)
    {
        if (String::EqualNoCase(archive->m_name, name))
        {
            return archive;
        }
    }
    return nullptr;
}

bool KFileGetArchiveName(KFileArchiveHandle archive, char* buffer, std::uint32_t size)
{
    ArchiveLock lock(archive);
    if (!lock)
    {
        return false;
    }
    if (buffer && size > 0)
    {
        String::Copy(buffer, lock.Get()->m_name, size);
    }
    return true;
}

// A bad handle stores 0 as the priority, whereas KFileGetChecksumFlags leaves the caller's value
// untouched.
bool KFileGetArchivePriority(KFileArchiveHandle archive, std::uint32_t* priority)
{
    ArchiveLock lock(archive);
    if (priority)
    {
        *priority = lock ? lock.Get()->m_priority : 0;
    }
    return bool(lock);
}

bool KFileGetChecksumFlags(KFileArchiveHandle archive, std::uint32_t* flags)
{
    ArchiveLock lock(archive);
    if (lock && flags)
    {
        *flags = lock.Get()->m_checksumFlags;
    }
    return bool(lock);
}

bool KFileSetChecksumFlags(KFileArchiveHandle archive, std::uint32_t flags)
{
    ArchiveLock lock(archive);
    if (lock)
    {
        lock.Get()->m_checksumFlags = flags;
    }
    return bool(lock);
}

// The pairs are copied, so the caller's array need not outlive the call. A count of 0 empties the
// list, and pairs may then be null.
bool KFileSetCompressionMethods(KFileArchiveHandle archive, std::uint32_t count, const CompressionPair* pairs)
{
    ArchiveLock lock(archive);
    if (!lock)
    {
        return false;
    }
    if (count > 0 && !pairs)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    lock.Get()->m_compressionMethods.assign(pairs, pairs + count);
    return true;
}

bool KFileSetArchiveUserData(KFileArchiveHandle archive, std::uint32_t value)
{
    ArchiveLock lock(archive);
    if (lock)
    {
        lock.Get()->m_userValue = value;
    }
    return bool(lock);
}

// 0 is the answer for a bad handle as well as for a stored 0; a bad handle also sets the last
// error.
std::uint32_t KFileGetArchiveUserData(KFileArchiveHandle archive)
{
    ArchiveLock lock(archive);
    return lock ? lock.Get()->m_userValue : 0;
}

// Returns true even for a bad handle, which is reported as not being a file. A view of an archive
// file counts as one, as it shares the parent's unit.
bool KFileIsArchiveFile(KFileArchiveHandle archive, bool* isFile)
{
    ArchiveLock lock(archive);
    if (isFile)
    {
        *isFile = lock && lock.Get()->m_baseUnit != nullptr;
    }
    return true;
}

// The unit comes without a use of its own, so a caller who keeps it longer than the archive has to
// acquire it. For a folder archive the result is true and the unit null.
bool KFileGetArchiveIOUnit(KFileArchiveHandle archive, IOUnit** unit)
{
    ArchiveLock lock(archive);
    if (unit)
    {
        *unit = lock ? lock.Get()->m_baseUnit : nullptr;
    }
    return bool(lock);
}

// Flushes what has already been written to the unit. Pending changes are not written here; they
// wait for the last release. A folder archive has nothing to flush and succeeds.
bool KFileFlushArchive(KFileArchiveHandle archive)
{
    ArchiveLock lock(archive);
    if (!lock)
    {
        return false;
    }
    IOUnit* unit = lock.Get()->m_baseUnit;
    return unit ? unit->Flush() : true;
}

