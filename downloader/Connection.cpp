#include "downloader/ConnectionInternal.h"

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

struct ConnRecord
{
    std::atomic<uint32_t> handle{0};
    uint32_t lockCount = 0; // table lock
    std::atomic<uint32_t> closeRequested{0};
    std::atomic<uint32_t> state{0};
    std::atomic<int32_t> socket{-1}; // changed under the send lock while the record is listed
    sockaddr_in remote{};            // written under the table lock once the record is listed
    sockaddr_in local{};
    uint16_t listenPort = 0;
    uint32_t outgoing = 0;
    void* context = nullptr;
    ConnCallback callback = nullptr;
    std::deque<std::vector<uint8_t>> sendQueue; // send lock
    uint64_t queuedBytes = 0;                   // send lock
    std::vector<uint8_t> unconsumed;            // network thread
    uint32_t lingerDeadline = 0;
    uint32_t connectDeadline = 0;

    void Reset(uint32_t newHandle)
    {
        lockCount = 0;
        closeRequested = 0;
        state = k_connStateNew;
        socket = -1;
        remote = {};
        local = {};
        listenPort = 0;
        outgoing = 0;
        context = nullptr;
        callback = nullptr;
        sendQueue.clear();
        queuedBytes = 0;
        unconsumed.clear();
        lingerDeadline = 0;
        connectDeadline = 0;
        handle = newHandle;
    }
};

namespace
{

constexpr uint32_t k_initialSlots = 64;
constexpr uint32_t k_maxSlots = 65536;
constexpr uint32_t k_generationStep = 65536;
constexpr uint32_t k_indexMask = 0xFFFF;
constexpr uint32_t k_batchSize = 32;
constexpr uint32_t k_listenerBatch = 16;
constexpr uint32_t k_receiveSize = 8192;
constexpr size_t k_unconsumedLimit = 65536;
constexpr int32_t k_maxInProgress = 40;
constexpr uint32_t k_paceMilliseconds = 250;
constexpr uint32_t k_lingerMilliseconds = 5000;
constexpr uint32_t k_growthWaits = 1981;

struct Accepted
{
    ConnCallback callback;
    void* context;
    int32_t socket;
    sockaddr_in address;
};

struct HistoryEntry
{
    uint32_t event;
    uint32_t tick;
};

struct Layer
{
    // Lock order: state, list, table, then send or history.
    RecursiveMutex stateLock;
    RecursiveMutex listLock;
    RecursiveMutex tableLock;
    RecursiveMutex sendLock;
    RecursiveMutex historyLock;
    RecursiveMutex revokedLock;

    std::vector<std::unique_ptr<ConnRecord>> table; // table lock
    uint32_t cursor = 0;
    uint32_t lockCounter = 0;
    std::atomic<bool> growing{false};

    std::deque<ConnHandle> connections; // list lock
    std::deque<ConnHandle> closing;
    std::vector<ConnHandle> listeners;
    std::vector<ConnHandle> disabledListeners;

    std::vector<Accepted> accepted; // network thread

    std::atomic<int32_t> inProgress{0};
    std::atomic<uint32_t> lastPacedStart{0};
    std::atomic<int32_t> priority{0};
    std::atomic<uint32_t> connectTimeout{0};
    std::atomic<int32_t> firstBufferSize{8192};
    std::atomic<int32_t> secondBufferSize{32768};
    std::atomic<int> eventsEnabled{1};

    std::vector<void*> revoked; // revoked lock
    std::map<std::string, HistoryEntry> history; // history lock

    std::atomic<uint32_t> reports{0};
    std::atomic<uint32_t> longestHandlerMicros{0};
    std::atomic<uint32_t> connectsStarted{0};
    std::atomic<uint32_t> closed{0};
    std::atomic<uint32_t> acceptedCount{0};
    std::atomic<uint32_t> listenersOpened{0};
    std::atomic<uint32_t> connectFailures{0};
    std::atomic<uint32_t> acceptFailures{0};
    std::string report; // state lock

