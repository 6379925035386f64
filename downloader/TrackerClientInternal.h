// The tracker client of one download: it keeps the announce schedule, runs each announce on a
// worker thread of its own (one at a time, and one tracker request at a time in the whole
// process) and turns the tracker's answer into effects on the session: peers, the direct HTTP
// servers and threshold, the external address, message codes, a new peer id.
//
// Threading: every call but the destructor's wait runs on the session thread. An attempt's
// thread parses and checks its cancel flag itself, but never touches the session's state: it
// records what the answer (or the failure) does and queues it, and the session's next step
// applies the queue whole through ApplyQueuedEffects. The announce's values are copied by the
// session thread when it starts the attempt.
#pragma once

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/SessionParametersInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

constexpr int32_t k_trackerEventRegular = 0;
constexpr int32_t k_trackerEventStarted = 1;
constexpr int32_t k_trackerEventCompleted = 2;
constexpr int32_t k_trackerEventStopped = 3;

// Message codes the tracker client adds to the session's list.
constexpr int32_t k_messageTrackerShutDown = 1;
constexpr int32_t k_messageNoTracker = 2;
constexpr int32_t k_messageBadTrackerData = 11;
constexpr int32_t k_messageNotAuthorized = 12;
constexpr int32_t k_messageGone = 13;
constexpr int32_t k_messageBadRequest = 14;

constexpr uint32_t k_trackerInitialInterval = 60000;
constexpr uint32_t k_trackerMinimumInterval = 60000;
constexpr uint32_t k_trackerRequiredDelay = 3000;
constexpr uint32_t k_trackerAttemptHold = 300000;
constexpr size_t k_trackerStatsCount = 15;
// The index in AnnounceValues::stats of the count of failed tracker requests, which the client
// keeps itself.
constexpr size_t k_trackerFailedRequestsStat = 6;

struct TrackerResponse
{
    bool badData = false;
    bool failure = false;
    bool failureIsText = false;
    std::string failureText;
    int32_t failureCode = 0;
    bool warning = false;
    bool warningIsText = false;
    std::string warningText;
    int32_t warningCode = 0;
    std::vector<PeerAddress> peers;
    int32_t threshold = 0;
    std::vector<DirectServer> servers;
    std::string externalAddress;
};

TrackerResponse ParseTrackerResponse(const uint8_t* body, uint32_t length);

// What an announce reports, copied on the session thread when the attempt starts.
struct AnnounceValues
{
    SHA1Hash infoHash{};
    std::string peerId;
    std::string key;
    int32_t port = 0;
    bool noPeers = false;
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    int64_t left = 0;
    uint32_t httpDownloaded = 0;
    std::array<int32_t, k_trackerStatsCount> stats{};
};

// The tracker-connection statistics: successful requests and sums of their two timings.
struct TrackerConnectStats
{
    uint32_t count = 0;
    uint64_t connectSum = 0;
    uint64_t connectSquares = 0;
    uint64_t restSum = 0;
    uint64_t restSquares = 0;
};

// What the tracker client needs of its session. ShowMessage, WriteLogLine, Log, Parameters and
// IsStopRequested are called from attempt threads as well; everything else only from the
// session thread (inside ApplyQueuedEffects, StartAttempt and SetInterval).
class TrackerSession
{
public:
    virtual ~TrackerSession() = default;

    virtual bool IsStopRequested() = 0;
    virtual void ShowMessage(const std::string& text) = 0;
    // A line of the log the player's reports carry (Downloader.log), not the session's own.
    virtual void WriteLogLine(const std::string& text) = 0;
    virtual const DownloaderLog& Log() = 0;
    virtual const SessionParameters& Parameters() = 0;

    // Copies the announce's values and sets the largest connection counts back to the current ones.
    virtual AnnounceValues TakeAnnounceValues() = 0;
    virtual bool IsActive() = 0;
    virtual uint32_t ConnectionCount() = 0;
    virtual uint32_t InterestedCount() = 0;

