/*
 * Builds one map per language column from the flat array of rows on the first lookup, then answers
 * that lookup and later ones from the first column's map.
 */
#include "downloader/StringTableInternal.h"


#include <array>
#include <cstring>
#include <map>

namespace Velmoran::Downloader
{
namespace
{

struct DownloaderStrings
{
    std::array<std::map<std::string, std::string>, k_downloaderStringColumns> columns;
    const std::map<std::string, std::string>* current = nullptr;
    char locale[5] = "enUS";

    DownloaderStrings()
    {
        for (size_t row = 0; k_downloaderStringRows[row][0] != '\0'; ++row)
        {
            const char* text = k_downloaderStringRows[row];
            const std::string key = text;
            for (auto& column : columns)
            {
                // The texts follow their key inside one literal, so a step past each terminator
                // reaches the next column. A row must therefore hold all of its texts, or this
                // would read beyond it.
                text += std::strlen(text) + 1;
                column.insert_or_assign(key, text); // a repeated key keeps its last texts
            }
        }
        current = &columns[0];
    }
};

const DownloaderStrings& Strings()
{
    static const DownloaderStrings s_strings;
    return s_strings;
}

} // namespace

std::string GetDownloaderString(const std::string& key)
{
    const auto& table = *Strings().current;
    const auto found = table.find(key);
    return found == table.end() ? "{" + key + "}" : found->second;
}

} // namespace Velmoran::Downloader