    // State lock.
    bool running = false;
    bool stopping = false;
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> live{false}; // running, readable without the state lock
    ThreadRecord* thread = nullptr;
};

Layer s_layer;

void ShutdownAtExit()
{
    ConnShutdown();
    s_layer.eventsEnabled = 0;
}

// Declared after the layer, so that process exit stops the thread before the layer goes.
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

bool Later(uint32_t now, uint32_t deadline)
{
    return static_cast<int32_t>(now - deadline) >= 0;
}

// Under the table lock: the record the handle names, or null when stale.
ConnRecord* Slot(ConnHandle handle)
{
    const uint32_t index = handle & k_indexMask;
    if (handle == 0 || index == 0 || index >= s_layer.table.size())
        return nullptr;
    ConnRecord* record = s_layer.table[index].get();
    return record->handle == handle ? record : nullptr;
}

void CloseRecordSocket(ConnRecord* record)
{
    ScopedLock send(s_layer.sendLock);
    int32_t socket = record->socket;
    Net::CloseSocket(&socket);
    record->socket = -1;
}

void ReleaseQueues(ConnRecord* record)
{
    ScopedLock send(s_layer.sendLock);
    record->sendQueue.clear();
    record->queuedBytes = 0;
    record->unconsumed.clear();
    record->unconsumed.shrink_to_fit();
}

int Deliver(ConnRecord* record, int event, const uint8_t* data = nullptr, uint32_t* length = nullptr)
{
    if (!record->callback || !s_layer.eventsEnabled || ConnIsContextRevoked(record->context))
        return 0;
    // Timed on the real clock: what it bounds is how long a handler (and every lock it waits
    // for) holds the network thread, whatever clock the downloader's timing reads.
    const auto start = std::chrono::steady_clock::now();
    const int result = record->callback(record->handle, &record->remote, event, record->context, data, length);
    const auto micros = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    uint32_t longest = s_layer.longestHandlerMicros.load();
    while (micros > longest && !s_layer.longestHandlerMicros.compare_exchange_weak(longest, micros))
    {
    }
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
    ScopedLock table(s_layer.tableLock);
    if (haveLocal)
        record->local = local;
    if (haveRemote)
        record->remote = remote;
}

void CreateTable()
{
    s_layer.table.clear();
    s_layer.table.reserve(k_initialSlots);
    for (uint32_t i = 0; i < k_initialSlots; ++i)
    {
        s_layer.table.push_back(std::make_unique<ConnRecord>());
        s_layer.table.back()->handle = i == 0 ? 0xFFFFFFFFu : k_generationStep;
    }
    s_layer.cursor = 0;
}

void StartConnect(ConnRecord* record)
{
    if (record->connectDeadline != 0)
        record->connectDeadline += TickMilliseconds();
    ++s_layer.inProgress;
    sockaddr_in remote = record->remote;
    int32_t socket = -1;
    const bool connected = Net::Connect(&remote, &socket, s_layer.firstBufferSize, s_layer.secondBufferSize, false);
    {
        ScopedLock send(s_layer.sendLock);
        record->socket = socket;
    }
    if (connected)
    {
        ReadAddresses(record);
        record->state = k_connStateConnected;
        Note(record->remote, k_addressConnected);
        --s_layer.inProgress;
        Deliver(record, k_connEventConnected);
    }
    else if (socket < 0)
    {
        record->state = k_connStateConnectFailed;
        Note(record->remote, k_addressConnectFailed);
        --s_layer.inProgress;
        ++s_layer.connectFailures;
        Deliver(record, k_connEventFailed);
    }
    else
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        {
            ScopedLock table(s_layer.tableLock);
            record->local = local;
        }
        record->state = k_connStateConnecting;
    }
}

void FailConnect(ConnRecord* record)
{
    Note(record->remote, k_addressConnectFailed);
    CloseRecordSocket(record);
    --s_layer.inProgress;
    record->state = k_connStateConnectFailed;
    ++s_layer.connectFailures;
    Deliver(record, k_connEventFailed);
}

