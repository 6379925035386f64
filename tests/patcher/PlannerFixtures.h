// Fixture games and run settings for the patch planner's tests: a game folder made in a temporary
// folder (empty archive files where only their presence counts, drqtool archives where their
// contents do), the registry-compatibility store pointed at a folder of its own, the command-line
// options of one run, and every cache of the planner put back after each test.
//
// Threading: one test at a time.
#pragma once

#include "core/File.h"
#include "installer/patcher/ComponentLocatorInternal.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatcherRecordsInternal.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

class PlannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        char working[1024];
        ASSERT_TRUE(Velmoran::File::GetWorkingDirectory(working, sizeof working));
        m_working = working;
    }

    void TearDown() override
    {
        ReleaseComponentDatabase();
        SetComponentFallbackFolder("");
        EXPECT_TRUE(Velmoran::File::SetWorkingDirectory(m_working.c_str()));
        ResetPatcherStatics();
        ResetOrhPatcherCaches();
        ResetStartupRecord();
        KRegFlush();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    // The options of one run ("--name value" pairs), as the command line gives them.
    static void SetOptions(const std::vector<std::string>& words)
    {
        std::vector<const char*> argv = {"updater"};
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        ASSERT_TRUE(ParseCommandLineOptions(static_cast<int>(argv.size()), argv.data()).ok);
    }

    // A folder holding empty files (relative, '/' separators), in internal form ending with '\'.
    std::string MakeGame(const std::string& name, const std::vector<std::string>& files)
    {
        const std::string folder = m_dir / name;
        Velmoran::Testing::MakeFolders(folder);
        for (const std::string& file : files)
            Touch(folder + "/" + file);
        return ToInternalPath(folder + "/");
    }

    static void Touch(const std::string& path)
    {
        Velmoran::Testing::MakeFolders(path.substr(0, path.rfind('/')));
        Velmoran::Testing::WriteTextFile(path, "");
    }

    // A drqtool archive at the path ('/' separators), its folders made first.
    static void Archive(const std::string& path, const std::vector<ArchivedFile>& files,
                        const std::vector<std::string>& markers = {})
    {
        Velmoran::Testing::MakeFolders(path.substr(0, path.rfind('/')));
        MakeArchive(path, files, markers);
    }

    Velmoran::Testing::TempDir m_dir;
    std::string m_working;
};

// The codes of the table's slots up to its first empty one.
inline std::vector<std::string> Slots(const ChannelTable& table)
{
    std::vector<std::string> slots;
    for (uint32_t i = 0; i < ChannelTable::k_slotCount && table.Slot(i)[0]; ++i)
        slots.push_back(table.Slot(i));
    return slots;
}

// The game folder's native form, as messages name it.
inline std::string Native(const std::string& internal)
{
    return ToNativePath(internal);
}

} // namespace Velmoran::Testing
