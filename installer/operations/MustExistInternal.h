// "must_exist": a file or folder that has to be there before the install may go ahead. The
// conflict-check pass looks for it below the target folder, or, while channel 0's search list
// holds archives (in that pass only those of the global stack, from "reuse_archive"), inside the
// open archives by name. It reports the element's warning or error text, or the standard
// "missing" error, when the object is not there. What earlier operations of the same install
// will create does not count: the test sees the disk and the archives as they are.
//
// Threading: made on the parsing thread; Validate and ConflictCheck run on the main thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

class MustExist final : public FileOperation
{
public:
    // Of m_type.
    static constexpr uint32_t k_typeUnspecified = 0;
    static constexpr uint32_t k_typeFile = 1;
    static constexpr uint32_t k_typeFolder = 2;

    // "path", "warning" and "error" expanded; "type" ("file", "folder") as written. The later of
    // "warning" and "error" decides the result when missing.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // A missing path or type is an error; without "warning" or "error" the result when missing
    // becomes the standard error naming the path as written.
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetPath(const char* value);
    InstallerStatus SetItemType(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetError(const char* value);

    // Internal form, relative to the target folder (whole when there is none).
    std::string m_path;
    uint32_t m_type = k_typeUnspecified;
    InstallerStatus m_resultWhenMissing;

private:
    InstallerStatus CheckDisk();
    InstallerStatus CheckArchives();
};
