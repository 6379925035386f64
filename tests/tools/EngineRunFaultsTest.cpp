// Faults of single operations through the whole engine, each run by enginerun as its own process
// over a payload archive beside the bundle: the exit status, the line the message log must hold,
// and the install folder afterwards (archives in it read back with drqtool).
#include "tests/support/DrqArchives.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/EngineRunFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::CountOccurrences;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadGame;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::ReadTree;
using Velmoran::Testing::TempDir;
using Tree = Velmoran::Testing::FileTree;
using Velmoran::Testing::ArchivedFile;
using Velmoran::Testing::PTC;

// An address-space bound cannot hold in a sanitizer build.
#ifdef VELMORAN_SANITIZED
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// The bytes of an archive made by drqtool, to stand in a tree.
std::string ArchiveBytes(const std::string& scratch, const std::vector<ArchivedFile>& files)
{
    Velmoran::Testing::MakeArchive(scratch, files);
    return ReadTextFile(scratch);
}

// One entry of an archive as drqtool reads it; "<missing>" when it cannot.
std::string ArchivedEntry(const std::string& archive, const std::string& name)
{
    const auto result = Velmoran::Testing::RunProgram({Velmoran::Testing::k_drqtool, "cat", archive, name});
    return result.status == 0 ? result.output : "<missing>";
}

// 154 KB of list that would give 500 objects 20,001 entries each; its archive spans enough
// sectors to be decoded on the sector pool's threads.
std::string ManyPasses()
{
    std::string list = "<multipass_install>";
    for (int i = 0; i < 19999; ++i)
        list += "<pass/>";
    list += "<pass><target location=\"user\">";
    for (int i = 0; i < 500; ++i)
        list += "<create_folder path=\"F" + std::to_string(i) + "\"/>";
    return list + "</target></pass></multipass_install>";
}

class EngineRunFaultsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Velmoran::Testing::KeepTemporaryDataInside(); }
    void SetUp() override { setenv("HOME", m_dir.Path().c_str(), 1); }

    static void Prepare(const std::string& folder, const std::string& list, const std::vector<ArchivedFile>& payload,
                        const Tree& tree)
    {
        Velmoran::Testing::PrepareEngineRun(folder, list, tree, payload);
    }

    // With a bound of address space in bytes (0: none), where the build allows one. One malloc
    // arena keeps the bound about what is used, not what each thread's arena reserves. The run
    // goes behind the words of `before` (a program that runs it) when there are some.
    static int Run(const std::string& folder, uint64_t bound = 0, std::vector<std::string> before = {})
    {
        std::vector<std::string> argv = std::move(before);
        if (bound != 0 && !k_sanitized)
            argv.insert(argv.end(), {"env", "MALLOC_ARENA_MAX=1", "prlimit", "--as=" + std::to_string(bound)});
        for (const std::string& argument : {std::string(VELMORAN_ENGINERUN), std::string("--path"), folder + "/B/x",
                                            std::string("--patchlist"), std::string("int.DRQ"), std::string("--errors"),
                                            folder + "/m.log", std::string("--destination"), folder + "/G/"})
            argv.push_back(argument);
        return Velmoran::Testing::RunProgram(
                   argv, {.input = "", .output = "", .error = folder + "/stderr", .seconds = 300})
            .status;
    }

    TempDir m_dir;
};

// The elements inside one target over the payload archive on channel 0.
std::string OverPayload(const std::string& elements)
{
    return "<install><target location=\"user\"><archive origin=\"installer\" path=\"payload.drq\" channel=\"0\">" +
           elements + "</archive></target></install>";
}

