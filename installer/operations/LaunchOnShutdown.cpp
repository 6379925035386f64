/*
 * Carries a path attribute through to the start-up record. Create fills m_path by way of SetPath,
 * Validate checks that it joins to the target folder and keeps the skip option in m_suppressed,
 * and Postflight joins it again and records the full path. Validate has to run first: m_suppressed
 * starts as false, so without it the option would have no effect.
 */
#include "installer/operations/LaunchOnShutdownInternal.h"

#include "installer/operations/OperationCreationInternal.h"
#include "installer/operations/TargetPathInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStartup.h"

InstallerStatus LaunchOnShutdown::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<LaunchOnShutdown> s_attributes = {{"path", &LaunchOnShutdown::SetPath}};
    return CreateOperation<LaunchOnShutdown>(operation, attributes, s_attributes);
}

InstallerStatus LaunchOnShutdown::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Validate()
{
    if (m_path.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
    }
    // Refused here rather than in postflight, where the install could no longer be undone.
    std::string full;
    // Only the check counts here: the joined path is dropped, and Postflight builds its own from
    // m_path.
    InstallerStatus joined = JoinTargetPath(m_path, "LaunchOnShutdown::Validate", full);
    if (joined.IsError())
    {
        return joined;
    }
    m_suppressed = GetStartupOptions().skipPostLaunch;
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Postflight()
{
    if (m_suppressed)
    {
        return InstallerStatus();
    }
    std::string full;
    InstallerStatus joined = JoinTargetPath(m_path, "LaunchOnShutdown::Postflight", full);
    if (joined.IsError())
    {
        // The target folder changed since validation; a warning, as the install is already done.
        joined.m_severity = k_severityWarning;
        return joined;
    }
    SetLaunchOnShutdownPath(full);
    return InstallerStatus();
}
