// Finding and unpacking the installer's own data, over archives made by drqtool: sounds archived
// as Ogg Vorbis (made by oggenc) come out as oggdec's PCM, names that would leave the temporary
// data folder are refused, the InstallCD folder rules pick the locale over the global file, the
// case warning repeats until skipped, and an archive that is not beside the updater is read from the
// disc it names (an ISO image made by genisoimage, mounted by the test with fuseiso), or the run
// is cancelled.
#include "installer/app/InstallerWiring.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/InstallerUnpack.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/XMLParser.h"
#include "platform/Folders.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/app/AppArchives.h"
#include "tests/app/ClickSound.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/operations/OperationFixtures.h"
#include "tests/support/DiscImages.h"
#include "tests/support/FaultInjectingFileLayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::ArchivedFile;
using Velmoran::Testing::MakeArchive;
using Velmoran::Testing::SameFiles;
namespace fs = std::filesystem;

using Sound = Velmoran::Testing::ClickSound;

// "F" + std::to_string(n) trips a false -Wrestrict of this compiler.
std::string FileNumber(size_t number)
{
    std::string name = "F";
    name += std::to_string(number);
    return name;
}

bool Exists(const std::string& path)
{
    // The error_code overload does not throw. Links are not followed, so a dangling link counts as
    // present, and a failure other than a missing path also counts as present, which makes the
    // EXPECT_FALSE checks strict.
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Gives each test an empty temporary data folder and, in a folder of its own, a bootstrap and an
// installer folder. The temporary data folder belongs to the whole process and is only emptied,
// while m_dir is new for each test.
class InstallerUnpack : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        WireInstaller();
        // The InstallCD index is kept between calls, so one built from an earlier test's archive
        // would otherwise answer for this test's.
        ReleaseInstallCDIndex();
        // A failing ASSERT leaves SetUp here, before the loop below would run on an empty path.
        ASSERT_FALSE(GetTemporaryDataFolder().empty());
        m_temporary = ToNativePath(GetTemporaryDataFolder());
        // The folder is made once per process and its name is reused, so its contents are removed
        // and the folder itself stays.
        for (const auto& entry : fs::directory_iterator(m_temporary))
        {
            fs::remove_all(entry.path());
        }
        MakeFolders(m_dir / "bootstrap");
        MakeFolders(m_dir / "installer");
        // Archives that tests put in the bootstrap folder, such as data.drq, are found there
        // without asking for a disc.
        SetBootstrapPaths(m_dir / "bootstrap/Updater", m_dir / "bootstrap/");
        SetInstallerFolder(m_dir / "installer/");
    }
    // Runs before the members are destroyed, so the index is dropped while the run's objects and
    // m_dir still exist.
    void TearDown() override
    {
        ReleaseInstallCDIndex();
        ResetStartupRecord();
    }

    // Makes the archive the internal one, which serves every kind the product data names none for.
    void UseInternalArchive(const std::vector<ArchivedFile>& files, const std::vector<std::string>& markers = {})
    {
        // The archive is always written to the same path, so a second call in one test replaces
        // the first archive. A test that has already built the index must release it to see the
        // new names.
        MakeArchive(m_internal, files, markers);
        InstallerSymbols->SetSymbol("InternalArchive", m_internal);
    }

    TempDir m_dir;
    // Built from m_dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string m_internal = m_dir / "internal.drq";
    std::string m_temporary;
};

