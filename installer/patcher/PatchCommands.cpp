/*
 * Turns the text of the patch command file into settings and pass-or-fail conditions.
 * ReadPatchCommands fetches the bytes; ParsePatchCommands takes them line by line, looks the first
 * word up in CommandKeywords and hands the rest to HandleCommand. Settings go partly into the
 * caller's PatchCommands and partly into the shared s_patcher, while conditions answer with a
 * status, and the first error ends the reading. Rules that depend on several lines, such as the
 * check of the major version, run after the last line. CheckListedName and UnsafePathError also
 * serve the code that reads other lists of names.
 */
#include "installer/patcher/PatchCommandsInternal.h"

#include "core/Error.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/System.h"
#include "installer/patcher/ComponentLocatorInternal.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/LineReader.h"
#include "installer/services/StringUtilities.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

using namespace Velmoran;

namespace
{

// Numbering starts at 1, so the 0 that ParsePatchCommands starts a lookup from is no keyword. A
// new keyword needs a value here, a row in CommandKeywords and a case in HandleCommand: without
// the row its lines are skipped, without the case they are accepted and do nothing.
enum Keyword : uint32_t
{
    k_patchIndex = 1,
    k_fileVersionLessThan,
    k_fileVersionEqualTo,
    k_fileVersionNotEqualTo,
    k_productVersionLessThan,
    k_productVersionEqualTo,
    k_productVersionNotEqualTo,
    k_setLauncher,
    k_language,
    k_test,
    k_componentPatch,
    k_universal,
    k_targetVersion,
    k_patchVersion,
    k_closedBetaHack,
    k_ignoreBackupDrq,
    k_fixFonts,
    k_component,
    k_componentVersionLessThan,
    k_componentVersionEqualTo,
    k_componentVersionNotEqualTo,
    k_toolsPatch,
    k_repairlist,
    k_productCode,
    k_baseBuild,
    k_orhPatchIndex,
    k_installBuild,
};

// Built on the first call and shared by later ones, so the returned reference stays valid between
// calls.
const KeywordTable& CommandKeywords()
{
    static const KeywordTable s_keywords = {
        {"PatchIndex", k_patchIndex},
        {"FileVersionLessThan", k_fileVersionLessThan},
        {"FileVersionEqualTo", k_fileVersionEqualTo},
        {"FileVersionNotEqualTo", k_fileVersionNotEqualTo},
        {"ProductVersionLessThan", k_productVersionLessThan},
        {"ProductVersionEqualTo", k_productVersionEqualTo},
        {"ProductVersionNotEqualTo", k_productVersionNotEqualTo},
        {"SetLauncher", k_setLauncher},
        {"Language", k_language},
        {"Test", k_test},
        {"ComponentPatch", k_componentPatch},
        {"Universal", k_universal},
        {"TargetVersion", k_targetVersion},
        {"PatchVersion", k_patchVersion},
        {"ClosedBetaHack", k_closedBetaHack},
        {"IgnoreBackupDrq", k_ignoreBackupDrq},
        {"FixFonts", k_fixFonts},
        {"Component", k_component},
        {"ComponentVersionLessThan", k_componentVersionLessThan},
        {"ComponentVersionEqualTo", k_componentVersionEqualTo},
        {"ComponentVersionNotEqualTo", k_componentVersionNotEqualTo},
        {"ToolsPatch", k_toolsPatch},
        {"Repairlist", k_repairlist},
        {"ProductCode", k_productCode},
        {"BaseBuild", k_baseBuild},
        {"OrhPatchIndex", k_orhPatchIndex},
        {"InstallBuild", k_installBuild},
    };
    return s_keywords;
}

// What a path of a condition or of SetLauncher is relative to.
constexpr const char* k_installPathPrefix = "$(InstallPath)\\";
// Counted without the terminating zero: 2 for "$(", 11 for the word, 1 for ")" and 1 for the
// backslash. It must follow any change of the prefix, or WithoutInstallPath would stop matching
// it.
constexpr uint32_t k_installPathPrefixLength = 15;

// The prefix must match exactly, case included; other paths come back whole.
// "$(InstallPath)\Data\a.drq" gives "Data\a.drq", and a path shorter than the prefix just fails
// the comparison.
std::string WithoutInstallPath(const std::string& path)
{
    if (path.compare(0, k_installPathPrefixLength, k_installPathPrefix) == 0)
        return path.substr(k_installPathPrefixLength);
    return path;
}

// A decimal number as C's atoi reads it (blanks, a sign, digits), but never past 32 bits: false
// when the digits do not fit, with `digits` holding them as written.
bool ReadDecimal(const char* text, int32_t& value, std::string& digits)
{
    const char* start = text;
    // These are the blanks strtoll skips by itself; skipping them here keeps them out of `digits`.
    while (*start == ' ' || (*start >= '\t' && *start <= '\r'))
        ++start;
    const char* end = start;
    if (*end == '+' || *end == '-')
        ++end;
    while (*end >= '0' && *end <= '9')
        ++end;
    // Set before the range test, so that a caller can quote the bad number without the text after
    // it: "99999999999 abc" leaves "99999999999".
    digits.assign(start, end);
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // fail a good number. Text without digits converts to 0 and counts as read.
    errno = 0;
    const long long number = std::strtoll(start, nullptr, 10);
    // A number such as 3000000000 fits long long and raises no ERANGE, hence the explicit limits.
    // On failure `value` keeps what it held.
    if (errno == ERANGE || number > INT32_MAX || number < INT32_MIN)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// Accepts 2 up to GetMaxPatchIndex() and stores one less: "PatchIndex 3" leaves 2 when the maximum
// is at least 3. Other numbers, 1 included, are errors.
InstallerStatus SetPatchIndex(const std::string& argument, PatchCommands& commands)
{
    int32_t n = 0;
    std::string digits;
    if (!ReadDecimal(argument.c_str(), n, digits))
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Invalid PatchIndex \"%s\". {ContactTechSupport}", digits.c_str()));
    // Replaced below when the number is in range; otherwise it stays as written in the file.
    commands.patchIndex = n;
    if (n > 1 && n <= static_cast<int32_t>(GetMaxPatchIndex()))
    {
        commands.patchIndex = n - 1;
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError,
                           FormatLocalized("Invalid PatchIndex \"%d\". {ContactTechSupport}", n));
}