void FinishConnect(ConnRecord* record, uint32_t flags, uint32_t now)
{
    const int32_t pending = Net::GetPendingError(record->socket, flags);
    if (pending == 0)
    {
        if (record->connectDeadline != 0 && Later(now, record->connectDeadline))
            FailConnect(record);
        return;
    }
    if (pending < 0)
    {
        FailConnect(record);
        return;
    }
    record->state = k_connStateConnected;
    ReadAddresses(record);
    Note(record->remote, k_addressConnected);
    --s_layer.inProgress;
    Deliver(record, k_connEventConnected);
}

void Receive(ConnRecord* record, bool readable)
{
    // A handler that left this much unconsumed is behind: further bytes wait in the socket, so
    // the peer's sending slows, until the handler takes what it was offered.
    const bool behind = record->unconsumed.size() >= k_unconsumedLimit;
    uint8_t buffer[k_receiveSize];
    uint32_t received = 0;
    if (readable && !behind)
    {
        const ssize_t got = recv(record->socket, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            CloseRecordSocket(record);
            return;
        }
        received = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    if (received == 0 && record->unconsumed.empty())
        return;
    std::vector<uint8_t> joined;
    const uint8_t* data = buffer;
    uint32_t total = received;
    if (!record->unconsumed.empty())
    {
        joined.swap(record->unconsumed);
        joined.insert(joined.end(), buffer, buffer + received);
        data = joined.data();
        total = static_cast<uint32_t>(joined.size());
    }
    uint32_t consumed = total;
    if (record->callback && s_layer.eventsEnabled && !ConnIsContextRevoked(record->context))
        Deliver(record, k_connEventData, data, &consumed);
    if (consumed < total)
        record->unconsumed.assign(data + consumed, data + total);
}

void WriteFirst(ConnRecord* record)
{
    std::vector<uint8_t>& front = record->sendQueue.front();
    const ssize_t sent = Net::Send(record->socket, front.data(), front.size());
    if (sent < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            int32_t socket = record->socket;
            Net::CloseSocket(&socket);
            record->socket = -1;
        }
        return;
    }
    record->queuedBytes -= static_cast<uint64_t>(sent);
    if (static_cast<size_t>(sent) < front.size())
        front.erase(front.begin(), front.begin() + sent);
    else
        record->sendQueue.pop_front();
}

// Under the list and table locks.
bool MoveDeadConnections()
{
    bool moved = false;
    std::deque<ConnHandle> kept;
    for (ConnHandle handle : s_layer.connections)
    {
        ConnRecord* record = Slot(handle);
        if (!record)
            continue;
        const uint32_t state = record->state;
        if ((record->socket < 0 && state != k_connStateQueued) || state == k_connStateConnectFailed ||
            state == k_connStateClosing || state == k_connStateClosed)
        {
            s_layer.closing.push_back(handle);
            ++s_layer.closed;
            moved = true;
        }
        else if (record->closeRequested)
        {
            if (state == k_connStateConnecting)
                --s_layer.inProgress;
            record->state = k_connStateClosing;
            s_layer.closing.push_back(handle);
            ++s_layer.closed;
            moved = true;
        }
        else
            kept.push_back(handle);
    }
    s_layer.connections.swap(kept);
    return moved;
}

void AdvanceClosing(uint32_t now)
{
    ConnHandle notify = 0;
    {
        ScopedLock list(s_layer.listLock);
        ScopedLock table(s_layer.tableLock);
        for (auto entry = s_layer.closing.begin(); entry != s_layer.closing.end();)
        {
            ConnRecord* record = Slot(*entry);
            if (!record)
            {
                entry = s_layer.closing.erase(entry);
                continue;
            }
            if (record->lockCount > 0)
            {
                ++entry;
                continue;
            }
            if (record->socket >= 0)
            {
                CloseRecordSocket(record);
                ++entry;
                continue;
            }
            const uint32_t state = record->state;
            if (state == k_connStateConnectFailed)
                record->state = k_connStateClosed;
            else if (state == k_connStateConnected || state == k_connStateListening ||
                     state == k_connStateListenerDisabled)
                record->state = k_connStateClosing;
            else if (state == k_connStateClosed)
            {
                record->state = k_connStateLingering;
                record->lingerDeadline = now + k_lingerMilliseconds;
            }
            else if (state == k_connStateLingering && Later(now, record->lingerDeadline))
            {
                ReleaseQueues(record);
                FreeConn(*entry);
                entry = s_layer.closing.erase(entry);
                continue;
            }
            if (record->state == k_connStateClosing)
            {
                notify = *entry;
                break;
            }
            ++entry;
        }
    }
    if (notify == 0)
        return;
    if (ConnRecord* record = LockConn(notify))
    {
        Deliver(record, k_connEventClosed);
        record->state = k_connStateClosed;
        UnlockConn(record);
    }
}

