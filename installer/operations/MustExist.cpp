/*
 * Checks that a required file or folder is already in place and turns its absence into a stored
 * result. The attribute setters fill in the path, the type and that result. Validate refuses an
 * incomplete element and supplies the standard error where no text was given, so it has to run
 * before ConflictCheck, which does the looking and returns the stored result when nothing is
 * found.
 */
#include "installer/operations/MustExistInternal.h"

#include "core/File.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/operations/TargetPathInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <array>

InstallerStatus MustExist::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<MustExist> s_attributes = {
        {"path", &MustExist::SetPath},
        {"type", &MustExist::SetItemType},
        {"warning", &MustExist::SetWarning},
        {"error", &MustExist::SetError},
    };
    return CreateOperation<MustExist>(operation, attributes, s_attributes);
}

InstallerStatus MustExist::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus MustExist::SetItemType(const char* value)
{
    static const KeywordTable s_types = {{"file", k_typeFile}, {"folder", k_typeFolder}};
    // A null value becomes an empty word, because the text goes to "%s" in the error as well as to
    // the lookup.
    const char* word = value ? value : "";
    if (!s_types.Lookup(word, m_type))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)",
                            word));
    }
    return InstallerStatus();
}

InstallerStatus MustExist::SetWarning(const char* value)
{
    m_resultWhenMissing = InstallerStatus(k_severityWarning, ExpandAttribute(value));
    return InstallerStatus();
}

InstallerStatus MustExist::SetError(const char* value)
{
    m_resultWhenMissing = InstallerStatus(k_severityError, ExpandAttribute(value));
    return InstallerStatus();
}

InstallerStatus MustExist::Validate()
{
    if (m_path.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    if (m_type == k_typeUnspecified)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    // The default is chosen here rather than in a setter because its text depends on both path and
    // type, and the attributes may come in any order.
    if (!m_resultWhenMissing.IsShown())
    {
        m_resultWhenMissing = InstallerStatus(
            k_severityError,
            FormatLocalized(m_type == k_typeFile ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}",
                            ToNativePath(m_path).c_str()));
    }
    return InstallerStatus();
}

InstallerStatus MustExist::ConflictCheck()
{
    // The choice is made in this pass, so a "folder" element gets through Validate and is refused
    // only if channel 0 holds an archive now.
    return InstallerState->GetArchiveStack(0).empty() ? CheckDisk() : CheckArchives();
}

InstallerStatus MustExist::CheckDisk()
{
    std::string full;
    InstallerStatus joined = JoinTargetPath(m_path, "MustExist::ConflictCheck", full);
    // A path that cannot be joined is reported as its own error, even for an element that asks
    // only for a warning. A result below error severity is dropped and the check goes on.
    if (joined.IsError())
    {
        return joined;
    }
    const bool present = m_type == k_typeFile ? Velmoran::File::IsFile(full.c_str())
                                              : Velmoran::File::IsDirectory(full.c_str());
    return present ? InstallerStatus() : m_resultWhenMissing;
}

InstallerStatus MustExist::CheckArchives()
{
    if (m_type != k_typeFile)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Only 'file' type is supported with an archive. "
                                               "{ContactTechSupport} (MustExist::ConflictCheck)"));
    }
    // Why the open failed does not matter here: any failure means the file is not there.
    DRQFile file;
    // Opening is the whole test and nothing is read. The path is used as written, without the
    // target folder that CheckDisk puts before it.
    const InstallerStatus opened = file.OpenWithMD5(m_path.c_str(), std::array<uint8_t, 16>{});
    (void)file.Close(); // releasing a read unit always succeeds
    return opened.IsShown() ? m_resultWhenMissing : InstallerStatus();
}
