// The big-number arithmetic against Python's integers on random operands, plus the fixed
// cases the public-key operation relies on.
#include "archive/BigNumberInternal.h"

#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

using namespace Velmoran::Darqa;

namespace
{

// Skips zero digits from the top down to the first non-zero one, which is printed without padding;
// the digits below it take eight places each. Digits {5, 1}, least significant first, become
// "100000005", and a value with no non-zero digit becomes "0".
std::string Hex(const BigDigits& value)
{
    std::string out;
    bool leading = true;
    char digit[16];
    for (uint32_t i = value.Length(); i-- > 0;)
    {
        if (leading && value.Get(i) == 0)
            continue;
        std::snprintf(digit, sizeof digit, leading ? "%x" : "%08x", value.Get(i));
        out += digit;
        leading = false;
    }
    return leading ? "0" : out;
}

BigDigits FromDigits(std::vector<uint32_t> digits)
{
    BigDigits value;
    value.m_digits = std::move(digits);
    return value;
}

// Operands shaped to reach the division's corner cases: all-ones digits (the estimate's
// special case), zero runs, single digits and top digits that need no normalising shift.
class OperandSource
{
public:
    explicit OperandSource(uint64_t seed) : m_random(seed) {}

    // The length runs from 0 to maxDigits, so an empty value can come out, and shape 3 can leave
    // zero digits at the top. Shape 0 keeps plain random digits. The seed fixes the whole
    // sequence, so adding or removing a draw changes the operands that follow.
    BigDigits Next(uint32_t maxDigits)
    {
        uint32_t length = uint32_t(m_random() % (maxDigits + 1));
        std::vector<uint32_t> digits(length);
        uint32_t shape = uint32_t(m_random() % 6);
        for (uint32_t i = 0; i < length; ++i)
        {
            uint32_t d = uint32_t(m_random());
            if (shape == 1 || (shape == 2 && m_random() % 2))
                d = 0xFFFFFFFFu;
            else if (shape == 3 && m_random() % 3 == 0)
                d = 0;
            else if (shape == 4 && i + 1 == length)
                d |= 0x80000000u;
            else if (shape == 5 && i + 1 == length)
                d = uint32_t(m_random() % 4) + 1;
            digits[i] = d;
        }
        return FromDigits(std::move(digits));
    }
    // A zero draw gets an odd lowest digit, so the result can serve as a divisor or modulus.
    BigDigits NonZero(uint32_t maxDigits)
    {
        BigDigits value = Next(maxDigits);
        if (value.IsZero())
            value.Set(0, uint32_t(m_random()) | 1);
        return value;
    }
    // All ones about one time in four, otherwise odd, so the digit is never zero and can be
    // divided by.
    uint32_t Digit() { return m_random() % 4 == 0 ? 0xFFFFFFFFu : uint32_t(m_random()) | 1; }
    uint32_t Below(uint32_t bound) { return uint32_t(m_random() % bound); }

private:
    std::mt19937_64 m_random;
};

// Each operation appends its name, operands and result in hex to a case file, and the exit status
// of the Python script that reads it decides the test.
TEST(BigNumberTest, AgreesWithPythonIntegersOnRandomOperands)
{
    Velmoran::Testing::TempDir dir;
    std::ofstream cases(dir / "cases.txt");
    OperandSource source(20261218);
    BigNumber scratch;
    // scratch, q and r are reused in all rounds, so digits left over from a longer earlier result
    // would show up as a wrong case.
    BigDigits q, r;
    for (int i = 0; i < 3000; ++i)
    {
        BigDigits a = source.Next(24), b = source.Next(24);
        BigMultiply(scratch, r, a, b);
        cases << "mul " << Hex(a) << ' ' << Hex(b) << ' ' << Hex(r) << '\n';
        BigSquare(scratch, r, a);
        cases << "sqr " << Hex(a) << ' ' << Hex(r) << '\n';
        uint32_t d = source.Digit();
        BigMultiplyDigit(scratch, r, a, d);
        cases << "muld " << Hex(a) << ' ' << std::hex << d << std::dec << ' ' << Hex(r) << '\n';
        uint32_t remainder = BigDivideDigit(q, a, d);
        cases << "divd " << Hex(a) << ' ' << std::hex << d << ' ' << Hex(q) << ' ' << remainder << std::dec
              << '\n';

        BigDigits m = source.NonZero(12);
        ASSERT_TRUE(BigDivMod(scratch, &q, &r, a, m));
        cases << "divmod " << Hex(a) << ' ' << Hex(m) << ' ' << Hex(q) << ' ' << Hex(r) << '\n';
        BigDigits single = FromDigits({source.Digit()});
        ASSERT_TRUE(BigDivMod(scratch, &q, &r, a, single));
        cases << "divmod " << Hex(a) << ' ' << Hex(single) << ' ' << Hex(q) << ' ' << Hex(r) << '\n';

        // The larger value goes first because the difference must not be negative.
        BigDigits big = a, small = b;
        if (BigCompare(big, small) < 0)
            std::swap(big, small);
        BigSubtract(r, big, small);
        cases << "sub " << Hex(big) << ' ' << Hex(small) << ' ' << Hex(r) << '\n';
        // A negative comparison is written as its unsigned 32-bit pattern, so -1 would read
        // ffffffff.
        cases << "cmp " << Hex(a) << ' ' << Hex(b) << ' ' << std::hex << uint32_t(BigCompare(a, b))
              << std::dec << '\n';
        // Shifts of 0 to 99 bits cover no shift, whole digits and mixtures: 99 is three digits and
        // 3 bits. A short operand can be shifted out entirely.
        uint32_t k = source.Below(100);
        BigShiftLeft(r, a, k);
        cases << "shl " << Hex(a) << ' ' << std::hex << k << std::dec << ' ' << Hex(r) << '\n';
        BigShiftRight(r, a, k);
        cases << "shr " << Hex(a) << ' ' << std::hex << k << std::dec << ' ' << Hex(r) << '\n';
        ASSERT_TRUE(BigModMul(scratch, r, a, b, m));
        cases << "modmul " << Hex(a) << ' ' << Hex(b) << ' ' << Hex(m) << ' ' << Hex(r) << '\n';
        // Pool use has to be back at zero after each round, or the shared scratch would carry it
        // into the next.
        ASSERT_EQ(scratch.m_poolUsed, 0u);
    }
    // Exponentiation: full-size exponents on small moduli, public-key-sized exponents (and 0)
    // on moduli up to 2048 bits.
    for (int i = 0; i < 600; ++i)
    {
        BigDigits base = source.Next(64), m = source.NonZero(i % 2 ? 64 : 4);
        // Rounds divisible by 5 use an empty exponent, other multiples of 3 one of up to 8 digits,
        // the rest at most one digit. So i = 6 joins such a long exponent to a modulus of up to 4
        // digits, and i = 3 to one of up to 64.
        BigDigits e = i % 5 == 0 ? BigDigits() : source.Next(i % 3 ? 1 : 8);
        ASSERT_TRUE(BigModExp(scratch, r, base, e, m));
        cases << "modexp " << Hex(base) << ' ' << Hex(e) << ' ' << Hex(m) << ' ' << Hex(r) << '\n';
        ASSERT_EQ(scratch.m_poolUsed, 0u);
    }
    // Closing writes out the buffered lines before the script opens the file.
    cases.close();
    int status = Velmoran::Testing::RunTool({"python3", VELMORAN_TEST_DIR "/big_oracle.py", dir / "cases.txt"},
                                       "/dev/null", dir / "report.txt", 300);
    auto report = Velmoran::Testing::ReadBytes(dir / "report.txt");
    EXPECT_EQ(status, 0) << std::string(report.begin(), report.end());
}

TEST(BigNumberTest, BytesLoadAndExportLittleEndian)
{
    const uint8_t bytes[] = {0x00, 0x01};
    BigDigits value;
    BigLoadBytes(value, bytes, sizeof bytes);
    EXPECT_EQ(value.Get(0), 0x0100u);
    std::vector<uint8_t> out;
    BigToBytes(value, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x01}));

    const uint8_t five[] = {1, 2, 3, 4, 5, 0, 0};
    BigLoadBytes(value, five, sizeof five);
    EXPECT_EQ(value.Get(0), 0x04030201u);
    EXPECT_EQ(value.Get(1), 5u);
    BigNumber number;
    // The export has exactly the size asked for: 8 pads the five bytes with zeros, 3 drops the
    // high ones. Each result is copied into a vector before the same number is used for the next
    // export.
    const uint8_t* exported = BigExportBytes(number, value, 8);
    EXPECT_EQ(std::vector<uint8_t>(exported, exported + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    exported = BigExportBytes(number, value, 3);
    EXPECT_EQ(std::vector<uint8_t>(exported, exported + 3), (std::vector<uint8_t>{1, 2, 3}));
    BigToBytes(BigDigits(), out);
    EXPECT_TRUE(out.empty());
}

TEST(BigNumberTest, DivisionAndExponentEdges)
{
    BigNumber scratch;
    // q starts at 7, so the zero quotient must really be written. small is 2^32 + 5 and large is
    // 2^64, so the remainder is small itself.
    BigDigits q = FromDigits({7}), r;
    BigDigits small = FromDigits({5, 1}), large = FromDigits({0, 0, 1});
    ASSERT_TRUE(BigDivMod(scratch, &q, &r, small, large));
    EXPECT_TRUE(q.IsZero());
    EXPECT_EQ(BigCompare(r, small), 0);

    // A zero divisor or modulus is refused rather than divided by.
    EXPECT_FALSE(BigDivMod(scratch, &q, &r, small, BigDigits()));
    // {0, 0} is two digits long but still zero, so the refusal must go by value, not by length.
    EXPECT_FALSE(BigModExp(scratch, r, small, FromDigits({3}), FromDigits({0, 0})));

    ASSERT_TRUE(BigModExp(scratch, r, small, BigDigits(), large));
    EXPECT_EQ(BigCompare(r, FromDigits({1})), 0);
    ASSERT_TRUE(BigModExp(scratch, r, small, FromDigits({0, 0}), large));
    EXPECT_EQ(BigCompare(r, FromDigits({1})), 0);

    // The base offset lets the division treat the upper digits as a value of their own.
    BigDigits view = FromDigits({9, 8, 7});
    view.m_base = 1;
    EXPECT_EQ(view.Length(), 2u);
    EXPECT_EQ(BigCompare(view, FromDigits({8, 7})), 0);
    EXPECT_EQ(scratch.m_poolUsed, 0u);
}

} // namespace
