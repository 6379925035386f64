// Fuzzes the sector read unit over stored bytes from anywhere: an archived file's offset table,
// checksum table and sectors come from downloads and users' disks. Every read must succeed or
// fail cleanly, never touching memory outside the caller's buffer and the unit's own.
#include "archive/ArchiveFormatInternal.h"
#include "archive/IODarqaSectorReadUnitInternal.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstdint>
#include <vector>

using namespace Velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Bytes 0-2: file size (up to 1 MiB); byte 3: sector size and layout; bytes 4-7: the key.
    if (size < 8 || size > 1 << 20)
    {
        return 0;
    }
    const std::uint32_t fileSize =
        data[0] | (std::uint32_t(data[1]) << 8) | (std::uint32_t(data[2] & 0x0F) << 16);
    const std::uint8_t layout = data[3];
    const std::uint32_t sectorSize = Darqa::k_baseSectorSize << (layout & 3);
    std::uint32_t flags = (layout & 4) ? Darqa::k_blockImploded : Darqa::k_blockCompressed;
    flags |= (layout & 8) ? Darqa::k_blockEncrypted : 0;
    flags |= (layout & 0x40) ? 0x300 : 0; // both methods at once: no known expansion
    const bool singleUnit = (layout & 0x10) != 0;
    const std::uint32_t key = Velmoran::LoadLittle32(data + 4);
    std::vector<std::uint8_t> stored(data + 8, data + size);
    const std::uint32_t storedSize = std::uint32_t(stored.size());

    auto* below = Testing::IOMemoryUnit::Create(std::move(stored));
    below->SetLogging(false);
    IOUnit* unit =
        singleUnit
            ? IODarqaSectorReadUnit::Create(nullptr, fileSize, storedSize, flags, key, below)
            : IODarqaSectorReadUnit::Create(nullptr, fileSize, storedSize, sectorSize, flags, key, below);
    std::vector<std::uint8_t> buffer(fileSize + 1);
    std::uint32_t count = 0;
    (void)unit->Read(buffer.data(), 0, fileSize + 1, &count);
    // A piece starting inside a sector, and one past the end.
    if (fileSize > 3)
    {
        (void)unit->Read(buffer.data(), 3, fileSize - 3, nullptr);
        (void)unit->Read(buffer.data(), fileSize - 1, 2, &count);
    }
    IOUnit::ReleaseQuietly(unit);
    return 0;
}
