/*
 * Turns a whole file held in memory into the bytes an archive would store for it, without touching
 * the archive while doing so. A caller first takes a StoredLayout from an open archive under its
 * locks, then passes it to PrepareFile, which needs only that copy. There the data goes down a
 * stack of units: CRC-32, MD5, the sector writer when the flags call for it, and a memory unit at
 * the bottom. Callbacks carry the digests and the stored size back up. A separate pair of
 * functions allocates and frees blocks, choosing heap or mapping by size.
 */
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveWriteInternal.h"
#include "archive/IODarqaSectorWriteUnitInternal.h"
#include "core/IOChecksumUnit.h"
#include "core/Lock.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Velmoran::Darqa
{

namespace
{

// The bottom of a prepared file's stack: keeps what the sector writer stores, at the offsets it
// stores it at, as the file's window of the archive would.
class IOStoredBytesUnit final : public IOUnitWithIdentifier<MakeUnitIdentifier("drqP")>
{
public:
    IOStoredBytesUnit(bool ownsMemory, PreparedBytes* bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes)
    {
    }

    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        // The end must fit 32 bits: offset 0xFFFFFFFE with size 1 passes, offset 0xFFFFFFFF with
        // size 1 is refused.
        if (offset < 0 || uint64_t(offset) + size > 0xFFFFFFFFULL)
        {
            return false;
        }
        std::size_t end = std::size_t(offset) + size;
        // The buffer only grows here, so a later write at a lower offset replaces bytes without
        // cutting off what follows.
        if (end > m_bytes->size())
        {
            m_bytes->resize(end);
        }
        if (size)
        {
            std::memcpy(m_bytes->data() + offset, buffer, size);
        }
        return true;
    }

    bool Read(void*, int64_t, uint32_t, uint32_t*) override { return false; }
    bool Flush() override { return true; }

    bool GetSize(int64_t* size) override
    {
        *size = int64_t(m_bytes->size());
        return true;
    }

    bool SetSize(int64_t) override { return false; }

private:
    // Not owned: the buffer belongs to the PreparedFile and has to outlive the unit.
    PreparedBytes* m_bytes;
};

bool KeepDigest(uintptr_t prepared, const std::uint8_t digest[16])
{
    std::memcpy(reinterpret_cast<PreparedFile*>(prepared)->m_md5, digest, 16);
    return true;
}

bool KeepCRC(uintptr_t prepared, std::uint32_t crc)
{
    reinterpret_cast<PreparedFile*>(prepared)->m_crc32 = crc;
    return true;
}

// The flag tells a reported size of 0 from a callback that never came.
struct StoredSize
{
    bool m_reported = false;
    std::uint32_t m_size = 0;
};

bool KeepStoredSize(void* argument, std::uint32_t storedSize)
{
    auto* stored = static_cast<StoredSize*>(argument);
    stored->m_reported = true;
    stored->m_size = storedSize;
    return true;
}

// Below this a block comes from the heap: small blocks are many, and the heap keeps little of them.
constexpr std::size_t k_smallestMapped = 64 * 1024;

} // namespace

void* AllocatePreparedBytes(std::size_t size)
{
    if (size < k_smallestMapped)
    {
        return ::operator new(size);
    }
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
    {
        throw std::bad_alloc();
    }
    return block;
}

// The size must be the one given at allocation, as it alone selects the route: 65535 goes back to
// the heap, 65536 is unmapped.
void FreePreparedBytes(void* block, std::size_t size)
{
    if (size < k_smallestMapped)
    {
        ::operator delete(block);
        return;
    }
    munmap(block, size);
}

bool GetStoredLayout(KFileArchiveHandle handle, StoredLayout* layout)
{
    // The set's mutex comes before the archive's, because loading the tables may need both in that
    // order.
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ArchiveLock lock(handle);
    if (!lock || lock.Get()->IsView() || lock.Get()->IsFolder())
    {
        return false;
    }
    Archive* tables = lock.Get();
    LoadArchiveTables(tables);
    if (tables->m_compactBlocks || tables->m_compactNames)
    {
        return false;
    }
    *layout = {.m_sectorSize = tables->m_sectorSize,
               .m_checksumFlags = tables->m_checksumFlags,
               .m_methods = tables->m_compressionMethods};
    return true;
}

