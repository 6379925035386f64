/*
 * Turns the tags and attributes of streaming manifests into typed items and answers from them
 * where a file's bytes are fetched and how long a read may keep trying. A manifest reader creates
 * an item by tag, feeds it attributes as text and hands it to the store, which keeps one map per
 * kind. Resolve then replaces names by what they refer to: server paths, transports and timeslots.
 * It needs the items it ties together to be stored first, and the URL and transport lookups give
 * useful answers only after it. The public calls take one recursive mutex, because several of them
 * call each other with it held. The store itself sits behind a separate mutex that covers its
 * creation and destruction.
 */
#include "streaming/ManifestStoreInternal.h"

#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Time.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace Velmoran::File::Manifests
{

namespace
{

bool Is(const char* name, const char* attribute)
{
    return String::EqualNoCase(name, attribute);
}

// Turns a null attribute value into an empty string, since neither std::string nor atoi accepts a
// null pointer.
const char* Text(const char* value)
{
    return value ? value : "";
}

// A missing value or one without leading digits gives 0, and text after the digits is ignored:
// "12ms" gives 12.
int32_t Number(const char* value)
{
    return std::atoi(Text(value));
}

// "H:MM" of a time of day, for the dump.
std::string TimeText(int64_t timeOfDay)
{
    // Midnight is subtracted, so the result holds whatever number ParseTimeOfDay gives for "0:00".
    // Ninety minutes past it gives 90, printed as "1:30".
    int64_t minutes = (timeOfDay - Time::ParseTimeOfDay("0:00")) / (60 * Time::k_nanosecondsPerSecond);
    char text[32];
    String::Format(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes / 60),
                   static_cast<long long>(minutes % 60));
    return text;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
    {
        // The comma depends on the text so far, not on the position, so empty names at the front
        // leave no mark: "", "a", "b" gives "a,b".
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text;
}

// An empty prefix matches nothing. Otherwise a server without a location would match every URL and
// could be the one whose retry count is used or that is deactivated.
bool BeginsNoCase(const std::string& text, const std::string& prefix)
{
    return !prefix.empty() && text.size() >= prefix.size() &&
           String::EqualNoCaseN(text.c_str(), prefix.c_str(), static_cast<uint32_t>(prefix.size()));
}

// True when the local path lies below the folder, every component after the folder a plain name.
bool IsBelowFolder(const std::string& path, std::string folder)
{
    // No path lies below an unset folder; the test also keeps back() from being called on an empty
    // string.
    if (folder.empty())
        return false;
    // The closing separator makes the comparison end at a whole component, so "/data" does not
    // take in "/database/a".
    if (!String::IsPathSeparator(folder.back()))
        folder += '/';
    // The folder itself is not below itself: at least one character must follow the separator.
    if (path.size() <= folder.size())
        return false;
    for (size_t i = 0; i < folder.size(); ++i)
    {
        // Either kind of separator matches the other, while all other characters must be equal,
        // case included.
        bool bothSeparators = String::IsPathSeparator(path[i]) && String::IsPathSeparator(folder[i]);
        if (!bothSeparators && path[i] != folder[i])
            return false;
    }
    return File::IsContainedName(path.c_str() + folder.size());
}

// The layer's shutdown may run from an exit handler after this file's statics are gone, so the
// holder itself is never destroyed; the shutdown empties it.
std::unique_ptr<ManifestStore>& Store()
{
    static auto* s_holder = new std::unique_ptr<ManifestStore>;
    return *s_holder;
}
// Guards the holder only, not the store's contents, which have their own mutex.
std::mutex s_storeMutex;

// A count from 1 up written in decimal; 0 for anything else.
uint32_t PositiveCount(const std::string& text)
{
    // from_chars takes no leading blank or sign and reports overflow, and the end must be the end
    // of the text. So "4" gives 4, while "", "-1", "4x" and a number above 32 bits all give 0,
    // which callers read as not set.
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

} // namespace

bool ManifestItem::SetAttribute(const char*, const char*)
{
    return false;
}

// A repeated attribute overwrites the earlier value, except validserver, which adds one more name
// each time. The key and the local path are no attributes; whoever creates the item sets them. A
// size that is not a number becomes 0 and so makes the item a folder.
bool FileItem::SetAttribute(const char* name, const char* value)
{
    if (Is(name, "name"))
        m_displayName = Text(value);
    else if (Is(name, "path"))
        m_path = Text(value);
    else if (Is(name, "transportitem"))
        m_transportItemName = Text(value);
    else if (Is(name, "size"))
        m_size = std::atoll(Text(value));
    else if (Is(name, "flags"))
        m_flags = static_cast<uint32_t>(std::atol(Text(value)));
    else if (Is(name, "fileversion"))
        m_fileVersion = Text(value);
    else if (Is(name, "validserver"))
        m_validServers.emplace_back(Text(value));
    else
        return false;
    return true;
}

ServerItem::ServerItem(std::string name) : ManifestItem(std::move(name))
{
    // A server without timeslots is at full usage all day. The step at midnight also gives each
    // later time of day a step to fall back on.
    m_schedule.push_back({Time::ParseTimeOfDay("0:00"), 100});
}

bool ServerItem::SetAttribute(const char* name, const char* value)
{
    if (Is(name, "location"))
        m_location = Text(value);
    else if (Is(name, "timeslotid"))
        m_timeslotIds.emplace_back(Text(value));
    else if (Is(name, "maxretry"))
        m_maxRetry = Number(value);
    else if (Is(name, "candeactivate"))
        m_canDeactivate = Number(value);
    else
        return false;
    return true;
}

// Relies on m_schedule being sorted by time, as the loop stops at the first later step. With
// 0:00/100, 8:00/20 and 18:00/100, a time of 9:00 gives 20. A negative usage counts as 0, so that
// ChooseServer skips the server.
int32_t ServerItem::WeightAt(int64_t timeOfDay) const
{
    if (!m_active.load(std::memory_order_relaxed))
        return 0;
    int32_t usage = 0;
    for (const Step& step : m_schedule)
    {
        if (step.time > timeOfDay)
            break;
        usage = step.usage;
    }
    return std::max(usage, 0);
}

// Lays one slot over the schedule, so where slots overlap the one applied last wins. For 8:00 to
// 18:00 at 20 over a plain 0:00/100, the step at midnight is kept, 8:00/20 is added, and 18:00/100
// restores the usage from before: 0:00/100, 8:00/20, 18:00/100.
void ServerItem::ApplyTimeslot(int64_t start, int64_t end, int32_t usage)
{
    const int64_t midnight = Time::ParseTimeOfDay("0:00");
    if (start == end)
    {
        m_schedule = {{midnight, usage}};
        return;
    }
    auto usageAt = [this](int64_t time) {
        int32_t found = 0;
        for (const Step& step : m_schedule)
            if (step.time <= time)
                found = step.usage;
        return found;
    };
    // The start belongs to the slot and the end does not. With start after end the slot is two
    // pieces of the day: 22:00 to 6:00 holds 23:00 and 5:00, but not 6:00 or 12:00.
    auto inSlot = [&](int64_t time) { return start < end ? time >= start && time < end : time >= start || time < end; };
    // Read before any step is dropped, because the step that sets the usage at the slot's end may
    // itself lie inside the slot.
    const int32_t afterSlot = usageAt(end);
    std::vector<Step> schedule;
    for (const Step& step : m_schedule)
        if (!inSlot(step.time))
            schedule.push_back(step);
    if (start > end)
        schedule.push_back({midnight, usage});
    schedule.push_back({start, usage});
    // A kept step at the end time already says what holds from there on, so a second one is added
    // only when there is none.
    if (std::none_of(schedule.begin(), schedule.end(), [&](const Step& step) { return step.time == end; }))
        schedule.push_back({end, afterSlot});
    std::stable_sort(schedule.begin(), schedule.end(), [](const Step& a, const Step& b) { return a.time < b.time; });
    m_schedule = std::move(schedule);
}

bool ServerPathItem::SetAttribute(const char* name, const char* value)
{
    if (!Is(name, "path"))
        return false;
    m_path = Text(value);
    return true;
}

bool ParameterItem::SetAttribute(const char* name, const char* value)
{
    if (!Is(name, "value"))
        return false;
    m_value = Text(value);
    return true;
}

bool TransportItem::SetAttribute(const char* name, const char* value)
{
    if (Is(name, "md5size"))
        m_md5Size = Number(value);
    else if (Is(name, "splitsize"))
        m_splitSize = Number(value);
    else
        return false;
    return true;
}

// A slot given neither time keeps 0 for both, which ApplyTimeslot takes as the whole day. One
// without a usage has 0, which takes its servers out of the choice for that time.
bool TimeslotItem::SetAttribute(const char* name, const char* value)
{
    if (Is(name, "starttime"))
        m_startTime = Time::ParseTimeOfDay(Text(value));
    else if (Is(name, "endtime"))
        m_endTime = Time::ParseTimeOfDay(Text(value));
    else if (Is(name, "usage"))
        m_usage = Number(value);
    else
        return false;
    return true;
}

// An empty text stands for success, so *reason is cleared when the transport passes. The md5 size
// is tested first, which keeps the remainder from dividing by zero. With an md5 size of 65536, a
// split size of 131072 passes and 100000 fails.
bool CheckTransport(const TransportItem& transport, std::string* reason)
{
    char text[1024] = "";
    if (transport.m_md5Size <= 0)
        String::Format(text, sizeof text, "Transport - md5size is not above 0 - %s: %d", transport.Name().c_str(),
                       transport.m_md5Size);
    else if (transport.m_splitSize > 0 && transport.m_splitSize % transport.m_md5Size != 0)
        String::Format(text, sizeof text, "Transport - splitsize is not a multiple of md5size - %s: %d, %d",
                       transport.Name().c_str(), transport.m_splitSize, transport.m_md5Size);
    if (reason)
        *reason = text;
    return text[0] == '\0';
}

std::string EncodeURLPath(const std::string& text)
{
    std::string encoded;
    // Taken as unsigned, so a byte above 127 shifts down to a digit from 8 to 15 and not to a
    // negative number. A blank becomes "%20"; a percent sign becomes "%25", so text must be
    // encoded only once.
    for (unsigned char c : text)
    {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            encoded += static_cast<char>(c);
        else
        {
            encoded += '%';
            encoded += HexDigitChar(c >> 4);
            encoded += HexDigitChar(c & 15);
        }
    }
    return encoded;
}

// Seeding from the time lets the choice differ from run to run; SeedChoice makes it repeatable.
ManifestStore::ManifestStore() : m_clock(&Time::GetTimeOfDay), m_random(static_cast<uint32_t>(std::time(nullptr)))
{
}

void ManifestStore::SetLocalFolder(const std::string& folder)
{
    std::lock_guard lock(m_mutex);
    m_localFolder = folder;
}

std::string ManifestStore::LocalFolder() const
{
    std::lock_guard lock(m_mutex);
    return m_localFolder;
}

ServerItem* ManifestStore::AddServer(std::unique_ptr<ServerItem> item)
{
    std::lock_guard lock(m_mutex);
    ServerItem* added = item.get();
    // std::move is only a cast, so item still holds the server when Name() gives the map its key;
    // the assignment then takes it over and deletes a server stored under that name before.
    m_servers[item->Name()] = std::move(item);
    return added;
}

void ManifestStore::AddServerPath(const std::string& name, const std::string& path)
{
    auto item = std::make_unique<ServerPathItem>(name);
    item->m_path = path;
    std::lock_guard lock(m_mutex);
    m_serverPaths[name] = std::move(item);
}

void ManifestStore::AddParameter(const std::string& name, const std::string& value)
{
    auto item = std::make_unique<ParameterItem>(name);
    item->m_value = value;
    std::lock_guard lock(m_mutex);
    m_parameters[name] = std::move(item);
}

void ManifestStore::AddTransportItem(const std::string& name, int32_t md5Size, int32_t splitSize)
{
    auto item = std::make_unique<TransportItem>(name);
    item->m_md5Size = md5Size;
    item->m_splitSize = splitSize;
    std::lock_guard lock(m_mutex);
    m_transports[name] = std::move(item);
}

FileItem* ManifestStore::AddFileItem(std::unique_ptr<FileItem> item)
{
    std::lock_guard lock(m_mutex);
    // Looks only at what is stored at this moment, so the transport and server-path items must be
    // added before the file. A match replaces the names the item came with. The path is still a
    // name here; Resolve puts the real path in its place.
    if (m_transports.count(item->Name()))
        item->m_transportItemName = item->Name();
    if (m_serverPaths.count(item->Name()))
        item->m_path = item->Name();
    FileItem* added = item.get();
    m_files[item->m_key] = std::move(item);
    return added;
}

// The item must not be null, so a caller has to check what CreateItem returned for an unknown tag.
// Unlike AddFileItem, this sets no names on a file.
void ManifestStore::Insert(std::unique_ptr<ManifestItem> item)
{
    std::lock_guard lock(m_mutex);
    const std::string name = item->Name();
    // The map decides the type to cast to. The static_cast is right because each branch below has
    // just confirmed that type by dynamic_cast.
    auto take = [&](auto& map) {
        using Item = typename std::remove_reference_t<decltype(map)>::mapped_type::element_type;
        map[name] = std::unique_ptr<Item>(static_cast<Item*>(item.release()));
    };
    if (auto* file = dynamic_cast<FileItem*>(item.get()))
    {
        // Files go by key, not by name, so files with equal names in different folders can stand
        // side by side. The key must be filled before this; an item stored under an empty one is
        // not found by FindFileItem.
        std::string key = file->m_key;
        m_files[key] = std::unique_ptr<FileItem>(static_cast<FileItem*>(item.release()));
    }
    else if (dynamic_cast<ServerItem*>(item.get()))
        take(m_servers);
    else if (dynamic_cast<ServerPathItem*>(item.get()))
        take(m_serverPaths);
    else if (dynamic_cast<ParameterItem*>(item.get()))
        take(m_parameters);
    else if (dynamic_cast<TransportItem*>(item.get()))
        take(m_transports);
    else if (dynamic_cast<TimeslotItem*>(item.get()))
        take(m_timeslots);
}

std::unique_ptr<ManifestItem> ManifestStore::CreateItem(const char* tag, const char* name)
{
    std::string itemName = Text(name);
    if (Is(tag, "file"))
        return std::make_unique<FileItem>(itemName);
    if (Is(tag, "server"))
        return std::make_unique<ServerItem>(itemName);
    if (Is(tag, "serverpath"))
        return std::make_unique<ServerPathItem>(itemName);
    if (Is(tag, "timeslot"))
        return std::make_unique<TimeslotItem>(itemName);
    if (Is(tag, "transport"))
        return std::make_unique<TransportItem>(itemName);
    if (Is(tag, "parameter"))
        return std::make_unique<ParameterItem>(itemName);
    return nullptr;
}

// The key is compared as given, so the caller must pass it in the lower-case absolute form. The
// lock ends with the call, and the pointer then relies on the item not being replaced.
FileItem* ManifestStore::FindFileItem(const std::string& key) const
{
    if (key.empty())
        return nullptr;
    std::lock_guard lock(m_mutex);
    auto found = m_files.find(key);
    return found == m_files.end() ? nullptr : found->second.get();
}

// Null for an unknown file, and for a known one before Resolve has run or when its transport was
// not found.
const TransportItem* ManifestStore::GetFileTransportItem(const std::string& key) const
{
    const FileItem* file = FindFileItem(key);
    return file ? file->m_transport : nullptr;
}

// Each call chooses a server anew and counts it, so two calls for one file may give different
// URLs. The parts are joined without a separator: a path "maps/" and a display name "a b.dat" give
// "maps/a%20b.dat" after the location, which is taken as it stands.
std::string ManifestStore::GetFileDownloadURL(const std::string& key)
{
    const FileItem* file = FindFileItem(key);
    if (!file)
        return {};
    std::string server = ChooseServer(file->m_validServers);
    std::string rest = EncodeURLPath(file->m_path) + EncodeURLPath(file->m_displayName);
    // A file location may name only what lies below the data folder.
    if (BeginsNoCase(server, "file://") &&
        !IsBelowFolder(server.substr(7) + file->m_path + file->m_displayName, LocalFolder()))
        return rest;
    return server + rest;
}

// Takes no lock, so the caller must hold m_mutex. When several locations begin the URL, the first
// by server name wins, not the longest.
ServerItem* ManifestStore::FirstServerOf(const std::string& url) const
{
    for (const auto& [name, server] : m_servers)
        if (BeginsNoCase(url, server->m_location))
            return server.get();
    return nullptr;
}

// The key only has to name a known file; the URL picks the server. The fallback of 5 equals the
// default of a server without a maxretry attribute.
int32_t ManifestStore::GetServerMaxRetry(const std::string& url, const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    if (!FindFileItem(key))
        return 5;
    const ServerItem* server = FirstServerOf(url);
    return server ? server->m_maxRetry : 5;
}

// A missing parameter and an empty one look the same to the caller.
std::string ManifestStore::GetParameter(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_parameters.find(name);
    return found == m_parameters.end() ? std::string() : found->second->m_value;
}

uint32_t ManifestStore::GetBackgroundPreloadSleep() const
{
    std::string value = GetParameter(k_parameterPreloadSleep);
    if (value.empty())
        return 100;
    // Text that is not a number gives 0, not the default of 100.
    return static_cast<uint32_t>(std::max(std::atoi(value.c_str()), 0));
}

// A downloaded manifest may shorten a bound (0: none) but never lengthen it: a server that does
// not answer could otherwise have its readers wait without end again.
uint32_t ManifestStore::GetReadTries(uint32_t bound) const
{
    // With a bound of 4, "2" gives 2, while "9" and "x" give 4. With a bound of 0, "9" gives 9,
    // since any count is shorter than no end.
    const uint32_t tries = PositiveCount(GetParameter(k_parameterReadTries));
    return tries != 0 && (bound == 0 || tries < bound) ? tries : bound;
}

uint32_t ManifestStore::GetReadTimeoutMs(uint32_t bound) const
{
    const uint32_t seconds = PositiveCount(GetParameter(k_parameterReadTimeout));
    // Above 4294967 seconds the product would no longer fit 32 bits and could wrap to a short
    // time, so such a value leaves the bound in force. With a bound of 30000, "10" gives 10000 and
    // "60" gives 30000.
    if (seconds == 0 || seconds > UINT32_MAX / 1000)
        return bound;
    return bound == 0 || seconds * 1000 < bound ? seconds * 1000 : bound;
}

// Each candidate is stored with the running sum of weights up to it. Weights 100, 20 and 30 give
// sums 100, 120 and 150; a draw of 110 falls to the second, which so has 20 chances in 150. A name
// listed twice counts twice. If no listed server is known and in use, the result is empty; the
// other servers are not tried.
std::string ManifestStore::ChooseServer(const std::vector<std::string>& validServers)
{
    std::lock_guard lock(m_mutex);
    const int64_t now = m_clock();
    std::vector<std::pair<ServerItem*, uint64_t>> candidates;
    uint64_t sum = 0;
    auto consider = [&](ServerItem* server) {
        int32_t weight = server->WeightAt(now);
        if (weight <= 0)
            return;
        sum += static_cast<uint64_t>(weight);
        candidates.emplace_back(server, sum);
    };
    if (validServers.empty())
        for (const auto& [name, server] : m_servers)
            consider(server.get());
    else
        for (const std::string& name : validServers)
            if (auto found = m_servers.find(name); found != m_servers.end())
                consider(found->second.get());
    // Without this, a choice with no candidate would take the remainder by zero.
    if (sum == 0)
        return {};
    uint64_t r = m_random() % sum;
    for (auto& [server, running] : candidates)
    {
        if (running > r)
        {
            server->m_chosenCount.fetch_add(1, std::memory_order_relaxed);
            return server->m_location;
        }
    }
    // Not reached after a draw, as the last running sum equals the total and r is below it.
    return {};
}

// A failure for an unknown file changes nothing. A server must opt in by a candeactivate above 0.
// Nothing in the store sets the flag back, so the server keeps weight 0 until its item is
// replaced.
void ManifestStore::ReportServerFailure(const std::string& url, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    if (!FindFileItem(key))
        return;
    for (const auto& [name, server] : m_servers)
        if (server->m_canDeactivate > 0 && BeginsNoCase(url, server->m_location))
            server->m_active.store(false, std::memory_order_relaxed);
}

// A reference that fails clears the result but does not stop the pass, so the other items are
// still tied. The file's m_path turns from a name into a path here, so a second pass over the same
// item would look the path up as a name.
bool ManifestStore::Resolve()
{
    std::lock_guard lock(m_mutex);
    bool resolved = true;
    for (auto& [key, file] : m_files)
    {
        if (file->m_size == 0)
        {
            // The folder alone: its parent must exist already.
            const char* folder = file->m_localPath.empty() ? key.c_str() : file->m_localPath.c_str();
            // The manifest's spelling is preferred because the key is lower case, which names a
            // different folder where case counts.
            if (!File::IsDirectory(folder))
                (void)File::CreateDirectory(folder, false); // a missing one is made again at its first use
            continue;
        }
        if (!file->m_path.empty())
        {
            auto found = m_serverPaths.find(file->m_path);
            if (found != m_serverPaths.end())
                file->m_path = found->second->m_path;
            else
                resolved = false;
        }
        if (!file->m_transportItemName.empty())
        {
            auto found = m_transports.find(file->m_transportItemName);
            // Points into m_transports without owning the item, so it holds only until that
            // transport is replaced or the store is destroyed.
            file->m_transport = found == m_transports.end() ? nullptr : found->second.get();
            // Up to version 1 a file may name a transport that does not exist; its pointer stays
            // null and the pass still succeeds.
            if (!file->m_transport && Version() > 1)
                resolved = false;
        }
    }
    for (auto& [name, server] : m_servers)
    {
        // The slots are applied in the order the server lists them, so a later one overrides an
        // earlier one where they overlap. An unknown id is skipped and the rest still apply.
        for (const std::string& id : server->m_timeslotIds)
        {
            auto found = m_timeslots.find(id);
            if (found == m_timeslots.end())
            {
                resolved = false;
                continue;
            }
            server->ApplyTimeslot(found->second->m_startTime, found->second->m_endTime, found->second->m_usage);
        }
    }
    return resolved;
}

void ManifestStore::ForEachFile(const std::function<void(const FileItem&)>& fn) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [key, file] : m_files)
        fn(*file);
}

