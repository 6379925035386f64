// "must_exist" in the engine's passes over a real tree: files and folders present and absent,
// the element's own warning and error texts, a path that would leave the target folder, and the
// search inside archives that "reuse_archive" opened, made by drqtool.
#include "installer/operations/MustExist.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"
#include "tests/support/DrqArchives.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// Builds a throwaway tree for each test: a game folder holding Data\present.txt and the empty
// folder Data\Sub, with outside.txt beside it. The tests reach the engine's objects through global
// names, and one fixture serves a whole test, so what one list leaves in them can reach the next
// list of a loop unless the test resets it.
class MustExistTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Results are compared with their full text, so the wording is pinned here. The %s is part
        // of the key and the element's path takes its place in the text: Data\Sub\absent.txt is
        // reported as "The file Data/Sub/absent.txt is missing.", with forward slashes.
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
        InstallerLocalization->SetSymbol("RequiredFile%sMissing", "The file %s is missing.");
        InstallerLocalization->SetSymbol("RequiredFolder%sMissing", "The folder %s is missing.");
        // The game folder sits one level below the temporary root, so that ..\outside.txt names a
        // file that really exists. A refusal of that path can then not be mistaken for a plain
        // absence.
        m_game = m_tree / "game";
        MakeFolders(m_game + "/Data/Sub");
        WriteTextFile(m_game + "/Data/present.txt", "here");
        WriteTextFile(m_tree / "outside.txt", "beside the game");
        // The closing backslash matters: names are appended to this path directly, as
        // "Data\\new.txt" is further down.
        InstallerState->m_installPath = ToInternalPath(m_game) + "\\";
        InstallerSymbols->SetPermanentSymbol("OriginalInstallPath", InstallerState->m_installPath);
        Probe::Install(m_journal);
    }

    // Parses the body inside a target block of the install folder and runs the passes up to the
    // conflict check.
    static void RunUpToConflictCheck(FileListRun& run, const std::string& body)
    {
        // An ASSERT leaves only this helper, not the test that called it. After a failed parse or
        // pass the caller still goes on to compare its results.
        ASSERT_EQ(run.Parse("<install><target location=\"user\">" + body + "</target></install>"),
                  InstallerStatus());
        ASSERT_TRUE(run.RunPass("Validate")) << ::testing::PrintToString(run.m_results);
        ASSERT_TRUE(run.RunPass("Size"));
        // The outcome is left unasserted because many callers expect this pass to report an error.
        // They compare run.m_results instead.
        run.RunPass("ConflictCheck");
    }

    TempDir m_tree;
    std::string m_game;
    ProbeJournal m_journal;
};

// Each element stands alone in a list of its own and the whole result list is compared, so an
// empty expectation means that the check passed without any message.
TEST_F(MustExistTest, TheConflictCheckLooksBelowTheTargetFolder)
{
    struct Case
    {
        const char* name;
        const char* element;
        ResultList results;
    };
    // Shared by the two escaping cases. The severity stays an error even where the element carries
    // a warning text, because that text replaces only the report of a missing item.
    const InstallerStatus refused(k_severityError,
                                  "The path \"../outside.txt\" leaves the target folder. Call us. "
                                  "(MustExist::ConflictCheck)");
    // When an element has both texts, the attribute written last decides wording and severity
    // together: error="Stop." followed by warning="Careful." gives a warning "Careful.", and the
    // reverse order gives an error "Stop.". The type must match as well, so a folder asked for as
    // a file counts as missing. A folder path may end in a backslash.
    const Case cases[] = {
        {"file present", "<must_exist type=\"file\" path=\"Data\\present.txt\"/>", {}},
        {"file absent",
         "<must_exist type=\"file\" path=\"Data\\Sub\\absent.txt\"/>",
         {InstallerStatus(k_severityError, "The file Data/Sub/absent.txt is missing.")}},
        {"a folder is no file",
         "<must_exist type=\"file\" path=\"Data\\Sub\"/>",
         {InstallerStatus(k_severityError, "The file Data/Sub is missing.")}},
        {"warning",
         "<must_exist type=\"file\" path=\"absent\" warning=\"Careful.\"/>",
         {{k_severityWarning, "Careful."}}},
        {"error",
         "<must_exist type=\"file\" path=\"absent\" error=\"Stop.\"/>",
         {{k_severityError, "Stop."}}},
        {"the later warning wins",
         "<must_exist type=\"file\" path=\"absent\" error=\"Stop.\" warning=\"Careful.\"/>",
         {{k_severityWarning, "Careful."}}},
        {"the later error wins",
         "<must_exist type=\"file\" path=\"absent\" warning=\"Careful.\" error=\"Stop.\"/>",
         {{k_severityError, "Stop."}}},
        {"a present file ignores its texts",
         "<must_exist type=\"file\" path=\"Data\\present.txt\" error=\"Stop.\"/>",
         {}},
        {"folder present", "<must_exist type=\"folder\" path=\"Data\\Sub\\\"/>", {}},
        {"folder absent",
         "<must_exist type=\"folder\" path=\"Data\\Gone\"/>",
         {InstallerStatus(k_severityError, "The folder Data/Gone is missing.")}},
        {"a file is no folder",
         "<must_exist type=\"folder\" path=\"Data\\present.txt\"/>",
         {InstallerStatus(k_severityError, "The folder Data/present.txt is missing.")}},
        {"a path that leaves the target folder",
         "<must_exist type=\"file\" path=\"..\\outside.txt\"/>",
         {refused}},
        {"its warning does not soften the refusal",
         "<must_exist type=\"file\" path=\"..\\outside.txt\" warning=\"Careful.\"/>",
         {refused}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileListRun run;
        RunUpToConflictCheck(run, c.element);
        EXPECT_EQ(run.m_results, c.results);
        // The conflict manager outlives the run, so it is emptied here to let the next case start
        // without anything this one registered.
        ConflictManager->Reset();
    }
}

// With location "root" the path is taken as a full one and not joined to the install folder. The
// file used is the same outside.txt that is refused under "user", and here it is found without any
// result.
TEST_F(MustExistTest, UnderTheRootLocationThePathIsWhole)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><target location=\"root\"><must_exist type=\"file\" path=\"" +
                        ToInternalPath(m_tree / "outside.txt") + "\"/></target></install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    EXPECT_TRUE(run.RunPass("ConflictCheck"));
    EXPECT_EQ(run.m_results, ResultList());
}

