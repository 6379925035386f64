#include "platform/AliasRecord.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmoran;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// The temporary folder may lie behind a link; records hold the real path.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::vector<uint8_t> RecordOf(const std::string& path)
{
    std::vector<uint8_t> record;
    EXPECT_TRUE(Platform::MakeAliasRecord(path.c_str(), record)) << path;
    return record;
}

std::string Resolve(const std::vector<uint8_t>& record)
{
    std::string path;
    return Platform::ResolveAliasRecord(record.data(), record.size(), path) ? path : std::string("<none>");
}

uint64_t BigEndianAt(const std::vector<uint8_t>& bytes, size_t offset, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

} // namespace

TEST(AliasRecord, HoldsThePathAndTheIdentityStatReports)
{
    TempDir dir;
    std::string file = RealPath(dir.Path()) + "/Game File";
    WriteTextFile(file, "x");
    std::vector<uint8_t> record = RecordOf(file);
    ASSERT_EQ(record.size(), Platform::k_aliasHeaderSize + file.size());
    EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "VMAR");
    EXPECT_EQ(BigEndianAt(record, 4, 2), 1u);
    EXPECT_EQ(BigEndianAt(record, 6, 2), Platform::k_aliasKindFile);
    Testing::ProgramResult stat = RunProgram({"stat", "-c", "%d %i", file});
    ASSERT_EQ(stat.status, 0);
    EXPECT_EQ(std::to_string(BigEndianAt(record, 12, 8)) + " " + std::to_string(BigEndianAt(record, 20, 8)) +
                  "\n",
              stat.output);
    EXPECT_EQ(BigEndianAt(record, 40, 4), file.size());
    EXPECT_EQ(std::string(record.begin() + 44, record.end()), file);

    std::vector<uint8_t> folder = RecordOf(dir.Path() + "/.");
    EXPECT_EQ(BigEndianAt(folder, 6, 2), Platform::k_aliasKindFolder);
    EXPECT_EQ(std::string(folder.begin() + 44, folder.end()), RealPath(dir.Path())) << "made absolute";

    std::vector<uint8_t> none;
    EXPECT_FALSE(Platform::MakeAliasRecord((dir / "missing").c_str(), none));
    EXPECT_FALSE(Platform::MakeAliasRecord("/dev/null", none)) << "only files and folders";
}

TEST(AliasRecord, FollowsItsObjectOrWhateverNowHoldsThePath)
{
    TempDir dir;
    std::string root = RealPath(dir.Path());
    Testing::MakeFolders(root + "/old/deeper");
    Testing::MakeFolders(root + "/new/place");
    WriteTextFile(root + "/old/deeper/file", "moved");
    Testing::MakeFolders(root + "/old/folder/inside");
    WriteTextFile(root + "/stays", "original");
    std::vector<uint8_t> file = RecordOf(root + "/old/deeper/file");
    std::vector<uint8_t> folder = RecordOf(root + "/old/folder");
    std::vector<uint8_t> stays = RecordOf(root + "/stays");

    EXPECT_EQ(Resolve(file), root + "/old/deeper/file");
    // Moved within the volume: found again by device and inode, from the nearest folder left.
    ASSERT_EQ(rename((root + "/old/deeper/file").c_str(), (root + "/new/place/renamed").c_str()), 0);
    ASSERT_EQ(rename((root + "/old/folder").c_str(), (root + "/new/folder").c_str()), 0);
    ASSERT_EQ(rmdir((root + "/old/deeper").c_str()), 0);
    EXPECT_EQ(Resolve(file), root + "/new/place/renamed");
    EXPECT_EQ(Resolve(folder), root + "/new/folder");

    // Replaced by another object at the path: the path wins.
    ASSERT_EQ(rename((root + "/stays").c_str(), (root + "/new/away").c_str()), 0);
    WriteTextFile(root + "/stays", "replacement");
    EXPECT_EQ(Resolve(stays), root + "/stays");

    // Something of another kind at the path does not count; the object itself is found.
    ASSERT_EQ(unlink((root + "/stays").c_str()), 0);
    Testing::MakeFolders(root + "/stays");
    EXPECT_EQ(Resolve(stays), root + "/new/away");

    // Gone: nothing.
    ASSERT_EQ(unlink((root + "/new/away").c_str()), 0);
    EXPECT_EQ(Resolve(stays), "<none>");
    ASSERT_EQ(unlink((root + "/new/place/renamed").c_str()), 0);
    EXPECT_EQ(Resolve(file), "<none>");
}

TEST(AliasRecord, RefusesTruncatedAndForeignRecords)
{
    TempDir dir;
    std::string file = RealPath(dir.Path()) + "/file";
    WriteTextFile(file, "x");
    const std::vector<uint8_t> good = RecordOf(file);
    ASSERT_EQ(Resolve(good), file);
    for (size_t size = 0; size < good.size(); ++size)
    {
        SCOPED_TRACE(size);
        std::string path;
        EXPECT_FALSE(Platform::ResolveAliasRecord(good.data(), size, path));
    }
    struct Case
    {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const Case cases[] = {
        {"magic", 0, 'W'},
        {"version", 5, 2},
        {"kind", 7, 3},
        {"length", 43, static_cast<uint8_t>(good[43] - 1)},
        {"relative path", 44, 'x'},
        {"zero in the path", 46, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[c.offset] = c.value;
        EXPECT_EQ(Resolve(bad), "<none>");
    }
    std::vector<uint8_t> longer = good;
    longer.push_back('/');
    EXPECT_EQ(Resolve(longer), "<none>") << "bytes after the path";
    std::string path;
    EXPECT_FALSE(Platform::ResolveAliasRecord(nullptr, 0, path));
}

TEST(AliasRecord, AliasFilesAreRegularFilesThatReplaceALinkAtTheirName)
{
    TempDir dir;
    std::string root = RealPath(dir.Path());
    Testing::MakeFolders(root + "/Target Folder");
    WriteTextFile(root + "/elsewhere", "not an alias");
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/Shortcut").c_str()), 0);

    ASSERT_TRUE(Platform::WriteAliasFile((root + "/Target Folder").c_str(), (root + "/Shortcut").c_str()));
    EXPECT_EQ(ReadTextFile(root + "/elsewhere"), "not an alias")
        << "the link is replaced, not written through";
    struct stat info;
    ASSERT_EQ(lstat((root + "/Shortcut").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::string path;
    ASSERT_TRUE(Platform::ResolveAliasFile((root + "/Shortcut").c_str(), path));
    EXPECT_EQ(path, root + "/Target Folder");

    ASSERT_EQ(symlink((root + "/Shortcut").c_str(), (root + "/Link").c_str()), 0);
    EXPECT_FALSE(Platform::ResolveAliasFile((root + "/Link").c_str(), path)) << "an alias is never a link";
    EXPECT_FALSE(Platform::ResolveAliasFile((root + "/elsewhere").c_str(), path));
    EXPECT_FALSE(Platform::WriteAliasFile((root + "/missing").c_str(), (root + "/Other").c_str()));
    EXPECT_NE(access((root + "/Other").c_str(), F_OK), 0);
}
