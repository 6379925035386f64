// The store's line escaping and a view of its cache, for its tests and its fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::RegCompat
{

// Value types of the cache.
inline constexpr uint32_t k_typeDeleted = 0;
inline constexpr uint32_t k_typeInteger = 1;
inline constexpr uint32_t k_typeString = 2;
inline constexpr uint32_t k_typeBinary = 3;

// Appends the escaped form of the bytes and the line feed.
void WriteEscaped(std::string& out, const uint8_t* bytes, size_t count);
// The bytes of one escaped line (without its line feed).
std::vector<uint8_t> ReadEscaped(const char* line, size_t length);

struct CachedValue
{
    std::string path;
    uint32_t type;
    uint32_t integer;
    std::vector<uint8_t> bytes; // a string's characters with its terminator, or the binary bytes

    bool operator==(const CachedValue&) const = default;
};

// Every value the cache holds that is not deleted, in cache order.
std::vector<CachedValue> Snapshot();

} // namespace Velmoran::RegCompat
