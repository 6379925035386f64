// Crash tests: a driver program runs one scenario of real file work with the fault-injecting
// layer on the stack, which ends it with SIGKILL at the k-th request that changes the tree; the
// test runs it for k = 1, 2, ... on fresh copies of the starting tree until it completes, and
// checks what each kill left. The driver reports its phases with write(2) to an inherited
// descriptor, outside the file stack, so the markers neither count nor die half-written.
//
// Driver side: a program whose main returns CrashDriverMain with its scenarios. Test side:
// RunKillLoop. Threading: one thread on each side.
#pragma once

#include "tests/support/TestFiles.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// A scenario works in the tree (a native path) and answers the driver's exit status.
using CrashScenario = int (*)(const std::string& tree);

struct NamedCrashScenario
{
    const char* name;
    CrashScenario run;
};

// Writes "phase\n" to the marker descriptor the driver was given; nothing without one.
void WritePhaseMarker(const char* phase);

// driver --scenario NAME --tree PATH --kill-at K [--marker-fd N]: installs the fault layer,
// arms the kill (K 0: never), runs the scenario, then writes a marker "unsynced <fault>" for each
// of the fault layer's durability faults and "changes <count>", and returns the scenario's status. 64 for bad arguments or an unknown scenario.
int CrashDriverMain(int argc, char** argv, const std::vector<NamedCrashScenario>& scenarios);

struct CrashRun
{
    bool killed = false;              // ended by SIGKILL
    int status = -1;                  // exit status when it exited
    std::vector<std::string> markers; // every marker line, in order
    uint32_t changes = 0;             // from the "changes" marker of a run that completed
    // The last phase marker before the end ("" when none was written).
    std::string Phase() const;
};

// Runs the driver once on the tree.
CrashRun RunCrashDriver(const std::string& driver, const std::string& scenario, const std::string& tree,
                        uint32_t killAt);

struct KillLoop
{
    std::string driver;
    std::string scenario;
    // Fills an empty folder with the starting tree.
    std::function<void(const std::string& tree)> prepare;
    // What a kill at the k-th change left; phase is the last marker before it.
    std::function<void(const std::string& tree, uint32_t k, const std::string& phase)> checkKilled;
    // What a completed run left.
    std::function<void(const std::string& tree)> checkCompleted;
};

// Counts the changes with k = 0, then kills at every k from 1 until a run completes, each on a
// fresh tree; fails the test unless every k up to the count was a kill and k = count + 1
// completed. Answers the count.
uint32_t RunKillLoop(const KillLoop& loop);

} // namespace Velmoran::Testing
