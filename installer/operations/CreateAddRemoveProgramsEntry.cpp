/*
 * Turns one element's three attributes into an operation, checks them and passes the finished
 * paths to a platform call that does nothing here. The attribute table sends each value to its
 * setter, Validate refuses the operation when one of the stored strings is empty, and Postflight
 * joins the paths to folders held in the shared installer state. The setters have to run before
 * Validate, because the uninstall line it queues is built from the product they stored.
 */
#include "installer/operations/CreateAddRemoveProgramsEntryInternal.h"

#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

InstallerStatus InstallerCreateAddRemoveProgramsEntry(
    const std::string& /*product*/, const std::string& /*iconFile*/, const std::string& /*uninstaller*/,
    const std::string& /*installFolder*/, const std::string& /*displayedVersion*/, uint64_t /*installedSize*/)
{
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<CreateAddRemoveProgramsEntry> s_attributes = {
        {"product", &CreateAddRemoveProgramsEntry::SetProduct},
        {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
        {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
    };
    return CreateOperation<CreateAddRemoveProgramsEntry>(operation, attributes, s_attributes);
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(const char* value)
{
    // A null value is expanded as empty text. The product goes through the product data, while the
    // two paths go through ExpandAttribute.
    m_product = InstallerProductData->Substitute(value ? value : "");
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetIconPath(const char* value)
{
    m_iconPath = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value)
{
    m_uninstallerPath = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate()
{
    // Stays null when nothing is missing. Only the first gap is reported: with both icon and
    // uninstaller absent, the message names the icon alone.
    const char* missing = nullptr;
    if (m_product.empty())
        missing =
            "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
    else if (m_iconPath.empty())
        missing = "Path to icon file left unspecified. {ContactTechSupport} "
                  "(CreateAddRemoveProgramsEntry::Validate)";
    else if (m_uninstallerPath.empty())
        missing = "Path to uninstaller left unspecified. {ContactTechSupport} "
                  "(CreateAddRemoveProgramsEntry::Validate)";
    if (missing)
    {
        // Returning here keeps a refused element out of the uninstall lines. The message serves as
        // the format itself, so a percent sign added to one would be read as a conversion.
        return InstallerStatus(k_severityError, FormatLocalized(missing));
    }
    // Built whole: a line cut inside its attribute would leave the uninstall file unreadable.
    InstallerState->m_uninstallLines.push_back("<uninstall_add_remove_programs product=\"" +
                                              EscapeXML(m_product) + "\" />");
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration()
{
    m_installDuration = 32768.0f;
    m_diskSpace = 1024;
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight()
{
    // The folders are joined without a separator, so they must bring their own: "/Games/" and
    // "icon.png" give "/Games/icon.png". The uninstaller is looked for below the uninstall path,
    // not the target path.
    const std::string& target = InstallerState->m_string[InstallerState::k_targetPath];
    return InstallerCreateAddRemoveProgramsEntry(
        m_product, target + m_iconPath, InstallerState->m_uninstallPath + m_uninstallerPath, target,
        PageLocalization->Substitute("{DisplayedInstallerVersion}"), InstallerState->m_consumedBytes);
}
