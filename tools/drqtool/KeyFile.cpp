/*
 * Reads an RSA key from a PEM file through OpenSSL, keeps the key object for the raw private-key
 * operation and copies its modulus and public exponent out as little-endian bytes. OpenSSL's
 * signing call works on big-endian numbers, so the operation reverses the block on the way in and
 * again on the way out. A load has to succeed before the numbers or the operation are of use.
 */
#include "tools/drqtool/KeyFile.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>

namespace DrqTool
{

namespace
{

std::string CryptoError(const char* what)
{
    char reason[256] = "";
    // Reports the oldest queued OpenSSL error and drops the others, so that a later failure does
    // not show a leftover from this one.
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    return std::string(what) + ": " + reason;
}

bool LittleEndian(EVP_PKEY* key, const char* name, std::vector<uint8_t>& out)
{
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return false;
    // BN_num_bytes gives the shortest length, hence no leading zeros: the exponent 65537 becomes
    // the three bytes 01 00 01.
    out.resize(size_t(BN_num_bytes(number)));
    bool ok = BN_bn2lebinpad(number, out.data(), int(out.size())) == int(out.size());
    BN_free(number);
    return ok;
}

} // namespace

KeyFile::~KeyFile()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

bool KeyFile::LoadPrivate(const std::string& path, std::string* error)
{
    return Load(path, true, error);
}

bool KeyFile::LoadPublic(const std::string& path, std::string* error)
{
    return Load(path, false, error);
}

bool KeyFile::Load(const std::string& path, bool isPrivate, std::string* error)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
    {
        *error = "cannot open key file " + path;
        return false;
    }
    // No passphrase callback: an encrypted key is refused rather than prompted for.
    EVP_PKEY* key = isPrivate ? PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char*>(""))
                              : PEM_read_PUBKEY(file, nullptr, nullptr, const_cast<char*>(""));
    std::fclose(file);
    if (!key)
    {
        *error = CryptoError(isPrivate ? "not an RSA private key" : "not an RSA public key");
        return false;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
    // The object owns the key from here, before its type is checked, so a key refused below is
    // still freed by the destructor or the next load.
    m_key = key;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || !LittleEndian(key, OSSL_PKEY_PARAM_RSA_N, m_modulus) ||
        !LittleEndian(key, OSSL_PKEY_PARAM_RSA_E, m_exponent))
    {
        *error = "not an RSA key: " + path;
        return false;
    }
    return true;
}

bool KeyFile::PrivateOperation(std::vector<uint8_t>& block, std::string* error) const
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(m_key), nullptr);
    std::vector<uint8_t> input(block.rbegin(), block.rend());
    std::vector<uint8_t> output(size_t(EVP_PKEY_get_size(static_cast<EVP_PKEY*>(m_key))));
    size_t outputSize = output.size();
    // RSA_NO_PADDING makes this the bare exponentiation, which needs an input exactly as long as
    // the modulus.
    bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(context, output.data(), &outputSize, input.data(), input.size()) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok)
    {
        *error = CryptoError("the private-key operation failed");
        return false;
    }
    output.resize(outputSize);
    std::reverse(output.begin(), output.end());
    // The bytes are little-endian again, so zeros added at the end do not change the number. block
    // is replaced only after success and is untouched on failure.
    output.resize(block.size(), 0);
    block = std::move(output);
    return true;
}

} // namespace DrqTool
