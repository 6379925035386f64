/*
 * Runs one download from set-up to shutdown, fetching pieces from peers and from HTTP servers at
 * once. Initialize walks a table of start steps in which each step uses what the earlier ones
 * made; Run then repeats Step about every 10 ms until a stop or an exit is requested, and Shutdown
 * takes the parts down in dependency order. Results and errors gather in m_status and the m_nError
 * fields and reach the owner through PublishStatus. m_stepLock keeps the streaming calls out of a
 * running step, m_connectionLock guards the pending peers and the manager's stop and restart, and
 * m_httpMeasureLock guards the rates shared with the HTTP downloader.
 */
#include "downloader/BTSessionInternal.h"

#include "core/Digest.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "core/Log.h"
#include "core/Thread.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/RateWindowInternal.h"
#include "downloader/RegistryHooks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Downloader
{

namespace
{

constexpr uint32_t k_rechokeInterval = 10000;
// Both limits are compared with ">", in whole seconds: the no-peers message comes from second 300
// on, the stall from second 360 without progress.
constexpr uint32_t k_noPeersSeconds = 299;
constexpr uint32_t k_stallSeconds = 359;
constexpr uint64_t k_enoughFreeSpace = 524287;
constexpr int32_t k_legacyDiskFullCode = 6;
constexpr const char* k_registryKey = "Velmoran Downloader";
constexpr const char* k_registryName = "Threshold";
constexpr const char* k_testModeLogName = "downloader-testmode.log";

std::string WorkingDirectory()
{
    char buffer[4096] = {};
    if (!File::GetWorkingDirectory(buffer, sizeof buffer))
        return {};
    return buffer;
}

// The folder's path with every link and ".." resolved; a folder not made yet keeps its name,
// made absolute.
std::string RealFolderPath(const std::string& folder)
{
    char resolved[PATH_MAX];
    // realpath needs every part of the path to exist, so it fails for a folder not made yet and
    // the text below is used as given, with any ".." still in it.
    if (realpath(folder.c_str(), resolved) != nullptr)
        return resolved;
    if (!folder.empty() && folder.front() != '/')
        return WorkingDirectory() + "/" + folder;
    return folder;
}

bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test comes first because this form of std::equal reads as many characters from b as
    // a has. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// The name is "VLDN", the checksum as a number in text, a dash, and the encoded printable peer id.
// DecodeLocalServiceName takes it apart in the same order, so the two must change together.
std::string LocalServiceName(uint32_t checksum, const std::string& peerId)
{
    char encoded[128] = {};
    Base64EncodeString(encoded, PrintableString(peerId, false), sizeof encoded);
    return "VLDN" + EncodeNumberBase64(checksum) + "-" + encoded;
}

bool DecodeLocalServiceName(const std::string& name, uint32_t& checksum, std::string& peerIdText)
{
    if (name.size() <= 3 || name.compare(0, 4, "VLDN") != 0)
        return false;
    // The search starts behind the four-letter mark and stops at the first dash: what stands
    // before it is the checksum, all that follows is the encoded id.
    const size_t dash = name.find('-', 4);
    if (dash == std::string::npos)
        return false;
    checksum = DecodeNumberBase64(name.substr(4, dash - 4).c_str());
    const std::string encoded = name.substr(dash + 1);
    // The buffer starts zeroed and is four bytes longer than the encoded text, while Base64 turns
    // four characters into at most three bytes. So a zero byte is left behind the decoded text to
    // end it.
    std::vector<uint8_t> decoded(encoded.size() + 4);
    Base64DecodeString(decoded.data(), encoded.c_str(), decoded.size());
    // Text ends at the first zero byte, as Base64's padding decodes to zeros.
    peerIdText = reinterpret_cast<const char*>(decoded.data());
    return !peerIdText.empty();
}

// A used-up quota (EDQUOT) counts as a full disk too. StepPeers relies on this to tell an error
// that can pause the download from one that ends the run.
bool IsDiskFullError(int32_t code)
{
    return code == k_legacyDiskFullCode || code == File::CodeFromErrno(ENOSPC) || code == File::CodeFromErrno(EDQUOT);
}

// Lets the HTTP downloader put its questions to the session through the HttpPieceSession
// interface. It holds only a reference, so it must not outlive the session, and Shutdown drops it
// after the downloader that uses it.
class BTSession::HttpBridge : public HttpPieceSession
{
public:
    explicit HttpBridge(BTSession& session) : m_session(session) {}
    bool IsStopRequested() override { return m_session.IsStopRequested(); }
    uint32_t DownloadRate() override { return static_cast<uint32_t>(m_session.DownloadRate()); }
    const DownloaderLog& Log() override { return m_session.Log(); }
    bool IsFastProfile() override { return m_session.IsFastProfile(); }

private:
    BTSession& m_session;
};

BTSession::BTSession(CDownloadSession* owner) : m_pOwner(owner)
{
    m_status.state = 0;
}

BTSession::~BTSession()
{
    if (!m_bShutDown)
        Shutdown();
}

// Records the failure for the owner and returns k_runFailed, so that a start step can leave with
// "return Fail(...)". An empty line is not logged, but it still replaces the earlier error text.
// The detail depends on the code; for missing disk space it is the number of bytes lacking.
int32_t BTSession::Fail(int32_t code, const std::string& line, int64_t detail)
{
    if (!line.empty())
        LogLine(line);
    m_nErrorCode = code;
    m_nErrorDetail = detail;
    m_sErrorText = line;
    m_status.state = 5;
    return k_runFailed;
}

std::string BTSession::WithStorageFailure(const std::string& line) const
{
    if (m_pStorage == nullptr || m_pStorage->GetFailureText().empty())
        return line;
    return line + ": " + m_pStorage->GetFailureText();
}

// The parameters and the metainfo are copied and must not be null. The stop, allowed and active
// flags are kept as pointers and read throughout the run, so their owner must keep them alive
// until the session is done.
int32_t BTSession::TakeSetup(const SessionRunSetup& setup)
{
    m_parameters = *setup.parameters;
    {
        std::lock_guard lock(m_connectionLock);
        // A negative limit becomes 0 before the conversion; as a size_t it would turn into a huge
        // capacity.
        m_pendingPeers.SetCapacity(static_cast<size_t>(std::max(0, m_parameters.maxPendingPeers)));
        m_nPendingCount = m_pendingPeers.Size();
    }
    m_metaInfo = *setup.metaInfo;
    m_pStopRequest = setup.stopRequest;
    m_pDownloadAllowed = setup.downloadAllowed;
    m_pActive = setup.active;
    return 0;
}

int32_t BTSession::ApplyProfile(const SessionRunSetup& setup)
{
    const SettingsMap empty;
    const SettingsMap& settings = setup.settings != nullptr ? *setup.settings : empty;
    const int32_t profile = static_cast<int32_t>(setup.profile);
    if (profile < 0 || profile > 2)
    {
        m_nErrorCode = k_sessionErrorProfile;
        return k_runFailed;
    }
    m_profile = setup.profile;
    // The threshold is replaced only when the profile gives one. MakeThePeerEngine may replace it
    // again with a stored value, so the order of these two steps decides which one wins.
    const ProfileEffects effects = ApplySettingsProfile(m_parameters, m_profile, settings);
    if (effects.thresholdSet)
        m_nThreshold = effects.directDownloadThreshold;
    ConnSetBufferSizes(effects.sendBufferSize, effects.receiveBufferSize);
    m_status.profile = profile;
    // Made this early because NameTheSessionAndTrackers adds the URLs to it. Shutdown also takes
    // its existence as the sign that the start got this far, and saves the threshold only then.
    m_pTracker = std::make_unique<TrackerClient>();
    ShowMessage("Downloader initializing...");
    return 0;
}

int32_t BTSession::ClaimTheFiles(const SessionRunSetup&)
{
    // The hash of the encoded info identifies the download to trackers and peers. Its Adler-32
    // checksum is a short form for local service names, by which HandleLocalService recognises
    // peers of the same download.
    m_infoHash = SHA1OfString(EncodeInfo(m_metaInfo));
    m_status.infoHashText = BytesToHex(m_infoHash.data(), m_infoHash.size());
    m_nChecksum = ComputeAdler32(m_infoHash.data(), m_infoHash.size(), 0);

    // Must come before the key is built, since the owner's choice replaces m_parameters.savePath.
    if (!ChooseFolder())
        return Fail(k_sessionErrorFolder, "no download folder could be chosen");

    // Two runs writing the same files would corrupt each other's pieces. Keyed by the folder's
    // real path: one relative name in two working directories is two folders, and a folder named
    // through a link or "..", one.
    std::string key = RealFolderPath(m_parameters.savePath.empty() ? WorkingDirectory() : m_parameters.savePath) +
                      "/" + m_metaInfo.name;
    // A single-file download with save path /data/dl, name Pack and first file a.bin is claimed as
    // /data/dl/Pack/a.bin; a multi-file one as /data/dl/Pack.
    if (m_metaInfo.totalLength > 0 && !m_metaInfo.files.empty())
        key += "/" + m_metaInfo.files[0].path;
    // Up to five tries with 10 ms between them give a run that is just ending some 40 ms to let go
    // of its claim. The mutex is taken anew for each try, because ReleaseSingleInstance in another
    // session's Shutdown needs it as well.
    for (int attempt = 0; attempt < 5 && m_pInstance == nullptr; ++attempt)
    {
        if (attempt > 0)
            Velmoran::Thread::Sleep(10);
        std::lock_guard lock(ProcessSessionIdentity().instanceMutex);
        m_pInstance = AcquireSingleInstance(key);
    }
    if (m_pInstance == nullptr)
        return Fail(k_sessionErrorSingleInstance, "another download of these files is running");
    return 0;
}

int32_t BTSession::NameTheSessionAndTrackers(const SessionRunSetup&)
{
    // First in this step, as the log folder on the next line is named after the peer id.
    MakePeerId();
    m_log.Open(PrintableString(m_sPeerId, true), "peer.log");
    m_log.Write("infohash: " + m_status.infoHashText);

    // An override replaces the metainfo's whole list rather than adding to it. Either text may
    // hold several URLs parted by "|"; empty parts are skipped, so "a||b" gives two trackers.
    const std::string announce =
        m_parameters.announceOverride.empty() ? m_metaInfo.announce : m_parameters.announceOverride;
    for (const std::string& url : SplitString(announce, '|'))
    {
        if (!url.empty())
            m_pTracker->AddTracker(url);
    }

    // Needs the final save path from ClaimTheFiles, and must run before the storage starts: it
    // fills m_files and m_nTotalSize, which UseChunkFiles and the storage's Initialize work from.
    BuildFileList();
    m_status.state = 1;
    PublishStatus();
    return 0;
}

int32_t BTSession::StartTheStorage(const SessionRunSetup& setup)
{
    LogLine("initializing storage...");
    m_pStorage = std::make_unique<FileStorage>();
    if (setup.metaCarrierPath != nullptr)
        m_sMetaCarrier = setup.metaCarrierPath;
    bool checkPieces = true;
    if (m_parameters.streamingMode != 0)
    {
        // Streaming starts without hashing the pieces already on disk. It needs a positive
        // alignment length from the metainfo, and the request service serves one download at a
        // time, so a second streaming session fails here.
        checkPieces = false;
        if (m_metaInfo.alignmentLength <= 0)
            return Fail(k_sessionErrorStorage, "It's not a valid torrent file for streaming.");
        if (StreamingRequestService::IsRunning())
            return Fail(k_sessionErrorStorage, "the streaming request service already serves another download");
        if (!m_pStorage->SetStreamingMode(m_metaInfo.alignmentLength, m_metaInfo.pieceLength))
            return Fail(k_sessionErrorStorage, "could not set the storage to the streaming mode");
        if (!StreamingRequestService::Start(this))
            return Fail(k_sessionErrorStorage, "could not create the thread for streaming");
    }
    if (!m_sMetaCarrier.empty())
        m_pStorage->SetMetaCarrier(m_sMetaCarrier);
    // Replaces the list made by BuildFileList, so it has to happen before m_files is handed to the
    // storage.
    if (m_parameters.chunkedStorage != 0)
        UseChunkFiles();
    m_pStorage->SetContainingFolder(DownloadFolder());
    if (!m_pStorage->Initialize(m_files, false, m_profile == SettingsProfile::k_background))
        return Fail(k_sessionErrorStorage, WithStorageFailure("could not initialize storage"));

    for (uint32_t i = 0; i < m_metaInfo.pieceCount; ++i)
    {
        SHA1Hash hash{};
        // The metainfo holds the SHA-1 hashes end to end, 20 bytes each: piece 3 takes bytes 60 to
        // 79. The text must therefore be at least pieceCount times 20 bytes long.
        std::copy_n(m_metaInfo.pieces.begin() + static_cast<std::ptrdiff_t>(i) * 20, 20, hash.begin());
        m_hashes.push_back(hash);
    }
    LogLine("starting m_storageWrapper->Initialize");
    m_pWrapper = std::make_unique<StorageWrapper>(*this, *m_pStorage);
    if (!m_pWrapper->Initialize(m_hashes,
                                {.requestSize = static_cast<uint32_t>(m_parameters.requestBlockSize),
                                 .pieceLength = static_cast<uint32_t>(m_metaInfo.pieceLength),
                                 .maxPieceFailures = m_parameters.maxPieceFailures,
                                 .checkHashes = checkPieces,
                                 .background = m_profile == SettingsProfile::k_background,
                                 .metaEnabled = m_parameters.useResumeData != 0,
                                 .restartOnRehash = m_parameters.restartOnRehash != 0,
                                 .testMode = m_parameters.testMode != 0}))
        return Fail(k_sessionErrorStorage, WithStorageFailure("could not initialize storage"));
    LogLine("starting m_storageWrapper->Initialize ended.");
    // Checking existing pieces can take long, so a stop may have come in meanwhile. Either result
    // is non-zero and ends Initialize; with nothing left to fetch the run still counts as
    // complete.
    if (IsStopRequested())
        return m_pWrapper->GetAmountLeft() == 0 ? k_runComplete : k_runStopped;
    return 0;
}

// Decides which path is measured, and CheckDiskSpace goes on using it during the run. With chunk
// files it is the save folder, otherwise the first file's path; when it stays empty, the working
// folder is measured.
int32_t BTSession::CheckTheFreeSpace(const SessionRunSetup&)
{
    if (m_parameters.savePath.empty())
        m_sDiskCheckPath.clear();
    else if (m_parameters.chunkedStorage != 0)
        m_sDiskCheckPath = m_parameters.savePath;
    else if (!m_files.empty())
        m_sDiskCheckPath = m_files[0].path;
    const uint64_t left = m_pWrapper->GetAmountLeft();
    const uint64_t free = GetFreeDiskSpace(m_sDiskCheckPath.empty() ? "." : m_sDiskCheckPath.c_str());
    if (left > free)
    {
        // With 5,000,000 bytes left to fetch and 3,000,000 free, a session that requires the space
        // fails with the detail 2,000,000. Otherwise it goes on with a message, and CheckDiskSpace
        // pauses the downloading when space really runs short.
        if (m_parameters.requireDiskSpace != 0)
            return Fail(k_sessionErrorDiskSpace, "Insufficient disk space.", static_cast<int64_t>(left - free));
        LogLine("Insufficient disk space, but going on to keep uploading.");
        AddMessage(k_messageLowDiskSpace);
    }
    m_bDiskFull = false;
    LogLine("storage initialized.");
    return 0;
}

// Builds the parts in the order of their references: the coordinator uses the wrapper, selector
// and meter, the HTTP downloader uses the coordinator's rates, and the manager uses the
// coordinator and choker. A new part has to go behind everything it refers to, and into the
// matching place in Shutdown.
int32_t BTSession::MakeThePeerEngine(const SessionRunSetup&)
{
    const uint64_t left = m_pWrapper->GetAmountLeft();
    const uint32_t pieces = m_metaInfo.pieceCount;
    m_pChoker = std::make_unique<UnchokeScheduler>(*this, static_cast<uint32_t>(m_parameters.maxUploads),
                                                   m_parameters.minUploads);
    m_pMeter = std::make_unique<TransferMeter>(static_cast<int64_t>(left));
    m_pSelector = std::make_unique<PieceSelector>(static_cast<int32_t>(pieces), m_parameters.rarestFirstCutoff);
    for (uint32_t i = 0; i < pieces; ++i)
    {
        // Pieces that the storage already holds are marked complete, so that the selector does not
        // offer them for download.
        if (m_pWrapper->DoIHave(i))
            m_pSelector->Complete(static_cast<int32_t>(i));
    }
    if (m_parameters.adaptiveThreshold != 0)
    {
        uint32_t stored = 0;
        if (LoadRegistryValue(k_registryKey, k_registryName, 1, &stored))
        {
            // A threshold kept from an earlier run replaces the profile's. The flag makes
            // SetTrackerThreshold leave m_nThreshold alone later on.
            m_nThreshold = static_cast<int32_t>(stored);
            m_bThresholdFromRegistry = true;
        }
    }
    m_pHttpMeasure = std::make_unique<RateMeasure>(static_cast<double>(m_parameters.maxRatePeriod), 0.0);
    m_pHttpBridge = std::make_unique<HttpBridge>(*this);
    m_pCoordinator = std::make_unique<DownloadCoordinator>(
        *this, *m_pWrapper, *m_pSelector, m_pMeter.get(),
        DownloadCoordinatorSettings{.backlog = static_cast<uint32_t>(m_parameters.requestBacklog),
                                    .maxRequests = m_parameters.maxRequests,
                                    .ratePeriod = static_cast<double>(m_parameters.maxRatePeriod),
                                    .pieces = pieces,
                                    .snubTime = static_cast<uint32_t>(m_parameters.snubTime)});
    // The downloader gets pointers to the coordinator's rates and to the meter, so both must
    // outlive it. It also gets m_httpMeasureLock, under which this class reads the same figures in
    // PeriodicSection and DownloadRate.
    m_pHttp = std::make_unique<HttpPieceDownloader>(
        *m_pHttpBridge, *m_pWrapper, *m_pSelector,
        HttpPieceSettings{.downloadMeasure = &m_pCoordinator->TotalRate(),
                          .transferMeter = m_pMeter.get(),
                          .fastMeasure = &m_pCoordinator->FastRate(),
                          .measureLock = &m_httpMeasureLock,
                          .maxRatePeriod = static_cast<double>(m_parameters.maxRatePeriod),
                          .pieceLength = static_cast<uint32_t>(m_metaInfo.pieceLength),
                          .chunkLength = static_cast<uint64_t>(m_metaInfo.chunkLength),
                          .pieceCount = pieces,
                          .servers = m_metaInfo.servers,
                          .threshold = static_cast<uint32_t>(m_nThreshold),
                          .cookieName = m_parameters.httpCookieName,
                          .cookieValue = m_parameters.httpCookieValue});
    // A fixed threshold comes last and overrides the one handed over above, in the downloader
    // only; m_nThreshold keeps its value.
    if (m_parameters.fixedDirectDownloadThreshold != 0)
        m_pHttp->SetThreshold(static_cast<uint32_t>(m_parameters.fixedDirectDownloadThreshold));
    m_pManager = std::make_unique<ConnectionManager>(
        *this, *m_pCoordinator, *m_pChoker, *m_pWrapper,
        ConnectionManagerSettingsFrom(m_parameters, pieces),
        m_sPeerId, m_infoHash);
    return 0;
}

int32_t BTSession::StartTheTrackerAndPort(const SessionRunSetup&)
{
    m_pTracker->Initialize(*this);
    // Without a usable tracker the start fails, and the manager made in the step before is stopped
    // again. The connection lock is needed because ConnectPendingPeers uses the manager under it.
    if (!m_pTracker->NextTracker())
    {
        std::lock_guard lock(m_connectionLock);
        m_pManager->Stop();
        return Fail(k_sessionErrorNoTracker, "no usable tracker URL");
    }
    {
        std::lock_guard lock(m_connectionLock);
        // Opens the gate for ConnectPendingPeers, which does nothing until this is set. By now the
        // manager and the tracker list are ready.
        m_bAcceptConnections = true;
    }
    if (m_parameters.resolveLocalAddress != 0)
    {
        sockaddr_in address{};
        NetMakeAddress(NetResolve(GetHostName().c_str()), 0, &address);
        char text[64] = {};
        std::string formatted = NetFormatAddress(&address, text, sizeof text);
        // Keeps the part before the colon, which drops the port; without a colon, find gives npos
        // and the whole text stays.
        m_status.localAddressText = formatted.substr(0, formatted.find(':'));
    }
    LogLine("tracker has been initialized.");
    LogLine("creating a port to listen...");
    // Failing to listen does not end the start: the session can still open connections itself, so
    // only a message is added.
    if (!StartListening())
    {
        LogLine("couldn't start server");
        AddMessage(k_messageNoListenPort);
    }
    m_status.peerIdText = PrintableString(m_sPeerId, false);
    // A session already marked complete by OnDownloadComplete keeps that state; PeriodicSection
    // makes the same exception.
    if (m_status.state != k_stateComplete)
        m_status.state = k_stateRunning;
    if (m_pOwner != nullptr)
        m_pOwner->UpnpRequest(m_status.localAddressText, static_cast<int32_t>(m_status.listenPort));
    // Comes after StartListening because the announcement carries the listening port. Its result
    // is ignored, as the download works without local discovery.
    RegisterLocalService();
    return 0;
}

// The start of a run, in order; a step that gives other than 0 ends it with that result.
const BTSession::StartStep BTSession::s_startSteps[] = {
    {"take the setup", &BTSession::TakeSetup},
    {"apply the settings profile", &BTSession::ApplyProfile},
    {"choose the folder and claim its files", &BTSession::ClaimTheFiles},
    {"make the peer id and the tracker list", &BTSession::NameTheSessionAndTrackers},
    {"start the storage and check what it holds", &BTSession::StartTheStorage},
    {"check the free space", &BTSession::CheckTheFreeSpace},
    {"make the peer engine", &BTSession::MakeThePeerEngine},
    {"start the tracker, the port and the announcements", &BTSession::StartTheTrackerAndPort},
};

// Stops at the first step with a result other than 0. That is not only failure: StartTheStorage
// may also return k_runComplete or k_runStopped when a stop was asked for.
int32_t BTSession::Initialize(const SessionRunSetup& setup)
{
    for (const StartStep& step : s_startSteps)
    {
        const int32_t result = (this->*step.run)(setup);
        // The storage's start-up work owes its pauses; no lock is held between the steps.
        HonourOwedPause();
        if (result != 0)
            return result;
    }
    return 0;
}

bool BTSession::ChooseFolder()
{
    if (m_parameters.choosePath != 0)
    {
        const bool multiFile = m_metaInfo.totalLength <= 0;
        std::vector<char> path(4096, '\0');
        // The buffer carries the suggested name in and the chosen path out. Copying at most 4095
        // characters leaves a zero byte at its end.
        m_metaInfo.name.copy(path.data(), path.size() - 1);
        // A folder dialog may move the working directory, which relative paths still depend on.
        const std::string saved = WorkingDirectory();
        const int32_t chosen =
            m_pOwner != nullptr ? m_pOwner->FolderCallback(multiFile, path.data(), static_cast<uint32_t>(path.size())) : 0;
        // Relative save paths depend on it; a folder that cannot be entered again leaves them unusable.
        if (!saved.empty() && !File::SetWorkingDirectory(saved.c_str()))
            return false;
        path.back() = '\0';
        if (chosen == 0)
            return false;
        m_parameters.savePath = path.data();
        File::FileInfo info{};
        // Only a plain file at the path of a single-file download is deleted; a folder or a
        // symbolic link of that name is left alone.
        if (!multiFile && File::GetFileInfo(path.data(), &info) && (info.attributes & File::k_attributeFile) != 0 &&
            (info.attributes & (File::k_attributeFolder | File::k_attributeSymbolicLink)) == 0)
            (void)File::Delete(path.data()); // one that stays is replaced or named by the storage's start
    }
    std::string chosen;
    if (m_parameters.subfolder.empty() || m_parameters.savePath.empty())
    {
        if (!m_parameters.subfolder.empty())
        {
            char buffer[4096] = {};
            if (File::GetApplicationFolder(buffer, sizeof buffer))
                chosen = std::string(buffer) + "/" + m_parameters.subfolder;
        }
    }
    else
    {
        std::vector<std::string> parts;
        for (const std::string& part : SplitString(m_parameters.savePath, '/'))
        {
            if (!part.empty())
                parts.push_back(part);
        }
        const std::vector<std::string> sub = SplitString(m_parameters.subfolder, '/');
        // Keeps a folder from appearing twice. For a multi-file download with save path
        // /games/Pack and subfolder pack/data, the last part equals "pack" without regard to case
        // and is dropped, which gives /games/pack/data instead of /games/Pack/pack/data.
        if (m_metaInfo.totalLength <= 0 && !parts.empty() && !sub.empty() && SameIgnoringCase(parts.back(), sub[0]))
            parts.pop_back();
        parts.push_back(m_parameters.subfolder);
        chosen = "/" + JoinWithSeparator(parts, '/');
    }
    m_status.chosenFolderText = chosen;
    m_status.folderText = chosen;
    return true;
}

// The download as numbered chunk files in the save folder, each of the metainfo's chunk length
// (which is never 0: it defaults to the piece length), the last one the remainder. With no save
// folder the numbers alone name them, in the working folder, never below the root.
void BTSession::UseChunkFiles()
{
    const std::string& save = m_parameters.savePath;
    // At least 1, so that the loop below moves forward. With a total of 2500 and a chunk length of
    // 1000 the files 0, 1 and 2 get 1000, 1000 and 500 bytes.
    const int64_t chunk = std::max<int64_t>(m_metaInfo.chunkLength, 1);
    m_files.clear();
    int64_t offset = 0;
    for (int64_t number = 0; offset < m_nTotalSize; ++number)
    {
        const int64_t length = std::min<int64_t>(chunk, m_nTotalSize - offset);
        const std::string name = std::to_string(number);
        m_files.push_back({save.empty() ? name : save + (save.back() == '/' ? "" : "/") + name, length});
        offset += length;
    }
}

// The folder the download's files lie in: the save folder, or the one holding the file that a
// single-file download's save path names itself.
std::string BTSession::DownloadFolder() const
{
    const std::string& save = m_parameters.savePath;
    if (save.empty())
        return WorkingDirectory();
    if (m_metaInfo.totalLength > 0 && !m_bManagerStarted && m_parameters.chunkedStorage == 0)
    {
        const size_t slash = save.find_last_of('/');
        // /dl/a.bin gives /dl, /a.bin gives the root, and a bare a.bin gives the working folder.
        return slash == std::string::npos ? WorkingDirectory() : slash == 0 ? "/" : save.substr(0, slash);
    }
    return save;
}

// Turns the metainfo's relative names into the paths the storage opens, and sets the total size. A
// positive totalLength means a single-file download; for a multi-file one the size is the sum over
// its files.
void BTSession::BuildFileList()
{
    const std::string& save = m_parameters.savePath;
    m_files = m_metaInfo.files;
    if (m_metaInfo.totalLength > 0)
    {
        m_nTotalSize = m_metaInfo.totalLength;
        if (m_files.empty())
            m_files.push_back({m_metaInfo.name, m_metaInfo.totalLength});
        if (!save.empty())
        {
            // The save path can mean two things for a single file. With m_bManagerStarted set it
            // is the folder, so /dl and a.bin give /dl/a.bin; otherwise it names the file itself
            // and replaces the metainfo's name.
            if (m_bManagerStarted)
                m_files[0].path = save + (save.back() == '/' ? "" : "/") + m_files[0].path;
            else
                m_files[0].path = save;
        }
        m_status.folderText = save.empty() ? "./" : save;
    }
    else
    {
        std::vector<std::string> base;
        if (!save.empty())
            base.push_back(save);
        const std::vector<std::string> saveParts = SplitString(save, '/');
        // The download's own name becomes a folder unless the save path already ends in it. For
        // the name Pack, /dl gives /dl/Pack, while /dl/pack stays as it is. With ignoreRoot set
        // the name is left out in both cases.
        const bool nameIsLast = !save.empty() && !saveParts.empty() && SameIgnoringCase(saveParts.back(), m_metaInfo.name);
        if (m_metaInfo.ignoreRoot == 0 && !nameIsLast && !m_metaInfo.name.empty())
            base.push_back(m_metaInfo.name);
        const std::string folder = JoinWithSeparator(base, '/');
        m_nTotalSize = 0;
        for (FileEntry& file : m_files)
        {
            file.path = folder.empty() ? file.path : folder + "/" + file.path;
            m_nTotalSize += file.length;
        }
        m_status.folderText = folder.empty() ? "./" : folder;
    }
    m_status.labelText = m_metaInfo.downloadLabel.empty() ? m_status.folderText : m_metaInfo.downloadLabel;
    m_status.size = m_nTotalSize;
    m_status.left = static_cast<uint64_t>(m_nTotalSize);
    m_status.leftCopy = static_cast<uint64_t>(m_nTotalSize);
}

// Tries the configured port first, then the range from low to high, and keeps the first that
// opens. A range starting at 0 or below tries nothing. The port is read back from the manager, and
// that value goes to trackers and local peers.
bool BTSession::StartListening()
{
    if (m_parameters.listenPort != 0 && m_pManager->Listen(static_cast<uint16_t>(m_parameters.listenPort), true))
    {
        m_status.listenPort = m_pManager->ListenPort();
        return true;
    }
    for (int32_t port = m_parameters.portRangeFirst; port > 0 && port <= m_parameters.portRangeLast; ++port)
    {
        if (m_pManager->Listen(static_cast<uint16_t>(port), true))
        {
            m_status.listenPort = m_pManager->ListenPort();
            return true;
        }
    }
    return false;
}

// Builds the 20-byte peer id: 5 fixed bytes, 10 from a hash of user, host, hardware address and
// counter, and 5 from a hash that also covers the download's folder. The tracker key is the hex
// text of the second hash's last four bytes, which the id does not contain.
void BTSession::MakePeerId()
{
    std::string prefix;
    {
        SessionIdentityState& sessions = ProcessSessionIdentity();
        std::lock_guard lock(sessions.peerIdMutex);
        const std::string login = GetLoginName();
        const std::string host = GetHostName();
        prefix = (login.empty() ? "<unknown>" : login) + (host.empty() ? "<unknown>" : host);
        uint8_t mac[6] = {};
        GetMACAddress(mac);
        prefix.append(reinterpret_cast<const char*>(mac), 6);
        // The counter goes up under the process-wide lock, so two sessions of one process hash
        // different prefixes even for the same user, host and folder.
        const uint32_t counter = sessions.peerIdCounter++;
        for (int shift = 24; shift >= 0; shift -= 8)
            prefix.push_back(static_cast<char>((counter >> shift) & 0xFF));
    }
    std::string seed = m_parameters.savePath.empty() ? WorkingDirectory() : m_parameters.savePath;
    if (m_metaInfo.ignoreRoot == 0 && !m_metaInfo.name.empty())
        seed += "/" + m_metaInfo.name;
    const SHA1Hash first = SHA1OfString(prefix);
    const SHA1Hash second = SHA1OfString(prefix + seed);
    // The length is given because the text contains a zero byte, at which the plain constructor
    // would stop. The id as a whole is binary; PrintableString makes the form used in logs and
    // service names.
    std::string id("VMR\x00\x02", 5);
    id.append(reinterpret_cast<const char*>(first.data()), 10);
    id.append(reinterpret_cast<const char*>(second.data()), 5);
    m_sPeerId = id;
    m_sTrackerKey = BytesToHex(second.data() + 16, 4);
    if (m_pManager)
        m_pManager->SetPeerId(m_sPeerId);
}

// Needs a successful Initialize, since Step uses the wrapper, the HTTP downloader and the manager
// without testing them. The loop ends on the caller's stop request or on ExitRun; then the tracker
// and the connections are stopped, while the storage stays open until Shutdown.
int32_t BTSession::Run()
{
    const uint32_t now = TickMilliseconds();
    m_nNextRechoke = now;
    m_nNextStatus = now;
    m_nRunResult = k_runStopped;
    m_status.startTime = TickSeconds();
    m_status.lastProgressTime = m_status.startTime;
    m_nJudgeStart = m_status.startTime;
    if (m_bDiscoveryActive.load())
    {
        m_pDiscovery->SetHandler(&BTSession::OnLocalService, this);
        m_pDiscovery->Browse(k_localServiceType);
    }
    if (m_parameters.testMode != 0)
    {
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyMuted, 0);
        Velmoran::Log::SetProperty(1, Velmoran::Log::k_propertyMuted, 0);
        Velmoran::Log::Printf(1, k_testModeLogName, "Downloader Test Mode Log\n");
    }
    while (!IsStopRequested() && !m_bExitRequest.load())
    {
        Velmoran::Thread::Sleep(10);
        {
            // HandleStreamPieces and CommitStreamPriorities take the same lock, so they see the
            // selector and the wrapper between two steps. The owed pause is slept off outside it,
            // which gives them their turn.
            std::lock_guard lock(m_stepLock);
            Step();
        }
        HonourOwedPause();
        m_bLocalPeersChanged = false;
        if (m_bDiscoveryActive.load() && !m_pDiscovery->Process())
        {
            // A broken daemon connection stays broken: polling it again would only spin.
            m_log.Write("Bonjour connection failed; local discovery ends.");
            m_bDiscoveryActive = false;
        }
    }
    if (m_parameters.testMode != 0)
    {
        Velmoran::Log::Printf(1, k_testModeLogName, "Done\n");
        Velmoran::Log::SetProperty(1, Velmoran::Log::k_propertyMuted, 1);
    }
    if (m_pTracker)
        m_pTracker->Stop();
    if (m_pManager)
    {
        // The manager thread connects pending peers under this lock.
        std::lock_guard lock(m_connectionLock);
        m_pManager->Stop();
    }
    // A finished download is reported as complete even when ExitRun has set k_runFailed after
    // that.
    return m_bComplete.load() ? k_runComplete : m_nRunResult;
}

// Sleeps off the pause that the storage work has run up. A debt of 25 ms is slept as 10, 10 and 5,
// with the stop flags looked at before each slice. Before the storage step of Initialize there is
// no wrapper, and nothing is owed.
void BTSession::HonourOwedPause()
{
    if (!m_pWrapper)
        return;
    // In slices, so that a stop is not held up by a long debt.
    for (uint32_t owed = m_pWrapper->TakePause(); owed != 0 && !IsStopRequested() && !m_bExitRequest.load();)
    {
        const uint32_t slice = std::min<uint32_t>(owed, 10);
        Velmoran::Thread::Sleep(slice);
        owed -= slice;
    }
}

// One pass of the run, in a fixed order: pending changes, HTTP download, status, activity, peers,
// write-out, announcing, messages. It returns early once ExitRun has been called, so later parts
// do not work on a failed session.
void BTSession::Step()
{
    TakePendingChanges();
    const uint32_t now = TickMilliseconds();
    if (!StepDirectDownload(now))
        return;
    // Due as soon as `now` has passed m_nNextStatus, because the unsigned difference then wraps to
    // a huge value. With the next status at 5000 and an interval of 1000, time 4500 gives 500 and
    // waits; time 5001 gives 4294967295 and runs.
    if (static_cast<uint32_t>(m_nNextStatus - now) >= static_cast<uint32_t>(m_parameters.statusIntervalMs))
        PeriodicSection(now);
    const bool active = FollowActivity();
    if (!StepPeers())
        return;
    m_pWrapper->Flush();
    RechokeAndAnnounce(now, active);
    UpdateStepMessages(active);
}

// The options set from other threads since the last step, and the tracker's answers.
void BTSession::TakePendingChanges()
{
    // The exchange reads the request and puts k_noChange back in one atomic step, so a request set
    // at the same moment by another thread is not lost. The parameters themselves are changed only
    // here, on the run's thread.
    if (const int64_t paused = m_nPendingPaused.exchange(k_noChange); paused != k_noChange)
        m_parameters.downloadPaused = static_cast<int32_t>(paused);
    if (const int64_t disabled = m_nPendingPeerDisabled.exchange(k_noChange); disabled != k_noChange)
        m_parameters.peerDownloadDisabled = static_cast<int32_t>(disabled);
    m_pTracker->ApplyQueuedEffects();
    CheckDiskSpace();
}

// False when the server refused us for good and the run ends.
bool BTSession::StepDirectDownload(uint32_t now)
{
    const bool allowed = (m_pDownloadAllowed == nullptr || m_pDownloadAllowed->load() != 0) &&
                         m_nLocalDownloadAllowed.load() != 0 && m_parameters.downloadPaused == 0;
    if (!m_bDiskFull)
    {
        bool deferred = false;
        if (m_parameters.adaptiveThreshold != 0 && m_nDeferralLength != 0)
        {
            // While a deferral started by AdaptThreshold lasts, the HTTP downloader is held off.
            // The unsigned difference stays right when the tick wraps; a length of 0 means that no
            // deferral runs.
            if (now - m_nDeferralStart < m_nDeferralLength)
                deferred = true;
            else
                m_nDeferralLength = 0;
        }
        m_pHttp->SetEnabled(allowed && !deferred);
        m_pHttp->Step();
        if (m_pHttp->TakeForbidden())
        {
            // The first refusal only adds the message. A further one, with the message already
            // there, ends the run with k_sessionErrorForbidden.
            if (HasMessage(k_messageForbidden))
            {
                m_nErrorDetail = 403;
                m_nErrorCode = k_sessionErrorForbidden;
                m_status.state = 5;
                m_sErrorText = "HTTP download forbidden. Error: 403";
                LogLine(m_sErrorText);
                ExitRun();
                return false;
            }
            AddMessage(k_messageForbidden);
            // Moves the next status back by one interval, so the owner hears of the refusal soon:
            // a status due at 5000 with an interval of 1000 becomes 4000, which is already past at
            // 4500.
            m_nNextStatus -= static_cast<uint32_t>(m_parameters.statusIntervalMs);
        }
    }
    else
    {
        m_pHttp->SetEnabled(false);
    }
    return true;
}

// Stops or restarts the connections as the session goes inactive or active again; true when active.
bool BTSession::FollowActivity()
{
    const bool active = m_pActive == nullptr || m_pActive->load() != 0;
    if (!active)
    {
        // m_bManagerStopped remembers what was done, so Stop and Restart each run once per change
        // and not on every pass.
        if (!m_bManagerStopped)
        {
            std::lock_guard lock(m_connectionLock);
            m_pManager->Stop();
            m_bManagerStopped = true;
        }
        if (m_parameters.keepHttpWhenInactive == 0)
            m_pHttp->SetReduced(true);
    }
    else
    {
        if (m_bManagerStopped)
        {
            std::lock_guard lock(m_connectionLock);
            // Without the port we still reach peers; they no longer reach us. A later restart that
            // listens again takes the message back.
            const bool listening = m_pManager->Restart();
            if (!listening)
                AddMessage(k_messageNoListenPort);
            else if (m_bListenLostAtRestart)
                RemoveMessage(k_messageNoListenPort);
            m_bListenLostAtRestart = !listening;
            m_bManagerStopped = false;
            if (m_bDiscoveryActive.load())
                m_pDiscovery->Browse(k_localServiceType);
        }
        if (m_parameters.keepHttpWhenInactive == 0)
            m_pHttp->SetReduced(false);
    }
    return active;
}

// False when a storage error ends the run.
bool BTSession::StepPeers()
{
    // A piece from the direct HTTP download reports its storage error through the same flag, and
    // no connection's step stops the pass for it: the last piece's failed completion would
    // otherwise leave the run going, never complete, with nothing left to fetch.
    if (!m_pManager->StepConnections() || m_pWrapper->HasIOError())
    {
        if (m_pWrapper->HasIOError())
        {
            const int32_t error = m_pStorage->GetLastError();
            // The flag may lag behind the disk, so space is measured again before judging. With
            // requireDiskSpace set, CheckDiskSpace does nothing and m_bDiskFull stays false, so a
            // full disk ends the run like any other storage error.
            if (m_parameters.requireDiskSpace == 0 && !m_bDiskFull && IsDiskFullError(error))
                CheckDiskSpace();
            if (m_bDiskFull && IsDiskFullError(error))
            {
                // The storage gave the piece back; left set, the flag would end the next pass.
                m_pWrapper->ClearIOError();
            }
            else
            {
                m_nErrorCode = k_sessionErrorIO;
                m_nErrorDetail = error;
                m_status.state = 5;
                m_sErrorText = WithStorageFailure("IO Error occurred, shutting down. Error: " + ToDecimalString(error));
                LogLine(m_sErrorText);
                ExitRun();
                return false;
            }
        }
        else if (m_pWrapper->NeedsRestart())
        {
            m_status.state = 5;
            LogLine("Verification Error occurred, rehashing.");
            ExitRun();
            return false;
        }
    }
    return true;
}

// Every 10 seconds the manager gets its RoundRobin call and the tracker may announce. With the
// tracker disabled, or once a stop is asked for, only the manager's part goes on.
void BTSession::RechokeAndAnnounce(uint32_t now, bool active)
{
    if (m_parameters.disableTracker == 0 && !IsStopRequested())
    {
        // The signed difference keeps the comparison right across a wrap of the tick: a due time
        // just before the wrap and a `now` just after it still give a small positive number.
        if (static_cast<int32_t>(now - m_nNextRechoke) >= 0)
        {
            m_pManager->RoundRobin();
            m_nNextRechoke = now + k_rechokeInterval;
            m_pTracker->SetInterval(m_profile == SettingsProfile::k_background, active, m_bComplete.load());
            m_pTracker->AnnounceIfDue();
        }
        // MarkCompleted only sets a flag; the completed event is sent from here, and the second
        // flag limits it to one attempt per session.
        if (m_bHttpCompleted && !m_bCompletedAnnounced)
        {
            m_bCompletedAnnounced = true;
            m_pTracker->StartAttempt(k_trackerEventCompleted);
        }
    }
    else if (static_cast<int32_t>(now - m_nNextRechoke) >= 0)
    {
        m_pManager->RoundRobin();
        m_nNextRechoke = now + k_rechokeInterval;
    }
}

// The no-peers, stall and pause messages.
void BTSession::UpdateStepMessages(bool active)
{
    const uint32_t seconds = TickSeconds();
    const uint32_t connections = m_pManager->ConnectionCount();
    if (seconds - m_status.startTime > k_noPeersSeconds && connections == 0 && !m_bNoPeers && active)
    {
        if (m_parameters.trackerRequired == 0)
            AddMessage(k_messageNoPeers);
        // Set even when the message is held back by trackerRequired, because TakeAnnounceValues
        // passes this flag on to the tracker.
        m_bNoPeers = true;
    }
    if (IsStalled())
        AddMessage(k_messageStalled);
    else if (HasMessage(k_messageStalled))
    {
        // Progress after a stall also lifts the local download block and clears the HTTP
        // downloader's retry delay, so that it need not sit out an old wait.
        RemoveMessage(k_messageStalled);
        m_nLocalDownloadAllowed = 1;
        m_pHttp->ClearRetryDelay();
    }
    if (m_parameters.pauseMessageStyle == 0)
    {
        if (!active)
            AddMessage(k_messagePaused);
        else if (HasMessage(k_messagePaused))
        {
            RemoveMessage(k_messagePaused);
            m_pTracker->ResetTiming();
        }
    }
    else if (!active)
    {
        AddMessage(k_messagePausedStyled);
        RemoveMessage(k_messageActiveStyled);
    }
    else
    {
        // In this style one of the two messages stands at all times: going inactive swaps the
        // active one for the paused one, and coming back swaps them again. AddMessage ignores
        // duplicates, so calling it on every pass is harmless.
        AddMessage(k_messageActiveStyled);
        if (HasMessage(k_messagePausedStyled))
        {
            RemoveMessage(k_messagePausedStyled);
            m_pTracker->ResetTiming();
        }
    }
    if (connections > 0 && m_bNoPeers)
    {
        m_bNoPeers = false;
        RemoveMessage(k_messageNoPeers);
    }
}

// Refreshes the status figures, the bandwidth limits and the threshold, then publishes. It runs on
// the status interval, so what reads m_status in between, such as IsStalled and
// TakeAnnounceValues, works with figures from the last pass.
void BTSession::PeriodicSection(uint32_t now)
{
    RateMeasure& download = m_pCoordinator->TotalRate();
    RateMeasure& upload = m_pManager->UploadRate();
    {
        std::lock_guard lock(m_httpMeasureLock);
        m_status.downloadTotal = static_cast<int64_t>(download.Total());
        m_status.downloadRate = static_cast<uint32_t>(download.GetRate(0));
        m_status.timeLeft = m_pMeter->TimeLeft();
    }
    m_status.uploadTotal = static_cast<int64_t>(upload.Total());
    m_status.uploadRate = static_cast<uint32_t>(upload.GetRate(0));
    const double longDownload = download.GetRate(1);
    const double longUpload = upload.GetRate(1);
    // Leaves the judging and slow-start states for good reason only: a long-period rate above
    // 10000 in either direction, or a finished download.
    if (m_nRateLimitState != k_rateLimitNormal &&
        (longDownload > 10000.0 || longUpload > 10000.0 || m_bComplete.load()))
        m_nRateLimitState = k_rateLimitNormal;
    if (m_nRateLimitState == k_rateLimitJudging)
    {
        const uint32_t wait = m_profile == SettingsProfile::k_background ? 300 : 120;
        // After 120 seconds, or 300 in the background profile, a transfer that has data but stayed
        // below the rates above goes to slow start. If nothing has arrived yet, the wait begins
        // anew.
        if (TickSeconds() - m_nJudgeStart >= wait)
        {
            if (m_status.downloadTotal == 0)
                m_nJudgeStart = TickSeconds();
            else
                m_nRateLimitState = k_rateLimitSlowStart;
        }
    }
    BandwidthUpdate(static_cast<uint32_t>(longDownload), static_cast<uint32_t>(longUpload));
    BandwidthSetInputs(m_status.completeFlag != 0, true, static_cast<uint64_t>(m_status.downloadTotal),
                       static_cast<uint64_t>(m_status.uploadTotal));
    // With a configured upload limit the rate states play no part, and the manager's caps are not
    // changed here.
    if (m_parameters.uploadRateLimit != 0)
    {
        m_nRateLimitState = k_rateLimitNormal;
    }
    else
    {
        uint32_t downloadLimit = 0;
        uint32_t uploadLimit = BandwidthUploadLimit();
        if (m_profile == SettingsProfile::k_background)
        {
            const bool slow = m_nRateLimitState == k_rateLimitSlowStart;
            downloadLimit = slow ? 3000 : 10000;
            // The background profile keeps the measured upload limit between 7500 and 15000: 2000
            // becomes 7500 and 20000 becomes 15000. In slow start the fixed values 3000 and 0 are
            // set instead.
            uploadLimit = slow ? 0 : std::clamp<uint32_t>(uploadLimit, 7500, 15000);
        }
        m_status.downloadLimit = downloadLimit;
        m_status.uploadLimit = uploadLimit;
        m_pManager->SetDownloadCap(downloadLimit);
        m_pManager->SetUploadCap(uploadLimit);
    }
    if (m_profile != SettingsProfile::k_background && m_parameters.adaptiveThreshold != 0)
        AdaptThreshold(now);
    // The order of the tests matters: a time of 0 is caught before the division. With 1,600,000
    // bytes left and a time of 100 the quotient is 16000, above 15359, so the transfer counts as
    // fast; with 1,500,000 it is 15000 and does not.
    m_status.fastTransfer =
        m_status.timeLeft == 0 ||
        (m_status.timeLeft != TransferMeter::k_noEstimate &&
         static_cast<int64_t>(m_status.left) / static_cast<int64_t>(m_status.timeLeft) > 15359);
    m_status.peakUploadRate = std::max(m_status.peakUploadRate, m_status.uploadRate);
    m_status.peakDownloadRate = std::max(m_status.peakDownloadRate, m_status.downloadRate);
    m_status.connectionCount = m_pManager->ConnectionCount();
    UpdateConnectionStatistics();
    if (m_status.state != k_stateComplete)
        m_status.state = k_stateRunning;
    UpdateMessageFields();
    PublishStatus();
    if (m_parameters.dumpConnections != 0)
        m_pManager->DumpConnectionInfo();
    m_status.pendingPeers = static_cast<uint32_t>(PendingPeerCount());
    m_status.peers = m_pManager->ConnectionList(false, {});
    // A local block on downloading lasts no longer than the next status pass, unless the download
    // is complete.
    if (m_nLocalDownloadAllowed.load() == 0 && !m_bComplete.load())
        m_nLocalDownloadAllowed = 1;
    m_nNextStatus = now + static_cast<uint32_t>(m_parameters.statusIntervalMs);
}

// Feeds the peak download rate and the two sources' activity to the adaptation and carries out its
// decision: a deferral holds the HTTP download off from `now` on, and an applied peak becomes the
// new threshold, which Shutdown stores.
void BTSession::AdaptThreshold(uint32_t now)
{
    const uint32_t peak = BandwidthPeakDownload();
    const ThresholdDecision decision = m_thresholdAdaptation.Pass(
        peak, static_cast<uint32_t>(m_nThreshold), m_pHttp->GetRate() > 0, m_pManager->ConnectionCount() > 0);
    if (decision.startDeferral)
    {
        m_nDeferralStart = now;
        m_nDeferralLength = k_thresholdDeferralMs;
    }
    if (decision.applyPeak)
        m_nThreshold = static_cast<int32_t>(m_pHttp->ApplyThreshold(peak));
}

void BTSession::UpdateConnectionStatistics()
{
    ConnStats layer{};
    if (ConnGetStats(&layer) == 0)
        return;
    ConnectionStatistics& statistics = m_status.connections;
    statistics.layerReport = layer.report != nullptr ? layer.report : "";
    // Cleared before the figures are kept, so that the status does not hold on to the connection
    // layer's own text pointer.
    layer.report = nullptr;
    statistics.layer = layer;
    statistics.peersHandshaken = m_pManager->HandshakenCount();
    const ConnectionKindCounts current = m_pManager->CountKinds();
    ConnectionKindCounts& largest = statistics.largest;
    largest.handshakenAccepted = std::max(largest.handshakenAccepted, current.handshakenAccepted);
    largest.handshakenOpened = std::max(largest.handshakenOpened, current.handshakenOpened);
    largest.waitingAccepted = std::max(largest.waitingAccepted, current.waitingAccepted);
    largest.waitingOpened = std::max(largest.waitingOpened, current.waitingOpened);
    largest.acceptedPrivate = std::max(largest.acceptedPrivate, current.acceptedPrivate);
    largest.openedPrivate = std::max(largest.openedPrivate, current.openedPrivate);
    largest.acceptedOther = std::max(largest.acceptedOther, current.acceptedOther);
    largest.openedOther = std::max(largest.openedOther, current.openedOther);
    statistics.current = current;
    // The peak of the sum, not the sum of the peaks. Private and other counts of 3 and 1, then 1
    // and 4, give a largest total of 5, although the separate peaks add up to 7.
    statistics.largestAccepted =
        std::max(statistics.largestAccepted, current.acceptedPrivate + current.acceptedOther);
    statistics.largestOpened = std::max(statistics.largestOpened, current.openedPrivate + current.openedOther);
    statistics.largestAcceptedOther = std::max(statistics.largestAcceptedOther, current.acceptedOther);
    statistics.largestOpenedOther = std::max(statistics.largestOpenedOther, current.openedOther);
    statistics.largestAcceptedPrivate = std::max(statistics.largestAcceptedPrivate, current.acceptedPrivate);
}

// Messages stand in the order they were added, so the two oldest are shown. The codes 12 and 5
// give first 12, second 5 and class 3, as 12 is on the serious list; 5 alone gives class 2, and no
// message class 1.
void BTSession::UpdateMessageFields()
{
    m_status.firstMessage = m_messages.empty() ? 0 : m_messages[0];
    m_status.secondMessage = m_messages.size() < 2 ? 0 : m_messages[1];
    if (m_messages.empty())
        m_status.messageClass = 1;
    else
    {
        const bool serious = std::any_of(m_messages.begin(), m_messages.end(),
                                         [](uint32_t code) { return code == 8 || code == 12 || code == 13 || code == 17; });
        m_status.messageClass = serious ? 3 : 2;
    }
}

void BTSession::CheckDiskSpace()
{
    if (m_parameters.requireDiskSpace != 0)
        return;
    const bool full = !HasEnoughDiskSpace();
    // Acts only when the answer changes, so the log line and the messages come once per change
    // although each step calls this.
    if (full == m_bDiskFull.load())
        return;
    m_bDiskFull = full;
    if (full)
    {
        LogLine("Insufficient disk space, paused downloading but keep uploading.");
        AddMessage(k_messageDiskFullPaused);
        RemoveMessage(k_messageLowDiskSpace);
    }
    else
    {
        LogLine("There is enough disk space. resumed downloader.");
        RemoveMessage(k_messageDiskFullPaused);
        RemoveMessage(k_messageLowDiskSpace);
        // After space has come back, the next RoundRobin call is set one second ahead, in place of
        // whatever was left of the 10-second interval.
        m_nNextRechoke = TickMilliseconds() + 1000;
    }
}

// Either test is enough. With 300,000 bytes free, 200,000 left to fetch still fits; 5,000,000 left
// does not and pauses the download. More than 524287 bytes free passes whatever is left, so
// writing goes on until the disk is nearly full.
bool BTSession::HasEnoughDiskSpace()
{
    const uint64_t free = GetFreeDiskSpace(m_sDiskCheckPath.empty() ? "." : m_sDiskCheckPath.c_str());
    const uint64_t needed = m_pWrapper ? m_pWrapper->GetAmountLeft() : 0;
    return free > k_enoughFreeSpace || free >= needed;
}

// Also notes progress: a changed total is stored with the time, so the answer depends on this
// being called regularly, as UpdateStepMessages does. A finished download, at 100 percent, does
// not count as stalled.
bool BTSession::IsStalled()
{
    if (m_status.downloadTotal != m_status.lastDownloadTotal)
    {
        m_status.lastDownloadTotal = m_status.downloadTotal;
        m_status.lastProgressTime = TickSeconds();
        return false;
    }
    return TickSeconds() - m_status.lastProgressTime > k_stallSeconds && m_status.percent < 100.0f;
}

// Only asks for the end. Run leaves its loop after the current step, so a caller has to return
// false as well to keep the rest of that step from running.
void BTSession::ExitRun()
{
    m_bExitRequest = true;
    m_nRunResult = k_runFailed;
}

// May be called at any stage of a start, and again after that: parts not made yet are skipped, and
// a second call returns at once. Run must have ended before, since the parts it steps are
// destroyed here.
void BTSession::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    PublishStatus();
    if (m_pStorage && m_pStorage->IsStreamingMode())
        StreamingRequestService::Stop(this);
    if (m_pOwner != nullptr)
        m_pOwner->UpnpRequest("", -1);
    {
        std::lock_guard lock(m_connectionLock);
        // Closed under the lock before the manager goes. A ConnectPendingPeers already under way
        // finishes first, and a later one returns before it touches m_pManager.
        m_bAcceptConnections = false;
    }
    if (m_parameters.adaptiveThreshold != 0 && m_pTracker)
        SaveRegistryValue(k_registryKey, k_registryName, 1, static_cast<uint32_t>(m_nThreshold));
    // Has to happen while the wrapper and its storage still exist.
    if (m_pWrapper)
        m_pWrapper->SaveMetaData();
    // Users go before what they use: the manager before the coordinator, the HTTP downloader
    // before the coordinator's rates, the meter and its bridge, and the wrapper before the
    // storage.
    m_pManager.reset();
    m_pHttp.reset();
    m_pCoordinator.reset();
    m_pWrapper.reset();
    m_pStorage.reset();
    m_pChoker.reset();
    m_pMeter.reset();
    m_pSelector.reset();
    m_pTracker.reset();
    m_pHttpBridge.reset();
    m_pHttpMeasure.reset();
    // The claim on the files is given up only after the storage is gone, so another run that gets
    // it does not meet this one still writing.
    if (m_pInstance != nullptr)
    {
        std::lock_guard lock(ProcessSessionIdentity().instanceMutex);
        ReleaseSingleInstance(m_pInstance);
        m_pInstance = nullptr;
    }
    m_bDiscoveryActive = false;
    m_pDiscovery.reset();
}