TEST_F(InstallerUnpack, TheTemporaryDataFolderIsMadeOnceInThePrivateTemporaryFolder)
{
    const std::string& first = GetTemporaryDataFolder();
    // Comparing addresses shows that both calls return the same string object, not just equal
    // text.
    EXPECT_EQ(&first, &GetTemporaryDataFolder());
    // The name is kept with backslashes and ends in one, so resource names can be appended
    // directly. File system calls need it passed through ToNativePath first.
    EXPECT_THAT(first, ::testing::MatchesRegex(".*\\\\Velmoran Installer Temporary Data - [0-9a-f]{8}\\\\"));
    std::string parent;
    ASSERT_TRUE(Velmoran::Platform::GetPrivateTemporaryFolder(parent));
    // rfind with position 0 looks only at the start, so the result 0 means the folder's path
    // begins with the private temporary folder.
    EXPECT_EQ(ToNativePath(first).rfind(parent, 0), 0u);
    EXPECT_TRUE(fs::is_directory(ToNativePath(first)));
    // The temporary folder is cut off the front and the .wav ending becomes .ogg, the form in
    // which sounds are archived. This test sets up no archive, so no InstallCD folder is put
    // before the name.
    EXPECT_EQ(MapToArchiveName(GetInstallCDIndex(), first + "Sounds\\Sound.wav", false), "Sounds\\Sound.ogg");
}

TEST_F(InstallerUnpack, AnArchivedOggBecomesTheWaveFileOggdecWrites)
{
    ASSERT_TRUE(Sound::Get().m_made) << "sox, oggenc or oggdec failed";
    // The archive holds Click.ogg while the callers below ask for Click.wav: the request names the
    // decoded file.
    UseInternalArchive({{"InstallCD\\Global\\Unpack\\Sounds\\Click.ogg", Sound::Get().m_ogg}});
    EXPECT_EQ(EnsureResourceUnpacked("Sounds\\Click.wav"), InstallerStatus());
    const std::string wave = m_temporary + "Sounds/Click.wav";
    EXPECT_TRUE(SameFiles(wave, Sound::Get().Reference()));
    // The compressed file must not stay behind next to the decoded one.
    EXPECT_FALSE(Exists(m_temporary + "Sounds/Click.ogg"));

    // The text takes the place of the sound, so a second extraction would show by bringing the PCM
    // back.
    WriteTextFile(wave, "already here");
    InstallerStatus status;
    EXPECT_EQ(ResolveResource("Sounds\\Click.wav", status), wave);
    EXPECT_EQ(status, InstallerStatus());
    EXPECT_EQ(ReadTextFile(wave), "already here") << "a second call extracts nothing";
}

TEST_F(InstallerUnpack, FolderUnpackingDecodesOggOfAnyCaseAndWritesNothingForACorruptStream)
{
    ASSERT_TRUE(Sound::Get().m_made) << "sox, oggenc or oggdec failed";
    UseInternalArchive({{"InstallCD\\Unpack\\Sounds\\Beep.OGG", Sound::Get().m_ogg},
                        {"InstallCD\\Unpack\\Pages\\Main.xml", "<page/>"},
                        {"InstallCD\\Broken\\Bad.ogg", "OggS but nothing after it"}});
    // Paths below the unpacked folder are kept: Unpack\Sounds\Beep.OGG ends up as Sounds/Beep.wav.
    // The upper-case ending must be recognised too, while files of other types are copied
    // unchanged.
    EXPECT_EQ(UnpackInstallCDFolder("Unpack", k_archivePreloadUIData, 0), InstallerStatus());
    EXPECT_TRUE(SameFiles(m_temporary + "Sounds/Beep.wav", Sound::Get().Reference()));
    EXPECT_EQ(ReadTextFile(m_temporary + "Pages/Main.xml"), "<page/>");

    // The entry begins like an Ogg file but has no stream to decode. The call must fail with a
    // message about Ogg and leave neither the half-made .wav nor the .ogg.
    const InstallerStatus broken = UnpackInstallCDFolder("Broken", k_archivePreloadUIData, 0);
    EXPECT_EQ(broken.m_severity, k_severityError);
    EXPECT_THAT(broken.m_message, ::testing::HasSubstr("Ogg"));
    EXPECT_FALSE(Exists(m_temporary + "Bad.wav"));
    EXPECT_FALSE(Exists(m_temporary + "Bad.ogg"));
}

