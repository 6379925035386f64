// Where the game's installed components describe themselves. A locator knows one place (a path,
// given or found through a folder kept in the registry-compatibility store) and how to decode what
// lies there into component records; a blueprint names one component and lists its locators,
// preferred first; the component database holds every blueprint of a product, built from a fixed
// table, and FindComponent asks a blueprint's locators in turn.
//
// Threading: main thread only. The database's recursive mutex guards its own list; creating and
// releasing the database take no lock.
#pragma once

#include "core/Lock.h"
#include "installer/patcher/ComponentXMLInternal.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// How a locator's place is decoded. 0 and 9 or more are broken invariants.
enum DecodeType : uint32_t
{
    k_decodeInvalid = 0,
    k_decodeNone = 1,
    k_decodeExecutableVersion = 2,
    k_decodeBundleXML = 3,
    k_decodeArchiveXML = 4,
    k_decodeExecutableVersion2 = 5,
    k_decodeBundleXML2 = 6,
    k_decodeServiceBundleVersion = 7,
    k_decodeXMLAtOffset = 8,
};

// Roots of a RegistryPath; an alternate root of k_rootNone or more means none.
inline constexpr uint32_t k_rootCurrentUser = 1;
inline constexpr uint32_t k_rootLocalMachine = 2;
inline constexpr uint32_t k_rootNone = 6;

// A folder kept as an alias record under a root, key and value name of the store.
struct RegistryPath
{
    RegistryPath(uint32_t root, const std::string& key, const std::string& valueName);

    // The folder the stored alias resolves to; false (folder empty) for a root other than 1 or 2,
    // or when there is no such value.
    bool GetFolder(std::string& folder) const;

    uint32_t root;
    std::string key; // '/' stored as '\'
    std::string valueName;
};

// Where a relative locator path is taken from when the store names no folder: this folder when it
// is set (the game folder, once the planner knows it), else the working directory. Empty unsets.
void SetComponentFallbackFolder(const std::string& folder);

namespace Version
{

class ComponentLocator
{
public:
    explicit ComponentLocator(DecodeType type) : m_decodeType(type) {}
    virtual ~ComponentLocator() = default;

    virtual bool GetPath(std::string& path) const = 0;
    virtual std::unique_ptr<ComponentLocator> Clone() const = 0;
    bool IsUsable() const { return m_decodeType != k_decodeNone; }
    DecodeType GetDecodeType() const { return m_decodeType; }

    // Empties the list, then decodes what lies at GetPath by the decode type. False when there is
    // no path or nothing decodable there.
    bool Decode(ComponentRecordList& records) const;

protected:
    ComponentLocator(const ComponentLocator&) = default;
    ComponentLocator& operator=(const ComponentLocator&) = default;

private:
    DecodeType m_decodeType;
};

class AbsolutePathLocator : public ComponentLocator
{
public:
    AbsolutePathLocator(const std::string& path, DecodeType type) : ComponentLocator(type), m_path(path) {}

    bool GetPath(std::string& path) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

private:
    std::string m_path;
};

// The folder of a RegistryPath (or of its alternate root) joined with a relative path.
class RegistryPathLocator : public ComponentLocator
{
public:
    RegistryPathLocator(const RegistryPath& registryPath, const std::string& relativePath, DecodeType type)
        : RegistryPathLocator(registryPath, k_rootNone, relativePath, type)
    {
    }
    RegistryPathLocator(const RegistryPath& registryPath, uint32_t alternateRoot,
                        const std::string& relativePath, DecodeType type)
        : ComponentLocator(type), m_registryPath(registryPath), m_alternateRoot(alternateRoot),
          m_relativePath(relativePath)
    {
    }

    // The root's folder, else the alternate root's, else the fallback folder, joined with the
    // relative path.
    bool GetPath(std::string& path) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

private:
    bool TryRoot(uint32_t root, std::string& path) const;

    RegistryPath m_registryPath;
    uint32_t m_alternateRoot;
    std::string m_relativePath;
};

using LocatorList = std::deque<std::unique_ptr<ComponentLocator>>;

class ComponentBlueprint
{
public:
    // Keeps the usable locators, in order.
    ComponentBlueprint(const ComponentCode& product, const ComponentCode& name,
                       std::vector<std::unique_ptr<ComponentLocator>> locators);
    // Copies clone every locator.
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    ComponentBlueprint(ComponentBlueprint&&) = default;
    ComponentBlueprint& operator=(ComponentBlueprint&&) = default;

    const ComponentCode& Product() const { return m_product; }
    const ComponentCode& Name() const { return m_name; }
    const LocatorList& Locators() const { return m_locators; }
    LocatorList& Locators() { return m_locators; }

private:
    ComponentCode m_product;
    ComponentCode m_name;
    LocatorList m_locators;
};

// The second product keeps its module data in four folders "Mods/<name>.QZ2Mod"; the fourth holds
// the locale data. The names belong to whoever builds the table; an empty name builds nothing.
struct SecondProductModules
{
    std::array<std::string, 4> names;
};

// The fixed tables of blueprints.
class ComponentBlueprints
{
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;

    // The game's 35: for "Orh", "OrhT" and "OrhB" its bundle and its ten locales, then the tools
    // and the online service's bundle.
    void AddGameBlueprints();
    // The second product's table, which this updater's planner never asks for: for "QZ2" and
    // "QZ2B" the single-player module data, the newest version folder's bundle and the fourteen
    // locales, then the online service's archives and bundle and the tools.
    void AddSecondProductBlueprints(const SecondProductModules& modules);

    std::vector<std::unique_ptr<ComponentBlueprint>>& Blueprints() { return m_blueprints; }

private:
    std::vector<std::unique_ptr<ComponentBlueprint>> m_blueprints;
};

} // namespace Version

// The first record that a blueprint's locators decode, front to back, whose product and name
// codes both equal the blueprint's. False, out untouched, when none does.
bool FindComponent(const Version::ComponentBlueprint& blueprint, ComponentRecord& out);

inline constexpr uint32_t k_productGame = 0;
inline constexpr uint32_t k_productSecond = 1;

class ComponentDatabase
{
public:
    explicit ComponentDatabase(uint32_t productIndex);
    ComponentDatabase(const ComponentDatabase&) = delete;
    ComponentDatabase& operator=(const ComponentDatabase&) = delete;

    // Builds the blueprints again from the product's table.
    void Reload();
    // Appends a copy.
    bool AddBlueprint(const Version::ComponentBlueprint& blueprint);

    uint32_t GetProductIndex() const { return m_productIndex; }
    std::vector<Version::ComponentBlueprint> CopyBlueprints();

private:
    Velmoran::RecursiveMutex m_mutex;
    uint32_t m_productIndex;
    std::vector<Version::ComponentBlueprint> m_blueprints;
};

// The module names a database of the second product builds its table with.
void SetSecondProductModules(const Version::SecondProductModules& modules);

// The one database, built on the first call after start-up or after the last release; while it
// exists, every call returns it whatever index it passes.
ComponentDatabase& GetComponentDatabase(uint32_t productIndex);
// Destroys the database, when there is one, so the next lookup reads everything afresh.
void ReleaseComponentDatabase();
