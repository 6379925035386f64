#include "installer/app/InstallerReplacerInternal.h"

#include "core/Descriptor.h"
#include "core/File.h"
#include "core/Log.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "core/Thread.h"
#include "installer/app/GlintFetchersInternal.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/PrepatcherInternal.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/MainThreadBridge.h"
#include "installer/services/SymbolTable.h"
#include "platform/Bundle.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/MainThreadQueue.h"
#include "platform/PropertyList.h"
#include "platform/TrustedFiles.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <utility>

namespace
{

constexpr uint32_t k_lookupTimeoutMs = 10000;
constexpr uint32_t k_downloadTimeoutMs = 300000;
// The most of a replacement archive written to disk, unless the product data names another.
constexpr uint64_t k_defaultArchiveLimit = 256ULL << 20;
// The most the product data may name: an installer is far smaller, and a limit near 2^64 would
// let an endless body fill the disk.
constexpr uint64_t k_mostArchiveLimit = 4ULL << 30;

// What the self-update keeps between its calls, for the process.
struct ReplacementState
{
    // The lookup: prepared once (on the main thread when started from there), then asked once.
    std::mutex lookupMutex;
    bool lookupDone = false;
    bool prepared = false;
    std::string lookupURL;
    std::string productCode;
    std::string lookupResult;
    uint64_t archiveLimit = k_defaultArchiveLimit;
    std::atomic<bool> handedOver{false};

    // The replacement thread is detached; shutdown stops its transfers and waits for it to be
    // gone, so that the process never ends with a download folder half removed or a bundle half
    // stored.
    std::atomic<bool> stopDownload{false};
    std::mutex threadMutex;
    std::condition_variable threadEnded;
    uint32_t threadsRunning = 0;

