/*
 * Offers the public calls of a TCP connection layer that a network thread works for. Callers hold
 * handles, which LockConn turns into locked records; a handle without a record makes a call do
 * nothing or report closed. ConnConnect and ConnListen enter records in shared lists, ConnSend
 * writes at once or queues, and NetClose just leaves a request on the record. ConnStart has to
 * succeed first, since connects and listens are refused until the layer is live. Before the object
 * behind a callback context goes away, ConnReleaseContext detaches it from the records.
 */
#include "downloader/ConnectionInternal.h"

#include "downloader/ConnectionLayerInternal.h"

#include "core/Lock.h"
#include "core/Socket.h"
#include "core/Thread.h"
#include "core/Using.h"
#include "downloader/DownloaderClockInternal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

using namespace ConnLayer;

int ConnStart()
{
    Layer& layer = TheLayer();
    ScopedLock state(layer.stateLock);
    if (layer.stopping)
        return 0;
    if (layer.running)
        return 1;
    {
        ScopedLock list(layer.listLock);
        layer.connections.clear();
        layer.closing.clear();
        layer.listeners.clear();
        layer.disabledListeners.clear();
    }
    Net::Startup();
    // Still true from an earlier shutdown; it has to be cleared before the thread exists, or the
    // new thread could take it as its own order to stop.
    layer.stopRequest = false;
    if (!Thread::Create(NetworkThread, nullptr, &layer.thread))
        return 0;
    layer.running = true;
    // Set last, so connects and listens are turned away until there is a thread to work for them.
    layer.live = true;
    return 1;
}

int ConnShutdown()
{
    Layer& layer = TheLayer();
    ScopedLock state(layer.stateLock);
    if (!layer.running)
        return 1;
    if (layer.stopping)
        return 0;
    layer.stopping = true;
    // Refuses new connects and listens before the thread is told to stop. The lists and the table
    // are emptied after the join, when the network thread can no longer be using them.
    layer.live = false;
    layer.stopRequest = true;
    Thread::Join(layer.thread);
    Thread::Release(layer.thread);
    layer.thread = nullptr;
    {
        ScopedLock list(layer.listLock);
        layer.connections.clear();
        layer.closing.clear();
        layer.listeners.clear();
        layer.disabledListeners.clear();
        ScopedLock table(layer.tableLock);
        for (size_t i = 1; i < layer.table.size(); ++i)
        {
            ConnRecord* record = layer.table[i].get();
            // A handle without index bits marks a slot that holds no connection. Slot 0 is passed
            // over by starting at 1, which leaves handle 0 free to mean none.
            if ((record->handle & k_indexMask) == 0)
                continue;
            CloseRecordSocket(record);
            record->state = k_connStateClosed;
            ReleaseQueues(record);
        }
        layer.table.clear();
        layer.table.shrink_to_fit();
        layer.lockCounter = 0;
    }
    // These sockets sit in a list of their own, outside the table, so the loop above did not close
    // them.
    for (const Accepted& accepted : layer.accepted)
    {
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
    }
    layer.accepted.clear();
    layer.inProgress = 0;
    Net::Cleanup();
    layer.running = false;
    layer.stopping = false;
    layer.report.clear();
    return 1;
}

