/*
 * Computes the name hashes and file keys of the archive format and runs its word cipher in place.
 * HashArchiveName is the base: HashArchiveNamePair joins two of its kinds, and GetFileKey starts
 * from another to make a key of the form DecipherWords and EncipherWords take. Both of those run
 * one template, so their key and state sequences cannot drift apart. NameHash64 stands apart: it
 * folds names to lower case instead of upper and hashes them with Lookup3HashLittle2.
 */
#include "archive/NameHashInternal.h"

#include "archive/FormatConstantsInternal.h"
#include "platform/ByteOrder.h"

#include <array>

namespace Velmoran::Darqa
{

namespace
{

// Any of these block flags means the file is enciphered; the key-adjusted flag mixes the
// file's position and size into its key.
constexpr std::uint32_t k_keyAdjustedFlag = 0x00020000U;

// Built at compile time. Bytes outside 'a' to 'z' and '/' map to themselves, so non-ASCII letters
// stay case-sensitive.
constexpr std::array<std::uint8_t, 256> MakeNameCaseTable()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        table[i] = static_cast<std::uint8_t>(i);
    }
    for (unsigned c = 'a'; c <= 'z'; ++c)
    {
        table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
    }
    table['/'] = '\\';
    return table;
}

constexpr std::array<std::uint8_t, 256> k_nameCaseTable = MakeNameCaseTable();

// The cipher uses the 256 words from index 1024 on, just past the four groups (0 to 1023) that
// name hashes select.
constexpr std::uint32_t k_cipherGroup = 1024;

std::uint32_t NextKey(std::uint32_t key)
{
    // The upper 21 bits of the key move to the bottom and its inverted low 11 bits go to the top.
    // The step is added before the OR, so the grouping matters.
    return ((~key << 21) + k_keyStep) | (key >> 11);
}

// Both directions walk the same state sequence, which is driven by the plain word.
template <bool Encipher>
void RunCipher(void* buffer, std::size_t byteCount, std::uint32_t key)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t state = k_hashSeed2;
    // A buffer of 10 bytes has words at 0 and 4; bytes 8 and 9 are not touched.
    for (std::size_t offset = 0; offset + 4 <= byteCount; offset += 4)
    {
        state += k_scrambleTable[k_cipherGroup + (key & 0xFF)];
        const std::uint32_t word = LoadLittle32(bytes + offset);
        // The plain word is kept before the store overwrites it, because the next state depends on
        // it in both directions.
        const std::uint32_t plain = Encipher ? word : word ^ (key + state);
        StoreLittle32(bytes + offset, Encipher ? word ^ (key + state) : plain);
        key = NextKey(key);
        state = plain + state * k_stateMultiplier + k_stateAddend;
    }
}

std::uint32_t Rotate(std::uint32_t x, int k)
{
    // k must be 1 to 31; 0 would shift by 32, which is undefined for a 32-bit value.
    return (x << k) | (x >> (32 - k));
}

// The order of the steps and the rotation counts define the hash, and sums wrap modulo 2^32. Any
// change here alters the hash of every input longer than 12 bytes.
void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c)
{
    a -= c;
    a ^= Rotate(c, 4);
    c += b;
    b -= a;
    b ^= Rotate(a, 6);
    a += c;
    c -= b;
    c ^= Rotate(b, 8);
    b += a;
    a -= c;
    a ^= Rotate(c, 16);
    c += b;
    b -= a;
    b ^= Rotate(a, 19);
    a += c;
    c -= b;
    c ^= Rotate(b, 4);
    b += a;
}

void Final(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c)
{
    c ^= b;
    c -= Rotate(b, 14);
    a ^= c;
    a -= Rotate(c, 11);
    b ^= a;
    b -= Rotate(a, 25);
    c ^= b;
    c -= Rotate(b, 16);
    a ^= c;
    a -= Rotate(c, 4);
    b ^= a;
    b -= Rotate(a, 14);
    c ^= b;
    c -= Rotate(b, 24);
}

// Adds up to four bytes as one little-endian word.
std::uint32_t PartialWord(const std::uint8_t* p, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        // The bytes 0x41, 0x42 give 0x4241. Absent bytes count as zero and are not read, so the
        // input needs no padding.
        value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }
    return value;
}

} // namespace

