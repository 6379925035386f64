/*
 * Drives the preference store through its calls and checks the files it leaves, byte for byte and
 * with their modes. Saves and deletes change values in memory; KRegFlush brings them to disk, and
 * a later load reads the file again. The first part of a key names the file and the flags choose
 * the root and its folder, while a record is one line with a type mark and path and one line with
 * the value. The fixture points the XDG variables into a temporary folder. The later tests make
 * reading or writing fail, or put down files the store must ignore, and check what remains.
 */
#include "installer/services/KRegCompat.h"

#include "installer/services/KRegCompatFormat.h"
#include "platform/AliasRecord.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// Set only when a test starts itself again under another account; it carries the folder that run
// must use.
constexpr const char* k_unprivilegedVariable = "VELMORAN_KREG_UNPRIVILEGED_DIR";

// Takes numbers so that a zero byte can stand inside the text, where a string made from a plain
// literal would end.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out += static_cast<char>(b);
    return out;
}

// "v" + std::to_string(i) trips a false -Wrestrict of this compiler.
std::string Numbered(const char* prefix, uint32_t number)
{
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

// Hidden files are listed too, so comparing with a set of one name also proves that no temporary
// file is left.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Uses lstat, so a symbolic link is described itself and not the file it leads to. On failure the
// result is all zeros and the test goes on.
struct stat Stat(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Every test sees its own preference folders and starts and ends with an empty store.
class KRegCompat : public ::testing::Test
{
protected:
    // Only the variables are set. The folders are not made, so a test can watch the store create
    // them.
    void SetUp() override { PointAt(m_dir.Path()); }
    void TearDown() override
    {
        // Flushed while the variables still point into the temporary folder; after they are unset,
        // pending values could go to the real user's preferences.
        KRegFlush();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    // Tests also call this midway to move the store to a new root, so it replaces values already
    // set.
    void PointAt(const std::string& root)
    {
        m_config = root + "/config";
        m_data = root + "/data";
        setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }
    std::string UserFile(const std::string& component) const
    {
        return m_config + "/com.velmoran." + component + ".prefs";
    }
    // Puts a file down behind the store's back, as if an earlier run had left it. It has to come
    // before the first load of that component.
    void WriteUserFile(const std::string& component, const std::string& text)
    {
        Testing::MakeFolders(m_config);
        WriteTextFile(UserFile(component), text);
    }

    TempDir m_dir{true};
    std::string m_config;
    std::string m_data;
};

} // namespace

TEST_F(KRegCompat, AnIntegerIsWrittenAsTwoLinesInTheUsersFile)
{
    ASSERT_EQ(KRegSaveValue("Foo", "Count", 1, 5, 0), 1);
    EXPECT_NE(access(UserFile("Foo").c_str(), F_OK), 0) << "nothing reaches the disk before the flush";
    KRegFlush();
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\Count\n5\n");
    EXPECT_EQ(Stat(m_config).st_mode & 07777, 0700u) << "a missing folder is made private";
    EXPECT_EQ(Stat(UserFile("Foo")).st_mode & 07777, 0600u);
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foo.prefs"}) << "no temporary is left";

    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "Count", 1, &value), 1) << "a fresh load reads the file";
    EXPECT_EQ(value, 5u);
}

