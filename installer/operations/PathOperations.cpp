/*
 * Keeps the base, source and target paths and the pass number of the shared InstallerState in step
 * with the file list. An opening operation stores a path and a closing one empties it, so a path
 * holds for the operations listed between the two. Locations are kept as numbers from parsing on
 * and turned into folders anew in each pass through GetLocationFolder, which also guards the
 * folder. OpenPass raises the pass number, and its Validate caps it.
 */
#include "installer/operations/PathOperationsInternal.h"

#include "core/ContainedPath.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerFoldersInternal.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"

namespace
{

// Finds the folder without guarding it. An empty folder is a valid answer, as for "root", so
// failure shows only in the return value. On false the caller's string is left untouched.
bool LookUpLocationFolder(uint32_t location, std::string& folder)
{
    switch (location)
    {
    case k_locationRoot:
        folder.clear();
        return true;
    case k_locationUser:
        folder = InstallerState->m_installPath;
        return true;
    case k_locationUninstall:
        folder = InstallerState->m_uninstallPath;
        return true;
    case k_locationDesktop:
        folder = InstallerGetDesktopFolder();
        return true;
    case k_locationStartMenu:
        folder = InstallerGetStartMenuFolder();
        return true;
    case k_locationStartMenuUser:
        folder = InstallerGetUserStartMenuFolder();
        return true;
    case k_locationMyDocumentsUser:
        folder = InstallerGetUserDocumentsFolder();
        return true;
    case k_locationAppDataUser:
        folder = InstallerGetUserAppDataFolder();
        return true;
    case k_locationAppDataCommon:
        folder = InstallerGetCommonAppDataFolder();
        return true;
    default:
        return false;
    }
}

} // namespace

bool GetLocationFolder(uint32_t location, std::string& folder)
{
    if (!LookUpLocationFolder(location, folder))
        return false;
    // Whatever an operation changes below its location's folder stays inside that folder; "root"
    // names no folder and is absolute by design.
    Velmoran::File::GuardFolder(folder.c_str());
    return true;
}

InstallerStatus OpenBasePath::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<OpenBasePath> s_attributes = {{"path", &OpenBasePath::SetPath}};
    return CreateOperation<OpenBasePath>(operation, attributes, s_attributes);
}

InstallerStatus OpenBasePath::SetPath(const char* value)
{
    // Expanded once, at parse time, so Preload and Execute both set the same text.
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenBasePath::SetBasePath()
{
    return InstallerState->SetBasePath(m_path);
}

InstallerStatus CloseBasePath::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseBasePath>(operation, attributes);
}

InstallerStatus CloseBasePath::ClearBasePath()
{
    // Empties the string directly instead of going through SetBasePath, so closing cannot fail,
    // even when no base path is set. The source and target closers below work the same way.
    InstallerState->m_string[InstallerState::k_basePath].clear();
    return InstallerStatus();
}

// T is the class that gets made, while the table's setters belong to the common base, to which
// CreateOperation casts the new object. Each T has its own static table. The definition stands in
// this file, so the Create methods that instantiate it have to stay here too.
template <typename T>
InstallerStatus OpenSourceOrTargetPath::CreateOf(FileOperation*& operation, const char** attributes)
{
    // "destination" is an older name of "location".
    static const AttributeParser<OpenSourceOrTargetPath> s_attributes = {
        {"destination", &OpenSourceOrTargetPath::SetLocation},
        {"location", &OpenSourceOrTargetPath::SetLocation},
    };
    return CreateOperation<T>(operation, attributes, s_attributes);
}

InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value)
{
    static const KeywordTable s_locations = {
        {"root", k_locationRoot},
        {"user", k_locationUser},
        {"uninstall", k_locationUninstall},
        {"desktop", k_locationDesktop},
        {"start_menu", k_locationStartMenu},
        {"start_menu_user", k_locationStartMenuUser},
        {"my_documents_user", k_locationMyDocumentsUser},
        {"appdata_user", k_locationAppDataUser},
        {"appdata_common", k_locationAppDataCommon},
    };
    // The word is used in the error text as well, so null is turned into an empty string first.
    const char* word = value ? value : "";
    if (!s_locations.Lookup(word, m_location))
    {
        return InstallerStatus(
            k_severityError,
            FormatToString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", word));
    }
    return InstallerStatus();
}

InstallerStatus OpenSourceOrTargetPath::Validate()
{
    // Without this check a missing location would reach the default case of LookUpLocationFolder
    // and be reported as an unknown location. Here it gets a text of its own.
    if (m_location == k_locationNone)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    }
    return InternalExecute();
}

// Shared by all the passes that set a path. The folder is looked up when the pass runs, so "user"
// and "uninstall" follow the paths that the install state holds at that moment. The virtual
// SetPath then decides whether the folder becomes the source or the target, and its result,
// including a refusal, goes back to the engine.
InstallerStatus OpenSourceOrTargetPath::InternalExecute()
{
    std::string folder;
    if (!GetLocationFolder(m_location, folder))
    {
        return ErrorResult("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    return SetPath(folder);
}

InstallerStatus OpenSourcePath::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<OpenSourcePath>(operation, attributes);
}

InstallerStatus OpenSourcePath::SetPath(const std::string& folder)
{
    return InstallerState->SetSourcePath(folder);
}

InstallerStatus OpenTargetPath::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOf<OpenTargetPath>(operation, attributes);
}

InstallerStatus OpenTargetPath::SetPath(const std::string& folder)
{
    return InstallerState->SetTargetPath(folder);
}

InstallerStatus CloseSourcePath::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseSourcePath>(operation, attributes);
}

InstallerStatus CloseSourcePath::ClearPath()
{
    InstallerState->m_string[InstallerState::k_sourcePath].clear();
    return InstallerStatus();
}

InstallerStatus CloseTargetPath::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseTargetPath>(operation, attributes);
}

InstallerStatus CloseTargetPath::ClearPath()
{
    InstallerState->m_string[InstallerState::k_targetPath].clear();
    return InstallerStatus();
}

InstallerStatus OpenPass::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOperationWithoutAttributes<OpenPass>(
        operation, attributes, "Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)");
}

// Counts first and compares afterwards, so the limit itself is allowed: a counter that reaches
// 1000 is accepted and one that reaches 1001 is refused. A refused pass has still been counted, so
// a further one in the same engine pass is refused as well.
InstallerStatus OpenPass::Validate()
{
    (void)Count(); // always succeeds
    if (InstallerState->m_installPass > k_passLimit)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("The file list has more than %u passes. {ContactTechSupport} "
                                               "(OpenPass::Validate)",
                                               k_passLimit));
    }
    return InstallerStatus();
}

// Every handler that calls this has to raise the number by exactly one. If one engine pass skipped
// a count, the operations after it would run under a different install pass number there than in
// the other passes.
InstallerStatus OpenPass::Count()
{
    ++InstallerState->m_installPass;
    return InstallerStatus();
}
