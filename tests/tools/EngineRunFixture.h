// The folders an enginerun test runs over: the bundle folder B, with the internal archive that
// holds the file list (beside an empty localization and product data) and, where the test gives
// one, a payload archive the list can name; and the install folder G, as a tree gives it. The
// archives are made by drqtool.
//
// Threading: one test at a time.
#pragma once

#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// The runs' temporary data, their lasting data (the records of interrupted updates among it) and
// the test program's own folders go into one folder of the program, removed when it ends.
inline void KeepTemporaryDataInside()
{
    static Velmoran::Testing::TempDir s_folder;
    setenv("TMPDIR", s_folder.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (s_folder / "data").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
}

// The updater's lock file in a game folder: a run that was killed leaves it, the next run takes it
// over and removes it at its end. It is none of the game's files.
inline constexpr const char* k_updaterLockName = ".Velmoran Updater.lock";

// The install folder's tree without the updater's lock file.
inline FileTree ReadGame(const std::string& folder)
{
    FileTree tree = ReadTree(folder);
    tree.erase(k_updaterLockName);
    return tree;
}

// A PTC container of the given type: 24-byte header (source size and CRC-32, result size), then
// the payload.
inline std::string PTC(uint8_t type, uint32_t sourceSize, uint32_t sourceCRC, const std::string& result,
                       const std::string& payload)
{
    std::string bytes(24, '\0');
    const auto store = [&](size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    bytes[0] = 24;
    bytes[2] = 4;
    bytes[3] = char(type);
    store(4, sourceSize);
    store(8, sourceCRC);
    store(12, uint32_t(result.size()));
    return bytes + payload;
}

inline void PrepareEngineRun(const std::string& folder, const std::string& list,
                             const Velmoran::Testing::FileTree& tree, const std::vector<ArchivedFile>& payload = {})
{
    Velmoran::Testing::MakeFolders(folder + "/B");
    MakeArchive(folder + "/B/int.DRQ", {{"Localization.xml", "<localization></localization>"},
                                        {"ProductData.xml", "<product_data></product_data>"},
                                        {"InstallCD\\InstallerFileList\\InstallerFileList.xml", list}});
    if (!payload.empty())
        MakeArchive(folder + "/B/payload.drq", payload);
    Velmoran::Testing::MakeFolders(folder + "/G");
    for (const auto& [path, bytes] : tree)
    {
        if (path.back() == '/')
            Velmoran::Testing::MakeFolders(folder + "/G/" + path);
        else
            Velmoran::Testing::WriteTextFile(folder + "/G/" + path, bytes);
    }
}

} // namespace Velmoran::Testing
