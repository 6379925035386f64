// The stored rows of the downloader's string table, read once by the table's loader.
#pragma once

#include <cstddef>

namespace Velmoran::Downloader
{

inline constexpr size_t k_downloaderStringColumns = 15;
// Each row: the key, then k_downloaderStringColumns texts, each zero-terminated; "" ends the array.
extern const char* const k_downloaderStringRows[];

} // namespace Velmoran::Downloader
