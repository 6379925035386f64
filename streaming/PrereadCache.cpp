/*
 * Reads file blocks into a fixed pool of equal buffers and loads repair records into an ordered
 * map. A request goes from QueueFill through the queue to Run, which calls Fill outside the queue
 * mutex; Fill finds the file's entry, picks the slot by offset, takes an unused buffer and reads
 * into it through the given layer. Fills fail until Initialize has set the block size and count,
 * and again once Shutdown has cleared them. Fill takes the queue mutex while holding the area
 * mutex, so no code may take the two in the opposite order.
 */
#include "streaming/PrereadCache.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/Thread.h"
#include "streaming/StreamingLayer.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>

namespace Velmoran::Streaming
{

bool PrereadCache::Initialize(uint32_t blockSize, uint64_t totalSize)
{
    {
        std::lock_guard lock(m_areaMutex);
        // Rounds down, so a remainder smaller than a block is dropped: a total of 10 with blocks
        // of 4 gives 2 buffers. A block size of 0 gives a count of 0, refused below on first
        // setup.
        const uint64_t count = blockSize ? totalSize / blockSize : 0;
        if (m_ready)
        {
            if (blockSize != m_blockSize || count != m_blockCount)
                return false;
        }
        else
        {
            if (count == 0 || count > UINT32_MAX)
                return false;
            // The area itself is reserved at the first fill (see Fill).
            m_blockSize = blockSize;
            m_blockCount = static_cast<uint32_t>(count);
            m_bufferUsed.assign(m_blockCount, false);
            m_ready = true;
        }
    }
    std::lock_guard lock(m_queueMutex);
    // The sizes are kept when thread creation fails, so a later call with the same values passes
    // the check above and tries the thread again.
    if (m_started)
        return true;
    m_threshold = totalSize / 2;
    m_queue.clear();
    m_stop = false;
    // Set before the thread exists, so a shutdown right after this waits for it.
    m_running = true;
    ThreadRecord* thread = nullptr;
    if (!Thread::Create(&PrereadCache::ThreadEntry, this, &thread, "Preread Cache Thread",
                        Thread::k_shallowStackSize))
    {
        m_running = false;
        return false;
    }
    Thread::Release(thread);
    m_started = true;
    return true;
}

void PrereadCache::Shutdown()
{
    {
        std::unique_lock lock(m_queueMutex);
        if (!m_started)
            return;
        m_stop = true;
        m_wake.notify_all();
    }
    // A fill waiting for a buffer sleeps on this condition, not on m_wake, and looks at m_stop
    // only after waking.
    m_bufferReleased.notify_all();
    // No thread handle is kept to join, so the end of Run is polled through m_running. The area
    // may be unmapped only after that, since a fill in progress writes into it.
    for (;;)
    {
        {
            std::lock_guard lock(m_queueMutex);
            if (!m_running)
                break;
        }
        Thread::Sleep(10);
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.clear();
    }
    {
        std::lock_guard lock(m_areaMutex);
        m_entries.clear();
        if (m_area)
            munmap(m_area, m_areaSize);
        m_area = nullptr;
        m_areaSize = 0;
        m_bufferUsed.clear();
        m_blockSize = 0;
        m_blockCount = 0;
        m_ready = false;
    }
    std::lock_guard lock(m_queueMutex);
    m_started = false;
}

uint32_t PrereadCache::BlockSize() const
{
    std::lock_guard lock(m_areaMutex);
    return m_blockSize;
}

uint32_t PrereadCache::BlockCount() const
{
    std::lock_guard lock(m_areaMutex);
    return m_blockCount;
}

// The pointer stays valid while other entries are added, because map nodes do not move, but
// Shutdown destroys the entry. An entry already present is returned whatever size is passed.
PrereadCache::Entry* PrereadCache::GetEntry(const char* path, int64_t size)
{
    std::string key = CanonicalPath(path);
    if (key.empty() && path)
        key = path;
    std::lock_guard lock(m_areaMutex);
    if (!m_ready)
        return nullptr;
    auto found = m_entries.find(key);
    if (found != m_entries.end())
        return &found->second;
    if (size < 0)
    {
        File::FileInfo info{};
        size = File::GetFileInfo(path, &info) ? info.size : 0;
    }
    Entry entry;
    entry.blockSize = m_blockSize;
    // Rounds up so that a partial last block gets a slot: size 10 with blocks of 4 gives 3. New
    // slots have state 0, which Fill refuses until a caller sets another value.
    entry.slots.resize(static_cast<size_t>((size + m_blockSize - 1) / m_blockSize));
    return &m_entries.emplace(key, std::move(entry)).first->second;
}

bool PrereadCache::Fill(File::FileStackLayer* layer, File::FileHandle* handle, int64_t offset, uint32_t length)
{
    if (!handle || offset < 0)
        return false;
    {
        // The lock ends with this block because GetEntry takes the same non-recursive mutex.
        std::lock_guard lock(m_areaMutex);
        // A block holds one buffer; a longer read would run past it.
        if (!m_ready || length > m_blockSize)
            return false;
    }
    int64_t known = handle->infoCurrent ? handle->info.size : -1;
    Entry* entry = GetEntry(handle->path, known);
    std::unique_lock lock(m_areaMutex);
    // The mutex was free in between, so readiness is tested again; after a shutdown m_blockSize is
    // 0 and the division below would fault.
    if (!entry || !m_ready)
        return false;
    size_t index = static_cast<size_t>(offset / m_blockSize);
    if (index >= entry->slots.size() || entry->slots[index].state == 0)
        return false;
    Slot& slot = entry->slots[index];
    // An update never fills a block, and under a capped address space the area's 128 MiB would
    // be taken from the run's own work: the area is reserved by the first fill that needs it.
    // Reserved, not touched: its pages get memory only as blocks are filled.
    if (!m_area)
    {
        const size_t size = static_cast<size_t>(m_blockCount) * m_blockSize;
        void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED)
            return false;
        m_area = static_cast<uint8_t*>(area);
        m_areaSize = size;
    }
    int32_t buffer = -1;
    for (;;)
    {
        for (uint32_t i = 0; i < m_blockCount; ++i)
            if (!m_bufferUsed[i])
            {
                buffer = static_cast<int32_t>(i);
                break;
            }
        if (buffer >= 0)
            break;
        {
            // Tested before every wait, so a stopping cache gives up here instead of sleeping
            // again.
            std::lock_guard queueLock(m_queueMutex);
            if (m_stop)
                return false;
        }
        m_bufferReleased.wait(lock);
    }
    uint8_t* address = m_area + static_cast<size_t>(buffer) * m_blockSize;
    uint32_t count = length;
    bool read = File::LayerReadAt(layer, handle, address, offset, &count);
    if (read)
    {
        // A short read, such as the file's last block, is padded with zeros, so bytes left by an
        // earlier failed read into this buffer cannot show up as data.
        if (count < m_blockSize)
            std::memset(address + count, 0, m_blockSize - count);
        // Marked only after a successful read; the area mutex is held throughout the read, so no
        // other fill can pick the buffer meanwhile.
        m_bufferUsed[static_cast<size_t>(buffer)] = true;
        slot.loaded = true;
        slot.buffer = buffer;
    }
    else
    {
        slot.loaded = false;
        slot.buffer = -1;
    }
    lock.unlock();
    m_bufferReleased.notify_all();
    return read;
}