    // The refusals logged in this run: the start-up's look, its launch and the download each walk
    // the same folders, and one line says what is wrong with each.
    std::mutex refusalsMutex;
    std::set<std::string> refusalsLogged;
};

// Never destroyed: a replacement thread may still read it while the process ends.
ReplacementState& Replacement()
{
    static ReplacementState* s_state = new ReplacementState;
    return *s_state;
}

// The lookup answer whose archive held a version no newer than the running installer.
constexpr const char* k_notNewerName = "NotNewer.txt";

#define REPLACEMENT_LOG(...) Velmoran::Log::Printf(k_replacementLogId, GetReplacementLogPath().c_str(), __VA_ARGS__)

std::string Joined(const std::string& folder, const std::string& name)
{
    char joined[1024];
    return Velmoran::File::JoinPath(joined, sizeof joined, folder.c_str(), name.c_str()) ? std::string(joined)
                                                                                       : std::string();
}

// A product code names one folder: nothing that could lead elsewhere.
std::string ProductCode()
{
    if (!InstallerProductDefs->HasSymbol("ProductCode"))
        return std::string();
    const std::string code = InstallerProductDefs->Substitute("{ProductCode}");
    if (!Velmoran::File::IsContainedName(code.c_str()) || code.find_first_of("/\\") != std::string::npos)
        return std::string();
    return code;
}

// error: the errno a trust check left, which names why a level that could not be examined
// could not ("Too many open files").
void LogDistrust(const std::string& path, Velmoran::Platform::Trust trust, int error)
{
    if (trust == Velmoran::Platform::Trust::missing || trust == Velmoran::Platform::Trust::trusted)
        return;
    std::string why = Velmoran::Platform::DescribeTrust(trust);
    if (trust == Velmoran::Platform::Trust::unreadable && error != 0)
        why += std::string(" (") + std::strerror(error) + ")";
    const std::string line = "Ignoring '" + path + "': it " + why + ".\n";
    ReplacementState& state = Replacement();
    {
        std::lock_guard lock(state.refusalsMutex);
        if (!state.refusalsLogged.insert(line).second)
            return;
    }
    REPLACEMENT_LOG("%s", line.c_str());
}

// `folder` joined with the first `count` names.
std::string JoinedLevels(std::string folder, std::span<const std::string> names, size_t count)
{
    for (size_t at = 0; at < count && at < names.size(); ++at)
        folder = Joined(folder, names[at]);
    return folder;
}

// The product's replacements folder opened from the user data folder, every level checked;
// nothing when one is missing or fails (logged), `trust` saying which.
Velmoran::Descriptor OpenReplacementsFolder(const std::string& productCode, Velmoran::Platform::Trust& trust)
{
    trust = Velmoran::Platform::Trust::missing;
    char shared[1024];
    if (!GetSharedUserDataFolder(shared, sizeof shared))
        return Velmoran::Descriptor();
    const Velmoran::Descriptor root(Velmoran::Platform::OpenTrustedFolder(shared, trust));
    const int rootError = errno;
    LogDistrust(shared, trust, rootError);
    if (!root.IsOpen())
        return Velmoran::Descriptor();
    const std::string names[] = {"Velmoran", "InstallerReplacements", productCode};
    size_t passed = 0;
    Velmoran::Descriptor folder(Velmoran::Platform::OpenTrustedLevels(root.Get(), names, true, passed, trust));
    const int error = errno;
    if (!folder.IsOpen())
        LogDistrust(JoinedLevels(shared, names, passed + 1), trust, error);
    return folder;
}

struct NewestScan
{
    std::string folder;
    Velmoran::Descriptor descriptor;
    VersionNumber best;
    StoredReplacement* found = nullptr;
};

// A version folder counts when each level below the replacements folder passes: the version
// folder, the bundle, its Contents and MacOS, the program. A missing level ends the way without
// failing it (a version without a bundle, a bundle without a program), as the launch then says.
bool ConsiderReplacement(const Velmoran::File::ProcessDirRecord* record)
{
    auto& scan = *static_cast<NewestScan*>(record->context);
    if (record->folderFlag == 0)
        return true;
    const VersionNumber version = VersionNumber::FromString(record->name);
    // Exactly a version: "<version>.incoming" is a store still under way.
    if (!version.IsValid() || version.ToString() != record->name || !(version > scan.best))
        return true;
    const std::string bundlePath = Joined(Joined(scan.folder, record->name), k_replacementBundleName);
    const std::string executable = Velmoran::Platform::BundleExecutablePath(bundlePath);
    const std::string names[] = {record->name, k_replacementBundleName, "Contents", "MacOS",
                                 executable.substr(executable.rfind('/') + 1)};
    constexpr size_t k_bundleLevels = 2; // the version folder and the bundle
    const std::span<const std::string> levels(names);
    size_t passed = 0;
    Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::missing;
    Velmoran::Descriptor bundle(Velmoran::Platform::OpenTrustedLevels(
        scan.descriptor.Get(), levels.first(k_bundleLevels), true, passed, trust));
    int error = errno;
    Velmoran::Descriptor program;
    if (bundle.IsOpen())
    {
        program.Reset(Velmoran::Platform::OpenTrustedLevels(bundle.Get(), levels.subspan(k_bundleLevels), false,
                                                            passed, trust));
        error = errno;
        passed += k_bundleLevels;
    }
    if (!program.IsOpen() && (trust != Velmoran::Platform::Trust::missing || passed == 0))
    {
        LogDistrust(JoinedLevels(scan.folder, names, passed + 1), trust, error);
        return true;
    }
    scan.best = version;
    std::string path = bundle.IsOpen() ? bundlePath : std::string(); // before the descriptor is handed on
    scan.found->Set(std::move(path), std::move(bundle), std::move(program));
    return true;
}

// The download's own folder, made beside the stored replacements so that storing the unpacked
// bundle is one rename on one file system, whichever file system holds the temporary folders. It
// is locked for as long as this object lives, and removed, whatever made the download stop,
// unless it was kept; one left by a run that was killed is removed by the next download.
class DownloadFolder
{
public:
    DownloadFolder() = default;
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;
    ~DownloadFolder()
    {
        if (!m_path.empty() && Velmoran::File::Exists(m_path.c_str()) != 0)
            (void)Velmoran::File::RemoveDirectoryTree(m_path.c_str());
    }
    // A new folder (mode 0700) in `parent`; false when none could be made.
    bool Make(const std::string& parent)
    {
        std::string pattern = Joined(parent, std::string(k_downloadPrefix) + "XXXXXX");
        // Exclusive: a folder someone else made under the name is never taken over.
        if (pattern.empty() || !mkdtemp(pattern.data()))
            return false;
        m_path = pattern;
        m_lock.Reset(open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return m_lock.IsOpen() && flock(m_lock.Get(), LOCK_EX | LOCK_NB) == 0;
    }
    const std::string& Path() const { return m_path; }
    void Keep() { m_path.clear(); }

    // Removes the download folders in `parent` that no running download holds.
    static void RemoveAbandoned(const std::string& parent);

    static constexpr const char* k_downloadPrefix = "Download_";

private:
    std::string m_path;
    Velmoran::Descriptor m_lock; // released after the folder is removed
};

bool RemoveIfAbandoned(const Velmoran::File::ProcessDirRecord* record)
{
    if (record->folderFlag == 0 || strncmp(record->name, DownloadFolder::k_downloadPrefix,
                                           strlen(DownloadFolder::k_downloadPrefix)) != 0)
        return true;
    const std::string path = Joined(*static_cast<const std::string*>(record->context), record->name);
    const Velmoran::Descriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info = {};
    // Only this user's own folders, and only those whose download has ended.
    if (folder.IsOpen() && fstat(folder.Get(), &info) == 0 && info.st_uid == geteuid() &&
        flock(folder.Get(), LOCK_EX | LOCK_NB) == 0 && !Velmoran::File::RemoveDirectoryTree(path.c_str()))
        REPLACEMENT_LOG("Failed to remove the abandoned download folder '%s'.\n", path.c_str());
    return true;
}

void DownloadFolder::RemoveAbandoned(const std::string& parent)
{
    std::string context = parent;
    (void)Velmoran::File::EnumerateDirectory(parent.c_str(), &context, RemoveIfAbandoned,
                                             Velmoran::File::k_processDirLinksAsFiles);
}

// The line of a failed prepatch: what failed, the file it names and the system's words, as
// "Failed to extract prepatch.lst file: '…/Info.plist' (Too many open files).".
std::string PrepatchFailureLine(const Glint::Prepatcher& prepatch)
{
    const char* what = nullptr;
    switch (prepatch.Status())
    {
    case Glint::k_prepatchCannotOpen:
        what = "Failed to open archive";
        break;
    case Glint::k_prepatchNotSigned:
        what = "Failed to authenticate archive";
        break;
    case Glint::k_prepatchNoList:
        what = "Failed to load prepatch.lst file";
        break;
    case Glint::k_prepatchExtractFailed:
        what = "Failed to extract prepatch.lst file";
        break;
    case Glint::k_prepatchDeleteFailed:
        what = "Failed to delete a file specified in prepatch.lst";
        break;
    default:
        return std::string();
    }
    const std::string named = prepatch.Detail().empty() ? std::string() : ": '" + prepatch.Detail() + "'";
    return what + named + Velmoran::File::SystemCause(prepatch.FileCode()) + ".\n";
}

void PrepareLookup(ReplacementState& state);

uint32_t ReplacementThread(void*)
{
    const uint32_t result = DownloadReplacementInstaller();
    ReplacementState& state = Replacement();
    std::lock_guard lock(state.threadMutex);
    --state.threadsRunning;
    state.threadEnded.notify_all();
    return result;
}

// The stored bundle is read for trust at every start, so its modes are set here, not left to the
// umask: folders the owner's alone; the files keep the modes the unpacking gave them. Links are
// left as they are and never followed.
bool SetStoredModes(const std::string& folder);

bool SetEntryMode(const Velmoran::File::ProcessDirRecord* record)
{
    const std::string path = std::string(record->folderPath) + "/" + record->name;
    if (record->folderFlag != 0)
        *static_cast<bool*>(record->context) &= SetStoredModes(path);
    return true;
}

bool SetStoredModes(const std::string& folder)
{
    struct stat info = {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        chmod(folder.c_str(), Velmoran::Platform::k_trustedFolderMode) != 0)
        return false;
    bool done = true;
    // A walk that stops part-way leaves entries with the modes they came with.
    const bool walked = Velmoran::File::ProcessDir(folder.c_str(), &done, SetEntryMode,
                                                   Velmoran::File::k_processDirLinksAsFiles |
                                                       Velmoran::File::k_processDirFolderNotLink);
    return walked && done;
}

// "<url>\n<version>\n": the archive the lookup named and the version it held.
std::string NotNewerPath(const std::string& productCode)
{
    const std::string folder = productCode.empty() ? std::string() : GetReplacementsFolder(productCode);
    return folder.empty() ? folder : Joined(folder, k_notNewerName);
}

bool WasFoundNotNewer(const std::string& productCode, const std::string& url)
{
    const std::string path = NotNewerPath(productCode);
    if (path.empty())
        return false;
    Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::missing;
    const Velmoran::Descriptor file(Velmoran::Platform::OpenTrustedFile(path, trust));
    const int error = errno;
    if (!file.IsOpen())
    {
        LogDistrust(path, trust, error);
        return false;
    }
    char buffer[4096];
    const ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count <= 0)
        return false;
    const std::string text(buffer, size_t(count));
    const size_t end = text.find('\n');
    if (end == std::string::npos || text.compare(0, end, url) != 0)
        return false;
    const VersionNumber found = VersionNumber::FromString(text.substr(end + 1, text.find('\n', end + 1) - end - 1));
    // A running installer older than what was found (it was replaced by hand) fetches it again.
    return found.IsValid() && !(found > GetInstallerVersion());
}

void RememberNotNewer(const std::string& productCode, const std::string& url, const VersionNumber& version)
{
    const std::string path = NotNewerPath(productCode);
    const std::string text = url + "\n" + version.ToString() + "\n";
    if (path.empty() || !Velmoran::Platform::MakeFolders(GetReplacementsFolder(productCode)) ||
        !Velmoran::Platform::ReplaceFile(path, text.data(), text.size(), Velmoran::Platform::k_trustedFileMode))
        REPLACEMENT_LOG("Failed to record '%s'.\n", path.c_str());
}

// What names a bundle's product: its identifier, else its name; "" when neither can be read.
std::string BundleIdentity(const std::string& bundle)
{
    const std::string plist = Joined(Joined(bundle, "Contents"), "Info.plist");
    std::string document;
    Velmoran::Platform::StringDictionary values;
    if (plist.empty() || !ReadBundleFile(plist.c_str(), document) ||
        !Velmoran::Platform::ParsePropertyList(document, values))
        return std::string();
    for (const char* key : {"CFBundleIdentifier", "CFBundleName"})
    {
        const auto found = values.find(key);
        if (found != values.end() && !found->second.empty())
            return found->second;
    }
    return std::string();
}

// A signed archive may still hold another product's installer: only this installer's own
// product, as its bundle names it, replaces it.
bool IsThisProduct(const std::string& bundle)
{
    char running[1024];
    const std::string own = GetApplicationBundlePath(running, sizeof running) ? BundleIdentity(running) : "";
    const std::string other = BundleIdentity(bundle);
    if (!own.empty() && other == own)
        return true;
    REPLACEMENT_LOG("Replacement installer is '%s', not this installer's product ('%s').  Not storing it.\n",
                    other.c_str(), own.c_str());
    return false;
}

// Moves the unpacked folder in under a name no lookup takes for a version, then renames it, so
// an interrupted copy across file systems never leaves a half-filled version folder.
bool StoreReplacement(const std::string& from, const std::string& destination)
{
    const std::string incoming = destination + ".incoming";
    if (Velmoran::File::Exists(destination.c_str()) != 0)
        return false;
    // Left by an earlier run; the move below would not replace it.
    if (Velmoran::File::Exists(incoming.c_str()) != 0 && !Velmoran::File::RemoveDirectoryTree(incoming.c_str()))
        return false;
    if (!Velmoran::File::Move(from.c_str(), incoming.c_str()))
        return false;
    if (std::rename(incoming.c_str(), destination.c_str()) == 0)
        return true;
    (void)Velmoran::File::RemoveDirectoryTree(incoming.c_str()); // the next run removes what is left
    return false;
}

} // namespace

