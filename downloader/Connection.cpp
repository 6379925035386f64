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
    ScopedLock state(TheLayer().stateLock);
    if (TheLayer().stopping)
        return 0;
    if (TheLayer().running)
        return 1;
    {
        ScopedLock list(TheLayer().listLock);
        TheLayer().connections.clear();
        TheLayer().closing.clear();
        TheLayer().listeners.clear();
        TheLayer().disabledListeners.clear();
    }
    Net::Startup();
    TheLayer().stopRequest = false;
    if (!Thread::Create(NetworkThread, nullptr, &TheLayer().thread))
        return 0;
    TheLayer().running = true;
    TheLayer().live = true;
    return 1;
}

int ConnShutdown()
{
    ScopedLock state(TheLayer().stateLock);
    if (!TheLayer().running)
        return 1;
    if (TheLayer().stopping)
        return 0;
    TheLayer().stopping = true;
    TheLayer().live = false;
    TheLayer().stopRequest = true;
    Thread::Join(TheLayer().thread);
    Thread::Release(TheLayer().thread);
    TheLayer().thread = nullptr;
    {
        ScopedLock list(TheLayer().listLock);
        TheLayer().connections.clear();
        TheLayer().closing.clear();
        TheLayer().listeners.clear();
        TheLayer().disabledListeners.clear();
        ScopedLock table(TheLayer().tableLock);
        for (size_t i = 1; i < TheLayer().table.size(); ++i)
        {
            ConnRecord* record = TheLayer().table[i].get();
            if ((record->handle & k_indexMask) == 0)
                continue;
            CloseRecordSocket(record);
            record->state = k_connStateClosed;
            ReleaseQueues(record);
        }
        TheLayer().table.clear();
        TheLayer().table.shrink_to_fit();
        TheLayer().lockCounter = 0;
    }
    for (const Accepted& accepted : TheLayer().accepted)
    {
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
    }
    TheLayer().accepted.clear();
    TheLayer().inProgress = 0;
    Net::Cleanup();
    TheLayer().running = false;
    TheLayer().stopping = false;
    TheLayer().report.clear();
    return 1;
}

int ConnListen(uint16_t port, ConnCallback callback, void* context, int enable, int reuse)
{
    if (!TheLayer().live)
        return 0;
    auto find = [port](std::vector<ConnHandle>& list) -> ConnHandle {
        ScopedLock table(TheLayer().tableLock);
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
    ScopedLock list(TheLayer().listLock);
    bool wasEnabled = true;
    ConnHandle handle = find(TheLayer().listeners);
    if (!handle)
    {
        handle = find(TheLayer().disabledListeners);
        wasEnabled = false;
    }
    ConnRecord* record = nullptr;
    if (handle)
    {
        record = LockConn(handle);
        if (callback || context || (wasEnabled == (enable != 0)))
        {
            (wasEnabled ? TheLayer().listeners : TheLayer().disabledListeners).push_back(handle);
            UnlockConn(record);
            return callback || context ? 0 : 1;
        }
    }
    else
    {
        // A new slot may have to wait for the table to grow, which waits for the network thread,
        // which needs the list lock: take the slot without it.
        TheLayer().listLock.Unlock();
        handle = NewConn();
        TheLayer().listLock.Lock();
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
        record->state = k_connStateListenerDisabled;
        CloseRecordSocket(record);
    }
    else
    {
        int32_t socket = -1;
        const bool listening =
            Net::Listen(port, &socket, reuse != 0, 10, TheLayer().firstBufferSize, TheLayer().secondBufferSize);
        if (!listening)
        {
            UnlockConn(record);
            FreeConn(handle);
            return 0;
        }
        {
            ScopedLock send(TheLayer().sendLock);
            record->socket = socket;
        }
        record->state = k_connStateListening;
        ++TheLayer().listenersOpened;
    }
    (enable ? TheLayer().listeners : TheLayer().disabledListeners).push_back(handle);
    UnlockConn(record);
    return result;
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length)
{
    return ConnConnect(address, callback, context, data, length,
                       ConnectPacing{.timeoutMilliseconds = TheLayer().connectTimeout, .priority = TheLayer().priority});
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length, ConnectPacing pacing)
{
    if (!TheLayer().live)
        return 0;
    const ConnHandle handle = NewConn();
    ConnRecord* record = LockConn(handle);
    if (!record)
        return 0;
    ++TheLayer().connectsStarted;
    Note(*address, k_addressConnectStarted);
    record->callback = callback;
    record->context = context;
    if (data && length)
    {
        ScopedLock send(TheLayer().sendLock);
        record->sendQueue.emplace_back(data, data + length);
        record->queuedBytes = length;
    }
    record->remote = *address;
    record->outgoing = 1;
    record->connectDeadline = pacing.timeoutMilliseconds;
    if (pacing.priority > 0)
    {
        TheLayer().lastPacedStart = TickMilliseconds();
        StartConnect(record);
    }
    else
        record->state = k_connStateQueued;
    {
        ScopedLock list(TheLayer().listLock);
        TheLayer().connections.push_back(handle);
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

uint64_t ConnQueuedBytes(ConnHandle handle)
{
    ScopedLock table(TheLayer().tableLock);
    ScopedLock send(TheLayer().sendLock);
    if (handle == 0)
    {
        uint64_t total = 0;
        for (size_t i = 1; i < TheLayer().table.size(); ++i)
        {
            const ConnRecord* record = TheLayer().table[i].get();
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
    if (buffer.size() + line.size() <= limit)
        buffer += line;
}

} // namespace

int ConnGetStats(ConnStats* stats)
{
    ScopedLock state(TheLayer().stateLock);
    if (!TheLayer().running || TheLayer().stopping)
        return 0;
    ScopedLock list(TheLayer().listLock);
    ScopedLock table(TheLayer().tableLock);
    ScopedLock history(TheLayer().historyLock);
    if (TheLayer().table.empty())
        return 0;
    ConnStats result{};
    result.reportNumber = TheLayer().reports;
    result.connectsStarted = TheLayer().connectsStarted;
    result.connectionsClosed = TheLayer().closed;
    result.connectionsAccepted = TheLayer().acceptedCount;
    result.listenersOpened = TheLayer().listenersOpened;
    result.connectFailures = TheLayer().connectFailures;
    result.acceptFailures = TheLayer().acceptFailures;
    std::string listeners, pending, closing, active;
    for (ConnHandle handle : TheLayer().connections)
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
    for (ConnHandle handle : TheLayer().closing)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.closing;
            AddLine(closing, 4096, Describe(*record));
        }
    }
    for (ConnHandle handle : TheLayer().listeners)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.listeners;
            AddLine(listeners, 1024, Describe(*record));
        }
    }
    TheLayer().report = listeners + pending + closing + active;
    if (!TheLayer().report.empty())
    {
        result.reportNumber = ++TheLayer().reports;
        result.report = TheLayer().report.c_str();
    }
    *stats = result;
    return 1;
}

