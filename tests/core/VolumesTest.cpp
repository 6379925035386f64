// Mounted volumes: a fed mount table shows how names, escapes, check files and file-system types
// are read; real discs, ISO images mounted with fuseiso, show the same against the kernel's table.
#include "platform/Volumes.h"
#include "tests/support/DiscImages.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

namespace
{

using namespace Velmoran;
using Platform::FindMountedVolume;
using Platform::IsPathOnOpticalMedia;

// Puts the default settings back when a test ends, whatever it changed.
class VolumesTest : public ::testing::Test
{
protected:
    void TearDown() override { Platform::SetVolumeSettings({}); }

    // A mountinfo line as the kernel writes it, the mount point already escaped.
    static std::string Line(int id, const std::string& escapedPoint, const std::string& type)
    {
        return std::to_string(id) + " 28 0:" + std::to_string(id) + " / " + escapedPoint +
               " ro,relatime shared:5 - " + type + " source ro\n";
    }
};

TEST_F(VolumesTest, AFedTableIsReadWithItsEscapesNamesAndTypes)
{
    Testing::TempDir dir;
    // Two volumes named "Game Disc": the first lacks the check file, so it is passed over when the
    // file is asked for. A backslash in a name is escaped too.
    for (const char* folder : {"one/Game Disc", "two/Game Disc", "three/back\\slash", "ext/nested"})
        Testing::MakeFolders(dir / folder);
    Testing::WriteTextFile(dir / "two/Game Disc/Setup.dat", "x");
    Testing::WriteTextFile(dir / "three/back\\slash/Setup.dat", "x");
    Testing::WriteTextFile(dir / "ext/nested/file", "x");
    const std::string table = Line(40, dir / "one/Game\\040Disc", "iso9660") +
                              "malformed line without separator\n" +
                              Line(41, dir / "two/Game\\040Disc", "fuse.fuseiso") +
                              Line(42, dir / "three/back\\134slash", "udf") + Line(43, dir / "ext", "udf") +
                              Line(44, dir / "ext/nested", "ext4") + "45 28 0:45 / relative rw - ext4 x rw\n";
    Testing::WriteTextFile(dir / "mountinfo", table);
    Platform::SetVolumeSettings({.m_mountTable = dir / "mountinfo"});

    std::vector<Platform::MountedVolume> volumes = Platform::ReadMountTable();
    ASSERT_EQ(5u, volumes.size());
    EXPECT_EQ(dir / "one/Game Disc", volumes[0].m_mountPoint);
    EXPECT_EQ("iso9660", volumes[0].m_type);
    EXPECT_EQ(dir / "three/back\\slash", volumes[2].m_mountPoint);

    struct Case
    {
        const char* name;
        const char* file;
        std::string found;
    } cases[] = {
        {"Game Disc", "", dir / "one/Game Disc/"},
        {"GAME disc", "Setup.dat", dir / "two/Game Disc/"},
        {"Game Disc", "Missing.dat", ""},
        // The check file is looked for as it is spelled.
        {"Game Disc", "setup.dat", ""},
        {"", "Setup.dat", dir / "two/Game Disc/"},
        {"back\\slash", "Setup.dat", dir / "three/back\\slash/"},
        {"Game", "", ""},
        // A hard disk is never a disc, whatever its name.
        {"nested", "file", ""},
        {"nested", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " / " + c.file);
        EXPECT_EQ(c.found, FindMountedVolume(c.name, c.file));
    }

    // The walk visits the optical mounts in the table's order with their IDs as reference numbers.
    std::vector<std::pair<int, std::string>> optical;
    Platform::ForEachOpticalVolume(
        [&](int volume, const std::string& name)
        {
            optical.emplace_back(volume, name);
            return false;
        });
    const std::vector<std::pair<int, std::string>> expected = {
        {40, "Game Disc"}, {41, "Game Disc"}, {42, "back\\slash"}, {43, "ext"}};
    EXPECT_EQ(expected, optical);
    int visits = 0;
    Platform::ForEachOpticalVolume([&](int, const std::string&) { return ++visits == 2; });
    EXPECT_EQ(2, visits);
    EXPECT_EQ(dir / "three/back\\slash/", Platform::GetVolumeRootPath(42));
    EXPECT_EQ(dir / "ext/nested/", Platform::GetVolumeRootPath(44));
    EXPECT_EQ("", Platform::GetVolumeRootPath(46));
    EXPECT_TRUE(Platform::IsOpticalMedia("source"));
    EXPECT_FALSE(Platform::IsOpticalMedia("x"));
    EXPECT_FALSE(Platform::IsOpticalMedia(""));

    // The innermost mount decides: a file system nested in an optical one is not optical.
    EXPECT_TRUE(IsPathOnOpticalMedia(dir / "two/Game Disc/Setup.dat"));
    EXPECT_TRUE(IsPathOnOpticalMedia(dir / "ext"));
    EXPECT_FALSE(IsPathOnOpticalMedia(dir / "ext/nested/file"));
    // "ext" holds "ext/nested" but not "extra".
    EXPECT_FALSE(IsPathOnOpticalMedia(dir / "extra"));
    EXPECT_FALSE(IsPathOnOpticalMedia(dir / "mountinfo"));

    Platform::SetVolumeSettings({.m_mountTable = dir / "mountinfo", .m_opticalTypes = {"ext4"}});
    EXPECT_TRUE(IsPathOnOpticalMedia(dir / "ext/nested/file"));
    EXPECT_FALSE(IsPathOnOpticalMedia(dir / "ext"));

    Platform::SetVolumeSettings({.m_mountTable = dir / "absent"});
    EXPECT_TRUE(Platform::ReadMountTable().empty());
    EXPECT_EQ("", FindMountedVolume("", ""));
}

TEST_F(VolumesTest, MountedDiscsAreFoundByTitleAndCheckFile)
{
    Testing::TempDir dir;
    Testing::MakeFolders(dir / "full/Data");
    Testing::MakeFolders(dir / "bare");
    Testing::WriteTextFile(dir / "full/Data/Check.txt", "on the disc");
    Testing::WriteTextFile(dir / "bare/other.txt", "no check file");
    ASSERT_TRUE(Testing::MakeDiscImage(dir / "full", "T", dir / "full.iso"));
    ASSERT_TRUE(Testing::MakeDiscImage(dir / "bare", "T", dir / "bare.iso"));
    Testing::MakeFolders(dir / "a");
    Testing::MakeFolders(dir / "b");
    const std::string title = Testing::UniqueVolumeName("Orrenhold Disc");
    std::string lower = title, upper = title;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));

    {
        // The one without the check file is mounted first, so the table lists it first.
        Testing::MountedDisc bare(dir / "bare.iso", dir / ("a/" + title));
        ASSERT_TRUE(bare.IsMounted());
        Testing::MountedDisc full(dir / "full.iso", dir / ("b/" + title));
        ASSERT_TRUE(full.IsMounted());

        EXPECT_EQ(dir / ("b/" + title + "/"), FindMountedVolume(lower, "Data/Check.txt"));
        EXPECT_EQ(dir / ("a/" + title + "/"), FindMountedVolume(upper, ""));
        EXPECT_EQ("", FindMountedVolume(title.substr(0, 9), "Data/Check.txt"));
        EXPECT_TRUE(IsPathOnOpticalMedia(dir / ("b/" + title + "/Data/Check.txt")));
        EXPECT_TRUE(IsPathOnOpticalMedia(dir / ("a/" + title)));
        EXPECT_FALSE(IsPathOnOpticalMedia(dir / "full/Data/Check.txt"));

        full.Unmount();
        EXPECT_EQ("", FindMountedVolume(title, "Data/Check.txt"));
        EXPECT_FALSE(IsPathOnOpticalMedia(dir / "b"));
    }
    EXPECT_EQ("", FindMountedVolume(upper, ""));
}