bool IsLookupTemplate(const std::string& text)
{
    static constexpr char k_expected[] = {'s', 'd', 's'};
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++at)
    {
        if (text[at] != '%')
            continue;
        if (at + 1 >= text.size())
            return false;
        const char conversion = text[++at];
        if (conversion == '%')
            continue;
        if (count >= sizeof k_expected || conversion != k_expected[count])
            return false;
        ++count;
    }
    return count == sizeof k_expected;
}

std::string GetReplacementsFolder(const std::string& subFolder)
{
    char shared[1024];
    if (!GetSharedUserDataFolder(shared, sizeof shared))
        return std::string();
    std::string folder = Joined(Joined(shared, "Velmoran"), "InstallerReplacements");
    if (!subFolder.empty() && !folder.empty())
        folder = Joined(folder, subFolder);
    return folder;
}

std::string GetReplacementLogPath()
{
    static const std::string s_folder = GetReplacementsFolder("");
    static const std::string s_path = s_folder.empty() ? std::string() : Joined(s_folder, "InstallerReplacement.log");
    // Where another user may write the data folder, a name planted there must not have the
    // player's entries appended to a file of the player's choosing.
    static const bool s_checked =
        (Velmoran::Log::SetProperty(k_replacementLogId, Velmoran::Log::k_propertyOwnFilesOnly, 1), true);
    (void)s_checked;
    // Made here with the owner's modes before the log would make it with the umask's: a
    // replacement is launched only from folders that no one else may write.
    if (!s_folder.empty())
        (void)Velmoran::Platform::MakeFolders(s_folder); // a log that cannot be written changes nothing
    return s_path;
}

