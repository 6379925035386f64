#pragma once
// The start-up record: what start-up learns about the run (the command-line options, the patch
// archives, the destination, the bootstrap executable and folders, the automatic-start and
// streaming flags, the path to launch at shutdown), one process-wide object that the rest of the
// installer reads and changes only through these functions.
//
// Threading: start-up fills the record on the main thread before any other installer thread
// starts; afterwards it is read from every thread without a lock. Only the destination (during
// start-up, by the patch planner), the streaming flag and the launch-on-shutdown path (on the
// install thread, read at shutdown after that thread has ended) change later.

#include <cstdint>
#include <string>
#include <vector>

// The command-line options, in the order of the option table. Every one is a long option with
// two dashes and a text value ("--name value" or "--name=value"); the last value given wins.
enum class InstallerOption : uint32_t
{
    Path,                    // bootstrap executable used instead of the application bundle
    Conditions,              // extra condition names for the engine's start
    Errors,                  // message-log file: messages are written there, never shown
    NonDestructive,          // non-empty: the run is undone at its end
    ForceIncremental,        // non-empty: incremental patching
    ExternalPatchCmd,        // patch command file used instead of the archive's
    ExternalLocalizationXml, // localization file used instead of the archive's
    ExternalProductDataXml,  // product-data file used instead of the archive's
    WeakSignatureCheck,      // non-empty: the weaker archive signature check
    Destination,             // install folder, over the one the patch planner chose
    SkipPostLaunch,          // non-empty: nothing is launched after the install
    NoPatchNotes,            // non-empty: no release notes
    HiddenProcessing,        // integer, not 0: a launching process drives the run
    HiddenPort,              // integer port of the launcher channel
    ToolsPatching,           // integer, not 0: tools patching mode of the launcher channel
    PatchList,               // a patch archive beside the installer; repeatable
    Count
};

// The option's name as written on the command line, without its dashes.
const char* GetOptionName(InstallerOption option);

// Why a command line was not read to its end. `argument` is the word that stopped the parse (an
// unknown option, or an option that lacks its value); the program reports it and does not start.
struct OptionParseResult
{
    bool ok = true;
    std::string argument;
    std::string reason;
};

// Empties the patch list and reads the options of the arguments (argv[0] is the program). Words
// that are not options are passed over. Parsing stops at the first word it cannot read; the
// options before it are kept, none after it is read.
OptionParseResult ParseCommandLineOptions(int argc, const char* const* argv);
// The same over the process's own arguments (GetProcessArguments).
OptionParseResult ParseCommandLineOptions();

// The option's value, "" (never null) when it was not given. Valid until the option is set again.
const char* GetOption(InstallerOption option);
// A flag option ("nondestructive", "forceincremental", "weaksignaturecheck", "skippostlaunch",
// "nopatchnotes"): off when not given or given as "", "0", "false", "no" or "off" in any case; on
// for any other value. The integer options are read with their numbers instead.
bool IsFlagOptionOn(InstallerOption option);
// Stores a copy as the value of "path" (the system may ask the program to open a file before
// start-up).
void SetPathOption(const char* path);
// Replaces a value that was given (start-up makes relative paths absolute).
void SetOption(InstallerOption option, const std::string& value);

// Every "patchlist" value in command-line order.
std::vector<std::string> GetPatchList();

// The folder to install into, internal form.
const std::string& GetDestination();
void SetDestination(const std::string& path);

// Start-up's own settings of the record.
void SetBootstrapPaths(const std::string& executable, const std::string& folder);
void SetInstallerFolder(const std::string& folder);
void SetAutostartInstall(bool autostart);
void SetStreaming(bool streaming);

const char* GetBootstrapExecutable();
// Internal form, ending with its separator.
const char* GetBootstrapFolder();
// The folder that holds the application bundle, ending with its separator.
const char* GetInstallerFolder();
bool IsAutostartInstall();
bool IsStreaming();

// Data sets are never offered on this platform, so the file-list parser creates nothing inside a
// dataset element: always false. `datasets` are the open dataset names, outermost first.
bool IsDatasetSelected(const std::vector<std::string>& datasets);

// The program to open when the updater quits, native form; the last call wins. Empty when nothing
// is to be launched.
void SetLaunchOnShutdownPath(const std::string& path);
const std::string& GetLaunchOnShutdownPath();

// Puts the record back as it is before start-up (tests; nothing else runs start-up twice).
void ResetStartupRecord();
