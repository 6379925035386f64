// Metainfo files made by outside tools: the info hash, the files and their lengths must be what
// those tools say, and a file whose "info" holds keys the hash leaves out is logged.
#include "downloader/MetaInfoInternal.h"

#include "core/Log.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/UtilitiesInternal.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;
using Velmoran::Testing::TempDir;

// What the manifest says of one metainfo file. The two hashes are read from separate columns and
// have to agree with each other, and the order of the files has to be the order the parser gives
// them in, since the test compares them index by index.
struct Fixture
{
    std::string path;
    std::string outsideHash;
    std::string libraryHash;
    std::vector<D::FileEntry> files;
};

// Runs the script into the folder and gathers its manifest into one record per name. A "fixture"
// line assigns the whole record with an empty file list, so it has to come before the "file" lines
// of its name; coming later it would drop the files gathered so far.
std::map<std::string, Fixture> MakeFixtures(const TempDir& dir)
{
    const auto made = Velmoran::Testing::RunProgram(
        {"/usr/bin/python3", std::string(VELMORAN_TEST_DIR) + "/support/make_fixtures.py", dir.Path(), "51"},
        {.seconds = 120});
    // ASSERT_EQ works only in a function returning void, so a failing script is just recorded
    // here. The caller's check for four records stops the test when the manifest comes out short.
    EXPECT_EQ(made.status, 0);
    std::map<std::string, Fixture> fixtures;
    for (const auto& line : Velmoran::Testing::ReadTabSeparated(dir / "manifest.tsv"))
    {
        if (line.size() == 5 && line[0] == "fixture")
            fixtures[line[1]] = {line[2], line[3], line[4], {}};
        else if (line.size() == 4 && line[0] == "file")
            fixtures[line[1]].files.push_back({line[2], std::stoll(line[3])});
    }
    return fixtures;
}

// Hashes the record encoded again, not the bytes of the file, so a key that EncodeInfo does not
// write has no part in the digest. The hex is lowercased because it is compared as text with the
// manifest.
std::string InfoHash(const D::MetaInfo& info)
{
    const D::SHA1Hash digest = D::SHA1OfString(D::EncodeInfo(info));
    std::string hex = D::BytesToHex(digest.data(), digest.size());
    return D::ToLowerString(hex);
}

TEST(MetaInfoFixtureTest, InfoHashesFilesAndLengthsMatchTheOutsideTools)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/").c_str());
    const auto fixtures = MakeFixtures(dir);
    ASSERT_EQ(fixtures.size(), 4u);
    for (const auto& [name, fixture] : fixtures)
    {
        SCOPED_TRACE(name);
        D::MetaInfo info;
        ASSERT_EQ(D::LoadResponse(fixture.path, info), 1);
        EXPECT_EQ(info.alignmentLength, 16384);
        EXPECT_EQ(info.chunkLength, 16384);
        ASSERT_EQ(info.servers.size(), 1u);
        // Ends the test on unequal counts, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(info.files.size(), fixture.files.size());
        for (size_t i = 0; i < info.files.size(); ++i)
        {
            EXPECT_EQ(info.files[i].path, fixture.files[i].path);
            EXPECT_EQ(info.files[i].length, fixture.files[i].length);
        }
        EXPECT_EQ(fixture.outsideHash, fixture.libraryHash);
        if (name == "transmission-single")
            // "private" lies inside "info", and the hash this system's peers and tracker compute
            // leaves it out: the hashes differ, and the load says so once.
            EXPECT_NE(InfoHash(info), fixture.outsideHash);
        else
            EXPECT_EQ(InfoHash(info), fixture.outsideHash);
    }
    // One log takes the lines of all four loads, so a single "info hash" in it means that at most
    // one file was reported.
    const std::string log = Velmoran::Testing::ReadTextFile(dir / D::GetDownloaderLogName());
    EXPECT_EQ(Velmoran::Testing::CountOccurrences(log, "info hash"), 1u) << log;
    EXPECT_EQ(Velmoran::Testing::CountOccurrences(log, fixtures.at("transmission-single").path), 1u) << log;
}

TEST(MetaInfoFixtureTest, LoadRefusalsAreLoggedAndLeaveTheRecordReset)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/").c_str());
    // Apart from its path the document is well formed: 1 byte, one 16-byte piece and one 20-byte
    // hash. ".." and "x" under the name "r" would lead to the file x beside r.
    Velmoran::Testing::WriteTextFile(dir / "escape.tor",
                                     "d4:infod5:filesld6:lengthi1e4:pathl2:..1:xeee4:name1:r12:piece lengthi16e6:pieces20:"
                                     "01234567890123456789ee");
    Velmoran::Testing::WriteTextFile(dir / "empty.tor", "");
    D::MetaInfo info;
    // A value left from earlier use: a failed load that returned without resetting the record
    // would still show it.
    info.announce = "stale";
    EXPECT_EQ(D::LoadResponse(dir / "missing.tor", info), 0);
    EXPECT_EQ(info.announce, "");
    EXPECT_EQ(D::LoadResponse("", info), 0);
    EXPECT_EQ(D::LoadResponse(dir / "empty.tor", info), 0);
    // The refused list names a file beside the folder its download would fill: it stays as it was.
    ::mkdir((dir / "r").c_str(), 0700);
    Velmoran::Testing::WriteTextFile(dir / "x", "sentinel");
    const auto sentinelSum = [&] { return RunProgram({"sha256sum", dir / "x"}).output; };
    const std::string before = sentinelSum();
    EXPECT_EQ(D::LoadResponse(dir / "escape.tor", info), 0);
    EXPECT_EQ(sentinelSum(), before);
    const std::string log = Velmoran::Testing::ReadTextFile(dir / D::GetDownloaderLogName());
    // Four loads fail above but the word is expected twice, so not every failed load is logged
    // with it.
    EXPECT_EQ(Velmoran::Testing::CountOccurrences(log, "refused"), 2u) << log;
    EXPECT_EQ(Velmoran::Testing::CountOccurrences(log, dir / "escape.tor"), 1u) << log;
}

} // namespace
} // namespace Velmoran::Testing
