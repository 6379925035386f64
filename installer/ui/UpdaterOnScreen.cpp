#include "installer/ui/UpdaterOnScreen.h"

#include "core/URL.h"
#include "installer/app/HeadlessRun.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/services/InterfaceText.h"
#include "installer/services/SkinResources.h"
#include "installer/services/SymbolTable.h"
#include "installer/ui/ProgressSheetModel.h"
#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/PropertyList.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/SkinImages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Updater
{

namespace
{

constexpr const char* k_defaultName = "Updater";

std::string BundleName()
{
    std::string bundle;
    Velmoran::Platform::StringDictionary info;
    if (!Velmoran::Platform::GetApplicationBundlePath(bundle) ||
        !Velmoran::Platform::ReadPropertyList(bundle + "/Contents/Info.plist", info))
        return k_defaultName;
    const auto name = info.find("CFBundleName");
    return name != info.end() && !name->second.empty() ? name->second : k_defaultName;
}

const char* Named(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

constexpr const char* k_skinArchive = "SkinUpdater.drq";

// The windows draw from the skin, so a run on screen does not start without it.
bool OpenSkin()
{
    std::string bundle;
    SkinResMng& skin = SkinResMng::GetInstance();
    skin.SetArchiveName(k_skinArchive);
    if (Velmoran::Platform::GetApplicationBundlePath(bundle) &&
        skin.Open((bundle + "/Contents/Resources").c_str()) != 0)
    {
        Velmoran::UI::SetSkinDataSource(LoadSkinData);
        return true;
    }
    std::fprintf(stderr, "OrhUpdater: the skin %s does not open in %s/Contents/Resources.\n",
                 k_skinArchive, bundle.c_str());
    std::fflush(stderr);
    return false;
}

constexpr Velmoran::UI::UserInterfaceHooks k_hooks = {.quit = InstallerQuit, .canQuit = InstallerCanQuit};

} // namespace

Screen ChooseScreen()
{
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    const char* forced = Named("VELMORAN_UI");
    if (forced != nullptr && std::strcmp(forced, "headless") == 0)
        return Screen::Headless;
    const bool gtkForced = forced != nullptr && std::strcmp(forced, "gtk") == 0;
    if (forced != nullptr && !gtkForced)
    {
        std::fprintf(stderr, "OrhUpdater: VELMORAN_UI must be \"gtk\" or \"headless\", not \"%s\".\n",
                     forced);
        return Screen::Failed;
    }
    const char* display = Named("DISPLAY");
    const char* wayland = Named("WAYLAND_DISPLAY");
    if ((display != nullptr || wayland != nullptr || gtkForced) && Velmoran::UI::StartGtkLoop())
        return Screen::Gtk;
    if (display == nullptr && wayland == nullptr && !gtkForced)
        return Screen::Headless;
    std::fprintf(stderr, "OrhUpdater: the display \"%s\" cannot be opened; %s.\n",
                 display != nullptr ? display : (wayland != nullptr ? wayland : ""),
                 gtkForced ? "VELMORAN_UI=gtk asks for it" : "running without windows");
    std::fflush(stderr);
    return gtkForced ? Screen::Failed : Screen::Headless;
}

int MainOnScreen(int argc, const char* const* argv)
{
    switch (ChooseScreen())
    {
    case Screen::Failed:
        return k_exitCouldNotStart;
    case Screen::Headless:
        return Main(argc, argv);
    case Screen::Gtk:
        break;
    }
    if (!OpenSkin())
        return k_exitCouldNotStart;
    const std::string name = BundleName();
    Velmoran::UI::GtkBackend screen({.applicationName = name,
                                     .menuTitles = {"About *", "Hide *", "Quit *"},
                                     .windowTitle = name,
                                     .stop = [] { InstallerEngine->Cancel(); },
                                     .openURL = [](const std::string& url) { Velmoran::URL::OpenInBrowser(url.c_str()); },
                                     .pageQuery = [] { return InstallerProductData->Substitute("{ProductLocaleCode}"); },
                                     .progressTitle = [] { return GetProductTitle(); },
                                     .errorButtonImages = [](const std::string& label)
                                     { return ErrorSheetButtonImages(label); }});
    ProgressSheetModel backend(screen);
    Velmoran::UI::SetBackend(&backend);
    Velmoran::UI::SetUserInterfaceHooks(&k_hooks);
    const int status = Main(argc, argv, MessagesGoTo::Screen);
    Velmoran::UI::SetUserInterfaceHooks(nullptr);
    Velmoran::UI::SetBackend(nullptr);
    Velmoran::UI::SetSkinDataSource(nullptr);
    SkinResMng::GetInstance().Close();
    return status;
}

} // namespace Updater
