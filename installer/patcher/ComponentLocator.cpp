#include "installer/patcher/ComponentLocator.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "installer/patcher/SecondProductComponents.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"

using namespace Velmoran;

namespace
{

std::string s_fallbackFolder;

std::unique_ptr<ComponentDatabase> s_database;

Version::SecondProductModules s_secondProductModules;

// folder joined with name within 1025 bytes; "" when it does not fit.
std::string Joined(const std::string& folder, const std::string& name)
{
    char joined[1025];
    return File::JoinPath(joined, sizeof joined, folder.c_str(), name.c_str()) ? std::string(joined)
                                                                               : std::string();
}

} // namespace

RegistryPath::RegistryPath(uint32_t rootValue, const std::string& keyText, const std::string& valueNameText)
    : root(rootValue), key(ToInternalPath(keyText)), valueName(valueNameText)
{
}

bool RegistryPath::GetFolder(std::string& folder) const
{
    folder.clear();
    uint32_t flags = 0;
    if (root == k_rootCurrentUser)
        flags = k_regRootUser;
    else if (root == k_rootLocalMachine)
        flags = k_regRootLocalMachine;
    else
        return false;
    char buffer[1025];
    if (!KRegLoadAliasPath(key.c_str(), valueName.c_str(), flags, buffer, sizeof buffer))
        return false;
    folder = buffer;
    return !folder.empty();
}

void SetComponentFallbackFolder(const std::string& folder)
{
    s_fallbackFolder = folder;
}

