#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/String.h"
#include "core/Thread.h"
#include "platform/ByteOrder.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/RateMeter.h"
#include "streaming/StreamingInternal.h"
#include "streaming/StreamingLayer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace Velmoran::Streaming
{

uint32_t StorageRecord::ChunkLength(uint32_t index) const
{
    const int64_t start = int64_t{index} * blockSize;
    return static_cast<uint32_t>(std::min<int64_t>(blockSize, size - start));
}

StreamedFileInfo* StreamedInfoOf(const File::FileHandle* handle)
{
    return handle ? static_cast<StreamedFileInfo*>(handle->streamingData) : nullptr;
}

namespace
{

// One downloaded chunk waiting for the storage thread. It holds its record, so a record replaced
// or removed meanwhile stays alive until the write is done or dropped.
struct StorageWrite
{
    RecordRef record;
    uint8_t* data = nullptr; // Memory::Allocate'd, the chunk's bytes
    int64_t offset = 0;
    uint32_t length = 0;
    uint32_t arrival = 0; // the chunk's, when these bytes came
};

// Chunks flushed at once, between their slots and their entries.
constexpr size_t k_batchLimit = 128;
// Downloaded chunks waiting for the storage thread, at most: a producer faster than the disk waits
// for room, so what waits in memory stays bounded.
constexpr size_t k_queueLimit = 2 * k_batchLimit;
// How long written slots wait for more before they are flushed although fewer than a batch: a
// flush costs about the same for one chunk as for a batch.
constexpr auto k_batchGather = std::chrono::milliseconds(20);
// The storage thread lets this many chunks gather, or waits this long, before it writes slots: a
// download hands over its chunks one by one, and the file system takes a run of them in far
// fewer steps than each alone. A reader waiting for a slot cuts the wait short.
constexpr size_t k_writeRun = 16;
constexpr auto k_writeGather = std::chrono::milliseconds(20);

// A slot written and not yet flushed: its chunk gets its entry after the flush.
struct WrittenSlot
{
    RecordRef record;
    uint32_t index = 0;
    uint64_t slot = 0;
    uint32_t arrival = 0;
    bool reused = false; // the chunk's kept slot, below the data end: given back, it stays the chunk's
};

struct StorageState
{
    std::recursive_mutex mutex;
    std::condition_variable_any wake;
    std::map<std::string, RecordRef> records;
    std::deque<StorageWrite> queue;
    // Taken before the storage mutex by whoever writes slots: one batch at a time, and a close or
    // flush waits for the one being written. Then, before the storage mutex too, by whoever
    // flushes written slots and writes their entries; a close or flush waits for that as well.
    std::mutex writerMutex;
    std::mutex flushMutex;
    // Around each write to a ".part" handle made while another thread may write to it too (slots
    // go down without the storage mutex while entries go down with it); taken after the storage
    // mutex, and nothing is taken while it is held.
    std::mutex fileWriteMutex;
    // The chunks whose slots are being written with the storage mutex let go, read from here
    // meanwhile; then the slots written and not yet flushed, and when the first of them was.
    const std::vector<StorageWrite>* writing = nullptr;
    // Under the writer mutex: where a run of slots is gathered for its one write. Kept at its
    // largest, so no batch pays for clearing or mapping it anew.
    std::vector<uint8_t> run;
    std::vector<WrittenSlot> written;
    std::chrono::steady_clock::time_point flushDue;
    // Signalled after chunk states change, so a reader waits for its chunks instead of polling.
    std::condition_variable_any changed;
    std::condition_variable_any room; // the queue shrank
    bool hurry = false;                // a reader waits for a slot write
    uint64_t changes = 0;
    bool stop = false;
    std::thread thread;
    // The flush thread flushes written slots while the storage thread writes the next ones.
    std::condition_variable_any flushWake;
    std::condition_variable_any flushed; // the written slots were taken
    bool flusherStop = false;
    std::thread flusher;
    // Storage-file mode: the tables live in one file instead of in each ".part" file.
    bool partFileMode = true;
    File::FileHandle* storageFile = nullptr;
    std::string storagePath;
    bool dirty = false; // the file's tables differ from memory
};

// Made by the set-up, freed by Shutdown; a later start makes it again.
std::mutex s_setUpMutex;
std::atomic<StorageState*> s_state{nullptr};

StorageState& State()
{
    return *s_state.load();
}

uint32_t ChunkIndex(const StorageRecord& record, int64_t offset)
{
    return static_cast<uint32_t>(offset / record.blockSize);
}

void FreeWrite(StorageWrite& write)
{
    Memory::Free(write.data);
    write.data = nullptr;
}

bool FlushBelow(File::FileStackLayer* lower, File::FileHandle* handle)
{
    File::FileStackRequest request;
    request.operation = File::k_opFlush;
    request.handle = handle;
    return File::DispatchToLayer(lower, &request);
}

// The slot the chunk's bytes go to: the one it kept, else a free one (which it keeps from now on),
// else a new one at the data end. *reused tells the first two apart: their slots lie below the data
// end, which a failure never moves back over them.
uint64_t TakeSlot(StorageRecord& record, uint32_t index, bool* reused)
{
    ChunkEntry& chunk = record.chunks[index];
    if (chunk.keptSlot == 0 && !record.freeSlots.empty())
    {
        chunk.keptSlot = record.freeSlots.back();
        record.freeSlots.pop_back();
    }
    *reused = chunk.keptSlot != 0;
    if (*reused)
        return chunk.keptSlot;
    const auto slot = static_cast<uint64_t>(record.dataEnd);
    record.dataEnd += record.blockSize;
    return slot;
}

// The data end goes back to slot after new slots from there on were given back; a chunk that kept
// one of them (its bytes given back while it was written) loses it, as the next new slot is it.
void MoveDataEndBack(StorageRecord& record, uint64_t slot)
{
    if (static_cast<int64_t>(slot) >= record.dataEnd)
        return;
    record.dataEnd = static_cast<int64_t>(slot);
    for (ChunkEntry& chunk : record.chunks)
        if (chunk.keptSlot >= slot)
            chunk.keptSlot = 0;
}

// A chunk's way back to missing after its write failed. A new slot is not readable as stored, so
// the next chunk may take it; a kept one stays the chunk's.
void BackToMissing(StorageRecord& record, uint32_t index)
{
    record.chunks[index].state = k_chunkMissing;
    record.chunks[index].dataPosition = 0;
    record.chunks[index].writtenSlot = 0;
}

// Keeps why a write of the record failed, from the error code the failed call left.
void NoteWriteFailure(StorageRecord& record, int32_t code)
{
    ++record.writeFailures;
    record.writeError = "Could not store the data of " + record.path + " - " +
                        (code > File::k_codeSystemBase ? std::strerror(code - File::k_codeSystemBase)
                                                        : "write failed");
}

// Marks count chunks from first on stored on disk: their ".part" table entries in one write, or
// their entries in the storage file. On failure some may be written and others not.
bool WriteStoredEntries(StorageRecord& record, uint32_t first, uint32_t count)
{
    if (State().partFileMode)
    {
        std::lock_guard file(State().fileWriteMutex);
        return PartFile::WriteStoredEntries(record.lower, record, record.writeHandle, first, count);
    }
    for (uint32_t index = first; index < first + count; ++index)
    {
        record.chunks[index].state = k_chunkStored;
        if (!Storage::WriteInfo(record, index, false))
        {
            record.chunks[index].state = k_chunkDownloaded;
            return false;
        }
    }
    return true;
}

// Notes a failed write of the record once per step, from the error code it left.
class Failures
{
  public:
    void Fail(StorageRecord& record, int32_t code)
    {
        if (m_codes.emplace(&record, code).second)
            NoteWriteFailure(record, code);
    }
    bool Failed(StorageRecord& record) const { return m_codes.count(&record) != 0; }

  private:
    std::map<StorageRecord*, int32_t> m_codes;
};

// Writes the slots of the batch, run under the writer mutex with the storage mutex held through
// lock, which is let go while they are written: each slot is new at the data end or the chunk's
// own kept one, so no stored chunk's bytes lie there, and the batch's bytes stay readable from
// `writing` meanwhile. A chunk changed meanwhile (reset, cancelled) is skipped. A written slot
// waits in `written` for its flush; a failed write returns that chunk and the record's later
// chunks of the batch to missing, and the record's data end goes back to the first new slot given
// back. So does a flush of the record that failed while the slots were written: they may have
// been lost with it.
void WriteSlots(std::vector<StorageWrite>& batch, std::unique_lock<std::recursive_mutex>& lock)
{
    struct Slot
    {
        StorageRecord* record;
        uint32_t index;
        uint64_t slot;
        const StorageWrite* write;
        uint64_t flushFailures;
        bool written;
        bool reused;
    };
    StorageState& state = State();
    std::vector<Slot> slots;
    for (StorageWrite& write : batch)
    {
        StorageRecord& record = *write.record;
        const uint32_t index = ChunkIndex(record, write.offset);
        if (index >= record.ChunkCount() || record.chunks[index].state != k_chunkDownloaded ||
            record.chunks[index].arrival != write.arrival)
            continue; // cancelled or reset meanwhile
        if (!record.writeHandle)
        {
            BackToMissing(record, index);
            continue;
        }
        bool reused = false;
        const uint64_t slot = TakeSlot(record, index, &reused);
        slots.push_back({&record, index, slot, &write, record.flushFailures, false, reused});
    }
    state.writing = &batch;
    lock.unlock();
    // A run of slots of one record that lie end to end goes down as one write: the file system
    // takes a large write in far fewer steps than its pieces one by one.
    std::vector<uint8_t>& run = state.run;
    std::map<StorageRecord*, int32_t> failed; // the error code of the record's failed write
    for (size_t first = 0; first < slots.size();)
    {
        StorageRecord& record = *slots[first].record;
        const auto blockSize = static_cast<size_t>(record.blockSize);
        size_t end = first + 1;
        while (end < slots.size() && slots[end].record == &record &&
               slots[end].slot == slots[end - 1].slot + blockSize)
            ++end;
        if (failed.count(&record))
        {
            first = end;
            continue;
        }
        const uint8_t* bytes = slots[first].write->data;
        const size_t length = blockSize * (end - first);
        if (end - first > 1 || slots[first].write->length != blockSize)
        {
            if (run.size() < length)
                run.resize(length);
            for (size_t i = first; i < end; ++i)
            {
                uint8_t* slotBytes = run.data() + blockSize * (i - first);
                std::memcpy(slotBytes, slots[i].write->data, slots[i].write->length);
                // A short last chunk's slot is padded with zeros.
                std::memset(slotBytes + slots[i].write->length, 0, blockSize - slots[i].write->length);
            }
            bytes = run.data();
        }
        uint32_t count = static_cast<uint32_t>(length);
        bool written;
        {
            std::lock_guard file(state.fileWriteMutex);
            written = File::LayerWriteAt(record.lower, record.writeHandle, bytes,
                                         static_cast<int64_t>(slots[first].slot), &count) &&
                      count == static_cast<uint32_t>(length);
        }
        for (size_t i = first; i < end; ++i)
            slots[i].written = written;
        if (!written)
            failed.emplace(&record, GetLastErrorCode());
        first = end;
    }
    lock.lock();
    state.writing = nullptr;
    Failures failures;
    for (const Slot& slot : slots)
    {
        StorageRecord& record = *slot.record;
        ChunkEntry& chunk = record.chunks[slot.index];
        if (chunk.state != k_chunkDownloaded || chunk.arrival != slot.write->arrival)
        {
            // Given back meanwhile (its new bytes may be queued already): they take this slot.
            if (slot.written && record.flushFailures == slot.flushFailures && chunk.keptSlot == 0)
                chunk.keptSlot = slot.slot;
            continue;
        }
        if (slot.written && record.flushFailures != slot.flushFailures)
        {
            // The failed flush noted why.
            if (!slot.reused)
                MoveDataEndBack(record, slot.slot);
            BackToMissing(record, slot.index);
            continue;
        }
        if (slot.written)
        {
            if (state.written.empty())
            {
                state.flushDue = std::chrono::steady_clock::now() + k_batchGather;
                state.flushWake.notify_one(); // starts its gathering time
            }
            chunk.writtenSlot = slot.slot;
            state.written.push_back({slot.write->record, slot.index, slot.slot, chunk.arrival, slot.reused});
            if (state.written.size() == k_batchLimit)
                state.flushWake.notify_one();
            continue;
        }
        failures.Fail(record, failed[&record]);
        if (!slot.reused)
            MoveDataEndBack(record, slot.slot);
        BackToMissing(record, slot.index);
    }
    for (StorageWrite& write : batch)
        FreeWrite(write);
    if (!slots.empty())
        Storage::NoteChunkChange();
}

// Flushes every file with written slots once, then writes their entries in slot order, under the
// flush mutex with the storage mutex held through lock, let go for the flushes (the storage
// thread writes further slots meanwhile). A chunk changed meanwhile gets no entry. A failed flush
// returns every chunk of the record not yet entered to missing, those written meanwhile too (their
// bytes may have gone with it), and the record's data end to the first slot given back: no slot
// above it holds an entry. A failed entry write returns that chunk and the record's later chunks
// of the batch to missing, and the data end goes back only if no later slot was given out.
void FlushWritten(std::unique_lock<std::recursive_mutex>& lock)
{
    StorageState& state = State();
    if (state.written.empty())
        return;
    std::vector<WrittenSlot> written = std::move(state.written);
    state.written.clear();
    state.flushed.notify_all();
    std::map<StorageRecord*, std::pair<File::FileStackLayer*, File::FileHandle*>> files;
    for (const WrittenSlot& slot : written)
        if (slot.record->writeHandle)
            files.emplace(slot.record.get(), std::make_pair(slot.record->lower, slot.record->writeHandle));
    lock.unlock();
    std::map<StorageRecord*, int32_t> failed;
    for (const auto& [record, file] : files)
        if (!FlushBelow(file.first, file.second))
            failed.emplace(record, GetLastErrorCode());
    lock.lock();
    const std::map<StorageRecord*, int32_t> flushFailed = failed;
    Failures failures;
    std::map<StorageRecord*, std::pair<uint64_t, uint64_t>> givenBack; // the first and last slot
    auto current = [](const WrittenSlot& slot)
    {
        const ChunkEntry& chunk = slot.record->chunks[slot.index];
        return chunk.state == k_chunkDownloaded && chunk.writtenSlot == slot.slot && chunk.arrival == slot.arrival;
    };
    auto giveBack = [&](const WrittenSlot& slot)
    {
        StorageRecord& record = *slot.record;
        failures.Fail(record, failed.count(&record) ? failed[&record] : 0);
        if (!slot.reused)
        {
            auto [range, added] = givenBack.emplace(&record, std::make_pair(slot.slot, slot.slot));
            range->second.first = std::min(range->second.first, slot.slot);
            range->second.second = std::max(range->second.second, slot.slot);
        }
        BackToMissing(record, slot.index);
    };
    if (!flushFailed.empty())
    {
        // A slot being written now sees the count change and is given back by its writer.
        for (const auto& [record, code] : flushFailed)
            ++record->flushFailures;
        std::vector<WrittenSlot> kept;
        for (const WrittenSlot& slot : state.written)
            if (!flushFailed.count(slot.record.get()))
                kept.push_back(slot);
            else if (current(slot))
                giveBack(slot);
        state.written = std::move(kept);
    }
    auto enter = [&](size_t first, size_t end)
    {
        StorageRecord& record = *written[first].record;
        for (size_t i = first; i < end; ++i)
            record.chunks[written[i].index].dataPosition = written[i].slot;
        if (!WriteStoredEntries(record, written[first].index, static_cast<uint32_t>(end - first)))
            return false;
        for (size_t i = first; i < end; ++i)
        {
            record.chunks[written[i].index].state = k_chunkStored;
            record.chunks[written[i].index].writtenSlot = 0;
            record.chunks[written[i].index].keptSlot = 0;
        }
        return true;
    };
    // The entries of a run of chunks that follow each other go down in one write; should it fail,
    // one by one, so that the chunks entered stay stored and the rest are given back.
    for (size_t first = 0; first < written.size();)
    {
        StorageRecord& record = *written[first].record;
        size_t end = first + 1;
        if (!current(written[first]))
        {
            first = end;
            continue;
        }
        while (end < written.size() && written[end].record == written[first].record &&
               written[end].index == written[end - 1].index + 1 && current(written[end]))
            ++end;
        const bool usable = !failures.Failed(record) && record.writeHandle && !failed.count(&record);
        if (usable && enter(first, end))
        {
            first = end;
            continue;
        }
        for (size_t i = first; i < end; ++i)
        {
            if (!failures.Failed(record) && record.writeHandle && !failed.count(&record) && !enter(i, i + 1))
                failed.emplace(&record, GetLastErrorCode()); // the entry's write
            if (failures.Failed(record) || failed.count(&record) || !record.writeHandle)
                giveBack(written[i]);
        }
        first = end;
    }
    for (const auto& [record, range] : givenBack)
        if (flushFailed.count(record) || record->dataEnd == static_cast<int64_t>(range.second) + record->blockSize)
            MoveDataEndBack(*record, range.first);
    Storage::NoteChunkChange();
}

// Takes up to a batch of queued writes, optionally of one record only, out of the queue.
std::vector<StorageWrite> TakeBatch(const StorageRecord* only, size_t limit)
{
    std::vector<StorageWrite> batch;
    auto& queue = State().queue;
    for (auto it = queue.begin(); it != queue.end() && batch.size() < limit;)
    {
        if (only && it->record.get() != only)
        {
            ++it;
            continue;
        }
        batch.push_back(std::move(*it));
        it = queue.erase(it);
    }
    if (!batch.empty())
        State().room.notify_all();
    return batch;
}

void ThreadMain()
{
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "Streaming Stora");
    StorageState& state = State();
    std::unique_lock lock(state.mutex);
    for (;;)
    {
        state.wake.wait(lock, [&] { return state.stop || !state.queue.empty(); });
        if (!state.queue.empty() && state.queue.size() < k_writeRun && !state.stop)
            state.wake.wait_for(lock, k_writeGather,
                                [&] { return state.stop || state.hurry || state.queue.size() >= k_writeRun; });
        // Slots written and not yet flushed stay bounded as the queue does.
        state.flushed.wait(lock, [&] { return state.written.size() < k_queueLimit; });
        lock.unlock();
        {
            std::lock_guard writer(state.writerMutex);
            lock.lock();
            state.hurry = false;
            std::vector<StorageWrite> batch = TakeBatch(nullptr, k_batchLimit);
            if (!batch.empty())
                WriteSlots(batch, lock);
        }
        if (state.stop && state.queue.empty())
            return;
    }
}

void FlusherMain()
{
    pthread_setname_np(pthread_self(), "Streaming Flush");
    StorageState& state = State();
    std::unique_lock lock(state.mutex);
    for (;;)
    {
        state.flushWake.wait(lock, [&] { return state.flusherStop || !state.written.empty(); });
        // A copy: the wait reads its time with the mutex let go, while the storage thread sets it.
        const auto due = state.flushDue;
        if (state.written.size() < k_batchLimit && !state.stop)
            state.flushWake.wait_until(lock, due, [&] { return state.stop || state.written.size() >= k_batchLimit; });
        if (state.flusherStop && state.written.empty())
            return;
        lock.unlock();
        {
            std::lock_guard flush(state.flushMutex);
            lock.lock();
            FlushWritten(lock);
        }
    }
}

} // namespace