// Ejecting takes down the optical mounts of the table and nothing else: the table is a copy of the
// kernel's filtered to this test's folder, so only its own discs can go. A disc that came from a
// drive has its tray opened after the unmount; the test hears that request instead of a drive.
TEST_F(VolumesTest, EjectingUnmountsTheDiscsAndOpensTheirDrivesOnly)
{
    Testing::TempDir dir;
    Testing::MakeFolders(dir / "content/Data");
    Testing::WriteTextFile(dir / "content/Data/check.txt", "x");
    ASSERT_TRUE(Testing::MakeDiscImage(dir / "content", "T", dir / "disc.iso"));
    const std::string title = Testing::UniqueVolumeName("Eject");
    for (const char* folder : {"a", "b", "disk"})
        Testing::MakeFolders(dir / folder);
    Testing::MountedDisc first(dir / "disc.iso", dir / ("a/" + title));
    ASSERT_TRUE(first.IsMounted());
    Testing::MountedDisc second(dir / "disc.iso", dir / ("b/" + title));
    ASSERT_TRUE(second.IsMounted());
    // A hard disk of the same name, holding the same file.
    Testing::ScopedMount disk("tmpfs", dir / ("disk/" + title), "size=1m");
    ASSERT_TRUE(disk.IsMounted());
    Testing::MakeFolders(dir / ("disk/" + title + "/Data"));
    Testing::WriteTextFile(dir / ("disk/" + title + "/Data/check.txt"), "x");

    ASSERT_TRUE(Testing::CopyMountTableBelow(dir.Path(), dir / "mountinfo"));
    // The second disc is said to come from a drive.
    std::string table = Testing::ReadTextFile(dir / "mountinfo");
    const size_t line = table.find(" " + (dir / "b/"));
    ASSERT_NE(std::string::npos, line);
    const size_t source = table.find(" - fuse.fuseiso ", line) + std::string(" - fuse.fuseiso ").size();
    table.replace(source, table.find(' ', source) - source, "/dev/sr7");
    Testing::WriteTextFile(dir / "mountinfo", table);
    std::vector<std::string> opened;
    Platform::SetVolumeSettings(
        {.m_mountTable = dir / "mountinfo", .m_ejectDrive = [&](const std::string& device) { opened.push_back(device); }});

    EXPECT_TRUE(Platform::IsOpticalMedia("/dev/sr7"));
    EXPECT_EQ(dir / ("a/" + title + "/"), FindMountedVolume(title, "Data/check.txt"));
    Platform::EjectOpticalVolumes();
    EXPECT_EQ(std::vector<std::string>{"/dev/sr7"}, opened);
    const struct
    {
        const char* folder;
        int mounted; // mountpoint(1)'s status: 0 a mount point, 32 not one
    } after[] = {{"a/", 32}, {"b/", 32}, {"disk/", 0}};
    for (const auto& c : after)
    {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(c.mounted, Testing::RunProgram({"mountpoint", "-q", dir / (c.folder + title)}).status);
    }

    // Unmounted discs are gone from the kernel's table; the hard disk is still not found.
    ASSERT_TRUE(Testing::CopyMountTableBelow(dir.Path(), dir / "mountinfo"));
    EXPECT_EQ("", FindMountedVolume(title, ""));
    Platform::EjectOpticalVolumes();
    EXPECT_EQ(1u, opened.size());
}

