/*
 * Turns calls on opaque download handles into work on sessions and on one download manager that
 * the whole process shares. DownloaderInit has to succeed before a session can be created; the
 * usual path is then create, set options, add, start, and finally destroy the handle. Pause,
 * resume and options pass control words to the session, while status and result are read back from
 * it. One mutex guards the making and release of the manager together with the count of live
 * handles.
 */
#include "downloader/DownloaderApi.h"
#include "downloader/DownloaderApiInternal.h"

#include "core/File.h"
#include "core/Thread.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderContextInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/ServerAddressTableInternal.h"
#include "downloader/VLDownloadSessionInternal.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace Velmoran::Downloader
{

namespace
{

// The API's process-wide state: the downloader's context, made first and gone last, and the
// manager, made on first use and kept while any handle lives, so that a process that shuts the
// downloader down and starts it again (the tests) gets a fresh one.
struct ApiState
{
    // Members are destroyed in reverse order, so a manager still held at process end goes while
    // the context is alive.
    DownloaderContext context;
    std::mutex mutex;
    std::unique_ptr<CVLDownloadManager> manager;
    size_t handles = 0;
    std::atomic<int32_t> initialised{0};
};

ApiState& State()
{
    static ApiState s_state;
    return s_state;
}

// Takes the state's mutex, which is not recursive, so a caller must not hold it. The reference is
// used after the lock is gone and stays good until DownloaderShutdown finds no handles.
CVLDownloadManager& Manager()
{
    ApiState& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.manager)
        state.manager = std::make_unique<CVLDownloadManager>(true);
    return *state.manager;
}

bool IsInitialised()
{
    return State().initialised.load() != 0;
}

// Names map to pointers to members, so one loop can write any listed field. A field has to be an
// int32_t to fit the table, and one left out cannot be set by name.
constexpr std::pair<std::string_view, int32_t SessionParameters::*> k_numericParameters[] = {
    {"listenPort", &SessionParameters::listenPort},
    {"portRangeFirst", &SessionParameters::portRangeFirst},
    {"portRangeLast", &SessionParameters::portRangeLast},
    {"uploadRateLimit", &SessionParameters::uploadRateLimit},
    {"minUploads", &SessionParameters::minUploads},
    {"maxUploads", &SessionParameters::maxUploads},
    {"maxAllowIn", &SessionParameters::maxAllowIn},
    {"maxRequests", &SessionParameters::maxRequests},
    {"requestBlockSize", &SessionParameters::requestBlockSize},
    {"maxMessageLength", &SessionParameters::maxMessageLength},
    {"initiatePerTick", &SessionParameters::initiatePerTick},
    {"maxPendingPeers", &SessionParameters::maxPendingPeers},
    {"maxPieceFailures", &SessionParameters::maxPieceFailures},
    {"maxRatePeriod", &SessionParameters::maxRatePeriod},
    {"rateFudge", &SessionParameters::rateFudge},
    {"rarestFirstCutoff", &SessionParameters::rarestFirstCutoff},
    {"snubTime", &SessionParameters::snubTime},
    {"requestBacklog", &SessionParameters::requestBacklog},
    {"statusIntervalMs", &SessionParameters::statusIntervalMs},
    {"idleTimeout", &SessionParameters::idleTimeout},
    {"receiveTimeout", &SessionParameters::receiveTimeout},
    {"keepAliveInterval", &SessionParameters::keepAliveInterval},
    {"fixedDirectDownloadThreshold", &SessionParameters::fixedDirectDownloadThreshold},
    {"testMode", &SessionParameters::testMode},
    {"resolveLocalAddress", &SessionParameters::resolveLocalAddress},
    {"listenFlag", &SessionParameters::listenFlag},
    {"markPiecesChecked", &SessionParameters::markPiecesChecked},
    {"choosePath", &SessionParameters::choosePath},
    {"trackerRequired", &SessionParameters::trackerRequired},
    {"streamingStorage", &SessionParameters::streamingStorage},
    {"dumpConnections", &SessionParameters::dumpConnections},
    {"suppressAnnounce", &SessionParameters::suppressAnnounce},
    {"refuseServerPeers", &SessionParameters::refuseServerPeers},
    {"onlyServerPeers", &SessionParameters::onlyServerPeers},
    {"refuseRangePeers", &SessionParameters::refuseRangePeers},
    {"onlyRangePeers", &SessionParameters::onlyRangePeers},
    {"peerConnectionFlag", &SessionParameters::peerConnectionFlag},
    {"downloadPaused", &SessionParameters::downloadPaused},
    {"chunkedStorage", &SessionParameters::chunkedStorage},
    {"requireDiskSpace", &SessionParameters::requireDiskSpace},
    {"useResumeData", &SessionParameters::useResumeData},
    {"restartOnRehash", &SessionParameters::restartOnRehash},
    {"streamingMode", &SessionParameters::streamingMode},
    {"pauseMessageStyle", &SessionParameters::pauseMessageStyle},
    {"capacityFlagA", &SessionParameters::capacityFlagA},
    {"capacityFlagB", &SessionParameters::capacityFlagB},
    {"upnpEnabled", &SessionParameters::upnpEnabled},
    {"disableTracker", &SessionParameters::disableTracker},
    {"disableLocalDiscovery", &SessionParameters::disableLocalDiscovery},
    {"adaptiveThreshold", &SessionParameters::adaptiveThreshold},
    {"keepHttpWhenInactive", &SessionParameters::keepHttpWhenInactive},
    {"peerDownloadDisabled", &SessionParameters::peerDownloadDisabled},
};

} // namespace

