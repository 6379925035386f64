/*
 * Makes and releases the install state's current repack target for the start and end tag of one
 * element. The setters fill small fields and, when needed, a Named record; Validate checks them,
 * and each later pass builds a new target from them in InternalExecute and hands it to
 * InstallerState. The closing operation releases that target, so the two work as a pair within a
 * pass. The free functions at the end split option texts and build checked paths, which the
 * archive branch uses for its container.
 */
#include "installer/operations/RepackTargetOperationsInternal.h"

#include "core/Error.h"
#include "core/Path.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/DRQTargetInternal.h"
#include "installer/operations/FileTargetInternal.h"
#include "installer/operations/ForkTargetInternal.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <utility>

InstallerStatus OpenRepackTarget::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<OpenRepackTarget> s_attributes = {
        {"type", &OpenRepackTarget::SetRepackType},   {"container", &OpenRepackTarget::SetContainer},
        {"conflict", &OpenRepackTarget::SetConflict}, {"uninstall", &OpenRepackTarget::SetUninstall},
        {"options", &OpenRepackTarget::SetOptions},
    };
    return CreateOperation<OpenRepackTarget>(operation, attributes, s_attributes);
}

InstallerStatus OpenRepackTarget::SetRepackType(const char* value)
{
    static const KeywordTable s_types = {
        {"drq", k_repackTypeDRQ}, {"file", k_repackTypeFile}, {"fork", k_repackTypeFork}};
    const char* word = value ? value : "";
    uint32_t type = m_repackType;
    const bool known = s_types.Lookup(word, type);
    m_repackType = uint8_t(type);
    if (!known)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)",
                word));
    }
    return InstallerStatus();
}

// Container() and Options() return references, so without a Named record they need an empty string
// that outlives the call.
const std::string OpenRepackTarget::s_none;

OpenRepackTarget::Named& OpenRepackTarget::Naming()
{
    if (!m_named)
        m_named = std::make_unique<Named>();
    return *m_named;
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value)
{
    Naming().container = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetConflict(const char* value)
{
    ConflictResolution parsed;
    const InstallerStatus status = parsed.Parse(ExpandAttribute(value).c_str());
    m_conflictStrategy = uint8_t(parsed.m_strategy);
    // An empty message is stored only when the record already exists, where it must replace what
    // an earlier value left; a record is not made just to hold an empty text.
    if (!parsed.m_customMessage.empty() || m_named)
        Naming().conflictMessage = std::move(parsed.m_customMessage);
    return status;
}

InstallerStatus OpenRepackTarget::SetUninstall(const char* value)
{
    UninstallInfo parsed;
    const InstallerStatus status = parsed.SetUninstallType(ExpandAttribute(value).c_str());
    m_uninstallType = uint8_t(parsed.m_type);
    return status;
}

ConflictResolution OpenRepackTarget::Resolution() const
{
    ConflictResolution resolution(m_conflictStrategy);
    if (m_named)
        resolution.m_customMessage = m_named->conflictMessage;
    return resolution;
}

const UninstallInfo& OpenRepackTarget::Uninstall() const
{
    // Indexed directly by m_uninstallType, so the rows must stay in the numeric order of the
    // k_uninstall constants, starting at 0, and a new type needs its own row. The records are
    // static because InternalExecute gives the targets a pointer to them.
    static const UninstallInfo s_records[] = {{.m_type = k_uninstallNormal},
                                              {.m_type = k_uninstallSkip},
                                              {.m_type = k_uninstallDefer},
                                              {.m_type = k_uninstallRecursive}};
    return s_records[m_uninstallType];
}

InstallerStatus OpenRepackTarget::SetOptions(const char* value)
{
    Naming().options = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::Validate()
{
    if (m_repackType == k_repackTypeNone)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
    }
    // Only the archive target is given the options, so the ratio in them is checked for that type
    // alone.
    if (m_repackType == k_repackTypeDRQ)
    {
        if (!DRQTarget::IsUsableCompressionRatio(DRQTarget::CompressionRatio(Options())))
        {
            return InstallerStatus(k_severityError,
                                   FormatLocalized("Invalid compression ratio in \"%s\": it must be a finite "
                                                   "number of 0 or more. {ContactTechSupport} "
                                                   "(OpenRepackTarget::Validate)",
                                                   Options().c_str()));
        }
    }
    return Uninstall().ValidateForFile();
}

InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    // The tag adds no time or space of its own. The target is still made, so that one is current
    // while this pass goes through the block.
    m_installDuration = 0.0f;
    m_diskSpace = 0;
    return InternalExecute();
}