// Takes the text between quotes or, without a leading quote, the first word, up to 255 bytes
// either way. An argument with no text leaves the launcher empty, which is a success.
InstallerStatus SetLauncher(const std::string& argument, PatchCommands& commands, uint32_t line)
{
    char path[256] = {};
    // sscanf counts conversions, so the result is 1 even when the closing quote is missing. The
    // width leaves one byte of `path` for the terminating zero.
    const int read = argument.starts_with('"') ? std::sscanf(argument.c_str() + 1, "%255[^\"]\"", path)
                                               : std::sscanf(argument.c_str(), "%255s", path);
    commands.launcher = read == 1 ? WithoutInstallPath(path) : std::string();
    // The launcher is opened from the game folder when the updater quits.
    if (!commands.launcher.empty() && !File::IsContainedName(commands.launcher.c_str()))
    {
        // Copied before the field is cleared: the message needs the refused name, but `commands`
        // must not keep it.
        const std::string launcher = commands.launcher;
        commands.launcher.clear();
        return UnsafePathError(launcher, k_patchCommandFile, line);
    }
    return InstallerStatus();
}

// Judges the length of the first word and stores nothing. Reading stops after four characters, so
// "enUS" passes and "en" fails.
InstallerStatus CheckLanguage(const std::string& argument)
{
    char code[5] = {};
    if (std::sscanf(argument.c_str(), "%4s", code) == 1 && String::Length(code) == 4)
        return InstallerStatus();
    return InstallerStatus(
        k_severityError,
        FormatLocalized("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)",
                        argument.c_str()));
}

