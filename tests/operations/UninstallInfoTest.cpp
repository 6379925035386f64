// The uninstall record: its keywords, its checks for files and folders, and the attribute text of
// the uninstall file's entry, read back by two outside XML readers.
#include "installer/engine/UninstallInfo.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// Sets the one symbol the error messages take in, so that the expected texts below can be compared
// whole, with "Call us." where the placeholder would stand.
class UninstallInfoTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override { InstallerLocalization->SetSymbol("ContactTechSupport", "Call us."); }
};

TEST_F(UninstallInfoTest, KeywordsAreExactAndAnUnknownOneLeavesNormal)
{
    struct Case
    {
        const char* text;
        uint32_t type;
        bool accepted;
    };
    // The keywords are matched with their case and without trimming, and an empty one is refused.
    // The last row has format characters, which have to come back in the message as plain text.
    const Case cases[] = {
        {"normal", k_uninstallNormal, true},      {"skip", k_uninstallSkip, true},
        {"defer", k_uninstallDefer, true},        {"recursive", k_uninstallRecursive, true},
        {"Recursive", k_uninstallNormal, false},  {"", k_uninstallNormal, false},
        {"recursive ", k_uninstallNormal, false}, {"%s%n", k_uninstallNormal, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.text);
        // Starts from defer, not from the default, so the test can tell a refused keyword that
        // sets normal from one that leaves the old type in place.
        UninstallInfo info{.m_type = k_uninstallDefer};
        const InstallerStatus status = info.SetUninstallType(test.text);
        EXPECT_EQ(info.m_type, test.type);
        if (test.accepted)
        {
            EXPECT_EQ(status, InstallerStatus());
        }
        else
        {
            EXPECT_EQ(status, InstallerStatus(k_severityError,
                                              std::string("Unrecognized uninstall type \"") + test.text +
                                                  "\". Call us. (UninstallInfo::SetUninstallType)"));
        }
    }
}

// Runs both checks, the recording flag and the attribute text over one table of types and
// messages. Skip is the only type that is not recorded. A message is written only for the
// recursive type: normal with "bye" gives no attributes, and defer with "bye" gives just its type,
// although both checks refuse them.
TEST_F(UninstallInfoTest, ChecksRecordingAndAttributesOfEveryKind)
{
    const std::string recursiveOnFolders =
        "You can only use recursive uninstallation on folders. Call us. (UninstallInfo::ValidateForFile)";
    // The two message texts differ only in the method at the end, which shows which of the checks
    // refused the record.
    const std::string fileMessage =
        "You can only assign a message (such as \"bye\") to a recursively uninstalled "
        "folder. Call us. (UninstallInfo::ValidateForFile)";
    const std::string folderMessage =
        "You can only assign a message (such as \"bye\") to a recursively uninstalled "
        "folder. Call us. (UninstallInfo::ValidateForFolder)";
    struct Case
    {
        uint32_t type;
        const char* message;
        // An empty text in this column or the next means that the check has to succeed.
        std::string forFile;
        std::string forFolder;
        bool recorded;
        std::string attributes;
    };
    const Case cases[] = {
        {k_uninstallNormal, "", "", "", true, ""},
        {k_uninstallSkip, "", "", "", false, "type=\"skip\""},
        {k_uninstallDefer, "", "", "", true, "type=\"defer\""},
        {k_uninstallRecursive, "", recursiveOnFolders, "", true, "type=\"recursive\""},
        // The recursive test comes first for a file, whatever the message.
        {k_uninstallRecursive, "bye", recursiveOnFolders, "", true,
         "type=\"recursive\" option_message=\"bye\""},
        {k_uninstallNormal, "bye", fileMessage, folderMessage, true, ""},
        {k_uninstallDefer, "bye", fileMessage, folderMessage, true, "type=\"defer\""},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.type << " " << test.message);
        const UninstallInfo info{.m_type = test.type, .m_optionMessage = test.message};
        EXPECT_EQ(info.ValidateForFile(),
                  test.forFile.empty() ? InstallerStatus() : InstallerStatus(k_severityError, test.forFile));
        EXPECT_EQ(info.ValidateForFolder(), test.forFolder.empty()
                                                ? InstallerStatus()
                                                : InstallerStatus(k_severityError, test.forFolder));
        EXPECT_EQ(info.IsRecorded(), test.recorded);
        EXPECT_EQ(info.ToAttributes(), test.attributes);
    }
    // The shared constants have to give the same text as records built by hand with those types.
    EXPECT_EQ(k_uninstallInfoNormal.ToAttributes(), "");
    EXPECT_EQ(k_uninstallInfoDefer.ToAttributes(), "type=\"defer\"");
    EXPECT_EQ(k_uninstallInfoRecursive.ToAttributes(), "type=\"recursive\"");
}

// The entry must stay well-formed whatever the message holds, and a reader must get the message
// back as it was, also past the length a formatted text is cut at.
TEST_F(UninstallInfoTest, AnOptionMessageReadsBackUnchangedThroughOutsideReaders)
{
    // The first message has all five characters XML reserves. The second has a line feed, a tab
    // and a carriage return, which a reader turns into blanks unless they are written as character
    // references. The third puts its special characters after 1100 others, so a cut text would
    // lose them or break the entry.
    const std::string messages[] = {
        "Remove \" & <saved games> 'too'?",
        "two\nlines\tand\r a return",
        std::string(1100, 'x') + "\" & <",
    };
    for (const std::string& message : messages)
    {
        // Shortened so that the long message does not flood the trace.
        SCOPED_TRACE(message.substr(0, 40));
        const UninstallInfo info{.m_type = k_uninstallRecursive, .m_optionMessage = message};
        TempDir folder;
        const std::string document = folder / "Uninstall.xml";
        // The entry is the whole document, so its element is the root the script reads the
        // attributes from.
        WriteTextFile(document, "<file path=\"Saves\" " + info.ToAttributes() + " />\n");
        EXPECT_EQ(RunProgram({"xmllint", "--noout", document}).status, 0);
        const std::string read = folder / "read.txt";
        // The script writes type and message to a file with a bar between them. The empty newline
        // argument keeps Python from translating line ends, which would hide a change in the
        // second message. If either attribute were absent, joining the strings would raise an
        // error and the status would not be 0.
        ASSERT_EQ(
            RunProgram(
                {"python3", "-c",
                 "import sys, xml.etree.ElementTree as T\n"
                 "e = T.parse(sys.argv[1]).getroot()\n"
                 "open(sys.argv[2], 'w', newline='').write(e.get('type') + '|' + e.get('option_message'))\n",
                 document, read})
                .status,
            0);
        EXPECT_EQ(ReadTextFile(read), "recursive|" + message);
    }
}

} // namespace