bool BTSession::AcceptsConnections()
{
    std::lock_guard lock(m_connectionLock);
    return m_bAcceptConnections;
}

// Opens a limited number of connections per call, at least one even if the parameter is 0 or less.
// Peers that do not get their turn, because the limit is reached or the manager has enough, stay
// in the list for a later call.
void BTSession::ConnectPendingPeers()
{
    std::lock_guard lock(m_connectionLock);
    if (IsStopRequested() || !m_bAcceptConnections || !m_pManager)
        return;
    const int32_t count = std::max(1, m_parameters.initiatePerTick);
    for (int32_t i = 0; i < count && !m_pendingPeers.Empty(); ++i)
    {
        if (m_pManager->HasEnoughPeers(m_pManager->ConnectionCount()))
            break;
        PeerAddress peer;
        m_pendingPeers.Take(peer);
        m_nPendingCount = m_pendingPeers.Size();
        m_pManager->Connect(peer.ip, static_cast<uint16_t>(peer.port), peer.peerId);
    }
}

bool BTSession::IsPeerFiltered(uint32_t address)
{
    return m_parameters.IsInAddressRange(address);
}

// The peer engine asks with its manager's mutex held, and the manager thread takes the connection
// lock before that mutex: a count kept apart avoids the opposite order.
size_t BTSession::PendingPeerCount()
{
    return m_nPendingCount.load();
}

