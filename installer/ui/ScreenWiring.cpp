#include "installer/ui/ScreenWiring.h"

#include "installer/engine/InstallerQuit.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/SkinResources.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/SkinImages.h"

namespace Updater
{

namespace
{

// The menu's Quit and Ctrl+Q (on the main thread) ask the quit rule and nothing else.
// InstallerQuit, which cancels the engine first, stays the engine's own end and the launcher's;
// a signal's is InstallerStopAndQuit.
void QuitByRule(void*)
{
    const bool accepted = InstallerCanQuit();
    Velmoran::UI::GetBackend().QuitRequested(accepted);
    if (!accepted)
        return;
    ReleaseInstallCDIndex();
    Velmoran::Platform::MainThreadQueue::Get().Quit();
}

constexpr Velmoran::UI::UserInterfaceHooks k_hooks = {.quit = QuitByRule, .canQuit = InstallerCanQuit};

} // namespace

ScreenWiring::ScreenWiring(Velmoran::UI::Backend& backend)
{
    Velmoran::UI::SetSkinDataSource(LoadSkinData);
    Velmoran::UI::SetBackend(&backend);
    Velmoran::UI::SetUserInterfaceHooks(&k_hooks);
}

ScreenWiring::~ScreenWiring()
{
    Velmoran::UI::SetUserInterfaceHooks(nullptr);
    Velmoran::UI::SetBackend(nullptr);
    Velmoran::UI::SetSkinDataSource(nullptr);
    SkinResMng::GetInstance().Close();
}

ScreenWiring WireScreen(Velmoran::UI::Backend& backend)
{
    return ScreenWiring(backend);
}

} // namespace Updater
