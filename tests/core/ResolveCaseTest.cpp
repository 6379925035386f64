// The spelling on disk that ResolveCase finds for paths whose components are missing, spelled in
// another case, files, links or dots, anywhere along the path.
#include "core/PosixPath.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// The table pairs a spelling given to ResolveCase with the one it must leave in the buffer. One
// temporary tree serves each row, since the rows only look names up and create nothing.
TEST(ResolveCase, FindsEachComponentsSpellingWhereverTheFirstMissingOneIs)
{
    TempDir dir;
    MakeFolders(dir / "Data/Interface/Deep");
    WriteTextFile(dir / "Data/Interface/A.txt", "a");
    MakeFolders(dir / "Two");
    WriteTextFile(dir / "Data/file.bin", "f");
    WriteTextFile(dir / "Two/b.txt", "b");
    // Two names that differ only in case make a folded lookup ambiguous: "b.TXT" fits both and is
    // refused, while "b.txt" and "B.txt" each match one exactly and are accepted.
    WriteTextFile(dir / "Two/B.txt", "B");
    // A link whose target does not exist still has a spelling of its own, so "/LINK/x" becomes
    // "/link/x" and the rest stays as given.
    ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("Data", (dir / "ToData").c_str()), 0);
    ASSERT_EQ(symlink("Data/file.bin", (dir / "ToFile").c_str()), 0);
    struct Case
    {
        const char* given; // below the temporary folder
        const char* found; // null: refused as ambiguous
    };
    // In "/data/interface/new/deeper.txt" the first two components take the disk's spelling; "new"
    // is missing, so it and what follows keep the caller's. After "missing/.." the rest is kept
    // too, even "interface", which exists as "Interface".
    const Case cases[] = {
        {"/Data/Interface/A.txt", "/Data/Interface/A.txt"},
        {"/data/interface/a.TXT", "/Data/Interface/A.txt"},
        {"/Data/Interface/new.txt", "/Data/Interface/new.txt"},
        {"/Data/interface/new.txt", "/Data/Interface/new.txt"},
        {"/data/interface/new/deeper.txt", "/Data/Interface/new/deeper.txt"},
        {"/data/interface/deep/new/more/deeper.txt", "/Data/Interface/Deep/new/more/deeper.txt"},
        {"/DATA/Missing/x/", "/Data/Missing/x/"},
        {"/data/interface/", "/Data/Interface/"},
        {"/data/interface/a.txt/", "/Data/Interface/A.txt/"},
        {"//data//interface//a.txt", "//Data//Interface//A.txt"},
        {"/Data/FILE.bin/x", "/Data/file.bin/x"},
        {"/Data/file.bin/X/y", "/Data/file.bin/X/y"},
        {"/link/x", "/link/x"},
        {"/LINK/x", "/link/x"},
        {"/link/X/y", "/link/X/y"},
        {"/tofile/x", "/ToFile/x"},
        {"/ToFile/x/Y", "/ToFile/x/Y"},
        {"/data/FILE.bin", "/Data/file.bin"},
        {"/todata/", "/ToData/"},
        {"/todata/interface/a.txt", "/ToData/Interface/A.txt"},
        {"/ToData/INTERFACE/new", "/ToData/Interface/new"},
        {"/data/../two/b.txt", "/Data/../Two/b.txt"},
        {"/Data/Interface/../../two/new", "/Data/Interface/../../Two/new"},
        {"/data/missing/../interface/a.txt", "/Data/missing/../interface/a.txt"},
        {"/Two/b.txt", "/Two/b.txt"},
        {"/two/B.txt", "/Two/B.txt"},
        {"/two/b.TXT", nullptr},
        {"/TWO/b.TXT/below", nullptr},
        {"/Nothing/At/All", "/Nothing/At/All"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.given);
        // ResolveCase rewrites the path in place, so each row needs its own writable copy.
        std::string path = dir.Path() + c.given;
        const bool resolved = Velmoran::File::ResolveCase(path.data());
        EXPECT_EQ(resolved, c.found != nullptr);
        if (c.found)
        {
            // On a refusal only the return value is checked, not what the buffer then holds.
            EXPECT_EQ(path.c_str(), dir.Path() + c.found);
        }
    }
}

} // namespace
