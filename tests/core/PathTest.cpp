/*
 * Runs the path helpers over tables of inputs and expected results, with both slash and backslash
 * as separators. The finders return pointers into the given path, while the copying, joining and
 * splitting calls write to a buffer whose size includes the terminator. Two ways of handling a
 * short buffer are checked: plain copies are cut, but joined and split paths come back empty.
 * Buffers are often filled with a marker first, so that a missing terminator or a write past the
 * end shows.
 */
#include "core/Path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using namespace Velmoran;
namespace S = Velmoran::String;

TEST(Path, FindFileNameAndExtension)
{
    struct Case
    {
        const char* path;
        const char* name;
        const char* extension;
    };
    // A dot counts only in the last component, so "a.b/c" has no extension. The text after the
    // last dot is taken, even when that dot starts the name, as in ".profile".
    const Case cases[] = {
        {"a/b\\c.txt", "c.txt", "txt"},
        {"abc", "abc", ""},
        {"dir/", "", ""},
        {"a.b/c", "c", ""},
        {"dir/archive.tar.gz", "archive.tar.gz", "gz"},
        {".profile", ".profile", "profile"},
        {"x\\y.", "y.", ""},
    };
    for (const Case& c : cases)
    {
        const char* name = S::FindFileName(c.path);
        const char* extension = S::FindExtension(c.path);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
        // Both point into the given path (an empty result at its end).
        EXPECT_TRUE(name >= c.path && name <= c.path + std::strlen(c.path)) << c.path;
        EXPECT_TRUE(extension >= c.path && extension <= c.path + std::strlen(c.path)) << c.path;
    }
    EXPECT_STREQ(S::FindFileName(nullptr), "");
    EXPECT_STREQ(S::FindExtension(nullptr), "");

    const char* mixed = "a/b\\c";
    EXPECT_EQ(S::FindLastPathSeparator(mixed, S::k_noLimit), mixed + 3);
    // The limit counts the characters searched: 2 covers "a/", so the backslash at index 3 is out
    // of reach and the slash at index 1 is found.
    EXPECT_EQ(S::FindLastPathSeparator(mixed, 2), mixed + 1);
    EXPECT_EQ(S::FindLastPathSeparator("abc", S::k_noLimit), nullptr);
    EXPECT_EQ(S::FindLastPathSeparator(nullptr, S::k_noLimit), nullptr);
}

TEST(Path, ConversionsAreBoundedCopies)
{
    struct Case
    {
        bool toInternal;
        const char* source;
        uint32_t size;
        const char* expected;
    };
    // Size 3 leaves room for two characters and the terminator, so "a/b\c" becomes "a\". A null
    // source gives an empty text.
    const Case cases[] = {
        {true, "a/b\\c", 16, "a\\b\\c"}, {true, "a/b\\c", 3, "a\\"}, {false, "a\\b/c", 16, "a/b/c"},
        {false, "C:\\x\\y", 5, "C:/x"},  {true, nullptr, 4, ""},
    };
    for (const Case& c : cases)
    {
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        char* result = c.toInternal ? S::CopyToInternalPath(c.source, buffer, c.size)
                                    : S::CopyToNativePath(c.source, buffer, c.size);
        EXPECT_EQ(result, buffer);
        EXPECT_STREQ(buffer, c.expected) << (c.source ? c.source : "(null)") << " size " << c.size;
        // The first byte after the given size must still hold the marker.
        EXPECT_EQ(buffer[c.size], '#');
    }
    char untouched[2] = {'q', 'q'};
    // With size 0 there is no room even for a terminator, so nothing may be written.
    S::CopyToInternalPath("a/b", untouched, 0);
    EXPECT_EQ(untouched[0], 'q');

    char same[] = "x\\y/z\\w";
    // The first separator found sets the kind for all: the backslash after x turns the later slash
    // too. Source and destination may be the same buffer.
    EXPECT_EQ(S::CopyWithUniformSeparators(same, same, sizeof same), same);
    EXPECT_STREQ(same, "x\\y\\z\\w");
    char out[8];
    // Size 0 is answered with null, while size 1 still gives a valid empty text.
    EXPECT_EQ(S::CopyWithUniformSeparators("a/b", out, 0), nullptr);
    EXPECT_STREQ(S::CopyWithUniformSeparators("a/b", out, 1), "");
    EXPECT_STREQ(S::CopyWithUniformSeparators(nullptr, out, 8), "");
}

TEST(Path, EnsureTrailingSeparator)
{
    struct Case
    {
        const char* path;
        uint32_t size;
        char separator;
        const char* expected;
    };
    // A separator of 0 means the path's own first one, or a slash if it has none. An ending of the
    // other kind is replaced: "a\b/" becomes "a\b\". In 4 bytes "abc" is already full, so its last
    // character gives way: "ab/". Size 1 has no room for a separator and the path stays. A
    // separator given by the caller is used for the ending alone.
    const Case cases[] = {
        {"a/b", 16, 0, "a/b/"},     {"abc", 16, 0, "abc/"},     {"a\\b", 16, 0, "a\\b\\"},
        {"a\\b/", 16, 0, "a\\b\\"}, {"abc", 4, 0, "ab/"},       {"", 16, 0, "/"},
        {"a/b/", 16, 0, "a/b/"},    {"a/b", 16, '\\', "a/b\\"}, {"abc", 1, 0, "abc"},
    };
    for (const Case& c : cases)
    {
        char buffer[32] = {};
        std::strcpy(buffer, c.path);
        File::EnsureTrailingSeparator(buffer, c.size, c.separator);
        EXPECT_STREQ(buffer, c.expected) << c.path << " size " << c.size;
    }
    // A null path must be ignored.
    File::EnsureTrailingSeparator(nullptr, 16, 0);
}