bool Storage::InitializeWithoutFile()
{
    std::lock_guard setUp(s_setUpMutex);
    if (s_state.load())
        return true;
    auto* state = new StorageState;
    s_state.store(state);
    state->thread = std::thread(&ThreadMain);
    state->flusher = std::thread(&FlusherMain);
    return true;
}

const std::map<std::string, RecordRef>& Storage::Records()
{
    return State().records;
}

void Storage::ClearRecords()
{
    std::lock_guard lock(State().mutex);
    State().records.clear();
}

bool Storage::IsPartFileMode()
{
    std::lock_guard lock(State().mutex);
    return State().partFileMode;
}

bool Storage::IsReady()
{
    return s_state.load() != nullptr;
}

std::recursive_mutex& Storage::Mutex()
{
    return State().mutex;
}

void Storage::Shutdown()
{
    std::lock_guard setUp(s_setUpMutex);
    StorageState* state = s_state.load();
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        state->stop = true;
    }
    state->wake.notify_all();
    state->room.notify_all();
    state->flushWake.notify_all(); // what was written is flushed without its gathering time
    state->thread.join(); // it writes what is queued first
    {
        std::lock_guard lock(state->mutex);
        state->flusherStop = true;
    }
    state->flushWake.notify_all();
    state->flusher.join(); // and this flushes it
    if (state->storageFile)
        File::CloseQuietly(state->storageFile);
    s_state.store(nullptr);
    delete state;
}

