// The destination sheet's folder check, against a real tree: a tmpfs of a known size (its free
// space as stat(1) reads it), a game folder, a sibling whose name begins like it and a link into it.
#include "installer/services/DestinationCheck.h"

#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace
{

using namespace Velmoran;

class DestinationCheckTest : public ::testing::Test
{
protected:
    void SetUp() override { InstallerLocalization->Clear(); }
    void TearDown() override
    {
        InstallerLocalization->Clear();
        InstallerSymbols->Clear();
    }
};

TEST_F(DestinationCheckTest, TheFirstBrokenRuleDecides)
{
    Testing::TempDir dir;
    for (const char* folder : {"Game/Sub", "GameX/App", "small"})
        Testing::MakeFolders(dir / folder);
    ASSERT_EQ(0, ::symlink((dir / "Game/Sub").c_str(), (dir / "link").c_str()));
    Testing::ScopedMount small("tmpfs", dir / "small", "size=1m");
    ASSERT_TRUE(small.IsMounted());
    const Testing::ProgramResult stat = Testing::RunProgram({"stat", "-f", "-c", "%a %S", dir / "small"});
    ASSERT_EQ(0, stat.status);
    uint64_t blocks = 0, blockSize = 0;
    std::istringstream(stat.output) >> blocks >> blockSize;
    const uint64_t free = blocks * blockSize;
    ASSERT_GT(free, 0u);

    const std::string ok = "<Win32_PleaseChooseDirectory>";
    const std::string under = "<CantInstallUnderOrhFolder>";
    const std::string exists = "<Win32_DirectoryExists>";
    struct Case
    {
        std::string folder;
        const char* append;
        uint64_t size;
        int32_t requirement;
        bool gameKnown;
        int32_t severity;
        std::string text;
    };
    const Case cases[] = {
        // Characters the engine cannot take come first, before any look at the disk.
        {dir / "a;b", "", UINT64_MAX, 0, true, k_severityError, "<Win32_InvalidDirectory>"},
        {dir / "a#b", "", 0, 0, true, k_severityError, "<Win32_InvalidDirectory>"},
        // Exactly the free space is enough; a folder not made yet is judged on its volume.
        {dir / "small", "", free, 0, true, k_severityMessage, ok},
        {dir / "small", "", free + 1, 0, true, k_severityError, "<Win32_NotEnoughSpace>"},
        {dir / "small/new/deeper", "", free, 0, true, k_severityMessage, ok},
        {dir / "small/new/deeper", "", free + 1, 0, true, k_severityError, "<Win32_NotEnoughSpace>"},
        {dir / "missing", "", 0, 1, true, k_severityError, "<Win32_DirectoryDoesNotExist>"},
        {dir / "GameX", "", 0, 1, true, k_severityMessage, ok},
        {dir / "GameX", "", 0, 2, true, k_severityError, exists},
        {dir / "missing", "", 0, 2, true, k_severityMessage, ok},
        {dir / "Game/Sub", "", 0, 3, true, k_severityError, under},
        {dir / "game/sub", "", 0, 3, true, k_severityError, under},
        {dir / "GAME", "", 0, 3, true, k_severityError, under},
        {dir / "GameX", "", 0, 3, true, k_severityMessage, ok},
        {dir / "link", "", 0, 3, true, k_severityError, under},
        {dir / "link/new", "", 0, 3, true, k_severityError, under},
        {dir / "Game", "", 0, 0, true, k_severityMessage, ok},
        {dir / "Game", "", 0, 3, false, k_severityMessage, ok},
        {dir / "GameX", "App", 0, 4, true, k_severityError, exists},
        {dir / "GameX", "Other", 0, 4, true, k_severityMessage, ok},
        {dir / "Game", "Other", 0, 4, true, k_severityError, under},
        {dir / "Game", "Other", 0, 4, false, k_severityMessage, ok},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder + " + " + c.append + ", requirement " + std::to_string(c.requirement) +
                     ", size " + std::to_string(c.size));
        InstallerSymbols->Clear();
        if (c.gameKnown)
            InstallerSymbols->SetSymbol("OriginalInstallPath", ToInternalPath(dir / "Game"));
        const InstallerStatus status = ValidFolder({.m_basePath = c.folder,
                                                    .m_appendFolder = c.append,
                                                    .m_installSize = c.size,
                                                    .m_folderRequirement = c.requirement});
        EXPECT_EQ(c.severity, status.m_severity) << status;
        EXPECT_EQ(c.text, status.m_message);
    }
    EXPECT_EQ(free, FreeSpaceForFolder(dir / "small/not/there"));
}

} // namespace