TEST_F(InstallerUnpack, NamesThatLeaveTheTemporaryDataFolderAreRefused)
{
    // A name of this run's own: the folders above the temporary one are shared with other programs.
    const std::string x = "escaped-" + std::to_string(getpid());
    struct Case
    {
        const char* folder;
        std::string entry;
    };
    // Three ways out: straight up, from the root, and down one folder then up two. The last shows
    // that looking only at the start of a name is not enough, since "a\..\..\" ends one level
    // above the folder.
    const Case cases[] = {{"Up", "..\\" + x}, {"Rooted", "/" + x}, {"Deeper", "a\\..\\..\\" + x}};
    std::vector<ArchivedFile> files;
    for (const Case& c : cases)
    {
        files.push_back({std::string("InstallCD\\") + c.folder + "\\" + c.entry, "outside"});
    }
    UseInternalArchive(files);
    // The path ends in a slash, so the first parent_path only takes that off and the second gives
    // the folder above.
    const fs::path parent = fs::path(m_temporary).parent_path().parent_path();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.entry);
        const InstallerStatus result = UnpackInstallCDFolder(c.folder, k_archivePreloadUIData, 0);
        EXPECT_EQ(result.m_severity, k_severityError);
        EXPECT_THAT(result.m_message, ::testing::HasSubstr("(UnpackResource)")) << result;
        EXPECT_FALSE(Exists(parent / x));
        EXPECT_FALSE(Exists("/" + x));
        // Nothing at all may be written, not even the folder "a" that the third name passes
        // through.
        EXPECT_TRUE(fs::is_empty(m_temporary));
    }
    // Asking for a single resource must refuse such a name as well, not only the unpacking of a
    // whole folder.
    EXPECT_EQ(EnsureResourceUnpacked("..\\..\\" + x).m_severity, k_severityError);
    EXPECT_FALSE(Exists(parent / x));
}

TEST_F(InstallerUnpack, InstallerDataIsUnpackedOncePerRun)
{
    MakeArchive(m_dir / "bootstrap/data.drq", {{"InstallCD\\Notes\\ReadMe.txt", "notes"}});
    // The value has three parts between colons: the disc's title for the user, the volume name and
    // the archive's path. The archive lies in the bootstrap folder here, so the disc parts play no
    // role.
    InstallerProductData->SetSymbol("MacOS_InstallerData", "Updater Disc:UPDATER:data.drq");
    EXPECT_EQ(UnpackInstallCDFolder("Notes", k_archiveInstallerData, 0), InstallerStatus());
    EXPECT_EQ(ReadTextFile(m_temporary + "ReadMe.txt"), "notes");
    // With the file deleted, a second unpacking would show by making it again. The second call
    // succeeds and writes nothing.
    fs::remove(m_temporary + "ReadMe.txt");
    EXPECT_EQ(UnpackInstallCDFolder("Notes", k_archiveInstallerData, 0), InstallerStatus());
    EXPECT_FALSE(Exists(m_temporary + "ReadMe.txt"));
}

