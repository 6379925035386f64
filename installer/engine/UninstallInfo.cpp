/*
 * Turns an uninstall type from its keyword into a stored number, checks it against the kind of
 * object, and turns it back into attribute text. SetUninstallType leaves m_optionMessage alone, so
 * a message without recursion is found only when ValidateForFile or ValidateForFolder runs.
 * ToAttributes does not check again: it drops the message of a type that is not recursive.
 */
#include "installer/engine/UninstallInfo.h"

#include "core/Error.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/StringUtilities.h"

const UninstallInfo k_uninstallInfoNormal{.m_type = k_uninstallNormal};
const UninstallInfo k_uninstallInfoDefer{.m_type = k_uninstallDefer};
const UninstallInfo k_uninstallInfoRecursive{.m_type = k_uninstallRecursive};

InstallerStatus UninstallInfo::SetUninstallType(const char* text)
{
    static const KeywordTable s_types = {
        {"normal", k_uninstallNormal},
        {"skip", k_uninstallSkip},
        {"defer", k_uninstallDefer},
        {"recursive", k_uninstallRecursive},
    };
    // A null text becomes "", which is no keyword of the table, so it is refused like an unknown
    // word.
    const char* word = text ? text : "";
    uint32_t type = k_uninstallNormal;
    if (!s_types.Lookup(word, type))
    {
        // A type set earlier does not survive a bad word.
        m_type = k_uninstallNormal;
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
                word));
    }
    m_type = type;
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFile() const
{
    // Recursion is tested first because CheckMessage would tell the user that a message needs a
    // recursive folder, which is the wrong complaint for a recursive file.
    if (m_type == k_uninstallRecursive)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("You can only use recursive uninstallation on folders. {ContactTechSupport} "
                            "(UninstallInfo::ValidateForFile)"));
    }
    return CheckMessage("UninstallInfo::ValidateForFile");
}

InstallerStatus UninstallInfo::ValidateForFolder() const
{
    return m_type == k_uninstallRecursive ? InstallerStatus()
                                          : CheckMessage("UninstallInfo::ValidateForFolder");
}

InstallerStatus UninstallInfo::CheckMessage(const char* tag) const
{
    if (m_optionMessage.empty())
    {
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError,
                           FormatLocalized("You can only assign a message (such as \"%s\") to a recursively "
                                           "uninstalled folder. {ContactTechSupport} (%s)",
                                           m_optionMessage.c_str(), tag));
}

std::string UninstallInfo::ToAttributes() const
{
    switch (m_type)
    {
    case k_uninstallNormal:
        return "";
    case k_uninstallSkip:
        return "type=\"skip\"";
    case k_uninstallDefer:
        return "type=\"defer\"";
    case k_uninstallRecursive:
        if (m_optionMessage.empty())
        {
            return "type=\"recursive\"";
        }
        // Not formatted into a bounded buffer: a cut could drop the closing quote. Line breaks and
        // tabs go as references, since a reader turns them into blanks inside an attribute.
        std::string message;
        // Escaping comes before the references are added; the other way round, the ampersand of
        // "&#10;" would itself be escaped. A message of "a", a line feed and "b" ends up as
        // a&#10;b.
        for (char character : EscapeXML(m_optionMessage))
        {
            switch (character)
            {
            case '\n':
                message += "&#10;";
                break;
            case '\r':
                message += "&#13;";
                break;
            case '\t':
                message += "&#9;";
                break;
            default:
                message += character;
            }
        }
        return "type=\"recursive\" option_message=\"" + message + "\"";
    }
    // Each case above returns, so this is reached only when m_type, a plain number, holds none of
    // the four types.
    Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
}
