/*
 * Checks the signature that follows an archive's bytes, and offers the two steps that put one
 * there. The digest covers the file from the archive header to the archive's end, then an optional
 * text; a tag and the signature lie right behind that end and are not part of it. SignatureHasher
 * takes all of this as one stream and holds back its tail, which Verify compares with the block
 * BuildExpectedBlock makes from the digest. For signing, KFileGetSignatureDigestBlock delivers
 * that same block, and KFileWriteSignatureBlock stores the signature made from it.
 */
#include "archive/AuthenticationInternal.h"

#include "archive/ArchiveInternal.h"
#include "archive/KFile.h"
#include "archive/KeySettings.h"
#include "core/IOUnit.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Velmoran::Darqa
{

// A null pointer counts as no bytes whatever its size says, so it is never read; IsUsable must
// judge the result before the key is used.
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

// Raises the number in bytes to the key's exponent modulo its modulus and writes the result back
// over it. The temporaries are set up from the key's own modulus number, which is why key is not
// const. When the exponentiation fails, nothing is written back.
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

// With size 256 the digest takes bytes 0 to 19, the filler 20 to 254 and the marker byte 255. size
// must be at least 21, or the filler's range would end before it starts; callers ensure this
// through IsUsable or the smallest size they accept.
void BuildExpectedBlock(const uint8_t digest[k_sha1DigestSize], uint8_t* block, uint32_t size)
{
    std::memcpy(block, digest, k_sha1DigestSize);
    std::fill(block + k_sha1DigestSize, block + size - 1, k_signatureFiller);
    block[size - 1] = k_signatureMarker;
}

// The window has room for the 4-byte tag and one signature as long as the modulus.
SignatureHasher::SignatureHasher(uint32_t modulusSize, uint32_t exponentSize)
    : m_modulusSize(modulusSize), m_exponentSize(exponentSize), m_windowSize(size_t(modulusSize) + 4)
{
    m_window.Resize(uint32_t(m_windowSize));
    std::fill_n(m_window.Data(), m_windowSize, uint8_t(0));
    SHA1Init(&m_sha1);
}

// Bytes enter the digest once they can no longer belong to the last m_windowSize bytes of the
// stream, so the caller need not say where the signature begins. How the stream is cut into calls
// does not change the outcome.
void SignatureHasher::Update(const uint8_t* bytes, size_t count)
{
    uint8_t* window = m_window.Data();
    if (count < m_windowSize)
    {
        if (m_heldBack + count > m_windowSize)
        {
            // With a window of 260 that is full and 100 new bytes, the oldest 100 are hashed, the
            // other 160 move to the front and the new ones follow. As count is below the window
            // size here, release stays below m_heldBack.
            size_t release = m_heldBack + count - m_windowSize;
            SHA1Update(&m_sha1, window, release);
            std::memmove(window, window + release, m_heldBack - release);
            m_heldBack -= release;
        }
        std::memcpy(window + m_heldBack, bytes, count);
        m_heldBack += count;
        return;
    }
    // A piece at least as long as the window pushes out everything held, which must be hashed
    // first to keep stream order. Of 65536 bytes, 65276 are then hashed and the last 260 kept.
    SHA1Update(&m_sha1, window, m_heldBack);
    SHA1Update(&m_sha1, bytes, count - m_windowSize);
    std::memcpy(window, bytes + count - m_windowSize, m_windowSize);
    m_heldBack = m_windowSize;
}

// Call this once, after the last Update: SHA1Final ends the running digest. modulus and exponent
// must have the sizes given to the constructor. A stream shorter than the window, or one whose
// window does not start with the tag, fails before any key arithmetic.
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
    // The tag's 4 bytes are skipped, leaving exactly the signature.
    std::memcpy(signature.Data(), m_window.Data() + 4, m_modulusSize);
    if (!RsaPublicOperation(key, signature.Data(), m_modulusSize))
        return false;
    return std::memcmp(signature.Data(), expected.Data(), m_modulusSize) == 0;
}

} // namespace Velmoran::Darqa

namespace
{

// A 4096-bit modulus is the largest a publisher signs with. Keys come from file lists, and a
// larger modulus or an exponent longer than the modulus would hold the archive's mutex for
// most of a minute, so such keys are refused unread as not authentic.
constexpr uint32_t k_maxModulusSize = 512;
// Reading in pieces keeps memory use independent of the archive's size.
constexpr uint32_t k_hashPieceSize = 65536;

void FailNotAuthentic(uint32_t* result)
{
    *result = k_authenticationFailed;
    Velmoran::Darqa::SetArchiveError(KFILE_ERROR_NOT_AUTHENTICATED,
                                     "KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED");
}

} // namespace

