#include "core/IOFileUnit.h"

#include "core/Error.h"
#include "core/File.h"

namespace Velmoran
{

namespace
{

class IOCoreFileUnit final : public IOFileUnit
{
public:
    IOCoreFileUnit(bool ownsMemory, File::FileHandle* handle)
        : IOFileUnit(ownsMemory, nullptr), m_handle(handle)
    {
    }

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        // The File API reads at the handle's position for a negative offset, which no unit above
        // means: refuse it rather than read from wherever the last call left the handle.
        if (offset < 0)
        {
            if (bytesRead)
            {
                *bytesRead = 0;
            }
            SetLastErrorCode(k_ioRangeError);
            return false;
        }
        if (bytesRead)
        {
            // A short read at the end of the file succeeds; nothing at all (at or past the end)
            // is a failure.
            *bytesRead = size;
            bool read = File::ReadAt(m_handle, buffer, offset, bytesRead, 0);
            if (!read)
            {
                *bytesRead = 0;
            }
            return read && *bytesRead != 0;
        }
        uint32_t count = size;
        return File::ReadAt(m_handle, buffer, offset, &count, 0) && count == size;
    }
    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        if (offset < 0)
        {
            SetLastErrorCode(k_ioRangeError);
            return false;
        }
        return File::WriteAtExactly(m_handle, buffer, offset, size, 0);
    }
    bool Flush() override { return File::Flush(m_handle); }
    // Always answers: a handle whose status cannot be had reports -1.
    bool GetSize(int64_t* size) override
    {
        *size = File::GetHandleFileInfoPtr(m_handle)->size;
        return true;
    }
    bool SetSize(int64_t size) override { return File::SetEOF(m_handle, size, File::k_originBegin); }
    File::FileHandle* GetFile() override { return m_handle; }
    bool Close() override
    {
        File::FileHandle* handle = m_handle;
        m_handle = nullptr;
        return File::Close(handle);
    }

private:
    File::FileHandle* m_handle;
};

// A unit over the handle `open` gives, in memory from the container when one is given.
template <typename OpenFile>
IOUnit* MakeFileUnit(IOUnitContainer* container, OpenFile open)
{
    bool owns = false;
    void* memory = IOUnitContainer::Allocate(container, sizeof(IOCoreFileUnit), &owns);
    File::FileHandle* handle = nullptr;
    if (!open(&handle))
    {
        IOUnitContainer::FreeUnused(memory, owns);
        return nullptr;
    }
    return new (memory) IOCoreFileUnit(owns, handle);
}

} // namespace

IOUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, uint32_t mode)
{
    return MakeFileUnit(container, [&](File::FileHandle** handle) { return File::Open(path, mode, handle); });
}

IOUnit* IOFileUnit::CreateLike(const char* path, const char* model, uint32_t mode, bool* modelTaken)
{
    return MakeFileUnit(nullptr, [&](File::FileHandle** handle)
                        { return File::CreateLike(path, model, mode, handle, modelTaken); });
}

uint32_t IOFileUnit::GetUnitSize()
{
    return sizeof(IOCoreFileUnit);
}

} // namespace Velmoran