TEST_F(KRegCompat, RootFlagsChooseTheRootAndItsFolder)
{
    Testing::MakeFolders(m_data);
    // Sets the mode explicitly, so that it does not depend on the umask and differs from the 0700
    // of folders the store makes.
    chmod(m_data.c_str(), 0755);
    // Flags 0 and 1 mean the user's root and 4 the machine's. The bit of value 2 outweighs the bit
    // of value 4, so 6 lands in the same root and folder as 2.
    struct Case
    {
        uint32_t flags;
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {0, "config/com.velmoran.K0.prefs", "#Current User\\K0\\v\n0\n"},
        {1, "config/com.velmoran.K1.prefs", "#Current User\\K1\\v\n1\n"},
        {4, "data/Velmoran/com.velmoran.K4.prefs", "#Local Machine\\K4\\v\n4\n"},
        {6, "data/Parlorin/com.velmoran.K6.prefs", "#Parlorin\\K6\\v\n6\n"},
        {2, "data/Parlorin/com.velmoran.K2.prefs", "#Parlorin\\K2\\v\n2\n"},
    };
    for (const Case& c : cases)
        ASSERT_EQ(KRegSaveValue(Numbered("K", c.flags).c_str(), "v", c.flags, c.flags, 0), 1);
    // One flush has to write five files in three folders.
    KRegFlush();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ReadTextFile(m_dir / c.file), c.text);
    }
    EXPECT_EQ(Stat(m_data).st_mode & 07777, 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(Stat(m_data + "/Parlorin").st_mode & 07777, 0700u);
}

TEST_F(KRegCompat, EscapingFollowsTheWrittenExamplesBothWays)
{
    struct Case
    {
        std::string bytes;
        std::string line;
    };
    // Hexadecimal digits stand between two '%' signs, and outside such a run "%%" is one percent
    // sign. In the second case the plain 'A' (41) lies between two bytes that need escaping and
    // stays inside the run as digits. In the seventh, 7F is written as it is, 80 opens a run that
    // takes in 20 and 25, and "AB" follows after its end.
    const Case cases[] = {
        {Bytes({0x00, 0x01, 0x41}), "%0001%A"},
        {Bytes({0x01, 0x41, 0x02}), "%014102%"},
        {"100%", "100%%"},
        {Bytes({0x41, 0x01, 0x02, 0x42}), "A%0102%B"},
        {"", ""},
        {"a\nb", "a%0A%b"},
        {Bytes({0x7F, 0x80, 0x20, 0x25, 0x41, 0x42}), "\x7F%802025%AB"},
        {Bytes({0x01, 0x25}), "%0125%"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        std::string written;
        RegCompat::WriteEscaped(written, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        // The writer ends the line itself, while the reader below is given the line without its
        // end.
        EXPECT_EQ(written, c.line + "\n");
        std::vector<uint8_t> read = RegCompat::ReadEscaped(c.line.data(), c.line.size());
        EXPECT_EQ(std::string(read.begin(), read.end()), c.bytes);
    }
    // Forms only other writers produce: lower-case digits, an unclosed run, an odd digit.
    const Case readOnly[] = {
        {Bytes({0x0A, 0xFF}), "%0aff"},
        {Bytes({0x41, 0x40}), "A%4"},
        {Bytes({0x00}), "%zz%"},
    };
    // These go one way only, as the writer would choose another form. In "A%4" the missing second
    // digit counts as 0 and gives 40, and digits that are not hexadecimal count as zero, so "%zz%"
    // is one zero byte.
    for (const Case& c : readOnly)
    {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> read = RegCompat::ReadEscaped(c.line.data(), c.line.size());
        EXPECT_EQ(std::string(read.begin(), read.end()), c.bytes);
    }
}

TEST_F(KRegCompat, StringsAndBytesReachTheFileEscapedAndReadBack)
{
    ASSERT_EQ(KRegSaveString("Foo", "Percent", 1, "100%", 0), 1);
    ASSERT_EQ(KRegSaveString("Foo", "Empty", 1, "", 0), 1);
    ASSERT_EQ(KRegSaveData("Foo", "Lines", 1, "a\nb", 3, 0), 1);
    ASSERT_EQ(KRegSaveData("Foo", "None", 1, nullptr, 0, 0), 1);
    ASSERT_EQ(KRegSaveValue("Foo", "Minus", 1, 4294967295u, 0), 1);
    KRegFlush();
    // The records are sorted by name, not by type or order of saving. '$' marks a string, '@'
    // bytes and '#' an integer. An empty value still has its empty line, and 4294967295 is written
    // as a signed number, -1.
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "$Current User\\Foo\\Empty\n\n"
                                             "@Current User\\Foo\\Lines\na%0A%b\n"
                                             "#Current User\\Foo\\Minus\n-1\n"
                                             "@Current User\\Foo\\None\n\n"
                                             "$Current User\\Foo\\Percent\n100%%\n");
    char text[16];
    EXPECT_EQ(KRegLoadString("Foo", "Percent", 1, text, sizeof text), 1);
    EXPECT_STREQ(text, "100%");
    EXPECT_EQ(KRegLoadString("Foo", "Empty", 1, text, sizeof text), 1);
    EXPECT_STREQ(text, "");
    uint8_t bytes[8];
    // Starts at a wrong number, to show that the load sets it.
    uint32_t count = 99;
    EXPECT_EQ(KRegLoadData("Foo", "Lines", 1, bytes, sizeof bytes, &count), 1);
    EXPECT_EQ(std::string(bytes, bytes + count), "a\nb");
    EXPECT_EQ(KRegLoadData("Foo", "None", 1, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 0u);
    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "Minus", 1, &value), 1);
    EXPECT_EQ(value, 4294967295u);
}