// Opens a listener, or switches an existing one on or off when callback and context are both null.
// A port's handle is taken out of whichever list holds it and put back into the list that matches
// the new state. Returns 1 on success and 0 on failure, including an attempt to register a port
// that already has a listener.
int ConnListen(uint16_t port, ConnCallback callback, void* context, int enable, int reuse)
{
    Layer& layer = TheLayer();
    if (!layer.live)
        return 0;
    // Removes the handle it finds from the list, so each path that keeps the listener has to push
    // it back.
    auto find = [port, &layer](std::vector<ConnHandle>& list) -> ConnHandle {
        ScopedLock table(layer.tableLock);
        for (auto entry = list.begin(); entry != list.end(); ++entry)
        {
            ConnRecord* record = Slot(*entry);
            if (record && record->listenPort == port)
            {
                const ConnHandle handle = *entry;
                list.erase(entry);
                return handle;
            }
        }
        return 0;
    };
    ScopedLock list(layer.listLock);
    bool wasEnabled = true;
    ConnHandle handle = find(layer.listeners);
    if (!handle)
    {
        handle = find(layer.disabledListeners);
        wasEnabled = false;
    }
    ConnRecord* record = nullptr;
    if (handle)
    {
        record = LockConn(handle);
        // Nothing is to change here: either the port is already registered, which is refused with
        // 0, or the listener is already in the wanted state, which counts as success. The handle
        // returns to the list it came from.
        if (callback || context || (wasEnabled == (enable != 0)))
        {
            (wasEnabled ? layer.listeners : layer.disabledListeners).push_back(handle);
            UnlockConn(record);
            return callback || context ? 0 : 1;
        }
    }
    else
    {
        // A new slot may have to wait for the table to grow, which waits for the network thread,
        // which needs the list lock: take the slot without it.
        layer.listLock.Unlock();
        handle = NewConn();
        layer.listLock.Lock();
        record = LockConn(handle);
        if (!record)
            return 0;
        record->listenPort = port;
        record->callback = callback;
        record->context = context;
    }
    int result = 1;
    if (!enable)
    {
        // A disabled listener gives up its socket but keeps its record, with port, callback and
        // context, so that it can be enabled again by port alone.
        record->state = k_connStateListenerDisabled;
        CloseRecordSocket(record);
    }
    else
    {
        int32_t socket = -1;
        const bool listening =
            Net::Listen(port, &socket, reuse != 0, 10, layer.firstBufferSize, layer.secondBufferSize);
        if (!listening)
        {
            // Saved because unlocking and freeing the record may overwrite errno. The handle is in
            // neither list at this point, so a listener that fails to reopen is gone and has to be
            // registered again with its callback.
            const int cause = errno; // the caller's message names it
            UnlockConn(record);
            FreeConn(handle);
            errno = cause;
            return 0;
        }
        {
            // ConnSend reads the socket under this same lock.
            ScopedLock send(layer.sendLock);
            record->socket = socket;
        }
        record->state = k_connStateListening;
        ++layer.listenersOpened;
    }
    (enable ? layer.listeners : layer.disabledListeners).push_back(handle);
    UnlockConn(record);
    return result;
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length)
{
    Layer& layer = TheLayer();
    // The timeout and priority are copied at the time of the call, so later changes to the
    // defaults leave this connect as it is.
    return ConnConnect(
        address, callback, context, data, length,
        ConnectPacing{.timeoutMilliseconds = layer.connectTimeout, .priority = layer.priority});
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length, ConnectPacing pacing)
{
    Layer& layer = TheLayer();
    if (!layer.live)
        return 0;
    const ConnHandle handle = NewConn();
    ConnRecord* record = LockConn(handle);
    if (!record)
        return 0;
    ++layer.connectsStarted;
    Note(*address, k_addressConnectStarted);
    record->callback = callback;
    record->context = context;
    if (data && length)
    {
        ScopedLock send(layer.sendLock);
        // The first data is copied and waits in the queue, so the caller may reuse its buffer at
        // once. ConnSend sees a queue that is not empty and adds behind it, which keeps the bytes
        // in order.
        record->sendQueue.emplace_back(data, data + length);
        record->queuedBytes = length;
    }
    record->remote = *address;
    record->outgoing = 1;
    // What is stored here is a length of time in milliseconds, not a tick.
    record->connectDeadline = pacing.timeoutMilliseconds;
    // A priority above zero starts the connect within this call and notes the tick; any other
    // leaves the record queued, without a socket, to be started later.
    if (pacing.priority > 0)
    {
        layer.lastPacedStart = TickMilliseconds();
        StartConnect(record);
    }
    else
        record->state = k_connStateQueued;
    {
        ScopedLock list(layer.listLock);
        layer.connections.push_back(handle);
    }
    UnlockConn(record);
    return handle;
}

void ConnSend(ConnHandle handle, const uint8_t* data, uint32_t length)
{
    ConnRecord* record = LockConn(handle);
    if (!record)
        return;
    {
        ScopedLock send(TheLayer().sendLock);
        uint32_t written = 0;
        // Writing directly is allowed only with an empty queue, or new bytes would overtake older
        // ones. If 600 of 1000 bytes are taken, the last 400 are copied to the queue and added to
        // queuedBytes; a full socket buffer queues all 1000.
        if (record->state == k_connStateConnected && record->sendQueue.empty() && record->socket >= 0)
        {
            const ssize_t sent = Net::Send(record->socket, data, length);
            if (sent >= 0)
                written = static_cast<uint32_t>(sent);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            {
                int32_t socket = record->socket;
                Net::CloseSocket(&socket);
                record->socket = -1;
                // The connection is broken, so the data is counted as written to keep it out of
                // the queue. The caller gets no error from this call, but NetIsClosed now reports
                // the connection closed.
                written = length;
            }
        }
        if (written < length)
        {
            record->sendQueue.emplace_back(data + written, data + length);
            record->queuedBytes += length - written;
        }
    }
    UnlockConn(record);
}

