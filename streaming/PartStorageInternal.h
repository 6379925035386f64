// The part storage: per streamed file a record with a table of its 16384-byte chunks, the ".part"
// file beside the real file that holds the chunks that arrived (a header, a table of 20-byte
// entries, then one slot per stored chunk, taken in arrival order), the queue of downloaded chunks and
// the storage thread that writes them, and the segments a byte range splits into along chunk
// boundaries.
//
// Durability: a chunk's table entry is written only after its slot was written and flushed, so
// an entry never marks a chunk stored whose bytes are not on disk; a chunk counts as stored only
// once its entry is written. A slot is written as soon as its chunk is taken from the queue; the
// flush and the entries follow per batch.
//
// Threading: one storage mutex guards the records map, every chunk table, the write queue and
// each record's write handle. A record's own mutex (its share count and open handle) is taken
// before the storage mutex, never while holding it; storage code never takes a record's mutex.
#pragma once

#include "core/File.h"
#include "core/FileStack.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Streaming
{

enum ChunkState : uint32_t
{
    k_chunkMissing = 0,
    k_chunkRequested = 1,
    k_chunkDownloaded = 2, // its bytes wait in the write queue
    k_chunkStored = 3,     // its slot and its table entry are on disk
    k_chunkDownloading = 4,
};

enum SegmentKind : uint32_t
{
    k_segmentLocal = 0,
    k_segmentDownloading = 1,
    k_segmentMissing = 2,
    k_segmentRequested = 3,
    k_segmentPrerequisite = 4, // a chunk outside the range that must arrive first
};

// Of StorageRecord::flags (the manifest item's flags).
inline constexpr uint32_t k_layoutSequential = 1;
inline constexpr uint32_t k_layoutWholeFile = 2;
inline constexpr uint32_t k_layoutNoStorage = 4;

// The ".part" layout.
inline constexpr uint32_t k_partFormatVersion = 2;
inline constexpr int64_t k_partHeaderSize = 52;
inline constexpr int64_t k_partEntrySize = 20;
inline constexpr uint32_t k_partVersionTextSize = 32;

// The storage file keeps a path of at most this many characters.
inline constexpr size_t k_storagePathLimit = 259;
// The storage file is opened read-write, existing, with a lock of the open's own, never through a
// link.
inline constexpr uint32_t k_storageOpenMode = File::k_modeMustExist | File::k_modeRead | File::k_modeWrite |
                                              File::k_modeExclusiveLock | File::k_modeNoFollow;

struct ChunkEntry
{
    uint32_t state = k_chunkMissing;
    int64_t fileOffset = 0;    // storage-file mode only
    uint64_t dataPosition = 0; // its slot in the ".part" file; 0 while it has none
    // A downloaded chunk whose slot is written but not yet flushed: that slot (else 0). Only
    // meaningful while the state is downloaded.
    uint64_t writtenSlot = 0;
    uint64_t reserved = 0;     // carried to and from disk unchanged
    uint32_t length = 0;       // storage-file mode only
    // The slot this chunk's next bytes go to instead of a new one at the data end: the one it held
    // when its stored bytes were given back, or a free one it was handed; 0 while it has none.
    uint64_t keptSlot = 0;
    // Counts the chunk's arrivals in this process: a queued write or a written slot of an earlier
    // one (given back meanwhile) never stands for the bytes of a later one.
    uint32_t arrival = 0;
};

struct StorageRecord
{
    std::string path;
    std::string version;
    bool complete = false;
    bool fresh = true; // created or reinitialised in this process
    bool parsed = false;
    uint32_t flags = 0;
    int64_t size = 0;
    int64_t dataEnd = 0; // where the next slot begins
    // Slots below the data end that no chunk holds (found so when the ".part" file was read): the
    // next chunks to arrive take them before the file grows. Under the storage mutex.
    std::vector<uint64_t> freeSlots;
    int32_t blockSize = 0;
    std::vector<ChunkEntry> chunks;
    int64_t infoOffset = 0;

    // Guarded by mutex: the handle every open of the file shares.
    std::recursive_mutex mutex;
    File::FileHandle* openHandle = nullptr;
    int32_t shareCount = 0;

    // Guarded by the storage mutex: the open ".part" handle and the layer below the streaming
    // layer that writes go through; null once the last share closed.
    File::FileHandle* writeHandle = nullptr;
    File::FileStackLayer* lower = nullptr;
    // The writes of chunks that failed so far (changed under the storage mutex, read without
    // it), and guarded by the storage mutex the text of the last ("... - No space left on
    // device"), for the readers whose bytes were lost.
    std::atomic<uint64_t> writeFailures{0};
    std::string writeError;
    // Guarded by the storage mutex: the flushes of the ".part" file that failed. A slot written
    // before a failed flush returned may have been lost with it, whatever a later flush says.
    uint64_t flushFailures = 0;

    uint32_t ChunkCount() const { return static_cast<uint32_t>(chunks.size()); }
    // The bytes of the chunk: the block size, or the remainder for the last.
    uint32_t ChunkLength(uint32_t index) const;
    int64_t TableEnd() const { return k_partHeaderSize + k_partEntrySize * static_cast<int64_t>(chunks.size()); }
};

using RecordRef = std::shared_ptr<StorageRecord>;

struct RangeSegment
{
    int64_t offset = 0;
    uint32_t length = 0;
    int64_t chunkStart = 0; // the whole chunk to fetch: kinds 2, 3 and 4 only
    uint32_t chunkLength = 0;
    uint32_t kind = k_segmentLocal;
};

// What a streamed handle carries (FileHandle::streamingData). The first word is what
// File::IsStreamed reads: non-zero while the handle has part storage.
struct StreamedFileInfo
{
    uint32_t streamed = 0;
    RecordRef record;
    std::string key;
    File::FileInfo savedInfo{}; // as the layer below filled it: the ".part" file's own size
    // Where the handle's last waiting read ended, and how far its read-ahead has queued.
    std::atomic<int64_t> nextRead{0};
    std::atomic<int64_t> readAhead{0};
    // The record's failed chunk writes when the handle was opened: once one more failed, the
    // handle's reads fail with its text (bytes it was given may never have reached the disk).
    uint64_t writeFailures = 0;
    // The ".part" file under a numbered name, taken while another process held the file's own:
    // no later start reads it, so it goes when the file's last open closes.
    std::string numberedPart;
};

StreamedFileInfo* StreamedInfoOf(const File::FileHandle* handle);

namespace Storage
{

// Sets the storage up in ".part"-file mode once (later calls answer true); starts the storage
// thread.
bool InitializeWithoutFile();
// Sets the storage up with its tables in the existing storage file (its name built like a
// ".part" name without extension), which must parse; with flags 0 an unusable one is deleted and
// ".part"-file mode is used instead, with flags nonzero the call fails.
bool Initialize(const char* path, uint32_t flags);
bool IsReady();
bool IsPartFileMode();
// Stops the storage thread after writing what is queued, and frees the records. Run once every
// producer of chunk data has stopped.
void Shutdown();

// The record of the key; with a null path only looked up. A record from an earlier process is
// checked against its ".part" file and the manifest's size and version first, and replaced when
// they disagree.
RecordRef GetRecord(File::FileStackLayer* lower, const std::string& key, const char* path, int64_t size,
                    const std::string& version, uint32_t flags);
RecordRef CreateRecord(const std::string& key, const char* path, int64_t size, const std::string& version,
                       uint32_t flags);
bool RemoveRecord(const char* path);

// Hands over the bytes of one whole chunk (its start, and the block size or the file's remainder);
// anything else is dropped and answers false, as do bytes for a file whose last share closed.
// With owns set the block came from Memory::Allocate and the storage frees it, else it is copied.
// Bytes of a chunk already downloaded or stored are dropped (true).
bool StoreChunkData(const RecordRef& record, const uint8_t* data, int64_t offset, uint32_t length, bool owns);

// Writes the queued chunks of the record now (slots, one flush, then entries).
bool FlushWrites(const RecordRef& record);
// The last share of the record's handle goes: its queued chunks are written, it stops taking
// bytes, and every chunk not stored becomes missing. Complete files with the sequential layout are
// marked complete instead.
bool CloseRecord(const RecordRef& record);
// Lets the record take bytes through the handle (the last open of its ".part" file).
void AttachHandle(const RecordRef& record, File::FileStackLayer* lower, File::FileHandle* handle);

// Copies a range of the file's bytes: of a stored chunk from its ".part" slot (read outside the
// storage mutex, since a slot readable as stored only ever takes that same chunk's bytes again,
// after they were given back), of a
// downloaded one from the write queue or, once written, from its slot; slots that follow each
// other in the range and the file are read in one call. A chunk being downloaded is waited for
// until it leaves that state. False when a chunk of the range is neither stored nor downloaded.
bool ReadRange(File::FileStackLayer* lower, File::FileHandle* handle, const RecordRef& record, uint8_t* buffer,
               int64_t offset, uint32_t length);
// The stored and downloaded chunks of the range become missing, their entries on disk first
// (flushed before the call returns), so that neither this process nor a later one reads their
// bytes again; a downloaded chunk's queued write is dropped. A stored chunk keeps its slot for
// its refetch, so the ".part" file gains no hole. True when any chunk was stored or downloaded.
bool DiscardRange(const RecordRef& record, int64_t offset, int64_t length);
// The record's count of failed chunk writes; with text, also the last one's text.
uint64_t WriteFailures(const RecordRef& record, std::string* text = nullptr);

bool SetChunkStates(const RecordRef& record, int64_t offset, int64_t length, uint32_t state, uint32_t mode);
// Wakes the waits below; run after changing chunk states outside the storage's own functions
// (which run it themselves).
void NoteChunkChange();
// Waits until no chunk of the range is downloaded with its slot not yet written: each ends with
// its slot written, stored, or missing (its write failed; WriteFailures then tells). A reader
// handed bytes from memory waits so, and fails when they could not be stored.
void WaitForSlotWrites(const RecordRef& record, int64_t offset, int64_t length);
// The number of chunk changes so far, and a wait of at most the time-out for one after seen.
uint64_t ChunkChangeCount();
void WaitForChunkChange(uint64_t seen, uint32_t timeoutMs);
void SetRangeState(const RecordRef& record, int64_t offset, int64_t length, uint32_t state);
bool AllChunksStored(const RecordRef& record);
// The pieces of the byte range, by the record's layout; empty for an empty range or one at or
// beyond the end.
std::vector<RangeSegment> GetRangeSegments(const RecordRef& record, int64_t offset, int64_t length, bool lock);
// A copy of the record's chunk states, for tests and statistics.
std::vector<uint32_t> ChunkStates(const RecordRef& record);

// Storage-file mode. The file is big-endian: a header (format version, record count), then per
// record a 324-byte information block and 24 bytes per chunk. Parse fills the records map (false,
// and the map empty, for a damaged file); states other than stored load as missing. WriteInfo
// writes a new record whole, or one stored chunk's entry and the record's data end; FlushTable
// rewrites every record in key order and cuts the file there. Both answer whether every write
// succeeded. Under the storage mutex.
bool Parse(const uint8_t* contents, uint64_t size);
int64_t GetInfoEnd();
bool WriteInfo(const StorageRecord& record, uint32_t index, bool whole);
bool FlushTable();
// Every record, in key order; forgetting them all (for tests and fuzzing).
template <typename Function>
void ForEachRecord(Function function);
void ClearRecords();
const std::map<std::string, RecordRef>& Records();

// Runs function under the storage mutex.
template <typename Function>
auto Locked(Function function);
std::recursive_mutex& Mutex();

} // namespace Storage

// The ".part" file.
namespace PartFile
{

// path[.suffix][.counter][.extension]; false when it does not fit 1023 characters.
bool MakePartName(const char* path, const char* extension, std::string* name);
// The number every later ".part" name of the process carries once an exclusive open failed.
uint32_t NameCounter();
void AdvanceNameCounter();
// A process never goes back to its files' own names; a test that moved it on does, so that the
// later tests of its program are not taken for a second process.
void SetNameCounterForTesting(uint32_t counter);

// Reads the header and table of the open ".part" file into its record once per process,
// reinitialising a file that is short, foreign or damaged; false only when it cannot be read or
// reinitialised. Slots no entry names below the last one named (a give-back whose refetch never
// came) become the record's free slots.
bool ReadPartFile(File::FileStackLayer* lower, File::FileHandle* handle);
bool ReinitializePartFile(File::FileStackLayer* lower, File::FileHandle* handle);
// Writes the table entries of count chunks from first on from the record, marking them stored, in
// one write.
bool WriteStoredEntries(File::FileStackLayer* lower, StorageRecord& record, File::FileHandle* handle, uint32_t first,
                        uint32_t count);
// Writes table entry index as missing, with no slot.
bool WriteMissingEntry(File::FileStackLayer* lower, StorageRecord& record, File::FileHandle* handle, uint32_t index);

} // namespace PartFile

// The MD5 digest of the name lower-cased in a zero-filled 1024-byte buffer.
void GetStreamingNameKey(const char* name, uint8_t key[16]);

template <typename Function>
void Storage::ForEachRecord(Function function)
{
    std::lock_guard lock(Mutex());
    for (const auto& [key, record] : Records())
        function(*record);
}

template <typename Function>
auto Storage::Locked(Function function)
{
    std::lock_guard lock(Mutex());
    return function();
}

} // namespace Velmoran::Streaming