std::uint32_t HashArchiveName(const char* name, std::uint32_t kind)
{
    std::uint32_t s1 = k_hashSeed1;
    std::uint32_t s2 = k_hashSeed2;
    if (name == nullptr)
    {
        return s1;
    }
    // Kind 2 starts at word 512. The mask keeps a larger kind inside the four groups.
    const std::uint32_t* group = k_scrambleTable + 256 * (kind & 3);
    // Read as unsigned bytes, so values above 0x7F cannot become negative table indexes.
    for (const auto* p = reinterpret_cast<const std::uint8_t*>(name); *p != 0; ++p)
    {
        const std::uint32_t c = k_nameCaseTable[*p];
        s1 = (s1 + s2) ^ group[c];
        // Uses the s1 just updated above, so these two lines cannot trade places.
        s2 = c + s1 + s2 * k_stateMultiplier + k_stateAddend;
    }
    return s1;
}

std::uint64_t HashArchiveNamePair(const char* name)
{
    return (static_cast<std::uint64_t>(HashArchiveName(name, k_hashNameA)) << 32) |
           HashArchiveName(name, k_hashNameB);
}

std::uint32_t GetFileKey(const char* name, std::uint32_t blockFlags, std::uint64_t dataPosition,
                         std::uint32_t fileSize, std::uint64_t headerPosition)
{
    const char* component = name != nullptr ? name : "";
    // Restarts the component after each separator: "a/b\c.txt" leaves "c.txt", and a name ending
    // in a separator leaves an empty component.
    for (const char* p = component; *p != 0; ++p)
    {
        if (*p == '/' || *p == '\\')
        {
            component = p + 1;
        }
    }
    std::uint32_t key = HashArchiveName(component, k_hashFileKey);
    if ((blockFlags & k_keyAdjustedFlag) != 0)
    {
        // The subtraction wraps modulo 2^32, so only the distance counts: data at 0x100000220 with
        // the header at 0x100000200 gives 0x20.
        const auto offset =
            static_cast<std::uint32_t>(dataPosition) - static_cast<std::uint32_t>(headerPosition);
        key = (key + offset) ^ fileSize;
    }
    return key;
}

void DecipherWords(void* buffer, std::size_t byteCount, std::uint32_t key)
{
    RunCipher<false>(buffer, byteCount, key);
}

void EncipherWords(void* buffer, std::size_t byteCount, std::uint32_t key)
{
    RunCipher<true>(buffer, byteCount, key);
}

void Lookup3HashLittle2(const void* data, std::size_t length, std::uint32_t* primary,
                        std::uint32_t* secondary)
{
    const auto* k = static_cast<const std::uint8_t*>(data);
    std::uint32_t a = 0xDEADBEEFU + static_cast<std::uint32_t>(length) + *primary;
    std::uint32_t b = a;
    std::uint32_t c = a + *secondary;
    // Strictly greater, so the last 1 to 12 bytes are left for Final: 24 bytes take one Mix and
    // leave 12.
    while (length > 12)
    {
        a += LoadLittle32(k);
        b += LoadLittle32(k + 4);
        c += LoadLittle32(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only reached with empty input, which skips Final as lookup3 does.
    if (length == 0)
    {
        *primary = c;
        *secondary = b;
        return;
    }
    // With 10 bytes left, a and b take four each and c takes two.
    a += PartialWord(k, length < 4 ? length : 4);
    if (length > 4)
    {
        b += PartialWord(k + 4, length < 8 ? length - 4 : 4);
    }
    if (length > 8)
    {
        c += PartialWord(k + 8, length - 8);
    }
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}

std::uint64_t NameHash64(const char* name)
{
    // Needs no terminator, since the length is passed along; for an empty name it stays unset and
    // is not read.
    char folded[1024];
    std::size_t length = 0;
    if (name != nullptr)
    {
        for (; length < sizeof folded - 1 && name[length] != 0; ++length)
        {
            char c = name[length];
            if (c >= 'A' && c <= 'Z')
            {
                c = static_cast<char>(c - 'A' + 'a');
            }
            else if (c == '/')
            {
                c = '\\';
            }
            folded[length] = c;
        }
    }
    // These starting values are part of the hash; other values would give different keys for the
    // same names.
    std::uint32_t primary = 2;
    std::uint32_t secondary = 1;
    Lookup3HashLittle2(folded, length, &primary, &secondary);
    return (static_cast<std::uint64_t>(secondary) << 32) | primary;
}

} // namespace Velmoran::Darqa
