// Archive authentication end to end: archives signed with openssl keys made for the test,
// checked through the archive API, with every way the check can refuse or fail.
#include "ArchiveFixtures.h"
#include "SignedArchive.h"
#include "archive/ArchiveInternal.h"
#include "archive/AuthenticationInternal.h"
#include "archive/KFile.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Velmoran::Darqa;
using Velmoran::Testing::IOMemoryUnit;
using Velmoran::Testing::Bytes;
using Velmoran::Testing::MakeArchive;
using Velmoran::Testing::SignedRange;

namespace
{

class AuthenticationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new Velmoran::Testing::TempDir();
        s_key = new Velmoran::Testing::SigningKey(*s_dir, 2048);
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        delete s_dir;
    }
    void TearDown() override
    {
        if (m_handle)
            KFileCloseArchiveQuietly(m_handle);
    }

    // Opens stream from memory; the archive takes its own use of the unit, the test keeps one.
    IOMemoryUnit* Open(Bytes stream, uint32_t flags = 0)
    {
        IOMemoryUnit* unit = IOMemoryUnit::Create(std::move(stream));
        unit->SetLogging(false);
        EXPECT_TRUE(KFileOpenArchiveFromIOUnit(unit, "signed.drq", 0, flags, &m_handle));
        Velmoran::IOUnit::ReleaseQuietly(unit);
        return unit;
    }
    uint32_t Check(const char* text = nullptr, const Bytes* modulus = nullptr,
                   const Bytes* exponent = nullptr)
    {
        const Bytes& m = modulus ? *modulus : s_key->Modulus();
        const Bytes& e = exponent ? *exponent : s_key->Exponent();
        uint32_t result = 99;
        bool ok =
            KFileAuthenticateArchiveEx(m_handle, &result, m.empty() ? nullptr : m.data(), uint32_t(m.size()),
                                       e.empty() ? nullptr : e.data(), uint32_t(e.size()), text);
        EXPECT_EQ(ok, result == k_authenticationPassed);
        return result;
    }
    static Bytes Signed(Bytes archive, uint32_t headerPosition, const std::string& text = "")
    {
        return Velmoran::Testing::Signed(*s_key, std::move(archive), headerPosition, text);
    }

    static Velmoran::Testing::TempDir* s_dir;
    static Velmoran::Testing::SigningKey* s_key;
    KFileArchiveHandle m_handle = nullptr;
};

Velmoran::Testing::TempDir* AuthenticationTest::s_dir;
Velmoran::Testing::SigningKey* AuthenticationTest::s_key;

TEST_F(AuthenticationTest, SignedArchiveVerifiesAndAnyFlippedByteFails)
{
    // The header behind user data, so the signed range starts inside the stream; the data
    // spans several 64 KiB pieces.
    const uint32_t headerPosition = 512;
    Bytes archive = MakeArchive(200000, headerPosition);
    Bytes stream = Signed(archive, headerPosition);
    Open(stream);
    EXPECT_EQ(Check(), k_authenticationPassed);
    KFileCloseArchiveQuietly(m_handle);
    m_handle = nullptr;

    const size_t end = archive.size();
    struct Case
    {
        size_t position;
        uint32_t expected;
    };
    const Case cases[] = {
        {headerPosition + 8, k_authenticationFailed},     // archive size field: signed, not read on opening
        {headerPosition + 44, k_authenticationFailed},    // first data byte
        {headerPosition + 65536, k_authenticationFailed}, // a piece boundary
        {end - 1, k_authenticationFailed},                // last table byte
        {end, k_authenticationFailed},                    // the tag
        {end + 4, k_authenticationFailed},                // the signature's first byte
        {stream.size() - 1, k_authenticationFailed},      // its last byte
        {100, k_authenticationPassed},                    // user data before the header is not signed
    };
    for (const Case& c : cases)
    {
        Bytes changed = stream;
        changed[c.position] ^= 0x20;
        Open(changed);
        EXPECT_EQ(Check(), c.expected) << "position " << c.position;
        if (c.expected == k_authenticationFailed)
        {
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
        }
        KFileCloseArchiveQuietly(m_handle);
        m_handle = nullptr;
    }
}

TEST_F(AuthenticationTest, TextIsPartOfTheSignedContent)
{
    Bytes stream = Signed(MakeArchive(5000), 0, "Glinted");
    Open(stream);
    EXPECT_EQ(Check("Glinted"), k_authenticationPassed);
    EXPECT_EQ(Check(), k_authenticationFailed);
    EXPECT_EQ(Check("Glinter"), k_authenticationFailed);
}