RecordRef Storage::CreateRecord(const std::string& key, const char* path, int64_t size, const std::string& version,
                                uint32_t flags)
{
    auto record = std::make_shared<StorageRecord>();
    record->path = path ? path : "";
    record->version = version;
    record->flags = flags;
    record->size = size;
    record->blockSize = k_streamingBlockSize;
    const int64_t count = (size + record->blockSize - 1) / record->blockSize;
    record->chunks.resize(static_cast<size_t>(std::max<int64_t>(0, count)));
    std::lock_guard lock(State().mutex);
    if (!State().partFileMode)
    {
        // The file keeps a path of at most 259 characters; a longer one would come back as
        // another file's.
        if (record->path.size() > k_storagePathLimit)
            return nullptr;
        for (uint32_t i = 0; i < record->ChunkCount(); ++i)
        {
            record->chunks[i].fileOffset = int64_t{i} * record->blockSize;
            record->chunks[i].length = record->ChunkLength(i);
        }
        record->infoOffset = GetInfoEnd();
        record->parsed = true;
        if (!WriteInfo(*record, 0, true))
            return nullptr;
        State().dirty = true; // the header's count and a replaced record's block wait for the rewrite
    }
    State().records[key] = record;
    return record;
}

RecordRef Storage::GetRecord(File::FileStackLayer* lower, const std::string& key, const char* path, int64_t size,
                             const std::string& version, uint32_t flags)
{
    if (!IsReady())
        return nullptr;
    std::lock_guard lock(State().mutex);
    auto& records = State().records;
    auto found = records.find(key);
    if (!path)
        return found != records.end() ? found->second : nullptr;
    std::string name;
    if (found != records.end())
    {
        const RecordRef& record = found->second;
        if (record->fresh)
            return record;
        File::FileInfo info{};
        if (PartFile::MakePartName(path, "part", &name) && File::LayerGetFileInfo(lower, name.c_str(), &info) &&
            info.size == record->dataEnd && record->size == size && record->version == version)
            return record;
        records.erase(found);
    }
    // In storage-file mode a ".part" file without its record holds nothing anyone can read.
    if (!State().partFileMode && PartFile::MakePartName(path, "part", &name))
        (void)File::Delete(name.c_str());
    return CreateRecord(key, path, size, version, flags);
}

