/*
 * Keeps the on-disk form of a partly downloaded file: a header, a table with one entry per chunk,
 * then data slots of one block each. ReadPartFile loads that layout into the handle's
 * StorageRecord and turns to ReinitializePartFile, which starts the file empty, when the contents
 * do not hold up. Afterwards the storage code calls WriteStoredEntries once slots are flushed and
 * WriteMissingEntry when stored chunks are discarded. The record is shared between threads: the
 * two reading methods take the storage mutex, while the entry writers count on their caller
 * holding it.
 */
#include "core/Digest.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Log.h"
#include "core/String.h"
#include "platform/ByteOrder.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/StreamingLayer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <vector>

namespace Velmoran::Streaming
{

namespace
{

// Process-wide: once advanced, it changes the names MakePartName builds for every later file, not
// just the one that could not be opened.
std::atomic<uint32_t> s_partNameCounter{0};

constexpr int32_t k_logStorage = 3;
constexpr const char* k_initializationLog = "Logs/Profiling_Storage_Initialization.log";

void Record(const char* message)
{
    SetError(0, message, k_errorDomainStreamingStorage);
}

// The count goes in as the bytes wanted and comes back as the bytes moved, so a short read fails
// too.
bool ReadExactlyAt(File::FileStackLayer* lower, File::FileHandle* handle, void* buffer, int64_t offset,
                   uint32_t size)
{
    uint32_t count = size;
    return File::LayerReadAt(lower, handle, buffer, offset, &count) && count == size;
}

bool WriteExactlyAt(File::FileStackLayer* lower, File::FileHandle* handle, const void* buffer, int64_t offset,
                    uint32_t size)
{
    uint32_t count = size;
    return File::LayerWriteAt(lower, handle, buffer, offset, &count) && count == size;
}

bool SetEndBelow(File::FileStackLayer* lower, File::FileHandle* handle, int64_t end)
{
    File::FileStackRequest request;
    request.operation = File::k_opSetEOF;
    request.handle = handle;
    request.offset = end;
    request.origin = File::k_originBegin;
    return File::DispatchToLayer(lower, &request);
}

struct PartHeader
{
    uint32_t format = 0;
    char version[k_partVersionTextSize] = {};
    uint32_t flags = 0;
    int64_t size = 0;
    uint32_t blockSize = 0;
};

// Little-endian fields: format at 0, version text at 4, flags at 36, file size at 40, block size
// at 48. EncodeHeader must keep the same offsets.
PartHeader DecodeHeader(const uint8_t* bytes)
{
    PartHeader header;
    header.format = LoadLittle32(bytes);
    std::memcpy(header.version, bytes + 4, k_partVersionTextSize);
    // The bytes come from disk and may lack a terminator; without this, comparing the text could
    // run past the array.
    header.version[k_partVersionTextSize - 1] = 0;
    header.flags = LoadLittle32(bytes + 36);
    header.size = static_cast<int64_t>(LoadLittle64(bytes + 40));
    header.blockSize = LoadLittle32(bytes + 48);
    return header;
}

void EncodeHeader(const StorageRecord& record, uint8_t* bytes)
{
    // Clears the bytes behind the version text and behind the last field, so the header never
    // carries stack contents to disk.
    std::memset(bytes, 0, k_partHeaderSize);
    StoreLittle32(bytes, k_partFormatVersion);
    String::Copy(reinterpret_cast<char*>(bytes + 4), record.version.c_str(), k_partVersionTextSize);
    StoreLittle32(bytes + 36, record.flags);
    StoreLittle64(bytes + 40, static_cast<uint64_t>(record.size));
    StoreLittle32(bytes + 48, static_cast<uint32_t>(record.blockSize));
}

// The version text as the header keeps it: at most 31 characters.
std::string StoredVersion(const std::string& version)
{
    // ReadPartFile compares with this cut form. A 40-character version would never equal the 31
    // characters on disk, and each read of the table would start the file over.
    return version.substr(0, k_partVersionTextSize - 1);
}

} // namespace

// Appends the non-empty parts in a fixed order: "a.pak" with suffix "x", counter 2 and extension
// "part" gives "a.pak.x.2.part". A counter of 0 adds nothing. On failure *name stays as it was.
bool PartFile::MakePartName(const char* path, const char* extension, std::string* name)
{
    if (!path)
        return false;
    std::string made = path;
    const char* suffix = GetStreamingNameSuffix();
    if (suffix && suffix[0])
        made.append(".").append(suffix);
    if (uint32_t counter = s_partNameCounter.load(); counter > 0)
        made.append(".").append(std::to_string(counter));
    if (extension && extension[0])
        made.append(".").append(extension);
    if (made.size() > 1023)
        return false;
    *name = std::move(made);
    return true;
}

uint32_t PartFile::NameCounter()
{
    return s_partNameCounter.load();
}

// Storage::Initialize calls this when a storage file exists but will not open, then tries the next
// numbered name.
void PartFile::AdvanceNameCounter()
{
    s_partNameCounter.fetch_add(1);
}

void PartFile::SetNameCounterForTesting(uint32_t counter)
{
    s_partNameCounter.store(counter);
}

// Forgets every chunk and writes an empty layout from the record's own version, flags and sizes.
// On a failed write the record's chunks are already cleared but parsed is not set, so a later
// ReadPartFile tries again.
bool PartFile::ReinitializePartFile(File::FileStackLayer* lower, File::FileHandle* handle)
{
    StreamedFileInfo* info = StreamedInfoOf(handle);
    Log::Printf(k_logStorage, k_initializationLog, "Reinitialized Part file '%s' started.\n", handle->path);
    if (!info || !info->record)
        return false;
    // ReadPartFile calls in here with this mutex already held, which works only because it is
    // recursive.
    std::lock_guard lock(Storage::Mutex());
    StorageRecord& record = *info->record;
    for (ChunkEntry& chunk : record.chunks)
        chunk = ChunkEntry{};
    record.freeSlots.clear();
    uint8_t header[k_partHeaderSize];
    EncodeHeader(record, header);
    if (!WriteExactlyAt(lower, handle, header, 0, sizeof header))
    {
        Record("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
        return false;
    }
    // An all-zero table reads back as every chunk missing, since state 0 means missing. A file of
    // size 0 has no entries and skips the write.
    std::vector<uint8_t> table(static_cast<size_t>(record.TableEnd() - k_partHeaderSize), 0);
    if (!table.empty() &&
        !WriteExactlyAt(lower, handle, table.data(), k_partHeaderSize, static_cast<uint32_t>(table.size())))
    {
        Record("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
        return false;
    }
    record.complete = false;
    record.parsed = true;
    // Storage::GetRecord hands out a fresh record without comparing it with the file on disk.
    record.fresh = true;
    record.dataEnd = record.TableEnd();
    SetEndBelow(lower, handle, record.dataEnd);
    Log::Printf(k_logStorage, k_initializationLog, "Reinitialized Part file '%s' succeeded.\n", handle->path);
    return true;
}

// Checks the file from the outside in: header, table length, then each entry. Results gather in
// locals and reach the record's chunks only at the end; a failed check gives up the stored data
// and starts the file over. A record already parsed is left alone, as memory is then ahead of the
// disk.
bool PartFile::ReadPartFile(File::FileStackLayer* lower, File::FileHandle* handle)
{
    StreamedFileInfo* info = StreamedInfoOf(handle);
    if (!info || !info->record)
        return false;
    std::lock_guard lock(Storage::Mutex());
    StorageRecord& record = *info->record;
    if (record.parsed)
        return true;
    const int64_t length = info->savedInfo.size;
    if (length < k_partHeaderSize)
        return ReinitializePartFile(lower, handle);
    uint8_t bytes[k_partHeaderSize];
    if (!ReadExactlyAt(lower, handle, bytes, 0, sizeof bytes))
        return ReinitializePartFile(lower, handle);
    PartHeader header = DecodeHeader(bytes);
    if (header.blockSize == 0 || header.blockSize != static_cast<uint32_t>(record.blockSize) ||
        header.version != StoredVersion(record.version) || header.size != record.size ||
        header.format != k_partFormatVersion)
        return ReinitializePartFile(lower, handle);
    // The flags on disk replace the caller's, and a reinitialization further down writes them into
    // the new header.
    record.flags = header.flags;
    const uint32_t count = record.ChunkCount();
    const int64_t tableEnd = record.TableEnd();
    if (length < tableEnd)
        return ReinitializePartFile(lower, handle);
    std::vector<uint8_t> table(static_cast<size_t>(tableEnd - k_partHeaderSize));
    if (!table.empty() &&
        !ReadExactlyAt(lower, handle, table.data(), k_partHeaderSize, static_cast<uint32_t>(table.size())))
        return ReinitializePartFile(lower, handle);
    int64_t stored = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (LoadLittle32(&table[i * k_partEntrySize]) != 0)
            ++stored;
    // Each stored chunk takes a full slot, even a short last one, which is padded with zeros.
    // Three stored chunks therefore need three whole blocks behind the table.
    if (length < tableEnd + stored * record.blockSize)
        return ReinitializePartFile(lower, handle);
    // A stored position must name a slot of its own inside the file; anything else would serve
    // header or table bytes (or another chunk's) as data, and later writes would overwrite them.
    // Slots between them that no entry names are what a give-back left when its refetch never
    // came: the next chunks fill them, and the stored ones stay.
    const auto block = static_cast<uint64_t>(record.blockSize);
    std::set<uint64_t> positions;
    std::vector<ChunkEntry> chunks(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* entry = &table[i * k_partEntrySize];
        ChunkEntry& chunk = chunks[i];
        // Kept for missing chunks too, so that rewriting an entry later puts the same value back.
        chunk.reserved = LoadLittle64(entry + 12);
        if (LoadLittle32(entry) == 0)
            continue; // a missing chunk's position means nothing; it gets a slot when it arrives
        uint64_t position = LoadLittle64(entry + 4);
        if (position < static_cast<uint64_t>(tableEnd) || (position - static_cast<uint64_t>(tableEnd)) % block != 0 ||
            position + block > static_cast<uint64_t>(length) || !positions.insert(position).second)
            return ReinitializePartFile(lower, handle);
        chunk.state = k_chunkStored;
        chunk.dataPosition = position;
    }
    // The set is ordered, so its last position is the highest slot in use. With the table ending
    // at 1000, blocks of 100 and slots 1000 and 1200 taken, the end is 1300, holes is 300 / 100 -
    // 2 = 1, and slot 1100 becomes free.
    const int64_t end = positions.empty() ? tableEnd : static_cast<int64_t>(*positions.rbegin() + block);
    // More empty slots than the file has chunks is no layout the storage writes.
    const int64_t holes = (end - tableEnd) / record.blockSize - stored;
    if (holes > int64_t{count})
        return ReinitializePartFile(lower, handle);
    std::vector<uint64_t> freeSlots;
    for (auto slot = static_cast<uint64_t>(tableEnd); holes > 0 && slot < static_cast<uint64_t>(end); slot += block)
        if (!positions.count(slot))
            freeSlots.push_back(slot);
    std::reverse(freeSlots.begin(), freeSlots.end()); // the lowest is taken first, from the back
    // GetRecord later expects the file to be exactly dataEnd long, so bytes behind the last used
    // slot are cut off.
    if (length > end)
        SetEndBelow(lower, handle, end);
    record.freeSlots = std::move(freeSlots);
    record.chunks = std::move(chunks);
    record.dataEnd = end;
    record.parsed = true;
    return true;
}

// Writes a run of entries as stored, whatever state the chunks have in memory: the caller sets
// their positions first and marks them stored only after this succeeds. The slots must be flushed
// beforehand, or an interruption could leave an entry naming bytes that never reached the disk.
bool PartFile::WriteStoredEntries(File::FileStackLayer* lower, StorageRecord& record, File::FileHandle* handle,
                                  uint32_t first, uint32_t count)
{
    if ((record.flags & k_layoutNoStorage) || first >= record.ChunkCount())
        return true;
    // A run past the table is clipped: first 8 and count 5 in a table of 10 write two entries.
    count = std::min(count, record.ChunkCount() - first);
    std::vector<uint8_t> entries(k_partEntrySize * size_t{count});
    for (uint32_t i = 0; i < count; ++i)
    {
        const ChunkEntry& chunk = record.chunks[first + i];
        uint8_t* entry = entries.data() + k_partEntrySize * size_t{i};
        StoreLittle32(entry, k_chunkStored);
        StoreLittle64(entry + 4, chunk.dataPosition);
        StoreLittle64(entry + 12, chunk.reserved);
    }
    if (!WriteExactlyAt(lower, handle, entries.data(), k_partHeaderSize + k_partEntrySize * int64_t{first},
                        static_cast<uint32_t>(entries.size())))
    {
        Record("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// Writes the entry without a position but with its reserved value. It does not flush;
// Storage::DiscardRange does that once after its whole range.
bool PartFile::WriteMissingEntry(File::FileStackLayer* lower, StorageRecord& record, File::FileHandle* handle,
                                 uint32_t index)
{
    if ((record.flags & k_layoutNoStorage) || index >= record.ChunkCount())
        return true;
    uint8_t entry[k_partEntrySize] = {};
    StoreLittle32(entry, k_chunkMissing);
    StoreLittle64(entry + 12, record.chunks[index].reserved);
    if (!WriteExactlyAt(lower, handle, entry, k_partHeaderSize + k_partEntrySize * int64_t{index}, sizeof entry))
    {
        Record("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// Names differing only in case share a key, and a null name gives the key of an empty one.
void GetStreamingNameKey(const char* name, uint8_t key[16])
{
    char buffer[1024] = {};
    if (name)
        String::Copy(buffer, name, sizeof buffer);
    for (char& c : buffer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The digest covers the whole zero-filled buffer, not just the name, so changing the buffer's
    // size would change every key.
    MD5Digest(key, buffer, sizeof buffer);
}

} // namespace Velmoran::Streaming
