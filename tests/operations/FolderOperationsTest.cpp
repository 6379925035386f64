// create_folder and delete in the conflict-check pass: what each registers with the conflict
// manager over a real tree, and the texts it answers.
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/CreateFolder.h"
#include "installer/operations/DeleteFile.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;

// Each test gets a real folder G as the install folder and drives element texts through parsing
// and the passes up to the conflict check. Nothing is installed, so the tests ask the conflict
// manager what a path would be after the pass and not the disk.
class FolderOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Puts the real classes in place even if an earlier test in the same program installed a
        // probe for one of them.
        RegisterOperationClasses();
        m_root = ToInternalPath(m_dir / "G");
        MakeFolders(m_dir / "G");
        // The install path ends with a separator, while m_root does not, because TypeAfter adds
        // its own.
        InstallerState->m_installPath = m_root + "\\";
    }

    // Parses the elements inside one install pass under the install folder and runs the passes up
    // to the conflict check; the worst result of validation and conflict check.
    InstallerStatus CheckElements(FileListRun& run, const std::string& elements)
    {
        const InstallerStatus parsed =
            run.Parse("<install><target location=\"user\">" + elements + "</target></install>");
        // A warning from the parser is let through; an error is reported here, but the passes
        // still run on the operations that were made.
        EXPECT_LT(parsed.m_severity, k_severityError) << parsed;
        InstallerStatus worst;
        for (const char* pass : {"Validate", "Size", "ConflictCheck"})
        {
            if (!run.RunPass(pass))
                break;
        }
        // The passes leave only results of severity 2 and more in the list, so a run with nothing
        // to report gives an empty status, which tests compare with InstallerStatus().
        for (const InstallerStatus& result : run.m_results)
            worst.Merge(result);
        return worst;
    }

    uint32_t TypeAfter(const std::string& relative)
    {
        // The elements sit in a single install element, so its pass is number 1.
        return ConflictManager->GetPathTypeAfterPass(1, m_root + "\\" + relative);
    }

    TempDir m_dir;
    std::string m_root;
};

// The conflict manager must answer "folder" for Cache while the disk still has none: the conflict
// check plans the folder and leaves its creation to a later step.
TEST_F(FolderOperationsTest, CreateFolderRegistersTheFolderAndCreatesNothing)
{
    FileListRun run;
    EXPECT_EQ(CheckElements(run, "<create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\"/>"
                                 "<create_folder path=\"\" conflict=\"overlay_folders\"/>"),
              InstallerStatus());
    EXPECT_EQ(TypeAfter("Cache"), k_pathTypeFolder);
    EXPECT_EQ(ConflictManager->GetPathTypeAfterPass(1, m_root), k_pathTypeFolder) << "an empty path: the target";
    EXPECT_FALSE(std::filesystem::exists(m_dir / "G/Cache"));
}

TEST_F(FolderOperationsTest, CreateFolderAttributes)
{
    struct Case
    {
        const char* element;
        int32_t severity;   // worst result of validation and conflict check
        uint32_t strategy;  // of the parsed conflict
        const char* custom; // its text
    };
    // Without a conflict attribute the strategy is to warn. "replace/Keep out" is split at the
    // slash into the strategy and its text. An option message is accepted together with
    // uninstall="recursive" and is an error without it.
    const Case cases[] = {
        {"<create_folder path=\"A\"/>", k_severitySuccess, k_conflictWarn, ""},
        {"<create_folder path=\"A\" conflict=\"replace/Keep out\"/>", k_severitySuccess, k_conflictReplace, "Keep out"},
        {"<create_folder path=\"A\" uninstall=\"recursive\" option_message=\"Remove saves?\"/>", k_severitySuccess,
         k_conflictWarn, ""},
        {"<create_folder path=\"A\" option_message=\"Remove saves?\"/>", k_severityError, k_conflictWarn, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        // The cases all name the folder "A", so the registration of one case must not be there for
        // the next.
        ConflictManager->Reset();
        FileListRun run;
        EXPECT_EQ(CheckElements(run, c.element).m_severity, c.severity);
        const CreateFolder* folder = nullptr;
        // The list may hold other operations around the folder's, for which the cast gives null;
        // the search ends at the first match. The case with an error gets here too, since its
        // element was parsed and failed later.
        for (size_t i = 0; i < run.m_list.GetCount() && folder == nullptr; ++i)
            folder = dynamic_cast<const CreateFolder*>(run.m_list.GetOperation(i));
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->m_conflict.m_strategy, c.strategy);
        EXPECT_EQ(folder->m_conflict.m_customMessage, c.custom);
    }

    // An unknown strategy is already refused by the parser, before any pass runs.
    FileListRun bad;
    EXPECT_EQ(bad.Parse("<install><create_folder path=\"A\" conflict=\"merge\"/></install>").m_severity,
              k_severityError);
    // With no install element around it the folder belongs to no install pass. The parser accepts
    // that, and it is the conflict manager's AddFolder that stops the conflict check.
    FileListRun outside;
    ASSERT_EQ(outside.Parse("<multipass_install><create_folder path=\"A\"/></multipass_install>").m_severity,
              k_severitySuccess);
    outside.RunPass("Validate");
    EXPECT_FALSE(outside.RunPass("ConflictCheck"));
    ASSERT_FALSE(outside.m_results.empty());
    EXPECT_NE(outside.m_results.back().m_message.find("(ConflictManager::AddFolder)"), std::string::npos)
        << outside.m_results.back();
}

