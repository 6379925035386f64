/*
 * Parses install lists given as XML text, as a file on disk or as a file in an archive, and checks
 * the resulting operations, severity and message. SetUp registers factories that build a
 * RecordedOperation under each class name, so Sequence can turn a parsed OperationList back into
 * comparable text. WatchedParser passes each element to FileListParser and keeps what it answered.
 * The tests share the run's symbols, conditions, product data and state through global objects,
 * which SetUp and TearDown reset around each test and each case of the large table.
 */
#include "installer/engine/FileListParser.h"

#include "installer/engine/Conditions.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;

// Stands for every element class: it keeps its class's name and the attributes it was given.
class RecordedOperation final : public FileOperation
{
public:
    // The attributes come as a flat array of name and value pointers closed by a null name, hence
    // the step of two. For "path", "a.drq", "channel", "1", null the text becomes "path=a.drq
    // channel=1". A name must be followed by a non-null value, since both are appended as C
    // strings.
    RecordedOperation(std::string className, const char** attributes) : m_className(std::move(className))
    {
        for (const char** pair = attributes; *pair; pair += 2)
        {
            if (!m_attributes.empty())
                m_attributes += ' ';
            m_attributes.append(pair[0]).append("=").append(pair[1]);
        }
    }
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    std::string m_className;
    std::string m_attributes;
};

// Sequence casts without a check, so a class that a test's list produces has to be registered from
// this table.
const char* const k_classes[] = {
    "BeginInstall", "OpenPass", "RequestCD", "OpenBasePath", "OpenTargetPath", "OpenSourcePath", "OpenArchive",
    "OpenRepackTarget", "BeginNonfatal", "Repack", "CreateShortcut", "CreateRegistryKey", "RemoveRegistryKey",
    "InstallDirectX", "CreateAddRemoveProgramsEntry", "UpdateAddRemoveProgramsVersion", "MustExist", "CreateFolder",
    "Flunk", "Warn", "Log", "ProgressMessage", "DeleteFile", "LaunchOnShutdown", "PadInstallSize",
    "CreateUninstallData", "UpdateUninstallData", "RegisterInGamesExplorer", "GamesExplorerPlayTask",
    "GamesExplorerSupportTask", "WindowsFirewallAddApp", "FinishInstall", "CloseCD", "CloseBasePath",
    "CloseTargetPath", "CloseSourcePath", "CloseArchive", "CloseRepackTarget", "EndNonfatal"};

// Keeps every handler's result, to see what each element answered.
class WatchedParser final : public FileListParser
{
public:
    using FileListParser::FileListParser;
    // Holds one entry per start or end handler call, in call order. Load does not clear it, so
    // results add up when one parser loads several lists.
    std::vector<InstallerStatus> m_results;

    InstallerStatus Load(const std::string& text)
    {
        auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
        InstallerStatus status = InternalLoad(unit, "InstallerFileList.xml");
        // The unit is released after InternalLoad has returned, because the parser reads its text
        // from it.
        Velmoran::IOUnit::ReleaseQuietly(unit);
        return status;
    }

protected:
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        // The answer is returned unchanged, so watching does not alter how the parse continues.
        m_results.push_back(FileListParser::StartElement(name, attributes));
        return m_results.back();
    }
    InstallerStatus EndElement(const char* name) override
    {
        m_results.push_back(FileListParser::EndElement(name));
        return m_results.back();
    }
};

class FileListParserTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The table test calls this again for each case, on top of the call by the test framework, so
    // its steps must bear repeating.
    void SetUp() override
    {
        for (const char* name : k_classes)
        {
            // The lambda copies the pointer, not the text; that holds because the names are string
            // literals, which live as long as the program.
            RegisterOperationClass(name, [name](FileOperation*& operation, const char** attributes)
                                   {
                                       operation = new RecordedOperation(name, attributes);
                                       return InstallerStatus();
                                   });
        }
        // Reverting comes before SetSymbol, as it would otherwise take OriginalInstallPath away
        // again.
        InstallerSymbols->RevertToPermanentSymbols();
        InstallerSymbols->SetSymbol("OriginalInstallPath", ToInternal(m_game.Path()) + "\\");
        InstallerState->Reset();
    }
    // Also called between the cases of one test.
    void TearDown() override
    {
        // A Win32 condition or uninstall key left over from one case would add uninstall
        // operations to the next one, or change them.
        Conditions->ClearRunConditions();
        InstallerProductData->Clear();
        InstallerSymbols->RevertToPermanentSymbols();
        InstallerState->Reset();
    }

    // Works on its own copy of the path: "/tmp/game" comes back as "\tmp\game".
    static std::string ToInternal(std::string path)
    {
        for (char& c : path)
            c = c == '/' ? '\\' : c;
        return path;
    }

    // "Class(attributes)" for each operation in the list.
    static std::vector<std::string> Sequence(const OperationList& list)
    {
        std::vector<std::string> sequence;
        for (size_t i = 0; i < list.GetCount(); ++i)
        {
            // The unchecked cast relies on the factories from SetUp having made the operations.
            auto* operation = static_cast<RecordedOperation*>(list.GetOperation(i));
            // An operation without attributes appears as its bare class name, such as
            // "CloseArchive", with no empty parentheses.
            sequence.push_back(operation->m_className +
                               (operation->m_attributes.empty() ? "" : "(" + operation->m_attributes + ")"));
        }
        return sequence;
    }

    TempDir m_game;
};