// Passes when one of the records decoded from the game's executable carries the given product
// code. It passes too when decoding fails, since there is then nothing to compare; records without
// a match give the mismatch error.
InstallerStatus CheckProductCode(const std::string& gameFolder, const std::string& argument)
{
    if (argument.size() > 4)
        return InstallerStatus(k_severityError, FormatLocalized("{InvalidProductCode} {ContactTechSupport}"));
    const Version::AbsolutePathLocator locator(AppendIfMissing(gameFolder, '\\') + GetGameAppName(),
                                               k_decodeExecutableVersion);
    ComponentRecordList records;
    if (!locator.Decode(records))
        return InstallerStatus();
    const ComponentCode code = ComponentCode::FromString(argument);
    for (const ComponentRecord& record : records)
    {
        if (ComponentCodeEqual(record.product, code))
            return InstallerStatus();
    }
    return InstallerStatus(k_severityError, FormatLocalized("{ProductCodesMismatch}"));
}

// One buffer serves all calls, so a second Repairlist line replaces the text of the first.
void SetRepairList(const std::string& argument)
{
    // The core keeps only the pointer.
    static char s_repairList[1024];
    String::Copy(s_repairList, argument.c_str(), sizeof s_repairList);
    SetRepairListPath(s_repairList);
}

// The failure text of a comparison: the name, the expected and then the installed version.
InstallerStatus ComparisonError(const char* text, const char* name, const VersionNumber& e,
                                const VersionNumber& i)
{
    // `text` must hold one %s and then eight %d, in this order. CheckVersionNotEqualTo shows four
    // numbers and so builds its own message.
    return InstallerStatus(k_severityError,
                           FormatLocalized(text, name, e[0], e[1], e[2], e[3], i[0], i[1], i[2], i[3]));
}

// Commands that can fail return the status of their helper; the others store a value and leave the
// switch for the plain success at the end. Values are stored at once, in file order, so when a
// setting is repeated the later line wins.
InstallerStatus HandleCommand(uint32_t keyword, const std::string& gameFolder, const std::string& argument,
                              PatchCommands& commands, uint32_t line)
{
    switch (keyword)
    {
    case k_patchIndex:
    case k_orhPatchIndex:
        return SetPatchIndex(argument, commands);
    case k_fileVersionLessThan:
        return CheckFileVersion(gameFolder, argument, GetFileVersion, CheckVersionLessThan, line);
    case k_fileVersionEqualTo:
        return CheckFileVersion(gameFolder, argument, GetFileVersion, CheckVersionEqualTo, line);
    case k_fileVersionNotEqualTo:
        return CheckFileVersion(gameFolder, argument, GetFileVersion, CheckVersionNotEqualTo, line);
    case k_productVersionLessThan:
        return CheckFileVersion(gameFolder, argument, GetProductVersion, CheckVersionLessThan, line);
    case k_productVersionEqualTo:
        return CheckFileVersion(gameFolder, argument, GetProductVersion, CheckVersionEqualTo, line);
    case k_productVersionNotEqualTo:
        return CheckFileVersion(gameFolder, argument, GetProductVersion, CheckVersionNotEqualTo, line);
    case k_setLauncher:
        return SetLauncher(argument, commands, line);
    case k_language:
        return CheckLanguage(argument);
    case k_test:
        commands.shortcutName.clear();
        break;
    case k_componentPatch:
        s_patcher->componentPatch = 1;
        break;
    // SetPatchIndex stores at least 1 on success, so 0 stays apart from the numbered patches. A
    // PatchIndex line further down still overwrites the index, while `universal` stays set.
    case k_universal:
        commands.patchIndex = 0;
        commands.universal = 1;
        break;
    // Kept as text until ParsePatchCommands compares it after the last line, so its place in the
    // file does not matter.
    case k_targetVersion:
        s_patcher->targetVersion = argument;
        break;
    case k_patchVersion:
        commands.patchVersion = argument;
        break;
    // Either keyword turns the tools patch on, which also makes ParsePatchCommands skip the check
    // of the installed major version.
    case k_closedBetaHack:
    case k_toolsPatch:
        s_patcher->toolsPatch = 1;
        break;
    case k_ignoreBackupDrq:
        s_patcher->ignoreBackupDrq = 1;
        break;
    case k_fixFonts:
        s_patcher->fixFonts = 1;
        break;
    case k_component:
        commands.component = argument;
        break;
    case k_componentVersionLessThan:
        return CheckComponentVersion(gameFolder, argument, CheckVersionLessThan);
    case k_componentVersionEqualTo:
        return CheckComponentVersion(gameFolder, argument, CheckVersionEqualTo);
    case k_componentVersionNotEqualTo:
        return CheckComponentVersion(gameFolder, argument, CheckVersionNotEqualTo);
    case k_repairlist:
        SetRepairList(argument);
        break;
    case k_productCode:
        return CheckProductCode(gameFolder, argument);
    case k_baseBuild:
        commands.baseBuild = argument;
        break;
    case k_installBuild:
        commands.installBuild = argument;
        break;
    default:
        break;
    }
    return InstallerStatus();
}

} // namespace

