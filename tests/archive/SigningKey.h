// Test helper: an RSA key pair made with `openssl genrsa` in a private folder, and signature
// blocks over given content made with the raw private-key operation of `openssl pkeyutl`, the way a publisher
// signs archives. No key outlives the test.
#pragma once

#include "ToolRunner.h"
#include "archive/AuthenticationInternal.h"
#include "core/Digest.h"
#include "tests/support/HexText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace Velmoran::Testing
{

class SigningKey
{
public:
    SigningKey(const TempDir& dir, int bits, const std::string& name = "key")
        : m_dir(dir), m_private(dir / (name + ".pem")), m_public(dir / (name + ".pub.pem"))
    {
        if (RunTool({"openssl", "genrsa", "-out", m_private, std::to_string(bits)}) != 0 ||
            RunTool({"openssl", "rsa", "-in", m_private, "-pubout", "-out", m_public}) != 0 ||
            RunTool({"openssl", "rsa", "-in", m_private, "-noout", "-modulus"}, "/dev/null",
                    dir / (name + ".modulus")) != 0)
        {
            ADD_FAILURE() << "openssl could not make a key";
            return;
        }
        Bytes text = ReadBytes(dir / (name + ".modulus"));
        std::string hex(text.begin(), text.end());
        hex = hex.substr(hex.find('=') + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
            hex.pop_back();
        m_modulus = Velmoran::Testing::FromHex(hex);
        std::reverse(m_modulus.begin(), m_modulus.end());
        m_exponent = {0x01, 0x00, 0x01, 0x00};
    }

    const Bytes& Modulus() const { return m_modulus; }
    const Bytes& Exponent() const { return m_exponent; }
    const std::string& PrivatePath() const { return m_private; }
    const std::string& PublicPath() const { return m_public; }

    // "NGIS" and the little-endian signature of content's SHA-1 digest.
    Bytes SignatureBlock(const Bytes& content) const
    {
        uint8_t digest[Velmoran::k_sha1DigestSize];
        Velmoran::SHA1Digest(digest, content.data(), content.size());
        Bytes block(m_modulus.size());
        Velmoran::Darqa::BuildExpectedBlock(digest, block.data(), uint32_t(block.size()));
        std::reverse(block.begin(), block.end());
        WriteBytes(m_dir / "block.bin", block);
        // The raw private-key operation; "-sign" insists on a digest-sized input.
        if (RunTool({"openssl", "pkeyutl", "-decrypt", "-inkey", m_private, "-pkeyopt",
                     "rsa_padding_mode:none", "-in", m_dir / "block.bin", "-out", m_dir / "signature.bin"}) !=
            0)
        {
            ADD_FAILURE() << "openssl could not sign";
            return {};
        }
        Bytes signature = ReadBytes(m_dir / "signature.bin");
        std::reverse(signature.begin(), signature.end());
        signature.resize(m_modulus.size(), 0);
        Bytes out(std::begin(Velmoran::Darqa::k_signatureTag), std::end(Velmoran::Darqa::k_signatureTag));
        out.insert(out.end(), signature.begin(), signature.end());
        return out;
    }

private:
    const TempDir& m_dir;
    std::string m_private;
    std::string m_public;
    Bytes m_modulus;
    Bytes m_exponent;
};

} // namespace Velmoran::Testing
