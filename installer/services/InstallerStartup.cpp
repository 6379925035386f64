#include "installer/services/InstallerStartup.h"

#include "core/MacServices.h"
#include "installer/services/StringUtilities.h"

#include <popt.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <optional>

namespace
{

constexpr size_t k_optionCount = static_cast<size_t>(InstallerOption::Count);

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
    std::array<std::optional<std::string>, k_optionCount> options;
    std::vector<std::string> patchList;
    std::string destination;
    std::string bootstrapExecutable;
    std::string bootstrapFolder;
    std::string installerFolder;
    bool autostart = false;
    std::atomic<bool> streaming = false; // EnableStreaming may run on the install thread
    std::string launchOnShutdownPath;
};

StartupRecord& Record()
{
    static StartupRecord record;
    return record;
}

// popt hands every option found to the table's callback: the values are kept here rather than in
// popt's own string slots, which would leak the earlier value of a repeated option.
void OptionFound(poptContext, poptCallbackReason reason, const poptOption* option, const char* value,
                 const void*)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr || option->longName == nullptr)
        return;
    StartupRecord& record = Record();
    std::string text = value != nullptr ? value : "";
    if (strcasecmp(option->longName, k_optionNames[static_cast<size_t>(InstallerOption::PatchList)]) == 0)
        record.patchList.push_back(text);
    record.options[static_cast<size_t>(option->val)] = std::move(text);
}

// The callback entry comes first so that it covers every option of the table. An option's `val`
// is its index in the record; the callback stores it, so popt never stops to return it.
std::array<poptOption, k_optionCount + 2> MakeOptionTable()
{
    std::array<poptOption, k_optionCount + 2> table{};
    table[0] = {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&OptionFound), 0, nullptr, nullptr};
    for (size_t i = 0; i < k_optionCount; ++i)
        table[i + 1] = {k_optionNames[i],    '\0',    POPT_ARG_STRING, nullptr,
                        static_cast<int>(i), nullptr, nullptr};
    table[k_optionCount + 1] = POPT_TABLEEND;
    return table;
}

} // namespace

const char* GetOptionName(InstallerOption option)
{
    size_t index = static_cast<size_t>(option);
    return index < k_optionCount ? k_optionNames[index] : "";
}

OptionParseResult ParseCommandLineOptions(int argc, const char* const* argv)
{
    Record().patchList.clear();
    OptionParseResult result;
    if (argc < 1 || argv == nullptr)
        return result;
    static const std::array<poptOption, k_optionCount + 2> table = MakeOptionTable();
    // popt does not write through argv; its interface only lacks the second const.
    poptContext context = poptGetContext("installer", argc, const_cast<const char**>(argv), table.data(), 0);
    if (context == nullptr)
        return {.ok = false, .argument = "", .reason = "the options cannot be read"};
    int code;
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
    poptFreeContext(context);
    return result;
}

OptionParseResult ParseCommandLineOptions()
{
    ProcessArgumentList arguments;
    GetProcessArguments(arguments);
    return ParseCommandLineOptions(arguments.Count(), arguments.Arguments());
}

const char* GetOption(InstallerOption option)
{
    size_t index = static_cast<size_t>(option);
    if (index >= k_optionCount || !Record().options[index])
        return "";
    return Record().options[index]->c_str();
}

bool IsFlagOptionOn(InstallerOption option)
{
    const char* value = GetOption(option);
    if (value[0] == '\0')
        return false;
    // A launcher that writes its settings as words must be able to turn a flag off.
    for (const char* off : {"0", "false", "no", "off"})
        if (strcasecmp(value, off) == 0)
            return false;
    return true;
}

void SetPathOption(const char* path)
{
    Record().options[static_cast<size_t>(InstallerOption::Path)] = std::string(path != nullptr ? path : "");
}

void SetOption(InstallerOption option, const std::string& value)
{
    const size_t index = static_cast<size_t>(option);
    if (index < k_optionCount)
        Record().options[index] = value;
}

std::vector<std::string> GetPatchList()
{
    return Record().patchList;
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

void ResetStartupRecord()
{
    StartupRecord& record = Record();
    for (std::optional<std::string>& value : record.options)
        value.reset();
    record.patchList.clear();
    record.destination.clear();
    record.bootstrapExecutable.clear();
    record.bootstrapFolder.clear();
    record.installerFolder.clear();
    record.autostart = false;
    record.streaming = false;
    record.launchOnShutdownPath.clear();
}