TEST_F(AuthenticationTest, UncheckedArchivesGiveZeroWithoutError)
{
    Bytes archive = MakeArchive(5000);
    // No signature block behind the end.
    Open(archive);
    SetArchiveLastError(0);
    EXPECT_EQ(Check(), k_authenticationNotChecked);
    EXPECT_EQ(KFileGetLastError(), 0u);
    KFileCloseArchiveQuietly(m_handle);
    m_handle = nullptr;

    // A handle that is not open.
    uint32_t result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveEx(reinterpret_cast<KFileArchiveHandle>(&result), &result, nullptr,
                                            0, nullptr, 0, nullptr));
    EXPECT_EQ(result, k_authenticationNotChecked);

    // Pending changes: the bytes on disk are no longer the ones that were signed.
    Open(Signed(archive, 0), k_openForWriting);
    ASSERT_TRUE(BeginArchiveChanges(GetArchivePtr(m_handle, false)));
    SetArchiveLastError(0);
    EXPECT_EQ(Check(), k_authenticationNotChecked);
    EXPECT_EQ(KFileGetLastError(), 0u);
}

TEST_F(AuthenticationTest, ViewIsCheckedAsItsArchive)
{
    Open(Signed(MakeArchive(3000), 0));
    KFileArchiveHandle view = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(m_handle, "Data", 0, &view));
    uint32_t result = 99;
    EXPECT_TRUE(KFileAuthenticateArchiveEx(view, &result, s_key->Modulus().data(),
                                           uint32_t(s_key->Modulus().size()), s_key->Exponent().data(),
                                           uint32_t(s_key->Exponent().size()), nullptr));
    EXPECT_EQ(result, k_authenticationPassed);
    KFileCloseArchiveQuietly(view);
}

TEST_F(AuthenticationTest, ReadFailureWhileHashingIsNotAuthentic)
{
    IOMemoryUnit* unit = Open(Signed(MakeArchive(300000), 0));
    // Skip the reads the open made; the second piece of the hash then fails.
    unit->FailOn(Velmoran::k_ioRead, 1);
    EXPECT_EQ(Check(), k_authenticationFailed);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
}

// Keys that cannot make a meaningful check are not authentic, and no arithmetic runs on them.
TEST_F(AuthenticationTest, UnusableKeysAreNotAuthentic)
{
    Bytes archive = MakeArchive(4000);
    const Bytes tail = {'N', 'G', 'I', 'S', 0x12, 0x34};
    archive.insert(archive.end(), tail.begin(), tail.end());
    Open(archive);
    const Bytes twoBytes = {0x0F, 0x9A}, three = {3}, none;
    EXPECT_EQ(Check(nullptr, &twoBytes, &three), k_authenticationFailed);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
    // A modulus without an exponent is used as given (and fails) rather than replaced by
    // the default key, whose 260-byte block this archive does not have.
    EXPECT_EQ(Check(nullptr, &twoBytes, &none), k_authenticationFailed);
    EXPECT_EQ(Check(nullptr, &none, &none), k_authenticationNotChecked);
    // A modulus size no real key has is refused before anything is sized from it.
    Bytes huge(100000, 0xFF);
    EXPECT_EQ(Check(nullptr, &huge, &three), k_authenticationFailed);
}

// Keys come from file lists: one with a modulus above 4096 bits, or an exponent longer than its
// modulus, is refused before any arithmetic, which for the largest of them would take most of a
// minute with the archive's mutex held.
TEST_F(AuthenticationTest, OversizedKeysAreRefusedUnchecked)
{
    struct KeyCase
    {
        uint32_t modulusSize;
        uint32_t exponentSize;
    };
    for (const KeyCase& c : {KeyCase{4096, 512}, KeyCase{513, 4}, KeyCase{512, 513}})
    {
        SCOPED_TRACE(std::to_string(c.modulusSize) + "-byte modulus, " + std::to_string(c.exponentSize) +
                     "-byte exponent");
        // A signature block as long as the key asks for, so the check has all it reads.
        Bytes archive = MakeArchive(4000);
        const Bytes tag = {'N', 'G', 'I', 'S'};
        archive.insert(archive.end(), tag.begin(), tag.end());
        archive.insert(archive.end(), c.modulusSize, 0x5A);
        Open(archive);
        const Bytes modulus(c.modulusSize, 0xFF), exponent(c.exponentSize, 0xFF);
        Velmoran::Testing::Watchdog watchdog("an oversized key check", 20);
        EXPECT_EQ(Check(nullptr, &modulus, &exponent), k_authenticationFailed);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
        KFileCloseArchiveQuietly(m_handle);
        m_handle = nullptr;
    }
}

} // namespace

// The length bound is on the exponent's bytes, not its value: the key's own exponent with high
// zero bytes (little-endian) checks the signature as before up to the modulus's length, and one
// byte longer is refused although its value would verify.
TEST_F(AuthenticationTest, AnExponentLongerThanItsModulusIsRefusedWhateverItsValue)
{
    Bytes archive = MakeArchive(4000);
    const size_t modulusSize = s_key->Modulus().size();
    for (const size_t exponentSize : {modulusSize, modulusSize + 1})
    {
        SCOPED_TRACE(std::to_string(exponentSize) + "-byte exponent");
        Bytes exponent = s_key->Exponent();
        exponent.resize(exponentSize, 0);
        Open(Signed(archive, 0));
        EXPECT_EQ(Check(nullptr, nullptr, &exponent),
                  exponentSize <= modulusSize ? k_authenticationPassed : k_authenticationFailed);
        KFileCloseArchiveQuietly(m_handle);
        m_handle = nullptr;
    }
}