// Handle 0 asks for the sum over all connected records. An unknown handle gives the largest 64-bit
// value, which sets it apart from an empty queue, and a connection not yet established gives 0
// even if first data is waiting.
uint64_t ConnQueuedBytes(ConnHandle handle)
{
    Layer& layer = TheLayer();
    ScopedLock table(layer.tableLock);
    ScopedLock send(layer.sendLock);
    if (handle == 0)
    {
        uint64_t total = 0;
        for (size_t i = 1; i < layer.table.size(); ++i)
        {
            const ConnRecord* record = layer.table[i].get();
            if ((record->handle & k_indexMask) != 0 && record->state == k_connStateConnected)
                total += record->queuedBytes;
        }
        return total;
    }
    const ConnRecord* record = Slot(handle);
    if (!record)
        return ~uint64_t{0};
    return record->state == k_connStateConnected ? record->queuedBytes : 0;
}

namespace
{

std::string Describe(const ConnRecord& record)
{
    char line[256];
    const uint8_t* remote = reinterpret_cast<const uint8_t*>(&record.remote.sin_addr.s_addr);
    const uint32_t state = record.state;
    if (state == k_connStateListening || state == k_connStateListenerDisabled)
    {
        // The listen port is printed as stored, while the ports from socket addresses below are
        // converted from network byte order.
        std::snprintf(line, sizeof line, "[%s:%d] %d.%d.%d.%d:%d\n", "L", static_cast<int>(state), remote[0],
                      remote[1], remote[2], remote[3], record.listenPort);
        return line;
    }
    const char* kind = "?";
    if (state == k_connStateQueued || state == k_connStateConnecting)
        kind = "p";
    else if (record.socket < 0)
        kind = "x";
    else if (state == k_connStateConnected)
        kind = "c";
    std::snprintf(line, sizeof line, "[%s:%d] %d -> %d.%d.%d.%d:%d\n", kind, static_cast<int>(state),
                  ntohs(record.local.sin_port), remote[0], remote[1], remote[2], remote[3],
                  ntohs(record.remote.sin_port));
    return line;
}

void AddLine(std::string& buffer, size_t limit, const std::string& line)
{
    // A line that does not fit is left out whole, and a shorter one after it may still go in. The
    // counters in ConnGetStats include the connections whose lines were dropped.
    if (buffer.size() + line.size() <= limit)
        buffer += line;
}

} // namespace

// Fills the counters and a text report, or returns 0 and leaves the caller's structure alone when
// the layer is not running. The report pointer leads into text the layer owns: the next successful
// call replaces it and a shutdown clears it, so a caller that needs it longer has to copy it.
int ConnGetStats(ConnStats* stats)
{
    Layer& layer = TheLayer();
    ScopedLock state(layer.stateLock);
    if (!layer.running || layer.stopping)
        return 0;
    ScopedLock list(layer.listLock);
    ScopedLock table(layer.tableLock);
    ScopedLock history(layer.historyLock);
    if (layer.table.empty())
        return 0;
    ConnStats result{};
    result.reportNumber = layer.reports;
    result.connectsStarted = layer.connectsStarted;
    result.connectionsClosed = layer.closed;
    result.connectionsAccepted = layer.acceptedCount;
    result.listenersOpened = layer.listenersOpened;
    result.connectFailures = layer.connectFailures;
    result.acceptFailures = layer.acceptFailures;
    std::string listeners, pending, closing, active;
    for (ConnHandle handle : layer.connections)
    {
        const ConnRecord* record = Slot(handle);
        if (!record)
            continue;
        const uint32_t recordState = record->state;
        if (recordState == k_connStateQueued || recordState == k_connStateConnecting)
        {
            ++result.pendingConnects;
            AddLine(pending, 1024, Describe(*record));
        }
        else
        {
            ++result.active;
            ++(record->outgoing ? result.outgoing : result.incoming);
            AddLine(active, 4096, Describe(*record));
        }
    }
    for (ConnHandle handle : layer.closing)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.closing;
            AddLine(closing, 4096, Describe(*record));
        }
    }
    for (ConnHandle handle : layer.listeners)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.listeners;
            AddLine(listeners, 1024, Describe(*record));
        }
    }
    layer.report = listeners + pending + closing + active;
    if (!layer.report.empty())
    {
        // The number goes up only when there is something to report; an idle layer repeats the
        // last one.
        result.reportNumber = ++layer.reports;
        result.report = layer.report.c_str();
    }
    *stats = result;
    return 1;
}

