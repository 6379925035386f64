#include "archive/IODarqaSectorReadUnitInternal.h"

#include "archive/ArchiveFormatInternal.h"
#include "archive/CompressionInternal.h"
#include "archive/NameHashInternal.h"
#include "core/ByteBuffer.h"
#include "core/Error.h"
#include "core/Memory.h"
#include "core/SectorWorkerPool.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace Velmoran
{

namespace
{

using Darqa::System_KComp;

// The flags' second byte says how compressed sectors expand; only these two values are known.
constexpr uint32_t k_methodMask = 0x0000FF00;
// Workers beside the calling thread never exceed this (eight threads in all).
constexpr uint32_t k_maximumHelpers = 7;
// A file of at most this many stored bytes, read whole before anything else, takes them (offset
// table, sectors, checksum table) in one read below instead of one read for each part; a larger
// one is read part by part, never held whole.
constexpr uint32_t k_oneReadLimit = 65536;

void FailText(const char* text)
{
    SetError(0, text, k_errorDomainArchive);
}

class IODarqaSectorReadUnitInternal;

// One chunk of a long read: its sectors, its share of the scratch and of the destination.
struct SectorJob
{
    const IODarqaSectorReadUnitInternal* m_unit;
    uint32_t m_firstSector;
    uint32_t m_endSector;
    uint8_t* m_scratch;
    uint32_t m_scratchAvailable;
    uint8_t* m_destination;
    // Set by the read phase: scratch still free behind this chunk, destination behind it.
    uint32_t m_scratchFree;
    uint8_t* m_destinationEnd;
    bool m_success;
};

class IODarqaSectorReadUnitInternal final : public IODarqaSectorReadUnit
{
public:
    IODarqaSectorReadUnitInternal(bool ownsMemory, IOUnit* below, uint32_t fileSize, uint32_t storedSize,
                                  uint32_t sectorSize, uint32_t flags, uint32_t key, bool singleUnit)
        : IODarqaSectorReadUnit(ownsMemory, below), m_fileSize(fileSize), m_storedSize(storedSize),
          m_sectorSize(sectorSize), m_flags(flags), m_key(key), m_singleUnit(singleUnit)
    {
        m_sectorCount = fileSize == 0 ? 0 : uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
        m_lastSectorSize = m_sectorCount == 0 ? 0 : fileSize - (m_sectorCount - 1) * sectorSize;
        if (singleUnit)
        {
            m_offsets.Resize(2);
            m_offsets[0] = 0;
            m_offsets[1] = storedSize;
        }
    }

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void*, int64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(int64_t* size) override
    {
        *size = m_fileSize;
        return true;
    }
    bool SetSize(int64_t) override { return false; }

    bool ChecksEverySector() const override
    {
        return m_state == State::k_loaded && !m_singleUnit && m_checksums.Size() == m_sectorCount &&
               std::all_of(m_checksums.Data(), m_checksums.Data() + m_checksums.Size(),
                           [](uint32_t checksum) { return checksum != 0; });
    }

    void ForgetSectorTables() override
    {
        m_state = State::k_notLoaded;
        if (!m_singleUnit)
        {
            m_offsets.Resize(0);
        }
        m_checksums.Resize(0);
    }

    // The two phases of a chunk; public so the pool's job function reaches them.
    void ReadSectorRuns(SectorJob* job) const;
    void DecodeSectorRuns(SectorJob* job) const;

private:
    enum class State
    {
        k_notLoaded,
        k_loaded,
        k_failed,
    };

    bool LoadSectorTable();
    bool ReadSectors(uint32_t first, uint32_t end, uint8_t* destination);
    // The whole file into the destination from one read of its stored bytes. Answers false when
    // no buffer for them can be had (nothing read, nothing changed); else `done` says whether the
    // read worked, failing as the reads part by part would.
    bool ReadWholeAtOnce(uint8_t* destination, bool* done);
    // Stored bytes, from the unit below or, during ReadWholeAtOnce, from what its one read gave:
    // as the unit below answers, a short read only with `got`, none at or past the end.
    bool ReadStored(void* buffer, uint32_t offset, uint32_t size, uint32_t* got) const;

    uint32_t StoredLength(uint32_t sector) const { return m_offsets[sector + 1] - m_offsets[sector]; }
    uint32_t PlainLength(uint32_t sector) const
    {
        return sector + 1 == m_sectorCount ? m_lastSectorSize : m_sectorSize;
    }
    bool IsCompressed(uint32_t sector) const { return StoredLength(sector) != PlainLength(sector); }
    bool IsEnciphered() const { return (m_flags & Darqa::k_blockEncryptedAny) != 0; }
    uint32_t CountCompressedSectors(uint32_t first, uint32_t end) const;
    uint32_t CountStoredSectors(uint32_t first, uint32_t end) const;
    uint32_t PlainLength(uint32_t first, uint32_t count) const;

    // Where a run's stored bytes go: the scratch while it has room, else the tail of the run's
    // own destination range. Both phases take the same decisions from the same state.
    uint8_t* PlaceRun(uint32_t storedLength, uint32_t plainLength, uint8_t** scratch, uint32_t* scratchFree,
                      uint8_t* destination) const;
    bool DecipherAndCheck(uint32_t sector, uint8_t* bytes, uint32_t length) const;
    bool DecompressSectors(uint32_t first, uint32_t count, uint8_t* source, uint8_t* destination) const;
    bool VerifyStoredSectors(uint32_t first, uint32_t count, uint8_t* buffer) const;

    uint32_t m_fileSize;
    uint32_t m_storedSize;
    uint32_t m_sectorSize;
    uint32_t m_flags;
    uint32_t m_key;
    bool m_singleUnit;
    uint32_t m_sectorCount = 0;
    uint32_t m_lastSectorSize = 0;
    State m_state = State::k_notLoaded;
    OwnedArray<uint32_t> m_offsets;   // sector count + 1 entries once loaded
    OwnedArray<uint32_t> m_checksums; // empty, or one per sector
    // The stored bytes ReadWholeAtOnce read, only while it runs.
    const uint8_t* m_held = nullptr;
    uint32_t m_heldSize = 0;
};

void RunDecodeJob(uintptr_t argument)
{
    auto* job = reinterpret_cast<SectorJob*>(argument);
    job->m_unit->DecodeSectorRuns(job);
}

bool IODarqaSectorReadUnitInternal::Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (size == 0)
    {
        if (bytesRead)
        {
            *bytesRead = 0;
        }
        return true;
    }
    // A small file read whole as its first read: the usual way an input is read.
    const bool whole = offset == 0 && m_fileSize > 0 && (size == m_fileSize || (size > m_fileSize && bytesRead));
    bool done = false;
    if (m_state == State::k_notLoaded && !m_singleUnit && whole && m_storedSize <= k_oneReadLimit &&
        ReadWholeAtOnce(static_cast<uint8_t*>(buffer), &done))
    {
        if (!done)
        {
            return false;
        }
        if (bytesRead)
        {
            *bytesRead = m_fileSize;
        }
        return true;
    }
    if (m_state == State::k_notLoaded && !LoadSectorTable())
    {
        FailText("LoadSectorTable failed");
        m_state = State::k_failed;
        return false;
    }
    if (m_state == State::k_failed)
    {
        return false;
    }
    if (offset < 0 || offset >= int64_t(m_fileSize))
    {
        return false;
    }
    const uint32_t start = uint32_t(offset);
    if (uint64_t(start) + size > m_fileSize)
    {
        if (!bytesRead)
        {
            return false;
        }
        size = m_fileSize - start;
    }
    const uint32_t end = start + size;
    const uint32_t firstSector = start / m_sectorSize;
    const uint32_t endSector = uint32_t((uint64_t(end) + m_sectorSize - 1) / m_sectorSize);
    if (start % m_sectorSize == 0 && (end % m_sectorSize == 0 || end == m_fileSize))
    {
        done = ReadSectors(firstSector, endSector, static_cast<uint8_t*>(buffer));
    }
    else
    {
        // Sectors expand whole: a request that starts or ends inside one goes through a buffer
        // of the whole sectors it touches.
        const uint32_t coveredStart = firstSector * m_sectorSize;
        const uint32_t coveredEnd =
            uint32_t(std::min<uint64_t>(uint64_t(endSector) * m_sectorSize, m_fileSize));
        // Its size comes from the file's record: a buffer that cannot be had fails the read.
        std::unique_ptr<uint8_t[]> covered(new (std::nothrow) uint8_t[coveredEnd - coveredStart]);
        if (!covered)
        {
            FailText("ReadSectors - Out of memory");
            return false;
        }
        done = ReadSectors(firstSector, endSector, covered.get());
        if (done)
        {
            std::memcpy(buffer, covered.get() + (start - coveredStart), size);
        }
    }
    if (!done)
    {
        FailText("ReadSectors/DecompressData failed");
        return false;
    }
    if (bytesRead)
    {
        *bytesRead = size;
    }
    return true;
}

bool IODarqaSectorReadUnitInternal::ReadWholeAtOnce(uint8_t* destination, bool* done)
{
    std::unique_ptr<uint8_t[]> stored(new (std::nothrow) uint8_t[m_storedSize]);
    if (!stored)
    {
        return false;
    }
    // The parts lie in the stored bytes one after another, so a read that fails or comes short
    // would have failed part by part too: the table is taken as failed, as when its own read fails.
    uint32_t got = 0;
    *done = false;
    if (!Below()->Read(stored.get(), 0, m_storedSize, &got))
    {
        FailText("LoadSectorTable failed");
        m_state = State::k_failed;
        return true;
    }
    m_held = stored.get();
    m_heldSize = got;
    const bool loaded = LoadSectorTable();
    *done = loaded && ReadSectors(0, m_sectorCount, destination);
    m_held = nullptr;
    m_heldSize = 0;
    if (!loaded)
    {
        FailText("LoadSectorTable failed");
        m_state = State::k_failed;
    }
    else if (!*done)
    {
        FailText("ReadSectors/DecompressData failed");
    }
    return true;
}

bool IODarqaSectorReadUnitInternal::ReadStored(void* buffer, uint32_t offset, uint32_t size, uint32_t* got) const
{
    if (m_held == nullptr)
    {
        return Below()->Read(buffer, offset, size, got);
    }
    const uint32_t count = offset >= m_heldSize ? 0 : std::min(size, m_heldSize - offset);
    if (count > 0)
    {
        std::memcpy(buffer, m_held + offset, count);
    }
    if (got)
    {
        *got = count;
        return count != 0;
    }
    return count == size;
}

bool IODarqaSectorReadUnitInternal::LoadSectorTable()
{
    if (m_singleUnit)
    {
        // The one piece's offsets are known; a piece longer than the file would be read in
        // front of the caller's buffer.
        if (m_storedSize > m_fileSize)
        {
            return false;
        }
        m_state = State::k_loaded;
        return true;
    }
    const uint32_t n = m_sectorCount;
    if (uint64_t(n) + 2 > 0xFFFFFFFFULL / 4)
    {
        return false;
    }
    const uint32_t wanted = (n + 2) * 4;
    ByteBuffer raw(wanted);
    uint32_t got = 0;
    if (!ReadStored(raw.Data(), 0, wanted, &got) || got < (n + 1) * 4)
    {
        return false;
    }
    got &= ~3U;
    if (IsEnciphered())
    {
        Darqa::DecipherWords(raw.Data(), got, m_key - 1);
    }
    const uint32_t entries = got / 4;
    OwnedArray<uint32_t> offsets(entries);
    for (uint32_t i = 0; i < entries; ++i)
    {
        offsets[i] = Velmoran::LoadLittle32(raw.Data() + 4 * i);
    }
    for (uint32_t i = 1; i <= n; ++i)
    {
        if (offsets[i] <= offsets[i - 1] || offsets[i] > m_storedSize)
        {
            return false;
        }
        // A sector stored longer than it expands would be read in front of its destination.
        if (offsets[i] - offsets[i - 1] > PlainLength(i - 1))
        {
            return false;
        }
    }
    if (entries == n + 2 && offsets[0] >= (n + 2) * 4)
    {
        const uint32_t length = offsets[n + 1] - offsets[n];
        if (length > n * 4)
        {
            return false;
        }
        if (length > 0)
        {
            ByteBuffer stored(length);
            ByteBuffer plain(n * 4);
            uint32_t produced = n * 4;
            if (!ReadStored(stored.Data(), offsets[n], length, nullptr) ||
                !System_KComp::Decompress(plain.Data(), &produced, stored.Data(), length) ||
                produced != n * 4)
            {
                return false;
            }
            m_checksums.Resize(n);
            for (uint32_t i = 0; i < n; ++i)
            {
                m_checksums[i] = Velmoran::LoadLittle32(plain.Data() + 4 * i);
            }
        }
    }
    m_offsets.Resize(n + 1);
    std::copy_n(offsets.Data(), n + 1, m_offsets.Data());
    m_state = State::k_loaded;
    return true;
}

bool IODarqaSectorReadUnitInternal::ReadSectors(uint32_t first, uint32_t end, uint8_t* destination)
{
    const uint32_t n = end - first;
    // Before the workers are taken: memory that runs out here leaves the pool as it was.
    ByteBuffer scratch(k_scratchSize);
    const uint32_t helpers = std::min(WorkerPool::GetHelperCount(n), k_maximumHelpers);
    WorkerPool* pool = WorkerPool::GetShared();
    PoolWorker* workers[k_maximumHelpers] = {};
    pool->Acquire(helpers, workers);
    bool posted[k_maximumHelpers] = {};

    SectorJob jobs[k_maximumHelpers + 1] = {};
    const uint32_t chunks = helpers + 1;
    const uint32_t perChunk = n / chunks;
    const uint32_t longer = n % chunks;
    uint8_t* scratchAt = scratch.Data();
    uint32_t scratchFree = k_scratchSize;
    uint8_t* at = destination;
    uint32_t sector = first;
    for (uint32_t k = 0; k < chunks; ++k)
    {
        SectorJob& job = jobs[k];
        const uint32_t count = perChunk + (k < longer ? 1 : 0);
        job = {this, sector, sector + count, scratchAt, scratchFree, at, scratchFree, at, false};
        ReadSectorRuns(&job);
        // The read fails as a whole: the sectors after a failed piece are not asked for (a
        // streamed archive's server that did not answer for one would be waited on for each).
        if (!job.m_success)
        {
            break;
        }
        if (k < helpers && workers[k]->Post(RunDecodeJob, reinterpret_cast<uintptr_t>(&job)))
        {
            posted[k] = true;
        }
        else
        {
            DecodeSectorRuns(&job);
        }
        scratchAt += scratchFree - job.m_scratchFree;
        scratchFree = job.m_scratchFree;
        at = job.m_destinationEnd;
        sector += count;
    }
    for (uint32_t k = 0; k < helpers; ++k)
    {
        if (posted[k])
        {
            workers[k]->WaitDone();
        }
    }
    pool->Release(helpers, workers);
    return std::all_of(jobs, jobs + chunks, [](const SectorJob& job) { return job.m_success; });
}

uint32_t IODarqaSectorReadUnitInternal::CountCompressedSectors(uint32_t first, uint32_t end) const
{
    uint32_t sector = first;
    while (sector < end && IsCompressed(sector))
    {
        ++sector;
    }
    return sector - first;
}

uint32_t IODarqaSectorReadUnitInternal::CountStoredSectors(uint32_t first, uint32_t end) const
{
    uint32_t sector = first;
    while (sector < end && !IsCompressed(sector))
    {
        ++sector;
    }
    return sector - first;
}

uint32_t IODarqaSectorReadUnitInternal::PlainLength(uint32_t first, uint32_t count) const
{
    if (count == 0)
    {
        return 0;
    }
    return (count - 1) * m_sectorSize + PlainLength(first + count - 1);
}

uint8_t* IODarqaSectorReadUnitInternal::PlaceRun(uint32_t storedLength, uint32_t plainLength,
                                                 uint8_t** scratch, uint32_t* scratchFree,
                                                 uint8_t* destination) const
{
    if (storedLength <= *scratchFree)
    {
        uint8_t* place = *scratch;
        *scratch += storedLength;
        *scratchFree -= storedLength;
        return place;
    }
    return destination + (plainLength - storedLength);
}

void IODarqaSectorReadUnitInternal::ReadSectorRuns(SectorJob* job) const
{
    uint8_t* scratch = job->m_scratch;
    uint32_t scratchFree = job->m_scratchAvailable;
    uint8_t* destination = job->m_destination;
    bool success = true;
    for (uint32_t sector = job->m_firstSector; sector < job->m_endSector;)
    {
        const bool compressed = IsCompressed(sector);
        const uint32_t count = compressed ? CountCompressedSectors(sector, job->m_endSector)
                                          : CountStoredSectors(sector, job->m_endSector);
        const uint32_t storedLength = m_offsets[sector + count] - m_offsets[sector];
        const uint32_t plainLength = PlainLength(sector, count);
        uint8_t* place = compressed ? PlaceRun(storedLength, plainLength, &scratch, &scratchFree, destination)
                                    : destination;
        if (success && !ReadStored(place, m_offsets[sector], storedLength, nullptr))
        {
            success = false;
        }
        destination += plainLength;
        sector += count;
    }
    job->m_scratchFree = scratchFree;
    job->m_destinationEnd = destination;
    job->m_success = success;
}

void IODarqaSectorReadUnitInternal::DecodeSectorRuns(SectorJob* job) const
{
    uint8_t* scratch = job->m_scratch;
    uint32_t scratchFree = job->m_scratchAvailable;
    uint8_t* destination = job->m_destination;
    bool success = true;
    for (uint32_t sector = job->m_firstSector; success && sector < job->m_endSector;)
    {
        const bool compressed = IsCompressed(sector);
        const uint32_t count = compressed ? CountCompressedSectors(sector, job->m_endSector)
                                          : CountStoredSectors(sector, job->m_endSector);
        const uint32_t storedLength = m_offsets[sector + count] - m_offsets[sector];
        const uint32_t plainLength = PlainLength(sector, count);
        if (compressed)
        {
            uint8_t* place = PlaceRun(storedLength, plainLength, &scratch, &scratchFree, destination);
            success = DecompressSectors(sector, count, place, destination);
        }
        else
        {
            success = VerifyStoredSectors(sector, count, destination);
        }
        destination += plainLength;
        sector += count;
    }
    job->m_success = success;
}

bool IODarqaSectorReadUnitInternal::DecipherAndCheck(uint32_t sector, uint8_t* bytes, uint32_t length) const
{
    if (IsEnciphered())
    {
        Darqa::DecipherWords(bytes, length, m_key + sector);
    }
    if (m_checksums.Size() == 0 || m_checksums[sector] == 0)
    {
        return true;
    }
    return Darqa::SectorChecksum(bytes, length) == m_checksums[sector];
}

bool IODarqaSectorReadUnitInternal::DecompressSectors(uint32_t first, uint32_t count, uint8_t* source,
                                                      uint8_t* destination) const
{
    const uint32_t method = m_flags & k_methodMask;
    for (uint32_t sector = first; sector < first + count; ++sector)
    {
        const uint32_t storedLength = StoredLength(sector);
        const uint32_t plainLength = PlainLength(sector);
        if (!DecipherAndCheck(sector, source, storedLength))
        {
            return false;
        }
        uint32_t produced = plainLength;
        if (method == Darqa::k_blockCompressed)
        {
            if (!System_KComp::Decompress(destination, &produced, source, storedLength))
            {
                return false;
            }
        }
        else if (method == Darqa::k_blockImploded)
        {
            // A run expanded from the tail of its own range has its input inside the output;
            // the decoder writes ahead of what it has read, so it works on a copy.
            const bool overlapping =
                destination < source + storedLength && source < destination + plainLength;
            AutoBuffer<uint8_t, 4096> copy(overlapping ? storedLength : 0);
            const uint8_t* input = source;
            if (overlapping)
            {
                std::memcpy(copy.Data(), source, storedLength);
                input = copy.Data();
            }
            if (!System_KComp::DecompressPkware(destination, &produced, input, storedLength))
            {
                return false;
            }
        }
        else
        {
            return false;
        }
        if (produced != plainLength)
        {
            return false;
        }
        source += storedLength;
        destination += plainLength;
    }
    return true;
}

bool IODarqaSectorReadUnitInternal::VerifyStoredSectors(uint32_t first, uint32_t count, uint8_t* buffer) const
{
    for (uint32_t sector = first; sector < first + count; ++sector)
    {
        const uint32_t length = PlainLength(sector);
        if (!DecipherAndCheck(sector, buffer, length))
        {
            return false;
        }
        buffer += length;
    }
    return true;
}

} // namespace

IOUnit* IODarqaSectorReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                                      uint32_t flags, uint32_t key, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    return IOUnitDetail::Construct<IODarqaSectorReadUnitInternal>(
        container, inner, fileSize, storedSize, std::max<uint32_t>(fileSize, 1), flags, key, true);
}

IOUnit* IODarqaSectorReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                                      uint32_t sectorSize, uint32_t flags, uint32_t key, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    if (sectorSize == 0)
    {
        IOUnit::ReleaseQuietly(inner);
        return nullptr;
    }
    return IOUnitDetail::Construct<IODarqaSectorReadUnitInternal>(container, inner, fileSize, storedSize,
                                                                  sectorSize, flags, key, false);
}

uint32_t IODarqaSectorReadUnit::GetUnitSize()
{
    return uint32_t(IOUnitContainer::RoundSize(sizeof(IODarqaSectorReadUnitInternal)));
}

} // namespace Velmoran
