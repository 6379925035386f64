// The archive calls exactly as the installer writes them, under `using namespace Velmoran` as
// installer code is: CallShapes only has to compile (a name defined twice, or a missing overload,
// fails the build); the test runs the few whose results the installer reads.
#include "ArchiveFixtures.h"

#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include <gtest/gtest.h>

using namespace Velmoran;

namespace
{

// maybe_unused keeps the compiler quiet about an uncalled function in an unnamed namespace. The
// bare 0 arguments belong to the shapes: 0 is both an int and a null pointer constant, so an added
// overload could make one of these calls ambiguous.
[[maybe_unused]] void CallShapes(const char* path, IOUnit* unit)
{
    (void)KFileSetBasePath("/");
    KFileArchiveHandle archive = 0;
    (void)KFileOpenArchive(path, 0, 0x20 | 0x1000, &archive);
    (void)KFileOpenArchiveFromIOUnit(unit, "name", 0, 0, &archive);
    (void)KFileCreateArchive(unit, "name", 0, 0, &archive, 0, 0);
    KFileArchiveHandle view = 0;
    (void)KFileOpenArchiveView(archive, "Data", 0, &view);
    archive = KFileFindOpenArchive("name");
    char name[1024];
    (void)KFileGetArchiveName(archive, name, sizeof name);
    uint32_t priority = 0;
    (void)KFileGetArchivePriority(archive, &priority);
    (void)KFileSetArchiveUserData(archive, 7);
    (void)KFileGetArchiveUserData(archive);
    IOUnit* archiveUnit = 0;
    (void)KFileGetArchiveIOUnit(archive, &archiveUnit);
    (void)KFileFlushArchive(archive);
    uint32_t result = 0;
    (void)KFileAuthenticateArchiveEx(archive, &result, 0, 0, 0, 0, "name");
    (void)KFileHasFile(archive, "name", 0, 0);
    IODarqaUnit* file = 0;
    (void)KFileOpenFile(archive, "name", 0, &file);
    const uint8_t digest[16] = {};
    (void)KFileOpenFileEx(0, "name", digest, 0, &file);
    // Has to be exactly int64_t, because a pointer to another integer type does not convert
    // implicitly.
    int64_t stored = 0;
    file->GetFileCompressedSize(&stored);
    file->GetFileCRC();
    file->GetOwnerIOUnit();
    (void)KFileGetFileOffset(file);
    (void)KFileGetCompressedFileSize(file, 0);
    void* buffer = 0;
    uint32_t size = 0;
    (void)KFileLoadFile(archive, "name", &buffer, &size, 1, 0);
    FreeLoadedFile(buffer);
    (void)KFileCloseArchive(view);
    (void)KFileCloseArchive(archive);
}

TEST(InstallerCallShapes, StoredSizeAndLoadedBufferAsTheInstallerUsesThem)
{
    Velmoran::Testing::ScopedArchive archive;
    ASSERT_TRUE(archive.Open("end_zlib_tables"));
    IODarqaUnit* file = 0;
    ASSERT_TRUE(KFileOpenFile(archive.Get(), "end\\sectors.bin", 0, &file));
    int64_t stored = 0;
    ASSERT_TRUE(file->GetFileCompressedSize(&stored));
    // The stored size is 64-bit while this call returns 32 bits, hence the cast to the low half.
    // Passing 0 shows that the high half may be left out.
    EXPECT_EQ(KFileGetCompressedFileSize(file, 0), uint32_t(stored));
    // Starts at 99 so that the zero expected below proves the call wrote it.
    uint32_t high = 99;
    EXPECT_EQ(KFileGetCompressedFileSize(file, &high), uint32_t(stored));
    EXPECT_EQ(high, 0u);
    (void)IOUnit::Release(file);

    void* buffer = 0;
    uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(archive.Get(), "end\\text.txt", &buffer, &size, 1, 0));
    // Index size is one past the file's own bytes. The read stays in range because the buffer
    // holds a further zero byte that the reported size leaves out, which lets the installer treat
    // the text as a C string.
    EXPECT_EQ(static_cast<const char*>(buffer)[size], '\0');
    EXPECT_TRUE(FreeLoadedFile(buffer));
}

} // namespace