uint32_t ConnTakeLongestHandlerMicros()
{
    // Reads and resets in one step, so a time recorded by another thread in between is not lost.
    return TheLayer().longestHandlerMicros.exchange(0);
}

namespace
{

// Under the delivery mutex: waits until no other thread runs a handler of the context (the
// caller's own handler, if it revokes from inside one, goes on).
void WaitForDeliveries(std::unique_lock<std::mutex>& delivery, void* context)
{
    Layer& layer = TheLayer();
    const std::thread::id self = std::this_thread::get_id();
    // The wait gives up the mutex while it sleeps, so the running handlers can record their end.
    // Entries of the calling thread are left out, as waiting for its own handler would never
    // finish.
    layer.deliveryEnded.wait(delivery, [&] {
        return std::none_of(layer.delivering.begin(), layer.delivering.end(),
                            [&](const auto& running) { return running.first == context && running.second != self; });
    });
}

} // namespace

// When this returns, no other thread is inside a handler of the context. The context is listed
// once however often it is revoked, and it stays listed even after ConnReleaseContext.
void ConnRevokeContext(void* context)
{
    Layer& layer = TheLayer();
    std::unique_lock delivery(layer.deliveryMutex);
    if (std::find(layer.revoked.begin(), layer.revoked.end(), context) == layer.revoked.end())
        layer.revoked.push_back(context);
    WaitForDeliveries(delivery, context);
}

int ConnIsContextRevoked(void* context)
{
    Layer& layer = TheLayer();
    std::lock_guard delivery(layer.deliveryMutex);
    return std::find(layer.revoked.begin(), layer.revoked.end(), context) != layer.revoked.end();
}

void ConnReleaseContext(void* context)
{
    Layer& layer = TheLayer();
    // Null is also what records without a context hold, so going on would clear the callbacks of
    // unrelated connections.
    if (context == nullptr)
        return;
    bool wasRevoked = false;
    {
        std::unique_lock delivery(layer.deliveryMutex);
        wasRevoked = std::find(layer.revoked.begin(), layer.revoked.end(), context) != layer.revoked.end();
        // The context is marked revoked while its records are cleared, unless it already was. A
        // mark made here is taken off again at the end, so that a new object at the same address
        // is not mistaken for a revoked one.
        if (!wasRevoked)
            layer.revoked.push_back(context);
        WaitForDeliveries(delivery, context);
    }
    {
        ScopedLock table(layer.tableLock);
        for (size_t i = 1; i < layer.table.size(); ++i)
        {
            ConnRecord* record = layer.table[i].get();
            if (record->context == context)
            {
                // The connection itself stays open; only its link to the owner is cut.
                record->callback = nullptr;
                record->context = nullptr;
            }
        }
    }
    if (!wasRevoked)
    {
        std::lock_guard delivery(layer.deliveryMutex);
        layer.revoked.erase(std::find(layer.revoked.begin(), layer.revoked.end(), context));
    }
}

namespace
{

std::string HistoryKey(uint32_t address, uint16_t port)
{
    char dotted[INET_ADDRSTRLEN] = "";
    in_addr value{address};
    inet_ntop(AF_INET, &value, dotted, sizeof dotted);
    return std::string(dotted) + ":" + std::to_string(ntohs(port));
}

} // namespace

void ConnNoteAddress(uint32_t address, uint16_t port, uint32_t event, uint32_t tick)
{
    Layer& layer = TheLayer();
    ScopedLock history(layer.historyLock);
    // One entry is kept for each address and port, so a newer event replaces the older one.
    layer.history[HistoryKey(address, port)] = {event, tick};
}

// Returns 0 and leaves both outputs untouched when nothing was noted for the address. Address and
// port are in network byte order, as in ConnNoteAddress, or the keys would not match.
int ConnGetAddressHistory(uint32_t address, uint16_t port, uint32_t* event, uint32_t* tick)
{
    Layer& layer = TheLayer();
    ScopedLock history(layer.historyLock);
    auto entry = layer.history.find(HistoryKey(address, port));
    if (entry == layer.history.end())
        return 0;
    *event = entry->second.event;
    *tick = entry->second.tick;
    return 1;
}

