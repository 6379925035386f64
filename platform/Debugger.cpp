/*
 * Reads the TracerPid line of /proc/self/status and raises SIGTRAP only when the number is
 * nonzero, since the signal's default action would end an untraced process. A status file that
 * cannot be opened counts as untraced.
 */
#include "platform/Debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Platform
{

namespace
{

bool IsTraced()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
    {
        return false;
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status))
    {
        if (std::strncmp(line, "TracerPid:", 10) == 0)
        {
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

} // namespace

void Debugger()
{
    if (IsTraced())
    {
        std::raise(SIGTRAP);
    }
}

} // namespace Velmoran::Platform
