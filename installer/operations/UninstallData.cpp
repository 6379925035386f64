#include "installer/operations/UninstallDataInternal.h"

#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/SymbolTableParser.h"

#include <cstring>

namespace
{

// EscapeXML, and the white space an XML reader would otherwise change on the way back: a raw CR
// comes back as LF, and line ends and tabs inside an attribute come back as blanks.
std::string EscapeForXML(const std::string& text, bool attribute)
{
    std::string escaped;
    for (char c : EscapeXML(text))
    {
        if (c == '\r')
            escaped += "&#13;";
        else if (attribute && c == '\n')
            escaped += "&#10;";
        else if (attribute && c == '\t')
            escaped += "&#9;";
        else
            escaped += c;
    }
    return escaped;
}

std::string ProductName()
{
    return InstallerProductData->Substitute("{ProductName}");
}

InstallerStatus WriteEntries(LineWriter& writer, const char* element,
                             const ConflictManager::PathInfoMap& objects)
{
    InstallerStatus status;
    for (const auto& [path, info] : objects)
    {
        if (!info->IsRecorded())
            continue;
        // Built whole rather than into a bounded buffer: a cut line would end the document.
        status.Merge(writer.WriteLine(std::string("<") + element + " path=\"" +
                                      EscapeForXML(ToNativePath(path), true) + "\" " + info->ToAttributes() +
                                      " />"));
    }
    return status;
}

// The object's key in the conflict manager's collections: internal form, no trailing separator.
std::string ObjectKey(const char* path)
{
    return StripTrailingSeparators(ToInternalPath(path));
}

} // namespace

InstallerStatus WriteUninstallEntries(LineWriter& writer, const ConflictManager::PathInfoMap& files,
                                      const ConflictManager::PathInfoMap& folders)
{
    InstallerStatus status = WriteEntries(writer, "uninstall_file", files);
    status.Merge(WriteEntries(writer, "uninstall_folder", folders));
    return status;
}

template <typename T>
InstallerStatus UninstallDataOperation::CreateOf(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<UninstallDataOperation> s_attributes = {
        {"path", &UninstallDataOperation::SetPath}};
    return CreateOperation<T>(operation, attributes, s_attributes);
}

InstallerStatus UninstallDataOperation::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus UninstallDataOperation::ValidatePath(const char* tag) const
{
    if (m_path.empty())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Path not specified. {ContactTechSupport} (%s)", tag));
    }
    return InstallerStatus();
}

InstallerStatus UninstallDataOperation::CalculateDiskSpaceAndInstallDuration()
{
    m_installDuration = 262144.0f;
    m_diskSpace = 65536;
    return InstallerStatus();
}

std::string UninstallDataOperation::FullPath() const
{
    return InstallerState->m_string[InstallerState::k_targetPath] + m_path;
}

InstallerStatus CreateUninstallData::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<CreateUninstallData>(operation, attributes);
}

InstallerStatus CreateUninstallData::ConflictCheck()
{
    return ConflictManager->AddFile(InstallerState->m_installPass, FullPath(), k_uninstallInfoDefer,
                                   k_conflictResolutionReplace, false);
}