void CreateAccepted(const Accepted& accepted)
{
    const ConnHandle handle = NewConn();
    ConnRecord* record = LockConn(handle);
    if (!record)
    {
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
        return;
    }
    ++s_layer.acceptedCount;
    record->callback = accepted.callback;
    record->context = accepted.context;
    record->remote = accepted.address;
    socklen_t length = sizeof record->local;
    getsockname(accepted.socket, reinterpret_cast<sockaddr*>(&record->local), &length);
    Net::SetNonBlocking(accepted.socket);
    record->socket = accepted.socket;
    record->state = k_connStateConnected;
    {
        ScopedLock list(s_layer.listLock);
        s_layer.connections.push_back(handle);
    }
    Deliver(record, k_connEventConnected);
    UnlockConn(record);
}

struct PhaseTimer
{
    uint32_t interval = 0;
    uint32_t last = 0;
    bool ran = false;

    // True when the phase is due; else lowers the wait to the time left.
    bool Due(uint32_t now, uint32_t& wait) const
    {
        if (!ran || now - last >= interval)
            return true;
        wait = std::min(wait, interval - (now - last));
        return false;
    }
};

void ListenerPhase(uint32_t now, PhaseTimer& timer, uint32_t& wait)
{
    if (!timer.Due(now, wait))
        return;
    timer.ran = true;
    timer.last = now;
    std::vector<ConnRecord*> batch;
    {
        ScopedLock list(s_layer.listLock);
        ScopedLock table(s_layer.tableLock);
        for (ConnHandle handle : s_layer.listeners)
        {
            ConnRecord* record = Slot(handle);
            if (batch.size() < k_listenerBatch && record && record->socket >= 0 &&
                record->state == k_connStateListening)
            {
                ++record->lockCount;
                batch.push_back(record);
            }
        }
    }
    bool acceptedAny = false;
    if (!batch.empty())
    {
        std::vector<int32_t> sockets;
        for (ConnRecord* record : batch)
            sockets.push_back(record->socket);
        std::vector<uint32_t> flags(sockets.size());
        int32_t count = static_cast<int32_t>(sockets.size());
        Net::WaitSockets(sockets.data(), flags.data(), &count, 0);
        for (size_t i = 0; i < batch.size(); ++i)
        {
            if (!(flags[i] & Net::k_readable))
                continue;
            Accepted accepted{batch[i]->callback, batch[i]->context, -1, {}};
            if (!Net::Accept(sockets[i], &accepted.socket, &accepted.address))
            {
                ++s_layer.acceptFailures;
                continue;
            }
            s_layer.accepted.push_back(accepted);
            Note(accepted.address, k_addressAccepted);
            acceptedAny = true;
        }
    }
    timer.interval = std::min<uint32_t>(acceptedAny ? timer.interval / 2 : timer.interval + 20, 100);
    wait = std::min(wait, timer.interval);
    ScopedLock table(s_layer.tableLock);
    for (ConnRecord* record : batch)
        --record->lockCount;
}