uint32_t ConnTakeLongestHandlerMicros()
{
    return TheLayer().longestHandlerMicros.exchange(0);
}

namespace
{

// Under the delivery mutex: waits until no other thread runs a handler of the context (the
// caller's own handler, if it revokes from inside one, goes on).
void WaitForDeliveries(std::unique_lock<std::mutex>& delivery, void* context)
{
    const std::thread::id self = std::this_thread::get_id();
    TheLayer().deliveryEnded.wait(delivery, [&] {
        return std::none_of(TheLayer().delivering.begin(), TheLayer().delivering.end(),
                            [&](const auto& running) { return running.first == context && running.second != self; });
    });
}

} // namespace

void ConnRevokeContext(void* context)
{
    std::unique_lock delivery(TheLayer().deliveryMutex);
    if (std::find(TheLayer().revoked.begin(), TheLayer().revoked.end(), context) == TheLayer().revoked.end())
        TheLayer().revoked.push_back(context);
    WaitForDeliveries(delivery, context);
}

int ConnIsContextRevoked(void* context)
{
    std::lock_guard delivery(TheLayer().deliveryMutex);
    return std::find(TheLayer().revoked.begin(), TheLayer().revoked.end(), context) != TheLayer().revoked.end();
}

void ConnReleaseContext(void* context)
{
    if (context == nullptr)
        return;
    bool wasRevoked = false;
    {
        std::unique_lock delivery(TheLayer().deliveryMutex);
        wasRevoked = std::find(TheLayer().revoked.begin(), TheLayer().revoked.end(), context) != TheLayer().revoked.end();
        if (!wasRevoked)
            TheLayer().revoked.push_back(context);
        WaitForDeliveries(delivery, context);
    }
    {
        ScopedLock table(TheLayer().tableLock);
        for (size_t i = 1; i < TheLayer().table.size(); ++i)
        {
            ConnRecord* record = TheLayer().table[i].get();
            if (record->context == context)
            {
                record->callback = nullptr;
                record->context = nullptr;
            }
        }
    }
    if (!wasRevoked)
    {
        std::lock_guard delivery(TheLayer().deliveryMutex);
        TheLayer().revoked.erase(std::find(TheLayer().revoked.begin(), TheLayer().revoked.end(), context));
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
    ScopedLock history(TheLayer().historyLock);
    TheLayer().history[HistoryKey(address, port)] = {event, tick};
}

int ConnGetAddressHistory(uint32_t address, uint16_t port, uint32_t* event, uint32_t* tick)
{
    ScopedLock history(TheLayer().historyLock);
    auto entry = TheLayer().history.find(HistoryKey(address, port));
    if (entry == TheLayer().history.end())
        return 0;
    *event = entry->second.event;
    *tick = entry->second.tick;
    return 1;
}

void ConnSetBufferSizes(int32_t first, int32_t second)
{
    TheLayer().firstBufferSize = first;
    TheLayer().secondBufferSize = second;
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
    TheLayer().priority += delta;
}

int NetInit()
{
    ConnStart();
    ConnSetEventsEnabled(1);
    return 1;
}

void NetShutdown()
{
    ConnShutdown();
    ConnSetEventsEnabled(0);
}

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
    return ConnListen(port, nullptr, nullptr, enable, reuse);
}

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