VersionNumber GetInstallerVersion()
{
    char bundle[1024];
    VersionNumber version;
    if (GetApplicationBundlePath(bundle, sizeof bundle))
        VersionNumber::FromBundle(bundle, &version);
    return version;
}

std::string BuildRelaunchArguments()
{
    ProcessArgumentList arguments;
    GetProcessArguments(arguments);
    std::string text;
    bool pathGiven = false;
    for (int index = 1; index < arguments.Count(); ++index)
    {
        std::string argument = arguments[index];
        std::erase(argument, '"');
        if (strncasecmp(argument.c_str(), "--path=", 7) == 0)
            pathGiven = true;
        if (index > 1)
            text.push_back('\n');
        text.append(argument);
    }
    const char* bootstrap = GetBootstrapExecutable();
    if (!pathGiven && bootstrap && *bootstrap)
    {
        if (!text.empty())
            text.push_back('\n');
        text.append("--path=").append(bootstrap);
    }
    return text;
}

void StoredReplacement::Set(std::string path, Velmoran::Descriptor bundle, Velmoran::Descriptor program)
{
    m_path = std::move(path);
    m_bundle = std::move(bundle);
    m_program = std::move(program);
}

void StoredReplacement::Reset()
{
    Set(std::string(), Velmoran::Descriptor(), Velmoran::Descriptor());
}

