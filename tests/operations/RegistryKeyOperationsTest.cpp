// The registry-compatibility value operations through the parser and the engine's passes: values
// reach the store only in the postflight pass of a successful install, and the disk only at the
// store's flush; each stored value queues the uninstall line that removes it.
#include "installer/operations/RegistryKeyOperations.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::EnvironmentOverride;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// Fixture that keeps the value store's files in a temporary folder. Tests feed elements through
// the parser and the passes, then read the store back with LoadValue() and LoadString(), or count
// its files with PreferenceFiles().
class RegistryKeyOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Both preference folders lead into the temporary folder, so a flush does not touch the
        // preferences of the user running the tests. They are not created here.
        m_environment.Set("XDG_CONFIG_HOME", (m_dir / "config").c_str());
        m_environment.Set("XDG_DATA_HOME", (m_dir / "data").c_str());
        // Unlike the preference folders, the game folder is made at once, since a test places a
        // file in it and resolves its real path.
        MakeFolders(m_dir / "Game");
        InstallerState->m_installPath = ToInternalPath(m_dir / "Game") + "\\";
        InstallerLocalization->SetSymbol("CouldntCreateRegistryKey%s%s", "Could not store %s %s.");
        InstallerLocalization->SetSymbol("ErrorRemovingRegistryKey%s%s", "Could not remove %s %s.");
        // The probe stands in for <pad_install_size>, whose fail attribute lets a test make an
        // install fail with a chosen message.
        Probe::Install(m_journal);
    }
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so values a test left unflushed are
        // written while the XDG settings still point into the temporary folder.
        KRegFlush();
    }

    // The body inside a target block of the install folder.
    static std::string List(const std::string& body)
    {
        return "<install><target location=\"user\">" + body + "</target></install>";
    }

    // Files below the preference folders.
    size_t PreferenceFiles() const
    {
        size_t count = 0;
        for (const char* folder : {"config", "data"})
        {
            // A preference folder may not exist before the first flush, and the directory iterator
            // would throw on a missing one.
            if (!std::filesystem::exists(m_dir / folder))
                continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir / folder))
                count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    // Returns 0xDEADBEEF when the value cannot be loaded, so no test may store that number. The
    // flags choose the root: 1 is the user's, 2 the online service's and 4 the machine's, as the
    // uninstall lines in the table below show.
    static uint32_t LoadValue(const char* key, const char* name, uint32_t flags)
    {
        uint32_t value = 0;
        return KRegLoadValue(key, name, flags, &value) ? value : 0xDEADBEEFu;
    }

    static std::string LoadString(const char* key, const char* name, uint32_t flags)
    {
        char buffer[PATH_MAX];
        return KRegLoadString(key, name, flags, buffer, sizeof buffer) ? buffer : "<none>";
    }

    TempDir m_dir;
    EnvironmentOverride m_environment;
    ProbeJournal m_journal;
};

