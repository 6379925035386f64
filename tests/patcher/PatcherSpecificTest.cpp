// The whole generation of the file list over fixture games made at test time: game archives and
// patch archives made by drqtool and signed with the build's key, the list compared with golden
// files (game folder and key line substituted), checked by xmllint and xmlstarlet and parsed by
// the engine's file-list parser; and the roads on which no list may be left behind.
//
// The game's generation, expansion level and locales are kept for the process by the first call,
// so every generation runs in a child process of its own.
#include "installer/patcher/PatcherSpecific.h"

#include "installer/engine/FileListParser.h"
#include "installer/engine/OperationList.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/FileListSectionsInternal.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/SymbolTable.h"
#include "tests/patcher/PlannerFixtures.h"
#include "tests/patcher/SectionOutput.h"
#include "tests/support/BuildKey.h"
#include "tests/support/FaultInjectingFileLayer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::ArchivedFile;
using Velmoran::Testing::ReplaceAll;

namespace
{

// "\n" line ends made CR LF, as the list files and command files of a patch have them.
std::string Crlf(const std::string& text)
{
    return ReplaceAll(text, "\n", "\r\n");
}

class Generation : public Velmoran::Testing::PlannerTest
{
protected:
    void SetUp() override
    {
        PlannerTest::SetUp();
        setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
        MakeFolders(m_dir / "run");
        MakeFolders(m_game + "/Orrenhold.app/Contents/MacOS");
        InstallerLocalization->SetSymbol("File%sNotFound", "File not found: %s.");
        InstallerLocalization->SetSymbol("File%sIsCorrupt", "File is corrupt: %s.");
        InstallerLocalization->SetSymbol("TryDownloadingAgain", "Download it again.");
        InstallerLocalization->SetSymbol("ContactTechSupport", "Ask for help.");
        InstallerLocalization->SetSymbol("CouldntOpenFile%s", "Cannot open %s.");
        InstallerLocalization->SetSymbol("UnknownExtension", "files");
        InstallerLocalization->SetSymbol("Installing%sInto%s", "Installing %s into %s");
        InstallerLocalization->SetSymbol("Migrating%sInto%s", "Moving %s into %s");
        RegisterOperationClasses();
    }
    void TearDown() override
    {
        InstallerLocalization->Clear();
        InstallerSymbols->Clear();
        InstallerProductData->Clear();
        unsetenv("XDG_RUNTIME_DIR");
        PlannerTest::TearDown();
    }

    // An archive of the game ('/' path below the game folder).
    void GameArchive(const std::string& path, const std::vector<ArchivedFile>& files,
                     const std::vector<std::string>& markers = {})
    {
        Archive(m_game + "/" + path, files, markers);
    }
    void GameFile(const std::string& path, const std::string& contents = "x")
    {
        MakeFolders((m_game + "/" + path).substr(0, (m_game + "/" + path).rfind('/')));
        WriteTextFile(m_game + "/" + path, contents);
    }

    // The generation-1 game's ten required archives.
    void MakeFirstGeneration()
    {
        for (const char* name :
             {"wmo", "texture", "terrain", "sound", "model", "misc", "fonts", "interface", "speech", "dbc"})
            GameArchive(std::string("Data/") + name + ".DRQ", {{std::string(name) + "\\old.txt", "old"}});
    }
    void MakeSecondGeneration(std::initializer_list<const char*> locales)
    {
        GameArchive("Data/common.DRQ", {{"Interface\\a.blp", "old a"}, {"World\\m.wav", "old m"}});
        for (const char* locale : locales)
        {
            const std::string folder = std::string("Data/") + locale + "/";
            GameArchive(folder + "locale-" + locale + ".DRQ",
                        {{"Sound\\hello.wav", std::string("hello ") + locale}});
            GameArchive(folder + "speech-" + locale + ".DRQ", {{"Sound\\speech.wav", "speech"}});
        }
    }

    // A patch archive beside the updater, signed with the build's key, holding the lists.
    std::string MakePatch(const std::string& name, std::vector<ArchivedFile> files)
    {
        for (ArchivedFile& file : files)
        {
            if (file.m_name.size() > 4 && (file.m_name.ends_with(".lst") || file.m_name.ends_with(".cmd")))
                file.m_contents = Crlf(file.m_contents);
        }
        const std::string path = m_game + "/" + name;
        Archive(path, files);
        Velmoran::Testing::SignWithBuildKey(path);
        return path;
    }

