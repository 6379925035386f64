/*
 * Supplies the game's own names and facts to the patch generator: constant tables of archives and
 * locale codes behind small getters, archive paths built from a locale code or a patch index, and
 * probes of the game folder. The probes for the expansion level and the installed locales look for
 * marker archives in the folder or one level up and keep their first result in static variables.
 * Those answers then stay fixed until ResetOrhPatcherCaches clears them.
 */
#include "installer/patcher/OrhPatcherSpecificInternal.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/String.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStartup.h"

#include <optional>

using namespace Velmoran;

// The order matters: entry 0 goes into slot 0 of the locale table untested, and the locales found
// fill the later slots in this order.
const char* const k_localeList[k_localeCount] = {"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES",
                                                 "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"};

namespace
{

// The values follow the fields of GameArchiveRecord in order. The row for expansion.DRQ, with 0,
// 2, 3, 0, 0, is thus not required, covers generations 2 to 3, belongs to no locale channel and
// has no fonts to blank.
constexpr GameArchiveRecord k_gameArchives[] = {
    {"Data\\alternate.DRQ", 0, 3, 3, 1, 0},
    {"Data\\wmo.DRQ", 1, 1, 1, 0, 0},
    {"Data\\texture.DRQ", 1, 1, 1, 0, 0},
    {"Data\\terrain.DRQ", 1, 1, 1, 0, 0},
    {"Data\\sound.DRQ", 1, 1, 1, 0, 0},
    {"Data\\model.DRQ", 1, 1, 1, 0, 0},
    {"Data\\misc.DRQ", 1, 1, 1, 0, 0},
    {"Data\\fonts.DRQ", 1, 1, 1, 0, 1},
    {"Data\\interface.DRQ", 1, 1, 1, 0, 0},
    {"Data\\speech.DRQ", 1, 1, 1, 0, 0},
    {"Data\\dbc.DRQ", 1, 1, 1, 0, 0},
    {"Data\\expansionloc.DRQ", 0, 1, 1, 0, 0},
    {"Data\\expansion.DRQ", 0, 2, 3, 0, 0},
    {"Data\\grimveil.DRQ", 0, 3, 3, 0, 0},
    {"Data\\common.DRQ", 1, 2, 3, 0, 0},
    {"Data\\common-2.DRQ", 1, 3, 3, 0, 0},
    {"Data\\****\\locale-****.DRQ", 1, 2, 3, 1, 1},
    {"Data\\****\\speech-****.DRQ", 1, 2, 3, 1, 0},
    {"Data\\****\\expansion-locale-****.DRQ", 0, 2, 3, 1, 0},
    {"Data\\****\\grimveil-locale-****.DRQ", 0, 3, 3, 1, 0},
    {"Data\\****\\expansion-speech-****.DRQ", 0, 2, 3, 1, 0},
    {"Data\\****\\grimveil-speech-****.DRQ", 0, 3, 3, 1, 0},
};
static_assert(std::size(k_gameArchives) == 22);

constexpr PatchArchiveRecord k_patchArchives[] = {
    {"Data\\patch.DRQ", "Data\\patch-%d.DRQ", 1, 3, 0, 0},
    {"Data\\****\\patch-****.DRQ", "Data\\****\\patch-****-%d.DRQ", 2, 3, 1, 0},
};

// The build each major version's final release carries, index 0 unused.
constexpr int32_t k_expectedBuilds[] = {0, 0, 6080, 8874};

// Empty means not probed yet, which a plain 0 could not show, as 0 is also a valid level.
std::optional<uint32_t> s_expansionLevel;
std::optional<ChannelTable> s_installedLocales;

// The game folder filled into the form, here or one folder up.
bool IsFileHereOrAbove(const char* form, const char* aboveForm, const std::string& gameFolder)
{
    return File::IsFile(FormatToString(form, gameFolder.c_str()).c_str()) ||
           File::IsFile(FormatToString(aboveForm, gameFolder.c_str()).c_str());
}

} // namespace

const char* GetGameAppName()
{
    return "Orrenhold.app";
}

const char* GetGameManifestName()
{
    return "Orh.mfil";
}

const char* GetTrialRegistryKey()
{
    return "Orrenhold Trial";
}

uint32_t GetExpansionLevelCount()
{
    return 3;
}

uint32_t GetMaxPatchIndex()
{
    return 9;
}

const char* GetExpansionOnlyList(uint32_t level)
{
    static const char* const s_lists[] = {"", "expansiononly.lst", "grimveilonly.lst"};
    return level < std::size(s_lists) ? s_lists[level] : nullptr;
}

uint32_t GetGameArchiveRecordCount()
{
    return std::size(k_gameArchives);
}

const GameArchiveRecord* GetGameArchiveRecords()
{
    return k_gameArchives;
}

