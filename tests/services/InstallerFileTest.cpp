/*
 * Drives InstallerFile and LineWriter against real files in temporary folders, comparing the whole
 * status, message included, wherever its wording is fixed. One object holds one file at a time, so
 * a test closes it before opening another, and what reached the disk is checked apart from the
 * object by reading the file back, by stat or by getfattr. Severity 0 is success, 2 a warning and
 * 3 an error. Positions and sizes are 32-bit, which is why files around 4 GiB have a test of their
 * own. Tests that depend on the user's rights, the volume or FUSE skip where those are lacking.
 */
#include "installer/services/InstallerFile.h"

#include "core/ContainedPath.h"
#include "tests/support/SentinelTree.h"

#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

TEST(InstallerFile, OpenCreateAndTheirRefusals)
{
    TempDir dir;
    const std::string first = dir / "first.txt";
    const std::string second = dir / "second.txt";
    WriteTextFile(first, "0123456789");
    WriteTextFile(second, "x");

    InstallerFile file;
    EXPECT_EQ(file.GetName(), "<unknown>");
    // With no file open the call ends in an error that names no file, and the null buffer is never
    // needed.
    EXPECT_EQ(file.Read(0, 1, nullptr), InstallerStatus(3, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::Read)"));
    EXPECT_EQ(file.Resize(1).m_message, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::Resize)");
    // Internal separators are turned into native ones.
    std::string internal = first;
    // Open must accept backslashes, and GetName must then give the native path rather than the one
    // passed in.
    for (char& c : internal)
    {
        c = c == '/' ? '\\' : c;
    }
    ASSERT_EQ(file.Open(internal), InstallerStatus());
    EXPECT_EQ(file.GetName(), first);

    // A refusal quotes the file asked for first and the one still held second.
    const std::string refusal = "<File" + second + "AlreadyOpenedAs" + first + "> <ContactTechSupport> ";
    EXPECT_EQ(file.Open(second), InstallerStatus(3, refusal + "(InstallerFile::Open)"));
    EXPECT_EQ(file.Create(second), InstallerStatus(3, refusal + "(InstallerFile::Create)"));
    EXPECT_EQ(ReadTextFile(second), "x"); // not truncated by the refused Create
    EXPECT_EQ(file.GetName(), first);

    char bytes[4] = {};
    EXPECT_EQ(file.Read(2, 3, bytes), InstallerStatus());
    EXPECT_EQ(std::string(bytes), "234");
    // The file has ten bytes, and a read of 3 from position 8 would end at 11; a short read counts
    // as an error.
    EXPECT_EQ(file.Read(8, 3, bytes).m_severity, 3); // past the end
    // Position comes first, then length: "0123456789" becomes "0ab3456789", and the resize to 4
    // leaves the "0ab3" read back below.
    EXPECT_EQ(file.Overwrite(1, 2, "ab"), InstallerStatus());
    EXPECT_EQ(file.Resize(4), InstallerStatus());
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(size), InstallerStatus());
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(file.Close(), InstallerStatus());
    // Closing an object that holds nothing is a success, so callers need not track whether it is
    // open.
    EXPECT_EQ(file.Close(), InstallerStatus());
    EXPECT_EQ(ReadTextFile(first), "0ab3");

    // A failed Open leaves the object closed, which is what lets the same object go on to Create
    // below.
    EXPECT_EQ(file.Open(dir / "missing"),
              InstallerStatus(3, "<CouldntOpenFile" + (dir / "missing") + "> <ContactTechSupport> (InstallerFile::Open)"));
    EXPECT_FALSE(file.IsOpen());
    // Create makes the file only; missing parent folders are an error.
    EXPECT_EQ(file.Create(dir / "no/such/folder/x").m_message,
              "<CouldntCreateFile" + (dir / "no/such/folder/x") + "> <ContactTechSupport> (InstallerFile::Create)");
    ASSERT_EQ(file.Create(first), InstallerStatus());
    (void)file.Close();
    EXPECT_EQ(ReadTextFile(first), ""); // Create truncates
}

