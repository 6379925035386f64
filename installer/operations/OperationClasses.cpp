/*
 * Ties class names to the functions that make their operations. RegisterOperationClasses hands the
 * engine a name and a creator for each class: first the classes with a static Create of their own,
 * then the rows of the placeholder table. A row has no Create, so PlaceholderCreator builds a
 * closure for it that applies the row's attribute rule and makes a PlaceholderOperation.
 */
#include "installer/operations/OperationClasses.h"

#include "installer/engine/FileOperation.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/operations/ArchiveOperationsInternal.h"
#include "installer/operations/BeginInstallInternal.h"
#include "installer/operations/CreateAddRemoveProgramsEntryInternal.h"
#include "installer/operations/CreateFolderInternal.h"
#include "installer/operations/CreateShortcutInternal.h"
#include "installer/operations/DeleteFileInternal.h"
#include "installer/operations/DiscOperationsInternal.h"
#include "installer/operations/LaunchOnShutdownInternal.h"
#include "installer/operations/MessageOperationsInternal.h"
#include "installer/operations/MustExistInternal.h"
#include "installer/operations/PadInstallSizeInternal.h"
#include "installer/operations/PathOperationsInternal.h"
#include "installer/operations/RegistryKeyOperationsInternal.h"
#include "installer/operations/RepackInternal.h"
#include "installer/operations/RepackTargetOperationsInternal.h"
#include "installer/operations/UninstallDataInternal.h"
#include "installer/operations/WindowsOperationsInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KeywordTable.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace
{

// How a placeholder's Create treats attributes.
enum class AttributeRule
{
    // The listed names are accepted, any other is "Unrecognized attribute".
    Listed,
    // Any attribute refuses the element: no operation.
    None,
    // End-of-block operations: attributes are not read.
    Ignored,
};

// One row of the placeholder table. The attribute names matter only under the Listed rule; the
// other two rules never look a name up.
struct PlaceholderClass
{
    // A bare pointer, so the text has to outlive the row, as a string literal does.
    const char* m_name;
    AttributeRule m_rule;
    std::vector<std::string> m_attributes;
};

// Overrides Validate and Execute to succeed at once and leaves the other passes to what
// FileOperation does by default.
class PlaceholderOperation final : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

std::vector<PlaceholderClass> PlaceholderClasses()
{
    using enum AttributeRule;
    return {};
}

// Builds the creator for one row. The closure is called long after the row is gone, so it captures
// its own copies of the name and the rule and shares ownership of the name table; nothing in it
// refers back to the placeholder.
OperationCreator PlaceholderCreator(const PlaceholderClass& placeholder)
{
    // Held by a shared pointer so that copying the closure copies a pointer and not the table.
    auto names = std::make_shared<KeywordTable>();
    for (const std::string& name : placeholder.m_attributes)
    {
        // Only membership counts, so each name gets the same value, which the lookup below
        // discards.
        names->Add(name.c_str(), 0);
    }
    const std::string className = placeholder.m_name;
    const AttributeRule rule = placeholder.m_rule;
    return [names, className, rule](FileOperation*& operation, const char** attributes)
    {
        // The attributes are name and value pairs ended by a null name. A null array and an array
        // that starts with the null name both mean that there are none.
        const bool hasAttributes = attributes != nullptr && attributes[0] != nullptr;
        // This refusal comes before the object is made, so the caller's pointer keeps the value it
        // had.
        if (rule == AttributeRule::None && hasAttributes)
        {
            return InstallerStatus(
                k_severityError, FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s::Create)",
                                                 className.c_str()));
        }
        // Made before the names are checked and handed over even if one is refused, as
        // CreateOperation does for the real classes.
        operation = new PlaceholderOperation;
        InstallerStatus status;
        // Two cases end here: None, which by now is known to have no attributes, and Ignored,
        // whose attributes stay unread.
        if (rule != AttributeRule::Listed)
        {
            return status;
        }
        // Steps over pairs: for "a", "1", "b", "2", null it looks up "a", then "b", then stops at
        // the null. An unknown name does not end the loop, so each one merges its own error into
        // the status.
        for (const char** pair = attributes; pair && *pair; pair += 2)
        {
            uint32_t unused = 0;
            if (!names->Lookup(pair[0], unused))
            {
                status.Merge(InstallerStatus(
                    k_severityError,
                    FormatToString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", pair[0])));
            }
        }
        return status;
    };
}

} // namespace

