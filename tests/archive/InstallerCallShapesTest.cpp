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

[[maybe_unused]] void CallShapes(const char* path, IOUnit* unit)
{
    KFileSetBasePath("/");
    KFileArchiveHandle archive = 0;
    KFileOpenArchive(path, 0, 0x20 | 0x1000, &archive);
    KFileOpenArchiveFromIOUnit(unit, "name", 0, 0, &archive);
    KFileCreateArchive(unit, "name", 0, 0, &archive, 0, 0);
    KFileArchiveHandle view = 0;
    KFileOpenArchiveView(archive, "Data", 0, &view);
    archive = KFileFindOpenArchive("name");
    char name[1024];
    KFileGetArchiveName(archive, name, sizeof name);
    uint32_t priority = 0;
    KFileGetArchivePriority(archive, &priority);
    KFileSetArchiveUserData(archive, 7);
    KFileGetArchiveUserData(archive);
    IOUnit* archiveUnit = 0;
    KFileGetArchiveIOUnit(archive, &archiveUnit);
    KFileFlushArchive(archive);
    uint32_t result = 0;
    KFileAuthenticateArchiveEx(archive, &result, 0, 0, 0, 0, "name");
    KFileHasFile(archive, "name", 0, 0);
    IODarqaUnit* file = 0;
    KFileOpenFile(archive, "name", 0, &file);
    const uint8_t digest[16] = {};
    KFileOpenFileEx(0, "name", digest, 0, &file);
    int64_t stored = 0;
    file->GetFileCompressedSize(&stored);
    file->GetFileCRC();
    file->GetOwnerIOUnit();
    KFileGetFileOffset(file);
    KFileGetCompressedFileSize(file, 0);
    void* buffer = 0;
    uint32_t size = 0;
    KFileLoadFile(archive, "name", &buffer, &size, 1, 0);
    FreeLoadedFile(buffer);
    KFileCloseArchive(view);
    KFileCloseArchive(archive);
}

TEST(InstallerCallShapes, StoredSizeAndLoadedBufferAsTheInstallerUsesThem)
{
    Velmoran::Testing::ScopedArchive archive;
    ASSERT_TRUE(archive.Open("end_zlib_tables"));
    IODarqaUnit* file = 0;
    ASSERT_TRUE(KFileOpenFile(archive.Get(), "end\\sectors.bin", 0, &file));
    int64_t stored = 0;
    ASSERT_TRUE(file->GetFileCompressedSize(&stored));
    EXPECT_EQ(KFileGetCompressedFileSize(file, 0), uint32_t(stored));
    uint32_t high = 99;
    EXPECT_EQ(KFileGetCompressedFileSize(file, &high), uint32_t(stored));
    EXPECT_EQ(high, 0u);
    IOUnit::Release(file);

    void* buffer = 0;
    uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(archive.Get(), "end\\text.txt", &buffer, &size, 1, 0));
    EXPECT_EQ(static_cast<const char*>(buffer)[size], '\0');
    EXPECT_TRUE(FreeLoadedFile(buffer));
}

} // namespace
