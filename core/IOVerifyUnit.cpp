#include "core/IOVerifyUnit.h"

#include "core/Digest.h"
#include "core/Memory.h"

#include <algorithm>
#include <vector>

namespace Velmoran
{

namespace
{

// 32 consecutive blocks: which of them are pending, and their checksums.
struct PendingGroup
{
    uint32_t m_presence; // bit 0x80000000 >> (n mod 32) set while block n is pending
    uint32_t m_checksums[32];
};

constexpr uint32_t k_blocksPerGroup = 32;
constexpr uint32_t k_readBackAlignment = 4096;

uint32_t PresenceBit(uint64_t block)
{
    return 0x80000000u >> (block % k_blocksPerGroup);
}

// Adler-32 started from 0 rather than the usual 1, as the stored checksums are.
uint32_t BlockChecksum(const void* data, size_t size)
{
    return ComputeAdler32(data, size, 0);
}

class IOVerifyUnitInternal final : public IOVerifyUnit
{
public:
    IOVerifyUnitInternal(bool ownsMemory, IOUnit* below, int64_t start, uint32_t blockSize, int64_t size)
        : IOVerifyUnit(ownsMemory, below), m_start(start), m_blockSize(blockSize ? blockSize : 1),
          m_size(size)
    {
    }

    bool Write(const void* buffer, int64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(int64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(int64_t size) override;

private:
    bool IsPending(uint64_t block) const
    {
        uint64_t group = block / k_blocksPerGroup;
        return group < m_pending.size() && (m_pending[group].m_presence & PresenceBit(block));
    }
    void Record(uint64_t block, uint32_t checksum);
    void GrowTo(int64_t size);

    std::vector<PendingGroup> m_pending;
    int64_t m_start;
    uint32_t m_blockSize;
    int64_t m_size;
};

void IOVerifyUnitInternal::Record(uint64_t block, uint32_t checksum)
{
    uint64_t group = block / k_blocksPerGroup;
    if (group >= m_pending.size())
    {
        size_t count = std::max<size_t>(m_pending.size(), 1);
        while (count <= group)
        {
            count *= 2;
        }
        m_pending.resize(count, PendingGroup{});
    }
    m_pending[group].m_presence |= PresenceBit(block);
    m_pending[group].m_checksums[block % k_blocksPerGroup] = checksum;
}

// When the data grows past a pending block that ended early, that block now reads back with
// the zeros that follow its old end: its checksum is carried on over them, so Flush compares
// like with like.
void IOVerifyUnitInternal::GrowTo(int64_t size)
{
    int64_t oldSize = m_size;
    m_size = size;
    if (size <= oldSize || oldSize <= m_start || (oldSize - m_start) % m_blockSize == 0)
    {
        return;
    }
    uint64_t block = uint64_t(oldSize - m_start) / m_blockSize;
    if (!IsPending(block))
    {
        return;
    }
    int64_t blockEnd = m_start + int64_t(block + 1) * m_blockSize;
    int64_t zeros = std::min(blockEnd, size) - oldSize;
    static constexpr uint8_t k_zeros[4096] = {};
    uint32_t& checksum = m_pending[block / k_blocksPerGroup].m_checksums[block % k_blocksPerGroup];
    for (; zeros > 0; zeros -= int64_t(sizeof k_zeros))
    {
        checksum = ComputeAdler32(k_zeros, size_t(std::min<int64_t>(zeros, sizeof k_zeros)), checksum);
    }
}

bool IOVerifyUnitInternal::Write(const void* buffer, int64_t offset, uint32_t size)
{
    if (offset < m_start || (offset - m_start) % m_blockSize != 0)
    {
        return false;
    }
    // Writes inside the data cover whole blocks; one that reaches or passes the end may end in a
    // partial block.
    int64_t end = offset + int64_t(size);
    if (end < m_size && size % m_blockSize != 0)
    {
        return false;
    }
    if (!Below()->Write(buffer, offset, size))
    {
        return false;
    }
    if (end >= m_size && size > 0)
    {
        GrowTo(end);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t block = uint64_t(offset - m_start) / m_blockSize;
    for (uint32_t done = 0; done < size; done += m_blockSize, ++block)
    {
        Record(block, BlockChecksum(bytes + done, std::min(m_blockSize, size - done)));
    }
    return true;
}

bool IOVerifyUnitInternal::Flush()
{
    if (!Below()->Flush())
    {
        return false;
    }
    // Page-aligned, so that an uncached file below can be read into it directly.
    AutoBuffer<uint8_t, 20479> scratch(m_blockSize + k_readBackAlignment - 1);
    uintptr_t raw = reinterpret_cast<uintptr_t>(scratch.Data());
    uint8_t* buffer =
        reinterpret_cast<uint8_t*>((raw + k_readBackAlignment - 1) & ~uintptr_t(k_readBackAlignment - 1));
    for (uint64_t group = 0; group < m_pending.size(); ++group)
    {
        PendingGroup& pending = m_pending[group];
        for (uint64_t block = group * k_blocksPerGroup; pending.m_presence; ++block)
        {
            uint32_t bit = PresenceBit(block);
            if (!(pending.m_presence & bit))
            {
                continue;
            }
            int64_t offset = m_start + int64_t(block) * m_blockSize;
            int64_t count = std::min<int64_t>(m_blockSize, m_size - offset);
            if (count > 0)
            {
                if (!Below()->Read(buffer, offset, uint32_t(count), nullptr) ||
                    BlockChecksum(buffer, size_t(count)) != pending.m_checksums[block % k_blocksPerGroup])
                {
                    return false;
                }
            }
            pending.m_presence &= ~bit;
        }
    }
    return true;
}

bool IOVerifyUnitInternal::SetSize(int64_t size)
{
    if (size == m_size)
    {
        return true;
    }
    if (size < m_size)
    {
        // A block cut by the new end, and every block after it, can no longer be checked.
        int64_t keep = std::max<int64_t>((size - m_start) / m_blockSize, 0);
        size_t groups = size_t((keep + k_blocksPerGroup - 1) / k_blocksPerGroup);
        if (groups < m_pending.size())
        {
            m_pending.resize(groups);
        }
        if (keep % k_blocksPerGroup != 0 && uint64_t(keep / k_blocksPerGroup) < m_pending.size())
        {
            // Clear the bits of blocks keep .. the end of their group.
            m_pending[keep / k_blocksPerGroup].m_presence &= ~(0xFFFFFFFFu >> (keep % k_blocksPerGroup));
        }
        m_size = size;
    }
    else
    {
        GrowTo(size);
    }
    return Below()->SetSize(size);
}

} // namespace

IOUnit* IOVerifyUnit::Create(IOUnitContainer* container, int64_t start, uint32_t blockSize, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    int64_t size = 0;
    if (!inner->GetSize(&size))
    {
        IOUnit::ReleaseQuietly(inner);
        return nullptr;
    }
    return IOUnitDetail::Construct<IOVerifyUnitInternal>(container, inner, start, blockSize, size);
}

uint32_t IOVerifyUnit::GetUnitSize()
{
    return sizeof(IOVerifyUnitInternal);
}

} // namespace Velmoran