// Parsing and validation report separately, so each case states both outcomes. An unknown type
// such as "File" fails while parsing and leaves the type unset, which Validate then reports a
// second time in its own words. An unknown attribute fails only the parse, since type and path
// were still read.
TEST_F(MustExistTest, ValidationWantsAPathAndAType)
{
    struct Case
    {
        const char* element;
        InstallerStatus parsed;
        InstallerStatus validated;
    };
    const Case cases[] = {
        {"<must_exist path=\"Data\"/>",
         {},
         {k_severityError, "Type not specified. Call us. (MustExist::Validate)"}},
        {"<must_exist type=\"file\"/>",
         {},
         {k_severityError, "Path not specified. Call us. (MustExist::Validate)"}},
        {"<must_exist type=\"file\" path=\"\"/>",
         {},
         {k_severityError, "Path not specified. Call us. (MustExist::Validate)"}},
        {"<must_exist type=\"File\" path=\"Data\"/>",
         {k_severityError, "Unrecognized item type \"File\". Call us. (MustExist::SetItemType)"},
         {k_severityError, "Type not specified. Call us. (MustExist::Validate)"}},
        {"<must_exist type=\"file\" path=\"Data\" size=\"1\"/>",
         {k_severityError, "Unrecognized attribute \"size\". (AttributeParser::Parse)"},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        FileListRun run;
        EXPECT_EQ(run.Parse(std::string("<install>") + c.element + "</install>"), c.parsed);
        // A pass returns true as long as nothing reached error severity. The next check turns a
        // zero severity into an empty list, because a success is not recorded as a result.
        EXPECT_EQ(run.RunPass("Validate"), c.validated.m_severity < k_severityError);
        EXPECT_EQ(run.m_results, c.validated.m_severity ? ResultList{c.validated} : ResultList());
    }
}

// The file is named by the list itself but is not on disk, and must_exist still reports it
// missing: only what is there before the install counts.
TEST_F(MustExistTest, WhatThisInstallWillCreateDoesNotCount)
{
    FileListRun run;
    // The register attribute gets the full path, while must_exist gets the part below the target.
    // Both name the same file, so a match between them would show if the check consulted
    // registered names.
    const std::string created = InstallerState->m_installPath + "Data\\new.txt";
    RunUpToConflictCheck(run, "<pad_install_size register=\"" + created +
                                  "\"/><must_exist type=\"file\" path=\"Data\\new.txt\"/>");
    EXPECT_EQ(run.m_results,
              ResultList{InstallerStatus(k_severityError, "The file Data/new.txt is missing.")});
}

TEST_F(MustExistTest, WithAReusedArchiveTheNameIsLookedUpInTheArchives)
{
    // The archived name exists nowhere on disk, and present.txt exists only on disk. Each of the
    // two therefore shows which place was searched.
    VelmoranTest::MakeArchive(m_game + "/Data/Base.drq", {{"Data\\inside.txt", "archived"}});
    struct Case
    {
        const char* name;
        const char* element;
        ResultList results;
    };
    // Expected both for a folder that exists on disk and for one that does not: with an open
    // archive the type is refused before presence matters.
    const InstallerStatus onlyFiles(k_severityError,
                                    "Only 'file' type is supported with an archive. Call us. "
                                    "(MustExist::ConflictCheck)");
    const Case cases[] = {
        {"only in the archive", "<must_exist type=\"file\" path=\"Data\\inside.txt\"/>", {}},
        {"only on disk",
         "<must_exist type=\"file\" path=\"Data\\present.txt\"/>",
         {InstallerStatus(k_severityError, "The file Data/present.txt is missing.")}},
        {"missing with a warning",
         "<must_exist type=\"file\" path=\"Data\\absent.txt\" warning=\"Careful.\"/>",
         {{k_severityWarning, "Careful."}}},
        {"a folder on disk", "<must_exist type=\"folder\" path=\"Data\\Sub\"/>", {onlyFiles}},
        {"a folder nowhere", "<must_exist type=\"folder\" path=\"Gone\"/>", {onlyFiles}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileListRun run;
        ASSERT_EQ(
            run.Parse(
                std::string("<install><reuse_archive path=\"Data\\Base.drq\"/><target location=\"user\">") +
                c.element + "</target></install>"),
            InstallerStatus());
        // Parsing alone must already have opened the archive. Without it on the stack the check
        // would look on disk, and the cases would test the wrong search.
        ASSERT_EQ(InstallerState->m_globalArchiveStack.size(), 1u);
        ASSERT_TRUE(run.RunPass("Validate"));
        run.RunPass("ConflictCheck");
        EXPECT_EQ(run.m_results, c.results);
        // The archive stack belongs to the shared state. It has to be empty again before the next
        // case, which expects exactly one archive after its own parse.
        InstallerState->Reset();
    }
}

} // namespace
