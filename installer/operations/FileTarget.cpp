/*
 * Carries one output at a time from memory into a plain file through m_output, with
 * m_writePosition as its only other state. ConflictCheckFile registers the name, Preflight
 * announces it and waits for a running application to quit, Open, Write and Close make the file,
 * and Postflight touches the bundle around it. Open starts the position at zero again, so one
 * target can take several outputs in turn. ReleaseTarget deletes the object, which must not be
 * used afterwards.
 */
#include "installer/operations/FileTargetInternal.h"

#include "core/ContainedPath.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "core/WaitClock.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/RepackTargetOperationsInternal.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/ProgressBridge.h"
#include "installer/services/StringUtilities.h"
#include "platform/TreeChanges.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

InstallerStatus FileTarget::ConflictCheckFile(const std::string& name)
{
    return TargetOutputFile::Register(name, m_uninstall, m_conflictResolution);
}

InstallerStatus FileTarget::Preflight(const std::string& name)
{
    std::string full;
    InstallerStatus result = TargetOutputFile::Announce(name);
    result.Merge(TargetOutputFile::FullPath(name, full));
    if (result.IsError())
    {
        return result;
    }
    // The running applications are looked up by native path, while the conflict manager is asked
    // with the internal form.
    const std::string native = ToNativePath(full);
    // The launcher that started this run cannot quit for it; it is replaced while it runs.
    if (ConflictManager->GetPathTypeBeforePass(0, full) == k_pathTypeNothing ||
        !InstallerState->GetRunningApplications().Contains(native.c_str()) ||
        Velmoran::String::FindNoCase(name.c_str(), "Orrenhold Launcher.app", uint32_t(name.size())) !=
            nullptr)
    {
        return InstallerStatus();
    }
    do
    {
        ProgressSheetSetMessage(FormatLocalized("{WaitingForFileClose}"), "", 1);
        Velmoran::WaitClock::Sleep(500);
        ProgressSheetSetMessage("", "", 1);
        Velmoran::WaitClock::Sleep(500);
        // Cancelling is looked at once per round, after both sleeps, so it can take about a second
        // to be noticed.
        if (GetCancelState().IsCancelled())
        {
            return InstallerStatus(k_severityCancelled, FormatLocalized("{FilesMustBeClosed}"));
        }
        // Without a fresh reading the loop condition would keep asking the list from before the
        // wait and never see the application quit.
        InstallerState->GetRunningApplications().Refresh();
    } while (InstallerState->GetRunningApplications().Contains(native.c_str()));
    ProgressSheetSetMessage(FormatLocalized("{PreparingToInstall}"), "", 1);
    return InstallerStatus();
}

InstallerStatus FileTarget::Open(const std::string& name, const std::string& /*inputName*/, uint32_t /*size*/,
                                 const std::string& options)
{
    InstallerStatus result = m_output.Open(name, false);
    if (result.IsError())
    {
        return result;
    }
    ForEachOption(options,
                  [&](const std::string& key, const std::string& value)
                  {
                      // A value of another length is passed over without an error, and the file
                      // then gets no codes from it.
                      if (key == "type_and_creator" && value.size() == 8)
                      {
                          FourCharCodes codes = TypeAndCreator(value);
                          result.Merge(m_output.m_file.SetTypeAndCreator(codes.m_type, codes.m_creator));
                      }
                  });
    m_writePosition = 0;
    return result;
}

// Pieces must arrive in order, since the position is only kept here: writes of 100 and 50 bytes go
// to offsets 0 and 100, and Close is then given 150.
InstallerStatus FileTarget::Write(const void* data, uint32_t size)
{
    InstallerStatus result = m_output.m_file.Overwrite(m_writePosition, size, data);
    m_writePosition += size;
    return result;
}

bool FileTarget::PostflightTouches(const std::string& name)
{
    return strcasecmp(Velmoran::String::FindFileName(name.c_str()), "Info.plist") == 0;
}

InstallerStatus FileTarget::Postflight(const std::string& name)
{
    if (!PostflightTouches(name))
    {
        return InstallerStatus();
    }
    // The name as the element wrote it would be taken against the program's own folder; the
    // bundle that was written lies under the target path.
    std::string full;
    if (TargetOutputFile::FullPath(name, full).IsError())
    {
        return InstallerStatus();
    }
    // Two steps up from the written file: "App.app\Contents\Info.plist" gives "App.app\Contents"
    // and then "App.app". The closing separators are dropped in between so that the second step
    // goes up a level.
    std::string contents = StripTrailingSeparators(GetFolderPart(full.c_str()));
    std::string bundle = ToNativePath(StripTrailingSeparators(GetFolderPart(contents.c_str())));
    if (!bundle.empty())
    {
        // A failure only means the system shows the bundle's old information a while longer. The
        // bundle is touched as itself, by the walk every change takes.
        Velmoran::File::ChangeFolder at;
        if (at.Open(bundle.c_str()) == Velmoran::File::k_changeFolderOpened)
        {
            Velmoran::Platform::NoteTreeChange("utimes", bundle.c_str());
            // A null pair of times sets both access and modification time to the present. The
            // result is not looked at, because the install does not depend on it.
            utimensat(at.Folder(), at.Name(), nullptr, AT_SYMLINK_NOFOLLOW);
        }
    }
    return InstallerStatus();
}

InstallerStatus FileTarget::ReleaseTarget()
{
    delete this;
    return InstallerStatus();
}
