/*
 * Maps between a bundle folder and the executable inside it, mostly by path text alone.
 * GetApplicationBundlePath passes the target of /proc/self/exe through BundleOfExecutable unless
 * an override is set, while ExecutableOfBundle takes the name built by BundleExecutablePath and
 * checks it on disk. The override is the one piece of state shared between calls, and s_lock
 * guards it.
 */
#include "platform/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <strings.h>

namespace Velmoran::Platform
{

namespace
{
std::mutex s_lock;
std::string s_override;

bool EndsWithNoCase(const std::string& text, const char* tail, size_t tailLength)
{
    // The length test must come first: with a shorter text the subtraction would wrap and the
    // pointer would leave the string.
    return text.size() >= tailLength && strcasecmp(text.c_str() + text.size() - tailLength, tail) == 0;
}
} // namespace

std::string BundleOfExecutable(const std::string& executable)
{
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return {};
    std::string folder = executable.substr(0, slash);
    static constexpr char k_tail[] = ".app/Contents/MacOS";
    if (!EndsWithNoCase(folder, k_tail, sizeof k_tail - 1))
        return {};
    // Cuts the 15 characters of "/Contents/MacOS" but keeps ".app": "/X.app/Contents/MacOS" has 21
    // characters, and the 6 left are "/X.app".
    std::string bundle = folder.substr(0, folder.size() - (sizeof "/Contents/MacOS" - 1));
    // ".app" alone is no bundle name.
    return bundle.size() > 4 && bundle[bundle.size() - 5] != '/' ? bundle : std::string();
}

bool GetApplicationBundlePath(std::string& path)
{
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_override.empty())
        {
            path = s_override;
            return true;
        }
    }
    char executable[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return false;
    executable[length] = '\0';
    std::string self(executable, static_cast<size_t>(length));
    path = BundleOfExecutable(self);
    if (!path.empty())
        return true;
    // Outside a bundle the executable's folder stands in ("/" for one at the root).
    char* slash = std::strrchr(executable, '/');
    *(slash == executable || slash == nullptr ? executable + 1 : slash) = '\0';
    path = executable;
    return true;
}

void SetApplicationBundlePath(const std::string& path)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_override = path;
}

std::string BundleExecutablePath(const std::string& bundle)
{
    std::string path = bundle;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!EndsWithNoCase(path, ".app", 4))
        return path;
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Drops ".app" from the last component: "/opt/Foo.app/" has lost its slash by now, "Foo.app"
    // becomes "Foo", and the result is "/opt/Foo.app/Contents/MacOS/Foo".
    name.resize(name.size() - 4);
    return name.empty() ? std::string() : path + "/Contents/MacOS/" + name;
}

std::string ExecutableOfBundle(const std::string& bundle)
{
    const std::string path = BundleExecutablePath(bundle);
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // A plain file, no bundle, is launched as itself only when it is a program.
    const bool plain = path.size() <= bundle.size();
    return !plain || access(path.c_str(), X_OK) == 0 ? path : std::string();
}

} // namespace Velmoran::Platform