TEST_F(InstallerUnpack, TheIndexTakesTheFirstCandidateFolderThatHoldsAnyName)
{
    struct Case
    {
        const char* what;
        const char* locCode; // "" for none
        std::vector<std::string> names;
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> qualified; // name, "" when not indexed
    };
    // The language folder is asked for at run time, so the expected names hold whatever language
    // the machine reports.
    const std::string language = InstallerGetLanguage();
    const std::string global = "InstallCD\\Global\\Unpack\\";
    const std::string locale = "InstallCD\\frFR\\Unpack\\";
    // Within one level only the first folder holding something is indexed, so b.txt in the plain
    // folder is unknown once the language folder has a.txt. A locale adds a second level: the last
    // case indexes one global and one locale folder, and j.txt is passed over because the locale's
    // language folder came first.
    const Case cases[] = {
        {"the language's folder before the plain one", "",
         {global + language + "\\a.txt", global + "b.txt"},
         {global + language + "\\"},
         {{"a.txt", global + language + "\\a.txt"}, {"b.txt", ""}}},
        {"the base folder last, its deeper names relative to it", "",
         {"InstallCD\\Sounds\\c.ogg", "Other\\d.txt"},
         {"InstallCD\\"},
         {{"Sounds\\c.ogg", "InstallCD\\Sounds\\c.ogg"}, {"d.txt", ""}}},
        {"a folder whose name only begins as a candidate's is none", "",
         {"InstallCD\\Global\\UnpackMore\\e.txt", "Outside\\f.txt"},
         {"InstallCD\\"},
         {{"Global\\UnpackMore\\e.txt", "InstallCD\\Global\\UnpackMore\\e.txt"}}},
        {"nothing below the base folder", "", {"Outside\\g.txt"}, {}, {{"g.txt", ""}}},
        {"the locale's language folder after the global one", "frFR",
         {global + "h.txt", locale + language + "\\i.txt", locale + "j.txt"},
         {global, locale + language + "\\"},
         {{"h.txt", global + "h.txt"}, {"i.txt", locale + language + "\\i.txt"}, {"j.txt", ""}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The index of the case before must go, or its folders would be compared with this case's
        // names.
        ReleaseInstallCDIndex();
        // LocCode is only set and not taken back inside the loop, so a case with a locale has to
        // come after those without one.
        if (*c.locCode)
        {
            InstallerProductDefs->SetSymbol("LocCode", c.locCode);
        }
        std::vector<ArchivedFile> files;
        for (const std::string& name : c.names)
        {
            files.push_back({name, "x"});
        }
        UseInternalArchive(files);
        EXPECT_EQ(GetInstallCDIndex().Folders(), c.folders);
        for (const auto& [name, want] : c.qualified)
        {
            std::string got = name;
            // Qualify changes the name in place when it is indexed and returns true; otherwise it
            // returns false and leaves the name as it was.
            EXPECT_EQ(GetInstallCDIndex().Qualify(got), !want.empty()) << name;
            EXPECT_EQ(got, want.empty() ? name : want);
        }
    }
}

// Every listing of an archive reads all of its names: the folders the start lists below one top
// folder of the internal archive (the licence, the index, the notes) are answered from one
// listing of that folder, each exactly as the archive's own enumeration answers it, and an
// archive file that changed is listed afresh.
TEST_F(InstallerUnpack, FoldersBelowOneTopFolderAreListedFromOneReadingOfTheNames)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    // The 2000 extra names make reading the full list of names costly, so the read counts below
    // clearly tell a fresh listing from a remembered one.
    std::vector<ArchivedFile> files;
    for (size_t number = 0; number < 2000; ++number)
    {
        files.push_back({"Data\\Bulk\\" + FileNumber(number) + ".txt", "x"});
    }
    for (const char* name : {"InstallCD\\EULA\\License.txt", "InstallCD\\EULA\\Deeper\\Terms.txt",
                             "InstallCD\\EULAx\\Other.txt", "InstallCD\\Notes\\ReadMe.txt", "InstallCD\\Page.txt"})
    {
        // Each file holds its own archive name, so the unpacked text shows which entry it came
        // from.
        files.push_back({name, name});
    }
    UseInternalArchive(files, {"InstallCD\\Notes\\Gone.txt"});
    FaultInjectingFileLayer::Install();
    // Adds up both kinds of read since the last Disarm, which is called before each measured step
    // to start the count at zero.
    const auto reads = [] {
        return FaultInjectingFileLayer::CallCount(Velmoran::File::k_opRead) +
               FaultInjectingFileLayer::CallCount(Velmoran::File::k_opReadAt);
    };
    {
        // The inner block ends this archive object's life before the file is made again further
        // down.
        DRQArchive archive;
        ASSERT_EQ(OpenInternalArchive(archive, k_archiveMainUIData, 0), InstallerStatus());
        std::vector<std::string> names;
        // The first request below InstallCD lists that whole top folder; the loop that follows is
        // answered from this one listing. EULAx must not slip in because it begins with the same
        // letters.
        ASSERT_EQ(ListInternalArchiveFolder(archive.GetHandle(), "InstallCD\\EULA\\", names), InstallerStatus());
        EXPECT_EQ(names, (std::vector<std::string>{"Deeper\\Terms.txt", "License.txt"}));
        // These include a slash in place of a backslash, prefixes without a closing separator, a
        // folder that does not exist, and the top folder itself.
        const char* const prefixes[] = {"InstallCD\\",        "InstallCD\\Notes\\", "InstallCD/EULA",
                                        "InstallCD\\EULA\\Deeper", "InstallCD\\Missing\\", "InstallCD\\EULA\\"};
        for (const char* prefix : prefixes)
        {
            SCOPED_TRACE(prefix);
            // The archive's own enumeration gives the expected answer, so odd prefixes need no
            // hand-written result: both ways just have to agree.
            std::vector<std::string> direct;
            (void)ListArchiveFolder(archive.GetHandle(), prefix, direct);
            // Disarm comes after the direct listing, so that only the reads of the remembered one
            // are counted.
            FaultInjectingFileLayer::Disarm();
            EXPECT_EQ(ListInternalArchiveFolder(archive.GetHandle(), prefix, names), InstallerStatus());
            EXPECT_EQ(reads(), 0u);
            EXPECT_EQ(names, direct);
        }
        // A prefix below another top folder lists that folder.
        FaultInjectingFileLayer::Disarm();
        // The remembered names cover one top folder only, so Data has to be read from the archive.
        EXPECT_EQ(ListInternalArchiveFolder(archive.GetHandle(), "Data\\Bulk\\", names), InstallerStatus());
        EXPECT_GT(reads(), 0u);
        EXPECT_EQ(names.size(), 2000u);
        // The index and a folder unpacked after it take what the archive holds; the unpack (a
        // fresh open of the archive, its tables and two files) reads less than one listing does.
        FaultInjectingFileLayer::Disarm();
        (void)ListArchiveFolder(archive.GetHandle(), "InstallCD\\", names);
        // The cost of one full listing, used as the limit for the unpacking below.
        const uint32_t listing = reads();
        // Releasing the index forces it to be built again, so it has to take its names from a
        // listing.
        ReleaseInstallCDIndex();
        EXPECT_EQ(GetInstallCDIndex().Folders(), std::vector<std::string>{"InstallCD\\"});
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(UnpackInstallCDFolder("EULA", k_archiveMainUIData, 0), InstallerStatus());
        // Opening the archive and reading two files stays below the cost of one listing, so the
        // unpacking cannot have listed the names again.
        EXPECT_LT(reads(), listing);
        EXPECT_EQ(ReadTextFile(m_temporary + "License.txt"), "InstallCD\\EULA\\License.txt");
        EXPECT_EQ(ReadTextFile(m_temporary + "Deeper/Terms.txt"), "InstallCD\\EULA\\Deeper\\Terms.txt");
        EXPECT_FALSE(Exists(m_temporary + "Other.txt"));
    }
    FaultInjectingFileLayer::Disarm();
    // The archive made again, with another licence: its file changed, so it is listed again.
    files.push_back({"InstallCD\\EULA\\Second.txt", "second"});
    // The path is the same as before, so a listing remembered by path alone would miss Second.txt.
    UseInternalArchive(files);
    DRQArchive archive;
    ASSERT_EQ(OpenInternalArchive(archive, k_archiveMainUIData, 0), InstallerStatus());
    std::vector<std::string> names;
    EXPECT_EQ(ListInternalArchiveFolder(archive.GetHandle(), "InstallCD\\EULA\\", names), InstallerStatus());
    EXPECT_EQ(names, (std::vector<std::string>{"Deeper\\Terms.txt", "License.txt", "Second.txt"}));
}

TEST_F(InstallerUnpack, ALocaleFileWinsOverAGlobalOne)
{
    // The locale has to be set before the index is first asked for, since the index picks its
    // folders by it.
    InstallerProductDefs->SetSymbol("LocCode", "frFR");
    UseInternalArchive({{"InstallCD\\Global\\Unpack\\Page.txt", "global"},
                        {"InstallCD\\Global\\Unpack\\Only.txt", "only global"},
                        {"InstallCD\\frFR\\Unpack\\Page.txt", "locale"}});
    EXPECT_EQ(GetInstallCDIndex().Folders(),
              (std::vector<std::string>{"InstallCD\\Global\\Unpack\\", "InstallCD\\frFR\\Unpack\\"}));
    InstallerStatus status;
    // Page.txt lies in both folders and the locale's, listed last, wins; Only.txt has no locale
    // version and falls back to the global one.
    EXPECT_EQ(ReadTextFile(ResolveResource("Page.txt", status)), "locale");
    EXPECT_EQ(ReadTextFile(ResolveResource("Only.txt", status)), "only global");
    EXPECT_EQ(status, InstallerStatus());
}

TEST_F(InstallerUnpack, FindInstallCDFileTriesThePlacesInOrder)
{
    InstallerProductDefs->SetSymbol("ProductCode", "Orh");
    InstallerProductDefs->SetSymbol("LocCode", "frFR");
    const std::vector<std::string> places = {
        "InstallCD\\Orh\\frFR\\Unpack\\English\\", "InstallCD\\Orh\\frFR\\Unpack\\",
        "InstallCD\\Orh\\Global\\Unpack\\English\\", "InstallCD\\Orh\\Global\\Unpack\\", "InstallCD\\Orh\\"};
    // The file "Fn" lies in every place from the n-th on; "Marked" is a delete marker in the first.
    std::vector<ArchivedFile> files;
    // F0 lies in all five places, F1 in the last four, and so on to F4 in the last alone. Finding
    // Fn in place n therefore shows both that the earlier places are passed over and that the
    // later ones do not win.
    for (size_t first = 0; first < places.size(); ++first)
    {
        for (size_t place = first; place < places.size(); ++place)
        {
            files.push_back({places[place] + FileNumber(first), "x"});
        }
    }
    files.push_back({places[4] + "Marked", "x"});
    UseInternalArchive(files, {places[0] + "Marked"});
    DRQArchive archive;
    ASSERT_EQ(OpenInternalArchive(archive, k_archivePreloadUIData, 0), InstallerStatus());
    for (size_t first = 0; first < places.size(); ++first)
    {
        SCOPED_TRACE(first);
        const std::string name = FileNumber(first);
        EXPECT_EQ(FindInstallCDFile(archive.GetHandle(), name), places[first] + name);
    }
    // The delete marker in the first place counts as no file, so the search goes on to the real
    // one in the fifth.
    EXPECT_EQ(FindInstallCDFile(archive.GetHandle(), "Marked"), places[4] + "Marked");
    EXPECT_EQ(FindInstallCDFile(archive.GetHandle(), "Nowhere"), "");
}

// Counts what the parser hands on.
class CountingParser : public XMLParser
{
public:
    // Stays 0 when no document was found, which tells a parse that did not start from one that met
    // no elements.
    int m_begins = 0;
    int m_elements = 0;

protected:
    InstallerStatus BeginParse() override
    {
        ++m_begins;
        return {};
    }
    InstallerStatus StartElement(const char*, const char**) override
    {
        ++m_elements;
        return {};
    }
    InstallerStatus CharacterData(const char*, int) override { return {}; }
    InstallerStatus EndElement(const char*) override { return {}; }
    InstallerStatus EndParse() override { return {}; }
};

TEST_F(InstallerUnpack, XMLIsReadFromTheInstallCDFolders)
{
    UseInternalArchive({{"InstallCD\\Global\\Unpack\\Localization.xml", "<a><b/><c/></a>"}});
    DRQArchive archive;
    ASSERT_EQ(OpenInternalArchive(archive, k_archivePreloadUIData, 0), InstallerStatus());
    CountingParser found;
    EXPECT_EQ(found.LoadXMLFromArchive(archive.GetHandle(), "Localization.xml", false), InstallerStatus());
    // The elements a, b and c make three; the search adds the InstallCD folders to the bare file
    // name.
    EXPECT_EQ(found.m_elements, 3);
    CountingParser optional;
    // The last argument makes the file optional: a missing one is then a success without a parse,
    // while the required one below gives an error.
    EXPECT_EQ(optional.LoadXMLFromArchive(archive.GetHandle(), "PageVisuals.xml", true), InstallerStatus());
    EXPECT_EQ(optional.m_begins, 0);
    CountingParser required;
    EXPECT_EQ(required.LoadXMLFromArchive(archive.GetHandle(), "PageVisuals.xml", false).m_severity, k_severityError);
    EXPECT_EQ(required.m_begins, 0);
    CountingParser direct;
    // No archive handle is passed here, so the document is named by its full path in the archive.
    EXPECT_EQ(direct.LoadXMLFromDRQFile(nullptr, "InstallCD\\Global\\Unpack\\Localization.xml"), InstallerStatus());
    EXPECT_EQ(direct.m_elements, 3);
}

TEST_F(InstallerUnpack, TheCaseWarningRepeatsUntilTheUserSkipsIt)
{
    MakeFolders(m_dir / "installer/Images");
    // The file on disk is logo.png while the loop asks for Logo.png, a difference in case alone.
    WriteTextFile(m_dir / "installer/Images/logo.png", "png");
    InstallerLocalization->SetSymbol("UnableToLoadData", "Unable to load data");
    InstallerLocalization->SetSymbol("OK", "OK");
    Velmoran::UI::HeadlessBackend backend;
    Velmoran::UI::SetBackend(&backend);
    // Answer 1 is "OK" and 2 is "Skip Warnings". The third of the five requests gets the 2, so the
    // last two stay silent and three calls are recorded.
    backend.QueueAnswer(1);
    backend.QueueAnswer(1);
    backend.QueueAnswer(2);
    for (int i = 0; i < 5; ++i)
    {
        InstallerStatus status;
        // The warning does not fail the request: the path of the file in the installer folder is
        // returned each time, whichever button was chosen.
        EXPECT_EQ(ResolveResource("Images\\Logo.png", status), ToNativePath(m_dir / "installer/Images\\Logo.png"));
    }
    InstallerStatus status;
    ResolveResource("Images\\logo.png", status);
    // The backend is a local object, so it has to be taken out before it goes out of scope.
    Velmoran::UI::SetBackend(nullptr);
    const std::vector<Velmoran::UI::RecordedCall> calls = backend.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"Unable to load data", "OK", "Skip Warnings", "2",
                                        "A problem with filename case has been detected. The data references a file "
                                        "named \"Images\\Logo.png\", but the actual filename is \"Images\\logo.png\"."}));
}