// The name in each line is plain text that the compiler cannot check against the class beside it,
// so the two have to be changed together.
void RegisterOperationClasses()
{
    RegisterOperationClass("BeginInstall", &BeginInstall::Create);
    RegisterOperationClass("OpenPass", &OpenPass::Create);
    RegisterOperationClass("OpenBasePath", &OpenBasePath::Create);
    RegisterOperationClass("CloseBasePath", &CloseBasePath::Create);
    RegisterOperationClass("OpenSourcePath", &OpenSourcePath::Create);
    RegisterOperationClass("CloseSourcePath", &CloseSourcePath::Create);
    RegisterOperationClass("OpenTargetPath", &OpenTargetPath::Create);
    RegisterOperationClass("CloseTargetPath", &CloseTargetPath::Create);
    RegisterOperationClass("Flunk", &Flunk::Create);
    RegisterOperationClass("Warn", &Warn::Create);
    RegisterOperationClass("Log", &Log::Create);
    RegisterOperationClass("ProgressMessage", &ProgressMessage::Create);
    RegisterOperationClass("BeginNonfatal", &BeginNonfatal::Create);
    RegisterOperationClass("EndNonfatal", &EndNonfatal::Create);
    RegisterOperationClass("FinishInstall", &FinishInstall::Create);
    RegisterOperationClass("OpenArchive", &OpenArchive::Create);
    RegisterOperationClass("CloseArchive", &CloseArchive::Create);
    RegisterOperationClass("RequestCD", &RequestCD::Create);
    RegisterOperationClass("CloseCD", &CloseCD::Create);
    RegisterOperationClass("Repack", &Repack::Create);
    RegisterOperationClass("CreateFolder", &CreateFolder::Create);
    RegisterOperationClass("DeleteFile", &DeleteFile::Create);
    RegisterOperationClass("OpenRepackTarget", &OpenRepackTarget::Create);
    RegisterOperationClass("CloseRepackTarget", &CloseRepackTarget::Create);
    RegisterOperationClass("MustExist", &MustExist::Create);
    RegisterOperationClass("LaunchOnShutdown", &LaunchOnShutdown::Create);
    RegisterOperationClass("PadInstallSize", &PadInstallSize::Create);
    RegisterOperationClass("InstallDirectX", &InstallDirectX::Create);
    RegisterOperationClass("GamesExplorerSupportTask", &GamesExplorerSupportTask::Create);
    RegisterOperationClass("GamesExplorerPlayTask", &GamesExplorerPlayTask::Create);
    RegisterOperationClass("RegisterInGamesExplorer", &RegisterInGamesExplorer::Create);
    RegisterOperationClass("UpdateAddRemoveProgramsVersion", &UpdateAddRemoveProgramsVersion::Create);
    RegisterOperationClass("WindowsFirewallAddApp", &WindowsFirewallAddApp::Create);
    RegisterOperationClass("CreateRegistryKey", &CreateRegistryKey::Create);
    RegisterOperationClass("RemoveRegistryKey", &RemoveRegistryKey::Create);
    RegisterOperationClass("CreateShortcut", &CreateShortcut::Create);
    RegisterOperationClass("CreateUninstallData", &CreateUninstallData::Create);
    RegisterOperationClass("UpdateUninstallData", &UpdateUninstallData::Create);
    RegisterOperationClass("CreateAddRemoveProgramsEntry", &CreateAddRemoveProgramsEntry::Create);
    // The loop keeps the returned vector alive until it ends, and PlaceholderCreator copies what
    // it needs from each row before then.
    for (const PlaceholderClass& placeholder : PlaceholderClasses())
    {
        RegisterOperationClass(placeholder.m_name, PlaceholderCreator(placeholder));
    }
}
