/*
 * Makes temporary folders, reads and writes whole files, lists trees and runs other programs for
 * tests. Spawn is where every child process starts: RunProgram drains its output pipe and then
 * reaps it, StartProgram leaves the pid to WaitForProgram, and BackgroundProgram holds both pipes
 * until Stop. TreeDigests, ProbeLock and RunTestAsNobody build on RunProgram, so they need their
 * tools in PATH. A failed write throws, while reading a file that cannot be opened gives an empty
 * text.
 */
#include "tests/support/TestFiles.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <link.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmoran::Testing
{

FileTree ReadTree(const std::string& root)
{
    FileTree tree;
    const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    {
        // Lexically, so that a link is listed under its own name, not its target's.
        const std::string relative = entry.path().lexically_normal().lexically_relative(base).string();
        // is_directory follows links, so a link to a folder is listed as a folder, but the
        // iterator does not go down into it. The slash keeps an empty folder "a/" apart from an
        // empty file "a".
        if (entry.is_directory())
            tree[relative + "/"] = "";
        else
            tree[relative] = ReadTextFile(entry.path().string());
    }
    return tree;
}

std::string ShowTree(const FileTree& tree)
{
    std::string text;
    for (const auto& [path, bytes] : tree)
        text += "  " + path + "\n";
    return text;
}

std::string TreeDigests(const std::string& folder)
{
    const ProgramResult listing = RunProgram({"find", folder, "-printf", "%P %y %m %l\\n"});
    const ProgramResult digests = RunProgram({"find", folder, "-type", "f", "-exec", "sha256sum", "{}", "+"});
    if (listing.status != 0 || digests.status != 0)
        return "find or sha256sum failed on " + folder;
    std::string text;
    for (const std::string* part : {&listing.output, &digests.output})
    {
        std::vector<std::string> lines;
        std::istringstream stream(*part);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        // find reports entries in directory order, which may differ while the contents are the
        // same.
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines)
            text += line + "\n";
    }
    return text;
}

TempDir::TempDir(bool shared)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmoran-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer ending in a null.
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
    // A destructor must not throw, so each step takes an error code and the removal goes as far as
    // it can.
    std::error_code ignored;
    // Give back write permission first, so that folders a test made read-only can be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    {
        // The iterator opens a folder only when it is advanced, so the mode set here already holds
        // by then. Links are left out because chmod would change their target, which may lie
        // outside this folder.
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
    // Inserting an empty buffer only sets the fail bit of text, so an empty file also ends as an
    // empty string.
    text << in.rdbuf();
    return text.str();
}

size_t CountOccurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // An empty part is found at every position and would never move the search forward, so the
    // loop below would not end.
    if (part.empty())
        return count;
    // The search resumes behind the whole match: "aa" in "aaaa" is found at 0 and 2, which counts
    // 2, not 3.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes ReadBytes(const std::string& path)
{
    const std::string contents = ReadTextFile(path);
    return Bytes(contents.begin(), contents.end());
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
        // The row is added before its fields are read, so an empty line still yields an empty row.
        // "a\t\tb" gives three cells, but "a\t" only one, because nothing follows the last tab.
        std::vector<std::string>& cells = rows.emplace_back();
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
    }
    return rows;
}