bool Storage::RemoveRecord(const char* path)
{
    if (!IsReady())
        return false;
    std::string key = CanonicalPath(path);
    std::lock_guard lock(State().mutex);
    return State().records.erase(key) > 0;
}

bool Storage::StoreChunkData(const RecordRef& record, const uint8_t* data, int64_t offset, uint32_t length,
                             bool owns)
{
    auto drop = [&](bool result) {
        if (owns)
            Memory::Free(const_cast<uint8_t*>(data));
        return result;
    };
    if (!record || !data || !IsReady())
        return drop(false);
    if (record->flags & k_layoutNoStorage)
        return drop(true);
    std::unique_lock lock(State().mutex);
    State().room.wait(lock, [] { return State().stop || State().queue.size() < k_queueLimit; });
    if (offset < 0 || offset % record->blockSize != 0 || offset >= record->size)
        return drop(false);
    const uint32_t index = ChunkIndex(*record, offset);
    if (length != record->ChunkLength(index) || !record->writeHandle)
        return drop(false);
    ChunkEntry& chunk = record->chunks[index];
    if (chunk.state == k_chunkDownloaded || chunk.state == k_chunkStored)
        return drop(true);
    StorageWrite write{record, nullptr, offset, length, ++chunk.arrival};
    if (owns)
        write.data = const_cast<uint8_t*>(data);
    else
    {
        write.data = static_cast<uint8_t*>(Memory::Allocate(length));
        std::memcpy(write.data, data, length);
    }
    State().queue.push_back(std::move(write));
    chunk.state = k_chunkDownloaded;
    chunk.writtenSlot = 0;
    RateMeterAddDownloaded(static_cast<int32_t>(length));
    State().dirty = true;
    if (State().queue.size() == 1 || State().queue.size() == k_writeRun)
        State().wake.notify_one(); // the first starts the run's gathering time
    NoteChunkChange();
    return true;
}

