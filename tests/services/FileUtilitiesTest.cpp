#include "installer/services/FileUtilities.h"

#include <gtest/gtest.h>

namespace
{

TEST(FileUtilities, GetFolderPart)
{
    EXPECT_EQ(GetFolderPart("name.txt"), "");
    EXPECT_EQ(GetFolderPart(""), "");
    EXPECT_EQ(GetFolderPart(nullptr), "");
    EXPECT_EQ(GetFolderPart("a/b\\c.txt"), "a\\b\\");
    EXPECT_EQ(GetFolderPart("a\\b/"), "a\\b\\");
    EXPECT_EQ(GetFolderPart("/"), "\\");
}

} // namespace