TEST_F(RegistryKeyOperationsTest, ParsingAndValidationCheckTheRootFirstAndQueueTheRemovalLine)
{
    // An empty status means success. Parsing and validation have separate results because one does
    // not decide the other: the unknown keyword fails both, while the last row fails parsing and
    // still validates.
    struct Case
    {
        const char* name;
        const char* element;
        InstallerStatus parsed;
        InstallerStatus validated;
        const char* line; // the queued uninstall line, or null
    };
    // The removal rows expect no queued line even when they validate; only a valid creation queues
    // one. In the row with escaped names, the parser turns "A&amp;B" into "A&B", and the line must
    // escape it again to be readable as XML later.
    const Case cases[] = {
        {"dword for the user",
         "<registry_key key_name=\"Velmoran\\Game\" value_name=\"Count\" where=\"user\" dword=\"5\"/>",
         {},
         {},
         "<remove_registry_key key=\"Velmoran\\Game\" value=\"Count\" flags=\"1\" />"},
        {"the online service's root",
         "<registry_key key_name=\"K\" value_name=\"V\" where=\"parlorin\" string=\"x\"/>",
         {},
         {},
         "<remove_registry_key key=\"K\" value=\"V\" flags=\"2\" />"},
        {"the machine root",
         "<registry_key key_name=\"K\" value_name=\"V\" where=\"machine\" string=\"x\"/>",
         {},
         {},
         "<remove_registry_key key=\"K\" value=\"V\" flags=\"4\" />"},
        {"names escaped in the line",
         "<registry_key key_name=\"A&amp;B &lt;&quot;\" value_name=\"&gt;\" where=\"user\" dword=\"1\"/>",
         {},
         {},
         "<remove_registry_key key=\"A&amp;B &lt;&quot;\" value=\"&gt;\" flags=\"1\" />"},
        {"a keyword in other letters is unknown",
         "<registry_key key_name=\"K\" value_name=\"V\" where=\"User\" dword=\"1\"/>",
         {3, "Unknown registry key destination \"User\"! <ContactTechSupport> "
             "(CreateRegistryKey::SetRegistryDestination)"},
         {3, "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
         nullptr},
        {"no root and no value: the root is named",
         "<registry_key key_name=\"K\" value_name=\"V\"/>",
         {},
         {3, "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
         nullptr},
        {"no value",
         "<registry_key key_name=\"K\" value_name=\"V\" where=\"user\"/>",
         {},
         {3, "Registry key type left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
         nullptr},
        {"no key name",
         "<registry_key value_name=\"V\" where=\"user\" dword=\"1\"/>",
         {},
         {3, "Registry key name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
         nullptr},
        {"no value name",
         "<registry_key key_name=\"K\" where=\"user\" dword=\"1\"/>",
         {},
         {3, "Registry value name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
         nullptr},
        {"removal without flags",
         "<remove_registry_key key=\"K\" value=\"V\" flags=\"0\"/>",
         {},
         {3, "Registry key flags left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
         nullptr},
        {"removal without a value name",
         "<remove_registry_key key=\"K\" flags=\"1\"/>",
         {},
         {3, "Registry value name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
         nullptr},
        {"an attribute of neither",
         "<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" where=\"user\"/>",
         {3, "Unrecognized attribute \"where\". (AttributeParser::Parse)"},
         {},
         nullptr},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // The queued lines live in the shared install state, and the comparison below is exact, so
        // lines left from an earlier row would fail the next one.
        InstallerState->Reset();
        FileListRun run;
        EXPECT_EQ(run.Parse(List(test.element)), test.parsed);
        // Validation runs even after a parse error, so that each row checks both steps.
        EXPECT_EQ(run.RunPass("Validate"), test.validated.m_severity < k_severityError);
        // Just one message is expected per failing row, even when several attributes are missing:
        // the row with neither root nor value reports the root alone.
        EXPECT_EQ(run.m_results, test.validated.m_severity ? ResultList{test.validated} : ResultList());
        EXPECT_EQ(InstallerState->m_uninstallLines,
                  test.line ? std::vector<std::string>{test.line} : std::vector<std::string>());
    }
}

TEST_F(RegistryKeyOperationsTest, ValuesReachTheStoreInPostflightAndTheDiskOnlyAtTheFlush)
{
    MakeFolders(m_dir / "Game/Data");
    // The file has to exist because realpath() below fails on a missing path.
    WriteTextFile(m_dir / "Game/Data/Game.drq", "archive");
    FileListRun run;
    // The elements cover a number, a string, the largest 32-bit number, a path and an alias. In
    // the string, the unknown symbol {Missing} becomes "?" and the entity becomes "&", which gives
    // "? & more".
    ASSERT_EQ(
        run.Parse(List(
            "<registry_key key_name=\"Velmoran\\Game\" value_name=\"Count\" where=\"user\" "
            "dword=\"5\"/>"
            "<registry_key key_name=\"Velmoran\\Game\" value_name=\"Name\" where=\"parlorin\" "
            "string=\"{Missing} &amp; more\"/>"
            "<registry_key key_name=\"K&amp;Co\" value_name=\"Big\" where=\"user\" dword=\"4294967295\"/>"
            "<registry_key key_name=\"Velmoran\\Game\" value_name=\"Archive\" where=\"user\" "
            "target_path=\"Data\\Game.drq\"/>"
            "<registry_key key_name=\"Velmoran\\Game\" value_name=\"Alias\" where=\"user\" "
            "target_alias=\"Data\\Game.drq\"/>")),
        InstallerStatus());
    // The first three passes are run singly so that the store can be looked at before the install
    // passes begin.
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    ASSERT_TRUE(run.RunPass("ConflictCheck"));
    EXPECT_EQ(LoadValue("Velmoran\\Game", "Count", 1), 0xDEADBEEFu) << "nothing before the postflight pass";
    ASSERT_TRUE(run.RunInstallPasses());
    EXPECT_EQ(run.m_results, ResultList());

    EXPECT_EQ(LoadValue("Velmoran\\Game", "Count", 1), 5u);
    // The same key and name under flags 2 must find nothing, since each root keeps its own values.
    EXPECT_EQ(LoadValue("Velmoran\\Game", "Count", 2), 0xDEADBEEFu) << "another root";
    EXPECT_EQ(LoadString("Velmoran\\Game", "Name", 2), "? & more");
    EXPECT_EQ(LoadValue("K&Co", "Big", 1), 0xFFFFFFFFu) << "atoi's result kept as unsigned";
    // The list gives an internal path relative to the target block; what is stored is the full
    // native path, with forward slashes.
    EXPECT_EQ(LoadString("Velmoran\\Game", "Archive", 1), m_dir / "Game/Data/Game.drq");
    char real[PATH_MAX];
    // The alias loads as a resolved path, so it is compared with realpath(): a symbolic link in
    // the path of the temporary folder would make the unresolved form differ.
    ASSERT_NE(realpath((m_dir / "Game/Data/Game.drq").c_str(), real), nullptr);
    char resolved[PATH_MAX];
    ASSERT_EQ(KRegLoadAliasPath("Velmoran\\Game", "Alias", 1, resolved, sizeof resolved), 1);
    EXPECT_STREQ(resolved, real);

    // The values above were already readable, so at this point the store holds them in memory
    // only.
    EXPECT_EQ(PreferenceFiles(), 0u) << "the store writes nothing before its flush";
    ASSERT_EQ(KRegFlush(), 1);
    EXPECT_GT(PreferenceFiles(), 0u);
    EXPECT_EQ(LoadValue("Velmoran\\Game", "Count", 1), 5u) << "read back from its file";
}

TEST_F(RegistryKeyOperationsTest, AFailedInstallStoresNothing)
{
    FileListRun run;
    // The failing probe comes last in the list, behind both registry elements, so neither of them
    // is spared by its place in the order.
    ASSERT_EQ(run.Parse(List("<registry_key key_name=\"K\" value_name=\"V\" where=\"user\" dword=\"5\"/>"
                             "<remove_registry_key key=\"K\" value=\"Old\" flags=\"1\"/>"
                             "<pad_install_size fail=\"Disk gone.\"/>")),
              InstallerStatus());
    // Saved directly, so that the removal has a value it could delete; 7 must still be there after
    // the failed install.
    ASSERT_EQ(KRegSaveValue("K", "Old", 1, 7, 1), 1);
    EXPECT_FALSE(run.RunInstall());
    EXPECT_EQ(run.m_results, ResultList{InstallerStatus(k_severityError, "Disk gone.")});
    EXPECT_EQ(LoadValue("K", "V", 1), 0xDEADBEEFu);
    EXPECT_EQ(LoadValue("K", "Old", 1), 7u) << "nor removes anything";
    // The one line comes from the creating element, as a removal queues none. The failure does not
    // take it back.
    EXPECT_EQ(InstallerState->m_uninstallLines.size(), 1u) << "the validating pass has queued its line";
}

TEST_F(RegistryKeyOperationsTest, ARemovalDeletesTheValueAndOnlyAnOptionalOneIsSilentWhenTheStoreRefuses)
{
    // The store refuses a name whose full path does not fit its limit.
    const std::string tooLong(Velmoran::k_regPathLimit, 'k');
    // Gives the first removal a real value to delete, which the last check then finds gone.
    ASSERT_EQ(KRegSaveValue("Velmoran\\Game", "Old", 2, 7, 1), 1);
    FileListRun run;
    // Four removals: a stored value, one that was never stored, and two with a key that alone uses
    // up the path limit. Only the last should be reported: a missing value counts as removed, and
    // the third element is optional.
    ASSERT_EQ(run.Parse(List("<remove_registry_key key=\"Velmoran\\Game\" value=\"Old\" flags=\"2\"/>"
                             "<remove_registry_key key=\"Velmoran\\Game\" value=\"Never\" flags=\"2\"/>"
                             "<remove_registry_key key=\"" +
                             tooLong +
                             "\" value=\"V\" flags=\"1\" optional=\"1\"/>"
                             "<remove_registry_key key=\"" +
                             tooLong + "\" value=\"W\" flags=\"1\"/>")),
              InstallerStatus());
    // A refused removal is a warning, so the install as a whole still succeeds.
    EXPECT_TRUE(run.RunInstall());
    ASSERT_EQ(run.m_results.size(), 1u);
    EXPECT_EQ(run.m_results[0].m_severity, k_severityWarning);
    // The search from position 0 tests for a prefix, which avoids spelling out the very long key.
    // The text comes from the format set in SetUp().
    EXPECT_EQ(run.m_results[0].m_message.rfind("Could not remove kkk", 0), 0u)
        << "the element without optional";
    EXPECT_EQ(LoadValue("Velmoran\\Game", "Old", 2), 0xDEADBEEFu);
}

} // namespace