TEST_F(InstallerUnpack, TheInternalArchiveServesKindsTheProductDataDoesNotName)
{
    // Each archive holds one file named after it, so a lookup tells which archive was opened.
    UseInternalArchive({{"internal.txt", "x"}});
    MakeArchive(m_dir / "bootstrap/main.drq", {{"main.txt", "x"}});
    InstallerProductData->SetSymbol("MacOS_MainUIData", "Updater Disc:UPDATER:main.drq");
    struct Case
    {
        int32_t kind;
        const char* holds;
    };
    // The product data names an archive only for the main user-interface kind; the other two fall
    // back to the internal one.
    for (const Case c : {Case{k_archivePreloadUIData, "internal.txt"}, Case{k_archiveMainUIData, "main.txt"},
                         Case{k_archiveInstallerData, "internal.txt"}})
    {
        SCOPED_TRACE(c.kind);
        DRQArchive archive;
        ASSERT_EQ(OpenInternalArchive(archive, c.kind, 0), InstallerStatus());
        EXPECT_EQ(KFileHasFile(archive.GetHandle(), c.holds, 0, nullptr), k_lookupInArchive);
    }
    // The user-interface archive follows the engine's preload.
    for (const Case c : {Case{0, "internal.txt"}, Case{1, "main.txt"}})
    {
        SCOPED_TRACE(c.kind);
        // In this loop kind serves as a yes or no: 0 is before the preload and opens the internal
        // archive, 1 is after it has started and opens the main one.
        SetUIDataPreloadStarted(c.kind != 0);
        DRQArchive archive;
        EXPECT_TRUE(OpenUIDataArchive(archive));
        EXPECT_EQ(KFileHasFile(archive.GetHandle(), c.holds, 0, nullptr), k_lookupInArchive);
    }
    // The setting is shared by the process, so it is put back for the tests that follow.
    SetUIDataPreloadStarted(false);
}

