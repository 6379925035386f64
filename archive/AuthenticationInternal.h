// The pieces of KFileAuthenticateArchiveEx (KFile.h): the signature block's layout, the public
// key and the hasher that digests an archive while holding back its signature block. The
// public-key operation runs on the library's own big numbers.
//
// Threading: a SignatureHasher and an RsaKey belong to the thread that made them.
#pragma once

#include "archive/BigNumberInternal.h"
#include "archive/KFile.h"
#include "core/ByteBuffer.h"
#include "core/Digest.h"

#include <cstddef>
#include <cstdint>

namespace Velmoran::Darqa
{

// The tag that starts a signature block: "NGIS" in the stream, 0x5349474E as a little-endian word.
inline constexpr uint8_t k_signatureTag[4] = {'N', 'G', 'I', 'S'};

// The public key as big numbers. Not copyable.
struct RsaKey
{
    BigNumber m_modulus;
    BigNumber m_exponent;

    // A missing (null) number loads as 0.
    void Load(const uint8_t* modulus, uint32_t modulusSize, const uint8_t* exponent, uint32_t exponentSize);
    // Whether a check with this key can mean anything: a modulus of at least 2 and room for the
    // digest and the marker, and an exponent that is not 0.
    bool IsUsable(uint32_t modulusSize) const;
};

// bytes (size bytes, a little-endian number) = bytes ^ exponent mod modulus, zero-padded.
// False, with bytes unchanged, when the modulus is 0.
bool RsaPublicOperation(RsaKey& key, uint8_t* bytes, uint32_t size);

// The block a genuine signature decrypts to, for a modulus of size bytes (at least 21):
// the digest, the filler byte, and the marker byte last.
void BuildExpectedBlock(const uint8_t digest[k_sha1DigestSize], uint8_t* block, uint32_t size);

// Digests a stream while holding back its last (modulus size + 4) bytes, which are the signature
// block when the block is fed last. One per check; not copyable.
class SignatureHasher
{
public:
    SignatureHasher(uint32_t modulusSize, uint32_t exponentSize);
    SignatureHasher(const SignatureHasher&) = delete;
    SignatureHasher& operator=(const SignatureHasher&) = delete;

    void Update(const uint8_t* bytes, size_t count);
    // True when the held-back bytes are a signature block whose signature matches the digest
    // of everything before them under the key. Ends the hasher's use: call it once.
    bool Verify(const uint8_t* modulus, const uint8_t* exponent);

private:
    uint32_t m_modulusSize;
    uint32_t m_exponentSize;
    size_t m_heldBack = 0;
    size_t m_windowSize;
    ByteBuffer m_window;
    SHA1Context m_sha1;
};

} // namespace Velmoran::Darqa
