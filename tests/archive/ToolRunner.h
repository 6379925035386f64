// Test helpers: byte-vector reads and writes over the shared test files, and runs of outside
// programs with their standard input and output redirected to files, bounded by `timeout`.
#pragma once

#include "tests/support/TestFiles.h"

#include <cstdint>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace VelmoranTest
{

using Bytes = std::vector<std::uint8_t>;

using Velmoran::Testing::TempDir;

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    Velmoran::Testing::WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

inline Bytes ReadBytes(const std::string& path)
{
    const std::string contents = Velmoran::Testing::ReadTextFile(path);
    return Bytes(contents.begin(), contents.end());
}

// Runs `arguments` under `timeout` with standard input from `inputPath` (or /dev/null) and
// standard output into `outputPath` (or /dev/null); returns the exit status, -1 when the
// program could not be started or did not exit normally.
inline int RunTool(std::vector<std::string> arguments, const std::string& inputPath = "/dev/null",
                   const std::string& outputPath = "/dev/null", int seconds = 60)
{
    arguments.insert(arguments.begin(), {"timeout", "-k", "5", std::to_string(seconds)});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
    {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace VelmoranTest
