// RSA keys read from PEM files for the developer tool's sign and verify commands: the public
// numbers as the little-endian byte strings the archive check takes, and the raw private-key
// operation that turns an expected block into a signature. Keys never leave the process and
// nothing here logs them.
// Threading: a KeyFile belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DrqTool
{

class KeyFile
{
public:
    KeyFile() = default;
    ~KeyFile();
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    // Loads an RSA private key (PKCS#1 or PKCS#8 PEM, unencrypted) or a public key; false with
    // a reason in *error.
    bool LoadPrivate(const std::string& path, std::string* error);
    bool LoadPublic(const std::string& path, std::string* error);

    // The modulus and the public exponent, least significant byte first, without leading zeros.
    const std::vector<uint8_t>& Modulus() const { return m_modulus; }
    const std::vector<uint8_t>& Exponent() const { return m_exponent; }

    // block (modulus-size bytes, little-endian number, below the modulus) raised to the private
    // exponent, in place. Needs a private key.
    bool PrivateOperation(std::vector<uint8_t>& block, std::string* error) const;

private:
    bool Load(const std::string& path, bool isPrivate, std::string* error);

    void* m_key = nullptr;
    std::vector<uint8_t> m_modulus;
    std::vector<uint8_t> m_exponent;
};

} // namespace DrqTool
