// The connection layer's own state and helpers, shared by its three parts: the connection table
// (records, handles, the table's growth), the network thread's phases, and the Conn*/Net* entry
// points (Connection.cpp). Only those parts and the downloader's context, which holds the state,
// include it.
//
// Threading: the layer's lock order is state, list, table, then send or history; each field
// says which lock guards it.
#pragma once

#include "core/Lock.h"
#include "downloader/ConnectionInternal.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmoran
{
struct ThreadRecord;
}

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
    // Read by any thread that delivers an event; cleared by ConnReleaseContext under the table lock.
    std::atomic<void*> context{nullptr};
    std::atomic<ConnCallback> callback{nullptr};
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

namespace ConnLayer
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

// The listener's handle rather than its callback: the accepted record takes the listener's
// callback when it is made, so a context released in between never reaches it.
struct Accepted
{
    ConnHandle listener;
    bool heard; // the listener had a callback when it accepted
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
    // Guards the revoked contexts and the deliveries under way; taken alone.
    std::mutex deliveryMutex;
    std::condition_variable deliveryEnded;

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

    std::vector<void*> revoked;                                   // delivery mutex
    std::vector<std::pair<void*, std::thread::id>> delivering;    // delivery mutex: handlers running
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

// The layer's state, which the downloader's context holds (made on first use).
Layer& TheLayer();
// False before the context's first use and once the process's end took it.
bool LayerIsLive();

bool Later(uint32_t now, uint32_t deadline);
// Under the table lock: the record the handle names, or null when stale.
ConnRecord* Slot(ConnHandle handle);
void CloseRecordSocket(ConnRecord* record);
void ReleaseQueues(ConnRecord* record);
int Deliver(ConnRecord* record, int event, const uint8_t* data = nullptr, uint32_t* length = nullptr);
void Note(const sockaddr_in& address, uint32_t event);
void ReadAddresses(ConnRecord* record);
void CreateTable();
// Starts a queued connect; a connect that ends at once delivers its event before returning.
void StartConnect(ConnRecord* record);
uint32_t NetworkThread(void*);

} // namespace ConnLayer

} // namespace Velmoran::Downloader