// Walks the whole name even after a bad byte, building in `shown` a copy fit for the message: the
// bytes 61 FF 62 appear as a\xFFb. The folder check comes second, so UnsafePathError gets a name
// already found to be valid UTF-8.
InstallerStatus CheckListedName(const std::string& name, const char* list, uint32_t line)
{
    std::string shown;
    bool valid = true;
    for (size_t at = 0; at < name.size();)
    {
        const size_t length = UTF8SequenceLength(name, at);
        if (length == 0)
        {
            valid = false;
            // The inner cast prevents sign extension: where char is signed, the byte FF would
            // otherwise print as FFFFFFFF.
            shown += FormatToString("\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(name[at])));
            // Steps over one byte, so the next one is tried as the start of a new sequence.
            ++at;
            continue;
        }
        shown.append(name, at, length);
        at += length;
    }
    if (!valid)
        return InstallerStatus(
            k_severityError,
            FormatLocalized("The name \"%s\" in %s, line %u, is not valid UTF-8. {ContactTechSupport}",
                            shown.c_str(), list, line));
    if (!File::IsContainedName(name.c_str()))
        return UnsafePathError(name, list, line);
    return InstallerStatus();
}

InstallerStatus UnsafePathError(const std::string& path, const char* source, uint32_t line)
{
    if (line == 0)
        return InstallerStatus(
            k_severityError,
            FormatLocalized("The name \"%s\" in %s leaves the game folder. {ContactTechSupport}",
                            path.c_str(), source));
    return InstallerStatus(
        k_severityError,
        FormatLocalized("The name \"%s\" in %s, line %u, leaves the game folder. {ContactTechSupport}",
                        path.c_str(), source, line));
}

InstallerStatus ReadPatchCommands(const std::string& gameFolder, PatchCommands& commands)
{
    // Cleared before anything can fail, so after a read error the caller finds defaults. The reset
    // does not reach s_patcher, whose values stay until a line replaces them.
    commands = PatchCommands();
    // Has to come before the parsing, which checks component conditions as it meets their lines.
    SetComponentFallbackFolder(gameFolder);
    ByteBuffer bytes;
    InstallerStatus status;
    // The external file replaces the archived one altogether: if it cannot be read, that error is
    // returned and the archives are not tried.
    const std::string& external = GetStartupOptions().externalPatchCmd;
    if (!external.empty())
        status.Merge(InstallerFile::ReadAll(external, bytes));
    else
        status.Merge(ReadArchivedFile(k_patchCommandFile, bytes));
    if (status.IsError())
        return status;
    status.Merge(ParsePatchCommands(gameFolder, bytes.Data(), bytes.Size(), commands));
    return status;
}

InstallerStatus ParsePatchCommands(const std::string& gameFolder, const void* bytes, uint32_t size,
                                   PatchCommands& commands)
{
    LineReader reader;
    InstallerStatus status = reader.Attach(bytes, size);
    if (status.IsError())
        return status;
    // Settings from the lines before a failing one stay in force. `line` starts at 1 because it is
    // shown to the user.
    for (uint32_t line = 1; !reader.AtEnd() && !status.IsError(); ++line)
    {
        const std::string keyword = reader.ReadWord();
        // Read for unknown keywords too, so that the reader moves on to the next line; such lines
        // are then skipped without an error.
        const std::string argument = reader.ReadLine();
        uint32_t number = 0;
        if (CommandKeywords().Lookup(keyword.c_str(), number))
            status.Merge(HandleCommand(number, gameFolder, argument, commands, line));
    }
    if (status.IsError())
        return status;
    // Done after the loop because CheckFileVersion writes installedVersion as well, and a
    // condition on a later line would overwrite this text.
    if (commands.universal)
        s_patcher->installedVersion = "Universal";
    // Works on the index the whole file left. "PatchIndex 2" stores 1 and becomes 2 here, as does
    // the 0 of a universal patch; "PatchIndex 4" stores 3 and keeps it.
    if (GetStartupOptions().forceIncremental &&
        (commands.patchIndex == 0 || commands.patchIndex == 1))
        commands.patchIndex = 2;
    // Streaming and tools patches are not held to the target's major version, so the installed one
    // is not looked up for them.
    if (IsStreaming() || s_patcher->toolsPatch)
        return status;
    const int32_t major = GetInstalledMajorVersion(gameFolder);
    const VersionNumber target = VersionNumber::FromString(s_patcher->targetVersion);
    if (target[0] == 0 || target[0] == major)
        return status;
    return MakeExpectedVersionError(major);
}

InstallerStatus CheckFileVersion(const std::string& gameFolder, const std::string& argument,
                                 VersionReader reader, VersionComparison comparison, uint32_t line)
{
    char path[256] = {};
    char parts[8][32] = {};
    const bool quoted = argument.starts_with('"');
    // A path with blanks needs the quoted form, whose opening quote is skipped in the call below.
    // The widths are one less than the buffers, for the terminating zero.
    const char* format = quoted ? "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s"
                                : "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s";
    const int read = std::sscanf(argument.c_str() + (quoted ? 1 : 0), format, path, parts[0], parts[1],
                                 parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
    uint32_t numbers[8] = {};
    bool numbersFit = true;
    // Unless all nine fields were read, some parts are still empty; nothing is converted then and
    // the test below refuses the line.
    for (int i = 0; i < 8 && read == 9; ++i)
    {
        // A part beyond 32 bits cannot be compared with a version part; it is not a version.
        errno = 0;
        // Base 0 accepts 0x numbers, which suits masks, and takes a leading 0 as octal, so 010 is
        // 8. A part of -1 wraps to the largest unsigned value and fails the limit.
        const unsigned long long number = std::strtoull(parts[i], nullptr, 0);
        numbersFit = numbersFit && errno != ERANGE && number <= UINT32_MAX;
        numbers[i] = static_cast<uint32_t>(number);
    }
    if (read != 9 || !numbersFit)
        return InstallerStatus(
            k_severityError, FormatLocalized("Unrecognized version parameters: \"%s\". {ContactTechSupport}",
                                             argument.c_str()));
    const std::string name = WithoutInstallPath(path);
    // Tested before the file is touched, on the name without its prefix, which stands for the game
    // folder itself.
    if (!File::IsContainedName(name.c_str()))
        return UnsafePathError(name, k_patchCommandFile, line);
    const std::string fullPath = AppendIfMissing(gameFolder, '\\') + name;
    VersionNumber installed;
    // A reader fails for reasons of its own too (no version in the file): only a code this read
    // left names the system's.
    Velmoran::SetLastErrorCode(0);
    if (!reader(fullPath.c_str(), &installed))
        return InstallerStatus(k_severityError,
                               FormatLocalized("{ErrorReading%s}%s {ContactTechSupport} (CompareVersion)",
                                               ToNativePath(fullPath).c_str(),
                                               SystemCause(Velmoran::GetLastErrorCode()).c_str()));
    VersionNumber expected(0, 0, 0, 0);
    for (int32_t i = 0; i < VersionNumber::Size(); ++i)
    {
        // Masked as unsigned because a part such as 0xFFFFFFFF does not fit a signed 32-bit
        // number.
        installed[i] = static_cast<int32_t>(static_cast<uint32_t>(installed[i]) & numbers[4 + i]);
        expected[i] = static_cast<int32_t>(numbers[i]);
    }
    // Holds the masked version and is written before the comparison, so a failed condition leaves
    // it too. Among several file conditions the last one checked decides the text.
    s_patcher->installedVersion = installed.ToString();
    return comparison(name.c_str(), installed, expected);
}

InstallerStatus CheckComponentVersion(const std::string& gameFolder, const std::string& argument,
                                      VersionComparison comparison)
{
    std::vector<std::string> pieces;
    std::string productText;
    std::string nameText;
    VersionNumber expected(0, 0, 0, 0);
    if (SplitString(argument, ' ', pieces) > 0)
    {
        std::vector<std::string> unquoted;
        std::vector<std::string> codes;
        // SplitString drops empty pieces, so the text after an opening quote becomes piece 0 and
        // the quoted and plain forms end up alike.
        if (SplitString(pieces[0], '"', unquoted) > 0 && SplitString(unquoted[0], '.', codes) >= 2)
        {
            productText = codes[0];
            nameText = codes[1];
        }
        std::vector<std::string> versionParts;
        if (pieces.size() > 1 && SplitString(pieces[1], '.', versionParts) > 0)
        {
            std::string digits;
            int32_t first = 0;
            if (ReadDecimal(versionParts.back().c_str(), first, digits))
                expected[0] = first;
        }
    }
    if (nameText == "{Platform}")
        nameText = "Mac";
    const ComponentCode product = ComponentCode::FromString(productText);
    const ComponentCode name = ComponentCode::FromString(nameText);
    VersionNumber installed(0, 0, 0, 0);
    InstallerStatus status;
    // A flag and a kept status instead of a return inside the loop, so that
    // ReleaseComponentDatabase is reached after a failed search too.
    bool compare = true;
    for (const Version::ComponentBlueprint& blueprint : GetGameBlueprints())
    {
        if (!ComponentCodeEqual(blueprint.Product(), product) || !ComponentCodeEqual(blueprint.Name(), name))
            continue;
        ComponentRecord record;
        if (FindComponent(blueprint, record))
        {
            std::string digits;
            int32_t first = 0;
            if (ReadDecimal(record.version.c_str(), first, digits))
                installed[0] = first;
        }
        else
        {
            status = InstallerStatus(k_severityError,
                                     FormatLocalized("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                     ToNativePath(gameFolder).c_str()));
            compare = false;
        }
        break;
    }
    ReleaseComponentDatabase();
    if (!compare)
        return status;
    return comparison(gameFolder.c_str(), installed, expected);
}

InstallerStatus CheckVersionLessThan(const char* name, const VersionNumber& installed,
                                     const VersionNumber& expected)
{
    if (VersionNumber::Compare(installed, expected) < 0)
        return InstallerStatus();
    return ComparisonError("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name, expected,
                           installed);
}

// The sign of the comparison also picks the text, which tells the user whether the installed
// version is older or newer than the expected one.
InstallerStatus CheckVersionEqualTo(const char* name, const VersionNumber& installed,
                                    const VersionNumber& expected)
{
    const int32_t order = VersionNumber::Compare(installed, expected);
    if (order == 0)
        return InstallerStatus();
    return ComparisonError(order < 0 ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                                     : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}",
                           name, expected, installed);
}

// One version is enough in the message, since on failure the installed and expected versions are
// equal.
InstallerStatus CheckVersionNotEqualTo(const char* name, const VersionNumber& installed,
                                       const VersionNumber& expected)
{
    if (VersionNumber::Compare(installed, expected) != 0)
        return InstallerStatus();
    return InstallerStatus(k_severityError,
                           FormatLocalized("{%sNotExpectingVersion%d.%d.%d.%d}", name, installed[0],
                                           installed[1], installed[2], installed[3]));
}

// "a..b" split at '.' gives "a" and "b" and returns 2; an empty text gives no pieces. `text` must
// not be an element of `pieces`, which is emptied first.
uint32_t SplitString(const std::string& text, char separator, std::vector<std::string>& pieces)
{
    pieces.clear();
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return static_cast<uint32_t>(pieces.size());
}

bool ComponentCodeEqual(const ComponentCode& a, const ComponentCode& b)
{
    return a == b;
}
