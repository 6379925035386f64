#include "archive/Authentication.h"

#include "archive/KeySettings.h"

#include <algorithm>
#include <cstring>

namespace Velmoran::Darqa
{

void RsaKey::Load(const uint8_t* modulus, uint32_t modulusSize, const uint8_t* exponent,
                  uint32_t exponentSize)
{
    BigLoadBytes(m_modulus.m_value, modulus, modulus ? modulusSize : 0);
    BigLoadBytes(m_exponent.m_value, exponent, exponent ? exponentSize : 0);
}

bool RsaKey::IsUsable(uint32_t modulusSize) const
{
    // A shorter modulus has no room for the digest and the marker, a modulus below 2 leaves
    // nothing to compare, and the arithmetic must never divide by a zero modulus.
    if (modulusSize < k_sha1DigestSize + 1)
        return false;
    BigDigits two;
    two.Set(0, 2);
    return BigCompare(m_modulus.m_value, two) >= 0 && !m_exponent.m_value.IsZero();
}

bool RsaPublicOperation(RsaKey& key, uint8_t* bytes, uint32_t size)
{
    BigNumber& work = key.m_modulus;
    BigTemporary signature(work);
    BigTemporary message(work);
    BigLoadBytes(*signature, bytes, size);
    if (!BigModExp(work, *message, *signature, key.m_exponent.m_value, key.m_modulus.m_value))
        return false;
    std::memcpy(bytes, BigExportBytes(work, *message, size), size);
    return true;
}

void BuildExpectedBlock(const uint8_t digest[k_sha1DigestSize], uint8_t* block, uint32_t size)
{
    std::memcpy(block, digest, k_sha1DigestSize);
    std::fill(block + k_sha1DigestSize, block + size - 1, k_signatureFiller);
    block[size - 1] = k_signatureMarker;
}

SignatureHasher::SignatureHasher(uint32_t modulusSize, uint32_t exponentSize)
    : m_modulusSize(modulusSize), m_exponentSize(exponentSize), m_windowSize(size_t(modulusSize) + 4)
{
    m_window.Resize(uint32_t(m_windowSize));
    std::fill_n(m_window.Data(), m_windowSize, uint8_t(0));
    SHA1Init(&m_sha1);
}

void SignatureHasher::Update(const uint8_t* bytes, size_t count)
{
    uint8_t* window = m_window.Data();
    if (count < m_windowSize)
    {
        if (m_heldBack + count > m_windowSize)
        {
            size_t release = m_heldBack + count - m_windowSize;
            SHA1Update(&m_sha1, window, release);
            std::memmove(window, window + release, m_heldBack - release);
            m_heldBack -= release;
        }
        std::memcpy(window + m_heldBack, bytes, count);
        m_heldBack += count;
        return;
    }
    SHA1Update(&m_sha1, window, m_heldBack);
    SHA1Update(&m_sha1, bytes, count - m_windowSize);
    std::memcpy(window, bytes + count - m_windowSize, m_windowSize);
    m_heldBack = m_windowSize;
}

bool SignatureHasher::Verify(const uint8_t* modulus, const uint8_t* exponent)
{
    if (m_heldBack != m_windowSize || std::memcmp(m_window.Data(), k_signatureTag, 4) != 0)
        return false;
    RsaKey key;
    key.Load(modulus, m_modulusSize, exponent, m_exponentSize);
    if (!key.IsUsable(m_modulusSize))
        return false;

    uint8_t digest[k_sha1DigestSize];
    SHA1Final(&m_sha1, digest);
    ByteBuffer expected(m_modulusSize);
    BuildExpectedBlock(digest, expected.Data(), m_modulusSize);
    ByteBuffer signature(m_modulusSize);
    std::memcpy(signature.Data(), m_window.Data() + 4, m_modulusSize);
    if (!RsaPublicOperation(key, signature.Data(), m_modulusSize))
        return false;
    return std::memcmp(signature.Data(), expected.Data(), m_modulusSize) == 0;
}

} // namespace Velmoran::Darqa