// Only the raw pointers are queued, so layer and handle must stay usable until the fill has run or
// Shutdown has returned. Requests still queued at shutdown are dropped.
void PrereadCache::QueueFill(File::FileStackLayer* layer, File::FileHandle* handle, int64_t offset, uint32_t length)
{
    std::lock_guard lock(m_queueMutex);
    m_queue.push_back({layer, handle, offset, length});
    m_wake.notify_one();
}

uint32_t PrereadCache::ThreadEntry(void* self)
{
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "Preread Cache T");
    static_cast<PrereadCache*>(self)->Run();
    return 0;
}

void PrereadCache::Run()
{
    std::unique_lock lock(m_queueMutex);
    while (!m_stop)
    {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        while (!m_stop && !m_queue.empty())
        {
            Request request = m_queue.front();
            m_queue.pop_front();
            // Released during the fill so that callers can go on queueing, and because Fill locks
            // this mutex itself when it has to wait.
            lock.unlock();
            // A fill that fails leaves its block to the read that wants it, which says why.
            (void)Fill(request.layer, request.handle, request.offset, request.length);
            SetErrorChain(nullptr);
            lock.lock();
        }
    }
    // Set with the queue mutex held, as the last use of the cache's members apart from the unlock;
    // Shutdown goes on to free the area once it sees this.
    m_running = false;
}