// Compares the printable form of the id, because that is what the service names carry and
// HandleLocalService stores.
bool BTSession::IsLocalPeer(const std::string& peerId)
{
    const std::string text = PrintableString(peerId, false);
    bool found = false;
    {
        std::lock_guard lock(m_localPeerLock);
        found = m_localPeers.count(text) != 0;
    }
    m_log.Write("Bonjour IsPeerByDNSSD " + text + " returns " + (found ? "true" : "false"));
    return found;
}

// False means that the session runs without local discovery. The discovery object is made even
// then; m_bDiscoveryActive is what Run and FollowActivity test before using it.
bool BTSession::RegisterLocalService()
{
    m_bDiscoveryActive = false;
    m_pDiscovery = std::make_unique<DnsSdPeerDiscovery>();
    if (m_parameters.disableLocalDiscovery != 0)
        return false;
    const std::string name = LocalServiceName(m_nChecksum, m_sPeerId);
    LogLine("registering bonjour peer... : " + name);
    if (!m_pDiscovery->Register(name, k_localServiceType, ListenPort()))
    {
        ShowMessage("Not found Bonjour service.");
        return false;
    }
    m_bDiscoveryActive = true;
    ShowMessage("Found Bonjour service and registering a local peer.");
    return true;
}

// Plain function form of the callback; `argument` is the session that Run handed to SetHandler.
void BTSession::OnLocalService(const LocalService& service, const std::string& host, uint16_t port, bool added,
                               void* argument)
{
    static_cast<BTSession*>(argument)->HandleLocalService(service, host, port, added);
}

