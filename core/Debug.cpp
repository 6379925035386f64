#include "core/Debug.h"

#include "platform/Debugger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// Goes straight to the descriptor: stdio may need the heap, and the fatal path runs
// exactly when the heap is gone.
void WriteToStandardError(const char* text)
{
    if (!text)
        return;
    size_t left = std::strlen(text);
    while (left > 0)
    {
        ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

namespace Velmoran::Debug
{

void FatalError(const char* message)
{
    WriteToStandardError(message);
    Platform::Debugger();
    std::abort();
}

} // namespace Velmoran::Debug

namespace Velmoran
{

void DebugPrint(const char* text)
{
    WriteToStandardError(text);
}

} // namespace Velmoran