void ConnSetBufferSizes(int32_t first, int32_t second)
{
    // ConnListen reads these when it opens a socket, so a change reaches listeners opened
    // afterwards.
    Layer& layer = TheLayer();
    layer.firstBufferSize = first;
    layer.secondBufferSize = second;
}

void ConnSetEventsEnabled(int enabled)
{
    TheLayer().eventsEnabled = enabled;
}

void ConnSetConnectTimeout(uint32_t milliseconds)
{
    TheLayer().connectTimeout = milliseconds;
}

void ConnAddPriority(int32_t delta)
{
    // The changes add up, so several callers can each raise the value and later lower it by the
    // same amount. While the sum is above zero, connects without their own pacing start at once.
    TheLayer().priority += delta;
}

int NetInit()
{
    const int started = ConnStart();
    ConnSetEventsEnabled(1);
    return started;
}

void NetShutdown()
{
    // 0: another thread's shutdown is under way and stops the layer.
    (void)ConnShutdown();
    ConnSetEventsEnabled(0);
}

// Address and port are expected in network byte order, since NetMakeAddress copies them
// unconverted.
ConnHandle NetConnect(uint32_t address, uint16_t port, ConnCallback callback, void* context, const uint8_t* data,
                      uint32_t length)
{
    sockaddr_in record{};
    NetMakeAddress(address, port, &record);
    return ConnConnect(&record, callback, context, data, length);
}

ConnHandle NetConnect(uint32_t address, uint16_t port, ConnCallback callback, void* context, const uint8_t* data,
                      uint32_t length, ConnectPacing pacing)
{
    sockaddr_in record{};
    NetMakeAddress(address, port, &record);
    return ConnConnect(&record, callback, context, data, length, pacing);
}

void NetSend(ConnHandle handle, const uint8_t* data, uint32_t length)
{
    ConnSend(handle, data, length);
}

void NetClose(ConnHandle handle)
{
    if (ConnRecord* record = LockConn(handle))
    {
        // Only the wish is recorded here. The socket is still open when this returns, so
        // NetIsClosed can answer 0 for a while.
        record->closeRequested = 1;
        UnlockConn(record);
    }
}

void NetCloseConnection(ConnHandle handle)
{
    NetClose(handle);
}

int NetIsClosed(ConnHandle handle)
{
    ConnRecord* record = LockConn(handle);
    if (!record)
        return 1;
    // A queued connect has no socket yet but is not closed, hence the test of the state. An
    // unknown handle counts as closed.
    const int closed = record->socket < 0 && record->state != k_connStateQueued;
    UnlockConn(record);
    return closed;
}

int NetListen(uint16_t port, ConnCallback callback, void* context, int reuse)
{
    return ConnListen(port, callback, context, 1, reuse);
}

int NetSetListening(uint16_t port, int enable, int reuse)
{
    // The two null pointers are what makes ConnListen switch an existing listener instead of
    // registering one.
    return ConnListen(port, nullptr, nullptr, enable, reuse);
}

// Gives the remote address first and the local one second. Without a record or an open socket the
// array is left as it was, so callers should set it beforehand.
void NetGetAddresses(ConnHandle handle, sockaddr_in addresses[2])
{
    ConnRecord* record = LockConn(handle);
    if (!record)
        return;
    {
        ScopedLock table(TheLayer().tableLock);
        if (record->socket >= 0)
        {
            addresses[0] = record->remote;
            addresses[1] = record->local;
        }
    }
    UnlockConn(record);
}

uint32_t NetAddressIP(const sockaddr_in* address, uint16_t* port)
{
    if (port)
        *port = address->sin_port;
    return address->sin_addr.s_addr;
}

void NetMakeAddress(uint32_t address, uint16_t port, sockaddr_in* out)
{
    out->sin_family = AF_INET;
    out->sin_port = port;
    out->sin_addr.s_addr = address;
    std::memset(out->sin_zero, 0, sizeof out->sin_zero);
}

// Gives the address in network byte order, or 0 for a null or empty name and for a failed lookup.
uint32_t NetResolve(const char* hostName)
{
    sockaddr_in record{};
    if (!hostName || !*hostName || !Net::ResolveHostAddress(hostName, &record))
        return 0;
    return record.sin_addr.s_addr;
}

const char* NetFormatAddress(const sockaddr_in* address, char* buffer, uint32_t size)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    std::snprintf(buffer, size, "%s:%u", dotted, static_cast<unsigned>(ntohs(address->sin_port)));
    return buffer;
}

} // namespace Velmoran::Downloader
