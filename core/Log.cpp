/*
 * Writes printf-style entries to log files that open on demand, through a fixed table of slots
 * keyed by the caller's name template. Printf takes the lock, which starts the system on first
 * use, then finds or opens the slot and writes. A background thread closes files that have been
 * open or idle too long. Settings belong to a log number, and unset ones fall back to log 0. One
 * recursive mutex guards settings and slots, so a successful Lock needs its Unlock. Shutdown ends
 * the thread, closes the files and makes later Lock calls fail.
 */
#include "core/Log.h"

#include "core/File.h"
#include "core/Lock.h"
#include "core/MacServices.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "core/Using.h"
#include "platform/TrustedFiles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmoran::Log
{

namespace
{

constexpr int k_slotCount = 16;
constexpr uint32_t k_pathSize = 1024;
constexpr uint32_t k_headerSize = 4096;
constexpr uint32_t k_flushPeriodMs = 5000;
constexpr uint32_t k_oneDayMs = 86400000;

// Closing the stream keeps the name, so a later entry finds the same slot again and does not
// repeat the start header.
struct FileSlot
{
    std::string name; // the caller's template, the slot's key; empty: unused
    std::string path;
    FILE* stream = nullptr;
    int32_t logId = 0;
    uint32_t openTime = 0;
    uint32_t lastWrite = 0;
    bool wroteStartHeader = false;
};

struct LogSystem
{
    std::once_flag started;
    std::atomic<int32_t> runState{0}; // 0 not started, 1 running, -1 shut down
    int64_t startTime = 0;
    RecursiveMutex mutex;
    ThreadRecord* flushThread = nullptr;
    std::atomic<bool> flushThreadFinished{false};
    // The flush thread's pause, which the shutdown ends at once instead of waiting it out.
    std::mutex pauseMutex;
    std::condition_variable pauseEnd;
    std::vector<LogSettings> settings;
    FileSlot slots[k_slotCount];
};

// Never destroyed: threads may still log while the process exits, after the module shut down.
LogSystem& System()
{
    static LogSystem* s_system = new LogSystem;
    return *s_system;
}

// The folder that holds the application bundle, with its trailing separator.
bool ApplicationFolder(char* buffer, uint32_t size)
{
    char bundle[k_pathSize];
    if (!GetApplicationBundlePath(bundle, sizeof bundle))
        return false;
    File::SplitPath(bundle, buffer, size, nullptr, 0);
    return true;
}

std::string ToSlashes(const char* text)
{
    std::string out(String::Length(text) + 1, '\0');
    String::CopyToNativePath(text, out.data(), static_cast<uint32_t>(out.size()));
    out.pop_back();
    return out;
}

void FillDefaults(std::vector<LogSettings>& table)
{
    table.resize(5);
    LogSettings& log0 = table[0];
    log0.openMode = "a";
    log0.startHeader = MakeStartHeader;
    log0.dayHeader = MakeDayHeader;
    log0.maximumOpenMs = 30000;
    log0.maximumIdleMs = 15000;
    char folder[k_pathSize];
    if (ApplicationFolder(folder, sizeof folder))
        log0.folder = ToSlashes(folder);
    // Logs 1 and 2 close at the next flush; log 3 is silent until unmuted.
    table[1].maximumOpenMs = 1;
    table[1].maximumIdleMs = 15000;
    table[2].maximumOpenMs = 1;
    table[2].maximumIdleMs = 15000;
    table[3].muted = 1;
    table[3].maximumOpenMs = 30000;
    table[3].maximumIdleMs = 15000;
}

// Zero or null means unset: maximumIdleMs 0 in log 7 and 15000 in log 0 give 15000. The id must
// already lie inside the table, as Lock ensures.
template <typename T>
T Inherited(const std::vector<LogSettings>& table, int32_t id, T LogSettings::*field)
{
    T value = table[static_cast<size_t>(id)].*field;
    return value ? value : table[0].*field;
}

uint32_t ThreadMain(void*);

// Runs inside call_once, so nothing called from here may use Lock, which would wait for this very
// call to finish.
void Start(LogSystem& system)
{
    system.startTime = Time::GetCurrentTime();
    FillDefaults(system.settings);
    // Set before the thread is created, because ThreadMain leaves its loop as soon as it reads a
    // state below 1.
    system.runState = 1;
    // Logging works without the thread, but files then close only through Flush, Shutdown or the
    // reuse of a slot.
    if (!Thread::Create(ThreadMain, nullptr, &system.flushThread, "", 65536))
        system.flushThread = nullptr;
}

// The caller holds the mutex. Closing also pushes out text still held in the stream's buffer, as
// Printf does not flush its entries.
void CloseExpiredFiles(LogSystem& system, bool forced)
{
    uint32_t now = Time::GetTickMilliseconds();
    // Set back by a day, every recent time lies "in the future", so its age wraps to a huge
    // value and the file counts as expired.
    if (forced)
        now -= k_oneDayMs;
    for (FileSlot& slot : system.slots)
    {
        if (slot.stream == nullptr)
            continue;
        uint32_t maximumOpen = Inherited(system.settings, slot.logId, &LogSettings::maximumOpenMs);
        uint32_t maximumIdle = Inherited(system.settings, slot.logId, &LogSettings::maximumIdleMs);
        // With limits 30000 and 15000, a file opened 20000 ms ago and written 16000 ms ago closes
        // for being idle. When forced, the age 20000 becomes 4208587296.
        if (now - slot.openTime > maximumOpen || now - slot.lastWrite > maximumIdle)
        {
            std::fclose(slot.stream);
            slot.stream = nullptr;
        }
    }
}

uint32_t ThreadMain(void*)
{
    LogSystem& system = System();
    uint32_t lastFlush = Time::GetTickMilliseconds();
    while (system.runState >= 1)
    {
        {
            std::unique_lock lock(system.pauseMutex);
            system.pauseEnd.wait_for(lock, std::chrono::milliseconds(100), [&] { return system.runState < 1; });
        }
        uint32_t now = Time::GetTickMilliseconds();
        if (now - lastFlush > k_flushPeriodMs)
        {
            lastFlush = now;
            if (Lock(0))
            {
                CloseExpiredFiles(system, false);
                Unlock();
            }
        }
    }
    system.flushThreadFinished = true;
    return 0;
}

// Takes the slot of this name, else an unused one, else recycles one. A recycled slot still
// carries its old name, which the caller must replace.
FileSlot& FindFileSlot(LogSystem& system, const char* name)
{
    for (FileSlot& slot : system.slots)
        if (slot.name == name)
            return slot;
    for (FileSlot& slot : system.slots)
        if (slot.name.empty())
            return slot;
    uint32_t now = Time::GetTickMilliseconds();
    // A closed slot is taken before an open one; among them the one written longest ago.
    for (bool open : {false, true})
    {
        // At tick 10000, slots last written at 9000 and 4000 have ages 1000 and 6000, so the
        // second is taken.
        FileSlot* oldest = nullptr;
        for (FileSlot& slot : system.slots)
            if ((slot.stream != nullptr) == open &&
                (oldest == nullptr || now - slot.lastWrite > now - oldest->lastWrite))
                oldest = &slot;
        if (oldest != nullptr)
        {
            if (oldest->stream != nullptr)
            {
                std::fclose(oldest->stream);
                oldest->stream = nullptr;
            }
            return *oldest;
        }
    }
    return system.slots[0]; // not reached: the slots are either open or closed
}

// The header text is released here with Memory::Free, so the function must take it from
// Memory::Allocate. A null text writes nothing.
void WriteHeader(FILE* stream, HeaderFunction function, const LogSettings* settings)
{
    if (function == nullptr)
        return;
    char* text = function(settings);
    if (text != nullptr)
        std::fputs(text, stream);
    Memory::Free(text);
}

// The slot of the name with its stream open, or null when the file cannot be opened.
FileSlot* OpenLogFile(LogSystem& system, int32_t id, const char* name)
{
    FileSlot& slot = FindFileSlot(system, name);
    // An open stream is used as it is, so a changed mode, folder or header counts from the next
    // opening on.
    if (slot.stream != nullptr)
        return &slot;

    char path[k_pathSize];
    if (!MakeLogPath(id, name, path, sizeof path, true))
        return nullptr;
    uint32_t now = Time::GetTickMilliseconds();
    slot.name = name;
    slot.path = path;
    slot.openTime = now;
    slot.lastWrite = now;
    slot.logId = id;
    const char* mode = Inherited(system.settings, id, &LogSettings::openMode);
    bool existed = false;
    if (Inherited(system.settings, id, &LogSettings::ownFilesOnly) != 0)
    {
        std::string why; // the entry is lost, as for any file that cannot be opened
        int file = Platform::OpenMessageLog(path, why);
        struct stat status{};
        // A second name is a file of the player's linked in where the log's name was planted.
        if (file >= 0 && (fstat(file, &status) != 0 || status.st_nlink > 1))
        {
            close(file);
            file = -1;
        }
        existed = file >= 0 && status.st_size > 0;
        // Always appends, whatever openMode says. The stream then owns the descriptor; if fdopen
        // fails, the descriptor has to be closed by hand.
        slot.stream = file >= 0 ? fdopen(file, "a") : nullptr;
        if (slot.stream == nullptr)
        {
            if (file >= 0)
                close(file);
            return nullptr;
        }
    }
    else if (mode[0] == 'a')
    {
        // Tested before the real opening, because append mode creates a missing file and would
        // hide that it is new.
        if (FILE* probe = std::fopen(path, "re"))
        {
            existed = true;
            std::fclose(probe);
        }
    }
    // Launched programs must not inherit the log files.
    if (slot.stream == nullptr)
    {
        const std::string openMode = std::string(mode) + (std::strchr(mode, 'e') ? "" : "e");
        slot.stream = std::fopen(path, openMode.c_str());
    }
    if (slot.stream == nullptr)
        return nullptr;
    const LogSettings* settings = &system.settings[static_cast<size_t>(id)];
    // The slot's first opening writes the start header even into a file with text. Later openings
    // write the day header unless existed was set, which plain fopen modes other than append never
    // do.
    if (!slot.wroteStartHeader)
    {
        WriteHeader(slot.stream, Inherited(system.settings, id, &LogSettings::startHeader), settings);
        slot.wroteStartHeader = true;
    }
    else if (!existed)
        WriteHeader(slot.stream, Inherited(system.settings, id, &LogSettings::dayHeader), settings);
    return &slot;
}

// Applies one property; `text` and `function` are used by the fields of their kind only.
void Set(int32_t id, uint32_t property, int64_t number, const char* text, HeaderFunction function, int kind)
{
    enum
    {
        k_number,
        k_text,
        k_function
    };
    if (property > k_propertyOwnFilesOnly || !Lock(id))
        return;
    LogSettings& settings = System().settings[static_cast<size_t>(id)];
    switch (property)
    {
    case k_propertyOpenMode:
        if (kind == k_text || (kind == k_number && number == 0))
            settings.openMode = text;
        break;
    case k_propertyStartHeader:
        if (kind == k_function || (kind == k_number && number == 0))
            settings.startHeader = function;
        break;
    case k_propertyDayHeader:
        if (kind == k_function || (kind == k_number && number == 0))
            settings.dayHeader = function;
        break;
    case k_propertyMuted:
        if (kind == k_number)
            settings.muted = static_cast<uint32_t>(number);
        break;
    case k_propertyNoTimePrefix:
        if (kind == k_number)
            settings.noTimePrefix = static_cast<uint32_t>(number);
        break;
    case k_propertyMaximumOpenMs:
        if (kind == k_number)
            settings.maximumOpenMs = static_cast<uint32_t>(number);
        break;
    case k_propertyMaximumIdleMs:
        if (kind == k_number)
            settings.maximumIdleMs = static_cast<uint32_t>(number);
        break;
    case k_propertyFolder:
        if (kind == k_text || (kind == k_number && number == 0))
            settings.folder = ToSlashes(text);
        break;
    case k_propertyOwnFilesOnly:
        if (kind == k_number)
            settings.ownFilesOnly = static_cast<uint32_t>(number);
        break;
    }
    Unlock();
}

// The format must match the flag: with startTime it receives eight values, from the year to the
// machine name, otherwise only year, month, day and machine name.
char* MakeHeader(const char* format, bool startTime)
{
    Time::Calendar calendar;
    Time::ToCalendar(startTime ? System().startTime : Time::GetCurrentTime(), calendar);
    char machine[256];
    GetMachineName(machine, sizeof machine);
    char* text = static_cast<char*>(Memory::Allocate(k_headerSize));
    // Dividing nanoseconds by 100000 leaves four digits: 123456789 gives 1234, and the largest
    // value, 999999999, gives 9999.
    if (startTime)
        String::Format(text, k_headerSize, format, calendar.year, calendar.month, calendar.day, calendar.hour,
                       calendar.minute, calendar.second, calendar.nanosecond / 100000, machine);
    else
        String::Format(text, k_headerSize, format, calendar.year, calendar.month, calendar.day, machine);
    return text;
}

struct Registration
{
    Registration() : use("Velmoran::Log", &Shutdown)
    {
        // The logs close before the file system they write through shuts down.
        Using::AddDependency("Velmoran::Log", "Velmoran::File");
    }
    Using::Register use;
};
Registration s_registration;

} // namespace

// On false the mutex is not held and Unlock must not be called. On success the table has an entry
// for id; a reference into it holds only until a larger id makes the table grow.
bool Lock(int32_t id)
{
    if (id < 0)
        return false;
    LogSystem& system = System();
    std::call_once(system.started, Start, std::ref(system));
    if (system.runState != 1)
        return false;
    system.mutex.Lock();
    // Asked again under the mutex, because Shutdown may have changed the state and cleared the
    // table while this thread waited.
    if (system.runState != 1)
    {
        system.mutex.Unlock();
        return false;
    }
    if (system.settings.size() <= static_cast<size_t>(id))
        system.settings.resize(static_cast<size_t>(id) + 1);
    return true;
}

void Unlock()
{
    System().mutex.Unlock();
}

// False means that the file could not be opened; null arguments, a negative id, a muted log or a
// stopped system return true and write nothing. The format must bring its own line end.
bool Printf(int32_t id, const char* name, const char* format, ...)
{
    if (name == nullptr || format == nullptr || !Lock(id))
        return true;
    LogSystem& system = System();
    const LogSettings& settings = system.settings[static_cast<size_t>(id)];
    if (settings.muted || system.settings[0].muted)
    {
        Unlock();
        return true;
    }
    FileSlot* slot = OpenLogFile(system, id, name);
    if (slot != nullptr)
    {
        FILE* stream = slot->stream;
        if (!settings.noTimePrefix && !system.settings[0].noTimePrefix)
        {
            Time::Calendar now;
            Time::ToCalendar(Time::GetCurrentTime(), now);
            std::fprintf(stream, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                         now.nanosecond / 100000);
        }
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(stream, format, arguments);
        va_end(arguments);
        // Restarts the idle time only. openTime stays, so even a busy file is closed after
        // maximumOpenMs and reopened by the next entry.
        slot->lastWrite = Time::GetTickMilliseconds();
    }
    Unlock();
    return slot != nullptr;
}

void SetProperty(int32_t id, uint32_t property, int64_t value)
{
    Set(id, property, value, nullptr, nullptr, 0);
}

// Lets a literal 0 be passed, which would be ambiguous between the 64-bit, text and function
// overloads.
void SetProperty(int32_t id, uint32_t property, int value)
{
    Set(id, property, value, nullptr, nullptr, 0);
}

void SetProperty(int32_t id, uint32_t property, const char* value)
{
    Set(id, property, 0, value, nullptr, 1);
}

void SetProperty(int32_t id, uint32_t property, HeaderFunction value)
{
    Set(id, property, 0, nullptr, value, 2);
}

// The id serves only for Lock; the forced pass goes over the slots of all logs.
void Flush(int32_t id)
{
    if (!Lock(id))
        return;
    CloseExpiredFiles(System(), true);
    Unlock();
}

// Does not start the system: before the first Lock and after Shutdown the table is empty and the
// result is false. A refusal after the first check leaves out empty.
bool MakeLogPath(int32_t id, const char* name, char* out, uint32_t size, bool create)
{
    LogSystem& system = System();
    // Another thread's SetProperty may grow the settings table meanwhile.
    ScopedLock lock(system.mutex);
    if (out == nullptr || size == 0 || id < 0 || static_cast<size_t>(id) >= system.settings.size())
        return false;
    out[0] = '\0';
    std::string whole = ToSlashes(name).substr(0, k_pathSize - 1);
    size_t slash = whole.rfind('/');
    bool hasFolderPart = slash != std::string::npos;
    std::string folderPart = hasFolderPart ? whole.substr(0, slash) : std::string();
    std::string fileTemplate = hasFolderPart ? whole.substr(slash + 1) : whole;

    std::string base;
    if (!File::IsAbsolutePath(whole.c_str()))
    {
        // Folders are joined by plain appending, so they must end with a slash: "/apps/" in log 0
        // and "logs/" in the log's own entry give "/apps/logs/". If log 0's folder is not
        // absolute, the own folder stands alone.
        const std::string& log0 = system.settings[0].folder;
        const std::string& own = system.settings[static_cast<size_t>(id)].folder;
        if (id == 0 || own.empty())
            base = log0;
        else if (!File::IsAbsolutePath(own.c_str()) && !log0.empty() && File::IsAbsolutePath(log0.c_str()))
            base = log0 + own;
        else
            base = own;
        if (base.size() >= 512)
            return false;
    }
    std::string path = base;
    // The folder part is taken literally; only the file template has its % codes replaced.
    if (hasFolderPart)
        path += folderPart + "/";
    if (path.size() >= size)
        return false;
    if (create && !path.empty())
        (void)File::CreateDirectory(path.c_str(), true);

    Time::Calendar start;
    // The codes use the start time, not the current one, so a template names the same file for the
    // whole run, even past midnight.
    Time::ToCalendar(system.startTime, start);
    char stamp[32];
    for (size_t i = 0; i < fileTemplate.size(); ++i)
    {
        if (fileTemplate[i] != '%')
        {
            path += fileTemplate[i];
            continue;
        }
        // An unknown code vanishes with its %, as does a % at the end: "a%%b%" becomes "a%b". Year
        // 2031, month 3, day 5 turn %Y into 310305.
        char next = i + 1 < fileTemplate.size() ? fileTemplate[++i] : '\0';
        stamp[0] = '\0';
        if (next == 'T')
            String::Format(stamp, sizeof stamp, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                           start.day, start.hour, start.minute, start.second);
        else if (next == 'Y')
            String::Format(stamp, sizeof stamp, "%02d%02d%02d", start.year % 100, start.month, start.day);
        else if (next == '%')
            String::Copy(stamp, "%", sizeof stamp);
        path += stamp;
    }
    // A path cut to the buffer would name another file; such a name is refused instead.
    if (path.size() >= size)
        return false;
    String::CopyToNativePath(path.c_str(), out, size);
    return true;
}

void Shutdown()
{
    LogSystem& system = System();
    int32_t running = 1;
    if (!system.runState.compare_exchange_strong(running, -1))
        return;
    {
        // Taking pauseMutex ensures that a flush thread which had just read the old state is
        // already waiting when the notice is sent.
        std::lock_guard lock(system.pauseMutex);
        system.pauseEnd.notify_all();
    }
    if (system.flushThread != nullptr)
    {
        // Joined without holding the main mutex, which the flush thread may need to finish its
        // last pass.
        if (!system.flushThreadFinished)
            Thread::Join(system.flushThread);
        Thread::Release(system.flushThread);
        system.flushThread = nullptr;
    }
    // Taking the mutex once lets an entry that is being written complete.
    system.mutex.Lock();
    // Has to come before the clearing, since the time limits are looked up in the table.
    CloseExpiredFiles(system, true);
    system.settings.clear();
    system.mutex.Unlock();
}

char* MakeStartHeader(const LogSettings*)
{
    return MakeHeader("\n#-----------------------------------------------------------\n"
                      "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
                      "# system: %s\n"
                      "#-----------------------------------------------------------\n",
                      true);
}

char* MakeDayHeader(const LogSettings*)
{
    return MakeHeader("\n#-----------------------------------------------------------\n"
                      "# %04d-%02d-%02d\n"
                      "# system: %s\n"
                      "#-----------------------------------------------------------\n",
                      false);
}

} // namespace Velmoran::Log
