/*
 * Computes SHA-1 and MD5 digests, incrementally or in one call, and wraps zlib's Adler-32 and
 * CRC-32. Both digests take the same path: Init sets the state, Update counts the bits and hands
 * the bytes to Feed, which passes whole 64-byte blocks to a transform, and Final pads through
 * Update and writes the state out as bytes. A context must go through Init, then Updates, then one
 * Final. SHA-1 has a portable and a processor-assisted transform that give the same result, and
 * the choice between them, made once per process, is the only state kept here outside the callers'
 * contexts.
 */
#include "core/Digest.h"

#include "core/DigestInternal.h"
#include "core/String.h"
#include "platform/ByteOrder.h"

#include <atomic>
#include <cstring>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// The intrinsics exist only on x86. Elsewhere the macro stays undefined, the #if below reads it as
// 0, and the plain fallbacks are built instead.
#define VELMORAN_SHA1_HARDWARE 1
#endif

namespace Velmoran
{

namespace
{

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The callers here pass constants from 1 to 30.
inline uint32_t RotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// Adds size bytes to a 64-bit bit count kept as two words.
inline void AddBits(uint32_t& low, uint32_t& high, size_t size)
{
    // The two words are joined so that the carry crosses between them: low 0xFFFFFFF8 and high 0
    // plus one byte (8 bits) gives low 0 and high 1. The count wraps modulo 2^64.
    const uint64_t bits = (uint64_t(high) << 32 | low) + uint64_t(size) * 8;
    low = uint32_t(bits);
    high = uint32_t(bits >> 32);
}

// Block buffering shared by both digests: fills the partial block, hashes whole blocks straight
// from the input, keeps the rest. used is the number of bytes already waiting in the buffer.
template <typename Transform>
void Feed(uint32_t* state, uint8_t* buffer, size_t used, const uint8_t* data, size_t size,
          Transform transform)
{
    // used must be 0 to 63 and must be the count from before this input was added. For example,
    // used 60 and size 200: 4 bytes complete the buffered block, 192 go through as three blocks,
    // and the last 4 are kept.
    if (used)
    {
        const size_t room = 64 - used;
        if (size < room)
        {
            // The block is still not full, so the bytes are appended and nothing is hashed. Going
            // on from here would copy them again to the start of the buffer, over the bytes
            // already waiting.
            std::memcpy(buffer + used, data, size);
            return;
        }
        std::memcpy(buffer + used, data, room);
        transform(state, buffer, 1);
        data += room;
        size -= room;
    }
    if (size >= 64)
    {
        transform(state, data, size / 64);
        // Clearing the low six bits rounds size down to a multiple of 64: 196 moves data on by
        // 192, and the mask below leaves 4.
        data += size & ~size_t{63};
        size &= 63;
    }
    if (size)
    {
        // The buffer is empty at this point, either from the start or because its block was just
        // hashed, so the rest goes to its beginning. Stale bytes behind it do no harm, since the
        // bit count tells how many are valid.
        std::memcpy(buffer, data, size);
    }
}

} // namespace

// ---- SHA-1 ----

void DigestInternal::SHA1TransformPortable(uint32_t state[5], const uint8_t* blocks, size_t blockCount)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blockCount; --blockCount, blocks += 64)
    {
        // Only the last 16 schedule words are ever needed, so the 80 words of a block share these
        // 16 slots in turn.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
        {
            // SHA-1 reads its message words big-endian, whatever the machine's own order; MD5
            // below reads them little-endian.
            w[i] = LoadBig32(blocks + 4 * i);
        }
        // The state from before the block is added back after its 80 rounds, and the sums are the
        // input of the next block.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

// Word i is made from words i-3, i-8, i-14 and i-16; modulo 16 these are i+13, i+8, i+2 and i
// itself. Word 16 reads slots 13, 8, 2 and 0 and then overwrites slot 0. Each word must therefore
// be computed exactly once and in ascending order.
#define VELMORAN_SHA1_W(i)                                                                                   \
    (w[(i)&15] = RotateLeft(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Expands to two statements and uses wi once, which matters because wi may be the schedule macro
// with its assignment. Only u and x change; the other moves of a round are done by the order of
// the arguments.
#define VELMORAN_SHA1_ROUND(v, x, y, z, u, f, k, wi)                                                         \
    u += RotateLeft(v, 5) + (f) + (k) + (wi);                                                                \
    x = RotateLeft(x, 30);
// Picks bit by bit: y where x has a 1, z where it has a 0, without needing a NOT.
#define VELMORAN_SHA1_F1(x, y, z) (z ^ (x & (y ^ z)))
#define VELMORAN_SHA1_F2(x, y, z) (x ^ y ^ z)
// The majority of the three bits: set when at least two of x, y and z are set.
#define VELMORAN_SHA1_F3(x, y, z) ((x & y) | (z & (x | y)))
// R0 takes a word as loaded from the block; R1 to R4 compute theirs in the schedule first. R0 and
// R1 otherwise do the same round, so the change from one to the other at round 16 is only about
// where the word comes from.
#define VELMORAN_SHA1_R0(v, x, y, z, u, i)                                                                   \
    VELMORAN_SHA1_ROUND(v, x, y, z, u, VELMORAN_SHA1_F1(x, y, z), 0x5A827999u, w[i])
#define VELMORAN_SHA1_R1(v, x, y, z, u, i)                                                                   \
    VELMORAN_SHA1_ROUND(v, x, y, z, u, VELMORAN_SHA1_F1(x, y, z), 0x5A827999u, VELMORAN_SHA1_W(i))
#define VELMORAN_SHA1_R2(v, x, y, z, u, i)                                                                   \
    VELMORAN_SHA1_ROUND(v, x, y, z, u, VELMORAN_SHA1_F2(x, y, z), 0x6ED9EBA1u, VELMORAN_SHA1_W(i))
#define VELMORAN_SHA1_R3(v, x, y, z, u, i)                                                                   \
    VELMORAN_SHA1_ROUND(v, x, y, z, u, VELMORAN_SHA1_F3(x, y, z), 0x8F1BBCDCu, VELMORAN_SHA1_W(i))
#define VELMORAN_SHA1_R4(v, x, y, z, u, i)                                                                   \
    VELMORAN_SHA1_ROUND(v, x, y, z, u, VELMORAN_SHA1_F2(x, y, z), 0xCA62C1D6u, VELMORAN_SHA1_W(i))
// Five rounds with the working variables rotated by renaming instead of moving them.
#define VELMORAN_SHA1_FIVE(R, i)                                                                             \
    R(a, b, c, d, e, (i) + 0)                                                                                \
    R(e, a, b, c, d, (i) + 1)                                                                                \
    R(d, e, a, b, c, (i) + 2)                                                                                \
    R(c, d, e, a, b, (i) + 3)                                                                                \
    R(b, c, d, e, a, (i) + 4)

        // Five rounds bring the names back to their starting roles, so groups of five can follow
        // one another. Rounds 15 to 19 are written out because the switch from loaded to computed
        // words falls inside that group. 80 is a multiple of 5, so a to e are in their own places
        // again for the additions at the end.
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R0, 0)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R0, 5)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R0, 10)
        VELMORAN_SHA1_R0(a, b, c, d, e, 15)
        VELMORAN_SHA1_R1(e, a, b, c, d, 16)
        VELMORAN_SHA1_R1(d, e, a, b, c, 17)
        VELMORAN_SHA1_R1(c, d, e, a, b, 18)
        VELMORAN_SHA1_R1(b, c, d, e, a, 19)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R2, 20)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R2, 25)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R2, 30)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R2, 35)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R3, 40)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R3, 45)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R3, 50)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R3, 55)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R4, 60)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R4, 65)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R4, 70)
        VELMORAN_SHA1_FIVE(VELMORAN_SHA1_R4, 75)

