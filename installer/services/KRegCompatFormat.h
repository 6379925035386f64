// The preference files' line escaping, and a view of the store's cache for diagnostics, tests and
// the fuzzer. Threading: Snapshot takes the store's lock; the escaping functions keep no state.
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