void OpenNewestLocalReplacement(const std::string& productCode, StoredReplacement& found)
{
    found.Reset();
    NewestScan scan;
    scan.folder = GetReplacementsFolder(productCode);
    scan.found = &found;
    if (productCode.empty() || scan.folder.empty() || Velmoran::File::Exists(scan.folder.c_str()) == 0)
        return;
    Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::missing;
    scan.descriptor = OpenReplacementsFolder(productCode, trust);
    if (!scan.descriptor.IsOpen())
        return;
    // The names come from the listing; every level is opened below the checked folder.
    const bool listed = Velmoran::File::EnumerateDirectory(scan.folder.c_str(), &scan, ConsiderReplacement,
                                                           Velmoran::File::k_processDirLinksAsFiles);
    if (!listed)
        found.Reset();
}

std::string FindNewestLocalReplacement(const std::string& productCode)
{
    StoredReplacement found;
    OpenNewestLocalReplacement(productCode, found);
    return found.Path();
}

bool LaunchStoredReplacement(const StoredReplacement& replacement)
{
    const std::string& path = replacement.Path();
    if (path.empty())
    {
        REPLACEMENT_LOG("No local replacement installer.\n");
        return false;
    }
    VersionNumber version;
    // Read through the checked bundle, not its name.
    const std::string opened = "/proc/self/fd/" + std::to_string(replacement.Bundle());
    if (!VersionNumber::FromBundle(opened, &version))
        return false;
    const VersionNumber running = GetInstallerVersion();
    if (version <= running)
    {
        REPLACEMENT_LOG("Newest replacement installer (%s) is not newer than this installer (%s).  Ignoring.\n",
                        version.ToString().c_str(), running.ToString().c_str());
        return false;
    }
    const std::string launching =
        FormatToString("Launching replacement installer version '%s' at '%s'.", version.ToString().c_str(), path.c_str());
    InstallLog->AddLine(launching);
    REPLACEMENT_LOG("%s\n", launching.c_str());
    ReleaseSingleInstance();
    if (LaunchApplicationFromDescriptor(replacement.Program(), path.c_str(), BuildRelaunchArguments().c_str(),
                                        nullptr, nullptr, false))
    {
        Replacement().handedOver = true;
        return true;
    }
    const std::string failed = FormatToString("Failed to launch replacement installer from '%s'.", path.c_str());
    InstallLog->AddLine(failed);
    REPLACEMENT_LOG("%s\n", failed.c_str());
    return false;
}

