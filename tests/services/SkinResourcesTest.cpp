// The skin's lookup over real archives made by drqtool and over a folder of loose files, with
// images made by ImageMagick: which file each locale gets, and how the archive is found and kept.

#include "installer/services/SkinResources.h"

#include "platform/Bundle.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ArchivedFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;

// The Debian tool, named by its path: another "convert" may come first on PATH.
const std::string k_convert = "/usr/bin/convert";

// Returns the file's bytes and not its path, because the tests compare contents. Each colour gives
// a different picture, so the bytes a lookup returns tell which entry it came from.
std::string MakeImage(const TempDir& folder, const std::string& colour)
{
    const std::string path = folder / (colour + ".png");
    EXPECT_EQ(RunProgram({k_convert, "-size", "3x2", "xc:" + colour, path}).status, 0) << colour;
    return Velmoran::Testing::ReadTextFile(path);
}

// Turns the pointer-and-size interface into a value: a null buffer becomes an empty optional, and
// a found file is copied out before its buffer goes back through FreeFile.
std::optional<std::string> Lookup(const std::string& name, uint32_t locale)
{
    uint32_t size = 0;
    void* buffer = LoadSkinResource(name.c_str(), locale, &size);
    if (buffer == nullptr)
        return std::nullopt;
    // The size must be given, since PNG data contains zero bytes and a plain C-string copy would
    // stop at the first one.
    std::string bytes(static_cast<const char*>(buffer), size);
    SkinResMng::FreeFile(buffer);
    return bytes;
}

class SkinResourcesTest : public testing::Test
{
protected:
    // Where a name exists in several folders, each copy has its own colour. For all.png, blue is
    // the root file, white the deDE one and black the enUS one.
    void SetUp() override
    {
        m_red = MakeImage(m_images, "red");
        m_green = MakeImage(m_images, "green");
        m_blue = MakeImage(m_images, "blue");
        m_white = MakeImage(m_images, "white");
        m_black = MakeImage(m_images, "black");
        m_files = {
            {"enUS\\only_us.png", m_red},    {"only_root.png", m_green},   {"enUS\\us_and_root.png", m_red},
            {"us_and_root.png", m_green},    {"all.png", m_blue},          {"deDE\\all.png", m_white},
            {"enUS\\all.png", m_black},      {"enUS\\empty.png", ""},      {"zhCN\\cn.png", m_white},
            {"esES\\es.png", m_black},
        };
    }
    // The manager is one shared instance and the bundle path is set for the whole process, so an
    // archive or path left behind would change what the next test opens.
    void TearDown() override
    {
        SkinResMng::GetInstance().Close();
        SkinResMng::GetInstance().SetArchiveName(nullptr);
        Velmoran::Platform::SetApplicationBundlePath("");
    }

    // Run against both an archive and a loose folder, so the two kinds of storage must give the
    // same answers. The manager has to be open already.
    void CheckLookups()
    {
        struct Case
        {
            const char* name;
            const char* locale; // "" for the default
            std::optional<std::string> expected;
        };
        // Take all.png: deDE has its own file, enGB falls back to enUS, and frFR, which has no
        // folder here, gets the root file. A German lookup never reaches enUS, so only_us.png is
        // absent there. enCN finds the zhCN file but enTW does not, and esMX finds esES. A
        // zero-length entry counts as absent.
        const Case cases[] = {
            {"only_us.png", "", m_red},         {"only_us.png", "enUS", m_red},
            {"only_us.png", "enGB", m_red},     {"only_us.png", "deDE", std::nullopt},
            {"only_root.png", "deDE", m_green}, {"only_root.png", "enGB", m_green},
            {"us_and_root.png", "deDE", m_green}, {"us_and_root.png", "enUS", m_red},
            {"all.png", "deDE", m_white},       {"all.png", "enGB", m_black},
            {"all.png", "frFR", m_blue},        {"empty.png", "enUS", std::nullopt},
            {"cn.png", "enCN", m_white},        {"cn.png", "enTW", std::nullopt},
            {"es.png", "esMX", m_black},        {"absent.png", "enUS", std::nullopt},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " under \"" + c.locale + "\"");
            const uint32_t locale = MakeLocaleCode(c.locale);
            EXPECT_EQ(Lookup(c.name, locale), c.expected);
        }
        // LoadSkinData takes no locale and finds the enUS picture here, ahead of the root one.
        EXPECT_EQ(LoadSkinData("all.png"), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(m_black.begin(), m_black.end())));
        EXPECT_FALSE(LoadSkinData("empty.png").has_value());
    }

    TempDir m_images;
    TempDir m_folder;
    std::string m_red, m_green, m_blue, m_white, m_black;
    // Names use backslashes, as the archive stores them; the loose-folder test converts them to
    // slashes.
    std::vector<ArchivedFile> m_files;
};

