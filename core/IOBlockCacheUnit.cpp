/*
 * Lets callers read and write any byte range on top of a unit that is addressed in blocks of
 * m_blockSize counted from m_phase. Read and Write split a transfer into a partial head block,
 * whole blocks and a partial tail: whole blocks go straight to or from the unit below, partial
 * ones through the write-back lines that GetLine manages, except a read tail that ends an exact
 * unit. Both paths share m_lines, m_size and m_belowSize, so a direct read first writes back the
 * dirty lines it overlaps, and a direct write drops the lines it covers. Flush or Close must run
 * before destruction, or dirty lines are lost.
 */
#include "core/IOBlockCacheUnit.h"

#include "core/Error.h"
#include "core/Memory.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Velmoran
{

namespace
{

struct CacheLine
{
    int64_t m_tag;    // offset of the cached block in the unit below; -1 when empty
    uint32_t m_dirty; // holds data the unit below has not seen
    // Null until EnsureBuffer assigns a slot of the shared buffer. The slot travels with its entry
    // when the table is reordered, so no block bytes are copied.
    uint8_t* m_data;
};

// Cannot match a real block: block starts are at least m_phase, which is never negative.
constexpr int64_t k_emptyTag = -1;

class IOAlignUnitInternal final : public IOAlignUnit
{
public:
    // A block size, alignment or line count of 0 is taken as 1, so the divisions are defined and a
    // last line always exists to be reused.
    IOAlignUnitInternal(bool ownsMemory, IOUnit* below, int64_t belowSize,
                        const IOAlignUnitSettings& settings)
        : IOAlignUnit(ownsMemory, below), m_blockSize(settings.m_blockSize ? settings.m_blockSize : 1),
          m_runs(settings.m_runs), m_exact(settings.m_exact),
          m_alignment(settings.m_alignment ? settings.m_alignment : 1), m_ordered(settings.m_ordered),
          m_lines(settings.m_lines ? settings.m_lines : 1)
    {
        int64_t block = m_blockSize;
        int64_t phase = settings.m_phase;
        // Brought into 0 to block - 1. With blocks of 4096, a phase of 5000 becomes 904; -100
        // becomes 3996, the added block making up for % keeping the sign.
        m_phase = phase >= block || phase < 0 ? ((phase % block) + block) % block : phase;
        m_belowSize = belowSize;
        m_size = belowSize;
        if (!m_exact)
        {
            // Without m_exact the unit appears to end on a multiple of the block size: 5000 bytes
            // below show as 8192 with blocks of 4096. m_belowSize stays 5000, so the difference is
            // filled with zeros and not asked of the unit below.
            m_size = (belowSize + block - 1) / block * block;
        }
        for (uint32_t i = 0; i < m_lines.Count(); ++i)
        {
            m_lines[i] = CacheLine{k_emptyTag, 0, nullptr};
        }
    }

    // Writes nothing back; dirty lines are discarded with the buffer.
    ~IOAlignUnitInternal() override { ReleaseBuffer(); }

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, int64_t offset, uint32_t size) override;
    bool Flush() override
    {
        // Kept apart from the next call so that a failed write back does not keep the unit below
        // from being flushed.
        bool wroteBack = WriteBackAll();
        bool flushed = Below()->Flush();
        return wroteBack && flushed;
    }
    bool GetSize(int64_t* size) override
    {
        *size = m_size;
        // Counts data still held in dirty lines, so it can be larger than what the unit below has.
        return true;
    }
    bool SetSize(int64_t size) override;
    // The buffer is released even if a write back failed, and the unit below is not closed here.
    bool Close() override
    {
        bool result = WriteBackAll();
        ReleaseBuffer();
        return result;
    }

private:
    // With phase 100 and blocks of 4096, offset 5000 gives 100 + 4900 / 4096 * 4096 = 4196. The
    // offset must not be below m_phase, since the division rounds toward zero; Read and Write
    // check that first.
    int64_t BlockStart(int64_t offset) const
    {
        return m_phase + (offset - m_phase) / m_blockSize * int64_t(m_blockSize);
    }
    bool EnsureBuffer();
    void ReleaseBuffer();
    void MoveToFront(uint32_t index);
    void Invalidate(uint32_t index);
    uint8_t* GetLine(int64_t block, bool markDirty);
    bool WriteBack(CacheLine& line);
    bool WriteBackAll();
    bool WriteBackOverlapping(int64_t from, int64_t to);
    bool ReadDirect(uint8_t* buffer, int64_t offset, int64_t count);
    bool ReadDirectInPieces(uint8_t* buffer, int64_t offset, int64_t whole);

    int64_t m_phase;
    // The size callers see; WriteBack also uses it to tell data from padding in the last block.
    int64_t m_size;
    // How far the unit below holds data, as far as known here; reads past it are answered with
    // zeros.
    int64_t m_belowSize;
    uint32_t m_blockSize;
    // Whole blocks are passed below in one call instead of one call for each block.
    bool m_runs;
    bool m_exact;
    uint32_t m_alignment;
    bool m_ordered;
    // GetLine puts the line just used at the front and reuses the last one; WriteBackAll leaves
    // the table in block order.
    AutoBuffer<CacheLine, 1> m_lines;
    uint8_t* m_buffer = nullptr;
    // The address as allocated, which is the one to free; m_buffer is the aligned address inside
    // it.
    void* m_rawBuffer = nullptr;
};

// The line size comes from the caller (for an archived file stored as one piece, from its
// record), so a buffer that cannot be had fails the transfer instead of ending the process.
bool IOAlignUnitInternal::EnsureBuffer()
{
    if (m_buffer)
    {
        return true;
    }
    // The extra m_alignment - 1 bytes leave room to move the start up to an aligned address. The
    // sum is made in size_t and checked below, because TryAllocate is given a 32-bit count.
    size_t bytes = size_t(m_lines.Count()) * m_blockSize + m_alignment - 1;
    m_rawBuffer = bytes <= UINT32_MAX ? Memory::TryAllocate(uint32_t(bytes)) : nullptr;
    if (!m_rawBuffer)
    {
        SetLastErrorCode(k_ioOutOfMemory);
        SetError(k_ioOutOfMemory, "IOAlignUnit - Out of memory", k_errorDomainFile);
        return false;
    }
    uintptr_t raw = reinterpret_cast<uintptr_t>(m_rawBuffer);
    // Rounds up by division, so the alignment need not be a power of two: 1000 with an alignment
    // of 512 gives 1511 / 512 * 512 = 1024.
    m_buffer = reinterpret_cast<uint8_t*>((raw + m_alignment - 1) / m_alignment * m_alignment);
    for (uint32_t i = 0; i < m_lines.Count(); ++i)
    {
        m_lines[i].m_data = m_buffer + size_t(i) * m_blockSize;
    }
    return true;
}

// Also resets the lines, whose data pointers would otherwise point into freed memory. Dirty data
// must have been written back before.
void IOAlignUnitInternal::ReleaseBuffer()
{
    Memory::Free(m_rawBuffer);
    m_rawBuffer = nullptr;
    m_buffer = nullptr;
    for (uint32_t i = 0; i < m_lines.Count(); ++i)
    {
        m_lines[i] = CacheLine{k_emptyTag, 0, nullptr};
    }
}

void IOAlignUnitInternal::MoveToFront(uint32_t index)
{
    CacheLine line = m_lines[index];
    for (uint32_t i = index; i > 0; --i)
    {
        m_lines[i] = m_lines[i - 1];
    }
    m_lines[0] = line;
}

// An invalidated line goes to the end of the table: it is the next to be reused.
void IOAlignUnitInternal::Invalidate(uint32_t index)
{
    CacheLine line = m_lines[index];
    for (uint32_t i = index; i + 1 < m_lines.Count(); ++i)
    {
        m_lines[i] = m_lines[i + 1];
    }
    line.m_tag = k_emptyTag;
    line.m_dirty = 0;
    m_lines[m_lines.Count() - 1] = line;
}

// Returns the bytes of the block that starts at block, loading it into the last line on a miss, or
// null on failure. The pointer holds only until the line is reused or the buffer released. A
// caller passing markDirty must fill in its bytes before anything can write the line back.
uint8_t* IOAlignUnitInternal::GetLine(int64_t block, bool markDirty)
{
    if (!EnsureBuffer())
    {
        return nullptr;
    }
    uint32_t count = m_lines.Count();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (m_lines[i].m_tag == block)
        {
            MoveToFront(i);
            if (markDirty)
            {
                m_lines[0].m_dirty = 1;
            }
            return m_lines[0].m_data;
        }
    }
    CacheLine& victim = m_lines[count - 1];
    // If this fails, the victim keeps its tag and stays dirty, so its data can still be written
    // later.
    if (!WriteBack(victim))
    {
        return nullptr;
    }
    // Emptied before the read, so that a failed read cannot leave partly overwritten bytes under
    // the old tag.
    victim.m_tag = k_emptyTag;
    // Never ask the unit below for bytes it does not hold: the part of a block past its end reads
    // as zeros.
    int64_t available = std::clamp<int64_t>(m_belowSize - block, 0, m_blockSize);
    // With 5000 bytes below and blocks of 4096, the block at 4096 reads 904 bytes and gets 3192
    // zeros.
    if (available > 0 && !Below()->Read(victim.m_data, block, uint32_t(available), nullptr))
    {
        return nullptr;
    }
    std::memset(victim.m_data + available, 0, m_blockSize - size_t(available));
    victim.m_tag = block;
    victim.m_dirty = markDirty ? 1 : 0;
    MoveToFront(count - 1);
    return m_lines[0].m_data;
}

