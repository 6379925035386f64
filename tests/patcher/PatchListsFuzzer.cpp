// Outside text as the list readers meet it, read as each list in turn into one map: whatever the
// lines say, every target and container that reaches the map stays inside the game folder.
#include "core/Path.h"
#include "installer/patcher/PatchListsInternal.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t length = static_cast<uint32_t>(size);
    PatchFileMap map;
    HDFileMap hdFiles;
    UninstallFolderNames uninstallNames;
    // Whatever the parsers answer, what they leave in the maps is checked below.
    (void)ParsePatchList(data, length, nullptr, map);
    (void)ParseExpansionOnlyList(data, length, map);
    (void)ParseRevertList(data, length, map);
    (void)ParseHDFilesList(data, length, map, hdFiles, uninstallNames);
    (void)ParseOptionalList(data, length, map);
    for (const auto& [target, entry] : map)
    {
        if (!Velmoran::File::IsContainedName(target.c_str()) || entry.channel[4] != 0)
            __builtin_trap();
        if (!entry.container.empty() &&
            (entry.container.back() != '\\' ||
             !Velmoran::File::IsContainedName(entry.container.c_str(), entry.container.size() - 1)))
            __builtin_trap();
    }
    for (const auto& [path, info] : hdFiles)
    {
        if (!Velmoran::File::IsContainedName(path.c_str()))
            __builtin_trap();
    }
    return 0;
}