namespace
{

// Under the writer mutex, the flush mutex and the storage mutex, held once through lock.
bool FlushWritesLocked(const RecordRef& record, std::unique_lock<std::recursive_mutex>& lock)
{
    for (std::vector<StorageWrite> batch; !(batch = TakeBatch(record.get(), SIZE_MAX)).empty();)
        WriteSlots(batch, lock);
    FlushWritten(lock);
    return State().partFileMode || Storage::FlushTable();
}

} // namespace

bool Storage::FlushWrites(const RecordRef& record)
{
    if (!IsReady() || !record)
        return false;
    std::lock_guard writer(State().writerMutex);
    std::lock_guard flush(State().flushMutex);
    std::unique_lock lock(State().mutex);
    return FlushWritesLocked(record, lock);
}

void Storage::AttachHandle(const RecordRef& record, File::FileStackLayer* lower, File::FileHandle* handle)
{
    // Slots being written or flushed use the handle without the storage mutex.
    std::lock_guard writer(State().writerMutex);
    std::lock_guard flush(State().flushMutex);
    std::lock_guard lock(State().mutex);
    record->lower = lower;
    record->writeHandle = handle;
}

bool Storage::CloseRecord(const RecordRef& record)
{
    if (!record || (record->flags & k_layoutNoStorage) || !IsReady())
        return true;
    std::lock_guard writer(State().writerMutex);
    std::lock_guard flush(State().flushMutex);
    std::unique_lock lock(State().mutex);
    bool result = FlushWritesLocked(record, lock);
    record->writeHandle = nullptr;
    record->lower = nullptr;
    if ((record->flags & k_layoutSequential) && AllChunksStored(record))
    {
        record->complete = true;
        return result;
    }
    for (ChunkEntry& chunk : record->chunks)
        if (chunk.state != k_chunkStored)
            chunk.state = k_chunkMissing;
    NoteChunkChange();
    return result;
}

bool Storage::ReadRange(File::FileStackLayer* lower, File::FileHandle* handle, const RecordRef& record,
                        uint8_t* buffer, int64_t offset, uint32_t length)
{
    if (!record || (record->flags & k_layoutNoStorage) || !IsReady() || offset < 0 || offset >= record->size ||
        length == 0 || offset + length > record->size)
        return false;
    const uint32_t first = ChunkIndex(*record, offset);
    const uint32_t last = ChunkIndex(*record, offset + length - 1);
    if (last >= record->ChunkCount())
        return false;
    // Pieces read from slots once the storage mutex is let go; pieces that follow each other both
    // in the buffer and in the file are read in one call.
    struct FilePiece
    {
        uint8_t* to;
        int64_t position;
        uint32_t length;
    };
    std::vector<FilePiece> pieces;
    auto fromFile = [&](uint8_t* to, int64_t position, uint32_t count)
    {
        if (!pieces.empty() && pieces.back().to + pieces.back().length == to &&
            pieces.back().position + pieces.back().length == position)
            pieces.back().length += count;
        else
            pieces.push_back({to, position, count});
    };
    {
        std::unique_lock lock(State().mutex);
        State().changed.wait(lock,
                             [&]
                             {
                                 for (uint32_t i = first; i <= last; ++i)
                                     if (record->chunks[i].state == k_chunkDownloading)
                                         return false;
                                 return true;
                             });
        for (uint32_t i = first; i <= last; ++i)
        {
            const int64_t chunkOffset = int64_t{i} * record->blockSize;
            const int64_t from = std::max(offset, chunkOffset);
            const int64_t within = from - chunkOffset;
            const auto count = static_cast<uint32_t>(
                std::min<int64_t>(offset + length, chunkOffset + record->ChunkLength(i)) - from);
            uint8_t* to = buffer + (from - offset);
            const ChunkEntry& chunk = record->chunks[i];
            if (chunk.state == k_chunkStored)
            {
                fromFile(to, static_cast<int64_t>(chunk.dataPosition) + within, count);
                continue;
            }
            if (chunk.state != k_chunkDownloaded)
                return false;
            const StorageWrite* found = nullptr;
            for (const StorageWrite& write : State().queue)
                if (write.record == record && write.offset == chunkOffset)
                {
                    found = &write;
                    break;
                }
            if (const std::vector<StorageWrite>* writing = State().writing; !found && writing)
                for (const StorageWrite& write : *writing)
                    if (write.record == record && write.offset == chunkOffset)
                    {
                        found = &write;
                        break;
                    }
            if (found)
            {
                std::memcpy(to, found->data + within, count);
                continue;
            }
            if (chunk.writtenSlot == 0)
                return false;
            // A written slot is not given out again unless its write or flush fails, which the
            // reader hears of through the record's failures.
            fromFile(to, static_cast<int64_t>(chunk.writtenSlot) + within, count);
        }
    }
    for (const FilePiece& piece : pieces)
    {
        uint32_t count = piece.length;
        if (!File::LayerReadAt(lower, handle, piece.to, piece.position, &count) || count != piece.length)
            return false;
    }
    return true;
}

namespace
{

// Waits under the storage mutex until no chunk of the range is pending; every chunk change wakes
// the wait.
template <typename Pending>
void WaitWhileAny(const RecordRef& record, int64_t offset, int64_t length, Pending pending)
{
    if (!Storage::IsReady() || !record || length <= 0)
        return;
    std::unique_lock lock(State().mutex);
    if (record->chunks.empty() || offset >= record->size)
        return;
    const uint32_t first = ChunkIndex(*record, std::max<int64_t>(0, offset));
    const uint32_t last = std::min(ChunkIndex(*record, offset + length - 1), record->ChunkCount() - 1);
    State().changed.wait(lock,
                         [&]
                         {
                             for (uint32_t i = first; i <= last; ++i)
                                 if (pending(record->chunks[i]))
                                     return false;
                             return true;
                         });
}

} // namespace