bool IOAlignUnitInternal::WriteBack(CacheLine& line)
{
    if (!line.m_dirty)
    {
        return true;
    }
    // Only bytes before m_size count as data. An exact unit writes just those; otherwise the rest
    // of the block is zeroed and the whole block written.
    int64_t count =
        std::clamp<int64_t>(std::min(line.m_tag + int64_t(m_blockSize), m_size) - line.m_tag, 0, m_blockSize);
    int64_t written = count;
    if (!m_exact)
    {
        std::memset(line.m_data + count, 0, m_blockSize - size_t(count));
        written = m_blockSize;
    }
    if (!Below()->Write(line.m_data, line.m_tag, uint32_t(written)))
    {
        return false;
    }
    m_belowSize = std::max(m_belowSize, line.m_tag + count);
    // Cleared only after the write succeeded, so a failed line is tried again by the next write
    // back.
    line.m_dirty = 0;
    return true;
}

// Written back in ascending block order, so the unit below sees sequential writes.
bool IOAlignUnitInternal::WriteBackAll()
{
    if (!m_buffer)
    {
        return true;
    }
    CacheLine* lines = m_lines.Data();
    std::sort(lines, lines + m_lines.Count(),
              [](const CacheLine& a, const CacheLine& b) { return a.m_tag < b.m_tag; });
    bool result = true;
    for (uint32_t i = 0; i < m_lines.Count(); ++i)
    {
        // Goes on after a failure, so one bad block does not hold back the others. Empty lines are
        // never dirty and cost nothing here.
        if (!WriteBack(m_lines[i]))
        {
            result = false;
        }
    }
    return result;
}