#undef VELMORAN_SHA1_FIVE
#undef VELMORAN_SHA1_R4
#undef VELMORAN_SHA1_R3
#undef VELMORAN_SHA1_R2
#undef VELMORAN_SHA1_R1
#undef VELMORAN_SHA1_R0
#undef VELMORAN_SHA1_F3
#undef VELMORAN_SHA1_F2
#undef VELMORAN_SHA1_F1
#undef VELMORAN_SHA1_ROUND
#undef VELMORAN_SHA1_W

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#if VELMORAN_SHA1_HARDWARE

// The hardware transform uses SSSE3, SSE4.1 and SHA instructions, so all three must be reported;
// running it on a processor without one of them would raise an illegal instruction.
bool DigestInternal::HasSHA1Hardware()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1) || !(ecx & bit_SSSE3))
    {
        return false;
    }
    // Leaf 7 has subleaves, so the subleaf (0) has to be passed explicitly. The call fails when
    // the processor does not offer that leaf, which then counts as no SHA support.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    {
        return false;
    }
    return (ebx & bit_SHA) != 0;
}

// The processor's SHA-1 instructions do four rounds at a time; the message schedule runs three
// groups ahead of the rounds, so every group below finishes words that later groups use.
__attribute__((target("sha,sse4.1,ssse3"))) void
DigestInternal::SHA1TransformHardware(uint32_t state[5], const uint8_t* blocks, size_t blockCount)
{
    // Reverses all 16 bytes of a vector. That turns each big-endian word into a native one and
    // also puts the earliest word in the top lane, where the SHA instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four lanes, so that a sits in the top one; the same shuffle undoes this
    // before the state is stored. The unaligned load is needed because state is only aligned for
    // uint32_t.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // The fifth state word travels alone in the top lane, which is the lane the SHA instructions
    // read E from.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    __m128i e1;
    __m128i m[4];

    for (; blockCount; --blockCount, blocks += 64)
    {
        // Added back after the block's last group. At that point e0 holds abcd from before the
        // last four rounds, so one more sha1nexte derives the final E from it and adds eSaved in
        // the same step.
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        for (int i = 0; i < 4; ++i)
        {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                    byteSwap);
        }

// Group g: rounds 4g to 4g+3 with message words m[g % 4]; E alternates between e0 and e1.
#define VELMORAN_SHA1_GROUP(g, eNext, eKeep)                                                                 \
    eNext = (g) == 0 ? _mm_add_epi32(eNext, m[0]) : _mm_sha1nexte_epu32(eNext, m[(g) % 4]);                  \
    eKeep = abcd;                                                                                            \
    if ((g) >= 3 && (g) <= 18)                                                                               \
        m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);                                 \
    abcd = _mm_sha1rnds4_epu32(abcd, eNext, (g) / 5);                                                        \
    if ((g) >= 1 && (g) <= 16)                                                                               \
        m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);                                 \
    if ((g) >= 2 && (g) <= 17)                                                                               \
        m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]);

        // Group 0 adds E directly; later groups derive it from the abcd kept one group earlier,
        // hence the swapping of e0 and e1. Words for group k, 4 to 19, are built in slot k % 4 in
        // three steps: msg1 in group k-3, the xor in k-2, msg2 in k-1. For group 4, m[0] is
        // combined with m[1], m[2] and m[3] during groups 1, 2 and 3. The range checks follow from
        // this, and g / 5 selects the function and constant for each 20 rounds.
        VELMORAN_SHA1_GROUP(0, e0, e1)
        VELMORAN_SHA1_GROUP(1, e1, e0)
        VELMORAN_SHA1_GROUP(2, e0, e1)
        VELMORAN_SHA1_GROUP(3, e1, e0)
        VELMORAN_SHA1_GROUP(4, e0, e1)
        VELMORAN_SHA1_GROUP(5, e1, e0)
        VELMORAN_SHA1_GROUP(6, e0, e1)
        VELMORAN_SHA1_GROUP(7, e1, e0)
        VELMORAN_SHA1_GROUP(8, e0, e1)
        VELMORAN_SHA1_GROUP(9, e1, e0)
        VELMORAN_SHA1_GROUP(10, e0, e1)
        VELMORAN_SHA1_GROUP(11, e1, e0)
        VELMORAN_SHA1_GROUP(12, e0, e1)
        VELMORAN_SHA1_GROUP(13, e1, e0)
        VELMORAN_SHA1_GROUP(14, e0, e1)
        VELMORAN_SHA1_GROUP(15, e1, e0)
        VELMORAN_SHA1_GROUP(16, e0, e1)
        VELMORAN_SHA1_GROUP(17, e1, e0)
        VELMORAN_SHA1_GROUP(18, e0, e1)
        VELMORAN_SHA1_GROUP(19, e1, e0)
