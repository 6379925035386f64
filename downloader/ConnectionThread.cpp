/*
 * Runs the connection layer's network thread, a single loop that retires dead connections, accepts
 * from listeners, starts and finishes connects, and moves bytes between sockets and handlers. A
 * record goes from queued through connecting to connected or failed, then over the closing list to
 * closed, lingering and freed. The list lock is taken before the table lock, and handlers run with
 * neither held; a raised lockCount keeps the record in place meanwhile. The loop also holds one
 * count of the layer's lockCounter during its phases, so the table cannot grow under them.
 */
#include "downloader/ConnectionLayerInternal.h"

#include "core/Socket.h"
#include "core/Thread.h"
#include "downloader/DownloaderClockInternal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace Velmoran::Downloader::ConnLayer
{

namespace
{

// The error number travels in the length argument, with no data; whatever the handler writes back
// to it is dropped.
void DeliverFailure(ConnRecord* record, int error)
{
    uint32_t cause = static_cast<uint32_t>(error);
    Deliver(record, k_connEventFailed, nullptr, &cause);
}

// For a record already counted in inProgress. The socket is closed and the state set before the
// handler hears of it, and MoveDeadConnections picks the record up by that state.
void FailConnect(ConnRecord* record, int error)
{
    Layer& layer = TheLayer();
    Note(record->remote, k_addressConnectFailed);
    CloseRecordSocket(record);
    --layer.inProgress;
    record->state = k_connStateConnectFailed;
    ++layer.connectFailures;
    DeliverFailure(record, error);
}

void FinishConnect(ConnRecord* record, uint32_t flags, uint32_t now)
{
    // Zero means the connect is still pending, a negative result that it failed, and a positive
    // one that it is through. A connectDeadline of 0 sets no time limit.
    const int32_t pending = Net::GetPendingError(record->socket, flags);
    if (pending == 0)
    {
        if (record->connectDeadline != 0 && Later(now, record->connectDeadline))
            FailConnect(record, ETIMEDOUT);
        return;
    }
    if (pending < 0)
    {
        FailConnect(record, errno);
        return;
    }
    record->state = k_connStateConnected;
    // Read before the event goes out, so the handler is given the address the socket reports.
    ReadAddresses(record);
    Note(record->remote, k_addressConnected);
    --TheLayer().inProgress;
    Deliver(record, k_connEventConnected);
}

// Offers the handler the bytes it left before, followed by the new ones, as one run. With 100
// bytes left and 50 received it sees 150; if it sets the length to 120, the last 30 are kept for
// the next offer.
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
        // Zero is the peer's end of stream. No event is sent here: the socket at -1 sends the
        // record to the closing list, and AdvanceClosing delivers the closed event. EAGAIN and
        // EINTR only mean that nothing was read this time.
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
        // The swap leaves unconsumed empty and the run in joined, so the assign at the end does
        // not copy from the vector it is overwriting.
        joined.swap(record->unconsumed);
        joined.insert(joined.end(), buffer, buffer + received);
        data = joined.data();
        total = static_cast<uint32_t>(joined.size());
    }
    // Starts as everything, so bytes are kept only when a handler lowers it; with no handler to
    // call they are discarded.
    uint32_t consumed = total;
    Deliver(record, k_connEventData, data, &consumed);
    if (consumed < total)
        record->unconsumed.assign(data + consumed, data + total);
}

// The caller holds the send lock and has checked that the queue is not empty. A short send keeps
// the rest in front, so the order of bytes holds: 600 sent of a 1000-byte buffer leaves 400 there
// and takes 600 off queuedBytes.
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
    Layer& layer = TheLayer();
    bool moved = false;
    std::deque<ConnHandle> kept;
    for (ConnHandle handle : layer.connections)
    {
        ConnRecord* record = Slot(handle);
        if (!record)
            continue;
        const uint32_t state = record->state;
        // A queued record has no socket yet, so the missing socket counts as death only in the
        // other states.
        if ((record->socket < 0 && state != k_connStateQueued) || state == k_connStateConnectFailed ||
            state == k_connStateClosing || state == k_connStateClosed)
        {
            layer.closing.push_back(handle);
            ++layer.closed;
            moved = true;
        }
        else if (record->closeRequested)
        {
            // FinishConnect will not see this record again, so its place among the connects in
            // progress is given back here; otherwise the limit in ConnectionPhase would shrink for
            // good.
            if (state == k_connStateConnecting)
                --layer.inProgress;
            record->state = k_connStateClosing;
            layer.closing.push_back(handle);
            ++layer.closed;
            moved = true;
        }
        else
            kept.push_back(handle);
    }
    layer.connections.swap(kept);
    return moved;
}

