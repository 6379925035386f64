// A small imploder for the tests, written apart from the decoder: canonical codes built
// from the format's code lengths, a greedy match search, and raw or coded literals.
#pragma once

#include "archive/DclExplodeInternal.h"

#include <cstdint>
#include <vector>

namespace Velmoran::Testing
{

// Encode writes the two header bytes straight into m_out, then sends everything else through Bits,
// which packs it into bytes. Tests can also build a damaged stream by hand: set the header in
// m_out, call Bits, then FlushBits before reading m_out.
class DclTestEncoder
{
public:
    // literalMode 0 raw or 1 coded; dictionaryCode 4, 5 or 6. `matches` false: literals only.
    static std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& data, int literalMode,
                                            int dictionaryCode, bool matches = true)
    {
        DclTestEncoder encoder;
        encoder.m_out = {static_cast<std::uint8_t>(literalMode), static_cast<std::uint8_t>(dictionaryCode)};
        // Codes 4, 5 and 6 give windows of 1024, 2048 and 4096 bytes.
        const std::size_t window = std::size_t{64} << dictionaryCode;
        std::size_t position = 0;
        while (position < data.size())
        {
            std::size_t bestLength = 0;
            std::size_t bestDistance = 0;
            for (std::size_t distance = 1; matches && distance <= window && distance <= position; ++distance)
            {
                std::size_t length = 0;
                // Stops at 518 because length 519 is the end code. The match may run past position
                // into bytes it produces itself, which is how a run is coded at distance 1.
                while (length < 518 && position + length < data.size() &&
                       data[position + length] == data[position + length - distance])
                {
                    ++length;
                }
                // Length 2 can reach only 256 bytes back.
                if (length == 2 && distance > 256)
                {
                    continue;
                }
                // Strictly longer only, so among equal lengths the nearest distance wins.
                if (length > bestLength)
                {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
            // A match of one byte has no length code and goes out as a literal.
            if (bestLength >= 2)
            {
                encoder.Pair(bestLength, bestDistance, dictionaryCode);
                position += bestLength;
            }
            else
            {
                encoder.Literal(data[position++], literalMode);
            }
        }
        // The end code is a pair flag and length 519 with no distance after it.
        encoder.Bits(1, 1);
        encoder.Length(519);
        encoder.FlushBits();
        return encoder.m_out;
    }

    // Writes `count` raw bits of `value`, low bit first.
    void Bits(std::uint32_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
        {
            // Bits fill each byte from its lowest position up. A count of 0 writes nothing, which
            // Length relies on for symbols without extra bits.
            m_bits |= ((value >> i) & 1U) << m_bitCount;
            if (++m_bitCount == 8)
            {
                m_out.push_back(static_cast<std::uint8_t>(m_bits));
                m_bits = 0;
                m_bitCount = 0;
            }
        }
    }

    // Pads the last byte with zero bits, and adds nothing when the stream already ends on a byte
    // border.
    void FlushBits()
    {
        if (m_bitCount != 0)
        {
            m_out.push_back(static_cast<std::uint8_t>(m_bits));
            m_bits = 0;
            m_bitCount = 0;
        }
    }

    std::vector<std::uint8_t> m_out;

private:
    // The code of `symbol`: codes are handed out by length, then symbol order.
    void Code(const std::uint8_t* lengths, unsigned symbols, unsigned symbol)
    {
        // Lengths 1, 2, 2 give the codes 0, 10 and 11: code counts up after each symbol and
        // doubles when the length grows.
        std::uint32_t code = 0;
        for (unsigned length = 1; length <= 13; ++length)
        {
            for (unsigned s = 0; s < symbols; ++s)
            {
                if (lengths[s] != length)
                {
                    continue;
                }
                if (s == symbol)
                {
                    for (int bit = static_cast<int>(length) - 1; bit >= 0; --bit)
                    {
                        // Codes go out highest bit first and complemented, unlike raw values, so
                        // 00 is sent as 11.
                        Bits(((code >> bit) & 1U) ^ 1U, 1);
                    }
                    return;
                }
                ++code;
            }
            code <<= 1;
        }
    }

    void Literal(std::uint8_t byte, int literalMode)
    {
        Bits(0, 1);
        if (literalMode == 0)
        {
            Bits(byte, 8);
        }
        else
        {
            Code(Velmoran::Darqa::k_dclLiteralCodeLengths, 256, byte);
        }
    }

    void Length(std::size_t length)
    {
        for (unsigned symbol = 0; symbol < 16; ++symbol)
        {
            const std::size_t base = Velmoran::Darqa::k_dclLengthBase[symbol];
            const unsigned extra = Velmoran::Darqa::k_dclLengthExtraBits[symbol];
            // Testing length against base first keeps the unsigned subtraction from wrapping. With
            // no extra bits a symbol covers its base length alone.
            if (length >= base && length - base < (std::size_t{1} << extra))
            {
                Code(Velmoran::Darqa::k_dclLengthCodeLengths, 16, symbol);
                Bits(static_cast<std::uint32_t>(length - base), extra);
                return;
            }
        }
    }

    void Pair(std::size_t length, std::size_t distance, int dictionaryCode)
    {
        Bits(1, 1);
        Length(length);
        // The 64 distance symbols supply the high part and low raw bits the rest. With 2 low bits
        // the reach is 64 * 4 = 256, hence the limit for length 2. Distance 300 under code 4 is
        // value 299: symbol 18, low bits 11.
        const unsigned low = length == 2 ? 2 : static_cast<unsigned>(dictionaryCode);
        const std::size_t value = distance - 1;
        Code(Velmoran::Darqa::k_dclDistanceCodeLengths, 64, static_cast<unsigned>(value >> low));
        Bits(static_cast<std::uint32_t>(value & ((1U << low) - 1)), low);
    }

    // Holds the m_bitCount bits not yet in m_out; between calls there are fewer than 8.
    std::uint32_t m_bits = 0;
    unsigned m_bitCount = 0;
};

} // namespace Velmoran::Testing