void Storage::WaitForSlotWrites(const RecordRef& record, int64_t offset, int64_t length)
{
    if (record && (record->flags & k_layoutNoStorage))
        return;
    WaitWhileAny(record, offset, length,
                 [](const ChunkEntry& chunk)
                 {
                     if (chunk.state != k_chunkDownloaded || chunk.writtenSlot != 0)
                         return false;
                     // The storage thread stops gathering a run and writes it now.
                     State().hurry = true;
                     State().wake.notify_one();
                     return true;
                 });
}

bool Storage::DiscardRange(const RecordRef& record, int64_t offset, int64_t length)
{
    if (!IsReady() || !record || length <= 0 || offset < 0 || (record->flags & k_layoutNoStorage))
        return false;
    std::lock_guard lock(State().mutex);
    if (record->chunks.empty() || offset >= record->size)
        return false;
    const uint32_t first = ChunkIndex(*record, offset);
    const uint32_t last = std::min(ChunkIndex(*record, std::min(offset + length, record->size) - 1),
                                   record->ChunkCount() - 1);
    const bool partFile = State().partFileMode;
    bool any = false;
    bool written = true;
    for (uint32_t i = first; i <= last; ++i)
    {
        ChunkEntry& chunk = record->chunks[i];
        if (chunk.state != k_chunkStored && chunk.state != k_chunkDownloaded)
            continue;
        const bool stored = chunk.state == k_chunkStored;
        // The storage thread skips a queued write whose chunk is no longer downloaded.
        chunk.state = k_chunkMissing;
        // Its refetch goes back into its slot: a slot left empty would be a hole the next read of
        // the ".part" file had to tell from damage. A slot written and not yet entered may still
        // have its entry on the way; the chunk's next arrival makes that entry stale.
        if (stored || chunk.writtenSlot != 0)
            chunk.keptSlot = stored ? chunk.dataPosition : chunk.writtenSlot;
        chunk.dataPosition = 0;
        chunk.writtenSlot = 0;
        any = true;
        if (!stored)
            continue;
        if (partFile)
        {
            std::lock_guard file(State().fileWriteMutex);
            written = record->writeHandle && PartFile::WriteMissingEntry(record->lower, *record, record->writeHandle, i) &&
                      written;
        }
        else
            written = WriteInfo(*record, i, false) && written;
    }
    record->complete = false;
    if (any && partFile && record->writeHandle)
        written = FlushBelow(record->lower, record->writeHandle) && written;
    else if (any && !partFile)
        written = File::Flush(State().storageFile) && written;
    if (!written)
        SetError(0, "Storage::DiscardRange - the part table could not be written", k_errorDomainStreamingStorage);
    if (any)
        NoteChunkChange();
    return any;
}

uint64_t Storage::WriteFailures(const RecordRef& record, std::string* text)
{
    if (!IsReady() || !record)
        return 0;
    if (!text)
        return record->writeFailures.load();
    std::lock_guard lock(State().mutex);
    *text = record->writeError;
    return record->writeFailures.load();
}

bool Storage::SetChunkStates(const RecordRef& record, int64_t offset, int64_t length, uint32_t state, uint32_t mode)
{
    if (!IsReady())
        return false;
    std::lock_guard lock(State().mutex);
    if (record->complete || record->chunks.empty() || length <= 0)
        return false;
    const uint32_t first = ChunkIndex(*record, std::max<int64_t>(0, offset));
    const uint32_t last = std::min(ChunkIndex(*record, offset + length - 1), record->ChunkCount() - 1);
    for (uint32_t i = first; i <= last; ++i)
    {
        uint32_t& current = record->chunks[i].state;
        const bool local = current == k_chunkDownloaded || current == k_chunkStored;
        // A chunk another request is fetching stays so: marked requested, it would be fetched
        // twice.
        const bool coming = local || current == k_chunkDownloading;
        if (mode != 0 ? !(coming && state == k_chunkRequested) : current != k_chunkStored)
        {
            // What the transfer display counts done against: each chunk once as it is first wanted.
            if (state == k_chunkRequested && current == k_chunkMissing)
                RateMeterAddRequested(record->ChunkLength(i));
            current = state;
        }
    }
    NoteChunkChange();
    return true;
}

void Storage::SetRangeState(const RecordRef& record, int64_t offset, int64_t length, uint32_t state)
{
    if (!IsReady())
        return;
    std::lock_guard lock(State().mutex);
    if (record->chunks.empty())
        return;
    const uint32_t first = std::min(ChunkIndex(*record, std::max<int64_t>(0, offset)), record->ChunkCount() - 1);
    const uint32_t last =
        length <= 0 ? first : std::min(ChunkIndex(*record, offset + length - 1), record->ChunkCount() - 1);
    for (uint32_t i = first; i <= last; ++i)
        record->chunks[i].state = state;
    NoteChunkChange();
}

void Storage::NoteChunkChange()
{
    StorageState* state = s_state.load();
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    ++state->changes;
    state->changed.notify_all();
}

uint64_t Storage::ChunkChangeCount()
{
    StorageState* state = s_state.load();
    if (!state)
        return 0;
    std::lock_guard lock(state->mutex);
    return state->changes;
}

void Storage::WaitForChunkChange(uint64_t seen, uint32_t timeoutMs)
{
    StorageState* state = s_state.load();
    if (!state)
        return;
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->changes != seen; });
}

bool Storage::AllChunksStored(const RecordRef& record)
{
    if (!IsReady())
        return false;
    std::lock_guard lock(State().mutex);
    return std::all_of(record->chunks.begin(), record->chunks.end(),
                       [](const ChunkEntry& chunk) { return chunk.state == k_chunkStored; });
}

std::vector<uint32_t> Storage::ChunkStates(const RecordRef& record)
{
    std::vector<uint32_t> states;
    if (!IsReady())
        return states;
    std::lock_guard lock(State().mutex);
    for (const ChunkEntry& chunk : record->chunks)
        states.push_back(chunk.state);
    return states;
}

// ---- The storage file ----

