// Outside text as the command-file reader meets it: whatever the lines say, a result that is not
// an error leaves an index of an archive slot that exists and a launcher inside the game folder.
#include "core/Path.h"
#include "installer/patcher/PatchCommandsInternal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Component conditions consult the registry-compatibility store: never the user's own.
    setenv("XDG_CONFIG_HOME", "/nonexistent/velmoran-fuzz", 1);
    setenv("XDG_DATA_HOME", "/nonexistent/velmoran-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetPatcherStatics();
    PatchCommands commands;
    const InstallerStatus status =
        ParsePatchCommands("\\nonexistent\\velmoran-fuzz\\", data, static_cast<uint32_t>(size), commands);
    if (status.m_severity < k_severityError)
    {
        if (commands.patchIndex < 0 || commands.patchIndex > 8)
            __builtin_trap();
        if (!commands.launcher.empty() && !Velmoran::File::IsContainedName(commands.launcher.c_str()))
            __builtin_trap();
    }
    return 0;
}
