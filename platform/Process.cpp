#include "platform/Process.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace Velmoran::Platform
{

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments, bool searchPath)
{
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which outlive the call. The cast is needed only
    // because argv is declared without const.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t process = -1;
    // Both calls return an error number, 0 meaning success, instead of -1.
    int failed = searchPath ? posix_spawnp(&process, program.c_str(), nullptr, nullptr, argv.data(), environ)
                            : posix_spawn(&process, program.c_str(), nullptr, nullptr, argv.data(), environ);
    return failed == 0 ? process : -1;
}

pid_t SpawnProgramFromDescriptor(int program, const std::vector<std::string>& arguments)
{
    // Built before the fork, because the child must not allocate memory.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char magic[2] = {};
    // An interpreter is handed /proc/self/fd/<n> and opens it after the exec.
    const bool script = pread(program, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    // The child reports a failed exec through the pipe; an exec that succeeds closes it.
    int report[2];
    // Both ends close on exec, so a program that starts leaves the parent reading end of file.
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t process = fork();
    if (process == 0)
    {
        // Only async-signal-safe calls until the exec: other threads may hold any lock.
        if (!script || fcntl(program, F_SETFD, 0) == 0)
            fexecve(program, argv.data(), environ);
        // Saved first, since the write may change errno.
        const int error = errno;
        (void)!write(report[1], &error, sizeof error); // the parent reads nothing either way
        _exit(127);
    }
    // While the parent held its own writing end, the read below would never see end of file.
    close(report[1]);
    if (process < 0)
    {
        close(report[0]);
        return -1;
    }
    int error = 0;
    ssize_t count;
    do
        count = read(report[0], &error, sizeof error);
    while (count < 0 && errno == EINTR);
    close(report[0]);
    // Zero bytes mean the exec went through; otherwise the child sent its errno and is exiting
    // with 127.
    if (count == 0)
        return process;
    // Reaps the failed child before errno is set, as waiting may overwrite it.
    WaitForProgram(process);
    errno = error;
    return -1;
}

int WaitForProgram(pid_t process)
{
    int status = 0;
    pid_t done;
    do
        done = waitpid(process, &status, 0);
    while (done < 0 && errno == EINTR);
    // A child ended by a signal has no exit status and gives -1.
    if (done != process || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void ReapWhenDone(pid_t process, std::function<void()> onExit)
{
    try
    {
        std::thread(
            [process, onExit = std::move(onExit)]
            {
                WaitForProgram(process);
                if (onExit)
                    onExit();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // Without a thread the process is reaped when this one ends; the launch itself stands.
    }
}

namespace
{

std::atomic<RunningProgramsStandIn> s_runningProgramsStandIn{nullptr};

} // namespace

void SetRunningProgramsStandIn(RunningProgramsStandIn standIn)
{
    s_runningProgramsStandIn = standIn;
}

std::vector<std::string> RunningPrograms()
{
    // Loaded once, so the pointer tested is the pointer called.
    if (const RunningProgramsStandIn standIn = s_runningProgramsStandIn.load())
        return standIn();
    std::vector<std::string> executables;
    DIR* folder = opendir("/proc");
    if (folder == nullptr)
        return executables;
    while (dirent* entry = readdir(folder))
    {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string link = std::string("/proc/") + entry->d_name + "/exe";
        char target[4096];
        // readlink adds no terminator, so the length delimits the path.
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // Processes of other users, kernel threads and zombies have no readable link.
        if (length <= 0)
            continue;
        executables.emplace_back(target, static_cast<size_t>(length));

        std::string commandLine = std::string("/proc/") + entry->d_name + "/cmdline";
        int file = open(commandLine.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        char arguments[8192];
        ssize_t count = read(file, arguments, sizeof arguments - 1);
        close(file);
        if (count <= 0)
            continue;
        // Arguments are separated by null bytes; this one ends an argument cut off by the buffer.
        // For "/bin/sh", "/opt/tool", "-v" the loop adds the first two and never looks at the
        // third.
        arguments[count] = '\0';
        const char* argument = arguments;
        for (int index = 0; index < 2 && argument < arguments + count; ++index)
        {
            if (argument[0] == '/')
                executables.emplace_back(argument);
            argument += std::strlen(argument) + 1;
        }
    }
    closedir(folder);
    return executables;
}

} // namespace Velmoran::Platform