void BTSession::HandleLocalService(const LocalService& service, const std::string& host, uint16_t port, bool added)
{
    uint32_t checksum = 0;
    std::string peerIdText;
    if (!DecodeLocalServiceName(service.name, checksum, peerIdText))
    {
        m_log.WriteLevel(2, "Bonjour AddRemovePeer : decoding name failed. : " + service.name);
        return;
    }
    const std::string numbers = " : " + std::to_string(checksum) + (checksum == m_nChecksum ? " == " : " != ") +
                                std::to_string(m_nChecksum);
    // Services of other downloads share the same type, so those with a different checksum are
    // dropped here.
    if (checksum != m_nChecksum)
    {
        m_log.Write("Bonjour AddRemovePeer : not matched with my torrent " + host + " : " + peerIdText + numbers);
        return;
    }
    m_log.Write("Bonjour AddRemovePeer : matched with my torrent " + host + " : " + peerIdText + numbers);
    if (added)
    {
        m_log.Write("Bonjour AddPeerToQueue " + host + " (" + std::to_string(port) + "): " + peerIdText);
        {
            // This lock is released before m_localPeerLock is taken, so the two are not held
            // together and no order between them can arise. The same holds in IsLocalPeer, which
            // takes only the second.
            std::lock_guard lock(m_connectionLock);
            // A peer on this network is the quickest source: it goes ahead of the tracker's.
            m_pendingPeers.Prepend(PeerAddress{.ip = host, .port = port, .peerId = ""});
            m_nPendingCount = m_pendingPeers.Size();
        }
        std::lock_guard lock(m_localPeerLock);
        m_localPeers.insert(peerIdText);
    }
    else
    {
        m_log.Write("Bonjour Remove Peer " + peerIdText);
        std::lock_guard lock(m_localPeerLock);
        m_localPeers.erase(peerIdText);
    }
    m_bLocalPeersChanged = true;
}

