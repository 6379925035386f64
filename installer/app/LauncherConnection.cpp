/*
 * Joins the engine's launcher link to the user interface in both directions. Launcher requests
 * come in through the link's two actions; progress, messages and completion go out from the
 * installed backend through the engine. The backend is swapped only once the connection succeeds,
 * so a failure leaves the current one in place.
 */
#include "installer/app/LauncherConnectionInternal.h"

#include "installer/app/LauncherBackend.h"
#include "installer/app/LauncherChannelInternal.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/services/FormatLocalized.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

namespace
{

std::unique_ptr<LauncherBackend> s_backend;

} // namespace

std::unique_ptr<LauncherLink> MakeLauncherChannel(uint16_t port)
{
    return std::make_unique<LauncherChannel>(
        port, LauncherActions{.m_quit = InstallerQuit, .m_showToggle = [](void*)
                              {
                                  // The channel's receive thread asks; windows live on the main
                                  // thread.
                                  Velmoran::Platform::MainThreadQueue::Get().Post(
                                      [] { Velmoran::UI::GetBackend().ShowToggle(); });
                              }});
}

bool ConnectLauncher(uint16_t port, bool toolsPatching)
{
    if (!InstallerEngine->ConnectCommChannel(true, port, toolsPatching))
        return false;
    Velmoran::UI::Backend& screen = Velmoran::UI::GetBackend();
    // On a second connection the backend in place is already a LauncherBackend; its inner one is
    // wrapped instead, so wrappers do not stack and the new one does not refer to one about to be
    // freed.
    auto backend = std::make_unique<LauncherBackend>(
        s_backend && &screen == s_backend.get() ? s_backend->Inner() : screen,
        LauncherReports{.m_progress = [](int32_t done, int32_t total)
                        { InstallerEngine->ReportProgress(done, total); },
                        .m_message = [](const std::string& text, int32_t kind, int32_t flag)
                        { InstallerEngine->ReportMessage(text, kind, flag); },
                        .m_complete = [] { return InstallerEngine->ReportComplete(); },
                        .m_isCancelled = [] { return InstallerEngine->IsCancelled(); },
                        .m_repairLabel = [] { return FormatLocalized("{RepairButton}"); }});
    // Switched before the assignment below frees the previous wrapper; the other order would leave
    // the interface pointing at a deleted backend.
    Velmoran::UI::SetBackend(backend.get());
    s_backend = std::move(backend);
    return true;
}
