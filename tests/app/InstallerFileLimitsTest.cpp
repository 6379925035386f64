// The limits of the installer's file and string helpers that the message log and the install log
// lean on: sizes around 4 GiB, Finder information read back by the system's own tool, refused
// extended attributes, failed flushes, and the URL escape of 0x7F.
#include "core/FileStack.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"
#include "platform/ByteOrder.h"
#include "platform/FinderInfo.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Velmoran::FourCharCode;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

TEST(EscapeURLTest, ControlAndHighBytesAndTheReservedFewAreEscaped)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    // The cases sit on both sides of each edge of the escaped ranges: 0x20 is escaped and 0x21 is
    // not, 0x7E is not and 0x7F is. The digits are lower case, so 0xE9 gives %e9. The NUL case is
    // built with a count, because "\0" as a plain literal would make an empty string.
    const Case cases[] = {
        {std::string(1, '\0'), "%00"},
        {"\t", "%09"},
        {" ", "%20"},
        {"!", "!"},
        {"~", "~"},
        {"\x7f", "%7f"},
        {"\x80", "%80"},
        {"\xe9", "%e9"},
        {"\xff", "%ff"},
        {"%", "%25"},
        {"<>", "%3c%3e"},
        {"{}", "%7b%7d"},
        {"\"", "%22"},
        {"a/b?c=d&e#f+g:h", "a/b?c=d&e#f+g:h"},
    };
    for (const Case& c : cases)
    {
        // The expected text labels the case, since the input may be a NUL or an unprintable byte.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(EscapeURL(c.in), c.out);
    }
}

TEST(InstallerFileLimitsTest, SizesAroundFourGiB)
{
    TempDir folder;
    struct Case
    {
        uint64_t size;
        int32_t severity;
    };
    // Sparse files: nothing is written but the length.
    const Case cases[] = {{(uint64_t{1} << 32) - 1, 0}, {uint64_t{1} << 32, 2}, {(uint64_t{1} << 32) + 5, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        std::string path = folder / "big";
        WriteTextFile(path, "");
        // Extending an empty file sets its length without storing data, so a case of 4 GiB needs
        // hardly any disk space. The same path is made empty again at the start of each case.
        std::filesystem::resize_file(path, c.size);

        InstallerFile file;
        ASSERT_EQ(file.Open(path).m_severity, 0);
        // Starts at 0, so the all ones seen below must have been set by GetFileSize. A file of
        // 2^32 - 1 bytes gives the same number as a larger one, and only the severity (0 or 2)
        // tells them apart.
        uint32_t size = 0;
        InstallerStatus sized = file.GetFileSize(size);
        EXPECT_EQ(sized.m_severity, c.severity) << sized.m_message;
        EXPECT_EQ(size, 0xFFFFFFFFu) << "4 GiB - 1 is its own size; larger files give all ones";
        if (c.severity == 2)
        {
            EXPECT_NE(sized.m_message.find("InstallerFile::GetFileSize"), std::string::npos);
        }
        (void)file.Close();

        if (c.severity == 0)
            continue;
        // Refused at once: a read of 4 GiB into memory would be attempted otherwise.
        Velmoran::ByteBuffer buffer;
        InstallerStatus read = InstallerFile::ReadAll(path, buffer);
        EXPECT_GE(read.m_severity, 3);
        EXPECT_EQ(buffer.Size(), 0u);
        LineWriter writer;
        EXPECT_GE(writer.Open(path).m_severity, 3);
        EXPECT_FALSE(writer.IsOpen());
        // An unchanged length shows that the refused LineWriter::Open did not truncate the file or
        // write to it.
        EXPECT_EQ(std::filesystem::file_size(path), c.size);
    }
}

TEST(InstallerFileLimitsTest, TypeAndCreatorReadBackWithGetfattr)
{
    TempDir folder;
    std::string path = folder / "doc";
    WriteTextFile(path, "data");
    InstallerFile file;
    ASSERT_EQ(file.Open(path).m_severity, 0);
    ASSERT_EQ(file.SetTypeAndCreator(FourCharCode("TEXT"), FourCharCode("ttxt")).m_severity, 0);
    ASSERT_EQ(file.SetFinderFlags(0x4100).m_severity, 0);
    Velmoran::Testing::ProgramResult read =
        RunProgram({"getfattr", "-n", Velmoran::Platform::k_finderInfoAttribute, "--only-values", path});
    ASSERT_EQ(read.status, 0);
    // The layout adds up to 32 bytes: 4 of type, 4 of creator, 2 of flags and 22 that stay zero.
    ASSERT_EQ(read.output.size(), 32u);
    EXPECT_EQ(read.output.substr(0, 8), "TEXTttxt");
    // The explicit length of 2 is needed because the second byte is zero: 0x4100 is stored as
    // 0x41, then 0x00.
    EXPECT_EQ(read.output.substr(8, 2), std::string("\x41\x00", 2)) << "flags big-endian at 8";
    EXPECT_EQ(read.output.substr(10), std::string(22, '\0'));
    EXPECT_EQ(ReadTextFile(path), "data");
}

TEST(InstallerFileLimitsTest, FinderInformationOfAFileGoneKeepsItsErrors)
{
    TempDir folder;
    std::string path = folder / "gone";
    WriteTextFile(path, "data");
    InstallerFile file;
    ASSERT_EQ(file.Open(path).m_severity, 0);
    // The object still has the file open, but its path no longer leads anywhere. Both setters
    // report the failed FSPathMakeRef step, with severity 2 for the type and 3 for the flags.
    std::filesystem::remove(path);
    InstallerStatus type = file.SetTypeAndCreator(FourCharCode("TEXT"), FourCharCode("ttxt"));
    EXPECT_EQ(type.m_severity, 2);
    EXPECT_NE(type.m_message.find("(InstallerFile::SetTypeAndCreator/FSPathMakeRef)"), std::string::npos)
        << type.m_message;
    InstallerStatus flags = file.SetFinderFlags(0x4000);
    EXPECT_EQ(flags.m_severity, 3);
    EXPECT_NE(flags.m_message.find("(InstallerFile::SetFinderFlags/FSPathMakeRef)"), std::string::npos)
        << flags.m_message;
}

TEST(InstallerFileLimitsTest, CreateOnAnOpenObjectIsRefusedAndKeepsItsFile)
{
    TempDir folder;
    std::string first = folder / "first";
    std::string second = folder / "second";
    WriteTextFile(first, "kept");
    InstallerFile file;
    ASSERT_EQ(file.Open(first).m_severity, 0);
    // The refusal has to come before anything is made or replaced: the second path stays absent,
    // and the object goes on naming the first file, whose content is unchanged.
    InstallerStatus created = file.Create(second);
    EXPECT_EQ(created.m_severity, 3);
    EXPECT_NE(created.m_message.find("(InstallerFile::Create)"), std::string::npos) << created.m_message;
    EXPECT_EQ(file.GetName(), first);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(ReadTextFile(first), "kept");
}

// Carries the file's path from the parent test to the child process. In an ordinary run it is
// unset, and the child test skips itself.
constexpr const char* k_refusedVariable = "VELMORAN_REFUSED_ATTRIBUTES_FILE";

// Run as "nobody" by AttributesRefusedAreAWarningAndKeepTheData: the file is root's, readable only.
TEST(InstallerFileLimitsTest, RefusedAttributesChild)
{
    const char* path = std::getenv(k_refusedVariable);
    if (path == nullptr)
        GTEST_SKIP() << "only run as a child";
    // Root is not held back by file modes, so the attribute calls would succeed and the refusals
    // expected below would never come.
    ASSERT_NE(geteuid(), 0u);
    InstallerFile file;
    ASSERT_EQ(file.Open(path).m_severity, 0) << "a read-only open";
    InstallerStatus type = file.SetTypeAndCreator(FourCharCode("TEXT"), FourCharCode("ttxt"));
    EXPECT_EQ(type.m_severity, 2) << type.m_message;
    EXPECT_NE(type.m_message.find("InstallerFile::SetTypeAndCreator"), std::string::npos) << type.m_message;
    InstallerStatus flags = file.SetFinderFlags(0x4000);
    EXPECT_EQ(flags.m_severity, 2) << flags.m_message;
    EXPECT_NE(flags.m_message.find("InstallerFile::SetFinderFlags"), std::string::npos) << flags.m_message;
}

TEST(InstallerFileLimitsTest, AttributesRefusedAreAWarningAndKeepTheData)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a step as nobody";
    TempDir folder(true);
    std::string path = folder / "owned-by-root";
    WriteTextFile(path, "untouched");
    // Set outright, so that the umask has no say: other users can read the file, which the child's
    // Open needs, but cannot write it.
    chmod(path.c_str(), 0644);
    const Velmoran::Testing::ProgramResult result = Velmoran::Testing::RunTestAsNobody(
        folder, "InstallerFileLimitsTest.RefusedAttributesChild", k_refusedVariable, path);
    EXPECT_EQ(result.status, 0) << result.output;
    // A skipped test also ends with status 0, so the status alone would not show that the child
    // did its checks. The summary counts one passed test only when it really ran.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    EXPECT_EQ(ReadTextFile(path), "untouched");
    // getfattr ends with a nonzero status when the file does not have the named attribute.
    EXPECT_NE(RunProgram({"getfattr", "-n", Velmoran::Platform::k_finderInfoAttribute, path}).status, 0)
        << "no attribute was stored";
}