TEST_F(KRegCompat, LoadsAnswerOnlyForTheirOwnType)
{
    ASSERT_EQ(KRegSaveString("Foo", "Text", 1, "abcdef", 0), 1);
    ASSERT_EQ(KRegSaveData("Foo", "Data", 1, "12345", 5, 0), 1);
    ASSERT_EQ(KRegSaveValue("Foo", "Number", 1, 7, 0), 1);
    char small[4];
    // Four bytes hold three characters and the terminating zero.
    EXPECT_EQ(KRegLoadString("Foo", "Text", 1, small, sizeof small), 1) << "cut, and still 1";
    EXPECT_STREQ(small, "abc");
    uint32_t count = 0;
    // Without a buffer the count is the full size, 5. With the two-byte buffer below it is the
    // number of bytes copied, 2.
    EXPECT_EQ(KRegLoadData("Foo", "Data", 1, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 5u);
    uint8_t two[2];
    EXPECT_EQ(KRegLoadData("Foo", "Data", 1, two, sizeof two, &count), 1);
    EXPECT_EQ(count, 2u);
    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "Text", 1, &value), 0);
    EXPECT_EQ(KRegLoadString("Foo", "Number", 1, small, sizeof small), 0);
    EXPECT_EQ(KRegLoadData("Foo", "Text", 1, nullptr, 0, &count), 0);
    EXPECT_EQ(KRegLoadValue("Foo", "Missing", 1, &value), 0);
    // An empty key or an empty name is refused, for loads and saves alike.
    EXPECT_EQ(KRegLoadValue("", "Number", 1, &value), 0);
    EXPECT_EQ(KRegSaveValue("Foo", "", 1, 1, 0), 0);
    ASSERT_EQ(KRegSaveValue("Foo", "Text", 1, 9, 0), 1) << "a save replaces the type";
    EXPECT_EQ(KRegLoadValue("Foo", "Text", 1, &value), 1);
    EXPECT_EQ(value, 9u);
}