    // Runs the generation in a child process with the patch as the updater's own archive; the
    // result and the list (when one was written) are kept in the test's folder.
    InstallerStatus Generate(const std::string& patch, const std::vector<std::string>& options = {})
    {
        const std::string statusPath = m_dir / "status.txt";
        const std::string listCopy = m_dir / "list.xml";
        std::remove(statusPath.c_str());
        std::remove(listCopy.c_str());
        EXPECT_EXIT(
            {
                SetOptions(options);
                SetBootstrapPaths(m_game + "/Orrenhold Updater", ToInternalPath(m_game + "/"));
                InstallerSymbols->SetSymbol("InternalArchive", patch);
                KFileArchiveHandle internal = nullptr;
                (void)KFileOpenArchive(patch.c_str(), 0, patch.ends_with(".exe") ? k_openLastHeader : 0, &internal);
                const InstallerStatus status = GeneratePatchFileList(internal);
                if (internal)
                    KFileCloseArchiveQuietly(internal);
                std::ofstream(statusPath) << status.m_severity << "\n" << status.m_message;
                const std::string list = ToNativePath(GetTemporaryDataFolder() + k_fileListName);
                std::ifstream in(list, std::ios::binary);
                if (in)
                    std::ofstream(listCopy, std::ios::binary) << in.rdbuf();
                std::ofstream(m_dir / "destination.txt") << GetDestination() << "\n" << GetUninstallFolder();
                // Straight out: the child's leak check would count the parent's live objects.
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        std::istringstream text(ReadTextFile(statusPath));
        InstallerStatus status;
        text >> status.m_severity;
        text.get();
        std::getline(text, status.m_message, '\0');
        return status;
    }

    bool HasList() const { return access((m_dir / "list.xml").c_str(), F_OK) == 0; }

    // The list with the game folder as "{GAME}", the test's folder as "{DIR}" and the key line's
    // value as "{KEY}".
    std::string ListText() const
    {
        std::string text = ReadTextFile(m_dir / "list.xml");
        text = ReplaceAll(text, ToInternalPath(m_game + "/"), "{GAME}");
        text = ReplaceAll(text, ToInternalPath(m_dir.Path() + "/"), "{DIR}");
        return ReplaceAll(text, GetArchivePublicKeyText(), "{KEY}");
    }

    // Byte for byte against the golden file (whose "\n" stand for CR LF); a differing list is
    // left beside the build for a look.
    void ExpectGolden(const std::string& name) const
    {
        const std::string actual = ListText();
        const std::string expected = Crlf(ReadTextFile(std::string(VELMORAN_TEST_DIR) + "/golden/" + name));
        if (actual != expected)
        {
            const std::string kept = std::string(VELMORAN_BINARY_DIR) + "/golden-" + name;
            WriteTextFile(kept, ReplaceAll(actual, "\r\n", "\n"));
            ADD_FAILURE() << "the list differs from golden/" << name << "; it is in " << kept;
        }
    }

    // The outside checks every list passes: well-formed XML, and every element known to the parser.
    void ExpectReadable() const
    {
        const std::string list = m_dir / "list.xml";
        EXPECT_EQ(RunProgram({"xmllint", "--noout", list}).status, 0);
        OperationList operations;
        EXPECT_EQ(ParseFileListFromFile(list, operations).m_severity, k_severitySuccess);
        EXPECT_GT(operations.GetCount(), 0u);
    }

    std::vector<std::string> Select(const std::string& xpath) const
    {
        const auto result =
            RunProgram({"xmlstarlet", "sel", "-t", "-m", xpath, "-v", ".", "-n", m_dir / "list.xml"});
        EXPECT_EQ(result.status, 0) << xpath;
        std::vector<std::string> values;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
        {
            if (!line.empty())
                values.push_back(ReplaceAll(line, ToInternalPath(m_game + "/"), "{GAME}"));
        }
        return values;
    }
    size_t Count(const std::string& xpath) const
    {
        const auto result =
            RunProgram({"xmlstarlet", "sel", "-t", "-v", "count(" + xpath + ")", m_dir / "list.xml"});
        EXPECT_EQ(result.status, 0) << xpath;
        return std::stoul(result.output);
    }

    std::string m_game = m_dir / "Game";
};

// The lists every fixture patch needs, empty.
std::vector<ArchivedFile> EmptyLists()
{
    return {{"revert.lst", "\n"}, {"hdfiles.lst", "\n"}, {"delete.lst", "\n"}};
}

std::vector<ArchivedFile> Join(std::vector<ArchivedFile> a, const std::vector<ArchivedFile>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Generation, FirstGenerationBaseOnly)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeFirstGeneration();
    const std::string patch =
        MakePatch("orh-patch.DRQ",
                  Join(EmptyLists(), {{"patch.cmd", "TargetVersion 1.12.1.5875\nPatchVersion 1.12.1\n"},
                                      {"patch.lst", "interface\\old.txt;old.ptc;base\n"
                                                    "Interface\\new.txt;new.txt;base\n"},
                                      {"old.ptc", "patch"},
                                      {"new.txt", "new file"}}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch), InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectGolden("generation1.xml");
    ExpectReadable();
    EXPECT_EQ(Select("//repack/@type"), (std::vector<std::string>{"copypatch", "patch"}));
    EXPECT_EQ(Select("//archive/@path"),
              (std::vector<std::string>{"{GAME}orh-patch.DRQ", "Data\\interface.DRQ"}));
}

TEST_F(Generation, SecondGenerationBaseOnlyPatch)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeSecondGeneration({"enUS"});
    const std::string patch = MakePatch(
        "orh-patch.DRQ", Join(EmptyLists(), {{"patch.cmd", "TargetVersion 2.0.1.6180\nPatchVersion 2.0.1\n"},
                                             {"patch.lst", "Interface\\a.blp;a.ptc;base\n"},
                                             {"a.ptc", "patch of a"}}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch), InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectGolden("generation2-base.xml");
    ExpectReadable();
    EXPECT_EQ(Select("//repack/@type"), (std::vector<std::string>{"patch"}));
}

// The second generation with two locales and every kind of file: loose files kept in the locale
// backups, one only on disk and optional, the RunOnce file, a revert patch, a file of the uninstall
// folder, locale files inside their locale archives, a copy patch, a delete entry, and the earlier
// Data\patch.DRQ whose other files are carried over.
class TwoLocales : public Generation
{
protected:
    void SetUp() override
    {
        Generation::SetUp();
        MakeSecondGeneration({"enUS", "deDE"});
        GameArchive("Data/patch.DRQ", {{"Interface\\old.blp", "carried"}}, {"Interface\\gone.blp"});
        GameArchive("Data/enUS/backup-enUS.DRQ", {{"Readme.txt", "readme enUS"}, {"Docs\\keep.txt", "keep"}});
        GameArchive("Data/deDE/backup-deDE.DRQ", {{"Readme.txt", "readme deDE!"}});
        GameArchive("Data/enUS/base-enUS.DRQ", {{"Versions\\B100\\a.dll", "base dll"}});
        GameArchive("Data/deDE/base-deDE.DRQ", {{"Versions\\B100\\a.dll", "base dll"}});
        GameFile("Readme.txt");
        GameFile("Tools/a.exe");
        GameFile("KTF/RunOnce.ktf");
        GameFile("Versions/B123/a.dll");
        GameFile("Old.txt");
        GameFile("Cache/x.Temporary", "12");
        MakeFolders(m_game + "/Old.app/Contents");
        MakeFolders(m_dir / "Uninstaller");
        WriteTextFile(m_dir / "Uninstaller/Uninstall.exe", "u");
        // The uninstaller's folder is found through the registry-compatibility store.
        InstallerProductData->SetSymbol("BaseUninstallRegistryKey",
                                       "Software\\Velmoran\\Orrenhold Uninstall/Path");
        ASSERT_NE(KRegSaveString("Software\\Velmoran\\Orrenhold Uninstall", "Path", 4,
                                 (m_dir / "Uninstaller/Uninstall.exe").c_str(), 0),
                  0);
    }

    std::string MakeTwoLocalePatch(const std::string& commands)
    {
        return MakePatch(
            "orh-patch.DRQ",
            {{"patch.cmd", "TargetVersion 2.0.1.6180\nPatchVersion 2.0.1 & more\n" + commands},
             {"patch.lst", "Interface\\a.blp;a.ptc;base\n"
                           "Interface\\new.blp;new.blp;base\n"
                           "Sound\\hello.wav;hello-enUS.ptc;enUS\\Data\\enUS\\locale-enUS.DRQ\n"
                           "Sound\\hello.wav;hello-deDE.ptc;deDE\\Data\\deDE\\locale-deDE.DRQ\n"
                           "Readme.txt;Readme.ptc;base\n"
                           "Tools\\a.exe;a.exe.ptc;enUS\n"
                           "KTF\\RunOnce.ktf;RunOnce.ptc;base\n"
                           "Versions\\B123\\a.dll;a.dll.ptc;deDE\n"
                           "Uninstall.exe;Uninstall.ptc;base\n"
                           "D:Interface\\dead.blp;base\n"},
             {"revert.lst", "Versions\\B123\\a.dll;deDE\n"},
             {"hdfiles.lst", "Readme.txt;base\nReadme.txt;enUS\nReadme.txt;deDE\nTools\\a.exe;enUS\n"
                             "KTF\\RunOnce.ktf;base\nVersions\\B123\\a.dll;deDE\nUninstall.exe;base\n"},
             {"optional.lst", "Tools\\a.exe\n"},
             {"delete.lst", "Old.txt\nold.TXT\nOld.app\nCache\nMissing.txt\n"},
             {"Patch.html", "<p>notes</p>"},
             {"a.ptc", "a"},
             {"new.blp", "new blp"},
             {"hello-enUS.ptc", "he"},
             {"hello-deDE.ptc", "hd"},
             {"Readme.ptc", "r"},
             {"a.exe.ptc", "x"},
             {"RunOnce.ptc", "o"},
             {"a.dll.ptc", "d"},
             {"Uninstall.ptc", "u"}});
    }
};

TEST_F(TwoLocales, FirstPatchIndex)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    const std::string patch = MakeTwoLocalePatch("InstallBuild 100\n");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch), InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectGolden("generation2-locales.xml");
    ExpectReadable();
    EXPECT_EQ(Count("//repack[@type='patch']"), 16u);
    EXPECT_EQ(Count("//repack[@type='copypatch']"), 1u);
    EXPECT_EQ(Count("//repack[@type='drqcopy']"), 2u);
    EXPECT_EQ(Count("//repack[@type='deletemarker']"), 2u);
    EXPECT_EQ(Select("//archive/@path"),
              (std::vector<std::string>{
                  "{GAME}orh-patch.DRQ", "{GAME}Data\\enUS\\backup-enUS.DRQ",
                  "{GAME}Data\\enUS\\base-enUS.DRQ", "{GAME}Data\\deDE\\base-deDE.DRQ",
                  "{GAME}Data\\enUS\\backup-enUS.DRQ", "{GAME}Data\\enUS\\base-enUS.DRQ",
                  "{GAME}Data\\deDE\\backup-deDE.DRQ", "{GAME}Data\\deDE\\base-deDE.DRQ", "Data\\patch.DRQ",
                  "Data\\common.DRQ", "Data\\enUS\\locale-enUS.DRQ", "Data\\deDE\\locale-deDE.DRQ"}));
    EXPECT_EQ(ReadTextFile(m_dir / "destination.txt"),
              ToInternalPath(m_game + "/") + "\n" + ToInternalPath(m_dir / "Uninstaller") + "\\");
}

TEST_F(TwoLocales, SecondPatchIndex)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    const std::string patch = MakeTwoLocalePatch("InstallBuild 100\nPatchIndex 2\n");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch), InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectGolden("generation2-index1.xml");
    ExpectReadable();
}