InstallerStatus OpenRepackTarget::ConflictCheck()
{
    InstallerStatus result = InternalExecute();
    if (!result.IsError())
    {
        // InternalExecute has just made this target the current one, so the check runs on the
        // target of this block.
        return InstallerState->GetRepackTarget()->ConflictCheckTarget();
    }
    return result;
}

InstallerStatus OpenRepackTarget::InternalExecute()
{
    RepackTarget* target = nullptr;
    switch (m_repackType)
    {
    case k_repackTypeFile:
        target = new FileTarget(Resolution(), &Uninstall());
        break;
    case k_repackTypeFork:
        target = new ForkTarget(Resolution(), &Uninstall());
        break;
    case k_repackTypeDRQ:
    {
        std::string archivePath;
        // The path is settled before anything is allocated, so a container name that is refused or
        // too long returns with no target to release.
        InstallerStatus joined =
            PathUnderFolder(InstallerState->m_string[InstallerState::k_targetPath], Container(),
                            "OpenRepackTarget::InternalExecute", archivePath);
        if (joined.IsError())
        {
            return joined;
        }
        target = new DRQTarget(archivePath, Resolution(), &Uninstall(), Options());
        break;
    }
    default:
        break;
    }
    if (target == nullptr)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    }
    // Done while the target is still held here; once SetRepackTarget succeeds, the state holds it
    // until CloseRepackTarget releases it.
    target->SetCancelState(GetCancelState());
    InstallerStatus result = InstallerState->SetRepackTarget(target);
    if (result.IsError())
    {
        // The state refused it (a block inside another), so the target is still ours; it has not
        // opened anything yet, so releasing it only deletes it.
        (void)target->ReleaseTarget();
    }
    return result;
}

InstallerStatus CloseRepackTarget::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseRepackTarget>(operation, attributes);
}

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    m_installDuration = 0.0f;
    m_diskSpace = 0;
    return Release();
}

// Undoes the SetRepackTarget of the opening tag in the same pass. Opening makes no target in
// Validate, so the closing Validate does not come here.
InstallerStatus CloseRepackTarget::Release()
{
    return InstallerState->ReleaseRepackTarget();
}

// For example, "TEXTttxt" gives the type 0x54455854 and the creator 0x74747874.
FourCharCodes TypeAndCreator(const std::string& text)
{
    VELMORAN_ASSERT(text.size() == 8);
    return {.m_type = Velmoran::FourCharCode(text.data()),
            .m_creator = Velmoran::FourCharCode(text.data() + 4)};
}

// With "a/1/b/2", k = 0 passes a and 1, k = 1 passes b and 2, and k = 2 finds empty fields and
// ends the loop. With "a/1/b" the last key has no value, so only the first pair is passed. Pairs
// after an empty field are not reached.
void ForEachOption(const std::string& options,
                   const std::function<void(const std::string&, const std::string&)>& pair)
{
    for (uint32_t k = 0;; ++k)
    {
        std::string key = GetDelimitedField(options.c_str(), '/', 2 * k);
        std::string value = GetDelimitedField(options.c_str(), '/', 2 * k + 1);
        if (key.empty() || value.empty())
        {
            return;
        }
        pair(key, value);
    }
}

InstallerStatus JoinPaths(const std::string& folder, const std::string& name, std::string& joined)
{
    char buffer[1025];
    // A path cut to fit would name another file than the one asked for.
    if (Velmoran::File::JoinPath(buffer, sizeof buffer, folder.c_str(), name.c_str()) == nullptr)
    {
        joined.clear();
        return InstallerStatus(k_severityError, FormatLocalized("{PathTooLong}"));
    }
    joined = buffer;
    return InstallerStatus();
}

// For "//data/a" the test sees "data/a". In a name made of separators alone the search finds
// nothing, and min turns npos into the name's length, so the test gets an empty text rather than a
// pointer past the end.
InstallerStatus CheckContainedName(const std::string& name, const char* caller)
{
    // Leading separators are skipped by the join, so they do not make a name absolute here.
    const size_t start = std::min(name.find_first_not_of("\\/"), name.size());
    if (!Velmoran::File::IsContainedName(name.c_str() + start))
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("The name \"%s\" does not stay inside its folder. {ContactTechSupport} (%s)",
                                               name.c_str(), caller));
    }
    return InstallerStatus();
}

InstallerStatus PathUnderFolder(const std::string& folder, const std::string& name, const char* caller,
                                std::string& path)
{
    if (folder.empty())
    {
        path = name;
        return InstallerStatus();
    }
    InstallerStatus result = CheckContainedName(name, caller);
    if (result.IsError())
    {
        // Each failure leaves the path empty, here or in JoinPaths, so an older value cannot be
        // mistaken for the result.
        path.clear();
        return result;
    }
    return JoinPaths(folder, name, path);
}