bool LaunchReplacementInstaller()
{
    const std::string code = ProductCode();
    if (code.empty())
        return false;
    StoredReplacement found;
    OpenNewestLocalReplacement(code, found);
    return LaunchStoredReplacement(found);
}

int32_t LaunchReplacementAndQuit(void*)
{
    if (LaunchReplacementInstaller())
        InstallerQuit(nullptr);
    return 0;
}

bool HandedOverToReplacement()
{
    return Replacement().handedOver;
}

bool HasNewerLocalReplacement()
{
    const std::string code = ProductCode();
    const std::string path = code.empty() ? std::string() : FindNewestLocalReplacement(code);
    VersionNumber version;
    return !path.empty() && VersionNumber::FromBundle(path, &version) && version > GetInstallerVersion();
}

bool HasReplacementLookup()
{
    return InstallerProductData->HasSymbol("ReplacementInstallerURL");
}

void StartReplacementInstallerLookup()
{
    ReplacementState& state = Replacement();
    {
        std::lock_guard lock(state.lookupMutex);
        PrepareLookup(state);
        if (state.lookupURL.empty())
            return;
    }
    std::lock_guard lock(state.threadMutex);
    if (state.stopDownload)
        return;
    ++state.threadsRunning;
    if (!Velmoran::Thread::CreateDetached(ReplacementThread, nullptr))
        --state.threadsRunning;
}

void StopReplacementDownload()
{
    ReplacementState& state = Replacement();
    std::unique_lock lock(state.threadMutex);
    state.stopDownload = true;
    state.threadEnded.wait(lock, [&] { return state.threadsRunning == 0; });
}

void ResetReplacementLookup()
{
    ReplacementState& state = Replacement();
    std::lock_guard lock(state.lookupMutex);
    state.lookupDone = false;
    state.prepared = false;
    state.lookupURL.clear();
    state.productCode.clear();
    state.lookupResult.clear();
    state.archiveLimit = k_defaultArchiveLimit;
    state.handedOver = false;
    state.stopDownload = false;
}

namespace
{

// The product data's ceiling for the archive: a decimal number of bytes, at most
// k_mostArchiveLimit; 0, a negative number or none at all is the default.
uint64_t ArchiveLimit()
{
    if (!InstallerProductData->HasSymbol("ReplacementInstallerMaxSize"))
        return k_defaultArchiveLimit;
    const std::string limit = InstallerProductData->Substitute("{ReplacementInstallerMaxSize}");
    // Decimal only: a size written by hand as "010" means ten bytes, not an octal eight.
    long long bytes = 0;
    const char* const last = limit.data() + limit.size();
    const auto [end, error] = std::from_chars(limit.data(), last, bytes);
    if (end == limit.data() || end != last)
    {
        REPLACEMENT_LOG("Replacement installer size limit '%s' is not a number of bytes; the limit is %llu bytes.\n",
                        limit.c_str(), static_cast<unsigned long long>(k_defaultArchiveLimit));
        return k_defaultArchiveLimit;
    }
    const bool tooLarge = error == std::errc::result_out_of_range && limit[0] != '-';
    if (!tooLarge && bytes <= 0) // a number too far below zero is one too
        return k_defaultArchiveLimit;
    if (tooLarge || static_cast<unsigned long long>(bytes) > k_mostArchiveLimit)
    {
        REPLACEMENT_LOG("Replacement installer size limit '%s' is more than the most of %llu bytes; the limit is %llu "
                        "bytes.\n",
                        limit.c_str(), static_cast<unsigned long long>(k_mostArchiveLimit),
                        static_cast<unsigned long long>(k_mostArchiveLimit));
        return k_mostArchiveLimit;
    }
    return static_cast<uint64_t>(bytes);
}

// Steps that read the installer's tables: on the main thread when the lookup is started from
// there, so the replacement thread never reads a table the main thread may be changing.
// state.lookupMutex held.
void PrepareLookup(ReplacementState& state)
{
    if (state.prepared)
        return;
    state.prepared = true;
    state.productCode = ProductCode();
    if (!InstallerProductData->HasSymbol("ReplacementInstallerURL"))
    {
        REPLACEMENT_LOG("This installer's data does not support downloadable replacements.\n");
        return;
    }
    const std::string form = InstallerProductData->Substitute("{ReplacementInstallerURL}");
    // The template comes from data: only the conversions its arguments fill may reach printf.
    if (!IsLookupTemplate(form))
    {
        REPLACEMENT_LOG("Replacement lookup URL template '%s' does not take a product code, a build number "
                        "and a platform.\n",
                        form.c_str());
        return;
    }
    const std::string code = InstallerProductDefs->Substitute("{ProductCode}");
    state.lookupURL = FormatToString(form.c_str(), code.c_str(), GetInstallerVersion()[3], "OSX");
    state.archiveLimit = ArchiveLimit();
}

} // namespace

