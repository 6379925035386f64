/*
 * Starts the updater with windows or without them. MainOnScreen asks ChooseScreen first; a
 * headless result goes straight to Main, while GTK needs the skin opened and then stacks
 * GtkBackend, ProgressSheetModel and the wiring before Main runs over them. Environment variables
 * decide the screen, and the bundle's Info.plist supplies the names. The functions handed to
 * GtkBackend read the engine and the product data when they are called, not when they are set up.
 */
#include "installer/ui/UpdaterOnScreen.h"

#include "core/URL.h"
#include "installer/app/HeadlessRun.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/services/InterfaceText.h"
#include "installer/services/SkinResources.h"
#include "installer/services/SymbolTable.h"
#include "installer/ui/ProgressSheetModel.h"
#include "installer/ui/ScreenWiring.h"
#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/PropertyList.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/gtk/GtkBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Updater
{

namespace
{

constexpr const char* k_defaultName = "Updater";

// The bundle's Info.plist value of `key`, else of `fallback`, else "Updater".
std::string BundleName(const char* key, const char* fallback)
{
    std::string bundle;
    Velmoran::Platform::StringDictionary info;
    if (!Velmoran::Platform::GetApplicationBundlePath(bundle) ||
        !Velmoran::Platform::ReadPropertyList(bundle + "/Contents/Info.plist", info))
        return k_defaultName;
    // An empty value counts as missing: with an empty CFBundleDisplayName and a CFBundleName of
    // "Foo", the display name is "Foo".
    for (const char* name : {key, fallback})
    {
        const auto value = info.find(name);
        if (value != info.end() && !value->second.empty())
            return value->second;
    }
    return k_defaultName;
}

// A variable set to an empty string counts as unset, so an empty DISPLAY does not ask for a
// window.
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
    // A non-zero result of Open means success here. Without a bundle path Open is not tried at
    // all.
    if (Velmoran::Platform::GetApplicationBundlePath(bundle) &&
        skin.Open((bundle + "/Contents/Resources").c_str()) != 0)
        return true;
    std::fprintf(stderr, "OrhUpdater: the skin %s does not open in %s/Contents/Resources.\n",
                 k_skinArchive, bundle.c_str());
    std::fflush(stderr);
    return false;
}

} // namespace

Screen ChooseScreen()
{
    // Done before any return, so the queue is bound to this thread for a headless run as well.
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
    // GTK is started only when a display is named or GTK is forced. With neither, the test fails
    // before StartGtkLoop is called, and the run goes headless without a message.
    if ((display != nullptr || wayland != nullptr || gtkForced) && Velmoran::UI::StartGtkLoop())
        return Screen::Gtk;
    if (display == nullptr && wayland == nullptr && !gtkForced)
        return Screen::Headless;
    std::fprintf(stderr, "OrhUpdater: the display \"%s\" cannot be opened; %s.\n",
                 display != nullptr ? display : (wayland != nullptr ? wayland : ""),
                 gtkForced ? "VELMORAN_UI=gtk asks for it" : "running without windows");
    std::fflush(stderr);
    // A DISPLAY of ":9" that does not open gives a headless run; with VELMORAN_UI=gtk set as well
    // the run fails, since a forced choice is not swapped for another.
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
    // The skin must be open before WireScreen is called; the wiring's destructor closes it.
    if (!OpenSkin())
        return k_exitCouldNotStart;
    const std::string name = BundleName("CFBundleName", "CFBundleName");
    const std::string displayName = BundleName("CFBundleDisplayName", "CFBundleName");
    Velmoran::UI::GtkBackend screen({.applicationName = name,
                                     .menuTitles = {"About *", "Hide *", "Quit *"},
                                     .windowTitle = name,
                                     .stop = [] { InstallerEngine->Cancel(); },
                                     .openURL = [](const std::string& url) { Velmoran::URL::OpenInBrowser(url.c_str()); },
                                     .pageQuery = [] { return InstallerProductData->Substitute("{ProductLocaleCode}"); },
                                     // Product data without a title of its own (or not read yet, in
                                     // a start-up that failed) gives the bundle's display name.
                                     .productTitle =
                                         [displayName]
                                     {
                                         return InstallerProductData->HasSymbol("OverrideTitle") ||
                                                        InstallerProductData->HasSymbol("DisplayProductName")
                                                    ? GetProductTitle()
                                                    : displayName;
                                     },
                                     .errorButtonImages = [](const std::string& label)
                                     { return ErrorSheetButtonImages(label); }});
    // The order of these locals matters: they are destroyed in reverse, so the wiring lets go of
    // the backend before the model and the GTK screen behind it are gone. No later line uses
    // wired, but it must live until Main returns.
    ProgressSheetModel backend(screen);
    const ScreenWiring wired = WireScreen(backend);
    return Main(argc, argv, MessagesGoTo::Screen);
}

} // namespace Updater