bool PrepareFile(const StoredLayout& layout, std::uint32_t flags, const void* data, std::uint32_t size,
                 PreparedFile* out)
{
    if (size == 0 || !data)
    {
        return false;
    }
    // The output is reset before any work, so after a failure it may hold partial results and only
    // a true return makes it usable.
    out->m_layout = layout;
    out->m_flags = flags;
    out->m_fileSize = size;
    out->m_crc32 = 0;
    std::memset(out->m_md5, 0, sizeof out->m_md5);
    out->m_stored.clear();
    // The same choice and the same units as the stack of a new file (BuildNewFileStack), over
    // memory instead of the file's window; the block cache is left out, since the whole file
    // comes in one write of whole sectors and a short last one.
    bool singleUnit = (flags & k_createSingleUnit) != 0;
    bool useSectorWriter = StoresThroughSectorWriter(flags, !layout.m_methods.empty());
    // The sector count below divides by this size.
    if (useSectorWriter && !singleUnit && layout.m_sectorSize == 0)
    {
        return false;
    }
    // Rounds up: 10000 bytes in sectors of 4096 give (10000 + 4095) / 4096 = 3, so the reserve
    // below is 10000 + 24 + 64 = 10088 bytes.
    std::uint32_t sectorCount = useSectorWriter && !singleUnit
                                    ? std::uint32_t((std::uint64_t(size) + layout.m_sectorSize - 1) /
                                                    layout.m_sectorSize)
                                    : 0;
    out->m_stored.reserve(std::size_t(size) + 8 * std::size_t(sectorCount) + 64);
    StoredSize stored;
    IOUnit* unit = IOUnitDetail::Construct<IOStoredBytesUnit>(nullptr, &out->m_stored);
    IODarqaSectorWriteUnit* sectorWriter = nullptr;
    if (useSectorWriter)
    {
        sectorWriter = IODarqaSectorWriteUnit::Create(nullptr, size, layout.m_sectorSize, singleUnit,
                                                      std::uint32_t(layout.m_methods.size()),
                                                      layout.m_methods.data(), unit);
        if (!sectorWriter)
        {
            return false;
        }
        sectorWriter->SetStoredSizeCallback(KeepStoredSize, &stored);
        unit = sectorWriter;
    }
    // The callbacks write through this address, so the PreparedFile must stay in place until the
    // stack is released.
    auto argument = reinterpret_cast<uintptr_t>(out);
    IOChecksumUnit* digest = nullptr;
    if (layout.m_checksumFlags & k_checksumMD5)
    {
        unit = IOMD5ChecksumUnit::Create(size, KeepDigest, false, &digest, unit);
        if (digest)
        {
            digest->SetCallbackArgument(argument);
        }
    }
    digest = nullptr;
    // Both checksum units sit above the sector writer and therefore see the plain bytes, not the
    // stored ones.
    if (unit && (layout.m_checksumFlags & k_checksumCRC32))
    {
        unit = IOCRCChecksumUnit::Create(size, KeepCRC, false, &digest, unit);
        if (digest)
        {
            digest->SetCallbackArgument(argument);
        }
    }
    if (!unit)
    {
        return false;
    }
    bool written = unit->Write(data, 0, size);
    // Released even when the write failed, and before the results are looked at; a failed release
    // fails the whole call.
    bool released = IOUnit::Release(unit);
    if (!written || !released || (useSectorWriter && !stored.m_reported))
    {
        return false;
    }
    if (useSectorWriter)
    {
        // The offset table's last entry is the stored size; nothing lies beyond it.
        if (stored.m_size > out->m_stored.size())
        {
            return false;
        }
        // Drops any bytes past the reported size, so the buffer's length is exactly the stored
        // size.
        out->m_stored.resize(stored.m_size);
    }
    return true;
}

} // namespace Velmoran::Darqa