TEST_F(EngineRunFaultsTest, EachFaultEndsWithItsStatusItsLineAndItsTree)
{
    const std::string oldGame = "the old game.bin";
    const std::string newGame = "the patched game.bin";
    const std::string oldSounds = ArchiveBytes(m_dir / "old-sounds.drq", {{"a.wav", "old a"}, {"b.wav", "old b"}});
    std::string passes;
    for (int i = 0; i < 1001; ++i)
        passes += "<pass/>";
    const std::string manyPasses = ManyPasses();

    struct Case
    {
        const char* name;
        std::string list;
        std::vector<ArchivedFile> payload;
        Tree tree;
        int status;
        std::string logged;
        Tree after;                                               // files other than archives
        std::map<std::string, std::map<std::string, std::string>> archives; // archive -> entry -> bytes
        uint64_t bound = 0; // bytes of address space the run may take, 0 for no bound
    };
    const Case cases[] = {
        {"a failed patch in a chain, then a stored one",
         OverPayload("<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
                     "input0_channel5=\"Data\\game.bin\" input1_channel0=\"Data\\bad.ptc\" input2_channel0=\"Data\\stored.ptc\" "
                     "to=\"Data\\game.bin\" size=\"" +
                     std::to_string(newGame.size()) + "\"/></repack_into>"),
         {{"Data\\bad.ptc", PTC(2, uint32_t(oldGame.size()), 0x12345678, newGame, "")},
          {"Data\\stored.ptc", PTC(1, 0, 0, newGame, newGame)}},
         {{"Data/", ""}, {"Data/game.bin", oldGame}},
         0,
         "WARNING: Patch \"Data/bad.ptc\" of \"Data/game.bin\" failed and the patches after it went on: ",
         {{"Data/", ""}, {"Data/game.bin", newGame}},
         {}},
        {"a failed conversion into an archive inside nonfatal",
         OverPayload("<repack_into type=\"drq\" container=\"Data\\sounds.drq\" conflict=\"replace\"><nonfatal>"
                     "<repack type=\"ogg\" input0=\"Sound\\a.ogg\" to=\"a.wav\" size=\"100?\"/></nonfatal>"
                     "<repack type=\"drqcopy\" input0=\"Sound\\b.wav\" to=\"b.wav\" size=\"5\"/></repack_into>"),
         {{"Sound\\a.ogg", "no Ogg stream at all"}, {"Sound\\b.wav", "new b"}},
         {{"Data/", ""}, {"Data/sounds.drq", oldSounds}},
         0,
         "WARNING: Couldn't decompress Ogg data: ov_open_callbacks=-132. <ContactTechSupport> "
         "(InstallerDecompressOgg) The previous \"a.wav\" stays in \"",
         {{"Data/", ""}},
         {{"Data/sounds.drq", {{"a.wav", "old a"}, {"b.wav", "new b"}}}}},
        {"a compression ratio that is not a number",
         OverPayload("<repack_into type=\"drq\" container=\"Data\\sounds.drq\" options=\"compression_ratio/nan\">"
                     "<repack type=\"drqcopy\" input0=\"Sound\\b.wav\" to=\"b.wav\" size=\"5\"/></repack_into>"),
         {{"Sound\\b.wav", "new b"}},
         {{"Data/", ""}, {"Data/sounds.drq", oldSounds}},
         1,
         "Invalid compression ratio in \"compression_ratio/nan\"",
         {{"Data/", ""}, {"Data/sounds.drq", oldSounds}},
         {}},
        {"a list of 1001 passes",
         "<multipass_install>" + passes + "</multipass_install>",
         {{"Sound\\b.wav", "new b"}},
         {{"keep.txt", "keep"}},
         1,
         "The file list has more than 1000 passes.",
         {{"keep.txt", "keep"}},
         {}},
        {"a list of 20,000 passes and 500 folders",
         manyPasses,
         {{"Sound\\b.wav", "new b"}},
         {{"keep.txt", "keep"}},
         1,
         "The file list has more than 1000 passes.",
         {{"keep.txt", "keep"}},
         {},
         100000000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir / c.name;
        Prepare(folder, c.list, c.payload, c.tree);
        EXPECT_EQ(Run(folder, c.bound), c.status) << ReadTextFile(folder + "/stderr");
        const std::string log = ReadTextFile(folder + "/m.log");
        EXPECT_EQ(CountOccurrences(log, c.logged), 1u) << log;
        Tree tree = ReadGame(folder + "/G");
        for (const auto& [archive, entries] : c.archives)
        {
            for (const auto& [name, bytes] : entries)
                EXPECT_EQ(ArchivedEntry(folder + "/G/" + archive, name), bytes) << archive << " : " << name;
            EXPECT_EQ(tree.erase(archive), 1u) << archive;
        }
        EXPECT_EQ(tree, c.after) << Velmoran::Testing::ShowTree(tree);
    }
}

TEST_F(EngineRunFaultsTest, MemoryThatRunsOutEndsTheRunWithALineAndTheGameUnchanged)
{
    if (k_sanitized)
        GTEST_SKIP() << "an address-space bound needs a build without sanitizers";
    // 4,000 files each replaced by a stored patch: falling bounds run out in the list's parse, in
    // the registration of the conflicts, when the install thread starts and past the commit
    // point. Whatever the bound, the run ends by itself, with the status of its phase and one line
    // saying memory ran out, or patches the game; a run that fails before the commit point leaves
    // every file as it was, one that fails past it (status 4) has every new file in place.
    constexpr int k_files = 4000;
    const std::string newBytes = "the patched file";
    std::string elements;
    Tree before{{"Data/", ""}};
    Tree after{{"Data/", ""}};
    for (int i = 0; i < k_files; ++i)
    {
        const std::string name = "Data\\a fairly long folder name\\file number " + std::to_string(i) + ".bin";
        elements += "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0_channel5=\"" + name +
                    "\" input1_channel0=\"Data\\stored.ptc\" to=\"" + name + "\" size=\"" +
                    std::to_string(newBytes.size()) + "\"/></repack_into>";
        const std::string path = "Data/a fairly long folder name/file number " + std::to_string(i) + ".bin";
        before[path] = "the old file";
        after[path] = newBytes;
    }
    before["Data/a fairly long folder name/"] = "";
    after["Data/a fairly long folder name/"] = "";
    const std::string list = OverPayload(elements);
    const std::vector<ArchivedFile> payload = {{"Data\\stored.ptc", PTC(1, 0, 0, newBytes, newBytes)}};
    int failures = 0;
    int beforeTheCommit = 0;
    int ranOut = 0;
    // Below about 38 MB the start-up itself has no room for its threads, before the message log
    // is open; from about 52 MB the run patches.
    for (uint64_t megabytes = 42; megabytes <= 60; megabytes += 2)
    {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const std::string folder = m_dir / ("bound " + std::to_string(megabytes));
        Prepare(folder, list, payload, before);
        const int status = Run(folder, megabytes * 1000000);
        const std::string log = ReadTextFile(folder + "/m.log");
        const Tree tree = ReadTree(folder + "/G");
        if (status == 0)
        {
            EXPECT_EQ(tree, after) << log;
            continue;
        }
        ++failures;
        EXPECT_TRUE(status == 1 || status == 3 || status == 4)
            << status << "\n" << log << ReadTextFile(folder + "/stderr");
        // One error line; most say memory ran out (a read that fails for want of memory still
        // reads as a read error).
        EXPECT_EQ(CountOccurrences(log, "ERROR: "), 1u) << log << ReadTextFile(folder + "/stderr");
        ranOut += CountOccurrences(log, "ran out") == 1;
        if (status == 4)
        {
            // The next start finishes what is left of the update (its deletions).
            for (const auto& [path, bytes] : after)
                EXPECT_EQ(tree.count(path) != 0 ? tree.at(path) : "(missing)", bytes) << path << "\n" << log;
        }
        else
        {
            ++beforeTheCommit;
            EXPECT_TRUE(tree == before) << log << Velmoran::Testing::ShowTree(tree).substr(0, 400);
        }
        std::filesystem::remove_all(folder);
    }
    EXPECT_GE(failures, 4);
    EXPECT_GE(beforeTheCommit, 2);
    EXPECT_GE(ranOut, 3);
}

TEST_F(EngineRunFaultsTest, AHeapArenaLimitFromTheEnvironmentStands)
{
    if (k_sanitized)
        GTEST_SKIP() << "a sanitizer build's heap is not the C library's";
    // Each heap arena reserves 64 MiB of address space (128 MiB while it is being aligned), so
    // one made against the environment's limit of one can take most of a bound the run is under.
    const std::string folder = m_dir / "arenas";
    Prepare(folder, ManyPasses(), {{"Sound\\b.wav", "new b"}}, {{"keep.txt", "keep"}});
    const std::string trace = folder + "/mmap.trace";
    EXPECT_EQ(Run(folder, 0, {"env", "MALLOC_ARENA_MAX=1", "strace", "-f", "-e", "trace=mmap", "-o", trace}), 1)
        << ReadTextFile(folder + "/stderr");
    const std::regex reservation(R"(mmap\([^,]*, ([0-9]+), PROT_NONE, [^,]*MAP_NORESERVE)");
    std::vector<std::string> arenas;
    std::istringstream lines(ReadTextFile(trace));
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch match;
        if (std::regex_search(line, match, reservation) && std::stoull(match[1]) >= (64u << 20))
            arenas.push_back(line);
    }
    EXPECT_TRUE(arenas.empty()) << arenas.size() << " arena reservations, the first: " << arenas.front();
}

