/*
 * Expands an imploded stream into bytes. The code tables are built at compile time from the code
 * lengths; at run time an Exploder pulls bits through the input callback and turns them into
 * literals and copies of earlier output. Everything produced goes into a 4096-byte window that
 * serves both as copy history and as output buffer: it is handed to the output callback each time
 * it fills, and the remainder goes out at the end code. An Exploder serves one stream, because bit
 * buffer, window and position carry over from step to step.
 */
#include "archive/DclExplodeInternal.h"

#include <array>
#include <cstddef>

namespace Velmoran::Darqa
{

namespace
{

// The longest length in the three tables below; Decode gives up after this many bits, so a table
// with a longer code would need it raised.
constexpr int k_maxCodeLength = 13;
// Also the farthest distance the format can express here: symbol 63 with 6 low bits gives 63 * 64
// + 63 + 1 = 4096.
constexpr std::uint32_t k_windowSize = 4096;
constexpr unsigned k_endLength = 519;

} // namespace

// clang-format off
constexpr std::uint8_t k_dclLiteralCodeLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12,  8,  7, 12, 12,  7, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,
     4, 10,  8, 12, 10, 12, 10,  8,  7,  7,  8,  9,  7,  6,  7,  8,
     7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8, 12, 11,  7,  9, 11,
    12,  6,  7,  6,  6,  5,  7,  8,  8,  6, 11,  9,  6,  7,  6,  6,
     7, 11,  6,  6,  6,  7,  9,  8,  9,  9, 11,  8, 11,  9, 12,  8,
    12,  5,  6,  6,  6,  5,  6,  6,  6,  5, 11,  7,  5,  6,  5,  5,
     6, 10,  5,  5,  5,  5,  8,  7,  8,  8, 10, 11, 11, 12, 12, 12,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
constexpr std::uint8_t k_dclLengthCodeLengths[16] = {
     2,  3,  3,  3,  4,  4,  4,  5,  5,  5,  5,  6,  6,  6,  7,  7};
constexpr std::uint8_t k_dclDistanceCodeLengths[64] = {
     2,  4,  4,  5,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  6,  6,
     6,  6,  6,  6,  6,  6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
     7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
     8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8};
// clang-format on
constexpr std::uint16_t k_dclLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
// The extra bits are added to the base, so neighbouring ranges join without a gap: symbol 8 covers
// 10 to 11, symbol 9 covers 12 to 15, and symbol 15 covers 264 to 519, whose last value is the end
// code. The longest real copy is therefore 518.
constexpr std::uint8_t k_dclLengthExtraBits[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

namespace
{

// A canonical code: how many codes each length has and the symbols in code order.
template <std::size_t SymbolCount>
struct CanonicalCode
{
    std::array<std::uint16_t, k_maxCodeLength + 1> count{};
    std::array<std::uint16_t, SymbolCount> symbol{};
};

// Lists the symbols by code length and, within one length, by value, which is the order canonical
// codes are numbered in; the codes themselves need not be stored. For the length table symbol 0 (2
// bits) comes first, then 1, 2 and 3 (3 bits each).
template <std::size_t SymbolCount>
constexpr CanonicalCode<SymbolCount> MakeCode(const std::uint8_t (&lengths)[SymbolCount])
{
    CanonicalCode<SymbolCount> code{};
    for (std::size_t s = 0; s < SymbolCount; ++s)
    {
        ++code.count[lengths[s]];
    }
    std::size_t next = 0;
    for (int length = 1; length <= k_maxCodeLength; ++length)
    {
        for (std::size_t s = 0; s < SymbolCount; ++s)
        {
            if (lengths[s] == length)
            {
                code.symbol[next++] = static_cast<std::uint16_t>(s);
            }
        }
    }
    return code;
}

constexpr auto k_literalCode = MakeCode(k_dclLiteralCodeLengths);
constexpr auto k_lengthCode = MakeCode(k_dclLengthCodeLengths);
constexpr auto k_distanceCode = MakeCode(k_dclDistanceCodeLengths);

class Exploder
{
public:
    Exploder(DclInputFunction input, void* inputContext, DclOutputFunction output, void* outputContext)
        : m_input(input), m_inputContext(inputContext), m_output(output), m_outputContext(outputContext)
    {
    }

    // Reads the two header bytes, then items until the end code. On any error return, bytes put in
    // the window since the last handover are not passed to the output, though earlier full windows
    // already were.
    int Run()
    {
        std::uint32_t mode = 0;
        std::uint32_t dictionary = 0;
        if (!Bits(8, &mode) || !Bits(8, &dictionary))
        {
            return k_dclInputEnded;
        }
        if (mode > 1)
        {
            return k_dclBadLiteralMode;
        }
        // The code is the number of low distance bits: 4, 5 or 6 reach back 1024, 2048 or 4096
        // bytes, so a larger value would reach beyond the window.
        if (dictionary < 4 || dictionary > 6)
        {
            return k_dclBadDictionary;
        }
        for (;;)
        {
            std::uint32_t isPair = 0;
            if (!Bits(1, &isPair))
            {
                return k_dclInputEnded;
            }
            if (isPair == 0)
            {
                std::uint32_t literal = 0;
                // Mode 0 sends literals as 8 plain bits, mode 1 through the literal code. Plain
                // literals are not complemented.
                const int result = mode == 0 ? (Bits(8, &literal) ? k_dclOk : k_dclInputEnded)
                                             : Decode(k_literalCode, &literal);
                if (result != k_dclOk)
                {
                    return result;
                }
                if (!Put(static_cast<std::uint8_t>(literal)))
                {
                    return k_dclOutputRefused;
                }
                continue;
            }
            std::uint32_t symbol = 0;
            std::uint32_t extra = 0;
            int result = Decode(k_lengthCode, &symbol);
            if (result != k_dclOk)
            {
                return result;
            }
            if (!Bits(k_dclLengthExtraBits[symbol], &extra))
            {
                return k_dclInputEnded;
            }
            const std::uint32_t length = k_dclLengthBase[symbol] + extra;
            // Must be tested before the distance is read, as no distance follows the end code.
            if (length == k_endLength)
            {
                return Flush() ? k_dclOk : k_dclOutputRefused;
            }
            result = Decode(k_distanceCode, &symbol);
            if (result != k_dclOk)
            {
                return result;
            }
            // Copies of two bytes carry only 2 low distance bits whatever the dictionary, so they
            // reach back at most 63 * 4 + 3 + 1 = 256 bytes.
            const unsigned lowBits = length == 2 ? 2 : dictionary;
            if (!Bits(lowBits, &extra))
            {
                return k_dclInputEnded;
            }
            const std::uint32_t distance = (symbol << lowBits) + extra + 1;
            // Until the first wrap only m_position bytes exist: at position 5, distance 5 is the
            // first byte and 6 is refused. After a wrap the whole window holds produced bytes, and
            // no distance exceeds it.
            if (!m_wrapped && distance > m_position)
            {
                return k_dclBadDistance;
            }
            for (std::uint32_t i = 0; i < length; ++i)
            {
                // Goes byte by byte because a copy may overlap its own output: distance 1 repeats
                // the last byte. Adding the window size first keeps the unsigned subtraction from
                // going below zero.
                if (!Put(m_window[(m_position + k_windowSize - distance) % k_windowSize]))
                {
                    return k_dclOutputRefused;
                }
            }
        }
    }

private:
    // Takes bits from the low end, with new bytes placed above those still held. With at most 8
    // bits asked for, the buffer never holds more than 15. A count of 0 yields 0 without touching
    // the input.
    bool Bits(unsigned count, std::uint32_t* value)
    {
        while (m_bitCount < count)
        {
            if (m_available == 0)
            {
                m_available = m_input(m_inputContext, &m_next);
                if (m_available == 0)
                {
                    return false;
                }
            }
            m_bitBuffer |= static_cast<std::uint32_t>(*m_next++) << m_bitCount;
            --m_available;
            m_bitCount += 8;
        }
        *value = m_bitBuffer & ((1U << count) - 1);
        m_bitBuffer >>= count;
        m_bitCount -= count;
        return true;
    }

    // Codes are sent most significant bit first with every bit complemented.
    template <std::size_t SymbolCount>
    int Decode(const CanonicalCode<SymbolCount>& code, std::uint32_t* symbol)
    {
        // Compares the bits so far with the range of codes of each length. In the length code,
        // bits 1, 0, 1 are complemented to 0, 1, 0: at length 2 the value 1 is past the single
        // code 0, so index becomes 1 and first 2; at length 3 the value 2 is the first code,
        // giving symbol 1, a copy length of 2.
        std::uint32_t value = 0;
        std::uint32_t first = 0;
        std::uint32_t index = 0;
        for (int length = 1; length <= k_maxCodeLength; ++length)
        {
            std::uint32_t bit = 0;
            if (!Bits(1, &bit))
            {
                return k_dclInputEnded;
            }
            value = (value << 1) | (bit ^ 1);
            const std::uint32_t count = code.count[length];
            const std::uint32_t at = index + (value - first);
            if (value - first < count && at < SymbolCount)
            {
                *symbol = code.symbol[at];
                return k_dclOk;
            }
            index += count;
            first = (first + count) << 1;
        }
        return k_dclInvalidCode;
    }

    // A full window goes out before its first byte can be overwritten. The output callback has to
    // use the bytes during the call, since the next ones replace them.
    bool Put(std::uint8_t byte)
    {
        m_window[m_position++] = byte;
        if (m_position == k_windowSize)
        {
            m_wrapped = true;
            m_position = 0;
            return m_output(m_outputContext, m_window, k_windowSize) == 0;
        }
        return true;
    }

    // Position 0 means nothing is pending, either for an empty stream or because the last byte
    // just filled the window; the output is then not called.
    bool Flush() { return m_position == 0 || m_output(m_outputContext, m_window, m_position) == 0; }

    DclInputFunction m_input;
    void* m_inputContext;
    DclOutputFunction m_output;
    void* m_outputContext;
    // Points into the caller's input, which must stay valid until the callback is asked for more.
    const std::uint8_t* m_next = nullptr;
    std::uint32_t m_available = 0;
    std::uint32_t m_bitBuffer = 0;
    unsigned m_bitCount = 0;
    std::uint8_t m_window[k_windowSize]{};
    std::uint32_t m_position = 0;
    bool m_wrapped = false;
};

} // namespace

int DclExplode(DclInputFunction input, void* inputContext, DclOutputFunction output, void* outputContext)
{
    Exploder exploder(input, inputContext, output, outputContext);
    return exploder.Run();
}

} // namespace Velmoran::Darqa