TEST_F(KRegCompat, PathsAreRefusedRatherThanCut)
{
    // The key has 1008 characters, so the path "Current User\key\v" is 13 + 1008 + 2 = 1023 long
    // and would fit. As the whole key is also the file's component, it is the file path that
    // refuses it.
    std::string longKey(1023 - std::string("Current User\\\\v").size(), 'k');
    EXPECT_EQ(KRegSaveValue(longKey.c_str(), "v", 1, 1, 0), 0) << "the file path would be too long";
    // Again 1008 characters, but with the short component "Foo", so that only the limit on the
    // value's path counts.
    std::string deep = "Foo\\" + std::string(1008 - 4, 'k');
    EXPECT_EQ(KRegSaveValue(deep.c_str(), "v", 1, 1, 0), 1) << "1023 characters fit";
    EXPECT_EQ(KRegSaveValue(deep.c_str(), "vv", 1, 1, 0), 0) << "1024 do not";
    EXPECT_EQ(KRegDeleteValue(deep.c_str(), "vv", 1), 0);
    // Keys are split at backslashes, so this whole text would become part of the file name and
    // lead out of the preference folder.
    EXPECT_EQ(KRegSaveValue("../../escape", "v", 1, 1, 0), 0) << "a '/' in the file's component";
    EXPECT_EQ(KRegSaveValue("Foo\\a/b", "v/w", 1, 1, 0), 1) << "'/' deeper in the path is only a character";
    KRegFlush();
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foo.prefs"});
    EXPECT_EQ(Names(m_dir.Path()), (std::set<std::string>{"config"}));
}

TEST_F(KRegCompat, RecordsThatCannotBeReadBackAreDropped)
{
    // The text before the x's has 18 characters with the '#', which makes 1025 in all and a path
    // of 1024, one more than is allowed.
    std::string longPath = "#Current User\\Foo\\" + std::string(1024 - 17, 'x');
    ASSERT_EQ(longPath.size() - 1, 1024u);
    // Good, Spaced, Zero and Lower survive. The others have too long a path, a value that is no
    // number or exceeds 32 bits, an unknown mark, or a path belonging to another file or root. The
    // second Good loses to the first.
    WriteUserFile("Foo", "#Current User\\Foo\\Good\n1\n" + longPath + "\n2\n" +
                             "#Current User\\Foo\\Word\nabc\n"
                             "#Current User\\Foo\\Huge\n99999999999\n"
                             "#Current User\\Foo\\Spaced\n-12 \n"
                             "?Current User\\Foo\\Unknown\n"
                             "$Current User\\Bar\\Foreign\nx\n"
                             "#Parlorin\\Foo\\OtherRoot\n3\n"
                             "$Current User\\Foo\\Zero\na%00%b\n"
                             "$current user\\foo\\Lower\nl\n"
                             "#Current User\\Foo\\Good\n4\n");
    WriteUserFile("Bar", "#Current User\\Bar\\Own\n5\n");
    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "Good", 1, &value), 1);
    EXPECT_EQ(value, 1u) << "the first record of a path wins";
    EXPECT_EQ(KRegLoadValue("Foo", "Word", 1, &value), 0);
    EXPECT_EQ(KRegLoadValue("Foo", "Huge", 1, &value), 0);
    EXPECT_EQ(KRegLoadValue("Foo", "Spaced", 1, &value), 1);
    EXPECT_EQ(value, static_cast<uint32_t>(-12));
    // Nothing was saved, yet the file is rewritten, because what was kept differs from what it
    // held. Zero ends at its zero byte and is written back as "a", and the space after -12 is
    // gone.
    KRegFlush();
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\Good\n1\n"
                                             "$current user\\foo\\Lower\nl\n"
                                             "#Current User\\Foo\\Spaced\n-12\n"
                                             "$Current User\\Foo\\Zero\na\n");
    EXPECT_EQ(ReadTextFile(UserFile("Bar")), "#Current User\\Bar\\Own\n5\n")
        << "a record of another file never reaches that file";
}

