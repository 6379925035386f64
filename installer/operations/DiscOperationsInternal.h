// The "disc" element: its start tag makes the operations it encloses read from a disc. In the
// executing pass it finds a mounted volume with the wanted title and check file, or uses the
// installer's own folder when the check file lies there, or else asks the user to insert the
// disc; the volume becomes the install state's source path, against which archives of origin
// "disc" or "source" inside the element are opened. In the preloading pass the installer's
// folder stands in and nobody is asked. The end tag clears the source path again.
//
// Threading: made on the parsing thread; Execute runs on the install thread and blocks it while
// the disc sheet is up on the main thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <string>

class RequestCD final : public FileOperation
{
public:
    // "with_file", "with_title", "name", each expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // Needs a name shown to the user and a title or a check file; a check file must stay inside
    // the volume.
    InstallerStatus Validate() override;
    InstallerStatus Preload() override;
    // A cancelled request cancels the install: severity 4 and the engine's stop flag.
    InstallerStatus Execute() override;

    InstallerStatus SetCheckFile(const char* value);
    InstallerStatus SetVolumeTitle(const char* value);
    InstallerStatus SetDisplayName(const char* value);

    std::string m_checkFile;
    std::string m_volumeTitle;
    std::string m_displayName;
};

class CloseCD final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return ClearSourcePath(); }
    InstallerStatus Execute() override { return ClearSourcePath(); }

private:
    InstallerStatus ClearSourcePath();
};