TEST(InstallerFile, ReadOnlyFileOpensForReading)
{
    if (geteuid() == 0)
    {
        GTEST_SKIP() << "root writes to read-only files";
    }
    TempDir dir;
    const std::string path = dir / "ro.txt";
    WriteTextFile(path, "data");
    chmod(path.c_str(), 0444);
    InstallerFile file;
    // Open succeeds without write permission, and the refusal comes only with the first write.
    ASSERT_EQ(file.Open(path), InstallerStatus());
    EXPECT_EQ(file.Overwrite(0, 1, "x"),
              InstallerStatus(3, "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)"));
}

TEST(InstallerFile, ReadAll)
{
    TempDir dir;
    // The explicit length keeps the zero byte and the b after it; a plain literal would end at the
    // a.
    WriteTextFile(dir / "a.bin", std::string("a\0b", 3));
    Velmoran::ByteBuffer buffer;
    EXPECT_EQ(InstallerFile::ReadAll(dir / "a.bin", buffer), InstallerStatus());
    ASSERT_EQ(buffer.Size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 3), std::string("a\0b", 3));
    // The buffer still holds three bytes from the read above, so the size of 0 shows that a failed
    // read empties it.
    EXPECT_EQ(InstallerFile::ReadAll(dir / "none", buffer).m_severity, 3);
    EXPECT_EQ(buffer.Size(), 0u);
}

