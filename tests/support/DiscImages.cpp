/*
 * Makes disc images and mounts them by running external tools, and narrows the mount table to one
 * folder. MountedDisc starts the mounting process and polls IsMountPoint until the mount shows;
 * Unmount ends that process, reaps it and clears what is left, and the destructor calls it too.
 * m_pid is above zero only while there is a child still to be reaped.
 */
#include "tests/support/DiscImages.h"

#include "tests/support/TestFiles.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmoran::Testing
{

namespace
{
// A mount point lies on another device than its parent folder once the mount is up.
bool IsMountPoint(const std::string& path)
{
    // A path that cannot be read, the empty one included, counts as no mount point.
    struct stat self, parent;
    return ::stat(path.c_str(), &self) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}
} // namespace

bool MakeDiscImage(const std::string& folder, const std::string& volumeId, const std::string& image)
{
    return RunProgram({"genisoimage", "-quiet", "-V", volumeId, "-J", "-R", "-o", image, folder},
                      {.seconds = 60})
               .status == 0;
}

std::string UniqueVolumeName(const std::string& name)
{
    // The process id separates programs running at once, the counter calls within one: process
    // 4242 gets "Disc 4242-1", then "Disc 4242-2".
    static std::atomic<int> s_count{0};
    return name + " " + std::to_string(::getpid()) + "-" + std::to_string(++s_count);
}

bool CopyMountTableBelow(const std::string& folder, const std::string& copy)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string kept;
    // The closing slash keeps "/tmp/ab" from matching "/tmp/a", and leaves out a mount on the
    // folder itself. The folder must not be empty, since its last character is read.
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (std::string line; std::getline(table, line);)
    {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i)
        {
        }
        // The mount point is the fifth field, its blanks written as \040: compare it escaped.
        std::string escaped;
        for (char c : prefix)
            escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        if (field.compare(0, escaped.size(), escaped) == 0)
            kept += line + "\n";
    }
    // Renamed into place once written, so a reader finds either the old table or the new one, not
    // half of one.
    const std::string partial = copy + ".new";
    WriteTextFile(partial, kept);
    return ::rename(partial.c_str(), copy.c_str()) == 0;
}

MountedDisc::MountedDisc(const std::string& image, const std::string& mountPoint) : m_mountPoint(mountPoint)
{
    if (::mkdir(mountPoint.c_str(), 0755) != 0)
        return;
    m_pid = StartProgram({"fuseiso", "-n", image, mountPoint, "-f"},
                         {.output = "/dev/null", .error = "/dev/null", .seconds = 240});
    for (int i = 0; i < 400 && m_pid > 0 && !m_mounted; ++i)
    {
        m_mounted = IsMountPoint(mountPoint);
        int status;
        // An early end of the process means no mount will come. waitpid has reaped it, so the id
        // is dropped to keep Unmount from signalling a process that may have taken it over.
        if (!m_mounted && (waitpid(m_pid, &status, WNOHANG) == m_pid))
            m_pid = -1;
        else if (!m_mounted)
            usleep(50000);
    }
}

MountedDisc::~MountedDisc()
{
    Unmount();
}

void MountedDisc::Unmount()
{
    if (m_pid > 0)
    {
        // timeout passes the signal on; fuseiso unmounts when it ends on it.
        ::kill(m_pid, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i)
        {
            int status;
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended)
                usleep(50000);
        }
        // Reached after 200 waits of 50 ms, about 10 seconds.
        if (!ended)
        {
            ::kill(m_pid, SIGKILL);
            WaitForProgram(m_pid);
        }
        m_pid = -1;
    }
    // A mount can outlast its process, above all after SIGKILL; it is detached first because rmdir
    // cannot remove a folder still in use as a mount point.
    if (IsMountPoint(m_mountPoint))
        RunProgram({"fusermount", "-u", "-z", m_mountPoint}, {.seconds = 20});
    if (!m_mountPoint.empty())
        ::rmdir(m_mountPoint.c_str());
    // With the path empty and m_pid at -1, a second call, such as the destructor's, does nothing.
    m_mountPoint.clear();
    m_mounted = false;
}

} // namespace Velmoran::Testing