void ConnectionPhase(uint32_t now, uint32_t& interval, uint32_t& wait)
{
    std::vector<ConnRecord*> batch;
    ConnHandle toStart = 0;
    {
        ScopedLock list(s_layer.listLock);
        ScopedLock table(s_layer.tableLock);
        if (s_layer.connections.empty())
            return;
        std::vector<ConnHandle> passed, collected;
        bool chosen = false;
        const size_t walk = s_layer.connections.size();
        for (size_t i = 0; i < walk && batch.size() < k_batchSize; ++i)
        {
            const ConnHandle handle = s_layer.connections.front();
            s_layer.connections.pop_front();
            ConnRecord* record = Slot(handle);
            if (!record)
                continue;
            const uint32_t state = record->state;
            if (state == k_connStateQueued)
            {
                uint32_t last = s_layer.lastPacedStart;
                if (static_cast<int32_t>(last - now) > 0 || now - last > 1000)
                    last = now - k_paceMilliseconds;
                if (!chosen && now - last >= k_paceMilliseconds)
                {
                    if (s_layer.inProgress < k_maxInProgress)
                    {
                        chosen = true;
                        toStart = handle;
                    }
                    last = now;
                }
                s_layer.lastPacedStart = last;
                if (toStart != handle)
                    passed.push_back(handle);
                continue;
            }
            if ((state == k_connStateConnecting || state == k_connStateConnected) && record->socket >= 0)
            {
                ++record->lockCount;
                batch.push_back(record);
                collected.push_back(handle);
                continue;
            }
            passed.push_back(handle);
        }
        s_layer.connections.insert(s_layer.connections.end(), passed.begin(), passed.end());
        s_layer.connections.insert(s_layer.connections.end(), collected.begin(), collected.end());
        if (toStart)
            s_layer.connections.push_back(toStart);
    }
    if (toStart)
    {
        if (ConnRecord* record = LockConn(toStart))
        {
            if (record->state == k_connStateQueued && !record->closeRequested)
                StartConnect(record);
            UnlockConn(record);
        }
    }
    if (batch.empty())
        return;
    std::vector<int32_t> sockets;
    for (ConnRecord* record : batch)
        sockets.push_back(record->socket);
    std::vector<uint32_t> flags(sockets.size());
    int32_t count = static_cast<int32_t>(sockets.size());
    const bool ready = Net::WaitSockets(sockets.data(), flags.data(), &count, 0);
    // Every record is visited, ready or not: a connect that never becomes ready still meets its
    // deadline.
    for (size_t i = 0; i < batch.size(); ++i)
    {
        ConnRecord* record = batch[i];
        if (record->state == k_connStateConnecting)
        {
            FinishConnect(record, flags[i], now);
            continue;
        }
        // Bytes a handler left are offered again with the next ones, or alone once there are
        // so many that the socket is no longer read.
        const bool readable = (flags[i] & Net::k_readable) != 0;
        if ((readable || record->unconsumed.size() >= k_unconsumedLimit) && record->socket >= 0)
            Receive(record, readable);
        ScopedLock send(s_layer.sendLock);
        if ((flags[i] & Net::k_writable) && record->socket >= 0 && !record->sendQueue.empty())
            WriteFirst(record);
    }
    interval = std::min<uint32_t>(ready ? interval / 4 : interval + 10, 100);
    wait = std::min(wait, interval);
    ScopedLock list(s_layer.listLock);
    ScopedLock table(s_layer.tableLock);
    for (ConnRecord* record : batch)
        --record->lockCount;
}

