/*
 * Sends a download's announces over HTTP and brings the answers back to its session. AnnounceIfDue
 * and Stop go through StartAttempt, which packs copied values into an Attempt and starts a
 * detached thread; that thread builds the URL, makes the blocking GET, parses the body and queues
 * an Effects record. ApplyQueuedEffects later carries the records out, which may choose another
 * tracker or make the started event due again. m_nRunning counts live attempts and is what the
 * waits watch, while m_bCancel cuts a request short. Initialize and NextTracker come before the
 * first announce, since they supply the session and the URL.
 */
#include "downloader/TrackerClientInternal.h"

#include "core/FileStack.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "downloader/BencodeInternal.h"
#include "downloader/HttpGetClientInternal.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Velmoran::Downloader
{

// What one finished attempt does to the client and its session, recorded on its own thread.
struct TrackerClient::Effects
{
    // Kept with the record because m_nLastEvent may have moved on by the time the record is
    // applied.
    int32_t event = 0;
    bool failed = false;        // no answer: reachable goes, another tracker is chosen
    bool answered = false;      // an answer of any status came
    bool applyAnswer = false;   // neither a completed nor a stopped event, nor cancelled
    bool parsed = false;        // status 200: the fields below are the answer's
    // Set for bad data or a failure reason. An answer that lacks only its peers still delivers its
    // servers, threshold and address, but does not mark the tracker reachable.
    bool responseFailed = false;
    bool restartAnnounce = false; // the started event is due again
    bool newPeerId = false;
    bool exit = false;
    std::vector<int32_t> addCodes;
    std::vector<DirectServer> servers;
    // 0 leaves the session's threshold as it is.
    int32_t threshold = 0;
    std::string externalAddress;
    std::vector<PeerAddress> peers;
};

// What one attempt's thread works from. It holds copies, so a later change of the current tracker
// or of the session's figures does not alter a request under way.
struct TrackerClient::Attempt
{
    TrackerClient* client = nullptr;
    int32_t event = 0;
    std::string trackerUrl;
    AnnounceValues values;
    TrackerConnectStats stats;
};

namespace
{

// Indexed by the event number; a regular announce, 0, adds nothing to the URL.
const char* const k_eventNames[] = {"", "&event=started", "&event=completed", "&event=stopped"};

DirectServer MakeServer(const std::string& url, int32_t begin, int32_t end)
{
    DirectServer server;
    server.url = url;
    server.rangeBegin = begin;
    server.rangeEnd = end;
    SplitURL(url, server.scheme, server.host, server.path);
    return server;
}

} // namespace

// The order of the checks decides what is filled in. A failure reason ends the parse before
// anything else is read, a warning lets it go on, and missing peers set badData only after the
// servers, threshold and address were taken.
TrackerResponse ParseTrackerResponse(const uint8_t* body, uint32_t length)
{
    TrackerResponse response;
    // A bencoded dictionary begins with 'd', so an HTML error page, for example, is refused here.
    // The length is tested first because an empty body has no first byte.
    if (length == 0 || body[0] != 'd')
    {
        response.badData = true;
        return response;
    }
    uint32_t position = 0;
    const BencodeValue top = DecodeDictionary(body, position, length);
    const BencodeValue::Dictionary* keys = top.GetDictionary();
    if (top.Kind() != BencodeValue::k_dictionary || keys == nullptr)
    {
        response.badData = true;
        return response;
    }
    const auto has = [keys](const char* key) { return keys->count(key) != 0; };
    if (has("failure reason"))
    {
        const BencodeValue& reason = top["failure reason"];
        response.failure = true;
        response.failureIsText = reason.Kind() == BencodeValue::k_string;
        if (response.failureIsText)
            response.failureText = reason.String();
        else
            response.failureCode = static_cast<int32_t>(reason.Integer());
        return response;
    }
    if (has("warning"))
    {
        const BencodeValue& warning = top["warning"];
        response.warning = true;
        response.warningIsText = warning.Kind() == BencodeValue::k_string;
        if (response.warningIsText)
            response.warningText = warning.String();
        else
            response.warningCode = static_cast<int32_t>(warning.Integer());
    }
    const BencodeValue& direct = top["direct"];
    if (direct.Kind() == BencodeValue::k_dictionary)
    {
        response.threshold = static_cast<int32_t>(direct["threshold"].Integer());
        const BencodeValue& url = direct["url"];
        if (url.Kind() == BencodeValue::k_string)
            for (const std::string& each : ExpandUrlList(url.String()))
                response.servers.push_back(MakeServer(each, 0, -1));
        const BencodeValue& list = direct["server list"];
        if (list.Kind() == BencodeValue::k_list && list.GetList() != nullptr)
            for (const BencodeValue& entry : *list.GetList())
            {
                // An entry without integer bounds or a text url is passed over alone; the rest of
                // the list still counts.
                if (entry.Kind() != BencodeValue::k_dictionary || entry["begin"].Kind() != BencodeValue::k_integer ||
                    entry["end"].Kind() != BencodeValue::k_integer || entry["url"].Kind() != BencodeValue::k_string)
                    continue;
                response.servers.push_back(MakeServer(entry["url"].String(),
                                                      static_cast<int32_t>(entry["begin"].Integer()),
                                                      static_cast<int32_t>(entry["end"].Integer())));
            }
    }
    if (top["ip"].Kind() == BencodeValue::k_string)
        response.externalAddress = top["ip"].String();
    if (!has("peers"))
    {
        response.badData = true;
        return response;
    }
    const BencodeValue& peers = top["peers"];
    // The announce asks for the compact form, but a tracker may still answer with a list of
    // dictionaries, so both are read. Peers of another kind leave the list empty without marking
    // the data bad.
    if (peers.Kind() == BencodeValue::k_list && peers.GetList() != nullptr)
    {
        for (const BencodeValue& entry : *peers.GetList())
        {
            PeerAddress peer;
            peer.ip = entry["ip"].String();
            peer.port = static_cast<uint32_t>(entry["port"].Integer());
            peer.peerId = entry["peer id"].String();
            response.peers.push_back(std::move(peer));
        }
    }
    else if (peers.Kind() == BencodeValue::k_string)
    {
        const std::string& compact = peers.String();
        DecodeCompactPeers(reinterpret_cast<const uint8_t*>(compact.data()), static_cast<uint32_t>(compact.size()),
                           response.peers);
    }
    return response;
}

TrackerClient::TrackerClient() = default;

TrackerClient::~TrackerClient()
{
    while (m_nRunning.load() > 0)
    {
        // Set again on each round, because an attempt that is just getting under way clears the
        // flag in RunAttempt.
        m_bCancel = true;
        Velmoran::Thread::Sleep(100);
    }
}

void TrackerClient::Initialize(TrackerSession& session)
{
    m_pSession = &session;
    const uint32_t now = Velmoran::Time::GetTickMilliseconds();
    // With a required tracker the first announce waits 3000 ms; otherwise it is due at once.
    m_nNextAnnounce = session.Parameters().trackerRequired ? now + k_trackerRequiredDelay : now;
    m_nLastAnnounce = m_nNextAnnounce - m_nInterval;
}

bool TrackerClient::NextTracker()
{
    if (m_trackers.empty())
        return false;
    // A Fisher-Yates shuffle, after which the front entry becomes the current tracker. The choice
    // is random, not a rotation, so the tracker that just failed can come up again, and with a
    // single tracker it does.
    for (size_t i = m_trackers.size() - 1; i > 0; --i)
        std::swap(m_trackers[i], m_trackers[static_cast<size_t>(std::rand()) % (i + 1)]);
    m_sCurrentUrl = m_trackers.front();
    return true;
}

// Spaces the announces by how many peers the session has. In the foreground, an active incomplete
// download with 5 interested peers waits 5 * 30000 = 150000 ms; with 1 the result of 30000 is
// raised to 60000, and with 40 the result of 1200000 is cut to 600000. A complete one goes by its
// connections and stops at 300000. The 64-bit arithmetic keeps the product from overflowing before
// the clamp.
void TrackerClient::SetInterval(bool background, bool active, bool complete)
{
    if (!m_bStarted || m_pSession == nullptr)
        return;
    const uint64_t step = background ? 60000 : 30000;
    const uint64_t cap = background ? 1500000 : 600000;
    uint64_t interval = cap;
    if (active)
    {
        if (!complete)
            interval = step * m_pSession->InterestedCount();
        else
            interval = std::min<uint64_t>(step * m_pSession->ConnectionCount(), 300000);
    }
    interval = std::clamp<uint64_t>(interval, k_trackerMinimumInterval, cap);
    m_nInterval = static_cast<uint32_t>(interval);
    // Counted from the last announce, not from now, so a shorter interval can make the next one
    // due immediately. This also replaces the hold set by StartAttempt.
    m_nNextAnnounce = m_nLastAnnounce + m_nInterval;
}

void TrackerClient::AnnounceIfDue()
{
    const uint32_t now = Velmoran::Time::GetTickMilliseconds();
    // The signed difference keeps the comparison right across a wrap of the tick counter: with the
    // next announce at 0xFFFFFFF0 and now at 5, it is 21, so the announce is due.
    if (static_cast<int32_t>(now - m_nNextAnnounce) < 0)
        return;
    if (!m_bStarted)
    {
        StartAttempt(k_trackerEventStarted);
        // Set when the event is sent, not when it is answered. ApplyEffects clears it if that
        // announce fails, and the next due announce is then a started one again.
        m_bStarted = true;
    }
    else
        StartAttempt(k_trackerEventRegular);
}

// Makes the next AnnounceIfDue send without waiting out the interval or the hold after an attempt.
void TrackerClient::ResetTiming()
{
    m_nNextAnnounce = Velmoran::Time::GetTickMilliseconds();
    m_nLastAnnounce = m_nNextAnnounce - m_nInterval;
}

void TrackerClient::StartAttempt(int32_t event)
{
    // The stopped announce is sent because the session is stopping: its stop request is set then.
    if (m_pSession == nullptr || (event != k_trackerEventStopped && m_pSession->IsStopRequested()))
        return;
    // A new announce displaces one still running. The session thread blocks here until the old
    // attempt's thread has counted itself out.
    if (m_nRunning.load() > 0)
    {
        m_bCancel = true;
        m_pSession->ShowMessage("Canceling existing connection attempt");
        while (m_nRunning.load() > 0)
            Velmoran::Thread::Sleep(10);
    }
    auto attempt = std::make_unique<Attempt>();
    attempt->client = this;
    attempt->event = event;
    attempt->trackerUrl = m_sCurrentUrl;
    // Taking the values also resets the session's largest connection counts, so it must stay below
    // the early return, which sends nothing.
    attempt->values = m_pSession->TakeAnnounceValues();
    attempt->values.stats[k_trackerFailedRequestsStat] = static_cast<int32_t>(m_nFailedRequests.load());
    attempt->stats = ConnectStats();
    // Counted before the thread exists, so that a wait or the destructor cannot miss an attempt
    // that has not begun to run. The count is taken back if the thread cannot be created.
    ++m_nRunning;
    // Stop's wait is judged by the event even before the attempt's thread runs.
    m_nLastEvent = event;
    m_nLastAnnounce = Velmoran::Time::GetTickMilliseconds();
    // Holds off regular announces for five minutes while this one is out. The hold also stands
    // after a failure, until SetInterval or ResetTiming sets another time.
    m_nNextAnnounce = m_nLastAnnounce + k_trackerAttemptHold;
    // The thread takes ownership only when it was created; on failure the unique_ptr still frees
    // the attempt.
    if (Velmoran::Thread::CreateDetached(&TrackerClient::AttemptThread, attempt.get(), "tracker"))
        attempt.release();
    else
        --m_nRunning;
}

// Lets the attempt finish by itself for up to limit ms, then cancels it and waits until it is
// gone. The second wait has no limit, so on return no attempt is running.
void TrackerClient::WaitForAttempt(uint32_t limit)
{
    const uint32_t start = Velmoran::Time::GetTickMilliseconds();
    while (m_nRunning.load() > 0 && Velmoran::Time::GetTickMilliseconds() - start < limit)
        Velmoran::Thread::Sleep(100);
    while (m_nRunning.load() > 0)
    {
        m_bCancel = true;
        Velmoran::Thread::Sleep(100);
    }
}

void TrackerClient::Stop()
{
    if (!m_bStarted)
        return;
    // A completed announce gets 2500 ms to get through, another one 500 ms, before it is
    // cancelled. Only then does the stopped announce go out, with up to 2500 ms of its own.
    if (m_nRunning.load() > 0)
        WaitForAttempt(m_nLastEvent.load() == k_trackerEventCompleted ? 2500 : 500);
    StartAttempt(k_trackerEventStopped);
    WaitForAttempt(2500);
}

TrackerConnectStats TrackerClient::ConnectStats()
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_connectStats;
}

