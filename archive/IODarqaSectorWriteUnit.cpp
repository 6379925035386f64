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

class IODarqaSectorWriteUnitInternal;

// One share of a write: consecutive sectors compressed into a packed run of the output buffer.
struct SectorWriteJob
{
    IODarqaSectorWriteUnitInternal* m_unit;
    const uint8_t* m_source;
    uint8_t* m_destination;
    uint32_t m_sectorSize;
    uint32_t m_byteCount;
    uint32_t* m_storedSizes; // one per sector of the job
    uint32_t* m_checksums;   // one per sector of the job, or null for a single unit
    bool m_success;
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
        SectorWriteJob m_jobs[k_maximumJobs];
        uint32_t m_jobSectors[k_maximumJobs];
        PoolWorker* m_workers[k_maximumJobs] = {};
        uint32_t m_jobCount = 0;
        uint32_t m_workerCount = 0; // the last m_workerCount jobs run on workers
        uint32_t m_firstSector = 0;
        bool m_inFlight = false;
    };

    // Splits the sectors into jobs and starts them: all on workers when overlapped, else the
    // first on the calling thread, which then returns with it done.
    void Start(Batch& batch, const uint8_t* source, uint32_t size, uint32_t sectors, bool overlapped)
    {
        batch.m_jobCount = SplitSectorJobs(sectors, batch.m_jobSectors);
        batch.m_output.Resize(size);
        batch.m_storedSizes.Resize(sectors);
        batch.m_firstSector = m_sectorsWritten;
        uint32_t sectorInWrite = 0;
        for (uint32_t j = 0; j < batch.m_jobCount; ++j)
        {
            uint32_t start = sectorInWrite * m_sectorSize;
            uint32_t end =
                std::min<uint64_t>(uint64_t(sectorInWrite + batch.m_jobSectors[j]) * m_sectorSize, size);
            batch.m_jobs[j] = {this,
                               source + start,
                               batch.m_output.Data() + start,
                               m_sectorSize,
                               end - start,
                               batch.m_storedSizes.Data() + sectorInWrite,
                               m_singleUnit ? nullptr
                                            : m_checksums.Data() + batch.m_firstSector + sectorInWrite,
                               false};
            sectorInWrite += batch.m_jobSectors[j];
        }
        WorkerPool* pool = overlapped || batch.m_jobCount > 1 ? WorkerPool::GetShared() : nullptr;
        batch.m_workerCount = !pool ? 0 : overlapped ? batch.m_jobCount : batch.m_jobCount - 1;
        uint32_t firstOnWorker = batch.m_jobCount - batch.m_workerCount;
        if (pool)
        {
            pool->Acquire(batch.m_workerCount, batch.m_workers);
            for (uint32_t w = 0; w < batch.m_workerCount; ++w)
            {
                batch.m_workers[w]->Post(&CompressSectorsJob,
                                         reinterpret_cast<uintptr_t>(&batch.m_jobs[firstOnWorker + w]));
            }
        }
        for (uint32_t j = 0; j < firstOnWorker; ++j)
        {
            CompressSectorsJob(reinterpret_cast<uintptr_t>(&batch.m_jobs[j]));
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

    // Waits for the batch, then writes its jobs' packed runs below in order and fills in their
    // offsets. Batches complete in the order they started.
    bool Complete(Batch& batch)
    {
        Wait(batch);
        uint32_t firstSector = batch.m_firstSector;
        uint32_t sector = 0;
        for (uint32_t j = 0; j < batch.m_jobCount; ++j)
        {
            SectorWriteJob& job = batch.m_jobs[j];
            uint32_t packed = 0;
            for (uint32_t s = 0; s < batch.m_jobSectors[j]; ++s)
            {
                packed += batch.m_storedSizes[sector + s];
            }
            if (!job.m_success)
            {
                return false;
            }
            int64_t at = m_singleUnit ? 0 : int64_t(m_offsets[firstSector + sector]);
            if (!m_singleUnit)
            {
                // Offsets are 32 bits wide: a file stored past 4 GiB would wrap them and land its
                // later sectors over its earlier ones.
                if (uint64_t(m_offsets[firstSector + sector]) + packed > 0xFFFFFFFFULL)
                {
                    return false;
                }
                for (uint32_t s = 0; s < batch.m_jobSectors[j]; ++s)
                {
                    uint32_t index = firstSector + sector + s;
                    m_offsets[index + 1] = m_offsets[index] + batch.m_storedSizes[sector + s];
                }
            }
            else
            {
                m_storedSize = packed;
            }
            if (!Below()->Write(job.m_destination, at, packed))
            {
                return false;
            }
            sector += batch.m_jobSectors[j];
        }
        return true;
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
    job->m_success = false;
    const uint8_t* source = job->m_source;
    uint8_t* destination = job->m_destination;
    uint32_t left = job->m_byteCount;
    for (uint32_t s = 0; left > 0; ++s)
    {
        uint32_t chunk = std::min(left, job->m_sectorSize);
        uint32_t stored = chunk;
        uint32_t checksumWanted = 0;
        if (!Darqa::System_KComp::Compress(destination, &stored, &checksumWanted, source, chunk,
                                           job->m_unit->MethodCount(), job->m_unit->Methods()))
        {
            return;
        }
        // Every sector is checked, whatever its method: some methods carry no check of their own,
        // and a damaged sector would otherwise read back as success.
        if (job->m_checksums)
        {
            job->m_checksums[s] = Darqa::SectorChecksum(destination, stored);
            job->m_unit->MarkChecksumsPresent();
        }
        job->m_storedSizes[s] = stored;
        destination += stored;
        source += chunk;
        left -= chunk;
    }
    job->m_success = true;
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
        IOUnit::Release(inner);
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
