#include "platform/ui/PathRows.h"

#include <cerrno>
#include <sys/stat.h>

namespace Velmoran::UI
{

namespace
{

constexpr const char* k_newFolderIcon = "folder-open";
constexpr const char* k_folderIcon = "folder";
constexpr const char* k_volumeIcon = "drive-harddisk";

std::string Parent(const std::string& path)
{
    const size_t separator = path.rfind('/');
    if (separator == std::string::npos || separator == 0)
        return "/";
    return path.substr(0, separator);
}

std::string LastComponent(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

} // namespace

std::vector<PathRow> FindPathRows(const std::string& path, const std::string& newFolder)
{
    std::vector<PathRow> rows;
    std::string full;
    // One separator between components and none at the end, so every cut leaves a folder's path.
    for (char c : path + (newFolder.empty() ? "" : "/") + newFolder)
        if (c != '/' || full.empty() || full.back() != '/')
            full += c;
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();

    // The part that is not there yet.
    struct stat item{};
    while (stat(full.c_str(), &item) != 0)
    {
        // Only a missing name is a folder the install will make; anything else cannot be looked
        // into, so nothing above it is shown either.
        const size_t separator = full.rfind('/');
        if ((errno != ENOENT && errno != ENOTDIR) || separator == std::string::npos)
            return rows;
        rows.push_back({.name = full.substr(separator + 1), .icon = k_newFolderIcon});
        full = separator == 0 ? "/" : full.substr(0, separator);
    }

    // Up to the root of the file system the item lies on.
    for (;;)
    {
        if (full == "/")
        {
            rows.push_back({.name = "/", .icon = k_volumeIcon});
            return rows;
        }
        const std::string parent = Parent(full);
        struct stat above{};
        if (stat(parent.c_str(), &above) != 0)
            return rows;
        if (above.st_dev != item.st_dev)
        {
            rows.push_back({.name = LastComponent(full), .icon = k_volumeIcon});
            return rows;
        }
        rows.push_back({.name = LastComponent(full), .icon = k_folderIcon});
        full = parent;
        item = above;
    }
}

} // namespace Velmoran::UI