// A piece arriving in slow start sends the rate state back to judging with a new start time, so
// PeriodicSection grants another full wait before it slows down again.
void BTSession::MarkFirstPiece()
{
    if (m_nRateLimitState == k_rateLimitSlowStart)
    {
        m_nRateLimitState = k_rateLimitJudging;
        m_nJudgeStart = TickSeconds();
    }
}

double BTSession::DownloadRate()
{
    std::lock_guard lock(m_httpMeasureLock);
    return m_pCoordinator ? m_pCoordinator->TotalRate().CurrentRate() : 0.0;
}

void BTSession::PublishStatus()
{
    m_nPublishedState = m_status.state;
    m_nPublishedRate = m_status.downloadRate;
    if (m_pOwner != nullptr)
        m_pOwner->StatusCallback(m_status, m_bComplete.load());
}

bool BTSession::HasMessage(uint32_t code) const
{
    return std::find(m_messages.begin(), m_messages.end(), code) != m_messages.end();
}

// Keeps each code at most once and in order of arrival, on which UpdateMessageFields relies for
// the first and second message.
void BTSession::AddMessage(uint32_t code)
{
    if (!HasMessage(code))
        m_messages.push_back(code);
}

void BTSession::RemoveMessage(uint32_t code)
{
    m_messages.erase(std::remove(m_messages.begin(), m_messages.end(), code), m_messages.end());
}

