/*
 * Writes parts of an XML list of install commands, one line at a time, through a LineWriter shared
 * by all sections. WriteSetupSection has to run first, because it creates the file and opens the
 * install element, and WriteClosingSection last, because it ends that element and closes the file.
 * The sections between them append to the open file. Each function wraps the writer in a
 * SectionWriter of its own, whose status gathers the results of its lines.
 */
#include "installer/patcher/FileListSections.h"

#include "archive/KeySettings.h"
#include "core/ByteBuffer.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/FileListText.h"
#include "installer/patcher/PatchCommands.h"
#include "installer/patcher/PatchLists.h"
#include "installer/services/DRQFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/StringUtilities.h"

#include <array>
#include <set>

using namespace Velmoran;

namespace
{

const char* const k_patchNotes[] = {"Patch.html", "Patch.txt"};

} // namespace

std::string GetArchivePublicKeyText()
{
    using namespace Velmoran::Darqa;
    // The sizes are passed along because key bytes may include zeros, where a string built from
    // the pointer alone would end.
    const std::string modulus(reinterpret_cast<const char*>(k_defaultModulus), k_defaultModulusSize);
    const std::string exponent(reinterpret_cast<const char*>(k_defaultExponent), k_defaultExponentSize);
    return HexEncode(modulus) + "/" + HexEncode(exponent) + "/ARCHIVE";
}

InstallerStatus WriteSetupSection(LineWriter& writer, const PatchCommands& commands)
{
    InstallerStatus status = writer.Create(GetTemporaryDataFolder() + k_fileListName);
    if (status.m_severity >= k_severityError)
        return status;
    SectionWriter out(writer);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        << "<install>";
    out.Heading(2, "Setup");
    // The version is free text and needs escaping; the key text is hexadecimal digits, slashes and
    // a fixed word, so it goes in as it is.
    out << "  <pad_install_size megabytes=\"50\" />"
        << "  <log message=\"" + EscapeXML(commands.patchVersion) + "\" />"
        << "  <replace symbol=\"PublicKey\" with=\"" + GetArchivePublicKeyText() + "\" />";
    status.Merge(out.Status());
    return status;
}

InstallerStatus WriteDeleteListSection(LineWriter& writer, const PatchCommands&,
                                       const std::string& gameFolder)
{
    SectionWriter out(writer);
    out.Heading(2, "Remove hard disk files");
    // A reference, not a copy: reading the list, checking its names and writing the lines below
    // all add to this one status, which is returned at the end.
    InstallerStatus& status = out.Status();
    ByteBuffer bytes;
    status.Merge(ReadArchivedFile(k_deleteList, bytes));
    // The set ignores case and keeps the first spelling: after "Data/a.txt", a line "data/A.TXT"
    // adds nothing. The elements come out in the set's order, not the list's.
    std::set<std::string, TextLessNoCase> paths;
    if (status.m_severity < k_severityError)
        status.Merge(ForEachListLine(bytes.Data(), bytes.Size(),
                                     [&paths](const std::string& line, uint32_t number)
                                     {
                                         InstallerStatus name = CheckListedName(line, k_deleteList, number);
                                         if (name.m_severity < k_severityError)
                                             paths.insert(line);
                                         return name;
                                     }));
    // Leaving before the target element is opened keeps the XML balanced after an error.
    if (status.m_severity >= k_severityError)
        return status;
    out << "  <!-- handle delete list -->"
        << "  <target location=\"user\">";
    for (const std::string& path : paths)
    {
        // Plain concatenation, so the game folder has to end with a separator. What exists is
        // decided now, while the list is written, and a path that names nothing gets no element.
        // The element itself carries only the relative path.
        const uint32_t kind = File::Exists((gameFolder + path).c_str());
        const std::string escaped = EscapeXML(path);
        // The bundle test stands before the general folder case, which would otherwise take
        // bundles too. Trailing separators are stripped for the test so that "Old.app/" still
        // shows the extension "app".
        if (kind == File::k_kindFile)
            out << "   <delete type=\"file\" path=\"" + escaped + "\" />";
        else if (kind == File::k_kindFolder &&
                 String::EqualNoCase(String::FindExtension(StripTrailingSeparators(path).c_str()), "app"))
            out << "   <delete type=\"recursive_folder\" path=\"" + escaped + "\" />";
        else if (kind == File::k_kindFolder)
            out << "   <delete type=\"folder\" path=\"" + escaped + "\" optional=\"1\" />";
    }
    out << "  </target>";
    return status;
}

InstallerStatus WritePatchNotesSection(LineWriter& writer, const std::string& gameFolder,
                                       RepackItemList& items)
{
    for (const char* name : k_patchNotes)
    {
        DRQFile file;
        uint32_t size = 0;
        // A note that can't be opened or measured is skipped, and its failure doesn't enter the
        // section's status.
        if (file.OpenWithMD5(name, std::array<uint8_t, 16>{}).m_severity < k_severityError &&
            file.GetFileSize(size).m_severity < k_severityError)
            items.push_back(RepackItem{.input = name,
                                       .secondText = "",
                                       .output = gameFolder + name,
                                       .size = size,
                                       .isOptional = 0,
                                       .isRunOnce = 0});
    }
    SectionWriter out(writer);
    out << "    <!-- patch notes -->"
        << "    <repack_into type=\"file\" conflict=\"replace\">";
    // Writes the whole list, so items the caller left in it would come out here ahead of the
    // notes.
    for (const RepackItem& item : items)
        out << "     <nonfatal><repack input0_channel1=\"" + EscapeXML(item.input) + "\" to=\"" +
                   EscapeXML(item.output) + "\" size=\"" + std::to_string(item.size) + "\" /></nonfatal>";
    out << "    </repack_into>";
    // Emptied so that the next user of the shared list doesn't write the notes again.
    items.clear();
    return out.Status();
}

InstallerStatus WritePostPatchSection(LineWriter& writer, const PatchCommands& commands)
{
    SectionWriter out(writer);
    out.Heading(3, "Post-patch actions");
    if (!commands.launcher.empty())
        out << "    <launch_on_shutdown path=\"" + EscapeXML(commands.launcher) + "\" />";
    return out.Status();
}

InstallerStatus WriteClosingSection(LineWriter& writer, int32_t openArchives)
{
    SectionWriter out(writer);
    // The start tags are not written in this section, so the count has to match the archive
    // elements still open; 2 writes two end tags before the install element ends.
    for (int32_t i = 0; i < openArchives; ++i)
        out << "  </archive>";
    out << ""
        << "</install>";
    // Closing follows the last line, and its result is merged so that a failure at this point
    // still reaches the caller.
    out.Status().Merge(writer.Close());
    return out.Status();
}