TEST_F(EngineRunFaultsTest, AListOf900PassesAnd2000FoldersInstallsInUnder100MB)
{
    if (k_sanitized)
        GTEST_SKIP() << "a sanitizer build's memory says nothing about the engine's";
    // Every folder is named in the last pass only, and so takes an entry for each of the 900
    // passes before it.
    std::string list = "<multipass_install>";
    for (int i = 0; i < 899; ++i)
        list += "<pass/>";
    list += "<pass><target location=\"user\">";
    Tree after{{"keep.txt", "keep"}};
    for (int i = 0; i < 2000; ++i)
    {
        const std::string name = std::string("F").append(std::to_string(i));
        list += "<create_folder path=\"" + name + "\"/>";
        after[name + "/"] = "";
    }
    list += "</target></pass></multipass_install>";
    const std::string folder = m_dir / "long";
    Prepare(folder, list, {{"Sound\\b.wav", "new b"}}, {{"keep.txt", "keep"}});
    const std::string peak = folder + "/peak";
    const int status = Run(folder, 0, {"/usr/bin/time", "-f", "%M", "-o", peak});
    EXPECT_EQ(status, 0) << ReadTextFile(folder + "/m.log") << ReadTextFile(folder + "/stderr");
    EXPECT_EQ(ReadGame(folder + "/G"), after);
    // /usr/bin/time reports the peak resident size in KiB.
    const uint64_t peakBytes = std::stoull(ReadTextFile(peak)) * 1024;
    EXPECT_LT(peakBytes, 100000000u) << peakBytes / 1000000 << " MB at the peak";
    RecordProperty("peak_resident_bytes", std::to_string(peakBytes));
}