// Moves entries of the closing list on by a step per pass and delivers at most one closed event
// per call. An unpinned connection asked to close, with nothing ahead of it, has its socket closed
// in the first pass, its event delivered in the second, starts lingering in the third and is freed
// once the linger time is over.
void AdvanceClosing(uint32_t now)
{
    Layer& layer = TheLayer();
    ConnHandle notify = 0;
    {
        ScopedLock list(layer.listLock);
        ScopedLock table(layer.tableLock);
        for (auto entry = layer.closing.begin(); entry != layer.closing.end();)
        {
            ConnRecord* record = Slot(*entry);
            if (!record)
            {
                entry = layer.closing.erase(entry);
                continue;
            }
            // Someone still uses the record through LockConn; its socket and slot must stay until
            // the pin is gone, so the entry waits for a later pass.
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
            // Skips the closing state, so a failed connect gets no closed event after its failure
            // event.
            if (state == k_connStateConnectFailed)
                record->state = k_connStateClosed;
            else if (state == k_connStateConnected || state == k_connStateListening ||
                     state == k_connStateListenerDisabled)
                record->state = k_connStateClosing;
            else if (state == k_connStateClosed)
            {
                // While it lingers the slot is not reused and the old handle still resolves.
                record->state = k_connStateLingering;
                record->lingerDeadline = now + k_lingerMilliseconds;
            }
            else if (state == k_connStateLingering && Later(now, record->lingerDeadline))
            {
                ReleaseQueues(record);
                FreeConn(*entry);
                entry = layer.closing.erase(entry);
                continue;
            }
            if (record->state == k_connStateClosing)
            {
                notify = *entry;
                // Entries behind this one wait for the next pass, because the handler has to run
                // after both locks are released.
                break;
            }
            ++entry;
        }
    }
    if (notify == 0)
        return;
    // The locks were dropped in between, so the handle is resolved again and the record pinned
    // while its handler runs.
    if (ConnRecord* record = LockConn(notify))
    {
        Deliver(record, k_connEventClosed);
        record->state = k_connStateClosed;
        UnlockConn(record);
    }
}

// Takes over the accepted socket: it ends up in a new record or is closed here. Runs while the
// thread holds no lockCounter count, since NewConn may have to wait for that counter to reach 0.
void CreateAccepted(const Accepted& accepted)
{
    Layer& layer = TheLayer();
    const ConnHandle handle = NewConn();
    ConnRecord* record = LockConn(handle);
    if (!record)
    {
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
        return;
    }
    {
        // Under the table lock, as a release detaches its context's records.
        ScopedLock table(layer.tableLock);
        // Looked up by handle because the listener may have been freed since the accept; a stale
        // handle gives null.
        const ConnRecord* listener = Slot(accepted.listener);
        record->callback = listener ? listener->callback.load() : nullptr;
        record->context = listener ? listener->context.load() : nullptr;
    }
    if (accepted.heard && !record->callback)
    {
        // The listener's owner let it go: nobody would hear this connection.
        int32_t socket = accepted.socket;
        Net::CloseSocket(&socket);
        UnlockConn(record);
        FreeConn(handle);
        return;
    }
    ++layer.acceptedCount;
    record->remote = accepted.address;
    socklen_t length = sizeof record->local;
    getsockname(accepted.socket, reinterpret_cast<sockaddr*>(&record->local), &length);
    Net::SetNonBlocking(accepted.socket);
    record->socket = accepted.socket;
    record->state = k_connStateConnected;
    {
        ScopedLock list(layer.listLock);
        layer.connections.push_back(handle);
    }
    // Reading is done by this same thread in a later pass, so the handler hears of the connection
    // before any of its data.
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
        // The unsigned difference survives the tick's wrap. With interval 100, last 1000 and now
        // 1030 the phase is not due and the wait drops to at most 70.
        if (!ran || now - last >= interval)
            return true;
        wait = std::min(wait, interval - (now - last));
        return false;
    }
};

