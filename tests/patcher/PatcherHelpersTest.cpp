/*
 * Checks the patcher's helpers for blanking files inside an archive, looking up channels, wording
 * progress messages and listing a folder tree. For the archives, a Python kit writes the file and
 * prints where the stored bytes lie; the test keeps a copy, runs the helper and compares the two
 * byte by byte. For the folders, a real tree with symbolic links is walked, and the written
 * listing is read back as a set of lines. The lookup and message tests work on small tables filled
 * in place.
 */
#include "installer/patcher/PatcherHelpers.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Velmoran::Testing::Bytes;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteBytes;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::k_drqtool;

namespace
{

// Contents without a zero byte, each unique, so their stored places can be found in the archive.
std::string Pattern(size_t size, int seed)
{
    // The remainder lies in 0 to 250, so adding 1 gives bytes from 1 to 251. With seed 1 the text
    // starts with 32 and 39. As no byte is zero, zeroing a stored byte always shows up as a
    // difference.
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(1 + (i * 7 + static_cast<size_t>(seed) * 31) % 251);
    return text;
}

// A failing command is reported by its second word, so the command must have at least two. The
// output is returned even then.
std::string Output(const std::vector<std::string>& command)
{
    const auto result = RunProgram(command);
    EXPECT_EQ(result.status, 0) << command[1];
    return result.output;
}

// The byte positions (from 0) at which cmp finds the two files different, and the new bytes.
std::vector<std::pair<size_t, int>> Differences(const std::string& a, const std::string& b)
{
    // Output is not used here, because cmp exits with 1 when the files differ, which is the
    // expected case.
    std::vector<std::pair<size_t, int>> differences;
    std::istringstream lines(RunProgram({"cmp", "-l", a, b}).output);
    size_t position = 0;
    int before = 0;
    int after = 0;
    // cmp prints the position in decimal, counted from 1, and the two bytes in octal. The stream
    // must go back to decimal before the next position is read. A line "33 40 0" gives position 32
    // and the new byte 0.
    while (lines >> position >> std::oct >> before >> after >> std::dec)
        differences.emplace_back(position - 1, after);
    return differences;
}

// Archives that the archive tests' fixture kit lays out byte by byte, each file stored as it is,
// so the kit says where every file's stored bytes lie (an outside truth for the zeroing).
struct StoredFile
{
    // The test sets the name and contents; MakeArchive fills in the position, which includes any
    // prefix, and the stored size.
    std::string name;
    std::string contents;
    size_t position = 0; // in the archive file
    size_t size = 0;
};

class ArchivedFonts : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // Writes the archive with `prefix` other bytes before it and fills in where each file lies.
    void MakeArchive(const std::string& path, size_t prefix, std::vector<StoredFile>& files)
    {
        // After "-c", argv[1] is the folder of the kit, argv[2] the archive to write and argv[3]
        // the prefix length. From argv[4] on, file names and the paths of their contents
        // alternate. The kit counts offsets from the start of the archive, so the script adds the
        // prefix before printing them.
        std::vector<std::string> command = {
            "python3",
            "-c",
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "from drqfixture import Archive, File\n"
            "prefix = int(sys.argv[3])\n"
            "names = sys.argv[4::2]\n"
            "contents = [open(p, 'rb').read() for p in sys.argv[5::2]]\n"
            "files = [File(n, c, layout='plain') for n, c in zip(names, contents)]\n"
            "image = Archive(files, attributes=True).build()\n"
            "open(sys.argv[2], 'wb').write(b'Z' * prefix + image)\n"
            "for f in files: print(prefix + f.offset, len(f.stored))\n",
            VELMORAN_SOURCE_DIR "/tests/archive/fixtures",
            path,
            std::to_string(prefix)};
        // Contents travel through files next to the archive (its path plus ".0", ".1" and so on),
        // and the name must come before its source, as the script takes them in steps of two.
        for (size_t i = 0; i < files.size(); ++i)
        {
            const std::string source = path + "." + std::to_string(i);
            WriteTextFile(source, files[i].contents);
            command.push_back(files[i].name);
            command.push_back(source);
        }
        // The script prints one line per file in the order given, so the places can be matched to
        // the files by order alone.
        std::istringstream places(Output(command));
        for (StoredFile& file : files)
            ASSERT_TRUE(places >> file.position >> file.size) << file.name;
    }

