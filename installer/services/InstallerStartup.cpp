/*
 * Reads the command line into one process-wide record and gives the rest of the installer access
 * to it. Parsing has two stages: popt's callback collects the option texts in a temporary table,
 * then one reader per option converts the texts that were given and writes them into the record.
 * Apart from the patch list, an option that was not given keeps what the record held, so a path
 * set before parsing survives. The option names, the readers and the InstallerOption values are
 * matched by position and must change together.
 */
#include "installer/services/InstallerStartup.h"

#include "core/MacServices.h"
#include "installer/services/StringUtilities.h"

#include <popt.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>

namespace
{

constexpr size_t k_optionCount = static_cast<size_t>(InstallerOption::Count);

// The position must equal the InstallerOption value: "destination" is entry 9, as is Destination.
// One name too few still compiles and leaves a null entry at the end.
constexpr std::array<const char*, k_optionCount> k_optionNames = {"path",
                                                                  "conditions",
                                                                  "errors",
                                                                  "nondestructive",
                                                                  "forceincremental",
                                                                  "externalpatchcmd",
                                                                  "externallocalizationxml",
                                                                  "externalproductdataxml",
                                                                  "weaksignaturecheck",
                                                                  "destination",
                                                                  "skippostlaunch",
                                                                  "nopatchnotes",
                                                                  "hiddenProcessing",
                                                                  "hiddenPort",
                                                                  "toolsPatching",
                                                                  "patchlist"};

struct StartupRecord
{
    StartupOptions options;
    std::string destination;
    std::string bootstrapExecutable;
    std::string bootstrapFolder;
    std::string installerFolder;
    bool autostart = false;
    std::atomic<bool> streaming = false; // EnableStreaming may run on the install thread
    std::string launchOnShutdownPath;
    // Borrowed: the record stores and clears this pointer but does not free the session.
    Velmoran::Downloader::DownloaderHandle* downloaderSession = nullptr;
    REvent downloaderCompletion{};
};

StartupRecord& Record()
{
    static StartupRecord s_record;
    return s_record;
}

// The values as popt finds them, an option's last value winning, before they are read into
// their types.
struct GivenOptions
{
    // No value means the option was not given; an empty string means it was given as empty. The
    // difference decides whether the record's earlier value is kept or overwritten.
    std::array<std::optional<std::string>, k_optionCount> values;
    std::vector<std::string> patchList;
};

// popt hands every option found to the table's callback, with the callback entry's description
// as its data: the values are kept here rather than in popt's own string slots, which would leak
// the earlier value of a repeated option.
void OptionFound(poptContext, poptCallbackReason reason, const poptOption* option, const char* value,
                 const void* data)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr || option->longName == nullptr)
        return;
    // The pointer is const because it travels in popt's description field. It really points at the
    // GivenOptions local of ParseCommandLineOptions, which is not const, so writing through it is
    // allowed.
    GivenOptions& given = *static_cast<GivenOptions*>(const_cast<void*>(data));
    std::string text = value != nullptr ? value : "";
    if (strcasecmp(option->longName, k_optionNames[static_cast<size_t>(InstallerOption::PatchList)]) == 0)
        given.patchList.push_back(text);
    given.values[static_cast<size_t>(option->val)] = std::move(text);
}

// The callback entry comes first so that it covers every option of the table. An option's `val`
// is its index in the table; the callback stores it, so popt never stops to return it.
std::array<poptOption, k_optionCount + 2> MakeOptionTable(GivenOptions& given)
{
    // Two entries more than there are options, 18 for 16: the callback in front and the terminator
    // by which popt finds the table's end.
    std::array<poptOption, k_optionCount + 2> table{};
    table[0] = {nullptr,
                '\0',
                POPT_ARG_CALLBACK,
                reinterpret_cast<void*>(&OptionFound),
                0,
                reinterpret_cast<const char*>(&given),
                nullptr};
    // Option i sits at entry i + 1, behind the callback, but carries i as its val, so "path" is
    // entry 1 with val 0. The null target leaves the storing to the callback.
    for (size_t i = 0; i < k_optionCount; ++i)
        table[i + 1] = {k_optionNames[i],    '\0',    POPT_ARG_STRING, nullptr,
                        static_cast<int>(i), nullptr, nullptr};
    table[k_optionCount + 1] = POPT_TABLEEND;
    return table;
}

