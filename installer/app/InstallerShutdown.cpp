#include "installer/app/InstallerShutdownInternal.h"

#include "core/Error.h"
#include "core/Event.h"
#include "core/File.h"
#include "core/Thread.h"
#include "downloader/DownloaderApi.h"
#include "core/FileStack.h"
#include "core/MacServices.h"
#include "core/Streaming.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerReplacerInternal.h"
#include "installer/app/TrackerInternal.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "platform/Folders.h"
#include "streaming/StreamingLayer.h"

#include <string>

namespace
{

bool QueueEntry(const Velmoran::File::ProcessDirRecord* record);

// Every entry below the folder, each subfolder's contents before the subfolder itself. Links are
// queued as files and never walked.
void QueueContents(const std::string& folder)
{
    (void)Velmoran::File::ProcessDir(folder.c_str(), nullptr, QueueEntry,
                               Velmoran::File::k_processDirLinksAsFiles | Velmoran::File::k_processDirFolderNotLink);
}

bool QueueEntry(const Velmoran::File::ProcessDirRecord* record)
{
    const std::string path = std::string(record->folderPath) + "/" + record->name;
    if (record->folderFlag != 0)
        QueueContents(path);
    InstallerDeleteOnExit(path);
    return true;
}

void LaunchOnShutdown()
{
    const std::string& path = GetLaunchOnShutdownPath();
    if (path.empty())
        return;
    if (LaunchApplication(path.c_str(), nullptr, nullptr, true))
        return;
    ShowMessage(InstallerStatus(k_severityError, FormatLocalized("{CouldntOpenFile%s}", path.c_str())),
                FormatLocalized("{UnableToLoadData}"), FormatLocalized("{OK}"), nullptr, 1);
}

// The download of the installer's own data goes before the streaming layer it writes into: a
// session that ran is stopped and waited for; the pause lets its last writes land.
void StopInstallerDownloader()
{
    namespace D = Velmoran::Downloader;
    D::DownloaderHandle* session = GetDownloaderSession();
    if (session == nullptr)
        return;
    if (D::DownloaderIsIdle(session) == 0)
    {
        D::DownloaderStop();
        Velmoran::Event::Wait(GetDownloaderCompletionEvent());
    }
    Velmoran::Event::Destroy(GetDownloaderCompletionEvent());
    Velmoran::Thread::Sleep(500);
    D::DownloaderDestroySession(session);
    D::DownloaderShutdown();
    SetDownloaderSession(nullptr);
}

} // namespace

void Shutdown()
{
    // The replacement download writes below the private temporary folder removed at the end.
    StopReplacementDownload();
    ShutdownPrereadCache();
    Velmoran::SetErrorTextEnabled(false);
    // When the patched game itself is streamed, the engine lets go of the install's files and
    // streaming stops; otherwise the layer started for the installer's own data lives until the
    // file system's shutdown at exit.
    if (IsStreaming())
    {
        InstallerEngine->Reset();
        if (Velmoran::IsStreamingInitialized())
        {
            StopInstallerDownloader();
            Velmoran::Streaming::ShutdownStreaming();
        }
        Tracker::Disable();
    }
    LaunchOnShutdown();
    KRegFlush();

    std::string folder = ToNativePath(GetTemporaryDataFolder());
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (!folder.empty())
    {
        QueueContents(folder);
        InstallerDeleteOnExit(folder);
    }
    // The private folder the temporary data lies in goes too once it is empty, after the parent
    // that GetTemporaryFolder makes in it for downloads (the self-update's among them).
    std::string privateFolder;
    if (Velmoran::Platform::GetPrivateTemporaryFolder(privateFolder))
    {
        InstallerDeleteOnExit(privateFolder + "/Velmoran");
        // The run's lock goes last but one; held until the process ends, it is unlinked while held.
        InstallerDeleteOnExit(privateFolder + "/lock");
        InstallerDeleteOnExit(privateFolder);
    }
}
