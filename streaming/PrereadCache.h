// Two facilities of the streaming layer that the installer sets up but nothing feeds yet: a
// read-ahead cache of fixed-size blocks with a thread of its own ("Preread Cache Thread"), started
// at every start-up, and an index of repair records read before main from "Data/Repair.head"
// beside the application.
//
// The cache reserves its block area at the first fill that needs a block, without touching it
// (the pages stay unbacked until a block is filled): a start-up, and an update that fills
// nothing, pay for neither its address space nor its memory.
//
// Threading: a cache's block area and entries are guarded by one mutex, its request queue by
// another; Initialize and Shutdown are called from one thread at a time. The repair index is
// built before any thread starts and only read afterwards.
#pragma once

#include "core/FileStack.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace Velmoran::Streaming
{

class PrereadCache
{
public:
    PrereadCache() = default;
    PrereadCache(const PrereadCache&) = delete;
    PrereadCache& operator=(const PrereadCache&) = delete;
    ~PrereadCache() { Shutdown(); }

    // Sets up the block area (total size / block size blocks, reserved at the first fill) and
    // starts the thread. A second
    // call succeeds only with the same block size and count, and starts nothing.
    [[nodiscard]] bool Initialize(uint32_t blockSize, uint64_t totalSize);
    // Stops the thread and frees the area; nothing when not started.
    void Shutdown();

    [[nodiscard]] uint32_t BlockSize() const;
    [[nodiscard]] uint32_t BlockCount() const;

    // One slot per block of a file: 0 leaves the block out of the cache.
    struct Slot
    {
        int32_t state = 0;
        bool loaded = false;
        int32_t buffer = -1;
    };
    struct Entry
    {
        uint32_t blockSize = 0;
        std::vector<Slot> slots;
    };
    // The file's entry (made on first use, with the size from the file's information when size
    // is -1); null while there is no block area.
    [[nodiscard]] Entry* GetEntry(const char* path, int64_t size);

    // Reads the range (at most one block) of the handle's file through the layer into a free
    // buffer for the slot of its offset. False while there is no block area, for a longer
    // range, for a slot left out of the cache, when the read fails, or when stopped while
    // waiting for a buffer.
    [[nodiscard]] bool Fill(File::FileStackLayer* layer, File::FileHandle* handle, int64_t offset,
                            uint32_t length);
    // Hands a fill to the cache's thread.
    void QueueFill(File::FileStackLayer* layer, File::FileHandle* handle, int64_t offset, uint32_t length);

private:
    struct Request
    {
        File::FileStackLayer* layer;
        File::FileHandle* handle;
        int64_t offset;
        uint32_t length;
    };
    static uint32_t ThreadEntry(void* self);
    void Run();

    // The block area and the entries.
    mutable std::mutex m_areaMutex;
    std::condition_variable m_bufferReleased;
    uint8_t* m_area = nullptr;
    size_t m_areaSize = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_blockCount = 0;
    std::vector<bool> m_bufferUsed;
    std::map<std::string, Entry> m_entries;
    bool m_ready = false;

    // The reader.
    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    bool m_stop = false;
    bool m_running = false;
    bool m_started = false;
    uint64_t m_threshold = 0;
};

// The process-wide cache the installer sets up.
[[nodiscard]] bool InitializePrereadCache(uint32_t blockSize, uint64_t totalSize);
void ShutdownPrereadCache();
[[nodiscard]] PrereadCache& GetPrereadCache();

// One record of the repair head file.
struct RepairRecord
{
    std::array<uint8_t, 16> key{};
    int32_t first = 0;
    int32_t second = 0;
    uint32_t third = 0;
    uint32_t length = 0;
    uint32_t extra[2] = {0, 1};
};

struct RepairIndex
{
    // Ordered by the key's bytes (unsigned), then the first and second words.
    using Key = std::tuple<std::array<uint8_t, 16>, int32_t, int32_t>;
    std::map<Key, RepairRecord> records;
    std::map<Key, RepairRecord> unused;
    uint32_t total = 0;
    std::string headPath;
    std::string dataPath;
};

// Adds the records of a head file (32-byte big-endian records, read through the file stack from
// the record after those already held; a ragged tail is left out, a key already held is skipped).
void ReadRepairHead(const char* path, RepairIndex& index);
// The index read before main from "Data/Repair.head" in the folder that holds the application.
const RepairIndex& GetRepairIndex();

} // namespace Velmoran::Streaming
