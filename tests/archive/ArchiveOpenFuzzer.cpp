// Fuzzes what an archive from a download or a user's disk reaches first: the header search, the
// table loads and the lookups over whatever the tables hold. Every input must open or fail
// cleanly, and every lookup must end without reading outside the tables.
#include "archive/ArchiveFormatInternal.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace Velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 1 << 20)
    {
        return 0;
    }
    // Byte 0 picks the open flags; the rest is the unit. Most inputs start with an archive magic
    // so that the search gets past its first test; byte 1 decides whether a user-data one.
    const std::uint32_t flags = (data[0] & 1 ? k_openHeaderAtStart : 0) |
                                (data[0] & 2 ? k_openLastHeader : 0) | (data[0] & 4 ? k_openForWriting : 0);
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= 4 && (data[0] & 0x18) != 0x18)
    {
        Velmoran::StoreLittle32(bytes.data(),
                                data[0] & 0x10 ? Darqa::k_userDataMagic : Darqa::k_archiveMagic);
    }
    auto* unit = Testing::IOMemoryUnit::Create(std::move(bytes));
    unit->SetLogging(false);
    KFileArchiveHandle archive = nullptr;
    if (KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, flags, &archive))
    {
        for (const char* name : {"a", "(listfile)", "(attributes)", "dir\\file.txt"})
        {
            (void)KFileHasFile(archive, name, 0, nullptr);
            (void)KFileIsDeleteMarker(nullptr, name);
        }
        if (flags & k_openForWriting)
        {
            (void)KFileRemoveFile(archive, "a", 0);
        }
        KFileCloseArchiveQuietly(archive);
    }
    IOUnit::ReleaseQuietly(unit);
    return 0;
}
