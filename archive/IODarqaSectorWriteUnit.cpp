#include "archive/IODarqaSectorWriteUnitInternal.h"

#include "core/Memory.h"
#include "core/SectorWorkerPool.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Velmoran
{

namespace
{

// The largest method list a writer keeps; longer lists are cut (no dispatcher knows more).
constexpr uint32_t k_maximumMethods = 16;

// A write is compressed in pieces of this size (or one sector when that is larger), each on the
// workers the sector rule gives it, while the caller goes on. Several pieces in flight keep the
// workers busy while one of them waits for the slowest of its jobs.
constexpr uint32_t k_overlappedPiece = 1024 * 1024;
constexpr uint32_t k_writesInFlight = 4;
// The sectors a job takes at a time.
constexpr uint32_t k_groupBytes = 32 * 1024;

class IODarqaSectorWriteUnitInternal;

// The sectors of one write, shared by the jobs of the write: each job takes the next group of
// sectors until none is left, so a job whose thread is held up keeps back one group at most. A
// sector is compressed into the output at its own plain offset, and the write packs them after.
struct SectorWriteJob
{
    IODarqaSectorWriteUnitInternal* m_unit = nullptr;
    const uint8_t* m_source = nullptr;
    uint8_t* m_destination = nullptr;
    uint32_t m_sectorSize = 0;
    uint32_t m_byteCount = 0;
    uint32_t m_sectorCount = 0;
    uint32_t m_groupSectors = 1;
    uint32_t* m_storedSizes = nullptr; // one per sector
    uint32_t* m_checksums = nullptr;   // one per sector, or null for a single unit
    std::atomic<uint32_t> m_nextGroup{0};
    std::atomic<bool> m_failed{false};
};

class IODarqaSectorWriteUnitInternal final : public IODarqaSectorWriteUnit
{
public:
    IODarqaSectorWriteUnitInternal(bool ownsMemory, IOUnit* below, uint32_t fileSize, uint32_t sectorSize,
                                   bool singleUnit, uint32_t methodCount,
                                   const Darqa::CompressionPair* methods)
        : IODarqaSectorWriteUnit(ownsMemory, below), m_fileSize(fileSize),
          m_sectorSize(singleUnit ? fileSize : sectorSize), m_singleUnit(singleUnit),
          m_methodCount(std::min(methodCount, k_maximumMethods))
    {
        m_sectorCount = uint32_t((uint64_t(m_fileSize) + m_sectorSize - 1) / m_sectorSize);
        if (!m_singleUnit)
        {
            m_checksums.Resize(m_sectorCount);
            std::fill_n(m_checksums.Data(), m_sectorCount, 0u);
            m_offsets.Resize(m_sectorCount + 2);
            std::fill_n(m_offsets.Data(), m_sectorCount + 2, 0u);
            m_offsets[0] = (m_sectorCount + 2) * 4;
        }
        if (m_methodCount)
        {
            std::memcpy(m_methods, methods, m_methodCount * sizeof(Darqa::CompressionPair));
        }
    }

    bool Read(void*, int64_t, uint32_t, uint32_t*) override { return false; }

    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        if (size == 0)
        {
            return true;
        }
        // Whole sectors in order, only the file's last one may be short: anything else would
        // put bytes where the offset table does not say they are.
        if (m_failed || offset < 0 || uint64_t(offset) + size > m_fileSize ||
            uint64_t(offset) != uint64_t(m_sectorsWritten) * m_sectorSize ||
            (size % m_sectorSize != 0 && uint64_t(offset) + size != m_fileSize))
        {
            return false;
        }
        uint32_t firstSector = m_sectorsWritten;
        uint32_t sectors = uint32_t((uint64_t(size) + m_sectorSize - 1) / m_sectorSize);
        uint32_t piece = std::max(m_sectorSize, k_overlappedPiece / m_sectorSize * m_sectorSize);
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        bool success = true;
        for (uint32_t done = 0; success && done < size;)
        {
            uint32_t part = std::min(size - done, piece);
            uint32_t partSectors = uint32_t((uint64_t(part) + m_sectorSize - 1) / m_sectorSize);
            // A piece too small to share out is done at once, as is the file's last one.
            if (m_sectorsWritten + partSectors < m_sectorCount && WorkerPool::GetHelperCount(partSectors) > 0)
            {
                // The caller may reuse its buffer at once, so the sectors are compressed from a
                // copy and written below by a later call, which answers for a failure. The write
                // of the file's last sector waits for all of them, so the file is never reported
                // complete while any part of it failed.
                Batch& batch = m_batches[m_nextBatch];
                success = !batch.m_inFlight || Complete(batch);
                if (success)
                {
                    batch.m_input.Resize(part);
                    std::memcpy(batch.m_input.Data(), bytes + done, part);
                    Start(batch, batch.m_input.Data(), part, partSectors, true);
                    m_nextBatch = (m_nextBatch + 1) % k_writesInFlight;
                }
            }
            else
            {
                success = CompleteAll();
                if (success)
                {
                    Start(m_lastBatch, bytes + done, part, partSectors, false);
                    success = Complete(m_lastBatch);
                }
            }
            m_sectorsWritten += partSectors;
            done += part;
        }
        if (!success)
        {
            // The sectors stay counted and nothing more is taken, so the file can never be
            // reported complete with a hole in it.
            m_sectorsWritten = firstSector + sectors;
            m_failed = true;
            WaitAll();
            return false;
        }
        if (m_sectorsWritten < m_sectorCount)
        {
            return true;
        }
        m_failed = !Finish();
        return !m_failed;
    }

    // Sectors still compressing are written below first.
    bool Flush() override
    {
        bool completed = CompleteAll();
        if (!completed)
        {
            m_failed = true;
            WaitAll();
        }
        bool flushed = Below()->Flush();
        return completed && flushed;
    }

    // An unfinished file is abandoned: its sectors still compressing are waited for, not written.
    bool Close() override
    {
        WaitAll();
        return true;
    }

    ~IODarqaSectorWriteUnitInternal() override { WaitAll(); }

    bool GetSize(int64_t* size) override
    {
        *size = int64_t(std::min<uint64_t>(uint64_t(m_sectorsWritten) * m_sectorSize, m_fileSize));
        return true;
    }

    bool SetSize(int64_t) override { return false; }

    void SetStoredSizeCallback(StoredSizeCallback callback, void* argument) override
    {
        m_callback = callback;
        m_callbackArgument = argument;
    }

    static void CompressSectorsJob(uintptr_t argument);

private:
    // The sectors of one write, from compression to the write below.
    struct Batch
    {
        AutoBuffer<uint8_t, 16> m_input; // the copy of an overlapped write
        AutoBuffer<uint8_t, 16> m_output;
        AutoBuffer<uint32_t, 16> m_storedSizes;
        SectorWriteJob m_job;
        PoolWorker* m_workers[k_maximumJobs] = {};
        uint32_t m_workerCount = 0;
        uint32_t m_firstSector = 0;
        bool m_inFlight = false;
    };

    // Starts the jobs the sector rule gives the write: all on workers when overlapped, else one
    // on the calling thread, which then returns with every sector done or taken.
    void Start(Batch& batch, const uint8_t* source, uint32_t size, uint32_t sectors, bool overlapped)
    {
        uint32_t jobSectors[k_maximumJobs];
        uint32_t jobCount = SplitSectorJobs(sectors, jobSectors);
        batch.m_output.Resize(size);
        batch.m_storedSizes.Resize(sectors);
        batch.m_firstSector = m_sectorsWritten;
        SectorWriteJob& job = batch.m_job;
        job.m_unit = this;
        job.m_source = source;
        job.m_destination = batch.m_output.Data();
        job.m_sectorSize = m_sectorSize;
        job.m_byteCount = size;
        job.m_sectorCount = sectors;
        job.m_groupSectors = std::max(1u, k_groupBytes / m_sectorSize);
        job.m_storedSizes = batch.m_storedSizes.Data();
        job.m_checksums = m_singleUnit ? nullptr : m_checksums.Data() + batch.m_firstSector;
        job.m_nextGroup.store(0, std::memory_order_relaxed);
        job.m_failed.store(false, std::memory_order_relaxed);
        WorkerPool* pool = overlapped || jobCount > 1 ? WorkerPool::GetShared() : nullptr;
        batch.m_workerCount = !pool ? 0 : overlapped ? jobCount : jobCount - 1;
        if (batch.m_workerCount)
        {
            pool->Acquire(batch.m_workerCount, batch.m_workers);
            for (uint32_t w = 0; w < batch.m_workerCount; ++w)
            {
                batch.m_workers[w]->Post(&CompressSectorsJob, reinterpret_cast<uintptr_t>(&job));
            }
        }
        if (!overlapped || !batch.m_workerCount)
        {
            CompressSectorsJob(reinterpret_cast<uintptr_t>(&job));
        }
        batch.m_inFlight = true;
    }

    // Waits for the batch's workers and gives them back.
    void Wait(Batch& batch)
    {
        if (!batch.m_inFlight)
        {
            return;
        }
        for (uint32_t w = 0; w < batch.m_workerCount; ++w)
        {
            batch.m_workers[w]->WaitDone();
        }
        if (batch.m_workerCount)
        {
            WorkerPool::GetShared()->Release(batch.m_workerCount, batch.m_workers);
        }
        batch.m_inFlight = false;
    }

    // Waits for the batch, packs its sectors into one run, fills in their offsets and writes the
    // run below. Batches complete in the order they started.
    bool Complete(Batch& batch)
    {
        Wait(batch);
        SectorWriteJob& job = batch.m_job;
        if (job.m_failed.load(std::memory_order_relaxed))
        {
            return false;
        }
        uint8_t* output = batch.m_output.Data();
        uint32_t packed = 0;
        for (uint32_t s = 0; s < job.m_sectorCount; ++s)
        {
            uint32_t stored = batch.m_storedSizes[s];
            // A stored sector is never longer than its plain one, so the run never overtakes it.
            std::memmove(output + packed, output + uint64_t(s) * m_sectorSize, stored);
            packed += stored;
            if (!m_singleUnit)
            {
                // Offsets are 32 bits wide: a file stored past 4 GiB would wrap them and land its
                // later sectors over its earlier ones.
                uint32_t index = batch.m_firstSector + s;
                if (uint64_t(m_offsets[index]) + stored > 0xFFFFFFFFULL)
                {
                    return false;
                }
                m_offsets[index + 1] = m_offsets[index] + stored;
            }
        }
        if (m_singleUnit)
        {
            m_storedSize = packed;
        }
        int64_t at = m_singleUnit ? 0 : int64_t(m_offsets[batch.m_firstSector]);
        return Below()->Write(output, at, packed);
    }

    bool CompleteAll()
    {
        for (uint32_t i = 0; i < k_writesInFlight; ++i)
        {
            Batch& batch = m_batches[(m_nextBatch + i) % k_writesInFlight];
            if (batch.m_inFlight && !Complete(batch))
            {
                return false;
            }
        }
        return true;
    }

    void WaitAll()
    {
        for (Batch& batch : m_batches)
        {
            Wait(batch);
        }
        Wait(m_lastBatch);
    }

    // Writes the checksum and offset tables once the last sector is in, then reports the size.
    bool Finish()
    {
        uint32_t end = m_storedSize;
        if (!m_singleUnit)
        {
            uint32_t n = m_sectorCount;
            end = m_offsets[n];
            if (m_checksumsPresent.load(std::memory_order_relaxed))
            {
                for (uint32_t i = 0; i < n; ++i)
                {
                    Velmoran::StoreLittle32(reinterpret_cast<uint8_t*>(&m_checksums[i]), m_checksums[i]);
                }
                AutoBuffer<uint8_t, 1024> packed(n * 4);
                uint32_t packedSize = n * 4;
                uint32_t checksumWanted = 0;
                const Darqa::CompressionPair sparse{Darqa::k_compressSparse, 0};
                if (!Darqa::System_KComp::Compress(packed.Data(), &packedSize, &checksumWanted,
                                                   m_checksums.Data(), n * 4, 1, &sparse) ||
                    uint64_t(end) + packedSize > 0xFFFFFFFFULL ||
                    !Below()->Write(packed.Data(), end, packedSize))
                {
                    return false;
                }
                end += packedSize;
            }
            m_offsets[n + 1] = end;
            for (uint32_t i = 0; i < n + 2; ++i)
            {
                Velmoran::StoreLittle32(reinterpret_cast<uint8_t*>(&m_offsets[i]), m_offsets[i]);
            }
            if (!Below()->Write(m_offsets.Data(), 0, (n + 2) * 4))
            {
                return false;
            }
        }
        return m_callback ? m_callback(m_callbackArgument, end) : true;
    }

    uint32_t m_fileSize;
    uint32_t m_sectorSize;
    bool m_singleUnit;
    uint32_t m_sectorCount = 0;
    uint32_t m_sectorsWritten = 0;
    uint32_t m_storedSize = 0; // of a single unit's one piece
    bool m_failed = false;
    AutoBuffer<uint32_t, 64> m_checksums;
    AutoBuffer<uint32_t, 66> m_offsets;
    // Only ever set to true by the jobs, so concurrent stores agree.
    std::atomic<bool> m_checksumsPresent{false};
    uint32_t m_methodCount;
    Darqa::CompressionPair m_methods[k_maximumMethods] = {};
    StoredSizeCallback m_callback = nullptr;
    void* m_callbackArgument = nullptr;
    Batch m_batches[k_writesInFlight];
    uint32_t m_nextBatch = 0;
    Batch m_lastBatch;

public:
    uint32_t MethodCount() const { return m_methodCount; }
    const Darqa::CompressionPair* Methods() const { return m_methods; }
    void MarkChecksumsPresent() { m_checksumsPresent.store(true, std::memory_order_relaxed); }
};

void IODarqaSectorWriteUnitInternal::CompressSectorsJob(uintptr_t argument)
{
    SectorWriteJob* job = reinterpret_cast<SectorWriteJob*>(argument);
    for (;;)
    {
        uint32_t first = job->m_nextGroup.fetch_add(1, std::memory_order_relaxed) * job->m_groupSectors;
        if (first >= job->m_sectorCount || job->m_failed.load(std::memory_order_relaxed))
        {
            return;
        }
        uint32_t end = std::min(first + job->m_groupSectors, job->m_sectorCount);
        for (uint32_t s = first; s < end; ++s)
        {
            uint64_t at = uint64_t(s) * job->m_sectorSize;
            uint32_t chunk = uint32_t(std::min<uint64_t>(job->m_byteCount - at, job->m_sectorSize));
            uint32_t stored = chunk;
            uint32_t checksumWanted = 0;
            if (!Darqa::System_KComp::Compress(job->m_destination + at, &stored, &checksumWanted,
                                               job->m_source + at, chunk, job->m_unit->MethodCount(),
                                               job->m_unit->Methods()))
            {
                job->m_failed.store(true, std::memory_order_relaxed);
                return;
            }
            // Every sector is checked, whatever its method: some methods carry no check of their
            // own, and a damaged sector would otherwise read back as success.
            if (job->m_checksums)
            {
                job->m_checksums[s] = Darqa::SectorChecksum(job->m_destination + at, stored);
                job->m_unit->MarkChecksumsPresent();
            }
            job->m_storedSizes[s] = stored;
        }
    }
}

} // namespace

