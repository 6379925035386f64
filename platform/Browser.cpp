/*
 * Starts xdg-open and blocks on its exit status; a spawn that yields no positive process id skips
 * the wait and counts as failure.
 */
#include "platform/Browser.h"

#include "platform/Process.h"

namespace Velmoran::Platform
{

bool OpenURLInBrowser(const char* url)
{
    if (url == nullptr || url[0] == '\0' || url[0] == '-')
        return false;
    pid_t opener = SpawnProgram("xdg-open", {"xdg-open", url}, true);
    return opener > 0 && WaitForProgram(opener) == 0;
}

} // namespace Velmoran::Platform
