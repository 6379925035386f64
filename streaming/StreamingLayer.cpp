#include "streaming/StreamingLayer.h"

#include "core/Error.h"
#include "core/Event.h"
#include "core/File.h"
#include "core/Log.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/String.h"
#include "core/WaitClock.h"
#include "streaming/DownloadSchedulerInternal.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/ManifestsInternal.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/RateMeter.h"
#include "streaming/StreamingInternal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Velmoran::Streaming
{

namespace
{

using File::FileStackLayer;
using File::FileStackRequest;
using File::PassDown;
using File::Manifests::FileItem;
using File::Manifests::GetManifestStore;

constexpr int32_t k_logStreaming = 3;

std::atomic<bool> s_initialized{false};
char s_streamingNameSuffix[1024] = "";

// The canonical form of each absolute text asked for; present while streaming runs.
std::mutex s_pathMapMutex;
std::optional<std::map<std::string, std::string>> s_pathMap;

void Record(const char* message)
{
    SetError(0, message, k_errorDomainStreamingStorage);
}

const FileItem* ManifestFile(const char* path)
{
    if (!path)
        return nullptr;
    return GetManifestStore().FindFileItem(CanonicalPath(path));
}

bool StreamingExists(FileStackLayer* layer, FileStackRequest* request)
{
    if (!request->path)
    {
        if (request->info)
            request->info->kind = File::missing;
        return true;
    }
    const FileItem* item = ManifestFile(request->path);
    if (!item)
        return PassDown(layer, request);
    if (request->info)
    {
        request->info->kind = item->m_size == 0 ? File::k_kindFolder : File::k_kindFile;
        request->info->attributes = item->m_size == 0 ? File::k_attributeFolder : File::k_attributeFile;
    }
    return true;
}

bool StreamingGetFileInfo(FileStackLayer* layer, FileStackRequest* request)
{
    if (!request->path)
    {
        if (!request->handle)
            return true;
        StreamedFileInfo* streamed = StreamedInfoOf(request->handle);
        if (!PassDown(layer, request))
            return false;
        if (streamed && streamed->record && request->info)
            request->info->size = streamed->record->size;
        return true;
    }
    const FileItem* item = ManifestFile(request->path);
    if (!item)
        return PassDown(layer, request);
    if (!request->info)
        request->info = &request->infoStorage;
    File::FileInfo& info = *request->info;
    info = {};
    info.name = request->path;
    info.size = item->m_size;
    info.attributes = File::k_attributeFile;
    info.kind = item->m_size > 0 ? File::k_kindFile : File::k_kindFolder;
    info.regular = 1;
    return true;
}

// Names of one folder, merged without regard to case; the first spelling entered stays.
struct NameLessNoCase
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};
using Listing = std::map<std::string, uint32_t, NameLessNoCase>;

bool CollectEntry(const File::ProcessDirRecord* record)
{
    static_cast<Listing*>(record->context)->emplace(record->name, record->folderFlag);
    return true;
}

// The names of the manifest's files (not folders) that lie in the folder.
void ListManifestFiles(const char* folder, Listing& listing)
{
    char absolute[1024];
    if (!File::MakeAbsolutePath(folder, absolute, sizeof absolute, false))
        return;
    File::EnsureTrailingSeparator(absolute, sizeof absolute, 0);
    char listed[1024];
    String::CopyToNativePath(absolute, listed, sizeof listed);
    GetManifestStore().ForEachFile([&](const FileItem& file) {
        if (file.m_size <= 0 || file.m_localPath.empty())
            return;
        char itemFolder[1024];
        char name[1024];
        if (File::SplitPath(file.m_localPath.c_str(), itemFolder, sizeof itemFolder, name, sizeof name) &&
            String::EqualNoCase(itemFolder, listed))
            listing.emplace(name, 0);
    });
}

bool StreamingProcessDir(FileStackLayer* layer, FileStackRequest* request)
{
    // A stopped layer lists what the disk holds, as its other answers do.
    if (!s_initialized.load())
        return PassDown(layer, request);
    Listing listing;
    FileStackRequest collect = *request;
    collect.callback = &CollectEntry;
    collect.context = &listing;
    if (!PassDown(layer, &collect))
        return false;
    ListManifestFiles(request->path, listing);
    for (const auto& [name, value] : listing)
    {
        File::ProcessDirRecord record{request->path, name.c_str(), request->context, value};
        if (!request->callback(&record))
            return false;
    }
    return true;
}

bool StreamingRead(FileStackLayer* layer, FileStackRequest* request)
{
    // A streamed file is read only at explicit offsets.
    if (File::IsStreamed(request->handle))
        return false;
    return PassDown(layer, request);
}

// ---- Streamed handles ----

bool Refuse(int32_t code)
{
    SetLastErrorCode(code);
    return false;
}

// A streamed handle's header, table and slots belong to the storage: the byte-stream writes and
// a new end would reach them.
bool StreamingWrite(FileStackLayer* layer, FileStackRequest* request)
{
    if (File::IsStreamed(request->handle))
        return Refuse(File::k_codeUnsupported);
    return PassDown(layer, request);
}

bool StreamingSetEOF(FileStackLayer* layer, FileStackRequest* request)
{
    if (File::IsStreamed(request->handle))
        return Refuse(File::k_codeUnsupported);
    return PassDown(layer, request);
}

constexpr uint32_t k_writeDownloaded = 0x80;

// Downloaded bytes of whole chunks become the chunks' contents; nothing is written below here.
bool StreamingWriteAt(FileStackLayer* layer, FileStackRequest* request)
{
    if (!File::IsStreamed(request->handle))
        return PassDown(layer, request);
    if (!(request->transferFlags & k_writeDownloaded))
        return Refuse(File::k_codeUnsupported);
    const RecordRef& record = StreamedInfoOf(request->handle)->record;
    const uint32_t count = request->count ? *request->count : 0;
    std::vector<RangeSegment> segments = Storage::GetRangeSegments(record, request->offset, count, true);
    if (segments.empty())
    {
        if (request->count)
            *request->count = 0;
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(request->buffer);
    uint32_t position = 0;
    for (const RangeSegment& segment : segments)
    {
        if (segment.kind == k_segmentPrerequisite)
            continue;
        if (segment.kind == k_segmentMissing)
            RateMeterAddRequested(segment.length); // never counted as wanted before
        if (segment.kind == k_segmentMissing || segment.kind == k_segmentRequested)
            Storage::StoreChunkData(record, bytes + position, segment.offset, segment.length, false);
        position += segment.length;
    }
    return true;
}

bool NeedsFetch(uint32_t kind)
{
    return kind == k_segmentMissing || kind == k_segmentRequested || kind == k_segmentPrerequisite;
}

// Queues one priority-0 request with a waiter for the run of whole chunks, of the read.
bool QueueRun(File::FileHandle* handle, int64_t start, int64_t length, ReadProgress& read,
              std::deque<RequestWaiter>& waiters)
{
    RequestWaiter& waiter = waiters.emplace_back();
    waiter.read = &read;
    if (!PrepareWaiter(&waiter))
    {
        waiters.pop_back();
        return false;
    }
    if (QueueRangeDownload(handle, 0, start, length, &waiter))
        return true;
    waiters.pop_back();
    return false;
}

// The scheduler holds a request's bytes in memory until they are handed over: a long run (a
// whole-file item needs every chunk before its first read) goes in requests of at most this.
constexpr int64_t k_readRequestLimit = 1024 * 1024;

// One request per run of consecutive chunks to fetch; a single run of more than three chunks
// goes as two, so that both download threads work on it. False when a request could not be
// queued or ended without its bytes (its text is on the thread's chain).
bool QueueAndWait(File::FileHandle* handle, const std::vector<RangeSegment>& segments, ReadProgress& read)
{
    std::deque<RequestWaiter> waiters;
    bool queued = true;
    bool open = false;
    int64_t runStart = 0;
    int64_t runLength = 0;
    uint32_t runSegments = 0;
    for (const RangeSegment& segment : segments)
    {
        if (segment.kind > k_segmentPrerequisite)
            continue;
        const bool fetch = NeedsFetch(segment.kind);
        if (open && fetch && segment.chunkStart == runStart + runLength &&
            runLength + segment.chunkLength <= k_readRequestLimit)
        {
            runLength += segment.chunkLength;
            ++runSegments;
            continue;
        }
        if (open)
        {
            // A gap, a piece that is local or downloading, or the size limit ends the run.
            queued = QueueRun(handle, runStart, runLength, read, waiters) && queued;
            open = false;
        }
        if (fetch)
        {
            open = true;
            runStart = segment.chunkStart;
            runLength = segment.chunkLength;
            runSegments = 1;
        }
    }
    if (open)
    {
        const int64_t block = k_streamingBlockSize;
        if (waiters.empty() && runSegments > 3)
        {
            const int64_t chunks = (runLength + block - 1) / block;
            const int64_t first = (chunks + 1) / 2 * block;
            queued = QueueRun(handle, runStart, first, read, waiters) && queued;
            queued = QueueRun(handle, runStart + first, runLength - first, read, waiters) && queued;
        }
        else
            queued = QueueRun(handle, runStart, runLength, read, waiters) && queued;
    }
    // Every waiter is waited for, even after a failure: the scheduler signals each one.
    bool arrived = true;
    for (RequestWaiter& waiter : waiters)
        arrived = WaitForRequest(&waiter) && arrived;
    return queued && arrived;
}

// Waits until the missing chunks of the range are local. A chunk being downloaded is waited
// for, within the read's bound; one that went back to missing or requested meanwhile (a failed
// try of another request) is queued again, so the wait ends only with the bytes or a request
// that failed for good. A
// chunk write that failed since writeFailures was read ends it too: fetching again would only
// lose the bytes again. The read's bound of time without progress counts from here, through its
// waits on other requests' fetches and on its own requests wherever they stand in the queue; bytes
// of the range arriving renew it.
bool WaitForDownload(File::FileHandle* handle, const RecordRef& record, int64_t offset, uint32_t count,
                     uint64_t writeFailures)
{
    ReadProgress read;
    int64_t local = -1;
    for (;;)
    {
        // Taken before the states are looked at: a change after them ends the wait below at once.
        const uint64_t seen = Storage::ChunkChangeCount();
        if (Storage::WriteFailures(record) != writeFailures)
            return false;
        std::vector<RangeSegment> segments = Storage::GetRangeSegments(record, offset, count, true);
        const bool fetch =
            std::any_of(segments.begin(), segments.end(), [](const RangeSegment& s) { return NeedsFetch(s.kind); });
        const bool downloading = std::any_of(segments.begin(), segments.end(),
                                             [](const RangeSegment& s) { return s.kind == k_segmentDownloading; });
        int64_t nowLocal = 0;
        for (const RangeSegment& segment : segments)
            nowLocal += segment.kind == k_segmentLocal ? segment.length : 0;
        if (local >= 0 && nowLocal > local)
            read.since.store(std::chrono::steady_clock::now());
        local = nowLocal;
        if (fetch)
        {
            if (!QueueAndWait(handle, segments, read))
                return false;
            continue;
        }
        if (!downloading)
            return true;
        // A stop holds for the reads after it: none waits on a fetch it did not ask for.
        if (AreQueuedRequestsCancelled())
        {
            SetError(0, k_requestCancelledText, k_errorDomainStreamingDownload);
            return false;
        }
        const StreamedFileInfo* info = StreamedInfoOf(handle);
        if (!WaitOnOtherFetch(info ? info->key : std::string(), seen, read))
            return false;
    }
}

// Whether the calling thread's last streamed read failed for bytes that never arrived (a fetch
// that failed, a stop): a consumer's complaint about that read is no sign of bad stored bytes.
thread_local bool t_lastReadMissedBytes = false;

// A read did not get its bytes. Bytes that arrived but could not be stored since writeFailures
// was read say why (a full disk).
void NoteMissedBytes(const RecordRef& record, uint64_t writeFailures)
{
    std::string text;
    if (Storage::WriteFailures(record, &text) != writeFailures)
        SetError(0, text.c_str(), k_errorDomainStreamingDownload);
    t_lastReadMissedBytes = true;
}

// A reader that goes on where its last read ended has its next chunks queued before it asks for
// them, below the reads' own priority: up to 32 of its reads ahead (at most the lead), in requests
// of up to half of that (both download threads take one). A first read, or a jump, queues none.
constexpr int64_t k_readAheadLead = 8 * 1024 * 1024;
constexpr int64_t k_readAheadPiece = 256 * 1024;
constexpr int64_t k_readAheadReads = 32;
constexpr uint32_t k_readAheadPriority = 1;

// Queues, without a waiter, the runs of missing chunks of the range.
void QueueMissingRuns(File::FileHandle* handle, const RecordRef& record, int64_t offset, int64_t length)
{
    int64_t runStart = 0;
    int64_t runLength = 0;
    auto flush = [&]
    {
        if (runLength > 0)
            // Not queued (streaming stops), the chunks are fetched by the read that wants them.
            (void)QueueRangeDownload(handle, k_readAheadPriority, runStart, runLength, nullptr);
        runLength = 0;
    };
    for (const RangeSegment& segment : Storage::GetRangeSegments(record, offset, length, true))
    {
        if (segment.kind != k_segmentMissing)
        {
            flush();
            continue;
        }
        if (runLength > 0 && segment.chunkStart == runStart + runLength)
            runLength += segment.chunkLength;
        else
        {
            flush();
            runStart = segment.chunkStart;
            runLength = segment.chunkLength;
        }
    }
    flush();
}

void ReadAhead(File::FileHandle* handle, StreamedFileInfo& info, int64_t offset, int64_t end)
{
    const RecordRef& record = info.record;
    const bool sequential = info.nextRead.exchange(end) == offset && offset > 0;
    if (!sequential || end <= offset || (record->flags & (k_layoutNoStorage | k_layoutWholeFile)) ||
        !IsDownloadSchedulerRunning())
        return;
    const int64_t lead = std::min(k_readAheadLead, k_readAheadReads * (end - offset));
    const int64_t piece = std::max<int64_t>(record->blockSize, std::min(k_readAheadPiece, lead / 2));
    int64_t ahead = std::max(info.readAhead.load(), end);
    const int64_t until = std::min(record->size, end + lead);
    while (ahead < until && (until - ahead >= piece || until == record->size))
    {
        const int64_t length = std::min(piece, until - ahead);
        QueueMissingRuns(handle, record, ahead, length);
        ahead += length;
    }
    info.readAhead.store(ahead);
}

// Missing pieces are fetched and waited for unless the flags say otherwise: a nonzero value
// without bit 0 does not wait, and then a missing piece reads as zeros unless bit 1 is set.
bool StreamingReadAt(FileStackLayer* layer, FileStackRequest* request)
{
    StreamedFileInfo* info = StreamedInfoOf(request->handle);
    if (!info || !info->record)
        return PassDown(layer, request);
    t_lastReadMissedBytes = false;
    const RecordRef& record = info->record;
    const uint32_t wanted = request->count ? *request->count : 0;
    std::vector<RangeSegment> segments = Storage::GetRangeSegments(record, request->offset, wanted, true);
    if (request->count)
        *request->count = 0;
    if (segments.empty())
        return false;
    const uint32_t flags = request->transferFlags;
    const bool wait = flags == 0 || (flags & 1);
    const bool zeroFill = !wait && !(flags & 2);
    const uint64_t writeFailures = info->writeFailures;
    if (Storage::WriteFailures(record) != writeFailures)
    {
        NoteMissedBytes(record, writeFailures);
        return false;
    }
    // A reader that reads on has its next chunks queued before it waits for its own: the download
    // threads take them once the read's own requests are out.
    if (wait)
        ReadAhead(request->handle, *info, request->offset, request->offset + wanted);
    // A read that waited and did not get its bytes fails with the fetch's text on the thread's
    // chain, never with a later lookup's.
    if (wait &&
        std::any_of(segments.begin(), segments.end(), [](const RangeSegment& s) { return s.kind != k_segmentLocal; }) &&
        !WaitForDownload(request->handle, record, request->offset, wanted, writeFailures))
    {
        NoteMissedBytes(record, writeFailures);
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(request->buffer);
    // The bytes in one go when the pieces lie end to end and all are local (slots read in few
    // calls); else piece by piece, so that one that is not reads as zeros or ends the read there.
    int64_t start = -1;
    uint32_t total = 0;
    bool endToEnd = true;
    for (const RangeSegment& segment : segments)
    {
        if (segment.kind == k_segmentPrerequisite)
            continue;
        if (start < 0)
            start = segment.offset;
        endToEnd = endToEnd && segment.offset == start + total;
        total += segment.length;
    }
    const bool whole =
        endToEnd && total > 0 && Storage::ReadRange(layer->next, request->handle, record, buffer, start, total);
    uint32_t delivered = 0;
    for (const RangeSegment& segment : segments)
    {
        // A chunk that must arrive first carries no bytes of this read.
        if (segment.kind == k_segmentPrerequisite)
            continue;
        if (!whole && !Storage::ReadRange(layer->next, request->handle, record, buffer + delivered, segment.offset,
                                          segment.length))
        {
            if (!zeroFill)
            {
                NoteMissedBytes(record, writeFailures);
                *request->count = delivered;
                return false;
            }
            std::memset(buffer + delivered, 0, segment.length);
        }
        if (segment.kind == k_segmentLocal)
            Log::Printf(k_logStreaming, "Logs/Profiling_File_Local.log", "%10lld, %10d - %s\n",
                        static_cast<long long>(segment.offset), static_cast<int>(segment.length),
                        request->handle->path);
        delivered += segment.length;
        *request->count = delivered;
    }
    // Bytes handed on from memory count only once their slots are written: a read whose bytes
    // could not be stored fails with the cause.
    Storage::WaitForSlotWrites(record, request->offset, delivered);
    if (Storage::WriteFailures(record) != writeFailures)
    {
        NoteMissedBytes(record, writeFailures);
        *request->count = 0;
        return false;
    }
    return true;
}

File::FileHandle* NewStreamedHandle(const char* path)
{
    const size_t length = std::strlen(path);
    auto* handle = static_cast<File::FileHandle*>(
        Memory::Allocate(static_cast<uint32_t>(sizeof(File::FileHandle) + length + 1), 1, __FILE__, __LINE__, nullptr));
    handle->descriptor = -1;
    handle->path = reinterpret_cast<char*>(handle + 1);
    std::memcpy(handle->path, path, length + 1);
    return handle;
}

// The manifest's view of the file on the handle; what the layer below reported is kept.
void FillStreamedHandle(File::FileHandle* handle, const FileItem& item, const std::string& key, RecordRef record)
{
    auto* info = new StreamedFileInfo;
    info->savedInfo = handle->info;
    info->key = key;
    info->streamed = record ? 1 : 0;
    info->record = std::move(record);
    info->writeFailures = Storage::WriteFailures(info->record);
    handle->streamingData = info;
    handle->info = File::FileInfo{};
    handle->info.name = handle->path;
    handle->info.size = item.m_size;
    handle->info.attributes = File::k_attributeFile;
    handle->info.regular = 1;
    handle->info.kind = File::k_kindFile;
    handle->infoCurrent = 1;
}

void ReleaseStreamedInfo(File::FileHandle* handle)
{
    delete StreamedInfoOf(handle);
    handle->streamingData = nullptr;
}

bool CloseBelow(FileStackLayer* lower, File::FileHandle* handle)
{
    ReleaseStreamedInfo(handle);
    FileStackRequest close;
    close.operation = File::k_opClose;
    close.handle = handle;
    return File::DispatchToLayer(lower, &close);
}

// The ".part" file is opened read-write on an existing file, whatever the caller asked, with a lock
// of this open's own that keeps other processes off it, and never through a link.
constexpr uint32_t k_partOpenMode = File::k_modeMustExist | File::k_modeRead | File::k_modeWrite |
                                    File::k_modeExclusiveLock | File::k_modeNoFollow;
constexpr uint32_t k_partCreateMode = File::k_modeExclusive | File::k_modeCreateTruncate | File::k_modeRead |
                                      File::k_modeWrite | File::k_modeNoFollow;
constexpr uint32_t k_partOpenTries = 25;

// Makes the ".part" file when it is missing; one that appeared meanwhile is simply opened next.
void CreatePartFile(FileStackLayer* lower, const std::string& name)
{
    FileStackRequest exists;
    exists.operation = File::k_opExists;
    exists.path = name.c_str();
    exists.info = &exists.infoStorage;
    exists.mode = File::k_existsNoFollow;
    if (File::DispatchToLayer(lower, &exists) && exists.info->kind != File::missing)
        return;
    FileStackRequest create;
    create.operation = File::k_opOpen;
    create.path = name.c_str();
    create.mode = k_partCreateMode;
    if (File::DispatchToLayer(lower, &create))
    {
        FileStackRequest close;
        close.operation = File::k_opClose;
        close.handle = create.handle;
        File::DispatchToLayer(lower, &close);
    }
}

// With the tables in the storage file, one try without the lock; the ".part" then holds slots only.
// *numbered gets the name of a ".part" file opened under a number (see StreamedFileInfo).
bool OpenPartFile(FileStackLayer* lower, const char* path, File::FileHandle* handle, std::string* numbered)
{
    const bool partFileMode = Storage::IsPartFileMode();
    for (uint32_t attempt = 0; attempt < (partFileMode ? k_partOpenTries : 1); ++attempt)
    {
        std::string name;
        const uint32_t counter = PartFile::NameCounter();
        if (!PartFile::MakePartName(path, "part", &name))
            return false;
        CreatePartFile(lower, name);
        FileStackRequest open;
        open.operation = File::k_opOpen;
        open.path = name.c_str();
        open.mode = partFileMode ? k_partOpenMode : k_partOpenMode & ~File::k_modeExclusiveLock;
        open.handle = handle;
        if (File::DispatchToLayer(lower, &open))
        {
            if (partFileMode && counter > 0)
                *numbered = std::move(name);
            return true;
        }
        if (partFileMode)
            PartFile::AdvanceNameCounter();
    }
    return false;
}

bool StreamingOpen(FileStackLayer* layer, FileStackRequest* request)
{
    if (!s_initialized.load() || !request->path)
        return PassDown(layer, request);
    const std::string key = CanonicalPath(request->path);
    const FileItem* item = GetManifestStore().FindFileItem(key);
    FileStackLayer* lower = layer->next;
    if (!item || !lower)
        return PassDown(layer, request);
    File::FileInfo real{};
    FileStackRequest exists;
    exists.operation = File::k_opExists;
    exists.path = request->path;
    exists.info = &exists.infoStorage;
    if (File::DispatchToLayer(lower, &exists) && exists.info->kind == File::k_kindFile &&
        File::LayerGetFileInfo(lower, request->path, &real) && real.size == item->m_size)
        return PassDown(layer, request); // the whole file is on disk
    if (item->m_flags & k_layoutNoStorage)
    {
        File::FileHandle* handle = NewStreamedHandle(request->path);
        FillStreamedHandle(handle, *item, key, nullptr);
        request->handle = handle;
        return true;
    }
    RecordRef record = Storage::GetRecord(lower, key, request->path, item->m_size, item->m_fileVersion, item->m_flags);
    if (!record)
        return PassDown(layer, request);
    std::lock_guard lock(record->mutex);
    if (record->shareCount > 0)
    {
        ++record->shareCount;
        request->handle = record->openHandle;
        return true;
    }
    File::FileHandle* handle = NewStreamedHandle(request->path);
    std::string numbered;
    if (!OpenPartFile(lower, request->path, handle, &numbered))
    {
        Memory::Free(handle);
        Record("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
        return PassDown(layer, request);
    }
    FillStreamedHandle(handle, *item, key, record);
    StreamedInfoOf(handle)->numberedPart = std::move(numbered);
    if (Storage::IsPartFileMode() && !PartFile::ReadPartFile(lower, handle))
    {
        Record("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
        CloseBelow(lower, handle);
        return PassDown(layer, request);
    }
    Storage::AttachHandle(record, lower, handle);
    record->shareCount = 1;
    record->openHandle = handle;
    request->handle = handle;
    return true;
}

// Every open of a streamed file shares one handle; the last close writes what is queued and
// closes the ".part" file below.
bool StreamingClose(FileStackLayer* layer, FileStackRequest* request)
{
    File::FileHandle* handle = request->handle;
    StreamedFileInfo* info = StreamedInfoOf(handle);
    if (!info)
        return PassDown(layer, request);
    if (!info->record)
    {
        ReleaseStreamedInfo(handle);
        return PassDown(layer, request);
    }
    RecordRef record = info->record;
    std::lock_guard lock(record->mutex);
    // Another opener still reads through the shared handle: its requests must stay.
    if (--record->shareCount > 0)
        return true;
    CancelRequestsOfFile(handle);
    record->openHandle = nullptr;
    const bool stored = Storage::CloseRecord(record);
    if (!info->numberedPart.empty())
    {
        // Removed while its lock is held, so no other process can have taken it up meanwhile.
        FileStackRequest remove;
        remove.operation = File::k_opDelete;
        remove.path = info->numberedPart.c_str();
        if (File::DispatchToLayer(layer->next, &remove))
            (void)Storage::RemoveRecord(handle->path); // what it said is stored went with the file
    }
    ReleaseStreamedInfo(handle);
    return PassDown(layer, request) && stored;
}

bool StreamingFlush(FileStackLayer* layer, FileStackRequest* request)
{
    StreamedFileInfo* info = StreamedInfoOf(request->handle);
    // Background requests of the file go; a reader waiting for one of its own keeps it.
    if (info)
        CancelRequestsOfFile(request->handle);
    if (info && info->record && !Storage::FlushWrites(info->record))
        return false;
    return PassDown(layer, request);
}

bool IsStreamedPathHook(const char* path)
{
    if (!path || !s_initialized.load())
        return false;
    return Storage::GetRecord(nullptr, CanonicalPath(path), nullptr, 0, {}, 0) != nullptr;
}

void ToPartPathHook(char* path, uint32_t size)
{
    std::string name;
    if (path && size > 0 && IsStreamedPathHook(path) && PartFile::MakePartName(path, "part", &name))
        String::Copy(path, name.c_str(), size);
}

bool StreamingShutdown(FileStackLayer* layer, FileStackRequest* request)
{
    ShutdownStreamingLayer();
    return PassDown(layer, request);
}

constexpr FileStackLayer MakeTemplate()
{
    FileStackLayer layer{};
    layer.identity = &s_streamingLayerTemplate;
    layer.next = nullptr;
    for (auto& operation : layer.operations)
        operation = &PassDown;
    layer.operations[File::OperationIndex(File::k_opProcessDir)] = &StreamingProcessDir;
    layer.operations[File::OperationIndex(File::k_opExists)] = &StreamingExists;
    layer.operations[File::OperationIndex(File::k_opGetFileInfo)] = &StreamingGetFileInfo;
    layer.operations[File::OperationIndex(File::k_opRead)] = &StreamingRead;
    layer.operations[File::OperationIndex(File::k_opOpen)] = &StreamingOpen;
    layer.operations[File::OperationIndex(File::k_opClose)] = &StreamingClose;
    layer.operations[File::OperationIndex(File::k_opFlush)] = &StreamingFlush;
    layer.operations[File::OperationIndex(File::k_opWrite)] = &StreamingWrite;
    layer.operations[File::OperationIndex(File::k_opWriteAt)] = &StreamingWriteAt;
    layer.operations[File::OperationIndex(File::k_opReadAt)] = &StreamingReadAt;
    layer.operations[File::OperationIndex(File::k_opSetEOF)] = &StreamingSetEOF;
    layer.operations[File::OperationIndex(File::k_opShutdown)] = &StreamingShutdown;
    return layer;
}

const char* StatisticsHook()
{
    // Each thread keeps its own text until its next call.
    thread_local std::string s_text;
    s_text = StreamingStatisticsText();
    return s_text.c_str();
}

constexpr uint32_t k_preloadPiece = 1024 * 1024;

// Reads the whole file through the stack, waiting for what is missing, a piece at a time so that
// a file of any size preloads in bounded memory.
bool PreloadStreamedFileHook(const char* path)
{
    const FileItem* item = ManifestFile(path);
    if (!item || !(item->m_flags & k_layoutWholeFile))
        return false;
    FileStackLayer* layer = File::FindLayer(&s_streamingLayerTemplate);
    if (!layer || !layer->next)
        return false;
    File::FileInfo real{};
    if (File::LayerGetFileInfo(layer->next, path, &real) && real.size == item->m_size)
        return true;
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, File::k_modeRead, &handle))
        return false;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(item->m_size, k_preloadPiece)));
    int64_t done = 0;
    while (done < item->m_size)
    {
        uint32_t count = static_cast<uint32_t>(std::min<int64_t>(item->m_size - done, k_preloadPiece));
        const uint32_t wanted = count;
        if (!File::ReadAt(handle, buffer.data(), done, &count, 0) || count != wanted)
            break;
        done += count;
    }
    File::CloseQuietly(handle);
    return done == item->m_size;
}

std::string NameKey(const char* name)
{
    uint8_t key[16];
    GetStreamingNameKey(name, key);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

constexpr uint32_t k_fileQueued = 2;
constexpr uint32_t k_fileComplete = 1;

// Queues the chunks of the range that are not local for background download; a name once found
// complete, or queued at least as urgently, costs a lookup.
bool PrefetchStreamedRangeHook(File::FileHandle* handle, uint64_t offset, uint32_t size, uint32_t priority,
                               const char* name)
{
    StreamedFileInfo* info = StreamedInfoOf(handle);
    if (priority <= 1 || !info || !info->record)
        return false;
    const std::string key = NameKey(name);
    uint32_t queuedPriority = 0;
    const uint32_t state = FileRequestStateOf(key, &queuedPriority);
    if (state == k_fileComplete || (state == k_fileQueued && queuedPriority <= priority))
        return true;
    const std::vector<RangeSegment> segments =
        Storage::GetRangeSegments(info->record, static_cast<int64_t>(offset), size, true);
    if (segments.empty())
        return false;
    bool queued = false;
    for (const RangeSegment& segment : segments)
        if (NeedsFetch(segment.kind))
            queued = QueueRangeDownload(handle, priority, segment.chunkStart, segment.chunkLength, nullptr) || queued;
    if (queued)
        SetFileRequestState(key, k_fileQueued, priority);
    else
    {
        SetFileRequestState(key, k_fileComplete);
        RateMeterAddLocal(size);
    }
    return true;
}

// The stored chunks of a range whose bytes a consumer found wrong go back to missing, durably;
// the request states are forgotten so that a later prefetch of the file asks again.
bool DiscardStreamedRangeHook(File::FileHandle* handle, uint64_t offset, uint64_t size)
{
    StreamedFileInfo* info = handle ? StreamedInfoOf(handle) : nullptr;
    if (!info || !info->record || t_lastReadMissedBytes || offset > static_cast<uint64_t>(INT64_MAX) ||
        size > static_cast<uint64_t>(INT64_MAX))
        return false;
    if (!Storage::DiscardRange(info->record, static_cast<int64_t>(offset), static_cast<int64_t>(size)))
        return false;
    Log::Printf(k_logStreaming, "Logs/Streaming_Error.log", "Discarded %lld, %lld - %s\n",
                static_cast<long long>(offset), static_cast<long long>(size), handle->path);
    ClearFileRequestStates();
    return true;
}

// The priority is not used: a range's state does not depend on who asks.
int32_t GetStreamedRangeStateHook(const char* path, uint64_t offset, uint32_t size, const char* name,
                                  uint32_t /*priority*/)
{
    const std::string key = NameKey(name);
    const uint32_t previous = FileRequestStateOf(key);
    if (previous == k_fileComplete)
        return k_rangeLocal;
    if (!path)
        return k_rangeUnknown;
    const RecordRef record = Storage::GetRecord(nullptr, CanonicalPath(path), nullptr, 0, {}, 0);
    if (!record)
        return k_rangeUnknown;
    const std::vector<RangeSegment> segments =
        Storage::GetRangeSegments(record, static_cast<int64_t>(offset), size, true);
    if (segments.empty())
        return k_rangeUnknown;
    int32_t result = k_rangeLocal;
    for (const RangeSegment& segment : segments)
    {
        if (segment.kind == k_segmentDownloading || segment.kind == k_segmentRequested)
            result = k_rangePending;
        else if (segment.kind == k_segmentMissing || segment.kind == k_segmentPrerequisite)
        {
            result = k_rangeMissing;
            break;
        }
    }
    if (static_cast<uint32_t>(result) != previous)
        SetFileRequestState(key, static_cast<uint32_t>(result));
    return result;
}

void CancelRequestsHook()
{
    if (IsStreamingInitialized())
        CancelQueuedRequests();
}

void ResumeRequestsHook()
{
    if (IsStreamingInitialized())
        ResumeQueuedRequests();
}

// Without a storage nothing changes: the wait is its whole time-out.
void WaitForChangeHook(uint64_t seen, uint32_t timeoutMs)
{
    if (Storage::IsReady())
        Storage::WaitForChunkChange(seen, timeoutMs);
    else
        WaitClock::Sleep(timeoutMs);
}

const StreamingHooks s_hooks = {
    .isInitialized = &IsStreamingInitialized,
    .isStreamedPath = &IsStreamedPathHook,
    .toPartPath = &ToPartPathHook,
    .setBackgroundDownload = &SetBackgroundDownloadOn,
    .setBackgroundDownloadThrottle = &SetBackgroundThrottle,
    .clearFileStates = &ClearFileRequestStates,
    .statistics = &StatisticsHook,
    .preloadStreamedFile = &PreloadStreamedFileHook,
    .prefetchStreamedRange = &PrefetchStreamedRangeHook,
    .getStreamedRangeState = &GetStreamedRangeStateHook,
    .queueLength = &QueueLength,
    .cancelRequests = &CancelRequestsHook,
    .resumeRequests = &ResumeRequestsHook,
    .changeCount = &Storage::ChunkChangeCount,
    .waitForChange = &WaitForChangeHook,
    .discardStreamedRange = &DiscardStreamedRangeHook,
};

bool RestoreAndFail(const char* savedDirectory, const char* message)
{
    if (!File::SetWorkingDirectory(savedDirectory))
        Record("unable to return to the working folder");
    Record(message);
    return false;
}

} // namespace

const FileStackLayer s_streamingLayerTemplate = MakeTemplate();

void CreateCanonicalPathMap()
{
    std::lock_guard lock(s_pathMapMutex);
    s_pathMap.emplace();
}

void DeleteCanonicalPathMap()
{
    std::lock_guard lock(s_pathMapMutex);
    s_pathMap.reset();
}

std::string KeyOfAbsolutePath(std::string path)
{
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return path;
}

std::string CanonicalPath(const char* path)
{
    if (!path)
        return {};
    const bool absolute = File::IsAbsolutePath(path);
    {
        std::lock_guard lock(s_pathMapMutex);
        if (!s_pathMap)
            return {};
        if (absolute)
            if (auto found = s_pathMap->find(path); found != s_pathMap->end() && !found->second.empty())
                return found->second;
    }
    char made[1024];
    if (!File::MakeAbsolutePath(path, made, sizeof made, false))
        return {};
    char native[1024];
    std::string key = KeyOfAbsolutePath(String::CopyToNativePath(made, native, sizeof native));
    if (absolute)
    {
        std::lock_guard lock(s_pathMapMutex);
        if (s_pathMap)
            (*s_pathMap)[path] = key;
    }
    return key;
}

bool InitializeStreaming(const char* manifestPath, const char* storageFile, const char* nameSuffix,
                         const char* dataPath, uint32_t flags)
{
    if (s_initialized.load())
        return true;
    char saved[1024];
    if (!File::GetWorkingDirectory(saved, sizeof saved))
    {
        Record("InitializeStreaming - Failed to get working directory");
        return false;
    }
    char folder[1024];
    const bool remote = manifestPath && String::EqualNoCaseN(manifestPath, "http://", 7);
    if (manifestPath && !remote)
    {
        char absolute[1024];
        if (!File::MakeAbsolutePath(manifestPath, absolute, sizeof absolute, false) ||
            !File::SplitPath(absolute, folder, sizeof folder, nullptr, 0))
        {
            Record("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
    }
    else
        String::Copy(folder, saved, sizeof folder);
    if (dataPath)
    {
        char data[1024];
        if (File::MakeAbsolutePath(dataPath, data, sizeof data, false) && File::Exists(dataPath) == File::k_kindFolder)
            String::Copy(folder, data, sizeof folder);
        else
            Record("InitializeStreaming - Invalid data path specified"); // the manifest's folder stays
    }
    if (nameSuffix && nameSuffix[0])
        String::Copy(s_streamingNameSuffix, nameSuffix, sizeof s_streamingNameSuffix);
    if (!File::SetWorkingDirectory(folder))
    {
        Record("InitializeStreaming - Failed to change working directory");
        return false;
    }
    CreateCanonicalPathMap();
    char native[1024];
    GetManifestStore().SetLocalFolder(String::CopyToNativePath(folder, native, sizeof native));
    if (!File::Manifests::LoadManifests(manifestPath))
        return RestoreAndFail(saved, "InitializeStreaming - Could not load manifest");
    // A storage file that cannot be used was deleted by Storage::Initialize already; the one in
    // use by a storage still running is never deleted.
    const bool storageReady = storageFile && storageFile[0]
                                  ? Storage::Initialize(storageFile, flags) || (flags == 0 && Storage::InitializeWithoutFile())
                                  : Storage::InitializeWithoutFile();
    if (!storageReady)
        return RestoreAndFail(saved, "InitializeStreaming - Could not initialize storage");
    if (!File::FindLayer(&s_streamingLayerTemplate) && !File::PushLayer(&s_streamingLayerTemplate))
        return RestoreAndFail(saved, "InitializeStreaming - Could not push the streaming layer");
    if (!StartDownloadScheduler())
        return RestoreAndFail(saved, "InitializeStreaming - Could not start the download threads");
    InstallStreamingHooks(&s_hooks);
    s_initialized.store(true);
    if (!File::SetWorkingDirectory(saved))
    {
        Record("InitializeStreaming - Failed to restore working directory");
        return false;
    }
    return true;
}

bool IsStreamingInitialized()
{
    return s_initialized.load();
}

int32_t GetStreamingBlockSize()
{
    return k_streamingBlockSize;
}

const char* GetStreamingNameSuffix()
{
    return s_streamingNameSuffix;
}

void ShutdownStreaming()
{
    if (!s_initialized.load())
        return;
    RateMeterReport();
    // Fetches in flight end at their next stop-now query; readers still queued are failed.
    StopDownloadScheduler();
    DeleteCanonicalPathMap();
    s_initialized.store(false);
}

void ShutdownStreamingLayer()
{
    ShutdownStreaming();
    Storage::Shutdown();
    File::Manifests::DestroyManifestStore();
}

} // namespace Velmoran::Streaming