IODarqaSectorWriteUnit* IODarqaSectorWriteUnit::Create(IOUnitContainer* container, uint32_t fileSize,
                                                       uint32_t sectorSize, bool singleUnit,
                                                       uint32_t methodCount,
                                                       const Darqa::CompressionPair* methods, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    if (fileSize == 0 || (!singleUnit && sectorSize == 0))
    {
        IOUnit::ReleaseQuietly(inner);
        return nullptr;
    }
    return IOUnitDetail::Construct<IODarqaSectorWriteUnitInternal>(container, inner, fileSize, sectorSize,
                                                                   singleUnit, methodCount, methods);
}

uint32_t IODarqaSectorWriteUnit::GetUnitSize()
{
    return uint32_t(IOUnitContainer::RoundSize(sizeof(IODarqaSectorWriteUnitInternal)));
}

uint32_t IODarqaSectorWriteUnit::SplitSectorJobs(uint32_t sectorCount, uint32_t* jobSectors)
{
    uint32_t jobs = WorkerPool::GetHelperCount(sectorCount) + 1;
    for (uint32_t j = 0; j < jobs; ++j)
    {
        jobSectors[j] = sectorCount / jobs + (j < sectorCount % jobs ? 1 : 0);
    }
    return jobs;
}

} // namespace Velmoran
