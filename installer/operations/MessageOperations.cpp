#include "installer/operations/MessageOperationsInternal.h"

#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/UninstallInfo.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"
#include "installer/services/ProgressBridge.h"

template <typename T>
InstallerStatus Message::CreateOf(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<Message> s_attributes = {{"message", &Message::SetMessage}};
    return CreateOperation<T>(operation, attributes, s_attributes);
}

InstallerStatus Message::StoreMessage(int32_t severity, const char* text)
{
    m_result = InstallerStatus(severity, ExpandAttribute(text));
    return InstallerStatus();
}

InstallerStatus Flunk::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<Flunk>(operation, attributes);
}

InstallerStatus Warn::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<Warn>(operation, attributes);
}

InstallerStatus Log::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<Log>(operation, attributes);
}

InstallerStatus ProgressMessage::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<ProgressMessage> s_attributes = {{"message", &ProgressMessage::SetMessage}};
    return CreateOperation<ProgressMessage>(operation, attributes, s_attributes);
}

InstallerStatus ProgressMessage::SetMessage(const char* text)
{
    m_message = ExpandAttribute(text);
    return InstallerStatus();
}

InstallerStatus ProgressMessage::Execute()
{
    ProgressSheetSetMessage(m_message, "", 1);
    return InstallerStatus();
}

InstallerStatus BeginNonfatal::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOperationWithoutAttributes<BeginNonfatal>(
        operation, attributes, "Unrecognized attribute. {ContactTechSupport} (BeginNonfatal::Create)");
}

InstallerStatus BeginNonfatal::Execute()
{
    InstallerState->IncrementNonfatal();
    return InstallerStatus();
}

InstallerStatus EndNonfatal::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<EndNonfatal>(operation, attributes);
}

InstallerStatus EndNonfatal::Execute()
{
    InstallerState->DecrementNonfatal();
    return InstallerStatus();
}

InstallerStatus FinishInstall::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<FinishInstall>(operation, attributes);
}

InstallerStatus FinishInstall::ConflictCheck()
{
    const std::string path = InstallLog->GetPath();
    if (path.empty())
    {
        return InstallerStatus();
    }
    char folder[1024];
    if (!Velmoran::File::SplitPath(path.c_str(), folder, sizeof folder, nullptr, 0))
    {
        return InstallerStatus();
    }
    // The log's folders are made here, as they are, not as new objects of the install: another
    // run of this player (on another game) may make them at the same moment, and a folder that
    // appeared meanwhile is then the goal reached, where a temporary name of this run's would have
    // nowhere to go. Nor does a run killed here leave a temporary folder beside the user's data.
    // One that cannot be made is left to the checks below to report.
    (void)Velmoran::File::CreateDirectory(folder, true);
    // The folder is laid over, not replaced: under "replace" every other file in it (the logs of
    // other runs and whatever the user keeps there) would be deleted without a word.
    static const ConflictResolution s_overlayFolders(k_conflictOverlayFolders);
    InstallerStatus result;
    result.Merge(ConflictManager->AddFolder(1, folder, k_uninstallInfoRecursive, s_overlayFolders, true));
    // The log file itself is left to the log's own writer, which replaces it with the old entries
    // and the new one in a way the next run can finish or undo. Made and replaced by the install,
    // the old page would live only at its trash name once the new objects are in place, so a run
    // killed before its log is written would leave the next start to delete the history with the
    // trash; and the new page's placeholder, made before the record that names it, would be left
    // beside the user's data for ever by a run killed in between.
    return result.IsError() ? result : InstallerStatus();
}

InstallerStatus FinishInstall::Postflight()
{
    return InstallerStatus(k_severityMessage, FormatLocalized("{InstallSuccessful}"));
}
