#include "platform/ResourceFork.h"

#include <cstring>

namespace Velmoran::Platform
{

bool ResourceForkSidecarPath(const char* path, char* out, size_t outSize)
{
    if (!path || !out || outSize == 0)
        return false;
    size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/')
        --length; // "dir/name/" names the same object as "dir/name"
    size_t nameStart = length;
    while (nameStart > 0 && path[nameStart - 1] != '/')
        --nameStart;
    if (nameStart == length || length + 3 > outSize)
        return false;
    std::memcpy(out, path, nameStart);
    std::memcpy(out + nameStart, "._", 2);
    std::memcpy(out + nameStart + 2, path + nameStart, length - nameStart);
    out[length + 2] = 0;
    return true;
}

bool IsResourceForkSidecarName(const char* name)
{
    return name && name[0] == '.' && name[1] == '_';
}

} // namespace Velmoran::Platform
