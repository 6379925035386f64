/*
 * Checks how a file's resource fork and Finder information are kept beside its data on a file
 * system without forks. A fork is opened through the ordinary file calls with a
 * "/..namedfork/rsrc" path, and its bytes land in a "._" sidecar behind an AppleDouble header. The
 * tests write through those calls and then read the sidecar as a plain file, so that both the
 * caller's view and the stored bytes are pinned. Finder information goes into an extended
 * attribute instead, which a separate Python process reads back.
 */
#include "platform/ResourceFork.h"
#include "core/Error.h"
#include "core/File.h"
#include "platform/FinderInfo.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <unistd.h>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// Gives two lowercase digits per byte, high half first, so 0x05 becomes "05". The loop takes
// unsigned chars because a negative char would index before the digit table.
std::string Hex(const std::string& bytes)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += k_digits[c >> 4];
        out += k_digits[c & 15];
    }
    return out;
}

} // namespace

TEST(ResourceFork, SidecarPathsAndForkNames)
{
    char out[64];
    EXPECT_TRUE(Platform::ResourceForkSidecarPath("/a/b/name", out, sizeof out));
    EXPECT_STREQ(out, "/a/b/._name");
    EXPECT_TRUE(Platform::ResourceForkSidecarPath("name", out, sizeof out));
    EXPECT_STREQ(out, "._name");
    EXPECT_FALSE(Platform::ResourceForkSidecarPath("/a/", out, 3));
    // The result "/._abcdef" has nine characters and needs a tenth byte for its terminator, so
    // nine bytes are one too few.
    EXPECT_FALSE(Platform::ResourceForkSidecarPath("/abcdef", out, 9)) << "never cut";
    // The result is the length of the path before the fork suffix: "/a/file" is seven characters.
    // Zero means that the path names no fork, or has no file in front of the suffix.
    EXPECT_EQ(Platform::ResourceForkBaseLength("/a/file/..namedfork/rsrc"), 7u);
    EXPECT_EQ(Platform::ResourceForkBaseLength("/..namedfork/rsrc"), 0u);
    EXPECT_EQ(Platform::ResourceForkBaseLength("/a/file"), 0u);
}

TEST(ResourceFork, ForkIsReadAndWrittenInTheSidecarBehindItsHeader)
{
    TempDir dir;
    std::string file = dir / "Skin";
    WriteTextFile(file, "data fork");
    std::string fork = dir.Path() + "\\skin\\..namedfork\\rsrc"; // other case, other separators
    FileHandle* handle = nullptr;
    // The fork opens although no sidecar exists yet; its size then reads as zero because the
    // header is not counted.
    ASSERT_TRUE(Open(fork.c_str(), 0x407, &handle));
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 0);
    EXPECT_TRUE(WriteAtExactly(handle, "RESOURCES", 0, 9));
    // The positioned write before this left the position at zero, so "++" replaces "RE" and the
    // fork stays nine bytes long: "++SOURCES".
    EXPECT_TRUE(WriteExactly(handle, "++", 2)) << "the position starts at the fork's first byte";
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 9);
    int64_t position = -1;
    EXPECT_TRUE(GetPosition(handle, &position));
    EXPECT_EQ(position, 2);
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(ReadTextFile(file), "data fork") << "the data fork is untouched";

    // The sidecar as an outside reader sees it: AppleDouble 2, one entry (id 2, offset 38, length 9).
    std::string sidecar = ReadTextFile(dir / "._Skin");
    // The header takes 26 bytes and its single entry 12, so the fork's bytes begin at offset 38.
    ASSERT_EQ(sidecar.size(), 38u + 9u);
    EXPECT_EQ(Hex(sidecar.substr(0, 8)), "0005160700020000");
    // The numbers are big-endian whatever the machine: one entry, id 2, offset 0x26 (38) and
    // length 9.
    EXPECT_EQ(Hex(sidecar.substr(24, 14)), "0001"
                                           "00000002"
                                           "00000026"
                                           "00000009");
    EXPECT_EQ(sidecar.substr(38), "++SOURCES");

    ASSERT_TRUE(Open(fork.c_str(), 0x1001, &handle));
    char buffer[16] = {};
    // On the way in count is the room in the buffer, on the way out the bytes read: from offset 2
    // of nine bytes, seven arrive.
    uint32_t count = sizeof buffer;
    EXPECT_TRUE(ReadAt(handle, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, count), "SOURCES");
    EXPECT_TRUE(Close(handle));

    // Truncating and growing keep the header's length in step.
    ASSERT_TRUE(Open(fork.c_str(), 0x1002 | 0x100, &handle));
    EXPECT_TRUE(SetEOF(handle, 4, k_originBegin));
    EXPECT_TRUE(Close(handle));
    sidecar = ReadTextFile(dir / "._Skin");
    EXPECT_EQ(sidecar.size(), 38u + 4u);
    // The length is the last four bytes of the 38-byte header, hence offset 34. It must follow the
    // fork's new size, or a reader would look for nine bytes where four remain.
    EXPECT_EQ(Hex(sidecar.substr(34, 4)), "00000004");

    // Moves and deletes take the fork along; listings hide it.
    EXPECT_TRUE(Move(file.c_str(), (dir / "Moved").c_str()));
    EXPECT_EQ(ReadTextFile(dir / "._Moved").size(), 42u);
    std::set<std::string> names;
    (void)ProcessDir( // the names it saw are the test's answer
        dir.Path().c_str(), &names,
        [](const ProcessDirRecord* record)
        {
            static_cast<std::set<std::string>*>(record->context)->insert(record->name);
            return true;
        },
        1);
    // A sidecar that was not hidden would show up here as a second name, "._Moved".
    EXPECT_EQ(names, (std::set<std::string>{"Moved"}));
    EXPECT_TRUE(Delete((dir / "Moved").c_str()));
    EXPECT_NE(access((dir / "._Moved").c_str(), F_OK), 0);
}

