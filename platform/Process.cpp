#include "platform/Process.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

extern char** environ;

namespace Velmoran::Platform
{

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments, bool searchPath)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t process = -1;
    int failed = searchPath ? posix_spawnp(&process, program.c_str(), nullptr, nullptr, argv.data(), environ)
                            : posix_spawn(&process, program.c_str(), nullptr, nullptr, argv.data(), environ);
    return failed == 0 ? process : -1;
}

int WaitForProgram(pid_t process)
{
    int status = 0;
    pid_t done;
    do
        done = waitpid(process, &status, 0);
    while (done < 0 && errno == EINTR);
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

std::vector<std::string> RunningExecutables()
{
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
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // Processes of other users, kernel threads and zombies have no readable link.
        if (length <= 0)
            continue;
        executables.emplace_back(target, static_cast<size_t>(length));
    }
    closedir(folder);
    return executables;
}

} // namespace Velmoran::Platform
