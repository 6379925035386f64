/*
 * Checks what an archive records about the files written to it, and which names it accepts. Two
 * tests build an archive in a memory unit, release each file, close the archive so that its
 * changes are written, then reopen it from the same unit and read back the generated special
 * files. The digests are compared with Python's, so the expected values do not come from the code
 * under test. The last test opens a disk folder as an archive and checks that created files stay
 * inside it.
 */
#include "archive/ArchiveInternal.h"
#include "archive/EnumeratorInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/archive/ArchiveFixtures.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::Hex;
using Velmoran::Testing::IOMemoryUnit;
using Velmoran::Testing::TempDir;

namespace
{

// Files whose names sort differently by bytes than without case (B.txt before a.txt), of sizes
// that take every way of storing a file.
const std::map<std::string, std::string>& Contents()
{
    static const std::map<std::string, std::string> s_contents = []
    {
        std::map<std::string, std::string> files;
        files["a.txt"] = "alpha";
        files["B.txt"] = std::string(5000, 'B') + "tail";
        files["Data\\a.txt"] = std::string(70000, '\0') + "sparse";
        files["Data\\Sub\\z.bin"] = "";
        // A hex escape runs on while hex digits follow, so this literal works only because 't' and
        // '.' are not hex digits.
        files["\xc3\xa9t\xc3\xa9.txt"] = "summer";
        std::string mixed;
        for (int i = 0; i < 9000; ++i)
            mixed += static_cast<char>((i * 131) ^ (i >> 3));
        files["mixed"] = mixed;
        return files;
    }();
    return s_contents;
}

// A file that cannot be loaded yields the text "(missing)", so the caller's comparison fails and
// shows the reason.
std::string LoadFile(KFileArchiveHandle archive, const char* name)
{
    Velmoran::Testing::Bytes bytes;
    if (!Velmoran::Testing::LoadArchivedFile(archive, name, &bytes))
        return "(missing)";
    return std::string(bytes.begin(), bytes.end());
}

// Python's zlib.crc32 and hashlib.md5 of each file, one "crc md5" line per path.
std::vector<std::string> PythonDigests(const std::vector<std::string>& paths)
{
    // After -c, sys.argv[0] is "-c" itself, so the paths start at 1. Each line has eight hex
    // digits, a space and the MD5; an empty file gives "00000000
    // d41d8cd98f00b204e9800998ecf8427e".
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, zlib, hashlib\n"
        "for p in sys.argv[1:]:\n"
        "    d = open(p, 'rb').read()\n"
        "    print('%08x %s' % (zlib.crc32(d) & 0xffffffff, hashlib.md5(d).hexdigest()))\n"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    Testing::ProgramResult result = Testing::RunProgram(argv);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(WrittenNames, ListfileIsSortedByBytesWithCRLFAndAttributesMatchZlibAndHashlib)
{
    IOMemoryUnit* unit = IOMemoryUnit::Create();
    unit->SetLogging(false);
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchive(unit, "written.drq", 0, 0, &archive, nullptr, 0));
    ASSERT_TRUE(KFileSetChecksumFlags(archive, 1 | 4));
    for (const auto& [name, data] : Contents())
    {
        IODarqaUnit* file = nullptr;
        ASSERT_TRUE(
            KFileCreateFile(archive, name.c_str(), std::uint32_t(data.size()), k_createCompressed, &file))
            << name;
        // The empty file is created and released without a write.
        ASSERT_TRUE(data.empty() || KFileWriteFile(file, data.data(), std::uint32_t(data.size()))) << name;
        ASSERT_TRUE(IOUnit::Release(file)) << name;
    }
    ASSERT_TRUE(KFileCloseArchive(archive)); // the last release writes the changes

    KFileArchiveHandle reopened = nullptr;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(unit, "written.drq", 0, 0, &reopened));
    // The test's own reference carried the written bytes across the close, so it is dropped only
    // after the reopened archive has the unit.
    IOUnit::ReleaseQuietly(unit);

    // Byte order: capitals before '\' (0x5C) before small letters, bytes above 127 last.
    const std::string listfile = LoadFile(reopened, "(listfile)");
    EXPECT_EQ(listfile,
              "B.txt\r\nData\\Sub\\z.bin\r\nData\\a.txt\r\na.txt\r\nmixed\r\n\xc3\xa9t\xc3\xa9.txt\r\n");

    // Block i of the archive against Python's digests of what was written under its name.
    TempDir dir;
    // The disk files are named 0, 1, 2 and so on, because the archive names contain backslashes
    // and bytes above 127. Both lists keep the map's order; the listfile joins paths alone, so its
    // digests are the last line of want.
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (const auto& [name, data] : Contents())
    {
        paths.push_back(dir / std::to_string(paths.size()));
        Testing::WriteTextFile(paths.back(), data);
        names.push_back(name);
    }
    paths.push_back(dir / "listfile");
    Testing::WriteTextFile(paths.back(), listfile);
    const std::vector<std::string> want = PythonDigests(paths);
    ASSERT_EQ(want.size(), paths.size());

