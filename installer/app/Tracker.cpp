/*
 * Builds and sends statistics reports as pairs of tracker announces. The setters fill one
 * process-wide State under its mutex, and SetLanguage also picks the tracker address from the
 * region table. ReportMessage and ReportStatus format their part of the text and hand it to
 * Report, which copies what it needs into two URLs under the lock and downloads them after
 * releasing it, so a slow tracker does not block the setters. Without a chosen tracker, or after
 * Disable, Report sends nothing, so SetLanguage has to come before the first report.
 */
#include "installer/app/TrackerInternal.h"

#include "core/String.h"
#include "installer/app/MachineIdInternal.h"
#include "installer/app/TrackerSettingsInternal.h"

#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace Tracker
{

namespace
{

// Each text is kept to this many characters.
constexpr size_t k_textCapacity = 1023;

struct Region
{
    const char* m_language;
    const char* m_host;
};

// Several languages share a host. A row whose host is empty matches but chooses no tracker.
const Region k_regions[] = {
    {"enUS", k_hostUS}, {"esMX", k_hostUS}, {"deDE", k_hostEU}, {"enGB", k_hostEU}, {"esES", k_hostEU},
    {"frFR", k_hostEU}, {"ruRU", k_hostEU}, {"koKR", k_hostKR}, {"zhCN", k_hostCN}, {"zhTW", k_hostTW},
};

// Everything but the mutex is read and written with the mutex held.
struct State
{
    std::mutex m_mutex;
    std::string m_appName;
    std::string m_version;
    std::string m_language;
    std::string m_announceURL; // the chosen tracker; empty while none is
    bool m_disabled = false;
    std::string m_peerId;
    std::string m_key;
    TestSettings m_test;
};

State& GetState()
{
    static State s_state;
    return s_state;
}

// Null becomes an empty text. The limit counts bytes, so a text of 1024 bytes loses its last one.
std::string Bounded(const char* text)
{
    std::string value = text ? text : "";
    if (value.size() > k_textCapacity)
        value.resize(k_textCapacity);
    return value;
}

// Under the state's lock.
void MakeIdentity(State& state)
{
    // Peer id and key are made together on the first report that is sent and then kept, so later
    // announces carry the same identity.
    if (!state.m_peerId.empty())
        return;
    // The replaceable functions run with the lock held and must not call back into the setters or
    // reports: the mutex is not recursive.
    int (*random)() = state.m_test.m_random ? state.m_test.m_random : rand;
    bool (*machineId)(uint8_t*) =
        state.m_test.m_computeMachineId ? state.m_test.m_computeMachineId : ComputeMachineId;
    uint8_t id[16];
    if (machineId(id))
    {
        // Ten of the sixteen bytes give twenty hexadecimal characters, the length of a peer id; a
        // first byte of 0x3F starts it with "3F".
        for (int i = 0; i < 10; ++i)
        {
            state.m_peerId += Velmoran::HexDigitChar(id[i] >> 4);
            state.m_peerId += Velmoran::HexDigitChar(id[i]);
        }
    }
    else
    {
        // The fallback also makes twenty characters, with codes from 33 to 254 for nonnegative
        // random values; EscapeValue makes them fit for the URL.
        for (int i = 0; i < 20; ++i)
            state.m_peerId += static_cast<char>(random() % 222 + 33);
    }
    for (int i = 0; i < 8; ++i)
        state.m_key += static_cast<char>(random() % 9 + '0');
}

void Report(const std::string& part)
{
    State& state = GetState();
    std::string started;
    std::string stopped;
    uint32_t timeout;
    {
        // ',' and '=' inside a value are escaped as well, so they cannot be taken for the
        // separators added here. The caller has to escape whatever it puts in part.
        std::lock_guard lock(state.m_mutex);
        // Every value is escaped: a blank, '&', '#' or '%' in a message would end or break the
        // request's query.
        const std::string statistics = "&stats=app=" + EscapeValue(state.m_appName) +
                                       ",ver=" + EscapeValue(state.m_version) +
                                       ",lang=" + EscapeValue(state.m_language) + part;
        if (state.m_disabled || state.m_announceURL.empty())
            return;
        // Made only after the check above, so a report that is not sent computes no machine
        // identifier.
        MakeIdentity(state);
        const std::string common = state.m_announceURL + "?info_hash=" + EscapeValue(k_infoHashToken) +
                                   "&peer_id=" + EscapeValue(state.m_peerId) +
                                   "&key=" + EscapeValue(state.m_key) +
                                   "&port=" + std::to_string(k_trackerPort) + "&uploaded=0";
        started = common + "&downloaded=0&left=1&event=started" + statistics;
        stopped = common + "&downloaded=1&left=0&event=stopped";
        timeout = state.m_test.m_timeoutMilliseconds;
    }
    TrackerHttpDataDownloadCallBack callback;
    callback.SetTimeout(timeout);
    // The order matters: the first announce shows one byte left, the second shows it downloaded.
    // One callback serves both, so its response text collects both answers.
    for (const std::string* url : {&started, &stopped})
    {
        // The transfer is synchronous, so it has ended when DownloadURL returns; a request that
        // could not even be built never signals, and must not be waited for.
        DownloadURL(url->c_str(), &callback);
        callback.WaitForCompletion(0);
    }
}

} // namespace

std::string EscapeValue(const std::string& value)
{
    std::string escaped;
    // The unsigned type keeps c >> 4 between 0 and 15 for bytes above 127. For example, "a b&"
    // becomes "a%20b%26".
    for (const unsigned char c : value)
    {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '.' || c == '-' || c == '/';
        if (plain)
        {
            escaped += static_cast<char>(c);
        }
        else
        {
            escaped += '%';
            escaped += Velmoran::HexDigitChar(c >> 4);
            escaped += Velmoran::HexDigitChar(c);
        }
    }
    return escaped;
}

void SetAppName(const char* name)
{
    State& state = GetState();
    std::lock_guard lock(state.m_mutex);
    state.m_appName = Bounded(name);
}

void SetVersion(const char* version)
{
    State& state = GetState();
    std::lock_guard lock(state.m_mutex);
    state.m_version = Bounded(version);
}

void SetLanguage(const char* language)
{
    State& state = GetState();
    std::lock_guard lock(state.m_mutex);
    state.m_language = Bounded(language);
    // Once a tracker is chosen, a later call changes only the reported language. A null language
    // is stored as empty and chooses nothing.
    if (!state.m_announceURL.empty() || !language)
        return;
    for (const Region& region : k_regions)
    {
        if (strcasecmp(region.m_language, language) != 0)
            continue;
        if (!state.m_test.m_announceURL.empty())
            state.m_announceURL = state.m_test.m_announceURL;
        else if (region.m_host[0] != '\0')
            state.m_announceURL =
                std::string("http://") + region.m_host + ":" + std::to_string(k_trackerPort) + "/announce";
        return;
    }
}

void ReportMessage(const char* message)
{
    Report(",msg=" + EscapeValue(message ? message : ""));
}

// Stage 2, status 5 and error 0 give ",stg=2,sta=5"; with error 7, ",err=7" follows.
void ReportStatus(int32_t stage, int32_t status, int32_t error)
{
    std::string part = ",stg=" + std::to_string(stage) + ",sta=" + std::to_string(status);
    if (error != 0)
        part += ",err=" + std::to_string(error);
    Report(part);
}

// A report that has already passed its check under the lock still sends its announces.
void Disable()
{
    State& state = GetState();
    std::lock_guard lock(state.m_mutex);
    state.m_disabled = true;
}

void SetTestSettings(const TestSettings& settings)
{
    State& state = GetState();
    std::lock_guard lock(state.m_mutex);
    state.m_test = settings;
    state.m_appName.clear();
    state.m_version.clear();
    state.m_language.clear();
    state.m_announceURL.clear();
    state.m_disabled = false;
    // Both must be cleared: an empty peer id makes MakeIdentity run again, and it appends to the
    // key, which would otherwise grow to sixteen digits.
    state.m_peerId.clear();
    state.m_key.clear();
}

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack()
{
    Velmoran::Event::Create(&m_completion);
}

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack()
{
    if (m_completion.m_semaphore)
        Velmoran::Event::Destroy(&m_completion);
}

bool TrackerHttpDataDownloadCallBack::OnData(const void* data, uint32_t count)
{
    m_response.append(static_cast<const char*>(data), count);
    return true;
}

void TrackerHttpDataDownloadCallBack::OnComplete(int32_t)
{
    if (m_completion.m_semaphore)
        Velmoran::Event::Signal(&m_completion);
}

bool TrackerHttpDataDownloadCallBack::WaitForCompletion(uint32_t milliseconds)
{
    // False as well when the event was never created, so a failed Create cannot block the caller.
    return m_completion.m_semaphore && Velmoran::Event::TimedWait(milliseconds, &m_completion) != nullptr;
}

} // namespace Tracker