namespace
{

// Its destructor calls Shutdown, so a thread still running at process exit is stopped then.
PrereadCache s_cache;

uint32_t BigEndian(const uint8_t* bytes)
{
    // Each byte is widened before the shift, so a first byte of 0x80 or more never reaches a sign
    // bit. Bytes 00 00 01 02 give 258.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Runs during static initialisation, so the File functions it calls must not depend on objects of
// other source files that may not be constructed yet. Both paths are kept even when the head file
// does not exist.
RepairIndex BuildRepairIndex()
{
    RepairIndex index;
    char folder[1024];
    if (!File::GetApplicationFolder(folder, sizeof folder))
        return index;
    char path[1024];
    if (File::JoinPath(path, sizeof path, folder, "Data/Repair.head"))
        index.headPath = path;
    if (File::JoinPath(path, sizeof path, folder, "Data/Repair.data"))
        index.dataPath = path;
    if (!index.headPath.empty() && File::Exists(index.headPath.c_str()) == File::k_kindFile)
        ReadRepairHead(index.headPath.c_str(), index);
    return index;
}

// Read before main, as the installer has always done; nothing reads it yet.
const RepairIndex s_repairIndex = BuildRepairIndex();

} // namespace

void ReadRepairHead(const char* path, RepairIndex& index)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, File::k_modeReadExistingNoLock, &handle))
        return;
    // Starts after the records already held: with 3 in the map, the first read is at byte 96.
    // Skipped duplicates make the map smaller than the number of records read, so a later call may
    // read some again, which emplace then refuses.
    for (size_t n = index.records.size();; ++n)
    {
        uint8_t bytes[32];
        uint32_t count = sizeof bytes;
        if (!File::ReadAt(handle, bytes, static_cast<int64_t>(32 * n), &count) || count < sizeof bytes)
            break;
        RepairRecord record;
        std::memcpy(record.key.data(), bytes, 16);
        record.first = static_cast<int32_t>(BigEndian(bytes + 16));
        record.second = static_cast<int32_t>(BigEndian(bytes + 20));
        record.third = BigEndian(bytes + 24);
        record.length = BigEndian(bytes + 28);
        // The length is added only for a newly inserted key, so duplicates do not count towards
        // the total.
        if (index.records.emplace(RepairIndex::Key{record.key, record.first, record.second}, record).second)
            index.total += record.length;
    }
    File::CloseQuietly(handle);
}

const RepairIndex& GetRepairIndex()
{
    return s_repairIndex;
}

bool InitializePrereadCache(uint32_t blockSize, uint64_t totalSize)
{
    return s_cache.Initialize(blockSize, totalSize);
}

void ShutdownPrereadCache()
{
    s_cache.Shutdown();
}

PrereadCache& GetPrereadCache()
{
    return s_cache;
}

} // namespace Velmoran::Streaming
