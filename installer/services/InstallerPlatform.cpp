#include "installer/services/InstallerPlatform.h"

#include "core/File.h"
#include "installer/services/StringUtilities.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

#include <cstdio>

InstallerStatus InstallerPlaySound(const std::string&, bool)
{
    return InstallerStatus();
}

void InstallerShowToggle(void*)
{
    Velmoran::Platform::MainThreadQueue::Get().Perform([] { Velmoran::UI::GetBackend().ShowToggle(); }, false);
}

void InstallerNotifyUser(const std::string& title, const std::string& message)
{
    Velmoran::Platform::MainThreadQueue::Get().Perform(
        [title, message] { Velmoran::UI::GetBackend().NotifyUser(title, message); }, false);
}

void InstallerPromptForRestart(const std::string&)
{
}

InstallerStatus OnInstallSucceeded()
{
    return InstallerStatus();
}

namespace
{

// Each try draws a new name; a taken name is the only failure that earns another.
constexpr int k_probeTries = 8;

} // namespace

bool InstallerIsFolderWritable(const std::string& folder)
{
    const std::string parent = AppendIfMissing(ToNativePath(folder), '/');
    for (int i = 0; i < k_probeTries; ++i)
    {
        char number[9];
        std::snprintf(number, sizeof(number), "%08x", Random());
        // Joined, not formatted into a buffer, so a long folder is never cut.
        const std::string probe = parent + "Velmoran Installer Temporary - " + number;
        // Made exclusively: a folder already there is somebody else's, and says nothing of ours.
        if (Velmoran::File::CreateDirectory(probe.c_str(), false, 1))
        {
            (void)Velmoran::File::RemoveDirectory(probe.c_str());
            return true;
        }
        if (Velmoran::File::ExistsNoFollow(probe.c_str(), nullptr) == 0)
            return false;
    }
    return false;
}
