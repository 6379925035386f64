#include "installer/engine/StreamingControl.h"

#include "core/File.h"
#include "installer/engine/InstallerStartup.h"

namespace
{

// The streaming file layer's start on a manifest. The layer is not part of this build, so nothing
// starts, and a game that must be streamed is never installed as if its files were on disk.
bool InitializeStreaming(const std::string&)
{
    return false;
}

} // namespace

bool EnableStreaming(const std::string& manifestPath)
{
    const bool started = Velmoran::File::IsFile(manifestPath.c_str()) && InitializeStreaming(manifestPath);
    SetStreaming(started);
    return started;
}