// Every road that ends the generation leaves no list behind and names what stopped it.
TEST_F(Generation, NoGameFound)
{
    Velmoran::Testing::RunProgram({"rm", "-r", m_game + "/Orrenhold.app"});
    EXPECT_EQ(Generate(m_game + "/none.DRQ"),
              InstallerStatus(k_severityError, "File not found: Orrenhold.app. Ask for help."));
    EXPECT_FALSE(HasList());
}

// A required archive that does not open is named, with the system's words when the system refused
// it (short of descriptors, say).
TEST_F(Generation, MissingRequiredArchive)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    struct Case
    {
        const char* name;
        bool removed;
        int32_t refusal; // the code the open of the archive is failed with, 0 for none
        const char* cause;
    };
    const Case cases[] = {
        {"missing", true, 0, "Cannot open speech-****.DRQ. Ask for help."},
        {"short of descriptors", false, Velmoran::File::CodeFromErrno(EMFILE),
         "Cannot open speech-****.DRQ. (Too many open files) Ask for help."},
    };
    FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeSecondGeneration({"enUS"});
        const std::string speech = m_game + "/Data/enUS/speech-enUS.DRQ";
        if (c.removed)
            std::remove(speech.c_str());
        const bool failedBefore = HasFailure();
        const std::string patch =
            MakePatch("orh-patch.DRQ", Join(EmptyLists(), {{"patch.cmd", "TargetVersion 2.0.1.6180\n"},
                                                           {"patch.lst", "Interface\\a.blp;a.ptc;base\n"}}));
        ASSERT_EQ(HasFailure(), failedBefore);
        FaultInjectingFileLayer::SetHook(
            [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
            {
                if (c.refusal == 0 || request.operation != Velmoran::File::k_opOpen || !request.path ||
                    std::string(request.path).find("speech-enUS.DRQ") == std::string::npos)
                    return false;
                *code = c.refusal;
                return true;
            });
        const InstallerStatus status = Generate(patch);
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(status.m_severity, k_severityError);
        EXPECT_EQ(status.m_message, c.cause) << status;
        EXPECT_FALSE(HasList());
    }
}

