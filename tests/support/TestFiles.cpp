#include "tests/support/TestFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmoran::Testing
{

TempDir::TempDir(bool shared)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmoran-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
    if (shared)
        chmod(m_path.c_str(), 0777);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Give back write permission first, so that folders a test made read-only can be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0777);
    }
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return m_path + "/" + relative;
}

void WriteTextFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void MakeFolders(const std::string& path)
{
    std::filesystem::create_directories(path);
}

std::vector<std::vector<std::string>> ReadTabSeparated(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(ReadTextFile(path));
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<std::string>& cells = rows.emplace_back();
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
    }
    return rows;
}

namespace
{

std::vector<char*> ArgumentVector(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

pid_t Spawn(const std::vector<std::string>& argv, int* input, int* output)
{
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (input && pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> pointers = ArgumentVector(argv);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (input)
        close(in[0]);
    if (spawned != 0)
    {
        close(out[0]);
        if (input)
            close(in[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    *output = out[0];
    if (input)
        *input = in[1];
    return pid;
}

int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv)
{
    int output = -1;
    pid_t pid = Spawn(argv, nullptr, &output);
    ProgramResult result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(output, buffer, sizeof buffer)) != 0)
    {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(output);
    result.status = Reap(pid);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv)
{
    m_pid = Spawn(argv, &m_input, &m_output);
}

BackgroundProgram::~BackgroundProgram()
{
    Stop();
}

std::string BackgroundProgram::ReadLine()
{
    std::string line;
    char c;
    // Bounded, so that a helper that hangs cannot hang the test.
    pollfd ready{m_output, POLLIN, 0};
    while (poll(&ready, 1, 10000) > 0 && read(m_output, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void BackgroundProgram::Stop()
{
    if (m_pid < 0)
        return;
    close(m_input);
    pollfd ready{m_output, POLLIN, 0};
    char c;
    // The helper ends when its input closes; give it a moment, then end it by its id.
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i)
    {
        int status;
        ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (!ended)
        {
            if (poll(&ready, 1, 100) > 0 && read(m_output, &c, 1) <= 0)
                usleep(10000);
        }
    }
    if (!ended)
    {
        kill(m_pid, SIGKILL);
        Reap(m_pid);
    }
    close(m_output);
    m_pid = -1;
}

} // namespace Velmoran::Testing
