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

#include "core/Event.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{
struct DownloaderHandle;
}

// The command-line options, in the order of the option table. Every one is a long option with
// two dashes and a text value ("--name value" or "--name=value"); the last value given wins.
enum class InstallerOption : uint32_t
{
    Path,
    Conditions,
    Errors,
    NonDestructive,
    ForceIncremental,
    ExternalPatchCmd,
    ExternalLocalizationXml,
    ExternalProductDataXml,
    WeakSignatureCheck,
    Destination,
    SkipPostLaunch,
    NoPatchNotes,
    HiddenProcessing,
    HiddenPort,
    ToolsPatching,
    PatchList,
    Count
};

// The option's name as written on the command line, without its dashes.
const char* GetOptionName(InstallerOption option);

inline constexpr uint16_t k_defaultLauncherPort = 9111;

// What the command line says, each option read once into its type. A text option not given is
// ""; a path given relative is made absolute against the folder the program was started in. A
// flag is off when not given or given as "", "0", "false", "no" or "off" in any case (a launcher
// that writes its settings as words must be able to turn one off), on for any other value; the
// integer switches are on when their number is not 0.
struct StartupOptions
{
    std::string path = {};                    // bootstrap executable used instead of the application bundle
    std::string conditions = {};              // extra condition names for the engine's start
    std::string errors = {};                  // message-log file: messages are written there, never shown
    bool nonDestructive = false;              // the run is undone at its end
    bool forceIncremental = false;            // incremental patching
    std::string externalPatchCmd = {};        // patch command file used instead of the archive's
    std::string externalLocalizationXml = {}; // localization file used instead of the archive's
    std::string externalProductDataXml = {};  // product-data file used instead of the archive's
    bool weakSignatureCheck = false;          // the weaker archive signature check
    std::string destination = {};             // install folder, over the one the patch planner chose
    bool skipPostLaunch = false;              // nothing is launched after the install
    bool noPatchNotes = false;                // no release notes
    bool hiddenProcessing = false;            // a launching process drives the run
    uint16_t hiddenPort = k_defaultLauncherPort; // port of the launcher channel, its low 16 bits
    std::string unreadableHiddenPort = {};       // the "hiddenPort" text when it is not a number, else ""
    bool toolsPatching = false;                  // tools patching mode of the launcher channel
    std::vector<std::string> patchList = {};     // every "patchlist" value in command-line order
};

// Why a command line was not read to its end. `argument` is the word that stopped the parse (an
// unknown option, or an option that lacks its value); the program reports it and does not start.
struct OptionParseResult
{
    bool ok = true;
    std::string argument;
    std::string reason;
};

// Fills the record's options from the arguments (argv[0] is the program), over what was set
// before start-up where the command line gives nothing; the patch list starts empty. A lone word
// that is not an option is the path (as "--path" gives it); a second one, or one beside "--path",
// is refused. Parsing stops at the first word it cannot read; the options
// before it are kept, none after it is read. A relative path is made absolute against
// `startFolder` (native form) unless that is empty.
OptionParseResult ParseCommandLineOptions(int argc, const char* const* argv,
                                          const std::string& startFolder = "");

// The run's options: filled once by start-up and read everywhere afterwards.
const StartupOptions& GetStartupOptions();
// Replaces them whole (before start-up, or a test's run).
void SetStartupOptions(StartupOptions options);
// Stores a copy as the "path" option (the system may ask the program to open a file before
// start-up); a "path" on the command line wins over it.
void SetPathOption(const char* path);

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

// The downloader session of the installer's own data, made by start-up when its metainfo lies
// beside the installer, and the event the session's stop signals; null when there is none. The
// session is set on the main thread at start-up and shutdown, and forgotten on the install thread
// when it cannot start.
void SetDownloaderSession(Velmoran::Downloader::DownloaderHandle* session);
Velmoran::Downloader::DownloaderHandle* GetDownloaderSession();
REvent* GetDownloaderCompletionEvent();

// Puts the record back as it is before start-up (tests; nothing else runs start-up twice).
void ResetStartupRecord();
