/*
 * Carries application-level requests of installer code to the user interface through the main
 * thread's queue, and decides there whether the program may quit. The sound, restart and success
 * hooks have no work to do here.
 */
#include "installer/engine/InstallerPlatform.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerResources.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

bool InstallerCanQuit()
{
    return !InstallerEngine->IsInstallThreadBusy() && Velmoran::UI::GetOpenSheetCount() == 0;
}

void InstallerQuit(void*)
{
    InstallerEngine->Cancel();
    Velmoran::Platform::MainThreadQueue::Get().Perform(
        []
        {
            // Asked inside the queued call, so the busy flag and the sheet count are those of the
            // moment of quitting. A refusal is still told to the backend, and the engine stays
            // cancelled.
            const bool accepted = InstallerCanQuit();
            Velmoran::UI::GetBackend().QuitRequested(accepted);
            if (accepted)
            {
                ReleaseInstallCDIndex();
                Velmoran::Platform::MainThreadQueue::Get().Quit();
            }
        },
        false);
}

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
    // Title and message are captured by value, because the call may run after the caller's strings
    // are gone.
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