TEST_F(KRegCompat, DeleteKeyTakesTheKeyAndItsSubkeysOnly)
{
    ASSERT_EQ(KRegSaveValue("Foo", "x", 1, 1, 0), 1);
    ASSERT_EQ(KRegSaveValue("Foo\\Bar", "y", 1, 2, 0), 1);
    ASSERT_EQ(KRegSaveValue("Foobar", "x", 1, 3, 0), 1);
    ASSERT_EQ(KRegSaveValue("Foo", "x", 4, 4, 0), 1);
    // Case does not matter, and the match ends at a whole part of the path: Foo\Bar goes with Foo,
    // while Foobar stays.
    EXPECT_EQ(KRegDeleteKey("FOO", 1), 1);
    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "x", 1, &value), 0);
    EXPECT_EQ(KRegLoadValue("Foo\\Bar", "y", 1, &value), 0);
    EXPECT_EQ(KRegLoadValue("Foobar", "x", 1, &value), 1);
    EXPECT_EQ(KRegLoadValue("Foo", "x", 4, &value), 1) << "another root";
    // An empty key would stand for the whole root.
    EXPECT_EQ(KRegDeleteKey("", 1), 0);
    KRegFlush();
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foobar.prefs"});
}

TEST_F(KRegCompat, AFileLeftWithoutValuesIsRemovedAndAnUntouchedOneIsLeftAlone)
{
    WriteUserFile("Foo", "#Current User\\Foo\\x\n1\n");
    WriteUserFile("Read", "#Current User\\Read\\x\n2\n");
    WriteUserFile("Other", "#Current User\\Other\\x\n3\n");
    // A delete never reads a file: this value is not in the cache and stays.
    EXPECT_EQ(KRegDeleteValue("Other", "x", 1), 1);
    uint32_t value = 0;
    ASSERT_EQ(KRegLoadValue("Foo", "x", 1, &value), 1);
    ASSERT_EQ(KRegLoadValue("Read", "x", 1, &value), 1);
    // Foo was loaded before, so this delete takes its only value out of the cache and leaves the
    // flush nothing to write for that file.
    EXPECT_EQ(KRegDeleteValue("Foo", "x", 1), 1);
    // Taken before the flush, for comparison after it. A new file put in the place of the old one
    // would have another inode number, even with the same text.
    struct stat read = Stat(UserFile("Read"));
    struct stat other = Stat(UserFile("Other"));
    KRegFlush();
    EXPECT_NE(access(UserFile("Foo").c_str(), F_OK), 0);
    EXPECT_EQ(ReadTextFile(UserFile("Other")), "#Current User\\Other\\x\n3\n");
    EXPECT_EQ(Stat(UserFile("Other")).st_mtim.tv_nsec, other.st_mtim.tv_nsec);
    EXPECT_EQ(Stat(UserFile("Read")).st_ino, read.st_ino) << "a file read and not changed is not rewritten";
}

TEST_F(KRegCompat, AKeyInAnotherCaseFindsTheFileOfAnEarlierRun)
{
    WriteUserFile("Foo", "#Current User\\Foo\\Count\n5\n");
    uint32_t value = 0;
    ASSERT_EQ(KRegLoadValue("FOO", "COUNT", 1, &value), 1);
    EXPECT_EQ(value, 5u);
    // A new value keeps the spelling it was saved with, but goes into the existing Foo file. The
    // save below replaces Count and leaves its old spelling.
    ASSERT_EQ(KRegSaveValue("FOO", "New", 1, 6, 0), 1);
    ASSERT_EQ(KRegSaveValue("foo", "count", 1, 7, 0), 1);
    KRegFlush();
    // Where file names are case-sensitive, a second file named FOO would show up here.
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foo.prefs"});
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\Count\n7\n#Current User\\FOO\\New\n6\n");
}

