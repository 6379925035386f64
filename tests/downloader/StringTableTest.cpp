/*
 * Checks the downloader's text lookup by key and the packed table behind it. The first test fixes
 * exact results, among them a key in the wrong case and an empty key. The second walks the raw
 * rows and asks the lookup for each key it meets, so table and lookup must agree.
 */
#include "downloader/StringTableInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace Velmoran::Testing
{
namespace
{

using Velmoran::Downloader::GetDownloaderString;

TEST(DownloaderStringTableTest, LooksUpTextsAndBracesUnknownKeys)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTPDirectDownload", "HTTP Direct Download"},
        {"Bytes", "%s bytes"},
        {"UnitsPerSecond", "%s/s"},
        {"AboutXHours", "About %d hours"},
        {"LessThan2Minutes", "Less than 2 minutes"},
        {"PortLabel", "Listening on port:"},
        {"NoSuchKey", "{NoSuchKey}"},
        {"", "{}"},
        {"httpdirectdownload", "{httpdirectdownload}"},
    };
    for (const auto& [key, text] : cases)
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(GetDownloaderString(key), text);
    }
}

TEST(DownloaderStringTableTest, EveryRowHasAKeyAndFifteenTextsAlike)
{
    std::set<std::string> keys;
    size_t rows = 0;
    // A row whose key is empty ends the table.
    for (; Velmoran::Downloader::k_downloaderStringRows[rows][0] != '\0'; ++rows)
    {
        const char* text = Velmoran::Downloader::k_downloaderStringRows[rows];
        const std::string key = text;
        SCOPED_TRACE(key);
        EXPECT_TRUE(keys.insert(key).second);
        // Key and texts lie back to back, each closed by a NUL, so length plus one steps to the
        // next.
        text += key.size() + 1;
        const std::string first = text;
        for (size_t column = 0; column < Velmoran::Downloader::k_downloaderStringColumns; ++column)
        {
            EXPECT_EQ(std::string(text), first);
            text += std::strlen(text) + 1;
        }
        // Only URL and Link keys may have an empty text.
        if (!(key.ends_with("URL") || key.ends_with("Link")))
        {
            EXPECT_FALSE(first.empty());
        }
        EXPECT_EQ(GetDownloaderString(key), first);
    }
    EXPECT_EQ(rows, 231u);
    EXPECT_TRUE(keys.contains("OrhTitle"));
    EXPECT_TRUE(keys.contains("AboutXHours"));
}

} // namespace
} // namespace Velmoran::Testing