// One byte changed after signing: the archive is refused before any of its lists is read, so
// "FixFonts" never touches the game.
TEST_F(Generation, CorruptPatchArchiveChangesNothing)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeSecondGeneration({"enUS"});
    GameArchive("Data/enUS/locale-enUS.DRQ", {{"Fonts\\FZBWJW.TTF", "f1"},
                                              {"Fonts\\FZJZJW.TTF", "f2"},
                                              {"Fonts\\FZLBJW.TTF", "f3"},
                                              {"Fonts\\FZXHJW.TTF", "f4"},
                                              {"Fonts\\FZXHLJW.ttf", "f5"}});
    const std::string commands = Crlf("TargetVersion 2.0.1.6180\nFixFonts\n");
    WriteTextFile(m_dir / "patch.cmd", commands);
    const std::string patch = m_game + "/orh-patch.DRQ";
    const std::string content = "the patch data that one flipped byte spoils";
    Velmoran::Testing::MakeArchive(patch,
                              Join(EmptyLists(), {{"patch.cmd", commands},
                                                  {"patch.lst", Crlf("Interface\\a.blp;a.ptc;base\n")},
                                                  {"a.ptc", content}}),
                              {}, {"--method", "none"});
    Velmoran::Testing::SignWithBuildKey(patch);
    ASSERT_FALSE(HasFailure());
    Velmoran::Testing::Bytes bytes = Velmoran::Testing::ReadBytes(patch);
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find(content);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] ^= 0x01;
    Velmoran::Testing::WriteBytes(patch, bytes);
    const auto sums = [&]
    {
        return RunProgram({"sh", "-c", "cd '" + m_game + "' && find Data -type f | sort | xargs sha256sum"})
            .output;
    };
    const std::string before = sums();
    // The command file still comes from the installer's archive; what it commands must wait for
    // the patch archive's check.
    const InstallerStatus status = Generate(patch, {"--externalpatchcmd", m_dir / "patch.cmd"});
    EXPECT_EQ(status, InstallerStatus(k_severityError, "File is corrupt: " + patch + ". Download it again."));
    EXPECT_FALSE(HasList());
    EXPECT_EQ(sums(), before);
}