    virtual void AddMessageCode(int32_t code) = 0;
    virtual void RemoveMessageCode(int32_t code) = 0;
    // Appended to the pending-peer queue under the session's connection lock.
    virtual void AddPendingPeers(const std::vector<PeerAddress>& peers) = 0;
    virtual void SetDirectServers(const std::vector<DirectServer>& servers) = 0;
    // A tracker's threshold (above 0); the session keeps one read from the registry store when
    // adaptiveThreshold says so.
    virtual void SetTrackerThreshold(int32_t threshold) = 0;
    virtual void SetExternalAddress(const std::string& address) = 0;
    virtual void RequestExit() = 0;
    // A new peer id and tracker key; the connection manager's handshakes carry the new id.
    virtual void MakePeerId() = 0;
    virtual bool CompletedAnnounced() = 0;
    virtual void ClearCompletedAnnounced() = 0;
    virtual void ClearHttpCompleted() = 0;
};

class TrackerClient
{
public:
    TrackerClient();
    // Cancels the running attempt every 100 ms until none runs.
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    void AddTracker(const std::string& url) { m_trackers.push_back(url); }
    void Initialize(TrackerSession& session);
    bool NextTracker();
    void SetInterval(bool background, bool active, bool complete);
    void AnnounceIfDue();
    void StartAttempt(int32_t event);
    void ResetTiming();
    void Stop();
    // The session step's first call: what finished attempts recorded, in their order.
    void ApplyQueuedEffects();

    const std::string& CurrentUrl() const { return m_sCurrentUrl; }
    uint32_t Interval() const { return m_nInterval; }
    uint32_t NextAnnounce() const { return m_nNextAnnounce; }
    uint32_t LastAnnounce() const { return m_nLastAnnounce; }
    bool IsStarted() const { return m_bStarted; }
    bool IsReachable() const { return m_bReachable; }
    bool IsAttemptRunning() const { return m_nRunning.load() > 0; }
    uint32_t FailedRequests() const { return m_nFailedRequests.load(); }
    TrackerConnectStats ConnectStats();

    std::string BuildAnnounceUrl(const std::string& trackerUrl, const AnnounceValues& values,
                                 const TrackerConnectStats& stats, int32_t event) const;
    // The GET's hook: "&ip=TBD" becomes "&ip=" and the connection's local IPv4 address.
    static void RewriteIpParameter(ConnHandle handle, char* request, uint32_t size);

private:
    struct Effects;
    struct Attempt;

    static uint32_t AttemptThread(void* argument);
    void RunAttempt(Attempt& attempt);
    void HandleAnswer(uint32_t status, int32_t event, const std::string& body, Effects& effects);
    bool HandleResponse(const TrackerResponse& response, const std::string& body, Effects& effects);
    void ApplyEffects(const Effects& effects);
    void WaitForAttempt(uint32_t limit);

    std::vector<std::string> m_trackers;
    std::string m_sCurrentUrl;
    TrackerSession* m_pSession = nullptr;
    std::mutex m_attemptMutex; // held by the running attempt
    std::atomic<bool> m_bCancel{false};
    std::atomic<int32_t> m_nRunning{0};
    std::atomic<int32_t> m_nLastEvent{0};
    bool m_bReachable = true;
    bool m_bStarted = false;
    uint32_t m_nLastAnnounce = 0;
    uint32_t m_nNextAnnounce = 0;
    uint32_t m_nInterval = k_trackerInitialInterval;
    std::atomic<uint32_t> m_nFailedRequests{0};
    std::mutex m_statsMutex;
    TrackerConnectStats m_connectStats;
    std::mutex m_effectsMutex;
    std::vector<Effects> m_effects;
};

// Keeps the tracker requests of every session one at a time; kept in the downloader's context.
std::mutex& ProcessTrackerRequestMutex();

} // namespace Velmoran::Downloader