DownloaderContext& DownloaderContext::Process()
{
    return State().context;
}

// The flag is stored last, after the table is filled, so a thread that sees it set finds the setup
// done. It takes NetInit's result: a failed start leaves 0, and create, configure, add and start
// refuse.
int32_t DownloaderInit()
{
    const int32_t result = NetInit();
    SetDownloaderLogEnabled(false);
    GetServerAddressTable().Fill();
    State().initialised = result;
    return result;
}

void DownloaderShutdown()
{
    NetShutdown();
    ApiState& state = State();
    state.initialised = 0;
    // Declared outside the locked block so that the manager's destructor runs after the mutex is
    // released. While handles remain the manager stays, because DownloaderDestroySession still
    // needs it.
    std::unique_ptr<CVLDownloadManager> manager;
    {
        std::lock_guard lock(state.mutex);
        if (state.handles == 0)
            manager = std::move(state.manager);
    }
}

DownloaderHandle* DownloaderCreateSession(const char* metaInfoPath, const char* saveFolder)
{
    if (!IsInitialised() || metaInfoPath == nullptr || Velmoran::File::Exists(metaInfoPath) != 1)
        return nullptr;
    auto handle = std::make_unique<DownloaderHandle>();
    CVLDownloadManager& manager = Manager();
    auto* session = static_cast<CVLDownloadSession*>(manager.CreateSession());
    if (saveFolder != nullptr)
        handle->parameters.savePath = saveFolder;
    if (!session->LoadMetaInfo(metaInfoPath))
    {
        manager.DestroySession(session);
        return nullptr;
    }
    // Replaces the whole set, so a value written to the session's parameters earlier is lost. It
    // comes before Validate, which thus runs with the save path in place.
    session->m_parameters = handle->parameters;
    session->Validate();
    handle->session = session;
    std::lock_guard lock(State().mutex);
    ++State().handles;
    return handle.release();
}

int32_t DownloaderSetOption(DownloaderHandle* handle, int32_t option, const void* value)
{
    if (handle == nullptr || handle->session == nullptr)
        return 0;
    CVLDownloadSession& session = *handle->session;
    if (session.ReportedState() != 0)
        return 0;
    // Answered before the value is looked at: option 9 with a null value returns 1 and changes
    // nothing. A negative option passes this test and still ends with 0.
    if (option > k_optionMetaCarrier || option == k_optionUnused)
        return 1;
    if (value == nullptr)
        return 0;
    if (option == k_optionMetaCarrier)
    {
        session.m_sMetaCarrierPath = static_cast<const char*>(value);
        return 1;
    }
    int32_t word = 0;
    std::memcpy(&word, value, sizeof word);
    switch (option)
    {
    case k_optionStreamingMode:
        session.m_parameters.streamingMode = word;
        break;
    case k_optionActive:
        // Activating also clears peerDownloadDisabled and leaves downloadPaused alone;
        // deactivating touches neither word.
        if (word != 0)
        {
            session.ActiveWord() = 1;
            session.SetControlWords(CDownloadSession::k_keepWord, 0);
        }
        else
        {
            session.ActiveWord() = 0;
        }
        break;
    case k_optionPieceDownloading:
        // The option counts 1 as downloading while the word counts 1 as paused, so the low bit is
        // flipped: 1 gives 0 and 0 gives 1. Pass just 0 or 1, since 2 would become 3.
        session.SetControlWords(word ^ 1, CDownloadSession::k_keepWord);
        break;
    case k_optionResumeData:
        session.m_parameters.useResumeData = word;
        break;
    default:
        return 0;
    }
    return 1;
}

// Overwrites the earlier settings as a set, so a null argument drops the callback or event given
// before. The fields are plain and written without a lock, so this belongs before DownloaderStart.
int32_t DownloaderConfigure(FolderCallback multiFileFolder, FolderCallback singleFileFolder, int32_t autoStop,
                            REvent* allComplete, REvent* stopped, ManagerCallback allCompleteCallback,
                            ManagerCallback stoppedCallback, void* userData)
{
    if (!IsInitialised())
        return 0;
    CVLDownloadManager& manager = Manager();
    manager.m_folderCallbackA = multiFileFolder;
    manager.m_folderCallbackB = singleFileFolder;
    manager.m_bAutoStop = autoStop != 0;
    manager.m_pAllCompleteEvent = allComplete;
    manager.m_pStoppedEvent = stopped;
    manager.m_allCompleteCallback = allCompleteCallback;
    manager.m_stoppedCallback = stoppedCallback;
    manager.m_pUserData = userData;
    return 1;
}