#undef VELMORAN_SHA1_GROUP

        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    // Lane 3 is the top lane, where E was placed on entry.
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#else

bool DigestInternal::HasSHA1Hardware()
{
    return false;
}

// Keeps the function defined on every platform, so callers need no condition of their own. A
// direct call still gives the right state, by way of the portable rounds.
void DigestInternal::SHA1TransformHardware(uint32_t state[5], const uint8_t* blocks, size_t blockCount)
{
    SHA1TransformPortable(state, blocks, blockCount);
}

#endif

namespace
{

using TransformFunction = void (*)(uint32_t*, const uint8_t*, size_t);

// Both candidates share one signature and the same state layout, so either can continue a digest
// from any block boundary.
TransformFunction ChooseSHA1Transform()
{
    return DigestInternal::HasSHA1Hardware() ? DigestInternal::SHA1TransformHardware
                                             : DigestInternal::SHA1TransformPortable;
}

} // namespace

void SHA1Transform(uint32_t state[5], const uint8_t* blocks, size_t blockCount)
{
    // A static local is initialized once, on the first call, and the language makes that safe when
    // several threads arrive together. The processor is thus not queried again for every block.
    static const TransformFunction s_transform = ChooseSHA1Transform();
    s_transform(state, blocks, blockCount);
}

