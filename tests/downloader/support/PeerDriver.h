// A download session for the peer engine's tests: it owns the storage, the picker, the download
// coordinator, the choker and the connection manager of one download, answers the engine's
// session questions with settable facts and steps the connections every 10 ms on the calling
// thread, with a round robin every 10 s. PeerFixture makes the download itself: a file of
// seeded random bytes and its metainfo by mktorrent.
// Threading: the test thread steps and reads; the network thread reaches the session answers
// (the filter, log lines) under the manager's mutex, so the log has a lock of its own.
#pragma once

#include "downloader/ChokerInternal.h"
#include "downloader/ConnectionManagerInternal.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/PeerConnectionInternal.h"
#include "downloader/PeerDownloadInternal.h"
#include "downloader/PeerSessionInternal.h"
#include "downloader/PieceSelectorInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "downloader/UtilitiesInternal.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{

// A single-file download: the source bytes in `folder`/payload.bin and its metainfo.
struct PeerFixture
{
    // Also the folder the aria2c seeder gets as its --dir. mktorrent names the torrent after the
    // source file, so a seeder finds the data here only while the file keeps the name payload.bin.
    std::string sourceFolder;
    std::string metaInfoPath;
    Downloader::MetaInfo info;
    Downloader::SHA1Hash infoHash{};
    // One digest per piece in piece order, cut from the metainfo's joined hash string. The storage
    // wrapper takes them in this form.
    std::vector<Downloader::SHA1Hash> hashes;

    std::string SourcePath() const { return sourceFolder + "/payload.bin"; }
};

// The exponent is a power of two: 18 gives pieces of 262144 bytes, so 1000000 bytes make four
// pieces, the last of 213568. The same seed and size give the same payload.
inline PeerFixture MakePeerFixture(const std::string& folder, size_t bytes, uint32_t seed,
                                   int pieceLengthExponent = 18)
{
    PeerFixture fixture;
    fixture.sourceFolder = folder + "/source";
    MakeFolders(fixture.sourceFolder);
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    WriteTextFile(fixture.SourcePath(), data);
    fixture.metaInfoPath = folder + "/payload.tor";
    const auto made = RunProgram({"mktorrent", "-l", std::to_string(pieceLengthExponent), "-a",
                                  "http://127.0.0.1:1/announce", "-o", fixture.metaInfoPath, fixture.SourcePath()},
                                 {.seconds = 60});
    // A function that returns a value can't use the ASSERT macros, so a failed mktorrent or load
    // marks the test as failed but the fixture is still returned.
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(Downloader::LoadResponse(fixture.metaInfoPath, fixture.info), 1);
    // Computed from the parsed info encoded again, not from the file's own bytes. Outside clients
    // read the metainfo file themselves, so the two sides agree on the hash only if the encoder
    // reproduces what mktorrent wrote.
    fixture.infoHash = Downloader::SHA1OfString(Downloader::EncodeInfo(fixture.info));
    for (uint32_t i = 0; i < fixture.info.pieceCount; ++i)
    {
        Downloader::SHA1Hash hash{};
        // The digests lie end to end, 20 bytes each: piece 3 takes bytes 60 to 79. The copy relies
        // on the loaded info holding 20 bytes for each of its pieceCount pieces.
        std::copy_n(fixture.info.pieces.begin() + static_cast<std::ptrdiff_t>(i) * 20, 20, hash.begin());
        fixture.hashes.push_back(hash);
    }
    return fixture;
}

// "VMR", 0, 2 and fifteen random bytes.
inline std::string MakeTestPeerId(uint32_t seed)
{
    // The explicit length keeps the zero byte and the 2 after it; built from the bare literal, the
    // string would end after "VMR". The loop then adds lowercase letters up to 20 bytes, the size
    // of a BitTorrent peer id.
    std::string id("VMR\x00\x02", 5);
    std::mt19937 random(seed);
    while (id.size() < 20)
        id.push_back(static_cast<char>('a' + random() % 26));
    return id;
}

// Our log of the connection to 127.0.0.1:port, found under the log folder; empty when none.
inline std::string ReadConnectionLog(const std::string& logFolder, uint16_t port)
{
    const std::string name = "127.0.0.1-" + std::to_string(port) + ".log";
    for (const auto& [path, text] : ReadTree(logFolder))
    {
        // Matches the end of the path, so folders or a name prefix before the address don't
        // matter. The size test comes first because the subtraction is unsigned and would wrap for
        // a shorter path. The first match wins, and an empty log reads the same as no log.
        if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
            return text;
    }
    return {};
}

