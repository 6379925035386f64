// The installed-programs entry: its uninstall line queued in validation, its checks in order, and
// a postflight pass that changes nothing on this platform.
#include "installer/operations/CreateAddRemoveProgramsEntry.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::TempDir;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// Gives each test its own set of run objects and an empty temporary folder as the install path, so
// that a file written during an install would show up there. The probe journal is hooked in by
// SetUp, before a test parses a list.
class CreateAddRemoveProgramsEntryTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The ampersand and quotes must be escaped in the queued line, which is itself markup.
        InstallerProductData->SetSymbol("ProductName", "Orrenhold & \"Friends\"");
        InstallerState->m_installPath = ToInternalPath(m_dir.Path()) + "\\";
        Probe::Install(m_journal);
    }

    TempDir m_dir;
    ProbeJournal m_journal;
};

TEST_F(CreateAddRemoveProgramsEntryTest, ValidationChecksTheProductFirstAndQueuesAnEscapedLine)
{
    struct Case
    {
        const char* name;
        const char* attributes;
        const char* error; // the validation error's text, or null
    };
    // The empty element lacks all three attributes, yet expects only the product error, which pins
    // down that the product is checked before the other two.
    const Case cases[] = {
        {"all three", "product=\"{ProductName}\" icon_path=\"i.png\" uninstaller_path=\"Uninstall\"",
         nullptr},
        {"nothing: the product is named", "",
         "Product name left unspecified. <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)"},
        {"no icon", "product=\"P\" uninstaller_path=\"U\"",
         "Path to icon file left unspecified. <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)"},
        {"no uninstaller", "product=\"P\" icon_path=\"i\"",
         "Path to uninstaller left unspecified. <ContactTechSupport> "
         "(CreateAddRemoveProgramsEntry::Validate)"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // The lines live in the shared state and not in the run, so the line queued by the first
        // case would otherwise break the emptiness checks of the failing ones.
        InstallerState->m_uninstallLines.clear();
        FileListRun run;
        ASSERT_EQ(run.Parse(std::string("<install><target location=\"user\"><add_remove_programs ") +
                            test.attributes + "/></target></install>"),
                  InstallerStatus());
        EXPECT_EQ(run.RunPass("Validate"), test.error == nullptr);
        if (test.error)
        {
            EXPECT_EQ(run.m_results, ResultList{InstallerStatus(k_severityError, test.error)});
            EXPECT_TRUE(InstallerState->m_uninstallLines.empty());
            continue;
        }
        // Comparing the whole vector also proves that validation queues the line once.
        // {ProductName} is expanded first and escaped afterwards: & becomes &amp; and each quote
        // becomes &quot;.
        EXPECT_EQ(InstallerState->m_uninstallLines,
                  std::vector<std::string>{
                      "<uninstall_add_remove_programs product=\"Orrenhold &amp; &quot;Friends&quot;\" />"});
        // The rest of the install registers nothing and leaves the folder as it was.
        EXPECT_TRUE(run.RunPass("Size"));
        EXPECT_TRUE(run.RunPass("ConflictCheck"));
        // The conflict check has just run, so a path registered by it would have raised the last
        // pass above 0.
        EXPECT_EQ(ConflictManager->GetLastPass(), 0u);
        EXPECT_TRUE(run.RunInstallPasses());
        EXPECT_EQ(run.m_results, ResultList());
        EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
    }
}

} // namespace
