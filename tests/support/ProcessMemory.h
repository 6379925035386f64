// This process's resident memory as the kernel reports it, for tests that bound what an input
// can make the program hold: the peak since the last reset, in KiB.
// Threading: any thread; the reset clears the peak for the whole process.
#pragma once

#include <fstream>
#include <string>

namespace Velmoran::Testing
{

// Peak resident memory of this process since the last ResetPeakResident (or its start), in
// KiB; -1 when the kernel does not say.
inline long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

inline void ResetPeakResident()
{
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
}

} // namespace Velmoran::Testing