struct PeerDriverOptions
{
    Downloader::SessionParameters parameters{};
    bool seed = false;   // copy the source into the folder first
    uint16_t listenPort = 0; // 0: none
    // Empty takes an id seeded by the process id, so two drivers in one process share it unless a
    // test gives them different ones.
    std::string peerId{};
};

// One object plays the session for the storage wrapper, coordinator, choker and manager, so calls
// between them can pass through it. The answers that use m_wrapper or m_coordinator work only once
// the constructor has made those parts.
class PeerDriver : public Downloader::PeerSession
{
public:
    // The fixture is kept by reference and must outlive the driver; the options are copied. Each
    // part is built after the ones it takes by reference, which fixes the order of the steps
    // below.
    PeerDriver(const PeerFixture& fixture, const std::string& folder, const PeerDriverOptions& options)
        : m_fixture(fixture), m_parameters(options.parameters),
          m_peerId(options.peerId.empty() ? MakeTestPeerId(static_cast<uint32_t>(getpid())) : options.peerId)
    {
        MakeFolders(folder);
        if (options.seed)
        {
            // Written before the storage and the wrapper initialise, so the payload is already on
            // disk when they start.
            WriteTextFile(folder + "/payload.bin", ReadTextFile(fixture.SourcePath()));
        }
        m_files.push_back({folder + "/payload.bin", fixture.info.totalLength});
        EXPECT_TRUE(m_storage.Initialize(m_files, false, false));
        m_wrapper = std::make_unique<Downloader::StorageWrapper>(*this, m_storage);
        EXPECT_TRUE(m_wrapper->Initialize(
            fixture.hashes,
            {.requestSize = static_cast<uint32_t>(m_parameters.requestBlockSize),
             .pieceLength = static_cast<uint32_t>(fixture.info.pieceLength),
             .metaEnabled = false}));
        const int32_t pieces = static_cast<int32_t>(fixture.info.pieceCount);
        m_selector = std::make_unique<Downloader::PieceSelector>(pieces, m_parameters.rarestFirstCutoff);
        // The new selector knows just the piece count and the cutoff. Pieces the wrapper already
        // holds are reported here, before the coordinator starts to use the selector.
        for (int32_t i = 0; i < pieces; ++i)
        {
            if (m_wrapper->DoIHave(static_cast<uint32_t>(i)))
                m_selector->Complete(i);
        }
        m_coordinator = std::make_unique<Downloader::DownloadCoordinator>(
            *this, *m_wrapper, *m_selector, nullptr,
            Downloader::DownloadCoordinatorSettings{.backlog = static_cast<uint32_t>(m_parameters.requestBacklog),
                                                    .maxRequests = m_parameters.maxRequests,
                                                    .ratePeriod = static_cast<double>(m_parameters.maxRatePeriod),
                                                    .pieces = static_cast<uint32_t>(pieces),
                                                    .snubTime = static_cast<uint32_t>(m_parameters.snubTime)});
        m_choker = std::make_unique<Downloader::UnchokeScheduler>(
            *this, static_cast<uint32_t>(m_parameters.maxUploads), m_parameters.minUploads);
        m_manager = std::make_unique<Downloader::ConnectionManager>(
            *this, *m_coordinator, *m_choker, *m_wrapper,
            Downloader::ConnectionManagerSettingsFrom(m_parameters, static_cast<uint32_t>(pieces)),
            m_peerId, fixture.infoHash);
        // Listening comes last, when every part that an incoming connection may reach exists.
        if (options.listenPort != 0)
        {
            EXPECT_TRUE(m_manager->Listen(options.listenPort, true));
        }
    }

    // The manager must go while the driver is still whole. Left to member destruction, it would go
    // after m_lines and m_logMutex, which are declared later, and after the session overrides
    // stopped being reachable through the base class; a log line from its teardown or the network
    // thread would then hit dead state.
    ~PeerDriver() override { m_manager.reset(); }

    // One session step; false when the storage asks the session to stop piece work.
    bool Step()
    {
        const bool result = m_manager->StepConnections();
        // Counts steps, not time: 1000 steps at 10 ms make about 10 s under RunUntil, and less if
        // a test calls Step in a tight loop. The first round robin comes at step 1000.
        if (++m_steps % 1000 == 0)
            m_manager->RoundRobin();
        return result;
    }

