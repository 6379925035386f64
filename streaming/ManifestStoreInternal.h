// The items read from streaming manifests and the process-wide store that keeps them for the run:
// which files are streamed and how big they are, the servers that hold them and the path under
// which each server keeps them, how each file is cut and checked in transport, when each server
// may be used, and a few parameters. The store also makes the weighted random choice of a
// server for every download.
//
// Threading: one mutex guards the store's maps, so lookups may run on any thread, also while a
// manifest is read. Items are changed only while manifests are read and resolved, on the thread
// that starts streaming; afterwards only a server's chosen count and active flag change, and
// those are atomic. An item pointer stays valid until the store is destroyed or the manifests
// replace the item.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::File::Manifests
{

class ManifestItem
{
public:
    explicit ManifestItem(std::string name) : m_name(std::move(name)) {}
    ManifestItem(const ManifestItem&) = delete;
    ManifestItem& operator=(const ManifestItem&) = delete;
    virtual ~ManifestItem() = default;

    // True when the attribute (its name compared without case) belongs to the item, which then
    // stores it; false for an attribute it does not know and for a null name.
    virtual bool SetAttribute(const char* name, const char* value);
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

class TransportItem;

class FileItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* name, const char* value) override;

    std::string m_displayName;
    // The name of a server-path item until resolution, then that item's path.
    std::string m_path;
    // The lower-case absolute path the file is looked up by.
    std::string m_key;
    // The absolute path of the file as the manifest spells it; listings report its name.
    std::string m_localPath;
    std::string m_transportItemName;
    int64_t m_size = 0; // 0 marks a folder
    const TransportItem* m_transport = nullptr;
    uint32_t m_flags = 0;
    std::string m_fileVersion;
    std::vector<std::string> m_validServers;
};

// Of FileItem::m_flags: the preload makes the whole file local.
inline constexpr uint32_t k_fileFlagPreloadWhole = 2;

// Sizes a file item may have: a negative one or one above 2^34 fails its manifest. Opening an
// item costs memory and ".part" table space per claimed chunk before a byte is fetched, so the
// bound is what a game file can be (16 GiB: 2^20 chunks), not what the size field holds.
inline constexpr int64_t k_largestFileSize = int64_t(1) << 34;

class ServerItem : public ManifestItem
{
public:
    explicit ServerItem(std::string name);
    bool SetAttribute(const char* name, const char* value) override;

    // A step of the day's schedule: from this time of day (Velmoran::Time::ParseTimeOfDay) on,
    // the usage in percent.
    struct Step
    {
        int64_t time;
        int32_t usage;
    };

    // The usage at the time of day: that of the last step at or before it; 0 when inactive.
    int32_t WeightAt(int64_t timeOfDay) const;
    // Sets the usage from start to end (wrapping past midnight when start is after end; the whole
    // day when they are equal).
    void ApplyTimeslot(int64_t start, int64_t end, int32_t usage);

    std::string m_location;
    std::vector<std::string> m_timeslotIds;
    std::vector<Step> m_schedule;
    std::atomic<int32_t> m_chosenCount{0};
    int32_t m_canDeactivate = 0;
    int32_t m_maxRetry = 5;
    std::atomic<bool> m_active{true};
};

class ServerPathItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* name, const char* value) override;
    std::string m_path;
};

class ParameterItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* name, const char* value) override;
    std::string m_value;
};

class TransportItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* name, const char* value) override;
    int32_t m_md5Size = 0;
    int32_t m_splitSize = 0;
};

class TimeslotItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* name, const char* value) override;
    int64_t m_startTime = 0;
    int64_t m_endTime = 0;
    int32_t m_usage = 0;
};

// The server-path item a version-1 "source" URL names.
inline constexpr const char* k_version1BasePath = "old-version1-base";
inline constexpr const char* k_parameterPreloadSleep = "bgpreloadsleep";
inline constexpr const char* k_parameterTrial = "istrial";
// What bounds a streamed read, over the scheduler's settings (DownloadScheduler.h): its tries, and
// the seconds it goes without a byte arriving before it fails.
inline constexpr const char* k_parameterReadTries = "readtries";
inline constexpr const char* k_parameterReadTimeout = "readtimeout";

// True when a file with this transport item can be fetched; otherwise false with the reason (a
// text naming the value) in *reason. A split size of 0 or less is accepted (the file has no
// pieces).
bool CheckTransport(const TransportItem& transport, std::string* reason);

