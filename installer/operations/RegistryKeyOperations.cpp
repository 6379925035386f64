/*
 * Turns two kinds of file-list element into changes to single values of the registry-compatibility
 * store. The attribute setters only collect names, root flags and a value in the operation;
 * nothing reaches the store until Postflight, which relies on Validate having turned down an
 * incomplete element. The two classes meet in the uninstall data: CreateRegistryKey::Validate
 * writes a line whose attribute names and decimal flags are the ones RemoveRegistryKey parses. A
 * missing attribute is an error, while a store or delete that fails later is only a warning.
 */
#include "installer/operations/RegistryKeyOperationsInternal.h"

#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"
#include "platform/AliasRecord.h"

#include <vector>

InstallerStatus CreateRegistryKey::Create(FileOperation*& operation, const char** attributes)
{
    // Built on the first call and shared by later ones. A setter runs for an attribute the list
    // gives, so a member whose attribute is absent keeps its default, and Validate recognises the
    // absence by that default.
    static const AttributeParser<CreateRegistryKey> s_attributes = {
        {"key_name", &CreateRegistryKey::SetKeyName},
        {"value_name", &CreateRegistryKey::SetValueName},
        {"where", &CreateRegistryKey::SetRegistryDestination},
        {"string", &CreateRegistryKey::SetString},
        {"dword", &CreateRegistryKey::SetDword},
        {"target_path", &CreateRegistryKey::SetTargetPath},
        {"target_alias", &CreateRegistryKey::SetTargetAlias},
    };
    return CreateOperation<CreateRegistryKey>(operation, attributes, s_attributes);
}

