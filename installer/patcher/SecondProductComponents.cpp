/*
 * Builds the second product's entries in the component table, where each blueprint carries an
 * ordered list of places that may hold its version data. FindNewestBaseFolder walks the "Versions"
 * folder through a callback that collects qualifying numbers in a BaseScan, and the largest number
 * names the folder that the module, application and locale builders put in their paths.
 * AddSecondProductBlueprints runs those builders for each product code and then adds the fixed
 * entries. No scan result is kept, so each builder that needs the folder looks for it again.
 */
#include "installer/patcher/SecondProductComponentsInternal.h"

#include "core/File.h"
#include "core/Path.h"
#include "installer/services/InstallerStatus.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <vector>

using namespace Velmoran;

namespace
{

const RegistryPath s_installPath(k_rootLocalMachine, "Quasaron II", "InstallPath");
const char* const s_baseFolderPrefix = "Base";

const char* const s_products[] = {"QZ2", "QZ2B"};
const char* const s_locales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                 "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};

// A folder name needs a few steps per character; the pattern's nested repetition can take
// exponentially many on a long run of digits that does not match, which this bound cuts short.
constexpr uint32_t k_matchLimit = 100000;

// A failed join gives an empty string, which the folder scan tests for before it uses a path.
std::string Joined(const std::string& folder, const std::string& name)
{
    char joined[1025];
    return File::JoinPath(joined, sizeof joined, folder.c_str(), name.c_str()) ? std::string(joined)
                                                                               : std::string();
}

// Every locator made here shares the one install-path registry value, so the paths handed in must
// be relative to the install folder.
std::unique_ptr<Version::ComponentLocator> Locator(const std::string& relativePath, DecodeType type)
{
    return std::make_unique<Version::RegistryPathLocator>(s_installPath, relativePath, type);
}

// Module "Core" with data "enUS" gives "Mods/Core.QZ2Mod/enUS.QZ2Data".
std::string ModuleData(const std::string& module, const std::string& data)
{
    return "Mods/" + module + ".QZ2Mod/" + data + ".QZ2Data";
}

// The state that one directory walk shares with its callback, passed as the record's context
// pointer. It owns the three PCRE2 objects, so copying is disabled to prevent a double free. The
// PCRE2 free functions ignore null, so a scan whose set-up stopped half-way is released the same
// way.
struct BaseScan
{
    std::string versions;
    pcre2_code* pattern = nullptr;
    pcre2_match_data* match = nullptr;
    pcre2_match_context* context = nullptr;
    std::vector<int> values;

    BaseScan() = default;
    BaseScan(const BaseScan&) = delete;
    BaseScan& operator=(const BaseScan&) = delete;
    ~BaseScan()
    {
        pcre2_match_context_free(context);
        pcre2_match_data_free(match);
        pcre2_code_free(pattern);
    }
};

// The group's digits as a number above 0; an unset group or a number beyond int does not count.
bool BaseNumber(const char* name, const PCRE2_SIZE* offsets, int& value)
{
    // Elements 2 and 3 bound the first group: for "Base405" they are 4 and 7, which selects "405".
    if (offsets[2] == PCRE2_UNSET || offsets[3] == PCRE2_UNSET)
        return false;
    const char* first = name + offsets[2];
    const char* last = name + offsets[3];
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole group must be consumed and the value must fit: "Base0" fails the last test, and
    // "Base2147483648" is out of range for a 32-bit int.
    return error == std::errc() && end == last && value > 0;
}

// Returns true on every path, whether or not the folder counted; the outcome is found only in the
// scan's values.
bool CollectBaseFolder(const File::ProcessDirRecord* record)
{
    auto& scan = *static_cast<BaseScan*>(record->context);
    if (record->folderFlag == 0)
        return true;
    // The match call returns one more than the highest group set. Plain "Base" matches with its
    // group unset and gives 1, so the test below drops it along with the negative error codes.
    const auto* name = reinterpret_cast<PCRE2_SPTR>(record->name);
    // A failed match, the match limit included, is no match.
    if (pcre2_match(scan.pattern, name, PCRE2_ZERO_TERMINATED, 0, 0, scan.match, scan.context) < 2)
        return true;
    int value = 0;
    if (!BaseNumber(record->name, pcre2_get_ovector_pointer(scan.match), value))
        return true;
    // A number alone is not enough: if Base500 lacks the application and Base400 has it, 400 is
    // the one collected.
    const std::string application = Joined(Joined(scan.versions, record->name), "QZ2.app");
    if (!application.empty() && File::Exists(application.c_str()) != 0)
        scan.values.push_back(value);
    return true;
}

} // namespace

