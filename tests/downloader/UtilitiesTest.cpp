/*
 * Checks the downloader's helper functions against fixed tables of values and, where the system
 * has a program for the same job, against the output of base64, sha1sum and df. Input for those
 * programs goes into a temporary folder, and their exit status is asserted before the output is
 * used. Tests that depend on the machine first replace what is read: the sources of the address
 * and host name, the mounted volume, or the runtime folder variable. The single-instance test also
 * needs a second process, and a pipe and a wait put the steps of the two in order.
 */
#include "downloader/UtilitiesInternal.h"

#include "platform/MachineAddress.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;

TEST(DownloaderUtilitiesTest, TextConversions)
{
    struct Case
    {
        std::string got;
        std::string expected;
    };
    const uint8_t bytes[] = {0x00, 0x7F, 0xA5, 0xFF};
    // Numbers are encoded as four bytes, highest first, so 1 becomes 00 00 00 01 and then
    // AAAAAQ==. PrintableString replaces a character by its two hex digits with no marker, and the
    // flag adds those barred from file names: ':' gives 3A and '/' gives 2F. Joining skips empty
    // parts and doesn't double a separator that a part already begins with. The smallest 64-bit
    // value is written as a subtraction because its digits alone don't fit a signed literal.
    const std::vector<Case> cases = {
        {D::EncodeNumberBase64(1), "AAAAAQ=="},
        {D::EncodeNumberBase64(0xFFFFFFFFu), "/////w=="},
        {D::PrintableString("a\nb", false), "a0Ab"},
        {D::PrintableString("a:b/c", false), "a:b/c"},
        {D::PrintableString("a:b/c\"*<>?\\|", true), "a3Ab2Fc222A3C3E3F5C7C"},
        {D::EscapeForURL(" ", 1), "%20"},
        {D::EscapeForURL("aZ9_.-/~\xFF", 9), "aZ9_.-/%7E%FF"},
        {D::BytesToHex(bytes, 4), "007FA5FF"},
        {D::HexByte(0x0A), "0A"},
        {D::ToDecimalString(int32_t{-5}), "-5"},
        {D::ToDecimalString(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
        {D::ToDecimalString(uint32_t{4294967295u}), "4294967295"},
        {D::ToDecimalString(uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {D::JoinWithSeparator({"a", "b", "", "/c", "d/"}, '/'), "a/b/c/d/"},
        {D::JoinWithSeparator({"", "x"}, ','), "x"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].got, cases[i].expected);
    }
    EXPECT_EQ(D::DecodeNumberBase64("AAAAAQ=="), 1u);
    EXPECT_EQ(D::DecodeNumberBase64("/////w=="), 0xFFFFFFFFu);
    EXPECT_EQ(D::DecodeNumberBase64(nullptr), 0u);
    EXPECT_EQ(D::DecodeNumberBase64("AAA"), 0u);
    std::string mixed = "MiXeD";
    EXPECT_EQ(D::ToLowerString(mixed), "mixed");
    EXPECT_EQ(mixed, "mixed");
}

TEST(DownloaderUtilitiesTest, Base64AgainstTheSystemTool)
{
    // The capacity rule: a group is written only while it and the terminator fit.
    char text[64];
    // Four input bytes need two groups, so 8 characters and a terminator. With room for 8 just the
    // first group fits and 4 is returned; with room for 9 both do.
    EXPECT_EQ(D::Base64Encode("abcd", 4, text, 8), 4u);
    EXPECT_STREQ(text, "YWJj");
    EXPECT_EQ(D::Base64Encode("abcd", 4, text, 9), 8u);
    EXPECT_STREQ(text, "YWJjZA==");

    uint8_t bytes[16];
    // The non-zero fill shows that the two zero bytes checked below were written by the decoder.
    std::memset(bytes, 0xEE, sizeof bytes);
    // Padding counts as decoded zero bytes, so QQ== returns 3, not 1. One byte beyond the result
    // is needed too: room for 4 is enough, room for 3 gives 0.
    EXPECT_EQ(D::Base64Decode("QQ==", 4, bytes, 4), 3u);
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(D::Base64Decode("QQ==", 4, bytes, 3), 0u);
    EXPECT_EQ(D::Base64Decode("QUJDRA", 6, bytes, 16), 3u); // a short tail is ignored

    TempDir dir;
    const std::string input = "\x01\xFFhello, world\x80";
    Velmoran::Testing::WriteTextFile(dir / "in", input);
    const auto encoded = RunProgram({"base64", "-w0", dir / "in"});
    ASSERT_EQ(encoded.status, 0);
    ASSERT_GT(D::Base64EncodeString(text, input, sizeof text), 0u);
    EXPECT_EQ(std::string(text), encoded.output);
    // Since padding is counted as data, the length survives a round trip just for multiples of
    // three. The 15 bytes here also leave one place in the 16-byte buffer for the closing zero.
    ASSERT_EQ(input.size() % 3, 0u);
    EXPECT_EQ(D::Base64DecodeString(bytes, text, sizeof bytes), input.size());
    EXPECT_EQ(bytes[input.size()], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), input.size()), input);
}

TEST(DownloaderUtilitiesTest, SplittingAndSettings)
{
    // Empty pieces are kept, so three separators give four pieces and an empty text gives one.
    EXPECT_EQ(D::SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(D::SplitString("", ','), (std::vector<std::string>{""}));

    struct Case
    {
        std::string url, scheme, host, path;
    };
    // With a scheme but no later slash, the remainder goes to the path and the host isn't written.
    // A single slash after the colon makes no scheme, so "http:" becomes the host.
    const std::vector<Case> urls = {
        {"http://host:80/announce?x=1", "http://", "host:80", "announce?x=1"},
        {"host/path", "", "host", "path"},
        {"http://hostonly", "http://", "(kept)", "hostonly"},
        {"http:/", "", "http:", ""},
    };
    for (const auto& c : urls)
    {
        SCOPED_TRACE(c.url);
        // The host starts with a marker so that a call leaving it untouched can be told from one
        // that empties it.
        std::string scheme, host = "(kept)", path;
        D::SplitURL(c.url, scheme, host, path);
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
    }

    const std::map<std::string, std::string> settings = {{"a", "12"}, {"b", "x"}, {"c", ""}};
    EXPECT_EQ(D::GetSettingInt(settings, "a"), 12);
    // A value that is no number reads as 0, while an absent key reads as -1.
    EXPECT_EQ(D::GetSettingInt(settings, "b"), 0);
    EXPECT_EQ(D::GetSettingInt(settings, "missing"), -1);
    EXPECT_EQ(D::GetSettingInt(settings, ""), -1);

    EXPECT_EQ(D::MakeIndexList(4), (std::vector<uint32_t>{0, 1, 2, 3}));
    for (int i = 0; i < 100; ++i)
    {
        // The upper bound is excluded: -3 to 2 may come back, 3 may not. An empty range, as in the
        // 5, 5 case below, returns its bound.
        const int32_t value = D::RandomInRange(-3, 3);
        EXPECT_TRUE(value >= -3 && value < 3);
        EXPECT_EQ(D::RandomElement({7}), 7u);
    }
    EXPECT_EQ(D::RandomInRange(5, 5), 5);
    EXPECT_EQ(D::RandomBelow(-1), 0);
    EXPECT_EQ(D::RandomBelow(0), 0);
}

TEST(DownloaderUtilitiesTest, DigestsAgainstTheSystemTool)
{
    TempDir dir;
    Velmoran::Testing::WriteTextFile(dir / "in", "abc");
    const auto sum = RunProgram({"sha1sum", dir / "in"});
    ASSERT_EQ(sum.status, 0);
    const auto digest = D::SHA1OfString("abc");
    std::string lower = D::BytesToHex(digest.data(), digest.size());
    // sha1sum prints 40 lower-case hex digits before the file name, so the upper-case digest is
    // lowered first.
    EXPECT_EQ(D::ToLowerString(lower), sum.output.substr(0, 40));
}

int FixedHostName(char* name, size_t size)
{
    std::snprintf(name, size, "%s", "peer-host");
    return 0;
}

TEST(DownloaderUtilitiesTest, MachineFactsAreThePlatformsOwn)
{
    TempDir dir;
    Velmoran::Testing::MakeFolders(dir / "net/en1");
    Velmoran::Testing::WriteTextFile(dir / "net/en1/address", "02:aa:bb:cc:dd:01\n");
    // The route table path names no file, so the address has to come from the interface folder.
    Velmoran::Platform::SetMachineIdSources(
        {.m_routeTable = dir / "none", .m_interfaceFolder = dir / "net", .m_getHostName = FixedHostName});
    uint8_t address[6] = {};
    D::GetMACAddress(address);
    const std::string host = D::GetHostName();
    // The sources outlive this test unless replaced, so they are reset as soon as both values are
    // read.
    Velmoran::Platform::SetMachineIdSources({});
    EXPECT_EQ(D::BytesToHex(address, 6), "02AABBCCDD01");
    EXPECT_EQ(host, "peer-host");
}

TEST(DownloaderUtilitiesTest, FreeSpaceOfAMissingPathIsItsParentVolumes)
{
    // A tmpfs of our own, in a mount namespace of this test process alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    TempDir dir;
    Velmoran::Testing::ScopedMount mount("tmpfs", dir / "volume", "size=64m");
    ASSERT_TRUE(mount.IsMounted());
    // One used mebibyte makes the available space differ from the volume's total size.
    Velmoran::Testing::WriteTextFile(dir / "volume/some", std::string(1 << 20, 'x'));
    const auto df = RunProgram({"df", "-B1", "--output=avail", dir / "volume"});
    ASSERT_EQ(df.status, 0);
    // The first line of df is a heading; the number follows the line break.
    const uint64_t available = std::strtoull(df.output.substr(df.output.find('\n') + 1).c_str(), nullptr, 10);
    ASSERT_GT(available, 0u);

    // Both missing levels are climbed to reach the volume. Nothing may be written to it after df
    // ran, or the exact comparison fails.
    EXPECT_EQ(D::GetFreeDiskSpace((dir / "volume/missing/child").c_str()), available);
    EXPECT_EQ(D::GetFreeDiskSpace((dir / "volume\\missing\\child").c_str()), available);
    // With the tmpfs standing for the system's volume, the reserve is kept back.
    const std::string root = dir / "volume";
    EXPECT_EQ(D::GetFreeDiskSpace((dir / "volume/missing").c_str(), D::FreeSpaceSources{.systemRoot = root.c_str()}),
              available - D::k_systemVolumeReserve);
    EXPECT_EQ(D::GetFreeDiskSpace("relative-missing"), 0u);
    EXPECT_TRUE(D::ClearLockedFlag((dir / "volume/some").c_str()));
    EXPECT_FALSE(D::ClearLockedFlag((dir / "volume/missing").c_str()));
}

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_saved = old ? old : "";
        // Tells an unset variable from an empty one, so that TearDown restores the right state.
        m_hadOld = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", m_folder.Path().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadOld)
            ::setenv("XDG_RUNTIME_DIR", m_saved.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    TempDir m_folder;
    std::string m_saved;
    bool m_hadOld = false;
};

TEST_F(SingleInstanceTest, ASecondClaimFailsInThisProcessAndAnother)
{
    D::SingleInstanceClaim* first = D::AcquireSingleInstance("download one");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(D::AcquireSingleInstance("download one"), nullptr);
    D::SingleInstanceClaim* other = D::AcquireSingleInstance("download two");
    EXPECT_NE(other, nullptr);
    D::ReleaseSingleInstance(other);
    // Both claims are given up before the fork, so the child has to win its own.
    D::ReleaseSingleInstance(first);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const bool claimed = D::AcquireSingleInstance("download one") != nullptr;
        const char answer = claimed ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        // The child holds its claim until it is killed and never returns into the test framework.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent has closed its write end, so a child that dies early ends the read with 0 instead
    // of blocking it.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(D::AcquireSingleInstance("download one"), nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    // The kill returns before the child is gone; the wait makes sure that its claim ended with it,
    // without a release call.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    D::SingleInstanceClaim* after = D::AcquireSingleInstance("download one");
    EXPECT_NE(after, nullptr);
    D::ReleaseSingleInstance(after);
}

} // namespace
} // namespace Velmoran::Testing
