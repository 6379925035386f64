// The archive library's own arbitrary-precision unsigned arithmetic, just enough for the
// public-key operation of archive authentication: load and export little-endian byte
// strings, compare, subtract, shift, multiply, divide and modular exponentiation.
// A BigNumber and its scratch pool belong to one thread; the functions keep no other state.
#pragma once

#include "core/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmoran::Darqa
{

// An unsigned integer as 32-bit digits, least significant first. Digit i of the value is
// array element base + i: the long division works on the upper part of a value in place by
// moving the base. Reads past the end are 0; writes past the end grow the array with zeros.
struct BigDigits
{
    std::vector<uint32_t> m_digits;
    uint32_t m_base = 0;

    uint32_t Length() const
    {
        return m_digits.size() > m_base ? static_cast<uint32_t>(m_digits.size() - m_base) : 0;
    }
    uint32_t Get(uint32_t index) const
    {
        size_t at = size_t(m_base) + index;
        return at < m_digits.size() ? m_digits[at] : 0;
    }
    void Set(uint32_t index, uint32_t digit)
    {
        size_t at = size_t(m_base) + index;
        if (at >= m_digits.size())
            m_digits.resize(at + 1, 0);
        m_digits[at] = digit;
    }
    // Drops zero digits above the top (never below the base).
    void Trim()
    {
        while (m_digits.size() > m_base && m_digits.back() == 0)
            m_digits.pop_back();
    }
    bool IsZero() const;
    void SetZero()
    {
        m_digits.clear();
        m_base = 0;
    }
    // Copies the value (digits from the base up); the copy's base is 0.
    void Assign(const BigDigits& other);
};

// A value plus the scratch the operations need: a pool of 16 temporaries handed out in stack
// order, and the buffer an export writes into. Not copyable.
class BigNumber
{
public:
    static constexpr uint32_t k_poolSize = 16;

    BigNumber() = default;
    BigNumber(const BigNumber&) = delete;
    BigNumber& operator=(const BigNumber&) = delete;

    BigDigits m_value;
    BigDigits m_pool[k_poolSize];
    uint32_t m_poolUsed = 0;
    ByteBuffer m_export;
};

// Takes the next temporary of a pool (cleared) and gives it back when it goes out of scope;
// temporaries are released in the reverse order of taking.
class BigTemporary
{
public:
    explicit BigTemporary(BigNumber& owner);
    ~BigTemporary();
    BigTemporary(const BigTemporary&) = delete;
    BigTemporary& operator=(const BigTemporary&) = delete;

    BigDigits& operator*() { return *m_digits; }
    BigDigits* operator->() { return m_digits; }

private:
    BigNumber& m_owner;
    BigDigits* m_digits;
};

// Byte i of the input becomes bits 8 * (i % 4) .. 8 * (i % 4) + 7 of digit i / 4.
void BigLoadBytes(BigDigits& value, const uint8_t* bytes, size_t size);
// The value's bytes, least significant first, without the zero bytes above the top.
void BigToBytes(const BigDigits& value, std::vector<uint8_t>& bytes);
// The first min(size, length) bytes of BigToBytes, then zeros up to size, in the number's
// export buffer; returns that buffer (valid until the next export).
const uint8_t* BigExportBytes(BigNumber& number, const BigDigits& value, uint32_t size);
void BigSetOne(BigDigits& value);
// -1, 0 or 1 as a is below, equal to or above b.
int BigCompare(const BigDigits& a, const BigDigits& b);
// r = a - b for a >= b; r may be a or b.
void BigSubtract(BigDigits& r, const BigDigits& a, const BigDigits& b);
// r = a << k and r = a >> k (bits); r may be a.
void BigShiftLeft(BigDigits& r, const BigDigits& a, uint32_t k);
void BigShiftRight(BigDigits& r, const BigDigits& a, uint32_t k);
// Products; r may be an operand (the product is then built in a temporary of scratch).
void BigMultiply(BigNumber& scratch, BigDigits& r, const BigDigits& a, const BigDigits& b);
void BigSquare(BigNumber& scratch, BigDigits& r, const BigDigits& a);
void BigMultiplyDigit(BigNumber& scratch, BigDigits& r, const BigDigits& a, uint32_t d);
// q = a / d, returns a % d; d must not be 0. q may be a.
uint32_t BigDivideDigit(BigDigits& q, const BigDigits& a, uint32_t d);
// q = a / m and r = a % m (either may be null when unwanted). False, with nothing written,
// when m is 0. q and r must be distinct from each other and from a and m.
bool BigDivMod(BigNumber& scratch, BigDigits* q, BigDigits* r, const BigDigits& a, const BigDigits& m);
// r = a * b mod m; false when m is 0.
bool BigModMul(BigNumber& scratch, BigDigits& r, const BigDigits& a, const BigDigits& b, const BigDigits& m);
// r = b ^ e mod m, 1 for e = 0; false when m is 0. r must be distinct from b, e and m.
bool BigModExp(BigNumber& scratch, BigDigits& r, const BigDigits& b, const BigDigits& e, const BigDigits& m);

} // namespace Velmoran::Darqa
