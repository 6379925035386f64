// The tracker client's test doubles: a session that records what the client does to it, and the
// scripted tracker (support/script_tracker.py) as an object that ends with it.
// Threading: the session's recording calls may come from attempt threads (messages), so every
// record is under one mutex; the test thread steps the client.
#pragma once

#include "core/Thread.h"
#include "downloader/HttpGetClientInternal.h"
#include "downloader/TrackerClientInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/support/TestFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// The getters that lock return copies, so a test can walk a result while an attempt thread goes on
// recording. The fields set up in the constructor are what every announce sees until SetValues or
// MakePeerId changes them.
class TrackerSessionDouble : public Downloader::TrackerSession
{
public:
    TrackerSessionDouble()
    {
        // Gives 1, 14, 27 and so on. Index 19 yields 248, so twenty bytes still fit without
        // wrapping and all differ.
        for (size_t i = 0; i < m_values.infoHash.size(); ++i)
            m_values.infoHash[i] = static_cast<uint8_t>(i * 13 + 1);
        // Twenty characters, among them a space, which cannot stand unescaped in a URL's query.
        m_values.peerId = "-VM0100- ab.cd-efghi";
        m_values.key = "K3y0abcd";
        m_values.port = 3724;
        m_values.left = 1000;
    }

    bool IsStopRequested() override { return m_stopRequested; }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(text);
    }
    void WriteLogLine(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logLines.push_back(text);
    }
    const Downloader::DownloaderLog& Log() override { return m_log; }
    const Downloader::SessionParameters& Parameters() override { return parameters; }
    // Despite the name nothing is used up: each call returns a copy and leaves the stored values
    // as they were.
    Downloader::AnnounceValues TakeAnnounceValues() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    bool IsActive() override { return active; }
    uint32_t ConnectionCount() override { return connections; }
    uint32_t InterestedCount() override { return interested; }
    void AddMessageCode(int32_t code) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The search and the append share one lock, so two threads raising the same code at once
        // still leave a single entry.
        if (std::find(m_codes.begin(), m_codes.end(), code) == m_codes.end())
            m_codes.push_back(code);
    }
    void RemoveMessageCode(int32_t code) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removing a code that is not held changes nothing, and the remaining codes keep their
        // order.
        m_codes.erase(std::remove(m_codes.begin(), m_codes.end(), code), m_codes.end());
    }
    void AddPendingPeers(const std::vector<Downloader::PeerAddress>& peers) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Peers are appended, duplicates included, so the list adds up over several answers.
        // SetDirectServers differs: there the newest list replaces the one before.
        m_pending.insert(m_pending.end(), peers.begin(), peers.end());
    }
    void SetDirectServers(const std::vector<Downloader::DirectServer>& servers) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_servers = servers;
    }
    void SetTrackerThreshold(int32_t threshold) override { m_threshold = threshold; }
    void SetExternalAddress(const std::string& address) override { m_externalAddress = address; }
    void RequestExit() override { m_exitRequested = true; }
    void MakePeerId() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted up before use, so the first call gives the suffixes 101 and 11. The offsets keep
        // the lengths steady: 17 characters plus three digits make a 20-character id, and "NewKey"
        // plus two digits makes 8, the same as the starting key. The key would grow from the 90th
        // call on.
        ++m_newPeerIds;
        m_values.peerId = "-VM0100-newpeerid" + std::to_string(100 + m_newPeerIds);
        m_values.key = "NewKey" + std::to_string(10 + m_newPeerIds);
    }
    bool CompletedAnnounced() override { return m_completedAnnounced; }
    void ClearCompletedAnnounced() override { m_completedAnnounced = false; }
    void ClearHttpCompleted() override { m_httpCompleted = false; }

    std::vector<int32_t> Codes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }
    bool HasCode(int32_t code)
    {
        // Codes() takes the mutex itself. Locking it here as well would lock a std::mutex twice on
        // one thread, which is not allowed.
        const std::vector<int32_t> codes = Codes();
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::string> LogLines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logLines;
    }
    std::vector<Downloader::PeerAddress> Pending()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending;
    }
    std::vector<Downloader::DirectServer> Servers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_servers;
    }
    // Replaces the whole set, the peer id and key included. To change one field, start from
    // Values(); an id made between the two calls is overwritten by the older copy.
    void SetValues(const Downloader::AnnounceValues& values)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values = values;
    }
    Downloader::AnnounceValues Values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    int NewPeerIds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_newPeerIds;
    }

    // Only resolveLocalAddress is named here; the other parameters keep their own defaults.
    Downloader::SessionParameters parameters{.resolveLocalAddress = 0};
    bool active = true;
    uint32_t connections = 0;
    uint32_t interested = 0;
    bool m_stopRequested = false;
    bool m_exitRequested = false;
    bool m_completedAnnounced = false;
    // Starts false, so a test has to set it to true before a call of ClearHttpCompleted leaves a
    // visible change.
    bool m_httpCompleted = false;
    int32_t m_threshold = 0;
    std::string m_externalAddress;