void ManifestStore::ForEachServer(const std::function<void(const ServerItem&)>& fn) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [name, server] : m_servers)
        fn(*server);
}

// The maps are ordered, so equal contents give equal text whatever the order of insertion. Local
// paths, active flags and chosen counts are left out. After Resolve a file's path shows the server
// path and no longer its name.
std::string ManifestStore::Dump() const
{
    std::lock_guard lock(m_mutex);
    std::ostringstream text;
    text << "version " << Version() << "\n";
    for (const auto& [name, server] : m_servers)
    {
        text << "server " << name << " location=" << server->m_location << " timeslots=" << Joined(server->m_timeslotIds)
             << " schedule=";
        const char* separator = "";
        for (const ServerItem::Step& step : server->m_schedule)
        {
            text << separator << TimeText(step.time) << "/" << step.usage;
            separator = ",";
        }
        text << " maxretry=" << server->m_maxRetry << " candeactivate=" << server->m_canDeactivate << "\n";
    }
    for (const auto& [name, slot] : m_timeslots)
        text << "timeslot " << name << " start=" << TimeText(slot->m_startTime) << " end=" << TimeText(slot->m_endTime)
             << " usage=" << slot->m_usage << "\n";
    for (const auto& [name, path] : m_serverPaths)
        text << "serverpath " << name << " path=" << path->m_path << "\n";
    for (const auto& [name, parameter] : m_parameters)
        text << "parameter " << name << " value=" << parameter->m_value << "\n";
    for (const auto& [name, transport] : m_transports)
        text << "transport " << name << " md5size=" << transport->m_md5Size << " splitsize=" << transport->m_splitSize
             << "\n";
    for (const auto& [key, file] : m_files)
        text << "file " << key << " name=" << file->Name() << " display=" << file->m_displayName
             << " path=" << file->m_path << " transport=" << file->m_transportItemName
             << (file->m_transport ? "(resolved)" : "") << " size=" << file->m_size << " flags=" << file->m_flags
             << " version=" << file->m_fileVersion << " servers=" << Joined(file->m_validServers) << "\n";
    return text.str();
}

// An empty function brings back the real time of day, so m_clock can be called without a test.
void ManifestStore::SetTimeOfDayClock(std::function<int64_t()> clock)
{
    std::lock_guard lock(m_mutex);
    m_clock = clock ? std::move(clock) : std::function<int64_t()>(&Time::GetTimeOfDay);
}

// The same seed repeats the same choices only while the servers, their weights and the order of
// calls are the same too.
void ManifestStore::SeedChoice(uint32_t seed)
{
    std::lock_guard lock(m_mutex);
    m_random.seed(seed);
}

// The mutex keeps two first callers from each making a store. It is released on return, so the
// reference is good only until DestroyManifestStore.
ManifestStore& GetManifestStore()
{
    std::lock_guard lock(s_storeMutex);
    std::unique_ptr<ManifestStore>& store = Store();
    if (!store)
        store = std::make_unique<ManifestStore>();
    return *store;
}

// References and item pointers handed out before end here, so no thread may still be using the
// store. Only the holder's content goes; the holder stays for a later GetManifestStore.
void DestroyManifestStore()
{
    std::lock_guard lock(s_storeMutex);
    Store().reset();
}

} // namespace Velmoran::File::Manifests