    TempDir m_dir;
};

TEST_F(ArchivedFonts, ZeroingChangesOnlyTheFilesStoredBytes)
{
    // With 512 bytes in front, a position in the archive is no longer a position in the file, so
    // zeroing at the wrong one of the two would be noticed.
    for (size_t prefix : {0, 512})
    {
        SCOPED_TRACE(prefix);
        std::vector<StoredFile> files = {
            {"a.txt", Pattern(300, 1)}, {"Fonts\\FZBWJW.TTF", Pattern(9000, 2)}, {"c.txt", Pattern(5000, 3)}};
        const std::string archive = m_dir / ("fonts" + std::to_string(prefix) + ".exe");
        MakeArchive(archive, prefix, files);
        const std::string original = archive + ".original";
        WriteBytes(original, ReadBytes(archive));
        // Taken before the change, to show later that zeroing leaves the archive's listing as it
        // was.
        const std::string list = Output({k_drqtool, "list", archive});

        ASSERT_TRUE(ZeroArchivedFile(archive.c_str(), "Fonts\\FZBWJW.TTF"));

        const StoredFile& font = files[1];
        // The number of differences equals the stored size, each one lies within the font and each
        // new byte is zero. Together this proves that the whole font was blanked and nothing else
        // was touched.
        const auto differences = Differences(original, archive);
        EXPECT_EQ(differences.size(), font.size);
        for (const auto& [position, value] : differences)
        {
            EXPECT_GE(position, font.position);
            EXPECT_LT(position, font.position + font.size);
            EXPECT_EQ(value, 0);
        }
        EXPECT_EQ(Output({k_drqtool, "list", archive}), list);
        EXPECT_EQ(Output({k_drqtool, "cat", archive, "a.txt"}), files[0].contents);
        EXPECT_EQ(Output({k_drqtool, "cat", archive, "c.txt"}), files[2].contents);
        // A name that the archive does not hold gives false, and so does an archive that does not
        // exist, below.
        EXPECT_FALSE(ZeroArchivedFile(archive.c_str(), "missing.txt"));
    }
    EXPECT_FALSE(ZeroArchivedFile((m_dir / "none.DRQ").c_str(), "a.txt"));
}

TEST_F(ArchivedFonts, FixFontsStopsAtTheFirstMissingFontAndChangesNothing)
{
    // FZBWJW.TTF is the one left out. The other four are present, so an unchanged archive shows
    // that none of them was blanked before the missing font was noticed.
    std::vector<StoredFile> files = {{"Fonts\\FZJZJW.TTF", Pattern(100, 1)},
                                     {"Fonts\\FZLBJW.TTF", Pattern(100, 2)},
                                     {"Fonts\\FZXHJW.TTF", Pattern(100, 3)},
                                     {"Fonts\\FZXHLJW.ttf", Pattern(100, 4)}};
    const std::string archive = m_dir / "fonts.DRQ";
    MakeArchive(archive, 0, files);
    const Bytes before = ReadBytes(archive);
    EXPECT_FALSE(FixFonts(archive.c_str()));
    EXPECT_EQ(ReadBytes(archive), before);
}

TEST_F(ArchivedFonts, FixFontsBlanksAllFive)
{
    std::vector<StoredFile> files = {
        {"Fonts\\FZBWJW.TTF", Pattern(100, 1)},  {"Fonts\\FZJZJW.TTF", Pattern(100, 2)},
        {"Fonts\\FZLBJW.TTF", Pattern(100, 3)},  {"Fonts\\FZXHJW.TTF", Pattern(100, 4)},
        {"Fonts\\FZXHLJW.ttf", Pattern(100, 5)}, {"other", Pattern(100, 6)}};
    const std::string archive = m_dir / "fonts.DRQ";
    MakeArchive(archive, 0, files);
    const std::string original = archive + ".original";
    WriteBytes(original, ReadBytes(archive));
    EXPECT_TRUE(FixFonts(archive.c_str()));
    // Five fonts of 100 stored bytes each make 500 differences; the file "other" must add none.
    EXPECT_EQ(Differences(original, archive).size(), 500u);
    EXPECT_EQ(Output({k_drqtool, "cat", archive, "other"}), Pattern(100, 6));
}