// Sparse files, so nothing of their size is written.
TEST(InstallerFile, FilesOf4GiBAndMore)
{
    TempDir dir;
    const std::string big = dir / "big";
    const std::string below = dir / "below";
    // The comma expression creates the empty file before truncate, which needs an existing one,
    // extends it. The length is 4294967296, one more than a uint32_t holds.
    ASSERT_EQ(truncate((WriteTextFile(big, ""), big.c_str()), int64_t{1} << 32), 0);
    ASSERT_EQ(truncate((WriteTextFile(below, ""), below.c_str()), (int64_t{1} << 32) - 1), 0);

    InstallerFile file;
    ASSERT_EQ(file.Open(big), InstallerStatus());
    uint32_t size = 0;
    // A size that does not fit is a warning and is reported as the largest value. The smaller file
    // really has that size, so only the status tells the two apart.
    EXPECT_EQ(file.GetFileSize(size),
              InstallerStatus(2, "<File" + big + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)"));
    EXPECT_EQ(size, 0xFFFFFFFFu);
    (void)file.Close();
    ASSERT_EQ(file.Open(below), InstallerStatus());
    EXPECT_EQ(file.GetFileSize(size), InstallerStatus());
    EXPECT_EQ(size, 0xFFFFFFFFu);
    (void)file.Close();

    Velmoran::ByteBuffer buffer;
    // What is a warning when asking for the size is an error here, since the content cannot be
    // delivered.
    EXPECT_EQ(InstallerFile::ReadAll(big, buffer),
              InstallerStatus(3, "<File" + big + "IsOver4GB> <ContactTechSupport> (InstallerFile::ReadAll)"));
    EXPECT_EQ(buffer.Size(), 0u);

    LineWriter writer;
    EXPECT_EQ(writer.Open(big),
              InstallerStatus(3, "<File" + big + "IsOver4GB> <ContactTechSupport> (LineWriter::Open)"));
    EXPECT_FALSE(writer.IsOpen());

    // Text that would cross the 32-bit position is refused rather than written over the start.
    ASSERT_EQ(writer.Open(below), InstallerStatus());
    // The line only waits in the buffer, so the write succeeds and the error appears when Close
    // flushes. The file ends at 4294967295, and "x" with its CR LF would end at 4294967298.
    EXPECT_EQ(writer.WriteLine("x").m_severity, 0);
    EXPECT_EQ(writer.Close(),
              InstallerStatus(3, "<File" + below + "IsOver4GB> <ContactTechSupport> (LineWriter::Flush)"));
    struct stat info;
    ASSERT_EQ(stat(below.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, (int64_t{1} << 32) - 1);
    // No blocks in use means that nothing was written anywhere, the start of the file included.
    EXPECT_EQ(info.st_blocks, 0);
}

TEST(InstallerFile, ResourceFork)
{
    TempDir dir;
    const std::string path = dir / "Skin";
    WriteTextFile(path, "data fork");
    InstallerFile file;
    // Every file has a fork, empty until something is written to it.
    ASSERT_EQ(file.OpenRF(path), InstallerStatus());
    // Starts at 1 so that the 0 expected below must have come from the call.
    uint32_t size = 1;
    EXPECT_EQ(file.GetFileSize(size), InstallerStatus());
    EXPECT_EQ(size, 0u);
    (void)file.Close();
    {
        InstallerFile writer;
        // The fork is reached as a path below the file itself, so the ordinary Create and
        // Overwrite work on it.
        ASSERT_EQ(writer.Create(path + "/..namedfork/rsrc"), InstallerStatus());
        EXPECT_EQ(writer.Overwrite(0, 9, "RESOURCES"), InstallerStatus());
    }
    ASSERT_EQ(file.OpenRF(path), InstallerStatus());
    EXPECT_EQ(file.GetName(), path + "/..namedfork/rsrc");
    // One byte more than is read, so the zero left at the end terminates the string compared
    // below.
    char bytes[10] = {};
    EXPECT_EQ(file.Read(0, 9, bytes), InstallerStatus());
    EXPECT_STREQ(bytes, "RESOURCES");
    // The object still holds the fork. The refused name is quoted as it was passed, without native
    // separators or the fork's suffix, while the held name has both.
    EXPECT_EQ(file.OpenRF("a\\b"), InstallerStatus(3, "<Filea\\bAlreadyOpenedAs" + file.GetName() +
                                                         "> <ContactTechSupport> (InstallerFile::OpenRF)"));
    EXPECT_EQ(ReadTextFile(path), "data fork");
}

TEST(InstallerFile, FinderInformation)
{
    TempDir dir;
    const std::string path = dir / "typed";
    WriteTextFile(path, "data");
    InstallerFile file;
    EXPECT_EQ(file.SetFinderFlags(1).m_message,
              "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::SetFinderFlags)");
    ASSERT_EQ(file.Open(path), InstallerStatus());
    // Each code packs four characters with the first in the highest byte: 0x54 is 'T'.
    const InstallerStatus typed = file.SetTypeAndCreator(0x54455854, 0x6F727268); // 'TEXT' 'orrh'
    // Only a warning counts as a volume without extended attributes; an error still fails the test
    // below.
    if (typed.m_severity == 2)
    {
        GTEST_SKIP() << "this volume refuses extended attributes: " << typed.m_message;
    }
    ASSERT_EQ(typed, InstallerStatus());
    EXPECT_EQ(file.SetFinderFlags(0x0400), InstallerStatus());
    const auto attribute = RunProgram({"getfattr", "--only-values", "-n", "user.velmoran.FinderInfo", path});
    ASSERT_EQ(attribute.status, 0);
    ASSERT_EQ(attribute.output.size(), 32u);
    // Type, creator and flags follow one another with the high byte first, so 0x0400 is stored as
    // 04 00 at offsets 8 and 9. The length of 10 keeps that last zero byte in the comparison.
    EXPECT_EQ(attribute.output.substr(0, 10), std::string("TEXTorrh\x04\x00", 10));
    EXPECT_EQ(ReadTextFile(path), "data");

    // A file gone from under its name: the type is a warning, the flags an error.
    unlink(path.c_str());
    EXPECT_EQ(file.SetTypeAndCreator(1, 2).m_severity, 2);
    const InstallerStatus flags = file.SetFinderFlags(1);
    EXPECT_EQ(flags.m_severity, 3);
    EXPECT_NE(flags.m_message.find("(InstallerFile::SetFinderFlags/FSPathMakeRef)"), std::string::npos);
}

// An exFAT volume (a loop device over an image, mounted through FUSE while the test runs) keeps
// no extended attributes: a type and creator it cannot hold is nothing to report, while a file
// gone from under its name still is.
class ExfatVolume
{
public:
    // Each step that fails returns early. An empty m_loop or a m_daemon that is not positive then
    // tells the destructor what there is to undo, and the test reads the outcome from IsMounted.
    explicit ExfatVolume(const TempDir& dir) : m_mount(dir / "volume")
    {
        const std::string image = dir / "exfat.img";
        std::filesystem::create_directories(m_mount);
        {
            std::ofstream(image).close();
        }
        // 16 MiB; resize_file needs an existing file, hence the empty one written first.
        std::filesystem::resize_file(image, 16 << 20);
        if (RunProgram({"mkfs.exfat", image}).status != 0)
            return;
        std::string loop = RunProgram({"losetup", "-f", "--show", image}).output;
        // losetup prints the device's name with a line end, which must not become part of the name
        // passed on.
        while (!loop.empty() && loop.back() == '\n')
            loop.pop_back();
        if (loop.empty())
            return;
        m_loop = loop;
        // In the foreground, so that it is ours to stop by its id.
        m_daemon = Velmoran::Testing::StartProgram({"mount.exfat-fuse", "-d", m_loop, m_mount},
                                                   {.output = dir / "fuse.out", .error = dir / "fuse.err"});
        // The daemon stays in the foreground and so gives no exit status to wait for; the mount is
        // known to be ready once it is listed in /proc/self/mounts.
        m_mounted = m_daemon > 0 && Velmoran::Testing::WaitFor(
                                        [this] { return ReadTextFile("/proc/self/mounts").find(" " + m_mount + " fuseblk ") != std::string::npos; },
                                        std::chrono::seconds(30), "the exFAT volume's mount");
    }
    // Takes things down in the reverse order: the mount, the daemon serving it, then the loop
    // device below both. SIGTERM ends a daemon that outlived the unmount, and waiting for it
    // ensures that it has let go of the device before that is detached.
    ~ExfatVolume()
    {
        if (m_daemon > 0)
        {
            (void)RunProgram({"fusermount", "-u", m_mount});
            kill(m_daemon, SIGTERM);
            Velmoran::Testing::WaitForProgram(m_daemon);
        }
        if (!m_loop.empty())
            (void)RunProgram({"losetup", "-d", m_loop});
    }
    // A copy would unmount the same folder and detach the same device a second time.
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    bool IsMounted() const { return m_mounted; }
    std::string operator/(const std::string& name) const { return m_mount + "/" + name; }

private:
    std::string m_mount;
    std::string m_loop;
    pid_t m_daemon = -1;
    bool m_mounted = false;
};

TEST(InstallerFile, ATypeAndCreatorThatTheVolumeCannotKeepIsNothingToReport)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the loop device and the FUSE mount need root and /dev/fuse";
    TempDir dir;
    // Declared after the folder, so it is unmounted before the folder holding its image and mount
    // point is destroyed.
    const ExfatVolume volume(dir);
    ASSERT_TRUE(volume.IsMounted()) << ReadTextFile(dir / "fuse.err");
    const std::string path = volume / "typed";
    WriteTextFile(path, "data");
    InstallerFile file;
    ASSERT_EQ(file.Open(path), InstallerStatus());
    EXPECT_EQ(file.SetTypeAndCreator(0x54455854, 0x6F727268), InstallerStatus()); // 'TEXT' 'orrh'
    EXPECT_EQ(ReadTextFile(path), "data");
    unlink(path.c_str());
    EXPECT_EQ(file.SetTypeAndCreator(1, 2).m_severity, 2);
}

// The record of a file reached through a link that leads out of a guarded folder is never written:
// the type is a warning, the flags an error, the file outside keeps its attributes.
TEST(InstallerFile, FinderInformationNeverThroughALinkOutOfTheGame)
{
    TempDir game;
    Velmoran::Testing::SentinelTree outside;
    ASSERT_EQ(symlink(outside.Path().c_str(), (game / "link").c_str()), 0);
    // The guarded folders are shared by the whole process, so they are cleared before the test and
    // again after it.
    Velmoran::File::ClearGuardedFolders();
    Velmoran::File::GuardFolder(game.Path().c_str());
    InstallerFile file;
    // Opening through the link is allowed; only the writing of the record is refused.
    ASSERT_EQ(file.Open(game / "link/victim.txt"), InstallerStatus());
    EXPECT_EQ(file.SetTypeAndCreator(0x54455854, 0x6F727268).m_severity, 2);
    EXPECT_EQ(file.SetFinderFlags(0x0400).m_severity, 3);
    Velmoran::File::ClearGuardedFolders();
    // getfattr fails when the attribute does not exist, so a status other than 0 shows that none
    // was written outside.
    EXPECT_NE(RunProgram({"getfattr", "--only-values", "-n", "user.velmoran.FinderInfo", outside / "victim.txt"})
                  .status,
              0);
    EXPECT_EQ(outside.Listing(), outside.Before());
}

} // namespace