uint32_t TrackerClient::AttemptThread(void* argument)
{
    std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(argument));
    TrackerClient* client = attempt->client;
    client->RunAttempt(*attempt);
    attempt.reset();
    // Nothing of the client may be touched after this: its destructor waits for this count only.
    --client->m_nRunning;
    return 0;
}

// Appends the query to the tracker's URL, which must not carry one already, since the first
// parameter brings the question mark.
std::string TrackerClient::BuildAnnounceUrl(const std::string& trackerUrl, const AnnounceValues& values,
                                            const TrackerConnectStats& stats, int32_t event) const
{
    std::string url = trackerUrl;
    const auto add = [&url](const char* name, const std::string& value) {
        url += name;
        url += value;
    };
    add("?info_hash=", EscapeForURL(values.infoHash.data(), values.infoHash.size()));
    add("&peer_id=", EscapeForURL(values.peerId.data(), values.peerId.size()));
    add("&key=", EscapeForURL(values.key.data(), values.key.size()));
    add("&port=", std::to_string(values.port));
    add("&connectstats=", std::to_string(stats.count));
    // One request with a 20 ms connect and a 30 ms rest gives "&connectstats=1,20,400,30,900".
    for (uint64_t sum : {stats.connectSum, stats.connectSquares, stats.restSum, stats.restSquares})
        add(",", std::to_string(sum));
    // The local address is known only once the connection exists, so a placeholder goes in here
    // and RewriteIpParameter fills it in. The two spellings must stay the same.
    if (m_pSession != nullptr && m_pSession->Parameters().resolveLocalAddress)
        url += "&ip=TBD";
    if (values.noPeers)
        url += "&shroud=1";
    add("&uploaded=", std::to_string(values.uploaded));
    add("&downloaded=", std::to_string(values.downloaded));
    add("&httpdownloaded=", std::to_string(values.httpDownloaded));
    add("&left=", std::to_string(values.left));
    url += "&stats=3";
    for (int32_t value : values.stats)
        add(",", std::to_string(value));
    url += "&compact=1";
    // The bounds keep an unknown event number from reading outside the name table.
    if (event >= 1 && event <= 3)
        url += k_eventNames[event];
    return url;
}