TEST_F(FileListParserTest, ElementsBecomeOperationsInDocumentOrder)
{
    struct Case
    {
        const char* name;
        const char* body; // inside <install>
        bool win32;
        bool uninstallKey;
        std::vector<std::string> operations; // between BeginInstall, OpenPass and the end's
        int32_t severity;
        // Null leaves the message unchecked, while an empty string demands an empty message.
        const char* message;
    };
    // The operations that Win32 adds before FinishInstall. With BaseUninstallRegistryKey set, the
    // middle one becomes UpdateUninstallData, so that case takes just the first and last from
    // here.
    const std::vector<std::string> k_uninstallData = {"OpenTargetPath(location=uninstall)",
                                                      "CreateUninstallData(path=Uninstall.xml)", "CloseTargetPath"};
    const Case cases[] = {
        {"archive with repack",
         "<archive path='a.drq' channel='1'><repack to='x' size='3'/></archive>",
         false, false,
         {"OpenArchive(path=a.drq channel=1)", "Repack(to=x size=3)", "CloseArchive"}, 0, ""},
        {"archive with repack under Win32",
         "<archive path='a.drq'><repack to='x'/></archive>",
         true, false,
         {"OpenArchive(path=a.drq)", "Repack(to=x)", "CloseArchive", k_uninstallData[0], k_uninstallData[1],
          k_uninstallData[2]},
         0, ""},
        {"archive with repack under Win32 with BaseUninstallRegistryKey",
         "<archive path='a.drq'><repack to='x'/></archive>",
         true, true,
         {"OpenArchive(path=a.drq)", "Repack(to=x)", "CloseArchive", k_uninstallData[0],
          "UpdateUninstallData(path=Uninstall.xml)", k_uninstallData[2]},
         0, ""},
        {"copy",
         "\n<copy from='{Src}' to='b' size='3' type_and_creator='TEXTttxt' conflict='replace'/>",
         false, false,
         {"OpenRepackTarget(type=file conflict=replace options=type_and_creator/TEXTttxt)",
          "Repack(input0=src.txt to=b size=3)", "CloseRepackTarget"},
         2,
         "The <copy> and <extract> tags are deprecated. (Used on line 2 of the installer file list.) "
         "<ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
        {"extract with input0", "<extract input0='a' to='b'/>", false, false,
         {"OpenRepackTarget(type=file)", "Repack(input0=a to=b)", "CloseRepackTarget"}, 2, nullptr},
        {"copy with an unknown attribute", "<copy from='a' path='b'/>", false, false, {}, 3,
         "Unrecognized attribute \"path\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
        {"copy inside a false if", "<if><copy from='a' to='b'/></if>", false, false, {}, 2, nullptr},
        {"move with optional 1", "<move from='a' to='b' optional='1'/>", false, false,
         {"DeleteFile(type=file path=a optional=1 __use_source_path__=1)", "OpenRepackTarget(type=file)",
          "BeginNonfatal", "Repack(input0=a to=b size=1?)", "EndNonfatal", "CloseRepackTarget"},
         2, nullptr},
        {"move with optional 0", "<move from='a' to='b' optional='0'/>", false, false,
         {"DeleteFile(type=file path=a optional=0 __use_source_path__=1)", "OpenRepackTarget(type=file)",
          "Repack(input0=a to=b size=1?)", "CloseRepackTarget"},
         2, nullptr},
        {"replace inside a false if", "<if><replace symbol='S' with='in'/></if><copy from='{S}'/>", false, false,
         {"OpenRepackTarget(type=file)", "Repack(input0=?)", "CloseRepackTarget"}, 2, nullptr},
        {"replace outside a false if", "<if></if><replace symbol='S' with='{out}'/><copy from='{S}'/>", false, false,
         {"OpenRepackTarget(type=file)", "Repack(input0={out})", "CloseRepackTarget"}, 2, nullptr},
        {"replace without with", "<replace symbol='S'/><copy from='[{S}]'/>", false, false,
         {"OpenRepackTarget(type=file)", "Repack(input0=[])", "CloseRepackTarget"}, 2, nullptr},
        {"replace with an empty symbol", "<replace symbol='' with='x'/><log message='after'/>", false, false,
         {"Log(message=after)"}, 3,
         "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n"},
        {"operations inside a false if", "<if><base path='p'/><nonfatal/></if><log message='m'/>", false, false,
         {"Log(message=m)"}, 0, ""},
        {"operations inside a dataset", "<dataset name='d'><log message='m'/></dataset>", false, false, {}, 0, ""},
        {"an unknown element between valid ones", "<log message='a'/><x/><warn message='b'/>", false, false,
         {"Log(message=a)", "Warn(message=b)"}, 3, "Unrecognized attribute \"x\". (AttributeParser::Parse)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rebuilds what the previous case's TearDown removed, OriginalInstallPath among it.
        SetUp();
        if (c.win32)
            Conditions->SetRunCondition("Win32", 1);
        if (c.uninstallKey)
            InstallerProductData->SetSymbol("BaseUninstallRegistryKey", "Software\\Velmoran");
        // Has to follow SetUp, whose revert would drop the symbol; the copy case needs it to turn
        // "{Src}" into "src.txt".
        InstallerSymbols->SetSymbol("Src", "src.txt");
        OperationList list;
        WatchedParser parser(&list);
        const InstallerStatus status =
            parser.Load(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><install>") + c.body + "</install>");
        std::vector<std::string> expected = {"BeginInstall", "OpenPass"};
        expected.insert(expected.end(), c.operations.begin(), c.operations.end());
        expected.push_back("FinishInstall");
        // Compared for failing lists too: an error in one element leaves the operations of its
        // neighbours and the closing FinishInstall in place.
        EXPECT_EQ(Sequence(list), expected);
        EXPECT_EQ(status.m_severity, c.severity) << status;
        if (c.message)
        {
            EXPECT_EQ(status.m_message, c.message);
        }
        TearDown();
    }
}

TEST_F(FileListParserTest, AnUnknownElementFailsAtItsStartAndAtItsEnd)
{
    OperationList list;
    WatchedParser parser(&list);
    (void)parser.Load("<install><log message='a'/><x/><warn message='b'/></install>");
    const InstallerStatus unknown(3, "Unrecognized attribute \"x\". (AttributeParser::Parse)");
    // The end handler of <x/> repeats the error of its start handler, which makes two equal
    // results from one element.
    EXPECT_EQ(std::count(parser.m_results.begin(), parser.m_results.end(), unknown), 2);
    // BeginInstall, OpenPass, Log, Warn and FinishInstall: the element after the failed one still
    // counts.
    EXPECT_EQ(list.GetCount(), 5u);
}

TEST_F(FileListParserTest, ReuseArchiveOpensOnTheGlobalStackAndAlwaysAdvancesTheCounter)
{
    // Base.drq is made as a folder, and it can still be opened as an archive.
    MakeFolders(m_game / "Data/Base.drq");
    OperationList list;
    WatchedParser parser(&list);
    const InstallerStatus status = parser.Load("<install><reuse_archive path='Data\\Missing.drq'/>"
                                               "<reuse_archive path='Data\\Base.drq'/></install>");
    EXPECT_EQ(status, InstallerStatus());
    // Both elements advance the counter by one, even the one whose archive is missing. Base.drq
    // therefore finds 6001, opens at 6001 + 6 = 6007 and leaves 6002 behind.
    EXPECT_EQ(InstallerState->m_archivePriority, 6002u);
    // A missing archive is no error: the status above is a success, and just Base.drq reaches the
    // stack.
    ASSERT_EQ(InstallerState->m_globalArchiveStack.size(), 1u);
    uint32_t priority = 0;
    EXPECT_TRUE(KFileGetArchivePriority(InstallerState->m_globalArchiveStack[0].m_handle, &priority));
    EXPECT_EQ(priority, 6007u) << "the value before advancing, plus 6";

    // An element with no path at all, unlike one that names a missing archive, is an error.
    const InstallerStatus empty = parser.Load("<install><reuse_archive/></install>");
    EXPECT_EQ(empty.m_severity, 3);
    EXPECT_NE(empty.m_message.find("(FileListParser::ReuseArchive)"), std::string::npos);
}

// An archive name from the list passes the same containment check as every other name: one that
// climbs out of the game folder (where an archive of that name waits) or is absolute opens nothing.
TEST_F(FileListParserTest, ReuseArchiveRefusesNamesThatLeaveTheGameFolder)
{
    TempDir outside;
    // The archive must exist here: a name that leads nowhere would open nothing even without the
    // containment check.
    MakeFolders(outside / "x.drq");
    std::string climb;
    // One step up per slash reaches the root: a game folder "/tmp/a" gives "..\..\", and the
    // outside path follows without its leading slash, as in "..\..\tmp\b\x.drq".
    for (size_t i = 0; i < static_cast<size_t>(std::count(m_game.Path().begin(), m_game.Path().end(), '/')); ++i)
        climb += "..\\";
    // The last two names would resolve inside the game folder, yet a "." part or an empty part
    // between separators is refused with the same message.
    const std::string names[] = {climb + ToInternal(outside.Path().substr(1)) + "\\x.drq",
                                 "..\\x.drq",
                                 ToInternal(outside.Path()) + "\\x.drq",
                                 "Data\\.\\x.drq",
                                 "Data\\\\x.drq"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        OperationList list;
        WatchedParser parser(&list);
        const InstallerStatus status = parser.Load("<install><reuse_archive path='" + name + "'/></install>");
        EXPECT_EQ(status.m_severity, 3);
        EXPECT_NE(status.m_message.find("leaves the game folder"), std::string::npos) << status.m_message;
        // The message quotes the name in native form, so the list's backslash form is converted
        // before the search.
        EXPECT_NE(status.m_message.find(ToNativePath(name)), std::string::npos) << status.m_message;
        EXPECT_TRUE(InstallerState->m_globalArchiveStack.empty());
    }
}

TEST_F(FileListParserTest, AFileFromDiskStartsFromThePermanentSymbols)
{
    InstallerSymbols->SetSymbol("S", "stale");
    const std::string path = m_game / "InstallerFileList.xml";
    Velmoran::Testing::WriteTextFile(path, "<install><copy from='{S}'/><replace symbol='S' with='new'/></install>");
    OperationList list;
    EXPECT_EQ(ParseFileListFromFile(path, list).m_severity, 2);
    // BeginInstall, OpenPass, OpenRepackTarget, Repack, CloseRepackTarget and FinishInstall, which
    // puts Repack at index 3.
    ASSERT_EQ(list.GetCount(), 6u);
    EXPECT_EQ(static_cast<RecordedOperation*>(list.GetOperation(3))->m_attributes, "input0=?");
    EXPECT_EQ(InstallerSymbols->Substitute("{S}"), "new");
}

TEST_F(FileListParserTest, AFileInsideAnArchiveIsReadTheSameWay)
{
    InstallerSymbols->SetSymbol("S", "stale");
    MakeFolders(m_game / "InstallCD");
    Velmoran::Testing::WriteTextFile(m_game / "InstallCD/InstallerFileList.xml",
                                     "<install><copy from='{S}'/></install>");
    KFileArchiveHandle archive = nullptr;
    // The game folder itself is opened as the archive, so the list's name is given relative to it.
    ASSERT_TRUE(KFileOpenArchive(m_game.Path().c_str(), 6001, 0, &archive));
    OperationList list;
    // Runs while the archive is still open, since the list is read through its handle. The
    // severity of 2 comes from the deprecated <copy>.
    EXPECT_EQ(ParseFileListFromArchive(archive, "InstallCD\\InstallerFileList.xml", list).m_severity, 2);
    EXPECT_TRUE(KFileCloseArchive(archive));
    ASSERT_EQ(list.GetCount(), 6u);
    // Index 3 is Repack again, and "?" shows that the stale value was dropped on this route as
    // well.
    EXPECT_EQ(static_cast<RecordedOperation*>(list.GetOperation(3))->m_attributes, "input0=?");
}

} // namespace