// Returns true just for a matching signature. On false, result tells a check that failed from one
// that could not be made, which stays k_authenticationNotChecked.
bool KFileAuthenticateArchiveEx(KFileArchiveHandle handle, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusSize, const uint8_t* exponent, uint32_t exponentSize,
                                const char* text)
{
    using namespace Velmoran;
    using namespace Velmoran::Darqa;
    bool noModulus = !modulus || modulusSize == 0;
    bool noExponent = !exponent || exponentSize == 0;
    // The built-in key stands in when both halves are absent; a single missing half is not filled
    // in from it, as halves of two keys do not belong together.
    if (noModulus && noExponent)
    {
        modulus = k_defaultModulus;
        modulusSize = k_defaultModulusSize;
        exponent = k_defaultExponent;
        exponentSize = k_defaultExponentSize;
    }
    uint32_t local = 0;
    if (!result)
        result = &local;
    *result = k_authenticationNotChecked;

    ArchiveLock lock(handle);
    if (!lock)
        return false;
    Archive* archive = lock.Get();
    // A view shows part of its parent, whose bytes are what was signed.
    ArchiveLock parentLock(TableArchive(archive), ArchiveLock::AlreadyHeld{});
    archive = parentLock.Get();
    // Without a base unit there is nothing to read, and pending changes are refused too; result
    // keeps its not-checked value.
    if (!archive->m_baseUnit || archive->m_pendingChanges)
        return false;
    if (modulusSize > k_maxModulusSize || exponentSize > modulusSize)
    {
        FailNotAuthentic(result);
        return false;
    }

    SignatureHasher hasher(modulusSize, exponentSize);
    std::vector<uint8_t> piece(k_hashPieceSize);
    for (uint64_t at = archive->m_headerPosition; at < archive->m_archiveEnd;)
    {
        uint32_t size = uint32_t(std::min<uint64_t>(k_hashPieceSize, archive->m_archiveEnd - at));
        // A failed read leaves the digest short, so the check below fails as not authentic.
        if (!ReadArchiveBytes(archive, at, piece.data(), size))
            break;
        hasher.Update(piece.data(), size);
        at += size;
    }
    // The text is hashed without its terminating zero and has to come between the archive and the
    // signature, the order KFileGetSignatureDigestBlock uses.
    if (text)
        hasher.Update(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    // Tag and signature fill the hasher's window exactly, so this last Update pushes all archive
    // and text bytes still held into the digest. If the read fails, result stays at not checked.
    std::vector<uint8_t> block(size_t(modulusSize) + 4);
    if (!ReadArchiveBytes(archive, archive->m_archiveEnd, block.data(), uint32_t(block.size())))
        return false;
    hasher.Update(block.data(), block.size());
    if (hasher.Verify(modulus, exponent))
    {
        *result = k_authenticationPassed;
        return true;
    }
    FailNotAuthentic(result);
    return false;
}

namespace
{

// Runs a signing step on the archive file behind handle (the parent of a view), under its lock:
// an open archive file with no changes pending, since a rewrite would move its end. size is the
// signature's, which must fit what a check accepts.
template <class Step>
bool WithSignableArchive(KFileArchiveHandle handle, uint32_t size, uint32_t smallest, Step step)
{
    using namespace Velmoran::Darqa;
    ArchiveLock lock(handle);
    if (!lock)
        return false;
    ArchiveLock parentLock(TableArchive(lock.Get()), ArchiveLock::AlreadyHeld{});
    Archive* archive = parentLock.Get();
    // The step runs with both locks held, so what is tested here still holds while it works.
    if (size < smallest || size > k_maxModulusSize || !archive->m_baseUnit || archive->m_pendingChanges)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    return step(archive);
}

} // namespace

// Nothing has to be held back here, since reading stops at the archive's end, so a plain SHA-1
// context replaces SignatureHasher. Unlike in the check, a failed read ends the call with an
// error, and block is written only once the digest is complete.
bool KFileGetSignatureDigestBlock(KFileArchiveHandle handle, uint8_t* block, uint32_t size, const char* text)
{
    using namespace Velmoran;
    using namespace Velmoran::Darqa;
    // A size of 0 is below the smallest one accepted, so a null block is reported as an invalid
    // parameter.
    if (!block)
        size = 0;
    return WithSignableArchive(handle, size, k_sha1DigestSize + 1, [&](Archive* archive) {
        SHA1Context context;
        SHA1Init(&context);
        std::vector<uint8_t> piece(k_hashPieceSize);
        for (uint64_t at = archive->m_headerPosition; at < archive->m_archiveEnd;)
        {
            uint32_t count = uint32_t(std::min<uint64_t>(k_hashPieceSize, archive->m_archiveEnd - at));
            if (!ReadArchiveBytes(archive, at, piece.data(), count))
            {
                SetArchiveLastError(KFILE_ERROR_MEDIA_READ);
                return false;
            }
            SHA1Update(&context, piece.data(), count);
            at += count;
        }
        if (text)
            SHA1Update(&context, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
        uint8_t digest[k_sha1DigestSize];
        SHA1Final(&context, digest);
        BuildExpectedBlock(digest, block, size);
        return true;
    });
}

// Tag and signature go out as one piece at the archive's end, where the check looks for them: a
// 256-byte signature makes 260 bytes. m_archiveEnd is not moved, so a second call writes over the
// first signature instead of adding another.
bool KFileWriteSignatureBlock(KFileArchiveHandle handle, const uint8_t* signature, uint32_t size)
{
    using namespace Velmoran::Darqa;
    if (!signature)
        size = 0;
    return WithSignableArchive(handle, size, 1, [&](Archive* archive) {
        if (!(archive->m_openFlags & k_openForWriting))
        {
            SetArchiveLastError(KFILE_ERROR_ACCESS_DENIED);
            return false;
        }
        std::vector<uint8_t> block(std::begin(k_signatureTag), std::end(k_signatureTag));
        block.insert(block.end(), signature, signature + size);
        // The unit takes a signed offset, so an end beyond INT64_MAX is refused before the cast
        // could turn it negative. Success also requires the flush to succeed.
        if (archive->m_archiveEnd > uint64_t(INT64_MAX) ||
            !archive->m_baseUnit->Write(block.data(), int64_t(archive->m_archiveEnd), uint32_t(block.size())) ||
            !archive->m_baseUnit->Flush())
        {
            SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
            return false;
        }
        return true;
    });
}
