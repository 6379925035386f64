// Message digests (SHA-1, MD5) and the zlib checksums (Adler-32, CRC-32) with the program's
// argument order: data first, starting value last.
// No shared state: a context belongs to one caller at a time and may be copied to take an
// intermediate digest; the one-shot functions are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Velmoran
{

struct SHA1Context
{
    uint32_t m_count[2]; // bit count, high word first
    uint32_t m_state[5];
    uint8_t m_buffer[64];
};

struct MD5Context
{
    uint32_t m_count[2]; // bit count, low word first
    uint32_t m_state[4];
    uint8_t m_buffer[64];
};

constexpr size_t k_sha1DigestSize = 20;
constexpr size_t k_md5DigestSize = 16;

void SHA1Init(SHA1Context* context);
void SHA1Update(SHA1Context* context, const void* data, size_t size);
// Pads and writes the 20-byte digest; the context is not reset.
void SHA1Final(SHA1Context* context, uint8_t digest[20]);
void SHA1Digest(uint8_t digest[20], const void* data, size_t size);
// Hashes whole 64-byte blocks into the chaining words.
void SHA1Transform(uint32_t state[5], const uint8_t* blocks, size_t blockCount);

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t size);
// Pads and writes the 16-byte digest; the context is not reset.
void MD5Final(MD5Context* context, uint8_t digest[16]);
void MD5Digest(uint8_t digest[16], const void* data, size_t size);
void MD5Transform(uint32_t state[4], const uint8_t* blocks, size_t blockCount);

// Continue a checksum from start (1 starts a new Adler-32, 0 a new CRC-32).
uint32_t ComputeAdler32(const void* data, size_t size, uint32_t start);
uint32_t ComputeCRC32(const void* data, size_t size, uint32_t start);

// A text of exactly 32 characters into the digest, two characters a byte, high nibble first
// (characters that are not hexadecimal digits count as 0). Any other text leaves the digest as it
// was; nothing is reported.
void ParseMD5Hex(std::array<uint8_t, k_md5DigestSize>& digest, const char* text);

} // namespace Velmoran