namespace
{

constexpr uint32_t k_storageFormatVersion = 2;
constexpr int64_t k_storageHeaderSize = 8;
constexpr int64_t k_infoSize = 324;
constexpr int64_t k_storageEntrySize = 24;

bool WriteWhole(File::FileHandle* handle, const std::vector<uint8_t>& bytes, int64_t offset)
{
    auto count = static_cast<uint32_t>(bytes.size());
    return File::WriteAt(handle, bytes.data(), offset, &count) && count == bytes.size();
}

std::vector<uint8_t> EncodeStorageHeader(uint32_t records)
{
    std::vector<uint8_t> bytes(k_storageHeaderSize);
    StoreBig32(bytes.data(), k_storageFormatVersion);
    StoreBig32(bytes.data() + 4, records);
    return bytes;
}

std::vector<uint8_t> EncodeEntry(const ChunkEntry& chunk)
{
    std::vector<uint8_t> bytes(k_storageEntrySize);
    StoreBig32(bytes.data(), chunk.state);
    StoreBig64(bytes.data() + 4, static_cast<uint64_t>(chunk.fileOffset));
    StoreBig64(bytes.data() + 12, chunk.dataPosition);
    StoreBig32(bytes.data() + 20, chunk.length);
    return bytes;
}

// The information block and every entry behind it.
std::vector<uint8_t> EncodeRecord(const StorageRecord& record)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(k_infoSize));
    String::Copy(reinterpret_cast<char*>(bytes.data()), record.path.c_str(), k_storagePathLimit + 1);
    String::Copy(reinterpret_cast<char*>(bytes.data() + 260), record.version.c_str(), 32);
    StoreBig32(bytes.data() + 292, record.flags);
    StoreBig32(bytes.data() + 296, record.complete ? 1 : 0);
    StoreBig64(bytes.data() + 300, static_cast<uint64_t>(record.size));
    StoreBig64(bytes.data() + 308, static_cast<uint64_t>(record.dataEnd));
    StoreBig32(bytes.data() + 316, static_cast<uint32_t>(record.blockSize));
    StoreBig32(bytes.data() + 320, record.ChunkCount());
    for (const ChunkEntry& chunk : record.chunks)
    {
        std::vector<uint8_t> entry = EncodeEntry(chunk);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

void RecordError(const char* message)
{
    SetError(0, message, k_errorDomainStreamingStorage);
}

} // namespace

bool Storage::Parse(const uint8_t* contents, uint64_t size)
{
    auto& records = State().records;
    if (size < static_cast<uint64_t>(k_storageHeaderSize))
        return false;
    const uint32_t expected = LoadBig32(contents + 4);
    uint64_t offset = k_storageHeaderSize;
    std::map<std::string, RecordRef> parsed;
    for (uint32_t n = 0; n < expected && offset < size; ++n)
    {
        const uint8_t* block = contents + offset;
        if (size - offset < static_cast<uint64_t>(k_infoSize))
            return records.clear(), false;
        auto record = std::make_shared<StorageRecord>();
        record->path.assign(reinterpret_cast<const char*>(block), strnlen(reinterpret_cast<const char*>(block), 260));
        record->version.assign(reinterpret_cast<const char*>(block + 260),
                               strnlen(reinterpret_cast<const char*>(block + 260), 32));
        record->flags = LoadBig32(block + 292);
        record->complete = LoadBig32(block + 296) != 0;
        record->size = static_cast<int64_t>(LoadBig64(block + 300));
        record->dataEnd = static_cast<int64_t>(LoadBig64(block + 308));
        record->blockSize = static_cast<int32_t>(LoadBig32(block + 316));
        const uint32_t count = LoadBig32(block + 320);
        if (record->blockSize <= 0 || record->size < 0 ||
            uint64_t{count} != (static_cast<uint64_t>(record->size) + record->blockSize - 1) / record->blockSize ||
            (size - offset - k_infoSize) / k_storageEntrySize < count)
            return records.clear(), false;
        record->fresh = false;
        record->parsed = true;
        record->infoOffset = static_cast<int64_t>(offset);
        record->chunks.resize(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* entry = block + k_infoSize + k_storageEntrySize * int64_t{i};
            ChunkEntry& chunk = record->chunks[i];
            // Only stored survives a restart: nothing stands behind the other states any more.
            chunk.state = LoadBig32(entry) == k_chunkStored ? k_chunkStored : k_chunkMissing;
            chunk.fileOffset = static_cast<int64_t>(LoadBig64(entry + 4));
            chunk.dataPosition = LoadBig64(entry + 12);
            chunk.reserved = chunk.dataPosition;
            chunk.length = LoadBig32(entry + 20);
        }
        offset += static_cast<uint64_t>(k_infoSize + k_storageEntrySize * int64_t{count});
        if (std::string key = CanonicalPath(record->path.c_str()); !key.empty())
            parsed[key] = record;
    }
    for (auto& [key, record] : parsed)
        records[key] = record;
    return true;
}

int64_t Storage::GetInfoEnd()
{
    int64_t end = k_storageHeaderSize;
    for (const auto& [key, record] : State().records)
        if (!(record->flags & k_layoutNoStorage))
            end = std::max(end, record->infoOffset + k_infoSize + k_storageEntrySize * int64_t{record->ChunkCount()});
    return end;
}

bool Storage::WriteInfo(const StorageRecord& record, uint32_t index, bool whole)
{
    if (!IsReady() || !State().storageFile)
        return false;
    if (record.flags & k_layoutNoStorage)
        return true;
    File::FileHandle* file = State().storageFile;
    if (whole)
        return WriteWhole(file, EncodeStorageHeader(static_cast<uint32_t>(State().records.size() + 1)), 0) &&
               WriteWhole(file, EncodeRecord(record), record.infoOffset);
    std::vector<uint8_t> end(8);
    StoreBig64(end.data(), static_cast<uint64_t>(record.dataEnd));
    if (!WriteWhole(file, end, record.infoOffset + 308))
        return false;
    return index >= record.ChunkCount() ||
           WriteWhole(file, EncodeEntry(record.chunks[index]), record.infoOffset + k_infoSize + k_storageEntrySize * int64_t{index});
}

