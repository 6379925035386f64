// The downloader's one stored value goes through the hooks the application installs; without them
// nothing is found and nothing is kept.
#include "downloader/RegistryHooks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{

using Velmoran::Downloader::InstallRegistryHooks;
using Velmoran::Downloader::LoadRegistryValue;
using Velmoran::Downloader::RegistryHooks;
using Velmoran::Downloader::SaveRegistryValue;

// The hooks sit in a constexpr table and capture nothing, so what they save has to live at
// namespace scope.
std::map<std::string, uint32_t> s_store;

// The root flags are part of the key: flags 1 and 2 give "1/Velmoran Downloader/Threshold" and
// "2/Velmoran Downloader/Threshold", two separate entries.
std::string StoreKey(const char* key, const char* name, uint32_t rootFlags)
{
    return std::to_string(rootFlags) + "/" + key + "/" + name;
}

bool LoadFromStore(const char* key, const char* name, uint32_t rootFlags, uint32_t* value)
{
    const auto found = s_store.find(StoreKey(key, name, rootFlags));
    // A miss leaves *value alone.
    if (found == s_store.end())
        return false;
    *value = found->second;
    return true;
}

void SaveToStore(const char* key, const char* name, uint32_t rootFlags, uint32_t value)
{
    s_store[StoreKey(key, name, rootFlags)] = value;
}

TEST(RegistryHooksTest, TheValueGoesThroughTheInstalledHooksAndWithoutThemNowhere)
{
    InstallRegistryHooks(nullptr);
    // The 7 is a marker: it must survive the failed load.
    uint32_t value = 7;
    EXPECT_FALSE(LoadRegistryValue("Velmoran Downloader", "Threshold", 1, &value));
    EXPECT_EQ(value, 7u);
    SaveRegistryValue("Velmoran Downloader", "Threshold", 1, 5000); // kept nowhere, and no crash

    // Static storage keeps the table valid for as long as the installed pointer may be used.
    static constexpr RegistryHooks k_hooks = {.loadValue = LoadFromStore, .saveValue = SaveToStore};
    InstallRegistryHooks(&k_hooks);
    // Still nothing: the 5000 saved before the hooks came in was dropped, not held back for them.
    EXPECT_FALSE(LoadRegistryValue("Velmoran Downloader", "Threshold", 1, &value));
    SaveRegistryValue("Velmoran Downloader", "Threshold", 1, 5000);
    ASSERT_TRUE(LoadRegistryValue("Velmoran Downloader", "Threshold", 1, &value));
    EXPECT_EQ(value, 5000u);
    EXPECT_FALSE(LoadRegistryValue("Velmoran Downloader", "Threshold", 2, &value));

    // A table with one hook left null: that hook is the stand-in.
    static constexpr RegistryHooks k_loadOnly = {.loadValue = LoadFromStore};
    InstallRegistryHooks(&k_loadOnly);
    // With no save hook the 9 goes nowhere, so the load hook still finds 5000 in the map.
    SaveRegistryValue("Velmoran Downloader", "Threshold", 1, 9);
    ASSERT_TRUE(LoadRegistryValue("Velmoran Downloader", "Threshold", 1, &value));
    EXPECT_EQ(value, 5000u);
    // Takes the local table out again, so no later test in this process runs with it.
    InstallRegistryHooks(nullptr);
}

} // namespace
