#include "installer/patcher/CleanupSections.h"

#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/FileListSections.h"
#include "installer/patcher/FileListText.h"
#include "installer/patcher/FilesOnDiskSection.h"
#include "installer/patcher/OrhPatcherSpecific.h"
#include "installer/patcher/PatcherHelpers.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"

using namespace Velmoran;

namespace
{

// How far below the game folder left-over files are looked for.
constexpr int32_t k_cleanupDepth = 15;

std::string OpenArchiveLine(const std::string& path)
{
    return FormatLine("  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">",
                      EscapeXML(path).c_str());
}

// Trash is listed only while its object is back in place; until then it may be the only copy.
bool IsLeftoverFile(const char* path)
{
    return IsTemporaryOrTrash(path) &&
           (!String::EqualNoCase(String::FindExtension(path), "Trash") || IsTrashBesideItsObject(path));
}

} // namespace

InstallerStatus WriteCleanupSection(LineWriter& writer, const std::string& gameFolder,
                                    const ChannelTable& channels)
{
    SectionWriter out(writer);
    if (File::IsDirectory(gameFolder.c_str()))
    {
        out.Line("  <!-- deleting left-over temporary files -->");
        out.Line("  <target location=\"root\">");
        // The folder walk writes the lines itself and drops their results.
        ListFolderFiles(FolderWalkContext{.filter = IsLeftoverFile,
                                          .writer = &writer,
                                          .folderA = gameFolder,
                                          .folderB = "",
                                          .format = "   <delete path=\"%s\" /><!-- %.0s %u -->",
                                          .depth = k_cleanupDepth});
        out.Line("  </target>");
    }
    out.Line("  <!-- cleaning up KDBs -->");
    out.Line("  <target location=\"user\">");
    out.Line("    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />");
    out.Line("    <delete type=\"recursive_folder\" path=\"Cache\\KDB\" optional=\"1\" />");
    for (uint32_t i = 0; i < ChannelTable::k_slotCount && channels.Slot(i)[0] != 0; ++i)
    {
        const char* locale = channels.Slot(i);
        if (IsSharedChannel(locale))
            continue;
        out.Line(FormatLine("    <create_folder path=\"Cache\\KDB\\%s\" uninstall=\"recursive\" />", locale));
        out.Line(FormatLine("    <delete type=\"recursive_folder\" path=\"Data\\%s\\KDB\" optional=\"1\" />",
                            locale));
    }
    out.Line("  </target>");
    return out.Status();
}

InstallerStatus WriteOpenArchivesSection(LineWriter& writer, const std::vector<std::string>& archivePaths,
                                         int32_t& openCount)
{
    SectionWriter out(writer);
    out.Heading(2, "Patching");
    out.Line("  <!-- Open patch archives -->");
    if (archivePaths.empty())
        return out.Status();
    const std::string folder = GetFolderPart(archivePaths.front().c_str());
    // Partial archives are numbered from 1 without gaps; the first missing number ends them.
    for (int32_t n = 1;; ++n)
    {
        const std::string path = folder + GetPartialArchiveName(n);
        if (!File::IsFile(path.c_str()))
            break;
        ++openCount;
        out.Line(OpenArchiveLine(path));
    }
    for (const std::string& path : archivePaths)
    {
        ++openCount;
        out.Line(OpenArchiveLine(path));
    }
    return out.Status();
}