void TrackerClient::RewriteIpParameter(ConnHandle handle, char* request, uint32_t size)
{
    static constexpr char k_placeholder[] = "&ip=TBD";
    if (size == 0)
        return;
    std::string text(request);
    sockaddr_in addresses[2]{};
    NetGetAddresses(handle, addresses);
    char formatted[64] = "";
    NetFormatAddress(&addresses[0], formatted, sizeof formatted);
    std::string local = formatted;
    // Cuts the port off at the colon; without a colon the text is kept whole.
    local = local.substr(0, local.find(':'));
    const std::string replacement = "&ip=" + local;
    for (size_t at = text.find(k_placeholder); at != std::string::npos;
         at = text.find(k_placeholder, at + replacement.size()))
        text.replace(at, sizeof k_placeholder - 1, replacement);
    // The request can grow: the 7 characters of the placeholder may become 19 with the longest
    // IPv4 address. What does not fit the buffer is cut, with one byte kept for the terminator.
    const size_t count = std::min<size_t>(text.size(), size - 1);
    std::memcpy(request, text.data(), count);
    request[count] = '\0';
}

void TrackerClient::RunAttempt(Attempt& attempt)
{
    TrackerSession& session = *m_pSession;
    // Returns before anything is queued, so a suppressed announce neither marks the tracker
    // unreachable nor picks another.
    if (session.Parameters().suppressAnnounce ||
        (attempt.event != k_trackerEventStopped && session.IsStopRequested()))
        return;
    if (m_nRunning.load() > 1)
    {
        m_bCancel = true;
        Velmoran::Thread::Sleep(100);
    }
    std::lock_guard<std::mutex> attemptLock(m_attemptMutex);
    m_nLastEvent = attempt.event;
    // Cleared only under the attempt lock; done earlier, it could take back the cancel meant for
    // an attempt that still holds the lock.
    m_bCancel = false;
    const std::string& trackerUrl = attempt.trackerUrl;
    session.ShowMessage("Connecting to: " + trackerUrl + " with " + std::to_string(attempt.event));
    const std::string url = BuildAnnounceUrl(trackerUrl, attempt.values, attempt.stats, attempt.event);

    std::string body;
    uint32_t status = 0;
    uint32_t connectTime = 0;
    int32_t connectError = 0;
    int answered = 0;
    // The clock starts before the process-wide lock is taken, so a wait for another session's
    // request is part of the elapsed time and of rest below.
    const uint32_t start = Velmoran::Time::GetTickMilliseconds();
    {
        std::lock_guard<std::mutex> requestLock(ProcessTrackerRequestMutex());
        answered = SyncHttpGet(url.c_str(), &body, &m_bCancel, &status, &connectTime, &RewriteIpParameter,
                               &connectError);
    }
    const uint32_t elapsed = Velmoran::Time::GetTickMilliseconds() - start;

    Effects effects;
    effects.event = attempt.event;
    const DownloaderLog& log = session.Log();
    if (!answered)
    {
        // A tracker that is never reached because this machine refused the connect (short of
        // descriptors, say) looks the same in the message codes as one that is down: the line
        // names which it was.
        const std::string line = "Failed to connect to tracker: " + trackerUrl +
                                 (connectError != 0 ? File::SystemCause(File::CodeFromErrno(connectError)) : "");
        session.ShowMessage(line);
        ++m_nFailedRequests;
        // A failed stopped announce is only shown and counted: the session is ending, so no other
        // tracker is chosen for it.
        if (attempt.event != k_trackerEventStopped)
        {
            effects.failed = true;
            session.WriteLogLine(line);
            log.Write("couldn't connect to tracker: ");
            log.Write(url);
        }
    }
    else
    {
        const uint32_t rest = elapsed - connectTime;
        {
            std::lock_guard<std::mutex> lock(m_statsMutex);
            ++m_connectStats.count;
            m_connectStats.connectSum += connectTime;
            m_connectStats.connectSquares +=
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(connectTime * connectTime)));
            m_connectStats.restSum += rest;
            m_connectStats.restSquares +=
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rest * rest)));
        }
        session.ShowMessage("Connected in " + std::to_string(connectTime) + "+" + std::to_string(rest) + " ms");
        effects.answered = true;
        HandleAnswer(status, attempt.event, body, effects);
        if (status != 200)
            session.ShowMessage("Received an error code from tracker: " + std::to_string(status));
    }
    {
        // The record is queued complete and under the lock, so the session thread never sees a
        // half-filled one.
        std::lock_guard<std::mutex> lock(m_effectsMutex);
        m_effects.push_back(std::move(effects));
    }
    m_nLastEvent = 0;
}

