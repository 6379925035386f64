// Carries out the "prepatch.lst" of a downloaded archive: after proving the archive is signed
// with the build's archive key, extracts files next to it, deletes files there and launches
// programs there. The whole run happens at construction; the caller reads the status and detail.
//
// Threading: runs entirely on the constructing thread.
#pragma once

#include "archive/KFile.h"

#include <cstdint>
#include <string>

namespace Glint
{

enum PrepatchStatus : int32_t
{
    k_prepatchRunning = 0,
    k_prepatchDone = 1,
    k_prepatchCannotOpen = 3,    // detail: the archive
    k_prepatchNotSigned = 4,     // detail: the archive
    k_prepatchNoList = 5,        // detail: the archive
    k_prepatchExecuteFailed = 7, // detail: the program, or empty for no name
    k_prepatchExtractFailed = 8, // detail: the archive (not held there) or the target, or empty
    k_prepatchDeleteFailed = 9,  // detail: the file, or empty for no name
};

// Kinds of line to skip.
inline constexpr uint32_t k_prepatchSkipExtract = 0x1;
inline constexpr uint32_t k_prepatchSkipDelete = 0x2;
inline constexpr uint32_t k_prepatchSkipExecute = 0x4;

inline constexpr const char* k_prepatchListName = "prepatch.lst";

class Prepatcher
{
public:
    Prepatcher(const std::string& archivePath, uint32_t flags);
    Prepatcher(const Prepatcher&) = delete;
    Prepatcher& operator=(const Prepatcher&) = delete;

    int32_t Status() const { return m_status; }
    const std::string& Detail() const { return m_detail; }
    // The file layer's code when a file of the list could not be written or deleted (the system's
    // words, File::SystemCause, say why); 0 otherwise.
    int32_t FileCode() const { return m_fileCode; }
    // The archive's folder, with its separator: every path of the list is below it.
    const std::string& Folder() const { return m_folder; }

private:
    void Run(KFileArchiveHandle archive);
    void Extract(KFileArchiveHandle archive, const std::string& name);
    void Execute(const std::string& argument);
    void Delete(const std::string& argument);
    // The folder joined with a name of the list; empty when the name would leave the folder.
    std::string Target(const std::string& name) const;
    void Fail(int32_t status, const std::string& detail, int32_t fileCode = 0);

    int32_t m_status = k_prepatchRunning;
    std::string m_archivePath;
    std::string m_folder;
    std::string m_detail;
    int32_t m_fileCode = 0;
    uint32_t m_flags;
};

} // namespace Glint
