// The downloader's own interface texts, looked up by key in the current language column (the
// first, English; nothing selects another). Built once on first use; lookups are read-only and
// may come from any thread. The stored rows are read once by the table's loader.
#pragma once

#include <cstddef>
#include <string>

namespace Velmoran::Downloader
{

// The text of the key, or the key between braces when the table has no row for it.
std::string GetDownloaderString(const std::string& key);

inline constexpr size_t k_downloaderStringColumns = 15;
// Each row: the key, then k_downloaderStringColumns texts, each zero-terminated; "" ends the array.
extern const char* const k_downloaderStringRows[];

} // namespace Velmoran::Downloader