// The table is searched up to its first empty slot, and case counts. With slots 0, 1 and 3 filled,
// "deDE" in slot 3 lies behind the empty slot 2 and is not found.
TEST(ChannelLookups, TablesAndMaps)
{
    ChannelTable table;
    EXPECT_FALSE(IsChannelInTable("base", table));
    table.SetSlot(1, "enUS");
    EXPECT_FALSE(IsChannelInTable("enUS", table)) << "slot 0 empty";
    table.SetSlot(0, "base");
    table.SetSlot(3, "deDE");
    EXPECT_TRUE(IsChannelInTable("base", table));
    EXPECT_TRUE(IsChannelInTable("enUS", table));
    EXPECT_FALSE(IsChannelInTable("enus", table));
    EXPECT_FALSE(IsChannelInTable("deDE", table)) << "after the first empty slot";

    // The two paths are equal without case, so the channel has to pick the entry. Here, unlike in
    // the table, the channel is compared without case too: "ENUS" finds the second entry, of size
    // 2.
    HDFileMap loose;
    loose.insert({"Interface\\A.txt", HDFileInfo{.inBackup = 0, .channel = "base", .size = 1}});
    loose.insert({"interface\\a.TXT", HDFileInfo{.inBackup = 1, .channel = "enUS", .size = 2}});
    auto found = FindHDFile(loose, "INTERFACE\\a.txt", "ENUS");
    ASSERT_NE(found, loose.end());
    EXPECT_EQ(found->second.size, 2u);
    EXPECT_EQ(FindHDFile(loose, "Interface\\A.txt", "deDE"), loose.end());

    // Entries marked as loose files do not count, so a channel with nothing else has no archive
    // entries. The channel must match in case.
    PatchFileMap files;
    PatchFileEntry disk;
    std::snprintf(disk.channel, sizeof disk.channel, "deDE");
    disk.isHDFile = 1;
    files.insert({"a.txt", disk});
    PatchFileEntry archived;
    std::snprintf(archived.channel, sizeof archived.channel, "enUS");
    files.insert({"b.txt", archived});
    EXPECT_TRUE(ChannelHasArchiveEntries(files, "enUS"));
    EXPECT_FALSE(ChannelHasArchiveEntries(files, "ENUS"));
    EXPECT_FALSE(ChannelHasArchiveEntries(files, "deDE")) << "loose files only";
}

TEST(ChannelLookups, TemporaryAndTrash)
{
    struct Case
    {
        const char* path;
        bool matches;
    };
    // Only the end of the path counts, in any case and with its dot: "trash" alone fails, and so
    // does an ending that belongs to a folder or is followed by another extension.
    const Case cases[] = {{"a.Temporary", true}, {"Data\\x.trash", true}, {"a.TRASH", true},    {"a", false},
                          {"trash", false},      {"a.trash.bak", false},  {"x.Trash\\y", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsTemporaryOrTrash(c.path), c.matches);
    }
}

TEST(ProgressMessages, OnePerRunOfOneExtension)
{
    // The extension is put into capitals for the symbol's name, so "blp" finds this one. There is
    // none for "wav", which therefore falls back to UnknownExtension.
    InstallerLocalization->SetSymbol("MeaningOfExtensionBLP", "textures & images");
    InstallerLocalization->SetSymbol("UnknownExtension", "files");
    InstallerLocalization->SetSymbol("Installing%sInto%s", "Installing %s into %s");
    InstallerLocalization->SetSymbol("Migrating%sInto%s", "Moving %s into %s");
    struct Case
    {
        bool migrate;
        const char* extension;
        bool made;
        const char* message;
    };
    // The second case repeats the first extension in capitals, so no message is made. The "&" in
    // the meaning comes out escaped, and the archive is named without its folder.
    const Case cases[] = {
        {false, "blp", true, "Installing textures &amp; images into patch-2.DRQ"},
        {false, "BLP", false, ""},
        {true, "wav", true, "Moving files into patch-2.DRQ"},
    };
    // Carried from call to call: the helper compares the new extension with it and stores the new
    // one.
    std::string last;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extension);
        std::string message;
        EXPECT_EQ(MakeProgressMessage(c.migrate, c.extension, last, "Data\\patch-2.DRQ", message), c.made);
        EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(last, "wav");
    // The symbol table is reached through a global, so it is emptied to keep these texts out of
    // later tests.
    InstallerLocalization->Clear();
}

