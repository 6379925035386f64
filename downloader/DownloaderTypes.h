// What a caller of the downloader's API reads and hands over: the status record of a download and
// what it holds, the run's error codes and the manager's callback. Plain data, no behaviour; the
// status is copied out under the session's lock, so a copy may be read on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

// A time left that has no estimate yet.
inline constexpr uint32_t k_noTimeEstimate = 0xFFFFFFFF;

// The session's status fields the storage writes.
struct StorageStatus
{
    float percent = 0;
    uint64_t left = 0;
    uint64_t leftCopy = 0;
    uint32_t pieceCount = 0;
    int32_t state = 0; // 2 checking at start-up, 3 running, 4 complete, 6 final re-check
    int32_t checkPercent = 0;
    std::vector<int32_t> haveAnnouncements; // a had piece's index; ~index for a lost one
};

inline constexpr int32_t k_stateChecking = 2;
inline constexpr int32_t k_stateRunning = 3;
inline constexpr int32_t k_stateComplete = 4;
inline constexpr int32_t k_stateFinalCheck = 6;

// Results of a session's run, as the finished callback and DownloaderGetResult give them.
constexpr int32_t k_runFailed = 1;
constexpr int32_t k_runComplete = 2;
constexpr int32_t k_runStopped = 3;
constexpr int32_t k_runFatal = 4;

// Error codes of a session, read by its download session when the run ends.
inline constexpr int32_t k_sessionErrorProfile = 1;
inline constexpr int32_t k_sessionErrorDiskSpace = 2;
inline constexpr int32_t k_sessionErrorNoTracker = 3;
inline constexpr int32_t k_sessionErrorStorage = 4;
inline constexpr int32_t k_sessionErrorIO = 5;
inline constexpr int32_t k_sessionErrorSingleInstance = 6;
inline constexpr int32_t k_sessionErrorForbidden = 7;
inline constexpr int32_t k_sessionErrorFolder = 9;

// The connection layer's statistics record.
struct ConnStats
{
    uint32_t reportNumber = 0;
    uint32_t reserved = 0;
    uint32_t outgoing = 0;
    uint32_t incoming = 0;
    uint32_t connectsStarted = 0;
    uint32_t connectionsClosed = 0;
    uint32_t connectionsAccepted = 0;
    uint32_t listenersOpened = 0;
    uint32_t connectFailures = 0;
    uint32_t acceptFailures = 0;
    uint32_t active = 0;
    uint32_t closing = 0;
    uint32_t pendingConnects = 0;
    uint32_t listeners = 0;
    // One line a record; owned by the layer, valid until the next ConnGetStats. Null when empty.
    const char* report = nullptr;
};

// One connection for statistics and lists.
struct ConnectionSnapshot
{
    std::string address;
    std::string spare;
    std::string peerId;
    bool locallyInitiated = false;
    bool chokedByPeer = false;
    bool chokingPeer = false;
    bool interested = false;
    bool peerInterested = false;
    bool closed = false;
    int64_t uploaded = 0;
    double uploadRate = 0;
    int64_t downloaded = 0;
    double downloadRate = 0;
    double peerShare = 0;
    uint32_t age = 0;
    uint32_t connectTime = 0;
    uint64_t queuedBytes = 0;
    uint32_t uploadRequests = 0;
    uint32_t downloadRequests = 0;
    uint32_t badPieces = 0;
    bool localPeer = false;
};

// Live connections by handshake state and direction, and by direction and address (a
// private-network address or any other).
struct ConnectionKindCounts
{
    uint32_t handshakenAccepted = 0;
    uint32_t handshakenOpened = 0;
    uint32_t waitingAccepted = 0;
    uint32_t waitingOpened = 0;
    uint32_t acceptedPrivate = 0;
    uint32_t openedPrivate = 0;
    uint32_t acceptedOther = 0;
    uint32_t openedOther = 0;
};

// The connection figures of a status period: the connection manager's counts and their largest
// values, and the connection layer's statistics record.
struct ConnectionStatistics
{
    uint32_t peersHandshaken = 0; // distinct peer ids past the handshake
    ConnectionKindCounts current;
    ConnectionKindCounts largest;
    // Largest since the last announce, which sets them back to the current counts (all but
    // largest.openedPrivate, kept for the whole run).
    uint32_t largestAccepted = 0;
    uint32_t largestOpened = 0;
    uint32_t largestAcceptedOther = 0;
    uint32_t largestOpenedOther = 0;
    uint32_t largestAcceptedPrivate = 0;
    ConnStats layer;       // its report pointer is cleared: the text is copied below
    std::string layerReport;
};

// The status record: what the storage keeps, and what the step adds each status period.
struct DownloadStatus : StorageStatus
{
    int32_t completeFlag = 0;
    uint32_t timeLeft = k_noTimeEstimate;
    uint32_t lastProgressTime = 0;
    int32_t fastTransfer = 0;
    uint32_t startTime = 0;
    uint32_t completionTime = 0;
    int64_t uploadTotal = 0;
    int64_t downloadTotal = 0;
    int64_t lastDownloadTotal = 0;
    int64_t size = 0;
    uint32_t downloadRate = 0;
    uint32_t uploadRate = 0;
    uint32_t peakDownloadRate = 0;
    uint32_t peakUploadRate = 0;
    std::string peerIdText;
    std::string folderText;
    std::string labelText;
    std::string chosenFolderText;
    std::string infoHashText;
    uint32_t listenPort = 0;
    std::string localAddressText;
    std::string externalAddressText;
    uint32_t connectionCount = 0;
    ConnectionStatistics connections;
    uint32_t downloadLimit = 0;
    uint32_t uploadLimit = 0;
    std::vector<ConnectionSnapshot> peers;
    uint32_t pendingPeers = 0;
    uint32_t firstMessage = 0;
    uint32_t secondMessage = 0;
    uint32_t messageClass = 1;
    int32_t profile = 0;
    int64_t peerDownloadTotal = 0;
};

// The installer's manager: events and callbacks for stop and completion, the folder callbacks,
// and auto-stop. Its sessions are the installer's (CVLDownloadSession).
using ManagerCallback = void (*)(void* userData, void* spare);

} // namespace Velmoran::Downloader
