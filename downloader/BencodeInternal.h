// Bencoded values: the decoder of metainfo files and tracker answers, and the two primitive
// encoders the info dictionary is written back from. Values belong to the thread that made them;
// the decoders share nothing but the read-only failure value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

class BencodeValue
{
public:
    enum Kind : int32_t
    {
        k_invalid = 0,
        k_integer = 1,
        k_string = 2,
        k_dictionary = 3,
        k_list = 4,
    };
    using Dictionary = std::map<std::string, BencodeValue>;
    using List = std::vector<BencodeValue>;

    explicit BencodeValue(int32_t kind = k_invalid);
    BencodeValue(const BencodeValue& other);
    BencodeValue(BencodeValue&& other) noexcept = default;
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue& operator=(BencodeValue&& other) noexcept = default;
    ~BencodeValue() = default;

    int32_t Kind() const { return m_nKind; }

    // Read without regard to the kind: a reader that expected another kind sees the empty string,
    // zero and no container, which the metainfo reader relies on for its optional keys.
    int64_t Integer() const { return m_nInteger; }
    const std::string& String() const { return m_sString; }
    const Dictionary* GetDictionary() const { return m_pDictionary.get(); }
    const List* GetList() const { return m_pList.get(); }
    // The member under `key` of a dictionary, or the failure value when there is none.
    const BencodeValue& operator[](const std::string& key) const;

    // Builders, used by the decoders and by code that writes values for tests.
    static BencodeValue MakeInteger(int64_t value);
    static BencodeValue MakeString(std::string value);
    Dictionary& MutableDictionary();
    List& MutableList();

    // The value of kind 0 every failed decode gives.
    static const BencodeValue& Invalid();

private:
    std::unique_ptr<Dictionary> m_pDictionary;
    int64_t m_nInteger = 0;
    std::string m_sString;
    std::unique_ptr<List> m_pList;
    int32_t m_nKind = k_invalid;
};

// Nesting deeper than this fails the value instead of exhausting the stack.
inline constexpr int k_maximumBencodeDepth = 64;
// The longest run of number characters read (sign included); a longer run fails.
inline constexpr uint32_t k_maximumNumberRun = 63;

// A decoded document may cost in memory this many times the length of the buffer it was read
// from, plus the base; a decode that would cost more fails. The buffer itself is a fourth time
// its size beside it.
inline constexpr int64_t k_bencodeCostPerInputByte = 3;
inline constexpr int64_t k_bencodeCostBase = 64 << 20;

// Each decoder reads at `position` (advanced past what it read) and fails with kind 0, the
// position then unspecified. The list and dictionary decoders expect their opening byte.
BencodeValue DecodeValue(const uint8_t* buffer, uint32_t& position, uint32_t length);
BencodeValue DecodeInteger(const uint8_t* buffer, uint32_t& position, uint32_t length);
BencodeValue DecodeString(const uint8_t* buffer, uint32_t& position, uint32_t length);
BencodeValue DecodeList(const uint8_t* buffer, uint32_t& position, uint32_t length);
BencodeValue DecodeDictionary(const uint8_t* buffer, uint32_t& position, uint32_t length);

// A decimal run ('-' or a digit, then digits) from `start` up to `end`. Leading zeros and a lone
// '-' (read as 0) are accepted; a run over k_maximumNumberRun characters or a value outside
// int64 fails. `value` and `numberEnd` may be null.
bool ReadNumber(const uint8_t* buffer, uint32_t start, uint32_t end, int64_t* value, uint32_t* numberEnd);

std::string EncodeInteger(int64_t value);
std::string EncodeString(const std::string& value);

} // namespace Velmoran::Downloader