// Only an archive signed by the build's key under the patch signature name is planned; the
// others end the generation before any list is read.
TEST_F(Generation, AnArchiveWithoutAGoodSignatureIsNotPlanned)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeFirstGeneration();
    const std::vector<ArchivedFile> files = Join(EmptyLists(), {{"patch.cmd", Crlf("TargetVersion 1.12.1.5875\n")},
                                                                {"patch.lst", Crlf("Interface\\new.txt;new.txt;base\n")},
                                                                {"new.txt", "new"}});
    struct Case
    {
        const char* name;
        std::vector<std::string> signing; // drqtool sign's options after the archive; none: unsigned
    };
    const Case cases[] = {
        {"unsigned", {}},
        {"signed under another name", {"--private-key", Velmoran::Testing::BuildKeyPrivatePath(), "--text", "OTHER"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string patch = m_game + "/orh-patch.DRQ";
        std::remove(patch.c_str());
        Archive(patch, files);
        if (!c.signing.empty())
        {
            std::vector<std::string> sign = {Velmoran::Testing::k_drqtool, "sign", patch};
            sign.insert(sign.end(), c.signing.begin(), c.signing.end());
            ASSERT_EQ(RunProgram(sign).status, 0);
        }
        EXPECT_EQ(Generate(patch), InstallerStatus(k_severityError, "File is corrupt: " + patch + ". Download it again."));
        EXPECT_FALSE(HasList());
    }
}

// A name that is not UTF-8 would reach the generated list, whose XML reader refuses it at a line
// of that list: it is refused where it is read, naming its own list and line.
TEST_F(Generation, ListNamesThatAreNotUTF8AreRefusedWhereTheyAreRead)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeSecondGeneration({"enUS"});
    struct Case
    {
        const char* list;
        std::string text;
        std::string message;
    } cases[] = {
        {"patch.lst", "Interface\\a.blp;a.ptc;base\nInterface\\b\xE9.blp;a.ptc;base\n",
         "The name \"Interface\\b\\xE9.blp\" in patch.lst, line 2, is not valid UTF-8. Ask for help."},
        {"delete.lst", "Old.txt\nOld\xC3(.txt\n",
         "The name \"Old\\xC3(.txt\" in delete.lst, line 2, is not valid UTF-8. Ask for help."},
    };
    const auto sums = [&]
    { return RunProgram({"sh", "-c", "cd '" + m_game + "' && find . -type f | sort | xargs sha256sum"}).output; };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.list);
        std::vector<ArchivedFile> files = {{"patch.cmd", "TargetVersion 2.0.1.6180\n"},
                                           {"revert.lst", "\n"},
                                           {"hdfiles.lst", "\n"},
                                           {"a.ptc", "a"}};
        files.push_back({"patch.lst", "Interface\\a.blp;a.ptc;base\n"});
        files.push_back({"delete.lst", "\n"});
        for (ArchivedFile& file : files)
        {
            if (file.m_name == c.list)
                file.m_contents = c.text;
        }
        std::remove((m_game + "/orh-patch.DRQ").c_str());
        const std::string patch = MakePatch("orh-patch.DRQ", files);
        ASSERT_FALSE(HasFailure());
        const std::string before = sums();
        EXPECT_EQ(Generate(patch), InstallerStatus(k_severityError, c.message));
        EXPECT_FALSE(HasList());
        EXPECT_EQ(sums(), before);
    }
}