bool Storage::FlushTable()
{
    if (!IsReady() || !State().storageFile)
        return false;
    if (!State().dirty)
        return true;
    File::FileHandle* file = State().storageFile;
    uint32_t count = 0;
    for (const auto& [key, record] : State().records)
        if (!(record->flags & k_layoutNoStorage))
            ++count;
    bool ok = WriteWhole(file, EncodeStorageHeader(count), 0);
    int64_t offset = k_storageHeaderSize;
    for (const auto& [key, record] : State().records)
    {
        if (record->flags & k_layoutNoStorage)
            continue;
        // Later single-entry writes go where this rewrite put the record.
        record->infoOffset = offset;
        std::vector<uint8_t> bytes = EncodeRecord(*record);
        ok = WriteWhole(file, bytes, offset) && ok;
        offset += static_cast<int64_t>(bytes.size());
    }
    ok = File::SetEOF(file, offset, File::k_originBegin) && ok;
    if (ok)
        State().dirty = false;
    return ok;
}

bool Storage::Initialize(const char* path, uint32_t flags)
{
    if (IsReady())
    {
        RecordError("Storage::Initialize - s_storageReady said we've been here");
        return false;
    }
    if (!InitializeWithoutFile())
        return false;
    std::lock_guard lock(State().mutex);
    StorageState& state = State();
    state.partFileMode = false;
    char absolute[1024];
    if (!path || !File::MakeAbsolutePath(path, absolute, sizeof absolute, false))
    {
        RecordError("Storage::Initialize - MakeAbsolutePath failed");
        state.partFileMode = true;
        return false;
    }
    state.storagePath = absolute;
    std::string opened;
    for (uint32_t attempt = 0; attempt < 25 && !state.storageFile; ++attempt)
    {
        std::string name;
        if (!PartFile::MakePartName(absolute, "", &name) || File::Exists(name.c_str()) == File::missing)
            break;
        File::FileHandle* handle = nullptr;
        if (File::Open(name.c_str(), k_storageOpenMode, &handle))
        {
            state.storageFile = handle;
            opened = name;
        }
        else
            PartFile::AdvanceNameCounter();
    }
    uint8_t* contents = nullptr;
    uint32_t size = 0;
    const bool parsed = state.storageFile && LoadFile(state.storageFile, &contents, &size) && Parse(contents, size);
    Memory::Free(contents);
    if (parsed)
        return true;
    if (flags != 0)
    {
        RecordError("Storage::Initialize - Bad existing storage file");
        return false;
    }
    if (state.storageFile)
    {
        File::CloseQuietly(state.storageFile);
        state.storageFile = nullptr;
        (void)File::Delete(opened.c_str()); // the numbered name actually opened, not the one asked for
    }
    state.partFileMode = true;
    return true;
}

// ---- Range segments ----

namespace
{

uint32_t KindOfState(uint32_t state)
{
    switch (state)
    {
    case k_chunkDownloaded:
    case k_chunkStored:
        return k_segmentLocal;
    case k_chunkDownloading:
        return k_segmentDownloading;
    case k_chunkMissing:
        return k_segmentMissing;
    case k_chunkRequested:
        return k_segmentRequested;
    default:
        return UINT32_MAX;
    }
}

void AddSegment(const StorageRecord& record, int64_t offset, int64_t length, std::vector<RangeSegment>& out)
{
    const uint32_t index = ChunkIndex(record, offset);
    const uint32_t kind = KindOfState(record.chunks[index].state);
    if (kind == UINT32_MAX)
        return;
    RangeSegment segment{offset, static_cast<uint32_t>(length), 0, 0, kind};
    if (kind == k_segmentMissing || kind == k_segmentRequested)
    {
        segment.chunkStart = int64_t{index} * record.blockSize;
        segment.chunkLength = record.ChunkLength(index);
    }
    out.push_back(segment);
}

// Along chunk boundaries: a head up to the first boundary, whole chunks, a tail.
void SegmentsForRange(const StorageRecord& record, int64_t start, int64_t end, std::vector<RangeSegment>& out)
{
    const int64_t block = record.blockSize;
    int64_t position = start;
    while (position < end)
    {
        const int64_t chunkEnd = (position / block + 1) * block;
        const int64_t pieceEnd = std::min(chunkEnd, end);
        AddSegment(record, position, pieceEnd - position, out);
        position = pieceEnd;
    }
}

void AddPrerequisite(const StorageRecord& record, uint32_t index, std::vector<RangeSegment>& out)
{
    out.push_back({0, 0, int64_t{index} * record.blockSize, record.ChunkLength(index), k_segmentPrerequisite});
}

void SegmentsWholeFile(const StorageRecord& record, int64_t start, int64_t end, std::vector<RangeSegment>& out)
{
    const uint32_t state = record.chunks[0].state;
    if (state == k_chunkDownloaded || state == k_chunkStored)
        return SegmentsForRange(record, start, end, out);
    const uint32_t first = ChunkIndex(record, start);
    const uint32_t last = ChunkIndex(record, end - 1);
    for (uint32_t i = 0; i < first; ++i)
        AddPrerequisite(record, i, out);
    SegmentsForRange(record, start, end, out);
    for (uint32_t i = last + 1; i < record.ChunkCount(); ++i)
        AddPrerequisite(record, i, out);
}

// The chunks before the range that are still missing must arrive first, counted from the first
// chunk that is not local.
void SegmentsSequential(const StorageRecord& record, int64_t start, int64_t end, std::vector<RangeSegment>& out)
{
    const uint32_t first = ChunkIndex(record, start);
    uint32_t i = 0;
    while (i < first && KindOfState(record.chunks[i].state) == k_segmentLocal)
        ++i;
    for (; i < first; ++i)
        if (record.chunks[i].state == k_chunkMissing)
            AddPrerequisite(record, i, out);
    SegmentsForRange(record, start, end, out);
}

} // namespace

std::vector<RangeSegment> Storage::GetRangeSegments(const RecordRef& record, int64_t offset, int64_t length, bool lock)
{
    std::vector<RangeSegment> segments;
    if (!record || !IsReady())
        return segments;
    const int64_t start = std::clamp<int64_t>(offset, 0, record->size);
    const int64_t end = std::clamp<int64_t>(start + std::max<int64_t>(length, 0), 0, record->size);
    if (end == start)
        return segments;
    std::unique_lock guard(State().mutex, std::defer_lock);
    if (lock)
        guard.lock();
    if (record->flags & k_layoutWholeFile)
        SegmentsWholeFile(*record, start, end, segments);
    else if (record->flags & k_layoutSequential)
        SegmentsSequential(*record, start, end, segments);
    else
        SegmentsForRange(*record, start, end, segments);
    return segments;
}

} // namespace Velmoran::Streaming