uint32_t NetworkThread(void*)
{
    uint32_t housekeepingWait = 100, listenerWait = 100, connectionWait = 100;
    PhaseTimer housekeeping, listener;
    uint32_t connectionInterval = 0;
    uint32_t zeroCycles = 0;
    while (!s_layer.stopRequest)
    {
        const uint32_t now = TickMilliseconds();
        {
            ScopedLock table(s_layer.tableLock);
            if (s_layer.growing)
            {
                s_layer.tableLock.Unlock();
                Thread::Sleep(1);
                s_layer.tableLock.Lock();
                continue;
            }
            ++s_layer.lockCounter;
        }
        if (housekeeping.Due(now, housekeepingWait))
        {
            housekeeping.ran = true;
            housekeeping.last = now;
            housekeeping.interval = 100;
            bool moved;
            {
                ScopedLock list(s_layer.listLock);
                ScopedLock table(s_layer.tableLock);
                moved = MoveDeadConnections();
            }
            if (moved)
                housekeeping.interval = 0;
            AdvanceClosing(now);
            housekeepingWait = std::min(housekeepingWait, housekeeping.interval);
        }
        ListenerPhase(now, listener, listenerWait);
        ConnectionPhase(now, connectionInterval, connectionWait);
        {
            ScopedLock table(s_layer.tableLock);
            --s_layer.lockCounter;
        }
        while (!s_layer.accepted.empty())
        {
            const Accepted accepted = s_layer.accepted.back();
            s_layer.accepted.pop_back();
            CreateAccepted(accepted);
        }
        uint32_t sleep = std::min({housekeepingWait, listenerWait, connectionWait});
        if (sleep == 0)
        {
            if (++zeroCycles < 3)
                continue;
            zeroCycles = 0;
            sleep = 10;
        }
        Thread::Sleep(std::clamp<uint32_t>(sleep, 10, 100));
    }
    return 0;
}

} // namespace

int ConnStart()
{
    ScopedLock state(s_layer.stateLock);
    if (s_layer.stopping)
        return 0;
    if (s_layer.running)
        return 1;
    {
        ScopedLock list(s_layer.listLock);
        s_layer.connections.clear();
        s_layer.closing.clear();
        s_layer.listeners.clear();
        s_layer.disabledListeners.clear();
    }
    Net::Startup();
    s_layer.stopRequest = false;
    if (!Thread::Create(NetworkThread, nullptr, &s_layer.thread))
        return 0;
    s_layer.running = true;
    s_layer.live = true;
    return 1;
}

int ConnShutdown()
{
    ScopedLock state(s_layer.stateLock);
    if (!s_layer.running)
        return 1;
    if (s_layer.stopping)
        return 0;
    s_layer.stopping = true;
    s_layer.live = false;
    s_layer.stopRequest = true;
    Thread::Join(s_layer.thread);
    Thread::Release(s_layer.thread);
    s_layer.thread = nullptr;
    {
        ScopedLock list(s_layer.listLock);
        s_layer.connections.clear();
        s_layer.closing.clear();
        s_layer.listeners.clear();
        s_layer.disabledListeners.clear();
        ScopedLock table(s_layer.tableLock);
        for (size_t i = 1; i < s_layer.table.size(); ++i)
        {
            ConnRecord* record = s_layer.table[i].get();
            if ((record->handle & k_indexMask) == 0)
                continue;
            CloseRecordSocket(record);
            record->state = k_connStateClosed;
            ReleaseQueues(record);
        }
        s_layer.table.clear();
        s_layer.table.shrink_to_fit();
        s_layer.lockCounter = 0;
    }
    for (const Accepted& accepted : s_layer.accepted)
    {
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
    }
    s_layer.accepted.clear();
    s_layer.inProgress = 0;
    Net::Cleanup();
    s_layer.running = false;
    s_layer.stopping = false;
    s_layer.report.clear();
    return 1;
}

ConnHandle NewConn()
{
    if (!s_layer.live)
        return 0;
    ScopedLock table(s_layer.tableLock);
    if (s_layer.table.empty())
        CreateTable();
    const uint32_t size = static_cast<uint32_t>(s_layer.table.size());
    uint32_t index = 0;
    for (uint32_t step = 1; step < size; ++step)
    {
        uint32_t candidate = s_layer.cursor + step;
        if (candidate >= size)
            candidate = candidate - size + 1;
        if (candidate == 0 || candidate >= size)
            continue;
        if ((s_layer.table[candidate]->handle & k_indexMask) == 0)
        {
            index = candidate;
            break;
        }
    }
    if (index == 0)
    {
        if (size >= k_maxSlots)
            return 0;
        s_layer.growing = true;
        uint32_t waits = 0;
        while (s_layer.lockCounter != 0)
        {
            if (++waits > k_growthWaits)
            {
                std::fprintf(stderr, "Deadlocked in NewConn (waiting for %d locks)\n",
                             static_cast<int>(s_layer.lockCounter));
                s_layer.growing = false;
                return 0;
            }
            s_layer.tableLock.Unlock();
            Thread::Sleep(5);
            s_layer.tableLock.Lock();
        }
        if (s_layer.table.size() == size)
        {
            for (uint32_t i = size; i < size * 2; ++i)
            {
                s_layer.table.push_back(std::make_unique<ConnRecord>());
                s_layer.table.back()->handle = k_generationStep;
            }
        }
        s_layer.growing = false;
        // Another thread may have grown the table and taken this slot meanwhile.
        index = size;
        while (index < s_layer.table.size() && (s_layer.table[index]->handle & k_indexMask) != 0)
            ++index;
        if (index >= s_layer.table.size())
            return 0;
    }
    s_layer.cursor = index;
    ConnRecord* record = s_layer.table[index].get();
    record->Reset(record->handle | index);
    return record->handle;
}