std::string LookupReplacementInstallerURL()
{
    ReplacementState& state = Replacement();
    std::lock_guard lock(state.lookupMutex);
    if (state.lookupDone)
        return state.lookupResult;
    state.lookupDone = true;
    PrepareLookup(state);
    if (state.lookupURL.empty())
        return state.lookupResult;
    REPLACEMENT_LOG("Looking for replacement installer information at '%s'.\n", state.lookupURL.c_str());
    // Only the first line is read: whatever the server sends, no more than a short text is held.
    const Glint::TextAnswer page = Glint::TextFetcher::Fetch(state.lookupURL, k_lookupTimeoutMs,
                                                             Glint::TextExtent::firstLine, &state.stopDownload);
    // An error page's text is no archive URL.
    if (page.status < 200 || page.status > 299)
    {
        if (page.status == 0)
            REPLACEMENT_LOG("Replacement lookup failed: no answer came (%s).\n", page.failure.c_str());
        else
            REPLACEMENT_LOG("Replacement lookup failed (HTTP error %d).\n", page.status);
        Conditions->Set("ReplacementInstallerAvailable", 0);
        return state.lookupResult;
    }
    if (page.tooLong)
    {
        REPLACEMENT_LOG("Replacement lookup page has no line end in its first %u bytes.  Ignoring it.\n",
                        Glint::k_textLimit);
        Conditions->Set("ReplacementInstallerAvailable", 0);
        return state.lookupResult;
    }
    state.lookupResult = page.text;
    Conditions->Set("ReplacementInstallerAvailable", state.lookupResult.empty() ? 0 : 1);
    return state.lookupResult;
}

