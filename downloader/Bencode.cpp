/*
 * Decodes bencoded bytes into a tree of values and encodes integers and strings back. The three
 * container entry points each set up a memory budget from the input length, then recurse through
 * the value, list and dictionary decoders, which share that budget, a depth count and the caller's
 * position. Integers and strings rest on one bounded number reader. Failure travels upwards as an
 * invalid value: one bad element discards the whole tree, and the position may by then have moved.
 */
#include "downloader/BencodeInternal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace Velmoran::Downloader
{

BencodeValue::BencodeValue(int32_t kind) : m_nKind(kind) {}

// The containers sit behind owning pointers, so copying clones the whole subtree; a null pointer
// stays null.
BencodeValue::BencodeValue(const BencodeValue& other)
    : m_pDictionary(other.m_pDictionary ? std::make_unique<Dictionary>(*other.m_pDictionary) : nullptr),
      m_nInteger(other.m_nInteger), m_sString(other.m_sString),
      m_pList(other.m_pList ? std::make_unique<List>(*other.m_pList) : nullptr), m_nKind(other.m_nKind)
{
}

BencodeValue& BencodeValue::operator=(const BencodeValue& other)
{
    if (this != &other)
    {
        // The full copy is made before anything here is released, so assigning a value from inside
        // its own tree works, and a failed allocation leaves the target unchanged.
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A missing key and a value without a dictionary both give the shared invalid value, so lookups
// can be chained without checking each level.
const BencodeValue& BencodeValue::operator[](const std::string& key) const
{
    if (!m_pDictionary)
        return Invalid();
    auto found = m_pDictionary->find(key);
    return found == m_pDictionary->end() ? Invalid() : found->second;
}

BencodeValue BencodeValue::MakeInteger(int64_t value)
{
    BencodeValue result(k_integer);
    result.m_nInteger = value;
    return result;
}

BencodeValue BencodeValue::MakeString(std::string value)
{
    BencodeValue result(k_string);
    result.m_sString = std::move(value);
    return result;
}

// Creates the dictionary on first use but leaves the kind alone; the value must already have been
// constructed as a dictionary.
BencodeValue::Dictionary& BencodeValue::MutableDictionary()
{
    if (!m_pDictionary)
        m_pDictionary = std::make_unique<Dictionary>();
    return *m_pDictionary;
}

BencodeValue::List& BencodeValue::MutableList()
{
    if (!m_pList)
        m_pList = std::make_unique<List>();
    return *m_pList;
}

const BencodeValue& BencodeValue::Invalid()
{
    // Static, so the references handed out for failed lookups outlive the value that was asked.
    static const BencodeValue s_invalid;
    return s_invalid;
}

// Reads an optional minus and digits from start, stopping before end. For "12:ab" from 0 it gives
// 12 and a number end of 2, the index of the colon. A lone '-' reads as 0. The outputs are written
// only on success, and either may be null.
bool ReadNumber(const uint8_t* buffer, uint32_t start, uint32_t end, int64_t* value, uint32_t* numberEnd)
{
    if (start >= end)
        return false;
    const auto isDigit = [](uint8_t byte) { return byte >= '0' && byte <= '9'; };
    if (!isDigit(buffer[start]) && buffer[start] != '-')
        return false;
    uint32_t index = start + 1;
    while (index < end && isDigit(buffer[index]))
        ++index;
    const uint32_t run = index - start;
    if (run > k_maximumNumberRun)
        return false;
    // strtoll needs a terminated string and the buffer need not hold one, so the run is copied;
    // the length check above keeps it within this array.
    char text[k_maximumNumberRun + 1];
    for (uint32_t i = 0; i < run; ++i)
        text[i] = static_cast<char>(buffer[start + i]);
    text[run] = '\0';
    int64_t number = 0;
    if (!(run == 1 && text[0] == '-'))
    {
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        const long long converted = std::strtoll(text, nullptr, 10);
        if (errno == ERANGE)
            return false;
        number = converted;
    }
    if (numberEnd)
        *numberEnd = index;
    if (value)
        *value = number;
    return true;
}

namespace
{

// What a decode may still allocate, in bytes. Each value is charged what it costs in memory (its
// record, its share of a list's spare room, a dictionary's node, a long string's heap block), so
// an input of many tiny values fails once it would cost more than its limit instead of growing
// to a hundred times its size.
struct DecodeBudget
{
    int64_t left;

    // Once the balance is negative it stays so, as charges are not refunded; spending exactly the
    // last byte still succeeds.
    bool Charge(int64_t bytes)
    {
        left -= bytes;
        return left >= 0;
    }
};

constexpr int64_t k_heapBlockCost = 16;
// A std::string keeps up to 15 bytes in place.
constexpr size_t k_inPlaceString = 15;

// A 15-byte string costs nothing extra, a 16-byte one 16 + 1 + 16 = 33.
int64_t StringCost(size_t length)
{
    return length > k_inPlaceString ? static_cast<int64_t>(length) + 1 + k_heapBlockCost : 0;
}

DecodeBudget BudgetFor(uint32_t length)
{
    return {static_cast<int64_t>(length) * k_bencodeCostPerInputByte + k_bencodeCostBase};
}

BencodeValue DecodeValueAt(const uint8_t* buffer, uint32_t& position, uint32_t length, int depth,
                           DecodeBudget& budget);

// Expects position on the opening byte, which it skips without checking. The depth limit bounds
// the recursion, and so the stack that nested input can use.
BencodeValue DecodeListAt(const uint8_t* buffer, uint32_t& position, uint32_t length, int depth,
                          DecodeBudget& budget)
{
    if (depth > k_maximumBencodeDepth || position >= length ||
        !budget.Charge(static_cast<int64_t>(sizeof(BencodeValue::List)) + k_heapBlockCost))
        return BencodeValue::Invalid();
    ++position;
    BencodeValue result(BencodeValue::k_list);
    auto& list = result.MutableList();
    while (true)
    {
        if (position >= length)
            return BencodeValue::Invalid();
        if (buffer[position] == 'e')
        {
            ++position;
            return result;
        }
        // The element's slot and the room a doubling vector keeps beside it, or the old and new
        // blocks side by side while it moves.
        if (!budget.Charge(3 * static_cast<int64_t>(sizeof(BencodeValue))))
            return BencodeValue::Invalid();
        BencodeValue element = DecodeValueAt(buffer, position, length, depth + 1, budget);
        if (element.Kind() == BencodeValue::k_invalid)
            return BencodeValue::Invalid();
        list.push_back(std::move(element));
    }
}

BencodeValue DecodeDictionaryAt(const uint8_t* buffer, uint32_t& position, uint32_t length, int depth,
                                DecodeBudget& budget)
{
    if (depth > k_maximumBencodeDepth || position >= length ||
        !budget.Charge(static_cast<int64_t>(sizeof(BencodeValue::Dictionary)) + k_heapBlockCost))
        return BencodeValue::Invalid();
    ++position;
    BencodeValue result(BencodeValue::k_dictionary);
    auto& dictionary = result.MutableDictionary();
    while (true)
    {
        if (position >= length)
            return BencodeValue::Invalid();
        if (buffer[position] == 'e')
        {
            ++position;
            return result;
        }
        // Keys go straight to the string decoder, so a key of another type ends the decode. Key
        // order is not checked.
        BencodeValue key = DecodeString(buffer, position, length);
        // A tree node holds the key and the value beside its links.
        if (key.Kind() != BencodeValue::k_string ||
            !budget.Charge(static_cast<int64_t>(sizeof(BencodeValue::Dictionary::value_type)) + 32 + k_heapBlockCost +
                           StringCost(key.String().size())))
            return BencodeValue::Invalid();
        BencodeValue value = DecodeValueAt(buffer, position, length, depth + 1, budget);
        if (value.Kind() == BencodeValue::k_invalid)
            return BencodeValue::Invalid();
        // With a repeated key the last value wins.
        dictionary.insert_or_assign(key.String(), std::move(value));
    }
}

BencodeValue DecodeValueAt(const uint8_t* buffer, uint32_t& position, uint32_t length, int depth,
                           DecodeBudget& budget)
{
    if (position >= length)
        return BencodeValue::Invalid();
    switch (buffer[position])
    {
    case 'i':
        return DecodeInteger(buffer, position, length);
    case 'l':
        return DecodeListAt(buffer, position, length, depth, budget);
    case 'd':
        return DecodeDictionaryAt(buffer, position, length, depth, budget);
    // Strings have no type letter, only their length, so other bytes land here; a stray 'e' fails
    // in the number reader.
    default:
    {
        BencodeValue text = DecodeString(buffer, position, length);
        if (text.Kind() == BencodeValue::k_string && !budget.Charge(StringCost(text.String().size())))
            return BencodeValue::Invalid();
        return text;
    }
    }
}

} // namespace

// Decodes one value at position and leaves position just past it; bytes after it are not examined.
// The budget is fresh for each call and follows the whole length, not what remains after position.
BencodeValue DecodeValue(const uint8_t* buffer, uint32_t& position, uint32_t length)
{
    DecodeBudget budget = BudgetFor(length);
    return DecodeValueAt(buffer, position, length, 1, budget);
}

BencodeValue DecodeList(const uint8_t* buffer, uint32_t& position, uint32_t length)
{
    DecodeBudget budget = BudgetFor(length);
    return DecodeListAt(buffer, position, length, 1, budget);
}

BencodeValue DecodeDictionary(const uint8_t* buffer, uint32_t& position, uint32_t length)
{
    DecodeBudget budget = BudgetFor(length);
    return DecodeDictionaryAt(buffer, position, length, 1, budget);
}

// For "i42e" at 0 the digits start at 1, the number ends at 3 and position becomes 4. The end is
// compared with length before the closing byte is read.
BencodeValue DecodeInteger(const uint8_t* buffer, uint32_t& position, uint32_t length)
{
    if (position >= length)
        return BencodeValue::Invalid();
    ++position;
    int64_t number = 0;
    uint32_t end = 0;
    if (!ReadNumber(buffer, position, length, &number, &end) || end >= length || buffer[end] != 'e')
        return BencodeValue::Invalid();
    position = end + 1;
    return BencodeValue::MakeInteger(number);
}

// For "4:spam" at 0 the count is 4, the bytes start at 2 and position becomes 6. On failure
// position is unchanged.
BencodeValue DecodeString(const uint8_t* buffer, uint32_t& position, uint32_t length)
{
    int64_t count = 0;
    uint32_t end = 0;
    if (!ReadNumber(buffer, position, length, &count, &end) || end >= length || buffer[end] != ':')
        return BencodeValue::Invalid();
    const uint32_t first = end + 1;
    // The colon lies inside the buffer, so first is at most length and the subtraction cannot
    // wrap. Comparing in 64 bits keeps a huge count from passing once narrowed.
    if (count < 0 || static_cast<uint64_t>(count) > length - first)
        return BencodeValue::Invalid();
    position = first + static_cast<uint32_t>(count);
    return BencodeValue::MakeString(std::string(reinterpret_cast<const char*>(buffer + first), static_cast<size_t>(count)));
}

std::string EncodeInteger(int64_t value)
{
    // The longest result, for the smallest 64-bit integer, is 22 characters and a terminator.
    char text[32];
    std::snprintf(text, sizeof text, "i%" PRId64 "e", value);
    return text;
}

// The prefix counts bytes, not characters; an empty string becomes "0:".
std::string EncodeString(const std::string& value)
{
    return std::to_string(value.size()) + ":" + value;
}

} // namespace Velmoran::Downloader