ConnRecord* LockConn(ConnHandle handle)
{
    ScopedLock table(s_layer.tableLock);
    ConnRecord* record = Slot(handle);
    if (record)
    {
        ++record->lockCount;
        ++s_layer.lockCounter;
    }
    return record;
}

void UnlockConn(ConnRecord* record)
{
    if (!record)
        return;
    ScopedLock table(s_layer.tableLock);
    --record->lockCount;
    --s_layer.lockCounter;
}

int FreeConn(ConnHandle handle)
{
    ScopedLock table(s_layer.tableLock);
    ConnRecord* record = Slot(handle);
    if (!record)
        return 0;
    record->handle = (handle & ~k_indexMask) + k_generationStep;
    return 1;
}

uint32_t ConnTableSize()
{
    ScopedLock table(s_layer.tableLock);
    return static_cast<uint32_t>(s_layer.table.size());
}

int ConnListen(uint16_t port, ConnCallback callback, void* context, int enable, int reuse)
{
    if (!s_layer.live)
        return 0;
    auto find = [port](std::vector<ConnHandle>& list) -> ConnHandle {
        ScopedLock table(s_layer.tableLock);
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
    ScopedLock list(s_layer.listLock);
    bool wasEnabled = true;
    ConnHandle handle = find(s_layer.listeners);
    if (!handle)
    {
        handle = find(s_layer.disabledListeners);
        wasEnabled = false;
    }
    ConnRecord* record = nullptr;
    if (handle)
    {
        record = LockConn(handle);
        if (callback || context || (wasEnabled == (enable != 0)))
        {
            (wasEnabled ? s_layer.listeners : s_layer.disabledListeners).push_back(handle);
            UnlockConn(record);
            return callback || context ? 0 : 1;
        }
    }
    else
    {
        // A new slot may have to wait for the table to grow, which waits for the network thread,
        // which needs the list lock: take the slot without it.
        s_layer.listLock.Unlock();
        handle = NewConn();
        s_layer.listLock.Lock();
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
            Net::Listen(port, &socket, reuse != 0, 10, s_layer.firstBufferSize, s_layer.secondBufferSize);
        if (!listening)
        {
            UnlockConn(record);
            FreeConn(handle);
            return 0;
        }
        {
            ScopedLock send(s_layer.sendLock);
            record->socket = socket;
        }
        record->state = k_connStateListening;
        ++s_layer.listenersOpened;
    }
    (enable ? s_layer.listeners : s_layer.disabledListeners).push_back(handle);
    UnlockConn(record);
    return result;
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length)
{
    return ConnConnect(address, callback, context, data, length,
                       ConnectPacing{.timeoutMilliseconds = s_layer.connectTimeout, .priority = s_layer.priority});
}

ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context, const uint8_t* data,
                       uint32_t length, ConnectPacing pacing)
{
    if (!s_layer.live)
        return 0;
    const ConnHandle handle = NewConn();
    ConnRecord* record = LockConn(handle);
    if (!record)
        return 0;
    ++s_layer.connectsStarted;
    Note(*address, k_addressConnectStarted);
    record->callback = callback;
    record->context = context;
    if (data && length)
    {
        ScopedLock send(s_layer.sendLock);
        record->sendQueue.emplace_back(data, data + length);
        record->queuedBytes = length;
    }
    record->remote = *address;
    record->outgoing = 1;
    record->connectDeadline = pacing.timeoutMilliseconds;
    if (pacing.priority > 0)
    {
        s_layer.lastPacedStart = TickMilliseconds();
        StartConnect(record);
    }
    else
        record->state = k_connStateQueued;
    {
        ScopedLock list(s_layer.listLock);
        s_layer.connections.push_back(handle);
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
        ScopedLock send(s_layer.sendLock);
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
    ScopedLock table(s_layer.tableLock);
    ScopedLock send(s_layer.sendLock);
    if (handle == 0)
    {
        uint64_t total = 0;
        for (size_t i = 1; i < s_layer.table.size(); ++i)
        {
            const ConnRecord* record = s_layer.table[i].get();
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
    ScopedLock state(s_layer.stateLock);
    if (!s_layer.running || s_layer.stopping)
        return 0;
    ScopedLock list(s_layer.listLock);
    ScopedLock table(s_layer.tableLock);
    ScopedLock history(s_layer.historyLock);
    if (s_layer.table.empty())
        return 0;
    ConnStats result{};
    result.reportNumber = s_layer.reports;
    result.connectsStarted = s_layer.connectsStarted;
    result.connectionsClosed = s_layer.closed;
    result.connectionsAccepted = s_layer.acceptedCount;
    result.listenersOpened = s_layer.listenersOpened;
    result.connectFailures = s_layer.connectFailures;
    result.acceptFailures = s_layer.acceptFailures;
    std::string listeners, pending, closing, active;
    for (ConnHandle handle : s_layer.connections)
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
    for (ConnHandle handle : s_layer.closing)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.closing;
            AddLine(closing, 4096, Describe(*record));
        }
    }
    for (ConnHandle handle : s_layer.listeners)
    {
        if (const ConnRecord* record = Slot(handle))
        {
            ++result.listeners;
            AddLine(listeners, 1024, Describe(*record));
        }
    }
    s_layer.report = listeners + pending + closing + active;
    if (!s_layer.report.empty())
    {
        result.reportNumber = ++s_layer.reports;
        result.report = s_layer.report.c_str();
    }
    *stats = result;
    return 1;
}

uint32_t ConnTakeLongestHandlerMicros()
{
    return s_layer.longestHandlerMicros.exchange(0);
}

void ConnRevokeContext(void* context)
{
    ScopedLock revoked(s_layer.revokedLock);
    if (std::find(s_layer.revoked.begin(), s_layer.revoked.end(), context) == s_layer.revoked.end())
        s_layer.revoked.push_back(context);
}

int ConnIsContextRevoked(void* context)
{
    ScopedLock revoked(s_layer.revokedLock);
    return std::find(s_layer.revoked.begin(), s_layer.revoked.end(), context) != s_layer.revoked.end();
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
    ScopedLock history(s_layer.historyLock);
    s_layer.history[HistoryKey(address, port)] = {event, tick};
}

int ConnGetAddressHistory(uint32_t address, uint16_t port, uint32_t* event, uint32_t* tick)
{
    ScopedLock history(s_layer.historyLock);
    auto entry = s_layer.history.find(HistoryKey(address, port));
    if (entry == s_layer.history.end())
        return 0;
    *event = entry->second.event;
    *tick = entry->second.tick;
    return 1;
}

void ConnSetBufferSizes(int32_t first, int32_t second)
{
    s_layer.firstBufferSize = first;
    s_layer.secondBufferSize = second;
}

void ConnSetEventsEnabled(int enabled)
{
    s_layer.eventsEnabled = enabled;
}

void ConnSetConnectTimeout(uint32_t milliseconds)
{
    s_layer.connectTimeout = milliseconds;
}

void ConnAddPriority(int32_t delta)
{
    s_layer.priority += delta;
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
        ScopedLock table(s_layer.tableLock);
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