private:
    std::mutex m_mutex;
    Downloader::AnnounceValues m_values;
    Downloader::DownloaderLog m_log;
    std::vector<std::string> m_messages;
    std::vector<std::string> m_logLines;
    std::vector<int32_t> m_codes;
    std::vector<Downloader::PeerAddress> m_pending;
    std::vector<Downloader::DirectServer> m_servers;
    int m_newPeerIds = 0;
};

// The scripted tracker; every request line it saw is in RequestLines().
class ScriptTracker
{
public:
    // Starts the script and reads its first output line, so the port is known once the constructor
    // returns and URL() can be used from then on.
    ScriptTracker(const std::string& folder, const std::vector<std::string>& answers) : m_log(folder + "/tracker.log")
    {
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/downloader/support/script_tracker.py",
            "--log", m_log};
        // The answers follow the options as separate arguments, in the order given.
        argv.insert(argv.end(), answers.begin(), answers.end());
        m_program = std::make_unique<BackgroundProgram>(argv);
        const std::string line = m_program->ReadLine();
        // The prefix must stand at the very start, and the number begins after its five
        // characters: "port 40123" gives 40123. With any other first line the port stays 0.
        if (line.rfind("port ", 0) == 0)
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }

    uint16_t Port() const { return m_port; }
    std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<std::string> RequestLines() const
    {
        std::vector<std::string> lines;
        // Opened afresh on each call, so the result holds what the log contains by now. A log that
        // cannot be opened gives an empty list.
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string m_log;
    std::unique_ptr<BackgroundProgram> m_program;
    uint16_t m_port = 0;
};

// A client of the session with one tracker, initialised and aimed at it.
inline bool AimAt(Downloader::TrackerClient& client, TrackerSessionDouble& session, const std::string& url)
{
    client.AddTracker(url);
    client.Initialize(session);
    return client.NextTracker();
}

// Steps the client (its queued effects) every 10 ms until `done` holds; the bound only ends a hang.
inline bool StepUntil(Downloader::TrackerClient& client, const std::function<bool()>& done, int seconds = 20)
{
    // The steady clock keeps the bound unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        // Effects are applied before the question is asked, so `done` sees the results of this
        // very step. With a bound of 0 seconds the loop never runs: nothing is applied and the
        // result is false.
        client.ApplyQueuedEffects();
        if (done())
            return true;
        Velmoran::Thread::Sleep(10);
    }
    return false;
}

// Runs the connection layer for one test; requests still closing are freed by their closed
// notice, so the end waits for them.
class TrackerNetwork
{
public:
    // A failed start is only remembered; a test has to ask IsUp() before it relies on the network.
    TrackerNetwork() { m_bUp = Downloader::NetInit() == 1; }
    ~TrackerNetwork()
    {
        // This wait has to come before NetShutdown, while the layer can still deliver the closed
        // notices.
        PollUntil([] { return Downloader::HttpLiveRequests() == 0; });
        Downloader::NetShutdown();
    }
    // A copy would shut the layer down a second time when it is destroyed.
    TrackerNetwork(const TrackerNetwork&) = delete;
    TrackerNetwork& operator=(const TrackerNetwork&) = delete;
    bool IsUp() const { return m_bUp; }

private:
    bool m_bUp = false;
};

} // namespace Velmoran::Testing