void BTSession::OnDownloadComplete()
{
    m_status.state = k_stateComplete;
    m_status.percent = 100.0f;
    m_status.completeFlag = 1;
    m_bComplete = true;
    m_log.Write("Download completed");
}

// Notes the time and leaves the announcement to RechokeAndAnnounce. The session's own complete
// state is set separately, by OnDownloadComplete.
void BTSession::MarkCompleted()
{
    m_bHttpCompleted = true;
    m_status.completionTime = TickSeconds();
}

void BTSession::LogLine(const std::string& line, uint32_t log, const char* fileName)
{
    std::lock_guard lock(m_logMutex);
    // At most 1024 characters of the line are written, the prefix not counted. Below, the text
    // goes through "%s", so a percent sign in a path or server answer is not read as a format.
    const std::string text = (m_sLogPrefix.empty() ? "" : m_sLogPrefix) + line.substr(0, 1024);
    if (fileName == nullptr)
        WriteDownloaderLogLine(text);
    else
        Velmoran::Log::Printf(static_cast<int32_t>(log), fileName, "%s\n", text.c_str());
}

std::string BTSession::MetaTempName()
{
    // Through c_str the id ends at its zero byte, so only "VMR" of it is used. The name becomes
    // VMR, the eight hex digits of the tracker key, and ".meta"; it is the key that tells sessions
    // apart.
    return std::string(m_sPeerId.c_str()) + m_sTrackerKey + ".meta";
}