TEST_F(KRegCompat, TenThousandRandomValuesSurviveAFlushAndAFreshLoad)
{
    // The fixed seed gives the same values on each run.
    std::mt19937 random(18);
    std::vector<std::string> values(10000);
    for (size_t i = 0; i < values.size(); ++i)
    {
        // Lengths run from 0 to 47 and so fit the 64-byte buffer below. The bytes can be anything,
        // including zeros, line ends and percent signs.
        values[i].resize(random() % 48);
        for (char& c : values[i])
            c = static_cast<char>(random());
        // Spreads the values over seven files of more than 1400 records each.
        std::string key = Numbered("Key", i % 7);
        ASSERT_EQ(KRegSaveData(key.c_str(), Numbered("v", i).c_str(), 1, values[i].data(),
                               static_cast<uint32_t>(values[i].size()), 0),
                  1);
    }
    std::vector<RegCompat::CachedValue> before = RegCompat::Snapshot();
    KRegFlush();
    for (size_t i = 0; i < values.size(); ++i)
    {
        std::string key = Numbered("Key", i % 7);
        uint8_t buffer[64];
        uint32_t count = 0;
        ASSERT_EQ(KRegLoadData(key.c_str(), Numbered("v", i).c_str(), 1, buffer, sizeof buffer, &count), 1);
        ASSERT_EQ(std::string(buffer, buffer + count), values[i]) << i;
    }
    // The loop has loaded all seven files, so the cache filled from disk must equal the one before
    // the flush, paths and types included.
    EXPECT_EQ(RegCompat::Snapshot(), before);
}

TEST_F(KRegCompat, AnAliasValueGivesThePathOfItsObject)
{
    std::string folder = m_dir / "Game";
    Testing::MakeFolders(folder);
    // The alias gives the resolved path, which differs from the folder's name if the temporary
    // folder is reached through a link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(folder.c_str(), real), nullptr);
    std::vector<uint8_t> record;
    ASSERT_TRUE(Platform::MakeAliasRecord(folder.c_str(), record));
    ASSERT_EQ(KRegSaveData("Game", "InstallPath", 1, record.data(), static_cast<uint32_t>(record.size()), 0),
              1);
    ASSERT_EQ(KRegSaveData("Game", "Junk", 1, "junk", 4, 0), 1);
    char path[PATH_MAX];
    EXPECT_EQ(KRegLoadAliasPath("Game", "InstallPath", 1, path, sizeof path), 1);
    EXPECT_STREQ(path, real);
    // A buffer of just the path's length has no room for the terminating zero. Unlike a string
    // load, this one fails instead of cutting.
    EXPECT_EQ(KRegLoadAliasPath("Game", "InstallPath", 1, path, static_cast<uint32_t>(std::strlen(real))), 0)
        << "never cut";
    EXPECT_EQ(KRegLoadAliasPath("Game", "Junk", 1, path, sizeof path), 0);
    EXPECT_EQ(KRegLoadAliasPath("Game", "Missing", 1, path, sizeof path), 0);
    // The record is still stored and intact, but the object it leads to is gone.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_EQ(KRegLoadAliasPath("Game", "InstallPath", 1, path, sizeof path), 0);
}

// Faults: none of them may lose what the file held.

TEST_F(KRegCompat, AFileUnreadableForWantOfDescriptorsIsReadAgainAtTheFlush)
{
    WriteUserFile("Foo", "#Current User\\Foo\\Old\n1\n");
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Copies standard error until no descriptor is left, so that the load below cannot open the
    // file. The lowered limit keeps this loop short.
    for (int descriptor; (descriptor = dup(2)) >= 0;)
        held.push_back(descriptor);
    uint32_t value = 0;
    int loaded = KRegLoadValue("Foo", "Old", 1, &value);
    // The descriptors and the limit are restored before the result is checked, so the rest of the
    // test can open files again.
    for (int descriptor : held)
        close(descriptor);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(loaded, 0);

    ASSERT_EQ(KRegSaveValue("Foo", "New", 1, 2, 0), 1);
    KRegFlush();
    // The flush has to read the file again and merge. Writing only what the cache held would lose
    // Old.
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\New\n2\n#Current User\\Foo\\Old\n1\n");
}