TEST_F(InstallerUnpack, AMissingArchiveWithNoDiscIsACancel)
{
    InstallerProductData->SetSymbol("MacOS_InstallerData", "Updater Disc:UPDATER:Data/missing.drq");
    DRQArchive archive;
    // An archive that cannot be found ends as a cancelled run, not as an error, and the unpacking
    // below passes the same severity on.
    EXPECT_EQ(OpenInternalArchive(archive, k_archiveInstallerData, 0), InstallerStatus(k_severityCancelled));
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(UnpackInstallCDFolder("EULA", k_archiveInstallerData, 0).m_severity, k_severityCancelled);
}

// The archive the product data places on a disc is read from a mounted volume of that name that
// holds it; with none, the dialog that finds none is the user's cancel.
TEST_F(InstallerUnpack, AnArchiveOnADiscIsReadFromTheMountedVolume)
{
    // Other test programs mount discs at the same time: this one's volume has a name of its own.
    const std::string title = Velmoran::Testing::UniqueVolumeName("Updater Disc");
    MakeFolders(m_dir / "disc/Data");
    MakeArchive(m_dir / "disc/Data/installer.drq", {{"from-the-disc.txt", "x"}});
    MakeFolders(m_dir / "other");
    ASSERT_TRUE(Velmoran::Testing::MakeDiscImage(m_dir / "disc", title, m_dir / "disc.iso"));
    // Carries the same volume name but no archive, so a match by name alone is not enough to open
    // it.
    ASSERT_TRUE(Velmoran::Testing::MakeDiscImage(m_dir / "other", title, m_dir / "other.iso"));
    InstallerProductData->SetSymbol("MacOS_InstallerData", "Updater Disc:" + title + ":Data\\installer.drq");
    Velmoran::UI::HeadlessBackend screen;
    Velmoran::UI::SetBackend(&screen);
    struct Case
    {
        const char* name;
        const char* image; // mounted under m_dir/mounts/<title>; null: nothing mounted
        bool opened;
    };
    const Case cases[] = {
        {"the disc is mounted", "disc.iso", true},
        {"a volume of that name without the archive", "other.iso", false},
        {"no disc", nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the calls recorded for the case before, so the request checked below belongs to
        // this one.
        screen.Reset();
        fs::remove_all(m_dir / "mounts");
        MakeFolders(m_dir / "mounts");
        // Declared before the archive, so at the end of each pass the archive is destroyed first
        // and the mounted disc after it.
        std::unique_ptr<Velmoran::Testing::MountedDisc> disc;
        if (c.image)
        {
            disc = std::make_unique<Velmoran::Testing::MountedDisc>(m_dir / c.image, m_dir / ("mounts/" + title));
            ASSERT_TRUE(disc->IsMounted()) << "mounting with fuseiso needs root and /dev/fuse";
        }
        DRQArchive archive;
        const InstallerStatus status = OpenInternalArchive(archive, k_archiveInstallerData, 0);
        // A volume without the archive ends just like no disc at all: both are a cancel.
        EXPECT_EQ(status, c.opened ? InstallerStatus() : InstallerStatus(k_severityCancelled)) << status;
        EXPECT_EQ(archive.IsOpen(), c.opened);
        if (c.opened)
        {
            EXPECT_EQ(KFileHasFile(archive.GetHandle(), "from-the-disc.txt", 0, nullptr), k_lookupInArchive);
        }
        (void)archive.Close();
        std::vector<std::string> asked;
        for (const Velmoran::UI::RecordedCall& call : screen.Calls())
            if (call.function == "RequestDisc")
                asked = {call.arguments[0], call.arguments[1], call.arguments[2]};
        // The disc is asked for in all three cases, even when it is already mounted. The request
        // carries the volume name, the archive's path as the product data spells it, and the title
        // for the user.
        EXPECT_EQ(asked, (std::vector<std::string>{title, "Data\\installer.drq", "Updater Disc"}));
    }
    Velmoran::UI::SetBackend(nullptr);
}

} // namespace
