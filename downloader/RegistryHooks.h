// The one value the downloader keeps between runs ("Velmoran Downloader"/"Threshold") lives in the
// application's registry-compatibility store, which sits above this library. The application
// installs a table of two hooks to reach it (installer/app/InstallerWiring.h); with no table, or a
// hook left null, a load finds nothing and a save keeps nothing, so a program without the store
// runs on the compiled defaults.
//
// Threading: installed whole, as core/HookTable.h says; the hooks are called from the session's
// thread.
#pragma once

#include "core/HookTable.h"

#include <cstdint>

namespace Velmoran::Downloader
{

struct RegistryHooks
{
    // True and the value when the store holds a number under the key and name.
    bool (*loadValue)(const char* key, const char* name, uint32_t rootFlags, uint32_t* value) = nullptr;
    void (*saveValue)(const char* key, const char* name, uint32_t rootFlags, uint32_t value) = nullptr;
};

// Null takes the stand-ins back. The table is not copied.
inline void InstallRegistryHooks(const RegistryHooks* hooks)
{
    ProcessHooks<RegistryHooks>().Install(hooks);
}
inline const HookTable<RegistryHooks>& GetRegistryHooks()
{
    return ProcessHooks<RegistryHooks>();
}

// Through the installed hooks: false (value untouched) without a load hook.
inline bool LoadRegistryValue(const char* key, const char* name, uint32_t rootFlags, uint32_t* value)
{
    const auto load = GetRegistryHooks().Get(&RegistryHooks::loadValue);
    return load != nullptr && load(key, name, rootFlags, value);
}
inline void SaveRegistryValue(const char* key, const char* name, uint32_t rootFlags, uint32_t value)
{
    if (const auto save = GetRegistryHooks().Get(&RegistryHooks::saveValue))
        save(key, name, rootFlags, value);
}

} // namespace Velmoran::Downloader