namespace
{

std::vector<std::string> WithTimeout(const std::vector<std::string>& argv, int seconds)
{
    if (seconds <= 0)
        return argv;
    // timeout sends SIGTERM at the limit and SIGKILL 5 seconds later if the program still runs.
    // The pid and exit status that callers get are then those of timeout itself.
    std::vector<std::string> bounded = {"timeout", "-k", "5", std::to_string(seconds)};
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    return bounded;
}

// input and output (may be null): pipes to the child's standard input and from its standard
// output, used where the redirections name no file.
pid_t Spawn(const std::vector<std::string>& command, const Redirections& redirections, int* input,
            int* output)
{
    const std::vector<std::string> argv = WithTimeout(command, redirections.seconds);
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of this child and later ones; a stray copy of a
    // write end would hold back the end of input. The copies dup2 makes on 0 and 1 do not carry
    // the flag and survive.
    if ((output && pipe2(out, O_CLOEXEC) != 0) || (input && pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0,
                                         redirections.input.empty() ? "/dev/null" : redirections.input.c_str(),
                                         O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else if (!redirections.output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, redirections.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    if (!redirections.error.empty())
        posix_spawn_file_actions_addopen(&actions, 2, redirections.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here, after the spawn: while this process held out[1],
    // reading the output would never reach its end.
    for (int end : {out[1], in[0]})
        if (end >= 0)
            close(end);
    // posix_spawnp returns its error number directly. The caller's pointers are set only on
    // success, so after a failure there is nothing for it to close.
    if (spawned != 0)
    {
        for (int end : {out[0], in[1]})
            if (end >= 0)
                close(end);
        return -1;
    }
    if (output)
        *output = out[0];
    if (input)
        *input = in[1];
    return pid;
}

} // namespace

int WaitForProgram(pid_t pid)
{
    // waitpid takes -1 as "any child", so a failed start must not get that far, or it could reap
    // another program.
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    // A program ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartProgram(const std::vector<std::string>& argv, const Redirections& redirections)
{
    return Spawn(argv, redirections, nullptr, nullptr);
}

// lockf takes record locks, which belong to a process, so the test would never conflict with its
// own lock; hence a separate interpreter. "r+" gives the writable descriptor an exclusive lock
// needs without creating or emptying the file. A failed open is outside the try, so it leaves the
// result empty.
std::string ProbeLock(const std::string& path)
{
    const char* probe = "import errno,fcntl,sys\n"
                        "f=open(sys.argv[1],'r+')\n"
                        "try:\n"
                        "    fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
                        "    print('locked')\n"
                        "except OSError as e:\n"
                        "    print(errno.errorcode[e.errno])\n";
    std::string output = RunProgram({"python3", "-c", probe, path}).output;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const Redirections& redirections)
{
    int output = -1;
    const bool capture = redirections.output.empty();
    pid_t pid = Spawn(argv, redirections, nullptr, capture ? &output : nullptr);
    ProgramResult result;
    if (pid < 0)
        return result;
    char buffer[4096];
    ssize_t got;
    // The output is drained before the wait: a child that fills the pipe blocks until someone
    // reads, and waiting first would then hang both. The loop ends once every holder of the write
    // end, including the child's own children, has closed it.
    while (capture && (got = read(output, buffer, sizeof buffer)) != 0)
    {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    if (capture)
        close(output);
    result.status = WaitForProgram(pid);
    return result;
}

namespace
{

bool InSystemFolder(const std::string& path)
{
    for (const char* prefix : {"/usr/", "/lib/", "/lib64/", "/lib32/", "/libx32/"})
        if (path.starts_with(prefix))
            return true;
    return false;
}

// Called by dl_iterate_phdr for each loaded object; returning 0 continues the walk. The main
// program comes with an empty name and the kernel's vdso without a leading slash, so both are
// passed over. "/usr/lib/libc.so.6" is skipped as well, while a library under "/home" is
// collected.
int CollectProjectLibrary(dl_phdr_info* info, size_t, void* data)
{
    const std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (!path.empty() && path.front() == '/' && !InSystemFolder(path))
        static_cast<std::vector<std::string>*>(data)->push_back(path);
    return 0;
}

// The sanitizer builds link the project's own libraries as shared objects found through the build
// folder, which nobody may not reach (a clone in a home folder of mode 0700): the copy takes them
// along into a folder of its own, named by the library path of its run.
std::string CopyProjectLibraries(const std::string& folder)
{
    std::vector<std::string> libraries;
    dl_iterate_phdr(CollectProjectLibrary, &libraries);
    // An empty result tells the caller to leave the library path unset.
    if (libraries.empty())
        return {};
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    for (const std::string& library : libraries)
    {
        const std::string copy = folder + "/" + std::filesystem::path(library).filename().string();
        // A library already placed by an earlier call with the same folder is kept. Of two
        // libraries with the same file name, the first one wins.
        if (access(copy.c_str(), R_OK) == 0)
            continue;
        std::error_code linked;
        // A hard link avoids copying the bytes but cannot cross file systems, so a failure falls
        // back to a copy.
        std::filesystem::create_hard_link(library, copy, linked);
        if (linked)
            std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
    }
    return folder;
}

} // namespace

ProgramResult RunTestAsNobody(const TempDir& shared, const std::string& testFilter,
                              const std::string& variable, const std::string& value)
{
    std::string copy = shared / "test-program";
    // Later calls with the same shared folder reuse the copy.
    if (access(copy.c_str(), X_OK) != 0)
    {
        std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
    }
    const std::string libraries = CopyProjectLibraries(shared / "test-libraries");
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // env comes after setpriv, so the library path applies to the test program and not to setpriv.
    if (!libraries.empty())
        argv.insert(argv.end(), {"env", "LD_LIBRARY_PATH=" + libraries});
    argv.insert(argv.end(), {copy, "--gtest_filter=" + testFilter});
    // Spawn hands this process's environment to the child, so the variable is set here just for
    // the run. It is unset afterwards, not put back to an earlier value.
    setenv(variable.c_str(), value.c_str(), 1);
    ProgramResult result = RunProgram(argv);
    unsetenv(variable.c_str());
    return result;
}

// A failed mount, as without root, does not throw; the test asks IsMounted. If the path lies in a
// TempDir, declare the mount after it, so that it is detached before the folder is removed.
ScopedMount::ScopedMount(const std::string& type, const std::string& path, const std::string& options)
    : m_path(path)
{
    MakeFolders(path);
    m_mounted = ::mount(type.c_str(), path.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
}

ScopedMount::~ScopedMount()
{
    if (m_mounted)
        ::umount2(m_path.c_str(), MNT_DETACH);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv)
{
    m_pid = Spawn(argv, {}, &m_input, &m_output);
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

BackgroundProgram::~BackgroundProgram()
{
    Stop();
}

// Reads byte by byte, so that whatever follows the newline stays in the pipe for the next call.
// The 10 seconds apply to each byte, not to the line; when they run out, the part read so far is
// returned.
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

// May be called again, as the destructor does after an explicit Stop: m_pid is -1 by then.
void BackgroundProgram::Stop()
{
    if (m_pid < 0)
        return;
    close(m_input);
    pollfd ready{m_output, POLLIN, 0};
    char c;
    // The helper ends when its input closes; give it a moment, then end it by its id.
    bool ended = false;
    // A silent helper gets 50 waits of 100 ms, about 5 seconds. Once its output is closed, poll
    // returns at once and the 10 ms sleep paces the loop, leaving about half a second.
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
        // The child has not been reaped yet, so its pid cannot have passed to another process.
        kill(m_pid, SIGKILL);
        WaitForProgram(m_pid);
    }
    close(m_output);
    m_pid = -1;
}

} // namespace Velmoran::Testing