// Percent-encodes every byte outside the unreserved characters and '/'.
std::string EncodeURLPath(const std::string& text);

class ManifestStore
{
public:
    ManifestStore();
    ManifestStore(const ManifestStore&) = delete;
    ManifestStore& operator=(const ManifestStore&) = delete;

    int32_t Version() const { return m_version.load(); }
    void SetVersion(int32_t version) { m_version.store(version); }

    // The folder manifest names resolve against; a file:// server must lie below it. Set before
    // the manifests are read.
    void SetLocalFolder(const std::string& folder);
    std::string LocalFolder() const;

    // Adding items. An item of a name already present replaces the old one.
    ServerItem* AddServer(std::unique_ptr<ServerItem> item);
    void AddServerPath(const std::string& name, const std::string& path);
    void AddParameter(const std::string& name, const std::string& value);
    void AddTransportItem(const std::string& name, int32_t md5Size, int32_t splitSize);
    // Also takes the file's name as its transport item name when a transport item of that name
    // exists, and as its path when a server-path item of that name exists.
    FileItem* AddFileItem(std::unique_ptr<FileItem> item);
    // Puts an item made by CreateItem into its map, as it is.
    void Insert(std::unique_ptr<ManifestItem> item);

    // An item of the tag ("file", "server", "serverpath", "timeslot", "transport", "parameter",
    // any case), not yet stored; null for any other tag. The caller fills a file item's key.
    static std::unique_ptr<ManifestItem> CreateItem(const char* tag, const char* name);

    FileItem* FindFileItem(const std::string& key) const;
    const TransportItem* GetFileTransportItem(const std::string& key) const;
    // The URL of a file's bytes: the chosen server's location, then the file's path and display
    // name, percent-encoded. Empty for a file not in the store; path and name alone when no server
    // can be chosen, or when a file:// server's result would lie outside the local folder.
    std::string GetFileDownloadURL(const std::string& key);
    int32_t GetServerMaxRetry(const std::string& url, const std::string& key) const;
    std::string GetParameter(const std::string& name) const;
    // "bgpreloadsleep" in milliseconds: 100 when missing or empty, 0 for a negative value.
    uint32_t GetBackgroundPreloadSleep() const;
    // "readtries" (failed tries) and "readtimeout" (seconds, as milliseconds) over the program's
    // bound (0: none): the value when it is a number from 1 up below the bound, else the bound.
    [[nodiscard]] uint32_t GetReadTries(uint32_t bound) const;
    [[nodiscard]] uint32_t GetReadTimeoutMs(uint32_t bound) const;

    // A server's location, chosen at random by the servers' current usage among the valid ones
    // (every server when the list is empty); empty when none has a weight. Counts the choice.
    std::string ChooseServer(const std::vector<std::string>& validServers);
    // Takes every server whose location begins the URL and that may be deactivated out of use.
    void ReportServerFailure(const std::string& url, const std::string& key);

    // Ties file items to their server paths and transports, makes the folders of size-0 items
    // and applies the timeslots. True when every reference resolved; the pass runs to its end.
    bool Resolve();

    // Calls fn for every file item, in key order, under the store's lock: fn must not call back
    // into the store.
    void ForEachFile(const std::function<void(const FileItem&)>& fn) const;
    // The same for every server item, in name order.
    void ForEachServer(const std::function<void(const ServerItem&)>& fn) const;

    // Every item and field, one line each, in map order: what tests compare with a known text.
    std::string Dump() const;

    // Replace the clock of the server choice and its random source, for tests.
    void SetTimeOfDayClock(std::function<int64_t()> clock);
    void SeedChoice(uint32_t seed);

private:
    template <class Item>
    using Map = std::map<std::string, std::unique_ptr<Item>>;

    ServerItem* FirstServerOf(const std::string& url) const;

    mutable std::recursive_mutex m_mutex;
    std::atomic<int32_t> m_version{0};
    std::string m_localFolder;
    Map<ServerItem> m_servers;
    Map<TimeslotItem> m_timeslots;
    Map<ServerPathItem> m_serverPaths;
    Map<ParameterItem> m_parameters;
    Map<TransportItem> m_transports;
    Map<FileItem> m_files;
    std::function<int64_t()> m_clock;
    std::minstd_rand m_random;
};

// The process-wide store, created on first use.
ManifestStore& GetManifestStore();
// Deletes the store with every item; the next GetManifestStore makes an empty one.
void DestroyManifestStore();

} // namespace Velmoran::File::Manifests
