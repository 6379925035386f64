#include "installer/services/StreamingControl.h"

#include "core/File.h"
#include "installer/services/InstallerStartup.h"

bool InitializeStreaming(const std::string&, const std::string&)
{
    return false;
}

bool InitializePrereadCache(uint32_t, uint64_t)
{
    return true;
}

void ShutdownPrereadCache() {}

bool EnableStreaming(const std::string& manifestPath)
{
    const bool started = Velmoran::File::IsFile(manifestPath.c_str()) && InitializeStreaming(manifestPath, "");
    SetStreaming(started);
    return started;
}
