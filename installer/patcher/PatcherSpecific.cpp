#include "installer/patcher/PatcherSpecific.h"

#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/CleanupSectionsInternal.h"
#include "installer/patcher/FileListSectionsInternal.h"
#include "installer/patcher/FileListTextInternal.h"
#include "installer/patcher/FilesOnDiskSectionInternal.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatchArchiveSectionsInternal.h"
#include "installer/patcher/PatchChannelsInternal.h"
#include "installer/patcher/PatchCommandsInternal.h"
#include "installer/patcher/PatchListsInternal.h"
#include "installer/patcher/PatcherRecordsInternal.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <cstdlib>
#include <vector>

using namespace Velmoran;

// The statics are defined with the records every part of the generator reads; their owner is the
// driver's, so the records need nothing of the driver.
struct PatcherObjects::Instances
{
    Velmoran::BoundInstance<PatcherStatics> statics{s_patcher};
};

PatcherObjects::PatcherObjects() : m_instances(std::make_unique<Instances>()) {}

PatcherObjects::~PatcherObjects() = default;

namespace
{

constexpr uint32_t k_patchArchivePriority = 1000;

// The open patch archives, closed when the generation ends whichever way it ends.
class PatchArchives
{
public:
    PatchArchives() = default;
    PatchArchives(const PatchArchives&) = delete;
    PatchArchives& operator=(const PatchArchives&) = delete;
    ~PatchArchives() { Close(); }

    void Close()
    {
        for (KFileArchiveHandle archive : m_handles)
            if (archive != m_borrowed)
                KFileCloseArchiveQuietly(archive);
        m_handles.clear();
        m_paths.clear();
    }