InstallerStatus CreateUninstallData::Execute()
{
    const uint32_t pass = InstallerState->m_installPass;
    const std::string full = FullPath();
    // Announced first: inside a nonfatal block the install goes on after a failure, and a file
    // never completed must not be put in place half written or empty.
    ConflictManager->NoteWritingStarted(pass, full);
    LineWriter writer;
    InstallerStatus status = writer.Open(ConflictManager->GetPathForPass(pass, full));
    if (status.IsError())
    {
        return status;
    }
    ConflictManager::PathInfoMap files;
    ConflictManager::PathInfoMap folders;
    ConflictManager::PathSet deletedFiles;
    ConflictManager::PathSet deletedFolders;
    // Replaced objects are listed like created ones: the uninstall removes what this install put
    // there either way.
    ConflictManager->CollectChanges(files, files, deletedFiles, folders, folders, deletedFolders);
    status.Merge(writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    status.Merge(writer.WriteLine("<uninstall product=\"" + EscapeForXML(ProductName(), true) + "\">"));
    status.Merge(writer.WriteLine("<localization>"));
    status.Merge(WriteSymbolTable(*InstallerLocalization, writer));
    status.Merge(writer.WriteLine("</localization>"));
    status.Merge(WriteUninstallEntries(writer, files, folders));
    for (const std::string& line : InstallerState->m_uninstallLines)
    {
        status.Merge(writer.WriteLine(line));
    }
    status.Merge(writer.WriteLine("</uninstall>"));
    status.Merge(writer.Close());
    if (!status.IsError())
    {
        ConflictManager->NoteWritingCompleted(pass, full);
    }
    return status;
}

InstallerStatus UpdateUninstallData::Create(FileOperation*& operation, const char** attributes)
{
    // The platform check of whether the element may be used always agrees here.
    return CreateOf<UpdateUninstallData>(operation, attributes);
}

InstallerStatus UpdateUninstallData::ConflictCheck()
{
    const std::string& target = InstallerState->m_string[InstallerState::k_targetPath];
    if (target.empty())
    {
        m_nothingToUpdate = true;
        return InstallerStatus();
    }
    const uint32_t pass = InstallerState->m_installPass;
    const std::string full = FullPath();
    if (ConflictManager->GetPathTypeBeforePass(pass, full) != k_pathTypeFile)
    {
        m_nothingToUpdate = true;
        return InstallerStatus();
    }
    return ConflictManager->AddFile(pass, full, k_uninstallInfoDefer, k_conflictResolutionReplace, false);
}

InstallerStatus UpdateUninstallData::Execute()
{
    if (m_nothingToUpdate)
    {
        return InstallerStatus();
    }
    const uint32_t pass = InstallerState->m_installPass;
    const std::string full = FullPath();
    const std::string oldFile = ConflictManager->GetPathBeforePass(pass, full);
    const std::string newFile = ConflictManager->GetPathForPass(pass, full);
    // Announced before anything can fail: a new file that is never completed is withdrawn at
    // resolution, and the old file stays in place untouched.
    ConflictManager->NoteWritingStarted(pass, full);
    UninstallXMLUpdater updater;
    InstallerStatus status = updater.LoadXMLFromFile(oldFile);
    if (!status.IsError())
    {
        status.Merge(updater.InstallerFile::Create(newFile));
    }
    if (!status.IsError())
    {
        status.Merge(updater.Close());
    }
    if (!status.IsError())
    {
        ConflictManager->NoteWritingCompleted(pass, full);
    }
    else
    {
        status.m_severity = k_severityWarning;
    }
    return status;
}

UninstallXMLUpdater::UninstallXMLUpdater()
{
    ConflictManager->CollectChanges(m_createdFiles, m_replacedFiles, m_deletedFiles, m_createdFolders,
                                   m_replacedFolders, m_deletedFolders);
}

InstallerStatus UninstallXMLUpdater::BeginParse()
{
    return WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

InstallerStatus UninstallXMLUpdater::CloseStartTag()
{
    if (!m_startTagOpen)
    {
        return InstallerStatus();
    }
    m_startTagOpen = false;
    return Write(">");
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    enum Kind : uint32_t
    {
        k_other = 0,
        k_file = 1,
        k_folder = 2,
        k_root = 3,
    };
    static const KeywordTable s_kinds = {
        {"uninstall_file", k_file},
        {"uninstall_folder", k_folder},
        {"uninstall", k_root},
    };
    InstallerStatus status = CloseStartTag();
    uint32_t kind = k_other;
    s_kinds.Lookup(name, kind);
    if (kind == k_file || kind == k_folder)
    {
        std::string key;
        for (const char** pair = attributes; pair && *pair; pair += 2)
        {
            if (std::strcmp(pair[0], "path") == 0)
            {
                key = ObjectKey(pair[1]);
                break;
            }
        }
        if (!key.empty())
        {
            const ConflictManager::PathSet& deleted = kind == k_file ? m_deletedFiles : m_deletedFolders;
            // Inside a dropped element the outer drop already holds; a second one would end it
            // early.
            if (deleted.count(key) != 0 && m_skipDepth == k_noSkip)
            {
                m_skipDepth = m_depth;
            }
            // Listed already: the entry is kept as it is and not added again at the end.
            (kind == k_file ? m_createdFiles : m_createdFolders).erase(key);
        }
    }
    if (m_depth >= m_skipDepth)
    {
        ++m_depth;
        return status;
    }
    std::string tag = std::string("<") + name;
    const std::string product = kind == k_root ? ProductName() : std::string();
    for (const char** pair = attributes; pair && *pair; pair += 2)
    {
        tag += std::string(" ") + pair[0] + "=\"" + EscapeForXML(kind == k_root ? product : pair[1], true) +
               "\"";
    }
    status.Merge(Write(tag));
    m_startTagOpen = true;
    ++m_depth;
    return status;
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* text, int length)
{
    if (m_depth >= m_skipDepth)
    {
        return InstallerStatus();
    }
    InstallerStatus status = CloseStartTag();
    status.Merge(Write(EscapeForXML(std::string(text, static_cast<size_t>(length > 0 ? length : 0)), false)));
    return status;
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name)
{
    --m_depth;
    if (m_depth == m_skipDepth)
    {
        m_skipDepth = k_noSkip;
        return InstallerStatus();
    }
    if (m_depth > m_skipDepth)
    {
        return InstallerStatus();
    }
    InstallerStatus status;
    if (m_depth == 0)
    {
        if (m_startTagOpen)
        {
            // A root without content stays without it when nothing is added, so a rewrite reads
            // back exactly as the old file did.
            m_startTagOpen = false;
            status.Merge(Write(m_createdFiles.empty() && m_createdFolders.empty() ? ">" : ">\r\n"));
        }
        status.Merge(WriteUninstallEntries(*this, m_createdFiles, m_createdFolders));
        status.Merge(Write(std::string("</") + name + ">"));
        return status;
    }
    if (m_startTagOpen)
    {
        m_startTagOpen = false;
        return Write(" />");
    }
    return Write(std::string("</") + name + ">");
}