int32_t DownloaderAddSession(DownloaderHandle* handle, REvent* completion, SessionCompletionCallback completionCallback,
                             REvent* finished, SessionFinishedCallback finishedCallback, void* userData)
{
    if (!IsInitialised() || handle == nullptr || handle->session == nullptr)
        return 0;
    CVLDownloadSession& session = *handle->session;
    session.m_pCompletionEvent = completion;
    session.m_completionCallback = completionCallback;
    session.m_pFinishedEvent = finished;
    session.m_finishedCallback = finishedCallback;
    session.m_pUserData = userData;
    session.m_pHandle = handle;
    // Comes after the fields above, so the session has its events, callbacks and handle before the
    // manager can run it. The session keeps the raw handle pointer, so the handle must outlive it.
    Manager().AddSession(&session);
    return 1;
}

int32_t DownloaderStart()
{
    if (!IsInitialised())
        return 0;
    return Manager().Start() > 0 ? 1 : 0;
}

int32_t DownloaderIsIdle(DownloaderHandle* handle)
{
    if (handle == nullptr || handle->session == nullptr)
        return 1;
    return handle->session->HasObject() ? 0 : 1;
}

void DownloaderPause(DownloaderHandle* handle, int32_t keepActive)
{
    if (handle == nullptr || handle->session == nullptr)
        return;
    CVLDownloadSession& session = *handle->session;
    if (session.ActiveWord().load() == 0)
        return;
    // With keepActive 1 both words become 1 and the session stays active; with 0 downloadPaused
    // becomes 1, peerDownloadDisabled is left as it is and the session goes inactive. A
    // keep-active pause can be followed by a full one, after which DownloaderResume clears both
    // words.
    session.SetControlWords(1, keepActive != 0 ? 1 : CDownloadSession::k_keepWord);
    session.ActiveWord() = keepActive != 0 ? 1 : 0;
}

void DownloaderResume(DownloaderHandle* handle)
{
    if (handle == nullptr || handle->session == nullptr)
        return;
    CVLDownloadSession& session = *handle->session;
    if (session.ActiveWord().load() != 0)
        return;
    session.SetControlWords(0, 0);
    session.ActiveWord() = 1;
}

void DownloaderStop()
{
    if (!IsInitialised())
        return;
    Manager().Stop();
}

void DownloaderDestroySession(DownloaderHandle* handle)
{
    if (handle == nullptr)
        return;
    if (handle->session != nullptr)
    {
        CVLDownloadManager& manager = Manager();
        // Stopping works on the manager as a whole, so destroying one started handle ends the
        // other sessions too. Once it has stopped, further handles skip the wait.
        if (handle->session->WasStarted() && !manager.IsStopped())
        {
            // Destroyed under a running thread, the session would be stepped on freed memory.
            manager.Stop();
            // Polls every 10 ms and blocks without a time limit. Not for the manager thread, which
            // sets the flag awaited here.
            while (!manager.IsStopped())
                Velmoran::Thread::Sleep(10);
        }
        manager.DestroySession(handle->session);
        // Lowered after the session is gone, so a DownloaderShutdown on another thread cannot
        // release the manager in the middle of DestroySession.
        std::lock_guard lock(State().mutex);
        --State().handles;
    }
    delete handle;
}

int32_t DownloaderGetStatus(DownloaderHandle* handle, DownloadStatus* status)
{
    if (handle == nullptr || handle->session == nullptr || status == nullptr)
        return 0;
    *status = handle->session->Snapshot();
    return 1;
}

int32_t DownloaderGetResult(DownloaderHandle* handle, int32_t* result, int32_t* errorCode, int64_t* errorDetail,
                            std::string* errorText)
{
    if (handle == nullptr || handle->session == nullptr)
        return 0;
    const int32_t ended = handle->session->Result();
    // A negative result means the run has not ended; the outputs are left untouched then, and the
    // error fields are not read while the session thread may still write them.
    if (ended < 0)
        return 0;
    if (result != nullptr)
        *result = ended;
    if (errorCode != nullptr)
        *errorCode = handle->session->ErrorCode();
    if (errorDetail != nullptr)
        *errorDetail = handle->session->ErrorDetail();
    if (errorText != nullptr)
        *errorText = handle->session->ErrorText();
    return 1;
}

int32_t DownloaderSetParameterForTesting(DownloaderHandle* handle, const char* name, int64_t value)
{
    if (handle == nullptr || handle->session == nullptr || name == nullptr || handle->session->WasStarted())
        return 0;
    for (const auto& [key, field] : k_numericParameters)
    {
        if (key == name)
        {
            // The cast keeps the low 32 bits: 4294967297 is stored as 1.
            handle->session->m_parameters.*field = static_cast<int32_t>(value);
            return 1;
        }
    }
    return 0;
}

} // namespace Velmoran::Downloader