TEST_F(EngineRunFaultsTest, ASmallStreamOfSilenceDecodesToWhatOggdecMakesInBoundedMemory)
{
    if (k_sanitized)
        GTEST_SKIP() << "an address-space bound needs a build without sanitizers";
    const std::string folder = m_dir / "bomb";
    MakeFolders(folder);
    const std::string bomb = folder + "/bomb.ogg";
    // 65537 one-byte packets: 256 MiB of PCM from a stream of about 140 KiB.
    ASSERT_EQ(Velmoran::Testing::RunProgram({"python3", std::string(VELMORAN_SOURCE_DIR) +
                                                            "/tests/operations/fixtures/ogg_bomb.py",
                                             bomb, "65537"})
                  .status,
              0);
    ASSERT_EQ(Velmoran::Testing::RunProgram({"oggdec", "-Q", bomb, "-o", folder + "/ref.wav"}).status, 0);
    Prepare(folder, OverPayload("<repack_into type=\"file\" conflict=\"replace\"><repack type=\"ogg\" "
                                "input0=\"Sound\\bomb.ogg\" to=\"Sound\\bomb.wav\" size=\"268435500?\"/>"
                                "</repack_into>"),
            {{"Sound\\bomb.ogg", ReadTextFile(bomb)}}, {{"Sound/", ""}});
    // Well below the 256 MiB of the output: the samples must stream to the file.
    const int status = Run(folder, 200000000);
    EXPECT_EQ(status, 0) << ReadTextFile(folder + "/m.log") << ReadTextFile(folder + "/stderr");
    EXPECT_EQ(Velmoran::Testing::RunProgram({"cmp", folder + "/G/Sound/bomb.wav", folder + "/ref.wav"}).status, 0);
}

} // namespace