uint32_t DownloadReplacementInstaller()
{
    ScopedAutoreleasePool pool;
    struct FlushLogs
    {
        ~FlushLogs() { Velmoran::Log::Flush(k_replacementLogId); }
    } flush;
    const std::string url = LookupReplacementInstallerURL();
    if (url.empty())
        return 0;
    ReplacementState& state = Replacement();
    std::string code;
    uint64_t limit = 0;
    {
        std::lock_guard lock(state.lookupMutex);
        code = state.productCode;
        limit = state.archiveLimit;
    }
    const std::string folder = code.empty() ? std::string() : GetReplacementsFolder(code);
    if (!folder.empty())
    {
        // What could not be launched is not fetched: a replacements folder that fails its walk (a
        // link, another's, open to others) refuses whatever is stored there, as its log line says.
        // Only missing folders are made, and the walk is made again through them.
        Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::missing;
        Velmoran::Descriptor checked = OpenReplacementsFolder(code, trust);
        if (!checked.IsOpen() && trust == Velmoran::Platform::Trust::missing && Velmoran::Platform::MakeFolders(folder))
            checked = OpenReplacementsFolder(code, trust);
        if (!checked.IsOpen() && trust != Velmoran::Platform::Trust::missing)
            return 0;
    }
    if (WasFoundNotNewer(code, url))
    {
        REPLACEMENT_LOG("The replacement installer at '%s' was found not newer than this installer.  Not "
                        "downloading it again.\n",
                        url.c_str());
        return 0;
    }
    DownloadFolder temporary;
    if (!folder.empty() && Velmoran::File::Exists(folder.c_str()) != 0)
        DownloadFolder::RemoveAbandoned(folder);
    if (folder.empty() || !temporary.Make(folder))
    {
        REPLACEMENT_LOG("Failed to create temporary folder at '%s'\n", folder.c_str());
        return 0;
    }
    const std::string archive = temporary.Path() + "/replacement-installer.DRQ";
    REPLACEMENT_LOG("Downloading from '%s' to '%s'\n", url.c_str(), archive.c_str());
    const Glint::FileAnswer answer =
        Glint::FileFetcher::Fetch(url, archive, k_downloadTimeoutMs, limit, &state.stopDownload);
    if (answer.status < 200 || answer.status > 299)
    {
        if (answer.status == 0)
            REPLACEMENT_LOG("File download failed: no answer came (%s).\n", answer.failure.c_str());
        else
            REPLACEMENT_LOG("File download failed (HTTP error %d).\n", answer.status);
        return 0;
    }
    if (answer.tooLarge && answer.announced >= 0 && static_cast<uint64_t>(answer.announced) > limit)
        REPLACEMENT_LOG("File download refused: the server announced %lld bytes, more than the limit of %llu.\n",
                        static_cast<long long>(answer.announced), static_cast<unsigned long long>(limit));
    else if (answer.tooLarge)
        REPLACEMENT_LOG("File download stopped: the body grew past the limit of %llu bytes.\n",
                        static_cast<unsigned long long>(limit));
    if (!answer.written)
    {
        if (!answer.fileFailure.empty())
            REPLACEMENT_LOG("File download failed: '%s' %s.\n", archive.c_str(), answer.fileFailure.c_str());
        else
            REPLACEMENT_LOG("File download failed.\n");
        return 0;
    }
    REPLACEMENT_LOG("File download succeeded.\n");
    {
        const Glint::Prepatcher prepatch(archive, Glint::k_prepatchSkipExecute);
        if (prepatch.Status() != Glint::k_prepatchDone)
        {
            const std::string line = PrepatchFailureLine(prepatch);
            if (!line.empty())
                REPLACEMENT_LOG("%s", line.c_str());
            REPLACEMENT_LOG("Prepatch file parsing failed!\n");
            return 0;
        }
    }
    REPLACEMENT_LOG("Prepatch file parsing succeeded.\n");
    if (Velmoran::File::Delete(archive.c_str()))
        REPLACEMENT_LOG("Removed darqa archive '%s'.\n", archive.c_str());
    else
        REPLACEMENT_LOG("Failed to remove file '%s'.\n", archive.c_str());
    VersionNumber version;
    if (!VersionNumber::FromBundle(Joined(temporary.Path(), k_replacementBundleName), &version))
        return 0;
    REPLACEMENT_LOG("Replacement installer's version is '%s'.\n", version.ToString().c_str());
    if (!IsThisProduct(Joined(temporary.Path(), k_replacementBundleName)))
        return 0;
    const VersionNumber running = GetInstallerVersion();
    if (!(version > running))
    {
        REPLACEMENT_LOG("Replacement installer (%s) is not newer than this installer (%s).  Not storing it.\n",
                        version.ToString().c_str(), running.ToString().c_str());
        RememberNotNewer(code, url, version);
        return 0;
    }
    REPLACEMENT_LOG("Replacement installer folder is '%s'.\n", folder.c_str());
    if (!SetStoredModes(temporary.Path()))
    {
        REPLACEMENT_LOG("Failed to create replacement installer folder at '%s'.\n", folder.c_str());
        return 0;
    }
    const std::string destination = Joined(folder, version.ToString());
    REPLACEMENT_LOG("Moving replacement installer to '%s'.\n", destination.c_str());
    if (destination.empty() || !StoreReplacement(temporary.Path(), destination))
    {
        REPLACEMENT_LOG("Failed to move replacement installer from '%s' to '%s'.\n", temporary.Path().c_str(),
                        destination.c_str());
        return 0;
    }
    temporary.Keep();
    REPLACEMENT_LOG("Move succeeded.\n");
    REPLACEMENT_LOG("Success!\n");
    // Not waited for: shutdown may be waiting for this thread, and a run that ends first launches
    // the stored replacement at its next start.
    Velmoran::Platform::MainThreadQueue::Get().Perform([] { LaunchReplacementAndQuit(nullptr); }, false);
    return 1;
}
