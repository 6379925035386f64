/*
 * Points the install state's source path at a disc and takes it away again. RequestCD::Validate
 * insists on a displayed name and at least one means of recognising the disc. Execute then tries a
 * mounted volume, the installer's folder and the insert sheet in that order, and the first hit
 * becomes the source path. The two operations share nothing but that path, so CloseCD has to run
 * after the operations that read from the disc.
 */
#include "installer/operations/DiscOperationsInternal.h"

#include "core/File.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/operations/RepackTargetOperationsInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "platform/Volumes.h"

InstallerStatus RequestCD::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<RequestCD> s_attributes = {
        {"with_file", &RequestCD::SetCheckFile},
        {"with_title", &RequestCD::SetVolumeTitle},
        {"name", &RequestCD::SetDisplayName},
    };
    return CreateOperation<RequestCD>(operation, attributes, s_attributes);
}

InstallerStatus RequestCD::SetCheckFile(const char* value)
{
    m_checkFile = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RequestCD::SetVolumeTitle(const char* value)
{
    m_volumeTitle = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RequestCD::SetDisplayName(const char* value)
{
    m_displayName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RequestCD::Validate()
{
    if (m_displayName.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    if (m_checkFile.empty() && m_volumeTitle.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    // A title alone is enough to recognise a disc, so an empty check file is not an error here and
    // the containment test is skipped for it.
    if (!m_checkFile.empty())
    {
        return CheckContainedName(m_checkFile, "RequestCD::Validate");
    }
    return InstallerStatus();
}

InstallerStatus RequestCD::Preload()
{
    return InstallerState->SetSourcePath(GetBootstrapFolder());
}

InstallerStatus RequestCD::Execute()
{
    // The containment test runs again right before the name is joined to folders, so a name
    // leading out of the volume stops the operation here even when Validate was not called.
    if (!m_checkFile.empty())
    {
        InstallerStatus contained = CheckContainedName(m_checkFile, "RequestCD::Execute");
        if (contained.IsError())
        {
            return contained;
        }
    }
    const std::string volume =
        Velmoran::Platform::FindMountedVolume(m_volumeTitle, ToNativePath(m_checkFile));
    if (!volume.empty())
    {
        return InstallerState->SetSourcePath(ToInternalPath(volume));
    }
    // A check file beside the installer makes the installer's folder the disc.
    const std::string beside =
        ToInternalPath(FormatToString("%s%s", GetBootstrapFolder(), m_checkFile.c_str()));
    // Without a check file the joined path is just the installer's folder, so a disc known by
    // title alone is not looked for here.
    if (!m_checkFile.empty() && Velmoran::File::IsFile(beside.c_str()))
    {
        return InstallerState->SetSourcePath(GetBootstrapFolder());
    }
    // No sound is played for the disc swap on this platform.
    const std::string inserted = InstallerRequestCD(m_volumeTitle, m_checkFile, m_displayName);
    if (!inserted.empty())
    {
        // The answer is made to end in a separator, as the installer's folder does, which is
        // joined with the check file above without one in between.
        return InstallerState->SetSourcePath(AppendIfMissing(ToInternalPath(inserted), '\\'));
    }
    InstallerEngine->Cancel();
    return InstallerStatus(k_severityCancelled, FormatLocalized("{InstallCanceled}"));
}

InstallerStatus CloseCD::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseCD>(operation, attributes);
}

InstallerStatus CloseCD::ClearSourcePath()
{
    InstallerState->m_string[InstallerState::k_sourcePath].clear();
    return InstallerStatus();
}
