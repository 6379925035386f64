/*
 * Does unsigned arithmetic on numbers held as 32-bit digits, lowest first, building up to modular
 * exponentiation. BigModExp drives most of the rest: it reduces the base with BigDivMod, prepares
 * small powers, then alternates MultiplyInto and BigDivMod for the exponent's bits. Intermediate
 * values live in BigTemporary slots from a BigNumber's pool, which must go back in reverse order
 * of taking. Operands are read through Get, which yields 0 past the top, so different lengths need
 * no padding.
 */
#include "archive/BigNumberInternal.h"

#include "core/Error.h"

#include <algorithm>
#include <bit>

namespace Velmoran::Darqa
{

bool BigDigits::IsZero() const
{
    for (size_t i = m_base; i < m_digits.size(); ++i)
        if (m_digits[i] != 0)
            return false;
    return true;
}

void BigDigits::Assign(const BigDigits& other)
{
    // Assigning a value to itself still has work to do: digits below a moved base are dropped so
    // that the base ends at 0. The min covers a base beyond the end of the array.
    if (&other == this)
    {
        if (m_base != 0)
        {
            m_digits.erase(m_digits.begin(), m_digits.begin() + std::min<size_t>(m_base, m_digits.size()));
            m_base = 0;
        }
        return;
    }
    uint32_t length = other.Length();
    m_base = 0;
    m_digits.assign(other.m_digits.begin() + (length ? other.m_base : 0),
                    other.m_digits.begin() + (length ? other.m_base + length : 0));
}

BigTemporary::BigTemporary(BigNumber& owner) : m_owner(owner)
{
    // Sixteen cover the deepest chain of operations; running out is a programming fault.
    VELMORAN_ASSERT(owner.m_poolUsed < BigNumber::k_poolSize);
    m_digits = &owner.m_pool[owner.m_poolUsed++];
    m_digits->SetZero();
}

BigTemporary::~BigTemporary()
{
    VELMORAN_ASSERT(m_owner.m_poolUsed > 0 && &m_owner.m_pool[m_owner.m_poolUsed - 1] == m_digits);
    --m_owner.m_poolUsed;
}

void BigLoadBytes(BigDigits& value, const uint8_t* bytes, size_t size)
{
    value.m_base = 0;
    // Rounds up to whole digits: the 5 bytes 01 02 03 04 05 make two, 0x04030201 and 0x00000005.
    value.m_digits.assign((size + 3) / 4, 0);
    for (size_t i = 0; i < size; ++i)
        value.m_digits[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    value.Trim();
}

void BigToBytes(const BigDigits& value, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    uint32_t length = value.Length();
    while (length > 0 && value.Get(length - 1) == 0)
        --length;
    bytes.reserve(size_t(length) * 4);
    for (uint32_t i = 0; i < length; ++i)
        for (uint32_t shift = 0; shift < 32; shift += 8)
            bytes.push_back(uint8_t(value.Get(i) >> shift));
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
}

const uint8_t* BigExportBytes(BigNumber& number, const BigDigits& value, uint32_t size)
{
    std::vector<uint8_t> bytes;
    BigToBytes(value, bytes);
    number.m_export.Resize(size);
    uint32_t count = uint32_t(std::min<size_t>(size, bytes.size()));
    std::copy_n(bytes.data(), count, number.m_export.Data());
    std::fill_n(number.m_export.Data() + count, size - count, uint8_t(0));
    return number.m_export.Data();
}

void BigSetOne(BigDigits& value)
{
    value.m_base = 0;
    value.m_digits.assign(1, 1);
}

int BigCompare(const BigDigits& a, const BigDigits& b)
{
    // Starts at the longer length, so untrimmed zero digits on either side do not affect the
    // result. With a moved base only the digits from the base up take part, as BigDivMod needs.
    for (uint32_t i = std::max(a.Length(), b.Length()); i-- > 0;)
    {
        uint32_t x = a.Get(i), y = b.Get(i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

void BigSubtract(BigDigits& r, const BigDigits& a, const BigDigits& b)
{
    uint32_t length = std::max(a.Length(), b.Length());
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < length; ++i)
    {
        uint64_t t = uint64_t(a.Get(i)) - b.Get(i) - borrow;
        r.Set(i, uint32_t(t));
        // A negative difference wraps round in 64 bits and sets bit 63: 0 - 1 stores 0xFFFFFFFF
        // and borrows 1 from the next digit.
        borrow = uint32_t(t >> 63);
    }
    // Digits of r above the difference (r had more before) must not survive.
    for (uint32_t i = length; i < r.Length(); ++i)
        r.Set(i, 0);
}

void BigShiftLeft(BigDigits& r, const BigDigits& a, uint32_t k)
{
    uint32_t whole = k / 32, bits = k % 32;
    uint32_t length = a.Length();
    // A separate array lets r be a. For k = 36, whole is 1 and bits is 4, so digit 0 = 0xF0000001
    // puts 0x00000010 in out[1] and 0xF in out[2].
    std::vector<uint32_t> out(size_t(length) + whole + 1, 0);
    for (uint32_t i = 0; i < length; ++i)
    {
        uint64_t shifted = uint64_t(a.Get(i)) << bits;
        out[i + whole] |= uint32_t(shifted);
        out[i + whole + 1] |= uint32_t(shifted >> 32);
    }
    r.m_base = 0;
    r.m_digits = std::move(out);
    r.Trim();
}

void BigShiftRight(BigDigits& r, const BigDigits& a, uint32_t k)
{
    uint32_t whole = k / 32, bits = k % 32;
    uint32_t length = a.Length();
    std::vector<uint32_t> out(length > whole ? length - whole : 0, 0);
    for (uint32_t i = 0; i < out.size(); ++i)
    {
        // Joining two neighbours lets the upper one's low bits drop into the digit, and also works
        // for bits = 0. The result is left untrimmed, so its top digit may be 0.
        uint64_t pair = (uint64_t(a.Get(i + whole + 1)) << 32) | a.Get(i + whole);
        out[i] = uint32_t(pair >> bits);
    }
    r.m_base = 0;
    r.m_digits = std::move(out);
}

namespace
{

// Schoolbook product into out, which is not an operand.
void MultiplyInto(BigDigits& out, const BigDigits& a, const BigDigits& b)
{
    uint32_t la = a.Length(), lb = b.Length();
    out.m_base = 0;
    out.m_digits.assign(size_t(la) + lb, 0);
    for (uint32_t i = 0; i < la; ++i)
    {
        uint64_t carry = 0;
        uint64_t ai = a.Get(i);
        if (ai == 0)
            continue;
        for (uint32_t j = 0; j < lb; ++j)
        {
            // Cannot overflow: (2^32 - 1)^2 plus two further values of at most 2^32 - 1 is at most
            // 2^64 - 1.
            uint64_t t = ai * b.Get(j) + out.m_digits[i + j] + carry;
            out.m_digits[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        out.m_digits[i + lb] = uint32_t(carry);
    }
    out.Trim();
}

bool Aliases(const BigDigits& r, const BigDigits& a)
{
    return &r == &a;
}

} // namespace

void BigMultiply(BigNumber& scratch, BigDigits& r, const BigDigits& a, const BigDigits& b)
{
    if (!Aliases(r, a) && !Aliases(r, b))
    {
        MultiplyInto(r, a, b);
        return;
    }
    // MultiplyInto clears its output before reading the operands, so a shared r would lose its
    // value.
    BigTemporary product(scratch);
    MultiplyInto(*product, a, b);
    r.Assign(*product);
}

void BigSquare(BigNumber& scratch, BigDigits& r, const BigDigits& a)
{
    BigMultiply(scratch, r, a, a);
}

void BigMultiplyDigit(BigNumber& scratch, BigDigits& r, const BigDigits& a, uint32_t d)
{
    BigTemporary product(scratch);
    uint32_t length = a.Length();
    product->m_digits.assign(size_t(length) + 1, 0);
    uint64_t carry = 0;
    for (uint32_t i = 0; i < length; ++i)
    {
        uint64_t t = uint64_t(a.Get(i)) * d + carry;
        product->m_digits[i] = uint32_t(t);
        carry = t >> 32;
    }
    product->m_digits[length] = uint32_t(carry);
    product->Trim();
    r.Assign(*product);
}

uint32_t BigDivideDigit(BigDigits& q, const BigDigits& a, uint32_t d)
{
    VELMORAN_ASSERT(d != 0);
    uint32_t length = a.Length();
    std::vector<uint32_t> out(length, 0);
    uint64_t remainder = 0;
    for (uint32_t i = length; i-- > 0;)
    {
        // The remainder is below d, so t / d fits in 32 bits. For digits {5, 1} and d = 2: 1 / 2
        // gives 0 rest 1, then 0x100000005 / 2 gives 0x80000002 rest 1.
        uint64_t t = (remainder << 32) | a.Get(i);
        out[i] = uint32_t(t / d);
        remainder = t % d;
    }
    q.m_base = 0;
    q.m_digits = std::move(out);
    q.Trim();
    return uint32_t(remainder);
}

bool BigDivMod(BigNumber& scratch, BigDigits* q, BigDigits* r, const BigDigits& a, const BigDigits& m)
{
    BigTemporary divisor(scratch);
    BigTemporary rest(scratch);
    divisor->Assign(m);
    divisor->Trim();
    rest->Assign(a);
    rest->Trim();
    uint32_t n = divisor->Length();
    if (n == 0)
        return false;
    if (rest->Length() < n)
    {
        if (r)
            r->Assign(*rest);
        if (q)
            q->SetZero();
        return true;
    }
    if (n == 1)
    {
        BigTemporary quotient(scratch);
        uint32_t remainder = BigDivideDigit(*quotient, *rest, divisor->Get(0));
        if (q)
            q->Assign(*quotient);
        if (r)
        {
            r->SetZero();
            if (remainder)
                r->Set(0, remainder);
        }
        return true;
    }

    // Normalising puts the divisor's top bit in place, which bounds how far each estimated
    // quotient digit can fall short of the true one.
    uint32_t shift = uint32_t(std::countl_zero(divisor->Get(n - 1)));
    BigShiftLeft(*divisor, *divisor, shift);
    BigShiftLeft(*rest, *rest, shift);
    uint32_t top = divisor->Get(n - 1);
    uint32_t positions = rest->Length() - n + 1;
    BigTemporary quotient(scratch);
    quotient->m_digits.assign(positions, 0);
    for (uint32_t j = positions; j-- > 0;)
    {
        // Moving the base makes digits 0 to n of rest the window for quotient digit j. What
        // earlier rounds left above is below the divisor, so the digit fits in 32 bits.
        rest->m_base = j;
        uint64_t upper = (uint64_t(rest->Get(n)) << 32) | rest->Get(n - 1);
        // Dividing by top + 1 keeps the estimate at or below the true digit, so the subtraction
        // never goes negative. With window digits n and n - 1 equal to 5 and 0 and top =
        // 0x80000000 it gives 9; if the divisor's lower digits are 0 the true digit is 10, which
        // the correcting loop reaches.
        uint32_t estimate = top == 0xFFFFFFFFu ? rest->Get(n) : uint32_t(upper / (uint64_t(top) + 1));
        if (estimate != 0)
        {
            uint64_t carry = 0;
            uint32_t borrow = 0;
            for (uint32_t i = 0; i <= n; ++i)
            {
                // Multiplies and subtracts in one pass. At i = n the divisor digit reads as 0, so
                // the last carry and borrow come off the window's top digit.
                uint64_t product = uint64_t(estimate) * divisor->Get(i) + carry;
                carry = product >> 32;
                uint64_t t = uint64_t(rest->Get(i)) - uint32_t(product) - borrow;
                rest->Set(i, uint32_t(t));
                borrow = uint32_t(t >> 63);
            }
        }
        while (BigCompare(*rest, *divisor) >= 0)
        {
            BigSubtract(*rest, *rest, *divisor);
            ++estimate;
        }
        quotient->m_digits[j] = estimate;
    }
    rest->m_base = 0;
    if (q)
    {
        quotient->Trim();
        q->Assign(*quotient);
    }
    if (r)
    {
        // Both operands were scaled by 2^shift, which leaves the quotient alone but scales the
        // remainder, so it is shifted back.
        BigShiftRight(*r, *rest, shift);
        r->Trim();
    }
    return true;
}

bool BigModMul(BigNumber& scratch, BigDigits& r, const BigDigits& a, const BigDigits& b, const BigDigits& m)
{
    BigTemporary product(scratch);
    MultiplyInto(*product, a, b);
    return BigDivMod(scratch, nullptr, &r, *product, m);
}

bool BigModExp(BigNumber& scratch, BigDigits& r, const BigDigits& b, const BigDigits& e, const BigDigits& m)
{
    BigTemporary exponent(scratch);
    exponent->Assign(e);
    exponent->Trim();
    if (exponent->Length() == 0)
    {
        BigSetOne(r);
        return true;
    }
    BigTemporary power1(scratch);
    BigTemporary power2(scratch);
    BigTemporary power3(scratch);
    // Reduces the base below m and catches a zero modulus here, which is why later results go
    // unchecked.
    if (!BigDivMod(scratch, nullptr, &*power1, b, m))
        return false;
    BigModMul(scratch, *power2, *power1, *power1, m);
    BigModMul(scratch, *power3, *power2, *power1, m);
    const BigDigits* powers[4] = {nullptr, &*power1, &*power2, &*power3};

    BigTemporary square(scratch);
    BigSetOne(r);
    uint32_t length = exponent->Length();
    for (uint32_t i = length; i-- > 0;)
    {
        uint32_t digit = exponent->Get(i);
        int group = 15;
        // Starts at the highest nonzero bit pair, skipping squarings of 1. For e = 13 (binary 11
        // 01) group starts at 1: r becomes b^3, is squared twice to b^12, then multiplied by b to
        // give b^13.
        if (i == length - 1)
            group = (31 - std::countl_zero(digit)) / 2;
        for (; group >= 0; --group)
        {
            for (int k = 0; k < 2; ++k)
            {
                // r cannot be the output of its own product, so square holds it. Reducing at once
                // keeps r below m and the next product within twice m's length.
                MultiplyInto(*square, r, r);
                BigDivMod(scratch, nullptr, &r, *square, m);
            }
            uint32_t g = (digit >> (2 * group)) & 3;
            if (g != 0)
            {
                MultiplyInto(*square, r, *powers[g]);
                BigDivMod(scratch, nullptr, &r, *square, m);
            }
        }
    }
    return true;
}

} // namespace Velmoran::Darqa
