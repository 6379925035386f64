/*
 * Takes one output from its name to a finished file. The name becomes a full path, the conflict
 * manager maps that path to the file to write in the current pass, and it is told when writing
 * starts and completes. Open comes before Close, because it keeps the pass and path that Close
 * reports.
 */
#include "installer/operations/TargetOutputFile.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/RepackTargetOperations.h"

InstallerStatus TargetOutputFile::FullPath(const std::string& name, std::string& path)
{
    return PathUnderFolder(InstallerState->m_string[InstallerState::k_targetPath], name, "RepackTarget", path);
}

InstallerStatus TargetOutputFile::Register(const std::string& name, const UninstallInfo* uninstall,
                                           const ConflictResolution& resolution)
{
    std::string path;
    InstallerStatus result = FullPath(name, path);
    if (result.m_severity >= k_severityError)
    {
        return result;
    }
    return ConflictManager->AddFile(InstallerState->m_installPass, path, *uninstall, resolution, false);
}

InstallerStatus TargetOutputFile::Announce(const std::string& name)
{
    std::string path;
    InstallerStatus result = FullPath(name, path);
    if (result.m_severity < k_severityError)
    {
        ConflictManager->NoteWritingStarted(InstallerState->m_installPass, path);
    }
    return result;
}

InstallerStatus TargetOutputFile::Open(const std::string& name, bool resourceFork)
{
    std::string full;
    InstallerStatus result = FullPath(name, full);
    if (result.m_severity >= k_severityError)
    {
        return result;
    }
    m_pass = InstallerState->m_installPass;
    // The manager is told of the output by its full path, not by the path actually written, so the
    // full one is kept for Close.
    m_registered = full;
    const std::string path = ConflictManager->GetPathForPass(m_pass, full);
    ConflictManager->NoteWritingStarted(m_pass, full);
    return resourceFork ? m_file.OpenRF(path) : m_file.Open(path);
}

InstallerStatus TargetOutputFile::Close(uint32_t bytes)
{
    // 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192. The 64-bit cast keeps the addition
    // from wrapping for sizes near 4 GB.
    InstallerState->m_consumedBytes += (uint64_t(bytes) + 4095) / 4096 * 4096;
    InstallerStatus result = m_file.Close();
    if (result.m_severity < k_severityError)
    {
        ConflictManager->NoteWritingCompleted(m_pass, m_registered);
    }
    return result;
}

InstallerStatus TargetOutputFile::Abort()
{
    InstallerStatus result = m_file.Resize(0);
    result.Merge(m_file.Close());
    return result;
}
