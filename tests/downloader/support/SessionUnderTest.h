// A BTSession run by the real download manager, for tests that drive whole sessions: a download
// session that hands its object the test's peers and records what the session reports (status,
// messages, completion, the run's end), a manager that stops its sessions when it goes, and
// parameters for a session that talks to no tracker.
//
// Threading: the record is written by the session's thread and read by the test's; its counters
// are atomic and the rest is under its mutex.
#pragma once

#include "downloader/BTSessionInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/support/LoopbackPort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// What the session reported; outlives the session the manager destroys.
struct SessionRecord
{
    std::atomic<int> completions{0};
    std::atomic<int> threadEnds{0};
    std::atomic<int32_t> result{0};
    std::atomic<int32_t> state{0};
    std::atomic<int32_t> error{0};
    std::atomic<uint64_t> left{UINT64_MAX}; // bytes the last status said were left
    std::mutex mutex;
    std::vector<std::string> messages;
    // Status periods that showed each message code first or second.
    std::map<uint32_t, int> shownCodes;
    // The last status's peer id (printable form) and listening port.
    std::string peerIdText;
    uint32_t listenPort = 0;

    bool HasMessage(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }
};

class PeerSessionUnderTest : public Downloader::CDownloadSession
{
public:
    PeerSessionUnderTest(Downloader::CDownloadManager& owner, SessionRecord& record,
                         std::vector<Downloader::PeerAddress> peers)
        : CDownloadSession(owner), m_record(record), m_peers(std::move(peers))
    {
    }

    std::unique_ptr<Downloader::DownloadSessionObject> CreateObject() override
    {
        auto object = std::make_unique<Downloader::BTSession>(this);
        object->AddPendingPeers(m_peers);
        return object;
    }
    void UpdateStatus(const Downloader::StorageStatus& status) override
    {
        m_record.state = status.state;
        m_record.left = status.left;
        // The session always reports its whole record.
        const auto& full = static_cast<const Downloader::DownloadStatus&>(status);
        std::lock_guard lock(m_record.mutex);
        for (uint32_t code : {full.firstMessage, full.secondMessage})
        {
            if (code != 0)
                ++m_record.shownCodes[code];
        }
        m_record.peerIdText = full.peerIdText;
        m_record.listenPort = full.listenPort;
    }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard lock(m_record.mutex);
        m_record.messages.push_back(text);
    }
    void OnComplete() override
    {
        ++m_record.completions;
        CDownloadSession::OnComplete();
    }
    void OnThreadEnd(int32_t result) override
    {
        m_record.result = result;
        m_record.error = ErrorCode();
        ++m_record.threadEnds;
    }

private:
    SessionRecord& m_record;
    std::vector<Downloader::PeerAddress> m_peers;
};

class ManagerUnderTest : public Downloader::CVLDownloadManager
{
public:
    ManagerUnderTest() : CVLDownloadManager(false) { m_bAutoStop = false; }
    ~ManagerUnderTest() override
    {
        Stop();
        PollUntil([this] { return IsStopped() || m_sessions.empty(); });
    }
    void DestroySession(Downloader::CDownloadSession* session) override { delete session; }
};

// A session that talks to no tracker and looks for no local peers: its peers come from the test.
// It maps its listening port only when asked (upnpEnabled as the parameter takes it).
inline Downloader::SessionParameters QuietParameters(const std::string& savePath, int32_t upnpEnabled = 0)
{
    Downloader::SessionParameters parameters;
    parameters.listenPort = FreeLoopbackPort();
    parameters.portRangeFirst = 0;
    parameters.portRangeLast = -1;
    parameters.savePath = savePath;
    parameters.choosePath = 0; // the folder is given: no folder callback is asked
    parameters.disableTracker = 1;
    parameters.disableLocalDiscovery = 1;
    parameters.resolveLocalAddress = 0;
    parameters.adaptiveThreshold = 0;
    parameters.upnpEnabled = upnpEnabled;
    return parameters;
}

} // namespace Velmoran::Testing