TEST_F(KRegCompat, AFileUnreadableAtTheFlushTooStaysAsItIs)
{
    // This branch is the second run, started further down under another account. It does the
    // store's part and leaves the checks on the file to the first run.
    if (const char* root = std::getenv(k_unprivilegedVariable))
    {
        ASSERT_NE(geteuid(), 0u);
        PointAt(root);
        ASSERT_EQ(KRegSaveValue("Foo", "New", 1, 2, 0), 1);
        uint32_t value = 0;
        EXPECT_EQ(KRegLoadValue("Foo", "Old", 1, &value), 0);
        // With the file still unreadable, the flush reports failure and does not replace it.
        EXPECT_EQ(KRegFlush(), 0);
        return;
    }
    std::string root = m_dir / "shared";
    PointAt(root);
    WriteUserFile("Foo", "#Current User\\Foo\\Old\n1\n");
    // Mode 0 stops an ordinary user but not root, so a run as root has to repeat the test as
    // nobody.
    chmod(UserFile("Foo").c_str(), 0);
    if (geteuid() != 0)
    {
        ASSERT_EQ(KRegSaveValue("Foo", "New", 1, 2, 0), 1);
        KRegFlush();
    }
    else
    {
        ASSERT_EQ(chmod(root.c_str(), 0777), 0);
        // Nobody (65534) gets the folder and the file, so that writing there would be possible and
        // only the unreadable file can make the flush fail.
        ASSERT_EQ(chown(m_config.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(UserFile("Foo").c_str(), 65534, 65534), 0);
        // The name must match this test's own, or the second run would not reach the branch above.
        Testing::ProgramResult result = Testing::RunTestAsNobody(
            m_dir, "KRegCompat.AFileUnreadableAtTheFlushTooStaysAsItIs", k_unprivilegedVariable, root);
        ASSERT_EQ(result.status, 0) << result.output;
    }
    EXPECT_EQ(Stat(UserFile("Foo")).st_mode & 07777, 0u);
    // The unchanged mode was checked first; now the file is made readable to compare its text.
    chmod(UserFile("Foo").c_str(), 0600);
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\Old\n1\n");
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foo.prefs"});
}

TEST_F(KRegCompat, AFullDiskDuringTheFlushKeepsTheOldFile)
{
    const std::string old = "#Current User\\Foo\\Old\n1\n";
    WriteUserFile("Foo", old);
    // The limit is set in a child, because an ordinary process cannot raise a hard limit again
    // once it is lowered.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Writes past the limit fail with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        // The new value has 20000 bytes and the limit is 4096, so the write fails partway.
        rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string big(20000, 'x');
        uint32_t value = 0;
        bool ok = KRegLoadValue("Foo", "Old", 1, &value) == 1 &&
                  KRegSaveString("Foo", "Big", 1, big.c_str(), 0) == 1 && KRegFlush() == 0;
        // Leaves without returning to the test runner, so the child neither cleans up the parent's
        // folder nor reports a result of its own. The exit status carries the outcome.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadTextFile(UserFile("Foo")), old);
    EXPECT_EQ(Names(m_config), std::set<std::string>{"com.velmoran.Foo.prefs"}) << "no temporary is left";
}

constexpr const char* k_plantingVariable = "VELMORAN_KREG_PLANT_FILE";

// Run as nobody by FilesAnotherAccountCouldHavePlantedAreNotRead: writes the file it is given.
TEST(KRegCompatPlanter, WriteAsAnotherUser)
{
    // In an ordinary run the variable is not set and the test is skipped.
    const char* path = std::getenv(k_plantingVariable);
    if (path == nullptr)
        GTEST_SKIP() << "only run as another user";
    WriteTextFile(path, "#Current User\\Foo\\Old\n1\n");
}

TEST_F(KRegCompat, FilesAnotherAccountCouldHavePlantedAreNotRead)
{
    const std::string old = "#Current User\\Foo\\Old\n1\n";
    struct Case
    {
        const char* label;
        std::function<void(const std::string& path)> plant;
        bool needsRoot;
    };
    // Each case puts a readable, well-formed record at the file's path, so it is the kind, owner
    // or mode of the file that makes the store ignore it.
    const Case cases[] = {
        {"a link to a file of this user",
         [&, this](const std::string& path)
         {
             WriteTextFile(m_dir / "elsewhere", old);
             ASSERT_EQ(symlink((m_dir / "elsewhere").c_str(), path.c_str()), 0);
         },
         false},
        {"a file another user wrote",
         [&, this](const std::string& path)
         {
             // The folder is opened to nobody only while it writes there.
             ASSERT_EQ(chmod(m_config.c_str(), 0777), 0);
             const Testing::ProgramResult result =
                 Testing::RunTestAsNobody(m_dir, "KRegCompatPlanter.WriteAsAnotherUser", k_plantingVariable, path);
             // Private again before the store looks, so the file's owner is what this case tests.
             ASSERT_EQ(chmod(m_config.c_str(), 0700), 0);
             ASSERT_EQ(result.status, 0) << result.output;
             ASSERT_EQ(Stat(path).st_uid, 65534u);
         },
         true},
        {"a file of this user that its group may write",
         [&](const std::string& path)
         {
             WriteTextFile(path, old);
             chmod(path.c_str(), 0620);
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Only root can start a program as another user.
        if (c.needsRoot && geteuid() != 0)
            continue;
        // A folder of its own for each case, so no file or cached value of an earlier one is
        // found.
        PointAt(m_dir / Numbered("case", uint32_t(++index)));
        Testing::MakeFolders(m_config);
        // Lets the other account reach the paths below.
        chmod(m_dir.Path().c_str(), 0777);
        c.plant(UserFile("Foo"));
        // Capturing starts after the file is in place, so only the store's own output is counted.
        testing::internal::CaptureStderr();
        uint32_t value = 0;
        EXPECT_EQ(KRegLoadValue("Foo", "Old", 1, &value), 0);
        EXPECT_EQ(KRegLoadValue("Foo", "Other", 1, &value), 0);
        ASSERT_EQ(KRegSaveValue("Foo", "New", 1, 2, 0), 1);
        EXPECT_EQ(KRegFlush(), 1);
        const std::string said = testing::internal::GetCapturedStderr();
        // Two loads, a save and a flush together give one message.
        EXPECT_EQ(Testing::CountOccurrences(said, "KRegCompat: ignoring " + UserFile("Foo") + ": it "), 1u) << said;
        EXPECT_EQ(Testing::CountOccurrences(said, "\n"), 1u) << said;
        // Written as where no file was, and never through a link.
        const struct stat written = Stat(UserFile("Foo"));
        EXPECT_TRUE(S_ISREG(written.st_mode));
        EXPECT_EQ(written.st_uid, geteuid());
        EXPECT_EQ(written.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadTextFile(UserFile("Foo")), "#Current User\\Foo\\New\n2\n");
        // The first case makes this file. Its text would have changed if the flush had written
        // through the link.
        if (std::filesystem::exists(m_dir / "elsewhere"))
        {
            EXPECT_EQ(ReadTextFile(m_dir / "elsewhere"), old);
        }
    }
}

TEST_F(KRegCompat, TheStoresOwnFilesAreReadBackUnderAGroupFriendlyUmask)
{
    // Under this umask ordinary files come out as 0664, writable by the group, and the store
    // ignores such a file. Its own files therefore need 0600 whatever the umask is.
    const mode_t before = umask(002);
    ASSERT_EQ(KRegSaveValue("Foo", "Count", 1, 5, 0), 1);
    EXPECT_EQ(KRegFlush(), 1);
    umask(before);
    EXPECT_EQ(Stat(m_config).st_mode & 07777, 0700u);
    EXPECT_EQ(Stat(UserFile("Foo")).st_mode & 07777, 0600u);
    testing::internal::CaptureStderr();
    uint32_t value = 0;
    EXPECT_EQ(KRegLoadValue("Foo", "Count", 1, &value), 1);
    EXPECT_EQ(value, 5u);
    // No message means that the store accepted the file it had written.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