InstallerStatus CreateRegistryKey::SetKeyName(const char* value)
{
    m_keyName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetValueName(const char* value)
{
    m_valueName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value)
{
    static const KeywordTable s_roots = {
        {"parlorin", Velmoran::k_regRootOnline},
        {"machine", Velmoran::k_regRootLocalMachine},
        {"user", Velmoran::k_regRootUser},
    };
    // A null value is looked up as the empty word, which also gives the error text below a valid
    // string to print.
    const char* word = value ? value : "";
    // The lookup writes the flags straight into m_rootFlags. The word is matched as it stands,
    // without the expansion that the other setters apply.
    if (!s_roots.Lookup(word, m_rootFlags))
    {
        return InstallerStatus(
            k_severityError, FormatLocalized("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                             "(CreateRegistryKey::SetRegistryDestination)",
                                             word));
    }
    return InstallerStatus();
}

// Common end of the three setters whose value is text. Type and text are set together, so "dword"
// followed by "string" leaves a string value, and the number left in m_number is not read by
// Postflight.
InstallerStatus CreateRegistryKey::SetText(const char* value, uint32_t type)
{
    m_valueType = type;
    m_text = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetString(const char* value)
{
    return SetText(value, k_registryValueString);
}

InstallerStatus CreateRegistryKey::SetDword(const char* value)
{
    // Setting the type is what makes Postflight read m_number; text from an earlier attribute
    // stays in m_text unused.
    m_valueType = k_registryValueDword;
    m_number = static_cast<uint32_t>(ExpandNumberAttribute(value));
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetTargetPath(const char* value)
{
    return SetText(value, k_registryValueTargetPath);
}

InstallerStatus CreateRegistryKey::SetTargetAlias(const char* value)
{
    return SetText(value, k_registryValueTargetAlias);
}

// Reports the first gap only, in the order of the tests. The value itself is not tested: string=""
// sets the type and so passes as an empty string, whereas an empty key or value name is refused.
InstallerStatus CreateRegistryKey::Validate()
{
    const char* missing = nullptr;
    if (m_rootFlags == 0)
        missing = "Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (m_valueType == k_registryValueNone)
        missing = "Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (m_keyName.empty())
        missing = "Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (m_valueName.empty())
        missing = "Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    // Returning here keeps an incomplete element out of the uninstall data. Past this point a line
    // is appended on each call, so a second call on the same operation would queue it twice.
    if (missing)
    {
        return InstallerStatus(k_severityError, FormatLocalized(missing));
    }
    // Built whole rather than into a bounded buffer: a line cut inside an attribute would leave
    // the uninstall file that carries it unreadable.
    InstallerState->m_uninstallLines.push_back("<remove_registry_key key=\"" + EscapeXML(m_keyName) +
                                              "\" value=\"" + EscapeXML(m_valueName) + "\" flags=\"" +
                                              std::to_string(m_rootFlags) + "\" />");
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed figures, whatever the kind or length of the value.
    m_installDuration = 1024.0f;
    m_diskSpace = 256;
    return InstallerStatus();
}

// Builds the warning that the Postflight exits share; the tag tells which step gave up, since the
// message is otherwise the same for them.
InstallerStatus CreateRegistryKey::Failure(const char* tag) const
{
    return InstallerStatus(k_severityWarning, FormatLocalized("{CouldntCreateRegistryKey%s%s} (%s)",
                                                              m_keyName.c_str(), m_valueName.c_str(), tag));
}

InstallerStatus CreateRegistryKey::Postflight()
{
    const char* key = m_keyName.c_str();
    const char* name = m_valueName.c_str();
    // A copy, because a target path is made absolute below while m_text keeps the path relative to
    // the target folder.
    std::string text = m_text;
    switch (m_valueType)
    {
    // A number needs no text, so this case finishes on its own; the other kinds leave the switch
    // with their text ready.
    case k_registryValueDword:
        if (!KRegSaveValue(key, name, m_rootFlags, m_number, 1))
            return Failure("CreateRegistryKey::Postflight");
        return InstallerStatus();
    case k_registryValueTargetPath:
    case k_registryValueTargetAlias:
        // The full path, so the value names the object wherever the list put it.
        text = ToNativePath(InstallerState->m_string[InstallerState::k_targetPath] + m_text);
        break;
    case k_registryValueString:
        break;
    // Without a value type there is nothing to store. Validate has already refused such an
    // element.
    default:
        return InstallerStatus();
    }
    // Plain strings and target paths are both saved as strings from here; only an alias goes on to
    // be turned into binary data.
    if (m_valueType != k_registryValueTargetAlias)
    {
        if (!KRegSaveString(key, name, m_rootFlags, text.c_str(), 1))
            return Failure("CreateRegistryKey::Postflight");
        return InstallerStatus();
    }
    std::vector<uint8_t> record;
    if (!Velmoran::Platform::MakeAliasRecord(text.c_str(), record))
        return Failure("CreateRegistryKey::Postflight/aliasWithPath");
    // A record without bytes counts as a failure, with a tag of its own, so no empty value is
    // stored in place of an alias.
    if (record.empty())
        return Failure("CreateRegistryKey::Postflight/alias data");
    if (!KRegSaveData(key, name, m_rootFlags, record.data(), static_cast<uint32_t>(record.size()), 0))
        return Failure("CreateRegistryKey::Postflight/KRegSaveData");
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Create(FileOperation*& operation, const char** attributes)
{
    // "key", "value" and "flags" must match the line that CreateRegistryKey::Validate writes. That
    // line has no "optional", so a value that can't be deleted at uninstall gives a warning.
    static const AttributeParser<RemoveRegistryKey> s_attributes = {
        {"key", &RemoveRegistryKey::SetKey},
        {"value", &RemoveRegistryKey::SetValue},
        {"flags", &RemoveRegistryKey::SetFlags},
        {"optional", &RemoveRegistryKey::SetOptional},
    };
    return CreateOperation<RemoveRegistryKey>(operation, attributes, s_attributes);
}

InstallerStatus RemoveRegistryKey::SetKey(const char* value)
{
    m_keyName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::SetValue(const char* value)
{
    m_valueName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::SetFlags(const char* value)
{
    // Takes the number that std::to_string wrote into the uninstall line, not a keyword such as
    // "user". A result of 0 reads as not given in Validate.
    m_rootFlags = static_cast<uint32_t>(ExpandNumberAttribute(value));
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::SetOptional(const char* value)
{
    // Any number but 0 makes the element optional.
    m_optional = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

// Unlike its counterpart it queues nothing: a removal leaves no line in the uninstall data.
InstallerStatus RemoveRegistryKey::Validate()
{
    const char* missing = nullptr;
    if (m_rootFlags == 0)
        missing = "Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    else if (m_keyName.empty())
        missing = "Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    else if (m_valueName.empty())
        missing = "Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    if (missing)
    {
        return InstallerStatus(k_severityError, FormatLocalized(missing));
    }
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Postflight()
{
    // The delete stands first so that it is attempted for an optional element too; with the
    // operands swapped, the short circuit would skip it.
    if (KRegDeleteValue(m_keyName.c_str(), m_valueName.c_str(), m_rootFlags) || m_optional)
    {
        return InstallerStatus();
    }
    return InstallerStatus(k_severityWarning, FormatLocalized("{ErrorRemovingRegistryKey%s%s}",
                                                              m_keyName.c_str(), m_valueName.c_str()));
}