TEST(Path, JoinPath)
{
    struct Case
    {
        const char* folder;
        const char* name;
        uint32_t size;
        const char* expected; // null: refused
    };
    // The folder's first separator decides for the whole result, so "C:\a" turns "b/c" into "b\c".
    // Without a folder the name's leading separators are dropped, which makes the result relative.
    // Dot components are kept as they are, not resolved. "abc/def" has 7 characters and needs 8
    // bytes, so size 7 is refused.
    const Case cases[] = {
        {"/Users/x", "y\\z", 64, "/Users/x/y/z"},
        {"C:\\a", "b/c", 64, "C:\\a\\b\\c"},
        {"", "/abc", 64, "abc"},
        {nullptr, "//abc", 64, "abc"},
        {"a", nullptr, 64, "a/"},
        {"a/./b", "../c", 64, "a/./b/../c"},
        {"dir/", "name", 64, "dir/name"},
        {"abc", "def", 8, "abc/def"},
        // A path that does not fit is refused, never cut into another path.
        {"abc", "def", 7, nullptr},
        {"abc", "def", 4, nullptr},
    };
    for (const Case& c : cases)
    {
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        char* result = File::JoinPath(buffer, c.size, c.folder, c.name);
        if (c.expected)
        {
            EXPECT_EQ(result, buffer);
            EXPECT_STREQ(buffer, c.expected) << (c.folder ? c.folder : "(null)");
        }
        else
        {
            EXPECT_EQ(result, nullptr) << c.folder << " + " << c.name << " size " << c.size;
            // A refusal must also empty the buffer, or a caller that ignores the null would read
            // the marker bytes.
            EXPECT_STREQ(buffer, "");
        }
    }
    char one[1] = {'q'};
    // With no buffer or no room the call can only return null, and the byte must stay untouched.
    EXPECT_EQ(File::JoinPath(nullptr, 16, "a", "b"), nullptr);
    EXPECT_EQ(File::JoinPath(one, 0, "a", "b"), nullptr);
    EXPECT_EQ(one[0], 'q');
}

TEST(Path, SplitPath)
{
    struct Case
    {
        const char* path;
        uint32_t folderSize;
        uint32_t nameSize;
        const char* folder;
        const char* name;
        bool fits;
    };
    // The folder keeps its ending separator, so folder and name put together give the path again.
    // "abc/" and "ghi" just fit in 5 and 4 bytes with their terminators. In the last case the
    // folder fits and is kept, though the name does not and the result is false.
    const Case cases[] = {
        {"a/b/c.txt", 32, 32, "a/b/", "c.txt", true},
        {"dir/", 32, 32, "dir/", "", true},
        {"plain", 32, 32, "", "plain", true},
        {"x\\y/z", 32, 32, "x\\y/", "z", true},
        {nullptr, 32, 32, "", "", true},
        {"abc/ghi", 5, 4, "abc/", "ghi", true},
        // A part that does not fit comes back empty instead of naming another path.
        {"abcdef/ghijk", 4, 4, "", "", false},
        {"abcdef/ghijk", 32, 4, "abcdef/", "", false},
    };
    for (const Case& c : cases)
    {
        char folder[32];
        char name[32];
        std::memset(folder, '#', sizeof folder);
        std::memset(name, '#', sizeof name);
        bool fits = File::SplitPath(c.path, folder, c.folderSize, name, c.nameSize);
        EXPECT_EQ(fits, c.fits) << (c.path ? c.path : "(null)");
        EXPECT_STREQ(folder, c.folder) << (c.path ? c.path : "(null)");
        EXPECT_STREQ(name, c.name) << (c.path ? c.path : "(null)");
    }

    char name[8] = "old";
    // A part that is not wanted is passed as null with size 0 and does not count as one that
    // failed to fit.
    EXPECT_TRUE(File::SplitPath("a/b", nullptr, 0, name, sizeof name));
    EXPECT_STREQ(name, "b");
    char folder[8] = "old";
    // Size 0 alone also means not wanted: the buffer keeps its old text and the call still
    // succeeds.
    EXPECT_TRUE(File::SplitPath("a/b", folder, 0, nullptr, 0));
    EXPECT_STREQ(folder, "old");
}

TEST(Path, IsContainedName)
{
    struct Case
    {
        const char* name;
        bool contained;
    };
    // A contained name is relative, and none of its components is empty, "." or "..". One
    // separator at the end is allowed, so "Data\" passes and "Data\\" with two does not. "Data\.."
    // is refused although it would not leave the starting folder: components are judged one by
    // one, without resolving the path.
    const Case cases[] = {
        {"a.txt", true},
        {"Data\\Sub\\b.txt", true},
        {"Data/Sub/b.txt", true},
        {"Data\\", true},
        {"..a\\b..\\.c", true}, // dots inside a component are ordinary characters
        {nullptr, false},
        {"", false},
        {"..", false},
        {".", false},
        {"..\\outside.txt", false},
        {"Data/../../outside.txt", false},
        {"Data\\..", false},
        {"Data/./b", false},
        {"/etc/passwd", false},
        {"\\abs", false},
        {"Data//b", false},
        {"Data\\\\", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(File::IsContainedName(c.name), c.contained) << (c.name ? c.name : "(null)");

    // A zero byte inside a counted name would cut it short at the system call.
    const char withZero[] = {'a', '\0', 'b'};
    // Read as plain text this would be "a", a valid name; the given length of 3 brings the zero
    // byte into the check.
    EXPECT_FALSE(File::IsContainedName(withZero, sizeof withZero));
    EXPECT_TRUE(File::IsContainedName("ab", 2));
}

} // namespace