TEST_F(Generation, MissingPatchListEntryIsNamed)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeFirstGeneration();
    const std::string patch =
        MakePatch("orh-patch.DRQ", Join(EmptyLists(), {{"patch.cmd", "TargetVersion 1.12.1.5875\n"},
                                                       {"patch.lst", "Interface\\new.txt;new.txt;base\n"}}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch, {"--patchlist", "orh-patch.DRQ", "--patchlist", "Patches/missing.DRQ"}),
              InstallerStatus(k_severityError,
                              "File not found: " + m_game + "/Patches/missing.DRQ. Ask for help."));
    EXPECT_FALSE(HasList());
}

TEST_F(Generation, AStreamedGameNeedsStreaming)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeFirstGeneration();
    GameFile("Orh.mfil", "manifest");
    const std::string patch =
        MakePatch("orh-patch.DRQ", Join(EmptyLists(), {{"patch.cmd", "TargetVersion 1.12.1.5875\n"},
                                                       {"patch.lst", "a.txt;a.txt;base\n"}}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(patch), InstallerStatus(k_severityError, k_streamingStartFailed));
    EXPECT_FALSE(HasList());
}

// Beside the updater the game is found without the registry-compatibility store, even when the
// store names another game folder; a patch that is a program carries its archive behind its own
// bytes.
TEST_F(Generation, GameBesideTheUpdaterAndAProgramPatch)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    MakeFirstGeneration();
    MakeFolders(m_dir / "Other/Orrenhold.app");
    InstallerProductData->SetSymbol("BaseInstallRegistryKey", "Software\\Velmoran\\Orrenhold/InstallPath");
    ASSERT_NE(KRegSaveString("Software\\Velmoran\\Orrenhold", "InstallPath", 4, (m_dir / "Other").c_str(), 0),
              0);
    const std::string archive =
        MakePatch("patch.DRQ", Join(EmptyLists(), {{"patch.cmd", "TargetVersion 1.12.1.5875\n"},
                                                   {"patch.lst", "Interface\\new.txt;new.txt;base\n"},
                                                   {"new.txt", "new"}}));
    ASSERT_FALSE(HasFailure());
    const std::string program = m_game + "/orh-patch.exe";
    Velmoran::Testing::Bytes bytes(4096, 0x90);
    const Velmoran::Testing::Bytes stored = Velmoran::Testing::ReadBytes(archive);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    Velmoran::Testing::WriteBytes(program, bytes);
    std::remove(archive.c_str());

    EXPECT_EQ(Generate(program), InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectReadable();
    EXPECT_EQ(ReadTextFile(m_dir / "destination.txt"), ToInternalPath(m_game + "/") + "\n");
    EXPECT_EQ(Select("//archive[@channel='1']/@path"), (std::vector<std::string>{"{GAME}orh-patch.exe"}));

    // Two patch archives from the command line, partial archives 1, 2 and 4 beside the first: the
    // list opens 1 and 2, then both patch archives, and closes all four at its end.
    const std::string second = MakePatch(
        "Patches/second.DRQ",
        Join(EmptyLists(), {{"patch.lst", "Interface\\two.txt;two.txt;base\n"}, {"two.txt", "two"}}));
    for (int n : {1, 2, 4})
        WriteTextFile(m_game + "/orh-partial-" + std::to_string(n) + ".DRQ", "");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Generate(program, {"--patchlist", "orh-patch.exe", "--patchlist", "Patches/second.DRQ"}),
              InstallerStatus());
    ASSERT_TRUE(HasList());
    ExpectReadable();
    EXPECT_EQ(Select("//archive[@channel='1']/@path"),
              (std::vector<std::string>{"{GAME}orh-partial-1.DRQ", "{GAME}orh-partial-2.DRQ",
                                        "{GAME}orh-patch.exe", "{GAME}Patches\\second.DRQ"}));
    const std::string text = ListText();
    EXPECT_TRUE(
        text.ends_with("   </target>\r\n  </archive>\r\n  </archive>\r\n  </archive>\r\n  </archive>\r\n"
                       "\r\n</install>\r\n"))
        << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_EQ(Count("//repack[@type='copypatch']"), 2u);
}

TEST(PatchLogTitle, EveryPartEscaped)
{
    ResetPatcherStatics();
    InstallerProductData->SetSymbol("ProductName", "Orrenhold & Friends");
    s_patcher->installedVersion = "Universal";
    s_patcher->targetVersion = "2.0.1.6180<b>";
    EXPECT_EQ(GetPatchLogTitle(), "Orrenhold &amp; Friends (<span class=\"ver\">Universal</span> - "
                                  "<span class=\"ver\">2.0.1.6180&lt;b&gt;</span>)");
    // A run that planned no patch keeps the log's own title.
    ResetPatcherStatics();
    EXPECT_EQ(GetPatchLogTitle(), "");
    InstallerProductData->Clear();
    ResetPatcherStatics();
}

} // namespace
