#include "installer/services/InstallerPlatform.h"

#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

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