// A chroot's table lists no mount above its folders (nor does a missing /proc): the mount root is
// then the one `stat -c %m` names, found up the folders while the device stays the same.
TEST_F(VolumesTest, WithNoMountInTheTableTheRootIsWhereTheDeviceChanges)
{
    Testing::TempDir dir;
    Testing::MakeFolders(dir / "disc/Data");
    Testing::WriteTextFile(dir / "disc/Data/Check.txt", "on the disc");
    ASSERT_TRUE(Testing::MakeDiscImage(dir / "disc", "T", dir / "disc.iso"));
    const std::string title = Testing::UniqueVolumeName("Mount Root");
    Testing::MakeFolders(dir / "in");
    Testing::MountedDisc disc(dir / "disc.iso", dir / ("in/" + title));
    ASSERT_TRUE(disc.IsMounted());
    Platform::SetVolumeSettings({.m_mountTable = dir / "absent"});
    for (const std::string& path :
         {dir.Path(), dir / "in", dir / ("in/" + title), dir / ("in/" + title + "/Data/Check.txt")})
    {
        SCOPED_TRACE(path);
        const Testing::ProgramResult root = Testing::RunProgram({"stat", "-c", "%m", path});
        ASSERT_EQ(root.status, 0);
        EXPECT_EQ(Platform::FindMountPointOf(path) + "\n", root.output);
    }
    EXPECT_EQ(Platform::FindMountPointOf(dir / "missing"), "");
}

} // namespace
