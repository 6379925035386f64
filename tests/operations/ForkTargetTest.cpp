// The fork target: the first input's prefix chooses the fork, a data fork's trailer sets type,
// creator and Finder flags (read back by getfattr) and may be left out, and a resource fork
// (read back from its AppleDouble sidecar, parsed here from the format's header) moves into place
// with its file.
#include "installer/operations/ForkTargetInternal.h"

#include "tests/operations/TargetRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::Bytes;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TargetRun;

ForkTarget* NewTarget()
{
    return new ForkTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal);
}

uint32_t Big32(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes.at(at)) << 24 | uint32_t(bytes.at(at + 1)) << 16 | uint32_t(bytes.at(at + 2)) << 8 |
           bytes.at(at + 3);
}

// The resource-fork entry (id 2) of the AppleDouble version 2 file "._name" beside the file.
std::string ResourceFork(const std::string& folder, const std::string& name)
{
    Bytes sidecar = ReadBytes(folder + "/._" + name);
    if (sidecar.size() < 26 || Big32(sidecar, 0) != 0x00051607 || Big32(sidecar, 4) != 0x00020000)
        return "<no sidecar>";
    const uint32_t entries = uint32_t(sidecar[24]) << 8 | sidecar[25];
    for (uint32_t i = 0; i < entries; ++i)
    {
        const size_t entry = 26 + 12 * size_t(i);
        if (Big32(sidecar, entry) == 2)
        {
            const uint32_t offset = Big32(sidecar, entry + 4);
            const uint32_t length = Big32(sidecar, entry + 8);
            return std::string(sidecar.begin() + offset, sidecar.begin() + offset + length);
        }
    }
    return "<no resource fork>";
}

// Contents followed by a trailer with the flags, type and creator.
std::string WithTrailer(const std::string& contents, uint32_t flags, const char* type = "\0\0\0\0",
                        const char* creator = "\0\0\0\0")
{
    uint8_t trailer[32] = {':', 'V', 'E', 'R'};
    for (int i = 0; i < 4; ++i)
        trailer[8 + i] = uint8_t(flags >> (8 * i));
    // Type and creator are numbers in little-endian words: their first character is the high byte.
    for (int i = 0; i < 4; ++i)
    {
        trailer[12 + i] = uint8_t(type[3 - i]);
        trailer[16 + i] = uint8_t(creator[3 - i]);
    }
    return contents + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

TEST(ForkTarget, TheInputsPrefixChoosesTheFork)
{
    TargetRun run;
    ForkTarget* target = NewTarget();
    for (const char* name : {"one", "two", "both"})
        (void)target->ConflictCheckFile(name);
    ASSERT_TRUE(run.CreateObjects());
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "one", "Data\\DF.one", {"data one"}));
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "two", "Data\\df.two", {"data two"}));
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "both", "DF.both", {"both data"}));
    EXPECT_EQ(InstallerStatus(),
              TargetRun::WriteOutput(*target, "both", "Data\\rF.both", {"both resources"}));
    InstallerStatus refused = TargetRun::WriteOutput(*target, "one", "Data\\XF.one", {"never"});
    EXPECT_EQ(k_severityError, refused.m_severity);
    EXPECT_NE(std::string::npos, refused.m_message.find("\"Data/XF.one\""));
    EXPECT_EQ(4u * 4096u, InstallerState->m_consumedBytes);
    (void)target->ReleaseTarget();
    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ("data one", ReadTextFile(run.Path("one")));
    EXPECT_EQ("data two", ReadTextFile(run.Path("two")));
    EXPECT_EQ("both data", ReadTextFile(run.Path("both")));
    EXPECT_EQ("both resources", ResourceFork(run.Root(), "both"));
}

TEST(ForkTarget, ADataForkTrailerSetsTypeCreatorAndFinderFlags)
{
    struct Case
    {
        const char* name;
        std::string data;
        std::string contents;   // what the data fork holds afterwards
        std::string finderInfo; // its first ten bytes, "" for none
    } cases[] = {
        // Flags 0: the trailer stays and sets nothing.
        {"zero", WithTrailer("abc", 0, "TEXT", "ttxt"), WithTrailer("abc", 0, "TEXT", "ttxt"), ""},
        {"one", WithTrailer("abc", 1, "TEXT", "ttxt"), "abc", ""},
        {"two", WithTrailer("abc", 3, "APPL", "Orh!"), "abc", std::string("APPLOrh!\0\0", 10)},
        {"eight", WithTrailer("abc", 0x000A0009), "abc", std::string("\0\0\0\0\0\0\0\0\0\x0A", 10)},
        // Shorter than a trailer: never looked at.
        {"short", std::string(":VER\1\0\0\0\1\0\0\0", 12), std::string(":VER\1\0\0\0\1\0\0\0", 12), ""},
    };
    // Whole, and in pieces that split the trailer anywhere: it is known only at the output's end.
    const size_t pieceSizes[] = {0, 1, 7, 31};
    const auto name = [](const Case& c, size_t piece) { return std::string(c.name) + "-" + std::to_string(piece); };
    TargetRun run;
    ForkTarget* target = NewTarget();
    for (const Case& c : cases)
        for (size_t piece : pieceSizes)
            (void)target->ConflictCheckFile(name(c, piece));
    ASSERT_TRUE(run.CreateObjects());
    for (const Case& c : cases)
    {
        for (size_t piece : pieceSizes)
        {
            std::vector<std::string> pieces;
            for (size_t at = 0; at < c.data.size(); at += piece ? piece : c.data.size())
                pieces.push_back(c.data.substr(at, piece ? piece : std::string::npos));
            EXPECT_EQ(InstallerStatus(),
                      TargetRun::WriteOutput(*target, name(c, piece), std::string("DF.") + c.name, pieces))
                << name(c, piece);
        }
    }
    // Every output counts its whole size, trailers included, in 4096-byte units.
    EXPECT_EQ(std::size(cases) * std::size(pieceSizes) * 4096u, InstallerState->m_consumedBytes);
    (void)target->ReleaseTarget();
    ASSERT_TRUE(run.Resolve());
    for (const Case& c : cases)
    {
        for (size_t piece : pieceSizes)
        {
            SCOPED_TRACE(name(c, piece));
            EXPECT_EQ(c.contents, ReadTextFile(run.Path(name(c, piece))));
            const std::string info = TargetRun::FinderInfo(run.Path(name(c, piece)));
            EXPECT_EQ(c.finderInfo, c.finderInfo.empty() ? info : info.substr(0, c.finderInfo.size()));
        }
    }
}

TEST(ForkTarget, ALargeResourceForkMovesIntoPlaceWithItsFile)
{
    TargetRun run;
    std::string fork(5 << 20, '\0');
    for (size_t i = 0; i < fork.size(); ++i)
        fork[i] = char(i * 7 + i / 4096);
    Velmoran::Testing::WriteTextFile(run.Path("Movie"), "old data fork");
    ForkTarget* target = NewTarget();
    (void)target->ConflictCheckFile("Movie");
    ASSERT_TRUE(run.CreateObjects());
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Movie", "RF.Movie", {fork}));
    EXPECT_EQ(uint64_t(5 << 20), InstallerState->m_consumedBytes);
    (void)target->ReleaseTarget();
    ASSERT_TRUE(run.Resolve());
    EXPECT_TRUE(fork == ResourceFork(run.Root(), "Movie"));
}

} // namespace
