/*
 * Reads the running process's arguments, starts other programs, and answers questions about
 * running bundles, special folders and the machine's name. Arguments reach a launched program in
 * one of two ways, chosen by a single flag: directly in argv, or through a property list that the
 * launcher writes before the spawn and the child looks up by its parent's process number. Both
 * sides key that list by the resolved bundle path and split the text with the same line splitter,
 * so they must agree on the flag. The folder functions report failure rather than hand out a
 * shortened path.
 */
#include "core/MacServices.h"

#include "core/Path.h"
#include "core/String.h"
#include "core/Time.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/MainThreadQueue.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <strings.h>

namespace
{

// The reverse-domain prefix of the program's identifier, which ends in a dot.
constexpr const char* k_identifierPrefix = "com.velmoran.";
constexpr uint32_t k_pathSize = 1024;

// Read by both the launching and the reading side; atomic, so it can be read from any thread
// without a lock.
std::atomic<bool> s_handOverByPropertyList{false};

// Copies a whole path or nothing: a path cut to fit would name another object.
bool CopyWhole(char* buffer, int32_t size, const std::string& path)
{
    // The length must stay below the size, since the terminator needs a byte too: 1023 characters
    // fit a buffer of 1024, 1024 do not.
    if (buffer == nullptr || size <= 0 || path.size() >= static_cast<size_t>(size))
        return false;
    Velmoran::String::Copy(buffer, path.c_str(), static_cast<uint32_t>(size));
    return true;
}

std::string NativePath(const char* path)
{
    // One byte more than the text gives the copy room for its terminator, which pop_back then
    // takes off. The path must not be null; callers check that first.
    std::string native(std::strlen(path) + 1, '\0');
    Velmoran::String::CopyToNativePath(path, native.data(), static_cast<uint32_t>(native.size()));
    native.pop_back();
    return native;
}

// The full path that keys a bundle in the launch-arguments dictionary.
std::string CanonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // Resolving links makes the launcher and the launched program arrive at the same key even when
    // they name the bundle differently. A path that cannot be resolved is used as it stands.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Guards the dictionary below and is held while the file is written, so the file's contents follow
// the order of the changes.
std::mutex s_dictionaryLock;
Velmoran::Platform::StringDictionary& LaunchArgumentsDictionary()
{
    static Velmoran::Platform::StringDictionary s_dictionary;
    return s_dictionary;
}

// Writes the whole dictionary to the file named after this process, so entries for other bundles
// stay available. The caller holds s_dictionaryLock.
bool WriteLaunchArguments(const Velmoran::Platform::StringDictionary& dictionary)
{
    char path[k_pathSize];
    return Velmoran::MacServices::GetLaunchArgumentsPath(static_cast<int32_t>(getpid()), path, sizeof path) &&
           Velmoran::Platform::WritePropertyList(path, dictionary);
}

// The counterpart of WriteLaunchArguments: the writer names the file by its own process number,
// the reader by its parent's. A missing file, bundle path or entry gives an empty text, which
// later splits into no arguments.
std::string ReadLaunchArguments()
{
    char path[k_pathSize];
    Velmoran::Platform::StringDictionary dictionary;
    std::string bundle;
    if (!Velmoran::MacServices::GetLaunchArgumentsPath(static_cast<int32_t>(getppid()), path, sizeof path) ||
        !Velmoran::Platform::ReadPropertyList(path, dictionary) ||
        !Velmoran::Platform::GetApplicationBundlePath(bundle))
        return {};
    auto found = dictionary.find(CanonicalPath(bundle));
    return found == dictionary.end() ? std::string() : found->second;
}

} // namespace

void ProcessArgumentList::Clear()
{
    m_text.clear();
    m_offsets.clear();
    m_pointers.clear();
}

void ProcessArgumentList::Append(const char* argument, uint32_t length)
{
    // An offset is kept instead of a pointer because m_text may move to a new block as it grows.
    m_offsets.push_back(m_text.size());
    m_text.insert(m_text.end(), argument, argument + length);
    m_text.push_back('\0');
}

// Turns the offsets into pointers once the text has stopped growing; an Append afterwards calls
// for another Finish. For "ab" and "c" the offsets are 0 and 3, and the three pointers include the
// closing null, which Count leaves out.
void ProcessArgumentList::Finish()
{
    m_pointers.clear();
    for (size_t offset : m_offsets)
        m_pointers.push_back(m_text.data() + offset);
    m_pointers.push_back(nullptr);
}

