// The downloader's own interface texts, looked up by key in the current language column (the
// first, English; nothing selects another). Built once on first use; lookups are read-only and
// may come from any thread.
#pragma once

#include <string>

namespace Velmoran::Downloader
{

// The text of the key, or the key between braces when the table has no row for it.
std::string GetDownloaderString(const std::string& key);

} // namespace Velmoran::Downloader