void SHA1Init(SHA1Context* context)
{
    // m_count[1] is the low word of the bit count and m_count[0] the high one, the reverse of the
    // MD5 context. The buffer needs no clearing, since a count of zero says that no byte in it is
    // valid.
    context->m_count[0] = 0;
    context->m_count[1] = 0;
    context->m_state[0] = 0x67452301u;
    context->m_state[1] = 0xEFCDAB89u;
    context->m_state[2] = 0x98BADCFEu;
    context->m_state[3] = 0x10325476u;
    context->m_state[4] = 0xC3D2E1F0u;
}

void SHA1Update(SHA1Context* context, const void* data, size_t size)
{
    // Returning here lets a caller pass a null pointer with size 0, which must not reach memcpy.
    if (!size)
    {
        return;
    }
    // Bits to bytes, then modulo the block size: a count of 480 bits is 60 waiting bytes. It has
    // to be read before AddBits changes the count. The low word is enough, as only its bits 3 to 8
    // matter.
    const size_t used = (context->m_count[1] >> 3) & 63;
    AddBits(context->m_count[1], context->m_count[0], size);
    Feed(context->m_state, context->m_buffer, used, static_cast<const uint8_t*>(data), size, SHA1Transform);
}

void SHA1Final(SHA1Context* context, uint8_t digest[20])
{
    uint8_t length[8];
    // The message length must be saved before the padding goes in, because SHA1Update counts the
    // padding as well. The high word comes first, which makes the eight bytes one big-endian
    // number.
    StoreBig32(length, context->m_count[0]);
    StoreBig32(length + 4, context->m_count[1]);
    static constexpr uint8_t k_padding[64] = {0x80};
    const size_t used = (context->m_count[1] >> 3) & 63;
    // Pads to 56 bytes modulo 64 so that the 8 length bytes end a block exactly. With 3 bytes
    // waiting, 53 are added; with 60 waiting there is no room, so 60 are added and the length ends
    // the next block. The amount is 1 to 64, so the 0x80 marker is always written and k_padding is
    // never overrun.
    SHA1Update(context, k_padding, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, length, 8);
    for (int i = 0; i < 5; ++i)
    {
        // Big-endian output makes the digest bytes the same on every machine. The context has now
        // absorbed the padding, so it needs SHA1Init before it can hash another message.
        StoreBig32(digest + 4 * i, context->m_state[i]);
    }
}

// Holds the context on the stack and allocates nothing. A size of 0, even with null data, gives
// the digest of the empty message.
void SHA1Digest(uint8_t digest[20], const void* data, size_t size)
{
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data, size);
    SHA1Final(&context, digest);
}

// ---- MD5 ----

