// The build's own archive key: the default key built into the library is the public half of the
// pair the build was configured with (as openssl reads it), and an archive signed with the
// private half over the signature name authenticates with the default key and that name only.
#include "tests/support/BuildKey.h"
#include "archive/KFile.h"
#include "archive/KeySettings.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::BuildKeyPrivatePath;
using Velmoran::Testing::k_drqtool;

namespace
{

TEST(BuildKey, TheDefaultKeyIsThePublicHalf)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    std::string modulus =
        RunProgram({"openssl", "rsa", "-in", BuildKeyPrivatePath(), "-noout", "-modulus"}).output;
    // The output is a label, '=' and the hex digits. The label is cut off here and the line end
    // below, which leaves only digits for FromHex.
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == '\r'))
        modulus.pop_back();
    Velmoran::Testing::Bytes expected = Velmoran::Testing::FromHex(modulus);
    // openssl prints the most significant byte first, while the built-in modulus is stored least
    // significant first.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Velmoran::Testing::Bytes(std::begin(Velmoran::Darqa::k_defaultModulus),
                                       std::end(Velmoran::Darqa::k_defaultModulus)),
              expected);
    const std::string text =
        RunProgram({"openssl", "rsa", "-in", BuildKeyPrivatePath(), "-noout", "-text"}).output;
    ASSERT_NE(text.find("publicExponent: 65537"), std::string::npos) << text;
    // 65537 is 0x00010001, which in four bytes, lowest first, is 01 00 01 00.
    EXPECT_EQ(Velmoran::Testing::Bytes(std::begin(Velmoran::Darqa::k_defaultExponent),
                                       std::end(Velmoran::Darqa::k_defaultExponent)),
              (Velmoran::Testing::Bytes{0x01, 0x00, 0x01, 0x00}));
}

TEST(BuildKey, SignedOverTheNameAuthenticatesWithTheDefaultKey)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    TempDir dir;
    const std::string path = dir / "signed.DRQ";
    Velmoran::Testing::MakeArchive(path, {{"a.txt", "hello"}});
    Velmoran::Testing::SignWithBuildKey(path);
    // A failure recorded while the archive was made and signed ends the test before the checks
    // below can mislead.
    ASSERT_FALSE(HasFailure());

    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    struct Case
    {
        const char* name;
        uint32_t result;
    };
    // The name is part of what was signed, so neither leaving it out nor adding one letter may
    // pass.
    for (const Case& c : {Case{"ARCHIVE", k_authenticationPassed}, Case{nullptr, k_authenticationFailed},
                          Case{"ARCHIVES", k_authenticationFailed}})
    {
        SCOPED_TRACE(c.name ? c.name : "no name");
        // Starting from "not checked" means a call that leaves result alone cannot look like a
        // pass or a failure.
        uint32_t result = k_authenticationNotChecked;
        // Null key pointers with zero sizes select the default key. The return value is true only
        // for a passed check.
        EXPECT_EQ(KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, c.name),
                  c.result == k_authenticationPassed);
        EXPECT_EQ(result, c.result);
    }
    KFileCloseArchiveQuietly(archive);
    // The tool has to follow the same rule through its exit status: zero with the right name,
    // non-zero without one.
    EXPECT_EQ(RunProgram({k_drqtool, "verify", path, "--text", "ARCHIVE"}).status, 0);
    EXPECT_NE(RunProgram({k_drqtool, "verify", path}).status, 0);
}

} // namespace