namespace Velmoran::MacServices
{

void SetHandOverByPropertyList(bool enabled)
{
    s_handOverByPropertyList = enabled;
}

bool GetLaunchArgumentsPath(int32_t launcher, char* buffer, uint32_t size)
{
    std::string folder;
    if (!Platform::GetPerUserFolder(folder))
        return false;
    // The serial number of a process is its process number here; the high word is unused.
    char name[128];
    // Two words of eight hex digits each: launcher 4660 gives
    // "com.velmoran.core.arguments-0000000000001234.plist".
    String::Format(name, sizeof name, "%score.arguments-%08X%08X.plist", k_identifierPrefix, 0u,
                   static_cast<uint32_t>(launcher));
    return CopyWhole(buffer, static_cast<int32_t>(size), folder + "/" + name);
}

std::vector<std::string> SplitArgumentLines(const char* text)
{
    std::vector<std::string> lines;
    // A null text is treated as empty. "a\n\nb" gives "a" and "b", and a last line needs no line
    // feed.
    for (const char* p = text ? text : ""; *p;)
    {
        const char* end = std::strchr(p, '\n');
        if (end == nullptr)
            end = p + std::strlen(p);
        if (end > p)
            lines.emplace_back(p, end);
        // Steps over the line feed, or stays on the terminator so that the loop ends.
        p = *end ? end + 1 : end;
    }
    return lines;
}

} // namespace Velmoran::MacServices

void GetProcessArguments(ProcessArgumentList& list)
{
    ScopedAutoreleasePool pool;
    list.Clear();
    std::string commandLine;
    // The kernel gives the arguments here separated by zero bytes. If the file cannot be opened,
    // the command line stays empty and not even the executable's path is listed.
    int file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (file >= 0)
    {
        char buffer[65536];
        ssize_t count;
        while ((count = read(file, buffer, sizeof buffer)) > 0)
            commandLine.append(buffer, static_cast<size_t>(count));
        close(file);
    }
    bool first = true;
    for (size_t start = 0; start < commandLine.size();)
    {
        // Empty arguments are kept, as two zero bytes in a row give one of length 0. A last
        // argument without a terminator runs to the end of the text.
        size_t end = commandLine.find('\0', start);
        if (end == std::string::npos)
            end = commandLine.size();
        std::string argument = commandLine.substr(start, end - start);
        start = end + 1;
        if (first)
        {
            // The first argument is the executable's own path.
            char executable[k_pathSize];
            // readlink writes no terminator, so the returned length sets the end. On failure the
            // name from the command line is kept.
            ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
            if (length > 0)
                argument.assign(executable, static_cast<size_t>(length));
            first = false;
        }
        else if (argument.compare(0, 5, "-psn_") == 0)
            continue;
        list.Append(argument.data(), static_cast<uint32_t>(argument.size()));
    }
    // Handed-over lines go behind the command line's own arguments, and before Finish, which fixes
    // the pointers.
    if (s_handOverByPropertyList)
        for (const std::string& line :
             Velmoran::MacServices::SplitArgumentLines(ReadLaunchArguments().c_str()))
            list.Append(line.data(), static_cast<uint32_t>(line.size()));
    list.Finish();
}

namespace
{

// Hands the arguments over, starts the program through `spawn` (given argv) and reaps it.
bool Launch(const std::string& bundle, const std::string& executable, const char* arguments,
            LaunchTerminationCallback callback, void* callbackArgument,
            const std::function<pid_t(const std::vector<std::string>&)>& spawn)
{
    std::vector<std::string> argv = {executable};
    if (s_handOverByPropertyList)
    {
        // The lock covers both the change and the write, and is released before the program is
        // spawned.
        std::lock_guard<std::mutex> guard(s_dictionaryLock);
        auto& dictionary = LaunchArgumentsDictionary();
        std::string key = CanonicalPath(bundle);
        if (arguments != nullptr && arguments[0] != '\0')
        {
            // Replaces what an earlier launch of the same bundle left, and is written before the
            // spawn so that the child can find it.
            dictionary[key] = arguments;
            WriteLaunchArguments(dictionary);
        }
        else if (dictionary.erase(key) > 0)
            WriteLaunchArguments(dictionary);
    }
    else
        for (std::string& line : Velmoran::MacServices::SplitArgumentLines(arguments))
            argv.push_back(std::move(line));

    pid_t process = spawn(argv);
    if (process <= 0)
        return false;
    // Stays empty without a callback; the process is still handed over for reaping. With one, the
    // exit only posts to the main thread's queue, so the callback does not run on the thread that
    // notices the exit.
    std::function<void()> onExit;
    if (callback != nullptr)
        onExit = [callback, callbackArgument]
        { Velmoran::Platform::MainThreadQueue::Get().Post([=] { callback(callbackArgument); }); };
    Velmoran::Platform::ReapWhenDone(process, std::move(onExit));
    return true;
}

} // namespace

bool LaunchApplication(const char* path, const char* arguments, LaunchTerminationCallback callback,
                       void* callbackArgument, bool launchFlag)
{
    (void)launchFlag; // every launch is the default one
    ScopedAutoreleasePool pool;
    if (path == nullptr || path[0] == '\0')
        return false;
    std::string bundle = NativePath(path);
    std::string executable = Velmoran::Platform::ExecutableOfBundle(bundle);
    if (executable.empty())
        return false;
    return Launch(bundle, executable, arguments, callback, callbackArgument,
                  [&](const std::vector<std::string>& argv)
                  { return Velmoran::Platform::SpawnProgram(executable, argv, false); });
}