TEST(InstallerFileLimitsTest, FailedFlushReturnsTheError)
{
    TempDir folder;
    std::string path = folder / "lines.txt";
    LineWriter writer;
    ASSERT_EQ(writer.Create(path).m_severity, 0);
    ASSERT_EQ(writer.WriteLine("one").m_severity, 0);
    Velmoran::Testing::FaultInjectingFileLayer::Install();
    // Armed after WriteLine has succeeded: the line waits in the writer, and the first positioned
    // write, made by Flush, is the one that fails with ENOSPC.
    Velmoran::Testing::FaultInjectingFileLayer::FailNth(Velmoran::File::k_opWriteAt, 1,
                                                        Velmoran::File::CodeFromErrno(ENOSPC));
    InstallerStatus flushed = writer.Flush();
    // Disarmed before the next line, so that the write made for "two" reaches the disk.
    Velmoran::Testing::FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(flushed.m_severity, 3);
    EXPECT_NE(flushed.m_message.find("InstallerFile::Overwrite"), std::string::npos) << flushed.m_message;
    // The lost text leaves a gap; later text still goes after it and is reported by Close.
    ASSERT_EQ(writer.WriteLine("two").m_severity, 0);
    EXPECT_EQ(writer.Close().m_severity, 0);
    std::string text = ReadTextFile(path);
    // "one" with its CR LF is 5 bytes. The failed write still moved the position on, so "two"
    // lands at offset 5 and the hole before it reads back as 5 zero bytes.
    EXPECT_EQ(text, std::string(5, '\0') + "two\r\n");
}

} // namespace
