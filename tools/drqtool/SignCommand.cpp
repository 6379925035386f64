// drqtool sign ARCHIVE --private-key PEM: writes the signature block behind the archive's end.
// drqtool verify ARCHIVE [--public-key PEM]: prints the authentication result (0, 1 or 5) and
// succeeds only for 5; without a key file the built-in default key is used.
#include "tools/drqtool/Commands.h"
#include "tools/drqtool/KeyFile.h"

#include "archive/ArchiveInternal.h"
#include "archive/AuthenticationInternal.h"
#include "archive/KFile.h"
#include "core/Digest.h"
#include "core/Error.h"
#include "core/IOUnit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace DrqTool
{

using namespace Velmoran;

namespace
{

// ARCHIVE plus one optional "--name VALUE" option.
bool ParseArguments(int argc, char** argv, const char* option, std::string* archive, std::string* value)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], option) == 0 && i + 1 < argc)
            *value = argv[++i];
        else if (archive->empty() && argv[i][0] != '-')
            *archive = argv[i];
        else
            return false;
    }
    return !archive->empty();
}

bool DigestArchive(Darqa::Archive* archive, uint8_t digest[k_sha1DigestSize])
{
    SHA1Context context;
    SHA1Init(&context);
    std::vector<uint8_t> piece(65536);
    for (uint64_t at = archive->m_headerPosition; at < archive->m_archiveEnd;)
    {
        uint32_t size = uint32_t(std::min<uint64_t>(piece.size(), archive->m_archiveEnd - at));
        if (!Darqa::ReadArchiveBytes(archive, at, piece.data(), size))
            return false;
        SHA1Update(&context, piece.data(), size);
        at += size;
    }
    SHA1Final(&context, digest);
    return true;
}

} // namespace

int SignCommand(int argc, char** argv)
{
    std::string path, keyPath, error;
    if (!ParseArguments(argc, argv, "--private-key", &path, &keyPath) || keyPath.empty())
    {
        return Usage(argv[0]);
    }
    KeyFile key;
    if (!key.LoadPrivate(keyPath, &error))
    {
        return Fail("sign: %s", error.c_str());
    }
    const std::vector<uint8_t>& modulus = key.Modulus();
    if (modulus.size() < k_sha1DigestSize + 1)
    {
        return Fail("sign: the key is too short to hold a digest");
    }
    KFileArchiveHandle handle = nullptr;
    SetErrorChain(nullptr);
    if (!KFileOpenArchive(path.c_str(), 0, k_openForWriting, &handle))
    {
        return FailWithArchiveError(path.c_str());
    }
    Darqa::Archive* archive = Darqa::GetArchivePtr(handle, false);
    uint8_t digest[k_sha1DigestSize];
    bool ok = DigestArchive(archive, digest);
    std::vector<uint8_t> block(modulus.size());
    if (ok)
    {
        Darqa::BuildExpectedBlock(digest, block.data(), uint32_t(block.size()));
        ok = key.PrivateOperation(block, &error);
    }
    if (ok)
    {
        block.insert(block.begin(), std::begin(Darqa::k_signatureTag), std::end(Darqa::k_signatureTag));
        ok = archive->m_baseUnit->Write(block.data(), int64_t(archive->m_archiveEnd),
                                        uint32_t(block.size())) &&
             archive->m_baseUnit->Flush();
        if (!ok)
            error = "cannot write the signature block";
    }
    else if (error.empty())
        error = "cannot read the archive";
    KFileCloseArchive(handle);
    if (!ok)
    {
        return Fail("sign: %s", error.c_str());
    }
    return 0;
}

int VerifyCommand(int argc, char** argv)
{
    std::string path, keyPath, error;
    if (!ParseArguments(argc, argv, "--public-key", &path, &keyPath))
    {
        return Usage(argv[0]);
    }
    KeyFile key;
    if (!keyPath.empty() && !key.LoadPublic(keyPath, &error))
    {
        return Fail("verify: %s", error.c_str());
    }
    uint32_t result = k_authenticationNotChecked;
    KFileArchiveHandle handle = nullptr;
    SetErrorChain(nullptr);
    if (KFileOpenArchive(path.c_str(), 0, 0, &handle))
    {
        const std::vector<uint8_t>& modulus = key.Modulus();
        const std::vector<uint8_t>& exponent = key.Exponent();
        KFileAuthenticateArchiveEx(handle, &result, modulus.empty() ? nullptr : modulus.data(),
                                   uint32_t(modulus.size()), exponent.empty() ? nullptr : exponent.data(),
                                   uint32_t(exponent.size()), nullptr);
        KFileCloseArchive(handle);
    }
    else
        FailWithArchiveError(path.c_str());
    std::printf("%u\n", result);
    return result == k_authenticationPassed ? 0 : 1;
}

} // namespace DrqTool