TEST(ResourceFork, ForkOpenRefusals)
{
    TempDir dir;
    FileHandle* handle = nullptr;
    EXPECT_FALSE(Open((dir / "missing/..namedfork/rsrc").c_str(), 0x407, &handle)) << "no file, no fork";
    EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
    // The refused open must not leave a sidecar behind for a file that does not exist.
    EXPECT_NE(access((dir / "._missing").c_str(), F_OK), 0);
    WriteTextFile(dir / "f", "");
    EXPECT_FALSE(Open((dir / "f/..namedfork/rsrc").c_str(), 0x1001, &handle)) << "reading creates nothing";
    EXPECT_NE(access((dir / "._f").c_str(), F_OK), 0);
    // The text is longer than the 38-byte header, so the refusal has to come from its content and
    // not from a short read.
    WriteTextFile(dir / "._f", "not a sidecar of ours, longer than a header is....");
    EXPECT_FALSE(Open((dir / "f/..namedfork/rsrc").c_str(), 0x1007, &handle));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    // Even an open that may write leaves a foreign file under the sidecar's name as it was.
    EXPECT_EQ(ReadTextFile(dir / "._f"), "not a sidecar of ours, longer than a header is....");
}

TEST(FinderInfo, TypeCreatorAndFlagsInTheAttribute)
{
    TempDir dir;
    std::string file = dir / "f";
    WriteTextFile(file, "bytes");
    Platform::FinderInfo info;
    ASSERT_TRUE(Platform::GetFinderInfo(file.c_str(), &info));
    EXPECT_EQ(info.Type(), 0u) << "no record reads as zeros";
    if (!Platform::SetTypeAndCreator(file.c_str(), 0x54455854 /* TEXT */, 0x74747874 /* ttxt */))
    {
        ASSERT_EQ(errno, ENOTSUP);
        EXPECT_EQ(ReadTextFile(file), "bytes") << "a refused attribute never costs data";
        GTEST_SKIP() << "this volume refuses extended attributes";
    }
    // Setting the flags must keep the type and creator stored just before; the three reads below
    // check them together.
    ASSERT_TRUE(Platform::SetFinderFlags(file.c_str(), 0x4100));
    ASSERT_TRUE(Platform::GetFinderInfo(file.c_str(), &info));
    EXPECT_EQ(info.Type(), 0x54455854u);
    EXPECT_EQ(info.Creator(), 0x74747874u);
    EXPECT_EQ(info.Flags(), 0x4100u);
    std::string seen =
        RunProgram({"python3", "-c",
                    "import os,sys;print(os.getxattr(sys.argv[1],'user.velmoran.FinderInfo').hex())", file})
            .output;
    // Type and creator take four bytes each and the flags two, all big-endian. The 44 zeros are
    // the other 22 bytes of the 32-byte record, and the newline comes from print.
    EXPECT_EQ(seen, "54455854747478744100" + std::string(44, '0') + "\n");
    EXPECT_FALSE(Platform::SetFinderFlags((dir / "missing").c_str(), 1));
    EXPECT_EQ(ReadTextFile(file), "bytes");
}