    std::vector<KFileArchiveHandle> m_handles;
    std::vector<std::string> m_paths; // each as the generation named it, in internal form
    // The internal archive among them, which start-up opened and closes.
    KFileArchiveHandle m_borrowed = nullptr;
};

// The file list, removed again unless the generation succeeds: the engine must never run a list
// that was only half planned.
class FileListGuard
{
public:
    explicit FileListGuard(LineWriter& writer) : m_writer(writer) {}
    FileListGuard(const FileListGuard&) = delete;
    FileListGuard& operator=(const FileListGuard&) = delete;
    ~FileListGuard()
    {
        if (m_keep)
            return;
        (void)m_writer.Close(); // the list goes anyway
        const std::string path = GetTemporaryDataFolder() + k_fileListName;
        if (!GetTemporaryDataFolder().empty() && File::Exists(path.c_str()))
            (void)File::Delete(path.c_str());
    }
    void Keep() { m_keep = true; }

private:
    LineWriter& m_writer;
    bool m_keep = false;
};

bool Stops(const InstallerStatus& status)
{
    return status.IsError();
}

// Step 1: beside the updater, else where the registry-compatibility store says.
std::string LocateGameFolder()
{
    std::string folder = GetBootstrapFolder();
    char path[1024];
    if (File::JoinPath(path, sizeof path, folder.c_str(), GetGameAppName()) && File::Exists(path) != 0)
        return folder;
    if (IsStreaming())
        return LoadRegistryPath(GetTrialRegistryKey(), "InstallPath", 1);
    const std::string flags = InstallerProductData->Substitute("{BaseInstallRegistryFlags}");
    const uint32_t rootFlags = flags.empty() ? 4 : static_cast<uint32_t>(std::atoi(flags.c_str()));
    return GetRegistryPath(InstallerProductData->Substitute("{BaseInstallRegistryKey}").c_str(), rootFlags);
}

// Step 5: without a "patchlist" option the installer's own archive is the patch. Paths are full;
// one below the bootstrap folder is named relative to it, as a list entry is.
std::vector<std::string> GetPatchArchivePaths(const std::string& bootstrap)
{
    std::vector<std::string> paths;
    for (const std::string& entry : GetStartupOptions().patchList)
        paths.push_back(bootstrap + ToInternalPath(entry));
    if (paths.empty())
        paths.push_back(ToInternalPath(InstallerSymbols->Substitute("{InternalArchive}")));
    return paths;
}

// Step 6: every patch archive opens and is authentic, or the generation ends naming it. Only an
// authentic archive's lists may steer what is planned and what "FixFonts" writes. The archive
// start-up opened is one of them (the first): it is used as it is, not opened a second time.
InstallerStatus OpenPatchArchives(const std::vector<std::string>& paths, KFileArchiveHandle internalArchive,
                                  PatchArchives& archives)
{
    const std::string internalPath =
        internalArchive != nullptr ? ToInternalPath(GetArchiveDisplayName(internalArchive)) : std::string();
    for (const std::string& path : paths)
    {
        // A program carries its archive behind its own bytes: the last header is the archive's.
        const bool program = String::EqualNoCase(String::FindExtension(path.c_str()), "exe");
        const uint32_t flags = program ? k_openLastHeader : 0;
        const std::string shown = ToNativePath(path);
        KFileArchiveHandle archive = nullptr;
        if (!internalPath.empty() && String::EqualNoCase(ToInternalPath(path).c_str(), internalPath.c_str()))
        {
            archive = internalArchive;
            archives.m_borrowed = archive;
        }
        else if (!KFileOpenArchive(path.c_str(), k_patchArchivePriority, flags, &archive))
            return InstallerStatus(k_severityError,
                                   FormatLocalized("{File%sNotFound} {ContactTechSupport}", shown.c_str()));
        archives.m_handles.push_back(archive);
        archives.m_paths.push_back(path);
        uint32_t result = k_authenticationNotChecked;
        (void)KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, k_patchArchiveSignatureName);
        if (result != k_authenticationPassed)
            return InstallerStatus(k_severityError,
                                   FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", shown.c_str()));
    }
    return InstallerStatus();
}

// The records of one generation.
struct Plan
{
    PatchCommands commands;
    PatchFileMap files;
    HDFileMap hdFiles;
    UninstallFolderNames uninstallNames;
    ChannelTable channels;
    LocaleBackupFlags backupFlags = {};
    RepackItemList items;
    PatchLineSets lines;
};

// Steps 7 to 10.
InstallerStatus PlanPatch(const std::string& gameFolder, uint32_t expansionLevel, PatchArchives& archives,
                          Plan& plan)
{
    InstallerStatus status;
    for (KFileArchiveHandle& archive : archives.m_handles)
    {
        status.Merge(
            ReadPatchArchiveLists(&archive, expansionLevel, plan.files, plan.hdFiles, plan.uninstallNames));
        if (Stops(status))
            return status;
    }
    status.Merge(GetPatchChannels(gameFolder, plan.files, plan.channels));
    if (Stops(status))
        return status;
    status.Merge(ScanGameArchives(gameFolder, plan.files, plan.commands));
    if (Stops(status))
        return status;
    for (uint32_t i = 0; i < ChannelTable::k_slotCount && !s_patcher->ignoreBackupDrq; ++i)
    {
        const char* locale = plan.channels.Slot(i);
        if (locale[0] == 0 || IsSharedChannel(locale))
            continue;
        status.Merge(AddBackupArchiveFiles(gameFolder, gameFolder + GetBackupArchivePath(locale), locale,
                                           plan.backupFlags[i], plan.hdFiles));
        if (Stops(status))
            return status;
    }
    return status;
}

// Step 11.
InstallerStatus WriteFileList(LineWriter& writer, const std::string& gameFolder,
                              const std::string& outputFolder, PatchArchives& archives, Plan& plan)
{
    InstallerStatus status = WriteSetupSection(writer, plan.commands);
    status.Merge(WriteDeleteListSection(writer, plan.commands, gameFolder));
    status.Merge(WriteCleanupSection(writer, gameFolder, plan.channels));
    int32_t openCount = 0;
    status.Merge(WriteOpenArchivesSection(writer, archives.m_paths, openCount));
    // What follows reads the patch data through the archive elements just written, not these.
    archives.Close();
    if (Stops(status))
        return status;
    status.Merge(WritePatchNotesSection(writer, gameFolder, plan.items));
    if (Stops(status))
        return status;
    status.Merge(WriteFilesOnDiskSection(writer, outputFolder, plan.channels, gameFolder, plan.backupFlags,
                                         plan.files, plan.hdFiles, plan.items, plan.lines, plan.commands));
    if (Stops(status))
        return status;
    SectionWriter out(writer);
    out.Heading(3, "Patching to files in archives");
    out.Line("   <target location=\"user\">");
    status.Merge(out.Status());
    status.Merge(WriteBackupRebuildSection(writer, plan.channels, gameFolder, plan.backupFlags, plan.lines));
    if (Stops(status))
        return status;
    status.Merge(WritePatchArchivesSection(writer, outputFolder, plan.channels, plan.commands, plan.files));
    if (Stops(status))
        return status;
    status.Merge(WritePostPatchSection(writer, plan.commands));
    if (Stops(status))
        return status;
    status.Merge(writer.WriteLine("   </target>"));
    status.Merge(WriteClosingSection(writer, openCount));
    return status;
}

} // namespace