uint32_t GetPatchArchiveRecordCount()
{
    return std::size(k_patchArchives);
}

const PatchArchiveRecord* GetPatchArchiveRecords()
{
    return k_patchArchives;
}

int32_t GetInstalledMajorVersion(const std::string& gameFolder)
{
    return GetCommonArchiveLevel(gameFolder);
}

uint32_t GetExpansionLevel(const std::string& gameFolder)
{
    if (!s_expansionLevel)
    {
        uint32_t level = 0;
        if (IsFileHereOrAbove("%sData\\expansion.DRQ", "%s..\\Data\\expansion.DRQ", gameFolder))
        {
            // The second archive is looked for only once the first is found, so a folder with
            // grimveil.DRQ alone stays at level 0.
            level = 1;
            if (IsFileHereOrAbove("%sData\\grimveil.DRQ", "%s..\\Data\\grimveil.DRQ", gameFolder))
                level = 2;
        }
        s_expansionLevel = level;
    }
    return *s_expansionLevel;
}

InstallerStatus GetInstalledLocales(const std::string& gameFolder, ChannelTable& out)
{
    if (!s_installedLocales)
    {
        ChannelTable table;
        table.SetSlot(0, k_localeList[0]);
        // Advances only when a locale is found, so the slots have no gaps; code that stops at the
        // first empty slot would otherwise miss the later ones. With just enUS and deDE installed,
        // the slots are base, enUS, deDE.
        uint32_t next = 1;
        for (uint32_t i = 1; i < k_localeCount; ++i)
        {
            const char* locale = k_localeList[i];
            const char* folder = gameFolder.c_str();
            if (IsStreaming() ||
                File::IsFile(FormatToString("%sData\\%s\\locale-%s.DRQ", folder, locale, locale).c_str()) ||
                File::IsFile(FormatToString("%s..\\Data\\%s\\locale-%s.DRQ", folder, locale, locale).c_str()))
                table.SetSlot(next++, locale);
        }
        s_installedLocales = table;
    }
    out = *s_installedLocales;
    return InstallerStatus();
}

std::string LocalizeArchivePath(const char* pathTemplate, const char* localeCode)
{
    VELMORAN_ASSERT(String::Length(localeCode) == 4);
    std::string path(pathTemplate ? pathTemplate : "");
    // The cut comes before the replacing, but code and marker are both four characters long, so
    // the limit of 511 still holds afterwards.
    if (path.size() > 511)
        path.resize(511);
    for (size_t mark = path.find("****"); mark != std::string::npos; mark = path.find("****", mark + 4))
        path.replace(mark, 4, localeCode);
    return path;
}

std::string GetBackupArchivePath(const char* locale)
{
    return FormatToString("Data\\%s\\backup-%s.DRQ", locale, locale);
}

std::string GetBaseArchivePath(const char* locale)
{
    return FormatToString("Data\\%s\\base-%s.DRQ", locale, locale);
}

std::string GetPartialArchiveName(int32_t number)
{
    return FormatToString("orh-partial-%d.DRQ", number);
}

const char* GetPatchArchivePath(bool isBaseChannel, int32_t patchIndex, const char* locale)
{
    std::string path;
    // No archive is numbered 1: index 0 is patch.DRQ and index 1 is patch-2.DRQ. The locale is not
    // used for the base channel.
    if (isBaseChannel)
        path = patchIndex == 0 ? std::string("Data\\patch.DRQ")
                               : FormatToString("Data\\patch-%d.DRQ", patchIndex + 1);
    else if (patchIndex == 0)
        path = FormatToString("Data\\%s\\patch-%s.DRQ", locale, locale);
    else
        path = FormatToString("Data\\%s\\patch-%s-%d.DRQ", locale, locale, patchIndex + 1);
    // Interning gives a pointer that outlives the local path string.
    return InternArchiveName(path.c_str());
}

InstallerStatus MakeExpectedVersionError(int32_t majorVersion)
{
    // A major version outside the table gets build 0 instead of a read past its end: 3 gives
    // 3.0.0.8874, 5 gives 5.0.0.0.
    const int32_t build = majorVersion > 0 && majorVersion < static_cast<int32_t>(std::size(k_expectedBuilds))
                              ? k_expectedBuilds[majorVersion]
                              : 0;
    return InstallerStatus(k_severityError, FormatLocalized("{%sExpectedVersion%d.%d.%d.%d}", "Orrenhold",
                                                            majorVersion, 0, 0, build));
}

std::vector<Version::ComponentBlueprint> GetGameBlueprints()
{
    return GetComponentDatabase(k_productGame).CopyBlueprints();
}

void ResetOrhPatcherCaches()
{
    // After this the next call probes again, with the folder it is given.
    s_expansionLevel.reset();
    s_installedLocales.reset();
}
