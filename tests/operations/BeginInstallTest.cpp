// The install log's header line that the start of an install writes in the preflight pass: the
// product with its edition, the install folder in native form and the local time.
#include "installer/operations/BeginInstall.h"

#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using VelmoranTest::FileListRun;

// "Sat Dec 19 09:05:07 2026": what ctime writes, without its line feed.
bool IsCTimeText(const std::string& text)
{
    // A letter or digit of the shape stands for a class of characters, and a blank or colon for
    // itself. The place marked _ takes a blank or a digit because ctime pads the day to two
    // columns, so "Dec  9" and "Dec 19" both fit.
    const std::string shape = "Aaa Aaa _9 99:99:99 9999";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
    {
        // The character tests need a value that fits an unsigned char; a plain char can be
        // negative for a non-ASCII byte, and passing that on is undefined behaviour.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool fits = shape[i] == 'A'   ? std::isupper(c)
                          : shape[i] == 'a' ? std::islower(c)
                          : shape[i] == '9' ? std::isdigit(c)
                          : shape[i] == '_' ? (c == ' ' || std::isdigit(c))
                                            : c == static_cast<unsigned char>(shape[i]);
        if (!fits)
            return false;
    }
    return true;
}

class BeginInstallTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        RegisterOperationClasses();
        InstallerProductData->SetSymbol("DisplayProductName", "Orrenhold");
        // The three %s take the product with its edition, the folder and the time, in the same
        // order in which the test puts its expected text together.
        InstallerLocalization->SetSymbol("Installing%sTo%sOn%s", "Installing %s to %s on %s");
        InstallerLocalization->SetSymbol("InstallSuccessful", "Done.");
    }
    void TearDown() override
    {
        for (const char* name : {"MigrationInstallGV", "24xMigrationInstallGV", "FullInstallGV"})
            Conditions->Set(name, 0);
    }
};

TEST_F(BeginInstallTest, TheHeaderLineNamesTheEditionTheFolderAndTheTime)
{
    struct Case
    {
        std::vector<const char*> conditions;
        const char* suffix;
    };
    // The pairs pin down which condition wins when two are set: MigrationInstallGV beats either of
    // the others, and 24xMigrationInstallGV beats FullInstallGV. With none set, the product name
    // is followed directly by " to ".
    const Case cases[] = {
        {{}, ""},
        {{"FullInstallGV"}, " - Full Installer"},
        {{"24xMigrationInstallGV"}, " - 2.4.x Migration Installer"},
        {{"24xMigrationInstallGV", "FullInstallGV"}, " - 2.4.x Migration Installer"},
        {{"MigrationInstallGV", "FullInstallGV"}, " - 2.x.x Migration Installer"},
        {{"MigrationInstallGV", "24xMigrationInstallGV"}, " - 2.x.x Migration Installer"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.suffix);
        // A case lists just the conditions it turns on, so whatever the case before left at 1 has
        // to go back to 0 first.
        for (const char* name : {"MigrationInstallGV", "24xMigrationInstallGV", "FullInstallGV"})
            Conditions->Set(name, 0);
        for (const char* name : test.conditions)
            Conditions->Set(name, 1);
        InstallLog->Clear();
        // Set with backslashes, while the expected line has slashes: that difference is what shows
        // the conversion to native form.
        InstallerState->m_installPath = "\\games\\Orrenhold\\";
        FileListRun run;
        ASSERT_EQ(run.Parse("<install></install>"), InstallerStatus());
        ASSERT_TRUE(run.RunPass("Validate"));
        EXPECT_FALSE(InstallLog->HasLines()) << "written as the install passes begin";
        ASSERT_TRUE(run.RunPass("Preflight"));
        TempDir folder;
        ASSERT_EQ(InstallLog->Write(folder / "log.html").m_severity, 0);
        const std::string page = ReadTextFile(folder / "log.html");
        const std::string start =
            std::string("Installing Orrenhold") + test.suffix + " to /games/Orrenhold/ on ";
        const size_t at = page.find(start);
        ASSERT_NE(at, std::string::npos) << page;
        // The time is what lies between the known text and the line's CR LF. A line feed kept from
        // ctime would make it 25 characters instead of 24 and fail the shape.
        const size_t end = page.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(IsCTimeText(page.substr(at + start.size(), end - at - start.size())))
            << page.substr(at, end - at);
    }
}

} // namespace