    const std::string attributes = LoadFile(reopened, "(attributes)");
    const std::uint32_t n = GetBlockCount(reopened);
    ASSERT_EQ(n, Contents().size() + 2) << "the files, the listfile and the attributes file";
    // With 8 blocks this is 232 bytes; stopping here on a mismatch keeps the reads below within
    // the data.
    ASSERT_EQ(attributes.size(), 8 + 28 * n);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(attributes.data());
    EXPECT_EQ(LoadLittle32(bytes), 100u);
    EXPECT_EQ(LoadLittle32(bytes + 4), 7u);
    auto digestsOf = [&](const char* name, bool withMD5)
    {
        const std::int32_t slot = FindHashEntry(reopened, name, true, nullptr);
        EXPECT_GE(slot, 0) << name;
        const std::uint32_t block = reopened->m_hashTable[slot].m_blockIndex;
        char crc[9];
        // The values are stored as columns: after an 8-byte header come n CRCs of 4 bytes, 8 bytes
        // per block not read here, then n MD5s of 16 bytes. With n = 8, block 2 has its CRC at 16
        // and its MD5 at 8 + 96 + 32 = 136.
        std::snprintf(crc, sizeof crc, "%08x", LoadLittle32(bytes + 8 + 4 * block));
        std::string md5 = Hex(bytes + 8 + 12 * n + 16 * block, 16);
        BlockInfo info{};
        EXPECT_TRUE(GetBlockInfo(reopened, block, &info));
        EXPECT_EQ(info.m_crc32, LoadLittle32(bytes + 8 + 4 * block)) << "loaded with the tables: " << name;
        EXPECT_EQ(Hex(info.m_md5, 16), md5) << name;
        return std::string(crc) + " " + (withMD5 ? md5 : "");
    };
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(digestsOf(names[i].c_str(), true), want[i]) << names[i];
    // The special files are written with CRC-32 only; "(attributes)" describes itself with zeros.
    EXPECT_EQ(digestsOf("(listfile)", false), want.back().substr(0, 9));
    // The attributes file is expected in the last block. It cannot hold its own digest, since
    // storing one would change the bytes digested.
    EXPECT_EQ(Hex(bytes + 8 + 12 * n + 16 * (n - 1), 16), std::string(32, '0'));
    EXPECT_EQ(LoadLittle32(bytes + 8 + 4 * (n - 1)), 0u);
    EXPECT_TRUE(KFileCloseArchive(reopened));
}

TEST(WrittenNames, RemovingAFileUnderAnotherSpellingDropsItsListfileLine)
{
    IOMemoryUnit* unit = IOMemoryUnit::Create();
    unit->SetLogging(false);
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchive(unit, "spelling.drq", 0, 0, &archive, nullptr, 0));
    for (const char* name : {"Data\\Keep.txt", "Data\\Gone.txt"})
    {
        IODarqaUnit* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, name, 3, 0, &file));
        ASSERT_TRUE(KFileWriteFile(file, "abc", 3));
        ASSERT_TRUE(IOUnit::Release(file));
    }
    // The name differs from the recorded one in case and in its slash, so a plain byte comparison
    // would leave the old line in the listfile.
    EXPECT_EQ(KFileRemoveFile(archive, "data/GONE.TXT", 0), 1u);
    ASSERT_TRUE(KFileCloseArchive(archive));

    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(unit, "spelling.drq", 0, 0, &archive));
    IOUnit::ReleaseQuietly(unit);
    EXPECT_EQ(LoadFile(archive, "(listfile)"), "Data\\Keep.txt\r\n");
    KFileArchiveEnumerator enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, nullptr, k_enumRecursive | k_enumFiles, &enumerator));
    char name[64];
    EXPECT_EQ(KFileArchiveEnumeratorNext(enumerator, name, sizeof name), 2u);
    EXPECT_STREQ(name, "Data\\Keep.txt");
    // A 0 here means that neither the removed file nor the listfile turns up as a further entry.
    EXPECT_EQ(KFileArchiveEnumeratorNext(enumerator, name, sizeof name), 0u) << "every file named";
    EXPECT_TRUE(KFileCloseArchiveEnumerator(enumerator));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(WrittenNames, AFolderOpenedAsAnArchiveRefusesNamesLeavingIt)
{
    TempDir dir;
    // The root lies one level down, so a relative name that climbed out would land in the
    // temporary folder, where the access check below would find it.
    Testing::MakeFolders(dir / "root");
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive((dir / "root").c_str(), 0, 0, &folder));
    for (const char* name : {"..\\escaped.txt", "../escaped.txt", "Sub/../../escaped.txt", "/abs.txt"})
    {
        // The pointer is never followed; being non-null, it shows that a refused call sets the
        // output to null itself.
        IODarqaUnit* file = reinterpret_cast<IODarqaUnit*>(1);
        EXPECT_FALSE(KFileCreateFile(folder, name, 1, 0, &file)) << name;
        EXPECT_EQ(file, nullptr) << name;
    }
    EXPECT_NE(access((dir / "escaped.txt").c_str(), F_OK), 0);
    // An ordinary name must still work: Sub does not exist yet, and the backslash has to become a
    // folder level on disk.
    IODarqaUnit* file = nullptr;
    ASSERT_TRUE(KFileCreateFile(folder, "Sub\\inside.txt", 2, 0, &file));
    ASSERT_TRUE(KFileWriteFile(file, "in", 2));
    ASSERT_TRUE(IOUnit::Release(file));
    EXPECT_EQ(Testing::ReadTextFile(dir / "root/Sub/inside.txt"), "in");
    EXPECT_TRUE(KFileCloseArchive(folder));
}

} // namespace