void MD5Transform(uint32_t state[4], const uint8_t* blocks, size_t blockCount)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blockCount; --blockCount, blocks += 64)
    {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
        {
            // Little-endian words, and no schedule: the four rounds use these same 16 words, each
            // round in its own order.
            x[i] = LoadLittle32(blocks + 4 * i);
        }
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

// data is the message word with the step's constant already added, and s the rotation. Only w
// changes. The first operand is called x0 because x is the array of message words.
#define VELMORAN_MD5_STEP(f, w, x0, y, z, data, s) (w += f(x0, y, z) + (data), w = RotateLeft(w, s) + x0)
#define VELMORAN_MD5_F(x0, y, z) (z ^ (x0 & (y ^ z)))
// The two halves can never have the same bit set, because one is masked by z and the other by its
// complement. The addition therefore has no carries and equals an OR.
#define VELMORAN_MD5_G(x0, y, z) ((y & ~z) + (x0 & z))
#define VELMORAN_MD5_H(x0, y, z) (x0 ^ y ^ z)
#define VELMORAN_MD5_I(x0, y, z) (y ^ (x0 | ~z))

        // The roles move by one name per step (a, d, c, b), so every four steps they are back
        // where they began. This first round takes the words in order.
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, a, b, c, d, x[0] + 0xd76aa478u, 7);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, d, a, b, c, x[1] + 0xe8c7b756u, 12);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, c, d, a, b, x[2] + 0x242070dbu, 17);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, b, c, d, a, x[3] + 0xc1bdceeeu, 22);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, a, b, c, d, x[4] + 0xf57c0fafu, 7);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, d, a, b, c, x[5] + 0x4787c62au, 12);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, c, d, a, b, x[6] + 0xa8304613u, 17);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, b, c, d, a, x[7] + 0xfd469501u, 22);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, a, b, c, d, x[8] + 0x698098d8u, 7);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, d, a, b, c, x[9] + 0x8b44f7afu, 12);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, c, d, a, b, x[10] + 0xffff5bb1u, 17);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, b, c, d, a, x[11] + 0x895cd7beu, 22);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, a, b, c, d, x[12] + 0x6b901122u, 7);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, d, a, b, c, x[13] + 0xfd987193u, 12);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, c, d, a, b, x[14] + 0xa679438eu, 17);
        VELMORAN_MD5_STEP(VELMORAN_MD5_F, b, c, d, a, x[15] + 0x49b40821u, 22);

        // Second round: the word index starts at 1 and goes up by 5 modulo 16, so 1, 6, 11, 0 and
        // so on, using each word once.
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, a, b, c, d, x[1] + 0xf61e2562u, 5);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, d, a, b, c, x[6] + 0xc040b340u, 9);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, c, d, a, b, x[11] + 0x265e5a51u, 14);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, b, c, d, a, x[0] + 0xe9b6c7aau, 20);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, a, b, c, d, x[5] + 0xd62f105du, 5);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, d, a, b, c, x[10] + 0x02441453u, 9);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, c, d, a, b, x[15] + 0xd8a1e681u, 14);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, a, b, c, d, x[9] + 0x21e1cde6u, 5);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, d, a, b, c, x[14] + 0xc33707d6u, 9);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, c, d, a, b, x[3] + 0xf4d50d87u, 14);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, b, c, d, a, x[8] + 0x455a14edu, 20);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, a, b, c, d, x[13] + 0xa9e3e905u, 5);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, d, a, b, c, x[2] + 0xfcefa3f8u, 9);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, c, d, a, b, x[7] + 0x676f02d9u, 14);
        VELMORAN_MD5_STEP(VELMORAN_MD5_G, b, c, d, a, x[12] + 0x8d2a4c8au, 20);

        // Third round: the word index starts at 5 and goes up by 3 modulo 16: 5, 8, 11, 14, 1.
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, a, b, c, d, x[5] + 0xfffa3942u, 4);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, d, a, b, c, x[8] + 0x8771f681u, 11);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, c, d, a, b, x[11] + 0x6d9d6122u, 16);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, b, c, d, a, x[14] + 0xfde5380cu, 23);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, a, b, c, d, x[1] + 0xa4beea44u, 4);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, d, a, b, c, x[4] + 0x4bdecfa9u, 11);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, c, d, a, b, x[7] + 0xf6bb4b60u, 16);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, b, c, d, a, x[10] + 0xbebfbc70u, 23);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, a, b, c, d, x[13] + 0x289b7ec6u, 4);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, d, a, b, c, x[0] + 0xeaa127fau, 11);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, c, d, a, b, x[3] + 0xd4ef3085u, 16);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, b, c, d, a, x[6] + 0x04881d05u, 23);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, a, b, c, d, x[9] + 0xd9d4d039u, 4);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, d, a, b, c, x[12] + 0xe6db99e5u, 11);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, c, d, a, b, x[15] + 0x1fa27cf8u, 16);
        VELMORAN_MD5_STEP(VELMORAN_MD5_H, b, c, d, a, x[2] + 0xc4ac5665u, 23);

        // Fourth round: the word index starts at 0 and goes up by 7 modulo 16: 0, 7, 14, 5, 12.
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, a, b, c, d, x[0] + 0xf4292244u, 6);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, d, a, b, c, x[7] + 0x432aff97u, 10);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, c, d, a, b, x[14] + 0xab9423a7u, 15);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, b, c, d, a, x[5] + 0xfc93a039u, 21);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, a, b, c, d, x[12] + 0x655b59c3u, 6);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, d, a, b, c, x[3] + 0x8f0ccc92u, 10);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, c, d, a, b, x[10] + 0xffeff47du, 15);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, b, c, d, a, x[1] + 0x85845dd1u, 21);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, a, b, c, d, x[8] + 0x6fa87e4fu, 6);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, c, d, a, b, x[6] + 0xa3014314u, 15);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, b, c, d, a, x[13] + 0x4e0811a1u, 21);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, a, b, c, d, x[4] + 0xf7537e82u, 6);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, d, a, b, c, x[11] + 0xbd3af235u, 10);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
        VELMORAN_MD5_STEP(VELMORAN_MD5_I, b, c, d, a, x[9] + 0xeb86d391u, 21);

