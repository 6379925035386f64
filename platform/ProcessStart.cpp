/*
 * Switches SIGPIPE from its default action to ignored, and leaves any other disposition alone.
 */
#include "platform/ProcessStart.h"

#include <csignal>

namespace Velmoran::Platform
{

void IgnoreBrokenPipeSignal()
{
    struct sigaction current
    {
    };
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
    {
        signal(SIGPIPE, SIG_IGN);
    }
}

namespace
{

// The comma expression makes the call during static initialisation.
[[maybe_unused]] const bool s_ignoredAtStart = (IgnoreBrokenPipeSignal(), true);

} // namespace
} // namespace Velmoran::Platform