bool IsFlagOn(const std::string& value)
{
    if (value.empty())
        return false;
    // Whole words are compared, so "OFF" is off, but "00" and "n" are on.
    for (const char* off : {"0", "false", "no", "off"})
        if (strcasecmp(value.c_str(), off) == 0)
            return false;
    return true;
}

// Text that does not begin with a number reads as 0: "true" is off here, though IsFlagOn takes it
// as on, and "2x" is on.
bool IsNumberOn(const std::string& value)
{
    return !value.empty() && std::atoi(value.c_str()) != 0;
}

void ReadLauncherPort(const std::string& text, StartupOptions& options)
{
    // Both fields are reset first, so nothing from an earlier parse stays beside the new value. An
    // empty text then means the default port and is not reported as unreadable.
    options.hiddenPort = k_defaultLauncherPort;
    options.unreadableHiddenPort.clear();
    if (text.empty())
        return;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "9111x" stops at the "x" and is kept as unreadable, with
    // the port left at its default. A larger number keeps its low 16 bits, so 70000 becomes 4464.
    if (end == text.c_str() || *end != '\0')
        options.unreadableHiddenPort = text;
    else
        options.hiddenPort = static_cast<uint16_t>(value);
}

// How each option's text fills the record, in the order of the option table.
using ReadOption = void (*)(StartupOptions&, const std::string&);
constexpr std::array<ReadOption, k_optionCount> k_optionReaders = {
    [](StartupOptions& o, const std::string& v) { o.path = v; },
    [](StartupOptions& o, const std::string& v) { o.conditions = v; },
    [](StartupOptions& o, const std::string& v) { o.errors = v; },
    [](StartupOptions& o, const std::string& v) { o.nonDestructive = IsFlagOn(v); },
    [](StartupOptions& o, const std::string& v) { o.forceIncremental = IsFlagOn(v); },
    [](StartupOptions& o, const std::string& v) { o.externalPatchCmd = v; },
    [](StartupOptions& o, const std::string& v) { o.externalLocalizationXml = v; },
    [](StartupOptions& o, const std::string& v) { o.externalProductDataXml = v; },
    [](StartupOptions& o, const std::string& v) { o.weakSignatureCheck = IsFlagOn(v); },
    [](StartupOptions& o, const std::string& v) { o.destination = v; },
    [](StartupOptions& o, const std::string& v) { o.skipPostLaunch = IsFlagOn(v); },
    [](StartupOptions& o, const std::string& v) { o.noPatchNotes = IsFlagOn(v); },
    [](StartupOptions& o, const std::string& v) { o.hiddenProcessing = IsNumberOn(v); },
    [](StartupOptions& o, const std::string& v) { ReadLauncherPort(v, o); },
    [](StartupOptions& o, const std::string& v) { o.toolsPatching = IsNumberOn(v); },
    // Every value is in the list already.
    [](StartupOptions&, const std::string&) {},
};

// Start-up sets the working directory to "/", so a relative path given on the command line is
// read against the folder the program was started in.
void MakePathsAbsolute(StartupOptions& options, const std::string& startFolder)
{
    if (startFolder.empty())
        return;
    // Empty texts stay empty, since they mean "not given". With the start folder "/Users/a",
    // "log.txt" becomes "/Users/a/log.txt"; a second pass leaves it alone because it then begins
    // with '/'.
    for (std::string* path :
         {&options.path, &options.errors, &options.externalPatchCmd, &options.externalLocalizationXml,
          &options.externalProductDataXml, &options.destination})
        if (!path->empty() && (*path)[0] != '/')
            *path = startFolder + "/" + *path;
}

} // namespace

const char* GetOptionName(InstallerOption option)
{
    size_t index = static_cast<size_t>(option);
    return index < k_optionCount ? k_optionNames[index] : "";
}