void TrackerClient::HandleAnswer(uint32_t status, int32_t event, const std::string& body, Effects& effects)
{
    // For these events, or after a cancel, only the fact that an answer came is kept. ApplyEffects
    // then settles the completed flags and ignores the content.
    if (event == k_trackerEventCompleted || event == k_trackerEventStopped || m_bCancel.load())
        return;
    effects.applyAnswer = true;
    const SessionParameters& parameters = m_pSession->Parameters();
    if (status == 400)
        effects.addCodes.push_back(k_messageBadRequest);
    else if (status == 404 || status == 410)
    {
        // Either status ends the session only when its parameters require the tracker; otherwise
        // the code is just added to the messages.
        effects.addCodes.push_back(status == 404 ? k_messageNotAuthorized : k_messageGone);
        effects.exit = parameters.trackerRequired != 0;
    }
    if (status != 200)
        return;
    effects.parsed = true;
    TrackerResponse response =
        ParseTrackerResponse(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
    effects.servers = std::move(response.servers);
    // A threshold fixed by the session's parameters wins over the tracker's.
    if (response.threshold > 0 && !parameters.fixedDirectDownloadThreshold)
        effects.threshold = response.threshold;
    effects.externalAddress = response.externalAddress;
    effects.responseFailed = HandleResponse(response, body, effects);
    effects.peers = std::move(response.peers);
}

// Turns a parsed answer's problems into message codes and log lines. True means the answer counts
// as failed and ApplyEffects stops before the peers; a warning is logged and returns false.
bool TrackerClient::HandleResponse(const TrackerResponse& response, const std::string& body, Effects& effects)
{
    const DownloaderLog& log = m_pSession->Log();
    if (response.badData)
    {
        // During a stop, bad data is not reported, though the answer still counts as failed.
        if (!m_pSession->IsStopRequested())
        {
            effects.addCodes.push_back(k_messageBadTrackerData);
            log.Write("bad data from tracker: ");
            log.Write(body);
        }
        return true;
    }
    if (response.failure)
    {
        log.Write("Failure msg from tracker: ");
        log.Write(response.failureIsText ? response.failureText : std::to_string(response.failureCode));
        // The tracker knows this client under another key, so a new peer id and key are made and
        // the next due announce is a started one.
        const auto newKey = [&effects] {
            effects.restartAnnounce = true;
            effects.newPeerId = true;
        };
        // A tracker may give the reason as text or as a number. The key mismatch text acts like
        // code 102 and the authorization text like code 100; other texts and unlisted codes are
        // only logged.
        if (response.failureIsText)
        {
            if (response.failureText == "Requested download is not authorized for use with this tracker.")
                effects.addCodes.push_back(k_messageNotAuthorized);
            else if (response.failureText == "key did not match key supplied earlier")
                newKey();
        }
        else
            switch (response.failureCode)
            {
            case 100: effects.addCodes.push_back(k_messageNotAuthorized); break;
            case 101: effects.addCodes.push_back(k_messageGone); break;
            case 102: newKey(); break;
            case 104: effects.addCodes.push_back(k_messageBadRequest); break;
            case 201: effects.addCodes.push_back(k_messageTrackerShutDown); break;
            default: break;
            }
        return true;
    }
    if (response.warning)
    {
        log.Write("Warning from tracker: ");
        log.Write(response.warningIsText ? response.warningText : std::to_string(response.warningCode));
    }
    return false;
}

void TrackerClient::ApplyQueuedEffects()
{
    std::vector<Effects> effects;
    {
        // The swap keeps the lock short: attempts can queue more while the session's methods run
        // without it.
        std::lock_guard<std::mutex> lock(m_effectsMutex);
        effects.swap(m_effects);
    }
    for (const Effects& each : effects)
        ApplyEffects(each);
}

void TrackerClient::ApplyEffects(const Effects& effects)
{
    TrackerSession& session = *m_pSession;
    if (effects.failed)
    {
        m_bReachable = false;
        session.AddMessageCode(k_messageNoTracker);
        const DownloaderLog& log = session.Log();
        // On an empty list the current URL stays as it was.
        if (!NextTracker())
            log.Write("couldn't find any working tracker from list");
        log.Write("New tracker:");
        log.Write(m_sCurrentUrl);
        if (effects.event == k_trackerEventStarted)
            m_bStarted = false;
        // Leaves before the completed flags are touched, so a completed announce that failed does
        // not pass for an answered one.
        return;
    }
    if (!effects.answered)
        return;
    // Must come before ClearCompletedAnnounced, which resets the flag tested here.
    if (effects.event == k_trackerEventCompleted && session.CompletedAnnounced())
        session.ClearHttpCompleted();
    session.ClearCompletedAnnounced();
    if (!effects.applyAnswer)
        return;
    for (int32_t code : effects.addCodes)
        session.AddMessageCode(code);
    if (effects.exit)
        session.RequestExit();
    if (!effects.parsed)
        return;
    if (!effects.servers.empty())
        session.SetDirectServers(effects.servers);
    if (effects.threshold > 0)
        session.SetTrackerThreshold(effects.threshold);
    if (!effects.externalAddress.empty())
        session.SetExternalAddress(effects.externalAddress);
    if (effects.restartAnnounce)
        m_bStarted = false;
    if (effects.newPeerId)
        session.MakePeerId();
    // A refused or unreadable answer does not restore reachability, so an earlier no-tracker
    // message stays until a good answer comes while the session is active.
    if (effects.responseFailed || !session.IsActive())
        return;
    if (!m_bReachable)
    {
        m_bReachable = true;
        session.RemoveMessageCode(k_messageNoTracker);
    }
    if (!session.IsStopRequested() && !effects.peers.empty())
        session.AddPendingPeers(effects.peers);
}

} // namespace Velmoran::Downloader