// Covers from up to but not including to. The lines stay cached, now clean.
bool IOAlignUnitInternal::WriteBackOverlapping(int64_t from, int64_t to)
{
    if (!m_buffer)
    {
        return true;
    }
    for (uint32_t i = 0; i < m_lines.Count(); ++i)
    {
        CacheLine& line = m_lines[i];
        if (line.m_tag != k_emptyTag && line.m_tag < to && line.m_tag + int64_t(m_blockSize) > from &&
            !WriteBack(line))
        {
            return false;
        }
    }
    return true;
}

// A direct read always sees what was written through this unit: dirty lines in the range go
// below first. Bytes past the end of the unit below read as zeros, as they do through a line.
bool IOAlignUnitInternal::ReadDirect(uint8_t* buffer, int64_t offset, int64_t count)
{
    if (!WriteBackOverlapping(offset, offset + count))
    {
        return false;
    }
    // Worked out after the write back, which may have raised m_belowSize: with 4096 bytes below
    // and 100 dirty bytes in the block at 4096, it is now 4196.
    int64_t available = std::clamp<int64_t>(m_belowSize - offset, 0, count);
    if (available > 0 && !Below()->Read(buffer, offset, uint32_t(available), nullptr))
    {
        return false;
    }
    std::memset(buffer + available, 0, size_t(count - available));
    return true;
}