namespace Version
{

bool ComponentLocator::Decode(ComponentRecordList& records) const
{
    records.clear();
    std::string path;
    if (!GetPath(path))
        return false;
    switch (m_decodeType)
    {
    case k_decodeInvalid:
        Debug::AssertionFailed("false", "Attempting to decode invalid locator", __FILE__, __LINE__);
    case k_decodeNone:
        return false;
    // Executable versions are resources of another platform's programs; nothing here carries one.
    case k_decodeExecutableVersion:
    case k_decodeExecutableVersion2:
        return false;
    case k_decodeBundleXML:
    case k_decodeBundleXML2:
        return ReadBundleComponentXML(path, records);
    case k_decodeArchiveXML:
        return ReadArchiveComponentXML(path, records);
    case k_decodeServiceBundleVersion:
        return DecodeServiceBundleVersion(path, records);
    // The offset form is used by no table, and a description at a position named by the file
    // itself is not read.
    case k_decodeXMLAtOffset:
        return false;
    default:
    {
        const std::string message = FormatToString("Unrecognized decode type '%d' for '%s'",
                                                   static_cast<int>(m_decodeType), path.c_str());
        Debug::AssertionFailed("false", message.c_str(), __FILE__, __LINE__);
    }
    }
}

bool AbsolutePathLocator::GetPath(std::string& path) const
{
    path = m_path;
    return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const
{
    return std::make_unique<AbsolutePathLocator>(*this);
}

bool RegistryPathLocator::TryRoot(uint32_t root, std::string& path) const
{
    path.clear();
    RegistryPath registryPath = m_registryPath;
    registryPath.root = root;
    std::string folder;
    if (registryPath.GetFolder(folder))
        path = Joined(folder, m_relativePath);
    return !path.empty();
}

bool RegistryPathLocator::GetPath(std::string& path) const
{
    if (TryRoot(m_registryPath.root, path))
        return true;
    if (m_alternateRoot < k_rootNone && TryRoot(m_alternateRoot, path))
        return true;
    std::string folder = s_fallbackFolder;
    if (folder.empty())
    {
        char working[1024];
        if (File::GetWorkingDirectory(working, sizeof working))
            folder = working;
    }
    path = folder.empty() ? std::string() : Joined(folder, m_relativePath);
    return !path.empty();
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const
{
    return std::make_unique<RegistryPathLocator>(*this);
}

ComponentBlueprint::ComponentBlueprint(const ComponentCode& product, const ComponentCode& name,
                                       std::vector<std::unique_ptr<ComponentLocator>> locators)
    : m_product(product), m_name(name)
{
    for (auto& locator : locators)
    {
        if (locator && locator->IsUsable())
            m_locators.push_back(std::move(locator));
    }
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : m_product(other.m_product), m_name(other.m_name)
{
    for (const auto& locator : other.m_locators)
        m_locators.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other)
{
    if (this != &other)
        *this = ComponentBlueprint(other);
    return *this;
}

void ComponentBlueprints::AddGameBlueprints()
{
    static const char* const s_products[] = {"Orh", "OrhT", "OrhB"};
    static const char* const s_locales[] = {"enUS", "enGB", "esMX", "esES", "frFR",
                                            "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
    const RegistryPath installPath(k_rootCurrentUser, "Orrenhold", "InstallPath");
    auto locator = [&installPath](const std::string& relative, DecodeType type)
    { return std::make_unique<RegistryPathLocator>(installPath, k_rootLocalMachine, relative, type); };
    auto add =
        [this](const char* product, const char* name, std::vector<std::unique_ptr<ComponentLocator>> list)
    {
        m_blueprints.push_back(std::make_unique<ComponentBlueprint>(
            ComponentCode::FromString(product), ComponentCode::FromString(name), std::move(list)));
    };
    for (const char* product : s_products)
    {
        std::vector<std::unique_ptr<ComponentLocator>> game;
        game.push_back(locator("Orrenhold.app", k_decodeBundleXML));
        add(product, "Game", std::move(game));
        for (const char* locale : s_locales)
        {
            std::vector<std::unique_ptr<ComponentLocator>> archives;
            for (const char* form :
                 {"Data/%s/patch-%s-2.DRQ", "Data/%s/patch-%s.DRQ", "Data/%s/locale-%s.DRQ"})
                archives.push_back(locator(FormatToString(form, locale, locale), k_decodeArchiveXML));
            add(product, locale, std::move(archives));
        }
    }
    std::vector<std::unique_ptr<ComponentLocator>> tools;
    tools.push_back(locator("Data/tools.DRQ", k_decodeArchiveXML));
    tools.push_back(locator("Orrenhold Launcher.app", k_decodeBundleXML));
    add("Tool", "Mac", std::move(tools));
    std::vector<std::unique_ptr<ComponentLocator>> service;
    service.push_back(locator("Orrenhold.app/Contents/Frameworks/Parlorin.bundle", k_decodeBundleXML2));
    add("Prln", "Mac", std::move(service));
}

} // namespace Version

bool FindComponent(const Version::ComponentBlueprint& blueprint, ComponentRecord& out)
{
    for (const auto& locator : blueprint.Locators())
    {
        ComponentRecordList records;
        if (!locator->Decode(records))
            continue;
        for (const ComponentRecord& record : records)
        {
            if (record.product == blueprint.Product() && record.name == blueprint.Name())
            {
                out = record;
                return true;
            }
        }
    }
    return false;
}

ComponentDatabase::ComponentDatabase(uint32_t productIndex) : m_productIndex(productIndex)
{
    Reload();
}

void ComponentDatabase::Reload()
{
    ScopedLock lock(m_mutex);
    m_blueprints.clear();
    Version::ComponentBlueprints table;
    if (m_productIndex == k_productGame)
        table.AddGameBlueprints();
    else if (m_productIndex == k_productSecond)
        table.AddSecondProductBlueprints(s_secondProductModules);
    for (const auto& blueprint : table.Blueprints())
        AddBlueprint(*blueprint);
}

bool ComponentDatabase::AddBlueprint(const Version::ComponentBlueprint& blueprint)
{
    ScopedLock lock(m_mutex);
    m_blueprints.push_back(blueprint);
    return true;
}

std::vector<Version::ComponentBlueprint> ComponentDatabase::CopyBlueprints()
{
    ScopedLock lock(m_mutex);
    return m_blueprints;
}

void SetSecondProductModules(const Version::SecondProductModules& modules)
{
    s_secondProductModules = modules;
}

ComponentDatabase& GetComponentDatabase(uint32_t productIndex)
{
    if (!s_database)
        s_database = std::make_unique<ComponentDatabase>(productIndex);
    return *s_database;
}

void ReleaseComponentDatabase()
{
    s_database.reset();
}