#undef VELMORAN_MD5_I
#undef VELMORAN_MD5_H
#undef VELMORAN_MD5_G
#undef VELMORAN_MD5_F
#undef VELMORAN_MD5_STEP

        // 64 steps are a whole number of role cycles, so each variable is added to its own value
        // from before the block.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

void MD5Init(MD5Context* context)
{
    // Here m_count[0] is the low word and m_count[1] the high one, the other way round from SHA-1;
    // MD5Update and MD5Final depend on that order.
    context->m_count[0] = 0;
    context->m_count[1] = 0;
    context->m_state[0] = 0x67452301u;
    context->m_state[1] = 0xEFCDAB89u;
    context->m_state[2] = 0x98BADCFEu;
    context->m_state[3] = 0x10325476u;
}

void MD5Update(MD5Context* context, const void* data, size_t size)
{
    if (!size)
    {
        return;
    }
    // The same derivation as in SHA1Update, but from word 0, and again before the count is raised.
    const size_t used = (context->m_count[0] >> 3) & 63;
    AddBits(context->m_count[0], context->m_count[1], size);
    Feed(context->m_state, context->m_buffer, used, static_cast<const uint8_t*>(data), size, MD5Transform);
}

void MD5Final(MD5Context* context, uint8_t digest[16])
{
    uint8_t length[8];
    // Saved before padding for the same reason as in SHA1Final. MD5 wants the length
    // little-endian, so the low word goes first.
    StoreLittle32(length, context->m_count[0]);
    StoreLittle32(length + 4, context->m_count[1]);
    static constexpr uint8_t k_padding[64] = {0x80};
    const size_t used = (context->m_count[0] >> 3) & 63;
    // With 55 bytes waiting, one padding byte is enough; with 56, a full 64 are needed and the
    // length lands at the end of the following block.
    MD5Update(context, k_padding, used < 56 ? 56 - used : 120 - used);
    MD5Update(context, length, 8);
    for (int i = 0; i < 4; ++i)
    {
        StoreLittle32(digest + 4 * i, context->m_state[i]);
    }
}

void MD5Digest(uint8_t digest[16], const void* data, size_t size)
{
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, size);
    MD5Final(&context, digest);
}

// ---- zlib checksums ----

// zlib answers a null buffer with its initial value; continuing over no bytes keeps the sum.
uint32_t ComputeAdler32(const void* data, size_t size, uint32_t start)
{
    if (size == 0)
    {
        return start;
    }
    // The _z variant takes a size_t length, so sizes beyond 32 bits are not cut off. Passing an
    // earlier result as start continues that sum over further data; in zlib a fresh Adler-32
    // starts at 1.
    return uint32_t(adler32_z(start, static_cast<const Bytef*>(data), size));
}

uint32_t ComputeCRC32(const void* data, size_t size, uint32_t start)
{
    // As for Adler-32: crc32_z would answer a null buffer with its initial value, so an empty
    // piece returns start and leaves a running sum intact. A fresh CRC-32 starts at 0 in zlib.
    if (size == 0)
    {
        return start;
    }
    return uint32_t(crc32_z(start, static_cast<const Bytef*>(data), size));
}

void ParseMD5Hex(std::array<uint8_t, k_md5DigestSize>& digest, const char* text)
{
    // Null text, or text that is not exactly two characters per digest byte, leaves digest
    // untouched. Nothing is returned to say so, so a caller that must tell the difference has to
    // preset digest.
    if (text == nullptr || String::Length(text) != 2 * digest.size())
        return;
    // The first character of each pair is the high half: "41" becomes 4 << 4 | 1, which is 0x41.
    // The casts to uint8_t keep characters above 127 from turning negative where char is signed.
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = uint8_t(HexDigitValue(uint8_t(text[2 * i])) << 4 | HexDigitValue(uint8_t(text[2 * i + 1])));
}

} // namespace Velmoran
