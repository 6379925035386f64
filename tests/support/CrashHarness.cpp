/*
 * Runs a scenario in a child process that may be killed part-way and learns from a marker file how
 * far it came. RunKillLoop prepares a tree and calls RunCrashDriver, which opens the marker file,
 * starts the driver with the descriptor's number and waits. In the child, CrashDriverMain stores
 * that number in s_markerDescriptor, sets up the fault layer and runs the scenario, while
 * WritePhaseMarker adds lines. Once the child has ended, its wait status and those lines become a
 * CrashRun, from which the loop picks the check to make.
 */
#include "tests/support/CrashHarness.h"

#include "core/Time.h"
#include "tests/support/FaultInjectingFileLayer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmoran::Testing
{

namespace
{

int s_markerDescriptor = -1;

// Carries on after a short write and retries one interrupted by a signal; any other failure drops
// the rest silently, so a lost marker does not stop the scenario.
void WriteAll(int descriptor, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        // A last line without a newline is kept, and a closing newline adds no empty line: "a\nb"
        // and "a\nb\n" both give "a" and "b".
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

void WritePhaseMarker(const char* phase)
{
    if (s_markerDescriptor >= 0)
        WriteAll(s_markerDescriptor, std::string(phase) + "\n");
}

int CrashDriverMain(int argc, char** argv, const std::vector<NamedCrashScenario>& scenarios)
{
    std::string name;
    std::string tree;
    long killAt = -1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string option = argv[i];
        if (option == "--scenario")
            name = argv[i + 1];
        else if (option == "--tree")
            tree = argv[i + 1];
        else if (option == "--kill-at")
            killAt = std::strtol(argv[i + 1], nullptr, 10);
        else if (option == "--marker-fd")
            s_markerDescriptor = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        else
            return 64;
    }
    const NamedCrashScenario* found = nullptr;
    for (const NamedCrashScenario& scenario : scenarios)
        if (name == scenario.name)
            found = &scenario;
    // killAt starts at -1, so leaving out --kill-at is refused, while 0 passes.
    if (!found || tree.empty() || killAt < 0)
        return 64;
    // Temporary names draw random numbers: the same sequence in every run keeps the count of
    // changes the same from one run to the next.
    Random::SetSeedForTesting(1);
    FaultInjectingFileLayer::Install();
    // Install disarms whatever was planned, kill point included, so the kill must be set after it.
    FaultInjectingFileLayer::KillAtChange(static_cast<uint32_t>(killAt));
    int status = found->run(tree);
    // Read before Disarm, which sets the count back to 0.
    uint32_t changes = FaultInjectingFileLayer::ChangeCount();
    for (const std::string& fault : FaultInjectingFileLayer::DurabilityFaults())
        WritePhaseMarker(("unsynced " + fault).c_str());
    FaultInjectingFileLayer::Disarm();
    // Comes after the scenario has returned, so a killed run has no such line and its CrashRun
    // keeps changes at 0.
    WritePhaseMarker(("changes " + std::to_string(changes)).c_str());
    return status;
}

std::string CrashRun::Phase() const
{
    // Searches from the end and passes over the lines CrashDriverMain adds itself: after "copy",
    // "unsynced x" and "changes 5" the answer is "copy".
    for (auto line = markers.rbegin(); line != markers.rend(); ++line)
        if (line->rfind("changes ", 0) != 0 && line->rfind("unsynced ", 0) != 0)
            return *line;
    return "";
}

CrashRun RunCrashDriver(const std::string& driver, const std::string& scenario, const std::string& tree,
                        uint32_t killAt)
{
    CrashRun run;
    TempDir scratch;
    std::string markerPath = scratch / "markers";
    // Inherited by the driver: no close-on-exec.
    int descriptor = open(markerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (descriptor < 0)
    {
        ADD_FAILURE() << "cannot open " << markerPath;
        return run;
    }
    Redirections redirections;
    redirections.output = scratch / "output";
    pid_t pid = StartProgram({driver, "--scenario", scenario, "--tree", tree, "--kill-at", std::to_string(killAt),
                              "--marker-fd", std::to_string(descriptor)},
                             redirections);
    // The child has its own copy of the descriptor, so closing this one does not cut off its
    // markers.
    close(descriptor);
    if (pid < 0)
    {
        ADD_FAILURE() << "cannot start " << driver;
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // An end by another signal leaves killed false and status -1, which RunKillLoop reports as a
    // failure instead of taking it for the planned kill.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.markers = SplitLines(ReadTextFile(markerPath));
    for (const std::string& line : run.markers)
        if (line.rfind("changes ", 0) == 0)
            run.changes = static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    return run;
}

uint32_t RunKillLoop(const KillLoop& loop)
{
    uint32_t count = 0;
    {
        TempDir tree;
        loop.prepare(tree.Path());
        CrashRun run = RunCrashDriver(loop.driver, loop.scenario, tree.Path(), 0);
        EXPECT_FALSE(run.killed);
        EXPECT_EQ(run.status, 0) << "the scenario does not complete without a kill";
        if (run.status != 0)
            return 0;
        count = run.changes;
        SCOPED_TRACE("k = 0");
        loop.checkCompleted(tree.Path());
    }
    EXPECT_GT(count, 0u);
    // With a count of 3, k = 1 to 3 should be killed and k = 4 should complete, as there is no
    // fourth change to be killed at.
    for (uint32_t k = 1;; ++k)
    {
        SCOPED_TRACE("killed at change " + std::to_string(k) + " of " + std::to_string(count));
        TempDir tree;
        loop.prepare(tree.Path());
        CrashRun run = RunCrashDriver(loop.driver, loop.scenario, tree.Path(), k);
        if (!run.killed)
        {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(k, count + 1) << "the count of changes differs from run to run";
            if (run.status == 0)
                loop.checkCompleted(tree.Path());
            return count;
        }
        loop.checkKilled(tree.Path(), k, run.Phase());
        // A kill at count + 1 does not stop the loop yet: with a count of 3, a kill at 4 leads on
        // to 5, where a completed run fails the comparison above and another kill ends up here.
        if (k > count + 1)
        {
            ADD_FAILURE() << "killed beyond the counted changes";
            return count;
        }
        // A fatal assertion in a callback returns only from that callback, so the loop has to look
        // for it to stop.
        if (::testing::Test::HasFatalFailure())
            return count;
    }
}

} // namespace Velmoran::Testing
