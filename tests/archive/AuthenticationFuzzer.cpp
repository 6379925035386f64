// Fuzzes the signature check with random keys of random sizes and random streams cut into
// random pieces, on its own and over an archive whose end falls anywhere: it must never crash,
// hang or touch memory it does not own, whatever the modulus (short, zero, one, even) or the
// exponent (empty, zero, long). The public-key operation's result is also held to the division
// identity, so wrong arithmetic aborts.
#include "archive/ArchiveFormatInternal.h"
#include "archive/AuthenticationInternal.h"
#include "archive/BigNumberInternal.h"
#include "archive/KFile.h"
#include "platform/ByteOrder.h"
#include "tests/support/IOMemoryUnit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Velmoran::Darqa;
using Velmoran::StoreLittle32;

namespace
{

// Reads the input front to back; past its end every byte is 0.
class Input
{
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::vector<std::uint8_t> Bytes(std::size_t count)
    {
        std::vector<std::uint8_t> out(count, 0);
        for (std::uint8_t& byte : out)
            byte = Byte();
        return out;
    }
    std::vector<std::uint8_t> Rest()
    {
        std::vector<std::uint8_t> out(m_data + std::min(m_at, m_size), m_data + m_size);
        m_at = m_size;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The result must lie below the modulus; with exponent 1 it must be the remainder of the
// signature, and quotient times modulus plus remainder must give the signature back.
void CheckPublicOperation(const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent,
                          std::vector<std::uint8_t> signature)
{
    RsaKey key;
    key.Load(modulus.data(), std::uint32_t(modulus.size()), exponent.data(), std::uint32_t(exponent.size()));
    if (key.m_modulus.m_value.IsZero())
        return;
    std::vector<std::uint8_t> original = signature;
    if (!RsaPublicOperation(key, signature.data(), std::uint32_t(signature.size())))
        std::abort();
    BigDigits result, m;
    BigLoadBytes(result, signature.data(), signature.size());
    BigLoadBytes(m, modulus.data(), modulus.size());
    BigDigits e, s, q, r, back;
    BigLoadBytes(e, exponent.data(), exponent.size());
    // A zero exponent gives 1 by definition, unreduced; the check refuses such keys anyway.
    if (!e.IsZero() && BigCompare(result, m) >= 0)
        std::abort();
    BigDigits one;
    BigSetOne(one);
    if (BigCompare(e, one) != 0)
        return;
    BigNumber scratch;
    BigLoadBytes(s, original.data(), original.size());
    if (!BigDivMod(scratch, &q, &r, s, m) || BigCompare(r, result) != 0)
        std::abort();
    // q * m + r must give s back.
    BigMultiply(scratch, back, q, m);
    BigDigits total;
    std::uint64_t carry = 0;
    for (std::uint32_t i = 0; i < std::max(back.Length(), r.Length()) + 1; ++i)
    {
        std::uint64_t t = std::uint64_t(back.Get(i)) + r.Get(i) + carry;
        total.Set(i, std::uint32_t(t));
        carry = t >> 32;
    }
    if (BigCompare(total, s) != 0 || scratch.m_poolUsed != 0)
        std::abort();
}

// The whole check on an archive whose end falls where the input says: inside the stream with a
// block behind it, right at the stream's end, or short of a whole block. The answer must be one
// of the three codes and agree with the returned value.
void CheckArchive(const std::vector<std::uint8_t>& stream, std::uint32_t tableOffset,
                  const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent)
{
    std::vector<std::uint8_t> bytes(44, 0);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    // A version 1 header with a one-entry hash table and a one-entry block table at tableOffset.
    const std::uint32_t fields[] = {
        k_archiveMagic, 44, 0, 1 | (3u << 16), tableOffset, tableOffset + 16, 1, 1, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        StoreLittle32(bytes.data() + 4 * i, fields[i]);
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::move(bytes));
    unit->SetLogging(false);
    KFileArchiveHandle archive = nullptr;
    if (KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, k_openHeaderAtStart, &archive))
    {
        std::uint32_t result = 99;
        bool passed = KFileAuthenticateArchiveEx(
            archive, &result, modulus.empty() ? nullptr : modulus.data(), std::uint32_t(modulus.size()),
            exponent.empty() ? nullptr : exponent.data(), std::uint32_t(exponent.size()), nullptr);
        if ((result != k_authenticationNotChecked && result != k_authenticationFailed &&
             result != k_authenticationPassed) ||
            passed != (result == k_authenticationPassed))
            std::abort();
        KFileCloseArchiveQuietly(archive);
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 8192)
        return 0;
    Input input(data, size);
    // Key sizes from nothing up to 4096 bits; exponents stay short enough to keep runs fast.
    std::uint32_t modulusSize = (std::uint32_t(input.Byte()) << 8 | input.Byte()) % 513;
    std::uint32_t exponentSize = input.Byte() % 9;
    std::uint32_t piece = 1 + input.Byte();
    std::uint8_t choices = input.Byte();
    bool tagged = choices & 1;
    std::uint32_t tableOffset = std::uint32_t(input.Byte()) << 8 | input.Byte();
    std::vector<std::uint8_t> modulus = input.Bytes(modulusSize);
    std::vector<std::uint8_t> exponent = input.Bytes(exponentSize);
    std::vector<std::uint8_t> stream = input.Rest();
    if (tagged && stream.size() >= std::size_t(modulusSize) + 4)
        std::memcpy(stream.data() + stream.size() - modulusSize - 4, k_signatureTag, 4);

    SignatureHasher hasher(modulusSize, exponentSize);
    for (std::size_t at = 0; at < stream.size(); at += piece)
        hasher.Update(stream.data() + at, std::min<std::size_t>(piece, stream.size() - at));
    hasher.Verify(modulus.empty() ? nullptr : modulus.data(), exponent.empty() ? nullptr : exponent.data());

    if (!modulus.empty())
    {
        std::vector<std::uint8_t> signature(modulus.size());
        for (std::size_t i = 0; i < signature.size(); ++i)
            signature[i] = i < stream.size() ? stream[i] : std::uint8_t(i);
        CheckPublicOperation(modulus, exponent, std::move(signature));
    }
    CheckArchive(stream, 44 + tableOffset % (stream.size() + 64), modulus, exponent);
    return 0;
}
