/*
 * Keeps the connection layer's table of records, with the helpers its network thread uses on them.
 * A handle pairs a slot index with a generation, so one kept after its slot is freed stops
 * resolving. NewConn claims a slot, LockConn pins the record against closing and table growth
 * until UnlockConn, and FreeConn retires the handle. The table lock guards slots and pin counts,
 * the send lock guards socket closing and queues, and where the two nest the table lock comes
 * first.
 */
#include "downloader/ConnectionLayerInternal.h"

#include "core/Socket.h"
#include "core/Thread.h"
#include "core/Using.h"
#include "downloader/DownloaderClockInternal.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace Velmoran::Downloader
{

namespace ConnLayer
{

namespace
{

void ShutdownAtExit()
{
    // The downloader's context stops the thread itself when the process's end takes it first.
    if (!LayerIsLive())
        return;
    // 0: a shutdown another thread began is under way; it ends the thread itself.
    (void)ConnShutdown();
    TheLayer().eventsEnabled = 0;
}

struct ConnModule
{
    Using::Register m_module{"Velmoran::Net::Conn", ShutdownAtExit};
    ConnModule()
    {
        Using::AddDependency("Velmoran::Net::Conn", "Velmoran::Memory");
        Using::AddDependency("Velmoran::Net::Conn", "Velmoran::File");
        Using::AddDependency("Velmoran::Net::Conn", "Velmoran::Debug");
        Using::AddDependency("Velmoran::Net::Conn", "Velmoran::Thread");
    }
} s_connModule;

} // namespace

// The signed difference holds across the wrap of the 32-bit tick: now 5 and deadline 0xFFFFFFFB
// differ by 10, so the deadline has passed. Equal times count as passed; the two must lie less
// than 2^31 ms apart.
bool Later(uint32_t now, uint32_t deadline)
{
    return static_cast<int32_t>(now - deadline) >= 0;
}

// Call with the table lock held. Null for handle 0, slot 0, an index past the table or a handle
// from an earlier generation.
ConnRecord* Slot(ConnHandle handle)
{
    Layer& layer = TheLayer();
    const uint32_t index = handle & k_indexMask;
    if (handle == 0 || index == 0 || index >= layer.table.size())
        return nullptr;
    ConnRecord* record = layer.table[index].get();
    return record->handle == handle ? record : nullptr;
}

// The -1 left here is what makes MoveDeadConnections retire the record; the send lock keeps the
// close from falling in the middle of a write.
void CloseRecordSocket(ConnRecord* record)
{
    ScopedLock send(TheLayer().sendLock);
    int32_t socket = record->socket;
    Net::CloseSocket(&socket);
    record->socket = -1;
}

void ReleaseQueues(ConnRecord* record)
{
    ScopedLock send(TheLayer().sendLock);
    record->sendQueue.clear();
    record->queuedBytes = 0;
    record->unconsumed.clear();
    record->unconsumed.shrink_to_fit();
}

// Returns 0 and leaves length untouched when no handler runs, so Receive then counts all its bytes
// as consumed. The handler itself runs outside the delivery mutex.
int Deliver(ConnRecord* record, int event, const uint8_t* data, uint32_t* length)
{
    Layer& layer = TheLayer();
    ConnCallback callback = nullptr;
    void* context = nullptr;
    {
        // Read with the check, so that a context released after it is never handed out; the
        // running handler is listed so that its release waits for it.
        std::lock_guard delivery(layer.deliveryMutex);
        callback = record->callback;
        context = record->context;
        if (!callback || !layer.eventsEnabled ||
            std::find(layer.revoked.begin(), layer.revoked.end(), context) != layer.revoked.end())
            return 0;
        layer.delivering.emplace_back(context, std::this_thread::get_id());
    }
    // Timed on the real clock: what it bounds is how long a handler (and every lock it waits
    // for) holds the network thread, whatever clock the downloader's timing reads.
    const auto start = std::chrono::steady_clock::now();
    const int result = callback(record->handle, &record->remote, event, context, data, length);
    const auto micros = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    // A failed exchange reloads longest, so the loop ends once another thread has stored a value
    // at least as large.
    uint32_t longest = layer.longestHandlerMicros.load();
    while (micros > longest && !layer.longestHandlerMicros.compare_exchange_weak(longest, micros))
    {
    }
    {
        std::lock_guard delivery(layer.deliveryMutex);
        const auto running = std::find(layer.delivering.begin(), layer.delivering.end(),
                                       std::pair{context, std::this_thread::get_id()});
        layer.delivering.erase(running);
    }
    layer.deliveryEnded.notify_all();
    return result;
}

void Note(const sockaddr_in& address, uint32_t event)
{
    ConnNoteAddress(address.sin_addr.s_addr, address.sin_port, event, TickMilliseconds());
}

void ReadAddresses(ConnRecord* record)
{
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    const int32_t socket = record->socket;
    const bool haveLocal = getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    length = sizeof remote;
    const bool haveRemote = getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length) == 0;
    ScopedLock table(TheLayer().tableLock);
    if (haveLocal)
        record->local = local;
    if (haveRemote)
        record->remote = remote;
}

void CreateTable()
{
    Layer& layer = TheLayer();
    layer.table.clear();
    layer.table.reserve(k_initialSlots);
    for (uint32_t i = 0; i < k_initialSlots; ++i)
    {
        layer.table.push_back(std::make_unique<ConnRecord>());
        // Slot 0 has its index bits set and so never looks free, which lets index 0 mean "none".
        // The others start with clear index bits, the mark of a free slot.
        layer.table.back()->handle = i == 0 ? 0xFFFFFFFFu : k_generationStep;
    }
    layer.cursor = 0;
}

} // namespace ConnLayer

