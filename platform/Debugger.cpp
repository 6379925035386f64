#include "platform/Debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Platform
{

bool IsDebuggerAttached()
{
    // The kernel names the tracing process on the "TracerPid:" line; 0 means none.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, status))
    {
        if (std::strncmp(line, "TracerPid:", 10) == 0)
        {
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return attached;
}

void Debugger()
{
    if (IsDebuggerAttached())
        std::raise(SIGTRAP);
}

} // namespace Velmoran::Platform