// The passes run here change nothing on disk, so one tree serves all the cases. A folder counts as
// empty by what the pass will leave in it, not by what it holds now.
TEST_F(FolderOperationsTest, DeleteRegistersWhatIsThereAndReportsWhatIsNot)
{
    WriteTextFile(m_dir / "G/old.txt", "old");
    MakeFolders(m_dir / "G/full");
    WriteTextFile(m_dir / "G/full/keep.txt", "keep");
    MakeFolders(m_dir / "G/emptied");
    WriteTextFile(m_dir / "G/emptied/only.txt", "x");
    MakeFolders(m_dir / "G/tree/sub");
    WriteTextFile(m_dir / "G/tree/sub/a.txt", "a");
    const std::string fullNative = m_dir / "G/full";

    struct Case
    {
        const char* element;
        int32_t severity;
        const char* text;     // found in the message; "" for none
        const char* relative; // an object whose type after the pass is checked
        uint32_t typeAfter;
    };
    // "emptied" may go because the element before it has registered the deletion of only.txt, its
    // one file; "full" keeps keep.txt and is refused, or left alone without a word when optional.
    // A missing file gives a warning that names it, and with optional="1" even the element's own
    // warning text is dropped. The recursive case is checked two levels down, at a.txt, to show
    // that the contents are registered too.
    const Case cases[] = {
        {"<delete path=\"old.txt\"/>", k_severitySuccess, "", "old.txt", k_pathTypeNothing},
        {"<delete path=\"old.txt\" warning=\"Old file goes\"/>", k_severityWarning, "Old file goes", "old.txt",
         k_pathTypeNothing},
        {"<delete path=\"gone.txt\" optional=\"1\" warning=\"Old file goes\"/>", k_severitySuccess, "", "gone.txt",
         k_pathTypeNothing},
        {"<delete path=\"gone.txt\"/>", k_severityWarning, "gone.txt", "gone.txt", k_pathTypeNothing},
        {"<delete type=\"folder\" path=\"full\" optional=\"1\"/>", k_severitySuccess, "", "full", k_pathTypeFolder},
        {"<delete type=\"folder\" path=\"full\"/>", k_severityError, "(DeleteFile::ConflictCheck/not empty)", "full",
         k_pathTypeFolder},
        {"<delete path=\"emptied\\only.txt\"/><delete type=\"folder\" path=\"emptied\"/>", k_severitySuccess, "",
         "emptied", k_pathTypeNothing},
        {"<delete type=\"recursive_folder\" path=\"old.txt\" optional=\"1\"/>", k_severitySuccess, "", "old.txt",
         k_pathTypeFile},
        {"<delete type=\"recursive_folder\" path=\"tree\"/>", k_severitySuccess, "", "tree\\sub\\a.txt",
         k_pathTypeNothing},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        // Deletions registered by one case would otherwise change what the next one finds, as
        // old.txt is used by several.
        ConflictManager->Reset();
        FileListRun run;
        const InstallerStatus worst = CheckElements(run, c.element);
        EXPECT_EQ(worst.m_severity, c.severity) << worst;
        if (c.text[0] != '\0')
        {
            EXPECT_NE(worst.m_message.find(c.text), std::string::npos) << worst;
        }
        EXPECT_EQ(TypeAfter(c.relative), c.typeAfter);
    }

    // The folder is named in native form.
    ConflictManager->Reset();
    FileListRun named;
    EXPECT_NE(CheckElements(named, "<delete type=\"folder\" path=\"full\"/>").m_message.find(fullNative),
              std::string::npos);
}

// Covers which base path a deletion uses, and which step refuses a bad element: an unknown type
// fails in the parser, a missing path in Validate.
TEST_F(FolderOperationsTest, DeleteBelowTheSourcePathAndItsAttributeChecks)
{
    // The source is the install folder, the target the root: only the source path names G.
    WriteTextFile(m_dir / "G/old.txt", "old");
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><source location=\"user\"><target location=\"root\">"
                        "<delete path=\"old.txt\" __use_source_path__=\"1\"/></target></source></install>"),
              InstallerStatus());
    for (const char* pass : {"Validate", "Size", "ConflictCheck"})
        EXPECT_TRUE(run.RunPass(pass)) << pass;
    // old.txt is still on disk, so this answer can come only from a deletion registered below the
    // source path.
    EXPECT_EQ(TypeAfter("old.txt"), k_pathTypeNothing);

    // A bad type is refused at parse time and leaves the type as it was.
    FileListRun badType;
    const InstallerStatus refused =
        badType.Parse("<install><delete type=\"tree\" path=\"x\"/></install>");
    EXPECT_EQ(refused.m_severity, k_severityError);
    EXPECT_NE(refused.m_message.find("Unrecognized delete type \"tree\". (DeleteFile::SetType)"), std::string::npos)
        << refused;
    // The refused element's operation has joined the list all the same, so its type can be
    // examined.
    const DeleteFile* deletion = nullptr;
    for (size_t i = 0; i < badType.m_list.GetCount() && deletion == nullptr; ++i)
        deletion = dynamic_cast<const DeleteFile*>(badType.m_list.GetOperation(i));
    ASSERT_NE(deletion, nullptr);
    EXPECT_EQ(deletion->m_type, DeleteFile::k_typeFile);
    FileListRun noPath;
    // The parser takes an element without a path; the missing path is reported by Validate, which
    // stops the run.
    ASSERT_EQ(noPath.Parse("<install><delete type=\"file\"/></install>"), InstallerStatus());
    EXPECT_FALSE(noPath.RunPass("Validate"));
    ASSERT_FALSE(noPath.m_results.empty());
    EXPECT_NE(noPath.m_results.back().m_message.find("(DeleteFile::Validate)"), std::string::npos);
}

} // namespace