using namespace ConnLayer;

// Returns 0 when the layer is not live, the table is at its limit or growth times out. The caller
// must hold no pin of its own, since growth waits until no pins are left.
ConnHandle NewConn()
{
    Layer& layer = TheLayer();
    if (!layer.live)
        return 0;
    ScopedLock table(layer.tableLock);
    if (layer.table.empty())
        CreateTable();
    const uint32_t size = static_cast<uint32_t>(layer.table.size());
    uint32_t index = 0;
    for (uint32_t step = 1; step < size; ++step)
    {
        // The search starts after the slot last given out and wraps past slot 0: with 8 slots and
        // the cursor at 6 it tries 7, 1, 2 and so on up to 6.
        uint32_t candidate = layer.cursor + step;
        if (candidate >= size)
            candidate = candidate - size + 1;
        if (candidate == 0 || candidate >= size)
            continue;
        if ((layer.table[candidate]->handle & k_indexMask) == 0)
        {
            index = candidate;
            break;
        }
    }
    if (index == 0)
    {
        if (size >= k_maxSlots)
            return 0;
        // Makes the network thread stand back at its next cycle. The table lock is let go around
        // each sleep because UnlockConn needs it to bring the counter down.
        layer.growing = true;
        uint32_t waits = 0;
        while (layer.lockCounter != 0)
        {
            if (++waits > k_growthWaits)
            {
                std::fprintf(stderr, "Deadlocked in NewConn (waiting for %d locks)\n",
                             static_cast<int>(layer.lockCounter));
                layer.growing = false;
                return 0;
            }
            layer.tableLock.Unlock();
            Thread::Sleep(5);
            layer.tableLock.Lock();
        }
        if (layer.table.size() == size)
        {
            for (uint32_t i = size; i < size * 2; ++i)
            {
                layer.table.push_back(std::make_unique<ConnRecord>());
                layer.table.back()->handle = k_generationStep;
            }
        }
        layer.growing = false;
        // Another thread may have grown the table and taken this slot meanwhile.
        index = size;
        while (index < layer.table.size() && (layer.table[index]->handle & k_indexMask) != 0)
            ++index;
        if (index >= layer.table.size())
            return 0;
    }
    layer.cursor = index;
    ConnRecord* record = layer.table[index].get();
    // A free slot holds only its generation; adding the index makes the live handle.
    record->Reset(record->handle | index);
    return record->handle;
}

// Each non-null result needs one UnlockConn; until then AdvanceClosing passes the record over and
// NewConn cannot grow the table.
ConnRecord* LockConn(ConnHandle handle)
{
    Layer& layer = TheLayer();
    ScopedLock table(layer.tableLock);
    ConnRecord* record = Slot(handle);
    if (record)
    {
        ++record->lockCount;
        ++layer.lockCounter;
    }
    return record;
}

void UnlockConn(ConnRecord* record)
{
    Layer& layer = TheLayer();
    if (!record)
        return;
    ScopedLock table(layer.tableLock);
    --record->lockCount;
    --layer.lockCounter;
}

// Clearing the index bits marks the slot free, and the new generation makes a second call with the
// same handle return 0. Pins are not looked at here; AdvanceClosing checks them first.
int FreeConn(ConnHandle handle)
{
    ScopedLock table(TheLayer().tableLock);
    ConnRecord* record = Slot(handle);
    if (!record)
        return 0;
    record->handle = (handle & ~k_indexMask) + k_generationStep;
    return 1;
}

uint32_t ConnTableSize()
{
    Layer& layer = TheLayer();
    ScopedLock table(layer.tableLock);
    return static_cast<uint32_t>(layer.table.size());
}

} // namespace Velmoran::Downloader