TEST_F(SkinResourcesTest, LocalesFallBackAsTheirTableSaysOverAnArchive)
{
    Velmoran::Testing::MakeArchive(m_folder / "Skin.drq", m_files);
    SkinResMng& skin = SkinResMng::GetInstance();
    skin.SetArchiveName("Skin.drq");
    ASSERT_EQ(skin.Open(m_folder.Path().c_str()), 1);
    EXPECT_EQ(skin.ArchivePath(), m_folder / "Skin.drq");
    CheckLookups();

    // Open again: nothing is reopened.
    const KFileArchiveHandle handle = skin.Handle();
    // The folder does not exist, yet the call succeeds, because an open manager keeps its handle
    // until Close.
    EXPECT_EQ(skin.Open("/nonexistent"), 1);
    EXPECT_EQ(skin.Handle(), handle);
}

// No archive is written to m_folder, so Open has to turn to the application bundle path.
TEST_F(SkinResourcesTest, AnAbsentArchiveNameOpensTheBundleAsAFolderOfLooseFiles)
{
    const std::string bundle = m_folder / "Loose.app";
    for (const ArchivedFile& file : m_files)
    {
        std::string name = file.m_name;
        for (char& c : name)
            if (c == '\\')
                c = '/';
        const std::string path = bundle + "/" + name;
        // The parent folder is the path up to its last slash, so ".../enUS/all.png" needs
        // ".../enUS" before the file can be written.
        Velmoran::Testing::MakeFolders(path.substr(0, path.rfind('/')));
        Velmoran::Testing::WriteTextFile(path, file.m_contents);
    }
    Velmoran::Platform::SetApplicationBundlePath(bundle);
    SkinResMng& skin = SkinResMng::GetInstance();
    skin.SetArchiveName("SkinUpdater.drq");
    ASSERT_EQ(skin.Open(m_folder.Path().c_str()), 1);
    EXPECT_EQ(skin.ArchivePath(), bundle);
    CheckLookups();
}

TEST_F(SkinResourcesTest, OpenFailsWhenNeitherTheArchiveNorTheBundleOpens)
{
    SkinResMng& skin = SkinResMng::GetInstance();
    // A file of that name that is no archive is not passed over for the bundle.
    Velmoran::Testing::WriteTextFile(m_folder / "SkinUpdater.drq", "not an archive at all");
    skin.SetArchiveName("SkinUpdater.drq");
    EXPECT_EQ(skin.Open(m_folder.Path().c_str()), 0);
    EXPECT_FALSE(skin.IsOpen());
    // A lookup with nothing open finds nothing; it does not fail an assertion.
    EXPECT_EQ(Lookup("all.png", 0), std::nullopt);

    Velmoran::Platform::SetApplicationBundlePath(m_folder / "Missing.app");
    skin.SetArchiveName(nullptr);
    EXPECT_EQ(skin.Open(m_folder.Path().c_str()), 0);
    // After a failed Open the path still names what was tried.
    EXPECT_EQ(skin.ArchivePath(), m_folder / "Missing.app");
}

// The four letters are packed as ASCII bytes: 'e' 0x65, 'n' 0x6e, 'U' 0x55 and 'S' 0x53 give
// 0x656e5553.
TEST(LocaleCodeTextTest, SpellsTheCodeHighByteFirst)
{
    EXPECT_EQ(MakeLocaleCode("enUS"), 0x656e5553u);
    EXPECT_EQ(LocaleCodeText(0x656e5553u), "enUS");
    EXPECT_EQ(LocaleCodeText(MakeLocaleCode("zhTW")), "zhTW");
}

} // namespace
