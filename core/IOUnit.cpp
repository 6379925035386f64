/*
 * Links units into a stack through m_below: an operation a unit does not override falls through to
 * the next one down, and fails as unsupported at the bottom. Release takes a stack apart from the
 * top, and IOUnitContainer lets several units share one allocation. The two meet in the ownership
 * flag, which tells Release whose address to free.
 */
#include "core/IOUnit.h"

#include "core/Error.h"
#include "core/Memory.h"

namespace Velmoran
{

namespace
{
// A base operation reached on a unit with nothing below it: nothing can carry it out.
bool Unsupported()
{
    SetLastErrorCode(k_ioUnsupported);
    return false;
}
} // namespace

bool FailWithRangeError(const char* message)
{
    SetLastErrorCode(k_ioRangeError);
    SetError(k_ioRangeError, message, k_errorDomainFile);
    return false;
}

bool IOUnit::Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    return m_below ? m_below->Read(buffer, offset, size, bytesRead) : Unsupported();
}

bool IOUnit::Write(const void* buffer, int64_t offset, uint32_t size)
{
    return m_below ? m_below->Write(buffer, offset, size) : Unsupported();
}

bool IOUnit::Flush()
{
    return m_below ? m_below->Flush() : Unsupported();
}

bool IOUnit::GetSize(int64_t* size)
{
    return m_below ? m_below->GetSize(size) : Unsupported();
}

bool IOUnit::SetSize(int64_t size)
{
    return m_below ? m_below->SetSize(size) : Unsupported();
}

File::FileHandle* IOUnit::GetFile()
{
    if (m_below)
    {
        return m_below->GetFile();
    }
    Unsupported();
    return nullptr;
}

void IOUnit::Acquire(IOUnit* unit)
{
    unit->m_useCount.fetch_add(1, std::memory_order_relaxed);
}

void IOUnit::ReleaseQuietly(IOUnit* unit)
{
    (void)Release(unit);
}

bool IOUnit::Release(IOUnit* top)
{
    // Close everything that is going away before destroying anything, so a unit's Close may still
    // use the units below it.
    bool result = true;
    IOUnit* stop = nullptr;
    for (IOUnit* unit = top; unit; unit = unit->m_below)
    {
        // fetch_sub gives the count before the decrement, so above 1 means another holder remains.
        // With counts 1, 1, 2 from the top, two units go and the third stays with count 1; units
        // below it are not touched, as it still refers to them.
        if (unit->m_useCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        {
            stop = unit;
            break;
        }
        if (!unit->Close())
        {
            result = false;
        }
    }
    for (IOUnit* unit = top; unit != stop;)
    {
        // Both fields must be read before the destructor ends the unit's lifetime.
        IOUnit* below = unit->m_below;
        bool owns = unit->m_ownsMemory != 0;
        unit->~IOUnit();
        if (owns)
        {
            Memory::Free(unit);
        }
        unit = below;
    }
    return result;
}

IOUnitContainer::IOUnitContainer(std::initializer_list<uint32_t> sizes) : m_first(1), m_total(0)
{
    for (uint32_t size : sizes)
    {
        // A zero ends the list, so sizes after it reserve nothing.
        if (size == 0)
        {
            break;
        }
        m_total += RoundSize(size);
    }
    m_block = static_cast<uint8_t*>(
        Memory::Allocate(uint32_t(m_total), Memory::k_zeroFill, __FILE__, __LINE__, "IOUnitContainer"));
    m_next = m_block;
}

IOUnitContainer::~IOUnitContainer()
{
    // Still set only if nothing was carved; otherwise the block belongs to the first unit.
    if (m_first)
    {
        Memory::Free(m_block);
    }
}

void* IOUnitContainer::Allocate(IOUnitContainer* container, uint32_t size, bool* owns)
{
    if (!container)
    {
        *owns = true;
        return Memory::Allocate(size, Memory::k_zeroFill, __FILE__, __LINE__, "IOUnit");
    }
    VELMORAN_ASSERT_MSG(container->m_next + RoundSize(size) <= container->m_block + container->m_total,
                        "a unit was carved that the container was not sized for");
    void* memory = container->m_next;
    container->m_next += RoundSize(size);
    *owns = container->m_first != 0;
    // The first unit sits at the start of the block, so freeing it frees the memory of all the
    // others. It must therefore be destroyed last, which holds when it is the bottom of the stack.
    container->m_first = 0;
    return memory;
}

void IOUnitContainer::FreeUnused(void* memory, bool owns)
{
    // For the first carving this gives back the whole block, so nothing more may be carved from
    // that container.
    if (owns)
    {
        Memory::Free(memory);
    }
}

} // namespace Velmoran