OptionParseResult ParseCommandLineOptions(int argc, const char* const* argv, const std::string& startFolder)
{
    StartupOptions& options = Record().options;
    options.patchList.clear();
    OptionParseResult result;
    if (argc < 1 || argv == nullptr)
    {
        // A path stored earlier by SetPathOption may still be relative, so it is resolved even
        // when there are no arguments to read.
        MakePathsAbsolute(options, startFolder);
        return result;
    }
    // Must outlive the popt context, because the table holds its address and the callback writes
    // to it during poptGetNextOpt.
    GivenOptions given;
    const std::array<poptOption, k_optionCount + 2> table = MakeOptionTable(given);
    // popt does not write through argv; its interface only lacks the second const.
    poptContext context =
        poptGetContext("installer", argc, const_cast<const char**>(argv), table.data(), 0);
    if (context == nullptr)
        return {.ok = false, .argument = "", .reason = "the options cannot be read"};
    int code;
    // The body is empty because the callback does the storing while popt walks the words. The loop
    // ends with -1 when the words run out and with a lower code on an error.
    while ((code = poptGetNextOpt(context)) > 0)
    {
    }
    if (code < -1)
    {
        result.ok = false;
        const char* bad = poptBadOption(context, POPT_BADOPTION_NOALIAS);
        result.argument = bad != nullptr ? bad : "";
        result.reason = poptStrerror(code);
    }
    else if (const char* const* words = poptGetArgs(context); words != nullptr && words[0] != nullptr)
    {
        // A lone word is the document the program was opened with: the start-up record's path.
        std::optional<std::string>& path = given.values[static_cast<size_t>(InstallerOption::Path)];
        // A refusal leaves the collected path as it was: "a b" reports "b" and sets no path, while
        // "--path x a" reports "a" and keeps "x".
        if (words[1] != nullptr)
            result = {.ok = false, .argument = words[1], .reason = "only one path may be given"};
        else if (path)
            result = {.ok = false, .argument = words[0], .reason = "the path is given by \"--path\" already"};
        else
            path = words[0];
    }
    // Freed after the last use of the leftover words and of the bad option's text, which may
    // belong to the context; what is needed of them has been copied by now.
    poptFreeContext(context);
    for (size_t i = 0; i < k_optionCount; ++i)
        if (given.values[i])
            k_optionReaders[i](options, *given.values[i]);
    options.patchList = std::move(given.patchList);
    MakePathsAbsolute(options, startFolder);
    return result;
}

const StartupOptions& GetStartupOptions()
{
    return Record().options;
}

void SetStartupOptions(StartupOptions options)
{
    Record().options = std::move(options);
}

void SetPathOption(const char* path)
{
    Record().options.path = path != nullptr ? path : "";
}

const std::string& GetDestination()
{
    return Record().destination;
}

void SetDestination(const std::string& path)
{
    Record().destination = path;
}

void SetBootstrapPaths(const std::string& executable, const std::string& folder)
{
    Record().bootstrapExecutable = executable;
    Record().bootstrapFolder = folder;
}

void SetInstallerFolder(const std::string& folder)
{
    Record().installerFolder = folder;
}

void SetAutostartInstall(bool autostart)
{
    Record().autostart = autostart;
}

void SetStreaming(bool streaming)
{
    Record().streaming = streaming;
}

const char* GetBootstrapExecutable()
{
    // The pointer leads into the record's own string and may go stale once SetBootstrapPaths or
    // ResetStartupRecord changes it. The two folder getters below behave the same way with their
    // setters.
    return Record().bootstrapExecutable.c_str();
}

const char* GetBootstrapFolder()
{
    return Record().bootstrapFolder.c_str();
}

const char* GetInstallerFolder()
{
    return Record().installerFolder.c_str();
}

bool IsAutostartInstall()
{
    return Record().autostart;
}

bool IsStreaming()
{
    return Record().streaming;
}

bool IsDatasetSelected(const std::vector<std::string>&)
{
    return false;
}

void SetLaunchOnShutdownPath(const std::string& path)
{
    Record().launchOnShutdownPath = ToNativePath(path);
}

const std::string& GetLaunchOnShutdownPath()
{
    return Record().launchOnShutdownPath;
}

void SetDownloaderSession(Velmoran::Downloader::DownloaderHandle* session)
{
    Record().downloaderSession = session;
}

Velmoran::Downloader::DownloaderHandle* GetDownloaderSession()
{
    return Record().downloaderSession;
}

REvent* GetDownloaderCompletionEvent()
{
    // The event is a member of the static record, so its address stays the same for the whole run,
    // with or without a session.
    return &Record().downloaderCompletion;
}

void ResetStartupRecord()
{
    // Cleared member by member, because std::atomic cannot be copied and so a fresh record cannot
    // be assigned whole. A field added to the record needs its own line here.
    StartupRecord& record = Record();
    record.options = StartupOptions{};
    record.destination.clear();
    record.bootstrapExecutable.clear();
    record.bootstrapFolder.clear();
    record.installerFolder.clear();
    record.autostart = false;
    record.streaming = false;
    record.launchOnShutdownPath.clear();
    record.downloaderSession = nullptr;
}
