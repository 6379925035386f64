// drqtool sign ARCHIVE --private-key PEM [--text NAME]: writes the signature block behind the
// archive's end; with a text, the signature covers the archive's bytes followed by it (the
// signature name the installer checks with).
// drqtool verify ARCHIVE [--public-key PEM] [--text NAME]: prints the authentication result (0, 1
// or 5) and succeeds only for 5; without a key file the built-in default key is used.
#include "tools/drqtool/Commands.h"
#include "tools/drqtool/KeyFile.h"

#include "archive/KFile.h"
#include "core/Digest.h"
#include "core/Error.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace DrqTool
{

using namespace Velmoran;

namespace
{

// ARCHIVE, one optional "--name VALUE" option and an optional "--text NAME".
bool ParseArguments(int argc, char** argv, const char* option, std::string* archive, std::string* value,
                    std::string* text, bool* hasText)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], option) == 0 && i + 1 < argc)
            *value = argv[++i];
        else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc)
        {
            *text = argv[++i];
            *hasText = true;
        }
        else if (archive->empty() && argv[i][0] != '-')
            *archive = argv[i];
        else
            return false;
    }
    return !archive->empty();
}

} // namespace

int SignCommand(int argc, char** argv)
{
    std::string path, keyPath, error, text;
    bool hasText = false;
    if (!ParseArguments(argc, argv, "--private-key", &path, &keyPath, &text, &hasText) || keyPath.empty())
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
    std::vector<uint8_t> block(modulus.size());
    SetErrorChain(nullptr);
    bool ok = KFileGetSignatureDigestBlock(handle, block.data(), uint32_t(block.size()),
                                           hasText ? text.c_str() : nullptr);
    if (!ok)
        error = "cannot read the archive: " + ArchiveErrorText();
    else
        ok = key.PrivateOperation(block, &error);
    if (ok)
    {
        SetErrorChain(nullptr);
        ok = KFileWriteSignatureBlock(handle, block.data(), uint32_t(block.size()));
        if (!ok)
            error = "cannot write the signature block: " + ArchiveErrorText();
    }
    KFileCloseArchiveQuietly(handle);
    if (!ok)
    {
        return Fail("sign: %s", error.c_str());
    }
    return 0;
}

int VerifyCommand(int argc, char** argv)
{
    std::string path, keyPath, error, text;
    bool hasText = false;
    if (!ParseArguments(argc, argv, "--public-key", &path, &keyPath, &text, &hasText))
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
    // Nothing to check is not the same as no signature: a file that does not open as an
    // archive gets no result line, only the reason.
    if (!KFileOpenArchive(path.c_str(), 0, 0, &handle))
    {
        return FailWithArchiveError(path.c_str());
    }
    const std::vector<uint8_t>& modulus = key.Modulus();
    const std::vector<uint8_t>& exponent = key.Exponent();
    (void)KFileAuthenticateArchiveEx(handle, &result, modulus.empty() ? nullptr : modulus.data(),
                               uint32_t(modulus.size()), exponent.empty() ? nullptr : exponent.data(),
                               uint32_t(exponent.size()), hasText ? text.c_str() : nullptr);
    KFileCloseArchiveQuietly(handle);
    std::printf("%u\n", result);
    return result == k_authenticationPassed ? 0 : k_exitFailed;
}

} // namespace DrqTool
