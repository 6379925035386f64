#include "core/IOChecksumUnit.h"

#include "core/ByteBuffer.h"
#include "core/SectorWorkerPool.h"

#include <algorithm>

namespace Velmoran
{

namespace
{

struct FeedRequest
{
    IOChecksumUnitInternal* m_unit;
    const uint8_t* m_data;
    int64_t m_offset;
    int64_t m_count;
};

// Close reads what is left of the stream in pieces of this size, so a large file does not need
// a scratch buffer as large as itself.
constexpr uint32_t k_closeReadPiece = 1024 * 1024;

// Below this size a write is hashed on the writing thread: handing a few bytes to a worker and
// waiting for it costs two thread switches, far more than the hash (an archive of many small
// files writes each in one piece).
constexpr uint32_t k_hashOnWorkerFrom = 64 * 1024;

template <class Unit, class Callback>
IOUnit* CreateChecksumUnit(IOUnitContainer* container, int64_t end, Callback callback, bool finishOnClose,
                           IOChecksumUnit** unit, IOUnit* inner)
{
    if (!inner || !callback)
    {
        return inner;
    }
    Unit* created = IOUnitDetail::Construct<Unit>(container, inner, end, callback, finishOnClose);
    if (unit)
    {
        *unit = created;
    }
    return created;
}

} // namespace

bool IOChecksumUnitInternal::Clamp(int64_t offset, uint32_t* size, const uint32_t* bytesRead) const
{
    if (offset + int64_t(*size) <= m_end)
    {
        return true;
    }
    if (offset >= m_end)
    {
        return FailWithRangeError("IOChecksumUnit::Clamp - Range Error");
    }
    if (!bytesRead)
    {
        return false;
    }
    *size = uint32_t(m_end - offset);
    return true;
}

// Feeds the part of [offset, offset + count) that continues the digest from where it stands.
void IOChecksumUnitInternal::Feed(const uint8_t* data, int64_t offset, int64_t count)
{
    if (offset > m_position || offset + count <= m_position)
    {
        return;
    }
    int64_t skip = m_position - offset;
    Update(data + skip, size_t(count - skip));
    m_position += count - skip;
}

void IOChecksumUnitInternal::FeedJob(uintptr_t job)
{
    const FeedRequest* request = reinterpret_cast<const FeedRequest*>(job);
    request->m_unit->Feed(request->m_data, request->m_offset, request->m_count);
}

// Reading a complete stream again must not finish the digest a second time: the answer given
// when it completed stands.
bool IOChecksumUnitInternal::Finish()
{
    if (!m_finished)
    {
        m_result = Final();
        m_finished = true;
    }
    return m_result;
}

bool IOChecksumUnitInternal::Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (!Clamp(offset, &size, bytesRead))
    {
        return false;
    }
    if (!Below()->Read(buffer, offset, size, bytesRead))
    {
        return false;
    }
    Feed(static_cast<const uint8_t*>(buffer), offset, bytesRead ? *bytesRead : size);
    return m_position == m_end ? Finish() : true;
}

bool IOChecksumUnitInternal::Write(const void* buffer, int64_t offset, uint32_t size)
{
    if (!Clamp(offset, &size, nullptr))
    {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    bool written;
    const bool continues = offset <= m_position && m_position < offset + int64_t(size);
    if (continues && size < k_hashOnWorkerFrom)
    {
        Feed(bytes, offset, size);
        written = Below()->Write(buffer, offset, size);
    }
    else if (continues)
    {
        // Hash on a worker while this thread writes below; both only read the caller's buffer.
        WorkerPool* pool = WorkerPool::GetShared();
        PoolWorker* worker = nullptr;
        pool->Acquire(1, &worker);
        FeedRequest request{this, bytes, offset, size};
        worker->Post(&IOChecksumUnitInternal::FeedJob, reinterpret_cast<uintptr_t>(&request));
        written = Below()->Write(buffer, offset, size);
        worker->WaitDone();
        pool->Release(1, &worker);
    }
    else
    {
        written = Below()->Write(buffer, offset, size);
    }
    if (!written)
    {
        return false;
    }
    return m_position == m_end ? Finish() : true;
}

bool IOChecksumUnitInternal::SetSize(int64_t size)
{
    return size <= m_end && Below()->SetSize(size);
}

bool IOChecksumUnitInternal::Close()
{
    if (!m_finishOnClose || m_position >= m_end)
    {
        return true;
    }
    ByteBuffer scratch(uint32_t(std::min<int64_t>(m_end - m_position, k_closeReadPiece)));
    while (m_position < m_end)
    {
        uint32_t piece = uint32_t(std::min<int64_t>(m_end - m_position, scratch.Size()));
        if (!Read(scratch.Data(), m_position, piece, nullptr))
        {
            return false;
        }
    }
    return Finish();
}

IOMD5ChecksumUnit::IOMD5ChecksumUnit(bool ownsMemory, IOUnit* below, int64_t end, IOMD5Callback callback,
                                     bool finishOnClose)
    : IOChecksumUnitInternal(ownsMemory, below, end, finishOnClose), m_callback(callback)
{
    MD5Init(&m_context);
}

bool IOMD5ChecksumUnit::Final()
{
    uint8_t digest[k_md5DigestSize];
    MD5Final(&m_context, digest);
    return m_callback(m_argument, digest);
}

IOUnit* IOMD5ChecksumUnit::Create(IOUnitContainer* container, int64_t end, IOMD5Callback callback,
                                  bool finishOnClose, IOChecksumUnit** unit, IOUnit* inner)
{
    return CreateChecksumUnit<IOMD5ChecksumUnit>(container, end, callback, finishOnClose, unit, inner);
}

IOUnit* IOCRCChecksumUnit::Create(IOUnitContainer* container, int64_t end, IOCRCCallback callback,
                                  bool finishOnClose, IOChecksumUnit** unit, IOUnit* inner)
{
    return CreateChecksumUnit<IOCRCChecksumUnit>(container, end, callback, finishOnClose, unit, inner);
}

} // namespace Velmoran