    // Steps every 10 ms until the test holds or the bound (which only ends a hang) passes.
    bool RunUntil(const std::function<bool()>& done, int seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The test is asked before the deadline, so a condition that is already true succeeds
        // without a step, and one met during the last sleep still counts.
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // The result is dropped: a storage that asks to stop piece work doesn't end the loop.
            // A test that cares about it calls Step itself.
            Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Two drivers stepped in turn.
    static bool RunBoth(PeerDriver& a, PeerDriver& b, const std::function<bool()>& done, int seconds)
    {
        // The second driver is stepped inside the first one's test, so each gets one step per 10
        // ms round. b steps before every check, even when the condition already holds at the
        // start, and so ends one step ahead of a.
        return a.RunUntil([&] {
            b.Step();
            return done();
        }, seconds);
    }

    Downloader::ConnectionManager& Manager() { return *m_manager; }
    Downloader::DownloadCoordinator& Coordinator() { return *m_coordinator; }
    Downloader::UnchokeScheduler& Choker() { return *m_choker; }
    Downloader::StorageWrapper& Storage() { return *m_wrapper; }
    Downloader::PieceSelector& Selector() { return *m_selector; }
    const std::string& OwnPeerId() const { return m_peerId; }
    const std::string& DataPath() const { return m_files[0].path; }
    bool Done() const { return m_wrapper->GetAmountLeft() == 0; }

    bool Logged(const std::string& part)
    {
        std::lock_guard lock(m_logMutex);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    // Returns a copy, so the caller can walk the lines without the lock while new ones are added.
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_logMutex);
        return m_lines;
    }

    // Session facts the tests set.
    std::atomic<int32_t> rateLimitState{Downloader::k_rateLimitNormal};
    // Atomic, like its neighbours, because a test may change the fact while the network thread
    // asks for it.
    std::atomic<bool> diskFull{false};
    std::atomic<size_t> pendingPeers{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> firstPieceMarks{0};
    // 0 filters nobody; any other value is compared with the peer's address as it stands, so it
    // must be in the form the engine passes.
    uint32_t filteredAddress = 0;

    // PeerSession
    bool IsStopping() override { return stopping; }
    bool IsPeerFiltered(uint32_t address) override { return filteredAddress != 0 && address == filteredAddress; }
    int32_t RateLimitState() override { return rateLimitState; }
    const Downloader::SessionParameters& Parameters() override { return m_parameters; }
    bool IsDiskFull() override { return diskFull; }
    size_t PendingPeerCount() override { return pendingPeers; }
    bool IsLocalDiscoveryActive() override { return false; }
    bool IsLocalPeer(const std::string&) override { return false; }
    void MarkFirstPiece() override { ++firstPieceMarks; }
    double DownloadRate() override { return m_coordinator->TotalRate().CurrentRate(); }
    Downloader::SettingsProfile Profile() override { return Downloader::SettingsProfile::k_downloader; }
    bool IsComplete() override { return m_wrapper->GetAmountLeft() == 0; }

    // StorageSession
    Downloader::StorageStatus& Status() override { return m_status; }
    void PublishStatus() override {}
    void AddMessage(uint32_t) override {}
    void RemoveMessage(uint32_t) override {}
    // Completion leaves no record here; tests see it through Done(), which asks the wrapper for
    // the amount left.
    void OnDownloadComplete() override {}
    void MarkCompleted() override {}
    void CheckDiskSpace() override {}
    // Keeps the text and drops the other two arguments. The lock is the one Logged and Lines take,
    // as lines can come from the network thread during a read.
    void LogLine(const std::string& line, uint32_t, const char*) override
    {
        std::lock_guard lock(m_logMutex);
        m_lines.push_back(line);
    }
    Downloader::SHA1Hash GetInfoHash() override { return m_fixture.infoHash; }
    std::string MetaTempName() override { return "peer-engine.meta"; }
    std::string LogFolder() override { return "session"; }
    // The wrapper knows just the session, so its request for a piece to be fetched again reaches
    // the coordinator through here.
    void RefetchPiece(uint32_t piece) override { m_coordinator->RefetchPiece(piece); }
    void Unaccount(uint64_t) override {}

private:
    const PeerFixture& m_fixture;
    Downloader::SessionParameters m_parameters;
    std::string m_peerId;
    std::vector<Downloader::FileEntry> m_files;
    Downloader::StorageStatus m_status;
    // From here to the manager the order of declaration matters: members are destroyed in reverse,
    // so the coordinator goes before the selector and the wrapper it refers to, and the wrapper
    // before the storage.
    Downloader::FileStorage m_storage;
    std::unique_ptr<Downloader::StorageWrapper> m_wrapper;
    std::unique_ptr<Downloader::PieceSelector> m_selector;
    std::unique_ptr<Downloader::DownloadCoordinator> m_coordinator;
    std::unique_ptr<Downloader::UnchokeScheduler> m_choker;
    std::unique_ptr<Downloader::ConnectionManager> m_manager;
    std::mutex m_logMutex;
    std::vector<std::string> m_lines;
    uint64_t m_steps = 0;
};

} // namespace Velmoran::Testing
