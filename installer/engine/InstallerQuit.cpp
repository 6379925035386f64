#include "installer/engine/InstallerQuit.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/services/InstallerResources.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

#include <atomic>

namespace
{

std::atomic<bool> s_stopping{false};
// Main thread: the quit a stop asked for was accepted, so the loop is ending already.
bool s_stopQuitAccepted = false;

// On the main thread. A refusal beeps only for a person who asked (the menu, the engine's end),
// never for a stop nobody watches.
void AskTheRule()
{
    const bool stopping = s_stopping;
    if (stopping && s_stopQuitAccepted)
        return;
    const bool accepted = InstallerCanQuit();
    if (accepted || !stopping)
        Velmoran::UI::GetBackend().QuitRequested(accepted);
    if (!accepted)
        return;
    s_stopQuitAccepted = stopping;
    ReleaseInstallCDIndex();
    Velmoran::Platform::MainThreadQueue::Get().Quit();
}

} // namespace

bool InstallerCanQuit()
{
    return !InstallerEngine->IsInstallThreadBusy() && Velmoran::UI::GetOpenSheetCount() == 0;
}

void InstallerQuit(void*)
{
    InstallerEngine->Cancel();
    Velmoran::Platform::MainThreadQueue::Get().Perform(AskTheRule, false);
}

void InstallerStopAndQuit()
{
    s_stopping = true;
    InstallerEngine->Cancel();
    Velmoran::Platform::MainThreadQueue::Get().Perform(
        []
        {
            if (s_stopQuitAccepted)
                return;
            // An answered question carries its flow on, often to the engine's end, which asks the
            // rule itself; whatever is still running then asks again when it ends.
            Velmoran::UI::GetBackend().DismissQuestions();
            AskTheRule();
        },
        false);
}

bool IsInstallerStopping()
{
    return s_stopping;
}

void ClearInstallerStop()
{
    s_stopping = false;
    s_stopQuitAccepted = false;
}