namespace Version
{

bool FindNewestBaseFolder(std::string& relativePath)
{
    std::string installFolder;
    // A true result therefore does not promise a folder; the callers in this file start from an
    // empty string and get it back unchanged here.
    if (!s_installPath.GetFolder(installFolder))
        return true;
    BaseScan scan;
    scan.versions = Joined(installFolder, "Versions");
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    const auto* source = reinterpret_cast<PCRE2_SPTR>("^Base(\\d+)*$");
    scan.pattern = pcre2_compile(source, PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
    // Match data is sized from the compiled pattern, so a failed compile leaves it null and the
    // walk below is skipped.
    if (scan.pattern)
        scan.match = pcre2_match_data_create_from_pattern(scan.pattern, nullptr);
    scan.context = pcre2_match_context_create(nullptr);
    // If any piece of the set-up is missing, no folder is visited and the result is the same as
    // for a folder without candidates.
    if (scan.match && scan.context && pcre2_set_match_limit(scan.context, k_matchLimit) == 0 &&
        !scan.versions.empty())
        (void)File::ProcessDir(scan.versions.c_str(), &scan, CollectBaseFolder, File::k_processDirLinksAsFiles);
    if (scan.values.empty())
    {
        relativePath.clear();
        return false;
    }
    // The comparison is numeric, so 10000 beats 9999, which a comparison of the folder names as
    // text would get wrong. The list is known not to be empty here, which max_element needs before
    // its result may be dereferenced.
    const int newest = *std::max_element(scan.values.begin(), scan.values.end());
    relativePath = Joined("Versions", FormatToString("%s%d", s_baseFolderPrefix, newest));
    return !relativePath.empty();
}

bool GetNewestBaseApplication(std::string& relativePath)
{
    if (!FindNewestBaseFolder(relativePath))
        return false;
    relativePath = Joined(relativePath, "QZ2.app");
    return true;
}

// Places from the patch archive go in ahead of those in the install folder, and within each group
// the modules keep their order. Empty module names are skipped in both passes. Without a version
// folder only the second group is added.
ComponentBlueprint MakeSecondProductModuleBlueprint(const ComponentCode& product,
                                                    const SecondProductModules& modules)
{
    std::vector<std::unique_ptr<ComponentLocator>> locators;
    std::string base;
    if (FindNewestBaseFolder(base))
    {
        // The "#" parts the archive's path from the name inside it, as in
        // "Versions/Base405/patch.QZ2Archive#Mods/Core.QZ2Mod/Base.QZ2Data".
        const std::string archive = base + "/patch.QZ2Archive";
        for (const std::string& module : modules.names)
        {
            if (!module.empty())
                locators.push_back(Locator(archive + "#" + ModuleData(module, "Base"), k_decodeArchiveXML));
        }
    }
    for (const std::string& module : modules.names)
    {
        if (!module.empty())
            locators.push_back(Locator(ModuleData(module, "Base"), k_decodeArchiveXML));
    }
    return ComponentBlueprint(product, ComponentCode::FromString("1Plr"), std::move(locators));
}

// The blueprint is assigned only on success, so on false the caller's object is unchanged and
// should not be added.
bool MakeSecondProductBaseBlueprint(const ComponentCode& product, ComponentBlueprint& blueprint)
{
    std::string application;
    if (!GetNewestBaseApplication(application))
        return false;
    std::vector<std::unique_ptr<ComponentLocator>> locators;
    locators.push_back(Locator(application, k_decodeBundleXML));
    blueprint = ComponentBlueprint(product, ComponentCode::FromString("Mac"), std::move(locators));
    return true;
}

void AddSecondProductLocaleBlueprints(const ComponentCode& product, const SecondProductModules& modules,
                                      std::vector<std::unique_ptr<ComponentBlueprint>>& blueprints)
{
    std::string base;
    // Locale data is looked up in the fourth module alone. When that name is empty the function
    // returns before any folder scan.
    const std::string& localeModule = modules.names[3];
    if (localeModule.empty() || !FindNewestBaseFolder(base))
        return;
    for (const char* locale : s_locales)
    {
        const std::string inner = ModuleData(localeModule, locale);
        std::vector<std::unique_ptr<ComponentLocator>> locators;
        // With version folder 405, "frFR" looks first in "Versions/Base405/patch-frFR.QZ2Archive",
        // then for the same inner path directly under the install folder.
        locators.push_back(
            Locator(base + "/patch-" + locale + ".QZ2Archive#" + inner, k_decodeArchiveXML));
        locators.push_back(Locator(inner, k_decodeArchiveXML));
        blueprints.push_back(std::make_unique<ComponentBlueprint>(product, ComponentCode::FromString(locale),
                                                                  std::move(locators)));
    }
}

void ComponentBlueprints::AddSecondProductBlueprints(const SecondProductModules& modules)
{
    auto add = [this](const char* product, const char* name,
                      std::initializer_list<std::pair<const char*, DecodeType>> places)
    {
        std::vector<std::unique_ptr<ComponentLocator>> locators;
        for (const auto& [path, type] : places)
            locators.push_back(Locator(path, type));
        m_blueprints.push_back(std::make_unique<ComponentBlueprint>(
            ComponentCode::FromString(product), ComponentCode::FromString(name), std::move(locators)));
    };
    for (const char* productText : s_products)
    {
        const ComponentCode product = ComponentCode::FromString(productText);
        m_blueprints.push_back(
            std::make_unique<ComponentBlueprint>(MakeSecondProductModuleBlueprint(product, modules)));
        // A placeholder without places, needed because the builder hands back its result by
        // assignment; it is dropped when the builder returns false.
        ComponentBlueprint application(product, ComponentCode::FromString("Mac"), {});
        if (MakeSecondProductBaseBlueprint(product, application))
            m_blueprints.push_back(std::make_unique<ComponentBlueprint>(application));
        AddSecondProductLocaleBlueprints(product, modules, m_blueprints);
    }
    // The patch archive is listed before the base archive, the same order the module and locale
    // builders use.
    add("Prln", "base",
        {{"Parlorin/Parlorin-patch.DRQ", k_decodeArchiveXML}, {"Parlorin/Parlorin.DRQ", k_decodeArchiveXML}});
    // One bundle is listed twice because the two entries decode it in different ways.
    add("Prln", "Mac",
        {{"Support/Parlorin.bundle", k_decodeBundleXML2}, {"Support/Parlorin.bundle", k_decodeServiceBundleVersion}});
    add("Tool", "Mac", {{"Support/tools.DRQ", k_decodeArchiveXML}, {"Quasaron II.app", k_decodeBundleXML}});
}

} // namespace Version

// Nothing is appended when the version cannot be read, so records gathered earlier stay as they
// were.
bool DecodeServiceBundleVersion(const std::string& path, ComponentRecordList& records)
{
    VersionNumber version;
    if (!GetBundleVersion(path.c_str(), &version))
        return false;
    // Only element 3 of the version goes into the text: the numbers 1, 2, 3 and 4567 give "4567".
    records.push_back(ComponentRecord{.product = ComponentCode::FromString("Prln"),
                                      .name = ComponentCode::FromString("Mac"),
                                      .path = path,
                                      .version = FormatToString("%d", version[3])});
    return true;
}
