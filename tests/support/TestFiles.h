// Small helpers for tests that meet real files and real programs: a private temporary folder that
// is removed with everything in it, whole-file reads and writes with the C++ library (so a test
// never checks our file layer with itself), and running a program without a shell, its standard
// streams redirected to files where asked.
//
// Threading: each object belongs to one test; the functions keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmoran::Testing
{

class TempDir
{
public:
    // A new folder made with mkdtemp under $TMPDIR (or /tmp); mode 0700 unless shared is set,
    // which opens it (0777) for tests that run a step as another user.
    explicit TempDir(bool shared = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path() + "/" + relative.
    std::string operator/(const std::string& relative) const;

private:
    std::string m_path;
};

using Bytes = std::vector<uint8_t>;

void WriteTextFile(const std::string& path, const std::string& contents);
std::string ReadTextFile(const std::string& path);
// How many times `part` stands in `text`, without overlaps (0 for an empty part).
size_t CountOccurrences(const std::string& text, const std::string& part);
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);
void MakeFolders(const std::string& path);

// Every file and folder below a root, by relative path ("dir/" for a folder, with no bytes), with
// each file's bytes: two trees compare equal when they hold the same names and contents.
using FileTree = std::map<std::string, std::string>;
FileTree ReadTree(const std::string& root);
// The tree's names, one an indented line, for a failed comparison's message.
std::string ShowTree(const FileTree& tree);
// Every entry below the folder with its type, mode and a link's target, then every file's
// digest, as findutils and sha256sum see them, each part sorted: equal texts mean nothing below
// the folder changed.
std::string TreeDigests(const std::string& folder);

// The lines of a tab-separated file (as the fixture scripts write their manifests), each split
// into its fields; an empty list when the file cannot be read.
std::vector<std::vector<std::string>> ReadTabSeparated(const std::string& path);

// Where a program's standard streams go; an empty path keeps the default: input from
// /dev/null, output captured by RunProgram (inherited by StartProgram), error passed through.
// An output or error file is created or emptied.
struct Redirections
{
    std::string input{};
    std::string output{};
    std::string error{};
    int seconds = 0; // above 0: run under timeout(1), ended after that many seconds
};

struct ProgramResult
{
    int status = -1;    // exit status, or -1 when the program could not start or did not exit normally
    std::string output; // standard output, when it was not redirected
};

// Runs argv[0] (searched in PATH) with the arguments, no shell, and waits for it.
ProgramResult RunProgram(const std::vector<std::string>& argv, const Redirections& redirections = {});

// Starts a program and leaves it running: -1 when it could not start. WaitForProgram reaps it
// and gives its exit status (-1 when it did not exit normally).
pid_t StartProgram(const std::vector<std::string>& argv, const Redirections& redirections = {});
int WaitForProgram(pid_t pid);

// What another process finds when it asks Python's fcntl.lockf for an exclusive lock on the file
// without waiting: "locked" (then released), or the errno's name ("EAGAIN" while a holder has one).
std::string ProbeLock(const std::string& path);

// Permission failures need an unprivileged user, and CI runs as root: this runs one test of the
// calling test program again as "nobody", from a copy placed in `shared` (a TempDir made shared,
// since the build tree may be out of nobody's reach), with the environment variable set to
// value so that the test knows it is the unprivileged run.
ProgramResult RunTestAsNobody(const TempDir& shared, const std::string& testFilter,
                              const std::string& variable, const std::string& value);

// A started program whose standard input is a pipe we hold: closing it (or Stop) lets a helper
// that waits on its input end. Stop kills it by its id when it has not ended by then.
// A file system of a kind that needs no device ("tmpfs", "ramfs") mounted on a new folder for as
// long as this lives (root only), with mount(2)'s options ("size=8m"); detached when it goes.
class ScopedMount
{
public:
    ScopedMount(const std::string& type, const std::string& path, const std::string& options = "");
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    bool IsMounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

class BackgroundProgram
{
public:
    explicit BackgroundProgram(const std::vector<std::string>& argv);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Reads one line of the program's standard output; empty when it ended first.
    std::string ReadLine();
    void Stop();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

} // namespace Velmoran::Testing
