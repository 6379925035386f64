// Deterministic sample blocks for the codec tests: text, noise, zero runs and mixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

using Bytes = std::vector<std::uint8_t>;

class TestRandom
{
public:
    // Seed 0 gives state 1. The state must not be 0, since the shifts and XORs in Next would keep
    // it there for good.
    explicit TestRandom(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    // Makes one xorshift step and returns bits 16 to 47 of the state. The sequence depends on the
    // seed alone, so the blocks are the same on each run.
    std::uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<std::uint32_t>(m_state >> 16);
    }

private:
    std::uint64_t m_state;
};

inline Bytes NoiseBlock(std::size_t size, std::uint64_t seed)
{
    TestRandom random(seed);
    Bytes out(size);
    for (std::uint8_t& byte : out)
    {
        byte = static_cast<std::uint8_t>(random.Next());
    }
    return out;
}

// Words drawn from a small vocabulary: compressible, with no zero bytes.
inline Bytes TextBlock(std::size_t size, std::uint64_t seed)
{
    static const char* const s_words[] = {"archive ", "sector ", "patch ", "the ",   "of ",      "Orrenhold ",
                                          "file\n",   "table ",  "key ",   "hash, ", "stream. ", "window "};
    TestRandom random(seed);
    Bytes out;
    while (out.size() < size)
    {
        // The 12 must match the number of words in the table above.
        const std::string word = s_words[random.Next() % 12];
        out.insert(out.end(), word.begin(), word.end());
    }
    // Cuts the last word so that the block has exactly the size asked for.
    out.resize(size);
    return out;
}

// Text, zero runs of varied length and noise in turn, like sectors of game data.
inline Bytes MixedBlock(std::size_t size, std::uint64_t seed)
{
    TestRandom random(seed);
    Bytes out;
    while (out.size() < size)
    {
        // At least 1, so that each round adds bytes and the loop ends.
        const std::size_t length = 1 + random.Next() % 700;
        Bytes part;
        switch (random.Next() % 3)
        {
        case 0:
            part = TextBlock(length, random.Next());
            break;
        case 1:
            part.assign(length, 0);
            break;
        default:
            // Noise parts are 1 to 176 bytes long against up to 700 for the other two kinds, so
            // the mixture stays largely compressible.
            part = NoiseBlock(length / 4 + 1, random.Next());
            break;
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

// The sizes include tiny blocks and steps just past round limits: 256 and 257, 4096, 16385 (16 KiB
// plus 1) and 70000, which is above 64 KiB.
inline std::vector<Bytes> SampleBlocks()
{
    return {Bytes{0x41},        Bytes{0, 0},         Bytes{0, 0, 0, 0, 0}, TextBlock(64, 1),
            MixedBlock(256, 2), MixedBlock(257, 3),  MixedBlock(4096, 4),  Bytes(4096, 0),
            TextBlock(4096, 5), NoiseBlock(4096, 6), MixedBlock(16385, 7), MixedBlock(70000, 8)};
}

} // namespace Velmoran::Testing
