#include "installer/engine/InstallerQuit.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/services/InstallerResources.h"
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