// whole must be a multiple of the block size, so that the pieces end exactly at its end.
bool IOAlignUnitInternal::ReadDirectInPieces(uint8_t* buffer, int64_t offset, int64_t whole)
{
    int64_t piece = m_runs ? whole : int64_t(m_blockSize);
    for (int64_t done = 0; done < whole; done += piece)
    {
        if (!ReadDirect(buffer + done, offset + done, piece))
        {
            return false;
        }
    }
    return true;
}

// Without bytesRead the read is all or nothing: a range passing m_size fails. With it, the read is
// cut at m_size, and one starting exactly there succeeds with 0 bytes.
bool IOAlignUnitInternal::Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    static constexpr const char* k_rangeError = "IOAlignUnit::Read - Range Error";
    if (offset < m_phase)
    {
        return FailWithRangeError(k_rangeError);
    }
    if (!bytesRead && offset + int64_t(size) > m_size)
    {
        return false;
    }
    if (size == 0 || offset == m_size)
    {
        if (bytesRead)
        {
            *bytesRead = 0;
        }
        return true;
    }
    if (offset > m_size)
    {
        return FailWithRangeError(k_rangeError);
    }
    int64_t count = std::min<int64_t>(size, m_size - offset);
    int64_t remaining = count;
    int64_t block = m_blockSize;
    int64_t start = BlockStart(offset);
    uint8_t* out = static_cast<uint8_t*>(buffer);

    if (offset != start)
    {
        int64_t inBlock = offset - start;
        int64_t head = std::min(remaining, block - inBlock);
        uint8_t* line = GetLine(start, false);
        if (!line)
        {
            return false;
        }
        std::memcpy(out, line + inBlock, size_t(head));
        out += head;
        remaining -= head;
        start += block;
    }
    // An exact unit can fetch its short last piece directly. With blocks of 4096 and a size of
    // 10000, reading 5000 bytes at 5000 takes 3192 from the line at 4096, then the last 1808 at
    // 8192 directly. The whole-block step moves start and remaining by the same amount, so the
    // answer still holds at the tail.
    bool directToEnd = m_exact && start + remaining == m_size;
    if (remaining > 0 && directToEnd && m_runs)
    {
        if (!ReadDirect(out, start, remaining))
        {
            return false;
        }
        remaining = 0;
    }
    if (remaining >= block)
    {
        int64_t whole = remaining / block * block;
        if (!ReadDirectInPieces(out, start, whole))
        {
            return false;
        }
        out += whole;
        remaining -= whole;
        start += whole;
    }
    if (remaining > 0)
    {
        if (directToEnd)
        {
            if (!ReadDirect(out, start, remaining))
            {
                return false;
            }
        }
        else
        {
            uint8_t* line = GetLine(start, false);
            if (!line)
            {
                return false;
            }
            std::memcpy(out, line, size_t(remaining));
        }
    }
    if (bytesRead)
    {
        *bytesRead = uint32_t(count);
    }
    return true;
}