std::string BTSession::LogFolder()
{
    return PrintableString(m_sPeerId, true);
}

void BTSession::RefetchPiece(uint32_t piece)
{
    if (m_pCoordinator)
        m_pCoordinator->RefetchPiece(piece);
}

// Takes bytes out of the meter again. The lock is needed since the HTTP downloader updates the
// same meter.
void BTSession::Unaccount(uint64_t bytes)
{
    std::lock_guard lock(m_httpMeasureLock);
    if (m_pMeter)
        m_pMeter->Unaccount(static_cast<int32_t>(bytes));
}

bool BTSession::IsStopRequested()
{
    return m_pStopRequest != nullptr && m_pStopRequest->load() != 0;
}

void BTSession::ShowMessage(const std::string& text)
{
    if (m_pOwner != nullptr)
        m_pOwner->MessageHook(text);
}

// Not a plain getter: it sets the peak counts back, so a call for any other purpose than an
// announce would take peaks away from the next one.
AnnounceValues BTSession::TakeAnnounceValues()
{
    AnnounceValues values;
    values.infoHash = m_infoHash;
    values.peerId = m_sPeerId;
    values.key = m_sTrackerKey;
    values.port = static_cast<int32_t>(m_status.listenPort);
    values.uploaded = m_status.uploadTotal;
    values.downloaded = m_status.downloadTotal;
    // Before the storage exists nothing is known to be held, so the whole size counts as left.
    values.left = m_pWrapper ? static_cast<int64_t>(m_pWrapper->GetAmountLeft()) : m_nTotalSize;
    values.httpDownloaded = m_pHttp ? static_cast<uint32_t>(m_pHttp->BytesStored()) : 0;
    values.noPeers = m_bNoPeers;
    ConnectionStatistics& statistics = m_status.connections;
    values.stats[0] = static_cast<int32_t>(statistics.peersHandshaken);
    values.stats[1] = static_cast<int32_t>(statistics.layer.reserved);
    values.stats[2] = static_cast<int32_t>(statistics.largestAcceptedOther);
    values.stats[3] = static_cast<int32_t>(statistics.largestOpenedOther);
    values.stats[4] = static_cast<int32_t>(statistics.largestAcceptedPrivate);
    values.stats[5] = static_cast<int32_t>(statistics.largest.openedPrivate);
    values.stats[7] = static_cast<int32_t>(statistics.layer.connectFailures);
    values.stats[8] = static_cast<int32_t>(statistics.layer.acceptFailures);
    // Each announce reports the largest counts since the one before.
    const ConnectionKindCounts& current = statistics.current;
    // The peaks restart from the present counts and not from 0, since connections open now belong
    // to the next period too. With 7 as the peak and 4 open, the next announce starts from 4.
    statistics.largestAccepted = current.acceptedPrivate + current.acceptedOther;
    statistics.largestOpened = current.openedPrivate + current.openedOther;
    statistics.largestAcceptedOther = current.acceptedOther;
    statistics.largestOpenedOther = current.openedOther;
    statistics.largestAcceptedPrivate = current.acceptedPrivate;
    return values;
}

