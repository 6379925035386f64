#include "core/IORangeUnit.h"

#include <algorithm>

namespace Velmoran
{

namespace
{

class IORangeUnitInternal final : public IORangeUnit
{
public:
    IORangeUnitInternal(bool ownsMemory, IOUnit* below, int64_t start, int64_t end)
        : IORangeUnit(ownsMemory, below), m_start(start), m_end(end)
    {
    }

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (!InWindow(offset))
        {
            return false;
        }
        int64_t at = offset + m_start;
        if (at + int64_t(size) <= m_end)
        {
            return Below()->Read(buffer, at, size, bytesRead);
        }
        // Only a caller that takes a count may get the short read up to the window's end.
        if (at < m_end && bytesRead)
        {
            return Below()->Read(buffer, at, uint32_t(m_end - at), bytesRead);
        }
        return false;
    }

    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        if (!InWindow(offset) || offset + m_start + int64_t(size) > m_end)
        {
            return false;
        }
        return Below()->Write(buffer, offset + m_start, size);
    }

    bool GetSize(int64_t* size) override
    {
        int64_t belowSize = 0;
        if (!Below()->GetSize(&belowSize))
        {
            return false;
        }
        *size = belowSize <= m_start ? 0 : std::min(m_end, belowSize) - m_start;
        return true;
    }

    // The window is fixed: only its own size is accepted, and nothing changes.
    bool SetSize(int64_t size) override { return size == m_end - m_start; }

private:
    // Offsets beyond the window's length are refused before they are moved into the window, so
    // the sum can never overflow.
    bool InWindow(int64_t offset) const { return offset >= 0 && offset <= m_end - m_start; }

    int64_t m_start;
    int64_t m_end;
};

} // namespace

IOUnit* IORangeUnit::Create(IOUnitContainer* container, int64_t start, int64_t end, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    if (start > end)
    {
        IOUnit::ReleaseQuietly(inner);
        return nullptr;
    }
    return IOUnitDetail::Construct<IORangeUnitInternal>(container, inner, start, end);
}

uint32_t IORangeUnit::GetUnitSize()
{
    return sizeof(IORangeUnitInternal);
}

} // namespace Velmoran
