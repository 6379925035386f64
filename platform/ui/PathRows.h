#pragma once
// The rows the destination sheet's path view shows for an install folder: one per folder from the
// deepest (the destination) up to the volume it lies on. Folders that do not exist yet come
// first, each with the open-folder icon; then every existing folder up to the root of its file
// system, found by walking up with stat until the device changes; that last row is named by the
// mount point's last component ("/" for the root file system) and has the disk icon.
//
// Threading: reentrant.

#include <string>
#include <vector>

namespace Velmoran::UI
{

struct PathRow
{
    std::string name;
    std::string icon; // an icon theme's name: "folder-open", "folder" or "drive-harddisk"

    bool operator==(const PathRow&) const = default;
};

// The rows for `path` with `newFolder` appended ("" appends nothing), the deepest first. A folder
// that cannot be examined (one on the way that may not be searched, or one that vanishes during
// the walk) ends the list with the rows found so far.
std::vector<PathRow> FindPathRows(const std::string& path, const std::string& newFolder);

} // namespace Velmoran::UI