InstallerStatus GeneratePatchFileList(KFileArchiveHandle internalArchive)
{
    const std::string found = LocateGameFolder();
    if (found.empty())
        return InstallerStatus(k_severityError,
                               FormatLocalized("{File%sNotFound} {ContactTechSupport}", GetGameAppName()));
    const std::string gameFolder = AppendIfMissing(ToInternalPath(found), '\\');
    SetDestination(gameFolder);
    s_patcher->uninstallFolder =
        GetRegistryPath(InstallerProductData->Substitute("{BaseUninstallRegistryKey}").c_str(), 4);
    if (!s_patcher->uninstallFolder.empty())
        s_patcher->uninstallFolder = GetFolderPart(s_patcher->uninstallFolder.c_str());
    const std::string manifest = gameFolder + GetGameManifestName();
    // A game that is streamed must not be planned as if its files were all on disk.
    if (!EnableStreaming(manifest) && File::IsFile(manifest.c_str()))
        return InstallerStatus(k_severityError, k_streamingStartFailed);

    Plan plan;
    InstallerStatus status = ReadPatchCommands(gameFolder, plan.commands);
    if (Stops(status))
        return status;
    const std::string outputFolder = gameFolder;
    const uint32_t expansionLevel = GetExpansionLevel(gameFolder);
    const std::string bootstrap = GetBootstrapFolder();

    PatchArchives archives;
    status.Merge(OpenPatchArchives(GetPatchArchivePaths(bootstrap), internalArchive, archives));
    if (Stops(status))
        return status;
    status.Merge(PlanPatch(gameFolder, expansionLevel, archives, plan));
    if (Stops(status))
        return status;

    LineWriter writer;
    FileListGuard guard(writer);
    status.Merge(WriteFileList(writer, gameFolder, outputFolder, archives, plan));
    if (!Stops(status))
        guard.Keep();
    return status;
}

std::string FindGameFolder()
{
    return LocateGameFolder();
}

bool IsGameAtTargetVersion()
{
    if (s_patcher->targetVersion.empty() || s_patcher->installedVersion.empty() ||
        s_patcher->installedVersion == "Universal")
        return false;
    const VersionNumber target = VersionNumber::FromString(s_patcher->targetVersion);
    const VersionNumber installed = VersionNumber::FromString(s_patcher->installedVersion);
    return target[0] != 0 && VersionNumber::Compare(installed, target) == 0;
}

std::string GetUninstallFolder()
{
    return s_patcher->uninstallFolder;
}

std::string GetPatchLogTitle()
{
    if (s_patcher->installedVersion.empty() && s_patcher->targetVersion.empty())
        return std::string();
    return FormatLine("%s (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)",
                      EscapeXML(InstallerProductData->Substitute("{ProductName}")).c_str(),
                      EscapeXML(s_patcher->installedVersion).c_str(),
                      EscapeXML(s_patcher->targetVersion).c_str());
}
