#pragma once
// Mounted volumes, the way the design saw "/Volumes": every mount point of the mount table is a
// volume whose name is the mount point's last component. A disc request looks a volume up by its
// name (letter case ignored) and a file it must hold; the streaming retry asks whether a path lies
// on a disc. The table is read anew on every call, so a disc mounted a moment ago is found.
//
// Threading: safe to call from any thread; the settings are copied under a lock.

#include <string>
#include <vector>

namespace Velmoran::Platform
{

struct VolumeSettings
{
    // The kernel's table of this process's mounts, in its "mountinfo" layout.
    std::string m_mountTable = "/proc/self/mountinfo";
    // File-system types that count as optical media.
    std::vector<std::string> m_opticalTypes = {"iso9660", "udf", "fuse.fuseiso"};
};

// Replaces the settings (tests feed their own table or extend the optical types).
void SetVolumeSettings(const VolumeSettings& settings);
VolumeSettings GetVolumeSettings();

struct MountedVolume
{
    std::string m_mountPoint; // absolute, escapes of the table decoded
    std::string m_type;       // the file-system type, as "fuse.fuseiso"
};

// The mounts in the table's order (mount order, so a later one hides an earlier one at the same
// point); empty when the table cannot be read. Malformed lines are passed over.
std::vector<MountedVolume> ReadMountTable();

// The mount point, ending with '/', of the first volume whose name equals `name` ignoring case
// (any volume when `name` is empty) and, when `file` is not empty, that holds `file` (a relative
// native path, spelled as on the volume) as a regular file. "" when there is none.
std::string FindMountedVolume(const std::string& name, const std::string& file);

// The mount point of the mount that holds `path`: the longest mount point containing it, links
// resolved when the path exists. When the table names none, the outermost folder above the
// existing path on the same device; "" when the path does not exist either.
std::string FindMountPointOf(const std::string& path);

// True when the mount that holds `path` (the longest mount point containing it, links resolved
// when the path exists) is of an optical type.
bool IsPathOnOpticalMedia(const std::string& path);

} // namespace Velmoran::Platform