void ListenerPhase(uint32_t now, PhaseTimer& timer, uint32_t& wait)
{
    Layer& layer = TheLayer();
    if (!timer.Due(now, wait))
        return;
    timer.ran = true;
    timer.last = now;
    std::vector<ConnRecord*> batch;
    {
        ScopedLock list(layer.listLock);
        ScopedLock table(layer.tableLock);
        for (ConnHandle handle : layer.listeners)
        {
            ConnRecord* record = Slot(handle);
            if (batch.size() < k_listenerBatch && record && record->socket >= 0 &&
                record->state == k_connStateListening)
            {
                // Raised directly, without the layer's lockCounter, because the loop already holds
                // a count there for the whole cycle.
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
        // A wait of 0 only polls, so quiet listeners do not hold up the connections served after
        // them.
        Net::WaitSockets(sockets.data(), flags.data(), &count, 0);
        for (size_t i = 0; i < batch.size(); ++i)
        {
            if (!(flags[i] & Net::k_readable))
                continue;
            // Remembers whether the listener had a handler at this moment, so that CreateAccepted
            // can tell a listener released since from one that never had any.
            Accepted accepted{batch[i]->handle, batch[i]->callback != nullptr, -1, {}};
            if (!Net::Accept(sockets[i], &accepted.socket, &accepted.address))
            {
                ++layer.acceptFailures;
                continue;
            }
            layer.accepted.push_back(accepted);
            Note(accepted.address, k_addressAccepted);
            acceptedAny = true;
        }
    }
    // Polling backs off by 20 ms per pass without an accept, up to 100, and an accept halves it:
    // 40 becomes 60 when idle and 20 after an accept.
    timer.interval = std::min<uint32_t>(acceptedAny ? timer.interval / 2 : timer.interval + 20, 100);
    wait = std::min(wait, timer.interval);
    ScopedLock table(layer.tableLock);
    for (ConnRecord* record : batch)
        --record->lockCount;
}

// Starts at most one queued connect, then serves up to k_batchSize open sockets. Unlike the
// listener phase it has no timer and runs in each cycle.
void ConnectionPhase(uint32_t now, uint32_t& interval, uint32_t& wait)
{
    Layer& layer = TheLayer();
    std::vector<ConnRecord*> batch;
    ConnHandle toStart = 0;
    {
        ScopedLock list(layer.listLock);
        ScopedLock table(layer.tableLock);
        if (layer.connections.empty())
            return;
        std::vector<ConnHandle> passed, collected;
        bool chosen = false;
        const size_t walk = layer.connections.size();
        for (size_t i = 0; i < walk && batch.size() < k_batchSize; ++i)
        {
            const ConnHandle handle = layer.connections.front();
            layer.connections.pop_front();
            ConnRecord* record = Slot(handle);
            if (!record)
                continue;
            const uint32_t state = record->state;
            if (state == k_connStateQueued)
            {
                uint32_t last = layer.lastPacedStart;
                // A last start that lies ahead of now, or more than a second back, is replaced by
                // one that makes a start due at once.
                if (static_cast<int32_t>(last - now) > 0 || now - last > 1000)
                    last = now - k_paceMilliseconds;
                if (!chosen && now - last >= k_paceMilliseconds)
                {
                    if (layer.inProgress < k_maxInProgress)
                    {
                        chosen = true;
                        toStart = handle;
                    }
                    // Also set when too many connects are in progress: the turn is used up, and
                    // the next try comes a full pace interval later.
                    last = now;
                }
                layer.lastPacedStart = last;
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
        // Records just served go behind those not reached, so a list longer than a batch is served
        // in turn: with a batch of 2 and only open connections, A B C D becomes C D A B.
        layer.connections.insert(layer.connections.end(), passed.begin(), passed.end());
        layer.connections.insert(layer.connections.end(), collected.begin(), collected.end());
        if (toStart)
            layer.connections.push_back(toStart);
    }
    if (toStart)
    {
        if (ConnRecord* record = LockConn(toStart))
        {
            // Checked again because the locks were released after the choice, and a close may have
            // been requested since.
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
        // Called before the send lock is taken, so the data handler runs without it. Receive may
        // close the socket, which is why the write below tests it again.
        if ((readable || record->unconsumed.size() >= k_unconsumedLimit) && record->socket >= 0)
            Receive(record, readable);
        ScopedLock send(layer.sendLock);
        if ((flags[i] & Net::k_writable) && record->socket >= 0 && !record->sendQueue.empty())
            WriteFirst(record);
    }
    // A ready socket cuts the interval to a quarter, 100 to 25, and a quiet pass adds 10 up to
    // 100.
    interval = std::min<uint32_t>(ready ? interval / 4 : interval + 10, 100);
    wait = std::min(wait, interval);
    ScopedLock list(layer.listLock);
    ScopedLock table(layer.tableLock);
    for (ConnRecord* record : batch)
        --record->lockCount;
}

} // namespace

// Expects a pinned record in the queued state. Net::Connect has three outcomes: connected at once,
// failed with no socket, or under way with a socket that FinishConnect looks at in later passes.
void StartConnect(ConnRecord* record)
{
    Layer& layer = TheLayer();
    // Until now the field held a duration; adding the clock makes it a point in time, so 30000 at
    // tick 100000 becomes 130000. A second call would add the clock again.
    if (record->connectDeadline != 0)
        record->connectDeadline += TickMilliseconds();
    ++layer.inProgress;
    sockaddr_in remote = record->remote;
    int32_t socket = -1;
    const bool connected =
        Net::Connect(&remote, &socket, layer.firstBufferSize, layer.secondBufferSize, false);
    // Saved at once, before the calls that follow can overwrite it.
    const int error = errno;
    {
        ScopedLock send(layer.sendLock);
        record->socket = socket;
    }
    if (connected)
    {
        ReadAddresses(record);
        record->state = k_connStateConnected;
        Note(record->remote, k_addressConnected);
        --layer.inProgress;
        Deliver(record, k_connEventConnected);
    }
    else if (socket < 0)
    {
        record->state = k_connStateConnectFailed;
        Note(record->remote, k_addressConnectFailed);
        --layer.inProgress;
        ++layer.connectFailures;
        DeliverFailure(record, error);
    }
    else
    {
        // Only the local address can be read yet; the peer's is not available from the socket
        // until the connect is through.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        {
            ScopedLock table(layer.tableLock);
            record->local = local;
        }
        record->state = k_connStateConnecting;
    }
}

uint32_t NetworkThread(void*)
{
    Layer& layer = TheLayer();
    uint32_t housekeepingWait = 100, listenerWait = 100, connectionWait = 100;
    PhaseTimer housekeeping, listener;
    uint32_t connectionInterval = 0;
    uint32_t zeroCycles = 0;
    while (!layer.stopRequest)
    {
        const uint32_t now = TickMilliseconds();
        {
            ScopedLock table(layer.tableLock);
            // Tested under the same lock that raises the counter, so growth cannot begin in
            // between. The thread backs off before taking its count, which lets the waiting
            // NewConn finish.
            if (layer.growing)
            {
                layer.tableLock.Unlock();
                Thread::Sleep(1);
                layer.tableLock.Lock();
                continue;
            }
            ++layer.lockCounter;
        }
        if (housekeeping.Due(now, housekeepingWait))
        {
            housekeeping.ran = true;
            housekeeping.last = now;
            housekeeping.interval = 100;
            bool moved;
            {
                ScopedLock list(layer.listLock);
                ScopedLock table(layer.tableLock);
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
            ScopedLock table(layer.tableLock);
            --layer.lockCounter;
        }
        // Handled only after the count is given back: a NewConn that must grow the table would
        // otherwise wait for this thread's own count until it gave up. The last accepted comes
        // first.
        while (!layer.accepted.empty())
        {
            const Accepted accepted = layer.accepted.back();
            layer.accepted.pop_back();
            CreateAccepted(accepted);
        }
        uint32_t sleep = std::min({housekeepingWait, listenerWait, connectionWait});
        if (sleep == 0)
        {
            // Two cycles may follow without a sleep; the third sleeps 10 ms, so a run of zero
            // waits cannot keep the thread spinning.
            if (++zeroCycles < 3)
                continue;
            zeroCycles = 0;
            sleep = 10;
        }
        // The upper bound of 100 ms also limits how long a stop request can wait on this sleep.
        Thread::Sleep(std::clamp<uint32_t>(sleep, 10, 100));
    }
    return 0;
}

} // namespace Velmoran::Downloader::ConnLayer
