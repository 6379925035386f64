// Discs for the tests that look for mounted volumes: an ISO 9660 image made by genisoimage from a
// folder, mounted with fuseiso (a FUSE mount, so CI needs root and the FUSE device) and taken down
// by the test itself. The fuseiso process runs under timeout(1), so a mount outlives a crashed
// test program by a few minutes at most.
//
// Threading: each object belongs to one test.
#pragma once

#include <string>
#include <sys/types.h>

namespace Velmoran::Testing
{

// Writes `image` holding the files below `folder` under the volume id (Joliet and Rock Ridge
// names, so case and long names are kept). False when genisoimage fails.
bool MakeDiscImage(const std::string& folder, const std::string& volumeId, const std::string& image);

// `name` followed by a token of this process and call: tests of several programs run at once and
// each sees every mount, so a volume a test looks for by name carries a name of its own.
std::string UniqueVolumeName(const std::string& name);

// Writes to `copy` the lines of this process's mount table whose mount point lies below `folder`:
// a test points the volume settings at it, so that what it ejects can only be its own discs.
// Written again after each mount or unmount the test wants seen. False when it cannot be written.
bool CopyMountTableBelow(const std::string& folder, const std::string& copy);

class MountedDisc
{
public:
    // Creates the folder `mountPoint` (its parent must exist) and mounts the image there; waits
    // until the mount is up, at most 20 seconds. IsMounted says whether it came up.
    MountedDisc(const std::string& image, const std::string& mountPoint);
    // Unmount.
    ~MountedDisc();
    MountedDisc(const MountedDisc&) = delete;
    MountedDisc& operator=(const MountedDisc&) = delete;

    bool IsMounted() const { return m_mounted; }
    // Stops fuseiso by its id (which unmounts) and removes the mount folder; nothing when done.
    void Unmount();

private:
    std::string m_mountPoint;
    pid_t m_pid = -1;
    bool m_mounted = false;
};

} // namespace Velmoran::Testing