// With blocks of 4096, 10000 bytes at 5000 become 3192 in the line at 4096, a direct block at 8192
// and 2712 in the line at 12288. The limit on offset keeps a block's size in reserve, so that
// block ends can be computed without overflow. A failure part way leaves the earlier parts in
// place.
bool IOAlignUnitInternal::Write(const void* buffer, int64_t offset, uint32_t size)
{
    // Writes extend the unit; one that would run past the largest offset is refused.
    if (offset < m_phase || offset > std::numeric_limits<int64_t>::max() - int64_t(size) - m_blockSize)
    {
        return false;
    }
    if (size == 0)
    {
        return true;
    }
    int64_t remaining = size;
    int64_t block = m_blockSize;
    int64_t start = BlockStart(offset);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);

    if (offset != start)
    {
        int64_t inBlock = offset - start;
        int64_t head = std::min(remaining, block - inBlock);
        uint8_t* line = GetLine(start, true);
        if (!line)
        {
            return false;
        }
        std::memcpy(line + inBlock, in, size_t(head));
        // Must be raised before the line can be written back, since WriteBack cuts the data off at
        // m_size.
        m_size = std::max(m_size, offset + head);
        in += head;
        remaining -= head;
        start += block;
    }
    if (remaining >= block)
    {
        int64_t whole = remaining / block * block;
        if (m_buffer)
        {
            // These lines are replaced whole, so even dirty ones are dropped unwritten; kept, they
            // would later hide or overwrite the new data. Counting down matters because Invalidate
            // moves the lines behind i forward, and those have been visited already.
            for (uint32_t i = m_lines.Count(); i-- > 0;)
            {
                int64_t tag = m_lines[i].m_tag;
                if (tag != k_emptyTag && tag >= start && tag < start + whole)
                {
                    Invalidate(i);
                }
            }
        }
        // With m_ordered unset, the dirty lines left, including the head just filled, go below
        // before the direct blocks.
        if (!m_ordered && !WriteBackAll())
        {
            return false;
        }
        int64_t piece = m_runs ? whole : block;
        for (int64_t done = 0; done < whole; done += piece)
        {
            if (!Below()->Write(in + done, start + done, uint32_t(piece)))
            {
                return false;
            }
        }
        m_size = std::max(m_size, start + whole);
        m_belowSize = std::max(m_belowSize, start + whole);
        in += whole;
        remaining -= whole;
        start += whole;
    }
    if (remaining > 0)
    {
        // Loads the block first, so the bytes after the new tail keep their old contents.
        uint8_t* line = GetLine(start, true);
        if (!line)
        {
            return false;
        }
        std::memcpy(line, in, size_t(remaining));
        m_size = std::max(m_size, start + remaining);
    }
    return true;
}

// Shrinking to 5000 with blocks of 4096 and phase 0 gives last = 4096: that line keeps 904 bytes,
// and later lines are dropped even if dirty. At 4096 exactly, last is 0 and its line is kept
// whole, thanks to the - 1.
bool IOAlignUnitInternal::SetSize(int64_t size)
{
    if (size < 0)
    {
        return FailWithRangeError("IOAlignUnit::SetSize - Range Error");
    }
    if (m_buffer && size < m_size)
    {
        // The block that holds the new last byte keeps its head and is zeroed after the end, so
        // growing again later reads zeros there; cached blocks past it are dropped.
        int64_t last = m_phase + (size - m_phase - 1) / m_blockSize * int64_t(m_blockSize);
        for (uint32_t i = m_lines.Count(); i-- > 0;)
        {
            CacheLine& line = m_lines[i];
            if (line.m_tag > last)
            {
                Invalidate(i);
            }
            else if (line.m_tag == last)
            {
                int64_t keep = std::clamp<int64_t>(size - last, 0, m_blockSize);
                std::memset(line.m_data + keep, 0, m_blockSize - size_t(keep));
            }
        }
    }
    m_size = size;
    if (!Below()->SetSize(size))
    {
        return false;
    }
    m_belowSize = size;
    return true;
}

} // namespace

// Null if inner is null or its size cannot be had; in the second case inner has been released here
// and must not be used again.
IOUnit* IOAlignUnit::Create(IOUnitContainer* container, const IOAlignUnitSettings& settings, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    int64_t belowSize = 0;
    if (!inner->GetSize(&belowSize))
    {
        IOUnit::ReleaseQuietly(inner);
        return nullptr;
    }
    return IOUnitDetail::Construct<IOAlignUnitInternal>(container, inner, belowSize, settings);
}

// The concrete class is local to this file, so its size can be learned only through this call.
uint32_t IOAlignUnit::GetUnitSize()
{
    return sizeof(IOAlignUnitInternal);
}

} // namespace Velmoran