// Has the signature that the walk expects of a filter; true keeps the file.
bool KeepTemporary(const char* path)
{
    return IsTemporaryOrTrash(path);
}

class FolderWalk : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The outside folder lies beside the root, so its a.Temporary can show up under the root only
    // if the walk enters the link. It would pass the filter, which makes such a step visible.
    void SetUp() override
    {
        MakeFolders(m_root + "/sub/deep");
        MakeFolders(m_outside);
        WriteTextFile(m_root + "/a.txt", "12345");
        WriteTextFile(m_root + "/b.Temporary", "1");
        WriteTextFile(m_root + "/sub/c.Temporary", "123");
        WriteTextFile(m_root + "/sub/deep/d.Trash", "12");
        WriteTextFile(m_outside + "/a.Temporary", "outside");
        ASSERT_EQ(symlink(m_outside.c_str(), (m_root + "/link").c_str()), 0);
        ASSERT_EQ(symlink((m_outside + "/a.Temporary").c_str(), (m_root + "/sub/file.Temporary").c_str()), 0);
    }

    // The result is a set because the order in which a folder yields its files is not fixed.
    std::set<std::string> Walk(bool (*filter)(const char*), int32_t depth)
    {
        const std::string listing = m_dir / "listing.txt";
        // A test walks several times with the same listing path, so the previous listing is
        // removed first.
        std::remove(listing.c_str());
        LineWriter writer;
        EXPECT_EQ(writer.Create(listing), InstallerStatus());
        FolderWalkContext context{.filter = filter,
                                  .writer = &writer,
                                  .folderA = m_root,
                                  .folderB = "C:\\Game",
                                  .format = "%s|%s|%u",
                                  .depth = depth};
        EXPECT_TRUE(ListFolderFiles(context));
        // The writer has to be closed before the listing is read back, so that all lines are in
        // the file.
        EXPECT_EQ(writer.Close(), InstallerStatus());
        std::set<std::string> lines;
        std::istringstream text(ReadTextFile(listing));
        for (std::string line; std::getline(text, line);)
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.insert(line);
        }
        return lines;
    }

    // The listing uses backslashes even for the real root path, so expected paths are converted in
    // the same way.
    static std::string ToInternal(std::string path)
    {
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    // Declared before the two paths below, which are built from it when the fixture is
    // constructed.
    TempDir m_dir;
    std::string m_root = m_dir / "root";
    std::string m_outside = m_dir / "outside";
};

TEST_F(FolderWalk, LinksAreListedAsThemselvesAndNeverEntered)
{
    const std::string a = ToInternal(m_root);
    // A link is described by what it points to, as the file layer reports it.
    struct stat outside = {};
    ASSERT_EQ(stat(m_outside.c_str(), &outside), 0);
    // Depth 0 stays in the root itself: without a filter its files and the link are listed, but
    // neither the folder "sub" nor anything in it.
    EXPECT_EQ(
        Walk(nullptr, 0),
        (std::set<std::string>{a + "\\a.txt|C:\\Game\\a.txt|5", a + "\\b.Temporary|C:\\Game\\b.Temporary|1",
                               a + "\\link|C:\\Game\\link|" + std::to_string(outside.st_size)}));
    // The linked file is reported with size 7, the length of "outside", and nothing from behind
    // the folder link appears.
    EXPECT_EQ(Walk(KeepTemporary, 5),
              (std::set<std::string>{a + "\\b.Temporary|C:\\Game\\b.Temporary|1",
                                     a + "\\sub\\c.Temporary|C:\\Game\\sub\\c.Temporary|3",
                                     a + "\\sub\\file.Temporary|C:\\Game\\sub\\file.Temporary|7",
                                     a + "\\sub\\deep\\d.Trash|C:\\Game\\sub\\deep\\d.Trash|2"}));
    // d.Trash lies two folders below the root, so a depth of 1 does not reach it.
    EXPECT_EQ(Walk(KeepTemporary, 1).count(a + "\\sub\\deep\\d.Trash|C:\\Game\\sub\\deep\\d.Trash|2"), 0u);
}

} // namespace