bool BTSession::IsActive()
{
    return m_pActive == nullptr || m_pActive->load() != 0;
}

uint32_t BTSession::ConnectionCount()
{
    return m_pManager ? m_pManager->ConnectionCount() : 0;
}

uint32_t BTSession::InterestedCount()
{
    return m_pManager ? m_pManager->InterestedCount() : 0;
}

void BTSession::AddPendingPeers(const std::vector<PeerAddress>& peers)
{
    std::lock_guard lock(m_connectionLock);
    m_pendingPeers.Append(peers);
    m_nPendingCount = m_pendingPeers.Size();
}

void BTSession::SetDirectServers(const std::vector<DirectServer>& servers)
{
    if (m_pHttp)
        m_pHttp->SetServers(servers);
}

// The downloader gets the tracker's threshold in any case; m_nThreshold, which AdaptThreshold
// compares and Shutdown saves, follows only if no stored value was loaded. Does nothing before the
// HTTP downloader exists.
void BTSession::SetTrackerThreshold(int32_t threshold)
{
    if (!m_pHttp)
        return;
    m_pHttp->SetThreshold(static_cast<uint32_t>(threshold));
    // A threshold this host learned before outweighs the tracker's guess.
    if (m_parameters.adaptiveThreshold == 0 || !m_bThresholdFromRegistry)
        m_nThreshold = static_cast<int32_t>(m_pHttp->ApplyThreshold(static_cast<uint32_t>(threshold)));
}

std::vector<uint32_t> BTSession::PiecesForStreamRange(void* file, int64_t offset, uint32_t length)
{
    return m_pWrapper ? m_pWrapper->GetPiecesForStreamRange(static_cast<const File::FileHandle*>(file), offset, length)
                      : std::vector<uint32_t>{};
}

void BTSession::CommitStreamPriorities()
{
    std::lock_guard lock(m_stepLock);
    m_pSelector->CommitPriorities();
}

// Handles two kinds of notice. Requested pieces that are still lacking are given priority in the
// selector; for any other kind the pieces are read back from disk and taken in as downloaded. The
// lock is taken per piece, so the run's steps can go on in between, and a stop or a piece number
// out of range ends the whole list.
void BTSession::HandleStreamPieces(uint32_t kind, const std::vector<uint32_t>& pieces)
{
    for (uint32_t piece : pieces)
    {
        if (IsStopRequested() || piece >= m_pWrapper->GetPieceCount())
            return;
        if (kind == k_streamRangeRequested)
        {
            std::lock_guard lock(m_stepLock);
            if (!m_pWrapper->DoIHave(piece))
                m_pSelector->AddPriority(static_cast<int32_t>(piece));
            continue;
        }
        {
            // The lock covers only this test and is free during the read below, which would
            // otherwise hold up the run. So the piece may come in from another source meanwhile,
            // and the test is made again under the lock afterwards.
            std::lock_guard lock(m_stepLock);
            if (m_pWrapper->DoIHave(piece))
                continue;
        }
        // The streaming layer has written the range into the files; a piece it has not wholly
        // stored yet fails this read instead of waiting for its download.
        const uint32_t length = m_pWrapper->GetPieceLength(piece);
        std::vector<uint8_t> buffer(length);
        if (m_pWrapper->ReadPlace(piece, buffer.data(), 0, length, k_readStreamingCheck) != static_cast<int32_t>(length))
            continue;
        std::lock_guard lock(m_stepLock);
        if (m_pWrapper->DoIHave(piece))
            continue;
        // The source kind is shared by the wrapper's callers, so it is set for this piece only and
        // put back to peer below, all under one hold of the lock.
        m_pWrapper->SetSourceKind(k_sourceStreaming);
        m_pCoordinator->AddDownloaded(static_cast<int32_t>(length));
        // The bytes already lie in the piece's own place: writing them back would hand the
        // streaming layer its own data as newly downloaded.
        const auto place = m_pWrapper->GetPlaces().find(piece);
        // True only if the piece has a recorded place and that place is its own number; a piece
        // kept elsewhere, or with no record, is passed on as not in place.
        const bool inPlace = place != m_pWrapper->GetPlaces().end() && place->second == piece;
        // The selector is told only when the wrapper accepts the piece; otherwise it stays open
        // for download.
        if (m_pWrapper->PieceCameIn(piece, 0, buffer.data(), length, inPlace))
            m_pSelector->Complete(static_cast<int32_t>(piece));
        m_pWrapper->SetSourceKind(k_sourcePeer);
    }
}

} // namespace Velmoran::Downloader