bool LaunchApplicationFromDescriptor(int program, const char* path, const char* arguments,
                                     LaunchTerminationCallback callback, void* callbackArgument, bool launchFlag)
{
    (void)launchFlag; // every launch is the default one
    ScopedAutoreleasePool pool;
    if (program < 0 || path == nullptr || path[0] == '\0')
        return false;
    const std::string bundle = NativePath(path);
    // The name the program is given.
    const std::string executable = Velmoran::Platform::BundleExecutablePath(bundle);
    // The spawn uses the descriptor alone; the executable path computed above serves only as
    // argv[0].
    return Launch(bundle, executable, arguments, callback, callbackArgument,
                  [program](const std::vector<std::string>& argv)
                  { return Velmoran::Platform::SpawnProgramFromDescriptor(program, argv); });
}

bool LaunchApplication(const char* path, LaunchTerminationCallback callback, void* callbackArgument,
                       bool launchFlag)
{
    return LaunchApplication(path, nullptr, callback, callbackArgument, launchFlag);
}

bool IsApplicationRunning(const char* path)
{
    RunningApplications running;
    running.Refresh();
    return running.Contains(path);
}

void RunningApplications::Refresh()
{
    m_bundles.clear();
    for (const std::string& program : Velmoran::Platform::RunningPrograms())
    {
        std::string bundle = Velmoran::Platform::BundleOfExecutable(program);
        // Several processes may come from one bundle, which is stored once; programs outside a
        // bundle give an empty path and are skipped.
        if (!bundle.empty() && std::find(m_bundles.begin(), m_bundles.end(), bundle) == m_bundles.end())
            m_bundles.push_back(std::move(bundle));
    }
    m_read = true;
}

void RunningApplications::Clear()
{
    m_bundles.clear();
    m_read = false;
}

bool RunningApplications::Contains(const char* path) const
{
    if (path == nullptr || m_bundles.empty())
        return false;
    const std::string wanted = NativePath(path);
    for (const std::string& bundle : m_bundles)
    {
        // A stored bundle matches as a prefix only where a path component ends: "/Apps/Foo.app"
        // matches "/Apps/Foo.app/Contents", but not "/Apps/Foo.apple", whose next character is 'l'
        // rather than '/'.
        if (bundle.size() <= wanted.size() && strncasecmp(bundle.c_str(), wanted.c_str(), bundle.size()) == 0 &&
            (wanted.size() == bundle.size() || wanted[bundle.size()] == '/'))
            return true;
    }
    return false;
}

bool GetSharedUserDataFolder(char* buffer, int32_t size)
{
    std::string folder;
    // The size is tested first, so a buffer that is too small ends the chain before the folder is
    // asked for.
    return buffer != nullptr && size >= static_cast<int32_t>(k_pathSize) &&
           Velmoran::Platform::GetUserDataFolder(folder) && CopyWhole(buffer, size, folder);
}

bool GetChewableItemsFolder(char* buffer, int32_t size)
{
    std::string folder;
    return buffer != nullptr && size >= static_cast<int32_t>(k_pathSize) &&
           Velmoran::Platform::GetPrivateTemporaryFolder(folder) && CopyWhole(buffer, size, folder);
}

bool GetApplicationBundlePath(char* buffer, int32_t size)
{
    std::string bundle;
    return buffer != nullptr && size > 0 && Velmoran::Platform::GetApplicationBundlePath(bundle) &&
           CopyWhole(buffer, size, bundle);
}

bool GetTemporaryFolder(const char* prefix, char* buffer, int32_t size)
{
    char chewable[k_pathSize];
    if (!GetChewableItemsFolder(chewable, sizeof chewable))
        return false;
    char parent[k_pathSize];
    // sizeof counts the slash, the eight letters and the terminator, 10 bytes, so a parent path of
    // up to 1014 characters passes.
    if (std::strlen(chewable) + sizeof "/Velmoran" > sizeof parent)
        return false;
    Velmoran::File::JoinPath(parent, sizeof parent, chewable, "Velmoran");
    // The parent is shared by all calls, so finding it there already is no failure.
    if (mkdir(parent, 0700) != 0 && errno != EEXIST)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        char name[1024];
        Velmoran::String::Format1024(name, "%s_%08X", prefix ? prefix : "Temp", Velmoran::Random::Next());
        char path[k_pathSize];
        if (std::strlen(parent) + 1 + std::strlen(name) >= sizeof path)
            return false;
        Velmoran::File::JoinPath(path, sizeof path, parent, name);
        // Tested before mkdir, so that no folder is left behind whose path the caller never
        // learns. A negative size counts as 0 and fails here.
        if (buffer != nullptr && std::strlen(path) >= static_cast<size_t>(std::max(size, 0)))
            return false;
        // Exclusive: a folder that someone else made under this name is never taken over.
        if (mkdir(path, 0700) == 0)
        {
            if (buffer != nullptr)
                Velmoran::String::Copy(buffer, path, static_cast<uint32_t>(size));
            return true;
        }
    }
    return false;
}

char* GetMachineName(char* buffer, int32_t size)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    // The zero fill and the length passed one short keep the name terminated even if the system
    // cuts it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        Velmoran::String::Copy(name, "<unknown>", sizeof name);
    Velmoran::String::Copy(buffer, name, static_cast<uint32_t>(size));
    return buffer;
}
