// The uninstall file: an XML document listing every file and folder the install created or
// replaced with how a later uninstall treats it (installer/engine/UninstallInfo.h), the localized
// texts an uninstaller needs, and the removal lines that operations queued in the install state
// (registry-compatibility values, the installed-programs entry). "create_uninstall_data" writes
// a new one; "update_uninstall_data" rewrites an existing one through UninstallXMLUpdater,
// keeping its elements, dropping the entries of objects this install deleted and adding those it
// created. The file is an object of its install pass: written under the name the conflict manager
// gives for the pass and put in place with the others at resolution, so it is undone with them.
// Every text that goes into an attribute or an element is escaped, so the file stays well-formed
// whatever names and messages it carries.
//
// Threading: made on the parsing thread; Validate and ConflictCheck run on the main thread,
// Execute on the install thread. An updater lives for one Execute.
#pragma once

#include "installer/engine/ConflictManager.h"
#include "installer/engine/FileOperation.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/XMLParser.h"

#include <cstdint>
#include <string>

// One "<uninstall_file path=... />" line per recorded file, then one "<uninstall_folder ... />"
// per recorded folder, each in the maps' order; the worst write result.
InstallerStatus WriteUninstallEntries(LineWriter& writer, const ConflictManager::PathInfoMap& files,
                                      const ConflictManager::PathInfoMap& folders);

// What both operations share: the file's path below the target folder ("path", expanded) and
// its size.
class UninstallDataOperation : public FileOperation
{
public:
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;

    InstallerStatus SetPath(const char* value);

    std::string m_path;

protected:
    template <typename T>
    static InstallerStatus CreateOf(FileOperation*& operation, const char** attributes);
    // Severity 3 without a path, naming the check.
    InstallerStatus ValidatePath(const char* tag) const;
    // The target path followed by the path.
    std::string FullPath() const;
};

class CreateUninstallData final : public UninstallDataOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return ValidatePath("CreateUninstallData::Validate"); }
    // Registers the file, recorded as "defer" and replacing whatever file is there.
    InstallerStatus ConflictCheck() override;
    // Writes the whole file into the pass's new file; any failure is an error, and a file left
    // unfinished is never put in place.
    InstallerStatus Execute() override;
};

class UpdateUninstallData final : public UninstallDataOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return ValidatePath("UpdateUninstallData::Validate"); }
    // Registers the file when one is there as the pass starts; otherwise there is nothing to
    // update.
    InstallerStatus ConflictCheck() override;
    // Rewrites the old file into the pass's new file. A failure (the old file gone or not
    // well-formed, a write error) is a warning, and the new file is never completed, so the old
    // one stays as it was.
    InstallerStatus Execute() override;

    bool m_nothingToUpdate = false;
};

// Reads an old uninstall file and writes its new text into itself; the text stays in the
// writer's buffer until the caller creates the new file, so an old file that turns out to be
// malformed leaves nothing behind.
class UninstallXMLUpdater final : public XMLParser, public LineWriter
{
public:
    // Takes the conflict manager's net changes of every install pass.
    UninstallXMLUpdater();

protected:
    InstallerStatus BeginParse() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndParse() override { return InstallerStatus(); }

private:
    static constexpr uint32_t k_noSkip = 0xFFFFFFFFu;

    // Writes the ">" that a start tag still lacks.
    InstallerStatus CloseStartTag();

    bool m_startTagOpen = false;
    uint32_t m_skipDepth = k_noSkip; // elements at this depth and deeper are dropped
    uint32_t m_depth = 0;
    ConflictManager::PathInfoMap m_createdFiles;
    ConflictManager::PathInfoMap m_replacedFiles;
    ConflictManager::PathSet m_deletedFiles;
    ConflictManager::PathInfoMap m_createdFolders;
    ConflictManager::PathInfoMap m_replacedFolders;
    ConflictManager::PathSet m_deletedFolders;
};
